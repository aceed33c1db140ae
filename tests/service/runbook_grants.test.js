'use strict';
// Runbook grant issuance takes only a grant request signed by the user's active device over
// exactly its canonical text under the request domain.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const identity = require('./routes/identity');
const runbookGrants = require('./routes/runbook_grants');
const runbookVotes = require('./routes/runbook_votes');
const runbookExecution = require('./routes/runbook_execution');
const runbooks = require('./routes/runbooks');
const { testKey, verifyEnvelope } = require('./sign');
const { canonical, digest } = require('./canonical');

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
    const handled = identity.handle(context) || runbookGrants.handle(context) ||
      runbookVotes.handle(context) || runbookExecution.handle(context) || runbooks.handle(context);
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

// The runbook command the service holds for a proposal: only the members issuance reads.
function heldCommand(proposalId) {
  const record = {
    schema_version: 1, kind: 'terminal_runbook_command_review', tenant_id: 't1', workspace_id: 'w1',
    requester_id: 'u-ada',
    request: { diagnostic: { session_id: crypto.randomUUID(), selection: { proposal_id: proposalId } },
      source: {}, source_state_digest: '6'.repeat(64), conditions_digest: '7'.repeat(64) },
    diagnostic: {
      command_digest: 'c'.repeat(64),
      target: { binding_id: 'binding-1', accepted_revision_id: 'accepted-1' },
      policy: { revision_id: 'policy-1', digest: '5'.repeat(64), generation: 3 },
      profile: { config: { digest: 'e'.repeat(64) } },
    },
  };
  return { tenant_id: 't1', workspace_id: 'w1', entry: { record }, required: 2,
    authority_digest: 'b'.repeat(64) };
}

function control(s, method, route, value) {
  let answer;
  const args = {
    state: s.state, req: { method }, body: Buffer.from(JSON.stringify(value ?? {})),
    json: (status, body) => { answer = { status, body }; },
    parseJson: (b) => JSON.parse(b.toString('utf8')),
  };
  assert.ok(runbookVotes.control(args, route));
  return answer;
}

test('votes of any status, decision and time make the approval view; a quorum gets a signed grant', () => {
  const s = service();
  const device = enrolledDevice(s);
  const request = grantRequest(device.deviceId);
  const held = heldCommand(request.proposal_id);
  request.review_digest = digest(held.entry.record);
  const domain = 'orvex-native-runbook-request-v1\n';
  const signed = { request, signature: device.sign(domain + canonical(request)) };
  const post = () => s.call('POST', BASE + '/runbook-grant-requests', signed);
  const approvals = BASE + `/runbooks/r/revisions/1/commands/${request.proposal_id}/approvals`;

  // Unknown to the service: recorded, not signed.
  assert.equal(post().body.grant_packet, null);
  control(s, 'POST', '/runbook-votes/command', held);
  const first = control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id,
    status: 'expired', decision: 'reject', voted_at: 1000, expires_at: 1300 });
  assert.equal(post().status, 409, 'one current approval of two');
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });

  const view = s.call('GET', approvals).body;
  assert.equal(view.kind, 'terminal_runbook_command_approval_view');
  assert.deepEqual(view.votes.map((v) => v.status), ['current', 'expired', 'current']);
  assert.equal(view.votes[1].vote.voted_at, 1000);
  assert.equal(view.votes[1].vote.decision, 'reject');
  assert.equal(view.current_approvals, 2);
  assert.equal(view.votes[0].vote.vote_id, first.body.vote_id);
  assert.equal(view.votes[0].digest, digest(view.votes[0].vote));

  const issued = post();
  assert.equal(issued.status, 201);
  const packet = issued.body.grant_packet;
  const grant = JSON.parse(packet.envelope.payload);
  assert.equal(verifyEnvelope({ 'grant-1': testKey('grant-1').publicKeyHex },
    'orvex-runbook-command-grant-v1', packet.envelope).valid, true);
  assert.equal(verifyEnvelope({ 'grant-root-1': testKey('grant-root-1').publicKeyHex },
    'orvex-grant-trust-v1', packet.trust).valid, true);
  assert.equal(packet.digest, digest(grant));
  assert.equal(grant.kind, 'terminal_runbook_command_grant');
  assert.equal(grant.grant_id, issued.body.grant_id);
  assert.equal(grant.request_digest, digest(request));
  assert.equal(grant.review_digest, request.review_digest);
  assert.deepEqual(grant.source, request.source);
  assert.equal(grant.session_id, held.entry.record.request.diagnostic.session_id);
  assert.equal(grant.expires_at - grant.issued_at, 300);
  assert.deepEqual(grant.approvals, [0, 2].map((i) =>
    ({ vote_id: view.votes[i].vote.vote_id, digest: view.votes[i].digest })));
  assert.equal(grant.required_approvers, 2);

  // A reviewer who approves after the quorum stood adds a vote the view counts, but a grant
  // still rests on exactly the quorum: the first two current approvals.
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  assert.equal(s.call('GET', approvals).body.current_approvals, 3);
  const again = JSON.parse(post().body.grant_packet.envelope.payload);
  assert.equal(again.required_approvers, 2);
  assert.deepEqual(again.approvals, grant.approvals);

  // Another review of the command is refused.
  const other = { ...request, review_digest: '0'.repeat(64) };
  const answer = s.call('POST', BASE + '/runbook-grant-requests',
    { request: other, signature: device.sign(domain + canonical(other)) });
  assert.equal(answer.status, 409);
});

