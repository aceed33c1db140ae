/*
 * Takes the person's acknowledgement of the retained AI request, signs it with the device key, and
 * reads back or revokes the service's record of it. An acknowledgement claims the request from its
 * owner, rechecks it, parks it there while the dialog is open, then takes it out, rechecks it,
 * signs and retains the proof, and only then posts it. The request value is moved through
 * `sources` on both sides of the dialog, so each step works on what the previous one gave back.
 * Reading and revoking start from the retained proof instead, and a service reply in any mode is
 * judged by `outcome`.
 */
#include "assistant/ipc/context_consent_ipc.h"

#include <utility>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_live.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_response.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/host.h"

namespace terminal::ipc::request_consent {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;
namespace consent = context_provider_consent;
using ownership::NativeRequestReviews;
using ownership::NativeReviewedRequest;

// Until the signed consent is retained, every end of an acknowledgement (a failed step, the
// person's Cancel, a failed dialog, an abandoned call) drops the retained request.
struct AcknowledgementLease {
  Binding binding;
  ReviewTicket ticket;
  // Borrowed from the environment; it must outlive the lease because the destructor calls through
  // it.
  NativeRequestReviews* owner;
  bool retained = false;
  ~AcknowledgementLease() {
    // A destructor has nowhere to report a failure, so the result is dropped. After the person's
    // Cancel this is a second cancel for the same ticket, following the explicit one.
    if (!retained) (void)owner->cancel(binding, ticket);
  }
};

// Called once for the draft that is shown and once for the draft that is signed, so each is made
// with the time of its own step.
core::Result<std::uint64_t> now(const ContextEnv& env) {
  auto seconds = terminal_identity::unix_seconds(env.app.runtime().clock());
  if (!seconds) return core::fail(std::string(kClockUnavailable));
  return *seconds;
}

// The service's record turned into the answer: what it says when it answered and the record
// checks out, "uncertain" otherwise.
core::Result<Json> outcome(const ReviewTicket& ticket, const consent::ConsentProof& proof,
                           core::Result<Json> reply) {
  // Starting from "uncertain" lets a failed call and a record that fails its check end the same
  // way: neither error is passed on, and the proof still goes into the answer.
  consent::ConsentOutcome out = consent::ConsentOutcome::local(ticket, "uncertain", &proof);
  if (reply) {
    if (auto checked = consent::checked_outcome(ticket, proof, std::move(*reply)))
      out = std::move(*checked);
  }
  // Encoding may throw; the exception is stopped here because callers expect failures as results.
  try {
    return out.to_json();
  } catch (const std::exception&) {
    return core::fail(std::string(kOutcomeEncoding));
  }
}

core::Result<Json> proof_json(const consent::ConsentProof& proof) {
  try {
    return proof.to_json();
  } catch (const std::exception&) {
    return core::fail(std::string(kProofEncoding));
  }
}

// Requester access that still matches the binding the request was made under.
core::Status requester(const ContextEnv& env, const SessionReference& reference,
                       const Binding& expected, std::string_view sentence) {
  const Authority fresh = QS_TRY(authority_existing(env.authority, reference));
  // A changed binding and lost write access share the caller's sentence: kRequesterRequired before
  // the dialog, kPermissionsChanged after it. A failure of the authority lookup itself keeps its
  // own error.
  if (!(fresh.binding == expected) || !fresh.writable) return core::fail(std::string(sentence));
  return {};
}

core::Result<Json> acknowledge(const ContextEnv& env, const platform::CallingWindow& window,
                               const SessionReference& reference, const ReviewTicket& ticket,
                               const Binding& local) {
  NativeRequestReviews& owner = *env.reviews;
  NativeReviewedRequest r0 = QS_TRY(owner.begin_acknowledgement(local, ticket));
  // Built only after the begin succeeded, so a refused begin cancels nothing. From here on, an
  // early return drops the request through the lease.
  AcknowledgementLease lease{.binding = local, .ticket = ticket, .owner = &owner};

  QS_TRY(requester(env, reference, local, kRequesterRequired));
  const Binding& b1 = local;
  // Must come before the next step, which moves `r0` and its destination away.
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             r0.review.destination, env.cancel));
  NativeReviewedRequest r1 = QS_TRY(sources(std::move(r0), env, reference));
  const std::uint64_t first_time = QS_TRY(now(env));
  consent::ConsentDraft shown = QS_TRY(consent::draft(r1, first_time));
  // Gives the request back to the owner, so no copy stays in this function while the person
  // decides; finish_acknowledgement takes it out again. The draft above had to be made first,
  // since `r1` is moved here.
  QS_TRY(owner.park_acknowledgement(b1, ticket, std::move(r1)));

  // The dialog task holds only its text (wiped when it closes): a forgotten dialog must not
  // keep the attempt alive and block every later review.
  auto dialog = env.app.runtime().spawn_blocking(
      [app = env.app, parent = window, text = std::move(shown.text)]() mutable -> bool {
        platform::MessageDialogRequest ask{.title = std::string(kDialogTitle),
                                           .text = std::string(text.data(), text.size()),
                                           .kind = platform::MessageKind::info,
                                           .ok_label = "Acknowledge",
                                           .cancel_label = "Cancel",
                                           .parent = parent};
        const bool accepted = app.dialogs().message(ask);
        // The dialog request needed a second, plain copy of the text, which does not wipe itself.
        core::wipe(ask.text);
        return accepted;  // the text's own buffer wipes itself when the task ends
      },
      std::string(kDialogFailed));
  const bool accepted = QS_TRY(dialog.join());
  if (!accepted) {
    // Unlike the lease, this cancel reports its failure. The answer carries no proof because
    // nothing has been signed yet.
    QS_TRY(owner.cancel(b1, ticket));
    return consent::ConsentOutcome::local(ticket, "cancelled", nullptr).to_json();
  }

  NativeReviewedRequest r2 = QS_TRY(owner.finish_acknowledgement(b1, ticket));
  // The dialog can stay open for any length of time, so the attempt and its review are checked
  // before the slower service and store checks are repeated.
  QS_TRY(r2.runtime.check_review(b1, ticket.review_id));
  QS_TRY(requester(env, reference, b1, kPermissionsChanged));
  QS_TRY(terminal_provider::recheck_selected(env.client(), reference.origin, reference.scope,
                                             r2.review.destination, env.cancel));
  NativeReviewedRequest r3 = QS_TRY(sources(std::move(r2), env, reference));
  const terminal_identity::DeviceIdentity identity = QS_TRY(
      terminal_identity::existing_identity(env.authority.identity, reference.origin,
                                           reference.scope));
  // The device identity is looked up by origin and scope, so it could belong to another account
  // than the one the request was made under; its key must not sign for that request.
  if (identity.owner_id != b1.owner_id) return core::fail(std::string(kSigningAccountChanged));
  // Repeated because the service and store checks above take time during which the attempt can
  // end.
  QS_TRY(r3.runtime.check_review(b1, ticket.review_id));
  const std::uint64_t signing_time = QS_TRY(now(env));
  // The signed draft is made anew from the rechecked request and the current time; the shown draft
  // has already given its text to the dialog.
  consent::ConsentDraft signing = QS_TRY(consent::draft(r3, signing_time));
  consent::ConsentProof proof = QS_TRY(consent::ConsentDraft::sign(std::move(signing), identity.key));
  // Retained before the post: if the service cannot be reached, the proof still exists and a later
  // "read" or "revoke" can use it.
  QS_TRY(owner.retain_acknowledgement(b1, ticket, std::move(r3), proof));
  lease.retained = true;

  // The body is built from what the owner holds, so the service receives the same proof that later
  // reads and revocations start from.
  const consent::ConsentProof retained = QS_TRY(owner.consent(b1, ticket));
  const Json body = QS_TRY(proof_json(retained));
  const std::string route = QS_TRY(reference.scope.path()) + "/providers/consents";
  // Kept as a result instead of returning on failure, since `outcome` turns a failed post into
  // "uncertain".
  core::Result<Json> reply =
      env.client().terminal_provider_consent(reference.origin, route, body, env.cancel);
  // Asks the owner again after the wait: if the consent is no longer retained for this ticket, the
  // caller gets that error instead of an outcome.
  QS_TRY(owner.consent(b1, ticket));
  return outcome(ticket, retained, std::move(reply));
}

}  // namespace

