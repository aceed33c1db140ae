'use strict';
// Canonical JSON as the hosted service writes it, and the strict JSON reader the service uses on
// what devices send. Written apart from the application's own routine on purpose: the two must
// agree byte for byte, and tests hold each against the other.
//
// Values: null, booleans, strings, arrays, objects, and numbers. Integers are JS numbers when
// they are safe integers and BigInts otherwise; a number written with a fraction or an exponent,
// and minus zero, reads as a JsonFloat, which keeps the text it was written as.
//
//   const { canonical, digest, parse } = require('./canonical');
//   canonical({ b: 1, a: [true, null] })   // '{"a":[true,null],"b":1}'
//   canonical({ x: 1.5 })                  // null: not an integer

const crypto = require('node:crypto');

const MAX_DEPTH = 32;
const MAX_SAFE = 9007199254740991n;

class JsonFloat {
  constructor(text) {
    this.text = text;
    this.value = Number(text);
  }
}

class JsonError extends Error {}

const KEY_BYTE = /^[A-Za-z0-9.:_-]*$/;

function isPlainObject(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// True when `text` is well-formed UTF-16 (no lone surrogate), so it has a UTF-8 form.
function wellFormed(text) {
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return false;
      i++;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) {
      return false;
    }
  }
  return true;
}

const SHORT_ESCAPES = { '"': '\\"', '\\': '\\\\', '\b': '\\b', '\t': '\\t', '\n': '\\n', '\f': '\\f', '\r': '\\r' };

function quote(text) {
  let out = '"';
  for (const ch of text) {
    if (SHORT_ESCAPES[ch] !== undefined) {
      out += SHORT_ESCAPES[ch];
    } else if (ch.charCodeAt(0) < 0x20) {
      out += '\\u00' + ch.charCodeAt(0).toString(16).padStart(2, '0');
    } else {
      out += ch;
    }
  }
  return out + '"';
}

function compareKeyBytes(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// Returns the canonical text of `value`, or null when it breaks a rule (depth over 32, a number
// that is not an integer within ±(2^53−1), an object key outside [A-Za-z0-9.:_-], a string that
// has no UTF-8 form, or something that is no JSON value at all).
function canonical(value) {
  try {
    return write(value, 0);
  } catch (error) {
    if (error instanceof JsonError) return null;
    throw error;
  }
}

function write(value, depth) {
  if (depth > MAX_DEPTH) throw new JsonError('too deep');
  if (value === null) return 'null';
  if (value === true) return 'true';
  if (value === false) return 'false';
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value) || Object.is(value, -0)) throw new JsonError('number');
    return String(value);
  }
  if (typeof value === 'bigint') {
    if (value > MAX_SAFE || value < -MAX_SAFE) throw new JsonError('number');
    return value.toString();
  }
  if (value instanceof JsonFloat) throw new JsonError('number');
  if (typeof value === 'string') {
    if (!wellFormed(value)) throw new JsonError('string');
    return quote(value);
  }
  if (Array.isArray(value)) {
    return '[' + value.map((item) => write(item, depth + 1)).join(',') + ']';
  }
  if (isPlainObject(value)) {
    const keys = Object.keys(value);
    for (const key of keys) {
      if (!KEY_BYTE.test(key)) throw new JsonError('key');
    }
    keys.sort(compareKeyBytes);
    return '{' + keys.map((key) => quote(key) + ':' + write(value[key], depth + 1)).join(',') + '}';
  }
  throw new JsonError('not a JSON value');
}

function sha256Hex(text) {
  return crypto.createHash('sha256').update(Buffer.from(text, 'utf8')).digest('hex');
}

// Lowercase hexadecimal SHA-256 of the canonical text, or null.
function digest(value) {
  const text = canonical(value);
  return text === null ? null : sha256Hex(text);
}

function isDigest(text) {
  return typeof text === 'string' && /^[0-9a-f]{64}$/.test(text);
}

// ---- Strict reader -----------------------------------------------------------------------
//
// RFC 8259 exactly: one value, only white space around it, no byte-order mark, and a repeated
// object key is refused unless `keepLast` is set. Objects come back without a prototype, so any
// key ("__proto__" included) is an ordinary member.

