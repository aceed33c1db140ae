// Test fixture for the two sign-in flows: one private local service with the stand-in identity
// providers, a client wired to it with both sign-in hosts on a chosen clock, fake browsers
// (tests/support/fake_browser.sh) in place of the system browser launcher, and helpers to run a
// blocking command on its own thread.
//
//   SignIn s;                              // or SignIn s(fake_clock);
//   s.configure("oidc");
//   auto start = s.run([&] { return desktop_oidc::desktop_organization_sign_in(
//                             *s.client, start_action(), s.browser({"oidc-link", s.file("link")}));
//                             });
//   const std::string link = s.wait_for_file("link");
//   desktop_oidc::receive(s.client, link, s.spawner());
//   EXPECT_EQ(text(start.get()), R"({"completed":true,"linked":false})");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "desktop/desktop_api.h"
#include "desktop/desktop_google.h"
#include "desktop/desktop_oidc.h"
#include "local_service.h"
#include "platform/credential_store.h"
#include "platform/opener.h"
#include "support/temp_dir.h"

namespace test_support {

using namespace std::chrono_literals;

// The page's own password sign-in of the local service's built-in account, as a script for a
// window test's eval.
inline constexpr const char* kPagePasswordSignIn =
    "return await attempt(invoke('desktop_api_request', { request: {"
    " url: 'http://localhost:8787/api/auth/login', method: 'POST',"
    " headers: {'Content-Type': 'application/json'}, body: {kind: 'text', value:"
    " JSON.stringify({email: 'ada@example.test', password: 'correct horse battery'})} } }));";

inline std::string outcome_text(const core::Result<Json>& result) {
  return result ? core::json::write(*result) : result.error();
}

// Posts `body` to one of the local service's control routes ("/__control/…").
inline void post_control(const LocalService& service, const std::string& path, const Json& body) {
  auto http = desktop_http::Client::create().value();
  desktop_http::Request request;
  request.method = "POST";
  request.url = service.base() + path;
  const std::string text = core::json::write(body);
  request.body = core::SecretBytes(text.begin(), text.end());
  struct Sink : desktop_http::Handler {
    int status = 0;
    desktop_http::Step on_head(const desktop_http::Head& h) override {
      status = h.status;
      return desktop_http::Step::proceed;
    }
    desktop_http::Step on_data(std::span<const std::uint8_t>) override {
      return desktop_http::Step::proceed;
    }
  } sink;
  const auto sent = http->perform(request, sink);
  ASSERT_EQ(sent.outcome, desktop_http::Outcome::complete) << sent.error;
  ASSERT_EQ(sink.status, 200);
}

class SignIn {
 public:
  explicit SignIn(core::Clock& clock = core::system_clock())
      : oidc(std::make_shared<desktop_oidc::Host>(clock)),
        google(std::make_shared<desktop_google::Host>(clock)) {
    client = service.client(store);
    client->set_owners({.oidc = oidc, .google = google});
  }
  ~SignIn() {
    // Nothing may outlive the fixture: end every flow, then wait for the threads.
    oidc->cancel();
    google->cancel();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Turns a provider of the service on ({"provider": name} plus `extra`).
  void configure(const std::string& provider, Json extra = Json::object()) {
    extra["provider"] = provider;
    control_signin(extra);
  }
  void control_signin(const Json& body) { post_control(service, "/__control/signin", body); }

  // A browser launcher that runs the fake browser with `args` before the URL.
  platform::Opener browser(std::vector<std::string> args) const {
    platform::Opener::Options o;
    o.program = {"/bin/sh", std::string(QUILLSPAN_SOURCE_DIR) + "/tests/support/fake_browser.sh",
                 QUILLSPAN_NODE};
    o.program.insert(o.program.end(), args.begin(), args.end());
    return platform::Opener(std::move(o));
  }

  std::string file(std::string_view name) const { return dir / name; }

  // The content of a file a fake browser writes, once it is there.
  std::string wait_for_file(std::string_view name, std::chrono::seconds limit = 30s) const {
    const std::string path = file(name);
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (std::filesystem::exists(path)) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no file " << name;
    return {};
  }

  // Runs a blocking call on its own thread.
  template <class F>
  std::future<core::Result<Json>> run(F f) {
    std::packaged_task<core::Result<Json>()> task(std::move(f));
    auto future = task.get_future();
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
    return future;
  }

  // What the deep-link entry uses to start the code exchange.
  std::function<void(std::function<void()>)> spawner() {
    return [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      threads_.emplace_back(std::move(work));
    };
  }

  // Waits until the service has seen a request for `path`.
  bool wait_for_request(const std::string& path, std::size_t count = 1) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (service.requests(path).size() >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // One bridge call, as the web application's `desktop_api_request` makes it.
  core::Result<Json> bridge(const Json& request) {
    auto read = QS_TRY(desktop_api::DesktopApiRequest::read(request));
    const auto reply = QS_TRY(desktop_api::desktop_api_request(*client, std::move(read)));
    return reply.to_json();
  }

  // A password sign-in through the executor, as the web application's bridge does it.
  void password_sign_in() {
    Json request = {
        {"url", "http://localhost:8787/api/auth/login"},
        {"method", "POST"},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body",
         {{"kind", "text"},
          {"value", R"({"email":"ada@example.test","password":"correct horse battery"})"}}}};
    auto reply = bridge(request);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_EQ((*reply)["status"], 200);
  }

  // "/api/auth/me" as the bridge sees it: the status code.
  int me_status() {
    auto reply = bridge({{"url", "http://localhost:8787/api/auth/me"},
                         {"method", "GET"},
                         {"headers", Json::object()}});
    return reply ? (*reply)["status"].get<int>() : -1;
  }

  std::string cookie() const {
    auto c = client->session_cookie();
    return c && *c ? std::string((*c)->data(), (*c)->size()) : std::string();
  }

  LocalService service;
  platform::MemoryCredentialStore store;
  std::shared_ptr<desktop_oidc::Host> oidc;
  std::shared_ptr<desktop_google::Host> google;
  std::shared_ptr<desktop_api::DesktopApiClient> client;
  TempDir dir;

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace test_support
