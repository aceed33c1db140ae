import { invoke } from './ipc.js';
import { TerminalSession, createRenderer } from './terminal.js';
import { installConnections, connectionOutcomes } from './connections.js';
import { initAudit } from './audit.js';
import { installBatch } from './batch.js';
import { installRunbookPanel } from './runbook.js';
import { installRunbookAudit } from './runbook_audit.js';
import { installRunbookExecution } from './runbook_execution.js';
import { installContextPanel } from './context.js';
import { installPersonalAi } from './personal_ai.js';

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

// What the page knows about the account, the workspace and the terminal. Ids come from the
// service's answers and are used exactly as they were given.
const state = {
  account: null, // the signed-in account as /api/auth/me answered it
  device: null, // the enrolled device record
  session: null, // the registered session record
  started: new Set(), // session ids already started in this process (a new terminal needs a new one)
  terminal: null, // the TerminalSession on screen
  recordingId: null, // the recording picked in the list, or the one last started
  recordings: [],
  providerGeneration: undefined, // registry generation of the last provider status reply
};

// Each page action records its last outcome here: {count, ok, value | error}.
const outcomes = {};

function origin() {
  return $('origin').value.trim().replace(/\/+$/, '');
}

function scope() {
  return { tenant_id: $('tenant').value.trim(), workspace_id: $('workspace').value.trim() };
}

function reference() {
  if (!state.device || !state.session) throw 'Enrol the device and register a session first.';
  return {
    origin: origin(),
    scope: scope(),
    device_id: state.device.device_id,
    session_id: state.session.session_id,
  };
}

function log(command, ok, text) {
  const item = document.createElement('li');
  item.className = ok ? 'ok' : 'err';
  const head = document.createElement('strong');
  head.textContent = command;
  const body = document.createElement('pre');
  body.textContent = text;
  item.append(head, body);
  $('log').prepend(item);
  while ($('log').children.length > 200) $('log').lastChild.remove();
}

function say(id, text, ok = true) {
  const el = $(id);
  el.textContent = text;
  el.dataset.state = ok ? 'ok' : 'err';
}

// Calls a command for a page action and logs the reply.
async function call(command, args) {
  try {
    const value = await invoke(command, args);
    log(command, true, JSON.stringify(value, null, 2));
    return value;
  } catch (sentence) {
    log(command, false, String(sentence));
    throw sentence;
  }
}

// Runs one page action: its failure is a sentence shown in `statusId`.
async function act(name, statusId, body) {
  const o = outcomes[name] || (outcomes[name] = { count: 0 });
  $(statusId).dataset.state = 'busy';
  try {
    const value = await body();
    Object.assign(o, { ok: true, value, error: undefined });
    return value;
  } catch (e) {
    const sentence = typeof e === 'string' ? e : String(e && e.message ? e.message : e);
    say(statusId, sentence, false);
    Object.assign(o, { ok: false, value: undefined, error: sentence });
    return undefined;
  } finally {
    o.count += 1;
  }
}

// ---- Command audit ---------------------------------------------------------------------------

// Delivers the device's command journals to the service's audit trail, repeating the command
// from where the previous call stopped while it reports more work.
function deliverAudit() {
  return act('deliverAudit', 'workspace-status', async () => {
    if (!state.device) throw 'Enrol the device first.';
    const totals = { calls: 0, delivered: 0, duplicates: 0, quarantined_streams: 0, integrity_errors: 0 };
    let after = null;
    for (;;) {
      const args = { origin: origin(), scope: scope(), deviceId: state.device.device_id };
      if (after) args.afterGrantId = after;
      const r = await call('terminal_command_sync_audit', args);
      totals.calls += 1;
      for (const key of ['delivered', 'duplicates', 'quarantined_streams', 'integrity_errors'])
        totals[key] += r[key];
      $('audit-counters').textContent = `${totals.delivered} delivered, ${totals.duplicates} duplicate, ` +
        `${totals.quarantined_streams} quarantined, ${totals.integrity_errors} unreadable`;
      if (!r.more) break;
      after = r.next_grant_id;
    }
    say('workspace-status', 'Audit delivered.');
    return totals;
  });
}

// ---- Commands --------------------------------------------------------------------------------

