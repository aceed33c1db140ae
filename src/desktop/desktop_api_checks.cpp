/*
 * Decides, without keeping state, whether a URL, a route with its JSON body, a header or a server
 * answer fits what the hosted service's client accepts. URL checks parse first, then match the
 * decoded path against reserved routes, and finally match scheme, host and port against the
 * ServiceConfig; the service origin is found by putting a probe URL through that same check. Body
 * checks split the route into segments, fix the position of each one, and require the tenant and
 * workspace named in the signed part to equal those in the route. A refusal comes back as a failed
 * Result or Status carrying a fixed sentence, so callers must test it before using the value.
 */
#include "desktop/desktop_api_checks.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/media_type.h"
#include "core/uuid.h"
#include "desktop/sentences.h"
#include "desktop/service_config.h"

namespace desktop_api {

namespace s = sentences;

namespace {

using core::ascii::iequals;
using core::ascii::lowered;

// Tests bytes as unsigned, because a plain char above 0x7F may be negative and would then compare
// wrongly with the range. An empty value passes.
bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

// Returns a view into the caller's text, so it is valid only as long as that text is. Input made
// of white space alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The path percent-decoded (an escaped byte above 0x7F read as that code point), lower-cased,
// and split into whole segments; refused when an escape is broken, or when a segment is empty
// (a trailing "/" aside) or a dot segment.
core::Result<std::string> decoded_guard_path(std::string_view path) {
  // Decoding comes before lower-casing and splitting, so that an escaped letter or slash is judged
  // as what it stands for: "/api/%41uth/OIDC" becomes "/api/auth/oidc".
  auto decoded = core::url::percent_decode_strict(path, core::url::HighBytes::kCodePoints);
  if (!decoded) return core::fail(std::string(s::kInvalidApiPath));
  std::string text = lowered(*decoded);
  const auto segments = split_route(text);
  // Starts at 1 because a path with a leading "/" has an empty segment 0. An empty segment is
  // accepted only in last place: "/api/x/" splits into "", "api", "x", "" and passes, while
  // "/api//x" has its empty segment in the middle and is refused.
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    if (segments[i].empty() && !last) return core::fail(std::string(s::kInvalidApiPath));
    if (segments[i] == "." || segments[i] == "..")
      return core::fail(std::string(s::kInvalidApiPath));
  }
  // The decoded, lower-cased text is for comparing with guards only; allowed_api_url still returns
  // the URL as it was parsed.
  return text;
}

}  // namespace

ServiceConfig ServiceConfig::compiled() {
  return ServiceConfig{std::string(desktop_config::kServiceBaseUrl),
                       std::string(desktop_config::kHostingDomain)};
}

// Returns an owned string, since the trimmed view points into base_url.
std::string ServiceConfig::effective_base_url() const {
  const auto trimmed = trim_space(base_url);
  return trimmed.empty() ? std::string(kDevelopmentBaseUrl) : std::string(trimmed);
}

// Compares the serialised origin rather than the configured text, so a path or trailing "/" in the
// base URL makes no difference. A base URL that cannot be parsed counts as not development, which
// keeps plain http closed.
bool ServiceConfig::development() const {
  const auto url = core::url::Url::parse(effective_base_url());
  if (!url) return false;
  const auto origin = url->origin().serialize();
  return origin == "http://localhost:8787" || origin == "http://127.0.0.1:8787";
}

// The pieces are views into the route, so its storage must outlive the vector. There is at least
// one piece: an empty route gives a single empty one, and a trailing "/" adds an empty piece at
// the end. The route checks below rely on this when they compare exact piece counts.
std::vector<std::string_view> split_route(std::string_view route) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto slash = route.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(route.substr(start));
      return out;
    }
    out.push_back(route.substr(start, slash - start));
    start = slash + 1;
  }
}

bool is_scope_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // An id of full stops alone would pass the character test below, yet "." and ".." mean something
  // else as path segments. The test for an empty id has to come earlier, because all_of is true
  // for an empty range.
  if (std::ranges::all_of(id, [](char c) { return c == '.'; })) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == ':';
  });
}

