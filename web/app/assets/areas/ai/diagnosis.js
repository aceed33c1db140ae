// A completed diagnosis (the bound, copy-only answer of a model) as a person reads it: what the
// model found, each finding with the evidence it quotes, and its suggestions as text to copy.
// Nothing in it is run or sent to a terminal.
//
//   out.replaceChildren(diagnosisView(candidate));
import { count, el, idElement } from '../../present.js';

export function diagnosisView(candidate) {
  const findings = candidate.findings || [];
  const suggestions = candidate.copy_only_suggestions || [];
  const draft = candidate.proposal_draft;
  const model = candidate.reported_model || candidate.requested_model;
  const quotes = (citations) => (citations || []).map((c) => el('blockquote', { class: 'quote', text: c.quote }));
  return el('div', { class: 'diagnosis' },
    el('p', {}, `The model${model ? ` ${model}` : ''} answered with ${count(findings.length, 'finding')}` +
      (suggestions.length ? ` and ${count(suggestions.length, 'suggestion')}` : '') +
      '. It is text to read and copy; nothing in it is run.'),
    findings.length ? el('ol', { class: 'findings' }, findings.map((f) => el('li', {},
      el('p', { class: 'finding', text: f.summary }), quotes(f.citations)))) : null,
    suggestions.length ? el('ul', { class: 'suggestions' }, suggestions.map((s) => el('li', {},
      el('p', { class: 'muted', text: `${s.kind === 'command' ? 'Command' : 'Text'}: ${s.rationale}` }),
      el('span', { class: 'suggestion' }, idElement(s.text, { label: 'suggestion' }))))) : null,
    draft ? el('p', {}, 'Draft: ', el('code', { text: draft.literal }), ` — ${draft.rationale}`) : null);
}

// A selected provider profile (its one model) as "provider · model", or '' when there is none.
export function destinationName(selected) {
  const profile = selected && selected.profile;
  if (!profile || !profile.provider_id) return '';
  const model = profile.models && profile.models[0] ? profile.models[0].model_id : '';
  return model ? `${profile.provider_id} · ${model}` : profile.provider_id;
}
