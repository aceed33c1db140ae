// Providers: the workspace's AI provider registry (one entry per provider and model), a
// provider's key status, the model's inspection against the capability asked for, and the key
// imported into or removed from the system keyring.

export const area = {
  id: 'providers',
  label: 'Providers',
  markup: `
    <section class="card" id="providers-panel">
      <div class="row fill">
        <select id="provider-select" aria-label="Provider and model"></select>
        <select id="provider-capability" aria-label="Capability">
          <option value="json">json</option><option value="stream">stream</option>
          <option value="tools">tools</option>
        </select>
      </div>
      <div class="row">
        <button type="button" id="providers-load" class="quiet">Load registry</button>
        <button type="button" id="provider-status">Status</button>
        <button type="button" id="provider-inspect" class="quiet">Inspect</button>
        <button type="button" id="provider-import" class="quiet">Import key</button>
        <button type="button" id="provider-remove" class="quiet">Remove key</button>
      </div>
      <dl class="facts">
        <dt>Key</dt><dd id="provider-key">—</dd>
        <dt>Registry</dt><dd id="provider-generation">—</dd>
        <dt>Model</dt><dd id="provider-capabilities">—</dd>
      </dl>
      <p id="provider-status-line" class="status muted"></p>
    </section>`,

  install(page) {
    const { $, state, act, say, call } = page;
    state.providerGeneration = undefined; // registry generation of the last provider status reply

    // The provider and model picked in the list, with the capability asked for.
    function providerSelection() {
      const picked = $('provider-select').value;
      if (!picked) throw 'Load the provider registry first.';
      const { providerId, modelId } = JSON.parse(picked);
      return {
        origin: page.origin(), scope: page.scope(), providerId, modelId,
        capability: $('provider-capability').value,
      };
    }

    // The workspace's provider registry, one entry per provider and model.
    function loadProviders() {
      return act('providersLoad', 'provider-status-line', async () => {
        const reply = await page.bridge('GET', page.scopePath() + '/providers');
        if (reply.status !== 200) throw `The provider registry could not be read (${reply.status}).`;
        const registry = JSON.parse(reply.body);
        const select = $('provider-select');
        select.replaceChildren();
        for (const profile of registry.providers || []) {
          for (const model of profile.models || []) {
            const option = document.createElement('option');
            option.value = JSON.stringify({ providerId: profile.provider_id, modelId: model.model_id });
            option.textContent = `${profile.label} · ${model.model_id} (${profile.kind})`;
            select.append(option);
          }
        }
        $('provider-generation').textContent = `generation ${registry.generation}`;
        say('provider-status-line', `${select.children.length} provider models.`);
        return registry;
      });
    }

    function providerStatus() {
      return act('providerStatus', 'provider-status-line', async () => {
        const status = await call('terminal_provider_status', providerSelection());
        state.providerGeneration = status.registry_generation;
        $('provider-key').textContent = status.credential_state;
        $('provider-generation').textContent = `generation ${status.registry_generation}`;
        say('provider-status-line', 'Provider status read.');
        return status;
      });
    }

    // Inspect and the key operations take back the generation of the last status reply.
    function providerGeneration() {
      if (state.providerGeneration === undefined) throw 'Read the provider status first.';
      return state.providerGeneration;
    }

    function providerInspect() {
      return act('providerInspect', 'provider-status-line', async () => {
        const receipt = await call('terminal_provider_inspect',
          { ...providerSelection(), registryGeneration: providerGeneration() });
        $('provider-capabilities').textContent = receipt.reported_capabilities.join(', ') +
          (receipt.remote_model_reported ? ' · remote model' : '');
        say('provider-status-line', 'Model inspected.');
        return receipt;
      });
    }

    function providerKey(operation) {
      return act('providerKey', 'provider-status-line', async () => {
        const receipt = await call('terminal_provider_credential',
          { ...providerSelection(), registryGeneration: providerGeneration(), operation });
        if (receipt.credential_state !== 'unchanged') $('provider-key').textContent = receipt.credential_state;
        say('provider-status-line', `Key ${receipt.action}.`);
        return receipt;
      });
    }

    const on = (id, f) => $(id).addEventListener('click', () => { f(); });
    on('providers-load', loadProviders);
    on('provider-status', providerStatus);
    on('provider-inspect', providerInspect);
    on('provider-import', () => providerKey('import'));
    on('provider-remove', () => providerKey('remove'));
  },
};
