// The runbook audit trail of the local hosted-service stand-in:
//   POST {scope}/audit/runbook-device-observations  {observation, signature}
//        -> 201 accepted / 200 duplicate / 409 quarantined (receipt null)
//   GET  {scope}/audit/runbook-device-observations/streams/{device_id}/{grant_id}
//        -> the review of the stream: what it accepted, its receipt head, when it looked
//
// Every observation is checked on the service's own terms (its canonical writer and
// node:crypto): exactly the six observation members, the workspace of the route, the signed-in
// requester, an active enrolled device whose key is the one the observation names, the device
// signature under "orvex-device-runbook-command-audit-v1", the event hash over its data and the
// link to the grant's previous observation. An accepted observation enters the workspace's
// receipt chain; a repeat answers "duplicate" with its first receipt. Every answer carries the
// receipt member, null when there is none.
//
// Test controls (server.js hands "/__control/runbook-audit/…" here):
//   POST /__control/runbook-audit/quarantine {"grant_id"}  later observations answer quarantined
//   POST /__control/runbook-audit/gap {"count"}            the next receipt skips count positions
//   POST /__control/runbook-audit/skew {"seconds"}         reviews report observed_at moved so
//   POST /__control/runbook-audit/original {"grant_id", "original_request"}  the signed request
//        a review names, for grants the service did not issue itself
//   GET  /__control/runbook-audit/log  {accepted: [{grant_id, sequence, status}], answers: n,
//        receipts: {grant_id: [entry, ...]}}
//
// Run as a program it reads one JSON request per line ({"op": "observe" | "review", ...}; see
// `lineRequest`) and answers each with one JSON line, so tests can drive the same checks
// without HTTP.
'use strict';
const readline = require('node:readline');
const { canonical, digest, isDigest, parse, tryParse } = require('../canonical');

const kDomain = 'orvex-device-runbook-command-audit-v1';
const kObserve = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/audit\/runbook-device-observations$/;
const kStream =
    /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/audit\/runbook-device-observations\/streams\/([^/]+)\/([^/]+)$/;
const kObservationKeys = ['schema_version', 'kind', 'binding', 'runbook', 'data', 'hash'];
const kMaxEntries = 6;

function createState() {
  return {
    streams: new Map(),  // grant id -> {binding, runbook, hashes, receipts, device_id, tenant, workspace}
    chains: new Map(),   // "tenant/workspace" -> {sequence, last}
    quarantined: new Set(),
    originals: new Map(),
    gap: 0,
    skew: 0,
    accepted: [],
    answers: 0,
  };
}

function stateOf(server) {
  if (!server.runbookAudit) server.runbookAudit = createState();
  return server.runbookAudit;
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => Object.hasOwn(value, k));
}

function verify(publicKeyText, text, signatureText) {
  try {
    const crypto = require('node:crypto');
    const signature = Buffer.from(signatureText, 'base64url');
    if (signature.length !== 64 || signature.toString('base64url') !== signatureText) return false;
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: publicKeyText }, format: 'jwk' });
    return crypto.verify(null, Buffer.from(text, 'utf8'), key, signature);
  } catch {
    return false;
  }
}

