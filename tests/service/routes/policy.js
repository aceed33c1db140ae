// Policy distribution of the local hosted-service stand-in: the signed packet a device's policy
// sync receives, with the service's own verdict on it.
//
// Route (under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   POST policy-distribution/sync  {schema_version: 1, device_id, nonce}
//        -> {trust, bundle, sync, server: {code, usable_policy, expires_at}}
//   The device must be enrolled in the workspace by the signed-in user (any status; the status
//   is what the sync statement reports). The trust manifest is signed by the root key "root-1"
//   (the key a development build trusts), the bundle and sync by the current trust key.
//   The bundle is the workspace's published policy: revision and ids as GET policies gives
//   them (generation, revision_id, digest).
//
// Test controls: POST /__control/policy {tenant_id, workspace_id, ...} with any of
//   publish: {policy_source?}   publishes the next revision (GET policies follows)
//   rotate: true                a new trust manifest version signed for a new trust key
//   serve_revision: N | null    answers with revision N (an older one), freshly bound
//   device_status, policy_status: texts put into the sync statement (null: the real ones)
//   falsify: {member: value}    changes members of the server receipt (null: none)
//   now: N | null               the service's clock, UNIX seconds
// The answer is the workspace's distribution state. The server's reset forgets all of it.
'use strict';
const crypto = require('node:crypto');
const { tryParse, digest } = require('../canonical');
const { testKey, envelope } = require('../sign');
const { accountOf } = require('../account');
const trust = require('../trust');

const kRoute = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/policy-distribution\/sync$/;
const kRootKey = 'root-1';
const DEFAULT_POLICY = 'permit(principal, action, resource) when { context.risk == "observational" };';

function createState() {
  return { workspaces: new Map(), now: null };
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
    Object.keys(value).length === keys.length && keys.every((k) => Object.prototype.hasOwnProperty.call(value, k));
}

function clock(policy) {
  return policy.now === null ? Math.floor(Date.now() / 1000) : policy.now;
}

// The published policy as GET policies reports it (routes/identity.js keeps it per workspace).
function published(identity, tenant, workspace) {
  const key = tenant + '/' + workspace;
  if (!identity.policies.has(key)) {
    identity.policies.set(key, {
      published: {
        revision_id: crypto.randomUUID(),
        generation: 1,
        digest: crypto.createHash('sha256').update(key).digest('hex'),
      },
    });
  }
  return identity.policies.get(key).published;
}

function workspaceOf(state, tenant, workspace) {
  const policy = state.policy;
  const key = tenant + '/' + workspace;
  if (!policy.workspaces.has(key)) {
    const now = clock(policy);
    const scope = trust.scope(tenant, workspace);
    policy.workspaces.set(key, {
      scope,
      created: now,
      trustVersion: 1,
      manifests: new Map([[1, trust.manifest({ scope, version: 1, keys: signerKeys(1), now })]]),
      bundles: new Map(),  // revision -> bundle record as signed
      serveRevision: null,
      deviceStatus: null,
      policyStatus: null,
      falsify: null,
    });
  }
  const w = policy.workspaces.get(key);
  // The bundle of the revision GET policies names, made once so its digest never changes.
  const p = published(state.identity, tenant, workspace);
  if (!w.bundles.has(p.generation)) {
    w.bundles.set(p.generation, trust.bundle({
      scope: w.scope,
      revision: p.generation,
      publication_id: p.revision_id,
      candidate_digest: p.digest,
      policy_source: w.nextSource ?? DEFAULT_POLICY,
      now: clock(policy),
    }));
    w.nextSource = undefined;
  }
  return w;
}

const signerName = (version) => `policy-${version}`;
function signerKeys(version) {
  const key = testKey(signerName(version));
  return { [key.id]: key.publicKeyHex };
}

// The service's own verdict on what it sends, as the device's verification reaches it.
function verdict(manifest, bundle, sync, now) {
  let expires = Math.min(manifest.expires_at, sync.expires_at);
  const decided = (code, usable = false) => ({ code, usable_policy: usable, expires_at: expires });
  if (sync.device_status !== 'active') return decided('device_unavailable');
  if (sync.policy_status === 'revoked') return decided('policy_revoked');
  if (sync.policy_status !== 'current') return decided('policy_missing');
  if (bundle === null) return decided('missing_bundle');
  expires = Math.min(expires, bundle.expires_at);
  if (bundle.issued_at > now || bundle.activates_at > now) return decided('policy_not_active');
  if (bundle.expires_at <= now) return decided('policy_expired');
  return decided('policy_current', true);
}

