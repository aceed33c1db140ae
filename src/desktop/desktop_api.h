// `DesktopApiClient`: the one client of the hosted service and the owner of the signed-in
// account inside the process.
//
// It holds the session cookie (only ever sent to, and only ever taken from, the service's own
// origin), the account generation that every account-bound operation captures and checks
// again, the one-time restore of the saved sign-in, and the owners whose state must not
// outlive an account. Every change of the cookie runs the account reset: generation + 1, the
// owners reset in a fixed order, the cookie replaced.
//
// Requests (all blocking: run them in a command body or on the runtime's blocking pool, never on
// the main thread; a raised cancel flag abandons the exchange where it stands):
//
//   // JSON helpers for the terminal routes and "/api/auth/me":
//   auto me = QS_TRY(client.terminal_json(origin, "/api/auth/me", std::nullopt));
//   auto devices = QS_TRY(client.terminal_json_limited(origin, scope_path + "/devices", 65'536));
//   auto grant = QS_TRY(client.terminal_json_inner(origin, route, 65'536, body));
//   // Checked calls whose route and body shapes are verified before anything is sent:
//   auto page = QS_TRY(client.terminal_audit_archive(origin, route, body));
//   // The API bridge of the web application:
//   auto reply = QS_TRY(desktop_api::desktop_api_request(client, std::move(request)));
//   // Native sign-in routes (their own short-lived connection):
//   auto reply = QS_TRY(client.native_oidc_request(origin, "status", std::nullopt));
//
// Lock order: restore flag, then cookie; the owners' own locks are taken one at a time under
// the cookie lock; sign-in hosts are cancelled with no client lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/sync.h"
#include "core/url.h"
#include "desktop/desktop_api_checks.h"
#include "desktop/desktop_api_records.h"
#include "desktop/desktop_session.h"
#include "desktop/http.h"
#include "platform/credential_store.h"

