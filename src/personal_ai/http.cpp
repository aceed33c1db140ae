/*
 * Turns a connection snapshot and an approved prompt into one provider request, and the provider's
 * JSON answer into plain text or a model list. infer_at and discover_at build the request and run
 * it inside guarded, where BoundedJson vets the head, collects the body and parses it once the
 * exchange has ended. One byte count runs through it all: request_accounted_bytes starts it,
 * BoundedJson adds the answer's head and body, and discovery carries the total from page to page
 * against kWireBudget. Keys, request bodies and raw answer bytes are held in secret buffers on the
 * way.
 */
#include "personal_ai/http.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/json_zeroing.h"
#include "core/url.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "provider/credentials.h"

namespace personal_ai::http {
namespace {

using config::Provider;
using Json = core::json::Value;

// Empty text counts as blank, while a malformed sequence makes the text not blank, because it is
// not white space.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::utf8::next_code_point(text, i);
    if (!cp) return false;  // not white space either
    if (!core::is_unicode_white_space(*cp)) return false;
  }
  return true;
}

// Covers the C0 controls, DEL (0x7F) and the C1 controls up to 0x9F.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The 4 matches the ": " and the CR LF of an HTTP/1.1 header line: "accept" with
// "application/json" counts 6 + 16 + 4 = 26.
std::size_t header_bytes(std::string_view name, std::string_view value) {
  return name.size() + value.size() + 4;
}

// The length is counted in bytes, not characters, so 256 bytes pass and 257 fail. Malformed UTF-8
// and control characters are refused as well.
bool model_id_ok(const Json& id) {
  if (!id.is_string()) return false;
  const auto& text = id.get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxModelId) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::utf8::next_code_point(text, i);
    if (!cp || is_control(*cp)) return false;
  }
  return true;
}

