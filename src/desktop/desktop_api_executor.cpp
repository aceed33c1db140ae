// The request executor: one ordinary request to the hosted service and its answer, with the
// session cookie kept in step with the service.
#include <algorithm>

#include "core/media_type.h"
#include "core/text_encoding.h"
#include "core/utf8.h"
#include "desktop/desktop_api.h"
#include "desktop/sentences.h"

namespace desktop_api {

namespace s = sentences;

namespace {

// Refuses control characters, CR and LF among them, so a value cannot end its header line and
// begin another. Tab is let through, and so are bytes from 0x80 up; the cast to unsigned keeps
// those from comparing as negative numbers below 0x20.
bool valid_header_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

core::SecretBytes bytes_of(const core::SecretString& text) {
  return core::SecretBytes(text.begin(), text.end());
}

// The body as text: a UTF-8 answer (the common case) is handed on in place, without a second
// copy; anything else is decoded and its raw bytes released at once.
std::string take_text(std::string& raw, core::text::Encoding encoding) {
  // This view points into raw, so it must not be read once raw has been erased from, moved or
  // swapped.
  const std::string_view bytes(raw);
  const bool utf8_bom = bytes.starts_with("\xEF\xBB\xBF");
  const bool utf16_bom = bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE");
  // A byte order mark outranks the declared encoding: a UTF-8 mark selects this path even if the
  // header named another charset, and a UTF-16 mark rules it out even if the header said UTF-8.
  // Bytes that fail the validity check fall through to the decoder.
  if (utf8_bom || (!utf16_bom && encoding == core::text::Encoding::utf8)) {
    if (core::utf8::is_valid(utf8_bom ? bytes.substr(3) : bytes)) {
      if (utf8_bom) raw.erase(0, 3);
      // The move is needed because raw is a reference; returning it plainly would copy the whole
      // body.
      return std::move(raw);
    }
  }
  std::string text = core::text::decode(raw, encoding);
  // Swapping with an empty string gives the memory back at once, where clear() could keep the
  // capacity.
  std::string().swap(raw);
  return text;
}

}  // namespace

// Everything one call learns and decides once the answer's head has arrived, and the body as
// it is read.
class DesktopApiClient::Exchange final : public desktop_http::Handler {
 public:
  Exchange(DesktopApiClient& client, std::optional<std::uint64_t> bound)
      : client_(client), bound_(bound) {}

  // execute_url_bounded sets these flags and both generations before perform starts, because
  // on_head decides from them what the answer may do to the session.
  bool logout = false;
  bool login = false;
  bool same_origin = false;
  bool cookie_sent = false;
  // The session generation read together with the cookie. If the client has moved on from it when
  // the head arrives, someone else changed the session.
  std::uint64_t cookie_generation = 0;
  // The generation this call expects at its end. It follows the changes the call makes itself: if
  // the cookie was read at 7 and the call's own clearing led to 8, the final check compares with
  // 8, and only a change made elsewhere counts as a conflict.
  std::uint64_t check_generation = 0;

  // Set by stop() alone. An outcome of stopped with this still empty therefore means the call was
  // cancelled, not refused by the handler.
  std::optional<std::string> failure;
  DesktopApiResponse response;
  std::optional<std::string> content_type;
  core::SecretBytes bounded_body;  // wiped over its whole capacity when released
  std::string body;

