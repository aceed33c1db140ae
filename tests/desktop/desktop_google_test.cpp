// Google sign-in: the reader, the authorization-URL and callback checks as tables, the loopback
// listener over real loopback sockets (exact answers, the Host rule, rejections, limits,
// cancellation), and the whole flow against the local service with fake browsers.
#include "desktop/desktop_google.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/url.h"
#include "desktop/sentences.h"
#include "sign_in_fixture.h"

namespace {

using desktop_google::Action;
using test_support::Json;
using test_support::outcome_text;
using test_support::SignIn;
using namespace std::chrono_literals;

constexpr std::string_view kUnverified = desktop_google::kUnverified;
constexpr std::string_view kCancelled = desktop_google::kCancelled;

// The socket tests compare whole answers with these two strings, and AnswersAreExactBytes pins
// both to literal bytes, so a change to the reply text shows up there first.
const std::string kOk = desktop_google::reply_text(true);
const std::string kBad = desktop_google::reply_text(false);

// Each value is read and flattened to one line, so accepted actions and refusals share one
// expected column. An empty intent leaves two spaces, as in "status  -", and "-" stands for an
// absent password.
TEST(GoogleAction, ReaderTable) {
  struct Case {
    Json value;
    std::string expected;  // "kind intent password" or the refusal
  };
  // An action comes either as an object with a kind or as an array whose first element is the
  // kind. Array lengths in the refusals leave out the kind, so ["start","login"] is "length 1". A
  // null password means none for start but is refused for unlink. The reader takes the intent
  // "Login" as it stands; the flow refuses it later.
  const Case cases[] = {
      {{{"kind", "status"}, {"x", 1}}, "status  -"},
      {{{"kind", "cancel"}}, "cancel  -"},
      {Json::array({"cancel"}), "cancel  -"},
      {Json::array({"cancel", 1}),
       "invalid length 1, expected struct variant Action::Cancel with 0 elements"},
      {{{"kind", "start"}, {"intent", "login"}}, "start login -"},
      {{{"kind", "start"}, {"intent", "link"}, {"password", "pw"}}, "start link pw"},
      {{{"kind", "start"}, {"intent", "login"}, {"password", nullptr}}, "start login -"},
      {{{"kind", "start"}, {"intent", "Login"}}, "start Login -"},
      {{{"kind", "start"}}, "missing field `intent`"},
      {{{"kind", "start"}, {"intent", "login"}, {"x", 1}},
       "unknown field `x`, expected `intent` or `password`"},
      {{{"kind", "start"}, {"intent", 1}}, "invalid type: integer `1`, expected a string"},
      {Json::array({"start", "signup", nullptr}), "start signup -"},
      {Json::array({"start", "link", "pw"}), "start link pw"},
      {Json::array({"start", "login"}),
       "invalid length 1, expected struct variant Action::Start with 2 elements"},
      {Json::array({"start", "login", nullptr, 1}),
       "invalid length 3, expected struct variant Action::Start with 2 elements"},
      {{{"kind", "unlink"}, {"password", "pw"}}, "unlink  pw"},
      {{{"kind", "unlink"}}, "missing field `password`"},
      {{{"kind", "unlink"}, {"password", nullptr}}, "invalid type: null, expected a string"},
      {{{"kind", "unlink"}, {"password", "pw"}, {"intent", "x"}},
       "unknown field `intent`, expected `password`"},
      {Json::array({"unlink", "pw"}), "unlink  pw"},
      {Json::array({"unlink"}),
       "invalid length 0, expected struct variant Action::Unlink with 1 element"},
      {{{"kind", "Cancel"}},
       "unknown variant `Cancel`, expected one of `status`, `start`, `cancel`, `unlink`"},
      {Json::object(), "missing field `kind`"},
      {Json(5), "invalid type: integer `5`, expected internally tagged enum Action"},
  };
  for (const Case& c : cases) {
    const auto r = Action::read(c.value);
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      // The kind is used as an index here, so the order of these names must stay that of the
      // Action::Kind enumerators. A reordered enum would print the wrong word, and a fifth kind
      // would read past the end.
      static const char* kNames[] = {"status", "start", "cancel", "unlink"};
      got = std::string(kNames[static_cast<int>(r->kind)]) + " " + r->intent + " " +
            (r->password ? std::string(r->password->begin(), r->password->end()) : "-");
    }
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

// The service's authorization URL is checked against what the client itself holds: client id,
// redirect, state, nonce and verifier. Each refused row changes the good URL in one respect, so a
// row that starts to pass points at the check that was lost.
TEST(GoogleAuthorization, UrlTable) {
  const std::string client_id = "1-a.apps.googleusercontent.com";
  const std::string redirect = "http://127.0.0.1:40001/google/callback";
  const std::string state(43, 'S'), nonce(43, 'N'), verifier(43, 'V');
  // The nine pairs that a valid URL carries. Code below relies on this order: scope is at index 3
  // and nonce at index 5. The challenge is the hash of the verifier, since the check is given only
  // the verifier.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"client_id", client_id},
      {"redirect_uri", redirect},
      {"response_type", "code"},
      {"scope", "openid email profile"},
      {"state", state},
      {"nonce", nonce},
      {"code_challenge", desktop_google::hash(verifier)},
      {"code_challenge_method", "S256"},
      {"prompt", "select_account"}};
  const auto url = [](std::string prefix, std::vector<std::pair<std::string, std::string>> pairs) {
    return prefix + "?" + core::url::form_encode(pairs);
  };
  const std::string base = "https://accounts.google.com/o/oauth2/v2/auth";
  // A tenth pair with an otherwise harmless name, to show that additions are refused too and not
  // just wrong values.
  auto ten = good;
  ten.emplace_back("access_type", "online");
  // Keeps the count at nine while one name repeats: 9 pairs, less the scope, plus two scopes, less
  // client_id. A check that only counted pairs would let this through.
  auto two_scopes = good;
  two_scopes.erase(two_scopes.begin() + 3);
  two_scopes.emplace_back("scope", "openid");
  two_scopes.emplace_back("scope", "openid email profile");
  two_scopes.erase(two_scopes.begin());  // nine pairs, eight names
  // Works on a copy and keeps order and count, so only the value differs from the good URL. A name
  // that is not in the list changes nothing.
  auto replaced = [&](const std::string& name, const std::string& value) {
    auto pairs = good;
    for (auto& [n, v] : pairs)
      if (n == name) v = value;
    return pairs;
  };
  // Pad a harmless value so the whole text is exactly `size` bytes.
  const auto sized = [&](std::size_t size) {
    const std::string plain = url(base, good);
    // The letter n needs no escaping, so each one added to the nonce lengthens the URL by exactly
    // one byte. The nonce grows with it, so callers must pass the padded nonce as the expected
    // one, or the row would fail for the wrong reason.
    auto pairs = replaced("nonce", nonce + std::string(size - plain.size(), 'n'));
    return std::pair{url(base, pairs), pairs};
  };
  // The two sides of the length limit: 8,191 bytes is accepted and 8,192 is refused. The assertion
  // on the size guards the padding arithmetic, without which the rows could miss the boundary
  // unnoticed.
  const auto [exact, exact_pairs] = sized(8191);
  ASSERT_EQ(exact.size(), 8191u);
  const auto [over, over_pairs] = sized(8192);
  const std::string long_nonce = exact_pairs[5].second;

  struct Case {
    std::string url;
    std::string nonce;
    bool ok;
  };
  // An explicit port 443 and an upper-case host name the same origin and pass. Another port, plain
  // http, a longer host, a trailing slash, user info or a fragment is refused, even with all nine
  // pairs right.
  const Case cases[] = {
      {url(base, good), nonce, true},
      {url("https://accounts.google.com:443/o/oauth2/v2/auth", good), nonce, true},
      {url("https://ACCOUNTS.google.com/o/oauth2/v2/auth", good), nonce, true},
      {exact, long_nonce, true},
      {over, over_pairs[5].second, false},
      {url("https://accounts.google.com:8443/o/oauth2/v2/auth", good), nonce, false},
      {url("http://accounts.google.com/o/oauth2/v2/auth", good), nonce, false},
      {url("https://accounts.google.com.evil.example/o/oauth2/v2/auth", good), nonce, false},
      {url("https://accounts.google.com/o/oauth2/v2/auth/", good), nonce, false},
      {url("https://accounts.google.com/o/oauth2/auth", good), nonce, false},
      {url("https://u@accounts.google.com/o/oauth2/v2/auth", good), nonce, false},
      {url(base, good) + "#f", nonce, false},
      {url(base, ten), nonce, false},
      {url(base, two_scopes), nonce, false},
      {url(base, replaced("prompt", "consent")), nonce, false},
      {url(base, replaced("redirect_uri", "http://127.0.0.1:40002/google/callback")), nonce, false},
      {url(base, replaced("client_id", "2-a.apps.googleusercontent.com")), nonce, false},
      {url(base, replaced("code_challenge", desktop_google::hash("x"))), nonce, false},
      {url(base, replaced("code_challenge_method", "plain")), nonce, false},
  };
  for (const Case& c : cases) {
    const auto r = desktop_google::authorization({{"authorization_url", c.url}}, client_id,
                                                 redirect, state, c.nonce, verifier);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url.substr(0, 200);
      // The result is compared with the parsed form of the URL, not with the text that came in,
      // because the rows with ":443" and the upper-case host are spelled differently from their
      // normal form.
      EXPECT_EQ(*r, core::url::Url::parse(c.url)->href());
    } else {
      EXPECT_EQ(r.error(), kUnverified) << c.url.substr(0, 200);
    }
  }
  // The URL is good in the first and third reply, so the shape alone causes the refusal: an extra
  // member, a value that is not a string, and an array in place of the object.
  for (const Json& reply : {Json{{"authorization_url", url(base, good)}, {"x", 1}},
                            Json{{"authorization_url", 1}}, Json::array({url(base, good)})}) {
    EXPECT_EQ(
        desktop_google::authorization(reply, client_id, redirect, state, nonce, verifier).error(),
        kUnverified);
  }
}

