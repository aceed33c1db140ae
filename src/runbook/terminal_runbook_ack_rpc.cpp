/*
 * Collects the service's evidence about one grant and judges the local journal against it, to
 * show, confirm or check an audit acknowledgement. `handle` fetches the account, the grant, the
 * request view and the observation review in that order, tests after each that the account is
 * unchanged, and then runs `blocking` on the pool. `blocking` tests the times, reads the journal's
 * observations and builds a record whose head the three modes share, then branches by mode. A
 * commit keeps nothing from the earlier review: it rebuilds that record from new reads and goes on
 * only if its digest equals the one passed in.
 */
#include "runbook/terminal_runbook_ack_rpc.h"

#include <limits>

#include "commands/terminal_command_journal.h"
#include "core/record.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"

namespace terminal_runbook_broker::audit::recovery_rpc {
namespace {

namespace journal = terminal_command_journal;
using terminal_runbook::json_checks::kMaxSafeInteger;
using terminal_runbook::json_checks::safe_uint;

// The overflow test subtracts from the maximum, so it cannot wrap itself. With a = max - 5 and b =
// 10, a exceeds max - 10 and the result is max instead of 4.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

core::Result<std::uint64_t> clock_now(const BlockingInputs& in) {
  const auto now = in.now();
  if (!now) return core::fail(std::string(kInvalidClock));
  return *now;
}

// reviewed_at is a safe integer, not in the future and at most the review window old.
core::Status within_window(std::uint64_t now, std::uint64_t reviewed_at) {
  // `reviewed_at > now` has to be tested before the subtraction, which would wrap for a future
  // time. A review at 1000 is accepted up to now = 1120 and refused from 1121.
  if (reviewed_at > kMaxSafeInteger || reviewed_at > now || now - reviewed_at > kReviewWindow)
    return refuse("rpc_review_window");
  return {};
}

// Members 1 to 18 of the records of all three modes.
Value head_members(const BlockingInputs& in, std::uint64_t reviewed_at) {
  const auto& grant = in.saved.grant;
  Value r = Value::object();
  r["schema_version"] = 1;
  // The check mode overwrites this kind later. Review and commit keep it, and since the digest
  // covers it, both must build it the same way.
  r["kind"] = "terminal_runbook_audit_ack_reconciliation_review";
  r["tenant_id"] = in.scope.tenant_id;
  r["workspace_id"] = in.scope.workspace_id;
  r["actor_id"] = in.actor_id;
  r["device_id"] = grant.device_id;
  r["grant_id"] = grant.grant_id;
  r["grant_digest"] = in.saved.packet.digest;
  r["source"] = grant.source.to_json();
  r["proposal_id"] = grant.proposal_id;
  r["review_digest"] = grant.review_digest;
  r["authority_digest"] = grant.authority_digest;
  r["audit_review"] = in.audit_review;
  r["reviewed_at"] = reviewed_at;
  r["dispatch_authorized"] = false;
  r["retry_authorized"] = false;
  r["server_outcome_attested"] = false;
  r["dependency_unlock_authorized"] = false;
  return r;
}

}  // namespace

bool digest_text(std::string_view text) { return journal::digest_text(text); }

// Works on a copy, so the record that is returned to the caller keeps the two erased members.
// Because they are left out, a commit that has fetched the service's review again can still arrive
// at the digest shown earlier.
core::Result<std::string> review_digest(const Value& record) {
  Value copy = record;
  Value& audit_review = copy["audit_review"];
  if (!audit_review.is_object()) return refuse("rpc_audit_review");
  audit_review.erase("observed_at");
  audit_review.erase("known_head");
  Value wrapped = Value::object();
  // The domain is hashed together with the record, which keeps this digest apart from one taken
  // over the same content for another purpose.
  wrapped["domain"] = kReviewDomain;
  wrapped["review"] = std::move(copy);
  auto digest = orvex_terminal_policy::canonical::digest(wrapped);
  if (!digest) return core::fail(std::string(kMetadataInvalid));
  return std::move(*digest);
}

core::Result<Value> blocking(const BlockingInputs& in) {
  using Kind = ReconcileMode::Kind;
  const auto& packet = in.saved.packet;
  const auto& grant = in.saved.grant;
  // B1 to B3: the review window and the service's clock.
  const std::uint64_t now = QS_TRY(clock_now(in));
  // A commit reuses the time of the review being confirmed, since `reviewed_at` is part of the
  // digest and the current time would give a different one. The other two modes start their window
  // now.
  const std::uint64_t reviewed_at = in.mode.kind == Kind::commit ? in.mode.reviewed_at : now;
  QS_TRY(within_window(now, reviewed_at));
  const auto observed_at = safe_uint(core::json::member(in.audit_review, "observed_at"));
  // With now = 1000, values from 880 to 1010 pass. The lower bound is tested by adding to
  // `observed_at` rather than subtracting from `now`, so a small clock value cannot wrap.
  if (!observed_at || *observed_at > saturating_add(now, kObservedAhead) ||
      saturating_add(*observed_at, kObservedBehind) < now)
    return refuse("rpc_observed_at");
  // B4, B5: the journal and its observations.
  const auto found = QS_TRY(in.journal_path());
  if (!found) return refuse("rpc_no_journal");
  const std::string path = *found;
  const std::vector<Value> observations =
      QS_TRY(journal::runbook_audit_events(path, grant, packet.digest, packet.envelope));
  // The evidence refers to `observations` and to the documents behind `in` without copying them,
  // so they must stay alive and unchanged until the last use below.
  const recovery::Evidence evidence{.saved = in.saved,
                                    .grant_record = in.grant_record,
                                    .original_proof = in.original_proof,
                                    .observations = observations,
                                    .review = in.audit_review};
  Value record = head_members(in, reviewed_at);

  // Account, clock window, journal path and observations as they were.
  const recovery::CheckStep fresh = [&]() -> core::Status {
    if (!in.same_account()) return refuse("rpc_account_changed");
    // The clock is read again on each run, so the window can close midway: a commit begun 115
    // seconds after the review is refused at the first run that finds more than 120.
    const std::uint64_t later = QS_TRY(clock_now(in));
    QS_TRY(within_window(later, reviewed_at));
    const auto again = QS_TRY(in.journal_path());
    if (!again || *again != path) return refuse("rpc_journal_moved");
    const auto events =
        QS_TRY(journal::runbook_audit_events(path, grant, packet.digest, packet.envelope));
    // Comparing sizes first keeps the index below within both lists, and it also catches an
    // observation that was appended since the first read.
    if (events.size() != observations.size()) return refuse("rpc_observations_changed");
    for (std::size_t i = 0; i < events.size(); ++i)
      if (!core::json::equal(events[i], observations[i])) return refuse("rpc_observations_changed");
    return {};
  };
  QS_TRY(fresh());

  if (in.mode.kind == Kind::check) {
    Value value = QS_TRY(recovery::read_committed(path, evidence));
    // Run again after the read, so the pointer is returned only if account, path and observations
    // still match once it has been loaded.
    QS_TRY(fresh());
    record["kind"] = "terminal_runbook_audit_local_pointer";
    // The digest is taken before the next line moves `value` away.
    record["pointer_digest"] = QS_TRY(hash(value));
    record["pointer"] = std::move(value);
    return record;
  }

  // The review holds the journal directory's two locks from here on. Review mode releases them on
  // return; a commit hands them over with the object.
  auto review = QS_TRY(recovery::PendingAckReview::inspect(path));
  const auto proof = QS_TRY(review.verify(evidence));
  Value pending = QS_TRY(review.pending().value());
  const auto previous = QS_TRY(review.public_previous());
  record["pending_digest"] = QS_TRY(hash(pending));
  // A missing committed record is written as null, not left out, so the digest also covers the
  // fact that there was none.
  record["previous_digest"] = previous ? Value(QS_TRY(hash(*previous))) : Value(nullptr);
  record["pending_pointer"] = std::move(pending);
  record["previous_pointer"] = previous ? *previous : Value(nullptr);
  record["custody_digest"] = review.custody_digest();
  // The digest covers the members set so far and not itself: the right side of an assignment is
  // evaluated first, so `record` does not yet have this member. A member added after this line
  // would not be covered.
  record["reconciliation_digest"] = QS_TRY(review_digest(record));
  QS_TRY(fresh());
  if (in.mode.kind == Kind::review) return record;

  // This comparison must stay ahead of the commit, the one step here that changes the disk. A
  // different pending record, previous record or custody digest since the review shows up as a
  // different digest.
  if (record["reconciliation_digest"] != in.mode.reconciliation_digest)
    return refuse("rpc_reconciliation_digest");
  // `fresh` goes along as the check that runs before each step of the commit. `review` is moved
  // from here on, which is why the receipt below takes its values from `record`.
  QS_TRY(recovery::PendingAckReview::commit(std::move(review), proof, fresh, *in.files));
  Value receipt = Value::object();
  receipt["schema_version"] = 1;
  receipt["kind"] = "terminal_runbook_audit_ack_reconciliation_receipt";
  receipt["status"] = "committed";
  receipt["reconciliation_digest"] = record["reconciliation_digest"];
  receipt["pending_digest"] = record["pending_digest"];
  receipt["custody_digest"] = record["custody_digest"];
  receipt["dispatch_authorized"] = false;
  receipt["retry_authorized"] = false;
  receipt["server_outcome_attested"] = false;
  receipt["dependency_unlock_authorized"] = false;
  return receipt;
}

core::Result<AckCommitSelection> AckCommitSelection::read(const Value& value) {
  core::record::Reader r(value, "struct AckCommitSelection",
                         {"history", "reviewed_at", "reconciliation_digest"});
  AckCommitSelection s;
  // The reads are not checked one by one; the outcome for the whole selection comes from `finish`.
  s.history = r.required("history", HistorySelection::read);
  s.reviewed_at = r.u64("reviewed_at");
  s.reconciliation_digest = r.string("reconciliation_digest");
  return r.finish(std::move(s));
}

namespace {

constexpr std::uint64_t kAnswerLimit = 65'536;

}  // namespace

core::Result<Value> handle(const RpcEnv& env, std::string_view window_label,
                           std::string_view origin, const terminal_identity::Scope& scope,
                           const HistorySelection& selection, ReconcileMode mode) {
  if (window_label != "main") return refuse("rpc_window");
  const std::string scope_path = QS_TRY(scope.path());
  QS_TRY(selection.check());
  // Taken before the first request, so an account change during any of the fetches or the file
  // work is noticed.
  const std::uint64_t generation = env.client.account_generation();
  const auto same_account = [&env, generation] {
    return env.client.account_generation() == generation;
  };
  const auto still = [&]() -> core::Status {
    if (!same_account()) return refuse("rpc_account_changed");
    return {};
  };
  const Value me =
      QS_TRY(env.client.terminal_json_limited(origin, "/api/auth/me", kAnswerLimit, env.cancel));
  const Value& user_id = core::json::member(core::json::member(me, "user"), "id");
  if (!user_id.is_string()) return refuse("rpc_actor");
  // The actor comes from the service's answer, not from the caller, and the grant and the request
  // view are checked against it.
  const std::string actor_id = user_id.get<std::string>();
  QS_TRY(still());
  const std::string grant_route = scope_path + "/runbook-command-grants/" + selection.grant_id;
  const Value grant_record =
      QS_TRY(env.client.terminal_json_limited(origin, grant_route, kAnswerLimit, env.cancel));
  // The grant is checked before the next request because the request view is in turn checked
  // against `saved`.
  const SavedGrantMetadata saved =
      QS_TRY(checked_saved_metadata(grant_record, scope, actor_id, selection.device_id,
                                    selection.grant_id, selection.command, false));
  QS_TRY(still());
  const Value view = QS_TRY(
      env.client.terminal_json_limited(origin, grant_route + "/request", kAnswerLimit, env.cancel));
  const Value proof = QS_TRY(checked_request_view(view, scope, actor_id, saved));
  QS_TRY(still());
  // Fetched last, so `observed_at` has little time to age before `blocking` compares it with the
  // clock.
  const Value audit_review = QS_TRY(env.client.terminal_json_limited(
      origin,
      scope_path + "/audit/runbook-device-observations/streams/" + selection.device_id + "/" +
          selection.grant_id,
      kAnswerLimit, env.cancel));
  QS_TRY(still());
  // An unset `data_folder` and one that fails end in the same message; the original error is not
  // passed on.
  auto folder = env.data_folder ? env.data_folder() : core::Result<std::filesystem::path>(
                                                          core::fail(std::string(kStorageUnavailable)));
  if (!folder) return core::fail(std::string(kStorageUnavailable));
  const std::string base = folder->string();
  const std::string origin_text(origin);

  core::Runtime& runtime = env.runtime;
  // The job captures this function's locals by reference, so nothing may return between here and
  // the `join` below.
  auto job = runtime.spawn_blocking(
      [&]() -> core::Result<Value> {
        return blocking(BlockingInputs{
            .mode = mode,
            .scope = scope,
            .actor_id = actor_id,
            .saved = {.packet = saved.packet, .grant = saved.grant},
            .grant_record = grant_record,
            .original_proof = proof,
            .audit_review = audit_review,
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
  // If the account changed while the job ran, the result is withheld; a rename that a commit has
  // already completed stays in place.
  QS_TRY(still());
  return result;
}

core::Result<Value> terminal_runbook_audit_reconcile_review(const RpcEnv& env,
                                                            std::string_view window_label,
                                                            std::string_view origin,
                                                            const terminal_identity::Scope& scope,
                                                            const HistorySelection& selection) {
  // The digest and time of the mode keep their defaults, because `blocking` reads them only for a
  // commit.
  return handle(env, window_label, origin, scope, selection, {.kind = ReconcileMode::Kind::review});
}

core::Result<Value> terminal_runbook_audit_reconcile_commit(const RpcEnv& env,
                                                            std::string_view window_label,
                                                            std::string_view origin,
                                                            const terminal_identity::Scope& scope,
                                                            const AckCommitSelection& selection) {
  // A malformed digest is refused here, before any request is sent or lock taken.
  if (!digest_text(selection.reconciliation_digest)) return refuse("rpc_digest_text");
  return handle(env, window_label, origin, scope, selection.history,
                {.kind = ReconcileMode::Kind::commit,
                 .reconciliation_digest = selection.reconciliation_digest,
                 .reviewed_at = selection.reviewed_at});
}

core::Result<Value> terminal_runbook_audit_reconcile_check(const RpcEnv& env,
                                                           std::string_view window_label,
                                                           std::string_view origin,
                                                           const terminal_identity::Scope& scope,
                                                           const HistorySelection& selection) {
  return handle(env, window_label, origin, scope, selection, {.kind = ReconcileMode::Kind::check});
}

}  // namespace terminal_runbook_broker::audit::recovery_rpc
