/*
 * Checks how prompts become provider requests and how provider answers become text, model lists or
 * a typed error. The first tests call the building blocks directly: prompt limits, exact body and
 * header bytes, answer parsing and the byte budget of the reader. The later ones send whole calls
 * through the transport of a ProviderStandIn, which logs each request and plays back scripted or
 * option-driven answers. A script or option has to be set before the call it is meant for, and the
 * log keeps growing within a test, so the log checks depend on the order of calls.
 */
#include "personal_ai/http.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "personal_ai/provider_stand_in.h"

namespace personal_ai::http {
namespace {

using config::Provider;
using Json = core::json::Value;
using personal_ai::testing::ProviderStandIn;
using personal_ai::testing::snapshot;

// A freshness check that holds for good, for calls where going stale is not the subject.
const Fresh kFresh = [] { return true; };

// Dereferences the result unchecked, so the text must pass ApprovedPrompt::make: not blank and at
// most kMaxPromptBytes long.
ApprovedPrompt prompt(std::string_view text) {
  return *ApprovedPrompt::make(core::secret_string(text));
}

// Copies the secret bytes into a plain string so they can be compared with a literal. The result
// must hold a body, as an error is not checked for.
std::string body_text(const Result<core::SecretBytes>& body) {
  return std::string(body->begin(), body->end());
}

// Bodies are compared as whole strings, so a change in key order or spacing fails here just as a
// changed value does.
TEST(PersonalHttp, PromptsBodiesAndHeaders) {
  EXPECT_TRUE(ApprovedPrompt::make(core::SecretString(kMaxPromptBytes, 'x')));
  EXPECT_EQ(ApprovedPrompt::make(core::SecretString(kMaxPromptBytes + 1, 'x')).error().kind,
            Kind::size_limit);
  // Blank counts as empty, and the ideographic space U+3000 counts as blank too. Both cases report
  // size_limit, the same kind as a prompt that is too long.
  EXPECT_EQ(ApprovedPrompt::make(core::secret_string(" \n\t\u3000")).error().kind,
            Kind::size_limit);
  EXPECT_EQ(ApprovedPrompt::make(core::secret_string("")).error().kind, Kind::size_limit);
  // Pins the exact length, so an edit to the instructions also has to change this number.
  EXPECT_EQ(kInstructions.size(), 301U);

  // Encoded as a JSON string with its quotes, ready to be spliced into the expected bodies below.
  const std::string instructions = core::json::write(Json(std::string(kInstructions)));
  // The quotes and the newline have to come out escaped. In the raw literals below, \" and \n are
  // therefore the two-character JSON escapes, not the characters themselves.
  const auto p = prompt("Why \"x\"?\n");
  auto body = [&](Provider provider) {
    return body_text(
        inference_body(*config::Configuration::checked({provider, "m1", std::nullopt}), p));
  };
  // OpenAI differs from the other chat providers in naming its limit max_completion_tokens and in
  // placing it after the messages.
  EXPECT_EQ(
      body(Provider::openai),
      R"({"model":"m1","messages":[{"role":"system","content":)" + instructions +
          R"(},{"role":"user","content":"Why \"x\"?\n"}],"stream":false,"tool_choice":"none","max_completion_tokens":8192})");
  // Anthropic takes the instructions in a top-level system field, so its messages hold the user
  // turn alone and there is no tool_choice.
  EXPECT_EQ(body(Provider::anthropic),
            R"({"model":"m1","max_tokens":8192,"stream":false,"system":)" + instructions +
                R"(,"messages":[{"role":"user","content":"Why \"x\"?\n"}]})");
  for (Provider chat : {Provider::xai, Provider::ollama, Provider::lmstudio})
    EXPECT_EQ(
        body(chat),
        R"({"model":"m1","max_tokens":8192,"stream":false,"tool_choice":"none","messages":[{"role":"system","content":)" +
            instructions + R"(},{"role":"user","content":"Why \"x\"?\n"}]})");

  // Joins the headers in the order they are returned, so the comparisons below check order as well
  // as content.
  auto names = [](const Result<Headers>& h) {
    std::string out;
    for (const auto& [name, value] : *h) out += name + "=" + std::string(value) + ";";
    return out;
  };
  const std::string base =
      "accept=application/json;accept-encoding=identity;content-type=application/json;";
  EXPECT_EQ(names(headers(*snapshot(Provider::anthropic, "m", "abcdefgh"))),
            base + "x-api-key=abcdefgh;anthropic-version=2023-06-01;");
  // Trailing = signs are accepted in a key and sent unchanged.
  EXPECT_EQ(names(headers(*snapshot(Provider::xai, "m", "abcdefgh=="))),
            base + "authorization=Bearer abcdefgh==;");
  EXPECT_EQ(names(headers(*snapshot(Provider::ollama, "m", std::nullopt))), base);
  // A missing key is an error for OpenAI, while Ollama above simply gets no authorization header.
  // A malformed key is refused even for Ollama, with the same not_saved kind.
  EXPECT_EQ(headers(*snapshot(Provider::openai, "m", std::nullopt)).error().kind, Kind::not_saved);
  EXPECT_EQ(headers(*snapshot(Provider::ollama, "m", "bad key!")).error().kind, Kind::not_saved);
}

