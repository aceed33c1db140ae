// The provider consent routes of the local hosted-service stand-in.
//
// A consent is the device-signed acknowledgement of one exact AI request. The signature is
// checked here on its own terms: the message "orvex-provider-consent-intent-v1\n" + canonical
// intent is rebuilt with this service's canonical writer (canonical.js) and verified with
// node:crypto against the device's public key; both digests of the record are this service's own.
//
// Routes (signed in; under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   POST providers/consents               {intent, signature} -> {consent}
//   GET  providers/consents/{id}          -> {consent}
//   POST providers/consents/{id}/revoke   {intent, signature} -> {consent} (state "revoked")
//   POST providers/consents/{id}/policy   {intent, signature} -> the policy preflight:
//        {consent, request, authority, trust, receipt, configuration, expires_at,
//         egress_authorized: false, upstream_verified: false}. The trust manifest is the
//        workspace's current one (routes/policy.js), the authority is signed with its trust key
//        for the consent's one provider route, the session's target (see "targets") and the
//        published bundle, and the receipt is this service's own boundary evaluation
//        (boundary.js, Cedar through the official WebAssembly build). A "Deny" answers with the
//        consent and request only. The allow lasts 60 seconds at most.
// The consent record: {intent, intent_digest, operation_digest, state, recorded_at, closed_at,
// egress_authorized: false, upstream_verified: false}.
// Test controls (server.js hands "/__control/consents" here):
//   POST /__control/consents {"keys"?: {device_id: public key (base64url)},
//                             "next"?: members merged into the next record answered
//                                      ("$delete": [keys] removes members),
//                             "now"?: the service's clock (UNIX seconds),
//                             "targets"?: {session_id: the authority target of that session},
//                             "session_targets"?: true: a session without a target given above
//                                         has the one its registration made (routes/identity.js),
//                                         as the hosted service reads it (scripts/run),
//                             "preflight"?: members merged into the next preflight answered
//                                           ("$delete" as for "next"),
//                             "consume"?: consent id: a recorded consent turns "consumed", as
//                                         the send of its request would leave it,
//                             "publish_after_policy"?: {policy_source?}: the next policy
//                                         preflight answered is followed by a newly published
//                                         workspace policy,
//                             "enrolment_after_read"?: {public_key?, status?, removed?}: the
//                                         next consent record answered to a GET is followed by
//                                         this change to the enrolment of the device that
//                                         signed it, as a re-enrolment with another key or a
//                                         revocation elsewhere would leave it (members merged
//                                         into the device record; "removed" drops it)}
//   GET  /__control/consents  {records: [...], checks: [{device_id, ok}]}
// A POST whose intent names a device without a known key is not handled here (the terminal
// echo answers it). The server's own reset forgets all of it.
'use strict';
const crypto = require('node:crypto');
const { canonical } = require('../canonical');
const { accountOf } = require('../account');

const kDomain = 'orvex-provider-consent-intent-v1\n';
const kScope = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/providers\/consents(?:\/([^/]+)(\/revoke|\/policy)?)?$/;
const policyRoutes = require('./policy');
const boundary = require('../boundary');
const policyRecords = require('../policy');
const { testKey, envelope } = require('../sign');
const trust = require('../trust');
const kAuthorityDomain = 'orvex-policy-authority-v1';

function createState() {
  return {
    keys: {}, records: new Map(), next: null, now: undefined, checks: [], targets: {},
    sessionTargets: false, preflight: null, publishAfterPolicy: null, enrolmentAfterRead: null,
  };
}

function digest(value) {
  const text = canonical(value);
  if (text === null) return null;
  return crypto.createHash('sha256').update(text, 'utf8').digest('hex');
}

function verify(publicKeyText, message, signatureText) {
  try {
    const signature = Buffer.from(signatureText, 'base64url');
    if (signature.length !== 64 || signature.toString('base64url') !== signatureText) return false;
    const key = crypto.createPublicKey({
      key: { kty: 'OKP', crv: 'Ed25519', x: publicKeyText },
      format: 'jwk',
    });
    return crypto.verify(null, Buffer.from(message, 'utf8'), key, signature);
  } catch (e) {
    return false;
  }
}

// The device's public key: one given by a test, or the active enrolled device of the actor.
function publicKeyOf(state, intent) {
  const own = state.consents.keys[intent.device_id];
  if (own) return own;
  const devices = (state.identity && state.identity.devices) || [];
  const device = devices.find(
      (d) => d.tenant_id === intent.tenant_id && d.workspace_id === intent.workspace_id &&
          d.device_id === intent.device_id && d.owner_id === intent.actor_id &&
          d.status === 'active');
  return device && device.public_key;
}

