// Runbooks: one command of a reviewed runbook step prepared, submitted and approved, its grant
// requested (or a compensation prepared); a granted step executed, cancelled, its history read
// and an interrupted process-proof commit reviewed and committed; a step's observations synced
// to the audit trail and an interrupted acknowledgement reviewed, committed and checked. Each
// part is a module of runbooks/.
import { installRunbookPanel } from './runbooks/prepare.js';
import { installRunbookExecution } from './runbooks/execution.js';
import { installRunbookAudit } from './runbooks/audit.js';

export const area = {
  id: 'runbooks',
  label: 'Runbooks',
  markup: `
    <section class="card" id="runbook-panel">
      <h3>Prepare and approve</h3>
      <div class="row fill">
        <input id="runbook-id" aria-label="Runbook" spellcheck="false">
        <input id="runbook-revision" aria-label="Revision" value="1" size="3">
        <input id="runbook-step" aria-label="Step" value="step-2" size="8" spellcheck="false">
        <input id="runbook-command" aria-label="Command index" value="0" size="3">
      </div>
      <div class="row">
        <button type="button" id="runbook-prepare">Prepare</button>
        <button type="button" id="runbook-submit">Submit</button>
        <input id="runbook-reviewer" aria-label="Reviewer" value="reviewer-1" size="10">
        <button type="button" id="runbook-approve" class="quiet">Approve</button>
      </div>
      <div class="row">
        <input id="runbook-authority" aria-label="Authority digest" placeholder="authority digest" spellcheck="false">
        <button type="button" id="runbook-grant-prepare" class="quiet">Prepare grant request</button>
        <button type="button" id="runbook-grant-submit" class="quiet">Submit grant request</button>
      </div>
      <div class="row">
        <input id="runbook-grant-id" aria-label="Original grant" placeholder="original grant id" spellcheck="false">
        <input id="runbook-receipt-digest" aria-label="Receipt digest" placeholder="receipt digest" spellcheck="false">
        <button type="button" id="runbook-compensation-prepare" class="quiet">Prepare compensation</button>
      </div>
      <dl class="facts">
        <dt>Request</dt><dd id="runbook-request">—</dd>
        <dt>Command</dt><dd id="runbook-command-id">—</dd>
        <dt>Approvals</dt><dd id="runbook-approvals">—</dd>
      </dl>
      <p id="runbook-status" class="status muted"></p>
    </section>
    <section class="card" id="runbook-run-panel">
      <h3>Execution</h3>
      <div class="row fill">
        <input id="runbook-run-grant" aria-label="Grant" placeholder="grant id" spellcheck="false">
        <input id="runbook-run-device" aria-label="Device" placeholder="device id" spellcheck="false">
        <input id="runbook-run-command" aria-label="Reviewed command" placeholder="reviewed command (JSON)" spellcheck="false">
      </div>
      <div class="row">
        <button type="button" id="runbook-run-execute">Execute</button>
        <button type="button" id="runbook-run-cancel" class="quiet">Cancel</button>
        <button type="button" id="runbook-run-history" class="quiet">History</button>
        <button type="button" id="runbook-run-review" class="quiet">Review</button>
        <button type="button" id="runbook-run-commit" class="quiet">Commit</button>
      </div>
      <pre id="runbook-run-view" class="facts">—</pre>
      <p id="runbook-run-status" class="status muted"></p>
    </section>
    <section class="card" id="runbook-audit-panel">
      <h3>Audit of a step</h3>
      <div class="row fill">
        <input id="runbook-audit-grant" aria-label="Grant" placeholder="grant id" spellcheck="false">
        <input id="runbook-audit-device" aria-label="Device" placeholder="device id" spellcheck="false">
        <input id="runbook-audit-command" aria-label="Reviewed command" placeholder="reviewed command (JSON)" spellcheck="false">
      </div>
      <div class="row">
        <button type="button" id="runbook-audit-sync">Sync</button>
        <button type="button" id="runbook-audit-review" class="quiet">Review</button>
        <button type="button" id="runbook-audit-commit" class="quiet">Commit</button>
        <button type="button" id="runbook-audit-check" class="quiet">Check</button>
      </div>
      <pre id="runbook-audit-view" class="facts">—</pre>
      <p id="runbook-audit-status" class="status muted"></p>
    </section>`,
  install(page) {
    installRunbookPanel(page);
    return {
      runbookAudit: installRunbookAudit(page),
      runbookExecution: installRunbookExecution(page),
    };
  },
};
