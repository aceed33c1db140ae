#include "platform/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "support/temp_dir.h"

namespace {

using platform::Access;
using platform::Creation;
using platform::MissingFolder;
using platform::PrivateFault;
using test_support::TempDir;

// What a case expects: success, or a fault (with errno for `unavailable`).
struct Expect {
  std::optional<PrivateFault> fault;
  int error = 0;
};
constexpr Expect kOk{};
Expect fault(PrivateFault f, int err = 0) { return {f, err}; }
Expect unavailable(int err) { return {PrivateFault::unavailable, err}; }

template <class R>
void expect_result(const R& r, const Expect& e, const std::string& name) {
  if (!e.fault) {
    EXPECT_TRUE(r.has_value()) << name << ": got " << platform::fault_name(r.error().fault)
                               << " errno " << r.error().error;
    return;
  }
  ASSERT_FALSE(r.has_value()) << name << ": expected " << platform::fault_name(*e.fault);
  EXPECT_EQ(r.error().fault, *e.fault) << name << ": got " << platform::fault_name(r.error().fault);
  EXPECT_EQ(r.error().error, e.error) << name << ": " << std::strerror(r.error().error);
}

// Root ignores modes and may own anything; the owner cases need it to hand files away.
bool can_chown() { return ::geteuid() == 0; }

TEST(OwnedDirectory, RuleOverRealFolders) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;  // makes <tmp>/d (or not)
    const char* path;
    MissingFolder missing;
    Expect expect;
    bool needs_root = false;
  } cases[] = {
      {"missing, one level", [](auto&) {}, "d", MissingFolder::create_one_level, kOk},
      {"missing, not created", [](auto&) {}, "d", MissingFolder::fail, unavailable(ENOENT)},
      {"missing parent, one level", [](auto&) {}, "p/d", MissingFolder::create_one_level,
       unavailable(ENOENT)},
      {"missing parent, with parents", [](auto&) {}, "p/q/d", MissingFolder::create_with_parents,
       kOk},
      {"existing 0700", [](auto& t) { ::mkdir((t / "d").c_str(), 0700); }, "d", MissingFolder::fail,
       kOk},
      {"existing 0750", [](auto& t) { ::mkdir((t / "d").c_str(), 0750); }, "d",
       MissingFolder::create_one_level, fault(PrivateFault::not_private)},
      {"existing 0701", [](auto& t) { ::mkdir((t / "d").c_str(), 0701); }, "d",
       MissingFolder::create_with_parents, fault(PrivateFault::not_private)},
      {"link to a private folder",
       [](auto& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink("real", (t / "d").c_str());
       },
       "d", MissingFolder::create_one_level, fault(PrivateFault::wrong_type)},
      {"link to a private folder, with parents",
       [](auto& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink("real", (t / "d").c_str());
       },
       "d", MissingFolder::create_with_parents, fault(PrivateFault::wrong_type)},
      {"dangling link", [](auto& t) { ::symlink("nowhere", (t / "d").c_str()); }, "d",
       MissingFolder::create_one_level, unavailable(EEXIST)},
      {"regular file", [](auto& t) { test_support::write_file(t / "d", ""); }, "d",
       MissingFolder::create_one_level, fault(PrivateFault::wrong_type)},
      {"regular file, with parents", [](auto& t) { test_support::write_file(t / "d", ""); }, "d",
       MissingFolder::create_with_parents, unavailable(ENOTDIR)},
      {"owned by another user",
       [](auto& t) {
         ::mkdir((t / "d").c_str(), 0700);
         test_support::give_to_nobody(t / "d");
       },
       "d", MissingFolder::create_one_level, fault(PrivateFault::wrong_owner), true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !can_chown()) continue;
    TempDir tmp;
    c.arrange(tmp);
    const std::string path = tmp / c.path;
    expect_result(platform::ensure_owned_directory(path, c.missing), c.expect, c.name);
    if (!c.expect.fault) {
      EXPECT_EQ(test_support::mode_of(path), 0700u) << c.name;
    }
  }
}

TEST(OwnedDirectory, NewFoldersAre0700WhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    TempDir tmp;
    const mode_t old = ::umask(mask);
    auto r = platform::ensure_owned_directory(tmp / "a/b", MissingFolder::create_with_parents);
    ::umask(old);
    ASSERT_TRUE(r) << mask;
    EXPECT_EQ(test_support::mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(test_support::mode_of(tmp / "a/b"), 0700u);
  }
}

