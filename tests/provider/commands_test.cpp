#include "provider/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "provider/credentials.h"
#include "provider/terminal_provider.h"
#include "provider/provider_service.h"
#include "support/temp_dir.h"

namespace terminal_provider {
namespace {

using core::json::Value;

Value registry_json() {
  return *core::json::parse(R"({
    "providers": [
      {"schema_version": 1, "provider_id": "vibeproxy", "kind": "vibeproxy", "label": "Proxy",
       "endpoint": "http://127.0.0.1:8317/v1",
       "models": [{"model_id": "gpt-x", "upstream": "https://api.example.com/v1",
                   "capabilities": {"stream": true, "json": true, "tools": false}}]},
      {"schema_version": 1, "provider_id": "ollama", "kind": "ollama", "label": "Local",
       "endpoint": "http://127.0.0.1:11435/v1",
       "models": [{"model_id": "qwen2.5:14b-instruct", "upstream": "http://127.0.0.1:11435/v1",
                   "capabilities": {"stream": true, "json": true, "tools": false}}]}],
    "generation": 6})");
}

struct StatusFixture {
  StatusFixture() {
    EXPECT_TRUE(s.sign_in());
    s.set_registry(registry_json());
  }
  ProviderContext context() {
    return {.client = s.client.get(),
            .app_id = "quillspan.test",
            .data_folder = [this] { return core::Result<std::filesystem::path>(dir.path()); },
            .store = &keys,
            // A real second thread, as the blocking pool would be.
            .spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); }};
  }
  SelectionArgs args(std::string provider = "vibeproxy", std::string model = "gpt-x") {
    return {"main", s.origin(), s.scope, provider, model, "json"};
  }
  platform::CredentialKey key() {
    return {credentials::provider_service("quillspan.test"),
            *credentials::account(s.origin(), "u-ada", s.scope, "vibeproxy", "vibeproxy",
                                  "http://127.0.0.1:8317/v1")};
  }
  test_support::ProviderService s;
  test_support::TempDir dir;
  platform::MemoryCredentialStore keys;
};

std::string verdict(const core::Result<Value>& r) {
  return r ? core::json::write(*r) : r.error();
}

TEST(ProviderStatus, ReportsTheStoredKey) {
  StatusFixture f;
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            R"({"credential_state":"missing","registry_generation":6,"request_authorized":false})");
  const std::string key = "sk-abcdefgh";
  f.keys.put(f.key(), std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  EXPECT_EQ(
      verdict(terminal_provider_status(f.context(), f.args())),
      R"({"credential_state":"available","registry_generation":6,"request_authorized":false})");
  EXPECT_EQ(test_support::mode_of(f.dir / "terminal-provider-locks"), 0700u);

  // A key stored under another workspace is not this one's.
  f.s.scope.workspace_id = "w2";
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            R"({"credential_state":"missing","registry_generation":6,"request_authorized":false})");
}

TEST(ProviderStatus, OllamaNeedsNoKeyAndTouchesNothing) {
  StatusFixture f;
  f.keys.set_locked(true);  // any keychain call would fail
  EXPECT_EQ(
      verdict(terminal_provider_status(f.context(), f.args("ollama", "qwen2.5:14b-instruct"))),
      R"({"credential_state":"not_required","registry_generation":6,"request_authorized":false})");
  EXPECT_FALSE(test_support::exists_no_follow(f.dir / "terminal-provider-locks"));
  EXPECT_EQ(f.keys.calls(platform::MemoryCredentialStore::Op::get), 0);
}

TEST(ProviderStatus, Refusals) {
  StatusFixture f;
  SelectionArgs side = f.args();
  side.window_label = "other";
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), side)), kStatusRequiresMain);

  ProviderContext no_folder = f.context();
  no_folder.data_folder = [] { return core::Result<std::filesystem::path>(core::fail("x")); };
  EXPECT_EQ(verdict(terminal_provider_status(no_folder, f.args())), kStorageUnavailable);

  ProviderContext dropped = f.context();
  dropped.spawn_blocking = [](std::function<void()>) {};  // the pool drops the task
  EXPECT_EQ(verdict(terminal_provider_status(dropped, f.args())), kWorkerFailed);

  f.keys.set_locked(true);
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            credentials::kStoreUnavailable);

  f.s.set_registry(Value{{"providers", Value::array()}, {"generation", 7}});
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())), kNotConfigured);
}

}  // namespace
}  // namespace terminal_provider
