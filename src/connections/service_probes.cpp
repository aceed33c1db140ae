/*
 * Sends size-limited HTTPS requests to connected services, reads their JSON or event-stream
 * answers and decides whether a credential works, with a short list of resource names on demand.
 * probe() chooses the calls for the connection's source, and each JSON answer is collected by a
 * Bounded reader that sees the head, then the data, then finish(). For an event stream the reader
 * asks an EventScanner after new data whether the reply is whole, so the transfer can stop without
 * waiting for the server to close. Most sources need one or two GETs; MCP needs a fixed sequence
 * of POSTs that share a protocol version and perhaps a session.
 */
#include "connections/service_probes.h"

#include <algorithm>
#include <array>

#include "core/url.h"
#include "core/utf8.h"

namespace service_connections {
namespace {

using Value = core::json::Value;
using desktop_http::Step;

// The three sentences tell stages apart: too many bytes declared or received, a head without a
// complete body, and a complete body that holds no usable JSON.
constexpr std::string_view kTooLarge = "Service response too large.";
constexpr std::string_view kUnavailable = "Service response unavailable.";
constexpr std::string_view kUnsupported = "Service returned an unsupported response.";

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// Control characters (C0, DEL, C1) out, then at most 160 characters.
std::string clean_label(std::string_view text) {
  std::string out;
  std::size_t kept = 0;
  std::size_t i = 0;
  // The limit counts kept characters, not bytes: 160 characters of four bytes each give 640 bytes.
  // Dropped control characters do not use it up.
  while (i < text.size() && kept < kMaxLabelCharacters) {
    const std::size_t start = i;
    const auto cp = core::utf8::next_code_point(text, i);
    if (!cp) {  // strings of parsed JSON are UTF-8; keep going safely anyway
      ++i;
      continue;
    }
    if (*cp <= 31 || (*cp >= 127 && *cp <= 159)) continue;
    out.append(text.substr(start, i - start));
    ++kept;
  }
  return out;
}

// Each number is compared in its own signedness. Read as unsigned, -1 would turn into
// 18446744073709551615. The cast of expected is exact for the request numbers 1 and 2 that are
// passed here.
bool is_integer_equal(const Value& value, std::uint64_t expected) {
  if (!core::json::is_integer(value)) return false;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == expected;
  return value.get<std::int64_t>() == static_cast<std::int64_t>(expected);
}

// A member whose value is null counts as present, so "error": null in an MCP reply is still taken
// as an error.
bool has_member(const Value& value, std::string_view key) {
  return value.is_object() && value.contains(std::string(key));
}

// Used for the MCP messages, which carry no credential; the token travels in a header.
core::SecretBytes body_of(const Value& value) {
  const std::string text = core::json::write(value);
  return core::SecretBytes(text.begin(), text.end());
}

// Runs one exchange through a bounded reader; `head` receives the response head when wanted.
core::Result<Value> exchange(const desktop_http::Client& client, const Outside& outside,
                             const desktop_http::Request& request, std::string_view no_response,
                             desktop_http::Head* head = nullptr) {
  Bounded reader;
  const auto result = client.perform(request, reader, outside.cancel);
  // Copied before finish() gives its verdict, so the caller gets the head even when the body is
  // refused.
  if (head) *head = reader.head();
  return reader.finish(result, no_response);
}

// A handler that reads nothing: the status only.
struct StatusOnly final : desktop_http::Handler {
  // Stays 0 until a head arrives, which is how mcp() tells no response from a refusal.
  std::uint16_t status = 0;
  Step on_head(const desktop_http::Head& head) override {
    status = head.status;
    // Stopping at the head avoids waiting on a body that may be an event stream the server keeps
    // open. The status is then the thing to judge by.
    return Step::stop;
  }
  Step on_data(std::span<const std::uint8_t>) override { return Step::stop; }
};

}  // namespace

core::Result<std::shared_ptr<desktop_http::Client>> http(const Outside& outside) {
  auto client = desktop_http::Client::create(outside.options);
  if (!client) return core::fail("Service client unavailable.");
  return std::move(*client);
}

core::Result<desktop_http::Request> request(const Outside& outside, std::string_view method,
                                            std::string_view endpoint, std::string_view path) {
  // The two parts are joined as they stand: an endpoint ending in /v1 and the path /user give
  // /v1/user. A path therefore brings its own slash, or is empty.
  std::string text(endpoint);
  text.append(path);
  const auto url = core::url::Url::parse(text);
  // The check is made on the joined text, so no request that could carry a credential is built for
  // a scheme other than https.
  if (!url || url->scheme() != "https") return core::fail(std::string(kUnreachable));
  desktop_http::Request r;
  r.method = std::string(method);
  r.url = url->href();
  r.time_limit = outside.request_limit;
  r.use_proxy = false;
  r.user_agent = std::string(kUserAgent);
  return r;
}

core::Result<core::SecretString> authorization(Source source, std::string_view token) {
  core::SecretString value;
  // ClickUp takes its token bare; the other sources expect the Bearer scheme.
  if (source != Source::clickup) value = "Bearer ";
  value.append(token);
  for (const char c : value) {
    // Without the conversion a byte such as 0xC3 could be negative and fall below 0x20. Control
    // bytes other than tab are refused because a CR LF in a token would start a new header line.
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != 0x09) || b == 0x7F) return core::fail(std::string(kInvalidCredential));
  }
  return value;
}

