#include "core/durable.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "support/temp_dir.h"

namespace {

using core::durable::FolderFlush;
using core::durable::Step;
using test_support::TempDir;

std::span<const std::uint8_t> as_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The two ways a store can name its folder: by path, or by a descriptor it holds open.
struct Where {
  const char* name;
  bool held;
};
constexpr Where kWheres[] = {{"by path", false}, {"held folder", true}};

struct Target {
  TempDir tmp;
  core::UniqueFd fd;
  core::durable::Folder folder;
  explicit Target(bool held) {
    folder.path = tmp.path();
    if (held) {
      fd.reset(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      folder.fd = fd.get();
    }
  }
  std::string current() const { return test_support::read_file(tmp / "current.json"); }
  bool has(const char* name) const { return test_support::exists_no_follow(tmp / name); }
};

TEST(DurableCommit, WritesAndReplacesThePrivateCurrentFile) {
  for (const auto& where : kWheres) {
    Target t(where.held);
    ASSERT_TRUE(core::durable::commit(t.folder, as_span("{\"v\":1}"))) << where.name;
    EXPECT_EQ(t.current(), "{\"v\":1}") << where.name;
    EXPECT_EQ(test_support::mode_of(t.tmp / "current.json"), 0600u);
    EXPECT_FALSE(t.has("pending.json"));

    ASSERT_TRUE(core::durable::commit(t.folder, as_span("{\"v\":2,\"more\":true}")));
    EXPECT_EQ(t.current(), "{\"v\":2,\"more\":true}");
    ASSERT_TRUE(core::durable::commit(t.folder, as_span("")));
    EXPECT_EQ(t.current(), "");
    EXPECT_EQ(core::durable::pending_present(t.folder), false);
  }
}

TEST(DurableCommit, OtherNamesAndNoFolderFlush) {
  Target t(false);
  core::FaultyFileLayer files;
  const core::durable::Options options{
      .pending = ".0b7c.ometa.tmp", .current = "storage.ometa", .folder_flush = FolderFlush::none};
  ASSERT_TRUE(core::durable::commit(files, t.folder, as_span("sealed"), options));
  EXPECT_EQ(test_support::read_file(t.tmp / "storage.ometa"), "sealed");
  EXPECT_FALSE(t.has(".0b7c.ometa.tmp"));
  EXPECT_FALSE(t.has("current.json"));
  EXPECT_EQ(files.calls(core::FileCall::sync), 1);
  EXPECT_EQ(files.calls(core::FileCall::open_directory), 0);

  core::FaultyFileLayer flushed;
  ASSERT_TRUE(core::durable::commit(flushed, t.folder, as_span("x")));
  EXPECT_EQ(flushed.calls(core::FileCall::sync), 2);
  EXPECT_EQ(flushed.calls(core::FileCall::open_directory), 1);
}

TEST(DurableCommit, ALeftoverPendingFileBlocksAndIsNeverTouched) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
  } cases[] = {
      {"partial file", [](auto& p) { test_support::write_file(p, "{\"v\":"); }},
      {"empty file", [](auto& p) { test_support::write_file(p, ""); }},
      {"folder", [](auto& p) { ::mkdir(p.c_str(), 0700); }},
      {"dangling link", [](auto& p) { ::symlink("nowhere", p.c_str()); }},
      {"link to current", [](auto& p) { ::symlink("current.json", p.c_str()); }},
  };
  for (const auto& where : kWheres) {
    for (const auto& c : cases) {
      Target t(where.held);
      ASSERT_TRUE(core::durable::commit(t.folder, as_span("old")));
      c.arrange(t.tmp / "pending.json");
      EXPECT_EQ(core::durable::pending_present(t.folder), true) << c.name;

      auto r = core::durable::commit(t.folder, as_span("new"));
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().step, Step::create_pending) << c.name;
      EXPECT_EQ(r.error().error, EEXIST) << c.name;
      EXPECT_EQ(t.current(), "old") << c.name;
      EXPECT_TRUE(t.has("pending.json")) << c.name;
    }
  }
}