TEST(MakePrivateDirectory, CreatesTightensAndRefusesNonFolders) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    const char* path;
    Expect expect;
  } cases[] = {
      {"missing with parents", [](auto&) {}, "x/y/d", kOk},
      {"existing 0755 is tightened", [](auto& t) { ::mkdir((t / "d").c_str(), 0755); }, "d", kOk},
      {"existing 0777 is tightened",
       [](auto& t) {
         ::mkdir((t / "d").c_str(), 0777);
         ::chmod((t / "d").c_str(), 0777);
       },
       "d", kOk},
      {"link to a folder",
       [](auto& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink("real", (t / "d").c_str());
       },
       "d", fault(PrivateFault::wrong_type)},
      {"regular file", [](auto& t) { test_support::write_file(t / "d", ""); }, "d",
       unavailable(ENOTDIR)},
      {"dangling link", [](auto& t) { ::symlink("nowhere", (t / "d").c_str()); }, "d",
       unavailable(ENOENT)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.arrange(tmp);
    expect_result(platform::make_private_directory(tmp / c.path), c.expect, c.name);
    if (!c.expect.fault) {
      EXPECT_EQ(test_support::mode_of(tmp / c.path), 0700u) << c.name;
    }
  }
  // The link's target is left as it was.
  TempDir tmp;
  ::mkdir((tmp / "real").c_str(), 0755);
  ::chmod((tmp / "real").c_str(), 0755);
  ::symlink("real", (tmp / "d").c_str());
  EXPECT_FALSE(platform::make_private_directory(tmp / "d"));
  EXPECT_EQ(test_support::mode_of(tmp / "real"), 0755u);
}

TEST(MakePrivateDirectory, DoesNotCheckTheOwner) {
  if (!can_chown()) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir tmp;
  ::mkdir((tmp / "d").c_str(), 0755);
  ASSERT_TRUE(test_support::give_to_nobody(tmp / "d"));
  EXPECT_TRUE(platform::make_private_directory(tmp / "d"));
  EXPECT_EQ(test_support::mode_of(tmp / "d"), 0700u);
  // The owned rule refuses the same folder.
  auto owned = platform::ensure_owned_directory(tmp / "d", MissingFolder::fail);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().fault, PrivateFault::wrong_owner);
}

TEST(OwnedFile, RuleOverRealFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;  // makes <tmp>/f (or not)
    Access access;
    Creation creation;
    Expect expect;
    bool needs_root = false;
  } cases[] = {
      {"private file", [](auto& t) { test_support::write_file(t / "f", "x"); }, Access::read_write,
       Creation::existing, kOk},
      {"private file, read only", [](auto& t) { test_support::write_file(t / "f", "x"); },
       Access::read_only, Creation::existing, kOk},
      {"missing", [](auto&) {}, Access::read_write, Creation::existing, unavailable(ENOENT)},
      {"missing, created", [](auto&) {}, Access::read_write, Creation::create_new, kOk},
      {"missing, open or create", [](auto&) {}, Access::write_only, Creation::open_or_create, kOk},
      {"exists, create new", [](auto& t) { test_support::write_file(t / "f", ""); },
       Access::read_write, Creation::create_new, unavailable(EEXIST)},
      {"dangling link, create new", [](auto& t) { ::symlink("nowhere", (t / "f").c_str()); },
       Access::read_write, Creation::create_new, unavailable(EEXIST)},
      {"link to a private file",
       [](auto& t) {
         test_support::write_file(t / "real", "x");
         ::symlink("real", (t / "f").c_str());
       },
       Access::read_write, Creation::existing, unavailable(ELOOP)},
      {"link to a private file, open or create",
       [](auto& t) {
         test_support::write_file(t / "real", "x");
         ::symlink("real", (t / "f").c_str());
       },
       Access::read_write, Creation::open_or_create, unavailable(ELOOP)},
      {"folder, for writing", [](auto& t) { ::mkdir((t / "f").c_str(), 0700); }, Access::read_write,
       Creation::existing, unavailable(EISDIR)},
      {"folder, read only", [](auto& t) { ::mkdir((t / "f").c_str(), 0700); }, Access::read_only,
       Creation::existing, fault(PrivateFault::wrong_type)},
      {"FIFO, read only (must not block)", [](auto& t) { ::mkfifo((t / "f").c_str(), 0600); },
       Access::read_only, Creation::existing, fault(PrivateFault::wrong_type)},
      {"FIFO, write only (must not block)", [](auto& t) { ::mkfifo((t / "f").c_str(), 0600); },
       Access::write_only, Creation::existing, unavailable(ENXIO)},
      {"mode 0644", [](auto& t) { test_support::write_file(t / "f", "x", 0644); },
       Access::read_write, Creation::existing, fault(PrivateFault::not_private)},
      {"group writable 0620", [](auto& t) { test_support::write_file(t / "f", "x", 0620); },
       Access::read_write, Creation::existing, fault(PrivateFault::not_private)},
      {"other executable 0601", [](auto& t) { test_support::write_file(t / "f", "x", 0601); },
       Access::read_only, Creation::open_or_create, fault(PrivateFault::not_private)},
      {"owned by another user",
       [](auto& t) {
         test_support::write_file(t / "f", "x");
         test_support::give_to_nobody(t / "f");
       },
       Access::read_write, Creation::existing, fault(PrivateFault::wrong_owner), true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !can_chown()) continue;
    TempDir tmp;
    c.arrange(tmp);
    auto r = platform::open_owned_file(tmp / "f", c.access, c.creation);
    expect_result(r, c.expect, c.name);
    if (r) {
      EXPECT_EQ(test_support::mode_of(tmp / "f"), 0600u) << c.name;
      const int flags = ::fcntl(r->get(), F_GETFD);
      EXPECT_TRUE(flags & FD_CLOEXEC) << c.name;
      EXPECT_FALSE(::fcntl(r->get(), F_GETFL) & O_NONBLOCK) << c.name;
    }
  }
}