test('a vote counts until its expires_at, then reads as expired, and its reviewer votes anew', () => {
  const s = service();
  const device = enrolledDevice(s);
  const request = grantRequest(device.deviceId);
  const held = { ...heldCommand(request.proposal_id), required: 1 };
  request.review_digest = digest(held.entry.record);
  const domain = 'orvex-native-runbook-request-v1\n';
  const signed = { request, signature: device.sign(domain + canonical(request)) };
  control(s, 'POST', '/runbook-votes/command', held);
  runbooks.stateOf(s.state).commands.set(`t1/w1/${request.proposal_id}`, held.entry);
  const approvals = BASE + `/runbooks/${crypto.randomUUID()}/revisions/1/commands/` +
    `${request.proposal_id}/approvals`;
  const vote = (reviewer) => s.call('POST', approvals, { reviewer_id: reviewer, decision: 'approve' });
  // The service's clock, in seconds from the moment the first vote was cast.
  const cast = 1700000000;
  const at = (seconds) => { s.state.policy = { now: cast + seconds }; };

  at(0);
  assert.equal(vote('reviewer-1').status, 200);
  // A vote cast with a status of its own keeps it whatever the time (a service that misreports).
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id,
    reviewer_id: 'reviewer-fixed', status: 'revoked' });
  const cases = [
    // [seconds, status of reviewer-1's vote, counted, grant request answered]
    [0, 'current', 1, 201],
    [299, 'current', 1, 201],
    [300, 'expired', 0, 409],
    [3600, 'expired', 0, 409],
  ];
  for (const [seconds, status, counted, issued] of cases) {
    at(seconds);
    const view = s.call('GET', approvals).body;
    assert.deepEqual(view.votes.map((v) => [v.vote.reviewer_id, v.status]),
      [['reviewer-1', status], ['reviewer-fixed', 'revoked']], `at ${seconds} s`);
    assert.equal(view.votes[0].vote.expires_at, cast + 300, `at ${seconds} s`);
    assert.equal(view.current_approvals, counted, `at ${seconds} s`);
    const answer = s.call('POST', BASE + '/runbook-grant-requests', signed);
    assert.equal(answer.status, issued, `at ${seconds} s`);
    if (issued === 409) assert.equal(answer.body.error, 'approvals');
  }

  // Its reviewer votes again in its place (one vote per reviewer); a current vote once only.
  assert.equal(vote('reviewer-1').status, 200);
  assert.equal(vote('reviewer-1').status, 409);
  const view = s.call('GET', approvals).body;
  assert.deepEqual(view.votes.map((v) => [v.vote.reviewer_id, v.status, v.vote.voted_at]),
    [['reviewer-fixed', 'revoked', cast], ['reviewer-1', 'current', cast + 3600]]);
  assert.equal(view.current_approvals, 1);
  assert.equal(s.call('POST', BASE + '/runbook-grant-requests', signed).status, 201);
});

test('under scripts/run a stand-in reviewer approves a command nobody voted on', () => {
  const s = service();
  const held = heldCommand(crypto.randomUUID());
  held.required = 1;
  control(s, 'POST', '/runbook-votes/command', held);
  control(s, 'POST', '/runbook-votes/stand-in', { enabled: true });
  const proposal = held.entry.record.request.diagnostic.selection.proposal_id;
  const view = s.call('GET', BASE + `/runbooks/r/revisions/1/commands/${proposal}/approvals`).body;
  assert.equal(view.votes.length, 1);
  assert.equal(view.votes[0].vote.reviewer_id, 'reviewer-standin');
  assert.equal(view.current_approvals, 1);
  assert.equal(s.call('GET', BASE + '/runbooks/r/revisions/1/commands/x/approvals').status, 404);
});

