'use strict';
// The runbook audit trail of the service stand-in: what it accepts, the receipt chain it keeps
// per workspace, and the review of a stream it builds from what it accepted.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { canonical, digest } = require('./canonical');
const { observe, review, createState } = require('./routes/runbook_audit');

const kTenant = 'tenant-1';
const kWorkspace = 'ws';
const kUser = 'u-ada';
const kDevice = '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f';
const kGrant = 'c0000000-0000-4000-8000-000000000001';

function keyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'der', type: 'spki' }).subarray(12));
  return { privateKey, text: raw.toString('base64url'), hex: raw.toString('hex') };
}

// A journal of `count` observations signed by `key`.
function journal(key, count, grant = kGrant) {
  const out = [];
  let previous = null;
  for (let i = 1; i <= count; i++) {
    const data = { sequence: i, previous_hash: previous, at: 1700000000 + i };
    const observation = {
      schema_version: 1,
      kind: 'device_runbook_command_observation',
      binding: { tenant_id: kTenant, workspace_id: kWorkspace, requester_id: kUser, device_id: kDevice,
        grant_id: grant, grant_digest: 'a'.repeat(64), review_digest: 'b'.repeat(64) },
      runbook: { device_public_hex: key.hex, proposal_id: 'p', source: { step_id: 's' },
        authority_digest: 'c'.repeat(64) },
      data,
      hash: digest(data),
    };
    previous = observation.hash;
    const text = 'orvex-device-runbook-command-audit-v1\n' + canonical(observation);
    out.push({ observation, signature: crypto.sign(null, Buffer.from(text), key.privateKey).toString('base64url') });
  }
  return out;
}

function post(s, key, body, devicesOverride) {
  const devices = devicesOverride || [{ tenant_id: kTenant, workspace_id: kWorkspace, device_id: kDevice,
    owner_id: kUser, status: 'active', public_key: key.text }];
  return observe(s, { tenant: kTenant, workspace: kWorkspace, user: kUser, devices, body, now: 1700000100 });
}

test('accepted observations form one receipt chain per workspace; repeats are duplicates', () => {
  const key = keyPair();
  const s = createState();
  const [a, b] = journal(key, 2);
  const first = post(s, key, a);
  assert.equal(first.status, 201);
  assert.equal(first.body.status, 'accepted');
  assert.equal(Object.keys(first.body).length, 11);
  const r1 = first.body.receipt;
  assert.equal(r1.receipt.receipt_sequence, 1);
  assert.equal(r1.receipt.previous_hash, null);
  assert.equal(r1.digest, digest(r1.receipt));
  assert.equal(r1.receipt.device_public_key, key.text);

  const second = post(s, key, b);
  assert.equal(second.body.receipt.receipt.receipt_sequence, 2);
  assert.equal(second.body.receipt.receipt.previous_hash, r1.digest);

  const again = post(s, key, a);
  assert.equal(again.status, 200);
  assert.equal(again.body.status, 'duplicate');
  assert.deepEqual(again.body.receipt, r1);

  // Another grant's observations continue the same workspace chain after a gap.
  s.gap = 3;
  const [other] = journal(key, 1, 'c0000000-0000-4000-8000-000000000002');
  const third = post(s, key, other);
  assert.equal(third.body.receipt.receipt.receipt_sequence, 6);
  assert.notEqual(third.body.receipt.receipt.previous_hash, second.body.receipt.digest);
});

test('what the trail refuses, and a quarantine answered without a receipt', () => {
  const key = keyPair();
  const s = createState();
  const [a, b, c] = journal(key, 3);
  assert.equal(post(s, key, { ...a, signature: b.signature }).body.error, 'invalid_signature');
  assert.equal(post(s, key, a, []).body.error, 'device_not_enrolled');
  assert.equal(post(s, key, b).body.error, 'sequence_gap');
  assert.equal(post(s, key, { ...a, extra: 1 }).body.error, 'invalid_body');
  const tampered = JSON.parse(JSON.stringify(a));
  tampered.observation.data.at += 1;
  assert.equal(post(s, key, tampered).body.error, 'invalid_signature');
  assert.equal(post(s, key, a).status, 201);
  s.quarantined.add(kGrant);
  const q = post(s, key, b);
  assert.equal(q.status, 409);
  assert.equal(q.body.status, 'quarantined');
  assert.ok(Object.hasOwn(q.body, 'receipt'));
  assert.equal(q.body.receipt, null);
  assert.equal(post(s, key, c).status, 409);
});

test('the review lists what was accepted with the chain head and its clock', () => {
  const key = keyPair();
  const s = createState();
  const entries = journal(key, 3);
  for (const e of entries.slice(0, 2)) post(s, key, e);
  s.skew = -121;
  const r = review(s, { tenant: kTenant, workspace: kWorkspace, device: kDevice, grant: kGrant,
    original: { request: {}, signature: 'x' }, now: 1700000200 });
  assert.equal(Object.keys(r).length, 23);
  assert.equal(r.entries.length, 2);
  assert.deepEqual(r.known_head, { sequence: 2, digest: r.entries[1].digest });
  assert.equal(r.observed_at, 1700000200 - 121);
  assert.equal(r.actor_id, kUser);
  assert.equal(r.quarantine, null);
  assert.equal(review(s, { tenant: kTenant, workspace: kWorkspace, device: 'other', grant: kGrant, now: 0 }), null);
});
