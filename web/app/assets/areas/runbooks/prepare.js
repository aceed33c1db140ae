// The Runbook panel: picks one command of a reviewed runbook step, has the application prepare and
// sign its runbook command request, submits it to the service, records independent approvals, and
// prepares the grant request or a compensation command.
//
// The page's own helpers come in through `page` (page.js); this module keeps its state in
// `page.state.runbook`.

import { attachSubmitButton } from './grant_submit.js';

const RUNBOOK_DEFAULT = '11111111-2222-4333-8444-555555555555';

export function installRunbookPanel(page) {
  const { $, call, act, say, state } = page;
  state.runbook = { entry: null, selection: null, prepared: null, submitted: null };

  function revisionPath() {
    const id = $('runbook-id').value.trim();
    const revision = $('runbook-revision').value.trim();
    return `${page.scopePath()}/runbooks/${encodeURIComponent(id)}/revisions/${encodeURIComponent(revision)}`;
  }

  // The selection of the chosen step command, named by the revision the service holds now.
  async function selection() {
    const { entry } = await page.serviceJson('GET', revisionPath());
    const manifest = entry.manifest;
    const stepId = $('runbook-step').value.trim();
    const index = Number($('runbook-command').value);
    const step = manifest.steps.find((s) => s.step_id === stepId);
    if (!step) throw 'The revision has no such step.';
    if (!Number.isInteger(index) || index < 0 || index >= step.command_digests.length)
      throw 'The step has no such command.';
    state.runbook.entry = entry;
    return {
      source: {
        runbook_id: manifest.runbook_id,
        runbook_revision: manifest.revision,
        manifest_digest: entry.digest,
        plan_id: manifest.plan_id,
        plan_digest: manifest.plan_digest,
        step_id: step.step_id,
        step_digest: step.step_digest,
        command_index: index,
        source_command_digest: step.command_digests[index],
      },
      proposal_id: page.uuid4(),
      timeout_seconds: 5,
      output_limit_bytes: 64,
    };
  }

  async function context() {
    if (!state.session) await page.registerSession();
    const ref = page.reference();
    return { origin: ref.origin, scope: ref.scope, deviceId: ref.device_id, sessionId: ref.session_id };
  }

  function show(prepared) {
    const r = prepared.request;
    $('runbook-request').textContent =
      `v${r.schema_version} · ${r.source.step_id}#${r.source.command_index} · ` +
      `${r.diagnostic.selection.literal} · conditions ${r.conditions_digest.slice(0, 12)}…`;
  }

  function prepare() {
    return act('runbookPrepare', 'runbook-status', async () => {
      const args = { ...(await context()), selection: await selection() };
      const prepared = await call('terminal_runbook_prepare', args);
      state.runbook.selection = args.selection;
      state.runbook.prepared = prepared;
      state.runbook.submitted = null;
      show(prepared);
      say('runbook-status', 'Runbook command prepared and signed.');
      return prepared;
    });
  }

  function compensationPrepare() {
    return act('runbookCompensationPrepare', 'runbook-status', async () => {
      const args = {
        ...(await context()),
        selection: await selection(),
        compensation: {
          grant_id: $('runbook-grant-id').value.trim(),
          receipt_digest: $('runbook-receipt-digest').value.trim(),
        },
      };
      const prepared = await call('terminal_runbook_compensation_prepare', args);
      state.runbook.selection = args.selection;
      state.runbook.prepared = prepared;
      state.runbook.submitted = null;
      show(prepared);
      say('runbook-status', 'Compensation command prepared and signed.');
      return prepared;
    });
  }

  function submit() {
    return act('runbookSubmit', 'runbook-status', async () => {
      if (!state.runbook.prepared) throw 'Prepare a runbook command first.';
      const accepted = await page.serviceJson('POST', `${revisionPath()}/commands`, state.runbook.prepared);
      state.runbook.submitted = accepted;
      $('runbook-command-id').textContent = accepted.proposal_id;
      say('runbook-status', 'The service verified and kept the runbook command.');
      return accepted;
    });
  }

  // One independent reviewer's vote; the service answers the command's approval view.
  function approve() {
    return act('runbookApprove', 'runbook-status', async () => {
      if (!state.runbook.submitted) throw 'Submit the runbook command first.';
      const view = await page.serviceJson(
        'POST', `${revisionPath()}/commands/${state.runbook.submitted.proposal_id}/approvals`,
        { reviewer_id: $('runbook-reviewer').value.trim(), decision: 'approve' });
      state.runbook.view = view;
      $('runbook-approvals').textContent =
        `${view.current_approvals} of ${view.required_approvers} · ${view.status}`;
      say('runbook-status', 'Approval recorded.');
      return view;
    });
  }

  // The grant request of the submitted command, under the authority its approvals name now
  // (or the one typed in).
  function grantPrepare() {
    return act('runbookGrantPrepare', 'runbook-status', async () => {
      const prepared = state.runbook.prepared;
      if (!prepared || !state.runbook.submitted) throw 'Submit the runbook command first.';
      const command = `${revisionPath()}/commands/${state.runbook.submitted.proposal_id}`;
      const { entry } = await page.serviceJson('GET', command);
      const typed = $('runbook-authority').value.trim();
      const authority = typed || (await page.serviceJson('GET', `${command}/approvals`)).authority_digest;
      const signed = await call('terminal_runbook_grant_prepare', {
        origin: page.origin(), scope: page.scope(), deviceId: state.device.device_id,
        selection: {
          source: prepared.request.source,
          proposal_id: state.runbook.submitted.proposal_id,
          review_digest: entry.digest,
          authority_digest: authority,
        },
      });
      state.runbook.grantRequest = signed;
      say('runbook-status', 'Grant request prepared and signed.');
      return signed;
    });
  }

  $('runbook-id').value = RUNBOOK_DEFAULT;
  const on = (id, f) => $(id).addEventListener('click', () => { f(); });
  on('runbook-prepare', prepare);
  on('runbook-submit', submit);
  on('runbook-approve', approve);
  on('runbook-grant-prepare', grantPrepare);
  on('runbook-compensation-prepare', compensationPrepare);
  attachSubmitButton($('runbook-grant-submit'), {
    call, origin: page.origin, scope: page.scope,
    signed: () => state.runbook.grantRequest ?? null,
    status: $('runbook-status'),
    onGrant: (grant) => { state.runbook.grantId = grant.grantId; },
    act,
  });
}
