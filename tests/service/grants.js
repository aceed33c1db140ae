'use strict';
// Command and runbook grants as the hosted service issues them: grant trust manifests signed by
// a grant root, grants and runbook grants signed by a grant trust key, and consumption records
// carrying the service's own boundary decision (from boundary.js) over a signed authority.
// Builders write every member in declared order; an absent batch is left out, never null.
//
//   const { commandWorld } = require('./grants');
//   const w = commandWorld({ grant: { revision: 2 } });   // overrides per record
//   w.packet          // {envelope, trust, digest}: the answer to a grant request
//   w.consumption     // {envelope, trust, digest, replayed}: the answer to a consume request
//
// A world holds everything a verification takes (keys, stored state, what the caller expects,
// the current policy, the boundary request, `now`) so a C++ test can feed it in unchanged.
// Run directly, it answers JSON lines (see `handle`). Tests and local runs only.

const crypto = require('node:crypto');
const readline = require('node:readline');
const { canonical, digest, tryParse } = require('./canonical');
const { testKey, envelope } = require('./sign');
const trustDocs = require('./trust');
const policy = require('./policy');
const boundary = require('./boundary');

const GRANT_TRUST_DOMAIN = 'orvex-grant-trust-v1';
const GRANT_DOMAIN = 'orvex-command-grant-v1';
const CONSUMED_DOMAIN = 'orvex-command-consumed-v1';
const RUNBOOK_GRANT_DOMAIN = 'orvex-runbook-command-grant-v1';
const RUNBOOK_CONSUMED_DOMAIN = 'orvex-runbook-command-consumed-v1';
const NOW = 1700000000;
const DAY = 86400;

// Fixed UUID texts, told apart by their last digits.
const id = (n) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const hex = (c) => c.repeat(64);

function grantTrust({ scope, version = 1, keys, now, issued_at, activates_at, expires_at, kind = 'command_grant_trust' }) {
  const issued = issued_at ?? now - 3600;
  return {
    kind,
    scope,
    version,
    issued_at: issued,
    activates_at: activates_at ?? issued,
    expires_at: expires_at ?? issued + 30 * DAY,
    keys,
  };
}

function approvals(count, first = 100) {
  return Array.from({ length: count }, (_, i) => ({ vote_id: id(first + i), digest: hex('a') }));
}

function batchContext({ issued_at, expires_at }) {
  return {
    batch_id: id(900),
    review_digest: hex('1'),
    plan_digest: hex('2'),
    target_id: 'target:web-1',
    authority_digest: hex('3'),
    required_approvers: 1,
    approvals: approvals(1, 910),
    expires_at,
  };
}

const batchReference = (b) => ({
  batch_id: b.batch_id,
  review_digest: b.review_digest,
  plan_digest: b.plan_digest,
  target_id: b.target_id,
});

// Members 1 to 34, shared by command and runbook grants, in declared order.
function grantMembers(g) {
  return {
    schema_version: g.schema_version,
    kind: g.kind,
    tenant_id: g.tenant_id,
    workspace_id: g.workspace_id,
    grant_id: g.grant_id,
    request_id: g.request_id,
    request_digest: g.request_digest,
    issuer_id: g.issuer_id,
    requester_id: g.requester_id,
    device_id: g.device_id,
    session_id: g.session_id,
    proposal_id: g.proposal_id,
    revision: g.revision,
    review_digest: g.review_digest,
    command_digest: g.command_digest,
    target_binding_id: g.target_binding_id,
    accepted_revision_id: g.accepted_revision_id,
    target_generation: g.target_generation,
    policy_revision_id: g.policy_revision_id,
    policy_digest: g.policy_digest,
    policy_generation: g.policy_generation,
    config_digest: g.config_digest,
    authority_digest: g.authority_digest,
    rules_digest: g.rules_digest,
    registry_digest: g.registry_digest,
    requester_epoch: g.requester_epoch,
    device_epoch: g.device_epoch,
    trust_version: g.trust_version,
    trust_digest: g.trust_digest,
    required_approvers: g.required_approvers,
    approvals: g.approvals,
    nonce: g.nonce,
    issued_at: g.issued_at,
    expires_at: g.expires_at,
  };
}

