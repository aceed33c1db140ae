// The official command-line clients (whether each is installed and signed in, and its own
// sign-in or first command opened in a terminal window) and the secure network (the Tailscale
// client's tailnet and devices, and the Tailscale app opened).
import { el, facts, idElement, keepRoom, table, timeOfDay } from '../../present.js';
import { CLIENTS, clientName, clientOpened, clientState, networkState } from './words.js';

export const markup = `
    <section class="card" id="clients-panel">
      <h3>Official clients</h3>
      <div class="stack">
        <label>Client
          <select id="client-kind">
            ${Object.entries(CLIENTS).map(([value]) => `<option value="${value}">${clientName(value)}</option>`).join('')}
          </select>
        </label>
        <label id="client-profile-field" hidden>AWS profile (empty: default)
          <input id="client-profile" spellcheck="false" placeholder="default">
        </label>
      </div>
      <div class="row">
        <button type="button" id="client-status">Check status</button>
        <button type="button" id="client-login" class="quiet">Sign in</button>
        <button type="button" id="client-launch" class="quiet">Launch</button>
        <button type="button" id="client-configure" class="quiet" hidden>Configure SSO</button>
      </div>
      <p id="clients-status" class="status muted"></p>
      <p id="clients-next" class="next"></p>
      <div id="client-table"></div>
    </section>
    <section class="card" id="network-panel">
      <h3>Secure network</h3>
      <p class="hint">Remote terminals reach their targets only through your Tailscale network.</p>
      <div class="row">
        <button type="button" id="network-status">Check secure network</button>
        <button type="button" id="network-open" class="quiet">Open Tailscale</button>
      </div>
      <p id="secure-network-status" class="status muted"></p>
      <p id="secure-network-next" class="next"></p>
      <dl id="network-facts" class="facts"></dl>
      <div id="network-peers" class="room"></div>
    </section>`;

