// The provider registry route of the local hosted-service stand-in.
//
// Route (signed in):
//   GET /api/terminal/tenants/{tenant}/workspaces/{workspace}/providers -> the registry
// Test controls (server.js hands "/__control/providers" here):
//   POST /__control/providers {"registry"?: value, "bump"?: true}
//        "registry" replaces the registry every workspace answers with (any JSON value, so
//        tests can serve broken ones); "bump" adds one to its generation.
//   GET  /__control/providers the registry as it stands
// Replies that are not JSON or too large are made with the server's scripted replies.
// The server's own reset forgets all of it.
'use strict';
const { accountOf } = require('../account');

const kProvidersPath = /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/providers$/;

function createState() {
  return { registry: { providers: [], generation: 1 } };
}

function handle({ state, req, url, json }) {
  if (req.method !== 'GET' || !kProvidersPath.test(url.pathname)) return false;
  if (!accountOf(state, req)) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  json(200, state.providers.registry);
  return true;
}

function control({ state, req, url, body, json, parseJson }) {
  if (url.pathname !== '/__control/providers') return false;
  if (req.method === 'GET') {
    json(200, state.providers.registry);
    return true;
  }
  const value = parseJson(body) || {};
  if (Object.prototype.hasOwnProperty.call(value, 'registry'))
    state.providers.registry = value.registry;
  if (value.bump) state.providers.registry.generation += 1;
  json(200, state.providers.registry);
  return true;
}

module.exports = { createState, handle, control };