// A command grant; `batch` only when given.
function grant(g) {
  const out = grantMembers(g);
  if (g.batch !== undefined && g.batch !== null) out.batch = g.batch;
  return out;
}

function source(s = {}) {
  return {
    runbook_id: s.runbook_id ?? id(700),
    runbook_revision: s.runbook_revision ?? 1,
    manifest_digest: s.manifest_digest ?? hex('4'),
    plan_id: s.plan_id ?? 'plan:deploy-1',
    plan_digest: s.plan_digest ?? hex('5'),
    step_id: s.step_id ?? 'step-1',
    step_digest: s.step_digest ?? hex('6'),
    command_index: s.command_index ?? 0,
    source_command_digest: s.source_command_digest ?? hex('7'),
  };
}

function runbookGrant(g) {
  return {
    ...grantMembers(g),
    source: g.source,
    source_state_digest: g.source_state_digest,
    conditions_digest: g.conditions_digest,
  };
}

// Members 1 to 18 of a consumption record, in declared order.
function consumedMembers(c) {
  return {
    schema_version: c.schema_version,
    kind: c.kind,
    tenant_id: c.tenant_id,
    workspace_id: c.workspace_id,
    grant_id: c.grant_id,
    grant_digest: c.grant_digest,
    consumption_id: c.consumption_id,
    request_id: c.request_id,
    request_digest: c.request_digest,
    requester_id: c.requester_id,
    device_id: c.device_id,
    command_digest: c.command_digest,
    authority_digest: c.authority_digest,
    issued_at: c.issued_at,
    dispatch_deadline: c.dispatch_deadline,
    policy_authority: c.policy_authority,
    policy_trust: c.policy_trust,
    policy_receipt: c.policy_receipt,
  };
}

function consumed(c) {
  const out = consumedMembers(c);
  if (c.batch !== undefined && c.batch !== null) out.batch = c.batch;
  return out;
}

function runbookConsumed(c) {
  return {
    ...consumedMembers(c),
    proposal_id: c.proposal_id,
    review_digest: c.review_digest,
    source: c.source,
    source_state_digest: c.source_state_digest,
    conditions_digest: c.conditions_digest,
  };
}

// The receipt members in declared order (the boundary writes them so already).
function receipt(r) {
  return {
    evaluator: r.evaluator,
    schema: r.schema,
    application_decision: r.application_decision,
    code: r.code,
    input_digest: r.input_digest,
    risk: r.risk,
    cedar: r.cedar,
    obligations: r.obligations,
    fallback_authorized: r.fallback_authorized,
  };
}

