// The Runbook panel: reads a reviewed runbook revision and offers its steps and their commands
// to pick from; has the application prepare and sign the picked command's request (or a
// compensation of an executed one, from the Compensation card); submits it to the service and
// shows its approvals as the service counts them, with each reviewer's vote, and records an
// independent reviewer's vote.
//
// `page` is the page context (page.js); `runbook` the area's shared parts (runbooks.js: the
// flow, the grants). This module keeps its state in `page.state.runbook`. A step is prepared for
// a session of the runbook's own (registered without taking over the terminal's), so a runbook
// never touches the terminal a person is using.
//
// A reviewer's vote holds until its expires_at (at most five minutes after it was cast). Once
// that has passed the page counts it no more, with nothing clicked, as the service does when its
// approvals are read again: the vote reads as expired, the tally goes without it and, unless the
// grant was issued meanwhile, the flow is back at the approvals with a sentence saying what to do.
import { count, el, keepRoom, showId, table, timeOfDay, whenShort } from '../../present.js';
import { stepName } from './grants.js';

const RUNBOOK_DEFAULT = '11111111-2222-4333-8444-555555555555';

export function installRunbookPanel(page, runbook) {
  const { $, call, act, say, state } = page;
  const { flow, grants } = runbook;
  const rb = (state.runbook = {
    entry: null, selection: null, prepared: null, submitted: null, view: null,
    revision: null, session: null,
  });

  // The revision named in the fields, or (once a command is prepared) the one it was prepared
  // from, so a field edited afterwards never sends a command to another revision.
  function revisionPath(named = rb.revision) {
    const id = named ? named.runbookId : $('runbook-id').value.trim();
    const revision = named ? named.revision : $('runbook-revision').value.trim();
    return `${page.scopePath()}/runbooks/${encodeURIComponent(id)}/revisions/${encodeURIComponent(revision)}`;
  }

  function needDevice() {
    if (!state.account) throw 'Sign in first (Account and workspace).';
    if (!state.device) throw 'Enrol the device first.';
  }

  // Fills the step and command pickers from the revision, keeping what was picked where the
  // revision still has it.
  function offerSteps(manifest) {
    const picker = $('runbook-step');
    const was = picker.value;
    picker.replaceChildren(...manifest.steps.map((s) => el('option', {
      value: s.step_id,
      text: `${s.title || s.step_id} (${s.step_id})` +
        (s.dependencies && s.dependencies.length ? ', after ' + s.dependencies.join(', ') : ''),
    })));
    const ids = manifest.steps.map((s) => s.step_id);
    picker.value = ids.includes(was) ? was : ids.includes('step-2') ? 'step-2' : ids[0] || '';
    offerCommands();
  }

  function offerCommands() {
    const step = rb.entry && rb.entry.manifest.steps.find((s) => s.step_id === $('runbook-step').value);
    const picker = $('runbook-command');
    const was = picker.value;
    const n = step ? step.command_digests.length : 0;
    picker.replaceChildren(...Array.from({ length: n }, (_, i) =>
      el('option', { value: String(i), text: `${i + 1} of ${n}` })));
    picker.value = Number(was) < n ? was : '0';
    showCompensating();
  }

  // The compensation card names the step command a compensation would be prepared from.
  function showCompensating() {
    const step = rb.entry && rb.entry.manifest.steps.find((s) => s.step_id === $('runbook-step').value);
    $('runbook-compensation-step').textContent = step
      ? `Compensating with ${step.title || step.step_id} (${step.step_id}), command ${Number($('runbook-command').value) + 1}.`
      : '';
  }

  function showRevision(entry) {
    const m = entry.manifest;
    $('runbook-title').replaceChildren(`${m.title || m.runbook_id}, revision ${m.revision} (${entry.status}), `,
      count(m.steps.length, 'step'));
  }

  async function readEntry() {
    const { entry } = await page.serviceJson('GET', revisionPath(null));
    rb.entry = entry;
    grants.useManifest(entry.manifest);
    showRevision(entry);
    offerSteps(entry.manifest);
    flow.done('revision', `${entry.manifest.title || entry.manifest.runbook_id}, revision ${entry.manifest.revision}`);
    return entry;
  }

  function readRevision() {
    return act('runbookRevision', 'runbook-status', async () => {
      needDevice();
      const entry = await readEntry();
      say('runbook-status', el('span', {},
        'Read "', entry.manifest.title || entry.manifest.runbook_id, '": ',
        count(entry.manifest.steps.length, 'step'), '. Pick a step and its command, then Prepare.'));
      return entry;
    });
  }

  // The selection of the picked step command, named by the revision the service holds now.
  async function selection() {
    const stepId = $('runbook-step').value;
    const index = Number($('runbook-command').value);
    const entry = await readEntry();
    const manifest = entry.manifest;
    const step = manifest.steps.find((s) => s.step_id === stepId);
    if (!step) throw 'The revision has no such step.';
    if (!Number.isInteger(index) || index < 0 || index >= step.command_digests.length)
      throw 'The step has no such command.';
    return {
      source: {
        runbook_id: manifest.runbook_id,
        runbook_revision: manifest.revision,
        manifest_digest: entry.digest,
        plan_id: manifest.plan_id,
        plan_digest: manifest.plan_digest,
        step_id: step.step_id,
        step_digest: step.step_digest,
        command_index: index,
        source_command_digest: step.command_digests[index],
      },
      proposal_id: page.uuid4(),
      timeout_seconds: 5,
      output_limit_bytes: 64,
    };
  }

  // The runbook's own session of the enrolled device: registered once, never the page's.
  async function context() {
    needDevice();
    const deviceId = state.device.device_id;
    if (!rb.session || rb.session.deviceId !== deviceId) {
      const session = await page.registerSession({ adopt: false });
      rb.session = { deviceId, sessionId: session.session_id };
      showId($('runbook-session'), session.session_id, { short: true, label: 'session id' });
    }
    return { origin: page.origin(), scope: page.scope(), deviceId, sessionId: rb.session.sessionId };
  }

  function showRequest(prepared) {
    const r = prepared.request;
    const what = [stepName(r.source, rb.entry && rb.entry.manifest), ', printing "',
      r.diagnostic.selection.literal, '"'];
    $('runbook-request').replaceChildren(...(r.compensation ? ['Compensation: ', ...what] : what),
      '; signed by this device.');
  }

  // A new request replaces the one before: nothing of the earlier command carries over.
  function prepared(args, answer, sentence) {
    rb.selection = args.selection;
    rb.revision = { runbookId: args.selection.source.runbook_id, revision: args.selection.source.runbook_revision };
    rb.prepared = answer;
    rb.submitted = null;
    rb.view = null;
    judge();
    showRequest(answer);
    showId($('runbook-command-id'), null);
    $('runbook-approvals').textContent = '—';
    $('runbook-votes').replaceChildren();
    runbook.commandChanged();
    flow.reset('prepare');
    flow.done('prepare', sentence);
    say('runbook-status', sentence);
    return answer;
  }

  function prepare() {
    return act('runbookPrepare', 'runbook-status', async () => {
      const args = { ...(await context()), selection: await selection() };
      const answer = await call('terminal_runbook_prepare', args);
      return prepared(args, answer, 'Runbook command prepared and signed.');
    });
  }

  function compensationPrepare() {
    return act('runbookCompensationPrepare', 'runbook-compensation-status', async () => {
      const args = {
        ...(await context()),
        selection: await selection(),
        compensation: {
          grant_id: $('runbook-grant-id').value.trim(),
          receipt_digest: $('runbook-receipt-digest').value.trim(),
        },
      };
      const answer = await call('terminal_runbook_compensation_prepare', args);
      prepared(args, answer, 'Compensation command prepared and signed.');
      say('runbook-compensation-status',
        'Compensation command prepared and signed. Submit it under Step and approval.');
      return answer;
    });
  }

  const STATUS_WORDS = (s) => String(s).replace(/_/g, ' ');

  // The view's votes as they stand at `now`: a vote the service reported current whose time
  // has passed reads as expired and is not counted; `next` is when the next counted one ends.
  function judged(view, now = Date.now() / 1000) {
    let lapsed = 0;
    const votes = (view.votes || []).map((v) => {
      if (v.status !== 'current' || now < v.vote.expires_at) return v;
      lapsed += 1;
      return { ...v, status: 'expired' };
    });
    const ends = votes.filter((v) => v.status === 'current').map((v) => v.vote.expires_at);
    const current = view.current_approvals - lapsed;
    return {
      votes,
      current,
      met: view.status === 'quorum_met' && current >= view.required_approvers,
      next: ends.length ? Math.min(...ends) : null,
    };
  }

  // The approval that expired last, as a sentence saying what to do; null when none has.
  function lapsedSentence(votes, then) {
    const gone = votes.filter((v) => v.status === 'expired' && v.vote.decision === 'approve');
    if (!gone.length) return null;
    const last = gone.reduce((a, b) => (b.vote.expires_at > a.vote.expires_at ? b : a));
    return `The approval by ${last.vote.reviewer_id} expired at ${timeOfDay(last.vote.expires_at)}; ` +
      `approve again (Approve), ${then}.`;
  }
  const AFTER_APPROVE = 'or Refresh approvals once a reviewer has voted again';
  const SAMPLE = [{ status: 'expired',
    vote: { decision: 'approve', reviewer_id: 'reviewer-standin', expires_at: Date.now() / 1000 } }];
  keepRoom($('runbook-status'), [lapsedSentence(SAMPLE, AFTER_APPROVE)]);

  // The approval view as the service counts it, judged now: how many of the needed approvals
  // stand, and each reviewer's vote. When a counted vote's time passes it is judged again.
  let expiry = null;
  let quorumMet = false;
  function showApprovals(view) {
    rb.view = view;
    judge();
    return view;
  }

  function judge() {
    clearTimeout(expiry);
    expiry = null;
    const view = rb.view;
    if (!view) {
      quorumMet = false;
      return;
    }
    const j = judged(view);
    const needed = view.required_approvers;
    const short = needed - j.current;
    const state = view.status !== 'quorum_met' ? STATUS_WORDS(view.status)
      : short > 0 ? count(short, 'more approval') + ' needed' : 'quorum met';
    // "0 of 1 approval", or once more stand than it needs, "2 approvals, 1 needed".
    const tally = j.current > needed ? `${count(j.current, 'approval')}, ${needed} needed`
      : `${j.current} of ${count(needed, 'approval')}`;
    $('runbook-approvals').textContent = `${tally} · ${state}`;
    $('runbook-votes').replaceChildren(table([
      { label: 'Reviewer', value: (v) => v.vote.reviewer_id },
      { label: 'Vote', value: (v) => v.vote.decision },
      { label: 'Status', value: (v) => STATUS_WORDS(v.status) },
      { label: 'Cast', value: (v) => whenShort(v.vote.voted_at) },
      { label: 'Expires', value: (v) => timeOfDay(v.vote.expires_at) },
    ], j.votes, { empty: 'No reviewer has voted yet.' }));
    if (view.authority_digest) runbook.showAuthority(view.authority_digest);
    // Once the grant is issued its approvals are spent: their end sends the flow nowhere.
    const lapsed = quorumMet && !j.met && !rb.grantId;
    quorumMet = j.met;
    if (j.met) flow.done('approve', $('runbook-approvals').textContent);
    else if (!rb.grantId) flow.reset('approve');
    if (lapsed) {
      say('runbook-status', lapsedSentence(j.votes, AFTER_APPROVE));
      runbook.approvalsLapsed();
    }
    if (j.next !== null) {
      const left = Math.min(j.next * 1000 - Date.now(), 2 ** 31 - 1);
      expiry = setTimeout(judge, Math.max(left, 0) + 100);
    }
  }

  // Null while the quorum stands now; otherwise what to do before a grant can be asked for.
  const THEN_GRANT = 'then prepare the grant request';
  const lacking = (tally) => `The command has ${tally}: wait for a reviewer's vote ` +
    `(Refresh approvals) or record one (Approve), ${THEN_GRANT}.`;
  function shortOfQuorum() {
    const j = judged(rb.view);
    if (j.met) return null;
    return lapsedSentence(j.votes, THEN_GRANT) || lacking($('runbook-approvals').textContent);
  }
  // What shortOfQuorum says, for the room of the line that shows it.
  const quorumSamples = () => [lapsedSentence(SAMPLE, THEN_GRANT),
    lacking('1 of 2 approvals · 1 more approval needed')];

  function commandPath() {
    if (!rb.submitted) throw 'Submit the runbook command first.';
    return `${revisionPath()}/commands/${rb.submitted.proposal_id}`;
  }

  async function readApprovals() {
    return showApprovals(await page.serviceJson('GET', `${commandPath()}/approvals`));
  }

  function submit() {
    return act('runbookSubmit', 'runbook-status', async () => {
      if (!rb.prepared) throw 'Prepare a runbook command first.';
      const accepted = await page.serviceJson('POST', `${revisionPath()}/commands`, rb.prepared);
      rb.submitted = accepted;
      showId($('runbook-command-id'), accepted.proposal_id, { short: true, label: 'proposal id' });
      flow.done('submit', 'Kept by the service.');
      say('runbook-status', 'The service verified and kept the runbook command.');
      // Where its approvals stand, so the next step is plain; a failed read leaves them unknown.
      try {
        await readApprovals();
      } catch (e) {
        $('runbook-approvals').textContent = '—';
      }
      return accepted;
    });
  }

  function refreshApprovals() {
    return act('runbookApprovals', 'runbook-status', async () => {
      const view = await readApprovals();
      const j = judged(view);
      say('runbook-status', (!j.met && !rb.grantId && lapsedSentence(j.votes, AFTER_APPROVE)) ||
        'Approvals read.');
      return view;
    });
  }

  // One independent reviewer's vote; the service answers the command's approval view.
  function approve() {
    return act('runbookApprove', 'runbook-status', async () => {
      if (!rb.submitted) throw 'Submit the runbook command first.';
      const view = await page.serviceJson('POST', `${commandPath()}/approvals`,
        { reviewer_id: $('runbook-reviewer').value.trim(), decision: 'approve' });
      showApprovals(view);
      say('runbook-status', 'Approval recorded.');
      return view;
    });
  }

  $('runbook-id').value = RUNBOOK_DEFAULT;
  for (const id of ['runbook-id', 'runbook-revision']) {
    $(id).addEventListener('change', () => { flow.reset('revision'); });
  }
  // Another step or command: a new command to prepare.
  $('runbook-step').addEventListener('change', () => {
    offerCommands();
    flow.reset('prepare');
  });
  $('runbook-command').addEventListener('change', () => {
    showCompensating();
    flow.reset('prepare');
  });
  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('runbook-read', readRevision);
  on('runbook-prepare', prepare);
  on('runbook-submit', submit);
  on('runbook-approvals-read', refreshApprovals);
  on('runbook-approve', approve);
  on('runbook-compensation-prepare', compensationPrepare);

  // Another device or account: the runbook's session belongs to the one before.
  page.on('workspace', () => {
    if (rb.session && (!state.device || state.device.device_id !== rb.session.deviceId)) {
      rb.session = null;
      showId($('runbook-session'), null);
    }
  });

  // What the panel shows, as a record to keep, and back (About and back).
  function saved() {
    return {
      fields: ['runbook-id', 'runbook-revision', 'runbook-step', 'runbook-command', 'runbook-reviewer']
        .map((id) => [id, $(id).value]),
      entry: rb.entry, selection: rb.selection, prepared: rb.prepared, submitted: rb.submitted,
      view: rb.view, revision: rb.revision, session: rb.session,
    };
  }

  function restore(kept) {
    const [[, runbookId], [, revision], [, step], [, command], [, reviewer]] = kept.fields;
    $('runbook-id').value = runbookId;
    $('runbook-revision').value = revision;
    $('runbook-reviewer').value = reviewer;
    if (kept.entry) {
      rb.entry = kept.entry;
      grants.useManifest(kept.entry.manifest);
      showRevision(kept.entry);
      offerSteps(kept.entry.manifest);
      $('runbook-step').value = step;
      offerCommands();
      $('runbook-command').value = command;
      showCompensating();
    }
    Object.assign(rb, { selection: kept.selection, prepared: kept.prepared, submitted: kept.submitted,
      revision: kept.revision });
    if (kept.session && state.device && kept.session.deviceId === state.device.device_id) {
      rb.session = kept.session;
      showId($('runbook-session'), rb.session.sessionId, { short: true, label: 'session id' });
    }
    if (rb.prepared) showRequest(rb.prepared);
    if (rb.submitted) showId($('runbook-command-id'), rb.submitted.proposal_id, { short: true, label: 'proposal id' });
    if (kept.view) showApprovals(kept.view);
  }

  return { revisionPath, commandPath, readApprovals, shortOfQuorum, quorumSamples, judge, saved, restore };
}