TEST(GoogleListener, AnswersAreExactBytes) {
  EXPECT_EQ(kOk,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
            "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: "
            "38\r\n\r\nReturn to Quillspan to finish sign-in.");
  EXPECT_EQ(kBad,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: "
            "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\nContent-Length: "
            "44\r\n\r\nThis sign-in callback could not be accepted.");
}

// Checks the request parser alone, without a socket: the text, the port and the expected state go
// in, and the code or nothing comes out.
TEST(GoogleListener, CallbackTable) {
  const std::uint16_t port = 40123;
  const std::string state(43, 'S');
  const std::string host = "127.0.0.1:40123";
  // The code is percent-encoded here, and accepted rows expect "4/0Ab", which shows that it is
  // decoded before it is returned.
  const std::string target = "/google/callback?state=" + state + "&code=4%2F0Ab&scope=email";
  const auto get = [](const std::string& t, const std::string& headers) {
    return "GET " + t + " HTTP/1.1\r\n" + headers + "\r\n";
  };
  struct Case {
    std::string request;
    // No value means that the request must be refused.
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {get(target, "Host: " + host + "\r\n"), "4/0Ab"},
      {get(target, "HOST:   " + host + " \t\r\nAccept: */*\r\n"), "4/0Ab"},
      {get(target + "&iss=https%3A%2F%2Faccounts.google.com", "Host: " + host + "\r\n"), "4/0Ab"},
      {get(target + "&authuser=0&prompt=none", "Host: " + host + "\r\n"), "4/0Ab"},
      {get("/google/callback?code=" + std::string(4096, 'c') + "&state=" + state,
           "Host: " + host + "\r\n"),
       std::string(4096, 'c')},
      {get("/google/callback?code=" + std::string(4097, 'c') + "&state=" + state,
           "Host: " + host + "\r\n"),
       std::nullopt},
      {get(target, "Host: localhost:40123\r\n"), std::nullopt},
      {get(target, "Host: 127.0.0.1:40124\r\n"), std::nullopt},
      {get(target, "Host: " + host + "\r\nHost: " + host + "\r\n"), std::nullopt},
      {get(target, ""), std::nullopt},
      {"GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {"POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {"GET  " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n", std::nullopt},
      {get("/google/callback", "Host: " + host + "\r\n"), std::nullopt},
      {get("/google/callbackx?state=" + state + "&code=c", "Host: " + host + "\r\n"), std::nullopt},
      {get("/favicon.ico", "Host: " + host + "\r\n"), std::nullopt},
      {get(target + "&state=" + state, "Host: " + host + "\r\n"), std::nullopt},
      {get(target + "&error=access_denied", "Host: " + host + "\r\n"), std::nullopt},
      {get(target + "&iss=https%3A%2F%2Fevil.example", "Host: " + host + "\r\n"), std::nullopt},
      {get("/google/callback?state=" + std::string(43, 'X') + "&code=c", "Host: " + host + "\r\n"),
       std::nullopt},
      {get("/google/callback?state=" + state, "Host: " + host + "\r\n"), std::nullopt},
      {get("/google/callback?state=" + state + "&code=", "Host: " + host + "\r\n"), std::nullopt},
      {get("/google/callback?state=" + state + "&code=a+b", "Host: " + host + "\r\n"),
       std::nullopt},
      {get(target, "Host: " + host + "\r\nX: \xff\r\n"), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto code = desktop_google::callback(c.request, port, state);
    if (c.code) {
      ASSERT_TRUE(code) << c.request.substr(0, 160);
      EXPECT_EQ(std::string(code->begin(), code->end()), *c.code);
    } else {
      EXPECT_FALSE(code) << c.request.substr(0, 160);
    }
  }
}

// ---- The listener over real sockets ------------------------------------------------------

// One connection to the listener: sends `request` (then closes the sending side unless told
// otherwise) and returns everything the listener answered.
std::string talk(std::uint16_t port, const std::string& request, bool close_sending = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  // A refused connection becomes a text of its own, so tests can tell "the listener is gone" from
  // "the listener closed without an answer", which is an empty string.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Closing the sending side lets the listener see the end of the input at once. With the side
  // left open, a request without a blank line is answered only when the read times out.
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  // Reads until the listener closes the connection. The replies announce "Connection: close", so
  // the end of the stream marks the end of the answer.
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  ::close(fd);
  return answer;
}

// Runs the real listener on a second thread while the test plays the browser. A test calls
// start(), talks to the port and then takes the result once through outcome(). Cancelling, the
// account generation and the clock are in the test's hands.
class Listening : public ::testing::Test {
 protected:
  void start(desktop_google::ListenLimits limits = {}) {
    auto listener = desktop_google::bind_listener().value();
    // The port is stored before the thread starts, so good() and talk() can use it as soon as
    // start() returns.
    port = listener.port;
    // The thread reads state and guard through this, so neither may be reassigned while a listener
    // runs. The lambda is mutable because the descriptor is moved on into listen(), which takes it
    // over.
    result = std::async(std::launch::async, [this, fd = std::move(listener.fd), limits]() mutable {
      return desktop_google::listen(std::move(fd), core::secret_string(state), guard, limits);
    });
  }
  // Uses the current port in the Host header, so it must be called after start(); before that the
  // port is 0.
  std::string good() const {
    return "GET /google/callback?state=" + state +
           "&code=the-code HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  std::string outcome() {
    // A future gives its value once, so call this once for each start(). It blocks until the
    // listener has ended.
    auto r = result.get();
    return r ? "code " + std::string(r->begin(), r->end()) : r.error();
  }

  // Declaration order matters from here on: host is built from clock, and guard from host and
  // generation.
  core::FakeClock clock;
  desktop_google::Host host{clock};
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  desktop_google::Guard guard = host.begin(generation);
  std::string state = std::string(43, 'S');
  std::uint16_t port = 0;
  // Declared last so that it is destroyed first. A future from std::async waits for its thread in
  // its destructor, so a test that stops early still has state and guard alive while the listener
  // finishes.
  std::future<core::Result<core::SecretString>> result;
};

// Seven is the largest number of rejections that a sign-in survives. Four connections are empty
// and three ask for the icon, so both kinds count against the same limit and both get the 400
// reply.
TEST_F(Listening, SevenRejectionsThenAGoodCallbackSucceed) {
  start();
  const std::string favicon =
      "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (int i = 0; i < 7; ++i) EXPECT_EQ(talk(port, i % 2 ? favicon : ""), kBad);
  EXPECT_EQ(talk(port, good()), kOk);
  EXPECT_EQ(outcome(), "code the-code");
}

// The eighth bad request still gets its answer; only then does the listener give up and close its
// port, so a good callback that follows cannot connect.
TEST_F(Listening, TheEighthRejectionEndsTheListener) {
  start();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(talk(port, "GET / HTTP/1.1\r\n\r\n"), kBad);
  EXPECT_EQ(outcome(), kUnverified);
  EXPECT_EQ(talk(port, good()), "<no connection>");
}

// Shows that a read timeout does not itself reject a request: the same rules are applied to
// whatever bytes have come in. The timeout is shortened because two connections have to wait it
// out.
TEST_F(Listening, ReadingStopsAtTheLimitsAndJudgesWhatArrived) {
  desktop_google::ListenLimits limits;
  limits.read_timeout = 200ms;
  start(limits);
  // A connection that sends nothing and keeps the line open: answered once the read times out.
  EXPECT_EQ(talk(port, "", false), kBad);
  // Headers without the blank line, then silence: judged on what arrived.
  EXPECT_EQ(talk(port, good().substr(0, good().size() - 2), false), kOk);
  EXPECT_EQ(outcome(), "code the-code");
}

TEST_F(Listening, AnOversizedRequestIsCutAtEightKilobytes) {
  start();
  // 9,000 bytes without a blank line: reading stops at 8,192 or more and the head is refused.
  const std::string huge = "GET /google/callback?state=" + state + "&pad=" + std::string(9000, 'p');
  EXPECT_EQ(talk(port, huge), kBad);
  EXPECT_EQ(talk(port, good()), kOk);
  EXPECT_EQ(outcome(), "code the-code");
}

// Three ways to end a wait without any connection. Cancelling and a changed account generation
// give the same sentence, while a passed deadline has its own.
TEST_F(Listening, CancelAccountChangeAndDeadlineEndTheWait) {
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string_view expected;
  };
  const Case cases[] = {
      {"cancel", [&] { host.cancel(); }, kCancelled},
      {"account", [&] { generation->fetch_add(1); }, kCancelled},
      {"deadline", [&] { clock.advance(300s); }, desktop_google::kExpired},
  };
  for (const Case& c : cases) {
    // Each pass needs a fresh guard, because the one before was cancelled or outdated. Replacing
    // it is allowed here since outcome() has already waited for the previous thread.
    guard = host.begin(generation);
    start();
    // The listener is polling; nobody connects.
    EXPECT_EQ(result.wait_for(60ms), std::future_status::timeout) << c.name;
    c.act();
    EXPECT_EQ(outcome(), c.expected) << c.name;
    EXPECT_EQ(talk(port, good()), "<no connection>") << c.name;
  }
}

// A cancel that lands while a connection is being read is seen at the next check: before the
// next read (no answer at all), or after an accepted request (the browser was told "200 OK",
// the code is dropped all the same).
TEST_F(Listening, ACancelWhileReadingIsSeenAtTheNextCheck) {
  // Tells whether the bytes sent after the cancel finish the request head, and what the browser
  // should then have received.
  struct Case {
    bool completes_request;
    std::string answer;
  };
  const Case cases[] = {{false, ""}, {true, kOk}};
  for (const Case& c : cases) {
    guard = host.begin(generation);
    start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = good();
    // Twenty bytes end in the middle of the request line, so the listener has to keep reading and
    // is inside a connection when the cancel comes.
    const std::string first = request.substr(0, 20);
    ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), ssize_t(first.size()));
    std::this_thread::sleep_for(200ms);  // the listener takes the first piece and reads on
    host.cancel();
    // The incomplete variant leaves out the last four bytes, the end of the Host line and the
    // blank line: from offset 20, size - 24 bytes reach to size - 4. The listener then has to go
    // round for another read, where it sees the cancel.
    const std::string rest =
        c.completes_request ? request.substr(20) : request.substr(20, request.size() - 24);
    (void)::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    EXPECT_EQ(outcome(), kCancelled);
    std::string answer;
    char buffer[512];
    // The listener has already ended here, so this collects what it sent and stops. Both a closed
    // and a reset connection leave the answer empty in the first case.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    EXPECT_EQ(answer, c.answer);
    ::close(fd);
  }
}

