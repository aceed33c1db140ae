#!/usr/bin/env node
'use strict';
// The hosted service's runbook documents, built with its own canonical writer: a reviewed
// runbook revision (manifest, sources, steps, independent reviews), the procedure metadata
// records of its steps, the step conditions snapshot with every verdict worked out here, the
// preparation of one step command, and the checks of a device-signed runbook command request
// ("orvex-runbook-command-request-v1"/"-v2", a line feed, the canonical request).
//
// The routes of routes/runbooks.js serve these documents; tests drive the same builders as JSON
// lines on standard input, one answer per line:
//   {"op":"world", ...options}                 -> {"ok":true, "entry":..., "conditions":..., ...}
//   {"op":"verify_command","signed":{...},"device_public_key":"<base64url>"} -> {"ok":true}
//       or {"ok":false,"reason":"..."}
//   {"op":"url","text":"..."}                  -> {"ok":true,"allowed":true|false}
//   {"op":"units","text":"..."}                -> {"ok":true,"units":n}
//
// A world's options (all optional) name the scope, actor, time and steps; `mutations` is a list
// of {at, path, value} applied to one document before the documents above it are sealed, so a
// test can change exactly one member and still meet every digest:
//   at: "manifest", "source" (path starts with the source index), "step" (step index first),
//       "review" (review index first), "review_item", "entry", "metadata" ([step, name, ...]),
//       "snapshot_step" (step index first), "snapshot", "conditions", "preparation".
// A value of {"$delete":true} removes the member; {"$float":"1.0"} writes a fractional number.

const crypto = require('node:crypto');
const readline = require('node:readline');
const { canonical, digest, sha256Hex } = require('./canonical');

const COMMAND_DOMAIN = 'orvex-runbook-command-request-v';
const LITERALS = ['ORVEX_REVIEW_OK', 'ORVEX_REVIEW_READY', 'Orvex Ruvidir'];
const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DIGEST = /^[0-9a-f]{64}$/;

function commandLine(literal) {
  return `/usr/bin/printf '%s' '${literal}'`;
}

// The exact source text a step command is reviewed as; its SHA-256 is over these bytes.
function sourceCommandJson(literal, sourceId, note = null) {
  return JSON.stringify({ command: commandLine(literal), source_id: sourceId, note });
}

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

// A fractional number marker, written by the JSON-lines writer as its text.
class Float {
  constructor(text) {
    this.text = text;
  }
}

function mutate(target, path, value) {
  let node = target;
  for (let i = 0; i < path.length - 1; i++) node = node[path[i]];
  const last = path[path.length - 1];
  if (value && typeof value === 'object' && value.$delete) {
    delete node[last];
  } else if (value && typeof value === 'object' && '$float' in value) {
    node[last] = new Float(value.$float);
  } else {
    node[last] = clone(value);
  }
}

function applyMutations(mutations, at, target, prefix = []) {
  for (const m of mutations) {
    if (m.at !== at) continue;
    const path = m.path || [];
    if (prefix.every((p, i) => path[i] === p)) mutate(target, path.slice(prefix.length), m.value);
  }
}

// A digest of a value that may hold Float markers: they never reach a canonical text.
function sealDigest(value) {
  return hasFloat(value) ? '0'.repeat(64) : digest(value);
}
function hasFloat(value) {
  if (value instanceof Float) return true;
  if (value && typeof value === 'object') return Object.values(value).some(hasFloat);
  return false;
}

function metadataRecord(manifest, stepId, name, record) {
  const input = {
    kind: `runbook_procedure_${name}_metadata`,
    tenant_id: manifest.tenant_id ?? null,
    workspace_id: manifest.workspace_id ?? null,
    plan_id: manifest.plan_id ?? null,
    plan_digest: manifest.plan_digest ?? null,
    step_id: stepId,
    record,
  };
  return { ...record, metadata_digest: sealDigest(input) };
}

const DEFAULT_STEPS = [
  { step_id: 'step-1', completion: true },
  { step_id: 'step-2', dependencies: [] },
];

