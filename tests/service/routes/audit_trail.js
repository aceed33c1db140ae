// The audit trail routes of the local hosted-service stand-in:
//   POST {scope}/audit/verifier-export {schema_version 1, stream}    -> the whole trail
//   POST {scope}/audit/archive-snapshot {schema_version 1, stream}   -> the archive head
//   POST {scope}/audit/archive-page {…, after_sequence}              -> up to 128 entries
//
// One trail per scope and stream. The device_observations trail is the receipt chain of
// "/audit/device-observations" (routes/command_audit.js). The server_intents trail is what the
// service itself did: a receipt is appended when a grant is used (routes/commands.js,
// routes/runbook_execution.js) or a session registered (routes/identity.js), through
// `recordIntent`; seeded entries extend it too. Checkpoints are signed by
// "audit-checkpoint-{version}", keys named by manifests that "audit-root" signs
// (tests/service/audit.js pins), over the trail as it stands, at the time the trail last changed
// (its start, or its newest entry), never before this world began.
//
// Test controls (server.js hands "/__control/audit/…" here), each with {tenant_id,
// workspace_id, stream}:
//   POST /__control/audit/seed {…, count}         appends `count` server-intent receipts
//   POST /__control/audit/rotate {…}              one more manifest; later checkpoints use it
//   POST /__control/audit/tamper {…, sequence, field, value, resign}  changes one receipt
//        field; with resign the entry digest and every later link are recomputed
//   POST /__control/audit/slow {delay_ms}         holds every archive page that long
//   POST /__control/audit/hold {pages?}           with pages true every archive page's answer
//        is kept until a call with pages false sends them all and keeps no more; answers
//        {held: n}, the answers kept now
//   POST /__control/audit/trail {…}                the verifier export and the archive text as
//        the routes would serve them now (for checking a fetched trail with audit_verify.js)
'use strict';
const crypto = require('node:crypto');
const { canonical, digest, sha256Hex, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { testKey, envelope } = require('../sign');

const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/audit\/(verifier-export|archive-snapshot|archive-page)$/;
const kTrustDomain = 'orvex-audit-checkpoint-trust-v1';
const kCheckpointDomain = 'orvex-audit-checkpoint-v1';

// The archive pages kept for the test, by service state: functions that send them, never part
// of a state that is saved.
const heldPages = new WeakMap();

function heldOf(server) {
  if (!heldPages.has(server)) heldPages.set(server, { holding: false, answers: [] });
  return heldPages.get(server);
}

function stateOf(server) {
  if (!server.auditTrail) server.auditTrail = { trails: new Map(), delayMs: 0 };
  return server.auditTrail;
}

// How long before a trail's start its first manifest was issued, so that seeded entries
// (received at base + 5) and every manifest come before the trail's first checkpoint.
const kManifestLead = 1000;

function trailOf(server, tenant, workspace, stream) {
  const s = stateOf(server);
  const key = `${tenant}/${workspace}/${stream}`;
  if (!s.trails.has(key)) {
    const started = Math.floor(Date.now() / 1000);
    // `seeded` holds every server-intent receipt, recorded or seeded, in sequence order.
    s.trails.set(key, { seeded: [], rotations: 0, tampers: [], base: started - kManifestLead, started });
  }
  return s.trails.get(key);
}

// When the trail started. A trail saved by a service that did not keep its start began
// kManifestLead after its base.
const startOf = (trail) => (typeof trail.started === 'number' ? trail.started : trail.base + kManifestLead);

const kIdentifier = /^[A-Za-z0-9._:-]{1,128}$/;
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// Records what the service itself did in the scope's trail of server intents, as a receipt of a
// server dispatch intent: `action` "grant_consumed" (a grant was used) or "session_registered",
// by the account `actor_id` from the device `device_id`, on the record `subject` whose id is
// `subject_id` (its digest is the subject digest), at `occurred_at` (UNIX seconds; the service's
// clock when absent). Received now. An intent whose ids a device could not verify (an actor that
// is no identifier, a device or subject that is no lowercase UUID) is not recorded: the trail
// holds only receipts that verify. Returns the receipt, or null.
function recordIntent(server, { tenant_id, workspace_id, actor_id, device_id, action, subject_id, subject, occurred_at }) {
  if (action !== 'grant_consumed' && action !== 'session_registered') return null;
  if (typeof tenant_id !== 'string' || !kIdentifier.test(tenant_id) ||
      typeof workspace_id !== 'string' || !kIdentifier.test(workspace_id) ||
      typeof actor_id !== 'string' || !kIdentifier.test(actor_id) ||
      typeof device_id !== 'string' || !kUuid.test(device_id) ||
      typeof subject_id !== 'string' || !kUuid.test(subject_id)) return null;
  const subjectDigest = digest(subject);
  if (subjectDigest === null) return null;
  const trail = trailOf(server, tenant_id, workspace_id, 'server_intents');
  const entries = trail.seeded;
  const last = entries[entries.length - 1];
  // Never before the entry before it, so the trail's times only go forward.
  const received = Math.max(Math.floor(Date.now() / 1000), last ? last.receipt.received_at : 0);
  const occurred = Number.isSafeInteger(occurred_at) && occurred_at >= 0 ? Math.min(occurred_at, received) : received;
  const intentId = crypto.randomUUID();
  const source = {
    schema_version: 1, kind: 'server_dispatch_intent', tenant_id, workspace_id, intent_id: intentId,
    actor_id, device_id, action, subject_id, subject_digest: subjectDigest, occurred_at: occurred,
    process_outcome: 'unobserved', device_sequence: null,
  };
  const receipt = {
    schema_version: 1, kind: 'server_intent_receipt', tenant_id, workspace_id, receipt_id: intentId,
    receipt_sequence: entries.length + 1, previous_hash: last ? last.digest : null,
    source_digest: digest(source), source, received_at: received,
  };
  entries.push({ receipt, digest: digest(receipt) });
  return receipt;
}

function uuid(n) {
  return `00000000-0000-4000-8000-${n.toString(16).padStart(12, '0')}`;
}

function intentReceipt(scope, n, previous, at) {
  const source = {
    schema_version: 1, kind: 'server_dispatch_intent', tenant_id: scope.tenant_id,
    workspace_id: scope.workspace_id, intent_id: uuid(n), actor_id: 'u-ada',
    device_id: '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f', action: 'session_registered',
    subject_id: uuid(n + 1_000_000), subject_digest: sha256Hex(`subject-${n}`), occurred_at: at,
    process_outcome: 'unobserved', device_sequence: null,
  };
  return {
    schema_version: 1, kind: 'server_intent_receipt', tenant_id: scope.tenant_id,
    workspace_id: scope.workspace_id, receipt_id: uuid(n), receipt_sequence: n,
    previous_hash: previous, source_digest: digest(source), source, received_at: at,
  };
}

// The entries of a trail as they stand, with tampering applied.
function entriesOf(server, scope, stream, trail) {
  let entries;
  if (stream === 'device_observations') {
    const audit = server.commandAudit;
    entries = [];
    if (audit) {
      for (const s of audit.streams.values()) {
        for (const e of s.receipts) {
          if (e.receipt.tenant_id === scope.tenant_id && e.receipt.workspace_id === scope.workspace_id) entries.push(e);
        }
      }
    }
    entries.sort((a, b) => a.receipt.receipt_sequence - b.receipt.receipt_sequence);
  } else {
    entries = trail.seeded;
  }
  if (trail.tampers.length === 0) return entries;
  entries = entries.map((e) => ({ receipt: Object.assign({}, e.receipt), digest: e.digest }));
  for (const t of trail.tampers) {
    const entry = entries[t.sequence - 1];
    if (!entry) continue;
    entry.receipt[t.field] = t.value;
    if (t.resign) {
      for (let i = t.sequence - 1; i < entries.length; i++) {
        if (i > t.sequence - 1) entries[i].receipt.previous_hash = entries[i - 1].digest;
        entries[i].digest = digest(entries[i].receipt);
      }
    }
  }
  return entries;
}

function history(scope, trail) {
  const out = [];
  let previous = null;
  for (let v = 1; v <= trail.rotations + 1; v++) {
    const key = testKey(`audit-checkpoint-${v}`);
    const manifest = {
      kind: 'audit_checkpoint_trust', scope, version: v, previous_digest: previous,
      issued_at: trail.base + v, activates_at: trail.base + v, expires_at: trail.base + v + 300 * 86400,
      keys: { [key.id]: key.publicKeyHex },
    };
    const env = envelope(testKey('audit-root'), kTrustDomain, manifest);
    out.push(env);
    previous = sha256Hex(env.payload);
  }
  return out;
}

function checkpoint(scope, stream, trail, entries, trust) {
  const version = trust.length;
  const last = entries[entries.length - 1];
  const received = last ? last.receipt.received_at : 0;
  const record = {
    kind: 'audit_checkpoint', scope, stream, sequence: entries.length,
    head_hash: last ? last.digest : null, key_id: `audit-checkpoint-${version}`,
    trust_version: version, trust_digest: sha256Hex(trust[version - 1].payload),
    issued_at: Math.max(trail.base + version + 1, startOf(trail), typeof received === 'number' ? received : 0),
  };
  return envelope(testKey(record.key_id), kCheckpointDomain, record);
}

function answer(server, tenant, workspace, op, body) {
  const bad = { status: 400, body: { error: 'invalid_request' } };
  if (!body || body.schema_version !== 1 ||
      (body.stream !== 'server_intents' && body.stream !== 'device_observations')) return bad;
  const scope = { tenant_id: tenant, workspace_id: workspace };
  const trail = trailOf(server, tenant, workspace, body.stream);
  const entries = entriesOf(server, scope, body.stream, trail);
  const trust = history(scope, trail);
  const cp = checkpoint(scope, body.stream, trail, entries, trust);
  const issued = JSON.parse(cp.payload).issued_at;
  if (op === 'verifier-export') {
    return { status: 200, body: {
      schema_version: 1, kind: 'audit_verifier_export', scope, stream: body.stream,
      exported_at: issued, entries, checkpoints: [cp], trust_history: trust,
      process_effects_attested: false, completeness_attested: false,
    } };
  }
  if (op === 'archive-snapshot') {
    return { status: 200, body: {
      schema_version: 1, kind: 'audit_archive_snapshot', scope, stream: body.stream,
      checkpoint: cp, trust_history: trust, page_size: 128,
      completeness_attested: false, process_effects_attested: false,
    } };
  }
  const after = body.after_sequence;
  const end = Math.min(body.snapshot_sequence, after + 128, entries.length);
  if (!Number.isSafeInteger(after) || after < 0 || after >= end) return bad;
  return { status: 200, body: {
    schema_version: 1, kind: 'audit_archive_page', scope, stream: body.stream,
    snapshot_digest: body.snapshot_digest, after_sequence: after,
    previous_hash: after === 0 ? null : entries[after - 1].digest, entries: entries.slice(after, end),
  } };
}

function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m || req.method !== 'POST') return false;
  // Without a signed-in account the generic terminal echo answers, as before these routes.
  if (!accountOf(state, req)) return false;
  const parsed = tryParse(body.toString('utf8'));
  const a = parsed ? answer(state, decodeURIComponent(m[1]), decodeURIComponent(m[2]), m[3], parsed.value)
    : { status: 400, body: { error: 'invalid_json' } };
  const delay = m[3] === 'archive-page' ? stateOf(state).delayMs : 0;
  const held = heldOf(state);
  if (m[3] === 'archive-page' && held.holding) held.answers.push(() => json(a.status, a.body));
  else if (delay > 0) setTimeout(() => json(a.status, a.body), delay);
  else json(a.status, a.body);
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  if (req.method !== 'POST' || !route.startsWith('/audit/')) return false;
  const v = parseJson(body) || {};
  const s = stateOf(state);
  if (route === '/audit/slow') {
    s.delayMs = v.delay_ms || 0;
    return json(200, { ok: true }), true;
  }
  if (route === '/audit/hold') {
    const held = heldOf(state);
    if (v.pages === true) held.holding = true;
    if (v.pages === false) {
      held.holding = false;
      for (const send of held.answers.splice(0)) send();
    }
    return json(200, { held: held.answers.length }), true;
  }
  const trail = trailOf(state, v.tenant_id, v.workspace_id, v.stream || 'server_intents');
  const scope = { tenant_id: v.tenant_id, workspace_id: v.workspace_id };
  if (route === '/audit/seed') {
    for (let i = 0; i < (v.count || 0); i++) {
      const n = trail.seeded.length + 1;
      const previous = n === 1 ? null : trail.seeded[n - 2].digest;
      const at = Math.max(trail.base + 5, n === 1 ? 0 : trail.seeded[n - 2].receipt.received_at);
      const receipt = intentReceipt(scope, n, previous, at);
      trail.seeded.push({ receipt, digest: digest(receipt) });
    }
    return json(200, { count: trail.seeded.length }), true;
  }
  if (route === '/audit/trail') {
    const ask = (op, extra = {}) => answer(state, v.tenant_id, v.workspace_id, op,
      { schema_version: 1, stream: v.stream || 'server_intents', ...extra }).body;
    const snapshot = ask('archive-snapshot');
    let archive = canonical(snapshot) + '\n';
    const sequence = JSON.parse(snapshot.checkpoint.payload).sequence;
    const snapshotDigest = sha256Hex(canonical(snapshot));
    for (let after = 0; after < sequence; after += 128) {
      archive += canonical(ask('archive-page', { snapshot_sequence: sequence, snapshot_digest: snapshotDigest,
        after_sequence: after })) + '\n';
    }
    return json(200, { export: canonical(ask('verifier-export')), archive }), true;
  }
  if (route === '/audit/rotate') {
    trail.rotations++;
    return json(200, { rotations: trail.rotations }), true;
  }
  if (route === '/audit/tamper') {
    trail.tampers.push({ sequence: v.sequence, field: v.field, value: v.value, resign: !!v.resign });
    return json(200, { ok: true }), true;
  }
  return false;
}

module.exports = { handle, control, answer, stateOf, recordIntent };
