// AI: questions about the terminal on screen. The AI context (evidence gathered from this
// terminal, a redacted context built and bound to the workspace's provider, one question
// reviewed, acknowledged and checked against the policy) and Personal AI (the person's own
// provider, which sends the exact prompt it previews and shows the answer). Each part is a
// module of ai/.
import { installContextPanel } from './ai/context.js';
import { installPersonalAi } from './ai/personal.js';

let context = null;

export const area = {
  id: 'ai',
  label: 'AI',
  markup: `
    <section class="card" id="context-panel">
      <h3>AI context</h3>
      <p class="muted">Ask the workspace's AI provider about this terminal's output. You read the
        redacted evidence and the exact request before you acknowledge it.</p>
      <ol id="context-flow" class="flow" aria-label="AI context"></ol>
      <div id="context-note" class="note">
        <p id="context-flow-next" class="next"></p>
        <p id="context-status" class="status muted" role="status"></p>
      </div>

      <h4>Evidence</h4>
      <div class="row">
        <button type="button" id="context-recent">Use this terminal's output</button>
        <button type="button" id="context-command-ranges" class="quiet">Command ranges</button>
        <button type="button" id="context-documents" class="quiet">Pinned documents</button>
        <button type="button" id="context-pin" class="quiet">Pin document</button>
        <button type="button" id="context-clear" class="quiet">Clear</button>
      </div>
      <div id="context-commands" class="room"></div>
      <div id="context-sources" class="room"></div>

      <h4>Redacted context</h4>
      <div class="row">
        <button type="button" id="context-build">Build context</button>
        <span id="context-id" class="muted">—</span>
      </div>
      <div id="context-preview" class="room"></div>

      <h4>Provider</h4>
      <div class="row fill">
        <select id="context-provider" aria-label="Workspace AI provider"></select>
        <button type="button" id="context-prepare">Prepare for provider</button>
      </div>

      <h4>Question</h4>
      <textarea id="context-question" class="question" rows="3" aria-label="Question">Why did the last command fail?</textarea>
      <div class="row">
        <button type="button" id="context-review">Review</button>
      </div>
      <p id="context-lifetime" class="muted lifetime"></p>
      <div id="context-request" class="room"></div>

      <h4>Acknowledge and check</h4>
      <div class="row">
        <button type="button" id="context-acknowledge">Acknowledge</button>
        <button type="button" id="context-policy">Check policy</button>
        <button type="button" id="context-cancel" class="quiet">Cancel request</button>
      </div>
      <dl id="context-outcome" class="facts"></dl>

      <h4>Answer</h4>
      <p id="context-answer-way"></p>
      <div class="row">
        <button type="button" id="context-ask-personal">Ask with Personal AI</button>
        <button type="button" id="context-open-local" hidden>Open Local AI</button>
      </div>
      <div id="context-answer" class="room"></div>
      <div class="row">
        <button type="button" id="context-consent-read" class="quiet">Read consent</button>
        <button type="button" id="context-consent-revoke" class="quiet">Revoke consent</button>
        <button type="button" id="context-result" class="quiet">Read result</button>
        <button type="button" id="context-proposal" class="quiet">Prepare proposal</button>
      </div>
    </section>
    <section class="card" id="personal-ai-panel">
      <h3>Personal AI</h3>
      <p class="muted">Ask a provider of your own about this terminal's recent output. The exact
        prompt is shown before it is sent; the answer is text to read, nothing in it is run.</p>
      <ol id="personal-flow" class="flow" aria-label="Personal AI"></ol>
      <div id="personal-note" class="note">
        <p id="personal-flow-next" class="next"></p>
        <p id="personal-status" class="status muted" role="status"></p>
      </div>
      <div class="row">
        <button type="button" id="personal-select">Use this terminal</button>
      </div>
      <div class="fields">
        <label>Provider
          <select id="personal-provider">
            <option value="ollama">Ollama (this computer)</option>
            <option value="lmstudio">LM Studio (this computer)</option>
            <option value="openai">OpenAI</option>
            <option value="anthropic">Anthropic</option>
            <option value="xai">xAI</option>
            <option value="codex">Codex (your client)</option>
            <option value="grok">Grok (your client)</option>
          </select>
        </label>
        <label id="personal-endpoint-field">Local endpoint
          <input id="personal-endpoint" spellcheck="false" autocomplete="off">
        </label>
        <div id="personal-key-fields" class="fields-wide">
          <label>API key (left empty, a saved one is kept)
            <input id="personal-secret" type="password" autocomplete="off">
          </label>
          <label class="check"><input type="checkbox" id="personal-forget"> Forget the saved key</label>
        </div>
        <label>Model
          <select id="personal-model"></select>
        </label>
      </div>
      <div class="row">
        <button type="button" id="personal-save">Save</button>
        <button type="button" id="personal-discover">Test and list models</button>
        <button type="button" id="personal-read" class="quiet">Status</button>
        <button type="button" id="personal-restore" class="quiet">Restore</button>
        <button type="button" id="personal-remove" class="quiet">Remove</button>
      </div>
      <p id="personal-connection" class="muted"></p>
      <label>Question
        <textarea id="personal-question" class="question" rows="3">What went wrong here?</textarea>
      </label>
      <div class="row">
        <button type="button" id="personal-preview">Preview</button>
      </div>
      <p id="personal-lifetime" class="muted lifetime"></p>
      <div id="personal-prompt" class="room"></div>
      <div class="row">
        <button type="button" id="personal-send">Send</button>
        <button type="button" id="personal-freshness" class="quiet">New output?</button>
        <button type="button" id="personal-cancel" class="quiet">Cancel</button>
        <button type="button" id="personal-copy" class="quiet">Copy answer</button>
      </div>
      <div id="personal-answer" class="room"></div>
    </section>`,
  install(page, shell) {
    const personal = installPersonalAi(page);
    context = installContextPanel(page, shell, personal);
  },
  shown() {
    if (context) context.shown();
  },
};
