// The page's frame: the navigation between areas, the area panel beside the terminal (it
// scrolls on its own; the page itself never scrolls), and the developer drawer under the
// terminal with the native-commands box and the replies log.
//
// An area is a module under areas/ exporting
//
//   export const area = {
//     id: 'recordings',            // its nav button is #nav-recordings, its section #area-recordings
//     label: 'Recordings',         // the nav button's text and the panel's heading
//     markup: `<section class="card">…</section>`,   // static markup, ids unique on the page
//     install(page, shell) { … },  // wires its controls (page.js), once, after the markup is in
//     shown() { … },               // optional: called each time the area is shown
//     hidden: true,                // optional: left out of the navigation until shell.reveal(id)
//   };
//
// and app.js lists it in AREAS. "terminal" is the main view itself: showing it closes the panel.
import { el, keepWidth } from './present.js';
import { store } from './store.js';

const $ = (id) => document.getElementById(id);

export function createShell() {
  const areas = new Map();
  let current = 'terminal';

  const nav = $('areas');
  const panel = $('area-panel');

  function button(id, label) {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = 'nav-' + id;
    b.dataset.area = id;
    const text = document.createElement('span');
    text.className = 'nav-label';
    text.textContent = label;
    const mark = document.createElement('span');
    mark.className = 'nav-mark';
    mark.id = 'nav-mark-' + id;
    b.append(text, mark);
    b.addEventListener('click', () => show(current === id && id !== 'terminal' ? 'terminal' : id));
    nav.append(b);
    return b;
  }

  function register(area) {
    const section = document.createElement('section');
    section.className = 'area';
    section.id = 'area-' + area.id;
    section.hidden = true;
    section.setAttribute('aria-label', area.label);
    section.insertAdjacentHTML('beforeend', area.markup);
    $('area-body').append(section);
    const b = button(area.id, area.label);
    b.hidden = area.hidden === true;
    areas.set(area.id, { area, section, button: b });
  }

  // The area panel never gets shorter while an area is on show: a result that is replaced by a
  // shorter one (a sentence by "…" while its action runs) would otherwise pull the panel's
  // scroll position back when it was scrolled to its end, and move everything under the pointer.
  // Showing an area starts it afresh.
  const body = $('area-body');
  new ResizeObserver(() => {
    const height = body.getBoundingClientRect().height;
    if (height > (parseFloat(body.style.minHeight) || 0)) body.style.minHeight = `${height}px`;
  }).observe(body);

  // A flow's note (its next step and status line) stays in its place at the top of its card,
  // and covers nothing. Once its status line has scrolled up under the panel's heading while its
  // card is still on view, the line is shown in the heading, over the area's name: the heading
  // edges the panel anyway, so what a control did is seen wherever the control is, and no
  // control is covered for it.
  const echo = $('area-echo');
  function echoNote() {
    const section = areas.has(current) ? areas.get(current).section : null;
    const edge = panel.querySelector('.area-head').getBoundingClientRect().bottom;
    let line = null;
    for (const note of section && !panel.hidden ? section.querySelectorAll('.note') : []) {
      const status = note.querySelector('.status');
      const card = note.closest('.card') || section;
      // Its status line has gone (even in part) under the heading, its card has not.
      if (!status || status.getBoundingClientRect().top >= edge) continue;
      if (card.getBoundingClientRect().bottom <= edge) continue;
      line = status;
    }
    const text = line ? line.textContent.trim() : '';
    echo.hidden = !text;
    if (echo.textContent !== text) echo.replaceChildren(el('span', { text }));
    if (line) echo.dataset.state = line.dataset.state || 'ok';
    echo.style.right = `${$('area-close').offsetWidth + 12}px`;
  }
  let echoing = 0;
  const echoSoon = () => {
    if (!echoing) echoing = requestAnimationFrame(() => { echoing = 0; echoNote(); });
  };
  panel.addEventListener('scroll', echoSoon, { passive: true });
  new MutationObserver(echoSoon).observe($('area-body'),
    { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ['data-state', 'hidden'] });

  function show(id) {
    if (id !== 'terminal' && (!areas.has(id) || areas.get(id).button.hidden)) id = 'terminal';
    if (id !== current) body.style.minHeight = '';
    current = id;
    for (const [key, { section, button: b }] of areas) {
      section.hidden = key !== id;
      if (key === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    const terminalButton = $('nav-terminal');
    if (id === 'terminal') terminalButton.setAttribute('aria-current', 'page');
    else terminalButton.removeAttribute('aria-current');
    panel.hidden = id === 'terminal';
    echoSoon();
    document.documentElement.dataset.area = id;
    store.set('area', id);
    if (id !== 'terminal') {
      $('area-title').textContent = areas.get(id).area.label;
      panel.scrollTop = 0;
      const { area } = areas.get(id);
      if (area.shown) area.shown();
    }
  }

  // Keeps the room of the widest of `texts` for the area's mark from the start, so no mark it
  // gets ("paused") rewraps its entry and moves the entries under it.
  function keepMarkRoom(id, texts) {
    const m = $('nav-mark-' + id);
    if (!m) return;
    m.dataset.room = 'kept';
    keepWidth(m, texts);
  }

  // Shows or hides an area's navigation entry (an area only some builds have).
  function reveal(id, visible = true) {
    const entry = areas.get(id);
    if (!entry) return;
    entry.button.hidden = !visible;
    if (!visible && current === id) show('terminal');
  }

  // A short mark beside an area's name in the navigation ("" removes it).
  function mark(id, text, kind = '') {
    const m = $('nav-mark-' + id);
    if (!m) return;
    m.textContent = text;
    m.dataset.kind = kind;
  }

  function setDrawer(open) {
    $('developer').hidden = !open;
    $('developer-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
    store.set('developer', open);
  }

  button('terminal', 'Terminal');
  // Close folds the panel away; the keyboard goes back to the navigation entry of the area it
  // closed, where a person opened it, rather than to the terminal, which would take their next
  // keys as input for the shell.
  $('area-close').addEventListener('click', () => {
    const closed = current;
    show('terminal');
    if (areas.has(closed)) areas.get(closed).button.focus();
  });
  $('developer-toggle').addEventListener('click', () => setDrawer($('developer').hidden));
  $('developer-close').addEventListener('click', () => setDrawer(false));

  return {
    register,
    show,
    reveal,
    mark,
    keepMarkRoom,
    setDrawer,
    get current() { return current; },
    // Shows the area that was on show before the reload, or the terminal.
    restore() {
      setDrawer(store.get('developer') === true);
      const saved = store.get('area');
      show(typeof saved === 'string' ? saved : 'terminal');
    },
  };
}
