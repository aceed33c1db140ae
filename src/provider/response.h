// The response side of one provider send: the head check (status, media type, content coding,
// declared length) and a body reader that applies the wire bound while the bytes arrive and
// hands them to the stream or completion decoder.
//
//   response::Reader reader(protocol, original.model_id, original.stream);
//   client->perform(request, reader, &cancel.flag());
//   if (reader.failure()) return core::fail(*reader.failure());
//   auto answer = QS_TRY(reader.finish(payload_text));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secret.h"
#include "desktop/http.h"
#include "provider/protocol.h"

namespace terminal_provider::response {

inline constexpr std::string_view kFormat =
    "Provider response format is unexpected. No diagnosis was accepted.";
inline constexpr std::string_view kWireBound = "AI response exceeds its wire bound.";
inline constexpr std::uint64_t kCompletionBound = 131'072;
inline constexpr std::uint64_t kStreamBound = 2'097'152;

// The response head, in this order: status 200, exactly one Content-Type of the expected media
// type, at most one Content-Encoding and only "identity", a declared length within the bound.
[[nodiscard]] core::Status headers(const desktop_http::Head& head, bool stream);

// Reads one reply. The first failure stops the exchange and is kept; nothing partial is kept.
class Reader final : public desktop_http::Handler {
 public:
  Reader(DiagnosisProtocol protocol, std::string model_id, bool stream);

  desktop_http::Step on_head(const desktop_http::Head& head) override;
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override;

  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<desktop_http::Head>& head() const { return head_; }
  // After a complete exchange without failure: the decoded, resolved answer.
  [[nodiscard]] core::Result<protocol::ResolvedResponse> finish(std::string_view payload_text);

 private:
  desktop_http::Step stop(std::string sentence);

  DiagnosisProtocol protocol_;
  std::string model_id_;
  bool stream_;
  std::optional<desktop_http::Head> head_;
  std::optional<protocol::StreamDecoder> decoder_;
  core::SecretString body_;
  std::optional<std::string> failure_;
};

}  // namespace terminal_provider::response