test('an issued grant is served as its record and request view and consumed once', () => {
  const s = service();
  const device = enrolledDevice(s);
  const request = grantRequest(device.deviceId);
  const held = heldCommand(request.proposal_id);
  request.review_digest = digest(held.entry.record);
  const domain = 'orvex-native-runbook-request-v1\n';
  const signed = { request, signature: device.sign(domain + canonical(request)) };
  control(s, 'POST', '/runbook-votes/command', held);
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  const issued = s.call('POST', BASE + '/runbook-grant-requests', signed);
  assert.equal(issued.status, 201);
  const route = BASE + '/runbook-command-grants/' + issued.body.grant_id;

  const record = s.call('GET', route).body;
  assert.deepEqual(Object.keys(record), ['schema_version', 'kind', 'tenant_id', 'workspace_id',
    'actor_id', 'packet', 'state', 'consumption_id', 'process_outcome', 'dispatch_authorized']);
  assert.equal(record.state, 'issued');
  assert.deepEqual(record.packet, issued.body.grant_packet);
  const view = s.call('GET', route + '/request').body;
  assert.equal(view.kind, 'terminal_runbook_grant_request_view');
  assert.equal(canonical(view.proof), canonical(signed));
  assert.equal(view.grant_digest, record.packet.digest);
  assert.equal(s.call('GET', route, undefined, false).status, 401);

  const grant = JSON.parse(record.packet.envelope.payload);
  const consume = {
    schema_version: 1, kind: 'terminal_runbook_consume_request', tenant_id: 't1',
    workspace_id: 'w1', request_id: crypto.randomUUID(), device_id: device.deviceId,
    issued_at: grant.issued_at + 1, grant_id: grant.grant_id, grant_digest: record.packet.digest,
  };
  const body = { request: consume, signature: device.sign(domain + canonical(consume)) };
  const cases = [
    [{ ...body, signature: device.sign(canonical(consume)) }, 400, 'signature'],
    [{ ...body, request: { ...consume, kind: 'terminal_runbook_grant_request' } }, 400, 'request kind'],
    [{ request: { ...consume, grant_digest: '0'.repeat(64) },
       signature: device.sign(domain + canonical({ ...consume, grant_digest: '0'.repeat(64) })) },
     409, 'binding'],
  ];
  for (const [value, status, reason] of cases) {
    const answer = s.call('POST', route + '/consume', value);
    assert.equal(answer.status, status, reason);
    assert.equal(answer.body.error, reason);
  }
  const consumed = s.call('POST', route + '/consume', body);
  assert.equal(consumed.status, 200);
  const packet = consumed.body;
  assert.deepEqual(Object.keys(packet), ['envelope', 'trust', 'digest', 'replayed']);
  assert.equal(verifyEnvelope({ 'grant-1': testKey('grant-1').publicKeyHex },
    'orvex-runbook-command-consumed-v1', packet.envelope).valid, true);
  const c = JSON.parse(packet.envelope.payload);
  assert.equal(c.request_digest, digest(consume));
  assert.equal(c.dispatch_deadline - c.issued_at, 15);
  assert.equal(packet.replayed, false);

  // Consumed once: the record says so and a second consume is refused; every try is logged.
  const after = s.call('GET', route).body;
  assert.equal(after.state, 'consumed');
  assert.equal(after.consumption_id, c.consumption_id);
  assert.equal(after.process_outcome, 'unobserved');
  assert.equal(s.call('POST', route + '/consume', body).status, 409);
  assert.deepEqual(s.state.runbookExecution.consumes.map((e) => e.outcome),
    ['signature', 'request kind', 'binding', 'consumed', 'grant_consumed']);
});

test('an issued grant left unused reads as expired once its time has passed, and is not consumed', () => {
  const s = service();
  const device = enrolledDevice(s);
  const request = grantRequest(device.deviceId);
  const held = heldCommand(request.proposal_id);
  request.review_digest = digest(held.entry.record);
  const domain = 'orvex-native-runbook-request-v1\n';
  const signed = { request, signature: device.sign(domain + canonical(request)) };
  control(s, 'POST', '/runbook-votes/command', held);
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  control(s, 'POST', '/runbook-votes/cast', { proposal_id: request.proposal_id });
  // The service's clock, in seconds from the grant's issue.
  const issuedAt = Math.floor(Date.now() / 1000);
  const at = (seconds) => { s.state.policy = { now: issuedAt + seconds }; };
  at(0);
  const issued = s.call('POST', BASE + '/runbook-grant-requests', signed);
  assert.equal(issued.status, 201);
  const route = BASE + '/runbook-command-grants/' + issued.body.grant_id;
  const grant = JSON.parse(s.call('GET', route).body.packet.envelope.payload);
  const until = grant.expires_at - issuedAt;
  assert.ok(until > 0 && until <= 300, `${until} s`);
  for (const [seconds, state] of [[0, 'issued'], [until - 1, 'issued'], [until, 'expired'],
    [until + 3600, 'expired']]) {
    at(seconds);
    assert.equal(s.call('GET', route).body.state, state, `at ${seconds} s`);
  }

  // Refused once expired, whatever the record said before.
  const consume = {
    schema_version: 1, kind: 'terminal_runbook_consume_request', tenant_id: 't1',
    workspace_id: 'w1', request_id: crypto.randomUUID(), device_id: device.deviceId,
    issued_at: grant.issued_at + 1, grant_id: grant.grant_id, grant_digest: issued.body.grant_packet.digest,
  };
  const answer = s.call('POST', route + '/consume',
    { request: consume, signature: device.sign(domain + canonical(consume)) });
  assert.equal(answer.status, 409);
  assert.equal(answer.body.error, 'grant_expired');

  // A state set as tests set it is reported as set, at any time.
  s.state.runbookExecution.grants.get(grant.grant_id).state = 'revoked';
  assert.equal(s.call('GET', route).body.state, 'revoked');
});
