// The one AI request the user reviewed and has not finished with, owned natively: between its
// review and its end (answered, cancelled, superseded, expired or cleared) the request lives here
// and the web application holds only its ReviewTicket. Every later step presents the binding and
// the ticket and works on the copy the owner keeps.
//
//   NativeRequestReviews owner(clock);                      // one per process, in the client
//   auto answer = QS_TRY(owner.retain(preview, review, runtime, cancel));   // {review, ticket, 120}
//   auto original = QS_TRY(owner.begin_acknowledgement(binding, ticket));   // dialog steps ...
//   QS_TRY(owner.retain_acknowledgement(binding, ticket, std::move(original), proof));
//   auto value = QS_TRY(owner.with_original(binding, ticket, [&](auto& original, auto& proof)
//                                                                -> core::Result<T> { ... }));
//   owner.clear();                                          // every account change
//
// Locking: the owner's lock is always the first taken; under it only the local-AI owner's lock
// (lease checks) and the sealed-store locks follow. Nothing here calls back into the owner, and
// a function run by `with_original` must not either. The expiry thread "orvex-review-expiry"
// (started with the first retained request) removes the request when its attempt reaches its
// deadline, earlier while an exact-send confirmation is open or accepted, or once the attempt was
// cancelled; it waits on the injected clock and never polls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assistant/context/context_records.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_response.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "desktop/desktop_api.h"

namespace terminal::session {
class Host;
}
namespace terminal::context {
struct StoreContext;
}
namespace terminal::context_provider_consent {
struct ConsentProof;
}
namespace terminal::local_ai_owner {
class LiveLease;
}
namespace terminal::local_ai_journal {
class Journal;
enum class Outcome : std::uint8_t;
}
namespace terminal::context_send_consent {
struct SendState;
class SendConfirmation;
class SendPermit;
}
namespace terminal::context_local_consumption {
struct LocalConsumption;
}
namespace terminal::context_network {
struct PreparedSend;
}

