/*
 * Asks a loopback Ollama endpoint to describe one model and reduces the answer to a short
 * capability list and a remote flag. inspect drives the work: show_url checks the endpoint and
 * builds the address, one POST streams the answer into a bounded reader, and parse_show validates
 * the collected bytes. The first stage to fail ends the run with its own sentence. inspect does
 * not touch INSPECTING, so a caller that wants one inspection at a time must hold an
 * InspectingGuard around it.
 */
#include "provider/inspection.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/ascii.h"
#include "core/json.h"
#include "core/utf8.h"
#include "desktop/http.h"
#include "provider/terminal_provider.h"

namespace terminal_provider::inspection {
namespace {

constexpr std::array<std::string_view, 5> kKnown = {"tools", "vision", "thinking", "embedding",
                                                    "completion"};

// The host exactly as the endpoint text writes it: between "://" and the port's colon.
std::string_view written_host(std::string_view text) {
  const auto start = text.find("://");
  if (start == std::string_view::npos) return {};
  std::string_view authority = text.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // In "[::1]:8080" the last colon has no ']' after it, so it starts the port and "[::1]" is
  // returned. In a bare "[::1]" the last colon is inside the brackets, and the text is returned
  // whole.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || authority.find(']', colon) != std::string_view::npos)
    return authority;
  return authority.substr(0, colon);
}

// Accepts 1 to 32 lowercase letters or underscores: "tool_use" passes, "Tools" does not.
// parse_show refuses the whole answer on one bad name.
bool valid_capability(std::string_view c) {
  return !c.empty() && c.size() <= 32 &&
         std::ranges::all_of(c, [](char ch) { return (ch >= 'a' && ch <= 'z') || ch == '_'; });
}

// At most 512 bytes and no C0 or C1 control character.
bool valid_remote(std::string_view text) {
  if (text.size() > 512) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding is needed because a C1 control such as U+0085 is two bytes in UTF-8, and its second
    // byte also occurs inside ordinary characters. Malformed UTF-8 gives no code point and is
    // refused.
    const auto cp = core::utf8::next_code_point(text, i);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

// An empty or blank remote field counts as naming nothing, so it does not mark the model as
// remote.
bool names_something(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v';
  });
}

// The media type must be exactly application/json; parameters after ";" are allowed.
bool json_media_type(const desktop_http::Head& head) {
  const auto values = head.values("content-type");
  // A missing header and a repeated one are both refused, so there is never a choice between two
  // types.
  if (values.size() != 1) return false;
  const std::string_view value = values.front();
  if (!std::ranges::all_of(value, [](char c) {
        return c == '\t' || (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
      }))
    return false;
  // "application/json ; charset=utf-8" is cut at the semicolon and trimmed to "application/json".
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return type == "application/json";
}

}  // namespace

core::Result<InspectingGuard> InspectingGuard::acquire() {
  bool expected = false;
  // Test and set are one atomic step, so two threads cannot both see false and both get a guard.
  if (!INSPECTING.compare_exchange_strong(expected, true)) return core::fail(std::string(kBusy));
  return InspectingGuard();
}

InspectingGuard::~InspectingGuard() {
  // A moved-from guard has held_ false, so only the guard that still owns the flag clears it.
  if (held_) INSPECTING.store(false);
}

core::Result<std::string> show_url(std::string_view endpoint_text) {
  auto url = QS_TRY(endpoint(endpoint_text));
  const std::string_view host = written_host(endpoint_text);
  // The written host and the parsed host must agree, so a text that the two readings split
  // differently is refused.
  const bool loopback = (host == "127.0.0.1" || host == "[::1]") && url.hostname() == host;
  const std::string path = url.pathname();
  if (url.scheme() != "http" || !loopback || !url.port() || (path != "/v1" && path != "/v1/"))
    return core::fail(std::string(kNeedsLoopback));
  return "http://" + url.hostname() + ":" + std::to_string(*url.port()) + "/api/show";
}

core::Result<ModelInspection> parse_show(std::string_view body) {
  if (body.empty() || body.size() > kShowLimit) return core::fail(std::string(kTooLarge));
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_object() || !parsed->contains("capabilities"))
    return core::fail(std::string(kInvalidMetadata));
  const core::json::Value& value = *parsed;
  const auto& caps = value.at("capabilities");
  if (!caps.is_array() || !std::ranges::all_of(caps, [](const auto& c) { return c.is_string(); }))
    return core::fail(std::string(kInvalidMetadata));
  // Only the type is checked here; the content is checked after the capabilities. A null field is
  // treated like an absent one.
  std::optional<std::string> remote_texts[2];
  const char* remote_keys[2] = {"remote_host", "remote_model"};
  for (int i = 0; i < 2; ++i) {
    const auto it = value.find(remote_keys[i]);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return core::fail(std::string(kInvalidMetadata));
    remote_texts[i] = it->get<std::string>();
  }

