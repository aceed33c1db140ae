/*
 * Checks how a set of reviewed printf proposals becomes a frozen batch request that a device can
 * sign. Prep builds matching review entries, session replies and accepted source facts, and run
 * passes them to the prepare step with a fixed clock. The refusal tables change a fresh Prep and
 * compare the exact sentence, so a row must keep the rest consistent or a different check may
 * answer first. The accepted request is read back through the controller, signed and verified. The
 * last test runs the real /usr/bin/printf, so the host must have it.
 */
#include "batch/terminal_batch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "batch/terminal_batch_controller.h"
#include "commands/terminal_command_process.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "policy/batch.h"
#include "policy/canonical.h"
#include "support/batch_plan.h"

namespace {

namespace tb = terminal_batch;
namespace review = terminal_command_review;
namespace canonical = orvex_terminal_policy::canonical;
namespace fx = test_support::batch_plan;
using core::json::Value;

// Used both as the clock and as each proposal's creation time, so a test can demand exactly this
// value in issued_at.
constexpr std::uint64_t kNow = 1'700'000'000;
const std::string kExe(64, 'e');
const std::string kEmpty = core::sha256_hex("");
const terminal_identity::Scope kScope{.tenant_id = "tenant-1", .workspace_id = "workspace-1"};
const std::string kDevice = fx::uuid('d', 1);
const std::string kAccepted = fx::uuid('c', 1);

// One reviewed printf proposal on asset i, sealed as the service would seal it.
review::Entry entry(std::size_t i, std::string literal = "Orvex Ruvidir", std::uint64_t timeout = 5) {
  // Sealing goes from the inside out: the cwd and environment digests enter the proposal, the
  // proposal digest becomes command_digest, and the record digest is taken last, once the record
  // is complete. Code that edits the record afterwards has to compute e.digest again.
  review::Entry e;
  auto& rec = e.record;
  rec.schema_version = 1;
  rec.kind = "command_review";
  rec.tenant_id = kScope.tenant_id;
  rec.workspace_id = kScope.workspace_id;
  rec.request_id = fx::uuid('8', i);
  rec.request_digest = fx::digest("review request " + std::to_string(i));
  rec.profile = {.adapter_id = "printf-literal-v1",
                 .executable = "/usr/bin/printf",
                 .executable_digest = kExe,
                 .cwd = "/",
                 .environment = {{"LC_ALL", "C"}},
                 .config = {.mode = "none", .path = "", .digest = kEmpty},
                 .standard_input = orvex_terminal_policy::model::Stdin::closed(),
                 .credential_handle = std::nullopt,
                 .identity_basis = "device_asserted_digest"};
  rec.target = {.accepted_revision_id = kAccepted,
                .binding_id = fx::uuid('a', i),
                .asset_id = "asset-" + std::to_string(i),
                .endpoint = "https://host" + std::to_string(i) + ".example/x"};
  rec.policy = {.revision_id = fx::uuid('7', 1), .generation = 3, .digest = fx::digest("policy")};
  auto& p = rec.proposal;
  p.schema_version = 1;
  p.kind = "command_proposal";
  p.tenant_id = kScope.tenant_id;
  p.workspace_id = kScope.workspace_id;
  p.proposal_id = fx::uuid('e', i);
  p.revision = 1;
  p.requester_id = "user-1";
  p.device_id = kDevice;
  p.session_id = fx::uuid('5', i);
  p.executable = "/usr/bin/printf";
  p.argv = {"%s", std::move(literal)};
  p.capability = "printf-literal-v1";
  p.config_digest = kEmpty;
  // The proposal names the binding here, not the accepted revision. session_target repeats the
  // same id as the target's revision_id.
  p.target_revision_id = rec.target.binding_id;
  p.targets = {rec.target.asset_id};
  p.policy_digest = fx::digest("policy");
  p.timeout_seconds = timeout;
  // Read from argv because literal has already been moved from. The limit is the exact byte length
  // of the output, which is 13 for the default literal.
  p.output_limit_bytes = p.argv[1].size();
  p.risk = "observational";
  p.created_at = kNow;
  e.status = "proposed";
  p.cwd_digest = *canonical::digest(std::string_view(rec.profile.cwd));
  p.environment_digest = *canonical::digest(rec.profile.environment);
  rec.command_digest = *review::digest(p);
  e.digest = *review::digest(rec);
  return e;
}

// The session target reply for entry i.
Value session_target(const review::Entry& e) {
  // Identity fields are copied from the entry, so an unchanged reply matches its review.
  // Generation is 4 while the policy generation is 3, which lets the plan test tell the two apart.
  const auto& t = e.record.target;
  return Value{{"status", "current"},
               {"binding",
                {{"tenant_id", kScope.tenant_id},
                 {"workspace_id", kScope.workspace_id},
                 {"owner_id", "user-1"},
                 {"device_id", kDevice},
                 {"session_id", e.record.proposal.session_id},
                 {"binding_id", t.binding_id},
                 {"accepted_revision_id", kAccepted},
                 {"asset_id", t.asset_id},
                 {"endpoint", t.endpoint},
                 {"generation", 4}}},
               {"target",
                {{"scope", {{"tenant_id", kScope.tenant_id}, {"workspace_id", kScope.workspace_id}}},
                 {"revision_id", t.binding_id},
                 {"asset_id", t.asset_id},
                 {"endpoint", t.endpoint},
                 {"accepted", true},
                 {"classification", "internal"}}}};
}

// With extra at 0, each fact names its own asset. Otherwise the index wraps at assets + 1, so
// accepted(4, 1020) gives 1,024 facts that repeat asset-0 to asset-4. That separates the number of
// facts from the number of assets.
Value accepted(std::size_t assets, std::size_t extra = 0) {
  Value facts = Value::array();
  for (std::size_t i = 0; i < assets + extra; ++i) {
    facts.push_back({{"tenant_id", kScope.tenant_id},
                     {"workspace_id", kScope.workspace_id},
                     {"asset_id", "asset-" + std::to_string(i % (assets + (extra ? 1 : 0)))}});
  }
  return Value{{"revision",
                {{"tenant_id", kScope.tenant_id},
                 {"workspace_id", kScope.workspace_id},
                 {"revision_id", kAccepted},
                 {"facts", facts}}}};
}

// Inputs for one prepare call. Entry, target and proposal i belong together, so a row that
// replaces an entry must also renew the review digest at the same index of the selection.
struct Prep {
  tb::Selection selection;
  std::vector<review::Entry> entries;
  std::vector<Value> targets;
  Value source;

