// Google Drive sign-in in the system browser with an OAuth client the user owns: the
// authorization-code flow with PKCE (S256) and a loopback redirect to 127.0.0.1, at most 300
// seconds of waiting, then the token exchange. A saved Drive connection later gets a fresh access
// token from its refresh credentials for each use.
//
//   auto login = QS_TRY(service_oauth::google(env, permissions, generation, expected));
//   if (!login) return cancelled;  // the file dialog was closed
//
// One sign-in at a time (BUSY); CANCEL ends a waiting one within one 100 ms poll. It is raised by
// the connection command's "cancel" and "disconnect" and by the application's shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connections/service_connections.h"
#include "connections/service_probes.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/dialogs.h"
#include "platform/opener.h"

namespace service_oauth {

inline std::atomic<bool> BUSY{false};
inline std::atomic<bool> CANCEL{false};

inline constexpr std::string_view kAuthorizeEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kTokenEndpoint = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";
inline constexpr std::string_view kReadOnlyScope =
    "https://www.googleapis.com/auth/drive.readonly";
inline constexpr std::string_view kFullScope = "https://www.googleapis.com/auth/drive";
inline constexpr std::size_t kMaxClientFile = 8'192;
inline constexpr std::size_t kMaxCode = 4'096;

struct Login {
  core::SecretString access_token;
  std::optional<Refresh> refresh;
};

using Pairs = std::vector<std::pair<std::string, core::SecretString>>;

// 32 random bytes in URL-safe Base64 without padding (43 characters).
[[nodiscard]] core::Result<core::SecretString> random();
// The PKCE S256 challenge of a verifier.
[[nodiscard]] std::string challenge(std::string_view verifier);
// The pairs as application/x-www-form-urlencoded, in order.
[[nodiscard]] core::SecretString form(const Pairs& pairs);
// The scope a Drive connection asks for: read-only when it allows read alone.
[[nodiscard]] std::string_view scope(const std::vector<service_connections::Permission>& permissions);

// The bytes of the chosen client file (private checks first), or the sentence.
[[nodiscard]] core::Result<core::SecretBytes> read_client_json(const std::filesystem::path& path);

// Client ID and secret of a Desktop client file's bytes.
struct Client {
  std::string client_id;
  core::SecretString client_secret;
};
[[nodiscard]] core::Result<Client> read_client(std::string_view bytes);

// Whether a request head read by the listener is a callback request: a whole first line of the
// form `callback` requires. The listener ignores connections whose bytes are not one.
[[nodiscard]] bool is_callback_request(std::string_view request);

// The authorization code of the browser's callback request, or the sentence.
[[nodiscard]] core::Result<core::SecretString> callback(std::string_view request,
                                                        std::uint16_t port,
                                                        std::string_view expected_state);

// The authorization URL, its query pairs in the fixed order.
[[nodiscard]] std::string authorization_url(std::string_view client_id, std::string_view redirect,
                                            std::string_view scope, std::string_view state,
                                            std::string_view challenge);

// POSTs the pairs to the token endpoint; the JSON reply, or the sentence.
[[nodiscard]] core::Result<core::json::Value> exchange(const service_connections::Outside& outside,
                                                       const Pairs& pairs);

// A fresh access token from saved refresh credentials (not saved anywhere).
[[nodiscard]] core::Result<core::SecretString> refresh(const service_connections::Outside& outside,
                                                       const Refresh& saved);

// Checks a token reply against the requested scope and takes its tokens.
[[nodiscard]] core::Result<Login> login_from(core::json::Value reply, std::string_view scope,
                                             const Client& client);

// What the browser sign-in needs from the application.
struct Env {
  service_connections::Outside outside;
  platform::Dialogs* dialogs = nullptr;
  std::optional<platform::CallingWindow> parent;
  std::function<void(std::function<void()>)> spawn_blocking;
  platform::Opener::Options browser;  // "gio open" with the 3-second rule
  core::Clock* clock = nullptr;        // the 300-second wait; none: the steady clock
  std::chrono::milliseconds wait_limit{300'000};
  std::chrono::milliseconds poll{100};
};

// The browser sign-in; nothing when the file dialog was closed without a choice.
[[nodiscard]] core::Result<std::optional<Login>> google(
    const Env& env, const std::vector<service_connections::Permission>& permissions,
    const std::atomic<std::uint64_t>& generation, std::uint64_t expected);

}  // namespace service_oauth
