#include "core/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A real-time bound for waits that only end early when the code under test is broken.
core::Instant generous() { return core::system_clock().deadline_after(30s); }

// Counts arrivals and lets each arrival wait until a given number has arrived.
class Gate {
 public:
  void arrive() {
    ++count_;
    changed_.notify_all();
  }
  bool wait_for(int count) const {
    for (;;) {
      const auto ticket = changed_.ticket();
      if (count_.load() >= count) return true;
      if (!changed_.wait_until(ticket, core::system_clock(), generous())) return false;
    }
  }
  int count() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
  core::Notifier changed_;
};

TEST(Runtime, WorkersAndBlockingThreadsCarryTheirNames) {
  struct Case {
    std::string name;
    std::string worker;
    std::string blocking;
  } cases[] = {{"qs", "qs-worker", "qs-blocking"},
               {"quillspan-runtime", "quillspan-runti", "quillspan-runti"}};
  for (const auto& c : cases) {
    core::Runtime rt({.workers = 1, .name = c.name});
    EXPECT_EQ(rt.worker_count(), 2u) << "never fewer than two workers";
    auto worker = rt.spawn([] { return core::current_thread_name(); }, "Worker failed.");
    auto blocking =
        rt.spawn_blocking([] { return core::current_thread_name(); }, "Blocking failed.");
    EXPECT_EQ(worker.join().value(), c.worker);
    EXPECT_EQ(blocking.join().value(), c.blocking);
  }
}

TEST(Runtime, JoinsReportValuesPassInnerSentencesAndNameTheFailedWorker) {
  core::Runtime rt;
  auto value = rt.spawn_blocking([] { return 42; }, "Recording catalog worker failed.");
  auto inner = rt.spawn_blocking([]() -> core::Result<int> { return core::fail("Disk full."); },
                                 "Recording catalog worker failed.");
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); },
                                  "Recording catalog worker failed.");
  auto done = rt.spawn_blocking([] {}, "Export save worker failed.");
  auto done_throws = rt.spawn_blocking([] { throw 7; }, "The export save worker failed.");
  auto on_worker = rt.spawn([]() -> core::Result<std::string> { return std::string("ok"); },
                            "Terminal control worker failed.");
  auto worker_throws =
      rt.spawn([]() -> int { throw std::logic_error("bug"); }, "Terminal control worker failed.");

  EXPECT_EQ(value.join().value(), 42);
  EXPECT_EQ(inner.join().error(), "Disk full.");
  EXPECT_EQ(thrown.join().error(), "Recording catalog worker failed.");
  EXPECT_TRUE(done.join().has_value());
  EXPECT_EQ(done_throws.join().error(), "The export save worker failed.");
  EXPECT_EQ(on_worker.join().value(), "ok");
  EXPECT_EQ(worker_throws.join().error(), "Terminal control worker failed.");
}

TEST(Runtime, ThenHandsTheResultOverWhetherTheWorkHasFinishedOrNot) {
  core::Runtime rt;
  core::CancelFlag release;
  auto late = rt.spawn_blocking(
      [&release](const core::CancelFlag& cancel) -> core::Result<int> {
        (void)release.wait_until(core::system_clock(), generous());
        if (cancel.raised()) return 0;
        return core::fail("Disk full.");
      },
      "Context worker failed.");
  auto early = rt.spawn_blocking([] { return 5; }, "Context worker failed.");
  while (!early.ready()) std::this_thread::yield();

  core::Mutex<std::vector<std::string>> seen;
  std::move(early).then([&seen](core::Result<int> result) noexcept {
    (*seen.lock_even_if_broken()).push_back(std::to_string(result.value()));
  });
  EXPECT_EQ(seen.lock_even_if_broken()->size(), 1u) << "a finished job answers at once";

  Gate delivered;
  std::move(late).then([&seen, &delivered](core::Result<int> result) noexcept {
    (*seen.lock_even_if_broken()).push_back(result.error());
    delivered.arrive();
  });
  release.raise();  // the handle is gone, yet the job was not cancelled
  ASSERT_TRUE(delivered.wait_for(1));
  EXPECT_EQ(*seen.lock_even_if_broken(), (std::vector<std::string>{"5", "Disk full."}));
}

