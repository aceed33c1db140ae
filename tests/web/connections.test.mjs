// What the Connections and exports area says (web/app/assets/areas/connections/words.js): a
// listed resource's label split into its name and the target a change takes, the allowed
// actions in words, and the sentences of the clients' and the secure network's states.
import { test } from 'node:test';
import assert from 'node:assert/strict';

const words = await import('../../web/app/assets/areas/connections/words.js');

test('a listed label gives its name, its id and the target a change takes', () => {
  const cases = [
    ['Plan · abc', { name: 'Plan', id: 'abc', target: 'abc' }],
    ['Ops · 42', { name: 'Ops', id: '42', target: '42' }],
    ['Load · null', { name: 'Load', id: 'null', target: 'null' }],
    // A name holding the separator keeps it; the id is after the last one.
    ['A · B · x1', { name: 'A · B', id: 'x1', target: 'x1' }],
    // A GitHub repository is named by its full name, which is also its target.
    ['ada/plans', { name: 'ada/plans', id: null, target: 'ada/plans' }],
  ];
  for (const [label, expected] of cases) assert.deepEqual(words.splitLabel(label), expected, label);
});

test('allowed actions read as words, update as rename', () => {
  assert.equal(words.actionsText([]), 'none');
  assert.equal(words.actionsText(['read']), 'read');
  assert.equal(words.actionsText(['read', 'delete']), 'read and delete');
  assert.equal(words.actionsText(['read', 'create', 'update', 'delete']), 'read, create, rename and delete');
});

test('each service that takes changes says what their target is; discovery-only ones say nothing', () => {
  assert.equal(words.targetHint('github'),
    'Create takes only the name; rename and delete take the repository as owner/name (Use in the list fills it in).');
  assert.equal(words.targetHint('clickup'),
    'Create takes the list ID and the name; rename and delete take the task ID (Use in the list fills it in).');
  for (const source of ['grok', 'mcp']) assert.equal(words.targetHint(source), '');
  assert.deepEqual(Object.keys(words.SOURCES), ['github', 'google_drive', 'grok', 'grafana', 'clickup', 'mcp']);
});

test('a client status reads as its state, a sentence and the next step', () => {
  const cases = [
    ['github', 'connected', 'Signed in', 'GitHub CLI (gh) is installed and signed in.', ''],
    ['claude', 'signed_out', 'Signed out', 'Claude Code (claude) is installed but signed out.', /^Sign in opens/],
    ['codex', 'not_installed', 'Not installed', 'Codex (codex) is not installed.', /^Install the official client/],
    ['aws', 'unknown', 'Unknown', 'AWS CLI (aws) is installed, but its answer does not say whether it is signed in.',
      /AWS profile/],
  ];
  for (const [client, state, short, sentence, next] of cases) {
    const shown = words.clientState(client, { installed: state !== 'not_installed', state });
    assert.equal(shown.state, short, client);
    assert.equal(shown.sentence, sentence, client);
    if (next instanceof RegExp) assert.match(shown.next, next, client);
    else assert.equal(shown.next, next, client);
  }
  assert.equal(words.clientOpened('github', 'launch'), 'Opened GitHub CLI (gh) in a terminal window.');
  assert.match(words.clientOpened('aws', 'login'), /^Opened the AWS CLI \(aws\) sign-in in a terminal window\./);
});

test('the secure network reads as the tailnet and its devices, or what is missing', () => {
  const peer = (online) => ({ id: 'n1', name: 'db', ips: ['100.64.0.1'], online });
  const connected = words.networkState({
    installed: true, state: 'connected', tailnet: 'corp.ts.net', peers: [peer(true), peer(false)],
  });
  assert.equal(connected.sentence, 'Connected to the tailnet corp.ts.net: 2 devices, 1 online.');
  assert.equal(connected.next, '');
  assert.equal(words.networkState({ installed: true, state: 'connected', tailnet: 't', peers: [peer(true)] }).sentence,
    'Connected to the tailnet t: 1 device, 1 online.');
  assert.equal(words.networkState({ installed: true, state: 'signed_out', tailnet: 'corp.ts.net', peers: [] }).sentence,
    'Tailscale is installed but not online in the tailnet corp.ts.net.');
  assert.equal(words.networkState({ installed: true, state: 'signed_out', tailnet: null, peers: [] }).sentence,
    'Tailscale is installed but not signed in to a tailnet.');
  const missing = words.networkState({ installed: false, state: 'not_installed', tailnet: null, peers: [] });
  assert.equal(missing.sentence, 'Tailscale is not installed.');
  assert.match(missing.next, /^Install the official Tailscale client/);
});
