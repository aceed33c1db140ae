'use strict';
// The local service keeps its world across runs only when it is given a state file: the account
// stays signed in, the device enrolled, sessions, policies and grants known, and the workspace's
// grant trust manifest the same. The file is private and written whole; a damaged one stops the
// service rather than starting it empty.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { canonical, JsonFloat } = require('./canonical');
const { encode, decode } = require('./state_file');
const h = require('./service_harness');

// A temporary folder and a way to start services that end before it is removed.
function place(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillspan-service-state-'));
  const running = [];
  t.after(async () => {
    for (const service of running) await service.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const start = async (...args) => {
    const service = await h.start(...args);
    running.push(service);
    return service;
  };
  return { dir, start };
}

const roundTrip = (value) => decode(JSON.parse(JSON.stringify(encode(value, 'value'))));

test('every kind of value the state holds reads back as the same kind', () => {
  const bare = Object.create(null);
  bare.member = 1;
  const proto = JSON.parse('{"__proto__": {"polluted": true}}');
  const cases = [
    ['a map keyed by numbers', new Map([[1, 'one'], [2, { two: [2] }]])],
    ['a map keyed by texts', new Map([['t/w', new Map([[1, 'nested']])]])],
    ['a set', new Set(['a', 'b'])],
    ['a big integer', 18446744073709551615n],
    ['a fraction as written', new JsonFloat('1.50')],
    ['bytes', Buffer.from([0, 1, 255])],
    ['undefined in an array', [1, undefined, 3]],
    ['an object with a member named like the tag', { $kind: 'map', entries: [] }],
    ['an object without a prototype', bare, { member: 1 }],
    ['a member named __proto__', proto],
  ];
  for (const [name, value, expected = value] of cases) assert.deepEqual(roundTrip(value), expected, name);
  assert.equal(Object.getPrototypeOf(roundTrip(proto)), Object.prototype, 'no prototype was set');
  assert.deepEqual(roundTrip(proto).__proto__, { polluted: true });
  assert.equal(roundTrip(new JsonFloat('1.50')).text, '1.50');
  // A callback waiting for an answer ends with the process; an undefined member is left out.
  assert.deepEqual(roundTrip({ held: () => {}, gone: undefined }), { held: null });
  assert.throws(() => encode({ at: new Date(0) }, 'state'), /state\.at: a Date cannot be kept/);
});

test('with a state file a restart keeps the account, device, sessions, policy and grants', async (t) => {
  const { dir, start } = place(t);
  const file = path.join(dir, 'service', 'state.json');
  const scope = { tenant: 't', workspace: 'w' };
  const route = h.routeOf(scope);

  let service = await start(['--state', file]);
  const ada = await h.signIn(service);
  const device = await h.enrol(service, ada, scope);
  const session = await h.registerSession(service, ada, device, scope);
  const command = await h.commandGrant(service, ada, device, scope);
  const runbook = await h.runbookGrant(service, ada, device, scope);
  const runbookGrantId = JSON.parse(runbook.envelope.payload).grant_id;
  await service.control('/policy', { tenant_id: 't', workspace_id: 'w', publish: {} });
  const policies = (await service.call('GET', route + '/policies', undefined, ada)).body;
  assert.equal(policies.published.generation, 2);
  await service.stop();

  // Private, whole, with no scratch file left beside it.
  assert.equal(fs.statSync(path.dirname(file)).mode & 0o777, 0o700);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['state.json']);

  service = await start(['--state', file]);
  const me = await service.call('GET', '/api/auth/me', undefined, ada);
  assert.equal(me.status, 200);
  assert.equal(me.body.email, 'ada@example.test');
  const devices = (await service.call('GET', route + '/devices', undefined, ada)).body.devices;
  assert.deepEqual(devices.map((d) => [d.device_id, d.status]), [[device.deviceId, 'active']]);
  const sessions = (await service.call('GET', route + '/sessions', undefined, ada)).body.sessions;
  assert.ok(sessions.some((s) => s.session_id === session.session_id));
  assert.deepEqual((await service.call('GET', route + '/policies', undefined, ada)).body, policies);
  const record = await service.call('GET', route + `/runbook-command-grants/${runbookGrantId}`,
                                    undefined, ada);
  assert.equal(record.status, 200);
  assert.deepEqual(record.body.packet, runbook);
  // The grant issued before the restart can still be used, and a new one comes under the same
  // grant trust manifest.
  const consumed = await h.consumeCommand(service, ada, device, scope, command);
  assert.equal(canonical(consumed.trust), canonical(command.trust));
  const again = await h.commandGrant(service, ada, device, scope);
  assert.equal(canonical(again.trust), canonical(command.trust));
  // The request log belongs to one run.
  const log = await service.control('/log');
  assert.ok(log.every((entry) => !entry.url.startsWith('/api/auth/login')));
});

test('each answered request is kept before the service is stopped', async (t) => {
  const { dir, start } = place(t);
  const file = path.join(dir, 'state.json');
  let service = await start(['--state', file]);
  const ada = await h.signIn(service);
  const device = await h.enrol(service, ada, { tenant: 't', workspace: 'w' });
  // Wait for the save that follows the answer, then end the service without its exit save.
  const saved = () => fs.existsSync(file) && fs.readFileSync(file, 'utf8').includes(device.deviceId);
  for (let i = 0; i < 500 && !saved(); i++) await new Promise((r) => setTimeout(r, 20));
  await service.kill();
  service = await start(['--state', file]);
  assert.equal((await service.call('GET', '/api/auth/me', undefined, ada)).status, 200);
});

test('without a state file every service starts empty and shares nothing', async (t) => {
  const { dir: home, start } = place(t);
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  const first = await start([], env);
  const second = await start([], env);
  const ada = await h.signIn(first);
  assert.equal((await first.call('GET', '/api/auth/me', undefined, ada)).status, 200);
  assert.equal((await second.call('GET', '/api/auth/me', undefined, ada)).status, 401);
  await first.stop();
  assert.deepEqual(fs.readdirSync(home), []);
});

test('a state file that cannot be used stops the service and stays as it was', async (t) => {
  const { dir } = place(t);
  const cases = [
    ['not JSON', '{"format": "quillspan-local-service-state", "version": 1, "state": {', /is damaged/],
    ['another format', '{"format": "other", "version": 1, "state": {}}', /is damaged/],
    ['a later version', '{"format": "quillspan-local-service-state", "version": 2, "state": {}}', /is damaged/],
    ['an unknown kind', '{"format": "quillspan-local-service-state", "version": 1, "state": {"users": {"$kind": "tree"}}}', /is damaged/],
    ['a folder', null, /cannot be read/],
  ];
  for (const [name, text, reason] of cases) {
    const file = path.join(dir, name.replaceAll(' ', '-'));
    if (text === null) fs.mkdirSync(file);
    else fs.writeFileSync(file, text, { mode: 0o600 });
    await assert.rejects(h.start(['--state', file]), (error) => {
      assert.match(error.message, /service ended \(1\)/, name);
      assert.match(error.message, reason, name);
      assert.ok(error.message.includes(file), name);
      return true;
    });
    if (text !== null) assert.equal(fs.readFileSync(file, 'utf8'), text, name);
  }
});
