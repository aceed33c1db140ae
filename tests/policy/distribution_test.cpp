// Trust records, the envelope check and the manifest, bundle and sync verifiers.
#include "policy/distribution.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "core/record.h"
#include "policy/canonical.h"
#include "support/signer.h"

namespace {

namespace dist = orvex_terminal_policy::distribution;
namespace canonical = orvex_terminal_policy::canonical;
using orvex_terminal_policy::model::Envelope;
using orvex_terminal_policy::model::Scope;
using test_support::key_map;
using test_support::PolicyWorld;
using test_support::TestKey;
using Value = core::json::Value;

// ---- Records ----------------------------------------------------------------------------

constexpr const char* kScope = R"({"tenant_id":"t","workspace_id":"w"})";

std::string bundle_text(const std::string& middle) {
  return std::string(R"({"kind":"policy_bundle","scope":)") + kScope +
         R"(,"revision":2,"publication_id":"p","candidate_digest":"d","evaluator":"e",)"
         R"("schema":"s",)" +
         middle + R"("policy_source":"x","issued_at":1,"activates_at":2,"expires_at":3})";
}

std::string sync_text(const std::string& digest_member) {
  return std::string(R"({"kind":"policy_sync","scope":)") + kScope +
         R"(,"actor_id":"a","device_id":"d","nonce":"n","trust_version":1,"revision":2,)" +
         digest_member +
         R"("device_status":"active","policy_status":"current","issued_at":5,"expires_at":6})";
}

// Reads `text` as T; the refusal message, or the record written back as compact JSON.
template <class T>
core::Result<std::string> read_back(std::string_view text) {
  auto record = QS_TRY(T::parse(text));
  return core::json::write(record.to_json());
}

TEST(TrustRecordsTest, ReadersFollowTheMembersOrderAndStrictness) {
  using Read = core::Result<std::string> (*)(std::string_view);
  struct Case {
    const char* name;
    Read read;
    std::string text;
    const char* refusal;  // nullptr: must read
  };
  const std::string manifest_object =
      std::string(R"({"kind":"policy_trust","scope":)") + kScope +
      R"(,"version":1,"issued_at":1,"activates_at":2,"expires_at":3,"keys":{"b":"2","a":"1"}})";
  const std::string state_object =
      std::string(R"({"scope":)") + kScope +
      R"(,"trust_version":1,"trust_digest":"x","revision":2,"bundle_digest":null,)"
      R"("revoked_through":0,"last_server_time":9})";
  const Case cases[] = {
      {"sync without bundle_digest", &read_back<dist::Sync>, sync_text(""), nullptr},
      {"sync with a null bundle_digest", &read_back<dist::Sync>,
       sync_text(R"("bundle_digest":null,)"), nullptr},
      {"sync with 11 elements", &read_back<dist::Sync>,
       R"(["policy_sync",["t","w"],"a","d","n",1,2,null,"active","current",5])",
       "invalid length 11, expected struct Sync with 12 elements"},
      {"sync with 13 elements", &read_back<dist::Sync>,
       R"(["policy_sync",["t","w"],"a","d","n",1,2,null,"active","current",5,6,7])",
       "invalid length 13"},
      {"bundle with a thirteenth member", &read_back<dist::Bundle>,
       bundle_text(R"("normalization_version":1,"extra":1,)"), "unknown field `extra`"},
      {"bundle with revision twice", &read_back<dist::Bundle>,
       bundle_text(R"("normalization_version":1,"revision":2,)"), "duplicate field `revision`"},
      {"bundle without policy_source", &read_back<dist::Bundle>,
       std::string(R"({"kind":"policy_bundle","scope":)") + kScope +
           R"(,"revision":2,"publication_id":"p","candidate_digest":"d","evaluator":"e",)"
           R"("schema":"s","normalization_version":1,"issued_at":1,"activates_at":2,)"
           R"("expires_at":3})",
       "missing field `policy_source`"},
      {"normalization_version 2^32-1", &read_back<dist::Bundle>,
       bundle_text(R"("normalization_version":4294967295,)"), nullptr},
      {"normalization_version 2^32", &read_back<dist::Bundle>,
       bundle_text(R"("normalization_version":4294967296,)"), "expected u32"},
      {"negative number", &read_back<dist::Bundle>, bundle_text(R"("normalization_version":-1,)"),
       "invalid value"},
      {"integral floating point", &read_back<dist::Bundle>,
       bundle_text(R"("normalization_version":1.0,)"), "invalid type: floating point"},
      {"manifest object", &read_back<dist::TrustManifest>, manifest_object, nullptr},
      {"manifest key value not a string", &read_back<dist::TrustManifest>,
       std::string(R"({"kind":"policy_trust","scope":)") + kScope +
           R"(,"version":1,"issued_at":1,"activates_at":2,"expires_at":3,"keys":{"a":1}})",
       "expected a string"},
      {"manifest version 2^64-1", &read_back<dist::TrustManifest>,
       R"(["policy_trust",["t","w"],18446744073709551615,1,2,3,{}])", nullptr},
      {"manifest version 2^64", &read_back<dist::TrustManifest>,
       R"(["policy_trust",["t","w"],18446744073709551616,1,2,3,{}])", "floating point"},
      {"manifest scope with a third member", &read_back<dist::TrustManifest>,
       R"(["policy_trust",{"tenant_id":"t","workspace_id":"w","x":""},1,1,2,3,{}])",
       "unknown field `x`"},
      {"state object", &read_back<dist::State>, state_object, nullptr},
      {"state followed by a line feed", &read_back<dist::State>, " \t" + state_object + "\n",
       nullptr},
      {"state followed by another character", &read_back<dist::State>, state_object + "\n;",
       "trailing characters"},
      {"state array missing its last element", &read_back<dist::State>,
       R"([["t","w"],1,null,2,null,0])", "invalid length 6, expected struct State with 7 elements"},
      {"state missing last_server_time", &read_back<dist::State>,
       std::string(R"({"scope":)") + kScope +
           R"(,"trust_version":1,"revision":2,"revoked_through":0})",
       "missing field `last_server_time`"},
      {"state as a string", &read_back<dist::State>, R"("state")", "struct State"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = c.read(c.text);
    if (!c.refusal) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result) << *result;
      EXPECT_NE(result.error().find(c.refusal), std::string::npos) << result.error();
    }
  }
}

