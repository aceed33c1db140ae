// What the Connections and exports area says about services, clients and the secure network:
// the names a person knows them by and the sentences their states read as. Pure (no page), so
// the node tests read them directly.
import { count, number } from '../../present.js';

// The outside services, in the order the connection records list them. `address`: the service
// has no fixed address and the person gives its HTTPS URL. `readOnly`: discovery only. `changes`:
// what each change's target is there (null: the change takes no target).
export const SOURCES = {
  github: {
    name: 'GitHub',
    target: { create: null, update: 'the repository as owner/name', delete: 'the repository as owner/name' },
  },
  google_drive: {
    name: 'Google Drive',
    browser: true,
    target: { create: null, update: 'the Drive file ID', delete: 'the Drive file ID' },
  },
  grok: { name: 'xAI (Grok)', readOnly: true },
  grafana: {
    name: 'Grafana',
    address: 'Grafana address (HTTPS)',
    target: { create: null, update: 'the dashboard UID', delete: 'the dashboard UID' },
  },
  clickup: {
    name: 'ClickUp',
    target: { create: 'the list ID', update: 'the task ID', delete: 'the task ID' },
  },
  mcp: { name: 'MCP server', address: 'MCP server address (HTTPS)', readOnly: true },
};

export const PERMISSIONS = ['read', 'create', 'update', 'delete'];

export function sourceName(source) {
  return (SOURCES[source] || { name: source }).name;
}

// What a change's target is for a service, as one sentence: "Create takes only the name; rename
// and delete take the repository as owner/name (Use in the list fills it in)."
export function targetHint(source) {
  const target = (SOURCES[source] || {}).target;
  if (!target) return '';
  const create = target.create ? `Create takes ${target.create} and the name` : 'Create takes only the name';
  return `${create}; rename and delete take ${target.update} (Use in the list fills it in).`;
}

// A listed resource's label ("Plan · abc", "ada/plans") as its name and its identifier; a
// label without an identifier is its own target (a GitHub repository's full name).
export function splitLabel(label) {
  const text = String(label);
  const at = text.lastIndexOf(' · ');
  if (at < 0) return { name: text, id: null, target: text };
  const id = text.slice(at + 3);
  return { name: text.slice(0, at), id, target: id };
}

// The allowed actions as words: "read, create and delete".
export function actionsText(permissions) {
  const words = (permissions || []).map((p) => (p === 'update' ? 'rename' : p));
  if (words.length === 0) return 'none';
  if (words.length === 1) return words[0];
  return words.slice(0, -1).join(', ') + ' and ' + words[words.length - 1];
}

// The official command-line clients.
export const CLIENTS = {
  claude: { name: 'Claude Code', program: 'claude' },
  codex: { name: 'Codex', program: 'codex' },
  grok: { name: 'Grok', program: 'grok', noLaunch: true },
  github: { name: 'GitHub CLI', program: 'gh' },
  aws: { name: 'AWS CLI', program: 'aws', profile: true, configure: true },
};

export function clientName(client) {
  const c = CLIENTS[client];
  return c ? `${c.name} (${c.program})` : client;
}

// A client's status reply as a short state, a sentence and the next step.
export function clientState(client, status) {
  const name = clientName(client);
  switch (status && status.state) {
    case 'connected':
      return { state: 'Signed in', sentence: `${name} is installed and signed in.`, next: '' };
    case 'signed_out':
      return {
        state: 'Signed out',
        sentence: `${name} is installed but signed out.`,
        next: 'Sign in opens its own sign-in in a terminal window; check the status again when it is done.',
      };
    case 'not_installed':
      return {
        state: 'Not installed',
        sentence: `${name} is not installed.`,
        next: 'Install the official client, then check the status again.',
      };
    default:
      return {
        state: 'Unknown',
        sentence: `${name} is installed, but its answer does not say whether it is signed in.`,
        next: 'Sign in opens its own sign-in in a terminal window' +
          (CLIENTS[client] && CLIENTS[client].profile ? '; check the AWS profile name too.' : '.'),
      };
  }
}

// What opening a client in a terminal window did.
export function clientOpened(client, action) {
  const name = clientName(client);
  if (action === 'launch') return `Opened ${name} in a terminal window.`;
  if (action === 'configure') {
    return `Opened the ${name} SSO set-up in a terminal window. Finish it there, then check the status again.`;
  }
  return `Opened the ${name} sign-in in a terminal window. Finish it there, then check the status again.`;
}

// The secure network's status reply as a sentence and the next step.
export function networkState(status) {
  const peers = (status && status.peers) || [];
  if (!status || status.state === 'not_installed') {
    return {
      sentence: 'Tailscale is not installed.',
      next: 'Install the official Tailscale client: remote terminals reach their targets only through your tailnet.',
    };
  }
  if (status.state === 'signed_out') {
    return {
      sentence: status.tailnet ? `Tailscale is installed but not online in the tailnet ${status.tailnet}.`
        : 'Tailscale is installed but not signed in to a tailnet.',
      next: 'Open Tailscale and sign in to your approved tailnet, then check again.',
    };
  }
  const online = peers.filter((p) => p.online).length;
  return {
    sentence: `Connected to the tailnet ${status.tailnet}: ${count(peers.length, 'device')}, ${number(online)} online.`,
    next: '',
  };
}
