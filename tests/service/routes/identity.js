// Device, session, target and policy routes of the local hosted-service stand-in.
//
// Every device signature is checked here on its own terms: the canonical text is rebuilt by
// this file's own writer from the JSON that arrived (or from the challenge this service
// issued), and the Ed25519 signature is verified with node:crypto against the public key that
// the service holds. Nothing of the application's code takes part in the check.
//
// Routes (under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   GET  (the scope path)     -> {workspace: {schema_version, tenant_id, workspace_id, role, name}}
//   POST devices/challenge    {schema_version, public_key, algorithm} -> {challenge}
//   POST devices              {schema_version, challenge_id, signature} -> {device}
//   GET  devices              -> {devices: [...]}
//   POST sessions             {binding, signature} -> {session}
//   GET  sessions             -> {sessions: [...]} the workspace's registered sessions
//   GET  sessions/{id}/target -> the session's current target
//   GET  policies             -> {published: {revision_id, generation, digest}}
//   POST proposal-requests    {request, signature} -> {accepted: true, request_id}; kept for the
//                             review entries of routes/commands.js
// Test controls (server.js hands "/__control/identity/…" here):
//   POST /__control/identity/overrides  members that change what the routes answer next:
//        workspace, challenge, device, devices, session, sessions, target, policies (merged
//        into the record, or into the list reply for devices and sessions;
//        "$delete": [keys] removes members; a non-object replaces the record), challenge_ttl,
//        now (the service's clock, UNIX seconds)
//   GET  /__control/identity/log        every signature check made so far: {kind, text, ok}
// The server's own reset forgets all of it.
'use strict';
const crypto = require('node:crypto');
const { canonical: canonicalOrNull, tryParse } = require('../canonical');
const { accountOf } = require('../account');
const { recordIntent } = require('./audit_trail');

const kDomain = 'orvex-command-review-request-v1';
const kScopePath = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)(\/.*)?$/;
const kOwnRoutes = [/^$/, /^\/devices(\/challenge)?$/, /^\/sessions(\/[^/]+\/target)?$/, /^\/policies$/,
                    /^\/proposal-requests$/];

// The service's own canonical writer (canonical.js), never the application's.
function canonical(value) {
  const text = canonicalOrNull(value);
  if (text === null) throw new Error('no canonical text');
  return text;
}

function verifyEd25519(publicKeyText, text, signatureText) {
  try {
    const raw = Buffer.from(publicKeyText, 'base64url');
    const signature = Buffer.from(signatureText, 'base64url');
    if (raw.length !== 32 || raw.toString('base64url') !== publicKeyText) return false;
    if (signature.length !== 64 || signature.toString('base64url') !== signatureText) return false;
    const key = crypto.createPublicKey({
      key: {kty: 'OKP', crv: 'Ed25519', x: publicKeyText},
      format: 'jwk',
    });
    return crypto.verify(null, Buffer.from(text, 'utf8'), key, signature);
  } catch (e) {
    return false;
  }
}

function exactKeys(value, keys) {
  return (
    value !== null &&
    typeof value === 'object' &&
    !Array.isArray(value) &&
    Object.keys(value).length === keys.length &&
    keys.every((k) => Object.prototype.hasOwnProperty.call(value, k))
  );
}

function merge(target, changes) {
  for (const [k, v] of Object.entries(changes || {})) {
    if (v === undefined) {
      delete target[k];
    } else if (v && typeof v === 'object' && !Array.isArray(v) && target[k] &&
               typeof target[k] === 'object' && !Array.isArray(target[k])) {
      merge(target[k], v);
    } else {
      target[k] = v;
    }
  }
  return target;
}

// Applies an override member: a value replaces, {"$delete": [...]} removes members first.
function applyOverride(record, override) {
  if (override === undefined) return record;
  if (override === null || typeof override !== 'object' || Array.isArray(override)) {
    return override;
  }
  const copy = JSON.parse(JSON.stringify(record));
  for (const key of override.$delete || []) delete copy[key];
  const rest = Object.assign({}, override);
  delete rest.$delete;
  return merge(copy, rest);
}

function createState() {
  return {
    challenges: new Map(),  // challenge_id -> {challenge, used}
    devices: [],
    sessions: new Map(),  // session_id -> {session, target}
    idempotency: new Map(),  // idempotency_key -> session_id
    // tenant/workspace -> the id of the workspace's accepted source revision, which every
    // session target of the workspace is bound to (GET {scope}/targets lists its facts)
    acceptedRevisions: new Map(),
    policies: new Map(),  // "tenant/workspace" -> reply
    proposals: [],  // accepted signed proposal requests: {request, owner_id}
    overrides: {},
    log: [],
  };
}

