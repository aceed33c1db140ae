/*
 * Runs registry selection, the recheck of a saved selection and credential binding through the
 * real client against a local service. The cases change what the service answers, by posting a new
 * registry, merging workspace fields or scripting a raw reply, and then compare the resulting
 * error sentence. Nearly every case builds its own Fixture, so changes made to one service do not
 * carry over into the next case. Raw replies are scripted where the exact text matters, such as a
 * number written as 1.0.
 */
#include "provider/registry_fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "provider/provider_service.h"

namespace terminal_provider {
namespace {

using core::json::Value;

// The two proxy models have opposite json and tools flags, so asking "other" for json tests an
// unsupported capability on a model that exists. Each call returns a new value that a case can
// edit before posting it.
Value registry_json() {
  return *core::json::parse(R"({
    "providers": [
      {"schema_version": 1, "provider_id": "proxy", "kind": "vibeproxy", "label": "Proxy",
       "endpoint": "http://127.0.0.1:8317/v1",
       "models": [
         {"model_id": "gpt-x", "upstream": "https://api.example.com/v1",
          "capabilities": {"stream": true, "json": true, "tools": false}},
         {"model_id": "other", "upstream": "https://api.example.com/v1",
          "capabilities": {"stream": true, "json": false, "tools": true}}]},
      {"schema_version": 1, "provider_id": "ollama", "kind": "ollama", "label": "Local",
       "endpoint": "http://127.0.0.1:11435/v1",
       "models": [
         {"model_id": "qwen2.5:14b-instruct", "upstream": "http://127.0.0.1:11435/v1",
          "capabilities": {"stream": true, "json": true, "tools": false}}]}],
    "generation": 4})");
}

struct Fixture {
  // Uses EXPECT because gtest's ASSERT macros return from the function and cannot be used in a
  // constructor; a failed sign-in is reported and the test body still runs.
  Fixture() {
    EXPECT_TRUE(s.sign_in());
    s.set_registry(registry_json());
  }
  // The defaults name a combination the registry supports, so a test overrides only the part it
  // wants refused.
  core::Result<SelectedProfile> select(std::string_view provider = "proxy",
                                       std::string_view model = "gpt-x",
                                       std::string_view capability = "json") {
    return selected_profile(*s.client, s.origin(), s.scope, provider, model, capability);
  }
  core::Result<SelectedProfile> recheck(const SelectedProfile& saved) {
    return recheck_selected(*s.client, s.origin(), s.scope, saved);
  }
  test_support::ProviderService s;
};

// Folds success and failure into one string, so a table can hold "ok" beside the error sentences.
// Success shows only as "ok"; the value needs its own checks.
std::string verdict(const auto& result) { return result ? "ok" : result.error(); }

TEST(RegistryFetch, SelectsOneModelFromTheServedRegistry) {
  Fixture f;
  auto chosen = f.select();
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->registry_generation, 4u);
  EXPECT_EQ(chosen->capability, "json");
  EXPECT_EQ(chosen->profile.provider_id, "proxy");
  ASSERT_EQ(chosen->profile.models.size(), 1u);  // the profile offers two
  EXPECT_EQ(chosen->profile.models[0].model_id, "gpt-x");
  EXPECT_TRUE(SelectedProfile::valid(*chosen));

  // The model exists but its json flag is false, so the answer is about the capability and not
  // about a missing configuration.
  EXPECT_EQ(verdict(f.select("proxy", "other", "json")), kUnsupportedCapability);
  EXPECT_EQ(verdict(f.select("nobody")), kNotConfigured);
  // Changed last, since every later call on this fixture would carry the refused tenant id.
  f.s.scope.tenant_id = "..";
  EXPECT_EQ(verdict(f.select()), terminal_identity::kInvalidScope);
}

