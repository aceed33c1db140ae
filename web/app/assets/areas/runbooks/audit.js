// The runbook audit panel: delivers the observations of one executed runbook step to the service's
// audit trail (Sync, repeated while the summary says `more`), and reviews, commits and checks an
// interrupted acknowledgement of its delivery record.
//
// `page` is the page context (page.js); this module uses {state, call, act, say, origin, scope}.
// The selection comes from the grant, device and reviewed command the user types or the Runbook
// panel last prepared.

const $ = (id) => document.getElementById(id);
// A sync delivers at most six observations; a few rounds are plenty.
const MAX_ROUNDS = 8;

export function installRunbookAudit(page) {
  // receipts: grant id -> the digest of the process receipt last shown for it.
  const audit = { summary: null, review: null, check: null, receipts: {} };
  page.state.runbookAudit = audit;

  // The HistorySelection of the panel: the command is the reviewed command's GrantSelection as
  // JSON, prefilled from the Runbook panel's grant preparation when there is one.
  function selection() {
    const grantId = $('runbook-audit-grant').value.trim();
    const deviceId = $('runbook-audit-device').value.trim();
    let command;
    try {
      command = JSON.parse($('runbook-audit-command').value || 'null');
    } catch (e) {
      throw 'The reviewed command is not valid JSON.';
    }
    if (!grantId || !deviceId || !command) throw 'Name the grant, the device and the reviewed command.';
    return { device_id: deviceId, grant_id: grantId, command };
  }
  const args = (chosen) => ({ origin: page.origin(), scope: page.scope(), selection: chosen });

  // A receipt already shown for the grant is the one the service held before this sync: the
  // outcome posted again was a duplicate.
  function showSummary(s) {
    audit.summary = s;
    let receipt = '';
    if (s.process_receipt) {
      const digest = s.process_receipt.digest;
      const held = audit.receipts[s.grant_id] === digest;
      audit.receipts[s.grant_id] = digest;
      receipt = ` · process outcome ${held ? 'already ' : ''}receipted ${digest.slice(0, 12)}…`;
    }
    $('runbook-audit-view').textContent =
      `${s.delivered_sequence}/${s.journal_events} delivered · ${s.delivered} accepted · ` +
      `${s.duplicates} duplicate` + (s.quarantined ? ' · quarantined by the service' : '') + receipt;
  }

  // Sync: called again while observations remain; a quarantined summary is a result.
  function sync() {
    return page.act('runbookAuditSync', 'runbook-audit-status', async () => {
      const chosen = selection();
      let summary = null;
      for (let round = 0; round < MAX_ROUNDS; round++) {
        summary = await page.call('terminal_runbook_sync_audit', args(chosen));
        showSummary(summary);
        if (!summary.more) break;
      }
      page.say('runbook-audit-status',
        summary.quarantined ? 'The service quarantined this journal; nothing more is sent.'
          : summary.more ? 'Observations remain; sync again.' : 'Every observation is delivered.',
        !summary.quarantined);
      return summary;
    });
  }

  function review() {
    return page.act('runbookAuditReview', 'runbook-audit-status', async () => {
      const r = await page.call('terminal_runbook_audit_reconcile_review', args(selection()));
      audit.review = r;
      const previous = r.previous_pointer ? r.previous_pointer.delivered_sequence : 0;
      $('runbook-audit-view').textContent =
        `pending ${r.pending_pointer.delivered_sequence} after ${previous} · reviewed at ${r.reviewed_at}` +
        ` · ${r.reconciliation_digest.slice(0, 16)}…`;
      page.say('runbook-audit-status', 'Reviewed. Commit within two minutes to finish it.');
      return r;
    });
  }

  function commit() {
    return page.act('runbookAuditCommit', 'runbook-audit-status', async () => {
      if (!audit.review) throw 'Review the interrupted acknowledgement first.';
      const chosen = selection();
      const receipt = await page.call('terminal_runbook_audit_reconcile_commit', {
        origin: page.origin(),
        scope: page.scope(),
        selection: {
          history: chosen,
          reviewed_at: audit.review.reviewed_at,
          reconciliation_digest: audit.review.reconciliation_digest,
        },
      });
      audit.review = null;
      page.say('runbook-audit-status', 'The acknowledgement is committed.');
      return receipt;
    });
  }

  function check() {
    return page.act('runbookAuditCheck', 'runbook-audit-status', async () => {
      const r = await page.call('terminal_runbook_audit_reconcile_check', args(selection()));
      audit.check = r;
      $('runbook-audit-view').textContent =
        `committed ${r.pointer.delivered_sequence} · ${r.pointer_digest.slice(0, 16)}…`;
      page.say('runbook-audit-status', 'The committed record matches the service.');
      return r;
    });
  }

  $('runbook-audit-sync').addEventListener('click', () => { sync(); });
  $('runbook-audit-review').addEventListener('click', () => { review(); });
  $('runbook-audit-commit').addEventListener('click', () => { commit(); });
  $('runbook-audit-check').addEventListener('click', () => { check(); });
  return { sync, review, commit, check };
}