// One consistent scene of a command (or, with `runbook`, a runbook step command): keys, the
// stored grant trust state, the grant and its packet, the current policy, the authority the
// service decided under, the boundary request, and the consumption and its packet. `o` holds
// overrides per record; each applies before anything that depends on it is derived.
function world(o = {}, runbook = false) {
  const now = o.now ?? NOW;
  const s = o.scope ?? trustDocs.scope('tenant-a', 'workspace-1');
  const grantRoot = testKey(o.grant_root ?? 'grant-root-1');
  const grantKey = testKey(o.grant_key ?? 'grant-1');
  const policyRoot = testKey('root-1');
  const policyKey = testKey('policy-1');
  const device = testKey('device-1');
  const requester = o.requester_id ?? 'user-1';
  const deviceId = o.device_id ?? id(1);

  const keys = {
    grant_roots: { [grantRoot.id]: grantRoot.publicKeyHex },
    policy_roots: { [policyRoot.id]: policyRoot.publicKeyHex },
    policy_keys: { [policyKey.id]: policyKey.publicKeyHex },
    device_key: device.publicKeyHex,
    ...o.keys,
  };

  const trust = { ...grantTrust({ scope: s, keys: { [grantKey.id]: grantKey.publicKeyHex }, now }), ...o.trust };
  const trustEnvelope = envelope(testKey(o.trust_signer ?? grantRoot.id), GRANT_TRUST_DOMAIN, trust);
  const state = { scope: s, trust_version: 0, trust_digest: null, last_server_time: 0, ...o.state };

  // The current workspace policy.
  const policyTrust = { ...trustDocs.manifest({ scope: s, version: 1, keys: { [policyKey.id]: policyKey.publicKeyHex }, now }), ...o.policy_trust };
  const policyTrustEnvelope = envelope(policyRoot, trustDocs.TRUST_DOMAIN, policyTrust);
  const bundle = {
    ...trustDocs.bundle({ scope: s, revision: 1, publication_id: id(500), candidate_digest: hex('c'), now }),
    ...o.bundle,
  };
  const policyState = {
    scope: s,
    trust_version: policyTrust.version,
    trust_digest: digest(policyTrust),
    revision: bundle.revision,
    bundle_digest: digest(bundle),
    revoked_through: 0,
    last_server_time: now - 60,
    ...o.policy_state,
  };
  const policyContext = { roots: keys.policy_roots, state: policyState, bundle, ...o.policy };

  // The authority the service decides under, bound to the grant's target.
  const targetBinding = id(600);
  const authorityTarget = o.runbook_kubectl
    ? policy.target({ scope: s, revision_id: targetBinding })
    : policy.target({ scope: s, revision_id: targetBinding });
  let authorityAdapter;
  if (o.kubectl) {
    authorityAdapter = policy.adapter({
      id: 'kubectl-static-v1',
      executable: '/usr/local/bin/kubectl',
      config_path: '/etc/kube/config',
      config_mode: 'static-token-no-exec',
      credential_handle: 'credential:cluster-1',
    });
  }
  const authority = {
    ...policy.authority({
      scope: s,
      actor_id: requester,
      device_id: deviceId,
      now,
      policy_revision: bundle.revision,
      policy_source: bundle.policy_source,
      target: authorityTarget,
      adapter: authorityAdapter,
    }),
    ...o.authority,
  };
  const authorityEnvelope = envelope(policyKey, policy.AUTHORITY_DOMAIN, authority);
  const request = o.request ??
    policy.commandRequest({
      authority,
      argv: o.kubectl
        ? ['--kubeconfig', '/etc/kube/config', '--server', authority.target.endpoint, 'rollout', 'restart', 'deployment', 'web']
        : undefined,
    });

  // The grant.
  const issued = now - 10;
  const g = {
    schema_version: 1,
    kind: runbook ? 'terminal_runbook_command_grant' : 'terminal_command_grant',
    tenant_id: s.tenant_id,
    workspace_id: s.workspace_id,
    grant_id: id(10),
    request_id: id(11),
    request_digest: hex('8'),
    issuer_id: 'grant:' + (o.grant_signer ?? grantKey.id),
    requester_id: requester,
    device_id: deviceId,
    session_id: id(12),
    proposal_id: id(13),
    revision: 1,
    review_digest: hex('9'),
    command_digest: hex('b'),
    target_binding_id: targetBinding,
    accepted_revision_id: id(14),
    target_generation: 1,
    policy_revision_id: bundle.publication_id,
    policy_digest: bundle.candidate_digest,
    policy_generation: bundle.revision,
    config_digest: hex('d'),
    authority_digest: hex('e'),
    rules_digest: hex('f'),
    registry_digest: hex('0'),
    requester_epoch: 1,
    device_epoch: 1,
    trust_version: trust.version,
    trust_digest: digest(trust),
    required_approvers: 1,
    approvals: approvals(1),
    nonce: id(15),
    issued_at: issued,
    expires_at: issued + 300,
  };
  if (runbook) {
    g.source = source(o.source);
    g.source_state_digest = hex('1');
    g.conditions_digest = hex('2');
  } else if (o.batch) {
    g.batch = batchContext({ issued_at: issued, expires_at: issued + 300 });
  }
  Object.assign(g, o.grant);
  const grantRecord = runbook ? runbookGrant(g) : grant(g);
  const grantEnvelope = envelope(testKey(o.grant_signer ?? grantKey.id), runbook ? RUNBOOK_GRANT_DOMAIN : GRANT_DOMAIN, grantRecord);
  const packet = { envelope: grantEnvelope, trust: trustEnvelope, digest: digest(grantRecord), ...o.packet };

  const expectedCommon = {
    scope: s,
    requester_id: g.requester_id,
    device_id: g.device_id,
    request_id: g.request_id,
    request_digest: g.request_digest,
    proposal_id: g.proposal_id,
    review_digest: g.review_digest,
    command_digest: g.command_digest,
    revision: g.revision,
    batch: g.batch ? batchReference(g.batch) : null,
    ...o.expected,
  };
  const expected = runbook
    ? {
        common: expectedCommon,
        source: source(o.source),
        source_state_digest: g.source_state_digest,
        conditions_digest: g.conditions_digest,
        authority_digest: g.authority_digest,
        session_id: g.session_id,
        target_binding_id: g.target_binding_id,
        accepted_revision_id: g.accepted_revision_id,
        policy_revision_id: g.policy_revision_id,
        policy_digest: g.policy_digest,
        config_digest: g.config_digest,
        policy_generation: g.policy_generation,
        ...o.expected_runbook,
      }
    : expectedCommon;

  // The service's decision for this dispatch, made with its own boundary.
  const boundaryTrust = {
    scope: s,
    actor_id: requester,
    device_id: deviceId,
    now,
    minimum_policy_revision: policyState.revision,
    authority_keys: policyTrust.keys,
  };
  const serviceReceipt = receipt({ ...boundary.evaluate(boundaryTrust, authorityEnvelope, request), ...o.receipt });

  const consumeRequest = { request_id: id(20), request_digest: hex('6'), ...o.consume_request };
  const cIssued = now - 2;
  const c = {
    schema_version: 1,
    kind: runbook ? 'terminal_runbook_command_consumed' : 'terminal_command_consumed',
    tenant_id: g.tenant_id,
    workspace_id: g.workspace_id,
    grant_id: g.grant_id,
    grant_digest: digest(grantRecord),
    consumption_id: id(21),
    request_id: consumeRequest.request_id,
    request_digest: consumeRequest.request_digest,
    requester_id: g.requester_id,
    device_id: g.device_id,
    command_digest: g.command_digest,
    authority_digest: g.authority_digest,
    issued_at: cIssued,
    dispatch_deadline: cIssued + 15,
    policy_authority: authorityEnvelope,
    policy_trust: policyTrustEnvelope,
    policy_receipt: serviceReceipt,
  };
  if (runbook) {
    Object.assign(c, {
      proposal_id: g.proposal_id,
      review_digest: g.review_digest,
      source: g.source,
      source_state_digest: g.source_state_digest,
      conditions_digest: g.conditions_digest,
    });
  } else if (g.batch) {
    c.batch = g.batch;
  }
  Object.assign(c, o.consumed);
  const consumedRecord = runbook ? runbookConsumed(c) : consumed(c);
  // A newer manifest at consumption: signed by the same root, same keys, the next version.
  const consumptionTrust = o.consumption_trust
    ? envelope(grantRoot, GRANT_TRUST_DOMAIN, { ...trust, ...o.consumption_trust })
    : trustEnvelope;
  const consumedEnvelope = envelope(testKey(o.consumed_signer ?? grantKey.id), runbook ? RUNBOOK_CONSUMED_DOMAIN : CONSUMED_DOMAIN, consumedRecord);
  const consumption = { envelope: consumedEnvelope, trust: consumptionTrust, digest: digest(consumedRecord), replayed: false, ...o.consumption };

  return {
    now,
    consume_now: o.consume_now ?? now,
    keys,
    state,
    expected,
    grant: grantRecord,
    grant_digest: digest(grantRecord),
    trust_manifest: trust,
    trust_digest: digest(trust),
    packet,
    policy: policyContext,
    request,
    consume_request: consumeRequest,
    consumed: consumedRecord,
    consumed_digest: digest(consumedRecord),
    consumption,
  };
}

