// The async runtime: a fixed pool of worker threads that runs command tasks, and a separate
// blocking pool that grows on demand (up to a bound) for work that holds a thread: native
// dialogs, lock waits, child processes, keychain and file work. Idle blocking threads retire.
//
// Which pool, as a rule:
// - Fixed workers: short CPU work and coroutine tasks that never block their thread.
// - Network pool (spawn_network): any body that may wait on the hosted service or another network
//   peer (desktop_http, DesktopApiClient and everything built on it). A peer can stay silent for
//   minutes (a dead TCP path is only noticed by keep-alive), so such a wait must never hold a
//   fixed worker, and it has its own growing pool with its own bound: stalled calls can fill only
//   that pool, never the threads of the blocking pool or the workers. At its bound further network
//   jobs queue until one ends (keep-alive failure, an answer, or cancellation). The dispatcher
//   runs command bodies there; a body passes its CancelFlag (CommandCall::cancel) to every service
//   request so cancellation and shut-down stop the transfer at once. A network job may spawn and
//   join blocking-pool jobs, but never waits on another network job (at the bound that would wait
//   for ever).
// - Blocking pool (spawn_blocking): other blocking work (dialogs, locks, files, keychain, child
//   processes), never a wait on the network.
//
// Tasks are C++20 coroutines (core::Task<T> = asio::awaitable<T>) or plain callables. Work that
// blocks goes to the blocking pool and is awaited, never run on a worker:
//
//   core::Task<core::Result<Listing>> catalog(core::Runtime& rt, Binding binding) {
//     // A job that throws (or never runs) reports the sentence given here; a job that returns
//     // a core::Result passes its own sentence through unchanged.
//     auto job = rt.spawn_blocking([binding](const core::CancelFlag& cancel) {
//       return list_recordings(binding, cancel);
//     }, "Recording catalog worker failed.");
//     co_return co_await job.async_join();
//   }
//
// Never write a lambda or a brace-initialised aggregate as a temporary inside a co_await
// expression (`co_await f([x] {...})`): GCC 12 destroys such a temporary twice. Name it, or
// spawn first and co_await the join, as above.
//
//   auto job = rt.spawn(catalog(rt, binding), "Recording catalog worker failed.");
//   core::Result<Listing> listing = job.join();  // from a plain thread; tasks co_await instead
//   std::move(job).then([](core::Result<Listing> r) noexcept { ... });  // or never wait at all
//
// A task keeps its parameters for its whole life; pass by value what it needs, and by
// reference only what outlives it (the runtime, shared state objects).
//
// Every spawn returns a core::Join handle. Dropping the handle without joining abandons the
// work: a blocking job sees its CancelFlag raised, and a coroutine is cancelled at its current
// or next suspension. detach() lets the work run on unobserved. A coroutine whose awaited join,
// sleep or wait is cancelled (an abandoned task, the losing side of a race, shut-down) resumes
// with an exception that unwinds it; blocking jobs it was awaiting see their flags raised.
//
// Timers, notifier waits and races run on an injected core::Clock, so a core::FakeClock drives
// them in tests:
//   co_await core::async_sleep_until(rt.clock(), deadline);
//   if (!co_await core::async_wait(notifier, ticket, rt.clock(), deadline)) { /* timed out */ }
//   std::optional<Reply> reply = co_await core::with_deadline(send(request), rt.clock(), deadline);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/sync.h"
#include "core/thread.h"

