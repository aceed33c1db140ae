/*
 * Takes the completed result of a retained request and turns it into a signed proposal, passing
 * one Task through a fixed sequence of checks. prepare validates the arguments, takes the guard
 * and fills the Task; owned_prepare does the work; stage and signed_answer form the reply. Service
 * reads run on the calling thread, while key loading, executable inspection and store access run
 * in blocking workers joined one after another. Authority, destination and consent are proved both
 * before and after the slower reads, so a change in between ends the preparation before anything
 * is signed.
 */
#include "assistant/ipc/context_proposal_ipc.h"

#include <atomic>
#include <exception>
#include <optional>

#include "assistant/context/context_compile.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/graph_sources.h"
#include "assistant/request/context_provider_consent.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "provider/registry_fetch.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::ipc::request_proposal {
namespace {

using Json = core::json::Value;
namespace ownership = context_request_ownership;
namespace consent = context_provider_consent;
using request_common::FlightLease;

// Set through acquire_lease and cleared when the last copy of the lease is destroyed, so no path
// here resets it by hand.
std::atomic<bool> g_preparing{false};

// The preparation's own view of the command: it is never cancelled once started, so no service
// call of it watches the command's cancel flag.
struct Task {
  ContextEnv env;
  SessionReference reference;
  ReviewTicket ticket;
  context_proposal::HumanSelection selection;
  // Copied rather than moved into each worker, so a worker that outlives this Task still keeps the
  // guard set.
  FlightLease lease;
  // The binding remembered when the request was opened; each later authority check must reproduce
  // exactly this value.
  Binding binding;
  // Borrowed, and captured by workers as a plain pointer, so the owner must outlive them.
  // request_common::open has already refused null.
  ownership::NativeRequestReviews* owner = nullptr;
};

core::Result<Json> get(const Task& t, const std::string& route) {
  return t.env.client().terminal_json(t.reference.origin, route, std::nullopt, nullptr);
}

core::Status fresh(const Task& t) {
  return request_common::fresh_authority(t.env, t.reference, t.binding, kRequesterChanged);
}

// Only success matters here: the profile that recheck_selected returns is dropped, and its error
// is passed on.
core::Status recheck_destination(const Task& t, const ownership::ResultMetadata& metadata) {
  QS_TRY(terminal_provider::recheck_selected(t.env.client(), t.reference.origin,
                                             t.reference.scope, metadata.destination, nullptr));
  return {};
}

// The service must report the retained consent as consumed.
core::Status consumed(const Task& t) {
  const consent::ConsentProof proof = QS_TRY(t.owner->result_consent(t.binding, t.ticket));
  const Json* id = consent::member(proof.intent, "consent_id");
  // Only the canonical form goes into a route: it names one record and stays in its segment.
  if (id == nullptr || !id->is_string() || !core::is_canonical_uuid(id->get<std::string>()))
    return core::fail(std::string(kConsentIdentity));
  Json record = QS_TRY(get(t, QS_TRY(t.reference.scope.path()) + "/providers/consents/" +
                                  id->get<std::string>()));
  // The raw record is not judged directly. checked_outcome receives it with the ticket and the
  // retained proof, and only the state it returns decides.
  const consent::ConsentOutcome outcome =
      QS_TRY(consent::checked_outcome(t.ticket, proof, std::move(record)));
  if (outcome.state != "consumed") return core::fail(std::string(kNotConsumed));
  // Asked again because the service read takes time, and a review or a cancel, which do not take
  // this guard, can change what the owner retains meanwhile.
  QS_TRY(t.owner->result_metadata(t.binding, t.ticket));
  return {};
}

// Looks for the device under its scope, device id, owner and public key text together, so the id
// alone is not enough. A reply whose list is absent, empty or not an array gives the same error as
// a changed key.
core::Status enrolled(const Task& t, const terminal_identity::DeviceIdentity& identity) {
  const Json devices = QS_TRY(get(t, QS_TRY(t.reference.scope.path()) + "/devices"));
  const Json* list = consent::member(devices, "devices");
  if (list == nullptr || !list->is_array() || list->empty() ||
      !terminal_proposal::lists_device(devices, t.reference.scope, t.binding.device_id,
                                       identity.owner_id,
                                       terminal_identity::public_key_text(identity.key)))
    return core::fail(std::string(kDeviceKeyChanged));
  return {};
}

// Returns the whole target reply for staging, once the owner in its binding equals the owner of
// the local device identity. A reply with no binding or no owner counts as a changed session.
core::Result<Json> session_target(const Task& t, const terminal_identity::DeviceIdentity& identity) {
  Json target = QS_TRY(get(t, QS_TRY(t.reference.scope.path()) + "/sessions/" +
                                  t.binding.session_id + "/target"));
  const Json* binding = consent::member(target, "binding");
  const Json* owner = binding ? consent::member(*binding, "owner_id") : nullptr;
  // The type test has to precede get_ref, which needs the value to be a string.
  if (owner == nullptr || !owner->is_string() ||
      owner->get_ref<const std::string&>() != identity.owner_id)
    return core::fail(std::string(kSessionChanged));
  return target;
}

// Proves the account first, then gathers the inputs, then proves the changeable facts again and
// stages. It owns its Task, so the last worker can move the selection out of it.
core::Result<Json> owned_prepare(Task t) {
  const ownership::ResultMetadata metadata = QS_TRY(t.owner->result_metadata(t.binding, t.ticket));
  QS_TRY(fresh(t));
  auto data = t.env.app.application_data_folder();
  if (!data) return core::fail(std::string(kContextAppData));

  auto key_worker = t.env.app.runtime().spawn_blocking(
      [lease = t.lease, owner = t.owner, identifier = t.env.app.application_identifier(),
       binding = t.binding, ticket = t.ticket, data = *data,
       store = &t.env.credentials()]() -> core::Result<core::SecretBytes> {
        // The worker may start some time after it was queued, so the result is confirmed again
        // before the key is loaded.
        QS_TRY(owner->result_metadata(binding, ticket));
        return capture_keys::load_workspace_key(identifier, binding,
                                                (data / "terminal-keys").string(),
                                                capture_keys::Create::no, *store);
      },
      std::string(kKeyWorker));
  core::SecretBytes key = QS_TRY(key_worker.join());

  terminal_identity::DeviceIdentity identity = QS_TRY(terminal_identity::existing_identity(
      t.env.authority.identity, t.reference.origin, t.reference.scope));
  // Without this test the answer could be signed with the device key of a different owner than the
  // one in the remembered binding.
  if (identity.owner_id != t.binding.owner_id) return core::fail(std::string(kAccountChanged));
  QS_TRY(fresh(t));
  QS_TRY(recheck_destination(t, metadata));
  QS_TRY(consumed(t));
  QS_TRY(enrolled(t, identity));
  QS_TRY(t.owner->result_metadata(t.binding, t.ticket));
  Json target = QS_TRY(session_target(t, identity));
  Json policies = QS_TRY(get(t, QS_TRY(t.reference.scope.path()) + "/policies"));
  context::FactMap facts = QS_TRY(
      graph_sources(t.env.client(), t.reference, t.binding, metadata.request.sources, nullptr));
  QS_TRY(t.owner->result_metadata(t.binding, t.ticket));

  auto executable_worker = t.env.app.runtime().spawn_blocking(
      [lease = t.lease]() { return terminal_proposal::inspect_executable(); },
      std::string(kExecutableWorker));
  std::string digest = QS_TRY(executable_worker.join());

  // The reads and the executable inspection above may have lasted long enough for access,
  // destination or consent to change. These are the last service calls of this function; what
  // follows works on the values already gathered.
  QS_TRY(fresh(t));
  QS_TRY(recheck_destination(t, metadata));
  QS_TRY(consumed(t));

  // Key, facts and staging inputs are moved in because nothing after the spawn needs them. The
  // lambda then owns them for as long as the worker runs.
  auto source_worker = t.env.app.runtime().spawn_blocking(
      [lease = t.lease, owner = t.owner, binding = t.binding, ticket = t.ticket, data = *data,
       key = std::move(key), facts = std::move(facts),
       inputs = StagingInputs{.selection = std::move(t.selection),
                              .target = std::move(target),
                              .policies = std::move(policies),
                              .executable_digest = std::move(digest),
                              .key = std::move(identity.key)},
       clock = &t.env.app.runtime().clock()]() -> core::Result<Json> {
        const auto folders = QS_TRY(request_common::AccountFolders::of(data, binding));
        // The store context points at the captured key and facts instead of copying them, so it
        // must not be kept beyond this worker body.
        const context::StoreContext stores = folders.store(binding, key, facts);
        return owner->with_result_with_store(
            binding, ticket, stores,
            [&](const ownership::CompletedResult& result,
                const consent::ConsentProof& proof) -> core::Result<Json> {
              // Read inside the owner's callback, so the proposal carries the time of staging and
              // not the time the worker was queued.
              const auto now = terminal_identity::unix_seconds(*clock);
              if (!now) return core::fail(std::string(kInvalidClock));
              return stage(result, proof, inputs, *now);
            });
      },
      std::string(kSourceWorker));
  return source_worker.join();
}

}  // namespace

