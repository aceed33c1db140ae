/*
 * Runs a browser sign-in with PKCE for a Google Drive connection and later trades saved refresh
 * credentials for new access tokens. The sign-in goes through the client file, a loopback
 * listener, a random verifier and state, the browser, the callback wait, the token exchange and
 * the checks of its reply. The listener has to be bound before the authorization URL is built,
 * because its port is part of the redirect address. BUSY admits a single sign-in, while CANCEL and
 * the caller's generation counter are polled during the wait and looked at again before the
 * browser opens and before the code is spent.
 */
#include "connections/service_oauth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/fd.h"
#include "core/run_and_wait.h"
#include "core/sha256.h"
#include "core/url.h"
#include "core/utf8.h"

namespace service_oauth {
namespace {

using Value = core::json::Value;

// Used both for a malformed request in callback() and for a wait that gave up after too many
// ignored connections.
constexpr std::string_view kInvalidCallback = "Invalid OAuth callback.";
// Given by refresh() when the endpoint answered with JSON but without a usable access token;
// transport and HTTP status failures keep the sentence that exchange() made.
constexpr std::string_view kExpired = "Google login expired. Reconnect.";

bool is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

// Takes a string member into a wiped buffer and overwrites the reply's copy.
core::SecretString take_secret(Value& value, std::string_view key) {
  // The member must already be a string: each caller has tested is_string() first, and there is no
  // fallback here.
  Value& member = value[std::string(key)];
  core::SecretString out(member.get_ref<const std::string&>());
  // Overwriting has to come before the null assignment, which would otherwise release the string's
  // memory with the secret still in it. A reference the caller holds to this member sees null
  // afterwards, so checks on it belong before the call.
  core::wipe(member.get_ref<std::string&>());
  member = nullptr;
  return out;
}

// A good answer means only that the callback carried an acceptable code; the token exchange has
// not run yet. The HTTP status is 200 in both cases, so the text alone tells the user the
// difference.
void answer(int fd, bool good) {
  const std::string_view body = good ? "Sign-in received. Return to Quillspan."
                                     : "Sign-in could not be verified. Return to Quillspan and retry.";
  std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-store\r\nConnection: "
      "close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  reply.append(body);
  std::size_t sent = 0;
  // send() may accept only part of the reply, so the loop resumes at the first unsent byte.
  // MSG_NOSIGNAL turns a closed peer into an error return; without it the SIGPIPE would by default
  // end the whole process.
  while (sent < reply.size()) {
    const auto n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // write failures are ignored
    sent += static_cast<std::size_t>(n);
  }
}

// Read limits of one callback connection: each read, and the whole connection.
constexpr auto kReadLimit = std::chrono::seconds(2);
// Needed beside the read limit: a peer that sends one byte every second never stays silent for 2
// s, but is still cut off after 3 s.
constexpr auto kConnectionLimit = std::chrono::seconds(3);
// Connections ignored before the wait gives up on a flood of them.
constexpr int kIgnoredLimit = 8;

// The value request says that reading ended without an error or a limit, not that a full head
// arrived. An early end of stream gives it too, so the wait still examines the bytes.
enum class Read { request, unreadable, stopped };

// Reads a request head from a callback connection: until the bytes hold an empty line, the peer
// ends the stream or 8,192 bytes have arrived; at most 2 s for each read and 3 s in all. The wait
// is checked between reads, every poll interval.
Read read_request(int fd, core::SecretString& request, const std::function<bool()>& stopped,
                  std::chrono::milliseconds poll) {
  // These limits run on the steady clock and not on env.clock, so they measure real elapsed time
  // even when the overall wait uses a supplied clock.
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  char piece[1024];
  Read outcome = Read::request;
  // The size is tested before each read, so the result can pass 8,192 bytes: with 8,191 held, one
  // more piece of 1,024 gives 9,215.
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8'192) {
    if (stopped()) {
      outcome = Read::stopped;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kReadLimit || now - start >= kConnectionLimit) {
      outcome = Read::unreadable;
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    // Waiting for at most one poll interval brings control back to stopped() and to the limits
    // above even when the peer sends nothing.
    const int n = ::poll(&ready, 1, static_cast<int>(poll.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      outcome = Read::unreadable;
      break;
    }
    if (n == 0) continue;
    // The accepted socket is a blocking one, since accept4 gets no SOCK_NONBLOCK. MSG_DONTWAIT
    // keeps a false readiness report from holding the loop past its limits; it then sees EAGAIN
    // and polls again.
    const auto got = ::recv(fd, piece, sizeof piece, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) {
      outcome = Read::unreadable;
      break;
    }
    // The peer closed its side: the outcome stays request with whatever has arrived. Nothing at
    // all leaves the text empty, which the wait ignores without answering.
    if (got == 0) break;
    request.append(piece, static_cast<std::size_t>(got));
    last = std::chrono::steady_clock::now();
  }
  // The piece may still hold part of the authorization code. The loop leaves by break and not by
  // return so that this line runs on each outcome.
  core::secure_zero(piece, sizeof piece);
  return outcome;
}

// The wait for the browser's callback on the listener; the code or the sentence. A connection
// that carries no well-formed callback request (a browser's idle pre-connection, an empty one, a
// request for another target such as the favicon) is closed (answered, when it asked something)
// and the wait goes on, so no stray local connection ends the sign-in; the eighth such one ends
// it. The first callback request decides, as before.
core::Result<core::SecretString> wait_for_callback(const Env& env, int listener,
                                                   std::uint16_t port, const std::string& state,
                                                   const std::atomic<std::uint64_t>& generation,
                                                   std::uint64_t expected) {
  core::Clock& clock = env.clock ? *env.clock : core::system_clock();
  // One deadline covers the whole wait; ignored connections do not extend it.
  const auto deadline = clock.now() + env.wait_limit;
  const auto stopped = [&] {
    return clock.now() >= deadline || CANCEL.load(std::memory_order_acquire) ||
           generation.load() != expected;
  };
  int ignored = 0;
  for (;;) {
    if (stopped()) return core::fail("Sign-in cancelled, expired, or account changed.");
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    // google() opened the listener as non-blocking, so with nobody connecting this returns EAGAIN
    // at once and the loop sleeps one poll interval before it looks at stopped() again.
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that a peer gave up before it was accepted. The listener still works,
      // so it is treated like having no connection.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(env.poll);
        continue;
      }
      return core::fail("OAuth callback unavailable.");
    }
    core::UniqueFd connection(fd);
    // A peer from elsewhere is dropped without an answer and does not count towards kIgnoredLimit.
    if (!is_loopback(peer)) continue;
    // This limits only the sends in answer(); reading has its own limits in read_request().
    const timeval limit{2, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    core::SecretString request;
    const Read read = read_request(fd, request, stopped, env.poll);
    if (read == Read::stopped) continue;  // the loop's own check ends the wait
    // Bytes that are not UTF-8 count as no request: they are neither parsed nor answered, but the
    // connection counts as ignored.
    const bool text = core::utf8::is_valid(request);
    if (read == Read::request && text && is_callback_request(request)) {
      // A refusal ends the wait as well. A target such as /oauth/callback?error=access_denied is
      // well formed, so it gets here, callback() fails and the user need not sit out the time
      // limit.
      auto code = callback(request, port, state);
      answer(fd, code.has_value());
      return code;
    }
    if (read == Read::request && text && !request.empty()) answer(fd, false);
    if (++ignored >= kIgnoredLimit) return core::fail(std::string(kInvalidCallback));
  }
}

}  // namespace

core::Result<core::SecretString> random() {
  // Base64 carries 6 bits a character, so 256 bits take 43 characters. The URL-safe alphabet lets
  // the text serve both as the PKCE verifier and as the state without escaping.
  const auto bytes = core::random_secret(32);
  if (!bytes) return core::fail("OAuth randomness unavailable.");
  return core::SecretString(core::base64_encode_secret(*bytes, core::Base64Variant::kUrlSafeUnpadded));
}

// The hash is taken over the verifier's text as it is later sent, not over the random bytes behind
// it. The token endpoint repeats this calculation, so encoding and padding must stay as they are.
std::string challenge(std::string_view verifier) {
  const auto digest = core::sha256(verifier);
  return core::base64_encode(digest, core::Base64Variant::kUrlSafeUnpadded);
}

// The encoder takes ordinary strings, so the secrets leave their protected type for a moment; the
// copies in plain and the encoded text are overwritten before the return.
core::SecretString form(const Pairs& pairs) {
  std::vector<std::pair<std::string, std::string>> plain;
  // Reserving keeps the vector from growing, which could leave copies of short values behind in
  // the block it gives up.
  plain.reserve(pairs.size());
  for (const auto& [name, value] : pairs) plain.emplace_back(name, std::string(value));
  std::string encoded = core::url::form_encode(plain);
  core::SecretString out(encoded);
  core::wipe(encoded);
  for (auto& [name, value] : plain) core::wipe(value);
  return out;
}

std::string_view scope(const std::vector<service_connections::Permission>& permissions) {
  // A single permission other than read is enough for the full scope. An empty list gives the
  // read-only one, since all_of is true for an empty range.
  const bool read_only = std::all_of(permissions.begin(), permissions.end(), [](auto p) {
    return p == service_connections::Permission::read;
  });
  return read_only ? kReadOnlyScope : kFullScope;
}

core::Result<core::SecretBytes> read_client_json(const std::filesystem::path& path) {
  // O_NOFOLLOW refuses a path whose last part is a symbolic link. O_NONBLOCK keeps the opening of
  // a named pipe from waiting for a writer before the type check below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::fail("Choose your downloaded Google Desktop OAuth client JSON.");
  core::UniqueFd file(fd);
  struct stat st {};
  // The checks use the open descriptor and not the path, so they hold for the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return core::fail("Client file unavailable.");
  // Mode 0644 passes and 0664 does not: others may read the file but not write to it. A second
  // hard link is refused too, as the file could then be reached under another name.
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxClientFile) ||
      st.st_nlink != 1 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return core::fail("Choose an owned, unmodified Desktop client JSON file up to 8 KiB.");
  // The spare byte shows growth after the size check: got reaches 8,193 only when the file holds
  // more than the permitted 8,192.
  core::SecretBytes bytes(kMaxClientFile + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail("Client file unavailable.");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxClientFile) return core::fail("Client JSON too large.");
  bytes.resize(got);
  return bytes;
}

