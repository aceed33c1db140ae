/*
 * Takes one runbook step from a verified grant to an execution, with a check before each durable
 * journal event. Each stage tests two things: the last event in the journal, and the in-memory
 * `pending_` or `consumption_` left by the stage before it. Opening a journal does not restore
 * those two members, so a reopened step that had already passed its first event can be reported or
 * finished but not carried on. The in-memory members change after the journal write has succeeded,
 * so a failed write leaves them as they were.
 */
#include "runbook/terminal_runbook_dispatch.h"

#include "core/hex.h"
#include "core/uuid.h"
#include "policy/canonical.h"

namespace terminal_runbook_dispatch {
namespace {

namespace j = terminal_command_journal;
namespace canonical = orvex_terminal_policy::canonical;

// Failures of the journal or of the canonical encoding keep their own text, since QS_TRY passes
// them through.
std::unexpected<std::string> refused() { return std::unexpected(std::string(kRefused)); }

bool safe(std::uint64_t at) { return at < j::kSafeTimeLimit; }

// False for a journal without events, which also keeps `back()` off an empty list.
bool last_is(const j::Journal& journal, j::Phase phase) {
  const auto& events = journal.state().events;
  return !events.empty() && events.back().data.phase == phase;
}

}  // namespace

// `begin_consumption` both digests and signs what is built here, so a changed member changes the
// digest and the signature together.
Value ConsumeRequest::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["request_id"] = request_id;
  v["device_id"] = device_id;
  v["issued_at"] = issued_at;
  v["grant_id"] = grant_id;
  v["grant_digest"] = grant_digest;
  return v;
}

core::Result<Value> PendingConsumption::into_http_proof(const terminal_identity::Scope& scope,
                                                        std::string_view grant_id) && {
  // The body leaves this object before the checks, so a refusal spends it too and the call cannot
  // be repeated with another scope.
  Value out = std::move(body);
  body = Value();
  (void)QS_TRY(scope.path());
  const Value& request = core::json::member(out, "request");
  // A value that is not a string counts as a mismatch; testing the type first keeps `get_ref` off
  // other types.
  const auto is = [&](std::string_view key, std::string_view expected) {
    const Value& v = core::json::member(request, key);
    return v.is_string() && v.get_ref<const std::string&>() == expected;
  };
  if (!is("tenant_id", scope.tenant_id) || !is("workspace_id", scope.workspace_id) ||
      !is("grant_id", grant_id) || !core::is_canonical_uuid(grant_id)) {
    return refused();
  }
  return out;
}

core::Result<RunbookJournal> RunbookJournal::open(
    const std::string& folder, const rg::VerifiedGrant& verified,
    const terminal_runbook_authorization::OriginalIssuance& issuance, std::uint64_t now,
    core::FileLayer& files) {
  // Checked before the folder is touched, so a mismatched issuance neither creates nor locks a
  // journal.
  if (!issuance.matches_grant(verified) || !safe(now)) return refused();
  j::Journal journal =
      QS_TRY(j::Journal::open_runbook(folder, verified, issuance.request.issued_at, now, files));
  RunbookJournal out(std::move(journal));
  out.grant_ = verified.grant;
  out.grant_digest_ = verified.digest;
  out.device_public_hex_ = verified.device_key;
  // Kept for two later uses: `record_consumption` compares its digest with the verified operation,
  // and `into_execution` hands it to the runner.
  out.request_ = issuance.request.context.policy_request;
  return out;
}

ResumeDecision RunbookJournal::resume_decision() const {
  const auto& events = journal_.state().events;
  // An empty journal is not treated as fresh. `phase` keeps its default `received` here, so
  // callers must decide by `kind`.
  if (events.empty()) return {.kind = ResumeDecision::interrupted};
  const auto& last = events.back().data;
  switch (last.phase) {
    case j::Phase::received:
      return {.kind = ResumeDecision::fresh, .phase = last.phase};
    case j::Phase::finished:
      return {.kind = ResumeDecision::finished, .phase = last.phase, .outcome = last.outcome};
    // Covers the phases between the first and last event, where a consume request may already have
    // been sent.
    default:
      return {.kind = ResumeDecision::interrupted, .phase = last.phase};
  }
}

