#include "terminal/context_diagnosis_runtime.h"

#include "terminal/context_records_detail.h"

namespace terminal::context_diagnosis_runtime {

namespace {
std::atomic<bool> g_busy{false};
std::atomic<std::uint64_t> g_generation{0};

enum : std::uint8_t { kReady = 0, kBegun = 1, kEnded = 2, kCompleted = 3 };
}  // namespace

struct Signals {
  std::atomic<bool> cancelled{false};
  std::atomic<std::uint8_t> state{kReady};
};

struct Inner {
  Binding binding;
  std::string review_id;
  core::Instant deadline;
  AccountCounter account;
  std::shared_ptr<Signals> signals;
  std::uint64_t generation = 0;
  std::shared_ptr<core::Clock> clock;

  ~Inner() {
    if (!signals) return;
    std::uint8_t state = signals->state.load();
    if (state != kCompleted) {
      signals->state.store(kEnded);
      signals->cancelled.store(true);
    }
    g_busy.store(false);
  }
};

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    signals_ = std::move(other.signals_);
  }
  return *this;
}

CancelHandle::~CancelHandle() { cancel(); }

void CancelHandle::cancel() const {
  if (signals_) signals_->cancelled.store(true);
}

core::Result<std::uint64_t> DiagnosisRuntime::next_generation() {
  std::uint64_t current = g_generation.load();
  while (true) {
    if (current > kMaxGeneration - 1) return core::fail(std::string(kExhausted));
    if (g_generation.compare_exchange_weak(current, current + 1)) return current + 1;
  }
}

void DiagnosisRuntime::set_generation_for_test(std::uint64_t value) { g_generation.store(value); }

core::Result<std::pair<DiagnosisRuntime, CancelHandle>> DiagnosisRuntime::start(
    const Binding& binding, AccountCounter account, std::string_view review_id,
    core::Duration lifetime, std::shared_ptr<core::Clock> clock) {
  if (!clock) clock = std::shared_ptr<core::Clock>(&core::system_clock(), [](core::Clock*) {});
  if (!context_detail::lower_hex_digest(review_id) || lifetime <= core::Duration::zero() ||
      lifetime > kLifetime || !account || account->load() != binding.generation)
    return core::fail(std::string(kLifetimeInvalid));
  const core::Instant now = clock->now();
  if (now > core::Instant::max() - lifetime) return core::fail(std::string(kDeadlineUnavailable));
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return core::fail(std::string(kBusy));
  auto generation = next_generation();
  if (!generation) {
    g_busy.store(false);
    return std::unexpected(generation.error());
  }
  auto signals = std::make_shared<Signals>();
  // Filled in place: a temporary Inner would end the attempt when it is destroyed.
  auto inner = std::make_shared<Inner>();
  inner->binding = binding;
  inner->review_id = std::string(review_id);
  inner->deadline = now + lifetime;
  inner->account = std::move(account);
  inner->signals = signals;
  inner->generation = *generation;
  inner->clock = std::move(clock);
  DiagnosisRuntime runtime(std::move(inner));
  if (auto current = runtime.check(binding); !current) return std::unexpected(current.error());
  return std::pair<DiagnosisRuntime, CancelHandle>(std::move(runtime), CancelHandle(signals));
}

core::Status DiagnosisRuntime::check(const Binding& binding) const {
  const Inner& i = *inner_;
  const std::uint8_t state = i.signals->state.load();
  if (!(binding == i.binding) || i.account->load() != i.binding.generation ||
      i.signals->cancelled.load() || !(i.clock->now() < i.deadline) ||
      (state != kReady && state != kBegun) || g_generation.load() != i.generation)
    return core::fail(std::string(kNotCurrent));
  return {};
}

core::Status DiagnosisRuntime::check_review(const Binding& binding,
                                            std::string_view review_id) const {
  QS_TRY(check(binding));
  if (review_id != inner_->review_id) return core::fail(std::string(kReviewChanged));
  return {};
}

const std::string& DiagnosisRuntime::review_id() const { return inner_->review_id; }
core::Instant DiagnosisRuntime::deadline() const { return inner_->deadline; }
std::uint64_t DiagnosisRuntime::generation() const { return inner_->generation; }
const Binding& DiagnosisRuntime::binding() const { return inner_->binding; }
core::Clock& DiagnosisRuntime::clock() const { return *inner_->clock; }

void DiagnosisRuntime::end() const {
  std::uint8_t state = kReady;
  if (!inner_->signals->state.compare_exchange_strong(state, kEnded)) {
    state = kBegun;
    inner_->signals->state.compare_exchange_strong(state, kEnded);
  }
  inner_->signals->cancelled.store(true);
}

}  // namespace terminal::context_diagnosis_runtime