TEST(OwnedFile, NewFilesAre0600AndNeverTruncateOldOnes) {
  TempDir tmp;
  const mode_t old = ::umask(0);
  auto created = platform::open_owned_file(tmp / "f", Access::read_write, Creation::create_new);
  ::umask(old);
  ASSERT_TRUE(created);
  EXPECT_EQ(test_support::mode_of(tmp / "f"), 0600u);

  test_support::write_file(tmp / "g", "keep");
  ASSERT_TRUE(platform::open_owned_file(tmp / "g", Access::read_write, Creation::open_or_create));
  ASSERT_TRUE(platform::open_owned_file(tmp / "g", Access::write_only, Creation::existing));
  EXPECT_EQ(test_support::read_file(tmp / "g"), "keep");
}

TEST(OwnedFileAt, NamesAreSingleComponents) {
  TempDir tmp;
  ::mkdir((tmp / "sub").c_str(), 0700);
  test_support::write_file(tmp / "sub/f", "x");
  auto dir = platform::open_owned_directory(tmp.path());
  ASSERT_TRUE(dir);
  for (const char* bad : {"", ".", "..", "sub/f", "/etc/passwd", "f/"}) {
    auto r = platform::open_owned_file_at(dir->get(), bad, Access::read_only, Creation::existing);
    expect_result(r, unavailable(EINVAL), std::string("name '") + bad + "'");
    EXPECT_EQ(platform::status_at(dir->get(), bad, platform::Follow::no).error(), EINVAL) << bad;
  }
  auto sub = platform::open_owned_directory_at(dir->get(), "sub");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(platform::open_owned_file_at(sub->get(), "f", Access::read_only, Creation::existing));
}

// A folder held open keeps later opens inside it even if its path is swapped for a link.
TEST(OwnedFileAt, HeldFolderIsNotRedirectedBySwappingThePath) {
  TempDir tmp;
  ::mkdir((tmp / "store").c_str(), 0700);
  ::mkdir((tmp / "elsewhere").c_str(), 0700);
  auto dir = platform::open_owned_directory(tmp / "store");
  ASSERT_TRUE(dir);
  ASSERT_EQ(::rename((tmp / "store").c_str(), (tmp / "moved").c_str()), 0);
  ASSERT_EQ(::symlink("elsewhere", (tmp / "store").c_str()), 0);

  ASSERT_TRUE(
      platform::open_owned_file_at(dir->get(), "state", Access::read_write, Creation::create_new));
  EXPECT_TRUE(test_support::exists_no_follow(tmp / "moved/state"));
  EXPECT_FALSE(test_support::exists_no_follow(tmp / "elsewhere/state"));
  // And the path itself is refused now that it is a link.
  expect_result(platform::open_owned_directory(tmp / "store"), unavailable(ENOTDIR), "swapped");
}

