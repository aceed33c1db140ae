// The runbook routes of the local hosted-service stand-in, under
// {scope}/runbooks/{runbook_id}/revisions/{revision}:
//   GET  ""                                          -> {entry}         the reviewed revision
//   GET  /conditions                                 -> {snapshot, digest}
//   GET  /steps/{step_id}/commands/{index}/preparation -> {preparation}
//   (…/compensation/{grant_id}/{receipt_digest}: routes/runbook_compensations.js)
//   POST /commands  {request, signature}             -> {proposal_id, request_digest, review_digest}
//        a device-signed runbook command request, checked on the service's own terms and kept
//        as the command record: the signed request, the signer's key and its digest, the
//        step's source command and source ids, and the service's own command review of the
//        request's diagnostic (routes/commands.js) naming the request's digest
//   GET  /commands/{proposal_id}                     -> {entry}         the kept command
//   POST /commands/{proposal_id}/approvals {reviewer_id, decision} -> the approval view
//        one reviewer (not the requester) votes once, bound to the kept record, as
//        routes/runbook_votes.js casts votes (again once that vote has expired, in its place);
//        that route serves the view (GET …/approvals)
//
// Every document is built by runbook.js with this service's canonical writer, for the signed-in
// user as importer and actor: one revision of two steps (the first complete, the second without
// dependencies), each with one "Orvex Ruvidir" command. The preparation of a step that has
// dependencies names the review digest of its current dependency packet
// (routes/runbook_dependencies.js). Records are dated from the service's
// start; observations are made at the time of each read.
//
// A command request is accepted only when its domain ("orvex-runbook-command-request-v1" or
// "-v2", a line feed, the canonical request) verifies under the public key of the signed-in
// user's active device that its diagnostic names, in this scope, and when its source, source
// state and the route's revision are the current ones; a version-2 request also when its
// compensation is one routes/runbook_compensations.js issued, with its conditions digest. A refused request answers 400
// {error, reason}.
//
// Test controls (server.js hands "/__control/runbooks…" here):
//   POST /__control/runbooks {conditions_age?, preparation_age?, steps?, mutations?}
//        what the next documents are built with (runbook.js world options)
//   POST /__control/runbooks/selection {tenant, workspace, actor, runbook_id, revision,
//        step_id, command_index} -> the selection of that step command
//   GET  /__control/runbooks/log -> {accepted: [...], refused: [{reason}]}
'use strict';
const { canonical, digest, sha256Hex, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifyEd25519 } = require('./identity');
const { world, commandSigningText } = require('../runbook');
const { reviewRecord } = require('./commands');
const { hold, recast, viewOf, votesOf } = require('./runbook_votes');
const { dependencyConditionsDigest } = require('../runbook_grant');
const compensations = require('./runbook_compensations');

const kRoute = new RegExp(
    '^/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/runbooks/([^/]+)/revisions/([^/]+)(/.*)?$');
const kStep = /^\/steps\/([^/]+)\/commands\/([^/]+)\/preparation$/;
const kCommand = /^\/commands\/([^/]+)(\/approvals)?$/;
// Reviewer ids: 1 to 128 ASCII letters, digits, ".", "_", ":" and "-".
const REVIEWER = /^[A-Za-z0-9._:-]{1,128}$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function stateOf(server) {
  if (!server.runbooks) {
    server.runbooks = {
      base: Math.floor(Date.now() / 1000),
      controls: {},
      commands: new Map(),
      accepted: [],
      refused: [],
    };
  }
  return server.runbooks;
}

function now() {
  return Math.floor(Date.now() / 1000);
}

function worldFor(server, { tenant, workspace, actor, runbookId, revision, select }) {
  const s = stateOf(server);
  const c = s.controls;
  return world({
    tenant,
    workspace,
    actor,
    runbook_id: runbookId,
    revision,
    base: s.base,
    now: now(),
    select: select || { step_id: 'step-2', command_index: 0 },
    conditions_age: c.conditions_age ?? 0,
    preparation_age: c.preparation_age ?? 0,
    ...(c.steps ? { steps: c.steps } : {}),
    mutations: c.mutations || [],
  });
}

// The held form of the revision routes/runbook_dependencies.js builds packets from.
function revisionOf(server, { tenant, workspace, actor, runbookId, revision }) {
  const number = Number(revision);
  if (!UUID.test(runbookId) || !Number.isSafeInteger(number) || number < 1 || number > 128) return null;
  const w = worldFor(server, { tenant, workspace, actor, runbookId, revision: number });
  return { tenant_id: tenant, workspace_id: workspace, entry: w.entry, procedure: w.conditions,
    source_state_digest: w.source_state_digest };
}

