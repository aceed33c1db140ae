// Local AI: the application's own local model runtime for the terminal on screen, through the
// command terminal_context: the local setup of the terminal's session, prepared or read; select
// the terminal, start the runtime, review the one analysis request over its redacted recent
// output (its exact text shown), send it (the acknowledgement and the exact-send confirmation
// are native dialogs) and show the diagnosis; check for new output, cancel, turn off. Its steps
// say where the flow stands and what comes next.
//
// Only a build with local AI validation has it: the area stays out of the navigation until
// the setup's answer, read once a terminal is attached, shows the build has it.

import { bytes, count, el, steps } from '../present.js';
import { destinationName, diagnosisView } from './ai/diagnosis.js';

const $ = (id) => document.getElementById(id);
const NOT_IN_THIS_BUILD = 'Local AI validation is not configured in this build.';

export const area = {
  id: 'local-ai',
  label: 'Local AI',
  hidden: true,
  markup: `
    <section class="card" id="local-ai-panel">
      <p class="muted">Ask the application's own model on this computer about this terminal's
        output: one reviewed request, acknowledged and confirmed in native dialogs, sent once.</p>
      <ol id="local-ai-flow" class="flow" aria-label="Local AI"></ol>
      <div id="local-ai-note" class="note">
        <p id="local-ai-flow-next" class="next"></p>
        <p id="local-ai-status" class="status muted" role="status"></p>
      </div>
      <div class="row">
        <button type="button" id="local-ai-setup-prepare">Prepare setup</button>
        <button type="button" id="local-ai-setup-read" class="quiet">Read setup</button>
      </div>
      <div class="row">
        <button type="button" id="local-ai-select">Use this terminal</button>
        <button type="button" id="local-ai-start">Start runtime</button>
        <button type="button" id="local-ai-disable" class="quiet">Turn off</button>
      </div>
      <div class="row">
        <button type="button" id="local-ai-review">Review</button>
        <button type="button" id="local-ai-send">Send</button>
        <button type="button" id="local-ai-freshness" class="quiet">New output?</button>
        <button type="button" id="local-ai-cancel" class="quiet">Cancel</button>
      </div>
      <div id="local-ai-view"></div>
    </section>`,

  install(page, shell) {
    const { call, act, say } = page;
    const live = { ticket: null };
    let known = false;

    const run = (action) => call('terminal_context', { reference: page.reference(), action });
    const local = (action) => run({ kind: 'local_ai', action });

    // Whether this build has local AI validation: its setup, read once a terminal is attached,
    // says so when the build has none (after the same authority check as every other
    // answer); any other answer, a refusal of a setup not yet prepared included, comes from a
    // build that has it. Until an answer settles it (the setup read, or the sentence of a
    // build without it), the next terminal asks again.
    page.on('terminal', async (session) => {
      if (known || !session) return;
      try {
        const setup = await run({ kind: 'read_local_ai_setup', attachment_id: page.attachmentId() });
        known = true;
        showSetup(setup);
        shell.reveal('local-ai', true);
      } catch (sentence) {
        known = String(sentence) === NOT_IN_THIS_BUILD;
        shell.reveal('local-ai', !known);
      }
    });

    const L = 'local-ai-status';
    const flow = steps($('local-ai-flow'), [
      { id: 'setup', label: 'Setup', next: 'press Prepare setup (once per terminal session).' },
      { id: 'select', label: 'This terminal', next: 'press Use this terminal.' },
      { id: 'start', label: 'Runtime', next: 'press Start runtime.' },
      { id: 'review', label: 'Review', next: "press Review to capture this terminal's output into one request." },
      { id: 'send', label: 'Answer', next: 'press Send and confirm the acknowledgement and the exact send in the dialogs.' },
    ], { finished: 'Read the diagnosis below; review again after new output.' });
    const view = (...nodes) => $('local-ai-view').replaceChildren(...nodes);

    function showSetup(r) {
      const binding = r.local_binding || {};
      const model = destinationName(r.profile);
      view(el('p', {}, 'This terminal\'s local AI target is ', el('strong', { text: binding.status || 'set' }),
        model ? ` and its model is ${model}.` : '.'));
      flow.done('setup', binding.status || '');
    }

    function showReview(r) {
      const review = r.review;
      const model = destinationName(review.destination);
      view(
        el('p', {}, `Reviewed: ${bytes(review.payload_bytes)} of this terminal's output`,
          model ? ` for ${model}` : '',
          `, ${count(review.redaction.masked_spans, 'value')} masked. Nothing has been sent; `,
          `the request is kept for ${count(r.lifetime_seconds, 'second')}.`),
        el('p', { class: 'exact-head', text: 'The exact text sent (what you acknowledge):' }),
        el('pre', { class: 'evidence-text exact', text: review.payload }));
    }

    function liveAction(id, name, build, done) {
      $(id).addEventListener('click', () => {
        act(name, L, async () => {
          const r = await build();
          say(L, done(r));
          return r;
        });
      });
    }
    liveAction('local-ai-select', 'localAiSelect', async () => {
      const r = await local({ kind: 'select', attachment_id: page.attachmentId() });
      flow.done('select');
      return r;
    }, () => 'Terminal selected.');
    liveAction('local-ai-start', 'localAiStart', async () => {
      const r = await local({ kind: 'start', attachment_id: page.attachmentId() });
      flow.done('start');
      return r;
    }, () => 'Runtime ready.');
    liveAction('local-ai-review', 'localAiReview', async () => {
      const r = await local({ kind: 'review', attachment_id: page.attachmentId() });
      live.ticket = r.ticket;
      showReview(r);
      flow.done('review');
      return r;
    }, () => 'Review the request before sending it.');
    liveAction('local-ai-send', 'localAiSend', async () => {
      if (!live.ticket) throw 'Review a request first.';
      const ticket = live.ticket;
      live.ticket = null; // a ticket is sent at most once
      flow.reset('review');
      const r = await local({ kind: 'send', attachment_id: page.attachmentId(), ticket });
      view(diagnosisView(r));
      flow.done('review');
      flow.done('send');
      return r;
    }, () => 'Diagnosis received.');
    liveAction('local-ai-freshness', 'localAiFreshness', () => {
      if (!live.ticket) throw 'Review a request first.';
      return local({ kind: 'freshness', ticket: live.ticket });
    }, (r) => (r.new_output_available ? 'New output since the capture.' : 'No new output.'));
    liveAction('local-ai-cancel', 'localAiCancel', async () => {
      const ticket = live.ticket || { review_id: '0'.repeat(64), generation: 1 };
      live.ticket = null;
      flow.reset('review');
      return local({ kind: 'cancel', ticket });
    }, () => 'Request cancelled.');
    liveAction('local-ai-disable', 'localAiDisable', async () => {
      live.ticket = null;
      const r = await local({ kind: 'disable' });
      flow.reset('select');
      view();
      return r;
    }, () => 'Local AI off.');
    liveAction('local-ai-setup-read', 'localAiSetupRead', async () => {
      const r = await run({ kind: 'read_local_ai_setup', attachment_id: page.attachmentId() });
      showSetup(r);
      return r;
    }, () => 'Setup read.');
    liveAction('local-ai-setup-prepare', 'localAiSetupPrepare', async () => {
      const r = await run({ kind: 'prepare_local_ai_setup', attachment_id: page.attachmentId() });
      showSetup(r);
      return r;
    }, () => 'Setup prepared.');
    // A new terminal starts the flow again.
    page.on('terminal', () => {
      live.ticket = null;
      flow.reset('setup');
    });
  },
};
