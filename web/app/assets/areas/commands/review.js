// A reviewed command as the Commands and Batches areas meet it: one of the three literals
// proposed for a session (the device signs the proposal request, the service records it and
// makes its review entry), the review entry read back, whether that revision may run on this
// device, and the literal each review digest stands for, so a history or a batch shows the
// command rather than a digest.
//
//   const reviewed = await propose(page, { sessionId, literal });
//   reviewed.entry; reviewed.reference   // {proposal_id, revision, review_digest}
//   const { runnable, sentence } = reviewState(entry, reviewed.reference);

import { store } from '../../store.js';

// The three literals the one command capability runs (printf "%s" literal).
export const LITERALS = ['Orvex Ruvidir', 'ORVEX_REVIEW_READY', 'ORVEX_REVIEW_OK'];

// What every proposal of the page asks for: a run of at most 5 seconds printing at most 64 bytes.
export const TIMEOUT_SECONDS = 5;
export const OUTPUT_LIMIT_BYTES = 64;

// The <option>s of a literal picker.
export const LITERAL_OPTIONS = LITERALS.map((l) => `<option>${l}</option>`).join('');

// Proposes `literal` for the session `sessionId` of the enrolled device: the proposal request
// prepared and signed natively, recorded by the service, and its review entry read back.
export async function propose(page, { sessionId, literal }) {
  const chosen = {
    proposal_id: page.uuid4(),
    revision: 1,
    previous_digest: null,
    literal,
    timeout_seconds: TIMEOUT_SECONDS,
    output_limit_bytes: OUTPUT_LIMIT_BYTES,
  };
  const signed = await page.call('terminal_proposal_prepare', {
    origin: page.origin(), scope: page.scope(), deviceId: page.state.device.device_id,
    sessionId, selection: chosen,
  });
  await page.serviceJson('POST', page.scopePath() + '/proposal-requests', signed);
  const entry = await fetchEntry(page, chosen.proposal_id, 1);
  remember(entry.digest, literal);
  return {
    entry,
    literal,
    session_id: sessionId,
    proposed_at: Date.now(),
    reference: { proposal_id: chosen.proposal_id, revision: 1, review_digest: entry.digest },
  };
}

// The service's review entry of one revision of a proposal.
export async function fetchEntry(page, proposalId, revision) {
  const { entry } = await page.serviceJson('GET',
    `${page.scopePath()}/proposals/${encodeURIComponent(proposalId)}/revisions/${revision}`);
  return entry;
}

// `printf "%s" "Orvex Ruvidir"`: the reviewed command as it runs.
export function commandText(entry) {
  const p = entry.record.proposal;
  return [p.executable.split('/').pop(), ...p.argv.map((a) => JSON.stringify(a))].join(' ');
}

// Whether the review entry still lets this device run the revision it reviewed, with the
// sentence that says so. The device runs only the exact review it was given (`reference`),
// while the service reports it as "proposed", neither offered for approval nor authorized for
// dispatch.
export function reviewState(entry, reference) {
  const n = reference.revision;
  if (entry.digest !== reference.review_digest) {
    return { runnable: false, sentence: `Revision ${n} changed on the service since it was reviewed; propose the command again.` };
  }
  const not = entry.status !== 'proposed' ? `reports it as “${entry.status}”`
    : entry.approval_available ? 'offers it for approval'
      : entry.dispatch_authorized ? 'reports it as authorized for dispatch' : null;
  if (not) {
    return { runnable: false, sentence: `Revision ${n} can no longer run on this device: the service ${not}. Propose the command again.` };
  }
  return { runnable: true, sentence: `Revision ${n} is proposed on the service and may run.` };
}

// ---- The literal of each review digest the page has made ---------------------------------
// Kept with what the page remembers (store.js: a digest and a literal, nothing secret), newest
// last; where storage is refused, a history shows the digest instead.

const KEEP = 256;

function read() {
  const value = store.get('reviews');
  return Array.isArray(value) ? value : [];
}

function remember(digest, literal) {
  const kept = read().filter(([d]) => d !== digest);
  kept.push([digest, literal]);
  store.set('reviews', kept.slice(-KEEP));
}

// The literal proposed under `digest`, when this page made that review.
export function literalOf(digest) {
  const found = read().find(([d]) => d === digest);
  return found ? found[1] : null;
}