namespace core {

template <class T>
using Task = asio::awaitable<T>;

// Writes to a closed pipe or socket then fail with EPIPE instead of killing the process.
// Idempotent; call once at start-up, before any thread starts.
void ignore_sigpipe();

namespace detail {

// A job returning core::Result<U> reports U (its own sentence passes through unchanged); a job
// returning anything else reports that value; void reports nothing.
template <class R>
struct Flat {
  using type = R;
};
template <class U>
struct Flat<std::expected<U, std::string>> {
  using type = U;
};
template <class R>
using flat_t = typename Flat<std::remove_cvref_t<R>>::type;

template <class T>
struct IsTask : std::false_type {};
template <class T, class E>
struct IsTask<asio::awaitable<T, E>> : std::true_type {};

// What the Join of a spawned callable carries: it is handed the job's CancelFlag when it takes
// one.
// Constrained so that asking for the result of something that is not a job (a Task, which has
// an overload of its own) is a substitution failure rather than an error.
template <class F>
  requires std::is_invocable_v<F&, const CancelFlag&> || std::is_invocable_v<F&>
decltype(auto) call_job(F& fn, const CancelFlag& cancel) {
  if constexpr (std::is_invocable_v<F&, const CancelFlag&>) {
    return fn(cancel);
  } else {
    return fn();
  }
}
template <class F>
using job_raw_t =
    std::remove_cvref_t<decltype(call_job(std::declval<F&>(), std::declval<const CancelFlag&>()))>;
template <class F>
using job_value_t = flat_t<job_raw_t<F>>;

// The untyped part of a Join: its cancel flag, its completion notifier and how to cancel the
// work behind it.
class JoinCore {
 public:
  explicit JoinCore(std::string failed_sentence) : failed_sentence_(std::move(failed_sentence)) {}
  virtual ~JoinCore() = default;

  [[nodiscard]] const CancelFlag& cancel_flag() const { return cancel_; }
  [[nodiscard]] const std::string& failed_sentence() const { return failed_sentence_; }
  [[nodiscard]] bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  // Runs `fn` once the work has finished (at once when it already has).
  [[nodiscard]] Wakeup on_finished(std::function<void()> fn) const {
    return done_.on_notify(0, fn);
  }
  void wait_finished() const { done_.wait(0); }
  [[nodiscard]] bool wait_finished_until(Clock& clock, Instant deadline) const {
    return done_.wait_until(0, clock, deadline);
  }

  // Raises the cancel flag and interrupts a running coroutine; nothing once finished.
  void cancel();
  void set_cancel_hook(std::function<void()> hook);
  // Completes the work with the failed sentence (no effect once finished).
  virtual void fail() = 0;

 protected:
  // Marks the work finished (first caller only) and returns whether this call did it.
  bool mark_finished_locked();
  void announce_finished() { done_.notify_all(); }

  mutable std::mutex mutex_;
  bool finished_ = false;

 private:
  Notifier done_;
  CancelFlag cancel_;
  std::function<void()> cancel_hook_;
  std::string failed_sentence_;
};

template <class T>
class JoinState final : public JoinCore {
 public:
  using JoinCore::JoinCore;

  void finish(Result<T> result) {
    std::move_only_function<void(Result<T>)> next;
    {
      std::lock_guard lock(mutex_);
      if (!mark_finished_locked()) return;
      if (continuation_) {
        next = std::move(continuation_);
      } else {
        result_.emplace(std::move(result));
      }
    }
    announce_finished();
    if (next) next(std::move(result));
  }

  // Hands the result to `next` once the work finishes (at once when it has).
  void then(std::move_only_function<void(Result<T>)> next) {
    {
      std::lock_guard lock(mutex_);
      if (!finished_) {
        continuation_ = std::move(next);
        return;
      }
    }
    next(take());
  }
  void fail() override { finish(core::fail(failed_sentence())); }

  Result<T> take() {
    std::lock_guard lock(mutex_);
    QS_CHECK(result_.has_value(), "a join result is taken once, after the work finished");
    Result<T> result = std::move(*result_);
    result_.reset();
    return result;
  }

 private:
  std::optional<Result<T>> result_;
  std::move_only_function<void(Result<T>)> continuation_;
};

// The job's captures (leases, guards) are released before its result is published, so that
// whoever joins it finds them released too.
template <class V, class F>
void run_job(JoinState<V>& state, F& fn) {
  std::optional<Result<V>> result;
  try {
    F job = std::move(fn);
    if constexpr (std::is_void_v<job_raw_t<F>>) {
      call_job(job, state.cancel_flag());
      result.emplace();
    } else {
      result.emplace(call_job(job, state.cancel_flag()));
    }
  } catch (...) {
    state.fail();
    return;
  }
  state.finish(std::move(*result));
}

// Suspends the calling coroutine until `arm(wake)` calls wake (from any thread) or the
// coroutine is cancelled, in which case it resumes by throwing operation_aborted. Whatever `arm`
// returns (alarms, listeners) is kept until the wait ends and then dropped.
template <class Arm>
struct ExternalWait {
  Arm arm;