// ---- The flow against the local service --------------------------------------------------

Action start_action(std::string intent, std::optional<std::string> password = std::nullopt) {
  Action a;
  a.kind = Action::Kind::start;
  a.intent = std::move(intent);
  if (password) a.password = core::secret_string(*password);
  return a;
}

// For the kinds that need no intent; it is left empty.
Action simple(Action::Kind kind, std::optional<std::string> password = std::nullopt) {
  Action a;
  a.kind = kind;
  if (password) a.password = core::secret_string(*password);
  return a;
}

// The body is passed through as raw text, not built from a value, so that tests can also script
// replies that are not valid JSON.
Json json_reply(const std::string& body) {
  return {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
          {"body", body}};
}

// Runs the whole sign-in through a real client against the local service. The opener decides what
// the "browser" does, and the fixture gives access to the session, the credential store and the
// requests that the service received.
class GoogleFlow : public ::testing::Test {
 protected:
  core::Result<Json> call(Action action, const platform::Opener& opener) {
    return desktop_google::desktop_google_sign_in(*s.client, std::move(action), opener);
  }
  // The argument is a comma-separated list of bad requests to send before the real callback; "-"
  // sends none.
  platform::Opener google_browser(const std::string& bad = "-") {
    return s.browser({"google", s.service.base(), bad});
  }
  // For calls that are expected to finish without a callback: this browser exits with success and
  // does nothing else.
  platform::Opener none() { return s.browser({"exit", "0"}); }

