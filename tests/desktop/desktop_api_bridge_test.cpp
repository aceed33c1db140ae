// The web application's API bridge, `desktop_api_request`, end to end against the local
// service: argument reading, the URL guards, relayed replies, and a password sign-in that
// survives a restart through the real Secret Service.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "desktop/sentences.h"
#include "support/keyring.h"

namespace {

namespace s = desktop_api::sentences;
using test_support::Json;
using test_support::LocalService;

// Builds the argument object the page would send, with everything nested under one "request" key.
// A null body leaves the "body" key out, so a test that needs an explicit null writes its JSON by
// hand.
Json args(std::string method, std::string url, Json headers = Json::object(), Json body = nullptr) {
  Json request = {{"url", std::move(url)}, {"method", std::move(method)}, {"headers", headers}};
  if (!body.is_null()) request["body"] = std::move(body);
  return {{"request", request}};
}

// The tagged form of a text body: "kind" selects how the rest is read, and a multipart body uses
// the same tag with "fields" instead of "value".
Json text_body(std::string value) { return {{"kind", "text"}, {"value", std::move(value)}}; }

// The command as the dispatcher runs it: the "request" argument read as a DesktopApiRequest,
// then the body; the reply as the page receives it.
core::Result<Json> bridge(desktop_api::DesktopApiClient& client, const Json& arguments) {
  // QS_TRY returns early with the error, so a request that cannot be read and one that a guard
  // refuses both come back as the error of this one result.
  auto request = QS_TRY(desktop_api::DesktopApiRequest::read(arguments.at("request")));
  const auto reply = QS_TRY(desktop_api::desktop_api_request(client, std::move(request)));
  return reply.to_json();
}

// Folds both outcomes into one string so a single comparison covers them. If a call that should be
// refused succeeds, the failure message shows the whole reply.
std::string verdict(const core::Result<Json>& reply) {
  return reply ? core::json::write(*reply) : reply.error();
}

// Sent as the raw text of a login body. The sign-in test later expects the same email back from
// /api/auth/me.
const std::string kLogin = R"({"email":"ada@example.test","password":"correct horse battery"})";

// GoogleTest constructs a new fixture for each test, so no log entry, script or stored session
// carries over from one test to the next.
class BridgeTest : public ::testing::Test {
 protected:
  core::Result<Json> call(const Json& arguments) { return bridge(*client, arguments); }
  LocalService service;
  // Credentials stay in memory here, so these tests need no keyring; BridgeRestart builds its own
  // client on the real one.
  platform::MemoryCredentialStore store;
  // Must stay below service and store: members are initialised in declaration order and this
  // initialiser uses both. Destruction runs in reverse, so the fixture lets go of the client
  // first.
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(store);
};

TEST_F(BridgeTest, GuardsRefuseBeforeAnythingIsSent) {
  const std::string base = "http://localhost:8787";
  struct Case {
    std::string url;
    std::string_view expected;
  };
  // Each row is a GET. "%6Fidc" decodes to "oidc" and "GOOGLE" differs only in case, yet both get
  // the sign-in sentence. The doubled slash gets the path sentence instead, although a sign-in
  // route follows it. A different port or scheme counts as another origin.
  const Case cases[] = {
      {base + "/api/auth/oidc/native/start", s::kSignInOwnedByNative},
      {base + "/api/auth/%6Fidc/native/status", s::kSignInOwnedByNative},
      {base + "/api/auth/GOOGLE/native/complete", s::kSignInOwnedByNative},
      {base + "/api//auth/oidc/native/start", s::kInvalidApiPath},
      {base + "/api/terminal/tenants/t/workspaces/w/providers/consents/c/consume",
       s::kLocalAnalysisOwned},
      {base + "/api/terminal/tenants/t/workspaces/w/providers/consents/c/Local-Retained-State",
       s::kLocalAnalysisOwned},
      {base + "/other", s::kOnlyApiRoutes},
      {"http://localhost:8788/api/auth/me", s::kOriginNotAllowed},
      {"https://localhost:8787/api/auth/me", s::kOriginNotAllowed},
      {base + "/api/auth/me#x", s::kUrlInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(call(args("GET", c.url))), c.expected) << c.url;
  // A space cannot be part of an HTTP method. The URL is an allowed one, so the refusal comes from
  // the method alone.
  EXPECT_EQ(verdict(call(args("GE T", base + "/api/auth/me"))), s::kMethodInvalid);
  // A line feed inside a header value would end the header line on the wire, so the value is
  // refused rather than sent.
  EXPECT_EQ(verdict(call(args("GET", base + "/api/auth/me", {{"X-A", "a\nb"}}))),
            s::kHeaderInvalid);
  // One check at the end covers every call above, since they share this test's service and nothing
  // resets its log in between.
  EXPECT_TRUE(service.log().empty());
}

// Calls the command entry point directly instead of bridge(), because the wording for missing and
// malformed arguments is produced there.
TEST_F(BridgeTest, TheArgumentFormRefusesWithTheFrameworkWording) {
  EXPECT_EQ(desktop_api::desktop_api_request_command(*client, Json::object()).error(),
            "command desktop_api_request missing required key request");
  // A request may also be a positional array of url, method, headers and body, as
  // BodiesNullAndMissingSendNone shows. This one stops after the method, so it lacks the headers.
  const auto malformed =
      desktop_api::desktop_api_request_command(*client, {{"request", Json::array({"u", "GET"})}});
  ASSERT_FALSE(malformed);
  // Only the fixed prefix is compared; the detail after the colon is left open and printed on
  // failure.
  EXPECT_TRUE(
      malformed.error().starts_with("invalid args `request` for command `desktop_api_request`: "))
      << malformed.error();
  // A well-formed request passes the reading step and reaches the guards, whose sentence comes
  // back as it is, without the "invalid args" prefix.
  const auto reply =
      desktop_api::desktop_api_request_command(*client, args("GET", "http://localhost:8787/other"));
  EXPECT_EQ(reply.error(), s::kOnlyApiRoutes);
  EXPECT_TRUE(service.log().empty());
}

TEST_F(BridgeTest, RepliesAreRelayedWithFilteredHeaders) {
  // The script mixes headers that must be dropped, joined and kept, under a 404 status, to show
  // that an error status is relayed like any other.
  service.script({{"path", "/api/projects/p"}},
                 {{"status", 404},
                  {"reason", "Not Found"},
                  {"headers", LocalService::headers({{"Set-Cookie", "brindlevault_session=x"},
                                                     {"Set-Cookie", "other=y"},
                                                     {"Vary", "Accept"},
                                                     {"vary", "Origin"},
                                                     {"X-Latin", "caf\xc3\xa9"},
                                                     {"Content-Type", "text/plain"}})},
                  {"body", "missing"}});
  const auto reply = call(args("GET", "http://localhost:8787/api/projects/p"));
  ASSERT_TRUE(reply) << reply.error();
  // Compared as text, so key order counts too. Both Set-Cookie lines and the non-ASCII X-Latin are
  // gone, and the two Vary lines are joined where the first one stood. The content-length of 7 is
  // the length of "missing".
  EXPECT_EQ(core::json::write(*reply),
            R"({"status":404,"headers":{"vary":"Accept, Origin","content-type":"text/plain",)"
            R"("content-length":"7","connection":"close"},"body":"missing"})");
  // The Set-Cookie came from the service's own origin, so it still took effect inside.
  EXPECT_EQ(client->account_generation(), 1u);

  // A JSON error body is not parsed on the way: the page gets the same text as a string, and the
  // result is still a success with status 500.
  service.script({{"path", "/api/projects/q"}}, {{"status", 500}, {"body", "{\"error\":1}"}});
  const auto failed = call(args("GET", "http://localhost:8787/api/projects/q"));
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["status"], 500);
  EXPECT_EQ((*failed)["body"], "{\"error\":1}");
}

TEST_F(BridgeTest, BodiesNullAndMissingSendNone) {
  // Three spellings of "no body": the key left out, an explicit null, and a null in the fourth
  // position of the array form.
  for (const Json& arguments :
       {args("POST", "http://localhost:8787/api/terminal/a"),
        Json{{"request",
              {{"url", "http://localhost:8787/api/terminal/a"},
               {"method", "POST"},
               {"headers", Json::object()},
               {"body", nullptr}}}},
        Json{{"request", Json::array({"http://localhost:8787/api/terminal/a", "POST",
                                      Json::object(), nullptr})}}}) {
    // Starts each round afresh, so entry 0 of the log is the request just made and not one from an
    // earlier spelling.
    service.reset();
    ASSERT_TRUE(call(arguments));
    const auto entry = service.log().at(0);
    EXPECT_EQ(LocalService::body(entry), "");
    // No body also means no content-type: the header is absent, not empty.
    EXPECT_EQ(LocalService::header(entry, "content-type"), std::nullopt);
  }
  // A multipart upload through the bridge.
  const Json form = {
      {"kind", "multipart"},
      {"fields",
       {{{"kind", "text"}, {"name", "title"}, {"value", "plan"}},
        {{"kind", "file"}, {"name", "file"}, {"file_name", "p.csv"}, {"bytes", {97, 44, 98}}}}}};
  // The bytes 97, 44, 98 are "a,b", which the check on the sent body looks for.
  ASSERT_TRUE(
      call(args("POST", "http://localhost:8787/api/projects/p/uploads", Json::object(), form)));
  const auto entry = service.requests("/api/projects/p/uploads").at(0);
  // The boundary is chosen by the sender, so only the text in front of it can be compared.
  EXPECT_TRUE(
      LocalService::header(entry, "content-type")->starts_with("multipart/form-data; boundary="));
  // The blank line directly after the filename shows that the file part carries no further header,
  // and the bytes follow unchanged.
  EXPECT_NE(LocalService::body(entry).find("filename=\"p.csv\"\r\n\r\na,b\r\n"), std::string::npos);
}

TEST_F(BridgeTest, PasswordSignInAccountQueryAndSignOut) {
  const auto login = call(args("POST", "http://localhost:8787/api/auth/login",
                               {{"Content-Type", "application/json"}}, text_body(kLogin)));
  ASSERT_TRUE(login) << login.error();
  EXPECT_EQ((*login)["status"], 200);
  // The session cookie stays with the client; the page sees the status but not the cookie.
  EXPECT_FALSE((*login)["headers"].contains("set-cookie"));
  // The page sends no credentials here. The 200 depends on the client adding the session it kept
  // from the login.
  const auto me = call(args("GET", "http://localhost:8787/api/auth/me"));
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["status"], 200);
  EXPECT_EQ(core::json::parse((*me)["body"].get<std::string>()).value()["email"],
            "ada@example.test");
  // The page's own Cookie header never reaches the service.
  ASSERT_TRUE(call(args("GET", "http://localhost:8787/api/auth/me",
                        {{"Cookie", "brindlevault_session=forged"}})));
  // Two requests to this path are logged by now, so back() picks the one that carried the forged
  // header.
  EXPECT_NE(LocalService::header(service.requests("/api/auth/me").back(), "cookie"),
            "brindlevault_session=forged");
  const auto logout = call(args("POST", "http://localhost:8787/api/auth/logout"));
  ASSERT_TRUE(logout);
  // The same query that gave 200 before now gives 401, so the sign-out took effect for later
  // calls.
  EXPECT_EQ((*call(args("GET", "http://localhost:8787/api/auth/me")))["status"], 401);
}

