#include "policy/batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "policy/canonical.h"
#include "support/batch_plan.h"

namespace {

namespace batch = orvex_terminal_policy::batch;
namespace canonical = orvex_terminal_policy::canonical;
namespace fx = test_support::batch_plan;
using batch::Outcome;
using batch::Phase;
using batch::StopReason;

constexpr std::uint64_t kT0 = 1'700'000'000;

// ---- Plan check ----------------------------------------------------------------------------

struct PlanRow {
  const char* name;
  std::function<void(batch::Plan&)> change;
  std::string_view expect;  // empty: passes
};

void set_stages(batch::Plan& p, std::vector<std::uint8_t> stages) {
  p = fx::plan(stages.size());
  for (std::size_t i = 0; i < stages.size(); ++i) p.targets[i].stage = stages[i];
}

TEST(BatchPlan, ValidateReportsTheFirstFailingCheck) {
  using namespace batch::code;
  const std::string id128(128, 'a'), id129(129, 'a');
  const std::vector<PlanRow> rows = {
      {"smallest well-formed plan",
       [](batch::Plan& p) { p = fx::plan(3, 1, 1, 1, 1); }, ""},
      {"stages 0 1 1 2 2", [](batch::Plan& p) { set_stages(p, {0, 1, 1, 2, 2}); }, ""},
      {"a step down", [](batch::Plan& p) { set_stages(p, {0, 1, 2, 1}); }, kTargetBinding},
      {"two canaries", [](batch::Plan& p) { set_stages(p, {0, 0, 1, 2}); }, kStageShape},
      {"three small", [](batch::Plan& p) { set_stages(p, {0, 1, 1, 1, 2}); }, kStageShape},
      {"no small batch", [](batch::Plan& p) { set_stages(p, {0, 2, 2}); }, kStageShape},
      {"no canary", [](batch::Plan& p) { set_stages(p, {1, 1, 2}); }, kStageShape},
      {"stage 3", [](batch::Plan& p) { set_stages(p, {0, 1, 3}); }, kTargetBinding},
      {"timeouts 30/30", [](batch::Plan& p) { p = fx::plan(3, 1, 1, 30, 30); }, ""},
      {"target timeout 31", [](batch::Plan& p) { p = fx::plan(3, 1, 1, 31, 60); }, kPlanBounds},
      {"stage timeout 121", [](batch::Plan& p) { p = fx::plan(3, 1, 1, 10, 121); }, kPlanBounds},
      {"stage below target", [](batch::Plan& p) { p = fx::plan(3, 1, 1, 20, 10); }, kPlanBounds},
      {"concurrency 0", [](batch::Plan& p) { p.concurrency = 0; }, kPlanBounds},
      {"concurrency 3", [](batch::Plan& p) { p.concurrency = 3; }, kPlanBounds},
      {"automatic retry", [](batch::Plan& p) { p.automatic_retry = true; }, kPlanBounds},
      {"schema 2", [](batch::Plan& p) { p.schema_version = 2; }, kPlanBounds},
      {"other kind", [](batch::Plan& p) { p.kind = "terminal_batch"; }, kPlanBounds},
      {"2 targets", [](batch::Plan& p) { p.targets.pop_back(); }, kPlanBounds},
      {"64 targets", [](batch::Plan& p) { p = fx::plan(64, 2); }, ""},
      {"65 targets", [](batch::Plan& p) { p = fx::plan(65, 2); }, kPlanBounds},
      {"65 well-formed exclusions",
       [](batch::Plan& p) {
         for (int i = 0; i < 65; ++i) p.exclusions.push_back("x" + std::to_string(i));
       },
       kPlanBounds},
      {"tenant of 128", [&](batch::Plan& p) { p.tenant_id = id128; }, ""},
      {"tenant of 129", [&](batch::Plan& p) { p.tenant_id = id129; }, kPlanBounds},
      {"empty requester", [](batch::Plan& p) { p.requester_id = ""; }, kPlanBounds},
      {"workspace with a space", [](batch::Plan& p) { p.workspace_id = "a b"; }, kPlanBounds},
      {"workspace with a slash", [](batch::Plan& p) { p.workspace_id = "a/b"; }, kPlanBounds},
      {"requester not ASCII", [](batch::Plan& p) { p.requester_id = "\xc3\xa9t\xc3\xa9"; },
       kPlanBounds},
      {"upper-case batch id",
       [](batch::Plan& p) { p.batch_id = "B0000000-0000-4000-8000-000000000001"; }, kPlanBounds},
      {"upper-case device id",
       [](batch::Plan& p) { p.device_id = "D0000000-0000-4000-8000-000000000001"; }, kPlanBounds},
      {"braced device id",
       [](batch::Plan& p) { p.device_id = "{d0000000-0000-4000-8000-000000000001}"; },
       kPlanBounds},
      {"version 1 uuid passes",
       [](batch::Plan& p) { p.device_id = "d0000000-0000-1000-8000-000000000001"; }, ""},
      {"exclusion with a slash", [](batch::Plan& p) { p.exclusions = {"a/b"}; }, kExclusions},
      {"two equal exclusions", [](batch::Plan& p) { p.exclusions = {"x", "x"}; }, kExclusions},
      {"excluded target", [](batch::Plan& p) { p.exclusions = {"asset-2"}; }, kTargetBinding},
      {"upper-case session id",
       [](batch::Plan& p) { p.targets[1].session_id = "50000000-0000-4000-8000-00000000000A"; },
       kTargetBinding},
      {"shared proposal",
       [](batch::Plan& p) { p.targets[2].proposal_id = p.targets[0].proposal_id; },
       kTargetBinding},
      {"shared binding",
       [](batch::Plan& p) { p.targets[2].binding_id = p.targets[1].binding_id; }, kTargetBinding},
      {"shared session",
       [](batch::Plan& p) { p.targets[2].session_id = p.targets[0].session_id; }, kTargetBinding},
      {"shared target id",
       [](batch::Plan& p) { p.targets[2].target_id = p.targets[0].target_id; }, kTargetBinding},
      {"shared asset and revision",
       [](batch::Plan& p) {
         p.targets[2].asset_id = p.targets[0].asset_id;
         p.targets[2].accepted_revision_id = fx::uuid('c', 9);
       },
       ""},
      {"revision 0", [](batch::Plan& p) { p.targets[0].revision = 0; }, kTargetBinding},
      {"revision 129", [](batch::Plan& p) { p.targets[0].revision = 129; }, kTargetBinding},
      {"generation 0", [](batch::Plan& p) { p.targets[0].target_generation = 0; },
       kTargetBinding},
      {"generation 2^53", [](batch::Plan& p) { p.targets[0].target_generation = batch::kTimeLimit; },
       kTargetBinding},
      {"generation 2^53-1",
       [](batch::Plan& p) { p.targets[0].target_generation = batch::kTimeLimit - 1; }, ""},
      {"digest of 63", [](batch::Plan& p) { p.targets[1].command_digest.pop_back(); },
       kTargetBinding},
      {"upper-case digest",
       [](batch::Plan& p) { p.targets[1].expected_output_digest[0] = 'A'; }, kTargetBinding},
      {"bad tenant beats bad target",
       [](batch::Plan& p) {
         p.tenant_id = "";
         p.targets[0].revision = 0;
       },
       kPlanBounds},
      {"bad target beats stage shape",
       [](batch::Plan& p) {
         set_stages(p, {0, 0, 1, 2});
         p.targets[3].revision = 0;
       },
       kTargetBinding},
  };
  for (const auto& row : rows) {
    auto p = fx::plan();
    row.change(p);
    const auto result = p.validate();
    if (row.expect.empty()) {
      EXPECT_TRUE(result) << row.name << ": " << result.error();
      const auto d = p.digest();
      ASSERT_TRUE(d) << row.name;
      EXPECT_TRUE(canonical::is_digest(*d)) << row.name;
    } else {
      EXPECT_EQ(result ? "passes" : result.error(), row.expect) << row.name;
      const auto d = p.digest();
      EXPECT_EQ(d ? "digest" : d.error(), row.expect) << row.name;
    }
  }
}

TEST(BatchPlan, LargestPlanFitsItsByteBudget) {
  auto p = fx::plan(64, 2, 2, 30, 120);
  const std::string pad(128, 'z');
  p.tenant_id = p.workspace_id = p.requester_id = pad;
  for (int i = 0; i < 64; ++i) {
    std::string e = pad;
    e.replace(0, 3, std::to_string(100 + i));
    p.exclusions.push_back(e);
  }
  for (std::size_t i = 0; i < p.targets.size(); ++i) {
    std::string t = pad;
    t.replace(0, 3, "t" + std::to_string(10 + i));
    p.targets[i].target_id = t;
    p.targets[i].asset_id = pad;
    p.targets[i].target_generation = batch::kTimeLimit - 1;
    p.targets[i].revision = 128;
  }
  const auto text = canonical::canonical(p.to_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 62'020u);
  EXPECT_TRUE(p.validate());
}

TEST(BatchPlan, DigestCoversEveryMemberAndTheOrderOfBothLists) {
  auto base = fx::plan(5, 2);
  base.exclusions = {"x1", "x2"};
  const auto d0 = *base.digest();
  std::vector<std::function<void(batch::Plan&)>> changes = {
      [](batch::Plan& p) { std::swap(p.exclusions[0], p.exclusions[1]); },
      [](batch::Plan& p) { std::swap(p.targets[3], p.targets[4]); },
      [](batch::Plan& p) { p.concurrency = 2; },
      [](batch::Plan& p) { p.targets[4].revision = 2; },
      [](batch::Plan& p) { p.requester_id = "user-2"; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto p = base.clone();
    changes[i](p);
    const auto d = p.digest();
    ASSERT_TRUE(d) << i;
    EXPECT_NE(*d, d0) << i;
  }
  EXPECT_EQ(*base.clone().digest(), d0);
}

TEST(BatchPlan, ReadersTakeObjectAndPositionalFormsAndRefuseAnythingElse) {
  const auto p = fx::plan();
  std::string text;
  p.write(text);
  EXPECT_EQ(text, core::json::write(p.to_json()));
  ASSERT_TRUE(batch::Plan::parse(text));
  EXPECT_EQ(*batch::Plan::parse(text), p);

  // A positional plan whose targets are objects, and an object plan whose targets are arrays.
  core::json::Value positional = core::json::Value::array();
  const auto object = p.to_json();
  for (const auto& [key, value] : object.items()) positional.push_back(value);
  auto read = batch::Plan::read(positional);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, p);
  auto mixed = p.to_json();
  for (auto& target : mixed["targets"]) {
    core::json::Value row = core::json::Value::array();
    for (const auto& [key, value] : target.items()) row.push_back(value);
    target = row;
  }
  read = batch::Plan::read(mixed);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, p);

  struct Refused {
    const char* name;
    std::function<void(core::json::Value&)> change;
  };
  const std::vector<Refused> refused = {
      {"missing automatic_retry", [](auto& v) { v.erase("automatic_retry"); }},
      {"extra member", [](auto& v) { v["note"] = "x"; }},
      {"concurrency 256", [](auto& v) { v["concurrency"] = 256; }},
      {"concurrency -1", [](auto& v) { v["concurrency"] = -1; }},
      {"string for a number", [](auto& v) { v["target_timeout_seconds"] = "10"; }},
      {"float for a number", [](auto& v) { v["target_timeout_seconds"] = 10.0; }},
      {"null member", [](auto& v) { v["device_id"] = nullptr; }},
      {"schema 2^32", [](auto& v) { v["schema_version"] = 4'294'967'296ull; }},
      {"stage 256", [](auto& v) { v["targets"][0]["stage"] = 256; }},
      {"target of 11 values",
       [](auto& v) {
         v["targets"][0] = core::json::Value::array();
         for (int i = 0; i < 11; ++i) v["targets"][0].push_back("x");
       }},
      {"12 values", [&](auto& v) {
         v = positional;
         v.erase(v.size() - 1);
       }},
      {"14 values", [&](auto& v) {
         v = positional;
         v.push_back(1);
       }},
  };
  for (const auto& row : refused) {
    auto v = p.to_json();
    row.change(v);
    EXPECT_FALSE(batch::Plan::read(v)) << row.name;
  }
  // In text, a member given twice is refused even when both values agree.
  const std::string twice = "{\"kind\":\"terminal_batch_plan\"," + text.substr(1);
  EXPECT_FALSE(batch::Plan::parse(twice));
}

// ---- Engine records ------------------------------------------------------------------------

TEST(BatchRecords, NewEngineSnapshotAndBindingForms) {
  const auto p = fx::plan();
  auto engine = batch::Engine::create(p.clone(), fx::review_digest(), kT0);
  ASSERT_TRUE(engine);
  const auto json = engine->snapshot().to_json();
  EXPECT_EQ(json["schema_version"], 1);
  EXPECT_EQ(json["stage"], 0);
  EXPECT_EQ(json["phase"], "ready");
  EXPECT_TRUE(json["stop"].is_null());
  EXPECT_EQ(json["plan_digest"], *p.digest());
  ASSERT_EQ(json["targets"].size(), 3u);
  for (const auto& t : json["targets"]) {
    EXPECT_EQ(t.size(), 17u);
    for (const auto& [key, value] : t.items()) {
      if (key == "launch_forbidden" || key == "deadline_elapsed" || key == "gate_passed")
        EXPECT_EQ(value, false) << key;
      else
        EXPECT_TRUE(value.is_null()) << key;
    }
  }
  for (const char* flag : {"dispatch_authorized", "execution_retry_authorized",
                           "process_effects_attested"})
    EXPECT_EQ(json[flag], false);
  std::string text;
  engine->snapshot().write(text);
  EXPECT_EQ(text, core::json::write(json));

  // Reports: optional members absent, null, or positional with nulls; 4 elements refused.
  auto report = batch::TargetReport::read(core::json::parse(
      R"({"target_id":"asset-0","grant_id":"g","outcome":"failed"})").value());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->exit_code);
  EXPECT_FALSE(report->output_digest);
  EXPECT_TRUE(batch::TargetReport::read(
      core::json::parse(R"(["asset-0","g","unknown",null,null])").value()));
  EXPECT_FALSE(batch::TargetReport::read(core::json::parse(R"(["asset-0","g","unknown",null])").value()));
  EXPECT_FALSE(batch::TargetReport::read(
      core::json::parse(R"(["asset-0","g","lost",null,null])").value()));

  // A grant binding without a batch context writes null and reads back without one.
  auto grant = fx::grant(p, *p.digest(), 0, kT0);
  grant.batch.reset();
  auto json_grant = grant.to_json();
  EXPECT_TRUE(json_grant["batch"].is_null());
  auto back = batch::GrantBinding::read(json_grant);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, grant);
  json_grant["extra"] = 1;
  EXPECT_FALSE(batch::GrantBinding::read(json_grant));
  EXPECT_FALSE(batch::GrantBinding::read(core::json::Value::array({1, 2})));
  // Positional form: 16 values for a grant binding, 11 for a consumption binding.
  const auto consumption = fx::consumption(p, *p.digest(), 0, kT0, kT0);
  core::json::Value row = core::json::Value::array();
  const auto consumption_json = consumption.to_json();
  for (const auto& [key, value] : consumption_json.items()) row.push_back(value);
  auto read_consumption = batch::ConsumptionBinding::read(row);
  ASSERT_TRUE(read_consumption) << read_consumption.error();
  EXPECT_EQ(*read_consumption, consumption);
  row.erase(row.size() - 1);
  EXPECT_FALSE(batch::ConsumptionBinding::read(row));
}

// ---- Engine --------------------------------------------------------------------------------

enum class Op {
  claim,
  consume,
  consume_16,     // a dispatch window one second too long
  consume_other,  // the same consumption id with another digest
  boundary,
  start,
  finish,      // a report with the outcome of the step
  diverge,     // a successful report with another output digest
  run,         // claim, consume, boundary, start and a successful report, all at one time
  uncertain,
  denied,
  pause,
  resume,
  cancel,
  available,
};

struct Step {
  Op op;
  std::size_t index = 0;
  std::uint64_t at = 0;  // seconds after kT0
  std::string_view expect = "";
  Outcome outcome = Outcome::succeeded;
};

// Drives one engine with the fixtures' grants, consumptions and reports.
struct Driver {
  batch::Plan plan;
  std::string plan_digest;
  batch::Engine engine;
  std::map<std::size_t, std::uint64_t> claimed_at;

