/*
 * Checks how a local model service is inspected and how its fixed profile gets into the provider
 * registry. show_url turns an endpoint into the address to ask, inspect posts the model name
 * there, and parse_show reduces the answer to known capabilities and a remote flag. The first and
 * last are tested alone with tables, then inspect is run against a small local HTTP server.
 * InspectingGuard admits one inspection at a time through a process-wide flag. The setup tests
 * cover the step that adds the fixed profile to an existing registry.
 */
#include "provider/inspection.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "provider/local_setup.h"
#include "provider/show_server.h"

namespace terminal_provider {
namespace {

using core::json::Value;

// Replaces a successful value by a text the caller picks, so results of different types fit one
// string comparison.
template <class T>
std::string verdict(const core::Result<T>& r, std::string ok) {
  return r ? ok : r.error();
}

TEST(ShowUrl, OnlyNumericLoopbackHostsAsWritten) {
  const std::string refused(inspection::kNeedsLoopback);
  const struct {
    const char* endpoint;
    std::string expected;
  } cases[] = {
      {"http://127.0.0.1:11435/v1", "http://127.0.0.1:11435/api/show"},
      {"http://127.0.0.1:11435/v1/", "http://127.0.0.1:11435/api/show"},
      {"http://[::1]:8080/v1", "http://[::1]:8080/api/show"},
      {"http://localhost:11435/v1", refused},
      {"https://127.0.0.1:11435/v1", refused},
      {"http://127.0.0.1/v1", refused},
      {"http://127.0.0.1:80/v1", refused},  // the default port is not kept by parsing
      {"http://127.0.0.1:11435/v1/chat", refused},
      {"http://127.0.0.1:11435/", refused},
      {"http://2130706433:11435/v1", refused},  // parses to 127.0.0.1, not written so
      {"http://127.1:11435/v1", refused},
      {"http://[0:0::1]:11435/v1", refused},
      {"http://127.0.0.1:11435/v1?x", std::string(kInvalidEndpoint)},
      {"http://u@127.0.0.1:11435/v1", std::string(kInvalidEndpoint)},
      {"not a url", std::string(kInvalidEndpoint)},
  };
  for (const auto& c : cases) {
    const auto url = inspection::show_url(c.endpoint);
    EXPECT_EQ(url ? *url : url.error(), c.expected) << c.endpoint;
  }
}

TEST(ParseShow, CapabilitiesAndRemoteFlag) {
  // Used for wrong content in the right shape: no "completion", an empty or repeated name, a
  // 33-character name, or more than 16 entries. Unknown names such as "insert" are dropped from
  // the result but still count, so "completion" plus a to o (16) passes and adding p (17) fails.
  const std::string bad_caps(inspection::kNoCompletion);
  // Used for the wrong shape: a missing or non-array capability list, a repeated member, a number
  // as remote_model, or a top level that is not an object.
  const std::string invalid(inspection::kInvalidMetadata);
  const struct {
    std::string body;
    // The flag is 1 when remote_host or remote_model holds visible text; null and plain spaces
    // leave it 0. A value of 512 characters is accepted and 513 is not, and control characters
    // such as a tab or U+0085 are refused.
    std::string expected;  // "caps|remote" or the sentence
  } cases[] = {
      {R"({"capabilities":["completion","vision","insert"]})", "completion,vision|0"},
      {R"({"capabilities":["tools","thinking","embedding","completion"],"other":{"x":[1.5]}})",
       "tools,thinking,embedding,completion|0"},
      {R"({"capabilities":["completion"],"remote_model":"   "})", "completion|0"},
      {R"({"capabilities":["completion"],"remote_model":" \t "})", bad_caps},  // a control character
      {R"({"capabilities":["completion"],"remote_model":"gpt-oss:120b"})", "completion|1"},
      {R"({"capabilities":["completion"],"remote_host":"https://ollama.com","remote_model":null})",
       "completion|1"},
      {R"({"capabilities":["completion"],"remote_host":null})", "completion|0"},
      {R"({"capabilities":["Completion"]})", bad_caps},
      {R"({"capabilities":["completion",""]})", bad_caps},
      {R"({"capabilities":["completion","completion"]})", bad_caps},
      {R"({"capabilities":["vision"]})", bad_caps},
      {R"({"capabilities":[]})", bad_caps},
      {R"({"capabilities":["completion","a","b","c","d","e","f","g","h","i","j","k","l","m","n","o"]})",
       "completion|0"},
      {R"({"capabilities":["completion","a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p"]})",
       bad_caps},
      {R"({"capabilities":["completion","abcdefghijklmnopqrstuvwxyz_abcdef"]})", bad_caps},
      {R"({"capabilities":["completion"],"remote_host":"a\u0085b"})", bad_caps},
      {R"({"capabilities":["completion"],"remote_model":")" + std::string(513, 'm') + R"("})",
       bad_caps},
      {R"({"capabilities":["completion"],"remote_model":)" + std::string("\"") +
           std::string(512, 'm') + "\"}",
       "completion|1"},
      {R"({"capabilities":["completion"],"remote_model":7})", invalid},
      {R"({"capabilities":["completion"],"capabilities":["completion"]})", invalid},
      {R"({"capabilities":"completion"})", invalid},
      {R"({"details":{}})", invalid},
      {R"([])", invalid},
      {"", std::string(inspection::kTooLarge)},
  };
  for (const auto& c : cases) {
    const auto seen = inspection::parse_show(c.body);
    std::string got;
    if (seen) {
      // Keeps the order of the answer, so the test would notice if the parser sorted the names.
      for (const auto& cap : seen->capabilities) got += (got.empty() ? "" : ",") + cap;
      got += seen->remote ? "|1" : "|0";
    } else {
      got = seen.error();
    }
    EXPECT_EQ(got, c.expected) << c.body.substr(0, 120);
  }
}

// An answer padded with white space to exactly `size` bytes.
std::string padded(std::size_t size) {
  std::string body = R"({"capabilities":["completion"]})";
  // White space after a JSON value changes the size but not the meaning. size must be at least 31,
  // the length of the bare body, or the unsigned subtraction wraps.
  body.append(size - body.size(), ' ');
  return body;
}

// The limit is inclusive: exactly kShowLimit bytes still parse, one more does not.
TEST(ParseShow, SizeBound) {
  EXPECT_TRUE(inspection::parse_show(padded(inspection::kShowLimit)));
  EXPECT_EQ(inspection::parse_show(padded(inspection::kShowLimit + 1)).error(),
            inspection::kTooLarge);
}

TEST(Inspect, TalksToTheLocalService) {
  test_support::ShowServer server;
  const std::string ok = R"({"capabilities":["completion","tools"],"remote_host":""})";
  server.answer(test_support::ShowServer::json(200, ok, "application/json; charset=utf-8"));
  // The extra slash shows that an endpoint ending in /v1/ works in a real request too.
  const auto seen = inspection::inspect(server.endpoint() + "/", "qwen2.5:14b-instruct");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->capabilities, (std::vector<std::string>{"completion", "tools"}));
  EXPECT_FALSE(seen->remote);
  const std::string request = server.last_request();
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "POST /api/show HTTP/1.1");
  // The line breaks on both sides make this match the whole header line, so an added charset would
  // fail the test.
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // Adding 4 skips the blank line "\r\n\r\n" that ends the headers, leaving exactly the body.
  EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
            R"({"model":"qwen2.5:14b-instruct","verbose":false})");

  using test_support::ShowServer;
  const std::string unexpected(inspection::kUnexpected);
  const struct {
    // The complete response as sent, so a case can also leave out the length or declare a false
    // one. With Content-Length 100 and one byte of body the answer is cut short and counts as
    // unreadable.
    std::string raw;
    std::string expected;
  } cases[] = {
      {ShowServer::json(404, "{}"), std::string(inspection::kModelMissing)},
      {ShowServer::json(500, ok), unexpected},
      {ShowServer::json(201, ok), unexpected},
      {ShowServer::json(200, ok, "text/json"), unexpected},
      {ShowServer::json(200, ok, "application/jsonx"), unexpected},
      {ShowServer::json(200, ok, ""), unexpected},
      {ShowServer::json(200, ok, "  application/json ;x=1"), "ok"},
      {ShowServer::json(200, ok, "application/json; x=\x01"), unexpected},
      {ShowServer::json(200, padded(inspection::kShowLimit)), "ok"},
      {ShowServer::json(200, padded(inspection::kShowLimit + 1)),
       std::string(inspection::kTooLarge)},
      // No declared length: the streamed body is cut at the bound.
      {"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
           padded(inspection::kShowLimit + 1),
       std::string(inspection::kTooLarge)},
      {"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
       std::string(inspection::kUnreadable)},
      {ShowServer::json(200, R"({"capabilities":["vision"]})"),
       std::string(inspection::kNoCompletion)},
  };
  for (const auto& c : cases) {
    // Swaps the answer on the running server, so all cases use the same port.
    server.answer(c.raw);
    EXPECT_EQ(verdict(inspection::inspect(server.endpoint(), "m"), "ok"), c.expected)
        << c.raw.substr(0, 100);
  }
}

