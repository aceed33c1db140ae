// The graph-context route of the local hosted-service stand-in: an accepted target revision
// with its facts, and the digest of the revision's canonical text.
//
// Route (signed in):
//   GET /api/terminal/tenants/{tenant}/workspaces/{workspace}/targets/revisions/{revision_id}
//       -> {"revision": {...}, "digest": "<sha256 of canonical(revision)>"}
//   The revision is the one stored for the id by the control below, or a fixed sample revision
//   of the asking workspace: three facts over two assets, listed in descending fact_id order.
// Test controls (server.js hands "/__control/graph" here):
//   POST /__control/graph {"revision_id", "revision"?, "digest"?} stores the revision (any JSON
//        value) answered for that id; "digest" replaces the computed digest.
// Run directly (`node graph.js`) it reads {"tenant_id","workspace_id","revision_id"} on standard
// input and prints the sample response, for tests that hold the reader against this service.
'use strict';
const { digest } = require('../canonical');
const { accountOf } = require('../account');

const kRoute =
  /^\/api\/terminal\/tenants\/([^/]+)\/workspaces\/([^/]+)\/targets\/revisions\/([^/]+)$/;

function createState() {
  return { revisions: new Map() };
}

function fact(scope, id, asset, extra = {}) {
  return {
    schema_version: 1,
    tenant_id: scope.tenant_id,
    workspace_id: scope.workspace_id,
    fact_id: id,
    plan_id: 'plan.1',
    inventory_revision_id: '5f0c8d2e-1a3b-4c5d-8e9f-a0b1c2d3e4f5',
    asset_id: asset,
    predicate: 'endpoint',
    value: `https://${asset}.internal:8443`,
    state: 'observed',
    basis: 'observed',
    provenance: {
      source_id: 'scanner:7',
      content_digest: '0'.repeat(64),
      authority: 'observation',
      source_ids: ['plan.1', 'ticket-42'],
    },
    classification: 'internal',
    environment: 'production',
    confidence_basis_points: 9000,
    effective_at: 1700000000,
    accepted_by: 'operator-1',
    supersedes_id: null,
    ...extra,
  };
}

function sampleRevision(scope, revisionId) {
  return {
    schema_version: 1,
    tenant_id: scope.tenant_id,
    workspace_id: scope.workspace_id,
    revision_id: revisionId,
    generation: 3,
    import_id: '1b2c3d4e-5f60-4718-8293-a4b5c6d7e8f9',
    plan_id: 'plan.1',
    inventory_revision_id: '5f0c8d2e-1a3b-4c5d-8e9f-a0b1c2d3e4f5',
    accepted_by: 'operator-1',
    accepted_at: 1700000100,
    facts: [
      fact(scope, 'ffffffff-0000-4000-8000-000000000002', 'db.primary', { predicate: 'inventory' }),
      fact(scope, 'aaaaaaaa-0000-4000-8000-000000000001', 'db.primary', {
        value: 'password=hunter2',
      }),
      fact(scope, 'bbbbbbbb-0000-4000-8000-000000000003', 'web.edge'),
    ],
  };
}

function response(revision, override) {
  return { revision, digest: override === undefined ? digest(revision) : override };
}

function handle({ state, req, url, json }) {
  const m = kRoute.exec(url.pathname);
  if (req.method !== 'GET' || !m) return false;
  if (!accountOf(state, req)) {
    json(401, { error: 'unauthenticated' });
    return true;
  }
  const id = decodeURIComponent(m[3]);
  const stored = state.graph.revisions.get(id);
  const scope = { tenant_id: decodeURIComponent(m[1]), workspace_id: decodeURIComponent(m[2]) };
  if (stored) json(200, response(stored.revision, stored.digest));
  else json(200, response(sampleRevision(scope, id)));
  return true;
}

function control({ state, req, url, body, json, parseJson }) {
  if (url.pathname !== '/__control/graph' || req.method !== 'POST') return false;
  const value = parseJson(body) || {};
  state.graph.revisions.set(String(value.revision_id), {
    revision: value.revision,
    digest: value.digest,
  });
  json(200, { ok: true });
  return true;
}

module.exports = { createState, handle, control, sampleRevision, response };

if (require.main === module) {
  const chunks = [];
  process.stdin.on('data', (c) => chunks.push(c));
  process.stdin.on('end', () => {
    const ask = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    process.stdout.write(JSON.stringify(response(sampleRevision(ask, ask.revision_id))));
  });
}
