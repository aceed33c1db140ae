// Organization sign-in: the user signs in to the hosted service with their organization's
// OpenID Connect provider, or links such an identity to the account already signed in, through
// the system browser. The service brokers the flow (authorization code with PKCE, S256): it
// hands out the provider's authorization URL, the browser comes back through the deep link
// "ruzaravarero://auth/callback", and the service exchanges the code for the session cookie (a
// link gets no cookie). The four secrets of an attempt never leave the process except inside
// the "start" (as digests) and "complete" requests.
//
// One attempt at a time: the host keeps the one pending attempt that a deep link can complete.
// Every wait is bounded (10 s for the configuration, 300 s for an attempt, 3 s for the browser
// launcher) and every step re-checks that the attempt is still current, so a cancel, a change
// of account or the deadline ends it at once.
//
//   // The IPC command (blocking; a worker thread):
//   auto result = desktop_oidc::desktop_organization_sign_in(client, action, app.opener());
//   // Every URL the application is opened with, on the main thread:
//   desktop_oidc::receive(app, url);
//
// Lock order: the host's pending lock, then an attempt's completion lock, then (inside finish)
// the client's cookie lock; the client cancels the host only with its own locks released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "desktop/sign_in_support.h"
#include "platform/application_handle.h"
#include "platform/opener.h"

namespace desktop_oidc {

inline constexpr std::string_view kUnverified =
    "Organization sign-in could not be verified. Your existing account was preserved.";
inline constexpr std::string_view kCancelled =
    "Organization sign-in cancelled. You can try again or use your password.";
inline constexpr std::string_view kExpired =
    "Organization sign-in expired. Start again to continue.";
inline constexpr std::string_view kBusy =
    "Another organization sign-in is already open. Finish or cancel it first.";
inline constexpr std::string_view kNotConfigured =
    "Organization sign-in is not configured. You can use your password.";
inline constexpr std::string_view kNoBrowser = "Unable to open your system browser.";
inline constexpr std::string_view kOriginInvalid = "Organization sign-in API origin invalid.";

// The redirect URI registered with the provider, and the start of every deep link we accept.
inline constexpr std::string_view kCallbackUrl = "ruzaravarero://auth/callback";

inline constexpr std::chrono::seconds kAttemptLifetime{300};
inline constexpr std::chrono::seconds kConfigurationLimit{10};
inline constexpr std::size_t kMaxDeepLink = 8'192;
inline constexpr std::size_t kMaxAuthorizationUrl = 8'192;
inline constexpr std::size_t kMaxCode = 4'096;
inline constexpr std::size_t kMaxPassword = 1'024;

// The organization sign-in configuration of the signed-in user, from the service's "status"
// reply.
struct Configuration {
  bool enabled = false;
  bool linked = false;
  std::string issuer;
  std::optional<std::string> terminal_role;
  std::string client_id;
  std::string callback_url;

  // Nothing when the reply is exactly {"enabled": false, "linked": false} (not configured for
  // this user); the checked configuration; or kUnverified.
  [[nodiscard]] static core::Result<std::optional<Configuration>> checked(
      const core::json::Value& value);
  // What the web application may see: {"enabled": true, "linked", "issuer", "terminal_role"}.
  [[nodiscard]] core::json::Value to_public() const;
};

// How a completed attempt ended: `linked` as the service confirmed it.
struct Completion {
  bool linked = false;
};
using Outcome = std::expected<Completion, std::string>;

// A per-attempt secret: 32 random bytes as 43 characters of unpadded base64url.
[[nodiscard]] core::Result<core::SecretString> token();

class Host;

// One attempt, shared by the host, the start action and the code exchange; its secrets are
// wiped when the last of them lets go.
class Original {
 public:
  Original(core::SecretString state, core::SecretString nonce, core::SecretString verifier,
           core::SecretString transaction_secret, Configuration configuration,
           core::Instant deadline, std::shared_ptr<const std::atomic<std::uint64_t>> generation,
           std::uint64_t expected_generation, bool linked, core::Clock& clock);
  Original(const Original&) = delete;
  Original& operator=(const Original&) = delete;

