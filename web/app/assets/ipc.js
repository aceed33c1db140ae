// The page side of the native commands and channels. See web/README.md.
const internals = window.__QUILLSPAN_INTERNALS__;

// Calls a native command. Resolves with its JSON value; rejects with its sentence (a string).
export function invoke(command, args = {}) {
  return internals.invoke(command, args);
}

// A binary channel for commands that stream to the page (terminal output). Pass it as an
// argument; each native send arrives as one Uint8Array through onmessage, in order.
export const Channel = internals.Channel;

export const transport = internals.transport;

// Tells the window that the page takes input now. Until then the window covers the page with a
// sentence saying that Quillspan is starting, and passes no click or key on to it.
export function pageReady() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  if (handlers && handlers.quillspanReady) handlers.quillspanReady.postMessage('ready');
}
