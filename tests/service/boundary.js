'use strict';
// The hosted service's own policy boundary: it decides a request against a signed authority and
// answers with a decision receipt, exactly as the application's native evaluation must, so the
// two are compared byte for byte. Written apart from the application's code: its own record
// reader, its own adapters (URLs through Node's WHATWG `URL`), Cedar through the official
// WebAssembly build pinned in tests/package.json.
//
//   const { evaluate, reconcile } = require('./boundary');
//   const receipt = evaluate(trust, envelope, request);
//   // trust: {scope, actor_id, device_id, now, minimum_policy_revision, authority_keys}
//
// Run directly, it answers JSON lines (see `handle` at the end). Tests and local runs only.

const crypto = require('node:crypto');
const path = require('node:path');
const readline = require('node:readline');
const { canonical, digest, tryParse, JsonFloat } = require('./canonical');
const { publicKeyObject } = require('./sign');
const policy = require('./policy');

const MAX_PAYLOAD = 49152;
const MAX_LIFETIME = 300;
const MAX_POLICY_SOURCE = 16384;
const MAX_PROVIDERS = 16;
const MAX_SAFE = 9007199254740991;
const LOCAL_MODEL = 'quillspan-local-ollama';

// ---- Cedar ---------------------------------------------------------------------------------

let cedarModule = null;
function cedar() {
  if (cedarModule === null) {
    const modules = process.env.QUILLSPAN_TEST_NODE_MODULES || path.join(__dirname, '..', 'node_modules');
    cedarModule = require(path.join(modules, '@cedar-policy', 'cedar-wasm', 'nodejs'));
  }
  return cedarModule;
}

const byteOrder = (a, b) => Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));

function cedarEvaluate(policySource, context) {
  let answer;
  try {
    answer = cedar().isAuthorized({
      principal: { type: 'Principal', id: 'authenticated' },
      action: { type: 'Action', id: 'evaluate' },
      resource: { type: 'Resource', id: 'bound' },
      context,
      policies: { staticPolicies: policySource },
      entities: [],
    });
  } catch {
    answer = { type: 'failure' };
  }
  if (answer.type !== 'success') return { decision: 'Deny', reasons: [], errors: ['invalid_cedar_input'] };
  const r = answer.response;
  return {
    decision: r.decision === 'allow' ? 'Allow' : 'Deny',
    reasons: [...r.diagnostics.reason].sort(byteOrder),
    errors: r.diagnostics.errors
      .map((e) => `error while evaluating policy \`${e.policyId}\`: ${e.error.message}`)
      .sort(byteOrder),
  };
}

// ---- Records -------------------------------------------------------------------------------
//
// A record is an object with exactly its members or the array of their values; optional members
// may be missing or null. Readers return the record written back in declared order (absent
// optionals as null, environments sorted), or throw.

class Refused extends Error {}
const refuse = () => {
  throw new Refused();
};

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v) && !(v instanceof JsonFloat);
const text = (v) => (typeof v === 'string' ? v : refuse());
const bool = (v) => (typeof v === 'boolean' ? v : refuse());
function u32(v) {
  if (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= 0xffffffff) return v;
  return refuse();
}
function u64(v) {
  if (typeof v === 'number' && Number.isInteger(v) && v >= 0) return v;
  if (typeof v === 'bigint' && v >= 0n && v <= 0xffffffffffffffffn) return v;
  return refuse();
}
const texts = (v) => (Array.isArray(v) ? v.map(text) : refuse());

function record(value, members) {
  const out = {};
  if (Array.isArray(value)) {
    if (value.length !== members.length) refuse();
    members.forEach(([name, read, optional], i) => {
      out[name] = optional && value[i] === null ? null : read(value[i]);
    });
    return out;
  }
  if (!isObject(value)) refuse();
  const names = members.map((m) => m[0]);
  for (const key of Object.keys(value)) if (!names.includes(key)) refuse();
  for (const [name, read, optional] of members) {
    const has = Object.prototype.hasOwnProperty.call(value, name);
    if (!has || value[name] === null) {
      if (!optional) refuse();
      out[name] = null;
    } else {
      out[name] = read(value[name]);
    }
  }
  return out;
}