core::Result<FlightLease> acquire_lease() {
  return FlightLease::acquire(g_preparing, kPreparing);
}

// The canonical text must be made before request is moved into the answer. That text is not
// returned, so whoever verifies the signature has to derive it again from the request member.
core::Result<Json> signed_answer(Json request, const core::ed25519::KeyPair& key) {
  const std::string text = QS_TRY(terminal_identity::canonical_limited(request, kSignedBound));
  Json answer = Json::object();
  answer["request"] = std::move(request);
  answer["signature"] = terminal_identity::sign_text(key, terminal_proposal::review_text(text));
  return answer;
}

// Clock, target, policies and digest all arrive as arguments, so this step fetches nothing itself.
// If the proposal is refused, it returns before the key is used.
core::Result<Json> stage(const ownership::CompletedResult& result,
                         const consent::ConsentProof& proof, const StagingInputs& inputs,
                         std::uint64_t now) {
  Json request = QS_TRY(context_proposal::prepare(result.candidate, proof, inputs.selection,
                                                  inputs.target, inputs.policies,
                                                  inputs.executable_digest, now));
  return signed_answer(std::move(request), inputs.key);
}

core::Result<Json> prepare(const ContextEnv& env, const SessionReference& reference,
                           const ReviewTicket& ticket, context_proposal::HumanSelection selection) {
  // open repeats these two checks; making them here puts their errors ahead of one about the
  // selection.
  QS_TRY(reference.validate());
  QS_TRY(ReviewTicket::validate(ticket));
  QS_TRY(context_proposal::HumanSelection::validate(selection));
  const request_common::Opened opened =
      QS_TRY(request_common::open(env, reference, ticket, ownership::kResultOwnerUnavailable));
  // Asked before the guard is taken, so a ticket without a usable result gets the owner's error
  // and never occupies the single slot.
  QS_TRY(opened.owner->result_metadata(opened.binding, ticket));
  FlightLease lease = QS_TRY(acquire_lease());

  Task task{.env = env,
            .reference = reference,
            .ticket = ticket,
            .selection = std::move(selection),
            .lease = std::move(lease),
            .binding = opened.binding,
            .owner = opened.owner};
  // Changes only the Task's own copy of the environment; the caller's cancel flag stays in place.
  task.env.cancel = nullptr;
  // The preparation runs on this call's own network thread: it waits only on the service and
  // on its blocking workers, and ends on its own whatever happens to the call.
  try {
    return owned_prepare(std::move(task));
  } catch (const std::exception&) {
    // The exception's own text is dropped and the caller gets a fixed sentence. Unwinding has
    // already destroyed the Task's lease, so the guard is free unless a worker still holds a copy.
    return core::fail(std::string(kController));
  }
}

}  // namespace terminal::ipc::request_proposal
