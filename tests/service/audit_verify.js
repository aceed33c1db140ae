'use strict';
// An independent verifier of exported audit trails and paged audit archives, written apart from
// the application's own so that the two can be held against each other on the same trails. It
// trusts only the pins it is given and answers the same way: the `Verified` record, or one
// sentence ("Audit verification failed: {code}." or "... {code} at receipt {n}.").
//
// It leaves out one rule on purpose: it does not run the command journal's rulebook over each
// device's observations (the journal-order check), so it cannot report
// "device_order_or_metadata" nor the journal-group size limit of archives.
//
//   const { verifyExport, verifyArchive } = require('./audit_verify');
//   verifyExport(text, { pins, scope, stream, witness })   // { ok: true, verified } | { ok: false, error }
//   verifyArchive(text, { pins, scope, stream, witness })  // { ok: true, snapshot, verified } | ...
//
// Run directly, it answers JSON lines on standard input, one answer line per request line:
//   {"op":"export"|"archive", "text"?: T, "path"?: FILE, "pins", "scope", "stream", "witness"?}
//     -> {"ok":true,"verified":{...}} or {"ok":false,"error":SENTENCE}
// "pins" may be the text "service" for the local service's own pins (tests/service/audit.js).

const crypto = require('node:crypto');
const fs = require('node:fs');
const readline = require('node:readline');
const { canonical, tryParse, sha256Hex, JsonFloat, MAX_DEPTH } = require('./canonical');
const { publicKeyObject } = require('./sign');

const MAX_SAFE = 2 ** 53 - 1;
const U64_MAX = 18446744073709551615n;
const U32_MAX = 4294967295;
const EXPORT_BYTES = 8388608;
const FRAME_BYTES = 2097152;
const TOTAL_BYTES = 67108864;
const SIGNED_BOUND = 65536;
const WITNESS_BOUND = 524288;
const MAX_PAYLOAD = 49152;
const MAX_ENTRIES = 2048;
const MAX_ARCHIVE_ENTRIES = 65536;
const MAX_LIFETIME = 31536000;
const PAGE_SIZE = 128;

const STREAMS = ['server_intents', 'device_observations', 'runbook_device_observations'];
const TRUST_DOMAIN = 'orvex-audit-checkpoint-trust-v1';
const CHECKPOINT_DOMAIN = 'orvex-audit-checkpoint-v1';
const WITNESS_SOURCES = ['native_store', 'verifier_export', 'browser_store'];

const INTENT_RECEIPT = ['schema_version', 'kind', 'tenant_id', 'workspace_id', 'receipt_id',
  'receipt_sequence', 'previous_hash', 'source_digest', 'source', 'received_at'];
const DEVICE_RECEIPT = ['schema_version', 'kind', 'tenant_id', 'workspace_id', 'receipt_sequence',
  'previous_hash', 'source_digest', 'source', 'device_public_key', 'device_signature',
  'received_at', 'process_outcome_attested'];
const INTENT_SOURCE = ['schema_version', 'kind', 'tenant_id', 'workspace_id', 'intent_id',
  'actor_id', 'device_id', 'action', 'subject_id', 'subject_digest', 'occurred_at',
  'process_outcome', 'device_sequence'];
const COMMAND_SOURCE = ['schema_version', 'kind', 'binding', 'data', 'hash'];
const RUNBOOK_SOURCE = ['schema_version', 'kind', 'binding', 'runbook', 'data', 'hash'];

// A failure travels as a thrown Refusal; everything else thrown is a fault of this file.
class Refusal extends Error {
  constructor(sentence) {
    super(sentence);
    this.sentence = sentence;
  }
}
function bad(code, n) {
  return new Refusal(n === undefined ? `Audit verification failed: ${code}.`
    : `Audit verification failed: ${code} at receipt ${n}.`);
}

// ---- small predicates --------------------------------------------------------------------

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) &&
  !(v instanceof JsonFloat);
const isId = (t) => typeof t === 'string' && /^[A-Za-z0-9._:-]{1,128}$/.test(t);
const isHex = (t, n) => typeof t === 'string' && t.length === n && /^[0-9a-f]*$/.test(t);
const isOne = (v) => v === 1;
const at = (v, k) => (isObject(v) && own(v, k) ? v[k] : null);
const bytesOf = (t) => Buffer.byteLength(t, 'utf8');

