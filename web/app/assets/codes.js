// Plain words for the short codes some of the application's sentences and answers carry
// ("Command grant denied: grant_trust_conflict.", a policy status "policy_current"). The
// application's sentence is shown as it is; the page adds what its code means beside it.
//
//   meaningOf('Command grant denied: grant_trust_conflict.')
//   // -> 'grant_trust_conflict means the service sent grants under a different list of …'
//   policyState({ code: 'policy_current', usable_policy: true })  // -> 'is current and in force'

const MEANINGS = {
  // Grants and their use.
  invalid_grant_trust: "the service's list of keys that may sign grants did not verify",
  grant_trust_rollback: 'the service sent an older list of grant signing keys than this device already holds',
  grant_trust_conflict: 'the service sent grants under a different list of signing keys than the one ' +
    'this device already holds for that version, so this device refuses them',
  grant_key_purpose_conflict: 'one key is listed for two different purposes',
  invalid_grant: "the grant's signature or contents did not verify",
  grant_binding_mismatch: 'the grant names another command, device, session or workspace than this run',
  expired_grant: 'the grant expired before it was used',
  consumption_replayed: 'the grant was already used',
  stale_grant_trust: "this device's list of grant signing keys is out of date",
  invalid_consumption: "the service's record of using the grant did not verify",
  consumption_binding_mismatch: "the service's record of using the grant names another grant or run",
  stale_consumption: "the service's record of using the grant is too old",
  stale_consumption_policy: 'the grant was used under a policy that is no longer current',
  invalid_policy_trust: "the workspace's policy signing keys did not verify",
  invalid_policy_bundle: "the workspace's policy did not verify",
  native_server_policy_disagreement: 'this device and the service judged the policy differently',
  // Policy documents.
  invalid_signature: 'a signature on the policy did not verify',
  untrusted_key: 'the policy was signed by a key this device does not trust',
  invalid_payload: "the policy's contents could not be read",
  noncanonical_payload: "the policy's contents were not written in the one exact form that is signed",
  invalid_trust: "the workspace's list of signing keys did not verify",
  trust_rollback: 'the service sent an older list of signing keys than this device already holds',
  trust_conflict: 'the service sent a different list of signing keys under a version this device already holds',
  incompatible_bundle: 'the policy was written for another evaluator or schema',
  sync_binding_mismatch: 'the sync record names another device, workspace or policy',
  stale_sync: 'the sync record is too old; synchronise again',
  policy_rollback: 'the service sent an older policy than this device already holds',
  policy_conflict: 'the service sent a different policy under a revision this device already holds',
  invalid_sync: 'the sync record could not be read',
  // A policy's status.
  policy_current: 'the policy is the newest the workspace signed and its validity has begun and not ended',
  policy_expired: "the policy's validity has ended",
  policy_not_active: "the policy's validity has not begun yet",
  policy_revoked: 'the workspace revoked the policy',
  policy_missing: 'the workspace has published no policy',
  missing_bundle: 'the service sent no policy document',
  bundle_sync_mismatch: 'the policy document does not match its sync record',
  device_unavailable: 'this device is not enrolled, or not active, in the workspace',
  // Audit verification.
  checkpoint_fork: 'the trail forks from a checkpoint this device saw before',
  checkpoint_head: "the trail's newest checkpoint does not match its entries",
  checkpoint_tail_missing: 'entries this device saw before are missing from the trail',
  checkpoint_time: "a checkpoint's time goes backwards",
  witness_head_replaced: 'the checkpoint this device witnessed has been replaced',
  witness_tail_missing: 'entries this device witnessed are missing from the trail',
  witness_trust_rollback: 'the trail is signed under older keys than this device witnessed',
  entry_hash: "an entry does not match its recorded hash",
  entry_scope_order_or_gap: 'entries are out of order, missing, or from another workspace',
  unsigned_tail: 'the trail ends with entries no checkpoint signs',
  device_signature: "a device's signature on an entry did not verify",
  local_clock: "this computer's clock is behind the trail's times",
};

// What to do about a code, where the way on is not plain from its meaning. A witnessed trail
// that no longer matches what this device saw is refused whoever changed it; a local service
// started again from nothing is the one case a person brings about on purpose.
const WITNESS_WAY_OUT = 'This device refuses such a trail, whoever changed it. If you started ' +
  'the local service again from a clean world, start it with scripts/run --clean: it forgets ' +
  "this device's witnesses of the world before along with that world. Otherwise the service's " +
  'trail went back: trust none of it and tell whoever runs the service.';
const NEXT_STEPS = {
  witness_trust_rollback: WITNESS_WAY_OUT,
  witness_tail_missing: WITNESS_WAY_OUT,
  witness_head_replaced: WITNESS_WAY_OUT,
};

// The application's sentences that carry no code but need saying when they show and what to do.
export const SENTENCES = {
  'Command cancelled or application identity changed.':
    'This shows when a run (or a sync) stopped at one of its checks: Cancel was pressed, the ' +
    'signed-in account changed (signed out or in again, also when the service refused the saved ' +
    'sign-in) or Quillspan was quitting. Nothing was done after that check (no command started); ' +
    'History shows what this device recorded. To go on, sign in as the account that began it if ' +
    'you are not, and press the same button again.',
};

// What the first code in `text` means, as a sentence ("grant_trust_conflict means …"), with what
// to do where that needs saying; for one of the sentences above, when it shows and what to do;
// null otherwise.
export function meaningOf(text) {
  const sentence = String(text ?? '');
  if (Object.hasOwn(SENTENCES, sentence)) return SENTENCES[sentence];
  for (const code of sentence.match(/\b[a-z]+(?:_[a-z0-9]+)+\b/g) || []) {
    if (Object.hasOwn(MEANINGS, code)) {
      return `${code} means ${MEANINGS[code]}.` + (NEXT_STEPS[code] ? ` ${NEXT_STEPS[code]}` : '');
    }
  }
  return null;
}

// A policy status as words: "is current and in force", "has expired and is not in force".
const POLICY_STATES = {
  policy_current: 'is current and in force',
  policy_expired: 'has expired and is not in force',
  policy_not_active: 'is not in force yet: its validity has not begun',
  policy_revoked: 'was revoked and is not in force',
};

export function policyState(status) {
  const known = POLICY_STATES[status.code];
  if (known && (status.code === 'policy_current') === Boolean(status.usable_policy)) return known;
  const words = MEANINGS[status.code];
  return (status.usable_policy ? 'is in force' : 'is not in force') + (words ? `: ${words}` : '');
}

// Recorded output carries "[recording gap: event 3]" where the recording kept nothing: what the
// terminal printed before recording began, or while it was paused. The sentence that says so,
// or null when `text` has no such mark.
export function gapNote(text) {
  const gaps = String(text ?? '').match(/\[recording gap: event \d+\]/g);
  if (!gaps) return null;
  const first = gaps[0];
  return `${first}${gaps.length > 1 ? ' and the like mark places' : ' marks a place'} where the ` +
    'recording kept no output: what the terminal printed before recording began, or while ' +
    'recording was paused.';
}

// That sentence as a line under the text it explains: a list of no node or of one, to spread
// among an element's children (a bare null handed to the DOM would show as the word "null").
export function gapLines(text) {
  const note = gapNote(text);
  if (!note) return [];
  const line = document.createElement('p');
  line.className = 'meaning';
  line.textContent = note;
  return [line];
}
