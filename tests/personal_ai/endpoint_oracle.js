// Independent reading of the loopback endpoint rule on Node's WHATWG URL: one JSON array of
// endpoint texts on stdin, one answer per text on stdout (the normalised endpoint, or null).
'use strict';
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const answers = input.map((text) => {
  let url;
  try { url = new URL(text); } catch { return null; }
  const host = url.hostname;
  const ipv4 = /^127\.\d+\.\d+\.\d+$/.test(host);
  if (!ipv4 && host !== '[::1]') return null;
  if (Buffer.byteLength(text) > 256) return null;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username !== '' || url.password !== '') return null;
  const beforeHash = url.href.split('#')[0];
  if (beforeHash.includes('?') || url.href.includes('#')) return null;
  if (!['/', '/v1', '/v1/'].includes(url.pathname)) return null;
  if (url.port === '0') return null;
  return `${url.protocol}//${url.host}/v1`;
});
process.stdout.write(JSON.stringify(answers));