  // Success while the account generation is the expected one, the deadline has not passed and
  // no outcome is stored; otherwise kCancelled, kExpired (or kUnverified for a broken lock).
  [[nodiscard]] core::Status current() const;
  // Keeps the first outcome only; always wakes the attempt's waiters.
  void settle(Outcome outcome);

  // The "start" body: {"intent", "state", "nonce", "challenge", "binding_hash"[, "password"]}.
  [[nodiscard]] core::Result<core::SecretString> start_body(
      const std::optional<core::SecretString>& password) const;
  // The "complete" body: {"state", "transaction_secret", "verifier", "code"}.
  [[nodiscard]] core::Result<core::SecretString> complete_body(std::string_view code) const;
  // The authorization URL of the service's "start" reply, checked against this attempt.
  [[nodiscard]] core::Result<std::string> authorization(const core::json::Value& reply) const;

  // Runs `op(cancel)` while the attempt is current: a settlement or the deadline raises
  // `cancel`, and a check after `op` replaces its result when the attempt stopped being current.
  template <class Op>
  auto guarded(Op&& op) -> decltype(op(std::declval<const core::CancelFlag&>())) {
    QS_TRY(current());
    if (clock_.now() >= deadline_) return core::fail(std::string(kExpired));
    const auto ticket = notifier_.ticket();
    QS_TRY(current());
    auto result = desktop_sign_in::run_until_woken(notifier_, ticket, clock_, deadline_,
                                                   std::forward<Op>(op));
    QS_TRY(current());
    return result;
  }
  // Waits until the attempt is settled (its outcome), stops being current (that sentence, also
  // stored as the outcome) or reaches its deadline (kExpired).
  [[nodiscard]] Outcome wait();

  std::string_view state() const { return desktop_sign_in::view(state_); }
  const Configuration& configuration() const { return configuration_; }
  bool linked() const { return linked_; }
  std::uint64_t expected_generation() const { return expected_generation_; }
  core::Instant deadline() const { return deadline_; }
  // Set by the first deep link whose state matches.
  bool used() const { return used_.load(std::memory_order_acquire); }

 private:
  friend class Host;

  core::SecretString state_;
  core::SecretString nonce_;
  core::SecretString verifier_;
  core::SecretString transaction_secret_;
  Configuration configuration_;
  core::Instant deadline_;
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_;
  std::uint64_t expected_generation_;
  mutable core::Mutex<std::optional<Outcome>> completion_;
  core::Notifier notifier_;
  bool linked_;
  std::atomic<bool> used_{false};
  core::Clock& clock_;
};

// A deep link that answers the pending attempt: the attempt and the authorization code.
struct Claim {
  std::shared_ptr<Original> attempt;
  core::SecretString code;
};

// The holder of the one pending attempt. The client holds one for the life of the process;
// dropping it cancels it.
class Host final : public desktop_api::SignInHost {
 public:
  explicit Host(core::Clock& clock = core::system_clock());
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // The organization host the client holds (installed at start-up with the client's owners).
  [[nodiscard]] static std::shared_ptr<Host> of(const desktop_api::DesktopApiClient& client);

  // Makes the attempt and stores it as the pending one. Refused when the host was cancelled
  // since `expected_epoch` (kCancelled), while a current attempt is pending (kBusy), or when
  // the account changed; a pending attempt that is no longer current is settled kExpired and
  // replaced.
  [[nodiscard]] core::Result<std::shared_ptr<Original>> begin(
      Configuration configuration, std::shared_ptr<const std::atomic<std::uint64_t>> generation,
      std::uint64_t expected_generation, bool linked, std::uint64_t expected_epoch);
  // Raises the epoch, wakes the configuration stage and settles the pending attempt kCancelled.
  void cancel() noexcept override;
  // Forgets the attempt if it is still the pending one.
  void release(const std::shared_ptr<Original>& attempt);
  // Settles the attempt at the end of a code exchange: with `outcome` while it is still the
  // pending, claimed, current attempt; kCancelled otherwise. The exchange form first installs
  // the reply's cookie (a failure of that becomes the outcome).
  void finish(const std::shared_ptr<Original>& attempt, Outcome outcome);
  void finish(const std::shared_ptr<Original>& attempt, Outcome outcome,
              desktop_api::DesktopApiClient& client, const desktop_api::NativeOidcReply& reply);