std::string trim_ascii(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

Json AssistantResponse::to_json() const {
  Json out = Json::object();
  out["provider"] = std::string(config::name(provider));
  out["model"] = model;
  out["text"] = text;
  out["latency_ms"] = latency_ms;
  if (may_be_incomplete) out["may_be_incomplete"] = true;
  return out;
}

Result<ApprovedPrompt> ApprovedPrompt::make(core::SecretString text) {
  // The size is tested first, so the blank scan never walks more than kMaxPromptBytes. Both
  // refusals give the same kind.
  if (text.size() > kMaxPromptBytes || blank(text)) return fail(Kind::size_limit);
  return ApprovedPrompt(std::move(text));
}

Result<std::shared_ptr<desktop_http::Client>> client(const Transport& transport) {
  auto made = desktop_http::Client::create(transport.options);
  if (!made) return fail(Kind::unreachable);
  return std::move(*made);
}

Result<Headers> headers(const Snapshot& snapshot) {
  Headers out;
  out.emplace_back("accept", core::secret_string("application/json"));
  // on_head refuses every content encoding but identity, since the body goes to the parser just as
  // it arrived.
  out.emplace_back("accept-encoding", core::secret_string("identity"));
  out.emplace_back("content-type", core::secret_string("application/json"));
  const Provider provider = snapshot.configuration().configuration.provider;
  if (const auto& key = snapshot.secret()) {
    // The key is checked before it is copied into a header value.
    if (!terminal_provider::credentials::valid_key(*key)) return fail(Kind::not_saved);
    const std::string_view text(reinterpret_cast<const char*>(key->data()), key->size());
    if (provider == Provider::anthropic) {
      out.emplace_back("x-api-key", core::secret_string(text));
      out.emplace_back("anthropic-version", core::secret_string(kAnthropicVersion));
    } else {
      // Put together inside a SecretString, so the joined value does not pass through an ordinary
      // string.
      core::SecretString bearer("Bearer ");
      bearer.append(text);
      out.emplace_back("authorization", std::move(bearer));
    }
  } else if (!config::is_local(provider)) {
    // Only a local provider may go without a key; its request then carries no authorization
    // header.
    return fail(Kind::not_saved);
  }
  return out;
}

Result<core::SecretBytes> inference_body(const config::CheckedConfiguration& c,
                                         const ApprovedPrompt& prompt) {
  // Written by hand so the prompt only ever sits in zeroing buffers, with each family's
  // member order.
  core::SecretString body("{\"model\":");
  // Each caller must check the result: a text that cannot be quoted ends the build with
  // Kind::invalid instead of leaving a half-written body.
  auto quoted = [&](std::string_view text) { return core::json::append_quoted_strict(body, text); };
  if (!quoted(c.configuration.model)) return fail(Kind::invalid);
  const Provider provider = c.configuration.provider;
  if (provider == Provider::anthropic) {
    body += ",\"max_tokens\":8192,\"stream\":false,\"system\":";
    if (!quoted(kInstructions)) return fail(Kind::invalid);
    body += ",\"messages\":[{\"role\":\"user\",\"content\":";
    if (!quoted(prompt.text())) return fail(Kind::invalid);
    body += "}]}";
  } else {
    std::string_view after_model = ",\"max_tokens\":8192,\"stream\":false,\"tool_choice\":\"none\"";
    std::string_view tail = "}";
    // For openai the options move behind the messages and the token limit is named
    // max_completion_tokens; the other providers of this branch get them between model and
    // messages.
    if (provider == Provider::openai) {
      after_model = "";
      tail = ",\"stream\":false,\"tool_choice\":\"none\",\"max_completion_tokens\":8192}";
    }
    body += after_model;
    body += ",\"messages\":[{\"role\":\"system\",\"content\":";
    if (!quoted(kInstructions)) return fail(Kind::invalid);
    body += "},{\"role\":\"user\",\"content\":";
    if (!quoted(prompt.text())) return fail(Kind::invalid);
    body += "}]";
    body += tail;
  }
  // Looks at the body alone; infer_at applies the budget again with the URL and headers added.
  if (body.size() > kWireBudget) return fail(Kind::size_limit);
  return core::SecretBytes(body.begin(), body.end());
}

std::size_t request_accounted_bytes(const desktop_http::Request& request) {
  std::size_t total = 256 + request.url.size() + (request.body ? request.body->size() : 0);
  for (const auto& [name, value] : request.headers) total += header_bytes(name, value);
  return total;
}

Error transport_error(const desktop_http::Result& result) {
  // The kind is read from the wording of the error, lowered so that "Timed out" and "TIMEOUT" both
  // match. Any other failure becomes unreachable.
  const std::string lower = core::ascii::lowered(result.error);
  if (lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos)
    return {Kind::timed_out, std::string(kTimedOut)};
  return {Kind::unreachable, std::string(kUnreachable)};
}

// ---- Bounded JSON answers ---------------------------------------------------------------------

desktop_http::Step BoundedJson::on_head(const desktop_http::Head& head) {
  // Stopping here also ends the exchange short of complete, so the true cause is kept in error_
  // for finish to report.
  auto refuse = [&](Kind kind) {
    error_ = fail(kind).error();
    return desktop_http::Step::stop;
  };
  const auto status = head.status;
  // The status is judged before the content type, so an error page in HTML still gives its own
  // kind. Redirects are not followed, so a 3xx ends as unreachable.
  if (status == 401 || status == 403) return refuse(Kind::credentials);
  if (status == 404) return refuse(Kind::model_unavailable);
  if (status == 408 || status == 504) return refuse(Kind::timed_out);
  if (status == 429) return refuse(Kind::rate_limited);
  if (status < 200 || status > 299) return refuse(Kind::unreachable);

  const auto types = head.values("content-type");
  // A missing content type and a repeated one are both refused, so there is exactly one value to
  // judge below.
  if (types.size() != 1) return refuse(Kind::unusable);
  for (char ch : types[0])
    if (ch != '\t' && (ch < 0x20 || ch > 0x7E)) return refuse(Kind::unusable);
  // Parameters are cut off first: "application/json ; charset=utf-8" becomes "application/json "
  // and is then trimmed. Without a semicolon, find gives npos and the whole value is compared.
  if (trim_ascii(types[0].substr(0, types[0].find(';'))) != "application/json")
    return refuse(Kind::unusable);
  const auto encodings = head.values("content-encoding");
  if (encodings.size() > 1 || (encodings.size() == 1 && encodings[0] != "identity"))
    return refuse(Kind::unusable);

  // The answer's head is counted like a request's. With 1,000 bytes already spent and 300 bytes of
  // headers, the total is 1,556 and 2,095,596 bytes stay for the body.
  std::size_t total = accounted_ + 256;
  for (const auto& [name, value] : head.headers) total += header_bytes(name, value);
  if (total >= kWireBudget) return refuse(Kind::size_limit);
  accounted_ = total;
  allowed_ = kWireBudget - total;
  // A declared length that is too large is refused before any body is read; on_data holds the same
  // bound when no length was given.
  if (head.content_length && *head.content_length > allowed_) return refuse(Kind::size_limit);
  return desktop_http::Step::proceed;
}

desktop_http::Step BoundedJson::on_data(std::span<const std::uint8_t> chunk) {
  // Written as a subtraction, which cannot wrap because body_ never grows past allowed_. Before
  // on_head has accepted an answer allowed_ is 0, so any bytes are refused.
  if (chunk.size() > allowed_ - body_.size()) {
    error_ = fail(Kind::size_limit).error();
    return desktop_http::Step::stop;
  }
  body_.insert(body_.end(), chunk.begin(), chunk.end());
  return desktop_http::Step::proceed;
}

Result<std::pair<Json, std::size_t>> BoundedJson::finish(const desktop_http::Result& result) {
  // Taking the body out makes finish a one-time call, and the raw bytes go with this local buffer
  // on every return.
  core::SecretBytes body = std::move(body_);
  // Comes before the outcome test, or a refusal by on_head or on_data would be reported as a
  // transport failure.
  if (error_) return std::unexpected(*error_);
  if (result.outcome != desktop_http::Outcome::complete)
    return std::unexpected(transport_error(result));
  auto value =
      core::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!value) return fail(Kind::unusable);
  return std::pair{std::move(*value), accounted_ + body.size()};
}

