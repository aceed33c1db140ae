/*
 * Checks how a provider configuration is validated, given its effective endpoint, and read from
 * and written to JSON. The rules for local URLs are not spelled out by hand: a Node script judges
 * the same list, and the checker must agree with each verdict and each normalised form. The other
 * tests walk tables of accepted and refused values, either through the check helper or through the
 * record reader.
 */
#include "personal_ai/config.h"

#include <gtest/gtest.h>

#include "core/record.h"
#include "support/node.h"

namespace personal_ai::config {
namespace {

using Json = core::json::Value;

Result<CheckedConfiguration> check(Provider provider, std::string model,
                                   std::optional<std::string> endpoint = std::nullopt) {
  return Configuration::checked({provider, std::move(model), std::move(endpoint)});
}

TEST(PersonalConfig, LoopbackEndpointsAgreeWithNodeUrl) {
  const std::vector<std::string> endpoints = {
      "http://127.0.0.1:11434",
      "http://127.0.0.1:11434/",
      "http://127.0.0.1:11434/v1/",
      "http://127.0.0.1:11434/v1",
      "https://127.9.8.7:8443/v1",
      "http://127.1:1234",
      "http://0x7f.1:1234",
      "http://2130706433:1234/v1",
      "http://%31%32%37.0.0.1:1234",
      "http://[::1]:1234",
      "http://[0:0:0:0:0:0:0:1]:1234/v1",
      "http://[::ffff:127.0.0.1]:1234",
      "http://localhost:11434/v1",
      "http://10.0.0.5:11434/v1",
      "http://127.0.0.1:0/v1",
      "http://127.0.0.1",
      "https://127.0.0.1/v1",
      "http://127.0.0.1:80/v1",
      "http://user@127.0.0.1:1234/v1",
      "http://:pw@127.0.0.1:1234/v1",
      "http://127.0.0.1:1234/v1?",
      "http://127.0.0.1:1234/v1?x=1",
      "http://127.0.0.1:1234/v1#",
      "http://127.0.0.1:1234/api",
      "http://127.0.0.1:1234/v1/chat",
      "http://127.0.0.1:1234/V1",
      "ftp://127.0.0.1:1234/v1",
      "ws://127.0.0.1:1234/v1",
      "HTTP://127.0.0.1:1234/v1",
      "http://127.0.0.1:65536/v1",
      "http://[::2]:1234",
      "not a url",
      "",
      "http://127.0.0.1:1234/" + std::string(240, 'a'),
      "http://127.0.0.1:1234/v1/./",
  };
  // The list goes to the script as one JSON array, and the reply is read by position: a string is
  // the normalised endpoint, null a refusal. The size check below keeps the two lists in step.
  auto answer = test_support::run_node(QUILLSPAN_TESTS_DIR "/personal_ai/endpoint_oracle.js",
                                       core::json::write(Json(endpoints)));
  ASSERT_TRUE(answer) << answer.error();
  const Json expected = *core::json::parse(*answer);
  ASSERT_EQ(expected.size(), endpoints.size());
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    for (Provider p : {Provider::ollama, Provider::lmstudio}) {
      // The empty model is valid, so a refusal can only be about the endpoint.
      auto got = check(p, "", endpoints[i]);
      if (expected[i].is_null()) {
        ASSERT_FALSE(got) << endpoints[i];
        EXPECT_EQ(got.error(), (Error{Kind::invalid, std::string(kInvalid)}));
      } else {
        ASSERT_TRUE(got) << endpoints[i];
        EXPECT_EQ(got->endpoint, expected[i].get<std::string>()) << endpoints[i];
        // The stored configuration gets the normalised form, not the text that was typed.
        EXPECT_EQ(got->configuration.local_endpoint, got->endpoint);
      }
    }
  }
}

TEST(PersonalConfig, EndpointsByProvider) {
  struct Case {
    Provider provider;
    std::optional<std::string> local;
    std::optional<std::string> endpoint;  // none: refused
  };
  // Only local providers take an endpoint. For the others even an empty string counts as one and
  // is refused; it has to be absent.
  const Case cases[] = {
      {Provider::ollama, std::nullopt, "http://127.0.0.1:11434/v1"},
      {Provider::lmstudio, std::nullopt, "http://127.0.0.1:1234/v1"},
      {Provider::openai, std::nullopt, "https://api.openai.com/v1"},
      {Provider::anthropic, std::nullopt, "https://api.anthropic.com/v1"},
      {Provider::xai, std::nullopt, "https://api.x.ai/v1"},
      {Provider::codex, std::nullopt, "official-client://codex"},
      {Provider::grok, std::nullopt, "official-client://grok"},
      {Provider::openai, "", std::nullopt},
      {Provider::openai, "http://127.0.0.1:11434/v1", std::nullopt},
      {Provider::codex, "http://127.0.0.1:11434/v1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = check(c.provider, "m", c.local);
    ASSERT_EQ(got.has_value(), c.endpoint.has_value()) << name(c.provider);
    if (!got) continue;
    EXPECT_EQ(got->endpoint, *c.endpoint);
    // A local provider's default is written into the configuration, whereas a fixed endpoint is
    // not, so local_endpoint stays empty there.
    if (is_local(c.provider))
      EXPECT_EQ(got->configuration.local_endpoint, c.endpoint);
    else
      EXPECT_EQ(got->configuration.local_endpoint, std::nullopt);
  }
}

TEST(PersonalConfig, ModelRules) {
  // Length is counted in bytes, and "é" takes two. Spaces are refused at either end, including the
  // non-ASCII kinds, but allowed inside; control characters are refused anywhere. The NUL case
  // passes its length, 3, because the literal would otherwise end at the NUL.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"gpt-4.1", true},
      {"qwen2.5:14b-instruct", true},
      {std::string(256, 'm'), true},
      {std::string(257, 'm'), false},
      {std::string(254, 'm') + "é", true},   // 256 bytes
      {std::string(255, 'm') + "é", false},  // 257 bytes
      {" gpt", false},
      {"gpt ", false},
      {"gpt\u3000", false},
      {"\u00a0gpt", false},
      {"g p t", true},
      {"gpt\t4", false},
      {"gpt\u0085", false},
      {"gpt\x7f", false},
      {"gpt\u009f", false},
      {"gpt\u00a1", true},
      {std::string("g\0t", 3), false},
      {"\xff", false},
  };
  for (const auto& [model, ok] : cases)
    EXPECT_EQ(check(Provider::openai, model).has_value(), ok) << core::json::write(Json(model));
}

TEST(PersonalConfig, JsonReaderAndWriter) {
  auto read = [](std::string_view text) {
    return core::record::from_text(text, Configuration::read);
  };
  // Fields may come in any order and local_endpoint may be left out; the writer uses a fixed order
  // and writes the null.
  auto ok = read(R"({"model":"m","provider":"ollama"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, (Configuration{Provider::ollama, "m", std::nullopt}));
  EXPECT_EQ(core::json::write(ok->to_json()),
            R"({"provider":"ollama","model":"m","local_endpoint":null})");
  // A configuration may also be an array in field order, with the optional last field left off.
  EXPECT_EQ(*read(R"(["lmstudio","m","http://[::1]:1234"])"),
            (Configuration{Provider::lmstudio, "m", "http://[::1]:1234"}));
  EXPECT_EQ(*read(R"(["grok",""])"), (Configuration{Provider::grok, "", std::nullopt}));
  // The provider can be given as an object with its name as key, provided the value is null.
  EXPECT_EQ(*read(R"({"provider":{"xai":null},"model":"m","local_endpoint":null})"),
            (Configuration{Provider::xai, "m", std::nullopt}));

  // The second text is only how the message must begin, so details may follow it.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"provider":"OpenAI","model":"m"})",
       "unknown variant `OpenAI`, expected one of `openai`, `anthropic`, `xai`, `ollama`, "
       "`lmstudio`, `codex`, `grok`"},
      {R"({"provider":"openai","model":"m","extra":1})", "unknown field `extra`"},
      {R"({"provider":"openai","provider":"xai","model":"m"})", "duplicate field `provider`"},
      {R"({"provider":"openai"})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `provider`"},
      {R"({"provider":{"openai":1},"model":"m"})", "invalid type"},
      {R"(["openai"])", "invalid length 1"},
  };
  for (const auto& [text, start] : refusals) {
    auto got = read(text);
    ASSERT_FALSE(got) << text;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.error().rfind(start, 0), 0U) << got.error();
  }
}

}  // namespace
}  // namespace personal_ai::config