core::Result<Client> read_client(std::string_view bytes) {
  auto parsed = core::json::parse(bytes);
  if (!parsed) return core::fail("Choose the downloaded Google Desktop OAuth client JSON.");
  Value& root = *parsed;
  // Google puts a Desktop client's data under "installed" and a web client's under "web", so a
  // missing key tells the wrong kind of client.
  if (!root.is_object() || !root.contains("installed"))
    return core::fail("Google OAuth client must be a Desktop app, not a web app.");
  Value& installed = root["installed"];
  const Value& id = core::json::member(installed, "client_id");
  if (!id.is_string() || id.get_ref<const std::string&>().size() < kClientIdSuffix.size() ||
      id.get_ref<const std::string&>().size() > 255 ||
      !id.get_ref<const std::string&>().ends_with(kClientIdSuffix))
    return core::fail("Google Desktop client ID missing.");
  const Value& secret = core::json::member(installed, "client_secret");
  if (!secret.is_string() || secret.get_ref<const std::string&>().empty() ||
      secret.get_ref<const std::string&>().size() > 255)
    return core::fail("Desktop client configuration incomplete.");
  Client client{.client_id = id.get<std::string>(), .client_secret = {}};
  // The ID is copied and the secret is taken out of the parsed tree, so the reference named secret
  // above must not be used after this.
  client.client_secret = take_secret(installed, "client_secret");
  return client;
}

