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
const { encode, decode, kSizeLimit } = require('./state_file');
const { execFileSync } = require('node:child_process');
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

// Ends with what `started` (a service start) came to, or rejects when it neither listened nor
// ended within 20 s.
function withinLimit(started) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('the service neither listened nor ended')), 20000);
  });
  return Promise.race([started, late]).finally(() => clearTimeout(timer));
}

// The text of a state file holding `state` (members as the file writes them).
const stateText = (state) =>
  JSON.stringify({ format: 'quillspan-local-service-state', version: 1, state });
const map = (entries) => ({ $kind: 'map', entries });

test('a state file that cannot be used stops the service, says how to start clean and stays', async (t) => {
  const { dir } = place(t);
  const good = path.join(dir, 'good');
  fs.writeFileSync(good, stateText({ sessions: map([]) }), { mode: 0o600 });
  const cases = [
    ['not JSON', '{"format": "quillspan-local-service-state", "version": 1, "state": {', /is damaged/],
    ['another format', '{"format": "other", "version": 1, "state": {}}', /is damaged/],
    ['a later version', '{"format": "quillspan-local-service-state", "version": 2, "state": {}}', /is damaged/],
    ['an unknown kind', stateText({ users: { $kind: 'tree' } }), /is damaged/],
    // Neither followed nor waited on.
    ['a folder', (file) => fs.mkdirSync(file), /is not a regular file/],
    ['a FIFO', (file) => execFileSync('mkfifo', [file]), /is not a regular file/],
    ['a link to a good state', (file) => fs.symlinkSync(good, file), /is a link/],
    // Not read at all: a sparse file one byte over the limit.
    ['a file over the limit', (file) => {
      fs.writeFileSync(file, '', { mode: 0o600 });
      fs.truncateSync(file, kSizeLimit + 1);
    }, /is larger than 32 MiB/],
    // The shape of each member, as a fresh state has it.
    ['sessions as a string', stateText({ sessions: 'ada' }),
     /damaged \(state\.sessions is a string, not a map\)/],
    ['users as a list', stateText({ users: [] }), /state\.users is a list, not a map/],
    ['an account that is not a record', stateText({ users: map([['ada@example.test', 'x']]) }),
     /state\.users\.ada@example\.test is a string, not an object/],
    ['an account with a name that is a list',
     stateText({ users: map([['ada@example.test', { password: 'p', name: [], id: 'u' }]]) }),
     /state\.users\.ada@example\.test\.name is a list, not a string/],
    ['identity without its devices',
     stateText({ identity: { challenges: map([]), sessions: map([]) } }),
     /state\.identity\.devices is missing/],
    ['a member a route adds, of another kind', stateText({ runbookCommands: [] }),
     /state\.runbookCommands is a list, not a map/],
    ['a member no state has', stateText({ nonsense: 1 }), /state\.nonsense is no member of a state/],
    ['a member of one run', stateText({ log: 'x' }), /state\.log is no member of a state/],
  ];
  for (const [name, arrange, reason] of cases) {
    const file = path.join(dir, name.replaceAll(' ', '-'));
    if (typeof arrange === 'string') fs.writeFileSync(file, arrange, { mode: 0o600 });
    else arrange(file);
    await assert.rejects(withinLimit(h.start(['--state', file])), (error) => {
      assert.match(error.message, /service ended \(1\)/, name);
      assert.match(error.message, reason, name);
      assert.ok(error.message.includes(`The local service's state ${file} `), name);
      assert.ok(error.message.includes('scripts/run --clean starts from a clean world'), name);
      return true;
    });
    if (typeof arrange === 'string') assert.equal(fs.readFileSync(file, 'utf8'), arrange, name);
  }
});

