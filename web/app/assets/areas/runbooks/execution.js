// The Execution card of the Runbooks area: runs one granted runbook step (Execute, each with a
// fresh operation id), cancels the running one, reads the step's history, and reviews and
// commits a process result whose saving was interrupted.
//
// `page` is the page context (page.js); `runbook` the area's shared parts (runbooks.js: the
// flow, the grants). The grant is the one issued in the Grant card, prefilled, or another a
// person names by its id; the device and the reviewed command come with it (grants.js). After a
// failed Execute the card reads History again: the step may have run all the same.
import { el, idElement, keepRoom, when } from '../../present.js';
import { GRANT_GONE, STATES, grantExpired, keyedFacts, needsReconciliation, stateNow } from './grants.js';

// How long a review holds for its commit, in seconds.
const REVIEW_HOLDS = 120;

// "succeeded, exit code 0": a run's outcome as a person reads it.
export function outcomeText(report) {
  const parts = [String(report.outcome).replace(/_/g, ' ')];
  if (report.exit_code !== null && report.exit_code !== undefined) parts.push(`exit code ${report.exit_code}`);
  else if (report.outcome === 'unknown' && report.code) parts.push(String(report.code).replace(/_/g, ' '));
  return parts.join(', ');
}

const output = (report) => (typeof report.public_output === 'string' ? `"${report.public_output}"` : null);

// The time of a process result's last journal event (seconds), if it has one.
function finishedAt(proof) {
  const journal = proof && proof.outcome && proof.outcome.journal;
  const last = Array.isArray(journal) ? journal[journal.length - 1] : null;
  return last && last.data && typeof last.data.at === 'number' ? when(last.data.at) : null;
}

// The rows of a run's report and of the step's history, there ("—") before there is an answer,
// so an answer moves nothing under them.
const RUN_FACTS = [['outcome', 'Outcome'], ['output', 'Output'], ['finished', 'Finished'],
  ['consumption', 'Consumption'], ['operation', 'Operation']];
const HISTORY_FACTS = [['service', 'Service'], ['journal', 'This device'], ['result', 'Result']];