  explicit Prep(std::size_t n = 4, std::uint64_t small = 2) {
    selection = {.schema_version = 1,
                 .batch_id = fx::uuid('b', 1),
                 .small_batch_size = small,
                 .concurrency = 2,
                 .stage_timeout_seconds = 60};
    for (std::size_t i = 0; i < n; ++i) {
      entries.push_back(entry(i));
      targets.push_back(session_target(entries.back()));
      selection.proposals.push_back(
          {.proposal_id = entries.back().record.proposal.proposal_id, .revision = 1,
           .review_digest = entries.back().digest});
    }
    // Two accepted assets are left without a proposal: with n = 4 the source holds asset-0 to
    // asset-5, and the first four are the targets.
    source = accepted(n + 2);
  }
  // Leaves the inputs untouched, so a test can call it twice and compare the two requests.
  core::Result<Value> run() const {
    return tb::prepared(kScope, "user-1", kDevice, selection, entries, targets, source, kExe, kNow);
  }
};

TEST(BatchSelection, CheckAndReaders) {
  const std::string_view sentence = tb::kSelectionSentence;
  // Each row breaks the selection rules in its own way, but check gives the same sentence for them
  // all. Only the row name in the failure message tells them apart.
  const std::vector<std::pair<const char*, std::function<void(tb::Selection&)>>> refused = {
      {"small batch of 2 with 3 proposals", [](auto& s) {
         // Three proposals remain. One goes first and two fill the small batch, which leaves none
         // for the last stage.
         s.proposals.pop_back();
         s.small_batch_size = 2;
       }},
      {"2 proposals", [](auto& s) { s.proposals.resize(2); s.small_batch_size = 1; }},
      {"concurrency 0", [](auto& s) { s.concurrency = 0; }},
      {"concurrency 3", [](auto& s) { s.concurrency = 3; }},
      {"stage timeout 0", [](auto& s) { s.stage_timeout_seconds = 0; }},
      {"stage timeout 121", [](auto& s) { s.stage_timeout_seconds = 121; }},
      {"65 exclusions", [](auto& s) { s.exclusions.assign(65, "x"); }},
      {"revision 0", [](auto& s) { s.proposals[1].revision = 0; }},
      {"revision 129", [](auto& s) { s.proposals[1].revision = 129; }},
      {"upper-case proposal", [](auto& s) { s.proposals[1].proposal_id[0] = 'E'; }},
      {"same proposal twice", [](auto& s) { s.proposals[2].proposal_id = s.proposals[0].proposal_id; }},
      {"equal exclusions", [](auto& s) { s.exclusions = {"x", "x"}; }},
  };
  for (const auto& [name, change] : refused) {
    Prep p;
    change(p.selection);
    auto checked = p.selection.check();
    EXPECT_EQ(checked ? "passes" : checked.error(), sentence) << name;
  }
  // Three proposals with a small batch of one do pass: one target for each of the three stages.
  Prep three(3, 1);
  EXPECT_TRUE(three.selection.check());
  // Positional selection whose references are arrays.
  Value positional = Value::array({1, fx::uuid('b', 1), Value::array(), 1, 1, 10, Value::array()});
  // Index 2 is the proposals slot of the positional form, and each reference is itself an array of
  // id, revision and digest.
  for (const auto& ref : three.selection.proposals)
    positional[2].push_back(Value::array({ref.proposal_id, ref.revision, ref.review_digest}));
  auto read = tb::Selection::read(positional);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->check());
  auto object = three.selection.to_json();
  object["note"] = 1;
  EXPECT_FALSE(tb::Selection::read(object));
  // The unknown member goes first, so the second refusal can come only from the missing
  // review_digest.
  object.erase("note");
  object["proposals"][0].erase("review_digest");
  EXPECT_FALSE(tb::Selection::read(object));
}