  SignIn s;
};

TEST_F(GoogleFlow, SignInIsSavedForTheNextStart) {
  s.configure("google");
  EXPECT_EQ(outcome_text(call(start_action("login"), google_browser())),
            R"({"completed":true,"linked":false})");
  EXPECT_EQ(s.me_status(), 200);
  EXPECT_EQ(s.store.size(), 1u);
  // A fresh client over the same store restores it.
  auto next = s.service.client(s.store);
  EXPECT_EQ(
      next->terminal_json("http://localhost:8787", "/api/auth/me", std::nullopt).value()["email"],
      "ada@example.test");
  // The service saw the digests on start and the secrets only on complete.
  const auto start = core::json::parse(test_support::LocalService::body(
                                           s.service.requests("/api/auth/google/native/start")[0]))
                         .value();
  const auto complete = core::json::parse(test_support::LocalService::body(s.service.requests(
                                              "/api/auth/google/native/complete")[0]))
                            .value();
  // Ties the two requests together: hashing the secrets from the complete request must give the
  // digests sent at the start. This fails if the client sends a secret too early or mixes two
  // attempts.
  EXPECT_EQ(start["challenge"], desktop_google::hash(complete["verifier"].get<std::string>()));
  EXPECT_EQ(start["binding_hash"],
            desktop_google::hash(complete["transaction_secret"].get<std::string>()));
  // Only the beginning is compared, because the port is chosen anew for each listener.
  EXPECT_TRUE(start["redirect_uri"].get<std::string>().starts_with("http://127.0.0.1:"));
}