// Why a value has no canonical text, in the application's words (first fault in written order).
function canonicalFault(value, depth = 0) {
  if (depth > MAX_DEPTH) return 'Canonical depth exceeded.';
  if (typeof value === 'number' || typeof value === 'bigint' || value instanceof JsonFloat) {
    return canonical(value) === null ? 'Canonical numbers must be safe integers.' : null;
  }
  if (typeof value === 'string') return canonical(value) === null ? 'Invalid canonical value.' : null;
  if (Array.isArray(value)) {
    for (const item of value) {
      const fault = canonicalFault(item, depth + 1);
      if (fault) return fault;
    }
    return null;
  }
  if (isObject(value)) {
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    for (const k of keys) if (!/^[A-Za-z0-9.:_-]{1,128}$/.test(k)) return 'Invalid canonical key.';
    for (const k of keys) {
      const fault = canonicalFault(value[k], depth + 1);
      if (fault) return fault;
    }
    return null;
  }
  return value === null || typeof value === 'boolean' ? null : 'Invalid canonical value.';
}

// Canonical text within `bound` bytes; the writer's failures as the application words them.
function canonicalWithin(value, bound) {
  const text = canonical(value);
  if (text === null) throw new Refusal(canonicalFault(value) || 'Invalid canonical value.');
  if (bytesOf(text) > bound) throw new Refusal('Canonical value exceeds limit.');
  return text;
}
const hash = (value) => sha256Hex(canonicalWithin(value, SIGNED_BOUND));
const textHash = (text) => sha256Hex(text);

// ---- record readers: exact keys, JSON types; fixed values are checked later ---------------

