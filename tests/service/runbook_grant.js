#!/usr/bin/env node
'use strict';
// The hosted service's side of runbook grant requests and dependency reviews, written apart
// from the application's with its own canonical writer and node:crypto:
//   - verifySignedRequest: the check a signed grant request must pass before a grant is issued;
//   - dependencyConditionsDigest: the review digest of a dependency snapshot;
//   - endpointAllowed: the target endpoint rule, judged with Node's URL.
//
// Run directly, it answers JSON lines on standard input, one answer per request line:
//   {"op":"verify_request","signed":{...},"device_public_key":"<base64url>"} -> {"ok":true}
//       or {"ok":false,"reason":"..."}
//   {"op":"verify_consume","signed":{...},"device_public_key":"<base64url>"} -> {"ok":true,
//       "digest":"<hex>"} or {"ok":false,"reason":"..."}
//   {"op":"hash_value","value":...}        -> {"ok":true,"digest":"<hex>"}
//   {"op":"hash","text":"..."}             -> {"ok":true,"digest":"<hex>"}
//   {"op":"conditions_digest","snapshot":{...}} -> {"ok":true,"digest":"<hex>"}
//   {"op":"endpoint","text":"..."}         -> {"ok":true,"allowed":true|false}

const crypto = require('node:crypto');
const readline = require('node:readline');
const { canonical, digest, sha256Hex, parse } = require('./canonical');

const DOMAIN = 'orvex-native-runbook-request-v1';
const REQUEST_KEYS = [
  'schema_version', 'kind', 'tenant_id', 'workspace_id', 'request_id', 'device_id', 'issued_at',
  'proposal_id', 'review_digest', 'authority_digest', 'source', 'source_state_digest',
  'conditions_digest',
];
const SOURCE_KEYS = [
  'runbook_id', 'runbook_revision', 'manifest_digest', 'plan_id', 'plan_digest', 'step_id',
  'step_digest', 'command_index', 'source_command_digest',
];
const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const DIGEST = /^[0-9a-f]{64}$/;

function sameKeys(value, keys) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const own = Object.keys(value).sort();
  const want = [...keys].sort();
  return own.length === want.length && own.every((k, i) => k === want[i]);
}

// Unpadded base64url that decodes to exactly `bytes` bytes and encodes back to the same text.
function strictBase64url(text, bytes) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9_-]*$/.test(text)) return null;
  const raw = Buffer.from(text, 'base64url');
  if (raw.length !== bytes || raw.toString('base64url') !== text) return null;
  return raw;
}

// null when the signed request is acceptable, else the reason.
function verifySignedRequest(signed, devicePublicKey) {
  if (!sameKeys(signed, ['request', 'signature'])) return 'signed members';
  const request = signed.request;
  if (!sameKeys(request, REQUEST_KEYS)) return 'request members';
  if (request.schema_version !== 1 || request.kind !== 'terminal_runbook_grant_request')
    return 'request kind';
  if (!UUID.test(request.request_id) || !UUID.test(request.device_id)) return 'request ids';
  if (!Number.isSafeInteger(request.issued_at) || request.issued_at < 0) return 'issued_at';
  if (!sameKeys(request.source, SOURCE_KEYS)) return 'source members';
  for (const key of ['review_digest', 'authority_digest', 'source_state_digest', 'conditions_digest'])
    if (typeof request[key] !== 'string' || !DIGEST.test(request[key])) return key;
  const text = canonical(request);
  if (text === null || Buffer.byteLength(text) > 32768) return 'canonical request';
  const key = strictBase64url(devicePublicKey, 32);
  const signature = strictBase64url(signed.signature, 64);
  if (!key || !signature) return 'encoding';
  const publicKey = crypto.createPublicKey({
    key: Buffer.concat([SPKI_PREFIX, key]), format: 'der', type: 'spki',
  });
  if (!crypto.verify(null, Buffer.from(`${DOMAIN}\n${text}`, 'utf8'), publicKey, signature))
    return 'signature';
  return null;
}

const CONSUME_KEYS = [
  'schema_version', 'kind', 'tenant_id', 'workspace_id', 'request_id', 'device_id', 'issued_at',
  'grant_id', 'grant_digest',
];

