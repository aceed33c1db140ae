/*
 * Signs a user in with Google, or links and unlinks an account, through the system browser and a
 * one-time listener on 127.0.0.1. A start action asks the service for its status, binds the
 * listener, registers the hashes of fresh secrets, checks the returned authorization URL, opens
 * it, waits for the callback and trades the code for a session cookie. The listener comes before
 * the start request because its port is part of the redirect address. A Guard made by the Host
 * ties these steps to one flow number, client generation and deadline, and is asked again after
 * each wait.
 */
#include "desktop/desktop_google.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/record.h"
#include "core/url.h"
#include "core/utf8.h"
#include "desktop/sign_in_support.h"

namespace desktop_google {

namespace record = core::record;
using core::ascii::iequals;
using core::json::Value;
using desktop_sign_in::find_pair;
using desktop_sign_in::view;
using desktop_sign_in::visible_ascii;
using desktop_sign_in::WipedPairs;

namespace {

// The shared answer of the checks below; it does not tell the caller which of them failed.
std::unexpected<std::string> unverified() { return core::fail(std::string(kUnverified)); }

std::string_view trim_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns at least one piece, so front() is valid even for empty text, and keeps empty pieces: "a
// b" split at a space gives "a", "" and "b". The separator must not be empty, or the loop would
// never advance. The pieces are views into the given text.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + separator.size());
  }
}

// Reads back the port the kernel chose, since the listener binds to port 0; nullopt when the call
// fails or the socket is not IPv4.
std::optional<std::uint16_t> local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET)
    return std::nullopt;
  return ntohs(address.sin_port);
}

// Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A limit of
// zero would mean no time-out at all to the socket, so callers need a positive one.
bool set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// Errors of accept that only say a connection went away before we took it (Linux passes
// pending network errors of the new connection to accept): wait for the next one.
bool transient_accept_error(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, as on Linux, a second case label would not compile.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Sends the rest after a partial write. MSG_NOSIGNAL makes a peer that has already closed show up
// as an error instead of a SIGPIPE that would end the process.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a failed answer is not the flow's business
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Searches the whole buffer each time, so a blank line split over two reads is still found.
bool holds_blank_line(const core::SecretBytes& buffer) {
  const std::string_view text(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  return text.size() >= 4 && text.find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

// ---- Guard and host ----------------------------------------------------------------------

Guard::Guard(std::shared_ptr<const std::atomic<std::uint64_t>> flow, std::uint64_t expected_flow,
             std::shared_ptr<const std::atomic<std::uint64_t>> generation,
             std::uint64_t expected_generation, core::Instant deadline, core::Clock& clock)
    : flow_(std::move(flow)),
      expected_flow_(expected_flow),
      generation_(std::move(generation)),
      expected_generation_(expected_generation),
      deadline_(deadline),
      clock_(&clock) {}

// Pairs each live counter with the value taken in Host::begin. Host::cancel or a later begin
// raises the flow counter, after which this guard's pair no longer matches.
core::Status Guard::current() const {
  return desktop_sign_in::current({{*generation_, expected_generation_}, {*flow_, expected_flow_}},
                                  *clock_, deadline_, kCancelled, kExpired);
}

Host::Host(core::Clock& clock) : clock_(clock) {}

// Null when the client holds no host or one of another type; desktop_google_sign_in checks for
// that.
std::shared_ptr<Host> Host::of(const desktop_api::DesktopApiClient& client) {
  return std::dynamic_pointer_cast<Host>(client.google_host());
}

// Takes the lock that flow holds while it installs the cookie, so the counter cannot move between
// flow's last guard check and the installation.
void Host::cancel() noexcept {
  if (auto held = lock_.lock_unless_broken()) flow_->fetch_add(1);
}

// fetch_add returns the old number: with the counter at 4, this flow becomes 5 and guards still
// expecting 4 go stale. The generation is read in its own statement because the pointer is moved
// away in the next.
Guard Host::begin(std::shared_ptr<const std::atomic<std::uint64_t>> generation) {
  const std::uint64_t flow = flow_->fetch_add(1) + 1;
  const std::uint64_t expected_generation = generation->load();
  return Guard(flow_, flow, std::move(generation), expected_generation,
               clock_.deadline_after(kFlowLifetime), clock_);
}

// ---- Secrets, origin and the authorization URL ------------------------------------------

core::Result<core::SecretString> random() { return desktop_sign_in::random_token(kUnverified); }

std::string hash(std::string_view text) { return desktop_sign_in::s256(text); }

// The same service origin as every other request (a blank base URL stands for the development
// service), so Google sign-in works in a build that leaves the base URL blank.
core::Result<std::string> origin(const desktop_api::ServiceConfig& config) {
  auto normalized = desktop_api::native_oidc_origin(config.effective_base_url(), config);
  if (!normalized) return core::fail(std::string(kOriginInvalid));
  return std::move(*normalized);
}

// Checks the service's answer before the browser sees it: one member, an https address with the
// fixed host and path, and no port, credentials or fragment.
core::Result<std::string> authorization(const Value& reply, std::string_view client_id,
                                        std::string_view redirect_uri, std::string_view state,
                                        std::string_view nonce, std::string_view verifier) {
  if (!reply.is_object() || reply.size() != 1) return unverified();
  const Value& text = core::json::member(reply, "authorization_url");
  if (!text.is_string()) return unverified();
  const std::string& raw = text.get_ref<const std::string&>();
  if (raw.size() > kMaxAuthorizationUrl) return unverified();
  const auto url = core::url::Url::parse(raw);
  if (!url || url->scheme() != "https" || url->hostname() != kAuthorizationHost || url->port() ||
      url->pathname() != kAuthorizationPath || url->has_credentials() || url->fragment())
    return unverified();

  const WipedPairs query{url->query_pairs()};
  // Computed again from this flow's verifier, so a URL made for another challenge is refused. It
  // needs its own variable because the table below holds only views.
  const std::string challenge = hash(verifier);
  const std::array<std::pair<std::string_view, std::string_view>, 9> expected = {{
      {"client_id", client_id},
      {"redirect_uri", redirect_uri},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"},
      {"code_challenge", challenge},
  }};
  if (!desktop_sign_in::query_is_exactly(query.pairs, expected)) return unverified();
  // Returns the parsed URL written out again, not the raw text, so what is opened is what was
  // checked.
  return url->href();
}

// ---- The loopback listener ---------------------------------------------------------------

core::Result<Listener> bind_listener() {
  // Close-on-exec keeps a program started later, such as the browser, from inheriting the socket.
  // UniqueFd closes it on the early returns below.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::fail(std::string(kListenerUnavailable));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Bound to the loopback address only, so other machines cannot connect; port 0 lets the kernel
  // pick a free one.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 16) != 0)
    return core::fail(std::string(kListenerUnavailable));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Non-blocking, so accept in listen returns at once when nobody is waiting and the guard can be
  // asked between polls.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return unverified();
  const auto port = local_port(fd.get());
  if (!port) return unverified();
  return Listener{std::move(fd), *port};
}

// The callback address holds the authorization code, hence no-store and no-referrer: the browser
// should neither cache this answer nor pass the address on.
std::string reply_text(bool accepted) {
  const std::string_view status = accepted ? "200 OK" : "400 Bad Request";
  const std::string_view body = accepted ? kAcceptedBody : kRejectedBody;
  std::string out = "HTTP/1.1 ";
  out += status;
  out +=
      "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

// Gives the code only if the whole request fits, for example "GET /google/callback?state=S&code=C
// HTTP/1.1" with the matching Host line; any other request gives nullopt, which listen counts as a
// rejection.
std::optional<core::SecretString> callback(std::string_view request, std::uint16_t port,
                                           std::string_view expected_state) {
  if (!core::utf8::is_valid(request)) return std::nullopt;
  const std::vector<std::string_view> lines = split(request, "\r\n");
  const std::vector<std::string_view> parts = split(lines.front(), " ");
  constexpr std::string_view kTarget = "/google/callback?";
  // A doubled space in the request line makes an empty fourth part and fails the count.
  if (parts.size() != 3 || parts[0] != "GET" || parts[1].size() < kTarget.size() ||
      !parts[1].starts_with(kTarget) || parts[2] != "HTTP/1.1")
    return std::nullopt;

  const std::string authority = "127.0.0.1:" + std::to_string(port);
  std::vector<std::string_view> hosts;
  for (std::string_view line : lines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (iequals(line.substr(0, colon), "host")) hosts.push_back(trim_space(line.substr(colon + 1)));
  }
  // Exactly one Host line with the literal address and port is required. A request that reached
  // the port under another name, even "localhost", is refused.
  if (hosts.size() != 1 || hosts.front() != authority) return std::nullopt;

  const auto url = core::url::Url::parse("http://" + authority + std::string(parts[1]));
  if (!url) return std::nullopt;
  const WipedPairs query{url->query_pairs()};
  // A repeated name, as in "state=a&state=b", is refused, so the lookups below have one possible
  // answer. The set holds views into the query pairs, which outlive it.
  std::set<std::string_view> names;
  for (const auto& [name, value] : query.pairs) {
    if (!names.insert(name).second) return std::nullopt;
  }
  const std::string* state = find_pair(query.pairs, "state");
  if (state == nullptr || !desktop_sign_in::same_text(*state, expected_state)) return std::nullopt;
  if (find_pair(query.pairs, "error") != nullptr) return std::nullopt;
  // The issuer may be absent, but if it is given it has to match.
  if (const std::string* iss = find_pair(query.pairs, "iss"); iss != nullptr && *iss != kIssuer)
    return std::nullopt;
  const std::string* code = find_pair(query.pairs, "code");
  if (code == nullptr || code->empty() || code->size() > kMaxCode || !visible_ascii(*code))
    return std::nullopt;
  return core::secret_string(*code);
}

// Serves one connection at a time until one brings a valid callback, the guard fails or too many
// are refused. It owns the listening socket, so the port closes whichever way it returns.
core::Result<core::SecretString> listen(core::UniqueFd listener, core::SecretString expected_state,
                                        const Guard& guard, const ListenLimits& limits) {
  const auto port = local_port(listener.get());
  if (!port) return unverified();
  int rejections = 0;
  for (;;) {
    // Asked before every accept, so while nobody connects a cancel or the deadline is noticed
    // after about one poll interval.
    QS_TRY(guard.current());
    core::UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (!transient_accept_error(errno)) return unverified();
      // Nobody is waiting: sleep until a connection arrives or the next guard check is due.
      pollfd ready{listener.get(), POLLIN, 0};
      (void)::poll(&ready, 1, static_cast<int>(limits.poll.count()));
      continue;
    }
    // Accepted connections stay blocking on Linux; the time-outs bound every read and write.
    if (!set_timeout(connection.get(), SO_RCVTIMEO, limits.read_timeout) ||
        !set_timeout(connection.get(), SO_SNDTIMEO, limits.write_timeout))
      return unverified();

    core::SecretBytes buffer;
    // A limit on the whole request besides the time-out on each read: a peer sending one byte at a
    // time would satisfy the latter for as long as it liked.
    const core::Instant read_until = guard.clock().deadline_after(limits.read_limit);
    for (;;) {
      if (holds_blank_line(buffer)) break;
      QS_TRY(guard.current());
      if (guard.clock().now() >= read_until) break;
      std::array<std::uint8_t, 1024> piece;
      ssize_t n;
      do {
        n = ::recv(connection.get(), piece.data(), piece.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n > 0) buffer.insert(buffer.end(), piece.begin(), piece.begin() + n);
      // The piece may hold the authorization code, so it is wiped on every round, also on the one
      // that ends the loop.
      core::secure_zero(piece.data(), piece.size());
      // Ends on a closed connection, a time-out or the size limit. As the size is tested after
      // appending, the buffer can reach 8191 + 1024 = 9215 bytes.
      if (n <= 0 || buffer.size() >= 8'192) break;
    }

    const std::string_view request(reinterpret_cast<const char*>(buffer.data()), buffer.size());
    std::optional<core::SecretString> code = callback(request, *port, view(expected_state));
    send_all(connection.get(), reply_text(code.has_value()));
    connection.reset();
    if (code) {
      // Reading and answering take time, so a cancel that came meanwhile still discards the code.
      QS_TRY(guard.current());
      return std::move(*code);
    }
    // With a limit of 3, the third refused connection ends the flow; stray requests before that
    // only cost a count.
    if (++rejections >= limits.rejections) return unverified();
  }
}

// ---- The browser -------------------------------------------------------------------------

core::Status browser_task(const platform::Opener& opener, const Guard& guard,
                          std::string_view url) {
  QS_TRY(guard.current());
  try {
    // The opener is given the guard as a callback, so it can ask during its own wait whether the
    // flow still stands. An exception from it ends in the same answer as a failed open.
    const platform::OpenResult opened = opener.open(url, [&] { return guard.current(); });
    switch (opened.outcome) {
      case platform::OpenOutcome::opened:
        return {};
      case platform::OpenOutcome::not_started:
        return core::fail(std::string(kNoBrowser));
      case platform::OpenOutcome::failed:
      case platform::OpenOutcome::timed_out:
      case platform::OpenOutcome::poll_error:
      case platform::OpenOutcome::abandoned:
        return unverified();
    }
  } catch (...) {
  }
  return unverified();
}

// ---- Action ------------------------------------------------------------------------------

core::Result<Action> Action::read(const Value& value) {
  // Reads two forms, an object tagged by "kind" or an array led by the tag: {"kind": "unlink",
  // "password": p} means the same as ["unlink", p]. The intent is taken as any string here; start
  // judges its value.
  static constexpr std::array<std::string_view, 4> kKinds = {"status", "start", "cancel", "unlink"};
  constexpr std::string_view kEnum = "internally tagged enum Action";
  const Value* tag = nullptr;
  if (value.is_object()) {
    auto it = value.find("kind");
    if (it == value.end()) return core::fail(record::missing_field("kind"));
    tag = &*it;
  } else if (value.is_array()) {
    if (value.empty()) return core::fail(record::invalid_length(0, kEnum));
    tag = &value.front();
  } else {
    return core::fail(record::invalid_type(value, kEnum));
  }
  const std::string kind = QS_TRY(record::as_string(*tag));
  if (std::ranges::find(kKinds, kind) == kKinds.end()) {
    return core::fail(record::unknown_variant(kind, kKinds));
  }

  Action action;
  if (kind == "status" || kind == "cancel") {
    action.kind = kind == "status" ? Kind::status : Kind::cancel;
    // The reported length leaves out the tag: ["status", 1] is an error of length 1. In the object
    // form, extra members are ignored for these two kinds, unlike for start and unlink.
    if (value.is_array() && value.size() != 1) {
      const std::string expected =
          "struct variant Action::" + std::string(kind == "status" ? "Status" : "Cancel") +
          " with 0 elements";
      return core::fail(record::invalid_length(value.size() - 1, expected));
    }
    return action;
  }

  const bool start = kind == "start";
  action.kind = start ? Kind::start : Kind::unlink;
  const auto as_password = [](const Value& v) -> core::Result<core::SecretString> {
    if (!v.is_string()) return core::fail(record::invalid_type(v, "a string"));
    return core::secret_string(v.get_ref<const std::string&>());
  };
  if (value.is_object()) {
    // The tag aside, only the variant's own members; the first offending one decides.
    static constexpr std::array<std::string_view, 2> kStart = {"intent", "password"};
    static constexpr std::array<std::string_view, 1> kUnlink = {"password"};
    const std::span<const std::string_view> members =
        start ? std::span<const std::string_view>(kStart)
              : std::span<const std::string_view>(kUnlink);
    bool has_intent = false;
    for (const auto& [key, member] : value.items()) {
      if (key == "kind") continue;
      if (start && key == "intent") {
        action.intent = QS_TRY(record::as_string(member));
        has_intent = true;
      } else if (key == "password") {
        // For start, a null password counts as none; for unlink it goes on to as_password and
        // fails as a wrong type.
        if (start && member.is_null()) continue;
        action.password = QS_TRY(as_password(member));
      } else {
        return core::fail(record::unknown_field(key, members));
      }
    }
    // Missing members are looked for after the loop, so an unknown or mistyped one is reported
    // first.
    if (start && !has_intent) return core::fail(record::missing_field("intent"));
    if (!start && !action.password) return core::fail(record::missing_field("password"));
    return action;
  }
  if (start) {
    constexpr std::string_view kExpected = "struct variant Action::Start with 2 elements";
    // The skip steps over the tag at the front of the array. The reads below return plain values,
    // so finish has to be asked before the action is used.
    record::Reader r(value, "struct variant Action::Start", {"intent", "password"},
                     {.too_long = kExpected, .skip = 1});
    action.intent = r.string("intent");
    action.password = r.optional("password", as_password);
    QS_TRY(r.finish());
    return action;
  }
  constexpr std::string_view kExpected = "struct variant Action::Unlink with 1 element";
  record::Reader r(value, "struct variant Action::Unlink", {"password"},
                   {.too_long = kExpected, .skip = 1});
  action.password = r.required("password", as_password);
  QS_TRY(r.finish());
  return action;
}

// ---- The command ------------------------------------------------------------------------

namespace {

// The service's "status" reply, judged the way every action reads it.
core::Result<Value> status_value(desktop_api::DesktopApiClient& client,
                                 const core::CancelFlag* cancel) {
  const std::string service = QS_TRY(origin(client.config()));
  const auto reply = QS_TRY(client.native_google_request(service, "status", std::nullopt, cancel));
  auto value = reply.value();
  if (!value) return unverified();
  return std::move(*value);
}

// Only JSON true counts; a missing member or the string "true" reads as disabled.
bool enabled(const Value& status) {
  return status.is_object() && core::json::member(status, "enabled") == Value(true);
}

core::Result<Value> status(desktop_api::DesktopApiClient& client, const core::CancelFlag* cancel) {
  const Value value = QS_TRY(status_value(client, cancel));
  // A disabled service is reported as not linked, whatever its reply says. Only these two members
  // are passed on, so the client id stays here.
  if (!enabled(value)) return Value{{"enabled", false}, {"linked", false}};
  const Value& linked = core::json::member(value, "linked");
  if (!linked.is_boolean()) return unverified();
  return Value{{"enabled", true}, {"linked", linked.get<bool>()}};
}

bool password_fits(const std::optional<core::SecretString>& password) {
  return password && !password->empty() && password->size() <= kMaxPassword;
}

// The reply must equal {"linked": false} exactly; an extra member makes it unverified. Only then
// is the flow counter raised, so that a sign-in still under way cannot finish after the unlinking.
core::Result<Value> unlink(desktop_api::DesktopApiClient& client, Host& host,
                           const std::optional<core::SecretString>& password,
                           const core::CancelFlag* cancel) {
  if (!password_fits(password)) return unverified();
  const std::string service = QS_TRY(origin(client.config()));
  desktop_sign_in::SecretJson body;
  body.text("password", view(*password));
  if (!body.ok()) return unverified();
  const auto reply = QS_TRY(client.native_google_request(service, "unlink", body.take(), cancel));
  const auto value = reply.value();
  if (!value || !core::json::equal(*value, Value{{"linked", false}})) return unverified();
  host.cancel();
  return Value{{"linked", false}};
}

bool client_id_fits(const Value& status) {
  if (!status.is_object()) return false;
  const Value& id = core::json::member(status, "client_id");
  if (!id.is_string()) return false;
  const std::string& text = id.get_ref<const std::string&>();
  return text.size() >= kClientIdSuffix.size() && text.size() <= 255 &&
         text.ends_with(kClientIdSuffix);
}

// Runs one sign-in from status to session. When link is true the password must be set, since it is
// dereferenced without a test; start sees to that.
core::Result<Value> flow(desktop_api::DesktopApiClient& client, Host& host, const Guard& guard,
                         bool link, const std::optional<core::SecretString>& password,
                         std::string_view intent, const platform::Opener& opener,
                         const ListenLimits& limits, const core::CancelFlag* cancel) {
  std::string service = QS_TRY(origin(client.config()));
  const auto status_reply =
      QS_TRY(client.native_google_request(service, "status", std::nullopt, cancel));
  const auto status = status_reply.value();
  if (!status) return unverified();
  QS_TRY(guard.current());
  // Comes before the enabled test, so a service without a usable client id is reported as not
  // configured even when it is also disabled.
  if (!client_id_fits(*status)) return core::fail(std::string(kNotConfigured));
  const std::string client_id = core::json::member(*status, "client_id").get<std::string>();
  if (!enabled(*status)) return unverified();

  Listener listener = QS_TRY(bind_listener());
  const std::string redirect_uri =
      "http://127.0.0.1:" + std::to_string(listener.port) + "/google/callback";
  const core::SecretString state = QS_TRY(random());
  const core::SecretString nonce = QS_TRY(random());
  const core::SecretString verifier = QS_TRY(random());
  const core::SecretString transaction_secret = QS_TRY(random());

  // The verifier and the transaction secret go out only as hashes here; their plain values follow
  // in the complete request, which lets the service match the two requests.
  desktop_sign_in::SecretJson start;
  start.text("intent", intent)
      .text("state", view(state))
      .text("nonce", view(nonce))
      .text("challenge", hash(view(verifier)))
      .text("binding_hash", hash(view(transaction_secret)))
      .text("redirect_uri", redirect_uri);
  if (link) start.text("password", view(*password));
  if (!start.ok()) return unverified();
  // The origin is derived again before this and the complete request, so each uses the
  // configuration in force at that time.
  service = QS_TRY(origin(client.config()));
  const auto start_reply =
      QS_TRY(client.native_google_request(service, "start", start.take(), cancel));
  // A request can take long; this stops a flow cancelled meanwhile before a browser window opens.
  QS_TRY(guard.current());
  const auto start_value = start_reply.value();
  if (!start_value) return unverified();
  const std::string url = QS_TRY(authorization(*start_value, client_id, redirect_uri, view(state),
                                               view(nonce), view(verifier)));

  QS_TRY(browser_task(opener, guard, url));
  const core::SecretString code = QS_TRY(listen(std::move(listener.fd), state, guard, limits));
  QS_TRY(guard.current());

  desktop_sign_in::SecretJson complete;
  complete.text("state", view(state))
      .text("verifier", view(verifier))
      .text("transaction_secret", view(transaction_secret))
      .text("code", view(code));
  if (!complete.ok()) return unverified();
  service = QS_TRY(origin(client.config()));
  const auto reply =
      QS_TRY(client.native_google_request(service, "complete", complete.take(), cancel));
  QS_TRY(guard.current());
  const auto value = reply.value();
  // The reply must repeat whether this was a link, so a completed login is not taken for a
  // linking, or the reverse.
  if (!value || !core::json::equal(*value, Value{{"completed", true}, {"linked", link}})) {
    return unverified();
  }

  {
    // A cancel either comes before this (and the flow fails) or after the session is in.
    auto held = host.lock().lock(kUnverified);
    if (!held) return unverified();
    // Has to run with the lock held; asked any earlier, a cancel could still slip in before the
    // cookie is installed.
    QS_TRY(guard.current());
    if (!client.install_oidc_cookie(reply, guard.expected_generation(), link)) {
      return unverified();
    }
  }
  // Only login and signup persist the session; linking skips this step.
  if (!link) QS_TRY(client.persist_identity_session());
  return Value{{"completed", true}, {"linked", link}};
}

core::Result<Value> start(desktop_api::DesktopApiClient& client, Host& host, std::string intent,
                          std::optional<core::SecretString> password,
                          const platform::Opener& opener, const ListenLimits& limits,
                          const core::CancelFlag* cancel) {
  const bool link = intent == "link";
  const bool plain = intent == "login" || intent == "signup";
  // Linking needs a password of fitting length, while login and signup must come without one; any
  // other intent or mix is refused before a running flow is touched.
  if (!(link && password_fits(password)) && !(plain && !password)) return unverified();
  // A named local, so the claim lasts until flow has returned. It comes before the two steps below
  // so that a start refused as busy neither cancels an organization sign-in nor makes the running
  // flow's guard stale.
  const desktop_sign_in::SingleStart single(host.running());
  if (!single.held()) return core::fail(std::string(kBusy));
  if (auto organization = client.organization_host()) organization->cancel();
  const Guard guard = host.begin(client.generation_handle());
  return flow(client, host, guard, link, password, intent, opener, limits, cancel);
}

}  // namespace

core::Result<Value> desktop_google_sign_in(desktop_api::DesktopApiClient& client, Action action,
                                           const platform::Opener& opener,
                                           const ListenLimits& limits,
                                           const core::CancelFlag* cancel) {
  const std::shared_ptr<Host> host = Host::of(client);
  QS_CHECK(host != nullptr, "the client holds no Google sign-in host");
  switch (action.kind) {
    case Action::Kind::status:
      return status(client, cancel);
    case Action::Kind::cancel:
      // Answers the same whether or not a flow was running; raising the counter with none under
      // way does no harm, as the next begin takes a new number.
      host->cancel();
      return Value{{"cancelled", true}};
    case Action::Kind::unlink:
      return unlink(client, *host, action.password, cancel);
    case Action::Kind::start:
      return start(client, *host, std::move(action.intent), std::move(action.password), opener,
                   limits, cancel);
  }
  return unverified();
}

}  // namespace desktop_google
