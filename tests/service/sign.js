'use strict';
// Ed25519 keys and signed envelopes of the local hosted service.
//
// Test keys are named: the seed of the key called NAME is SHA-256("quillspan-test-key:" NAME) and
// its key id is NAME, so the service, the application's test build and the C++ test signer all
// hold the same keys without sharing a file. They are for tests and local runs only.
//
//   const { testKey, envelope } = require('./sign');
//   const root = testKey('root-1');
//   envelope(root, 'orvex-policy-trust-v1', manifestRecord)
//     // { key_id: 'root-1', payload: <canonical text>, signature: <128 hex> }
//
// Run directly, it answers JSON lines on standard input (see `handle` below), one answer line
// per request line, which is how the C++ tests drive it.

const crypto = require('node:crypto');
const readline = require('node:readline');
const { canonical, tryParse, digest } = require('./canonical');

// DER prefixes of an Ed25519 private key (PKCS#8 v1) and public key (SubjectPublicKeyInfo).
const PKCS8_PREFIX = Buffer.from('302e020100300506032b657004220420', 'hex');
const SPKI_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');

function keyFromSeed(id, seed) {
  if (seed.length !== 32) throw new Error('an Ed25519 seed has 32 bytes');
  const privateKey = crypto.createPrivateKey({
    key: Buffer.concat([PKCS8_PREFIX, seed]),
    format: 'der',
    type: 'pkcs8',
  });
  const spki = crypto.createPublicKey(privateKey).export({ format: 'der', type: 'spki' });
  const publicKey = spki.subarray(SPKI_PREFIX.length);
  return { id, privateKey, publicKeyHex: publicKey.toString('hex') };
}

function testKey(name) {
  const seed = crypto.createHash('sha256').update('quillspan-test-key:' + name, 'utf8').digest();
  return keyFromSeed(name, seed);
}

function publicKeyObject(hex) {
  const raw = Buffer.from(hex, 'hex');
  if (raw.length !== 32 || raw.toString('hex') !== hex.toLowerCase()) return null;
  try {
    return crypto.createPublicKey({ key: Buffer.concat([SPKI_PREFIX, raw]), format: 'der', type: 'spki' });
  } catch {
    return null;
  }
}

function signedText(domain, payload) {
  return Buffer.from(domain + '\n' + payload, 'utf8');
}

// Signs `payload` exactly as given (it need not be canonical) under `domain`.
function signPayload(key, domain, payload) {
  const signature = crypto.sign(null, signedText(domain, payload), key.privateKey).toString('hex');
  return { key_id: key.id, payload, signature };
}

// Signs the canonical text of `record`.
function envelope(key, domain, record) {
  const payload = canonical(record);
  if (payload === null) throw new Error('the record has no canonical text');
  return signPayload(key, domain, payload);
}

// Checks an envelope the way the service checks what it receives: the key is listed, the
// signature verifies over domain + "\n" + payload, and the payload is canonical JSON.
function verifyEnvelope(keys, domain, env) {
  const hex = Object.prototype.hasOwnProperty.call(keys, env.key_id) ? keys[env.key_id] : undefined;
  if (hex === undefined) return { valid: false, reason: 'untrusted_key' };
  const publicKey = publicKeyObject(hex);
  if (publicKey === null) return { valid: false, reason: 'untrusted_key' };
  if (!/^[0-9a-fA-F]{128}$/.test(env.signature)) return { valid: false, reason: 'invalid_signature' };
  const ok = crypto.verify(null, signedText(domain, env.payload), publicKey, Buffer.from(env.signature, 'hex'));
  if (!ok) return { valid: false, reason: 'invalid_signature' };
  const parsed = tryParse(env.payload);
  if (parsed === null) return { valid: false, reason: 'invalid_payload' };
  const text = canonical(parsed.value);
  if (text === null) return { valid: false, reason: 'invalid_payload' };
  if (text !== env.payload) return { valid: false, reason: 'noncanonical_payload' };
  return { valid: true, record: parsed.value };
}

// ---- JSON-lines mode ---------------------------------------------------------------------
//
// Requests (one JSON object per line, read with the strict reader so integer kinds survive):
//   {"op":"public_key","key":NAME}                      -> {"key_id","public_key"}
//   {"op":"sign","key":NAME,"domain":D,"payload":TEXT}  -> {"envelope"} over TEXT as given
//   {"op":"envelope","key":NAME,"domain":D,"record":V}  -> {"envelope"} over canonical(V)
//   {"op":"canonical","text":T}                         -> {"canonical": text or null}
//   {"op":"digest","text":T}                            -> {"digest": hex or null}
//   {"op":"verify","keys":{ID:HEX},"domain":D,"envelope":E}
//                                                       -> {"valid", "reason"?, "digest"?}
//   {"op":"corpus"}                                     -> {"cases": [...]} (see corpus.js)
//   {"op":"development_roots"}                          -> {"settings": {NAME: text}} (as below)
// Every answer carries "ok": true, or "ok": false with an "error" text.

function handle(request) {
  switch (request.op) {
    case 'public_key': {
      const key = testKey(request.key);
      return { key_id: key.id, public_key: key.publicKeyHex };
    }
    case 'sign':
      return { envelope: signPayload(testKey(request.key), request.domain, request.payload) };
    case 'envelope':
      return { envelope: envelope(testKey(request.key), request.domain, request.record) };
    case 'canonical': {
      const parsed = tryParse(request.text);
      return { canonical: parsed === null ? null : canonical(parsed.value) };
    }
    case 'digest': {
      const parsed = tryParse(request.text);
      return { digest: parsed === null ? null : digest(parsed.value) };
    }
    case 'verify': {
      const result = verifyEnvelope(request.keys, request.domain, request.envelope);
      if (!result.valid) return { valid: false, reason: result.reason };
      return { valid: true, digest: digest(result.record) };
    }
    case 'corpus':
      return { cases: require('./corpus').cases() };
    case 'development_roots':
      return { settings: developmentRoots() };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

function answer(line) {
  const parsed = tryParse(line);
  if (parsed === null || parsed.value === null || typeof parsed.value !== 'object') {
    return { ok: false, error: 'a request is one JSON object' };
  }
  try {
    return { ok: true, ...handle(parsed.value) };
  } catch (error) {
    return { ok: false, error: String(error.message || error) };
  }
}

// The compiled-in trust settings of a development build, as CMake reads them: setting name ->
// its text. Each names keys of this file, whose private halves are public.
function developmentRoots() {
  return {
    QUILLSPAN_POLICY_ROOT_KEYS: JSON.stringify({ 'root-1': testKey('root-1').publicKeyHex }),
    QUILLSPAN_COMMAND_SIGNING_ROOTS: JSON.stringify({ 'grant-root-1': testKey('grant-root-1').publicKeyHex }),
    QUILLSPAN_AUDIT_TRUST_PINS: JSON.stringify(auditPins()),
  };
}

// The audit trust pins of the local service: its audit root signs the checkpoint-key manifests.
function auditPins() {
  return { purpose: 'audit_checkpoint', roots: { 'audit-root': testKey('audit-root').publicKeyHex }, forbidden_keys: [] };
}

function main() {
  if (process.argv[2] === '--development-roots') {
    process.stdout.write(JSON.stringify(developmentRoots()));
    return;
  }
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    process.stdout.write(JSON.stringify(answer(line)) + '\n');
  });
}

module.exports = { developmentRoots, auditPins, testKey, keyFromSeed, signPayload, envelope, verifyEnvelope, publicKeyObject };

if (require.main === module) main();
