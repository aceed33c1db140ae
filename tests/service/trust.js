'use strict';
// The signed policy documents the hosted service publishes: trust manifests, policy bundles and
// sync statements, with the device's trust high-water record they are checked against. Builders
// fill every member in its declared order from a few given ones.
//
//   const m = manifest({ scope, version: 2, keys: { 'policy-1': key.publicKeyHex }, now });
//   const env = envelope(root, TRUST_DOMAIN, m);

const { digest } = require('./canonical');

const TRUST_DOMAIN = 'orvex-policy-trust-v1';
const BUNDLE_DOMAIN = 'orvex-policy-bundle-v1';
const SYNC_DOMAIN = 'orvex-policy-sync-v1';

const EVALUATOR = 'cedar-4.12.0';
const SCHEMA = 'orvex-boundary-1';

const DAY = 86400;

function scope(tenant_id, workspace_id) {
  return { tenant_id, workspace_id };
}

// A manifest valid from an hour before `now` for 30 days.
function manifest({ scope: s, version = 1, keys, now, issued_at, activates_at, expires_at, kind = 'policy_trust' }) {
  const issued = issued_at ?? now - 3600;
  return {
    kind,
    scope: s,
    version,
    issued_at: issued,
    activates_at: activates_at ?? issued,
    expires_at: expires_at ?? issued + 30 * DAY,
    keys,
  };
}

// A bundle active from an hour before `now` for 30 days.
function bundle({
  scope: s,
  revision = 1,
  publication_id = `publication-${revision}`,
  candidate_digest = 'c'.repeat(64),
  evaluator = EVALUATOR,
  schema = SCHEMA,
  normalization_version = 1,
  policy_source = 'permit(principal, action, resource);',
  now,
  issued_at,
  activates_at,
  expires_at,
  kind = 'policy_bundle',
}) {
  const issued = issued_at ?? now - 3600;
  return {
    kind,
    scope: s,
    revision,
    publication_id,
    candidate_digest,
    evaluator,
    schema,
    normalization_version,
    policy_source,
    issued_at: issued,
    activates_at: activates_at ?? issued,
    expires_at: expires_at ?? issued + 30 * DAY,
  };
}

// A sync statement issued at `now` for 60 seconds. With `forBundle` it names that bundle's
// revision and digest.
function sync({
  scope: s,
  actor_id = 'user-1',
  device_id = 'device-1',
  nonce = 'nonce-1',
  trust_version = 1,
  revision,
  bundle_digest,
  forBundle,
  device_status = 'active',
  policy_status = 'current',
  now,
  issued_at,
  expires_at,
  kind = 'policy_sync',
}) {
  const issued = issued_at ?? now;
  return {
    kind,
    scope: s,
    actor_id,
    device_id,
    nonce,
    trust_version,
    revision: revision ?? (forBundle ? forBundle.revision : 0),
    bundle_digest: bundle_digest !== undefined ? bundle_digest : forBundle ? digest(forBundle) : null,
    device_status,
    policy_status,
    issued_at: issued,
    expires_at: expires_at ?? issued + 60,
  };
}

// The high-water record of a workspace never synchronised.
function initialState(s) {
  return {
    scope: s,
    trust_version: 0,
    trust_digest: null,
    revision: 0,
    bundle_digest: null,
    revoked_through: 0,
    last_server_time: 0,
  };
}

module.exports = {
  TRUST_DOMAIN,
  BUNDLE_DOMAIN,
  SYNC_DOMAIN,
  EVALUATOR,
  SCHEMA,
  scope,
  manifest,
  bundle,
  sync,
  initialState,
};
