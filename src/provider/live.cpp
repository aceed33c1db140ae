// Schema-2 answers of the live diagnosis protocol: findings and copy-only suggestions, each bound
// to quotes of the single terminal-output source. The suggestions are data for a person to copy;
// nothing here or after it runs them.
#include <utility>

#include "core/record.h"
#include "provider/protocol.h"
#include "provider/protocol_internal.h"

namespace terminal_provider::protocol::live {

namespace rec = core::record;
using core::json::Value;

namespace {

// A suggestion as the model wrote it: kind is still free text and the citations are unproven until
// resolve checks them against the payload.
struct Suggestion {
  std::string kind;
  std::string text;
  std::string rationale;
  std::vector<Quote> citations;
};
struct LiveAnswer {
  std::uint8_t schema_version = 0;
  std::vector<detail::Finding> findings;
  std::vector<Suggestion> copy_only_suggestions;
};

core::Result<Suggestion> read_suggestion(const Value& v) {
  rec::Reader r(v, "struct Suggestion", {"kind", "text", "rationale", "citations"});
  // The reads return plain values, so a missing or mistyped field shows up only in the result of
  // finish; s must not be used before that.
  Suggestion s{.kind = r.string("kind"),
               .text = r.string("text"),
               .rationale = r.string("rationale"),
               .citations = r.required("citations", rec::list_of(detail::read_quote))};
  return r.finish(std::move(s));
}

core::Result<LiveAnswer> read_live_answer(const Value& v) {
  rec::Reader r(v, "struct LiveAnswer", {"schema_version", "findings", "copy_only_suggestions"});
  LiveAnswer a{
      .schema_version = r.required("schema_version", rec::as_u8),
      .findings = r.required("findings", rec::list_of(detail::read_finding)),
      .copy_only_suggestions = r.required("copy_only_suggestions", rec::list_of(read_suggestion))};
  return r.finish(std::move(a));
}

}  // namespace

core::Result<ResolvedResponse> resolve(std::string_view model_id,
                                       std::optional<std::string> provider,
                                       std::string_view answer_text,
                                       std::string_view payload_text) {
  // The size is checked before any parsing, so an oversized answer costs no further work.
  if (answer_text.empty() || answer_text.size() > kMaxContent)
    return core::fail("AI response exceeds its bound or is empty.");
  // The payload is validated again here because findings and suggestions are both resolved against
  // it.
  const Payload sent = QS_TRY(validate_payload(payload_text));
  auto value = core::json::parse(answer_text);
  if (!value) return core::fail("AI live output schema invalid.");
  auto answer = read_live_answer(*value);
  // The parsed tree is wiped before the result is tested, so its strings are cleared whether or
  // not the answer fitted the schema. The answer holds its own copies.
  detail::wipe_strings(*value);
  if (!answer) return core::fail("AI live output schema invalid.");
  // Exactly 16 findings and 8 suggestions still pass, and so do empty lists.
  if (answer->schema_version != 2 || answer->findings.size() > 16 ||
      answer->copy_only_suggestions.size() > 8)
    return core::fail("AI live diagnosis version or count invalid.");

  ResolvedResponse out;
  out.findings = QS_TRY(detail::resolve_findings(sent, answer->findings));
  std::vector<ResolvedCopySuggestion> suggestions;
  for (Suggestion& s : answer->copy_only_suggestions) {
    // One bad suggestion refuses the whole answer, so the caller never gets a partial list.
    if ((s.kind != "command" && s.kind != "text") || !text(s.text, 4'096) ||
        !text(s.rationale, 4'096))
      return core::fail("AI copy-only suggestion invalid.");
    // Citations are resolved before the strings are moved out of s, and a failing quote ends the
    // call here.
    auto citations = QS_TRY(quotes(sent, s.citations));
    suggestions.push_back(ResolvedCopySuggestion{.kind = std::move(s.kind),
                                                 .text = std::move(s.text),
                                                 .rationale = std::move(s.rationale),
                                                 .citations = std::move(citations)});
  }
  // The answer format has no model field, so both names are the caller's model_id; the provider is
  // likewise passed through from the caller.
  out.requested_model = std::string(model_id);
  out.reported_model = std::string(model_id);
  out.reported_provider = std::move(provider);
  out.copy_only_suggestions = std::move(suggestions);
  out.schema_version = 2;
  return out;
}

}  // namespace terminal_provider::protocol::live
