// An independent reader of recording files ("OXREC001") and export packages ("OXEXP001"),
// written from the format description alone, for tests that hold the C++ writer against it.
// Node's own crypto only; no packages.
//
// Input (standard input, JSON): {"file": path, "workspace_key_hex": hex} for a recording, or
// {"file": path, "passphrase": text} for a package.
// Output (standard output, JSON): {"format", "binding", "events": [{"header", "payload_hex"}],
// "complete"}, integers written exactly. Any refusal exits 1 with the reason on standard error.
import { createDecipheriv, pbkdf2Sync } from 'node:crypto';
import { readFileSync } from 'node:fs';

const fail = (why) => {
  process.stderr.write(why + '\n');
  process.exit(1);
};

// ---- JSON with exact integers ---------------------------------------------------------------

// A small JSON reader that keeps integers as BigInt (times and offsets are 64-bit).
function parseJson(text) {
  let i = 0;
  const ws = () => { while (' \t\n\r'.includes(text[i]) && i < text.length) i++; };
  const value = () => {
    ws();
    const c = text[i];
    if (c === '{') {
      i++;
      const out = {};
      ws();
      if (text[i] === '}') { i++; return out; }
      for (;;) {
        ws();
        const k = string();
        ws();
        if (text[i++] !== ':') fail('expected :');
        if (Object.hasOwn(out, k)) fail('repeated key ' + k);
        out[k] = value();
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === '}') { i++; return out; }
        fail('bad object');
      }
    }
    if (c === '[') {
      i++;
      const out = [];
      ws();
      if (text[i] === ']') { i++; return out; }
      for (;;) {
        out.push(value());
        ws();
        if (text[i] === ',') { i++; continue; }
        if (text[i] === ']') { i++; return out; }
        fail('bad array');
      }
    }
    if (c === '"') return string();
    if (text.startsWith('null', i)) { i += 4; return null; }
    if (text.startsWith('true', i)) { i += 4; return true; }
    if (text.startsWith('false', i)) { i += 5; return false; }
    const m = /^(0|[1-9][0-9]*)(?![.eE0-9])/.exec(text.slice(i, i + 24));
    if (!m) fail('not an unsigned integer at ' + i);
    i += m[0].length;
    return BigInt(m[0]);
  };
  const string = () => {
    if (text[i] !== '"') fail('expected string');
    const start = i;
    i++;
    while (text[i] !== '"') {
      if (i >= text.length) fail('open string');
      if (text[i] === '\\') i++;
      i++;
    }
    i++;
    return JSON.parse(text.slice(start, i));
  };
  const v = value();
  ws();
  if (i !== text.length) fail('trailing characters');
  return v;
}

// Compact JSON of a record, keys in the given order; strings escaped like JSON.stringify
// (quotation mark, backslash, \b \f \n \r \t, other controls as lowercase \u00xx).
function compact(record, keys) {
  const parts = keys.map(([key, kind]) => {
    const v = record[key];
    let text;
    if (v === null || v === undefined) text = 'null';
    else if (kind === 'int') text = BigInt(v).toString();
    else if (kind === 'bytes') text = '[' + [...v].map(String).join(',') + ']';
    else if (typeof kind === 'object') text = compact(v, kind);
    else text = JSON.stringify(v);
    return JSON.stringify(key) + ':' + text;
  });
  return '{' + parts.join(',') + '}';
}

const BINDING = [['version', 'int'], ['origin', 'str'], ['owner_id', 'str'], ['tenant_id', 'str'],
  ['workspace_id', 'str'], ['session_id', 'str'], ['recording_id', 'str']];
const HEADER = [...BINDING, ['event_index', 'int'], ['sequence', 'int'], ['kind', 'str'],
  ['gap_reason', 'str'], ['wall_time_ms', 'int'], ['monotonic_ns', 'int'], ['resource_id', 'str'],
  ['start_offset', 'int'], ['end_offset', 'int']];
const MANIFEST = [['version', 'int'], ['kdf', 'str'], ['iterations', 'int'], ['salt', 'bytes'],
  ['cipher', 'str'], ['binding', BINDING]];

