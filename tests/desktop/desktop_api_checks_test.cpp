// The pure guards of the hosted-service client: URL allow-list, origins, managed headers,
// response headers, Set-Cookie recognition and the route/body shapes of the checked calls.
#include "desktop/desktop_api_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/sentences.h"

namespace {

namespace s = desktop_api::sentences;
using core::json::Value;
using desktop_api::ServiceConfig;

// The blank base stands for the local development service. The second value is the hosting domain
// that the allow-list rows are checked against.
const ServiceConfig kDevelopment{"", "example.test"};
// The same hosting domain with a real base, which turns the development origins off. The case
// tables keep pointers to these two objects.
const ServiceConfig kHosted{"https://svc.example.test", "example.test"};

Value json(std::string_view text) { return core::json::parse(text).value(); }

// Drops the parsed URL on success, so a table row needs only "ok" or the sentence it expects.
std::string verdict(const core::Result<core::url::Url>& result) {
  return result ? "ok" : result.error();
}

TEST(AllowedApiUrl, RoutesOriginsAndGuards) {
  struct Case {
    std::string_view url;
    const ServiceConfig* config;
    std::string_view expected;  // "ok" or the sentence
  };
  // The table stores views, so this string has to be declared before it and outlive it.
  const std::string ok = "ok";
  // Guards look at the decoded path. "auth%2Fgoogle" becomes auth/google and is refused as a
  // sign-in route, and "x%2F%2E%2E/auth" becomes x/../auth and is refused for its dot segment. The
  // sign-in match is on a prefix, so "oidcx" is refused, but "authx" is a different segment and
  // passes. A single trailing slash is allowed, unlike an empty segment in the middle. A URL
  // without a port means port 80 for http, which is not the development port.
  const Case cases[] = {
      {"http://localhost:8787/api/auth/me", &kDevelopment, ok},
      {"http://127.0.0.1:8787/api/terminal/x?q=1", &kDevelopment, ok},
      {"http://localhost/api/auth/me", &kDevelopment, s::kOriginNotAllowed},
      {"http://localhost:80/api/auth/me", &kDevelopment, s::kOriginNotAllowed},
      {"http://localhost:8788/api/auth/me", &kDevelopment, s::kOriginNotAllowed},
      {"https://localhost:8787/api/auth/me", &kDevelopment, s::kOriginNotAllowed},
      {"http://[::1]:8787/api/auth/me", &kDevelopment, s::kOriginNotAllowed},
      // Plain http reaches this machine only when the service itself is the development one.
      {"http://localhost:8787/api/auth/me", &kHosted, s::kOriginNotAllowed},
      {"https://svc.example.test/api/auth/me", &kHosted, ok},
      {"https://other.example.test:443/api/auth/me", &kHosted, ok},
      {"https://svc.example.test:8443/api/auth/me", &kHosted, s::kOriginNotAllowed},
      // The hosting domain needs a dot in front: neither the apex nor a look-alike.
      {"https://example.test/api/auth/me", &kHosted, s::kOriginNotAllowed},
      {"https://evil-example.test/api/auth/me", &kHosted, s::kOriginNotAllowed},
      {"https://svc.example.test.evil.org/api/auth/me", &kHosted, s::kOriginNotAllowed},
      {"ftp://svc.example.test/api/auth/me", &kHosted, s::kOriginNotAllowed},
      // URL shape.
      {"not a url", &kDevelopment, s::kUrlInvalid},
      {"/api/auth/me", &kDevelopment, s::kUrlInvalid},
      {"http://user@localhost:8787/api/auth/me", &kDevelopment, s::kUrlInvalid},
      {"http://:pw@localhost:8787/api/auth/me", &kDevelopment, s::kUrlInvalid},
      {"http://localhost:8787/api/auth/me#top", &kDevelopment, s::kUrlInvalid},
      {"foo:/api/auth/me", &kDevelopment, s::kUrlInvalid},
      // API routes only.
      {"http://localhost:8787/api", &kDevelopment, s::kOnlyApiRoutes},
      {"http://localhost:8787/API/auth/me", &kDevelopment, s::kOnlyApiRoutes},
      {"http://localhost:8787/apix/auth", &kDevelopment, s::kOnlyApiRoutes},
      {"http://localhost:8787/api/", &kDevelopment, ok},
      // Sign-in routes belong to the native side, however they are spelled.
      {"http://localhost:8787/api/auth/oidc/native/start", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/AUTH/OIDC/start", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/auth/%6fidc/start", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/auth/%6Fidc", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/auth/oidcx", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/auth/google/native/complete", &kDevelopment,
       s::kSignInOwnedByNative},
      {"http://localhost:8787/api/auth%2Fgoogle", &kDevelopment, s::kSignInOwnedByNative},
      {"http://localhost:8787/api/authx/oidc", &kDevelopment, ok},
      // Whole segments: empty and dot segments cannot line a route up with a guard.
      {"http://localhost:8787/api//auth/oidc/native/start", &kDevelopment, s::kInvalidApiPath},
      {"http://localhost:8787/api/%2Fauth/oidc", &kDevelopment, s::kInvalidApiPath},
      {"http://localhost:8787/api/x/%2e/auth", &kDevelopment, ok},  // the parser drops "%2e"
      {"http://localhost:8787/api/x%2F%2E%2E/auth/oidc", &kDevelopment, s::kInvalidApiPath},
      {"http://localhost:8787/api/terminal/", &kDevelopment, ok},
      // Broken escapes.
      {"http://localhost:8787/api/a%zz", &kDevelopment, s::kInvalidApiPath},
      {"http://localhost:8787/api/a%", &kDevelopment, s::kInvalidApiPath},
      {"http://localhost:8787/api/a%4", &kDevelopment, s::kInvalidApiPath},
  };
  // The URL is printed with a failure, since the rows share one assertion and several expect the
  // same sentence.
  for (const auto& c : cases)
    EXPECT_EQ(verdict(desktop_api::allowed_api_url(c.url, *c.config)), c.expected) << c.url;
}

TEST(NativeOidcOrigin, BareOriginsOnly) {
  struct Case {
    std::string_view base;
    const ServiceConfig* config;
    std::string_view expected;  // the origin, or the sentence
  };
  // The text itself must already be a bare origin. An upper-case host or an explicit :443 names
  // the same origin once parsed, yet is refused. Trailing slashes are the exception: they are
  // removed, even two of them, and the result comes back without them. A path, query or user name
  // is refused.
  const Case cases[] = {
      {"http://localhost:8787", &kDevelopment, "http://localhost:8787"},
      {"http://localhost:8787//", &kDevelopment, "http://localhost:8787"},
      {"https://svc.example.test", &kHosted, "https://svc.example.test"},
      {"https://svc.example.test/", &kHosted, "https://svc.example.test"},
      {"https://svc.example.test/v1", &kHosted, s::kOidcOriginInvalid},
      {"https://SVC.example.test", &kHosted, s::kOidcOriginInvalid},
      {"https://svc.example.test:443", &kHosted, s::kOidcOriginInvalid},
      {"https://svc.example.test?x", &kHosted, s::kOidcOriginInvalid},
      {"https://u@svc.example.test", &kHosted, s::kOidcOriginInvalid},
      {"nonsense", &kHosted, s::kOidcOriginInvalid},
      // A bare origin the allow-list refuses gives the allow-list's sentence.
      {"https://svc.other.test", &kHosted, s::kOriginNotAllowed},
      {"http://localhost:8787", &kHosted, s::kOriginNotAllowed},
  };
  for (const auto& c : cases) {
    const auto origin = desktop_api::native_oidc_origin(c.base, *c.config);
    // The origin and the sentence share one column, so a row shows either the exact text returned
    // or the reason for refusal.
    EXPECT_EQ(origin ? *origin : origin.error(), c.expected) << c.base;
  }
}

TEST(ServiceConfig, BlankBaseFallsBackToDevelopment) {
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's arguments
  // at the comma inside the braces. A base of two spaces counts as blank.
  EXPECT_EQ((ServiceConfig{"  ", ""}.effective_base_url()), "http://localhost:8787");
  // Surrounding spaces are trimmed from a base that is otherwise used as given.
  EXPECT_EQ((ServiceConfig{" https://a.example.test ", ""}.effective_base_url()),
            "https://a.example.test");
  EXPECT_TRUE((ServiceConfig{"", ""}.development()));
  // Development is recognised by the address, whether it comes from the blank default or is
  // written out with 127.0.0.1.
  EXPECT_TRUE((ServiceConfig{"http://127.0.0.1:8787", ""}.development()));
  EXPECT_FALSE((ServiceConfig{"https://a.example.test", ""}.development()));
  // The origin is derived from the effective base, so the blank configuration still yields a
  // usable one.
  EXPECT_EQ(desktop_api::service_origin(kDevelopment).value(), "http://localhost:8787");
}

TEST(ManagedHeaders, AnyLetterCase) {
  // These names are managed by the client itself, so the match must hold for each spelling a page
  // might use.
  for (auto name : {"connection", "Content-Length", "COOKIE", "host", "Origin", "referer",
                    "Set-Cookie", "transfer-encoding"})
    EXPECT_TRUE(desktop_api::is_managed_header(name)) << name;
  // The whole name has to match: "x-cookie" and "cookies" merely contain a managed name, and an
  // empty name matches nothing.
  for (auto name : {"content-type", "accept", "x-cookie", "cookies", "authorization", ""})
    EXPECT_FALSE(desktop_api::is_managed_header(name)) << name;
}

TEST(ResponseHeaders, FilteredLowerCasedAndJoined) {
  // Values are filtered by their bytes: a tab is kept, while the control byte 0x01 and the
  // non-ASCII bytes of X-Latin remove the header. An empty value is no reason to drop one.
  const desktop_api::HeaderList in = {
      {"Vary", "1"},
      {"Set-Cookie", "a=b"},
      {"Content-Type", "text/plain"},
      {"vary", "2"},
      {"X-Latin", "caf\xc3\xa9"},
      {"X-Tab", "a\tb"},
      {"set-cookie", "c=d"},
      {"X-Ctl", std::string("a\x01", 2)},
      {"X-Empty", ""},
  };
  // A repeated name keeps the place of its first appearance, so "vary" stays in front of
  // "content-type" although its second value arrived later. Values are joined in order of arrival.
  const desktop_api::HeaderList expected = {
      {"vary", "1, 2"}, {"content-type", "text/plain"}, {"x-tab", "a\tb"}, {"x-empty", ""}};
  EXPECT_EQ(desktop_api::response_headers(in), expected);
}

TEST(SessionCookieFromSetCookie, Outcomes) {
  using Kind = desktop_api::SessionCookie::Kind;
  struct Case {
    std::string_view value;
    Kind kind;
    // Filled only for Kind::pair; the other two outcomes leave it empty.
    std::string_view pair;
  };
  // Only the part before the first semicolon is examined, so a session cookie placed after one is
  // not found. The name matches in any case and is returned in lower case. The value starts after
  // the first "=", so "a=b" survives whole. An empty value means cleared, with or without Max-Age,
  // whereas a name with no "=" is not a session cookie at all.
  const Case cases[] = {
      {"Brindlevault_Session=abc; Path=/", Kind::pair, "brindlevault_session=abc"},
      {"  brindlevault_session=a=b ; HttpOnly", Kind::pair, "brindlevault_session=a=b"},
      {"brindlevault_session=; Max-Age=0", Kind::cleared, ""},
      {"brindlevault_session=", Kind::cleared, ""},
      {"other=abc", Kind::not_session, ""},
      {"brindlevault_session", Kind::not_session, ""},
      {"brindlevault_sessions=abc", Kind::not_session, ""},
      {"; brindlevault_session=abc", Kind::not_session, ""},
      {"", Kind::not_session, ""},
  };
  for (const auto& c : cases) {
    const auto found = desktop_api::session_cookie_from_set_cookie(c.value);
    EXPECT_EQ(found.kind, c.kind) << c.value;
    // The view is built from data and size, so the comparison covers the full length of the pair
    // and does not stop at a zero byte.
    EXPECT_EQ(std::string_view(found.pair.data(), found.pair.size()), c.pair) << c.value;
  }
}

TEST(RendererProviderPath, LocalConsumptionRoutesRefused) {
  const std::string base = "http://localhost:8787/api/terminal/tenants/t/workspaces/w";
  struct Case {
    std::string path;
    std::string_view expected;
  };
  const std::string ok = "ok";
  // The last segment is compared whole and in any case: "LOCAL-RESULT-POLICY" is refused, while
  // "consumed" and "policy" pass. An encoded slash counts as a separator, so "ID%2Fconsume" is the
  // same route as "ID/consume". An empty segment or a broken escape gives the path sentence
  // instead.
  const Case cases[] = {
      {"/providers/consents/ID/consume", s::kLocalAnalysisOwned},
      {"/providers/consents/ID/LOCAL-RESULT-POLICY", s::kLocalAnalysisOwned},
      {"/providers/consents/ID/local-retained-state", s::kLocalAnalysisOwned},
      {"/providers/consents/ID%2Fconsume", s::kLocalAnalysisOwned},
      {"/providers/consents/ID/revoke", ok},
      {"/providers/consents/ID/policy", ok},
      {"/providers/consents/ID/consumed", ok},
      {"/providers/consent/ID/consume", ok},
      {"/providers/consents", ok},
      {"/providers//consents/ID/consume", s::kInvalidApiPath},
      {"/providers/consents/ID/%zz", s::kInvalidApiPath},
  };
  for (const auto& c : cases) {
    // Parsing has to succeed even for "%zz", so the refusal in that row comes from the validator
    // and not from the URL parser.
    const auto url = core::url::Url::parse(base + c.path).value();
    const auto result = desktop_api::validate_renderer_provider_path(url);
    EXPECT_EQ(result ? ok : result.error(), c.expected) << c.path;
  }
}

// A body of exactly `size` bytes in compact JSON, padded through the signature.
Value consent_body(std::string_view consent_id, std::size_t size = 0) {
  // The smallest valid body, with an empty signature; the tests change one thing at a time from
  // here.
  Value body = json(R"({"intent":{"kind":"provider_consent","tenant_id":"t1","workspace_id":"w1"},
                        "signature":""})");
  // Creating a consent sends no id, while revoking one or asking for its policy names it in both
  // route and body.
  if (!consent_id.empty()) body["intent"]["consent_id"] = consent_id;
  if (size) {
    // The length is measured with the signature still empty, and each "a" then adds exactly one
    // byte because it needs no escaping. Without an id the base is 90 bytes, so a size of 65,536
    // gets 65,446 letters. A nonzero size must be at least the base, or the unsigned subtraction
    // wraps.
    const std::size_t base = core::json::write(body).size();
    body["signature"] = std::string(size - base, 'a');
  }
  return body;
}