// ---- The guard --------------------------------------------------------------------------------

Status guarded(const Cancellation& cancellation, const Snapshot& snapshot, const Fresh& fresh,
               std::chrono::milliseconds limit, const Transport& transport,
               const std::function<Status(const core::CancelFlag& stop)>& work) {
  if (limit <= std::chrono::milliseconds::zero() || limit > kInferenceLimit)
    return fail(Kind::timed_out);
  core::Clock& clock = transport.clock ? *transport.clock : core::system_clock();
  const core::Instant deadline = clock.deadline_after(limit);
  // Runs first on the calling thread and then on the watcher, so fresh must be callable from both.
  auto check = [&]() -> std::optional<Error> {
    if (cancellation.raised()) return fail(Kind::cancelled).error();
    if (!snapshot.live() || !fresh()) return fail(Kind::changed).error();
    if (clock.now() >= deadline) return fail(Kind::timed_out).error();
    return std::nullopt;
  };
  // A run that is already cancelled, stale or late ends here, before a thread is started or
  // anything is sent.
  if (auto early = check()) return std::unexpected(*early);

  core::CancelFlag stop;  // ends the exchange
  core::CancelFlag wake;  // ends the watcher's wait: a cancel, or the work is done
  std::optional<Error> reason;
  std::mutex reason_mutex;
  // Without this a cancel would be noticed only when the watcher's current tick ran out.
  auto forward = cancellation.on_raise([wake] { wake.raise(); });
  std::atomic<bool> done{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      // Between checks the watcher sleeps for one tick, or only until the deadline when that is
      // nearer.
      while (!done.load()) {
        if (auto failure = check()) {
          {
            std::lock_guard hold(reason_mutex);
            reason = std::move(failure);
          }
          // Raised after the reason is stored. The watcher then leaves, so a later failure cannot
          // replace the first one.
          stop.raise();
          return;
        }
        (void)wake.wait_until(clock, std::min(clock.deadline_after(kTick), deadline));
      }
    });
  } catch (const std::system_error&) {
    return fail(Kind::unreachable);  // no thread to guard the exchange: nothing is sent
  }
  Status outcome = work(stop);
  // Set before the wake, so a woken watcher finds the work done and leaves without another check.
  done.store(true);
  wake.raise();
  watcher.join();
  std::lock_guard hold(reason_mutex);
  // The watcher's reason outranks the work's own outcome, since a stopped exchange would otherwise
  // look like a network failure, and a success that came too late must not count.
  if (reason) return std::unexpected(std::move(*reason));
  return outcome;
}

