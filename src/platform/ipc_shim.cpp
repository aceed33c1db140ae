/*
 * Builds the JavaScript that gives a page its side of the IPC: a raw-string template whose @...@
 * markers ipc_shim_source fills in for one transport and scheme. In the page, invoke posts a
 * command with its arguments as JSON text and parses the reply envelope out of the rejected
 * promise, returning its ok member or throwing its err. A Channel enters itself in a map under a
 * fresh id. Its messages come either from readStream, which fetches the channel's path and cuts
 * the body into frames, or from push, which decodes base64 text, and both end in deliver.
 */
#include "platform/ipc_shim.h"

namespace platform {
namespace {

// Kept small and dependency-free: it runs in every page before anything else.
constexpr const char* kShim = R"JS((function () {
  'use strict';
  if (window.__QUILLSPAN_INTERNALS__) return;
  // Only our own pages get the commands; any other page is refused by the native side anyway.
  if (location.protocol !== '@SCHEME@:' || location.host !== 'localhost') return;
  const STREAM = @STREAM@;
  const handler = window.webkit.messageHandlers.@HANDLER@;
  const channels = new Map();
  let nextChannel = 1;

  function deliver(channel, bytes) {
    if (typeof channel.onmessage !== 'function') return;
    try { channel.onmessage(bytes); } catch (e) { console.error(e); }
  }

  function decodeBase64(text) {
    const raw = atob(text);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return out;
  }

  // Frames arrive as a 4-byte little-endian length and the message, split across chunks in
  // any way. Whole frames inside one chunk are handed over as views, without copying.
  async function readStream(channel) {
    try {
      const response = await fetch('@CHANNEL_PATH@' + channel.id, { method: 'POST', cache: 'no-store' });
      const reader = response.body.getReader();
      const chunks = [];
      let head = 0;       // read position in chunks[0]
      let available = 0;  // unread bytes over all chunks
      let preludeSeen = false;
      const take = (n) => {
        // Returns the next n bytes as one array, consuming them.
        const first = chunks[0];
        if (first.length - head >= n) {
          const out = first.subarray(head, head + n);
          head += n;
          if (head === first.length) { chunks.shift(); head = 0; }
          available -= n;
          return out;
        }
        const out = new Uint8Array(n);
        let filled = 0;
        while (filled < n) {
          const c = chunks[0];
          const count = Math.min(n - filled, c.length - head);
          out.set(c.subarray(head, head + count), filled);
          filled += count;
          head += count;
          if (head === c.length) { chunks.shift(); head = 0; }
        }
        available -= n;
        return out;
      };
      const peekLength = () => {
        let n = 0;
        let c = 0;
        let i = head;
        for (let k = 0; k < 4; k++) {
          while (i >= chunks[c].length) { c++; i = 0; }
          n += chunks[c][i++] * [1, 256, 65536, 16777216][k];
        }
        return n;
      };
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        let chunk = value;
        if (!preludeSeen) { preludeSeen = true; chunk = chunk.subarray(1); }
        if (chunk.length === 0) continue;
        chunks.push(chunk);
        available += chunk.length;
        while (available >= 4) {
          const n = peekLength();
          if (available < 4 + n) break;
          take(4);
          deliver(channel, n === 0 ? new Uint8Array(0) : take(n));
        }
      }
    } catch (e) {
      // The stream ends when the native side drops the channel.
    }
    channel.closed = true;
    channels.delete(channel.id);
    if (typeof channel.onclose === 'function') channel.onclose();
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || null;
      this.onclose = null;
      this.closed = false;
      channels.set(this.id, this);
      if (STREAM) readStream(this);
    }
    toJSON() { return '@CHANNEL_ARG@' + this.id; }
  }

  function push(id, messages) {
    const channel = channels.get(id);
    if (!channel) return;
    for (const text of messages) deliver(channel, decodeBase64(text));
  }

  // The native side answers every call with its reply envelope as the message's error text (a
  // reply value would pass through the native side's JavaScript engine; see web_app.cpp). A
  // message that is answered with nothing resolves instead.
  async function invoke(cmd, args) {
    const text = await handler
      .postMessage({ cmd: String(cmd), args: JSON.stringify(args === undefined ? {} : args) })
      .then(
        () => 'The command ended without a reply.',
        (answer) => (answer instanceof Error ? answer.message : String(answer)),
      );
    let reply;
    try {
      reply = JSON.parse(text);
    } catch {
      throw text;
    }
    if (Object.prototype.hasOwnProperty.call(reply, 'ok')) return reply.ok;
    throw reply.err;
  }

  // Each key event and pointer button event that reaches the page is reported, so a click made
  // right after fast typing reaches the page only after the keys typed before it, and a key typed
  // right after a click only after the click. Pointer events rather than mouse events: a disabled
  // control gets no mousedown, but every press and release is a pointerdown or pointerup, or a
  // pointermove naming its button when another button is held already. Events a script made are
  // no input and are not reported.
  const input = window.webkit.messageHandlers.@INPUT@;
  if (input) {
    const seen = (kind) => (e) => { if (e.isTrusted) input.postMessage(kind); };
    addEventListener('keydown', seen('key'), true);
    addEventListener('keyup', seen('key'), true);
    addEventListener('pointerdown', seen('button'), true);
    addEventListener('pointerup', seen('button'), true);
    addEventListener('pointermove', (e) => {
      if (e.isTrusted && e.button !== -1) input.postMessage('button');
    }, true);
  }

  Object.defineProperty(window, '__QUILLSPAN_INTERNALS__', {
    value: Object.freeze({ invoke, Channel, push, transport: STREAM ? 'stream' : 'script' }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
)JS";

// Works in place, in one pass from left to right. `from` must not be empty: find would then match
// at every position, the end included, and the loop would never finish. A marker that does not
// occur leaves the text as it was, with no error, so a marker spelled differently here and in the
// template stays in the script.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text, so a `to` that contains `from` is not matched again
    // without end. With "app" put in for the eight characters of "@SCHEME@" found at 40, the
    // search goes on at 43.
    at += to.size();
  }
}

}  // namespace

// The values go in as they are, without escaping, so each must suit its place in the script.
// `scheme` lands inside a single-quoted string and comes without its colon, which the template
// adds. It must be lower case, as location.protocol is, or the script returns before it defines
// anything.
std::string ipc_shim_source(ChannelTransport transport, const std::string& scheme) {
  std::string source = kShim;
  replace_all(source, "@SCHEME@", scheme);
  // Becomes a bare boolean literal, not a string: the text "false" in quotes would count as true
  // in the page and start readStream for every Channel.
  replace_all(source, "@STREAM@", transport == ChannelTransport::stream ? "true" : "false");
  // Follows a dot in the template, as the next name does too, so both must be valid JavaScript
  // identifiers.
  replace_all(source, "@HANDLER@", kIpcHandlerName);
  replace_all(source, "@INPUT@", kInputHandlerName);
  // Channel 3 fetches "/__quillspan__/channel/3" from the page's own origin. The first chunk loses
  // its first byte; after that, length bytes 5, 0, 0, 0 make peekLength return 5, and the message
  // is delivered once 9 bytes are available.
  replace_all(source, "@CHANNEL_PATH@", kChannelPathPrefix);
  // JSON.stringify in invoke calls toJSON, so a Channel with id 3 among the arguments travels as
  // the string "__CHANNEL__:3".
  replace_all(source, "@CHANNEL_ARG@", kChannelArgumentPrefix);
  return source;
}

}  // namespace platform