export function installClients(page) {
  const { $, act, call, say } = page;
  // The last answer for each client checked, for the table.
  const checked = new Map();

  function client() {
    return $('client-kind').value;
  }

  function profile() {
    const text = $('client-profile').value.trim();
    return text === '' ? null : text;
  }

  function showClient() {
    const c = CLIENTS[client()] || {};
    $('client-profile-field').hidden = !c.profile;
    $('client-launch').hidden = Boolean(c.noLaunch);
    $('client-configure').hidden = !c.configure;
    $('clients-next').textContent = '';
  }

  // Every client has its row from the start, so a check fills one in and moves nothing below.
  function showTable() {
    const rows = Object.keys(CLIENTS).map((kind) => ({ kind, ...(checked.get(kind) || { state: 'Not checked' }) }));
    $('client-table').replaceChildren(table([
      { label: 'Client', value: (r) => clientName(r.kind) },
      { label: 'Status', value: (r) => r.state },
      { label: 'Checked', value: (r) => (r.at ? el('time', { text: timeOfDay(r.at, 'ms') }) : '—') },
    ], rows, { rowData: (r) => ({ client: r.kind }) }));
  }

  function checkStatus() {
    const kind = client();
    return act('clientStatus', 'clients-status', async () => {
      say('clients-status', `Asking ${clientName(kind)}…`);
      try {
        const status = await call('desktop_client_status', { origin: page.origin(), client: kind, profile: profile() });
        const shown = clientState(kind, status);
        say('clients-status', shown.sentence);
        $('clients-next').textContent = shown.next ? 'Next: ' + shown.next : '';
        checked.set(kind, { state: shown.state, at: Date.now() });
        return status;
      } catch (e) {
        checked.set(kind, { state: String(e), at: Date.now() });
        $('clients-next').textContent = '';
        throw e;
      } finally {
        showTable();
      }
    });
  }

  function open(action) {
    const kind = client();
    return act('clientOpen:' + action, 'clients-status', async () => {
      const value = await call('desktop_client_open', { origin: page.origin(), client: kind, action, profile: profile() });
      say('clients-status', clientOpened(kind, action));
      $('clients-next').textContent = action === 'launch' ? '' : 'Next: check the status again (Check status).';
      return value;
    });
  }

  // The network's facts have their rows ("—") before there is an answer, so one moves nothing.
  function clearNetworkFacts() {
    facts($('network-facts'), ['Tailscale', 'Tailnet', 'Checked'].map((term) => [term, '—']));
  }

  let network = null; // {status, at}: the secure network's last answer
  function showNetwork(status, at = Date.now()) {
    network = { status, at };
    const shown = networkState(status);
    say('secure-network-status', shown.sentence);
    $('secure-network-next').textContent = shown.next ? 'Next: ' + shown.next : '';
    const peers = status.peers || [];
    facts($('network-facts'), [
      ['Tailscale', status.installed ? 'installed' : 'not installed'],
      ['Tailnet', status.tailnet || '—'],
      ['Checked', el('time', { text: timeOfDay(at, 'ms') })],
    ]);
    $('network-peers').replaceChildren(status.state === 'connected' ? table([
      { label: 'Device', value: (p) => p.name },
      { label: 'Addresses', value: (p) => p.ips.join(', ') },
      { label: 'Online', value: (p) => (p.online ? 'yes' : 'no') },
      { label: 'Id', value: (p) => (p.id ? idElement(p.id, { short: true, label: 'device id' }) : null) },
    ], peers, { empty: 'No other devices in the tailnet.' }) : '');
  }

  function checkNetwork() {
    return act('secureNetwork', 'secure-network-status', async () => {
      say('secure-network-status', 'Asking Tailscale…');
      try {
        const status = await call('desktop_secure_network', { origin: page.origin() });
        showNetwork(status);
        return status;
      } catch (e) {
        $('secure-network-next').textContent = '';
        $('network-peers').replaceChildren();
        clearNetworkFacts();
        throw e;
      }
    });
  }

  function openNetwork() {
    return act('secureNetworkOpen', 'secure-network-status', async () => {
      const value = await call('desktop_secure_network_open', { origin: page.origin() });
      say('secure-network-status', 'Opened Tailscale.');
      $('secure-network-next').textContent = 'Next: sign in there if it asks, then check the secure network again.';
      return value;
    });
  }

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('client-status', checkStatus);
  for (const action of ['login', 'launch', 'configure']) on('client-' + action, () => open(action));
  on('network-status', checkNetwork);
  on('network-open', openNetwork);
  $('client-kind').addEventListener('change', showClient);
  showClient();
  showTable();
  // The lines over the table keep the room of the longest thing they say about any client.
  const answers = Object.keys(CLIENTS).flatMap((kind) =>
    ['connected', 'signed_out', 'not_installed', 'unknown'].map((state) => clientState(kind, { state })));
  keepRoom($('clients-status'), [...answers.map((a) => a.sentence),
    ...Object.keys(CLIENTS).flatMap((kind) => ['launch', 'login', 'configure'].map((a) => clientOpened(kind, a)))]);
  keepRoom($('clients-next'), [...answers.map((a) => 'Next: ' + a.next), 'Next: check the status again (Check status).']);
  keepRoom($('secure-network-status'), ['Asking Tailscale…', ...['not_installed', 'signed_out', 'connected']
    .map((state) => networkState({ state, tailnet: 'tailnet', peers: [] }).sentence)]);
  keepRoom($('secure-network-next'), ['not_installed', 'signed_out']
    .map((state) => 'Next: ' + networkState({ state }).next));
  clearNetworkFacts();

  // What the cards showed, back after About: the clients checked, the secure network's answer
  // and the status lines.
  page.keeper('clients', {
    save: () => ({ kind: client(), profile: $('client-profile').value, checked: [...checked.entries()],
      next: $('clients-next').textContent, network,
      lines: page.lines(['clients-status', 'secure-network-status']) }),
    restore(kept) {
      $('client-kind').value = kept.kind;
      showClient();
      $('client-profile').value = kept.profile;
      for (const [kind, answer] of kept.checked) checked.set(kind, answer);
      if (checked.size) showTable();
      $('clients-next').textContent = kept.next;
      if (kept.network) showNetwork(kept.network.status, kept.network.at);
      page.showLines(kept.lines);
    },
  });
}