  // The deep-link checks: the attempt and code to exchange, or nothing when the URL is to be
  // ignored or has settled the attempt kUnverified.
  [[nodiscard]] std::optional<Claim> claim(std::string_view url);

  // Runs the configuration stage `op(cancel)`: kCancelled when the epoch or the account
  // generation moved (before or after), kExpired once `limit` has passed; `cancel` is raised by
  // a host cancel or the limit, abandoning the request.
  template <class Op>
  auto before_original(std::uint64_t expected_epoch, const std::atomic<std::uint64_t>& generation,
                       std::uint64_t expected_generation, core::Duration limit, Op&& op)
      -> decltype(op(std::declval<const core::CancelFlag&>())) {
    const core::Instant deadline = clock_.deadline_after(limit);
    const auto ticket = notifier_.ticket();
    auto current = [&] {
      return desktop_sign_in::current({{epoch_, expected_epoch}, {generation, expected_generation}},
                                      clock_, deadline, kCancelled, kExpired);
    };
    QS_TRY(current());
    auto result =
        desktop_sign_in::run_until_woken(notifier_, ticket, clock_, deadline, std::forward<Op>(op));
    QS_TRY(current());
    return result;
  }

  std::uint64_t epoch() const { return epoch_.load(); }
  // Taken (false to true) and released only by the start action.
  std::atomic<bool>& starting() { return starting_; }
  core::Clock& clock() const { return clock_; }

 private:
  // Settles the attempt with `outcome`, after `install()` (whose failure becomes the outcome),
  // while it is the pending, claimed, current attempt; kCancelled otherwise.
  template <class Install>
  void settle_claimed(const std::shared_ptr<Original>& attempt, Outcome outcome, Install&& install);

  core::Mutex<std::shared_ptr<Original>> pending_;
  std::atomic<std::uint64_t> epoch_{0};
  core::Notifier notifier_;
  std::atomic<bool> starting_{false};
  core::Clock& clock_;
};

// The argument "action" of the IPC command.
struct Action {
  enum class Kind { status, start, cancel, unlink };
  Kind kind = Kind::status;
  std::optional<core::SecretString> password;  // "start" only; absent or null: none

  [[nodiscard]] static core::Result<Action> read(const core::json::Value& value);
};

// The body of the IPC command `desktop_organization_sign_in`: one action run to its end.
// Blocking: it waits for the browser and the deep link (at most 300 s). `cancel` (the call's)
// ends the status and unlink requests in flight; a start has its own flags.
[[nodiscard]] core::Result<core::json::Value> desktop_organization_sign_in(
    desktop_api::DesktopApiClient& client, Action action, const platform::Opener& opener,
    const core::CancelFlag* cancel = nullptr);

// Opens the authorization URL in the system browser while the attempt is current.
[[nodiscard]] core::Status open_browser(const platform::Opener& opener, Original& attempt,
                                        std::string_view url);

// The code exchange a claimed deep link starts: "complete" with the service, then finish.
void code_exchange(std::shared_ptr<desktop_api::DesktopApiClient> client,
                   std::shared_ptr<Original> attempt, core::SecretString code);

// Every URL the application is opened with. A URL that answers the pending attempt starts the
// code exchange through `spawn`; every other URL is ignored without a trace.
void receive(const std::shared_ptr<desktop_api::DesktopApiClient>& client, std::string_view url,
             const std::function<void(std::function<void()>)>& spawn);
void receive(const platform::ApplicationHandle& app, std::string_view url);

}  // namespace desktop_oidc