// The peak resident size of this process since the last reset, and the reset itself
// (/proc/self/clear_refs "5"), in bytes; nothing where /proc does not offer them.
std::optional<std::uint64_t> status_bytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) {
      // The field name includes its colon, and the extra character skipped is the separator after
      // it. A line reading 2048 kB gives 2048 * 1024 = 2097152 bytes.
      std::istringstream in(line.substr(field.size() + 1));
      std::uint64_t kib = 0;
      if (in >> kib) return kib * 1024;
    }
  }
  return std::nullopt;
}
// The stream is a temporary destroyed at the end of the return expression, so the "5" is flushed
// before the caller reads any figure. A file that cannot be opened gives false.
bool reset_peak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

TEST_F(BridgeTest, AnswersUpToTheMemoryBoundPassAndOneByteMoreFails) {
  const std::uint64_t bound = desktop_api::kBridgeBodyLimit;
  // The sentence names the limit, not the size that was received, so one string serves each
  // refused row.
  const std::string too_large = std::string(s::kUnableToRead) + "the response is larger than " +
                                std::to_string(bound) + " bytes";
  struct Case {
    std::string framing;
    std::uint64_t size;
    bool fits;
  };
  // The three framings differ in when the size is known: "length" declares it up front, while
  // "chunked" and "close" reveal it only as the body is read. The limit itself is allowed, and one
  // byte more is refused.
  const Case cases[] = {
      {"length", bound, true},
      {"length", bound + 1, false},
      {"chunked", bound, true},
      {"chunked", bound + 1, false},
      {"close", bound + 1, false},
  };
  for (const auto& c : cases) {
    service.reset();
    // Two pieces whose sum is exact even for an odd size: 5 would split into 2 and 3.
    const std::uint64_t half = c.size / 2;
    Json response = {{"framing", c.framing},
                     {"chunks", Json::array({{{"fill", half}}, {{"fill", c.size - half}}})}};
    service.script({{"path", "/api/large"}}, response);
    const auto reply = call(args("GET", "http://localhost:8787/api/large"));
    const std::string label = c.framing + " " + std::to_string(c.size);
    if (c.fits) {
      ASSERT_TRUE(reply) << label << ": " << reply.error();
      // get_ref reads the length in place, without copying a body as large as the limit.
      EXPECT_EQ((*reply)["body"].get_ref<const std::string&>().size(), c.size) << label;
    } else {
      EXPECT_EQ(verdict(reply), too_large) << label;
    }
  }
}

