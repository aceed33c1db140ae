// Runbooks: one command of a reviewed runbook step prepared, submitted and approved, its grant
// requested and issued (or a compensation prepared); the granted step executed, cancelled, its
// history read and an interrupted process-result save reviewed and committed; the step's
// observations synced to the audit trail and an interrupted acknowledgement reviewed, committed
// and checked. Each part is a module of runbooks/.
//
// The flow at the top says where the step stands and what comes next, and the card holding the
// next step is marked. Every value a later step needs comes from an earlier answer: the grant
// issued is prefilled in Execution and Audit (with its device and reviewed command, grants.js),
// the receipt of the audited outcome in Compensation.
import { idField, keepRoom, steps } from '../present.js';
import { createGrants } from './runbooks/grants.js';
import { installRunbookPanel } from './runbooks/prepare.js';
import { installGrantRequest } from './runbooks/grant_request.js';
import { installRunbookExecution } from './runbooks/execution.js';
import { installRunbookAudit } from './runbooks/audit.js';

// The card holding each step of the flow.
const CARDS = {
  device: null,
  revision: 'runbook-panel',
  prepare: 'runbook-panel',
  submit: 'runbook-panel',
  approve: 'runbook-panel',
  'grant-request': 'runbook-grant-panel',
  grant: 'runbook-grant-panel',
  execute: 'runbook-run-panel',
  audit: 'runbook-audit-panel',
};

