// The command audit route of the local hosted-service stand-in:
//   POST {scope}/audit/device-observations  {observation, signature} -> acknowledgement
//
// Each observation is checked on the service's own terms: its signature under
// "orvex-device-command-audit-v1" (this file's canonical writer, node:crypto, the enrolled
// device's key), its hash (the digest of its data) and its link to the grant's previous
// observation (sequence and previous_hash). Accepted observations enter the workspace's receipt
// chain (each receipt with its own digest, sequence and previous_hash); a repeat of an accepted
// observation answers "duplicate" with its first receipt.
//
// Test controls (server.js hands "/__control/command-audit/…" here):
//   POST /__control/command-audit/quarantine {"grant_id"}  every later observation of that
//        grant is answered "quarantined" without a receipt
//   POST /__control/command-audit/faults {"faults": [...]}  applied one per answer, in order:
//        {"answer": {...}} members merged into the acknowledgement; {"receipt": {...}} members
//        merged into the receipt (its digest recomputed unless "keep_digest": true);
//        {"digest": "..."} replaces the entry digest; {"delay_ms": n} holds the answer;
//        {"status": n} answers that HTTP status instead
//   GET  /__control/command-audit/log   {accepted: [{grant_id, sequence, hash}], answers: n}
'use strict';
const { canonical, digest, isDigest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifyEd25519 } = require('./identity');

const kDomain = 'orvex-device-command-audit-v1';
const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/audit\/device-observations$/;
const kObservationKeys = ['schema_version', 'kind', 'binding', 'data', 'hash'];

function stateOf(server) {
  if (!server.commandAudit) {
    server.commandAudit = {
      streams: new Map(),  // grant id -> {hashes: [], receipts: []}
      chains: new Map(),  // "tenant/workspace" -> {sequence, last}
      quarantined: new Set(),
      faults: [],
      accepted: [],
      answers: 0,
    };
  }
  return server.commandAudit;
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => Object.hasOwn(value, k));
}

function merge(target, changes) {
  const copy = Object.assign({}, target);
  for (const [k, v] of Object.entries(changes)) copy[k] = v;
  return copy;
}

function answerFor(server, tenant, workspace, user, body) {
  const s = stateOf(server);
  const denied = (status, error) => ({ status, body: { error } });
  if (!exactKeys(body, ['observation', 'signature'])) return denied(400, 'invalid_body');
  const o = body.observation;
  if (!exactKeys(o, kObservationKeys) || o.schema_version !== 1 ||
      o.kind !== 'device_command_observation') return denied(400, 'invalid_observation');
  const b = o.binding;
  if (!b || typeof b !== 'object' || b.tenant_id !== tenant || b.workspace_id !== workspace ||
      b.requester_id !== user.id) return denied(403, 'binding_mismatch');
  const device = server.identity.devices.find(
      (d) => d.tenant_id === tenant && d.workspace_id === workspace && d.device_id === b.device_id &&
          d.owner_id === user.id && d.status === 'active');
  if (!device) return denied(403, 'device_not_enrolled');
  const text = canonical(o);
  if (text === null || typeof body.signature !== 'string' ||
      !verifyEd25519(device.public_key, kDomain + '\n' + text, body.signature)) {
    return denied(400, 'invalid_signature');
  }
  const d = o.data;
  if (!d || typeof d !== 'object' || digest(d) !== o.hash || !isDigest(o.hash)) {
    return denied(400, 'invalid_hash');
  }
  const sourceDigest = digest(o);
  const grant = b.grant_id;
  const base = {
    schema_version: 1, tenant_id: tenant, workspace_id: workspace, device_id: b.device_id,
    grant_id: grant, device_sequence: d.sequence, source_digest: sourceDigest,
  };
  if (s.quarantined.has(grant)) {
    return { status: 200, body: { ...base, status: 'quarantined', receipt: null, execution_retry_authorized: false } };
  }
  if (!s.streams.has(grant)) s.streams.set(grant, { binding: canonical(b), hashes: [], receipts: [] });
  const stream = s.streams.get(grant);
  if (stream.binding !== canonical(b)) return denied(409, 'binding_changed');
  const position = d.sequence - 1;
  if (!Number.isSafeInteger(d.sequence) || position < 0) return denied(400, 'invalid_sequence');
  if (position < stream.hashes.length) {
    if (stream.hashes[position] !== o.hash) return denied(409, 'conflicting_observation');
    return { status: 200, body: { ...base, status: 'duplicate', receipt: stream.receipts[position], execution_retry_authorized: false } };
  }
  if (position !== stream.hashes.length) return denied(409, 'sequence_gap');
  const previous = position === 0 ? null : stream.hashes[position - 1];
  if (d.previous_hash !== previous) return denied(409, 'broken_link');

  const key = tenant + '/' + workspace;
  const chain = s.chains.get(key) || { sequence: 0, last: null };
  const receipt = {
    schema_version: 1,
    kind: 'device_observation_receipt',
    tenant_id: tenant,
    workspace_id: workspace,
    source: o,
    source_digest: sourceDigest,
    device_public_key: device.public_key,
    device_signature: body.signature,
    process_outcome_attested: false,
    received_at: Math.max(Math.floor(Date.now() / 1000), Number.isSafeInteger(d.at) ? d.at : 0),
    receipt_sequence: chain.sequence + 1,
    previous_hash: chain.last,
  };
  const entry = { receipt, digest: digest(receipt) };
  s.chains.set(key, { sequence: chain.sequence + 1, last: entry.digest });
  stream.hashes.push(o.hash);
  stream.receipts.push(entry);
  s.accepted.push({ grant_id: grant, sequence: d.sequence, hash: o.hash });
  return { status: 200, body: { ...base, status: 'accepted', receipt: entry, execution_retry_authorized: false } };
}

// Applies the next scripted fault to an answer.
function withFault(fault, answer) {
  if (!fault || answer.status !== 200) return answer;
  if (fault.status !== undefined) return { status: fault.status, body: { error: 'scripted' } };
  let body = answer.body;
  if (fault.receipt && body.receipt) {
    const receipt = merge(body.receipt.receipt, fault.receipt);
    body = merge(body, { receipt: { receipt, digest: fault.keep_digest ? body.receipt.digest : digest(receipt) } });
  }
  if (fault.digest !== undefined && body.receipt) body = merge(body, { receipt: merge(body.receipt, { digest: fault.digest }) });
  if (fault.answer) body = merge(body, fault.answer);
  return { status: answer.status, body };
}

function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m || req.method !== 'POST') return false;
  const s = stateOf(state);
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const parsed = tryParse(body.toString('utf8'));
  let answer = parsed ? answerFor(state, decodeURIComponent(m[1]), decodeURIComponent(m[2]), user, parsed.value)
    : { status: 400, body: { error: 'invalid_json' } };
  const fault = s.faults.shift();
  answer = withFault(fault, answer);
  s.answers++;
  const send = () => json(answer.status, answer.body);
  if (fault && fault.delay_ms) setTimeout(send, fault.delay_ms);
  else send();
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  const s = stateOf(state);
  if (req.method === 'POST' && route === '/command-audit/quarantine') {
    s.quarantined.add((parseJson(body) || {}).grant_id);
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'POST' && route === '/command-audit/faults') {
    s.faults.push(...((parseJson(body) || {}).faults || []));
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'GET' && route === '/command-audit/log') {
    json(200, { accepted: s.accepted, answers: s.answers });
    return true;
  }
  return false;
}

module.exports = { handle, control, stateOf };
