// Runbook grant issuance of the local hosted-service stand-in:
//   POST {scope}/runbook-grant-requests  {request, signature}
//       -> 201 {grant_id, request_digest, grant_packet}
//
// The body is the signed grant request the application's "terminal_runbook_grant_prepare"
// returns. It is checked on the service's own terms (runbook_grant.js: its canonical writer and
// node:crypto) with the public key of the signed-in user's active device that the request
// names, in the workspace of the route. A refused request answers 400 {error, reason}.
//
// When the service holds the runbook command the request names (`server.runbookCommands`, see
// routes/runbook_votes.js) with enough current approving votes, the answer carries the signed
// runbook grant as the command-grants service signs grants: a packet {envelope, trust, digest},
// the grant signed by "grant-1" under "orvex-runbook-command-grant-v1" with the workspace's one
// grant trust manifest, the same as its command grants carry (routes/grant_trust.js), issued 10
// seconds before now (never before the request) for 300 seconds, bound
// to the command's session, review, target and policy and to its quorum of approving votes (the
// first current ones, when more reviewers approved than it needs). Without a
// held command the grant is recorded but not signed (grant_packet null); too few approvals
// answer 409 {error: "approvals"}.
//
// Test controls (server.js hands "/__control/runbook-grants/…" here):
//   GET /__control/runbook-grants/log  {issued: [{grant_id, request_id, request_digest}],
//                                       refused: [{reason}]}
'use strict';
const crypto = require('node:crypto');
const { digest, tryParse } = require('../canonical');
const { testKey, envelope } = require('../sign');
const { runbookGrant, RUNBOOK_GRANT_DOMAIN } = require('../grants');
const { workspaceTrust, kGrantKey } = require('./grant_trust');
const { accountOf } = require('../account');
const { verifySignedRequest } = require('../runbook_grant');
const { viewOf } = require('./runbook_votes');

const kRoute =
    /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/runbook-grant-requests$/;

function stateOf(server) {
  if (!server.runbookGrants)
    server.runbookGrants = { issued: [], refused: [], requests: new Map() };
  return server.runbookGrants;
}

function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m || req.method !== 'POST') return false;
  const own = stateOf(state);
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const tenant = decodeURIComponent(m[1]);
  const workspace = decodeURIComponent(m[2]);
  const refuse = (reason) => {
    own.refused.push({ reason });
    json(400, { error: 'invalid_grant_request', reason });
    return true;
  };
  const parsed = tryParse(body.toString('utf8'));
  if (!parsed) return refuse('json');
  const signed = parsed.value;
  const request = signed && signed.request;
  if (!request || request.tenant_id !== tenant || request.workspace_id !== workspace)
    return refuse('scope');
  const devices = (state.identity && state.identity.devices) || [];
  const device = devices.find((d) => d.tenant_id === tenant && d.workspace_id === workspace &&
      d.device_id === request.device_id && d.owner_id === user.id && d.status === 'active');
  if (!device) return refuse('device');
  const reason = verifySignedRequest(signed, device.public_key);
  if (reason !== null) return refuse(reason);
  const issued = {
    grant_id: crypto.randomUUID(),
    request_id: request.request_id,
    request_digest: digest(request),
  };
  const held = state.runbookCommands && state.runbookCommands.get(request.proposal_id);
  let packet = null;
  if (held) {
    if (held.tenant_id !== tenant || held.workspace_id !== workspace ||
        digest(held.entry.record) !== request.review_digest) {
      json(409, { error: 'review_mismatch' });
      return true;
    }
    const view = viewOf(state, request.proposal_id);
    const votes = view.votes.filter((v) => v.status === 'current' && v.vote.decision === 'approve');
    if (votes.length < view.required_approvers || view.authority_digest !== request.authority_digest) {
      json(409, { error: 'approvals' });
      return true;
    }
    packet = signedGrant(state, { tenant, workspace, user, request, issued, held, view, votes });
    require('./runbook_execution').hold(state, { tenant, workspace, userId: user.id, packet,
      grant: JSON.parse(packet.envelope.payload), signed });
  }
  own.issued.push(issued);
  own.requests.set(issued.grant_id, signed);  // the original request proof of the grant
  json(201, { grant_id: issued.grant_id, request_digest: issued.request_digest,
    grant_packet: packet });
  return true;
}

const now = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

// The runbook grant for a verified request, signed as the command-grants service signs.
function signedGrant(server, { tenant, workspace, user, request, issued, held, view, votes }) {
  const at = now(server);
  const grantKey = testKey(kGrantKey);
  const { manifest: trust, envelope: trustEnvelope } = workspaceTrust(server, tenant, workspace, at);
  const record = held.entry.record;
  const review = record.diagnostic;
  const diagnostic = record.request.diagnostic;
  const session = server.identity && server.identity.sessions &&
    server.identity.sessions.get(diagnostic.session_id);
  // The grant rests on exactly the command's quorum: the first current approvals, however many
  // more reviewers voted after it stood.
  const approvals = votes.slice(0, view.required_approvers)
    .map((v) => ({ vote_id: v.vote.vote_id, digest: v.digest }));
  // Ten seconds back, but never before the request it answers.
  const issuedAt = Math.max(at - 10, Math.min(request.issued_at, at));
  const grant = runbookGrant({
    schema_version: 1,
    kind: 'terminal_runbook_command_grant',
    tenant_id: tenant,
    workspace_id: workspace,
    grant_id: issued.grant_id,
    request_id: request.request_id,
    request_digest: issued.request_digest,
    issuer_id: 'grant:' + grantKey.id,
    requester_id: user.id,
    device_id: request.device_id,
    session_id: diagnostic.session_id,
    proposal_id: request.proposal_id,
    revision: 1,
    review_digest: request.review_digest,
    command_digest: review.command_digest,
    target_binding_id: review.target.binding_id,
    accepted_revision_id: review.target.accepted_revision_id,
    target_generation: (session && session.target && session.target.binding.generation) ?? 1,
    policy_revision_id: review.policy.revision_id,
    policy_digest: review.policy.digest,
    policy_generation: review.policy.generation,
    config_digest: review.profile.config.digest,
    authority_digest: request.authority_digest,
    rules_digest: view.rules_digest,
    registry_digest: view.registry_digest,
    requester_epoch: 1,
    device_epoch: 1,
    trust_version: trust.version,
    trust_digest: digest(trust),
    required_approvers: view.required_approvers,
    approvals,
    nonce: crypto.randomUUID(),
    issued_at: issuedAt,
    expires_at: issuedAt + 300,
    source: request.source,
    source_state_digest: request.source_state_digest,
    conditions_digest: request.conditions_digest,
  });
  const grantEnvelope = envelope(grantKey, RUNBOOK_GRANT_DOMAIN, grant);
  return {
    envelope: grantEnvelope,
    trust: trustEnvelope,
    digest: digest(grant),
  };
}

function control({ state, req, json }, route) {
  if (req.method === 'GET' && route === '/runbook-grants/log') {
    const own = stateOf(state);
    json(200, { issued: own.issued, refused: own.refused });
    return true;
  }
  return false;
}

module.exports = { handle, control, stateOf };