// The whole set of documents of one reviewed runbook revision and one selected step command.
function world(options = {}) {
  const o = {
    tenant: 'tenant-1',
    workspace: 'ws',
    actor: 'u-ada',
    now: 1700000600,
    runbook_id: '11111111-2222-4333-8444-555555555555',
    revision: 1,
    device_id: '6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f',
    session_id: '33333333-4444-4555-8666-777777777777',
    proposal_id: '44444444-5555-4666-8777-888888888888',
    steps: DEFAULT_STEPS,
    select: { step_id: 'step-2', command_index: 0 },
    literal: 'Orvex Ruvidir',
    conditions_age: 10,
    preparation_age: 5,
    reviewers: ['reviewer-1'],
    sources: 1,
    mutations: [],
    ...options,
  };
  // Records, imports and reviews are dated from `base`; observations from `now`.
  const base = o.base ?? o.now;
  const mutations = o.mutations;
  const sourceIds = Array.from({ length: o.sources }, (_, i) => `src-${i + 1}`);
  const commandText = o.command_text ?? sourceCommandJson(o.literal, sourceIds[0]);

  const sources = sourceIds.map((id, i) => {
    const source = {
      source_id: id,
      revision: `rev ${i + 1}`,
      metadata_digest: sha256Hex(`source ${id}`),
      status: 'approved',
      url: `https://docs.example.test/runbooks/${id}`,
      refresh: i === 0 ? null : {
        freshness: 'current', content_hash: null, content_revision: null,
        observed_hash: sha256Hex(id), observed_revision: 'r1',
      },
    };
    applyMutations(mutations, 'source', source, [i]);
    return source;
  });

  const steps = o.steps.map((s, i) => {
    const commands = s.commands ?? [commandText];
    const step = {
      step_id: s.step_id,
      title: s.title ?? `Step ${i + 1}`,
      step_digest: sha256Hex(`step ${s.step_id}`),
      source_ids: s.source_ids ?? [sourceIds[0]],
      dependencies: s.dependencies ?? (i === 0 ? [] : [o.steps[i - 1].step_id]),
      command_digests: commands.map((text) => sha256Hex(text)),
      requires_procedure_approval: s.requires_approval ?? false,
      evidence_requirement_digests: s.evidence_required ? [sha256Hex(`evidence ${s.step_id}`)] : [],
      status: s.status ?? 'passed',
    };
    applyMutations(mutations, 'step', step, [i]);
    return step;
  });

  const manifest = {
    schema_version: 1,
    kind: 'terminal_runbook_version',
    tenant_id: o.tenant,
    workspace_id: o.workspace,
    runbook_id: o.runbook_id,
    revision: o.revision,
    previous_digest: o.revision === 1 ? null : sha256Hex('previous'),
    request_id: '0a0a0a0a-0000-4000-8000-000000000001',
    imported_by: o.actor,
    imported_at: base - 3600,
    plan_id: 'plan-1',
    plan_digest: sha256Hex('plan'),
    procedure_id: 'procedure-1',
    procedure_digest: sha256Hex('procedure'),
    catalog_release: 'catalog 2026.1',
    title: 'Restart the edge cache',
    procedure_status: 'authoritative',
    sources,
    steps,
  };
  applyMutations(mutations, 'manifest', manifest);
  const manifestDigest = sealDigest(manifest);

  const reviews = o.reviewers.map((reviewer, i) => {
    const review = {
      schema_version: 1,
      kind: 'terminal_runbook_review',
      tenant_id: o.tenant,
      workspace_id: o.workspace,
      runbook_id: manifest.runbook_id,
      revision: manifest.revision,
      manifest_digest: manifestDigest,
      imported_by: o.actor,
      reviewer_id: reviewer,
      review_id: `0b0b0b0b-0000-4000-8000-00000000000${i}`,
      request_id: `0c0c0c0c-0000-4000-8000-00000000000${i}`,
      delegation_id: null,
      reviewed_at: base - 1800,
      decision: 'approve',
    };
    applyMutations(mutations, 'review', review, [i]);
    const item = { review, digest: sealDigest(review), status: 'current' };
    applyMutations(mutations, 'review_item', item, [i]);
    return item;
  });
  const entry = {
    manifest, digest: manifestDigest, status: 'reviewed', reviews,
    can_review: false, dispatch_authorized: false,
  };
  applyMutations(mutations, 'entry', entry);

  const sourceStateDigest = sealDigest({ status: entry.status, reviews: entry.reviews });
  const observedAt = o.now - o.conditions_age;

  // Verdicts, step by step, from the manifest and the records.
  const verdicts = new Map();
  const snapshotSteps = o.steps.map((s, i) => {
    const m = steps[i];
    const records = {};
    for (const name of ['approval', 'evidence', 'completion']) {
      let record = null;
      if (name === 'approval' && s.approval) record = { record_id: `a-${m.step_id}`, actor_id: 'approver-1', recorded_at: base - 900 };
      if (name === 'evidence' && s.evidence) record = { record_id: `e-${m.step_id}`, actor_id: o.actor, recorded_at: base - 800, status: s.evidence };
      if (name === 'completion' && s.completion) record = { record_id: `c-${m.step_id}`, actor_id: o.actor, recorded_at: base - 700 };
      if (record) {
        applyMutations(mutations, 'metadata', record, [i, name]);
        record = metadataRecord(manifest, m.step_id, name, record);
        applyMutations(mutations, 'metadata_sealed', record, [i, name]);
      }
      records[name] = record;
    }
    const evidenceBlocked = records.evidence?.status === 'blocked';
    const deps = m.dependencies.map((d) => ({ id: d, ...verdicts.get(d) }));
    const blocked = evidenceBlocked || deps.some((d) => d.blocked);
    const conditions = [];
    if (deps.length)
      conditions.push({ kind: 'dependency', status: blocked ? 'blocked' : deps.every((d) => d.effective) ? 'met' : 'unmet' });
    if (m.requires_procedure_approval)
      conditions.push({ kind: 'approval', status: records.approval ? 'met' : 'unmet' });
    if (m.evidence_requirement_digests.length)
      conditions.push({ kind: 'evidence', status: evidenceBlocked ? 'blocked' : records.evidence?.status === 'complete' ? 'met' : 'unmet' });
    const met = m.status === 'passed' && !blocked && conditions.every((c) => c.status === 'met');
    const effective = met && records.completion !== null;
    verdicts.set(m.step_id, { effective, blocked });
    const step = {
      step_id: m.step_id,
      step_digest: m.step_digest,
      approval: records.approval,
      evidence: records.evidence,
      completion: records.completion,
      conditions,
      procedure_conditions_met: met,
      effective_procedure_completion: effective,
      dependencies: deps.map((d) => ({ step_id: d.id, effective_procedure_completion: d.effective, terminal_outcome: 'not_linked' })),
      terminal: { proposal: 'not_linked', approval: 'not_linked', outcome: 'not_linked', dispatch_authorized: false },
    };
    applyMutations(mutations, 'snapshot_step', step, [i]);
    return step;
  });
  const snapshot = {
    schema_version: 1,
    kind: 'terminal_runbook_conditions',
    tenant_id: manifest.tenant_id,
    workspace_id: manifest.workspace_id,
    actor_id: o.actor,
    runbook_id: manifest.runbook_id,
    revision: manifest.revision,
    manifest_digest: entry.digest,
    plan_id: manifest.plan_id,
    plan_digest: manifest.plan_digest,
    source_status: entry.status,
    source_state_digest: sourceStateDigest,
    observed_at: observedAt,
    observation_only: true,
    steps: snapshotSteps,
    dispatch_authorized: false,
  };
  applyMutations(mutations, 'snapshot', snapshot);
  const conditions = { snapshot, digest: sealDigest(snapshot) };
  applyMutations(mutations, 'conditions', conditions);

  // The selected step command.
  const index = steps.findIndex((s) => s.step_id === o.select.step_id);
  const selected = steps[index] ?? steps[steps.length - 1];
  const ci = o.select.command_index;
  const source = {
    runbook_id: manifest.runbook_id,
    runbook_revision: manifest.revision,
    manifest_digest: entry.digest,
    plan_id: manifest.plan_id,
    plan_digest: manifest.plan_digest,
    step_id: selected.step_id,
    step_digest: selected.step_digest,
    command_index: ci,
    source_command_digest: selected.command_digests[ci] ?? sha256Hex(commandText),
  };
  const procedureConditions = {
    kind: 'runbook_command_procedure_conditions',
    tenant_id: o.tenant,
    workspace_id: o.workspace,
    actor_id: o.actor,
    runbook_id: manifest.runbook_id,
    revision: manifest.revision,
    manifest_digest: entry.digest,
    plan_id: manifest.plan_id,
    plan_digest: manifest.plan_digest,
    source_state_digest: sourceStateDigest,
    step: snapshotSteps[index] ?? null,
  };
  const preparation = {
    schema_version: 1,
    tenant_id: o.tenant,
    workspace_id: o.workspace,
    actor_id: o.actor,
    source,
    source_ids: selected.source_ids,
    source_command_json: (o.steps[index]?.commands ?? [commandText])[ci] ?? commandText,
    literal: o.literal,
    source_state_digest: sourceStateDigest,
    conditions_digest: sealDigest(procedureConditions),
    observed_at: o.now - o.preparation_age,
    approval_available: false,
    dispatch_authorized: false,
  };
  applyMutations(mutations, 'preparation', preparation);

  return {
    ok: true,
    found: index >= 0,
    entry,
    conditions,
    source,
    source_state_digest: sourceStateDigest,
    preparation,
    selection: {
      source, proposal_id: o.proposal_id, timeout_seconds: 5, output_limit_bytes: 13,
    },
  };
}

