// An independent checker of the sealed context stores: it opens saved-context (".octx") and
// pinned-document (".odoc") files with node:crypto and recomputes every digest and identity
// they carry from the records themselves.
//
//   echo '{"key":"<64 hex>","binding":{...},"files":["/…/<id>.octx"]}' | node context_check.js
//
// Prints one JSON line per file: {"file", "ok": true} or {"file", "ok": false, "errors": [...]}.
// The compact text the native side hashes is the record's JSON with its keys in declaration
// order and no white space, which is exactly JSON.stringify of the parsed record; the checker
// also requires that the decrypted text is already in that form.
'use strict';
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const kStores = {
  '.octx': { magic: 'OXCTX001', label: 'orvex-context-store-key-1', tag: 'orvex-context-local-1' },
  '.odoc': { magic: 'OXDOC001', label: 'orvex-context-document-key-1', tag: 'orvex-context-document-1' },
};

const sha256 = (text) => crypto.createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');

function open(file, workspaceKey, binding) {
  const store = kStores[path.extname(file)];
  if (!store) throw new Error('unknown store file');
  const bytes = fs.readFileSync(file);
  if (bytes.subarray(0, 8).toString('latin1') !== store.magic) throw new Error('magic');
  const id = path.basename(file, path.extname(file));
  const key = crypto.createHmac('sha256', workspaceKey).update(store.label).digest();
  const aad = JSON.stringify([store.tag, binding.origin, binding.owner_id, binding.tenant_id,
    binding.workspace_id, binding.device_id, id]);
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, bytes.subarray(8, 20));
  decipher.setAAD(Buffer.from(aad, 'utf8'));
  decipher.setAuthTag(bytes.subarray(bytes.length - 16));
  const plain = Buffer.concat([decipher.update(bytes.subarray(20, bytes.length - 16)), decipher.final()]);
  return { id, kind: path.extname(file), text: plain.toString('utf8') };
}

function checkPreview(p, id, errors) {
  const expect = (ok, what) => { if (!ok) errors.push(what); };
  expect(p.compiler_version === `orvex-context-local-${p.schema_version}`, 'compiler_version');
  const items = JSON.stringify(p.items);
  expect(p.content_bytes === Buffer.byteLength(items, 'utf8'), 'content_bytes');
  expect(p.token_upper_estimate === p.content_bytes, 'token_upper_estimate');
  expect(p.token_measure === 'utf8_bytes_not_provider_tokenization', 'token_measure');
  expect(p.content_digest === sha256(items), 'content_digest');
  expect(p.context_id === id, 'file name');
  expect(sha256(JSON.stringify({ ...p, context_id: '' })) === id, 'context_id');
  expect(p.egress_authorized === false, 'egress_authorized');
  if (p.inference) expect(p.inference.source_context_id !== id, 'inference source');
  for (const [i, item] of p.items.entries()) {
    if (item.redaction)
      expect(item.redaction.projection_digest === sha256(item.text), `item ${i} projection_digest`);
    const c = item.citation;
    if ('command_range_id' in c && 'command_recording' in c) {
      const r = c.command_recording;
      const range = {
        first_event: r.first_event, last_event: r.last_event,
        first_sequence: r.first_sequence, last_sequence: r.last_sequence,
        start_offset: r.start_offset, end_offset: r.end_offset,
        reported_exit_status: c.reported_exit_status ?? null,
      };
      expect(c.command_range_id ===
        sha256(JSON.stringify(['inferred_osc133_output_markers', r.recording_id, range])),
        `item ${i} command_range_id`);
    }
    if ('method' in c && c.omitted_bytes === 0)
      expect(c.source_projection_digest === sha256(item.text), `item ${i} summary digest`);
    if ('range_digest' in c)
      expect(/^[0-9a-f]{64}$/.test(c.range_digest) && c.basis === 'immutable_local_pin',
        `item ${i} document citation`);
  }
  const covered = p.items.length + p.exclusions.length;
  expect(covered === p.request.sources.length, 'sources covered once');
  expect(p.content_bytes <= Math.min(p.request.byte_budget, p.request.token_allowance), 'budget');
}

function checkDocument(d, id, errors) {
  const expect = (ok, what) => { if (!ok) errors.push(what); };
  expect(d.document_id === id, 'file name');
  expect(sha256(JSON.stringify({ ...d, document_id: '' })) === id, 'document_id');
  expect(d.source_digest === sha256(d.text), 'source_digest');
  expect(d.schema_version === 1, 'schema_version');
}

function check(request) {
  const key = Buffer.from(request.key, 'hex');
  return request.files.map((file) => {
    const errors = [];
    try {
      const opened = open(file, key, request.binding);
      const record = JSON.parse(opened.text);
      if (JSON.stringify(record) !== opened.text) errors.push('not the compact declaration-order text');
      if (opened.kind === '.octx') checkPreview(record, opened.id, errors);
      else checkDocument(record, opened.id, errors);
    } catch (error) {
      errors.push(String(error.message || error));
    }
    return errors.length ? { file, ok: false, errors } : { file, ok: true };
  });
}

module.exports = { check };

if (require.main === module) {
  const chunks = [];
  process.stdin.on('data', (c) => chunks.push(c));
  process.stdin.on('end', () => {
    const results = check(JSON.parse(Buffer.concat(chunks).toString('utf8')));
    for (const r of results) process.stdout.write(JSON.stringify(r) + '\n');
    process.exitCode = results.every((r) => r.ok) ? 0 : 1;
  });
}
