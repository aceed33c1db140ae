// The window's terminal for the benchmarks that drive the real window: one application on the
// embedded page in this process, signed in to a private local hosted service, with a terminal
// started from the page's own controls. Needs a display, a session bus with an unlocked keyring
// (the device key) and node (the local service).
//
//   WindowTerminal window;             // or WindowTerminal window("renderer=dom");
//   if (!window.ok()) skip(window.why());
//   auto size = window.eval("return P.terminal.size;");
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "desktop/local_service.h"
#include "e2e/test_host.h"
#include "platform/credential_store.h"
#include "platform/native_window.h"

class WindowTerminal {
 public:
  // Script helpers every evaluation has in scope: `P` (the page's read-only view) and
  // `act(name, buttonId)` (clicks the button, waits for the page's action to finish and returns
  // its outcome).
  static inline const std::string kHelpers =
      "const P = window.quillspanPage;\n"
      "const act = async (name, id) => {"
      " const before = (P.outcomes[name] || { count: 0 }).count;"
      " document.getElementById(id).click();"
      " await until(() => (P.outcomes[name] || { count: 0 }).count > before, 60000);"
      " return P.outcomes[name]; };\n";

  // `query`: the page's query string (without '?'), empty for the page as the program opens it.
  // `configure`, when given, runs once the window is up, before the page is loaded again.
  explicit WindowTerminal(const std::string& query = "",
                          const std::function<void(GtkWindow*)>& configure = {}) {
    host_ = std::make_unique<e2e::TestHost>(e2e::HostOptions{.desktop_client = [this] {
      return desktop_api::DesktopApiClient::create(service_.options(sign_ins_));
    }});
    if (!host_->ok() || !host_->wait_for_page("main", "app")) {
      why_ = "the page did not load";
      return;
    }
    if (configure) {
      auto native = host_->window()->calling_window().native().lock();
      if (native) configure(native->window);
    }
    if (!query.empty() || configure) {
      host_->window()->load_uri(host_->window()->uri() + (query.empty() ? "" : "?" + query));
      host_->pump(std::chrono::milliseconds(200));
      if (!host_->wait_for_page("main", "app")) {
        why_ = "the page did not load with ?" + query;
        return;
      }
    }
    const auto ready =
        eval("document.getElementById('tenant').value = 'bench-" + std::to_string(::getpid()) +
             "-' + Date.now();\n"
             "document.getElementById('email').value = 'ada@example.test';\n"
             "document.getElementById('password').value = 'correct horse battery';\n"
             "for (const [name, id] of [['signIn', 'sign-in-password'], ['enroll', 'enroll'],"
             " ['register', 'register'], ['terminalStart', 'terminal-start']]) {"
             " const o = await act(name, id); if (!o.ok) return name + ': ' + o.error; }\n"
             "return P.terminal.size;");
    if (!ready || !ready->is_object()) {
      why_ = ready ? ready->dump() : ready.error();
      return;
    }
    cols_ = (*ready)["cols"];
    rows_ = (*ready)["rows"];
    ok_ = true;
  }

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  std::uint16_t cols() const { return cols_; }
  std::uint16_t rows() const { return rows_; }
  e2e::TestHost& host() { return *host_; }

  // Runs `body` as an async function in the page, with kHelpers in scope.
  core::Result<nlohmann::json> eval(const std::string& body,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    return host_->eval(kHelpers + body, "main", timeout);
  }

 private:
  platform::MemoryCredentialStore sign_ins_;
  test_support::LocalService service_;
  std::unique_ptr<e2e::TestHost> host_;
  bool ok_ = false;
  std::string why_;
  std::uint16_t cols_ = 80;
  std::uint16_t rows_ = 24;
};
