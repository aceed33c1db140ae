#include "platform/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/private_files.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::LockFault;
using test_support::TempDir;

core::UniqueFd open_lock_file(const std::string& path) {
  auto fd = platform::open_owned_file(path, platform::Access::read_write,
                                      platform::Creation::open_or_create);
  EXPECT_TRUE(fd);
  return fd ? std::move(*fd) : core::UniqueFd();
}

TEST(FileLock, TwoGuardsInOneProcessExcludeEachOther) {
  TempDir tmp;
  const std::string path = tmp / "state.lock";
  auto first = platform::try_lock(open_lock_file(path));
  ASSERT_TRUE(first);

  // A second open of the same file, and an open through a hard link to it, are both refused.
  ASSERT_EQ(::link(path.c_str(), (tmp / "alias.lock").c_str()), 0);
  for (const auto& p : {path, tmp / "alias.lock"}) {
    auto second = platform::try_lock(open_lock_file(p));
    ASSERT_FALSE(second) << p;
    EXPECT_EQ(second.error().fault, LockFault::busy);
  }

  // Moving the guard keeps the lock; dropping it releases it.
  std::optional<platform::FileLock> moved(std::move(*first));
  EXPECT_FALSE(platform::try_lock(open_lock_file(path)));
  moved.reset();
  EXPECT_TRUE(platform::try_lock(open_lock_file(path)));
}

TEST(FileLock, ExcludesAnotherProcessUntilDropped) {
  TempDir tmp;
  const std::string path = tmp / "journal.lock";
  // The child's answer: 0 locked, 1 busy, 2 anything else.
  auto probe = [&] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      auto r = platform::try_lock(core::UniqueFd(fd));
      ::_exit(r ? 0 : (r.error().fault == LockFault::busy ? 1 : 2));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  {
    auto held = platform::try_lock(open_lock_file(path));
    ASSERT_TRUE(held);
    EXPECT_EQ(probe(), 1);
  }
  EXPECT_EQ(probe(), 0);
}

TEST(FileLock, LockCallFailuresAreNotBusy) {
  auto r = platform::try_lock(core::UniqueFd(-1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, LockFault::failed);
  EXPECT_EQ(r.error().error, EBADF);
}

// A clock that only moves when the retry loop sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;  // told the sleep's number, from 1
  platform::RetryClock clock() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d) {
              t += d;
              ++sleeps;
              if (on_sleep) on_sleep(sleeps);
            }};
  }
};

TEST(LockWithRetry, RetriesForTheWholeWindowThenReportsBusy) {
  struct Case {
    platform::RetryPolicy policy;
    int sleeps;
  } cases[] = {
      {{5ms, 2s}, 400},   // attempts at 0, 5, ..., 2000 ms
      {{20ms, 3s}, 150},  // attempts at 0, 20, ..., 3000 ms
      {{5ms, 0ms}, 0},    // a single attempt
  };
  for (const auto& c : cases) {
    TempDir tmp;
    auto holder = platform::try_lock(open_lock_file(tmp / "l"));
    ASSERT_TRUE(holder);
    FakeClock fake;
    auto r = platform::lock_with_retry(open_lock_file(tmp / "l"), c.policy, fake.clock());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().fault, LockFault::busy);
    EXPECT_EQ(fake.sleeps, c.sleeps) << c.policy.interval.count() << "/" << c.policy.limit.count();
  }
}

TEST(LockWithRetry, TakesTheLockOnceTheHolderLetsGo) {
  TempDir tmp;
  std::optional<platform::FileLock> holder(*platform::try_lock(open_lock_file(tmp / "l")));
  FakeClock fake;
  fake.on_sleep = [&](int n) {
    if (n == 7) holder.reset();
  };
  auto r = platform::lock_with_retry(open_lock_file(tmp / "l"), {5ms, 2s}, fake.clock());
  ASSERT_TRUE(r);
  EXPECT_EQ(fake.sleeps, 7);
  EXPECT_FALSE(platform::try_lock(open_lock_file(tmp / "l")));
}

TEST(LockWithRetry, StopsWhenTheWorkIsNoLongerCurrent) {
  TempDir tmp;
  std::optional<platform::FileLock> holder(*platform::try_lock(open_lock_file(tmp / "l")));
  FakeClock fake;
  int asked = 0;
  auto r = platform::lock_with_retry(open_lock_file(tmp / "l"), {5ms, 2s}, fake.clock(),
                                     [&] { return ++asked < 4; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, LockFault::abandoned);
  EXPECT_EQ(asked, 4);  // asked before every attempt, the first one included
  EXPECT_EQ(fake.sleeps, 3);

  // Asked even when the lock is free.
  holder.reset();
  auto free = platform::lock_with_retry(open_lock_file(tmp / "l"), {5ms, 2s}, fake.clock(),
                                        [] { return false; });
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().fault, LockFault::abandoned);
}

