/*
 * Carries one prepared request to the local model endpoint and reads its answer, repeating the
 * ownership, review and deadline checks around each stage. `send_local` first validates its inputs
 * and the pinned destination, then uses up the permit, and only after that performs the exchange.
 * `Checks` holds references to the state of that one attempt and is shared by the connection gate,
 * the sender and `OwnedReader`. The reader records the first sentence that ended the read, and
 * `finish` turns the client's outcome into that sentence or a decoded answer. A last round of
 * checks runs after decoding, so an answer is dropped if the review changed while it was being
 * read.
 */
#include "assistant/request/context_network.h"

#include <algorithm>
#include <optional>

#include "assistant/owners/local_ai_owner.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/context_send_consent.h"
#include "provider/local_runtime/connector.h"
#include "provider/response.h"

namespace terminal::context_network {

namespace {

namespace transport = terminal_provider::transport;
namespace response = terminal_provider::response;
using terminal_provider::local_runtime::OwnershipGuard;
using terminal_provider::local_runtime::connector::OwnedConnectionLayer;

auto fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// Rounds up so that a short positive remainder does not become a zero limit: 0.4 ms gives 1 ms,
// where truncation would give 0.
std::chrono::milliseconds ceil_ms(core::Duration d) {
  return std::chrono::ceil<std::chrono::milliseconds>(d);
}

// The attempt's checks shared by the sending and reading sides.
struct Checks {
  // These are references, so the prepared read, runtime, guard and inputs must outlive the checks
  // and whatever captures them.
  const PreparedRead& read;
  const context_diagnosis_runtime::DiagnosisRuntime& runtime;
  const OwnershipGuard& guard;
  const LocalSendInputs& in;
  core::Instant attempt_deadline;
  core::Instant confirm_deadline;

  core::Clock& clock() const { return runtime.clock(); }
  bool cancelled() const { return runtime.cancelled(); }
  // An empty callback counts as a failed gate, so a caller that forgets to supply one is refused
  // instead of skipping the check.
  core::Status connection_gate() const {
    if (!in.connection_gate) return fail(transport::kReviewChanged);
    return in.connection_gate();
  }
  core::Status live_gate() const {
    if (!in.live_gate) return fail(transport::kReviewChanged);
    return in.live_gate();
  }
  // The runtime must still accept the binding and also hold the same review id; a newer review
  // under the same binding is refused here.
  core::Status review_current() const {
    QS_TRY(runtime.check(read.binding));
    if (runtime.review_id() != read.review_id) return fail(transport::kReviewChanged);
    return {};
  }
  core::Status pre_send_gate() const {
    QS_TRY(guard.recheck());
    QS_TRY(runtime.check_review(read.binding, read.review_id));
    return connection_gate();
  }
  core::Status send_gate() const {
    QS_TRY(guard.recheck());
    QS_TRY(review_current());
    return connection_gate();
  }
  // Not cancelled, and before both deadlines (the confirmation's only until the head arrives).
  core::Status sending(bool confirmation_applies = true) const {
    // Cancellation is tested before time, so an attempt that is both cancelled and late reports
    // the cancellation.
    if (cancelled()) return fail(transport::kCancelled);
    // One clock reading serves both comparisons. A deadline is exclusive: at exactly that instant
    // the attempt has already expired.
    const core::Instant now = clock().now();
    if (!(now < attempt_deadline) || (confirmation_applies && !(now < confirm_deadline)))
      return fail(transport::kExpired);
    return {};
  }
  // Handed to the connection layer as its gate by `send_local`; it joins the time checks with the
  // ownership and review checks.
  core::Status pre_byte() const {
    QS_TRY(sending());
    return send_gate();
  }
};

// Checks the head of the answer and reads the body within its bound, re-checking the attempt
// after every streamed chunk.
class OwnedReader final : public desktop_http::Handler {
 public:
  OwnedReader(const Checks& checks, const OwnedConnectionLayer& layer)
      : checks_(checks),
        layer_(layer),
        inner_(checks.read.protocol, checks.read.model_id, checks.read.stream) {}

