// The terminal view: one xterm.js renderer bound to one running terminal session.
//
// Output arrives on a binary channel (see frames.js). Output that finds the renderer with nothing
// left to parse (an echo, a prompt) is handed to it as soon as the current delivery of messages is
// done; while the renderer is still parsing, output is collected and handed over once per
// animation frame, or as soon as 32 KiB are waiting. Output is acknowledged with
// `terminal_control` as it is taken in while the renderer has less than MAX_UNPARSED bytes
// still to parse, and otherwise only once the renderer has parsed it: the session keeps sending
// while the page keeps up (the next window is on its way while this one is parsed) and stops
// when the renderer falls behind. Keystrokes, resizes and acknowledgements each go out one call
// at a time, in order: the native side runs concurrent calls as independent tasks.
import { Terminal } from '/vendor/xterm/xterm.mjs';
import { FitAddon } from '/vendor/xterm/addon-fit.mjs';
import { Unicode11Addon } from '/vendor/xterm/addon-unicode11.mjs';
import { WebglAddon } from '/vendor/xterm/addon-webgl.mjs';
import { invoke, Channel } from './ipc.js';
import { FrameReader, piecesOf } from './frames.js';

const encoder = new TextEncoder();

export const MIN_COLS = 10;
export const MAX_COLS = 500;
export const MIN_ROWS = 4;
export const MAX_ROWS = 300;
export const MAX_INPUT = 16384;
// Output collected beyond this is written to the renderer without waiting for a paint.
export const FLUSH_BYTES = 32768;
// Largest single write to the renderer. The renderer parses one write without a break and
// yields to the page between writes once a slice of time is used up, so smaller writes keep
// acknowledgements and new output from waiting behind a long parse.
export const WRITE_PIECE = 16384;
// Output taken in but not yet parsed by the renderer, beyond which acknowledgements wait for it.
export const MAX_UNPARSED = 262144;
// While output floods in, the screen is drawn at most once per FRAME_MS (see _closeFrame).
export const FRAME_MS = 100;
// Lines kept above the screen: what the terminals people use keep by default (xterm, VTE), and a
// fifth of the renderer's memory for them at the window's usual width.
export const SCROLLBACK = 1000;
const BEGIN_SYNC = encoder.encode('\x1b[?2026h');
const END_SYNC = encoder.encode('\x1b[?2026l');
const SYNC_MODE = encoder.encode('\x1b[?2026');
const BACKPRESSURED = 'Terminal input is backpressured; retry after drain.';
const PASSED_BOUNDARY = 'Invalid terminal ACK boundary.';
// Acknowledgements on their way at once (see _ack).
export const ACKS_IN_FLIGHT = 3;

// Whether the bytes set or reset synchronized output themselves.
function setsSynchronizedOutput(bytes) {
  for (let at = bytes.indexOf(0x1b); at >= 0; at = bytes.indexOf(0x1b, at + 1)) {
    let i = 1;
    while (i < SYNC_MODE.length && bytes[at + i] === SYNC_MODE[i]) i++;
    if (i === SYNC_MODE.length) return true;
  }
  return false;
}

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The renderer draws with WebGL where the page can have a WebGL2 context, and with xterm.js's
// DOM renderer where it cannot or loses it. `renderer=dom` in the page's query string (or
// `{ renderer: 'dom' }`) asks for the DOM renderer. `kind` says which one draws.
export function createRenderer(element, options = {}) {
  const term = new Terminal({
    fontFamily: "'Quillspan Mono', monospace",
    fontSize: 13,
    cursorBlink: false,
    scrollback: SCROLLBACK,
    convertEol: false,
    // The Unicode version below is proposed API.
    allowProposedApi: true,
  });
  // Unicode 11's widths, as the shells (glibc's wcwidth) and the application's screen count them:
  // with the renderer's default (Unicode 6) an emoji takes one column and lines drift.
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(element);
  const renderer = { term, fit, kind: 'dom', webgl: null };
  useRenderer(renderer, options.renderer ?? preferredRenderer());
  return renderer;
}

function preferredRenderer() {
  return new URLSearchParams(window.location.search).get('renderer') === 'dom' ? 'dom' : 'webgl';
}

// Makes the renderer draw with `kind` ('webgl' or 'dom') from now on, where it can; returns the
// kind that draws.
export function useRenderer(renderer, kind) {
  if (kind === renderer.kind) return kind;
  if (kind !== 'webgl') {
    // Disposing the WebGL addon hands the screen back to the DOM renderer.
    const addon = renderer.webgl;
    renderer.webgl = null;
    renderer.kind = 'dom';
    if (addon) addon.dispose();
    return renderer.kind;
  }
  let addon = null;
  try {
    addon = new WebglAddon();
    renderer.term.loadAddon(addon);
  } catch (e) {
    // No WebGL2 here: the DOM renderer stays.
    if (addon) addon.dispose();
    return renderer.kind;
  }
  renderer.webgl = addon;
  renderer.kind = 'webgl';
  addon.onContextLoss(() => {
    if (renderer.webgl === addon) useRenderer(renderer, 'dom');
  });
  return renderer.kind;
}

