// The Grant card of the Runbooks area: the signed grant request of the submitted command, under
// the review authority its approvals name now (prefilled from the approval view; another can be
// named), and its submission for issuance. The issued grant goes on to the execution and audit
// cards (runbook.grants). A request is prepared only while the command's approvals meet its
// quorum, and one prepared under approvals that have since expired is dropped.
//
// `page` is the page context (page.js); `runbook` the area's shared parts (runbooks.js) and
// `panel` what the Runbook panel offers (prepare.js: commandPath). State in `page.state.runbook`.
import { idElement, keepRoom, shortId, timeOfDay, when } from '../../present.js';
import { QUORUM_GONE, attachSubmitButton } from './grant_submit.js';
import { grantExpired } from './grants.js';

const LAPSED = 'The approvals this grant request rested on have expired; prepare it again once ' +
  'they stand.';

export function installGrantRequest(page, runbook, panel) {
  const { $, call, act, say, state } = page;
  const { flow, grants } = runbook;
  const rb = state.runbook;
  // The status line has the room of the longest thing it says about the approvals, so the cards
  // under it stay put.
  keepRoom($('runbook-grant-status'), [LAPSED, QUORUM_GONE, ...panel.quorumSamples(),
    grantExpired({ expiresAt: Date.now() / 1000 })]);

  function clear() {
    rb.grantRequest = null;
    rb.grantId = null;
    rb.grant = null;
    rb.issuedLine = null;
    $('runbook-grant-request').textContent = '—';
    $('runbook-grant').textContent = '—';
    $('runbook-grant-until').textContent = '—';
  }

  // The grant request of the submitted command, under the authority its approvals name now
  // (or the one named in the field).
  function grantPrepare() {
    return act('runbookGrantPrepare', 'runbook-grant-status', async () => {
      const prepared = rb.prepared;
      if (!prepared || !rb.submitted) throw 'Submit the runbook command first.';
      const command = panel.commandPath();
      const { entry } = await page.serviceJson('GET', command);
      // The approvals as they stand now, shown; without their quorum the page says what to do
      // rather than ask for a request the service would not grant.
      const named = $('runbook-authority').value.trim();
      const view = await panel.readApprovals();
      if (named) $('runbook-authority').value = named;
      const short = panel.shortOfQuorum();
      if (short) throw short;
      const authority = named || view.authority_digest;
      const signed = await call('terminal_runbook_grant_prepare', {
        origin: page.origin(), scope: page.scope(), deviceId: state.device.device_id,
        selection: {
          source: prepared.request.source,
          proposal_id: rb.submitted.proposal_id,
          review_digest: entry.digest,
          authority_digest: authority,
        },
      });
      rb.grantRequest = signed;
      rb.grantId = null;
      rb.grant = null;
      rb.issuedLine = null;
      $('runbook-grant').textContent = '—';
      $('runbook-grant-until').textContent = '—';
      showRequest(signed);
      flow.reset('grant-request');
      flow.done('grant-request', 'Signed by this device.');
      say('runbook-grant-status', 'Grant request prepared and signed.');
      return signed;
    });
  }

  function showRequest(signed) {
    const r = signed.request;
    $('runbook-grant-request').replaceChildren(
      idElement(r.request_id, { short: true, label: 'grant request id' }),
      typeof r.issued_at === 'number' ? `, signed at ${timeOfDay(r.issued_at)}` : '');
  }

  function showGrant(grant) {
    rb.grant = { grantId: grant.grantId, expiresAt: grant.expiresAt ?? null };
    $('runbook-grant').replaceChildren(idElement(grant.grantId, { short: true, label: 'grant id' }));
    $('runbook-grant-until').textContent = grant.expiresAt ? when(grant.expiresAt) : '—';
  }

  $('runbook-grant-prepare').addEventListener('click', () => { grantPrepare(); });
  attachSubmitButton($('runbook-grant-submit'), {
    call, origin: page.origin, scope: page.scope,
    signed: () => rb.grantRequest ?? null,
    status: $('runbook-grant-status'),
    onGrant: (issued) => {
      rb.grantId = issued.grantId;
      const grant = grants.issued({ grantId: issued.grantId, signed: rb.grantRequest,
        packet: issued.grantPacket });
      showGrant(grant);
      flow.done('grant', 'Grant ' + issued.grantId);
      // Said through the page, so the sentence stands even where an error stood before. It says
      // when, so that beside a later step's result it reads as what happened then, and names the
      // grant by its short id (the Grant fact above copies it whole).
      const at = grant.issuedAt ? timeOfDay(grant.issuedAt) : timeOfDay(Date.now(), 'ms');
      rb.issuedLine = { grantId: issued.grantId, at,
        text: `Grant ${shortId(issued.grantId)} issued at ${at}.` };
      say('runbook-grant-status', rb.issuedLine.text);
    },
    act,
  });

  // The grant this card issued was used by Execute: the line that told of its issue says so,
  // with both times, rather than go on reading like a grant still waiting to be used. The grant
  // goes by its short id (the Grant fact above copies it whole), so the line takes no more room
  // than before and the Execution card under it stays put.
  function used(grant) {
    const line = rb.issuedLine;
    if (!line || line.grantId !== grant.grantId) return;
    if ($('runbook-grant-status').textContent !== line.text) return;
    line.text = `Grant ${shortId(grant.grantId)}, issued at ${line.at}, used at ${timeOfDay(Date.now(), 'ms')}.`;
    say('runbook-grant-status', line.text);
  }

  // The approvals a prepared request rested on expired before it was submitted: the service
  // would refuse it, so it goes, and the card says why.
  function lapsed() {
    if (!rb.grantRequest || rb.grantId) return;
    rb.grantRequest = null;
    $('runbook-grant-request').textContent = '—';
    say('runbook-grant-status', LAPSED);
  }

  // The grant this card issued passed its time unused: the service would refuse it, so the flow
  // goes back to the grant request (and to the approvals, if they have expired too), and the card
  // says why. The grant's id and time stay on show.
  function expired(grant) {
    if (rb.grantId !== grant.grantId) return;
    rb.grantId = null;
    rb.grantRequest = null;
    $('runbook-grant-request').textContent = '—';
    flow.reset('grant-request');
    panel.judge();
    say('runbook-grant-status', grantExpired(grant));
  }

  // What the card shows, kept and back (About and back).
  function saved() {
    return { request: rb.grantRequest ?? null, grantId: rb.grantId ?? null, grant: rb.grant ?? null,
      authority: $('runbook-authority').value, issuedLine: rb.issuedLine ?? null };
  }

  function restore(kept) {
    runbook.showAuthority(kept.authority);
    rb.grantRequest = kept.request;
    rb.grantId = kept.grantId;
    rb.issuedLine = kept.issuedLine ?? null;
    if (kept.request) showRequest(kept.request);
    if (kept.grant) showGrant(kept.grant);
  }

  return { clear, saved, restore, used, lapsed, expired };
}
