// Batches: one reviewed command run on three or more targets in three stages (a canary, a small
// batch, the remainder). Each target is a new session of this device with a reviewed proposal
// of its own (the terminal keeps its session); the plan's stage sizes, concurrency, stage time
// limit and the assets it leaves out are chosen from lists; the device prepares and signs the
// batch request, the service freezes it, and it runs with its targets' state shown live, paused,
// resumed or cancelled from here. Every id a step needs comes from the step before.
//
// `page` is the page context (page.js); this module uses {$, state, call, act, say, origin,
// scope, scopePath, serviceJson, uuid4, registerSession, on}.
import { invoke } from '../ipc.js';
import { store } from '../store.js';
import { count, el, facts, idElement, keepRoom, steps, table, timeElement, when } from '../present.js';
import { LITERAL_OPTIONS, TIMEOUT_SECONDS, literalOf, propose } from './commands/review.js';
import { phaseSentence, stageName, stageOf, targetSentence, targetTime } from './batches/words.js';

const POLL_MS = 400;
const STAGE_LIMIT_MAX = 120;

export function installBatch(page) {
  const { $, state } = page;
  const batch = {
    proposals: [], // {reference, session_id, literal, entry, proposed_at}
    assets: null, // the accepted source's assets the batch may leave out: [{asset_id, mine}]
    prepared: null, // {request, signature} of the last preparation, and when it was made
    preparedAt: null,
    selection: null, // {device_id, batch_id, review_digest} of the frozen batch
    frozenAt: null, // when the service froze it (seconds)
    view: null, // the last view shown
    running: false,
  };
  state.batch = batch;

  const flow = steps($('batch-flow'), [
    { id: 'device', label: 'Enrolled device', next: 'enrol this device (Account and workspace).' },
    { id: 'targets', label: 'Three targets', next: 'add at least three targets (Add target); each gets a session of its own.' },
    { id: 'prepare', label: 'Prepare and sign', next: 'check the plan and press Prepare and sign.' },
    { id: 'freeze', label: 'Freeze', next: 'press Freeze on the service, so the batch can no longer change.' },
    { id: 'execute', label: 'Execute', next: 'press Execute; the table follows each target as it runs.' },
  ], { finished: 'The batch has ended; its targets are in the table. Start a new batch for another run.' });

  const selectionArgs = () => {
    if (!batch.selection) throw 'Freeze a prepared batch first.';
    return { origin: page.origin(), scope: page.scope(), selection: batch.selection };
  };
  const small = () => Number($('batch-small').value);
  const ended = () => batch.view && !batch.view.observation.continuation_available;
  const phase = () => batch.view && batch.view.observation.snapshot.phase;

  // ---- The last frozen batch, kept ----------------------------------------------------------
  // Its ids per workspace and account in the page's local storage, so that after a reload or a
  // restart its state can be read again (this device's journal holds the rest).

  const keptKey = () => JSON.stringify([page.origin(), page.scope(), state.account && state.account.id]);

  function keptAll() {
    const value = store.get('batches');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  }

  function keep(record) {
    const all = keptAll();
    if (record) all[keptKey()] = record;
    else delete all[keptKey()];
    store.set('batches', all);
  }

  // Shows the kept batch of this workspace again when nothing else is on show.
  function restore() {
    if (batch.selection || batch.proposals.length || batch.running || !state.device) return;
    const k = keptAll()[keptKey()];
    if (!k || !k.selection || k.selection.device_id !== state.device.device_id) return;
    batch.selection = k.selection;
    batch.frozenAt = k.frozen_at;
    for (const id of ['targets', 'prepare', 'freeze']) flow.done(id);
    showProposals();
    showPlan();
    page.say('batch-phase', `The batch frozen at ${when(k.frozen_at)} is shown again; press Refresh status to read where it stands.`);
    // Where it stands, read quietly; the sentence above stays when it cannot be read.
    invoke('terminal_batch_status', selectionArgs()).then((view) => {
      if (batch.selection === k.selection && !batch.running) show(view);
    }, () => {});
  }

  // ---- What is shown -------------------------------------------------------------------------

  function showControls() {
    const frozen = Boolean(batch.selection);
    const live = batch.view && batch.view.observation.continuation_available;
    $('batch-add').disabled = frozen;
    $('batch-small').disabled = frozen;
    $('batch-concurrency').disabled = frozen;
    $('batch-timeout').disabled = frozen;
    $('batch-prepare').disabled = frozen || batch.proposals.length < 3;
    $('batch-submit').disabled = frozen || !batch.prepared;
    $('batch-execute').disabled = !frozen || batch.running || Boolean(ended()) ||
      (Boolean(batch.view) && phase() !== 'ready');
    $('batch-pause').disabled = !live || phase() !== 'running';
    $('batch-resume').disabled = !live || phase() !== 'paused';
    $('batch-cancel').disabled = !frozen || Boolean(ended());
    $('batch-status-read').disabled = !frozen;
    for (const b of $('batch-proposals').querySelectorAll('button.remove')) b.disabled = frozen;
    for (const c of $('batch-exclusions').querySelectorAll('input')) c.disabled = frozen;
  }

  // The small batch leaves at least one target to the remainder.
  function clampSmall() {
    $('batch-small').options[1].disabled = batch.proposals.length < 4;
    if (small() === 2 && batch.proposals.length < 4) $('batch-small').value = '1';
  }

  function showProposals() {
    clampSmall();
    const rows = batch.proposals.map((p, i) => ({ ...p, i }));
    $('batch-proposals').replaceChildren(table([
      { label: 'Target', value: (p) => target(stageName(stageOf(p.i, small())), p.literal) },
      { label: 'Session', value: (p) => idElement(p.session_id, { short: true, label: 'session id' }) },
      {
        label: '', class: 'actions',
        value: (p) => el('button', {
          type: 'button', class: 'quiet remove', text: 'Remove',
          attrs: { 'aria-label': `Remove target ${p.i + 1}` },
          on: { click: () => removeProposal(p.i) },
        }),
      },
    ], rows, { empty: batch.selection ? 'The frozen batch’s targets are listed under Run.' : 'No targets yet; a batch needs at least 3.', rowData: (p) => ({ proposal: p.reference.proposal_id }) }));
    const n = batch.proposals.length;
    $('batch-count').textContent = n === 0 ? '' : n < 3 ? `${count(n, 'target')}; a batch needs at least 3.`
      : `${count(n, 'target')}: ${stageSizes()}.`;
    if (batch.proposals.length >= 3) flow.done('targets', `${count(batch.proposals.length, 'target')}.`);
    else flow.reset('targets');
    showControls();
  }

  // A target as its stage and its command (the literal, or the review digest when this page
  // did not make the review).
  function target(stage, literal, digest) {
    return el('span', { class: 'target' }, el('span', { text: stage }),
      literal ? el('code', { text: literal }) : idElement(digest, { short: true, label: 'review digest' }));
  }

  // "canary 1, small batch 1, remainder 1"
  function stageSizes() {
    const n = batch.proposals.length;
    const s = Math.min(small(), Math.max(n - 2, 1));
    return `canary 1, small batch ${s}, remainder ${Math.max(n - 1 - s, 0)}`;
  }

  function showAssets() {
    const box = $('batch-exclusion-list');
    if (!batch.assets || !batch.assets.length) {
      box.replaceChildren(el('p', { class: 'muted empty', text: batch.assets
        ? 'No other asset of the workspace’s accepted source to leave out.'
        : 'The assets are listed once a target is added.' }));
      return;
    }
    box.replaceChildren(...batch.assets.map((a) => el('label', { class: 'check' },
      el('input', { type: 'checkbox', value: a.asset_id, data: { asset: a.asset_id } }),
      el('code', { class: 'asset', text: a.asset_id }),
      a.mine ? el('span', { class: 'muted', text: ' (this terminal’s session)' }) : null)));
    showControls();
  }

  // The plan's facts have their rows ("—") before it is prepared and frozen, so neither moves
  // the controls under them.
  function showPlan() {
    const pairs = [];
    if (!batch.prepared) pairs.push(['Targets', '—'], ['Limits', '—'], ['Left out', '—'], ['Signed', '—']);
    if (batch.prepared) {
      const plan = batch.prepared.request.plan;
      const left = plan.exclusions.length;
      pairs.push(
        ['Targets', `${count(plan.targets.length, 'target')}: ${stageSizesOf(plan)}`],
        ['Limits', `${count(plan.target_timeout_seconds, 'second')} a target, ` +
          `${count(plan.stage_timeout_seconds, 'second')} a stage, ${plan.concurrency} at once`],
        ['Left out', left ? count(left, 'asset') : 'nothing'],
        ['Signed', timeElement(batch.preparedAt, 'ms')],
      );
    }
    if (!batch.selection) pairs.push(['Frozen', '—'], ['Batch', '—'], ['Review', '—']);
    if (batch.selection) {
      pairs.push(
        ['Frozen', timeElement(batch.frozenAt)],
        ['Batch', idElement(batch.selection.batch_id, { short: true, label: 'batch id' })],
        ['Review', idElement(batch.selection.review_digest, { short: true, label: 'batch review digest' })],
      );
    }
    facts($('batch-plan-facts'), pairs);
    showControls();
  }

  function stageSizesOf(plan) {
    const sizes = [0, 0, 0];
    for (const t of plan.targets) sizes[t.stage] += 1;
    return `canary ${sizes[0]}, small batch ${sizes[1]}, remainder ${sizes[2]}`;
  }

  // The batch's phase as sentences and its targets as a table.
  function show(view) {
    batch.view = view;
    if (view === null) {
      page.say('batch-phase', 'Not started on this device yet.');
      $('batch-view').replaceChildren();
      showControls();
      return;
    }
    const plan = view.plan;
    const literal = (i) => literalOf(plan.targets[i].review_digest);
    const name = (i) => `target ${i + 1}` + (literal(i) ? ` (${literal(i)})` : '');
    const s = view.observation.snapshot;
    page.say('batch-phase', phaseSentence(view, name),
      s.phase !== 'stopped' || (s.stop && s.stop.reason === 'cancelled'));
    const pending = view.observation.grant_request_pending || [];
    const rows = s.targets.map((t, i) => ({ t, i, target: plan.targets[i] }));
    $('batch-view').replaceChildren(table([
      { label: 'Target', value: (r) => target(stageName(r.target.stage), literal(r.i), r.target.review_digest) },
      { label: 'State', value: (r) => targetSentence(r.t, pending[r.i]) },
      { label: 'At', class: 'time', value: (r) => targetTime(r.t) },
    ], rows, { rowData: (r) => ({ target: String(r.i) }) }));
    if (s.phase === 'complete' || s.phase === 'stopped') flow.done('execute', phaseSentence(view, name));
    showControls();
  }

  // ---- Steps ---------------------------------------------------------------------------------

  // The accepted source's assets that the batch may leave out (not the targets' own), with
  // the one of the terminal's session named.
  async function loadAssets() {
    const { revision } = await page.serviceJson('GET', page.scopePath() + '/targets');
    const targets = new Set(batch.proposals.map((p) => p.entry.record.target.asset_id));
    let mine = null;
    if (state.session) {
      try {
        const t = await page.serviceJson('GET',
          `${page.scopePath()}/sessions/${encodeURIComponent(state.session.session_id)}/target`);
        mine = t.target && t.target.asset_id;
      } catch (e) {
        // Not named, still listed.
      }
    }
    const seen = new Set();
    const checked = new Set(chosenExclusions());
    batch.assets = [];
    for (const f of (revision && revision.facts) || []) {
      if (targets.has(f.asset_id) || seen.has(f.asset_id)) continue;
      seen.add(f.asset_id);
      batch.assets.push({ asset_id: f.asset_id, mine: f.asset_id === mine });
    }
    showAssets();
    for (const c of $('batch-exclusion-list').querySelectorAll('input')) c.checked = checked.has(c.value);
  }

  function chosenExclusions() {
    return [...$('batch-exclusion-list').querySelectorAll('input:checked')].map((c) => c.value);
  }

  // A change to the targets or the plan's choices makes an earlier preparation stale.
  function unprepare() {
    if (!batch.prepared) return;
    batch.prepared = null;
    batch.preparedAt = null;
    flow.reset('prepare');
    page.say('batch-plan-status', 'The plan changed; prepare and sign it again.');
    showPlan();
  }

  // Registers a new session (each target needs its own; the terminal keeps its session) and
  // proposes the chosen literal on it.
  function addProposal() {
    return page.act('batchAdd', 'batch-add-status', async () => {
      if (!state.device) throw 'Enrol this device first (Account and workspace).';
      const session = await page.registerSession({ adopt: false });
      const reviewed = await propose(page, { sessionId: session.session_id, literal: $('batch-literal').value });
      batch.proposals.push(reviewed);
      unprepare();
      showProposals();
      try {
        await loadAssets();
      } catch (e) {
        // The assets are listed again with the next target; the batch can leave none out.
      }
      page.say('batch-add-status', `Added target ${batch.proposals.length}: “${reviewed.literal}” on a new session, reviewed.`);
      return reviewed.entry;
    });
  }

  function removeProposal(i) {
    if (batch.selection) return;
    batch.proposals.splice(i, 1);
    unprepare();
    showProposals();
    page.say('batch-add-status', `Removed target ${i + 1}.`);
  }

  function stageLimit() {
    const text = $('batch-timeout').value.trim();
    const n = Number(text);
    if (!/^[0-9]+$/.test(text) || n < TIMEOUT_SECONDS || n > STAGE_LIMIT_MAX) {
      throw `The stage time limit must be a whole number of seconds from ${TIMEOUT_SECONDS} to ${STAGE_LIMIT_MAX}.`;
    }
    return n;
  }

  function prepare() {
    return page.act('batchPrepare', 'batch-plan-status', async () => {
      if (!state.device) throw 'Enrol this device first (Account and workspace).';
      if (batch.proposals.length < 3) throw 'Add at least three targets first.';
      const selection = {
        schema_version: 1,
        batch_id: page.uuid4(),
        proposals: batch.proposals.map((p) => p.reference),
        small_batch_size: small(),
        concurrency: Number($('batch-concurrency').value),
        stage_timeout_seconds: stageLimit(),
        exclusions: chosenExclusions(),
      };
      const prepared = await page.call('terminal_batch_prepare', {
        origin: page.origin(), scope: page.scope(), deviceId: state.device.device_id, selection,
      });
      batch.prepared = prepared;
      batch.preparedAt = Date.now();
      showPlan();
      flow.done('prepare', 'Prepared and signed.');
      page.say('batch-plan-status', `Prepared and signed: ${count(prepared.request.plan.targets.length, 'target')} ` +
        `(${stageSizesOf(prepared.request.plan)}).`);
      return prepared;
    });
  }

  function submit() {
    return page.act('batchSubmit', 'batch-plan-status', async () => {
      if (!batch.prepared) throw 'Prepare and sign the batch first.';
      const { entry } = await page.serviceJson('POST', page.scopePath() + '/batches', batch.prepared);
      batch.frozenAt = entry.record.created_at;
      batch.selection = {
        device_id: entry.record.request.plan.device_id,
        batch_id: entry.record.request.plan.batch_id,
        review_digest: entry.digest,
      };
      keep({ selection: batch.selection, frozen_at: batch.frozenAt });
      showPlan();
      show(null);
      flow.done('freeze', 'Frozen ' + when(entry.record.created_at) + '.');
      page.say('batch-plan-status', `Frozen on the service at ${when(entry.record.created_at)}; it can no longer change.`);
      return entry;
    });
  }

  // The live state while the batch runs (status read without logging every poll).
  async function poll() {
    while (batch.running) {
      try {
        const view = await invoke('terminal_batch_status', selectionArgs());
        if (batch.running && view) show(view);
      } catch (e) {
        // The run's own result reports what matters.
      }
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
  }

  function execute() {
    return page.act('batchExecute', 'batch-status', async () => {
      const args = selectionArgs();
      batch.running = true;
      showControls();
      page.say('batch-status', 'Running; the table follows each target.');
      poll();
      try {
        const view = await page.call('terminal_batch_execute', args);
        batch.running = false;
        show(view);
        page.say('batch-status', `Finished at ${when(Date.now(), 'ms')}.`);
        // Its commands synchronised the workspace policy themselves: the account's line reads it
        // again.
        page.emit('policy-read');
        return view;
      } finally {
        batch.running = false;
        showControls();
      }
    });
  }

  function status() {
    return page.act('batchStatus', 'batch-status', async () => {
      const view = await page.call('terminal_batch_status', selectionArgs());
      show(view);
      page.say('batch-status', `Status read at ${when(Date.now(), 'ms')}.`);
      return view;
    });
  }

  const CONTROLS = {
    pause: 'Pause recorded: targets already running finish, no new target starts.',
    resume: 'Resumed: the next targets start.',
    cancel: 'Cancel recorded: running targets are stopped and no new target starts.',
  };

  function control(action) {
    return page.act('batchControl', 'batch-status', async () => {
      const view = await page.call('terminal_batch_control', { ...selectionArgs(), control: action });
      show(view);
      page.say('batch-status', CONTROLS[action]);
      return view;
    });
  }

  // Leaves the batch on show for a new one (a frozen batch never changes; its journal stays).
  function startOver() {
    if (batch.running) return;
    keep(null);
    clear();
  }

  function clear() {
    Object.assign(batch, {
      proposals: [], assets: null, prepared: null, preparedAt: null, selection: null, frozenAt: null, view: null,
    });
    for (const id of ['batch-add-status', 'batch-plan-status', 'batch-status', 'batch-phase']) page.say(id, '');
    $('batch-view').replaceChildren();
    flow.reset('targets');
    showProposals();
    showAssets();
    showPlan();
  }

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('batch-add', addProposal);
  on('batch-prepare', prepare);
  on('batch-submit', submit);
  on('batch-execute', execute);
  on('batch-status-read', status);
  on('batch-pause', () => control('pause'));
  on('batch-resume', () => control('resume'));
  on('batch-cancel', () => control('cancel'));
  on('batch-new', startOver);
  for (const id of ['batch-small', 'batch-concurrency', 'batch-timeout']) {
    $(id).addEventListener('change', () => { unprepare(); showProposals(); });
  }
  $('batch-exclusion-list').addEventListener('change', unprepare);
  // What the area showed, back after About: the targets, the plan as chosen and prepared, the
  // frozen batch and its last view, and the status lines. A batch that was running is read again
  // instead (its journal knows where it stands).
  const LINES = ['batch-add-status', 'batch-plan-status', 'batch-status', 'batch-phase'];
  page.keeper('batches', {
    save: () => ({
      device: state.device && state.device.device_id,
      batch: { ...batch, running: false },
      choices: ['batch-literal', 'batch-small', 'batch-concurrency', 'batch-timeout'].map((id) => [id, $(id).value]),
      exclusions: chosenExclusions(),
      flow: flow.saved(),
      lines: page.lines(LINES),
      running: batch.running,
    }),
    restore(kept) {
      if (!state.device || kept.device !== state.device.device_id || batch.running) return;
      for (const [id, value] of kept.choices) $(id).value = value;
      Object.assign(batch, kept.batch);
      showProposals();
      showAssets();
      for (const c of $('batch-exclusion-list').querySelectorAll('input')) c.checked = kept.exclusions.includes(c.value);
      showPlan();
      if (batch.view) show(batch.view);
      else $('batch-view').replaceChildren();
      page.showLines(kept.lines);
      flow.restore(kept.flow);
      showControls();
      if (kept.running && batch.selection) {
        invoke('terminal_batch_status', selectionArgs()).then((view) => {
          if (!batch.running && view) show(view);
        }, () => {});
      }
    },
  });

  page.on('workspace', () => {
    if (state.device) flow.done('device', 'Enrolled ' + when(state.device.created_at) + '.');
    else flow.reset('device');
    // Targets and a frozen batch belong to the device that made them.
    const device = batch.selection ? batch.selection.device_id
      : batch.proposals.length ? batch.proposals[0].entry.record.proposal.device_id : null;
    if (device && !batch.running && (!state.device || device !== state.device.device_id)) clear();
    restore();
  });
  // The lines under the targets and over the run's table keep the room of what they say.
  keepRoom($('batch-count'), ['2 targets; a batch needs at least 3.',
    '10 targets: canary 1, small batch 2, remainder 7.']);
  showProposals();
  showAssets();
  showPlan();
}

export const area = {
  id: 'batches',
  label: 'Batches',
  markup: `
    <ol id="batch-flow" class="flow" aria-label="Running a batch"></ol>
    <p id="batch-flow-next" class="next"></p>
    <section class="card" id="batch-panel">
      <h3>Targets</h3>
      <p class="muted hint">Each target is a new session of this device (the terminal keeps its own)
        with one reviewed proposal. The first target is the canary, the next ones the small batch,
        the rest the remainder; a stage starts only after the one before succeeded.</p>
      <div class="row fill">
        <label>Literal <select id="batch-literal">${LITERAL_OPTIONS}</select></label>
        <button type="button" id="batch-add">Add target</button>
      </div>
      <div id="batch-proposals" class="room"></div>
      <p id="batch-count" class="muted small"></p>
      <p id="batch-add-status" class="status muted"></p>
    </section>
    <section class="card" id="batch-plan-card">
      <h3>Plan</h3>
      <div class="row fill">
        <label>Small batch <select id="batch-small">
          <option value="1">1 target</option><option value="2">2 targets</option></select></label>
        <label>At once <select id="batch-concurrency">
          <option value="1">1 target</option><option value="2">2 targets</option></select></label>
        <label class="narrow">Stage limit (s) <input id="batch-timeout" inputmode="numeric" value="30" size="6"></label>
      </div>
      <p class="muted hint">Small batch: targets in the second stage (1 or 2; the remainder keeps at
        least one). At once: targets running at the same time. Stage limit: the time each stage may
        take, 5 to 120 seconds (a target alone may take 5).</p>
      <fieldset id="batch-exclusions" class="choices">
        <legend>Leave out (optional)</legend>
        <p class="muted hint">Assets of the workspace’s accepted source this batch must not touch.</p>
        <div id="batch-exclusion-list" class="stack room"></div>
      </fieldset>
      <div class="row">
        <button type="button" id="batch-prepare" disabled>Prepare and sign</button>
        <button type="button" id="batch-submit" disabled>Freeze on the service</button>
      </div>
      <dl class="facts" id="batch-plan-facts"></dl>
      <p id="batch-plan-status" class="status muted"></p>
    </section>
    <section class="card" id="batch-run-card">
      <h3>Run</h3>
      <div class="row">
        <button type="button" id="batch-execute" disabled>Execute</button>
        <button type="button" id="batch-pause" class="quiet" disabled>Pause</button>
        <button type="button" id="batch-resume" class="quiet" disabled>Resume</button>
        <button type="button" id="batch-cancel" class="quiet" disabled>Cancel</button>
      </div>
      <p id="batch-phase" class="result"></p>
      <div id="batch-view" class="room"></div>
      <p id="batch-status" class="status muted"></p>
      <div class="row">
        <button type="button" id="batch-status-read" class="quiet" disabled>Refresh status</button>
        <button type="button" id="batch-new" class="quiet">Start a new batch</button>
      </div>
    </section>`,
  install: installBatch,
};