// A step with dependencies is prepared under the review digest of its dependency packet as the
// service would serve it now; a step without keeps its procedure conditions digest.
function withDependencies(server, base, select, w) {
  const step = w.entry.manifest.steps.find((s) => s.step_id === select.step_id);
  if (!step || step.dependencies.length === 0) return w.preparation;
  const packet = require('./runbook_dependencies').packetFor(server, {
    tenant: base.tenant, workspace: base.workspace, actorId: base.actor, runbookId: base.runbookId,
    revision: base.revision, stepId: select.step_id, index: select.command_index,
  });
  if (packet.status !== 200) return w.preparation;
  return { ...w.preparation, conditions_digest: dependencyConditionsDigest(packet.body.snapshot) };
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => Object.hasOwn(value, k));
}

function sameJson(a, b) {
  return canonical(a) !== null && canonical(a) === canonical(b);
}

// The reason a submitted command is refused, or null; `out.device` is the signer's device.
function refusal(server, scope, user, w, body, out) {
  if (!exactKeys(body, ['request', 'signature'])) return 'members';
  const request = body.request;
  const text = commandSigningText(request);
  if (text === null) return 'request form';
  if (request.tenant_id !== scope.tenant || request.workspace_id !== scope.workspace)
    return 'scope';
  const diagnostic = request.diagnostic;
  if (!diagnostic || typeof diagnostic !== 'object' || diagnostic.tenant_id !== scope.tenant ||
      diagnostic.workspace_id !== scope.workspace || !UUID.test(diagnostic.selection?.proposal_id ?? ''))
    return 'diagnostic';
  const device = server.identity.devices.find(
      (d) => d.tenant_id === scope.tenant && d.workspace_id === scope.workspace &&
          d.device_id === diagnostic.device_id && d.owner_id === user.id && d.status === 'active');
  if (!device) return 'device';
  if (typeof body.signature !== 'string' || !verifyEd25519(device.public_key, text, body.signature))
    return 'signature';
  if (!sameJson(request.source, w.source)) return 'source';
  if (request.source_state_digest !== w.source_state_digest) return 'source state';
  if (request.schema_version === 2) {
    // A compensation names an original the service holds, as the service built its reference,
    // and carries the digest of the compensation conditions instead of the step's.
    const c = request.compensation;
    if (sameJson(c?.source, request.source) || c?.proposal_id === diagnostic.selection.proposal_id)
      return 'compensation of itself';
    const wanted = compensations.expected(server, scope, user.id, w, c);
    if (!wanted) return 'compensation original';
    if (!sameJson(c, wanted.reference)) return 'compensation reference';
    if (request.conditions_digest !== wanted.conditions_digest) return 'compensation conditions';
  }
  const session = server.identity.sessions.get(diagnostic.session_id);
  if (!session || session.session.device_id !== device.device_id) return 'session';
  out.device = device;
  return null;
}

// The command record the service keeps for an accepted request: the signed request, the
// signer's key, the step's source command and the service's own review of the diagnostic.
function commandRecord(server, scope, user, w, signed, device) {
  const request = signed.request;
  const review = reviewRecord(server, scope.tenant, scope.workspace, user, request.diagnostic,
    digest(request));
  if (!review) return null;
  return {
    schema_version: 1,
    kind: 'terminal_runbook_command_review',
    tenant_id: scope.tenant,
    workspace_id: scope.workspace,
    request,
    requester_id: user.id,
    device_public_key: device.public_key,
    signature: signed.signature,
    device_public_key_digest: sha256Hex(device.public_key),
    source_command_json: w.preparation.source_command_json,
    source_ids: w.preparation.source_ids,
    diagnostic: review,
  };
}

