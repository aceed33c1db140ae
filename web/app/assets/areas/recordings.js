// Recordings: the terminal recorded with the person's consent (record, pause, resume, stop, with
// the indicator beside the terminal), the saved recordings listed, one searched with each match
// shown in its context and replayable there, a screen snapshot replayed over the terminal, an
// encrypted export saved where the person chooses, and the storage the recordings use.
import {
  bytes, count, el, facts, idElement, keepRoom, saveSentence, shortId, showId, steps, table, timeElement, timeOfDay,
  when, wholeOnHover, withStop,
} from '../present.js';
import { invoke } from '../ipc.js';

// Matches whose context is read from the recording's screens; later ones are listed with their
// time only.
const CONTEXT_MATCHES = 10;
const CONTEXT_CHARS = 120;

// Why Replay finds no saved screen in the picked recording, and what a person can do. A
// recording's file is made by its first output, and a screen is saved at Pause and Stop (and
// after every 256 KiB of output).
const NO_SCREEN = {
  waiting: 'This recording has no output yet: it saves what the terminal shows from now on. ' +
    'Use the terminal, press Stop, then Replay.',
  empty: 'This recording saved nothing: the terminal showed no output between Record and Stop. ' +
    'Record again and use the terminal before you press Stop.',
  running: 'This recording is still running: its screen is saved when you press Pause or Stop ' +
    '(and after every 256 KiB of output). Press Stop, then Replay.',
  gaps: 'This recording holds no output (it was paused, or the terminal showed nothing while it ' +
    'ran), so it has no screen to replay.',
  incomplete: 'This recording ended without its final screen (its terminal closed after the ' +
    'account changed, or recording failed); Search still finds its output.',
  unsaved: 'This recording saved no screen (its screen was too large to save); Search still ' +
    'finds its output.',
};
const FILE_MISSING = 'Recording file unavailable.';

const STATE_SENTENCES = {
  armed: 'Recording: everything this terminal shows from now on is recorded.',
  recording: 'Recording: everything this terminal shows from now on is recorded.',
  paused: 'Recording paused: nothing is recorded until you resume.',
  stopped: 'Recording stopped and saved.',
  off: 'Not recording.',
};

// A state whose word alone does not say what it means, as the State fact writes it: an armed
// recording has its file made by the terminal's first output after Record.
const STATE_WORDS = {
  armed: 'armed: recording starts at the terminal\'s next output',
};