// The size that fills the element, within the range a session accepts.
export function fittedSize(fit, term) {
  const proposed = fit.proposeDimensions();
  const cols = proposed && Number.isFinite(proposed.cols) ? proposed.cols : term.cols;
  const rows = proposed && Number.isFinite(proposed.rows) ? proposed.rows : term.rows;
  return { cols: clamp(cols, MIN_COLS, MAX_COLS), rows: clamp(rows, MIN_ROWS, MAX_ROWS) };
}

export class TerminalSession {
  // hooks: onState(diagnostics), onAttached(attachment), onLog(command, ok, text), onEnd(reason)
  constructor(renderer, reference, hooks = {}) {
    this.renderer = renderer;
    this.term = renderer.term;
    this.fit = renderer.fit;
    this.reference = reference;
    this.hooks = hooks;
    this.attachmentId = null;
    this.readOnly = false;
    this.closed = false;
    this.diagnostics = null;
    this.stats = {
      frames: 0, // output frames received
      receivedBytes: 0, // output bytes received
      handedBytes: 0, // output bytes handed to the renderer
      renderedBytes: 0, // output bytes the renderer has parsed
      ackedBytes: 0, // output bytes covered by a successful acknowledgement
      acks: 0, // acknowledgements sent
      batches: 0, // renderer writes
      parseMs: 0, // time from handing a batch to the renderer to its parse completing, summed
      ackMs: 0, // time of the acknowledgement calls, summed
      errors: [], // refused acknowledgements and unreadable messages
    };
    this._reader = new FrameReader();
    this._batch = []; // output chunks not yet handed to the renderer
    this._batchBytes = 0;
    this._batchLast = null; // {sequence, endOffset} of the newest chunk in the batch
    this._flushScheduled = false;
    this._ackWanted = null; // newest boundary to acknowledge: {sequence, endOffset, covered}
    this._ackQueued = -1; // sequence of the newest boundary sent or waiting to be sent
    this._acksInFlight = 0;
    this._ackTaken = null; // the newest boundary of the delivery being taken in
    this._input = []; // Uint8Array chunks waiting to be written
    this._inputBusy = false;
    this._sizeWanted = null;
    this._sizeBusy = false;
    this.paced = true; // floods are drawn a frame at a time (see _closeFrame)
    this._frameOpen = false; // this session opened synchronized output for a frame of a flood
    this._frameAt = 0;
    this._frameTimer = null;
    this._size = { cols: this.term.cols, rows: this.term.rows };
    this._disposables = [];
  }

  get size() {
    return { ...this._size };
  }

  // Starts the session (`terminal_start`) at the size that fills the renderer's element.
  async start() {
    const size = fittedSize(this.fit, this.term);
    this.term.resize(size.cols, size.rows);
    this._size = size;
    const started = await invoke('terminal_start', { reference: this.reference, size });
    this.diagnostics = started.diagnostics;
    return started;
  }

  // Makes this page the session's renderer (`terminal_attach`) and wires input and resizing.
  async attach() {
    const channel = new Channel((message) => this._onMessage(message));
    channel.onclose = () => this._end('The native side closed the output channel.');
    this._channel = channel;
    const attachment = await invoke('terminal_attach', {
      reference: this.reference,
      readOnly: false,
      output: channel,
    });
    // The channel's "attached" message normally came first; the reply says the same.
    if (this.attachmentId !== attachment.id) this._onAttached(attachment);
    if (this._disposables.length === 0) {
      this._disposables.push(this.term.onData((text) => this.write(encoder.encode(text))));
      this._disposables.push(
        this.term.onBinary((text) =>
          this.write(Uint8Array.from(text, (c) => c.charCodeAt(0) & 0xff))),
      );
    }
    // The snapshot carries the session's size; the element may have changed since the start.
    await this.refit();
    return attachment;
  }

  _onAttached(attachment) {
    this.attachmentId = attachment.id;
    this._ackWanted = null;
    this._ackQueued = -1;
    this._ackTaken = null;
    this.readOnly = attachment.read_only;
    const snap = attachment.snapshot;
    // The snapshot redraws the current screen; output queued before it is already in it.
    this._batch = [];
    this._batchBytes = 0;
    this._batchLast = null;
    clearTimeout(this._frameTimer);
    this._frameTimer = null;
    this._frameOpen = false;
    this.term.reset();
    if (snap && snap.cols && snap.rows) {
      this.term.resize(snap.cols, snap.rows);
      this._size = { cols: snap.cols, rows: snap.rows };
    }
    if (snap && Array.isArray(snap.ansi) && snap.ansi.length) this.term.write(Uint8Array.from(snap.ansi));
    if (this.hooks.onAttached) this.hooks.onAttached(attachment);
  }