function merged(record, next) {
  if (next === null || next === undefined) return record;
  if (typeof next !== 'object' || Array.isArray(next)) return next;
  const out = { ...record, ...next };
  for (const key of next.$delete || []) delete out[key];
  delete out.$delete;
  return out;
}

// The preflight of one recorded consent, signed and evaluated by this service.
function preflight(state, tenant, workspace, record, user) {
  const intent = record.intent;
  const operation = intent.operation;
  const request = { schema_version: 1, operation, prior_digest: null };
  const refusal = (receipt) => ({
    consent: record, request, authority: null, trust: null, receipt, configuration: null,
    expires_at: null, egress_authorized: false, upstream_verified: false,
  });
  const registered = state.consents.sessionTargets && state.identity &&
      state.identity.sessions.get(intent.session_id);
  const target = state.consents.targets[intent.session_id] ||
      (registered ? registered.target.target : undefined);
  if (!target || !operation || typeof operation !== 'object') return refusal(boundary.deny('invalid_input'));
  const w = policyRoutes.workspaceOf(state, tenant, workspace);
  const now = policyRoutes.clock(state.policy);
  const manifest = w.manifests.get(w.trustVersion);
  const revision = policyRoutes.published(state.identity, tenant, workspace).generation;
  const bundle = w.bundles.get(revision);
  const expires = Math.min(now + 60, intent.expires_at, bundle.expires_at, manifest.expires_at);
  const authority = policyRecords.authority({
    schema: bundle.schema,
    evaluator: bundle.evaluator,
    normalization_version: bundle.normalization_version,
    scope: w.scope,
    actor_id: user.id,
    device_id: intent.device_id,
    now,
    expires_at: expires,
    policy_revision: bundle.revision,
    policy_source: bundle.policy_source,
    target,
    adapter: null,
    providers: [{
      provider_id: operation.provider_id,
      model_id: operation.model_id,
      endpoint: operation.endpoint,
      upstream: operation.upstream,
      redirects: [],
      classifications: ['restricted'],
    }],
    consent: {
      operation_digest: digest(operation),
      redacted_content_digest: intent.payload_digest,
      expires_at: intent.expires_at,
    },
  });
  const signer = testKey(policyRoutes.signerName(w.trustVersion));
  const signed = envelope(signer, kAuthorityDomain, authority);
  const receipt = boundary.evaluate({
    scope: w.scope,
    actor_id: user.id,
    device_id: intent.device_id,
    now,
    minimum_policy_revision: bundle.revision,
    authority_keys: policyRoutes.signerKeys(w.trustVersion),
  }, signed, request);
  if (receipt.application_decision !== 'Allow') return refusal(receipt);
  return {
    consent: record,
    request,
    authority: signed,
    trust: envelope(testKey(policyRoutes.kRootKey), trust.TRUST_DOMAIN, manifest),
    receipt,
    configuration: { version: 1, digest: crypto.createHash('sha256').update(bundle.policy_source).digest('hex') },
    expires_at: expires,
    egress_authorized: false,
    upstream_verified: false,
  };
}

// Changes the enrolment of the device that signed `intent` in the identity routes' list.
function changeEnrolment(state, intent, change) {
  const devices = (state.identity && state.identity.devices) || [];
  const index = devices.findIndex(
      (d) => d.tenant_id === intent.tenant_id && d.workspace_id === intent.workspace_id &&
          d.device_id === intent.device_id);
  if (index < 0) return;
  if (change.removed) {
    devices.splice(index, 1);
    return;
  }
  for (const key of ['public_key', 'status']) {
    if (typeof change[key] === 'string') devices[index][key] = change[key];
  }
}

function applyNext(state, record) {
  const next = state.consents.next;
  state.consents.next = null;
  return merged(record, next);
}