TEST(Inspect, UnreachableOrSilentService) {
  int port = 0;
  {
    // Lives just long enough to supply a port number; after the block nothing of this test listens
    // there.
    test_support::ShowServer gone;
    port = gone.port();
  }
  EXPECT_EQ(verdict(inspection::inspect("http://127.0.0.1:" + std::to_string(port) + "/v1", "m"),
                    "ok"),
            inspection::kOllamaDown);
  // A service that sends nothing back gets the same sentence as one that cannot be reached.
  test_support::ShowServer silent;
  silent.answer("");
  EXPECT_EQ(verdict(inspection::inspect(silent.endpoint(), "m"), "ok"), inspection::kOllamaDown);
  // The verdict concerns the address and not the connection, so the host rule of show_url comes
  // before any attempt to reach port 1.
  EXPECT_EQ(verdict(inspection::inspect("http://localhost:1/v1", "m"), "ok"),
            inspection::kNeedsLoopback);
}

TEST(InspectingGuard, OneAtATime) {
  {
    auto first = inspection::InspectingGuard::acquire();
    ASSERT_TRUE(first);
    EXPECT_EQ(inspection::InspectingGuard::acquire().error(), inspection::kBusy);
    // The move hands over the duty to clear the flag. At the end of the block moved is destroyed
    // before first, so first, now moved from, must have nothing left to release.
    auto moved = std::move(*first);
    EXPECT_TRUE(inspection::INSPECTING.load());
  }
  EXPECT_FALSE(inspection::INSPECTING.load());
  // A cleared flag is not enough; the slot must really be obtainable again.
  EXPECT_TRUE(inspection::InspectingGuard::acquire());
}