TEST(OwnedDirectoryOpen, ChecksTheOpenedFolder) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    Expect expect;
    bool needs_root = false;
  } cases[] = {
      {"private", [](auto& t) { ::mkdir((t / "d").c_str(), 0700); }, kOk},
      {"0750", [](auto& t) { ::mkdir((t / "d").c_str(), 0750); }, fault(PrivateFault::not_private)},
      {"link",
       [](auto& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink("real", (t / "d").c_str());
       },
       unavailable(ENOTDIR)},
      {"file", [](auto& t) { test_support::write_file(t / "d", ""); }, unavailable(ENOTDIR)},
      {"missing", [](auto&) {}, unavailable(ENOENT)},
      {"another user's",
       [](auto& t) {
         ::mkdir((t / "d").c_str(), 0700);
         test_support::give_to_nobody(t / "d");
       },
       fault(PrivateFault::wrong_owner), true},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !can_chown()) continue;
    TempDir tmp;
    c.arrange(tmp);
    expect_result(platform::open_owned_directory(tmp / "d"), c.expect, c.name);
  }
}

TEST(Marker, CreatedDurablyOnceAndMustStayARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    Expect expect;
  } cases[] = {
      {"missing", [](auto&) {}, kOk},
      {"present", [](auto& t) { test_support::write_file(t / "m", ""); }, kOk},
      {"folder", [](auto& t) { ::mkdir((t / "m").c_str(), 0700); },
       fault(PrivateFault::wrong_type)},
      {"link to a file",
       [](auto& t) {
         test_support::write_file(t / "real", "");
         ::symlink("real", (t / "m").c_str());
       },
       fault(PrivateFault::wrong_type)},
      {"dangling link", [](auto& t) { ::symlink("nowhere", (t / "m").c_str()); },
       fault(PrivateFault::wrong_type)},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.arrange(tmp);
    expect_result(platform::ensure_marker(tmp.path(), "m"), c.expect, c.name);
    if (!c.expect.fault) {
      EXPECT_EQ(test_support::mode_of(tmp / "m"), 0600u) << c.name;
      EXPECT_EQ(test_support::read_file(tmp / "m"), "") << c.name;
    }
  }
}

TEST(Marker, FileAndFolderAreBothFlushedAndFailuresAreUnavailable) {
  {
    TempDir tmp;
    core::FaultyFileLayer files;
    ASSERT_TRUE(platform::ensure_marker(tmp.path(), "m", files));
    EXPECT_EQ(files.calls(core::FileCall::sync), 2);  // the file, then the folder
    // Found the second time: nothing is written.
    ASSERT_TRUE(platform::ensure_marker(tmp.path(), "m", files));
    EXPECT_EQ(files.calls(core::FileCall::create_exclusive), 1);
  }
  struct Case {
    const char* name;
    core::FileCall call;
    bool left_behind;
  } cases[] = {
      {"lookup", core::FileCall::status_at, false},
      {"create", core::FileCall::create_exclusive, false},
      {"file flush", core::FileCall::sync, true},
      {"folder open", core::FileCall::open_directory, true},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    core::FaultyFileLayer files;
    files.fail(c.call, 0, EIO);
    expect_result(platform::ensure_marker(tmp.path(), "m", files), unavailable(EIO), c.name);
    EXPECT_EQ(test_support::exists_no_follow(tmp / "m"), c.left_behind) << c.name;
    // A later load finds a marker that made it to disk and accepts it.
    EXPECT_TRUE(platform::ensure_marker(tmp.path(), "m")) << c.name;
  }
}

TEST(Lookups, ExistsCountsLinksAndFoldersAndReportsOtherErrors) {
  TempDir tmp;
  test_support::write_file(tmp / "file", "");
  ::symlink("nowhere", (tmp / "dangling").c_str());
  ::mkdir((tmp / "dir").c_str(), 0700);
  EXPECT_EQ(platform::exists(tmp / "file"), true);
  EXPECT_EQ(platform::exists(tmp / "dangling"), true);
  EXPECT_EQ(platform::exists(tmp / "dir"), true);
  EXPECT_EQ(platform::exists(tmp / "none"), false);
  EXPECT_EQ(platform::exists(tmp / "file/x").error(), ENOTDIR);

  auto dir = platform::open_owned_directory(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_EQ(platform::exists_at(dir->get(), "dangling"), true);
  EXPECT_EQ(platform::exists_at(dir->get(), "none"), false);
  EXPECT_EQ(platform::status_at(dir->get(), "dangling", platform::Follow::yes).error(), ENOENT);
  EXPECT_TRUE(S_ISLNK(platform::status_at(dir->get(), "dangling", platform::Follow::no)->st_mode));
  EXPECT_TRUE(platform::sync_directory(tmp.path()));
  EXPECT_EQ(platform::sync_directory(tmp / "file").error(), ENOTDIR);
}

}  // namespace
