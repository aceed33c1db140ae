// The request executor against the local service over loopback: the session cookie rules
// (login, logout, 401, Set-Cookie, the one-time restore), the account-generation guards,
// request validation, byte bounds, time limits and charset decoding.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sentences.h"

namespace {

namespace s = desktop_api::sentences;
using core::SecretString;
using desktop_api::DesktopApiRequest;
using test_support::Json;
using test_support::LocalService;

constexpr std::string_view kService = "http://localhost:8787";
constexpr std::string_view kOtherOrigin = "http://127.0.0.1:8787";  // allowed, not the service's
constexpr std::string_view kCredentials =
    R"({"email":"ada@example.test","password":"correct horse battery"})";

DesktopApiRequest request(std::string method, std::string url,
                          std::map<std::string, std::string> headers = {},
                          std::optional<std::string> body = std::nullopt) {
  DesktopApiRequest r{
      .url = std::move(url), .method = std::move(method), .headers = std::move(headers)};
  if (body) r.body = desktop_api::BodyText{SecretString(body->begin(), body->end())};
  return r;
}

std::string cookie_text(desktop_api::DesktopApiClient& client) {
  const auto cookie = client.session_cookie().value();
  return cookie ? std::string(cookie->data(), cookie->size()) : "<none>";
}

class ExecutorTest : public ::testing::Test {
 protected:
  // The bound is the largest body accepted, in bytes. Leaving it out also changes how the body is
  // timed and decoded, as tests further down show.
  core::Result<desktop_api::DesktopApiResponse> send(desktop_api::DesktopApiClient& c,
                                                     DesktopApiRequest r,
                                                     std::optional<std::uint64_t> bound = {}) {
    // Parsed in its own statement because r is moved into the call after it; as two arguments of
    // one call, the move could come first.
    const auto url = core::url::Url::parse(r.url).value();
    return c.execute_url_bounded(std::move(r), url, bound);
  }
  core::Result<desktop_api::DesktopApiResponse> send(DesktopApiRequest r,
                                                     std::optional<std::uint64_t> bound = {}) {
    return send(*client, std::move(r), bound);
  }
  core::Result<desktop_api::DesktopApiResponse> sign_in(std::string_view origin = kService) {
    return send(request("POST", std::string(origin) + "/api/auth/login",
                        {{"content-type", "application/json"}}, std::string(kCredentials)));
  }
  // Returns the status, or 0 when no answer came, so that a comparison with 200 or 401 fails too
  // instead of reading a missing reply.
  std::uint16_t me(std::string_view origin = kService) {
    const auto reply = send(request("GET", std::string(origin) + "/api/auth/me"));
    EXPECT_TRUE(reply) << reply.error();
    return reply ? reply->status : 0;
  }
  platform::CredentialKey key() const {
    return {desktop_session::item_service(), std::string(kService)};
  }
  bool saved() { return store.peek(key()).has_value(); }
  // The Cookie header of the last logged request to `path`.
  std::optional<std::string> sent_cookie(std::string_view path) {
    // Three outcomes: "<not sent>" with no logged request, nullopt for a request without a Cookie
    // header, else its value. A test expecting nullopt therefore cannot pass because the request
    // never arrived.
    const auto entries = service.requests(path);
    if (entries.empty()) return "<not sent>";
    return LocalService::header(entries.back(), "cookie");
  }
  // Waits until the service has logged a request for `path`.
  void wait_for_request(std::string_view path) {
    // Waits at most 500 x 10 ms, about 5 seconds, and then returns without failing anything; the
    // caller goes on either way.
    for (int i = 0; i < 500 && service.requests(path).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // The order matters: client is built from service and store, so both must be declared above it,
  // and it is destroyed before them.
  LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(store);
};

TEST_F(ExecutorTest, PasswordSignInPersistsOnlyOnTheServiceOrigin) {
  // Another allowed origin: the answer's Set-Cookie is not taken and nothing is stored.
  auto elsewhere = sign_in(kOtherOrigin);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(elsewhere->status, 200);
  EXPECT_EQ(cookie_text(*client), "<none>");
  EXPECT_FALSE(saved());

  auto reply = sign_in();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  for (const auto& [name, value] : reply->headers) EXPECT_NE(name, "set-cookie");
  EXPECT_TRUE(cookie_text(*client).starts_with("brindlevault_session="));
  EXPECT_EQ(client->account_generation(), 1u);
  ASSERT_TRUE(saved());
  const auto stored = store.peek(key()).value();
  EXPECT_NE(std::string(stored.begin(), stored.end()).find(cookie_text(*client)),
            std::string::npos);

  // The cookie goes to the service's own origin and nowhere else.
  EXPECT_EQ(me(), 200);
  EXPECT_EQ(sent_cookie("/api/auth/me"), cookie_text(*client));
  // Same path on the other origin. sent_cookie looks at the latest request, so the nullopt below
  // belongs to this call and not to the signed-in one before it.
  EXPECT_EQ(me(kOtherOrigin), 401);
  EXPECT_EQ(sent_cookie("/api/auth/me"), std::nullopt);
  // ... and that origin's 401 does not end the session.
  EXPECT_TRUE(cookie_text(*client).starts_with("brindlevault_session="));
  EXPECT_TRUE(saved());
}

// HTTP methods are case-sensitive. "post" is sent as written, but it is not the POST that the
// login rule looks for, so no sign-in results and nothing is stored.
TEST_F(ExecutorTest, ExtensionMethodPostIsNoSignIn) {
  auto reply = send(request("post", std::string(kService) + "/api/auth/login",
                            {{"content-type", "application/json"}}, std::string(kCredentials)));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(service.requests("/api/auth/login").at(0)["method"], "post");
  EXPECT_EQ(cookie_text(*client), "<none>");
  EXPECT_FALSE(saved());
}

TEST_F(ExecutorTest, LogoutClearsBeforeSendingAndStillCarriesTheCookie) {
  ASSERT_TRUE(sign_in());
  const std::string old_cookie = cookie_text(*client);
  auto reply = send(request("POST", std::string(kService) + "/api/auth/logout"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(sent_cookie("/api/auth/logout"), old_cookie);
  EXPECT_EQ(cookie_text(*client), "<none>");
  EXPECT_FALSE(saved());
  EXPECT_TRUE(service.sessions().empty());
  EXPECT_EQ(client->account_generation(), 2u);
  EXPECT_EQ(me(), 401);  // and the restore has nothing to bring back

  // A logout that cannot reach the service still signs out locally.
  desktop_api::DesktopApiClient::Options unreachable;
  unreachable.credentials = &store;
  // Sends connections for localhost:8787 to port 9 on loopback, where the test counts on nobody
  // listening. The URL keeps the service's origin, so the logout rules still apply.
  unreachable.http.connect_to = {"localhost:8787:127.0.0.1:9"};
  auto offline = desktop_api::DesktopApiClient::create(unreachable).value();
  offline->set_session_cookie_guarded(SecretString("brindlevault_session=x"), 0).value();
  ASSERT_TRUE(desktop_session::save(offline->session_environment(), "brindlevault_session=x"));
  auto failed = send(*offline, request("POST", std::string(kService) + "/api/auth/logout"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with(s::kUnableToReach)) << failed.error();
  EXPECT_EQ(cookie_text(*offline), "<none>");
  EXPECT_FALSE(saved());
}

TEST_F(ExecutorTest, ALogoutWhoseLocalDeletionFailsStillEndsTheServiceSession) {
  ASSERT_TRUE(sign_in());
  const std::string old_cookie = cookie_text(*client);
  store.fail_next(platform::MemoryCredentialStore::Op::remove, 1);
  auto reply = send(request("POST", std::string(kService) + "/api/auth/logout"));
  ASSERT_FALSE(reply);
  // The caller gets the local failure even though the service took the logout. By then the cookie
  // is gone from the client and the session from the service; only the stored copy remains.
  EXPECT_EQ(reply.error(), s::kUnableToClear);
  EXPECT_EQ(cookie_text(*client), "<none>");
  EXPECT_EQ(sent_cookie("/api/auth/logout"), old_cookie);
  EXPECT_TRUE(service.sessions().empty());  // the copy left behind is dead
  EXPECT_TRUE(saved());
  // Signing out again retries the deletion.
  ASSERT_TRUE(send(request("POST", std::string(kService) + "/api/auth/logout")));
  // No cookie is held any more, yet the logout still runs the deletion, and this time it works.
  EXPECT_FALSE(saved());
}

TEST_F(ExecutorTest, A401EndsTheSessionOnlyWhenItDisprovesTheCookieSent) {
  struct Case {
    std::string name;
    bool signed_in;
    std::string_view origin;
    bool also_sets_cookie;
    bool expect_cleared;
    std::uint64_t generation_step;
  };
  // A 401 counts against the session only if the request carried the cookie. In the second row the
  // answer's own cookie is taken first (1) and the 401 then clears it (2), which leaves none. The
  // other origin got no cookie and the anonymous client had none to send, so the active cookie and
  // the saved entry stay as they were.
  const Case cases[] = {
      {"service origin with cookie", true, kService, false, true, 1},
      {"service origin, 401 setting a cookie", true, kService, true, true, 2},
      {"other origin", true, kOtherOrigin, false, false, 0},
      {"anonymous", false, kService, false, false, 0},
  };
  for (const auto& c : cases) {
    service.reset();
    auto fresh_store = std::make_unique<platform::MemoryCredentialStore>();
    auto fresh = service.client(*fresh_store);
    // Saved in every row. Setting the active cookie afterwards does not remove it, as the "other
    // origin" row shows by still finding it at the end. The path is not the account query, so the
    // anonymous row does not restore it.
    ASSERT_TRUE(desktop_session::save(fresh->session_environment(), "brindlevault_session=kept"));
    if (c.signed_in)
      fresh->set_session_cookie_guarded(SecretString("brindlevault_session=held"), 0).value();
    Json response = {{"status", 401}, {"body", "{}"}};
    if (c.also_sets_cookie)
      response["headers"] = LocalService::headers({{"Set-Cookie", "brindlevault_session=fresh"}});
    service.script({{"path", "/api/terminal/deny"}}, response);
    const std::uint64_t before = fresh->account_generation();
    auto reply = send(*fresh, request("GET", std::string(c.origin) + "/api/terminal/deny"));
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(reply->status, 401) << c.name;
    // The anonymous row has no cookie though nothing was cleared; the second half of the condition
    // covers it.
    EXPECT_EQ(cookie_text(*fresh) == "<none>", c.expect_cleared || !c.signed_in) << c.name;
    EXPECT_EQ(fresh_store->peek(key()).has_value(), !c.expect_cleared) << c.name;
    EXPECT_EQ(fresh->account_generation() - before, c.generation_step) << c.name;
  }
}

TEST_F(ExecutorTest, SetCookieFromTheServiceInstallsAndClears) {
  service.script(
      {{"path", "/api/terminal/rotate"}},
      {{"headers", LocalService::headers({{"Set-Cookie", "unrelated=1"},
                                          {"Set-Cookie", "Brindlevault_Session=rotated; Path=/"},
                                          {"Set-Cookie", "brindlevault_session=second"}})},
       {"body", "{}"}});
  ASSERT_TRUE(send(request("GET", std::string(kService) + "/api/terminal/rotate")));
  // "unrelated" is passed over, and the cookie name matches whatever its letter case. The client
  // writes it back in lower case, cuts off the path and ignores the later "second".
  EXPECT_EQ(cookie_text(*client), "brindlevault_session=rotated");
  service.script(
      {{"path", "/api/terminal/clear"}},
      {{"headers", LocalService::headers({{"Set-Cookie", "brindlevault_session=; Max-Age=0"}})},
       {"body", "{}"}});
  ASSERT_TRUE(send(request("GET", std::string(kService) + "/api/terminal/clear")));
  EXPECT_EQ(cookie_text(*client), "<none>");
  EXPECT_EQ(client->account_generation(), 2u);
}

TEST_F(ExecutorTest, TheSavedSignInIsRestoredOnceOnTheFirstAccountQuery) {
  ASSERT_TRUE(sign_in());
  const std::string cookie = cookie_text(*client);

  // A fresh client (the next start) over the same store.
  auto next = service.client(store);
  using Op = platform::MemoryCredentialStore::Op;
  const int reads = store.calls(Op::get);
  // An account query on another origin does not restore.
  EXPECT_EQ(send(*next, request("GET", std::string(kOtherOrigin) + "/api/auth/me"))->status, 401);
  EXPECT_EQ(store.calls(Op::get), reads);
  // Nor does another route on the service's origin.
  ASSERT_TRUE(send(*next, request("GET", std::string(kService) + "/api/terminal/echo")));
  EXPECT_EQ(store.calls(Op::get), reads);

  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // The query string differs per thread, which shows that the restore goes by the path and not
      // by the whole URL.
      auto reply = send(
          *next, request("GET", std::string(kService) + "/api/auth/me?probe=" + std::to_string(i)));
      if (reply && reply->status == 200) ++ok;
    });
  for (auto& t : threads) t.join();
  // Eight requests, one read: one of them loads the saved sign-in, and the others do not load it
  // again.
  EXPECT_EQ(store.calls(Op::get), reads + 1);
  EXPECT_EQ(cookie_text(*next), cookie);
  // Restoring where no account was active is not an account change, so requests already under way
  // are not dropped as stale.
  EXPECT_EQ(next->account_generation(), 0u);
  // Requests racing the load go on without the cookie and may be refused, but none ends the
  // session: at least the request that ran the restore was signed in.
  EXPECT_GE(ok.load(), 1);
  EXPECT_EQ(send(*next, request("GET", std::string(kService) + "/api/auth/me"))->status, 200);
  // Some of the racing requests may have got a 401. They had sent no cookie, so the saved sign-in
  // must still be there.
  EXPECT_TRUE(saved());
}

TEST_F(ExecutorTest, AFailedRestoreFailsTheQueryAndIsTriedAgain) {
  ASSERT_TRUE(sign_in());
  auto next = service.client(store);
  const auto logged = service.log().size();
  store.fail_next(platform::MemoryCredentialStore::Op::get, 1);
  auto failed = send(*next, request("GET", std::string(kService) + "/api/auth/me"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), s::kUnlockToRestore);
  EXPECT_EQ(service.log().size(), logged);  // nothing was sent
  auto retried = send(*next, request("GET", std::string(kService) + "/api/auth/me"));
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(retried->status, 200);
  EXPECT_TRUE(cookie_text(*next).starts_with("brindlevault_session="));
}

TEST_F(ExecutorTest, AnAccountChangeWhileTheBodyIsReadDropsTheAnswer) {
  ASSERT_TRUE(sign_in());
  // The first chunk has no delay and the second comes 2000 ms later, which leaves a window for the
  // sign-out while the body is being read.
  service.script({{"path", "/api/terminal/slow"}},
                 {{"chunks", {{{"data", "{\"a\":"}}, {{"data", "1}"}, {"delay_ms", 2000}}}}});
  std::thread other([&] {
    wait_for_request("/api/terminal/slow");
    // The pause gives the client time to take the head, so the sign-out about 300 ms in hits the
    // body read and not the earlier check.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)client->set_session_cookie_guarded(std::nullopt, std::nullopt);  // another call signs out
  });
  // The whole body, {"a":1}, is 7 bytes, well under the bound of 64, so the size cannot be the
  // reason for the refusal.
  auto reply = send(request("GET", std::string(kService) + "/api/terminal/slow"), 64);
  // Joined before the first ASSERT: leaving the test with the thread still joinable would end the
  // whole program.
  other.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), s::kChangedDuringRequest);
}

TEST_F(ExecutorTest, AnAccountChangeBeforeTheAnswerTakesNoCookieFromIt) {
  ASSERT_TRUE(sign_in());
  // The head is held back 1500 ms, so the switch comes before any header is seen. The answer
  // belongs to generation 1 while the client is at 2, so its cookie must not replace the new one.
  service.script({{"path", "/api/terminal/late"}},
                 {{"head_delay_ms", 1500},
                  {"headers", LocalService::headers({{"Set-Cookie", "brindlevault_session=late"}})},
                  {"body", "{}"}});
  std::thread other([&] {
    wait_for_request("/api/terminal/late");
    (void)client->set_session_cookie_guarded(SecretString("brindlevault_session=switched"),
                                             std::nullopt);
  });
  auto reply = send(request("GET", std::string(kService) + "/api/terminal/late"));
  other.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), s::kChangedDuringRequest);
  EXPECT_EQ(cookie_text(*client), "brindlevault_session=switched");
}

