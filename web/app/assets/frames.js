// Reads the messages of a terminal's output channel. Each message starts with a tag byte: 0 for a
// compact JSON header ("attached", "state" or "output"), 1 for the raw output bytes that the
// "output" header just before it announced.

const decoder = new TextDecoder('utf-8');

export const TAG_HEADER = 0;
export const TAG_OUTPUT = 1;

export class FrameReader {
  constructor() {
    this.pending = null; // the "output" header whose bytes come next
  }

  // Takes one channel message and returns what it means:
  //   {kind: 'attached', attachment} | {kind: 'state', diagnostics}
  //   {kind: 'output', attachmentId, sequence, endOffset, bytes}
  //   {kind: 'error', reason}   (a message this reader cannot place; it is skipped)
  // An "output" header alone returns null: its bytes arrive in the next message.
  take(message) {
    if (!(message instanceof Uint8Array) || message.length === 0) {
      return { kind: 'error', reason: 'empty message' };
    }
    const tag = message[0];
    if (tag === TAG_HEADER) {
      let header;
      try {
        header = JSON.parse(decoder.decode(message.subarray(1)));
      } catch (e) {
        this.pending = null;
        return { kind: 'error', reason: 'header is not JSON' };
      }
      if (this.pending) {
        this.pending = null;
        return { kind: 'error', reason: 'output header without its bytes' };
      }
      switch (header.kind) {
        case 'output':
          this.pending = header;
          return null;
        case 'attached':
          return { kind: 'attached', attachment: header.attachment };
        case 'state':
          return { kind: 'state', diagnostics: header.diagnostics };
        default:
          return { kind: 'error', reason: 'unknown header ' + String(header.kind) };
      }
    }
    if (tag === TAG_OUTPUT) {
      const header = this.pending;
      this.pending = null;
      if (!header) return { kind: 'error', reason: 'output bytes without a header' };
      const bytes = message.subarray(1);
      if (bytes.length !== header.length) {
        return { kind: 'error', reason: 'output length differs from its header' };
      }
      return {
        kind: 'output',
        attachmentId: header.attachment_id,
        // Counters stay exact: JSON.parse loses nothing below 2^53, which a session never reaches.
        sequence: header.sequence,
        endOffset: header.end_offset,
        bytes,
      };
    }
    this.pending = null;
    return { kind: 'error', reason: 'unknown tag ' + tag };
  }
}

// The chunks joined into arrays of at most `limit` bytes (a longer chunk stays whole), in order.
export function piecesOf(chunks, limit) {
  const pieces = [];
  let run = [];
  let runBytes = 0;
  const close = () => {
    if (run.length === 1) {
      pieces.push(run[0]);
    } else if (run.length > 1) {
      const joined = new Uint8Array(runBytes);
      let at = 0;
      for (const chunk of run) {
        joined.set(chunk, at);
        at += chunk.length;
      }
      pieces.push(joined);
    }
    run = [];
    runBytes = 0;
  };
  for (const chunk of chunks) {
    if (runBytes + chunk.length > limit) close();
    run.push(chunk);
    runBytes += chunk.length;
  }
  close();
  return pieces;
}