function handle({ state, req, url, body, json, parseJson }) {
  const match = kScope.exec(url.pathname);
  if (!match) return false;
  // A proof from a device this service holds no key for is left to the terminal echo
  // (server.js), which tests of the client's request shapes rely on.
  if (req.method === 'POST') {
    const sent = parseJson(body);
    const sentIntent = sent && typeof sent === 'object' ? sent.intent : null;
    if (!sentIntent || typeof sentIntent !== 'object' || !publicKeyOf(state, sentIntent)) return false;
  }
  if (!accountOf(state, req)) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const [, tenant, workspace, id, revoke] = match;
  const own = state.consents;
  const now = own.now === undefined ? Math.floor(Date.now() / 1000) : own.now;
  if (req.method === 'GET' && id && !revoke) {
    const record = own.records.get(id);
    if (!record) json(404, { error: 'not_found' });
    else json(200, { consent: applyNext(state, record) });
    if (record && own.enrolmentAfterRead) {
      changeEnrolment(state, record.intent, own.enrolmentAfterRead);
      own.enrolmentAfterRead = null;
    }
    return true;
  }
  if (req.method !== 'POST') {
    json(405, { error: 'method' });
    return true;
  }
  const proof = parseJson(body);
  const keys = proof && typeof proof === 'object' ? Object.keys(proof).sort() : [];
  const intent = proof && proof.intent;
  if (keys.join(',') !== 'intent,signature' || typeof proof.signature !== 'string' ||
      !intent || typeof intent !== 'object' || intent.kind !== 'provider_consent' ||
      intent.tenant_id !== tenant || intent.workspace_id !== workspace) {
    json(400, { error: 'invalid_consent' });
    return true;
  }
  const text = canonical(intent);
  const publicKey = publicKeyOf(state, intent);
  const ok = text !== null && typeof publicKey === 'string' &&
      verify(publicKey, kDomain + text, proof.signature);
  own.checks.push({ device_id: intent.device_id, ok });
  if (!ok) {
    json(403, { error: 'signature' });
    return true;
  }
  const consentId = intent.consent_id;
  if (revoke === '/policy') {
    const record = own.records.get(id);
    if (!record || consentId !== id || canonical(record.intent) !== text) {
      json(404, { error: 'not_found' });
      return true;
    }
    const answer = merged(preflight(state, tenant, workspace, record, accountOf(state, req)), own.preflight);
    own.preflight = null;
    json(200, answer);
    if (own.publishAfterPolicy) {
      const next = own.publishAfterPolicy;
      own.publishAfterPolicy = null;
      policyRoutes.publishNext(state, tenant, workspace, next.policy_source);
    }
    return true;
  }
  if (revoke) {
    const record = own.records.get(id);
    if (!record || consentId !== id) {
      json(404, { error: 'not_found' });
      return true;
    }
    record.state = 'revoked';
    record.closed_at = Math.max(now, record.recorded_at);
    json(200, { consent: applyNext(state, record) });
    return true;
  }
  const issued = Number.isSafeInteger(intent.issued_at) ? intent.issued_at : now;
  const record = {
    intent,
    intent_digest: digest(intent),
    operation_digest: digest(intent.operation === undefined ? null : intent.operation),
    state: 'recorded',
    recorded_at: Math.max(now, issued),
    closed_at: null,
    egress_authorized: false,
    upstream_verified: false,
  };
  if (typeof consentId === 'string') own.records.set(consentId, record);
  json(200, { consent: applyNext(state, record) });
  return true;
}

function control({ state, req, body, json, parseJson }, route) {
  if (route !== '/consents') return false;
  const own = state.consents;
  if (req.method === 'GET') {
    json(200, { records: [...own.records.values()], checks: own.checks });
    return true;
  }
  const value = parseJson(body) || {};
  if (value.keys) Object.assign(own.keys, value.keys);
  if (Object.prototype.hasOwnProperty.call(value, 'next')) own.next = value.next;
  if (Object.prototype.hasOwnProperty.call(value, 'now')) own.now = value.now;
  if (value.targets) Object.assign(own.targets, value.targets);
  if (typeof value.session_targets === 'boolean') own.sessionTargets = value.session_targets;
  if (Object.prototype.hasOwnProperty.call(value, 'preflight')) own.preflight = value.preflight;
  if (value.publish_after_policy && typeof value.publish_after_policy === 'object') {
    own.publishAfterPolicy = value.publish_after_policy;
  }
  if (value.enrolment_after_read && typeof value.enrolment_after_read === 'object') {
    own.enrolmentAfterRead = value.enrolment_after_read;
  }
  if (typeof value.consume === 'string') {
    const record = own.records.get(value.consume);
    if (!record || record.state !== 'recorded') {
      json(409, { error: 'not_recorded' });
      return true;
    }
    record.state = 'consumed';
    record.closed_at = Math.max(record.recorded_at, Math.floor(Date.now() / 1000));
  }
  json(200, { ok: true });
  return true;
}

module.exports = { createState, handle, control, digest, verify, publicKeyOf, kDomain, preflight };
