// The diagnosis wire protocol spoken with an OpenAI-style chat-completion endpoint: the two
// compiled-in contracts, the exact request body and its preview, and the fail-closed readers of
// the answer (whole or streamed) that end in citations bound to byte offsets of the evidence.
//
//   auto preview = QS_TRY(protocol::preview_request_for(DiagnosisProtocol::Diagnosis, selection,
//                                                       payload_text, limit));
//   ... later, just before sending, transport::OriginalRequest::checked rebuilds the same bytes.
//   auto decoder = QS_TRY(protocol::StreamDecoder::new_for(protocol, model_id));
//   for (piece : body) QS_TRY(decoder.push(piece));
//   auto answer = QS_TRY(decoder.finish(payload_text));
//
// Everything here is pure: no input or output, no shared state. Request bodies are built afresh
// on every call (the contracts are parsed each time) so that two builds from the same inputs
// give the same bytes; that is what the review identity and the pre-send recheck rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "provider/terminal_provider.h"

namespace terminal_provider {

class DiagnosisProtocol {
 public:
  enum Kind : std::uint8_t { Diagnosis, LiveDiagnosis };
  constexpr DiagnosisProtocol(Kind kind) : kind_(kind) {}  // NOLINT: an enumeration stand-in

  // Exact, byte for byte; anything else is "Unknown diagnosis protocol.".
  [[nodiscard]] static core::Result<DiagnosisProtocol> from_name(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  std::string_view name() const;
  std::uint8_t schema_version() const { return kind_ == Diagnosis ? 1 : 2; }
  // The stored contract text (3,039 and 3,855 bytes).
  std::string_view contract_text() const;

  bool operator==(const DiagnosisProtocol&) const = default;

 private:
  Kind kind_;
};

namespace protocol {

inline constexpr std::string_view kUnknownProtocol = "Unknown diagnosis protocol.";
inline constexpr std::string_view kPayloadBound = "Local AI payload exceeds its bound.";
inline constexpr std::string_view kPayloadSchema = "Local AI payload schema invalid.";
inline constexpr std::string_view kSourceSelection = "Local AI source selection invalid.";
inline constexpr std::string_view kLiveSource =
    "Live diagnosis requires one bounded original source.";
inline constexpr std::string_view kPreparationInvalid =
    "Local provider request preparation invalid. Recheck the context and selection.";

inline constexpr std::size_t kMaxWireLimit = 1'048'576;
inline constexpr std::size_t kMaxPayload = 1'048'576;
inline constexpr std::size_t kMaxQuestion = 8'192;
inline constexpr std::size_t kMaxSources = 32;
inline constexpr std::size_t kMaxLiveSource = 32'768;
inline constexpr std::uint64_t kMaxTokens = 2048;

// A contract as read from its stored text.
struct ProtocolContract {
  std::uint8_t schema_version = 0;
  std::string protocol;
  std::string system_prompt;
  core::json::Value response_schema;

