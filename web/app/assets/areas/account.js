// Account and workspace: password sign-in (and the organization and Google sign-ins), the
// workspace the page works in, this device's enrolment, the session the terminal runs under,
// the workspace policy's synchronisation and the delivery of the command audit. The setup flow
// at the top says where a person stands from sign-in to a synchronised policy.
import { meaningOf, policyState } from '../codes.js';
import { el, showId, steps, when, withCommands } from '../present.js';
import { deliverCommandRecords } from './audit/delivery.js';

// The account line when the service refused the sign-in saved from before (page.js).
export const refusedSentence = (last) => 'Not signed in: the service refused the sign-in saved ' +
  `for ${last.email || last.id}, so Quillspan removed it (a service started from a clean world, ` +
  'as scripts/run --clean starts it, knows no sign-in from before). Sign in again; the steps ' +
  'above say what follows.';

export const area = {
  id: 'account',
  label: 'Account and workspace',
  markup: `
    <ol id="setup-flow" class="flow" aria-label="Setting up"></ol>
    <p id="setup-flow-next" class="next"></p>
    <section class="card" id="account-panel">
      <h3>Account</h3>
      <form id="sign-in" class="stack">
        <label>Email <input id="email" type="email" autocomplete="username" value=""></label>
        <label>Password <input id="password" type="password" autocomplete="current-password"></label>
        <div class="row">
          <button type="submit" id="sign-in-password">Sign in</button>
          <button type="button" id="sign-out" class="quiet">Sign out</button>
        </div>
      </form>
      <div class="row">
        <button type="button" id="sign-in-organization" class="quiet">Organization sign-in</button>
        <button type="button" id="sign-in-google" class="quiet">Google sign-in</button>
      </div>
      <p id="account-status" class="status muted">Not signed in.</p>
    </section>
    <section class="card" id="workspace-panel">
      <h3>Workspace</h3>
      <div class="stack">
        <label>Service origin <input id="origin" spellcheck="false" value="http://localhost:8787"></label>
        <div class="row fill">
          <label>Tenant <input id="tenant" spellcheck="false" value="t"></label>
          <label>Workspace <input id="workspace" spellcheck="false" value="w"></label>
        </div>
        <div class="row">
          <button type="button" id="enroll">Enrol device</button>
          <button type="button" id="register">Register session</button>
          <button type="button" id="policy-sync">Sync policy</button>
          <button type="button" id="deliver-audit" class="quiet">Deliver audit</button>
        </div>
      </div>
      <dl class="facts">
        <dt>Device</dt><dd id="device-id">—</dd>
        <dt>Session</dt><dd id="session-id">—</dd>
        <dt>Policy</dt><dd id="policy-status">—</dd>
        <dt>Audit</dt><dd id="audit-counters">—</dd>
      </dl>
      <p id="workspace-status" class="status muted"></p>
    </section>`,

  install(page) {
    const { $, state, act, say, call } = page;

    const flow = steps($('setup-flow'), [
      { id: 'sign-in', label: 'Sign in', next: 'sign in with your account (Account, above).' },
      { id: 'enrol', label: 'Enrol this device', next: 'enrol this device in the workspace (Enrol device).' },
      { id: 'session', label: 'Register a session', next: 'register a session for the terminal (Register session).' },
      { id: 'terminal', label: 'Start the terminal', next: 'start the terminal (Start terminal, beside the terminal).' },
      { id: 'policy', label: 'Synchronise the policy', next: 'synchronise the workspace policy (Sync policy).' },
    ], { finished: 'Set up: the terminal runs under a synchronised workspace policy.' });

    // The workspace fields, kept for the next start.
    function saveFields() {
      page.store.saveFields({ origin: $('origin').value, tenant: $('tenant').value, workspace: $('workspace').value });
    }

    let shownFor = null; // the account whose policy status is on show
    function showAccount(account) {
      if (account) saveFields();
      const id = account ? account.id : null;
      if (id !== shownFor) {
        shownFor = id;
        showPolicy(null);
        $('audit-counters').textContent = '—';
      }
      $('account-badge').textContent = account ? account.email || account.name || 'Signed in' : 'Signed out';
      say('account-status', account ? 'Signed in as ' + (account.email || account.id) + '.'
        : state.signInRefused ? el('span', {}, ...withCommands(refusedSentence(state.signInRefused)))
          : 'Not signed in.', Boolean(account) || !state.signInRefused);
      if (account) flow.done('sign-in', account.email || account.id);
      else flow.reset('sign-in');
    }

    function showWorkspace() {
      showId($('device-id'), state.device && state.device.device_id, { label: 'device id' });
      showId($('session-id'), state.session && state.session.session_id, { label: 'session id' });
      if (state.device) {
        flow.done('enrol', 'Device enrolled ' + when(state.device.created_at) + '.');
      } else {
        flow.reset('enrol');
      }
      if (state.session) flow.done('session', 'Session registered ' + when(state.session.created_at) + '.');
      else if (state.device) flow.reset('session');
    }

    // Another workspace: its own remembered device and session, if any; what this area showed
    // of the one before goes.
    function workspaceChanged() {
      saveFields();
      showPolicy(null);
      $('audit-counters').textContent = '—';
      state.device = null;
      state.session = null;
      page.emit('workspace', state);
      page.restoreWorkspace().catch(() => {});
    }

    function signInWithPassword() {
      return act('signIn', 'account-status', async () => {
        const reply = await page.bridge('POST', '/api/auth/login', {
          email: $('email').value.trim(),
          password: $('password').value,
        });
        $('password').value = '';
        if (reply.status !== 200) throw 'The service refused the sign-in (status ' + reply.status + ').';
        const account = await page.refreshAccount();
        if (account) await page.restoreWorkspace();
        return account;
      });
    }

    function signInWith(command, action, name) {
      return act(name, 'account-status', async () => {
        say('account-status', 'Continue in your browser…');
        await call(command, { action });
        return page.refreshAccount();
      });
    }

    function signOut() {
      return act('signOut', 'account-status', async () => {
        if (state.terminal && !state.terminal.closed) await page.terminalView.close();
        page.signedOut();
        await page.bridge('POST', '/api/auth/logout');
        state.device = null;
        state.session = null;
        page.emit('workspace', state);
        return page.refreshAccount();
      });
    }

    function enroll() {
      return act('enroll', 'workspace-status', async () => {
        const device = await call('terminal_enroll_device', { origin: page.origin(), scope: page.scope() });
        page.setDevice(device);
        say('workspace-status', 'Device enrolled.');
        return device;
      });
    }

    function register() {
      return act('register', 'workspace-status', async () => {
        const session = await page.registerSession();
        say('workspace-status', 'Session registered.');
        return session;
      });
    }

    // The workspace policy as the last synchronisation left it (its status, or the sentence),
    // judged against the clock now: a synchronised policy is in force only until its validity
    // ends, and the line changes by itself at that moment. The page remembers it per workspace,
    // account and device, so a restart shows it again.
    let policy = null; // {status} | {error}
    let policyExpiry = null;
    function showPolicy(last) {
      policy = last;
      clearTimeout(policyExpiry);
      policyExpiry = null;
      if (!last) {
        $('policy-status').textContent = '—';
      } else if (last.status) {
        const status = last.status;
        const now = Date.now() / 1000;
        $('policy-status').replaceChildren(policySentence(status, now));
        if (status.usable_policy && !inForce(status, now)) {
          flow.undo('policy', `Revision ${status.revision}'s validity ended ${when(status.expires_at)}; synchronise it again.`);
        } else if (status.usable_policy) {
          flow.done('policy', `Revision ${status.revision} is in force until ${when(status.expires_at)}.`);
          const left = Math.min(status.expires_at * 1000 - Date.now(), 2 ** 31 - 1);
          policyExpiry = setTimeout(() => showPolicy(policy), Math.max(left, 0) + 100);
        } else {
          flow.undo('policy', `Revision ${status.revision} is not usable (${status.code}).`);
        }
      } else {
        $('policy-status').replaceChildren(withMeaning(last.error));
        flow.undo('policy', last.error);
      }
    }

    // What the last synchronisation of this device left, back after a restart.
    function showRememberedPolicy() {
      const record = page.remembered();
      if (policy || !state.device || !record || !record.policy) return;
      if (record.policy.device_id !== state.device.device_id) return;
      showPolicy(record.policy.status ? { status: record.policy.status } : { error: record.policy.error });
    }

    // One synchronisation, its answer shown and remembered for this device.
    async function synchronise() {
      const device_id = state.device ? state.device.device_id : null;
      try {
        const status = await call('terminal_policy_sync', { origin: page.origin(), scope: page.scope() });
        showPolicy({ status });
        page.remember({ policy: { device_id, status } });
        return status;
      } catch (e) {
        showPolicy({ error: String(e) });
        page.remember({ policy: { device_id, error: String(e) } });
        throw e;
      }
    }

    function syncPolicy() {
      return act('policySync', 'workspace-status', async () => {
        $('policy-status').textContent = '…';
        const status = await synchronise();
        say('workspace-status', 'Policy synchronized.');
        return status;
      });
    }

    // A command, a runbook step and the AI context's policy check each synchronise the policy
    // themselves, and the page is not handed what they read: after one of them, the line reads
    // the policy again, so it never goes on saying that a policy just read is not in force. It
    // says nothing in the workspace's status line, which tells of what the person pressed here.
    function readPolicyAgain() {
      if (!state.account || !state.device) return;
      act('policyRead', null, synchronise);
    }

    // Delivers the device's command journals to the service's audit trail, repeating the
    // command from where the previous call stopped while it reports more work.
    function deliverAudit() {
      return act('deliverAudit', 'workspace-status', async () => {
        if (!state.device) throw 'Enrol the device first.';
        const totals = await deliverCommandRecords(page, {
          progress: (t) => {
            $('audit-counters').textContent = `${t.delivered} delivered, ${t.duplicates} duplicate, ` +
              `${t.quarantined_streams} quarantined, ${t.integrity_errors} unreadable`;
          },
        });
        say('workspace-status', 'Audit delivered.');
        return totals;
      });
    }

    // What the area showed, back after About: the policy's status and the audit delivered.
    page.keeper('account', {
      save: () => ({ policy, audit: $('audit-counters').textContent, lines: page.lines(['workspace-status']) }),
      restore: (kept) => {
        if (kept.policy) showPolicy(kept.policy);
        if (kept.audit) $('audit-counters').textContent = kept.audit;
        page.showLines(kept.lines);
      },
    });

    // The policy's line as it was left comes back after About and back; judged against the
    // clock again, it says so if its validity ended meanwhile.
    page.on('restored', () => { if (policy) showPolicy(policy); });
    page.on('account', showAccount);
    page.on('workspace', showWorkspace);
    page.on('workspace', showRememberedPolicy);
    page.on('policy-read', readPolicyAgain);
    page.on('terminal', (s) => {
      if (s) flow.done('terminal', 'The terminal runs.');
      else if (!flow.isDone('policy')) flow.undo('terminal');
    });
    $('sign-in').addEventListener('submit', (event) => {
      event.preventDefault();
      signInWithPassword();
    });
    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('sign-out', signOut);
    on('sign-in-organization', () =>
      signInWith('desktop_organization_sign_in', { kind: 'start' }, 'signInOrganization'));
    on('sign-in-google', () =>
      signInWith('desktop_google_sign_in', { kind: 'start', intent: 'login' }, 'signInGoogle'));
    on('enroll', enroll);
    on('register', register);
    on('policy-sync', syncPolicy);
    on('deliver-audit', deliverAudit);
    for (const id of ['origin', 'tenant', 'workspace']) $(id).addEventListener('change', workspaceChanged);
  },
};