// ---- Signed command requests -----------------------------------------------------------------

const REQUEST_KEYS = [
  'schema_version', 'kind', 'tenant_id', 'workspace_id', 'source', 'source_state_digest',
  'conditions_digest', 'conditions_observed_at', 'diagnostic',
];

function sameKeys(value, keys) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const own = Object.keys(value).sort();
  const want = [...keys].sort();
  return own.length === want.length && own.every((k, i) => k === want[i]);
}

function strictBase64url(text, bytes) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  const raw = Buffer.from(text, 'base64url');
  if (raw.length !== bytes || raw.toString('base64url') !== text) return null;
  return raw;
}

// The signed text of a runbook command request, or null when the request cannot be one.
function commandSigningText(request) {
  const version = request?.schema_version;
  if (version !== 1 && version !== 2) return null;
  const keys = version === 2 ? [...REQUEST_KEYS, 'compensation'] : REQUEST_KEYS;
  if (!sameKeys(request, keys) || request.kind !== 'terminal_runbook_command_request') return null;
  const text = canonical(request);
  if (text === null || Buffer.byteLength(text) > 65536) return null;
  return `${COMMAND_DOMAIN}${version}\n${text}`;
}

// null when {request, signature} is a runbook command request signed by `devicePublicKey`.
function verifySignedCommand(signed, devicePublicKey) {
  if (!sameKeys(signed, ['request', 'signature'])) return 'signed members';
  const text = commandSigningText(signed.request);
  if (text === null) return 'request form';
  const request = signed.request;
  for (const key of ['source_state_digest', 'conditions_digest'])
    if (!DIGEST.test(request[key])) return key;
  if (!UUID.test(request.diagnostic?.selection?.proposal_id ?? '')) return 'proposal id';
  const key = strictBase64url(devicePublicKey, 32);
  const signature = strictBase64url(signed.signature, 64);
  if (!key || !signature) return 'key or signature encoding';
  const publicKey = crypto.createPublicKey({
    key: Buffer.concat([SPKI_PREFIX, key]), format: 'der', type: 'spki',
  });
  if (!crypto.verify(null, Buffer.from(text, 'utf8'), publicKey, signature)) return 'signature';
  return null;
}

