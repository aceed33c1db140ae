// Google sign-in: sign in, create an account or link a Google identity, brokered by the hosted
// service (authorization code with PKCE for a native application with a loopback redirect).
// The service hands out Google's authorization URL, the system browser shows it, Google
// redirects the browser to a one-shot HTTP listener on 127.0.0.1 at a port the system chooses,
// and the service exchanges the code for the session cookie (a link gets no cookie). The
// native side never handles a Google token.
//
// A flow is valid while the host's flow counter and the account generation still hold the
// values it started with and its 300-second deadline has not passed (the Guard). Nothing is
// torn down actively: the browser task, the listener and the command notice a cancel at their
// next check (the idle listener at least every 20 ms).
//
//   auto result = desktop_google::desktop_google_sign_in(client, action, app.opener());
//
// Lock order: the host's lock, then the client's cookie lock (the install of the cookie).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "platform/opener.h"

namespace desktop_google {

inline constexpr std::string_view kUnverified =
    "Google sign-in could not be verified. Your existing account was preserved.";
inline constexpr std::string_view kCancelled = "Google sign-in cancelled or account changed.";
inline constexpr std::string_view kExpired = "Google sign-in expired. Start again.";
inline constexpr std::string_view kOriginInvalid = "Google sign-in API origin invalid.";
inline constexpr std::string_view kNoBrowser = "Unable to open your system browser.";
inline constexpr std::string_view kBusy = "Finish or cancel your current Google sign-in first.";
inline constexpr std::string_view kNotConfigured = "Google sign-in is not configured.";
inline constexpr std::string_view kListenerUnavailable = "Google callback listener unavailable.";

// The loopback listener's two answers.
inline constexpr std::string_view kAcceptedBody = "Return to Quillspan to finish sign-in.";
inline constexpr std::string_view kRejectedBody = "This sign-in callback could not be accepted.";

// Google's published values the checks compare with.
inline constexpr std::string_view kAuthorizationHost = "accounts.google.com";
inline constexpr std::string_view kAuthorizationPath = "/o/oauth2/v2/auth";
inline constexpr std::string_view kIssuer = "https://accounts.google.com";
inline constexpr std::string_view kClientIdSuffix = ".apps.googleusercontent.com";

inline constexpr std::chrono::seconds kFlowLifetime{300};
inline constexpr std::size_t kMaxAuthorizationUrl = 8'191;
inline constexpr std::size_t kMaxCode = 4'096;
inline constexpr std::size_t kMaxPassword = 1'024;

// The validity check of one flow; copies share the counters.
class Guard {
 public:
  Guard(std::shared_ptr<const std::atomic<std::uint64_t>> flow, std::uint64_t expected_flow,
        std::shared_ptr<const std::atomic<std::uint64_t>> generation,
        std::uint64_t expected_generation, core::Instant deadline, core::Clock& clock);

  // kCancelled when either counter moved (checked first), kExpired once the deadline is
  // reached, success otherwise.
  [[nodiscard]] core::Status current() const;

  std::uint64_t expected_generation() const { return expected_generation_; }
  core::Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<const std::atomic<std::uint64_t>> flow_;
  std::uint64_t expected_flow_;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_;
  std::uint64_t expected_generation_;
  core::Instant deadline_;
  core::Clock* clock_;
};

// The Google sign-in host the client holds for the life of the process.
class Host final : public desktop_api::SignInHost {
 public:
  explicit Host(core::Clock& clock = core::system_clock());
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] static std::shared_ptr<Host> of(const desktop_api::DesktopApiClient& client);

  // Raises the flow counter under the host's lock, so every guard of the running flow fails at
  // its next check. Does not wait and leaves the running flag alone.
  void cancel() noexcept override;

  // A new flow: raises the flow counter and captures it with the account generation.
  [[nodiscard]] Guard begin(std::shared_ptr<const std::atomic<std::uint64_t>> generation);

  // True while a "start" runs; taken and released only by the start action.
  std::atomic<bool>& running() { return running_; }
  // Held across the last guard check and the install of the cookie.
  core::Mutex<>& lock() { return lock_; }
  core::Clock& clock() const { return clock_; }

 private:
  std::atomic<bool> running_{false};
  std::shared_ptr<std::atomic<std::uint64_t>> flow_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  core::Mutex<> lock_;
  core::Clock& clock_;
};

// A flow secret: 32 random bytes as 43 characters of unpadded base64url.
[[nodiscard]] core::Result<core::SecretString> random();
// Unpadded base64url SHA-256 of the text (43 characters).
[[nodiscard]] std::string hash(std::string_view text);
// The hosted service's origin.
[[nodiscard]] core::Result<std::string> origin(const desktop_api::ServiceConfig& config);

// The authorization URL of the service's "start" reply, checked against the flow.
[[nodiscard]] core::Result<std::string> authorization(
    const core::json::Value& reply, std::string_view client_id, std::string_view redirect_uri,
    std::string_view state, std::string_view nonce, std::string_view verifier);

// Binds the one-shot listener to 127.0.0.1 at a port the system picks, non-blocking.
// kListenerUnavailable when it cannot be bound, kUnverified when it cannot be made
// non-blocking or its port cannot be read.
struct Listener {
  core::UniqueFd fd;
  std::uint16_t port = 0;
};
[[nodiscard]] core::Result<Listener> bind_listener();

// The listener's time limits (the defaults are the product's; tests may shorten the socket
// time-outs).
struct ListenLimits {
  std::chrono::milliseconds poll{20};            // between two accepts that found nobody
  std::chrono::milliseconds read_timeout{2000};  // per read of a connection
  std::chrono::milliseconds write_timeout{1000};
  core::Duration read_limit = std::chrono::seconds(3);  // per connection, on the guard's clock
  int rejections = 8;                                   // the one that ends the listener
};

// Waits for the browser's redirect on `listener` (a bound, non-blocking socket, closed when
// this returns) and returns the authorization code. Every request gets one plain-text answer;
// the eighth rejected one, an accept or socket-option failure end it with kUnverified, a failed
// guard with the guard's sentence.
[[nodiscard]] core::Result<core::SecretString> listen(core::UniqueFd listener,
                                                      core::SecretString expected_state,
                                                      const Guard& guard,
                                                      const ListenLimits& limits = {});

// Judges one request head read by the listener on `port`: the code when it is the expected
// redirect, nothing otherwise.
[[nodiscard]] std::optional<core::SecretString> callback(std::string_view request,
                                                         std::uint16_t port,
                                                         std::string_view expected_state);

// The exact bytes of the listener's answer.
[[nodiscard]] std::string reply_text(bool accepted);

// Opens the authorization URL in the system browser while the flow is valid.
[[nodiscard]] core::Status browser_task(const platform::Opener& opener, const Guard& guard,
                                        std::string_view url);

// The argument "action" of the IPC command.
struct Action {
  enum class Kind { status, start, cancel, unlink };
  Kind kind = Kind::status;
  std::string intent;                          // "start": compared exactly later
  std::optional<core::SecretString> password;  // "start" (optional) and "unlink" (required)

  [[nodiscard]] static core::Result<Action> read(const core::json::Value& value);
};

// The body of the IPC command `desktop_google_sign_in`. Blocking: a "start" waits for the
// browser's redirect (at most 300 s). `cancel` (the call's) ends a service request in flight.
[[nodiscard]] core::Result<core::json::Value> desktop_google_sign_in(
    desktop_api::DesktopApiClient& client, Action action, const platform::Opener& opener,
    const ListenLimits& limits = {}, const core::CancelFlag* cancel = nullptr);

}  // namespace desktop_google
