#include "connections/service_oauth.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "outside_service.h"
#include "support/temp_dir.h"

namespace {

using connections_test::Json;
using connections_test::OutsideService;
using service_connections::Permission;
namespace fs = std::filesystem;

// Google's client ids end in this host name, and read_client insists on that ending.
const std::string kClientId = "1234-abc.apps.googleusercontent.com";
const std::string kClientFile = R"({"installed":{"client_id":")" + kClientId +
                                R"(","client_secret":"GOCSPX-secret","redirect_uris":["http://localhost"]}})";

// Puts "code " before a success, so a returned code cannot be mistaken for an error sentence.
std::string text(const core::Result<core::SecretString>& r) {
  return r ? "code " + std::string(*r) : r.error();
}

TEST(ServiceOAuthPieces, EncodingMatchesTheUrlStandard) {
  // Expected values from Node: new URLSearchParams(pairs).toString(); the PKCE example of
  // RFC 7636 appendix B.
  EXPECT_EQ(std::string(service_oauth::form({{"a b", core::SecretString("c~d*e-f._g")},
                                             {"\u00e9/?&=+", core::SecretString(std::string("x\0y", 3))},
                                             {"empty", core::SecretString()}})),
            "a+b=c%7Ed*e-f._g&%C3%A9%2F%3F%26%3D%2B=x%00y&empty=");
  // The S256 challenge is the SHA-256 of the verifier in URL-safe base64 without padding, which is
  // why the result has no "=" at its end.
  EXPECT_EQ(service_oauth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const auto a = service_oauth::random(), b = service_oauth::random();
  ASSERT_TRUE(a && b);
  // 32 bytes make 43 characters in unpadded base64, which is also the shortest PKCE verifier the
  // standard allows.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // Offline access together with the consent prompt makes Google issue a refresh token even to a
  // user who has agreed before. The redirect address is percent-encoded as a whole, since it is
  // itself a URL inside a query.
  EXPECT_EQ(service_oauth::authorization_url(kClientId, "http://127.0.0.1:5/oauth/callback",
                                             service_oauth::kReadOnlyScope, "S", "C"),
            "https://accounts.google.com/o/oauth2/v2/auth?client_id=" + kClientId +
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Foauth%2Fcallback&response_type=code"
                "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.readonly&state=S"
                "&code_challenge=C&code_challenge_method=S256&access_type=offline&prompt=consent");
  // Read alone asks for the narrow scope. Adding create already needs the full one, because Google
  // has to allow the write as well.
  EXPECT_EQ(service_oauth::scope({Permission::read}), service_oauth::kReadOnlyScope);
  EXPECT_EQ(service_oauth::scope({Permission::read, Permission::create}), service_oauth::kFullScope);
}

// A request passes three gates in order: its first line must be a GET for the callback path, then
// the state must match, then there must be one usable code. The expected sentence tells which gate
// stopped it.
TEST(ServiceOAuthPieces, Callbacks) {
  const std::string invalid = "Invalid OAuth callback.";
  const std::string state = "OAuth cancelled or callback state did not match.";
  const std::string bad_code = "Invalid OAuth callback code.";
  // Wraps a target in a complete browser-like request, so the rows that write out their own
  // request line stand out as the odd ones.
  const auto get = [](std::string target) { return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  struct Case {
    std::string request;
    std::string expected;
  };
  // Percent escapes and plus signs are decoded, so "4%2F0A+b" becomes "4/0A b". A repeated state
  // or code is refused instead of picking one of the two, and an error parameter wins over a valid
  // code. A code may have 4,096 characters but not 4,097.
  const std::vector<Case> cases = {
      {get("/oauth/callback?code=4%2F0A+b&state=S"), "code 4/0A b"},
      {"GET /oauth/callback?state=S&code=c HTTP/1.0\n", "code c"},
      {"", invalid},
      {get("/favicon.ico"), invalid},
      {get("/oauth/callback"), invalid},
      {get("/oauth/callbackX?state=S&code=c"), invalid},
      {"POST /oauth/callback?state=S&code=c HTTP/1.1\r\n", invalid},
      {"GET  /oauth/callback?state=S&code=c HTTP/1.1\r\n", invalid},
      {"GET /oauth/callback?state=S&code=c HTTP/2\r\n", invalid},
      {get("/oauth/callback?state=S&code=c&error=access_denied"), state},
      {get("/oauth/callback?state=S&state=S&code=c"), state},
      {get("/oauth/callback?state=T&code=c"), state},
      {get("/oauth/callback?code=c"), state},
      {get("/oauth/callback?state=S"), bad_code},
      {get("/oauth/callback?state=S&code="), bad_code},
      {get("/oauth/callback?state=S&code=a&code=b"), bad_code},
      {get("/oauth/callback?state=S&code=" + std::string(4'096, 'c')), "code " + std::string(4'096, 'c')},
      {get("/oauth/callback?state=S&code=" + std::string(4'097, 'c')), bad_code},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(service_oauth::callback(c.request, 5555, "S")), c.expected) << c.request.substr(0, 60);
    // The listener judges a request only when its line is a callback's; anything else it ignores.
    EXPECT_EQ(service_oauth::is_callback_request(c.request), c.expected != invalid)
        << c.request.substr(0, 60);
  }
  // Without a line ending the request line may still be arriving, so it is not yet taken for a
  // callback, although its text is otherwise valid.
  EXPECT_FALSE(service_oauth::is_callback_request("GET /oauth/callback?state=S&code=c HTTP/1.1"));
}

// The file holds a client secret, so reading it checks the file itself first (size, type, owner,
// mode and link count). A separate function then judges the JSON.
TEST(ServiceOAuthPieces, ClientFiles) {
  test_support::TempDir dir;
  const fs::path base(dir.path());
  const auto read = [&](const fs::path& path) {
    const auto r = service_oauth::read_client_json(path);
    return r ? std::string(r->begin(), r->end()) : r.error();
  };
  const std::string owned = "Choose an owned, unmodified Desktop client JSON file up to 8 KiB.";
  test_support::write_file(base / "good.json", kClientFile, 0600);
  EXPECT_EQ(read(base / "good.json"), kClientFile);
  // 8,192 spaces are not JSON, yet the read succeeds: this function judges the file and leaves the
  // content to read_client. One more byte goes over the limit.
  test_support::write_file(base / "limit.json", std::string(8'192, ' '), 0600);
  EXPECT_EQ(read(base / "limit.json").size(), 8'192u);
  test_support::write_file(base / "big.json", std::string(8'193, ' '), 0600);
  EXPECT_EQ(read(base / "big.json"), owned);
  // Mode 0620 lets the group write, so someone other than the owner could have changed the file.
  test_support::write_file(base / "group.json", kClientFile, 0620);
  EXPECT_EQ(read(base / "group.json"), owned);
  test_support::write_file(base / "linked.json", kClientFile, 0600);
  // A hard link gives the file a second name, through which it could be changed. The original name
  // is refused too, because both share one link count.
  fs::create_hard_link(base / "linked.json", base / "second.json");
  EXPECT_EQ(read(base / "linked.json"), owned);
  fs::create_symlink(base / "good.json", base / "symlink.json");
  // A symbolic link is not followed, even to a good file, and gives the same sentence as a missing
  // one.
  EXPECT_EQ(read(base / "symlink.json"), "Choose your downloaded Google Desktop OAuth client JSON.");
  EXPECT_EQ(read(base / "absent.json"), "Choose your downloaded Google Desktop OAuth client JSON.");
  EXPECT_EQ(read(base), owned);  // a folder
  // Giving a file to another user needs root, so an ordinary run skips this case.
  if (::geteuid() == 0) {  // another owner can only be made by root
    test_support::write_file(base / "theirs.json", kClientFile, 0600);
    ASSERT_EQ(::chown((base / "theirs.json").c_str(), 65534, 65534), 0);
    EXPECT_EQ(read(base / "theirs.json"), owned);
  }

  const auto client = [](std::string_view json) {
    const auto r = service_oauth::read_client(json);
    return r ? r->client_id + " " + std::string(r->client_secret) : r.error();
  };
  EXPECT_EQ(client(kClientFile), kClientId + " GOCSPX-secret");
  EXPECT_EQ(client("{"), "Choose the downloaded Google Desktop OAuth client JSON.");
  // A web client has the same fields under another key. It gets its own sentence, so the user
  // knows which kind of client to create.
  EXPECT_EQ(client(R"({"web":{"client_id":"a.apps.googleusercontent.com","client_secret":"s"}})"),
            "Google OAuth client must be a Desktop app, not a web app.");
  EXPECT_EQ(client(R"({"installed":{"client_id":"1.apps.example.com","client_secret":"s"}})"),
            "Google Desktop client ID missing.");
  EXPECT_EQ(client(R"({"installed":{"client_id":".apps.googleusercontent.com","client_secret":"s"}})"),
            ".apps.googleusercontent.com s");
  // The key is there but empty, which counts as incomplete.
  EXPECT_EQ(client(R"({"installed":{"client_id":")" + kClientId + R"(","client_secret":""}})"),
            "Desktop client configuration incomplete.");
}

// Judges Google's reply to the token request: the token type, the granted scopes and the access
// token itself must all be acceptable. A refresh token is optional, and the login carries refresh
// data if there is one.
TEST(ServiceOAuthPieces, TokenReplies) {
  const service_oauth::Client client{kClientId, core::SecretString("sec")};
  const std::string full(service_oauth::kFullScope), read_only(service_oauth::kReadOnlyScope);
  struct Case {
    std::string reply;
    std::string scope;
    std::string expected;  // "ok" / "ok refresh" or the sentence
  };
  const std::string no_scope =
      "Google did not grant the requested scope. Reconnect with an allowed permission set.";
  // The scope field is a list separated by spaces and must contain the requested scope as a whole
  // word. That matters because the full scope's text is also the beginning of the read-only one: a
  // prefix match would take a read-only grant for full access. The token type may be missing and
  // its letter case does not matter, but "mac" is refused.
  const std::vector<Case> cases = {
      {R"({"access_token":"t","token_type":"bearer","scope":"openid )" + read_only + R"(","refresh_token":"r"})", read_only, "ok refresh"},
      {R"({"access_token":"t","scope":")" + read_only + R"("})", read_only, "ok"},
      {R"({"access_token":"t","token_type":"mac","scope":")" + read_only + R"("})", read_only, "Google returned an unsupported token type."},
      {R"({"access_token":"t","token_type":"Bearer","scope":")" + read_only + R"("})", full, no_scope},
      {R"({"access_token":"t","token_type":"Bearer","scope":")" + full + R"(x"})", full, no_scope},
      {R"({"access_token":"","token_type":"Bearer","scope":")" + full + R"("})", full, "Google did not issue an access token."},
  };
  for (const auto& c : cases) {
    auto login = service_oauth::login_from(core::json::parse(c.reply).value(), c.scope, client);
    const std::string got = !login ? login.error() : login->refresh ? "ok refresh" : "ok";
    EXPECT_EQ(got, c.expected) << c.reply;
    if (login && login->refresh) {
      EXPECT_EQ(std::string(login->access_token), "t");
      EXPECT_EQ(std::string(login->refresh->refresh_token), "r");
      // The client secret is not part of Google's reply. It is copied from the client, because a
      // later refresh has to present it again.
      EXPECT_EQ(std::string(login->refresh->client_secret), "sec");
    }
  }
}

// The whole sign-in: the file dialog, the fake browser following Google's authorize URL at the
// stand-in, the loopback callback, the token exchange and a later refresh.
class DriveSignIn : public ::testing::Test {
 protected:
  // BUSY is global to the process, so it is cleared in case an earlier test stopped halfway. The
  // dash asks the fake browser for no misbehaviour.
  void SetUp() override {
    service_oauth::BUSY = false;
    test_support::write_file(fs::path(dir.path()) / "client.json", kClientFile, 0600);
    env.outside = outside.settings();
    env.dialogs = &dialogs;
    env.spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    browse("-");
  }
  void browse(const std::string& bad) {
    env.browser.program = {std::string(QUILLSPAN_SOURCE_DIR) + "/tests/support/fake_browser.sh",
                           "node", "drive", outside.server.base(), bad};
  }
  // Passes the live generation counter together with 3, the value it starts at. Once the counter
  // moves away from 3 during the wait, the account has changed and the sign-in must end.
  core::Result<std::optional<service_oauth::Login>> sign_in(std::vector<Permission> permissions) {
    return service_oauth::google(env, permissions, generation, 3);
  }
  // Queues one answer to the file dialog, so it is called before each sign-in that should get past
  // that step.
  void pick_client() {
    dialogs.push_open(platform::DialogItem::local(fs::path(dir.path()) / "client.json"));
  }

  test_support::TempDir dir;
  OutsideService outside;
  platform::ScriptedDialogs dialogs;
  service_oauth::Env env;
  // Atomic because a test raises it while the sign-in reads it on another thread.
  std::atomic<std::uint64_t> generation{3};
};

TEST_F(DriveSignIn, SignsInAndRefreshes) {
  pick_client();
  auto login = sign_in({Permission::read, Permission::update});
  ASSERT_TRUE(login) << login.error();
  // The result has two layers: an error, or a value that may be empty when the user chose no file.
  // Both have to be checked before the login is used.
  ASSERT_TRUE(login->has_value());
  const auto& got = **login;
  ASSERT_TRUE(got.refresh);
  EXPECT_EQ(std::string(got.refresh->client_id), kClientId);
  EXPECT_FALSE(service_oauth::BUSY.load());
  const auto open = std::get<platform::OpenFileRequest>(dialogs.requests().at(0));
  EXPECT_EQ(open.title, "Select downloaded Google Desktop OAuth client JSON");

  // The authorize request carried the full scope and the PKCE pair the token endpoint checked.
  const auto authorize = outside.requests("/o/oauth2/v2/auth");
  ASSERT_EQ(authorize.size(), 1u);
  const std::string url = authorize[0]["url"];
  // The "&state=" right after "drive" is part of the check: the read-only scope would have
  // ".readonly" in between.
  EXPECT_NE(url.find("&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive&state="), std::string::npos) << url;
  const auto token = outside.requests("/token");
  ASSERT_EQ(token.size(), 1u);
  const std::string body = test_support::LocalService::body(token[0]);
  // Searching backwards from position 0 finds the text only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(body.rfind("client_id=", 0), 0u);
  EXPECT_NE(body.find("&grant_type=authorization_code"), std::string::npos);

  // The access token opens Drive; a refresh gives another that does too.
  const service_connections::Configuration drive =
      service_connections::Configuration::checked({service_connections::Source::google_drive, "", {Permission::read}})
          .value();
  EXPECT_TRUE(service_connections::probe(env.outside, drive, got.access_token, false));
  const auto fresh = service_oauth::refresh(env.outside, *got.refresh);
  ASSERT_TRUE(fresh) << fresh.error();
  // The refresh must bring a new access token and not hand back the old one.
  EXPECT_NE(*fresh, got.access_token);
  EXPECT_TRUE(service_connections::probe(env.outside, drive, *fresh, false));
  // A copy, so the genuine refresh token stays usable for the last check.
  auto wrong = *got.refresh;
  wrong.refresh_token = core::SecretString("1//unknown");
  EXPECT_EQ(service_oauth::refresh(env.outside, wrong).error(),
            "Service authentication or access failed (HTTP 400). Check the credential's granted "
            "permissions.");
  // A success status without an access token is still a failure. The user is told to reconnect,
  // since nothing usable came back.
  outside.script({{"path", "/token"}}, {{"body", R"({"token_type":"Bearer"})"}});
  EXPECT_EQ(service_oauth::refresh(env.outside, *got.refresh).error(), "Google login expired. Reconnect.");
}

// Connections that carry no callback request before the real one (a browser's idle
// pre-connection, an empty connection, the favicon) are ignored: any local process could
// otherwise end the sign-in.
TEST_F(DriveSignIn, StrayConnectionsBeforeTheCallbackAreIgnored) {
  // Three harmless connections arrive before the genuine callback, and the sign-in has to keep
  // listening through all of them.
  browse("preconnect,empty,favicon");
  pick_client();
  auto login = sign_in({Permission::read});
  ASSERT_TRUE(login) << login.error();
  ASSERT_TRUE(login->has_value());
  // Exactly one exchange: the stray connections caused none, and the real code was used once.
  EXPECT_EQ(outside.requests("/token").size(), 1u);
  EXPECT_FALSE(service_oauth::BUSY.load());
}

// Each ending here must leave no token request behind and release BUSY, which the last two lines
// check for all of them at once.
TEST_F(DriveSignIn, EndsWithoutALogin) {
  // No file chosen.
  dialogs.push_open(std::nullopt);
  auto r = sign_in({Permission::read});
  // Closing the file dialog is the user's choice and not a failure, so the result is a value
  // without a login.
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // The client file is opened through the local file system with owner and mode checks, so a
  // remote location is turned away.
  dialogs.push_open(platform::DialogItem::remote("sftp://host/client.json"));
  EXPECT_EQ(sign_in({Permission::read}).error(), "Choose a local desktop OAuth client file.");

  // The first callback request decides; a flood of connections that carry none ends the wait.
  browse("favicon,empty,post,favicon,empty,post,favicon,empty");
  pick_client();
  // Eight connections in a row carry no callback. The listener stops after a limited number of
  // them, so a local process cannot keep it busy without end.
  EXPECT_EQ(sign_in({Permission::read}).error(), "Invalid OAuth callback.");
  browse("wrong-state");
  pick_client();
  // Unlike a stray connection, a callback with the wrong state is judged, and it ends the sign-in
  // at once.
  EXPECT_EQ(sign_in({Permission::read}).error(), "OAuth cancelled or callback state did not match.");

  // The browser cannot be opened.
  env.browser.program = {"/bin/false"};
  pick_client();
  EXPECT_EQ(sign_in({Permission::read}).error(), "Could not open the system browser.");
  EXPECT_TRUE(outside.requests("/token").empty());
  EXPECT_FALSE(service_oauth::BUSY.load());
}

// Three events can end the wait while the browser stays silent: a cancel, an account change and
// the deadline. All share one sentence, and each must free BUSY for the next attempt.
TEST_F(DriveSignIn, WaitEndsOnCancelAccountChangeAndExpiry) {
  // A browser that opens and never comes back. It leaves a mark, so each case acts only once the
  // sign-in is past its opening checks and waiting (a slow machine can take longer than any
  // fixed pause to get there).
  test_support::TempDir marks;
  const std::string mark = marks / "opened";
  // With sh -c, the first argument after the script becomes $0, so this creates an empty file at
  // the mark's path and exits successfully.
  env.browser.program = {"/bin/sh", "-c", ": > \"$0\"", mark};
  struct Case {
    std::function<void()> act;
  };
  // Time moves only when the test advances it, so the 300-second case takes no real waiting, and
  // the other two cannot expire by accident.
  core::FakeClock clock;
  const std::vector<Case> cases = {
      {[] { service_oauth::CANCEL.store(true); }},
      {[this] { ++generation; }},
      {[&clock] { clock.advance(std::chrono::seconds(300)); }},
  };
  for (const auto& c : cases) {
    // The account-change case raises the counter, perhaps several times, so it is put back to the
    // value sign_in() expects.
    generation = 3;
    env.clock = &clock;
    pick_client();
    ::unlink(mark.c_str());
    // The sign-in blocks until it ends, so it runs on its own thread while this one acts on it.
    auto pending = std::async(std::launch::async, [&] { return sign_in({Permission::read}); });
    // Waits up to a minute (6,000 steps of 10 ms) for the mark. The old mark was removed just
    // before, so seeing one means that this round's browser was started.
    for (int i = 0; i < 6000 && ::access(mark.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(service_oauth::BUSY.load(), true);
    pick_client();
    // A second attempt is refused while the first still waits, and it must not disturb the first
    // or clear its flag.
    EXPECT_EQ(sign_in({Permission::read}).error(),
              "Finish or cancel the existing connection sign-in first.");
    // Acted again until the sign-in ends: the wait may take its deadline from the clock only
    // after the first advance.
    do c.act();
    while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    EXPECT_EQ(pending.get().error(), "Sign-in cancelled, expired, or account changed.");
    // Read after get() has returned, so the sign-in's own cleanup is finished by then.
    EXPECT_FALSE(service_oauth::BUSY.load());
  }
}

}  // namespace