class Shape extends Error {}
function need(cond) {
  if (!cond) throw new Shape();
}
function u64(v) {
  if (typeof v === 'number') need(Number.isSafeInteger(v) && v >= 0 && !Object.is(v, -0));
  else need(typeof v === 'bigint' && v >= 0n && v <= U64_MAX);
  return v;
}
function u32(v) {
  need(typeof v === 'number' && Number.isSafeInteger(v) && v >= 0 && v <= U32_MAX);
  return v;
}
const str = (v) => (need(typeof v === 'string'), v);
const bool = (v) => (need(typeof v === 'boolean'), v);
const list = (v, item) => (need(Array.isArray(v)), v.map(item));
const optStr = (v) => (v === undefined || v === null ? null : str(v));
function record(v, required, optional = []) {
  need(isObject(v));
  for (const k of Object.keys(v)) need(required.includes(k) || optional.includes(k));
  for (const k of required) need(own(v, k));
  return v;
}
function readStream(v) {
  if (typeof v === 'string') {
    need(STREAMS.includes(v));
    return v;
  }
  need(isObject(v));
  const keys = Object.keys(v);
  need(keys.length === 1 && STREAMS.includes(keys[0]) && v[keys[0]] === null);
  return keys[0];
}
function readScope(v) {
  record(v, ['tenant_id', 'workspace_id']);
  return { tenant_id: str(v.tenant_id), workspace_id: str(v.workspace_id) };
}
function readEnvelope(v) {
  record(v, ['key_id', 'payload', 'signature']);
  return { key_id: str(v.key_id), payload: str(v.payload), signature: str(v.signature) };
}
function readEntry(v) {
  record(v, ['receipt', 'digest']);
  return { receipt: v.receipt, digest: str(v.digest) };
}
function readExport(v) {
  record(v, ['schema_version', 'kind', 'scope', 'stream', 'exported_at', 'entries', 'checkpoints',
    'trust_history', 'process_effects_attested', 'completeness_attested']);
  return {
    schema_version: u32(v.schema_version), kind: str(v.kind), scope: readScope(v.scope),
    stream: readStream(v.stream), exported_at: u64(v.exported_at),
    entries: list(v.entries, readEntry), checkpoints: list(v.checkpoints, readEnvelope),
    trust_history: list(v.trust_history, readEnvelope),
    process_effects_attested: bool(v.process_effects_attested),
    completeness_attested: bool(v.completeness_attested),
  };
}
function readCheckpoint(v) {
  record(v, ['kind', 'scope', 'stream', 'sequence', 'key_id', 'trust_version', 'trust_digest',
    'issued_at'], ['head_hash']);
  return {
    kind: str(v.kind), scope: readScope(v.scope), stream: readStream(v.stream),
    sequence: u64(v.sequence), head_hash: optStr(v.head_hash), key_id: str(v.key_id),
    trust_version: u64(v.trust_version), trust_digest: str(v.trust_digest),
    issued_at: u64(v.issued_at),
  };
}
function readManifest(v) {
  record(v, ['kind', 'scope', 'version', 'issued_at', 'activates_at', 'expires_at', 'keys'],
    ['previous_digest']);
  need(isObject(v.keys));
  const keys = {};
  for (const k of Object.keys(v.keys)) keys[k] = str(v.keys[k]);
  return {
    kind: str(v.kind), scope: readScope(v.scope), version: u64(v.version),
    previous_digest: optStr(v.previous_digest), issued_at: u64(v.issued_at),
    activates_at: u64(v.activates_at), expires_at: u64(v.expires_at), keys,
  };
}
function readWitness(v) {
  record(v, ['schema_version', 'kind', 'scope', 'stream', 'checkpoint', 'trust_history',
    'observed_at', 'source']);
  return {
    schema_version: u32(v.schema_version), kind: str(v.kind), scope: readScope(v.scope),
    stream: readStream(v.stream), checkpoint: readEnvelope(v.checkpoint),
    trust_history: list(v.trust_history, readEnvelope), observed_at: u64(v.observed_at),
    source: str(v.source),
  };
}
function readPins(v) {
  record(v, ['purpose', 'roots', 'forbidden_keys']);
  need(isObject(v.roots));
  const roots = {};
  for (const k of Object.keys(v.roots)) roots[k] = str(v.roots[k]);
  return { purpose: str(v.purpose), roots, forbidden_keys: list(v.forbidden_keys, str) };
}
function readSnapshot(v) {
  record(v, ['schema_version', 'kind', 'scope', 'stream', 'checkpoint', 'trust_history',
    'page_size', 'completeness_attested', 'process_effects_attested']);
  return {
    schema_version: u32(v.schema_version), kind: str(v.kind), scope: readScope(v.scope),
    stream: readStream(v.stream), checkpoint: readEnvelope(v.checkpoint),
    trust_history: list(v.trust_history, readEnvelope), page_size: u32(v.page_size),
    completeness_attested: bool(v.completeness_attested),
    process_effects_attested: bool(v.process_effects_attested),
  };
}
function readPage(v) {
  record(v, ['schema_version', 'kind', 'scope', 'stream', 'snapshot_digest', 'after_sequence',
    'entries'], ['previous_hash']);
  return {
    schema_version: u32(v.schema_version), kind: str(v.kind), scope: readScope(v.scope),
    stream: readStream(v.stream), snapshot_digest: str(v.snapshot_digest),
    after_sequence: u64(v.after_sequence), previous_hash: optStr(v.previous_hash),
    entries: list(v.entries, readEntry),
  };
}
// Reads `text` with `reader`; null when it is not JSON or not the record.
function readText(text, reader) {
  const parsed = tryParse(text);
  if (parsed === null) return null;
  try {
    return reader(parsed.value);
  } catch (error) {
    if (error instanceof Shape) return null;
    throw error;
  }
}

// Records written back (every field; absent optionals as null; streams as bare strings).
const scopeJson = (s) => ({ tenant_id: s.tenant_id, workspace_id: s.workspace_id });
const checkpointJson = (c) => ({
  kind: c.kind, scope: scopeJson(c.scope), stream: c.stream, sequence: c.sequence,
  head_hash: c.head_hash, key_id: c.key_id, trust_version: c.trust_version,
  trust_digest: c.trust_digest, issued_at: c.issued_at,
});
const manifestJson = (m) => ({
  kind: m.kind, scope: scopeJson(m.scope), version: m.version, previous_digest: m.previous_digest,
  issued_at: m.issued_at, activates_at: m.activates_at, expires_at: m.expires_at, keys: m.keys,
});
const exportJson = (e) => ({ ...e, scope: scopeJson(e.scope) });
const snapshotJson = (s) => ({ ...s, scope: scopeJson(s.scope) });
const pageJson = (p) => ({ ...p, scope: scopeJson(p.scope) });
const sameScope = (a, b) => a.tenant_id === b.tenant_id && a.workspace_id === b.workspace_id;
const big = (n) => BigInt(n);

