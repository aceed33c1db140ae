// The reviewed AI request: the one record every later step of an AI question is checked
// against. `review` turns a prepared saved preview, its destination and a question into the
// exact payload, its per-source map, the exact wire request and an identity digest that commits
// to every byte of it.
//
//   QS_TRY(PreparationRequest::validate(selection));          // before anything is loaded
//   auto reviewed = QS_TRY(context_inference::review(binding, preview, destination, question));
//   QS_TRY(reviewed.check_identity());                        // whenever it is used again
//
// Everything here is pure (no file, network or clock) and deterministic: equal inputs give
// byte-identical reviews and the same review_id. Evidence and questions live only in wiped
// buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_inference.h"
#include "assistant/context/context_records.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "provider/protocol.h"
#include "provider/terminal_provider.h"
#include "terminal/records.h"

namespace terminal::context_inference {

using terminal_provider::DiagnosisProtocol;
using terminal_provider::SelectedProfile;
using terminal_provider::protocol::WirePreview;

inline constexpr std::string_view kQuestionInvalid =
    "Choose a saved context and a question of at most 8 KiB.";
inline constexpr std::string_view kDestinationChanged =
    "Saved destination changed. Prepare a new local review.";
inline constexpr std::string_view kContextRequired = "Current redacted context required.";
inline constexpr std::string_view kQuestionRedaction = "Question redaction failed.";
inline constexpr std::string_view kRedactedQuestion =
    "Redacted question is empty or exceeds 8 KiB.";
inline constexpr std::string_view kEvidenceInvalid = "Original redacted evidence invalid.";
inline constexpr std::string_view kEvidenceRedaction = "Evidence redaction failed.";
inline constexpr std::string_view kBudget =
    "Question and evidence exceed the saved context budget. Shorten the question or select less "
    "context.";
inline constexpr std::string_view kEncoding = "Request encoding invalid.";
inline constexpr std::string_view kLiveShape =
    "Live diagnosis requires one prepared original preview.";
inline constexpr std::string_view kLiveIdentity = "Live diagnosis original identity changed.";
inline constexpr std::string_view kUnknownVersion = "Unknown request review version.";
inline constexpr std::string_view kReviewChanged =
    "Local request review changed. Review the request again.";
inline constexpr std::string_view kSelectionInvalid = "Context destination selection invalid.";

inline constexpr std::size_t kQuestionLimit = 8'192;
inline constexpr std::size_t kMaxItems = 32;
inline constexpr std::uint64_t kRequestCeiling = 1'048'576;
inline constexpr std::size_t kLiveTextLimit = 32'768;
inline constexpr std::uint64_t kMaxGeneration = 9'007'199'254'740'991;

// The destination the web application selects for a saved preview.
struct PreparationRequest {
  std::string context_id;
  std::string provider_id;
  std::string model_id;
  std::string capability;
  std::uint64_t registry_generation = 0;

  // Strict: unknown, repeated and missing fields refused; the positional form accepted.
  [[nodiscard]] static core::Result<PreparationRequest> read(const core::json::Value& value);
  // kSelectionInvalid unless every field keeps its rule.
  [[nodiscard]] static core::Status validate(const PreparationRequest& request);
};

// The question the web application asks over a saved preview.
struct ReviewRequest {
  std::string context_id;
  core::SecretString question;

  [[nodiscard]] static core::Result<ReviewRequest> read(const core::json::Value& value);
};

// What the model is given as user content: {question, evidence: [{source_id, text}]}, the
// protocol's own payload record ("source:<n>" labels counted from 1).
using Payload = terminal_provider::protocol::Payload;
using Evidence = terminal_provider::protocol::Source;
[[nodiscard]] bool write_payload(context::Compact& out, const Payload& payload);

// One row of the source map, per preview item in item order.
struct RequestSource {
  std::string source_id;
  std::uint64_t item_index = 0;
  std::string source_digest;
  std::string saved_projection_digest;
  std::string request_projection_digest;
  std::uint64_t request_projection_bytes = 0;

  [[nodiscard]] bool write_compact(context::Compact& out) const;
  friend bool operator==(const RequestSource&, const RequestSource&) = default;
};

inline constexpr std::string_view kClassification = "restricted";
inline constexpr std::string_view kClassificationBasis = "conservative_default_unreviewed_sources";
inline constexpr std::string_view kNotEvaluated = "not_evaluated";
inline constexpr std::string_view kNotRequested = "not_requested";
inline constexpr std::string_view kNotSent = "not_sent";
inline constexpr std::string_view kRedactionProfile = "orvex-context-redaction-1";
inline constexpr std::string_view kCoverage = "heuristic_not_complete";

// The reviewed request. Never edited after `review` returns: its review_id covers every other
// field (the binding's account generation excepted, which is held but not written).
struct RequestReview {
  std::uint8_t schema_version = 0;  // 3 saved, 4 live
  std::string review_id;
  Binding binding;
  std::string context_id;
  std::string source_content_digest;
  SelectedProfile destination;
  WirePreview wire_request;
  std::string classification;
  std::string classification_basis;
  core::SecretString payload;
  std::uint64_t payload_bytes = 0;
  std::uint64_t request_limit_bytes = 0;
  std::string token_measure;
  std::string payload_digest;
  std::uint64_t source_count = 0;
  std::vector<RequestSource> source_map;
  Redaction redaction;
  std::string policy_state;
  bool upstream_verified = false;
  std::string consent_state;
  std::string model_request_state;
  bool egress_authorized = false;
  bool local_offline = false;

  // Compact text in field order; `blank_id` writes the review_id as "" (the identity input).
  [[nodiscard]] bool write_compact(context::Compact& out, bool blank_id = false) const;
  // The value returned to the web application, same order.
  [[nodiscard]] core::Result<core::json::Value> to_json() const;

  // SHA-256 hex of the compact [domain, review with an empty review_id].
  [[nodiscard]] core::Result<std::string> identity() const;
  // kReviewChanged unless review_id is the identity (identity failures pass through).
  [[nodiscard]] core::Status check_identity() const;
};

// min(byte_budget, token_allowance, 1 MiB).
[[nodiscard]] std::uint64_t request_limit(const ContextRequest& request);
// Whether the preview asks for, or cites, live output.
[[nodiscard]] bool is_live(const ContextPreview& preview);

// Diagnosis for a saved preview, LiveDiagnosis for a prepared live one.
[[nodiscard]] core::Result<DiagnosisProtocol> source_protocol(const Binding& binding,
                                                              const ContextPreview& preview);

[[nodiscard]] core::Result<RequestReview> review(const Binding& binding,
                                                 const ContextPreview& preview,
                                                 SelectedProfile destination,
                                                 std::string_view question);

}  // namespace terminal::context_inference