// A UTF-8 answer at the bound reaches the reply with about one copy of its body held at once
// (the body read into one buffer of its declared size and handed on). Writing the page's JSON
// text then holds the reply value and the growing text at once (up to three copies briefly).
TEST_F(BridgeTest, ALargeAnswerIsHeldAboutOnce) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory makes the peak figures meaningless";
#endif
  // The first reset is a probe: the test needs both a readable peak and a working reset.
  if (!status_bytes("VmHWM:") || !reset_peak()) GTEST_SKIP() << "no peak-memory figures here";
  const std::uint64_t size = desktop_api::kBridgeBodyLimit;
  service.script({{"path", "/api/large"}}, {{"body", {{"fill", size}}}});
  // Built before the baseline is taken, so the request's own memory is not counted as part of the
  // answer.
  auto request = desktop_api::DesktopApiRequest::read(
                     args("GET", "http://localhost:8787/api/large").at("request"))
                     .value();
  // Brings the peak down to the current resident size. Without it, an earlier and larger peak
  // would hide what this call uses.
  ASSERT_TRUE(reset_peak());
  const std::uint64_t before = *status_bytes("VmRSS:");
  auto reply = desktop_api::desktop_api_request(*client, std::move(request));
  ASSERT_TRUE(reply) << reply.error();
  const std::uint64_t bridge_peak = *status_bytes("VmHWM:") - before;
  const std::string text = core::json::write(std::move(*reply).to_json());
  // The peak is not reset in between, so this figure covers the bridge call as well as the writing
  // of the JSON text.
  const std::uint64_t reply_peak = *status_bytes("VmHWM:") - before;
  EXPECT_GT(text.size(), size);
  const double bridge_copies = double(bridge_peak) / double(size);
  const double reply_copies = double(reply_peak) / double(size);
  RecordProperty("bridge_peak_copies", std::to_string(bridge_copies));
  RecordProperty("reply_peak_copies", std::to_string(reply_copies));
  std::printf("peak above start for a %llu-byte answer: bridge %.2f copies, with the JSON reply text "
              "%.2f copies\n",
              static_cast<unsigned long long>(size), bridge_copies, reply_copies);
  // The margin of 0.3 leaves room for buffers and allocator overhead, while a second full copy of
  // the body would exceed it.
  EXPECT_LT(bridge_copies, 1.3);
  EXPECT_LT(reply_copies, 3.3);
}

