// Synchronisation vocabulary shared by every subsystem:
//
// - core::Mutex<T>: a mutex that owns the data it guards and turns "broken" when a holder
//   unwinds with an exception; later lockers get an error so the caller can answer with its own
//   "... unavailable." sentence instead of working on half-changed state.
//       core::Mutex<Jobs> jobs_;
//       auto jobs = QS_TRY(jobs_.lock("Batch broker unavailable."));
//       jobs->insert(...);
// - core::Condition: a condition variable for those guards, with deadlines on an injected clock.
// - core::Notifier: wakes every waiter, with no lost wake-ups: take a ticket, check your
//   condition, then wait with the ticket; a notification after the ticket ends the wait at once.
//       auto ticket = host.notifier.ticket();
//       if (attempt.settled()) return ...;
//       host.notifier.wait_until(ticket, clock, deadline);
// - core::CancelFlag: a shared flag raised once (cancel requests, closing brokers) that can also
//   be waited on.
// - core::channel<T>(capacity): a multi-producer, single-consumer queue with blocking, bounded
//   and deadline receives.
//
// None of these may be held or waited on across a coroutine suspension; the async forms of the
// waits live in core/runtime.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace core {

template <class T>
class Mutex;
class Condition;

// Exclusive access to the value of a core::Mutex. A guard destroyed while an exception unwinds
// through its holder marks the mutex broken.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)),
        lock_(std::move(other.lock_)),
        unwinding_at_entry_(other.unwinding_at_entry_) {}
  MutexGuard& operator=(MutexGuard&&) = delete;
  ~MutexGuard() {
    if (owner_ != nullptr && std::uncaught_exceptions() > unwinding_at_entry_) {
      owner_->broken_.store(true, std::memory_order_release);
    }
  }

  T& operator*() const { return owner_->value_; }
  T* operator->() const { return &owner_->value_; }

 private:
  friend class Mutex<T>;
  friend class Condition;
  explicit MutexGuard(Mutex<T>& owner)
      : owner_(&owner), lock_(owner.mutex_), unwinding_at_entry_(std::uncaught_exceptions()) {}

  Mutex<T>* owner_;
  std::unique_lock<std::mutex> lock_;
  int unwinding_at_entry_;
};

template <class T = std::monostate>
class Mutex {
 public:
  using Guard = MutexGuard<T>;

  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The guard, or `broken_sentence` when an earlier holder failed while holding the mutex.
  [[nodiscard]] Result<Guard> lock(std::string_view broken_sentence) {
    Guard guard(*this);
    if (broken()) return fail(std::string(broken_sentence));
    return guard;
  }
  // The guard, or nothing when the mutex is broken (clean-up paths that skip guarded work).
  [[nodiscard]] std::optional<Guard> lock_unless_broken() {
    Guard guard(*this);
    if (broken()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }
  // For the few paths that must run even on broken state (clearing, dropping an owner). The
  // mutex stays broken.
  [[nodiscard]] Guard lock_even_if_broken() { return Guard(*this); }

  [[nodiscard]] bool broken() const { return broken_.load(std::memory_order_acquire); }

 private:
  friend class MutexGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
  T value_{};
};

// A condition variable for core::Mutex guards.
class Condition {
 public:
  template <class T, class Pred>
  void wait(MutexGuard<T>& guard, Pred pred) {
    cv_.wait(guard.lock_, pred);
  }
  // Waits until `pred()` holds or `clock` reaches `deadline`; returns pred().
  template <class T, class Pred>
  bool wait_until(MutexGuard<T>& guard, Clock& clock, Instant deadline, Pred pred) {
    return clock.wait_until(guard.lock_, cv_, deadline, pred);
  }
  void notify_all() { cv_.notify_all(); }
  void notify_one() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

class Notifier {
 public:
  using Ticket = std::uint64_t;

  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Registers interest: every notify_all after this call ends a wait made with the ticket.
  [[nodiscard]] Ticket ticket() const;
  [[nodiscard]] bool notified_since(Ticket ticket) const;
  void notify_all();

