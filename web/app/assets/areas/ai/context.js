// The AI context panel: a question about this terminal's output for the workspace's AI provider.
// It gathers evidence from this terminal (the recent output of its own recording, the command
// ranges in it, pinned local documents), builds a redacted context the person reads before
// anything leaves the machine, binds it to a provider of the workspace's registry and reviews
// one exact question over it; the review is then acknowledged in a native dialog and checked
// against the workspace policy. Every step goes through the command terminal_context.
//
// The reviewed request itself is sent only by a build with local AI validation, through the
// Local AI area (its own review of the terminal's output); a completed answer is never kept for
// this panel to read. So the last step points to where the answer comes from: Local AI when
// this build has it, otherwise Personal AI, which asks the same question about the same
// terminal through the person's own provider.
//
// `page` is the page context (page.js); this module uses {state, call, act, say, reference,
// attachmentId, serviceJson, scopePath, uuid4}; `shell` gives show(). The panel's state is
// `page.state.context`; each action's last outcome is in `window.quillspanPage.outcomes` under
// the names used with `act` below.
import {
  bytes, count, el, facts, idElement, shortId, steps, table, timeOfDay, when, withStop,
} from '../../present.js';
import { gapLines } from '../../codes.js';
import { destinationName, diagnosisView } from './diagnosis.js';

const $ = (id) => document.getElementById(id);
const RECENT_EVENTS = 200;
const LIFETIME_TICK_MS = 1000;
const NO_RESULT = 'No completed diagnosis is retained.';
// A shell marks its commands only with shell integration on, which the person turns on in
// their own shell's settings (the terminal runs their $SHELL as they set it up).
const NO_RANGES = "No command ranges in this terminal's recording: its shell printed no command " +
  'marks. A shell prints them (OSC 133) only with shell integration turned on; turn it on ' +
  '(for bash, see "Command ranges" in the README), start a new terminal, record it and run the ' +
  "commands again. Until then, use this terminal's output.";

