// The application's runbook grant request and checks held against the hosted service's own
// implementation (tests/service/runbook_grant.js: its canonical writer, node:crypto, Node's URL).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "runbook/runbook_fixture.h"
#include "runbook/runbook_node.h"
#include "runbook/terminal_runbook_authorization.h"
#include "runbook/terminal_runbook_dependencies.h"

namespace {

using namespace runbook_fixture;
namespace deps = terminal_runbook::dependencies;

// Seals a fixture world and passes its evidence together with a rebuild callback that hands back
// that same world's request. Evidence and rebuilt request therefore agree, and the result is a
// request that can be signed. The lambda captures the world by reference, so it may only run while
// this function is active.
auth::GrantRequest grant_request() {
  World w;
  w.seal();
  auto rebuild = [&](const auth::Evidence&, std::string_view,
                     const terminal_runbook::Selection&) -> core::Result<Value> {
    return w.request;
  };
  return *auth::authorization_request_with_evidence(w.evidence(), rebuild);
}

// Signs one request, then sends the service a copy per case with at most one thing changed. Only
// the first case may be accepted, so a refusal can be traced to its single edit.
TEST(RunbookServiceCrossCheck, ServiceVerifiesSignedRequestAndRefusesTampering) {
  const Value signed_request = *auth::signed_request(grant_request(), device_key());
  // A fixed seed gives the same second key on each run, so the case that uses it is repeatable.
  std::array<std::uint8_t, 32> other_seed{};
  other_seed[0] = 9;
  const auto other_key =
      core::base64url_encode(core::ed25519::KeyPair::from_seed(other_seed)->public_key());

  // An empty key stands for the device's own key, filled in when the requests are built. A null
  // edit sends the signed request as it is.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    std::string key;
    bool accepted;
  } cases[] = {
      {"as signed", nullptr, device_key_text(), true},
      {"other device key", nullptr, other_key, false},
      {"request id", [](Value& s) { s["request"]["request_id"] = kCommandRequest; }, "", false},
      {"issued_at", [](Value& s) { s["request"]["issued_at"] = kNow + 1; }, "", false},
      {"command index", [](Value& s) { s["request"]["source"]["command_index"] = 1; }, "", false},
      {"conditions", [](Value& s) { s["request"]["conditions_digest"] = std::string(64, '8'); },
       "", false},
      {"extra member", [](Value& s) { s["request"]["note"] = 1; }, "", false},
      {"third member", [](Value& s) { s["view"] = Value::object(); }, "", false},
      {"padded signature",
       [](Value& s) { s["signature"] = s["signature"].get<std::string>() + "=="; }, "", false},
  };
  std::vector<Value> requests;
  for (const auto& c : cases) {
    // Each case edits its own copy; edits made to a shared value would pile up and hide which one
    // was refused.
    Value s = signed_request;
    if (c.edit) c.edit(s);
    requests.push_back({{"op", "verify_request"},
                        {"signed", s},
                        {"device_public_key", c.key.empty() ? device_key_text() : c.key}});
  }
  // One call carries the whole batch. Answers are matched to cases by position, so the order of
  // pushing must stay the order of the table.
  auto answers = runbook_service(requests);
  ASSERT_TRUE(answers) << answers.error();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ((*answers)[i]["ok"].get<bool>(), cases[i].accepted)
        << cases[i].name << ": " << (*answers)[i].dump();
}

TEST(RunbookServiceCrossCheck, DigestGoldenVectors) {
  // These cover member order, nesting, null, negative numbers, escapes, a surrogate pair and both
  // ends of the safe integer range, 2^53 - 1 and its negative.
  const std::vector<Value> values = {
      Value::object(),
      *core::json::parse(R"({"b":[1,null,true],"a":"x","c":{"z":-5,"y":"\u00e9\n"}})"),
      *core::json::parse(R"([9007199254740991,-9007199254740991,0,"\ud83d\ude00"])"),
      grant_request().to_json(),
  };
  // The device key text must stay at index 2, because the last check of this test picks its answer
  // by that position.
  const std::vector<std::string> texts = {"", "abc", device_key_text(), "\xc3\xa9\xf0\x9f\x98\x80"};
  std::vector<Value> requests;
  for (const auto& v : values) requests.push_back({{"op", "hash_value"}, {"value", v}});
  for (const auto& t : texts) requests.push_back({{"op", "hash"}, {"text", t}});
  auto answers = runbook_service(requests);
  ASSERT_TRUE(answers) << answers.error();
  // The index runs on through both loops, since the requests were pushed as all values first and
  // then all texts.
  std::size_t i = 0;
  for (const auto& v : values)
    EXPECT_EQ((*answers)[i++]["digest"], *auth::hash_value(v)) << v.dump();
  for (const auto& t : texts) EXPECT_EQ((*answers)[i++]["digest"], auth::hash(t)) << t;
  // The key digest of a command record is taken over the key's text, as the service does.
  World w;
  w.seal();
  // With four values, the position is 4 + 2 = 6, which is the answer for the device key text.
  EXPECT_EQ(w.record["device_public_key_digest"], (*answers)[values.size() + 2]["digest"]);
}

TEST(RunbookServiceCrossCheck, EndpointAgreesWithNodeUrl) {
  // The long entries probe the length limit. The prefix has 20 characters, so 492 and 493 letters
  // give 512 and 513. The entry with two runs of 245 letters has 514 bytes but 512 UTF-16 units,
  // which tells a count of bytes from a count of units.
  const std::vector<std::string> corpus = {
      "https://example.com/",
      "https://example.com:443/",
      "https://example.com:8443/",
      "https://[0:0::1]/",
      "https://[::1]/",
      "https://u@example.com/",
      "https://:p@example.com/",
      "https://example.com/?",
      "https://example.com/#",
      "https://example.com/a?b",
      "https://example.com",
      "https://EXAMPLE.com/",
      "https://example.com/a/../b",
      "https://example.com/%7e",
      "https://example.com/~",
      "https://example.com/a%20b",
      "https://xn--tda.com/",
      "https://\xc3\xbc.com/",
      "https://127.0.0.1/",
      "https://0x7f.1/",
      "https://example.com./",
      "http://example.com/",
      "wss://example.com/",
      "https:example.com/",
      "https://example.com/\\x",
      "https://example.com/a b",
      "https://example.com/\xe2\x80\xa8",
      "https://example.com/\xc2\x85",
      "https://example.com/\xef\xbb\xbf",
      "https://example.com/" + std::string(492, 'a'),
      "https://example.com/" + std::string(493, 'a'),
      "https://example.com/" + std::string(244, 'a') + "\xf0\x9f\x98\x80",
      "https://example.com/" + std::string(245, 'a') + "\xf0\x9f\x98\x80" + std::string(245, 'a'),
      "",
      "https://",
  };
  std::vector<Value> requests;
  for (const auto& text : corpus) requests.push_back({{"op", "endpoint"}, {"text", text}});
  auto answers = runbook_service(requests);
  ASSERT_TRUE(answers) << answers.error();
  // The corpus holds no expected results: the service's answer is the expectation, so a new entry
  // needs only its text.
  for (std::size_t i = 0; i < corpus.size(); ++i)
    EXPECT_EQ(deps::endpoint(corpus[i]), (*answers)[i]["allowed"].get<bool>()) << corpus[i];
}

}  // namespace
