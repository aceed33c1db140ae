'use strict';
// Builders of the workspace policy records the hosted service signs and decides on: the
// authority with its targets, adapter, provider routes and consent, and the request with its
// command or provider operation. Every builder writes every member in declared order, absent
// optional members as null, so the signed payloads are those the application re-writes.
//
//   const { authority, commandRequest, signAuthority } = require('./policy');
//   const a = authority({ scope, actor_id, device_id, now });     // printf adapter, remote target
//   const env = signAuthority(testKey('authority-1'), a);
//   const r = commandRequest({ authority: a });                   // matches the authority
//
// Tests and local runs only.

const { envelope } = require('./sign');
const { digest } = require('./canonical');

const AUTHORITY_DOMAIN = 'orvex-policy-authority-v1';
const SCHEMA = 'orvex-boundary-1';
const EVALUATOR = 'cedar-4.12.0';
const PERMIT_ALL = 'permit(principal, action, resource);';

function scope(tenant_id = 'tenant-a', workspace_id = 'workspace-1') {
  return { tenant_id, workspace_id };
}

function target({
  scope: s = scope(),
  revision_id = 'revision-1',
  asset_id = 'asset-1',
  endpoint = 'https://cluster.example.test/',
  accepted = true,
  classification = 'development',
} = {}) {
  return { scope: s, revision_id, asset_id, endpoint, accepted, classification };
}

function localTarget({
  schema_version = 2,
  kind = 'local_shell',
  scope: s = scope(),
  binding_id = '00000000-0000-4000-8000-000000000001',
  generation = 1,
  actor_id = 'user-1',
  device_id = '00000000-0000-4000-8000-0000000000d1',
  session_id = '00000000-0000-4000-8000-0000000000a1',
  classification = 'development',
} = {}) {
  return { schema_version, kind, scope: s, binding_id, generation, actor_id, device_id, session_id, classification };
}

// Environment members are written in ascending byte order of their names.
function sortedEnvironment(environment) {
  const out = {};
  for (const name of Object.keys(environment).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))))
    out[name] = environment[name];
  return out;
}

function adapter({
  id = 'printf-literal-v1',
  executable = '/usr/bin/printf',
  executable_digest = 'e'.repeat(64),
  cwd = '/',
  environment = { LC_ALL: 'C' },
  config_path = '',
  config_digest = 'f'.repeat(64),
  config_mode = 'none',
  credential_handle = null,
} = {}) {
  return {
    id,
    executable,
    executable_digest,
    cwd,
    environment: sortedEnvironment(environment),
    config_path,
    config_digest,
    config_mode,
    credential_handle,
  };
}

function providerRule({
  provider_id = 'provider-1',
  model_id = 'model-1',
  endpoint = 'https://ai.example.test/v1',
  upstream = 'https://ai.example.test/v1',
  redirects = [],
  classifications = ['internal'],
} = {}) {
  return { provider_id, model_id, endpoint, upstream, redirects, classifications };
}

function consent({ operation_digest, redacted_content_digest = 'd'.repeat(64), expires_at }) {
  return { operation_digest, redacted_content_digest, expires_at };
}

// An authority issued at `now` for 300 seconds, for a printf adapter on a remote target.
function authority({
  schema = SCHEMA,
  evaluator = EVALUATOR,
  normalization_version = 1,
  scope: s = scope(),
  actor_id = 'user-1',
  device_id = '00000000-0000-4000-8000-0000000000d1',
  now,
  membership_expires_at,
  device_status = 'active',
  issued_at,
  expires_at,
  policy_revision = 1,
  policy_source = PERMIT_ALL,
  target: t,
  adapter: a,
  providers = [],
  consent: c = null,
} = {}) {
  const issued = issued_at ?? now;
  return {
    schema,
    evaluator,
    normalization_version,
    scope: s,
    actor_id,
    device_id,
    membership_expires_at: membership_expires_at ?? issued + 86400,
    device_status,
    issued_at: issued,
    expires_at: expires_at ?? issued + 300,
    policy_revision,
    policy_source,
    target: t === undefined ? target({ scope: s }) : t,
    adapter: a === undefined ? adapter() : a,
    providers,
    consent: c,
  };
}

