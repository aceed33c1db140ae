// The live local-AI actions past the online binding (local AI validation on), through
// terminal_context: the local service set up for the terminal, the owned runtime started as the
// stand-in runtime, a review of the real shell's recent output retained with its journal and
// lease; and a refused retain, which closes its journal as failed.
#include "assistant/ipc/live_ipc.h"

#include <gtest/gtest.h>

#include "assistant/ipc/local_setup.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_inference_review.h"
#include "live_fixture.h"
#include "provider/local_setup.h"
#include "provider/registry_fetch.h"

namespace {

using namespace live_test;
namespace live_ipc = ipc::live_ipc;
using terminal::local_ai_journal::Journal;

class LiveActions : public LiveRuntime {
 protected:
  void SetUp() override {
    if (!ipc::local_setup::validation_enabled()) GTEST_SKIP() << "local AI validation is off";
    LiveRuntime::SetUp();
  }
};

TEST_F(LiveActions, StartAndReviewRetainTheRequestWithItsJournalAndLease) {
  // Nothing works before the terminal is set up, selected and its runtime started.
  EXPECT_EQ(error(live(action("start"))), "Select this terminal again before local analysis.");
  ASSERT_TRUE(run(Value{{"kind", "prepare_local_ai_setup"}, {"attachment_id", attachment}}));
  ok(live(action("select")));
  EXPECT_EQ(error(live(action("review"))), "Start the owned local AI runtime first.");

  EXPECT_EQ(ok(live(action("start"))), (Value{{"runtime_ready", true},
                                              {"policy_state", "not_checked"},
                                              {"request_authorized", false}}));
  EXPECT_EQ(error(live(action("start"))), "Local AI runtime is already started.");

  const Value answer = ok(live(action("review")));
  std::vector<std::string> keys;
  for (const auto& [key, _] : answer.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "ticket", "lifetime_seconds", "preview"}));
  EXPECT_EQ(answer["lifetime_seconds"], 120);
  EXPECT_NE(answer["preview"].dump().find("make: *** [all] Error 2"), std::string::npos)
      << answer["preview"];
  EXPECT_EQ(answer["review"]["destination"]["profile"]["provider_id"], "quillspan-local-ollama");
  EXPECT_EQ(journal_outcomes(), std::vector<std::string>{"reviewed"});

  // Retained: its lease and freshness answer, and a second review finds the attempt busy.
  const Value ticket = answer["ticket"];
  const Value fresh = ok(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  EXPECT_EQ(fresh["new_output_available"], false);
  EXPECT_FALSE(live(action("review")));

  // Cancelled: the request is gone and its journal no longer open.
  EXPECT_EQ(ok(live(Value{{"kind", "cancel"}, {"ticket", ticket}})),
            (Value{{"state", "cancelled"}}));
  EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  EXPECT_EQ(journal_outcomes(), std::vector<std::string>{"cancelled"});

  // A new review can be sent once: here its acknowledgement is cancelled in the dialog, which
  // ends the send and releases the request.
  const Value again = ok(live(action("review")));
  const Value send = send_action(again["ticket"]);
  EXPECT_EQ(error(live(send)), live_ipc::kNotRecorded);
  EXPECT_EQ(journal_outcomes(), (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", again["ticket"]}}));
  EXPECT_FALSE(live(send));

  // Disabled: the runtime is stopped and start needs a new selection.
  ok(live(Value{{"kind", "disable"}}));
  EXPECT_EQ(error(live(action("start"))), "Select this terminal again before local analysis.");
}

TEST_F(LiveRuntime, ARefusedRetainClosesItsJournalAsFailed) {
  s.service->call(
      "POST", "/__control/providers",
      Value{{"registry",
             {{"providers", Value::array({terminal_provider::local_setup::profile().to_json()})},
              {"generation", 1}}}});
  std::optional<LiveReview> live;
  ASSERT_NO_FATAL_FAILURE(review_live(live));
  // The attempt follows an account counter of its own, which moves before the retain.
  auto account = std::make_shared<std::atomic<std::uint64_t>>(binding.generation);
  auto started = terminal::context_diagnosis_runtime::DiagnosisRuntime::start(
      binding, account, live->reviewed.review_id, std::chrono::seconds(120));
  ASSERT_TRUE(started) << started.error();
  auto journal =
      Journal::create((fs::path(data.path()) / "local-ai-audit").string(), binding,
                      {live->reviewed.review_id, started->first.generation()},
                      live->reviewed.payload_digest, live->reviewed.wire_request.body_digest);
  ASSERT_TRUE(journal) << journal.error();
  account->fetch_add(1);

  const auto answer = live_ipc::retain_journaled(
      reviews, *journal, std::move(live->prepared), std::move(live->reviewed),
      std::move(started->first), std::move(started->second));
  ASSERT_FALSE(answer);
  EXPECT_EQ(journal_outcomes(), std::vector<std::string>{"failed"});
}

}  // namespace
