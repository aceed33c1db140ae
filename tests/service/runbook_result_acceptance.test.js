'use strict';
// A reviewer accepts a delivered runbook result: only a grant this service issued, whose
// succeeded outcome it receipted, by someone other than the requester, once; the dependency
// packets then carry the latest accepted result of that step command in its own scope.
const test = require('node:test');
const assert = require('node:assert/strict');
const acceptance = require('./routes/runbook_result_acceptance');
const { digest } = require('./canonical');

const SOURCE = { runbook_id: 'rb-1', runbook_revision: 1, step_id: 'step-1', command_index: 0 };

// A grant of `proposal` issued to u-ada in t1/w1 and, unless `delivered` is false, the receipt
// of its outcome.
function issue(state, grantId, { proposal = 'p-1', outcome = 'succeeded', exitCode = 0,
  delivered = true, source = SOURCE, tenant = 't1' } = {}) {
  const record = { proposal };
  state.runbookCommands.set(proposal, { entry: { record, digest: digest(record) } });
  state.runbookExecution.grants.set(grantId, {
    tenant, workspace: 'w1', userId: 'u-ada', packet: { digest: 'g'.repeat(64) }, signed: {},
    grant: { grant_id: grantId, proposal_id: proposal, review_digest: digest(record), source },
  });
  if (!delivered) return;
  const receipt = { grant_id: grantId, device_id: 'd-1', proof_digest: 'p'.repeat(64),
    operation_id: 'op', consumption_id: 'c', received_at: 100,
    proof: { outcome: { report: { outcome, exit_code: exitCode } } } };
  state.runbookProcessOutcomes.outcomes.set(grantId, { entry: { receipt, digest: digest(receipt) } });
}

function service() {
  const state = {
    runbookCommands: new Map(),
    runbookExecution: { grants: new Map() },
    runbookProcessOutcomes: { outcomes: new Map() },
  };
  const control = (route, value) => {
    let answer;
    assert.ok(acceptance.control({
      state, req: { method: 'POST' }, body: Buffer.from(JSON.stringify(value)),
      json: (status, body) => { answer = { status, body }; },
      parseJson: (b) => JSON.parse(b.toString('utf8')),
    }, `/runbook-result-acceptance/${route}`));
    return answer;
  };
  const result = (source = SOURCE, tenant = 't1') => acceptance.resultFor(state,
    { tenant, workspace: 'w1', actorId: 'u-ada', source, observedAt: 500 });
  return { state, control, result };
}

test('refusals leave nothing accepted', () => {
  const s = service();
  issue(s.state, 'g-undelivered', { delivered: false });
  issue(s.state, 'g-failed', { outcome: 'failed', exitCode: 1 });
  issue(s.state, 'g-ok');
  for (const [value, status, error] of [
    [{ grant_id: 'g-unknown' }, 404, 'not_issued'],
    [{ grant_id: 'g-undelivered' }, 404, 'not_delivered'],
    [{ grant_id: 'g-failed' }, 409, 'not_succeeded'],
    [{ grant_id: 'g-ok', reviewer_id: 'u-ada' }, 400, 'invalid_reviewer'],
    [{ grant_id: 'g-ok', reviewer_id: 'a b' }, 400, 'invalid_reviewer'],
    [{ grant_id: 'g-ok', reviewer_id: '' }, 400, 'invalid_reviewer'],
  ]) {
    assert.deepEqual(s.control('accept', value), { status, body: { error } }, JSON.stringify(value));
  }
  assert.equal(s.result(), null);
});

test('an accepted result is bound to its receipt and carried once', () => {
  const s = service();
  issue(s.state, 'g-1');
  const answer = s.control('accept', { grant_id: 'g-1', reviewer_id: 'reviewer-2' });
  assert.equal(answer.status, 200);
  const a = answer.body.acceptance;
  const entry = s.state.runbookProcessOutcomes.outcomes.get('g-1').entry;
  assert.equal(a.digest, digest(a.record));
  assert.equal(a.status, 'current');
  assert.equal(a.record.process_receipt_digest, entry.digest);
  assert.equal(a.record.requester_id, 'u-ada');
  assert.equal(a.record.reviewer_id, 'reviewer-2');
  assert.ok(a.record.accepted_at >= entry.receipt.received_at);
  assert.deepEqual(s.control('accept', { grant_id: 'g-1' }),
    { status: 409, body: { error: 'already_accepted' } });

  const r = s.result();
  assert.deepEqual(r.review.process_receipt, entry);
  assert.deepEqual(r.review.acceptance, a);
  assert.equal(r.review.observed_at, 500);
  assert.equal(r.issuance.grant_id, 'g-1');
  // Another step command, or the same one in another tenant, has no result.
  assert.equal(s.result({ ...SOURCE, command_index: 1 }), null);
  assert.equal(s.result(SOURCE, 't2'), null);

  assert.deepEqual(s.control('status', { grant_id: 'g-1', status: 'stale_source' }),
    { status: 200, body: { ok: true } });
  assert.equal(s.result().review.acceptance.status, 'stale_source');
  assert.equal(s.control('status', { grant_id: 'g-1', status: 'gone' }).status, 400);
});

test('the latest acceptance of a step command wins', () => {
  const s = service();
  issue(s.state, 'g-1', { proposal: 'p-1' });
  issue(s.state, 'g-2', { proposal: 'p-2' });
  issue(s.state, 'g-other', { proposal: 'p-3', tenant: 't2' });
  s.control('accept', { grant_id: 'g-other' });
  s.control('accept', { grant_id: 'g-2' });
  s.control('accept', { grant_id: 'g-1' });
  assert.equal(s.result().review.grant_packet, s.state.runbookExecution.grants.get('g-1').packet);
  assert.equal(s.result().review.proposal_id, 'p-1');
});
