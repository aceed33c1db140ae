// The HTTP layer under every request to the hosted service: libcurl used as a plain transport.
//
// What it does not do, on purpose: no cookie engine (the session cookie is managed by the
// caller), no redirects (a 3xx is an answer), no retries, no content decoding (byte bounds
// apply to the bytes on the wire), no protocol other than http and https.
//
// No request leaves twice. libcurl on its own sends a request again on a new connection when a
// reused connection dies before the first answer byte (and after a send error on one); a signed
// single-use request (a grant consumption) must never be replayed that way. Every exchange counts
// the request starts libcurl makes; the second one is refused before any byte of it is written,
// and the exchange ends as "sent, no answer" (Outcome::failed_to_send), which each caller already
// reports as unreachable or uncertain. Connections are still reused.
//
// One exchange runs on the calling thread, driven by its own multi handle so that raising its
// cancel flag ends it at once; connections, DNS answers and TLS sessions are shared between the
// exchanges of one Client. The caller sees the final response head before any body byte and
// every body chunk as it arrives, and may stop the exchange at either point:
//
//   struct Reader : desktop_http::Handler {
//     desktop_http::Step on_head(const desktop_http::Head& head) override { ... }
//     desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override { ... }
//   };
//   auto outcome = client->perform(request, reader, &cancel);   // cancel: a core::CancelFlag
//
// Blocking: it waits on the network, so it runs on the runtime's network pool
// (core::Runtime::spawn_network; command bodies already do), never on a fixed worker or the main
// thread, and the caller passes the job's CancelFlag so that cancellation stops the transfer.
//
// Every connection has TCP keep-alive on (idle and interval of a minute, three probes, and the
// same total as TCP_USER_TIMEOUT for unacknowledged data), so a peer that vanished without a reset
// fails the exchange within a few minutes even when the request has no time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"

namespace desktop_http {

// One part of a multipart/form-data body. A part with a file name is a file part.
struct FormPart {
  std::string name;
  core::SecretBytes data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

// One end of a connection: the numeric IP address as text ("127.0.0.1", "::1") and the port.
struct Address {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

// A connection just opened for an exchange, before any request byte was written on it.
struct Connection {
  Address local;
  Address peer;
};

struct Request {
  std::string method;  // sent exactly as written ("post" is not POST)
  std::string url;     // absolute http or https URL, already checked by the caller
  // Appended in order, values unchanged (they may hold a cookie, hence the wiped buffers).
  // An empty value is sent as an empty header.
  std::vector<std::pair<std::string, core::SecretString>> headers;
  // At most one of the two bodies. A raw body goes out without a content type unless the
  // headers name one; a form carries multipart/form-data with the client's boundary.
  std::optional<core::SecretBytes> body;
  std::optional<std::vector<FormPart>> form;
  // Whole exchange, from connecting until the last body byte; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
  std::optional<std::chrono::milliseconds> connect_limit;
  // Each stretch of this length must bring at least one byte once connected; none: no rule.
  std::optional<std::chrono::seconds> read_idle_limit;
  bool use_proxy = true;          // false: no proxy, whatever the environment says
  bool fresh_connection = false;  // a new connection, closed after the exchange
  bool http1_only = false;        // true: HTTP/1.1 even where the server offers HTTP/2
  // Sent as User-Agent when set; otherwise no User-Agent header.
  std::optional<std::string> user_agent;
  // Called once per connection the exchange opens, with its addresses, before the first request
  // byte is written; an error refuses the connection and ends the exchange (Result::refused,
  // the error as Result::error). A request with a hook never reuses a connection.
  std::function<core::Status(const Connection&)> on_connection;
};

struct Head {
  std::uint16_t status = 0;
  // Every header of the final response in arrival order: names as received, values with
  // surrounding white space removed. Repeated names (Set-Cookie) appear once per line.
  std::vector<std::pair<std::string, std::string>> headers;
  // The declared body length (Content-Length), when there is one.
  std::optional<std::uint64_t> content_length;
  // The two ends of the connection the response arrived on, when libcurl knows them.
  std::optional<Address> local;
  std::optional<Address> peer;

  // The values of every header named `name` (ASCII case-insensitive), in arrival order.
  std::vector<std::string_view> values(std::string_view name) const;
};

// One line of a response head as the transfer hands it over (line break included or not),
// taken into `head`: a status line starts a new head (after an interim response), a header
// line is split at its first colon, a blank line ends the head. Continuation lines (obsolete
// folding) and lines without a colon are skipped.
enum class HeadLine { status, header, skipped, end };
HeadLine read_head_line(Head& head, std::string_view line);

// The body length a finished head declares: every Content-Length value the same decimal
// number and no Transfer-Encoding; none otherwise.
std::optional<std::uint64_t> declared_length(const Head& head);

enum class Step { proceed, stop };

class Handler {
 public:
  virtual ~Handler() = default;
  // Once, after the final (non-1xx) response head and before any body byte.
  virtual Step on_head(const Head& head) = 0;
  // For each body chunk as it arrives.
  virtual Step on_data(std::span<const std::uint8_t> chunk) = 0;
};

enum class Outcome {
  complete,  // the whole response was received
  // No response head arrived (connection, TLS, time limit, ...): the request may have been
  // sent, once, and got no answer. The caller treats it as unreachable or uncertain.
  failed_to_send,
  failed_to_read,  // the head arrived, the body did not finish
  stopped,         // a handler asked to stop, or the stop token was raised
};

struct Result {
  Outcome outcome = Outcome::complete;
  std::string error;  // libcurl's description of a failure; never holds request data
  // The connection hook refused (outcome failed_to_send; error is the hook's own sentence).
  bool refused = false;
};

struct ClientOptions {
  // Test builds only: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" entries (libcurl's connect-to)
  // that send a URL's connection elsewhere while the URL, Host header and origin stay as
  // they are. Production code never sets them.
  std::vector<std::string> connect_to;
  // Test builds only: a PEM file of certificate authorities trusted instead of the system's, for
  // stand-in HTTPS servers. Production code never sets it.
  std::string ca_file;
  // TCP keep-alive of every connection: first probe after `keepalive_idle` of silence, then one
  // every `keepalive_interval`; the connection fails after `keepalive_probes` unanswered ones.
  std::chrono::seconds keepalive_idle{60};
  std::chrono::seconds keepalive_interval{60};
  int keepalive_probes = 3;
};

class Client {
 public:
  using Options = ClientOptions;

  // Fails only when libcurl cannot be initialised.
  [[nodiscard]] static core::Result<std::shared_ptr<Client>> create(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange on this thread. Raising `cancel` ends it where it stands
  // (Outcome::stopped).
  Result perform(const Request& request, Handler& handler,
                 const core::CancelFlag* cancel = nullptr) const;

 private:
  struct Shared;
  explicit Client(std::unique_ptr<Shared> shared, Options options);
  std::unique_ptr<Shared> shared_;
  Options options_;
};

}  // namespace desktop_http
