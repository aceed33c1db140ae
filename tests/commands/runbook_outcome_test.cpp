// A consumed runbook step run through the runner with real /usr/bin/printf, its signed process
// proof checked by the local service's own verifier under Node, and what `completed` refuses.
#include "commands/runbook_outcome.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>

#include "commands/terminal_command_journal.h"
#include "core/hex.h"
#include "journal_fixture.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace {

namespace j = terminal_command_journal;
namespace p = terminal_command_process;
namespace model = orvex_terminal_policy::model;
using core::json::Value;
using journal_fixture::hex64;

// The times in these tests are offsets from this second: a step's journal opens at kT, consumption
// begins at kT + 1 and is recorded at kT + 2, and dispatch must start before kT + 12, which is
// 1'000'022.
constexpr std::uint64_t kT = 1'000'010;
// Lowercase with hyphens and no braces, because the runner refuses other spellings of the same id;
// IdentityAndWindowRefusals tries two of them.
const std::string kOperation = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";

// Wall time fixed inside the step's window; monotonic time real.
class WindowClock final : public core::Clock {
 public:
  explicit WindowClock(std::uint64_t at) : at_(at) {}
  core::Instant now() const override { return core::system_clock().now(); }
  core::WallTime wall_now() const override {
    return core::WallTime(std::chrono::seconds(at_));
  }
  // The waiting members return at once, and alarm_at hands back an empty Wakeup without running
  // its callback. Code that has to wait for real time therefore needs something other than this
  // clock.
  void sleep_until(core::Instant) override {}
  void wait_once_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                       core::Instant) override {}
  core::Wakeup alarm_at(core::Instant, std::function<void()>) override { return {}; }
  void set(std::uint64_t at) { at_ = at; }

 private:
  std::uint64_t at_;
};

// The fixed seed gives the same pair on each call, so two Steps in one test sign with the same
// device key.
core::ed25519::KeyPair device_key() {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return *core::ed25519::KeyPair::from_seed(seed);
}

std::string hex_of(const core::ed25519::KeyPair& key) {
  const auto& pk = key.public_key();
  return core::hex_encode(std::span<const std::uint8_t>(pk.data(), pk.size()));
}

// The executable digest is taken from the machine that runs the test, so the request matches
// whichever printf is installed there. The output limit of 64 leaves room for the 13-byte default
// literal.
model::Request literal_request(std::string literal = "Orvex Ruvidir") {
  model::CommandOperation op;
  op.adapter = {.id = "printf-literal-v1",
                .executable = "/usr/bin/printf",
                .executable_digest = *terminal_proposal::inspect_executable(),
                .cwd = "/",
                .environment = {{"LC_ALL", "C"}},
                .config_path = "",
                .config_digest = p::raw_digest(""),
                .config_mode = "none",
                .credential_handle = std::nullopt};
  op.argv = {"%s", std::move(literal)};
  op.timeout_seconds = 5;
  op.output_limit_bytes = 64;
  return {.schema_version = 1, .operation = {op}, .prior_digest = std::nullopt};
}

// A journal brought as far as a recorded consumption, with what is needed to run it. Member order
// matters: folder is built from tmp, and tmp is destroyed last, after the journal inside it.
// execution points into the journal member, so a copied or moved Step would still refer to the
// journal of the old one.
struct Step {
  test_support::TempDir tmp;
  std::string folder = tmp / "step";
  core::ed25519::KeyPair key = device_key();
  std::optional<j::Journal> journal;
  terminal_runbook_dispatch::RunbookExecution execution;
  p::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  WindowClock clock{kT + 3};