  _onMessage(message) {
    if (this.closed) return;
    const frame = this._reader.take(message);
    if (!frame) return;
    switch (frame.kind) {
      case 'attached':
        this._onAttached(frame.attachment);
        break;
      case 'state':
        this.diagnostics = frame.diagnostics;
        if (this.hooks.onState) this.hooks.onState(frame.diagnostics);
        break;
      case 'output':
        this.stats.frames += 1;
        this.stats.receivedBytes += frame.bytes.length;
        // Each channel message is an array of its own, so the view is kept as it is.
        this._batch.push(frame.bytes);
        this._batchBytes += frame.bytes.length;
        this._batchLast = { sequence: frame.sequence, endOffset: frame.endOffset };
        if (this.stats.receivedBytes - this.stats.renderedBytes <= MAX_UNPARSED) {
          // One ack for the whole delivery of messages, sent once it is taken in.
          const first = !this._ackTaken;
          this._ackTaken = { ...this._batchLast, covered: this.stats.receivedBytes };
          if (first) {
            queueMicrotask(() => {
              const b = this._ackTaken;
              this._ackTaken = null;
              if (b) this._ack(b);
            });
          }
        }
        this._scheduleFlush();
        break;
      default:
        this.stats.errors.push(frame.reason);
    }
  }

  _scheduleFlush() {
    // A full batch goes to the renderer once the current delivery of messages is done: holding
    // it for a paint would only idle the session, which stops at its in-flight limit. So does
    // output that finds the renderer idle: waiting for a paint would only delay the echo of a
    // key, which the renderer can parse now and paint on the next frame. The renderer paints on
    // animation frames by itself whatever the writes.
    if (this._batchBytes >= FLUSH_BYTES || this.stats.handedBytes === this.stats.renderedBytes) {
      if (!this._flushNow) {
        this._flushNow = true;
        queueMicrotask(() => {
          this._flushNow = false;
          this._flush();
        });
      }
      return;
    }
    if (this._flushScheduled) return;
    this._flushScheduled = true;
    let done = false;
    const run = () => {
      if (done) return;
      done = true;
      this._flushScheduled = false;
      this._flush();
    };
    // Output behind a batch still being parsed waits for the next painted frame; the timer covers
    // a window that is not painting.
    requestAnimationFrame(run);
    setTimeout(run, 16);
  }

  _flush() {
    if (this._batch.length === 0 || !this._batchLast) return;
    const pieces = piecesOf(this._batch, WRITE_PIECE);
    const boundary = this._batchLast;
    const covered = this.stats.receivedBytes;
    const attachmentId = this.attachmentId;
    const bytes = this._batchBytes;
    this._batch = [];
    this._batchBytes = 0;
    this._batchLast = null;
    this.stats.batches += 1;
    this.stats.handedBytes += bytes;
    const handed = performance.now();
    // Output that finds the renderer still parsing, or a full batch, is a flood: the screen shows
    // it a frame at a time. Output that finds the renderer idle (an echo, a prompt) is drawn on
    // the next paint.
    const flood = bytes >= FLUSH_BYTES || this.stats.handedBytes - bytes > this.stats.renderedBytes;
    const own = !pieces.some(setsSynchronizedOutput);
    if (!own) this._closeFrame();
    if (own && flood && this.paced && !this._frameOpen) {
      this.term.write(BEGIN_SYNC);
      this._frameOpen = true;
      this._frameAt = handed;
    }
    // The renderer parses writes in order: the batch is parsed once its last piece is.
    const last = pieces.pop();
    for (const piece of pieces) this.term.write(piece);
    this.term.write(last, () => {
      this.stats.parseMs += performance.now() - handed;
      this.stats.renderedBytes += bytes;
      if (attachmentId !== this.attachmentId) return;
      this._ack({ ...boundary, covered });
    });
    if (!this._frameOpen) return;
    const open = handed - this._frameAt;
    if (!flood || open >= FRAME_MS) {
      this._closeFrame();
    } else if (!this._frameTimer) {
      this._frameTimer = setTimeout(() => this._closeFrame(), FRAME_MS - open);
    }
  }

  // Frame pacing: while output floods in, the renderer is kept in synchronized-output mode
  // (DEC 2026: parse, but draw nothing) and the mode is closed once a frame interval, so the
  // screen is drawn a few times a second instead of after every slice of parsing. The
  // renderer's own one-second limit ends a frame nothing closes. Output that uses the mode itself
  // is left to it.
  _closeFrame() {
    clearTimeout(this._frameTimer);
    this._frameTimer = null;
    if (!this._frameOpen) return;
    this._frameOpen = false;
    this.term.write(END_SYNC);
  }

