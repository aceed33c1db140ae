#!/usr/bin/env node
// Local stand-in for the hosted service, for the tests and for running the application on one
// machine. Plain Node (no npm packages).
//
//   node tests/service/server.js --port 0        # a free port; the port is printed on stdout
//   node tests/service/server.js --port 8787     # the development address scripts/run uses
//
// It serves the account routes ("/api/auth/login", "/api/auth/logout", "/api/auth/me"), the
// device, session, target, policy and proposal routes of a workspace (routes/identity.js), the
// other terminal routes under "/api/terminal/" (an echo of what arrived, including the checked
// audit, command-grant and provider-consent routes) and the native sign-in routes with stand-in
// identity providers (routes/signin.js). Tests
// steer it through "/__control/…" (never logged):
//   POST /__control/script   {"match": {"method"?, "path", "query"?}, "once"?, "response": {…}}
//                            answers matching requests exactly as scripted (see reply.js)
//   GET  /__control/log      every request that arrived: method, url, raw headers, body and
//                            connection_request (its place on its connection, 1 on a new one)
//   POST /__control/reset    forget scripts, log and sessions
//   POST /__control/users    {"email", "password", "name"?} adds an account
//   GET  /__control/sessions the live session ids
//   …/__control/identity/…   see routes/identity.js
//   POST /__control/policy   policy distribution controls, see routes/policy.js
// With --exit-on-stdin-close the process ends when its standard input closes, so a test that
// dies never leaves a server behind. With --state FILE the service keeps its state (accounts
// and their sessions, devices, sessions and targets, policies, grants and everything else but
// the request log and scripts) in FILE across runs, saved soon after each request and at exit
// (state_file.js); `scripts/run` passes it, and of the tests only those of a restart.
'use strict';

const http = require('node:http');
const path = require('node:path');
const { sendScripted } = require('./reply');
const stateFile = require('./state_file');
const account = require('./account');
const terminal = require('./terminal');
const identity = require('./routes/identity');
const policy = require('./routes/policy');
const signin = require('./routes/signin');
const commandAudit = require('./routes/command_audit');
const auditTrail = require('./routes/audit_trail');
const providers = require('./routes/providers');
const localTargets = require('./routes/local_targets');
const runbookGrants = require('./routes/runbook_grants');
const runbookVotes = require('./routes/runbook_votes');
const runbookDependencies = require('./routes/runbook_dependencies');
const graph = require('./routes/graph');
const batches = require('./routes/batches');
const consents = require('./routes/consents');
const uploads = require('./routes/uploads');
const runbooks = require('./routes/runbooks');
const runbookAudit = require('./routes/runbook_audit');
const runbookExecution = require('./routes/runbook_execution');
const runbookCompensations = require('./routes/runbook_compensations');

// The exit status of a service stopped without its state saved.
const kUnsaved = 3;

function parseArgs(argv) {
  const options = { port: 0, host: '127.0.0.1', exitOnStdinClose: false, state: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--port') options.port = Number(argv[++i]);
    else if (arg === '--host') options.host = argv[++i];
    else if (arg === '--exit-on-stdin-close') options.exitOnStdinClose = true;
    else if (arg === '--state') options.state = argv[++i];
    else throw new Error(`unknown argument ${arg}`);
  }
  if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535)
    throw new Error('--port needs a number from 0 to 65535');
  if (options.state !== null && !options.state) throw new Error('--state needs a file name');
  return options;
}

function createState() {
  return {
    log: [],
    scripts: [],
    nextScript: 1,
    sessions: new Map(), // session id -> account email
    users: new Map([
      ['ada@example.test', { password: 'correct horse battery', name: 'Ada', id: 'u-ada' }],
    ]),
    identity: identity.createState(),
    policy: policy.createState(),
    signin: signin.createState(),
    providers: providers.createState(),
    localTargets: localTargets.createState(),
    consents: consents.createState(),
    graph: graph.createState(),
    uploads: uploads.createState(),
  };
}

function json(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': body.length,
    ...headers,
  });
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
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

function matches(script, req, url) {
  const m = script.match || {};
  if (m.method !== undefined && m.method !== req.method) return false;
  if (m.path !== undefined && m.path !== url.pathname) return false;
  if (m.prefix !== undefined && !url.pathname.startsWith(m.prefix)) return false;
  if (m.query !== undefined && m.query !== url.search.replace(/^\?/, '')) return false;
  return true;
}