// ---- signatures --------------------------------------------------------------------------

function verifySigned(keys, env, domain, reader, toJson) {
  if (bytesOf(env.payload) > MAX_PAYLOAD || env.signature.length !== 128) return { code: 'invalid_signature' };
  const hex = own(keys, env.key_id) ? keys[env.key_id] : undefined;
  const key = typeof hex === 'string' && isHex(hex, 64) ? publicKeyObject(hex) : null;
  if (key === null) return { code: 'untrusted_key' };
  if (!/^[0-9a-fA-F]{128}$/.test(env.signature)) return { code: 'invalid_signature' };
  const message = Buffer.from(domain + '\n' + env.payload, 'utf8');
  if (!crypto.verify(null, message, key, Buffer.from(env.signature, 'hex'))) return { code: 'invalid_signature' };
  const value = readText(env.payload, reader);
  if (value === null) return { code: 'invalid_payload' };
  const text = canonical(toJson(value));
  if (text === null) return { code: 'invalid_payload' };
  if (text !== env.payload) return { code: 'noncanonical_payload' };
  return { value };
}

const envelopeShape = (e) => isId(e.key_id) && bytesOf(e.payload) <= MAX_PAYLOAD && isHex(e.signature, 128);

// ---- trust -------------------------------------------------------------------------------

function validatePins(pins) {
  const roots = Object.keys(pins.roots);
  if (pins.purpose !== 'audit_checkpoint' || roots.length < 1 || roots.length > 32 ||
      pins.forbidden_keys.length > 512) throw bad('invalid_pins_or_trust');
  for (const id of roots) if (!isId(id) || !isHex(pins.roots[id], 64)) throw bad('invalid_pins_or_trust');
  for (const k of pins.forbidden_keys) if (!isHex(k, 64)) throw bad('invalid_pins_or_trust');
  for (const id of roots) if (pins.forbidden_keys.includes(pins.roots[id])) throw bad('wrong_key_purpose');
}

function trust(envelopes, pins, scope) {
  validatePins(pins);
  if (!isId(scope.tenant_id) || !isId(scope.workspace_id) || envelopes.length < 1 ||
      envelopes.length > 32) throw bad('invalid_pins_or_trust');
  const reserved = new Set([...pins.forbidden_keys, ...Object.values(pins.roots)]);
  const known = new Map();
  const out = [];
  envelopes.forEach((env, i) => {
    if (!envelopeShape(env)) throw bad('invalid_envelope');
    const signed = verifySigned(pins.roots, env, TRUST_DOMAIN, readManifest, manifestJson);
    if (signed.code) throw bad(signed.code);
    const m = signed.value;
    const prev = i > 0 ? out[i - 1] : null;
    const ok = m.kind === 'audit_checkpoint_trust' && sameScope(m.scope, scope) &&
      big(m.version) === big(i + 1) &&
      (i === 0 ? m.previous_digest === null : m.previous_digest === prev.digest) &&
      big(m.activates_at) >= big(m.issued_at) && big(m.activates_at) < big(m.expires_at) &&
      big(m.expires_at) <= big(MAX_SAFE) && big(m.expires_at) - big(m.issued_at) <= big(MAX_LIFETIME) &&
      Object.keys(m.keys).length >= 1 && Object.keys(m.keys).length <= 16 &&
      (i === 0 || (big(m.issued_at) >= big(prev.manifest.issued_at) &&
        big(m.activates_at) >= big(prev.manifest.activates_at)));
    if (!ok) throw bad('trust_rotation_or_scope');
    for (const id of Object.keys(m.keys).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)))) {
      const hex = m.keys[id];
      if (!isId(id) || !isHex(hex, 64) || reserved.has(hex)) throw bad('wrong_key_purpose');
      if (known.has(id) && known.get(id) !== hex) throw bad('key_id_replacement');
      known.set(id, hex);
    }
    out.push({ manifest: m, digest: textHash(env.payload) });
  });
  return out;
}

