/*
 * Rebuilds the review record of an interrupted proof commit from the service's records and the
 * local journal folder, and on request settles that commit. Both commands run through `handle`,
 * which fetches the signed-in user, the grant record and the original request in that order, then
 * runs `blocking` on the pool and waits for it. `blocking` verifies the pending proof and has
 * `projection` build the record; a review returns that record, while a commit must first match its
 * digest and then returns `receipt`. The account generation taken before the first request is
 * compared again after each answer and during the file work, so one result cannot mix two
 * accounts.
 */
#include "runbook/terminal_runbook_reconciliation.h"

#include <limits>

#include "commands/proof_reconciliation.h"
#include "commands/terminal_command_journal.h"
#include "core/record.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"

namespace terminal_runbook_broker::reconciliation {
namespace {

namespace journal = terminal_command_journal;
namespace custody = terminal_command_journal::runbook_process_retention::reconciliation;
using core::json::member;
using terminal_runbook::json_checks::kMaxSafeInteger;
using terminal_runbook::json_checks::safe_uint;

constexpr std::uint64_t kAnswerLimit = 65'536;

// Clamps instead of wrapping, since a wrapped sum would turn a late time into a tiny limit. With
// `a` three below the maximum and `b` 10, the result is the maximum, where plain addition would
// give 6.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// An unset clock function and a clock that gives no time end in the same sentence, so callers only
// compute with a real reading.
core::Result<std::uint64_t> clock_now(const BlockingInputs& in) {
  const auto now = in.now ? in.now() : std::nullopt;
  if (!now) return core::fail(std::string(kInvalidClock));
  return *now;
}

}  // namespace

// ---- Selection ------------------------------------------------------------------------------

core::Result<CommitSelection> CommitSelection::read(const Value& value) {
  // The field reads hand back plain values, so a missing or malformed field shows up only in
  // `finish`; `s` must not be used before that.
  core::record::Reader r(value, "struct CommitSelection",
                         {"history", "reviewed_at", "reconciliation_digest"});
  CommitSelection s;
  s.history = r.required("history", HistorySelection::read);
  s.reviewed_at = r.u64("reviewed_at");
  s.reconciliation_digest = r.string("reconciliation_digest");
  return r.finish(std::move(s));
}

Value CommitSelection::to_json() const {
  Value out = Value::object();
  out["history"] = history.to_json();
  out["reviewed_at"] = reviewed_at;
  out["reconciliation_digest"] = reconciliation_digest;
  return out;
}

// ---- Projection -----------------------------------------------------------------------------

core::Result<Value> projection(const Scope& scope, std::string_view actor_id,
                               const process_history::GrantAuthority& saved,
                               const Value& server_grant, const Value& original_request,
                               const Pending& pending, std::uint64_t reviewed_at) {
  // The proof cannot have finished long after it was reviewed.
  const Value& events = member(member(pending.process_proof, "outcome"), "journal");
  // Guards the `events[5]` access below, which takes the sixth event as the finished one.
  if (!events.is_array() || events.size() < 6) return refuse("projection_events");
  // A finish time that is absent or not a safe integer is refused too. With a review at 1000, a
  // finish at 1010 passes and one at 1011 does not.
  const auto finished_at = safe_uint(member(member(events[5], "data"), "at"));
  if (!finished_at || *finished_at > saturating_add(reviewed_at, kFinishedAhead))
    return refuse("projection_finished_at");

  const auto& grant = saved.grant;
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_process_reconciliation_review";
  r["tenant_id"] = scope.tenant_id;
  r["workspace_id"] = scope.workspace_id;
  r["actor_id"] = std::string(actor_id);
  r["device_id"] = grant.device_id;
  r["grant_id"] = grant.grant_id;
  r["grant_digest"] = saved.packet.digest;
  r["source"] = grant.source.to_json();
  r["proposal_id"] = grant.proposal_id;
  r["review_digest"] = grant.review_digest;
  r["authority_digest"] = grant.authority_digest;
  // The consumption id comes from the service's record, unlike the neighbouring ids, which come
  // from the saved grant.
  r["server_consumption_id"] = member(server_grant, "consumption_id");
  r["process_proof"] = pending.process_proof;
  r["original_request"] = original_request;
  // The storage state is part of the digest, so if the pending file becomes linked between review
  // and commit, the digests differ and the commit is refused.
  r["storage_state"] = pending.linked ? "pending_linked" : "pending_uncommitted";
  const auto proof_digest = orvex_terminal_policy::canonical::digest(pending.process_proof);
  if (!proof_digest) return refuse("projection_proof_digest");
  r["proof_digest"] = *proof_digest;
  r["custody_digest"] = std::string(pending.custody_digest);
  // Also covered by the digest: a commit can reproduce it only by projecting with the time the
  // review reported, not with its own.
  r["reviewed_at"] = reviewed_at;
  r["dispatch_authorized"] = false;
  r["retry_authorized"] = false;
  r["server_outcome_attested"] = false;
  r["dependency_unlock_authorized"] = false;

  // The digest covers the domain and the record as it stands before `reconciliation_digest` is
  // added. Recomputing it from a finished record therefore means taking that member out first. Any
  // field added to `r` above this point changes the digest.
  Value envelope = Value::object();
  envelope["domain"] = kReviewDomain;
  envelope["review"] = r;
  const auto digest = orvex_terminal_policy::canonical::digest(envelope);
  if (!digest) return refuse("projection_digest");
  r["reconciliation_digest"] = *digest;
  return r;
}

// Copies the three digests out of the review record without recomputing them, so it must be given
// the record that `projection` returned.
Value receipt(const Value& review) {
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_process_reconciliation_receipt";
  r["status"] = "committed";
  r["reconciliation_digest"] = member(review, "reconciliation_digest");
  r["proof_digest"] = member(review, "proof_digest");
  r["custody_digest"] = member(review, "custody_digest");
  r["dispatch_authorized"] = false;
  r["retry_authorized"] = false;
  r["server_outcome_attested"] = false;
  r["dependency_unlock_authorized"] = false;
  return r;
}

// ---- File side ------------------------------------------------------------------------------

core::Result<Value> blocking(const BlockingInputs& in) {
  const auto& packet = in.saved.packet;
  const auto& grant = in.saved.grant;
  // For a review this reading becomes the review time. For a commit it only proves that the clock
  // can be read, and the caller's time is used.
  const std::uint64_t first = QS_TRY(clock_now(in));
  const std::uint64_t reviewed_at = in.commit ? in.reviewed_at : first;
  {
    const std::uint64_t now = QS_TRY(clock_now(in));
    // The comparison with `now` must come before the subtraction, which would wrap for a review
    // time in the future. A review at 1000 can be committed at 1120 but not at 1121.
    if (reviewed_at > kMaxSafeInteger || reviewed_at > now || now - reviewed_at > kReviewWindow)
      return refuse("reconcile_window");
  }
  // The path found here is the one `check` later requires the lookup to return again.
  const auto found = QS_TRY(in.journal_path());
  if (!found) return refuse("reconcile_no_journal");
  const std::string path = *found;

  auto review = QS_TRY(custody::PendingProofReview::inspect(path));
  const Value observation =
      QS_TRY(journal::observe_runbook(path, grant, packet.digest, packet.envelope));
  const process_history::ReconciliationProof proof = QS_TRY(process_history::verify_pending(
      review, path, in.saved, in.server_grant, observation, in.original_request));
  const Value record = QS_TRY(projection(
      in.scope, in.actor_id, in.saved, in.server_grant, in.original_request,
      {.process_proof = review.pending_proof(), .custody_digest = review.custody_digest(),
       .linked = review.linked()},
      reviewed_at));

  // The account, the review window, the folder and its journal events as they were reviewed.
  const Value& reviewed_events = member(member(record["process_proof"], "outcome"), "journal");
  // Captures by reference and reads the clock, the folder lookup and the journal afresh on each
  // call, so a commit can still be refused part way when the window runs out or the account
  // changes.
  const custody::Check check = [&]() -> core::Status {
    if (!in.same_account || !in.same_account()) return refuse("reconcile_account_changed");
    const std::uint64_t now = QS_TRY(clock_now(in));
    // On whole seconds this is the same limit as the test at the top of the function; change both
    // together.
    if (reviewed_at > kMaxSafeInteger || reviewed_at > now || now - reviewed_at >= kReviewWindow + 1)
      return refuse("reconcile_window");
    // A folder that is no longer found counts as moved.
    const auto again = QS_TRY(in.journal_path());
    if (!again || *again != path) return refuse("reconcile_journal_moved");
    const auto events =
        QS_TRY(journal::runbook_audit_events(path, grant, packet.digest, packet.envelope));
    // Compares the journal as it is now with the events inside the pending proof, so an event
    // added or altered since then stops the work.
    if (!core::json::equal(Value(events), reviewed_events)) return refuse("reconcile_events_changed");
    return {};
  };
  // Runs for a plain review as well, so a record is not shown if the account or journal changed
  // while it was being built.
  QS_TRY(check());
  if (!in.commit) return record;

  // The record was rebuilt from current data at the caller's review time. A different proof,
  // custody digest, storage state or service record gives another digest, and the commit stops
  // here before `PendingProofReview::commit` is called.
  const Value& digest = member(record, "reconciliation_digest");
  if (!digest.is_string() || digest.get_ref<const std::string&>() != in.reconciliation_digest)
    return refuse("reconcile_digest");
  // `review` is given up here, but `record` holds its own copies of the proof and digests, so the
  // receipt can still be built from it.
  QS_TRY(custody::PendingProofReview::commit(std::move(review), proof, check, *in.files));
  return receipt(record);
}

// ---- Commands -------------------------------------------------------------------------------

namespace {

// `commit` is null for a review. It changes nothing in the lookups and only supplies the time and
// digest passed to `blocking`.
core::Result<Value> handle(const ReconcileEnv& env, std::string_view window_label,
                           std::string_view origin, const Scope& scope,
                           const HistorySelection& selection, const CommitSelection* commit) {
  if (window_label != "main") return refuse("reconcile_window_label");
  QS_TRY(selection.check());
  const std::string scope_path = QS_TRY(scope.path());
  // Must be taken before the first request; a later reading would miss an account switch made
  // while that request was running.
  const std::uint64_t generation = env.client.account_generation();
  const auto same_account = [&env, generation] {
    return env.client.account_generation() == generation;
  };
  const auto still = [&]() -> core::Status {
    if (!same_account()) return refuse("reconcile_account_changed");
    return {};
  };
  const Value me =
      QS_TRY(env.client.terminal_json_limited(origin, "/api/auth/me", kAnswerLimit, env.cancel));
  const Value& user_id = member(member(me, "user"), "id");
  // The actor id comes from the service's answer rather than from the caller, and the grant and
  // request checks below are made against it.
  if (!user_id.is_string()) return refuse("reconcile_actor");
  const std::string actor_id = user_id.get<std::string>();
  QS_TRY(still());
  const std::string route = scope_path + "/runbook-command-grants/" + selection.grant_id;
  const Value server_grant =
      QS_TRY(env.client.terminal_json_limited(origin, route, kAnswerLimit, env.cancel));
  const SavedGrantMetadata saved =
      QS_TRY(checked_saved_metadata(server_grant, scope, actor_id, selection.device_id,
                                    selection.grant_id, selection.command, false));
  // Any state other than consumed ends the command before the original request is fetched.
  if (!terminal_runbook::json_checks::is_text(member(server_grant, "state"), "consumed"))
    return refuse("reconcile_not_consumed");
  QS_TRY(still());
  const Value view =
      QS_TRY(env.client.terminal_json_limited(origin, route + "/request", kAnswerLimit, env.cancel));
  const Value original = QS_TRY(checked_request_view(view, scope, actor_id, saved));
  QS_TRY(still());
  // An unset function, a failed lookup and an empty path all give the same sentence; the lookup's
  // own error is not passed on.
  auto folder = env.data_folder ? env.data_folder()
                                : core::Result<std::filesystem::path>(
                                      core::fail(std::string(kStorageUnavailable)));
  if (!folder || folder->empty()) return core::fail(std::string(kStorageUnavailable));
  const std::string base = folder->string();
  const std::string origin_text(origin);

  core::Runtime& runtime = env.runtime;
  // The job borrows this function's locals, including the packet and grant inside `saved`, by
  // reference. They stay alive because `join` waits below, so no return may be added between the
  // two.
  auto job = runtime.spawn_blocking(
      [&]() -> core::Result<Value> {
        return blocking(BlockingInputs{
            .commit = commit != nullptr,
            .reviewed_at = commit ? commit->reviewed_at : 0,
            .reconciliation_digest = commit ? commit->reconciliation_digest : std::string(),
            .scope = scope,
            .actor_id = actor_id,
            .saved = {.packet = saved.packet, .grant = saved.grant},
            .server_grant = server_grant,
            .original_request = original,
            .now = [&runtime] { return terminal_identity::unix_seconds(runtime.clock()); },
            .same_account = same_account,
            .journal_path =
                [&]() {
                  return retained_journal_path(base, origin_text, scope, actor_id,
                                               saved.grant.grant_id);
                },
            .files = env.files});
      },
      std::string(kStopped));
  Value result = QS_TRY(job.join());
  // For a commit this comes after the file work has succeeded, so a refusal here does not mean
  // that the pending proof was left unsettled.
  QS_TRY(still());
  return result;
}

}  // namespace

core::Result<Value> terminal_runbook_process_reconcile_review(const ReconcileEnv& env,
                                                              std::string_view window_label,
                                                              std::string_view origin,
                                                              const Scope& scope,
                                                              const HistorySelection& selection) {
  return handle(env, window_label, origin, scope, selection, nullptr);
}

// Repeats every lookup and check of the review instead of relying on its earlier result; only the
// review time and digest carry over.
core::Result<Value> terminal_runbook_process_reconcile_commit(const ReconcileEnv& env,
                                                              std::string_view window_label,
                                                              std::string_view origin,
                                                              const Scope& scope,
                                                              const CommitSelection& selection) {
  return handle(env, window_label, origin, scope, selection.history, &selection);
}

}  // namespace terminal_runbook_broker::reconciliation
