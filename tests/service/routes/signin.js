// The native sign-in routes "/api/auth/oidc/native/{status,start,complete,unlink}" and
// "/api/auth/google/native/{status,start,complete,unlink}", with stand-ins for the identity
// providers the service brokers:
//   GET  <issuer>/authorize?…          the organization provider: answers 302 to the deep link
//   GET  /idp/google/authorize?…       Google's authorization endpoint: 302 to the loopback
//                                      redirect (fake browsers send Google's URL here)
// "complete" checks the verifier and the transaction secret against the digests "start"
// received, and the code against the one the provider issued for that state; every pending
// start is good for one completion.
//
// Tests configure them through the control routes:
//   POST /__control/signin {"provider": "oidc"|"google", "enabled"?: false, "account"?: email,
//                           "issuer"?, "client_id"?, "google_accounts"?: [email]}
//   GET  /__control/signin  what the routes hold (pending starts, links)
'use strict';

const crypto = require('node:crypto');
const { sessionOf, accountOf, COOKIE } = require('../account');

const ATTRIBUTES = 'Path=/; HttpOnly; Secure; SameSite=Lax';
const CALLBACK = 'ruzaravarero://auth/callback';
const GOOGLE_AUTHORIZE = 'https://accounts.google.com/o/oauth2/v2/auth';
const GOOGLE_ISSUER = 'https://accounts.google.com';
const TOKEN = /^[A-Za-z0-9_-]{43}$/;

function createState() {
  return {
    oidc: null, // {issuer, client_id, account}
    google: null, // {client_id, accounts: Set of emails with a linked Google identity}
    oidcLinks: new Set(), // accounts with a linked organization identity
    pending: new Map(), // `${provider}:${state}` -> start record
  };
}

const s256 = (text) => crypto.createHash('sha256').update(text, 'utf8').digest('base64url');

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

// A JSON object body with exactly these members, each a string (optional ones may be absent).
function readBody(parseJson, body, required, optional = []) {
  const value = parseJson(body);
  if (!value || typeof value !== 'object' || Array.isArray(value)) return undefined;
  for (const key of Object.keys(value)) {
    if (!required.includes(key) && !optional.includes(key)) return undefined;
    if (typeof value[key] !== 'string') return undefined;
  }
  for (const key of required) if (value[key] === undefined) return undefined;
  return value;
}

function newSession(state, email) {
  const id = crypto.randomBytes(32).toString('base64url');
  state.sessions.set(id, email);
  return { 'Set-Cookie': `${COOKIE}=${id}; ${ATTRIBUTES}` };
}

function passwordMatches(state, req, password) {
  const account = accountOf(state, req);
  if (!account) return undefined;
  const user = state.users.get(account.email);
  return user && sameText(user.password, password) ? account : undefined;
}

function checkedStart(start, record) {
  return (
    TOKEN.test(start.state) &&
    TOKEN.test(start.nonce) &&
    TOKEN.test(start.challenge) &&
    TOKEN.test(start.binding_hash) &&
    Object.assign(record, {
      state: start.state,
      nonce: start.nonce,
      challenge: start.challenge,
      binding: start.binding_hash,
      intent: start.intent,
    })
  );
}

// The pending start a completion names, when its secrets and code match; it is used up.
function takeCompleted(s, provider, done) {
  const key = `${provider}:${done.state}`;
  const record = s.pending.get(key);
  if (!record || !record.code) return undefined;
  if (!sameText(s256(done.verifier), record.challenge)) return undefined;
  if (!sameText(s256(done.transaction_secret), record.binding)) return undefined;
  if (!sameText(done.code, record.code)) return undefined;
  s.pending.delete(key);
  return record;
}

