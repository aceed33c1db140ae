#include "core/sync.h"

namespace core {

Notifier::Ticket Notifier::ticket() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

bool Notifier::notified_since(Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return generation_ != ticket;
}

void Notifier::notify_all() {
  std::vector<std::shared_ptr<detail::WakeupState>> listeners;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    listeners.swap(listeners_);
    // Under the lock: a waiter may destroy the notifier as soon as it sees the new generation.
    cv_.notify_all();
  }
  for (auto& listener : listeners) listener->fire();
}

void Notifier::wait(Ticket ticket) const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return generation_ != ticket; });
}

bool Notifier::wait_until(Ticket ticket, Clock& clock, Instant deadline) const {
  std::unique_lock lock(mutex_);
  return clock.wait_until(lock, cv_, deadline, [&] { return generation_ != ticket; });
}

Wakeup Notifier::on_notify(Ticket ticket, std::function<void()> fn) const {
  auto state = std::make_shared<detail::WakeupState>(std::move(fn));
  {
    std::lock_guard lock(mutex_);
    if (generation_ == ticket) {
      // Listeners whose waits ended another way would otherwise pile up until the next notify.
      std::erase_if(listeners_, [](const auto& listener) { return listener->spent(); });
      listeners_.push_back(state);
      return Wakeup(std::move(state));
    }
  }
  state->fire();
  return Wakeup(std::move(state));
}

void CancelFlag::raise() const {
  if (!state_->raised.exchange(true, std::memory_order_acq_rel)) state_->notifier.notify_all();
}

bool CancelFlag::wait_until(Clock& clock, Instant deadline) const {
  const auto ticket = state_->notifier.ticket();
  if (raised()) return true;
  (void)state_->notifier.wait_until(ticket, clock, deadline);
  return raised();
}

Wakeup CancelFlag::on_raise(std::function<void()> fn) const {
  const auto ticket = state_->notifier.ticket();
  if (raised()) {
    fn();
    return Wakeup();
  }
  return state_->notifier.on_notify(ticket, std::move(fn));
}

}  // namespace core
