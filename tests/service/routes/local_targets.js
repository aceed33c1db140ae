// The local AI setup routes of the local hosted-service stand-in: provider registry changes and
// the local target that binds a registered session to the app-owned local runtime.
//
// Routes (signed in, under /api/terminal/tenants/{tenant}/workspaces/{workspace}):
//   POST providers   {schema_version: 1, previous_generation, providers} -> the new registry;
//                    previous_generation must be the current generation (null while it is 0)
//   GET  sessions/{id}                    -> the session's local-target record, or
//                                            {status: "unbound"} while none is bound
//   POST sessions/{id}/local-target       {schema_version: 2, device_id, previous_binding_id}
//                                         -> the new record {binding, target, status: "current"}
//   GET  sessions/{id}/local-target/{device} -> the record (404 while unbound or another device)
// Test controls (server.js hands "/__control/local-targets" here):
//   POST /__control/local-targets {"rebind_after"?: n}  after n more session reads, the
//        session is bound again (as someone else would), so later reads see a new binding
//   GET  /__control/local-targets {writes: [{route, body}], bound: {session id: record}}
// The server's own reset forgets all of it.
'use strict';
const crypto = require('node:crypto');
const { accountOf } = require('../account');

const kScope = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)(\/.*)$/;

function createState() {
  return { bound: new Map(), writes: [], rebindAfter: null };
}

function exactKeys(value, keys) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) &&
      Object.keys(value).length === keys.length && keys.every((k) => k in value);
}

function bind(found, generation) {
  const s = found.session;
  const bindingId = crypto.randomUUID();
  return {
    binding: {
      schema_version: 2, kind: 'local_shell', tenant_id: s.tenant_id, workspace_id: s.workspace_id,
      binding_id: bindingId, session_id: s.session_id, device_id: s.device_id,
      owner_id: s.owner_id, generation, created_at: Math.floor(Date.now() / 1000),
    },
    target: {
      schema_version: 2, kind: 'local_shell',
      scope: { tenant_id: s.tenant_id, workspace_id: s.workspace_id },
      binding_id: bindingId, generation, actor_id: s.owner_id, device_id: s.device_id,
      session_id: s.session_id, classification: 'development',
    },
    status: 'current',
  };
}

function handle({ state, req, url, body, json }) {
  const m = kScope.exec(url.pathname);
  if (!m) return false;
  const [, tenant, workspace, rest] = m;
  const own = state.localTargets;
  const sessionRoute = /^\/sessions\/([^/]+)(\/local-target(?:\/([^/]+))?)?$/.exec(rest);
  const providersWrite = req.method === 'POST' && rest === '/providers';
  if (!providersWrite && !(sessionRoute && (sessionRoute[2] || req.method === 'GET')))
    return false;
  if (!accountOf(state, req)) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  let value = null;
  if (req.method === 'POST') {
    try {
      value = JSON.parse(body.toString('utf8'));
    } catch {
      json(400, { error: 'invalid_json' });
      return true;
    }
  }
  if (providersWrite) {
    const registry = state.providers.registry;
    const expected = registry.generation === 0 ? null : registry.generation;
    if (!exactKeys(value, ['schema_version', 'previous_generation', 'providers']) ||
        value.schema_version !== 1 || !Array.isArray(value.providers)) {
      json(400, { error: 'invalid_registry_change' });
      return true;
    }
    if (value.previous_generation !== expected) {
      json(409, { error: 'registry_generation_changed' });
      return true;
    }
    own.writes.push({ route: url.pathname, body: value });
    state.providers.registry = { ...registry, providers: value.providers,
      generation: registry.generation + 1 };
    json(200, state.providers.registry);
    return true;
  }
  const [, sessionId, localTarget, device] = sessionRoute;
  const found = state.identity.sessions.get(sessionId);
  if (!found || found.session.tenant_id !== tenant || found.session.workspace_id !== workspace) {
    json(404, { error: 'unknown_session' });
    return true;
  }
  const record = own.bound.get(sessionId);
  if (req.method === 'GET' && !localTarget) {
    json(200, record || { status: 'unbound' });
    if (own.rebindAfter !== null && --own.rebindAfter <= 0) {
      own.rebindAfter = null;
      own.bound.set(sessionId, bind(found, record ? record.binding.generation + 1 : 1));
    }
    return true;
  }
  if (req.method === 'GET' && device) {
    if (!record || device !== found.session.device_id) json(404, { error: 'unbound' });
    else json(200, record);
    return true;
  }
  if (req.method === 'POST' && !device) {
    if (!exactKeys(value, ['schema_version', 'device_id', 'previous_binding_id']) ||
        value.schema_version !== 2 || value.device_id !== found.session.device_id) {
      json(400, { error: 'invalid_local_target' });
      return true;
    }
    const previous = record ? record.binding.binding_id : null;
    if (value.previous_binding_id !== previous) {
      json(409, { error: 'local_target_changed' });
      return true;
    }
    own.writes.push({ route: url.pathname, body: value });
    const made = bind(found, record ? record.binding.generation + 1 : 1);
    own.bound.set(sessionId, made);
    json(200, made);
    return true;
  }
  return false;
}

function control({ state, req, url, body, json, parseJson }) {
  if (url.pathname !== '/__control/local-targets') return false;
  const own = state.localTargets;
  if (req.method === 'POST') {
    const value = parseJson(body) || {};
    if (Number.isInteger(value.rebind_after)) own.rebindAfter = value.rebind_after;
  }
  json(200, { writes: own.writes, bound: Object.fromEntries(own.bound) });
  return true;
}

module.exports = { createState, handle, control };