  // Parses the protocol's stored text and applies the five contract checks; fails with an
  // internal reason (callers report the contract outcome, never the reason).
  [[nodiscard]] static core::Result<ProtocolContract> load(DiagnosisProtocol protocol);
  // The same checks on any text, for tests of the refusals.
  [[nodiscard]] static core::Result<ProtocolContract> read(DiagnosisProtocol protocol,
                                                           std::string_view text);
};

// The user message of every request. Texts live in wiped buffers: they are evidence.
struct Source {
  std::string source_id;
  core::SecretString text;
};
struct Payload {
  core::SecretString question;
  std::vector<Source> evidence;
};

// The payload's strict reader alone (unknown, repeated and missing fields refused), without
// the bounds `payload` adds; the error is the reader's own text.
[[nodiscard]] core::Result<Payload> read_payload(std::string_view text);

// The payload check of the diagnosis protocol, and of the live protocol (plus one source of at
// most 32,768 bytes).
[[nodiscard]] core::Result<Payload> payload(std::string_view text);
namespace live {
[[nodiscard]] core::Result<Payload> validate_payload(std::string_view text);
}

struct RequestPlan {
  std::string request_url;
  core::SecretString body;
  std::string body_digest;
};

// Why a build failed; only `budget` carries a value (the body's length).
struct BuildOutcome {
  enum Code : std::uint8_t {
    invalid,
    capability,
    payload_refused,
    router_pin,
    contract,
    encode,
    budget
  };
  Code code = invalid;
  std::uint64_t required_bytes = 0;
  bool operator==(const BuildOutcome&) const = default;
};

[[nodiscard]] std::expected<RequestPlan, BuildOutcome> prepare_request_for(
    DiagnosisProtocol protocol, const SelectedProfile& selection, std::string_view payload_text,
    bool stream, std::uint64_t wire_limit);

// The exact outgoing request as reviewed. Nothing reads it back from JSON.
struct WirePreview {
  enum class State : std::uint8_t { prepared_locally, unavailable };
  State state = State::unavailable;
  // prepared_locally
  std::string protocol;
  std::string request_url;
  std::string model_id;
  bool stream = false;
  std::string body;
  std::uint64_t body_bytes = 0;
  std::string body_digest;
  std::uint64_t wire_limit_bytes = 0;
  // unavailable: "json_capability_unavailable", "router_endpoint_pin_required" or
  // "wire_budget_exceeded" (the only one with required_body_bytes)
  std::string code;
  std::optional<std::uint64_t> required_body_bytes;

  core::json::Value to_json() const;
  // The same keys in the same order, straight into compact bytes.
  void write(std::string& out) const;
  void write(core::SecretString& out) const;
  bool operator==(const WirePreview&) const = default;
};

// Streams exactly when the selection's capability is "stream".
[[nodiscard]] core::Result<WirePreview> preview_request_for(DiagnosisProtocol protocol,
                                                            const SelectedProfile& selection,
                                                            std::string_view payload_text,
                                                            std::uint64_t wire_limit);

// Lowercase hexadecimal SHA-256.
[[nodiscard]] std::string digest(std::string_view bytes);

// ---- Answers ------------------------------------------------------------------------------

// The bounds of every free text a model or provider returns: at most `limit` bytes, not blank
// after trimming Unicode white space, no control character other than tab and line feed (C0,
// DEL and C1 refused; carriage return too).
[[nodiscard]] bool text(std::string_view value, std::size_t limit);

// The message of a completion or the delta of a streamed choice. Absent and null read alike
// except where a rule says so.
struct Delta {
  std::optional<std::string> role;
  std::optional<core::SecretString> content;
  bool refusal = false;        // present and not null
  bool tool_calls = false;     // present and not null
  bool function_call = false;  // present and not null

  // Every member the reader accepts, in declared order; any other one is refused.
  static constexpr std::string_view kMembers[] = {"role",          "content",   "refusal",
                                                  "tool_calls",    "function_call", "reasoning",
                                                  "reasoning_details"};

