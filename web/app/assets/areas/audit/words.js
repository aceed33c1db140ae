// What the audit commands' answers say, as sentences a person reads: a verification of a trail
// (how many entries, the checkpoint's date, what this device had already witnessed), the
// delivery of the command journals, and the recovery of an interrupted witness save.
import { count, when } from '../../present.js';

// What each audit stream holds, as the page names it.
export const STREAMS = {
  server_intents: 'server intents',
  device_observations: 'device observations',
  runbook_device_observations: 'runbook observations',
};

const entries = (n) => count(n, 'entry', 'entries');

// The sentence of a verification answer of `terminal_audit_verify`.
export function verificationSentence(answer) {
  const c = answer.verification.checkpoint;
  const stream = STREAMS[answer.stream] || answer.stream;
  return c.sequence === 0
    ? `Verified: the trail of ${stream} is empty, as its checkpoint signed ${when(c.issued_at)} says.`
    : `Verified: ${entries(c.sequence)} of ${stream} ${c.sequence === 1 ? 'matches' : 'match'} the checkpoint ` +
      `signed ${when(c.issued_at)}.`;
}

// Why a trail of server intents can be empty while grants were issued, beside that sentence:
// the service records an intent when a grant is used or a session registered, never when it
// issues a grant. Null for any other answer.
export function emptyTrailNote(answer) {
  if (answer.stream !== 'server_intents' || answer.verification.checkpoint.sequence !== 0) return null;
  return 'Server intents are what the service itself records when a grant is used or a session ' +
    'registered; issuing a grant records none, and this service has recorded none in this workspace.';
}

// What this device had seen of the trail before this verification.
export function seenBefore(verification) {
  const through = verification.independently_witnessed_through;
  if (!through) return 'Nothing: this is the first verification of this trail on this device.';
  const seen = verification.witnesses && verification.witnesses[0];
  return `The first ${entries(through)}` + (seen ? `, witnessed ${when(seen.observed_at)}.` : '.');
}

// Whether a witness was recorded, and what it protects.
export function witnessSentence(answer) {
  if (!answer.witness) return 'No witness recorded: a trail imported from a file is checked, not witnessed.';
  const n = answer.verification.checkpoint.sequence;
  const at = `Witness recorded ${when(answer.witness.observed_at)}`;
  if (n === 0) return `${at}: later verifications on this device start from this empty trail.`;
  return n === 1 ? `${at}: this device will notice if this entry is ever changed or removed.`
    : `${at}: this device will notice if any of these ${entries(n)} is ever changed or removed.`;
}

// The sentence over a delivery's totals (several calls of `terminal_command_sync_audit`).
export function deliverySentence(totals) {
  const parts = [totals.delivered
    ? `Delivered ${count(totals.delivered, 'command record')} to the service’s audit trail.`
    : totals.duplicates ? 'Nothing new to deliver.'
      : 'Nothing to deliver: every command record of this device is in the audit trail.'];
  if (totals.duplicates) parts.push(`${count(totals.duplicates, 'record was', 'records were')} already there.`);
  if (totals.quarantined_streams) {
    parts.push(`${count(totals.quarantined_streams, 'command journal is', 'command journals are')} ` +
      'quarantined by the service and no longer sent.');
  }
  if (totals.integrity_errors) {
    parts.push(`${count(totals.integrity_errors, 'command journal', 'command journals')} could not be read and ` +
      `${totals.integrity_errors === 1 ? 'was' : 'were'} passed over.`);
  }
  return parts.join(' ');
}

// The sentence of a recovery answer of `terminal_audit_recover`.
export function recoverySentence(r) {
  const what = `the witness of ${entries(r.sequence)} (checkpoint signed ${when(r.checkpoint_at)}, ` +
    `seen ${when(r.observed_at)})`;
  if (r.completed) return `Recovery completed: ${what} is in place. Verify the trail again.`;
  return `An interrupted save of ${what} is waiting. ` +
    (r.previous_cache_present ? 'Completing it keeps the previous witness file aside. '
      : 'There is no earlier witness file. ') +
    'Press Complete recovery to finish it.';
}
