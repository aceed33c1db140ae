// Dependency packets of runbook step commands, for the local hosted-service stand-in:
//   GET {scope}/runbooks/{runbook_id}/revisions/{revision}/steps/{step_id}/commands/{index}/dependencies
//       -> 200 {snapshot, digest}
//
// The packet is built by runbook_evidence.js from the service's own records: the reviewed
// revision (its manifest entry and procedure conditions; without a held one, the revision
// routes/runbooks.js serves), the results it recorded for earlier step commands (each a reviewed
// result whose evidence is signed there: the device's command record, process outcome and
// original grant request, the grant, the receipt and the acceptance; without a recorded one, the
// latest delivered result a reviewer accepted, routes/runbook_result_acceptance.js) and the
// workspace's device list. The ancestor walk and the judgement of each
// ancestor are the service's.
//
// Test controls (server.js hands "/__control/runbook-dependencies/…" here):
//   POST /__control/runbook-dependencies/revision {tenant_id, workspace_id, entry, procedure,
//        source_state_digest}   holds a reviewed revision (by its manifest's runbook_id and revision)
//   POST /__control/runbook-dependencies/result {runbook_id, revision, step_id, command_index,
//        command, source, device_seed, times, observed_at, run, acceptance_status?, reviewer_id?}
//        records the reviewed result of an earlier command (runbook_evidence.reviewedResult)
//   POST /__control/runbook-dependencies/acceptance {runbook_id, revision, step_id,
//        command_index, status}   changes the recorded acceptance's status ("current",
//        "stale_source", "unavailable_authority"; the acceptance record stays as it was)
//   POST /__control/runbook-dependencies/clear {runbook_id, revision, step_id, command_index}
//        forgets a recorded result (the packet then lists null for it)
'use strict';
const { accountOf } = require('../account');
const { reviewedResult, dependencyPacket } = require('../runbook_evidence');
const { resultFor } = require('./runbook_result_acceptance');

const kDependencies = new RegExp('^/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/runbooks/' +
  '([^/]+)/revisions/([^/]+)/steps/([^/]+)/commands/([^/]+)/dependencies$');

function stateOf(server) {
  if (!server.runbookDependencies)
    server.runbookDependencies = { revisions: new Map(), results: new Map() };
  return server.runbookDependencies;
}

const revisionKey = (runbookId, revision) => `${runbookId}/${revision}`;
const resultKey = (v) => `${v.runbook_id}/${v.revision}/${v.step_id}/${v.command_index}`;

// The dependency packet of one step command, for the signed-in `actorId`: {status, body}. The
// revision is the one a control holds, else the one routes/runbooks.js serves; an earlier
// command's result is the one a control recorded, else the latest accepted delivered result
// (routes/runbook_result_acceptance.js).
function packetFor(state, { tenant, workspace, actorId, runbookId, revision, stepId, index }) {
  const own = stateOf(state);
  const held = own.revisions.get(revisionKey(runbookId, revision)) ??
    require('./runbooks').revisionOf(state, { tenant, workspace, actor: actorId, runbookId, revision });
  const steps = held ? held.entry.manifest.steps : [];
  const target = steps.find((s) => s.step_id === stepId);
  if (!held || held.tenant_id !== tenant || held.workspace_id !== workspace || !target ||
      !/^\d+$/.test(String(index)) || Number(index) >= target.command_digests.length)
    return { status: 404, body: { error: 'unknown_step_command' } };
  const manifest = held.entry.manifest;
  const source = {
    runbook_id: manifest.runbook_id, runbook_revision: manifest.revision,
    manifest_digest: held.entry.digest, plan_id: manifest.plan_id,
    plan_digest: manifest.plan_digest, step_id: target.step_id, step_digest: target.step_digest,
    command_index: Number(index), source_command_digest: target.command_digests[Number(index)],
  };
  const observedAt = held.procedure.snapshot.observed_at;
  const results = {};
  for (const step of steps) {
    results[step.step_id] = step.command_digests.map((commandDigest, j) => {
      const r = own.results.get(resultKey({ runbook_id: runbookId, revision, step_id: step.step_id,
        command_index: j }));
      if (r !== undefined) return r;
      const expected = { ...source, step_id: step.step_id, step_digest: step.step_digest,
        command_index: j, source_command_digest: commandDigest };
      return resultFor(state, { tenant, workspace, actorId, source: expected, observedAt });
    });
  }
  const devices = ((state.identity && state.identity.devices) || [])
    .filter((d) => d.tenant_id === tenant && d.workspace_id === workspace);
  return {
    status: 200,
    body: dependencyPacket({
      entry: held.entry, procedure: held.procedure, source,
      scope: { tenant_id: tenant, workspace_id: workspace }, actor_id: actorId,
      source_state_digest: held.source_state_digest, devices: { devices }, results,
    }),
  };
}

function handle({ state, req, url, json }) {
  const m = kDependencies.exec(url.pathname);
  if (!m || req.method !== 'GET') return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const [tenant, workspace, runbookId, revision, stepId, index] = m.slice(1).map(decodeURIComponent);
  const answer = packetFor(state, { tenant, workspace, actorId: user.id, runbookId, revision,
    stepId, index });
  json(answer.status, answer.body);
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  if (!route.startsWith('/runbook-dependencies/') || req.method !== 'POST') return false;
  const own = stateOf(state);
  const value = parseJson(body);
  if (!value) return false;
  if (route === '/runbook-dependencies/revision' && value.entry) {
    const m = value.entry.manifest;
    own.revisions.set(revisionKey(m.runbook_id, m.revision), value);
    json(200, { ok: true });
    return true;
  }
  if (route === '/runbook-dependencies/result' && value.command) {
    const result = reviewedResult(value);
    own.results.set(resultKey(value), result);
    json(200, { result });
    return true;
  }
  if (route === '/runbook-dependencies/acceptance') {
    const result = own.results.get(resultKey(value));
    if (!result) {
      json(404, { error: 'unknown_result' });
      return true;
    }
    result.review.acceptance.status = value.status;
    json(200, { ok: true });
    return true;
  }
  if (route === '/runbook-dependencies/clear') {
    json(200, { removed: own.results.delete(resultKey(value)) });
    return true;
  }
  return false;
}

module.exports = { handle, control, packetFor, stateOf };