TEST(PersonalHttp, AssistantText) {
  struct Case {
    Provider provider;
    const char* answer;
    std::optional<std::string> text;
    Kind kind = Kind::unusable;
  };
  // Anthropic text parts are joined and other part types skipped, giving "ab", but a text part
  // whose text is not a string fails the whole answer. In the chat shape, \r\n becomes \n, the
  // controls U+0007 and U+0085 are dropped and the tab stays. Anything but exactly one choice is
  // unusable, as is content that is null or only white space.
  const Case cases[] = {
      {Provider::anthropic,
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use"},{"type":"text","text":"b"}]})",
       "ab"},
      {Provider::anthropic, R"({"type":"message","role":"user","content":[]})", std::nullopt},
      {Provider::anthropic,
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":1}]})",
       std::nullopt},
      {Provider::openai,
       R"({"choices":[{"message":{"role":"assistant","content":"x\r\ny\u0007\tz\u0085"}}]})",
       "x\ny\tz"},
      {Provider::openai,
       R"({"choices":[{"message":{"role":"assistant","content":"a"}},{"message":{"role":"assistant","content":"b"}}]})",
       std::nullopt},
      {Provider::ollama, R"({"choices":[{"message":{"role":"assistant","content":"\r\r  \r"}}]})",
       std::nullopt},
      {Provider::xai, R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
       std::nullopt},
      {Provider::xai, R"({"choices":[]})", std::nullopt},
      {Provider::xai, R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = assistant_text(c.provider, *core::json::parse(c.answer));
    ASSERT_EQ(got.has_value(), c.text.has_value()) << c.answer;
    if (got)
      EXPECT_EQ(*got, *c.text);
    else
      EXPECT_EQ(got.error().kind, c.kind) << c.answer;
  }
  // An answer of exactly kMaxAnswerBytes passes and one byte more is size_limit.
  const std::string limit(kMaxAnswerBytes, 'a');
  Json chat = {{"choices", {{{"message", {{"role", "assistant"}, {"content", limit}}}}}}};
  EXPECT_TRUE(assistant_text(Provider::openai, chat));
  chat["choices"][0]["message"]["content"] = limit + "a";
  EXPECT_EQ(assistant_text(Provider::openai, chat).error().kind, Kind::size_limit);
  // The limit covers the joined text: the first part fits on its own, and the one-byte second part
  // takes the sum over.
  Json message = {
      {"type", "message"},
      {"role", "assistant"},
      {"content", {{{"type", "text"}, {"text", limit}}, {{"type", "text"}, {"text", "a"}}}}};
  EXPECT_EQ(assistant_text(Provider::anthropic, message).error().kind, Kind::size_limit);
}

// The wire budget at its edges, on the reader alone.
TEST(PersonalHttp, AnswerBudget) {
  desktop_http::Head head;
  head.status = 200;
  head.headers = {{"Content-Type", "application/json"}};
  const std::size_t accounted = 1000;
  // What is left for the body once the head is charged: a flat 256 bytes plus, for the one header,
  // 12 for its name, 16 for its value and 4 more. The 1000 bytes accounted for earlier count
  // against the same budget.
  const std::size_t allowed = kWireBudget - accounted - 256 - (12 + 16 + 4);
  // Feeds the reader a JSON string of exactly body_size bytes, two of them the quotes, in pieces
  // of up to 64 KiB. It stops feeding as soon as the reader says stop, and finish then reports the
  // outcome either way. It also sets the content length on the shared head, which keeps that value
  // after the call.
  auto read = [&](std::size_t body_size, std::optional<std::uint64_t> declared) {
    BoundedJson reader(accounted);
    head.content_length = declared;
    if (reader.on_head(head) == desktop_http::Step::proceed) {
      std::string body = "\"" + std::string(body_size - 2, 'a') + "\"";
      for (std::size_t at = 0; at < body.size(); at += 65'536) {
        const auto piece = std::string_view(body).substr(at, 65'536);
        if (reader.on_data({reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()}) ==
            desktop_http::Step::stop)
          break;
      }
    }
    return reader.finish({});
  };
  // The second member of the result is the running total, earlier bytes and head included, so a
  // body that just fits brings it to exactly kWireBudget.
  auto fits = read(allowed, allowed);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->second, kWireBudget);
  // With no declared length, the excess byte can only be noticed while the body arrives. In the
  // next check the body is just 10 bytes, so the declared length alone causes the refusal.
  EXPECT_EQ(read(allowed + 1, std::nullopt).error().kind, Kind::size_limit);
  EXPECT_EQ(read(10, allowed + 1).error().kind, Kind::size_limit);
  // Earlier bytes and the head's 256 + 32 use up the budget exactly, leaving no room for a body.
  // The head still declares the length set by the last read.
  BoundedJson full(kWireBudget - 256 - 32);
  EXPECT_EQ(full.on_head(head), desktop_http::Step::stop);
  EXPECT_EQ(full.finish({}).error().kind, Kind::size_limit);
}

TEST(PersonalHttp, InferenceAgainstTheStandIn) {
  ProviderStandIn provider;
  const auto transport = provider.transport();
  const Cancellation cancellation;
  for (Provider p : {Provider::openai, Provider::anthropic, Provider::xai, Provider::ollama,
                     Provider::lmstudio}) {
    const auto key =
        config::is_local(p) ? std::nullopt : std::optional<std::string>("sk-abc-12345");
    // The prompt is 12 bytes long, which is the count the expected answer repeats.
    auto text =
        infer_at(transport, *snapshot(p, "m", key), prompt("What failed?"), cancellation, kFresh);
    ASSERT_TRUE(text) << config::name(p) << ": " << text.error().sentence;
    EXPECT_EQ(*text, "Stand-in answer to 12 bytes.\nTry: ls -l");
  }
  const Json log = provider.log();
  // One request per provider, in loop order, so the log index matches the two tables below.
  ASSERT_EQ(log.size(), 5U);
  const char* hosts[] = {"api.openai.com", "api.anthropic.com", "api.x.ai", "127.0.0.1",
                         "127.0.0.1"};
  const char* paths[] = {"/v1/chat/completions", "/v1/messages", "/v1/chat/completions",
                         "/v1/chat/completions", "/v1/chat/completions"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(log[i]["checks"], Json::array()) << log[i].dump();
    EXPECT_EQ(log[i]["host"], hosts[i]);
    EXPECT_EQ(log[i]["url"], paths[i]);
  }
}

TEST(PersonalHttp, AnswerStatusesAndShapes) {
  ProviderStandIn provider;
  const auto transport = provider.transport();
  // The default body is a valid chat answer, so in most cases below the status or a header alone
  // decides the outcome.
  auto json = [](int status, std::string type,
                 std::string body =
                     R"({"choices":[{"message":{"role":"assistant","content":"ok"}}]})") {
    return Json{{"status", status},
                {"headers", Json::array({Json::array({"Content-Type", type})})},
                {"body", body}};
  };
  struct Case {
    Json response;
    std::optional<Kind> kind;  // none: answered
  };
  // Only the header claims gzip and the body stays plain JSON, so the refusal comes from the
  // declared encoding. Declaring identity is fine.
  Json gzip = json(200, "application/json");
  gzip["headers"].push_back(Json::array({"Content-Encoding", "gzip"}));
  Json identity = json(200, "application/json");
  identity["headers"].push_back(Json::array({"Content-Encoding", "identity"}));
  // The media type is matched by exact case after parameters and surrounding blanks are cut off,
  // so " application/json ;x" passes and "Application/JSON" does not. A 408 or 504 counts as
  // timed_out, while a redirect or a 500 counts as unreachable. The last case breaks off partway
  // through an otherwise good answer.
  const Case cases[] = {
      {json(200, "application/json"), std::nullopt},
      {json(200, "application/json; charset=utf-8"), std::nullopt},
      {json(200, " application/json ;x"), std::nullopt},
      {identity, std::nullopt},
      {json(200, "Application/JSON"), Kind::unusable},
      {json(200, "text/plain"), Kind::unusable},
      {json(200, "application/json\x01"), Kind::unusable},
      {gzip, Kind::unusable},
      {json(200, "application/json", "{"), Kind::unusable},
      {json(302, "application/json"), Kind::unreachable},
      {json(401, "application/json"), Kind::credentials},
      {json(403, "application/json"), Kind::credentials},
      {json(404, "application/json"), Kind::model_unavailable},
      {json(408, "application/json"), Kind::timed_out},
      {json(429, "application/json"), Kind::rate_limited},
      {json(500, "application/json"), Kind::unreachable},
      {json(504, "application/json"), Kind::timed_out},
      {Json{{"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
            {"body", R"({"choices":[{"message":{"role":"assistant","content":"long answer"}}]})"},
            {"break_after", 5}},
       Kind::unreachable},
  };
  for (const auto& c : cases) {
    provider.script(Json::array({c.response}));
    auto text = infer_at(transport, *snapshot(Provider::xai), prompt("q"), Cancellation(), kFresh);
    if (!c.kind) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a successful result.
      EXPECT_TRUE(text) << c.response.dump() << text.error().sentence;
    } else {
      ASSERT_FALSE(text) << c.response.dump();
      EXPECT_EQ(text.error(), fail(*c.kind).error()) << c.response.dump();
    }
  }
}

// A request to a peer that never answers ends on each guard condition, in its order.
TEST(PersonalHttp, GuardEndsAnIdleRequest) {
  ProviderStandIn provider;
  const auto transport = provider.transport();
  // Promises 100 bytes but sends one and then stalls, so the call can end only through its guard.
  const Json hang = {{"headers", Json::array({Json::array({"Content-Type", "application/json"}),
                                              Json::array({"Content-Length", "100"})})},
                     {"body", "{"},
                     {"hang", true}};
  // Cancel.
  {
    provider.script(Json::array({hang}));
    // Declared before the future on purpose: the destructor of a std::async future waits for its
    // thread, which still uses this object by reference.
    Cancellation cancellation;
    auto running = std::async(std::launch::async, [&] {
      return infer_at(transport, *snapshot(Provider::openai), prompt("q"), cancellation, kFresh);
    });
    // Gives the request time to get under way, so that the cancel hits a running call and not one
    // that has yet to start.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancellation.raise();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), fail(Kind::cancelled).error());
  }
  // The connection store cleared (the snapshot's flag lowered), then a failing freshness check.
  for (bool by_flag : {true, false}) {
    provider.script(Json::array({hang}));
    auto live = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> fresh{true};
    auto running = std::async(std::launch::async, [&] {
      return infer_at(transport, *snapshot(Provider::anthropic, "m", "abcdefgh", live), prompt("q"),
                      Cancellation(), [&] { return fresh.load(); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (by_flag ? *live : fresh) = false;
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), fail(Kind::changed).error());
  }
  // The deadline, on an injected clock.
  {
    provider.script(Json::array({hang}));
    core::FakeClock clock;
    const auto timed = provider.transport(&clock);
    auto running = std::async(std::launch::async, [&] {
      return infer_at(timed, *snapshot(Provider::ollama, "m", std::nullopt), prompt("q"),
                      Cancellation(), kFresh);
    });
    // The call has to be waiting on the fake clock before time moves. Advancing earlier could let
    // it set its deadline from the later time, and it would then never expire.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kInferenceLimit);
    ASSERT_EQ(running.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), fail(Kind::timed_out).error());
  }
  // Cancelled before it starts, and a limit out of range: nothing is sent.
  provider.service.reset();
  Cancellation cancelled;
  cancelled.raise();
  EXPECT_EQ(
      infer_at(transport, *snapshot(Provider::openai), prompt("q"), cancelled, kFresh).error(),
      fail(Kind::cancelled).error());
  // The work passed in returns at once without an error, so timed_out can come only from the check
  // of the limit. Zero and one millisecond above kInferenceLimit are both refused.
  EXPECT_EQ(
      guarded(Cancellation(), *snapshot(Provider::openai), kFresh, std::chrono::milliseconds(0),
              transport, [](const core::CancelFlag&) -> Status { return {}; })
          .error(),
      fail(Kind::timed_out).error());
  EXPECT_EQ(guarded(Cancellation(), *snapshot(Provider::openai), kFresh,
                    kInferenceLimit + std::chrono::milliseconds(1), transport,
                    [](const core::CancelFlag&) -> Status { return {}; })
                .error(),
            fail(Kind::timed_out).error());
  // The timed-out request above may still reach the stand-in after the reset: only requests to
  // these calls' host count.
  std::size_t sent = 0;
  // The cancel step at the top used this same host, so a count of zero also relies on the reset
  // made before these calls.
  for (const auto& entry : provider.log()) sent += entry["host"] == "api.openai.com" ? 1 : 0;
  EXPECT_EQ(sent, 0U);
}

TEST(PersonalHttp, Discovery) {
  ProviderStandIn provider;
  const auto transport = provider.transport();
  auto ids = [](const Result<std::vector<Model>>& models) {
    std::vector<std::string> out;
    for (const auto& m : *models) out.push_back(m.id);
    return out;
  };
  // Unsorted and with repeats: discovery is expected to return the ids sorted, each once, as a,
  // ab, b.
  provider.options({{"models", {"b", "a", "ab", "b", "a"}}});
  for (Provider p : {Provider::openai, Provider::xai, Provider::lmstudio, Provider::anthropic}) {
    auto models = discover_at(transport, *snapshot(p), Cancellation(), kFresh);
    ASSERT_TRUE(models) << models.error().sentence;
    EXPECT_EQ(ids(models), (std::vector<std::string>{"a", "ab", "b"})) << config::name(p);
  }
  // Anthropic pages: 5 models in pages of 2 are 3 requests, each after the last id before it.
  std::vector<std::string> urls;
  for (const auto& entry : provider.log())
    if (entry["host"] == "api.anthropic.com") urls.push_back(entry["url"]);
  // The pages are b,a then ab,b then a, so the second request continues after a and the third
  // after b.
  EXPECT_EQ(urls, (std::vector<std::string>{"/v1/models", "/v1/models?after_id=a",
                                            "/v1/models?after_id=b"}));
  for (const auto& entry : provider.log()) EXPECT_EQ(entry["checks"], Json::array());

  // 16 pages at most.
  provider.options({{"models", {"x"}}, {"page_size", 1}, {"endless", true}});
  EXPECT_EQ(discover_at(transport, *snapshot(Provider::anthropic), Cancellation(), kFresh).error(),
            fail(Kind::size_limit).error());
  // 4,096 models at most.
  std::vector<std::string> many;
  // Counts from 0 to 4096, one model too many. Dropping the last one below gives exactly the
  // allowed number.
  for (int i = 0; i < 4097; ++i) many.push_back("model-" + std::to_string(i));
  provider.options({{"models", many}});
  EXPECT_EQ(discover_at(transport, *snapshot(Provider::openai), Cancellation(), kFresh).error(),
            fail(Kind::size_limit).error());
  many.pop_back();
  provider.options({{"models", many}});
  EXPECT_EQ(discover_at(transport, *snapshot(Provider::openai), Cancellation(), kFresh)->size(),
            4096U);
  // Ids outside the rules fail the whole discovery.
  for (const std::string& bad : {std::string(257, 'm'), std::string("a\nb"), std::string()}) {
    provider.options({{"models", {"good", bad}}});
    EXPECT_EQ(discover_at(transport, *snapshot(Provider::xai), Cancellation(), kFresh).error(),
              fail(Kind::unusable).error());
  }
  // 256 bytes is the longest id accepted.
  provider.options({{"models", {std::string(256, 'm')}}});
  EXPECT_TRUE(discover_at(transport, *snapshot(Provider::xai), Cancellation(), kFresh));
  // The page says more follow but gives an empty last_id, which leaves nothing to continue from,
  // so the answer is refused instead of being returned as a partial list.
  provider.script(Json::array(
      {Json{{"headers", Json::array({Json::array({"Content-Type", "application/json"})})},
            {"body", R"({"data":[{"id":"a"}],"has_more":true,"last_id":""})"}}}));
  EXPECT_EQ(discover_at(transport, *snapshot(Provider::anthropic), Cancellation(), kFresh).error(),
            fail(Kind::unusable).error());
  // A freshness check that turns false once the work is done still wins over the result.
  provider.options({{"models", {"a"}}});
  int asked = 0;
  // True on the first call and false from the second on.
  auto fresh_until_done = [&] { return ++asked < 2; };
  EXPECT_EQ(
      discover_at(transport, *snapshot(Provider::xai), Cancellation(), fresh_until_done).error(),
      fail(Kind::changed).error());
  EXPECT_EQ(discover_at(transport, *snapshot(Provider::codex), Cancellation(), kFresh).error().kind,
            Kind::client);
}

}  // namespace
}  // namespace personal_ai::http
