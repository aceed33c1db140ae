// Test fixture for the identity commands: a private copy of the local hosted service, the real
// client wired to it and signed in as the service's test user, and a device-key vault.
//
//   IdentityService s;                      // keys in memory
//   IdentityService s(Keys::system);        // keys in the real Secret Service (D-Bus needed)
//   IdentityService s(Keys::memory, &fake_clock);   // the commands read this clock
//   ASSERT_TRUE(s.sign_in());
//   auto device = terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
//   s.override({{"session", {{"state", "pending"}}}});    // what the service answers next
//   auto checks = s.signature_log();                       // the service's own verifications
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"

namespace test_support {

enum class Keys { memory, system };

class IdentityService {
 public:
  // `clock`: the time the commands read (the runtime's clock); the system clock by default.
  explicit IdentityService(Keys keys = Keys::memory, core::Clock* clock = nullptr)
      : runtime(core::RuntimeOptions{.workers = 2, .clock = clock, .name = "identity-test"}),
        app_id_("quillspan.test." + std::to_string(::getpid()) + "." + unique()),
        keys_(
            keys == Keys::system
                ? std::unique_ptr<platform::CredentialStore>(new platform::SecretServiceStore)
                : std::unique_ptr<platform::CredentialStore>(new platform::MemoryCredentialStore)) {
  }

  ~IdentityService() {
    for (const auto& key : created_) (void)keys_->remove(key);
  }

  static constexpr std::string_view kOrigin = "http://localhost:8787";
  std::string origin() const { return std::string(kOrigin); }

  terminal_identity::Environment env() { return env({*keys_, lock}, runtime); }
  // The same application, with another key vault or runtime.
  terminal_identity::Environment env(terminal_identity::KeyVault vault, core::Runtime& rt) {
    return {.client = *client, .app_id = app_id_, .vault = vault, .runtime = rt};
  }

  // Signs in through the real request executor, as the web application's bridge does.
  core::Status sign_in() {
    return account_request("/api/auth/login",
                           R"({"email":"ada@example.test","password":"correct horse battery"})");
  }
  core::Status sign_out() { return account_request("/api/auth/logout", "{}"); }

  // The credential-store item of (origin, signed-in test user, scope); remembered for removal.
  platform::CredentialKey key_for(const terminal_identity::Scope& s,
                                  std::string_view origin = kOrigin) {
    platform::CredentialKey key{terminal_identity::device_service(app_id_),
                                terminal_identity::device_account(origin, "u-ada", s).value()};
    created_.push_back(key);
    return key;
  }
  bool has_key(const terminal_identity::Scope& s) {
    auto got = keys_->get(key_for(s));
    return got.has_value();
  }

  // Members merged into what the identity routes answer from now on (see routes/identity.js).
  void override(core::json::Value changes) {
    control("POST", "/__control/identity/overrides", std::move(changes));
  }
  // The service's own signature checks: [{kind, text, ok}, ...].
  core::json::Value signature_log() {
    return control("GET", "/__control/identity/log", std::nullopt)["log"];
  }
  // Bodies the client sent to `route` under the scope path.
  std::vector<core::json::Value> sent(std::string_view route) {
    std::vector<core::json::Value> out;
    for (const auto& entry : service.requests(scope_path() + std::string(route))) {
      out.push_back(core::json::parse(LocalService::body(entry)).value());
    }
    return out;
  }
  std::size_t count(std::string_view route) {
    return service.requests(scope_path() + std::string(route)).size();
  }
  std::string scope_path() const { return scope.path().value(); }

  LocalService service;
  platform::MemoryCredentialStore sessions;  // the client's saved sign-in
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(sessions);
  terminal_identity::VaultLock lock;
  core::Runtime runtime;
  terminal_identity::Scope scope{.tenant_id = "t1", .workspace_id = "w1"};

  // A test control of the service ("/__control/…").
  core::json::Value send_control(std::string_view method, std::string_view path,
                                 std::optional<core::json::Value> body) {
    return control(method, path, std::move(body));
  }

 private:
  static std::string unique() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info ? info->name() : "none") + "." + std::to_string(counter++);
  }

  core::Status account_request(std::string_view path, std::string_view body) {
    desktop_api::DesktopApiRequest request{.url = origin() + std::string(path),
                                           .method = "POST",
                                           .headers = {{"content-type", "application/json"}}};
    request.body = desktop_api::BodyText{core::SecretString(body.begin(), body.end())};
    const auto url = core::url::Url::parse(request.url).value();
    auto reply = client->execute_url_bounded(std::move(request), url, std::nullopt);
    if (!reply) return core::fail(reply.error());
    if (reply->status != 200) return core::fail("status " + std::to_string(reply->status));
    return {};
  }

  core::json::Value control(std::string_view method, std::string_view path,
                            std::optional<core::json::Value> body) {
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = service.base() + std::string(path);
    if (body) {
      const std::string text = core::json::write(*body);
      request.body = core::SecretBytes(text.begin(), text.end());
    }
    struct Collect : desktop_http::Handler {
      std::uint16_t status = 0;
      std::string body;
      desktop_http::Step on_head(const desktop_http::Head& head) override {
        status = head.status;
        return desktop_http::Step::proceed;
      }
      desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return desktop_http::Step::proceed;
      }
    } collect;
    const auto result = http_->perform(request, collect);
    if (result.outcome != desktop_http::Outcome::complete || collect.status != 200) {
      ADD_FAILURE() << "control request " << path << " failed: " << collect.status;
      return core::json::Value();
    }
    return core::json::parse(collect.body).value();
  }

  std::string app_id_;
  std::unique_ptr<platform::CredentialStore> keys_;
  std::vector<platform::CredentialKey> created_;
  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

}  // namespace test_support
