/*
 * Runs the live local AI actions of a terminal session over three shared owners: the session host,
 * the local AI runtime and the request owner. The working order is select, start, review, send:
 * select records the attachment, start brings the runtime up, review retains one request under a
 * ticket with its journal and lease, and send spends that ticket. Start, review and the body of
 * send do their work only when QUILLSPAN_LOCAL_AI_VALIDATION is defined; otherwise they end in a
 * refusal. The function at the end also routes the personal AI and local setup actions.
 */
#include "assistant/ipc/live_ipc.h"

#include <utility>

#include "assistant/context/context_live.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/local_setup.h"
#include "assistant/ipc/personal_ipc.h"
#include "assistant/owners/local_ai_journal.h"
#include "core/record.h"
#include "terminal/session.h"
#include "terminal_ipc/tagged_record.h"

#ifdef QUILLSPAN_LOCAL_AI_VALIDATION
#include "assistant/ipc/context_consent_ipc.h"
#include "assistant/ipc/live_policy.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/request/context_network.h"
#include "assistant/request/context_response.h"
#include "assistant/request/context_send_consent.h"
#include "provider/local_setup.h"
#include "provider/registry_fetch.h"
#endif

namespace terminal::ipc::live_ipc {
namespace {

namespace record = core::record;
using Json = core::json::Value;
using A = LiveAction;
using tagged::variant_fields;
#ifdef QUILLSPAN_LOCAL_AI_VALIDATION
namespace send_consent = context_send_consent;
namespace local_consumption = context_local_consumption;
namespace network = context_network;
#endif

core::Result<ReviewTicket> read_ticket(const Json& v) { return ReviewTicket::read(v); }

// Serves the variants whose single field is attachment_id: Select, Start and Review. The id is
// only read here; whether it belongs to the session is checked when the action runs.
template <class T>
core::Result<A> attachment_variant(const Json& value, std::string_view expecting) {
  auto v = QS_TRY(variant_fields<T>(value, expecting, {"attachment_id"}, [](record::Reader& r) {
    return T{.attachment_id = r.string("attachment_id")};
  }));
  return A{std::move(v)};
}

// The counterpart for Cancel and Freshness, whose single field is a ticket parsed by
// ReviewTicket::read.
template <class T>
core::Result<A> ticket_variant(const Json& value, std::string_view expecting) {
  auto v = QS_TRY(variant_fields<T>(value, expecting, {"ticket"}, [](record::Reader& r) {
    return T{.ticket = r.required("ticket", read_ticket)};
  }));
  return A{std::move(v)};
}

// Forgets every live selection: the retained live request, the runtime and each session's.
void drop_live(const Env& env, bool sessions) {
  env.reviews->clear_live();
  env.local_ai->disable();
  // With sessions false the sessions keep their own live selections, and only the shared request
  // and the runtime go.
  if (sessions) env.host->invalidate_live_selections();
}

// Makes a local terminal attachment the selected one. A remote session or an attachment that fails
// verification also drops the live state that was there before, so a refused select does not leave
// the earlier request and runtime in use.
core::Result<Json> select(const Env& env, const SessionReference& reference,
                          const std::string& attachment_id) {
  const Binding binding = QS_TRY(cached(env.authority, reference));
  const auto session = QS_TRY(env.host->get(binding));
  if (session->remote()) {
    drop_live(env, false);
    return core::fail(std::string(kLocalShell));
  }
  if (auto attached = session->verify_local_attachment(attachment_id); !attached) {
    drop_live(env, true);
    return std::unexpected(std::move(attached).error());
  }
  // The owner reports whether the selection really changed. Only then is the state built on the
  // previous one dropped, so selecting the same attachment twice does not throw away a request
  // already reviewed.
  const bool changed = QS_TRY(env.local_ai->select(binding, attachment_id));
  if (changed) {
    env.reviews->clear_live();
    env.host->invalidate_live_selections();
  }
  return Json{{"selected", true}};
}

core::Result<Json> cancel(const Env& env, const SessionReference& reference,
                          const ReviewTicket& ticket) {
  const Binding binding = QS_TRY(cached(env.authority, reference));
  QS_TRY(ReviewTicket::validate(ticket));
  QS_TRY(env.reviews->cancel(binding, ticket));  // whether one was dropped does not matter
  // The session is looked up after the owner's cancel, so the request is dropped even if the
  // session is gone; the caller then still gets the lookup's error.
  const auto session = QS_TRY(env.host->get(binding));
  session->invalidate_live();
  return Json{{"state", "cancelled"}};
}

// What a send is given besides the environment.
struct Sending {
  // The reference members borrow from send's arguments and locals, so a Sending must not outlive
  // that call. The lease is shared instead, because the gates given to the local send keep copies
  // of it.
  const SessionReference& reference;
  const ReviewTicket& ticket;
  std::shared_ptr<local_ai_owner::LiveLease> lease;
  const Binding& binding;
  const std::string& attachment_id;
};

// Declared ahead because send is common to both builds, while the definition comes from whichever
// side of the #ifdef is compiled.
core::Result<Json> within(const Env& env, core::Instant deadline, const Sending& s);

// Checks the ticket, the live lease and the selection before the ticket is spent. A refusal in
// these first steps, such as a wrong attachment id, returns early and leaves the request retained;
// once within has run, the ticket is gone whether it succeeded or not.
core::Result<Json> send(const Env& env, const SessionReference& reference,
                        const LiveAction::Send& action) {
  const Binding binding = QS_TRY(cached(env.authority, reference));
  QS_TRY(ReviewTicket::validate(action.ticket));
  auto lease = QS_TRY(env.reviews->live(binding, action.ticket));
  QS_TRY(env.local_ai->check_selection(binding, action.attachment_id));
  // Taken from the retained request and not counted from now, so time spent since the review
  // shortens what is left for the send.
  const core::Instant deadline = QS_TRY(env.reviews->live_deadline(binding, action.ticket));
  const Sending sending{.reference = reference,
                        .ticket = action.ticket,
                        .lease = std::move(lease),
                        .binding = binding,
                        .attachment_id = action.attachment_id};
  auto result = within(env, deadline, sending);
  // The journal is found through the ticket, so it has to be marked before the cancel below drops
  // the request. The results of both calls are discarded so that the caller sees the outcome of
  // the send itself.
  if (!result)
    (void)env.reviews->mark_journal(binding, action.ticket, local_ai_journal::Outcome::failed);
  (void)env.reviews->cancel(binding, action.ticket);  // a request is sent at most once
  return result;
}

local_setup::Env setup_env(const Env& env) {
  return local_setup::Env{.authority = env.authority, .host = env.host, .cancel = env.cancel};
}

#ifndef QUILLSPAN_LOCAL_AI_VALIDATION

// Start and review end at the online binding while local AI validation is off.
core::Result<Json> start(const Env& env, const SessionReference& reference,
                         const std::string& attachment_id) {
  // Ownership is checked first, so an unknown session or attachment gets its own error and only a
  // valid one is told that local AI is not configured.
  QS_TRY(local_setup::owner(setup_env(env), reference, attachment_id));
  return core::fail(std::string(local_setup::kNotConfigured));
}

core::Result<Json> review(const Env& env, const SessionReference& reference,
                          const std::string& attachment_id) {
  return start(env, reference, attachment_id);
}

// Only a review retains a live request, and review ends at the online binding while local AI
// validation is off: a request retained anyway is refused, its record closed as failed.
core::Result<Json> within(const Env&, core::Instant, const Sending&) {
  return core::fail(std::string(local_setup::kNotConfigured));
}

#else

// Returns a function that loads the account counter anew on each call. It captures the counter's
// handle and not env, so it does not depend on how long the command's environment lives.
local_ai_owner::AccountGeneration account_of(const Env& env) {
  return [counter = env.authority.identity.client.generation_handle()] {
    return counter->load(std::memory_order_acquire);
  };
}

// The attempts' clock: the command's when it brings one, else the system's.
std::shared_ptr<core::Clock> clock_of(const Env& env) {
  if (env.context != nullptr && env.context->clock) return env.context->clock;
  // The deleter does nothing because the system clock is not owned here; the shared_ptr only gives
  // it the type the attempts expect.
  return std::shared_ptr<core::Clock>(&core::system_clock(), [](core::Clock*) {});
}

// Runs the work on the blocking pool and waits for its result. The closures passed below capture
// env by reference, so they rely on this wait and must not be turned into detached work.
template <class F>
auto on_blocking_pool(const Env& env, F work, std::string_view failed) {
  return env.authority.identity.runtime.spawn_blocking(std::move(work), std::string(failed))
      .join();
}

// Starts the runtime for the selected attachment. Ownership and selection are checked on the
// calling thread; the worker then verifies the attachment, starts the runtime, verifies once more
// and proves that a lease can be had.
core::Result<Json> start(const Env& env, const SessionReference& reference,
                         const std::string& attachment_id) {
  const Binding binding = QS_TRY(local_setup::owner(setup_env(env), reference, attachment_id));
  QS_TRY(env.local_ai->check_selection(binding, attachment_id));
  auto data = env.app.application_data_folder();
  if (!data) return core::fail(std::string(kRuntimeStorage));
  const std::filesystem::path folder = *data / std::string(kRuntimeFolder);
  const auto generation = account_of(env);
  return on_blocking_pool(
      env,
      [&env, binding, attachment_id, folder, generation]() -> core::Result<Json> {
        {
          // The inner scope gives the session handle back before the start, so it is not held
          // while the runtime comes up.
          const auto session = QS_TRY(env.host->get(binding));
          QS_TRY(session->verify_local_attachment(attachment_id));
        }
        QS_TRY(env.local_ai->start(folder, binding, attachment_id, generation));
        // The terminal may have gone while the runtime came up: stop the runtime only while
        // this terminal is still the selected one.
        auto still = [&]() -> core::Status {
          const auto session = QS_TRY(env.host->get(binding));
          return session->verify_local_attachment(attachment_id);
        }();
        if (!still) {
          if (env.local_ai->check_selection(binding, attachment_id)) env.local_ai->disable();
          return std::unexpected(std::move(still).error());
        }
        {
          // This lease only proves that the runtime answers for this binding and is released at
          // the end of the scope; a review takes its own.
          const auto lease = QS_TRY(env.local_ai->lease(binding, attachment_id, generation));
          QS_TRY(lease.check());
        }
        Json answer = Json::object();
        answer["runtime_ready"] = true;
        // Start asks no policy, so these two values are constants: a ready runtime does not mean
        // that a request may be sent.
        answer["policy_state"] = "not_checked";
        answer["request_authorized"] = false;
        return answer;
      },
      kStartWorker);
}

// Turns the current live state of the session into one retained request with a fixed question. The
// provider profile is fetched on the calling thread, while capture, request building and the
// journal run on the blocking pool. The request is only retained; sending it takes a separate
// action with the returned ticket.
core::Result<Json> review(const Env& env, const SessionReference& reference,
                          const std::string& attachment_id) {
  const Binding binding = QS_TRY(local_setup::owner(setup_env(env), reference, attachment_id));
  const auto generation = account_of(env);
  // Taken before the profile is fetched, so a runtime that is not up is refused without a request
  // for the profile.
  auto lease = QS_TRY(env.local_ai->lease(binding, attachment_id, generation));
  auto profile = QS_TRY(terminal_provider::selected_profile(
      env.authority.identity.client, reference.origin, reference.scope,
      terminal_provider::local_setup::kProviderId, local_setup::kModelId,
      local_setup::kCapability, env.cancel));
  auto counter = env.authority.identity.client.generation_handle();
  return on_blocking_pool(
      env,
      [&env, binding, lease = std::move(lease), profile = std::move(profile), attachment_id,
       counter, clock = clock_of(env)]() mutable -> core::Result<Json> {
        // The profile fetch and the wait for a pool thread lie between taking the lease and using
        // it, so it is checked again before the capture.
        QS_TRY(lease.check());
        auto& host = *env.host;
        // The three calls feed each other: the compiled preview goes into prepare, and what
        // prepare returns is both reviewed and later retained. The first preview is used for
        // nothing else.
        const auto preview = QS_TRY(context_live::compile(host, binding, attachment_id));
        auto prepared = QS_TRY(context_live::prepare(host, binding, preview, profile));
        auto reviewed = QS_TRY(context_live::review(
            host, binding, prepared, profile, kQuestion,
            [](const Binding& b, const ContextPreview& p,
               const terminal_provider::SelectedProfile& d, std::string_view q) {
              return context_inference::review(b, p, d, q);
            }));
        // From here until the request owner holds it, a refusal drops the attempt, which
        // cancels it and wakes its waiters.
        auto [runtime, cancel] = QS_TRY(context_diagnosis_runtime::DiagnosisRuntime::start(
            binding, counter, reviewed.review_id, std::chrono::seconds(120), clock));
        // The ticket joins the id of the review with the generation of the attempt just started,
        // so it names this one attempt.
        const ReviewTicket ticket{.review_id = reviewed.review_id,
                                  .generation = runtime.generation()};
        const Json wire = reviewed.wire_request.to_json();
        if (!wire.is_object()) return core::fail(std::string(kMetadataInvalid));
        auto data = env.app.application_data_folder();
        if (!data) return core::fail(std::string(kAuditStorage));
        const std::filesystem::path journals = *data / std::string(kJournalFolder);
        // Checked before the journal is created, since the journal records this digest next to the
        // payload digest; the read below would otherwise run on a missing or non-string value.
        if (!wire.contains("body_digest") || !wire["body_digest"].is_string())
          return core::fail(std::string(kDigestMissing));
        // Created before the request is retained, so a retained request already has its record; if
        // retaining is refused, retain_journaled closes that record as failed.
        auto journal = QS_TRY(local_ai_journal::Journal::create(
            journals.string(), binding, {ticket.review_id, ticket.generation},
            reviewed.payload_digest, wire["body_digest"].get<std::string>()));
        // Copied because prepared is moved into the owner on the next line, while the answer still
        // has to show it.
        const ContextPreview kept = prepared;
        Json answer = QS_TRY(retain_journaled(*env.reviews, journal, std::move(prepared),
                                              std::move(reviewed), std::move(runtime),
                                              std::move(cancel)));
        // A send needs the lease and marks its outcome in the journal, so the request may not stay
        // retained with only one of them. The lease is attached only if the journal was, and if
        // either fails the request is cancelled and the first error returned.
        auto attached = env.reviews->attach_journal(binding, ticket, std::move(journal));
        if (attached) attached = env.reviews->attach_live(binding, ticket, std::move(lease));
        if (!attached) {
          (void)env.reviews->cancel(binding, ticket);
          return std::unexpected(std::move(attached).error());
        }
        answer["preview"] = to_json(kept);
        return answer;
      },
      kCaptureWorker);
}

// Carries one send from acknowledgement to answer: record the acknowledgement, check policy, have
// the person confirm, check policy again, record the consumption, send to the local runtime, then
// check policy a last time before the answer is released. Any failure ends it without a retry. It
// dereferences env.context, so within has to have ruled out null.
core::Result<Json> deliver(const Env& env, const Sending& s) {
  auto& reviews = *env.reviews;
  const Binding& binding = s.binding;
  const ReviewTicket& ticket = s.ticket;

  // The person acknowledged exactly this request and the service recorded it.
  const Json acknowledged =
      QS_TRY(request_consent::run(*env.context, env.window, s.reference, ticket, "acknowledge"));
  // The pointer stays null when the reply is not an object or has no state, which keeps the lookup
  // off a missing key. Both {} and {"state": "pending"} therefore end in kNotRecorded; only the
  // exact string "recorded" goes on.
  const Json* state =
      acknowledged.is_object() && acknowledged.contains("state") ? &acknowledged["state"] : nullptr;
  if (state == nullptr || !state->is_string() || state->get<std::string>() != "recorded")
    return core::fail(std::string(kNotRecorded));
  // The runtime may have been stopped while the service was answering, so the lease is checked
  // after this exchange and again after the later ones.
  QS_TRY(s.lease->check());

  // Policy is asked before the confirmation, so a refused request never shows the dialog.
  QS_TRY(live_policy::dispatch(env, s.reference, binding, s.attachment_id, ticket));
  auto confirmation = QS_TRY(reviews.begin_send_confirmation(binding, ticket));
  if (env.window.label() != send_consent::kMainWindow)
    return core::fail(std::string(send_consent::kStale));
  QS_TRY(confirmation.state()->check(confirmation.state()->identity, send_consent::Stage::open));
  // The confirmation is moved in and cannot be used again. The permit it yields is shown to
  // local_consumption and then moved into the send, so one confirmation covers one send.
  send_consent::SendPermit permit =
      QS_TRY(send_consent::SendConfirmation::confirm(std::move(confirmation), env.app, env.window));

  // The policy that authorises this send, held to its end.
  const std::shared_ptr<const live_policy::DispatchCheck> check =
      QS_TRY(live_policy::dispatch(env, s.reference, binding, s.attachment_id, ticket));
  QS_TRY(s.lease->check());
  auto consumption = QS_TRY(reviews.local_consumption(binding, ticket, permit));

  // The service records the consumption; an account change on either side of the post stops it.
  const auto posted = QS_TRY(consumption.request());
  Json reply = QS_TRY(live_policy::consent_post(env, posted, kConsumptionLimit));
  // The consumption is recorded before anything goes to the runtime. A failure after this point
  // leaves it recorded with no answer delivered, and since send cancels the ticket, another try
  // needs a new review.
  const auto consumed = QS_TRY(
      local_consumption::LocalConsumption::acknowledge(std::move(consumption), std::move(reply)));
  QS_TRY(check->after_consume(consumed, env, s.reference, binding, s.attachment_id, ticket));

  auto prepared = QS_TRY(reviews.prepare_response_send(binding, ticket));
  // Handed to the local send, which may run them at any of its steps; each holds what it needs.
  auto sources = [e = &env, binding, ticket, lease = s.lease, check]() -> core::Status {
    // A stopped runtime ends the gate here, before the sources are looked at.
    QS_TRY(lease->check());
    return check->sources(*e, binding, ticket);  // the target snapshot, then the live sources
  };
  auto policy = [e = &env, binding, ticket, check]() -> core::Status {
    return check->gate(*e, binding, ticket);
  };
  // The same policy check serves as dispatch gate and connection gate. Owner and ticket go in as
  // plain pointers and the gates point at env, so the local send must be done with them by the
  // time it returns. The spawner captures app by value.
  network::LocalSendInputs inputs{.owner = &reviews,
                                  .ticket = &ticket,
                                  .lease = s.lease,
                                  .dispatch_gate = policy,
                                  .live_gate = std::move(sources),
                                  .connection_gate = policy,
                                  .spawn_blocking = [app = env.app](std::function<void()> work) {
                                    app.spawn_blocking(std::move(work));
                                  }};
  auto response = QS_TRY(
      network::PreparedSend::send_local(std::move(prepared), std::move(permit), std::move(inputs)));

  // The policy that authorised the send must still hold for its answer.
  const auto fetched =
      QS_TRY(live_policy::fetch(env, s.reference, binding, s.attachment_id, ticket, &consumed));
  // Target and policy must equal those held since before the send. If the policy changed while the
  // runtime was answering, the response is discarded although the request has already run.
  if (!(fetched.target == check->fetched.target) ||
      !live_policy::same(fetched.policy, check->fetched.policy))
    return core::fail(std::string(kAuthorityChanged));
  QS_TRY(live_policy::delivery(env, binding, ticket, fetched, consumed));
  QS_TRY(s.lease->check());
  // The response is moved to the request owner, which builds the final answer; deliver keeps no
  // copy.
  return reviews.complete_live(*env.host, binding, ticket,
                               context_response::ResponseInput::owned(std::move(response)));
}

// The send under the retained request's deadline: one cancel flag, raised by the command's own
// or when the deadline passes, reaches every service request and wait of the send. A send still
// running at the deadline ends with the lifetime sentence whatever it was doing.
core::Result<Json> within(const Env& env, core::Instant deadline, const Sending& s) {
  // The acknowledgement needs the command's context, and a copy of it is made below, so a null one
  // is refused first.
  if (env.context == nullptr) return core::fail(std::string(kOwnersUnavailable));
  const auto clock = clock_of(env);
  const core::CancelFlag flag;
  // Stays empty when the command brings no flag, and then only the alarm can raise the new one.
  // Both wakeups are locals so that they last until deliver has returned.
  core::Wakeup forward;
  if (env.cancel != nullptr) forward = env.cancel->on_raise([flag] { flag.raise(); });
  const core::Wakeup alarm = clock->alarm_at(deadline, [flag] { flag.raise(); });
  // Copied so that the new flag can be put in without altering the caller's context. Env carries
  // its own pointer to the context, so both must be redirected; otherwise the acknowledgement,
  // which receives only the context, would miss the deadline.
  ContextEnv context = *env.context;
  context.cancel = &flag;
  Env bounded = env;
  bounded.cancel = &flag;
  bounded.context = &context;
  auto result = deliver(bounded, s);
  // Only a failure is replaced; an answer that arrives late is still returned. The deadline itself
  // counts as passed: with a deadline at second 120, a failure at 119 keeps its own error and one
  // at 120 gets the lifetime sentence.
  if (!result && !(clock->now() < deadline)) return core::fail(std::string(kLifetimeExceeded));
  return result;
}

#endif

// Asks the owner whether the retained request still matches the live session, after checking that
// its lease holds. Unlike send, it does not cancel the ticket afterwards.
core::Result<Json> freshness(const Env& env, const SessionReference& reference,
                             const ReviewTicket& ticket) {
  const Binding binding = QS_TRY(cached(env.authority, reference));
  const auto lease = QS_TRY(env.reviews->live(binding, ticket));
  QS_TRY(lease->check());
  return env.reviews->live_freshness(*env.host, binding, ticket);
}

}  // namespace

// Retains the request and closes the journal as failed if the owner refuses. The journal is not
// attached to the owner yet, so a later mark through the ticket could not reach it. It is taken by
// reference because the caller attaches it on success, and the mark's own result is dropped in
// favour of the refusal.
core::Result<Json> retain_journaled(context_request_ownership::NativeRequestReviews& reviews,
                                    local_ai_journal::Journal& journal, ContextPreview preview,
                                    context_inference::RequestReview review,
                                    context_diagnosis_runtime::DiagnosisRuntime runtime,
                                    context_diagnosis_runtime::CancelHandle cancel) {
  auto answer =
      reviews.retain(std::move(preview), std::move(review), std::move(runtime), std::move(cancel));
  if (!answer) (void)journal.mark(local_ai_journal::Outcome::failed);
  return answer;
}

// Parses the tagged JSON into one action. The index is the position of the tag in kKinds, so the
// cases must keep the order of that list: 0 is Select, 5 is Cancel.
core::Result<LiveAction> LiveAction::read(const Json& value) {
  const std::size_t index =
      QS_TRY(tagged::variant_index(value, "internally tagged enum LiveAction", kKinds));
  switch (index) {
    case 0:
      return attachment_variant<Select>(value, "struct variant LiveAction::Select");
    case 1:
      return attachment_variant<Start>(value, "struct variant LiveAction::Start");
    case 2:
      return A{QS_TRY(tagged::bare_variant<Disable>(value, "struct variant LiveAction::Disable"))};
    case 3:
      return attachment_variant<Review>(value, "struct variant LiveAction::Review");
    // Send is the one variant with two fields, so it fills its struct here instead of using the
    // helpers above.
    case 4: {
      auto v = QS_TRY(variant_fields<Send>(value, "struct variant LiveAction::Send",
                                           {"attachment_id", "ticket"}, [](record::Reader& r) {
                                             Send s;
                                             s.attachment_id = r.string("attachment_id");
                                             s.ticket = r.required("ticket", read_ticket);
                                             return s;
                                           }));
      return A{std::move(v)};
    }
    case 5:
      return ticket_variant<Cancel>(value, "struct variant LiveAction::Cancel");
    // Stands for Freshness at index 6. A kind appended to kKinds would also land here until it
    // gets a case of its own.
    default:
      return ticket_variant<Freshness>(value, "struct variant LiveAction::Freshness");
  }
}

// Resolves a reference to its binding through the remembered authorities, after validating the
// parts used for the lookup. Select, send, cancel and freshness begin with it; start and review go
// through local_setup::owner instead.
core::Result<Binding> cached(const AuthorityContext& authority,
                             const SessionReference& reference) {
  QS_TRY(reference.validate());
  return authority.authorities.local_recording_authority(
      reference.origin, reference.scope.tenant_id, reference.scope.workspace_id,
      reference.device_id, reference.session_id);
}

core::Result<Json> run(const Env& env, const SessionReference& reference,
                       const LiveAction& action) {
  // The owners are pointers that may be null, and the handlers below dereference them without
  // asking, so this check has to stay first.
  if (env.host == nullptr || env.local_ai == nullptr || env.reviews == nullptr)
    return core::fail(std::string(kOwnersUnavailable));
  if (auto* a = action.as<A::Select>()) return select(env, reference, a->attachment_id);
  if (auto* a = action.as<A::Start>()) return start(env, reference, a->attachment_id);
  // Disable resolves no binding, so it also works when the session can no longer be found.
  if (action.as<A::Disable>()) {
    drop_live(env, true);
    return Json{{"state", "unavailable"}};
  }
  if (auto* a = action.as<A::Review>()) return review(env, reference, a->attachment_id);
  if (auto* a = action.as<A::Send>()) return send(env, reference, *a);
  if (auto* a = action.as<A::Cancel>()) return cancel(env, reference, a->ticket);
  // Freshness is the one kind left after the six above, which is why the pointer is used without a
  // test.
  return freshness(env, reference, action.as<A::Freshness>()->ticket);
}

}  // namespace terminal::ipc::live_ipc