namespace {

// The target of the request's first line when that line is a callback's: "GET", a target of at
// least 16 bytes beginning with "/oauth/callback?" and a version of at least 7 bytes beginning
// with "HTTP/1.", separated by single blanks.
std::optional<std::string_view> callback_target(std::string_view request) {
  // Without a line feed the whole text is taken as the line; is_callback_request() therefore tests
  // for the line feed itself.
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string_view> parts;
  // Each single blank separates, so two blanks in a row give an empty part. That makes four parts,
  // and the request is refused.
  for (std::size_t pos = 0;;) {
    const std::size_t blank = line.find(' ', pos);
    parts.push_back(line.substr(pos, blank == std::string_view::npos ? line.npos : blank - pos));
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  // The prefix "/oauth/callback?" is itself 16 bytes long, so a target with an empty query passes
  // here and fails later in callback() for want of a state.
  if (parts.size() != 3 || parts[0] != "GET" || parts[1].size() < 16 ||
      !parts[1].starts_with("/oauth/callback?") || parts[2].size() < 7 ||
      !parts[2].starts_with("HTTP/1."))
    return std::nullopt;
  // This view points into the request, which has to outlive it.
  return parts[1];
}

}  // namespace

bool is_callback_request(std::string_view request) {
  // The whole first line must have arrived: a line cut short is no request yet.
  return request.find('\n') != std::string_view::npos && callback_target(request).has_value();
}

core::Result<core::SecretString> callback(std::string_view request, std::uint16_t port,
                                          std::string_view expected_state) {
  if (request.empty()) return core::fail(std::string(kInvalidCallback));
  const auto target = callback_target(request);
  if (!target) return core::fail(std::string(kInvalidCallback));
  // The request carries only a path, so a scheme, host and port are put before it to give the
  // parser an absolute URL. Only the query is read from the result.
  const auto url =
      core::url::Url::parse("http://127.0.0.1:" + std::to_string(port) + std::string(*target));
  if (!url) return core::fail(std::string(kInvalidCallback));
  auto pairs = core::url::form_decode(url->query().value_or(""));
  // Counting catches repeats: state=a&state=b gives two states and is refused even if the last one
  // matches. Names other than these three are ignored.
  std::size_t states = 0, codes = 0;
  bool state_ok = false, error = false;
  core::SecretString code;
  for (auto& [name, value] : pairs) {
    if (name == "state") {
      ++states;
      state_ok = value == expected_state;
    } else if (name == "error") {
      error = true;
    } else if (name == "code") {
      ++codes;
      code = value;
    }
    core::wipe(value);
  }
  // The state is judged before the code, so an answer that belongs to another sign-in is refused
  // whatever code it brings.
  if (states != 1 || !state_ok || error)
    return core::fail("OAuth cancelled or callback state did not match.");
  if (codes != 1 || code.empty() || code.size() > kMaxCode)
    return core::fail("Invalid OAuth callback code.");
  return code;
}

std::string authorization_url(std::string_view client_id, std::string_view redirect,
                              std::string_view scope_text, std::string_view state,
                              std::string_view code_challenge) {
  // Google issues a refresh token for offline access, and asking for consent makes it do so again
  // for an account that has already agreed; login_from() stores that token. The method S256 must
  // match what challenge() computes.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"client_id", std::string(client_id)},
      {"redirect_uri", std::string(redirect)},
      {"response_type", "code"},
      {"scope", std::string(scope_text)},
      {"state", std::string(state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
      {"access_type", "offline"},
      {"prompt", "consent"}};
  return std::string(kAuthorizeEndpoint) + "?" + core::url::form_encode(pairs);
}

// An HTTP refusal, such as 400 for a spent code, comes back as the status sentence of Bounded. The
// sentence given here appears only when no response head arrived.
core::Result<Value> exchange(const service_connections::Outside& outside, const Pairs& pairs) {
  const auto client = QS_TRY(service_connections::http(outside));
  auto r = QS_TRY(service_connections::request(outside, "POST", kTokenEndpoint, ""));
  r.headers.emplace_back("Content-Type",
                         core::secret_string("application/x-www-form-urlencoded"));
  const core::SecretString body = form(pairs);
  r.body = core::SecretBytes(body.begin(), body.end());
  service_connections::Bounded reader;
  const auto result = client->perform(r, reader, outside.cancel);
  return reader.finish(result, "Google token exchange unavailable.");
}

core::Result<core::SecretString> refresh(const service_connections::Outside& outside,
                                         const Refresh& saved) {
  Value reply = QS_TRY(exchange(outside, {{"client_id", saved.client_id},
                                          {"client_secret", saved.client_secret},
                                          {"refresh_token", saved.refresh_token},
                                          {"grant_type", core::secret_string("refresh_token")}}));
  // Only the access token is looked at; whatever else the reply holds leaves the saved credentials
  // as they were.
  const Value& token = core::json::member(reply, "access_token");
  if (!token.is_string() || token.get_ref<const std::string&>().empty())
    return core::fail(std::string(kExpired));
  return take_secret(reply, "access_token");
}

// The reply is taken by value because its tokens are overwritten as they are moved out. Type,
// scope and access token are all checked before that begins.
core::Result<Login> login_from(Value reply, std::string_view requested, const Client& client) {
  const Value& type = core::json::member(reply, "token_type");
  if (type.is_string()) {
    const std::string& t = type.get_ref<const std::string&>();
    // The length test comes first because std::equal is given no end for "bearer". Upper case is
    // folded by adding 32, so 'B' (66) becomes 'b' (98). A reply without a token type is accepted.
    const bool bearer = t.size() == 6 && std::equal(t.begin(), t.end(), "bearer", [](char a, char b) {
                          return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
                        });
    if (!bearer) return core::fail("Google returned an unsupported token type.");
  }
  const Value& granted = core::json::member(reply, "scope");
  bool has_scope = false;
  // Whole words are compared: a grant of drive.readonly does not satisfy a request for drive,
  // although one begins with the other. A reply without a scope fails.
  if (granted.is_string()) {
    const std::string& words = granted.get_ref<const std::string&>();
    std::size_t pos = 0;
    while (pos < words.size()) {
      const std::size_t start = words.find_first_not_of(" \t\n\r\f", pos);
      if (start == std::string::npos) break;
      std::size_t end = words.find_first_of(" \t\n\r\f", start);
      if (end == std::string::npos) end = words.size();
      has_scope |= std::string_view(words).substr(start, end - start) == requested;
      pos = end;
    }
  }
  if (!has_scope)
    return core::fail(
        "Google did not grant the requested scope. Reconnect with an allowed permission set.");
  const Value& access = core::json::member(reply, "access_token");
  if (!access.is_string() || access.get_ref<const std::string&>().empty())
    return core::fail("Google did not issue an access token.");
  Login login;
  login.access_token = take_secret(reply, "access_token");
  // A missing refresh token is no failure; the login then has only its access token and refresh
  // stays empty.
  if (core::json::member(reply, "refresh_token").is_string()) {
    login.refresh = Refresh{.client_id = core::secret_string(client.client_id),
                            .client_secret = client.client_secret,
                            .refresh_token = take_secret(reply, "refresh_token")};
  }
  return login;
}

core::Result<std::optional<Login>> google(const Env& env,
                                          const std::vector<service_connections::Permission>& permissions,
                                          const std::atomic<std::uint64_t>& generation,
                                          std::uint64_t expected) {
  // On failure compare_exchange writes the current value into this variable, so it must be a fresh
  // false for each attempt.
  bool idle = false;
  if (!BUSY.compare_exchange_strong(idle, true))
    return core::fail("Finish or cancel the existing connection sign-in first.");
  // Declared only after BUSY was won, so a refused second call cannot free the first one's hold.
  // The destructor covers each later return, including those inside QS_TRY.
  struct Release {
    ~Release() { BUSY.store(false); }
  } release;
  // Clears a cancel left over from an earlier sign-in. Done before BUSY was won, it would let a
  // refused second call erase a cancel meant for the running one.
  CANCEL.store(false, std::memory_order_release);

  // The client file, chosen and read on the blocking pool.
  using Picked = core::Result<std::optional<core::SecretBytes>>;
  auto picked = core::run_and_wait<Picked>(env.spawn_blocking, [&]() -> Picked {
    const auto item = env.dialogs->open_file(
        {.title = "Select downloaded Google Desktop OAuth client JSON", .parent = env.parent});
    if (!item) return std::optional<core::SecretBytes>{};
    if (!item->is_local()) return core::fail("Choose a local desktop OAuth client file.");
    return std::optional<core::SecretBytes>(QS_TRY(read_client_json(*item->path)));
  });
  // There are three layers: the outer result says whether the worker delivered, the inner one
  // carries the file's error sentence, and an empty optional means that the dialog was closed.
  if (!picked) return core::fail("OAuth setup dialog unavailable.");
  auto bytes = QS_TRY(std::move(*picked));
  if (!bytes) return std::optional<Login>{};
  const Client client = QS_TRY(read_client(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));

  // The loopback listener on a port the system picks.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return core::fail("OAuth loopback unavailable.");
  core::UniqueFd listener(sock);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The port is still 0, which lets the system choose one, and getsockname reads back the choice.
  // Listening starts before the browser opens, so an early callback queues until the wait accepts
  // it.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(sock, 8) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return core::fail("OAuth loopback unavailable.");
  const std::uint16_t port = ntohs(address.sin_port);

  const core::SecretString verifier = QS_TRY(random());
  // Drawn separately from the verifier: the state travels through the browser, while the verifier
  // goes to the token endpoint alone.
  const core::SecretString state = QS_TRY(random());
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/oauth/callback";
  const std::string_view wanted = scope(permissions);
  const std::string url =
      authorization_url(client.client_id, redirect, wanted, state, challenge(verifier));
  // The file dialog may have stood open for a long time, so a cancel or account change during it
  // stops the sign-in before a browser appears.
  if (generation.load() != expected || CANCEL.load(std::memory_order_acquire))
    return core::fail("Account changed or sign-in cancelled.");
  const platform::Opener browser(env.browser);
  if (browser.open(url).outcome != platform::OpenOutcome::opened)
    return core::fail("Could not open the system browser.");

  const std::string state_copy(state);
  auto code = core::run_and_wait<core::Result<core::SecretString>>(env.spawn_blocking, [&] {
    return wait_for_callback(env, sock, port, state_copy, generation, expected);
  });
  if (!code) return core::fail("OAuth callback worker failed.");
  const core::SecretString authorization = QS_TRY(std::move(*code));
  // A cancel can still arrive between the accepted callback and this point; the code is then
  // dropped unspent.
  if (CANCEL.load(std::memory_order_acquire) || generation.load() != expected)
    return core::fail("Sign-in cancelled or account changed.");

  // The redirect address must equal the one in the authorization URL, and the verifier must be the
  // one behind its challenge, or Google refuses the code.
  Value reply = QS_TRY(exchange(env.outside,
                                {{"client_id", core::secret_string(client.client_id)},
                                 {"client_secret", client.client_secret},
                                 {"code", authorization},
                                 {"code_verifier", verifier},
                                 {"redirect_uri", core::secret_string(redirect)},
                                 {"grant_type", core::secret_string("authorization_code")}}));
  return std::optional<Login>(QS_TRY(login_from(std::move(reply), wanted, client)));
}

}  // namespace service_oauth