// Canonical UUID text (version 4, lowercase) from the page's random source.
function uuid4() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

function scopePath() {
  const s = scope();
  return `/api/terminal/tenants/${encodeURIComponent(s.tenant_id)}/workspaces/${encodeURIComponent(s.workspace_id)}`;
}

async function serviceJson(method, path, body) {
  const reply = await bridge(method, path, body);
  if (reply.status !== 200) throw `The service answered ${reply.status}.`;
  return JSON.parse(reply.body);
}

// Proposes the chosen literal for this device's session, has the service record the signed
// request and shows the review entry it made of it. The exact selection is kept for Run.
function proposeCommand() {
  return act('proposeCommand', 'command-status', async () => {
    if (!state.session) await registerSession();
    const ref = reference();
    const chosen = {
      proposal_id: uuid4(),
      revision: 1,
      previous_digest: null,
      literal: $('command-literal').value,
      timeout_seconds: 5,
      output_limit_bytes: 64,
    };
    const signed = await call('terminal_proposal_prepare', {
      origin: ref.origin, scope: ref.scope, deviceId: ref.device_id, sessionId: ref.session_id,
      selection: chosen,
    });
    await serviceJson('POST', scopePath() + '/proposal-requests', signed);
    const { entry } = await serviceJson('GET', `${scopePath()}/proposals/${chosen.proposal_id}/revisions/1`);
    state.command = {
      entry,
      selection: { device_id: ref.device_id, proposal_id: chosen.proposal_id, revision: 1, review_digest: entry.digest },
      running: null,
    };
    $('command-review').textContent =
      `printf ${entry.record.proposal.argv.map((a) => JSON.stringify(a)).join(' ')} · ${entry.status} · ${entry.digest.slice(0, 12)}…`;
    say('command-status', 'Proposal reviewed.');
    return entry;
  });
}

function runCommand() {
  return act('runCommand', 'command-status', async () => {
    if (!state.command) throw 'Propose a command first.';
    const selection = { operation_id: uuid4(), ...state.command.selection };
    state.command.running = selection.operation_id;
    $('command-result').textContent = '…';
    try {
      const report = await call('terminal_command_execute', { origin: origin(), scope: scope(), selection });
      $('command-result').textContent = `${report.outcome} · ${report.code} · exit ${report.exit_code ?? '—'}` +
        (report.public_output === null ? '' : ` · ${report.public_output}`);
      say('command-status', report.outcome === 'succeeded' ? 'Command ran.' : 'Command reported.', report.outcome === 'succeeded');
      return report;
    } catch (e) {
      $('command-result').textContent = '—';
      throw e;
    } finally {
      state.command.running = null;
    }
  });
}

function cancelCommand() {
  return act('cancelCommand', 'command-status', async () => {
    if (!state.command || !state.command.running) throw 'No command is running.';
    const answer = await call('terminal_command_cancel', {
      origin: origin(), scope: scope(), operationId: state.command.running,
    });
    say('command-status', 'Cancel requested.');
    return answer;
  });
}

function commandHistory() {
  return act('commandHistory', 'command-status', async () => {
    const h = await call('terminal_command_history', { origin: origin(), scope: scope() });
    const list = $('command-list');
    list.replaceChildren();
    for (const o of h.observations) {
      const item = document.createElement('li');
      item.textContent = `${o.outcome} · ${o.phase} · exit ${o.exit_code ?? '—'} · ${o.binding.grant_id}`;
      list.append(item);
    }
    say('command-status', `${h.observations.length} command${h.observations.length === 1 ? '' : 's'}` +
      (h.more ? ', more not shown' : '') + (h.integrity_errors ? `, ${h.integrity_errors} unreadable` : '') + '.');
    return h;
  });
}

// ---- Account ---------------------------------------------------------------------------------

async function bridge(method, path, body) {
  const request = { url: origin() + path, method, headers: {} };
  if (body !== undefined) {
    request.headers['Content-Type'] = 'application/json';
    request.body = { kind: 'text', value: JSON.stringify(body) };
  }
  return call('desktop_api_request', { request });
}

