// What a reviewed command's run and its history say, as sentences a person reads: a report of
// `terminal_command_execute` by its code, a journalled run of `terminal_command_history` by its
// phase and outcome.
import { bytes, count, number } from '../../present.js';

const exit = (code) => (code === null || code === undefined ? '' : ` (exit code ${code})`);

// The sentence of a run's report. `proposal` (the reviewed proposal) names its limits.
export function reportSentence(report, proposal = {}) {
  const limit = proposal.timeout_seconds ? ` of ${count(proposal.timeout_seconds, 'second')}` : '';
  const budget = proposal.output_limit_bytes ? ` of ${bytes(proposal.output_limit_bytes)}` : '';
  switch (report.code) {
    case 'succeeded':
      return report.public_output === null || report.public_output === undefined
        ? `Ran and succeeded${exit(report.exit_code)}.`
        : `Ran and succeeded: it printed “${report.public_output}”${exit(report.exit_code)}.`;
    case 'failed':
      return `Ran and failed${exit(report.exit_code)}.`;
    case 'output_limit':
      return `Stopped: its output went past the limit${budget}.`;
    case 'timed_out':
      return `Stopped: it ran past its time limit${limit}.`;
    case 'cancelled':
      return 'Cancelled: the command was stopped before it finished.';
    case 'unexpected_public_output':
      return `Ran, but printed something other than its reviewed literal${exit(report.exit_code)}; the output is not shown.`;
    case 'dispatch_outcome_uncertain':
      return 'Outcome uncertain: the run was authorized, but no result came back from starting it.';
    case 'consumption_or_final_authority_uncertain':
      return 'Not run: the final checks after using the grant did not pass, so whether the service counts the grant as used is uncertain.';
    default:
      return `Finished with the outcome “${report.outcome}” (${report.code}).`;
  }
}

// The sentence of a run whose report leaves its outcome unknown, once this device's journal of
// it has been read: what is known (cancelled as it started, when Cancel was pressed; otherwise
// the report's own sentence), and what the journal records of it (`observation`, null when it
// could not be read, then where to look).
export function uncertainSentence(report, { cancelled, observation }, proposal = {}) {
  const known = cancelled ? 'Cancelled as it started: its answer does not say whether it ran.'
    : reportSentence(report, proposal);
  return observation ? `${known} This device’s journal records it as “${observationSentence(observation)}”`
    : `${known} History shows what this device’s journal recorded of it.`;
}

// The status line under such a run.
export const uncertainStatus = (cancelled) => (cancelled
  ? 'Cancelled as it started; whether it ran is not known from its answer: see History below.'
  : 'Whether the command ran is not known from its answer: see History below.');

// The sentence of one journalled run (an observation of the command history).
export function observationSentence(o) {
  if (o.phase === 'finished') {
    switch (o.outcome) {
      case 'succeeded': return `Succeeded${exit(o.exit_code)}.`;
      case 'failed': return `Failed${exit(o.exit_code)}.`;
      case 'timed_out': return 'Stopped at its time limit.';
      case 'cancelled': return o.process_started ? 'Cancelled while it ran.' : 'Cancelled before it started.';
      default:
        return o.process_started ? 'Outcome unknown: it started, but no result was recorded.'
          : 'Not run: whether its grant was used is uncertain.';
    }
  }
  switch (o.phase) {
    case 'started': return 'Started; no result is recorded yet.';
    case 'dispatch_boundary': return 'About to start; no start is recorded.';
    case 'consumed': return 'Grant used; not started.';
    case 'consume_pending': return 'Using its grant; no answer is recorded.';
    case 'received': return 'Granted; the grant was not used.';
    default: return `In the phase “${o.phase}”.`;
  }
}

// Whether a journalled run ran under this device's enrolment now (`deviceId`, null while it
// is not enrolled): "current", "earlier" (another enrolment of this device: in a world of the
// service before this one, or before it was enrolled again) or "unknown".
export function enrolmentOf(o, deviceId) {
  if (!deviceId) return 'unknown';
  return o.binding && o.binding.device_id === deviceId ? 'current' : 'earlier';
}

// What the history says of runs under an earlier enrolment: the journal keeps every run of this
// device, also those of a world the service no longer has.
function earlierSentence(earlier, n) {
  const who = earlier === n ? (n === 1 ? 'It' : `All ${number(n)}`) : `${number(earlier)} of them`;
  return `${who} ran under an earlier enrolment of this device (in a world of the service before ` +
    'this one, or before the device was enrolled again); this device’s journal keeps every run.';
}

// The sentence over a history answer: how many runs, how many under an earlier enrolment of
// the device (`deviceId`, its enrolment now), whether more exist, unreadable records.
export function historySentence(h, deviceId = null) {
  const n = h.observations.length;
  const parts = [n === 0 ? 'No command has run on this device in this workspace yet.'
    : `${count(n, 'run')} recorded on this device, newest first.`];
  const earlier = h.observations.filter((o) => enrolmentOf(o, deviceId) === 'earlier').length;
  if (earlier) parts.push(earlierSentence(earlier, n));
  if (h.more) parts.push('Older runs exist and are not shown.');
  if (h.integrity_errors) parts.push(`${count(h.integrity_errors, 'record')} could not be read.`);
  return parts.join(' ');
}