TEST_F(GoogleFlow, SignupLinkAndMissingAccount) {
  // The empty account list is what makes the first login fail: the service knows no Google
  // identity until the signup below creates one.
  s.configure("google", {{"account", "new@example.test"}, {"google_accounts", Json::array()}});
  // An unknown Google identity cannot log in, but can sign up.
  const auto missing = call(start_action("login"), google_browser());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("No account is linked to this Google identity."));
  EXPECT_EQ(outcome_text(call(start_action("signup"), google_browser())),
            R"({"completed":true,"linked":false})");
  // Linking keeps the session and saves nothing new.
  s.password_sign_in();
  // Linking adds an identity to the account already signed in, so the cookie must be the same
  // afterwards. A completed login would replace it.
  const std::string before = s.cookie();
  EXPECT_EQ(outcome_text(call(start_action("link", "correct horse battery"), google_browser())),
            R"({"completed":true,"linked":true})");
  EXPECT_EQ(s.cookie(), before);
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::status), none())),
            R"({"enabled":true,"linked":true})");
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink, "correct horse battery"), none())),
            R"({"linked":false})");
}

// The flow's counterpart of the listener's limit: seven bad requests before the callback are
// survived, and adding "post" as the eighth ends the attempt.
TEST_F(GoogleFlow, RejectionsCountUpToEight) {
  s.configure("google");
  EXPECT_EQ(outcome_text(call(start_action("login"),
                              google_browser("favicon,localhost,two-hosts,repeat-state,error,"
                                             "wrong-state,http10"))),
            R"({"completed":true,"linked":false})");
  // Removes the session from the first sign-in. Without this, the final check for an empty cookie
  // would fail even though the second attempt stored nothing.
  ASSERT_TRUE(s.client->set_session_cookie_guarded(std::nullopt, std::nullopt));
  EXPECT_EQ(outcome_text(call(start_action("login"),
                              google_browser("favicon,localhost,two-hosts,repeat-state,error,"
                                             "wrong-state,http10,post"))),
            kUnverified);
  EXPECT_TRUE(s.cookie().empty());
}