  static Driver make(batch::Plan plan) {
    auto digest = *plan.digest();
    auto engine = batch::Engine::create(plan.clone(), fx::review_digest(), kT0);
    QS_CHECK(engine.has_value(), "the fixture plan makes an engine");
    return Driver{std::move(plan), std::move(digest), std::move(*engine), {}};
  }

  batch::Checked<batch::Snapshot> apply(const Step& s) {
    const std::uint64_t now = kT0 + s.at;
    const auto claimed = claimed_at.contains(s.index) ? claimed_at[s.index] : now;
    switch (s.op) {
      case Op::claim: {
        auto out = engine.claim(s.index, fx::grant(plan, plan_digest, s.index, now), now);
        if (out) claimed_at[s.index] = now;
        return out;
      }
      case Op::consume:
        return engine.consumed(s.index, fx::consumption(plan, plan_digest, s.index, claimed, now),
                               now);
      case Op::consume_16:
        return engine.consumed(
            s.index, fx::consumption(plan, plan_digest, s.index, claimed, now, 16), now);
      case Op::consume_other: {
        auto c = fx::consumption(plan, plan_digest, s.index, claimed, now);
        c.digest = fx::digest("another consumption");
        return engine.consumed(s.index, std::move(c), now);
      }
      case Op::boundary:
        return engine.dispatch_boundary(s.index, fx::grant_id(s.index), now);
      case Op::start:
        return engine.started(s.index, fx::grant_id(s.index), now);
      case Op::finish:
        return engine.finish(fx::report(plan, s.index, s.outcome), now);
      case Op::diverge:
        return engine.finish(fx::report(plan, s.index, Outcome::succeeded, fx::digest("other")),
                             now);
      case Op::run:
        for (Op op : {Op::claim, Op::consume, Op::boundary, Op::start}) {
          auto out = apply(Step{.op = op, .index = s.index, .at = s.at});
          if (!out) return out;
        }
        return engine.finish(fx::report(plan, s.index), now);
      case Op::uncertain:
        return engine.uncertain(s.index, now);
      case Op::denied:
        return engine.authority_denied(s.index, now);
      case Op::pause:
        return engine.pause(now);
      case Op::resume:
        return engine.resume(now);
      case Op::cancel:
        return engine.cancel(now);
      case Op::available: {
        auto out = engine.available(now);
        if (!out) return std::unexpected(out.error());
        return engine.snapshot();
      }
    }
    return std::unexpected(batch::Code("unreachable"));
  }
};

struct Scenario {
  const char* name;
  batch::Plan plan;
  std::vector<Step> steps;
  Phase phase;
  std::optional<StopReason> reason = std::nullopt;
  std::optional<std::uint64_t> stop_target = std::nullopt;
  std::uint8_t stage = 0;
  std::function<void(const batch::Snapshot&)> check = nullptr;
};

TEST(BatchEngine, ScenarioTable) {
  using namespace batch::code;
  const std::vector<Scenario> scenarios = {
      {"three targets complete",
       fx::plan(),
       {{Op::run, 0, 0}, {Op::run, 1, 1}, {Op::run, 2, 2}},
       Phase::complete,
       std::nullopt, std::nullopt, 3},
      {"claiming out of plan order",
       fx::plan(3, 1, 2),
       {{Op::claim, 1, 0, kTargetNotReady}, {Op::claim, 0, 0}},
       Phase::running},
      {"index outside the plan",
       fx::plan(),
       {{Op::claim, 7, 0, kTargetNotReady},
        {Op::consume, 7, 0, kConsumptionBinding},
        {Op::boundary, 7, 0, kDispatchBinding},
        {Op::start, 7, 0, kTargetBinding},
        {Op::uncertain, 7, 0, kTargetBinding},
        {Op::denied, 7, 0, kTargetBinding}},
       Phase::ready},
      {"stage 1 of two offers both under concurrency 2",
       fx::plan(4, 2, 2),
       {{Op::run, 0, 0}, {Op::claim, 2, 1, kTargetNotReady}, {Op::claim, 1, 1}, {Op::claim, 2, 1},
        {Op::claim, 3, 1, kTargetNotReady}},
       Phase::running, std::nullopt, std::nullopt, 1,
       [](const batch::Snapshot& s) {
         // The stage deadline comes from the first claim of the stage; the target deadline
         // from each claim.
         EXPECT_EQ(s.targets[1].stage_deadline, s.targets[2].stage_deadline);
       }},
      {"stage deadline reached exactly, with a target deadline at the same time",
       fx::plan(3, 1, 1, 10, 10),
       {{Op::claim, 0, 0}, {Op::available, 0, 10}},
       Phase::stopped, StopReason::stage_timeout, std::nullopt, 0,
       [](const batch::Snapshot& s) {
         EXPECT_TRUE(s.targets[0].deadline_elapsed);
         EXPECT_EQ(s.targets[0].outcome, Outcome::unknown);
         EXPECT_TRUE(s.targets[0].launch_forbidden);
       }},
      {"two target deadlines pass together: the lower index stops",
       fx::plan(4, 2, 2, 10, 60),
       {{Op::run, 0, 0}, {Op::claim, 1, 1}, {Op::claim, 2, 1}, {Op::available, 0, 11}},
       Phase::stopped, StopReason::target_timeout, 1, 1,
       [](const batch::Snapshot& s) {
         EXPECT_TRUE(s.targets[1].deadline_elapsed);
         EXPECT_TRUE(s.targets[2].deadline_elapsed);
       }},
      {"dispatch window of 16 s refused, 15 s accepted, repeat unchanged",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::consume_16, 0, 1, kConsumptionBinding}, {Op::consume, 0, 1},
        {Op::consume, 0, 1}, {Op::consume_other, 0, 1, kConsumptionConflict}},
       Phase::running},
      {"boundary at the dispatch deadline is denied",
       fx::plan(3, 1, 1, 30, 60),
       {{Op::claim, 0, 0}, {Op::consume, 0, 0}, {Op::boundary, 0, 15, kDispatchDenied}},
       Phase::running},
      {"boundary a second earlier passes and repeats after a stop",
       fx::plan(3, 1, 1, 30, 60),
       {{Op::claim, 0, 0}, {Op::consume, 0, 0}, {Op::boundary, 0, 14}, {Op::cancel, 0, 14},
        {Op::boundary, 0, 14}},
       Phase::stopped, StopReason::cancelled},
      {"consumption after a stop is recorded, its boundary denied",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::cancel, 0, 1}, {Op::consume, 0, 2},
        {Op::boundary, 0, 2, kDispatchDenied}},
       Phase::stopped, StopReason::cancelled},
      {"pause and resume leave a pending launch forbidden",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::pause, 0, 1}, {Op::resume, 0, 2}, {Op::consume, 0, 3},
        {Op::boundary, 0, 3, kDispatchDenied}},
       Phase::running, std::nullopt, std::nullopt, 0,
       [](const batch::Snapshot& s) { EXPECT_TRUE(s.targets[0].launch_forbidden); }},
      {"a claim while paused is refused",
       fx::plan(),
       {{Op::pause, 0, 0}, {Op::claim, 0, 1, kTargetNotReady}},
       Phase::paused},
      {"resume of a running batch, even with an earlier time",
       fx::plan(),
       {{Op::claim, 0, 5}, {Op::resume, 0, 1, kNotPaused}},
       Phase::running},
      {"stage deadline passes while paused: resume returns the stop",
       fx::plan(3, 1, 1, 10, 10),
       {{Op::run, 0, 0}, {Op::claim, 1, 1}, {Op::pause, 0, 2}, {Op::resume, 0, 11}},
       Phase::stopped, StopReason::stage_timeout, std::nullopt, 1},
      {"divergent output",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::consume, 0, 0}, {Op::boundary, 0, 0}, {Op::start, 0, 0},
        {Op::diverge, 0, 1}},
       Phase::stopped, StopReason::divergence, 0},
      {"timed out report",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::finish, 0, 1, "", Outcome::timed_out}},
       Phase::stopped, StopReason::target_timeout, 0},
      {"spawn failure",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::finish, 0, 1, "", Outcome::spawn_failed}},
       Phase::stopped, StopReason::failed, 0},
      {"unknown outcome",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::finish, 0, 1, "", Outcome::unknown}},
       Phase::stopped, StopReason::uncertain, 0},
      {"success before the start is refused; a failure before consumption is not",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::consume, 0, 0}, {Op::boundary, 0, 0},
        {Op::finish, 0, 1, kReportBinding}, {Op::finish, 0, 1, "", Outcome::failed}},
       Phase::stopped, StopReason::failed, 0},
      {"the same report twice, then another",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::finish, 0, 1, "", Outcome::failed},
        {Op::finish, 0, 1, "", Outcome::failed},
        {Op::finish, 0, 1, kReportConflict, Outcome::cancelled}},
       Phase::stopped, StopReason::failed, 0},
      {"a report for an unclaimed target",
       fx::plan(),
       {{Op::finish, 0, 0, kReportBinding, Outcome::failed}},
       Phase::ready},
      {"completing while paused",
       fx::plan(),
       {{Op::run, 0, 0}, {Op::run, 1, 1}, {Op::claim, 2, 2}, {Op::consume, 2, 2},
        {Op::boundary, 2, 2}, {Op::start, 2, 2}, {Op::pause, 0, 3}, {Op::finish, 2, 4}},
       Phase::complete, std::nullopt, std::nullopt, 3},
      {"canary done: next stage ready, stage deadline cleared",
       fx::plan(),
       {{Op::run, 0, 0}},
       Phase::ready, std::nullopt, std::nullopt, 1},
      {"uncertain for a later stage, denied for a claimed target",
       fx::plan(),
       {{Op::claim, 0, 0}, {Op::uncertain, 2, 0, kUncertainBinding},
        {Op::denied, 0, 0, kAuthorityBinding}, {Op::uncertain, 0, 1}},
       Phase::stopped, StopReason::uncertain, 0},
      {"authority denied before the claim",
       fx::plan(),
       {{Op::denied, 0, 0}, {Op::uncertain, 0, 1}, {Op::cancel, 0, 2}, {Op::denied, 0, 3}},
       Phase::stopped, StopReason::authority_changed, 0},
      {"cancel on a stopped batch succeeds unchanged; pause refused",
       fx::plan(),
       {{Op::cancel, 0, 0}, {Op::cancel, 0, 5}, {Op::pause, 0, 6, kTerminal}},
       Phase::stopped, StopReason::cancelled, std::nullopt, 0,
       [](const batch::Snapshot& s) { EXPECT_EQ(s.stop->at, kT0); }},
      {"cancel on a complete batch is refused",
       fx::plan(),
       {{Op::run, 0, 0}, {Op::run, 1, 1}, {Op::run, 2, 2}, {Op::cancel, 0, 3, kTerminal},
        {Op::resume, 0, 3, kNotPaused}},
       Phase::complete, std::nullopt, std::nullopt, 3},
      {"clock going back",
       fx::plan(),
       {{Op::claim, 0, 5}, {Op::available, 0, 4, kClock}, {Op::consume, 0, 4, kClock}},
       Phase::running},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    auto d = Driver::make(sc.plan.clone());
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const auto& step = sc.steps[i];
      const auto before = d.engine.snapshot();
      auto out = d.apply(step);
      if (step.expect.empty()) {
        EXPECT_TRUE(out) << "step " << i << ": " << out.error();
        if (out) {
          EXPECT_EQ(*out, d.engine.snapshot()) << "step " << i;
        }
      } else {
        EXPECT_EQ(out ? "success" : out.error(), step.expect) << "step " << i;
        if (step.expect != batch::code::kClock && step.op != Op::run) {
          EXPECT_EQ(before.phase, d.engine.snapshot().phase) << "step " << i;
        }
      }
    }
    const auto s = d.engine.snapshot();
    EXPECT_EQ(s.phase, sc.phase) << batch::name(s.phase);
    EXPECT_EQ(s.stage, sc.stage);
    if (sc.reason) {
      ASSERT_TRUE(s.stop);
      EXPECT_EQ(s.stop->reason, *sc.reason) << batch::name(s.stop->reason);
      EXPECT_EQ(s.stop->target, sc.stop_target);
    } else {
      EXPECT_FALSE(s.stop);
    }
    EXPECT_FALSE(s.dispatch_authorized || s.execution_retry_authorized ||
                 s.process_effects_attested);
    if (sc.check) sc.check(s);
  }
}

