#include "core/clock.h"

#include <atomic>
#include <exception>
#include <system_error>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "core/wall_clock_hold.h"

namespace core {

namespace detail {

void WakeupState::fire() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::kArmed) return;
    phase_ = Phase::kRunning;
    runner_ = std::this_thread::get_id();
    fn = std::move(fn_);
  }
  // Callbacks only post or notify; one that throws is a programming error.
  try {
    fn();
  } catch (...) {
    std::terminate();
  }
  fn = nullptr;
  {
    std::lock_guard lock(mutex_);
    phase_ = Phase::kDone;
  }
  finished_.notify_all();
}

void WakeupState::cancel() {
  std::function<void()> dropped;
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::kArmed) {
    phase_ = Phase::kDone;
    dropped = std::move(fn_);
    lock.unlock();  // `dropped` is destroyed without the lock: its captures may take others
    return;
  }
  if (phase_ == Phase::kRunning && runner_ != std::this_thread::get_id()) {
    finished_.wait(lock, [&] { return phase_ == Phase::kDone; });
  }
}

bool WakeupState::spent() const {
  std::lock_guard lock(mutex_);
  return phase_ != Phase::kArmed;
}

}  // namespace detail

namespace {

// Pending alarms of one clock, in deadline order; called-off entries are swept out lazily.
using AlarmMap = std::multimap<Instant, std::shared_ptr<detail::WakeupState>>;

void sweep_spent(AlarmMap& alarms) {
  std::erase_if(alarms, [](const auto& entry) { return entry.second->spent(); });
}

// Moves every alarm due at `now` out of `alarms`.
std::vector<std::shared_ptr<detail::WakeupState>> take_due(AlarmMap& alarms, Instant now) {
  std::vector<std::shared_ptr<detail::WakeupState>> due;
  auto end = alarms.upper_bound(now);
  for (auto it = alarms.begin(); it != end; ++it) due.push_back(std::move(it->second));
  alarms.erase(alarms.begin(), end);
  return due;
}

// One thread serves every real-time alarm of the process. It starts on first use and lives
// until exit (it is never destroyed, so exit order cannot tear it down under a waiter).
class AlarmService {
 public:
  static AlarmService& instance() {
    static AlarmService* service = new AlarmService;
    return *service;
  }

  void add(Instant deadline, std::shared_ptr<detail::WakeupState> state) {
    std::lock_guard lock(mutex_);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        // No thread now: the alarm waits in the map and the next alarm tries again.
      }
    }
    const bool earliest = alarms_.empty() || deadline < alarms_.begin()->first;
    alarms_.emplace(deadline, std::move(state));
    if (alarms_.size() >= sweep_at_) {
      sweep_spent(alarms_);
      sweep_at_ = std::max<std::size_t>(256, alarms_.size() * 2);
    }
    if (earliest) changed_.notify_one();
  }

 private:
  void run() {
    set_thread_name("clock-alarm");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!alarms_.empty() && alarms_.begin()->second->spent()) alarms_.erase(alarms_.begin());
      if (alarms_.empty() || alarms_.begin()->first == Instant::max()) {
        changed_.wait(lock);
        continue;
      }
      const Instant next = alarms_.begin()->first;
      if (std::chrono::steady_clock::now() < next) {
        changed_.wait_until(lock, next);
        continue;
      }
      auto due = take_due(alarms_, std::chrono::steady_clock::now());
      lock.unlock();
      for (auto& state : due) state->fire();
      due.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  AlarmMap alarms_;
  std::size_t sweep_at_ = 256;
  bool started_ = false;
};

}  // namespace

std::int64_t Clock::unix_seconds() const {
  return std::chrono::floor<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

std::int64_t Clock::unix_millis() const {
  return std::chrono::floor<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
}

std::uint64_t Clock::monotonic_ns() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count());
}

Instant Clock::deadline_after(Duration duration) const {
  const Instant start = now();
  if (duration <= Duration::zero()) return start;
  if (duration >= Instant::max() - start) return Instant::max();
  return start + duration;
}

Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

#ifdef QUILLSPAN_TEST_SEAMS
namespace {
// The wall time a WallClockHold holds, in WallTime ticks; 0 while none lives.
std::atomic<WallTime::rep> held_wall{0};
}  // namespace

WallClockHold::WallClockHold(WallTime at) {
  const WallTime::rep ticks = at.time_since_epoch().count();
  WallTime::rep none = 0;
  QS_CHECK(ticks != 0 && held_wall.compare_exchange_strong(none, ticks),
           "one wall clock hold at a time, after the epoch");
}

