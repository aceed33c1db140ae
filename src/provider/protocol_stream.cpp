// The streamed-answer decoder. Lines are found with memchr rather than byte by byte; a line that
// arrives whole inside one piece is interpreted straight from the piece, so only lines split
// across pieces are copied (into the wiped line buffer).
#include <array>
#include <cstring>
#include <iterator>
#include <optional>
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

constexpr std::string_view kChoiceMembers[] = {"index", "delta", "finish_reason"};
constexpr std::string_view kChunkMembers[] = {"id",      "object", "model", "provider",
                                              "choices", "error",  "usage"};

core::Result<Choice> read_choice(const Value& v) {
  rec::Reader r(v, "struct Choice", kChoiceMembers, kIgnoreUnknown);
  Choice c{.index = r.u64("index"),
           .delta = r.required("delta", Delta::read),
           .finish_reason = r.optional("finish_reason", rec::as_string)};
  return r.finish(std::move(c));
}

core::Result<Chunk> read_chunk(const Value& v) {
  rec::Reader r(v, "struct Chunk", kChunkMembers, kIgnoreUnknown);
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

// What the decoder checks of one chunk: views into the parsed value or into the reader's copy.
// Only the first choice is kept; a chunk with more is refused whatever they hold.
struct ChunkView {
  std::string_view id;
  std::string_view object;
  std::string_view model;
  std::optional<std::string_view> provider;
  std::size_t choices = 0;
  std::uint64_t index = 0;
  std::optional<std::string_view> role;
  std::optional<std::string_view> content;
  std::optional<std::string_view> finish_reason;
  bool refusal = false;
  bool tool_calls = false;
  bool function_call = false;
  bool error = false;
  bool usage = false;
};

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

ChunkView view_of(const Chunk& c) {
  ChunkView v{.id = c.id,
              .object = c.object,
              .model = c.model,
              .provider = view(c.provider),
              .choices = c.choices.size(),
              .error = c.error,
              .usage = c.usage};
  if (c.choices.empty()) return v;
  const Choice& first = c.choices.front();
  v.index = first.index;
  v.role = view(first.delta.role);
  if (first.delta.content)
    v.content = std::string_view(first.delta.content->data(), first.delta.content->size());
  v.finish_reason = view(first.finish_reason);
  v.refusal = first.delta.refusal;
  v.tool_calls = first.delta.tool_calls;
  v.function_call = first.delta.function_call;
  return v;
}

// ---- The plain chunk, read in place ------------------------------------------------------
//
// Nearly every chunk is an object of one choice whose members have exactly the types the
// reader asks for. Such a chunk is read straight from the parsed value, without the reader's
// copies; the reader would accept it and give the same fields. Anything else (a positional
// array, a member of another type, an unknown delta member, several choices) returns false and
// is left to the reader, whose verdict stands.

// The members of `object` named in `names`, in one pass; false for a name outside `names`
// when `unknown_refused`, or for a name given twice.
template <std::size_t N>
bool members(const Value& object, const std::string_view (&names)[N],
             std::array<const Value*, N>& found, bool unknown_refused) {
  const auto& list =
      static_cast<const Value::object_t::Container&>(object.get_ref<const Value::object_t&>());
  for (const auto& [key, value] : list) {
    std::size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) {
      if (unknown_refused) return false;
      continue;
    }
    if (found[i]) return false;
    found[i] = &value;
  }
  return true;
}