TEST(BatchEngine, CreationAndGrantBindingRefusals) {
  const auto p = fx::plan();
  EXPECT_EQ(batch::Engine::create(p.clone(), fx::review_digest(), batch::kTimeLimit).error(),
            batch::code::kClock);
  auto upper = fx::review_digest();
  upper[0] = 'A';
  EXPECT_EQ(batch::Engine::create(p.clone(), upper, kT0).error(), batch::code::kReviewDigest);
  EXPECT_EQ(batch::Engine::create(p.clone(), upper.substr(1), kT0).error(),
            batch::code::kReviewDigest);
  auto bad = p.clone();
  bad.concurrency = 3;
  EXPECT_EQ(batch::Engine::create(bad, fx::review_digest(), kT0).error(),
            batch::code::kPlanBounds);

  const auto digest = *p.digest();
  const std::vector<std::pair<const char*, std::function<void(batch::GrantBinding&)>>> bends = {
      {"no context", [](auto& g) { g.batch.reset(); }},
      {"other target", [](auto& g) { g.batch->target_id = "asset-1"; }},
      {"other plan", [](auto& g) { g.batch->plan_digest = fx::digest("x"); }},
      {"other review", [](auto& g) { g.batch->review_digest = fx::digest("x"); }},
      {"other batch", [](auto& g) { g.batch->batch_id = fx::uuid('b', 2); }},
      {"expires now",
       [](auto& g) {
         g.expires_at = kT0;
         g.batch->expires_at = kT0;
       }},
      {"context beyond 300 s", [](auto& g) { g.batch->expires_at = kT0 + 301; }},
      {"other device", [](auto& g) { g.device_id = fx::uuid('d', 2); }},
      {"other session", [](auto& g) { g.session_id = fx::uuid('5', 9); }},
      {"other generation", [](auto& g) { g.target_generation = 2; }},
      {"grant id not a uuid", [](auto& g) { g.grant_id = "grant"; }},
      {"grant digest not a digest", [](auto& g) { g.grant_digest = "x"; }},
  };
  for (const auto& [name, bend] : bends) {
    auto d = Driver::make(p.clone());
    auto g = fx::grant(p, digest, 0, kT0);
    bend(g);
    auto out = d.engine.claim(0, g, kT0);
    EXPECT_EQ(out ? "claimed" : out.error(), batch::code::kGrantBinding) << name;
  }
  // A grant id already held by another target.
  auto d = Driver::make(p.clone());
  ASSERT_TRUE(d.apply({Op::run, 0, 0}));
  auto g = fx::grant(p, digest, 1, kT0);
  g.grant_id = fx::grant_id(0);
  EXPECT_EQ(d.engine.claim(1, g, kT0).error(), batch::code::kGrantBinding);
  // A deadline that would reach 2^53.
  auto late = Driver::make(p.clone());
  const std::uint64_t edge = batch::kTimeLimit - 30;
  auto lg = fx::grant(p, digest, 0, edge);
  lg.expires_at = lg.batch->expires_at = edge + 10;
  EXPECT_EQ(late.engine.claim(0, lg, edge).error(), batch::code::kClock);
}

