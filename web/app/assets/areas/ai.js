// AI: the AI context of the terminal on screen (evidence gathered, a redacted context built and
// bound to the workspace's provider, one question reviewed, acknowledged, checked against the
// policy, its result read) and Personal AI (the person's own provider). Each part is a module
// of ai/.
import { installContextPanel } from './ai/context.js';
import { installPersonalAi } from './ai/personal.js';

export const area = {
  id: 'ai',
  label: 'AI',
  markup: `
    <section class="card" id="context-panel">
      <h3>AI context</h3>
      <div class="row">
        <button type="button" id="context-recent">Use recent output</button>
        <button type="button" id="context-command-ranges" class="quiet">Command ranges</button>
        <button type="button" id="context-documents" class="quiet">Pinned documents</button>
        <button type="button" id="context-pin" class="quiet">Pin document</button>
        <button type="button" id="context-clear" class="quiet">Clear</button>
      </div>
      <ul id="context-commands" class="facts"></ul>
      <ul id="context-sources" class="facts"></ul>
      <div class="row">
        <button type="button" id="context-build">Build context</button>
        <button type="button" id="context-prepare">Prepare for provider</button>
        <span id="context-id" class="muted">—</span>
      </div>
      <div id="context-preview" class="facts"></div>
      <div class="row fill">
        <input id="context-question" aria-label="Question" value="Why did the last command fail?">
        <button type="button" id="context-review">Review</button>
        <span id="context-lifetime" class="muted">—</span>
      </div>
      <pre id="context-request" class="facts">—</pre>
      <div class="row">
        <button type="button" id="context-cancel" class="quiet">Cancel</button>
        <button type="button" id="context-acknowledge">Acknowledge</button>
        <button type="button" id="context-consent-read" class="quiet">Read consent</button>
        <button type="button" id="context-consent-revoke" class="quiet">Revoke consent</button>
        <button type="button" id="context-policy">Check policy</button>
        <button type="button" id="context-result" class="quiet">Read result</button>
        <button type="button" id="context-proposal" class="quiet">Prepare proposal</button>
      </div>
      <pre id="context-outcome" class="facts">—</pre>
      <p id="context-status" class="status muted"></p>
    </section>
    <section class="card" id="personal-ai-panel">
      <h3>Personal AI</h3>
      <div class="row fill">
        <select id="personal-provider" aria-label="Personal provider">
          <option>ollama</option><option>lmstudio</option><option>openai</option>
          <option>anthropic</option><option>xai</option><option>codex</option><option>grok</option>
        </select>
        <input id="personal-model" list="personal-models" aria-label="Model" placeholder="exact model">
        <datalist id="personal-models"></datalist>
        <input id="personal-endpoint" aria-label="Local endpoint" placeholder="loopback endpoint (optional)">
      </div>
      <div class="row fill">
        <input id="personal-secret" type="password" autocomplete="off" aria-label="API key" placeholder="API key (kept if empty)">
        <label><input type="checkbox" id="personal-forget"> Forget key</label>
      </div>
      <div class="row">
        <button type="button" id="personal-select">Use this terminal</button>
        <button type="button" id="personal-read" class="quiet">Status</button>
        <button type="button" id="personal-save">Save</button>
        <button type="button" id="personal-restore" class="quiet">Restore</button>
        <button type="button" id="personal-remove" class="quiet">Remove</button>
        <button type="button" id="personal-discover">Test and list models</button>
        <span id="personal-connection" class="muted">—</span>
      </div>
      <div class="row fill">
        <input id="personal-question" aria-label="Personal question" value="What went wrong here?">
        <button type="button" id="personal-preview">Preview</button>
        <span id="personal-lifetime" class="muted">—</span>
      </div>
      <pre id="personal-prompt" class="facts">—</pre>
      <div class="row">
        <button type="button" id="personal-send">Send</button>
        <button type="button" id="personal-freshness" class="quiet">New output?</button>
        <button type="button" id="personal-cancel" class="quiet">Cancel</button>
        <button type="button" id="personal-copy" class="quiet">Copy answer</button>
      </div>
      <pre id="personal-answer" class="facts">—</pre>
      <p id="personal-status" class="status muted"></p>
    </section>`,
  install(page) {
    installContextPanel(page);
    installPersonalAi(page);
  },
};