// --- event streams ---------------------------------------------------------------------------

namespace {

// The JSON-RPC reply in one event's text, or nothing. A CR just before a line feed belongs to
// it (CR LF ends a line as LF does); any other CR is text.
std::optional<Value> event_reply(std::string_view event) {
  // One data line is read where it stands; more are joined with line feeds.
  std::optional<std::string_view> first;
  // Stays empty while there is a single data line, so the usual one-line event is parsed in place
  // without a copy.
  std::string joined;
  std::size_t pos = 0;
  while (pos <= event.size()) {
    std::size_t end = event.find('\n', pos);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = event.size();
    std::string_view line = event.substr(pos, end - pos);
    if (ended && line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!first) {
        first = line;
      } else {
        // Empty means that this is the second data line. The line feed pushed next makes the text
        // non-empty, so the first line goes in only once, even if it was empty itself.
        if (joined.empty()) joined.assign(*first);
        joined.push_back('\n');
        joined.append(line);
      }
    }
    // For a last line without a line feed, end is the size of the event, and this moves pos past
    // it to finish the loop.
    pos = end + 1;
  }
  if (!first) return std::nullopt;
  auto value = core::json::parse(joined.empty() ? *first : std::string_view(joined));
  if (!value || !value->is_object()) return std::nullopt;
  const Value& version = core::json::member(*value, "jsonrpc");
  if (!version.is_string() || version.get_ref<const std::string&>() != "2.0") return std::nullopt;
  // A JSON-RPC notification has no id, so progress messages sent ahead of the reply are passed
  // over. Whether the id is the expected one is for mcp() to check.
  if (!value->contains("id") || (*value)["id"].is_null()) return std::nullopt;
  return std::move(*value);
}

// Drops a CR only directly before a line feed: "a\r\nb\rc" becomes "a\nb\rc". The kept line feed
// is the first character of the next copied stretch.
std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1)) {
    if (cr + 1 < text.size() && text[cr + 1] == '\n') {
      out.append(text.substr(pos, cr - pos));
      pos = cr + 1;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::optional<Value> sse_response(std::string_view bytes) {
  // One invalid sequence refuses the whole text, including good events before it.
  if (!core::utf8::is_valid(bytes)) return std::nullopt;
  const std::string text = crlf_to_lf(bytes);
  std::size_t pos = 0;
  // For "x\n\ny" the pieces are bytes 0 to 1 and 3 to 4; then pos is 6 and the loop ends. The last
  // event is tried even when no blank line closes it.
  while (pos <= text.size()) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) end = text.size();
    if (auto reply = event_reply(std::string_view(text).substr(pos, end - pos))) return reply;
    pos = end + 2;
  }
  return std::nullopt;
}