TEST(LockWithRetry, OtherFailuresEndTheWaitAtOnce) {
  FakeClock fake;
  auto r = platform::lock_with_retry(core::UniqueFd(-1), {5ms, 2s}, fake.clock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, LockFault::failed);
  EXPECT_EQ(fake.sleeps, 0);
}

TEST(LockWithRetry, SystemClockGivesUpOnAHeldLock) {
  TempDir tmp;
  auto holder = platform::try_lock(open_lock_file(tmp / "l"));
  ASSERT_TRUE(holder);
  auto r = platform::lock_with_retry(open_lock_file(tmp / "l"), {1ms, 10ms},
                                     platform::RetryClock::system());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().fault, LockFault::busy);
}

TEST(LockFolder, ExistenceIsTheLock) {
  TempDir tmp;
  const std::string path = tmp / "sync.lock";
  {
    auto first = platform::acquire_lock_folder(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(test_support::mode_of(path), 0700u);
    auto second = platform::acquire_lock_folder(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), EEXIST);
    // The failed attempt did not remove the holder's folder.
    EXPECT_TRUE(test_support::exists_no_follow(path));

    platform::LockFolder moved = std::move(*first);
    EXPECT_TRUE(test_support::exists_no_follow(path));
  }
  EXPECT_FALSE(test_support::exists_no_follow(path));
  EXPECT_TRUE(platform::acquire_lock_folder(path));
}

TEST(LockFolder, StaleOrForeignEntriesBlockAndStay) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> arrange;
    int error;
  } cases[] = {
      {"stale folder", [](auto& p) { ::mkdir(p.c_str(), 0700); }, EEXIST},
      {"file", [](auto& p) { test_support::write_file(p, ""); }, EEXIST},
      {"dangling link", [](auto& p) { ::symlink("nowhere", p.c_str()); }, EEXIST},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = tmp / "a.lock";
    c.arrange(path);
    auto r = platform::acquire_lock_folder(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(test_support::exists_no_follow(path)) << c.name;
  }
  TempDir tmp;
  EXPECT_EQ(platform::acquire_lock_folder(tmp / "missing/a.lock").error(), ENOENT);
}

TEST(LockFolder, ModeIsReducedByTheUmask) {
  TempDir tmp;
  const mode_t old = ::umask(022);
  auto r = platform::acquire_lock_folder(tmp / "sync.lock", 0777);
  ::umask(old);
  ASSERT_TRUE(r);
  EXPECT_EQ(test_support::mode_of(tmp / "sync.lock"), 0755u);
}

// A held folder goes only as it was held: what it holds (a tree, links left as links), never
// what a link inside it leads to, and never a folder or link put in its place once it was
// opened, which stays with all it holds (the held folder is still emptied where it went).
TEST(HeldFolder, OnlyTheFolderHeldIsRemoved) {
  namespace fs = std::filesystem;
  enum class Swap { none, link_inside, folder, link };
  struct Case {
    const char* name;
    Swap swap;
  };
  for (const Case c :
       {Case{"nothing swapped", Swap::none}, Case{"a link inside", Swap::link_inside},
        Case{"a folder in its place", Swap::folder}, Case{"a link in its place", Swap::link}}) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "held", moved = tmp / "moved", outside = tmp / "outside";
    fs::create_directories(folder / "a" / "b");
    fs::create_directories(outside);
    test_support::write_file((folder / "a" / "b" / "file").string(), "held");
    test_support::write_file((outside / "keep").string(), "not held");
    fs::create_symlink(outside / "keep", folder / "a" / "link");
    const core::UniqueFd held = platform::lock_owned_folder(folder);
    ASSERT_TRUE(held);
    if (c.swap == Swap::link_inside) {
      fs::create_directory_symlink(outside, folder / "a" / "b" / "inner");
    } else if (c.swap != Swap::none) {
      fs::rename(folder, moved);
      if (c.swap == Swap::folder) {
        fs::create_directory(folder);
        test_support::write_file((folder / "keep").string(), "not held");
      } else {
        fs::create_directory_symlink(outside, folder);
      }
    }
    const core::UniqueFd parent(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);
    const bool whole = c.swap == Swap::none || c.swap == Swap::link_inside;
    EXPECT_EQ(platform::remove_held_folder(parent.get(), "held", held.get()), whole);
    EXPECT_EQ(test_support::read_file((outside / "keep").string()), "not held");
    if (whole) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
    } else {
      EXPECT_TRUE(fs::is_empty(moved));
      EXPECT_EQ(fs::is_symlink(folder), c.swap == Swap::link);
      if (c.swap == Swap::folder) {
        EXPECT_EQ(test_support::read_file((folder / "keep").string()), "not held");
      }
    }
  }
}

}  // namespace
