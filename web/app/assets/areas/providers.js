// Providers: the workspace's AI provider registry (one entry per provider and model), read when
// the area is shown; the entry picked has its key status read at once (which also gives the
// registry generation the other commands take back); an Ollama model is inspected for the
// capabilities its local service reports; a provider's key is imported into or removed from the
// system keyring. Only what applies to the picked entry is offered, and the flow says why.
//
// `page` is the page context (page.js); this module uses {$, state, act, say, call, bridge,
// origin, scope, scopePath, on}.
import { count, el, steps } from '../present.js';

const KEY_STATES = {
  available: 'A key is stored in the system keyring.',
  missing: 'No key is stored on this computer yet.',
  not_required: 'Ollama needs no provider key.',
};

export const area = {
  id: 'providers',
  label: 'Providers',
  markup: `
    <section class="card" id="providers-panel">
      <h3>Workspace AI providers</h3>
      <p class="muted">The providers and models the workspace offers for AI questions. Keys stay
        in this computer's system keyring; an Ollama model can be inspected for what it supports.</p>
      <ol id="provider-flow" class="flow" aria-label="Providers"></ol>
      <div id="provider-note" class="note">
        <p id="provider-flow-next" class="next"></p>
        <p id="provider-status-line" class="status muted" role="status"></p>
      </div>
      <div class="fields">
        <label class="wide"><span id="provider-select-label">Provider and model</span>
          <select id="provider-select"></select>
        </label>
        <label>Capability
          <select id="provider-capability">
            <option value="json">json</option><option value="stream">stream</option>
            <option value="tools">tools</option>
          </select>
        </label>
      </div>
      <div class="row">
        <button type="button" id="provider-inspect">Inspect model</button>
        <button type="button" id="provider-import">Import key</button>
        <button type="button" id="provider-remove" class="quiet">Remove key</button>
        <button type="button" id="provider-status" class="quiet">Status</button>
        <button type="button" id="providers-load" class="quiet">Reload registry</button>
      </div>
      <p id="provider-applies" class="muted"></p>
      <dl class="facts">
        <dt>Kind</dt><dd id="provider-kind">—</dd>
        <dt>Endpoint</dt><dd id="provider-endpoint">—</dd>
        <dt>Key</dt><dd id="provider-key">—</dd>
        <dt>Registry</dt><dd id="provider-generation">—</dd>
        <dt>Inspection</dt><dd id="provider-capabilities">—</dd>
      </dl>
      <div id="provider-inspection" class="inspection"></div>
    </section>`,

  install(page) {
    const { $, state, act, say, call } = page;
    const S = 'provider-status-line';
    state.providerGeneration = undefined; // registry generation of the last provider status reply
    const registry = { entries: [], generation: undefined, loaded: false };

    const flow = steps($('provider-flow'), [
      { id: 'registry', label: 'Registry', next: 'open this area signed in, with the workspace chosen (Account and workspace).' },
      { id: 'status', label: 'Status', next: 'pick a provider and model in the list.' },
      { id: 'act', label: 'Inspect or key', next: 'inspect the model or import its key (below).' },
    ], { finished: 'Pick another entry to inspect it or manage its key.' });

    const picked = () => registry.entries[Number($('provider-select').value)];

    // The provider and model picked in the list, with the capability asked for.
    function providerSelection() {
      const entry = picked();
      if (!entry) throw 'Load the provider registry first.';
      return {
        origin: page.origin(), scope: page.scope(), providerId: entry.providerId, modelId: entry.modelId,
        capability: $('provider-capability').value,
      };
    }

    // What applies to the picked entry: inspection for an Ollama model, a key for the others.
    function showApplies() {
      const entry = picked();
      const ollama = entry && entry.kind === 'ollama';
      $('provider-inspect').hidden = !ollama;
      $('provider-import').hidden = !entry || ollama;
      $('provider-remove').hidden = !entry || ollama;
      $('provider-kind').textContent = entry ? entry.kind : '—';
      $('provider-endpoint').textContent = entry ? entry.endpoint : '—';
      $('provider-applies').textContent = !entry ? ''
        : ollama ? 'An Ollama model is inspected on its local Ollama service, which reports the ' +
          'capabilities it supports; Ollama needs no provider key.'
          : `Inspection asks a local Ollama service, so only Ollama models are inspected. ${entry.label} ` +
            'uses a provider key: import it from a private file, or remove it.';
    }

    // The workspace's provider registry, one entry per provider and model.
    async function readRegistry() {
      const reply = await page.bridge('GET', page.scopePath() + '/providers');
      if (reply.status !== 200) throw `The provider registry could not be read (${reply.status}).`;
      const body = JSON.parse(reply.body);
      showRegistry(body);
      return body;
    }

    const shown = { body: null, status: null, inspection: null }; // what is on show
    function showRegistry(body) {
      shown.body = body;
      shown.status = null;
      shown.inspection = null;
      const was = picked();
      registry.entries = [];
      for (const profile of body.providers || []) {
        for (const model of profile.models || []) {
          registry.entries.push({ providerId: profile.provider_id, modelId: model.model_id,
            kind: profile.kind, label: profile.label || profile.provider_id, endpoint: profile.endpoint });
        }
      }
      registry.generation = body.generation;
      registry.loaded = true;
      const select = $('provider-select');
      select.replaceChildren(...registry.entries.map((e, i) => el('option', {
        value: String(i), text: `${e.label} · ${e.modelId} (${e.kind})`, data: { provider: e.providerId },
      })));
      if (!registry.entries.length) select.append(el('option', { value: '', text: 'The workspace has no AI provider.' }));
      const again = was ? registry.entries.findIndex((e) => e.providerId === was.providerId && e.modelId === was.modelId) : -1;
      if (again >= 0) select.value = String(again);
      $('provider-generation').textContent = `generation ${body.generation}`;
      state.providerGeneration = undefined;
      if (registry.entries.length) flow.done('registry', count(registry.entries.length, 'provider model') + '.');
      else flow.reset('registry');
      showApplies();
    }

    function loadProviders(control = 'providers-load') {
      return act('providersLoad', S, async () => {
        const body = await readRegistry();
        if (!registry.entries.length) {
          say(S, 'The workspace has no AI provider yet.');
          return body;
        }
        const status = await readStatus();
        say(S, `${count(registry.entries.length, 'provider model')} in the workspace's registry. ` +
          statusSentence(status));
        return body;
      });
    }

    async function readStatus() {
      const status = await call('terminal_provider_status', providerSelection());
      showStatus(status);
      return status;
    }

    function showStatus(status) {
      shown.status = status;
      shown.inspection = null;
      state.providerGeneration = status.registry_generation;
      $('provider-key').textContent = KEY_STATES[status.credential_state] || status.credential_state;
      $('provider-key').dataset.state = status.credential_state;
      $('provider-generation').textContent = `generation ${status.registry_generation}`;
      $('provider-capabilities').textContent = '—';
      $('provider-inspection').replaceChildren();
      flow.done('status', status.credential_state);
      flow.undo('act');
    }

    function statusSentence(status) {
      const entry = picked();
      return `${entry.label} · ${entry.modelId}: ${KEY_STATES[status.credential_state] || status.credential_state}`;
    }

    function providerStatus(control = 'provider-status') {
      return act('providerStatus', S, async () => {
        const status = await readStatus();
        say(S, statusSentence(status));
        return status;
      });
    }

    // Inspect and the key operations take back the generation of the last status reply.
    async function providerGeneration() {
      if (state.providerGeneration === undefined) await readStatus();
      return state.providerGeneration;
    }

    // A registry that moved on since the status reply: read it and the status again, so the
    // next try works; the refusal's sentence stays shown.
    async function refreshAfter(e) {
      if (/Refresh/.test(String(e))) {
        await readRegistry().then(readStatus).catch(() => {});
        $('provider-flow-next').textContent = 'Next: the registry was read again; try once more.';
      }
      throw e;
    }

    function providerInspect() {
      return act('providerInspect', S, async () => {
        const receipt = await call('terminal_provider_inspect',
          { ...providerSelection(), registryGeneration: await providerGeneration() }).catch(refreshAfter);
        const caps = receipt.reported_capabilities;
        const asked = $('provider-capability').value;
        showInspection(receipt);
        say(S, `Model inspected: ${caps.length ? caps.join(', ') : 'no capability reported'}` +
          (caps.includes(asked) || asked === 'json' ? '.' : ` (it does not report "${asked}").`));
        return receipt;
      });
    }

    function showInspection(receipt) {
      shown.inspection = receipt;
      const caps = receipt.reported_capabilities;
      $('provider-capabilities').textContent = caps.length ? caps.join(', ') : 'no capability reported';
      $('provider-inspection').replaceChildren(
        el('p', {}, `The local Ollama service reports ${count(caps.length, 'capability', 'capabilities')} ` +
          `for ${picked().modelId}` + (caps.length ? `: ${caps.join(', ')}.` : '.')),
        el('p', { class: 'muted' }, receipt.remote_model_reported
          ? 'It names a remote host or model: the answers would not come from this computer.'
          : 'It names no remote host or model.',
        ' The upstream is not verified, and an inspection authorizes no request.'));
      flow.done('act', 'Inspected.');
    }

    function providerKey(operation) {
      return act('providerKey', S, async () => {
        const receipt = await call('terminal_provider_credential',
          { ...providerSelection(), registryGeneration: await providerGeneration(), operation })
          .catch(refreshAfter);
        if (receipt.credential_state !== 'unchanged') {
          $('provider-key').textContent = KEY_STATES[receipt.credential_state] || receipt.credential_state;
          $('provider-key').dataset.state = receipt.credential_state;
        }
        const done = { imported: 'Key imported into the system keyring.', removed: 'Key removed from this computer.',
          cancelled: 'Nothing changed: the dialog was cancelled.' };
        if (receipt.action !== 'cancelled') flow.done('act', receipt.action);
        say(S, done[receipt.action] || `Key ${receipt.action}.`);
        return receipt;
      });
    }

    // A different entry: its own status, read at once.
    $('provider-select').addEventListener('change', () => {
      state.providerGeneration = undefined;
      $('provider-key').textContent = '—';
      $('provider-capabilities').textContent = '—';
      $('provider-inspection').replaceChildren();
      flow.reset('status');
      showApplies();
      if (picked()) providerStatus('provider-select');
    });
    $('provider-capability').addEventListener('change', () => {
      state.providerGeneration = undefined;
      if (picked()) providerStatus('provider-capability');
    });

    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('providers-load', () => loadProviders());
    on('provider-status', () => providerStatus());
    on('provider-inspect', providerInspect);
    on('provider-import', () => providerKey('import'));
    on('provider-remove', () => providerKey('remove'));
    // Another workspace or account: its own registry, read when the area is next shown.
    page.on('workspace', () => { registry.loaded = false; });
    page.on('account', () => { registry.loaded = false; });
    showApplies();

    area.shown = () => {
      if (!registry.loaded && state.account) loadProviders('provider-select');
    };

    // What the area showed, back after About: the registry, the entry picked with its key
    // status and inspection; an area on show when the page loads reads the registry once the
    // account is known.
    page.keeper('providers', {
      save: () => shown.body && { ...shown, picked: $('provider-select').value,
        capability: $('provider-capability').value, key: $('provider-key').textContent,
        lines: page.lines([S]) },
      restore(kept) {
        showRegistry(kept.body);
        registry.loaded = true;
        $('provider-select').value = kept.picked;
        $('provider-capability').value = kept.capability;
        showApplies();
        if (kept.status) showStatus(kept.status);
        if (kept.key) $('provider-key').textContent = kept.key;
        if (kept.inspection) showInspection(kept.inspection);
        page.showLines(kept.lines);
      },
    });
    page.on('restored', () => {
      if (document.documentElement.dataset.area === 'providers') area.shown();
    });
  },
};
