/*
 * Runs one delivery pass for a grant. It fetches the grant and its request view from the service,
 * takes the sync lock of the retained journal, signs and posts the observations past the delivered
 * sequence, and finally posts the process outcome if one can be verified. The lock lives inside
 * the Snapshot, so the journal stays held until the entry function returns. Progress is kept in
 * the Delivery record, which is written to the journal before the next observation is posted.
 * Between steps the entry function rechecks its lease and the account generation it started under.
 */
#include "runbook/terminal_runbook_audit_sync.h"

#include <algorithm>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "desktop/desktop_api.h"
#include "desktop/desktop_api_checks.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook_broker::audit {
namespace {

namespace journal = terminal_command_journal;
using core::json::member;
using terminal_runbook::json_checks::at;
using terminal_runbook::json_checks::is_text;

constexpr std::uint64_t kAnswerLimit = 65'536;
// Thirty-two times the limit of the other answers, because a device list grows with the number of
// devices in it.
constexpr std::uint64_t kDeviceListLimit = 2'097'152;
// Both the observation count and the delivered sequence must equal this before an outcome is read.
// With 5 of 6 acknowledged, retained_process_outcome returns nothing.
constexpr std::size_t kFinishedEvents = 6;

// Every observation naming a consumption names the service's consumption of the grant.
core::Status same_consumption(std::span<const Value> observations, const Value& grant_record) {
  const Value& consumption_id = member(grant_record, "consumption_id");
  for (const Value& observation : observations) {
    const Value& consumption = at(observation, "data", "consumption");
    // A null consumption is no mismatch, so a journal whose observations name none passes as a
    // whole.
    if (consumption.is_null()) continue;
    if (!core::json::equal(member(consumption, "consumption_id"), consumption_id))
      return refuse("sync_consumption");
  }
  return {};
}

// The compact text of `body` posted to `route` under the answer bound.
core::Result<desktop_api::DesktopApiResponse> post(desktop_api::DesktopApiClient& client,
                                                   std::string_view origin, std::string_view route,
                                                   const Value& body,
                                                   const core::CancelFlag* cancel) {
  while (origin.ends_with('/')) origin.remove_suffix(1);
  desktop_api::DesktopApiRequest request;
  request.url = std::string(origin) + std::string(route);
  request.method = "POST";
  request.headers.emplace("content-type", "application/json");
  const std::string text = core::json::write(body);
  request.body = desktop_api::BodyText{core::SecretString(text.begin(), text.end())};
  // The complete URL is checked against the client's configuration before anything is sent; a
  // refusal returns here with no request made.
  const auto url = QS_TRY(desktop_api::allowed_api_url(request.url, client.config()));
  return client.execute_url_bounded(std::move(request), url, kAnswerLimit, cancel);
}

}  // namespace

// Nothing is read from the journal's events before the lock is held. The returned Snapshot takes
// over the lock, so an error after locking lets it go, while success keeps the journal held for as
// long as the Snapshot lives.
core::Result<Snapshot> snapshot(const std::string& data_folder, std::string_view origin,
                                const terminal_identity::Scope& scope, std::string_view actor_id,
                                const SavedGrantMetadata& saved, const Value& grant_record,
                                const Value& original_proof) {
  const auto found = QS_TRY(
      retained_journal_path(data_folder, origin, scope, actor_id, saved.grant.grant_id));
  if (!found) return refuse("sync_no_journal");
  const std::string& directory = *found;
  const std::string lock_path = directory + "/" + std::string(kSyncLockName);
  // An error from the first open is dropped and a second open is tried with the other flag; only
  // an error from that one ends the snapshot.
  auto lock_file = journal::open_file(lock_path, true, true);
  if (!lock_file) lock_file = QS_TRY(journal::open_file(lock_path, false, true));
  // A lock that cannot be taken is reported at once instead of waited for.
  auto lock = platform::try_lock(std::move(*lock_file));
  if (!lock) return core::fail(std::string(kSyncActive));
  auto observations = QS_TRY(journal::runbook_audit_events(directory, saved.grant,
                                                           saved.packet.digest,
                                                           saved.packet.envelope));
  // Both checks come before the delivery record is read, so a journal that disagrees with the
  // proof or with the grant's consumption yields no Snapshot and nothing from it is posted.
  QS_TRY(checked_original_proof(original_proof, saved.grant, observations));
  QS_TRY(same_consumption(observations, grant_record));
  Delivery record = QS_TRY(delivery(directory, observations));
  return Snapshot{.delivery = std::move(record),
                  .directory = directory,
                  .observations = std::move(observations),
                  .grant = saved.grant,
                  .packet = saved.packet,
                  .lock = std::move(*lock)};
}

