// The user's confirmation, in a native dialog, of one send of exactly the reviewed request, and
// the single-use permit it turns into. The confirmation lives at most 30 s and never beyond the
// attempt; a confirmation or permit given up before its send cancels the attempt and wakes the
// request owner.
//
//   auto confirmation = QS_TRY(owner.begin_send_confirmation(binding, ticket));
//   auto permit = QS_TRY(SendConfirmation::confirm(std::move(confirmation), app, window));
//   QS_TRY(owner.check_send_permit(binding, ticket, permit));     // before the send
//   QS_TRY(owner.consume_send_permit(binding, ticket, permit));   // once, at the send
//
// Stage changes are atomic compare-and-swaps, so acceptance, consumption and abandonment each
// happen at most once whichever thread gets there first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_request_ownership.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/application_handle.h"
#include "platform/calling_window.h"
#include "terminal/records.h"

namespace terminal::context_send_consent {

using context_request_ownership::NativeReviewedRequest;
using context_request_ownership::ReviewTicket;
using context_request_ownership::SendWake;

inline constexpr std::string_view kStale =
    "Exact send confirmation is missing, expired or no longer current. Prepare a new review.";
inline constexpr std::string_view kNotSent =
    "AI request was not sent. Prepare a new review when ready.";
inline constexpr std::string_view kWorkerFailed = "Native send confirmation worker failed.";
inline constexpr std::string_view kTitle = "Send AI request";
inline constexpr std::string_view kConfirmLabel = "Send request";
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::size_t kFactsLimit = 16'384;
inline constexpr core::Duration kWindow = std::chrono::seconds(30);

// What one exact send is.
struct SendIdentity {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string payload_digest;
  std::string body_digest;
  std::string model_id;
  std::uint64_t body_bytes = 0;
  bool stream = false;

  [[nodiscard]] static core::Result<SendIdentity> original(const NativeReviewedRequest& original,
                                                           const Binding& binding,
                                                           const ReviewTicket& ticket);
  // Field by field: stream, binding, generation, review id, digests, size, model.
  [[nodiscard]] bool same(const SendIdentity& other) const;
};

enum class Stage : std::uint8_t { open = 0, accepted = 1, consumed = 2, abandoned = 3 };

// Shared by the confirmation, the permit and the request owner.
struct SendState {
  SendState(SendIdentity identity, core::Instant deadline,
            context_diagnosis_runtime::DiagnosisRuntime runtime, SendWake wake)
      : identity(std::move(identity)),
        deadline(deadline),
        runtime(std::move(runtime)),
        wake(std::move(wake)) {}

  const SendIdentity identity;
  const core::Instant deadline;
  const context_diagnosis_runtime::DiagnosisRuntime runtime;
  const SendWake wake;
  std::atomic<std::uint8_t> stage{static_cast<std::uint8_t>(Stage::open)};

  [[nodiscard]] core::Status check(const SendIdentity& identity, Stage expected) const;
  Stage current() const { return Stage(stage.load()); }
  // `from` to abandoned; when that happened the attempt is cancelled and the owner woken.
  void abandon_from(Stage from);
};

class SendPermit;

// An open confirmation: the facts shown to the user (wiped when dropped) and the send state.
class SendConfirmation {
 public:
  [[nodiscard]] static core::Result<SendConfirmation> original(
      const NativeReviewedRequest& original, const Binding& binding, const ReviewTicket& ticket,
      SendWake wake);
  // The dialog on the blocking pool, from the "main" window only; a refusal abandons.
  [[nodiscard]] static core::Result<SendPermit> confirm(SendConfirmation confirmation,
                                                        const platform::ApplicationHandle& app,
                                                        const platform::CallingWindow& window);
  // The user's answer (true only for "Send request"); any refusal abandons.
  [[nodiscard]] static core::Result<SendPermit> accept(SendConfirmation confirmation,
                                                       bool send);

  SendConfirmation(SendConfirmation&& other) noexcept = default;
  SendConfirmation& operator=(SendConfirmation&&) = delete;
  ~SendConfirmation();

  const core::SecretString& text() const { return text_; }
  const std::shared_ptr<SendState>& state() const { return state_; }

 private:
  SendConfirmation(core::SecretString text, std::shared_ptr<SendState> state)
      : text_(std::move(text)), state_(std::move(state)) {}
  core::SecretString text_;
  std::shared_ptr<SendState> state_;
};

// The single-use right to send. Dropped while still accepted, it abandons the confirmation.
class SendPermit {
 public:
  SendPermit(SendPermit&& other) noexcept = default;
  SendPermit& operator=(SendPermit&&) = delete;
  ~SendPermit();

  // `retained`: the send state the owner keeps; it must be this permit's very state.
  [[nodiscard]] core::Status check(const SendIdentity& identity,
                                   const std::shared_ptr<SendState>& retained) const;
  [[nodiscard]] core::Status consume(const SendIdentity& identity,
                                     const std::shared_ptr<SendState>& retained) const;
  const std::shared_ptr<SendState>& state() const { return state_; }

 private:
  friend class SendConfirmation;
  explicit SendPermit(std::shared_ptr<SendState> state) : state_(std::move(state)) {}
  std::shared_ptr<SendState> state_;
};

}  // namespace terminal::context_send_consent