// `record` takes what the service did that its audit trail of server intents records.
function routes(state, record = () => {}) {
  const now = () =>
    state.overrides.now === undefined ? Math.floor(Date.now() / 1000) : state.overrides.now;
  const json = (status, body) => ({status, body});
  const denied = (status, error) => json(status, {error});

  function check(kind, publicKey, text, signature) {
    const ok = verifyEd25519(publicKey, text, signature);
    state.log.push({kind, text, ok});
    return ok;
  }

  function policiesFor(tenant, workspace) {
    const key = tenant + '/' + workspace;
    if (!state.policies.has(key)) {
      state.policies.set(key, {
        published: {
          revision_id: crypto.randomUUID(),
          generation: 1,
          digest: crypto.createHash('sha256').update(key).digest('hex'),
        },
      });
    }
    return state.policies.get(key);
  }

  function activeDevice(tenant, workspace, deviceId, ownerId) {
    return state.devices.find(
        (d) => d.tenant_id === tenant && d.workspace_id === workspace &&
            d.device_id === deviceId && d.owner_id === ownerId && d.status === 'active');
  }

  function scoped(method, tenant, workspace, rest, body, user) {
    const o = state.overrides;
    if (method === 'GET' && rest === '') {
      // The signed-in user owns every workspace here; tests change the role by override.
      const record = {
        schema_version: 1,
        tenant_id: tenant,
        workspace_id: workspace,
        role: 'owner',
        name: 'Workspace ' + workspace,
      };
      return json(200, {workspace: applyOverride(record, o.workspace)});
    }
    if (method === 'GET' && rest === '/sessions') {
      const sessions = [...state.sessions.values()]
          .map((entry) => entry.session)
          .filter((s) => s.tenant_id === tenant && s.workspace_id === workspace);
      return json(200, applyOverride({sessions}, o.sessions));
    }
    if (method === 'POST' && rest === '/devices/challenge') {
      if (!exactKeys(body, ['schema_version', 'public_key', 'algorithm']) ||
          body.schema_version !== 1 || body.algorithm !== 'Ed25519' ||
          typeof body.public_key !== 'string' ||
          Buffer.from(body.public_key, 'base64url').length !== 32) {
        return denied(400, 'invalid_challenge_request');
      }
      const challenge = {
        schema_version: 1,
        kind: 'device_enrollment',
        tenant_id: tenant,
        workspace_id: workspace,
        challenge_id: crypto.randomUUID(),
        device_id: crypto.randomUUID(),
        owner_id: user.id,
        public_key: body.public_key,
        algorithm: 'Ed25519',
        nonce: crypto.randomUUID(),
        expires_at: now() + (o.challenge_ttl === undefined ? 60 : o.challenge_ttl),
      };
      // What was sent is what was issued: a changed challenge is checked as it was sent.
      const issued = applyOverride(challenge, o.challenge);
      if (issued && typeof issued.challenge_id === 'string') {
        state.challenges.set(issued.challenge_id, {challenge: issued, used: false});
      }
      return json(200, {challenge: issued});
    }
    if (method === 'POST' && rest === '/devices') {
      if (!exactKeys(body, ['schema_version', 'challenge_id', 'signature']) ||
          body.schema_version !== 1) {
        return denied(400, 'invalid_enrollment');
      }
      const issued = state.challenges.get(body.challenge_id);
      if (!issued || issued.used) return denied(404, 'unknown_challenge');
      const c = issued.challenge;
      if (c.tenant_id !== tenant || c.workspace_id !== workspace || c.owner_id !== user.id) {
        return denied(403, 'challenge_scope_mismatch');
      }
      if (now() >= c.expires_at) return denied(410, 'challenge_expired');
      // The challenge as issued, never as the client echoes it, so that its own reading
      // cannot change what is signed.
      if (!check('challenge', c.public_key, canonical(c), body.signature)) {
        return denied(400, 'invalid_signature');
      }
      issued.used = true;
      const device = {
        schema_version: 1,
        tenant_id: tenant,
        workspace_id: workspace,
        device_id: c.device_id,
        owner_id: c.owner_id,
        public_key: c.public_key,
        algorithm: 'Ed25519',
        status: 'active',
        created_at: now(),
      };
      state.devices.push(device);
      return json(200, {device: applyOverride(device, o.device)});
    }
    if (method === 'GET' && rest === '/devices') {
      const devices = state.devices.filter(
          (d) => d.tenant_id === tenant && d.workspace_id === workspace);
      return json(200, applyOverride({devices}, o.devices));
    }
    if (method === 'POST' && rest === '/sessions') {
      if (!exactKeys(body, ['binding', 'signature'])) return denied(400, 'invalid_session');
      const b = body.binding;
      const keys = ['schema_version', 'kind', 'tenant_id', 'workspace_id', 'owner_id',
                    'device_id', 'session_id', 'idempotency_key', 'issued_at', 'label'];
      if (!exactKeys(b, keys) || b.schema_version !== 1 || b.kind !== 'session_binding' ||
          b.tenant_id !== tenant || b.workspace_id !== workspace || b.owner_id !== user.id) {
        return denied(400, 'invalid_binding');
      }
      const device = activeDevice(tenant, workspace, b.device_id, user.id);
      if (!device) return denied(403, 'device_not_enrolled');
      if (!check('session_binding', device.public_key, canonical(b), body.signature)) {
        return denied(400, 'invalid_signature');
      }
      if (state.idempotency.has(b.idempotency_key)) {
        const earlier = state.sessions.get(state.idempotency.get(b.idempotency_key));
        return json(200, {session: earlier.session});
      }
      const session = {
        schema_version: 1,
        tenant_id: tenant,
        workspace_id: workspace,
        session_id: b.session_id,
        device_id: b.device_id,
        owner_id: b.owner_id,
        label: b.label,
        state: 'registered',
        created_at: now(),
      };
      const bindingId = crypto.randomUUID();
      const workspaceKey = tenant + '/' + workspace;
      if (!state.acceptedRevisions.has(workspaceKey)) {
        state.acceptedRevisions.set(workspaceKey, crypto.randomUUID());
      }
      const target = {
        status: 'current',
        // The whole accepted target as the policy model reads it, so a command can be decided
        // against it; the binding's generation moves when the target changes.
        target: {scope: {tenant_id: tenant, workspace_id: workspace}, revision_id: bindingId,
                 asset_id: 'asset-' + b.session_id,
                 endpoint: 'https://session-' + b.session_id + '.quillspan.test/',
                 accepted: true, classification: 'development'},
        binding: {
          generation: 1,
          tenant_id: tenant,
          workspace_id: workspace,
          device_id: b.device_id,
          session_id: b.session_id,
          owner_id: b.owner_id,
          binding_id: bindingId,
          accepted_revision_id: state.acceptedRevisions.get(workspaceKey),
          asset_id: 'asset-' + b.session_id,
          endpoint: 'https://session-' + b.session_id + '.quillspan.test/',
        },
      };
      state.sessions.set(b.session_id, {session, target});
      state.idempotency.set(b.idempotency_key, b.session_id);
      record({tenant_id: tenant, workspace_id: workspace, actor_id: user.id,
              device_id: b.device_id, action: 'session_registered', subject_id: b.session_id,
              subject: session, occurred_at: session.created_at});
      return json(200, {session: applyOverride(session, o.session)});
    }
    const targetRoute = /^\/sessions\/([^/]+)\/target$/.exec(rest);
    if (method === 'GET' && targetRoute) {
      const found = state.sessions.get(targetRoute[1]);
      if (!found || found.session.tenant_id !== tenant ||
          found.session.workspace_id !== workspace) {
        return denied(404, 'unknown_session');
      }
      return json(200, applyOverride(found.target, o.target));
    }
    if (method === 'GET' && rest === '/policies') {
      return json(200, applyOverride(policiesFor(tenant, workspace), o.policies));
    }
    if (method === 'POST' && rest === '/proposal-requests') {
      if (!exactKeys(body, ['request', 'signature'])) return denied(400, 'invalid_proposal');
      const r = body.request;
      if (!r || typeof r !== 'object' || r.tenant_id !== tenant || r.workspace_id !== workspace) {
        return denied(400, 'invalid_proposal');
      }
      const device = activeDevice(tenant, workspace, r.device_id, user.id);
      if (!device) return denied(403, 'device_not_enrolled');
      if (!check('proposal', device.public_key, kDomain + '\n' + canonical(r), body.signature)) {
        return denied(400, 'invalid_signature');
      }
      state.proposals.push({request: r, owner_id: user.id});
      return json(200, {accepted: true, request_id: r.request_id});
    }
    return undefined;
  }

  return {scoped, json, denied};
}