namespace desktop_api {

// The most body bytes a request without its own bound holds (the API bridge and the unbounded
// JSON helpers): a larger answer, declared or streamed, fails with the unreadable-answer sentence
// before more is read. A UTF-8 answer is handed on without a second copy.
inline constexpr std::uint64_t kBridgeBodyLimit = 32ull * 1024 * 1024;

// State that must not outlive the signed-in account (the retained AI request, the local-AI
// owner, the personal-AI owner, the remembered local recording authorities). Reset with the
// client's cookie lock held: it must not call back into the client's cookie operations or wait
// for anything that does.
class AccountOwner {
 public:
  virtual ~AccountOwner() = default;
  virtual void reset_for_account_change() noexcept = 0;
};

// A sign-in flow host, cancelled after every change of the cookie through the cookie contract
// (never with a client lock held, since cancelling wakes and settles its attempt).
class SignInHost {
 public:
  virtual ~SignInHost() = default;
  virtual void cancel() noexcept = 0;
};

// The owners an account change resets, in the order it resets them; absent ones are skipped.
struct AccountOwners {
  std::shared_ptr<AccountOwner> reviews;            // the retained AI request: cleared
  std::shared_ptr<AccountOwner> local_ai;           // the local-AI owner: disabled
  std::shared_ptr<AccountOwner> personal;           // the personal-AI owner: cleared
  std::shared_ptr<AccountOwner> local_authorities;  // remembered recording authorities: emptied
  std::shared_ptr<SignInHost> oidc;                 // cancelled first
  std::shared_ptr<SignInHost> google;               // then this one
};

class DesktopApiClient {
 public:
  struct Options {
    ServiceConfig config = ServiceConfig::compiled();
    platform::CredentialStore* credentials = nullptr;  // nullptr: the system credential store
    core::Clock* clock = nullptr;                      // nullptr: the system clock
    // Requests sent with a response bound (the JSON helpers with a limit, the checked calls).
    std::chrono::milliseconds bounded_time_limit{30'000};
    // The native sign-in requests.
    std::chrono::milliseconds identity_connect_limit{3'000};
    std::chrono::milliseconds identity_time_limit{10'000};
    desktop_http::Client::Options http;
  };

  // Builds the HTTP client (no redirects, no retries, no client-wide time limit); sends
  // nothing and reads no saved sign-in. Fails only when the HTTP client cannot be built.
  [[nodiscard]] static core::Result<std::shared_ptr<DesktopApiClient>> create(Options options);
  [[nodiscard]] static core::Result<std::shared_ptr<DesktopApiClient>> create();

  // Installs the owners an account change resets. Meant for start-up, before the first request.
  void set_owners(AccountOwners owners);
  // The sign-in hosts among them (nullptr when none was installed).
  std::shared_ptr<SignInHost> organization_host() const { return owners().oidc; }
  std::shared_ptr<SignInHost> google_host() const { return owners().google; }

  const ServiceConfig& config() const { return options_.config; }
  desktop_session::Environment session_environment() const;

  // ---- Account state and the cookie contract ----------------------------------------------

  // The current account generation (sequentially consistent).
  std::uint64_t account_generation() const { return generation_->load(); }
  // A shared handle on the counter, for owners that check it later.
  std::shared_ptr<const std::atomic<std::uint64_t>> generation_handle() const {
    return generation_;
  }

  // A copy of the session cookie pair, nothing when signed out.
  [[nodiscard]] core::Result<std::optional<core::SecretString>> session_cookie() const;

  // Replaces (or, with nothing, clears) the cookie unless `expected` is given and stale. Result:
  // the generation after the call, or nothing when not applied. Clearing always counts as a
  // change and deletes the saved sign-in; the same cookie again changes nothing. A failed
  // deletion is returned as its sentence, the change having been made all the same.
  [[nodiscard]] core::Result<std::optional<std::uint64_t>> set_session_cookie_guarded(
      std::optional<core::SecretString> cookie, std::optional<std::uint64_t> expected);

  // Applies the first Set-Cookie value (visible ASCII only) that names the session cookie, as
  // set_session_cookie_guarded does; nothing when none names it.
  [[nodiscard]] core::Result<std::optional<std::uint64_t>> capture_session_cookie_guarded(
      const HeaderList& headers, std::uint64_t expected);

  // Installs the cookie of a completed organization or Google sign-in made under `generation`
  // (a linked identity carries none and changes nothing). The earlier saved sign-in belongs to
  // the earlier account and is deleted first (a failed deletion changes nothing); sign-in hosts
  // are not cancelled.
  [[nodiscard]] core::Status install_oidc_cookie(const NativeOidcReply& reply,
                                                 std::uint64_t generation, bool linked);

  // Restores the saved sign-in once per process; a failed load is tried again next time.
  [[nodiscard]] core::Status restore_session_once();

  // Saves the current cookie (or deletes the saved one when signed out).
  [[nodiscard]] core::Status persist_identity_session();

  // The generation and a copy of the cookie, for a download that checks the generation again
  // before it commits.
  [[nodiscard]] core::Result<std::pair<std::uint64_t, core::SecretString>> source_download_session()
      const;

  // Runs `work` (when given) holding the cookie lock, so that no sign-in, sign-out or account
  // change can happen meanwhile, after checking that a cookie is held and the generation is still
  // `generation`; without work it is that check alone.
  [[nodiscard]] core::Status commit_source_download(
      std::uint64_t generation, const std::function<core::Status()>& work = {}) const;

  // ---- Requests ---------------------------------------------------------------------------

  // Sends one request to an already checked URL and reads its answer, keeping the session
  // cookie in step with the service. With a bound the body must be UTF-8 of at most `bound`
  // bytes and the exchange has a time limit; without one the body is decoded by its charset.
  [[nodiscard]] core::Result<DesktopApiResponse> execute_url_bounded(
      DesktopApiRequest request, const core::url::Url& url, std::optional<std::uint64_t> bound,
      const core::CancelFlag* cancel = nullptr);

  // The bridge: both URL checks, then execute_url.
  [[nodiscard]] core::Result<DesktopApiResponse> execute(DesktopApiRequest request,
                                                         const core::CancelFlag* cancel = nullptr);
  // An already checked URL, unbounded.
  [[nodiscard]] core::Result<DesktopApiResponse> execute_url(
      const core::url::Url& url, DesktopApiRequest request,
      const core::CancelFlag* cancel = nullptr);

  // JSON in, JSON out, for routes under "/api/terminal/" and the route "/api/auth/me". A body
  // makes a POST of its compact text, no body a GET; a 2xx answer gives its one JSON value,
  // any other status "Terminal metadata request denied ({status}).".
  [[nodiscard]] core::Result<core::json::Value> terminal_json(
      std::string_view origin, std::string_view route, std::optional<core::json::Value> body,
      const core::CancelFlag* cancel = nullptr);
  // A GET whose answer may be at most `limit` bytes (1 to 2 MiB).
  [[nodiscard]] core::Result<core::json::Value> terminal_json_limited(
      std::string_view origin, std::string_view route, std::uint64_t limit,
      const core::CancelFlag* cancel = nullptr);
  // The common body, with any bound the caller chooses.
  [[nodiscard]] core::Result<core::json::Value> terminal_json_inner(
      std::string_view origin, std::string_view route, std::optional<std::uint64_t> limit,
      std::optional<core::json::Value> body, const core::CancelFlag* cancel = nullptr);

  // Checked calls: the route and body must have exactly the expected shape, else one fixed
  // sentence and nothing is sent.
  [[nodiscard]] core::Result<core::json::Value> terminal_audit_export(
      std::string_view origin, std::string_view route, core::json::Value body,
      const core::CancelFlag* cancel = nullptr);
  [[nodiscard]] core::Result<core::json::Value> terminal_audit_archive(
      std::string_view origin, std::string_view route, core::json::Value body,
      const core::CancelFlag* cancel = nullptr);
  [[nodiscard]] core::Result<core::json::Value> terminal_command_request(
      std::string_view origin, std::string_view route, core::json::Value body,
      const core::CancelFlag* cancel = nullptr);
  [[nodiscard]] core::Result<core::json::Value> terminal_provider_consent(
      std::string_view origin, std::string_view route, core::json::Value body,
      const core::CancelFlag* cancel = nullptr);
  // POST {scope_path}/runbook-command-grants/{grant_id}/consume with the signed consume request;
  // the answer is bounded at 65,536 bytes.
  [[nodiscard]] core::Result<core::json::Value> terminal_runbook_consume(
      std::string_view origin, std::string_view scope_path, std::string_view grant_id,
      core::json::Value body, const core::CancelFlag* cancel = nullptr);

  // Native sign-in routes ("/api/auth/oidc/native/{op}", "/api/auth/google/native/{op}"):
  // "status" without a body, "start", "complete" and "unlink" with a JSON body of at most
  // 8 KiB. Only a 200 JSON answer of at most 64 KiB succeeds; every failure is one fixed
  // sentence of the organization or the Google wording.
  [[nodiscard]] core::Result<NativeOidcReply> native_oidc_request(
      std::string_view origin, std::string_view operation, std::optional<core::SecretString> body,
      const core::CancelFlag* cancel = nullptr);
  [[nodiscard]] core::Result<NativeOidcReply> native_google_request(
      std::string_view origin, std::string_view operation, std::optional<core::SecretString> body,
      const core::CancelFlag* cancel = nullptr);
  [[nodiscard]] core::Result<NativeOidcReply> native_identity_request_at(
      const core::url::Url& url, std::string_view operation, std::optional<core::SecretString> body,
      bool google, const core::CancelFlag* cancel = nullptr);

 private:
  class Exchange;

  DesktopApiClient(Options options, std::shared_ptr<desktop_http::Client> http);

  // The account reset, run with the cookie guard held.
  void reset_account(std::optional<core::SecretString>& slot,
                     std::optional<core::SecretString> cookie);
  // A copy of the cookie and the generation read with it, for the executor.
  core::Result<std::pair<std::optional<core::SecretString>, std::uint64_t>> cookie_and_generation()
      const;
  void cancel_sign_in_hosts();
  AccountOwners owners() const;
  // The login store of the executor: saves the cookie now held when the generation is still
  // `expected`.
  core::Status save_login_session(std::uint64_t expected);

  Options options_;
  platform::CredentialStore* credentials_;
  core::Clock* clock_;
  std::shared_ptr<desktop_http::Client> http_;

  // Lock order: restore_settled_, then cookie_. A holder that fails leaves the lock broken and
  // later callers get their "… unavailable." sentence.
  core::Mutex<bool> restore_settled_;
  mutable core::Mutex<std::optional<core::SecretString>> cookie_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable std::mutex owners_mu_;  // a leaf: held only to copy the owner handles
  AccountOwners owners_;
};

// The body of the IPC command `desktop_api_request`: the bridge call of the web application.
[[nodiscard]] core::Result<DesktopApiResponse> desktop_api_request(
    DesktopApiClient& client, DesktopApiRequest request, const core::CancelFlag* cancel = nullptr);

// The same call from the command's JSON arguments ({"request": {...}}), for callers that hold the
// arguments rather than the read record.
[[nodiscard]] core::Result<core::json::Value> desktop_api_request_command(
    DesktopApiClient& client, const core::json::Value& args);

}  // namespace desktop_api