  // Acknowledges a boundary unless a later one is already sent or waiting (an ack covers every
  // earlier message). Up to ACKS_IN_FLIGHT calls travel at once, so the session hears of output
  // taken in without waiting for the previous reply (which queues behind the page's own work
  // while output floods in); later boundaries coalesce into the next call. The native side runs
  // calls as independent tasks, so an ack can overtake an earlier one, which the session then
  // refuses as a boundary it has passed: the later ack covers it.
  _ack(boundary) {
    if (boundary.sequence <= this._ackQueued) return;
    this._ackQueued = boundary.sequence;
    this._ackWanted = boundary;
    this._sendAcks();
  }

  _sendAcks() {
    while (this._ackWanted && this._acksInFlight < ACKS_IN_FLIGHT && !this.closed) {
      const b = this._ackWanted;
      this._ackWanted = null;
      this._acksInFlight += 1;
      this.stats.acks += 1;
      const sent = performance.now();
      invoke('terminal_control', {
        reference: this.reference,
        attachmentId: this.attachmentId,
        control: { kind: 'ack', sequence: b.sequence, end_offset: b.endOffset },
      }).then(
        () => {
          this.stats.ackedBytes = Math.max(this.stats.ackedBytes, b.covered);
        },
        (sentence) => {
          if (sentence === PASSED_BOUNDARY && this._ackQueued > b.sequence) return;
          this.stats.errors.push(String(sentence));
        },
      ).finally(() => {
        this._acksInFlight -= 1;
        this.stats.ackMs += performance.now() - sent;
        this._sendAcks();
      });
    }
  }

  // Sends input bytes to the session, in order, at most MAX_INPUT bytes per call.
  write(bytes) {
    if (this.closed || this.readOnly || bytes.length === 0) return Promise.resolve();
    for (let at = 0; at < bytes.length; at += MAX_INPUT) {
      this._input.push(bytes.subarray(at, Math.min(bytes.length, at + MAX_INPUT)));
    }
    return this._drainInput();
  }

  async _drainInput() {
    if (this._inputBusy) return this._inputDone;
    this._inputBusy = true;
    this._inputDone = (async () => {
      try {
        while (this._input.length && !this.closed) {
          const chunk = this._input[0];
          try {
            await invoke('terminal_control', {
              reference: this.reference,
              attachmentId: this.attachmentId,
              control: { kind: 'write', bytes: Array.from(chunk) },
            });
            this._input.shift();
          } catch (sentence) {
            if (sentence === BACKPRESSURED) {
              await sleep(20);
              continue;
            }
            this._input = [];
            this._log('terminal_control', false, String(sentence));
          }
        }
      } finally {
        this._inputBusy = false;
      }
    })();
    return this._inputDone;
  }

  // Fits the renderer to its element and tells the session the new size (latest wins).
  refit() {
    if (this.closed) return Promise.resolve();
    const size = fittedSize(this.fit, this.term);
    if (size.cols === this._size.cols && size.rows === this._size.rows && !this._sizeWanted) {
      return Promise.resolve();
    }
    this.term.resize(size.cols, size.rows);
    this._size = size;
    return this._sendSize(size);
  }

  async _sendSize(size) {
    this._sizeWanted = size;
    if (this._sizeBusy) return this._sizeDone;
    this._sizeBusy = true;
    this._sizeDone = (async () => {
      try {
        while (this._sizeWanted && !this.closed) {
          const s = this._sizeWanted;
          this._sizeWanted = null;
          if (this.readOnly) continue;
          try {
            await invoke('terminal_control', {
              reference: this.reference,
              attachmentId: this.attachmentId,
              control: { kind: 'resize', size: s },
            });
            this.sentSize = s;
          } catch (sentence) {
            this._log('terminal_control', false, String(sentence));
          }
        }
      } finally {
        this._sizeBusy = false;
      }
    })();
    return this._sizeDone;
  }

  control(control) {
    return invoke('terminal_control', {
      reference: this.reference,
      attachmentId: this.attachmentId,
      control,
    });
  }

  inspect() {
    return this.control({ kind: 'inspect' });
  }

  async close() {
    if (this.closed) return null;
    const result = await this.control({ kind: 'close' });
    this._end('closed');
    return result;
  }

  _end(reason) {
    if (this.closed) return;
    this.closed = true;
    this._closeFrame();
    for (const d of this._disposables) d.dispose();
    this._disposables = [];
    if (this.hooks.onEnd) this.hooks.onEnd(reason);
  }

  _log(command, ok, text) {
    if (this.hooks.onLog) this.hooks.onLog(command, ok, text);
  }
}