// Takes the whole text received so far on each call, not just the new piece. scanned_ and
// event_start_ are offsets from its beginning, so the text may move in memory between calls but
// must only ever grow at its end.
std::optional<Value> EventScanner::scan(std::string_view buffer) {
  if (broken_) return std::nullopt;
  static constexpr std::string_view kData = "data:";
  // Every byte is looked at once, whatever the pieces it arrives in: the state below carries
  // over from one call to the next.
  for (std::size_t i = scanned_; i < buffer.size(); ++i) {
    if (line_ == Line::other || (line_ == Line::data && candidate_ == Candidate::decided)) {
      // Nothing more in this line can matter: on to its end (bytes skipped there are no part
      // of a blank line).
      const std::size_t end = buffer.find('\n', i);
      // The comparison matters for a blank line written as CR LF. Its CR has already made the line
      // other and set the boundary to carriage_return; the LF then stands at i itself, nothing was
      // skipped, and the boundary must survive for the event to end.
      if (end != i) boundary_ = Boundary::none;
      // The rest of this piece belongs to a line already judged. Line and candidate state stay as
      // they are, and the next call carries on with the new bytes.
      if (end == std::string_view::npos) break;
      i = end;
    }
    const char c = buffer[i];
    if (c == '\n') {
      // A data line that ends inside a string puts a line feed into it (data lines join with
      // one), which JSON strings refuse: this event can hold no reply.
      if (line_ == Line::data && candidate_ == Candidate::object && in_string_)
        candidate_ = Candidate::decided;
      // A new line starts matching "data:" afresh, but the candidate is kept, since one object may
      // run over several data lines of an event.
      line_ = Line::prefix;
      prefix_ = 0;
    } else if (line_ == Line::prefix) {
      // The match advances one byte at a time and can pause between calls: "dat" in one piece and
      // "a:" in the next still make a data line. The first mismatch, as in "event:", rules the
      // line out.
      line_ = c == kData[prefix_] ? (++prefix_ == kData.size() ? Line::data : Line::prefix)
                                  : Line::other;
    } else if (line_ == Line::data && candidate_ == Candidate::waiting) {
      // The data's first byte that is not white space opens its value: only an object can be a
      // reply.
      if (c == '{') {
        // The opening brace itself is depth 1, so the object is whole when the count returns to 0.
        candidate_ = Candidate::object;
        depth_ = 1;
        in_string_ = escaped_ = false;
      } else if (c != ' ' && c != '\t' && c != '\r') {
        candidate_ = Candidate::decided;
      }
    } else if (line_ == Line::data && candidate_ == Candidate::object) {
      // Brackets inside strings do not count, and an escaped quote does not end a string. In
      // {"a":"}"} the first closing brace is skipped and the second brings the depth to 0.
      if (in_string_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        // Braces and brackets share one counter. It only finds the likely end; the parser in
        // event_reply() refuses a mismatched pair.
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        // The first object has closed (a stray bracket closing it spoils it): this is the one
        // look at this event. Later white space cannot change what it holds, anything else
        // makes it no reply.
        candidate_ = Candidate::decided;
        // The stretch starts at the event and not at the brace, because event_reply() needs the
        // line prefixes and any earlier data lines.
        const std::string_view tail = buffer.substr(event_start_, i + 1 - event_start_);
        if (c == '}' && core::utf8::is_valid(tail)) {
          // A complete object may still be no reply, for example a notification. The scan then
          // goes on to the following events.
          if (auto reply = event_reply(tail)) {
            // Moves past the closing brace, as returning here skips the update at the end of the
            // function.
            scanned_ = i + 1;
            return reply;
          }
        }
      }
    }
    // An event ends at a blank line: after CR LF pairs become LF, two line feeds in a row. In
    // the raw bytes that is LF, an optional CR, LF.
    if (c == '\n') {
      // The first line feed only ends a line. A second one, with at most one CR between them, ends
      // the event.
      if (boundary_ == Boundary::none) {
        boundary_ = Boundary::line_feed;
        continue;
      }
      // A complete event: no reply came of it, and it must be UTF-8 for any later one to count.
      if (!core::utf8::is_valid(buffer.substr(event_start_, i + 1 - event_start_))) {
        // The mark is permanent, so the scanner gives no reply from any later event either.
        broken_ = true;
        return std::nullopt;
      }
      event_start_ = i + 1;
      // Line and prefix were already reset at this line feed, and the string flags are reset when
      // the next object opens, so only these remain.
      candidate_ = Candidate::waiting;
      depth_ = 0;
      boundary_ = Boundary::none;
    } else if (c == '\r' && boundary_ == Boundary::line_feed) {
      // A CR counts only directly after a line feed; any other byte in that place shows that the
      // line is not blank.
      boundary_ = Boundary::carriage_return;
    } else {
      boundary_ = Boundary::none;
    }
  }
  scanned_ = buffer.size();
  return std::nullopt;
}