function checkpoint(env, history, scope, stream) {
  if (!envelopeShape(env)) throw bad('invalid_envelope');
  const c = readText(env.payload, readCheckpoint);
  if (c === null) throw bad('checkpoint_schema');
  const s = c.sequence;
  const v = c.trust_version;
  if (big(v) === 0n || big(v) > big(history.length)) throw bad('trust_reference', s);
  const m = history[Number(v) - 1];
  const signed = verifySigned(m.manifest.keys, env, CHECKPOINT_DOMAIN, readCheckpoint, checkpointJson);
  if (signed.code) throw bad(signed.code, s);
  const next = history[Number(v)];
  const ok = c.kind === 'audit_checkpoint' && sameScope(c.scope, scope) && c.stream === stream &&
    isId(c.scope.tenant_id) && isId(c.scope.workspace_id) && big(s) <= big(MAX_SAFE) &&
    (big(s) === 0n ? c.head_hash === null : isHex(c.head_hash, 64)) &&
    c.trust_digest === m.digest && c.key_id === env.key_id &&
    big(m.manifest.activates_at) <= big(c.issued_at) && big(c.issued_at) < big(m.manifest.expires_at) &&
    (next === undefined || big(c.issued_at) < big(next.manifest.activates_at));
  if (!ok) throw bad('checkpoint_binding_or_key_window', s);
  return c;
}

function trustKeys(pins, history) {
  const keys = new Set(Object.values(pins.roots));
  for (const h of history) for (const k of Object.values(h.manifest.keys)) keys.add(k);
  return keys;
}

// ---- receipts ----------------------------------------------------------------------------

function fields(v, names) {
  if (!isObject(v)) throw bad('receipt_schema');
  if (Object.keys(v).length !== names.length || !names.every((k) => own(v, k))) throw bad('receipt_allowlist');
}
function number(v) {
  if (typeof v !== 'number' || !Number.isSafeInteger(v) || v < 0 || Object.is(v, -0)) throw bad('invalid_integer');
  return v;
}
function digestId(v) {
  if (!isHex(v, 64)) throw bad('invalid_reference');
  return v;
}
function uuid(v) {
  if (typeof v !== 'string' || !/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(v)) {
    throw bad('invalid_reference');
  }
  return v;
}
function identifier(v) {
  if (!isId(v)) throw bad('invalid_reference');
  return v;
}
function base64Bytes(v, length) {
  if (typeof v !== 'string' || v.length > 128) throw bad('invalid_reference');
  const ok = /^[A-Za-z0-9_-]*$/.test(v);
  const raw = ok ? Buffer.from(v, 'base64url') : null;
  if (!ok || raw.length !== length || raw.toString('base64url') !== v) throw bad('device_signature_encoding');
  return raw;
}

function verifyEntry(entry, scope, stream, n, previous, timeBound, keys) {
  const r = entry.receipt;
  const device = stream !== 'server_intents';
  fields(r, device ? DEVICE_RECEIPT : INTENT_RECEIPT);
  if (!isOne(r.schema_version) || r.tenant_id !== scope.tenant_id || r.workspace_id !== scope.workspace_id) {
    throw bad('entry_scope_order_or_gap', n);
  }
  if (number(r.receipt_sequence) !== n) throw bad('entry_scope_order_or_gap', n);
  if (r.previous_hash !== previous) throw bad('entry_scope_order_or_gap', n);
  if (!isHex(entry.digest, 64) || hash(r) !== entry.digest) throw bad('entry_hash', n);
  const sourceHash = hash(r.source);
  if (sourceHash !== digestId(r.source_digest)) throw bad('entry_hash', n);
  const received = number(r.received_at);
  if (received > timeBound) throw bad('export_time', n);
  const source = r.source;

  if (!device) {
    if (r.kind !== 'server_intent_receipt') throw bad('entry_stream', n);
    fields(source, INTENT_SOURCE);
    if (!isOne(source.schema_version) || source.kind !== 'server_dispatch_intent' ||
        source.tenant_id !== scope.tenant_id || source.workspace_id !== scope.workspace_id) {
      throw bad('intent_binding', n);
    }
    if (uuid(r.receipt_id) !== uuid(source.intent_id)) throw bad('intent_binding', n);
    if (source.device_sequence !== null || source.process_outcome !== 'unobserved' ||
        !['grant_consumed', 'session_registered'].includes(source.action)) throw bad('intent_binding', n);
    if (number(source.occurred_at) > received) throw bad('intent_binding', n);
    identifier(source.actor_id);
    uuid(source.device_id);
    uuid(source.subject_id);
    digestId(source.subject_digest);
    return;
  }

  const runbook = stream === 'runbook_device_observations';
  if (r.kind !== (runbook ? 'device_runbook_observation_receipt' : 'device_observation_receipt') ||
      r.process_outcome_attested !== false) throw bad('entry_stream', n);
  fields(source, runbook ? RUNBOOK_SOURCE : COMMAND_SOURCE);
  const binding = source.binding;
  if (!isOne(source.schema_version) ||
      source.kind !== (runbook ? 'device_runbook_command_observation' : 'device_command_observation') ||
      at(binding, 'tenant_id') !== scope.tenant_id || at(binding, 'workspace_id') !== scope.workspace_id) {
    throw bad('device_binding', n);
  }
  if (number(at(source.data, 'at')) > received) throw bad('device_binding', n);
  const publicKey = base64Bytes(r.device_public_key, 32);
  const signature = base64Bytes(r.device_signature, 64);
  const publicHex = publicKey.toString('hex');
  if (keys.has(publicHex)) throw bad('wrong_key_purpose', n);
  if (runbook && at(source.runbook, 'device_public_hex') !== publicHex) throw bad('device_binding', n);
  const text = canonicalWithin(source, SIGNED_BOUND);
  const domain = runbook ? 'orvex-device-runbook-command-audit-v1' : 'orvex-device-command-audit-v1';
  const key = publicKeyObject(publicHex);
  let ok = false;
  try {
    ok = key !== null && crypto.verify(null, Buffer.from(domain + '\n' + text, 'utf8'), key, signature);
  } catch {
    ok = false;
  }
  if (!ok) throw bad('device_signature', n);
  // The journal-order check of each device's observations is left out (see the top).
}

