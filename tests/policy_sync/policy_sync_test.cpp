// terminal_policy_sync and sync_current against the local hosted service over loopback: the
// device match, the packet the service signs, the commit, and what moves or stays on failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "desktop/http.h"
#include "identity/identity_service.h"
#include "platform/credential_store.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace td = terminal_distribution;
using Json = core::json::Value;

// Each test starts signed in, with one device enrolled as window "main". Syncs run against the
// service `s`, keep the high-water state in the memory store `states`, and write the cache files
// below `data`. A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on
// `device` being filled.
class PolicySync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.sign_in());
    auto enrolled = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
    ASSERT_TRUE(enrolled) << enrolled.error();
    device = *enrolled;
  }

  // Built anew for each call and full of references to fixture members, so it must not outlive the
  // fixture. Only the store is set in the commit part; its other members keep their defaults.
  td::SyncEnv env() {
    return {.client = *s.client,
            .app_id = "quillspan.test.policy",
            .local_data = data.path(),
            .runtime = s.runtime,
            .commit = {.store = &states}};
  }

  core::Result<Json> sync(std::string_view origin = test_support::IdentityService::kOrigin) {
    return td::terminal_policy_sync(env(), s.env(), "main", origin, s.scope);
  }

  // POST /__control/policy for the test scope with `changes`.
  Json control(Json changes) {
    // Written into the caller's object last, so the change lands in the scope this fixture syncs,
    // even if `changes` already names another.
    changes["tenant_id"] = s.scope.tenant_id;
    changes["workspace_id"] = s.scope.workspace_id;
    desktop_http::Request request;
    request.method = "POST";
    request.url = s.service.base() + "/__control/policy";
    const std::string text = core::json::write(changes);
    request.body = core::SecretBytes(text.begin(), text.end());
    struct Collect : desktop_http::Handler {
      std::string body;
      desktop_http::Step on_head(const desktop_http::Head&) override {
        return desktop_http::Step::proceed;
      }
      // A body can arrive in several chunks, so each is appended and the text is parsed only after
      // perform returns.
      desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return desktop_http::Step::proceed;
      }
    } collect;
    auto http = desktop_http::Client::create().value();
    http->perform(request, collect);
    // A body that does not parse becomes a default Json value instead of an error. The tests
    // ignore the return value and judge a change by the next sync.
    return core::json::parse(collect.body).value_or(Json());
  }

  // The error_code overload turns a missing policy-v1 folder into an empty iteration, so the count
  // is 0 before the first commit instead of an exception.
  std::size_t cache_folders() {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(data.path()) / "policy-v1", ec))
      n += entry.is_directory() ? 1 : 0;
    return n;
  }

  std::optional<orvex_terminal_policy::distribution::State> stored_state() {
    // The one item of the memory store.
    if (states.size() != 1) return std::nullopt;
    // The same inputs the sync uses for its cache identity: origin, owner, scope, device id and
    // public key. If the sync derived its key from anything else, peek would find nothing and the
    // result would be nullopt even with one item stored.
    const auto key = td::cache_digest(
        s.origin(), "u-ada", {s.scope.tenant_id, s.scope.workspace_id},
        device.at("device_id").get<std::string>(), device.at("public_key").get<std::string>());
    auto secret = states.peek({td::credential_service("quillspan.test.policy"), *key});
    if (!secret) return std::nullopt;
    return orvex_terminal_policy::distribution::State::parse(
               std::span<const std::uint8_t>(secret->data(), secret->size()))
        .value();
  }

  test_support::IdentityService s;
  test_support::TempDir data;
  platform::MemoryCredentialStore states;
  // Replaces the compiled root text for the fixture's lifetime with a single entry, the public
  // half of the "root-1" test key. Without it a plain build, which compiles "{}", would refuse
  // every sync.
  td::ScopedRootText roots{R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  Json device;
};

