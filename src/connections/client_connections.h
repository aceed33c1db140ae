// The signed-in identity check shared by the connection commands: the call must come from the
// main window, the hosted service must name a signed-in user, and the account must not change
// while it asks. Commands run it before their work and again after it, and compare the two
// answers.
//
//   auto before = QS_TRY(client_connections::identity(window.label(), client, origin));
//   ...
//   auto after = QS_TRY(client_connections::identity(window.label(), client, origin));
//   if (after != before) return core::fail("Account changed.");
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "desktop/desktop_api.h"

namespace client_connections {

// What the connection commands use of the hosted-service client.
class ServiceClient {
 public:
  virtual ~ServiceClient() = default;
  // The account generation counter: it moves on every change of the signed-in session.
  virtual const std::atomic<std::uint64_t>& account_generation() const = 0;
  // A request to a terminal route of the service (or "/api/auth/me") at `origin` with the
  // session cookie: GET without a body, POST with one. The reply body as JSON, or the
  // client's sentence.
  [[nodiscard]] virtual core::Result<core::json::Value> terminal_json(
      std::string_view origin, std::string_view route,
      const std::optional<core::json::Value>& body) = 0;
};

// The application's hosted-service client behind that interface.
class DesktopServiceClient final : public ServiceClient {
 public:
  // `cancel`, when given, abandons a request in flight (a command's own flag).
  explicit DesktopServiceClient(desktop_api::DesktopApiClient& client,
                                const core::CancelFlag* cancel = nullptr)
      : client_(client), generation_(client.generation_handle()), cancel_(cancel) {}
  const std::atomic<std::uint64_t>& account_generation() const override { return *generation_; }
  core::Result<core::json::Value> terminal_json(
      std::string_view origin, std::string_view route,
      const std::optional<core::json::Value>& body) override {
    return client_.terminal_json(origin, route, body, cancel_);
  }

 private:
  desktop_api::DesktopApiClient& client_;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_;
  const core::CancelFlag* cancel_;
};

struct Identity {
  std::string user_id;
  std::uint64_t generation = 0;  // read before the request
  friend bool operator==(const Identity&, const Identity&) = default;
};

// The signed-in user's id and the account generation read at the start.
[[nodiscard]] core::Result<Identity> identity(std::string_view window_label, ServiceClient& client,
                                              std::string_view origin);
[[nodiscard]] core::Result<Identity> identity(std::string_view window_label,
                                              desktop_api::DesktopApiClient& client,
                                              std::string_view origin);

}  // namespace client_connections
