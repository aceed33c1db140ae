// Reviewed commands of the local hosted-service stand-in: review entries made from the signed
// proposal requests the service accepted, command grants and their consumption.
//
// Routes (under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   GET  proposals/{id}/revisions/{n}    -> {entry: {record, digest, status, approval_available,
//        dispatch_authorized}}: the review of the newest accepted proposal request of that
//        proposal and revision, its digests computed here (every null member included)
//   POST command-grants                  {request, signature} -> a grant packet
//   POST command-grants/{grant_id}/consume {request, signature} -> a consumption packet
// Both POSTs check the device proof under "llxky-rkwalj-onuxorq-spkodgm-n2" against the key the
// service holds for the request's active device of the signed-in user. Grants and consumptions
// are built by grants.js (`commandWorld`) over the service's own policy state: the trust
// manifest and bundle the policy route serves, an authority signed by the current policy key for
// the session's current target, and the boundary evaluator's own receipt (boundary.js), under
// the workspace's one grant trust manifest (routes/grant_trust.js), which runbook grants share.
//
// Test controls (server.js hands "/__control/commands/…" here):
//   POST /__control/commands/faults {"faults": [{"route": "revision"|"grant"|"consume",
//        "status"?: n, "malformed"?: true, "delay_ms"?: n, "hold"?: true, "cut"?: true,
//        "drop"?: true, "entry"?: {...}, "record"?: {...}, "grant"?: {...}, "consumed"?: {...},
//        "packet"?: {...}, "receipt"?: {...}}]}
//        each applies once, to the next answer of its route, after the route has done its work
//        (a consume is recorded even when its answer then fails); "cut" sends part of the body
//        and closes the connection; "drop" closes it without a byte of answer; "hold" keeps the
//        answer until the test releases it, however long that takes
//   POST /__control/commands/release {} -> {released: n}: sends every held answer
//   GET  /__control/commands/log     {grants: [grant_id], consumed: [grant_id], checks: [...],
//        held: [route]}: `held` names the route of each answer held now
// (The session target's own faults are the identity route's overrides.)
'use strict';
const crypto = require('node:crypto');
const { canonical: canonicalOrNull, digest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifyEd25519 } = require('./identity');
const { sendScripted } = require('../reply');
const { commandWorld } = require('../grants');
const { workspaceTrust } = require('./grant_trust');
const { recordIntent } = require('./audit_trail');
const policy = require('../policy');

const kDomain = 'llxky-rkwalj-onuxorq-spkodgm-n2';
const kScopePath = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)(\/.*)$/;
const kRevision = /^\/proposals\/([^/]+)\/revisions\/([0-9]+)$/;
const kConsume = /^\/command-grants\/([^/]+)\/consume$/;
const kEmpty = crypto.createHash('sha256').update('').digest('hex');

// The answers held for the test, by service state: functions that send them, never part of a
// state that is saved.
const heldAnswers = new WeakMap();

function heldOf(server) {
  if (!heldAnswers.has(server)) heldAnswers.set(server, []);
  return heldAnswers.get(server);
}

function stateOf(server) {
  if (!server.commands) {
    server.commands = { faults: [], grants: new Map(), consumed: [], checks: [] };
  }
  return server.commands;
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => Object.hasOwn(value, k));
}

