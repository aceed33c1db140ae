/*
 * Collects the service's current records for a runbook step, checks them together and signs the
 * result with the device key. `prepare` builds the request for a step command;
 * `terminal_runbook_grant_prepare` builds the grant request for a command already on record, with
 * `current_source_request` doing its reads. Both follow one path: local checks, identity, device
 * list, records, executable digest, clock, reviews, then the signature. Both note the client's
 * account generation before loading the identity and compare it after the last read, so a change
 * of account in between ends without a signature. The evidence handed to the checks borrows from
 * local values and is good just for that call.
 */
#include "runbook/terminal_runbook_prepare.h"

#include <utility>

#include "core/uuid.h"
#include "runbook/json_checks.h"

namespace terminal_runbook {
namespace {

using core::json::member;
using namespace terminal_runbook::json_checks;

constexpr std::string_view kInspectionUnavailable = "Diagnostic inspection unavailable.";
constexpr std::string_view kInvalidClock = "Invalid clock.";

// Gives each read its own limit and the shared cancel flag, so one cancellation reaches whichever
// read is under way.
core::Result<Value> read(const PrepareEnv& env, std::string_view origin, const std::string& route,
                         std::uint64_t limit) {
  return env.identity.client.terminal_json_limited(origin, route, limit, env.cancel);
}

// The executable's digest from the blocking pool; `unavailable` when its job cannot be joined.
core::Result<std::string> inspected(const PrepareEnv& env, std::string_view unavailable) {
  // The target is captured by value, so the job does not reach back into `env` from another
  // thread.
  auto job = env.identity.runtime.spawn_blocking(
      [target = env.inspection] { return terminal_proposal::inspect_executable(target); },
      std::string(unavailable));
  return job.join();
}

}  // namespace

// With scope path P, runbook R and revision 3 this gives P/runbooks/R/revisions/3. The ids are
// inserted without escaping, so the source has to pass its `check()` first, as the callers here
// arrange.
core::Result<std::string> revision_path(const Scope& scope, const Source& source) {
  return QS_TRY(scope.path()) + "/runbooks/" + source.runbook_id + "/revisions/" +
         std::to_string(source.runbook_revision);
}

// Extends the revision path: step S with command index 0 adds /steps/S/commands/0. The
// preparation, compensation and dependency routes are built on it.
core::Result<std::string> command_path(const Scope& scope, const Source& source) {
  return QS_TRY(revision_path(scope, source)) + "/steps/" + source.step_id + "/commands/" +
         std::to_string(source.command_index);
}

// Finds the step named by `source` in the entry's manifest and fetches its packet if it lists
// dependencies. The packet comes back unreviewed; callers pass it to `checked_dependency_review`
// before relying on it.
core::Result<std::optional<Value>> dependency_packet(desktop_api::DesktopApiClient& client,
                                                     std::string_view origin, const Scope& scope,
                                                     std::string_view actor_id,
                                                     const Value& entry, const Value& source,
                                                     const core::CancelFlag* cancel) {
  // The steps lie inside `entry`, so the reference and the `step` pointer below are valid as long
  // as `entry` is.
  const Value& steps = *QS_TRY(checked_entry(entry, scope, actor_id));
  auto read_source_value = read_source(source);
  if (!read_source_value) return refuse("packet_source");
  // Borrows the check of a full selection to validate the source. The proposal, timeout and output
  // limit are fillers that give the check a complete object and are not used afterwards.
  const Selection probe{.source = std::move(*read_source_value),
                        .proposal_id = std::string(kPlaceholderProposal),
                        .timeout_seconds = 1,
                        .output_limit_bytes = 1};
  // Has to come before `command_path`, which puts the source's ids straight into a route.
  QS_TRY(probe.check());
  const Value* step = nullptr;
  // The first step with this id is used; a later duplicate would be ignored.
  for (const Value& candidate : steps)
    if (is_text(member(candidate, "step_id"), probe.source.step_id)) {
      step = &candidate;
      break;
    }
  if (!step) return refuse("packet_step");
  // A step without dependencies gives an empty optional and sends no request. Callers then build
  // no dependency review and pass a null pointer on.
  if (member(*step, "dependencies").empty()) return std::optional<Value>();
  const std::string route = QS_TRY(command_path(scope, probe.source)) + "/dependencies";
  return std::optional<Value>(
      QS_TRY(client.terminal_json_limited(origin, route, kDependenciesLimit, cancel)));
}

// Returns an object with the request and its signature. It stores nothing itself, so after a
// refusal or failed read the caller can simply start again.
core::Result<Value> prepare(const PrepareEnv& env, std::string_view window_label,
                            std::string_view origin, const Scope& scope,
                            std::string_view device_id, std::string_view session_id,
                            const Selection& selection,
                            const std::optional<compensations::CompensationSelection>& compensation) {
  auto& client = env.identity.client;
  if (window_label != "main") return refuse("window");
  // The selection, scope and ids are checked before the first read, because they become parts of
  // routes.
  QS_TRY(selection.check());
  const std::string path = QS_TRY(scope.path());
  if (!uuid(device_id) || !uuid(session_id)) return refuse("caller_ids");
  // Taken before the identity is loaded. Taken after it, a change of account during loading would
  // go unnoticed by the comparison before signing.
  const std::uint64_t generation = client.account_generation();
  const auto identity = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  const std::string& actor = identity.owner_id;

  // Kept for the whole call: it first ties `device_id` to the loaded key, and the dependency and
  // compensation reviews later judge their evidence against the same list.
  const Value devices = QS_TRY(read(env, origin, path + "/devices", kDevicesLimit));
  QS_TRY(checked_device(devices, scope.tenant_id, scope.workspace_id, actor, device_id,
                        terminal_identity::public_key_text(identity.key)));

  const Value revision =
      QS_TRY(read(env, origin, QS_TRY(revision_path(scope, selection.source)), kRevisionLimit));
  // Checked first because the next line takes a reference to the member. `entry` points into
  // `revision`, which therefore has to stay alive and unmoved until the request is built.
  if (!fields(revision, {"entry"})) return refuse("revision_reply");
  const Value& entry = revision["entry"];

  const std::string command = QS_TRY(command_path(scope, selection.source));
  // A compensating step uses a different route, naming the grant and receipt it answers to, and
  // its reply carries the compensation beside the preparation.
  const Value step =
      compensation
          ? QS_TRY(read(env, origin,
                        command + "/compensation/" + compensation->grant_id + "/" +
                            compensation->receipt_digest,
                        kCompensationLimit))
          : QS_TRY(read(env, origin, command + "/preparation", kPreparationLimit));
  if (compensation) {
    if (!fields(step, {"preparation", "compensation"})) return refuse("step_reply");
    // The reply must name the very grant and receipt that were asked for, so a snapshot of another
    // compensation is not reviewed in their place.
    const Value& named = at(at(step, "compensation", "snapshot"), "compensation");
    if (!is_text(member(named, "grant_id"), compensation->grant_id) ||
        !is_text(member(named, "receipt_digest"), compensation->receipt_digest))
      return refuse("step_reply_compensation");
  } else if (!fields(step, {"preparation"})) {
    return refuse("step_reply");
  }

  const Value conditions = QS_TRY(read(
      env, origin, QS_TRY(revision_path(scope, selection.source)) + "/conditions",
      kConditionsLimit));
  // The dependency lookup and both reviews take the source as JSON, so it is converted once and
  // they compare against the same value.
  const Value source = selection.source.to_json();
  const auto packet =
      QS_TRY(dependency_packet(client, origin, scope, actor, entry, source, env.cancel));
  const Value target = QS_TRY(read(
      env, origin, path + "/sessions/" + std::string(session_id) + "/target", kTargetLimit));
  const Value policies = QS_TRY(read(env, origin, path + "/policies", kPoliciesLimit));

  // Inspected after the network reads, which keeps the time between measuring the executable and
  // signing its digest short.
  const std::string executable = QS_TRY(inspected(env, kInspectionUnavailable));
  // A single clock reading serves both reviews and the request, so they cannot disagree about what
  // has expired. It follows the reads, so time spent waiting for the service counts against the
  // records.
  const auto now = terminal_identity::unix_seconds(env.identity.runtime.clock());
  if (!now) return core::fail(std::string(kInvalidClock));

  const auto checks = dependency_checks();
  std::optional<dependencies::DependencyReview> dependency;
  // Unmet dependencies are not an error at this point: the review reports them in
  // `prerequisites_met` and goes on to the request check as it is. It also borrows from `packet`,
  // which is declared earlier and so outlives it.
  if (packet)
    dependency = QS_TRY(dependencies::checked_dependency_review(*packet, entry, scope, actor,
                                                               source, devices, *now, checks));
  std::optional<compensations::CompensationReview> review;
  if (compensation)
    review = QS_TRY(compensations::optional_review(compensation, step, scope, actor, source,
                                                   devices, *now, kRefusal));

  // Scope, ids, selection and digest are given as values, but the records are pointers to locals
  // of this function. The evidence must not be kept beyond the call below.
  const RequestEvidence evidence{.scope = scope,
                                 .actor_id = actor,
                                 .device_id = std::string(device_id),
                                 .session_id = std::string(session_id),
                                 .selection = selection,
                                 .entry = &entry,
                                 .preparation = &step["preparation"],
                                 .conditions = &conditions,
                                 .target = &target,
                                 .policies = &policies,
                                 .executable_digest = executable,
                                 .now = *now};
  // A null pointer tells the check that the step has no dependencies, or that no compensation was
  // selected.
  Value request = QS_TRY(checked_request_with_evidence(
      evidence, dependency ? &*dependency : nullptr, review ? &*review : nullptr));

  // Sign only for the account the identity was loaded for.
  if (client.account_generation() != generation) return refuse("account_changed");
  // The text to sign is taken while `request` is still whole; two lines further on it is moved
  // into the reply.
  const std::string text = QS_TRY(signing_payload(request));
  Value prepared = Value::object();
  prepared["request"] = std::move(request);
  prepared["signature"] = terminal_identity::sign_text(identity.key, text);
  return prepared;
}

core::Result<Value> compensation_prepare(const PrepareEnv& env, std::string_view window_label,
                                         std::string_view origin, const Scope& scope,
                                         std::string_view device_id,
                                         std::string_view session_id, const Selection& selection,
                                         const compensations::CompensationSelection& compensation) {
  // `prepare` puts the compensation's grant id and receipt digest into a route without checking
  // them itself, so that is done here first.
  QS_TRY(compensation.check());
  return prepare(env, window_label, origin, scope, device_id, session_id, selection,
                 compensation);
}

}  // namespace terminal_runbook

