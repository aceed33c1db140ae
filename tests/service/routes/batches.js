// The batch routes of the local hosted-service stand-in:
//   POST {scope}/batches       {request, signature} -> {entry}   freezes a device-signed batch
//   GET  {scope}/batches/{id}  -> {entry}                        the frozen batch entry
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
const { canonical, digest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifyEd25519 } = require('./identity');

const kDomain = 'ueogn-pmkxraue-qmnns-jtmymmz-h2';
const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/batches(?:\/([^/]+))?$/;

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
  s.frozen.set(`${tenant}/${workspace}/${plan.batch_id}`, entry);
  return { status: 200, body: { entry } };
}

function handle({ state, req, url, body, json }) {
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

module.exports = { handle, control };
