/*
 * Builds the chat-completion request for a diagnosis, previews it, and turns the reply into
 * findings whose quotes are tied to byte ranges of the evidence. On the way out,
 * `prepare_request_for` checks selection, payload and contract, writes the JSON by hand and hashes
 * it; `preview_request_for` wraps that result for display. On the way back,
 * `decode_completion_for` checks the envelope and hands the message content to `resolve_for`,
 * which parses the payload text again and looks up the quotes in it. Both directions therefore
 * need the same payload text. The functions share no mutable state and pass everything through
 * arguments and results.
 */
#include "provider/protocol.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "core/json_zeroing.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "provider/protocol_contracts.h"
#include "provider/protocol_internal.h"

namespace terminal_provider {

namespace rec = core::record;
using core::json::Value;

namespace {
// `ProtocolContract::read` compares these names with the contract's own `protocol` member, so
// changing a name here without the stored contract makes `load` fail and stops request building.
constexpr std::string_view kDiagnosisName = "orvex-openai-diagnosis-1";
constexpr std::string_view kLiveName = "orvex-openai-live-diagnosis-2";
}  // namespace

core::Result<DiagnosisProtocol> DiagnosisProtocol::from_name(std::string_view name) {
  if (name == kDiagnosisName) return DiagnosisProtocol(Diagnosis);
  if (name == kLiveName) return DiagnosisProtocol(LiveDiagnosis);
  return core::fail(std::string(protocol::kUnknownProtocol));
}

std::string_view DiagnosisProtocol::name() const {
  return kind_ == Diagnosis ? kDiagnosisName : kLiveName;
}

std::string_view DiagnosisProtocol::contract_text() const {
  return kind_ == Diagnosis ? protocol::kDiagnosisContract : protocol::kLiveDiagnosisContract;
}

namespace protocol {

namespace detail {

// Recurses through array elements and object member values, overwriting strings in place. Numbers,
// booleans and null hold no text and are passed over. Anything still pointing into the tree sees
// wiped strings afterwards, so copy out first.
void wipe_strings(Value& value) {
  if (value.is_string()) {
    core::wipe(value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) wipe_strings(item);
  }
}

// Covers the Unicode White_Space code points. Zero-width characters such as U+200B are not among
// them, so a text made of those counts as visible.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// An empty string is blank, because the loop finds no character to object to.
bool blank(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size()) {
    const auto cp = core::utf8::next_code_point(value, i);
    if (!cp) return false;  // not text at all: not blank, and refused elsewhere
    if (!is_white_space(*cp)) return false;
  }
  return true;
}

}  // namespace detail

// ---- Contracts ----------------------------------------------------------------------------

core::Result<ProtocolContract> ProtocolContract::read(DiagnosisProtocol protocol,
                                                      std::string_view text) {
  auto value = QS_TRY(core::json::parse(text));
  rec::Reader r(value, "struct ProtocolContract",
                {"schema_version", "protocol", "system_prompt", "response_schema"});
  ProtocolContract contract{.schema_version = r.required("schema_version", rec::as_u8),
                            .protocol = r.string("protocol"),
                            .system_prompt = r.string("system_prompt"),
                            .response_schema = r.value("response_schema")};
  // The field reads above report no error themselves; a missing or mistyped member surfaces here.
  // The checks on the values must therefore stay below this line.
  QS_TRY(r.finish());
  if (contract.protocol != protocol.name()) return core::fail("contract names another protocol");
  if (contract.schema_version != protocol.schema_version())
    return core::fail("contract schema version differs");
  if (contract.system_prompt.empty() || contract.system_prompt.size() > 8'192)
    return core::fail("contract system prompt out of bounds");
  if (!contract.response_schema.is_object()) return core::fail("contract schema is no object");
  return contract;
}

core::Result<ProtocolContract> ProtocolContract::load(DiagnosisProtocol protocol) {
  return read(protocol, protocol.contract_text());
}

// ---- Payload ------------------------------------------------------------------------------

namespace {

// Copies the string into a wiped buffer, so the parsed tree can be cleared while the copy lives
// on.
core::Result<core::SecretString> secret_string(const Value& v) {
  if (!v.is_string()) return core::fail(rec::invalid_type(v, "a string"));
  const auto& s = v.get_ref<const std::string&>();
  return core::SecretString(s.begin(), s.end());
}

core::Result<Source> read_source(const Value& v) {
  rec::Reader r(v, "struct Source", {"source_id", "text"});
  Source source{.source_id = r.string("source_id"), .text = r.required("text", secret_string)};
  return r.finish(std::move(source));
}

core::Result<Payload> read_payload_value(const Value& v) {
  rec::Reader r(v, "struct Payload", {"question", "evidence"});
  Payload p{.question = r.required("question", secret_string),
            .evidence = r.required("evidence", rec::list_of(read_source))};
  return r.finish(std::move(p));
}

}  // namespace

// The result holds its own copies, so the tree is wiped before returning, whether the reader
// accepted it or not. Unlike `payload`, this passes the parser's or reader's own error on.
core::Result<Payload> read_payload(std::string_view text) {
  auto value = core::json::parse(text);
  if (!value) return std::unexpected(value.error());
  auto read = read_payload_value(*value);
  detail::wipe_strings(*value);
  return read;
}

// Checks run from cheap to detailed: raw size, JSON syntax, structure, then content. Syntax and
// structure faults share one fixed sentence, so the caller doesn't see the parser's or reader's
// wording.
core::Result<Payload> payload(std::string_view text) {
  if (text.empty() || text.size() > kMaxPayload) return core::fail(std::string(kPayloadBound));
  auto value = core::json::parse(text);
  if (!value) return core::fail(std::string(kPayloadSchema));
  auto read = read_payload_value(*value);
  // Comes before the check on `read` so that a refused payload is wiped from the tree as well.
  detail::wipe_strings(*value);
  if (!read) return core::fail(std::string(kPayloadSchema));
  Payload& p = *read;
  bool ok = !detail::blank(p.question) && p.question.size() <= kMaxQuestion &&
            !p.evidence.empty() && p.evidence.size() <= kMaxSources;
  // Ids must count up from 1 without gaps: in a list "source:1", "source:3", the second entry
  // fails at i = 1, where "source:2" is expected. This also rules out duplicate ids, so `quotes`
  // can stop at the first match.
  for (std::size_t i = 0; ok && i < p.evidence.size(); ++i) {
    const std::string expected = "source:" + std::to_string(i + 1);
    ok = p.evidence[i].source_id == expected && !p.evidence[i].text.empty();
  }
  if (!ok) return core::fail(std::string(kSourceSelection));
  return std::move(*read);
}

namespace live {
core::Result<Payload> validate_payload(std::string_view text) {
  auto p = QS_TRY(payload(text));
  // `payload` has already refused empty evidence, so the list holds at least one source when its
  // size is tested. The 32,768 limit counts bytes of the decoded text, not of its JSON form.
  if (p.evidence.size() != 1 || p.evidence.front().text.size() > kMaxLiveSource)
    return core::fail(std::string(kLiveSource));
  return p;
}
}  // namespace live

// ---- Request body -------------------------------------------------------------------------

std::string digest(std::string_view bytes) { return core::sha256_hex(bytes); }

// The first failing check decides the outcome, so the order is part of the behaviour: a request
// with both a wrong capability and a bad payload reports `capability`. The size check comes last
// because it needs the finished body.
std::expected<RequestPlan, BuildOutcome> prepare_request_for(DiagnosisProtocol protocol,
                                                             const SelectedProfile& selection,
                                                             std::string_view payload_text,
                                                             bool stream,
                                                             std::uint64_t wire_limit) {
  using Code = BuildOutcome::Code;
  // The byte count stays 0 for all outcomes but `budget`.
  auto outcome = [](Code code, std::uint64_t bytes = 0) {
    return std::unexpected(BuildOutcome{.code = code, .required_bytes = bytes});
  };
  if (!SelectedProfile::valid(selection) || wire_limit < 1 || wire_limit > kMaxWireLimit)
    return outcome(Code::invalid);
  const Profile& profile = selection.profile;
  const Model& model = profile.models.front();
  const Capabilities& caps = model.capabilities;
  // JSON output is needed even when streaming, since the body asks for a json_schema response
  // either way. The selected capability must also agree with the flag: `stream` set to true with a
  // selection of "json" is refused even if the model supports both.
  if (!caps.json || (stream && !caps.stream) ||
      selection.capability != (stream ? "stream" : "json"))
    return outcome(Code::capability);
  // Only the verdict is kept. The parsed payload is dropped, and the original `payload_text` goes
  // into the body, so the spacing and key order the caller wrote are what the model receives.
  const bool payload_ok = protocol == DiagnosisProtocol::Diagnosis
                              ? payload(payload_text).has_value()
                              : live::validate_payload(payload_text).has_value();
  if (!payload_ok) return outcome(Code::payload_refused);
  auto contract = ProtocolContract::load(protocol);
  if (!contract) return outcome(Code::contract);
  const bool router = profile.kind == "openrouter";
  // The slug is tested for presence before it is dereferenced; the router block further down
  // relies on this check when it reads the optional again.
  if (router && !(model.router_endpoint_slug && valid_router_pin(*model.router_endpoint_slug)))
    return outcome(Code::router_pin);

  // Written by hand rather than through a Value: the payload text is evidence and must only
  // ever sit in wiped buffers, and the key order is fixed here once.
  core::SecretString body;
  // Leaves 4,096 bytes for the fixed keys, the schema and escapes. It is an estimate, not a limit:
  // a larger body makes the buffer grow.
  body.reserve(payload_text.size() + contract->system_prompt.size() + 4096);
  bool ok = true;
  // After one failure `ok` stays false and later strings are skipped, while the literal pieces are
  // still appended. The broken body is discarded at the single check near the end.
  auto quoted = [&](std::string_view s) { ok = ok && core::json::append_quoted_strict(body, s); };
  body += "{\"model\":";
  quoted(model.model_id);
  body += ",\"messages\":[{\"role\":\"system\",\"content\":";
  quoted(contract->system_prompt);
  body += "},{\"role\":\"user\",\"content\":";
  // The payload is JSON carried inside a JSON string, so its quotation marks are escaped and the
  // body grows. For example, the 7 bytes {"a":1} take 11: two backslashes and two outer quotes are
  // added.
  quoted(payload_text);
  body += "}],\"n\":1,\"stream\":";
  body += stream ? "true" : "false";
  body += ",\"max_tokens\":";
  body += std::to_string(kMaxTokens);
  body +=
      ",\"response_format\":{\"type\":\"json_schema\",\"json_schema\":{\"name\":"
      "\"orvex_diagnosis\",\"strict\":true,\"schema\":";
  {
    std::string schema = core::json::write(contract->response_schema);
    body += schema;
  }
  // Closes `json_schema` and `response_format`. The outermost object stays open for the optional
  // router block.
  body += "}}";
  // Naming the same slug in both `order` and `only`, with fallbacks off, ties the request to one
  // endpoint instead of letting the router choose another.
  if (router) {
    const std::string& slug = *model.router_endpoint_slug;
    body += ",\"provider\":{\"order\":[";
    quoted(slug);
    body += "],\"only\":[";
    quoted(slug);
    body +=
        "],\"allow_fallbacks\":false,\"require_parameters\":true,\"data_collection\":"
        "\"deny\"}";
  }
  body += "}";
  // Must precede the size check: after an encoding failure the body is incomplete and its length
  // would be a misleading budget figure.
  if (!ok) return outcome(Code::encode);
  // A body exactly as long as the limit passes. The reported length is that of the whole escaped
  // body, which is the smallest limit that would let this request through.
  if (body.size() > wire_limit) return outcome(Code::budget, body.size());

  // Trailing slashes are removed first, so a base ending in v1// still gives v1/chat/completions.
  std::string_view endpoint = profile.endpoint;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  RequestPlan plan;
  plan.request_url = std::string(endpoint) + "/chat/completions";
  // The digest has to be taken before the next line moves the body away.
  plan.body_digest = digest(std::string_view(body.data(), body.size()));
  plan.body = std::move(body);
  return plan;
}

// ---- Preview ------------------------------------------------------------------------------

Value WirePreview::to_json() const {
  // Members and their order are repeated by hand in `write_preview`; a change to either must be
  // made in both, or the two forms of a preview drift apart.
  Value out = Value::object();
  if (state == State::prepared_locally) {
    out["state"] = "prepared_locally";
    out["protocol"] = protocol;
    out["request_url"] = request_url;
    out["model_id"] = model_id;
    out["stream"] = stream;
    out["body"] = body;
    out["body_bytes"] = body_bytes;
    out["body_digest"] = body_digest;
    out["wire_limit_bytes"] = wire_limit_bytes;
  } else {
    out["state"] = "unavailable";
    out["code"] = code;
    out["required_body_bytes"] = required_body_bytes ? Value(*required_body_bytes) : Value(nullptr);
  }
  return out;
}

namespace {
// One template serves both buffer types. For a SecretString the quoting can fail and needs the
// fallback; for a plain string the lossy form is used directly.
template <class Out>
void write_preview(const WirePreview& p, Out& out) {
  auto quoted = [&](std::string_view s) {
    if constexpr (std::is_same_v<Out, core::SecretString>) {
      if (!core::json::append_quoted_strict(out, s)) {
        // Only valid UTF-8 ever reaches a preview (the body was built from a parsed payload);
        // fall back to the lossy form rather than writing a broken string.
        std::string plain;
        core::json::append_quoted(plain, s);
        out.append(plain.begin(), plain.end());
      }
    } else {
      core::json::append_quoted(out, s);
    }
  };
  if (p.state == WirePreview::State::prepared_locally) {
    out += "{\"state\":\"prepared_locally\",\"protocol\":";
    quoted(p.protocol);
    out += ",\"request_url\":";
    quoted(p.request_url);
    out += ",\"model_id\":";
    quoted(p.model_id);
    out += ",\"stream\":";
    out += p.stream ? "true" : "false";
    out += ",\"body\":";
    quoted(p.body);
    out += ",\"body_bytes\":";
    out += std::to_string(p.body_bytes);
    out += ",\"body_digest\":";
    quoted(p.body_digest);
    out += ",\"wire_limit_bytes\":";
    out += std::to_string(p.wire_limit_bytes);
    out += "}";
  } else {
    out += "{\"state\":\"unavailable\",\"code\":";
    quoted(p.code);
    out += ",\"required_body_bytes\":";
    out += p.required_body_bytes ? std::to_string(*p.required_body_bytes) : "null";
    out += "}";
  }
}
}  // namespace

void WirePreview::write(std::string& out) const { write_preview(*this, out); }
void WirePreview::write(core::SecretString& out) const { write_preview(*this, out); }

// A missing capability, a missing router pin and an exceeded budget are conditions to display, so
// they return a successful result whose state stays `unavailable`. The remaining outcomes become
// an error.
core::Result<WirePreview> preview_request_for(DiagnosisProtocol protocol,
                                              const SelectedProfile& selection,
                                              std::string_view payload_text,
                                              std::uint64_t wire_limit) {
  // A capability that is neither "stream" nor "json" counts as not streaming here, and
  // `prepare_request_for` then refuses it as a capability mismatch.
  const bool stream = selection.capability == "stream";
  auto plan = prepare_request_for(protocol, selection, payload_text, stream, wire_limit);
  WirePreview preview;
  if (plan) {
    preview.state = WirePreview::State::prepared_locally;
    preview.protocol = std::string(protocol.name());
    preview.request_url = plan->request_url;
    preview.model_id = selection.profile.models.front().model_id;
    preview.stream = stream;
    preview.body.assign(plan->body.data(), plan->body.size());
    preview.body_bytes = plan->body.size();
    preview.body_digest = plan->body_digest;
    preview.wire_limit_bytes = wire_limit;
    return preview;
  }
  switch (plan.error().code) {
    case BuildOutcome::capability:
      preview.code = "json_capability_unavailable";
      return preview;
    case BuildOutcome::router_pin:
      preview.code = "router_endpoint_pin_required";
      return preview;
    case BuildOutcome::budget:
      preview.code = "wire_budget_exceeded";
      preview.required_body_bytes = plan.error().required_bytes;
      return preview;
    // Covers `invalid`, `payload_refused`, `contract` and `encode`, which the caller can't tell
    // apart from the message.
    default:
      return core::fail(std::string(kPreparationInvalid));
  }
}

// ---- Text checks and the reply's message ------------------------------------------------------

bool text(std::string_view value, std::size_t limit) {
  // The limit counts bytes, so a text of two-byte characters reaches it at half as many
  // characters.
  if (value.size() > limit) return false;
  bool visible = false;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto cp = core::utf8::next_code_point(value, i);
    if (!cp) return false;
    const char32_t c = *cp;
    // Tab and line feed get past this test but don't make the text visible, so a string of just
    // those is refused at the end, as is an empty one.
    if ((c < 0x20 && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F)) return false;
    if (!detail::is_white_space(c)) visible = true;
  }
  return visible;
}

core::Result<Delta> Delta::read(const Value& value) {
  rec::Reader r(value, "struct Delta", Delta::kMembers);
  Delta d;
  d.role = r.optional("role", rec::as_string);
  d.content = r.optional("content", secret_string);
  // Any value other than null counts as present, even an empty one: a reply with "tool_calls": []
  // sets the flag, and `validate` refuses it.
  auto present = [&](std::string_view key) {
    const Value* v = r.raw(key);
    return v != nullptr && !v->is_null();
  };
  d.refusal = present("refusal");
  d.tool_calls = present("tool_calls");
  d.function_call = present("function_call");
  (void)r.raw("reasoning");
  (void)r.raw("reasoning_details");
  return r.finish(std::move(d));
}

// A missing role is accepted here. `decode_completion_for` needs one and tests for it separately.
core::Status Delta::validate(const Delta& delta) {
  if ((delta.role && *delta.role != "assistant") || delta.refusal || delta.tool_calls ||
      delta.function_call)
    return core::fail("AI returned an unsupported role, refusal or tool call.");
  return {};
}

// ---- Citations ----------------------------------------------------------------------------

core::Result<std::vector<ResolvedCitation>> quotes(const Payload& payload,
                                                   const std::vector<Quote>& list) {
  if (list.empty() || list.size() > 8)
    return core::fail("Each finding or draft needs one to eight exact citations.");
  // Holds views into `list`, which must stay unchanged during the call. The set is new for each
  // call, so a quote may not repeat within one finding but may return in another.
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<ResolvedCitation> out;
  out.reserve(list.size());
  for (const Quote& q : list) {
    // `text` also refuses an empty quote, which matters below: `memmem` finds an empty needle at
    // the start of any text.
    if (!text(q.quote, 2'048) || !seen.emplace(q.source_id, q.quote).second)
      return core::fail("AI citation invalid or repeated.");
    const auto source = std::ranges::find_if(
        payload.evidence, [&](const Source& s) { return s.source_id == q.source_id; });
    if (source == payload.evidence.end())
      return core::fail("AI cited a source outside this local request.");
    const std::string_view hay(source->text.data(), source->text.size());
    const void* hit = ::memmem(hay.data(), hay.size(), q.quote.data(), q.quote.size());
    if (!hit) return core::fail("AI quote does not occur in its cited source.");
    const std::size_t start = static_cast<const char*>(hit) - hay.data();
    // One character on: overlapping occurrences count as a second one.
    std::size_t step = core::utf8::sequence_length(hay, start);
    // Guarantees that the second search starts past the first hit, even if no sequence length
    // could be determined.
    if (step == 0) step = 1;
    // With source "aaa" and quote "aa", the first hit is at 0 and the step is 1; the remaining
    // "aa" matches again, so the quote is refused. Skipping the whole quote would have left "a"
    // and missed the overlap.
    const std::string_view rest = hay.substr(start + step);
    if (::memmem(rest.data(), rest.size(), q.quote.data(), q.quote.size()))
      return core::fail("AI quote is ambiguous; a unique source excerpt is required.");
    // The end is exclusive: "full" in "disk full" gives start 5 and end 9.
    out.push_back(ResolvedCitation{.source_id = q.source_id,
                                   .quote = q.quote,
                                   .source_start_byte = start,
                                   .source_end_byte = start + q.quote.size()});
  }
  return out;
}

// ---- Schema-1 answers -------------------------------------------------------------------------

namespace detail {

core::Result<Quote> read_quote(const Value& v) {
  rec::Reader r(v, "struct Quote", {"source_id", "quote"});
  Quote q{.source_id = r.string("source_id"), .quote = r.string("quote")};
  return r.finish(std::move(q));
}

core::Result<Finding> read_finding(const Value& v) {
  rec::Reader r(v, "struct Finding", {"summary", "citations"});
  Finding f{.summary = r.string("summary"),
            .citations = r.required("citations", rec::list_of(read_quote))};
  return r.finish(std::move(f));
}

// All or nothing: the first bad summary or citation fails the whole answer. An empty list is fine
// and gives no findings.
core::Result<std::vector<ResolvedFinding>> resolve_findings(const Payload& payload,
                                                            const std::vector<Finding>& list) {
  std::vector<ResolvedFinding> out;
  out.reserve(list.size());
  for (const Finding& f : list) {
    if (!text(f.summary, 4'096)) return core::fail("AI finding text invalid.");
    // Citations first: an early return from inside a braced initializer skips the destructors
    // of the members already made.
    auto citations = QS_TRY(quotes(payload, f.citations));
    out.push_back(ResolvedFinding{.summary = f.summary, .citations = std::move(citations)});
  }
  return out;
}

}  // namespace detail

namespace {

struct Draft {
  std::string literal;
  std::string rationale;
  std::vector<Quote> citations;
};
// The answer as the model wrote it, before limits, allowed literals and citations have been
// checked. `resolve_for` turns it into a ResolvedResponse.
struct Answer {
  std::uint8_t schema_version = 0;
  std::vector<detail::Finding> findings;
  std::optional<Draft> proposal_draft;
};

core::Result<Draft> read_draft(const Value& v) {
  rec::Reader r(v, "struct Draft", {"literal", "rationale", "citations"});
  Draft d{.literal = r.string("literal"),
          .rationale = r.string("rationale"),
          .citations = r.required("citations", rec::list_of(detail::read_quote))};
  return r.finish(std::move(d));
}

core::Result<Answer> read_answer(const Value& v) {
  rec::Reader r(v, "struct Answer", {"schema_version", "findings", "proposal_draft"});
  Answer a{.schema_version = r.required("schema_version", rec::as_u8),
           .findings = r.required("findings", rec::list_of(detail::read_finding)),
           .proposal_draft = r.required("proposal_draft", rec::nullable(read_draft))};
  return r.finish(std::move(a));
}

// A draft's literal must equal one of these exactly, including case; `resolve_for` refuses any
// other.
constexpr std::string_view kLiterals[] = {"Orvex Ruvidir", "ORVEX_REVIEW_READY", "ORVEX_REVIEW_OK"};

}  // namespace

core::Result<ResolvedResponse> resolve_for(DiagnosisProtocol protocol, std::string_view model_id,
                                           std::optional<std::string> provider,
                                           std::string_view answer_text,
                                           std::string_view payload_text) {
  if (protocol == DiagnosisProtocol::LiveDiagnosis)
    return live::resolve(model_id, std::move(provider), answer_text, payload_text);
  if (answer_text.empty() || answer_text.size() > kMaxContent)
    return core::fail("AI response exceeds its bound or is empty.");
  // Parsed again because offsets refer to the decoded source texts. A bad payload returns its own
  // error here, before the answer is looked at.
  const Payload sent = QS_TRY(payload(payload_text));
  auto value = core::json::parse(answer_text);
  if (!value) return core::fail("AI structured output schema invalid.");
  auto answer = read_answer(*value);
  if (!answer) return core::fail("AI structured output schema invalid.");
  if (answer->schema_version != 1 || answer->findings.size() > 16)
    return core::fail("AI diagnosis version or finding limit invalid.");
  ResolvedResponse out;
  out.findings = QS_TRY(detail::resolve_findings(sent, answer->findings));
  if (answer->proposal_draft) {
    const Draft& d = *answer->proposal_draft;
    if (std::ranges::find(kLiterals, d.literal) == std::end(kLiterals) || !text(d.rationale, 4'096))
      return core::fail("AI proposal draft is outside the finite review adapter.");
    // The draft's citations go through the same one-to-eight, unique-excerpt rules as those of a
    // finding.
    auto citations = QS_TRY(quotes(sent, d.citations));
    out.proposal_draft = ResolvedDraft{
        .literal = d.literal, .rationale = d.rationale, .citations = std::move(citations)};
  }
  out.requested_model = std::string(model_id);
  // The reply's own model name isn't passed in. For a non-streamed reply, `decode_completion_for`
  // has already required it to equal `model_id`, so one value serves for both fields.
  out.reported_model = std::string(model_id);
  out.reported_provider = std::move(provider);
  out.schema_version = 1;
  return out;
}

// ---- Non-streamed replies -------------------------------------------------------------------

namespace {

struct CompleteChoice {
  std::uint64_t index = 0;
  Delta message;
  std::string finish_reason;
};
struct Completion {
  std::string id;
  std::string object;
  std::string model;
  // Points into the parsed reply rather than owning a copy, so the tree must outlive this struct
  // and stay unwiped until the name has been read.
  const Value* provider = nullptr;
  std::vector<CompleteChoice> choices;
  bool error = false;
};

// Used for the envelope and its choices, where extra members are tolerated. The message inside
// goes through `Delta::read`, which refuses unknown ones.
constexpr rec::Shape kIgnoreUnknown{.unknown = rec::Unknown::ignore};

core::Result<CompleteChoice> read_complete_choice(const Value& v) {
  rec::Reader r(v, "struct CompleteChoice", {"index", "message", "finish_reason"}, kIgnoreUnknown);
  CompleteChoice c{.index = r.u64("index"),
                   .message = r.required("message", Delta::read),
                   .finish_reason = r.string("finish_reason")};
  return r.finish(std::move(c));
}

core::Result<Completion> read_completion(const Value& v) {
  rec::Reader r(v, "struct Completion", {"id", "object", "model", "provider", "choices", "error"},
                kIgnoreUnknown);
  Completion c;
  c.id = r.string("id");
  c.object = r.string("object");
  c.model = r.string("model");
  c.provider = r.raw("provider");
  // Absent and null both mean that no provider was named. Refusing other types here is what lets
  // `decode_completion_for` take a string reference after testing just for null.
  if (c.provider && !c.provider->is_null() && !c.provider->is_string())
    r.refuse("provider", rec::invalid_type(*c.provider, "a string"));
  c.choices = r.required("choices", rec::list_of(read_complete_choice));
  const Value* error = r.raw("error");
  c.error = error && !error->is_null();
  return r.finish(std::move(c));
}

}  // namespace

// The reply tree holds model text, so once parsing has succeeded, each return wipes it first. A
// new early return must do the same.
core::Result<ResolvedResponse> decode_completion_for(DiagnosisProtocol protocol,
                                                     std::string_view model_id,
                                                     std::string_view body,
                                                     std::string_view payload_text) {
  if (body.size() > 131'072 || !valid_model_id(model_id))
    return core::fail("AI completion exceeds its bound or model is invalid.");
  auto value = core::json::parse(body);
  if (!value) return core::fail("AI completion schema invalid.");
  auto completion = read_completion(*value);
  if (!completion) {
    detail::wipe_strings(*value);
    return core::fail("AI completion schema invalid.");
  }
  const Completion& c = *completion;
  const bool provider_ok =
      !c.provider || c.provider->is_null() || text(c.provider->get_ref<const std::string&>(), 128);
  // The length is tested before `front()`, so an empty choice list is refused without being read.
  // The model name must match exactly; an alias or dated variant in the reply counts as a changed
  // identity.
  if (c.error || c.object != "chat.completion" || c.model != model_id || !text(c.id, 256) ||
      c.choices.size() != 1 || c.choices.front().index != 0 || !provider_ok) {
    detail::wipe_strings(*value);
    return core::fail("AI completion failed or changed the requested identity.");
  }
  const CompleteChoice& choice = c.choices.front();
  if (auto ok = Delta::validate(choice.message); !ok) {
    detail::wipe_strings(*value);
    return std::unexpected(std::move(ok).error());
  }
  // An absent role compares unequal to "assistant" and is refused too. A finish reason such as
  // "length" stops here, so a cut-off answer isn't parsed.
  if (choice.message.role != "assistant" || choice.finish_reason != "stop") {
    detail::wipe_strings(*value);
    return core::fail("AI completion did not finish successfully as an assistant.");
  }
  std::optional<std::string> provider;
  // Copied out now because the pointer leads into the tree that is wiped below.
  if (c.provider && c.provider->is_string()) provider = c.provider->get<std::string>();
  // Views the message's own wiped buffer, not the tree. Missing content becomes an empty view,
  // which `resolve_for` refuses for the Diagnosis protocol.
  const std::string_view content =
      choice.message.content
          ? std::string_view(choice.message.content->data(), choice.message.content->size())
          : std::string_view();
  // The result is kept in a variable rather than returned at once, so that the tree is wiped after
  // success and failure alike.
  auto result = resolve_for(protocol, model_id, std::move(provider), content, payload_text);
  detail::wipe_strings(*value);
  return result;
}

}  // namespace protocol
}  // namespace terminal_provider