export function installContextPanel(page, shell, personal) {
  const { call, act, say } = page;
  const ctx = {
    sources: [], // the evidence chosen so far, as context sources
    labels: [], // what each source is, for the list
    preview: null, // the last built or prepared context
    available: null, // which of its items are still available, as the native side answered
    prepared: null, // the provider and model it was prepared for
    policy: null, // the last policy check
    review: null, // {review, ticket, lifetime_seconds, expires}
    consent: null, // the last consent outcome
    outcome: new Map(), // the consent and policy facts shown
    ranges: null, // {id, ranges}: the command ranges listed
    told: null, // {text, until, kind}: the status line's sentence that holds until a time
    providers: [], // the registry's models that answer in JSON
    timer: null,
    expiry: null, // the timer that turns a consent or allowance into the past once it ends
  };
  page.state.context = ctx;
  const S = 'context-status';

  const answerStep = {
    id: 'answer',
    label: 'Answer',
    next: 'ask for the answer (Answer, below).',
  };
  const flow = steps($('context-flow'), [
    { id: 'evidence', label: 'Evidence', next: "press Use this terminal's output (or add command ranges or documents)." },
    { id: 'build', label: 'Redact', next: 'press Build context and read what would leave this computer.' },
    { id: 'provider', label: 'Provider', next: 'choose the workspace provider and press Prepare for provider.' },
    { id: 'review', label: 'Question', next: 'write your question and press Review.' },
    { id: 'acknowledge', label: 'Acknowledge', next: 'press Acknowledge and confirm the exact request in the dialog.' },
    { id: 'policy', label: 'Policy', next: 'press Check policy.' },
    answerStep,
  ], { finished: 'Read the answer below.' });

  const run = (action) => call('terminal_context', { reference: page.reference(), action });

  // ---- Evidence ---------------------------------------------------------------------------------

  function showSources() {
    const list = $('context-sources');
    list.replaceChildren(ctx.sources.length ? table([
      { label: '#', value: (_, i) => String(i + 1) },
      { label: 'Evidence', value: (_, i) => ctx.labels[i] },
    ], ctx.sources) : '');
    if (ctx.sources.length) flow.done('evidence', count(ctx.sources.length, 'source') + '.');
    else flow.reset('evidence');
  }

  function addSource(source, label) {
    const text = JSON.stringify(source);
    if (ctx.sources.some((s) => JSON.stringify(s) === text)) return false;
    ctx.sources.push(source);
    ctx.labels.push(label);
    ctx.preview = null;
    showPreview(null);
    showSources();
    return true;
  }

  // The recording of the terminal on screen: the newest one its own session made.
  async function ownRecording() {
    page.attachmentId(); // a terminal must be open
    const sessionId = page.state.terminal.reference.session_id;
    const listed = await call('terminal_recordings', { reference: page.reference() });
    const mine = listed.recordings
      .filter((r) => r.session_id === sessionId && r.verification !== 'invalid')
      .sort((a, b) => (b.last_time_ms || 0) - (a.last_time_ms || 0));
    if (!mine.length) {
      throw "This terminal has no recording yet. The AI context reads a terminal's output from its " +
        'recording: record it (Recordings), run the command again, then come back.';
    }
    return mine[0].recording_id;
  }

  // The last events of this terminal's recording: the newest event index, then a range up to it.
  function useRecentOutput() {
    return act('contextRecent', S, async () => {
      const ref = page.reference();
      const id = await ownRecording();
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
      const added = addSource(source, `This terminal's output, events ${first}–${last} of recording ${shortId(id)}`);
      say(S, added ? `This terminal's output added: events ${first}–${last}.`
        : 'That output is already in the evidence.');
      return source;
    });
  }

  function commandRanges() {
    return act('contextCommands', S, async () => {
      const id = await ownRecording();
      const result = await run({ kind: 'commands', recording_id: id });
      const ranges = result.catalog.ranges || [];
      showRanges(id, ranges);
      say(S, `${count(ranges.length, 'command range')} in this terminal's recording.`);
      return result;
    });
  }

  // The command ranges of this terminal's recording, each with the button that adds it.
  function showRanges(id, ranges) {
    ctx.ranges = { id, ranges };
    const exit = (range) => (range.reported_exit_status === null ? 'no exit status'
      : `exit ${range.reported_exit_status}`);
    $('context-commands').replaceChildren(table([
      { label: 'Events', value: (row) => `${row.range.first_event}–${row.range.last_event}` },
      { label: 'Result', value: (row) => exit(row.range) },
      { label: '', class: 'actions', value: (row) => el('button', {
        type: 'button', class: 'quiet add-range', text: 'Add',
        on: { click: () => addSource({ recording_id: id, command_range_id: row.command_range_id },
          `Command of events ${row.range.first_event}–${row.range.last_event} (${exit(row.range)})`) },
      }) },
    ], ranges, { empty: NO_RANGES }));
  }

  function addDocument(entry) {
    return addSource({ document_id: entry.document_id, first_line: 1, last_line: Math.max(1, entry.lines) },
      `Document ${entry.name} (${count(entry.lines, 'line')})`);
  }

  function documents() {
    return act('contextDocuments', S, async () => {
      const result = await run({ kind: 'documents' });
      for (const entry of result.documents) addDocument(entry);
      say(S, `${count(result.documents.length, 'pinned document')}` +
        (result.local_offline ? ' (read offline).' : '.'));
      return result;
    });
  }

  function pinDocument() {
    return act('contextPin', S, async () => {
      const result = await run({ kind: 'import_document', document_kind: 'file' });
      if (result.status === 'saved') {
        addDocument(result.document);
        say(S, `Pinned ${result.document.name}.`);
      } else {
        say(S, 'No document chosen.');
      }
      return result;
    });
  }

  function clear() {
    ctx.sources = [];
    ctx.labels = [];
    ctx.preview = null;
    showPreview(null);
    showSources();
    say(S, 'Evidence cleared.');
  }

  // ---- Redacted context ---------------------------------------------------------------------

  function where(citation) {
    if (citation.recording_id) {
      return `Terminal output, events ${citation.first_event}–${citation.last_event}`;
    }
    if (citation.document_id) return `Document, lines ${citation.first_line}–${citation.last_line}`;
    if (citation.command_range_id) return 'Command output';
    if (citation.asset_id) return `Workspace graph ${citation.asset_id}`;
    return 'Source';
  }

  function showPreview(preview, available) {
    const out = $('context-preview');
    if (!preview) {
      out.replaceChildren();
      $('context-id').replaceChildren('—');
      flow.reset('build');
      return;
    }
    const masked = preview.items.reduce((n, item) => n + (item.redaction ? item.redaction.masked_spans : 0), 0);
    out.replaceChildren(...preview.items.map((item, i) => el('div', { class: 'evidence' },
      el('p', { class: 'evidence-head' }, `[${i + 1}] ${where(item.citation)}`,
        item.redaction ? ` · ${count(item.redaction.masked_spans, 'value')} masked` : '',
        available && available[i] === false ? ' · changed since' : ''),
      el('pre', { class: 'evidence-text', text: item.text }),
      ...gapLines(item.text))));
    $('context-id').replaceChildren(
      `${count(preview.items.length, 'item')}, ${bytes(preview.content_bytes)}, `,
      `${count(masked, 'value')} masked · context `, idElement(preview.context_id, { short: true, label: 'context id' }));
    flow.done('build', `${bytes(preview.content_bytes)}.`);
  }

  function build() {
    return act('contextBuild', S, async () => {
      if (ctx.sources.length === 0) throw "Choose some evidence first (Use this terminal's output).";
      const result = await run({
        kind: 'compile',
        request: { sources: ctx.sources, byte_budget: 65536, token_allowance: 65536 },
      });
      ctx.preview = result.preview;
      ctx.available = result.available;
      forgetReview();
      showPreview(result.preview, result.available);
      say(S, `Context built and redacted: ${count(result.preview.items.length, 'item')}. ` +
        'Read it below; nothing has left this computer.');
      return result;
    });
  }

  // ---- Provider ---------------------------------------------------------------------------------

  // The workspace's AI providers: each model of its registry that answers in JSON.
  async function loadProviders() {
    const registry = await page.serviceJson('GET', page.scopePath() + '/providers');
    ctx.providers = [];
    for (const profile of registry.providers || []) {
      for (const model of profile.models || []) {
        if (!model.capabilities || model.capabilities.json) {
          ctx.providers.push({ provider_id: profile.provider_id, label: profile.label || profile.provider_id,
            kind: profile.kind, model_id: model.model_id, generation: registry.generation });
        }
      }
    }
    const select = $('context-provider');
    const was = select.value;
    select.replaceChildren(...ctx.providers.map((p, i) => el('option', {
      value: String(i), text: `${p.label} · ${p.model_id} (${p.kind})`,
    })));
    if (!ctx.providers.length) select.append(el('option', { value: '', text: 'The workspace has no AI provider.' }));
    else if (was && Number(was) < ctx.providers.length) select.value = was;
    return ctx.providers;
  }

  function prepare() {
    return act('contextPrepare', S, async () => {
      if (!ctx.preview) throw 'Build a context first.';
      if (!ctx.providers.length) await loadProviders();
      const provider = ctx.providers[Number($('context-provider').value || 0)];
      if (!provider) throw 'The workspace has no AI provider.';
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
      ctx.available = result.available;
      ctx.prepared = `${provider.label} · ${provider.model_id}.`;
      forgetReview();
      showPreview(result.preview, result.available);
      flow.done('provider', `${provider.label} · ${provider.model_id}.`);
      say(S, `Prepared for ${provider.label} · ${provider.model_id}. Next, your question.`);
      return result;
    });
  }

  // ---- Review -----------------------------------------------------------------------------------

  function countdown() {
    clearInterval(ctx.timer);
    const tick = () => {
      if (!ctx.review) {
        $('context-lifetime').textContent = '';
        clearInterval(ctx.timer);
        return;
      }
      const left = Math.max(0, Math.round((ctx.review.expires - Date.now()) / 1000));
      $('context-lifetime').textContent = left > 0 ? `The request is kept for ${count(left, 'more second')}.`
        : 'The request expired; review it again.';
      if (left === 0) {
        clearInterval(ctx.timer);
        ctx.review = null;
        flow.reset('review');
        judge();
      }
    };
    tick();
    ctx.timer = setInterval(tick, LIFETIME_TICK_MS);
  }

  // Drops the page's view of a reviewed request (a new context or review replaces it).
  function forgetReview() {
    ctx.review = null;
    ctx.consent = null;
    ctx.policy = null;
    $('context-request').replaceChildren();
    clearOutcome();
    ctx.told = null;
    countdown();
    flow.reset('review');
    judge();
  }

  function showReview(result) {
    const r = result.review;
    const provider = destinationName(r.destination);
    const sources = (r.source_map || []).map((s) => ({ ...s, item: ctx.preview.items[s.item_index] }));
    $('context-request').replaceChildren(
      el('p', {}, `Reviewed: ${bytes(r.payload_bytes)} from ${count(r.source_count, 'source')}`,
        provider ? ` for ${provider}` : '',
        `, ${count(r.redaction.masked_spans, 'value')} masked. Nothing has been sent.`),
      table([
        { label: 'Source', value: (s) => s.source_id },
        { label: 'Evidence', value: (s) => (s.item ? where(s.item.citation) : '—') },
        { label: 'Size', value: (s) => bytes(s.request_projection_bytes) },
      ], sources),
      el('p', { class: 'muted' }, 'Request ', withStop(idElement(r.review_id, { short: true, label: 'request id' }), ','),
        ' digest ', withStop(idElement(r.payload_digest, { short: true, label: 'digest' }))),
      el('p', { class: 'exact-head' }, 'The exact text sent (what you acknowledge):'),
      el('pre', { id: 'context-payload', class: 'evidence-text exact', text: r.payload }),
      ...gapLines(r.payload));
  }

  function review() {
    return act('contextReview', S, async () => {
      if (!ctx.preview || !ctx.preview.inference) throw 'Prepare the context for the provider first.';
      const question = $('context-question').value;
      if (!question.trim()) throw 'Write a question first.';
      forgetReview();
      const result = await run({
        kind: 'review_inference',
        request: { context_id: ctx.preview.context_id, question },
      });
      ctx.review = { ...result, expires: Date.now() + result.lifetime_seconds * 1000 };
      showReview(result);
      countdown();
      flow.done('review', `${bytes(result.review.payload_bytes)}.`);
      const sentence = 'Request reviewed. Nothing has been sent; read the exact text below, then acknowledge it.';
      say(S, sentence);
      tell(sentence, ctx.review.expires / 1000, 'review');
      return result;
    });
  }

  const ticket = () => {
    if (!ctx.review) throw 'Review a request first.';
    return ctx.review.ticket;
  };

  // ---- Consent, policy and answer ---------------------------------------------------------------

  const CONSENT = {
    recorded: (o) => `Consent recorded with the service; it holds until ${when(o.expires_at)}.`,
    consumed: () => 'The consent was used by a send.',
    revoked: () => 'Consent revoked: this request can no longer be sent.',
    expired: () => 'The consent expired; review the question again.',
    stale: () => 'The consent is stale; review the question again.',
    uncertain: () => 'The service did not confirm the consent; read it again (Read consent) before going on.',
    cancelled: () => 'You cancelled in the dialog; the request was released. Review it again to go on.',
  };

  // The facts of the request's consent and policy, each replaced when an answer changes it. Their
  // rows are there ("—") before there is an answer, so an answer moves nothing under them.
  const OUTCOME = ['Consent', 'State', 'Holds until', 'Policy'];
  function clearOutcome() {
    ctx.outcome.clear();
    showOutcome(OUTCOME.map((term) => [term, '—']));
  }

  function showOutcome(pairs) {
    for (const [term, value] of pairs) ctx.outcome.set(term, value);
    drawOutcome();
  }

  // The consent's time is told as "Holds until" and, once passed, "Held until": its term keeps
  // the room of both, so the column of values, the ids' copy buttons in it, stays where it was.
  const HOLDS = { 'Holds until': 'Held until', 'Held until': 'Holds until' };
  function drawOutcome() {
    facts($('context-outcome'), [...ctx.outcome.entries()]);
    for (const dt of $('context-outcome').querySelectorAll('dt')) {
      if (HOLDS[dt.textContent]) dt.dataset.room = HOLDS[dt.textContent];
    }
  }

  function consentAction(name, kind) {
    return act(name, S, async () => {
      const result = await run({ kind, ticket: ticket() });
      showConsent(result);
      if (result.state === 'cancelled') {
        ctx.review = null;
        countdown();
        flow.reset('review');
      }
      const sentence = CONSENT[result.state] || (() => `Consent ${result.state}.`);
      say(S, sentence(result), result.state !== 'uncertain');
      if (result.state === 'recorded' && result.expires_at) tell(sentence(result), result.expires_at, 'consent');
      return result;
    });
  }

  function showConsent(result) {
    ctx.consent = result;
    if (ctx.outcome.has('Held until')) renameFact('Held until', 'Holds until', '—');
    showOutcome([
      ['Consent', result.consent_id ? idElement(result.consent_id, { short: true, label: 'consent id' }) : '—'],
      ['State', result.state],
      ['Holds until', result.expires_at ? when(result.expires_at) : '—'],
    ]);
    if (result.state === 'recorded') flow.done('acknowledge', 'Recorded.');
    else flow.reset('acknowledge');
    judge();
  }

  function policy() {
    return act('contextPolicy', S, async () => {
      const result = await run({ kind: 'check_inference_policy', ticket: ticket() });
      showPolicy(result);
      const allowed = result.state === 'allow';
      const sentence = allowed ? `The workspace policy allows this request until ${when(result.expires_at)}.`
        : 'The workspace policy denies this request.';
      say(S, sentence, allowed);
      if (allowed) tell(sentence, result.expires_at, 'policy');
      // The check synchronised the workspace policy itself: the account's line reads it again.
      page.emit('policy-read');
      return result;
    });
  }

  function showPolicy(result) {
    ctx.policy = result;
    const allowed = result.state === 'allow';
    showOutcome([['Policy', allowed ? `allows it until ${when(result.expires_at)}` : 'denies it']]);
    if (allowed) flow.done('policy', 'Allowed.');
    else flow.reset('policy');
    showAnswerWay();
    judge();
  }

  // The reviewed request, its consent and the policy's allowance each hold until a time. Once
  // it has passed, the facts say so in the past with the time, the status line still telling of
  // one says it in the past and what to do, and the policy step is to be done again; a timer
  // does it at that moment, with nothing clicked.
  function tell(text, until, kind) {
    ctx.told = { text, until, kind };
    judge();
  }

  // What the status line says once its sentence's time has passed: no longer than the sentence
  // it replaces, so nothing under it moves. The time is the time of day: each of these ends
  // within minutes of the sentence it replaces.
  function ended(kind, until) {
    const at = timeOfDay(until);
    if (kind === 'review') return `The request expired at ${at} without being sent; review the question again.`;
    if (kind === 'consent') return `The consent held until ${at}; review the question again.`;
    const again = ctx.review ? 'check the policy again' : 'review the question again';
    return `The workspace policy allowed this request until ${at}; ${again}.`;
  }

  // Replaces the fact `from` by `to` where it stands, so the facts keep their order.
  function renameFact(from, to, value) {
    ctx.outcome = new Map([...ctx.outcome].map(([term, v]) => (term === from ? [to, value] : [term, v])));
    drawOutcome();
  }

  function judge() {
    clearTimeout(ctx.expiry);
    ctx.expiry = null;
    const now = Date.now() / 1000;
    const ends = [];
    const c = ctx.consent;
    if (c && c.state === 'recorded' && c.expires_at && ctx.outcome.has('Holds until')) {
      if (now < c.expires_at) ends.push(c.expires_at);
      else renameFact('Holds until', 'Held until', `${timeOfDay(c.expires_at)} (passed)`);
    }
    const p = ctx.policy;
    if (p && p.state === 'allow' && p.expires_at) {
      if (now < p.expires_at) {
        ends.push(p.expires_at);
      } else {
        showOutcome([['Policy', `allowed it until ${timeOfDay(p.expires_at)} (passed)`]]);
        if (flow.isDone('policy')) flow.undo('policy', `The allowance ended ${when(p.expires_at)}.`);
      }
    }
    const told = ctx.told;
    if (told) {
      if (now < told.until) {
        ends.push(told.until);
      } else {
        if ($(S).textContent === told.text) say(S, ended(told.kind, told.until));
        ctx.told = null;
      }
    }
    if (ends.length) {
      const left = Math.min(Math.min(...ends) * 1000 - Date.now(), 2 ** 31 - 1);
      ctx.expiry = setTimeout(judge, Math.max(left, 0) + 100);
    }
  }

  function cancel() {
    return act('contextCancel', S, async () => {
      const result = await run({ kind: 'cancel_inference_review', ticket: ticket() });
      if (result.released) {
        ctx.review = null;
        countdown();
        flow.reset('review');
      }
      say(S, result.released ? 'Request released.' : 'No such request was retained.');
      return result;
    });
  }

  function readResult() {
    return act('contextResult', S, async () => {
      const result = await run({ kind: 'read_inference_result', ticket: ticket() });
      $('context-answer').replaceChildren(diagnosisView(result));
      flow.done('answer');
      say(S, 'Completed diagnosis read.');
      return result;
    });
  }

  function proposal() {
    return act('contextProposal', S, async () => {
      const selection = { proposal_id: page.uuid4(), timeout_seconds: 5, output_limit_bytes: 4096 };
      const result = await run({ kind: 'prepare_inference_proposal', ticket: ticket(), selection });
      say(S, el('span', {}, 'Proposal ', idElement(selection.proposal_id, { short: true, label: 'proposal id' }),
        ' prepared and signed.'));
      return result;
    });
  }

  // Where the answer comes from in this build (see the module's header).
  function showAnswerWay() {
    const local = !$('nav-local-ai').hidden;
    $('context-open-local').hidden = !local;
    answerStep.next = local
      ? 'send the question from Local AI (Open Local AI, below).'
      : 'ask the same question with Personal AI (Ask with Personal AI, below).';
    $('context-answer-way').textContent = local
      ? "Send the question from Local AI, which asks the application's own model on this " +
        'computer, and read the answer there.'
      : 'This build sends no AI context request itself, so Read result answers "' + NO_RESULT +
        '" For an answer, ask the same question about this terminal with Personal AI; it shows ' +
        'the exact prompt before anything is sent.';
    if (!flow.isDone('answer')) flow.undo('answer');
  }

  function askPersonal() {
    personal.ask($('context-question').value, () => flow.done('answer', 'Answered with Personal AI.'));
  }

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('context-recent', useRecentOutput);
  on('context-command-ranges', commandRanges);
  on('context-documents', documents);
  on('context-pin', pinDocument);
  on('context-clear', clear);
  on('context-build', build);
  on('context-prepare', prepare);
  on('context-review', review);
  on('context-cancel', cancel);
  on('context-acknowledge', () => consentAction('contextAcknowledge', 'acknowledge_inference_review'));
  on('context-consent-read', () => consentAction('contextConsentRead', 'read_inference_consent'));
  on('context-consent-revoke', () => consentAction('contextConsentRevoke', 'revoke_inference_consent'));
  on('context-policy', policy);
  on('context-result', readResult);
  on('context-proposal', proposal);
  on('context-ask-personal', askPersonal);
  on('context-open-local', () => shell.show('local-ai'));

  // The registry is read when the panel is first shown with a workspace, and again on request.
  let loaded = false;
  function shown() {
    showAnswerWay();
    if (loaded || !page.state.account) return;
    loaded = true;
    loadProviders().catch(() => { loaded = false; });
  }
  page.on('workspace', () => { loaded = false; });
  showAnswerWay();
  clearOutcome();

  // What the panel showed, back after About: the evidence, the redacted context, the reviewed
  // request while it is kept, its consent and policy check, and where the flow stands.
  page.keeper('aiContext', {
    save: () => ({
      sources: ctx.sources, labels: ctx.labels, preview: ctx.preview, available: ctx.available,
      prepared: ctx.prepared, review: ctx.review, consent: ctx.consent, policy: ctx.policy,
      providers: ctx.providers, provider: $('context-provider').value,
      question: $('context-question').value, flow: flow.saved(), lines: page.lines([S]),
      told: ctx.told, ranges: ctx.ranges,
    }),
    restore(kept) {
      Object.assign(ctx, { sources: kept.sources, labels: kept.labels, preview: kept.preview,
        available: kept.available, prepared: kept.prepared });
      if (kept.ranges) showRanges(kept.ranges.id, kept.ranges.ranges);
      lapsed = Boolean(kept.review) && !(kept.review.expires > Date.now());
      $('context-question').value = kept.question;
      if (kept.providers.length) {
        ctx.providers = kept.providers;
        $('context-provider').replaceChildren(...ctx.providers.map((p, i) => el('option', {
          value: String(i), text: `${p.label} · ${p.model_id} (${p.kind})`,
        })));
        $('context-provider').value = kept.provider;
        loaded = true;
      }
      showSources();
      if (ctx.preview) showPreview(ctx.preview, ctx.available);
      if (kept.review && kept.review.expires > Date.now()) {
        ctx.review = kept.review;
        showReview(ctx.review);
        countdown();
        if (kept.consent) showConsent(kept.consent);
        if (kept.policy) showPolicy(kept.policy);
      }
      flow.restore(kept.flow);
      if (!ctx.review) flow.reset('review');
      page.showLines(kept.lines);
      ctx.told = kept.told || null;
      judge();
      showAnswerWay();
    },
  });
  // The panel comes back as it was shown; what ended while the page was away is then said
  // again: a reviewed request kept no longer is gone with its consent and policy facts, and
  // the countdown and the lines that hold until a time go on from now.
  let lapsed = false;
  page.on('restored', () => {
    if (lapsed) {
      lapsed = false;
      $('context-request').replaceChildren();
      clearOutcome();
      flow.reset('review');
      $('context-lifetime').textContent = 'The request expired; review it again.';
    } else if (ctx.review) {
      countdown();
    }
    judge();
    if (document.documentElement.dataset.area === 'ai') shown();
  });

  return { shown };
}
