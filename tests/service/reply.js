// Scripted replies, written byte for byte on the raw socket so a test can ask for anything a
// real server (or a broken one) might send. A response description:
//   status        number (default 200); reason text (default "OK"), or status_line verbatim
//   headers       [[name, value], …] in order; a value may be {"base64": …} for raw bytes
//   body          text (UTF-8), {"base64": …}, or {"fill": size, "byte"?: text} (size bytes)
//   framing       "length" (default: Content-Length of the body is added unless a header
//                 already declares one), "chunked" (Transfer-Encoding: chunked), or "close"
//                 (no length; the body ends when the connection closes)
//   chunks        [{"data" | "base64", "delay_ms"?}, …] instead of body, sent one by one
//   head_delay_ms wait before anything is written
//   break_after   write this many body bytes, then cut the connection
//   hang          send the head (and what body there is) and then never finish
// Every scripted reply carries "Connection: close" and closes its connection afterwards.
'use strict';

function bytesOf(value) {
  if (value === undefined || value === null) return Buffer.alloc(0);
  if (typeof value === 'string') return Buffer.from(value, 'utf8');
  if (value.base64 !== undefined) return Buffer.from(value.base64, 'base64');
  if (value.fill !== undefined) return Buffer.alloc(value.fill, value.byte ?? 'a');
  if (value.data !== undefined) return Buffer.from(value.data, 'utf8');
  throw new Error('body must be text or {"base64": …}');
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function write(socket, buffer) {
  return new Promise((resolve) => {
    if (socket.destroyed) return resolve();
    socket.write(buffer, () => resolve());
  });
}

async function sendScripted(socket, response) {
  const status = response.status ?? 200;
  const framing = response.framing ?? 'length';
  const chunks = response.chunks
    ? response.chunks.map((c) => ({ bytes: bytesOf(c), delay: c.delay_ms ?? 0 }))
    : [{ bytes: bytesOf(response.body), delay: 0 }];
  const total = chunks.reduce((n, c) => n + c.bytes.length, 0);

  const lines = [response.status_line ?? `HTTP/1.1 ${status} ${response.reason ?? 'OK'}`];
  let declared = false;
  const headers = Array.isArray(response.headers)
    ? response.headers
    : Object.entries(response.headers ?? {});
  for (const [name, value] of headers) {
    if (name.toLowerCase() === 'content-length') declared = true;
    lines.push(Buffer.concat([Buffer.from(`${name}: `, 'latin1'), bytesOf(value)]));
  }
  if (framing === 'length' && !declared) lines.push(`Content-Length: ${total}`);
  if (framing === 'chunked') lines.push('Transfer-Encoding: chunked');
  lines.push('Connection: close');
  const head = Buffer.concat(
    lines.map((line) => Buffer.concat([Buffer.from(line, 'latin1'), Buffer.from('\r\n')])),
  );

  if (response.head_delay_ms) await sleep(response.head_delay_ms);
  await write(socket, Buffer.concat([head, Buffer.from('\r\n')]));

  let sent = 0;
  for (const chunk of chunks) {
    if (chunk.delay) await sleep(chunk.delay);
    let bytes = chunk.bytes;
    if (response.break_after !== undefined && sent + bytes.length > response.break_after)
      bytes = bytes.subarray(0, Math.max(0, response.break_after - sent));
    if (bytes.length) {
      const framed =
        framing === 'chunked'
          ? Buffer.concat([Buffer.from(`${bytes.length.toString(16)}\r\n`), bytes, Buffer.from('\r\n')])
          : bytes;
      await write(socket, framed);
    }
    sent += bytes.length;
    if (response.break_after !== undefined && sent >= response.break_after) {
      socket.destroy();
      return;
    }
  }
  if (response.hang) return;
  if (framing === 'chunked') await write(socket, Buffer.from('0\r\n\r\n'));
  socket.end();
}

module.exports = { sendScripted };