export function installRunbookExecution(page, runbook) {
  const { $ } = page;
  const { flow, grants } = runbook;
  // shown: the report and history on show, and the grant they are of.
  const run = { operationId: null, report: null, history: null, review: null, grant: null,
    shown: { grantId: null, response: null, history: null } };
  page.state.runbookExecution = run;

  const args = (selection) => ({ origin: page.origin(), scope: page.scope(), selection });
  keepRoom($('runbook-run-status'), [GRANT_GONE, grantExpired({ expiresAt: Date.now() / 1000 })]);

  // The grant on show, described again when its time passes unused: it then reads as expired,
  // with nothing clicked, and the flow goes back to asking for a new one.
  let expiry = null;
  // Execute looks like the step to take only while the card names a grant that can still run;
  // otherwise it is a quiet button (it still answers why it cannot run).
  function lookReady() {
    $('runbook-run-execute').classList.toggle('quiet', !run.grant || stateNow(run.grant) !== 'issued');
  }

  function showGrant(grant) {
    run.grant = grant;
    $('runbook-run-about').replaceChildren(grants.describe(grant));
    clearTimeout(expiry);
    expiry = null;
    if (stateNow(grant) === 'expired') runbook.grantExpired(grant);
    else if (grant.state === 'issued' && grant.expiresAt) {
      const left = Math.min(grant.expiresAt * 1000 - Date.now(), 2 ** 31 - 1);
      expiry = setTimeout(() => { if (run.grant === grant) showGrant(grant); }, left + 100);
    }
    lookReady();
  }

  // The grant named in the card, with its device and reviewed command.
  async function chosen() {
    const grant = await grants.resolve($('runbook-run-grant').value);
    if (run.grant !== grant) showGrant(grant);
    return grant;
  }

  // The results on show belong to one grant; another grant makes them stale.
  function clearResults() {
    run.report = null;
    run.history = null;
    run.shown = { grantId: null, response: null, history: null };
    keyedFacts($('runbook-run-view'), RUN_FACTS.map(([key, term]) => [key, term, null]));
    keyedFacts($('runbook-history'), HISTORY_FACTS.map(([key, term]) => [key, term, null]));
    page.say('runbook-run-status', '');
    page.say('runbook-history-status', '');
    hint(null);
  }

  function resultsOf(grantId) {
    if (run.shown.grantId !== grantId) {
      clearResults();
      run.shown.grantId = grantId;
    }
    return run.shown;
  }

  function showReport(response, grantId) {
    const r = response.report;
    run.report = r;
    resultsOf(grantId).response = response;
    keyedFacts($('runbook-run-view'), [
      ['outcome', 'Outcome', outcomeText(r)],
      ['output', 'Output', output(r)],
      ['finished', 'Finished', finishedAt(response.process_proof)],
      ['consumption', 'Consumption', r.consumption_id ? idElement(r.consumption_id, { short: true, label: 'consumption id' }) : null],
      ['operation', 'Operation', idElement(r.operation_id, { short: true, label: 'operation id' })],
    ]);
  }

  function showHistory(h) {
    run.history = h;
    resultsOf(h.grant_id).history = h;
    const o = h.observation;
    const report = h.process_proof && h.process_proof.outcome && h.process_proof.outcome.report;
    keyedFacts($('runbook-history'), [
      ['service', 'Service', STATES[h.server_state] || h.server_state],
      ['journal', 'This device', o
        ? el('span', {}, `journal ${String(o.phase).replace(/_/g, ' ')}, ${o.event_count} of 6 events, last `, when(o.last_recorded_at))
        : 'no journal of this step'],
      ['result', 'Result', report ? outcomeText(report) + (output(report) ? ', printed ' + output(report) : '') : 'none kept yet'],
    ]);
    if (run.grant && h.grant_id === run.grant.grantId) {
      run.grant.state = h.server_state;
      showGrant(run.grant);
    }
    if (h.server_state === 'consumed' && report) flow.done('execute', outcomeText(report));
  }

  // A history or review that answers "Reconciliation is required." shows where to go on.
  function hint(outcome) {
    $('runbook-run-recovery').dataset.needed = outcome && !outcome.ok && needsReconciliation(outcome.error) ? 'yes' : 'no';
  }

  async function readHistory() {
    const value = await page.act('runbookRunHistory', 'runbook-history-status', async () => {
      const grant = await chosen();
      resultsOf(grant.grantId);
      const h = await page.call('terminal_runbook_history', args(grants.selection(grant)));
      showHistory(h);
      page.say('runbook-history-status', 'History read.');
      return h;
    });
    hint(page.outcomes.runbookRunHistory);
    return value;
  }

  function execute() {
    const button = $('runbook-run-execute');
    return page.act('runbookRunExecute', 'runbook-run-status', async () => {
      const grant = await chosen();
      if (grant.state === 'unknown') throw GRANT_GONE;
      if (stateNow(grant) === 'expired') throw grantExpired(grant);
      if (run.operationId) throw 'This step is already running.';
      resultsOf(grant.grantId);
      run.operationId = page.uuid4();
      button.disabled = true;
      try {
        const response = await page.call('terminal_runbook_execute',
          args({ operation_id: run.operationId, ...grants.selection(grant) }));
        showReport(response, grant.grantId);
        const known = response.report.outcome !== 'unknown';
        page.say('runbook-run-status', known
          ? 'The step ran.' : 'The outcome is unknown; settle it through History.', known);
        grant.state = 'consumed';
        showGrant(grant);
        if (known) flow.done('execute', outcomeText(response.report));
        runbook.executed(grant);
        // The step synchronised the workspace policy itself: the account's line reads it again.
        page.emit('policy-read');
        return response;
      } catch (e) {
        // The step may have run even though the answer failed.
        readHistory();
        throw e;
      } finally {
        run.operationId = null;
        button.disabled = false;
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
      const grant = await chosen();
      const r = await page.call('terminal_runbook_process_reconcile_review', args(grants.selection(grant)));
      run.review = { ...r, grant };
      const report = r.process_proof && r.process_proof.outcome && r.process_proof.outcome.report;
      keyedFacts($('runbook-run-view'), [
        ['kept', 'Kept', r.storage_state === 'pending_linked'
          ? 'saved, its pending copy still to be removed' : 'saved as pending, not yet committed'],
        ['outcome', 'Outcome', report ? outcomeText(report) : null],
        ['output', 'Output', report ? output(report) : null],
        ['reviewed', 'Reviewed', el('span', {}, when(r.reviewed_at), '; commit by ', when(r.reviewed_at + REVIEW_HOLDS))],
        ['digest', 'Review', idElement(r.reconciliation_digest, { short: true, label: 'review digest' })],
      ]);
      page.say('runbook-run-status', 'Reviewed. Commit within two minutes to finish it.');
      return r;
    });
  }

  function commit() {
    return page.act('runbookRunCommit', 'runbook-run-status', async () => {
      if (!run.review) throw 'Review the interrupted result first.';
      const receipt = await page.call('terminal_runbook_process_reconcile_commit', args({
        history: grants.selection(run.review.grant),
        reviewed_at: run.review.reviewed_at,
        reconciliation_digest: run.review.reconciliation_digest,
      }));
      run.review = null;
      hint(null);
      page.say('runbook-run-status', 'The process result is committed.');
      return receipt;
    });
  }

  // A grant named by hand is shown once it is known; the results of another grant go.
  $('runbook-run-grant').addEventListener('change', () => {
    run.grant = null;
    lookReady();
    $('runbook-run-about').textContent = '';
    if ($('runbook-run-grant').value.trim() !== run.shown.grantId) clearResults();
    if ($('runbook-run-grant').value.trim()) {
      page.act('runbookRunGrant', 'runbook-run-status', async () => showGrant(await grants.refresh($('runbook-run-grant').value)));
    }
  });
  $('runbook-run-execute').addEventListener('click', () => { execute(); });
  $('runbook-run-cancel').addEventListener('click', () => { cancel(); });
  $('runbook-run-history').addEventListener('click', () => { readHistory(); });
  $('runbook-run-review').addEventListener('click', () => { review(); });
  $('runbook-run-commit').addEventListener('click', () => { commit(); });

  // A grant to work on (or none): this page's grant just issued, or the one it remembered. The
  // results of another grant are stale and go.
  function use(grant) {
    $('runbook-run-grant').value = grant ? grant.grantId : '';
    if (!grant || grant.grantId !== run.shown.grantId) clearResults();
    if (grant) showGrant(grant);
    else {
      run.grant = null;
      lookReady();
      $('runbook-run-about').textContent = '';
    }
  }

  // The grant named in the card, described again as it stands now.
  function describeAgain(grant) {
    if ($('runbook-run-grant').value === grant.grantId) showGrant(grant);
  }

  // The remembered grant filled in turned out to be one the service no longer holds: the card
  // names none and says why.
  function gone(grant) {
    if ($('runbook-run-grant').value !== grant.grantId) return;
    use(null);
    $('runbook-run-about').replaceChildren(grants.goneLine(grant));
  }

  // What the card shows, kept and back (About and back).
  const LINES = ['runbook-run-status', 'runbook-history-status'];
  function saved() {
    return { grant: $('runbook-run-grant').value, shown: run.shown, lines: page.lines(LINES),
      recovery: $('runbook-run-recovery').dataset.needed };
  }

  function restore(kept) {
    $('runbook-run-grant').value = kept.grant;
    if (kept.grant) grants.resolve(kept.grant).then(describeAgain, () => {});
    const { grantId, response, history } = kept.shown;
    if (response) showReport(response, grantId);
    if (history) showHistory(history);
    page.showLines(kept.lines);
    $('runbook-run-recovery').dataset.needed = kept.recovery === 'yes' ? 'yes' : 'no';
  }

  clearResults();
  lookReady();

  return { execute, cancel, history: readHistory, review, commit, use, describeAgain, gone, saved, restore };
}