// An empty result means there is nothing to send yet and is no error. Errors are kept for records
// that contradict each other, such as a different consumption or different events.
core::Result<std::optional<VerifiedProcessOutcome>> retained_process_outcome(
    const Snapshot& snapshot, const SavedGrantMetadata& saved, const Value& grant_record,
    const Value& original_proof) {
  using Outcome = std::optional<VerifiedProcessOutcome>;
  // The sequence test below means something only if the record and the observations belong
  // together, so that is settled first.
  QS_TRY(snapshot.delivery.validate(snapshot.observations));
  if (snapshot.delivery.quarantined || snapshot.observations.size() != kFinishedEvents ||
      snapshot.delivery.delivered_sequence != kFinishedEvents)
    return Outcome();
  const Value local = QS_TRY(journal::observe_runbook(snapshot.directory, saved.grant,
                                                      saved.packet.digest, saved.packet.envelope));
  const Value& consumption = member(local, "consumption_id");
  if (!consumption.is_null() &&
      !core::json::equal(consumption, member(grant_record, "consumption_id")))
    return refuse("sync_outcome_consumption");
  const process_history::GrantAuthority authority{.packet = saved.packet, .grant = saved.grant};
  auto candidate =
      QS_TRY(process_history::read(snapshot.directory, authority, grant_record, local));
  if (!candidate) return Outcome();
  // The proof speaks of exactly the observations the service acknowledged.
  if (candidate->events.size() != snapshot.observations.size() ||
      !std::equal(candidate->events.begin(), candidate->events.end(),
                  snapshot.observations.begin(),
                  [](const Value& a, const Value& b) { return core::json::equal(a, b); }))
    return refuse("sync_outcome_events");
  // The candidate is given up to the check, so callers receive an outcome only after it was
  // verified against the original proof.
  return Outcome(QS_TRY(std::move(*candidate).verify_for_delivery(original_proof, authority)));
}

// `delivered` and `duplicates` count this run, while `delivered_sequence` is the journal's running
// position. A run that resumes at 4 and has two new observations accepted reports 2 delivered and
// sequence 6.
Value summary(const terminal_identity::Scope& scope, std::string_view actor_id,
              const HistorySelection& selection, const Value& grant_digest,
              const Snapshot& snapshot, std::uint64_t delivered, std::uint64_t duplicates,
              const std::optional<Value>& process_receipt) {
  const std::uint64_t events = snapshot.observations.size();
  const Delivery& d = snapshot.delivery;
  Value v = Value::object();
  v["schema_version"] = 1;
  v["kind"] = "terminal_runbook_audit_delivery_summary";
  v["tenant_id"] = scope.tenant_id;
  v["workspace_id"] = scope.workspace_id;
  v["actor_id"] = actor_id;
  v["device_id"] = selection.device_id;
  v["grant_id"] = selection.grant_id;
  v["grant_digest"] = grant_digest;
  v["source"] = selection.command.source.to_json();
  v["proposal_id"] = selection.command.proposal_id;
  v["review_digest"] = selection.command.review_digest;
  v["authority_digest"] = selection.command.authority_digest;
  v["journal_events"] = events;
  v["delivered_sequence"] = d.delivered_sequence;
  v["delivered"] = delivered;
  v["duplicates"] = duplicates;
  v["quarantined"] = d.quarantined;
  // 4 of 6 gives true and 6 of 6 gives false. A quarantined record gives false at any position,
  // because another run would not post the rest.
  v["more"] = d.delivered_sequence < events && !d.quarantined;
  v["process_receipt"] = process_receipt ? *process_receipt : Value(nullptr);
  // These three are constants. Even an acknowledged outcome in `process_receipt` grants no retry
  // and unlocks no dependency.
  v["execution_retry_authorized"] = false;
  v["process_outcome_attested"] = false;
  v["dependency_unlock_authorized"] = false;
  return v;
}

