/*
 * Pins the behaviour of policy/grants.h: text forms, strict readers, canonical writing, digests,
 * and the exact error code of each refused grant or consumption. The two verifier tests are tables
 * of Row; `scenes` builds all the worlds of a table in one call, applies each row's change to its
 * own world, and the loops pair rows with worlds by index. A consumption case first has to pass
 * verify_grant, because verify_consumption takes that result and continues from the state inside
 * it. The expected code is that of the first check to fail, so the order of checks is tested too.
 * The last test compares digests with answers from the grant service.
 */
#include "policy/grants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "policy/canonical.h"
#include "support/grant_world.h"
#include "support/signer.h"

namespace {

namespace grants = orvex_terminal_policy::grants;
namespace canonical = orvex_terminal_policy::canonical;
using test_support::GrantWorld;

// Has to agree with the clock of the built worlds: the rollback row stores kNow + 1 and relies on
// that being one second after w.now. The JSON rows spell the same instant as 1700000000, so moving
// it means moving those literals as well.
constexpr std::uint64_t kNow = 1'700'000'000;

// A key map text of `count` entries, the first one `first` (a real key), the rest shaped keys.
std::string keys_json(int count, const std::string& first_id, const std::string& first_hex) {
  std::string out = "{\"" + first_id + "\":\"" + first_hex + "\"";
  // Starts at 1 because the real key is already the first entry: a count of 33 adds extra-1 to
  // extra-32. Adding i to 0x5000 keeps the values distinct, so i = 1 gives 64 digits ending in
  // 5001, and the buffer of 65 leaves room for the terminating zero.
  for (int i = 1; i < count; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", 0x5000 + i);
    out += ",\"extra-" + std::to_string(i) + "\":\"" + hex + "\"";
  }
  return out + "}";
}

// Derives the key from its name, so a row can list the very key that signs under that name
// elsewhere in the scene.
std::string public_hex(const char* name) { return test_support::TestKey(name).public_hex(); }

// Re-signs the grant in a scene over `payload` as given.
void resign_grant(GrantWorld& w, std::string payload) {
  // Only the envelope is replaced; packet.digest keeps its old value. The signature is good for
  // the new payload, so callers see the payload's own error, which is reported before the digest
  // is compared.
  w.packet.envelope =
      test_support::TestKey("grant-1").sign_payload(grants::kGrantDomain, std::move(payload));
}

// One case of a verifier table. `overrides` is JSON that shapes the world while it is built and
// signed, so a changed grant or manifest still carries a good signature. `adjust` runs afterwards
// and suits changes to state, expectations or envelopes; a change to signed content made there has
// to be signed again.
struct Row {
  std::string name;
  std::string overrides;
  std::function<void(GrantWorld&)> adjust;
  std::string expect;  // "ok" or the code
};

// Returns one world per row, in row order. If building fails it records the failure and returns an
// empty vector, which callers catch by comparing sizes before they index.
std::vector<GrantWorld> scenes(const std::vector<Row>& rows,
                               test_support::Scene scene = test_support::Scene::command) {
  std::vector<std::string> overrides;
  for (const auto& row : rows) overrides.push_back(row.overrides);
  auto worlds = test_support::grant_worlds(overrides, scene);
  // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns a vector; the early return below takes that role.
  EXPECT_TRUE(worlds) << worlds.error();
  if (!worlds) return {};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].adjust) rows[i].adjust((*worlds)[i]);
  }
  return std::move(*worlds);
}

// Folds success and error code into one string, so a single comparison covers both and a failing
// row prints the code it really got.
template <class T>
std::string outcome(const grants::Verified<T>& result) {
  return result ? "ok" : std::string(result.error());
}

// ---- Text forms and batch context ----------------------------------------------------------

