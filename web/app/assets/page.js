// The page context every area shares: the account, workspace, device and session the page works
// in, how a page action runs and reports, the calls through the API bridge, a small event hub
// between areas, and what the page keeps across a reload and a restart (store.js).
//
// An area receives this object in its `install(page)`:
//
//   page.act('recordings', 'recording-status', async () => { ... return value; });
//   const reply = await page.call('terminal_recordings', { reference: page.reference() });
//   page.on('terminal', (view) => { ... });   page.emit('recording', 'recording');
//
// A page action's failure is one sentence shown in its status line; its success clears an
// error the line still showed. Each action's last outcome ({count, ok, value | error}) is kept
// in `page.outcomes[name]` for the end-to-end tests; <html data-busy> counts the actions
// running and <html data-settled> the ones finished.
import { meaningOf } from './codes.js';
import { invoke } from './ipc.js';
import { withCommands } from './present.js';
import { store } from './store.js';

const $ = (id) => document.getElementById(id);

// Canonical UUID text (version 4, lowercase) from the page's random source.
export function uuid4() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

// A failure as the sentence a person reads.
export function sentenceOf(e) {
  return typeof e === 'string' ? e : String(e && e.message ? e.message : e);
}

export function createPage() {
  // What the page knows about the account, the workspace and the terminal. Ids come from the
  // service's answers and are used exactly as they were given.
  const state = {
    account: null, // the signed-in account as /api/auth/me answered it
    signInRefused: null, // {id, email} of a saved sign-in the service refused, while nobody signs in
    device: null, // the enrolled device record
    session: null, // the registered session record
    started: new Set(), // session ids whose terminal has started (a session starts one terminal)
    terminal: null, // the TerminalSession on screen
    recordingId: null, // the recording picked in the list, or the one last started
    recordings: [],
  };
  const outcomes = {};
  const listeners = new Map();
  // Whether this page replaces an earlier one of the same run (About and back): the session
  // storage lives as long as the window, not across a restart.
  const reloaded = sessionStorage.getItem('quillspan.loaded') === 'yes';
  sessionStorage.setItem('quillspan.loaded', 'yes');
  const root = document.documentElement;
  let busy = 0;
  let settled = 0;
  const running = new Set(); // the names of the actions under way

  function log(command, ok, text) {
    const list = $('log');
    const item = document.createElement('li');
    item.className = ok ? 'ok' : 'err';
    const head = document.createElement('strong');
    head.textContent = command;
    const body = document.createElement('pre');
    body.textContent = text;
    item.append(head, body);
    list.prepend(item);
    while (list.children.length > 200) list.lastChild.remove();
    const count = $('developer-count');
    if (count) count.textContent = String(list.children.length);
  }

  // Writes a status line: a text or nodes, marked ok or as an error. A sentence that carries a
  // code keeps its words; what the code means is said on a line of its own under it.
  function say(id, content, ok = true) {
    const element = $(id);
    if (content instanceof Node) element.replaceChildren(content);
    else element.textContent = content;
    element.dataset.state = ok ? 'ok' : 'err';
    explain(element, content instanceof Node ? '' : content);
  }

  function explain(line, text) {
    const meaning = meaningOf(text);
    const next = line.nextElementSibling;
    let note = next && next.dataset.meaningOf === line.id ? next : null;
    if (!meaning || line.tagName !== 'P') {
      if (note) note.remove();
      return;
    }
    if (!note) {
      note = document.createElement('p');
      note.className = 'meaning';
      note.dataset.meaningOf = line.id;
      line.after(note);
    }
    note.replaceChildren(...withCommands(meaning));
  }

  // Calls a command for a page action and logs the reply in the developer drawer.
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

  // Runs one page action: its failure is a sentence shown in `statusId`; on success an error
  // still shown there is cleared, so no stale error outlives the action that mends it. An action
  // runs once at a time: a second click while it runs (a double click, or one on a button whose
  // save dialog has not opened yet) starts nothing, so one click never asks two dialogs. An
  // action the page runs by itself may have no status line (`statusId` null): its body shows
  // what came of it.
  async function act(name, statusId, body) {
    if (running.has(name)) return undefined;
    const o = outcomes[name] || (outcomes[name] = { count: 0 });
    const line = statusId ? $(statusId) : document.createElement('p');
    const before = line.dataset.state;
    line.dataset.state = 'busy';
    busy += 1;
    root.dataset.busy = String(busy);
    running.add(name);
    try {
      const value = await body();
      Object.assign(o, { ok: true, value, error: undefined });
      if (line.dataset.state === 'busy') {
        if (before === 'err') {
          line.textContent = '';
          explain(line, '');
        }
        line.dataset.state = 'ok';
      }
      return value;
    } catch (e) {
      const sentence = sentenceOf(e);
      if (statusId) say(statusId, sentence, false);
      Object.assign(o, { ok: false, value: undefined, error: sentence });
      return undefined;
    } finally {
      running.delete(name);
      o.count += 1;
      busy -= 1;
      settled += 1;
      root.dataset.busy = String(busy);
      root.dataset.settled = String(settled);
    }
  }

  function on(event, listener) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(listener);
  }

  function emit(event, detail) {
    for (const listener of listeners.get(event) || []) {
      try {
        listener(detail);
      } catch (e) {
        log('page', false, `${event}: ${sentenceOf(e)}`);
      }
    }
  }

  // ---- Workspace ---------------------------------------------------------------------------

  function origin() {
    return $('origin').value.trim().replace(/\/+$/, '');
  }

  function scope() {
    return { tenant_id: $('tenant').value.trim(), workspace_id: $('workspace').value.trim() };
  }

  function scopePath() {
    const s = scope();
    return `/api/terminal/tenants/${encodeURIComponent(s.tenant_id)}/workspaces/${encodeURIComponent(s.workspace_id)}`;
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

  // What the page remembers of this workspace for the signed-in account (store.js).
  function remembered() {
    return state.account ? store.workspace(origin(), scope(), state.account.id) : null;
  }

  function remember(changes) {
    const record = remembered();
    if (record) record.update(changes);
  }

  // ---- The hosted service through the API bridge -------------------------------------------

  async function bridge(method, path, body) {
    const request = { url: origin() + path, method, headers: {} };
    if (body !== undefined) {
      request.headers['Content-Type'] = 'application/json';
      request.body = { kind: 'text', value: JSON.stringify(body) };
    }
    return call('desktop_api_request', { request });
  }

  async function serviceJson(method, path, body) {
    const reply = await bridge(method, path, body);
    if (reply.status !== 200) throw `The service answered ${reply.status}.`;
    return JSON.parse(reply.body);
  }

  // The signed-in account from the saved sign-in the application holds, or null.
  // The application removes a saved sign-in the service refuses (it answers 401 to it), and the
  // page then sees only that nobody is signed in. So the page keeps the account it last saw
  // signed in (its id and address, never a secret) until a sign-out, and a 401 while it keeps
  // one is said as that sign-in refused: `state.signInRefused`, kept for this window's reloads.
  const REFUSED = 'quillspan.signInRefused';
  // A sign-out: no sign-in is kept to be refused later.
  function signedOut() {
    store.set('signedIn', null);
    sessionStorage.removeItem(REFUSED);
    state.signInRefused = null;
  }

  async function refreshAccount() {
    const me = await bridge('GET', '/api/auth/me');
    const account = me.status === 200 ? JSON.parse(me.body) : null;
    const last = store.get('signedIn');
    if (account) {
      store.set('signedIn', { id: account.id, email: account.email || null });
      sessionStorage.removeItem(REFUSED);
      state.signInRefused = null;
    } else if (me.status === 401 && last && typeof last.id === 'string') {
      store.set('signedIn', null);
      sessionStorage.setItem(REFUSED, JSON.stringify(last));
      state.signInRefused = last;
    } else {
      try {
        state.signInRefused = JSON.parse(sessionStorage.getItem(REFUSED) || 'null');
      } catch (e) {
        state.signInRefused = null;
      }
    }
    const changed = (account && account.id) !== (state.account && state.account.id);
    state.account = account;
    if (changed) {
      state.device = null;
      state.session = null;
    }
    emit('account', account);
    return account;
  }

  function setDevice(device) {
    state.device = device;
    state.session = null;
    remember({ device, session: null, sessionStarted: false });
    emit('workspace', state);
  }

  // Registers a new session of the enrolled device. It becomes the page's session (the one
  // its terminal runs under) unless `adopt` is false: a flow that needs sessions of its own
  // (a batch's targets) never takes over the terminal a person is using.
  async function registerSession({ adopt = true } = {}) {
    if (!state.device) throw 'Enrol the device first.';
    const session = await call('terminal_register_session', {
      origin: origin(),
      scope: scope(),
      deviceId: state.device.device_id,
    });
    if (!adopt) return session;
    state.session = session;
    remember({ session, sessionStarted: false });
    emit('workspace', state);
    return session;
  }

  // The page's session has started its terminal (a session id starts one terminal only).
  function sessionStarted(sessionId) {
    state.started.add(sessionId);
    if (state.session && state.session.session_id === sessionId) remember({ sessionStarted: true });
  }

  function attachmentId() {
    if (!state.terminal || state.terminal.closed || !state.terminal.attachmentId) {
      throw 'Start a terminal first.';
    }
    return state.terminal.attachmentId;
  }

  function recordingId() {
    if (!state.recordingId) throw 'Pick a recording first.';
    return state.recordingId;
  }

  function pickRecording(id) {
    state.recordingId = id;
    remember({ recordingId: id });
    emit('recording-picked', id);
  }

  // The device, session and recording the page remembered for this workspace and account,
  // checked against what the service and the application hold now: a device the service no
  // longer lists as active is forgotten, and the terminal the application still runs is
  // re-attached. With `reopen`, a terminal that was open when the application quit is
  // replaced by a new one.
  async function restoreWorkspace({ reopen = false } = {}) {
    const record = remembered();
    if (!record) return;
    if (record.device) {
      let device = record.device;
      try {
        const reply = await bridge('GET', scopePath() + '/devices');
        if (reply.status === 200) {
          const listed = (JSON.parse(reply.body).devices || [])
            .find((d) => d.device_id === record.device.device_id);
          device = listed && listed.status === 'active' && listed.owner_id === state.account.id
            ? listed : null;
        }
      } catch (e) {
        // The service cannot be reached: the remembered device stands until it can.
      }
      // An answer the person gave meanwhile (an enrolment, a session) is kept.
      if (state.device) return;
      if (!device) {
        record.update({ device: null, session: null, sessionStarted: false, terminalOpen: false });
      } else {
        state.device = device;
        state.session = record.session;
        if (record.session && record.sessionStarted) state.started.add(record.session.session_id);
      }
    }
    if (record.recordingId && !state.recordingId) pickRecording(record.recordingId);
    emit('workspace', state);
    if (!state.session || !reopen || !page.terminalView || !record.terminalOpen) return;
    let reattached = false;
    try {
      reattached = await page.terminalView.reattach(record.terminalSession || state.session.session_id);
    } catch (e) {
      say('terminal-status', sentenceOf(e), false);
    }
    // After a restart (not a reload of the page, which the page's session storage tells), the
    // terminal that was open when the application quit has ended with it; a new one takes its
    // place.
    if (!reattached && !reloaded) {
      await page.terminalView.start();
      if (state.terminal && !state.terminal.closed) {
        say('terminal-status', 'A new terminal was started; the one before ended when Quillspan quit.');
      }
    }
  }

  // ---- What each area showed last, for the life of the window -------------------------------
  // Going to About and back loads the page anew. Each area hands over what it works on (its
  // proposal and runs, the grant it issued, the evidence it gathered; never a secret) as the
  // page goes, and takes it back once the page has its account and workspace again, so its
  // buttons act on it as before. What each area showed is kept by the page itself, as it was
  // shown (views, below), and put back over what the areas drew from their records: an area
  // never has to remember each line it may show, and a result it drew from a later state (an
  // earlier run's facts beside a later cancel) cannot come back in its place. Both are kept per
  // workspace and account in the page's session storage, which lives as long as the window: a
  // restart starts afresh.
  //
  //   page.keeper('commands', { save: () => model, restore: (model) => { ... } });
  const KEPT = 'quillspan.kept';
  const VIEWS = 'quillspan.views';
  const keepers = new Map();

  function keptKey() {
    if (!state.account) return null;
    const s = scope();
    return JSON.stringify([origin(), s.tenant_id, s.workspace_id, state.account.id]);
  }

  function readStored(name) {
    try {
      const value = JSON.parse(sessionStorage.getItem(name) || '{}');
      return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
    } catch (e) {
      return {};
    }
  }
  const readKept = () => readStored(KEPT);

  function keeper(name, parts) {
    keepers.set(name, parts);
  }

  function saveKept() {
    const key = keptKey();
    if (!key) return;
    const mine = {};
    for (const [name, { save }] of keepers) {
      try {
        const value = save();
        if (value !== undefined && value !== null) mine[name] = value;
      } catch (e) {
        // An area that cannot say what it shows starts afresh.
      }
    }
    try {
      sessionStorage.setItem(KEPT, JSON.stringify({ ...readKept(), [key]: mine }));
    } catch (e) {
      // Storage refused (full): the areas start afresh.
    }
  }

  // Gives each area back what it worked on and what it showed in this workspace before the page
  // was left, then tells the areas ('restored'), which say again what has changed since on its
  // own (a time that has passed).
  function restoreKept() {
    const key = keptKey();
    const mine = (key && readKept()[key]) || {};
    for (const [name, { restore }] of keepers) {
      if (!(name in mine)) continue;
      try {
        restore(mine[name]);
      } catch (e) {
        log('page', false, `${name}: ${sentenceOf(e)}`);
      }
    }
    showViews(key);
    emit('restored');
  }
  addEventListener('pagehide', () => {
    saveKept();
    saveViews();
  });

  // ---- Views: each area as it was shown -----------------------------------------------------
  // An area's view is its elements as they stand: tag, attributes (not the inline style, which
  // the page measures anew), texts, and what each field holds (never a password field's value,
  // nor a file chosen). It is put back element by element where the page already has the same
  // element (so the area's controls keep their handlers) and built anew where it has not. A view
  // belongs to the device and session it was shown with, and an area with an action still
  // running when the page went is not kept: its result never came.
  const areaSections = () => document.querySelectorAll('section.area[id^="area-"]');
  const identity = () => ({
    device: state.device ? state.device.device_id : null,
    session: state.session ? state.session.session_id : null,
  });

  function viewOf(node) {
    if (node.nodeType === Node.TEXT_NODE) return node.data;
    const record = { t: node.localName, a: {}, c: [] };
    for (const { name, value } of node.attributes) if (name !== 'style') record.a[name] = value;
    for (const child of node.childNodes) {
      if (child.nodeType === Node.ELEMENT_NODE || child.nodeType === Node.TEXT_NODE) record.c.push(viewOf(child));
    }
    if (node.localName === 'input' && (node.type === 'checkbox' || node.type === 'radio')) {
      record.k = node.checked;
    } else if (node.localName === 'input' ? node.type !== 'password' && node.type !== 'file'
      : node.localName === 'textarea' || node.localName === 'select') {
      record.v = node.value;
    }
    return record;
  }

  function saveViews() {
    const key = keptKey();
    if (!key) return;
    const areas = {};
    for (const section of areaSections()) {
      if (section.querySelector('[data-state="busy"]')) continue;
      areas[section.id] = viewOf(section).c;
    }
    try {
      sessionStorage.setItem(VIEWS, JSON.stringify({ ...readStored(VIEWS), [key]: { ...identity(), areas } }));
    } catch (e) {
      // Storage refused (full): the areas show what they drew from their own records.
    }
  }

  function attributes(node, wanted) {
    for (const { name } of [...node.attributes]) {
      if (name !== 'style' && !Object.hasOwn(wanted, name)) node.removeAttribute(name);
    }
    for (const [name, value] of Object.entries(wanted)) {
      // Handlers are never attributes of this page's elements (the policy refuses inline ones).
      if (!/^on/i.test(name) && node.getAttribute(name) !== value) node.setAttribute(name, value);
    }
  }

  function fields(node, record) {
    if (record.k !== undefined) node.checked = record.k;
    if (record.v !== undefined && node.value !== record.v) node.value = record.v;
  }

  function built(record) {
    if (typeof record === 'string') return document.createTextNode(record);
    const node = document.createElement(record.t);
    attributes(node, record.a);
    node.append(...record.c.map(built));
    fields(node, record);
    return node;
  }

  // Makes `node`'s children read as `children` (a view's records), keeping every element that is
  // already in its place.
  function showChildren(node, children) {
    const present = [...node.childNodes]
      .filter((n) => n.nodeType === Node.ELEMENT_NODE || n.nodeType === Node.TEXT_NODE);
    children.forEach((record, i) => {
      const current = present[i];
      if (typeof record === 'string') {
        if (current && current.nodeType === Node.TEXT_NODE) {
          if (current.data !== record) current.data = record;
        } else if (current) {
          current.replaceWith(record);
        } else {
          node.append(record);
        }
        return;
      }
      const same = current && current.nodeType === Node.ELEMENT_NODE && current.localName === record.t &&
        (current.getAttribute('id') ?? null) === (record.a.id ?? null);
      if (same) {
        attributes(current, record.a);
        showChildren(current, record.c);
        fields(current, record);
      } else if (current) {
        current.replaceWith(built(record));
      } else {
        node.append(built(record));
      }
    });
    for (const extra of present.slice(children.length)) extra.remove();
  }

  function showViews(key) {
    const kept = key && readStored(VIEWS)[key];
    if (!kept || !kept.areas) return;
    const now = identity();
    if (kept.device !== now.device || kept.session !== now.session) return;
    for (const [id, children] of Object.entries(kept.areas)) {
      const section = $(id);
      if (!section || !Array.isArray(children)) continue;
      try {
        showChildren(section, children);
      } catch (e) {
        log('page', false, `${id}: ${sentenceOf(e)}`);
      }
    }
  }

  // Status lines as they read now ({id: [text, state]}), and back.
  function lines(ids) {
    const out = {};
    for (const id of ids) {
      const line = $(id);
      if (line && line.textContent && line.dataset.state !== 'busy') out[id] = [line.textContent, line.dataset.state || 'ok'];
    }
    return out;
  }

  function showLines(kept) {
    for (const [id, [text, lineState]] of Object.entries(kept || {})) {
      if ($(id)) say(id, text, lineState !== 'err');
    }
  }

  const page = {
    $, state, outcomes, store, log, say, call, act, on, emit, uuid4,
    origin, scope, scopePath, reference, remembered, remember,
    bridge, serviceJson, refreshAccount, signedOut, setDevice, registerSession, sessionStarted,
    attachmentId, recordingId, pickRecording, restoreWorkspace,
    keeper, restoreKept, lines, showLines,
  };
  return page;
}