  desktop_http::Step on_head(const desktop_http::Head& head) override {
    // Set before any check can stop the read, because `finish` uses it to choose between the
    // cancelled-request and cancelled-response sentences.
    head_seen_ = true;
    if (auto sent = head_checks(head); !sent) return stop(sent.error());
    if (auto ready = read_checks(); !ready) return stop(ready.error());
    // A stop from the inner reader must come with a failure sentence, since it is dereferenced
    // here without a test.
    if (inner_.on_head(head) == desktop_http::Step::stop) return stop(*inner_.failure());
    read_deadline_ = checks_.clock().now() + window_;
    return desktop_http::Step::proceed;
  }

  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    if (checks_.cancelled()) return stop(std::string(kResponseCancelled));
    const std::uint64_t bound =
        checks_.read.stream ? response::kStreamBound : response::kCompletionBound;
    // Compares with the room left instead of adding first, so the sum cannot overflow. `received_`
    // grows only after this test passes, so it never exceeds the bound and the subtraction cannot
    // wrap: with a bound of 100 and 90 received, 10 more bytes pass and 11 stop the read before
    // they are decoded.
    if (chunk.size() > bound - received_) return stop(std::string(response::kWireBound));
    received_ += chunk.size();
    if (inner_.on_data(chunk) == desktop_http::Step::stop) return stop(*inner_.failure());
    if (checks_.read.stream) {
      // The chain short-circuits at the first failing check, and the sentence of that check is
      // discarded.
      const bool still = checks_.runtime.check(checks_.read.binding) && checks_.live_gate() &&
                         checks_.guard.recheck() &&
                         checks_.runtime.check_review(checks_.read.binding, checks_.read.review_id);
      // A failed re-check ends the attempt; the read ends with the cancellation sentence.
      if (!still) checks_.runtime.cancellation().cancel();
    }
    return after_chunk();
  }

  // After the exchange: the sentence that ended it, or the decoded answer.
  core::Result<terminal_provider::protocol::ResolvedResponse> finish(
      const desktop_http::Result& result) {
    // A recorded sentence comes first, because a stop requested by this handler also shows up as
    // an outcome of the client, which knows less about the reason.
    if (failure_) return core::fail(*failure_);
    if (result.outcome == desktop_http::Outcome::stopped)
      return fail(head_seen_ ? kResponseCancelled : transport::kCancelled);
    // The order sets which reason is reported: a refusal keeps the client's own error, then
    // cancellation, then expiry, and only what is left becomes the unknown-outcome sentence.
    if (result.outcome == desktop_http::Outcome::failed_to_send) {
      if (result.refused) return core::fail(result.error);
      if (checks_.cancelled()) return fail(transport::kCancelled);
      if (!(checks_.clock().now() < checks_.attempt_deadline)) return fail(transport::kExpired);
      return fail(kIncomplete);
    }
    if (result.outcome == desktop_http::Outcome::failed_to_read) {
      if (checks_.cancelled()) return fail(kResponseCancelled);
      if (!(checks_.clock().now() < read_deadline_)) return fail(kTimedOut);
      return fail(kDisconnected);
    }
    // The exchange may end normally after a cancellation or past the read deadline, so both are
    // tested once more before decoding. A stop here has always filled `failure_`.
    if (auto step = after_chunk(); step == desktop_http::Step::stop) return core::fail(*failure_);
    return inner_.finish(checks_.read.payload);
  }

 private:
  core::Status head_checks(const desktop_http::Head& head) const {
    QS_TRY(checks_.sending(false));
    QS_TRY(checks_.send_gate());
    // No redirect is followed, so the answer is for the request URL itself.
    QS_TRY(layer_.recheck_delivery(head));
    return {};
  }
  core::Status read_checks() {
    QS_TRY(checks_.live_gate());
    QS_TRY(checks_.guard.recheck());
    QS_TRY(checks_.review_current());
    if (checks_.cancelled()) return fail(kResponseCancelled);
    window_ = checks_.attempt_deadline - checks_.clock().now();
    // The time left must be above zero and at most one attempt lifetime; anything longer cannot
    // belong to a valid attempt and is refused, not clamped.
    if (window_ <= core::Duration::zero() || window_ > context_diagnosis_runtime::kLifetime)
      return fail(kReadDeadlineInvalid);
    return {};
  }
  desktop_http::Step after_chunk() {
    if (checks_.cancelled()) return stop(std::string(kResponseCancelled));
    if (!(checks_.clock().now() < read_deadline_)) return stop(std::string(kTimedOut));
    return desktop_http::Step::proceed;
  }
  desktop_http::Step stop(std::string sentence) {
    // Keeps the first sentence; later stops cannot overwrite the original cause.
    if (!failure_) failure_ = std::move(sentence);
    return desktop_http::Step::stop;
  }

  const Checks& checks_;
  const OwnedConnectionLayer& layer_;
  response::Reader inner_;
  bool head_seen_ = false;
  std::uint64_t received_ = 0;
  core::Duration window_{};
  // Meaningful only once `on_head` has accepted the head and set it from `window_`.
  core::Instant read_deadline_{};
  std::optional<std::string> failure_;
};

}  // namespace

