// Commands: one of the three literals proposed for the page's session (the proposal signed by
// this device and recorded by the service), the review entry the service made of it, the exact
// reviewed revision run, the running one cancelled, and the command history.

export const area = {
  id: 'commands',
  label: 'Commands',
  markup: `
    <section class="card" id="commands-panel">
      <div class="row fill">
        <label>Literal <select id="command-literal">
          <option>Orvex Ruvidir</option><option>ORVEX_REVIEW_READY</option><option>ORVEX_REVIEW_OK</option>
        </select></label>
      </div>
      <div class="row">
        <button type="button" id="command-propose">Propose</button>
        <button type="button" id="command-run">Run</button>
        <button type="button" id="command-cancel" class="quiet">Cancel</button>
        <button type="button" id="command-history" class="quiet">History</button>
      </div>
      <dl class="facts">
        <dt>Review</dt><dd id="command-review">—</dd>
        <dt>Result</dt><dd id="command-result">—</dd>
      </dl>
      <ol id="command-list" class="recordings"></ol>
      <p id="command-status" class="status muted"></p>
    </section>`,

  install(page) {
    const { $, state, act, say, call } = page;

    // Proposes the chosen literal for this device's session, has the service record the signed
    // request and shows the review entry it made of it. The exact selection is kept for Run.
    function proposeCommand() {
      return act('proposeCommand', 'command-status', async () => {
        if (!state.session) await page.registerSession();
        const ref = page.reference();
        const chosen = {
          proposal_id: page.uuid4(),
          revision: 1,
          previous_digest: null,
          literal: $('command-literal').value,
          timeout_seconds: 5,
          output_limit_bytes: 64,
        };
        const signed = await call('terminal_proposal_prepare', {
          origin: ref.origin, scope: ref.scope, deviceId: ref.device_id, sessionId: ref.session_id,
          selection: chosen,
        });
        await page.serviceJson('POST', page.scopePath() + '/proposal-requests', signed);
        const { entry } = await page.serviceJson('GET',
          `${page.scopePath()}/proposals/${chosen.proposal_id}/revisions/1`);
        state.command = {
          entry,
          selection: { device_id: ref.device_id, proposal_id: chosen.proposal_id, revision: 1, review_digest: entry.digest },
          running: null,
        };
        $('command-review').textContent =
          `printf ${entry.record.proposal.argv.map((a) => JSON.stringify(a)).join(' ')} · ${entry.status} · ${entry.digest.slice(0, 12)}…`;
        say('command-status', 'Proposal reviewed.');
        return entry;
      });
    }

    function runCommand() {
      return act('runCommand', 'command-status', async () => {
        if (!state.command) throw 'Propose a command first.';
        const selection = { operation_id: page.uuid4(), ...state.command.selection };
        state.command.running = selection.operation_id;
        $('command-result').textContent = '…';
        try {
          const report = await call('terminal_command_execute', { origin: page.origin(), scope: page.scope(), selection });
          $('command-result').textContent = `${report.outcome} · ${report.code} · exit ${report.exit_code ?? '—'}` +
            (report.public_output === null ? '' : ` · ${report.public_output}`);
          say('command-status', report.outcome === 'succeeded' ? 'Command ran.' : 'Command reported.', report.outcome === 'succeeded');
          return report;
        } catch (e) {
          $('command-result').textContent = '—';
          throw e;
        } finally {
          state.command.running = null;
        }
      });
    }

    function cancelCommand() {
      return act('cancelCommand', 'command-status', async () => {
        if (!state.command || !state.command.running) throw 'No command is running.';
        const answer = await call('terminal_command_cancel', {
          origin: page.origin(), scope: page.scope(), operationId: state.command.running,
        });
        say('command-status', 'Cancel requested.');
        return answer;
      });
    }

    function commandHistory() {
      return act('commandHistory', 'command-status', async () => {
        const h = await call('terminal_command_history', { origin: page.origin(), scope: page.scope() });
        const list = $('command-list');
        list.replaceChildren();
        for (const o of h.observations) {
          const item = document.createElement('li');
          item.textContent = `${o.outcome} · ${o.phase} · exit ${o.exit_code ?? '—'} · ${o.binding.grant_id}`;
          list.append(item);
        }
        say('command-status', `${h.observations.length} command${h.observations.length === 1 ? '' : 's'}` +
          (h.more ? ', more not shown' : '') + (h.integrity_errors ? `, ${h.integrity_errors} unreadable` : '') + '.');
        return h;
      });
    }

    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('command-propose', proposeCommand);
    on('command-run', runCommand);
    on('command-cancel', cancelCommand);
    on('command-history', commandHistory);
  },
};