// The device, session, target, policy and proposal routes; false for any other path.
function handle({ state, req, url, body, json }) {
  const m = kScopePath.exec(url.pathname);
  if (!m) return false;
  const rest = m[3] === undefined ? '' : m[3];
  // The scope path itself is only the workspace record's GET; other methods echo as before.
  if (rest === '' && req.method !== 'GET') return false;
  if (!kOwnRoutes.some((route) => route.test(rest))) return false;
  const r = routes(state.identity, (intent) => recordIntent(state, intent));
  let answer;
  const user = accountOf(state, req);
  if (!user) {
    answer = r.denied(401, 'unauthenticated');
  } else {
    let value;
    if (body.length) {
      const parsed = tryParse(body.toString('utf8'));
      if (!parsed) {
        json(400, { error: 'invalid_json' });
        return true;
      }
      value = parsed.value;
    }
    answer = r.scoped(req.method, decodeURIComponent(m[1]), decodeURIComponent(m[2]), rest,
                      value, user);
  }
  if (answer === undefined) return false;
  json(answer.status, answer.body);
  return true;
}

// "/__control/identity/…"; false for any other control route.
function control({ state, req, body, json, parseJson }, route) {
  if (req.method === 'POST' && route === '/identity/overrides') {
    state.identity.overrides = Object.assign({}, state.identity.overrides, parseJson(body) || {});
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'GET' && route === '/identity/log') {
    json(200, { log: state.identity.log });
    return true;
  }
  return false;
}

module.exports = { createState, handle, control, canonical, verifyEd25519 };
