#!/usr/bin/env node
// Stand-ins for the outside services of the connections panel, for tests and for trying the
// panel on one machine: GitHub, Google Drive, xAI, Grafana, ClickUp, an MCP server (JSON or
// event-stream replies, session ids, a DELETE log) and Google's OAuth authorize and token
// endpoints (PKCE checked). Plain Node, no packages.
//
//   node tests/service/outside.js --port 0     # prints the port on stdout
//
// One port speaks both TLS and plain HTTP (told apart by the first byte). The clients reach the
// official hosts here through connect-to and trust the test authority this server makes at
// start with `openssl` (GET /__control/ca gives its file). Requests are routed by path, so the
// host only shows in the log. Plain-HTTP control routes (never logged):
//   GET  /__control/ca        {"path": PEM file of the test authority}
//   GET  /__control/log       every request: method, host, url, headers, body (base64)
//   POST /__control/reset     forget scripts, log and data
//   POST /__control/script    {"match": {"method"?, "path"?, "prefix"?}, "once"?, "response"}
//                             answered byte for byte (see reply.js): faults, odd bodies;
//                             {"reset": true} closes the connection without a byte
//   POST /__control/tokens    {"tokens": [...]} the credentials the services accept
//   POST /__control/mcp       {"mode": "json"|"sse", "session": bool, "version": text}
// The authorize endpoint also answers on plain HTTP, for the fake browser.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { sendScripted } = require('./reply');

const HOSTS = [
  'api.github.com', 'www.googleapis.com', 'api.x.ai', 'api.clickup.com', 'oauth2.googleapis.com',
  'accounts.google.com', 'grafana.test', 'mcp.test', 'localhost',
];

// A fresh test authority and a certificate for every stand-in host, signed by it.
function makeCertificates() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillspan-outside-'));
  const run = (args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj',
    '/CN=Quillspan outside test authority', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign']);
  run(['req', ...ec, '-keyout', 'leaf.key', '-out', 'leaf.csr', '-subj', '/CN=outside.test']);
  const names = HOSTS.map((h) => `DNS:${h}`).concat(['IP:127.0.0.1']).join(',');
  fs.writeFileSync(path.join(dir, 'leaf.ext'), `subjectAltName=${names}\n`);
  run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'leaf.pem', '-days', '2', '-extfile', 'leaf.ext']);
  return {
    dir,
    ca: path.join(dir, 'ca.pem'),
    key: fs.readFileSync(path.join(dir, 'leaf.key')),
    cert: fs.readFileSync(path.join(dir, 'leaf.pem')),
  };
}

function createState() {
  return {
    log: [],
    scripts: [],
    tokens: new Set(['good-token-123']),
    repos: [{ full_name: 'ada/plans' }, { full_name: 'ada/notes' }],
    files: [{ id: 'abc', name: 'Plan', mimeType: 'text/plain' }],
    dashboards: new Map([['dash-1', { uid: 'dash-1', title: 'Load', version: 7, panels: [1] }]]),
    tasks: new Set(['t1']),
    mcp: { mode: 'json', session: true, version: '2025-06-18', sessions: new Set(), deleted: [] },
    oauth: { codes: new Map(), refresh: new Map(), clients: new Map() },
  };
}

function json(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': body.length, ...headers });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJson(buffer) {
  try {
    return JSON.parse(buffer.toString('utf8'));
  } catch {
    return undefined;
  }
}

const b64url = (buffer) => buffer.toString('base64url');

function bearer(state, req, bare = false) {
  const value = req.headers.authorization || '';
  const token = bare ? value : value.startsWith('Bearer ') ? value.slice(7) : undefined;
  return token !== undefined && state.tokens.has(token);
}