function merge(target, changes) {
  const out = Array.isArray(target) ? target.slice() : Object.assign({}, target);
  for (const [k, v] of Object.entries(changes || {})) {
    if (v && typeof v === 'object' && !Array.isArray(v) && out[k] && typeof out[k] === 'object' &&
        !Array.isArray(out[k])) {
      out[k] = merge(out[k], v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

const now = (server) => (server.policy.now === null ? Math.floor(Date.now() / 1000) : server.policy.now);

// The review of the newest accepted request for (proposal, revision), or null.
function reviewOf(server, tenant, workspace, proposalId, revision, user) {
  const accepted = server.identity.proposals.filter((p) =>
    p.request.tenant_id === tenant && p.request.workspace_id === workspace &&
    p.owner_id === user.id && p.request.selection && p.request.selection.proposal_id === proposalId &&
    p.request.selection.revision === revision);
  if (!accepted.length) return null;
  const r = accepted[accepted.length - 1].request;
  const record = reviewRecord(server, tenant, workspace, user, r, digest(r));
  if (!record) return null;
  return { record, digest: digest(record), status: 'proposed', approval_available: false, dispatch_authorized: false };
}

// The service's command review record of the proposal request `r` of `user` in the scope, naming
// `requestDigest` as the digest of the request it reviews; null without the request's session.
function reviewRecord(server, tenant, workspace, user, r, requestDigest) {
  const proposalId = r.selection.proposal_id;
  const revision = r.selection.revision;
  const session = server.identity.sessions.get(r.session_id);
  if (!session) return null;
  const target = session.target.target;
  const environment = { LC_ALL: 'C' };
  const proposal = {
    schema_version: 1,
    kind: 'command_proposal',
    tenant_id: tenant,
    workspace_id: workspace,
    proposal_id: proposalId,
    revision,
    requester_id: user.id,
    device_id: r.device_id,
    session_id: r.session_id,
    executable: '/usr/bin/printf',
    argv: ['%s', r.selection.literal],
    capability: 'printf-literal-v1',
    cwd_digest: digest('/'),
    environment_digest: digest(environment),
    config_digest: kEmpty,
    credential_handle: null,
    stdin_digest: null,
    target_revision_id: r.target_binding_id,
    targets: [target.asset_id],
    exclusions: [],
    policy_digest: r.policy_digest,
    timeout_seconds: r.selection.timeout_seconds,
    output_limit_bytes: r.selection.output_limit_bytes,
    risk: 'observational',
    prerequisite_digests: [],
    compensation_digest: null,
    created_at: r.issued_at,
  };
  return {
    schema_version: 1,
    kind: 'command_review',
    tenant_id: tenant,
    workspace_id: workspace,
    request_id: r.request_id,
    request_digest: requestDigest,
    previous_digest: r.selection.previous_digest ?? null,
    proposal,
    command_digest: digest(proposal),
    profile: {
      adapter_id: 'printf-literal-v1',
      executable: '/usr/bin/printf',
      executable_digest: r.executable_digest,
      cwd: '/',
      environment,
      config: { mode: 'none', path: '', digest: kEmpty },
      stdin: { mode: 'closed' },
      credential_handle: null,
      identity_basis: 'device_asserted_digest',
    },
    target: {
      accepted_revision_id: r.accepted_revision_id,
      binding_id: r.target_binding_id,
      asset_id: target.asset_id,
      endpoint: target.endpoint,
    },
    policy: { revision_id: r.policy_revision_id, generation: r.policy_generation, digest: r.policy_digest },
  };
}

function checkProof(server, s, tenant, workspace, body, kind, user) {
  if (!exactKeys(body, ['request', 'signature'])) return 'invalid_request';
  const r = body.request;
  if (!r || typeof r !== 'object' || r.kind !== kind || r.tenant_id !== tenant ||
      r.workspace_id !== workspace) return 'invalid_request';
  const device = server.identity.devices.find((d) => d.tenant_id === tenant &&
      d.workspace_id === workspace && d.device_id === r.device_id && d.owner_id === user.id &&
      d.status === 'active');
  if (!device) return 'device_not_enrolled';
  const text = canonicalOrNull(r);
  const ok = text !== null && verifyEd25519(device.public_key, kDomain + '\n' + text, body.signature);
  s.checks.push({ kind, ok });
  return ok ? null : 'invalid_signature';
}

// The policy the service decides under: what the policy route serves for this workspace.
function currentPolicy(server, tenant, workspace) {
  const w = server.policy.workspaces.get(tenant + '/' + workspace);
  if (!w) return null;
  const p = server.identity.policies.get(tenant + '/' + workspace).published;
  const revision = w.serveRevision ?? p.generation;
  const bundle = w.bundles.get(revision);
  if (!bundle) return null;
  return { manifest: w.manifests.get(w.trustVersion), bundle };
}

// One scene of grants.js for this grant: the service's keys, policy and boundary request.
function worldFor(server, s, tenant, workspace, user, entry, extra) {
  const current = currentPolicy(server, tenant, workspace);
  if (!current) return null;
  const session = server.identity.sessions.get(entry.record.proposal.session_id);
  const target = session.target.target;
  const profile = entry.record.profile;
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
  const p = entry.record.proposal;
  const scope = { tenant_id: tenant, workspace_id: workspace };
  const at = now(server);
  const authorityOverride = {
    actor_id: user.id,
    device_id: p.device_id,
    target,
    adapter,
    issued_at: at,
    expires_at: at + 300,
    membership_expires_at: at + 86400,
  };
  const request = policy.request({
    operation: policy.commandOperation({ adapter, argv: p.argv, target, stdin: { mode: 'closed' },
      timeout_seconds: p.timeout_seconds, output_limit_bytes: p.output_limit_bytes }),
  });
  return commandWorld(Object.assign({
    now: at,
    scope,
    requester_id: user.id,
    device_id: p.device_id,
    trust: workspaceTrust(server, tenant, workspace, at).manifest,
    policy_trust: current.manifest,
    bundle: current.bundle,
    authority: authorityOverride,
    request,
  }, extra));
}

function answerFor(server, s, method, tenant, workspace, rest, body, user, fault) {
  const revision = kRevision.exec(rest);
  if (method === 'GET' && revision) {
    const entry = reviewOf(server, tenant, workspace, decodeURIComponent(revision[1]), Number(revision[2]), user);
    if (!entry) return { status: 404, body: { error: 'unknown_revision' } };
    let e = entry;
    if (fault && fault.record) {
      e = merge(e, { record: fault.record });
      e.record.command_digest = digest(e.record.proposal);
      e.digest = digest(e.record);
    }
    if (fault && fault.entry) e = merge(e, fault.entry);
    return { status: 200, body: { entry: e } };
  }
  if (method === 'POST' && rest === '/command-grants') {
    const refused = checkProof(server, s, tenant, workspace, body, 'command_grant_request', user);
    if (refused) return { status: 400, body: { error: refused } };
    const r = body.request;
    const entry = reviewOf(server, tenant, workspace, r.proposal_id, r.revision, user);
    if (!entry || entry.digest !== r.review_digest || entry.record.proposal.device_id !== r.device_id) {
      return { status: 409, body: { error: 'review_mismatch' } };
    }
    const session = server.identity.sessions.get(entry.record.proposal.session_id);
    const at = now(server);
    const grant = Object.assign({
      grant_id: crypto.randomUUID(),
      request_id: r.request_id,
      request_digest: digest(r),
      session_id: entry.record.proposal.session_id,
      proposal_id: r.proposal_id,
      revision: r.revision,
      review_digest: entry.digest,
      command_digest: entry.record.command_digest,
      target_binding_id: entry.record.target.binding_id,
      accepted_revision_id: entry.record.target.accepted_revision_id,
      target_generation: session.target.binding.generation,
      policy_revision_id: entry.record.policy.revision_id,
      policy_digest: entry.record.policy.digest,
      policy_generation: entry.record.policy.generation,
      config_digest: entry.record.proposal.config_digest,
      nonce: crypto.randomUUID(),
      // As grants.js issues them: a little before now, for five minutes.
      issued_at: at - 10,
      expires_at: at - 10 + 300,
    }, fault && fault.grant);
    if (r.batch !== undefined) {
      const batch = require('./batches').batchContext(server, tenant, workspace, r.batch, entry, grant.expires_at);
      if (batch.error) return { status: 409, body: { error: batch.error } };
      grant.batch = batch.context;
    }
    const w = worldFor(server, s, tenant, workspace, user, entry, { grant });
    if (!w) return { status: 409, body: { error: 'no_policy' } };
    s.grants.set(w.grant.grant_id, { grant: w.grant, entry, tenant, workspace, consumed: false });
    return { status: 200, body: merge(w.packet, fault && fault.packet) };
  }
  const consume = kConsume.exec(rest);
  if (method === 'POST' && consume) {
    const refused = checkProof(server, s, tenant, workspace, body, 'command_consume_request', user);
    if (refused) return { status: 400, body: { error: refused } };
    const r = body.request;
    const held = s.grants.get(consume[1]);
    if (!held || held.tenant !== tenant || held.workspace !== workspace || r.grant_id !== consume[1] ||
        r.grant_digest !== digest(held.grant) || r.device_id !== held.grant.device_id) {
      return { status: 404, body: { error: 'unknown_grant' } };
    }
    if (held.consumed) return { status: 409, body: { error: 'grant_consumed' } };
    held.consumed = true;
    s.consumed.push(consume[1]);
    recordIntent(server, { tenant_id: tenant, workspace_id: workspace, actor_id: user.id,
      device_id: r.device_id, action: 'grant_consumed', subject_id: consume[1], subject: held.grant,
      occurred_at: now(server) });
    const w = worldFor(server, s, tenant, workspace, user, held.entry, {
      grant: held.grant,
      consume_request: { request_id: r.request_id, request_digest: digest(r) },
      consumed: Object.assign({ consumption_id: crypto.randomUUID() }, fault && fault.consumed),
      receipt: fault && fault.receipt,
    });
    if (!w) return { status: 409, body: { error: 'no_policy' } };
    return { status: 200, body: merge(w.consumption, fault && fault.packet) };
  }
  return undefined;
}

function routeName(method, rest) {
  if (method === 'GET' && kRevision.test(rest)) return 'revision';
  if (method === 'POST' && rest === '/command-grants') return 'grant';
  if (method === 'POST' && kConsume.test(rest)) return 'consume';
  return null;
}

function handle({ state, req, res, url, body, json }) {
  const m = kScopePath.exec(url.pathname);
  if (!m) return false;
  const rest = m[3];
  const name = routeName(req.method, rest);
  if (!name) return false;
  // Without a session these routes keep the generic echo of terminal.js, which the client's
  // own route-shape tests read back.
  const user = accountOf(state, req);
  if (!user) return false;
  const s = stateOf(state);
  const index = s.faults.findIndex((f) => f.route === name);
  const fault = index >= 0 ? s.faults.splice(index, 1)[0] : null;
  let answer;
  {
    let value;
    if (body.length) {
      const parsed = tryParse(body.toString('utf8'));
      value = parsed ? parsed.value : undefined;
    }
    answer = answerFor(state, s, req.method, decodeURIComponent(m[1]), decodeURIComponent(m[2]),
                       rest, value, user, fault);
    if (answer === undefined) answer = { status: 404, body: { error: 'not_found' } };
  }
  const send = () => {
    if (fault && fault.drop) return req.socket.destroy();
    if (fault && fault.status !== undefined) return json(fault.status, { error: 'scripted' });
    if (fault && fault.malformed)
      return sendScripted(
          req.socket,
          {status: 200, headers: [['Content-Type', 'application/json']], body: '{"entry":'});
    const text = JSON.stringify(answer.body);
    if (fault && fault.cut) {
      return sendScripted(req.socket, { status: answer.status, headers: [['Content-Type', 'application/json'], ['Content-Length', String(Buffer.byteLength(text))]],
        body: text, break_after: Math.floor(Buffer.byteLength(text) / 2) });
    }
    return json(answer.status, answer.body);
  };
  if (fault && fault.hold) heldOf(state).push({ route: name, send });
  else if (fault && fault.delay_ms) setTimeout(send, fault.delay_ms);
  else send();
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  const s = stateOf(state);
  if (req.method === 'POST' && route === '/commands/faults') {
    s.faults.push(...((parseJson(body) || {}).faults || []));
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'POST' && route === '/commands/release') {
    const held = heldOf(state).splice(0);
    for (const answer of held) answer.send();
    json(200, { released: held.length });
    return true;
  }
  if (req.method === 'GET' && route === '/commands/log') {
    json(200, { grants: [...s.grants.keys()], consumed: s.consumed, checks: s.checks,
                held: heldOf(state).map((answer) => answer.route) });
    return true;
  }
  return false;
}

module.exports = { handle, control, reviewOf, reviewRecord, stateOf };
