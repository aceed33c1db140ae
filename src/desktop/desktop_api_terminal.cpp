// The terminal JSON helpers and the checked audit, command-grant and provider-consent calls.
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace s = sentences;

namespace {

constexpr std::uint64_t kMaxTerminalLimit = 2'097'152;
constexpr std::uint64_t kAuditArchiveBound = 2'097'152;
constexpr std::uint64_t kProofBound = 65'536;

bool terminal_route(std::string_view route) {
  return (route.size() >= 14 && route.starts_with("/api/terminal/")) || route == "/api/auth/me";
}

}  // namespace

core::Result<core::json::Value> DesktopApiClient::terminal_json(
    std::string_view origin, std::string_view route, std::optional<core::json::Value> body,
    std::stop_token stop) {
  return terminal_json_inner(origin, route, std::nullopt, std::move(body), stop);
}

core::Result<core::json::Value> DesktopApiClient::terminal_json_limited(std::string_view origin,
                                                                        std::string_view route,
                                                                        std::uint64_t limit,
                                                                        std::stop_token stop) {
  if (limit == 0 || limit > kMaxTerminalLimit)
    return core::fail(std::string(s::kMetadataLimitInvalid));
  return terminal_json_inner(origin, route, limit, std::nullopt, stop);
}

core::Result<core::json::Value> DesktopApiClient::terminal_json_inner(
    std::string_view origin, std::string_view route, std::optional<std::uint64_t> limit,
    std::optional<core::json::Value> body, std::stop_token stop) {
  if (!terminal_route(route)) return core::fail(std::string(s::kInvalidMetadataRoute));
  while (origin.ends_with('/')) origin.remove_suffix(1);
  DesktopApiRequest request;
  request.url = std::string(origin) + std::string(route);
  request.method = body ? "POST" : "GET";
  request.headers.emplace("content-type", "application/json");
  if (body) {
    const std::string text = core::json::write(*body);
    request.body = BodyText{core::SecretString(text.begin(), text.end())};
  }
  const auto url = QS_TRY(allowed_api_url(request.url, options_.config));
  const auto response = QS_TRY(execute_url_bounded(std::move(request), url, limit, stop));
  if (response.status < 200 || response.status > 299)
    return core::fail("Terminal metadata request denied (" + std::to_string(response.status) +
                      ").");
  auto value = core::json::parse(response.body);
  if (!value) return core::fail(std::string(s::kInvalidMetadataResponse));
  return std::move(*value);
}

core::Result<core::json::Value> DesktopApiClient::terminal_audit_archive(std::string_view origin,
                                                                         std::string_view route,
                                                                         core::json::Value body,
                                                                         std::stop_token stop) {
  QS_TRY(check_audit_archive_request(route, body));
  return terminal_json_inner(origin, route, kAuditArchiveBound, std::move(body), stop);
}

core::Result<core::json::Value> DesktopApiClient::terminal_command_request(std::string_view origin,
                                                                           std::string_view route,
                                                                           core::json::Value body,
                                                                           std::stop_token stop) {
  QS_TRY(check_command_request(route, body));
  return terminal_json_inner(origin, route, kProofBound, std::move(body), stop);
}

core::Result<core::json::Value> DesktopApiClient::terminal_provider_consent(std::string_view origin,
                                                                            std::string_view route,
                                                                            core::json::Value body,
                                                                            std::stop_token stop) {
  QS_TRY(validate_provider_consent_request(route, body));
  return terminal_json_inner(origin, route, kProofBound, std::move(body), stop);
}

}  // namespace desktop_api