// Runs from cheap structural tests to the origin test, and the first failure picks the sentence
// returned. The config decides both the https hosting domain and whether plain http is open at
// all.
core::Result<core::url::Url> allowed_api_url(std::string_view text, const ServiceConfig& config) {
  auto parsed = core::url::Url::parse(text);
  if (!parsed) return core::fail(std::string(s::kUrlInvalid));
  core::url::Url url = std::move(*parsed);
  // Credentials and fragments are refused outright instead of being stripped, so the URL handed
  // back is the one that was asked for.
  if (!url.username().empty() || !url.password().empty() || url.fragment())
    return core::fail(std::string(s::kUrlInvalid));
  const std::string path = url.pathname();
  // This looks at the path before decoding and is case-sensitive, so "/API/x" and "/%61pi/x" are
  // refused here even though the decoded form would match.
  if (path.size() <= 4 || !path.starts_with("/api/"))
    return core::fail(std::string(s::kOnlyApiRoutes));
  const std::string guard = QS_TRY(decoded_guard_path(path));
  // A prefix match on the decoded path, so everything below the two sign-in routes is covered too:
  // "/api/auth/oidc/start" is refused with the sentence that leaves sign-in to the native side.
  if (guard.starts_with("/api/auth/oidc") || guard.starts_with("/api/auth/google"))
    return core::fail(std::string(s::kSignInOwnedByNative));
  if (!url.has_host() || url.hostname().empty()) return core::fail(std::string(s::kUrlInvalid));
  const std::string host = url.hostname();
  // Starts out refused; a scheme other than http or https matches neither branch and stays that
  // way.
  bool allowed = false;
  if (url.scheme() == "http") {
    allowed = config.development() && (host == "localhost" || host == "127.0.0.1") &&
              url.port() == std::optional<std::uint16_t>(8787);
  } else if (url.scheme() == "https") {
    // The host must be a domain name before the suffix comparison means anything, which keeps IP
    // address hosts out. A port still present after parsing is refused.
    allowed = !url.port().has_value() &&
              url.host_kind() == std::optional(core::url::HostKind::kDomain) &&
              core::url::is_under_domain(host, config.hosting_domain);
  }
  if (!allowed) return core::fail(std::string(s::kOriginNotAllowed));
  return url;
}

// Accepts a base URL only if it is already written the way its origin serialises, which leaves one
// spelling per service for later comparisons.
core::Result<std::string> native_oidc_origin(std::string_view base_url,
                                             const ServiceConfig& config) {
  const auto parsed = core::url::Url::parse(base_url);
  if (!parsed) return core::fail(std::string(s::kOidcOriginInvalid));
  std::string_view text = base_url;
  while (text.ends_with('/')) text.remove_suffix(1);
  const std::string origin = parsed->origin().serialize();
  if (parsed->origin().is_opaque() || origin != text || parsed->has_credentials() ||
      parsed->query() || parsed->fragment())
    return core::fail(std::string(s::kOidcOriginInvalid));
  // The URL built here is thrown away; it only puts the origin through the same scheme, host and
  // port rules as real API calls, so the two cannot drift apart.
  QS_TRY(allowed_api_url(origin + "/api/auth/me", config));
  return origin;
}

core::Result<std::string> service_origin(const ServiceConfig& config) {
  return native_oidc_origin(config.effective_base_url(), config);
}

bool is_managed_header(std::string_view name) {
  static constexpr std::string_view kManaged[] = {"connection", "content-length",   "cookie",
                                                  "host",       "origin",           "referer",
                                                  "set-cookie", "transfer-encoding"};
  // Header names are case-insensitive in HTTP, so "Cookie" and "COOKIE" both match the lower-case
  // table.
  return std::ranges::any_of(kManaged, [&](std::string_view m) { return iequals(m, name); });
}

// Each step that fails falls back to UTF-8 instead of reporting an error, so a missing, malformed
// or unknown charset never stops a body from being decoded.
core::text::Encoding response_body_encoding(const std::optional<std::string>& content_type) {
  if (!content_type || !visible_ascii(*content_type)) return core::text::Encoding::utf8;
  const auto type = core::MediaType::parse(*content_type);
  if (!type) return core::text::Encoding::utf8;
  const auto charset = type->parameter("charset");
  if (!charset) return core::text::Encoding::utf8;
  return core::text::encoding_for_label(*charset).value_or(core::text::Encoding::utf8);
}

