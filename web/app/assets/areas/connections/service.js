// An outside service connected to the signed-in account: a provider token typed into the native
// dialogs (or, for Google Drive, a sign-in in the browser), verified, its resources listed, a
// confirmed change made there, the saved connection loaded or removed. Every operation is one
// call of desktop_service_connection; its receipt is shown as the service's sentence, the
// connection's facts and a table of the listed resources, and the steps say where the flow
// stands.
import { el, facts, idElement, steps, table, when, wholeOnHover } from '../../present.js';
import { PERMISSIONS, SOURCES, actionsText, sourceName, splitLabel, targetHint } from './words.js';

export const markup = `
    <section class="card" id="connections-panel">
      <h3>Outside service</h3>
      <ol id="service-flow" class="flow" aria-label="Connecting a service"></ol>
      <p id="service-flow-next" class="next"></p>
      <div class="stack">
        <label><span id="service-source-label">Service</span>
          <select id="service-source">
            ${Object.entries(SOURCES).map(([value, s]) => `<option value="${value}">${s.name}</option>`).join('')}
          </select>
        </label>
        <label id="service-endpoint-field" hidden><span id="service-endpoint-label">Address (HTTPS)</span>
          <input id="service-endpoint" spellcheck="false" placeholder="https://…">
        </label>
        <fieldset class="choices" id="service-permissions">
          <legend>Quillspan may</legend>
          ${PERMISSIONS.map((p) => `<label class="check"><input type="checkbox" id="service-allow-${p}"${p === 'read' ? ' checked' : ''}> ${p === 'update' ? 'rename' : p}</label>`).join('')}
        </fieldset>
      </div>
      <div class="row">
        <button type="button" id="service-connect">Connect with a token</button>
        <button type="button" id="service-oauth" hidden>Sign in with Google</button>
        <button type="button" id="service-cancel" class="quiet" hidden>Cancel sign-in</button>
      </div>
      <div class="row">
        <button type="button" id="service-status" class="quiet">Verify</button>
        <button type="button" id="service-list" class="quiet">List</button>
        <button type="button" id="service-load" class="quiet">Load saved</button>
        <button type="button" id="service-disconnect" class="quiet">Disconnect</button>
      </div>
      <p id="connections-status" class="status muted"></p>
      <dl id="service-facts" class="facts"></dl>
      <div id="service-items" class="room"></div>
      <div id="service-changes">
        <h4>Change a resource</h4>
        <p id="service-target-hint" class="hint"></p>
        <div class="stack">
          <label>Target <input id="service-target" spellcheck="false"></label>
          <label>Name <input id="service-name" spellcheck="false"></label>
        </div>
        <div class="row">
          <button type="button" id="service-create" class="quiet">Create</button>
          <button type="button" id="service-update" class="quiet">Rename</button>
          <button type="button" id="service-delete" class="quiet">Delete</button>
        </div>
      </div>
    </section>`;

// What the status line says while an operation waits on the person or the service.
const WAITING = {
  connect: 'Waiting for the token dialogs. Cancel sign-in stops waiting.',
  oauth: 'Continue the Google sign-in in your browser. Cancel sign-in stops waiting.',
  status: 'Checking the connection with the service…',
  list: 'Asking the service for its resources…',
  create: 'Confirm the change in the dialog.',
  update: 'Confirm the change in the dialog.',
  delete: 'Confirm the change in the dialog.',
};