// The answer to one posted observation. `devices` are the enrolled devices of the service.
function observe(s, { tenant, workspace, user, devices, body, now }) {
  const denied = (status, error) => ({ status, body: { error } });
  if (!exactKeys(body, ['observation', 'signature'])) return denied(400, 'invalid_body');
  const o = body.observation;
  if (!exactKeys(o, kObservationKeys) || o.schema_version !== 1 ||
      o.kind !== 'device_runbook_command_observation') return denied(400, 'invalid_observation');
  const b = o.binding;
  const r = o.runbook;
  if (!b || typeof b !== 'object' || b.tenant_id !== tenant || b.workspace_id !== workspace ||
      b.requester_id !== user) return denied(403, 'binding_mismatch');
  if (!r || typeof r !== 'object' || typeof r.device_public_hex !== 'string' ||
      !/^[0-9a-f]{64}$/.test(r.device_public_hex)) return denied(400, 'invalid_runbook_context');
  const publicKey = Buffer.from(r.device_public_hex, 'hex').toString('base64url');
  const device = devices.find((d) => d.tenant_id === tenant && d.workspace_id === workspace &&
      d.device_id === b.device_id && d.owner_id === user && d.status === 'active' &&
      d.public_key === publicKey);
  if (!device) return denied(403, 'device_not_enrolled');
  const text = canonical(o);
  if (text === null || typeof body.signature !== 'string' ||
      !verify(publicKey, kDomain + '\n' + text, body.signature)) return denied(400, 'invalid_signature');
  const d = o.data;
  if (!d || typeof d !== 'object' || !isDigest(o.hash) || digest(d) !== o.hash) return denied(400, 'invalid_hash');
  const sourceDigest = digest(o);
  const grant = b.grant_id;
  const ack = (status, receipt) => ({
    schema_version: 1, kind: 'runbook_device_audit_acknowledgement', tenant_id: tenant,
    workspace_id: workspace, device_id: b.device_id, grant_id: grant, device_sequence: d.sequence,
    source_digest: sourceDigest, status, receipt, execution_retry_authorized: false,
  });
  if (s.quarantined.has(grant)) return { status: 409, body: ack('quarantined', null) };
  if (!s.streams.has(grant)) {
    s.streams.set(grant, { binding: canonical(b), context: canonical(r), device_id: b.device_id,
      tenant, workspace, hashes: [], receipts: [], first: o });
  }
  const stream = s.streams.get(grant);
  if (stream.binding !== canonical(b) || stream.context !== canonical(r)) return denied(422, 'binding_changed');
  const position = d.sequence - 1;
  if (!Number.isSafeInteger(d.sequence) || position < 0) return denied(400, 'invalid_sequence');
  if (position < stream.hashes.length) {
    if (stream.hashes[position] !== o.hash) return denied(422, 'conflicting_observation');
    s.accepted.push({ grant_id: grant, sequence: d.sequence, status: 'duplicate' });
    return { status: 200, body: ack('duplicate', stream.receipts[position]) };
  }
  if (position !== stream.hashes.length) return denied(422, 'sequence_gap');
  const previous = position === 0 ? null : stream.hashes[position - 1];
  if (d.previous_hash !== previous) return denied(422, 'broken_link');

  const key = tenant + '/' + workspace;
  const chain = s.chains.get(key) || { sequence: 0, last: null };
  const sequence = chain.sequence + 1 + s.gap;
  const previousHash = sequence === 1 ? null : (s.gap > 0 || chain.last === null ? digest({ skipped: sequence - 1 }) : chain.last);
  s.gap = 0;
  const receipt = {
    schema_version: 1,
    kind: 'device_runbook_observation_receipt',
    tenant_id: tenant,
    workspace_id: workspace,
    receipt_sequence: sequence,
    previous_hash: previousHash,
    source_digest: sourceDigest,
    source: o,
    device_public_key: publicKey,
    device_signature: body.signature,
    received_at: Math.max(now, Number.isSafeInteger(d.at) ? d.at : 0),
    process_outcome_attested: false,
  };
  const entry = { receipt, digest: digest(receipt) };
  s.chains.set(key, { sequence, last: entry.digest });
  stream.hashes.push(o.hash);
  stream.receipts.push(entry);
  s.accepted.push({ grant_id: grant, sequence: d.sequence, status: 'accepted' });
  return { status: 201, body: ack('accepted', entry) };
}

