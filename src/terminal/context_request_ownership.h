// The handle of the one retained AI request and the retained request itself, in the form the
// review, consent and policy checks read them.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "terminal/context_diagnosis_runtime.h"
#include "terminal/context_inference_review.h"
#include "terminal/context_records.h"

namespace terminal::context_request_ownership {

inline constexpr std::string_view kTicketInvalid = "Local request ticket invalid.";

// Names the retained request: its review id and the generation of its diagnosis attempt.
struct ReviewTicket {
  std::string review_id;
  std::uint64_t generation = 0;

  // Strict reader (object or two-element array); it does not validate.
  [[nodiscard]] static core::Result<ReviewTicket> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  // kTicketInvalid unless the id is 64 lowercase hex characters and the generation 1 to 2^53-1.
  [[nodiscard]] static core::Status validate(const ReviewTicket& ticket);
  friend bool operator==(const ReviewTicket&, const ReviewTicket&) = default;
};

// The retained request: the saved preview it was reviewed over, the review and its attempt.
struct NativeReviewedRequest {
  ContextPreview preview;
  context_inference::RequestReview review;
  context_diagnosis_runtime::DiagnosisRuntime runtime;
};

}  // namespace terminal::context_request_ownership