// Takes the request and permit by value, so an early return destroys both. Failures before the
// permit is consumed leave it unused; failures after that point need a new confirmation.
core::Result<OwnedResponse> PreparedSend::send_local(PreparedSend send,
                                                     context_send_consent::SendPermit permit,
                                                     LocalSendInputs in) {
  const transport::OriginalRequest& original = send.original;
  PreparedRead& read = send.read;
  // The permit's state is tested here because its deadline is read below without another check.
  if (in.owner == nullptr || in.ticket == nullptr || !in.lease || !permit.state())
    return fail(transport::kInvalidOriginal);
  // The destination is compared with fixed constants, so a request prepared for another provider,
  // model or URL never reaches the client.
  if (original.kind != kProviderKind || original.provider_id != kProviderId ||
      original.model_id != kModelId || original.request_url != kRequestUrl)
    return fail(transport::kInvalidOriginal);
  const OwnershipGuard guard = in.lease->guard();
  QS_TRY(guard.recheck());
  const auto& runtime = read.lease.runtime();
  const Checks checks{.read = read,
                      .runtime = runtime,
                      .guard = guard,
                      .in = in,
                      .attempt_deadline = runtime.deadline(),
                      .confirm_deadline = permit.state()->deadline};
  // The gate captures `checks` by reference; `checks` is declared first and is therefore destroyed
  // after the layer.
  const OwnedConnectionLayer layer =
      OwnedConnectionLayer::with_gate(guard, [&checks] { return checks.pre_byte(); });

  const core::Instant now = checks.clock().now();
  const core::Duration left = checks.attempt_deadline - now;
  // Requires now < confirmation deadline <= attempt deadline, with the remaining time no longer
  // than one lifetime.
  if (left <= core::Duration::zero() || left > context_diagnosis_runtime::kLifetime ||
      checks.confirm_deadline > checks.attempt_deadline || !(now < checks.confirm_deadline))
    return fail(transport::kExpired);
  // The client is obtained before the permit is consumed, so failing to create one does not use up
  // the user's confirmation.
  std::shared_ptr<desktop_http::Client> client = in.client;
  if (!client) {
    auto made = desktop_http::Client::create();
    if (!made) return fail(kIncomplete);
    client = std::move(*made);
  }

  // The permit is checked, the gates pass, and only then is the permit used up.
  QS_TRY(in.owner->check_send_permit(read.binding, *in.ticket, permit));
  QS_TRY(checks.live_gate());
  QS_TRY(in.lease->check());
  if (!in.dispatch_gate) return fail(transport::kReviewChanged);
  QS_TRY(in.dispatch_gate());
  QS_TRY(in.owner->consume_send_permit(read.binding, *in.ticket, permit));
  // The gates and the consumption take time of their own, so cancellation and both deadlines are
  // tested again before the request is built.
  QS_TRY(checks.sending());
  QS_TRY(checks.pre_send_gate());

  auto request = transport::http_request(original, std::nullopt);
  if (!request) return fail(transport::kInvalidOriginal);
  // The smaller of the two limits applies: with 2 s left the connect limit is 2 s, with 60 s left
  // it is 3 s.
  request->connect_limit = ceil_ms(std::min<core::Duration>(kConnectLimit, left));
  request->time_limit = ceil_ms(left);
  layer.install(*request, in.spawn_blocking);

  // Repeated directly before the exchange, because building the request and installing the layer
  // came after the previous checks.
  QS_TRY(checks.sending());
  QS_TRY(checks.send_gate());
  OwnedReader reader(checks, layer);
  // The client receives the runtime's cancellation flag as well, so a cancellation can end the
  // exchange between calls to the reader.
  const desktop_http::Result result =
      client->perform(*request, reader, &runtime.cancellation().flag());
  auto resolved = QS_TRY(reader.finish(result));

  // The answer is already decoded, but a failure here still discards it, and the lease is dropped
  // without being handed over.
  QS_TRY(checks.review_current());
  QS_TRY(checks.live_gate());
  QS_TRY(guard.recheck());
  // The lease is moved out only now, after the last use of `runtime`, which is a reference
  // obtained through it.
  return OwnedResponse{.binding = read.binding,
                       .review_id = read.review_id,
                       .generation = read.generation,
                       .model_id = read.model_id,
                       .payload_digest = read.payload_digest,
                       .resolved = std::move(resolved),
                       .lease = std::move(read.lease),
                       .stream = read.stream,
                       .protocol = read.protocol};
}

}  // namespace terminal::context_network