// Google is left unconfigured on purpose. A refused intent or password gives kUnverified, while
// kNotConfigured shows that the action passed those rules and got as far as asking the service.
TEST_F(GoogleFlow, IntentAndPasswordRulesComeFirst) {
  struct Case {
    std::string intent;
    std::optional<std::string> password;
    std::string_view expected;
  };
  // Login and signup take no password, not even an empty one. Link needs one of 1 to 1,024 bytes,
  // so 1,024 goes through and 1,025 is refused.
  const Case cases[] = {
      {"login", "pw", kUnverified},
      {"signup", "", kUnverified},
      {"Login", std::nullopt, kUnverified},
      {"link", std::nullopt, kUnverified},
      {"link", "", kUnverified},
      {"link", std::string(1025, 'p'), kUnverified},
      {"link", std::string(1024, 'p'), desktop_google::kNotConfigured},
      {"login", std::nullopt, desktop_google::kNotConfigured},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(call(start_action(c.intent, c.password), none())), c.expected)
        << c.intent;
    // The running flag must be clear after a refusal too; left set, it would turn the next start
    // away as busy.
    EXPECT_FALSE(s.google->running().load());
  }
  // Exactly two rows expect kNotConfigured, so two status requests prove that the other six were
  // refused before anything was sent.
  EXPECT_EQ(s.service.requests("/api/auth/google/native/status").size(), 2u);
  for (const std::string& password : {std::string(), std::string(1025, 'p')}) {
    EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink, password), none())), kUnverified);
  }
  EXPECT_TRUE(s.service.requests("/api/auth/google/native/unlink").empty());
}

