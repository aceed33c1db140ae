#include "policy/runbook_grants.h"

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
namespace runbook = orvex_terminal_policy::runbook_grants;
namespace canonical = orvex_terminal_policy::canonical;
using test_support::GrantWorld;
using test_support::Scene;

struct Row {
  std::string name;
  std::string overrides;
  std::function<void(GrantWorld&)> adjust;
  std::string expect;
};

std::vector<GrantWorld> scenes(const std::vector<Row>& rows) {
  std::vector<std::string> overrides;
  for (const auto& row : rows) overrides.push_back(row.overrides);
  auto worlds = test_support::grant_worlds(overrides, Scene::runbook);
  EXPECT_TRUE(worlds) << worlds.error();
  if (!worlds) return {};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].adjust) rows[i].adjust((*worlds)[i]);
  }
  return std::move(*worlds);
}

template <class T>
std::string outcome(const grants::Verified<T>& result) {
  return result ? "ok" : std::string(result.error());
}

runbook::Source good_source() {
  return runbook::Source{.runbook_id = "00000000-0000-4000-8000-000000000700",
                         .runbook_revision = 1,
                         .manifest_digest = std::string(64, '4'),
                         .plan_id = "plan:deploy-1",
                         .plan_digest = std::string(64, '5'),
                         .step_id = "step-1",
                         .step_digest = std::string(64, '6'),
                         .command_index = 0,
                         .source_command_digest = std::string(64, '7')};
}

TEST(RunbookSource, ReaderWriterEqualityAndValueRules) {
  const auto source = good_source();
  const std::string text = core::json::write(source.to_json());
  auto read = runbook::Source::parse(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, source);
  EXPECT_TRUE(runbook::Source::read(source.to_json()));
  core::json::Value object = core::json::Value::object();
  source.write_into(object);
  EXPECT_EQ(core::json::write(object), "{\"source\":" + text + "}");

  auto refused = [&](std::function<void(core::json::Value&)> change) {
    auto v = source.to_json();
    change(v);
    return !runbook::Source::read(v);
  };
  EXPECT_TRUE(refused([](auto& v) { v["tenth"] = 1; }));
  EXPECT_TRUE(refused([](auto& v) { v.erase("command_index"); }));
  EXPECT_TRUE(refused([](auto& v) { v["command_index"] = nullptr; }));
  EXPECT_TRUE(refused([](auto& v) { v["runbook_revision"] = -1; }));
  EXPECT_TRUE(refused([](auto& v) { v["runbook_revision"] = "1"; }));
  EXPECT_TRUE(refused([](auto& v) { v["command_index"] = true; }));
  EXPECT_TRUE(refused([](auto& v) { v = core::json::Value::array(); }));
  EXPECT_FALSE(runbook::Source::parse("null"));

  struct Case {
    const char* name;
    std::function<void(runbook::Source&)> change;
    bool valid;
  } cases[] = {
      {"as built", {}, true},
      {"revision 128, index 127",
       [](auto& s) {
         s.runbook_revision = 128;
         s.command_index = 127;
       },
       true},
      {"revision 0", [](auto& s) { s.runbook_revision = 0; }, false},
      {"revision 129", [](auto& s) { s.runbook_revision = 129; }, false},
      {"index 128", [](auto& s) { s.command_index = 128; }, false},
      {"upper-case runbook id", [](auto& s) { s.runbook_id[35] = 'A'; }, false},
      {"plan id of 128", [](auto& s) { s.plan_id = std::string(128, 'p'); }, true},
      {"plan id of 129", [](auto& s) { s.plan_id = std::string(129, 'p'); }, false},
      {"empty step id", [](auto& s) { s.step_id.clear(); }, false},
      {"plan id with a space", [](auto& s) { s.plan_id = "a b"; }, false},
      {"step id with a slash", [](auto& s) { s.step_id = "a/b"; }, false},
      {"upper-case step digest", [](auto& s) { s.step_digest[0] = 'A'; }, false},
  };
  for (const auto& c : cases) {
    auto s = good_source();
    if (c.change) c.change(s);
    EXPECT_EQ(s.valid(), c.valid) << c.name;
  }
  auto other = good_source();
  other.plan_digest[0] = 'A';
  EXPECT_FALSE(other == good_source());
}

