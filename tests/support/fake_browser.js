#!/usr/bin/env node
// The browsing of the fake system browser (fake_browser.sh is the launcher tests run; it starts
// this detached with --act). The URL to open is the last argument:
//
//   record FILE URL              writes URL to FILE
//   oidc-link FILE URL           follows the provider's redirect and writes the deep link it
//                                ends at to FILE
//   oidc-launch PROGRAM ID URL   follows the provider's redirect and launches
//                                `PROGRAM --app-id ID -- <deep link>` (a second instance of the
//                                application)
//   google SERVICE BAD URL       sends Google's URL to the stand-in provider of SERVICE, then
//                                requests the loopback redirect; BAD is "-" or a comma list of
//                                bad requests to send first (see BAD_REQUESTS; "preconnect"
//                                opens a connection that sends nothing and stays open)
//   drive SERVICE BAD URL        the same with Google's own authorize URL, whose path and query
//                                go to the outside-service stand-in at SERVICE (plain HTTP)
// With $FAKE_BROWSER_LOG set, every act appends a line to that file.
'use strict';

const fs = require('node:fs');
const net = require('node:net');
const { spawnSync } = require('node:child_process');

const args = process.argv.slice(2);
if (args[0] === '--act') args.shift();
const mode = args[0];
const url = args[args.length - 1];

function writeAtomically(file, text) {
  fs.writeFileSync(`${file}.part`, text);
  fs.renameSync(`${file}.part`, file);
}

function log(line) {
  const file = process.env.FAKE_BROWSER_LOG;
  if (file) fs.appendFileSync(file, `${line}\n`);
}

async function followRedirect(target) {
  const res = await fetch(target, { redirect: 'manual' });
  const location = res.headers.get('location');
  if (res.status !== 302 || !location) throw new Error(`no redirect from ${target}: ${res.status}`);
  return location;
}

// One raw HTTP request on the loopback listener; resolves with the whole answer.
function raw(port, text, { close = true } = {}) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      socket.write(text);
      if (close) socket.end();
    });
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', () => resolve(Buffer.concat(chunks).toString('latin1')));
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('latin1')));
  });
}

const request = (target, host, extra = '') =>
  `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nUser-Agent: fake-browser\r\n${extra}\r\n`;

// Requests the listener must refuse, each on its own connection.
const BAD_REQUESTS = {
  favicon: (t, h) => request('/favicon.ico', h),
  localhost: (t, h) => request(t, h.replace('127.0.0.1', 'localhost')),
  'two-hosts': (t, h) => request(t, h, `Host: ${h}\r\n`),
  'repeat-state': (t, h) => request(t.replace('state=', 'state=x&state='), h),
  error: (t, h) => request(`${t}&error=access_denied`, h),
  'wrong-state': (t, h) => request(t.replace('state=', 'state=A'), h),
  http10: (t, h) => request(t, h).replace('HTTP/1.1', 'HTTP/1.0'),
  post: (t, h) => request(t, h).replace('GET', 'POST'),
  empty: () => '',
};

async function act() {
  if (mode === 'record') return writeAtomically(args[1], url);
  if (mode === 'oidc-link') {
    const link = await followRedirect(url);
    log(`deep link ${link.length}`);
    return writeAtomically(args[1], link);
  }
  if (mode === 'oidc-launch') {
    const link = await followRedirect(url);
    const run = spawnSync(args[1], ['--app-id', args[2], '--', link], { stdio: 'ignore' });
    log(`launched ${run.status}`);
    return undefined;
  }
  if (mode === 'google' || mode === 'drive') {
    const google = new URL(url);
    const authorize = mode === 'drive' ? google.pathname : '/idp/google/authorize';
    const redirect = new URL(await followRedirect(`${args[1]}${authorize}${google.search}`));
    const port = Number(redirect.port);
    const host = `127.0.0.1:${port}`;
    const target = `${redirect.pathname}${redirect.search}`;
    const bad = args[2] === '-' ? [] : args[2].split(',');
    for (const name of bad) {
      if (name === 'preconnect') {
        // A browser's speculative connection: opened, never used, left open for a while.
        const idle = net.connect(port, '127.0.0.1');
        idle.on('error', () => {});
        setTimeout(() => idle.destroy(), 5000);
        log('preconnect');
        continue;
      }
      const answer = await raw(port, BAD_REQUESTS[name](target, host));
      log(`${name} ${answer.split('\r\n')[0]}`);
    }
    const answer = await raw(port, request(target, host));
    log(`callback ${answer.split('\r\n')[0]}`);
    return undefined;
  }
  throw new Error(`unknown mode ${mode}`);
}

act().catch((error) => {
  log(`failed ${error.message}`);
  process.exit(1);
});
