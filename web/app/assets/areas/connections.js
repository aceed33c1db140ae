// The Connections and Exports panels: outside-service connections (connect, Google sign-in,
// verify, list, confirmed changes, disconnect) with their receipt, official client status and
// sign-in, the secure network, and the native saves (plan export, procedure export with its
// cancel, project source).
import { invoke } from '../ipc.js';

const $ = (id) => document.getElementById(id);

// Each action's last outcome, for the end-to-end tests: {count, ok, value | error}.
export const connectionOutcomes = {};

function say(text, ok) {
  const line = $('connections-status');
  line.textContent = text;
  line.dataset.state = ok ? 'ok' : 'error';
}

async function act(name, body) {
  const o = connectionOutcomes[name] || (connectionOutcomes[name] = { count: 0 });
  try {
    const value = await body();
    Object.assign(o, { ok: true, value, error: undefined });
    say(JSON.stringify(value), true);
    return value;
  } catch (e) {
    const sentence = typeof e === 'string' ? e : String(e && e.message ? e.message : e);
    Object.assign(o, { ok: false, value: undefined, error: sentence });
    say(sentence, false);
    return undefined;
  } finally {
    o.count += 1;
  }
}

function bytesOf(text) {
  return Array.from(new TextEncoder().encode(text));
}

function profile() {
  const text = $('client-profile').value.trim();
  return text === '' ? null : text;
}

// A random version-4 UUID in lowercase hyphenated text.
function randomId() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// The connection the service row describes.
function serviceConfiguration() {
  return {
    source: $('service-source').value,
    endpoint: $('service-endpoint').value.trim(),
    permissions: $('service-permissions').value.split(',').map((p) => p.trim()).filter((p) => p),
  };
}

// A receipt's items as the list under the service row (text only).
function showItems(receipt) {
  const list = $('service-items');
  list.replaceChildren();
  for (const item of (receipt && receipt.items) || []) {
    const li = document.createElement('li');
    li.textContent = item;
    list.append(li);
  }
}

// `origin` reads the page's service origin field.
export function installConnections(origin) {
  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  const operations = ['connect', 'oauth', 'status', 'list', 'load', 'disconnect', 'cancel',
    'create', 'update', 'delete'];
  for (const operation of operations) {
    on(`service-${operation}`, () => act(`service:${operation}`, async () => {
      const changes = operation === 'create' || operation === 'update' || operation === 'delete';
      const receipt = await invoke('desktop_service_connection', {
        origin: origin(),
        configuration: serviceConfiguration(),
        operation,
        payload: changes ? { target: $('service-target').value, name: $('service-name').value } : null,
      });
      showItems(receipt);
      return receipt;
    }));
  }
  on('client-status', () => act('clientStatus', () => invoke('desktop_client_status', {
    origin: origin(), client: $('client-kind').value, profile: profile(),
  })));
  for (const action of ['login', 'launch', 'configure']) {
    on(`client-${action}`, () => act(`clientOpen:${action}`, () => invoke('desktop_client_open', {
      origin: origin(), client: $('client-kind').value, action, profile: profile(),
    })));
  }
  on('network-status', () => act('secureNetwork', () =>
    invoke('desktop_secure_network', { origin: origin() })));
  on('network-open', () => act('secureNetworkOpen', () =>
    invoke('desktop_secure_network_open', { origin: origin() })));
  on('export-plan', () => act('planExport', () => {
    const format = $('export-format').value;
    const content = {
      csv: 'step,command\n1,uptime\n',
      md: '# Plan\n\n1. uptime\n',
      json: JSON.stringify({ steps: [{ command: 'uptime' }] }),
    }[format];
    return invoke('save_plan_export', {
      fileName: `orvex-ruvidir-plan.${format}`, bytes: bytesOf(content),
    });
  }));
  let pendingProcedure = null;
  on('export-procedure', () => act('procedureExport', () => {
    pendingProcedure = randomId();
    return invoke('save_procedure_export', {
      fileName: 'quillspan-procedure-check.sh',
      bytes: bytesOf('#!/bin/sh\nuptime\n'),
      exportId: pendingProcedure,
    });
  }));
  on('export-procedure-cancel', () => act('procedureCancel', () =>
    invoke('cancel_procedure_export', { exportId: pendingProcedure || randomId() })));
  on('export-source', () => act('projectSource', () => invoke('save_project_source', {
    projectId: $('source-project').value.trim(), uploadId: $('source-upload').value.trim(),
  })));
}

export const area = {
  id: 'connections',
  label: 'Connections and exports',
  markup: `
    <section class="card" id="connections-panel">
      <h3>Connections and exports</h3>
      <div class="row fill">
        <select id="service-source" aria-label="Service">
          <option value="github">github</option><option value="google_drive">google_drive</option>
          <option value="grok">grok</option><option value="grafana">grafana</option>
          <option value="clickup">clickup</option><option value="mcp">mcp</option>
        </select>
        <input id="service-endpoint" placeholder="HTTPS URL (Grafana, MCP)" aria-label="Service URL">
        <input id="service-permissions" value="read" aria-label="Allowed actions (comma list)">
      </div>
      <div class="row">
        <button type="button" id="service-connect">Connect</button>
        <button type="button" id="service-oauth" class="quiet">Google sign-in</button>
        <button type="button" id="service-status" class="quiet">Verify</button>
        <button type="button" id="service-list" class="quiet">List</button>
        <button type="button" id="service-load" class="quiet">Load</button>
        <button type="button" id="service-disconnect" class="quiet">Disconnect</button>
        <button type="button" id="service-cancel" class="quiet">Cancel sign-in</button>
      </div>
      <div class="row fill">
        <input id="service-target" placeholder="Target" aria-label="Change target">
        <input id="service-name" placeholder="Name" aria-label="Change name">
        <button type="button" id="service-create" class="quiet">Create</button>
        <button type="button" id="service-update" class="quiet">Rename</button>
        <button type="button" id="service-delete" class="quiet">Delete</button>
      </div>
      <ul id="service-items" class="muted"></ul>
      <div class="row fill">
        <select id="client-kind" aria-label="Official client">
          <option value="claude">claude</option><option value="codex">codex</option>
          <option value="grok">grok</option><option value="github">github</option>
          <option value="aws">aws</option>
        </select>
        <input id="client-profile" placeholder="AWS profile" aria-label="AWS profile">
      </div>
      <div class="row">
        <button type="button" id="client-status">Client status</button>
        <button type="button" id="client-login" class="quiet">Sign in</button>
        <button type="button" id="client-launch" class="quiet">Launch</button>
        <button type="button" id="client-configure" class="quiet">Configure</button>
      </div>
      <div class="row">
        <button type="button" id="network-status">Secure network</button>
        <button type="button" id="network-open" class="quiet">Open Tailscale</button>
      </div>
      <div class="row">
        <select id="export-format" aria-label="Plan export format">
          <option value="csv">csv</option><option value="md">md</option><option value="json">json</option>
        </select>
        <button type="button" id="export-plan">Save plan</button>
        <button type="button" id="export-procedure">Save procedure</button>
        <button type="button" id="export-procedure-cancel" class="quiet">Cancel procedure</button>
      </div>
      <div class="row fill">
        <input id="source-project" placeholder="Project id" aria-label="Project id">
        <input id="source-upload" placeholder="Upload id" aria-label="Upload id">
        <button type="button" id="export-source">Save source</button>
      </div>
      <p id="connections-status" class="status muted"></p>
    </section>`,
  install(page) {
    installConnections(page.origin);
    return { connectionOutcomes };
  },
};
