// The native saves: a plan rendered by the page (a CSV table, a Markdown or a JSON document), a
// procedure script (its save withdrawn while the dialog is still open, or when the page goes
// away), and a project's uploaded source downloaded from the service. Each asks where to save in
// the native dialog; the replies give the bytes written, not the path, so the page says the file
// went where the person chose, with its size.
import { keepRoom, saveSentence } from '../../present.js';

// The plan's formats: how a person knows them and the page's rendering of the plan.
const PLAN_FORMATS = {
  csv: { name: 'a CSV table', render: () => 'step,command\n1,uptime\n' },
  md: { name: 'a Markdown document', render: () => '# Plan\n\n1. uptime\n' },
  json: { name: 'a JSON document', render: () => JSON.stringify({ steps: [{ command: 'uptime' }] }) },
};

const PROCEDURE_NAME = 'quillspan-procedure-check.sh';
const PROCEDURE_WAIT = 'Choose where to save the procedure in the save dialog. Withdraw the save ' +
  'to write nothing, whatever the dialog is answered.';
const WITHDRAWN = 'Save withdrawn: nothing will be written, whatever the dialog is answered.';

export const markup = `
    <section class="card" id="exports-panel">
      <h3>Exports</h3>
      <div class="stack">
        <label>Plan format
          <select id="export-format">
            ${Object.entries(PLAN_FORMATS).map(([value, f]) => `<option value="${value}">${f.name.replace(/^an? /, '')}</option>`).join('')}
          </select>
        </label>
      </div>
      <p class="hint">The save dialog proposes <code id="export-plan-name" class="path"></code>.</p>
      <div class="row">
        <button type="button" id="export-plan">Save plan…</button>
      </div>
      <p class="hint">The procedure is a shell script; the save dialog proposes
        <code class="path">${PROCEDURE_NAME}</code>.</p>
      <div class="row">
        <button type="button" id="export-procedure">Save procedure…</button>
        <button type="button" id="export-procedure-cancel" class="quiet" disabled>Withdraw the save</button>
      </div>
      <p id="exports-status" class="status muted"></p>
    </section>
    <section class="card" id="source-panel">
      <h3>Project source</h3>
      <p class="hint">Downloads a file uploaded to a project of the service, named by the project's
        and the upload's ids.</p>
      <div class="stack">
        <label>Project id <input id="source-project" spellcheck="false" placeholder="xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"></label>
        <label>Upload id <input id="source-upload" spellcheck="false" placeholder="xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"></label>
      </div>
      <div class="row">
        <button type="button" id="export-source">Download and save…</button>
      </div>
      <p id="source-status" class="status muted"></p>
    </section>`;

function bytesOf(text) {
  return Array.from(new TextEncoder().encode(text));
}

export function installExports(page) {
  const { $, act, call, say } = page;
  // The procedure saves whose dialog is open, by export id.
  const pending = new Set();

  function planName() {
    return `orvex-ruvidir-plan.${$('export-format').value}`;
  }

  function savePlan() {
    return act('planExport', 'exports-status', async () => {
      const format = PLAN_FORMATS[$('export-format').value];
      const fileName = planName();
      say('exports-status', 'Choose where to save the plan in the save dialog.');
      const result = await call('save_plan_export', { fileName, bytes: bytesOf(format.render()) });
      say('exports-status', saveSentence(`the plan as ${format.name}`, result, 'Plan export'));
      return result;
    });
  }

  function saveProcedure() {
    const exportId = page.uuid4();
    return act('procedureExport', 'exports-status', async () => {
      pending.add(exportId);
      $('export-procedure-cancel').disabled = false;
      say('exports-status', PROCEDURE_WAIT);
      try {
        const result = await call('save_procedure_export', {
          fileName: PROCEDURE_NAME, bytes: bytesOf('#!/bin/sh\nuptime\n'), exportId,
        });
        say('exports-status', saveSentence('the procedure as a shell script', result, 'Procedure export'));
        return result;
      } finally {
        pending.delete(exportId);
        $('export-procedure-cancel').disabled = pending.size === 0;
      }
    });
  }

  function withdraw(ids) {
    return Promise.all([...ids].map((exportId) => call('cancel_procedure_export', { exportId })));
  }

  function withdrawProcedure() {
    return act('procedureCancel', 'exports-status', async () => {
      if (pending.size === 0) throw 'No procedure save is waiting in its dialog.';
      const value = await withdraw(pending);
      say('exports-status', WITHDRAWN);
      return value.length === 1 ? value[0] : value;
    });
  }

  function saveSource() {
    return act('projectSource', 'source-status', async () => {
      say('source-status', 'Downloading the source; the save dialog opens when it is here.');
      const result = await call('save_project_source', {
        projectId: $('source-project').value.trim(), uploadId: $('source-upload').value.trim(),
      });
      say('source-status', saveSentence('the project source', result, 'Source download'));
      return result;
    });
  }

  // The status line keeps the room of the longest thing it says, so no save moves the project
  // source's controls under it.
  const large = { status: 'saved', file_bytes: 1048575 };
  keepRoom($('exports-status'), [PROCEDURE_WAIT, WITHDRAWN,
    ...Object.values(PLAN_FORMATS).map((f) => saveSentence(`the plan as ${f.name}`, large, 'Plan export').textContent),
    saveSentence('the procedure as a shell script', large, 'Procedure export').textContent]);

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('export-plan', savePlan);
  on('export-procedure', saveProcedure);
  on('export-procedure-cancel', withdrawProcedure);
  on('export-source', saveSource);
  const showPlanName = () => { $('export-plan-name').textContent = planName(); };
  $('export-format').addEventListener('change', showPlanName);
  showPlanName();
  // What the cards said, back after About.
  page.keeper('exports', {
    save: () => ({ format: $('export-format').value, lines: page.lines(['exports-status', 'source-status']) }),
    restore(kept) {
      $('export-format').value = kept.format;
      showPlanName();
      page.showLines(kept.lines);
    },
  });
  // A page that goes away withdraws the saves it left open: their dialogs then write nothing.
  addEventListener('pagehide', () => {
    if (pending.size) withdraw(pending).catch(() => {});
  });
}
