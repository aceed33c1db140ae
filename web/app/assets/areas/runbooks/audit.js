// The Audit card of the Runbooks area: delivers the observations of one executed runbook step to
// the service's audit trail (Sync, repeated while the summary says `more`), and reviews, commits
// and checks an acknowledgement of its delivery record whose saving was interrupted.
//
// `page` is the page context (page.js); `runbook` the area's shared parts (runbooks.js: the
// flow, the grants). The grant is the one last executed, prefilled, or another a person names
// by its id; the device and the reviewed command come with it (grants.js).
import { count, el, idElement, when } from '../../present.js';
import { keyedFacts, needsReconciliation } from './grants.js';

// A sync delivers at most six observations; a few rounds are plenty.
const MAX_ROUNDS = 8;
const REVIEW_HOLDS = 120;

export function installRunbookAudit(page, runbook) {
  const { $ } = page;
  const { flow, grants } = runbook;
  // receipts: grant id -> the digest of the process receipt last shown for it.
  // shown: the sync on show and the grant it is of.
  const audit = { summary: null, review: null, check: null, receipts: {}, grant: null,
    shown: { grantId: null, summary: null, rounds: 0, held: false } };
  page.state.runbookAudit = audit;

  const args = (selection) => ({ origin: page.origin(), scope: page.scope(), selection });

  function showGrant(grant) {
    audit.grant = grant;
    $('runbook-audit-about').replaceChildren(grants.describe(grant));
  }

  async function chosen() {
    const grant = await grants.resolve($('runbook-audit-grant').value);
    if (audit.grant !== grant) showGrant(grant);
    return grant;
  }

  // A receipt already shown for the grant is the one the service held before this sync: the
  // outcome posted again was a duplicate.
  function showSummary(s, rounds) {
    const held = Boolean(s.process_receipt) && audit.receipts[s.grant_id] === s.process_receipt.digest;
    if (s.process_receipt) audit.receipts[s.grant_id] = s.process_receipt.digest;
    renderSummary(s, rounds, held);
  }

  // The results on show belong to one grant; another grant makes them stale.
  function clearResults() {
    audit.summary = null;
    audit.shown = { grantId: null, summary: null, rounds: 0, held: false };
    keyedFacts($('runbook-audit-view'), [['delivered', 'Delivered', null], ['this-sync', 'This sync', null],
      ['receipt', 'Process outcome', null]]);
    page.say('runbook-audit-status', '');
    hint(null);
  }

  function renderSummary(s, rounds, held) {
    audit.summary = s;
    if (audit.shown.grantId !== s.grant_id) clearResults();
    audit.shown = { grantId: s.grant_id, summary: s, rounds, held };
    let receipt = s.quarantined ? 'none: the service quarantined this journal' : 'not yet';
    if (s.process_receipt) {
      receipt = el('span', {}, held ? 'already receipted ' : 'receipted ',
        idElement(s.process_receipt.digest, { short: true, label: 'receipt digest' }));
    }
    keyedFacts($('runbook-audit-view'), [
      ['delivered', 'Delivered', `${s.delivered_sequence} of ${count(s.journal_events, 'observation')}`],
      ['this-sync', 'This sync', `${s.delivered} accepted, ${count(s.duplicates, 'duplicate')}` +
        (rounds > 1 ? ` in ${rounds} rounds` : '')],
      ['receipt', 'Process outcome', receipt],
    ]);
  }

  function hint(outcome) {
    $('runbook-audit-recovery').dataset.needed = outcome && !outcome.ok && needsReconciliation(outcome.error) ? 'yes' : 'no';
  }

  // Sync: called again while observations remain; a quarantined summary is a result.
  async function sync() {
    const value = await page.act('runbookAuditSync', 'runbook-audit-status', async () => {
      const grant = await chosen();
      if (audit.shown.grantId !== grant.grantId) {
        clearResults();
        audit.shown.grantId = grant.grantId;
      }
      const chosenSelection = grants.selection(grant);
      let summary = null;
      let rounds = 0;
      while (rounds < MAX_ROUNDS) {
        summary = await page.call('terminal_runbook_sync_audit', args(chosenSelection));
        rounds += 1;
        showSummary(summary, rounds);
        if (!summary.more) break;
      }
      page.say('runbook-audit-status',
        summary.quarantined ? 'The service quarantined this journal; nothing more is sent.'
          : summary.more ? 'Observations remain; sync again.' : 'Every observation is delivered.',
        !summary.quarantined);
      if (!summary.more && !summary.quarantined) flow.done('audit', `${summary.delivered_sequence} observations delivered`);
      if (summary.process_receipt) runbook.receipted(grant, summary.process_receipt.digest);
      return summary;
    });
    hint(page.outcomes.runbookAuditSync);
    return value;
  }

  function review() {
    return page.act('runbookAuditReview', 'runbook-audit-status', async () => {
      const grant = await chosen();
      const r = await page.call('terminal_runbook_audit_reconcile_review', args(grants.selection(grant)));
      audit.review = { ...r, grant };
      const previous = r.previous_pointer ? r.previous_pointer.delivered_sequence : 0;
      keyedFacts($('runbook-audit-view'), [
        ['pending', 'Interrupted', `acknowledgement of observation ${r.pending_pointer.delivered_sequence}` +
          (previous ? `, after observation ${previous}` : ', the first')],
        ['reviewed', 'Reviewed', el('span', {}, when(r.reviewed_at), '; commit by ', when(r.reviewed_at + REVIEW_HOLDS))],
        ['digest', 'Review', idElement(r.reconciliation_digest, { short: true, label: 'review digest' })],
      ]);
      page.say('runbook-audit-status', 'Reviewed. Commit within two minutes to finish it.');
      return r;
    });
  }

  function commit() {
    return page.act('runbookAuditCommit', 'runbook-audit-status', async () => {
      if (!audit.review) throw 'Review the interrupted acknowledgement first.';
      const receipt = await page.call('terminal_runbook_audit_reconcile_commit', args({
        history: grants.selection(audit.review.grant),
        reviewed_at: audit.review.reviewed_at,
        reconciliation_digest: audit.review.reconciliation_digest,
      }));
      audit.review = null;
      hint(null);
      page.say('runbook-audit-status', 'The acknowledgement is committed.');
      return receipt;
    });
  }

  function check() {
    return page.act('runbookAuditCheck', 'runbook-audit-status', async () => {
      const grant = await chosen();
      const r = await page.call('terminal_runbook_audit_reconcile_check', args(grants.selection(grant)));
      audit.check = r;
      keyedFacts($('runbook-audit-view'), [
        ['committed', 'Committed', `acknowledged through observation ${r.pointer.delivered_sequence}`],
        ['digest', 'Record', idElement(r.pointer_digest, { short: true, label: 'record digest' })],
      ]);
      page.say('runbook-audit-status', 'The committed record matches the service.');
      return r;
    });
  }

  $('runbook-audit-grant').addEventListener('change', () => {
    audit.grant = null;
    $('runbook-audit-about').textContent = '';
    if ($('runbook-audit-grant').value.trim() !== audit.shown.grantId) clearResults();
    if ($('runbook-audit-grant').value.trim()) {
      page.act('runbookAuditGrant', 'runbook-audit-status', async () => showGrant(await grants.refresh($('runbook-audit-grant').value)));
    }
  });
  $('runbook-audit-sync').addEventListener('click', () => { sync(); });
  $('runbook-audit-review').addEventListener('click', () => { review(); });
  $('runbook-audit-commit').addEventListener('click', () => { commit(); });
  $('runbook-audit-check').addEventListener('click', () => { check(); });

  // A grant to work on (or none): this page's grant just issued, or the one it remembered. The
  // results of another grant are stale and go.
  function use(grant) {
    $('runbook-audit-grant').value = grant ? grant.grantId : '';
    if (!grant || grant.grantId !== audit.shown.grantId) clearResults();
    if (grant) showGrant(grant);
    else {
      audit.grant = null;
      $('runbook-audit-about').textContent = '';
    }
  }

  // The grant named in the card, described again as it stands now.
  function describeAgain(grant) {
    if ($('runbook-audit-grant').value === grant.grantId) showGrant(grant);
  }

  // The remembered grant filled in is one the service no longer holds: the card names none and
  // says why.
  function gone(grant) {
    if ($('runbook-audit-grant').value !== grant.grantId) return;
    use(null);
    $('runbook-audit-about').replaceChildren(grants.goneLine(grant));
  }

  // What the card shows, kept and back (About and back).
  function saved() {
    return { grant: $('runbook-audit-grant').value, shown: audit.shown, receipts: audit.receipts,
      lines: page.lines(['runbook-audit-status']), recovery: $('runbook-audit-recovery').dataset.needed };
  }

  function restore(kept) {
    $('runbook-audit-grant').value = kept.grant;
    if (kept.grant) grants.resolve(kept.grant).then(describeAgain, () => {});
    audit.receipts = kept.receipts || {};
    const { summary, rounds, held } = kept.shown;
    if (summary) renderSummary(summary, rounds, held);
    page.showLines(kept.lines);
    $('runbook-audit-recovery').dataset.needed = kept.recovery === 'yes' ? 'yes' : 'no';
  }

  clearResults();

  return { sync, review, commit, check, use, describeAgain, gone, saved, restore };
}
