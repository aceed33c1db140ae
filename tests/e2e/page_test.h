// A test of the embedded web application against the local service in the real window: the
// application's own client signed in through the page, a workspace of the test's own (so device
// keys of parallel runs never meet), and the device key the page enrolled removed from the
// session's keyring afterwards.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "platform/credential_store.h"
#include "shell/build_config.h"
#include "support/keyring.h"
#include "terminal_page.h"

namespace e2e {

inline constexpr std::string_view kOrigin = "http://localhost:8787";

class PageTest : public ::testing::Test {
 protected:
  // `tenant_prefix` names the test's workspace, followed by the process id.
  explicit PageTest(std::string tenant_prefix) : tenant_prefix_(std::move(tenant_prefix)) {}

  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display";
    REQUIRE_KEYRING();
    tenant_ = tenant_prefix_ + std::to_string(::getpid());
    open();
  }

  void TearDown() override {
    close();
    remove_workspace_keys(kOrigin, owner_, tenant_);
  }

  // Quits the application and starts it again on the same data folder and sign-in store; the
  // page starts afresh.
  void restart() {
    close();
    open();
  }

  // The application's data folder and device keys are named by the build's bundle identifier.
  static std::string app_id() { return std::string(shell::build::kBundleIdentifier); }

  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TerminalPageDriver> page_;
  std::string tenant_;
  std::string owner_;

 private:
  void open() {
    host_ = std::make_unique<TestHost>(HostOptions{.desktop_client = [this] {
      return desktop_api::DesktopApiClient::create(service_.options(sign_ins_));
    }});
    ASSERT_TRUE(host_->ok());
    ASSERT_TRUE(host_->wait_for_page("main", "app"));
    page_ = std::make_unique<TerminalPageDriver>(*host_);
    page_->run("field('tenant', " + Json(tenant_).dump() + "); return true;");
  }

  void close() {
    if (!host_) return;
    host_->window()->close();
    host_->pump(std::chrono::milliseconds(200));
    page_.reset();
    host_.reset();
  }

  std::string tenant_prefix_;
};

}  // namespace e2e