const commandWorld = (o) => world(o, false);
const runbookWorld = (o) => world(o, true);

// ---- Digest corpus -------------------------------------------------------------------------

// Deterministic bytes from a seed, for the generated corpus.
function stream(seed) {
  let counter = 0;
  return () => crypto.createHash('sha256').update(`${seed}:${counter++}`).digest();
}

const AWKWARD = [
  '', 'plain', 'caf\u00e9', '\u{1F600}', 'quote " and \\ backslash', 'tab\tnew\nline\r',
  '\u0000\u0001\u001f\u007f', '</script>', '\u2028\u2029', 'd\u00e9j\u00e0 \u4e2d\u6587', '/slash', 'a'.repeat(300),
];
const BIG = [0, 1, 4294967295, 9007199254740991, 9007199254740992n, 18446744073709551615n];

// Records with varied texts and integers; those holding 2^53 or more have no canonical text.
function corpus({ seed = 'grants', count = 40 } = {}) {
  const next = stream(seed);
  const pick = (list) => list[next()[0] % list.length];
  const cases = [];
  for (let i = 0; i < count; i++) {
    const runbook = i % 4 >= 2;
    const w = world({ scope: trustDocs.scope(`tenant-${i}`, 'workspace-1'), batch: i % 2 === 1 }, runbook);
    const g = { ...w.grant };
    g.session_id = pick(AWKWARD);
    g.requester_id = pick(AWKWARD);
    g.revision = pick(BIG);
    g.target_generation = pick(BIG);
    g.expires_at = i % 5 === 0 ? pick(BIG) : g.expires_at;
    if (runbook) g.source = { ...g.source, plan_id: pick(AWKWARD), command_index: pick(BIG) };
    const c = { ...w.consumed };
    c.consumption_id = pick(AWKWARD);
    c.dispatch_deadline = pick(BIG);
    if (runbook) c.conditions_digest = pick(AWKWARD);
    const grantKind = runbook ? 'runbook_grant' : 'grant';
    const consumedKind = runbook ? 'runbook_consumed' : 'consumed';
    cases.push({ kind: grantKind, record: g, canonical: canonical(g), digest: digest(g) });
    cases.push({ kind: consumedKind, record: c, canonical: canonical(c), digest: digest(c) });
  }
  return cases;
}

