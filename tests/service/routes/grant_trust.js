// The grant trust manifest of each workspace of the local hosted-service stand-in: one manifest,
// signed by the grant root "grant-root-1" for the grant key "grant-1", under which every grant
// of the workspace is issued and consumed (command grants, batch targets, runbook grants).
//
// A device keeps the highest grant trust manifest it accepted for a workspace and refuses any
// other manifest of that version, so a workspace must never answer with two manifests of one
// version: whichever kind of grant came second would be refused until the device's store was
// cleared. The manifest is made at the workspace's first grant, valid from an hour before then
// for 30 days, and kept with the rest of the service's state.
'use strict';
const { testKey, envelope } = require('../sign');
const { grantTrust, GRANT_TRUST_DOMAIN } = require('../grants');

const kRoot = 'grant-root-1';
const kGrantKey = 'grant-1';

function stateOf(server) {
  if (!server.grantTrust) server.grantTrust = { workspaces: new Map() };
  return server.grantTrust;
}

// The workspace's manifest {manifest, envelope}, made at `at` (UNIX seconds) if it has none.
function workspaceTrust(server, tenant, workspace, at) {
  const own = stateOf(server);
  const key = tenant + '/' + workspace;
  if (!own.workspaces.has(key)) {
    const grantKey = testKey(kGrantKey);
    const manifest = grantTrust({
      scope: { tenant_id: tenant, workspace_id: workspace },
      keys: { [grantKey.id]: grantKey.publicKeyHex },
      now: at,
    });
    own.workspaces.set(key, { manifest, envelope: envelope(testKey(kRoot), GRANT_TRUST_DOMAIN, manifest) });
  }
  return own.workspaces.get(key);
}

module.exports = { workspaceTrust, kRoot, kGrantKey, stateOf };