TEST(GrantTextForms, UuidAndIdentifier) {
  EXPECT_TRUE(grants::uuid("00000000-0000-4000-8000-000000000001"));
  EXPECT_TRUE(grants::uuid("abcdef01-2345-6789-abcd-ef0123456789"));  // version not examined
  // These break the lower-case 8-4-4-4-12 form by an upper-case digit, missing hyphens,
  // surrounding braces, an underscore in place of a hyphen, and a last group that is one digit
  // short.
  for (const char* bad :
       {"00000000-0000-4000-8000-00000000000A", "000000000000400080000000000000001",
        "{00000000-0000-4000-8000-000000000001}", "00000000_0000-4000-8000-000000000001",
        "00000000-0000-4000-8000-00000000001"}) {
    EXPECT_FALSE(grants::uuid(bad)) << bad;
  }
  // The length may run from 1 to 128. Dot, underscore, colon and hyphen are accepted beside
  // letters and digits, while slash and space are not.
  EXPECT_TRUE(grants::grant_identifier(std::string(128, 'a')));
  EXPECT_TRUE(grants::grant_identifier("Az09._:-"));
  EXPECT_FALSE(grants::grant_identifier(std::string(129, 'a')));
  EXPECT_FALSE(grants::grant_identifier(""));
  EXPECT_FALSE(grants::grant_identifier("a/b"));
  EXPECT_FALSE(grants::grant_identifier("a b"));
}

// Its expires_at of 1300 is exactly start + 300 for the start of 1000 used in most of the table,
// so one second more is refused. The two approvals share a digest on purpose: vote ids have to
// differ, digests need not.
grants::BatchContext good_batch() {
  return grants::BatchContext{
      .batch_id = "00000000-0000-4000-8000-000000000900",
      .review_digest = std::string(64, '1'),
      .plan_digest = std::string(64, '2'),
      .target_id = "Target.web_1:a-B",
      .authority_digest = std::string(64, '3'),
      .required_approvers = 2,
      .approvals = {{"00000000-0000-4000-8000-000000000911", std::string(64, 'a')},
                    {"00000000-0000-4000-8000-000000000912", std::string(64, 'a')}},
      .expires_at = 1300};
}

// valid(start, end) holds when end <= expires_at <= start + 300, both bounds included, and the
// ids, digests and approvals are well formed. With expires_at at 1300 and start at 1000, an end of
// 1300 passes and 1301 fails.
TEST(BatchContext, ValidityTable) {
  // Used to show that start + 300 is capped. With start at kMax - 10 a plain 64-bit sum would wrap
  // round to 289, and an expires_at of kMax would then look far too late.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::function<void(grants::BatchContext&)> change;
    std::uint64_t start, end;
    bool valid;
  } cases[] = {
      {"valid", {}, 1000, 1200, true},
      {"expires at end", {}, 1000, 1300, true},
      {"expires at start + 300", {}, 1000, 1000, true},
      {"expires at start + 301", [](auto& b) { b.expires_at = 1301; }, 1000, 1000, false},
      {"expires before end", {}, 1000, 1301, false},
      {"start near the top saturates", [](auto& b) { b.expires_at = kMax; }, kMax - 10, kMax - 5,
       true},
      {"upper-case batch id", [](auto& b) { b.batch_id[35] = 'A'; }, 1000, 1200, false},
      {"batch id without hyphens", [](auto& b) { b.batch_id = std::string(32, '0'); }, 1000, 1200,
       false},
      {"target id of 128", [](auto& b) { b.target_id = std::string(128, 'x'); }, 1000, 1200, true},
      {"target id of 129", [](auto& b) { b.target_id = std::string(129, 'x'); }, 1000, 1200, false},
      {"empty target id", [](auto& b) { b.target_id.clear(); }, 1000, 1200, false},
      {"target id with a slash", [](auto& b) { b.target_id = "a/b"; }, 1000, 1200, false},
      {"upper-case plan digest", [](auto& b) { b.plan_digest[0] = 'A'; }, 1000, 1200, false},
      {"no approvers",
       [](auto& b) {
         // The approvals are cleared along with the count so that the two still agree; what gets
         // refused is the zero itself.
         b.required_approvers = 0;
         b.approvals.clear();
       },
       1000, 1200, false},
      {"17 approvers", [](auto& b) { b.required_approvers = 17; }, 1000, 1200, false},
      {"two required, three given",
       [](auto& b) {
         // The added approval has a new vote id and a well-formed digest, so nothing is wrong but
         // the number: exactly two are required and three are given.
         b.approvals.push_back({"00000000-0000-4000-8000-000000000913", std::string(64, 'a')});
       },
       1000, 1200, false},
      {"repeated vote", [](auto& b) { b.approvals[1].vote_id = b.approvals[0].vote_id; }, 1000,
       1200, false},
      {"approval digest of 63", [](auto& b) { b.approvals[0].digest.pop_back(); }, 1000, 1200,
       false},
      {"approval digest upper case", [](auto& b) { b.approvals[0].digest[3] = 'F'; }, 1000, 1200,
       false},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh batch, so one change cannot leak into the next. Rows without
    // a change hold an empty function, and calling that would throw.
    auto batch = good_batch();
    if (c.change) c.change(batch);
    EXPECT_EQ(batch.valid(c.start, c.end), c.valid) << c.name;
  }
  // Order of approvals matters for equality, not for the reference.
  auto a = good_batch(), b = good_batch();
  std::swap(b.approvals[0], b.approvals[1]);
  EXPECT_FALSE(a == b);
  EXPECT_TRUE(a.reference() == b.reference());
  EXPECT_TRUE(b.valid(1000, 1200));
}