TEST(BatchPrepared, BuildsTheSignedPlanAndChecksEveryReplyAgain) {
  Prep p;
  auto request = p.run();
  ASSERT_TRUE(request) << request.error();
  // Reading the result with the controller's own reader shows that the two sides agree on the
  // format.
  auto read = terminal_batch_controller::BatchRequest::read(*request);
  ASSERT_TRUE(read) << read.error();
  const auto& plan = read->plan;
  ASSERT_TRUE(plan.validate());
  std::vector<int> stages;
  for (const auto& t : plan.targets) stages.push_back(t.stage);
  // With a small batch of 2, the four proposals split into one, then two, then the remaining one.
  EXPECT_EQ(stages, (std::vector<int>{0, 1, 1, 2}));
  // The expected digest follows the printed literal and not the asset, and both entries use the
  // default literal.
  EXPECT_EQ(plan.targets[1].expected_output_digest, plan.targets[3].expected_output_digest);
  // This is the session binding's 4, not the policy's generation 3.
  EXPECT_EQ(plan.targets[0].target_generation, 4u);
  EXPECT_EQ(read->issued_at, kNow);
  EXPECT_TRUE(tb::uuid(read->request_id));

  // The device signs exactly the returned request; any change breaks the signature.
  const auto key = *core::ed25519::KeyPair::from_seed(core::sha256("prepared test key"));
  const auto payload = *tb::signing_payload(*request);
  // A backward search from position 0 can match only at the start, so this demands the prefix
  // line, including its line feed, ahead of the rest.
  EXPECT_EQ(payload.rfind("ueogn-pmkxraue-qmnns-jtmymmz-h2\n", 0), 0u);
  // The span only views the string, so the string has to outlive each use of the span.
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const auto signature = key.sign(bytes(payload));
  EXPECT_TRUE(core::ed25519::verify(key.public_key(), bytes(payload), signature));
  // Targets 1 and 2 are both in stage 1, so the swap changes only their order in the plan, and
  // even that must break the signature.
  auto swapped = *request;
  std::swap(swapped["plan"]["targets"][1], swapped["plan"]["targets"][2]);
  EXPECT_FALSE(core::ed25519::verify(key.public_key(), bytes(*tb::signing_payload(swapped)), signature));
  // Two calls with the same inputs must yield two different request ids.
  EXPECT_NE((*p.run())["request_id"], (*request)["request_id"]);

  // Shared by the session, timeout and policy rows, so a match does not show which of those checks
  // refused.
  const std::string_view changed = "The exact current source, session binding, timeout or policy changed.";
  const std::string_view plan_sentence = "The frozen batch exceeds its bounds or has duplicate source targets.";
  const std::vector<std::tuple<const char*, std::function<void(Prep&)>, std::string_view>> rows = {
      {"session not current", [](Prep& q) { q.targets[1]["status"] = "stale"; }, changed},
      {"generation 0", [](Prep& q) { q.targets[1]["binding"]["generation"] = 0; }, changed},
      {"generation 2^53", [](Prep& q) { q.targets[1]["binding"]["generation"] = 9007199254740992ull; }, changed},
      {"other owner", [](Prep& q) { q.targets[2]["binding"]["owner_id"] = "user-2"; }, changed},
      {"another timeout",
       [](Prep& q) {
         // Entry 2 asks for 6 seconds while the others ask for 5. Its new digest goes into the
         // selection as well, so the refusal is about the timeout and not about a stale review
         // digest.
         q.entries[2] = entry(2, "Orvex Ruvidir", 6);
         q.selection.proposals[2].review_digest = q.entries[2].digest;
       },
       changed},
      {"another policy",
       [](Prep& q) {
         // Only the record's policy generation changes and the proposal stays as it was.
         // command_digest therefore still holds, and just the record digest has to be made again.
         q.entries[3].record.policy.generation = 4;
         q.entries[3].digest = *review::digest(q.entries[3].record);
         q.selection.proposals[3].review_digest = q.entries[3].digest;
       },
       changed},
      {"target not accepted", [](Prep& q) { q.targets[0]["target"]["accepted"] = false; },
       "Current accepted target does not match the exact review."},
      {"target unreadable", [](Prep& q) { q.targets[0]["target"] = 1; }, "Invalid accepted target."},
      {"exclusion not accepted", [](Prep& q) { q.selection.exclusions = {"asset-99"}; },
       "An excluded asset is not in the accepted source."},
      {"exclusion of a target", [](Prep& q) { q.selection.exclusions = {"asset-2"}; }, plan_sentence},
      {"reviewed timeout 31",
       [](Prep& q) {
         // All four entries move to 31 seconds together, so their timeouts still agree, and the
         // stage timeout of 60 is still larger. What remains to be refused is the value 31 itself.
         for (std::size_t i = 0; i < q.entries.size(); ++i) {
           q.entries[i] = entry(i, "Orvex Ruvidir", 31);
           q.selection.proposals[i].review_digest = q.entries[i].digest;
         }
       },
       plan_sentence},
      {"stage timeout below target", [](Prep& q) { q.selection.stage_timeout_seconds = 4; }, plan_sentence},
      {"1,025 facts", [](Prep& q) { q.source = accepted(4, 1021); }, "Accepted facts unavailable."},
      {"fact of another scope", [](Prep& q) { q.source["revision"]["facts"][0]["tenant_id"] = "t"; },
       "Accepted source scope changed."},
      {"no accepted revision", [](Prep& q) { q.source = Value::object(); },
       "A current accepted source revision is required."},
      {"one reply short", [](Prep& q) { q.targets.pop_back(); },
       "Batch identity or complete source set unavailable."},
  };
  for (const auto& [name, change, expect] : rows) {
    // Starts from valid inputs again, so no row sees the change made by an earlier one.
    Prep q;
    change(q);
    auto out = q.run();
    EXPECT_EQ(out ? "prepared" : out.error(), expect) << name;
  }
  Prep limit;
  // 4 + 1,020 facts is one fewer than the refused row above, and repeated asset ids are allowed.
  limit.source = accepted(4, 1020);
  EXPECT_TRUE(limit.run()) << "1,024 facts with repeats";
}

