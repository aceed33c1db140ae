#!/usr/bin/env node
'use strict';
// The hosted service's runbook evidence, built from its own records with its own canonical
// writer and node:crypto, apart from the application's code:
//   - approvalView: the approval view of a runbook command with every reviewer's vote;
//   - reviewedResult: the evidence that an earlier runbook command ran and was accepted: the
//     command entry (re-signed by the device), the grant packet (signed by the grant key), the
//     six journal events and the process outcome signed by the device, the original grant
//     request proof, the service's receipt and the independent acceptance;
//   - dependencyPacket: the dependency snapshot of a step, with the ancestor walk over the
//     manifest, every ancestor's results judged and its digest.
//
// The device key is given as its 32-byte seed (hex); the service never holds it otherwise: here
// it stands in for the device that ran the command.
//
// Run directly, it answers JSON lines on standard input, one answer per request line:
//   {"op":"approval_view", ...approvalView input}     -> {"ok":true,"view":{...}}
//   {"op":"reviewed_result", ...reviewedResult input} -> {"ok":true,"result":{...}}
//   {"op":"dependency_packet", ...dependencyPacket input} -> {"ok":true,"packet":{...}}

const crypto = require('node:crypto');
const readline = require('node:readline');
const { canonical, digest, sha256Hex, parse } = require('./canonical');
const { keyFromSeed, testKey, envelope, signPayload } = require('./sign');
const { runbookGrant } = require('./grants');

const COMMAND_REQUEST_DOMAIN = 'orvex-runbook-command-request-v';  // + the schema version
const GRANT_REQUEST_DOMAIN = 'orvex-native-runbook-request-v1';
const OUTCOME_DOMAIN = 'orvex-device-runbook-process-outcome-v1';
const RUNBOOK_GRANT_DOMAIN = 'orvex-runbook-command-grant-v1';
const GRANT_TRUST_DOMAIN = 'orvex-grant-trust-v1';
const AUTHORITY_FLAGS = ['independent_process_witness', 'procedure_completion_authorized',
  'execution_retry_authorized', 'dependency_unlock_authorized'];

function deviceKey(seedHex) {
  return keyFromSeed('device', Buffer.from(seedHex, 'hex'));
}
function signText(key, domain, text) {
  return crypto.sign(null, Buffer.from(`${domain}\n${text}`, 'utf8'), key.privateKey)
    .toString('base64url');
}
function keyText(key) {
  return Buffer.from(key.publicKeyHex, 'hex').toString('base64url');
}

// ---- Approval view ---------------------------------------------------------------------------

// One vote element: the reviewer's vote bound to the command record, its digest and its status.
function voteElement(input, v) {
  const request = input.record.request;
  const vote = {
    schema_version: 1,
    kind: 'terminal_runbook_command_vote',
    tenant_id: input.record.tenant_id,
    workspace_id: input.record.workspace_id,
    source: request.source,
    source_state_digest: request.source_state_digest,
    conditions_digest: request.conditions_digest,
    vote_id: v.vote_id,
    request_id: v.request_id,
    proposal_id: request.diagnostic.selection.proposal_id,
    revision: 1,
    review_digest: digest(input.record),
    command_digest: input.record.diagnostic.command_digest,
    requester_id: input.record.requester_id,
    reviewer_id: v.reviewer_id,
    delegation_id: v.delegation_id ?? null,
    decision: v.decision ?? 'approve',
    authority_digest: input.authority_digest,
    rules_digest: input.rules_digest,
    registry_digest: input.registry_digest,
    requester_epoch: 1,
    reviewer_epoch: v.reviewer_epoch ?? 1,
    device_epoch: 1,
    policy_receipt: input.receipt,
    voted_at: v.voted_at,
    expires_at: v.expires_at,
  };
  return { vote, digest: digest(vote), status: v.status ?? 'current', can_revoke: false };
}

// input: {record, votes: [{reviewer_id, vote_id, request_id, status?, decision?, voted_at,
// expires_at}], required, receipt, authority_digest, rules_digest, registry_digest,
// authority_expires_at, status?}
function approvalView(input) {
  const request = input.record.request;
  const votes = input.votes.map((v) => voteElement(input, v));
  return {
    schema_version: 1,
    kind: 'terminal_runbook_command_approval_view',
    tenant_id: input.record.tenant_id,
    workspace_id: input.record.workspace_id,
    source: request.source,
    source_state_digest: request.source_state_digest,
    conditions_digest: request.conditions_digest,
    actor_id: input.record.requester_id,
    proposal_id: request.diagnostic.selection.proposal_id,
    revision: 1,
    review_digest: digest(input.record),
    command_status: 'prepared',
    authority_digest: input.authority_digest,
    status: input.status ?? 'quorum_met',
    required_approvers: input.required,
    votes,
    current_approvals: votes.filter((v) => v.status === 'current').length,
    can_vote: false,
    policy_receipt: input.receipt,
    authority_expires_at: input.authority_expires_at,
    rules_digest: input.rules_digest,
    registry_digest: input.registry_digest,
    grant_available: false,
    dispatch_authorized: false,
  };
}

