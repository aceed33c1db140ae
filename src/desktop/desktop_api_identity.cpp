// Native identity requests: the organization and Google sign-in routes of the hosted service,
// each call one exchange on a connection of its own.
#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "core/json.h"
#include "core/utf8.h"
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace s = sentences;

namespace {

using core::ascii::lowered;

// Checked by valid_operation before a connection is made: a body of 8192 bytes is accepted and one
// of 8193 refused.
constexpr std::size_t kMaxRequestBody = 8'192;
constexpr std::uint64_t kMaxReplyBody = 65'536;
// Google error bodies are read only to find one error code, so they get a much smaller limit than
// replies.
constexpr std::uint64_t kMaxGoogleErrorBody = 4'096;
constexpr std::size_t kMaxCookiePair = 4'096;

constexpr std::string_view kUnreachable =
    "Organization sign-in is unreachable. Try again or use your password.";
constexpr std::string_view kTooMany =
    "Too many sign-in attempts. Wait a few minutes and try again.";
constexpr std::string_view kOidcUnavailable =
    "Organization sign-in is unavailable. You can use your password.";
constexpr std::string_view kOidcUnverified =
    "Organization sign-in could not be verified. Check your linked identity and try again.";
constexpr std::string_view kInterrupted = "Organization sign-in response interrupted.";
constexpr std::string_view kExceedsLimit = "Organization sign-in response exceeds limit.";
constexpr std::string_view kClientUnavailable = "Organization sign-in is unavailable.";
// narrowed_to_google recognises the Google sentences by their text. A new one that should reach
// the caller must be added to its list too.
constexpr std::string_view kGoogleUnavailable =
    "Google sign-in is unavailable. Check your connection and try again.";
constexpr std::string_view kGoogleUnverified =
    "Google sign-in could not be verified. Try again or check your linked identity in Account "
    "security after your existing sign-in.";
constexpr std::string_view kGoogleAccountMissing =
    "No account is linked to this Google identity. Choose Create account to get started, or use "
    "your existing sign-in and link Google in Account security.";

// Stricter than the request header check in the executor: bytes from 0x80 up are refused here as
// well.
bool printable_or_tab(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7e);
  });
}

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept, so "a;b;" gives "a", "b" and "", and an empty text gives one empty piece.
// The pieces are views into the text and must not outlive it.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const auto at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// The operation becomes the last segment of the request path, so only these four words may pass. A
// body decides the method later: "status" must have none and goes out as GET, while the others
// need one, even if empty, and go out as POST.
bool valid_operation(std::string_view operation, const std::optional<core::SecretString>& body) {
  if (operation == "status") return !body;
  if (operation == "start" || operation == "complete" || operation == "unlink")
    return body && body->size() <= kMaxRequestBody;
  return false;
}

// The Content-Type of a JSON answer: visible ASCII, and exactly "application/json" before the
// first ";".
bool json_content_type(const desktop_http::Head& head) {
  const auto values = head.values("content-type");
  if (values.empty() || !printable_or_tab(values.front())) return false;
  const auto value = values.front();
  // Without a ";" find returns npos and the whole value is compared. "application/json;
  // charset=utf-8" passes; "Application/JSON" and "application/json ;" do not, as neither case nor
  // spaces are adjusted.
  return value.substr(0, value.find(';')) == "application/json";
}

// The session cookie a completed sign-in issues: exactly one Set-Cookie, for the session
// cookie, on "complete", at most 4 KiB of visible characters, HttpOnly, Secure, SameSite=Lax
// and Path=/. An answer that breaks any of these is invalid as a whole.
core::Result<std::optional<core::SecretString>> issued_cookie(const desktop_http::Head& head,
                                                              std::string_view operation) {
  const auto values = head.values("set-cookie");
  // No cookie at all is a valid answer for any operation, and differs from an invalid one: success
  // with an empty optional.
  if (values.empty()) return std::optional<core::SecretString>();
  const auto invalid = [] { return core::fail(std::string(s::kOidcResponseInvalid)); };
  if (values.size() > 1 || !printable_or_tab(values.front())) return invalid();
  const std::string_view value = values.front();
  SessionCookie cookie = session_cookie_from_set_cookie(value);
  if (cookie.kind != SessionCookie::Kind::pair || operation != "complete") return invalid();
  // This view looks into cookie.pair, which is moved out only in the last line, after the checks
  // are done.
  const std::string_view pair(cookie.pair.data(), cookie.pair.size());
  // Space is refused along with control characters. No cast is needed, since a byte from 0x80 up
  // fails one of the two comparisons whether char is signed or not.
  if (pair.size() > kMaxCookiePair ||
      !std::ranges::all_of(pair, [](char c) { return c >= 0x21 && c <= 0x7e; }))
    return invalid();
  bool http_only = false, secure = false, same_site = false, root_path = false;
  // Order and letter case do not matter, so "path=/; SECURE" counts for two of the four. Only the
  // ends of a piece are trimmed: "SameSite = Lax" does not match. Other attributes are passed
  // over.
  for (auto piece : split_at(value, ';')) {
    const std::string attribute = lowered(trim(piece));
    http_only |= attribute == "httponly";
    secure |= attribute == "secure";
    same_site |= attribute == "samesite=lax";
    root_path |= attribute == "path=/";
  }
  if (!(http_only && secure && same_site && root_path)) return invalid();
  return std::optional<core::SecretString>(std::move(cookie.pair));
}