// The success gate of each literal is what the process runner reports for a real printf run.
TEST(BatchPrepared, SuccessGateEqualsTheRunnersOutputDigest) {
  namespace p = terminal_command_process;
  // A minimal journal without a base class, so run_process reaches it through these three methods.
  // Each one reports success, so journal keeping does not stop the run.
  struct Journal {
    core::Status record_dispatch_boundary(std::uint64_t) { return {}; }
    core::Status record_started(std::uint32_t, std::uint64_t) { return {}; }
    core::Status finish(p::Outcome, std::optional<std::int32_t>, std::optional<std::string> d,
                        std::uint64_t) {
      digest = std::move(d);
      return {};
    }
    std::optional<std::string> digest;
  };
  // printf receives each literal as the argument of %s, so percent signs and the backslash
  // sequence must come out unchanged. The last literal has more bytes than characters, which
  // matters because the output limit below is size(), a count of bytes.
  for (const std::string literal : {"Orvex Ruvidir", "a", "%s %d \\n", "line\nbreak", "ünï"}) {
    Journal journal;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    auto result = p::run_process(
        p::ProcessDescription{.program = "/usr/bin/printf", .args = {"%s", literal}, .cwd = "/",
                              .env = {{"LC_ALL", "C"}}},
        journal, 5, static_cast<std::uint32_t>(literal.size()), *p::now() + 600, cancel,
        generation, 1, nullptr);
    ASSERT_TRUE(result) << result.error();
    // One digest comes from the bytes the child process wrote, the other from the literal without
    // running anything.
    EXPECT_EQ(result->output_digest, *tb::success_gate_digest(literal)) << literal;
  }
}

}  // namespace
