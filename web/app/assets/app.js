// The terminal page: builds the frame (shell.js), installs the terminal view and every area
// (areas/), restores what the page had before a reload or a restart, and exposes the page's
// state to the end-to-end tests as `window.quillspanPage`.
import { invoke, pageReady } from './ipc.js';
import { createPage } from './page.js';
import { createShell } from './shell.js';
import { installTerminalView } from './terminal_view.js';
import { store } from './store.js';
import { area as account } from './areas/account.js';
import { area as recordings } from './areas/recordings.js';
import { area as commands } from './areas/commands.js';
import { area as batches } from './areas/batches.js';
import { area as runbooks } from './areas/runbooks.js';
import { area as audit } from './areas/audit.js';
import { area as ai } from './areas/ai.js';
import { area as localAi } from './areas/local_ai.js';
import { area as providers } from './areas/providers.js';
import { area as connections } from './areas/connections.js';

// The navigation's order.
const AREAS = [account, recordings, commands, batches, runbooks, audit, ai, localAi, providers, connections];

const COMMANDS = [
  'terminal_remote_profiles', 'desktop_service_connection', 'desktop_client_status',
  'desktop_client_open', 'save_project_source', 'save_plan_export', 'save_procedure_export',
  'cancel_procedure_export', 'desktop_api_request', 'desktop_google_sign_in',
  'desktop_secure_network', 'desktop_secure_network_open', 'desktop_organization_sign_in',
  'terminal_enroll_device', 'terminal_register_session', 'terminal_policy_sync',
  'terminal_provider_status', 'terminal_provider_inspect', 'terminal_provider_credential',
  'terminal_start', 'terminal_attach', 'terminal_control', 'terminal_host', 'terminal_capture',
  'terminal_recordings', 'terminal_recording_search', 'terminal_recording_events',
  'terminal_recording_snapshot', 'terminal_recording_export', 'terminal_recording_storage',
  'terminal_context', 'terminal_proposal_prepare', 'terminal_runbook_prepare',
  'terminal_runbook_compensation_prepare', 'terminal_runbook_grant_prepare',
  'terminal_runbook_execute', 'terminal_runbook_cancel', 'terminal_runbook_history',
  'terminal_runbook_process_reconcile_review', 'terminal_runbook_process_reconcile_commit',
  'terminal_runbook_sync_audit', 'terminal_runbook_audit_reconcile_review',
  'terminal_runbook_audit_reconcile_commit', 'terminal_runbook_audit_reconcile_check',
  'terminal_batch_prepare', 'terminal_batch_execute', 'terminal_batch_status',
  'terminal_batch_control', 'terminal_command_execute', 'terminal_command_cancel',
  'terminal_command_history', 'terminal_command_sync_audit', 'terminal_audit_verify',
  'terminal_audit_cancel', 'terminal_audit_recover',
  'plugin:app|name', 'plugin:app|version', 'plugin:window|inner_size',
];

const $ = (id) => document.getElementById(id);

function installDeveloper(page) {
  const list = $('commands');
  for (const name of COMMANDS) {
    const option = document.createElement('option');
    option.value = name;
    list.append(option);
  }
  $('call').addEventListener('submit', (event) => {
    event.preventDefault();
    let args;
    try {
      args = JSON.parse($('arguments').value || '{}');
    } catch (e) {
      page.log($('command').value, false, 'The arguments are not valid JSON.');
      return;
    }
    page.call($('command').value.trim(), args).catch(() => {});
  });
}

async function restore(page, shell) {
  const fields = store.fields();
  if (fields) {
    $('origin').value = fields.origin;
    $('tenant').value = fields.tenant;
    $('workspace').value = fields.workspace;
  }
  shell.restore();
  try {
    const account = await page.refreshAccount();
    if (account) {
      await page.restoreWorkspace({ reopen: true });
      page.restoreKept();
    }
  } catch (e) {
    page.say('account-status', String(e), false);
  }
}

async function init() {
  const page = createPage();
  const shell = createShell();
  // Read-only view for the program's own end-to-end tests and for debugging from the console;
  // areas add what they expose.
  window.quillspanPage = {
    state: page.state,
    outcomes: page.outcomes,
    get terminal() { return page.state.terminal; },
  };
  page.terminalView = installTerminalView(page);
  window.quillspanPage.screenText = page.terminalView.screenText;
  for (const area of AREAS) shell.register(area);
  for (const area of AREAS) {
    const exposed = area.install(page, shell);
    if (exposed) Object.assign(window.quillspanPage, exposed);
  }
  installDeveloper(page);
  $('theme').addEventListener('click', () => {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    document.documentElement.dataset.theme = next;
    try { localStorage.setItem('quillspan.theme', next); } catch (e) {}
  });
  // Every control has its handler now: once this frame is on screen, the window stops saying
  // that Quillspan is starting and passes clicks and keys on to the page.
  requestAnimationFrame(() => requestAnimationFrame(pageReady));
  invoke('plugin:app|name').then((name) => { $('product').textContent = name; }, () => {});
  invoke('plugin:app|version').then((v) => { $('version').textContent = 'v' + v; }, () => {});
  await restore(page, shell);
  document.documentElement.dataset.ready = 'app';
}

init();