TEST_F(ExecutorTest, MethodAndHeaderRules) {
  struct Case {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string expected;  // "sent" or the sentence
  };
  // A method must be a non-empty token. In values a line feed and 0x7f are refused, while a tab
  // and non-ASCII bytes pass. The Origin value in the last row has a line feed and would be
  // refused if it were checked, so managed names are dropped before values are validated.
  const Case cases[] = {
      {"GE T", {}, std::string(s::kMethodInvalid)},
      {"", {}, std::string(s::kMethodInvalid)},
      {"GET", {{"Bad Name", "x"}}, std::string(s::kHeaderInvalid)},
      {"GET", {{"X-A", "a\nb"}}, std::string(s::kHeaderInvalid)},
      {"GET", {{"X-A", "a\x7f"}}, std::string(s::kHeaderInvalid)},
      {"GET", {{"X-A", "a\tb"}, {"X-B", "caf\xc3\xa9"}}, "sent"},
      // Managed headers are dropped without a word, whatever their value.
      {"GET",
       {{"Cookie", "brindlevault_session=forged"},
        {"HOST", "evil.test"},
        {"Origin", "x\ny"},
        {"Content-Length", "99"},
        {"connection", "close"}},
       "sent"},
  };
  for (const auto& c : cases) {
    service.reset();
    auto reply = send(request(c.method, std::string(kService) + "/api/terminal/h", c.headers));
    EXPECT_EQ(reply ? "sent" : reply.error(), c.expected) << c.method;
    const auto log = service.log();
    EXPECT_EQ(log.size(), c.expected == "sent" ? 1u : 0u);
    if (log.size() == 1) {
      EXPECT_EQ(LocalService::header(log[0], "cookie"), std::nullopt);
      EXPECT_EQ(LocalService::header(log[0], "host"), "localhost:8787");
      EXPECT_EQ(LocalService::header(log[0], "origin"), std::nullopt);
    }
  }
}