// Google's authorize endpoint: remembers the challenge with a new code and sends the browser
// back to the loopback redirect.
function authorize(state, res, url) {
  const q = url.searchParams;
  const redirect = q.get('redirect_uri') || '';
  if (q.get('response_type') !== 'code' || q.get('code_challenge_method') !== 'S256' ||
      !/^http:\/\/127\.0\.0\.1:\d+\/oauth\/callback$/.test(redirect))
    return json(res, 400, { error: 'invalid_request' });
  const code = b64url(crypto.randomBytes(24));
  state.oauth.codes.set(code, {
    client: q.get('client_id'), challenge: q.get('code_challenge'), redirect, scope: q.get('scope'),
  });
  const back = new URL(redirect);
  back.searchParams.set('code', code);
  back.searchParams.set('state', q.get('state') || '');
  res.writeHead(302, { Location: back.toString(), 'Content-Length': 0 });
  return res.end();
}

function token(state, res, body) {
  const form = new URLSearchParams(body.toString('utf8'));
  const grant = form.get('grant_type');
  if (grant === 'authorization_code') {
    const issued = state.oauth.codes.get(form.get('code'));
    state.oauth.codes.delete(form.get('code'));
    const verifier = form.get('code_verifier') || '';
    if (!issued || issued.client !== form.get('client_id') || issued.redirect !== form.get('redirect_uri') ||
        b64url(crypto.createHash('sha256').update(verifier).digest()) !== issued.challenge)
      return json(res, 400, { error: 'invalid_grant' });
    const access = `ya29.${b64url(crypto.randomBytes(18))}`;
    const refresh = `1//${b64url(crypto.randomBytes(18))}`;
    state.tokens.add(access);
    state.oauth.refresh.set(refresh, { client: issued.client, secret: form.get('client_secret'), scope: issued.scope });
    return json(res, 200, { access_token: access, token_type: 'Bearer', expires_in: 3599, scope: issued.scope, refresh_token: refresh });
  }
  if (grant === 'refresh_token') {
    const saved = state.oauth.refresh.get(form.get('refresh_token'));
    if (!saved || saved.client !== form.get('client_id') || saved.secret !== form.get('client_secret'))
      return json(res, 400, { error: 'invalid_grant' });
    const access = `ya29.${b64url(crypto.randomBytes(18))}`;
    state.tokens.add(access);
    return json(res, 200, { access_token: access, token_type: 'Bearer', expires_in: 3599, scope: saved.scope });
  }
  return json(res, 400, { error: 'unsupported_grant_type' });
}

function mcp(state, req, res, body) {
  const m = state.mcp;
  if (req.headers.authorization !== undefined && !bearer(state, req)) return json(res, 401, {});
  if (req.method === 'DELETE') {
    m.deleted.push(req.headers['mcp-session-id'] || null);
    res.writeHead(204);
    return res.end();
  }
  const message = parseJson(body) || {};
  const headers = {};
  if (message.method === 'initialize' && m.session) {
    const id = crypto.randomUUID();
    m.sessions.add(id);
    headers['Mcp-Session-Id'] = id;
  }
  if (message.id === undefined) {
    res.writeHead(202, { 'Content-Length': 0 });
    return res.end();
  }
  let result;
  if (message.method === 'initialize')
    result = { protocolVersion: m.version, capabilities: { tools: {} }, serverInfo: { name: 'stand-in', version: '1' } };
  else if (message.method === 'tools/list')
    result = { tools: [{ name: 'search', inputSchema: { type: 'object' } }, { name: 'fetch', inputSchema: { type: 'object' } }] };
  else return json(res, 200, { jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'unknown' } }, headers);
  const reply = { jsonrpc: '2.0', id: message.id, result };
  if (m.mode !== 'sse') return json(res, 200, reply, headers);
  // A notification first, then the reply split over two data lines, CR LF line ends.
  const text = JSON.stringify(reply);
  const half = text.indexOf(',');
  res.writeHead(200, { 'Content-Type': 'text/event-stream', ...headers });
  res.write('event: message\r\ndata: {"jsonrpc":"2.0","method":"notifications/progress"}\r\n\r\n');
  res.write(`data:${text.slice(0, half + 1)}\r\ndata: ${text.slice(half + 1)}\r\n\r\n`);
  return res.end();
}