namespace terminal::context_request_ownership {

inline constexpr std::string_view kTicketInvalid = "Local request ticket invalid.";
inline constexpr std::uint64_t kLifetimeSeconds = 120;
inline constexpr std::string_view kExpiryThreadName = "orvex-review-expiry";

// Owner-wide sentences. Mind the near twins: the owner answers a poisoned lock with one of three
// texts and a missing original or proof with "... is unavailable." or "... unavailable." by
// operation.
inline constexpr std::string_view kOwnerUnavailable = "Local request owner unavailable.";
inline constexpr std::string_view kRequestOwnerUnavailable = "Request owner unavailable.";
inline constexpr std::string_view kResultOwnerUnavailable = "Local result owner unavailable.";
inline constexpr std::string_view kReviewChanged = "Local request review identity changed.";
inline constexpr std::string_view kOriginalLocalChanged = "Original local request changed.";
inline constexpr std::string_view kAnotherRetained = "Another local request is retained.";
inline constexpr std::string_view kLifetimeUnavailable = "Local request lifetime unavailable.";
inline constexpr std::string_view kClearedDuringPreparation =
    "Local request was cleared during preparation.";
inline constexpr std::string_view kOriginalChanged = "Original request changed.";
inline constexpr std::string_view kRuntimeOwnerUnavailable = "Original runtime owner unavailable.";
// Acknowledgement.
inline constexpr std::string_view kTicketNoLongerMatches = "Local request ticket no longer matches.";
inline constexpr std::string_view kAlreadyAcknowledged =
    "This request was already acknowledged or is being acknowledged.";
inline constexpr std::string_view kAlreadyBeingAcknowledged =
    "This request is already being acknowledged.";
inline constexpr std::string_view kAcknowledgementOwnerChanged =
    "Original acknowledgement owner changed.";
inline constexpr std::string_view kRequestOwnerChanged = "Original request owner changed.";
inline constexpr std::string_view kClearedDuringAcknowledgement =
    "Local request was cleared during acknowledgement.";
inline constexpr std::string_view kNotWaitingForDialog =
    "Original acknowledgement is not waiting for a dialog.";
inline constexpr std::string_view kAcknowledgementExpired =
    "Original acknowledgement expired or was cleared.";
inline constexpr std::string_view kNoAcknowledgementWaiting =
    "No original acknowledgement is waiting.";
inline constexpr std::string_view kAlreadyFinishing =
    "Original acknowledgement is already finishing.";
inline constexpr std::string_view kAlreadyRetained =
    "Original acknowledgement was already retained.";
inline constexpr std::string_view kAcknowledgementNoLongerMatches =
    "Local acknowledgement no longer matches.";
inline constexpr std::string_view kNoNativeAcknowledgement =
    "No native acknowledgement is retained.";
// Completed result.
inline constexpr std::string_view kNoCompletedDiagnosis = "No completed diagnosis is retained.";
inline constexpr std::string_view kCompletedNotCurrent = "Completed diagnosis is no longer current.";
inline constexpr std::string_view kCompletedOwnerChanged = "Completed diagnosis owner changed.";
inline constexpr std::string_view kCompletedUnavailable = "Completed diagnosis unavailable.";
inline constexpr std::string_view kCompletedExpired = "Completed diagnosis expired.";
inline constexpr std::string_view kAcknowledgementUnavailable =
    "Original acknowledgement unavailable.";
inline constexpr std::string_view kDiagnosisSourceUnavailable =
    "An original diagnosis source is unavailable. Review a new context.";
inline constexpr std::string_view kDiagnosisResponseUnavailable = "Diagnosis response unavailable.";
inline constexpr std::string_view kChangedDuringDelivery =
    "Completed diagnosis changed during delivery.";
// Original-request access.
inline constexpr std::string_view kAcknowledgedNoLongerMatches =
    "Original acknowledged request no longer matches.";
inline constexpr std::string_view kAcknowledgementPending =
    "Original acknowledgement is still pending.";
inline constexpr std::string_view kOriginalIsUnavailable = "Original request is unavailable.";
inline constexpr std::string_view kAcknowledgementIsUnavailable =
    "Original acknowledgement is unavailable.";
// Live attempt and send.
inline constexpr std::string_view kAuditAttached = "Request audit already attached.";
inline constexpr std::string_view kLiveOwnerRetained = "Live owner already retained.";
inline constexpr std::string_view kAuditUnavailable = "Request audit unavailable.";
inline constexpr std::string_view kLiveUnavailable = "Original live request unavailable.";
inline constexpr std::string_view kFreshnessUnavailable = "Live freshness unavailable.";
inline constexpr std::string_view kOriginalUnavailable = "Original request unavailable.";
inline constexpr std::string_view kLocalDiagnosisUnavailable = "Local diagnosis unavailable.";
inline constexpr std::string_view kChangedAtDelivery = "Local diagnosis changed at delivery.";
inline constexpr std::string_view kSendNoLongerMatches = "Original send request no longer matches.";
inline constexpr std::string_view kConfirmationAttempted =
    "This exact send confirmation was already attempted. Prepare a new review.";
inline constexpr std::string_view kMetadataNotComplete = "Metadata acknowledgement is not complete.";
inline constexpr std::string_view kNoConfirmation = "No exact send confirmation is retained.";
inline constexpr std::string_view kLiveReviewRequired = "Original live review required.";
inline constexpr std::string_view kOwnedLocalRequired = "Owned local original required.";
inline constexpr std::string_view kGenerationChanged = "Original response generation changed.";
inline constexpr std::string_view kCompleteWireRequired =
    "Original response requires a complete wire review.";
inline constexpr std::string_view kLocalProviderId = "quillspan-local-ollama";

// Names the retained request: its review id and the generation of its diagnosis attempt.
struct ReviewTicket {
  std::string review_id;
  std::uint64_t generation = 0;