TEST(RunbookGrant, ReaderProjectionAndDigest) {
  auto worlds = test_support::grant_worlds({""}, Scene::runbook);
  ASSERT_TRUE(worlds) << worlds.error();
  const auto& w = (*worlds)[0];
  const std::string text = w.packet.envelope.payload;
  auto grant = runbook::Grant::parse(text);
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(canonical::canonical(*grant), text);
  EXPECT_EQ(grant->to_json().size(), 37u);

  const auto copy = *grant;
  const grants::Grant common = grant->common();
  EXPECT_EQ(static_cast<const grants::GrantMembers&>(common),
            static_cast<const grants::GrantMembers&>(*grant));
  EXPECT_FALSE(common.batch);
  EXPECT_EQ(common.kind, "terminal_runbook_command_grant");
  EXPECT_EQ(*grant, copy);
  // The digest covers all 37 members, never the projection.
  EXPECT_EQ(canonical::digest(*grant), w.grant_digest);
  EXPECT_NE(canonical::digest(common), w.grant_digest);

  auto value = core::json::parse(text).value();
  auto refused = [&](std::function<void(core::json::Value&)> change) {
    auto v = value;
    change(v);
    return !runbook::Grant::read(v);
  };
  EXPECT_TRUE(refused([](auto& v) { v["batch"] = nullptr; }));
  EXPECT_TRUE(refused([](auto& v) { v.erase("conditions_digest"); }));
  EXPECT_TRUE(refused([](auto& v) { v["schema_version"] = 4294967296ULL; }));
  EXPECT_TRUE(refused([](auto& v) { v["schema_version"] = 1.0; }));
  EXPECT_FALSE(runbook::Grant::parse(R"({"nonce":"a","nonce":"b"})"));
  auto empty = value;
  empty["approvals"] = core::json::Value::array();
  empty["nonce"] = "";
  EXPECT_TRUE(runbook::Grant::read(empty));
  auto big = value;
  big["issued_at"] = 9007199254740992ULL;
  auto read_big = runbook::Grant::read(big);
  ASSERT_TRUE(read_big);
  EXPECT_FALSE(canonical::digest(*read_big));

  // Consumption: no batch, no optional member.
  auto consumed = core::json::parse(w.consumption.envelope.payload).value();
  EXPECT_TRUE(runbook::Consumed::read(consumed));
  consumed["batch"] = nullptr;
  EXPECT_FALSE(runbook::Consumed::read(consumed));
}

TEST(RunbookVerifyGrant, EachCheckInOrder) {
  std::vector<Row> rows = {
      {"valid", "", {}, "ok"},
      {"revision 128 and index 127",
       R"({"source":{"runbook_revision":128,"command_index":127}})",
       {},
       "ok"},
      {"index 128", R"({"source":{"command_index":128}})", {}, "runbook_grant_source_mismatch"},
      {"runbook revision 129",
       R"({"source":{"runbook_revision":129}})",
       {},
       "runbook_grant_source_mismatch"},
      {"upper-case runbook id",
       R"({"source":{"runbook_id":"00000000-0000-4000-8000-00000000070A"}})",
       {},
       "runbook_grant_source_mismatch"},
      {"grant revision 2 as expected",
       R"({"grant":{"revision":2},"expected":{"revision":2}})",
       {},
       "runbook_grant_source_mismatch"},
      {"expected with a batch reference", "",
       [](GrantWorld& w) {
         w.expected_runbook.common.batch = grants::BatchReference{"b", "r", "p", "t"};
       },
       "runbook_grant_source_mismatch"},
      {"source differs in command_index", "",
       [](GrantWorld& w) { w.expected_runbook.source.command_index = 1; },
       "runbook_grant_source_mismatch"},
      {"source state digest differs by one character", "",
       [](GrantWorld& w) { w.expected_runbook.source_state_digest[63] = '0'; },
       "runbook_grant_source_mismatch"},
      {"short expected conditions digest", "",
       [](GrantWorld& w) { w.expected_runbook.conditions_digest.pop_back(); },
       "runbook_grant_source_mismatch"},
      {"other session", "", [](GrantWorld& w) { w.expected_runbook.session_id[35] = '9'; },
       "runbook_grant_source_mismatch"},
      {"other policy generation", "",
       [](GrantWorld& w) { w.expected_runbook.policy_generation = 2; },
       "runbook_grant_source_mismatch"},
      {"other config digest", "", [](GrantWorld& w) { w.expected_runbook.config_digest[0] = '1'; },
       "runbook_grant_source_mismatch"},
      {"command grant kind",
       R"({"grant":{"kind":"terminal_command_grant"}})",
       {},
       "grant_binding_mismatch"},
      {"packet digest differs", "", [](GrantWorld& w) { w.packet.digest[0] = '0'; },
       "grant_binding_mismatch"},
      {"life 301",
       R"({"grant":{"issued_at":1699999990,"expires_at":1700000291}})",
       {},
       "expired_grant"},
      {"signed under the command domain", "",
       [](GrantWorld& w) {
         w.packet.envelope = test_support::TestKey("grant-1").sign_payload(
             grants::kGrantDomain, w.packet.envelope.payload);
       },
       "invalid_signature"},
  };
  auto worlds = scenes(rows);
  ASSERT_EQ(worlds.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& w = worlds[i];
    auto verified = runbook::verify_grant(w.keys(), w.state, w.expected_runbook, w.now, w.packet);
    EXPECT_EQ(outcome(verified), rows[i].expect) << rows[i].name;
    if (verified) {
      EXPECT_EQ(verified->digest, w.grant_digest);
      EXPECT_EQ(verified->envelope, w.packet.envelope);
      EXPECT_EQ(verified->device_key, w.device_key);
      EXPECT_EQ(verified->state.last_server_time, w.now);
      EXPECT_EQ(verified->state.trust_digest, w.trust_digest);
    }
  }
}