const readScope = (v) => record(v, [['tenant_id', text], ['workspace_id', text]]);
const readTarget = (v) =>
  record(v, [['scope', readScope], ['revision_id', text], ['asset_id', text], ['endpoint', text],
    ['accepted', bool], ['classification', text]]);
const readLocalTarget = (v) =>
  record(v, [['schema_version', u32], ['kind', text], ['scope', readScope], ['binding_id', text],
    ['generation', u64], ['actor_id', text], ['device_id', text], ['session_id', text],
    ['classification', text]]);
function readTargetChoice(v) {
  try {
    return { remote: true, record: readTarget(v) };
  } catch (e) {
    if (!(e instanceof Refused)) throw e;
  }
  return { remote: false, record: readLocalTarget(v) };
}
function readEnvironment(v) {
  if (!isObject(v)) refuse();
  const out = {};
  for (const name of Object.keys(v).sort(byteOrder)) out[name] = text(v[name]);
  return out;
}
const readAdapter = (v) =>
  record(v, [['id', text], ['executable', text], ['executable_digest', text], ['cwd', text],
    ['environment', readEnvironment], ['config_path', text], ['config_digest', text],
    ['config_mode', text], ['credential_handle', text, true]]);
const readRule = (v) =>
  record(v, [['provider_id', text], ['model_id', text], ['endpoint', text], ['upstream', text],
    ['redirects', texts], ['classifications', texts]]);
const readConsent = (v) =>
  record(v, [['operation_digest', text], ['redacted_content_digest', text], ['expires_at', u64]]);

// The authority as its writer writes it, and whether its target is remote.
function readAuthority(v) {
  let remote = true;
  const a = record(v, [['schema', text], ['evaluator', text], ['normalization_version', u32],
    ['scope', readScope], ['actor_id', text], ['device_id', text], ['membership_expires_at', u64],
    ['device_status', text], ['issued_at', u64], ['expires_at', u64], ['policy_revision', u64],
    ['policy_source', text],
    ['target', (t) => {
      const choice = readTargetChoice(t);
      remote = choice.remote;
      return choice.record;
    }],
    ['adapter', readAdapter, true], ['providers', (p) => (Array.isArray(p) ? p.map(readRule) : refuse())],
    ['consent', readConsent, true]]);
  return { authority: a, remote };
}

// The operation as its writer writes it: "kind" first, stdin as {"mode":"closed"} or
// {"mode":"bounded", digest, bytes}.
function writeOperation(op) {
  if (op.kind === 'command') {
    const stdin = op.stdin.mode === 'closed' || op.stdin.mode === 0
      ? { mode: 'closed' }
      : { mode: 'bounded', digest: op.stdin.digest, bytes: op.stdin.bytes };
    return {
      kind: 'command',
      adapter: readAdapter(op.adapter),
      argv: op.argv,
      target: readTarget(op.target),
      stdin,
      timeout_seconds: op.timeout_seconds,
      output_limit_bytes: op.output_limit_bytes,
    };
  }
  return {
    kind: 'provider',
    provider_id: op.provider_id,
    model_id: op.model_id,
    endpoint: op.endpoint,
    upstream: op.upstream,
    redirects: op.redirects,
    classification: op.classification,
    redacted_content_digest: op.redacted_content_digest,
    fallback: op.fallback,
  };
}

// ---- Keys ----------------------------------------------------------------------------------

const P = (1n << 255n) - 19n;
const D = (((-121665n % P) + P) % P) * modPow(121666n, P - 2n) % P;
function modPow(b, e) {
  let r = 1n;
  b %= P;
  while (e > 0n) {
    if (e & 1n) r = (r * b) % P;
    b = (b * b) % P;
    e >>= 1n;
  }
  return r;
}

// Decompression only: the y coordinate (bit 255 cleared, modulo p) has a matching x.
function decodesToPoint(bytes) {
  let y = 0n;
  for (let i = 31; i >= 0; i--) y = (y << 8n) | BigInt(i === 31 ? bytes[i] & 0x7f : bytes[i]);
  y %= P;
  const y2 = (y * y) % P;
  const u = (y2 - 1n + P) % P;
  const v = (D * y2 + 1n) % P;
  const x2 = (u * modPow(v, P - 2n)) % P;
  if (x2 === 0n) return true;
  return modPow(x2, (P - 1n) / 2n) === 1n;
}