function oidcRoute({ state, req, url, body, json, parseJson }, op) {
  const s = state.signin;
  const config = s.oidc;
  if (op === 'status') {
    if (!config) return json(200, { enabled: false, linked: false });
    const account = accountOf(state, req);
    const linked = !!account && s.oidcLinks.has(account.email);
    const reply = { enabled: true, linked, issuer: config.issuer };
    if (linked) reply.terminal_role = 'requester';
    reply.client_id = config.client_id;
    reply.callback_url = CALLBACK;
    return json(200, reply);
  }
  if (!config || req.method !== 'POST') return json(503, { error: 'unavailable' });
  if (op === 'start') {
    const start = readBody(parseJson, body, ['intent', 'state', 'nonce', 'challenge', 'binding_hash'], ['password']);
    const record = { provider: 'oidc' };
    if (!start || !checkedStart(start, record)) return json(400, { error: 'invalid_start' });
    if (start.intent === 'link') {
      const account = start.password !== undefined && passwordMatches(state, req, start.password);
      if (!account) return json(403, { error: 'password' });
      record.account = account.email;
    } else if (start.intent !== 'login' || start.password !== undefined) {
      return json(400, { error: 'invalid_intent' });
    }
    s.pending.set(`oidc:${start.state}`, record);
    const query = new URLSearchParams([
      ['response_type', 'code'],
      ['response_mode', 'query'],
      ['client_id', config.client_id],
      ['redirect_uri', CALLBACK],
      ['scope', 'openid'],
      ['state', start.state],
      ['nonce', start.nonce],
      ['code_challenge', start.challenge],
      ['code_challenge_method', 'S256'],
      ['max_age', '0'],
      ['prompt', 'login'],
    ]);
    return json(200, { authorization_url: `${config.issuer}/authorize?${query}` });
  }
  if (op === 'complete') {
    const done = readBody(parseJson, body, ['state', 'transaction_secret', 'verifier', 'code']);
    const record = done && takeCompleted(s, 'oidc', done);
    if (!record) return json(403, { error: 'invalid_grant' });
    if (record.intent === 'link') {
      s.oidcLinks.add(record.account);
      return json(200, { completed: true, linked: true });
    }
    s.oidcLinks.add(config.account);
    return json(200, { completed: true, linked: false }, newSession(state, config.account));
  }
  if (op === 'unlink') {
    const account = accountOf(state, req);
    if (!account) return json(401, { error: 'unauthenticated' });
    s.oidcLinks.delete(account.email);
    return json(200, { linked: false });
  }
  return json(404, { error: 'not_found' });
}

function googleRoute({ state, req, body, json, parseJson }, op) {
  const s = state.signin;
  const config = s.google;
  if (op === 'status') {
    if (!config) return json(200, { enabled: false, linked: false });
    const account = accountOf(state, req);
    const linked = !!account && config.accounts.has(account.email);
    return json(200, { enabled: true, linked, client_id: config.client_id });
  }
  if (!config || req.method !== 'POST') return json(503, { error: 'unavailable' });
  if (op === 'start') {
    const start = readBody(parseJson, body,
      ['intent', 'state', 'nonce', 'challenge', 'binding_hash', 'redirect_uri'], ['password']);
    const record = { provider: 'google' };
    if (!start || !checkedStart(start, record)) return json(400, { error: 'invalid_start' });
    if (!/^http:\/\/127\.0\.0\.1:[0-9]{1,5}\/google\/callback$/.test(start.redirect_uri))
      return json(400, { error: 'invalid_redirect_uri' });
    record.redirect = start.redirect_uri;
    if (start.intent === 'link') {
      const account = start.password !== undefined && passwordMatches(state, req, start.password);
      if (!account) return json(403, { error: 'password' });
      record.account = account.email;
    } else if (!['login', 'signup'].includes(start.intent) || start.password !== undefined) {
      return json(400, { error: 'invalid_intent' });
    }
    s.pending.set(`google:${start.state}`, record);
    const query = new URLSearchParams([
      ['client_id', config.client_id],
      ['redirect_uri', start.redirect_uri],
      ['response_type', 'code'],
      ['scope', 'openid email profile'],
      ['state', start.state],
      ['nonce', start.nonce],
      ['code_challenge', start.challenge],
      ['code_challenge_method', 'S256'],
      ['prompt', 'select_account'],
    ]);
    return json(200, { authorization_url: `${GOOGLE_AUTHORIZE}?${query}` });
  }
  if (op === 'complete') {
    const done = readBody(parseJson, body, ['state', 'verifier', 'transaction_secret', 'code']);
    const record = done && takeCompleted(s, 'google', done);
    if (!record) return json(403, { error: 'invalid_grant' });
    if (record.intent === 'link') {
      config.accounts.add(record.account);
      return json(200, { completed: true, linked: true });
    }
    if (record.intent === 'login' && !config.accounts.has(config.account))
      return json(403, { error: 'google_account_missing' });
    if (!state.users.has(config.account))
      state.users.set(config.account, { password: crypto.randomUUID(), name: config.account, id: `u-g-${state.users.size}` });
    config.accounts.add(config.account);
    return json(200, { completed: true, linked: false }, newSession(state, config.account));
  }
  if (op === 'unlink') {
    const value = readBody(parseJson, body, ['password']);
    const account = value && passwordMatches(state, req, value.password);
    if (!account) return json(403, { error: 'password' });
    config.accounts.delete(account.email);
    return json(200, { linked: false });
  }
  return json(404, { error: 'not_found' });
}