function commandOperation({
  adapter: a = adapter(),
  argv = ['%s', 'hello'],
  target: t = target(),
  stdin = { mode: 'closed' },
  timeout_seconds = 30,
  output_limit_bytes = 65536,
} = {}) {
  return { kind: 'command', adapter: a, argv, target: t, stdin, timeout_seconds, output_limit_bytes };
}

function providerOperation({
  provider_id = 'provider-1',
  model_id = 'model-1',
  endpoint = 'https://ai.example.test/v1',
  upstream = 'https://ai.example.test/v1',
  redirects = [],
  classification = 'internal',
  redacted_content_digest = 'd'.repeat(64),
  fallback = false,
} = {}) {
  return {
    kind: 'provider',
    provider_id,
    model_id,
    endpoint,
    upstream,
    redirects,
    classification,
    redacted_content_digest,
    fallback,
  };
}

function request({ operation, schema_version = 1, prior_digest = null }) {
  return { schema_version, operation, prior_digest };
}

// A command request that matches the authority's adapter and target.
function commandRequest({ authority: a, argv, timeout_seconds, output_limit_bytes, stdin, prior_digest } = {}) {
  return request({
    operation: commandOperation({
      adapter: a.adapter,
      target: a.target,
      argv,
      timeout_seconds,
      output_limit_bytes,
      stdin,
    }),
    prior_digest,
  });
}

// A varied set of signed authorities and requests for reading tests: remote and local targets,
// adapters with and without credentials, provider routes and consent, no adapter at all.
function samples({ key, now = 1700000000 }) {
  const s = scope('tenant-\u00e9', 'workspace "1"');
  const kubectl = adapter({
    id: 'kubectl-static-v1',
    executable: '/usr/local/bin/kubectl',
    config_path: '/etc/kube/config',
    config_mode: 'static-token-no-exec',
    credential_handle: 'credential:cluster-1',
    environment: { LANG: 'C.UTF-8', LC_ALL: 'C' },
  });
  const remote = target({ scope: s, classification: 'production' });
  const local = localTarget({ scope: s, generation: 9007199254740991 });
  const provider = providerOperation({ redirects: ['https://ai.example.test/r'], classification: 'restricted' });
  const authorities = [
    authority({ now }),
    authority({ now, scope: s, target: remote, adapter: kubectl, policy_source: 'forbid(principal, action, resource)\nwhen { context.risk == "destructive" };' }),
    authority({ now, scope: s, target: local, adapter: null, providers: [providerRule(), providerRule({ redirects: ['https://a.example.test/'], classifications: [] })],
      consent: consent({ operation_digest: digest(provider), expires_at: now + 60 }) }),
    authority({ now, issued_at: 0, expires_at: 9007199254740991, policy_revision: 9007199254740991 }),
  ];
  const requests = [
    commandRequest({ authority: authorities[0] }),
    request({ operation: commandOperation({ adapter: kubectl, target: remote, argv: ['--kubeconfig', '/etc/kube/config', '--server', remote.endpoint, 'get', 'pods', '--output=json'],
      stdin: { mode: 'bounded', digest: 'a'.repeat(64), bytes: 4294967295 } }), prior_digest: 'b'.repeat(64) }),
    request({ operation: provider }),
  ];
  return {
    authorities: authorities.map((a) => ({ record: a, envelope: signAuthority(key, a) })),
    requests,
  };
}

function signAuthority(key, record) {
  return envelope(key, AUTHORITY_DOMAIN, record);
}

module.exports = {
  AUTHORITY_DOMAIN,
  SCHEMA,
  EVALUATOR,
  PERMIT_ALL,
  scope,
  target,
  localTarget,
  adapter,
  providerRule,
  consent,
  authority,
  commandOperation,
  providerOperation,
  request,
  commandRequest,
  signAuthority,
  samples,
};
