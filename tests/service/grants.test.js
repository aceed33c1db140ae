'use strict';
// The service's grant builders: every envelope of a scene verifies under its own domain, the
// chained digests agree, and an absent batch stays out of the records.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { verifyEnvelope } = require('./sign');
const { digest } = require('./canonical');
const grants = require('./grants');

function check(world, runbook) {
  const trust = verifyEnvelope(world.keys.grant_roots, grants.GRANT_TRUST_DOMAIN, world.packet.trust);
  assert.equal(trust.valid, true, trust.reason);
  const grantDomain = runbook ? grants.RUNBOOK_GRANT_DOMAIN : grants.GRANT_DOMAIN;
  const consumedDomain = runbook ? grants.RUNBOOK_CONSUMED_DOMAIN : grants.CONSUMED_DOMAIN;
  const g = verifyEnvelope(world.trust_manifest.keys, grantDomain, world.packet.envelope);
  assert.equal(g.valid, true, g.reason);
  assert.equal(digest(g.record), world.packet.digest);
  assert.equal(world.grant.trust_digest, digest(world.trust_manifest));
  assert.equal(world.grant.issuer_id, 'grant:' + world.packet.envelope.key_id);
  const c = verifyEnvelope(world.trust_manifest.keys, consumedDomain, world.consumption.envelope);
  assert.equal(c.valid, true, c.reason);
  assert.equal(digest(c.record), world.consumption.digest);
  assert.equal(world.consumed.grant_digest, world.packet.digest);
  assert.equal(world.consumed.policy_receipt.application_decision, 'Allow');
}

test('command and runbook scenes verify end to end', () => {
  check(grants.commandWorld(), false);
  check(grants.commandWorld({ batch: true }), false);
  check(grants.runbookWorld(), true);
});

test('an absent batch is left out, a present one is carried into the consumption', () => {
  const plain = grants.commandWorld();
  assert.equal('batch' in plain.grant, false);
  assert.equal('batch' in plain.consumed, false);
  assert.equal(Object.keys(plain.grant).length, 34);
  assert.equal(Object.keys(plain.consumed).length, 18);
  const batch = grants.commandWorld({ batch: true });
  assert.deepEqual(batch.consumed.batch, batch.grant.batch);
  assert.equal(Object.keys(batch.grant).length, 35);
  const runbook = grants.runbookWorld();
  assert.equal(Object.keys(runbook.grant).length, 37);
  assert.equal(Object.keys(runbook.consumed).length, 23);
});

test('the corpus holds records with and without canonical text', () => {
  const cases = grants.corpus({ seed: 'node', count: 12 });
  assert.ok(cases.some((c) => c.digest === null));
  assert.ok(cases.some((c) => c.digest !== null));
});

test('JSON-lines mode writes large integers exactly', () => {
  const input = '{"op":"corpus","seed":"big","count":8}\n{"op":"nothing"}\n';
  const run = spawnSync(process.execPath, [path.join(__dirname, 'grants.js')], { input, encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const lines = run.stdout.trim().split('\n');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /^\{"ok":true/);
  assert.match(lines[0], /18446744073709551615|9007199254740992/);
  assert.equal(JSON.parse(lines[1]).ok, false);
});