export const area = {
  id: 'recordings',
  label: 'Recordings',
  markup: `
    <ol id="recording-flow" class="flow" aria-label="Recording"></ol>
    <p id="recording-flow-next" class="next"></p>
    <section class="card" id="recording-panel">
      <h3>Record this terminal</h3>
      <div class="row">
        <label class="check"><input type="checkbox" id="record-consent"> I consent to recording this terminal</label>
      </div>
      <div class="row">
        <button type="button" id="record-start">Record</button>
        <button type="button" id="record-pause" class="quiet">Pause</button>
        <button type="button" id="record-resume" class="quiet">Resume</button>
        <button type="button" id="record-stop" class="quiet">Stop</button>
      </div>
      <dl class="facts">
        <dt>State</dt><dd id="record-state">off</dd>
        <dt>Recording</dt><dd id="recording-id">—</dd>
      </dl>
      <p id="recording-status" class="status muted"></p>
    </section>
    <section class="card" id="recordings-card">
      <h3>Saved recordings</h3>
      <div class="row">
        <button type="button" id="recordings-list" class="quiet">List recordings</button>
        <button type="button" id="storage-read" class="quiet">Storage</button>
      </div>
      <div id="recordings" class="recordings"></div>
      <p id="recordings-status" class="status muted"></p>
    </section>
    <section class="card" id="search-card">
      <h3>Search</h3>
      <p class="muted" id="search-target">Pick a recording in the list (by its name) to search it.</p>
      <form id="search" class="row fill">
        <input id="search-query" placeholder="Search the recording" spellcheck="false" aria-label="Search the recording">
        <button type="submit" id="search-run">Search</button>
      </form>
      <p id="search-result" class="status muted"></p>
      <ol id="search-matches" class="matches room"></ol>
    </section>
    <section class="card" id="snapshot-card">
      <h3>Replay</h3>
      <div class="row fill">
        <input id="snapshot-index" placeholder="Event (latest snapshot)" inputmode="numeric" aria-label="Event">
        <button type="button" id="snapshot-replay">Replay snapshot</button>
      </div>
      <p id="snapshot-status" class="status muted"></p>
    </section>
    <section class="card" id="export-card">
      <h3>Export</h3>
      <p class="muted hint">The save dialog proposes the recording's id with the extension
        <code>.ocexp</code>: an encrypted Quillspan recording, which opens only with the passphrase
        given here.</p>
      <div class="row fill">
        <input id="export-passphrase" type="password" placeholder="Export passphrase (12+ bytes)"
          autocomplete="new-password" aria-label="Export passphrase">
        <button type="button" id="export">Export</button>
      </div>
      <p id="export-status" class="status muted"></p>
    </section>
    <section class="card" id="storage-panel" hidden>
      <h3>Recording storage</h3>
      <dl class="facts" id="storage-facts"></dl>
      <div id="storage"></div>
    </section>`,

  install(page, shell) {
    const { $, state, act, say, call } = page;
    // The screen snapshots read of the picked recording (a saved snapshot never changes), so
    // another search or replay there costs no new read.
    const cache = { recordingId: null, snapshots: new Map() };

    shell.keepMarkRoom('recordings', ['rec', 'paused']);
    // The status line has the room of the longest thing it says, so the cards under it stay put.
    keepRoom($('recording-status'), [...Object.values(STATE_SENTENCES), 'Recording resumed.',
      'Explicit recording consent is required.']);
    keepRoom($('search-target'), ['Pick a recording in the list (by its name) to search it.',
      'Searching recording 00000000… Copy.']);
    keepRoom($('snapshot-status'), Object.values(NO_SCREEN));

    // The recording this terminal is making (its id once Record answered) and its state.
    const making = { id: null, state: 'off' };

    const flow = steps($('recording-flow'), [
      { id: 'terminal', label: 'A terminal', next: 'start a terminal (Start terminal, beside the terminal).' },
      { id: 'consent', label: 'Consent', next: 'tick "I consent to recording this terminal".' },
      { id: 'record', label: 'Record', next: 'press Record, then use the terminal.' },
      { id: 'stop', label: 'Stop', next: 'press Stop when you have what you need.' },
      { id: 'find', label: 'Find', next: 'list the recordings and search the one picked.' },
    ], { finished: 'Replay a match or a snapshot, or export the recording.' });

    // The State fact keeps the room of its longest word, so a state that explains itself moves
    // nothing under it.
    keepRoom($('record-state'), ['failed', 'paused', 'recording', 'stopped', 'off', ...Object.values(STATE_WORDS)]);
    function showState(recording) {
      making.state = recording;
      $('record-state').textContent = STATE_WORDS[recording] ?? recording;
      const live = recording === 'armed' || recording === 'recording' || recording === 'paused';
      shell.mark('recordings', live ? (recording === 'paused' ? 'paused' : 'rec') : '', recording);
      if (live) flow.done('record', recording === 'paused' ? 'Paused.' : 'Recording.');
      if (recording === 'stopped') {
        flow.done('record');
        flow.done('stop', 'Saved.');
      }
    }

    function showPicked() {
      const id = state.recordingId;
      showId($('recording-id'), id, { label: 'recording id' });
      for (const row of $('recordings').querySelectorAll('tr[data-id]')) {
        row.classList.toggle('picked', row.dataset.id === id);
      }
      $('search-target').replaceChildren(...(id
        ? ['Searching recording ', withStop(idElement(id, { short: true, label: 'recording id' }))]
        : ['Pick a recording in the list (by its name) to search it.']));
      if (cache.recordingId !== id) {
        cache.recordingId = id;
        cache.snapshots.clear();
        if (matches && matches.recordingId !== id) {
          matches = null;
          $('search-matches').replaceChildren();
          say('search-result', '');
        }
      }
    }

    function capture(kind) {
      return act('record_' + kind, 'recording-status', async () => {
        const action = { kind };
        if (kind === 'start') action.consent = $('record-consent').checked;
        const result = await call('terminal_capture', {
          reference: page.reference(),
          attachmentId: page.attachmentId(),
          action,
        });
        if (result.recording_id) making.id = result.recording_id;
        page.emit('recording-state', result.recording);
        if (result.recording_id) page.pickRecording(result.recording_id);
        const shown = kind === 'resume' && result.recording === 'recording'
          ? 'Recording resumed.' : STATE_SENTENCES[result.recording] || 'Recording ' + result.recording + '.';
        say('recording-status', shown);
        // What Replay said of the recording while it ran is no longer so once it has changed.
        if ([NO_SCREEN.waiting, NO_SCREEN.running].includes($('snapshot-status').textContent)) {
          say('snapshot-status', '');
        }
        return result;
      });
    }

    function listRecordings() {
      return act('recordings', 'recordings-status', async () => {
        const result = await call('terminal_recordings', { reference: page.reference() });
        showList(result);
        return result;
      });
    }

    let listed = null; // the list on show
    function showList(result) {
      listed = result;
      state.recordings = result.recordings;
      // A recording is picked by its name (the head of its id); the picked one's whole id,
      // with its Copy button, is shown above.
      $('recordings').replaceChildren(table([
        { label: 'Recording', value: (r) => wholeOnHover(el('button', {
          type: 'button', class: 'link pick', text: shortId(r.recording_id),
          on: { click: () => page.pickRecording(r.recording_id) } }), `Pick ${r.recording_id}`) },
        { label: 'Recorded', value: (r) => r.first_time_ms ? timeElement(r.first_time_ms, 'ms', { short: true }) : '—' },
        { label: 'Content', value: (r) => r.verification === 'invalid' ? bytes(r.file_bytes)
          : `${count(r.events, 'event')}, ${bytes(r.output_bytes)} of output` },
        { label: 'State', value: (r) => r.verification },
      ], result.recordings, {
        empty: 'No recordings in this workspace yet.',
        rowData: (r) => ({ id: r.recording_id }),
      }));
      if (state.recordingId) showPicked();
      say('recordings-status', count(result.recordings.length, 'recording') +
          (result.local_offline ? ' (the service could not be reached; read offline).' : '.'));
      if (result.recordings.length) flow.done('find', count(result.recordings.length, 'recording') + '.');
    }

    // Every event header of the recording as it is now (one still recording grows), with the
    // session that made it and whether it has its end.
    async function readEvents(ref, id) {
      const all = [];
      let after = 0;
      for (;;) {
        const pageOfEvents = await invoke('terminal_recording_events', {
          reference: ref, recordingId: id, afterEventIndex: after, limit: 100,
        });
        all.push(...pageOfEvents.events);
        if (pageOfEvents.next_cursor === null || pageOfEvents.next_cursor === undefined) {
          return { events: all, sessionId: pageOfEvents.session_id,
            verification: pageOfEvents.verification };
        }
        after = pageOfEvents.next_cursor;
      }
    }

    const events = async (ref, id) => (await readEvents(ref, id)).events;

    async function snapshot(ref, id, index) {
      if (!cache.snapshots.has(index)) {
        cache.snapshots.set(index, await invoke('terminal_recording_snapshot', {
          reference: ref, recordingId: id, eventIndex: index,
        }));
      }
      return cache.snapshots.get(index);
    }

    // Where a match was: the output event holding its first byte, and the first screen
    // snapshot saved after its last byte.
    function placeOf(hit, all) {
      const output = all.find((e) => e.kind === 'output' && e.start_offset <= hit.start_offset &&
        hit.start_offset < e.end_offset) || all.find((e) => e.sequence === hit.start_sequence);
      const snap = all.find((e) => e.kind === 'snapshot' && e.end_offset >= hit.end_offset &&
        (!output || e.event_index > output.event_index));
      return { output, snap };
    }

    // The lines of a screen that hold the query, each cut around it with the query marked.
    function contextLines(text, query) {
      const lines = [];
      for (const line of text.split('\n')) {
        const at = line.indexOf(query);
        if (at < 0) continue;
        const from = Math.max(0, at - Math.floor((CONTEXT_CHARS - query.length) / 2));
        const to = Math.min(line.length, from + CONTEXT_CHARS);
        lines.push(el('code', { class: 'context' }, from > 0 ? '…' : '', marked(line.slice(from, to), query),
          to < line.length ? '…' : ''));
      }
      return lines;
    }

    function marked(text, query) {
      const parts = [];
      let at = 0;
      for (let i = text.indexOf(query); i >= 0; i = text.indexOf(query, i + query.length)) {
        parts.push(text.slice(at, i), el('mark', { text: query }));
        at = i + query.length;
      }
      parts.push(text.slice(at));
      return parts;
    }

    function search() {
      return act('search', 'search-result', async () => {
        const ref = page.reference();
        const id = page.recordingId();
        const query = $('search-query').value;
        const result = await call('terminal_recording_search', { reference: ref, recordingId: id, query });
        const hits = result.hits.length;
        say('search-result', count(hits, 'match', 'matches') +
            (result.more_matches ? ' (more not shown)' : '') + ' in ' + bytes(result.searched_bytes) +
            (result.truncated ? ', search stopped at its budget' : '') + '.');
        const found = { recordingId: id, query, matches: [] };
        showMatches(found);
        if (!hits) return result;
        const all = await events(ref, id);
        for (const [i, hit] of result.hits.entries()) {
          const { output, snap } = placeOf(hit, all);
          const match = { start: hit.start_offset, output: output
            ? { at: output.wall_time_ms, event: output.event_index } : null,
          snapshot: snap ? snap.event_index : null, screen: null };
          if (snap && i < CONTEXT_MATCHES) match.screen = (await snapshot(ref, id, snap.event_index)).text;
          found.matches.push(match);
        }
        showMatches(found);
        return result;
      });
    }

    // The matches of a search, each with where it was, the lines of the screen saved after it
    // that hold the query, and the way to replay that screen.
    let matches = null; // the search on show
    function showMatches(found) {
      matches = found;
      const { query } = found;
      $('search-matches').replaceChildren(...found.matches.map((m) => {
        const where = m.output
          ? ['At ', wholeOnHover(el('time', { text: timeOfDay(m.output.at, 'ms') }), when(m.output.at, 'ms')),
            `, event ${m.output.event}`]
          : [`At byte ${m.start}`];
        const item = el('li', { data: { start: String(m.start) } }, el('span', { class: 'where' }, ...where));
        if (m.screen !== null) {
          const lines = contextLines(m.screen, query);
          item.append(...(lines.length ? lines
            : [el('span', { class: 'muted', text: 'No longer on the screen saved after it.' })]));
        }
        item.append(m.snapshot !== null
          ? el('button', {
            type: 'button', class: 'quiet replay-here', text: 'Replay here',
            on: { click: () => replayAt(m.snapshot, query) },
          })
          : el('span', { class: 'muted', text: 'No screen was saved after it.' }));
        return item;
      }));
    }

    // The newest snapshot event of the recording that shows output; without one, which case it
    // is and what to do. A recording also saves its screen before its first output and after a
    // pause (blank then, only to give the terminal's width), which is no screen to replay.
    async function latestSnapshotIndex(ref, id) {
      let read;
      try {
        read = await readEvents(ref, id);
      } catch (e) {
        // No file: this terminal's recording has had no output since Record.
        const mine = making.id === id || (making.id === null && making.state === 'armed');
        if (e === FILE_MISSING && mine && making.state === 'armed') throw NO_SCREEN.waiting;
        if (e === FILE_MISSING && mine && making.state === 'off') throw NO_SCREEN.empty;
        throw e;
      }
      let shown = false;
      const snaps = read.events.filter((e) => {
        if (e.kind === 'output') shown = true;
        if (e.kind === 'gap' && e.gap_reason === 'paused') shown = false;
        return e.kind === 'snapshot' && shown;
      });
      if (snaps.length) return snaps[snaps.length - 1].event_index;
      const mine = making.id === null
        ? Boolean(state.session) && read.sessionId === state.session.session_id : making.id === id;
      if (mine && ['armed', 'recording', 'paused'].includes(making.state)) throw NO_SCREEN.running;
      if (!read.events.some((e) => e.kind === 'output')) throw NO_SCREEN.gaps;
      throw read.verification === 'complete' ? NO_SCREEN.unsaved : NO_SCREEN.incomplete;
    }

    function showSnapshot(view, query) {
      const text = view.text;
      const content = query ? el('span', {}, marked(text, query)) : document.createTextNode(text);
      page.terminalView.showReplay(
        `Recording ${view.recording_id.slice(0, 8)}…, event ${view.event_index}: ` +
        `${view.cols}×${view.rows}` + (view.alternate_screen ? ', alternate screen' : '') +
        `, ${view.verification}.`, content);
    }

    function replayAt(index, query) {
      return act('snapshot', 'search-result', async () => {
        const view = await snapshot(page.reference(), page.recordingId(), index);
        showSnapshot(view, query);
        return view;
      });
    }

    function replaySnapshot() {
      return act('snapshot', 'snapshot-status', async () => {
        const ref = page.reference();
        const id = page.recordingId();
        const typed = $('snapshot-index').value.trim();
        const index = typed ? Number(typed) : await latestSnapshotIndex(ref, id);
        if (!Number.isSafeInteger(index) || index < 1) throw 'The event number is not valid.';
        const view = await call('terminal_recording_snapshot', { reference: ref, recordingId: id, eventIndex: index });
        showSnapshot(view, '');
        say('snapshot-status', 'Snapshot of event ' + view.event_index + ' shown over the terminal.');
        return view;
      });
    }

    function exportRecording() {
      return act('export', 'export-status', async () => {
        const passphrase = $('export-passphrase').value;
        const reference = page.reference();
        const id = page.recordingId();
        say('export-status', 'Choose where to save the encrypted recording in the save dialog.');
        const result = await call('terminal_recording_export', { reference, recordingId: id, passphrase });
        if (result.status === 'saved') $('export-passphrase').value = '';
        say('export-status', saveSentence('the encrypted recording', result, 'Export'));
        return result;
      });
    }

    function readStorage() {
      return act('storage', 'recordings-status', async () => {
        const report = await call('terminal_recording_storage', {
          reference: page.reference(), action: { kind: 'read' },
        });
        showStorage(report);
        return report;
      });
    }

    let stored = null; // the storage report on show
    function showStorage(report) {
      stored = report;
      $('storage-panel').hidden = false;
      const policy = report.policy || {};
      facts($('storage-facts'), [
        ['Files', count(report.file_count, 'file')],
        ['Stored', bytes(report.used_bytes)],
        ['Workspace quota', policy.workspace_quota_bytes !== undefined ? bytes(policy.workspace_quota_bytes) : undefined],
        ['Recording quota', policy.recording_quota_bytes !== undefined ? bytes(policy.recording_quota_bytes) : undefined],
        ['Raw retention', policy.raw_retention_days !== undefined ? count(policy.raw_retention_days, 'day') : undefined],
        ['Metadata retention', policy.metadata_retention_days !== undefined ? count(policy.metadata_retention_days, 'day') : undefined],
        ['Clean-up', report.cleanup],
      ]);
      $('storage').replaceChildren(table([
        { label: 'Recording', value: (r) => idElement(r.recording_id, { short: true, label: 'recording id' }) },
        { label: 'Created', value: (r) => timeElement(r.created_ms, 'ms', { short: true }) },
        { label: 'Held', value: (r) => (r.hold ? 'yes' : 'no') },
        { label: 'Condition', value: (r) => r.condition },
      ], report.recordings || [], { empty: 'No recording files.' }));
      say('recordings-status', count(report.file_count, 'file') + ', ' + bytes(report.used_bytes) + ' stored.');
    }

    // What the area showed, back after About: the list, the storage, the last search with its
    // matches and the status lines (the recording's own state comes back with its terminal).
    const LINES = ['recording-status', 'recordings-status', 'search-result', 'snapshot-status', 'export-status'];
    page.keeper('recordings', {
      save: () => ({ listed, stored, matches, query: $('search-query').value,
        consent: $('record-consent').checked, lines: page.lines(LINES) }),
      restore(kept) {
        $('record-consent').checked = kept.consent;
        if (kept.consent) flow.done('consent');
        $('search-query').value = kept.query;
        if (kept.listed) showList(kept.listed);
        if (kept.stored) showStorage(kept.stored);
        if (kept.matches && kept.matches.recordingId === state.recordingId) showMatches(kept.matches);
        page.showLines(kept.lines);
      },
    });

    page.on('recording-state', showState);
    page.on('recording-picked', showPicked);
    page.on('terminal', (s) => {
      if (s) flow.done('terminal');
      else flow.undo('terminal');
      // A terminal gone ended its recording; the next terminal records anew.
      if (!s) making.id = null;
    });
    $('record-consent').addEventListener('change', () => {
      if ($('record-consent').checked) flow.done('consent');
      else flow.undo('consent');
    });
    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('record-start', () => capture('start'));
    on('record-pause', () => capture('pause'));
    on('record-resume', () => capture('resume'));
    on('record-stop', () => capture('stop'));
    on('recordings-list', listRecordings);
    on('storage-read', readStorage);
    on('snapshot-replay', replaySnapshot);
    on('export', exportRecording);
    $('search').addEventListener('submit', (event) => {
      event.preventDefault();
      search();
    });
  },
};
