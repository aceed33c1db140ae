// What the live local send's policy checks need of the local hosted-service stand-in beyond the
// consent and consumption routes:
//   - the delivery statement: POST providers/consents/{id}/local-result-policy of a consent that
//     is already consumed (routes/local_consumption.js hands it here) answers
//     {kind: "local_result_delivery", preflight, consumed_digest}: the consent's policy preflight
//     (routes/consents.js) over the consumed record, and this service's digest of that record;
//   - an account whose user id changes under its session, as a reassignment elsewhere would
//     leave it (the session cookie and the client's account stay the same);
//   - a policy published while the retained state of a consumed consent is asked for.
// Test controls (server.js hands "/__control/live-policy" here):
//   POST /__control/live-policy {"rename"?: {from, to, after_me_reads?}}  the user `from` gets the
//        id `to` once "/api/auth/me" was read after_me_reads more times (0: at once);
//        {"publish_at_retained_state"?: {policy_source?}}  the next POST
//        …/local-retained-state publishes the workspace's next policy before it is answered
// The server's own reset forgets all of it.
'use strict';
const consents = require('./consents');
const policyRoutes = require('./policy');

const kRetainedState = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/providers\/consents\/[^/]+\/local-retained-state$/;

function createState() {
  return { rename: null, meReads: 0, publishAtRetainedState: null };
}

function ownOf(state) {
  if (!state.livePolicy) state.livePolicy = createState();
  return state.livePolicy;
}

function rename(state, from, to) {
  for (const user of state.users.values()) {
    if (user.id === from) user.id = to;
  }
}

// The statement that a local result may be delivered under the consumed `record`.
function statement(state, tenant, workspace, record, user) {
  return {
    kind: 'local_result_delivery',
    preflight: consents.preflight(state, tenant, workspace, record, user),
    consumed_digest: consents.digest(record),
  };
}

// Counts account reads for an armed rename and publishes an armed policy; never answers anything
// itself.
function handle({ state, req, url }) {
  const own = ownOf(state);
  if (own.rename && req.method === 'GET' && url.pathname === '/api/auth/me') {
    if (own.meReads >= own.rename.after_me_reads) {
      rename(state, own.rename.from, own.rename.to);
      own.rename = null;
    }
    own.meReads += 1;
  }
  const retained = req.method === 'POST' && kRetainedState.exec(url.pathname);
  if (retained && own.publishAtRetainedState) {
    const next = own.publishAtRetainedState;
    own.publishAtRetainedState = null;
    policyRoutes.publishNext(state, retained[1], retained[2], next.policy_source);
  }
  return false;
}

function control({ state, req, body, json, parseJson }, route) {
  if (route !== '/live-policy') return false;
  const own = ownOf(state);
  const value = (req.method === 'POST' && parseJson(body)) || {};
  if (value.rename && typeof value.rename === 'object') {
    const after = Number.isInteger(value.rename.after_me_reads) ? value.rename.after_me_reads : 0;
    if (after === 0) {
      rename(state, value.rename.from, value.rename.to);
    } else {
      own.rename = { from: value.rename.from, to: value.rename.to, after_me_reads: after };
      own.meReads = 0;
    }
  }
  if (value.publish_at_retained_state && typeof value.publish_at_retained_state === 'object')
    own.publishAtRetainedState = value.publish_at_retained_state;
  json(200, { ok: true });
  return true;
}

module.exports = { createState, handle, control, statement, stateOf: ownOf };