HeaderList response_headers(const HeaderList& headers) {
  HeaderList out;
  for (const auto& [name, value] : headers) {
    // The filter runs before the name is recorded, so a header whose values are all dropped leaves
    // no empty entry behind.
    if (iequals(name, "set-cookie") || !visible_ascii(value)) continue;
    std::string key = lowered(name);
    // A linear search over the output keeps the order of first appearance. "X-A: 1" followed by
    // "x-a: 2" ends up as one entry, "x-a" with "1, 2".
    auto it = std::ranges::find_if(out, [&](const auto& entry) { return entry.first == key; });
    if (it == out.end()) {
      out.emplace_back(std::move(key), value);
    } else {
      it->second += ", ";
      it->second += value;
    }
  }
  return out;
}

// Reads only the name and value before the first ";"; attributes such as Path or Max-Age play no
// part. The default kind, not_session, is what every early return reports.
SessionCookie session_cookie_from_set_cookie(std::string_view value) {
  SessionCookie out;
  const auto semicolon = value.find(';');
  // Without a semicolon, find gives npos and substr takes the whole value, so a bare "name=value"
  // needs no separate case.
  const auto pair = trim_space(value.substr(0, semicolon));
  if (pair.empty()) return out;
  // Splits at the first "=", so later ones stay in the value: "a=b=c" gives name "a" and value
  // "b=c".
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return out;
  const auto name = pair.substr(0, equals);
  const auto cookie_value = pair.substr(equals + 1);
  if (name.size() != kSessionCookieName.size() || !iequals(name, kSessionCookieName)) return out;
  // An empty value is how a cleared session is recognised. It is kept apart from not_session
  // because the client signs out on the one and ignores the other.
  if (cookie_value.empty()) {
    out.kind = SessionCookie::Kind::cleared;
    return out;
  }
  out.kind = SessionCookie::Kind::pair;
  // The name matched without regard to case, but the pair is written with the constant's spelling,
  // so the stored cookie starts the same way whatever the server sent.
  out.pair.assign(kSessionCookieName.begin(), kSessionCookieName.end());
  out.pair += '=';
  out.pair.append(cookie_value.begin(), cookie_value.end());
  return out;
}

core::Status validate_renderer_provider_path(const core::url::Url& url) {
  const std::string path = QS_TRY(decoded_guard_path(url.pathname()));
  constexpr std::string_view kConsents = "/providers/consents/";
  // Searches the whole decoded path, not a fixed position, so tenant and workspace segments in
  // front do not matter. A path without the consents part is none of this check's business and
  // passes.
  const auto at = path.find(kConsents);
  if (at == std::string::npos) return {};
  // Whole segments are compared: "/providers/consents/ID/consume" is refused, while a segment
  // "consumed" would pass.
  for (auto piece : split_route(std::string_view(path).substr(at + kConsents.size()))) {
    if (piece == "local-retained-state" || piece == "local-result-policy" || piece == "consume")
      return core::fail(std::string(s::kLocalAnalysisOwned));
  }
  return {};
}