TEST(RegistryFetch, RefusesBrokenReplies) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> serve;
    std::string expected;  // empty: any sentence but the registry's
  };
  const std::vector<Case> cases = {
      {"extra top-level key",
       [](Fixture& f) {
         Value r = registry_json();
         r["note"] = "x";
         f.s.set_registry(r);
       },
       std::string(kInvalidRegistry)},
      {"generation as float",
       [](Fixture& f) {
         // Scripted as raw text so that the generation reaches the parser as 1.0. A float is
         // refused even when its value is whole.
         f.s.service.script({{"path", f.s.scope_path() + "/providers"}},
                            {{"headers", test_support::LocalService::headers(
                                             {{"Content-Type", "application/json"}})},
                             {"body", R"({"providers":[],"generation":1.0})"}});
       },
       std::string(kInvalidRegistry)},
      {"not JSON",
       [](Fixture& f) {
         // The content type still claims JSON, so the body alone causes the refusal.
         f.s.service.script({{"path", f.s.scope_path() + "/providers"}},
                            {{"headers", test_support::LocalService::headers(
                                             {{"Content-Type", "application/json"}})},
                             {"body", "providers"}});
       },
       ""},
      {"rule broken",
       [](Fixture& f) {
         Value r = registry_json();
         r["providers"][1]["endpoint"] = "http://localhost:11435/v1";
         f.s.set_registry(r);
       },
       std::string(kInvalidEndpoint)},
      {"over 64 KiB",
       [](Fixture& f) {
         Value r = registry_json();
         // The label alone is 70,000 bytes, above the 65,536 of 64 KiB, so the reply is too large
         // whatever the rest of the document adds.
         r["providers"][0]["label"] = std::string(70'000, 'a');
         f.s.set_registry(r);
       },
       ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.serve(f);
    const auto result = f.select();
    ASSERT_FALSE(result) << c.name;
    // These replies fail before there is a registry to judge, so the test pins no exact sentence:
    // the error must be present and must differ from kInvalidRegistry.
    if (c.expected.empty()) {
      EXPECT_NE(result.error(), kInvalidRegistry) << c.name;
      EXPECT_FALSE(result.error().empty()) << c.name;
    } else {
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

// Selects first, then changes the served registry, then rechecks the earlier selection. Changes to
// the chosen model, its profile or the generation must be noticed; changes to a sibling model or
// another profile must not.
TEST(RegistryFetch, RecheckComparesTheWholeSelection) {
  struct Case {
    std::string name;
    std::function<void(Value&)> change;  // applied to the served registry
    // Most changes are served without a bump, under the same generation 4, so they can be noticed
    // only by comparing content.
    bool bump;
    std::string expected;
  };
  // The error order shows here too. A missing provider or a capability switched off gets its own
  // sentence, even though the selection also differs from the saved one; kDestinationChanged is
  // left for a selection that still resolves but is not equal.
  const std::vector<Case> cases = {
      {"unchanged", [](Value&) {}, false, "ok"},
      {"generation bump only", [](Value&) {}, true, std::string(kDestinationChanged)},
      {"label changed", [](Value& r) { r["providers"][0]["label"] = "Proxy 2"; }, false,
       std::string(kDestinationChanged)},
      {"other flag of the model",
       [](Value& r) { r["providers"][0]["models"][0]["capabilities"]["tools"] = true; }, false,
       std::string(kDestinationChanged)},
      {"requested capability off",
       [](Value& r) { r["providers"][0]["models"][0]["capabilities"]["json"] = false; }, false,
       std::string(kUnsupportedCapability)},
      {"another model of the profile",
       [](Value& r) { r["providers"][0]["models"][1]["upstream"] = "https://b.example/v1"; },
       false, "ok"},
      {"another profile", [](Value& r) { r["providers"][1]["label"] = "Elsewhere"; }, false, "ok"},
      {"provider removed", [](Value& r) { r["providers"].erase(0); }, true,
       std::string(kNotConfigured)},
  };
  for (const Case& c : cases) {
    Fixture f;
    const auto saved = f.select();
    ASSERT_TRUE(saved) << saved.error();
    Value served = registry_json();
    c.change(served);
    f.s.set_registry(served);
    // Comes after the registry is posted, because the posted document carries its own generation
    // 4.
    if (c.bump) f.s.bump();
    const auto fresh = f.recheck(*saved);
    EXPECT_EQ(verdict(fresh), c.expected) << c.name;
    // On success the recheck returns a freshly fetched selection, which must equal the saved one
    // in full.
    if (fresh) {
      EXPECT_EQ(*fresh, *saved) << c.name;
    }
  }
}

TEST(RegistryFetch, InvalidSavedSelectionNeverReachesTheService) {
  Fixture f;
  auto saved = f.select();
  ASSERT_TRUE(saved) << saved.error();
  // Read after select(), which fetches the registry itself; the count must not move from here on.
  const std::size_t before = f.s.registry_requests();
  // Each copy breaks one rule: this one holds two models where a selection has exactly one, the
  // other has generation 0. The second model gets its own id so that a duplicate id is not the
  // reason for the refusal.
  SelectedProfile two = *saved;
  two.profile.models.push_back(two.profile.models[0]);
  two.profile.models[1].model_id = "second";
  SelectedProfile zero = *saved;
  zero.registry_generation = 0;
  for (const SelectedProfile& bad : {two, zero})
    EXPECT_EQ(verdict(f.recheck(bad)), kSavedSelectionInvalid);
  EXPECT_EQ(f.s.registry_requests(), before);
}

// Covers the fields of a good binding, then the workspace document, the user id and a sign-in
// during the call, each with its own service.
TEST(RegistryFetch, CredentialBinding) {
  {
    Fixture f;
    auto binding = credential_binding(*f.s.client, f.s.origin(), f.s.scope, "proxy", "gpt-x",
                                      "json", true);
    ASSERT_TRUE(binding) << binding.error();
    EXPECT_EQ(binding->user_id, "u-ada");
    EXPECT_EQ(binding->kind, "vibeproxy");
    EXPECT_EQ(binding->endpoint, "http://127.0.0.1:8317/v1");
    EXPECT_EQ(binding->upstream, "https://api.example.com/v1");
    EXPECT_EQ(binding->registry_generation, 4u);
    // The binding carries the client's sign-in generation beside the registry's; the last block
    // below moves the former.
    EXPECT_EQ(binding->account_generation, f.s.client->account_generation());
  }
  struct Case {
    std::string name;
    Value workspace;  // merged into the workspace document
    bool require_role;
    std::string expected;
  };
  // The viewer role passes only when the role check is off, and "Owner" with a capital is refused
  // when it is on. The last three rows turn the check off, which shows that schema version, tenant
  // and workspace are compared regardless of it.
  const std::vector<Case> cases = {
      {"requester", {{"role", "requester"}}, true, "ok"},
      {"viewer without role check", {{"role", "viewer"}}, false, "ok"},
      {"viewer", {{"role", "viewer"}}, true, std::string(kPermissionChanged)},
      {"capital Owner", {{"role", "Owner"}}, true, std::string(kPermissionChanged)},
      {"schema 2", {{"schema_version", 2}}, false, std::string(kPermissionChanged)},
      {"other tenant", {{"tenant_id", "t2"}}, false, std::string(kPermissionChanged)},
      {"other workspace", {{"workspace_id", "w2"}}, false, std::string(kPermissionChanged)},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.s.workspace(c.workspace);
    auto binding = credential_binding(*f.s.client, f.s.origin(), f.s.scope, "proxy", "gpt-x",
                                      "json", c.require_role);
    EXPECT_EQ(verdict(binding), c.expected) << c.name;
  }
  {
    // A schema version written as 1.0 is not the integer 1.
    Fixture f;
    // Tenant and workspace match and the role check is off, so the version number is the only
    // thing left to refuse.
    f.s.service.script(
        {{"method", "GET"}, {"path", f.s.scope_path()}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", R"({"workspace":{"schema_version":1.0,"tenant_id":"t1","workspace_id":"w1",)"
                  R"("role":"owner"}})"}});
    EXPECT_EQ(verdict(credential_binding(*f.s.client, f.s.origin(), f.s.scope, "proxy", "gpt-x",
                                         "json", false)),
              kPermissionChanged);
  }
  {
    // A user id the identity rule refuses.
    Fixture f;
    // The slash in "u/ada" breaks the rule; the refusal comes from the identity check and not from
    // the workspace comparison.
    f.s.service.script(
        {{"method", "GET"}, {"path", "/api/auth/me"}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", R"({"user":{"id":"u/ada"}})"}});
    EXPECT_EQ(verdict(credential_binding(*f.s.client, f.s.origin(), f.s.scope, "proxy", "gpt-x",
                                         "json", false)),
              terminal_identity::kInvalidAppIdentity);
  }
  {
    // A sign-in between the start and the last check: the generation moved.
    Fixture f;
    // The delay opens the window: the reply about the user is held for 300 ms, and the other
    // thread signs in after 100 ms, while the binding is still waiting. The same user signs in
    // again and the id still matches, so only the generation differs.
    f.s.service.script(
        {{"method", "GET"}, {"path", "/api/auth/me"}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", R"({"user":{"id":"u-ada"}})"}, {"head_delay_ms", 300}});
    std::thread again([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_TRUE(f.s.sign_in());
    });
    const auto binding = credential_binding(*f.s.client, f.s.origin(), f.s.scope, "proxy",
                                            "gpt-x", "json", false);
    // Joined before the block ends because the thread uses f by reference, and destroying a
    // joinable std::thread would terminate the program.
    again.join();
    EXPECT_FALSE(binding);
  }
}

}  // namespace
}  // namespace terminal_provider
