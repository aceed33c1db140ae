'use strict';
// The service's runbook documents: the verdicts of the step conditions, and the signed texts of
// runbook command requests it accepts.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { world, commandSigningText, verifySignedCommand } = require('./runbook');

function keyPair() {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(12);
  return { privateKey, text: Buffer.from(raw).toString('base64url') };
}

function sign(privateKey, text) {
  return crypto.sign(null, Buffer.from(text, 'utf8'), privateKey).toString('base64url');
}

function request(version = 1) {
  const w = world();
  const r = {
    schema_version: version,
    kind: 'terminal_runbook_command_request',
    tenant_id: 'tenant-1',
    workspace_id: 'ws',
    source: w.source,
    source_state_digest: w.source_state_digest,
    conditions_digest: w.preparation.conditions_digest,
    conditions_observed_at: 1700000590,
    diagnostic: { selection: { proposal_id: '44444444-5555-4666-8777-888888888888' } },
  };
  if (version === 2) r.compensation = { source: w.source };
  return r;
}

test('blocked evidence propagates along a dependency chain', () => {
  const w = world({
    steps: [
      { step_id: 'a', evidence_required: true, evidence: 'blocked' },
      { step_id: 'b', dependencies: ['a'] },
      { step_id: 'c', dependencies: ['b'], completion: true },
    ],
    select: { step_id: 'c', command_index: 0 },
  });
  const [a, b, c] = w.conditions.snapshot.steps;
  assert.deepEqual(a.conditions, [{ kind: 'evidence', status: 'blocked' }]);
  assert.deepEqual(b.conditions, [{ kind: 'dependency', status: 'blocked' }]);
  assert.deepEqual(c.conditions, [{ kind: 'dependency', status: 'blocked' }]);
  assert.equal(c.procedure_conditions_met, false);
  assert.equal(c.effective_procedure_completion, false);
});

test('both signed texts verify under their own domain only', () => {
  const key = keyPair();
  for (const version of [1, 2]) {
    const r = request(version);
    const text = commandSigningText(r);
    assert.ok(text.startsWith(`orvex-runbook-command-request-v${version}\n`));
    assert.equal(verifySignedCommand({ request: r, signature: sign(key.privateKey, text) }, key.text), null);
    const other = text.replace(`-v${version}\n`, `-v${3 - version}\n`);
    assert.equal(verifySignedCommand({ request: r, signature: sign(key.privateKey, other) }, key.text),
      'signature');
  }
  const v1 = request(1);
  v1.compensation = null;
  assert.equal(commandSigningText(v1), null);
  assert.equal(commandSigningText({ ...request(1), schema_version: 3 }), null);
});
