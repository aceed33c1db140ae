'use strict';
// The identity routes refuse every signature that is not over exactly the right text.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const identity = require('./routes/identity');
const { canonical } = require('./canonical');

const BASE = '/api/terminal/tenants/t1/workspaces/w1';

// A signed-in service state and a way to call the routes as server.js does.
function service() {
  const state = {
    sessions: new Map([['s1', 'ada@example.test']]),
    users: new Map([['ada@example.test', { id: 'u-ada', name: 'Ada', password: 'x' }]]),
    identity: identity.createState(),
  };
  const call = (method, path, value, signedIn = true) => {
    let answer;
    const context = {
      state,
      req: { method, headers: signedIn ? { cookie: 'brindlevault_session=s1' } : {} },
      url: new URL(path, 'http://service.invalid'),
      body: Buffer.from(value === undefined ? '' : JSON.stringify(value)),
      json: (status, body) => {
        answer = { status, body };
      },
    };
    const handled = identity.handle(context);
    return handled ? answer : undefined;
  };
  return { state, call };
}

function device() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const sign = (text) => crypto.sign(null, Buffer.from(text, 'utf8'), privateKey).toString('base64url');
  return { publicKey: publicKey.export({ format: 'jwk' }).x, sign };
}

function enrol(s, key) {
  const issued = s.call('POST', BASE + '/devices/challenge', {
    schema_version: 1,
    public_key: key.publicKey,
    algorithm: 'Ed25519',
  }).body.challenge;
  return { issued, answer: (signature) => s.call('POST', BASE + '/devices', { schema_version: 1, challenge_id: issued.challenge_id, signature }) };
}

test('enrolment accepts only the canonical challenge signed without a domain', () => {
  const key = device();
  const cases = [
    [(c) => key.sign(canonical(c)), 200],
    [(c) => key.sign(JSON.stringify(c)), 400],
    [(c) => key.sign('orvex-command-review-request-v1\n' + canonical(c)), 400],
    [(c) => device().sign(canonical(c)), 400],
    [(c) => key.sign(canonical(c)).toUpperCase(), 400],
  ];
  for (const [signature, status] of cases) {
    const s = service();
    const { issued, answer } = enrol(s, key);
    const reply = answer(signature(issued));
    assert.equal(reply.status, status);
    if (status === 200) {
      assert.equal(reply.body.device.device_id, issued.device_id);
      assert.equal(s.call('GET', BASE + '/devices').body.devices.length, 1);
      // A challenge answers once.
      assert.equal(answer(signature(issued)).status, 404);
    }
  }
});

test('sessions need an enrolled device and its signature over the canonical binding', () => {
  const key = device();
  const s = service();
  const { issued, answer } = enrol(s, key);
  assert.equal(answer(key.sign(canonical(issued))).status, 200);
  const binding = {
    schema_version: 1,
    kind: 'session_binding',
    tenant_id: 't1',
    workspace_id: 'w1',
    owner_id: 'u-ada',
    device_id: issued.device_id,
    session_id: crypto.randomUUID(),
    idempotency_key: crypto.randomUUID(),
    issued_at: 1,
    label: 'Terminal session',
  };
  const post = (b, signature, signedIn) =>
    s.call('POST', BASE + '/sessions', { binding: b, signature }, signedIn);
  assert.equal(post(binding, key.sign(canonical(binding)), false).status, 401);
  assert.equal(post(binding, key.sign(JSON.stringify(binding))).status, 400);
  assert.equal(post({ ...binding, device_id: crypto.randomUUID() }, key.sign(canonical(binding))).status, 403);
  assert.equal(post({ ...binding, owner_id: 'u-bob' }, key.sign(canonical(binding))).status, 400);
  const reply = post(binding, key.sign(canonical(binding)));
  assert.equal(reply.status, 200);
  assert.equal(reply.body.session.state, 'registered');
  const target = s.call('GET', BASE + '/sessions/' + binding.session_id + '/target').body;
  assert.equal(target.binding.owner_id, 'u-ada');
  assert.equal(target.target.revision_id, target.binding.binding_id);
});

test('proposal requests are checked under their domain line', () => {
  const key = device();
  const s = service();
  const { issued, answer } = enrol(s, key);
  assert.equal(answer(key.sign(canonical(issued))).status, 200);
  const request = { kind: 'printf_proposal_request', tenant_id: 't1', workspace_id: 'w1', device_id: issued.device_id, request_id: 'r1' };
  const post = (signature) => s.call('POST', BASE + '/proposal-requests', { request, signature });
  assert.equal(post(key.sign('orvex-command-review-request-v1\n' + canonical(request))).status, 200);
  assert.equal(post(key.sign(canonical(request))).status, 400);
  assert.equal(post(key.sign('orvex-command-review-request-v1' + canonical(request))).status, 400);
  const log = s.state.identity.log.map((entry) => [entry.kind, entry.ok]);
  assert.deepEqual(log.slice(-3), [['proposal', true], ['proposal', false], ['proposal', false]]);
});

test('other terminal routes are left to the echo', () => {
  const s = service();
  assert.equal(s.call('GET', BASE + '/workspace'), undefined);
  assert.equal(s.call('GET', '/api/terminal/other'), undefined);
});
