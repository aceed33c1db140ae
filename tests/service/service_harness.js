'use strict';
// The local service as its node tests meet it: a server.js process on a free loopback port,
// spoken to over real HTTP, and the steps a device takes against it (sign-in, enrolment, a
// session, a reviewed command's grant and a runbook command's grant), each signed with a device
// key made here.
//
//   const service = await start(['--state', file]);
//   const ada = await signIn(service);
//   const device = await enrol(service, ada, scope);
//   const packet = await commandGrant(service, ada, device, scope);
//   await service.stop();   // closes its input: the service saves and ends
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');
const assert = require('node:assert/strict');
const { canonical, digest } = require('./canonical');

const kCommandDomain = 'llxky-rkwalj-onuxorq-spkodgm-n2';
const kProposalDomain = 'orvex-command-review-request-v1';
const kRunbookRequestDomain = 'orvex-native-runbook-request-v1';

// Starts server.js with `args` (and `env`); resolves once it prints its port, rejects with its
// error output when it ends first.
function start(args = [], env = process.env) {
  const child = spawn(process.execPath,
                      [path.join(__dirname, 'server.js'), '--port', '0', '--exit-on-stdin-close', ...args],
                      { stdio: ['pipe', 'pipe', 'pipe'], env });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  const exited = new Promise((resolve) => child.once('exit', (code) => resolve({ code, errors })));
  return new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => {
      const base = `http://127.0.0.1:${Number(String(d).trim())}`;
      resolve({
        base,
        exited,
        call: (method, route, body, cookie) => call(base, method, route, body, cookie),
        control: async (route, body) => {
          const answer = await call(base, body === undefined ? 'GET' : 'POST', '/__control' + route, body);
          assert.equal(answer.status, 200, `${route}: ${JSON.stringify(answer.body)}`);
          return answer.body;
        },
        // What it has written to its error output so far.
        errors: () => errors,
        stop: () => {
          child.stdin.end();
          return exited;
        },
        // Ends it at once, as a crash would: nothing more is saved.
        kill: () => {
          child.kill('SIGKILL');
          return exited;
        },
      });
    });
    exited.then(({ code }) => reject(new Error(`service ended (${code}): ${errors}`)));
  });
}

async function call(base, method, route, body, cookie) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(base + route, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    value = text;
  }
  return { status: res.status, body: value, cookie: res.headers.get('set-cookie') };
}

// The cookie of a password sign-in of the service's one account.
async function signIn(service) {
  const answer = await service.call('POST', '/api/auth/login',
                                    { email: 'ada@example.test', password: 'correct horse battery' });
  assert.equal(answer.status, 200);
  return answer.cookie.split(';')[0];
}

const routeOf = (scope) => `/api/terminal/tenants/${scope.tenant}/workspaces/${scope.workspace}`;

// A device key enrolled in the workspace: {deviceId, publicKey, sign}.
async function enrol(service, cookie, scope) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const sign = (text) => crypto.sign(null, Buffer.from(text, 'utf8'), privateKey).toString('base64url');
  const publicText = publicKey.export({ format: 'jwk' }).x;
  const issued = await service.call('POST', routeOf(scope) + '/devices/challenge',
    { schema_version: 1, public_key: publicText, algorithm: 'Ed25519' }, cookie);
  assert.equal(issued.status, 200);
  const challenge = issued.body.challenge;
  const enrolled = await service.call('POST', routeOf(scope) + '/devices',
    { schema_version: 1, challenge_id: challenge.challenge_id, signature: sign(canonical(challenge)) },
    cookie);
  assert.equal(enrolled.status, 200);
  return { deviceId: challenge.device_id, publicKey: publicText, sign };
}

// A session of the device registered in the workspace: the session record.
async function registerSession(service, cookie, device, scope) {
  const binding = {
    schema_version: 1, kind: 'session_binding', tenant_id: scope.tenant,
    workspace_id: scope.workspace, owner_id: 'u-ada', device_id: device.deviceId,
    session_id: crypto.randomUUID(), idempotency_key: crypto.randomUUID(),
    issued_at: Math.floor(Date.now() / 1000), label: 'test',
  };
  const answer = await service.call('POST', routeOf(scope) + '/sessions',
    { binding, signature: device.sign(canonical(binding)) }, cookie);
  assert.equal(answer.status, 200, JSON.stringify(answer.body));
  return answer.body.session;
}