// --- the bounded reader ------------------------------------------------------------------------

Bounded::~Bounded() { core::wipe(buffer_); }

Step Bounded::on_head(const desktop_http::Head& head) {
  // Stored before the checks, so that exchange() can hand out the head of a refused response.
  // headed_ lets finish() tell a refusal from no answer at all.
  head_ = head;
  headed_ = true;
  // Redirects are refused here like errors, since only 200 to 299 passes.
  if (!is_2xx(head.status)) {
    error_ = "Service authentication or access failed (HTTP " + std::to_string(head.status) +
             "). Check the credential's granted permissions.";
    return Step::stop;
  }
  // An honest length stops the transfer before any of the body is taken. A missing or understated
  // one is caught by the count in on_data().
  if (head.content_length && *head.content_length > kMaxResponseBytes) {
    error_ = std::string(kTooLarge);
    return Step::stop;
  }
  const auto types = head.values("Content-Type");
  if (!types.empty()) {
    const std::string_view type = types.front();
    // A value with bytes outside printable ASCII and tab is not taken as an event stream.
    // Parameters may follow the type, as in "text/event-stream; charset=utf-8".
    bool visible = true;
    for (const char c : type) {
      const auto b = static_cast<unsigned char>(c);
      visible &= (b >= 0x20 && b <= 0x7E) || b == 0x09;
    }
    event_stream_ = visible && type.starts_with("text/event-stream");
  }
  return Step::proceed;
}

// Kept out of line so that taking one more small piece stays a short call.
[[gnu::noinline]] void Bounded::grow(std::size_t needed) {
  // Grow by copying into a new buffer so the old one is wiped, not left in freed memory.
  std::string grown;
  // With a capacity of 1,000 and 1,100 bytes needed, 2,064 are reserved, so small pieces seldom
  // cause a copy. The upper limit cannot cut below what is needed, because on_data() has already
  // refused anything larger.
  grown.reserve(std::min(kMaxResponseBytes, std::max(needed, buffer_.capacity() * 2 + 64)));
  grown.append(buffer_);
  // Must precede the move, which gives up the old memory.
  core::wipe(buffer_);
  buffer_ = std::move(grown);
}

[[gnu::noinline]] bool Bounded::scan() {
  // The scanner gets the complete buffer each time and continues from its own offset; reply_ stays
  // empty until an event holds a reply.
  reply_ = scanner_.scan(buffer_);
  return reply_.has_value();
}

