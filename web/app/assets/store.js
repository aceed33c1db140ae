// What the page keeps for itself across a reload (About and back) and a restart of the
// application: the workspace fields, the area on show, and per workspace and account the
// enrolled device, the registered session (whether its terminal started, whether it was open),
// the picked recording and what the last policy synchronisation answered. The application keeps
// the page's local storage in its data folder; the sign-in itself is never kept here (the
// application holds it), nor is any secret.
//
//   store.fields()                         -> {origin, tenant, workspace} | null
//   store.saveFields({origin, tenant, workspace})
//   const record = store.workspace(origin, scope, accountId);
//   record.device; record.update({ session, sessionStarted: false });
const KEY = 'quillspan.page.v1';

function read() {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) || '{}');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (e) {
    return {};
  }
}

function write(value) {
  try {
    localStorage.setItem(KEY, JSON.stringify(value));
  } catch (e) {
    // Storage refused (full or disabled): the page works on without remembering.
  }
}

function change(f) {
  const value = read();
  f(value);
  write(value);
}

export const store = {
  fields() {
    const f = read().fields;
    return f && typeof f.origin === 'string' && typeof f.tenant === 'string' &&
      typeof f.workspace === 'string' ? f : null;
  },
  saveFields(fields) {
    change((v) => { v.fields = fields; });
  },

  get(name) {
    return read()[name];
  },
  set(name, value) {
    change((v) => { v[name] = value; });
  },

  // The remembered state of one workspace for one account.
  workspace(origin, scope, accountId) {
    const key = JSON.stringify([origin, scope.tenant_id, scope.workspace_id, accountId]);
    const record = (read().workspaces || {})[key] || {};
    return {
      device: record.device || null,
      session: record.session || null,
      sessionStarted: record.sessionStarted === true,
      recordingId: record.recordingId || null,
      terminalOpen: record.terminalOpen === true,
      terminalSession: record.terminalSession || null,
      policy: record.policy || null,
      update(changes) {
        Object.assign(this, changes);
        change((v) => {
          v.workspaces = v.workspaces || {};
          v.workspaces[key] = { ...(v.workspaces[key] || {}), ...changes };
        });
      },
      forget() {
        change((v) => { if (v.workspaces) delete v.workspaces[key]; });
      },
    };
  },
};
