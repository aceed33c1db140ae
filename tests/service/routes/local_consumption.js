// The two routes around a local send of the app-owned runtime, on the consents of
// routes/consents.js (signed in; under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   POST providers/consents/{id}/local-result-policy  {intent, signature} -> {consent}
//        A recorded consent becomes "consumed" (closed_at: the service's clock, not before it was
//        recorded) and is answered; a consumed one is answered with the statement that a local
//        result may be delivered under it (routes/live_policy.js); any other state is a 409.
//   POST providers/consents/{id}/local-retained-state {intent, signature} ->
//        {kind: "retained_local_original", dispatch_authorized: false, configuration,
//         consumed_digest}: the digest is this service's own, of the consumed record as it was
//        answered (canonical.js); a consent not consumed is a 409.
// The configuration is {provider_id, model_id} of the consent's operation. Both routes verify
// the device signature like the consent routes and refuse an intent other than the recorded one.
'use strict';
const { canonical } = require('../canonical');
const { accountOf } = require('../account');
const consents = require('./consents');

const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/providers\/consents\/([^/]+)\/(local-result-policy|local-retained-state)$/;

function configurationOf(intent) {
  const operation = intent.operation && typeof intent.operation === 'object' ? intent.operation : {};
  return { provider_id: operation.provider_id ?? null, model_id: operation.model_id ?? null };
}

function handle({ state, req, url, body, json, parseJson }) {
  const match = kRoute.exec(url.pathname);
  if (!match) return false;
  if (!accountOf(state, req)) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  if (req.method !== 'POST') {
    json(405, { error: 'method' });
    return true;
  }
  const [, tenant, workspace, id, which] = match;
  const own = state.consents;
  const proof = parseJson(body);
  const keys = proof && typeof proof === 'object' ? Object.keys(proof).sort() : [];
  const intent = proof && proof.intent;
  if (keys.join(',') !== 'intent,signature' || typeof proof.signature !== 'string' ||
      !intent || typeof intent !== 'object' || intent.tenant_id !== tenant ||
      intent.workspace_id !== workspace || intent.consent_id !== id) {
    json(400, { error: 'invalid_consent' });
    return true;
  }
  const text = canonical(intent);
  const publicKey = consents.publicKeyOf(state, intent);
  if (text === null || typeof publicKey !== 'string' ||
      !consents.verify(publicKey, consents.kDomain + text, proof.signature)) {
    json(403, { error: 'signature' });
    return true;
  }
  const record = own.records.get(id);
  if (!record || canonical(record.intent) !== text) {
    json(404, { error: 'not_found' });
    return true;
  }
  if (which === 'local-result-policy') {
    if (record.state === 'consumed') {
      json(200, require('./live_policy').statement(state, tenant, workspace, record, accountOf(state, req)));
      return true;
    }
    if (record.state === 'recorded') {
      const now = own.now === undefined ? Math.floor(Date.now() / 1000) : own.now;
      record.state = 'consumed';
      record.closed_at = Math.max(now, record.recorded_at);
    }
    if (record.state !== 'consumed') {
      json(409, { error: 'not_recorded' });
      return true;
    }
    json(200, { consent: record });
    return true;
  }
  if (record.state !== 'consumed') {
    json(409, { error: 'not_consumed' });
    return true;
  }
  json(200, {
    kind: 'retained_local_original',
    dispatch_authorized: false,
    configuration: configurationOf(intent),
    consumed_digest: consents.digest(record),
  });
  return true;
}

module.exports = { handle };