core::Result<NativeReviewedRequest> sources(NativeReviewedRequest request, const ContextEnv& env,
                                            const SessionReference& reference) {
  // Copied out first because both branches move `request` into a worker while still needing the
  // binding.
  const Binding binding = request.review.binding;
  if (request.preview.schema_version == 10) {
    auto worker = env.app.runtime().spawn_blocking(
        [app = env.app, binding,
         request = std::move(request)]() mutable -> core::Result<NativeReviewedRequest> {
          QS_TRY(context_live::recheck(app.state<session::Host>(), binding, request.preview));
          // Re-derived only to prove it still matches; its buffers wipe themselves.
          QS_TRY(context_response::sources(binding, request.preview, request.review));
          // On the live path the attempt is checked after the evidence, so a change during the
          // recheck is noticed before the request is given back.
          QS_TRY(request.runtime.check(binding));
          if (request.runtime.review_id() != request.review.review_id)
            return core::fail(std::string(ownership::kReviewChanged));
          return std::move(request);
        },
        std::string(kLiveWorkerFailed));
    return worker.join();
  }
  // On the stored path the attempt is checked first, so a stale one fails before the service is
  // asked for graph facts or the workspace key is loaded.
  QS_TRY(request.runtime.check(binding));
  if (request.runtime.review_id() != request.review.review_id)
    return core::fail(std::string(ownership::kReviewChanged));
  context::FactMap facts = QS_TRY(
      graph_sources(env.client(), reference, binding, request.preview.request.sources, env.cancel));
  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));
  auto worker = env.app.runtime().spawn_blocking(
      [identifier = env.app.application_identifier(), binding, data = *data,
       store = &env.credentials(), facts = std::move(facts),
       request = std::move(request)]() mutable -> core::Result<NativeReviewedRequest> {
        // Create::no makes a missing key an error: a newly made key could not open stores sealed
        // under the earlier one.
        const core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
            identifier, binding, (data / "terminal-keys").string(), capture_keys::Create::no,
            *store));
        // The account name is the last folder level of all three stores, as in
        // terminal-contexts/<account>, which keeps accounts apart on disk.
        const std::string account = QS_TRY(capture_keys::account(binding));
        const context::StoreContext stores{
            .recordings = (data / "terminal-recordings" / account).string(),
            .documents = (data / "terminal-context-documents" / account).string(),
            .contexts = (data / "terminal-contexts" / account).string(),
            .binding = binding,
            .workspace_key = key,
            .facts = &facts};
        QS_TRY(consent::recheck_with_store(stores, request));
        return std::move(request);
      },
      std::string(kSourceWorkerFailed));
  return worker.join();
}