const EVEN_HEX = /^(?:[0-9a-fA-F]{2})*$/;

function authorityKey(keys, keyId) {
  if (!Object.prototype.hasOwnProperty.call(keys, keyId)) return null;
  const hex = keys[keyId];
  if (typeof hex !== 'string' || !EVEN_HEX.test(hex)) return null;
  const raw = Buffer.from(hex, 'hex');
  if (raw.length !== 32 || !decodesToPoint(raw)) return null;
  return publicKeyObject(raw.toString('hex'));
}

// ---- Text rules and adapters ---------------------------------------------------------------

const isControl = (cp) => cp < 32 || (cp >= 127 && cp <= 159);
const hasControl = (s) => [...s].some((ch) => isControl(ch.codePointAt(0)));
const byteLength = (s) => Buffer.byteLength(s, 'utf8');
const isDigestText = (s) => /^[0-9a-f]{64}$/.test(s);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

function identifier(s) {
  return byteLength(s) >= 1 && byteLength(s) <= 128 && /^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(s);
}

function absolute(s) {
  if (s.length === 0 || s[0] !== '/' || s.includes('//') || hasControl(s)) return false;
  return s.split('/').every((c) => c !== '.' && c !== '..');
}

function endpoint(s) {
  let url;
  try {
    url = new URL(s);
  } catch {
    return false;
  }
  if (url.username !== '' || url.password !== '') return false;
  if (url.search !== '' || url.hash !== '' || s.includes('?') || s.includes('#')) return false;
  if (url.href !== s) return false;
  if (url.protocol === 'https:') return true;
  return url.protocol === 'http:' && ['localhost', '127.0.0.1', '[::1]'].includes(url.hostname);
}

function sameTarget(a, b) {
  return canonical(a) === canonical(b);
}

function commandAdapter(a, remote, op) {
  const no = 'unsupported_capability';
  if (op.kind !== 'command') return { code: no };
  if (a.adapter === null || canonical(a.adapter) !== canonical(op.adapter)) return { code: no };
  if (!remote || !sameTarget(a.target, op.target) || a.target.accepted !== true) return { code: no };
  const t = op.target;
  if (t.scope.tenant_id !== a.scope.tenant_id || t.scope.workspace_id !== a.scope.workspace_id) return { code: no };
  if (!endpoint(t.endpoint)) return { code: no };
  if (t.classification !== 'production' && t.classification !== 'development') return { code: no };
  const ad = op.adapter;
  if (!absolute(ad.executable) || !absolute(ad.cwd)) return { code: no };
  if (!isDigestText(ad.executable_digest) || !isDigestText(ad.config_digest)) return { code: no };
  if (op.timeout_seconds < 1 || op.timeout_seconds > 300) return { code: no };
  if (op.output_limit_bytes < 1 || op.output_limit_bytes > 1048576) return { code: no };
  if (op.stdin.mode !== 'closed') return { code: no };
  for (const [k, v] of Object.entries(ad.environment)) {
    if (k !== 'LC_ALL' && k !== 'LANG') return { code: no };
    if (v !== 'C.UTF-8' && v !== 'C') return { code: no };
  }
  if (op.argv.length > 16) return { code: no };
  for (const arg of op.argv) if (byteLength(arg) > 256 || hasControl(arg)) return { code: no };
  const argv = op.argv;
  if (ad.id === 'printf-literal-v1') {
    if (ad.executable === '/usr/bin/printf' && ad.config_path === '' && ad.config_mode === 'none' &&
        ad.credential_handle === null && argv.length === 2 && argv[0] === '%s') {
      return { risk: 'observational' };
    }
    return { code: no };
  }
  if (ad.id === 'kubectl-static-v1') {
    const handle = ad.credential_handle;
    if (byteLength(ad.executable) < 8 || !ad.executable.endsWith('/kubectl')) return { code: no };
    if (!absolute(ad.config_path) || ad.config_mode !== 'static-token-no-exec') return { code: no };
    if (handle === null || !handle.startsWith('credential:') || !identifier(handle.slice(11))) return { code: no };
    if (argv.length < 4 || argv[0] !== '--kubeconfig' || argv[1] !== ad.config_path || argv[2] !== '--server' ||
        argv[3] !== t.endpoint) return { code: no };
    const rest = argv.slice(4);
    const is = (...want) => rest.length === want.length && want.every((w, i) => w === null || rest[i] === w);
    if (is('get', 'pods', '--output=json')) return { risk: 'observational' };
    if (is('delete', 'pod', null, '--wait=false') && identifier(rest[2])) return { risk: 'destructive' };
    if (is('rollout', 'restart', 'deployment', null) && identifier(rest[3])) {
      return { risk: t.classification === 'production' ? 'destructive' : 'mutating' };
    }
    return { code: no };
  }
  return { code: no };
}

