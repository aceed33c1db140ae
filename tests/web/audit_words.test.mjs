// What the Audit area says (web/app/assets/areas/audit/words.js): a verification as the entries
// it covers, its checkpoint's date and what the device had witnessed before; a delivery of the
// command journals by its counts; a recovery of an interrupted witness save.
import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'UTC';
const {
  verificationSentence, emptyTrailNote, seenBefore, witnessSentence, deliverySentence, recoverySentence,
} =
  await import('../../web/app/assets/areas/audit/words.js');

const signed = Date.UTC(2026, 2, 14, 12, 0, 0) / 1000;
const answer = (sequence, { through = 0, witness = true, stream = 'server_intents' } = {}) => ({
  stream,
  verification: {
    checkpoint: { sequence, issued_at: signed, trust_version: 1 },
    witnesses: through ? [{ sequence: through, observed_at: signed - 60, checkpoint_at: signed - 120, source: 'native_store' }] : [],
    independently_witnessed_through: through,
    unwitnessed_entries: sequence - through,
  },
  witness: witness ? { observed_at: signed + 5 } : null,
});

test('a verification names its entries, its stream and its checkpoint’s date, never epoch seconds', () => {
  const five = verificationSentence(answer(5));
  assert.match(five, /^Verified: 5 entries of server intents match the checkpoint signed .*2026.*\.$/);
  assert.doesNotMatch(five, new RegExp(String(signed)));
  assert.match(verificationSentence(answer(1, { stream: 'device_observations' })), /^Verified: 1 entry of device observations matches the checkpoint/);
  assert.match(verificationSentence(answer(0)), /^Verified: the trail of server intents is empty, as its checkpoint signed .* says\.$/);
});

test('an empty trail of server intents says why issued grants are not in it; nothing else does', () => {
  assert.match(emptyTrailNote(answer(0)), /issuing a grant records none/);
  for (const other of [answer(5), answer(0, { stream: 'device_observations' })]) {
    assert.equal(emptyTrailNote(other), null);
  }
});

test('what was witnessed before, and what this verification witnessed', () => {
  assert.equal(seenBefore(answer(5).verification), 'Nothing: this is the first verification of this trail on this device.');
  assert.match(seenBefore(answer(65536, { through: 5 }).verification), /^The first 5 entries, witnessed .*2026.*\.$/);
  assert.match(witnessSentence(answer(65536, { through: 5 })),
    /^Witness recorded .*: this device will notice if any of these 65,536 entries is ever changed or removed\.$/);
  assert.match(witnessSentence(answer(0)), /: later verifications on this device start from this empty trail\.$/);
  // One entry, as the trail of a newly registered session holds.
  assert.match(witnessSentence(answer(1)), /: this device will notice if this entry is ever changed or removed\.$/);
  assert.equal(witnessSentence(answer(5, { witness: false })),
    'No witness recorded: a trail imported from a file is checked, not witnessed.');
});

test('a delivery reads by its counts, with their units', () => {
  const totals = (changes) => ({ delivered: 0, duplicates: 0, quarantined_streams: 0, integrity_errors: 0, ...changes });
  const cases = [
    [totals({ delivered: 6 }), 'Delivered 6 command records to the service’s audit trail.'],
    [totals({ delivered: 1, duplicates: 1 }), 'Delivered 1 command record to the service’s audit trail. 1 record was already there.'],
    [totals({}), 'Nothing to deliver: every command record of this device is in the audit trail.'],
    [totals({ duplicates: 3 }), 'Nothing new to deliver. 3 records were already there.'],
    [totals({ quarantined_streams: 1, integrity_errors: 2 }),
      'Nothing to deliver: every command record of this device is in the audit trail. 1 command journal is quarantined by the service and no longer sent. 2 command journals could not be read and were passed over.'],
  ];
  for (const [t, sentence] of cases) assert.equal(deliverySentence(t), sentence, JSON.stringify(t));
});

test('a recovery says what is waiting, then that it is done', () => {
  const view = { review_token: 'a'.repeat(64), sequence: 65536, checkpoint_at: signed, observed_at: signed + 5, previous_cache_present: true };
  assert.match(recoverySentence({ ...view, completed: false }),
    /^An interrupted save of the witness of 65,536 entries \(checkpoint signed .*, seen .*\) is waiting\. Completing it keeps the previous witness file aside\. Press Complete recovery to finish it\.$/);
  assert.match(recoverySentence({ ...view, completed: true }),
    /^Recovery completed: the witness of 65,536 entries \(.*\) is in place\. Verify the trail again\.$/);
});
