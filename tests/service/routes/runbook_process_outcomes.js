// The process-outcome half of the runbook audit trail of the local hosted-service stand-in:
//   POST {scope}/audit/runbook-process-outcomes  {outcome, signature}
//        -> 201 accepted / 200 duplicate, the acknowledgement with its receipt entry
//           {receipt (17 members), digest}
//
// A device posts the signed process proof of a finished runbook step after the step's six
// observations reached the trail (routes/runbook_audit.js). The proof is checked on the
// service's own terms (its canonical writer and node:crypto): exactly {outcome, signature}, at
// most 32,768 canonical bytes; six journal events with one binding and one runbook context,
// sequences 1..6 in phase order, each hash the digest of its data and each linked to the one
// before; the binding names the route's workspace and the signed-in requester; the key the
// journal names belongs to that requester's active enrolled device and signed the outcome under
// "orvex-device-runbook-process-outcome-v1"; the report names the same workspace, device and
// grant and the consumption the journal recorded; and the trail accepted exactly these six
// observations for the grant. A grant this service issued must carry its grant digest and the
// consumption the service recorded. The first accepted proof of a grant is kept: the same proof
// again is a duplicate with the first receipt; another proof is refused.
//
// Test controls (server.js hands "/__control/runbook-process-outcomes/…" here):
//   GET  /__control/runbook-process-outcomes/log  {answers: [{grant_id, status}], receipts: {grant_id: entry}}
'use strict';
const crypto = require('node:crypto');
const { canonical, digest, isDigest, tryParse } = require('../canonical');

const kDomain = 'orvex-device-runbook-process-outcome-v1';
const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/audit\/runbook-process-outcomes$/;
const kPhases = ['received', 'consume_pending', 'consumed', 'dispatch_boundary', 'started', 'finished'];
const kObservationKeys = ['schema_version', 'kind', 'binding', 'runbook', 'data', 'hash'];
const kProofBound = 32768;
const kSafeMax = Number.MAX_SAFE_INTEGER;

function createState() {
  return { outcomes: new Map(), answers: [] };  // grant id -> {proof_digest, entry}
}

function stateOf(server) {
  if (!server.runbookProcessOutcomes) server.runbookProcessOutcomes = createState();
  return server.runbookProcessOutcomes;
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const exactKeys = (v, keys) =>
  isObject(v) && Object.keys(v).length === keys.length && keys.every((k) => Object.hasOwn(v, k));
const isTime = (v) => Number.isSafeInteger(v) && v >= 0 && v <= kSafeMax;

// A phase written as its name or as {name: null}.
function phaseOf(value) {
  if (typeof value === 'string') return value;
  if (isObject(value) && Object.keys(value).length === 1 && Object.values(value)[0] === null)
    return Object.keys(value)[0];
  return null;
}

function verifySignature(publicKeyText, text, signatureText) {
  try {
    if (typeof signatureText !== 'string') return false;
    const signature = Buffer.from(signatureText, 'base64url');
    if (signature.length !== 64 || signature.toString('base64url') !== signatureText) return false;
    const key = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: publicKeyText }, format: 'jwk' });
    return crypto.verify(null, Buffer.from(text, 'utf8'), key, signature);
  } catch {
    return false;
  }
}

// The journal's reason for refusal, or null when its six events form one chain of one grant.
function journalFault(journal) {
  if (!Array.isArray(journal) || journal.length !== kPhases.length) return 'journal_length';
  const first = journal[0];
  if (!isObject(first) || !isObject(first.binding) || !isObject(first.runbook)) return 'journal_event';
  const binding = canonical(first.binding);
  const context = canonical(first.runbook);
  let previous = null;
  for (let i = 0; i < journal.length; i++) {
    const e = journal[i];
    if (!exactKeys(e, kObservationKeys) || e.schema_version !== 1 ||
        e.kind !== 'device_runbook_command_observation') return 'journal_event';
    if (canonical(e.binding) !== binding || canonical(e.runbook) !== context) return 'journal_binding';
    const d = e.data;
    if (!isObject(d) || d.sequence !== i + 1 || d.previous_hash !== previous) return 'journal_chain';
    if (!isDigest(e.hash) || digest(d) !== e.hash) return 'journal_hash';
    if (phaseOf(d.phase) !== kPhases[i] || !isTime(d.at)) return 'journal_phase';
    if (i > 0 && d.at < journal[i - 1].data.at) return 'journal_time';
    previous = e.hash;
  }
  return null;
}

