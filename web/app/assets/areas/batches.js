// Batches: reviewed proposals (one new session each), the batch's stages, concurrency, stage
// timeout and exclusions; prepare (the device signs the batch request), submit (the service
// freezes it), execute, live status while it runs, pause, resume and cancel.
//
// `page` is the page context (page.js); this module uses {state, call, act, say, origin, scope,
// scopePath, serviceJson, uuid4, registerSession}.

const $ = (id) => document.getElementById(id);
const POLL_MS = 400;

export function installBatch(page) {
  const batch = {
    proposals: [], // {reference, session_id, literal}
    prepared: null, // {request, signature} of the last preparation
    selection: null, // {device_id, batch_id, review_digest} of the frozen batch
    view: null, // the last view shown
    running: false,
  };
  page.state.batch = batch;

  const selectionArgs = () => {
    if (!batch.selection) throw 'Submit a prepared batch first.';
    return { origin: page.origin(), scope: page.scope(), selection: batch.selection };
  };

  function showProposals() {
    const list = $('batch-proposals');
    list.replaceChildren();
    batch.proposals.forEach((p, i) => {
      const item = document.createElement('li');
      item.textContent = `${i}: ${p.literal} · session ${p.session_id.slice(0, 8)}… · ${p.reference.review_digest.slice(0, 12)}…`;
      list.append(item);
    });
  }

  function show(view) {
    batch.view = view;
    const out = $('batch-view');
    if (view === null) {
      out.textContent = 'No journal on this device.';
      return;
    }
    const s = view.observation.snapshot;
    const lines = [`${s.phase} · stage ${s.stage}` + (s.stop ? ` · stopped: ${s.stop.reason}` : '') +
      (view.observation.recovered ? ' · recovered' : '') +
      (view.observation.continuation_available ? '' : ' · read-only')];
    s.targets.forEach((t, i) => {
      const outcome = t.report ? t.report.outcome : t.started_at ? 'running' : t.grant_id ? 'granted' : 'waiting';
      lines.push(`${i} · ${view.plan.targets[i].target_id} · ${outcome}` + (t.gate_passed ? ' · gate passed' : ''));
    });
    out.textContent = lines.join('\n');
  }

  // Registers a new session (each target needs its own; the page's terminal keeps its session)
  // and proposes the chosen literal on it.
  function addProposal() {
    return page.act('batchAdd', 'batch-status', async () => {
      const session = await page.registerSession({ adopt: false });
      const literal = $('batch-literal').value;
      const chosen = {
        proposal_id: page.uuid4(), revision: 1, previous_digest: null, literal,
        timeout_seconds: 5, output_limit_bytes: 64,
      };
      const signed = await page.call('terminal_proposal_prepare', {
        origin: page.origin(), scope: page.scope(), deviceId: page.state.device.device_id,
        sessionId: session.session_id, selection: chosen,
      });
      await page.serviceJson('POST', page.scopePath() + '/proposal-requests', signed);
      const { entry } = await page.serviceJson('GET',
        `${page.scopePath()}/proposals/${chosen.proposal_id}/revisions/1`);
      batch.proposals.push({
        reference: { proposal_id: chosen.proposal_id, revision: 1, review_digest: entry.digest },
        session_id: session.session_id,
        literal,
      });
      showProposals();
      page.say('batch-status', `${batch.proposals.length} reviewed proposal${batch.proposals.length === 1 ? '' : 's'}.`);
      return entry;
    });
  }

  function prepare() {
    return page.act('batchPrepare', 'batch-status', async () => {
      if (!page.state.device) throw 'Enrol the device first.';
      const exclusions = $('batch-exclusions').value.split(',').map((x) => x.trim()).filter((x) => x);
      const selection = {
        schema_version: 1,
        batch_id: page.uuid4(),
        proposals: batch.proposals.map((p) => p.reference),
        small_batch_size: Number($('batch-small').value),
        concurrency: Number($('batch-concurrency').value),
        stage_timeout_seconds: Number($('batch-timeout').value),
        exclusions,
      };
      batch.prepared = await page.call('terminal_batch_prepare', {
        origin: page.origin(), scope: page.scope(), deviceId: page.state.device.device_id, selection,
      });
      const stages = batch.prepared.request.plan.targets.map((t) => t.stage).join(', ');
      page.say('batch-status', `Batch prepared and signed; stages ${stages}.`);
      return batch.prepared;
    });
  }

  function submit() {
    return page.act('batchSubmit', 'batch-status', async () => {
      if (!batch.prepared) throw 'Prepare the batch first.';
      const { entry } = await page.serviceJson('POST', page.scopePath() + '/batches', batch.prepared);
      batch.selection = {
        device_id: entry.record.request.plan.device_id,
        batch_id: entry.record.request.plan.batch_id,
        review_digest: entry.digest,
      };
      page.say('batch-status', `Batch frozen (${entry.digest.slice(0, 12)}…).`);
      return entry;
    });
  }

  async function poll() {
    while (batch.running) {
      try {
        const view = await page.call('terminal_batch_status', selectionArgs());
        if (batch.running) show(view);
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
      page.say('batch-status', 'Batch running…');
      poll();
      try {
        const view = await page.call('terminal_batch_execute', args);
        show(view);
        page.say('batch-status', `Batch ${view.observation.snapshot.phase}.`,
          view.observation.snapshot.phase === 'complete');
        return view;
      } finally {
        batch.running = false;
      }
    });
  }

  function status() {
    return page.act('batchStatus', 'batch-status', async () => {
      const view = await page.call('terminal_batch_status', selectionArgs());
      show(view);
      page.say('batch-status', view === null ? 'Not opened on this device.' : `Batch ${view.observation.snapshot.phase}.`);
      return view;
    });
  }

  function control(action) {
    return page.act('batchControl', 'batch-status', async () => {
      const view = await page.call('terminal_batch_control', { ...selectionArgs(), control: action });
      show(view);
      page.say('batch-status', `${action[0].toUpperCase()}${action.slice(1)} recorded.`);
      return view;
    });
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
}

export const area = {
  id: 'batches',
  label: 'Batches',
  markup: `
    <section class="card" id="batch-panel">
      <h3>Batch</h3>
      <div class="row fill">
        <label>Literal <select id="batch-literal">
          <option>Orvex Ruvidir</option><option>ORVEX_REVIEW_READY</option><option>ORVEX_REVIEW_OK</option>
        </select></label>
        <button type="button" id="batch-add">Add proposal</button>
      </div>
      <ol id="batch-proposals" class="recordings"></ol>
      <div class="row fill">
        <label>Small batch <input id="batch-small" type="number" min="1" max="2" value="1"></label>
        <label>Concurrency <input id="batch-concurrency" type="number" min="1" max="2" value="1"></label>
        <label>Stage timeout (s) <input id="batch-timeout" type="number" min="1" max="120" value="30"></label>
        <label>Exclusions <input id="batch-exclusions" placeholder="asset ids, comma-separated"></label>
      </div>
      <div class="row">
        <button type="button" id="batch-prepare">Prepare</button>
        <button type="button" id="batch-submit">Submit</button>
        <button type="button" id="batch-execute">Execute</button>
        <button type="button" id="batch-status-read" class="quiet">Status</button>
        <button type="button" id="batch-pause" class="quiet">Pause</button>
        <button type="button" id="batch-resume" class="quiet">Resume</button>
        <button type="button" id="batch-cancel" class="quiet">Cancel</button>
      </div>
      <pre id="batch-view" class="facts">—</pre>
      <p id="batch-status" class="status muted"></p>
    </section>`,
  install: installBatch,
};