// ---- JSON-lines mode -----------------------------------------------------------------------
//
//   {"op":"command_world","overrides":O}   -> {"world"}  (see `world`)
//   {"op":"runbook_world","overrides":O}   -> {"world"}
//   {"op":"corpus","seed":S,"count":N}     -> {"cases":[{kind, record, canonical, digest}]}
//   {"op":"digest","value":V}              -> {"digest"} (null without a canonical text)
//   {"op":"sign","key":NAME,"domain":D,"payload":TEXT} -> {"envelope"} over TEXT as given
// Integers of 2^53 and above travel as JSON integers, exactly.

function handle(request) {
  switch (request.op) {
    case 'command_world':
      return { world: commandWorld(request.overrides ?? {}) };
    case 'runbook_world':
      return { world: runbookWorld(request.overrides ?? {}) };
    case 'corpus':
      return { cases: corpus(request) };
    case 'digest':
      return { digest: digest(request.value) };
    case 'sign':
      return { envelope: require('./sign').signPayload(testKey(request.key), request.domain, request.payload) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

// JSON text with BigInts written as their exact digits.
function write(value) {
  return JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? `\u0000big:${v}` : v)).replace(
    /"\\u0000big:(\d+)"/g,
    '$1',
  );
}

function main() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    let answer;
    try {
      const parsed = tryParse(line);
      if (parsed === null) throw new Error('a request is one JSON object');
      answer = { ok: true, ...handle(parsed.value) };
    } catch (error) {
      answer = { ok: false, error: String(error.message || error) };
    }
    process.stdout.write(write(answer) + '\n');
  });
}

module.exports = {
  GRANT_TRUST_DOMAIN,
  GRANT_DOMAIN,
  CONSUMED_DOMAIN,
  RUNBOOK_GRANT_DOMAIN,
  RUNBOOK_CONSUMED_DOMAIN,
  grantTrust,
  grant,
  runbookGrant,
  source,
  consumed,
  runbookConsumed,
  batchContext,
  commandWorld,
  runbookWorld,
  corpus,
};

if (require.main === module) main();
