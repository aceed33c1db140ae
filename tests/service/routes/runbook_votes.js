// Independent reviewers' votes on runbook commands, for the local hosted-service stand-in:
//   GET {scope}/runbooks/{runbook_id}/revisions/{revision}/commands/{proposal_id}/approvals
//       -> 200 the approval view (runbook_evidence.js) of the command with every vote cast on it
//   GET {scope}/runbooks/{runbook_id}/revisions/{revision}/commands/{proposal_id}
//       -> 200 {entry} the held command entry, its review included (commands the service does
//          not hold are left to routes/runbooks.js)
//
// A vote lasts until its expires_at (300 seconds after it was cast, the most a device accepts);
// from then on the view reports it "expired" and counts it no more, as a hosted service does.
//
// The service votes on the runbook commands it holds: `server.runbookCommands`, a map from
// proposal id to {tenant_id, workspace_id, entry} (the command entry whose record the device
// signed), filled by the runbook command routes or by the control below.
//
// Test controls (server.js hands "/__control/runbook-votes/…" here):
//   POST /__control/runbook-votes/command {tenant_id, workspace_id, entry, required?,
//        authority_digest?, rules_digest?, registry_digest?}   holds a runbook command
//   POST /__control/runbook-votes/cast {proposal_id, reviewer_id?, vote_id?, request_id?,
//        status?, decision?, voted_at?, expires_at?, delegation_id?} -> {vote_id}
//        a vote of any decision and time, an approval cast now for 300 seconds unless given;
//        without a status it is reported as the service judges it when read ("current" until
//        its expires_at, "expired" from then on), with one ("current", "expired", "revoked",
//        "ineligible", …) always as that status, whatever the time
//   POST /__control/runbook-votes/stand-in {enabled}   a stand-in reviewer approves every
//        command that has no vote yet when its approvals are read (scripts/run turns it on)
//   GET  /__control/runbook-votes/log   {commands: [proposal ids], votes: {proposal_id: [...]}}
'use strict';
const crypto = require('node:crypto');
const { accountOf } = require('../account');
const { approvalView } = require('../runbook_evidence');

const kApprovals = new RegExp('^/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/runbooks/' +
  '([^/]+)/revisions/([^/]+)/commands/([^/]+)/approvals$');
const kCommand = new RegExp('^/api/terminal/tenants/([^/]+)/workspaces/([^/]+)/runbooks/' +
  '([^/]+)/revisions/([^/]+)/commands/([^/]+)$');
const kLifetime = 300;
const kStandIn = 'reviewer-standin';

// The decision receipt of the workspace's Cedar boundary that allows an observational command.
const kAllowReceipt = {
  evaluator: 'cedar-4.12.0',
  schema: 'orvex-boundary-1',
  application_decision: 'Allow',
  code: 'allowed',
  input_digest: 'd'.repeat(64),
  risk: 'observational',
  cedar: { decision: 'Allow', reasons: ['policy0'], errors: [] },
  obligations: [],
  fallback_authorized: false,
};

function stateOf(server) {
  if (!server.runbookCommands) server.runbookCommands = new Map();
  if (!server.runbookVotes) server.runbookVotes = { votes: new Map(), standIn: false };
  return server.runbookVotes;
}

const now = (server) =>
  (server.policy && typeof server.policy.now === 'number' ? server.policy.now
    : Math.floor(Date.now() / 1000));

function cast(server, proposalId, v = {}) {
  const own = stateOf(server);
  const at = now(server);
  const vote = {
    reviewer_id: v.reviewer_id ?? `reviewer-${(own.votes.get(proposalId) ?? []).length + 1}`,
    vote_id: v.vote_id ?? crypto.randomUUID(),
    request_id: v.request_id ?? crypto.randomUUID(),
    status: v.status ?? 'current',
    // A status given is reported as given; a current one cast by default is judged against the
    // clock whenever the view is read (statusNow).
    fixed_status: v.status !== undefined && v.status !== null,
    decision: v.decision ?? 'approve',
    voted_at: v.voted_at ?? at,
    expires_at: v.expires_at ?? (v.voted_at ?? at) + kLifetime,
    delegation_id: v.delegation_id ?? null,
  };
  if (!own.votes.has(proposalId)) own.votes.set(proposalId, []);
  own.votes.get(proposalId).push(vote);
  return vote;
}