// ---- Reviewed result -------------------------------------------------------------------------

// input: {command (the command entry; its record is re-signed here), source (the expected
// source), device_seed, grant (overrides of the grant's members), times: {original_issued_at,
// grant_issued_at, received_at, accepted_at, event_step?}, observed_at, run: {outcome, code, exit_code,
// public_output}, acceptance_status, reviewer_id}
function reviewedResult(input) {
  const key = deviceKey(input.device_seed);
  const record = structuredClone(input.command.record);
  record.device_public_key = keyText(key);
  record.device_public_key_digest = sha256Hex(record.device_public_key);
  record.signature = signText(key, COMMAND_REQUEST_DOMAIN + record.request.schema_version,
    canonical(record.request));
  const command = { ...input.command, record, digest: digest(record) };
  const diagnostic = record.request.diagnostic;
  const review = record.diagnostic;
  const t = input.times;
  const grantKey = testKey('grant-1');

  const g = runbookGrant({
    schema_version: 1,
    kind: 'terminal_runbook_command_grant',
    tenant_id: record.tenant_id,
    workspace_id: record.workspace_id,
    grant_id: crypto.randomUUID(),
    request_id: crypto.randomUUID(),
    request_digest: null,
    issuer_id: 'issuer-1',
    requester_id: record.requester_id,
    device_id: diagnostic.device_id,
    session_id: diagnostic.session_id,
    proposal_id: diagnostic.selection.proposal_id,
    revision: 1,
    review_digest: command.digest,
    command_digest: review.command_digest,
    target_binding_id: review.target.binding_id,
    accepted_revision_id: review.target.accepted_revision_id,
    target_generation: 2,
    policy_revision_id: review.policy.revision_id,
    policy_digest: review.policy.digest,
    policy_generation: review.policy.generation,
    config_digest: review.profile.config.digest,
    authority_digest: 'a'.repeat(64),
    rules_digest: 'b'.repeat(64),
    registry_digest: 'c'.repeat(64),
    requester_epoch: 1,
    device_epoch: 1,
    trust_version: 1,
    trust_digest: 'd'.repeat(64),
    required_approvers: 1,
    approvals: [{ vote_id: crypto.randomUUID(), digest: 'a'.repeat(64) }],
    nonce: crypto.randomUUID(),
    issued_at: t.grant_issued_at,
    expires_at: t.grant_issued_at + 300,
    source: input.source,
    source_state_digest: record.request.source_state_digest,
    conditions_digest: record.request.conditions_digest,
    ...(input.grant ?? {}),
  });
  const originalRequest = {
    schema_version: 1,
    kind: 'terminal_runbook_grant_request',
    tenant_id: g.tenant_id,
    workspace_id: g.workspace_id,
    request_id: g.request_id,
    device_id: g.device_id,
    issued_at: t.original_issued_at,
    proposal_id: g.proposal_id,
    review_digest: g.review_digest,
    authority_digest: g.authority_digest,
    source: g.source,
    source_state_digest: g.source_state_digest,
    conditions_digest: g.conditions_digest,
  };
  g.request_digest = digest(originalRequest);
  const grantEnvelope = envelope(grantKey, RUNBOOK_GRANT_DOMAIN, g);
  const trustEnvelope = envelope(testKey('root-1'), GRANT_TRUST_DOMAIN,
    { kind: 'command_grant_trust', version: 1 });
  const grantDigest = sha256Hex(grantEnvelope.payload);
  const packet = { envelope: grantEnvelope, trust: trustEnvelope, digest: grantDigest };

  // The six journal events of the run, each hash the digest of its data, chained.
  const binding = {
    tenant_id: g.tenant_id, workspace_id: g.workspace_id, requester_id: g.requester_id,
    device_id: g.device_id, grant_id: g.grant_id, nonce: g.nonce, grant_digest: grantDigest,
    review_digest: g.review_digest, command_digest: g.command_digest,
    issuer_key_id: grantEnvelope.key_id, grant_signature: grantEnvelope.signature,
    issued_at: g.issued_at, expires_at: g.expires_at,
  };
  const runbook = {
    schema_version: 1, kind: 'terminal_runbook_dispatch_context', proposal_id: g.proposal_id,
    session_id: g.session_id, source: g.source, source_state_digest: g.source_state_digest,
    conditions_digest: g.conditions_digest, authority_digest: g.authority_digest,
    original_request_id: g.request_id, original_request_digest: g.request_digest,
    original_issued_at: t.original_issued_at, device_public_hex: key.publicKeyHex,
  };
  const run = input.run;
  const consumptionId = crypto.randomUUID();
  const consumeRequest = crypto.randomUUID();
  const at = g.issued_at;
  // Seconds between the run's events (`times.event_step`, 1 unless given): 0 puts the whole run
  // in the second the grant was issued.
  const step = t.event_step ?? 1;
  const blank = { request_id: null, request_digest: null, consumption: null, process_id: null,
    outcome: null, exit_code: null, output_digest: null };
  const data = [
    { phase: 'received', at },
    { phase: 'consume_pending', at: at + step, request_id: consumeRequest, request_digest: '9'.repeat(64) },
    { phase: 'consumed', at: at + 2 * step, consumption: { request_id: consumeRequest,
      request_digest: '9'.repeat(64), consumption_id: consumptionId,
      receipt_digest: '8'.repeat(64), dispatch_deadline: at + 12 } },
    { phase: 'dispatch_boundary', at: at + 3 * step },
    { phase: 'started', at: at + 3 * step, process_id: 4242 },
    { phase: 'finished', at: at + 4 * step, outcome: run.outcome, exit_code: run.exit_code,
      output_digest: '0'.repeat(64) },
  ];
  const events = [];
  let previous = null;
  data.forEach((d, i) => {
    const full = { sequence: i + 1, previous_hash: previous, ...blank, ...d };
    const ordered = {};
    for (const k of ['sequence', 'previous_hash', 'phase', 'at', 'request_id', 'request_digest',
      'consumption', 'process_id', 'outcome', 'exit_code', 'output_digest']) ordered[k] = full[k];
    const hash = digest(ordered);
    events.push({ schema_version: 1, kind: 'device_runbook_command_observation', binding, runbook,
      data: ordered, hash });
    previous = hash;
  });

  const operationId = crypto.randomUUID();
  const report = {
    schema_version: 1, kind: 'terminal_runbook_execution_report', tenant_id: g.tenant_id,
    workspace_id: g.workspace_id, operation_id: operationId, device_id: g.device_id,
    source: g.source, proposal_id: g.proposal_id, review_digest: g.review_digest,
    grant_id: g.grant_id, consumption_id: consumptionId, outcome: run.outcome, code: run.code,
    exit_code: run.exit_code, output_digest: '0'.repeat(64), public_output: run.public_output,
    retry_authorized: false, rollback_claimed: false, server_outcome_attested: false,
  };
  const outcome = {
    schema_version: 1, kind: 'device_runbook_process_outcome', journal: events,
    prepared_at: at + 2 * step, operation_digest: 'f'.repeat(64), report,
    dependency_unlock_authorized: false,
  };
  const proof = { outcome, signature: signText(key, OUTCOME_DOMAIN, canonical(outcome)) };
  const requestProof = {
    request: originalRequest,
    signature: signText(key, GRANT_REQUEST_DOMAIN, canonical(originalRequest)),
  };
  const view = {
    schema_version: 1, kind: 'terminal_runbook_grant_request_view', tenant_id: g.tenant_id,
    workspace_id: g.workspace_id, actor_id: g.requester_id, grant_id: g.grant_id,
    grant_digest: grantDigest, proof: requestProof, dispatch_authorized: false,
  };
  const r = {
    schema_version: 1, kind: 'device_runbook_process_outcome_receipt', tenant_id: g.tenant_id,
    workspace_id: g.workspace_id, requester_id: g.requester_id, device_id: g.device_id,
    grant_id: g.grant_id, grant_digest: grantDigest, consumption_id: consumptionId,
    operation_id: operationId, proof_digest: digest(proof), proof,
    device_public_key: keyText(key), received_at: t.received_at,
    independent_process_witness: false, execution_retry_authorized: false,
    dependency_unlock_authorized: false,
  };
  const receipt = { receipt: r, digest: digest(r) };
  const acceptance = {
    schema_version: 1, kind: 'terminal_runbook_result_evidence_acceptance',
    tenant_id: g.tenant_id, workspace_id: g.workspace_id, review_id: crypto.randomUUID(),
    request_id: crypto.randomUUID(), source: input.source, requester_id: g.requester_id,
    reviewer_id: input.reviewer_id ?? 'reviewer-9', reviewer_epoch: 1, delegation_id: null,
    proposal_id: g.proposal_id, review_digest: command.digest, grant_id: g.grant_id,
    grant_digest: grantDigest, process_receipt_digest: receipt.digest,
    proof_digest: r.proof_digest, operation_id: operationId, consumption_id: consumptionId,
    device_id: g.device_id, outcome: 'succeeded', observation_basis: 'device_report_only',
    accepted_at: t.accepted_at,
  };
  for (const flag of AUTHORITY_FLAGS) acceptance[flag] = false;
  const resultReview = {
    schema_version: 1, kind: 'runbook_result_evidence_review', tenant_id: g.tenant_id,
    workspace_id: g.workspace_id, actor_id: g.requester_id, source: input.source,
    proposal_id: g.proposal_id, review_digest: command.digest, observed_at: input.observed_at,
    grant_packet: packet, process_receipt: receipt,
    acceptance: { record: acceptance, digest: digest(acceptance),
      status: input.acceptance_status ?? 'current' },
    can_accept: false,
  };
  for (const flag of AUTHORITY_FLAGS) resultReview[flag] = false;
  return { command, issuance: view, review: resultReview };
}