// ---- Frames and the cipher ------------------------------------------------------------------

function frames(bytes, at) {
  const out = [];
  while (at < bytes.length) {
    if (bytes.length - at < 4) fail('frame length cut at ' + at);
    const n = bytes.readUInt32BE(at);
    if (n < 1 || n > 8392704) fail('frame length out of range at ' + at);
    if (bytes.length - at - 4 < n) fail('frame cut at ' + at);
    out.push(bytes.subarray(at + 4, at + 4 + n));
    at += 4 + n;
  }
  return out;
}

function byteArray(list, length) {
  if (!Array.isArray(list) || (length !== undefined && list.length !== length)) fail('byte array length');
  return Buffer.from(list.map((b) => {
    if (typeof b !== 'bigint' || b > 255n) fail('byte out of range');
    return Number(b);
  }));
}

function open(key, nonce, sealed, aad) {
  if (sealed.length < 16) fail('sealed too short');
  const d = createDecipheriv('aes-256-gcm', key, nonce);
  d.setAAD(Buffer.from(aad, 'utf8'));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  try {
    return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
  } catch {
    return fail('authentication failed');
  }
}

function readFrameJson(frame) {
  return parseJson(frame.toString('utf8'));
}

// ---- Main -----------------------------------------------------------------------------------

const input = JSON.parse(readFileSync(0, 'utf8'));
const file = readFileSync(input.file);
const magic = file.subarray(0, 8).toString('latin1');
if (file.length < 12) fail('file too short');
const keyLength = file.readUInt32BE(8);
if (keyLength < 1 || keyLength > 4096) fail('key frame length out of range');
const keyFrame = readFrameJson(file.subarray(12, 12 + keyLength));
const events = frames(file, 12 + keyLength);

let dataKey;
let binding;
if (magic === 'OXREC001') {
  binding = keyFrame.binding;
  const workspaceKey = Buffer.from(input.workspace_key_hex, 'hex');
  dataKey = open(workspaceKey, byteArray(keyFrame.nonce, 12), byteArray(keyFrame.ciphertext_and_tag, 48),
    compact(binding, BINDING));
} else if (magic === 'OXEXP001') {
  const m = keyFrame.manifest;
  if (m.kdf !== 'PBKDF2-SHA256' || m.cipher !== 'AES-256-GCM' || m.iterations !== 600000n) fail('manifest');
  binding = m.binding;
  const kek = pbkdf2Sync(Buffer.from(input.passphrase, 'utf8'), byteArray(m.salt, 16), 600000, 32, 'sha256');
  dataKey = open(kek, byteArray(keyFrame.nonce, 12), byteArray(keyFrame.ciphertext_and_tag, 48),
    compact(m, MANIFEST));
} else {
  fail('unknown magic');
}
if (dataKey.length !== 32) fail('data key length');

const decoded = [];
const seen = new Set();
let expectedIndex = 1n;
for (const frame of events) {
  const record = readFrameJson(frame);
  const h = record.header;
  for (const [key] of BINDING) if (h[key] !== binding[key]) fail('event of another binding');
  if (h.event_index !== expectedIndex) fail('event index');
  expectedIndex++;
  if (decoded.length && decoded.at(-1).header.kind === 'end') fail('event after the end');
  const nonce = byteArray(record.nonce, 12);
  if (seen.has(nonce.toString('hex'))) fail('nonce reused');
  seen.add(nonce.toString('hex'));
  const payload = open(dataKey, nonce, byteArray(record.ciphertext_and_tag), compact(h, HEADER));
  if (h.kind === 'output' && BigInt(payload.length) !== h.end_offset - h.start_offset) fail('output length');
  decoded.push({ header: h, payload_hex: payload.toString('hex') });
}

const out = {
  format: magic,
  binding,
  events: decoded,
  complete: decoded.length > 0 && decoded.at(-1).header.kind === 'end',
};
process.stdout.write(JSON.stringify(out, (_, v) => (typeof v === 'bigint' ? Number(v) : v)) + '\n');
