// Compensations of runbook step commands, for the local hosted-service stand-in:
//   GET {scope}/runbooks/{runbook_id}/revisions/{revision}/steps/{step_id}/commands/{index}/
//       compensation/{grant_id}/{receipt_digest}
//       -> 200 {preparation, compensation}
//
// A compensation answers an original runbook command whose run has ended; the service names it
// by the original grant's id and the digest of its process receipt. It answers only for an
// original it holds in this scope (404 otherwise) with:
//   - `compensation`: its review {snapshot, digest}: the current step source and source state
//     (routes/runbooks.js's documents), the step's own conditions digest, the compensation
//     reference rebuilt from the original, the original's command, issuance, grant packet and
//     process receipt, observed now, observation only, every authority flag false;
//   - `preparation`: the step command's preparation in its version-2 form: `schema_version` 2,
//     the reference as `compensation`, and the digest of the compensation conditions (the
//     current source, its state and conditions digests, the reference and the original's
//     signed grant request) as `conditions_digest`.
// routes/runbooks.js accepts a version-2 command request only when its `compensation` is the
// reference of an original held here and its `conditions_digest` that of the compensation
// conditions (`expected` below).
//
// An original is the evidence of a command the service keeps: the command entry, the grant
// request view holding the device-signed original grant request, the grant packet and the
// process receipt. Two sources hold them:
//   - a command run through execution: the runbook grant the service issued (routes/
//     runbook_grants.js) and consumed (routes/runbook_execution.js) for the signed-in requester,
//     the command entry that grant was issued for (`server.runbookCommands`, with the grant's
//     review digest), and the receipt of its process outcome (routes/
//     runbook_process_outcomes.js) whose digest the route names;
//   - the test control below, whose grant, journal, outcome and receipt runbook_evidence.js
//     builds for a kept command.
//
// Test controls (server.js hands "/__control/runbook-compensations/…" here):
//   POST /__control/runbook-compensations/original {tenant_id, workspace_id, proposal_id,
//        device_seed, run?, received_age?} -> {grant_id, receipt_digest, source}
//        records the run of a kept command; `device_seed` (hex) stands in for the device that
//        ran it, `run` {outcome, code, exit_code, public_output} defaults to a success, the
//        receipt is dated `received_age` seconds before now (0 unless given)
//   POST /__control/runbook-compensations/snapshot {age?, members?}   what the next snapshots
//        are built with: observed `age` seconds ago, `members` replacing snapshot members
//        before the digest is taken
'use strict';
const { digest } = require('../canonical');
const { accountOf } = require('../account');
const { reviewedResult } = require('../runbook_evidence');

const kRoute = new RegExp('^/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/runbooks/' +
  '([^/]+)/revisions/([^/]+)/steps/([^/]+)/commands/([^/]+)/compensation/([^/]+)/([^/]+)$');
const AUTHORITY_FLAGS = ['independent_process_witness', 'execution_retry_authorized',
  'dependency_unlock_authorized', 'dispatch_authorized', 'rollback_claimed'];
const kSucceeded = { outcome: 'succeeded', code: 'succeeded', exit_code: 0,
  public_output: 'Orvex Ruvidir' };

function stateOf(server) {
  if (!server.runbookCompensations)
    server.runbookCompensations = { originals: new Map(), controls: {} };
  return server.runbookCompensations;
}

const originalKey = (tenant, workspace, grantId, receiptDigest) =>
  `${tenant}/${workspace}/${grantId}/${receiptDigest}`;

function now() {
  return Math.floor(Date.now() / 1000);
}

// The compensation reference of an original: what it was, its grant and its receipt.
function referenceOf(original) {
  const receipt = original.review.process_receipt;
  const r = receipt.receipt;
  const grant = JSON.parse(original.review.grant_packet.envelope.payload);
  return {
    source: original.command.record.request.source,
    proposal_id: grant.proposal_id,
    review_digest: original.command.digest,
    device_id: r.device_id,
    grant_id: r.grant_id,
    grant_digest: r.grant_digest,
    receipt_digest: receipt.digest,
    proof_digest: r.proof_digest,
    operation_id: r.operation_id,
    consumption_id: r.consumption_id,
    outcome: r.proof.outcome.report.outcome,
  };
}

// The compensation conditions of the current step source `w` (routes/runbooks.js's world).
function conditionsOf(scope, actorId, w, reference, original) {
  return {
    kind: 'runbook_command_compensation_conditions_v1',
    tenant_id: scope.tenant,
    workspace_id: scope.workspace,
    actor_id: actorId,
    source: w.source,
    source_state_digest: w.source_state_digest,
    source_conditions_digest: w.preparation.conditions_digest,
    compensation: reference,
    issuance: original.issuance.proof,
  };
}

