// Forgets the audit witnesses the application keeps of one service's trails, for a service that
// starts again from a clean world (`scripts/run --clean`): that service's trails start again
// with new signing keys, and the application rightly refuses a witnessed trail that goes back
// ("witness_trust_rollback"). Starting clean is the person's own choice, so the witnesses of
// that service go with its world; the application itself never forgets one.
//
//   node tests/service/forget_witnesses.js --origin http://localhost:8787 --data <app data folder>
//
// A witness is one folder "audit-witness-v1/<namespace>" in the application's data folder and
// one keyring item (service "diz.erodivedizoz.adadade.audit-witness.v1", account the namespace)
// holding its high-water mark. The namespace is the SHA-256 of the canonical JSON array
// [origin, actor id, scope, stream]; the mark names the actor, scope and stream, so a witness is
// known to be of this origin only when the mark read from the keyring gives back its folder's
// name. Anything else (another origin, an unreadable mark, a folder without a mark) is left as
// it is. Each line printed says what was forgotten or left; the exit status is 0 unless a
// witness of this origin could not be forgotten whole.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { canonical, sha256Hex } = require('./canonical');

const kService = 'diz.erodivedizoz.adadade.audit-witness.v1';
const kFolder = 'audit-witness-v1';
const kStreams = {
  server_intents: 'server intents',
  device_observations: 'device observations',
  runbook_device_observations: 'runbook observations',
};

function secretTool(args) {
  const r = spawnSync('secret-tool', args, { encoding: 'utf8', timeout: 30_000 });
  return { ok: !r.error && r.status === 0, out: r.stdout || '', error: r.error };
}

// The namespace a mark names under `origin` (trailing "/" removed, as the application does).
function namespaceOf(origin, mark) {
  const text = canonical([origin.replace(/\/+$/, ''), mark.actor_id,
    { tenant_id: mark.scope.tenant_id, workspace_id: mark.scope.workspace_id }, mark.stream]);
  return text === null ? null : sha256Hex(text);
}

function readMark(ns) {
  const r = secretTool(['lookup', 'service', kService, 'account', ns]);
  if (r.error) return { error: 'secret-tool could not be run' };
  if (!r.ok || !r.out) return { error: 'no readable mark in the keyring' };
  try {
    const mark = JSON.parse(r.out.trim());
    if (!mark || typeof mark.actor_id !== 'string' || !mark.scope ||
        typeof mark.scope.tenant_id !== 'string' || typeof mark.scope.workspace_id !== 'string' ||
        typeof mark.stream !== 'string') return { error: 'the mark in the keyring is not one' };
    return { mark };
  } catch (e) {
    return { error: 'the mark in the keyring is not JSON' };
  }
}

function forget({ origin, data }) {
  const root = path.join(data, kFolder);
  const lines = [];
  let failed = false;
  let names;
  try {
    names = fs.readdirSync(root);
  } catch (e) {
    return { lines, failed };  // no witness was ever kept here
  }
  for (const ns of names.sort()) {
    const folder = path.join(root, ns);
    if (!/^[0-9a-f]{64}$/.test(ns)) continue;
    const st = fs.lstatSync(folder, { throwIfNoEntry: false });
    if (!st || !st.isDirectory() || st.uid !== process.getuid()) continue;
    const { mark, error } = readMark(ns);
    if (!mark) {
      lines.push(`Left the audit witness ${ns.slice(0, 8)}… as it is: ${error}.`);
      continue;
    }
    if (namespaceOf(origin, mark) !== ns) continue;  // another service's witness
    const what = `the audit witness of ${mark.scope.tenant_id}/${mark.scope.workspace_id} ` +
      `(${kStreams[mark.stream] || mark.stream})`;
    // Moved aside first, so a folder is never left without its mark: what remains after a
    // failure is either the witness whole or a folder the application no longer reads.
    const aside = path.join(root, `${ns}.forgotten-${process.pid}`);
    try {
      fs.renameSync(folder, aside);
    } catch (e) {
      lines.push(`Could not forget ${what}: ${e.message}.`);
      failed = true;
      continue;
    }
    if (!secretTool(['clear', 'service', kService, 'account', ns]).ok) {
      fs.renameSync(aside, folder);
      lines.push(`Could not forget ${what}: the keyring did not remove its mark.`);
      failed = true;
      continue;
    }
    fs.rmSync(aside, { recursive: true, force: true });
    lines.push(`Forgot ${what}.`);
  }
  return { lines, failed };
}

if (require.main === module) {
  const args = process.argv.slice(2);
  const value = (name) => {
    const i = args.indexOf(name);
    return i >= 0 && i + 1 < args.length ? args[i + 1] : null;
  };
  const origin = value('--origin');
  const data = value('--data');
  if (!origin || !data) {
    process.stderr.write('usage: node tests/service/forget_witnesses.js --origin URL --data FOLDER\n');
    process.exit(2);
  }
  const { lines, failed } = forget({ origin, data });
  for (const line of lines) process.stdout.write(line + '\n');
  process.exitCode = failed ? 1 : 0;
}

module.exports = { forget, namespaceOf };