TEST(DurableCommit, PendingLookupErrorsAreReported) {
  TempDir tmp;
  test_support::write_file(tmp / "file", "");
  auto r = core::durable::pending_present({.path = tmp / "file"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ENOTDIR);
  EXPECT_EQ(core::durable::pending_present({.path = tmp.path()}, "audit-pending.json"), false);
}

// Kill the commit after every possible number of steps: the current file is always the old
// or the new content, and whenever the commit started but did not reach the rename the
// pending file is there for the store to find.
TEST(DurableCommit, KilledAfterAnyStepLeavesOldOrNewAndADetectablePendingFile) {
  for (const auto& where : kWheres) {
    for (FolderFlush flush : {FolderFlush::after_rename, FolderFlush::none}) {
      bool saw_untouched = false, saw_pending = false, saw_new = false;
      for (int n = 0;; ++n) {
        ASSERT_LT(n, 50) << "the commit never finished";
        Target t(where.held);
        ASSERT_TRUE(core::durable::commit(t.folder, as_span("old")));
        core::FaultyFileLayer files;
        files.crash_after(n);
        auto r = core::durable::commit(files, t.folder, as_span("the new state"),
                                       {.folder_flush = flush});
        if (r) {
          EXPECT_FALSE(files.crashed());
          EXPECT_EQ(t.current(), "the new state");
          break;
        }
        ASSERT_TRUE(files.crashed()) << where.name << " step " << n;
        const std::string current = t.current();
        const bool pending = *core::durable::pending_present(t.folder);
        if (current == "old") {
          EXPECT_EQ(pending, n > 0) << where.name << " killed after " << n << " steps";
          (pending ? saw_pending : saw_untouched) = true;
          if (pending) {
            // The store refuses to go on until someone reconciles.
            auto again = core::durable::commit(t.folder, as_span("later"));
            ASSERT_FALSE(again);
            EXPECT_EQ(again.error().step, Step::create_pending);
            EXPECT_EQ(t.current(), "old");
          }
        } else {
          EXPECT_EQ(current, "the new state") << where.name << " killed after " << n << " steps";
          EXPECT_FALSE(pending);
          saw_new = true;
        }
      }
      EXPECT_TRUE(saw_untouched && saw_pending) << where.name;
      EXPECT_EQ(saw_new, flush == FolderFlush::after_rename) << where.name;
    }
  }
}

TEST(DurableCommit, ATornWriteStaysInThePendingFile) {
  Target t(false);
  ASSERT_TRUE(core::durable::commit(t.folder, as_span("old")));
  core::FaultyFileLayer files;
  files.tear_write_at(1, 4);  // after the create, the first write keeps 4 bytes
  auto r = core::durable::commit(files, t.folder, as_span("{\"v\":2}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::write_pending);
  EXPECT_EQ(test_support::read_file(t.tmp / "pending.json"), "{\"v\"");
  EXPECT_EQ(t.current(), "old");
}

TEST(DurableCommit, EachFailingCallIsReportedAsItsStep) {
  struct Case {
    core::FileCall call;
    int occurrence;
    int err;
    Step step;
    bool held;
    const char* current_after;
    bool pending_after;
  } cases[] = {
      {core::FileCall::create_exclusive, 0, EACCES, Step::create_pending, false, "old", false},
      {core::FileCall::status, 0, EIO, Step::create_pending, true, "old", true},
      {core::FileCall::write, 0, ENOSPC, Step::write_pending, false, "old", true},
      {core::FileCall::sync, 0, EIO, Step::sync_pending, true, "old", true},
      {core::FileCall::rename, 0, EXDEV, Step::rename, false, "old", true},
      {core::FileCall::open_directory, 0, EMFILE, Step::open_folder, false, "new", false},
      {core::FileCall::sync, 1, EIO, Step::sync_folder, false, "new", false},
      {core::FileCall::sync, 1, EIO, Step::sync_folder, true, "new", false},
  };
  for (const auto& c : cases) {
    Target t(c.held);
    ASSERT_TRUE(core::durable::commit(t.folder, as_span("old")));
    core::FaultyFileLayer files;
    files.fail(c.call, c.occurrence, c.err);
    auto r = core::durable::commit(files, t.folder, as_span("new"));
    const std::string label =
        std::string(core::durable::step_name(c.step)) + " " + std::strerror(c.err);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error().step, c.step) << label;
    EXPECT_EQ(r.error().error, c.err) << label;
    EXPECT_EQ(t.current(), c.current_after) << label;
    EXPECT_EQ(t.has("pending.json"), c.pending_after) << label;
  }
}

// A layer whose writes move one byte at a time, and one whose writes make no progress.
class TrickleLayer final : public core::FileLayer {
 public:
  explicit TrickleLayer(bool stuck) : stuck_(stuck) {}
  core::SysResult<core::UniqueFd> create_exclusive(int d, const std::string& n, mode_t m) override {
    return real().create_exclusive(d, n, m);
  }
  core::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> b) override {
    ++writes;
    if (stuck_) return 0;
    return real().write(fd, b.first(1));
  }
  core::SysResult<void> sync(int fd) override { return real().sync(fd); }
  core::SysResult<void> rename(int d, const std::string& f, const std::string& t) override {
    return real().rename(d, f, t);
  }
  core::SysResult<void> link(int d, const std::string& f, const std::string& t) override {
    return real().link(d, f, t);
  }
  core::SysResult<void> unlink(int d, const std::string& n) override { return real().unlink(d, n); }
  core::SysResult<void> make_directory(int d, const std::string& n, mode_t m) override {
    return real().make_directory(d, n, m);
  }
  core::SysResult<core::UniqueFd> open_directory(int d, const std::string& n) override {
    return real().open_directory(d, n);
  }
  core::SysResult<struct stat> status(int fd) override { return real().status(fd); }
  core::SysResult<struct stat> status_at(int d, const std::string& n) override {
    return real().status_at(d, n);
  }
  int writes = 0;

 private:
  static core::FileLayer& real() { return core::posix_file_layer(); }
  bool stuck_;
};

TEST(DurableCommit, ShortWritesAreContinuedAndAStalledWriteFails) {
  Target t(false);
  TrickleLayer trickle(false);
  ASSERT_TRUE(core::durable::commit(trickle, t.folder, as_span("twelve bytes")));
  EXPECT_EQ(t.current(), "twelve bytes");
  EXPECT_EQ(trickle.writes, 12);

  TrickleLayer stuck(true);
  auto r = core::durable::commit(stuck, t.folder, as_span("next"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, Step::write_pending);
  EXPECT_EQ(r.error().error, EIO);
  EXPECT_EQ(t.current(), "twelve bytes");
}

TEST(FaultyFileLayer, CountsOnlyChangingCallsAsSteps) {
  TempDir tmp;
  core::FaultyFileLayer files;
  auto dir = files.open_directory(AT_FDCWD, tmp.path());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(files.make_directory(dir->get(), "sub", 0700));
  auto f = files.create_exclusive(dir->get(), "a", 0600);
  ASSERT_TRUE(f);
  ASSERT_TRUE(files.status(f->get()));
  ASSERT_TRUE(files.link(dir->get(), "a", "b"));
  ASSERT_TRUE(files.unlink(dir->get(), "a"));
  EXPECT_EQ(files.steps(), 4);
  EXPECT_FALSE(test_support::exists_no_follow(tmp / "a"));
  EXPECT_TRUE(test_support::exists_no_follow(tmp / "b"));

  files.crash_after(4);
  EXPECT_TRUE(files.status_at(dir->get(), "b"));  // looking calls still run
  EXPECT_FALSE(files.crashed());
  EXPECT_EQ(files.unlink(dir->get(), "b").error(), EIO);
  EXPECT_TRUE(files.crashed());
  EXPECT_EQ(files.status_at(dir->get(), "b").error(), EIO);  // a dead process looks at nothing
  EXPECT_TRUE(test_support::exists_no_follow(tmp / "b"));
}

}  // namespace
