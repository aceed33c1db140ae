// Test fixture for the provider operations: a private copy of the local hosted service, the
// real client wired to it and signed in as the service's test user, and the controls of its
// provider registry route.
//
//   ProviderService s;
//   ASSERT_TRUE(s.sign_in());
//   s.set_registry(registry_json);
//   auto chosen = terminal_provider::selected_profile(*s.client, s.origin(), s.scope, ...);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "desktop/desktop_api.h"
#include "desktop/http.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"

namespace test_support {

// Two paths lead to the service. Account requests go through client, so the session they open or
// close is the one the provider operations under test use. Control requests go through the
// separate http_ to service.base(), so they work whether or not anyone is signed in on client.
class ProviderService {
 public:
  static constexpr std::string_view kOrigin = "http://localhost:8787";
  std::string origin() const { return std::string(kOrigin); }

  core::Status sign_in() {
    return account_request("/api/auth/login",
                           R"({"email":"ada@example.test","password":"correct horse battery"})");
  }
  core::Status sign_out() { return account_request("/api/auth/logout", "{}"); }

  void set_registry(core::json::Value registry) {
    control("POST", "/__control/providers", core::json::Value{{"registry", std::move(registry)}});
  }
  void bump() { control("POST", "/__control/providers", core::json::Value{{"bump", true}}); }
  // Members merged into the workspace document the scope path answers.
  void workspace(core::json::Value changes) {
    control("POST", "/__control/identity/overrides",
            core::json::Value{{"workspace", std::move(changes)}});
  }
  // Takes the path without checking the result, so scope must be valid here. A test that sets a
  // tenant id such as ".." must not call this or registry_requests() afterwards.
  std::string scope_path() const { return scope.path().value(); }
  // Counts the requests the service recorded for the registry route; compare a value from before a
  // step with one from after it to see whether the step fetched.
  std::size_t registry_requests() { return service.requests(scope_path() + "/providers").size(); }

  // Order matters: client is built from service and sessions, so both must be declared before it,
  // which also makes them outlive it on destruction.
  LocalService service;
  platform::MemoryCredentialStore sessions;  // the client's saved sign-in
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(sessions);
  terminal_identity::Scope scope{.tenant_id = "t1", .workspace_id = "w1"};

 private:
  core::Status account_request(std::string_view path, std::string_view body) {
    desktop_api::DesktopApiRequest request{.url = origin() + std::string(path),
                                           .method = "POST",
                                           .headers = {{"content-type", "application/json"}}};
    request.body = desktop_api::BodyText{core::SecretString(body.begin(), body.end())};
    // Parsed before the call because the next line moves request away, its url included.
    const auto url = core::url::Url::parse(request.url).value();
    auto reply = client->execute_url_bounded(std::move(request), url, std::nullopt);
    if (!reply) return core::fail(reply.error());
    // A transport error is passed on as it came, while a reply other than 200 turns into text such
    // as "status 401".
    if (reply->status != 200) return core::fail("status " + std::to_string(reply->status));
    return {};
  }

  // A failed control request is recorded as a test failure but does not stop the test, which goes
  // on with the service state unchanged or unknown.
  void control(std::string_view method, std::string_view path, core::json::Value body) {
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = service.base() + std::string(path);
    const std::string text = core::json::write(body);
    request.body = core::SecretBytes(text.begin(), text.end());
    struct Collect : desktop_http::Handler {
      // Stays 0 when no response head arrives, so the check for 200 below fails then too.
      std::uint16_t status = 0;
      desktop_http::Step on_head(const desktop_http::Head& head) override {
        status = head.status;
        return desktop_http::Step::proceed;
      }
      desktop_http::Step on_data(std::span<const std::uint8_t>) override {
        return desktop_http::Step::proceed;
      }
    } collect;
    const auto result = http_->perform(request, collect);
    // Both checks are needed: a complete exchange can carry an error status, and a 200 head can be
    // followed by a body that breaks off.
    if (result.outcome != desktop_http::Outcome::complete || collect.status != 200)
      ADD_FAILURE() << "control request " << path << " failed: " << collect.status;
  }

  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

}  // namespace test_support
