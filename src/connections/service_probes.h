// Requests to the outside services of a connection: the HTTP client they all use, the bounded
// reader every reply goes through (256 KiB, a JSON body or the first JSON-RPC reply of an event
// stream), one authenticated GET, and the probe that proves a credential opens the service and,
// when asked, lists up to 50 of its resources as labels.
//
//   service_connections::Outside outside{.cancel = &call.cancel()};
//   auto labels = QS_TRY(service_connections::probe(outside, configuration, token, true));
//
// Every request goes to the WHATWG serialisation of the endpoint followed by the path, never to
// the raw text: libcurl reads some texts the URL standard accepts differently (a backslash before
// "@" moves the host), and the credential must reach the host that was checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "connections/service_connections.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "desktop/http.h"

namespace service_connections {

inline constexpr std::size_t kMaxResponseBytes = 262'144;
inline constexpr std::size_t kMaxLabels = 50;
inline constexpr std::size_t kMaxLabelCharacters = 160;
inline constexpr std::string_view kMcpVersion = "2025-06-18";

inline constexpr std::string_view kInvalidCredential = "Invalid credential.";
inline constexpr std::string_view kUnreachable =
    "Service is unreachable. Check its URL and your connection.";

// How requests to outside services are made. Production uses the defaults; tests send the
// official hosts to a local stand-in (connect-to and a test authority, test builds only).
struct Outside {
  desktop_http::ClientOptions options;
  const core::CancelFlag* cancel = nullptr;
  std::chrono::milliseconds request_limit = kRequestLimit;
  std::chrono::milliseconds session_end_limit{3'000};
};

// A new client: no redirects, no proxy, the user agent and time limit set on each request.
[[nodiscard]] core::Result<std::shared_ptr<desktop_http::Client>> http(const Outside& outside);

// The request every outside call starts from: method, the WHATWG serialisation of
// endpoint + path, no proxy, the user agent and the time limit.
[[nodiscard]] core::Result<desktop_http::Request> request(const Outside& outside,
                                                          std::string_view method,
                                                          std::string_view endpoint,
                                                          std::string_view path);

// The Authorization value of a source ("Bearer " + token, the bare token for ClickUp), or
// "Invalid credential." when it cannot be a header value.
[[nodiscard]] core::Result<core::SecretString> authorization(Source source,
                                                             std::string_view token);

// Finds the first JSON-RPC reply of an event stream while it arrives, in time linear in the
// bytes received: each byte is looked at once whatever the pieces it arrives in, and each event
// is parsed at most once, when the JSON object its data lines open first closes. A reply can
// only be an object, and once an event's first object has closed no later byte of that event can
// make its data a reply (more than white space spoils it), so that one look decides the event.
class EventScanner {
 public:
  // The buffer so far (it only grows); the reply once one is there.
  std::optional<core::json::Value> scan(std::string_view buffer);

 private:
  enum class Boundary : std::uint8_t { none, line_feed, carriage_return };
  // Where the scan stands in the current line: matching the "data:" prefix, in a data line's
  // value, or in a line that is not data.
  enum class Line : std::uint8_t { prefix, data, other };
  // The open event's data: nothing but white space yet, inside its first object, or decided.
  enum class Candidate : std::uint8_t { waiting, object, decided };
  std::size_t scanned_ = 0;      // bytes of the buffer already looked at
  std::size_t event_start_ = 0;  // where the open event begins
  std::size_t prefix_ = 0;       // bytes of "data:" matched at the start of the line
  long depth_ = 0;               // brackets and braces open in the first object
  Boundary boundary_ = Boundary::none;
  Line line_ = Line::prefix;
  Candidate candidate_ = Candidate::waiting;
  bool in_string_ = false;
  bool escaped_ = false;
  bool broken_ = false;  // a complete part is not UTF-8: no reply can come
};

// The first JSON-RPC reply ("jsonrpc" "2.0" and an "id" that is present and not null) among the
// events of an event-stream text, or nothing.
[[nodiscard]] std::optional<core::json::Value> sse_response(std::string_view bytes);

// Reads one response into a JSON value within the bound. Use as the handler of an exchange,
// then `finish` with its result.
class Bounded final : public desktop_http::Handler {
 public:
  desktop_http::Step on_head(const desktop_http::Head& head) override;
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override;
  // The value, or the sentence; `no_response` when no head arrived.
  [[nodiscard]] core::Result<core::json::Value> finish(const desktop_http::Result& result,
                                                       std::string_view no_response);
  const desktop_http::Head& head() const { return head_; }
  ~Bounded() override;

 private:
  void grow(std::size_t needed);
  bool scan();  // true once the reply is there

  desktop_http::Head head_;
  bool headed_ = false;
  bool event_stream_ = false;
  std::string buffer_;
  EventScanner scanner_;
  std::optional<core::json::Value> reply_;
  std::optional<std::string> error_;
};

// One authenticated GET of endpoint + path through `client`.
[[nodiscard]] core::Result<core::json::Value> get(const desktop_http::Client& client,
                                                  const Outside& outside,
                                                  const Configuration& configuration,
                                                  std::string_view token, std::string_view path);

// Labels from the first 50 elements of an array (empty when `value` is none).
[[nodiscard]] std::vector<std::string> names(const core::json::Value& value, std::string_view key);
[[nodiscard]] std::vector<std::string> names_with_ids(const core::json::Value& value,
                                                      std::string_view name_key,
                                                      std::string_view id_key);

// Proves the credential (and lists resources when `list`); the labels or the sentence.
[[nodiscard]] core::Result<std::vector<std::string>> probe(const Outside& outside,
                                                           const Configuration& configuration,
                                                           std::string_view token, bool list);

}  // namespace service_connections
