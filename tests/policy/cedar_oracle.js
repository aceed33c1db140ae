// Answers Cedar authorization questions with the official WebAssembly build, for tests only.
//
// Reads JSON lines {"policies": "<text>", "context": <value>} from standard input and writes one
// JSON line per question, in order:
//   {"decision": "Allow"|"Deny", "reasons": [...], "errors": [...]}  (errors as display texts)
//   {"invalid": true}                  the build refused the input (parse or request failure)
//   {"crash": "<message>"}             the build threw (e.g. it ran out of stack)
// The request is the fixed one of the policy boundary with an empty entity set.
//
//   node cedar_oracle.js [in.jsonl [out.jsonl]]   answers as above
//   node cedar_oracle.js --record in.jsonl        corpus lines: each question with "expect" added
//
// The package is found through QUILLSPAN_TEST_NODE_MODULES, else next to this file's parent.
'use strict';
const path = require('path');
const fs = require('fs');
const readline = require('readline');

const modules = process.env.QUILLSPAN_TEST_NODE_MODULES || path.join(__dirname, '..', 'node_modules');
const entry = path.join(modules, '@cedar-policy', 'cedar-wasm', 'nodejs');

function load() {
  // A fresh instance after a crash: the old one's memory may be corrupt.
  for (const key of Object.keys(require.cache)) if (key.includes('cedar-wasm')) delete require.cache[key];
  return require(entry);
}

let cedar = load();
if (cedar.getCedarVersion() !== '4.12.0') {
  process.stderr.write(`unexpected cedar-wasm version ${cedar.getCedarVersion()}\n`);
  process.exit(2);
}

function ask(question) {
  let answer;
  try {
    answer = cedar.isAuthorized({
      principal: { type: 'Principal', id: 'authenticated' },
      action: { type: 'Action', id: 'evaluate' },
      resource: { type: 'Resource', id: 'bound' },
      context: question.context,
      policies: { staticPolicies: question.policies },
      entities: [],
    });
  } catch (e) {
    cedar = load();
    return { crash: String(e) };
  }
  if (answer.type !== 'success') return { invalid: true };
  const r = answer.response;
  const cmp = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  return {
    decision: r.decision === 'allow' ? 'Allow' : 'Deny',
    reasons: [...r.diagnostics.reason].sort(cmp),
    errors: r.diagnostics.errors
      .map((e) => `error while evaluating policy \`${e.policyId}\`: ${e.error.message}`)
      .sort(cmp),
  };
}

if (process.argv[2] === '--version') {
  process.stdout.write(cedar.getCedarVersion() + '\n');
  process.exit(0);
}

const record = process.argv[2] === '--record';
const args = record ? process.argv.slice(3) : process.argv.slice(2);
const input = args[0] ? fs.createReadStream(args[0]) : process.stdin;
const out = args[1] ? fs.createWriteStream(args[1]) : process.stdout;
const lines = readline.createInterface({ input, crlfDelay: Infinity });
lines.on('line', (line) => {
  if (!line.trim()) return;
  const q = JSON.parse(line);
  const a = ask(q);
  if (record) {
    const expect = a.crash ? { crash: true } : a;
    out.write(JSON.stringify({ policies: q.policies, context: q.context, expect }) + '\n');
  } else {
    out.write(JSON.stringify(a) + '\n');
  }
});
lines.on('close', () => {
  if (out !== process.stdout) out.end();
});