WallClockHold::~WallClockHold() { held_wall.store(0); }
#endif

WallTime SystemClock::wall_now() const {
#ifdef QUILLSPAN_TEST_SEAMS
  if (const WallTime::rep held = held_wall.load(); held != 0)
    return WallTime(WallTime::duration(held));
#endif
  return std::chrono::system_clock::now();
}

void SystemClock::sleep_until(Instant deadline) {
  if (deadline == Instant::max()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_until(deadline);
}

void SystemClock::wait_once_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                  Instant deadline) {
  if (deadline == Instant::max()) {
    cv.wait(lock);
  } else {
    cv.wait_until(lock, deadline);
  }
}

Wakeup SystemClock::alarm_at(Instant deadline, std::function<void()> due) {
  auto state = std::make_shared<detail::WakeupState>(std::move(due));
  AlarmService::instance().add(deadline, state);
  return Wakeup(std::move(state));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

FakeClock::FakeClock(WallTime wall_start, Sleep sleep)
    : mono_(Instant(std::chrono::hours(1))), wall_(wall_start), sleep_(sleep) {}

FakeClock::~FakeClock() = default;

Instant FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

WallTime FakeClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

bool FakeClock::add_alarm(Instant deadline, std::shared_ptr<detail::WakeupState> state) {
  std::lock_guard lock(mutex_);
  if (mono_ >= deadline) return false;
  if (alarms_.size() >= 256) sweep_spent(alarms_);
  alarms_.emplace(deadline, std::move(state));
  registered_.notify_all();
  return true;
}

Wakeup FakeClock::alarm_at(Instant deadline, std::function<void()> due) {
  auto state = std::make_shared<detail::WakeupState>(std::move(due));
  if (!add_alarm(deadline, state)) state->fire();
  return Wakeup(std::move(state));
}

void FakeClock::wait_once_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                                Instant deadline) {
  // The alarm takes the waiter's mutex before notifying, and it is registered while that mutex
  // is held, so an advance cannot slip between the deadline check and the wait.
  std::mutex* waiter_mutex = lock.mutex();
  auto state = std::make_shared<detail::WakeupState>([waiter_mutex, &cv] {
    std::lock_guard waiter_lock(*waiter_mutex);
    cv.notify_all();
  });
  if (!add_alarm(deadline, state)) return;
  cv.wait(lock);
  // Called off without the waiter's mutex: a firing alarm may be waiting for it.
  lock.unlock();
  state->cancel();
  lock.lock();
}

void FakeClock::sleep_until(Instant deadline) {
  {
    std::unique_lock lock(mutex_);
    if (sleep_ == Sleep::kAdvance) {
      lock.unlock();
      advance_to(deadline);
      return;
    }
  }
  std::mutex sleeper_mutex;
  std::condition_variable sleeper_cv;
  std::unique_lock lock(sleeper_mutex);
  wait_until(lock, sleeper_cv, deadline, [] { return false; });
}

void FakeClock::advance(Duration duration) {
  Instant target;
  {
    std::lock_guard lock(mutex_);
    target = mono_ + duration;
  }
  advance_to(target);
}

void FakeClock::advance_to(Instant instant) {
  std::vector<std::shared_ptr<detail::WakeupState>> due;
  {
    std::lock_guard lock(mutex_);
    if (instant > mono_) {
      wall_ += std::chrono::duration_cast<WallTime::duration>(instant - mono_);
      mono_ = instant;
    }
    due = take_due(alarms_, mono_);
  }
  for (auto& state : due) state->fire();
}

void FakeClock::set_wall(WallTime wall) {
  std::lock_guard lock(mutex_);
  wall_ = wall;
}

void FakeClock::set_sleep(Sleep sleep) {
  std::lock_guard lock(mutex_);
  sleep_ = sleep;
}

std::size_t FakeClock::waiters() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : alarms_) {
    if (!entry.second->spent()) ++count;
  }
  return count;
}

bool FakeClock::wait_for_waiters(std::size_t count, std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  auto enough = [&] {
    std::size_t live = 0;
    for (const auto& entry : alarms_) {
      if (!entry.second->spent()) ++live;
    }
    return live >= count;
  };
  // Waiters that call off their deadline do not notify, so re-check now and then.
  while (!enough()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    registered_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace core
