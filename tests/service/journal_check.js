'use strict';
// An independent checker of command journal folders as the application writes them: the file's
// bytes must be the canonical text of the state, every event's hash the digest of its data, the
// events chained, numbered and in phase order, each phase carrying only its own fields, the
// times within the grant. Used by the tests to hold the application's reader against it.
//
//   node tests/service/journal_check.js < folders.txt    # one folder a line; one JSON line each
//   const { checkJournal, checkState } = require('./journal_check');

const fs = require('node:fs');
const path = require('node:path');
const { canonical, digest, isDigest, tryParse } = require('./canonical');

const LIMIT = 32768;
const SAFE = 2 ** 53;
const PHASES = ['received', 'consume_pending', 'consumed', 'dispatch_boundary', 'started', 'finished'];
const OUTCOMES = ['succeeded', 'failed', 'timed_out', 'cancelled', 'unknown'];
const BINDING_KEYS = ['tenant_id', 'workspace_id', 'requester_id', 'device_id', 'grant_id', 'nonce',
  'grant_digest', 'review_digest', 'command_digest', 'issuer_key_id', 'grant_signature', 'issued_at',
  'expires_at'];
const DATA_KEYS = ['sequence', 'previous_hash', 'phase', 'at', 'request_id', 'request_digest',
  'consumption', 'process_id', 'outcome', 'exit_code', 'output_digest'];
const CONSUMPTION_KEYS = ['request_id', 'request_digest', 'consumption_id', 'receipt_digest',
  'dispatch_deadline'];

const isId = (t) => typeof t === 'string' && /^[A-Za-z0-9._:-]{1,128}$/.test(t);
const isUuid = (t) => typeof t === 'string' &&
  /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(t);
const isTime = (n) => Number.isSafeInteger(n) && n >= 0;
const sameKeys = (o, keys) => o !== null && typeof o === 'object' && !Array.isArray(o) &&
  Object.keys(o).length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(o, k));

function checkBinding(b) {
  if (!sameKeys(b, BINDING_KEYS)) return 'binding keys';
  for (const k of ['tenant_id', 'workspace_id', 'requester_id', 'issuer_key_id']) if (!isId(b[k])) return `binding ${k}`;
  for (const k of ['device_id', 'grant_id', 'nonce']) if (!isUuid(b[k])) return `binding ${k}`;
  for (const k of ['grant_digest', 'review_digest', 'command_digest']) if (!isDigest(b[k])) return `binding ${k}`;
  if (typeof b.grant_signature !== 'string' || !/^[0-9a-f]{128}$/.test(b.grant_signature)) return 'binding signature';
  if (!isTime(b.issued_at) || !isTime(b.expires_at)) return 'binding times';
  if (!(b.issued_at < b.expires_at && b.expires_at - b.issued_at <= 300)) return 'binding window';
  return null;
}