// The source URL rule: http or https, absolute, no user name or password, at most 4,096 units.
function urlAllowed(text) {
  if (typeof text !== 'string' || text.length > 4096) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return (url.protocol === 'https:' || url.protocol === 'http:') && url.username === '' &&
    url.password === '';
}

function writeLine(value) {
  const text = JSON.stringify(value, (key, v) => (v instanceof Float ? `\u0000F${v.text}\u0000` : v));
  return text.replace(/"\\u0000F([^\\]*)\\u0000"/g, '$1');
}

function answer(request) {
  switch (request.op) {
    case 'world':
      return world(request);
    case 'verify_command': {
      const reason = verifySignedCommand(request.signed, request.device_public_key);
      return reason === null ? { ok: true } : { ok: false, reason };
    }
    case 'url':
      return { ok: true, allowed: urlAllowed(request.text) };
    case 'units':
      return { ok: true, units: request.text.length };
    case 'source_command':
      return { ok: true, text: sourceCommandJson(request.literal, request.source_id, request.note ?? null) };
    default:
      return { ok: false, reason: 'unknown op' };
  }
}

if (require.main === module) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    let out;
    try {
      out = answer(JSON.parse(line));
    } catch (error) {
      out = { ok: false, reason: String(error && error.message) };
    }
    process.stdout.write(`${writeLine(out)}\n`);
  });
}

module.exports = {
  world, sourceCommandJson, commandSigningText, verifySignedCommand, urlAllowed, metadataRecord,
  LITERALS,
};
