// The Personal AI panel of the terminal on screen, through the command terminal_context: the
// person gives this terminal the assistant, connects a provider of their own (an official API
// with a key, an Ollama or LM Studio server on this computer, or their own Codex or Grok client),
// lists its models and picks one, previews the exact prompt (the question and the terminal's
// redacted recent output) and sends it once; the answer is plain text to read and copy, nothing
// in it is run.
//
// `page` is the page context (page.js); this module uses {state, store, call, act, say,
// reference, attachmentId, origin, on}. Each action's last outcome is in
// `window.quillspanPage.outcomes` under the names given below.
import { gapLines } from '../../codes.js';
import { copyText, count, duration, el, keepRoom, steps } from '../../present.js';

const $ = (id) => document.getElementById(id);
const TICK_MS = 1000;

// What each provider needs: a loopback endpoint (local servers, with their default), a key (API
// providers; optional for local servers), or neither (official clients with their own login).
const PROVIDERS = {
  ollama: { endpoint: 'http://127.0.0.1:11434/v1', key: 'optional' },
  lmstudio: { endpoint: 'http://127.0.0.1:1234/v1', key: 'optional' },
  openai: { key: 'required' },
  anthropic: { key: 'required' },
  xai: { key: 'required' },
  codex: {},
  grok: {},
};

const NO_CONNECTION = 'No connection of this provider is loaded: press Test and list models, ' +
  'which saves it to ask it (or Restore the saved one).';

// The saved connection's state as a sentence.
const STATES = {
  model_required: 'Saved without a model: choose one (Test and list models lists them) and press Save.',
  client_verification_required: "Saved: the official client's own login answers.",
  configured: 'Saved and ready.',
  not_configured: 'Saved without a key: enter the API key and save again.',
};

