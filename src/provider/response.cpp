/*
 * Checks the head of a provider reply, then decodes or buffers its body as it arrives. on_head
 * runs the check and sets up the decoder for a stream, on_data feeds that decoder or a bounded
 * buffer, and finish yields the answer. Failures met on the way go through stop, which keeps the
 * first sentence and wipes the buffer; on_data and finish look at that stored failure first.
 */
#include "provider/response.h"

#include <algorithm>

#include "core/ascii.h"

namespace terminal_provider::response {

namespace {

// Goes through unsigned char because plain char may be signed and 0xE9 would compare as negative.
// An empty value passes here and fails the later comparison.
bool visible_ascii(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 0x20 && b <= 0x7E) || b == '\t';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Status headers(const desktop_http::Head& head, bool stream) {
  // Status is judged first, so a 401 with an HTML body is reported as an access failure, not as a
  // format problem. Other success codes, such as 204, fall to the default.
  switch (head.status) {
    case 200:
      break;
    case 401:
    case 403:
      return core::fail("Provider authentication or access failed. Check the selected credential.");
    case 402:
      return core::fail("Provider credit is unavailable.");
    case 404:
      return core::fail("Selected provider, endpoint or model is unavailable.");
    case 429:
      return core::fail("Provider rate limit reached. Retry explicitly later.");
    default:
      return core::fail("Selected provider request failed. No fallback was attempted.");
  }
  const auto types = head.values("content-type");
  if (types.size() != 1 || !visible_ascii(types.front())) return core::fail(std::string(kFormat));
  std::string_view media = types.front();
  // Without a semicolon find gives npos and substr keeps the whole value. "application/json ;
  // charset=utf-8" is cut at the semicolon, then loses its trailing space; the parameters are not
  // examined.
  media = trim(media.substr(0, media.find(';')));
  if (!core::ascii::iequals(media, stream ? "text/event-stream" : "application/json"))
    return core::fail(std::string(kFormat));
  const auto codings = head.values("content-encoding");
  // No coding at all passes; "gzip" or a second value does not, as the body is decoded just as it
  // was received.
  if (codings.size() > 1 ||
      (codings.size() == 1 && (!visible_ascii(codings.front()) ||
                               !core::ascii::iequals(trim(codings.front()), "identity"))))
    return core::fail(std::string(kFormat));
  // An undeclared length passes here, so on_data has to count completion bytes itself.
  if (head.content_length && *head.content_length > (stream ? kStreamBound : kCompletionBound))
    return core::fail(std::string(kWireBound));
  return {};
}

Reader::Reader(DiagnosisProtocol protocol, std::string model_id, bool stream)
    : protocol_(protocol), model_id_(std::move(model_id)), stream_(stream) {}

desktop_http::Step Reader::stop(std::string sentence) {
  if (!failure_) failure_ = std::move(sentence);
  decoder_.reset();
  // Covers the capacity, not just the current size, and comes before clear, which need not erase
  // the bytes.
  core::secure_zero(body_.data(), body_.capacity());
  body_.clear();
  return desktop_http::Step::stop;
}

desktop_http::Step Reader::on_head(const desktop_http::Head& head) {
  // Stored before the check, so head() is also available for a refused reply.
  head_ = head;
  if (auto ok = headers(head, stream_); !ok) return stop(std::move(ok).error());
  if (stream_) {
    auto decoder = protocol::StreamDecoder::new_for(protocol_, model_id_);
    if (!decoder) return stop(std::move(decoder).error());
    decoder_.emplace(std::move(*decoder));
  }
  return desktop_http::Step::proceed;
}

desktop_http::Step Reader::on_data(std::span<const std::uint8_t> chunk) {
  // Keeps late chunks out of the buffer that stop has already wiped.
  if (failure_) return desktop_http::Step::stop;
  if (decoder_) {
    auto pushed = decoder_->push(chunk);
    if (!pushed) return stop(std::move(pushed).error());
    return desktop_http::Step::proceed;
  }
  // Subtracting cannot wrap, since body_ never grows past the bound. With 131,000 bytes held, 72
  // more fit and 73 are refused.
  if (chunk.size() > kCompletionBound - body_.size()) return stop(std::string(kWireBound));
  // One reservation of the full bound spares append from reallocating, so the body stays in the
  // single block that gets wiped.
  if (body_.capacity() < kCompletionBound) body_.reserve(kCompletionBound);
  body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
  return desktop_http::Step::proceed;
}

core::Result<protocol::ResolvedResponse> Reader::finish(std::string_view payload_text) {
  if (failure_) return core::fail(*failure_);
  if (!head_) return core::fail("Selected provider request failed. No fallback was attempted.");
  core::Result<protocol::ResolvedResponse> result;
  if (stream_) {
    result = decoder_ ? decoder_->finish(payload_text)
                      : core::fail(std::string(protocol::kStreamClosed));
  } else {
    result = protocol::decode_completion_for(
        protocol_, model_id_, std::string_view(body_.data(), body_.size()), payload_text);
  }
  // A decoding error becomes the stored failure, which a second call would return again. After a
  // success, do not call finish twice: the completion body is gone.
  failure_ = result ? std::nullopt : std::optional<std::string>(result.error());
  core::secure_zero(body_.data(), body_.capacity());
  body_.clear();
  return result;
}

}  // namespace terminal_provider::response
