// The reply of the one owned local send, as it is handed to the answer binding.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "provider/protocol.h"
#include "desktop/http.h"
#include "provider/local_runtime/local_runtime.h"
#include "provider/transport.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "terminal/records.h"

namespace terminal::context_request_ownership {
class NativeRequestReviews;
struct ReviewTicket;
}
namespace terminal::context_send_consent {
class SendPermit;
}
namespace terminal::local_ai_owner {
class LiveLease;
}

namespace terminal::context_network {

inline constexpr std::string_view kRequestUrl = "http://127.0.0.1:11435/v1/chat/completions";
inline constexpr std::string_view kProviderKind = "ollama";
inline constexpr std::string_view kProviderId = "quillspan-local-ollama";
inline constexpr std::string_view kModelId = "qwen2.5:14b-instruct";
inline constexpr core::Duration kConnectLimit = std::chrono::seconds(3);
inline constexpr std::string_view kIncomplete =
    "AI request could not complete. Its remote outcome may be unknown. Prepare a fresh review "
    "before retrying.";
inline constexpr std::string_view kResponseCancelled =
    "AI response cancelled. No diagnosis was accepted.";
inline constexpr std::string_view kReadDeadlineInvalid = "AI response read deadline is invalid.";
inline constexpr std::string_view kTimedOut =
    "AI response timed out. Retry explicitly with a fresh review.";
inline constexpr std::string_view kDisconnected =
    "AI response disconnected or could not be read. No diagnosis was accepted.";

// The checked answer with its citations resolved, and the attempt's response lease, still armed:
// dropping the reply before its answer is bound to the reviewed request cancels the attempt.
struct OwnedResponse {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  std::string payload_digest;
  terminal_provider::protocol::ResolvedResponse resolved;
  context_diagnosis_runtime::ResponseLease lease;
  bool stream = false;
  terminal_provider::DiagnosisProtocol protocol = terminal_provider::DiagnosisProtocol::Diagnosis;
};

// What the reading side of the send needs. Dropped with its lease armed, it cancels the attempt.
struct PreparedRead {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  core::SecretString payload;
  std::string payload_digest;
  context_diagnosis_runtime::ResponseLease lease;
  bool stream = false;
  terminal_provider::DiagnosisProtocol protocol = terminal_provider::DiagnosisProtocol::Diagnosis;
};

struct OwnedResponse;
struct LocalSendInputs;

// The checked request as it will be transmitted, with what reading its answer needs.
struct PreparedSend {
  PreparedRead read;
  terminal_provider::transport::OriginalRequest original;

  // The one exchange with the owned local runtime: the confirmed request goes out once over the
  // owned connection and its answer is read under the attempt's deadline and cancellation. The
  // permit is dropped at the end (unused, it abandons the confirmation); on any failure the
  // armed lease goes too, which ends the attempt. Blocking: run it on the network pool.
  [[nodiscard]] static core::Result<OwnedResponse> send_local(
      PreparedSend send, context_send_consent::SendPermit permit, LocalSendInputs inputs);
};

// What the live send hands the local send besides the prepared request and the permit.
struct LocalSendInputs {
  context_request_ownership::NativeRequestReviews* owner = nullptr;
  const context_request_ownership::ReviewTicket* ticket = nullptr;
  std::shared_ptr<local_ai_owner::LiveLease> lease;
  std::function<core::Status()> dispatch_gate;    // the live policy's dispatch check
  std::function<core::Status()> live_gate;        // lease, target snapshot, retained policy
  std::function<core::Status()> connection_gate;  // target snapshot, retained original
  // Proves the connection on the blocking pool; empty: in place.
  std::function<void(std::function<void()>)> spawn_blocking;
  // The HTTP client; a new one when empty.
  std::shared_ptr<desktop_http::Client> client;
};

}  // namespace terminal::context_network
