#!/usr/bin/env node
// Checks a runbook process proof the way the hosted service does, with its own canonical writer
// and node:crypto: reads {"proof", "device_public_hex"} on standard input and prints
// {"ok": true} or {"ok": false, "reason": ...}.
'use strict';
const crypto = require('node:crypto');
const { canonical, parse } = require('./canonical');

const kDomain = 'orvex-device-runbook-process-outcome-v1';
const kPhases = ['received', 'consume_pending', 'consumed', 'dispatch_boundary', 'started', 'finished'];

function check(input) {
  const { proof, device_public_hex: hex } = input;
  if (!proof || typeof proof !== 'object') return 'no proof';
  const keys = Object.keys(proof).sort().join(',');
  if (keys !== 'outcome,signature') return 'proof members';
  const outcome = proof.outcome;
  const text = canonical(outcome);
  if (text === null) return 'no canonical outcome';
  if (Buffer.byteLength(text) > 32768) return 'outcome too large';
  if (outcome.kind !== 'device_runbook_process_outcome' || outcome.schema_version !== 1)
    return 'outcome kind';
  if (!Array.isArray(outcome.journal) || outcome.journal.length !== 6) return 'journal length';
  for (let i = 0; i < 6; ++i)
    if (outcome.journal[i].data.phase !== kPhases[i]) return `phase ${i}`;
  const consumed = outcome.journal[2].data.consumption;
  if (outcome.report.consumption_id !== consumed.consumption_id) return 'consumption id';
  if (outcome.dependency_unlock_authorized !== false) return 'unlock';
  const signature = Buffer.from(proof.signature, 'base64url');
  if (signature.length !== 64 || signature.toString('base64url') !== proof.signature)
    return 'signature encoding';
  const key = crypto.createPublicKey({
    key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(hex, 'hex').toString('base64url') },
    format: 'jwk',
  });
  if (!crypto.verify(null, Buffer.from(`${kDomain}\n${text}`, 'utf8'), key, signature))
    return 'signature';
  return null;
}

const chunks = [];
process.stdin.on('data', (c) => chunks.push(c));
process.stdin.on('end', () => {
  const input = parse(Buffer.concat(chunks).toString('utf8'));
  const reason = check(input);
  process.stdout.write(JSON.stringify(reason === null ? { ok: true } : { ok: false, reason }));
});
