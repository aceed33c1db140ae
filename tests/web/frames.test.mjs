// The page's reader of terminal output channel messages (web/app/assets/frames.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FrameReader } from '../../web/app/assets/frames.js';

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
