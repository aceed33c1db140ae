// The runbook grants the later steps of a runbook work on: the grant just issued from this page,
// one this page asked for before (remembered per workspace and account, so a reload or a restart
// keeps it), or one the service holds that a person names by its id. Each comes with what the
// execution, history and audit commands select it by: the device it was issued to, its id and
// the reviewed command it names (source, proposal, review and authority digests). A person never
// types those: a grant of this page carries the command it asked for; any other grant is read
// from the service's grant record, whose signed grant names them.
//
//   const grants = createGrants(page);
//   grants.issued({ grantId, signed, packet });           // after "Submit grant request"
//   const g = await grants.resolve($('runbook-run-grant').value);
//   call('terminal_runbook_history', { ..., selection: grants.selection(g) });
//   grants.on((g) => …);                                   // a grant was issued or picked
//
// A grant this page remembers that the service no longer holds (a service that started afresh
// forgets what it issued) is kept with the state "unknown": it is shown as such, offered as such
// in the grant fields' choices, and never executed.
import { el, idElement, timeOfDay, when } from '../../present.js';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
// Grants remembered per workspace and account; older ones are forgotten.
const KEPT = 12;
const STORE = 'runbookGrants';

export const NOT_A_GRANT = 'Name a runbook grant by its id (a UUID, as the grant was issued).';
export const UNKNOWN_GRANT = 'The service holds no runbook grant with this id for you.';
export const UNREADABLE_GRANT = "The service's record of this grant cannot be read.";
export const GRANT_GONE = 'The service no longer holds this grant (it forgot what it issued ' +
  'before), so it cannot be executed: prepare the step again and request a new grant.';
// A grant whose time passed before it was used, as Execute refuses it and the Grant card says it.
export const grantExpired = (grant) => `This grant expired at ${timeOfDay(grant.expiresAt)} ` +
  'before it was used, so it cannot be executed: prepare and submit a new grant request ' +
  '(Grant), approving the command again first if its approvals have expired too.';

// A grant's state now: one issued and not used whose time has passed is expired, whether or not
// the service has been asked since (it would refuse it).
export function stateNow(grant) {
  return grant.state === 'issued' && grant.expiresAt && Date.now() / 1000 >= grant.expiresAt
    ? 'expired' : grant.state;
}

// "Step 2 (step-2), command 1": a step command as a person finds it in the revision.
export function stepName(source, manifest) {
  const step = manifest && manifest.runbook_id === source.runbook_id &&
    manifest.revision === source.runbook_revision
    ? (manifest.steps || []).find((s) => s.step_id === source.step_id) : null;
  const name = step && step.title ? `${step.title} (${source.step_id})` : source.step_id;
  return `${name}, command ${Number(source.command_index) + 1}`;
}

