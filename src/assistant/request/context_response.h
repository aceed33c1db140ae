// The answer side of a reviewed request. `sources` proves, just before a retained review is used,
// that it still describes exactly the saved preview it was made from (payload, every source row
// and the wire request re-derived and compared byte for byte). `decode` checks that an answer
// belongs to this very request, decodes it and binds every quoted citation to byte offsets in
// the evidence that was sent, giving a copy-only candidate.
//
//   auto payload = QS_TRY(context_response::sources(binding, preview, review));
//   ResponseInput input = ResponseInput::completion(std::move(body));
//   auto candidate = QS_TRY(context_response::decode(binding, preview, review, generation, input));
//
// Pure apart from the spent marker of an owned reply; nothing of an answer is kept on failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/context/context_records.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_network.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "provider/protocol.h"
#include "terminal/records.h"

namespace terminal::context_response {

using context_inference::Payload;
using context_inference::RequestReview;
using context_inference::RequestSource;

inline constexpr std::string_view kScopeChanged =
    "Diagnosis request, scope or destination changed.";
inline constexpr std::string_view kPayloadInvalid = "Diagnosis request payload invalid.";
inline constexpr std::string_view kQuestionChanged =
    "Diagnosis request question or source selection invalid.";
inline constexpr std::string_view kProjectionChanged = "Diagnosis source projection changed.";
inline constexpr std::string_view kWireChanged = "Diagnosis wire request changed.";
inline constexpr std::string_view kNoWire = "Diagnosis request has no complete wire preview.";
inline constexpr std::string_view kUnknownProtocol = "Unknown diagnosis protocol.";
inline constexpr std::string_view kModeDiffers =
    "Diagnosis response mode differs from the reviewed request.";
inline constexpr std::string_view kConsumed = "Original network response was already consumed.";
inline constexpr std::string_view kReviewIdentity = "Local request review identity changed.";
inline constexpr std::string_view kResponseDiffers =
    "Network response differs from the original reviewed request.";
inline constexpr std::string_view kAnswerInvalid =
    "Diagnosis response identity or authority invalid.";
inline constexpr std::string_view kUnknownSource = "Diagnosis cited an unknown original source.";
inline constexpr std::string_view kSourceIndex = "Diagnosis source index invalid.";
inline constexpr std::string_view kCoordinates = "Diagnosis quote coordinates changed.";

inline constexpr std::string_view kRenderContract =
    "escaped_plain_text_copy_only_no_pty_no_proposal";
inline constexpr std::string_view kCitationBasis =
    "unique_quote_in_request_projection_not_raw_offsets_or_fact_verification";
inline constexpr std::string_view kNotRechecked = "not_rechecked";
inline constexpr std::string_view kRechecked = "authenticated_sources_rechecked";
inline constexpr std::string_view kDraftOnly = "draft_only_not_staged";
inline constexpr std::string_view kCopyOnly = "copy_only_never_staged";

// Where a quoted piece of evidence came from: the review's preview id and its source-map row.
struct OriginalSource {
  std::string context_id;
  RequestSource row;
  bool operator==(const OriginalSource&) const = default;
};

struct BoundCitation {
  std::string quote;
  std::uint64_t request_start_byte = 0;  // bytes of the evidence text as sent
  std::uint64_t request_end_byte = 0;
  OriginalSource original;
  bool operator==(const BoundCitation&) const = default;
};

struct BoundFinding {
  std::string summary;
  std::vector<BoundCitation> citations;
  bool operator==(const BoundFinding&) const = default;
};

struct BoundDraft {
  std::string literal;
  std::string rationale;
  std::vector<BoundCitation> citations;
  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const BoundDraft&) const = default;
};

struct BoundCopySuggestion {
  std::string kind;  // "command" or "text"
  std::string text;
  std::string rationale;
  std::vector<BoundCitation> citations;
  bool operator==(const BoundCopySuggestion&) const = default;
};

// The bound answer: always copy-only (nothing in it can be run, dispatched or typed).
struct BoundDiagnosisCandidate {
  std::uint8_t schema_version = 0;  // 1 saved, 2 live
  std::string review_id;
  std::uint64_t runtime_generation = 0;
  std::string context_id;
  Binding binding;
  std::string source_content_digest;
  std::string payload_digest;
  terminal_provider::SelectedProfile destination;
  std::string requested_model;
  std::string reported_model;
  std::optional<std::string> reported_provider;
  bool upstream_verified = false;
  std::vector<BoundFinding> findings;
  std::optional<BoundDraft> proposal_draft;
  std::optional<std::vector<BoundCopySuggestion>> copy_only_suggestions;
  std::optional<std::string> render_contract;
  std::string citation_basis;
  std::string source_check_state;
  std::string proposal_state;
  bool dispatch_authorized = false;

  [[nodiscard]] core::json::Value to_json() const;
  bool operator==(const BoundDiagnosisCandidate&) const = default;
};

[[nodiscard]] core::json::Value to_json(const BoundCitation& citation);

// The reply handed to `decode`: a whole completion body, a stream decoder that received the
// whole reply, or the owned local send's reply; an owned reply is taken out once, after which
// the input is spent.
class ResponseInput {
 public:
  [[nodiscard]] static ResponseInput completion(core::SecretString body);
  [[nodiscard]] static ResponseInput stream(terminal_provider::protocol::StreamDecoder decoder);
  [[nodiscard]] static ResponseInput owned(context_network::OwnedResponse response);

  bool spent() const { return std::holds_alternative<Spent>(form_); }

 private:
  struct Spent {};
  using Form = std::variant<core::SecretString, terminal_provider::protocol::StreamDecoder,
                            context_network::OwnedResponse, Spent>;
  explicit ResponseInput(Form form) : form_(std::move(form)) {}
  Form form_;
  friend core::Result<BoundDiagnosisCandidate> decode(const Binding&, const ContextPreview&,
                                                      const RequestReview&, std::uint64_t,
                                                      ResponseInput&);
};

[[nodiscard]] core::Result<Payload> sources(const Binding& binding, const ContextPreview& preview,
                                            const RequestReview& review);
[[nodiscard]] core::Result<core::SecretString> checked_question(const Binding& binding,
                                                                const ContextPreview& preview,
                                                                const RequestReview& review);
[[nodiscard]] core::Result<BoundDiagnosisCandidate> decode(const Binding& binding,
                                                           const ContextPreview& preview,
                                                           const RequestReview& review,
                                                           std::uint64_t request_generation,
                                                           ResponseInput& input);
[[nodiscard]] core::Result<std::vector<BoundCitation>> bind_quotes(
    const RequestReview& review, const Payload& payload,
    const std::vector<terminal_provider::protocol::ResolvedCitation>& citations);

}  // namespace terminal::context_response
