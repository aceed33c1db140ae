'use strict';
// The local service's state kept in one file across runs, as a hosted service keeps its records:
// `scripts/run` names the file (`server.js --state FILE`), tests never do, so every test's
// service starts empty and shares nothing with another.
//
//   makePrivate(path.dirname(file));  // at start: the folder made 0700, or an error
//   const kept = load(file, fresh);   // the state as last saved, or null when there is no file
//   const keep = keeper(file);
//   keep(state);                      // a scratch file beside it, flushed, renamed into place
//
// The state holds Maps (some keyed by numbers), Sets, BigInts and JsonFloats from the strict
// reader, and byte buffers; each is written as a tagged object, so it reads back as the same
// kind. A callback waiting for an answer ends with the process and reads back as null. The
// request log and scripted replies are not kept: they belong to one run.
//
// The folder is made private (0700) and the file is written 0600: it holds the account's
// sessions. A file that exists but cannot be read or understood is an error, never an empty
// start, so a damaged file cannot quietly forget the user; `scripts/run --clean` starts clean.
// Only a regular file of this user is read (opened without following a link or waiting on a
// pipe), of at most kSizeLimit bytes, and what it holds must have the shape of a fresh state,
// member by member.

const fs = require('node:fs');
const path = require('node:path');
const { JsonFloat } = require('./canonical');

const kFormat = 'quillspan-local-service-state';
const kVersion = 1;
const kTag = '$kind';
// Members of the server state that belong to one run.
const kTransient = new Set(['log', 'scripts', 'nextScript']);
// The largest state read or written. A state holds what one person's runs of the application
// made (accounts, devices, sessions, policies, grants and their audit), about 5 KB for each
// session or grant: a few megabytes after long use. A file far larger is no state this service
// wrote, and reading it would cost seconds and hundreds of megabytes before the service listens.
const kSizeLimit = 32 * 1024 * 1024;
const kClean = 'scripts/run --clean starts from a clean world (it forgets that file)';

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

function kindOf(value) {
  if (value === null) return 'null';
  if (value instanceof Map) return 'a map';
  if (value instanceof Set) return 'a set';
  if (Array.isArray(value)) return 'a list';
  if (Buffer.isBuffer(value)) return 'bytes';
  if (value instanceof JsonFloat) return 'a fraction';
  if (typeof value === 'object') return isPlain(value) ? 'an object' : 'another kind of object';
  return `a ${typeof value}`;
}

// Throws unless `value` has the shape of `template`, a member of a fresh state: the same kind
// of container, or of scalar (or null in place of a scalar); an object holds each member of the
// template's (a record in a map or list may leave members out) in that shape, and each entry of
// a map or list has the shape of the template's first, when it has one. An unset member of the
// template takes any value, as does a member the template does not name.
function checkShape(value, template, where, record = false) {
  if (template === null || template === undefined) return;
  const kind = kindOf(template);
  const scalar = typeof template !== 'object' || template instanceof JsonFloat;
  if (kindOf(value) !== kind && !(scalar && value === null))
    throw new Error(`${where} is ${kindOf(value)}, not ${kind}`);
  if (kind === 'an object') {
    for (const [key, member] of Object.entries(template)) {
      if (Object.hasOwn(value, key)) checkShape(value[key], member, `${where}.${key}`, record);
      else if (!record && member !== undefined) throw new Error(`${where}.${key} is missing`);
    }
  } else if (kind === 'a map' && template.size > 0) {
    const [[key, entry]] = template;
    for (const [k, v] of value) {
      if (typeof k !== typeof key) throw new Error(`${where} has a key that is ${kindOf(k)}`);
      checkShape(v, entry, `${where}.${k}`, true);
    }
  } else if (kind === 'a list' && template.length > 0) {
    value.forEach((v, i) => checkShape(v, template[0], `${where}[${i}]`, true));
  }
}