TEST(RunbookVerifyConsumption, EachCheckInOrder) {
  std::vector<Row> rows = {
      {"valid", "", {}, "ok"},
      {"replayed with a broken envelope", R"({"consumption":{"replayed":true}})",
       [](GrantWorld& w) { w.consumption.envelope.payload = "{"; }, "consumption_replayed"},
      {"newer manifest at consumption",
       R"({"consumption_trust":{"version":2}})",
       {},
       "stale_grant_trust"},
      {"command kind",
       R"({"consumed":{"kind":"terminal_command_consumed"}})",
       {},
       "runbook_consumption_binding_mismatch"},
      {"other source",
       R"({"consumed":{"source":{"runbook_id":"00000000-0000-4000-8000-000000000700","runbook_revision":1,"manifest_digest":"4444444444444444444444444444444444444444444444444444444444444444","plan_id":"plan:deploy-1","plan_digest":"5555555555555555555555555555555555555555555555555555555555555555","step_id":"step-1","step_digest":"6666666666666666666666666666666666666666666666666666666666666666","command_index":1,"source_command_digest":"7777777777777777777777777777777777777777777777777777777777777777"}}})",
       {},
       "runbook_consumption_binding_mismatch"},
      {"other review digest",
       R"({"consumed":{"review_digest":")" + std::string(64, '3') + R"("}})",
       {},
       "runbook_consumption_binding_mismatch"},
      {"upper-case request id in both",
       R"({"consume_request":{"request_id":"00000000-0000-4000-8000-00000000002A"}})",
       {},
       "runbook_consumption_binding_mismatch"},
      {"verified at issue",
       R"({"consumed":{"issued_at":1700000000,"dispatch_deadline":1700000015}})",
       {},
       "ok"},
      {"window 16",
       R"({"consumed":{"issued_at":1699999990,"dispatch_deadline":1700000006}})",
       {},
       "stale_consumption"},
      {"verified at the deadline",
       R"({"consumed":{"dispatch_deadline":1700000000}})",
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
      {"policy roots differ in one key", "",
       [](GrantWorld& w) {
         w.context_roots["root-1"][0] = w.context_roots["root-1"][0] == 'a' ? 'b' : 'a';
       },
       "runbook_policy_roots_changed"},
      {"policy roots with one more key", "",
       [](GrantWorld& w) { w.context_roots["root-2"] = std::string(64, '2'); },
       "runbook_policy_roots_changed"},
      {"another target binding",
       R"({"grant":{"target_binding_id":"00000000-0000-4000-8000-000000000601"}})",
       [](GrantWorld& w) {
         w.expected_runbook.target_binding_id = "00000000-0000-4000-8000-000000000601";
       },
       "stale_consumption_policy"},
      {"receipt differs",
       R"({"receipt":{"code":"allowed_differently"}})",
       {},
       "native_server_policy_disagreement"},
      {"allowed but mutating", R"({"kubectl":true})", {}, "runbook_operation_unavailable"},
  };
  auto worlds = scenes(rows);
  ASSERT_EQ(worlds.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto& w = worlds[i];
    auto grant = runbook::verify_grant(w.keys(), w.state, w.expected_runbook, w.now, w.packet);
    ASSERT_TRUE(grant) << rows[i].name << ": " << grant.error();
    auto consumed =
        runbook::verify_consumption(w.keys(), *grant, w.request_id, w.request_digest, w.consume_now,
                                    w.policy(), w.request, w.consumption);
    EXPECT_EQ(outcome(consumed), rows[i].expect) << rows[i].name;
    if (consumed) {
      EXPECT_EQ(consumed->digest, w.consumed_digest);
      EXPECT_EQ(consumed->receipt.risk, "observational");
      EXPECT_EQ(consumed->operation_digest, canonical::digest(w.raw.at("request")));
      EXPECT_EQ(consumed->state.last_server_time, w.consume_now);
    }
  }
}

}  // namespace