// null when a signed consume request {request, signature} is acceptable, else the reason. It
// shares the grant request's domain line; its kind tells the two apart.
function verifyConsumeRequest(signed, devicePublicKey) {
  if (!sameKeys(signed, ['request', 'signature'])) return 'signed members';
  const request = signed.request;
  if (!sameKeys(request, CONSUME_KEYS)) return 'request members';
  if (request.schema_version !== 1 || request.kind !== 'terminal_runbook_consume_request')
    return 'request kind';
  if (!UUID.test(request.request_id) || !UUID.test(request.device_id) ||
      !UUID.test(request.grant_id)) return 'request ids';
  if (!Number.isSafeInteger(request.issued_at) || request.issued_at < 0) return 'issued_at';
  if (typeof request.grant_digest !== 'string' || !DIGEST.test(request.grant_digest))
    return 'grant_digest';
  const text = canonical(request);
  if (text === null || Buffer.byteLength(text) > 32768) return 'canonical request';
  const key = strictBase64url(devicePublicKey, 32);
  const signature = strictBase64url(signed.signature, 64);
  if (!key || !signature) return 'encoding';
  const publicKey = crypto.createPublicKey({
    key: Buffer.concat([SPKI_PREFIX, key]), format: 'der', type: 'spki',
  });
  if (!crypto.verify(null, Buffer.from(`${DOMAIN}\n${text}`, 'utf8'), publicKey, signature))
    return 'signature';
  return null;
}

// The review digest of a dependency snapshot: its conditions object rebuilt from the snapshot's
// own members (the target step and its ancestors as the snapshot lists them).
function dependencyConditionsDigest(snapshot) {
  const ancestors = snapshot.ancestors;
  const wanted = new Set([snapshot.source.step_id, ...ancestors.map((a) => a.step_id)]);
  const conditions = {
    kind: 'runbook_command_dependency_conditions_v1',
    tenant_id: snapshot.tenant_id,
    workspace_id: snapshot.workspace_id,
    actor_id: snapshot.actor_id,
    source: snapshot.source,
    source_state_digest: snapshot.source_state_digest,
    prerequisites_met: snapshot.prerequisites_met,
    procedure: snapshot.procedure.snapshot.steps.filter((s) => wanted.has(s.step_id)),
    ancestors: ancestors.map((a) => ({
      step_id: a.step_id,
      step_digest: a.step_digest,
      effective_dependency_completion: a.effective_dependency_completion,
      results: a.results.map((r) => r === null ? null : {
        command_digest: r.command.digest,
        grant_digest: r.review.grant_packet.digest,
        receipt_digest: r.review.process_receipt.digest,
        issuance: r.issuance.proof,
        acceptance: r.review.acceptance,
      }),
    })),
  };
  return digest(conditions);
}

// The target endpoint rule: https, no credentials, no query or fragment (an empty "?" or "#"
// counts), serialised exactly as given, at most 512 UTF-16 units, no white space or control.
function endpointAllowed(text) {
  if (typeof text !== 'string' || text.length > 512) return false;
  if (/[\p{White_Space}\u0000-\u001f\u007f]/u.test(text)) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && url.username === '' && url.password === '' &&
    url.href === text && !text.includes('?') && !text.includes('#');
}

function handle(request) {
  switch (request.op) {
    case 'verify_request': {
      const reason = verifySignedRequest(request.signed, request.device_public_key);
      return reason === null ? { ok: true } : { ok: false, reason };
    }
    case 'verify_consume': {
      const reason = verifyConsumeRequest(request.signed, request.device_public_key);
      return reason === null ? { ok: true, digest: digest(request.signed.request) }
        : { ok: false, reason };
    }
    case 'hash_value':
      return { ok: true, digest: digest(request.value) };
    case 'hash':
      return { ok: true, digest: sha256Hex(request.text) };
    case 'conditions_digest':
      return { ok: true, digest: dependencyConditionsDigest(request.snapshot) };
    case 'endpoint':
      return { ok: true, allowed: endpointAllowed(request.text) };
    default:
      return { ok: false, error: 'unknown op' };
  }
}

if (require.main === module) {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    process.stdout.write(JSON.stringify(handle(parse(line))) + '\n');
  });
}

module.exports = { verifySignedRequest, verifyConsumeRequest, dependencyConditionsDigest, endpointAllowed };
