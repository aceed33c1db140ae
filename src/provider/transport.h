// What stands between a reviewed request and the bytes on the wire: the request is rebuilt and
// must equal the review byte for byte; a credential becomes an Authorization value only when
// well formed; the send is gated before it is handed to the HTTP client and again just before
// its first byte; an in-flight send can be cancelled.
//
//   auto original = QS_TRY(transport::OriginalRequest::checked(selection, payload, preview));
//   auto request = QS_TRY(transport::http_request(original, std::nullopt));
//   request.on_connection = [&](const desktop_http::Connection&) {
//     return transport::local_pre_byte_current(cancel, deadline, total_deadline, gate);
//   };
//
// The send itself (client, deadlines, reading) belongs to the request owner; it calls these in
// order and passes their sentences on unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "desktop/http.h"
#include "provider/protocol.h"

namespace terminal_provider::transport {

inline constexpr std::string_view kInvalidOriginal =
    "Original provider request or credential is invalid.";
inline constexpr std::string_view kCancelled =
    "AI request cancelled. No diagnosis was accepted; remote processing may have started.";
inline constexpr std::string_view kExpired =
    "AI request expired. No diagnosis was accepted; remote processing may have started.";
inline constexpr std::string_view kReviewChanged = "Local request review identity changed.";
inline constexpr std::string_view kUserAgent = "RuzarAvarero/1 native-diagnosis";

struct OriginalRequest {
  std::string request_url;
  core::SecretString body;
  std::string body_digest;
  std::string kind;
  std::string provider_id;
  std::string model_id;
  bool stream = false;

  // Rebuilds the request from the retained selection and payload and accepts it only when it
  // equals the reviewed preview byte for byte.
  [[nodiscard]] static core::Result<OriginalRequest> checked(const SelectedProfile& selection,
                                                             std::string_view payload_text,
                                                             const protocol::WirePreview& preview);
};

// "Bearer " + key, for a key of 8..8,192 bytes of token characters with at most two "=" of
// padding. The value is sensitive: it is never logged or shown.
[[nodiscard]] core::Result<core::SecretString> bearer(std::span<const std::uint8_t> key);

// The POST of a checked request: Content-Type, Accept, Accept-Encoding, then Authorization when
// there is a credential (required for "vibeproxy" and "openrouter", refused for "ollama"), with
// the fixed user agent, no proxy and a connection of its own.
[[nodiscard]] core::Result<desktop_http::Request> http_request(
    const OriginalRequest& original, std::optional<std::span<const std::uint8_t>> credential);

// The cancel signal of one in-flight request. Cancelling is final; the HTTP layer watches the
// flag and wakes a waiting send at once.
class Cancellation {
 public:
  void cancel() const { flag_.raise(); }
  [[nodiscard]] bool is_cancelled() const { return flag_.raised(); }
  const core::CancelFlag& flag() const { return flag_; }
  // Blocks until cancelled (a cancel raised at any moment before or during the wait ends it).
  void cancelled() const;

 private:
  core::CancelFlag flag_;
};

// The checks the host carries into both gates. Each returns its own sentence, passed on as is.
struct GateState {
  std::function<core::Status()> ownership;  // the owned runtime is still the verified child
  std::function<core::Status()> runtime;    // the attempt is current for the request's binding
  std::function<std::string()> attempt_review_id;
  std::string review_id;                       // the request's
  std::function<core::Status()> send_check;    // the host's send check
  std::function<core::Status()> second_check;  // the pre-byte gate's second host check
};

// After the request is built and again once the response head has arrived.
[[nodiscard]] core::Status ownership_gate(const GateState& gate);

// Immediately before the first request byte on the proven connection.
[[nodiscard]] core::Status local_pre_byte_current(const Cancellation& cancellation,
                                                  core::Instant deadline,
                                                  core::Instant total_deadline,
                                                  const GateState& gate, core::Clock& clock);

}  // namespace terminal_provider::transport
