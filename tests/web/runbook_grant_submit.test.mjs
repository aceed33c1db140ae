// The Runbook panel's "Submit grant request" (web/app/assets/areas/runbooks/grant_submit.js).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { submitGrantRequest, attachSubmitButton, NOTHING_SIGNED, OTHER_WORKSPACE, QUORUM_GONE }
  from '../../web/app/assets/areas/runbooks/grant_submit.js';

const scope = { tenant_id: 't 1', workspace_id: 'w1' };
const signed = { request: { tenant_id: 't 1', workspace_id: 'w1', request_id: 'r' }, signature: 's' };

function bridge(status, body) {
  const calls = [];
  const call = async (name, args) => {
    calls.push({ name, args });
    return { status, body: JSON.stringify(body) };
  };
  return { calls, call };
}

test('the signed request is posted unchanged and the grant id kept', async () => {
  const b = bridge(201, { grant_id: 'g-1', request_digest: 'd', grant_packet: { digest: 'x' } });
  const grant = await submitGrantRequest({ call: b.call, origin: 'http://localhost:8787/', scope,
    signed });
  assert.deepEqual(grant, { grantId: 'g-1', requestDigest: 'd', grantPacket: { digest: 'x' } });
  assert.equal(b.calls.length, 1);
  const { request } = b.calls[0].args;
  assert.equal(b.calls[0].name, 'desktop_api_request');
  assert.equal(request.url,
    'http://localhost:8787/api/terminal/tenants/t%201/workspaces/w1/runbook-grant-requests');
  assert.equal(request.method, 'POST');
  assert.deepEqual(JSON.parse(request.body.value), signed);
});

test('nothing is posted without a signed request of this workspace', async () => {
  const b = bridge(201, {});
  await assert.rejects(submitGrantRequest({ call: b.call, origin: 'o', scope, signed: null }),
    (e) => e === NOTHING_SIGNED);
  await assert.rejects(submitGrantRequest({ call: b.call, origin: 'o',
    scope: { ...scope, workspace_id: 'w2' }, signed }), (e) => e === OTHER_WORKSPACE);
  assert.equal(b.calls.length, 0);
});

test('a refusal shows the service reason; a sentence of the bridge passes unchanged', async () => {
  const cases = [
    [400, { error: 'invalid_grant_request', reason: 'signature' },
      'The service refused the grant request (400: signature).'],
    // Approvals that no longer meet the quorum (one expired): what to do, not a code.
    [409, { error: 'approvals' }, QUORUM_GONE],
    [409, { error: 'review_mismatch' }, 'The service refused the grant request (409: review_mismatch).'],
  ];
  for (const [status, body, sentence] of cases) {
    const refused = bridge(status, body);
    await assert.rejects(submitGrantRequest({ call: refused.call, origin: 'o', scope, signed }),
      (e) => e === sentence);
  }
  const failing = { call: async () => { throw 'Unable to reach the API: refused'; } };
  await assert.rejects(submitGrantRequest({ call: failing.call, origin: 'o', scope, signed }),
    (e) => e === 'Unable to reach the API: refused');
});

test('the button submits once at a time and reports the outcome', async () => {
  const listeners = [];
  const button = { disabled: false, addEventListener: (_, f) => listeners.push(f) };
  const status = { textContent: '' };
  let kept = null;
  const b = bridge(201, { grant_id: 'g-2', request_digest: 'd' });
  attachSubmitButton(button, { call: b.call, origin: () => 'o', scope: () => scope,
    signed: () => signed, status, onGrant: (g) => { kept = g.grantId; } });
  const first = listeners[0]();
  await listeners[0]();  // while the first is in flight: ignored
  await first;
  assert.equal(b.calls.length, 1);
  assert.equal(kept, 'g-2');
  assert.equal(status.textContent, 'Grant g-2 issued.');
  assert.equal(button.disabled, false);
});