// The review of one grant's observation stream, or null when the service has none.
function review(s, { tenant, workspace, device, grant, original, now }) {
  const stream = s.streams.get(grant);
  if (!stream || stream.tenant !== tenant || stream.workspace !== workspace || stream.device_id !== device)
    return null;
  const o = stream.first;
  const chain = s.chains.get(tenant + '/' + workspace) || { sequence: 0, last: null };
  return {
    schema_version: 1,
    kind: 'runbook_command_audit_review',
    tenant_id: tenant,
    workspace_id: workspace,
    actor_id: o.binding.requester_id,
    device_id: device,
    grant_id: grant,
    grant_digest: o.binding.grant_digest,
    source: o.runbook.source,
    proposal_id: o.runbook.proposal_id,
    review_digest: o.binding.review_digest,
    authority_digest: o.runbook.authority_digest,
    original_request: original === undefined ? null : original,
    entries: stream.receipts.slice(0, kMaxEntries),
    quarantine: null,
    known_head: { sequence: chain.sequence, digest: chain.sequence === 0 ? null : chain.last },
    observed_at: now + s.skew,
    signed_checkpoint: null,
    completeness_attested: false,
    workspace_chain_verified: false,
    process_outcome_attested: false,
    execution_retry_authorized: false,
    dependency_unlock_authorized: false,
  };
}

const clock = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

// The signed grant request a grant was issued for, as the grant route kept it.
function originalOf(server, s, grant) {
  if (s.originals.has(grant)) return s.originals.get(grant);
  const issued = server.runbookGrants && server.runbookGrants.requests;
  return issued && issued.has(grant) ? issued.get(grant) : undefined;
}

function handle({ state, req, url, body, json }) {
  const observeRoute = kObserve.exec(url.pathname);
  const streamRoute = kStream.exec(url.pathname);
  if (!(observeRoute && req.method === 'POST') && !(streamRoute && req.method === 'GET')) return false;
  const { accountOf } = require('../account');
  const s = stateOf(state);
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  if (streamRoute) {
    const [tenant, workspace, device, grant] = streamRoute.slice(1, 5).map(decodeURIComponent);
    const value = review(s, { tenant, workspace, device, grant, original: originalOf(state, s, grant),
      now: clock(state) });
    if (!value || value.actor_id !== user.id) json(404, { error: 'not_found' });
    else json(200, value);
    return true;
  }
  const parsed = tryParse(body.toString('utf8'));
  const devices = (state.identity && state.identity.devices) || [];
  const answer = parsed
    ? observe(s, { tenant: decodeURIComponent(observeRoute[1]), workspace: decodeURIComponent(observeRoute[2]),
      user: user.id, devices, body: parsed.value, now: clock(state) })
    : { status: 400, body: { error: 'invalid_json' } };
  s.answers++;
  json(answer.status, answer.body);
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  if (!route.startsWith('/runbook-audit/')) return false;
  const s = stateOf(state);
  const value = parseJson(body) || {};
  if (req.method === 'POST' && route === '/runbook-audit/quarantine') s.quarantined.add(value.grant_id);
  else if (req.method === 'POST' && route === '/runbook-audit/gap') s.gap = value.count | 0;
  else if (req.method === 'POST' && route === '/runbook-audit/skew') s.skew = value.seconds | 0;
  else if (req.method === 'POST' && route === '/runbook-audit/original') s.originals.set(value.grant_id, value.original_request);
  else if (req.method === 'GET' && route === '/runbook-audit/log') {
    const receipts = {};
    for (const [grant, stream] of s.streams) receipts[grant] = stream.receipts;
    json(200, { accepted: s.accepted, answers: s.answers, receipts });
    return true;
  } else return false;
  json(200, { ok: true });
  return true;
}

// Line mode: {"op": "observe", tenant, workspace, user, devices, body, now} answers
// {status, body}; {"op": "review", tenant, workspace, device, grant, original, now} answers the
// review (or null); {"op": "control", gap?, skew?, quarantine?} answers {ok: true}.
function lineRequest(s, request) {
  if (request.op === 'observe') return observe(s, request);
  if (request.op === 'review') return review(s, request);
  if (request.op === 'control') {
    if (request.gap !== undefined) s.gap = request.gap;
    if (request.skew !== undefined) s.skew = request.skew;
    if (request.quarantine !== undefined) s.quarantined.add(request.quarantine);
    return { ok: true };
  }
  return { error: 'unknown_op' };
}

if (require.main === module) {
  const s = createState();
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    process.stdout.write(canonical(lineRequest(s, parse(line))) + '\n');
  });
}

module.exports = { handle, control, observe, review, createState, stateOf };