// The providers' authorization endpoints: the code for a pending start, sent back the way the
// provider would redirect the browser.
function authorize({ state, res, url }, provider) {
  const s = state.signin;
  const q = url.searchParams;
  const record = s.pending.get(`${provider}:${q.get('state')}`);
  const config = provider === 'oidc' ? s.oidc : s.google;
  if (!record || !config || q.get('client_id') !== config.client_id ||
      q.get('code_challenge') !== record.challenge) {
    res.writeHead(400, { 'Content-Type': 'text/plain' });
    return res.end('unknown sign-in');
  }
  record.code = crypto.randomBytes(24).toString('base64url');
  const back = new URLSearchParams([['state', record.state], ['code', record.code]]);
  let location;
  if (provider === 'oidc') {
    back.append('iss', config.issuer);
    back.append('session_state', 'ss-1');
    location = `${CALLBACK}?${back}`;
  } else {
    back.append('scope', 'email profile openid');
    back.append('authuser', '0');
    back.append('iss', GOOGLE_ISSUER);
    location = `${record.redirect}?${back}`;
  }
  res.writeHead(302, { Location: location, 'Content-Length': 0 });
  return res.end();
}

function handle(context) {
  const { state, url } = context;
  const path = url.pathname;
  const native = /^\/api\/auth\/(oidc|google)\/native\/([a-z]+)$/.exec(path);
  if (native) {
    (native[1] === 'oidc' ? oidcRoute : googleRoute)(context, native[2]);
    return true;
  }
  const s = state.signin;
  if (path === '/idp/google/authorize') {
    authorize(context, 'google');
    return true;
  }
  if (s.oidc && path === `${new URL(s.oidc.issuer).pathname.replace(/\/+$/, '')}/authorize`) {
    authorize(context, 'oidc');
    return true;
  }
  return false;
}

function control({ state, req, res, url, body, json, parseJson }) {
  if (url.pathname !== '/__control/signin') return false;
  const s = state.signin;
  if (req.method === 'GET') {
    json(200, {
      pending: [...s.pending.keys()],
      oidc_links: [...s.oidcLinks],
      google_accounts: s.google ? [...s.google.accounts] : [],
    });
    return true;
  }
  const value = parseJson(body) || {};
  const account = value.account || 'ada@example.test';
  if (value.provider === 'oidc') {
    s.oidc = value.enabled === false ? null : {
      issuer: value.issuer || `http://127.0.0.1:${req.socket.localPort}/idp`,
      client_id: value.client_id || 'quillspan-desktop',
      account,
    };
  } else if (value.provider === 'google') {
    s.google = value.enabled === false ? null : {
      client_id: value.client_id || '4815162342-quillspan.apps.googleusercontent.com',
      account,
      accounts: new Set(value.google_accounts || [account]),
    };
  } else {
    json(400, { error: 'provider' });
    return true;
  }
  json(200, { ok: true });
  return true;
}

module.exports = { createState, handle, control, s256, sessionOf };