bool string(const Value* v) { return v != nullptr && v->is_string(); }
bool present(const Value* v) { return v != nullptr && !v->is_null(); }
// Absent or null: nullopt; a string: its view; anything else: false.
bool optional_string(const Value* v, std::optional<std::string_view>& out) {
  if (!present(v)) return true;
  if (!v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool plain_chunk(const Value& v, ChunkView& c) {
  if (!v.is_object()) return false;
  std::array<const Value*, std::size(kChunkMembers)> f{};
  if (!members(v, kChunkMembers, f, false)) return false;
  if (!string(f[0]) || !string(f[1]) || !string(f[2])) return false;
  c.id = f[0]->get_ref<const std::string&>();
  c.object = f[1]->get_ref<const std::string&>();
  c.model = f[2]->get_ref<const std::string&>();
  if (!optional_string(f[3], c.provider)) return false;
  if (f[4] == nullptr || !f[4]->is_array() || f[4]->size() > 1) return false;
  c.choices = f[4]->size();
  c.error = present(f[5]);
  c.usage = present(f[6]);
  if (c.choices == 0) return true;

  const Value& choice = (*f[4])[0];
  if (!choice.is_object()) return false;
  std::array<const Value*, std::size(kChoiceMembers)> g{};
  if (!members(choice, kChoiceMembers, g, false)) return false;
  if (g[0] == nullptr || !g[0]->is_number_unsigned()) return false;
  c.index = g[0]->get<std::uint64_t>();
  if (g[1] == nullptr || !g[1]->is_object()) return false;
  if (!optional_string(g[2], c.finish_reason)) return false;

  std::array<const Value*, std::size(Delta::kMembers)> d{};
  if (!members(*g[1], Delta::kMembers, d, true)) return false;
  if (!optional_string(d[0], c.role) || !optional_string(d[1], c.content)) return false;
  c.refusal = present(d[2]);
  c.tool_calls = present(d[3]);
  c.function_call = present(d[4]);
  return true;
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
  // Only the deltas carry answer text (the rest of a chunk is routing metadata): they are wiped
  // however the chunk ends.
  struct Wipe {
    Value& v;
    ~Wipe() {
      if (!v.is_object()) {
        detail::wipe_strings(v);
      } else if (auto choices = v.find("choices"); choices != v.end()) {
        detail::wipe_strings(*choices);
      }
    }
  } wipe{*value};
  ChunkView c;
  std::optional<Chunk> read;  // the reader's copy, for a chunk that is not plain
  if (!plain_chunk(*value, c)) {
    auto strict = read_chunk(*value);
    if (!strict) return core::fail(fail("AI stream chunk schema invalid."));
    read.emplace(std::move(*strict));
    c = view_of(*read);
  }

  if (c.error) return core::fail(fail("AI provider reported a stream failure."));
  // The id and the provider are checked as text once, when first kept; later ones must equal them.
  if (c.object != "chat.completion.chunk" || c.model != model_id_ ||
      (response_id_ ? *response_id_ != c.id : !text(c.id, 256)))
    return core::fail(fail(kIdentityChanged));
  if (c.provider) {
    if (provider_ ? *provider_ != *c.provider : !text(*c.provider, 128))
      return core::fail(fail(kRoutingChanged));
    if (!provider_) provider_.emplace(*c.provider);
  }
  if (!response_id_) response_id_.emplace(c.id);

  if (c.choices == 0) {
    if (completed_ && c.usage) return {};
    return core::fail(fail("AI stream empty choice is not terminal accounting."));
  }
  if (c.choices > 1 || c.index != 0)
    return core::fail(fail("AI stream returned more than the single requested choice."));
  Delta kind{.role = c.role ? std::optional<std::string>(*c.role) : std::nullopt,
             .refusal = c.refusal,
             .tool_calls = c.tool_calls,
             .function_call = c.function_call};
  if (auto ok = Delta::validate(kind); !ok) return core::fail(fail(ok.error()));
  const std::string_view piece = c.content.value_or(std::string_view());
  if (completed_) {
    if (piece.empty() && c.usage && c.finish_reason == "stop") return {};
    return core::fail(fail("AI stream changed after its terminal completion."));
  }
  if (content_.size() + piece.size() > kMaxContent)
    return core::fail(fail("AI response exceeds its content bound."));
  // One allocation for the whole answer rather than a chain of growing copies.
  if (content_.capacity() < kMaxContent) content_.reserve(kMaxContent);
  content_.append(piece.data(), piece.size());
  if (c.finish_reason) {
    if (*c.finish_reason != "stop")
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
