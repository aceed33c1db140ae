// The two hosted-service requests around a local send: before it, the service records that the
// user's signed consent for the request was consumed; after it, the service confirms that the
// consumed original is still the one it retained. Nothing is sent here: the caller posts each
// ConsentRequest through the client and hands the answer back.
//
//   auto request = QS_TRY(consumption.request());          // POST, answer limit 64 KiB
//   auto consumed = QS_TRY(LocalConsumption::acknowledge(std::move(consumption), answer));
//   auto again = QS_TRY(consumed.retained_request());      // POST, answer limit 4 KiB
//   QS_TRY(consumed.check_retained(answer, configuration));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal::context_local_consumption {

inline constexpr std::string_view kConsentUnavailable = "Original consent unavailable.";
inline constexpr std::string_view kEncodingFailed = "Consent encoding failed.";
inline constexpr std::string_view kNotConfirmed =
    "Original consumption was not confirmed. No send is allowed.";
inline constexpr std::string_view kDigestInvalid = "Original digest invalid.";
inline constexpr std::string_view kChangedAfterConsumption =
    "Original authority or configuration changed after consumption.";
inline constexpr std::string_view kResultPolicy = "/local-result-policy";
inline constexpr std::string_view kRetainedState = "/local-retained-state";
inline constexpr std::string_view kProviderPolicy = "/policy";

struct ConsentRequest {
  std::string origin;
  std::string path;
  core::json::Value body;
  // The binding's account generation: compare it with the client's before and after sending.
  std::uint64_t generation = 0;
};

struct ConsumedLocal;

// The consent route "{scope path}/providers/consents/{consent_id}{suffix}" of `proof`, with the
// proof as its body; the consent id must be a canonical UUID text (it becomes a path segment).
[[nodiscard]] core::Result<ConsentRequest> consent_request(
    const Binding& binding, const context_provider_consent::ConsentProof& proof,
    std::string_view suffix);

struct LocalConsumption {
  Binding binding;
  context_request_ownership::ReviewTicket ticket;
  context_provider_consent::ConsentProof consent;

  [[nodiscard]] core::Result<ConsentRequest> request() const;
  // The consumption answer must be a checked consent record in state "consumed".
  [[nodiscard]] static core::Result<ConsumedLocal> acknowledge(LocalConsumption consumption,
                                                              core::json::Value answer);
};

struct ConsumedLocal {
  Binding binding;
  context_provider_consent::ConsentProof consent;
  core::json::Value consumed;  // the answer's "consent" member, null when absent

  [[nodiscard]] core::Result<ConsentRequest> request() const;
  [[nodiscard]] core::Result<ConsentRequest> retained_request() const;
  [[nodiscard]] core::Status check_retained(const core::json::Value& answer,
                                            const core::json::Value& configuration) const;
};

}  // namespace terminal::context_local_consumption
