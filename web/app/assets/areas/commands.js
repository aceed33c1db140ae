// Commands: one of the three literals proposed for the terminal's session (the proposal signed
// by this device and recorded by the service), the review entry the service made of it with its
// state beside Run, the exact reviewed revision run (only while the service still reports it as
// proposed, and never twice at once), the running one cancelled, and the device's command
// history as a table.
//
// `page` is the page context (page.js); this module uses {$, state, act, say, call, origin,
// scope, registerSession, on} and the review pieces of commands/review.js.
import {
  duration, el, facts, idElement, keepRoom, keepWidth, steps, table, timeElement, timeOfDay, when,
} from '../present.js';
import {
  LITERAL_OPTIONS, commandText, fetchEntry, literalOf, propose, reviewState,
} from './commands/review.js';
import {
  enrolmentOf, historySentence, observationSentence, reportSentence, uncertainSentence, uncertainStatus,
} from './commands/words.js';

// The Device cell of a history row: this enrolment of the device ("This one"), or the device id
// of the earlier enrolment the run was under.
function deviceOf(o, deviceId) {
  const id = idElement(o.binding.device_id, { short: true, label: 'device id' });
  switch (enrolmentOf(o, deviceId)) {
    case 'current': return 'This one';
    case 'earlier': return el('span', {}, 'Earlier: ', id);
    default: return id;
  }
}

