'use strict';
// The native sign-in routes of the local service: a completion is accepted only with the
// verifier, transaction secret and code that belong to its start, and only once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const path = require('node:path');

const s256 = (text) => crypto.createHash('sha256').update(text).digest('base64url');
const token = () => crypto.randomBytes(32).toString('base64url');

async function startService() {
  const child = spawn(process.execPath, [path.join(__dirname, 'server.js'), '--port', '0'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    child.once('exit', () => reject(new Error('service exited')));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => child.kill() };
}

async function post(base, route, body, cookie) {
  const headers = { 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  const res = await fetch(base + route, { method: 'POST', headers, body: JSON.stringify(body) });
  return { status: res.status, cookie: res.headers.get('set-cookie'), body: await res.json() };
}

// One start and the provider's redirect: the secrets and the code the browser came back with.
async function begin(base, provider, extra = {}) {
  const secrets = { state: token(), nonce: token(), verifier: token(), transaction: token() };
  const start = await post(base, `/api/auth/${provider}/native/start`, {
    intent: 'login',
    state: secrets.state,
    nonce: secrets.nonce,
    challenge: s256(secrets.verifier),
    binding_hash: s256(secrets.transaction),
    ...extra,
  });
  assert.equal(start.status, 200);
  const url = new URL(start.body.authorization_url);
  const authorize =
    provider === 'google' ? `${base}/idp/google/authorize${url.search}` : url.href;
  const redirect = await fetch(authorize, { redirect: 'manual' });
  assert.equal(redirect.status, 302);
  const back = new URL(redirect.headers.get('location'));
  assert.equal(back.searchParams.get('state'), secrets.state);
  return { ...secrets, url, code: back.searchParams.get('code'), back };
}

test('organization sign-in: the completion must prove the start', async (t) => {
  const service = await startService();
  t.after(service.stop);
  await post(service.base, '/__control/signin', { provider: 'oidc' });
  const flow = await begin(service.base, 'oidc');
  assert.equal(flow.url.searchParams.size, 11);
  assert.equal(flow.back.protocol, 'ruzaravarero:');
  const good = {
    state: flow.state,
    transaction_secret: flow.transaction,
    verifier: flow.verifier,
    code: flow.code,
  };
  for (const bad of [
    { ...good, verifier: token() },
    { ...good, transaction_secret: token() },
    { ...good, code: 'other' },
    { ...good, extra: 'x' },
  ]) {
    assert.equal((await post(service.base, '/api/auth/oidc/native/complete', bad)).status, 403);
  }
  const done = await post(service.base, '/api/auth/oidc/native/complete', good);
  assert.equal(done.status, 200);
  assert.deepEqual(done.body, { completed: true, linked: false });
  assert.match(done.cookie, /^brindlevault_session=[^;]+; Path=\/; HttpOnly; Secure; SameSite=Lax$/);
  // Used up: the same completion again is refused.
  assert.equal((await post(service.base, '/api/auth/oidc/native/complete', good)).status, 403);
});

test('Google sign-in: the loopback redirect carries the code and Google issuer', async (t) => {
  const service = await startService();
  t.after(service.stop);
  await post(service.base, '/__control/signin', { provider: 'google' });
  const redirect_uri = 'http://127.0.0.1:45678/google/callback';
  const flow = await begin(service.base, 'google', { redirect_uri });
  assert.equal(flow.url.searchParams.size, 9);
  assert.equal(`${flow.back.origin}${flow.back.pathname}`, redirect_uri);
  assert.equal(flow.back.searchParams.get('iss'), 'https://accounts.google.com');
  const done = await post(service.base, '/api/auth/google/native/complete', {
    state: flow.state,
    verifier: flow.verifier,
    transaction_secret: flow.transaction,
    code: flow.code,
  });
  assert.equal(done.status, 200);
  const me = await fetch(`${service.base}/api/auth/me`, {
    headers: { Cookie: done.cookie.split(';')[0] },
  });
  assert.equal((await me.json()).email, 'ada@example.test');
});
