'use strict';
// Runbook grant issuance takes only a grant request signed by the user's active device over
// exactly its canonical text under the request domain.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const identity = require('./routes/identity');
const runbookGrants = require('./routes/runbook_grants');
const { canonical } = require('./canonical');

const BASE = '/api/terminal/tenants/t1/workspaces/w1';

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
    const handled = identity.handle(context) || runbookGrants.handle(context);
    return handled ? answer : undefined;
  };
  return { state, call };
}

function enrolledDevice(s) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const sign = (text) => crypto.sign(null, Buffer.from(text, 'utf8'), privateKey).toString('base64url');
  const issued = s.call('POST', BASE + '/devices/challenge', {
    schema_version: 1, public_key: publicKey.export({ format: 'jwk' }).x, algorithm: 'Ed25519',
  }).body.challenge;
  const answer = s.call('POST', BASE + '/devices', {
    schema_version: 1, challenge_id: issued.challenge_id, signature: sign(canonical(issued)),
  });
  assert.equal(answer.status, 200);
  return { deviceId: issued.device_id, sign };
}

function grantRequest(deviceId) {
  return {
    schema_version: 1,
    kind: 'terminal_runbook_grant_request',
    tenant_id: 't1',
    workspace_id: 'w1',
    request_id: crypto.randomUUID(),
    device_id: deviceId,
    issued_at: 1700000000,
    proposal_id: crypto.randomUUID(),
    review_digest: 'a'.repeat(64),
    authority_digest: 'b'.repeat(64),
    source: {
      runbook_id: crypto.randomUUID(), runbook_revision: 1, manifest_digest: '1'.repeat(64),
      plan_id: 'plan-1', plan_digest: '2'.repeat(64), step_id: 'step-1', step_digest: '3'.repeat(64),
      command_index: 0, source_command_digest: '4'.repeat(64),
    },
    source_state_digest: '6'.repeat(64),
    conditions_digest: '7'.repeat(64),
  };
}

test('a grant is issued only for the exact signed request of an active device', () => {
  const s = service();
  const device = enrolledDevice(s);
  const request = grantRequest(device.deviceId);
  const domain = 'orvex-native-runbook-request-v1\n';
  const post = (body, signedIn) => s.call('POST', BASE + '/runbook-grant-requests', body, signedIn);
  const signed = { request, signature: device.sign(domain + canonical(request)) };

  assert.equal(post(signed, false).status, 401);
  const cases = [
    [{ ...signed, signature: device.sign(canonical(request)) }, 'signature'],
    [{ ...signed, signature: device.sign(domain + canonical(request) + '\n') }, 'signature'],
    [{ ...signed, request: { ...request, issued_at: request.issued_at + 1 } }, 'signature'],
    [{ ...signed, request: { ...request, note: 1 } }, 'request members'],
    [{ ...signed, view: {} }, 'signed members'],
    [{ ...signed, signature: signed.signature + '=' }, 'encoding'],
    [{ ...signed, request: { ...request, device_id: crypto.randomUUID() } }, 'device'],
    [{ ...signed, request: { ...request, workspace_id: 'w2' } }, 'scope'],
  ];
  for (const [body, reason] of cases) {
    const answer = post(body);
    assert.equal(answer.status, 400, reason);
    assert.equal(answer.body.reason, reason);
  }
  const issued = post(signed);
  assert.equal(issued.status, 201);
  assert.match(issued.body.grant_id, /^[0-9a-f-]{36}$/);
  assert.equal(s.state.runbookGrants.issued.length, 1);
  assert.equal(s.state.runbookGrants.refused.length, cases.length);
});