  [[nodiscard]] static core::Result<Delta> read(const core::json::Value& value);
  [[nodiscard]] static core::Status validate(const Delta& delta);
};

struct Quote {
  std::string source_id;
  std::string quote;
};

struct ResolvedCitation {
  std::string source_id;
  std::string quote;
  std::uint64_t source_start_byte = 0;
  std::uint64_t source_end_byte = 0;
  bool operator==(const ResolvedCitation&) const = default;
};
struct ResolvedFinding {
  std::string summary;
  std::vector<ResolvedCitation> citations;
  bool operator==(const ResolvedFinding&) const = default;
};
struct ResolvedDraft {
  std::string literal;
  std::string rationale;
  std::vector<ResolvedCitation> citations;
  bool operator==(const ResolvedDraft&) const = default;
};
struct ResolvedCopySuggestion {
  std::string kind;
  std::string text;
  std::string rationale;
  std::vector<ResolvedCitation> citations;
  bool operator==(const ResolvedCopySuggestion&) const = default;
};

inline constexpr std::string_view kCitationBasis =
    "unique_quote_in_local_payload_not_fact_verification";

struct ResolvedResponse {
  std::string requested_model;
  std::string reported_model;
  std::vector<ResolvedFinding> findings;
  std::optional<std::string> reported_provider;
  std::optional<ResolvedDraft> proposal_draft;
  std::optional<std::vector<ResolvedCopySuggestion>> copy_only_suggestions;
  std::string citation_basis{kCitationBasis};
  bool upstream_verified = false;
  bool dispatch_authorized = false;
  std::uint8_t schema_version = 0;
  bool operator==(const ResolvedResponse&) const = default;
};

// Each quote must occur exactly once (overlaps included) in the decoded text of the source it
// names; offsets are bytes of that text.
[[nodiscard]] core::Result<std::vector<ResolvedCitation>> quotes(const Payload& payload,
                                                                 const std::vector<Quote>& list);

// Parses the answer text of the protocol and resolves its citations against the payload.
[[nodiscard]] core::Result<ResolvedResponse> resolve_for(DiagnosisProtocol protocol,
                                                         std::string_view model_id,
                                                         std::optional<std::string> provider,
                                                         std::string_view answer_text,
                                                         std::string_view payload_text);

// A non-streamed reply body ("chat.completion", at most 128 KiB), then `resolve_for`.
[[nodiscard]] core::Result<ResolvedResponse> decode_completion_for(DiagnosisProtocol protocol,
                                                                   std::string_view model_id,
                                                                   std::string_view body,
                                                                   std::string_view payload_text);

namespace live {
// The schema-2 answer, resolved; reached through `resolve_for`.
[[nodiscard]] core::Result<ResolvedResponse> resolve(std::string_view model_id,
                                                     std::optional<std::string> provider,
                                                     std::string_view answer_text,
                                                     std::string_view payload_text);
}  // namespace live

// ---- Streamed answers ---------------------------------------------------------------------

inline constexpr std::string_view kStreamClosed = "AI stream is closed.";
inline constexpr std::uint64_t kStreamWireBound = 2'097'152;
inline constexpr std::size_t kStreamLineBound = 131'072;
inline constexpr std::size_t kStreamEventBound = 131'072;
inline constexpr std::uint64_t kStreamMaxEvents = 4'096;
inline constexpr std::size_t kMaxContent = 65'536;

struct StreamProgress {
  std::uint64_t content_bytes = 0;
  std::uint64_t events = 0;
  bool done = false;
};

// Turns a server-sent-event body of "chat.completion.chunk" objects into the answer, piece by
// piece. The first fault closes it and wipes every buffer that held stream text; nothing partial
// ever leaves it. Move-only; owned by one task at a time.
class StreamDecoder {
 public:
  [[nodiscard]] static core::Result<StreamDecoder> new_for(DiagnosisProtocol protocol,
                                                           std::string_view model_id);
  StreamDecoder(StreamDecoder&&) = default;
  StreamDecoder& operator=(StreamDecoder&&) = default;
  ~StreamDecoder();

  [[nodiscard]] core::Result<StreamProgress> push(std::span<const std::uint8_t> piece);
  [[nodiscard]] core::Result<StreamProgress> push(std::string_view piece);
  [[nodiscard]] core::Result<ResolvedResponse> finish(std::string_view payload_text);

  bool closed() const { return closed_; }

 private:
  StreamDecoder(DiagnosisProtocol protocol, std::string model_id)
      : protocol_(protocol), model_id_(std::move(model_id)) {}
  core::Status line(std::string_view line);
  core::Status dispatch();
  core::Status chunk(std::string_view data);
  std::string fail(std::string_view sentence);
  void wipe_all();

  DiagnosisProtocol protocol_;
  std::string model_id_;
  core::SecretString line_;
  core::SecretString event_data_;
  core::SecretString content_;
  std::optional<std::string> response_id_;
  std::optional<std::string> provider_;
  std::uint64_t wire_bytes_ = 0;
  std::uint64_t events_ = 0;
  bool pending_cr_ = false;
  bool completed_ = false;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace protocol
}  // namespace terminal_provider