TEST_F(ExecutorTest, BodiesAsGiven) {
  auto text = send(request("PUT", std::string(kService) + "/api/terminal/t", {}, "plain"));
  ASSERT_TRUE(text);
  auto entry = service.requests("/api/terminal/t").at(0);
  EXPECT_EQ(LocalService::body(entry), "plain");
  EXPECT_EQ(LocalService::header(entry, "content-type"), std::nullopt);

  auto upload = request("POST", std::string(kService) + "/api/terminal/u");
  // The content type is checked before anything is sent, so a bad one is reported to the caller
  // and the service sees no request.
  upload.body = desktop_api::BodyMultipart{{desktop_api::MultipartFile{
      .name = "f", .file_name = "a.bin", .content_type = "not a type", .bytes = {}}}};
  auto refused = send(std::move(upload));
  EXPECT_EQ(refused.error(), s::kUploadTypeInvalid);
  EXPECT_TRUE(service.requests("/api/terminal/u").empty());
}

TEST_F(ExecutorTest, BoundedBodies) {
  struct Case {
    std::string name;
    Json response;
    std::string expected;  // the body, or the sentence
  };
  const std::string n8 = "12345678";
  // The bound is 8 bytes, and exactly 8 is allowed. The limit holds however the length is known:
  // declared up front, in chunks (4 + 4 passes, 4 + 5 = 9 does not) or only by the connection
  // closing. A bounded body must be valid UTF-8 and keeps its byte order mark. A body that
  // declares 8 bytes and stops after 4 is a read error, not a short answer.
  const Case cases[] = {
      {"declared n", {{"body", n8}}, n8},
      {"declared n+1", {{"body", n8 + "9"}}, std::string(s::kExceedsMemoryLimit)},
      // Refused from the declared length alone: the body never arrives, nothing waits for it.
      {"declared n+1, never sent",
       {{"headers", LocalService::headers({{"Content-Length", "9"}})}, {"hang", true}},
       std::string(s::kExceedsMemoryLimit)},
      {"chunked n",
       {{"framing", "chunked"}, {"chunks", {{{"data", "1234"}}, {{"data", "5678"}}}}},
       n8},
      {"chunked n+1",
       {{"framing", "chunked"}, {"chunks", {{{"data", "1234"}}, {{"data", "56789"}}}}},
       std::string(s::kExceedsMemoryLimit)},
      {"undeclared n+1",
       {{"framing", "close"}, {"body", n8 + "9"}},
       std::string(s::kExceedsMemoryLimit)},
      {"empty", {{"body", ""}}, ""},
      {"not UTF-8", {{"body", {{"base64", "/w=="}}}}, std::string(s::kInvalidMetadataResponse)},
      {"BOM stays", {{"body", "\xef\xbb\xbfok"}}, "\xef\xbb\xbfok"},
      {"broken",
       {{"headers", LocalService::headers({{"Content-Length", "8"}})},
        {"body", "1234"},
        {"break_after", 4}},
       std::string(s::kUnableToRead)},
  };
  for (const auto& c : cases) {
    service.script({{"path", "/api/terminal/b"}}, c.response, true);
    auto reply = send(request("GET", std::string(kService) + "/api/terminal/b"), 8);
    const std::string got = reply ? reply->body : reply.error();
    EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
  }
}

