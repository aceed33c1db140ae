// Regenerates src/policy/cedar_unicode.cpp by asking the official Cedar build about every
// Unicode scalar value: which characters its string display escapes (anywhere, or only as the
// first character) and which ones its decimal parser takes for digits.
//
//   node tests/policy/cedar_unicode_tables.js > src/policy/cedar_unicode.cpp
'use strict';
const path = require('path');
const modules = process.env.QUILLSPAN_TEST_NODE_MODULES || path.join(__dirname, '..', 'node_modules');
const cedar = require(path.join(modules, '@cedar-policy', 'cedar-wasm', 'nodejs'));

function errors(text) {
  const answer = cedar.isAuthorized({
    principal: { type: 'Principal', id: 'authenticated' },
    action: { type: 'Action', id: 'evaluate' },
    resource: { type: 'Resource', id: 'bound' },
    context: {},
    policies: { staticPolicies: text },
    entities: [],
  });
  if (answer.type !== 'success') throw new Error(JSON.stringify(answer.errors));
  const byId = new Map();
  for (const e of answer.response.diagnostics.errors) byId.set(e.policyId, e.error.message);
  return byId;
}

const special = new Set([0x00, 0x09, 0x0a, 0x0d, 0x22, 0x27, 0x5c]);  // \0 \t \n \r \" \' \\
const escaped = [], escapedFirst = [], digits = [];
const codePoints = [];
for (let c = 0; c <= 0x10ffff; ++c) if (c < 0xd800 || c > 0xdfff) codePoints.push(c);
const batch = 20000;
for (let k = 0; k < codePoints.length; k += batch) {
  const chunk = codePoints.slice(k, k + batch);
  let text = '';
  for (const c of chunk) {
    const u = `\\u{${c.toString(16)}}`;
    text += `permit(principal,action,resource) when { A::"a${u}".x };\n`;
    text += `permit(principal,action,resource) when { A::"${u}".x };\n`;
    text += `permit(principal,action,resource) when { decimal("1.${u}") == decimal("1.0") };\n`;
  }
  const found = errors(text);
  chunk.forEach((c, j) => {
    const prefix = 'entity `A::"';
    const suffix = '"` does not exist';
    const middle = found.get(`policy${3 * j}`).slice(prefix.length + 1, -suffix.length);
    const first = found.get(`policy${3 * j + 1}`).slice(prefix.length, -suffix.length);
    const plain = String.fromCodePoint(c);
    if (!special.has(c)) {
      if (middle !== plain) escaped.push(c);
      else if (first !== plain) escapedFirst.push(c);
    }
    const d = found.get(`policy${3 * j + 2}`);
    if (d === undefined || d.includes('overflow')) digits.push(c);
  });
}

function ranges(list) {
  const out = [];
  for (const c of list) {
    if (out.length && out[out.length - 1][1] === c - 1) out[out.length - 1][1] = c;
    else out.push([c, c]);
  }
  return out;
}

function table(name, list) {
  const rows = [];
  let row = [];
  for (const [a, b] of ranges(list)) {
    row.push(`{0x${a.toString(16)}, 0x${b.toString(16)}}`);
    if (row.length === 6) {
      rows.push('    ' + row.join(', ') + ',');
      row = [];
    }
  }
  if (row.length) rows.push('    ' + row.join(', ') + ',');
  return `constexpr Range ${name}[] = {\n${rows.join('\n')}\n};`;
}

process.stdout.write(`// Character classes of the Cedar reference evaluator's text handling, as tables of inclusive
// code point ranges. They were read off the official 4.12.0 build by running every Unicode scalar
// value through it (tests/policy/cedar_unicode_tables.js regenerates them):
//   kEscaped      characters its string display writes as \\u{…} anywhere in a string
//   kEscapedFirst characters it writes as \\u{…} only as the first character (combining marks)
//   kDigits       characters its decimal pattern accepts as digits
#include <algorithm>

#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar::detail {

namespace {

struct Range {
  char32_t lo, hi;
};

${table('kEscaped', escaped)}

${table('kEscapedFirst', escapedFirst)}

${table('kDigits', digits)}

template <std::size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(table) && c <= (it - 1)->hi;
}

}  // namespace

bool display_escapes(char32_t c, bool first) {
  return in_table(kEscaped, c) || (first && in_table(kEscapedFirst, c));
}

bool is_unicode_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return in_table(kDigits, c);
}

}  // namespace orvex_terminal_policy::cedar::detail
`);