// ---- Dependency packet -----------------------------------------------------------------------

// Whether the service counts a reviewed result as accepted: a current acceptance of a command
// that succeeded, from a device still active for its owner.
function resultAccepted(result, devices) {
  const acceptance = result.review.acceptance;
  if (acceptance.status !== 'current') return false;
  const r = result.review.process_receipt.receipt;
  const report = r.proof.outcome.report;
  if (report.outcome !== 'succeeded' || report.exit_code !== 0) return false;
  return devices.devices.some((d) => d.device_id === r.device_id && d.status === 'active' &&
    d.public_key === r.device_public_key);
}

// input: {entry, procedure, source, scope: {tenant_id, workspace_id}, actor_id, devices,
// results: {step_id: [result or null, ...]}}
function dependencyPacket(input) {
  const steps = input.entry.manifest.steps;
  const byId = new Map(steps.map((s) => [s.step_id, s]));
  const target = byId.get(input.source.step_id);
  // The ancestor walk: each step reachable through the dependencies, once.
  const ancestors = new Set();
  const stack = [...target.dependencies];
  while (stack.length) {
    const id = stack.pop();
    if (ancestors.has(id)) continue;
    ancestors.add(id);
    stack.push(...byId.get(id).dependencies);
  }
  const procedureSteps = input.procedure.snapshot.steps;
  const procedureOf = (id) => procedureSteps.find((p) => p.step_id === id);
  const completion = new Map();
  const records = steps.filter((s) => ancestors.has(s.step_id)).map((s) => {
    const results = input.results[s.step_id] ?? s.command_digests.map(() => null);
    const complete = results.every((r) => r !== null && resultAccepted(r, input.devices));
    const effective = complete && procedureOf(s.step_id).effective_procedure_completion === true &&
      s.dependencies.every((d) => completion.get(d) === true);
    completion.set(s.step_id, effective);
    return { step_id: s.step_id, step_digest: s.step_digest, results,
      reviewed_results_complete: complete, effective_dependency_completion: effective };
  });
  const snapshot = {
    schema_version: 1,
    kind: 'terminal_runbook_dependency_review',
    tenant_id: input.scope.tenant_id,
    workspace_id: input.scope.workspace_id,
    actor_id: input.actor_id,
    source: input.source,
    source_state_digest: input.source_state_digest,
    observed_at: input.procedure.snapshot.observed_at,
    procedure: input.procedure,
    ancestors: records,
    prerequisites_met: procedureOf(target.step_id).procedure_conditions_met === true &&
      target.dependencies.every((d) => completion.get(d) === true),
    observation_only: true,
    dispatch_authorized: false,
    execution_retry_authorized: false,
    independent_process_witness: false,
  };
  return { snapshot, digest: digest(snapshot) };
}

function handle(request) {
  switch (request.op) {
    case 'approval_view':
      return { ok: true, view: approvalView(request) };
    case 'reviewed_result':
      return { ok: true, result: reviewedResult(request) };
    case 'dependency_packet':
      return { ok: true, packet: dependencyPacket(request) };
    default:
      return { ok: false, error: 'unknown op' };
  }
}

if (require.main === module) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    let answer;
    try {
      answer = handle(parse(line));
    } catch (error) {
      answer = { ok: false, error: String(error && error.message) };
    }
    process.stdout.write(JSON.stringify(answer) + '\n');
  });
}

module.exports = { approvalView, reviewedResult, dependencyPacket };