core::Result<PendingConsumption> RunbookJournal::begin_consumption(
    const core::ed25519::KeyPair& device_key, std::uint64_t now) {
  const auto& pk = device_key.public_key();
  const std::string key_hex = core::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
  // The grant window is half open: issued at 100 and expiring at 160, it admits 100 to 159 and
  // refuses 160. The key must be the one the grant was verified for, and a second call is stopped
  // by both the phase and `pending_`.
  if (key_hex != device_public_hex_ || !safe(now) || now < grant_.issued_at ||
      now >= grant_.expires_at || !last_is(journal_, j::Phase::received) || pending_) {
    return refused();
  }
  ConsumeRequest request{.tenant_id = grant_.tenant_id,
                         .workspace_id = grant_.workspace_id,
                         .request_id = core::new_uuid_v4(),
                         .device_id = grant_.device_id,
                         .issued_at = now,
                         .grant_id = grant_.grant_id,
                         .grant_digest = grant_digest_};
  const Value value = request.to_json();
  // Encoding and digest come before the journal write, so a request that is too large fails while
  // the step is still at `received`.
  const std::string text = QS_TRY(terminal_identity::canonical_limited(value, kRequestBound));
  const auto digest = canonical::digest(value);
  if (!digest) return refused();
  // If this write fails, nothing has been signed and `pending_` stays empty.
  QS_TRY(journal_.begin_consumption(request.request_id, *digest, now));
  pending_.emplace(request.request_id, *digest);

  // The signature covers the domain, a newline and the canonical text, not the bytes in which the
  // body is later serialised.
  std::string signed_text(kRequestDomain);
  signed_text += '\n';
  signed_text += text;
  Value body = Value::object();
  body["request"] = value;
  body["signature"] = terminal_identity::sign_text(device_key, signed_text);
  return PendingConsumption{
      .request_id = request.request_id, .request_digest = *digest, .body = std::move(body)};
}

core::Status RunbookJournal::record_consumption(const rg::VerifiedConsumption& verified,
                                                std::uint64_t now) {
  const rg::Consumed& c = verified.consumed;
  const auto operation = canonical::digest(request_.to_json());
  // The answer must belong to the request this object began and to the operation the journal was
  // opened for.
  if (!pending_ || pending_->first != c.request_id || pending_->second != c.request_digest ||
      !operation || *operation != verified.operation_digest) {
    return refused();
  }
  // With a grant from 100 to 160, a consumption issued at 110 with deadline 140 can be recorded
  // from 110 to 139. A deadline of 170 is refused even at 120, because it outlasts the grant.
  if (!last_is(journal_, j::Phase::consume_pending) || !safe(now) || now < c.issued_at ||
      now >= c.dispatch_deadline || c.dispatch_deadline > grant_.expires_at ||
      c.issued_at < grant_.issued_at) {
    return refused();
  }
  const rg::Grant& g = grant_;
  // Compared member by member, so a new member shared by both records needs its own line here. The
  // grant's digest is not part of the grant and comes from `open`.
  const bool same = c.tenant_id == g.tenant_id && c.workspace_id == g.workspace_id &&
                    c.requester_id == g.requester_id && c.device_id == g.device_id &&
                    c.grant_id == g.grant_id && c.grant_digest == grant_digest_ &&
                    c.command_digest == g.command_digest && c.proposal_id == g.proposal_id &&
                    c.review_digest == g.review_digest &&
                    c.authority_digest == g.authority_digest && c.source == g.source &&
                    c.source_state_digest == g.source_state_digest &&
                    c.conditions_digest == g.conditions_digest;
  if (!same) return refused();
  QS_TRY(journal_.record_consumption({.request_id = c.request_id,
                                      .request_digest = c.request_digest,
                                      .consumption_id = c.consumption_id,
                                      .receipt_digest = verified.digest,
                                      .dispatch_deadline = c.dispatch_deadline},
                                     now));
  pending_.reset();
  consumption_ = Consumed{.consumption_id = c.consumption_id,
                          .issued_at = c.issued_at,
                          .dispatch_deadline = c.dispatch_deadline};
  return {};
}

core::Result<RunbookExecution> RunbookJournal::into_execution(std::uint64_t now) && {
  // The caller's object is spent whatever the outcome, so a refused attempt cannot be repeated on
  // it.
  RunbookJournal self = std::move(*this);
  if (!self.consumption_ || !last_is(self.journal_, j::Phase::consumed) || !safe(now) ||
      self.pending_ || now < self.consumption_->issued_at ||
      now >= self.consumption_->dispatch_deadline || now >= self.grant_.expires_at) {
    return refused();  // `self` and its lock go here
  }
  RunbookExecution execution;
  // `held` owns the journal and `journal` is a plain pointer to the same object, valid as long as
  // some copy of `held` lives.
  execution.held = std::make_shared<j::Journal>(std::move(self.journal_));
  execution.journal = execution.held.get();
  execution.device_public_hex = std::move(self.device_public_hex_);
  execution.request = std::move(self.request_);
  execution.consumption_id = self.consumption_->consumption_id;
  execution.dispatch_deadline = self.consumption_->dispatch_deadline;
  execution.authorized_at = now;
  return execution;
}

// Tests just the clock and leaves the phase to the journal. After success both members are empty,
// so recording and execution are refused from then on.
core::Status RunbookJournal::finish(j::Outcome outcome, std::optional<std::int32_t> exit_code,
                                    std::optional<std::string> output_digest, std::uint64_t now) {
  if (!safe(now)) return refused();
  QS_TRY(journal_.finish(outcome, exit_code, std::move(output_digest), now));
  pending_.reset();
  consumption_.reset();
  return {};
}

}  // namespace terminal_runbook_dispatch