function parse(text, { keepLast = false, maxDepth = 128 } = {}) {
  let pos = 0;
  const fail = (why) => {
    throw new JsonError(`${why} at byte ${pos}`);
  };
  const skipSpace = () => {
    while (pos < text.length && ' \t\n\r'.includes(text[pos])) pos++;
  };
  const expectWord = (word, result) => {
    if (text.startsWith(word, pos)) {
      pos += word.length;
      return result;
    }
    return fail('invalid literal');
  };

  function parseString() {
    pos++; // opening quotation mark
    let out = '';
    for (;;) {
      if (pos >= text.length) fail('unterminated string');
      const ch = text[pos];
      const unit = text.charCodeAt(pos);
      if (ch === '"') {
        pos++;
        break;
      }
      if (unit < 0x20) fail('control character in string');
      if (ch !== '\\') {
        out += ch;
        pos++;
        continue;
      }
      const esc = text[pos + 1];
      pos += 2;
      const simple = { '"': '"', '\\': '\\', '/': '/', b: '\b', f: '\f', n: '\n', r: '\r', t: '\t' }[esc];
      if (simple !== undefined) {
        out += simple;
        continue;
      }
      if (esc !== 'u') fail('invalid escape');
      const readUnit = () => {
        const hex = text.slice(pos, pos + 4);
        if (!/^[0-9A-Fa-f]{4}$/.test(hex)) fail('invalid \\u escape');
        pos += 4;
        return parseInt(hex, 16);
      };
      const first = readUnit();
      if (first >= 0xd800 && first <= 0xdbff) {
        if (text[pos] !== '\\' || text[pos + 1] !== 'u') fail('lone surrogate');
        pos += 2;
        const second = readUnit();
        if (!(second >= 0xdc00 && second <= 0xdfff)) fail('lone surrogate');
        out += String.fromCharCode(first, second);
      } else if (first >= 0xdc00 && first <= 0xdfff) {
        fail('lone surrogate');
      } else {
        out += String.fromCharCode(first);
      }
    }
    if (!wellFormed(out)) fail('lone surrogate');
    return out;
  }

  function parseNumber() {
    const match = /^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?/.exec(text.slice(pos, pos + 400));
    if (!match || match[0] === '-') fail('invalid number');
    const lexeme = match[0];
    pos += lexeme.length;
    if (match[2] !== undefined || match[3] !== undefined || lexeme === '-0') return new JsonFloat(lexeme);
    const big = BigInt(lexeme);
    // Beyond the 64-bit ranges an integer is a floating-point number, as in every JSON reader
    // the system uses.
    if (big > 18446744073709551615n || big < -9223372036854775808n) return new JsonFloat(lexeme);
    return big >= -MAX_SAFE && big <= MAX_SAFE ? Number(big) : big;
  }

  function parseValue(depth) {
    skipSpace();
    if (pos >= text.length) fail('unexpected end');
    const ch = text[pos];
    if (ch === '{' || ch === '[') {
      if (depth + 1 > maxDepth) fail('nesting too deep');
      pos++;
      if (ch === '[') {
        const out = [];
        skipSpace();
        if (text[pos] === ']') {
          pos++;
          return out;
        }
        for (;;) {
          out.push(parseValue(depth + 1));
          skipSpace();
          if (text[pos] === ',') {
            pos++;
            continue;
          }
          if (text[pos] === ']') {
            pos++;
            return out;
          }
          fail('expected , or ]');
        }
      }
      const out = Object.create(null);
      skipSpace();
      if (text[pos] === '}') {
        pos++;
        return out;
      }
      for (;;) {
        skipSpace();
        if (text[pos] !== '"') fail('expected a key');
        const key = parseString();
        if (!keepLast && Object.prototype.hasOwnProperty.call(out, key)) fail(`duplicate key ${key}`);
        skipSpace();
        if (text[pos] !== ':') fail('expected :');
        pos++;
        out[key] = parseValue(depth + 1);
        skipSpace();
        if (text[pos] === ',') {
          pos++;
          continue;
        }
        if (text[pos] === '}') {
          pos++;
          return out;
        }
        fail('expected , or }');
      }
    }
    if (ch === '"') return parseString();
    if (ch === 't') return expectWord('true', true);
    if (ch === 'f') return expectWord('false', false);
    if (ch === 'n') return expectWord('null', null);
    return parseNumber();
  }

  const value = parseValue(0);
  skipSpace();
  if (pos !== text.length) fail('trailing characters');
  return value;
}

// parse, but null instead of an exception.
function tryParse(text, options) {
  try {
    return { value: parse(text, options) };
  } catch (error) {
    if (error instanceof JsonError) return null;
    throw error;
  }
}

module.exports = { canonical, digest, isDigest, parse, tryParse, sha256Hex, JsonFloat, JsonError, MAX_DEPTH };
