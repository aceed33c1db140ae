// What the page adds beside a code (web/app/assets/codes.js): the application's sentence stays
// as it is and the meaning of its code is said in words; a policy's status and the recording
// gap marks in recorded output read as words too.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const { meaningOf, policyState, gapNote } = await import('../../web/app/assets/codes.js');

test('a sentence carrying a known code gets its meaning; others get none', () => {
  const cases = [
    ['Command grant denied: grant_trust_conflict.', /^grant_trust_conflict means the service sent grants under a different list of signing keys/],
    ['Native command denied: consumption_replayed.', /^consumption_replayed means the grant was already used\.$/],
    ['Policy denied: policy_rollback.', /^policy_rollback means the service sent an older policy than this device already holds\.$/],
    ['Audit verification failed: checkpoint_fork at receipt 4.', /^checkpoint_fork means the trail forks/],
    // The first known code is the one explained; words with underscores that are no code are not.
    ['Saw some_thing_else, then expired_grant.', /^expired_grant means the grant expired before it was used\.$/],
    ['Command grant denied: a_code_nobody_knows.', null],
    ['Refresh this exact saved runbook authorization.', null],
    ['', null],
    [undefined, null],
  ];
  for (const [sentence, expected] of cases) {
    const meaning = meaningOf(sentence);
    if (expected === null) assert.equal(meaning, null, String(sentence));
    else assert.match(meaning, expected, String(sentence));
  }
});

test("a policy's status reads as words, its usability taken from the answer", () => {
  const cases = [
    [{ code: 'policy_current', usable_policy: true }, 'is current and in force'],
    [{ code: 'policy_expired', usable_policy: false }, 'has expired and is not in force'],
    [{ code: 'policy_not_active', usable_policy: false }, 'is not in force yet: its validity has not begun'],
    [{ code: 'policy_revoked', usable_policy: false }, 'was revoked and is not in force'],
    [{ code: 'policy_missing', usable_policy: false }, 'is not in force: the workspace has published no policy'],
    // An answer that contradicts its code is told as the answer says, never as the code implies.
    [{ code: 'policy_current', usable_policy: false }, 'is not in force: the policy is the newest the workspace signed and its validity has begun and not ended'],
    [{ code: 'policy_expired', usable_policy: true }, "is in force: the policy's validity has ended"],
    [{ code: 'something_new', usable_policy: false }, 'is not in force'],
  ];
  for (const [status, expected] of cases) assert.equal(policyState(status), expected, JSON.stringify(status));
});

test('recorded output with gap marks says what they are', () => {
  assert.equal(gapNote('plain output\n'), null);
  assert.equal(gapNote(undefined), null);
  assert.equal(gapNote('\n[recording gap: event 1]\nls\n'),
    '[recording gap: event 1] marks a place where the recording kept no output: what the terminal ' +
    'printed before recording began, or while recording was paused.');
  assert.match(gapNote('[recording gap: event 1]\nx\n[recording gap: event 9]\n'),
    /^\[recording gap: event 1\] and the like mark places where the recording kept no output/);
});
