// The terminal routes under "/api/terminal/": each answer echoes what arrived, so a test can
// see the method, the route and the JSON body the client sent, and whether it was signed in.
'use strict';

const { accountOf } = require('./account');

function handle({ state, req, url, body, json, parseJson }) {
  if (!url.pathname.startsWith('/api/terminal/')) return false;
  const account = accountOf(state, req);
  json(200, {
    method: req.method,
    route: url.pathname,
    query: url.search,
    body: body.length ? parseJson(body) ?? null : null,
    account: account ? account.id : null,
  });
  return true;
}

module.exports = { handle };
