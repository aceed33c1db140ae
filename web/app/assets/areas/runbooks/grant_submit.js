// "Submit grant request" of the Runbook panel: the signed grant request that
// terminal_runbook_grant_prepare returned ({request, signature}, unchanged) is posted through the
// API bridge for issuance, and the service's grant id is kept.
//
//   import { attachSubmitButton } from '/assets/runbook_grant_submit.js';
//   attachSubmitButton($('runbook-grant-submit'), {
//     call, origin, scope,                      // the page's invoke wrapper and workspace fields
//     signed: () => state.runbookSignedRequest, // the last signed request, or null
//     status: $('runbook-status'),
//     onGrant: (grant) => { state.runbookGrantId = grant.grantId; },
//     act,                                      // optional: the page's action runner
//   });
//
// `call` is injected so the module runs without the window (tests/web).

export const NOTHING_SIGNED = 'Prepare a grant request first.';
export const OTHER_WORKSPACE = 'The signed grant request belongs to another workspace.';
export const QUORUM_GONE = 'The service refused the grant request: the approvals no longer meet ' +
  'the quorum. Refresh approvals, approve again if one expired, then prepare the request again.';

export function grantRequestsPath(scope) {
  return `/api/terminal/tenants/${encodeURIComponent(scope.tenant_id)}` +
    `/workspaces/${encodeURIComponent(scope.workspace_id)}/runbook-grant-requests`;
}

// Posts the signed request; resolves to {grantId, requestDigest, grantPacket} on 201, rejects
// with a sentence otherwise (a command's sentence passes unchanged).
export async function submitGrantRequest({ call, origin, scope, signed }) {
  if (!signed || typeof signed !== 'object' || !signed.request || !signed.signature)
    throw NOTHING_SIGNED;
  if (signed.request.tenant_id !== scope.tenant_id ||
      signed.request.workspace_id !== scope.workspace_id)
    throw OTHER_WORKSPACE;
  const reply = await call('desktop_api_request', {
    request: {
      url: origin.replace(/\/+$/, '') + grantRequestsPath(scope),
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: { kind: 'text', value: JSON.stringify(signed) },
    },
  });
  let body = null;
  try {
    body = JSON.parse(reply.body);
  } catch {
    body = null;
  }
  if (reply.status !== 201 || !body || typeof body.grant_id !== 'string') {
    if (reply.status === 409 && body && body.error === 'approvals') throw QUORUM_GONE;
    const reason = body && (body.reason || body.error);
    throw `The service refused the grant request (${reply.status}${reason ? ': ' + reason : ''}).`;
  }
  return { grantId: body.grant_id, requestDigest: body.request_digest,
    grantPacket: body.grant_packet ?? null };
}

// Wires a button: one submission at a time, the outcome shown in `status`. With `act` (the
// page's action runner) the submission is the page action "runbookGrantSubmit", whose failure
// sentence the runner shows.
export function attachSubmitButton(button, { call, origin, scope, signed, status, onGrant, act }) {
  button.addEventListener('click', async () => {
    if (button.disabled) return;
    button.disabled = true;
    const submit = async () => {
      const grant = await submitGrantRequest({ call, origin: origin(), scope: scope(),
        signed: signed() });
      if (status) status.textContent = `Grant ${grant.grantId} issued.`;
      if (onGrant) onGrant(grant);
      return grant;
    };
    try {
      if (act) await act('runbookGrantSubmit', status.id, submit);
      else await submit();
    } catch (sentence) {
      if (status) status.textContent = String(sentence);
    } finally {
      button.disabled = false;
    }
  });
}