// Moves the service forward by a revision, then by a trust version, then back to revision 1. The
// last sync must fail because the stored state has already seen revision 2.
TEST_F(PolicySync, SyncsPublishedRevisionsAndRefusesAnOlderOne) {
  auto first = sync();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->at("code"), "policy_current");
  EXPECT_EQ(first->at("revision"), 1);
  EXPECT_EQ(first->at("trust_version"), 1);
  EXPECT_TRUE(first->at("bundle_digest").is_string());
  EXPECT_EQ(first->at("usable_policy"), true);
  EXPECT_EQ(first->at("dispatch_authorized"), false);
  // "bundle_digest" would come first in alphabetical order, so this shows that the result keeps
  // the order in which the members were written.
  EXPECT_EQ(first->begin().key(), "code");

  control({{"publish", Json::object()}});
  auto second = sync();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->at("revision"), 2);

  control({{"rotate", true}});
  auto rotated = sync();
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(rotated->at("trust_version"), 2);

  control({{"serve_revision", 1}});
  auto older = sync();
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "Policy denied: policy_rollback.");
  // The refused reply must not pull the stored high-water mark back to 1.
  EXPECT_EQ(stored_state()->revision, 2u);

  // Every call sends a new nonce in the three members, in order.
  const auto bodies = s.sent("/policy-distribution/sync");
  // Four, because the refused sync was sent as well: a rollback can be recognised only from the
  // reply.
  ASSERT_EQ(bodies.size(), 4u);
  std::vector<std::string> names;
  for (const auto& [name, value] : bodies[0].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"schema_version", "device_id", "nonce"}));
  EXPECT_NE(bodies[0].at("nonce"), bodies[1].at("nonce"));
  EXPECT_EQ(bodies[0].at("nonce").get<std::string>().size(), 36u);
}

TEST_F(PolicySync, WithoutRootsNothingIsSent) {
  // Nested over the fixture's own root text, which comes back when this object is destroyed.
  td::ScopedRootText none("{}");
  const std::size_t before = s.service.log().size();
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Policy roots are not provisioned.");
  // An unchanged log covers every request, the device list included, so the roots are checked
  // before any traffic.
  EXPECT_EQ(s.service.log().size(), before);
  // Skips the device lookup and passes made-up ids, which shows that this entry point checks the
  // roots itself and does not rely on terminal_policy_sync having done so.
  auto direct = td::sync_current_blocking(env(), s.scope, s.origin(), "u-ada", "d", "k");
  EXPECT_EQ(direct.error(), "Policy roots are not provisioned.");
  EXPECT_EQ(s.service.log().size(), before);
}

TEST_F(PolicySync, DeviceListMustNameThisDeviceOnce) {
  Json numeric = device;
  // Key, owner and scope still match, so the record is found. Its id is a number and not text,
  // which is why this case expects a different sentence from the cases without a single match.
  numeric["device_id"] = 7;
  Json other = device;
  other["owner_id"] = "u-someone";
  struct Case {
    const char* name;
    Json devices;
    std::string sentence;
  } cases[] = {
      {"empty list", Json::array(), std::string(td::kEnrollFirst)},
      {"two matches", Json::array({device, device}), std::string(td::kEnrollFirst)},
      {"another owner only", Json::array({other}), std::string(td::kEnrollFirst)},
      {"numeric device id", Json::array({numeric}), std::string(td::kDeviceIdentityUnavailable)},
      {"not an array", Json::object(), std::string(td::kDeviceListUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.override({{"devices", {{"devices", c.devices}}}});
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
  }
  // Counted over all five cases: none of these device lists may lead to a sync request.
  EXPECT_EQ(s.count("/policy-distribution/sync"), 0u);
  EXPECT_EQ(td::terminal_policy_sync(env(), s.env(), "other", s.origin(), s.scope).error(),
            "Policy synchronization requires the main window.");
}

// The server's receipt must agree with what the client works out from the signed documents. Each
// round changes one receipt member and leaves the rest of the reply alone.
TEST_F(PolicySync, OneFalsifiedReceiptMemberChangesNothing) {
  ASSERT_TRUE(sync());
  const auto before = stored_state();
  // Publishing revision 2 gives the refused replies something new to store. A commit made in spite
  // of the mismatch would move the state from 1 to 2 and break the comparison with `before`.
  control({{"publish", Json::object()}});
  for (const Json& falsify : {Json{{"code", "policy_expired"}}, Json{{"usable_policy", false}},
                              Json{{"expires_at", 1}}}) {
    SCOPED_TRACE(falsify.dump());
    control({{"falsify", falsify}});
    auto result = sync();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), td::kDisagreement);
    EXPECT_EQ(stored_state(), before);
  }
}