async function refreshAccount() {
  const me = await bridge('GET', '/api/auth/me');
  if (me.status !== 200) {
    state.account = null;
    $('account-badge').textContent = 'Signed out';
    say('account-status', 'Not signed in.');
    return null;
  }
  state.account = JSON.parse(me.body);
  $('account-badge').textContent = state.account.email || state.account.name || 'Signed in';
  say('account-status', 'Signed in as ' + (state.account.email || state.account.id) + '.');
  return state.account;
}

function signInWithPassword() {
  return act('signIn', 'account-status', async () => {
    const reply = await bridge('POST', '/api/auth/login', {
      email: $('email').value.trim(),
      password: $('password').value,
    });
    $('password').value = '';
    if (reply.status !== 200) throw 'The service refused the sign-in (status ' + reply.status + ').';
    return refreshAccount();
  });
}

function signInWith(command, action, name) {
  return act(name, 'account-status', async () => {
    say('account-status', 'Continue in your browser…');
    await call(command, { action });
    return refreshAccount();
  });
}

function signOut() {
  return act('signOut', 'account-status', async () => {
    if (state.terminal && !state.terminal.closed) await closeTerminal();
    await bridge('POST', '/api/auth/logout');
    state.device = null;
    state.session = null;
    showIds();
    return refreshAccount();
  });
}

// ---- Workspace -------------------------------------------------------------------------------

function showIds() {
  $('device-id').textContent = state.device ? state.device.device_id : '—';
  $('session-id').textContent = state.session ? state.session.session_id : '—';
}

function enroll() {
  return act('enroll', 'workspace-status', async () => {
    state.device = await call('terminal_enroll_device', { origin: origin(), scope: scope() });
    state.session = null;
    showIds();
    say('workspace-status', 'Device enrolled.');
    return state.device;
  });
}

async function registerSession() {
  if (!state.device) throw 'Enrol the device first.';
  state.session = await call('terminal_register_session', {
    origin: origin(),
    scope: scope(),
    deviceId: state.device.device_id,
  });
  showIds();
  return state.session;
}

function register() {
  return act('register', 'workspace-status', async () => {
    const session = await registerSession();
    say('workspace-status', 'Session registered.');
    return session;
  });
}

// The workspace policy as the last synchronisation left it: its status, or the sentence.
function syncPolicy() {
  return act('policySync', 'workspace-status', async () => {
    $('policy-status').textContent = '…';
    try {
      const status = await call('terminal_policy_sync', { origin: origin(), scope: scope() });
      $('policy-status').textContent =
        `${status.code} · revision ${status.revision} · trust ${status.trust_version}` +
        (status.usable_policy ? ' · usable' : '') +
        (status.dispatch_authorized ? ' · dispatch authorized' : '');
      say('workspace-status', 'Policy synchronized.');
      return status;
    } catch (e) {
      $('policy-status').textContent = String(e);
      throw e;
    }
  });
}

// ---- Providers -------------------------------------------------------------------------------

// The provider and model picked in the list, with the capability asked for.
function providerSelection() {
  const picked = $('provider-select').value;
  if (!picked) throw 'Load the provider registry first.';
  const { providerId, modelId } = JSON.parse(picked);
  return {
    origin: origin(), scope: scope(), providerId, modelId,
    capability: $('provider-capability').value,
  };
}

// The workspace's provider registry, one entry per provider and model.
function loadProviders() {
  return act('providersLoad', 'provider-status-line', async () => {
    const s = scope();
    const reply = await bridge('GET', `/api/terminal/tenants/${encodeURIComponent(s.tenant_id)}` +
      `/workspaces/${encodeURIComponent(s.workspace_id)}/providers`);
    if (reply.status !== 200) throw `The provider registry could not be read (${reply.status}).`;
    const registry = JSON.parse(reply.body);
    const select = $('provider-select');
    select.replaceChildren();
    for (const profile of registry.providers || []) {
      for (const model of profile.models || []) {
        const option = document.createElement('option');
        option.value = JSON.stringify({ providerId: profile.provider_id, modelId: model.model_id });
        option.textContent = `${profile.label} · ${model.model_id} (${profile.kind})`;
        select.append(option);
      }
    }
    $('provider-generation').textContent = `generation ${registry.generation}`;
    say('provider-status-line', `${select.children.length} provider models.`);
    return registry;
  });
}

