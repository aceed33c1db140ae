// One running diagnosis attempt: whom it belongs to (binding and account generation), which
// review it serves, how long it may live (at most 120 s), whether it was cancelled, whether its
// one response was claimed and whether it completed. At most one attempt runs in the process at
// a time, and attempts are numbered by a process-wide generation so that anything captured from
// an older attempt is recognisably stale.
//
//   auto [runtime, cancel] = QS_TRY(DiagnosisRuntime::start(binding, client.generation_handle(),
//                                                           review.review_id, 120s, clock));
//   QS_TRY(runtime.check_review(binding, review.review_id));   // before every step
//   auto lease = QS_TRY(runtime.claim_response(binding, review.review_id));  // once
//   auto attempt = QS_TRY(runtime.begin(binding, review.review_id));         // once
//   QS_TRY(std::move(attempt).complete(binding));
//   auto fence = runtime.delivery_fence();   // vouches for the completed answer later
//
// No lock: the state lives in atomics. Copies of a runtime are the same attempt; the attempt
// ends (and the next may start) when the last runtime, attempt and lease of it are gone. The
// drop effects are destructors; a moved-from handle does nothing when it goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "provider/transport.h"
#include "terminal/records.h"

namespace terminal::context_response {
struct BoundDiagnosisCandidate;
}

namespace terminal::context_diagnosis_runtime {

inline constexpr std::string_view kNotCurrent =
    "Diagnosis request cancelled, expired or account changed.";
inline constexpr std::string_view kReviewChanged = "Local request review identity changed.";
inline constexpr std::string_view kLifetimeInvalid =
    "Diagnosis request lifetime or account invalid.";
inline constexpr std::string_view kDeadlineUnavailable = "Diagnosis deadline unavailable.";
inline constexpr std::string_view kBusy = "Another diagnosis request is still finishing.";
inline constexpr std::string_view kExhausted =
    "Diagnosis generation capacity exhausted. Restart the app.";
inline constexpr std::string_view kAlreadyAttempted = "Diagnosis request already attempted.";
inline constexpr std::string_view kBeginReviewChanged = "Diagnosis review changed.";
inline constexpr std::string_view kResponseClaimed =
    "This original response was already attempted.";
inline constexpr std::string_view kCannotCompleteAgain = "Diagnosis request cannot complete again.";
inline constexpr std::string_view kAccountChangedAtCompletion =
    "Diagnosis account changed at completion.";
inline constexpr std::string_view kRecheckedSources = "authenticated_sources_rechecked";
inline constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;
inline constexpr core::Duration kLifetime = std::chrono::seconds(120);

using AccountCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;
using Cancellation = terminal_provider::transport::Cancellation;

// Attempt states; only ready and begun are current.
enum class State : std::uint8_t { ready = 0, begun = 1, ended = 2, completed = 3 };

struct Signals;
struct Inner;
class Attempt;
class ResponseLease;
class DeliveryFence;

// Dropping it cancels the attempt, whatever its state.
class CancelHandle {
 public:
  explicit CancelHandle(std::shared_ptr<Signals> signals) : signals_(std::move(signals)) {}
  CancelHandle(CancelHandle&&) noexcept = default;
  CancelHandle& operator=(CancelHandle&&) noexcept;
  ~CancelHandle();
  void cancel() const;

 private:
  std::shared_ptr<Signals> signals_;
};

class DiagnosisRuntime {
 public:
  // `clock` reads the deadline; the system clock unless a test passes another.
  [[nodiscard]] static core::Result<std::pair<DiagnosisRuntime, CancelHandle>> start(
      const Binding& binding, AccountCounter account, std::string_view review_id,
      core::Duration lifetime, std::shared_ptr<core::Clock> clock = nullptr);

  // kNotCurrent unless the binding (account generation included) and the account are unchanged,
  // the attempt is neither cancelled nor finished, the clock is before the deadline and no
  // later attempt started. Changes nothing.
  [[nodiscard]] core::Status check(const Binding& binding) const;
  // `check`, then kReviewChanged unless the review id is the attempt's, byte for byte.
  [[nodiscard]] core::Status check_review(const Binding& binding,
                                          std::string_view review_id) const;
  // Ready to begun, once; a begin that fails its checks ends the attempt.
  [[nodiscard]] core::Result<Attempt> begin(const Binding& binding,
                                            std::string_view review_id) const;
  // The one response of the attempt, as an armed lease.
  [[nodiscard]] core::Result<ResponseLease> claim_response(const Binding& binding,
                                                           std::string_view review_id) const;
  [[nodiscard]] DeliveryFence delivery_fence() const;

  const std::string& review_id() const;
  core::Instant deadline() const;
  std::uint64_t generation() const;
  const Binding& binding() const;
  core::Clock& clock() const;
  const Cancellation& cancellation() const;
  bool cancelled() const;
  State state() const;

  // Marks the attempt finished without completion (it is no longer current).
  void end() const;

  // The next process-wide generation, or kExhausted.
  [[nodiscard]] static core::Result<std::uint64_t> next_generation();
  // Tests only: moves the process-wide generation, as a later attempt would.
  static void set_generation_for_test(std::uint64_t value);
  static std::uint64_t generation_for_test();
  // Tests only: whether an attempt is still held somewhere.
  static bool busy_for_test();

 private:
  friend class Attempt;
  friend class ResponseLease;
  explicit DiagnosisRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// A begun attempt. Dropped without `complete`, it ends the attempt and cancels it.
class Attempt {
 public:
  Attempt(Attempt&& other) noexcept : runtime_(std::exchange(other.runtime_, std::nullopt)) {}
  Attempt& operator=(Attempt&&) = delete;
  ~Attempt();
  // Begun to completed; kAccountChangedAtCompletion when the attempt turned stale meanwhile.
  [[nodiscard]] core::Status complete(const Binding& binding) &&;

 private:
  friend class DiagnosisRuntime;
  explicit Attempt(DiagnosisRuntime runtime) : runtime_(std::move(runtime)) {}
  void drop();
  std::optional<DiagnosisRuntime> runtime_;
};

// The claim on the attempt's one response. Dropped while armed, it cancels the attempt; the
// answer's binding disarms it once the reply is bound to the reviewed request.
class ResponseLease {
 public:
  ResponseLease(ResponseLease&& other) noexcept
      : runtime_(std::exchange(other.runtime_, std::nullopt)),
        armed_(std::exchange(other.armed_, false)) {}
  ResponseLease& operator=(ResponseLease&& other) noexcept;
  ~ResponseLease();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  const DiagnosisRuntime& runtime() const { return *runtime_; }

 private:
  friend class DiagnosisRuntime;
  explicit ResponseLease(DiagnosisRuntime runtime)
      : runtime_(std::move(runtime)), armed_(true) {}
  std::optional<DiagnosisRuntime> runtime_;
  bool armed_ = false;
};

// A detached copy of the attempt's identity: it neither keeps the attempt alive nor blocks the
// next one, and stays fresh only while the completed attempt is the latest and uncancelled.
class DeliveryFence {
 public:
  [[nodiscard]] bool fresh(const Binding& binding) const;
  [[nodiscard]] bool accepts(const context_response::BoundDiagnosisCandidate& candidate,
                             const Binding& binding) const;
  std::uint64_t generation() const { return generation_; }

 private:
  friend class DiagnosisRuntime;
  DeliveryFence() = default;
  Binding binding_;
  std::string review_id_;
  core::Instant deadline_;
  AccountCounter account_;
  std::shared_ptr<Signals> signals_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace terminal::context_diagnosis_runtime