TEST(Runtime, BlockingPoolGrowsBeyondTheWorkersWhileJobsHoldThreads) {
  core::Runtime rt({.workers = 2});
  const int jobs = static_cast<int>(rt.worker_count()) + 6;
  Gate started;
  std::vector<core::Join<bool>> joins;
  for (int i = 0; i < jobs; ++i) {
    // Every job holds its thread until all of them run at once.
    joins.push_back(rt.spawn_blocking(
        [&started, jobs] {
          started.arrive();
          return started.wait_for(jobs);
        },
        "Lock wait worker failed."));
  }
  for (auto& join : joins) EXPECT_TRUE(join.join().value());
  EXPECT_GE(rt.blocking_threads(), static_cast<std::size_t>(jobs));
}

TEST(Runtime, BlockingPoolQueuesAtItsBoundAndRetiresIdleThreads) {
  core::Runtime rt({.workers = 2, .max_blocking = 2, .blocking_idle = 20ms});
  core::CancelFlag release;
  Gate started;
  std::vector<core::Join<void>> joins;
  for (int i = 0; i < 3; ++i) {
    joins.push_back(rt.spawn_blocking(
        [&] {
          started.arrive();
          (void)release.wait_until(core::system_clock(), generous());
        },
        "Dialog worker failed."));
  }
  ASSERT_TRUE(started.wait_for(2));
  // Both threads are held, so the third job cannot have started.
  EXPECT_EQ(started.count(), 2);
  EXPECT_EQ(rt.blocking_threads(), 2u);
  release.raise();
  for (auto& join : joins) EXPECT_TRUE(join.join().has_value());
  EXPECT_EQ(started.count(), 3);

  // With nothing to do the threads retire after their idle spell.
  const core::Instant give_up = generous();
  while (rt.blocking_threads() != 0 && core::system_clock().now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(rt.blocking_threads(), 0u);
  // And new work starts a thread again.
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }, "Dialog worker failed.").join().value(), 1);

  // A retired thread has detached itself, so a shut-down finds no thread to wait for.
  while (rt.blocking_threads() != 0 && core::system_clock().now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(rt.blocking_threads(), 0u);
  rt.shutdown();
}

// Network waits fill only the network pool: at its bound further network jobs queue, while
// blocking jobs and worker tasks still run; cancelling the waits frees the pool.
TEST(Runtime, StalledNetworkJobsNeverTakeTheBlockingPoolOrTheWorkers) {
  core::Runtime rt({.workers = 2, .max_blocking = 2, .max_network = 3, .blocking_idle = 20ms});
  Gate started;
  std::vector<core::Join<int>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(rt.spawn_network(
        [&](const core::CancelFlag& cancel) {
          started.arrive();
          (void)cancel.wait_until(core::system_clock(), generous());
          return cancel.raised() ? 0 : 1;
        },
        "Network worker failed."));
  }
  ASSERT_TRUE(started.wait_for(3));
  EXPECT_EQ(started.count(), 3);  // the fourth queues behind the bound
  EXPECT_EQ(rt.network_threads(), 3u);
  EXPECT_EQ(rt.spawn_blocking([] { return 2; }, "Dialog worker failed.").join().value(), 2);
  EXPECT_EQ(rt.spawn([] { return 3; }, "Command task failed.").join().value(), 3);
  EXPECT_EQ(rt.blocking_threads() <= 2, true);

  for (auto& join : stalled) join.cancel();
  for (auto& join : stalled) {
    auto result = join.join();
    // The queued one may be refused before it starts; every started one saw its flag.
    if (result) {
      EXPECT_EQ(*result, 0);
    }
  }
}

