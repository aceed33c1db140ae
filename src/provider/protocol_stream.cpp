// The streamed-answer decoder. Lines are found with memchr rather than byte by byte; a line that
// arrives whole inside one piece is interpreted straight from the piece, so only lines split
// across pieces are copied (into the wiped line buffer).
#include <cstring>
#include <utility>

#include "core/record.h"
#include "core/utf8.h"
#include "provider/protocol.h"
#include "provider/protocol_internal.h"

namespace terminal_provider::protocol {

namespace rec = core::record;
using core::json::Value;

namespace {

constexpr std::string_view kIdentityChanged = "AI stream response identity changed.";
constexpr std::string_view kRoutingChanged = "AI provider-reported routing metadata changed.";
constexpr rec::Shape kIgnoreUnknown{.unknown = rec::Unknown::ignore};

struct Choice {
  std::uint64_t index = 0;
  Delta delta;
  std::optional<std::string> finish_reason;
};
struct Chunk {
  std::string id;
  std::string object;
  std::string model;
  std::optional<std::string> provider;
  std::vector<Choice> choices;
  bool error = false;
  bool usage = false;
};

core::Result<Choice> read_choice(const Value& v) {
  rec::Reader r(v, "struct Choice", {"index", "delta", "finish_reason"}, kIgnoreUnknown);
  Choice c{.index = r.u64("index"),
           .delta = r.required("delta", Delta::read),
           .finish_reason = r.optional("finish_reason", rec::as_string)};
  return r.finish(std::move(c));
}

core::Result<Chunk> read_chunk(const Value& v) {
  rec::Reader r(v, "struct Chunk",
                {"id", "object", "model", "provider", "choices", "error", "usage"}, kIgnoreUnknown);
  Chunk c;
  c.id = r.string("id");
  c.object = r.string("object");
  c.model = r.string("model");
  c.provider = r.optional("provider", rec::as_string);
  c.choices = r.required("choices", rec::list_of(read_choice));
  const Value* error = r.raw("error");
  c.error = error && !error->is_null();
  const Value* usage = r.raw("usage");
  c.usage = usage && !usage->is_null();
  return r.finish(std::move(c));
}

// The first carriage return or line feed in [p, end), or end.
const char* line_end(const char* p, const char* end) {
  const auto* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
  const char* limit = lf ? lf : end;
  const auto* cr = static_cast<const char*>(std::memchr(p, '\r', limit - p));
  return cr ? cr : limit;
}

void wipe_used(core::SecretString& s) {
  core::secure_zero(s.data(), s.size());
  s.clear();
}

}  // namespace

core::Result<StreamDecoder> StreamDecoder::new_for(DiagnosisProtocol protocol,
                                                   std::string_view model_id) {
  if (!valid_model_id(model_id)) return core::fail("AI model identity invalid.");
  return StreamDecoder(protocol, std::string(model_id));
}

StreamDecoder::~StreamDecoder() { wipe_all(); }

void StreamDecoder::wipe_all() {
  // The line buffer may have held a longer line than it holds now: its whole allocation goes.
  core::secure_zero(line_.data(), line_.capacity());
  line_.clear();
  wipe_used(event_data_);
  wipe_used(content_);
}

std::string StreamDecoder::fail(std::string_view sentence) {
  closed_ = true;
  wipe_all();
  return std::string(sentence);
}

core::Result<StreamProgress> StreamDecoder::push(std::string_view piece) {
  return push(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
}

core::Result<StreamProgress> StreamDecoder::push(std::span<const std::uint8_t> piece) {
  if (closed_) return core::fail(std::string(kStreamClosed));
  if (piece.size() > kStreamWireBound - wire_bytes_)
    return core::fail(fail("AI stream exceeds its wire bound."));
  wire_bytes_ += piece.size();
  const char* p = reinterpret_cast<const char*>(piece.data());
  const char* const end = p + piece.size();
  while (p < end) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (*p == '\n') {
        ++p;
        continue;
      }
    }
    const char* stop = line_end(p, end);
    const auto length = static_cast<std::size_t>(stop - p);
    if (line_.size() + length > kStreamLineBound)
      return core::fail(fail("AI stream line exceeds its bound."));
    if (stop == end) {  // unterminated: kept for the next piece
      line_.append(p, length);
      break;
    }
    core::Status interpreted;
    if (line_.empty()) {
      interpreted = line(std::string_view(p, length));
    } else {
      line_.append(p, length);
      interpreted = line(std::string_view(line_.data(), line_.size()));
      wipe_used(line_);
    }
    if (!interpreted) return std::unexpected(std::move(interpreted).error());
    pending_cr_ = *stop == '\r';
    p = stop + 1;
  }
  return StreamProgress{.content_bytes = content_.size(), .events = events_, .done = done_};
}