core::Result<Json> run(const ContextEnv& env, const platform::CallingWindow& window,
                       const SessionReference& reference, const ReviewTicket& ticket,
                       std::string_view mode) {
  QS_TRY(ReviewTicket::validate(ticket));
  QS_TRY(reference.validate());
  // The binding comes from the remembered authorities. "acknowledge" compares it with a fresh one
  // before signing; "read" and "revoke" use it to find the retained proof.
  const Binding binding = QS_TRY(env.authority.authorities.local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id));
  if (env.reviews == nullptr) return core::fail(std::string(ownership::kOwnerUnavailable));
  if (mode == "acknowledge") return acknowledge(env, window, reference, ticket, binding);

  // Both remaining modes need an earlier acknowledgement, so without a retained proof they fail
  // here before any request. An unknown mode also gets this error first.
  const consent::ConsentProof proof = QS_TRY(env.reviews->consent(binding, ticket));
  const Json* id = consent::member(proof.intent, "consent_id");
  // Only the canonical form goes into a route: it names exactly one record and stays inside
  // its path segment.
  if (id == nullptr || !id->is_string() || !core::is_canonical_uuid(id->get<std::string>()))
    return core::fail(std::string(kConsentIdentityInvalid));
  // "read" uses this route as it stands; "revoke" appends "/revoke" and sends the whole proof as
  // its body.
  const std::string route =
      QS_TRY(reference.scope.path()) + "/providers/consents/" + id->get<std::string>();
  // A placeholder that both valid modes overwrite; the last branch returns before it could reach
  // `outcome`.
  core::Result<Json> reply = core::fail(std::string(kActionInvalid));
  if (mode == "read") {
    reply = env.client().terminal_json_limited(reference.origin, route, kReplyLimit, env.cancel);
  } else if (mode == "revoke") {
    const Json body = QS_TRY(proof_json(proof));
    reply = env.client().terminal_provider_consent(reference.origin, route + "/revoke", body,
                                                   env.cancel);
  } else {
    return core::fail(std::string(kActionInvalid));
  }
  // The request may have been dropped or replaced during the call, and a reply for a consent that
  // is no longer retained must not be answered as current.
  QS_TRY(env.reviews->consent(binding, ticket));
  return outcome(ticket, proof, std::move(reply));
}

}  // namespace terminal::ipc::request_consent