// The held command entry itself, for its requester in its workspace.
function heldEntry({ state, req, url, json }) {
  const m = kCommand.exec(url.pathname);
  if (!m || req.method !== 'GET') return false;
  stateOf(state);
  const [tenant, workspace, , , proposalId] = m.slice(1).map(decodeURIComponent);
  const held = state.runbookCommands.get(proposalId);
  const user = accountOf(state, req);
  if (!held || !user || held.tenant_id !== tenant || held.workspace_id !== workspace ||
      held.entry.record.requester_id !== user.id)
    return false;
  json(200, { entry: held.entry });
  return true;
}

function handle(context) {
  const { state, req, url, json } = context;
  if (heldEntry(context)) return true;
  const m = kApprovals.exec(url.pathname);
  if (!m || req.method !== 'GET') return false;
  const own = stateOf(state);
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const [tenant, workspace, , , proposalId] = m.slice(1).map(decodeURIComponent);
  const held = state.runbookCommands.get(proposalId);
  if (!held || held.tenant_id !== tenant || held.workspace_id !== workspace ||
      held.entry.record.requester_id !== user.id) {
    json(404, { error: 'unknown_command' });
    return true;
  }
  if (own.standIn && !(own.votes.get(proposalId) ?? []).length)
    cast(state, proposalId, { reviewer_id: kStandIn });
  json(200, viewOf(state, proposalId));
  return true;
}

// A vote's status now: current until it expires, unless it was cast with a status of its own.
function statusNow(vote, at) {
  if (vote.fixed_status === true || vote.status !== 'current') return vote.status;
  return at < vote.expires_at ? 'current' : 'expired';
}

// The approval view of a held runbook command as the service reports it now.
function viewOf(server, proposalId) {
  const own = stateOf(server);
  const held = server.runbookCommands.get(proposalId);
  const at = now(server);
  return approvalView({
    record: held.entry.record,
    votes: (own.votes.get(proposalId) ?? []).map((v) => ({ ...v, status: statusNow(v, at) })),
    required: held.required ?? 1,
    receipt: kAllowReceipt,
    authority_digest: held.authority_digest ?? 'a'.repeat(64),
    rules_digest: held.rules_digest ?? 'b'.repeat(64),
    registry_digest: held.registry_digest ?? 'c'.repeat(64),
    authority_expires_at: now(server) + kLifetime,
  });
}

function control({ state, req, body, json, parseJson }, route) {
  if (!route.startsWith('/runbook-votes/')) return false;
  const own = stateOf(state);
  if (req.method === 'GET' && route === '/runbook-votes/log') {
    json(200, { commands: [...state.runbookCommands.keys()],
      votes: Object.fromEntries(own.votes) });
    return true;
  }
  const value = parseJson(body);
  if (req.method === 'POST' && route === '/runbook-votes/command' && value && value.entry) {
    json(200, { proposal_id: hold(state, value) });
    return true;
  }
  if (req.method === 'POST' && route === '/runbook-votes/cast' && value && value.proposal_id) {
    json(200, { vote_id: cast(state, value.proposal_id, value).vote_id });
    return true;
  }
  if (req.method === 'POST' && route === '/runbook-votes/stand-in' && value) {
    own.standIn = value.enabled === true;
    json(200, { ok: true });
    return true;
  }
  return false;
}

// Holds a runbook command {tenant_id, workspace_id, entry, ...} for votes and issuance.
function hold(server, held) {
  stateOf(server);
  const proposalId = held.entry.record.request.diagnostic.selection.proposal_id;
  server.runbookCommands.set(proposalId, held);
  return proposalId;
}

// The votes cast on a held runbook command, each with its status now.
function votesOf(server, proposalId) {
  const at = now(server);
  return (stateOf(server).votes.get(proposalId) ?? []).map((v) => ({ ...v, status: statusNow(v, at) }));
}

// A reviewer's vote that has expired gives way to the same reviewer's new one: a view holds one
// vote per reviewer.
function recast(server, proposalId, vote) {
  const own = stateOf(server);
  const at = now(server);
  const kept = (own.votes.get(proposalId) ?? []).filter((v) =>
    v.reviewer_id !== vote.reviewer_id || statusNow(v, at) !== 'expired');
  own.votes.set(proposalId, kept);
  return cast(server, proposalId, vote);
}

module.exports = { handle, control, viewOf, cast, recast, votesOf, hold, stateOf };