export const area = {
  id: 'runbooks',
  label: 'Runbooks',
  markup: `
    <ol id="runbook-flow" class="flow" aria-label="Running a runbook step"></ol>
    <p id="runbook-flow-next" class="next"></p>
    <section class="card" id="runbook-panel">
      <h3>Step and approval</h3>
      <div class="row fill">
        <label>Runbook <input id="runbook-id" spellcheck="false"></label>
      </div>
      <div class="row">
        <label class="narrow">Revision <input id="runbook-revision" value="1" size="6" inputmode="numeric"></label>
        <button type="button" id="runbook-read" class="quiet">Read revision</button>
      </div>
      <p id="runbook-title" class="muted">Read the revision to see its title and steps.</p>
      <div class="row fill">
        <label>Step <select id="runbook-step"><option value="step-2">step-2</option></select></label>
        <label class="narrow">Command <select id="runbook-command"><option value="0">1</option></select></label>
      </div>
      <div class="row">
        <button type="button" id="runbook-prepare">Prepare</button>
        <button type="button" id="runbook-submit">Submit</button>
        <button type="button" id="runbook-approvals-read" class="quiet">Refresh approvals</button>
      </div>
      <p id="runbook-status" class="status muted"></p>
      <dl class="facts">
        <dt>Request</dt><dd id="runbook-request">—</dd>
        <dt>Command</dt><dd id="runbook-command-id">—</dd>
        <dt>Approvals</dt><dd id="runbook-approvals">—</dd>
        <dt>Session</dt><dd id="runbook-session">—</dd>
      </dl>
      <div class="row fill">
        <label>Reviewer (an independent reviewer's vote) <input id="runbook-reviewer" value="reviewer-1" spellcheck="false"></label>
        <button type="button" id="runbook-approve" class="quiet">Approve</button>
      </div>
      <div id="runbook-votes"></div>
    </section>
    <section class="card" id="runbook-grant-panel">
      <h3>Grant</h3>
      <div class="row fill">
        <label>Review authority (from the approvals) <input id="runbook-authority" spellcheck="false"></label>
      </div>
      <p id="runbook-authority-about" class="muted"></p>
      <div class="row">
        <button type="button" id="runbook-grant-prepare">Prepare grant request</button>
        <button type="button" id="runbook-grant-submit">Submit grant request</button>
      </div>
      <dl class="facts">
        <dt>Request</dt><dd id="runbook-grant-request">—</dd>
        <dt>Grant</dt><dd id="runbook-grant">—</dd>
        <dt>Valid until</dt><dd id="runbook-grant-until">—</dd>
      </dl>
      <p id="runbook-grant-status" class="status muted"></p>
    </section>
    <section class="card" id="runbook-run-panel">
      <h3>Execution</h3>
      <div class="row fill">
        <label>Grant <input id="runbook-run-grant" list="runbook-grants" spellcheck="false" placeholder="the grant issued above"></label>
      </div>
      <p id="runbook-run-about" class="muted"></p>
      <div class="row">
        <button type="button" id="runbook-run-execute">Execute</button>
        <button type="button" id="runbook-run-cancel" class="quiet">Cancel</button>
        <button type="button" id="runbook-run-history" class="quiet">History</button>
      </div>
      <dl id="runbook-run-view" class="facts"></dl>
      <p id="runbook-run-status" class="status muted"></p>
      <dl id="runbook-history" class="facts"></dl>
      <p id="runbook-history-status" class="status muted"></p>
      <div id="runbook-run-recovery" class="recovery" data-needed="no">
        <p class="muted">When History says reconciliation is required, the step's result was left half-saved: Review it, then Commit within two minutes.</p>
        <div class="row">
          <button type="button" id="runbook-run-review" class="quiet">Review</button>
          <button type="button" id="runbook-run-commit" class="quiet">Commit</button>
        </div>
      </div>
    </section>
    <section class="card" id="runbook-audit-panel">
      <h3>Audit of the step</h3>
      <div class="row fill">
        <label>Grant <input id="runbook-audit-grant" list="runbook-grants" spellcheck="false" placeholder="the grant executed above"></label>
      </div>
      <p id="runbook-audit-about" class="muted"></p>
      <div class="row">
        <button type="button" id="runbook-audit-sync">Sync</button>
      </div>
      <dl id="runbook-audit-view" class="facts"></dl>
      <p id="runbook-audit-status" class="status muted"></p>
      <div id="runbook-audit-recovery" class="recovery" data-needed="no">
        <p class="muted">When Sync says reconciliation is required, an acknowledgement was left half-saved: Review it, Commit within two minutes, then Check.</p>
        <div class="row">
          <button type="button" id="runbook-audit-review" class="quiet">Review</button>
          <button type="button" id="runbook-audit-commit" class="quiet">Commit</button>
          <button type="button" id="runbook-audit-check" class="quiet">Check</button>
        </div>
      </div>
    </section>
    <section class="card" id="runbook-compensation-panel">
      <h3>Compensation</h3>
      <p class="muted">A compensating command undoes an executed one: the executed grant and the receipt of its outcome come from the last audit sync; the compensating step is the one picked under Step and approval.</p>
      <p id="runbook-compensation-step" class="muted"></p>
      <div class="row fill">
        <label>Original grant <input id="runbook-grant-id" list="runbook-grants" spellcheck="false"></label>
      </div>
      <div class="row fill">
        <label>Receipt digest <input id="runbook-receipt-digest" spellcheck="false"></label>
      </div>
      <div class="row">
        <button type="button" id="runbook-compensation-prepare" class="quiet">Prepare compensation</button>
      </div>
      <p id="runbook-compensation-status" class="status muted"></p>
    </section>
    <datalist id="runbook-grants"></datalist>`,

  install(page) {
    const { $, state } = page;
    // Digests are too long to show whole at the panel's width.
    idField($('runbook-authority'), 'review authority');
    idField($('runbook-receipt-digest'), 'receipt digest');
    const raw = steps($('runbook-flow'), [
      { id: 'device', label: 'Enrolled device', next: 'sign in and enrol this device (Account and workspace).' },
      { id: 'revision', label: 'Revision', next: 'read the runbook revision and pick a step (Read revision).' },
      { id: 'prepare', label: 'Prepare', next: 'prepare and sign the picked step command (Prepare).' },
      { id: 'submit', label: 'Submit', next: 'submit the signed command to the service (Submit).' },
      { id: 'approve', label: 'Approvals', next: 'wait for the approvals it needs (Refresh approvals), or record a reviewer\'s vote (Approve).' },
      { id: 'grant-request', label: 'Grant request', next: 'prepare the grant request (Prepare grant request, under Grant).' },
      { id: 'grant', label: 'Grant', next: 'submit the grant request for issuance (Submit grant request).' },
      { id: 'execute', label: 'Execute', next: 'run the granted step (Execute, under Execution).' },
      { id: 'audit', label: 'Audit', next: 'send the step\'s record to the audit trail (Sync, under Audit of the step).' },
    ], { finished: 'The step ran and its record is in the audit trail.' });

    // The card holding the next step is marked, so a person scrolled down to it sees it too.
    function mark() {
      const current = CARDS[raw.current];
      for (const id of new Set(Object.values(CARDS))) {
        if (id) $(id).dataset.next = id === current ? 'yes' : 'no';
      }
    }
    const flow = {
      done(id, detail) { raw.done(id, detail); mark(); },
      undo(id, detail) { raw.undo(id, detail); mark(); },
      reset(id) { raw.reset(id); mark(); },
      isDone: (id) => raw.isDone(id),
      saved: () => raw.saved(),
      restore(saved) { raw.restore(saved); mark(); },
      get current() { return raw.current; },
    };

    // What the review authority's digest is. The local service names no real authority: it
    // answers a placeholder of 64 "a"s, which the page says is one rather than show it as a digest.
    const AUTHORITY = 'The digest of the review authority the approvals were cast under, as ' +
      'the service names it; Prepare grant request signs the request under it.';
    const PLACEHOLDER = 'aaaa… is the local service\'s placeholder digest: the stand-in service ' +
      'has no review authority of its own to name. A hosted service names its own here.';
    keepRoom($('runbook-authority-about'), [AUTHORITY, PLACEHOLDER]);
    function describeAuthority() {
      const placeholder = $('runbook-authority').value.trim() === 'a'.repeat(64);
      $('runbook-authority-about').textContent = placeholder ? PLACEHOLDER : AUTHORITY;
    }
    $('runbook-authority').addEventListener('input', describeAuthority);
    describeAuthority();

    const grants = createGrants(page);
    let grantCard = null;
    let execution = null;
    let audit = null;
    const runbook = {
      flow,
      grants,
      // The review authority the approvals name, in its field and said what it is.
      showAuthority(digest) {
        $('runbook-authority').value = digest;
        describeAuthority();
      },
      // A new command was prepared: its grant is still to be asked for.
      commandChanged() { if (grantCard) grantCard.clear(); },
      // The command's approvals no longer meet its quorum (a vote expired) before its grant.
      approvalsLapsed() { if (grantCard) grantCard.lapsed(); },
      // The grant issued here passed its time unused: a new one is to be asked for.
      grantExpired(grant) {
        grants.offer();
        if (grantCard) grantCard.expired(grant);
      },
      // The executed grant is the one to audit, and the Grant card's line says it was used.
      executed(grant) {
        audit.use(grant);
        grantCard.used(grant);
      },
      // The audited outcome's receipt is what a compensation of it names.
      receipted(grant, digest) {
        grants.receipted(grant, digest);
        $('runbook-grant-id').value = grant.grantId;
        $('runbook-receipt-digest').value = digest;
      },
    };
    const panel = installRunbookPanel(page, runbook);
    grantCard = installGrantRequest(page, runbook, panel);
    execution = installRunbookExecution(page, runbook);
    audit = installRunbookAudit(page, runbook);
    grants.on((grant) => {
      execution.use(grant);
      audit.use(grant);
    });

    // Another workspace or account: its own remembered grants, the latest prefilled.
    let shownFor = null;
    page.on('workspace', () => {
      if (state.device) flow.done('device', 'Device ' + state.device.device_id);
      else flow.reset('device');
      const key = JSON.stringify([page.origin(), page.scope(), state.account && state.account.id]);
      if (key === shownFor) return;
      shownFor = key;
      grants.forget();
      const last = state.account ? grants.last() : null;
      execution.use(last);
      audit.use(last);
      $('runbook-grant-id').value = last && last.receiptDigest ? last.grantId : '';
      $('runbook-receipt-digest').value = last && last.receiptDigest ? last.receiptDigest : '';
      // Where the remembered grant stands now, read as soon as someone is signed in: one the
      // service no longer holds is taken out of the cards, which say so (a failed read leaves it
      // as remembered).
      if (last) {
        grants.refresh(last.grantId).then((grant) => {
          const gone = grant.state === 'unknown';
          execution[gone ? 'gone' : 'describeAgain'](grant);
          audit[gone ? 'gone' : 'describeAgain'](grant);
        }, () => {});
      }
    });
    // What the area showed, back after About: every card's results, the fields a person filled
    // and where the flow stands.
    const LINES = ['runbook-status', 'runbook-grant-status', 'runbook-compensation-status'];
    page.keeper('runbooks', {
      save: () => ({
        device: state.device && state.device.device_id,
        flow: flow.saved(),
        panel: panel.saved(),
        grant: grantCard.saved(),
        execution: execution.saved(),
        audit: audit.saved(),
        compensation: [$('runbook-grant-id').value, $('runbook-receipt-digest').value],
        lines: page.lines(LINES),
      }),
      restore(kept) {
        if (!state.device || kept.device !== state.device.device_id) return;
        panel.restore(kept.panel);
        grantCard.restore(kept.grant);
        execution.restore(kept.execution);
        audit.restore(kept.audit);
        [$('runbook-grant-id').value, $('runbook-receipt-digest').value] = kept.compensation;
        page.showLines(kept.lines);
        flow.restore(kept.flow);
      },
    });
    mark();

    return { runbookAudit: audit, runbookExecution: execution };
  },
};
