// The batch routes of the local hosted-service stand-in:
//   POST {scope}/batches       {request, signature} -> {entry}   freezes a device-signed batch
//   GET  {scope}/batches/{id}  -> {entry}                        the frozen batch entry
//   GET  {scope}/targets       -> {revision: {tenant_id, workspace_id, revision_id, facts}}
//        the workspace's accepted source: one fact per registered session's asset
// A command grant request that carries "batch" (a batch target's reference) is granted only for
// a frozen batch of this scope whose review and plan digests it names and whose plan holds that
// target for the requested proposal; the grant then carries its BatchContext (`batchContext`).
//
// A batch is frozen only on the service's own terms: the signed-in user's active enrolled device
// named by the plan signed "ueogn-pmkxraue-qmnns-jtmymmz-h2" + LF + the canonical request
// (node:crypto), the request and plan have their kinds and this scope, and every digest of the
// record is computed here with this service's canonical writer.
//
// Test controls (server.js hands "/__control/batches" here):
//   POST /__control/batches {created_at?, status?, approval_available?, dispatch_authorized?}
//        what the next freezes write into their records and entries
'use strict';
const crypto = require('node:crypto');
const { canonical, digest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifyEd25519 } = require('./identity');

const kDomain = 'ueogn-pmkxraue-qmnns-jtmymmz-h2';
const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/batches(?:\/([^/]+))?$/;
const kTargets = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/targets$/;

function stateOf(server) {
  if (!server.batches) server.batches = { frozen: new Map(), controls: {} };
  return server.batches;
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => Object.hasOwn(value, k));
}

function freeze(server, tenant, workspace, user, body) {
  const s = stateOf(server);
  const denied = (status, error) => ({ status, body: { error } });
  if (!exactKeys(body, ['request', 'signature'])) return denied(400, 'invalid_body');
  const request = body.request;
  if (!exactKeys(request, ['schema_version', 'kind', 'request_id', 'issued_at', 'plan']) ||
      request.schema_version !== 1 || request.kind !== 'terminal_batch_request') {
    return denied(400, 'invalid_request');
  }
  const plan = request.plan;
  if (!plan || typeof plan !== 'object' || plan.kind !== 'terminal_batch_plan' ||
      plan.tenant_id !== tenant || plan.workspace_id !== workspace || plan.requester_id !== user.id ||
      !Array.isArray(plan.targets) || plan.targets.length < 3 || plan.targets.length > 64 ||
      plan.automatic_retry !== false) {
    return denied(400, 'invalid_plan');
  }
  const device = server.identity.devices.find(
      (d) => d.tenant_id === tenant && d.workspace_id === workspace && d.device_id === plan.device_id &&
          d.owner_id === user.id && d.status === 'active');
  if (!device) return denied(403, 'device_not_enrolled');
  const text = canonical(request);
  if (text === null || typeof body.signature !== 'string' ||
      !verifyEd25519(device.public_key, kDomain + '\n' + text, body.signature)) {
    return denied(400, 'invalid_signature');
  }
  const c = s.controls;
  const record = {
    schema_version: 1,
    kind: 'terminal_batch_review',
    tenant_id: tenant,
    workspace_id: workspace,
    request,
    request_digest: digest(request),
    signature: body.signature,
    plan_digest: digest(plan),
    created_at: c.created_at !== undefined ? c.created_at : Math.floor(Date.now() / 1000),
  };
  const entry = {
    record,
    digest: digest(record),
    status: c.status !== undefined ? c.status : 'frozen',
    approval_available: c.approval_available === true,
    dispatch_authorized: c.dispatch_authorized === true,
  };
  // The service's approval of this frozen batch, named in its targets' grants.
  Object.defineProperty(entry, 'vote_id', { value: crypto.randomUUID(), enumerable: false });
  s.frozen.set(`${tenant}/${workspace}/${plan.batch_id}`, entry);
  return { status: 200, body: { entry } };
}

// The accepted source of a workspace: every registered session's asset, under the workspace's
// one accepted revision.
function acceptedSource(server, tenant, workspace) {
  const facts = [];
  for (const { session, target } of server.identity.sessions.values()) {
    if (session.tenant_id === tenant && session.workspace_id === workspace) {
      facts.push({ tenant_id: tenant, workspace_id: workspace, asset_id: target.target.asset_id });
    }
  }
  const revisionId = server.identity.acceptedRevisions.get(tenant + '/' + workspace);
  if (!revisionId) return null;
  return { revision: { tenant_id: tenant, workspace_id: workspace, revision_id: revisionId, facts } };
}

// The BatchContext of a batch target's grant, or {error} when the reference names no frozen
// batch target of this review.
function batchContext(server, tenant, workspace, reference, review, expiresAt) {
  const r = reference;
  if (!exactKeys(r, ['batch_id', 'review_digest', 'plan_digest', 'target_id'])) {
    return { error: 'invalid_batch' };
  }
  const entry = stateOf(server).frozen.get(`${tenant}/${workspace}/${r.batch_id}`);
  if (!entry || entry.status !== 'frozen' || entry.digest !== r.review_digest ||
      entry.record.plan_digest !== r.plan_digest) {
    return { error: 'unknown_batch' };
  }
  const target = entry.record.request.plan.targets.find((t) => t.target_id === r.target_id);
  if (!target || target.proposal_id !== review.record.proposal.proposal_id ||
      target.review_digest !== review.digest) {
    return { error: 'batch_target_mismatch' };
  }
  const authority = digest({ batch: entry.digest, target: r.target_id });
  return {
    context: {
      batch_id: r.batch_id,
      review_digest: r.review_digest,
      plan_digest: r.plan_digest,
      target_id: r.target_id,
      authority_digest: authority,
      required_approvers: 1,
      approvals: [{ vote_id: entry.vote_id, digest: authority }],
      expires_at: expiresAt,
    },
  };
}

function handle({ state, req, url, body, json }) {
  const t = kTargets.exec(url.pathname);
  if (t && req.method === 'GET') {
    if (!accountOf(state, req)) {
      json(401, { error: 'unauthenticated' });
      return true;
    }
    const source = acceptedSource(state, decodeURIComponent(t[1]), decodeURIComponent(t[2]));
    if (!source) json(404, { error: 'no_accepted_source' });
    else json(200, source);
    return true;
  }
  const m = kRoute.exec(url.pathname);
  if (!m) return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const tenant = decodeURIComponent(m[1]);
  const workspace = decodeURIComponent(m[2]);
  if (req.method === 'POST' && m[3] === undefined) {
    const parsed = tryParse(body.toString('utf8'));
    const answer = parsed ? freeze(state, tenant, workspace, user, parsed.value)
      : { status: 400, body: { error: 'invalid_json' } };
    json(answer.status, answer.body);
    return true;
  }
  if (req.method === 'GET' && m[3] !== undefined) {
    const entry = stateOf(state).frozen.get(`${tenant}/${workspace}/${decodeURIComponent(m[3])}`);
    if (!entry) json(404, { error: 'not_found' });
    else json(200, { entry });
    return true;
  }
  return false;
}

function control({ state, req, body, json, parseJson }, route) {
  if (req.method === 'POST' && route === '/batches') {
    stateOf(state).controls = parseJson(body) || {};
    json(200, { ok: true });
    return true;
  }
  return false;
}

module.exports = { handle, control, batchContext, stateOf };