function sync(state, tenant, workspace, body, user) {
  if (!exactKeys(body, ['schema_version', 'device_id', 'nonce']) || body.schema_version !== 1 ||
      typeof body.device_id !== 'string' || typeof body.nonce !== 'string') {
    return { status: 400, body: { error: 'invalid_sync_request' } };
  }
  const device = state.identity.devices.find((d) =>
    d.tenant_id === tenant && d.workspace_id === workspace && d.device_id === body.device_id &&
    d.owner_id === user.id);
  if (!device) return { status: 403, body: { error: 'device_not_enrolled' } };

  const w = workspaceOf(state, tenant, workspace);
  const now = clock(state.policy);
  const manifest = w.manifests.get(w.trustVersion);
  const signer = testKey(signerName(w.trustVersion));
  const revision = w.serveRevision ?? published(state.identity, tenant, workspace).generation;
  const bundle = w.bundles.get(revision) ?? null;
  const statement = trust.sync({
    scope: w.scope,
    actor_id: user.id,
    device_id: body.device_id,
    nonce: body.nonce,
    trust_version: w.trustVersion,
    revision,
    forBundle: bundle ?? undefined,
    bundle_digest: bundle ? digest(bundle) : null,
    device_status: w.deviceStatus ?? device.status,
    policy_status: w.policyStatus ?? 'current',
    now,
  });
  const server = Object.assign(verdict(manifest, bundle, statement, now), w.falsify || {});
  return {
    status: 200,
    body: {
      trust: envelope(testKey(kRootKey), trust.TRUST_DOMAIN, manifest),
      bundle: bundle ? envelope(signer, trust.BUNDLE_DOMAIN, bundle) : null,
      sync: envelope(signer, trust.SYNC_DOMAIN, statement),
      server,
    },
  };
}

// The sync route; false for any other path.
function handle({ state, req, url, body, json }) {
  const m = kRoute.exec(url.pathname);
  if (!m || req.method !== 'POST') return false;
  const user = accountOf(state, req);
  if (!user) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const parsed = tryParse(body.toString('utf8'));
  if (!parsed) {
    json(400, { error: 'invalid_json' });
    return true;
  }
  const answer = sync(state, decodeURIComponent(m[1]), decodeURIComponent(m[2]), parsed.value, user);
  json(answer.status, answer.body);
  return true;
}

// "/__control/policy"; false for any other control route.
// Publishes the workspace's next policy revision (`source`: its Cedar text, or the default).
function publishNext(state, tenant, workspace, source) {
  const w = workspaceOf(state, tenant, workspace);
  const p = published(state.identity, tenant, workspace);
  p.generation += 1;
  p.revision_id = crypto.randomUUID();
  p.digest = crypto.randomBytes(32).toString('hex');
  w.nextSource = typeof source === 'string' ? source : undefined;
  workspaceOf(state, tenant, workspace);
}

function control({ state, req, body, json, parseJson }, route) {
  if (req.method !== 'POST' || route !== '/policy') return false;
  const c = parseJson(body) || {};
  if (typeof c.now === 'number' || c.now === null) state.policy.now = c.now;
  if (typeof c.tenant_id !== 'string' || typeof c.workspace_id !== 'string') {
    json(200, { now: state.policy.now });
    return true;
  }
  const w = workspaceOf(state, c.tenant_id, c.workspace_id);
  if (c.publish) publishNext(state, c.tenant_id, c.workspace_id, c.publish.policy_source);
  if (c.rotate) {
    w.trustVersion += 1;
    w.manifests.set(w.trustVersion,
      trust.manifest({ scope: w.scope, version: w.trustVersion, keys: signerKeys(w.trustVersion), now: clock(state.policy) }));
  }
  if (c.serve_revision !== undefined) w.serveRevision = c.serve_revision;
  if (c.device_status !== undefined) w.deviceStatus = c.device_status;
  if (c.policy_status !== undefined) w.policyStatus = c.policy_status;
  if (c.falsify !== undefined) w.falsify = c.falsify;
  json(200, {
    revision: published(state.identity, c.tenant_id, c.workspace_id).generation,
    trust_version: w.trustVersion,
    serve_revision: w.serveRevision,
  });
  return true;
}

module.exports = {
  createState, handle, control, verdict, DEFAULT_POLICY, workspaceOf, published, clock, signerName,
  publishNext,
  signerKeys, kRootKey,
};