TEST_F(PolicySync, SignOutDuringTheCommitFailsButKeepsIt) {
  // The hook runs inside the credential write, so the sign-out falls after the reply was accepted
  // and before the call returns. The caller gets an error, yet the advanced state stays, since
  // undoing it would lower the high-water mark.
  states.on_set([this](platform::MemoryCredentialStore&, const platform::CredentialKey&) {
    EXPECT_TRUE(s.sign_out());
  });
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), td::kIdentityChanged);
  ASSERT_TRUE(stored_state());
  EXPECT_EQ(stored_state()->revision, 1u);
}

TEST_F(PolicySync, TrailingSlashesGiveTheSameCache) {
  ASSERT_TRUE(sync());
  control({{"publish", Json::object()}});
  auto again = sync(std::string(s.origin()) + "//");
  ASSERT_TRUE(again) << again.error();
  // Had the slashes entered the digest, the second sync would have opened a second folder with a
  // fresh history.
  EXPECT_EQ(cache_folders(), 1u);
  EXPECT_EQ(td::cache_digest("https://a.example/", "o", {"t", "w"}, "d", "k"),
            td::cache_digest("https://a.example", "o", {"t", "w"}, "d", "k"));
  // An origin made only of slashes is trimmed down to nothing, so the trimming has to stop at the
  // start of the text.
  EXPECT_EQ(td::cache_digest("///", "o", {"t", "w"}, "d", "k"),
            td::cache_digest("", "o", {"t", "w"}, "d", "k"));
}

TEST_F(PolicySync, ResponseThatIsNoPacketIsRefused) {
  // The body is valid JSON with the expected names, but its members are empty and one is unknown.
  // The refusal therefore comes from reading the packet, not from the JSON parser.
  s.service.script({{"path", s.scope_path() + "/policy-distribution/sync"}},
                   {{"status", 200},
                    {"headers", Json::array({Json::array({"content-type", "application/json"})})},
                    {"body", R"({"trust":{},"sync":{},"server":{},"extra":1})"}});
  auto result = sync();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), td::kResponseInvalid);
}

// The sync reply is read up to 1 MiB and the device list up to 2 MiB; past that the client's
// own sentence ends the call before anything is parsed or committed.
TEST_F(PolicySync, RepliesAreReadWithBounds) {
  const auto json = Json::array({Json::array({"content-type", "application/json"})});
  // 1 << 20 is 1,048,576 spaces, so with "{}" in front the body is two bytes over the limit.
  // Trailing spaces are legal JSON, which leaves the size as the only reason to refuse it.
  const std::string padding(1 << 20, ' ');
  s.service.script({{"path", s.scope_path() + "/policy-distribution/sync"}},
                   {{"status", 200}, {"headers", json}, {"body", "{}" + padding}}, true);
  auto reply = sync();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Terminal metadata response exceeds memory limit.");
  EXPECT_EQ(states.size(), 0u);

  // The JSON text is 14 characters long, so padding of 2,097,152 - 14 brings the body to exactly 2
  // MiB.
  const std::string devices = R"({"devices":[]})" + std::string((2 << 20) - 14, ' ');
  s.service.script({{"method", "GET"}, {"path", s.scope_path() + "/devices"}},
                   {{"status", 200}, {"headers", json}, {"body", devices}}, true);
  auto exact = sync();  // exactly 2 MiB: read, and no device matches
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error(), td::kEnrollFirst);
  // One more space makes 2,097,153 bytes, the smallest body over the limit.
  s.service.script({{"method", "GET"}, {"path", s.scope_path() + "/devices"}},
                   {{"status", 200}, {"headers", json}, {"body", devices + " "}}, true);
  auto over = sync();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Terminal metadata response exceeds memory limit.");
}

}  // namespace
