#include "core/runtime.h"

#include <signal.h>

#include <algorithm>
#include <deque>
#include <map>

namespace core {

namespace {

// The runtime whose pool the current thread belongs to.
thread_local const void* current_runtime = nullptr;

}  // namespace

void ignore_sigpipe() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

namespace detail {

void JoinCore::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    hook = cancel_hook_;
  }
  cancel_.raise();
  if (hook) hook();
}

void JoinCore::set_cancel_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  cancel_hook_ = std::move(hook);
}

bool JoinCore::mark_finished_locked() {
  if (finished_) return false;
  finished_ = true;
  // The hook may hold the runtime's strand; it must not outlive the work.
  cancel_hook_ = nullptr;
  return true;
}

}  // namespace detail

// Threads are started when a job finds no idle thread and retire after an idle spell. A
// retiring thread detaches itself: nobody is left to join it, and a process that ends without
// a shut-down (see Application) leaves no finished thread behind unjoined.
class Runtime::BlockingPool {
 public:
  using Job = std::move_only_function<void(bool run)>;

  BlockingPool(const void* owner, std::string thread_name, std::size_t max_threads,
               std::chrono::milliseconds idle)
      : owner_(owner),
        thread_name_(std::move(thread_name)),
        max_threads_(std::max<std::size_t>(1, max_threads)),
        idle_limit_(idle) {}

  ~BlockingPool() { shutdown(); }

  void submit(Job job) {
    std::optional<Job> refused;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) {
        refused.emplace(std::move(job));
      } else {
        queue_.push_back(std::move(job));
        if (queue_.size() <= idle_) {
          wake_.notify_one();
        } else if (threads_.size() < max_threads_ && !start_thread_locked() && threads_.empty()) {
          // No thread exists to ever run it.
          refused.emplace(std::move(queue_.back()));
          queue_.pop_back();
        }
      }
    }
    if (refused) (*refused)(false);
  }

  // Takes no more work and drops the jobs that have not started.
  void stop() {
    std::deque<Job> dropped;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      dropped.swap(queue_);
      wake_.notify_all();
    }
    for (auto& job : dropped) job(false);
  }

  // stop(), then waits until every thread has left the pool.
  void shutdown() {
    stop();
    std::unique_lock lock(mutex_);
    exited_.wait(lock, [&] { return threads_.empty(); });
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  bool start_thread_locked() {
    const std::uint64_t id = next_id_++;
    try {
      threads_.emplace(id, std::thread([this, id] { run(id); }));
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  void run(std::uint64_t id) {
    current_runtime = owner_;
    set_thread_name(thread_name_);
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!queue_.empty()) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job(true);
        job = nullptr;  // its captures go before the lock is retaken
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, idle_limit_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken) break;
    }
    auto self = threads_.find(id);
    self->second.detach();
    threads_.erase(self);
    exited_.notify_all();
  }

  const void* owner_;
  const std::string thread_name_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_limit_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable exited_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;
};

Runtime::Runtime(RuntimeOptions options)
    : clock_(options.clock != nullptr ? options.clock : &system_clock()) {
  std::size_t workers = options.workers;
  if (workers == 0) workers = std::thread::hardware_concurrency();
  workers = std::max<std::size_t>(2, workers);

  blocking_ = std::make_unique<BlockingPool>(this, options.name + "-blocking", options.max_blocking,
                                             options.blocking_idle);
  network_ = std::make_unique<BlockingPool>(this, options.name + "-network", options.max_network,
                                            options.blocking_idle);
  work_guard_.emplace(io_.get_executor());
  const std::string worker_name = options.name + "-worker";
  for (std::size_t i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this, worker_name] {
        current_runtime = this;
        set_thread_name(worker_name);
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler escaped its own catch; keep serving the others.
          }
        }
      });
    } catch (const std::system_error&) {
      // Fewer workers than asked; with none at all, QS_CHECK below.
      break;
    }
  }
  QS_CHECK(!workers_.empty(), "the runtime could not start a single worker thread");
}

Runtime::~Runtime() { shutdown(); }

std::size_t Runtime::blocking_threads() const { return blocking_->threads(); }

std::size_t Runtime::network_threads() const { return network_->threads(); }

bool Runtime::owns_current_thread() const { return current_runtime == this; }

bool Runtime::admit(const std::shared_ptr<detail::JoinCore>& state) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  if (live_.size() >= prune_at_) {
    std::erase_if(live_, [](const auto& weak) {
      auto strong = weak.lock();
      return strong == nullptr || strong->finished();
    });
    prune_at_ = std::max<std::size_t>(64, live_.size() * 2);
  }
  live_.push_back(state);
  return true;
}

void Runtime::submit_blocking(std::move_only_function<void(bool run)> job) {
  blocking_->submit(std::move(job));
}

void Runtime::submit_network(std::move_only_function<void(bool run)> job) {
  network_->submit(std::move(job));
}

void Runtime::shutdown() {
  QS_CHECK(!owns_current_thread(), "the runtime is shut down from outside its own threads");
  std::vector<std::weak_ptr<detail::JoinCore>> live;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    live = live_;
  }
  // Jobs that have not started never will; running ones and every task are asked to stop.
  blocking_->stop();
  network_->stop();
  for (auto& weak : live) {
    if (auto state = weak.lock()) state->cancel();
  }
  // The workers return once every task has unwound and nothing is queued.
  work_guard_.reset();
  for (auto& worker : workers_) worker.join();
  network_->shutdown();
  blocking_->shutdown();
  // Anything that never ran reports its failed sentence, and no cancel hook outlives the
  // io_context.
  for (auto& weak : live) {
    if (auto state = weak.lock()) state->fail();
  }
  std::lock_guard lock(mutex_);
  live_.clear();
  stopped_ = true;
}

Task<void> async_sleep_until(Clock& clock, Instant deadline) {
  if (clock.now() >= deadline) co_return;
  co_await detail::wait_external([&clock, deadline](std::function<void()> wake) {
    return clock.alarm_at(deadline, std::move(wake));
  });
}

Task<void> async_sleep_for(Clock& clock, Duration duration) {
  co_await async_sleep_until(clock, clock.deadline_after(duration));
}

Task<void> async_wait(const Notifier& notifier, Notifier::Ticket ticket) {
  if (notifier.notified_since(ticket)) co_return;
  co_await detail::wait_external([&notifier, ticket](std::function<void()> wake) {
    return notifier.on_notify(ticket, std::move(wake));
  });
}

Task<bool> async_wait(const Notifier& notifier, Notifier::Ticket ticket, Clock& clock,
                      Instant deadline) {
  if (notifier.notified_since(ticket)) co_return true;
  if (clock.now() >= deadline) co_return notifier.notified_since(ticket);
  co_await detail::wait_external([&](std::function<void()> wake) {
    return std::pair<Wakeup, Wakeup>(notifier.on_notify(ticket, wake),
                                     clock.alarm_at(deadline, wake));
  });
  co_return notifier.notified_since(ticket);
}

Task<void> async_wait(const CancelFlag& flag) {
  if (flag.raised()) co_return;
  co_await detail::wait_external(
      [&flag](std::function<void()> wake) { return flag.on_raise(std::move(wake)); });
}

Task<bool> task_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

Task<bool> with_deadline(Task<void> task, Clock& clock, Instant deadline) {
  auto finished = co_await with_deadline(detail::into_bool(std::move(task)), clock, deadline);
  co_return finished.has_value();
}

}  // namespace core
