// Audit: delivers this device's command journals to the service's audit trail; verifies one
// audit stream of the workspace natively (the service's export or archive, or a file the user
// imports) and says in sentences how much of it matched which signed checkpoint and what this
// device had witnessed before; cancels a running archive; reviews and completes the recovery of
// an interrupted witness save. The page makes each archive's request id.
//
// `page` is the page context (page.js); this module uses {$, state, act, say, log, call, origin,
// scope, uuid4, on}.
import { invoke } from '../ipc.js';
import { count, el, facts, idElement, steps, timeElement, when } from '../present.js';
import { deliverCommandRecords } from './audit/delivery.js';
import {
  deliverySentence, emptyTrailNote, recoverySentence, seenBefore, verificationSentence, witnessSentence,
} from './audit/words.js';

const INTERRUPTED = 'Audit witness commit was interrupted. Explicit protected-state recovery is required.';

export function initAudit(page) {
  const { $, state, act, say, log } = page;
  // What the area holds between actions.
  const audit = {
    requestId: null, // the archive run in flight, if any
    reviewToken: null, // the token of the last recovery review
    imported: null, // {name, text} of the imported file
    delivered: null, // {totals, at} of the last delivery
    verified: null, // the last verification's answer, without the archive text
  };

  const flow = steps($('audit-flow'), [
    { id: 'device', label: 'Enrolled device', next: 'enrol this device (Account and workspace).' },
    { id: 'deliver', label: 'Deliver command records', next: 'press Deliver to send this device’s command records to the audit trail.' },
    { id: 'verify', label: 'Verify', next: 'pick a trail and press Verify.' },
  ], { finished: 'Verified: the trail matches its signed checkpoint. Verify again after new activity.' });

  const chosen = (name) => document.querySelector(`input[name="${name}"]:checked`).value;
  const base = () => ({ origin: page.origin(), scope: page.scope(), stream: chosen('audit-stream') });

  function showControls() {
    $('audit-verify').disabled = Boolean(audit.requestId);
    $('audit-cancel').disabled = !audit.requestId;
    $('audit-complete').disabled = !audit.reviewToken;
  }

  function showSource() {
    $('audit-source').replaceChildren(audit.imported
      ? el('span', {}, 'The file ', el('code', { text: audit.imported.name }), ' (checked, not witnessed).')
      : 'The service (a witness is recorded).');
    $('audit-clear').disabled = !audit.imported;
  }

  // ---- Delivery of the command journals -------------------------------------------------------

  // Delivers the device's command journals, repeating the command from where the previous call
  // stopped while it reports more work.
  function deliver() {
    return act('auditDeliver', 'audit-deliver-status', async () => {
      say('audit-delivery', 'Delivering…');
      const totals = await deliverCommandRecords(page, {
        progress: (t) => { if (t.more) say('audit-delivery', `Delivering… ${count(t.delivered, 'record')} so far.`); },
      });
      showDelivery(totals, Date.now());
      return totals;
    });
  }

  function showDelivery(totals, at) {
    audit.delivered = { totals, at };
    say('audit-delivery', deliverySentence(totals) + (totals.more ? ' More remains; press Deliver again.' : ''),
      !totals.quarantined_streams && !totals.integrity_errors);
    facts($('audit-delivery-facts'), [
      ['Delivered', count(totals.delivered, 'record')],
      ['Already there', count(totals.duplicates, 'record')],
      ['Quarantined', count(totals.quarantined_streams || 0, 'journal')],
      ['Unreadable', count(totals.integrity_errors || 0, 'journal')],
      ['When', timeElement(at, 'ms')],
    ]);
    flow.done('deliver', deliverySentence(totals));
  }

  // ---- Verification ----------------------------------------------------------------------------

  function showVerified(answer) {
    audit.verified = answer;
    const v = answer.verification;
    const note = emptyTrailNote(answer);
    say('audit-result', note ? el('span', {}, verificationSentence(answer), el('span', { class: 'meaning', text: ` ${note}` }))
      : verificationSentence(answer));
    facts($('audit-facts'), [
      ['Entries', count(v.checkpoint.sequence, 'entry', 'entries')],
      ['Checkpoint signed', timeElement(v.checkpoint.issued_at)],
      ['Signing keys', `trust version ${v.checkpoint.trust_version}`],
      ['Seen before', seenBefore(v)],
      ['New entries', count(v.unwitnessed_entries, 'entry', 'entries')],
      ['Archive SHA-256', answer.archive_sha256 ? idElement(answer.archive_sha256, { short: true, label: 'archive digest' }) : '—'],
    ]);
    say('audit-witness', witnessSentence(answer));
  }

  // The rows of a delivery and of a verification are there ("—") before there is one, so an
  // answer moves nothing under them.
  const DELIVERY_FACTS = ['Delivered', 'Already there', 'Quarantined', 'Unreadable', 'When'];
  const VERIFY_FACTS = ['Entries', 'Checkpoint signed', 'Signing keys', 'Seen before', 'New entries',
    'Archive SHA-256'];

  function clearVerified() {
    audit.verified = null;
    say('audit-result', '');
    facts($('audit-facts'), VERIFY_FACTS.map((term) => [term, '—']));
    say('audit-witness', '');
  }

  async function verify() {
    return act('auditVerify', 'audit-status', async () => {
      const args = base();
      const archive = chosen('audit-mode') === 'archive';
      if (args.stream === 'runbook_device_observations' && !audit.imported) {
        throw 'Runbook observations are verified from a file only: choose a saved trail first.';
      }
      if (archive) {
        args.archiveMode = true;
        args.requestId = audit.requestId = page.uuid4();
      }
      if (audit.imported) args.importedExport = audit.imported.text;
      clearVerified();
      showControls();
      say('audit-status', archive ? 'Verifying the archive page by page…' : 'Verifying the export…');
      try {
        const answer = await invoke('terminal_audit_verify', args);
        const text = verificationSentence(answer);
        log('terminal_audit_verify', true, text);
        // The archive text itself is neither logged nor kept.
        const { archive_text: _, ...kept } = answer;
        showVerified(kept);
        say('audit-status', 'Verified.');
        flow.done('verify', text);
        return kept;
      } catch (sentence) {
        log('terminal_audit_verify', false, String(sentence));
        flow.undo('verify', String(sentence));
        if (String(sentence) === INTERRUPTED) {
          say('audit-recovery', 'A witness save was interrupted: press Review recovery to see it, then complete it.', false);
        }
        throw sentence;
      } finally {
        if (archive) audit.requestId = null;
        showControls();
      }
    });
  }

  function cancel() {
    return act('auditCancel', 'audit-status', async () => {
      if (!audit.requestId) throw 'No archive verification is running.';
      await page.call('terminal_audit_cancel', { requestId: audit.requestId });
      say('audit-status', 'Cancelling the archive verification…');
      return audit.requestId;
    });
  }

  // ---- Recovery of an interrupted witness save -----------------------------------------------

  function recover(complete) {
    return act(complete ? 'auditRecoverComplete' : 'auditRecoverReview', 'audit-recovery-status', async () => {
      const args = base();
      if (complete) {
        if (!audit.reviewToken) throw 'Review the interrupted save first.';
        args.reviewToken = audit.reviewToken;
      }
      const answer = await page.call('terminal_audit_recover', args);
      const r = answer.recovery;
      audit.reviewToken = r.completed ? null : r.review_token;
      say('audit-recovery', recoverySentence(r));
      showControls();
      say('audit-recovery-status', r.completed ? 'Recovery completed.' : 'Review the interrupted save, then complete it.');
      return answer;
    });
  }

  $('audit-file').addEventListener('change', async () => {
    const file = $('audit-file').files[0];
    audit.imported = file ? { name: file.name, text: await file.text() } : null;
    showSource();
  });
  $('audit-clear').addEventListener('click', () => {
    $('audit-file').value = '';
    audit.imported = null;
    showSource();
  });
  // What the area showed, back after About: the delivery, the verification and the recovery
  // as they were, with the trail and form chosen.
  const LINES = ['audit-deliver-status', 'audit-status', 'audit-recovery', 'audit-recovery-status'];
  page.keeper('audit', {
    save: () => ({ device: state.device && state.device.device_id, delivered: audit.delivered,
      verified: audit.verified, stream: chosen('audit-stream'), mode: chosen('audit-mode'),
      flow: flow.saved(), lines: page.lines(LINES) }),
    restore(kept) {
      if (!state.device || kept.device !== state.device.device_id) return;
      $('audit-stream-' + kept.stream).checked = true;
      $('audit-mode-' + kept.mode).checked = true;
      if (kept.delivered) showDelivery(kept.delivered.totals, kept.delivered.at);
      if (kept.verified) showVerified(kept.verified);
      page.showLines(kept.lines);
      flow.restore(kept.flow);
    },
  });

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('audit-deliver', deliver);
  on('audit-verify', verify);
  on('audit-cancel', cancel);
  on('audit-review', () => recover(false));
  on('audit-complete', () => recover(true));
  page.on('workspace', () => {
    if (state.device) flow.done('device', 'Enrolled ' + when(state.device.created_at) + '.');
    else flow.reset('device');
  });
  showSource();
  showControls();
  facts($('audit-delivery-facts'), DELIVERY_FACTS.map((term) => [term, '—']));
  clearVerified();
  return audit;
}

