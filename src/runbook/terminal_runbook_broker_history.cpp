// `terminal_runbook_history`: the service's record of one grant, the local observation of its
// step journal and, once the step finished, the verified process proof kept beside it. Nothing
// is written; the view never authorizes anything.
#include "commands/proof_reconciliation.h"
#include "commands/runbook_process_retention.h"
#include "commands/terminal_command_journal.h"
#include "policy/canonical.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_process_history.h"

namespace terminal_runbook_broker {

namespace process_history {

namespace {

// The proof as read, held to the journal's events under the saved grant.
core::Result<Candidate> checked_candidate(Value proof,
                                          const terminal_command_journal::State& journal,
                                          const GrantAuthority& saved, const Value& server_grant,
                                          const Value& observation) {
  // The events are copied into the candidate because `verify` runs later and is given the request
  // proof and the saved grant, not the journal.
  std::vector<Value> events = QS_TRY(terminal_command_journal::runbook_audit_events(
      journal, saved.grant, saved.packet.digest, saved.packet.envelope));
  Candidate candidate{
      .events = std::move(events), .grant_digest = saved.packet.digest, .proof = std::move(proof)};
  // Both readers below pass through this check, so a candidate they hand out has already been held
  // to the server's grant and the local observation. The later `verify` adds the request proof.
  QS_TRY(candidate.check(saved, server_grant, observation));
  return candidate;
}

}  // namespace

// Three outcomes are kept apart: a failure, a success holding nothing when there is no committed
// proof, and a success holding a checked candidate. The history view relies on the empty success
// to show a grant without a proof.
core::Result<std::optional<Candidate>> read(const std::string& folder, const GrantAuthority& saved,
                                            const Value& server_grant, const Value& observation) {
  auto proof = QS_TRY(
      terminal_command_journal::runbook_process_retention::read_committed_process_proof(folder));
  if (!proof) return std::optional<Candidate>();
  // The journal is read after the proof, so the events compared are at least as recent as the
  // proof held against them.
  const auto journal = QS_TRY(terminal_command_journal::read_state(folder));
  return std::optional<Candidate>(
      QS_TRY(checked_candidate(std::move(*proof), journal, saved, server_grant, observation)));
}

// The same check for a caller that already has the proof's text and the journal state. No folder
// is named here, and a text that does not parse fails before the events are gathered.
core::Result<Candidate> read_bytes(std::string_view proof_text,
                                   const terminal_command_journal::State& journal,
                                   const GrantAuthority& saved, const Value& server_grant,
                                   const Value& observation) {
  auto proof = QS_TRY(
      terminal_command_journal::runbook_process_retention::parse_committed_process_proof(
          proof_text));
  return checked_candidate(std::move(proof), journal, saved, server_grant, observation);
}

// A pending proof takes the same route as a committed one: gather the events, check, then verify
// against the request proof. The result is reduced to the review id and a digest of the verified
// value.
core::Result<ReconciliationProof> verify_pending(
    const terminal_command_journal::runbook_process_retention::reconciliation::PendingProofReview&
        review,
    const std::string& folder, const GrantAuthority& saved, const Value& server_grant,
    const Value& observation, const Value& request_proof) {
  std::vector<Value> events = QS_TRY(terminal_command_journal::runbook_audit_events(
      folder, saved.grant, saved.packet.digest, saved.packet.envelope));
  Candidate candidate{.events = std::move(events),
                      .grant_digest = saved.packet.digest,
                      .proof = review.pending_proof()};
  QS_TRY(candidate.check(saved, server_grant, observation));
  const Value verified = QS_TRY(std::move(candidate).verify(request_proof, saved));
  // Verification returns a value of its own. It must equal the proof under review, or the digest
  // returned below would describe something other than what the review id stands for.
  if (!core::json::equal(verified, review.pending_proof())) return refuse("pending_changed");
  const auto digest = orvex_terminal_policy::canonical::digest(verified);
  if (!digest) return refuse("pending_digest");
  return ReconciliationProof{.id = review.review_id(), .digest = *digest};
}

}  // namespace process_history

namespace {

// A candidate is set only beside an observation. Both empty means no retained history; an
// observation alone means no committed proof.
struct Found {
  std::optional<Value> observation;
  std::optional<process_history::Candidate> candidate;
};

// Runs on the blocking worker, so the arguments are taken by value and nothing here refers back to
// the caller's locals. The observation comes first because the proof check needs it.
core::Result<Found> history_reader(std::string base, std::string origin, Scope scope,
                                   std::string actor_id, SavedGrantMetadata saved,
                                   Value server_grant) {
  Found found;
  found.observation =
      QS_TRY(retained_history(base, origin, scope, actor_id, saved, server_grant));
  if (!found.observation) return found;
  const auto leaf =
      QS_TRY(retained_journal_path(base, origin, scope, actor_id, saved.grant.grant_id));
  // An observation was found just above, so a missing path means the journal went away between the
  // two reads. That is refused instead of being shown as an empty history.
  if (!leaf) return refuse("history_vanished");
  found.candidate = QS_TRY(process_history::read(
      *leaf, {.packet = saved.packet, .grant = saved.grant}, server_grant, *found.observation));
  return found;
}

}  // namespace

core::Result<Value> terminal_runbook_history(desktop_api::DesktopApiClient& client,
                                             const core::CancelFlag* cancel, core::Runtime& runtime,
                                             const std::string& local_data,
                                             std::string_view window_label, std::string_view origin,
                                             const Scope& scope,
                                             const HistorySelection& selection) {
  // The window, the selection and the scope are tested before the first request, so a bad call
  // ends without network traffic.
  if (window_label != "main") return refuse("window");
  QS_TRY(selection.check());
  const std::string path = QS_TRY(scope.path());
  // Taken before the first request and compared after each later stage. If the account changes in
  // between, the call is refused, so data of two accounts cannot meet in one view.
  const std::uint64_t generation = client.account_generation();
  // Bounded like the other runbook reads of the signed-in user.
  const Value me = QS_TRY(client.terminal_json_limited(origin, "/api/auth/me", kRecordLimit, cancel));
  const Value& user_id = core::json::member(core::json::member(me, "user"), "id");
  if (!user_id.is_string()) return refuse("user");
  const std::string actor_id = user_id.get<std::string>();
  const std::string route = path + "/runbook-command-grants/" + selection.grant_id;
  const Value record = QS_TRY(client.terminal_json_limited(origin, route, kRecordLimit, cancel));
  SavedGrantMetadata saved = QS_TRY(checked_saved_metadata(
      record, scope, actor_id, selection.device_id, selection.grant_id, selection.command, false));
  if (client.account_generation() != generation) return refuse("generation");
  if (local_data.empty()) return core::fail(std::string(kStorageUnavailable));

  // The worker gets copies, since `saved` and `record` are needed again after the join: one for
  // verification, the other for the server fields of the view.
  auto job = runtime.spawn_blocking(
      [base = local_data, origin = std::string(origin), scope, actor_id, saved = saved.clone(),
       record]() mutable {
        return history_reader(std::move(base), std::move(origin), std::move(scope),
                              std::move(actor_id), std::move(saved), std::move(record));
      },
      std::string(kHistoryReaderStopped));
  Found found = QS_TRY(job.join());
  if (client.account_generation() != generation) return refuse("generation");

  Value process_proof = nullptr;
  // The request view is fetched only when there is a local proof to verify. Otherwise
  // `process_proof` stays null and that route is not called.
  if (found.candidate) {
    const Value view =
        QS_TRY(client.terminal_json_limited(origin, route + "/request", kRecordLimit, cancel));
    if (client.account_generation() != generation) return refuse("generation");
    const Value proof = QS_TRY(checked_request_view(view, scope, actor_id, saved));
    // This consumes the candidate, so `found.candidate` must not be used afterwards.
    process_proof = QS_TRY(std::move(*found.candidate)
                               .verify(proof, {.packet = saved.packet, .grant = saved.grant}));
  }
  // The last comparison also covers the time spent verifying, which came after the previous one.
  QS_TRY(require(client.account_generation() == generation));

  Value out = Value::object();
  out["schema_version"] = 1;
  out["kind"] = "terminal_runbook_local_history_view";
  out["tenant_id"] = scope.tenant_id;
  out["workspace_id"] = scope.workspace_id;
  out["actor_id"] = actor_id;
  out["device_id"] = selection.device_id;
  out["grant_id"] = selection.grant_id;
  out["source"] = selection.command.source.to_json();
  out["proposal_id"] = selection.command.proposal_id;
  out["review_digest"] = selection.command.review_digest;
  out["authority_digest"] = selection.command.authority_digest;
  out["grant_digest"] = saved.packet.digest;
  // Both server fields come from the record fetched before the local read, so they can be older
  // than the observation beside them.
  out["server_state"] = core::json::member(record, "state");
  out["server_consumption_id"] = core::json::member(record, "consumption_id");
  out["observation"] = found.observation ? std::move(*found.observation) : Value(nullptr);
  out["process_proof"] = std::move(process_proof);
  // These three are constants, so no input can turn the view into permission to run or retry, or
  // into a statement about the server's outcome.
  out["dispatch_authorized"] = false;
  out["retry_authorized"] = false;
  out["server_outcome_attested"] = false;
  return out;
}

}  // namespace terminal_runbook_broker