// ---- witness -----------------------------------------------------------------------------

function verifyWitness(w, pins, scope, stream) {
  if (w.schema_version !== 1 || w.kind !== 'audit_independent_witness' || !sameScope(w.scope, scope) ||
      w.stream !== stream || big(w.observed_at) > big(MAX_SAFE) || !WITNESS_SOURCES.includes(w.source)) {
    throw bad('witness_schema_or_scope');
  }
  const history = trust(w.trust_history, pins, scope);
  const c = checkpoint(w.checkpoint, history, scope, stream);
  if (big(w.observed_at) < big(c.issued_at)) throw bad('witness_time', c.sequence);
  return { checkpoint: c, history };
}

function historyContinues(witnessHistory, history) {
  return witnessHistory.length <= history.length &&
    witnessHistory.every((h, i) => h.digest === history[i].digest);
}

function verifiedRecord(c, coverage, count) {
  const through = coverage ? coverage.sequence : 0;
  return {
    checkpoint: checkpointJson(c), witnesses: coverage ? [coverage] : [],
    independently_witnessed_through: through, unwitnessed_entries: count - through,
    completeness_attested: false, process_effects_attested: false,
  };
}

// ---- export ------------------------------------------------------------------------------

function parseExport(text) {
  if (bytesOf(text) > EXPORT_BYTES) throw bad('export_limit');
  const e = readText(text, readExport);
  if (e === null) throw bad('export_schema');
  if (canonicalWithin(exportJson(e), EXPORT_BYTES) !== text) throw bad('canonical_export');
  return e;
}