core::Status StreamDecoder::line(std::string_view text) {
  if (!core::utf8::is_valid(text)) return core::fail(fail("AI stream UTF-8 invalid."));
  if (text.empty()) return dispatch();
  if (text.front() == ':') return {};
  std::string_view name = text;
  std::string_view value;
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    name = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (name == "id" || name == "retry") return {};
  if (name == "event") {
    if (!value.empty() && value != "message")
      return core::fail(fail("AI stream event type unsupported."));
    return {};
  }
  if (name != "data") return core::fail(fail("AI stream field unsupported."));
  if (done_) return core::fail(fail("AI stream sent data after DONE."));
  if (event_data_.size() + value.size() >= kStreamEventBound)
    return core::fail(fail("AI stream event exceeds its bound."));
  event_data_.append(value.data(), value.size());
  event_data_.push_back('\n');
  return {};
}

core::Status StreamDecoder::dispatch() {
  if (event_data_.empty()) return {};
  const std::string_view data(event_data_.data(), event_data_.size() - 1);
  if (++events_ > kStreamMaxEvents) return core::fail(fail("AI stream exceeds its event bound."));
  if (data == "[DONE]") {
    wipe_used(event_data_);
    if (!completed_ || content_.empty())
      return core::fail(fail("AI stream ended without a successful content completion."));
    done_ = true;
    return {};
  }
  auto checked = chunk(data);
  if (!closed_) wipe_used(event_data_);
  return checked;
}

core::Status StreamDecoder::chunk(std::string_view data) {
  auto value = core::json::parse(data);
  if (!value) return core::fail(fail("AI stream chunk schema invalid."));
  auto read = read_chunk(*value);
  // Only the deltas carry answer text; the rest of a chunk is routing metadata.
  if (value->is_object()) {
    if (auto choices = value->find("choices"); choices != value->end())
      detail::wipe_strings(*choices);
  } else {
    detail::wipe_strings(*value);
  }
  if (!read) return core::fail(fail("AI stream chunk schema invalid."));
  Chunk& c = *read;
  auto wipe_delta = [&] {
    for (Choice& choice : c.choices) choice.delta.content.reset();
  };
  if (c.error) return core::fail(fail("AI provider reported a stream failure."));
  if (c.object != "chat.completion.chunk" || c.model != model_id_ || !text(c.id, 256) ||
      (response_id_ && *response_id_ != c.id))
    return core::fail(fail(kIdentityChanged));
  if (c.provider) {
    if (!text(*c.provider, 128) || (provider_ && *provider_ != *c.provider))
      return core::fail(fail(kRoutingChanged));
    provider_ = *c.provider;
  }
  if (!response_id_) response_id_ = c.id;

  if (c.choices.empty()) {
    if (completed_ && c.usage) return {};
    return core::fail(fail("AI stream empty choice is not terminal accounting."));
  }
  if (c.choices.size() > 1 || c.choices.front().index != 0) {
    wipe_delta();
    return core::fail(fail("AI stream returned more than the single requested choice."));
  }
  Choice& choice = c.choices.front();
  if (auto ok = Delta::validate(choice.delta); !ok) {
    wipe_delta();
    return core::fail(fail(ok.error()));
  }
  const std::string_view piece =
      choice.delta.content
          ? std::string_view(choice.delta.content->data(), choice.delta.content->size())
          : std::string_view();
  if (completed_) {
    const bool repeat_stop = piece.empty() && c.usage && choice.finish_reason == "stop";
    wipe_delta();
    if (repeat_stop) return {};
    return core::fail(fail("AI stream changed after its terminal completion."));
  }
  if (content_.size() + piece.size() > kMaxContent) {
    wipe_delta();
    return core::fail(fail("AI response exceeds its content bound."));
  }
  // One allocation for the whole answer rather than a chain of growing copies.
  if (content_.capacity() < kMaxContent) content_.reserve(kMaxContent);
  content_.append(piece.data(), piece.size());
  wipe_delta();
  if (choice.finish_reason) {
    if (*choice.finish_reason != "stop")
      return core::fail(fail("AI response did not finish successfully."));
    completed_ = true;
  }
  return {};
}

core::Result<ResolvedResponse> StreamDecoder::finish(std::string_view payload_text) {
  if (closed_) return core::fail(std::string(kStreamClosed));
  core::Result<ResolvedResponse> result;
  if (!done_ || !completed_ || !line_.empty() || !event_data_.empty()) {
    result = core::fail("AI stream is incomplete; no diagnosis was accepted.");
  } else {
    result = resolve_for(protocol_, model_id_, provider_,
                         std::string_view(content_.data(), content_.size()), payload_text);
  }
  closed_ = true;
  wipe_all();
  return result;
}

}  // namespace terminal_provider::protocol