function providerStatus() {
  return act('providerStatus', 'provider-status-line', async () => {
    const status = await call('terminal_provider_status', providerSelection());
    state.providerGeneration = status.registry_generation;
    $('provider-key').textContent = status.credential_state;
    $('provider-generation').textContent = `generation ${status.registry_generation}`;
    say('provider-status-line', 'Provider status read.');
    return status;
  });
}

// Inspect and the key operations take back the generation of the last status reply.
function providerGeneration() {
  if (state.providerGeneration === undefined) throw 'Read the provider status first.';
  return state.providerGeneration;
}

function providerInspect() {
  return act('providerInspect', 'provider-status-line', async () => {
    const receipt = await call('terminal_provider_inspect',
      { ...providerSelection(), registryGeneration: providerGeneration() });
    $('provider-capabilities').textContent = receipt.reported_capabilities.join(', ') +
      (receipt.remote_model_reported ? ' · remote model' : '');
    say('provider-status-line', 'Model inspected.');
    return receipt;
  });
}

function providerKey(operation) {
  return act('providerKey', 'provider-status-line', async () => {
    const receipt = await call('terminal_provider_credential',
      { ...providerSelection(), registryGeneration: providerGeneration(), operation });
    if (receipt.credential_state !== 'unchanged') $('provider-key').textContent = receipt.credential_state;
    say('provider-status-line', `Key ${receipt.action}.`);
    return receipt;
  });
}

// ---- Terminal --------------------------------------------------------------------------------

let renderer = null;
let resizeTimer = null;

function ensureRenderer() {
  if (!renderer) {
    renderer = createRenderer($('terminal'));
    new ResizeObserver(() => {
      // Follows the window: one resize per pause in the dragging.
      clearTimeout(resizeTimer);
      resizeTimer = setTimeout(() => {
        if (state.terminal && !state.terminal.closed) state.terminal.refit();
        else renderer.fit.fit();
      }, 60);
    }).observe($('terminal'));
  }
  return renderer;
}

function showDiagnostics(d) {
  if (!d) return;
  say('record-state', d.recording);
  const parts = ['Terminal ' + d.state];
  if (d.exit_code !== undefined && d.exit_code !== null) parts.push('exit ' + d.exit_code);
  if (d.error) parts.push(d.error);
  say('terminal-status', parts.join(' · ') + '.', !d.error);
}

function startTerminal() {
  return act('terminalStart', 'terminal-status', async () => {
    if (state.terminal && !state.terminal.closed) {
      const d = state.terminal.diagnostics;
      if (!d || d.state === 'running') throw 'A terminal is already open.';
      // Its shell has ended: close it to free its slot before starting the next one.
      await state.terminal.close().catch(() => {});
    }
    // A session id starts one terminal only; a new terminal gets a newly registered session.
    if (!state.session || state.started.has(state.session.session_id)) await registerSession();
    await document.fonts.load("13px 'Quillspan Mono'");
    const r = ensureRenderer();
    const session = new TerminalSession(r, reference(), {
      onState: showDiagnostics,
      onLog: log,
      onEnd: (reason) => {
        if (reason !== 'closed') say('terminal-status', reason, false);
      },
    });
    state.started.add(session.reference.session_id);
    const started = await session.start();
    log('terminal_start', true, JSON.stringify(started, null, 2));
    state.terminal = session;
    await session.attach();
    showDiagnostics(started.diagnostics);
    r.term.focus();
    return { pid: started.pid, size: session.size };
  });
}

function closeTerminal() {
  return act('terminalClose', 'terminal-status', async () => {
    if (!state.terminal || state.terminal.closed) throw 'No terminal is open.';
    const result = await state.terminal.close();
    log('terminal_control', true, JSON.stringify(result, null, 2));
    say('terminal-status', 'Terminal closed.');
    return result;
  });
}

function hostStatus() {
  return act('terminalHost', 'terminal-status', async () => {
    const host = await call('terminal_host', { origin: origin(), scope: scope() });
    say('terminal-status', host.session_count + ' of ' + host.max_sessions + ' terminal sessions open.');
    return host;
  });
}