Step Bounded::on_data(std::span<const std::uint8_t> chunk) {
  const std::size_t needed = buffer_.size() + chunk.size();
  // Checked before anything is stored, so the buffer never exceeds the limit, not even by one
  // piece.
  if (needed > kMaxResponseBytes) {
    error_ = std::string(kTooLarge);
    return Step::stop;
  }
  // Growing here keeps append() from reallocating on its own, which would free the old memory
  // without overwriting it.
  if (buffer_.capacity() < needed) grow(needed);
  const std::string_view text(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  buffer_.append(text);
  // Only a line feed or a closing brace can end an event or make the open one whole; until one
  // arrives the scanner can wait and then read the bytes before it in one go.
  if (event_stream_ && std::ranges::any_of(text, [](char c) { return c == '\n' || c == '}'; }) &&
      scan())
    return Step::stop;
  return Step::proceed;
}

core::Result<Value> Bounded::finish(const desktop_http::Result& result,
                                    std::string_view no_response) {
  // A found reply comes first because on_data() stopped the transfer for it, so the outcome may
  // well not be complete. The same holds for error_, which has to be reported before the outcome
  // is judged. The reply is moved out, so finish() is for one call.
  if (reply_) return std::move(*reply_);
  if (error_) return core::fail(*error_);
  if (!headed_) return core::fail(std::string(no_response));
  if (result.outcome != desktop_http::Outcome::complete) return core::fail(std::string(kUnavailable));
  if (event_stream_) {
    // The scanner gave no reply while data came in, so the buffered stream is gone over once more
    // before it is called unsupported.
    if (auto reply = sse_response(buffer_)) return std::move(*reply);
    return core::fail(std::string(kUnsupported));
  }
  auto value = core::json::parse(buffer_);
  if (!value) return core::fail(std::string(kUnsupported));
  return std::move(*value);
}

// --- requests and probes -----------------------------------------------------------------------

core::Result<Value> get(const desktop_http::Client& client, const Outside& outside,
                        const Configuration& configuration, std::string_view token,
                        std::string_view path) {
  // A token with control characters is refused here, before a request exists.
  auto auth = QS_TRY(authorization(configuration.source, token));
  auto r = QS_TRY(request(outside, "GET", configuration.endpoint, path));
  r.headers.emplace_back("Authorization", std::move(auth));
  return exchange(client, outside, r, kUnreachable);
}

std::vector<std::string> names(const Value& value, std::string_view key) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  // The limit is on entries looked at, so those without a string under the key use it up although
  // they add no name. Anything but an array gives an empty list and no error.
  for (std::size_t i = 0; i < value.size() && i < kMaxLabels; ++i) {
    const Value& name = core::json::member(value[i], key);
    if (name.is_string()) out.push_back(clean_label(name.get_ref<const std::string&>()));
  }
  return out;
}

std::vector<std::string> names_with_ids(const Value& value, std::string_view name_key,
                                        std::string_view id_key) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < kMaxLabels; ++i) {
    const Value& name = core::json::member(value[i], name_key);
    if (!name.is_string()) continue;
    const Value& id = core::json::member(value[i], id_key);
    std::string label = name.get_ref<const std::string&>();
    label += " \u00b7 ";
    // A string ID is added without quotes, while a number is written as JSON: the name Ops with
    // the ID 42 gives "Ops · 42". Cleaning follows the joining, so the length limit covers name
    // and ID together.
    label += id.is_string() ? id.get_ref<const std::string&>() : core::json::write(id);
    out.push_back(clean_label(label));
  }
  return out;
}

