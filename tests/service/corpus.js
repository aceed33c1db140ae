'use strict';
// A corpus of documents signed here, with the outcome the device must reach for each. The C++
// tests verify every case with the application's verifiers; the signatures, canonical texts and
// digests in it all come from this side, so any byte the two sides write differently shows up
// as a refused case.
//
// Case shapes:
//   {"kind":"signed","name","keys","domain","envelope","expect":"ok"|CODE,"digest"?}
//       one envelope with an arbitrary JSON payload, verified as any JSON value;
//   {"kind":"sync","name","roots","state","actor_id","device_id","nonce","now",
//    "trust","bundle"|null,"sync","expect":{"refused":CODE} or
//    {"code","usable_policy","expires_at","bundle_digest"|null,"state"}}
//       one policy synchronisation answer; "bundle_digest" is the digest of the bundle the
//       result carries.

const { canonical, digest } = require('./canonical');
const { testKey, envelope, signPayload } = require('./sign');
const trust = require('./trust');

const NOW = 1700000000;

// Strings that exercise every escaping rule and multi-byte UTF-8.
const AWKWARD = [
  '',
  'plain',
  'quote " backslash \\ solidus / del \u007f',
  'controls \u0000\u0001\u0008\u0009\u000a\u000b\u000c\u000d\u001f end',
  'latin é, cjk 漢字, astral 😀, c1 \u0085, bom \ufeff, line sep \u2028',
];

function signedCases() {
  const key = testKey('payload-signer');
  const keys = { [key.id]: key.publicKeyHex };
  const domain = 'orvex-test-document-v1';
  const cases = [];
  const ok = (name, record) => {
    cases.push({ kind: 'signed', name, keys, domain, envelope: envelope(key, domain, record), expect: 'ok', digest: digest(record) });
  };
  const raw = (name, payload, expect) => {
    cases.push({ kind: 'signed', name, keys, domain, envelope: signPayload(key, domain, payload), expect });
  };

  AWKWARD.forEach((text, i) => ok(`string ${i}`, { text, [`k${i}`]: [text] }));
  ok('key order by bytes', { a_b: 1, a: 2, Z: 3, '-': 4, '.': 5, 0: 6, ':': 7, _: 8, 'a-b': 9, '': 10 });
  ok('safe integer limits', { max: 9007199254740991, min: -9007199254740991, zero: 0, neg: -1 });
  ok('literals and empties', { t: true, f: false, n: null, a: [], o: {} });
  ok('sorted inside arrays', { list: [{ z: 1, y: [{ b: 2, a: 1 }] }, 3, 'x'] });
  let deep = [];
  for (let i = 0; i < 32; i++) deep = [deep];
  ok('depth 32', deep);

  raw('members out of order', '{"b":1,"a":2}', 'noncanonical_payload');
  raw('white space', '{"a": 1}', 'noncanonical_payload');
  raw('escaped solidus', '{"a":"\\/"}', 'noncanonical_payload');
  raw('needless \\u escape', '{"a":"\\u0041"}', 'noncanonical_payload');
  raw('trailing line feed', '{"a":1}\n', 'noncanonical_payload');
  raw('floating point', '{"a":1.0}', 'invalid_payload');
  raw('minus zero', '{"a":-0}', 'invalid_payload');
  raw('beyond 2^53', '{"a":9007199254740992}', 'invalid_payload');
  raw('key with a space', '{"a b":1}', 'invalid_payload');
  raw('depth 33', '['.repeat(34) + ']'.repeat(34), 'invalid_payload');
  raw('repeated key', '{"a":1,"a":1}', 'invalid_payload');
  raw('trailing garbage', '{"a":1}x', 'invalid_payload');
  cases.push({ kind: 'signed', name: 'another domain', keys, domain, envelope: envelope(key, 'orvex-other-v1', { a: 1 }), expect: 'invalid_signature' });
  const upper = envelope(key, domain, { upper: 'case' });
  cases.push({ kind: 'signed', name: 'upper-case signature', keys, domain, envelope: { ...upper, signature: upper.signature.toUpperCase() }, expect: 'ok', digest: digest({ upper: 'case' }) });
  return cases;
}