// ---- Recording -------------------------------------------------------------------------------

function attachmentId() {
  if (!state.terminal || state.terminal.closed || !state.terminal.attachmentId) {
    throw 'Start a terminal first.';
  }
  return state.terminal.attachmentId;
}

function capture(kind) {
  return act('record_' + kind, 'recording-status', async () => {
    const action = { kind };
    if (kind === 'start') action.consent = $('record-consent').checked;
    const result = await call('terminal_capture', {
      reference: reference(),
      attachmentId: attachmentId(),
      action,
    });
    say('record-state', result.recording);
    if (result.recording_id) {
      state.recordingId = result.recording_id;
      $('recording-id').textContent = result.recording_id;
    }
    say('recording-status', 'Recording ' + result.recording + '.');
    return result;
  });
}

function pick(id) {
  state.recordingId = id;
  $('recording-id').textContent = id;
  for (const li of $('recordings').children) li.classList.toggle('picked', li.dataset.id === id);
}

function listRecordings() {
  return act('recordings', 'recording-status', async () => {
    const result = await call('terminal_recordings', { reference: reference() });
    state.recordings = result.recordings;
    const list = $('recordings');
    list.replaceChildren();
    for (const r of result.recordings) {
      const li = document.createElement('li');
      li.dataset.id = r.recording_id;
      const name = document.createElement('button');
      name.type = 'button';
      name.className = 'link';
      name.textContent = r.recording_id.slice(0, 8);
      name.title = r.recording_id;
      name.addEventListener('click', () => pick(r.recording_id));
      const facts = document.createElement('span');
      facts.className = 'muted';
      facts.textContent = r.verification === 'invalid'
        ? 'invalid · ' + r.file_bytes + ' B'
        : r.verification + ' · ' + r.events + ' events · ' + r.output_bytes + ' B';
      li.append(name, ' ', facts);
      list.append(li);
    }
    if (state.recordingId) pick(state.recordingId);
    say('recording-status', result.recordings.length + ' recording(s)' +
        (result.local_offline ? ', offline.' : '.'));
    return result;
  });
}

function recordingId() {
  if (!state.recordingId) throw 'Pick a recording first.';
  return state.recordingId;
}

function search() {
  return act('search', 'search-result', async () => {
    const result = await call('terminal_recording_search', {
      reference: reference(),
      recordingId: recordingId(),
      query: $('search-query').value,
    });
    const hits = result.hits.length;
    say('search-result', hits + (hits === 1 ? ' match' : ' matches') +
        (result.more_matches ? ' (more not shown)' : '') + ' in ' + result.searched_bytes +
        ' bytes' + (result.truncated ? ', search stopped at its budget' : '') + '.');
    return result;
  });
}

// The newest snapshot event of the recording, paging through its event headers.
async function latestSnapshotIndex(ref, id) {
  let after = 0;
  let latest = null;
  for (;;) {
    const page = await invoke('terminal_recording_events', {
      reference: ref, recordingId: id, afterEventIndex: after, limit: 100,
    });
    for (const e of page.events) if (e.kind === 'snapshot') latest = e.event_index;
    if (page.next_cursor === null || page.next_cursor === undefined) break;
    after = page.next_cursor;
  }
  if (latest === null) throw 'This recording holds no snapshot.';
  return latest;
}

function replaySnapshot() {
  return act('snapshot', 'recording-status', async () => {
    const ref = reference();
    const id = recordingId();
    const typed = $('snapshot-index').value.trim();
    const index = typed ? Number(typed) : await latestSnapshotIndex(ref, id);
    if (!Number.isSafeInteger(index) || index < 1) throw 'The event number is not valid.';
    const view = await call('terminal_recording_snapshot', {
      reference: ref, recordingId: id, eventIndex: index,
    });
    $('replay-panel').hidden = false;
    $('replay').textContent = view.text;
    say('replay-meta', 'Event ' + view.event_index + ' · ' + view.cols + '×' + view.rows +
        (view.alternate_screen ? ' · alternate screen' : '') + ' · ' + view.verification + '.');
    say('recording-status', 'Snapshot of event ' + view.event_index + ' shown.');
    return view;
  });
}