function providerAdapter(a, remote, op, now) {
  if (op.kind !== 'provider') return 'egress_denied';
  if (op.provider_id === LOCAL_MODEL) {
    const lifetime = a.expires_at > a.issued_at ? Number(BigInt(a.expires_at) - BigInt(a.issued_at)) : 0;
    const local = a.target;
    if (remote || op.model_id !== 'qwen2.5:14b-instruct' || op.endpoint !== 'http://127.0.0.1:11435/v1' ||
        op.upstream !== 'http://127.0.0.1:11435/v1' || op.redirects.length !== 0 ||
        op.classification !== 'restricted' || local.actor_id !== a.actor_id || local.device_id !== a.device_id ||
        a.adapter !== null || lifetime > 60) {
      return 'egress_denied';
    }
  } else if (!remote) {
    return 'egress_denied';
  }
  if (op.fallback !== false) return 'egress_denied';
  if (!isDigestText(op.redacted_content_digest)) return 'egress_denied';
  if (op.redirects.length > 4) return 'egress_denied';
  if (![op.endpoint, op.upstream, ...op.redirects].every(endpoint)) return 'egress_denied';
  if (!['public', 'internal', 'restricted', 'confidential'].includes(op.classification)) return 'egress_denied';
  const matches = a.providers.some((r) =>
    r.provider_id === op.provider_id && r.model_id === op.model_id && r.endpoint === op.endpoint &&
    r.upstream === op.upstream && r.redirects.length === op.redirects.length &&
    r.redirects.every((x, i) => x === op.redirects[i]) && r.classifications.includes(op.classification));
  if (!matches) return 'egress_denied';
  const c = a.consent;
  if (c === null || !(BigInt(c.expires_at) > BigInt(now))) return 'consent_required';
  if (byteLength(c.redacted_content_digest) !== 64 || c.redacted_content_digest !== op.redacted_content_digest) {
    return 'consent_required';
  }
  const opDigest = digest(op);
  if (opDigest === null) return 'invalid_input';
  if (opDigest !== c.operation_digest) return 'consent_required';
  return null;
}

// ---- Receipts ------------------------------------------------------------------------------

function deny(code) {
  return {
    evaluator: policy.EVALUATOR,
    schema: policy.SCHEMA,
    application_decision: 'Deny',
    code,
    input_digest: null,
    risk: 'unknown',
    cedar: null,
    obligations: [],
    fallback_authorized: false,
  };
}

const big = (v) => BigInt(v);

