// How every area shows what happened: sentences, small tables, dates in the local time zone,
// counts with their units, identifiers shortened with a way to copy them whole, and a flow's
// steps with the next one named. Everything is built as DOM nodes with text content, never as
// markup from values, so nothing a service or a recording says can become part of the page.
//
//   import { el, when, count, bytes, idElement, table, facts, steps } from '../present.js';
//   status.replaceChildren('Recorded ', count(3, 'event'), ' on ', when(ms, 'ms'), '.');
//   list.replaceChildren(table([{ label: 'Recording', value: (r) => idElement(r.id) }], rows));

// ---- Text ------------------------------------------------------------------------------------

// "1 match", "3 matches", "1,024 events": a count with its unit, the plural made by adding "s"
// unless given.
export function count(n, singular, plural = singular + 's') {
  return `${number(n)} ${n === 1 ? singular : plural}`;
}

// "under a second", "1.4 seconds", "2 minutes 5 seconds": how long something took.
export function duration(ms) {
  if (typeof ms !== 'number' || !(ms >= 0)) return 'an unknown time';
  if (ms < 1000) return 'under a second';
  if (ms < 60_000) return `${(ms / 1000).toFixed(1)} seconds`;
  const seconds = Math.round(ms / 1000);
  const minutes = Math.floor(seconds / 60);
  return count(minutes, 'minute') + (seconds % 60 ? ' ' + count(seconds % 60, 'second') : '');
}

// A whole number with its thousands separated by commas ("53,240"), as the page's English
// sentences write them whatever locale the window runs under (in the C locale the engine's own
// grouping writes none).
const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 });
export function number(n) {
  return typeof n === 'number' && Number.isFinite(n) ? GROUPED.format(n) : String(n);
}

const UNITS = ['KiB', 'MiB', 'GiB', 'TiB'];