  // Session changes come before the size checks, so a cookie captured here stays in force even if
  // the body is then refused or breaks off.
  desktop_http::Step on_head(const desktop_http::Head& head) override {
    response.status = head.status;
    // A sign-out has already tried to clear the session before sending. The generation it started
    // from is normally outdated by now, so the comparison below would stop it for its own change.
    if (!logout) {
      if (client_.account_generation() != cookie_generation) return stop(s::kChangedDuringRequest);
      // Only the service's own answers may change the session.
      if (same_origin) {
        // The outer result reports a failure; the inner optional holds a new generation only if
        // there is one, and otherwise check_generation stays as it was.
        auto captured = client_.capture_session_cookie_guarded(head.headers, cookie_generation);
        if (!captured) return stop(captured.error());
        if (*captured) check_generation = **captured;
      }
      // Only a request that carried the session cookie can prove it stale; an anonymous request
      // (say, one racing the start-up restore) must not delete the saved sign-in.
      if (head.status == 401 && cookie_sent) {
        // Guarded by check_generation, not cookie_generation, because the capture just above may
        // have moved the generation on. An empty inner value means the guard no longer matched.
        auto cleared = client_.set_session_cookie_guarded(std::nullopt, check_generation);
        if (!cleared) return stop(cleared.error());
        if (!*cleared) return stop(s::kChangedDuringRequest);
        check_generation = **cleared;
      }
      if (login && head.status >= 200 && head.status <= 299) {
        auto saved = client_.save_login_session(check_generation);
        if (!saved) return stop(saved.error());
      }
    }
    response.headers = response_headers(head.headers);
    if (const auto types = head.values("content-type"); !types.empty())
      content_type = std::string(types.front());
    // A declared length allows refusal before any body is read. It is optional, so on_data still
    // counts the bytes that really arrive.
    if (bound_ && head.content_length && *head.content_length > *bound_)
      return stop(s::kExceedsMemoryLimit);
    if (!bound_ && head.content_length) {
      // This test has to precede reserve, or a huge declared length would be allocated on the
      // service's word.
      if (*head.content_length > kBridgeBodyLimit) return stop(too_large());
      // One allocation of the declared size: no growth copies while the body arrives.
      body.reserve(static_cast<std::size_t>(*head.content_length));
    }
    return desktop_http::Step::proceed;
  }

  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    if (bound_) {
      // The held size never passes the bound, so the subtraction cannot wrap, whereas adding the
      // sizes might. With a bound of 100 and 90 bytes held, a chunk of 10 is taken and one of 11
      // stops the exchange.
      if (chunk.size() > *bound_ - bounded_body.size()) return stop(s::kExceedsMemoryLimit);
      bounded_body.insert(bounded_body.end(), chunk.begin(), chunk.end());
    } else {
      if (chunk.size() > kBridgeBodyLimit - body.size()) return stop(too_large());
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    return desktop_http::Step::proceed;
  }

 private:
  static std::string too_large() {
    return std::string(s::kUnableToRead) + "the response is larger than " +
           std::to_string(kBridgeBodyLimit) + " bytes";
  }

  desktop_http::Step stop(std::string_view sentence) {
    failure = std::string(sentence);
    return desktop_http::Step::stop;
  }

