// Reference answers for the URL differential test: reads one JSON request per line on
// standard input and writes one JSON answer per line, in order, using Node's WHATWG URL and
// URLSearchParams.
//   {"kind":"url","input":"…"}  -> {"ok":false} or {"ok":true, href, origin, …, params, …}
//   {"kind":"form","input":"…"} -> {"pairs":[[name, value], …], "text": serialised pairs}
'use strict';
const fs = require('fs');
const {domainToUnicode} = require('url');

const lines = fs.readFileSync(0, 'utf8').split('\n').filter((line) => line.length > 0);
const out = [];
for (const line of lines) {
  const request = JSON.parse(line);
  if (request.kind === 'form') {
    // The constructor drops one leading "?", so give it one to drop. Raw non-ASCII text is
    // escaped first: that leaves the decoded bytes unchanged, and Node 20's string parser
    // mangles raw non-ASCII text next to an escape that is not valid UTF-8 ("é%e2%82" gives
    // two U+FFFD instead of "é" and one U+FFFD).
    const ascii = request.input.replace(/[^\x00-\x7f]+/gu, (text) => encodeURIComponent(text));
    const params = new URLSearchParams('?' + ascii);
    out.push(JSON.stringify({pairs: [...params], text: params.toString()}));
    continue;
  }
  let url;
  try {
    url = new URL(request.input);
  } catch (e) {
    out.push(JSON.stringify({ok: false}));
    continue;
  }
  out.push(JSON.stringify({
    ok: true,
    href: url.href,
    origin: url.origin,
    protocol: url.protocol,
    username: url.username,
    password: url.password,
    host: url.host,
    hostname: url.hostname,
    port: url.port,
    pathname: url.pathname,
    search: url.search,
    hash: url.hash,
    params: [...url.searchParams],
    params_text: url.searchParams.toString(),
    // For the two IDNA rules Node 20 does not apply: the host in Unicode, and whether a
    // "xn--" label decodes to ASCII only.
    unicode_host: domainToUnicode(url.hostname),
    ascii_ace: url.hostname.split('.').some(
        (label) => /^xn--/i.test(label) && /^[\x00-\x7f]*$/.test(domainToUnicode(label))),
  }));
}
process.stdout.write(out.join('\n') + (out.length ? '\n' : ''));
