// The pure checks that guard requests to the hosted service: which URLs the API bridge and the
// JSON helpers may reach, which request headers the web application may not set, which
// response headers it gets back, how the session cookie is recognised in a Set-Cookie value,
// the service origin, and the shapes of the provider-consent, provider-policy and runbook-audit
// exchanges. Nothing here keeps state, blocks or touches the network.
//
//   auto url = QS_TRY(desktop_api::allowed_api_url("http://localhost:8787/api/auth/me"));
//   QS_TRY(desktop_api::validate_renderer_provider_path(url));
//
// Route guards compare whole decoded path segments: a decoded path with an empty segment
// ("/api//auth/oidc", or "%2F" making one) or a "." / ".." segment is refused as an invalid
// path, so no spelling of a guarded route can slip past its guard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "core/text_encoding.h"
#include "core/url.h"

namespace desktop_api {

// Used when the configured base URL is blank, and the only plain-http service the client
// will ever talk to.
inline constexpr std::string_view kDevelopmentBaseUrl = "http://localhost:8787";

// Which hosted service this build talks to: the compiled-in configuration, or another one in
// tests of the checks themselves.
struct ServiceConfig {
  std::string base_url;        // as configured; may be blank or padded with white space
  std::string hosting_domain;  // hosts under it (not the domain itself) are allowed over https

  static ServiceConfig compiled();
  // The base URL with surrounding white space removed, or kDevelopmentBaseUrl when blank.
  std::string effective_base_url() const;
  // True when the service itself is the development address on port 8787 of this machine;
  // only then may requests go out over plain http.
  bool development() const;
};

// Header lists in arrival order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The parsed URL of an API route the bridge and the JSON helpers may reach, or the sentence
// that refuses it. Allowed origins: https on a host under the hosting domain with the default
// port; http://localhost:8787 and http://127.0.0.1:8787 only in a development build.
[[nodiscard]] core::Result<core::url::Url> allowed_api_url(
    std::string_view url, const ServiceConfig& config = ServiceConfig::compiled());

// The origin serialisation of a base URL that is itself a bare origin (a trailing "/" is
// allowed), whose "/api/auth/me" passes allowed_api_url.
[[nodiscard]] core::Result<std::string> native_oidc_origin(
    std::string_view base_url, const ServiceConfig& config = ServiceConfig::compiled());

// The hosted service's origin from the configuration (effective_base_url, normalised).
[[nodiscard]] core::Result<std::string> service_origin(
    const ServiceConfig& config = ServiceConfig::compiled());

// Headers the client sets itself; a web application's value for them is dropped.
[[nodiscard]] bool is_managed_header(std::string_view name);

// The response headers the web application may see: lower-case names in order of first
// appearance, no Set-Cookie, no value with a byte outside tab and 0x20..0x7E, repeated names
// joined with ", ".
[[nodiscard]] HeaderList response_headers(const HeaderList& headers);

// The encoding an unbounded response body is decoded with: the (first) Content-Type's charset
// when that header is visible ASCII and a media type naming a known label; UTF-8 otherwise.
[[nodiscard]] core::text::Encoding response_body_encoding(
    const std::optional<std::string>& content_type);

// What one Set-Cookie value says about the session cookie.
struct SessionCookie {
  enum class Kind { not_session, cleared, pair };
  Kind kind = Kind::not_session;
  core::SecretString pair;  // "brindlevault_session=" + the value as received, for Kind::pair
};
[[nodiscard]] SessionCookie session_cookie_from_set_cookie(std::string_view value);

// The cookie name, exactly as the service's cookie pairs start.
inline constexpr std::string_view kSessionCookieName = "brindlevault_session";

// Refuses bridge URLs of the provider-consent routes that only the native side uses.
[[nodiscard]] core::Status validate_renderer_provider_path(const core::url::Url& url);

// The provider-consent acknowledge and revoke routes and their signed-intent bodies.
[[nodiscard]] core::Status validate_provider_consent_request(std::string_view route,
                                                             const core::json::Value& body);
// The provider-policy route (a consent route ending in "/policy") and its body.
[[nodiscard]] core::Status validate_provider_policy_request(std::string_view route,
                                                            const core::json::Value& body);
// An answer to a runbook audit delivery: its parsed value, or the sentence that refuses it.
[[nodiscard]] core::Result<core::json::Value> checked_runbook_audit_response(std::uint16_t status,
                                                                             std::string_view body);

// The route and body shapes of the audit-export call ("Invalid audit export request."), the
// audit-archive calls ("Invalid audit archive request.") and of the command-grant calls
// ("Invalid native command proof request.").
[[nodiscard]] core::Status check_audit_export_request(std::string_view route,
                                                      const core::json::Value& body);
[[nodiscard]] core::Status check_audit_archive_request(std::string_view route,
                                                       const core::json::Value& body);
[[nodiscard]] core::Status check_command_request(std::string_view route,
                                                 const core::json::Value& body);

// One workspace scope id as routes carry it: 1 to 128 bytes of ASCII letters, digits, "-",
// ".", "_" and ":", and not made of full stops only. The same rule as
// terminal_identity::Scope::path, which sits above this library.
[[nodiscard]] bool is_scope_id(std::string_view id);

// Splits a route at every "/" ("/a/b" gives "", "a", "b").
[[nodiscard]] std::vector<std::string_view> split_route(std::string_view route);

}  // namespace desktop_api
