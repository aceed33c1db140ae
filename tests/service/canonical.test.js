'use strict';
// The service's canonical JSON and strict reader on their own.
const test = require('node:test');
const assert = require('node:assert/strict');
const { canonical, digest, isDigest, parse, tryParse, JsonFloat, sha256Hex } = require('./canonical');

test('canonical text of parsed JSON', () => {
  const cases = [
    ['{"b":1,"a":[true,null,{"d":"x","c":[]}]}', '{"a":[true,null,{"c":[],"d":"x"}],"b":1}'],
    ['{"a_b":1,"a":2,"Z":3,"-":4,".":5,"0":6,":":7,"_":8,"":9}', '{"":9,"-":4,".":5,"0":6,":":7,"Z":3,"_":8,"a":2,"a_b":1}'],
    ['"\\u001f\\u0001\\b\\t\\n\\f\\r\\"\\\\"', '"\\u001f\\u0001\\b\\t\\n\\f\\r\\"\\\\"'],
    ['"\\/ \\u007f \\u00e9 \\ud83d\\ude00"', '"/ \u007f é 😀"'],
    ['[9007199254740991,-9007199254740991]', '[9007199254740991,-9007199254740991]'],
    ['[9007199254740992]', null],
    ['[-9007199254740992]', null],
    ['[18446744073709551615]', null],
    ['[1.0]', null],
    ['[-0]', null],
    ['[1e2]', null],
    ['{"a b":1}', null],
    ['{"é":1}', null],
    ['{"x":"a b/é"}', '{"x":"a b/é"}'],
    ['[' .repeat(33) + ']'.repeat(33), '['.repeat(33) + ']'.repeat(33)],
    ['['.repeat(34) + ']'.repeat(34), null],
    ['{"__proto__":{"b":1,"a":2}}', '{"__proto__":{"a":2,"b":1}}'],
  ];
  for (const [text, expected] of cases) {
    assert.equal(canonical(parse(text)), expected, text);
  }
});

test('the strict reader refuses what a lenient one lets through', () => {
  for (const text of ['{"a":1,"a":2}', '[1] x', '\ufeff[1]', '[01]', '[1.]', '["\\ud800"]', '["\u0001"]', '[-]', '{"a" 1}', '']) {
    assert.equal(tryParse(text), null, JSON.stringify(text));
  }
  assert.deepEqual({ ...parse('{"a":1,"a":2}', { keepLast: true }) }, { a: 2 });
  assert.ok(parse('[1.5]')[0] instanceof JsonFloat);
  assert.ok(parse('[-0]')[0] instanceof JsonFloat);
  assert.equal(typeof parse('[9007199254740993]')[0], 'bigint');
  assert.ok(parse('[18446744073709551616]')[0] instanceof JsonFloat);
});

test('values built in JavaScript follow the same rules', () => {
  assert.equal(canonical({ b: 2n, a: 'x' }), '{"a":"x","b":2}');
  assert.equal(canonical({ a: 1.5 }), null);
  assert.equal(canonical({ a: -0 }), null);
  assert.equal(canonical({ a: 9007199254740992n }), null);
  assert.equal(canonical({ a: undefined }), null);
  assert.equal(canonical({ a: 'lone \ud800' }), null);
  assert.equal(canonical(new Map()), null);
});

test('digests', () => {
  assert.equal(digest(''), sha256Hex('""'));
  assert.equal(digest({ b: 1, a: 2 }), digest({ a: 2, b: 1 }));
  assert.equal(digest({ a: 1.5 }), null);
  assert.ok(isDigest('0'.repeat(64)));
  for (const text of ['A'.repeat(64), '0'.repeat(63), '0'.repeat(65), 'g'.repeat(64)]) assert.ok(!isDigest(text));
});