namespace terminal::ipc {

// Routes the four assistant actions. The personal and live ones carry a nested action that is
// parsed here by their own module before it runs. Callers must pass one of these four kinds,
// because the last branch takes whatever remains as ReadLocalAiSetup and dereferences it
// unchecked.
core::Result<core::json::Value> assistant_action(const ContextEnv& env,
                                                 const platform::CallingWindow& window,
                                                 const SessionReference& reference,
                                                 const ContextAction& action) {
  using C = ContextAction;
  if (auto* personal = action.as<C::PersonalAi>()) {
    const auto nested = QS_TRY(personal_ipc::PersonalAction::read(personal->action));
    const auto personal_env = QS_TRY(personal_ipc::Env::from(env.app, env.authority));
    return personal_ipc::run(personal_env, reference, personal->attachment_id, nested);
  }
  if (auto* live = action.as<C::LocalAi>()) {
    const auto nested = QS_TRY(live_ipc::LiveAction::read(live->action));
    auto& state = env.app.shared_state();
    // try_get may yield null for an owner; run answers that with kOwnersUnavailable. The context
    // is a pointer to env and is used only while this call lasts.
    const live_ipc::Env live_env{.authority = env.authority,
                                 .app = env.app,
                                 .cancel = env.cancel,
                                 .host = state.try_get<session::Host>(),
                                 .local_ai = state.try_get<local_ai_owner::LocalAiOwner>(),
                                 .reviews = env.reviews,
                                 .window = window,
                                 .context = &env};
    return live_ipc::run(live_env, reference, nested);
  }
  const local_setup::Env setup{.authority = env.authority,
                               .host = env.app.shared_state().try_get<session::Host>(),
                               .cancel = env.cancel};
  // Both setup actions go through the same function; the last argument is true to prepare and
  // false to read.
  if (auto* prepare = action.as<C::PrepareLocalAiSetup>())
    return local_setup::run(setup, reference, prepare->attachment_id, true);
  const auto* read = action.as<C::ReadLocalAiSetup>();
  return local_setup::run(setup, reference, read->attachment_id, false);
}

}  // namespace terminal::ipc