// Random operation sequences, mostly along the normal road of a target with stray operations
// mixed in: the same sequence replays to the same snapshots, and targets are claimed once each,
// in plan order, never more than the concurrency at once.
TEST(BatchEngine, RandomSequencesReplayIdenticallyAndNeverClaimTwiceOrOutOfOrder) {
  const std::vector<Op> stray = {Op::claim,     Op::consume, Op::boundary, Op::start,
                                 Op::finish,    Op::diverge, Op::uncertain, Op::denied,
                                 Op::pause,     Op::resume,  Op::cancel,   Op::available,
                                 Op::consume_16, Op::consume_other};
  int runs = 0, advanced = 0, completed = 0;
  // Single-threaded: ThreadSanitizer has nothing to find here and makes each seed ~20x slower.
#if defined(__SANITIZE_THREAD__)
  constexpr std::uint32_t kSeeds = 40;
#else
  constexpr std::uint32_t kSeeds = 400;
#endif
  for (std::uint32_t seed = 1; seed <= kSeeds; ++seed) {
    std::mt19937 rng(seed);
    const std::size_t n = 3 + rng() % 6;
    const auto p = fx::plan(n, n >= 4 ? 1 + rng() % 2 : 1, static_cast<std::uint8_t>(1 + rng() % 2),
                            5 + rng() % 10, 20 + rng() % 40);
    auto a = Driver::make(p.clone());
    std::vector<Step> steps;
    std::vector<std::string> trace_a, trace_b;
    std::vector<std::optional<std::uint64_t>> claimed(n);
    std::uint64_t at = 0;
    ++runs;
    for (int k = 0; k < 200; ++k) {
      const auto r = rng() % 100;
      at = r == 0 && at > 0 ? at - 1 : at + (r < 70 ? 0 : r < 95 ? 1 : 4);
      Step step{.op = Op::available, .at = at};
      const auto before = a.engine.snapshot();
      if (rng() % 100 < 8) {
        step.op = stray[rng() % stray.size()];
        step.index = rng() % (n + 1);
        step.outcome = static_cast<Outcome>(rng() % 6);
      } else {
        // The next step of the road of some target in flight, else claim the next one.
        std::vector<std::size_t> flying;
        for (std::size_t i = 0; i < n; ++i)
          if (before.targets[i].grant_id && !before.targets[i].report) flying.push_back(i);
        if (flying.empty()) {
          step.op = Op::claim;
          for (std::size_t i = 0; i < n; ++i)
            if (!before.targets[i].grant_id) {
              step.index = i;
              break;
            }
        } else {
          step.index = flying[rng() % flying.size()];
          const auto& t = before.targets[step.index];
          step.op = !t.consumption_id         ? Op::consume
                    : !t.dispatch_boundary_at ? Op::boundary
                    : !t.started_at           ? Op::start
                                              : Op::finish;
          step.outcome = rng() % 40 == 0 ? Outcome::failed : Outcome::succeeded;
        }
      }
      steps.push_back(step);
      auto out = a.apply(step);
      trace_a.push_back(out ? *out->digest() : std::string(out.error()));
      const auto s = a.engine.snapshot();
      std::size_t in_flight = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& t = s.targets[i];
        if (t.grant_id && !t.report) ++in_flight;
        // A claim is never replaced or undone.
        if (claimed[i]) {
          EXPECT_EQ(t.claimed_at, claimed[i]) << "seed " << seed;
        }
        if (t.claimed_at && !claimed[i]) {
          claimed[i] = t.claimed_at;
          // Claimed in order: every earlier target of its stage is claimed, every target of an
          // earlier stage passed its gate.
          for (std::size_t j = 0; j < i; ++j) {
            if (p.targets[j].stage == p.targets[i].stage)
              EXPECT_TRUE(before.targets[j].grant_id) << "seed " << seed;
            else
              EXPECT_TRUE(before.targets[j].gate_passed) << "seed " << seed;
          }
        }
      }
      EXPECT_LE(in_flight, p.concurrency) << "seed " << seed;
      // The direct canonical writer agrees with the general one on every state reached.
      EXPECT_EQ(s.canonical_text(), canonical::canonical(s.to_json())) << "seed " << seed;
      EXPECT_FALSE(s.dispatch_authorized || s.execution_retry_authorized);
    }
    auto b = Driver::make(p.clone());
    for (const auto& step : steps) {
      auto out = b.apply(step);
      trace_b.push_back(out ? *out->digest() : std::string(out.error()));
    }
    EXPECT_EQ(trace_a, trace_b) << "seed " << seed;
    if (a.engine.snapshot().stage > 0) ++advanced;
    if (a.engine.snapshot().phase == Phase::complete) ++completed;
  }
  // The sequences reach past the canary, and to the end, often enough to matter.
  EXPECT_GT(advanced, runs / 2) << advanced << " of " << runs;
  EXPECT_GT(completed, runs / 10) << completed << " of " << runs;
}

}  // namespace