// Nine pieces are the acknowledge route, ending at "consents"; eleven add a consent id and
// "revoke". The leading "/" accounts for the empty piece 0.
core::Status validate_provider_consent_request(std::string_view route,
                                               const core::json::Value& body) {
  const auto refuse = [] { return core::fail(std::string(s::kInvalidConsentRequest)); };
  const auto pieces = split_route(route);
  if (pieces.size() != 9 && pieces.size() != 11) return refuse();
  if (!pieces[0].empty() || pieces[1] != "api" || pieces[2] != "terminal" ||
      pieces[3] != "tenants" || pieces[5] != "workspaces" || pieces[7] != "providers" ||
      pieces[8] != "consents")
    return refuse();
  if (!is_scope_id(pieces[4]) || !is_scope_id(pieces[6])) return refuse();
  // Exactly two keys, both present, means no unexpected field can travel along. It also has to
  // come before the body["..."] reads below, which need the keys to exist.
  if (!body.is_object() || body.size() != 2 || !body.contains("intent") ||
      !body.contains("signature"))
    return refuse();
  const auto& intent = body["intent"];
  const auto& kind = core::json::member(intent, "kind");
  if (!kind.is_string() || kind.get_ref<const std::string&>() != "provider_consent")
    return refuse();
  if (!body["signature"].is_string()) return refuse();
  const auto equals_piece = [](const core::json::Value& v, std::string_view piece) {
    return v.is_string() && v.get_ref<const std::string&>() == piece;
  };
  // Ties the signed intent to the route, so an intent for one workspace cannot be sent to
  // another's address.
  if (!equals_piece(core::json::member(intent, "tenant_id"), pieces[4]) ||
      !equals_piece(core::json::member(intent, "workspace_id"), pieces[6]))
    return refuse();
  if (pieces.size() == 11) {
    if (pieces[10] != "revoke" || !core::is_canonical_uuid(pieces[9]) ||
        !equals_piece(core::json::member(intent, "consent_id"), pieces[9]))
      return refuse();
  }
  // Measures the body as it is written out, and 65,536 bytes is still accepted. It comes last, so
  // only a body of the right shape is serialised.
  if (core::json::write(body).size() > 65'536) return refuse();
  return {};
}

core::Status validate_provider_policy_request(std::string_view route,
                                              const core::json::Value& body) {
  constexpr std::string_view kPolicy = "/policy";
  if (!route.ends_with(kPolicy)) return core::fail(std::string(s::kInvalidPolicyRequest));
  // Swaps the ending and reuses the revoke rules: ".../consents/ID/policy" is checked as
  // ".../consents/ID/revoke", so the id must be a canonical UUID equal to the intent's consent_id.
  // Failures past this point carry the consent sentence, not the policy one.
  std::string revoke(route.substr(0, route.size() - kPolicy.size()));
  revoke += "/revoke";
  return validate_provider_consent_request(revoke, body);
}

core::Result<core::json::Value> checked_runbook_audit_response(std::uint16_t status,
                                                               std::string_view body) {
  // The size limit comes before parsing, so an oversized answer costs no parsing work.
  if (body.size() > 65'536) return core::fail(std::string(s::kRunbookAuditCapacity));
  auto parsed = core::json::parse(body);
  if (!parsed) return core::fail(std::string(s::kRunbookAuditInvalid));
  const core::json::Value& value = *parsed;
  const auto text_is = [&](std::string_view key, std::string_view expected) {
    const auto& v = core::json::member(value, key);
    return v.is_string() && v.get_ref<const std::string&>() == expected;
  };
  // The HTTP status and the "status" field must agree: 201 with "accepted", 200 with "duplicate",
  // 409 with "quarantined" and a null receipt. Another code, such as 500, leaves this false and is
  // named in the refusal.
  bool ok = false;
  switch (status) {
    case 201:
      ok = text_is("status", "accepted");
      break;
    case 200:
      ok = text_is("status", "duplicate");
      break;
    case 409:
      ok = text_is("status", "quarantined") && core::json::member(value, "receipt").is_null();
      break;
    default:
      break;
  }
  if (ok) {
    const auto& schema = core::json::member(value, "schema_version");
    const auto& retry = core::json::member(value, "execution_retry_authorized");
    // The answer must state outright, as a boolean false, that no retry of the execution is
    // authorised; true or another type is refused.
    ok = core::json::is_integer(schema) && schema == 1 &&
         text_is("kind", "runbook_device_audit_acknowledgement") && retry.is_boolean() &&
         !retry.get<bool>();
  }
  if (!ok)
    return core::fail("Runbook audit metadata request denied (" + std::to_string(status) + ").");
  return std::move(*parsed);
}

namespace {

bool string_is(const core::json::Value& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// Reads a non-negative integer whichever way the JSON value stores it. Negative numbers, fractions
// and other types give nullopt, which the caller treats as a refusal.
std::optional<std::uint64_t> unsigned_member(const core::json::Value& body, std::string_view key) {
  const auto& v = core::json::member(body, key);
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

bool lower_hex_digest(const core::json::Value& v) {
  if (!v.is_string()) return false;
  const auto& text = v.get_ref<const std::string&>();
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The seven segments "", "api", "terminal", "tenants", tenant, "workspaces", workspace.
bool scope_prefix(const std::vector<std::string_view>& segments) {
  // The length test must stay first, because the indexes after it reach up to 6. Longer routes
  // pass, so each caller checks its own total length.
  return segments.size() >= 7 && segments[0].empty() && segments[1] == "api" &&
         segments[2] == "terminal" && segments[3] == "tenants" && segments[5] == "workspaces" &&
         is_scope_id(segments[4]) && is_scope_id(segments[6]);
}

}  // namespace

core::Status check_audit_export_request(std::string_view route, const core::json::Value& body) {
  const auto refuse = [] { return core::fail(std::string(s::kInvalidAuditExport)); };
  const auto segments = split_route(route);
  // With the length fixed at 9, segments 7 and 8 exist, and nothing may follow "verifier-export".
  if (segments.size() != 9 || !scope_prefix(segments) || segments[7] != "audit" ||
      segments[8] != "verifier-export" || !body.is_object() || body.size() != 2)
    return refuse();
  const auto& stream = core::json::member(body, "stream");
  if (!string_is(stream, "device_observations") && !string_is(stream, "server_intents"))
    return refuse();
  const auto& schema = core::json::member(body, "schema_version");
  if (!core::json::is_integer(schema) || schema != 1) return refuse();
  return {};
}

core::Status check_audit_archive_request(std::string_view route, const core::json::Value& body) {
  const auto refuse = [] { return core::fail(std::string(s::kInvalidAuditArchive)); };
  const auto segments = split_route(route);
  if (segments.size() != 9 || !scope_prefix(segments) || segments[7] != "audit") return refuse();
  const auto& stream = core::json::member(body, "stream");
  if (!string_is(stream, "device_observations") && !string_is(stream, "server_intents"))
    return refuse();
  const auto& schema = core::json::member(body, "schema_version");
  if (!core::json::is_integer(schema) || schema != 1) return refuse();
  // Both archive calls share the checks above. A snapshot request may hold nothing beyond "stream"
  // and "schema_version", hence the size of 2.
  if (segments[8] == "archive-snapshot") {
    if (!body.is_object() || body.size() != 2) return refuse();
    return {};
  }
  // Six keys are the two shared ones plus the four listed next; the count and the presence tests
  // together rule out extra fields.
  if (segments[8] != "archive-page" || !body.is_object() || body.size() != 6) return refuse();
  for (auto key : {"snapshot_sequence", "after_sequence", "trust_versions", "snapshot_digest"})
    if (!body.contains(key)) return refuse();
  const auto snapshot = unsigned_member(body, "snapshot_sequence");
  const auto after = unsigned_member(body, "after_sequence");
  const auto trust = unsigned_member(body, "trust_versions");
  if (!snapshot || *snapshot < 1 || *snapshot > 65'536) return refuse();
  // The page must start before the snapshot's end: with a snapshot_sequence of 100, an
  // after_sequence of 0 to 99 is accepted and 100 is refused. The snapshot is tested first, so it
  // is known to hold a value here.
  if (!after || *after >= *snapshot) return refuse();
  if (!trust || *trust < 1 || *trust > 32) return refuse();
  if (!lower_hex_digest(body["snapshot_digest"])) return refuse();
  return {};
}

core::Status check_command_request(std::string_view route, const core::json::Value& body) {
  const auto refuse = [] { return core::fail(std::string(s::kInvalidCommandProof)); };
  const auto segments = split_route(route);
  if (segments.size() < 8 || !scope_prefix(segments) || segments[7] != "command-grants")
    return refuse();
  const auto& request = core::json::member(body, "request");
  const auto& kind = core::json::member(request, "kind");
  // The route's length selects the call: 8 segments ask for a grant, 10 consume the grant whose
  // UUID is segment 8. The request's "kind" must match, so a body signed for one call is not
  // accepted on the other.
  if (segments.size() == 8) {
    if (!string_is(kind, "command_grant_request")) return refuse();
  } else if (segments.size() == 10) {
    if (segments[9] != "consume" || !string_is(kind, "command_consume_request") ||
        !core::is_canonical_uuid(segments[8]))
      return refuse();
  } else {
    return refuse();
  }
  if (!body.is_object() || body.size() != 2 || !core::json::member(body, "signature").is_string())
    return refuse();
  // As with consents, the tenant and workspace inside the request must be the ones in the route.
  if (!string_is(core::json::member(request, "tenant_id"), segments[4]) ||
      !string_is(core::json::member(request, "workspace_id"), segments[6]))
    return refuse();
  return {};
}

}  // namespace desktop_api