// Sends the same status reply to two readers. The status action needs a boolean linked, while a
// start ignores it and needs a usable client id: with "linked":"no" the status is refused but the
// start goes on.
TEST_F(GoogleFlow, StatusAndClientIdentifierTable) {
  struct Case {
    std::string status;
    std::string status_result;
    std::string start_result;
  };
  const std::string unavailable =
      "Google sign-in is unavailable. Check your connection and try again.";
  const std::string id = "9-x.apps.googleusercontent.com";
  // The client id must end in ".apps.googleusercontent.com", 27 bytes, and have at most 255 bytes
  // in all. So 228 + 27 = 255 is accepted and 229 + 27 = 256 is not. The suffix alone also passes.
  const Case cases[] = {
      {R"({"enabled":false})", R"({"enabled":false,"linked":false})",
       std::string(desktop_google::kNotConfigured)},
      {R"({"enabled":"true","linked":true})", R"({"enabled":false,"linked":false})",
       std::string(desktop_google::kNotConfigured)},
      {R"([1])", R"({"enabled":false,"linked":false})",
       std::string(desktop_google::kNotConfigured)},
      {R"({"enabled":true})", std::string(kUnverified),
       std::string(desktop_google::kNotConfigured)},
      {R"({"enabled":true,"linked":"no","client_id":")" + id + R"("})", std::string(kUnverified),
       unavailable},
      {R"({"enabled":false,"linked":false,"client_id":")" + id + R"("})",
       R"({"enabled":false,"linked":false})", std::string(kUnverified)},
      {R"({"enabled":true,"linked":false,"client_id":".apps.googleusercontent.com"})",
       R"({"enabled":true,"linked":false})", unavailable},
      {R"({"enabled":true,"linked":false,"client_id":")" + std::string(228, 'x') +
           ".apps.googleusercontent.com\"}",
       R"({"enabled":true,"linked":false})", unavailable},
      {R"({"enabled":true,"linked":false,"client_id":")" + std::string(229, 'x') +
           ".apps.googleusercontent.com\"}",
       R"({"enabled":true,"linked":false})", std::string(desktop_google::kNotConfigured)},
      {R"({"enabled":true,"linked":false,"client_id":"x.apps.googleusercontent.co"})",
       R"({"enabled":true,"linked":false})", std::string(desktop_google::kNotConfigured)},
      {"not json", std::string(kUnverified), std::string(kUnverified)},
  };
  // "start" is answered 503 here: reaching it shows the status reply was accepted.
  s.service.script({{"path", "/api/auth/google/native/start"}}, {{"status", 503}, {"body", "{}"}});
  for (const Case& c : cases) {
    // The reply is scripted again before each action because a scripted reply marked true serves a
    // single request, and both actions of a row ask for the status.
    s.service.script({{"path", "/api/auth/google/native/status"}}, json_reply(c.status), true);
    EXPECT_EQ(outcome_text(call(simple(Action::Kind::status), none())), c.status_result)
        << c.status;
    s.service.script({{"path", "/api/auth/google/native/status"}}, json_reply(c.status), true);
    EXPECT_EQ(outcome_text(call(start_action("login"), none())), c.start_result) << c.status;
  }
}

// The Google and organization sign-ins displace each other, but a second Google start does not
// displace the first: it is refused as busy.
TEST_F(GoogleFlow, OneStartAtATimeCancelAndTheOrganizationSignIn) {
  s.configure("google");
  s.configure("oidc");
  // An organization attempt waiting for its deep link...
  const platform::Opener oidc_browser = s.browser({"record", s.file("oidc")});
  auto organization = s.run([&] {
    return desktop_oidc::desktop_organization_sign_in(
        *s.client, desktop_oidc::Action{.kind = desktop_oidc::Action::Kind::start}, oidc_browser);
  });
  // The recorded file shows that the browser was opened, so the organization attempt is really
  // under way before the Google start is made. Without this wait the order of the two would be
  // left to chance.
  ASSERT_FALSE(s.wait_for_file("oidc").empty());
  // ...is cancelled by a Google start, which then waits for its callback.
  const platform::Opener recording = s.browser({"record", s.file("google")});
  auto first = s.run([&] { return call(start_action("login"), recording); });
  EXPECT_EQ(outcome_text(organization.get()), desktop_oidc::kCancelled);
  ASSERT_FALSE(s.wait_for_file("google").empty());
  // The refused start must not harm the running one, which the cancel below still finds and ends.
  EXPECT_EQ(outcome_text(call(start_action("signup"), none())), desktop_google::kBusy);
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::cancel), none())), R"({"cancelled":true})");
  EXPECT_EQ(outcome_text(first.get()), kCancelled);
  // An organization start stops a Google start the same way; an unlink does too.
  std::filesystem::remove(s.file("google"));
  auto second = s.run([&] { return call(start_action("login"), recording); });
  ASSERT_FALSE(s.wait_for_file("google").empty());
  // Here it is the password sign-in that ends the waiting start: it changes the session under it,
  // and the result is kCancelled.
  s.password_sign_in();
  EXPECT_EQ(outcome_text(second.get()), kCancelled);
  EXPECT_FALSE(s.google->running().load());
  (void)s.client->set_session_cookie_guarded(std::nullopt, std::nullopt);
}