namespace {

core::Result<std::vector<std::string>> mcp(const desktop_http::Client& client,
                                           const Outside& outside,
                                           const Configuration& configuration,
                                           std::string_view token, bool list) {
  const auto auth = QS_TRY(authorization(Source::mcp, token));
  // The first message passes neither version nor session, as both are learned from its reply; the
  // later ones repeat them.
  const auto post = [&](const Value& body, const std::optional<std::string>& version,
                        const std::optional<std::string>& session) -> core::Result<desktop_http::Request> {
    auto r = QS_TRY(request(outside, "POST", configuration.endpoint, ""));
    r.headers.emplace_back("Authorization", auth);
    // A Streamable HTTP server may answer a POST with plain JSON or with an event stream; Bounded
    // tells them apart by Content-Type.
    r.headers.emplace_back("Accept", core::secret_string("application/json, text/event-stream"));
    r.headers.emplace_back("Content-Type", core::secret_string("application/json"));
    if (version) r.headers.emplace_back("MCP-Protocol-Version", core::secret_string(*version));
    if (session) r.headers.emplace_back("Mcp-Session-Id", core::secret_string(*session));
    r.body = body_of(body);
    return r;
  };

  // Initialize.
  const Value initialize{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "initialize"},
                         {"params",
                          {{"protocolVersion", std::string(kMcpVersion)},
                           {"capabilities", Value::object()},
                           {"clientInfo", {{"name", "Quillspan"}, {"version", "1.0.0"}}}}}};
  desktop_http::Head head;
  const auto first = QS_TRY(post(initialize, {}, {}));
  const Value reply = QS_TRY(exchange(client, outside, first, "MCP server unreachable.", &head));
  std::optional<std::string> session;
  // A server need not assign a session. Without one, later requests leave out the header and no
  // DELETE is sent.
  if (const auto ids = head.values("mcp-session-id"); !ids.empty()) session = std::string(ids.front());
  const Value& result = core::json::member(reply, "result");
  // A 2xx status alone proves little, so the reply must also answer request 1, describe its server
  // and hold no error member.
  if (!is_integer_equal(core::json::member(reply, "id"), 1) ||
      !core::json::member(result, "serverInfo").is_object() || has_member(reply, "error"))
    return core::fail("MCP server did not confirm initialization over Streamable HTTP.");
  const Value& offered = core::json::member(result, "protocolVersion");
  if (!offered.is_string()) return core::fail("MCP protocol version missing.");
  const std::string version = offered.get<std::string>();
  // The server may answer with a version other than the one offered. Any of these three is
  // accepted, and the server's choice goes into the later headers.
  constexpr std::array<std::string_view, 3> kAccepted = {"2024-11-05", "2025-03-26", "2025-06-18"};
  if (std::find(kAccepted.begin(), kAccepted.end(), version) == kAccepted.end())
    return core::fail("Unsupported MCP protocol version.");

  // Initialized, then the tool catalog; the session ends whatever they gave.
  const auto session_steps = [&]() -> core::Result<std::vector<std::string>> {
    // Being a notification, this has no id and gets no JSON-RPC reply, so only its HTTP status is
    // judged.
    const Value initialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
    StatusOnly status;
    (void)client.perform(QS_TRY(post(initialized, version, session)), status, outside.cancel);
    if (status.status == 0) return core::fail("MCP session unavailable.");
    if (!is_2xx(status.status)) return core::fail("MCP session initialization failed.");
    // The number differs from that of initialize, so a reply to the first request cannot pass for
    // the catalog.
    const Value tools_list{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"},
                           {"params", Value::object()}};
    const auto ask = QS_TRY(post(tools_list, version, session));
    const Value catalog = QS_TRY(exchange(client, outside, ask, "MCP tool catalog unavailable."));
    const Value& tools = core::json::member(core::json::member(catalog, "result"), "tools");
    if (!is_integer_equal(core::json::member(catalog, "id"), 2) || !tools.is_array() ||
        has_member(catalog, "error"))
      return core::fail("MCP server did not confirm a tool catalog.");
    // The catalog is fetched even when no names are wanted, as it proves that the session works
    // after initialization.
    if (!list) return std::vector<std::string>{};
    return names(tools, "name");
  };
  // Early returns and QS_TRY inside the lambda leave only the lambda, so control reaches the
  // DELETE below after a failure too.
  auto outcome = session_steps();
  if (session) {
    auto end = request(outside, "DELETE", configuration.endpoint, "");
    if (end) {
      // Ending the session has a time limit of its own, and its result is dropped: a server that
      // refuses or ignores it does not change the outcome found above.
      end->time_limit = outside.session_end_limit;
      end->headers.emplace_back("Authorization", auth);
      end->headers.emplace_back("Mcp-Session-Id", core::secret_string(*session));
      end->headers.emplace_back("MCP-Protocol-Version", core::secret_string(version));
      StatusOnly ignored;
      (void)client.perform(*end, ignored, outside.cancel);
    }
  }
  return outcome;
}

}  // namespace

