// One running diagnosis attempt: whom it belongs to (binding and account generation), which
// review it serves, how long it may live (at most 120 s), and whether it was cancelled. At most
// one attempt runs in the process at a time, and attempts are numbered by a process-wide
// generation so that anything captured from an older attempt is recognisably stale.
//
//   auto [runtime, cancel] = QS_TRY(DiagnosisRuntime::start(binding, client.generation_handle(),
//                                                           review.review_id, 120s));
//   QS_TRY(runtime.check_review(binding, review.review_id));   // before every step
//
// No lock: the state lives in atomics. Copies of a runtime are the same attempt; the attempt
// ends (and the next may start) when the last copy is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "terminal/records.h"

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
inline constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;
inline constexpr core::Duration kLifetime = std::chrono::seconds(120);

using AccountCounter = std::shared_ptr<const std::atomic<std::uint64_t>>;

struct Signals;
struct Inner;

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

  const std::string& review_id() const;
  core::Instant deadline() const;
  std::uint64_t generation() const;
  const Binding& binding() const;
  core::Clock& clock() const;

  // Marks the attempt finished without completion (it is no longer current).
  void end() const;

  // The next process-wide generation, or kExhausted.
  [[nodiscard]] static core::Result<std::uint64_t> next_generation();
  // Tests only: moves the process-wide generation, as a later attempt would.
  static void set_generation_for_test(std::uint64_t value);

 private:
  explicit DiagnosisRuntime(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

}  // namespace terminal::context_diagnosis_runtime
