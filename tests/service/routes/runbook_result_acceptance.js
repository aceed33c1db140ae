// A reviewer's acceptance of a delivered runbook step result, for the local hosted-service
// stand-in. The result is one this service issued the grant for (routes/runbook_grants.js),
// whose process outcome it receipted (routes/runbook_process_outcomes.js). Once accepted, the
// dependency packets of later steps (routes/runbook_dependencies.js) carry it as the reviewed
// result of its step command: the held command entry, the grant's request view, the grant
// packet, the process receipt and the acceptance record, all as this service keeps them.
//
// Test controls (server.js hands "/__control/runbook-result-acceptance/…" here):
//   POST /__control/runbook-result-acceptance/accept {grant_id, reviewer_id?}
//        -> 200 {acceptance: {record, digest, status "current"}}
//        404 not_issued (no grant of this service) / not_delivered (no receipted outcome),
//        400 invalid_reviewer (malformed, or the requester accepting their own result),
//        409 not_succeeded (the receipted run did not succeed) / already_accepted
//   POST /__control/runbook-result-acceptance/status {grant_id, status}
//        changes the acceptance's status ("current", "stale_source", "unavailable_authority")
'use strict';
const crypto = require('node:crypto');
const { canonical, digest } = require('../canonical');

// Reviewer ids: 1 to 128 ASCII letters, digits, ".", "_", ":" and "-".
const REVIEWER = /^[A-Za-z0-9._:-]{1,128}$/;
const STATUSES = ['current', 'stale_source', 'unavailable_authority'];
const AUTHORITY_FLAGS = ['independent_process_witness', 'procedure_completion_authorized',
  'execution_retry_authorized', 'dependency_unlock_authorized'];

function stateOf(server) {
  if (!server.runbookResultAcceptance) server.runbookResultAcceptance = { accepted: new Map() };
  return server.runbookResultAcceptance;
}

const now = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

// The grant this service issued and the receipt of its delivered outcome, or the refusal.
function delivered(server, grantId) {
  const held = server.runbookExecution && server.runbookExecution.grants.get(grantId);
  if (!held) return { error: [404, 'not_issued'] };
  const kept = server.runbookProcessOutcomes && server.runbookProcessOutcomes.outcomes.get(grantId);
  if (!kept) return { error: [404, 'not_delivered'] };
  const command = server.runbookCommands && server.runbookCommands.get(held.grant.proposal_id);
  if (!command || digest(command.entry.record) !== held.grant.review_digest)
    return { error: [404, 'not_issued'] };
  return { held, entry: kept.entry, command: command.entry };
}

function accept(server, value) {
  const own = stateOf(server);
  const found = delivered(server, value.grant_id);
  if (found.error) return found.error;
  const { held, entry } = found;
  const reviewer = value.reviewer_id ?? 'reviewer-1';
  if (typeof reviewer !== 'string' || !REVIEWER.test(reviewer) || reviewer === held.userId)
    return [400, 'invalid_reviewer'];
  const r = entry.receipt;
  const report = r.proof.outcome.report;
  if (report.outcome !== 'succeeded' || report.exit_code !== 0) return [409, 'not_succeeded'];
  if (own.accepted.has(value.grant_id)) return [409, 'already_accepted'];
  const g = held.grant;
  const record = {
    schema_version: 1,
    kind: 'terminal_runbook_result_evidence_acceptance',
    tenant_id: held.tenant,
    workspace_id: held.workspace,
    review_id: crypto.randomUUID(),
    request_id: crypto.randomUUID(),
    source: g.source,
    requester_id: held.userId,
    reviewer_id: reviewer,
    reviewer_epoch: 1,
    delegation_id: null,
    proposal_id: g.proposal_id,
    review_digest: g.review_digest,
    grant_id: g.grant_id,
    grant_digest: held.packet.digest,
    process_receipt_digest: entry.digest,
    proof_digest: r.proof_digest,
    operation_id: r.operation_id,
    consumption_id: r.consumption_id,
    device_id: r.device_id,
    outcome: 'succeeded',
    observation_basis: 'device_report_only',
    // Never before the receipt it accepts.
    accepted_at: Math.max(now(server), r.received_at),
  };
  for (const flag of AUTHORITY_FLAGS) record[flag] = false;
  const acceptance = { record, digest: digest(record), status: 'current' };
  own.accepted.set(value.grant_id, { acceptance, order: own.accepted.size });
  return [200, { acceptance }];
}

// The reviewed result of the step command `source` names in this scope, from the latest
// acceptance of a delivered outcome whose grant ran that command; null when there is none.
// `observedAt` is the observation time of the packet that carries it.
function resultFor(server, { tenant, workspace, actorId, source, observedAt }) {
  const own = stateOf(server);
  const wanted = canonical(source);
  let best = null;
  for (const [grantId, accepted] of own.accepted) {
    const found = delivered(server, grantId);
    if (found.error) continue;
    const { held } = found;
    if (held.tenant !== tenant || held.workspace !== workspace || held.userId !== actorId ||
        canonical(held.grant.source) !== wanted) continue;
    if (!best || accepted.order > best.accepted.order) best = { found, accepted };
  }
  if (!best) return null;
  const { held, entry, command } = best.found;
  const review = {
    schema_version: 1,
    kind: 'runbook_result_evidence_review',
    tenant_id: held.tenant,
    workspace_id: held.workspace,
    actor_id: held.userId,
    source: held.grant.source,
    proposal_id: held.grant.proposal_id,
    review_digest: command.digest,
    observed_at: observedAt,
    grant_packet: held.packet,
    process_receipt: entry,
    acceptance: best.accepted.acceptance,
    can_accept: false,
  };
  for (const flag of AUTHORITY_FLAGS) review[flag] = false;
  const issuance = require('./runbook_execution').requestView(held);
  return { command, issuance, review };
}

function control({ state, req, body, json, parseJson }, route) {
  if (!route.startsWith('/runbook-result-acceptance/') || req.method !== 'POST') return false;
  const value = parseJson(body);
  if (!value || typeof value.grant_id !== 'string') {
    json(400, { error: 'invalid_body' });
    return true;
  }
  if (route === '/runbook-result-acceptance/accept') {
    const [status, answer] = accept(state, value);
    json(status, typeof answer === 'string' ? { error: answer } : answer);
    return true;
  }
  if (route === '/runbook-result-acceptance/status') {
    const accepted = stateOf(state).accepted.get(value.grant_id);
    if (!accepted || !STATUSES.includes(value.status)) {
      json(accepted ? 400 : 404, { error: accepted ? 'invalid_status' : 'not_accepted' });
      return true;
    }
    accepted.acceptance.status = value.status;
    json(200, { ok: true });
    return true;
  }
  return false;
}

module.exports = { control, resultFor, stateOf };
