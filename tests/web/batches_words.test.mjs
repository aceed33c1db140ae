// What the Batches area says of a batch (web/app/assets/areas/batches/words.js): the stage of a
// target by its position, each target's state, and where the whole batch stands.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'UTC';
const { stageOf, stageName, targetSentence, phaseSentence } =
  await import('../../web/app/assets/areas/batches/words.js');

const target = (changes = {}) => ({
  grant_id: null, consumption_id: null, dispatch_boundary_at: null, launch_forbidden: false,
  claimed_at: null, started_at: null, outcome: null, report: null, reported_at: null,
  deadline_elapsed: false, gate_passed: false, ...changes,
});
const report = (outcome, exit_code = null) => ({ outcome, exit_code, output_digest: null });

test('a target’s stage follows from its position and the small batch’s size', () => {
  const stages = (n, small) => Array.from({ length: n }, (_, i) => stageName(stageOf(i, small)));
  assert.deepEqual(stages(3, 1), ['Canary', 'Small batch', 'Remainder']);
  assert.deepEqual(stages(5, 2), ['Canary', 'Small batch', 'Small batch', 'Remainder', 'Remainder']);
});

test('each target reads by how far it got', () => {
  const cases = [
    [target(), false, 'Waiting.'],
    [target(), true, 'Asking for a grant.'],
    [target({ grant_id: 'g' }), false, 'Granted; being authorized.'],
    [target({ grant_id: 'g', consumption_id: 'c' }), false, 'Authorized; about to start.'],
    [target({ grant_id: 'g', launch_forbidden: true }), false, 'Will not start.'],
    [target({ dispatch_boundary_at: 5 }), false, 'Starting.'],
    [target({ dispatch_boundary_at: 5, started_at: 6 }), false, 'Running.'],
    [target({ report: report('succeeded', 0), gate_passed: true }), false, 'Succeeded with the expected output.'],
    [target({ report: report('succeeded', 0) }), false, 'Succeeded, but not with the expected output in time.'],
    [target({ report: report('failed', 2) }), false, 'Failed (exit code 2).'],
    [target({ report: report('timed_out') }), false, 'Ran past its time limit.'],
    [target({ report: report('cancelled') }), false, 'Cancelled.'],
    [target({ report: report('spawn_failed') }), false, 'Could not be started.'],
    [target({ outcome: 'unknown', deadline_elapsed: true }), false, 'Outcome unknown: its time ran out before a result came.'],
    [target({ outcome: 'unknown' }), false, 'Outcome unknown.'],
  ];
  for (const [t, pending, sentence] of cases) assert.equal(targetSentence(t, pending), sentence, JSON.stringify(t));
});

test('the batch reads by its phase, its stage and why it stopped', () => {
  const at = Date.UTC(2026, 2, 14, 12, 0, 5) / 1000;
  const view = (snapshot, recovered = false) => ({
    observation: { recovered, continuation_available: !recovered,
      snapshot: { stage: 0, stop: null, targets: [target(), target(), target()], ...snapshot } },
  });
  const stop = (reason, target = null, stage = 1) => ({ stage, target, reason, at });
  const name = (i) => `target ${i + 1} (ORVEX_REVIEW_OK)`;
  const cases = [
    [view({ phase: 'ready' }), 'Ready: none of its 3 targets has started.'],
    [view({ phase: 'running', stage: 1 }), 'Running the small batch stage (stage 2 of 3).'],
    [view({ phase: 'paused', stage: 0 }),
      'Paused in the canary stage: targets already running finish, no new target starts until you resume.'],
    [view({ phase: 'stopped', stop: stop('cancelled') }), /^Stopped in the small batch stage at .*: it was cancelled\.$/],
    [view({ phase: 'stopped', stop: stop('failed', 2, 2) }), /^Stopped in the remainder stage at .*: target 3 \(ORVEX_REVIEW_OK\) failed\.$/],
    [view({ phase: 'stopped', stop: stop('divergence', 0, 0) }),
      /: target 1 \(ORVEX_REVIEW_OK\) did not print its expected output\.$/],
    [view({ phase: 'stopped', stop: stop('stage_timeout') }), /: the stage ran past its time limit\.$/],
    [view({ phase: 'stopped', stop: stop('uncertain') }, true),
      /: Quillspan was not there to see it finish, so what its targets did last is uncertain\. Read back from this device’s journal; it can be viewed, not continued\.$/],
    [view({ phase: 'complete', stage: 3, targets: [1, 2, 3].map(() => target({ gate_passed: true })) }),
      'Complete: all 3 targets succeeded with the expected output.'],
  ];
  for (const [v, expected] of cases) {
    const said = phaseSentence(v, name);
    if (expected instanceof RegExp) assert.match(said, expected);
    else assert.equal(said, expected);
  }
  // The stop's time is the reader's time of day.
  assert.match(phaseSentence(view({ phase: 'stopped', stop: stop('cancelled') }), name), /12:00:05/);
});