// ---- Readers and writers -------------------------------------------------------------------

TEST(GrantRecords, ReadersAreStrict) {
  // A batch is asked for so that the optional member is present too; the later count of 35 members
  // depends on it.
  auto worlds = test_support::grant_worlds({R"({"batch":true})"});
  ASSERT_TRUE(worlds) << worlds.error();
  const auto& w = (*worlds)[0];
  const std::string grant_text = core::json::write(w.raw.at("grant"));
  const std::string consumed_text = core::json::write(w.raw.at("consumed"));
  // Changes the first match only. For "{" that is the outer brace of the record, so the new member
  // lands at the top level. A pattern that is not found fails the test, since otherwise the
  // unchanged text would be read and the case would test nothing.
  auto replaced = [](std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Readers want the exact member names, once each and in the right case, and integers written as
  // integers: "1" and 1.0 are both refused. 4294967296 is one more than 32 bits can hold. A
  // trailing line feed is accepted here, although verify_grant refuses the same payload as
  // noncanonical.
  struct Case {
    const char* name;
    std::string text;
    bool grant;  // else a consumption record
    bool reads;
  } cases[] = {
      {"grant as written", grant_text, true, true},
      {"consumption as written", consumed_text, false, true},
      {"extra member", replaced(grant_text, "{", R"({"note":1,)"), true, false},
      {"member twice", replaced(grant_text, "{", R"({"nonce":"x",)"), true, false},
      {"member in other case", replaced(grant_text, "\"nonce\"", "\"Nonce\""), true, false},
      {"missing nonce", replaced(grant_text, "\"nonce\"", "\"nonce_\""), true, false},
      {"schema version 2^32",
       replaced(grant_text, "\"schema_version\":1", "\"schema_version\":4294967296"), true, false},
      {"revision as text", replaced(grant_text, "\"revision\":1", "\"revision\":\"1\""), true,
       false},
      {"revision as 1.0", replaced(grant_text, "\"revision\":1", "\"revision\":1.0"), true, false},
      {"expires 2^53 reads",
       replaced(grant_text, "\"expires_at\":", "\"expires_at\":9007199254740992,\"x\":"), true,
       false},
      {"trailing line feed", grant_text + "\n", true, true},
      {"trailing character", grant_text + "x", true, false},
      {"consumption with source", replaced(consumed_text, "{", R"({"source":{},)"), false, false},
      {"issued_at negative", replaced(consumed_text, "\"issued_at\":", "\"issued_at\":-1,\"y\":"),
       false, false},
  };
  for (const auto& c : cases) {
    const bool reads = c.grant ? grants::Grant::parse(c.text).has_value()
                               : grants::Consumed::deserialize(c.text).has_value();
    EXPECT_EQ(reads, c.reads) << c.name;
  }
  // Batch null reads as none; an absent batch is left out when written.
  auto without = core::json::parse(grant_text).value();
  // Reading treats null like an absent batch, and writing leaves the member out. A signed text
  // containing null therefore differs from its canonical form, which is what the "batch written as
  // null" row of verify_grant relies on.
  without["batch"] = nullptr;
  auto read = grants::Grant::read(without);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->batch);
  EXPECT_FALSE(read->to_json().contains("batch"));
  // The grant has 34 members without a batch and 35 with one. Adding a member to the record means
  // changing both counts.
  EXPECT_EQ(read->to_json().size(), 34u);
  auto with = grants::Grant::parse(grant_text);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->to_json().size(), 35u);
  // Going through the typed record has to give the same canonical text as the raw JSON, which
  // shows that no member is lost or altered on the way.
  EXPECT_EQ(canonical::canonical(*with),
            grant_text.empty() ? "" : *canonical::canonical(w.raw.at("grant")));

  // State: null and absent digests read alike and write back as null.
  const std::string scope = R"("scope":{"tenant_id":"t","workspace_id":"w"})";
  auto a = grants::State::parse("{" + scope +
                                R"(,"trust_version":0,"trust_digest":null,"last_server_time":0})");
  auto b = grants::State::parse("{" + scope + R"(,"trust_version":0,"last_server_time":0})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // Unlike a grant's batch, a missing trust_digest is written out, as null, so both spellings of
  // the state end in the same text.
  EXPECT_EQ(
      *canonical::canonical(*a),
      R"({"last_server_time":0,"scope":{"tenant_id":"t","workspace_id":"w"},"trust_digest":null,"trust_version":0})");
  EXPECT_FALSE(grants::State::parse("{" + scope + R"(,"trust_version":0})"));
  EXPECT_FALSE(
      grants::State::parse("{" + scope + R"(,"trust_version":0,"last_server_time":0,"x":1})"));

  // Packets: exact members, `replayed` required and boolean.
  auto grant_packet = w.raw.at("packet");
  EXPECT_TRUE(grants::GrantPacket::read(grant_packet));
  // A grant packet has no `replayed` member, so even false is refused as an unknown name.
  grant_packet["replayed"] = false;
  EXPECT_FALSE(grants::GrantPacket::read(grant_packet));
  auto consumption = w.raw.at("consumption");
  EXPECT_TRUE(grants::ConsumptionPacket::deserialize(consumption));
  // A string and a number are tried because a lenient reader might convert them; only a JSON
  // boolean counts.
  for (auto bad : {core::json::Value("false"), core::json::Value(0)}) {
    consumption["replayed"] = bad;
    EXPECT_FALSE(grants::ConsumptionPacket::deserialize(consumption));
  }
  consumption.erase("replayed");
  EXPECT_FALSE(grants::ConsumptionPacket::deserialize(consumption));
}

