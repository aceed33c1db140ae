// Test fixture: one private copy of the local hosted service (tests/service/server.js) on a
// free loopback port, and a client wired to it.
//
// The client keeps the compiled-in service URL (http://localhost:8787 in test builds); only its
// connections go to the service's real port, through the HTTP layer's connect-to seam, so
// tests run in parallel without sharing port 8787. Both development hosts are mapped, so
// "http://127.0.0.1:8787" reaches the same service as a second allowed origin that is not the
// service's own.
//
//   test_support::LocalService service;
//   service.script({{"path", "/api/terminal/x"}}, {{"status", 500}, {"body", "no"}});
//   auto client = service.client(store);
//   ...
//   EXPECT_EQ(service.log().size(), 1u);
//
// Each service starts empty and keeps nothing, unless a test of a restart names a state file:
// then `restart()` ends it (it saves its state as it ends) and starts it again on that file, and
// `restart_clean()` starts it again without it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "desktop/desktop_api.h"
#include "desktop/http.h"
#include "platform/credential_store.h"

extern char** environ;

namespace test_support {

using Json = core::json::Value;

class LocalService {
 public:
  // `script`: the server under tests/service/ to run (the hosted service, or another stand-in
  // that prints its port the same way). `state_file`: where the hosted service keeps its state
  // across restarts; empty, it keeps nothing.
  explicit LocalService(const char* script_name = "server.js", std::string state_file = {})
      : script_(std::string(QUILLSPAN_SOURCE_DIR) + "/tests/service/" + script_name),
        state_file_(std::move(state_file)) {
    start();
  }

  ~LocalService() { stop(); }

  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // Ends the service as a person's run ends it and starts it again, on a new port; what it
  // knows afterwards is what its state file kept.
  void restart() {
    stop();
    start();
  }

  // Ends the service and starts it again from a clean world, as `scripts/run --clean` does: its
  // state file is removed before it starts, so it knows nothing it issued before.
  void restart_clean() {
    stop();
    if (!state_file_.empty()) std::filesystem::remove(state_file_);
    start();
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> connect_to() const {
    const std::string target = "127.0.0.1:" + std::to_string(port_);
    return {"localhost:8787:" + target, "127.0.0.1:8787:" + target};
  }

  desktop_api::DesktopApiClient::Options options(platform::CredentialStore& store) const {
    desktop_api::DesktopApiClient::Options o;
    o.credentials = &store;
    o.http.connect_to = connect_to();
    return o;
  }

  std::shared_ptr<desktop_api::DesktopApiClient> client(platform::CredentialStore& store) const {
    return desktop_api::DesktopApiClient::create(options(store)).value();
  }

  // Answers requests that match `match` ({"method"?, "path"?, "prefix"?, "query"?}) with
  // `response` (see tests/service/reply.js).
  void script(Json match, Json response, bool once = false) {
    Json body = {{"match", std::move(match)}, {"once", once}, {"response", std::move(response)}};
    control("POST", "/__control/script", body);
  }
  Json log() { return control("GET", "/__control/log", std::nullopt); }
  // Requests logged for one path.
  std::vector<Json> requests(std::string_view path) {
    std::vector<Json> out;
    for (auto& entry : log()) {
      const std::string url = entry["url"];
      if (url.substr(0, url.find('?')) == path) out.push_back(entry);
    }
    return out;
  }
  void reset() { control("POST", "/__control/reset", Json::object()); }
  // Any control route of the running server.
  Json call(std::string_view method, std::string_view path, std::optional<Json> body) {
    return control(method, path, std::move(body));
  }
  Json sessions() { return control("GET", "/__control/sessions", std::nullopt); }

  // A header list for a scripted response, kept as [name, value] pairs so names may repeat.
  static Json headers(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    Json out = Json::array();
    for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
    return out;
  }

  // The value of a logged request's header (first of that name, any case), or nothing.
  static std::optional<std::string> header(const Json& entry, std::string_view name) {
    for (const auto& pair : entry["headers"]) {
      std::string key = pair[0];
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size(); ++i)
        same &= std::tolower(static_cast<unsigned char>(key[i])) ==
                std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return pair[1].get<std::string>();
    }
    return std::nullopt;
  }
  static std::string body(const Json& entry) {
    const auto bytes =
        core::base64_decode(entry["body"].get<std::string>(), core::Base64Variant::kStandard);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<bad base64>");
  }

 private:
  void start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<const char*> argv = {"node", script_.c_str(), "--port", "0",
                                     "--exit-on-stdin-close"};
    if (!state_file_.empty()) {
      argv.push_back("--state");
      argv.push_back(state_file_.c_str());
    }
    argv.push_back(nullptr);
    char** args = const_cast<char**>(argv.data());
    if (posix_spawnp(&pid_, "node", &actions, nullptr, args, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (pid_ <= 0) {
      ADD_FAILURE() << "could not start node";
      return;
    }
    port_ = read_port();
    if (port_ <= 0) {
      ADD_FAILURE() << "the local service did not report its port";
      return;
    }
    http_ = desktop_http::Client::create().value();
  }

  void stop() {
    http_.reset();
    if (stdin_ >= 0) ::close(stdin_);  // the service saves what it keeps and exits
    stdin_ = -1;
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ::usleep(10'000);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
    port_ = -1;
  }

  int read_port() {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      const auto n = ::read(stdout_, &c, 1);
      if (n <= 0) return -1;
      if (c == '\n') return std::atoi(line.c_str());
      line.push_back(c);
    }
    return -1;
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
  };

  Json control(std::string_view method, std::string_view path, std::optional<Json> body) {
    if (!http_) return Json();
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = base() + std::string(path);
    if (body) {
      const std::string text = core::json::write(*body);
      request.body = core::SecretBytes(text.begin(), text.end());
    }
    Collect collect;
    const auto result = http_->perform(request, collect);
    if (result.outcome != desktop_http::Outcome::complete || collect.status != 200) {
      ADD_FAILURE() << "control request " << path << " failed: " << result.error << " "
                    << collect.status << " " << collect.body;
      return Json();
    }
    return core::json::parse(collect.body).value();
  }

  std::string script_;
  std::string state_file_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = -1;
  std::shared_ptr<desktop_http::Client> http_;
};

}  // namespace test_support
