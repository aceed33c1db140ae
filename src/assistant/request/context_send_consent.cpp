/*
 * Turns one reviewed request into permission for one send. `SendConfirmation::original` derives an
 * identity from the request, builds the text the user sees and opens a shared `SendState`.
 * `confirm` shows the dialog on a worker and `accept` trades the confirmation for a `SendPermit`,
 * which `consume` uses up. The shared stage moves from open to accepted to consumed by
 * compare-and-exchange, so each step has one winner. Dropping a confirmation or permit before its
 * next step abandons the state and cancels the runtime.
 */
#include "assistant/request/context_send_consent.h"

#include "assistant/request/context_response.h"
#include "core/run_and_wait.h"

namespace terminal::context_send_consent {

namespace {

using context_diagnosis_runtime::kMaxGeneration;
using terminal_provider::protocol::WirePreview;

auto stale() { return core::fail(std::string(kStale)); }

// Accepts exactly 64 characters from 0-9 and a-f; uppercase hex is refused, not converted.
bool lower_hex_64(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Null, a non-object and a missing key all give null, so lookups can be chained without a test at
// each level.
const core::json::Value* member(const core::json::Value* value, const char* key) {
  if (value == nullptr || !value->is_object()) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// The returned pointer refers into `value`, so the JSON value must outlive it.
const std::string* text_member(const core::json::Value* value, const char* key) {
  const core::json::Value* m = member(value, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

}  // namespace

// ---- Identity ------------------------------------------------------------------------------

core::Result<SendIdentity> SendIdentity::original(const NativeReviewedRequest& original,
                                                  const Binding& binding,
                                                  const ReviewTicket& ticket) {
  // The ticket's form is checked before it is compared with anything; generation 0 is invalid and
  // `kMaxGeneration` itself is still allowed.
  if (!lower_hex_64(ticket.review_id) || ticket.generation < 1 ||
      ticket.generation > kMaxGeneration)
    return core::fail(std::string(context_request_ownership::kTicketInvalid));
  QS_TRY(original.runtime.check(binding));
  if (original.runtime.review_id() != ticket.review_id)
    return core::fail(std::string(context_diagnosis_runtime::kReviewChanged));
  // The right review with another generation is reported as stale, whereas another review id has
  // its own error above.
  if (original.runtime.generation() != ticket.generation) return stale();
  const auto& review = original.review;
  if (review.review_id.size() != 64 || review.review_id != ticket.review_id) return stale();
  {
    // Called for its checks alone: the whole request is derived again, and the returned question
    // is released at the end of this block.
    auto question = context_response::checked_question(binding, original.preview, review);
    if (!question) return std::unexpected(question.error());
  }
  const WirePreview& wire = review.wire_request;
  if (wire.state != WirePreview::State::prepared_locally) return stale();
  // The identity copies both the payload digest and the wire body's digest, size, model and mode,
  // so a later change in any of them makes `same` fail.
  return SendIdentity{.binding = binding,
                      .review_id = ticket.review_id,
                      .generation = ticket.generation,
                      .payload_digest = review.payload_digest,
                      .body_digest = wire.body_digest,
                      .model_id = wire.model_id,
                      .body_bytes = wire.body_bytes,
                      .stream = wire.stream};
}

bool SendIdentity::same(const SendIdentity& o) const {
  return stream == o.stream && binding == o.binding && generation == o.generation &&
         review_id == o.review_id && payload_digest == o.payload_digest &&
         body_digest == o.body_digest && body_bytes == o.body_bytes && model_id == o.model_id;
}

// ---- State ---------------------------------------------------------------------------------

core::Status SendState::check(const SendIdentity& given, Stage expected) const {
  // The runtime is asked first, so its own error is returned in preference to the general stale
  // one. The time test is strict: at exactly the deadline the state has already expired.
  QS_TRY(runtime.check(given.binding));
  if (runtime.review_id() != given.review_id)
    return core::fail(std::string(context_diagnosis_runtime::kReviewChanged));
  if (!identity.same(given)) return stale();
  if (!(runtime.clock().now() < deadline)) return stale();
  if (current() != expected) return stale();
  return {};
}

// Acts only if the stage is still `from`. After a successful accept, for example, the
// confirmation's destructor calls this with open, finds accepted and does nothing, leaving the
// permit in charge. Cancellation precedes the wake, so whoever is woken finds the runtime already
// cancelled.
void SendState::abandon_from(Stage from) {
  auto expected = static_cast<std::uint8_t>(from);
  if (!stage.compare_exchange_strong(expected, static_cast<std::uint8_t>(Stage::abandoned)))
    return;
  runtime.cancellation().cancel();
  wake.notify();
}

// ---- Confirmation --------------------------------------------------------------------------

core::Result<SendConfirmation> SendConfirmation::original(const NativeReviewedRequest& original,
                                                          const Binding& binding,
                                                          const ReviewTicket& ticket,
                                                          SendWake wake) {
  SendIdentity identity = QS_TRY(SendIdentity::original(original, binding, ticket));
  // The question shown is taken from the payload proven to match the wire request, not from a
  // separate copy.
  auto payload = QS_TRY(context_response::sources(binding, original.preview, original.review));
  const core::SecretString question = std::move(payload.question);

  // Kept as a named local because the pointers taken below refer into it until the text is built.
  const core::json::Value destination = original.review.destination.to_json();
  const core::json::Value* profile = member(&destination, "profile");
  const core::json::Value* models = member(profile, "models");
  const core::json::Value* first =
      models != nullptr && models->is_array() && !models->empty() ? &(*models)[0] : nullptr;
  // The router pin is the one optional fact; its line is left out when absent. A missing provider,
  // model, endpoint or upstream refuses the confirmation, so the user is not asked with an
  // incomplete description.
  const std::string* router = text_member(first, "router_endpoint_slug");
  const std::string* provider = text_member(profile, "provider_id");
  if (provider == nullptr) return stale();
  const std::string* model = text_member(first, "model_id");
  if (model == nullptr) return stale();
  const std::string* endpoint = text_member(profile, "endpoint");
  if (endpoint == nullptr) return stale();
  const std::string* upstream = text_member(first, "upstream");
  if (upstream == nullptr) return stale();

  const auto& review = original.review;
  core::SecretString text;
  text += "Send this exact AI request?\n\n";
  text += "Provider: " + *provider + "\n";
  text += "Model: " + *model + "\n";
  text += "Endpoint: " + *endpoint + "\n";
  text += "Declared upstream: " + *upstream + "\n";
  if (router != nullptr) text += "Declared router endpoint pin: " + *router + "\n";
  text += std::string("Mode: ") + (review.wire_request.stream ? "Stream" : "JSON") + "\n";
  text += "Data class: Restricted\n";
  text += "Evidence sources: " + std::to_string(review.source_count) + "\n";
  text += "Full request: " + std::to_string(review.wire_request.body_bytes) + " UTF-8 bytes\n";
  text += "SHA-256: " + review.wire_request.body_digest + "\n";
  text += "\nRedacted question:\n";
  text += question;
  text +=
      "\n\nThis is permission for one send of the exact request you reviewed. Final "
      "destination, policy, source and account checks must still pass. No retry, fallback or "
      "redirect is covered. Redaction can miss secrets. Confirmation expires within 30 seconds "
      "and with this review. Cancelling closes the request.";
  // Text over the limit is refused, not shortened, since the user must see the whole question and
  // all the facts.
  if (text.size() > kFactsLimit) return stale();

  const core::Instant now = original.runtime.clock().now();
  // The earlier limit wins: if the runtime ends 10 seconds from now and the window is longer, the
  // confirmation also ends in 10 seconds.
  const core::Instant deadline = std::min(now + kWindow, original.runtime.deadline());
  auto state = std::make_shared<SendState>(identity, deadline, original.runtime, std::move(wake));
  // A refused state is dropped as it stands: nothing was shown, nothing is abandoned.
  QS_TRY(state->check(state->identity, Stage::open));
  return SendConfirmation(std::move(text), std::move(state));
}

// Covers closing without an answer as well as every early return that still holds an open
// confirmation. A null `state_` is skipped.
SendConfirmation::~SendConfirmation() {
  if (state_) state_->abandon_from(Stage::open);
}

// The confirmation is taken by value, so it is used up whatever the outcome. The local copy of the
// state keeps it alive for the permit.
core::Result<SendPermit> SendConfirmation::accept(SendConfirmation confirmation, bool send) {
  const std::shared_ptr<SendState> state = confirmation.state_;
  QS_TRY(state->check(state->identity, Stage::open));
  // Declining leaves the stage open, and the confirmation's destructor then abandons it and
  // cancels the runtime.
  if (!send) return core::fail(std::string(kNotSent));
  auto open = static_cast<std::uint8_t>(Stage::open);
  if (!state->stage.compare_exchange_strong(open, static_cast<std::uint8_t>(Stage::accepted)))
    return stale();
  // The permit is created before the second check on purpose: the stage is now accepted, so the
  // confirmation can no longer abandon it. If the check fails, dropping the permit does.
  SendPermit permit(state);
  QS_TRY(state->check(state->identity, Stage::accepted));
  return permit;
}

core::Result<SendPermit> SendConfirmation::confirm(SendConfirmation confirmation,
                                                   const platform::ApplicationHandle& app,
                                                   const platform::CallingWindow& window) {
  if (window.label() != kMainWindow) return stale();
  QS_TRY(confirmation.state_->check(confirmation.state_->identity, Stage::open));
  // The worker takes the confirmation over; if it never runs, the confirmation it held is
  // dropped with it, which abandons it.
  auto held = std::make_shared<std::optional<SendConfirmation>>(std::move(confirmation));
  // The shared holder lets the work be copied as a `std::function` without copying the
  // confirmation. The caller waits here for the result.
  auto answer = core::run_and_wait<core::Result<SendPermit>>(
      [&app](std::function<void()> work) { app.spawn_blocking(std::move(work)); },
      [held, app, window]() -> core::Result<SendPermit> {
        SendConfirmation c = std::move(**held);
        held->reset();
        // Time may have passed before the worker started, so the state is checked again and an
        // expired request shows no dialog.
        QS_TRY(c.state_->check(c.state_->identity, Stage::open));
        platform::MessageDialogRequest ask{.title = std::string(kTitle),
                                           .text = std::string(c.text_),
                                           .kind = platform::MessageKind::info,
                                           .ok_label = std::string(kConfirmLabel),
                                           .cancel_label = "Cancel",
                                           .parent = window};
        const bool send = app.dialogs().message(ask);
        // The dialog request holds a plain string copy of the text, redacted question included, so
        // it is wiped as soon as the dialog returns.
        core::secure_zero(ask.text.data(), ask.text.size());
        // `accept` checks the deadline once more, so a click that comes too late gives no permit.
        return accept(std::move(c), send);
      });
  // Releases this side's hold, so a confirmation the worker never took is not kept alive here.
  held.reset();
  if (!answer) return core::fail(std::string(kWorkerFailed));
  return std::move(*answer);
}

// ---- Permit --------------------------------------------------------------------------------

SendPermit::~SendPermit() {
  // Has an effect only while the stage is accepted; after a successful `consume` the send goes on
  // undisturbed.
  if (state_) state_->abandon_from(Stage::accepted);
}

// The permit must share the very state object the caller retained. Another state with equal
// contents does not count.
core::Status SendPermit::check(const SendIdentity& identity,
                               const std::shared_ptr<SendState>& retained) const {
  if (!state_ || state_ != retained) return stale();
  return state_->check(identity, Stage::accepted);
}

core::Status SendPermit::consume(const SendIdentity& identity,
                                 const std::shared_ptr<SendState>& retained) const {
  if (!state_ || state_ != retained) return stale();
  QS_TRY(state_->check(identity, Stage::accepted));
  auto accepted = static_cast<std::uint8_t>(Stage::accepted);
  // Of two calls racing on the same state, one moves accepted to consumed and the other gets the
  // stale error.
  if (!state_->stage.compare_exchange_strong(accepted, static_cast<std::uint8_t>(Stage::consumed)))
    return stale();
  // The review and deadline are tested again after the exchange, because either may have changed
  // since the check above. `SendState::check` with accepted would fail here, as the stage is now
  // consumed.
  if (!state_->runtime.check(identity.binding) ||
      state_->runtime.review_id() != identity.review_id ||
      !(state_->runtime.clock().now() < state_->deadline))
    return stale();
  return {};
}

}  // namespace terminal::context_send_consent
