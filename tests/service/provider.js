// A stand-in OpenAI-style chat-completion provider for the wire tests (Node 20, no packages).
//
//   node tests/service/provider.js --port 0 --exit-on-stdin-close   # prints the port
//
// POST …/chat/completions logs the request as it arrived (method, path, headers in order, body
// bytes, the body's SHA-256 and whether its keys are in the protocol's order, checked here with
// this file's own code) and answers with a "chat.completion" or, for "stream": true, a chunk
// stream ending in "[DONE]". The answer quotes the first evidence text of the received payload,
// which occurs exactly once in it, so a client that resolves citations accepts it.
//
// Controls:
//   POST /__control/script  {"response": <reply.js description>} answers the next chat request
//                           with exactly that (any status, headers, cut or trickled body);
//                           {"responses": [...]} queues several; {} clears the queue
//   POST /__control/options {"model": text, "provider": text, "pieces": n} shape the default
//                           answer (reported model, provider member, content pieces)
//   GET  /__control/log     every chat request so far; POST /__control/reset empties it
//   GET  /__control/connections  how many connections were accepted
'use strict';

const http = require('node:http');
const crypto = require('node:crypto');
const { sendScripted } = require('./reply');

const BODY_KEYS = ['model', 'messages', 'n', 'stream', 'max_tokens', 'response_format'];

function keysOf(value) {
  return value && typeof value === 'object' && !Array.isArray(value) ? Object.keys(value) : null;
}

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Key order and shape of a request body, by this file's own reading.
function checkBody(text) {
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return { ok: false, reason: 'not json' };
  }
  const keys = keysOf(body);
  const expected = body && body.provider !== undefined ? [...BODY_KEYS, 'provider'] : BODY_KEYS;
  if (!same(keys, expected)) return { ok: false, reason: `body keys ${keys}` };
  if (!Array.isArray(body.messages) || body.messages.length !== 2) return { ok: false, reason: 'messages' };
  for (const [i, role] of ['system', 'user'].entries()) {
    if (!same(keysOf(body.messages[i]), ['role', 'content']) || body.messages[i].role !== role)
      return { ok: false, reason: `message ${i}` };
  }
  const format = body.response_format;
  if (!same(keysOf(format), ['type', 'json_schema']) || format.type !== 'json_schema')
    return { ok: false, reason: 'response_format' };
  if (!same(keysOf(format.json_schema), ['name', 'strict', 'schema']))
    return { ok: false, reason: 'json_schema' };
  if (!same(keysOf(format.json_schema.schema), ['type', 'additionalProperties', 'required', 'properties']))
    return { ok: false, reason: 'schema' };
  if (body.provider !== undefined &&
      !same(keysOf(body.provider), ['order', 'only', 'allow_fallbacks', 'require_parameters', 'data_collection']))
    return { ok: false, reason: 'provider' };
  // The compact form this body claims to be: written again here, it must give the same bytes.
  if (JSON.stringify(body) !== text) return { ok: false, reason: 'not compact' };
  return { ok: true, body };
}

function answerFor(body) {
  const payload = JSON.parse(body.messages[1].content);
  const quote = payload.evidence[0].text;
  const citations = [{ source_id: 'source:1', quote }];
  const findings = [{ summary: 'The cited output shows the fault.', citations }];
  const version = body.response_format.json_schema.schema.properties.schema_version.enum[0];
  if (version === 2) {
    return {
      schema_version: 2,
      findings,
      copy_only_suggestions: [{ kind: 'command', text: 'ls -l', rationale: 'See the files.', citations }],
    };
  }
  return { schema_version: 1, findings, proposal_draft: null };
}

function main() {
  const args = process.argv.slice(2);
  const portIndex = args.indexOf('--port');
  const port = portIndex >= 0 ? Number(args[portIndex + 1]) : 0;
  let log = [];
  let queue = [];
  let options = {};
  let connections = 0;

  const json = (res, status, value) => {
    const text = JSON.stringify(value);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };

  const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', async () => {
      const raw = Buffer.concat(parts);
      const path = req.url;
      if (path.startsWith('/__control/')) {
        const control = raw.length ? JSON.parse(raw.toString('utf8')) : {};
        if (path === '/__control/log') return json(res, 200, log);
        if (path === '/__control/connections') return json(res, 200, { connections });
        if (path === '/__control/reset') {
          log = [];
          return json(res, 200, {});
        }
        if (path === '/__control/script') {
          queue = control.responses ?? (control.response ? [control.response] : []);
          return json(res, 200, {});
        }
        if (path === '/__control/options') {
          options = control;
          return json(res, 200, {});
        }
        return json(res, 404, {});
      }
      const text = raw.toString('utf8');
      const checked = checkBody(text);
      log.push({
        method: req.method,
        path,
        http_version: req.httpVersion,
        headers: req.rawHeaders.reduce((out, v, i) => (i % 2 ? out[out.length - 1].push(v) : out.push([v]), out), []),
        body: text,
        body_bytes: raw.length,
        sha256: crypto.createHash('sha256').update(raw).digest('hex'),
        key_order_ok: checked.ok,
        reason: checked.reason ?? null,
      });
      if (req.method !== 'POST' || !path.endsWith('/chat/completions')) return json(res, 404, {});
      if (queue.length) return sendScripted(req.socket, queue.shift());
      if (!checked.ok) return json(res, 400, { error: checked.reason });

      const body = checked.body;
      const content = JSON.stringify(answerFor(body));
      const model = options.model ?? body.model;
      const id = 'chatcmpl-standin';
      const extra = options.provider ? { provider: options.provider } : {};
      if (!body.stream) {
        return json(res, 200, {
          id, object: 'chat.completion', created: 1, model, ...extra,
          choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
        });
      }
      const pieces = Math.max(1, options.pieces ?? 3);
      const size = Math.ceil(content.length / pieces);
      const events = [];
      for (let at = 0; at < content.length; at += size) {
        const delta = at === 0 ? { role: 'assistant', content: content.slice(at, at + size) } : { content: content.slice(at, at + size) };
        events.push({ id, object: 'chat.completion.chunk', model, ...extra, choices: [{ index: 0, delta, finish_reason: null }] });
      }
      events.push({ id, object: 'chat.completion.chunk', model, ...extra, choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] });
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      res.write(': stand-in\n\n');
      for (const e of events) res.write(`data: ${JSON.stringify(e)}\n\n`);
      res.end('data: [DONE]\n\n');
    });
  });
  server.on('connection', () => {
    connections += 1;
  });
  server.listen(port, '127.0.0.1', () => {
    process.stdout.write(`${server.address().port}\n`);
  });
  if (args.includes('--exit-on-stdin-close')) {
    process.stdin.on('end', () => process.exit(0));
    process.stdin.on('close', () => process.exit(0));
    process.stdin.resume();
  }
}

main();