// Whether a synchronised policy may still be relied on at `now` (UNIX seconds): it was usable
// when synchronised and its validity has not ended.
function inForce(status, now) {
  return Boolean(status.usable_policy) && now < status.expires_at;
}

// The status as one sentence, as it stands at `now`: "Revision 2 (trust version 1) is current
// and in force (policy_current); valid until 15 Dec 2026, 14:03:07 CET.", and once that time
// has passed, that it is no longer in force and what to do.
export function policySentence(status, now = Date.now() / 1000) {
  const code = el('code', { class: 'code', text: status.code });
  const revision = `Revision ${status.revision} (trust version ${status.trust_version})`;
  if (status.usable_policy && !inForce(status, now)) {
    return el('span', {}, `${revision} was current when synchronised (`, code,
      `), but its validity ended ${when(status.expires_at)}: it is not in force now. ` +
      'Sync policy to read the workspace\'s policy again (a command, a runbook step and the AI ' +
      'context\'s policy check each read it again too, and this line follows them).');
  }
  return el('span', {}, `${revision} ${policyState(status)} (`, code, ')',
    status.dispatch_authorized ? '; commands may be dispatched' : '',
    status.expires_at ? `; valid until ${when(status.expires_at)}` : '', '.');
}

// A sentence the application gave, with what its code means after it.
function withMeaning(sentence) {
  const meaning = meaningOf(sentence);
  return el('span', {}, sentence, meaning ? el('span', { class: 'meaning', text: ' ' + meaning }) : '');
}
