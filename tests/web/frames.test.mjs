// The page's reader of terminal output channel messages (web/app/assets/frames.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameReader, piecesOf } from '../../web/app/assets/frames.js';

const encoder = new TextEncoder();
const header = (object) => Uint8Array.from([0, ...encoder.encode(JSON.stringify(object))]);
const raw = (bytes) => Uint8Array.from([1, ...bytes]);
const output = (sequence, endOffset, bytes) => ({
  kind: 'output', attachment_id: 'a', sequence, end_offset: endOffset, length: bytes.length,
});

test('an output header and its bytes make one output frame', () => {
  const r = new FrameReader();
  assert.equal(r.take(header(output(3, 4099, [104, 105]))), null);
  const frame = r.take(raw([104, 105]));
  assert.equal(frame.kind, 'output');
  assert.equal(frame.attachmentId, 'a');
  assert.equal(frame.sequence, 3);
  assert.equal(frame.endOffset, 4099);
  assert.deepEqual(Array.from(frame.bytes), [104, 105]);
});

test('an empty output is the header then the lone tag', () => {
  const r = new FrameReader();
  assert.equal(r.take(header(output(1, 0, []))), null);
  const frame = r.take(Uint8Array.from([1]));
  assert.equal(frame.kind, 'output');
  assert.equal(frame.bytes.length, 0);
});

test('attached and state headers stand alone', () => {
  const r = new FrameReader();
  const attached = r.take(header({ kind: 'attached', attachment: { id: 'x', read_only: false } }));
  assert.deepEqual(attached, { kind: 'attached', attachment: { id: 'x', read_only: false } });
  const state = r.take(header({ kind: 'state', diagnostics: { state: 'running' } }));
  assert.deepEqual(state, { kind: 'state', diagnostics: { state: 'running' } });
});

test('messages out of place are reported and skipped', () => {
  const cases = [
    { name: 'bytes without a header', messages: [raw([1])], reason: 'output bytes without a header' },
    { name: 'a header without its bytes', messages: [header(output(1, 1, [9])), header({ kind: 'state' })],
      reason: 'output header without its bytes' },
    { name: 'a length that differs', messages: [header(output(1, 2, [9, 9])), raw([9])],
      reason: 'output length differs from its header' },
    { name: 'an unknown tag', messages: [Uint8Array.from([7, 1])], reason: 'unknown tag 7' },
    { name: 'an empty message', messages: [new Uint8Array(0)], reason: 'empty message' },
    { name: 'a header that is not JSON', messages: [Uint8Array.from([0, 123])], reason: 'header is not JSON' },
    { name: 'an unknown header', messages: [header({ kind: 'other' })], reason: 'unknown header other' },
  ];
  for (const c of cases) {
    const r = new FrameReader();
    let last;
    for (const m of c.messages) last = r.take(m);
    assert.deepEqual(last, { kind: 'error', reason: c.reason }, c.name);
    // The reader goes on with the next well-formed pair.
    assert.equal(r.take(header(output(5, 6, [1]))), null, c.name);
    assert.equal(r.take(raw([1])).kind, 'output', c.name);
  }
});

test('output chunks are joined into writes of at most the limit, in order', () => {
  const chunk = (n, v) => new Uint8Array(n).fill(v);
  const cases = [
    { name: 'nothing', sizes: [], limit: 16, pieces: [] },
    { name: 'one chunk is handed on as it is', sizes: [5], limit: 16, pieces: [[5]] },
    { name: 'chunks that fit share a piece', sizes: [4, 4, 4, 4], limit: 16, pieces: [[4, 4, 4, 4]] },
    { name: 'the next chunk opens a piece', sizes: [4, 4, 4, 4, 1], limit: 16, pieces: [[4, 4, 4, 4], [1]] },
    { name: 'a chunk longer than the limit stays whole', sizes: [3, 20, 3], limit: 16, pieces: [[3], [20], [3]] },
  ];
  for (const c of cases) {
    const chunks = c.sizes.map((n, i) => chunk(n, i + 1));
    const pieces = piecesOf(chunks, c.limit);
    assert.deepEqual(pieces.map((p) => p.length), c.pieces.map((p) => p.reduce((a, b) => a + b, 0)), c.name);
    // The bytes, joined, are the chunks' bytes in order; a lone chunk is not copied.
    assert.deepEqual(pieces.flatMap((p) => Array.from(p)), chunks.flatMap((p) => Array.from(p)), c.name);
    let next = 0;
    pieces.forEach((p, i) => {
      if (c.pieces[i].length === 1) assert.equal(p, chunks[next], c.name);
      next += c.pieces[i].length;
    });
  }
});