  template <class Handler>
  void operator()(Handler&& handler) {
    using H = std::decay_t<Handler>;
    using Disarm = std::invoke_result_t<Arm&, std::function<void()>>;
    struct Op {
      std::mutex mutex;
      std::optional<H> handler;
      std::optional<Disarm> disarm;
      bool ended = false;
      asio::any_io_executor work;  // keeps the io_context running while the wait is pending
    };
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler);
    auto op = std::make_shared<Op>();
    op->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    op->handler.emplace(std::forward<Handler>(handler));

    // The first of wake and cancel wins; the handler always runs on its own executor.
    auto finish = [op, slot, executor](std::error_code ec) {
      std::optional<H> taken;
      std::optional<Disarm> disarm;
      {
        std::lock_guard lock(op->mutex);
        if (op->ended) return;
        op->ended = true;
        taken.emplace(std::move(*op->handler));
        op->handler.reset();
        disarm.swap(op->disarm);
      }
      asio::post(executor,
                 [op, slot, ec, handler = std::move(*taken), disarm = std::move(disarm)]() mutable {
                   auto cancellation = slot;
                   if (cancellation.is_connected()) cancellation.clear();
                   disarm.reset();
                   op->work = asio::any_io_executor();
                   std::move(handler)(ec);
                 });
    };
    if (slot.is_connected()) {
      slot.assign([finish](asio::cancellation_type) { finish(asio::error::operation_aborted); });
    }
    std::optional<Disarm> disarm;
    disarm.emplace(arm(std::function<void()>([finish] { finish({}); })));
    {
      std::lock_guard lock(op->mutex);
      if (!op->ended) op->disarm.swap(disarm);
    }
    // An already ended wait drops `disarm` here, outside the lock.
  }
};

template <class Arm>
Task<void> wait_external(Arm arm) {
  ExternalWait<Arm> initiation{std::move(arm)};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

template <class T>
Task<Result<T>> await_join(std::shared_ptr<JoinState<T>> state) {
  auto arm = [&state](std::function<void()> wake) { return state->on_finished(std::move(wake)); };
  try {
    co_await wait_external(arm);
  } catch (...) {
    // The awaiting task was abandoned: so is the work it waited for.
    state->cancel();
    throw;
  }
  co_return state->take();
}

template <class T, class V>
Task<void> drive(Task<T> task, std::shared_ptr<JoinState<V>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->finish(Result<V>{});
    } else {
      state->finish(Result<V>(co_await std::move(task)));
    }
  } catch (...) {
    state->fail();
  }
}

template <class T>
Task<std::optional<T>> into_optional(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}

inline Task<bool> into_bool(Task<void> task) {
  co_await std::move(task);
  co_return true;
}

}  // namespace detail

// The handle of spawned work. Join or await it once; drop it to abandon the work.
template <class T>
class [[nodiscard]] Join {
 public:
  using Value = T;

