// Reference answers for provider endpoints: reads one JSON request {kind, text} per line on
// standard input and writes one JSON answer {endpoint, fits} per line, using Node's WHATWG URL.
'use strict';
const fs = require('fs');

const ROUTER_BASE = 'https://openrouter.ai/api/v1';
const lines = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line.length > 0);
const out = [];
for (const line of lines) {
  const {kind, text} = JSON.parse(line);
  let url = null;
  if (Buffer.byteLength(text, 'utf8') <= 512 && !text.includes('\\')) {
    try {
      url = new URL(text);
    } catch (e) {
      url = null;
    }
  }
  // An empty query or fragment still counts: the serialisation keeps its "?" or "#".
  const ok = url !== null && (url.protocol === 'http:' || url.protocol === 'https:') &&
      url.username === '' && url.password === '' && !url.href.includes('?') &&
      !url.href.includes('#');
  let fits = false;
  if (ok) {
    if (kind === 'openrouter') {
      fits = text === ROUTER_BASE;
    } else if (kind === 'vibeproxy' || kind === 'ollama') {
      fits = url.protocol === 'http:' && (url.hostname === '127.0.0.1' || url.hostname === '[::1]') &&
          url.port !== '' && (url.pathname === '/v1' || url.pathname === '/v1/');
    }
  }
  out.push(JSON.stringify({endpoint: ok, fits}));
}
process.stdout.write(out.join('\n') + '\n');