// ---- Answer text ------------------------------------------------------------------------------

Result<std::string> assistant_text(Provider provider, const Json& value) {
  // Works in two passes: the provider's text is gathered here under the size limit, then copied
  // without its control characters.
  std::string joined;
  if (provider == Provider::anthropic) {
    const Json& type = core::json::member(value, "type");
    const Json& role = core::json::member(value, "role");
    const Json& content = core::json::member(value, "content");
    if (type != "message" || role != "assistant" || !content.is_array())
      return fail(Kind::unusable);
    for (const Json& block : content) {
      // Blocks of other types are skipped, but a text block without a string fails the whole
      // answer.
      if (core::json::member(block, "type") != "text") continue;
      const Json& text = core::json::member(block, "text");
      if (!text.is_string()) return fail(Kind::unusable);
      const auto& piece = text.get_ref<const std::string&>();
      // The limit covers all blocks together and is tested before the copy: 40,000 bytes followed
      // by 30,000 make 70,000 and are refused.
      if (joined.size() + piece.size() > kMaxAnswerBytes) return fail(Kind::size_limit);
      joined += piece;
    }
  } else {
    const Json& choices = core::json::member(value, "choices");
    if (!choices.is_array() || choices.size() != 1) return fail(Kind::unusable);
    const Json& message = core::json::member(choices[0], "message");
    const Json& content = core::json::member(message, "content");
    if (core::json::member(message, "role") != "assistant" || !content.is_string())
      return fail(Kind::unusable);
    if (content.get_ref<const std::string&>().size() > kMaxAnswerBytes)
      return fail(Kind::size_limit);
    joined = content.get<std::string>();
  }
  std::string out;
  out.reserve(joined.size());
  bool visible = false;
  for (std::size_t i = 0; i < joined.size();) {
    const std::size_t start = i;
    auto cp = core::utf8::next_code_point(joined, i);
    if (!cp) return fail(Kind::unusable);
    // A carriage return is dropped too, so "a\r\nb" comes out as "a\nb".
    if (is_control(*cp) && *cp != '\t' && *cp != '\n') continue;
    if (!core::is_unicode_white_space(*cp)) visible = true;
    // Copies the original bytes of this code point, from start to where next_code_point left i.
    out.append(joined, start, i - start);
  }
  core::wipe(joined);
  // Also catches an answer that had no text at all, such as a message without text blocks.
  if (!visible) return fail(Kind::unusable);
  return out;
}

// ---- Inference and discovery ------------------------------------------------------------------

Result<std::string> infer_at(const Transport& transport, const Snapshot& snapshot,
                             const ApprovedPrompt& prompt, const Cancellation& cancellation,
                             const Fresh& fresh) {
  const auto& c = snapshot.configuration();
  const Provider provider = c.configuration.provider;
  if (config::is_client(provider)) return fail(Kind::client);
  auto http = QS_TRY(client(transport));
  desktop_http::Request request;
  request.method = "POST";
  request.url = c.endpoint + (provider == Provider::anthropic ? "/messages" : "/chat/completions");
  request.headers = QS_TRY(headers(snapshot));
  request.body = QS_TRY(inference_body(c, prompt));
  request.time_limit = kInferenceLimit;
  request.connect_limit = kConnectLimit;
  request.use_proxy = false;
  // The answers are read as one bounded HTTP/1.1 body; no provider needs more.
  request.http1_only = true;
  // Must come after the headers and body are set, because it counts what the request holds at this
  // moment.
  const std::size_t accounted = request_accounted_bytes(request);
  if (accounted >= kWireBudget) return fail(Kind::size_limit);

  std::string text;
  QS_TRY(guarded(cancellation, snapshot, fresh, kInferenceLimit, transport,
                 [&](const core::CancelFlag& stop) -> Status {
                   // The reader starts with the request already counted, so question and answer
                   // share one budget.
                   BoundedJson reader(accounted);
                   const auto result = http->perform(request, reader, &stop);
                   auto [value, total] = QS_TRY(reader.finish(result));
                   text = QS_TRY(assistant_text(provider, value));
                   return {};
                 }));
  return text;
}