// Decides `request` against the authority in `env` for the caller in `trust`.
function evaluate(trust, env, request) {
  if (byteLength(env.payload) > MAX_PAYLOAD) return deny('invalid_authority');
  const key = authorityKey(trust.authority_keys, env.key_id);
  if (key === null) return deny('untrusted_authority');
  if (!EVEN_HEX.test(env.signature) || env.signature.length !== 128) return deny('invalid_signature');
  const signed = Buffer.from(policy.AUTHORITY_DOMAIN + '\n' + env.payload, 'utf8');
  let verified = false;
  try {
    verified = crypto.verify(null, signed, key, Buffer.from(env.signature, 'hex'));
  } catch {
    verified = false;
  }
  if (!verified) return deny('invalid_signature');

  const parsed = tryParse(env.payload);
  if (parsed === null) return deny('invalid_authority');
  let read;
  try {
    read = readAuthority(parsed.value);
  } catch (e) {
    if (e instanceof Refused) return deny('invalid_authority');
    throw e;
  }
  const { authority: a, remote } = read;
  const text = canonical(a);
  if (text === null) return deny('invalid_authority');
  if (text !== env.payload) return deny('incompatible_authority');
  if (a.schema !== policy.SCHEMA || a.evaluator !== policy.EVALUATOR || a.normalization_version !== 1) {
    return deny('incompatible_authority');
  }

  const s = trust.scope;
  if (a.scope.tenant_id !== s.tenant_id || a.scope.workspace_id !== s.workspace_id ||
      a.actor_id !== trust.actor_id || a.device_id !== trust.device_id ||
      a.target.scope.tenant_id !== a.scope.tenant_id || a.target.scope.workspace_id !== a.scope.workspace_id) {
    return deny('scope_mismatch');
  }
  const now = big(trust.now);
  if (a.device_status !== 'active' || big(a.membership_expires_at) <= now || big(a.issued_at) > now ||
      big(a.expires_at) <= now ||
      (big(a.expires_at) > big(a.issued_at) && big(a.expires_at) - big(a.issued_at) > BigInt(MAX_LIFETIME)) ||
      big(a.policy_revision) === 0n || big(a.policy_revision) < big(trust.minimum_policy_revision)) {
    return deny('stale_authority');
  }
  if (remote) {
    if (a.target.accepted !== true) return deny('stale_authority');
  } else {
    const l = a.target;
    if (l.schema_version !== 2 || l.kind !== 'local_shell' || l.classification !== 'development' ||
        l.actor_id !== a.actor_id || l.device_id !== a.device_id || !UUID.test(l.binding_id) ||
        !UUID.test(l.device_id) || !UUID.test(l.session_id) || big(l.generation) === 0n ||
        big(l.generation) > BigInt(MAX_SAFE)) {
      return deny('invalid_authority');
    }
  }
  if (byteLength(a.policy_source) > MAX_POLICY_SOURCE || a.providers.length > MAX_PROVIDERS) {
    return deny('invalid_authority');
  }

  if (request.schema_version !== 1) return deny('incompatible_request');
  const op = writeOperation(request.operation);
  const inputDigest = digest({ authority: a, operation: op, schema_version: 1 });
  if (inputDigest === null) return deny('invalid_input');
  const receipt = deny('default_deny');
  receipt.input_digest = inputDigest;
  if (request.prior_digest !== null && request.prior_digest !== undefined && request.prior_digest !== inputDigest) {
    receipt.code = 'stale_decision';
    return receipt;
  }
  let risk;
  if (op.kind === 'command') {
    const result = commandAdapter(a, remote, op);
    if (result.code) {
      receipt.code = result.code;
      return receipt;
    }
    risk = result.risk;
  } else {
    receipt.obligations = ['explicit_consent', 'final_redaction', 'no_fallback'];
    const refused = providerAdapter(a, remote, op, trust.now);
    if (refused !== null) {
      receipt.code = refused;
      return receipt;
    }
    risk = 'egress';
  }
  receipt.risk = risk;

  const context = {
    tenant: a.scope.tenant_id,
    workspace: a.scope.workspace_id,
    actor: a.actor_id,
    device: a.device_id,
    kind: op.kind,
    risk,
    input_digest: inputDigest,
  };
  if (remote) {
    Object.assign(context, {
      target: a.target.asset_id,
      target_endpoint: a.target.endpoint,
      target_revision: a.target.revision_id,
      classification: a.target.classification,
    });
  } else {
    Object.assign(context, {
      target_kind: 'local_shell',
      local_session: a.target.session_id,
      local_generation: Number(a.target.generation),
      target_revision: a.target.binding_id,
      classification: a.target.classification,
    });
  }
  if (op.kind === 'command') {
    Object.assign(context, {
      capability: op.adapter.id,
      executable: op.adapter.executable,
      executable_digest: op.adapter.executable_digest,
      argv: op.argv,
      environment: op.adapter.environment,
      cwd: op.adapter.cwd,
      config_path: op.adapter.config_path,
      config_digest: op.adapter.config_digest,
      credential_handle: op.adapter.credential_handle === null ? '' : op.adapter.credential_handle,
      endpoint: op.target.endpoint,
      stdin_mode: 'closed',
      timeout_seconds: op.timeout_seconds,
      output_limit_bytes: op.output_limit_bytes,
    });
  } else {
    Object.assign(context, {
      provider_id: op.provider_id,
      model_id: op.model_id,
      endpoint: op.endpoint,
      upstream: op.upstream,
      redirects: op.redirects,
      classification: op.classification,
      redacted_content_digest: op.redacted_content_digest,
      consent_bound: true,
      fallback: false,
    });
  }
  const result = cedarEvaluate(a.policy_source, context);
  receipt.cedar = result;
  if (result.errors.length > 0) {
    receipt.code = 'cedar_diagnostic';
  } else if (result.decision === 'Allow') {
    receipt.application_decision = 'Allow';
    receipt.code = 'allowed';
  }
  return receipt;
}