function verifyParsedExport(e, pins, scope, stream, witness) {
  if (e.schema_version !== 1 || e.kind !== 'audit_verifier_export' || !sameScope(e.scope, scope) ||
      e.stream !== stream || e.entries.length > MAX_ENTRIES || e.checkpoints.length < 1 ||
      e.checkpoints.length > 64 || big(e.exported_at) > big(MAX_SAFE) ||
      e.process_effects_attested !== false || e.completeness_attested !== false) {
    throw bad('export_schema_or_scope');
  }
  const history = trust(e.trust_history, pins, scope);
  const keys = trustKeys(pins, history);
  const chain = [null];
  e.entries.forEach((entry, i) => {
    verifyEntry(entry, scope, stream, i + 1, chain[i], Number(e.exported_at), keys);
    chain.push(entry.digest);
  });
  const count = e.entries.length;
  const seen = new Map();
  let newest = null;
  for (const env of e.checkpoints) {
    const c = checkpoint(env, history, scope, stream);
    const s = c.sequence;
    if (seen.has(s) && seen.get(s) !== c.head_hash) throw bad('checkpoint_fork', s);
    seen.set(s, c.head_hash);
    if (s > count) throw bad('checkpoint_tail_missing', s);
    if (c.head_hash !== chain[s]) throw bad('checkpoint_head', s);
    if (big(c.issued_at) > big(e.exported_at)) throw bad('checkpoint_time', s);
    if (s > 0 && number(e.entries[s - 1].receipt.received_at) > c.issued_at) throw bad('checkpoint_time', s);
    if (newest === null || s > newest.sequence || (s === newest.sequence && c.issued_at >= newest.issued_at)) {
      newest = c;
    }
  }
  if (newest.sequence !== count) throw bad('unsigned_tail', count);
  if (!witness) return verifiedRecord(newest, null, count);
  const w = verifyWitness(witness, pins, scope, stream);
  const ws = w.checkpoint.sequence;
  if (!historyContinues(w.history, history)) throw bad('witness_trust_rollback', ws);
  if (ws > count) throw bad('witness_tail_missing', ws);
  if (w.checkpoint.head_hash !== chain[ws]) throw bad('witness_head_replaced', ws);
  if (newest.issued_at < w.checkpoint.issued_at) throw bad('witness_time', ws);
  return verifiedRecord(newest, {
    sequence: ws, observed_at: witness.observed_at, checkpoint_at: w.checkpoint.issued_at,
    source: witness.source,
  }, count);
}

// ---- archive -----------------------------------------------------------------------------

function parseFrame(text, reader, toJson) {
  if (bytesOf(text) > FRAME_BYTES) throw bad('archive_frame_limit');
  const value = readText(text, reader);
  if (value === null) throw bad('archive_frame_schema');
  if (canonicalWithin(toJson(value), FRAME_BYTES) !== text) throw bad('canonical_archive');
  return value;
}

class Verifier {
  constructor(snapshot, pins, scope, stream, witness) {
    const s = snapshot;
    if (s.schema_version !== 1 || s.kind !== 'audit_archive_snapshot' || !sameScope(s.scope, scope) ||
        s.stream !== stream || s.page_size !== PAGE_SIZE || s.completeness_attested !== false ||
        s.process_effects_attested !== false) throw bad('archive_scope_or_schema');
    const history = trust(s.trust_history, pins, scope);
    this.checkpoint = checkpoint(s.checkpoint, history, scope, stream);
    if (big(this.checkpoint.sequence) > big(MAX_ARCHIVE_ENTRIES)) {
      throw bad('archive_entry_limit', this.checkpoint.sequence);
    }
    const text = canonicalWithin(snapshotJson(s), FRAME_BYTES);
    this.witness = null;
    if (witness) {
      const w = verifyWitness(witness, pins, scope, stream);
      const ws = w.checkpoint.sequence;
      if (!historyContinues(w.history, history)) throw bad('witness_trust_rollback', ws);
      if (ws > this.checkpoint.sequence) throw bad('witness_tail_missing', ws);
      if (this.checkpoint.issued_at < w.checkpoint.issued_at) throw bad('witness_time', ws);
      this.witness = { checkpoint: w.checkpoint, source: witness.source, sequence: ws,
        observed_at: witness.observed_at, checkpoint_at: w.checkpoint.issued_at };
    }
    this.snapshot = s;
    this.digest = textHash(text);
    this.keys = trustKeys(pins, history);
    this.scope = scope;
    this.stream = stream;
    this.position = 0;
    this.previous = null;
    this.total = bytesOf(text) + 1;
    this.invalidated = false;
  }

  push(page) {
    if (this.invalidated) throw bad('archive_invalidated', this.position);
    try {
      this.pushChecked(page);
    } catch (error) {
      this.invalidated = true;
      throw error;
    }
  }

  pushChecked(p) {
    this.total += bytesOf(canonicalWithin(pageJson(p), FRAME_BYTES)) + 1;
    if (this.total > TOTAL_BYTES) throw bad('archive_frame_or_total_limit', this.position);
    if (p.schema_version !== 1 || p.kind !== 'audit_archive_page' || p.entries.length < 1 ||
        p.entries.length > PAGE_SIZE || !sameScope(p.scope, this.snapshot.scope) ||
        p.stream !== this.snapshot.stream || p.snapshot_digest !== this.digest) {
      throw bad('archive_snapshot_or_schema', this.position);
    }
    if (big(p.after_sequence) !== big(this.position) || p.previous_hash !== this.previous) {
      throw bad('archive_page_order', this.position + 1);
    }
    if (this.position + p.entries.length > this.checkpoint.sequence) {
      throw bad('archive_extra_tail', this.position + 1);
    }
    for (const entry of p.entries) {
      const n = this.position + 1;
      verifyEntry(entry, this.scope, this.stream, n, this.previous, this.checkpoint.issued_at, this.keys);
      if (this.witness && this.witness.sequence === n && entry.digest !== this.witness.checkpoint.head_hash) {
        throw bad('witness_head_replaced', n);
      }
      this.position = n;
      this.previous = entry.digest;
    }
  }