  // Strict reader (object or two-element array); it does not validate.
  [[nodiscard]] static core::Result<ReviewTicket> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  // kTicketInvalid unless the id is 64 lowercase hex characters and the generation 1 to 2^53-1.
  [[nodiscard]] static core::Status validate(const ReviewTicket& ticket);
  friend bool operator==(const ReviewTicket&, const ReviewTicket&) = default;
};

// The retained request: the saved preview it was reviewed over, the review and its attempt.
struct NativeReviewedRequest {
  ContextPreview preview;
  context_inference::RequestReview review;
  context_diagnosis_runtime::DiagnosisRuntime runtime;
};

// A completed diagnosis kept with the request: the bound answer, the preview its evidence came
// from, and the fence of the attempt that produced it.
struct CompletedResult {
  context_response::BoundDiagnosisCandidate candidate;
  ContextPreview preview;
  context_diagnosis_runtime::DeliveryFence fence;
};

struct ResultMetadata {
  ContextRequest request;
  terminal_provider::SelectedProfile destination;
};

struct Shared;

// Wakes the owner's expiry thread without keeping the owner alive (held by the send state).
class SendWake {
 public:
  SendWake() = default;
  explicit SendWake(std::weak_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Takes the owner's lock (even when poisoned) and wakes every waiter; nothing when the owner
  // is gone. Never call it with the owner's lock held.
  void notify() const;

 private:
  std::weak_ptr<Shared> shared_;
};

class NativeRequestReviews final : public desktop_api::AccountOwner {
 public:
  // `clock` must be the clock the attempts' deadlines were taken on.
  explicit NativeRequestReviews(std::shared_ptr<core::Clock> clock = nullptr);
  NativeRequestReviews(const NativeRequestReviews&) = delete;
  NativeRequestReviews& operator=(const NativeRequestReviews&) = delete;
  // Closes the owner: the request is destroyed and the expiry thread ends.
  ~NativeRequestReviews() override;

  // ---- State, ticket and expiry --------------------------------------------------------------
  [[nodiscard]] core::Result<core::json::Value> retain(
      ContextPreview preview, context_inference::RequestReview review,
      context_diagnosis_runtime::DiagnosisRuntime runtime,
      context_diagnosis_runtime::CancelHandle cancel);
  [[nodiscard]] core::Result<bool> cancel(const Binding& binding, const ReviewTicket& ticket);
  void clear() noexcept;
  void clear_live() noexcept;
  [[nodiscard]] core::Result<std::shared_ptr<local_ai_owner::LiveLease>> live(
      const Binding& binding, const ReviewTicket& ticket);
  void reset_for_account_change() noexcept override { clear(); }