function syncCases() {
  const root = testKey('root-1');
  const signer = testKey('policy-1');
  const roots = { [root.id]: root.publicKeyHex };
  const scope = trust.scope('tenant-a', 'workspace-1');
  // Key ids whose byte order differs from a naive letter order, so the manifest's canonical
  // text (and its digest in the next state) depends on sorting by bytes.
  const keys = { [signer.id]: signer.publicKeyHex, 'Z.backup': testKey('Z.backup').publicKeyHex, 'a_b': testKey('a_b').publicKeyHex, 'a-b': testKey('a-b').publicKeyHex };
  const base = { actor_id: 'user-1', device_id: 'device-1', nonce: 'nonce-1', now: NOW };
  const cases = [];

  // One answer built from the defaults; `change` adjusts the records and the stored state before
  // signing, `sign` the envelopes after.
  function scenario(name, change, expect) {
    const world = {
      state: trust.initialState(scope),
      manifest: trust.manifest({ scope, version: 1, keys, now: NOW }),
      bundle: trust.bundle({ scope, revision: 3, now: NOW, policy_source: AWKWARD.join('\n') }),
      withBundle: true,
      syncChanges: {},
      ...base,
    };
    change(world);
    const syncRecord = trust.sync({ scope, trust_version: world.manifest.version, forBundle: world.bundle, now: NOW, ...world.syncChanges });
    const signed = {
      trust: envelope(root, trust.TRUST_DOMAIN, world.manifest),
      bundle: world.withBundle ? envelope(world.bundleSigner || signer, trust.BUNDLE_DOMAIN, world.bundle) : null,
      sync: envelope(signer, trust.SYNC_DOMAIN, syncRecord),
    };
    if (world.sign) world.sign(signed, world);
    const outcome = typeof expect === 'function' ? expect(world, syncRecord) : expect;
    cases.push({
      kind: 'sync',
      name,
      roots,
      state: world.state,
      actor_id: world.actor_id,
      device_id: world.device_id,
      nonce: world.nonce,
      now: world.now,
      ...signed,
      expect: outcome,
    });
  }

  // The next state every accepted answer leads to.
  const next = (world, s, revokedThrough = world.state.revoked_through) => ({
    scope,
    trust_version: s.trust_version,
    trust_digest: digest(world.manifest),
    revision: s.revision,
    bundle_digest: s.bundle_digest,
    revoked_through: revokedThrough,
    last_server_time: s.issued_at,
  });
  const status = (code, { withBundle = false, usable = false, revokedThrough } = {}) => (world, s) => ({
    code,
    usable_policy: usable,
    expires_at: Math.min(world.manifest.expires_at, s.expires_at, ...(withBundle ? [world.bundle.expires_at] : [])),
    bundle_digest: withBundle ? digest(world.bundle) : null,
    state: next(world, s, revokedThrough),
  });

  scenario('current policy', () => {}, status('policy_current', { withBundle: true, usable: true }));
  scenario('manifest expiring first', (w) => {
    w.manifest = trust.manifest({ scope, keys, now: NOW, expires_at: NOW + 30 });
  }, status('policy_current', { withBundle: true, usable: true }));
  scenario('sixteen keys', (w) => {
    const many = { [signer.id]: signer.publicKeyHex };
    for (let i = 0; i < 15; i++) many[`key:${i}`] = testKey(`key:${i}`).publicKeyHex;
    w.manifest = trust.manifest({ scope, keys: many, now: NOW });
  }, status('policy_current', { withBundle: true, usable: true }));
  scenario('upper-case candidate digest and empty policy', (w) => {
    w.bundle = trust.bundle({ scope, revision: 3, now: NOW, candidate_digest: 'ABCDEF0123456789'.repeat(4), policy_source: '' });
  }, status('policy_current', { withBundle: true, usable: true }));
  scenario('quarantined device', (w) => {
    w.syncChanges = { device_status: 'quarantined' };
  }, status('device_unavailable'));
  scenario('revoked policy', (w) => {
    w.syncChanges = { policy_status: 'revoked' };
  }, status('policy_revoked', { revokedThrough: 3 }));
  scenario('revoked earlier', (w) => {
    w.state = { ...trust.initialState(scope), revoked_through: 5 };
  }, status('policy_revoked', { revokedThrough: 5 }));
  scenario('unsigned policy', (w) => {
    w.syncChanges = { policy_status: 'unsigned' };
  }, status('policy_missing'));
  scenario('no bundle', (w) => {
    w.withBundle = false;
  }, status('missing_bundle'));
  scenario('bundle signed by a root key', (w) => {
    w.bundleSigner = root;
  }, status('untrusted_key'));
  scenario('bundle for another evaluator', (w) => {
    w.bundle = trust.bundle({ scope, revision: 3, now: NOW, evaluator: 'cedar-4.12.1' });
  }, status('incompatible_bundle'));
  scenario('bundle of another revision', (w) => {
    w.syncChanges = { revision: 4 };
  }, status('bundle_sync_mismatch'));
  scenario('bundle not yet active', (w) => {
    w.bundle = trust.bundle({ scope, revision: 3, now: NOW, issued_at: NOW - 10, activates_at: NOW + 1 });
  }, status('policy_not_active', { withBundle: true }));
  scenario('bundle expired', (w) => {
    w.bundle = trust.bundle({ scope, revision: 3, now: NOW, issued_at: NOW - 100, expires_at: NOW });
  }, status('policy_expired', { withBundle: true }));
  scenario('same manifest accepted again', (w) => {
    w.state = { ...trust.initialState(scope), trust_version: 1, trust_digest: digest(w.manifest), last_server_time: NOW - 5 };
  }, status('policy_current', { withBundle: true, usable: true }));
  scenario('same revision and digest', (w) => {
    w.state = { ...trust.initialState(scope), revision: 3, bundle_digest: digest(w.bundle) };
  }, status('policy_current', { withBundle: true, usable: true }));

  scenario('trust conflict', (w) => {
    w.state = { ...trust.initialState(scope), trust_version: 1, trust_digest: '0'.repeat(64) };
  }, { refused: 'trust_conflict' });
  scenario('trust rollback', (w) => {
    w.state = { ...trust.initialState(scope), trust_version: 2 };
  }, { refused: 'trust_rollback' });
  scenario('policy rollback', (w) => {
    w.state = { ...trust.initialState(scope), revision: 4 };
  }, { refused: 'policy_rollback' });
  scenario('policy conflict', (w) => {
    w.state = { ...trust.initialState(scope), revision: 3, bundle_digest: 'f'.repeat(64) };
  }, { refused: 'policy_conflict' });
  scenario('another nonce', (w) => {
    w.nonce = 'nonce-2';
  }, { refused: 'sync_binding_mismatch' });
  scenario('sync valid 61 seconds', (w) => {
    w.syncChanges = { expires_at: NOW + 61 };
  }, { refused: 'stale_sync' });
  scenario('status word in capitals', (w) => {
    w.syncChanges = { policy_status: 'Current' };
  }, { refused: 'invalid_sync' });
  scenario('manifest signed under the bundle domain', (w) => {
    w.sign = (signed) => {
      signed.trust = envelope(root, trust.BUNDLE_DOMAIN, w.manifest);
    };
  }, { refused: 'invalid_signature' });
  scenario('manifest payload with white space', (w) => {
    w.sign = (signed) => {
      signed.trust = signPayload(root, trust.TRUST_DOMAIN, JSON.stringify(JSON.parse(canonical(w.manifest)), null, 1));
    };
  }, { refused: 'noncanonical_payload' });
  scenario('sync signed by an unlisted key', (w) => {
    w.sign = (signed) => {
      signed.sync = envelope(testKey('stranger'), trust.SYNC_DOMAIN, JSON.parse(signed.sync.payload));
    };
  }, { refused: 'untrusted_key' });
  return cases;
}

function cases() {
  return [...signedCases(), ...syncCases()];
}

module.exports = { cases, NOW };
