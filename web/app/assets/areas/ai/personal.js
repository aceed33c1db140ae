// The Personal AI panel of the terminal on screen, through the command terminal_context: the
// person picks this terminal, connects a provider of their own (an official API with a key, an
// Ollama or LM Studio server on this machine, or their own Codex or Grok client), lists its
// models, previews the exact prompt (the question and the terminal's redacted recent output) and
// sends it once; the answer is plain text to read and copy, nothing in it is run.
//
// `page` is the page context (page.js); this module uses {call, act, say, reference,
// attachmentId}. Each action's last outcome is in `window.quillspanPage.outcomes` under the names
// given below.

const $ = (id) => document.getElementById(id);
const TICK_MS = 1000;

export function installPersonalAi(page) {
  const { call, act, say } = page;
  const personal = { request: null, expires: 0, timer: null, models: [] };

  const run = (action) => call('terminal_context', { reference: page.reference(), action });
  const ask = (action) =>
    run({ kind: 'personal_ai', attachment_id: page.attachmentId(), action });

  const provider = () => $('personal-provider').value;
  function configuration() {
    const endpoint = $('personal-endpoint').value.trim();
    return { provider: provider(), model: $('personal-model').value.trim(),
      local_endpoint: endpoint === '' ? null : endpoint };
  }
  function showConnection(status) {
    if (!status) {
      $('personal-connection').textContent = 'No saved connection.';
      return;
    }
    const parts = [status.state, status.configuration.model || '(no model)'];
    if (status.credential_saved) parts.push('key saved');
    if (status.message) parts.push(status.message);
    $('personal-connection').textContent = parts.join(' · ');
  }
  function showModels(models) {
    const list = $('personal-models');
    list.replaceChildren();
    models.forEach((m) => {
      const option = document.createElement('option');
      option.value = m.id;
      list.append(option);
    });
  }
  function forgetRequest(text) {
    personal.request = null;
    clearInterval(personal.timer);
    $('personal-lifetime').textContent = text;
  }
  function showLifetime() {
    const left = Math.max(0, Math.ceil((personal.expires - Date.now()) / 1000));
    $('personal-lifetime').textContent = left > 0 ? `${left} s left` : 'expired';
  }

  function on(id, name, status, body) {
    $(id).addEventListener('click', () => act(name, status, body));
  }

  // ---- Personal AI ----------------------------------------------------------------------------
  const P = 'personal-status';
  on('personal-select', 'personalSelect', P, async () => {
    const r = await ask({ kind: 'select' });
    say(P, 'This terminal has the assistant.');
    return r;
  });
  on('personal-read', 'personalStatus', P, async () => {
    const r = await ask({ kind: 'status', provider: provider() });
    showConnection(r.connection);
    say(P, r.connection ? 'Connection read.' : 'No saved connection for this provider.');
    return r;
  });
  on('personal-save', 'personalSave', P, async () => {
    const action = { kind: 'save', configuration: configuration(),
      forget: $('personal-forget').checked };
    const secret = $('personal-secret').value;
    if (secret !== '') action.secret = secret;
    $('personal-secret').value = '';
    forgetRequest('—');
    const r = await ask(action);
    showConnection(r);
    say(P, 'Connection saved.');
    return r;
  });
  on('personal-restore', 'personalRestore', P, async () => {
    forgetRequest('—');
    const r = await ask({ kind: 'restore', configuration: configuration() });
    showConnection(r);
    say(P, 'Connection restored.');
    return r;
  });
  on('personal-remove', 'personalRemove', P, async () => {
    forgetRequest('—');
    const r = await ask({ kind: 'remove', provider: provider() });
    showConnection(null);
    say(P, 'Connection removed.');
    return r;
  });
  on('personal-discover', 'personalDiscover', P, async () => {
    forgetRequest('—');
    const r = await ask({ kind: 'discover', provider: provider() });
    personal.models = r.models;
    showModels(r.models);
    say(P, `${r.models.length} models available.`);
    return r;
  });
  on('personal-preview', 'personalPreview', P, async () => {
    forgetRequest('—');
    $('personal-answer').textContent = '—';
    const r = await ask({ kind: 'preview', provider: provider(),
      question: $('personal-question').value });
    personal.request = r.request_id;
    personal.expires = Date.now() + r.lifetime_seconds * 1000;
    personal.timer = setInterval(showLifetime, TICK_MS);
    showLifetime();
    // Exactly what would be sent, and where.
    $('personal-prompt').textContent =
      `To ${r.provider} ${r.model} at ${r.destination}\n\n— Instructions —\n${r.instructions}` +
      `\n\n— Prompt —\n${r.text}`;
    say(P, 'Review the exact prompt, then send it.');
    return r;
  });
  on('personal-send', 'personalSend', P, async () => {
    if (!personal.request) throw 'Prepare a preview first.';
    say(P, 'Sending…');
    const r = await ask({ kind: 'send', request_id: personal.request });
    $('personal-answer').textContent = r.response.text;
    forgetRequest('sent');
    say(P, `Answer from ${r.response.provider} ${r.response.model} in ${r.response.latency_ms} ms.`);
    return r;
  });
  on('personal-freshness', 'personalFreshness', P, async () => {
    if (!personal.request) throw 'Prepare a preview first.';
    const r = await ask({ kind: 'freshness', request_id: personal.request });
    say(P, r.new_output_available ? 'The terminal printed more since the capture.'
      : 'No new output since the capture.');
    return r;
  });
  on('personal-cancel', 'personalCancel', P, async () => {
    const r = await ask({ kind: 'cancel' });
    forgetRequest('cancelled');
    say(P, 'Cancelled.');
    return r;
  });
  on('personal-copy', 'personalCopy', P, async () => {
    await navigator.clipboard.writeText($('personal-answer').textContent);
    say(P, 'Answer copied.');
    return true;
  });
}