export function installPersonalAi(page) {
  const { call, act, say } = page;
  const personal = { request: null, question: null, expires: 0, timer: null, selected: null, handed: null,
    connection: null, prompt: null, answer: null };
  const S = 'personal-status';

  const flow = steps($('personal-flow'), [
    { id: 'terminal', label: 'This terminal', next: 'press Use this terminal.' },
    { id: 'connection', label: 'Connection', next: 'choose your provider and press Test and list models.' },
    { id: 'model', label: 'Model', next: 'choose the model and press Save.' },
    { id: 'preview', label: 'Preview', next: 'write your question and press Preview to read the exact prompt.' },
    { id: 'send', label: 'Answer', next: 'press Send to send that exact prompt.' },
  ], { finished: 'Read the answer below; preview again for another question.' });

  const run = (action) => call('terminal_context', { reference: page.reference(), action });
  const ask = (action) => run({ kind: 'personal_ai', attachment_id: page.attachmentId(), action });

  // What the page remembers of the person's connections (never a key), per service and account.
  const rememberedKey = () => `personalAi:${page.origin()}:${page.state.account ? page.state.account.id : ''}`;
  const remembered = () => page.store.get(rememberedKey()) || {};
  function remember(configuration) {
    page.store.set(rememberedKey(), { ...remembered(), [configuration.provider]: configuration });
  }

  const provider = () => $('personal-provider').value;
  function configuration() {
    const needs = PROVIDERS[provider()] || {};
    const endpoint = $('personal-endpoint').value.trim();
    return { provider: provider(), model: $('personal-model').value,
      local_endpoint: needs.endpoint && endpoint !== '' ? endpoint : null };
  }

  // The model list: the models discovery gave, or the saved one until then.
  function showModels(models, chosen) {
    const select = $('personal-model');
    const ids = models.map((m) => m.id);
    if (chosen && !ids.includes(chosen)) ids.unshift(chosen);
    select.replaceChildren(...(ids.length ? ids.map((id) => el('option', { value: id, text: id }))
      : [el('option', { value: '', text: 'Test and list models first' })]));
    if (chosen) select.value = chosen;
  }

  // The fields of the chosen provider: an endpoint only for local servers, a key only where one
  // may be given.
  function showProvider() {
    const needs = PROVIDERS[provider()] || {};
    $('personal-endpoint-field').hidden = !needs.endpoint;
    $('personal-endpoint').placeholder = needs.endpoint ? `${needs.endpoint} (default)` : '';
    $('personal-key-fields').hidden = !needs.key;
    $('personal-secret').placeholder = needs.key === 'required' ? 'Required' : 'Optional';
    const saved = remembered()[provider()];
    $('personal-endpoint').value = saved && saved.local_endpoint ? saved.local_endpoint : '';
    showModels([], saved ? saved.model : '');
  }

  function showConnection(status) {
    personal.connection = status;
    const line = $('personal-connection');
    if (!status) {
      line.textContent = NO_CONNECTION;
      flow.reset('connection');
      return;
    }
    const c = status.configuration;
    line.replaceChildren(el('strong', { text: `${c.provider}${c.model ? ' · ' + c.model : ''}` }),
      c.local_endpoint ? ` at ${c.local_endpoint}` : '',
      status.credential_saved ? ' · key saved in the system keyring' : '',
      '. ', STATES[status.state] || `State: ${status.state}.`,
      status.message ? el('span', { class: 'muted', text: ' ' + status.message }) : '');
    flow.done('connection', c.provider + '.');
    if (c.model && status.state !== 'model_required' && status.state !== 'not_configured') {
      flow.done('model', c.model + '.');
    } else {
      flow.reset('model');
    }
    remember({ provider: c.provider, model: c.model, local_endpoint: c.local_endpoint });
    if (c.model) showModels([...$('personal-model').options].filter((o) => o.value).map((o) => ({ id: o.value })), c.model);
  }

  function forgetRequest(text) {
    personal.request = null;
    clearInterval(personal.timer);
    $('personal-lifetime').textContent = text;
  }
  function showLifetime() {
    const left = Math.max(0, Math.ceil((personal.expires - Date.now()) / 1000));
    $('personal-lifetime').textContent = left > 0 ? `The preview can be sent for ${count(left, 'more second')}.`
      : 'The preview expired; preview again.';
    if (left === 0) {
      forgetRequest($('personal-lifetime').textContent);
      flow.reset('preview');
    }
  }

  // Exactly what would be sent, and where.
  function showPrompt(r) {
    personal.prompt = r;
    $('personal-prompt').replaceChildren(
      el('p', {}, 'To ', el('strong', { text: `${r.provider} · ${r.model}` }), ` at ${r.destination}. `,
        'The terminal\'s output in it is redacted; this is exactly what Send sends:'),
      el('p', { class: 'exact-head', text: 'Instructions' }),
      el('pre', { class: 'evidence-text', text: r.instructions }),
      el('p', { class: 'exact-head', text: 'Prompt' }),
      el('pre', { class: 'evidence-text exact', text: r.text }),
      ...gapLines(r.text));
  }

  function showAnswer(response) {
    personal.answer = response;
    $('personal-answer').replaceChildren(
      el('p', { class: 'muted' }, `Answer from ${response.provider} · ${response.model}, ` +
        `which took ${duration(response.latency_ms)} to answer:`),
      el('pre', { id: 'personal-answer-text', class: 'answer', text: response.text }),
      response.may_be_incomplete ? el('p', { id: 'personal-answer-incomplete', text: 'The client was still ' +
        'writing when its output was last read, so this answer may be incomplete.' }) : '');
  }

  // The connection's line keeps the room of the longest thing it says, so saving or reading a
  // connection moves nothing under it.
  keepRoom($('personal-connection'), [
    NO_CONNECTION,
    ...Object.values(STATES).map((state) => 'lmstudio · qwen2.5-coder-14b-instruct at ' +
      'http://127.0.0.1:11434/v1 · key saved in the system keyring. ' + state),
  ]);

  function on(id, name, body) {
    $(id).addEventListener('click', () => {
      act(name, S, body);
    });
  }

  // ---- Personal AI ----------------------------------------------------------------------------
  on('personal-select', 'personalSelect', async () => {
    const r = await ask({ kind: 'select' });
    personal.selected = page.attachmentId();
    flow.done('terminal');
    say(S, 'This terminal has the assistant.');
    readStatus().catch(() => {});
    return r;
  });
  async function readStatus() {
    const r = await ask({ kind: 'status', provider: provider() });
    showConnection(r.connection);
    return r;
  }
  on('personal-read', 'personalStatus', async () => {
    const r = await readStatus();
    say(S, r.connection ? 'Connection read.' : 'No saved connection for this provider.');
    return r;
  });
  // Saves the provider with what its fields hold (a key typed is kept in the system keyring,
  // never on the page).
  async function save() {
    const action = { kind: 'save', configuration: configuration(),
      forget: $('personal-forget').checked };
    const secret = $('personal-secret').value;
    if (secret !== '') action.secret = secret;
    $('personal-secret').value = '';
    $('personal-forget').checked = false;
    forgetRequest('');
    const r = await ask(action);
    showConnection(r);
    return r;
  }
  // Whether the fields ask for what no saved connection of this provider has yet: none loaded,
  // another endpoint, a key typed or one to forget.
  function unsaved() {
    const c = personal.connection && personal.connection.configuration;
    return !c || c.provider !== provider() ||
      (c.local_endpoint ?? null) !== configuration().local_endpoint ||
      $('personal-secret').value !== '' || $('personal-forget').checked;
  }
  on('personal-save', 'personalSave', async () => {
    const r = await save();
    say(S, 'Connection saved.');
    return r;
  });
  on('personal-restore', 'personalRestore', async () => {
    forgetRequest('');
    const r = await ask({ kind: 'restore', configuration: configuration() });
    showConnection(r);
    say(S, 'Connection restored.');
    return r;
  });
  on('personal-remove', 'personalRemove', async () => {
    forgetRequest('');
    const r = await ask({ kind: 'remove', provider: provider() });
    showConnection(null);
    say(S, 'Connection removed.');
    return r;
  });
  // The application asks only a saved connection for its models, so settings no connection has
  // yet are saved first (with the model chosen so far, none at first): choosing the model from
  // the list then takes one Save.
  on('personal-discover', 'personalDiscover', async () => {
    forgetRequest('');
    const saved = unsaved() ? await save() : null;
    const r = await ask({ kind: 'discover', provider: provider() });
    const chosen = $('personal-model').value;
    showModels(r.models, chosen || (r.models[0] && r.models[0].id));
    const ready = flow.isDone('model') && chosen === $('personal-model').value;
    say(S, (saved ? 'Connection saved; it answers: ' : 'The connection answers: ') +
      `${count(r.models.length, 'model')} available.` + (ready ? '' : ' Choose one and press Save.'));
    return r;
  });
  on('personal-preview', 'personalPreview', async () => {
    forgetRequest('');
    $('personal-answer').replaceChildren();
    $('personal-prompt').replaceChildren();
    personal.prompt = null;
    personal.answer = null;
    const question = $('personal-question').value;
    if (!question.trim()) throw 'Write a question first.';
    const r = await ask({ kind: 'preview', provider: provider(), question });
    personal.request = r.request_id;
    personal.question = question;
    personal.expires = Date.now() + r.lifetime_seconds * 1000;
    personal.timer = setInterval(showLifetime, TICK_MS);
    showLifetime();
    showPrompt(r);
    personal.answer = null;
    flow.done('preview');
    say(S, 'Read the exact prompt below, then press Send.');
    return r;
  });
  on('personal-send', 'personalSend', async () => {
    if (!personal.request) throw 'Prepare a preview first.';
    say(S, 'Sending…');
    const r = await ask({ kind: 'send', request_id: personal.request });
    const { response } = r;
    showAnswer(response);
    forgetRequest('Sent; preview again to ask again.');
    flow.done('send');
    // A question handed over from the AI context has its answer now.
    if (personal.handed && personal.handed.question === personal.question) personal.handed.answered();
    say(S, `Answer received from ${response.provider} · ${response.model}.`);
    return r;
  });
  on('personal-freshness', 'personalFreshness', async () => {
    if (!personal.request) throw 'Prepare a preview first.';
    const r = await ask({ kind: 'freshness', request_id: personal.request });
    say(S, r.new_output_available ? 'The terminal printed more since the capture; preview again to include it.'
      : 'No new output since the capture.');
    return r;
  });
  on('personal-cancel', 'personalCancel', async () => {
    const r = await ask({ kind: 'cancel' });
    forgetRequest('Cancelled.');
    flow.reset('preview');
    say(S, 'Cancelled.');
    return r;
  });
  on('personal-copy', 'personalCopy', async () => {
    const answer = $('personal-answer-text');
    if (!answer) throw 'No answer yet.';
    if (!await copyText(answer.textContent)) throw 'The answer could not be copied.';
    say(S, 'Answer copied.');
    return true;
  });

  $('personal-provider').addEventListener('change', () => {
    showProvider();
    flow.reset('connection');
    forgetRequest('');
    if (flow.isDone('terminal')) readStatus().catch(() => {});
  });

  // A new terminal needs the assistant given to it again.
  page.on('terminal', (session) => {
    if (session && session.attachmentId === personal.selected) return;
    flow.reset('terminal');
    forgetRequest('');
  });
  page.on('account', () => showProvider());
  showProvider();

  // The terminal on screen, when it has the assistant.
  const selectedSession = () => {
    const t = page.state.terminal;
    return t && !t.closed && t.attachmentId === personal.selected ? t.reference.session_id : null;
  };

  // What the panel showed, back after About: the provider and its connection, the models
  // listed, the question, and the prompt sent with its answer. The terminal is the same one,
  // attached anew by this page: the assistant it had is given to it again (as Use this terminal
  // does). A preview not sent yet was made for the terminal as the page before had it and
  // cannot be sent from this one; the panel says so.
  let reselect = false;
  let unsent = false;
  page.keeper('personalAi', {
    save: () => ({
      provider: provider(), endpoint: $('personal-endpoint').value,
      models: [...$('personal-model').options].filter((o) => o.value).map((o) => o.value),
      model: $('personal-model').value, connection: personal.connection ?? null,
      question: $('personal-question').value, prompt: personal.answer ? personal.prompt : null,
      answer: personal.answer ?? null, flow: flow.saved(), lines: page.lines([S]),
      selectedSession: selectedSession(), unsent: Boolean(personal.request),
    }),
    restore(kept) {
      const terminal = page.state.terminal;
      reselect = Boolean(kept.selectedSession) && Boolean(terminal) && !terminal.closed &&
        terminal.reference.session_id === kept.selectedSession;
      unsent = kept.unsent === true;
      $('personal-provider').value = kept.provider;
      showProvider();
      $('personal-endpoint').value = kept.endpoint;
      showModels(kept.models.map((id) => ({ id })), kept.model);
      if (kept.connection) showConnection(kept.connection);
      $('personal-question').value = kept.question;
      if (kept.prompt) showPrompt(kept.prompt);
      if (kept.answer) showAnswer(kept.answer);
      flow.restore(kept.flow);
      if (personal.selected !== page.state.terminal?.attachmentId) flow.undo('terminal');
      page.showLines(kept.lines);
    },
  });
  page.on('restored', () => {
    if (unsent) {
      unsent = false;
      $('personal-prompt').replaceChildren();
      personal.prompt = null;
      forgetRequest('The preview was not sent before the page was left; preview again.');
      flow.reset('preview');
    }
    if (!reselect) return;
    reselect = false;
    act('personalReselect', null, async () => {
      try {
        const r = await ask({ kind: 'select' });
        personal.selected = page.attachmentId();
        flow.done('terminal');
        return r;
      } catch (e) {
        flow.undo('terminal');
        say(S, String(e), false);
        throw e;
      }
    });
  });

  return {
    // Takes a question from elsewhere on the page (the AI context) and takes the person where
    // it goes, as the button that hands it over says: the question once a connection with a
    // model is ready, otherwise the top of the panel where the connection is made.
    ask(question, answered) {
      $('personal-question').value = question;
      personal.handed = { question, answered };
      const ready = ['terminal', 'connection', 'model'].every((id) => flow.isDone(id));
      (ready ? $('personal-question').closest('label') : $('personal-ai-panel'))
        .scrollIntoView({ block: 'start' });
      say(S, 'Your question is here.');
    },
  };
}
