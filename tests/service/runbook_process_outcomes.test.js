'use strict';
// The process-outcome route of the service stand-in: what it accepts after the trail took the
// step's six observations, the 17-member receipt it answers, and what it refuses.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { canonical, digest } = require('./canonical');
const { deliver, createState } = require('./routes/runbook_process_outcomes');

const kTenant = 'tenant-1';
const kWorkspace = 'ws';
const kUser = 'u-ada';
const kDevice = '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f';
const kGrant = 'c0000000-0000-4000-8000-000000000001';
const kConsumption = 'e0000000-0000-4000-8000-000000000000';
const kPhases = ['received', 'consume_pending', 'consumed', 'dispatch_boundary', 'started', 'finished'];
const kNow = 1700000100;

function keyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'der', type: 'spki' }).subarray(12));
  return { privateKey, text: raw.toString('base64url'), hex: raw.toString('hex') };
}

// A signed proof of a finished step; `edit` changes the outcome before it is signed.
function proofOf(key, edit = () => {}) {
  const binding = { tenant_id: kTenant, workspace_id: kWorkspace, requester_id: kUser, device_id: kDevice,
    grant_id: kGrant, grant_digest: 'a'.repeat(64), review_digest: 'b'.repeat(64) };
  const runbook = { device_public_hex: key.hex, proposal_id: 'p', source: { step_id: 's' } };
  const journal = [];
  let previous = null;
  kPhases.forEach((phase, i) => {
    const data = { sequence: i + 1, previous_hash: previous, phase, at: 1700000000 + i,
      consumption: phase === 'consumed' ? { consumption_id: kConsumption } : null };
    const hash = digest(data);
    journal.push({ schema_version: 1, kind: 'device_runbook_command_observation', binding, runbook, data, hash });
    previous = hash;
  });
  const outcome = {
    schema_version: 1, kind: 'device_runbook_process_outcome', journal, prepared_at: 1700000002,
    operation_digest: 'f'.repeat(64),
    report: { schema_version: 1, kind: 'terminal_runbook_execution_report', tenant_id: kTenant,
      workspace_id: kWorkspace, operation_id: 'op-1', device_id: kDevice, grant_id: kGrant,
      consumption_id: kConsumption, outcome: 'succeeded' },
    dependency_unlock_authorized: false,
  };
  edit(outcome);
  const text = 'orvex-device-runbook-process-outcome-v1\n' + canonical(outcome);
  return { outcome, signature: crypto.sign(null, Buffer.from(text), key.privateKey).toString('base64url') };
}

function post(s, key, body, extra = {}) {
  const devices = [{ tenant_id: kTenant, workspace_id: kWorkspace, device_id: kDevice, owner_id: kUser,
    status: 'active', public_key: key.text }];
  const stream = { hashes: body.outcome.journal.map((e) => e.hash) };
  return deliver(s, { tenant: kTenant, workspace: kWorkspace, user: kUser, devices, body, now: kNow,
    stream, quarantined: false, ...extra });
}

test('an accepted proof is answered with its 17-member receipt; the same proof again is a duplicate', () => {
  const key = keyPair();
  const s = createState();
  const proof = proofOf(key);
  const first = post(s, key, proof);
  assert.equal(first.status, 201);
  assert.equal(first.body.status, 'accepted');
  assert.equal(Object.keys(first.body).length, 11);
  assert.equal(first.body.proof_digest, digest(proof));
  const { receipt, digest: entryDigest } = first.body.entry;
  assert.equal(Object.keys(receipt).length, 17);
  assert.equal(entryDigest, digest(receipt));
  assert.deepEqual(receipt.proof, proof);
  assert.equal(receipt.device_public_key, key.text);
  assert.equal(receipt.consumption_id, kConsumption);
  assert.equal(receipt.grant_digest, 'a'.repeat(64));
  assert.equal(receipt.received_at, kNow);
  for (const flag of ['independent_process_witness', 'execution_retry_authorized', 'dependency_unlock_authorized'])
    assert.equal(receipt[flag], false);

  const again = post(s, key, JSON.parse(JSON.stringify(proof)));
  assert.equal(again.status, 200);
  assert.equal(again.body.status, 'duplicate');
  assert.deepEqual(again.body.entry, first.body.entry);
  // Another proof of the same grant is never accepted over the first.
  const other = proofOf(key, (o) => { o.prepared_at += 1; });
  assert.equal(post(s, key, other).body.error, 'conflicting_outcome');
});

test('what the route refuses', () => {
  const key = keyPair();
  const stranger = keyPair();
  const relink = (o) => {  // recompute hashes and links after an edit of the data
    let previous = null;
    for (const e of o.journal) {
      e.data.previous_hash = previous;
      e.hash = digest(e.data);
      previous = e.hash;
    }
  };
  const cases = [
    ['extra member', () => ({ ...proofOf(key), extra: 1 }), {}, 'invalid_body'],
    ['foreign signer', () => ({ ...proofOf(key), signature: proofOf(stranger).signature }), {}, 'invalid_signature'],
    ['five events', () => proofOf(key, (o) => o.journal.pop()), {}, 'journal_length'],
    ['broken link', () => proofOf(key, (o) => { o.journal[3].data.previous_hash = 'e'.repeat(64); }), {}, 'journal_chain'],
    ['data changed under its hash', () => proofOf(key, (o) => { o.journal[4].data.at += 1; }), {}, 'journal_hash'],
    ['phases out of order', () => proofOf(key, (o) => {
      [o.journal[3].data.phase, o.journal[4].data.phase] = [o.journal[4].data.phase, o.journal[3].data.phase];
      relink(o);
    }), {}, 'journal_phase'],
    ['another grant in one event', () => proofOf(key, (o) => {
      o.journal[5].binding = { ...o.journal[5].binding, grant_id: 'c0000000-0000-4000-8000-000000000002' };
    }), {}, 'journal_binding'],
    ['report names another consumption', () => proofOf(key, (o) => { o.report.consumption_id = 'x'; }), {}, 'report_mismatch'],
    ['unlock claimed', () => proofOf(key, (o) => { o.dependency_unlock_authorized = true; }), {}, 'invalid_outcome'],
    ['another requester', () => proofOf(key), { user: 'u-bob' }, 'binding_mismatch'],
    ['device not enrolled', () => proofOf(key), { devices: [] }, 'device_not_enrolled'],
    ['observations not all delivered', () => proofOf(key), { stream: { hashes: [] } }, 'observations_not_delivered'],
    ['grant the service issued with another digest', () => proofOf(key),
      { issued: { packet: { digest: 'c'.repeat(64) }, consumption_id: kConsumption } }, 'grant_mismatch'],
    ['quarantined grant', () => proofOf(key), { quarantined: true }, 'quarantined'],
    ['too large', () => proofOf(key, (o) => { o.report.public_output = 'x'.repeat(33000); }), {}, 'proof_too_large'],
  ];
  for (const [name, make, extra, error] of cases) {
    const s = createState();
    const got = post(s, key, make(), extra);
    assert.equal(got.body.error, error, name);
    assert.ok(got.status >= 400, name);
    assert.equal(s.outcomes.size, 0, name);
  }
});
