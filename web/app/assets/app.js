import { invoke } from './ipc.js';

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

function log(command, ok, text) {
  const item = document.createElement('li');
  item.className = ok ? 'ok' : 'err';
  const head = document.createElement('strong');
  head.textContent = command;
  const body = document.createElement('pre');
  body.textContent = text;
  item.append(head, body);
  $('log').prepend(item);
}

async function call(command, args) {
  try {
    const value = await invoke(command, args);
    log(command, true, JSON.stringify(value, null, 2));
  } catch (sentence) {
    log(command, false, String(sentence));
  }
}

function init() {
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
      log($('command').value, false, 'The arguments are not valid JSON.');
      return;
    }
    call($('command').value.trim(), args);
  });
  $('theme').addEventListener('click', () => {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    document.documentElement.dataset.theme = next;
    try { localStorage.setItem('quillspan.theme', next); } catch (e) {}
  });
  invoke('plugin:app|name').then((name) => { $('product').textContent = name; }, () => {});
  invoke('plugin:app|version').then((v) => { $('version').textContent = 'v' + v; }, () => {});
  document.documentElement.dataset.ready = 'app';
}

init();
