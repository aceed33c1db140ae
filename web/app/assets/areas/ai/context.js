// The AI context panel: gathers evidence from this terminal (the recent output of its recording,
// the command ranges in it, pinned local documents), builds a redacted context the person can read
// before anything leaves the machine, binds it to the workspace's AI provider and reviews one
// exact question over it; the review can then be acknowledged, its consent read or revoked,
// checked against the workspace policy, and a completed answer read or staged as a proposal. Every
// step goes through the command terminal_context.
//
// `page` is the page context (page.js); this module uses {state, call, act, say, reference,
// registerSession, serviceJson, scopePath, uuid4, recordingId}. The panel's state is
// `page.state.context`; each action's last outcome is in `window.quillspanPage.outcomes` under the
// names used with `act` below.

const $ = (id) => document.getElementById(id);
const RECENT_EVENTS = 200;
const LIFETIME_TICK_MS = 1000;

export function installContextPanel(page) {
  const { call, act, say } = page;
  const ctx = {
    sources: [], // the evidence chosen so far, as context sources
    labels: [], // what each source is, for the list
    preview: null, // the last built or prepared context
    review: null, // {review, ticket, lifetime_seconds, expires}
    timer: null,
  };
  page.state.context = ctx;

  const run = (action) => call('terminal_context', { reference: page.reference(), action });

  function showSources() {
    const list = $('context-sources');
    list.replaceChildren();
    ctx.labels.forEach((label) => {
      const item = document.createElement('li');
      item.textContent = label;
      list.append(item);
    });
  }

  function addSource(source, label) {
    const text = JSON.stringify(source);
    if (ctx.sources.some((s) => JSON.stringify(s) === text)) return;
    ctx.sources.push(source);
    ctx.labels.push(label);
    showSources();
  }

  function showPreview(preview, available) {
    const out = $('context-preview');
    out.replaceChildren();
    preview.items.forEach((item, i) => {
      const block = document.createElement('div');
      const head = document.createElement('strong');
      const citation = item.citation;
      const where = citation.recording_id
        ? `recording ${citation.recording_id.slice(0, 8)}… events ${citation.first_event}–${citation.last_event}`
        : citation.document_id
          ? `document lines ${citation.first_line}–${citation.last_line}`
          : citation.command_range_id
            ? `command range ${citation.command_range_id.slice(0, 12)}…`
            : citation.asset_id ? `graph ${citation.asset_id}` : 'source';
      const masked = item.redaction ? ` · ${item.redaction.masked_spans} masked` : '';
      const ok = available && available[i] === false ? ' · changed since' : '';
      head.textContent = `[${i + 1}] ${where}${masked}${ok}`;
      const text = document.createElement('pre');
      text.textContent = item.text;
      block.append(head, text);
      out.append(block);
    });
    $('context-id').textContent = `${preview.context_id.slice(0, 16)}… · ${preview.content_bytes} bytes` +
      (preview.inference ? ` · ${preview.inference.destination.profile.provider_id}` : '');
  }

  // The last events of the picked recording: the newest event index, then a range up to it.
  function useRecentOutput() {
    return act('contextRecent', 'context-status', async () => {
      const ref = page.reference();
      const id = page.recordingId();
      let after = 0;
      let last = 0;
      for (;;) {
        const events = await call('terminal_recording_events', {
          reference: ref, recordingId: id, afterEventIndex: after, limit: 100,
        });
        for (const e of events.events) last = Math.max(last, e.event_index);
        if (events.next_cursor === null || events.next_cursor === undefined) break;
        after = events.next_cursor;
      }
      if (last === 0) throw 'The recording holds no events yet.';
      const first = Math.max(1, last - RECENT_EVENTS + 1);
      const source = { recording_id: id, snapshot: false, first_event: first, last_event: last };
      addSource(source, `recent output: events ${first}–${last}`);
      say('context-status', `Events ${first}–${last} added.`);
      return source;
    });
  }

  function commandRanges() {
    return act('contextCommands', 'context-status', async () => {
      const id = page.recordingId();
      const result = await run({ kind: 'commands', recording_id: id });
      const list = $('context-commands');
      list.replaceChildren();
      for (const row of result.catalog.ranges || []) {
        const range = row.range;
        const item = document.createElement('li');
        const add = document.createElement('button');
        add.type = 'button';
        add.className = 'quiet';
        add.textContent = 'Add';
        const exit = range.reported_exit_status === null ? 'no status' : `exit ${range.reported_exit_status}`;
        add.addEventListener('click', () => addSource(
          { recording_id: id, command_range_id: row.command_range_id },
          `command events ${range.first_event}–${range.last_event} (${exit})`));
        item.append(`events ${range.first_event}–${range.last_event} · ${exit} `, add);
        list.append(item);
      }
      say('context-status', `${(result.catalog.ranges || []).length} command range(s).`);
      return result;
    });
  }

  function addDocument(entry) {
    addSource({ document_id: entry.document_id, first_line: 1, last_line: Math.max(1, entry.lines) },
      `document ${entry.name} (${entry.lines} lines)`);
  }

  function documents() {
    return act('contextDocuments', 'context-status', async () => {
      const result = await run({ kind: 'documents' });
      for (const entry of result.documents) addDocument(entry);
      say('context-status', `${result.documents.length} pinned document(s)` +
        (result.local_offline ? ', offline.' : '.'));
      return result;
    });
  }

  function pinDocument() {
    return act('contextPin', 'context-status', async () => {
      const result = await run({ kind: 'import_document', document_kind: 'file' });
      if (result.status === 'saved') {
        addDocument(result.document);
        say('context-status', `Pinned ${result.document.name}.`);
      } else {
        say('context-status', 'No document chosen.');
      }
      return result;
    });
  }

  function build() {
    return act('contextBuild', 'context-status', async () => {
      if (ctx.sources.length === 0) throw 'Choose some evidence first.';
      const result = await run({
        kind: 'compile',
        request: { sources: ctx.sources, byte_budget: 65536, token_allowance: 65536 },
      });
      ctx.preview = result.preview;
      showPreview(result.preview, result.available);
      say('context-status', `Context built: ${result.preview.items.length} item(s), redacted.`);
      return result;
    });
  }

  // The workspace's AI provider: the first model of its registry that answers in JSON.
  async function standInProvider() {
    const registry = await page.serviceJson('GET', page.scopePath() + '/providers');
    for (const profile of registry.providers || []) {
      for (const model of profile.models || []) {
        if (!model.capabilities || model.capabilities.json)
          return { provider_id: profile.provider_id, model_id: model.model_id, generation: registry.generation };
      }
    }
    throw 'The workspace has no AI provider.';
  }

  function prepare() {
    return act('contextPrepare', 'context-status', async () => {
      if (!ctx.preview) throw 'Build a context first.';
      const provider = await standInProvider();
      const result = await run({
        kind: 'prepare_inference',
        request: {
          context_id: ctx.preview.context_id,
          provider_id: provider.provider_id,
          model_id: provider.model_id,
          capability: 'json',
          registry_generation: provider.generation,
        },
      });
      ctx.preview = result.preview;
      showPreview(result.preview, result.available);
      say('context-status', `Prepared for ${provider.provider_id} · ${provider.model_id}.`);
      return result;
    });
  }

  function countdown() {
    clearInterval(ctx.timer);
    const tick = () => {
      if (!ctx.review) {
        $('context-lifetime').textContent = '—';
        clearInterval(ctx.timer);
        return;
      }
      const left = Math.max(0, Math.round((ctx.review.expires - Date.now()) / 1000));
      $('context-lifetime').textContent = `${left} s left`;
      if (left === 0) clearInterval(ctx.timer);
    };
    tick();
    ctx.timer = setInterval(tick, LIFETIME_TICK_MS);
  }

  function review() {
    return act('contextReview', 'context-status', async () => {
      if (!ctx.preview || !ctx.preview.inference) throw 'Prepare the context for the provider first.';
      const result = await run({
        kind: 'review_inference',
        request: { context_id: ctx.preview.context_id, question: $('context-question').value },
      });
      ctx.review = { ...result, expires: Date.now() + result.lifetime_seconds * 1000 };
      const r = result.review;
      $('context-request').textContent =
        `${r.payload_bytes} bytes · digest ${r.payload_digest.slice(0, 16)}… · ${r.source_count} source(s)\n${r.payload}`;
      countdown();
      say('context-status', 'Request reviewed. Nothing has been sent.');
      return result;
    });
  }

  const ticket = () => {
    if (!ctx.review) throw 'Review a request first.';
    return ctx.review.ticket;
  };

  function ticketAction(name, kind, done) {
    return act(name, 'context-status', async () => {
      const result = await run({ kind, ticket: ticket() });
      $('context-outcome').textContent = JSON.stringify(result, null, 2);
      say('context-status', done(result));
      return result;
    });
  }

  function cancel() {
    return ticketAction('contextCancel', 'cancel_inference_review', (r) => {
      if (r.released) ctx.review = null;
      countdown();
      return r.released ? 'Request released.' : 'No such request was retained.';
    });
  }

  function proposal() {
    return act('contextProposal', 'context-status', async () => {
      const selection = { proposal_id: page.uuid4(), timeout_seconds: 5, output_limit_bytes: 4096 };
      const result = await run({ kind: 'prepare_inference_proposal', ticket: ticket(), selection });
      $('context-outcome').textContent = JSON.stringify(result, null, 2);
      say('context-status', 'Proposal prepared and signed.');
      return result;
    });
  }

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('context-recent', useRecentOutput);
  on('context-command-ranges', commandRanges);
  on('context-documents', documents);
  on('context-pin', pinDocument);
  on('context-clear', () => { ctx.sources = []; ctx.labels = []; showSources(); });
  on('context-build', build);
  on('context-prepare', prepare);
  on('context-review', review);
  on('context-cancel', cancel);
  on('context-acknowledge', () => ticketAction('contextAcknowledge', 'acknowledge_inference_review',
    (r) => `Consent ${r.state}.`));
  on('context-consent-read', () => ticketAction('contextConsentRead', 'read_inference_consent',
    (r) => `Consent ${r.state}.`));
  on('context-consent-revoke', () => ticketAction('contextConsentRevoke', 'revoke_inference_consent',
    (r) => `Consent ${r.state}.`));
  on('context-policy', () => ticketAction('contextPolicy', 'check_inference_policy',
    (r) => `Policy: ${r.state}.`));
  on('context-result', () => ticketAction('contextResult', 'read_inference_result',
    () => 'Completed diagnosis read.'));
  on('context-proposal', proposal);
  return { useRecentOutput, build, prepare, review, cancel };
}