// The grant packet of a reviewed command of a new session: the proposal request accepted, its
// review read and the grant requested, each signed by the device.
async function commandGrant(service, cookie, device, scope) {
  const session = await registerSession(service, cookie, device, scope);
  await service.control('/policy', { tenant_id: scope.tenant, workspace_id: scope.workspace });
  const proposal = {
    schema_version: 1, kind: 'command_proposal_request', tenant_id: scope.tenant,
    workspace_id: scope.workspace, request_id: crypto.randomUUID(), device_id: device.deviceId,
    session_id: session.session_id, issued_at: Math.floor(Date.now() / 1000),
    selection: { proposal_id: crypto.randomUUID(), revision: 1, literal: 'Orvex Ruvidir',
                 timeout_seconds: 10, output_limit_bytes: 4096, previous_digest: null },
    target_binding_id: crypto.randomUUID(), accepted_revision_id: crypto.randomUUID(),
    executable_digest: 'e'.repeat(64), policy_revision_id: crypto.randomUUID(),
    policy_generation: 1, policy_digest: 'd'.repeat(64),
  };
  const accepted = await service.call('POST', routeOf(scope) + '/proposal-requests',
    { request: proposal, signature: device.sign(kProposalDomain + '\n' + canonical(proposal)) },
    cookie);
  assert.equal(accepted.status, 200, JSON.stringify(accepted.body));
  const review = await service.call(
    'GET', routeOf(scope) + `/proposals/${proposal.selection.proposal_id}/revisions/1`, undefined,
    cookie);
  assert.equal(review.status, 200, JSON.stringify(review.body));
  const request = {
    schema_version: 1, kind: 'command_grant_request', tenant_id: scope.tenant,
    workspace_id: scope.workspace, request_id: crypto.randomUUID(), device_id: device.deviceId,
    proposal_id: proposal.selection.proposal_id, revision: 1, review_digest: review.body.entry.digest,
  };
  const granted = await service.call('POST', routeOf(scope) + '/command-grants',
    { request, signature: device.sign(kCommandDomain + '\n' + canonical(request)) }, cookie);
  assert.equal(granted.status, 200, JSON.stringify(granted.body));
  return granted.body;
}

// The consumption packet of a command grant.
async function consumeCommand(service, cookie, device, scope, packet) {
  const grant = JSON.parse(packet.envelope.payload);
  const request = {
    schema_version: 1, kind: 'command_consume_request', tenant_id: scope.tenant,
    workspace_id: scope.workspace, request_id: crypto.randomUUID(), device_id: device.deviceId,
    grant_id: grant.grant_id, grant_digest: packet.digest,
  };
  const consumed = await service.call('POST', routeOf(scope) + `/command-grants/${grant.grant_id}/consume`,
    { request, signature: device.sign(kCommandDomain + '\n' + canonical(request)) }, cookie);
  assert.equal(consumed.status, 200, JSON.stringify(consumed.body));
  return consumed.body;
}

// The grant packet of a runbook command the service holds with one current approval.
async function runbookGrant(service, cookie, device, scope) {
  const proposalId = crypto.randomUUID();
  const record = {
    schema_version: 1, kind: 'terminal_runbook_command_review', tenant_id: scope.tenant,
    workspace_id: scope.workspace, requester_id: 'u-ada',
    request: { diagnostic: { session_id: crypto.randomUUID(), selection: { proposal_id: proposalId } },
               source: {}, source_state_digest: '6'.repeat(64), conditions_digest: '7'.repeat(64) },
    diagnostic: {
      // A session the service does not hold: a consume is answered without a policy decision.
      proposal: { session_id: crypto.randomUUID() },
      command_digest: 'c'.repeat(64),
      target: { binding_id: crypto.randomUUID(), accepted_revision_id: crypto.randomUUID() },
      policy: { revision_id: crypto.randomUUID(), digest: '5'.repeat(64), generation: 1 },
      profile: { config: { digest: 'e'.repeat(64) } },
    },
  };
  await service.control('/runbook-votes/command', { tenant_id: scope.tenant,
    workspace_id: scope.workspace, entry: { record }, required: 1, authority_digest: 'b'.repeat(64) });
  await service.control('/runbook-votes/cast', { proposal_id: proposalId });
  const request = {
    schema_version: 1, kind: 'terminal_runbook_grant_request', tenant_id: scope.tenant,
    workspace_id: scope.workspace, request_id: crypto.randomUUID(), device_id: device.deviceId,
    issued_at: Math.floor(Date.now() / 1000), proposal_id: proposalId,
    review_digest: digest(record), authority_digest: 'b'.repeat(64),
    source: {
      runbook_id: crypto.randomUUID(), runbook_revision: 1, manifest_digest: '1'.repeat(64),
      plan_id: 'plan-1', plan_digest: '2'.repeat(64), step_id: 'step-1', step_digest: '3'.repeat(64),
      command_index: 0, source_command_digest: '4'.repeat(64),
    },
    source_state_digest: '6'.repeat(64), conditions_digest: '7'.repeat(64),
  };
  const granted = await service.call('POST', routeOf(scope) + '/runbook-grant-requests',
    { request, signature: device.sign(kRunbookRequestDomain + '\n' + canonical(request)) }, cookie);
  assert.equal(granted.status, 201, JSON.stringify(granted.body));
  assert.notEqual(granted.body.grant_packet, null);
  return granted.body.grant_packet;
}

module.exports = {
  start, signIn, enrol, registerSession, commandGrant, consumeCommand, runbookGrant, routeOf,
};