core::Result<std::vector<std::string>> probe(const Outside& outside,
                                             const Configuration& configuration,
                                             std::string_view token, bool list) {
  // Decided before a client exists, so nothing is sent. A check without a list goes ahead even
  // when read is not permitted.
  if (list && std::find(configuration.permissions.begin(), configuration.permissions.end(),
                        Permission::read) == configuration.permissions.end())
    return core::fail(
        "Read is disabled for this connection. Change its permissions and reconnect before "
        "listing resources.");
  const auto client = QS_TRY(http(outside));
  const auto fetch = [&](std::string_view path) {
    return get(*client, outside, configuration, token, path);
  };
  switch (configuration.source) {
    case Source::github: {
      const Value user = QS_TRY(fetch("/user"));
      // Each source has to show a member that only a genuine answer would carry; a 2xx page with
      // other JSON is not taken as proof.
      if (!core::json::member(user, "id").is_number())
        return core::fail("GitHub did not confirm an authenticated account.");
      if (!list) return std::vector<std::string>{};
      return names(QS_TRY(fetch("/user/repos?per_page=50&sort=updated")), "full_name");
    }
    case Source::google_drive: {
      const Value about = QS_TRY(fetch("/about?fields=user(displayName)"));
      if (!core::json::member(about, "user").is_object())
        return core::fail("Drive did not confirm an authenticated account.");
      if (!list) return std::vector<std::string>{};
      // The encoded query stands for trashed=false, so files in the bin are left out.
      const Value files =
          QS_TRY(fetch("/files?pageSize=50&fields=files(id,name,mimeType)&q=trashed%3Dfalse"));
      return names_with_ids(core::json::member(files, "files"), "name", "id");
    }
    case Source::grok: {
      const Value models = QS_TRY(fetch("/models"));
      if (!core::json::member(models, "data").is_array())
        return core::fail("xAI did not confirm model access.");
      if (!list) return std::vector<std::string>{};
      // The reply that confirmed access already holds the models, so no second request is needed;
      // ClickUp below does the same with its teams.
      return names(core::json::member(models, "data"), "id");
    }
    case Source::grafana: {
      const Value org = QS_TRY(fetch("/api/org"));
      if (!core::json::member(org, "id").is_number())
        return core::fail("Grafana did not confirm an authenticated organization.");
      if (!list) return std::vector<std::string>{};
      // Dashboards are listed with their uid, and the search is limited to 50 of them.
      return names_with_ids(QS_TRY(fetch("/api/search?type=dash-db&limit=50")), "title", "uid");
    }
    case Source::clickup: {
      const Value teams = QS_TRY(fetch("/team"));
      if (!core::json::member(teams, "teams").is_array())
        return core::fail("ClickUp did not confirm authorized workspaces.");
      if (!list) return std::vector<std::string>{};
      return names_with_ids(core::json::member(teams, "teams"), "name", "id");
    }
    case Source::mcp:
      return mcp(*client, outside, configuration, token, list);
  }
  // Each case above returns, so this is reached only by a value outside them.
  return core::fail(std::string(kUnreachable));
}

}  // namespace service_connections
