// Runbook grant records and their consumption, for the local hosted-service stand-in:
//   GET  {scope}/runbook-command-grants/{grant_id}          -> the grant record
//        {schema_version, kind "terminal_runbook_grant_view", tenant_id, workspace_id, actor_id,
//         packet, state, consumption_id, process_outcome, dispatch_authorized false}; an issued
//        grant reads "expired" once its expires_at has passed unused
//   GET  {scope}/runbook-command-grants/{grant_id}/request  -> the request view
//        {schema_version, kind "terminal_runbook_grant_request_view", tenant_id, workspace_id,
//         actor_id, grant_id, grant_digest, proof {request, signature}, dispatch_authorized false}
//   POST {scope}/runbook-command-grants/{grant_id}/consume  {request, signature}
//        -> 200 a runbook consumption packet {envelope, trust, digest, replayed}
//
// Grants are held here when routes/runbook_grants.js issues a signed one (`hold`). A consume
// request is checked on the service's own terms (runbook_grant.js: its canonical writer and
// node:crypto) with the public key of the signed-in user's active device it names; an accepted
// one marks the grant consumed and is answered with the consumption signed by "grant-1" under
// "orvex-runbook-command-consumed-v1" (grants.js), issued now, dispatch deadline 15 seconds
// later. Every consume request is logged, refused or not.
//
// Test controls (server.js hands "/__control/runbook-execution/…" here):
//   POST /__control/runbook-execution/state {grant_id, state}   revoke, expire, …
//   POST /__control/runbook-execution/faults {"faults": [{"route": "record"|"request"|"consume",
//        "status"?, "delay_ms"?, "drop"?, "malformed"?, "replayed"?, "deadline"?, "body"?}]}
//        each applies once to the next answer of its route; "drop" closes the connection after
//        the work is done, "body" answers that text verbatim, "deadline" sets the dispatch
//        deadline's distance from issue in seconds
//   GET  /__control/runbook-execution/log  {consumes: [{grant_id, request_id, outcome}]}
'use strict';
const crypto = require('node:crypto');
const { digest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { testKey, envelope } = require('../sign');
const { runbookConsumed, runbookWorld } = require('../grants');
const policy = require('../policy');
const { verifyConsumeRequest } = require('../runbook_grant');
const { recordIntent } = require('./audit_trail');

const RUNBOOK_CONSUMED_DOMAIN = 'orvex-runbook-command-consumed-v1';
const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/runbook-command-grants\/([^/]+)(\/request|\/consume)?$/;

function stateOf(server) {
  if (!server.runbookExecution) server.runbookExecution = { grants: new Map(), consumes: [], faults: [] };
  return server.runbookExecution;
}

const now = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

// Keeps an issued grant: its packet, the grant record and the signed request it answers.
function hold(server, { tenant, workspace, userId, packet, grant, signed, trust }) {
  stateOf(server).grants.set(grant.grant_id, {
    tenant, workspace, userId, packet, grant, signed, trust,
    state: 'issued', consumption_id: null,
  });
}

// A grant issued and not used is reported expired once its time has passed, as a hosted service
// reports it (a state set through the control route is reported as set).
function stateAt(held, at) {
  return held.state === 'issued' && at >= held.grant.expires_at ? 'expired' : held.state;
}

function view(held, at) {
  const consumed = held.state === 'consumed';
  return {
    schema_version: 1,
    kind: 'terminal_runbook_grant_view',
    tenant_id: held.tenant,
    workspace_id: held.workspace,
    actor_id: held.userId,
    packet: held.packet,
    state: stateAt(held, at),
    consumption_id: consumed ? held.consumption_id : null,
    process_outcome: consumed ? 'unobserved' : null,
    dispatch_authorized: false,
  };
}

function requestView(held) {
  return {
    schema_version: 1,
    kind: 'terminal_runbook_grant_request_view',
    tenant_id: held.tenant,
    workspace_id: held.workspace,
    actor_id: held.userId,
    grant_id: held.grant.grant_id,
    grant_digest: held.packet.digest,
    proof: held.signed,
    dispatch_authorized: false,
  };
}

// The policy the service decides the dispatch of `held` under at `at`: {authority, trust,
// receipt}, or null when it has no served policy or no runbook command for the grant.
function decision(server, held, at) {
  const key = held.tenant + '/' + held.workspace;
  const w = server.policy && server.policy.workspaces && server.policy.workspaces.get(key);
  const published = server.identity && server.identity.policies &&
    server.identity.policies.get(key);
  const command = server.runbookCommands && server.runbookCommands.get(held.grant.proposal_id);
  if (!w || !published || !command) return null;
  const revision = w.serveRevision ?? published.published.generation;
  const bundle = w.bundles.get(revision);
  const reviewed = command.entry.record.diagnostic;
  const session = server.identity.sessions && server.identity.sessions.get(reviewed.proposal.session_id);
  if (!bundle || !session) return null;
  const profile = reviewed.profile;
  const adapter = policy.adapter({
    id: profile.adapter_id,
    executable: profile.executable,
    executable_digest: profile.executable_digest,
    cwd: profile.cwd,
    environment: profile.environment,
    config_path: profile.config.path,
    config_digest: profile.config.digest,
    config_mode: profile.config.mode,
  });
  const target = session.target.target;
  const p = reviewed.proposal;
  const world = runbookWorld({
    now: at,
    scope: { tenant_id: held.tenant, workspace_id: held.workspace },
    requester_id: held.userId,
    device_id: held.grant.device_id,
    policy_trust: w.manifests.get(w.trustVersion),
    bundle,
    authority: { actor_id: held.userId, device_id: held.grant.device_id, target, adapter,
      issued_at: at, expires_at: at + 300, membership_expires_at: at + 86400 },
    request: policy.request({
      operation: policy.commandOperation({ adapter, argv: p.argv, target, stdin: { mode: 'closed' },
        timeout_seconds: p.timeout_seconds, output_limit_bytes: p.output_limit_bytes }),
    }),
  });
  const c = world.consumed;
  return { authority: c.policy_authority, trust: c.policy_trust, receipt: c.policy_receipt };
}

// The consumption of `held` for the verified request `r`, signed as the grants service signs.
function consumption(server, held, r, fault) {
  const at = now(server);
  const g = held.grant;
  const decided = decision(server, held, at);
  const record = runbookConsumed({
    schema_version: 1,
    kind: 'terminal_runbook_command_consumed',
    tenant_id: g.tenant_id,
    workspace_id: g.workspace_id,
    grant_id: g.grant_id,
    grant_digest: held.packet.digest,
    consumption_id: held.consumption_id,
    request_id: r.request_id,
    request_digest: digest(r),
    requester_id: g.requester_id,
    device_id: g.device_id,
    command_digest: g.command_digest,
    authority_digest: g.authority_digest,
    issued_at: at,
    dispatch_deadline: Math.min(at + ((fault && fault.deadline) ?? 15), g.expires_at),
    policy_authority: decided ? decided.authority : null,
    policy_trust: decided ? decided.trust : null,
    policy_receipt: decided ? decided.receipt : null,
    proposal_id: g.proposal_id,
    review_digest: g.review_digest,
    source: g.source,
    source_state_digest: g.source_state_digest,
    conditions_digest: g.conditions_digest,
  });
  return {
    envelope: envelope(testKey('grant-1'), RUNBOOK_CONSUMED_DOMAIN, record),
    trust: held.packet.trust,
    digest: digest(record),
    replayed: !!(fault && fault.replayed),
  };
}

function answerFor(server, own, req, user, tenant, workspace, grantId, tail, body) {
  const held = own.grants.get(grantId);
  const visible = held && held.tenant === tenant && held.workspace === workspace &&
    held.userId === user.id;
  if (req.method === 'GET' && tail === undefined)
    return visible ? { status: 200, body: view(held, now(server)) } : { status: 404, body: { error: 'not_found' } };
  if (req.method === 'GET' && tail === '/request')
    return visible ? { status: 200, body: requestView(held) } : { status: 404, body: { error: 'not_found' } };
  if (req.method !== 'POST' || tail !== '/consume') return undefined;

  const entry = { grant_id: grantId, request_id: null, outcome: null };
  own.consumes.push(entry);
  const refuse = (status, reason) => {
    entry.outcome = reason;
    return { status, body: { error: reason } };
  };
  const parsed = tryParse(body.toString('utf8'));
  const signed = parsed && parsed.value;
  const r = signed && signed.request;
  if (r && typeof r.request_id === 'string') entry.request_id = r.request_id;
  if (!visible) return refuse(404, 'unknown_grant');
  const devices = (server.identity && server.identity.devices) || [];
  const device = r && devices.find((d) => d.tenant_id === tenant && d.workspace_id === workspace &&
      d.device_id === r.device_id && d.owner_id === user.id && d.status === 'active');
  if (!device) return refuse(400, 'device');
  const reason = verifyConsumeRequest(signed, device.public_key);
  if (reason !== null) return refuse(400, reason);
  if (r.tenant_id !== tenant || r.workspace_id !== workspace || r.grant_id !== grantId ||
      r.grant_digest !== held.packet.digest || r.device_id !== held.grant.device_id)
    return refuse(409, 'binding');
  if (held.state !== 'issued') return refuse(409, 'grant_' + held.state);
  if (now(server) >= held.grant.expires_at) return refuse(409, 'grant_expired');
  held.state = 'consumed';
  held.consumption_id = crypto.randomUUID();
  entry.outcome = 'consumed';
  recordIntent(server, { tenant_id: tenant, workspace_id: workspace, actor_id: user.id,
    device_id: r.device_id, action: 'grant_consumed', subject_id: grantId, subject: held.grant,
    occurred_at: now(server) });
  return { status: 200, body: null, held, request: r };
}

function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m) return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const own = stateOf(state);
  const tail = m[4];
  const name = tail === '/consume' ? 'consume' : tail === '/request' ? 'request' : 'record';
  const index = own.faults.findIndex((f) => f.route === name);
  const fault = index >= 0 ? own.faults.splice(index, 1)[0] : null;
  const answer = answerFor(state, own, req, user, decodeURIComponent(m[1]), decodeURIComponent(m[2]),
                           decodeURIComponent(m[3]), tail, body);
  if (!answer) return false;
  if (answer.held) answer.body = consumption(state, answer.held, answer.request, fault);
  const send = () => {
    if (fault && fault.drop) return req.socket.destroy();
    if (fault && fault.status !== undefined) return json(fault.status, { error: 'scripted' });
    if (fault && fault.body !== undefined) {
      req.socket.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(fault.body)}\r\nConnection: close\r\n\r\n${fault.body}`);
      return undefined;
    }
    return json(answer.status, answer.body);
  };
  if (fault && fault.delay_ms) setTimeout(send, fault.delay_ms);
  else send();
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  const own = stateOf(state);
  if (req.method === 'POST' && route === '/runbook-execution/faults') {
    own.faults.push(...((parseJson(body) || {}).faults || []));
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'POST' && route === '/runbook-execution/state') {
    const value = parseJson(body) || {};
    const held = own.grants.get(value.grant_id);
    if (!held) {
      json(404, { error: 'unknown_grant' });
      return true;
    }
    held.state = value.state;
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'GET' && route === '/runbook-execution/log') {
    json(200, { consumes: own.consumes });
    return true;
  }
  return false;
}

module.exports = { handle, control, hold, requestView, stateOf };