export function createGrants(page) {
  const known = new Map(); // grant id -> grant (below)
  const listeners = [];
  let manifest = null; // the revision last read, to name steps by their titles

  // A grant: {grantId, deviceId, command: GrantSelection, issuedAt, expiresAt, state, mine}.
  function fromPayload(grantId, payload) {
    let g;
    try {
      g = JSON.parse(payload);
    } catch (e) {
      throw UNREADABLE_GRANT;
    }
    if (!g || g.grant_id !== grantId || typeof g.device_id !== 'string' || !g.source) throw UNREADABLE_GRANT;
    return {
      grantId,
      deviceId: g.device_id,
      command: {
        source: g.source,
        proposal_id: g.proposal_id,
        review_digest: g.review_digest,
        authority_digest: g.authority_digest,
      },
      issuedAt: g.issued_at ?? null,
      expiresAt: g.expires_at ?? null,
    };
  }

  function storageKey() {
    const account = page.state.account;
    if (!account) return null;
    const s = page.scope();
    return JSON.stringify([page.origin(), s.tenant_id, s.workspace_id, account.id]);
  }

  function rememberedList() {
    const key = storageKey();
    const all = page.store.get(STORE);
    const list = key && all && typeof all === 'object' ? all[key] : null;
    return Array.isArray(list) ? list.filter((g) => g && UUID.test(g.grantId) && g.command) : [];
  }

  function remember(grant) {
    const key = storageKey();
    if (!key) return;
    const { state, ...kept } = grant;
    const list = [kept, ...rememberedList().filter((g) => g.grantId !== grant.grantId)].slice(0, KEPT);
    const all = page.store.get(STORE);
    page.store.set(STORE, { ...(all && typeof all === 'object' ? all : {}), [key]: list });
  }

  // The grants of this workspace the page knows, newest first, as the grant fields' choices.
  function offer() {
    const list = document.getElementById('runbook-grants');
    if (!list) return;
    list.replaceChildren(...rememberedList().map((g) => el('option', {
      value: g.grantId,
      label: (g.label || stepName(g.command.source, manifest)) +
        (g.issuedAt ? ', issued ' + timeOfDay(g.issuedAt) : '') +
        (OFFERED[known.has(g.grantId) ? stateNow(known.get(g.grantId)) : null] || ''),
    })));
  }

  // The grant the service just issued for the signed request this page prepared: the command
  // is the one the page asked for.
  function issued({ grantId, signed, packet }) {
    const r = signed.request;
    let grant = {
      grantId,
      deviceId: r.device_id,
      command: {
        source: r.source,
        proposal_id: r.proposal_id,
        review_digest: r.review_digest,
        authority_digest: r.authority_digest,
      },
      issuedAt: null,
      expiresAt: null,
    };
    if (packet && packet.envelope && typeof packet.envelope.payload === 'string') {
      try {
        const read = fromPayload(grantId, packet.envelope.payload);
        grant = { ...grant, issuedAt: read.issuedAt, expiresAt: read.expiresAt };
      } catch (e) {
        // The packet is the service's; the command the page asked for stands.
      }
    }
    grant.state = 'issued';
    grant.mine = true;
    grant.label = stepName(grant.command.source, manifest);
    known.set(grantId, grant);
    remember(grant);
    offer();
    for (const f of listeners) f(grant);
    return grant;
  }

  // The service's grant record of `grantId`: its state, and the grant it signed.
  async function record(grantId) {
    const reply = await page.bridge('GET',
      `${page.scopePath()}/runbook-command-grants/${encodeURIComponent(grantId)}`);
    if (reply.status === 404) throw UNKNOWN_GRANT;
    if (reply.status !== 200) throw `The service answered ${reply.status}.`;
    let view;
    try {
      view = JSON.parse(reply.body);
    } catch (e) {
      throw UNREADABLE_GRANT;
    }
    const payload = view && view.packet && view.packet.envelope && view.packet.envelope.payload;
    if (typeof payload !== 'string') throw UNREADABLE_GRANT;
    return { view, grant: fromPayload(grantId, payload) };
  }

  function checkedId(text) {
    const id = String(text || '').trim();
    if (!UUID.test(id)) throw NOT_A_GRANT;
    return id;
  }

  // The grant named in a field: one this page knows, else read from the service. The command of
  // a grant this page asked for is kept as the page asked for it (the service's copy is checked
  // against it by the native side).
  async function resolve(text) {
    const id = checkedId(text);
    if (known.has(id)) return known.get(id);
    const kept = rememberedList().find((g) => g.grantId === id);
    if (kept) {
      const grant = { ...kept, mine: true };
      known.set(id, grant);
      return grant;
    }
    const { view, grant } = await record(id);
    grant.state = view.state;
    known.set(id, grant);
    return grant;
  }

  // The grant with its state as the service reports it now; a grant of this page the service no
  // longer holds comes back with the state "unknown".
  async function refresh(text) {
    const id = checkedId(text);
    const mine = known.get(id) || rememberedList().find((g) => g.grantId === id);
    let read;
    try {
      read = await record(id);
    } catch (e) {
      if (e !== UNKNOWN_GRANT || !mine) throw e;
      const gone = { ...mine, mine: true, state: 'unknown' };
      known.set(id, gone);
      offer();
      return gone;
    }
    const { view, grant } = read;
    const merged = mine ? { ...mine, mine: true, issuedAt: grant.issuedAt, expiresAt: grant.expiresAt }
      : grant;
    merged.state = view.state;
    known.set(id, merged);
    return merged;
  }

  // The receipt of the grant's process outcome, kept for a compensation of it.
  function receipted(grant, digest) {
    grant.receiptDigest = digest;
    if (grant.mine) remember(grant);
  }

  function selection(grant) {
    return { device_id: grant.deviceId, grant_id: grant.grantId, command: grant.command };
  }

  // What a grant is, in a line: its step command, whose device it was issued to, until when.
  // The step command a grant names: the step's title as it was when the grant was issued, until
  // the revision is read again.
  function named(grant) {
    const now = stepName(grant.command.source, manifest);
    return grant.label && now.startsWith(grant.command.source.step_id) ? grant.label : now;
  }

  function describe(grant) {
    const device = page.state.device;
    const parts = [named(grant)];
    parts.push(device && device.device_id === grant.deviceId ? ' on this device'
      : [' on device ', idElement(grant.deviceId, { short: true, label: 'device id' })]);
    const state = stateNow(grant);
    if (state) parts.push(' · ', STATES[state] || state);
    if (state === 'issued' && grant.expiresAt) parts.push(', valid until ', when(grant.expiresAt));
    if (state === 'expired' && grant.expiresAt) parts.push(' (valid until ', when(grant.expiresAt), ')');
    return el('span', {}, ...parts.flat());
  }

  // What a card says in place of a remembered grant the service no longer holds, which it does
  // not fill in: a grant nobody can execute is not offered as the step to take.
  function goneLine(grant) {
    return el('span', {}, 'The grant remembered from before, ',
      idElement(grant.grantId, { short: true, label: 'grant id' }),
      ` for ${named(grant)}, is not held by the service now (it ` +
      'forgot what it issued before), so it is not filled in: prepare the step again and request ' +
      'a new grant.');
  }

  return {
    issued,
    receipted,
    resolve,
    refresh,
    selection,
    describe,
    goneLine,
    offer,
    last: () => rememberedList()[0] || null,
    useManifest(m) { manifest = m; offer(); },
    on(f) { listeners.push(f); },
    forget() { known.clear(); offer(); },
  };
}

// The service's grant states, as a person reads them.
export const STATES = {
  issued: 'issued, not run yet',
  consumed: 'used: the step was run',
  revoked: 'revoked',
  expired: 'expired before it was used',
  unknown: 'not held by the service now, so it cannot be executed',
};

// What the grant fields' choices add to a grant that cannot be executed.
const OFFERED = {
  unknown: ', not held by the service',
  expired: ', expired',
};

// Fills a <dl> with [key, term, value] rows; each value's <dd> carries data-fact=key, so a
// reader (or a test) finds one fact by its name.
export function keyedFacts(element, rows) {
  element.replaceChildren(...rows.flatMap(([key, term, value]) => [
    el('dt', { text: term }),
    el('dd', { data: { fact: key } }, value === null || value === undefined || value === '' ? '—' : value),
  ]));
  return element;
}

// "Reconciliation is required.": the sentence of a step whose last save was interrupted.
export const needsReconciliation = (sentence) => /Reconciliation is required\.$/.test(String(sentence));