// ---- verify_grant (and verify_trust inside it) ---------------------------------------------

TEST(VerifyGrant, EachCheckInOrder) {
  // Rows that list extra manifest keys repeat the real grant-1 key, because without it the grant
  // would fail as untrusted_key.
  const std::string grant_key = public_hex("grant-1");
  const std::string policy_root = public_hex("root-1");
  // The issuer id is "grant:" followed by the key id, so 6 + 123 = 129 characters, one over the
  // identifier limit of 128. The key id alone is short enough for the manifest, so the refusal
  // comes from the grant's form.
  const std::string long_key(123, 'k');
  // Rows follow the order of the checks: manifest, stored state, key purposes, envelope, binding,
  // form, time window. A manifest may live 1731532400 - 1699996400 = 31536000 seconds, which is
  // 365 days, and one second more is refused. A grant may live 300 seconds, as from 1699999990 to
  // 1700000290. Start times may equal now, but an expiry equal to now is already too late. A
  // grant's life also has to lie within its manifest's.
  std::vector<Row> rows = {
      {"valid", "", {}, "ok"},
      {"valid batch target", R"({"batch":true})", {}, "ok"},
      // Grant trust manifest.
      {"manifest of 32 keys",
       R"({"trust":{"keys":)" + keys_json(32, "grant-1", grant_key) + "}}",
       {},
       "ok"},
      {"manifest of 33 keys",
       R"({"trust":{"keys":)" + keys_json(33, "grant-1", grant_key) + "}}",
       {},
       "invalid_grant_trust"},
      {"33 grant roots",
       R"({"keys":{"grant_roots":)" + keys_json(33, "grant-root-1", public_hex("grant-root-1")) +
           "}}",
       {},
       "invalid_grant_trust"},
      {"no grant roots", R"({"keys":{"grant_roots":{}}})", {}, "untrusted_key"},
      {"manifest life at the limit",
       R"({"trust":{"issued_at":1699996400,"expires_at":1731532400}})",
       {},
       "ok"},
      {"manifest life one over",
       R"({"trust":{"issued_at":1699996400,"expires_at":1731532401}})",
       {},
       "invalid_grant_trust"},
      {"manifest activates now",
       R"({"trust":{"activates_at":1700000000},"grant":{"issued_at":1700000000,"expires_at":1700000100}})",
       {},
       "ok"},
      {"manifest expires now", R"({"trust":{"expires_at":1700000000}})", {}, "invalid_grant_trust"},
      {"manifest kind", R"({"trust":{"kind":"policy_trust"}})", {}, "invalid_grant_trust"},
      {"manifest of another workspace",
       R"({"trust":{"scope":{"tenant_id":"tenant-a","workspace_id":"workspace-2"}}})",
       {},
       "invalid_grant_trust"},
      {"manifest version 0", R"({"trust":{"version":0}})", {}, "invalid_grant_trust"},
      {"key id of 129",
       R"({"trust":{"keys":{"grant-1":")" + grant_key + R"(",")" + std::string(129, 'k') +
           R"(":")" + std::string(64, '5') + R"("}}})",
       {},
       "invalid_grant_trust"},
      // A key id outside the identifier characters has no canonical text at all.
      {"empty key id",
       R"({"trust":{"keys":{"grant-1":")" + grant_key + R"(","":")" + std::string(64, '5') +
           R"("}}})",
       {},
       "invalid_grant_trust"},
      {"key id with a slash", R"({"trust":{"keys":{"grant-1":")" + grant_key + R"("}}})",
       [](GrantWorld& w) {
         // The manifest is edited as plain JSON and signed again by the grant root, so the
         // signature holds and the bad key id is what gets refused.
         auto m = core::json::parse(w.packet.trust.payload).value();
         m["keys"]["a/b"] = std::string(64, '5');
         w.packet.trust = test_support::TestKey("grant-root-1")
                              .sign_payload(grants::kTrustDomain, core::json::write(m));
       },
       "invalid_payload"},
      {"device key upper case", "",
       [](GrantWorld& w) {
         w.device_key[0] = 'A';
         w.device_key[1] = 'B';
       },
       "invalid_grant_trust"},
      {"stored version and digest", "",
       [](GrantWorld& w) {
         // The manifest's version is 1 here. An equal stored version is accepted only together
         // with the same digest; another digest, or none, is a conflict and not a rollback.
         w.state.trust_version = 1;
         w.state.trust_digest = w.trust_digest;
       },
       "ok"},
      {"stored version, other digest", "",
       [](GrantWorld& w) {
         w.state.trust_version = 1;
         w.state.trust_digest = std::string(64, '9');
       },
       "grant_trust_conflict"},
      {"stored version, no digest", "", [](GrantWorld& w) { w.state.trust_version = 1; },
       "grant_trust_conflict"},
      {"lower version than stored", "",
       [](GrantWorld& w) {
         // The stored digest differs as well, yet the code is rollback: the versions are compared
         // first, and digests matter only when they are equal.
         w.state.trust_version = 2;
         w.state.trust_digest = std::string(64, '9');
       },
       "grant_trust_rollback"},
      {"clock one second back, newer manifest", R"({"trust":{"version":5}})",
       [](GrantWorld& w) {
         // Version 5 is above the stored 1, so the manifest itself would be accepted. Only the
         // stored server time, one second after now, causes the refusal.
         w.state = {w.state.scope, 1, std::string(64, '9'), kNow + 1};
       },
       "grant_trust_rollback"},
      {"grant key is a policy root",
       R"({"trust":{"keys":{"grant-1":")" + grant_key + R"(","x":")" + policy_root + R"("}}})",
       {},
       "grant_key_purpose_conflict"},
      {"grant key is a policy trust key",
       R"({"trust":{"keys":{"grant-1":")" + grant_key + R"(","x":")" + public_hex("policy-1") +
           R"("}}})",
       {},
       "grant_key_purpose_conflict"},
      {"grant key is the device key", "", [grant_key](GrantWorld& w) { w.device_key = grant_key; },
       "grant_key_purpose_conflict"},
      {"grant root listed in the manifest",
       R"({"trust":{"keys":{"grant-1":")" + grant_key + R"(","x":")" + public_hex("grant-root-1") +
           R"("}}})",
       {},
       "grant_key_purpose_conflict"},
      // The grant envelope.
      {"grant signed by an unlisted key", R"({"grant_signer":"grant-2"})", {}, "untrusted_key"},
      {"batch written as null", "",
       [](GrantWorld& w) {
         auto g = w.raw.at("grant");
         g["batch"] = nullptr;
         resign_grant(w, *canonical::canonical(g));
       },
       "noncanonical_payload"},
      {"expires at 2^53", "",
       [](GrantWorld& w) {
         std::string text = *canonical::canonical(w.raw.at("grant"));
         // 13 is the length of the quoted name with its colon, so `at` points to the first digit
         // and the replacement runs up to the next comma. Splicing the number into finished
         // canonical text keeps the member order, leaving 2^53 as the only fault; 2^53 - 1 is
         // accepted further down.
         const auto at = text.find("\"expires_at\":") + 13;
         text.replace(at, text.find(',', at) - at, "9007199254740992");
         resign_grant(w, text);
       },
       "invalid_payload"},
      {"payload with a line feed", "",
       [](GrantWorld& w) { resign_grant(w, *canonical::canonical(w.raw.at("grant")) + "\n"); },
       "noncanonical_payload"},
      // Binding.
      {"packet digest upper case", "",
       [](GrantWorld& w) {
         // Upper case spells the same bytes, so the refusal shows that digests are compared as
         // exact text.
         for (auto& c : w.packet.digest) c = static_cast<char>(std::toupper(c));
       },
       "grant_binding_mismatch"},
      {"schema version 2", R"({"grant":{"schema_version":2}})", {}, "grant_binding_mismatch"},
      {"runbook kind",
       R"({"grant":{"kind":"terminal_runbook_command_grant"}})",
       {},
       "grant_binding_mismatch"},
      {"other expected workspace", "",
       [](GrantWorld& w) { w.expected.scope.workspace_id = "workspace-2"; },
       "grant_binding_mismatch"},
      {"other stored workspace",
       R"({"state":{"scope":{"tenant_id":"tenant-a","workspace_id":"workspace-2"}}})",
       {},
       "invalid_grant_trust"},
      {"other command digest", "", [](GrantWorld& w) { w.expected.command_digest[0] = 'c'; },
       "grant_binding_mismatch"},
      {"batch where none expected",
       R"({"batch":true,"expected":{"batch":null}})",
       {},
       "grant_binding_mismatch"},
      {"no batch where one expected", "",
       [](GrantWorld& w) {
         w.expected.batch = grants::BatchReference{"b", "r", "p", "t"};
       },
       "grant_binding_mismatch"},
      // Form.
      {"issuer of another key", R"({"grant":{"issuer_id":"grant:grant-2"}})", {}, "invalid_grant"},
      {"revision 0 as expected", R"({"grant":{"revision":0}})", {}, "invalid_grant"},
      {"revision 129 as expected", R"({"grant":{"revision":129}})", {}, "invalid_grant"},
      {"issuer key id over 122", R"({"grant_key":")" + long_key + R"("})", {}, "invalid_grant"},
      {"repeated vote",
       R"({"grant":{"required_approvers":2,"approvals":[{"vote_id":"00000000-0000-4000-8000-000000000100","digest":")" +
           std::string(64, 'a') +
           R"("},{"vote_id":"00000000-0000-4000-8000-000000000100","digest":")" +
           std::string(64, 'b') + R"("}]}})",
       {},
       "invalid_grant"},
      {"17 approvers", R"({"grant":{"required_approvers":17}})", {}, "invalid_grant"},
      {"upper-case session id",
       R"({"grant":{"session_id":"00000000-0000-4000-8000-00000000000C"}})",
       {},
       "invalid_grant"},
      {"trust version not the manifest's", R"({"grant":{"trust_version":2}})", {}, "invalid_grant"},
      {"target generation 2^53 - 1",
       R"({"grant":{"target_generation":9007199254740991}})",
       {},
       "ok"},
      // Time window.
      {"life 300", R"({"grant":{"issued_at":1699999990,"expires_at":1700000290}})", {}, "ok"},
      {"life 301",
       R"({"grant":{"issued_at":1699999990,"expires_at":1700000291}})",
       {},
       "expired_grant"},
      {"issued one second ahead",
       R"({"grant":{"issued_at":1700000001,"expires_at":1700000100}})",
       {},
       "expired_grant"},
      {"expires now", R"({"grant":{"expires_at":1700000000}})", {}, "expired_grant"},
      {"issued before the manifest activates",
       R"({"trust":{"activates_at":1699999995}})",
       {},
       "expired_grant"},
      {"expires after the manifest", R"({"trust":{"expires_at":1700000100}})", {}, "expired_grant"},
  };
  auto worlds = scenes(rows);
  ASSERT_EQ(worlds.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& w = worlds[i];
    auto verified = grants::verify_grant(w.keys(), w.state, w.expected, w.now, w.packet);
    EXPECT_EQ(outcome(verified), rows[i].expect) << rows[i].name;
    if (verified) {
      // On success the result carries the state to store next: the expected scope, the manifest's
      // version and digest, and the current time. The braces below sit in parentheses because the
      // macro would otherwise split its arguments at their commas.
      EXPECT_EQ(verified->digest, w.grant_digest) << rows[i].name;
      EXPECT_EQ(verified->state, (grants::State{w.expected.scope, verified->grant.trust_version,
                                                w.trust_digest, w.now}))
          << rows[i].name;
    }
  }
}