// The whole of `file`, read without following a link or waiting on a pipe; null when it does not
// exist. Throws with a sentence naming the file for anything but a regular file of this user of
// at most kSizeLimit bytes.
function readRegular(file) {
  const refuse = (what) => new Error(`The local service's state ${file} ${what}; ${kClean}.`);
  let fd;
  try {
    fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NOFOLLOW |
                     fs.constants.O_NONBLOCK | fs.constants.O_CLOEXEC);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    if (error.code === 'ELOOP') throw refuse('is a link, not a file');
    throw refuse(`cannot be read (${error.message})`);
  }
  try {
    const st = fs.fstatSync(fd);
    if (!st.isFile()) throw refuse('is not a regular file');
    // Another user could have put it there while the folder was open to others: its sessions
    // would sign anyone in as this user.
    if (st.uid !== process.getuid()) throw refuse('belongs to another user');
    const tooLarge = () => refuse(`is larger than ${kSizeLimit / 1048576} MiB, far larger than a state ` +
                                  'this service writes');
    if (st.size > kSizeLimit) throw tooLarge();
    // Read up to one byte past the limit, as the file may have grown since it was looked at.
    const buffer = Buffer.alloc(Math.min(kSizeLimit + 1, st.size + 65536));
    let length = 0;
    while (length < buffer.length) {
      const n = fs.readSync(fd, buffer, length, buffer.length - length, null);
      if (n === 0) break;
      length += n;
    }
    if (length > kSizeLimit) throw tooLarge();
    return buffer.subarray(0, length).toString('utf8');
  } finally {
    fs.closeSync(fd);
  }
}

// The kept members of the state, or null when `file` does not exist. Each member must have the
// shape of that of `fresh` (a fresh state holding every member a state can hold), and be one
// `fresh` has. Throws with a sentence naming the file and how to start clean for any other
// failure.
function load(file, fresh) {
  const text = readRegular(file);
  if (text === null) return null;
  try {
    const value = JSON.parse(text);
    if (!value || value.format !== kFormat || value.version !== kVersion ||
        !value.state || typeof value.state !== 'object' || Array.isArray(value.state)) {
      throw new Error('not a state this service wrote');
    }
    const kept = decode(value.state);
    for (const [key, member] of Object.entries(kept)) {
      if (!Object.hasOwn(fresh, key) || kTransient.has(key))
        throw new Error(`state.${key} is no member of a state`);
      checkShape(member, fresh[key], `state.${key}`);
    }
    return kept;
  } catch (error) {
    throw new Error(`The local service's state ${file} is damaged (${error.message}); ${kClean}.`);
  }
}

// Makes `folder` private (its parents as the user's defaults make them): a new one is made 0700,
// one of this user that is there is set to 0700. Throws with a sentence naming the folder when
// it cannot be: a link, not a folder, or another user's.
function makePrivate(folder) {
  const refuse = (why) =>
    new Error(`The local service's state folder ${folder} cannot be made private: ${why}.`);
  let fd;
  try {
    fs.mkdirSync(path.dirname(folder), { recursive: true });
    try {
      fs.mkdirSync(folder, { mode: 0o700 });
    } catch (error) {
      if (error.code !== 'EEXIST') throw error;
    }
    fd = fs.openSync(folder, fs.constants.O_RDONLY | fs.constants.O_DIRECTORY |
                     fs.constants.O_NOFOLLOW | fs.constants.O_CLOEXEC);
  } catch (error) {
    if (error.code === 'ELOOP' || error.code === 'ENOTDIR') {
      const link = fs.lstatSync(folder, { throwIfNoEntry: false })?.isSymbolicLink();
      throw refuse(link ? 'it is a link' : 'it is not a folder');
    }
    throw refuse(error.message);
  }
  try {
    const st = fs.fstatSync(fd);
    if (st.uid !== process.getuid()) throw refuse('it belongs to another user');
    if ((st.mode & 0o777) !== 0o700) {
      try {
        fs.fchmodSync(fd, 0o700);
      } catch (error) {
        throw refuse(error.message);
      }
    }
  } finally {
    fs.closeSync(fd);
  }
}

// Writes `text` as `file`: a scratch file in the same folder, flushed, renamed over the old
// one and the folder flushed, so a crash leaves the old state or the new one, never a torn one.
function writeDurably(file, text) {
  const folder = path.dirname(file);
  if (Buffer.byteLength(text) > kSizeLimit)
    throw new Error(`the state has grown past the ${kSizeLimit / 1048576} MiB a start reads`);
  makePrivate(folder);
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

module.exports = { load, keeper, makePrivate, serialize, encode, decode, kSizeLimit };