TEST(ProviderConsentRequest, RoutesAndBodies) {
  const std::string scope = "/api/terminal/tenants/t1/workspaces/w1";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string route;
    Value body;
    bool accepted;
  };
  // Four bodies that each break one rule: an additional top-level key, the wrong kind, a signature
  // that is not a string, and a tenant that differs from the route only in case.
  Value extra = consent_body("");
  extra["timestamp"] = 1;
  Value wrong_kind = consent_body("");
  wrong_kind["intent"]["kind"] = "provider_policy";
  Value number_signature = consent_body("");
  number_signature["signature"] = 1;
  Value other_tenant = consent_body("");
  other_tenant["intent"]["tenant_id"] = "T1";
  // The body must agree with the route: revoking needs the id in both places. An upper-case id is
  // refused even when the two match, so the spelling is checked as well as the equality. The
  // 129-character tenant is one over the limit shown in ScopeIds, and the last two rows sit on
  // either side of the body limit of 65,536 bytes.
  const Case cases[] = {
      {scope + "/providers/consents", consent_body(""), true},
      {scope + "/providers/consents/" + id + "/revoke", consent_body(id), true},
      {scope + "/providers/consents/", consent_body(""), false},
      {scope + "/providers/consents/" + id + "/revoke", consent_body(""), false},
      {scope + "/providers/consents/0F8FAD5B-D9CB-469F-A165-70867728950E/revoke",
       consent_body("0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
      {scope + "/providers/consents/" + id + "/cancel", consent_body(id), false},
      {scope + "/providers/consents", extra, false},
      {scope + "/providers/consents", wrong_kind, false},
      {scope + "/providers/consents", number_signature, false},
      {scope + "/providers/consents", other_tenant, false},
      {scope + "/providers/consents", json("[]"), false},
      {"/api/terminal/tenants/../workspaces/w1/providers/consents", consent_body(""), false},
      {"/api/terminal/tenants/" + std::string(129, 't') + "/workspaces/w1/providers/consents",
       consent_body(""), false},
      {scope + "/providers/consents", consent_body("", 65'536), true},
      {scope + "/providers/consents", consent_body("", 65'537), false},
  };
  for (const auto& c : cases) {
    const auto result = desktop_api::validate_provider_consent_request(c.route, c.body);
    // The body is cut to 120 characters in the message, since two rows carry more than 65,000.
    EXPECT_EQ(result.has_value(), c.accepted)
        << c.route << " " << core::json::write(c.body).substr(0, 120);
    if (!result) {
      // One sentence serves each refusal, so the caller is not told which rule failed.
      EXPECT_EQ(result.error(), s::kInvalidConsentRequest);
    }
  }
}

TEST(ProviderPolicyRequest, IsTheConsentRouteEndingInPolicy) {
  const std::string scope = "/api/terminal/tenants/t1/workspaces/w1/providers/consents/";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_TRUE(
      desktop_api::validate_provider_policy_request(scope + id + "/policy", consent_body(id)));
  // A wrong last segment is caught by the policy check itself and gives the policy sentence.
  EXPECT_EQ(
      desktop_api::validate_provider_policy_request(scope + id + "/policies", consent_body(id))
          .error(),
      s::kInvalidPolicyRequest);
  // Here the ending is right but the consent id in front of it is missing, so the refusal carries
  // the consent sentence, not the policy one.
  EXPECT_EQ(
      desktop_api::validate_provider_policy_request(
          "/api/terminal/tenants/t1/workspaces/w1/providers/consents/policy", consent_body(id))
          .error(),
      s::kInvalidConsentRequest);
}

TEST(RunbookAuditResponse, StatusTable) {
  // The shared end of most bodies, including the closing brace. Each row puts its own status, and
  // sometimes a receipt, in front of it.
  const std::string tail =
      R"("schema_version":1,"kind":"runbook_device_audit_acknowledgement","execution_retry_authorized":false})";
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string expected;  // "ok" or the sentence
  };
  // HTTP status and body status must form a known pair: 201 with accepted, 200 with duplicate, 409
  // with quarantined. "accepted" under 200 is therefore denied, and the sentence quotes the HTTP
  // status. A receipt may be null but not an object, the retry flag must be present, and a version
  // of 1.0 does not count as the integer 1. The oversized body of spaces is not JSON either, yet
  // it gets the capacity sentence, so size is judged before parsing.
  const Case cases[] = {
      {201, R"({"status":"accepted",)" + tail, "ok"},
      {200, R"({"status":"duplicate",)" + tail, "ok"},
      {409, R"({"status":"quarantined",)" + tail, "ok"},
      {409, R"({"status":"quarantined","receipt":null,)" + tail, "ok"},
      {409, R"({"status":"quarantined","receipt":{},)" + tail,
       "Runbook audit metadata request denied (409)."},
      {200, R"({"status":"accepted",)" + tail, "Runbook audit metadata request denied (200)."},
      {202, R"({"status":"accepted",)" + tail, "Runbook audit metadata request denied (202)."},
      {200,
       R"({"status":"duplicate","schema_version":1,"kind":"runbook_device_audit_acknowledgement"})",
       "Runbook audit metadata request denied (200)."},
      {200,
       R"({"status":"duplicate","schema_version":1.0,"kind":"runbook_device_audit_acknowledgement","execution_retry_authorized":false})",
       "Runbook audit metadata request denied (200)."},
      {201, "not json", std::string(s::kRunbookAuditInvalid)},
      {201, std::string(65'537, ' '), std::string(s::kRunbookAuditCapacity)},
  };
  for (const auto& c : cases) {
    const auto result = desktop_api::checked_runbook_audit_response(c.status, c.body);
    EXPECT_EQ(result ? std::string("ok") : result.error(), c.expected) << c.body.substr(0, 80);
  }
}

// A valid page request that each case alters. The sequences 2 and 1 satisfy the rule that "after"
// lies below the snapshot, and the digest has 64 lower-case characters.
Value page_body() {
  return json(R"({"stream":"device_observations","schema_version":1,"snapshot_sequence":2,
                  "after_sequence":1,"trust_versions":1,"snapshot_digest":")" +
              std::string(64, 'a') + "\"}");
}

TEST(AuditArchiveRequest, RouteAndBodyShapes) {
  const std::string scope = "/api/terminal/tenants/t1/workspaces/w1";
  const std::string snapshot = scope + "/audit/archive-snapshot";
  const std::string page = scope + "/audit/archive-page";
  // Takes the body by value, so the shared snapshot body is never changed. Calls can be nested to
  // replace two fields that depend on each other.
  const auto with = [](Value body, std::string_view key, Value v) {
    body[std::string(key)] = std::move(v);
    return body;
  };
  const Value snap = json(R"({"stream":"server_intents","schema_version":1})");
  struct Case {
    std::string route;
    Value body;
    bool accepted;
  };
  // The bounds are tested from both sides: a snapshot sequence of 1 to 65,536, and 1 to 32 trust
  // versions. after_sequence may be 0 but must stay below the snapshot sequence, so 2 against 2 is
  // refused while 0 against 1 passes. Where the snapshot drops to 1, "after" is lowered as well,
  // to keep the other rule satisfied. The digest needs exactly 64 characters in lower case.
  const Case cases[] = {
      {snapshot, snap, true},
      {snapshot + "/", snap, false},
      {snapshot, with(snap, "extra", 1), false},
      {snapshot, with(snap, "schema_version", json("1.0")), false},
      {snapshot, with(snap, "schema_version", "1"), false},
      {snapshot, with(snap, "stream", "other"), false},
      {scope + "/audit/archive", snap, false},
      {page, page_body(), true},
      {page, with(page_body(), "extra", 1), false},
      {page, with(with(page_body(), "snapshot_sequence", 65'536), "after_sequence", 0), true},
      {page, with(page_body(), "snapshot_sequence", 65'537), false},
      {page, with(page_body(), "snapshot_sequence", 0), false},
      {page, with(page_body(), "after_sequence", 2), false},
      {page, with(with(page_body(), "snapshot_sequence", 1), "after_sequence", 0), true},
      {page, with(page_body(), "after_sequence", -1), false},
      {page, with(page_body(), "trust_versions", 32), true},
      {page, with(page_body(), "trust_versions", 33), false},
      {page, with(page_body(), "trust_versions", 0), false},
      {page, with(page_body(), "snapshot_digest", std::string(64, 'A')), false},
      {page, with(page_body(), "snapshot_digest", std::string(63, 'a')), false},
      {page, with(page_body(), "snapshot_digest", std::string(65, 'a')), false},
      {"/api/terminal/tenants/" + std::string(129, 't') + "/workspaces/w1/audit/archive-page",
       page_body(), false},
      {"/api/terminal/tenants/t 1/workspaces/w1/audit/archive-page", page_body(), false},
  };
  for (const auto& c : cases) {
    const auto result = desktop_api::check_audit_archive_request(c.route, c.body);
    // Route and body are both printed, because many rows share a route and differ in a single
    // field.
    EXPECT_EQ(result.has_value(), c.accepted) << c.route << " " << core::json::write(c.body);
    if (!result) {
      EXPECT_EQ(result.error(), s::kInvalidAuditArchive);
    }
  }
}

TEST(AuditExportRequest, RouteAndBodyShapes) {
  const std::string route = "/api/terminal/tenants/t1/workspaces/w1/audit/verifier-export";
  // Takes the version as a JSON value and not as a number, so a case can pass 1.0, which has to be
  // told apart from 1.
  const auto body = [](Value stream, Value schema) {
    Value b = Value::object();
    b["stream"] = std::move(stream);
    b["schema_version"] = std::move(schema);
    return b;
  };
  struct Case {
    std::string route;
    Value body;
    bool accepted;
  };
  Value extra = body("server_intents", 1);
  extra["note"] = 1;
  // Only two stream names are accepted here; the runbook stream is refused although its name ends
  // like a valid one. The route must match to the end, so a trailing slash or the neighbouring
  // archive route fails with a body that is otherwise valid.
  const Case cases[] = {
      {route, body("server_intents", 1), true},
      {route, body("device_observations", 1), true},
      {route, body("runbook_device_observations", 1), false},
      {route, body("server_intents", 2), false},
      {route, body("server_intents", json("1.0")), false},
      {route, extra, false},
      {route + "/", body("server_intents", 1), false},
      {"/api/terminal/tenants/t1/workspaces/w1/audit/archive-snapshot", body("server_intents", 1),
       false},
      {"/api/terminal/tenants/t 1/workspaces/w1/audit/verifier-export", body("server_intents", 1),
       false},
  };
  for (const auto& c : cases) {
    const auto result = desktop_api::check_audit_export_request(c.route, c.body);
    EXPECT_EQ(result.has_value(), c.accepted) << c.route << " " << core::json::write(c.body);
    if (!result) {
      EXPECT_EQ(result.error(), s::kInvalidAuditExport);
    }
  }
}

TEST(CommandRequest, RouteAndBodyShapes) {
  const std::string grants = "/api/terminal/tenants/t1/workspaces/w1/command-grants";
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // The tenant can be varied to disagree with the route. The additional "x" inside "request" is in
  // the accepted bodies too, so unknown fields are tolerated there.
  const auto body = [](std::string_view kind, std::string_view tenant = "t1") {
    Value v = Value::object();
    v["request"] = {{"kind", kind}, {"tenant_id", tenant}, {"workspace_id", "w1"}, {"x", 1}};
    v["signature"] = "sig";
    return v;
  };
  // An additional key beside "request" and "signature" is refused, in contrast to one inside
  // "request".
  Value three = body("command_grant_request");
  three["extra"] = true;
  // The signature key is present but null, which does not count as a signature.
  Value unsigned_body = body("command_grant_request");
  unsigned_body["signature"] = nullptr;
  struct Case {
    std::string route;
    Value body;
    bool accepted;
  };
  // Each route takes its own kind: the grants route a grant request, the consume route a consume
  // request, and swapping them fails. The id has a single accepted spelling, lower case with
  // hyphens; upper case, braces or missing hyphens are refused. A tenant of "T1" does not match
  // the route's "t1".
  const Case cases[] = {
      {grants, body("command_grant_request"), true},
      {grants + "/" + id + "/consume", body("command_consume_request"), true},
      {grants, body("command_consume_request"), false},
      {grants + "/" + id + "/consume", body("command_grant_request"), false},
      {grants + "/", body("command_grant_request"), false},
      {grants + "/" + id, body("command_grant_request"), false},
      {grants + "/0F8FAD5B-D9CB-469F-A165-70867728950E/consume", body("command_consume_request"),
       false},
      {grants + "/{" + id + "}/consume", body("command_consume_request"), false},
      {grants + "/0f8fad5bd9cb469fa16570867728950e/consume", body("command_consume_request"),
       false},
      {grants, body("command_grant_request", "T1"), false},
      {grants, three, false},
      {grants, unsigned_body, false},
      {"/api/terminal/tenants/t1/workspaces/w1", body("command_grant_request"), false},
  };
  for (const auto& c : cases) {
    const auto result = desktop_api::check_command_request(c.route, c.body);
    EXPECT_EQ(result.has_value(), c.accepted) << c.route << " " << core::json::write(c.body);
    if (!result) {
      EXPECT_EQ(result.error(), s::kInvalidCommandProof);
    }
  }
}

TEST(ScopeIds, CharactersLengthAndDots) {
  // Letters of either case, digits, hyphen, dot, underscore and colon all appear here, and 128
  // characters is the longest id allowed.
  const std::string accepted[] = {"t", "Tenant-1.a_b:c", std::string(128, 'x')};
  // A dot is fine inside an id, but an id made of dots alone is not, since "." and ".." would act
  // as path steps in a route. An escaped slash is refused for its percent sign, without being
  // decoded.
  const std::string refused[] = {
      "", ".", "..", "...", "a/b", "a b", "a%2F", "é", std::string(129, 'x')};
  for (const auto& id : accepted) EXPECT_TRUE(desktop_api::is_scope_id(id)) << id;
  for (const auto& id : refused) EXPECT_FALSE(desktop_api::is_scope_id(id)) << id;
}

}  // namespace