namespace terminal_runbook_authorization {
namespace {

using core::json::member;
using namespace terminal_runbook::json_checks;
namespace rb = terminal_runbook;

// Callers get the same sentence whatever `why` is; the short reason goes to `rb::refuse`, whose
// own error is dropped.
std::unexpected<std::string> refresh(std::string_view why) {
  (void)rb::refuse(why);
  return core::fail(std::string(kRefresh));
}

}  // namespace

// Rebuilds the grant request for a recorded command from records read now, not from what was seen
// when the command was prepared. The tuple holds the grant request, the command's own issue time
// and the current time; the two times share a type, so their order matters. It neither signs nor
// compares the account generation, which is left to the caller.
core::Result<std::tuple<GrantRequest, std::uint64_t, std::uint64_t>> current_source_request(
    const rb::PrepareEnv& env, std::string_view origin, const Scope& scope,
    std::string_view actor_id, std::string_view device_id, const GrantSelection& selection,
    std::string_view device_public_key, std::string_view request_id) {
  auto& client = env.identity.client;
  const auto read = [&](const std::string& route, std::uint64_t limit) {
    return client.terminal_json_limited(origin, route, limit, env.cancel);
  };
  QS_TRY(selection.check());
  const std::string path = QS_TRY(scope.path());
  if (!uuid(device_id) || !uuid(request_id)) return refresh("caller_ids");

  const Value devices = QS_TRY(read(path + "/devices", rb::kDevicesLimit));
  QS_TRY(rb::checked_device(devices, scope.tenant_id, scope.workspace_id, actor_id, device_id,
                            device_public_key));
  const std::string revision = QS_TRY(rb::revision_path(scope, selection.source));
  // This read steers the later ones: the recorded request says which session's target to fetch and
  // whether a compensation is involved.
  const Value command =
      QS_TRY(read(revision + "/commands/" + selection.proposal_id, rb::kCommandLimit));
  if (!rb::fields(command, {"entry"})) return refresh("command_reply");
  const Value& request = at(command["entry"], "record", "request");
  const Value& session = at(request, "diagnostic", "session_id");
  // The type is tested before `get_ref`, and the id must be a UUID because it becomes part of the
  // target route.
  if (!session.is_string() || !uuid(session.get_ref<const std::string&>()))
    return refresh("command_session");
  const Value runbook = QS_TRY(read(revision, rb::kRevisionLimit));
  if (!rb::fields(runbook, {"entry"})) return refresh("revision_reply");
  const Value& entry = runbook["entry"];

  const Value& version = member(request, "schema_version");
  std::optional<rb::compensations::CompensationSelection> compensation;
  // The recorded version picks the route: 2 must name a compensation, 1 reads the plain
  // preparation, and any other value is refused instead of being treated as one of them.
  if (is_int(version, 2)) {
    const Value& named = member(request, "compensation");
    const Value& grant_id = member(named, "grant_id");
    const Value& receipt_digest = member(named, "receipt_digest");
    if (!grant_id.is_string() || !receipt_digest.is_string()) return refresh("compensation_named");
    compensation = rb::compensations::CompensationSelection{
        .grant_id = grant_id.get<std::string>(), .receipt_digest = receipt_digest.get<std::string>()};
    // Must pass before the two texts are inserted into the compensation route below.
    QS_TRY(compensation->check());
  } else if (!is_int(version, 1)) {
    return refresh("command_version");
  }

  const std::string step_route = QS_TRY(rb::command_path(scope, selection.source));
  const Value step =
      compensation ? QS_TRY(read(step_route + "/compensation/" + compensation->grant_id + "/" +
                                     compensation->receipt_digest,
                                 rb::kCompensationLimit))
                   : QS_TRY(read(step_route + "/preparation", rb::kPreparationLimit));
  // The expected members follow the route just read, so a plain reply cannot stand in for a
  // compensation reply.
  if (compensation ? !rb::fields(step, {"preparation", "compensation"})
                   : !rb::fields(step, {"preparation"}))
    return refresh("step_reply");
  const Value conditions = QS_TRY(read(revision + "/conditions", rb::kConditionsLimit));
  const Value source = selection.source.to_json();
  const auto packet =
      QS_TRY(rb::dependency_packet(client, origin, scope, actor_id, entry, source, env.cancel));
  const Value target = QS_TRY(read(
      path + "/sessions/" + session.get<std::string>() + "/target", rb::kTargetLimit));
  const Value policies = QS_TRY(read(path + "/policies", rb::kPoliciesLimit));
  // Approvals belong to a recorded command, so `prepare` has no counterpart to this read.
  const Value approvals = QS_TRY(
      read(revision + "/commands/" + selection.proposal_id + "/approvals", rb::kApprovalsLimit));

  // As in `prepare`, the inspection runs on the blocking pool with its own copy of the target;
  // here a job that cannot be joined yields the refresh sentence.
  auto job = env.identity.runtime.spawn_blocking(
      [target = env.inspection] { return terminal_proposal::inspect_executable(target); },
      std::string(kRefresh));
  const std::string executable = QS_TRY(job.join());
  // Read once after the last fetch and used for both reviews, the evidence and the returned time.
  const auto now = terminal_identity::unix_seconds(env.identity.runtime.clock());
  if (!now) return refresh("clock");

  const auto checks = rb::dependency_checks();
  std::optional<rb::dependencies::DependencyReview> dependency;
  if (packet)
    dependency = QS_TRY(rb::dependencies::checked_dependency_review(
        *packet, entry, scope, actor_id, source, devices, *now, checks));
  const auto review = QS_TRY(rb::compensations::optional_review(
      compensation, step, scope, actor_id, source, devices, *now, kRefresh));

  // Borrows the records in the same way as the evidence in `prepare`; `command`, `runbook`, `step`
  // and the others must stay in place until the grant request is built.
  const Evidence evidence{.scope = scope,
                          .requester_id = std::string(actor_id),
                          .device_id = std::string(device_id),
                          .selection = selection,
                          .command_entry = &command["entry"],
                          .device_public_key = std::string(device_public_key),
                          .revision_entry = &entry,
                          .preparation = &step["preparation"],
                          .conditions = &conditions,
                          .target = &target,
                          .policies = &policies,
                          .approvals = &approvals,
                          .executable_digest = executable,
                          .request_id = std::string(request_id),
                          .now = *now};
  // The rebuilder receives pointers to the local reviews, null where there is none, so it must not
  // outlive this call.
  GrantRequest grant = QS_TRY(authorization_request_with_evidence(
      evidence, rb::request_rebuilder(dependency ? &*dependency : nullptr,
                                      review ? &*review : nullptr)));
  // This is the time inside the recorded command, not the clock. A command issued at 1000 and read
  // at 1300 returns 1000 and then 1300.
  const auto issued_at = safe_uint(at(request, "diagnostic", "issued_at"));
  if (!issued_at) return refresh("command_issued_at");
  return std::tuple<GrantRequest, std::uint64_t, std::uint64_t>(std::move(grant), *issued_at,
                                                                *now);
}

core::Result<Value> terminal_runbook_grant_prepare(const rb::PrepareEnv& env,
                                                   std::string_view window_label,
                                                   std::string_view origin, const Scope& scope,
                                                   std::string_view device_id,
                                                   const GrantSelection& selection) {
  auto& client = env.identity.client;
  if (window_label != "main") return refresh("window");
  QS_TRY(selection.check());
  // Called for its check alone; the path itself is built again by the reads.
  QS_TRY(scope.path());
  if (!uuid(device_id)) return refresh("caller_ids");
  const std::uint64_t generation = client.account_generation();
  const auto identity = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
  const std::string key_text = terminal_identity::public_key_text(identity.key);
  // A new id for each call, so preparing the same selection twice gives two distinct grant
  // requests.
  const std::string request_id = core::new_uuid_v4();
  auto [request, issued_at, now] =
      QS_TRY(current_source_request(env, origin, scope, identity.owner_id, device_id, selection,
                                    key_text, request_id));
  // Comes after the last read and before the signature, so records fetched under another account
  // are not signed with this key.
  if (client.account_generation() != generation) return refresh("account_changed");
  return signed_request(std::move(request), identity.key);
}

}  // namespace terminal_runbook_authorization
