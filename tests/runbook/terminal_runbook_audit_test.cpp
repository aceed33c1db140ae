/*
 * Checks the audit code that reads a device public key from hex, and the check that ties an
 * original signed request to its grant and journal. The table test builds a process run for each
 * row, lets the row alter copies of the proof, events or grant, and compares the outcome with the
 * row's text. A refusal carries either its own sentence or the catch-all error; in the second case
 * last_refusal() gives the reason, so both are asserted.
 */
#include "runbook/terminal_runbook_audit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "runbook/process_fixture.h"

namespace {

using namespace runbook_fixture;
namespace audit = terminal_runbook_broker::audit;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);

TEST(RunbookAuditPublicBytes, StrictLowercaseHex) {
  const std::string hex = device_hex();
  auto key = audit::public_bytes(hex);
  ASSERT_TRUE(key);
  EXPECT_EQ(core::hex_encode(*key), hex);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // The upper-case form differs from the good one only where device_hex() holds a letter. 62 zeros
  // plus a space and a zero still make 64 characters, so a length check alone would let that value
  // through.
  for (const std::string& bad : {upper, hex.substr(1), hex + "0", std::string(64, 'g'),
                                 std::string(62, '0') + " 0", std::string()}) {
    auto got = audit::public_bytes(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error(), kCatchAll);
  }
}

TEST(RunbookOriginalProof, Table) {
  struct Case {
    const char* name;
    std::function<void(Value& proof, std::vector<Value>& events, rg::Grant& grant)> edit;
    const char* want;  // "ok", a reason code of the catch-all, or a sentence
  } cases[] = {
      {"valid", nullptr, "ok"},
      {"request members in another order",
       [](Value& p, auto&, auto&) {
         // Value keeps insertion order, so walking the keys backwards gives the same request in
         // another order; the digest and the signature must not depend on it.
         Value reordered = Value::object();
         const Value& r = p["request"];
         std::vector<std::string> keys;
         for (const auto& [k, v] : r.items()) keys.push_back(k);
         for (auto k = keys.rbegin(); k != keys.rend(); ++k) reordered[*k] = r[*k];
         p["request"] = reordered;
       },
       "ok"},
      {"no observations", [](Value&, std::vector<Value>& e, auto&) { e.clear(); },
       "Runbook audit journal is empty."},
      {"observation with a seventh key",
       [](Value&, std::vector<Value>& e, auto&) { e[2]["note"] = 1; },
       "Runbook audit source metadata invalid."},
      {"proof third member", [](Value& p, auto&, auto&) { p["view"] = 1; },
       "original_proof_shape"},
      {"request with a fourteenth member", [](Value& p, auto&, auto&) { p["request"]["x"] = 1; },
       "original_request"},
      {"issue time other than the journal's",
       [](Value& p, auto&, auto&) { p["request"]["issued_at"] = kNow - 17; }, "original_request"},
      {"grant names another request digest",
       [](Value&, auto&, rg::Grant& g) { g.request_digest = std::string(64, '0'); },
       "original_request_digest"},
      {"journal names another original request",
       [](Value&, std::vector<Value>& e, auto&) {
         // Every event gets the same wrong id, so the events still agree with each other and only
         // the proof disagrees.
         for (auto& o : e) o["runbook"]["original_request_id"] = kProposal;
       },
       "original_request_context"},
      {"padded signature",
       [](Value& p, auto&, auto&) { p["signature"] = p["signature"].get<std::string>() + "=="; },
       "original_signature_text"},
      {"signature of 63 bytes",
       [](Value& p, auto&, auto&) {
         // 63 bytes encode to 84 characters with no remainder, so the text decodes and only its
         // length falls short of Ed25519's 64 bytes.
         p["signature"] = core::base64url_encode(std::string(63, 'x'));
       },
       "original_signature_text"},
      {"signature by another key",
       [](Value& p, auto&, auto&) {
         // Signs the same text with another key, so shape and length hold and only verification
         // can fail.
         std::array<std::uint8_t, 32> seed{};
         seed.fill(9);
         const auto other = *core::ed25519::KeyPair::from_seed(seed);
         const std::string text = "orvex-native-runbook-request-v1\n" + canonical_text(p["request"]);
         p["signature"] = core::base64url_encode(other.sign(
             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
       },
       "Original runbook device signature unavailable."},
  };
  for (const auto& c : cases) {
    ProcessRun run;
    run.build(grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001"));
    Value proof = run.request_proof;
    std::vector<Value> events = run.events;
    rg::Grant grant = run.grant;
    if (c.edit) c.edit(proof, events, grant);
    auto got = audit::checked_original_proof(proof, grant, events);
    const std::string_view want = c.want;
    // Reason codes hold no space and sentences do; "ok" has none either, so it must be tested
    // first.
    if (want == "ok") {
      EXPECT_TRUE(got) << c.name << ": " << got.error() << " "
                       << terminal_runbook_broker::last_refusal();
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kCatchAll) << c.name;
      EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << c.name;
    }
  }
}

}  // namespace