// What the body is for, settled by on_head: with sentence the status alone decides and no body is
// read, reply collects the JSON answer, and google_error collects a short error body to look up
// its code.
enum class Mode { sentence, reply, google_error };

// Turns the head into either a fixed sentence, which stops the exchange, or a mode that lets the
// body in. native_identity_request_at reads failure, mode, cookie and body once perform has
// returned.
class IdentityExchange final : public desktop_http::Handler {
 public:
  IdentityExchange(std::string_view operation, bool google)
      : operation_(operation), google_(google) {}

  std::optional<std::string> failure;
  std::optional<core::SecretString> cookie;
  core::SecretBytes body;
  Mode mode = Mode::sentence;

  desktop_http::Step on_head(const desktop_http::Head& head) override {
    // Only 200 can carry a reply. Type, declared length and cookie must all be valid before a byte
    // of the body is accepted.
    if (head.status == 200) {
      if (!json_content_type(head)) return stop(s::kOidcResponseInvalid);
      if (head.content_length && *head.content_length > kMaxReplyBody)
        return stop(s::kOidcResponseInvalid);
      auto issued = issued_cookie(head, operation_);
      if (!issued) return stop(issued.error());
      cookie = std::move(*issued);
      mode = Mode::reply;
      return desktop_http::Step::proceed;
    }
    // Another success status is outside what these routes may answer, so it counts as an invalid
    // response, not as a refused sign-in.
    if (head.status > 200 && head.status <= 299) return stop(s::kOidcResponseInvalid);
    if (head.status == 429) return stop(kTooMany);
    if (head.status == 503) return stop(google_ ? kGoogleUnavailable : kOidcUnavailable);
    // For the organization routes every remaining status ends in the same sentence; only Google
    // sign-in looks further.
    if (!google_) return stop(kOidcUnverified);
    // Only a 403 on "complete" is read for its error code. A wrong type or an oversized declared
    // length falls through to the general sentence.
    if (head.status == 403 && operation_ == "complete" && json_content_type(head) &&
        (!head.content_length || *head.content_length <= kMaxGoogleErrorBody)) {
      mode = Mode::google_error;
      return desktop_http::Step::proceed;
    }
    return stop(kGoogleUnverified);
  }

  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    // Every path through on_head that lets the body in has set the mode to reply or google_error,
    // so two limits are enough.
    const std::uint64_t limit = mode == Mode::reply ? kMaxReplyBody : kMaxGoogleErrorBody;
    // The body never exceeds the limit, so the subtraction cannot wrap. With 65,000 bytes of a
    // reply held, 536 more fit and 537 stop the exchange.
    if (chunk.size() > limit - body.size())
      return stop(mode == Mode::reply ? kExceedsLimit : kGoogleUnverified);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return desktop_http::Step::proceed;
  }

 private:
  desktop_http::Step stop(std::string_view sentence) {
    failure = std::string(sentence);
    return desktop_http::Step::stop;
  }

  // A view, not a copy: the caller's operation text has to outlive the exchange.
  std::string_view operation_;
  bool google_;
};

// The shared request code can fail with organization wording, such as kInterrupted or
// kUnreachable. Any error outside the four kept sentences becomes kGoogleUnverified, so a Google
// sign-in never shows it.
core::Result<NativeOidcReply> narrowed_to_google(core::Result<NativeOidcReply> result) {
  if (result) return result;
  static constexpr std::array<std::string_view, 4> kKept = {
      kTooMany, kGoogleUnavailable, kGoogleUnverified, kGoogleAccountMissing};
  if (std::ranges::find(kKept, result.error()) != kKept.end()) return result;
  return core::fail(std::string(kGoogleUnverified));
}

}  // namespace

