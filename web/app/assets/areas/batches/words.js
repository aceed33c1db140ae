// What a batch says, as sentences a person reads: the stage of a target by its position, the
// state of each target, and where the whole batch stands (from a `terminal_batch_*` view).
import { count, timeOfDay } from '../../present.js';

const STAGES = ['canary', 'small batch', 'remainder'];

// "Canary", "Small batch", "Remainder": the stage a plan's stage number names.
export function stageName(stage) {
  const name = STAGES[stage];
  return name ? name[0].toUpperCase() + name.slice(1) : `Stage ${stage}`;
}

// The stage of the target at `position` when the small batch holds `small` targets.
export function stageOf(position, small) {
  return position === 0 ? 0 : position <= small ? 1 : 2;
}

const exit = (code) => (code === null || code === undefined ? '' : ` (exit code ${code})`);

// The state of one target: `t` its state in the snapshot, `pending` whether a grant request
// for it is under way.
export function targetSentence(t, pending = false) {
  if (t.report) {
    switch (t.report.outcome) {
      case 'succeeded':
        return t.gate_passed ? 'Succeeded with the expected output.'
          : 'Succeeded, but not with the expected output in time.';
      case 'failed': return `Failed${exit(t.report.exit_code)}.`;
      case 'timed_out': return 'Ran past its time limit.';
      case 'cancelled': return 'Cancelled.';
      case 'spawn_failed': return 'Could not be started.';
      default: return 'Outcome unknown.';
    }
  }
  if (t.outcome) {
    return t.deadline_elapsed ? 'Outcome unknown: its time ran out before a result came.' : 'Outcome unknown.';
  }
  if (t.started_at !== null && t.started_at !== undefined) return 'Running.';
  if (t.dispatch_boundary_at !== null && t.dispatch_boundary_at !== undefined) return 'Starting.';
  if (t.launch_forbidden) return 'Will not start.';
  if (t.consumption_id) return 'Authorized; about to start.';
  if (t.grant_id) return 'Granted; being authorized.';
  if (pending) return 'Asking for a grant.';
  return 'Waiting.';
}

// When the target last moved: its report, its start or its grant, as a time of day.
export function targetTime(t) {
  const at = t.reported_at ?? t.started_at ?? t.claimed_at;
  return at === null || at === undefined ? '' : timeOfDay(at);
}

function reason(stop, name, recovered) {
  const who = stop.target === null || stop.target === undefined ? null : name(stop.target);
  switch (stop.reason) {
    case 'target_timeout': return who ? `${who} ran past its time limit` : 'a target ran past its time limit';
    case 'stage_timeout': return 'the stage ran past its time limit';
    case 'divergence': return who ? `${who} did not print its expected output` : 'a target did not print its expected output';
    case 'authority_changed': return who ? `the authority for ${who} changed` : 'its authority changed';
    case 'failed': return who ? `${who} failed` : 'a target failed';
    case 'uncertain':
      return recovered ? 'Quillspan was not there to see it finish, so what its targets did last is uncertain'
        : who ? `the outcome of ${who} is uncertain` : 'the outcome of a target is uncertain';
    case 'cancelled': return 'it was cancelled';
    default: return `of “${stop.reason}”`;
  }
}

// Where the batch of `view` stands, in one or two sentences. `name(i)` names target i.
export function phaseSentence(view, name = (i) => `target ${i + 1}`) {
  const o = view.observation;
  const s = o.snapshot;
  const total = s.targets.length;
  const stage = STAGES[s.stage] || 'last';
  let text;
  switch (s.phase) {
    case 'ready':
      text = `Ready: none of its ${count(total, 'target')} has started.`;
      break;
    case 'running':
      text = `Running the ${stage} stage (stage ${s.stage + 1} of 3).`;
      break;
    case 'paused':
      text = `Paused in the ${stage} stage: targets already running finish, no new target starts until you resume.`;
      break;
    case 'stopped':
      text = s.stop ? `Stopped in the ${STAGES[s.stop.stage] || 'last'} stage at ${timeOfDay(s.stop.at)}: ` +
        `${reason(s.stop, name, o.recovered)}.` : 'Stopped.';
      break;
    case 'complete': {
      const passed = s.targets.filter((t) => t.gate_passed).length;
      text = passed === total ? `Complete: all ${count(total, 'target')} succeeded with the expected output.`
        : `Complete: ${passed} of ${count(total, 'target')} succeeded with the expected output.`;
      break;
    }
    default:
      text = `In the phase “${s.phase}”.`;
  }
  if (o.recovered) text += ' Read back from this device’s journal; it can be viewed, not continued.';
  return text;
}