// "480 bytes", "53,240 bytes (52.0 KiB)": the exact count, and its size in larger units when it
// is at least a KiB.
export function bytes(n) {
  const exact = count(n, 'byte');
  if (typeof n !== 'number' || n < 1024) return exact;
  let size = n / 1024;
  let unit = 0;
  while (size >= 1024 && unit < UNITS.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${exact} (${size.toFixed(1)} ${UNITS[unit]})`;
}

// The time a service or file gave, in the reader's time zone: `value` is in seconds since the
// epoch (the services' unit), or milliseconds with unit 'ms', or an ISO text. An absent or
// unreadable time is shown as "—".
export function when(value, unit = 's') {
  const date = dateOf(value, unit);
  if (!date) return '—';
  return new Intl.DateTimeFormat(undefined, {
    year: 'numeric', month: 'short', day: 'numeric',
    hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'short',
  }).format(date);
}

// A short date and time, for tables: "15 Dec, 14:03".
export function whenShort(value, unit = 's') {
  const date = dateOf(value, unit);
  if (!date) return '—';
  return new Intl.DateTimeFormat(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' })
    .format(date);
}

// Only the time of day, for events of one recording.
export function timeOfDay(value, unit = 's') {
  const date = dateOf(value, unit);
  if (!date) return '—';
  return new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' })
    .format(date);
}

function dateOf(value, unit) {
  if (value === null || value === undefined || value === '') return null;
  const date = typeof value === 'string' ? new Date(value)
    : new Date(unit === 'ms' ? value : value * 1000);
  return Number.isNaN(date.getTime()) ? null : date;
}

// A <time> element: the local text shown (short with `short`), the exact instant in its
// attribute and, when shortened, the whole local time above it on hover.
export function timeElement(value, unit = 's', { short = false } = {}) {
  const date = dateOf(value, unit);
  const node = el('time', { text: short ? whenShort(value, unit) : when(value, unit) });
  if (date) {
    node.dateTime = date.toISOString();
    if (short) wholeOnHover(node, when(value, unit));
  }
  return node;
}

// "6f1c1f52…": the head of an identifier or digest; short ones are kept whole.
export function shortId(id, keep = 8) {
  const text = String(id ?? '');
  return text.length <= keep + 1 ? text : text.slice(0, keep) + '…';
}

// A sentence made of parts: texts, numbers and nodes, ending with a full stop unless it has one.
export function sentence(...parts) {
  const node = el('span', {}, ...parts);
  const last = node.lastChild;
  if (last && last.nodeType === Node.TEXT_NODE && !/[.!?…]$/.test(last.textContent)) {
    last.textContent += '.';
  } else if (!last) {
    node.append('.');
  } else if (last.nodeType !== Node.TEXT_NODE) {
    node.append(withStop(last));
  }
  return node;
}

// A node with the punctuation that follows it, kept on one line: the line may break before the
// node, never between it and its stop (an identifier's box would otherwise leave a lone "." at
// the start of the next line).
export function withStop(node, stop = '.') {
  return el('span', { class: 'with-stop' }, node, stop);
}

// ---- Nodes -----------------------------------------------------------------------------------

// A value shown shortened (an identifier's head, a time without its day, a button naming what
// it does in one word) shows its whole text above it while the pointer is over it. One box of
// the page's own does that for every such node, placed over the value and kept inside the
// window, so it never covers the controls under the value, as the window system's tooltip
// (drawn under the pointer) would. `text` empty or missing: no box.
export function wholeOnHover(node, text) {
  if (text) node.dataset.hover = text;
  else delete node.dataset.hover;
  return node;
}

let hoverBox = null;
let hovered = null;

function placeHover(target) {
  if (!hoverBox) {
    hoverBox = el('div', { class: 'hover-whole', attrs: { 'aria-hidden': 'true' } });
    document.body.append(hoverBox);
  }
  hovered = target;
  hoverBox.textContent = target.dataset.hover;
  hoverBox.hidden = false;
  const at = target.getBoundingClientRect();
  const box = hoverBox.getBoundingClientRect();
  hoverBox.style.left = `${Math.max(4, Math.min(at.left, window.innerWidth - box.width - 4))}px`;
  hoverBox.style.top = `${Math.max(4, at.top - box.height - 4)}px`;
}

function hideHover() {
  hovered = null;
  if (hoverBox) hoverBox.hidden = true;
}

if (typeof document !== 'undefined') {
  document.addEventListener('mouseover', (event) => {
    const target = event.target instanceof Element ? event.target.closest('[data-hover]') : null;
    if (!target || !target.dataset.hover) hideHover();
    else if (target !== hovered) placeHover(target);
  });
  document.addEventListener('mouseleave', hideHover);
  // The value moves from under its box when anything scrolls: the box goes until the next hover.
  document.addEventListener('scroll', hideHover, true);
}

// A sentence as nodes, with each command a person types in it ("scripts/run --clean") as code
// kept on one line: a line never breaks inside a command, between its dashes least of all.
export function withCommands(text) {
  return String(text).split(/(scripts\/run(?: --clean)?)/).filter((part) => part !== '')
    .map((part) => (/^scripts\/run/.test(part) ? el('code', { class: 'command', text: part }) : part));
}

// Builds an element. `props`: text, class, title, id, hidden, type, data (dataset members),
// attrs (attributes), on (event listeners); children are nodes or texts (null/false skipped).
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key === 'data') Object.assign(node.dataset, value);
    else if (key === 'attrs') for (const [a, v] of Object.entries(value)) node.setAttribute(a, v);
    else if (key === 'on') for (const [event, f] of Object.entries(value)) node.addEventListener(event, f);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// Copies text to the clipboard; resolves true once it is there.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    // The asynchronous clipboard can be refused; a selected hidden field still copies.
    const field = el('textarea', { value: text, class: 'offscreen', attrs: { 'aria-hidden': 'true' } });
    document.body.append(field);
    field.select();
    const done = document.execCommand('copy');
    field.remove();
    return done;
  }
}

// An identifier as a person meets it: shown whole (wrapping where it must) or shortened with
// `short`, with a copy button that copies it whole. The button's label is drawn by the style
// sheet, so the element's text is exactly the identifier (or its head) as shown.
export function idElement(id, { short = false, label = 'identifier' } = {}) {
  const text = String(id ?? '');
  const shown = el('span', { class: 'id-text', text: short ? shortId(text) : text });
  if (shown.textContent !== text) wholeOnHover(shown, text);
  const button = copyButton(label);
  button.dataset.copy = text;
  return el('span', { class: 'id', data: { id: text } }, shown, button);
}

// A Copy button (its label drawn by the style sheet, its name for assistive technology in its
// label attribute). It has no tooltip: the window system draws one under the pointer, over the
// values beside the button. One that carries what it copies (data-copy) is answered by the
// document's handler below, so a button the page puts back as it was shown (after About and
// back) copies like the one it replaces; `text`, when given, is what the button copies at the
// time of the click.
function copyButton(label, text = null) {
  const button = el('button', {
    type: 'button',
    class: 'copy',
    attrs: { 'aria-label': `Copy the ${label}` },
  });
  if (text) button.addEventListener('click', () => copyFrom(button, text()));
  return button;
}

async function copyFrom(button, text) {
  const done = await copyText(text);
  button.dataset.copied = done ? 'yes' : 'no';
  setTimeout(() => { delete button.dataset.copied; }, 1500);
}

if (typeof document !== 'undefined') {
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element && event.target.closest('button.copy[data-copy]');
    if (button) copyFrom(button, button.dataset.copy);
  });
}

// A field that holds an identifier or digest too long to show whole: where it does not fit it
// ends in "…", shows its whole value above it on hover, and has a Copy button beside it that
// copies the whole value. The whole value is drawn by the style sheet above the field, not as
// a tooltip, which the window system puts under the pointer, over the controls below.
export function idField(input, label) {
  input.classList.add('id-field');
  const box = el('span', { class: 'id-field-box' });
  const whole = () => { box.dataset.whole = input.value.trim(); };
  for (const event of ['mouseenter', 'focus', 'input', 'change']) input.addEventListener(event, whole);
  input.replaceWith(box);
  box.append(input, copyButton(label, () => input.value.trim()));
  return input;
}

// Shows an identifier in a fact's element (or "—" when there is none).
export function showId(element, id, options) {
  if (id === null || id === undefined || id === '') element.replaceChildren('—');
  else element.replaceChildren(idElement(id, options));
}

// A small table. `columns`: [{label, value: (row, index) => text | node, class?}]; `rows` the
// records. `empty` is the sentence shown instead when there are none.
export function table(columns, rows, { empty = 'Nothing to show.', rowData } = {}) {
  if (!rows.length) return el('p', { class: 'muted empty', text: empty });
  const head = el('tr', {}, columns.map((c) => el('th', { text: c.label, attrs: { scope: 'col' } })));
  const body = rows.map((row, i) => el('tr', rowData ? { data: rowData(row, i) } : {},
    columns.map((c) => el('td', { class: c.class }, cell(c.value(row, i))))));
  return el('table', { class: 'results' }, el('thead', {}, head), el('tbody', {}, body));
}

function cell(value) {
  return value === null || value === undefined || value === '' ? '—' : value;
}

// Fills a <dl> with [term, value] pairs (texts or nodes); pairs whose value is undefined are
// left out.
export function facts(element, pairs) {
  element.replaceChildren();
  for (const [term, value] of pairs) {
    if (value === undefined) continue;
    element.append(el('dt', { text: term }), el('dd', {}, cell(value)));
  }
  return element;
}

// ---- Room kept for what a line will say ------------------------------------------------------

// Keeps `element` (a line of text) as tall as the tallest of `texts` at the width it has, so
// whatever it says of them, nothing under it moves; measured again whenever its width changes.
//
//   keepRoom($('clients-next'), ['Next: install the client…', 'Next: sign in…']);
export function keepRoom(element, texts) {
  let measured = 0;
  function reserve() {
    const width = element.clientWidth;
    if (!width || width === measured) return;
    measured = width;
    const shown = [...element.childNodes];
    element.style.minHeight = '';
    let tallest = 0;
    for (const text of texts) {
      element.textContent = text;
      tallest = Math.max(tallest, element.getBoundingClientRect().height);
    }
    element.replaceChildren(...shown);
    element.style.minHeight = `${tallest}px`;
  }
  new ResizeObserver(reserve).observe(element);
}

// Keeps `element` (a button, a short mark) as wide as the widest of `texts`, so whatever it says
// of them, nothing beside it moves ("Run" becoming "Run again" leaves Cancel where it was);
// measured again whenever it is laid out anew (shown, or its font changes).
//
//   keepWidth($('command-run'), ['Run', 'Run again']);
export function keepWidth(element, texts) {
  let measured = '';
  function reserve() {
    if (!element.getClientRects().length) return;
    // Measured once per font: its own new width does not call for measuring again.
    const font = getComputedStyle(element).font;
    if (font === measured) return;
    measured = font;
    const shown = [...element.childNodes];
    element.style.minWidth = '';
    let widest = 0;
    for (const text of texts) {
      element.textContent = text;
      widest = Math.max(widest, element.getBoundingClientRect().width);
    }
    element.replaceChildren(...shown);
    element.style.minWidth = `${Math.ceil(widest)}px`;
  }
  new ResizeObserver(reserve).observe(element);
  if (document.fonts) document.fonts.ready.then(() => { measured = ''; reserve(); });
}

// ---- Flows -----------------------------------------------------------------------------------

// Where a flow stands: its steps in order, each done or not (with what it gave, as the step's
// hover box), the first one not done marked as the current step, and one sentence naming what to
// do next.
//
//   const flow = steps($('setup-flow'), [
//     { id: 'sign-in', label: 'Sign in', next: 'Sign in with your account.' }, ...]);
//   flow.done('sign-in', 'Signed in as ada@example.test.');  flow.undo('sign-in');
//
// `element` is an <ol>; the next-step sentence goes into the element with id `element.id +
// '-next'` when there is one, which keeps the height of the longest of them. `finished` is the
// sentence once every step is done.
export function steps(element, list, { finished = 'Every step is done.' } = {}) {
  const state = new Map(list.map((s) => [s.id, { done: false, detail: '' }]));
  const next = document.getElementById(element.id + '-next');

  function render() {
    const current = list.find((s) => !state.get(s.id).done);
    element.replaceChildren(...list.map((s) => {
      const { done, detail } = state.get(s.id);
      const where = done ? 'done' : s === current ? 'current' : 'todo';
      return wholeOnHover(el('li', { data: { step: s.id, state: where }, text: s.label }), detail);
    }));
    if (next) next.textContent = current ? 'Next: ' + current.next : finished;
  }

  // The sentence keeps the room of the longest one it can say, so the controls under it never
  // move when it changes.
  if (next) keepRoom(next, [...list.map((s) => 'Next: ' + s.next), finished]);

  const flow = {
    done(id, detail = '') {
      state.set(id, { done: true, detail });
      render();
    },
    undo(id, detail = '') {
      state.set(id, { done: false, detail });
      render();
    },
    // Marks `id` and every later step not done (an earlier answer changed).
    reset(id) {
      let after = false;
      for (const s of list) {
        after = after || s.id === id;
        if (after) state.set(s.id, { done: false, detail: '' });
      }
      render();
    },
    isDone(id) {
      return state.get(id).done;
    },
    // Where the flow stands, as a plain record to keep, and back.
    saved() {
      return Object.fromEntries([...state].map(([id, { done, detail }]) => [id, [done, detail]]));
    },
    restore(saved) {
      for (const s of list) {
        const [done, detail] = (saved && saved[s.id]) || [false, ''];
        state.set(s.id, { done: Boolean(done), detail: String(detail || '') });
      }
      render();
    },
    get current() {
      const s = list.find((x) => !state.get(x.id).done);
      return s ? s.id : null;
    },
  };
  render();
  return flow;
}

// ---- Saves through the native dialog ---------------------------------------------------------

// What a save through the native dialog did, from its reply: saved, with the size, or
// cancelled. The reply carries no path (the person chose it in the dialog), so the sentence
// says so rather than naming a file it cannot know.
//
//   say('exports-status', saveSentence('the plan as a CSV table', reply, 'Plan export'));
//   // "Exported the plan as a CSV table, 22 bytes, to the file you chose in the save dialog;
//   //  the application's reply does not name that file."
//   // "Plan export cancelled: nothing was saved."
export function saveSentence(what, reply, kind) {
  if (reply.status !== 'saved') return el('span', { text: `${kind} cancelled: nothing was saved.` });
  return el('span', {
    text:
        `Exported ${what}, ${bytes(reply.file_bytes)}, to the file you chose in the save dialog; ` +
        'the application\'s reply does not name that file.',
  });
}