TEST(Runtime, AnAbandonedBlockingJobSeesItsCancelFlag) {
  core::Runtime rt;
  Gate started;
  auto outcome = std::make_shared<std::atomic<int>>(-1);
  Gate ended;
  {
    auto job = rt.spawn_blocking(
        [&started, &ended, outcome](const core::CancelFlag& cancel) {
          started.arrive();
          *outcome = cancel.wait_until(core::system_clock(), generous()) ? 1 : 0;
          ended.arrive();
        },
        "Browser worker failed.");
    ASSERT_TRUE(started.wait_for(1));
  }  // the handle is dropped without a join
  ASSERT_TRUE(ended.wait_for(1));
  EXPECT_EQ(outcome->load(), 1);

  // detach() lets the job run on unobserved, without cancelling it.
  core::CancelFlag seen;
  auto detached = rt.spawn_blocking(
      [seen](const core::CancelFlag& cancel) {
        if (!cancel.raised()) seen.raise();
      },
      "Exit wait worker failed.");
  detached.detach();
  EXPECT_TRUE(seen.wait_until(core::system_clock(), generous()));
}

// A coroutine task that awaits a blocking job until the job's flag is raised, and notes when
// its frame is unwound.
struct Probe {
  Gate job_started;
  Gate job_ended;
  std::atomic<bool> job_saw_cancel{false};
  Gate task_unwound;
};

core::Task<int> awaits_blocking_job(core::Runtime& rt, std::shared_ptr<Probe> probe) {
  struct Unwind {
    std::shared_ptr<Probe> probe;
    ~Unwind() { probe->task_unwound.arrive(); }
  } unwind{probe};
  auto job = rt.spawn_blocking(
      [probe](const core::CancelFlag& cancel) {
        probe->job_started.arrive();
        probe->job_saw_cancel = cancel.wait_until(core::system_clock(), generous());
        probe->job_ended.arrive();
        return 1;
      },
      "Context worker failed.");
  auto result = co_await job.async_join();
  co_return result.value_or(0) + 100;
}

TEST(Runtime, DroppingATaskUnwindsItAndCancelsTheJobItAwaits) {
  core::Runtime rt;
  auto probe = std::make_shared<Probe>();
  {
    auto task = rt.spawn(awaits_blocking_job(rt, probe), "Context worker failed.");
    ASSERT_TRUE(probe->job_started.wait_for(1));
  }
  ASSERT_TRUE(probe->task_unwound.wait_for(1));
  ASSERT_TRUE(probe->job_ended.wait_for(1));
  EXPECT_TRUE(probe->job_saw_cancel.load());

  // Cancelling through a kept handle reports the task's failed sentence.
  auto kept_probe = std::make_shared<Probe>();
  auto kept = rt.spawn(awaits_blocking_job(rt, kept_probe), "Context worker failed.");
  ASSERT_TRUE(kept_probe->job_started.wait_for(1));
  kept.cancel();
  EXPECT_EQ(kept.join().error(), "Context worker failed.");
  ASSERT_TRUE(kept_probe->job_ended.wait_for(1));
  EXPECT_TRUE(kept_probe->job_saw_cancel.load());
}

core::Task<core::Result<std::string>> sleeps_then_answers(core::Clock& clock) {
  co_await core::async_sleep_for(clock, 300s);
  co_return std::string("expired on time");
}

core::Task<std::string> awaits_subtask(core::Runtime& rt) {
  auto sub = rt.spawn(sleeps_then_answers(rt.clock()), "Proposal worker failed.");
  auto answer = co_await sub.async_join();
  co_return answer.value_or("failed");
}

TEST(Runtime, TimersRunOnTheInjectedClockWithoutRealWaiting) {
  core::FakeClock clock;
  core::Runtime rt({.clock = &clock});
  auto task = rt.spawn(awaits_subtask(rt), "Proposal worker failed.");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  EXPECT_FALSE(task.ready());
  clock.advance(1s);
  EXPECT_EQ(task.join().value(), "expired on time");
}

// The ticket is taken by the caller before the task is spawned, so a notification sent once the
// test sees the task waiting can never fall before the ticket.
core::Task<int> waits_for_notification(core::Runtime& rt, core::Notifier& notifier,
                                       core::Notifier::Ticket ticket, core::Instant deadline) {
  co_return co_await core::async_wait(notifier, ticket, rt.clock(), deadline) ? 1 : 0;
}

core::Task<std::optional<int>> raced(core::Runtime& rt, core::Notifier& notifier,
                                     core::Notifier::Ticket ticket, core::Instant deadline) {
  co_return co_await core::with_deadline(
      waits_for_notification(rt, notifier, ticket, core::Instant::max()), rt.clock(), deadline);
}

