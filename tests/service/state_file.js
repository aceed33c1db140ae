'use strict';
// The local service's state kept in one file across runs, as a hosted service keeps its records:
// `scripts/run` names the file (`server.js --state FILE`), tests never do, so every test's
// service starts empty and shares nothing with another.
//
//   const kept = load(file);          // the state as last saved, or null when there is no file
//   save(file, state);                // a scratch file beside it, flushed, renamed into place
//
// The state holds Maps (some keyed by numbers), Sets, BigInts and JsonFloats from the strict
// reader, and byte buffers; each is written as a tagged object, so it reads back as the same
// kind. A callback waiting for an answer ends with the process and reads back as null. The
// request log and scripted replies are not kept: they belong to one run.
//
// The folder is made private (0700) and the file is written 0600: it holds the account's
// sessions. A file that exists but cannot be read or understood is an error, never an empty
// start, so a damaged file cannot quietly forget the user; start clean by removing it.

const fs = require('node:fs');
const path = require('node:path');
const { JsonFloat } = require('./canonical');

const kFormat = 'quillspan-local-service-state';
const kVersion = 1;
const kTag = '$kind';
// Members of the server state that belong to one run.
const kTransient = new Set(['log', 'scripts', 'nextScript']);

function isPlain(value) {
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

// Sets a member as data, so a key such as "__proto__" stays a key.
function define(target, key, value) {
  Object.defineProperty(target, key, { value, enumerable: true, writable: true, configurable: true });
}

function encode(value, where) {
  if (value === null || typeof value === 'boolean' || typeof value === 'string') return value;
  if (typeof value === 'number') {
    if (!Number.isFinite(value)) throw new Error(`${where}: a number that is not finite`);
    return value;
  }
  if (typeof value === 'bigint') return { [kTag]: 'bigint', digits: value.toString() };
  if (typeof value === 'undefined') return { [kTag]: 'undefined' };
  if (typeof value === 'function') return null;
  if (Array.isArray(value)) return value.map((v, i) => encode(v, `${where}[${i}]`));
  if (value instanceof Map) {
    return {
      [kTag]: 'map',
      entries: [...value].map(([k, v]) => [encode(k, `${where} key`), encode(v, `${where}.${k}`)]),
    };
  }
  if (value instanceof Set) return { [kTag]: 'set', values: [...value].map((v) => encode(v, where)) };
  if (value instanceof JsonFloat) return { [kTag]: 'float', text: value.text };
  if (Buffer.isBuffer(value)) return { [kTag]: 'bytes', base64: value.toString('base64') };
  if (typeof value === 'object' && isPlain(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined) define(out, k, encode(v, `${where}.${k}`));
    }
    return Object.hasOwn(value, kTag) ? { [kTag]: 'object', members: out } : out;
  }
  throw new Error(`${where}: a ${value?.constructor?.name ?? typeof value} cannot be kept`);
}

function decode(value) {
  if (value === null || typeof value !== 'object') return value;
  if (Array.isArray(value)) return value.map(decode);
  if (Object.hasOwn(value, kTag)) {
    switch (value[kTag]) {
      case 'bigint': return BigInt(value.digits);
      case 'undefined': return undefined;
      case 'map': return new Map(value.entries.map(([k, v]) => [decode(k), decode(v)]));
      case 'set': return new Set(value.values.map(decode));
      case 'float': return new JsonFloat(value.text);
      case 'bytes': return Buffer.from(value.base64, 'base64');
      case 'object': return decodeMembers(value.members);
      default: throw new Error(`unknown kind ${JSON.stringify(value[kTag])}`);
    }
  }
  return decodeMembers(value);
}

function decodeMembers(value) {
  const out = {};
  for (const [k, v] of Object.entries(value)) define(out, k, decode(v));
  return out;
}

// The file's text for `state`.
function serialize(state) {
  const kept = {};
  for (const [k, v] of Object.entries(state)) if (!kTransient.has(k)) kept[k] = v;
  return JSON.stringify({ format: kFormat, version: kVersion, state: encode(kept, 'state') });
}

// The kept members of the state, or null when `file` does not exist. Throws with a sentence
// naming the file for any other failure.
function load(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw new Error(`The local service's state ${file} cannot be read: ${error.message}.`);
  }
  try {
    const value = JSON.parse(text);
    if (!value || value.format !== kFormat || value.version !== kVersion ||
        !value.state || typeof value.state !== 'object' || Array.isArray(value.state)) {
      throw new Error('not a state this service wrote');
    }
    return decode(value.state);
  } catch (error) {
    throw new Error(`The local service's state ${file} is damaged (${error.message}); ` +
                    'remove it to start clean.');
  }
}

// Makes `folder` private (its parents as the user's defaults make them), or checks the one
// that is there.
function privateFolder(folder) {
  fs.mkdirSync(path.dirname(folder), { recursive: true });
  try {
    fs.mkdirSync(folder, { mode: 0o700 });
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
  const st = fs.lstatSync(folder);
  if (!st.isDirectory() || st.uid !== process.getuid() || (st.mode & 0o077) !== 0)
    throw new Error(`${folder} is not a private folder of this user`);
}

// Writes `text` as `file`: a scratch file in the same folder, flushed, renamed over the old
// one and the folder flushed, so a crash leaves the old state or the new one, never a torn one.
function writeDurably(file, text) {
  const folder = path.dirname(file);
  privateFolder(folder);
  const scratch = path.join(folder, `.${path.basename(file)}.scratch`);
  fs.rmSync(scratch, { force: true });
  const fd = fs.openSync(scratch, fs.constants.O_WRONLY | fs.constants.O_CREAT |
                         fs.constants.O_EXCL | fs.constants.O_NOFOLLOW, 0o600);
  try {
    fs.writeFileSync(fd, text);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  fs.renameSync(scratch, file);
  const dir = fs.openSync(folder, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY);
  try {
    fs.fsyncSync(dir);
  } finally {
    fs.closeSync(dir);
  }
}

// Keeps the state in `file` whenever it changed since the last save.
function keeper(file) {
  let last = null;
  return (state) => {
    const text = serialize(state);
    if (text === last) return;
    writeDurably(file, text);
    last = text;
  };
}

module.exports = { load, keeper, serialize, encode, decode };
