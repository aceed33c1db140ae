// The runbook execution panel: runs one granted runbook step (Execute, each with a fresh operation
// id), cancels the running one, reads the step's history, and reviews and commits an interrupted
// process-proof commit.
//
// `page` is the page context (page.js); this module uses {state, call, act, say, origin, scope,
// uuid4}. The selection is the grant, the device and the reviewed command (the GrantSelection as
// JSON) the user types. After a failed Execute the panel reads History again: the step may have
// run all the same.

const $ = (id) => document.getElementById(id);

export function installRunbookExecution(page) {
  const run = { operationId: null, report: null, history: null, review: null };
  page.state.runbookExecution = run;

  function history() {
    const grantId = $('runbook-run-grant').value.trim();
    const deviceId = $('runbook-run-device').value.trim();
    let command;
    try {
      command = JSON.parse($('runbook-run-command').value || 'null');
    } catch (e) {
      throw 'The reviewed command is not valid JSON.';
    }
    if (!grantId || !deviceId || !command) throw 'Name the grant, the device and the reviewed command.';
    return { device_id: deviceId, grant_id: grantId, command };
  }
  const args = (selection) => ({ origin: page.origin(), scope: page.scope(), selection });

  function showReport(r) {
    run.report = r;
    const parts = [r.outcome, r.code];
    if (r.exit_code !== null && r.exit_code !== undefined) parts.push(`exit ${r.exit_code}`);
    if (typeof r.public_output === 'string') parts.push(JSON.stringify(r.public_output));
    $('runbook-run-view').textContent = parts.join(' · ');
  }

  function showHistory(h) {
    run.history = h;
    const o = h.observation;
    $('runbook-run-view').textContent =
      `service ${h.server_state}` + (o ? ` · journal ${o.phase}` : ' · no local journal') +
      (h.process_proof ? ` · proof ${h.process_proof.outcome.report.outcome}` : '');
  }

  function readHistory() {
    return page.act('runbookRunHistory', 'runbook-run-status', async () => {
      const h = await page.call('terminal_runbook_history', args(history()));
      showHistory(h);
      page.say('runbook-run-status', 'History read.');
      return h;
    });
  }

  function execute() {
    return page.act('runbookRunExecute', 'runbook-run-status', async () => {
      const chosen = history();
      run.operationId = page.uuid4();
      try {
        const response = await page.call('terminal_runbook_execute',
          args({ operation_id: run.operationId, ...chosen }));
        showReport(response.report);
        page.say('runbook-run-status', response.report.outcome === 'unknown'
          ? 'The outcome is unknown; settle it through History.' : 'The step ran.',
          response.report.outcome !== 'unknown');
        return response;
      } catch (e) {
        // The step may have run even though the answer failed.
        readHistory();
        throw e;
      } finally {
        run.operationId = null;
      }
    });
  }

  function cancel() {
    return page.act('runbookRunCancel', 'runbook-run-status', async () => {
      if (!run.operationId) throw 'No execution is running.';
      const r = await page.call('terminal_runbook_cancel', {
        origin: page.origin(), scope: page.scope(), operationId: run.operationId });
      page.say('runbook-run-status', 'Cancel requested.');
      return r;
    });
  }

  function review() {
    return page.act('runbookRunReview', 'runbook-run-status', async () => {
      const r = await page.call('terminal_runbook_process_reconcile_review', args(history()));
      run.review = r;
      $('runbook-run-view').textContent =
        `${r.storage_state} · ${r.process_proof.outcome.report.outcome} · reviewed at ` +
        `${r.reviewed_at} · ${r.reconciliation_digest.slice(0, 16)}…`;
      page.say('runbook-run-status', 'Reviewed. Commit within two minutes to finish it.');
      return r;
    });
  }

  function commit() {
    return page.act('runbookRunCommit', 'runbook-run-status', async () => {
      if (!run.review) throw 'Review the interrupted result first.';
      const receipt = await page.call('terminal_runbook_process_reconcile_commit', args({
        history: history(),
        reviewed_at: run.review.reviewed_at,
        reconciliation_digest: run.review.reconciliation_digest,
      }));
      run.review = null;
      page.say('runbook-run-status', 'The process result is committed.');
      return receipt;
    });
  }

  $('runbook-run-execute').addEventListener('click', () => { execute(); });
  $('runbook-run-cancel').addEventListener('click', () => { cancel(); });
  $('runbook-run-history').addEventListener('click', () => { readHistory(); });
  $('runbook-run-review').addEventListener('click', () => { review(); });
  $('runbook-run-commit').addEventListener('click', () => { commit(); });
  return { execute, cancel, history: readHistory, review, commit };
}
