// What the Commands area says of a reviewed command (web/app/assets/areas/commands/): whether
// a review entry still lets the device run its revision, a run's report by its code, and a
// journalled run of the history by its phase and outcome.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { reviewState } = await import('../../web/app/assets/areas/commands/review.js');
const { reportSentence, observationSentence, historySentence, enrolmentOf } =
  await import('../../web/app/assets/areas/commands/words.js');

const reference = { proposal_id: 'p', revision: 1, review_digest: 'd'.repeat(64) };
const entry = (changes) => ({
  digest: 'd'.repeat(64), status: 'proposed', approval_available: false, dispatch_authorized: false, ...changes,
});

test('only the exact review, proposed and neither offered for approval nor authorized, may run', () => {
  const cases = [
    [{}, true, 'Revision 1 is proposed on the service and may run.'],
    [{ status: 'approved' }, false, 'Revision 1 can no longer run on this device: the service reports it as “approved”. Propose the command again.'],
    [{ approval_available: true }, false, 'Revision 1 can no longer run on this device: the service offers it for approval. Propose the command again.'],
    [{ dispatch_authorized: true }, false, 'Revision 1 can no longer run on this device: the service reports it as authorized for dispatch. Propose the command again.'],
    [{ digest: 'e'.repeat(64) }, false, 'Revision 1 changed on the service since it was reviewed; propose the command again.'],
  ];
  for (const [changes, runnable, sentence] of cases) {
    assert.deepEqual(reviewState(entry(changes), reference), { runnable, sentence }, JSON.stringify(changes));
  }
});

test('every report code reads as a sentence, with the proposal’s own limits', () => {
  const proposal = { timeout_seconds: 5, output_limit_bytes: 64 };
  const report = (code, outcome, changes = {}) =>
    ({ code, outcome, exit_code: null, public_output: null, ...changes });
  const cases = [
    [report('succeeded', 'succeeded', { exit_code: 0, public_output: 'Orvex Ruvidir' }),
      'Ran and succeeded: it printed “Orvex Ruvidir” (exit code 0).'],
    [report('failed', 'failed', { exit_code: 3 }), 'Ran and failed (exit code 3).'],
    [report('output_limit', 'failed'), 'Stopped: its output went past the limit of 64 bytes.'],
    [report('timed_out', 'timed_out'), 'Stopped: it ran past its time limit of 5 seconds.'],
    [report('cancelled', 'cancelled'), 'Cancelled: the command was stopped before it finished.'],
    [report('unexpected_public_output', 'failed', { exit_code: 0 }),
      'Ran, but printed something other than its reviewed literal (exit code 0); the output is not shown.'],
    [report('dispatch_outcome_uncertain', 'unknown'),
      'Outcome uncertain: the run was authorized, but no result came back from starting it.'],
    [report('consumption_or_final_authority_uncertain', 'unknown'),
      'Not run: the final checks after using the grant did not pass, so whether the service counts the grant as used is uncertain.'],
  ];
  for (const [r, sentence] of cases) assert.equal(reportSentence(r, proposal), sentence, r.code);
});

test('a journalled run reads by its phase, and a finished one by its outcome', () => {
  const o = (phase, outcome, changes = {}) =>
    ({ phase, outcome, exit_code: null, process_started: false, ...changes });
  const cases = [
    [o('finished', 'succeeded', { exit_code: 0, process_started: true }), 'Succeeded (exit code 0).'],
    [o('finished', 'failed', { exit_code: 1, process_started: true }), 'Failed (exit code 1).'],
    [o('finished', 'timed_out', { process_started: true }), 'Stopped at its time limit.'],
    [o('finished', 'cancelled', { process_started: true }), 'Cancelled while it ran.'],
    [o('finished', 'cancelled'), 'Cancelled before it started.'],
    [o('finished', 'unknown', { process_started: true }), 'Outcome unknown: it started, but no result was recorded.'],
    [o('finished', 'unknown'), 'Not run: whether its grant was used is uncertain.'],
    [o('started', 'unknown'), 'Started; no result is recorded yet.'],
    [o('dispatch_boundary', 'unknown'), 'About to start; no start is recorded.'],
    [o('consumed', 'unknown'), 'Grant used; not started.'],
    [o('consume_pending', 'unknown'), 'Using its grant; no answer is recorded.'],
    [o('received', 'unknown'), 'Granted; the grant was not used.'],
  ];
  for (const [observation, sentence] of cases) {
    assert.equal(observationSentence(observation), sentence, JSON.stringify(observation));
  }
});

test('the history says how many runs it lists, whether more exist and what could not be read', () => {
  const runs = (n) => Array.from({ length: n }, () => ({}));
  assert.equal(historySentence({ observations: [], more: false, integrity_errors: 0 }),
    'No command has run on this device in this workspace yet.');
  assert.equal(historySentence({ observations: runs(1), more: false, integrity_errors: 0 }),
    '1 run recorded on this device, newest first.');
  assert.equal(historySentence({ observations: runs(128), more: true, integrity_errors: 2 }),
    '128 runs recorded on this device, newest first. Older runs exist and are not shown. 2 records could not be read.');
});

test('the history says which runs ran under an earlier enrolment of this device, kept by its journal', () => {
  const run = (device) => ({ binding: { device_id: device } });
  const now = 'd1000000-0000-4000-8000-000000000001';
  const before = 'd0000000-0000-4000-8000-000000000001';
  const kept = 'ran under an earlier enrolment of this device (in a world of the service before this one, or before the device was enrolled again); this device’s journal keeps every run.';
  const cases = [
    [[run(now), run(before), run(before), run(before), run(before), run(before)], now,
      `6 runs recorded on this device, newest first. 5 of them ${kept}`],
    [[run(before)], now, `1 run recorded on this device, newest first. It ${kept}`],
    [[run(before), run(before)], now, `2 runs recorded on this device, newest first. All 2 ${kept}`],
    [[run(now), run(now)], now, '2 runs recorded on this device, newest first.'],
    // Not enrolled now: which enrolment a run was under is not said.
    [[run(before)], null, '1 run recorded on this device, newest first.'],
  ];
  for (const [observations, device, sentence] of cases) {
    assert.equal(historySentence({ observations, more: false, integrity_errors: 0 }, device), sentence);
  }
  assert.deepEqual([run(now), run(before)].map((o) => enrolmentOf(o, now)), ['current', 'earlier']);
  assert.equal(enrolmentOf(run(now), null), 'unknown');
});
