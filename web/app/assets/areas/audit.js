// Audit: verifies one audit stream of the workspace natively (the service's export or
// archive, or a file the user imports), cancels a running archive, and reviews and completes the
// recovery of an interrupted witness save. The page makes each archive's request id.
import { invoke } from '../ipc.js';

const $ = (id) => document.getElementById(id);

// What the panel holds between actions.
const audit = {
  requestId: null, // the archive run in flight, if any
  reviewToken: null, // the token of the last recovery review
  imported: null, // {name, text} of the imported file
};

function fact(id, text) {
  $(id).textContent = text;
}

// A short account of a verification answer; the archive text itself is not logged.
function summary(answer) {
  const v = answer.verification;
  const lines = [
    `checkpoint ${v.checkpoint.sequence} (trust v${v.checkpoint.trust_version}, issued ${v.checkpoint.issued_at})`,
    `witnessed through ${v.independently_witnessed_through}, ${v.unwitnessed_entries} new`,
  ];
  if (answer.archive_sha256) lines.push(`archive sha256 ${answer.archive_sha256}`);
  return lines.join('\n');
}

// `uuid4` makes each archive run's request id.
export function initAudit({ act, say, log, origin, scope, uuid4 }) {
  const base = () => ({ origin: origin(), scope: scope(), stream: $('audit-stream').value });

  async function verify() {
    return act('auditVerify', 'audit-status', async () => {
      const args = base();
      const archive = $('audit-mode').value === 'archive';
      if (archive) {
        args.archiveMode = true;
        args.requestId = audit.requestId = uuid4();
      }
      if (audit.imported) args.importedExport = audit.imported.text;
      fact('audit-result', '…');
      say('audit-status', archive ? 'Verifying the archive…' : 'Verifying the export…');
      try {
        const answer = await invoke('terminal_audit_verify', args);
        const text = summary(answer);
        log('terminal_audit_verify', true, text);
        fact('audit-result', text);
        fact('audit-witness', answer.witness
          ? `recorded at ${answer.witness.observed_at} (checkpoint ${JSON.parse(answer.witness.checkpoint.payload).sequence})`
          : 'not recorded (imported trail)');
        say('audit-status', 'Verified.');
        const { archive_text: _, ...kept } = answer;
        return kept;
      } catch (sentence) {
        log('terminal_audit_verify', false, String(sentence));
        fact('audit-result', String(sentence));
        throw sentence;
      } finally {
        if (archive) audit.requestId = null;
      }
    });
  }

  function cancel() {
    return act('auditCancel', 'audit-status', async () => {
      if (!audit.requestId) throw 'No archive verification is running.';
      await invoke('terminal_audit_cancel', { requestId: audit.requestId });
      log('terminal_audit_cancel', true, audit.requestId);
      return audit.requestId;
    });
  }

  function recover(complete) {
    return act(complete ? 'auditRecoverComplete' : 'auditRecoverReview', 'audit-status', async () => {
      const args = base();
      if (complete) {
        if (!audit.reviewToken) throw 'Review the interrupted save first.';
        args.reviewToken = audit.reviewToken;
      }
      let answer;
      try {
        answer = await invoke('terminal_audit_recover', args);
      } catch (sentence) {
        log('terminal_audit_recover', false, String(sentence));
        throw sentence;
      }
      log('terminal_audit_recover', true, JSON.stringify(answer, null, 2));
      const r = answer.recovery;
      audit.reviewToken = r.completed ? null : r.review_token;
      fact('audit-recovery', `${r.completed ? 'completed' : 'reviewed'}: checkpoint ${r.sequence}, ` +
        `observed ${r.observed_at}, previous witness ${r.previous_cache_present ? 'kept' : 'none'}`);
      $('audit-complete').disabled = r.completed;
      say('audit-status', r.completed ? 'Recovery completed.' : 'Review the interrupted save, then complete it.');
      return answer;
    });
  }

  $('audit-file').addEventListener('change', async () => {
    const file = $('audit-file').files[0];
    audit.imported = file ? { name: file.name, text: await file.text() } : null;
    fact('audit-source', audit.imported ? `imported ${audit.imported.name}` : 'the service');
  });
  $('audit-clear').addEventListener('click', () => {
    $('audit-file').value = '';
    audit.imported = null;
    fact('audit-source', 'the service');
  });
  $('audit-verify').addEventListener('click', () => { verify(); });
  $('audit-cancel').addEventListener('click', () => { cancel(); });
  $('audit-review').addEventListener('click', () => { recover(false); });
  $('audit-complete').addEventListener('click', () => { recover(true); });
  return audit;
}

export const area = {
  id: 'audit',
  label: 'Audit',
  markup: `
    <section class="card" id="audit-panel">
      <h3>Audit</h3>
      <div class="row fill">
        <select id="audit-stream" aria-label="Audit stream">
          <option value="server_intents">server intents</option>
          <option value="device_observations">device observations</option>
          <option value="runbook_device_observations">runbook observations</option>
        </select>
        <select id="audit-mode" aria-label="Trail form">
          <option value="export">export</option><option value="archive">archive</option>
        </select>
      </div>
      <div class="row fill">
        <input type="file" id="audit-file" aria-label="Import a trail">
        <button type="button" id="audit-clear" class="quiet">Use the service</button>
      </div>
      <div class="row">
        <button type="button" id="audit-verify">Verify</button>
        <button type="button" id="audit-cancel" class="quiet">Cancel</button>
        <button type="button" id="audit-review" class="quiet">Review recovery</button>
        <button type="button" id="audit-complete" class="quiet">Complete recovery</button>
      </div>
      <dl class="facts">
        <dt>Trail</dt><dd id="audit-source">the service</dd>
        <dt>Result</dt><dd id="audit-result">—</dd>
        <dt>Witness</dt><dd id="audit-witness">—</dd>
        <dt>Recovery</dt><dd id="audit-recovery">—</dd>
      </dl>
      <p id="audit-status" class="status muted"></p>
    </section>`,
  install: (page) => ({ audit: initAudit(page) }),
};