core::Result<NativeOidcReply> DesktopApiClient::native_oidc_request(
    std::string_view origin, std::string_view operation, std::optional<core::SecretString> body,
    const core::CancelFlag* cancel) {
  // The operation is checked before it is joined into the URL below.
  if (!valid_operation(operation, body))
    return core::fail("Invalid native organization sign-in operation.");
  const std::string normalized = QS_TRY(native_oidc_origin(origin, options_.config));
  auto url = core::url::Url::parse(normalized + "/api/auth/oidc/native/" + std::string(operation));
  if (!url) return core::fail("Invalid native organization sign-in origin.");
  return native_identity_request_at(*url, operation, std::move(body), false, cancel);
}

core::Result<NativeOidcReply> DesktopApiClient::native_google_request(
    std::string_view origin, std::string_view operation, std::optional<core::SecretString> body,
    const core::CancelFlag* cancel) {
  if (!valid_operation(operation, body)) return core::fail("Invalid Google sign-in operation.");
  // Not passed on with QS_TRY, because the error would then carry the organization wording.
  // Failures up to the URL parse return their own text and do not go through narrowed_to_google.
  const auto normalized = native_oidc_origin(origin, options_.config);
  if (!normalized) return core::fail("Google sign-in API origin invalid.");
  auto url =
      core::url::Url::parse(*normalized + "/api/auth/google/native/" + std::string(operation));
  if (!url) return core::fail("Invalid Google API origin.");
  return narrowed_to_google(
      native_identity_request_at(*url, operation, std::move(body), true, cancel));
}

// Shared by both sign-in kinds; the google flag changes only how the answer is judged. Callers
// must have validated the operation and its body.
core::Result<NativeOidcReply> DesktopApiClient::native_identity_request_at(
    const core::url::Url& url, std::string_view operation, std::optional<core::SecretString> body,
    bool google, const core::CancelFlag* cancel) {
  // A client of its own for each call, apart from the http_ that ordinary requests use.
  auto client = desktop_http::Client::create(options_.http);
  if (!client) return core::fail(std::string(kClientUnavailable));

  desktop_http::Request request;
  // Has to be decided while body still holds its value, as it is reset once copied into the
  // request.
  request.method = body ? "POST" : "GET";
  request.url = url.href();
  request.use_proxy = false;
  request.fresh_connection = true;
  request.connect_limit = options_.identity_connect_limit;
  request.time_limit = options_.identity_time_limit;
  request.headers.emplace_back("Accept", core::SecretString("application/json"));
  auto cookie = QS_TRY(session_cookie());
  // The session cookie only ever goes to the service's own origin.
  const auto origin = service_origin(options_.config);
  // If the service origin cannot be determined the request goes out without the cookie instead of
  // failing, unlike in execute_url_bounded.
  if (cookie && origin && !url.origin().is_opaque() && url.origin().serialize() == *origin)
    request.headers.emplace_back("Cookie", std::move(*cookie));
  if (body) {
    request.headers.emplace_back("Content-Type", core::SecretString("application/json"));
    request.body = core::SecretBytes(body->begin(), body->end());
    body.reset();  // wiped as soon as the request holds its own copy
  }

  IdentityExchange exchange(operation, google);
  const auto sent = (*client)->perform(request, exchange, cancel);
  switch (sent.outcome) {
    case desktop_http::Outcome::complete:
      break;
    case desktop_http::Outcome::failed_to_send:
      return core::fail(std::string(kUnreachable));
    case desktop_http::Outcome::failed_to_read:
      // A broken-off error body cannot name its code, so the general Google sentence stands in for
      // it.
      if (exchange.mode == Mode::google_error) return core::fail(std::string(kGoogleUnverified));
      return core::fail(std::string(kInterrupted));
    case desktop_http::Outcome::stopped:
      // Without a failure sentence the handler did not stop the exchange itself, and the caller
      // gets the unreachable wording.
      if (exchange.failure) return core::fail(std::move(*exchange.failure));
      return core::fail(std::string(kUnreachable));
  }
  const std::string_view text(reinterpret_cast<const char*>(exchange.body.data()),
                              exchange.body.size());
  // Only an object whose "error" is exactly "google_account_missing" earns the specific advice.
  // Malformed JSON, another shape or another code all end in the general sentence.
  if (exchange.mode == Mode::google_error) {
    auto value = core::json::parse(text);
    if (value && value->is_object()) {
      const auto& error = core::json::member(*value, "error");
      if (error.is_string() && error.get_ref<const std::string&>() == "google_account_missing")
        return core::fail(std::string(kGoogleAccountMissing));
    }
    return core::fail(std::string(kGoogleUnverified));
  }
  // Only the encoding is checked here; NativeOidcReply::value() parses the JSON. The issued cookie
  // is handed to the caller with the body, and this method does not store it in the client.
  if (!core::utf8::is_valid(text)) return core::fail(std::string(s::kOidcResponseInvalid));
  return NativeOidcReply{core::SecretString(text.begin(), text.end()), std::move(exchange.cookie)};
}

}  // namespace desktop_api