TEST_F(ExecutorTest, TheTimeLimitBelongsToBoundedCalls) {
  auto options = service.options(store);
  // 300 ms against a second chunk that comes 1000 ms late: too short for the bounded call, and
  // without effect on the unbounded one.
  options.bounded_time_limit = std::chrono::milliseconds(300);
  auto quick = desktop_api::DesktopApiClient::create(options).value();
  const Json slow = {{"chunks", {{{"data", "a"}}, {{"data", "b"}, {"delay_ms", 1000}}}}};
  service.script({{"path", "/api/terminal/slow"}}, slow, true);
  auto bounded = send(*quick, request("GET", std::string(kService) + "/api/terminal/slow"), 64);
  ASSERT_FALSE(bounded);
  // The head had arrived in time, so running out of time counts as a failed read, not as an
  // unreachable service.
  EXPECT_TRUE(bounded.error().starts_with(s::kUnableToRead)) << bounded.error();
  service.script({{"path", "/api/terminal/slow"}}, slow, true);
  auto unbounded = send(*quick, request("GET", std::string(kService) + "/api/terminal/slow"));
  ASSERT_TRUE(unbounded) << unbounded.error();
  EXPECT_EQ(unbounded->body, "ab");
}

TEST_F(ExecutorTest, UnboundedBodiesAreDecodedByTheirCharset) {
  struct Case {
    std::string content_type;
    std::string base64;
    std::string expected;
  };
  // The expected texts are UTF-8. A label may be quoted. With no charset, bytes that are not UTF-8
  // become the replacement character, ef bf bd. A UTF-8 byte order mark beats the header and is
  // removed, where a bounded body keeps it. The last row has the same body as the ISO-8859-1 row
  // but an unusable Content-Type, so its charset is ignored and the replacement character results.
  const Case cases[] = {
      {"text/plain; charset=windows-1252", "gOk=", "\xe2\x82\xac\xc3\xa9"},
      {"text/plain; charset=\"ISO-8859-1\"", "6Q==", "\xc3\xa9"},
      {"text/plain", "Yf9i",
       "a\xef\xbf\xbd"
       "b"},
      {"text/plain; charset=unknown-label", "YWI=", "ab"},
      {"text/plain; charset=windows-1252", "77u/w6k=", "\xc3\xa9"},  // UTF-8 BOM decides
      {"application/json; charset=utf-16", "//5hAA==", "a"},
      {"not a media type; charset=windows-1252", "6Q==", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    service.script({{"path", "/api/terminal/c"}},
                   {{"headers", LocalService::headers({{"Content-Type", c.content_type}})},
                    {"body", {{"base64", c.base64}}}},
                   true);
    auto reply = send(request("GET", std::string(kService) + "/api/terminal/c"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->body, c.expected) << c.content_type;
  }
  // With two Content-Type headers the first one decides.
  service.script(
      {{"path", "/api/terminal/c"}},
      {{"headers", LocalService::headers({{"Content-Type", "text/plain; charset=latin1"},
                                          {"Content-Type", "text/plain; charset=utf-8"}})},
       {"body", {{"base64", "6Q=="}}}},
      true);
  auto reply = send(request("GET", std::string(kService) + "/api/terminal/c"));
  ASSERT_TRUE(reply) << reply.error();
  // Decoding as utf-8 would have given the replacement character, as the last row above shows for
  // this same body.
  EXPECT_EQ(reply->body, "\xc3\xa9");
}

TEST_F(ExecutorTest, AnUnreachableServiceIsReportedWithTheClientsWords) {
  desktop_api::DesktopApiClient::Options options;
  options.credentials = &store;
  // Nothing is expected to listen on port 9, so connecting itself fails and there is no answer to
  // read.
  options.http.connect_to = {"localhost:8787:127.0.0.1:9"};
  auto offline = desktop_api::DesktopApiClient::create(options).value();
  auto reply = send(*offline, request("GET", std::string(kService) + "/api/terminal/x"));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("Unable to reach the API: ")) << reply.error();
  // The sentence alone is not enough: some detail of the failure has to follow it.
  EXPECT_GT(reply.error().size(), std::string_view("Unable to reach the API: ").size());
}

TEST_F(ExecutorTest, ARedirectIsAnAnswer) {
  service.script({{"path", "/api/terminal/r"}},
                 {{"status", 302},
                  {"reason", "Found"},
                  {"headers", LocalService::headers({{"Location", "/api/terminal/elsewhere"}})},
                  {"body", "moved"}});
  auto reply = send(request("GET", std::string(kService) + "/api/terminal/r"));
  ASSERT_TRUE(reply);
  // The 302 goes to the caller as it is; following it would have logged a request for the Location
  // path.
  EXPECT_EQ(reply->status, 302);
  EXPECT_TRUE(service.requests("/api/terminal/elsewhere").empty());
}

}  // namespace