core::Result<Value> terminal_runbook_sync_audit(const SyncEnv& env,
                                                terminal_command_broker::Broker& broker,
                                                std::string_view window_label,
                                                std::string_view origin,
                                                const terminal_identity::Scope& scope,
                                                const HistorySelection& selection) {
  if (window_label != "main") return refuse("sync_window");
  QS_TRY(selection.check());
  const std::string scope_path = QS_TRY(scope.path());
  desktop_api::DesktopApiClient& client = env.identity.client;
  // Taken before the first request, so later comparisons also cover the account under which the
  // actor was read.
  const std::uint64_t generation = client.account_generation();
  const Value me = QS_TRY(client.terminal_json_limited(origin, "/api/auth/me", kAnswerLimit, env.cancel));
  const Value& user_id = member(member(me, "user"), "id");
  if (!user_id.is_string()) return refuse("sync_actor");
  const std::string actor_id = user_id.get<std::string>();
  // There is no lease yet for `still` to check, so the generation is compared directly. Otherwise
  // an actor read under one account could start a job under another.
  if (client.account_generation() != generation) return refuse("sync_account_changed");

  const std::string key = QS_TRY(terminal_command_broker::job_key(
      origin, scope, actor_id, "runbook:audit:" + selection.grant_id));
  const auto lease = QS_TRY(broker.start(key));
  // A failure here returns at once and leaves the last persisted delivery record as the point
  // where the next run resumes.
  const auto still = [&] { return terminal_command_broker::current(lease, client, generation); };

  const std::string grant_route = scope_path + "/runbook-command-grants/" + selection.grant_id;
  const Value grant_record = QS_TRY(client.terminal_json_limited(origin, grant_route, kAnswerLimit, env.cancel));
  QS_TRY(still());
  // Ties the fetched record to the scope, actor, device, grant and command that were selected.
  // `saved` then supplies the grant and packet for the journal reads below.
  const SavedGrantMetadata saved =
      QS_TRY(checked_saved_metadata(grant_record, scope, actor_id, selection.device_id,
                                    selection.grant_id, selection.command, false));
  const Value view = QS_TRY(
      client.terminal_json_limited(origin, grant_route + "/request", kAnswerLimit, env.cancel));
  const Value proof = QS_TRY(checked_request_view(view, scope, actor_id, saved));
  QS_TRY(still());
  auto folder = env.data_folder ? env.data_folder()
                                : core::Result<std::filesystem::path>(core::fail(std::string(kStorageUnavailable)));
  if (!folder) return core::fail(std::string(kStorageUnavailable));
  const std::string base = folder->string();

  core::Runtime& runtime = env.identity.runtime;
  // The job captures locals by reference, so it must be joined before this function can return;
  // keep any early return out of the space between spawn and join.
  auto snapshot_job = runtime.spawn_blocking(
      [&]() -> core::Result<Snapshot> {
        return snapshot(base, origin, scope, actor_id, saved, grant_record, proof);
      },
      std::string(kReaderStopped));
  Snapshot held = QS_TRY(snapshot_job.join());
  QS_TRY(still());
  const Value& grant_digest = member(member(grant_record, "packet"), "digest");
  // A record quarantined by an earlier run ends the sync here, before any observation or outcome
  // is posted.
  if (held.delivery.quarantined)
    return summary(scope, actor_id, selection, grant_digest, held, 0, 0, std::nullopt);

  std::uint64_t delivered = 0;
  std::uint64_t duplicates = 0;
  // When everything is already acknowledged, neither the device key nor the device list is needed
  // and the run goes straight to the outcome.
  if (held.delivery.delivered_sequence < held.observations.size()) {
    // The device check, before anything is signed.
    auto identity = QS_TRY(terminal_identity::existing_identity(env.identity, origin, scope));
    QS_TRY(still());
    // The identity is looked up by origin and scope, not by actor, so its owner has to be compared
    // here.
    if (identity.owner_id != actor_id) return refuse("sync_identity_owner");
    // front() is valid because the enclosing test implies at least one observation.
    const Value& hex = at(held.observations.front(), "runbook", "device_public_hex");
    if (!hex.is_string()) return refuse("public_key_hex");
    if (QS_TRY(public_bytes(hex.get_ref<const std::string&>())) != identity.key.public_key())
      return refuse("sync_device_key");
    const std::string public_key = core::base64url_encode(identity.key.public_key());
    const Value answer =
        QS_TRY(client.terminal_json_limited(origin, scope_path + "/devices", kDeviceListLimit, env.cancel));
    QS_TRY(still());
    const Value& devices = member(answer, "devices");
    if (!devices.is_array()) return refuse("sync_devices");
    std::size_t matches = 0;
    for (const Value& d : devices) {
      if (is_text(member(d, "tenant_id"), scope.tenant_id) &&
          is_text(member(d, "workspace_id"), scope.workspace_id) &&
          is_text(member(d, "owner_id"), actor_id) &&
          is_text(member(d, "device_id"), selection.device_id) &&
          is_text(member(d, "public_key"), public_key) && is_text(member(d, "algorithm"), "Ed25519") &&
          is_text(member(d, "status"), "active"))
        ++matches;
    }
    // Zero matches means this key is not listed as active for this device, and two would leave the
    // listing ambiguous. Nothing has been signed at this point.
    if (matches != 1) return refuse("sync_device_listing");

    const std::string route = scope_path + "/audit/runbook-device-observations";
    // The sequence doubles as an index: with 2 acknowledged, the loop starts at observations[2],
    // the third one.
    for (std::size_t i = held.delivery.delivered_sequence; i < held.observations.size(); ++i) {
      QS_TRY(still());
      const SignedObservation signed_observation =
          QS_TRY(SignedObservation::create(held.observations[i], identity.key));
      const Value body = QS_TRY(signed_observation.http_proof(scope));
      QS_TRY(still());
      const auto response = QS_TRY(post(client, origin, route, body, env.cancel));
      QS_TRY(still());
      Value ack = QS_TRY(desktop_api::checked_runbook_audit_response(response.status, response.body));
      QS_TRY(still());
      // Must be read before `ack` is moved into acknowledge().
      const bool duplicate = is_text(member(ack, "status"), "duplicate");
      Delivery next = QS_TRY(acknowledge(held.delivery, signed_observation, std::move(ack)));
      QS_TRY(still());
      // The observations were read from the journal's checked state and checked against the
      // committed record when the snapshot was taken.
      QS_TRY(persist(held.directory, next, held.observations, ObservationsRead{}, *env.files));
      // Replaced only once the write has succeeded, so memory does not run ahead of the journal.
      // If the write fails, the next run posts the same observation again.
      held.delivery = std::move(next);
      // The quarantined record is already persisted when the loop ends, and its observation is
      // counted neither as delivered nor as a duplicate.
      if (held.delivery.quarantined) break;
      if (duplicate)
        ++duplicates;
      else
        ++delivered;
    }
  }

  // The step may still be running: read its observations again before the outcome.
  QS_TRY(still());
  auto reread = QS_TRY(journal::runbook_audit_events(held.directory, saved.grant, saved.packet.digest,
                                                     saved.packet.envelope));
  // The record must also fit the fresh read before that read replaces the old one. If the step
  // grew from 4 to 6 observations meanwhile, the sequence stays 4, no outcome is posted and the
  // summary reports more to deliver.
  QS_TRY(held.delivery.validate(reread));
  held.observations = std::move(reread);
  QS_TRY(still());

  auto outcome_job = runtime.spawn_blocking(
      [&]() { return retained_process_outcome(held, saved, grant_record, proof); },
      std::string(kResultReaderStopped));
  const auto outcome = QS_TRY(outcome_job.join());
  QS_TRY(still());
  std::optional<Value> receipt;
  if (outcome) {
    const Value body = QS_TRY(outcome->http_proof(scope));
    QS_TRY(still());
    const auto response =
        QS_TRY(post(client, origin, scope_path + "/audit/runbook-process-outcomes", body, env.cancel));
    QS_TRY(still());
    // An answer refused here fails the whole sync, but the observations persisted above stay
    // delivered.
    receipt = QS_TRY(outcome->acknowledge(response.status, response.body));
    QS_TRY(still());
  }
  return summary(scope, actor_id, selection, grant_digest, held, delivered, duplicates, receipt);
}

}  // namespace terminal_runbook_broker::audit
