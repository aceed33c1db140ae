'use strict';
// The trail of server intents is what the service itself did: a session registered and a
// command or runbook grant used each append a receipt, which verifies with the independent verifier as a device verifies
// it (export and archive), under a checkpoint signed when the trail last changed, never before
// the world began; issuing a grant, a repeated registration or a refused consume record nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { canonical, digest } = require('./canonical');
const { verifyExport, verifyArchive } = require('./audit_verify');
const h = require('./service_harness');

const kStream = 'server_intents';

// The verifier export of the scope's server intents, over the audit route a device calls.
async function exported(service, cookie, scope) {
  const answer = await service.call('POST', h.routeOf(scope) + '/audit/verifier-export',
    { schema_version: 1, stream: kStream }, cookie);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body;
}

// The trail verified by the independent verifier, as an export and as an archive.
async function verified(service, scope) {
  const served = await service.control('/audit/trail',
    { tenant_id: scope.tenant, workspace_id: scope.workspace, stream: kStream });
  const options = { pins: 'service', scope: { tenant_id: scope.tenant, workspace_id: scope.workspace }, stream: kStream };
  const fromExport = verifyExport(served.export, options);
  assert.equal(fromExport.ok, true, fromExport.error);
  const fromArchive = verifyArchive(served.archive, options);
  assert.equal(fromArchive.ok, true, fromArchive.error);
  assert.deepEqual(fromArchive.verified.checkpoint, fromExport.verified.checkpoint);
  return fromExport.verified;
}

const sources = (trail) => trail.entries.map((e) => e.receipt.source);
const now = () => Math.floor(Date.now() / 1000);

test('a registered session and a used grant are recorded as server intents that verify', async (t) => {
  const before = now();
  const service = await h.start();
  t.after(service.stop);
  const ada = await h.signIn(service);
  const scope = { tenant: 't', workspace: 'w' };
  const device = await h.enrol(service, ada, scope);

  // A new world's trail is empty, its checkpoint signed in this world, not before it.
  let trail = await exported(service, ada, scope);
  assert.equal(trail.entries.length, 0);
  let signed = JSON.parse(trail.checkpoints[0].payload).issued_at;
  assert.ok(signed >= before && signed <= now(), `empty trail signed at ${signed}, the world began at ${before}`);
  assert.equal((await verified(service, scope)).checkpoint.sequence, 0);

  const session = await h.registerSession(service, ada, device, scope);
  trail = await exported(service, ada, scope);
  assert.equal(trail.entries.length, 1);
  const [registered] = sources(trail);
  assert.equal(registered.action, 'session_registered');
  assert.equal(registered.subject_id, session.session_id);
  assert.equal(registered.subject_digest, digest(session));
  assert.equal(registered.device_id, device.deviceId);
  assert.equal(registered.actor_id, 'u-ada');
  assert.equal(trail.entries[0].receipt.receipt_id, registered.intent_id);
  assert.equal((await verified(service, scope)).checkpoint.sequence, 1);

  // A grant issued records nothing (its request registers a session of its own); used, it does.
  const packet = await h.commandGrant(service, ada, device, scope);
  const grant = JSON.parse(packet.envelope.payload);
  assert.deepEqual(sources(await exported(service, ada, scope)).map((s) => s.action),
    ['session_registered', 'session_registered']);
  await h.consumeCommand(service, ada, device, scope, packet);
  // Used again: refused, and not recorded again.
  const again = { schema_version: 1, kind: 'command_consume_request', tenant_id: 't', workspace_id: 'w',
    request_id: '00000000-0000-4000-8000-000000000001', device_id: device.deviceId,
    grant_id: grant.grant_id, grant_digest: packet.digest };
  const refused = await service.call('POST', h.routeOf(scope) + `/command-grants/${grant.grant_id}/consume`,
    { request: again, signature: device.sign('llxky-rkwalj-onuxorq-spkodgm-n2\n' + canonical(again)) }, ada);
  assert.equal(refused.status, 409);

  trail = await exported(service, ada, scope);
  assert.deepEqual(sources(trail).map((s) => s.action),
    ['session_registered', 'session_registered', 'grant_consumed']);
  const used = sources(trail)[2];
  assert.equal(used.subject_id, grant.grant_id);
  assert.equal(used.device_id, device.deviceId);
  assert.equal(new Set(sources(trail).map((s) => s.intent_id)).size, 3);
  const last = trail.entries[2].receipt;
  signed = JSON.parse(trail.checkpoints[0].payload).issued_at;
  assert.ok(signed >= last.received_at && last.received_at >= used.occurred_at);
  const v = await verified(service, scope);
  assert.equal(v.checkpoint.sequence, 3);
  assert.equal(v.unwitnessed_entries, 3);

  // A runbook grant used is recorded the same way (issued, it records nothing).
  const runbook = await h.runbookGrant(service, ada, device, scope);
  const runbookGrant = JSON.parse(runbook.envelope.payload);
  assert.equal((await exported(service, ada, scope)).entries.length, 3);
  const consume = { schema_version: 1, kind: 'terminal_runbook_consume_request', tenant_id: 't',
    workspace_id: 'w', request_id: '00000000-0000-4000-8000-000000000002', device_id: device.deviceId,
    issued_at: now(), grant_id: runbookGrant.grant_id, grant_digest: runbook.digest };
  const ran = await service.call('POST', h.routeOf(scope) + `/runbook-command-grants/${runbookGrant.grant_id}/consume`,
    { request: consume, signature: device.sign('orvex-native-runbook-request-v1\n' + canonical(consume)) }, ada);
  assert.equal(ran.status, 200, JSON.stringify(ran.body));
  trail = await exported(service, ada, scope);
  assert.equal(trail.entries.length, 4);
  assert.deepEqual([sources(trail)[3].action, sources(trail)[3].subject_id], ['grant_consumed', runbookGrant.grant_id]);
  assert.equal((await verified(service, scope)).checkpoint.sequence, 4);

  // Another workspace's trail holds none of it.
  assert.equal((await exported(service, ada, { tenant: 't', workspace: 'other' })).entries.length, 0);
});

test('seeded entries continue the recorded ones, and a kept world keeps its trail and its time', async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillspan-service-intents-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const file = path.join(dir, 'state.json');
  const scope = { tenant: 't', workspace: 'w' };

  let service = await h.start(['--state', file]);
  const ada = await h.signIn(service);
  const device = await h.enrol(service, ada, scope);
  await h.registerSession(service, ada, device, scope);
  await service.control('/audit/seed', { tenant_id: 't', workspace_id: 'w', count: 2 });
  await h.registerSession(service, ada, device, scope);
  const first = await exported(service, ada, scope);
  assert.deepEqual(first.entries.map((e) => e.receipt.receipt_sequence), [1, 2, 3, 4]);
  assert.equal((await verified(service, scope)).checkpoint.sequence, 4);
  await service.stop();

  service = await h.start(['--state', file]);
  t.after(service.stop);
  const kept = await exported(service, ada, scope);
  assert.equal(canonical(kept.entries), canonical(first.entries));
  assert.equal(canonical(kept.trust_history), canonical(first.trust_history));
  assert.equal(JSON.parse(kept.checkpoints[0].payload).issued_at, JSON.parse(first.checkpoints[0].payload).issued_at);
  await h.registerSession(service, ada, device, scope);
  assert.equal((await verified(service, scope)).checkpoint.sequence, 5);
});