  Join() = default;
  explicit Join(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  Join(Join&&) noexcept = default;
  Join& operator=(Join&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Join() { abandon(); }

  // Blocks the calling thread until the work ends. Not for coroutines: they co_await
  // async_join().
  Result<T> join() {
    QS_CHECK(state_ != nullptr, "join of an empty handle");
    state_->wait_finished();
    auto state = std::move(state_);
    return state->take();
  }
  // The result when the work ends before `clock` reaches `deadline`; nothing otherwise (the
  // handle stays usable).
  std::optional<Result<T>> join_until(Clock& clock, Instant deadline) {
    QS_CHECK(state_ != nullptr, "join of an empty handle");
    if (!state_->wait_finished_until(clock, deadline)) return std::nullopt;
    auto state = std::move(state_);
    return state->take();
  }
  // Suspends the calling coroutine until the work ends.
  Task<Result<T>> async_join() {
    QS_CHECK(state_ != nullptr, "join of an empty handle");
    return detail::await_join(std::move(state_));
  }

  [[nodiscard]] bool ready() const { return state_ != nullptr && state_->finished(); }
  // Asks the work to stop: raises its CancelFlag and cancels a coroutine task.
  void cancel() const {
    if (state_) state_->cancel();
  }
  [[nodiscard]] CancelFlag cancel_flag() const {
    QS_CHECK(state_ != nullptr, "cancel flag of an empty handle");
    return state_->cancel_flag();
  }
  // Lets the work run on with nobody waiting for it.
  void detach() { state_.reset(); }
  // Gives up the handle and hands the result to `next` when the work finishes: on the thread
  // that finishes it, or at once on this thread when it already has. `next` must not throw. For
  // callers that cannot wait, such as the main loop posting a command's reply.
  void then(std::move_only_function<void(Result<T>) noexcept> next) && {
    QS_CHECK(state_ != nullptr, "then on an empty handle");
    auto state = std::move(state_);
    state->then([next = std::move(next)](Result<T> result) mutable { next(std::move(result)); });
  }

 private:
  void abandon() {
    if (state_) {
      state_->cancel();
      state_.reset();
    }
  }

  std::shared_ptr<detail::JoinState<T>> state_;
};

struct RuntimeOptions {
  // Command-task workers; 0 means one per hardware thread. Never fewer than 2.
  std::size_t workers = 0;
  // Upper bound of the blocking pool.
  std::size_t max_blocking = 512;
  // Upper bound of the network pool (beyond it network jobs queue; blocking jobs never do because
  // of them).
  std::size_t max_network = 256;
  // A blocking thread idle this long (real time) retires.
  std::chrono::milliseconds blocking_idle = std::chrono::seconds(10);
  // The clock of the runtime's timers; nullptr means core::system_clock().
  Clock* clock = nullptr;
  // Thread names are "<name>-worker" and "<name>-blocking".
  std::string name = "qs";
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Shuts down (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] Clock& clock() const { return *clock_; }
  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }
  // Blocking threads alive now (running a job or idle).
  [[nodiscard]] std::size_t blocking_threads() const;
  // True on the runtime's own worker and blocking threads.
  [[nodiscard]] bool owns_current_thread() const;

  // A coroutine task on the worker pool. It fails with `failed_sentence` when it throws, is
  // cancelled, or the runtime is shutting down.
  template <class T>
  Join<detail::flat_t<T>> spawn(Task<T> task, std::string failed_sentence) {
    using V = detail::flat_t<T>;
    auto state = std::make_shared<detail::JoinState<V>>(std::move(failed_sentence));
    if (!admit(state)) {
      state->fail();
      return Join<V>(std::move(state));
    }
    auto strand = asio::make_strand(io_);
    auto signal = std::make_shared<asio::cancellation_signal>();
    // Cancellation is emitted on the task's strand, where its suspended operations live.
    state->set_cancel_hook([strand, signal] {
      asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
    });
    asio::co_spawn(
        strand, detail::drive<T, V>(std::move(task), state),
        asio::bind_cancellation_slot(signal->slot(), [state, signal](std::exception_ptr) {
          state->fail();  // only when drive itself never finished the state
        }));
    return Join<V>(std::move(state));
  }

  // A plain callable on the worker pool. It may take a `const core::CancelFlag&`.
  template <class F>
  requires(!detail::IsTask<std::remove_cvref_t<F>>::value) Join<detail::job_value_t<F>> spawn(
      F fn, std::string failed_sentence) {
    using V = detail::job_value_t<F>;
    auto state = std::make_shared<detail::JoinState<V>>(std::move(failed_sentence));
    if (!admit(state)) {
      state->fail();
      return Join<V>(std::move(state));
    }
    asio::post(io_, [state, fn = std::move(fn)]() mutable { detail::run_job(*state, fn); });
    return Join<V>(std::move(state));
  }

  // A callable on the blocking pool (a new thread when none is idle, up to max_blocking;
  // beyond that it queues). It may take a `const core::CancelFlag&`, raised when its handle is
  // dropped, its awaiting task is cancelled, or the runtime shuts down.
  template <class F>
  Join<detail::job_value_t<F>> spawn_blocking(F fn, std::string failed_sentence) {
    using V = detail::job_value_t<F>;
    auto state = std::make_shared<detail::JoinState<V>>(std::move(failed_sentence));
    if (!admit(state)) {
      state->fail();
      return Join<V>(std::move(state));
    }
    submit_blocking([state, fn = std::move(fn)](bool run) mutable {
      if (run) {
        detail::run_job(*state, fn);
      } else {
        state->fail();
      }
    });
    return Join<V>(std::move(state));
  }

  // A callable that may wait on the network, on the network pool (see the rule at the top of this
  // file). Same contract as spawn_blocking; its CancelFlag must reach every transfer it starts.
  template <class F>
  Join<detail::job_value_t<F>> spawn_network(F fn, std::string failed_sentence) {
    using V = detail::job_value_t<F>;
    auto state = std::make_shared<detail::JoinState<V>>(std::move(failed_sentence));
    if (!admit(state)) {
      state->fail();
      return Join<V>(std::move(state));
    }
    submit_network([state, fn = std::move(fn)](bool run) mutable {
      if (run) {
        detail::run_job(*state, fn);
      } else {
        state->fail();
      }
    });
    return Join<V>(std::move(state));
  }
  // Network-pool threads alive now.
  [[nodiscard]] std::size_t network_threads() const;

  // Stops taking work, cancels every task and raises every job's cancel flag, lets the workers
  // drain, fails blocking jobs that never started and joins every thread. Jobs already running
  // are waited for. Idempotent; must not be called from the runtime's own threads.
  void shutdown();

 private:
  class BlockingPool;

  // Records the work for shut-down; false when the runtime no longer takes work.
  bool admit(const std::shared_ptr<detail::JoinCore>& state);
  void submit_blocking(std::move_only_function<void(bool run)> job);
  void submit_network(std::move_only_function<void(bool run)> job);

  Clock* clock_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_guard_;
  std::vector<std::thread> workers_;
  std::unique_ptr<BlockingPool> blocking_;
  std::unique_ptr<BlockingPool> network_;

  std::mutex mutex_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::vector<std::weak_ptr<detail::JoinCore>> live_;
  std::size_t prune_at_ = 64;
};

// Waits on `clock` until it reaches `deadline`.
Task<void> async_sleep_until(Clock& clock, Instant deadline);
Task<void> async_sleep_for(Clock& clock, Duration duration);

// Waits for a notification after `ticket`. The deadline form returns false when `clock`
// reaches `deadline` first.
Task<void> async_wait(const Notifier& notifier, Notifier::Ticket ticket);
Task<bool> async_wait(const Notifier& notifier, Notifier::Ticket ticket, Clock& clock,
                      Instant deadline);
// Waits until the flag is raised.
Task<void> async_wait(const CancelFlag& flag);

// True once the calling coroutine has been asked to stop (abandoned, lost a race, shut-down).
Task<bool> task_cancelled();

// Receives from a channel without blocking a worker thread; kEmpty when `clock` reaches
// `deadline` first.
template <class T>
Task<std::expected<T, RecvError>> async_recv_until(Receiver<T>& receiver, Clock& clock,
                                                   Instant deadline) {
  for (;;) {
    const auto ticket = receiver.changed().ticket();
    auto result = receiver.try_recv();
    if (result || result.error() == RecvError::kClosed) co_return result;
    if (!co_await async_wait(receiver.changed(), ticket, clock, deadline)) {
      co_return receiver.try_recv();
    }
  }
}

// Races `task` against `clock` reaching `deadline`: its value when it finishes first, nothing
// when the deadline comes first (the task is then cancelled and unwound before this returns).
// An exception from the task propagates.
template <class T>
Task<std::optional<T>> with_deadline(Task<T> task, Clock& clock, Instant deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, detail::into_optional(std::move(task)),
                     asio::experimental::deferred),
      asio::co_spawn(executor, async_sleep_until(clock, deadline), asio::experimental::deferred));
  auto [order, task_error, value, timer_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
  }
  co_return std::nullopt;
}

// The same for a task without a value: true when it finished before the deadline.
Task<bool> with_deadline(Task<void> task, Clock& clock, Instant deadline);

}  // namespace core