// ---- verify_consumption ---------------------------------------------------------------------

TEST(VerifyConsumption, EachCheckInOrder) {
  // The replayed flag is looked at before the signature, so a broken envelope still reports
  // consumption_replayed. The manifest has to be the one the grant was verified under; even a
  // newer version is refused. The dispatch window may be 15 seconds: 1700000005 - 1699999990
  // passes, one more is stale. The deadline may equal the grant's expiry but not now. A
  // consumption issued at 1699999989 is stale although its window is only 12 seconds, because the
  // grant starts at 1699999990.
  std::vector<Row> rows = {
      {"valid", "", {}, "ok"},
      {"valid batch target", R"({"batch":true})", {}, "ok"},
      {"replayed with a broken envelope", R"({"consumption":{"replayed":true}})",
       [](GrantWorld& w) { w.consumption.envelope.signature = "00"; }, "consumption_replayed"},
      {"newer manifest at consumption",
       R"({"consumption_trust":{"version":2}})",
       {},
       "stale_grant_trust"},
      {"the grant's version, another digest",
       R"({"consumption_trust":{"expires_at":1702588399}})",
       {},
       "grant_trust_conflict"},
      {"clock before the grant verification", "", [](GrantWorld& w) { w.consume_now = w.now - 1; },
       "grant_trust_rollback"},
      {"signed by an unlisted key", R"({"consumed_signer":"grant-2"})", {}, "untrusted_key"},
      {"packet digest differs", "", [](GrantWorld& w) { w.consumption.digest[0] = '0'; },
       "consumption_binding_mismatch"},
      {"kind",
       R"({"consumed":{"kind":"terminal_runbook_command_consumed"}})",
       {},
       "consumption_binding_mismatch"},
      {"other grant digest",
       R"({"consumed":{"grant_digest":")" + std::string(64, '4') + R"("}})",
       {},
       "consumption_binding_mismatch"},
      {"batch differs",
       R"({"batch":true,"consumed":{"batch":null}})",
       {},
       "consumption_binding_mismatch"},
      {"other consume request", "", [](GrantWorld& w) { w.request_digest[5] = 'a'; },
       "consumption_binding_mismatch"},
      {"upper-case request id in both",
       R"({"consume_request":{"request_id":"00000000-0000-4000-8000-00000000002A"}})",
       {},
       "consumption_binding_mismatch"},
      {"consumption id not a uuid",
       R"({"consumed":{"consumption_id":"c-1"}})",
       {},
       "consumption_binding_mismatch"},
      {"window 15",
       R"({"consumed":{"issued_at":1699999990,"dispatch_deadline":1700000005}})",
       {},
       "ok"},
      {"window 16",
       R"({"consumed":{"issued_at":1699999990,"dispatch_deadline":1700000006}})",
       {},
       "stale_consumption"},
      {"deadline now", R"({"consumed":{"dispatch_deadline":1700000000}})", {}, "stale_consumption"},
      {"issued ahead",
       R"({"consumed":{"issued_at":1700000001,"dispatch_deadline":1700000010}})",
       {},
       "stale_consumption"},
      {"issued before the grant",
       R"({"consumed":{"issued_at":1699999989,"dispatch_deadline":1700000001}})",
       {},
       "stale_consumption"},
      {"deadline at grant expiry",
       R"({"grant":{"expires_at":1700000005},"consumed":{"dispatch_deadline":1700000005}})",
       {},
       "ok"},
      {"deadline one after grant expiry",
       R"({"grant":{"expires_at":1700000005},"consumed":{"dispatch_deadline":1700000006}})",
       {},
       "stale_consumption"},
      {"older policy trust than stored",
       R"({"policy_state":{"trust_version":2}})",
       {},
       "trust_rollback"},
      {"another target binding",
       R"({"grant":{"target_binding_id":"00000000-0000-4000-8000-000000000601"}})",
       {},
       "stale_consumption_policy"},
      {"policy generation differs",
       R"({"grant":{"policy_generation":2}})",
       {},
       "stale_consumption_policy"},
      {"bundle revoked",
       R"({"policy_state":{"revoked_through":1}})",
       {},
       "stale_consumption_policy"},
      {"other policy keys", "",
       [](GrantWorld& w) {
         // The key id stays the same and only the key behind it changes, so a lookup by id
         // succeeds and the code is that of the policy check, not untrusted_key.
         w.policy_keys = {{"policy-1", std::string(64, '7')}};
       },
       "stale_consumption_policy"},
      {"receipt obligations differ",
       R"({"receipt":{"obligations":["log"]}})",
       {},
       "native_server_policy_disagreement"},
      {"receipt risk differs",
       R"({"receipt":{"risk":"mutating"}})",
       {},
       "native_server_policy_disagreement"},
      {"receipt input digest differs",
       R"({"receipt":{"input_digest":")" + std::string(64, '0') + R"("}})",
       {},
       "native_server_policy_disagreement"},
  };
  auto worlds = scenes(rows);
  ASSERT_EQ(worlds.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& w = worlds[i];
    auto grant = grants::verify_grant(w.keys(), w.state, w.expected, w.now, w.packet);
    // Rows that alter the grant have to pass this step first, so their mismatch shows up at
    // consumption. The assertion ends the whole test because *grant is read right below.
    ASSERT_TRUE(grant) << rows[i].name << ": " << grant.error();
    auto consumed = grants::verify_consumption(w.keys(), *grant, w.request_id, w.request_digest,
                                               w.consume_now, w.policy(), w.request, w.consumption);
    EXPECT_EQ(outcome(consumed), rows[i].expect) << rows[i].name;
    if (consumed) {
      EXPECT_EQ(consumed->digest, w.consumed_digest) << rows[i].name;
      EXPECT_EQ(consumed->receipt.application_decision, "Allow");
      // Consumption moves only the server time forward; scope, manifest version and digest stay as
      // the grant verification left them.
      auto s2 = grant->state;
      s2.last_server_time = w.consume_now;
      EXPECT_EQ(consumed->state, s2) << rows[i].name;
    }
  }
}

