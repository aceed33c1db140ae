/*
 * Takes a locally prepared preview to an HTTP request and holds the checks made around sending it.
 * OriginalRequest::checked builds the request anew and accepts the preview only if both agree;
 * http_request then adds the headers and, depending on the kind, the credential. The two gate
 * functions call back into GateState and stop at the first refusal, one of them also watching
 * cancellation and two deadlines.
 */
#include "provider/transport.h"

#include <algorithm>

#include "core/crypto.h"

namespace terminal_provider::transport {

core::Result<OriginalRequest> OriginalRequest::checked(const SelectedProfile& selection,
                                                       std::string_view payload_text,
                                                       const protocol::WirePreview& preview) {
  const auto invalid = [] { return core::fail(std::string(kInvalidOriginal)); };
  if (preview.state != protocol::WirePreview::State::prepared_locally) return invalid();
  // An unknown protocol name returns the error of from_name, unlike the other refusals here, which
  // share one sentence.
  const DiagnosisProtocol protocol = QS_TRY(DiagnosisProtocol::from_name(preview.protocol));
  // Prepares the request again from the selection and the payload. The preview supplies the
  // protocol, stream flag and byte limit, and its body and digest serve only for comparison.
  auto plan = protocol::prepare_request_for(protocol, selection, payload_text, preview.stream,
                                            preview.wire_limit_bytes);
  if (!plan) return invalid();
  const std::string_view body(plan->body.data(), plan->body.size());
  // One differing byte in the body or any differing field refuses the preview. body is a view of
  // plan->body, so this has to happen before the moves below.
  if (plan->request_url != preview.request_url ||
      selection.profile.models.front().model_id != preview.model_id || body != preview.body ||
      body.size() != preview.body_bytes || plan->body_digest != preview.body_digest)
    return invalid();
  return OriginalRequest{.request_url = std::move(plan->request_url),
                         .body = std::move(plan->body),
                         .body_digest = std::move(plan->body_digest),
                         .kind = selection.profile.kind,
                         .provider_id = selection.profile.provider_id,
                         .model_id = preview.model_id,
                         .stream = preview.stream};
}

core::Result<core::SecretString> bearer(std::span<const std::uint8_t> key) {
  const auto invalid = [] { return core::fail(std::string(kInvalidOriginal)); };
  // Both ends are allowed: 8 and 8,192 bytes pass. The lower limit also keeps the key from being
  // empty.
  if (key.size() < 8 || key.size() > 8'192) return invalid();
  std::size_t padding = 0;
  while (padding < key.size() && key[key.size() - 1 - padding] == '=') ++padding;
  if (padding > 2 || padding == key.size()) return invalid();
  // Tests what precedes the padding. "abcdefg=" has one padding byte and passes; "abc=defg" has
  // none, and its inner "=" is refused.
  const bool token = std::all_of(key.begin(), key.end() - padding, [](std::uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  });
  if (!token) return invalid();
  core::SecretString value = "Bearer ";
  value.append(reinterpret_cast<const char*>(key.data()), key.size());
  // Belt and braces: nothing that could split or fold a header line.
  if (std::ranges::any_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
      }))
    return invalid();
  return value;
}

core::Result<desktop_http::Request> http_request(
    const OriginalRequest& original, std::optional<std::span<const std::uint8_t>> credential) {
  const auto invalid = [] { return core::fail(std::string(kInvalidOriginal)); };
  std::optional<core::SecretString> authorization;
  if (original.kind == "ollama") {
    // A credential handed in for this kind is an error rather than ignored, so a caller's mix-up
    // shows instead of passing unnoticed.
    if (credential) return invalid();
  } else if (original.kind == "vibeproxy" || original.kind == "openrouter") {
    if (!credential) return invalid();
    authorization = QS_TRY(bearer(*credential));
  } else {
    return invalid();
  }
  desktop_http::Request request;
  request.method = "POST";
  request.url = original.request_url;
  request.headers.emplace_back("Content-Type", core::secret_string("application/json"));
  request.headers.emplace_back(
      "Accept", core::secret_string(original.stream ? "text/event-stream" : "application/json"));
  // Asks for the one coding that the response head check accepts.
  request.headers.emplace_back("Accept-Encoding", core::secret_string("identity"));
  if (authorization) request.headers.emplace_back("Authorization", std::move(*authorization));
  // Copied, since original is const and stays usable by the caller.
  request.body = core::SecretBytes(original.body.begin(), original.body.end());
  request.user_agent = std::string(kUserAgent);
  request.use_proxy = false;
  request.fresh_connection = true;
  return request;
}

void Cancellation::cancelled() const {
  // Blocks the calling thread until the flag is set; should a wait end without that, the loop
  // waits again.
  while (!flag_.wait_until(core::system_clock(), core::Instant::max())) {
  }
}

// Runs ownership, runtime, the review id and then the optional send_check, each only if the one
// before passed. second_check is not run here.
core::Status ownership_gate(const GateState& gate) {
  // A gate without its two required checks is no gate: it refuses.
  if (!gate.ownership || !gate.runtime) return core::fail(std::string(kReviewChanged));
  QS_TRY(gate.ownership());
  QS_TRY(gate.runtime());
  // A missing callback counts as a mismatch, and testing it first avoids calling an empty one.
  if (!gate.attempt_review_id || gate.attempt_review_id() != gate.review_id)
    return core::fail(std::string(kReviewChanged));
  if (gate.send_check) QS_TRY(gate.send_check());
  return {};
}

core::Status local_pre_byte_current(const Cancellation& cancellation, core::Instant deadline,
                                    core::Instant total_deadline, const GateState& gate,
                                    core::Clock& clock) {
  // Cancellation wins over expiry when both hold. A time equal to either deadline is already too
  // late.
  const auto current = [&]() -> core::Status {
    if (cancellation.is_cancelled()) return core::fail(std::string(kCancelled));
    const core::Instant now = clock.now();
    if (now >= deadline || now >= total_deadline) return core::fail(std::string(kExpired));
    return {};
  };
  // Refuses a cancelled or expired request before any callback does work.
  QS_TRY(current());
  // Both are tested up front because ownership is called only near the end, after the other
  // callbacks have run.
  if (!gate.ownership || !gate.runtime) return core::fail(std::string(kReviewChanged));
  QS_TRY(gate.runtime());
  if (!gate.attempt_review_id || gate.attempt_review_id() != gate.review_id)
    return core::fail(std::string(kReviewChanged));
  if (gate.send_check) QS_TRY(gate.send_check());
  if (gate.second_check) QS_TRY(gate.second_check());
  // Placed after the other callbacks, unlike in ownership_gate, so a loss of ownership while they
  // ran is still noticed.
  QS_TRY(gate.ownership());
  // The checks above may have taken a while: the request must still be wanted and in time.
  return current();
}

}  // namespace terminal_provider::transport