export const area = {
  id: 'commands',
  label: 'Commands',
  markup: `
    <ol id="command-flow" class="flow" aria-label="Running a reviewed command"></ol>
    <p id="command-flow-next" class="next"></p>
    <section class="card" id="commands-panel">
      <h3>Propose</h3>
      <p class="muted hint">The terminal's session proposes one fixed diagnostic command,
        <code>printf "%s"</code> with the literal you pick (at most 5 seconds, 64 bytes of output).
        The service reviews the proposal; Run executes exactly the reviewed revision.</p>
      <div class="row fill">
        <label>Literal <select id="command-literal">${LITERAL_OPTIONS}</select></label>
        <button type="button" id="command-propose">Propose</button>
      </div>
      <p id="command-status" class="status muted"></p>
    </section>
    <section class="card" id="command-review-card">
      <h3>Review and run</h3>
      <dl class="facts" id="command-facts"></dl>
      <p id="command-review" class="review-state" data-state="none">No proposal yet: propose a command first.</p>
      <div class="row">
        <button type="button" id="command-run" disabled>Run</button>
        <button type="button" id="command-cancel" class="quiet" disabled>Cancel</button>
      </div>
      <div id="command-outcome">
        <p id="command-result" class="result"></p>
        <dl class="facts" id="command-result-facts"></dl>
      </div>
      <p id="command-run-status" class="status muted"></p>
    </section>
    <section class="card" id="command-history-card">
      <h3>History</h3>
      <p class="muted hint">Every reviewed command this device ran in this workspace, from its own journals. They are kept when the service starts a clean world (<code>scripts/run --clean</code>) and the device is enrolled again: Device says whether a run was under this enrolment or an earlier one.</p>
      <div class="row">
        <button type="button" id="command-history" class="quiet">Show history</button>
      </div>
      <p id="command-history-status" class="status muted"></p>
      <div id="command-list"></div>
    </section>`,

  install(page) {
    const { $, state, act, say, call } = page;

    const flow = steps($('command-flow'), [
      { id: 'device', label: 'Enrolled device', next: 'enrol this device (Account and workspace).' },
      { id: 'propose', label: 'Propose', next: 'pick a literal and press Propose; the service reviews it.' },
      { id: 'run', label: 'Run', next: 'press Run to execute the reviewed revision.' },
      { id: 'history', label: 'History', next: 'press Show history to see the run among this device’s commands.' },
    ], { finished: 'Done: the run is in the history. Run it again, or propose another command.' });

    // The proposal on show: the review entry, the exact selection Run executes, the state the
    // service reported for it when it was last read, the run in progress and the runs made.
    // {entry, literal, session_id, proposed_at, reference, review: {runnable, sentence},
    //  running: {operation_id, started_at} | null, runs: [{report, started_at, finished_at}]}
    state.command = null;
    let historyShown = false;

    // The proposal's facts and the run's result have their rows before there is anything to show
    // in them ("—"), and the sentences beside them the room of the longest they say, so Run and
    // Show history stay where they are as the flow goes on.
    const FACTS = ['Command', 'Proposal', 'Review', 'Session', 'Proposed'];
    const RESULT_FACTS = ['Exit code', 'Output', 'Grant', 'Started', 'Took'];
    const proposal = { timeout_seconds: 5, output_limit_bytes: 64 };
    keepRoom($('command-review'), [
      'No proposal yet: propose a command first.',
      'Reviewed and ready. Revision 1 is proposed on the service and may run.',
      'Running revision 1 since 00:00:00…',
      'Ran 2 times, last at 00:00:00. Revision 1 is proposed on the service and may run. Run again asks for a new grant.',
      'Revision 1 changed on the service since it was reviewed; propose the command again.',
    ]);
    keepWidth($('command-run'), ['Run', 'Run again']);
    const uncertain = { code: 'consumption_or_final_authority_uncertain', outcome: 'unknown' };
    const unread = { phase: 'finished', outcome: 'unknown', process_started: false };
    keepRoom($('command-result'), ['succeeded', 'failed', 'output_limit', 'timed_out', 'cancelled',
      'unexpected_public_output', 'dispatch_outcome_uncertain'].map((code) =>
      reportSentence({ code, outcome: code, exit_code: 0, public_output: 'quillspan-check' }, proposal))
      .concat([true, false].map((cancelled) =>
        uncertainSentence(uncertain, { cancelled, observation: unread }, proposal))));

    function show() {
      const c = state.command;
      const running = Boolean(c && c.running);
      $('command-propose').disabled = running;
      $('command-run').disabled = !c || running || !c.review.runnable;
      $('command-run').textContent = c && c.runs.length && !running ? 'Run again' : 'Run';
      $('command-cancel').disabled = !running;
      const review = $('command-review');
      if (!c) {
        facts($('command-facts'), FACTS.map((term) => [term, '—']));
        review.dataset.state = 'none';
        review.textContent = 'No proposal yet: propose a command first.';
        return;
      }
      facts($('command-facts'), [
        ['Command', el('code', { text: commandText(c.entry) })],
        ['Proposal', el('span', {}, idElement(c.reference.proposal_id, { short: true, label: 'proposal id' }),
          ` revision ${c.reference.revision}`)],
        ['Review', idElement(c.reference.review_digest, { short: true, label: 'review digest' })],
        ['Session', el('span', {}, idElement(c.session_id, { short: true, label: 'session id' }),
          state.session && state.session.session_id === c.session_id ? ' (this terminal’s)' : '')],
        ['Proposed', timeElement(c.proposed_at, 'ms')],
      ]);
      const last = c.runs[c.runs.length - 1];
      if (running) {
        review.dataset.state = 'running';
        review.textContent = `Running revision ${c.reference.revision} since ${timeOfDay(c.running.started_at, 'ms')}…`;
      } else if (!c.review.runnable) {
        review.dataset.state = 'closed';
        review.textContent = c.review.sentence;
      } else if (last) {
        review.dataset.state = 'ran';
        review.textContent = `Ran ${c.runs.length === 1 ? 'once' : c.runs.length + ' times'}, last at ` +
          `${timeOfDay(last.finished_at, 'ms')}. ${c.review.sentence} Run again asks for a new grant.`;
      } else {
        review.dataset.state = 'proposed';
        review.textContent = `Reviewed and ready. ${c.review.sentence}`;
      }
    }

    function showResult(run) {
      const r = run.report;
      const proposed = state.command.entry.record.proposal;
      $('command-outcome').style.minHeight = '';
      say('command-result', run.journal ? uncertainSentence(r, run.journal, proposed) : reportSentence(r, proposed),
        r.outcome === 'succeeded');
      facts($('command-result-facts'), [
        ['Exit code', r.exit_code === null ? '—' : String(r.exit_code)],
        ['Output', r.public_output === null ? '—' : el('code', { text: r.public_output })],
        ['Grant', idElement(r.grant_id, { short: true, label: 'grant id' })],
        ['Started', timeElement(run.started_at, 'ms')],
        ['Took', duration(run.finished_at - run.started_at)],
      ]);
    }

    // Clears the result; `holding` keeps its place on the page while a run is under way, so
    // nothing under the pointer moves.
    function clearResult(holding = false) {
      const box = $('command-outcome');
      box.style.minHeight = holding ? box.offsetHeight + 'px' : '';
      say('command-result', '');
      facts($('command-result-facts'), RESULT_FACTS.map((term) => [term, '—']));
    }

    // Reads the review entry again and keeps what it says about running the revision.
    async function reread() {
      const c = state.command;
      const entry = await fetchEntry(page, c.reference.proposal_id, c.reference.revision);
      c.review = reviewState(entry, c.reference);
      if (c.review.runnable) c.entry = entry;
      else flow.undo('propose', c.review.sentence);
      return c.review;
    }

    // Proposes the chosen literal for the terminal's session (one is registered when there is
    // none), has the service record the signed request and shows the review entry it made.
    function proposeCommand() {
      return act('proposeCommand', 'command-status', async () => {
        if (!state.device) throw 'Enrol this device first (Account and workspace).';
        if (!state.session) await page.registerSession();
        const reviewed = await propose(page, {
          sessionId: state.session.session_id, literal: $('command-literal').value,
        });
        state.command = {
          ...reviewed, device_id: state.device.device_id, review: reviewState(reviewed.entry, reviewed.reference), running: null, runs: [],
        };
        clearResult();
        say('command-run-status', '');
        flow.done('propose', `Proposed “${reviewed.literal}”.`);
        flow.undo('run');
        flow.undo('history');
        show();
        say('command-status', 'Proposal reviewed.');
        return reviewed.entry;
      });
    }

    // Runs the reviewed revision, once at a time, after the service confirmed it may still run.
    function runCommand() {
      return act('runCommand', 'command-run-status', async () => {
        const c = state.command;
        if (!c) throw 'Propose a command first.';
        if (c.running) throw 'This command is already running.';
        const selection = { operation_id: page.uuid4(), device_id: c.device_id, ...c.reference };
        c.running = { operation_id: selection.operation_id, started_at: Date.now() };
        show();
        try {
          if (!(await reread()).runnable) throw 'Not run: the service no longer lets this revision run (see the review above).';
          clearResult(true);
          say('command-run-status', 'Running…');
          const report = await call('terminal_command_execute', { origin: page.origin(), scope: page.scope(), selection });
          const run = { report, started_at: c.running.started_at, finished_at: Date.now() };
          // An outcome the answer leaves unknown is said with what this device's journal
          // recorded of the run, read from the history, which is shown with it.
          if (report.outcome === 'unknown') {
            run.journal = { cancelled: Boolean(c.running.cancelled), observation: null };
            try {
              const h = await listHistory(report.grant_id);
              run.journal.observation = h.observations.find((o) => o.binding.grant_id === report.grant_id) || null;
            } catch (e) {
              // The history stays to be read by hand; the result says where to look.
            }
          }
          c.runs.push(run);
          c.running = null;
          // The result, its status and the review state beside Run show together.
          showResult(run);
          say('command-run-status', report.outcome === 'succeeded' ? 'Command ran.'
            : run.journal ? uncertainStatus(run.journal.cancelled) : 'The command did not succeed.',
          report.outcome === 'succeeded');
          flow.done('run', reportSentence(report));
          if (!run.journal) flow.undo('history');
          show();
          // The run synchronised the workspace policy itself: the account's line reads it again.
          page.emit('policy-read');
          try {
            await reread();
            // A history on show gets the new run.
            if (historyShown && !run.journal) await listHistory(report.grant_id);
          } catch (e) {
            // The run's report stands; the review is read again before the next run.
          }
          return report;
        } finally {
          c.running = null;
          $('command-outcome').style.minHeight = '';
          show();
        }
      });
    }

    function cancelCommand() {
      return act('cancelCommand', 'command-run-status', async () => {
        const c = state.command;
        if (!c || !c.running) throw 'No command is running.';
        // Pressed while the run goes on: an outcome it leaves unknown is then said as cancelled.
        c.running.cancelled = true;
        const answer = await call('terminal_command_cancel', {
          origin: page.origin(), scope: page.scope(), operationId: c.running.operation_id,
        });
        // A run that ended meanwhile has said how it ended.
        if (c.running) say('command-run-status', 'Cancel requested; the run stops at its next check.');
        return answer;
      });
    }

    // The history as a table: when, which command, what happened, the grant; the row of the
    // run just made is marked.
    async function listHistory(picked) {
      const h = await call('terminal_command_history', { origin: page.origin(), scope: page.scope() });
      showHistory(h, picked);
      return h;
    }

    let history = null; // {h, picked}: the history on show
    function showHistory(h, picked) {
      historyShown = true;
      history = { h, picked };
      const deviceId = state.device ? state.device.device_id : null;
      const command = (o) => {
        const literal = literalOf(o.binding.review_digest);
        return literal ? el('code', { text: literal })
          : idElement(o.binding.review_digest, { short: true, label: 'review digest' });
      };
      const list = table([
        { label: 'When', value: (o) => timeElement(o.last_observed_at, 's', { short: true }) },
        { label: 'Command', value: command },
        { label: 'Outcome', value: (o) => observationSentence(o) },
        { label: 'Grant', value: (o) => idElement(o.binding.grant_id, { short: true, label: 'grant id' }) },
        { label: 'Device', value: (o) => deviceOf(o, deviceId) },
      ], h.observations, {
        empty: 'No runs yet.',
        rowData: (o) => ({ grant: o.binding.grant_id }),
      });
      for (const row of list.querySelectorAll('tr[data-grant]')) {
        row.classList.toggle('picked', row.dataset.grant === picked);
      }
      $('command-list').replaceChildren(list);
      say('command-history-status', historySentence(h, deviceId));
      flow.done('history', historySentence(h, deviceId));
    }

    function commandHistory() {
      const last = state.command && state.command.runs[state.command.runs.length - 1];
      return act('commandHistory', 'command-history-status', () => listHistory(last && last.report.grant_id));
    }

    // What the area showed, back after About: the proposal with its runs and last result, the
    // history on show and the status lines.
    const LINES = ['command-status', 'command-run-status', 'command-history-status'];
    page.keeper('commands', {
      save: () => ({
        device_id: state.device && state.device.device_id,
        command: state.command && { ...state.command, running: null },
        history,
        lines: page.lines(LINES),
      }),
      restore(kept) {
        if (!state.device || kept.device_id !== state.device.device_id || state.command) return;
        const c = kept.command;
        if (c) {
          state.command = c;
          flow.done('propose', `Proposed “${c.literal}”.`);
          const last = c.runs[c.runs.length - 1];
          if (last) {
            showResult(last);
            flow.done('run', reportSentence(last.report));
          }
        }
        if (kept.history) showHistory(kept.history.h, kept.history.picked);
        show();
        page.showLines(kept.lines);
      },
    });

    page.on('workspace', () => {
      // A proposal belongs to the device that made it.
      const c = state.command;
      if (c && !c.running && (!state.device || state.device.device_id !== c.device_id)) {
        state.command = null;
        clearResult();
        history = null;
        historyShown = false;
        $('command-list').replaceChildren();
        for (const id of LINES) say(id, '');
        flow.reset('propose');
      }
      if (state.device) flow.done('device', 'Enrolled ' + when(state.device.created_at) + '.');
      else flow.reset('device');
      show();
    });
    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('command-propose', proposeCommand);
    on('command-run', runCommand);
    on('command-cancel', cancelCommand);
    on('command-history', commandHistory);
    clearResult();
    show();
  },
};
