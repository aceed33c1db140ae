// The injectable clock. Every deadline, expiry, retry window and timestamp in the system reads a
// core::Clock instead of the standard clocks, so tests can drive time with core::FakeClock and
// run a 300-second expiry in microseconds.
//
//   core::Clock& clock = core::system_clock();          // production
//   const core::Instant deadline = clock.now() + std::chrono::seconds(3);
//   std::unique_lock lock(mutex);
//   if (!clock.wait_until(lock, cv, deadline, [&] { return done; })) return core::fail("...");
//
//   core::FakeClock fake;                                // tests
//   std::thread t([&] { fake.sleep_for(std::chrono::seconds(300)); });
//   fake.wait_for_waiters(1);
//   fake.advance(std::chrono::seconds(300));             // the sleeper wakes at once
//
// Monotonic time is a std::chrono::steady_clock time point (core::Instant); a fake clock's
// instants are only comparable with instants from the same fake clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace core {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

namespace detail {

// A callback that runs at most once and can be called off. After cancel() returns the callback is
// not running and never will run, unless cancel() is called from inside the callback itself.
class WakeupState {
 public:
  explicit WakeupState(std::function<void()> fn) : fn_(std::move(fn)) {}
  void fire();
  void cancel();
  // True once the callback has run, is running, or was called off.
  bool spent() const;

 private:
  enum class Phase { kArmed, kRunning, kDone };
  mutable std::mutex mutex_;
  std::condition_variable finished_;
  std::function<void()> fn_;
  Phase phase_ = Phase::kArmed;
  std::thread::id runner_;
};

}  // namespace detail

// Owns a pending callback (an alarm or a notification listener). Dropping it calls the callback
// off; see detail::WakeupState for the guarantee.
class Wakeup {
 public:
  Wakeup() = default;
  explicit Wakeup(std::shared_ptr<detail::WakeupState> state) : state_(std::move(state)) {}
  Wakeup(Wakeup&&) noexcept = default;
  Wakeup& operator=(Wakeup&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Wakeup() { cancel(); }

  void cancel() {
    if (state_) {
      state_->cancel();
      state_.reset();
    }
  }

 private:
  std::shared_ptr<detail::WakeupState> state_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time.
  [[nodiscard]] virtual Instant now() const = 0;
  // Wall-clock time; may jump.
  [[nodiscard]] virtual WallTime wall_now() const = 0;

  // Integer UNIX seconds and milliseconds (floored), and monotonic nanoseconds since an
  // arbitrary origin fixed for the life of the process (or of the fake clock).
  [[nodiscard]] std::int64_t unix_seconds() const;
  [[nodiscard]] std::int64_t unix_millis() const;
  [[nodiscard]] std::uint64_t monotonic_ns() const;

  // now() + duration, saturating instead of overflowing for huge durations.
  [[nodiscard]] Instant deadline_after(Duration duration) const;

  // Blocks the calling thread until the clock reaches `deadline`.
  virtual void sleep_until(Instant deadline) = 0;
  void sleep_for(Duration duration) { sleep_until(deadline_after(duration)); }

  // One wait on `cv` with `lock` held: returns when notified, spuriously, or once the clock has
  // reached `deadline`. `lock` is held again on return (it may be released and re-taken in
  // between, as with any condition wait).
  virtual void wait_once_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                               Instant deadline) = 0;

  // Waits on `cv` until `pred()` holds or the clock reaches `deadline`; returns pred().
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Instant deadline,
                  Pred pred) {
    while (!pred()) {
      if (now() >= deadline) return pred();
      wait_once_until(lock, cv, deadline);
    }
    return true;
  }

  // Runs `due` once the clock reaches `deadline`, on a thread of the clock's choosing; when the
  // deadline has already passed it may run on the calling thread before alarm_at returns, so
  // the caller must not hold a lock that `due` takes. Dropping the Wakeup calls it off.
  [[nodiscard]] virtual Wakeup alarm_at(Instant deadline, std::function<void()> due) = 0;
};

// Real time: std::chrono::steady_clock and std::chrono::system_clock.
class SystemClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;
  void wait_once_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Instant deadline) override;
  Wakeup alarm_at(Instant deadline, std::function<void()> due) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when told to. Threads blocked in sleep_until, wait_until and alarms
// are woken as soon as advance() carries the clock past their deadlines.
class FakeClock final : public Clock {
 public:
  // What sleep_until does: block until another thread advances the clock, or move the clock
  // forward to the deadline itself (handy for polling loops run on the test thread).
  enum class Sleep { kBlock, kAdvance };

  // Starts at monotonic time 1 hour (never zero) and at the given wall time (by default
  // 2024-01-01T00:00:00Z).
  explicit FakeClock(WallTime wall_start = WallTime(std::chrono::seconds(1'704'067'200)),
                     Sleep sleep = Sleep::kBlock);
  ~FakeClock() override;

  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_until(Instant deadline) override;
  void wait_once_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                       Instant deadline) override;
  Wakeup alarm_at(Instant deadline, std::function<void()> due) override;

  // Moves monotonic and wall time forward together and wakes everything that became due, in
  // deadline order, before returning.
  void advance(Duration duration);
  void advance_to(Instant instant);
  // Moves only the wall clock (as when the user changes the system time).
  void set_wall(WallTime wall);
  void set_sleep(Sleep sleep);

  // Deadlines currently waited on (sleepers, condition waits and alarms).
  [[nodiscard]] std::size_t waiters() const;
  // Blocks, in real time and for at most `limit`, until at least `count` deadlines are waited
  // on; lets a test advance the clock only once the thread under test is really waiting.
  bool wait_for_waiters(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  // Registers `state` unless the clock has already reached `deadline` (then returns false).
  bool add_alarm(Instant deadline, std::shared_ptr<detail::WakeupState> state);

  mutable std::mutex mutex_;
  mutable std::condition_variable registered_;
  Instant mono_;
  WallTime wall_;
  Sleep sleep_;
  std::multimap<Instant, std::shared_ptr<detail::WakeupState>> alarms_;
};

}  // namespace core