  DesktopApiClient& client_;
  // When set, the caller's own limit applies and the body must be UTF-8; when empty,
  // kBridgeBodyLimit applies and the body is decoded by its content type.
  std::optional<std::uint64_t> bound_;
};

// Everything that can be refused locally is checked before the session is touched or anything is
// sent. The Exchange then does the session work while the answer arrives, and the outcome is
// turned into a response or a sentence afterwards.
core::Result<DesktopApiResponse> DesktopApiClient::execute_url_bounded(
    DesktopApiRequest request, const core::url::Url& url, std::optional<std::uint64_t> bound,
    const core::CancelFlag* cancel) {
  if (!core::is_http_token(request.method)) return core::fail(std::string(s::kMethodInvalid));
  const std::string path = url.pathname();
  Exchange exchange(*this, bound);
  exchange.logout = request.method == "POST" && path == "/api/auth/logout";
  const std::string origin = QS_TRY(service_origin(options_.config));
  // An opaque origin serializes as "null", which is not an identity to compare, so it is ruled out
  // first.
  exchange.same_origin = !url.origin().is_opaque() && url.origin().serialize() == origin;
  exchange.login = request.method == "POST" && path == "/api/auth/login" && exchange.same_origin;
  // Must run before the cookie is read below, so that a restored session is sent with this very
  // request.
  if (exchange.same_origin && path == "/api/auth/me") QS_TRY(restore_session_once());

  desktop_http::Request http;
  http.method = request.method;
  http.url = url.href();
  if (bound) http.time_limit = options_.bounded_time_limit;

  for (const auto& [name, value] : request.headers) {
    if (!core::is_http_token(name)) return core::fail(std::string(s::kHeaderInvalid));
    // A managed header from the caller is dropped without an error, and before its value is
    // checked.
    if (is_managed_header(name)) continue;
    if (!valid_header_value(value)) return core::fail(std::string(s::kHeaderInvalid));
    http.headers.emplace_back(name, core::SecretString(value.begin(), value.end()));
  }

  // Cookie and generation come from one call so that they describe the same session state.
  auto [cookie, cookie_generation] = QS_TRY(cookie_and_generation());
  exchange.cookie_generation = cookie_generation;
  // The cookie goes to the service's own origin and nowhere else.
  if (cookie && exchange.same_origin) {
    exchange.cookie_sent = true;
    http.headers.emplace_back("Cookie", std::move(*cookie));
  }

  if (request.body) {
    if (auto* text = std::get_if<BodyText>(&*request.body)) {
      http.body = bytes_of(text->value);
    } else if (auto* raw = std::get_if<BodyBytes>(&*request.body)) {
      http.body = std::move(raw->bytes);
    } else {
      auto& form = std::get<BodyMultipart>(*request.body);
      std::vector<desktop_http::FormPart> parts;
      for (auto& field : form.fields) {
        if (auto* part = std::get_if<MultipartText>(&field)) {
          parts.push_back({.name = part->name, .data = bytes_of(part->value)});
        } else {
          auto& file = std::get<MultipartFile>(field);
          // One bad media type fails the whole request, at a point where a sign-out has not yet
          // cleared anything.
          if (file.content_type && !core::MediaType::parse(*file.content_type))
            return core::fail(std::string(s::kUploadTypeInvalid));
          parts.push_back({.name = file.name,
                           .data = std::move(file.bytes),
                           .file_name = file.file_name,
                           .content_type = file.content_type});
        }
      }
      http.form = std::move(parts);
    }
  }

  exchange.check_generation = exchange.cookie_generation;
  // A sign-out whose saved sign-in could not be deleted still ends the session at the service
  // (the request carries the old cookie), so the copy left in the credential store is dead; the
  // caller then learns that the deletion failed.
  std::optional<std::string> deletion_failure;
  if (exchange.logout) {
    // The old cookie is already among the request's headers, so clearing the client's copy does
    // not take it from the request.
    auto cleared = set_session_cookie_guarded(std::nullopt, exchange.cookie_generation);
    if (!cleared) {
      deletion_failure = std::move(cleared).error();
    } else if (!*cleared) {
      return core::fail(std::string(s::kChangedDuringLogout));
    } else {
      exchange.check_generation = **cleared;
    }
  }

  const desktop_http::Result sent = http_->perform(http, exchange, cancel);
  // Reported ahead of the transport outcome, so the caller hears of the failed deletion even if
  // sending failed too.
  if (deletion_failure) return core::fail(std::move(*deletion_failure));
  switch (sent.outcome) {
    case desktop_http::Outcome::complete:
      break;
    case desktop_http::Outcome::failed_to_send:
      return core::fail(std::string(s::kUnableToReach) + sent.error);
    case desktop_http::Outcome::failed_to_read:
      return core::fail(std::string(s::kUnableToRead) + sent.error);
    case desktop_http::Outcome::stopped:
      if (exchange.failure) return core::fail(std::move(*exchange.failure));
      return core::fail(std::string(s::kUnableToReach) + "the request was cancelled");
  }

  DesktopApiResponse response = std::move(exchange.response);
  if (bound) {
    const std::string_view bytes(reinterpret_cast<const char*>(exchange.bounded_body.data()),
                                 exchange.bounded_body.size());
    // Bounded answers are never decoded: the content type is ignored and invalid UTF-8 is an
    // error.
    if (!core::utf8::is_valid(bytes)) return core::fail(std::string(s::kInvalidMetadataResponse));
    response.body.assign(bytes);
  } else {
    response.body = take_text(exchange.body, response_body_encoding(exchange.content_type));
  }
  // The session may have changed while the body was being read, after on_head compared
  // generations; such an answer belongs to a former session and is withheld.
  if (account_generation() != exchange.check_generation)
    return core::fail(std::string(s::kChangedDuringRequest));
  return response;
}

core::Result<DesktopApiResponse> DesktopApiClient::execute(DesktopApiRequest request,
                                                           const core::CancelFlag* cancel) {
  // Both URL checks happen here. execute_url does not repeat them, so code calling it directly
  // must have settled the URL already.
  const auto url = QS_TRY(allowed_api_url(request.url, options_.config));
  QS_TRY(validate_renderer_provider_path(url));
  return execute_url(url, std::move(request), cancel);
}

core::Result<DesktopApiResponse> DesktopApiClient::execute_url(const core::url::Url& url,
                                                               DesktopApiRequest request,
                                                               const core::CancelFlag* cancel) {
  return execute_url_bounded(std::move(request), url, std::nullopt, cancel);
}

core::Result<DesktopApiResponse> desktop_api_request(DesktopApiClient& client,
                                                     DesktopApiRequest request,
                                                     const core::CancelFlag* cancel) {
  return client.execute(std::move(request), cancel);
}

core::Result<core::json::Value> desktop_api_request_command(DesktopApiClient& client,
                                                            const core::json::Value& args) {
  // The framework's own wording for a missing or unreadable argument.
  if (!args.is_object() || !args.contains("request"))
    return core::fail("command desktop_api_request missing required key request");
  auto record = DesktopApiRequest::read(args.at("request"));
  if (!record)
    return core::fail("invalid args `request` for command `desktop_api_request`: " +
                      record.error());
  auto reply = QS_TRY(desktop_api_request(client, std::move(*record)));
  // Calling to_json on an rvalue selects the overload that moves the body instead of copying it.
  return std::move(reply).to_json();
}

}  // namespace desktop_api
