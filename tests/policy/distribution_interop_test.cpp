// The wire contract with the hosted service, held against the local service's own canonical JSON
// and Ed25519 signing (tests/service/, Node): what it signs verifies here with the outcome it
// expects, and what the test signer here signs verifies there, byte for byte.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "policy/canonical.h"
#include "policy/distribution.h"
#include "support/node.h"
#include "support/signer.h"

namespace {

namespace dist = orvex_terminal_policy::distribution;
namespace canonical = orvex_terminal_policy::canonical;
using orvex_terminal_policy::model::Envelope;
using test_support::PolicyWorld;
using test_support::TestKey;
using Value = core::json::Value;

dist::KeyMap key_map_of(const Value& object) {
  auto keys = core::record::map_of(core::record::as_string)(object);
  EXPECT_TRUE(keys) << keys.error();
  return keys.value_or(dist::KeyMap{});
}

Envelope envelope_of(const Value& value) {
  auto envelope = Envelope::read(value);
  EXPECT_TRUE(envelope) << envelope.error();
  return envelope.value_or(Envelope{});
}

void check_signed_case(const Value& c) {
  const auto keys = key_map_of(c["keys"]);
  auto record =
      dist::verify_signed<Value>(keys, envelope_of(c["envelope"]), c["domain"].get<std::string>());
  const auto expect = c["expect"].get<std::string>();
  if (expect == "ok") {
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(canonical::digest(*record), c["digest"].get<std::string>());
  } else {
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error(), expect);
  }
}

void check_sync_case(const Value& c) {
  auto stored = dist::State::read(c["state"]);
  ASSERT_TRUE(stored) << stored.error();
  std::optional<Envelope> bundle;
  if (!c["bundle"].is_null()) bundle = envelope_of(c["bundle"]);
  auto verified = dist::verify_sync(
      key_map_of(c["roots"]), *stored, c["actor_id"].get<std::string>(),
      c["device_id"].get<std::string>(), c["nonce"].get<std::string>(),
      c["now"].get<std::uint64_t>(), envelope_of(c["trust"]), bundle, envelope_of(c["sync"]));
  const Value& expect = c["expect"];
  if (expect.contains("refused")) {
    ASSERT_FALSE(verified) << verified->code;
    EXPECT_EQ(verified.error(), expect["refused"].get<std::string>());
    return;
  }
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->code, expect["code"].get<std::string>());
  EXPECT_EQ(verified->usable_policy, expect["usable_policy"].get<bool>());
  EXPECT_EQ(verified->expires_at, expect["expires_at"].get<std::uint64_t>());
  if (expect["bundle_digest"].is_null()) {
    EXPECT_FALSE(verified->bundle.has_value());
  } else {
    ASSERT_TRUE(verified->bundle.has_value());
    EXPECT_EQ(canonical::digest(*verified->bundle), expect["bundle_digest"].get<std::string>());
  }
  auto next = dist::State::read(expect["state"]);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(verified->state, *next);
}

TEST(DistributionInteropTest, ServiceSignedCorpusVerifiesWithTheExpectedOutcome) {
  auto answers = test_support::service_sign({Value{{"op", "corpus"}}});
  ASSERT_TRUE(answers) << answers.error();
  const Value& cases = (*answers)[0]["cases"];
  ASSERT_TRUE(cases.is_array() && !cases.empty());
  for (const Value& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    if (c["kind"] == "signed") {
      check_signed_case(c);
    } else {
      check_sync_case(c);
    }
  }
}

// Text that every escaping and ordering rule touches.
const char* const kAwkward[] = {
    "",
    "quote \" backslash \\ solidus / del \x7f",
    "controls \x01\x08\t\n\x0b\x0c\r\x1f end",
    "latin \xC3\xA9, cjk \xE6\xBC\xA2\xE5\xAD\x97, astral \xF0\x9F\x98\x80, c1 \xC2\x85, "
    "line sep \xE2\x80\xA8",
};