// The answer to one posted process proof. `devices` are the enrolled devices of the service,
// `stream` the trail's stream of the grant ({hashes}) or undefined, `issued` the grant this
// service issued ({packet, consumption_id}) or undefined.
function deliver(s, { tenant, workspace, user, devices, body, now, stream, quarantined, issued }) {
  const denied = (status, error) => ({ status, body: { error } });
  if (!exactKeys(body, ['outcome', 'signature'])) return denied(400, 'invalid_body');
  const text = canonical(body);
  if (text === null || Buffer.byteLength(text) > kProofBound) return denied(413, 'proof_too_large');
  const o = body.outcome;
  if (!exactKeys(o, ['schema_version', 'kind', 'journal', 'prepared_at', 'operation_digest', 'report',
    'dependency_unlock_authorized']) || o.schema_version !== 1 ||
      o.kind !== 'device_runbook_process_outcome' || o.dependency_unlock_authorized !== false ||
      !isTime(o.prepared_at) || !isDigest(o.operation_digest)) return denied(400, 'invalid_outcome');
  const fault = journalFault(o.journal);
  if (fault) return denied(422, fault);
  const b = o.journal[0].binding;
  const r = o.journal[0].runbook;
  if (b.tenant_id !== tenant || b.workspace_id !== workspace || b.requester_id !== user)
    return denied(403, 'binding_mismatch');
  if (typeof r.device_public_hex !== 'string' || !/^[0-9a-f]{64}$/.test(r.device_public_hex))
    return denied(400, 'invalid_runbook_context');
  const publicKey = Buffer.from(r.device_public_hex, 'hex').toString('base64url');
  const device = devices.find((d) => d.tenant_id === tenant && d.workspace_id === workspace &&
      d.device_id === b.device_id && d.owner_id === user && d.status === 'active' &&
      d.public_key === publicKey);
  if (!device) return denied(403, 'device_not_enrolled');
  if (!verifySignature(publicKey, kDomain + '\n' + canonical(o), body.signature))
    return denied(400, 'invalid_signature');

  const report = o.report;
  const consumed = o.journal[2].data.consumption;
  if (!isObject(report) || report.schema_version !== 1 || report.kind !== 'terminal_runbook_execution_report' ||
      report.tenant_id !== tenant || report.workspace_id !== workspace ||
      report.device_id !== b.device_id || report.grant_id !== b.grant_id ||
      typeof report.operation_id !== 'string' || !isObject(consumed) ||
      typeof report.consumption_id !== 'string' || report.consumption_id !== consumed.consumption_id)
    return denied(422, 'report_mismatch');
  if (issued && (issued.packet.digest !== b.grant_digest || issued.consumption_id !== report.consumption_id))
    return denied(422, 'grant_mismatch');
  if (quarantined) return denied(409, 'quarantined');
  // Posted last: the trail holds exactly these six observations of the grant.
  if (!stream || stream.hashes.length !== o.journal.length ||
      o.journal.some((e, i) => stream.hashes[i] !== e.hash))
    return denied(422, 'observations_not_delivered');

  const proofDigest = digest(body);
  const ack = (status, entry) => ({
    schema_version: 1, kind: 'runbook_process_outcome_acknowledgement', tenant_id: tenant,
    workspace_id: workspace, device_id: b.device_id, grant_id: b.grant_id, proof_digest: proofDigest,
    status, entry, execution_retry_authorized: false, dependency_unlock_authorized: false,
  });
  const kept = s.outcomes.get(b.grant_id);
  if (kept) {
    if (kept.proof_digest !== proofDigest) return denied(422, 'conflicting_outcome');
    s.answers.push({ grant_id: b.grant_id, status: 'duplicate' });
    return { status: 200, body: ack('duplicate', kept.entry) };
  }
  const receipt = {
    schema_version: 1,
    kind: 'device_runbook_process_outcome_receipt',
    tenant_id: tenant,
    workspace_id: workspace,
    requester_id: user,
    device_id: b.device_id,
    grant_id: b.grant_id,
    grant_digest: b.grant_digest,
    consumption_id: report.consumption_id,
    operation_id: report.operation_id,
    proof_digest: proofDigest,
    proof: body,
    device_public_key: publicKey,
    received_at: Math.max(now, o.journal[5].data.at),
    independent_process_witness: false,
    execution_retry_authorized: false,
    dependency_unlock_authorized: false,
  };
  const entry = { receipt, digest: digest(receipt) };
  s.outcomes.set(b.grant_id, { proof_digest: proofDigest, entry });
  s.answers.push({ grant_id: b.grant_id, status: 'accepted' });
  return { status: 201, body: ack('accepted', entry) };
}

const clock = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

function handle({ state, req, url, body, json }) {
  const route = kRoute.exec(url.pathname);
  if (!route || req.method !== 'POST') return false;
  const { accountOf } = require('../account');
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const parsed = tryParse(body.toString('utf8'));
  if (!parsed) {
    json(400, { error: 'invalid_json' });
    return true;
  }
  const value = parsed.value;
  const journal = value && value.outcome && Array.isArray(value.outcome.journal) ? value.outcome.journal : [];
  const grant = journal[0] && journal[0].binding ? journal[0].binding.grant_id : undefined;
  const trail = state.runbookAudit;
  const execution = state.runbookExecution && state.runbookExecution.grants.get(grant);
  const answer = deliver(stateOf(state), {
    tenant: decodeURIComponent(route[1]),
    workspace: decodeURIComponent(route[2]),
    user: user.id,
    devices: (state.identity && state.identity.devices) || [],
    body: value,
    now: clock(state),
    stream: trail && trail.streams.get(grant),
    quarantined: !!(trail && trail.quarantined.has(grant)),
    issued: execution && { packet: execution.packet, consumption_id: execution.consumption_id },
  });
  json(answer.status, answer.body);
  return true;
}

function control({ state, req, json }, route) {
  if (!route.startsWith('/runbook-process-outcomes/')) return false;
  const s = stateOf(state);
  if (req.method === 'GET' && route === '/runbook-process-outcomes/log') {
    const receipts = {};
    for (const [grant, kept] of s.outcomes) receipts[grant] = kept.entry;
    json(200, { answers: s.answers, receipts });
    return true;
  }
  return false;
}

module.exports = { handle, control, deliver, createState, stateOf };