function routes(state, req, res, url, body) {
  const p = url.pathname;
  const m = req.method;
  if (m === 'GET' && p === '/o/oauth2/v2/auth') return authorize(state, res, url);
  if (m === 'POST' && p === '/token') return token(state, res, body);
  if (p === '/mcp') return mcp(state, req, res, body);
  const value = parseJson(body);
  const clickup = p.startsWith('/api/v2/');
  if (!bearer(state, req, clickup)) return json(res, 401, { message: 'Bad credentials' });
  let r;
  // GitHub
  if (m === 'GET' && p === '/user') return json(res, 200, { id: 1, login: 'ada' });
  if (m === 'GET' && p === '/user/repos') return json(res, 200, state.repos);
  if (m === 'POST' && p === '/user/repos') {
    state.repos.unshift({ full_name: `ada/${value.name}`, private: value.private });
    return json(res, 201, { full_name: `ada/${value.name}` });
  }
  if ((r = /^\/repos\/([^/]+\/[^/]+)$/.exec(p))) {
    const index = state.repos.findIndex((x) => x.full_name === r[1]);
    if (index < 0) return json(res, 404, { message: 'Not Found' });
    if (m === 'DELETE') {
      state.repos.splice(index, 1);
      res.writeHead(204);
      return res.end();
    }
    state.repos[index].full_name = `${r[1].split('/')[0]}/${value.name}`;
    return json(res, 200, state.repos[index]);
  }
  // Google Drive
  if (m === 'GET' && p === '/drive/v3/about') return json(res, 200, { user: { displayName: 'Ada' } });
  if (m === 'GET' && p === '/drive/v3/files') return json(res, 200, { files: state.files });
  if (m === 'POST' && p === '/drive/v3/files') {
    const id = `f${state.files.length + 1}`;
    state.files.push({ id, name: value.name, mimeType: value.mimeType });
    return json(res, 200, { id });
  }
  if ((r = /^\/drive\/v3\/files\/([^/]+)$/.exec(p))) {
    const file = state.files.find((f) => f.id === r[1]);
    if (!file) return json(res, 404, {});
    if (m === 'DELETE') {
      state.files = state.files.filter((f) => f !== file);
      res.writeHead(204);
      return res.end();
    }
    file.name = value.name;
    return json(res, 200, file);
  }
  // xAI
  if (m === 'GET' && p === '/v1/models') return json(res, 200, { data: [{ id: 'grok-4' }, { id: 'grok-3-mini' }] });
  // Grafana
  if (m === 'GET' && p === '/api/org') return json(res, 200, { id: 1, name: 'Main' });
  if (m === 'GET' && p === '/api/search')
    return json(res, 200, [...state.dashboards.values()].map((d) => ({ title: d.title, uid: d.uid })));
  if ((r = /^\/api\/dashboards\/uid\/([^/]+)$/.exec(p))) {
    const d = state.dashboards.get(r[1]);
    if (!d) return json(res, 404, {});
    if (m === 'DELETE') {
      state.dashboards.delete(r[1]);
      return json(res, 200, { title: d.title });
    }
    return json(res, 200, { dashboard: d, meta: { folderUid: 'folder-9' } });
  }
  if (m === 'POST' && p === '/api/dashboards/db') {
    const d = value.dashboard;
    if (d.uid === null) d.uid = `dash-${state.dashboards.size + 1}`;
    state.dashboards.set(d.uid, d);
    return json(res, 200, { uid: d.uid, status: 'success' });
  }
  // ClickUp
  if (m === 'GET' && p === '/api/v2/team') return json(res, 200, { teams: [{ name: 'Ops', id: 42 }] });
  if (m === 'POST' && (r = /^\/api\/v2\/list\/([^/]+)\/task$/.exec(p))) {
    state.tasks.add(`t${state.tasks.size + 1}`);
    return json(res, 200, { id: `t${state.tasks.size}` });
  }
  if ((r = /^\/api\/v2\/task\/([^/]+)$/.exec(p))) {
    if (!state.tasks.has(r[1])) return json(res, 404, {});
    if (m === 'DELETE') state.tasks.delete(r[1]);
    res.writeHead(204);
    return res.end();
  }
  return json(res, 404, { error: 'not_found' });
}