TEST_F(GoogleFlow, UnlinkEndsARunningStart) {
  s.configure("google");
  // The session has to be in place before the start, because a password sign-in during a running
  // start would end it.
  s.password_sign_in();
  const platform::Opener recording = s.browser({"record", s.file("google")});
  auto start = s.run([&] { return call(start_action("signup"), recording); });
  ASSERT_FALSE(s.wait_for_file("google").empty());
  // One scripted reply still says "linked":true, which an unlink does not accept. The failed
  // unlink must leave the start waiting; only the second, answered by the service itself, ends it.
  s.service.script({{"path", "/api/auth/google/native/unlink"}}, json_reply(R"({"linked":true})"),
                   true);
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink, "correct horse battery"), none())),
            kUnverified);
  EXPECT_EQ(start.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink, "correct horse battery"), none())),
            R"({"linked":false})");
  EXPECT_EQ(outcome_text(start.get()), kCancelled);
}

// A browser that starts and fails is told apart from one that cannot be started at all. Neither
// may leave the running flag set.
TEST_F(GoogleFlow, BrowserFailures) {
  s.configure("google");
  EXPECT_EQ(outcome_text(call(start_action("login"), s.browser({"exit", "1"}))), kUnverified);
  platform::Opener::Options missing;
  missing.program = {"/nonexistent/browser"};
  EXPECT_EQ(outcome_text(call(start_action("login"), platform::Opener(missing))),
            desktop_google::kNoBrowser);
  EXPECT_FALSE(s.google->running().load());
}

// A complete reply is taken as a whole: body and cookie must both fit the intent, or the earlier
// session stays as it was.
TEST_F(GoogleFlow, CompleteRepliesThatDoNotMatchLeaveTheSessionAlone) {
  s.configure("google");
  s.password_sign_in();
  const std::string before = s.cookie();
  const Json cookie = Json::array(
      {"Set-Cookie", "brindlevault_session=other; Path=/; HttpOnly; Secure; SameSite=Lax"});
  struct Case {
    std::string intent;
    std::string body;
    bool with_cookie;
  };
  // Each row has one fault: an extra member, the wrong linked value for a login, a correct login
  // body without a cookie, and a correct link body with a cookie, which a link must not bring
  // because it keeps the session.
  const Case cases[] = {
      {"login", R"({"completed":true,"linked":false,"extra":1})", true},
      {"login", R"({"completed":true,"linked":true})", true},
      {"login", R"({"completed":true,"linked":false})", false},
      {"link", R"({"completed":true,"linked":true})", true},
  };
  for (const Case& c : cases) {
    Json reply = json_reply(c.body);
    if (c.with_cookie) reply["headers"].push_back(cookie);
    s.service.script({{"path", "/api/auth/google/native/complete"}}, reply, true);
    const auto password =
        c.intent == "link" ? std::optional<std::string>("correct horse battery") : std::nullopt;
    EXPECT_EQ(outcome_text(call(start_action(c.intent, password), google_browser())), kUnverified)
        << c.body;
    EXPECT_EQ(s.cookie(), before) << c.body;
  }
}

// When the store refuses to write, the call reports an error, yet the new session is already in
// use: the cookie is set and the service accepts it. The sign-in is not rolled back; only the
// saving for the next start has failed.
TEST_F(GoogleFlow, AFailedSaveLeavesTheNewSessionInMemory) {
  s.configure("google");
  s.store.fail_next(platform::MemoryCredentialStore::Op::set, 1);
  EXPECT_EQ(outcome_text(call(start_action("login"), google_browser())),
            desktop_api::sentences::kUnableToSave);
  EXPECT_FALSE(s.cookie().empty());
  EXPECT_EQ(s.me_status(), 200);
}

class GoogleClock : public ::testing::Test {
 protected:
  // Declared before the fixture that is built on it, so it also outlives it. Time moves only when
  // a test advances it, which lets five minutes pass at once.
  core::FakeClock clock;
  SignIn s{clock};
};

TEST_F(GoogleClock, AStartExpiresAfterThreeHundredSeconds) {
  s.configure("google");
  const platform::Opener recording = s.browser({"record", s.file("google")});
  auto start = s.run([&] {
    return desktop_google::desktop_google_sign_in(*s.client, start_action("login"), recording);
  });
  ASSERT_FALSE(s.wait_for_file("google").empty());
  // Checks both sides of the limit: at 299 seconds the start is still waiting, and one more
  // second, 300 in all, expires it. The 100 ms are real time, given to the listener so that it
  // could notice a deadline that came too early.
  clock.advance(299s);
  EXPECT_EQ(start.wait_for(100ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(outcome_text(start.get()), desktop_google::kExpired);
}

}  // namespace
