// The page's own terminal without the page: @xterm/headless at the version of the vendored
// renderer, with the Unicode 11 widths the page sets, fed steps and asked for its rows.
//
// Reads JSON lines from standard input (or the file named first) and writes JSON lines:
//   {"case": "<name>", "rows": R, "cols": C}   a new terminal; the case runs to the next one.
//     With "scrollback": 0 it keeps no rows above its screen (and so lays no line out again);
//     with "reflow": false it keeps each row's cells when the width changes, as terminals
//     without reflow do (to tell causes of a difference apart; the page's terminal reflows).
//   {"write": "<base64 bytes>"}                output, written as one piece
//   {"resize": [R, C]}                         the new size; its state is printed after it
//   {"dump": "<label>"}                        the state is printed here too; with
//                                              "screen": true, only the screen's rows
//   {"widths": [code point, ...]}              prints {"widths": [cells, ...]}: the columns the
//                                              cursor moves for each (0: it joins the one before)
// A case whose output the terminal throws on prints {"case", "error": message} and nothing more.
// A case's state is printed after each resize and when it ends:
//   {"case", "label" ("resize <n>", "end" or the dump's), "rows", "cols", "alt": bool,
//    "cursor": [row, col] (in the screen, col past the last column while a wrap is pending),
//    "base": rows above the screen, "lines": [[text, wrapped], ...]}
// `lines` holds every row of the active buffer, the rows above the screen first; a row's text
// has its trailing blanks removed and `wrapped` is 1 where the row continues the one above.
//
//   node tests/support/xterm_oracle.mjs steps.jsonl
//
// The packages are found through QUILLSPAN_TEST_NODE_MODULES, else in tests/node_modules.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = process.env.QUILLSPAN_TEST_NODE_MODULES || path.join(here, '..', 'node_modules');
const require = createRequire(path.join(modules, 'oracle.js'));
const { Terminal } = require('@xterm/headless');
const { Unicode11Addon } = require('@xterm/addon-unicode11');

// The page ships @xterm/xterm 6.0.0 with @xterm/addon-unicode11 0.9.0 (web/app/vendor/xterm).
const expected = { '@xterm/headless': '6.0.0', '@xterm/addon-unicode11': '0.9.0' };
for (const [name, version] of Object.entries(expected)) {
  const found = require(`${name}/package.json`).version;
  if (found !== version) {
    process.stderr.write(`${name} is ${found}, the page's is ${version}\n`);
    process.exit(2);
  }
}

// As the page creates it (web/app/assets/terminal.js): the same scrollback and widths.
const SCROLLBACK = 1000;

function terminal(rows, cols, { scrollback = SCROLLBACK, reflow = true } = {}) {
  const term = new Terminal({ rows, cols, scrollback, allowProposedApi: true, convertEol: false });
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  if (!reflow) {
    // No option turns reflow off alone (the Windows ones change wrapping too): the buffer's own
    // switch is set.
    Object.defineProperty(term._core.buffers.normal, '_isReflowEnabled', { get: () => false });
  }
  return term;
}

// A write the terminal throws on (it parses on a timer, so the throw is uncaught) fails its case.
let failWrite = null;
process.on('uncaughtException', (error) => {
  if (!failWrite) throw error;
  failWrite(error);
});
const written = (term, bytes) => new Promise((resolve, reject) => {
  failWrite = reject;
  term.write(bytes, () => { failWrite = null; resolve(); });
});

function state(name, label, term, screenOnly = false) {
  const buffer = term.buffer.active;
  const lines = [];
  for (let y = screenOnly ? buffer.baseY : 0; y < buffer.length; ++y) {
    const line = buffer.getLine(y);
    // A narrower buffer may keep cells past its width in a row; they are not shown.
    lines.push([line.translateToString(true, 0, term.cols).replace(/ +$/, ''),
                line.isWrapped ? 1 : 0]);
  }
  return {
    case: name, label, rows: term.rows, cols: term.cols, alt: buffer.type === 'alternate',
    cursor: [buffer.cursorY, buffer.cursorX], base: screenOnly ? 0 : buffer.baseY, lines,
  };
}

async function widths(codePoints) {
  const term = terminal(4, 10);
  const out = [];
  for (const cp of codePoints) {
    // After a letter, so that a mark has a character to join.
    await written(term, '\x1b[H\x1b[2Ka' + String.fromCodePoint(cp));
    out.push(term.buffer.active.cursorX - 1);
  }
  term.dispose();
  return out;
}

async function main() {
  const input = process.argv[2] ? fs.createReadStream(process.argv[2]) : process.stdin;
  const print = (value) => process.stdout.write(JSON.stringify(value) + '\n');
  let term = null, name = '', resizes = 0, failed = false;
  const end = () => {
    if (term && !failed) print(state(name, 'end', term));
    if (term) term.dispose();
    term = null;
  };
  for await (const text of readline.createInterface({ input, crlfDelay: Infinity })) {
    if (!text.trim()) continue;
    const step = JSON.parse(text);
    if ('case' in step) {
      end();
      name = step.case;
      resizes = 0;
      failed = false;
      term = terminal(step.rows, step.cols, step);
    } else if ('widths' in step) {
      print({ widths: await widths(step.widths) });
    } else if (!term) {
      throw new Error(`a step before any case: ${text}`);
    } else if (failed) {
      continue;
    } else if ('write' in step) {
      try {
        await written(term, Buffer.from(step.write, 'base64'));
      } catch (error) {
        failed = true;
        print({ case: name, error: String(error.message) });
      }
    } else if ('resize' in step) {
      term.resize(step.resize[1], step.resize[0]);
      print(state(name, `resize ${++resizes}`, term));
    } else if ('dump' in step) {
      print(state(name, step.dump, term, step.screen === true));
    } else {
      throw new Error(`an unknown step: ${text}`);
    }
  }
  end();
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