  void wait(Ticket ticket) const;
  // True when notified since the ticket, false when `clock` reached `deadline` first.
  [[nodiscard]] bool wait_until(Ticket ticket, Clock& clock, Instant deadline) const;
  // Runs `fn` once on the first notify_all after the ticket (at once, on the calling thread,
  // when that already happened). Dropping the Wakeup calls it off.
  [[nodiscard]] Wakeup on_notify(Ticket ticket, std::function<void()> fn) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Ticket generation_ = 0;
  mutable std::vector<std::shared_ptr<detail::WakeupState>> listeners_;
};

// A shared cancel flag: copies refer to the same flag. Raising is idempotent and permanent;
// stores release and loads acquire, so work seen before the raise is visible to whoever sees it.
class CancelFlag {
 public:
  CancelFlag() : state_(std::make_shared<State>()) {}

  void raise() const;
  [[nodiscard]] bool raised() const { return state_->raised.load(std::memory_order_acquire); }
  // Waits until the flag is raised or `clock` reaches `deadline`; returns raised().
  [[nodiscard]] bool wait_until(Clock& clock, Instant deadline) const;
  // Runs `fn` once when the flag is raised (at once when it already is).
  [[nodiscard]] Wakeup on_raise(std::function<void()> fn) const;

  [[nodiscard]] bool same_flag(const CancelFlag& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> raised{false};
    Notifier notifier;
  };
  std::shared_ptr<State> state_;
};

enum class SendError { kFull, kClosed };
// kEmpty: nothing arrived (yet, or before the deadline); kClosed: every sender is gone and the
// queue is drained, so nothing ever will.
enum class RecvError { kEmpty, kClosed };

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver = true;
  Notifier changed;  // every push, pop and close
};

}  // namespace detail

template <class T>
class Receiver;

// A sending end. Copies are further senders; the channel closes for the receiver when the last
// one is dropped.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues without waiting: kFull at capacity, kClosed when the receiver is gone.
  std::expected<void, SendError> try_send(T value) const {
    if (!state_) return std::unexpected(SendError::kClosed);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver) return std::unexpected(SendError::kClosed);
      if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::kFull);
      state_->items.push_back(std::move(value));
    }
    state_->changed.notify_all();
    return {};
  }
  // Waits for room; kClosed when the receiver is gone.
  std::expected<void, SendError> send(T value) const {
    if (!state_) return std::unexpected(SendError::kClosed);
    for (;;) {
      const auto ticket = state_->changed.ticket();
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return std::unexpected(SendError::kClosed);
        if (state_->items.size() < state_->capacity) {
          state_->items.push_back(std::move(value));
          break;
        }
      }
      state_->changed.wait(ticket);
    }
    state_->changed.notify_all();
    return {};
  }
  // Lets a sender drop out early (the same as destroying it).
  void close() { release(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->senders;
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end. Dropping it closes the channel for senders and drops what is queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    std::expected<T, RecvError> result = std::unexpected(RecvError::kEmpty);
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->items.empty()) {
        result = std::move(state_->items.front());
        state_->items.pop_front();
      } else if (state_->senders == 0) {
        return std::unexpected(RecvError::kClosed);
      } else {
        return result;
      }
    }
    state_->changed.notify_all();  // room for a waiting sender
    return result;
  }
  // Waits for an item; kClosed once every sender is gone and the queue is drained.
  std::expected<T, RecvError> recv() {
    for (;;) {
      const auto ticket = state_->changed.ticket();
      auto result = try_recv();
      if (result || result.error() == RecvError::kClosed) return result;
      state_->changed.wait(ticket);
    }
  }
  // Waits until an item arrives or `clock` reaches `deadline` (then kEmpty).
  std::expected<T, RecvError> recv_until(Clock& clock, Instant deadline) {
    for (;;) {
      const auto ticket = state_->changed.ticket();
      auto result = try_recv();
      if (result || result.error() == RecvError::kClosed) return result;
      if (!state_->changed.wait_until(ticket, clock, deadline)) return try_recv();
    }
  }

  // Notified on every change of the channel; lets an async task wait for items.
  [[nodiscard]] const Notifier& changed() const { return state_->changed; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver = false;
      dropped.swap(state_->items);
    }
    state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (core::kUnbounded for no limit; at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  QS_CHECK(capacity > 0, "a channel needs room for one item");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace core