  // gtest's ASSERT macros return from the enclosing function and cannot be used in a constructor,
  // so a failed open is reported with ADD_FAILURE and leaves execution at its defaults.
  explicit Step(std::string literal = "Orvex Ruvidir") {
    const j::runbook_grants::VerifiedGrant verified{.grant = journal_fixture::runbook_grant(),
                                                    .digest = hex64('a'),
                                                    .envelope = journal_fixture::envelope(),
                                                    .device_key = hex_of(key)};
    auto opened = j::Journal::open_runbook(folder, verified, kT - 20, kT);
    if (!opened) {
      ADD_FAILURE() << opened.error();
      return;
    }
    journal.emplace(std::move(*opened));
    // Begin and record have to name the same request id and digest. Together with the opening they
    // leave three events in the journal, which is the count that
    // CompletedRefusesWhatTheJournalDoesNotShow starts from.
    EXPECT_TRUE(journal->begin_consumption(journal_fixture::kRequestId, hex64('9'), kT + 1));
    EXPECT_TRUE(journal->record_consumption({.request_id = journal_fixture::kRequestId,
                                             .request_digest = hex64('9'),
                                             .consumption_id = journal_fixture::kConsumptionId,
                                             .receipt_digest = hex64('8'),
                                             .dispatch_deadline = kT + 12},
                                            kT + 2));
    // The consumption id and deadline repeat what was just recorded. A different id makes
    // `completed` refuse, as the last test shows.
    execution = {.journal = &*journal,
                 .device_public_hex = hex_of(key),
                 .request = literal_request(std::move(literal)),
                 .consumption_id = journal_fixture::kConsumptionId,
                 .dispatch_deadline = kT + 12,
                 .authorized_at = kT + 2};
  }

  // The 3 is the account generation the caller expects and equals the initial value of
  // `generation`; a test that stores 4 there makes this call fail. Wall time comes from the step's
  // clock, so changing it with set() moves the run within the window or out of it.
  core::Result<runbook_outcome::RunbookProcessResult> run(std::string operation = kOperation) {
    p::ExecuteOptions options;
    options.run.clock = &clock;
    return p::execute_runbook(execution, key, operation, cancel, generation, 3, options);
  }
};

// Folds a verdict, a refusal reason, a failed Node run and unreadable output into one string, so a
// failed comparison prints the cause. Tests that need a particular refusal compare with its exact
// reason.
std::string node_verdict(const Value& proof, const std::string& hex) {
  const Value input{{"proof", proof}, {"device_public_hex", hex}};
  auto out = test_support::run_node(test_support::service_script("runbook_proof.js"),
                                    core::json::write(input));
  if (!out) return out.error();
  auto verdict = core::json::parse(*out);
  if (!verdict) return "unreadable verdict";
  return (*verdict)["ok"].get<bool>() ? "ok" : (*verdict)["reason"].get<std::string>();
}

TEST(RunbookDispatch, SignedProofVerifiesUnderTheServicesOwnCheck) {
  Step step;
  auto result = step.run();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->report["outcome"], "succeeded");
  EXPECT_EQ(result->report["public_output"], "Orvex Ruvidir");
  EXPECT_EQ(result->report["consumption_id"], journal_fixture::kConsumptionId);
  EXPECT_EQ(result->report["retry_authorized"], false);
  EXPECT_EQ(result->process_proof["outcome"]["dependency_unlock_authorized"], false);
  EXPECT_EQ(node_verdict(result->process_proof, hex_of(step.key)), "ok");
  // Another key does not verify it.
  std::array<std::uint8_t, 32> other{};
  EXPECT_NE(node_verdict(result->process_proof,
                         hex_of(*core::ed25519::KeyPair::from_seed(other))),
            "ok");
  // into_response is called on an rvalue and may empty the result, so the report and the proof are
  // checked before this line.
  const Value response = std::move(*result).into_response();
  EXPECT_EQ(response["kind"], "terminal_runbook_execution_response");
  // Retained once beside the journal.
  EXPECT_TRUE(std::filesystem::exists(step.folder + "/runbook-process-proof.json"));
}

