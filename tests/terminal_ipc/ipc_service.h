// Test fixture for the terminal commands: a private copy of the local hosted service, the real
// client wired to it with its remembered recording authorities, a device-key vault in memory,
// and helpers that sign in, enrol this device and register sessions the way the web
// application does.
//
//   IpcService s;
//   ASSERT_TRUE(s.sign_in());
//   auto reference = s.registered_reference();        // enrolled device + new session
//   auto authority = terminal::ipc::authority_mode(s.context(), reference, KeyMode::local);
//   s.override({{"workspace", {{"role", "viewer"}}}});  // what the service answers from now on
//   s.stop_service();                                  // the service becomes unreachable
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "core/json.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "support/bridge_sign_in.h"
#include "terminal_ipc/authority.h"

namespace test_support {

class IpcService {
 public:
  IpcService()
      : runtime(core::RuntimeOptions{.workers = 2, .name = "ipc-test"}),
        app_id_("quillspan.test." + std::to_string(::getpid()) + "." + unique()) {
    client->set_owners({.local_authorities = authorities});
  }

  static constexpr std::string_view kOrigin = "http://localhost:8787";
  std::string origin() const { return std::string(kOrigin); }

  terminal_identity::Environment env() {
    return {.client = *client, .app_id = app_id_, .vault = {keys, lock}, .runtime = runtime};
  }
  terminal::ipc::AuthorityContext context() {
    return {.identity = env(), .authorities = *authorities};
  }

  core::Status sign_in() { return test_support::sign_in(*client); }
  core::Status sign_out() { return test_support::sign_out(*client); }

  // Enrols this machine's key for `scope` (once) and returns the device id.
  std::string device(const terminal_identity::Scope& s) {
    const std::string key = s.tenant_id + "/" + s.workspace_id;
    if (auto it = devices_.find(key); it != devices_.end()) return it->second;
    auto device = terminal_identity::terminal_enroll_device(env(), "main", origin(), s);
    if (!device) {
      ADD_FAILURE() << "enrolment failed: " << device.error();
      return {};
    }
    const std::string id = (*device)["device_id"];
    devices_.emplace(key, id);
    return id;
  }

  // A newly registered session of the enrolled device, as a reference.
  terminal::ipc::SessionReference registered_reference() { return registered_reference(scope); }
  terminal::ipc::SessionReference registered_reference(const terminal_identity::Scope& s) {
    const std::string device_id = device(s);
    auto session =
        terminal_identity::terminal_register_session(env(), "main", origin(), s, device_id);
    if (!session) {
      ADD_FAILURE() << "registration failed: " << session.error();
      return {};
    }
    return {.origin = origin(),
            .scope = s,
            .device_id = device_id,
            .session_id = (*session)["session_id"]};
  }

  // Members merged into what the identity routes answer from now on (routes/identity.js).
  void override(core::json::Value changes) {
    control("POST", "/__control/identity/overrides", std::move(changes));
  }
  void script(core::json::Value match, core::json::Value response, bool once = false) {
    service->script(std::move(match), std::move(response), once);
  }
  std::size_t count(std::string_view path) { return service->requests(path).size(); }

  // Stops the service: later connections are refused, so requests get no answer at all.
  void stop_service() { service.reset(); }

  std::unique_ptr<LocalService> service = std::make_unique<LocalService>();
  platform::MemoryCredentialStore sessions;  // the client's saved sign-in
  platform::MemoryCredentialStore keys;      // device keys
  std::shared_ptr<desktop_api::DesktopApiClient> client = service->client(sessions);
  std::shared_ptr<terminal::ipc::LocalAuthorities> authorities =
      std::make_shared<terminal::ipc::LocalAuthorities>(*client);
  terminal_identity::VaultLock lock;
  core::Runtime runtime;
  terminal_identity::Scope scope{.tenant_id = "t1", .workspace_id = "w1"};

 private:
  static std::string unique() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? info->name() : "none";
    // A parameterised test's name carries "/", which no item or folder name may.
    for (char& c : name)
      if (c == '/') c = '-';
    return name + "." + std::to_string(counter++);
  }

  void control(std::string_view method, std::string_view path, core::json::Value body) {
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = service->base() + std::string(path);
    const std::string text = core::json::write(body);
    request.body = core::SecretBytes(text.begin(), text.end());
    struct Collect : desktop_http::Handler {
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
    if (result.outcome != desktop_http::Outcome::complete || collect.status != 200)
      ADD_FAILURE() << "control request " << path << " failed: " << collect.status;
  }

  std::string app_id_;
  std::map<std::string, std::string> devices_;
  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

}  // namespace test_support