function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m) return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const s = stateOf(state);
  const scope = { tenant: decodeURIComponent(m[1]), workspace: decodeURIComponent(m[2]) };
  const runbookId = decodeURIComponent(m[3]);
  const revision = Number(m[4]);
  const rest = m[5] || '';
  if (!UUID.test(runbookId) || !Number.isSafeInteger(revision) || revision < 1 || revision > 128) {
    json(404, { error: 'not_found' });
    return true;
  }
  const base = { tenant: scope.tenant, workspace: scope.workspace, actor: user.id, runbookId, revision };

  if (req.method === 'GET' && rest === '') {
    json(200, { entry: worldFor(state, base).entry });
    return true;
  }
  if (req.method === 'GET' && rest === '/conditions') {
    json(200, worldFor(state, base).conditions);
    return true;
  }
  const step = kStep.exec(rest);
  if (req.method === 'GET' && step) {
    const select = { step_id: decodeURIComponent(step[1]), command_index: Number(step[2]) };
    const w = worldFor(state, { ...base, select });
    if (!w.found || !Number.isSafeInteger(select.command_index)) json(404, { error: 'not_found' });
    else json(200, { preparation: withDependencies(state, base, select, w) });
    return true;
  }
  if (req.method === 'POST' && rest === '/commands') {
    const parsed = tryParse(body.toString('utf8'));
    const value = parsed ? parsed.value : null;
    const select = value?.request?.source
      ? { step_id: value.request.source.step_id, command_index: value.request.source.command_index }
      : undefined;
    const w = worldFor(state, { ...base, select });
    const out = {};
    let reason = parsed ? refusal(state, scope, user, w, value, out) : 'json';
    const record = reason === null ? commandRecord(state, scope, user, w, value, out.device) : null;
    if (reason === null && record === null) reason = 'session';
    if (reason !== null) {
      s.refused.push({ reason });
      json(400, { error: 'invalid_runbook_command', reason });
      return true;
    }
    const request = value.request;
    const proposalId = request.diagnostic.selection.proposal_id;
    const entry = {
      record,
      digest: digest(record),
      status: 'prepared',
      approval_available: false,
      dispatch_authorized: false,
    };
    s.commands.set(`${scope.tenant}/${scope.workspace}/${proposalId}`, entry);
    // Held for the reviewers' votes and the grant issuance.
    hold(state, { tenant_id: scope.tenant, workspace_id: scope.workspace, entry });
    const requestDigest = digest(request);
    s.accepted.push({ proposal_id: proposalId, request_digest: requestDigest });
    json(200, { proposal_id: proposalId, request_digest: requestDigest, review_digest: entry.digest });
    return true;
  }
  const command = kCommand.exec(rest);
  if (command) {
    const key = `${scope.tenant}/${scope.workspace}/${decodeURIComponent(command[1])}`;
    const entry = s.commands.get(key);
    if (!entry) {
      json(404, { error: 'not_found' });
      return true;
    }
    if (req.method === 'GET' && !command[2]) {
      json(200, { entry });
      return true;
    }
    if (command[2] && req.method === 'POST') {
      // One reviewer other than the requester votes once; the vote is bound to the kept record.
      const parsed = tryParse(body.toString('utf8'));
      const vote = parsed ? parsed.value : null;
      const proposalId = decodeURIComponent(command[1]);
      if (!exactKeys(vote, ['reviewer_id', 'decision']) || typeof vote.reviewer_id !== 'string' ||
          !REVIEWER.test(vote.reviewer_id) || vote.reviewer_id === user.id ||
          !['approve', 'reject'].includes(vote.decision)) {
        json(400, { error: 'invalid_approval' });
        return true;
      }
      // Once per reviewer, but a reviewer whose vote expired votes anew in its place.
      if (votesOf(state, proposalId).some((v) => v.reviewer_id === vote.reviewer_id &&
                                                 v.status !== 'expired')) {
        json(409, { error: 'already_voted' });
        return true;
      }
      recast(state, proposalId, { reviewer_id: vote.reviewer_id, decision: vote.decision });
      json(200, viewOf(state, proposalId));
      return true;
    }
  }
  json(404, { error: 'not_found' });
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  const s = stateOf(state);
  if (req.method === 'POST' && route === '/runbooks') {
    s.controls = parseJson(body) || {};
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'POST' && route === '/runbooks/selection') {
    const v = parseJson(body) || {};
    const w = worldFor(state, {
      tenant: v.tenant, workspace: v.workspace, actor: v.actor, runbookId: v.runbook_id,
      revision: v.revision, select: { step_id: v.step_id, command_index: v.command_index ?? 0 },
    });
    json(200, { selection: w.selection, found: w.found });
    return true;
  }
  if (req.method === 'GET' && route === '/runbooks/log') {
    json(200, { accepted: s.accepted, refused: s.refused });
    return true;
  }
  return false;
}

module.exports = { handle, control, revisionOf, worldFor, stateOf };