TEST(BridgeRestart, ASignInSurvivesARestartThroughTheRealKeyring) {
  REQUIRE_KEYRING();
  // A collection of this test's own: the item keeps its real name without meeting other tests.
  test_support::TestCollection collection;
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  platform::SecretServiceStore keyring(collection.path());
  // The key under which the client files its session, used here to look at the item directly,
  // without going through a client.
  const platform::CredentialKey item{desktop_session::item_service(), "http://localhost:8787"};
  // One service spans both clients, so a session issued to the first is still known when the
  // second presents it.
  LocalService service;
  {
    // Lives only in this block: leaving it releases the test's hold on the first client, which
    // stands in for the application closing.
    auto first = service.client(keyring);
    const auto login =
        bridge(*first, args("POST", "http://localhost:8787/api/auth/login",
                            {{"Content-Type", "application/json"}}, text_body(kLogin)));
    ASSERT_TRUE(login) << login.error();
    ASSERT_EQ((*login)["status"], 200);
  }
  const auto stored = keyring.get(item);
  ASSERT_TRUE(stored) << stored.error().reason;
  // The stored bytes are JSON text. Only the start of the cookie is compared, because the service
  // chooses its value.
  EXPECT_NE(std::string(stored->begin(), stored->end()).find("\"cookie\":\"brindlevault_session="),
            std::string::npos);

  // The next start: a new client, nothing in memory.
  auto second = service.client(keyring);
  // The second client has made no login, so a 200 means that it took the session from the keyring.
  const auto me = bridge(*second, args("GET", "http://localhost:8787/api/auth/me"));
  ASSERT_TRUE(me) << me.error();
  EXPECT_EQ((*me)["status"], 200);
  // Signing out deletes the item.
  ASSERT_TRUE(bridge(*second, args("POST", "http://localhost:8787/api/auth/logout")));
  const auto gone = keyring.get(item);
  ASSERT_FALSE(gone);
  // missing() tells an absent item from a keyring that failed to answer, which would also be an
  // error.
  EXPECT_TRUE(gone.error().missing());
}

}  // namespace