  // ---- Acknowledgement and completed result ------------------------------------------------
  [[nodiscard]] core::Result<NativeReviewedRequest> begin_acknowledgement(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Status park_acknowledgement(const Binding& binding,
                                                  const ReviewTicket& ticket,
                                                  NativeReviewedRequest original);
  [[nodiscard]] core::Result<NativeReviewedRequest> finish_acknowledgement(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Status retain_acknowledgement(const Binding& binding,
                                                    const ReviewTicket& ticket,
                                                    NativeReviewedRequest original,
                                                    context_provider_consent::ConsentProof proof);
  [[nodiscard]] core::Result<context_provider_consent::ConsentProof> consent(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Result<ResultMetadata> result_metadata(const Binding& binding,
                                                             const ReviewTicket& ticket);
  [[nodiscard]] core::Result<context_provider_consent::ConsentProof> result_consent(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Result<core::json::Value> read_result_with_store(
      const Binding& binding, const ReviewTicket& ticket, const context::StoreContext& store);

  // ---- Original-request access -------------------------------------------------------------
  using OriginalFn = std::function<core::Status(const NativeReviewedRequest&,
                                                const context_provider_consent::ConsentProof&)>;
  using ResultFn = std::function<core::Status(const CompletedResult&,
                                              const context_provider_consent::ConsentProof&)>;

  // Runs `fn` on the acknowledged original and its proof under the owner's lock, with the
  // attempt re-checked before and after; `fn` answers core::Result<T>.
  template <class Fn>
  auto with_original(const Binding& binding, const ReviewTicket& ticket, Fn fn)
      -> decltype(fn(std::declval<const NativeReviewedRequest&>(),
                     std::declval<const context_provider_consent::ConsentProof&>())) {
    using R = decltype(fn(std::declval<const NativeReviewedRequest&>(),
                          std::declval<const context_provider_consent::ConsentProof&>()));
    std::optional<R> out;
    const core::Status done = with_original_erased(
        binding, ticket, [&](const NativeReviewedRequest& o,
                             const context_provider_consent::ConsentProof& p) -> core::Status {
          out.emplace(fn(o, p));
          if (!*out) return core::fail(std::string(out->error()));
          return {};
        });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }
  // The same on the completed result, after every evidence source read back from the stores.
  template <class Fn>
  auto with_result_with_store(const Binding& binding, const ReviewTicket& ticket,
                              const context::StoreContext& store, Fn fn)
      -> decltype(fn(std::declval<const CompletedResult&>(),
                     std::declval<const context_provider_consent::ConsentProof&>())) {
    using R = decltype(fn(std::declval<const CompletedResult&>(),
                          std::declval<const context_provider_consent::ConsentProof&>()));
    std::optional<R> out;
    const core::Status done = with_result_erased(
        binding, ticket, store,
        [&](const CompletedResult& r,
            const context_provider_consent::ConsentProof& p) -> core::Status {
          out.emplace(fn(r, p));
          if (!*out) return core::fail(std::string(out->error()));
          return {};
        });
    if (!done) return std::unexpected(done.error());
    return std::move(*out);
  }

  // ---- Live attempt and send preparation ---------------------------------------------------
  [[nodiscard]] core::Status attach_journal(const Binding& binding, const ReviewTicket& ticket,
                                            local_ai_journal::Journal journal);
  [[nodiscard]] core::Status attach_live(const Binding& binding, const ReviewTicket& ticket,
                                         local_ai_owner::LiveLease lease);
  [[nodiscard]] core::Status mark_journal(const Binding& binding, const ReviewTicket& ticket,
                                          local_ai_journal::Outcome outcome);
  [[nodiscard]] core::Result<core::Instant> live_deadline(const Binding& binding,
                                                          const ReviewTicket& ticket);
  [[nodiscard]] core::Result<core::json::Value> live_freshness(session::Host& host,
                                                               const Binding& binding,
                                                               const ReviewTicket& ticket);
  [[nodiscard]] core::Result<context_send_consent::SendConfirmation> begin_send_confirmation(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Result<context_local_consumption::LocalConsumption> local_consumption(
      const Binding& binding, const ReviewTicket& ticket,
      const context_send_consent::SendPermit& permit);
  [[nodiscard]] core::Result<context_network::PreparedSend> prepare_response_send(
      const Binding& binding, const ReviewTicket& ticket);
  [[nodiscard]] core::Status check_send_permit(const Binding& binding, const ReviewTicket& ticket,
                                               const context_send_consent::SendPermit& permit);
  [[nodiscard]] core::Status consume_send_permit(const Binding& binding,
                                                 const ReviewTicket& ticket,
                                                 const context_send_consent::SendPermit& permit);
  [[nodiscard]] core::Result<core::json::Value> complete_live(
      session::Host& host, const Binding& binding, const ReviewTicket& ticket,
      context_response::ResponseInput reply);

  // ---- Tests only --------------------------------------------------------------------------
  // The next expiry-thread start fails as if the OS refused a thread.
  static void fail_next_thread_start_for_test();
  // Leaves the lock poisoned, as an internal fault while holding it would.
  void poison_for_test();
  // Whether a request is retained (nothing else is exposed).
  [[nodiscard]] bool retained_for_test();
  // Stores a completed result with the retained request (the live completion does the same).
  [[nodiscard]] core::Status store_result_for_test(CompletedResult result);

 private:
  [[nodiscard]] core::Status with_original_erased(const Binding& binding,
                                                  const ReviewTicket& ticket,
                                                  const OriginalFn& fn);
  [[nodiscard]] core::Status with_result_erased(const Binding& binding, const ReviewTicket& ticket,
                                                const context::StoreContext& store,
                                                const ResultFn& fn);
  [[nodiscard]] core::Status start_expiry_worker();
  [[nodiscard]] core::Status send_permit(const Binding& binding, const ReviewTicket& ticket,
                                         const context_send_consent::SendPermit& permit,
                                         bool consume);

  std::shared_ptr<Shared> shared_;
};

}  // namespace terminal::context_request_ownership