core::Task<int> receives(core::Runtime& rt, core::Receiver<int>& rx, core::Instant deadline) {
  auto item = co_await core::async_recv_until(rx, rt.clock(), deadline);
  co_return item ? *item : (item.error() == core::RecvError::kEmpty ? -1 : -2);
}

TEST(Runtime, AsyncWaitsEndByNotificationByDeadlineOrByLosingARace) {
  core::FakeClock clock;
  core::Runtime rt({.clock = &clock});
  core::Notifier notifier;

  struct Case {
    const char* name;
    bool notify;
    std::optional<int> expect;
  } cases[] = {{"notified before the deadline", true, 1}, {"deadline first", false, std::nullopt}};
  for (const auto& c : cases) {
    const core::Instant deadline = clock.now() + 10s;
    const auto ticket = notifier.ticket();
    auto plain = rt.spawn(waits_for_notification(rt, notifier, ticket, deadline), "Wait failed.");
    auto race = rt.spawn(raced(rt, notifier, ticket, deadline), "Wait failed.");
    // The plain wait arms an alarm; the race arms the deadline's alarm.
    ASSERT_TRUE(clock.wait_for_waiters(2)) << c.name;
    if (c.notify) {
      notifier.notify_all();
    } else {
      clock.advance(10s);
    }
    EXPECT_EQ(plain.join().value(), c.expect ? 1 : 0) << c.name;
    EXPECT_EQ(race.join().value(), c.expect) << c.name;
  }

  auto [tx, rx] = core::channel<int>(4);
  auto empty = rt.spawn(receives(rt, rx, clock.now() + 100ms), "Batch worker stopped.");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(100ms);
  EXPECT_EQ(empty.join().value(), -1);
  auto full = rt.spawn(receives(rt, rx, clock.now() + 100ms), "Batch worker stopped.");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  ASSERT_TRUE(tx.try_send(9).has_value());
  EXPECT_EQ(full.join().value(), 9);
}

core::Task<void> waits_forever(std::shared_ptr<core::Notifier> notifier) {
  co_await core::async_wait(*notifier, notifier->ticket());
}

TEST(Runtime, ShutdownCancelsTasksFailsQueuedJobsAndRefusesNewWork) {
  auto runtime = std::make_unique<core::Runtime>(core::RuntimeOptions{.max_blocking = 1});
  auto notifier = std::make_shared<core::Notifier>();
  Gate started;
  auto task = runtime->spawn(waits_forever(notifier), "Terminal start worker failed.");
  auto running = runtime->spawn_blocking(
      [&started](const core::CancelFlag& cancel) {
        started.arrive();
        return cancel.wait_until(core::system_clock(), generous());
      },
      "Credential worker failed.");
  ASSERT_TRUE(started.wait_for(1));
  auto queued = runtime->spawn_blocking([] { return true; }, "Connection store worker failed.");

  runtime->shutdown();
  EXPECT_EQ(task.join().error(), "Terminal start worker failed.");
  EXPECT_TRUE(running.join().value()) << "running jobs see their flag and are waited for";
  EXPECT_EQ(queued.join().error(), "Connection store worker failed.");
  EXPECT_EQ(runtime->spawn_blocking([] { return 1; }, "Late worker failed.").join().error(),
            "Late worker failed.");
  EXPECT_EQ(runtime->spawn(waits_forever(notifier), "Late task failed.").join().error(),
            "Late task failed.");
  runtime->shutdown();  // idempotent
  runtime.reset();
}

TEST(Runtime, KnowsItsOwnThreads) {
  core::Runtime rt;
  EXPECT_FALSE(rt.owns_current_thread());
  auto on_worker = rt.spawn([&rt] { return rt.owns_current_thread(); }, "Worker failed.");
  auto on_blocking =
      rt.spawn_blocking([&rt] { return rt.owns_current_thread(); }, "Worker failed.");
  EXPECT_TRUE(on_worker.join().value());
  EXPECT_TRUE(on_blocking.join().value());
}

TEST(Runtime, IgnoringSigpipeTurnsAWriteToAClosedPipeIntoEpipe) {
  core::ignore_sigpipe();
  core::ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(fds[1]);
}

}  // namespace