TEST(DistributionInteropTest, TestSignerDocumentsVerifyAtTheService) {
  PolicyWorld world;
  auto manifest = world.manifest();
  manifest.keys["Z.backup"] = TestKey("Z.backup").public_hex();
  manifest.keys["a_b"] = TestKey("a_b").public_hex();
  manifest.keys["a-b"] = TestKey("a-b").public_hex();
  auto bundle = world.bundle(7);
  bundle.policy_source.clear();
  for (const char* text : kAwkward) bundle.policy_source += std::string(text) + "\n";
  auto sync = world.sync_for(bundle);

  Value any = Value::object();
  for (std::size_t i = 0; i < std::size(kAwkward); ++i) {
    any["k" + std::to_string(i)] = Value::array({kAwkward[i], i});
  }
  any["max"] = 9'007'199'254'740'991;
  any["min"] = -9'007'199'254'740'991;
  any["nested"] = Value{{"b", Value::array({Value{{"z", nullptr}, {"y", true}}})}, {"a", false}};

  const TestKey key("payload-signer");
  struct Item {
    const char* name;
    dist::KeyMap keys;
    std::string domain;
    Envelope envelope;
    std::optional<std::string> digest;  // expected digest; nullopt: refused
    std::string reason = "";
  };
  const std::vector<Item> items = {
      {"manifest", world.roots(), std::string(dist::kTrustDomain), world.sign(manifest),
       canonical::digest(manifest)},
      {"bundle", manifest.keys, std::string(dist::kBundleDomain), world.sign(bundle),
       canonical::digest(bundle)},
      {"sync", manifest.keys, std::string(dist::kSyncDomain), world.sign(sync),
       canonical::digest(sync)},
      {"state", test_support::key_map({key}), "orvex-test-state-v1",
       key.sign("orvex-test-state-v1", world.initial_state()),
       canonical::digest(world.initial_state())},
      {"any value", test_support::key_map({key}), "orvex-test-document-v1",
       key.sign("orvex-test-document-v1", any), canonical::digest(any)},
      {"noncanonical payload", test_support::key_map({key}), "orvex-test-document-v1",
       key.sign_payload("orvex-test-document-v1", R"({"b":1,"a":2})"), std::nullopt,
       "noncanonical_payload"},
      {"another domain", test_support::key_map({key}), "orvex-test-document-v1",
       key.sign("orvex-other-v1", any), std::nullopt, "invalid_signature"},
  };
  std::vector<Value> requests;
  for (const auto& item : items) {
    Value keys = Value::object();
    for (const auto& [id, hex] : item.keys) keys[id] = hex;
    requests.push_back(Value{{"op", "verify"},
                             {"keys", keys},
                             {"domain", item.domain},
                             {"envelope", item.envelope.to_json()}});
  }
  auto answers = test_support::service_sign(requests);
  ASSERT_TRUE(answers) << answers.error();
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].name);
    const Value& answer = (*answers)[i];
    if (items[i].digest) {
      ASSERT_TRUE(answer["valid"].get<bool>()) << core::json::write(answer);
      EXPECT_EQ(answer["digest"].get<std::string>(), *items[i].digest);
    } else {
      EXPECT_FALSE(answer["valid"].get<bool>());
      EXPECT_EQ(answer["reason"].get<std::string>(), items[i].reason);
    }
  }
}

TEST(DistributionInteropTest, BothSidesWriteTheSameCanonicalTextAndKeys) {
  const char* const texts[] = {
      R"({"b":[1,{"z":null,"a":"\u001f/"}],"a":-1})",
      R"({"a_b":1,"a":2,"Z":3,"-":4,".":5,"0":6,":":7,"_":8,"a-b":9,"":10})",
      R"({"s":"\ud83d\ude00 \u00e9 \u2028 \u007f \/ \b\f\n\r\t \u0000"})",
      "{\"raw\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}",
      "[9007199254740991,-9007199254740991,0]",
      "[9007199254740992]",
      "[-9007199254740992]",
      "[18446744073709551615]",
      "[1.0]",
      "[-0]",
      "[1e2]",
      R"({"a b":1})",
      "{\"\xC3\xA9\":1}",
      R"({"a":1,"a":2})",
      "[1] x",
      "\xEF\xBB\xBF[1]",
      " \n[true,false,null,{},[]]\t",
  };
  std::vector<Value> requests;
  for (const char* text : texts) requests.push_back(Value{{"op", "canonical"}, {"text", text}});
  requests.push_back(Value{{"op", "public_key"}, {"key", "root-1"}});
  requests.push_back(Value{{"op", "public_key"}, {"key", "policy-1"}});
  auto answers = test_support::service_sign(requests);
  ASSERT_TRUE(answers) << answers.error();
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    std::optional<std::string> here;
    if (auto value = core::json::parse(texts[i])) here = canonical::canonical(*value);
    const Value& there = (*answers)[i]["canonical"];
    if (there.is_null()) {
      EXPECT_FALSE(here.has_value()) << *here;
    } else {
      ASSERT_TRUE(here.has_value());
      EXPECT_EQ(*here, there.get<std::string>());
    }
  }
  const std::size_t keys_at = std::size(texts);
  EXPECT_EQ((*answers)[keys_at]["public_key"].get<std::string>(), TestKey("root-1").public_hex());
  EXPECT_EQ((*answers)[keys_at + 1]["public_key"].get<std::string>(),
            TestKey("policy-1").public_hex());
}

}  // namespace
