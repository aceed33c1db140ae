// Times the official Cedar build's isAuthorized on the inputs the Cedar benchmark hands over,
// so both sides are measured in one run on the same policy sets and context.
//
// stdin: {"context": {...}, "iterations": N, "sets": [{"name": "...", "policies": "..."}]}
// stdout: {"<name>": {"ns_per_call": <number>, "decision": "allow"|"deny"}, ...}
'use strict';
const path = require('path');
const modules = process.env.QUILLSPAN_TEST_NODE_MODULES || path.join(__dirname, '..', 'tests', 'node_modules');
const cedar = require(path.join(modules, '@cedar-policy', 'cedar-wasm', 'nodejs'));

const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
const out = {};
for (const set of input.sets) {
  const call = () => cedar.isAuthorized({
    principal: { type: 'Principal', id: 'authenticated' },
    action: { type: 'Action', id: 'evaluate' },
    resource: { type: 'Resource', id: 'bound' },
    context: input.context,
    policies: { staticPolicies: set.policies },
    entities: [],
  });
  let answer;
  for (let i = 0; i < Math.max(10, input.iterations / 10); ++i) answer = call();
  const start = process.hrtime.bigint();
  for (let i = 0; i < input.iterations; ++i) answer = call();
  const ns = Number(process.hrtime.bigint() - start) / input.iterations;
  out[set.name] = { ns_per_call: ns, decision: answer.type === 'success' ? answer.response.decision : 'failure' };
}
process.stdout.write(JSON.stringify(out) + '\n');
