'use strict';
// The service's test keys, envelopes and JSON-lines mode.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { testKey, envelope, signPayload, verifyEnvelope } = require('./sign');
const trust = require('./trust');

test('test keys are derived from their names', () => {
  const a = testKey('root-1');
  assert.equal(a.id, 'root-1');
  assert.match(a.publicKeyHex, /^[0-9a-f]{64}$/);
  assert.equal(testKey('root-1').publicKeyHex, a.publicKeyHex);
  assert.notEqual(testKey('root-2').publicKeyHex, a.publicKeyHex);
});

test('envelopes verify under their domain only', () => {
  const key = testKey('policy-1');
  const keys = { [key.id]: key.publicKeyHex };
  const scope = trust.scope('t', 'w');
  const record = trust.bundle({ scope, revision: 2, now: 1000 });
  const env = envelope(key, trust.BUNDLE_DOMAIN, record);
  assert.equal(env.key_id, 'policy-1');
  assert.match(env.signature, /^[0-9a-f]{128}$/);
  assert.equal(verifyEnvelope(keys, trust.BUNDLE_DOMAIN, env).valid, true);
  assert.equal(verifyEnvelope(keys, trust.BUNDLE_DOMAIN, { ...env, signature: env.signature.toUpperCase() }).valid, true);
  const cases = [
    [{}, env, 'untrusted_key'],
    [keys, { ...env, key_id: 'other' }, 'untrusted_key'],
    [{ [key.id]: 'zz'.repeat(32) }, env, 'untrusted_key'],
    [keys, envelope(key, trust.SYNC_DOMAIN, record), 'invalid_signature'],
    [keys, { ...env, payload: env.payload + ' ' }, 'invalid_signature'],
    [keys, signPayload(key, trust.BUNDLE_DOMAIN, '{"b":1,"a":1}'), 'noncanonical_payload'],
    [keys, signPayload(key, trust.BUNDLE_DOMAIN, '{"a":1.0}'), 'invalid_payload'],
    [keys, signPayload(key, trust.BUNDLE_DOMAIN, '{"a":'), 'invalid_payload'],
  ];
  for (const [k, e, reason] of cases) assert.equal(verifyEnvelope(k, trust.BUNDLE_DOMAIN, e).reason, reason);
});

test('a sync names its bundle by digest', () => {
  const scope = trust.scope('t', 'w');
  const bundle = trust.bundle({ scope, revision: 4, now: 5000 });
  const sync = trust.sync({ scope, forBundle: bundle, now: 5000 });
  assert.equal(sync.revision, 4);
  assert.match(sync.bundle_digest, /^[0-9a-f]{64}$/);
  assert.equal(sync.expires_at - sync.issued_at, 60);
  assert.equal(trust.sync({ scope, revision: 0, now: 5000 }).bundle_digest, null);
});

test('JSON-lines mode answers one line per request', () => {
  const input = [
    '{"op":"public_key","key":"root-1"}',
    '{"op":"envelope","key":"root-1","domain":"d","record":{"n":9007199254740991}}',
    '{"op":"canonical","text":"{\\"b\\":1,\\"a\\":[1]}"}',
    'not json',
    '{"op":"nothing"}',
  ].join('\n') + '\n';
  const run = spawnSync(process.execPath, [path.join(__dirname, 'sign.js')], { input, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const answers = run.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(answers.length, 5);
  assert.equal(answers[0].public_key, testKey('root-1').publicKeyHex);
  assert.equal(answers[1].envelope.payload, '{"n":9007199254740991}');
  assert.equal(answers[2].canonical, '{"a":[1],"b":1}');
  assert.equal(answers[3].ok, false);
  assert.equal(answers[4].ok, false);
});