Result<std::vector<Model>> discover_at(const Transport& transport, const Snapshot& snapshot,
                                       const Cancellation& cancellation, const Fresh& fresh) {
  const auto& c = snapshot.configuration();
  const Provider provider = c.configuration.provider;
  if (config::is_client(provider)) return fail(Kind::client);
  std::vector<Model> models;
  // The outcome is kept rather than returned at once, so the checks after the guard can take
  // precedence over it.
  Status outcome = guarded(
      cancellation, snapshot, fresh, kDiscoveryLimit, transport,
      [&](const core::CancelFlag& stop) -> Status {
        auto http = QS_TRY(client(transport));
        const Headers base = QS_TRY(headers(snapshot));
        std::optional<std::string> next = c.endpoint + "/models";
        std::size_t pages = 0;
        std::size_t accounted = 0;
        while (next) {
          // Tested before the request is made: 16 pages may be read, and a seventeenth is refused
          // rather than the list being cut short.
          if (pages == kMaxPages) return fail(Kind::size_limit);
          ++pages;
          desktop_http::Request request;
          request.method = "GET";
          request.url = std::move(*next);
          // A moved-from optional still holds a value, so without the reset the loop would never
          // end.
          next.reset();
          request.headers = base;
          request.time_limit = kDiscoveryLimit;
          request.connect_limit = kConnectLimit;
          request.use_proxy = false;
          request.http1_only = true;
          accounted += request_accounted_bytes(request);
          if (accounted >= kWireBudget) return fail(Kind::size_limit);
          BoundedJson reader(accounted);
          const auto result = http->perform(request, reader, &stop);
          auto [value, total] = QS_TRY(reader.finish(result));
          // The total already includes this page's request, head and body, so it replaces the
          // count instead of being added to it.
          accounted = total;
          const Json& data = core::json::member(value, "data");
          if (!data.is_array()) return fail(Kind::unusable);
          for (const Json& element : data) {
            const Json& id = core::json::member(element, "id");
            if (!model_id_ok(id)) return fail(Kind::unusable);
            // Repeats are removed only after the last page, so they count towards the limit too.
            if (models.size() == kMaxModels) return fail(Kind::size_limit);
            models.push_back({id.get<std::string>()});
          }
          // Only Anthropic answers are followed to further pages; for the others next stays empty
          // and the loop ends after one.
          if (provider == Provider::anthropic && core::json::member(value, "has_more") == true) {
            const Json& last = core::json::member(value, "last_id");
            // last_id comes from the server and goes into the next URL, so it must be a non-empty
            // string within the model id limit.
            if (!last.is_string() || last.get_ref<const std::string&>().empty() ||
                last.get_ref<const std::string&>().size() > kMaxModelId)
              return fail(Kind::unusable);
            const std::pair<std::string, std::string> query[] = {
                {"after_id", last.get<std::string>()}};
            std::string url = c.endpoint + "/models?" + core::url::form_encode(query);
            if (!core::url::Url::parse(url)) return fail(Kind::invalid);
            next = std::move(url);
          }
        }
        // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes
        // a, b, b and then a, b.
        std::ranges::sort(models, {}, &Model::id);
        auto repeated = std::ranges::unique(models, {}, &Model::id);
        models.erase(repeated.begin(), repeated.end());
        return {};
      });
  // A cancel or a change that came just after success still wins.
  if (cancellation.raised()) return fail(Kind::cancelled);
  if (!snapshot.live() || !fresh()) return fail(Kind::changed);
  QS_TRY(outcome);
  return models;
}

}  // namespace personal_ai::http
