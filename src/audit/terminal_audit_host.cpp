/*
 * Admits archive verifications by request identity and tells a running one when it must stop.
 * `begin` records the identity in a map and hands out a Run that shares a cancel flag with its map
 * entry; `cancel` and `close_all` set that flag, and `Run::current` reads it without taking the
 * mutex. The Run's destructor marks the entry inactive but leaves it in the map, so the identity
 * stays refused until `prune` drops it.
 */
#include "audit/terminal_audit_host.h"

#include "core/uuid.h"

namespace terminal_audit {
namespace {

std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

// Marks the map unusable if an operation leaves its critical section by an exception, so that a
// half-changed map is never used again.
class Poison {
 public:
  // Armed from construction: a path that leaves the map whole, refusals included, must call
  // `disarm` before it returns, or later calls of `begin` and `cancel` are refused.
  explicit Poison(bool& flag) : flag_(flag) {}
  ~Poison() {
    if (armed_) flag_ = true;
  }
  void disarm() { armed_ = false; }

 private:
  bool& flag_;
  bool armed_ = true;
};

}  // namespace

core::Status request_id(std::string_view text) {
  if (!core::is_canonical_uuid(text)) return fail(kInvalidRequest);
  return {};
}

// The old Run's host becomes null, so its destructor releases nothing and the entry stays active
// until the new Run goes.
Run::Run(Run&& other) noexcept
    : request_id_(std::move(other.request_id_)),
      started_(other.started_),
      host_(std::exchange(other.host_, nullptr)),
      cancel_(std::move(other.cancel_)) {}

Run::~Run() {
  if (host_) host_->release(request_id_);
}

core::Status Run::current() const {
  if (cancel_->load(std::memory_order_acquire)) return fail(kCancelled);
  // The comparison is strict: a run exactly at the limit still passes.
  if (host_->clock_.now() - started_ > kRunLimit) return fail(kCancelled);
  return {};
}

core::Result<Run> AuditHost::begin(std::string_view id) {
  QS_TRY(request_id(id));
  if (closed()) return fail(kWindowClosed);
  std::lock_guard lock(mu_);
  if (unusable_) return fail(kStateUnavailable);
  Poison poison(unusable_);
  // Expired entries go first, so that they neither block their identity nor count against the
  // capacity.
  prune();
  std::size_t active_runs = 0;
  for (const auto& [key, request] : requests_) active_runs += request.active ? 1 : 0;
  if (requests_.contains(std::string(id)) || requests_.size() >= kMaxRequests ||
      active_runs >= kMaxActive) {
    poison.disarm();
    return fail(kRefused);
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const core::Instant now = clock_.now();
  requests_.emplace(std::string(id), Request{.started = now, .cancel = flag, .active = true});
  poison.disarm();
  return Run(std::string(id), now, this, std::move(flag));
}

core::Status AuditHost::cancel(std::string_view id) {
  QS_TRY(request_id(id));
  std::lock_guard lock(mu_);
  if (unusable_) return fail(kStateUnavailable);
  Poison poison(unusable_);
  prune();
  if (auto it = requests_.find(std::string(id)); it != requests_.end()) {
    it->second.cancel->store(true, std::memory_order_release);
    poison.disarm();
    return {};
  }
  if (requests_.size() >= kMaxRequests) {
    poison.disarm();
    return fail(kCapacity);
  }
  // An identity not yet begun gets an inactive, already cancelled entry, so that a `begin`
  // arriving later finds it and refuses.
  requests_.emplace(std::string(id),
                    Request{.started = clock_.now(),
                            .cancel = std::make_shared<std::atomic<bool>>(true),
                            .active = false});
  poison.disarm();
  return {};
}

void AuditHost::close_all() {
  closed_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (unusable_) return;
  for (auto& [key, request] : requests_) request.cancel->store(true, std::memory_order_release);
}

void AuditHost::prune() {
  const core::Instant now = clock_.now();
  std::erase_if(requests_, [&](const auto& item) {
    const Request& r = item.second;
    // An active entry is kept whatever its age, because its Run still has to find it in `release`.
    return !r.active &&
           std::chrono::duration_cast<std::chrono::seconds>(now - r.started) >= kRetention;
  });
}

void AuditHost::release(const std::string& id) noexcept {
  std::lock_guard lock(mu_);
  if (unusable_) return;
  if (auto it = requests_.find(id); it != requests_.end()) {
    it->second.active = false;
    it->second.cancel->store(true, std::memory_order_release);
  }
}

std::size_t AuditHost::size() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

std::size_t AuditHost::active() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, request] : requests_) n += request.active ? 1 : 0;
  return n;
}

core::Status current(const AuditHost& host, std::uint64_t generation_now,
                     std::uint64_t generation) {
  if (host.closed() || generation_now != generation) return fail(kChanged);
  return {};
}

}  // namespace terminal_audit
