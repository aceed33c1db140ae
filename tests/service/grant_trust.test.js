'use strict';
// Every grant a workspace issues, whatever its kind and in whichever order, comes with the
// workspace's one grant trust manifest: a device keeps the manifest it accepted first and
// refuses another of the same version, so a second manifest would lock out the other kind.
const test = require('node:test');
const assert = require('node:assert/strict');
const { canonical, digest } = require('./canonical');
const { testKey, verifyEnvelope } = require('./sign');
const h = require('./service_harness');

const kRoots = { 'grant-root-1': testKey('grant-root-1').publicKeyHex };

test('a command grant and a runbook grant share their workspace\'s grant trust manifest', async (t) => {
  const service = await h.start();
  t.after(service.stop);
  const ada = await h.signIn(service);
  const issue = {
    command: async (device, scope) => {
      const packet = await h.commandGrant(service, ada, device, scope);
      const consumed = await h.consumeCommand(service, ada, device, scope, packet);
      return [packet, consumed];
    },
    runbook: async (device, scope) => [await h.runbookGrant(service, ada, device, scope)],
  };
  const orders = [['command', 'runbook', 'command'], ['runbook', 'command', 'runbook']];
  const seen = [];
  for (const [i, order] of orders.entries()) {
    const scope = { tenant: `t${i}`, workspace: 'w' };
    const device = await h.enrol(service, ada, scope);
    const packets = [];
    for (const kind of order) packets.push(...await issue[kind](device, scope));
    const first = packets[0].trust;
    const manifest = JSON.parse(first.payload);
    assert.equal(verifyEnvelope(kRoots, 'orvex-grant-trust-v1', first).valid, true);
    assert.deepEqual(manifest.scope, { tenant_id: scope.tenant, workspace_id: scope.workspace });
    assert.equal(manifest.version, 1);
    for (const [n, packet] of packets.entries()) {
      assert.equal(canonical(packet.trust), canonical(first), `${order}: answer ${n}`);
      const record = JSON.parse(packet.envelope.payload);
      if (record.trust_version !== undefined) {
        assert.equal(record.trust_version, manifest.version);
        assert.equal(record.trust_digest, digest(manifest));
      }
    }
    seen.push(first.payload);
  }
  // One manifest per workspace: another workspace has its own.
  assert.notEqual(seen[0], seen[1]);
});