const sameList = (a, b) => a.length === b.length && a.every((x, i) => x === b[i]);
const sameCedar = (a, b) =>
  a.decision === b.decision && sameList(a.reasons, b.reasons) && sameList(a.errors, b.errors);

// The native receipt when it allows and the service's is an exact match; otherwise its deny form.
function reconcile(native, service) {
  const agreed =
    native.application_decision === 'Allow' && native.input_digest !== null && native.cedar !== null &&
    native.cedar.decision === 'Allow' && service !== null && service !== undefined &&
    native.cedar.errors.length === 0 && native.fallback_authorized === service.fallback_authorized &&
    native.evaluator === service.evaluator && native.schema === service.schema &&
    service.application_decision === 'Allow' && native.code === service.code &&
    service.input_digest !== null && service.input_digest === native.input_digest && native.risk === service.risk &&
    service.cedar !== null && sameCedar(service.cedar, native.cedar) &&
    sameList(native.obligations, service.obligations);
  if (agreed) return { ...native };
  return { ...native, application_decision: 'Deny', code: 'runtime_disagreement_or_denial' };
}

// ---- JSON-lines mode -----------------------------------------------------------------------
//
//   {"op":"evaluate","trust":T,"envelope":E,"request":R}  -> {"receipt"}
//   {"op":"reconcile","native":N,"service":S|null}        -> {"receipt"}
//   {"op":"sign_authority","key":NAME,"record":A}         -> {"envelope"}
//   {"op":"endpoint","text":T}                       -> {"endpoint": bool} (Node's URL)
//   {"op":"samples","key":NAME,"now":N}                -> {"authorities":[{record, envelope}], "requests"}
//   {"op":"sign_payload","key":NAME,"payload":TEXT}       -> {"envelope"} over TEXT as given
// Every answer carries "ok": true, or "ok": false with an "error" text.

function handle(request) {
  const { testKey, signPayload } = require('./sign');
  switch (request.op) {
    case 'evaluate':
      return { receipt: evaluate(request.trust, request.envelope, request.request) };
    case 'reconcile':
      return { receipt: reconcile(request.native, request.service) };
    case 'sign_authority':
      return { envelope: policy.signAuthority(testKey(request.key), request.record) };
    case 'endpoint':
      return { endpoint: endpoint(request.text) };
    case 'samples':
      return policy.samples({ key: testKey(request.key), now: request.now });
    case 'sign_payload':
      return { envelope: signPayload(testKey(request.key), policy.AUTHORITY_DOMAIN, request.payload) };
    default:
      throw new Error(`unknown op ${request.op}`);
  }
}

function main() {
  const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  lines.on('line', (line) => {
    if (line.trim() === '') return;
    let answer;
    try {
      const parsed = tryParse(line);
      if (parsed === null) throw new Error('a request is one JSON object');
      answer = { ok: true, ...handle(parsed.value) };
    } catch (error) {
      answer = { ok: false, error: String(error.message || error) };
    }
    process.stdout.write(JSON.stringify(answer, (_, v) => (typeof v === 'bigint' ? Number(v) : v)) + '\n');
  });
}

module.exports = { evaluate, reconcile, deny, endpoint, absolute, identifier, cedarEvaluate, readAuthority };

if (require.main === module) main();