// The original of a command that ran through execution: the grant this service issued and
// consumed for `actorId` in this scope, the receipt of its process outcome with that digest and
// the command entry the grant was issued for; null when any of them is missing or differs.
function executedOriginal(server, scope, actorId, grantId, receiptDigest) {
  const held = server.runbookExecution?.grants.get(grantId);
  if (!held || held.tenant !== scope.tenant || held.workspace !== scope.workspace ||
      held.userId !== actorId || held.state !== 'consumed') return null;
  const outcome = server.runbookProcessOutcomes?.outcomes.get(grantId);
  const receipt = outcome?.entry;
  if (!receipt || receipt.digest !== receiptDigest || receipt.receipt.tenant_id !== scope.tenant ||
      receipt.receipt.workspace_id !== scope.workspace ||
      receipt.receipt.grant_digest !== held.packet.digest) return null;
  const command = server.runbookCommands?.get(held.grant.proposal_id);
  if (!command || command.tenant_id !== scope.tenant || command.workspace_id !== scope.workspace ||
      command.entry.digest !== held.grant.review_digest) return null;
  const { requestView } = require('./runbook_execution');
  return {
    command: command.entry,
    issuance: requestView(held),
    review: { grant_packet: held.packet, process_receipt: receipt },
  };
}

// An original recorded through the control, else one the service ran through execution.
function heldOriginal(server, scope, actorId, grantId, receiptDigest) {
  return stateOf(server).originals.get(originalKey(scope.tenant, scope.workspace, grantId,
    receiptDigest)) ?? executedOriginal(server, scope, actorId, grantId, receiptDigest);
}

// What a version-2 command request of step world `w` must carry: the reference of the original
// it names and the digest of its compensation conditions; null when no such original is held.
function expected(server, scope, actorId, w, compensation) {
  const original = heldOriginal(server, scope, actorId, compensation?.grant_id,
    compensation?.receipt_digest);
  if (!original) return null;
  const reference = referenceOf(original);
  return {
    reference,
    conditions_digest: digest(conditionsOf(scope, actorId, w, reference, original)),
  };
}

function handle({ state, req, url, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m || req.method !== 'GET') return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const [tenant, workspace, runbookId, revision, stepId, index, grantId, receiptDigest] =
    m.slice(1).map(decodeURIComponent);
  const scope = { tenant, workspace };
  const original = heldOriginal(state, scope, user.id, grantId, receiptDigest);
  const select = { step_id: stepId, command_index: Number(index) };
  const { worldFor } = require('./runbooks');
  const w = /^\d+$/.test(index) && Number.isSafeInteger(Number(revision))
    ? worldFor(state, { tenant, workspace, actor: user.id, runbookId, revision: Number(revision),
      select })
    : null;
  if (!original || !w || !w.found) {
    json(404, { error: 'not_found' });
    return true;
  }
  const controls = stateOf(state).controls;
  const reference = referenceOf(original);
  const snapshot = {
    schema_version: 1,
    kind: 'terminal_runbook_compensation_review',
    tenant_id: tenant,
    workspace_id: workspace,
    actor_id: user.id,
    source: w.source,
    source_state_digest: w.source_state_digest,
    source_conditions_digest: w.preparation.conditions_digest,
    compensation: reference,
    original: {
      command: original.command,
      issuance: original.issuance,
      grant_packet: original.review.grant_packet,
      process_receipt: original.review.process_receipt,
    },
    observed_at: now() - (controls.age ?? 0),
    observation_only: true,
  };
  for (const flag of AUTHORITY_FLAGS) snapshot[flag] = false;
  Object.assign(snapshot, structuredClone(controls.members ?? {}));
  const preparation = {
    ...w.preparation,
    schema_version: 2,
    conditions_digest: digest(conditionsOf(scope, user.id, w, reference, original)),
    compensation: reference,
  };
  json(200, { preparation, compensation: { snapshot, digest: digest(snapshot) } });
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  if (!route.startsWith('/runbook-compensations/') || req.method !== 'POST') return false;
  const own = stateOf(state);
  const value = parseJson(body);
  if (!value) return false;
  if (route === '/runbook-compensations/snapshot') {
    own.controls = value;
    json(200, { ok: true });
    return true;
  }
  if (route === '/runbook-compensations/original') {
    const kept = state.runbooks?.commands.get(
      `${value.tenant_id}/${value.workspace_id}/${value.proposal_id}`);
    if (!kept) {
      json(404, { error: 'unknown_command' });
      return true;
    }
    // The run follows the command's preparation at once: requested, granted, run and received
    // within the current second (the command was prepared moments ago).
    const t = now();
    const source = kept.record.request.source;
    const original = reviewedResult({
      command: kept,
      source,
      device_seed: value.device_seed,
      times: {
        original_issued_at: kept.record.request.diagnostic.issued_at, grant_issued_at: t,
        received_at: t - (value.received_age ?? 0), accepted_at: t, event_step: 0,
      },
      observed_at: t,
      run: value.run ?? kSucceeded,
    });
    const receipt = original.review.process_receipt;
    own.originals.set(originalKey(value.tenant_id, value.workspace_id, receipt.receipt.grant_id,
      receipt.digest), original);
    json(200, { grant_id: receipt.receipt.grant_id, receipt_digest: receipt.digest, source });
    return true;
  }
  return false;
}

module.exports = { handle, control, expected, stateOf };