function control(state, req, res, url, body) {
  const route = url.pathname.slice('/__control'.length);
  if (req.method === 'GET' && route === '/log') return json(res, 200, state.log);
  if (req.method === 'GET' && route === '/sessions')
    return json(res, 200, [...state.sessions.keys()]);
  if (req.method === 'POST' && route === '/reset') {
    const fresh = createState();
    Object.assign(state, fresh);
    return json(res, 200, { ok: true });
  }
  if (identity.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route))
    return;
  if (commandAudit.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (require('./routes/commands').control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (batches.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbooks.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (auditTrail.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbookAudit.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (require('./routes/runbook_process_outcomes').control({ state, req, json: (...a) => json(res, ...a) }, route)) return;
  if (policy.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbookGrants.control({ state, req, json: (...a) => json(res, ...a) }, route)) return;
  if (runbookExecution.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (consents.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (require('./routes/live_policy').control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbookVotes.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbookDependencies.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (require('./routes/runbook_result_acceptance').control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  if (runbookCompensations.control({ state, req, body, json: (...a) => json(res, ...a), parseJson }, route)) return;
  const value = parseJson(body);
  if (req.method === 'POST' && route === '/script' && value && value.response) {
    const id = state.nextScript++;
    state.scripts.push({ id, match: value.match, once: !!value.once, response: value.response });
    return json(res, 200, { id });
  }
  if (req.method === 'POST' && route === '/users' && value && value.email) {
    state.users.set(value.email, {
      password: value.password,
      name: value.name || value.email,
      id: value.id || `u-${state.users.size + 1}`,
    });
    return json(res, 200, { ok: true });
  }
  if (signin.control({ state, req, res, url, body, json: (...a) => json(res, ...a), parseJson }))
    return undefined;
  if (providers.control({ state, req, url, body, json: (...a) => json(res, ...a), parseJson }))
    return undefined;
  if (localTargets.control({ state, req, url, body, json: (...a) => json(res, ...a), parseJson })) return undefined;
  if (graph.control({ state, req, url, body, json: (...a) => json(res, ...a), parseJson }))
    return undefined;
  if (uploads.control({ state, req, url, body, json: (...a) => json(res, ...a), parseJson })) return undefined;
  return json(res, 404, { error: 'unknown control route' });
}

async function handle(state, req, res) {
  const url = new URL(req.url, 'http://service.invalid');
  const body = await readBody(req);
  if (url.pathname.startsWith('/__control/')) return control(state, req, res, url, body);

  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2)
    headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  // The request's place on its connection (1 on a new one): a later one came on a kept-alive
  // connection, which is what a test of a connection that dies under a request needs.
  req.socket.requestsSeen = (req.socket.requestsSeen || 0) + 1;
  state.log.push({
    method: req.method,
    url: req.url,
    headers,
    body: body.toString('base64'),
    connection_request: req.socket.requestsSeen,
  });

  const index = state.scripts.findIndex((script) => matches(script, req, url));
  if (index >= 0) {
    const script = state.scripts[index];
    if (script.once) state.scripts.splice(index, 1);
    return sendScripted(req.socket, script.response);
  }

  const context = { state, req, res, url, body, json: (...a) => json(res, ...a), parseJson };
  if (signin.handle(context)) return;
  if (require('./routes/live_policy').handle(context)) return;
  if (account.handle(context)) return;
  if (policy.handle(context)) return;
  if (identity.handle(context)) return;
  if (commandAudit.handle(context)) return;
  if (require('./routes/commands').handle(context)) return;
  if (runbookGrants.handle(context)) return;
  if (runbookExecution.handle(context)) return;
  if (runbookVotes.handle(context)) return;
  if (runbookDependencies.handle(context)) return;
  if (batches.handle(context)) return;
  if (runbookCompensations.handle(context)) return;
  if (runbooks.handle(context)) return;
  if (auditTrail.handle(context)) return;
  if (runbookAudit.handle(context)) return;
  if (require('./routes/runbook_process_outcomes').handle(context)) return;
  if (consents.handle(context)) return;
  if (require('./routes/local_consumption').handle(context)) return;
  if (localTargets.handle(context)) return;
  if (providers.handle(context)) return;
  if (graph.handle(context)) return;
  if (uploads.handle(context)) return;
  if (terminal.handle(context)) return;
  return json(res, 404, { error: 'not_found' });
}

// The routes that add their member to the state when they are first used.
const kLaterMembers = [
  auditTrail, batches, commandAudit, require('./routes/commands'), require('./routes/grant_trust'),
  runbookCompensations, runbookDependencies, runbookExecution, runbookGrants,
  require('./routes/runbook_result_acceptance'), runbookVotes, runbooks,
  require('./routes/live_policy'), runbookAudit, require('./routes/runbook_process_outcomes'),
];

// A fresh state with every member a state can come to hold: the shape a kept one must have.
function everyMember() {
  const state = createState();
  for (const route of kLaterMembers) route.stateOf(state);
  return state;
}

// The state `file` kept, over a fresh state so members it does not hold start empty; a fresh
// state without a file. Its folder is made private first. Ends the process with the reason when
// the folder or the file cannot be used.
function startingState(file) {
  const state = createState();
  if (file === null) return state;
  try {
    stateFile.makePrivate(path.dirname(file));
    const kept = stateFile.load(file, everyMember());
    if (kept !== null) Object.assign(state, kept);
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
  return state;
}

// Saves the state soon after each request (only a changed state is written); a no-op without a
// state file. A large state takes long to write and holds every request meanwhile, so saves are
// spaced to take at most a tenth of the service's time; the last one is made at exit. A save
// that fails is told on standard error (once, until one succeeds again); `now` returns whether
// the state is saved.
function stateSaver(file, state) {
  if (file === null) return { soon() {}, now: () => true };
  const keep = stateFile.keeper(file);
  let timer = null;
  let quietUntil = 0;
  let failing = false;
  const now = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    const started = Date.now();
    try {
      keep(state);
      if (failing) process.stderr.write(`The local service saves its state to ${file} again.\n`);
      failing = false;
    } catch (error) {
      if (!failing) {
        process.stderr.write(`The local service cannot save its state to ${file} ` +
                             `(${error.message}); what changes is lost when it stops.\n`);
      }
      failing = true;
    }
    quietUntil = Date.now() + 9 * (Date.now() - started);
    return !failing;
  };
  return {
    soon() {
      if (timer === null) timer = setTimeout(now, Math.max(0, quietUntil - Date.now()));
    },
    now,
  };
}

function main() {
  const options = parseArgs(process.argv.slice(2));
  const state = startingState(options.state);
  const saver = stateSaver(options.state, state);
  const server = http.createServer((req, res) => {
    handle(state, req, res).catch((error) => {
      if (!res.headersSent) json(res, 500, { error: String(error) });
    }).finally(() => saver.soon());
  });
  // Node's parser knows only the standard methods in upper case. A request it refuses (such
  // as the extension method "post") is still logged from its raw bytes and answered 405.
  server.on('clientError', (error, socket) => {
    const raw = error.rawPacket;
    if (raw && raw.length) {
      const text = raw.toString('latin1');
      const end = text.indexOf('\r\n\r\n');
      const lines = text.slice(0, end < 0 ? text.length : end).split('\r\n');
      const [method, url] = lines[0].split(' ');
      const headers = lines.slice(1).map((line) => {
        const colon = line.indexOf(':');
        return [line.slice(0, colon), line.slice(colon + 1).trim()];
      });
      const body = end < 0 ? Buffer.alloc(0) : raw.subarray(end + 4);
      state.log.push({ method, url, headers, body: body.toString('base64') });
    }
    if (socket.writable)
      socket.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
  });
  // An idle connection is left for the client to close: libcurl retires a connection idle for
  // 118 s, and a close from this side could cross a request already on its way, which the
  // application never sends again ("Server returned nothing").
  server.keepAliveTimeout = 130000;
  server.listen(options.port, options.host, () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  // Ends with kUnsaved when the last save failed, so whoever started it can say so.
  const stop = () => process.exit(saver.now() ? 0 : kUnsaved);
  if (options.exitOnStdinClose) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, stop);
}

main();