TEST(RunbookDispatch, TheServiceRefusesAlteredProofsEvenWhenSignedByTheDevice) {
  Step step;
  auto result = step.run();
  ASSERT_TRUE(result) << result.error();
  // Each change is signed again with the device key, so only the change itself is judged.
  const auto resigned = [&](std::function<void(Value&)> change) {
    // A copy, so that one case's change does not carry over into the next.
    Value outcome = result->process_proof["outcome"];
    change(outcome);
    // The limit is far above the service's 32768 bytes on purpose: the oversized outcome has to be
    // signed here before the service can refuse it for its size.
    const auto text = terminal_identity::canonical_limited(outcome, 8'388'608);
    EXPECT_TRUE(text) << text.error();
    // The signature covers the proof domain, a newline and the canonical text of the outcome. A
    // different prefix or a non-canonical text would fail as a bad signature and hide the reason
    // under test.
    return Value{{"outcome", outcome},
                 {"signature", terminal_identity::sign_text(
                                   step.key, std::string(runbook_outcome::kProofDomain) + "\n" +
                                                 text.value_or(""))}};
  };
  // The reasons are the exact strings the Node script answers with. A true journal has six events,
  // so index 5 repeats the last one to make seven, and erasing at offset 4 leaves five. In the
  // oversized case the public output alone takes 32768 bytes, and the other members push the
  // outcome past the bound.
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    std::string reason;
  } cases[] = {
      {"unchanged", [](Value&) {}, "ok"},
      {"a seventh event", [](Value& o) { o["journal"].push_back(o["journal"][5]); },
       "journal length"},
      {"an event missing", [](Value& o) { o["journal"].erase(o["journal"].begin() + 4); },
       "journal length"},
      {"another consumption id",
       [](Value& o) { o["report"]["consumption_id"] = "99999999-9999-4999-8999-999999999999"; },
       "consumption id"},
      {"outcome over 32768 bytes",
       [](Value& o) { o["report"]["public_output"] = std::string(32'768, 'x'); },
       "outcome too large"},
  };
  // The unchanged case comes first and shows that signing again does not itself cause a refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(node_verdict(resigned(c.change), hex_of(step.key)), c.reason);
  }
  // The device itself never signs an outcome over the bound.
  EXPECT_FALSE(terminal_identity::canonical_limited(
      resigned(cases[4].change)["outcome"], 32'768));
}

TEST(RunbookDispatch, UnexpectedOutputIsStillSignedAndRetained) {
  // A step whose process printed something else: the journal says failed, the report carries
  // no public output, and the proof is still signed and kept.
  Step step;
  // The journal and the process result must carry the same digest, since `completed` compares the
  // two.
  const std::string digest = hex64('5');
  // Boundary, start and finish bring the three events from Step to the six that `completed` needs.
  // Nothing is launched, and 77 is just a made-up process id.
  ASSERT_TRUE(step.journal->record_dispatch_boundary(kT + 3));
  ASSERT_TRUE(step.journal->record_started(77, kT + 3));
  ASSERT_TRUE(step.journal->finish(j::Outcome::failed, 0, digest, kT + 3));
  const p::ProcessResult result{.code = "unexpected_public_output",
                                .outcome = p::Outcome::failed,
                                .exit_code = 0,
                                .output_digest = digest};
  auto done = runbook_outcome::completed(step.execution, result, step.key, kOperation,
                                         *step.generation, 3);
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->report["public_output"].is_null());
  EXPECT_EQ(done->report["outcome"], "failed");
  EXPECT_EQ(node_verdict(done->process_proof, hex_of(step.key)), "ok");
  EXPECT_TRUE(std::filesystem::exists(step.folder + "/runbook-process-proof.json"));
  // A public output beside a failed outcome disagrees.
  Step again;
  // A new step with the same six events, so the added public output is the one difference from the
  // accepted call above.
  ASSERT_TRUE(again.journal->record_dispatch_boundary(kT + 3));
  ASSERT_TRUE(again.journal->record_started(77, kT + 3));
  ASSERT_TRUE(again.journal->finish(j::Outcome::failed, 0, digest, kT + 3));
  auto with_output = result;
  with_output.public_output = "Orvex Ruvidir";
  EXPECT_EQ(runbook_outcome::completed(again.execution, with_output, again.key, kOperation,
                                       *again.generation, 3)
                .error(),
            runbook_outcome::kUnavailable);
}

TEST(RunbookDispatch, IdentityAndWindowRefusals) {
  {
    Step step;
    EXPECT_EQ(step.run("0B5E2A1C-3D4F-4A6B-8C7D-9E0F1A2B3C4D").error(),
              runbook_outcome::kUnavailable);
    EXPECT_EQ(step.run("{" + kOperation + "}").error(), runbook_outcome::kUnavailable);
  }
  {
    Step step;
    // The consumption was recorded at kT + 2, so at kT + 1 the wall clock lies before the
    // authorization it should follow.
    step.clock.set(kT + 1);  // before the preparation
    EXPECT_EQ(step.run().error(), p::kRunbookConsumption);
  }
  {
    Step step;
    // The window excludes its end: a start in the very second of the deadline is already too late.
    step.clock.set(kT + 12);  // the deadline itself
    EXPECT_EQ(step.run().error(), p::kDispatchRefused);
  }
  {
    Step step;
    // The account generation is now 4 while run() still passes 3, as after a change of account.
    step.generation->store(4);
    EXPECT_EQ(step.run().error(), runbook_outcome::kUnavailable);
  }
}

TEST(RunbookDispatch, CompletedRefusesWhatTheJournalDoesNotShow) {
  // A consumed step that never ran: the journal holds three events, not six.
  Step missing;
  // Describes a complete success, so nothing in the result itself gives a reason to refuse; the
  // journal has no run to back it.
  p::ProcessResult fake{.code = "succeeded",
                        .outcome = p::Outcome::succeeded,
                        .exit_code = 0,
                        .output_digest = hex64('0'),
                        .public_output = "Orvex Ruvidir"};
  auto refused = runbook_outcome::completed(missing.execution, fake, missing.key, kOperation,
                                            *missing.generation, 3);
  ASSERT_FALSE(refused);

  // After a real run: another consumption id, or a result that the journal did not record.
  Step ran;
  // execute_finite returns the bare process result, which lets the test call `completed` itself
  // with altered copies of the inputs.
  p::ExecuteOptions options;
  options.run.clock = &ran.clock;
  auto result = p::execute_finite(ran.execution, ran.execution.request, kT + 12, ran.cancel,
                                  ran.generation, 3, options);
  ASSERT_TRUE(result) << result.error();
  // The copy still points to the same journal, so the id is all that differs.
  auto other_id = ran.execution;
  other_id.consumption_id = "99999999-9999-4999-8999-999999999999";
  EXPECT_EQ(runbook_outcome::completed(other_id, *result, ran.key, kOperation, *ran.generation, 3)
                .error(),
            runbook_outcome::kUnavailable);
  auto other_outcome = *result;
  // The run ended with exit code 0, so a result claiming 1 contradicts the finished event.
  other_outcome.exit_code = 1;
  EXPECT_EQ(runbook_outcome::completed(ran.execution, other_outcome, ran.key, kOperation,
                                       *ran.generation, 3)
                .error(),
            runbook_outcome::kUnavailable);
  // The journal takes no seventh event, and the true result completes.
  EXPECT_FALSE(ran.journal->finish(j::Outcome::failed, std::nullopt, std::nullopt, kT + 4));
  // The refused calls above did not use the step up: the unaltered inputs still complete.
  auto ok = runbook_outcome::completed(ran.execution, *result, ran.key, kOperation,
                                       *ran.generation, 3);
  ASSERT_TRUE(ok) << ok.error();
}

}  // namespace