const streamChoice = (value, checked, label) =>
  `<label class="check"><input type="radio" name="audit-stream" id="audit-stream-${value}" value="${value}"${checked ? ' checked' : ''}> ${label}</label>`;

export const area = {
  id: 'audit',
  label: 'Audit',
  markup: `
    <ol id="audit-flow" class="flow" aria-label="Auditing"></ol>
    <p id="audit-flow-next" class="next"></p>
    <section class="card" id="audit-deliver-card">
      <h3>Deliver command records</h3>
      <p class="muted hint">Sends every step this device recorded of its reviewed commands to the
        service’s audit trail, where the device observations trail holds them.</p>
      <div class="row"><button type="button" id="audit-deliver">Deliver</button></div>
      <div id="audit-delivered" class="room">
        <p id="audit-delivery" class="result"></p>
        <dl class="facts" id="audit-delivery-facts"></dl>
      </div>
      <p id="audit-deliver-status" class="status muted"></p>
    </section>
    <section class="card" id="audit-panel">
      <h3>Verify a trail</h3>
      <fieldset class="choices">
        <legend>Trail</legend>
        ${streamChoice('server_intents', true, 'Server intents: what the service recorded of grants used and sessions registered')}
        ${streamChoice('device_observations', false, 'Device observations: what devices recorded of their commands')}
        ${streamChoice('runbook_device_observations', false, 'Runbook observations (from a file only)')}
      </fieldset>
      <fieldset class="choices">
        <legend>Form</legend>
        <label class="check"><input type="radio" name="audit-mode" id="audit-mode-export" value="export" checked>
          Export: the trail in one answer (up to 2,048 entries)</label>
        <label class="check"><input type="radio" name="audit-mode" id="audit-mode-archive" value="archive">
          Archive: the whole trail, page by page; it can be cancelled</label>
      </fieldset>
      <div class="row fill">
        <label>Or a trail saved in a file <input type="file" id="audit-file"></label>
        <button type="button" id="audit-clear" class="quiet">Use the service</button>
      </div>
      <dl class="facts"><dt>Verifying</dt><dd id="audit-source"></dd></dl>
      <div class="row">
        <button type="button" id="audit-verify">Verify</button>
        <button type="button" id="audit-cancel" class="quiet">Cancel</button>
      </div>
      <div id="audit-verified" class="room">
        <p id="audit-result" class="result"></p>
        <dl class="facts" id="audit-facts"></dl>
        <p id="audit-witness" class="result"></p>
      </div>
      <p id="audit-status" class="status muted"></p>
    </section>
    <section class="card" id="audit-recovery-card">
      <h3>Recover an interrupted witness save</h3>
      <p class="muted hint">Needed only when a verification says a witness save was interrupted:
        review the save that was left half done, then complete it.</p>
      <div class="row">
        <button type="button" id="audit-review" class="quiet">Review recovery</button>
        <button type="button" id="audit-complete" class="quiet">Complete recovery</button>
      </div>
      <p id="audit-recovery" class="result"></p>
      <p id="audit-recovery-status" class="status muted"></p>
    </section>`,
  install: (page) => ({ audit: initAudit(page) }),
};