TEST(TrustRecordsTest, WritersUseDeclaredOrderAndNullForAbsentTexts) {
  PolicyWorld world;
  const auto state = dist::State::initial(world.scope);
  EXPECT_EQ(state.to_text(),
            R"({"scope":{"tenant_id":"tenant-a","workspace_id":"workspace-1"},"trust_version":0,)"
            R"("trust_digest":null,"revision":0,"bundle_digest":null,"revoked_through":0,)"
            R"("last_server_time":0})");

  const auto bundle = world.bundle(3);
  auto sync = world.sync_for(bundle);
  const std::vector<std::string> sync_members = {
      "kind",     "scope",         "actor_id",      "device_id",     "nonce",     "trust_version",
      "revision", "bundle_digest", "device_status", "policy_status", "issued_at", "expires_at"};
  std::vector<std::string> written;
  const Value sync_json = sync.to_json();
  for (const auto& [key, value] : sync_json.items()) written.push_back(key);
  EXPECT_EQ(written, sync_members);
  sync.bundle_digest.reset();
  EXPECT_TRUE(sync.to_json()["bundle_digest"].is_null());

  // Every record reads back from its own writing, in both forms.
  const auto manifest = world.manifest(4);
  auto check = [](const auto& record) {
    using T = std::remove_cvref_t<decltype(record)>;
    const Value object = record.to_json();
    Value array = Value::array();
    for (const auto& [key, value] : object.items()) array.push_back(value);
    for (const Value& form : {object, array}) {
      auto again = T::parse(core::json::write(form));
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(*again == record);
    }
  };
  check(manifest);
  check(bundle);
  check(sync);
  dist::State full = state;
  full.trust_digest = std::string(64, 'a');
  full.bundle_digest = std::string(64, 'b');
  full.revision = 7;
  check(full);
  check(state);
  const std::string text = full.to_text();
  auto from_bytes = dist::State::parse(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(from_bytes) << from_bytes.error();
  EXPECT_EQ(*from_bytes, full);

  // A copy is deep: changing it leaves the original as it was.
  dist::State copy = full;
  copy.scope.tenant_id += "x";
  copy.trust_digest->push_back('c');
  EXPECT_EQ(full.scope.tenant_id, "tenant-a");
  EXPECT_EQ(full.trust_digest->size(), 64u);
}

TEST(TrustRecordsTest, ManifestKeysKeepTheLaterOfARepeatedIdButNothingElseRepeats) {
  const std::string head = std::string(R"({"kind":"policy_trust","scope":)");
  struct Case {
    const char* name;
    std::string text;
    const char* refusal;
  } cases[] = {
      {"repeated key id",
       head + kScope +
           R"(,"version":1,"issued_at":1,"activates_at":2,"expires_at":3,)"
           R"("keys":{"a":"1","b":"2","a":"3"}})",
       nullptr},
      {"repeated member",
       head + kScope +
           R"(,"version":1,"version":1,"issued_at":1,"activates_at":2,)"
           R"("expires_at":3,"keys":{"a":"1","a":"3"}})",
       "duplicate field `version`"},
      {"repeated scope member",
       head + R"({"tenant_id":"t","tenant_id":"t","workspace_id":"w"})"
              R"(,"version":1,"issued_at":1,"activates_at":2,)"
              R"("expires_at":3,"keys":{"a":"1","a":"3"}})",
       "duplicate field `tenant_id`"},
      {"repeated member of a positional scope",
       R"(["policy_trust",{"tenant_id":"t","workspace_id":"w","workspace_id":"w"},1,1,2,3,)"
       R"({"a":"1","a":"3"}])",
       "duplicate field `workspace_id`"},
      {"repeated key id in the positional form",
       R"(["policy_trust",["t","w"],1,1,2,3,{"a":"1","a":"3"}])", nullptr},
      {"broken text", head + R"(, "keys":{"a":"1","a":"3"})", "at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = dist::TrustManifest::parse(c.text);
    if (!c.refusal) {
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->keys.at("a"), "3");
    } else {
      ASSERT_FALSE(manifest);
      EXPECT_NE(manifest.error().find(c.refusal), std::string::npos) << manifest.error();
    }
  }
}

// ---- verify_signed ----------------------------------------------------------------------

// A record whose reader refuses unknown members, and one that ignores them.
struct Note {
  std::string name;
  std::uint64_t n = 0;

  static core::Result<Note> read(const Value& value) {
    core::record::Reader r(value, "struct Note", {"n", "name"});
    Note note{.name = r.string("name"), .n = r.u64("n")};
    return r.finish(std::move(note));
  }
  Value to_json() const { return Value{{"name", name}, {"n", n}}; }
};

struct LenientNote : Note {
  static core::Result<LenientNote> read(const Value& value) {
    core::record::Reader r(value, "struct LenientNote", {"n", "name"},
                           {.unknown = core::record::Unknown::ignore});
    LenientNote note;
    note.name = r.string("name");
    note.n = r.u64("n");
    return r.finish(std::move(note));
  }
};

constexpr std::string_view kDomain = "orvex-test-note-v1";

// Little-endian 256-bit s + L, where L is the order of the prime-order subgroup: the same
// scalar, unreduced.
std::string add_group_order(const std::string& signature_hex) {
  auto bytes = *core::hex_decode(signature_hex);
  const auto order =
      *core::hex_decode("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = bytes[32 + i] + order[i] + carry;
    bytes[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  return core::hex_encode(bytes);
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(VerifySignedTest, ChecksRunInOrderAndTheFirstFailureDecides) {
  const TestKey key("note-signer");
  const dist::KeyMap keys = key_map({key});
  const std::string identity = "01" + std::string(62, '0');     // small order, decodes
  const std::string not_a_point = "02" + std::string(62, '0');  // y = 2 is on no point
  const std::string identity_r = identity;
  const Envelope good = key.sign(kDomain, Note{.name = "x", .n = 1});
  const std::string payload = good.payload;  // {"n":1,"name":"x"}

  // A payload of exactly the limit, still canonical.
  const std::string filler(dist::kMaxPayloadBytes - std::string(R"({"n":1,"name":""})").size(),
                           'a');
  const Envelope at_limit = key.sign(kDomain, Note{.name = filler, .n = 1});
  ASSERT_EQ(at_limit.payload.size(), dist::kMaxPayloadBytes);

  enum class As { note, lenient, any };
  struct Case {
    const char* name;
    dist::KeyMap keys;
    Envelope envelope;
    std::optional<dist::Code> code;  // nullopt: verifies
    As as = As::note;
  };
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  const std::string bad_hex_signature = std::string(127, 'a') + "g";
  const Case cases[] = {
      {"valid", keys, good, std::nullopt},
      {"payload of exactly 49152 bytes", keys, at_limit, std::nullopt},
      {"payload of 49153 bytes, unknown key",
       {},
       with([&](Envelope& e) { e.payload = at_limit.payload + " "; }),
       dist::code::kInvalidSignature},
      {"signature of 127 characters, unknown key",
       {},
       with([](Envelope& e) { e.signature.pop_back(); }),
       dist::code::kInvalidSignature},
      {"signature of 129 characters", keys, with([](Envelope& e) { e.signature += "0"; }),
       dist::code::kInvalidSignature},
      {"empty key map", {}, good, dist::code::kUntrustedKey},
      {"key id differing in case",
       {{"Note-signer", key.public_hex()}},
       good,
       dist::code::kUntrustedKey},
      {"odd-length key, signature not hexadecimal",
       {{key.id(), key.public_hex() + "0"}},
       with([&](Envelope& e) { e.signature = bad_hex_signature; }),
       dist::code::kUntrustedKey},
      {"key with a non-hexadecimal character",
       {{key.id(), key.public_hex().substr(0, 63) + "x"}},
       good,
       dist::code::kUntrustedKey},
      {"key of 62 digits",
       {{key.id(), key.public_hex().substr(0, 62)}},
       good,
       dist::code::kUntrustedKey},
      {"key of 66 digits", {{key.id(), key.public_hex() + "00"}}, good, dist::code::kUntrustedKey},
      {"key that is no curve point", {{key.id(), not_a_point}}, good, dist::code::kUntrustedKey},
      {"key in upper case", {{key.id(), upper(key.public_hex())}}, good, std::nullopt},
      {"signature in upper case", keys, with([](Envelope& e) { e.signature = upper(e.signature); }),
       std::nullopt},
      {"signature not hexadecimal", keys,
       with([&](Envelope& e) { e.signature = bad_hex_signature; }), dist::code::kInvalidSignature},
      // R = identity and s = 0 satisfy the equation for any small-order key; strict
      // verification refuses the key instead.
      {"small-order key",
       {{key.id(), identity}},
       with([&](Envelope& e) { e.signature = identity_r + std::string(64, '0'); }),
       dist::code::kInvalidSignature},
      {"s not reduced", keys, with([](Envelope& e) { e.signature = add_group_order(e.signature); }),
       dist::code::kInvalidSignature},
      {"R no curve point", keys,
       with([&](Envelope& e) { e.signature = not_a_point + e.signature.substr(64); }),
       dist::code::kInvalidSignature},
      {"R of small order", keys,
       with([&](Envelope& e) { e.signature = identity_r + e.signature.substr(64); }),
       dist::code::kInvalidSignature},
      {"signed under another domain", keys, key.sign("orvex-other-v1", Note{.name = "x", .n = 1}),
       dist::code::kInvalidSignature},
      {"signed over the payload and a line feed", keys, with([&](Envelope& e) {
         e.signature = key.sign_payload(kDomain, payload + "\n").signature;
       }),
       dist::code::kInvalidSignature},
      {"signature of another payload over an unreadable one", keys,
       with([](Envelope& e) { e.payload = "not json"; }), dist::code::kInvalidSignature},
      {"missing member", keys, key.sign_payload(kDomain, R"({"n":1})"),
       dist::code::kInvalidPayload},
      {"wrong type", keys, key.sign_payload(kDomain, R"({"n":"1","name":"x"})"),
       dist::code::kInvalidPayload},
      {"trailing non-white space", keys, key.sign_payload(kDomain, payload + "x"),
       dist::code::kInvalidPayload},
      {"floating point in an any-JSON payload", keys, key.sign_payload(kDomain, R"({"a":1.5})"),
       dist::code::kInvalidPayload, As::any},
      {"nesting deeper than 32", keys,
       key.sign_payload(kDomain, std::string(34, '[') + std::string(34, ']')),
       dist::code::kInvalidPayload, As::any},
      {"nesting of exactly 32", keys,
       key.sign_payload(kDomain, std::string(33, '[') + std::string(33, ']')), std::nullopt,
       As::any},
      {"white space between tokens", keys, key.sign_payload(kDomain, R"({"n": 1,"name":"x"})"),
       dist::code::kNoncanonicalPayload},
      {"members out of order", keys, key.sign_payload(kDomain, R"({"name":"x","n":1})"),
       dist::code::kNoncanonicalPayload},
      {"needless \\u escape", keys, key.sign_payload(kDomain, R"({"n":1,"name":"\u0078"})"),
       dist::code::kNoncanonicalPayload},
      {"escaped solidus", keys, key.sign_payload(kDomain, R"({"n":1,"name":"\/"})"),
       dist::code::kNoncanonicalPayload},
      {"trailing white space", keys, key.sign_payload(kDomain, payload + " "),
       dist::code::kNoncanonicalPayload},
      {"unknown member, refusing reader", keys,
       key.sign_payload(kDomain, R"({"extra":true,"n":1,"name":"x"})"),
       dist::code::kInvalidPayload},
      {"unknown member, ignoring reader", keys,
       key.sign_payload(kDomain, R"({"extra":true,"n":1,"name":"x"})"),
       dist::code::kNoncanonicalPayload, As::lenient},
      {"known members, ignoring reader", keys, good, std::nullopt, As::lenient},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<dist::Code> got;
    switch (c.as) {
      case As::note: {
        auto r = dist::verify_signed<Note>(c.keys, c.envelope, kDomain);
        if (!r) got = r.error();
        break;
      }
      case As::lenient: {
        auto r = dist::verify_signed<LenientNote>(c.keys, c.envelope, kDomain);
        if (!r) got = r.error();
        break;
      }
      case As::any: {
        auto r = dist::verify_signed<Value>(c.keys, c.envelope, kDomain);
        if (!r) got = r.error();
        break;
      }
    }
    EXPECT_EQ(got, c.code);
  }
}

TEST(VerifySignedTest, ReturnsTheRecordOfThePayloadWithAnExplicitReader) {
  const TestKey key("note-signer");
  const Envelope envelope = key.sign(kDomain, Note{.name = "caf\xC3\xA9 \"/\x01", .n = 42});
  EXPECT_EQ(envelope.payload, "{\"n\":42,\"name\":\"caf\xC3\xA9 \\\"/\\u0001\"}");
  auto note = dist::verify_signed(key_map({key}), envelope, kDomain, [](std::string_view text) {
    return core::record::from_text(text, Note::read);
  });
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->name, "caf\xC3\xA9 \"/\x01");
  EXPECT_EQ(note->n, 42u);
}

// ---- verify_manifest --------------------------------------------------------------------

TEST(VerifyManifestTest, AcceptsOnlyARootSignedCurrentManifestOfTheStoredWorkspace) {
  struct Case {
    const char* name;
    std::function<void(PolicyWorld&, dist::TrustManifest&, dist::State&)> change;
    std::optional<dist::Code> code;
    // Sign with the root key under the trust domain unless this says otherwise.
    std::function<Envelope(const PolicyWorld&, const dist::TrustManifest&)> sign = nullptr;
  };
  auto many_keys = [](std::size_t n) {
    dist::KeyMap keys;
    for (std::size_t i = 0; i < n; ++i)
      keys["key-" + std::to_string(100 + i)] = std::string(64, 'a');
    return keys;
  };
  auto digest_of = [](const dist::TrustManifest& m) { return *canonical::digest(m); };
  const Case cases[] = {
      {"first synchronisation", [](auto&, auto&, auto&) {}, std::nullopt},
      {"activates exactly now", [](auto& w, auto& m, auto&) { m.activates_at = w.now; },
       std::nullopt},
      {"expires exactly now", [](auto& w, auto& m, auto&) { m.expires_at = w.now; },
       dist::code::kInvalidTrust},
      {"activates after now", [](auto& w, auto& m, auto&) { m.activates_at = w.now + 1; },
       dist::code::kInvalidTrust},
      {"issued after it activates", [](auto&, auto& m, auto&) { m.issued_at = m.activates_at + 1; },
       dist::code::kInvalidTrust},
      {"lifetime of exactly 365 days",
       [](auto&, auto& m, auto&) { m.expires_at = m.issued_at + dist::kMaxDocumentSeconds; },
       std::nullopt},
      {"lifetime of 365 days and a second",
       [](auto&, auto& m, auto&) { m.expires_at = m.issued_at + dist::kMaxDocumentSeconds + 1; },
       dist::code::kInvalidTrust},
      {"another kind", [](auto&, auto& m, auto&) { m.kind = "command_grant_trust"; },
       dist::code::kInvalidTrust},
      {"another workspace of the same tenant",
       [](auto&, auto& m, auto&) { m.scope.workspace_id = "workspace-2"; },
       dist::code::kInvalidTrust},
      {"version 0", [](auto&, auto& m, auto&) { m.version = 0; }, dist::code::kInvalidTrust},
      {"no keys", [](auto&, auto& m, auto&) { m.keys.clear(); }, dist::code::kInvalidTrust},
      {"16 keys", [&](auto&, auto& m, auto&) { m.keys = many_keys(16); }, std::nullopt},
      {"17 keys", [&](auto&, auto& m, auto&) { m.keys = many_keys(17); },
       dist::code::kInvalidTrust},
      {"key id of 128 bytes",
       [](auto&, auto& m, auto&) { m.keys[std::string(128, 'k')] = m.keys.begin()->second; },
       std::nullopt},
      {"key id of 129 bytes",
       [](auto&, auto& m, auto&) { m.keys[std::string(129, 'k')] = m.keys.begin()->second; },
       dist::code::kInvalidTrust},
      {"empty key id", [](auto&, auto& m, auto&) { m.keys[""] = m.keys.begin()->second; },
       dist::code::kInvalidTrust},
      {"public key of 63 characters",
       [](auto&, auto& m, auto&) { m.keys["x"] = std::string(63, 'a'); },
       dist::code::kInvalidTrust},
      {"public key of 65 characters",
       [](auto&, auto& m, auto&) { m.keys["x"] = std::string(65, 'a'); },
       dist::code::kInvalidTrust},
      {"public key of 64 characters that are no hexadecimal",
       [](auto&, auto& m, auto&) { m.keys["x"] = std::string(64, 'z'); }, std::nullopt},
      {"clock behind the last server time",
       [](auto& w, auto&, auto& s) { s.last_server_time = w.now + 1; }, dist::code::kTrustRollback},
      {"clock at the last server time", [](auto& w, auto&, auto& s) { s.last_server_time = w.now; },
       std::nullopt},
      {"older version",
       [](auto&, auto& m, auto& s) {
         s.trust_version = 3;
         m.version = 2;
       },
       dist::code::kTrustRollback},
      {"same version, same digest",
       [&](auto&, auto& m, auto& s) {
         m.version = 3;
         s.trust_version = 3;
         s.trust_digest = digest_of(m);
       },
       std::nullopt},
      {"same version, another digest",
       [&](auto&, auto& m, auto& s) {
         m.version = 3;
         s.trust_version = 3;
         s.trust_digest = std::string(64, '0');
       },
       dist::code::kTrustConflict},
      {"same version, no stored digest",
       [](auto&, auto& m, auto& s) {
         m.version = 3;
         s.trust_version = 3;
       },
       dist::code::kTrustConflict},
      {"newer version, another digest",
       [](auto&, auto& m, auto& s) {
         m.version = 4;
         s.trust_version = 3;
         s.trust_digest = std::string(64, '0');
       },
       std::nullopt},
      {"signed by a non-root key", [](auto&, auto&, auto&) {}, dist::code::kUntrustedKey,
       [](const PolicyWorld& w, const dist::TrustManifest& m) {
         return w.signer.sign(dist::kTrustDomain, m);
       }},
      {"signed under the bundle domain", [](auto&, auto&, auto&) {}, dist::code::kInvalidSignature,
       [](const PolicyWorld& w, const dist::TrustManifest& m) {
         return w.root.sign(dist::kBundleDomain, m);
       }},
      {"version above 2^53-1 has no canonical text",
       [](auto&, auto& m, auto&) { m.version = 9'007'199'254'740'992; },
       dist::code::kInvalidPayload,
       [](const PolicyWorld& w, const dist::TrustManifest& m) {
         return w.root.sign_payload(dist::kTrustDomain, core::json::write(m.to_json()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PolicyWorld world;
    auto manifest = world.manifest();
    auto stored = world.initial_state();
    c.change(world, manifest, stored);
    const Envelope envelope = c.sign ? c.sign(world, manifest) : world.sign(manifest);
    const dist::State before = stored;
    auto verified = dist::verify_manifest(world.roots(), stored, world.now, envelope);
    EXPECT_EQ(stored, before);
    if (c.code) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.code);
    } else {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(*verified, manifest);
    }
  }
}

TEST(VerifyManifestTest, ClockBehindAcceptedServerTimeIsARollback) {
  PolicyWorld world;
  world.now = 999;
  auto manifest = world.manifest();
  manifest.issued_at = manifest.activates_at = 900;
  manifest.expires_at = 2000;
  auto stored = world.initial_state();
  stored.last_server_time = 1000;
  auto verified = dist::verify_manifest(world.roots(), stored, world.now, world.sign(manifest));
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error(), dist::code::kTrustRollback);
}

// ---- verify_bundle ----------------------------------------------------------------------

TEST(VerifyBundleTest, AcceptsOnlyACompatibleBundleSignedByAManifestKey) {
  struct Case {
    const char* name;
    std::function<void(dist::Bundle&)> change;
    std::optional<dist::Code> code;
  };
  const Case cases[] = {
      {"as built", [](auto&) {}, std::nullopt},
      {"another kind", [](auto& b) { b.kind = "policy_sync"; }, dist::code::kIncompatibleBundle},
      {"another workspace", [](auto& b) { b.scope.workspace_id = "w2"; },
       dist::code::kIncompatibleBundle},
      {"revision 0", [](auto& b) { b.revision = 0; }, dist::code::kIncompatibleBundle},
      {"evaluator off by its last digit", [](auto& b) { b.evaluator = "cedar-4.12.1"; },
       dist::code::kIncompatibleBundle},
      {"schema off by one letter", [](auto& b) { b.schema = "orvex-boundarx-1"; },
       dist::code::kIncompatibleBundle},
      {"normalisation 2", [](auto& b) { b.normalization_version = 2; },
       dist::code::kIncompatibleBundle},
      {"policy of 16384 bytes", [](auto& b) { b.policy_source = std::string(16'384, 'p'); },
       std::nullopt},
      {"policy of 16385 bytes", [](auto& b) { b.policy_source = std::string(16'385, 'p'); },
       dist::code::kIncompatibleBundle},
      {"empty policy", [](auto& b) { b.policy_source.clear(); }, std::nullopt},
      {"empty publication id", [](auto& b) { b.publication_id.clear(); },
       dist::code::kIncompatibleBundle},
      {"candidate digest of 63 characters", [](auto& b) { b.candidate_digest.pop_back(); },
       dist::code::kIncompatibleBundle},
      {"candidate digest in upper case",
       [](auto& b) { b.candidate_digest = std::string(32, 'A') + std::string(32, 'F'); },
       std::nullopt},
      {"candidate digest with a g", [](auto& b) { b.candidate_digest.back() = 'g'; },
       dist::code::kIncompatibleBundle},
      {"issued after it activates", [](auto& b) { b.issued_at = b.activates_at + 1; },
       dist::code::kIncompatibleBundle},
      {"expires as it activates", [](auto& b) { b.expires_at = b.activates_at; },
       dist::code::kIncompatibleBundle},
      {"lifetime of exactly 365 days",
       [](auto& b) { b.expires_at = b.issued_at + dist::kMaxDocumentSeconds; }, std::nullopt},
      {"lifetime of 365 days and a second",
       [](auto& b) { b.expires_at = b.issued_at + dist::kMaxDocumentSeconds + 1; },
       dist::code::kIncompatibleBundle},
      {"activates in the future", [](auto& b) { b.activates_at = b.expires_at - 1; }, std::nullopt},
      {"expired long ago",
       [](auto& b) {
         b.issued_at = b.activates_at = 1;
         b.expires_at = 2;
       },
       std::nullopt},
  };
  PolicyWorld world;
  const auto manifest = world.manifest();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = world.bundle(5);
    c.change(bundle);
    auto verified = dist::verify_bundle(manifest, world.sign(bundle));
    if (c.code) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.code);
    } else {
      ASSERT_TRUE(verified) << verified.error();
      EXPECT_EQ(*verified, bundle);
    }
  }

  // The manifest's keys, not the roots, sign bundles.
  auto by_root =
      dist::verify_bundle(manifest, world.root.sign(dist::kBundleDomain, world.bundle()));
  ASSERT_FALSE(by_root);
  EXPECT_EQ(by_root.error(), dist::code::kUntrustedKey);
  auto broken_key = manifest;
  broken_key.keys[world.signer.id()] = std::string(64, 'z');
  auto unusable = dist::verify_bundle(broken_key, world.sign(world.bundle()));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error(), dist::code::kUntrustedKey);
}

// ---- verify_sync ------------------------------------------------------------------------

// One synchronisation answer, adjusted before signing; `after` adjusts the signed envelopes.
struct Answer {
  PolicyWorld world;
  dist::State stored = world.initial_state();
  dist::TrustManifest manifest = world.manifest();
  std::optional<dist::Bundle> bundle = world.bundle(3);
  dist::Sync sync = world.sync_for(*bundle);
  std::function<void(PolicyWorld::Reply&)> after;

  // After a change to the bundle: the sync names it again.
  void rename_bundle() { sync.bundle_digest = canonical::digest(*bundle); }

  dist::Verified<dist::VerifiedSync> verify() const {
    auto reply = world.reply(manifest, bundle, sync);
    if (after) after(reply);
    return world.verify(stored, reply);
  }
};

TEST(VerifySyncTest, RefusesAnAnswerThatBreaksOneRule) {
  struct Case {
    const char* name;
    std::function<void(Answer&)> change;
    std::optional<dist::Code> code;  // nullopt: accepted (with some status)
  };
  const Case cases[] = {
      {"as built", [](Answer&) {}, std::nullopt},
      {"manifest refused", [](Answer& a) { a.stored.trust_version = 2; },
       dist::code::kTrustRollback},
      {"sync signed by a root key",
       [](Answer& a) {
         a.after = [&a](auto& r) { r.sync = a.world.root.sign(dist::kSyncDomain, a.sync); };
       },
       dist::code::kUntrustedKey},
      {"sync signed under the trust domain",
       [](Answer& a) {
         a.after = [&a](auto& r) { r.sync = a.world.signer.sign(dist::kTrustDomain, a.sync); };
       },
       dist::code::kInvalidSignature},
      {"sync payload not canonical",
       [](Answer& a) {
         a.after = [&a](auto& r) {
           r.sync = a.world.signer.sign_payload(dist::kSyncDomain, r.sync.payload + "\n");
         };
       },
       dist::code::kNoncanonicalPayload},
      {"another kind", [](Answer& a) { a.sync.kind = "policy_bundle"; },
       dist::code::kSyncBindingMismatch},
      {"another workspace", [](Answer& a) { a.sync.scope.workspace_id = "w2"; },
       dist::code::kSyncBindingMismatch},
      {"another actor", [](Answer& a) { a.sync.actor_id = "user-2"; },
       dist::code::kSyncBindingMismatch},
      {"another device", [](Answer& a) { a.sync.device_id = "device-2"; },
       dist::code::kSyncBindingMismatch},
      {"another nonce", [](Answer& a) { a.sync.nonce = "nonce-2"; },
       dist::code::kSyncBindingMismatch},
      {"empty nonce on both sides",
       [](Answer& a) {
         a.sync.nonce.clear();
         a.world.nonce.clear();
       },
       dist::code::kSyncBindingMismatch},
      {"sync for trust version 4 under manifest 5",
       [](Answer& a) {
         a.manifest.version = 5;
         a.sync.trust_version = 4;
       },
       dist::code::kSyncBindingMismatch},
      {"issued a second after now",
       [](Answer& a) {
         a.sync.issued_at = a.world.now + 1;
         a.sync.expires_at = a.sync.issued_at + 10;
       },
       dist::code::kStaleSync},
      {"issued before the last server time",
       [](Answer& a) {
         a.stored.last_server_time = a.world.now - 10;
         a.sync.issued_at = a.world.now - 11;
       },
       dist::code::kStaleSync},
      {"issued at the last server time",
       [](Answer& a) {
         a.stored.last_server_time = a.world.now - 10;
         a.sync.issued_at = a.world.now - 10;
         a.sync.expires_at = a.world.now + 1;
       },
       std::nullopt},
      {"expires now", [](Answer& a) { a.sync.expires_at = a.world.now; }, dist::code::kStaleSync},
      {"valid for exactly 60 seconds", [](Answer& a) { a.sync.expires_at = a.sync.issued_at + 60; },
       std::nullopt},
      {"valid for 61 seconds", [](Answer& a) { a.sync.expires_at = a.sync.issued_at + 61; },
       dist::code::kStaleSync},
      {"older revision", [](Answer& a) { a.stored.revision = 4; }, dist::code::kPolicyRollback},
      {"same revision, same digest",
       [](Answer& a) {
         a.stored.revision = 3;
         a.stored.bundle_digest = a.sync.bundle_digest;
       },
       std::nullopt},
      {"same revision, another digest",
       [](Answer& a) {
         a.stored.revision = 3;
         a.stored.bundle_digest = std::string(64, 'f');
       },
       dist::code::kPolicyConflict},
      {"same revision, no digest in the sync",
       [](Answer& a) {
         a.stored.revision = 3;
         a.stored.bundle_digest = a.sync.bundle_digest;
         a.sync.bundle_digest.reset();
       },
       dist::code::kPolicyConflict},
      {"same revision, nothing stored",
       [](Answer& a) {
         a.stored.revision = 3;
         a.sync.bundle_digest = std::string(64, 'f');
       },
       std::nullopt},
      {"newer revision, another digest",
       [](Answer& a) {
         a.stored.revision = 2;
         a.stored.bundle_digest = std::string(64, 'f');
       },
       std::nullopt},
      {"policy status in capitals", [](Answer& a) { a.sync.policy_status = "Current"; },
       dist::code::kInvalidSync},
      {"unknown device status", [](Answer& a) { a.sync.device_status = "suspended"; },
       dist::code::kInvalidSync},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    c.change(answer);
    const dist::State before = answer.stored;
    auto verified = answer.verify();
    EXPECT_EQ(answer.stored, before);
    if (c.code) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *c.code);
    } else {
      EXPECT_TRUE(verified) << verified.error();
    }
  }
}

TEST(VerifySyncTest, StatusTableAndNextState) {
  struct Case {
    const char* name;
    std::function<void(Answer&)> change;
    dist::Code code;
    bool with_bundle = false;
  };
  // A bundle envelope nobody could verify: rows that must not look at the bundle still succeed.
  auto garbage_bundle = [](Answer& a) {
    a.after = [](auto& r) { r.bundle = Envelope{.key_id = "?", .payload = "", .signature = ""}; };
  };
  const Case cases[] = {
      {"quarantined device",
       [&](Answer& a) {
         a.sync.device_status = "quarantined";
         garbage_bundle(a);
       },
       dist::status::kDeviceUnavailable},
      {"revoked device", [](Answer& a) { a.sync.device_status = "revoked"; },
       dist::status::kDeviceUnavailable},
      {"policy revoked now",
       [&](Answer& a) {
         a.sync.policy_status = "revoked";
         garbage_bundle(a);
       },
       dist::status::kPolicyRevoked},
      {"revision revoked earlier", [](Answer& a) { a.stored.revoked_through = 3; },
       dist::status::kPolicyRevoked},
      {"policy unsigned, bundle present",
       [&](Answer& a) {
         a.sync.policy_status = "unsigned";
         garbage_bundle(a);
       },
       dist::status::kPolicyMissing},
      {"policy missing", [](Answer& a) { a.sync.policy_status = "missing"; },
       dist::status::kPolicyMissing},
      {"revoked at revision 0",
       [](Answer& a) {
         a.sync.policy_status = "revoked";
         a.sync.revision = 0;
         a.stored.revoked_through = 0;
       },
       dist::status::kPolicyMissing},
      {"no bundle", [](Answer& a) { a.bundle.reset(); }, dist::status::kMissingBundle},
      {"bundle by an unlisted key",
       [](Answer& a) {
         a.after = [&a](auto& r) { r.bundle = a.world.root.sign(dist::kBundleDomain, *a.bundle); };
       },
       dist::code::kUntrustedKey},
      {"incompatible bundle",
       [](Answer& a) {
         a.bundle->normalization_version = 2;
         a.rename_bundle();
       },
       dist::code::kIncompatibleBundle},
      {"bundle of revision 8 under a sync of 9",
       [](Answer& a) {
         a.bundle->revision = 8;
         a.rename_bundle();
         a.sync.revision = 9;
       },
       dist::status::kBundleSyncMismatch},
      {"sync without a bundle digest", [](Answer& a) { a.sync.bundle_digest.reset(); },
       dist::status::kBundleSyncMismatch},
      {"sync naming another bundle", [](Answer& a) { a.sync.bundle_digest = std::string(64, 'e'); },
       dist::status::kBundleSyncMismatch},
      {"bundle activates a second after now",
       [](Answer& a) {
         a.bundle->activates_at = a.world.now + 1;
         a.rename_bundle();
       },
       dist::status::kPolicyNotActive, true},
      {"bundle issued a second after now",
       [](Answer& a) {
         a.bundle->issued_at = a.bundle->activates_at = a.world.now + 1;
         a.rename_bundle();
       },
       dist::status::kPolicyNotActive, true},
      {"bundle expires now",
       [](Answer& a) {
         a.bundle->expires_at = a.world.now;
         a.rename_bundle();
       },
       dist::status::kPolicyExpired, true},
      {"current", [](Answer&) {}, dist::status::kPolicyCurrent, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer;
    c.change(answer);
    auto verified = answer.verify();
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->code, c.code);
    EXPECT_EQ(verified->usable_policy, c.code == dist::status::kPolicyCurrent);
    EXPECT_EQ(verified->bundle.has_value(), c.with_bundle);
    if (c.with_bundle) {
      EXPECT_EQ(*verified->bundle, *answer.bundle);
    }
    std::uint64_t expires = std::min(answer.manifest.expires_at, answer.sync.expires_at);
    if (c.with_bundle) expires = std::min(expires, answer.bundle->expires_at);
    EXPECT_EQ(verified->expires_at, expires);

    // The next state advances whatever the status, quarantine included.
    dist::State expected = answer.stored;
    expected.trust_version = answer.manifest.version;
    expected.trust_digest = canonical::digest(answer.manifest);
    expected.revision = answer.sync.revision;
    expected.bundle_digest = answer.sync.bundle_digest;
    expected.last_server_time = answer.sync.issued_at;
    if (answer.sync.policy_status == "revoked") {
      expected.revoked_through = std::max(answer.stored.revoked_through, answer.sync.revision);
    }
    EXPECT_EQ(verified->state, expected);
  }
}

TEST(VerifySyncTest, ExpiryIsTheEarliestOfManifestSyncAndBundle) {
  Answer answer;
  answer.world.now = 1010;
  answer.manifest.issued_at = answer.manifest.activates_at = 1000;
  answer.manifest.expires_at = 2000;
  answer.bundle->issued_at = answer.bundle->activates_at = 1000;
  answer.bundle->expires_at = 5000;
  answer.rename_bundle();
  answer.sync.issued_at = 1005;
  answer.sync.expires_at = 1060;
  auto verified = answer.verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->code, dist::status::kPolicyCurrent);
  EXPECT_TRUE(verified->usable_policy);
  EXPECT_EQ(verified->expires_at, 1060u);

  answer.bundle->expires_at = 1050;
  answer.rename_bundle();
  verified = answer.verify();
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->expires_at, 1050u);
}

TEST(VerifySyncTest, HighWaterMarkOnlyMovesForwardAndRevocationSticks) {
  PolicyWorld world;
  dist::State state = world.initial_state();
  // Documents are published once; the same version or revision with other bytes would conflict.
  const PolicyWorld publisher;
  const auto manifest = publisher.manifest();
  // Each step is one answer a little later than the previous one, verified against the state
  // the previous step committed.
  struct Step {
    const char* name;
    std::uint64_t revision;
    const char* policy_status;
    std::optional<dist::Code> refused;
    dist::Code code = "";
    std::uint64_t revoked_through = 0;
  };
  const Step steps[] = {
      {"revision 8 current", 8, "current", std::nullopt, dist::status::kPolicyCurrent, 0},
      {"revision 9 revoked", 9, "revoked", std::nullopt, dist::status::kPolicyRevoked, 9},
      {"revision 9 current again", 9, "current", std::nullopt, dist::status::kPolicyRevoked, 9},
      {"back to revision 8", 8, "current", dist::code::kPolicyRollback},
      {"revision 10 current", 10, "current", std::nullopt, dist::status::kPolicyCurrent, 9},
      {"revision 0 revoked", 0, "revoked", dist::code::kPolicyRollback},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    world.now += 30;
    world.nonce = std::string("nonce-") + step.name;
    auto bundle = publisher.bundle(step.revision == 0 ? 1 : step.revision);
    auto sync = world.sync_for(bundle);
    sync.revision = step.revision;
    sync.policy_status = step.policy_status;
    auto verified = world.verify(state, world.reply(manifest, bundle, sync));
    if (step.refused) {
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), *step.refused);
      continue;
    }
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->code, step.code);
    EXPECT_EQ(verified->state.revoked_through, step.revoked_through);
    EXPECT_EQ(verified->state.revision, step.revision);
    EXPECT_EQ(verified->state.last_server_time, world.now);
    state = verified->state;
  }

  // A replayed answer is stale once a later one was accepted; an older manifest is a rollback.
  const auto stored = state;
  world.now += 30;
  auto newer = world.manifest(2);
  auto bundle = publisher.bundle(10);
  auto verified = world.verify(stored, world.reply(newer, bundle, world.sync_for(bundle, 2)));
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->state.trust_version, 2u);
  auto older =
      world.verify(verified->state, world.reply(manifest, bundle, world.sync_for(bundle, 1)));
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), dist::code::kTrustRollback);
}

}  // namespace