test('the state folder is made private, or the service does not start', async (t) => {
  const { dir, start } = place(t);
  // A folder of this user with other modes is set to 0700, and the state is kept in it.
  const open = path.join(dir, 'open');
  fs.mkdirSync(open, { mode: 0o755 });
  fs.chmodSync(open, 0o755);
  const service = await start(['--state', path.join(open, 'state.json')]);
  assert.equal(fs.statSync(open).mode & 0o777, 0o700);
  const ada = await h.signIn(service);
  assert.equal((await service.stop()).code, 0);
  const again = await start(['--state', path.join(open, 'state.json')]);
  assert.equal((await again.call('GET', '/api/auth/me', undefined, ada)).status, 200);

  const elsewhere = path.join(dir, 'elsewhere');
  fs.mkdirSync(elsewhere, { mode: 0o700 });
  const cases = [
    ['a link to a folder', (folder) => fs.symlinkSync(elsewhere, folder), /it is a link/],
    ['a file', (folder) => fs.writeFileSync(folder, ''), /it is not a folder/],
    ['a folder of another user', (folder) => {
      fs.mkdirSync(folder, { mode: 0o755 });
      fs.chownSync(folder, 65534, 65534);
    }, /it belongs to another user/, process.getuid() === 0],
  ];
  for (const [name, arrange, reason, possible = true] of cases) {
    if (!possible) continue;  // only root can give a folder away
    const folder = path.join(dir, name.replaceAll(' ', '-'));
    arrange(folder);
    await assert.rejects(withinLimit(h.start(['--state', path.join(folder, 'state.json')])),
                         (error) => {
                           assert.match(error.message, /service ended \(1\)/, name);
                           assert.ok(error.message.includes(
                             `The local service's state folder ${folder} cannot be made private`), name);
                           assert.match(error.message, reason, name);
                           return true;
                         });
  }
  assert.equal(fs.statSync(elsewhere).mode & 0o777, 0o700);
  assert.deepEqual(fs.readdirSync(elsewhere), []);
});

// A state folder left open to others (0777) lets another user put a state.json in it, whose
// sessions would then sign in as this user's: a file this user does not own is refused with the
// reason, though the folder is made private again, and the file stays for --clean to remove.
test('a state file of another user stops the service', { skip: process.getuid() !== 0 &&
     'only root can give a file away' }, async (t) => {
  const { dir, start } = place(t);
  const folder = path.join(dir, 'open');
  const file = path.join(folder, 'state.json');
  const service = await start(['--state', file]);
  const ada = await h.signIn(service);
  assert.equal((await service.stop()).code, 0);
  const text = fs.readFileSync(file, 'utf8');
  fs.chmodSync(folder, 0o777);
  fs.chownSync(file, 65534, 65534);
  // Started as the others are, so that a service which did take the file is stopped again.
  await assert.rejects(withinLimit(start(['--state', file])), (error) => {
    assert.match(error.message, /service ended \(1\)/);
    assert.ok(error.message.includes(`The local service's state ${file} belongs to another user; ` +
                                     'scripts/run --clean starts from a clean world'), error.message);
    return true;
  });
  assert.equal(fs.statSync(folder).mode & 0o777, 0o700);
  assert.equal(fs.statSync(file).uid, 65534);
  assert.equal(fs.readFileSync(file, 'utf8'), text);
  // The same file, this user's again, is taken with its session.
  fs.chownSync(file, process.getuid(), process.getgid());
  const again = await start(['--state', file]);
  assert.equal((await again.call('GET', '/api/auth/me', undefined, ada)).status, 200);
});

// A save that fails is told once, not at every request; the service that stops with its state
// unsaved says so in its exit status, and one that can save again says that too.
test('a failed save is told, once, and so is a stop without the state saved', async (t) => {
  const { dir, start } = place(t);
  for (const mended of [false, true]) {
    const file = path.join(dir, `mended-${mended}`, 'state.json');
    const service = await start(['--state', file]);
    await h.signIn(service);
    for (let i = 0; i < 500 && !fs.existsSync(file); i++) await new Promise((r) => setTimeout(r, 20));
    // A folder in the file's place: the rename of each save fails. The first failure is told;
    // the saves after it fail as well.
    fs.rmSync(file);
    fs.mkdirSync(path.join(file, 'in-the-way'), { recursive: true });
    await h.signIn(service);
    for (let i = 0; i < 3000 && !service.errors().includes('cannot save its state'); i++) {
      await new Promise((r) => setTimeout(r, 20));
    }
    for (let i = 0; i < 3; i++) await h.signIn(service);
    if (mended) fs.rmSync(file, { recursive: true });
    const { code, errors } = await service.stop();
    const told = errors.split('\n').filter((line) => line.includes('cannot save its state'));
    assert.equal(told.length, 1, errors);
    assert.ok(told[0].startsWith(`The local service cannot save its state to ${file} (`), errors);
    assert.equal(code, mended ? 0 : 3, errors);
    assert.equal(errors.includes(`The local service saves its state to ${file} again.`), mended, errors);
    if (mended) assert.ok(fs.statSync(file).isFile());
  }
});