// ---- Digests against the service's own canonical writer ------------------------------------

TEST(GrantDigests, EqualTheServiceOverAGeneratedCorpus) {
  core::json::Value request = core::json::Value::object();
  request["op"] = "corpus";
  request["seed"] = "grants-digest";
  request["count"] = 60;
  auto answers = test_support::grant_service({request});
  ASSERT_TRUE(answers) << answers.error();
  int with_text = 0, without_text = 0;
  for (const auto& c : answers->front().at("cases")) {
    const std::string kind = c.at("kind");
    // Each record goes through text and our own reader, so reading is tested along with the
    // digest.
    const std::string text = core::json::write(c.at("record"));
    std::optional<std::string> ours_text, ours_digest;
    // A failed ASSERT leaves only this lambda, not the test. Our text and digest then stay empty,
    // but the failure is already recorded. Records for which the service has no digest still have
    // to be readable.
    auto take = [&](const auto& record) {
      ASSERT_TRUE(record) << kind << ": " << record.error() << "\n" << text;
      ours_text = canonical::canonical(*record);
      ours_digest = canonical::digest(*record);
    };
    if (kind == "grant") take(grants::Grant::parse(text));
    if (kind == "consumed") take(grants::Consumed::deserialize(text));
    if (kind == "runbook_grant") take(orvex_terminal_policy::runbook_grants::Grant::parse(text));
    if (kind == "runbook_consumed")
      take(orvex_terminal_policy::runbook_grants::Consumed::deserialize(text));
    const auto& theirs = c.at("digest");
    // Null means the service could not give the record a digest, and ours has to come out empty
    // for the same record. Refusing to write is part of the agreement between the two sides.
    if (theirs.is_null()) {
      EXPECT_FALSE(ours_digest) << kind << ": " << text;
      ++without_text;
    } else {
      // An empty optional never equals a string, so a digest missing on our side fails here
      // without being dereferenced.
      EXPECT_EQ(ours_digest, theirs.get<std::string>()) << kind << ": " << text;
      EXPECT_EQ(ours_text, c.at("canonical").get<std::string>()) << kind;
      ++with_text;
    }
  }
  // Guards against a one-sided corpus: without enough cases of both kinds, one branch of the loop
  // could go almost untested while everything passes.
  EXPECT_GT(with_text, 10);
  EXPECT_GT(without_text, 10);
}

}  // namespace
