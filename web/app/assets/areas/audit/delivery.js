// The delivery of this device's command journals to the service's audit trail: the command
// called again from where the previous call stopped while it reports more work, its counters
// summed. Used by the Audit area and the Account and workspace area's Deliver audit.
//
//   const totals = await deliverCommandRecords(page, { progress: (t) => … });
//   // {calls, delivered, duplicates, quarantined_streams, integrity_errors, more}

// At most this many calls per delivery; `more` says whether work remained.
const MAX_CALLS = 256;

export async function deliverCommandRecords(page, { progress = () => {} } = {}) {
  if (!page.state.device) throw 'Enrol this device first (Account and workspace).';
  const totals = { calls: 0, delivered: 0, duplicates: 0, quarantined_streams: 0, integrity_errors: 0, more: false };
  let after = null;
  do {
    const args = { origin: page.origin(), scope: page.scope(), deviceId: page.state.device.device_id };
    if (after) args.afterGrantId = after;
    const r = await page.call('terminal_command_sync_audit', args);
    totals.calls += 1;
    for (const key of ['delivered', 'duplicates', 'quarantined_streams', 'integrity_errors']) totals[key] += r[key];
    totals.more = r.more;
    after = r.next_grant_id;
    progress(totals);
  } while (totals.more && totals.calls < MAX_CALLS);
  return totals;
}
