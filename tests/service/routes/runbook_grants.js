// Runbook grant issuance of the local hosted-service stand-in:
//   POST {scope}/runbook-grant-requests  {request, signature} -> 201 {grant_id, request_digest}
//
// The body is the signed grant request the application's "terminal_runbook_grant_prepare"
// returns. It is checked on the service's own terms (runbook_grant.js: its canonical writer and
// node:crypto) with the public key of the signed-in user's active device that the request
// names, in the workspace of the route. A refused request answers 400 {error, reason}.
//
// Test controls (server.js hands "/__control/runbook-grants/…" here):
//   GET /__control/runbook-grants/log  {issued: [{grant_id, request_id, request_digest}],
//                                       refused: [{reason}]}
'use strict';
const crypto = require('node:crypto');
const { digest, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { verifySignedRequest } = require('../runbook_grant');

const kRoute =
    /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/runbook-grant-requests$/;

function stateOf(server) {
  if (!server.runbookGrants) server.runbookGrants = { issued: [], refused: [] };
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
  own.issued.push(issued);
  json(201, { grant_id: issued.grant_id, request_digest: issued.request_digest });
  return true;
}

function control({ state, req, json }, route) {
  if (req.method === 'GET' && route === '/runbook-grants/log') {
    json(200, stateOf(state));
    return true;
  }
  return false;
}

module.exports = { handle, control };