function exportRecording() {
  return act('export', 'recording-status', async () => {
    const passphrase = $('export-passphrase').value;
    const result = await call('terminal_recording_export', {
      reference: reference(), recordingId: recordingId(), passphrase,
    });
    if (result.status === 'saved') {
      $('export-passphrase').value = '';
      say('recording-status', 'Exported ' + result.file_bytes + ' bytes.');
    } else {
      say('recording-status', 'Export cancelled.');
    }
    return result;
  });
}

function readStorage() {
  return act('storage', 'recording-status', async () => {
    const report = await call('terminal_recording_storage', {
      reference: reference(), action: { kind: 'read' },
    });
    $('storage-panel').hidden = false;
    $('storage').textContent = JSON.stringify(report, null, 2);
    say('recording-status', report.file_count + ' file(s), ' + report.used_bytes + ' bytes stored.');
    return report;
  });
}

// ---- Page ------------------------------------------------------------------------------------

function screenText() {
  if (!renderer) return '';
  const buffer = renderer.term.buffer.active;
  const lines = [];
  for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
  return lines.join('\n');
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
    call($('command').value.trim(), args).catch(() => {});
  });
  $('theme').addEventListener('click', () => {
    const next = document.documentElement.dataset.theme === 'dark' ? 'light' : 'dark';
    document.documentElement.dataset.theme = next;
    try { localStorage.setItem('quillspan.theme', next); } catch (e) {}
  });
  $('sign-in').addEventListener('submit', (event) => {
    event.preventDefault();
    signInWithPassword();
  });
  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('sign-out', signOut);
  on('sign-in-organization', () =>
    signInWith('desktop_organization_sign_in', { kind: 'start' }, 'signInOrganization'));
  on('sign-in-google', () =>
    signInWith('desktop_google_sign_in', { kind: 'start', intent: 'login' }, 'signInGoogle'));
  on('enroll', enroll);
  on('register', register);
  on('policy-sync', syncPolicy);
  on('deliver-audit', deliverAudit);
  on('command-propose', proposeCommand);
  on('command-run', runCommand);
  on('command-cancel', cancelCommand);
  on('command-history', commandHistory);
  installBatch({ state, call, act, say, origin, scope, scopePath, serviceJson, uuid4, registerSession });
  on('providers-load', loadProviders);
  on('provider-status', providerStatus);
  on('provider-inspect', providerInspect);
  on('provider-import', () => providerKey('import'));
  on('provider-remove', () => providerKey('remove'));
  installRunbookPanel({ $, call, act, say, state, origin, scope, scopePath, serviceJson, uuid4,
    reference, registerSession });
  installContextPanel({ state, call, act, say, reference, registerSession, serviceJson, scopePath,
    uuid4, recordingId });
  installPersonalAi({ call, act, say, reference, attachmentId });
  on('terminal-start', startTerminal);
  on('terminal-close', closeTerminal);
  on('terminal-host', hostStatus);
  on('record-start', () => capture('start'));
  on('record-pause', () => capture('pause'));
  on('record-resume', () => capture('resume'));
  on('record-stop', () => capture('stop'));
  on('recordings-list', listRecordings);
  on('storage-read', readStorage);
  on('snapshot-replay', replaySnapshot);
  on('export', exportRecording);
  installConnections(origin);
  $('search').addEventListener('submit', (event) => {
    event.preventDefault();
    search();
  });
  invoke('plugin:app|name').then((name) => { $('product').textContent = name; }, () => {});
  invoke('plugin:app|version').then((v) => { $('version').textContent = 'v' + v; }, () => {});
  // Read-only view for the program's own end-to-end tests and for debugging from the console.
  window.quillspanPage = {
    state,
    outcomes,
    connectionOutcomes,
    get terminal() { return state.terminal; },
    screenText,
  };
  window.quillspanPage.audit = initAudit({ act, say, log, origin, scope, uuid4 });
  window.quillspanPage.runbookAudit = installRunbookAudit({ state, call, act, say, origin, scope });
  window.quillspanPage.runbookExecution =
    installRunbookExecution({ state, call, act, say, origin, scope, uuid4 });
  document.documentElement.dataset.ready = 'app';
}

init();