  ModelInspection out;
  std::vector<std::string> seen;
  // The limit of 16 counts unknown names too, since it is applied before they are filtered out.
  if (caps.empty() || caps.size() > 16) return core::fail(std::string(kNoCompletion));
  for (const auto& entry : caps) {
    const std::string c = entry.get<std::string>();
    if (!valid_capability(c) || std::ranges::find(seen, c) != seen.end())
      return core::fail(std::string(kNoCompletion));
    seen.push_back(c);
    // A well-formed but unknown name stays in seen, where it still counts for the duplicate check,
    // but is left out of the result.
    if (std::ranges::find(kKnown, c) != kKnown.end()) out.capabilities.push_back(c);
  }
  if (std::ranges::find(seen, "completion") == seen.end())
    return core::fail(std::string(kNoCompletion));
  for (const auto& text : remote_texts) {
    if (!text) continue;
    // The text is validated before it is judged blank, so a field holding just a tab fails the
    // answer and does not pass as empty.
    if (!valid_remote(*text)) return core::fail(std::string(kNoCompletion));
    if (names_something(*text)) out.remote = true;
  }
  return out;
}

core::Result<ModelInspection> inspect(std::string_view endpoint_text, std::string_view model_id,
                                      const core::CancelFlag* cancel) {
  const std::string url = QS_TRY(show_url(endpoint_text));
  auto client = desktop_http::Client::create();
  if (!client) return core::fail(std::string(kUnavailable));
  core::json::Value body = core::json::Value::object();
  body["model"] = std::string(model_id);
  body["verbose"] = false;
  std::string text;
  try {
    text = core::json::write(body);
  } catch (...) {
    return core::fail(std::string(kUnavailable));  // a model id that is not UTF-8
  }

  desktop_http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", core::secret_string("application/json"));
  request.body = core::SecretBytes(text.begin(), text.end());
  request.connect_limit = std::chrono::seconds(2);
  request.time_limit = std::chrono::seconds(5);
  request.use_proxy = false;
  request.fresh_connection = true;

  struct Reader : desktop_http::Handler {
    std::optional<std::string> refusal;
    std::string body;
    desktop_http::Step on_head(const desktop_http::Head& head) override {
      if (head.status == 404) {
        refusal = std::string(kModelMissing);
      } else if (head.status != 200 || !json_media_type(head)) {
        refusal = std::string(kUnexpected);
      } else if (head.content_length && *head.content_length > kShowLimit) {
        refusal = std::string(kTooLarge);
      }
      return refusal ? desktop_http::Step::stop : desktop_http::Step::proceed;
    }
    desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
      // Checked before appending, so body never grows past the limit: 262,000 bytes held plus a
      // chunk of 200 makes 262,200, over 262,144, and the chunk is dropped.
      if (body.size() + chunk.size() > kShowLimit) {
        refusal = std::string(kTooLarge);
        return desktop_http::Step::stop;
      }
      body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
      return desktop_http::Step::proceed;
    }
  } reader;
  const auto result = (*client)->perform(request, reader, cancel);
  // The reader's refusal is looked at before the outcome; otherwise an exchange that the reader
  // itself stopped could be reported as Ollama being down.
  if (reader.refusal) return core::fail(std::move(*reader.refusal));
  switch (result.outcome) {
    case desktop_http::Outcome::complete:
      break;
    case desktop_http::Outcome::failed_to_read:
      return core::fail(std::string(kUnreadable));
    case desktop_http::Outcome::failed_to_send:
    case desktop_http::Outcome::stopped:
      return core::fail(std::string(kOllamaDown));
  }
  return parse_show(reader.body);
}

}  // namespace terminal_provider::inspection