// ---- Local setup ----------------------------------------------------------------------------

Value registry_with(std::vector<Value> providers, std::uint64_t generation) {
  // Starts as an array so that an empty list is written as [] and not as null.
  Value list = Value::array();
  for (auto& p : providers) list.push_back(std::move(p));
  return Value{{"providers", std::move(list)}, {"generation", generation}};
}

Value other_profile(int i) {
  // Only the provider_id depends on i, so different numbers give distinct entries and the same
  // number gives a true duplicate.
  return *core::json::parse(R"({"schema_version":1,"provider_id":"p)" + std::to_string(i) +
                            R"(","kind":"vibeproxy","label":"P","endpoint":"http://127.0.0.1:8317/v1",
      "models":[{"model_id":"m","upstream":"https://api.example.com/v1",
                 "capabilities":{"stream":true,"json":true,"tools":false}}]})");
}

TEST(LocalSetup, FixedProfileIsAValidRegistryEntry) {
  const Profile& fixed = local_setup::profile();
  // Compares the whole text, which pins member order and spelling as well as the values.
  EXPECT_EQ(core::json::write(fixed.to_json()),
            R"({"schema_version":1,"provider_id":"quillspan-local-ollama","kind":"ollama",)"
            R"("label":"Local Ollama validation","endpoint":"http://127.0.0.1:11435/v1",)"
            R"("models":[{"model_id":"qwen2.5:14b-instruct","upstream":"http://127.0.0.1:11435/v1",)"
            R"("capabilities":{"stream":true,"json":true,"tools":false}}]})");
  EXPECT_TRUE(Registry::validate(Registry{{fixed}, 1}));
  // Ties the two halves together: the fixed endpoint must be one that the inspection accepts.
  EXPECT_EQ(*inspection::show_url(fixed.endpoint), "http://127.0.0.1:11435/api/show");
}

