// The terminal JSON helpers and the checked audit, command-grant and provider-consent calls.
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace s = sentences;

namespace {

// Byte limits handed to the bounded executor. The first is the most a caller of
// terminal_json_limited may ask for, 2 MiB; the others are fixed by the call: 2 MiB for an
// archive, 8 MiB for an export, 64 KiB for the command and consent calls.
constexpr std::uint64_t kMaxTerminalLimit = 2'097'152;
constexpr std::uint64_t kAuditArchiveBound = 2'097'152;
constexpr std::uint64_t kAuditExportBound = 8'388'608;
constexpr std::uint64_t kProofBound = 65'536;

// The one route outside "/api/terminal/" has to match exactly, so even a query after it is
// refused.
bool terminal_route(std::string_view route) {
  if (route == "/api/auth/me") return true;
  if (route.size() < 14 || !route.starts_with("/api/terminal/")) return false;
  // Ids from outside end up in these routes: an empty or dot segment (also escaped, or made by
  // an escaped "/") would let URL normalisation carry the request out of "/api/terminal/".
  const auto decoded = core::url::percent_decode(route.substr(0, route.find('?')));
  // Splitting comes after decoding, so an escaped "/" also separates: "/api/terminal/a%2F..%2Fb"
  // yields a ".." segment and is refused. An empty segment passes only in last place, as a
  // trailing slash.
  const auto segments = split_route(decoded);
  for (std::size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].empty() && i + 1 < segments.size()) return false;
    if (segments[i] == "." || segments[i] == "..") return false;
  }
  return true;
}

}  // namespace

core::Result<core::json::Value> DesktopApiClient::terminal_json(
    std::string_view origin, std::string_view route, std::optional<core::json::Value> body,
    const core::CancelFlag* cancel) {
  return terminal_json_inner(origin, route, std::nullopt, std::move(body), cancel);
}

core::Result<core::json::Value> DesktopApiClient::terminal_json_limited(
    std::string_view origin, std::string_view route, std::uint64_t limit,
    const core::CancelFlag* cancel) {
  // Zero is refused here rather than read as no limit; the unlimited form is terminal_json, which
  // passes nullopt.
  if (limit == 0 || limit > kMaxTerminalLimit)
    return core::fail(std::string(s::kMetadataLimitInvalid));
  return terminal_json_inner(origin, route, limit, std::nullopt, cancel);
}

// Shared end of every call in this group. The route is judged before a URL is built, and the
// joined URL must then pass allowed_api_url before the executor gets it.
core::Result<core::json::Value> DesktopApiClient::terminal_json_inner(
    std::string_view origin, std::string_view route, std::optional<std::uint64_t> limit,
    std::optional<core::json::Value> body, const core::CancelFlag* cancel) {
  if (!terminal_route(route)) return core::fail(std::string(s::kInvalidMetadataRoute));
  while (origin.ends_with('/')) origin.remove_suffix(1);
  DesktopApiRequest request;
  request.url = std::string(origin) + std::string(route);
  // The presence of a body picks the method, so terminal_json_limited, which has none to pass,
  // always sends a GET.
  request.method = body ? "POST" : "GET";
  request.headers.emplace("content-type", "application/json");
  if (body) {
    const std::string text = core::json::write(*body);
    request.body = BodyText{core::SecretString(text.begin(), text.end())};
  }
  const auto url = QS_TRY(allowed_api_url(request.url, options_.config));
  const auto response = QS_TRY(execute_url_bounded(std::move(request), url, limit, cancel));
  // The error carries only the status number, such as 403, and leaves the reply's body out.
  if (response.status < 200 || response.status > 299)
    return core::fail("Terminal metadata request denied (" + std::to_string(response.status) +
                      ").");
  auto value = core::json::parse(response.body);
  if (!value) return core::fail(std::string(s::kInvalidMetadataResponse));
  return std::move(*value);
}

core::Result<core::json::Value> DesktopApiClient::terminal_audit_export(
    std::string_view origin, std::string_view route, core::json::Value body,
    const core::CancelFlag* cancel) {
  // A body or route that fails this check ends the call before any request is made; the next two
  // calls follow the same order.
  QS_TRY(check_audit_export_request(route, body));
  return terminal_json_inner(origin, route, kAuditExportBound, std::move(body), cancel);
}

core::Result<core::json::Value> DesktopApiClient::terminal_audit_archive(
    std::string_view origin, std::string_view route, core::json::Value body,
    const core::CancelFlag* cancel) {
  QS_TRY(check_audit_archive_request(route, body));
  return terminal_json_inner(origin, route, kAuditArchiveBound, std::move(body), cancel);
}

core::Result<core::json::Value> DesktopApiClient::terminal_command_request(
    std::string_view origin, std::string_view route, core::json::Value body,
    const core::CancelFlag* cancel) {
  QS_TRY(check_command_request(route, body));
  return terminal_json_inner(origin, route, kProofBound, std::move(body), cancel);
}

core::Result<core::json::Value> DesktopApiClient::terminal_provider_consent(
    std::string_view origin, std::string_view route, core::json::Value body,
    const core::CancelFlag* cancel) {
  QS_TRY(validate_provider_consent_request(route, body));
  return terminal_json_inner(origin, route, kProofBound, std::move(body), cancel);
}

// The grant id is joined in as it comes, and terminal_route judges the result: an empty id leaves
// an empty middle segment and "../x" a dot segment, and both are refused.
core::Result<core::json::Value> DesktopApiClient::terminal_runbook_consume(
    std::string_view origin, std::string_view scope_path, std::string_view grant_id,
    core::json::Value body, const core::CancelFlag* cancel) {
  std::string route(scope_path);
  route += "/runbook-command-grants/";
  route += grant_id;
  route += "/consume";
  return terminal_json_inner(origin, route, std::uint64_t{65'536}, std::move(body), cancel);
}

}  // namespace desktop_api
