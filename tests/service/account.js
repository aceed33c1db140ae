// The account routes: password sign-in, sign-out and the account query, with the session kept
// in the cookie `brindlevault_session`.
'use strict';

const crypto = require('node:crypto');

const COOKIE = 'brindlevault_session';
const ATTRIBUTES = 'Path=/; HttpOnly; Secure; SameSite=Lax';

// The session id the request's Cookie header carries, if any.
function sessionOf(req) {
  const header = req.headers.cookie;
  if (!header) return undefined;
  for (const piece of header.split(';')) {
    const [name, ...rest] = piece.trim().split('=');
    if (name === COOKIE) return rest.join('=');
  }
  return undefined;
}

function accountOf(state, req) {
  const id = sessionOf(req);
  if (!id) return undefined;
  const email = state.sessions.get(id);
  if (!email) return undefined;
  const user = state.users.get(email);
  return user && { id: user.id, email, name: user.name };
}

function handle({ state, req, url, body, json, parseJson }) {
  const path = url.pathname;
  if (path === '/api/auth/login' && req.method === 'POST') {
    const credentials = parseJson(body) || {};
    const user = state.users.get(credentials.email);
    if (!user || user.password !== credentials.password) {
      json(401, { error: 'invalid_credentials' });
      return true;
    }
    const id = crypto.randomBytes(32).toString('base64url');
    state.sessions.set(id, credentials.email);
    json(200, { user: { id: user.id, email: credentials.email, name: user.name } }, {
      'Set-Cookie': `${COOKIE}=${id}; ${ATTRIBUTES}; Max-Age=604800`,
    });
    return true;
  }
  if (path === '/api/auth/logout' && req.method === 'POST') {
    const id = sessionOf(req);
    if (id) state.sessions.delete(id);
    json(200, { ok: true }, { 'Set-Cookie': `${COOKIE}=; ${ATTRIBUTES}; Max-Age=0` });
    return true;
  }
  if (path === '/api/auth/me') {
    const account = accountOf(state, req);
    if (!account) json(401, { error: 'unauthenticated' });
    // The account's members, and the same under "user", where the native callers read them.
    else json(200, { ...account, user: account });
    return true;
  }
  // The native sign-in routes answer "not configured" unless a test scripts them.
  const native = /^\/api\/auth\/(oidc|google)\/native\/status$/.exec(path);
  if (native && req.method === 'GET') {
    json(200, { enabled: false, linked: false });
    return true;
  }
  return false;
}

module.exports = { handle, accountOf, sessionOf, COOKIE };
