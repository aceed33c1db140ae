// The main view: the terminal of the page's session, rendered by terminal.js. It starts a
// terminal at the size that fills its element, re-attaches to the one the application still
// runs after the page was reloaded (About and back), follows the element's size, closes it and
// reads the host's status; it shows the recording indicator and the replay of a recording's
// screen over the terminal.
//
// Events it sends (page.emit): 'terminal' with the TerminalSession once one is attached or null
// once it ended, 'recording-state' with the recording state its diagnostics report.
import { TerminalSession, createRenderer } from './terminal.js';

const RESIZE_PAUSE_MS = 60;

const INDICATOR = {
  armed: ['recording', 'Recording'],
  recording: ['recording', 'Recording'],
  paused: ['paused', 'Recording paused'],
};

export function installTerminalView(page) {
  const { $, state, act, say, call } = page;
  let renderer = null;
  let resizeTimer = null;
  let shownState = null;

  function ensureRenderer() {
    if (!renderer) {
      renderer = createRenderer($('terminal'));
      new ResizeObserver(() => {
        // Follows the element (window size, the area panel and the drawer opening or closing):
        // one resize per pause in the change; a hidden element keeps the last size.
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(refit, RESIZE_PAUSE_MS);
      }).observe($('terminal'));
    }
    return renderer;
  }

  function refit() {
    const box = $('terminal').getBoundingClientRect();
    if (!renderer || box.width === 0 || box.height === 0) return;
    if (state.terminal && !state.terminal.closed) state.terminal.refit();
    else renderer.fit.fit();
  }

  function showIndicator(recording) {
    const indicator = $('recording-indicator');
    const shown = INDICATOR[recording];
    indicator.hidden = !shown;
    if (shown) {
      indicator.dataset.state = shown[0];
      indicator.textContent = shown[1];
    }
  }

  // The terminal's state as a sentence, written when it changes (so a sentence about what was
  // just done, such as a re-attachment, stays until there is news).
  function showDiagnostics(d) {
    if (!d) return;
    page.emit('recording-state', d.recording);
    const key = [d.state, d.exit_code, d.error].join('|');
    if (key === shownState) return;
    shownState = key;
    const parts = ['Terminal ' + d.state];
    if (d.exit_code !== undefined && d.exit_code !== null) parts.push('exit ' + d.exit_code);
    if (d.error) parts.push(d.error);
    say('terminal-status', parts.join(' · ') + '.', !d.error);
    if (d.state !== 'running') page.remember({ terminalOpen: false });
  }

  function session(reference) {
    shownState = null;
    return new TerminalSession(ensureRenderer(), reference, {
      onState: showDiagnostics,
      onLog: page.log,
      onEnd: (reason) => {
        if (reason !== 'closed') say('terminal-status', reason, false);
        page.emit('terminal', null);
      },
    });
  }

  async function attached(s) {
    state.terminal = s;
    page.remember({ terminalOpen: true, terminalSession: s.reference.session_id });
    page.emit('terminal', s);
    if (s.diagnostics) showDiagnostics(s.diagnostics);
    if (!$('terminal').closest('[hidden]')) renderer.term.focus();
  }

  function start() {
    return act('terminalStart', 'terminal-status', async () => {
      if (state.terminal && !state.terminal.closed) {
        const d = state.terminal.diagnostics;
        if (!d || d.state === 'running') throw 'A terminal is already open.';
        // Its shell has ended: close it to free its slot before starting the next one.
        await state.terminal.close().catch(() => {});
      }
      // A session id starts one terminal only; a new terminal gets a newly registered session.
      if (!state.session || state.started.has(state.session.session_id)) await page.registerSession();
      await document.fonts.load("13px 'Quillspan Mono'");
      const s = session(page.reference());
      page.sessionStarted(s.reference.session_id);
      const started = await s.start();
      page.log('terminal_start', true, JSON.stringify(started, null, 2));
      state.terminal = s;
      await s.attach();
      showDiagnostics(started.diagnostics);
      await attached(s);
      return { pid: started.pid, size: s.size };
    });
  }

  // Attaches to the session's terminal when the application still runs it (the page was
  // reloaded); the renderer starts from the session's snapshot, and the session is the page's
  // again.
  async function reattach(sessionId) {
    if (!state.device || !sessionId) return false;
    const host = await call('terminal_host', { origin: page.origin(), scope: page.scope() });
    const running = host.sessions.find((s) => s.session_id === sessionId);
    if (!running || running.diagnostics.state !== 'running') return false;
    await document.fonts.load("13px 'Quillspan Mono'");
    state.started.add(sessionId);
    if (!state.session || state.session.session_id !== sessionId) state.session = { session_id: sessionId };
    const s = session(page.reference());
    s.diagnostics = running.diagnostics;
    state.terminal = s;
    await s.attach();
    await attached(s);
    say('terminal-status', 'Terminal re-attached.');
    return true;
  }

  function close() {
    return act('terminalClose', 'terminal-status', async () => {
      if (!state.terminal || state.terminal.closed) throw 'No terminal is open.';
      const result = await state.terminal.close();
      page.log('terminal_control', true, JSON.stringify(result, null, 2));
      page.remember({ terminalOpen: false });
      say('terminal-status', 'Terminal closed.');
      return result;
    });
  }

  function host() {
    return act('terminalHost', 'terminal-status', async () => {
      const h = await call('terminal_host', { origin: page.origin(), scope: page.scope() });
      say('terminal-status', h.session_count + ' of ' + h.max_sessions + ' terminal sessions open.');
      return h;
    });
  }

  function screenText() {
    if (!renderer) return '';
    const buffer = renderer.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i++) lines.push(buffer.getLine(i).translateToString(true));
    return lines.join('\n');
  }

  // Shows a replayed screen over the terminal (the terminal keeps running underneath).
  function showReplay(meta, content) {
    $('replay-panel').hidden = false;
    say('replay-meta', meta);
    $('replay').replaceChildren(content);
    const first = $('replay').querySelector('mark');
    if (first) first.scrollIntoView({ block: 'center', inline: 'nearest' });
  }

  function hideReplay() {
    $('replay-panel').hidden = true;
    if (renderer && state.terminal && !state.terminal.closed) renderer.term.focus();
  }

  page.on('recording-state', showIndicator);
  $('terminal-start').addEventListener('click', () => { start(); });
  $('terminal-close').addEventListener('click', () => { close(); });
  $('terminal-host').addEventListener('click', () => { host(); });
  $('replay-close').addEventListener('click', hideReplay);

  return { start, reattach, close, host, screenText, showReplay, hideReplay, refit };
}