function matches(script, req, url) {
  const m = script.match || {};
  if (m.method !== undefined && m.method !== req.method) return false;
  if (m.path !== undefined && m.path !== url.pathname) return false;
  if (m.prefix !== undefined && !url.pathname.startsWith(m.prefix)) return false;
  return true;
}

function control(state, certificates, req, res, url, body) {
  const route = url.pathname.slice('/__control'.length);
  const value = parseJson(body) || {};
  if (req.method === 'GET' && route === '/ca') return json(res, 200, { path: certificates.ca });
  if (req.method === 'GET' && route === '/log') return json(res, 200, state.log);
  if (req.method === 'GET' && route === '/mcp') return json(res, 200, { deleted: state.mcp.deleted });
  if (req.method === 'POST' && route === '/reset') {
    Object.assign(state, createState());
    return json(res, 200, { ok: true });
  }
  if (req.method === 'POST' && route === '/script' && value.response) {
    state.scripts.push({ match: value.match, once: !!value.once, response: value.response });
    return json(res, 200, { ok: true });
  }
  if (req.method === 'POST' && route === '/tokens') {
    state.tokens = new Set(value.tokens || []);
    return json(res, 200, { ok: true });
  }
  if (req.method === 'POST' && route === '/mcp') {
    Object.assign(state.mcp, value);
    return json(res, 200, { ok: true });
  }
  return json(res, 404, { error: 'unknown control route' });
}

async function handle(state, certificates, req, res, secure) {
  const url = new URL(req.url, 'http://outside.invalid');
  const body = await readBody(req);
  if (!secure && url.pathname.startsWith('/__control/')) return control(state, certificates, req, res, url, body);
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  state.log.push({ method: req.method, host: req.headers.host || '', secure, url: req.url, headers, body: body.toString('base64') });
  const index = state.scripts.findIndex((s) => matches(s, req, url));
  if (index >= 0) {
    const script = state.scripts[index];
    if (script.once) state.scripts.splice(index, 1);
    if (script.response.reset) return req.socket.destroy();
    return sendScripted(req.socket, script.response);
  }
  // Only the browser's visit to the authorize endpoint comes without TLS.
  if (!secure && url.pathname !== '/o/oauth2/v2/auth') return json(res, 404, { error: 'tls_required' });
  return routes(state, req, res, url, body);
}

function main() {
  let port = 0;
  let exitOnStdinClose = false;
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--port') port = Number(argv[++i]);
    else if (argv[i] === '--exit-on-stdin-close') exitOnStdinClose = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  const certificates = makeCertificates();
  const state = createState();
  const onRequest = (secure) => (req, res) => {
    handle(state, certificates, req, res, secure).catch((error) => {
      if (!res.headersSent) json(res, 500, { error: String(error) });
    });
  };
  const plain = http.createServer(onRequest(false));
  const tls = https.createServer({ key: certificates.key, cert: certificates.cert }, onRequest(true));
  plain.keepAliveTimeout = tls.keepAliveTimeout = 5000;
  const front = net.createServer((socket) => {
    socket.once('readable', () => {
      const first = socket.read(1);
      if (first === null) return socket.destroy();
      socket.unshift(first);
      (first[0] === 0x16 ? tls : plain).emit('connection', socket);
    });
  });
  front.listen(port, '127.0.0.1', () => process.stdout.write(`${front.address().port}\n`));
  const cleanup = () => fs.rmSync(certificates.dir, { recursive: true, force: true });
  process.on('exit', cleanup);
  if (exitOnStdinClose) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('error', () => process.exit(0));
    process.stdin.resume();
  }
  for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => process.exit(0));
}

main();
