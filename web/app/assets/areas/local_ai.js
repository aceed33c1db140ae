// Local AI: the application's own local model runtime for the terminal on screen, through the
// command terminal_context: select the terminal, start the runtime, review the one analysis
// request over its redacted recent output, send it (the acknowledgement and the exact-send
// confirmation are native dialogs), check for new output, cancel, turn off; and the local
// setup of the workspace, read or prepared.
//
// Only a build with local AI validation has it: the area stays out of the navigation until
// the setup's answer, read once a terminal is attached, shows the build has it.

const $ = (id) => document.getElementById(id);
const NOT_IN_THIS_BUILD = 'Local AI validation is not configured in this build.';

export const area = {
  id: 'local-ai',
  label: 'Local AI',
  hidden: true,
  markup: `
    <section class="card" id="local-ai-panel">
      <div class="row">
        <button type="button" id="local-ai-select">Use this terminal</button>
        <button type="button" id="local-ai-start">Start runtime</button>
        <button type="button" id="local-ai-review">Review</button>
        <button type="button" id="local-ai-send">Send</button>
        <button type="button" id="local-ai-freshness" class="quiet">New output?</button>
        <button type="button" id="local-ai-cancel" class="quiet">Cancel</button>
        <button type="button" id="local-ai-disable" class="quiet">Turn off</button>
        <button type="button" id="local-ai-setup-read" class="quiet">Read setup</button>
        <button type="button" id="local-ai-setup-prepare" class="quiet">Prepare setup</button>
      </div>
      <pre id="local-ai-view" class="facts">—</pre>
      <p id="local-ai-status" class="status muted"></p>
    </section>`,

  install(page, shell) {
    const { call, act, say } = page;
    const live = { ticket: null };
    let known = false;

    const run = (action) => call('terminal_context', { reference: page.reference(), action });
    const local = (action) => run({ kind: 'local_ai', action });
    function on(id, name, status, body) {
      $(id).addEventListener('click', () => act(name, status, body));
    }

    // Whether this build has local AI validation: its setup, read once a terminal is attached,
    // says so when the build has none (after the same authority check as every other
    // answer); any other answer, a refusal of a setup not yet prepared included, comes from a
    // build that has it. Until an answer settles it (the setup read, or the sentence of a
    // build without it), the next terminal asks again.
    page.on('terminal', async (session) => {
      if (known || !session) return;
      try {
        await run({ kind: 'read_local_ai_setup', attachment_id: page.attachmentId() });
        known = true;
        shell.reveal('local-ai', true);
      } catch (sentence) {
        known = String(sentence) === NOT_IN_THIS_BUILD;
        shell.reveal('local-ai', !known);
      }
    });

    const L = 'local-ai-status';
    const show = (value) => { $('local-ai-view').textContent = JSON.stringify(value, null, 2); };
    const liveAction = (id, name, build, done) => on(id, name, L, async () => {
      const r = await build();
      show(r);
      say(L, done(r));
      return r;
    });
    liveAction('local-ai-select', 'localAiSelect',
      () => local({ kind: 'select', attachment_id: page.attachmentId() }), () => 'Terminal selected.');
    liveAction('local-ai-start', 'localAiStart',
      () => local({ kind: 'start', attachment_id: page.attachmentId() }), () => 'Runtime ready.');
    liveAction('local-ai-review', 'localAiReview', async () => {
      const r = await local({ kind: 'review', attachment_id: page.attachmentId() });
      live.ticket = r.ticket;
      return r;
    }, () => 'Review the request before sending it.');
    liveAction('local-ai-send', 'localAiSend', async () => {
      if (!live.ticket) throw 'Review a request first.';
      const ticket = live.ticket;
      live.ticket = null; // a ticket is sent at most once
      return local({ kind: 'send', attachment_id: page.attachmentId(), ticket });
    }, () => 'Diagnosis received.');
    liveAction('local-ai-freshness', 'localAiFreshness', () => {
      if (!live.ticket) throw 'Review a request first.';
      return local({ kind: 'freshness', ticket: live.ticket });
    }, (r) => (r.new_output_available ? 'New output since the capture.' : 'No new output.'));
    liveAction('local-ai-cancel', 'localAiCancel', async () => {
      const ticket = live.ticket || { review_id: '0'.repeat(64), generation: 1 };
      live.ticket = null;
      return local({ kind: 'cancel', ticket });
    }, () => 'Request cancelled.');
    liveAction('local-ai-disable', 'localAiDisable', () => {
      live.ticket = null;
      return local({ kind: 'disable' });
    }, () => 'Local AI off.');
    liveAction('local-ai-setup-read', 'localAiSetupRead',
      () => run({ kind: 'read_local_ai_setup', attachment_id: page.attachmentId() }),
      () => 'Setup read.');
    liveAction('local-ai-setup-prepare', 'localAiSetupPrepare',
      () => run({ kind: 'prepare_local_ai_setup', attachment_id: page.attachmentId() }),
      () => 'Setup prepared.');
  },
};
