// Project uploads: the upload record ("/api/projects/{project}/uploads/{upload}") and its file
// (".../content"), for the signed-in account that owns the project. Tests add uploads and steer
// faults through the control routes:
//   POST /__control/uploads        {"project_id", "id", "filename", "mime", "owner"?,
//                                   "content": {"base64"} | {"fill": n, "byte"?}, "size"?,
//                                   "content_type"?, "content_length"? (null: none),
//                                   "extra"?: n,
//                                   "hold_after"?: n}
//        "size" overrides the recorded size; "content_type" and "content_length" override those
//        headers of the file answer; "extra" sends that many bytes past the file; "hold_after"
//        sends that many bytes of the file and waits for the release route.
//   GET  /__control/uploads/held   true while a file answer waits to be released
//   POST /__control/uploads/release
// Uploads belong to the owner's account ("ada@example.test" by default); other accounts and
// signed-out requests get 404 and 401.
'use strict';

const account = require('../account');

function createState() {
  return { uploads: new Map(), held: null };
}

function control({ state, req, url, body, json, parseJson }) {
  const route = url.pathname;
  const uploads = state.uploads;
  if (req.method === 'POST' && route === '/__control/uploads') {
    const value = parseJson(body);
    if (!value || !value.id || !value.project_id) return json(400, { error: 'bad upload' }), true;
    uploads.uploads.set(`${value.project_id}/${value.id}`, value);
    json(200, { ok: true });
    return true;
  }
  if (req.method === 'GET' && route === '/__control/uploads/held') {
    json(200, uploads.held !== null);
    return true;
  }
  if (req.method === 'POST' && route === '/__control/uploads/release') {
    const release = uploads.held;
    uploads.held = null;
    if (release) release();
    json(200, { ok: true });
    return true;
  }
  return false;
}

function contentOf(upload) {
  const c = upload.content || {};
  if (c.base64 !== undefined) return Buffer.from(c.base64, 'base64');
  if (c.fill !== undefined) return null; // generated while sending
  return Buffer.alloc(0);
}

function contentSize(upload) {
  const bytes = contentOf(upload);
  return bytes ? bytes.length : upload.content.fill;
}

function writeAsync(res, bytes) {
  return new Promise((resolve) => {
    if (res.write(bytes)) resolve();
    else res.once('drain', resolve);
  });
}

async function sendContent(state, res, upload) {
  const bytes = contentOf(upload);
  const total = contentSize(upload) + (upload.extra || 0);
  const headers = { 'Content-Type': upload.content_type ?? upload.mime };
  // A null "content_length" sends no length at all (chunked framing).
  if (upload.content_length !== null) headers['Content-Length'] = upload.content_length ?? total;
  res.writeHead(200, headers);
  const piece = Buffer.alloc(1 << 20, (upload.content && upload.content.byte) || 'a');
  let sent = 0;
  const holdAt = upload.hold_after;
  while (sent < total) {
    let n = Math.min(piece.length, total - sent);
    if (holdAt !== undefined && sent < holdAt) n = Math.min(n, holdAt - sent);
    const chunk = bytes && sent < bytes.length ? bytes.subarray(sent, sent + n) : piece.subarray(0, n);
    const out = chunk.length < n ? Buffer.concat([chunk, piece.subarray(0, n - chunk.length)]) : chunk;
    await writeAsync(res, out);
    sent += n;
    if (holdAt !== undefined && sent === holdAt) {
      await new Promise((resolve) => {
        state.uploads.held = resolve;
      });
    }
  }
  res.end();
}

function handle({ state, req, res, url, json }) {
  const match = /^\/api\/projects\/([^/]+)\/uploads\/([^/]+)(\/content)?$/.exec(url.pathname);
  if (!match || req.method !== 'GET') return false;
  const user = account.accountOf(state, req);
  if (!user) return json(401, { error: 'unauthenticated' }), true;
  const upload = state.uploads.uploads.get(`${match[1]}/${match[2]}`);
  if (!upload || (upload.owner ?? 'ada@example.test') !== user.email)
    return json(404, { error: 'not_found' }), true;
  if (!match[3]) {
    const record = {
      id: upload.id,
      project_id: upload.project_id,
      filename: upload.filename,
      mime: upload.mime,
      size: upload.size ?? contentSize(upload),
    };
    json(200, { upload: record });
    return true;
  }
  sendContent(state, res, upload).catch(() => res.destroy());
  return true;
}

module.exports = { createState, control, handle };
