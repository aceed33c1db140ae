'use strict';
// Dependency packets come from the service's own records: the held revision, the results it
// recorded (evidence signed there), the ancestor walk over the manifest and its device list.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const dependencies = require('./routes/runbook_dependencies');
const { digest } = require('./canonical');

const BASE = '/api/terminal/tenants/t1/workspaces/w1';
const SEED = '07'.repeat(32);

function service() {
  const state = {
    sessions: new Map([['s1', 'ada@example.test']]),
    users: new Map([['ada@example.test', { id: 'u-ada', name: 'Ada', password: 'x' }]]),
    identity: { devices: [] },
  };
  const get = (path) => {
    let answer;
    dependencies.handle({
      state, req: { method: 'GET', headers: { cookie: 'brindlevault_session=s1' } },
      url: new URL(path, 'http://service.invalid'),
      json: (status, body) => { answer = { status, body }; },
    });
    return answer;
  };
  const control = (route, value) => {
    let answer;
    assert.ok(dependencies.control({
      state, req: { method: 'POST' }, body: Buffer.from(JSON.stringify(value)),
      json: (status, body) => { answer = { status, body }; },
      parseJson: (b) => JSON.parse(b.toString('utf8')),
    }, route));
    return answer;
  };
  return { state, get, control };
}

const step = (id, commands, deps) => ({
  step_id: id, title: id, step_digest: digest(id), source_ids: ['src-1'], dependencies: deps,
  command_digests: commands, requires_procedure_approval: false,
  evidence_requirement_digests: [], status: 'passed',
});

// Root with one command, a with none, b with one, target depending on a and b (a diamond).
function revision() {
  const steps = [step('root', ['1'.repeat(64)], []), step('a', [], ['root']),
    step('b', ['2'.repeat(64)], ['root']), step('target', ['3'.repeat(64)], ['a', 'b'])];
  const entry = { digest: '9'.repeat(64), manifest: { runbook_id: 'rb-1', revision: 1,
    plan_id: 'plan-1', plan_digest: '8'.repeat(64), steps } };
  const procedure = { snapshot: { observed_at: 1000, steps: steps.map((s) => ({
    step_id: s.step_id, procedure_conditions_met: true, effective_procedure_completion: true,
    dependencies: s.dependencies.map((d) => ({ step_id: d, effective_procedure_completion: true,
      terminal_outcome: 'not_linked' })) })) }, digest: '0'.repeat(64) };
  return { tenant_id: 't1', workspace_id: 'w1', entry, procedure,
    source_state_digest: '6'.repeat(64) };
}

function command(proposalId) {
  return { record: {
    schema_version: 1, kind: 'terminal_runbook_command_review', tenant_id: 't1',
    workspace_id: 'w1', requester_id: 'u-ada',
    request: { schema_version: 1, source_state_digest: '6'.repeat(64),
      conditions_digest: '7'.repeat(64),
      diagnostic: { device_id: crypto.randomUUID(), session_id: crypto.randomUUID(),
        selection: { proposal_id: proposalId } } },
    diagnostic: { command_digest: 'c'.repeat(64),
      target: { binding_id: 'binding-1', accepted_revision_id: 'accepted-1' },
      policy: { revision_id: 'policy-1', digest: '5'.repeat(64), generation: 3 },
      profile: { config: { digest: 'e'.repeat(64) } } },
  }, digest: '', status: 'prepared', approval_available: false, dispatch_authorized: false };
}

function record(s, stepId, index, extra = {}) {
  return s.control('/runbook-dependencies/result', {
    runbook_id: 'rb-1', revision: 1, step_id: stepId, command_index: index,
    command: command(crypto.randomUUID()), source: { step_id: stepId }, device_seed: SEED,
    times: { original_issued_at: 980, grant_issued_at: 981, received_at: 990, accepted_at: 995 },
    observed_at: 1000,
    run: { outcome: 'succeeded', code: 'succeeded', exit_code: 0, public_output: 'Orvex Ruvidir' },
    ...extra,
  }).body.result;
}

test('the packet walks the ancestors once, judges each and follows the acceptance controls', () => {
  const s = service();
  s.control('/runbook-dependencies/revision', revision());
  const path = BASE + '/runbooks/rb-1/revisions/1/steps/target/commands/0/dependencies';
  const first = record(s, 'root', 0);
  record(s, 'b', 0);
  // The executing device, active for its owner.
  s.state.identity.devices.push({ device_id: first.review.process_receipt.receipt.device_id,
    tenant_id: 't1', workspace_id: 'w1', owner_id: 'u-ada', algorithm: 'Ed25519',
    public_key: first.review.process_receipt.receipt.device_public_key, status: 'active' });

  const packet = () => s.get(path).body;
  let p = packet();
  assert.equal(p.digest, digest(p.snapshot));
  assert.deepEqual(p.snapshot.ancestors.map((a) => a.step_id), ['root', 'a', 'b']);
  assert.equal(p.snapshot.source.step_id, 'target');
  assert.equal(p.snapshot.source.source_command_digest, '3'.repeat(64));

  // Root's result comes from the device listed; b's from another (the seed is the same, the
  // device id differs), so b stays incomplete and the target's prerequisites are unmet.
  assert.equal(p.snapshot.ancestors[0].reviewed_results_complete, true);
  assert.equal(p.snapshot.ancestors[1].effective_dependency_completion, true);
  assert.equal(p.snapshot.ancestors[2].reviewed_results_complete, false);
  assert.equal(p.snapshot.prerequisites_met, false);

  s.control('/runbook-dependencies/acceptance', { runbook_id: 'rb-1', revision: 1,
    step_id: 'root', command_index: 0, status: 'stale_source' });
  p = packet();
  assert.equal(p.snapshot.ancestors[0].results[0].review.acceptance.status, 'stale_source');
  assert.equal(p.snapshot.ancestors[0].effective_dependency_completion, false);
  assert.equal(p.snapshot.ancestors[1].effective_dependency_completion, false, 'a depends on root');

  s.control('/runbook-dependencies/clear', { runbook_id: 'rb-1', revision: 1, step_id: 'root',
    command_index: 0 });
  assert.deepEqual(packet().snapshot.ancestors[0].results, [null]);
  assert.equal(s.get(BASE + '/runbooks/rb-1/revisions/1/steps/target/commands/1/dependencies')
    .status, 404);
  assert.equal(s.get('/api/terminal/tenants/t1/workspaces/w2/runbooks/rb-1/revisions/1/steps/' +
    'target/commands/0/dependencies').status, 404);
});