TEST(LocalSetup, Preparation) {
  const Value fixed = local_setup::profile().to_json();
  // Keeps the provider_id and changes the label, so setup meets its own id with other content and
  // must refuse rather than overwrite.
  Value relabelled = fixed;
  relabelled["label"] = "Other";
  // Sixteen profiles leave no room for the fixed one; fifteen leave room for exactly one more.
  std::vector<Value> sixteen, fifteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back(other_profile(i));
  for (int i = 0; i < 15; ++i) fifteen.push_back(other_profile(i));

  const struct {
    const char* name;
    Value registry;
    // The count includes the added profile, so one other profile at generation 4 gives
    // "change:4:2". A registry that was never written has generation 0 and reports null as its
    // previous generation.
    std::string expected;  // "none", "change:<previous>:<count>" or the sentence
  } cases[] = {
      {"never written", registry_with({}, 0), "change:null:1"},
      {"one other", registry_with({other_profile(1)}, 4), "change:4:2"},
      {"already present", registry_with({other_profile(1), fixed}, 4), "none"},
      {"relabelled", registry_with({relabelled}, 4), std::string(local_setup::kProfileDiffers)},
      {"full", registry_with(sixteen, 4), std::string(local_setup::kCapacity)},
      {"fifteen", registry_with(fifteen, 4), "change:4:16"},
      {"generation at the top", registry_with({}, kMaxGeneration),
       std::string(local_setup::kCapacity)},
      {"generation below the top", registry_with({}, kMaxGeneration - 1),
       "change:9007199254740990:1"},
      {"generation 0 with a profile", registry_with({fixed}, 0),
       std::string(local_setup::kEmptyRegistryInvalid)},
      {"duplicate ids", registry_with({other_profile(1), other_profile(1)}, 2),
       "validate"},
      {"not a registry", Value{{"providers", Value::array()}}, std::string(kInvalidRegistry)},
  };
  for (const auto& c : cases) {
    // Has three outcomes: an error, success with nothing to do, or success with a change to
    // submit. Hence the two dereferences below. A generation at kMaxGeneration is an error because
    // no higher one is left; one below it still yields a change.
    const auto step = local_setup::preparation(c.registry);
    std::string got;
    if (!step) {
      got = step.error();
    } else if (!*step) {
      got = "none";
    } else {
      const Value& change = **step;
      got = "change:" + core::json::write(change["previous_generation"]) + ":" +
            std::to_string(change["providers"].size());
      EXPECT_EQ(change.begin().key(), "schema_version");
      // The fixed profile goes to the end, after the profiles already there.
      EXPECT_EQ(change["providers"].back(), fixed) << c.name;
      // What is submitted reads back as a valid registry.
      Registry submitted{.generation = 1};
      for (const Value& p : change["providers"]) submitted.providers.push_back(*Profile::read(p));
      EXPECT_TRUE(Registry::validate(submitted)) << c.name;
    }
    // "validate" is a marker, not a sentence: the case must fail, but its wording is left open.
    if (c.expected == "validate")
      EXPECT_FALSE(step) << c.name;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace terminal_provider