export function installService(page) {
  const { $, act, call, say } = page;
  const running = new Set();

  const flow = steps($('service-flow'), [
    // Worded for the service chosen when it is shown.
    { id: 'connect', label: 'Connect', get next() { return connectNext(); } },
    { id: 'verify', label: 'Verify', next: 'verify the connection with the service (Verify).' },
    { id: 'list', label: 'List resources', next: 'list the service\'s resources (List).' },
  ], { finished: 'Connected and verified. Use a listed resource for a change below, or Disconnect when done.' });

  function source() {
    return $('service-source').value;
  }

  // The connection as the fields describe it; a service with a fixed address sends none, and
  // the application uses the service's own.
  function configuration() {
    const s = source();
    return {
      source: s,
      endpoint: SOURCES[s] && SOURCES[s].address ? $('service-endpoint').value.trim() : '',
      permissions: PERMISSIONS.filter((p) => $('service-allow-' + p).checked),
    };
  }

  function setFields(saved) {
    if (SOURCES[saved.source] && SOURCES[saved.source].address) $('service-endpoint').value = saved.endpoint;
    for (const p of PERMISSIONS) $('service-allow-' + p).checked = saved.permissions.includes(p);
  }

  function connectNext() {
    const s = SOURCES[source()] || {};
    const name = sourceName(source());
    const address = s.address ? `enter the ${name} address, then ` : '';
    return s.browser
      ? `${address}sign in to ${name} in your browser (Sign in with Google), or connect with a token.`
      : `${address}connect ${name} with a provider token (Connect with a token).`;
  }

  // The receipts shown since the service was chosen, newest last, to show them again.
  const answers = [];

  // The fields and buttons the chosen service has.
  function showSource() {
    answers.length = 0;
    const s = SOURCES[source()] || {};
    $('service-endpoint-field').hidden = !s.address;
    if (s.address) $('service-endpoint-label').textContent = s.address;
    for (const p of PERMISSIONS.slice(1)) {
      const box = $('service-allow-' + p);
      box.disabled = Boolean(s.readOnly);
      if (s.readOnly) box.checked = false;
    }
    $('service-oauth').hidden = !s.browser;
    $('service-changes').hidden = !s.target;
    $('service-target-hint').textContent = targetHint(source());
    $('service-items').replaceChildren();
    clearFacts();
    flow.reset('connect');
  }

  // The connection's facts have their rows ("—") before there is an answer, so one moves nothing.
  function clearFacts() {
    facts($('service-facts'), ['Service', 'State', 'Address', 'Quillspan may', 'Answered']
      .map((term) => [term, '—']));
  }

  function showFacts(operation, receipt, asked, at) {
    const shown = receipt.configuration || asked;
    const state = receipt.state === 'changed'
      ? (operation === 'load' ? 'saved, not verified yet' : 'saved with other settings than these')
      : { connected: 'connected', disconnected: 'not connected', cancelled: 'connected; the change was not sent' }[receipt.state];
    facts($('service-facts'), [
      ['Service', sourceName(shown.source)],
      ['State', state || receipt.state],
      ['Address', shown.endpoint ? el('code', { class: 'path', text: shown.endpoint }) : 'the service\'s own'],
      ['Quillspan may', actionsText(shown.permissions)],
      ['Answered', when(at, 'ms')],
    ]);
  }

  function showItems(items) {
    const changes = Boolean((SOURCES[source()] || {}).target);
    const rows = items.map(splitLabel);
    const columns = [
      { label: 'Resource', value: (r) => r.name },
      { label: 'Id', value: (r) => (r.id === null ? null : idElement(r.id, { short: true, label: 'resource id' })) },
    ];
    if (changes) {
      columns.push({
        label: '',
        class: 'actions',
        value: (r) => wholeOnHover(el('button', {
          type: 'button', class: 'quiet use', text: 'Use',
          on: { click: () => { $('service-target').value = r.target; $('service-name').focus(); } },
        }), 'Use as the change\'s target'),
      });
    }
    $('service-items').replaceChildren(table(columns, rows, {
      empty: 'The service listed no resources.', rowData: (r) => ({ target: r.target }),
    }));
  }

  // A receipt as the page shows it: the service's sentence, the facts, the listed resources,
  // and where the flow stands.
  function showReceipt(operation, asked, receipt, at = Date.now()) {
    answers.push([operation, asked, receipt, at]);
    answers.splice(0, answers.length - 8);
    say('connections-status', receipt.message);
    // A cancelled sign-in or a cancel leaves the connection as it was.
    if (receipt.configuration || receipt.state === 'disconnected') showFacts(operation, receipt, asked, at);
    if (receipt.state === 'connected') {
      flow.done('connect', receipt.message);
      if (operation === 'status' || operation === 'list') flow.done('verify', receipt.message);
      if (operation === 'list') {
        flow.done('list', receipt.message);
        showItems(receipt.items || []);
      }
      // A change makes the list out of date.
      if (['create', 'update', 'delete'].includes(operation)) flow.undo('list', receipt.message);
    } else if (receipt.state === 'changed' && operation === 'load') {
      setFields(receipt.configuration);
      flow.done('connect', receipt.message);
      flow.undo('verify');
      flow.undo('list');
    } else if (receipt.state === 'changed' || receipt.state === 'disconnected') {
      flow.reset('connect');
      $('service-items').replaceChildren();
    }
  }

  function operate(operation) {
    return act('service:' + operation, 'connections-status', async () => {
      const asked = configuration();
      const changes = operation === 'create' || operation === 'update' || operation === 'delete';
      const signIn = operation === 'connect' || operation === 'oauth';
      if (WAITING[operation]) say('connections-status', WAITING[operation]);
      running.add(operation);
      if (signIn) $('service-cancel').hidden = false;
      try {
        const receipt = await call('desktop_service_connection', {
          origin: page.origin(),
          configuration: asked,
          operation,
          payload: changes ? { target: $('service-target').value.trim(), name: $('service-name').value } : null,
        });
        showReceipt(operation, asked, receipt);
        return receipt;
      } finally {
        running.delete(operation);
        if (!running.has('connect') && !running.has('oauth')) $('service-cancel').hidden = true;
      }
    });
  }

  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  for (const operation of ['connect', 'oauth', 'status', 'list', 'load', 'disconnect', 'cancel',
    'create', 'update', 'delete']) {
    on('service-' + operation, () => operate(operation));
  }
  // A service picked from the list shows its saved connection, if there is one.
  $('service-source').addEventListener('change', () => {
    showSource();
    if (page.state.account) operate('load');
  });
  page.on('account', (account) => {
    if (!account) showSource();
  });
  showSource();

  // What the card showed, back after About: the service chosen with its settings and the
  // answers shown since, replayed as they came.
  page.keeper('service', {
    save: () => ({ configuration: configuration(), answers, change: [$('service-target').value, $('service-name').value] }),
    restore(kept) {
      $('service-source').value = kept.configuration.source;
      showSource();
      setFields(kept.configuration);
      for (const [operation, asked, receipt, at] of kept.answers) showReceipt(operation, asked, receipt, at);
      [$('service-target').value, $('service-name').value] = kept.change;
    },
  });
}