// The rulebook over a parsed state (plain journals; a runbook context is only carried).
function checkState(state) {
  const keys = state && state.runbook !== undefined ? ['schema_version', 'binding', 'runbook', 'events']
    : ['schema_version', 'binding', 'events'];
  if (!sameKeys(state, keys)) return 'state keys';
  if (state.schema_version !== 1) return 'schema_version';
  const bad = checkBinding(state.binding);
  if (bad) return bad;
  const b = state.binding;
  const events = state.events;
  if (!Array.isArray(events) || events.length < 1 || events.length > 6) return 'event count';
  let lower = b.issued_at;
  let prev = null;
  let request = null;
  for (let i = 0; i < events.length; i++) {
    const e = events[i];
    if (!sameKeys(e, ['data', 'hash'])) return `event ${i} keys`;
    const d = e.data;
    if (!sameKeys(d, DATA_KEYS)) return `event ${i} data keys`;
    if (d.sequence !== i + 1) return `event ${i} sequence`;
    if (prev === null ? d.previous_hash !== null : d.previous_hash !== prev.hash) return `event ${i} link`;
    if (!isTime(d.at) || d.at < lower) return `event ${i} time`;
    if (digest(d) !== e.hash) return `event ${i} hash`;
    const phase = PHASES.indexOf(d.phase);
    if (phase < 0) return `event ${i} phase name`;
    const before = prev === null ? -1 : PHASES.indexOf(prev.data.phase);
    const unknown = d.outcome === 'unknown';
    const allowed = phase === 0 ? before === -1
      : phase === 5 ? (before === 3 || before === 4 || (unknown && (before === 1 || before === 2)))
        : before === phase - 1;
    if (!allowed) return `event ${i} transition`;
    const own = { 1: ['request_id', 'request_digest'], 2: ['consumption'], 4: ['process_id'],
      5: ['outcome', 'exit_code', 'output_digest'] }[phase] || [];
    for (const k of DATA_KEYS.slice(4)) if (!own.includes(k) && d[k] !== null) return `event ${i} foreign ${k}`;
    if (phase === 1) {
      if (!isUuid(d.request_id) || !isDigest(d.request_digest)) return `event ${i} request`;
      if (d.at >= b.expires_at) return `event ${i} expired request`;
      request = d;
    } else if (phase === 2) {
      const c = d.consumption;
      if (!sameKeys(c, CONSUMPTION_KEYS)) return `event ${i} consumption`;
      if (c.request_id !== request.request_id || c.request_digest !== request.request_digest) return `event ${i} consumption request`;
      if (!isUuid(c.consumption_id) || !isDigest(c.receipt_digest) || !isTime(c.dispatch_deadline)) return `event ${i} consumption fields`;
      if (!(d.at < c.dispatch_deadline && c.dispatch_deadline <= d.at + 15 && c.dispatch_deadline <= b.expires_at)) return `event ${i} deadline`;
    } else if (phase === 3) {
      if (d.at >= prev.data.consumption.dispatch_deadline) return `event ${i} dispatch expired`;
    } else if (phase === 4) {
      if (!Number.isInteger(d.process_id) || d.process_id < 1 || d.process_id > 0xffffffff) return `event ${i} process`;
    } else if (phase === 5) {
      if (!OUTCOMES.includes(d.outcome)) return `event ${i} outcome`;
      if (d.output_digest !== null && !isDigest(d.output_digest)) return `event ${i} output digest`;
      if (d.exit_code !== null && !(Number.isInteger(d.exit_code) && d.exit_code >= -(2 ** 31) && d.exit_code < 2 ** 31)) return `event ${i} exit code`;
      if (unknown && (d.exit_code !== null || d.output_digest !== null)) return `event ${i} unknown outcome`;
      if (d.outcome === 'succeeded' && (before !== 4 || d.exit_code !== 0)) return `event ${i} succeeded`;
    }
    if (state.runbook !== undefined && d.at >= SAFE) return `event ${i} runbook time`;
    lower = d.at;
    prev = e;
  }
  return null;
}

function checkJournal(folder) {
  if (fs.existsSync(path.join(folder, 'pending.json'))) return 'pending';
  let bytes;
  try {
    bytes = fs.readFileSync(path.join(folder, 'current.json'));
  } catch {
    return 'unreadable';
  }
  if (bytes.length > LIMIT) return 'too large';
  const text = bytes.toString('utf8');
  if (!Buffer.from(text, 'utf8').equals(bytes)) return 'not UTF-8';
  const parsed = tryParse(text);
  if (!parsed) return 'not JSON';
  if (canonical(parsed.value) !== text) return 'not canonical';
  return checkState(parsed.value);
}

function main() {
  const lines = fs.readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
  for (const folder of lines) {
    const reason = checkJournal(folder);
    process.stdout.write(JSON.stringify(reason === null ? { ok: true } : { ok: false, reason }) + '\n');
  }
}

module.exports = { checkJournal, checkState, checkBinding };

if (require.main === module) main();