  finish() {
    if (this.invalidated) throw bad('archive_invalidated', this.position);
    this.invalidated = true;
    if (this.position !== this.checkpoint.sequence) throw bad('archive_tail_missing', this.position + 1);
    if (this.previous !== this.checkpoint.head_hash) throw bad('checkpoint_head', this.position);
    const w = this.witness;
    return verifiedRecord(this.checkpoint, w && {
      sequence: w.sequence, observed_at: w.observed_at, checkpoint_at: w.checkpoint_at, source: w.source,
    }, this.position);
  }
}

function verifyArchiveText(text, pins, scope, stream, witness) {
  if (text.length < 1 || text.length > TOTAL_BYTES || !text.endsWith('\n')) throw bad('archive_total_or_framing');
  const frames = text.slice(0, -1).split('\n');
  const snapshot = parseFrame(frames[0], readSnapshot, snapshotJson);
  const verifier = new Verifier(snapshot, pins, scope, stream, witness);
  for (const frame of frames.slice(1)) verifier.push(parseFrame(frame, readPage, pageJson));
  return { snapshot, verified: verifier.finish() };
}

// ---- entry points ------------------------------------------------------------------------

function settle(run) {
  try {
    return { ok: true, ...run() };
  } catch (error) {
    if (error instanceof Refusal) return { ok: false, error: error.sentence };
    throw error;
  }
}

function options(o) {
  const pins = o.pins === 'service' ? require('./audit').auditPins() : o.pins;
  const parsedPins = (() => {
    try {
      return readPins(pins);
    } catch (error) {
      if (error instanceof Shape) return null;
      throw error;
    }
  })();
  const witness = o.witness === undefined || o.witness === null ? null
    : (() => {
      try {
        return readWitness(o.witness);
      } catch (error) {
        if (error instanceof Shape) return undefined;
        throw error;
      }
    })();
  return { pins: parsedPins, scope: readScope(o.scope), stream: readStream(o.stream), witness };
}

const NOT_PROVISIONED = 'Native audit trust is not provisioned. Configure independent checkpoint pins through the trusted build channel.';

function verifyExport(text, o) {
  const { pins, scope, stream, witness } = options(o);
  if (pins === null) return { ok: false, error: NOT_PROVISIONED };
  if (witness === undefined) return { ok: false, error: 'Audit witness invalid.' };
  return settle(() => ({ verified: verifyParsedExport(parseExport(text), pins, scope, stream, witness) }));
}

function verifyArchive(text, o) {
  const { pins, scope, stream, witness } = options(o);
  if (pins === null) return { ok: false, error: NOT_PROVISIONED };
  if (witness === undefined) return { ok: false, error: 'Audit witness invalid.' };
  return settle(() => verifyArchiveText(text, pins, scope, stream, witness));
}

function answer(line) {
  const parsed = tryParse(line);
  if (parsed === null || !isObject(parsed.value)) return { ok: false, fault: 'a request is one JSON object' };
  const request = parsed.value;
  try {
    const text = typeof request.path === 'string' ? fs.readFileSync(request.path, 'utf8') : request.text;
    if (request.op === 'export') return verifyExport(text, request);
    if (request.op === 'archive') {
      const out = verifyArchive(text, request);
      return out.ok ? { ok: true, verified: out.verified } : out;
    }
    return { ok: false, fault: `unknown op ${request.op}` };
  } catch (error) {
    return { ok: false, fault: String(error && error.stack || error) };
  }
}

function main() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    const out = answer(line);
    process.stdout.write((canonical(out) || JSON.stringify(out)) + '\n');
  });
}

if (require.main === module) main();

module.exports = { verifyExport, verifyArchive, parseExport, trust, checkpoint, textHash };
