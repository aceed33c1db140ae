// The live send through terminal_context (local AI validation on): a review of the real shell's
// recent output retained, acknowledged and confirmed in the (scripted) native dialogs, authorised
// by the workspace policy the local service publishes and signs, its consent consumed there, sent
// once to the owned (stand-in) runtime and its answer delivered; and where each refusal on that
// road leaves the request, the service's consent, the runtime and the audit journal.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>

#include "assistant/context/context_live.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/live_policy.h"
#include "assistant/request/context_diagnosis_runtime.h"
#include "assistant/request/context_send_consent.h"
#include "live_fixture.h"
#include "support/bridge_sign_in.h"

namespace {

using namespace live_test;
namespace live_ipc = ipc::live_ipc;
namespace live_policy = ipc::live_policy;
namespace send_consent = terminal::context_send_consent;

// Printed by the shell when it starts, so the captured output holds it.
constexpr std::string_view kEvidence = "make: *** [all] Error 2";
const std::string kAcknowledge = "Acknowledge AI request";
const std::string kConfirm(send_consent::kTitle);

class LiveSend : public LiveRuntime {
 protected:
  // The requests' lifetimes run on a clock of the test's own.
  LiveSend() : LiveRuntime(std::make_shared<core::FakeClock>()) {}

  void SetUp() override {
    if (!ipc::local_setup::validation_enabled()) GTEST_SKIP() << "local AI validation is off";
    LiveRuntime::SetUp();
    started();
    permitted();
    answer_quoting(kEvidence);
  }
  void answer_dialogs(const std::vector<bool>& answers) {
    for (const bool a : answers) dialogs->push_message(a);
  }
  // What one send changed: the dialogs it showed, the service requests it made, the chat
  // completions the runtime was asked for, and the journal records it added or changed.
  struct Before {
    std::size_t dialogs, log, completions;
    std::vector<std::string> journal;
  };
  Before before() const {
    return {dialogs->requests().size(), service_log_size(), completions_asked(),
            journal_outcomes()};
  }
  std::vector<std::string> titles_since(const Before& b) const {
    auto titles = dialog_titles();
    titles.erase(titles.begin(), titles.begin() + static_cast<std::ptrdiff_t>(b.dialogs));
    return titles;
  }
  // The outcome of the one record the send's review added, once it is closed: a refusal that
  // ends the request's attempt lets the owner's expiry thread close it ("cancelled") while the
  // send marks it ("failed"), so it may still be being written when the send returns.
  std::string record_since(const Before& b) const {
    std::vector<std::string> added;
    (void)eventually([&] {
      added.clear();
      std::ranges::set_difference(journal_outcomes(), b.journal, std::back_inserter(added));
      return added.size() == 1 && added[0] != "reviewed" && added[0] != "begun" &&
             journal_scratch_files() == 0;
    });
    return added.size() == 1 ? added[0] : ::testing::PrintToString(added);
  }
  static bool closed_unsent(const std::string& outcome) {
    return outcome == "failed" || outcome == "cancelled";
  }
  // The send run on its own thread, for a test that acts while it is under way.
  std::future<core::Result<Value>> send_async(const Value& ticket) {
    return std::async(std::launch::async, [this, ticket] { return live(send_action(ticket)); });
  }
  core::FakeClock& attempts() { return static_cast<core::FakeClock&>(*attempts_clock); }
  bool requested_completion(std::size_t count) {
    return eventually([&] { return completions_asked() >= count; });
  }
};

TEST_F(LiveSend, AReviewedRequestIsSentOnceAndItsAnswerDelivered) {
  const Value ticket = reviewed();
  answer_dialogs({true, true});
  const Before b = before();
  const Value answer = ok(live(send_action(ticket)));
  EXPECT_EQ(answer["source_check_state"], terminal::context_diagnosis_runtime::kRecheckedSources)
      << answer;
  EXPECT_EQ(answer["copy_only_suggestions"][0]["text"], "make -k") << answer;
  EXPECT_EQ(titles_since(b), (std::vector<std::string>{kAcknowledge, kConfirm}));
  EXPECT_EQ(completions_asked(), b.completions + 1);
  EXPECT_EQ(service_requests(b.log, "/local-result-policy"), 2u);  // consumption, delivery
  EXPECT_EQ(service_requests(b.log, "/local-retained-state"), 1u);
  EXPECT_EQ(consent_state(), "consumed");
  EXPECT_EQ(record_since(b), "validated");

  // The ticket is spent: the request was released, so a second send fails before any dialog
  // or request, freshness finds nothing, and cancel is harmless.
  const Before again = before();
  EXPECT_FALSE(live(send_action(ticket)));
  EXPECT_EQ(dialogs->requests().size(), again.dialogs);
  EXPECT_EQ(completions_asked(), again.completions);
  EXPECT_EQ(service_log_size(), again.log);
  EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  EXPECT_EQ(ok(live(Value{{"kind", "cancel"}, {"ticket", ticket}})),
            (Value{{"state", "cancelled"}}));

  // A new review can be sent in turn.
  answer_dialogs({true, true});
  ok(live(send_action(reviewed())));
  EXPECT_EQ(completions_asked(), again.completions + 1);
}

// Refusals before the request leaves: nothing reaches the runtime, the consent is never consumed
// and the request is released.
TEST_F(LiveSend, RefusalsBeforeTheRequestLeaves) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::vector<bool> answers;  // of the dialogs, in order
    std::string expected;
    std::vector<std::string> shown;  // titles of the dialogs shown
    bool policy_asked;               // whether the send asked for the workspace policy
    const char* journal;             // the review's record afterwards (null: closed unsent)
  };
  const std::vector<Case> cases{
      {"acknowledgement the service did not record",
       [this] {
         s.service->call("POST", "/__control/consents", Value{{"next", "garbled"}});
       },
       {true},
       std::string(live_ipc::kNotRecorded),
       {kAcknowledge},
       false,
       "failed"},
      // The acknowledgement's own Cancel drops the request at once.
      {"acknowledgement declined",
       [] {},
       {false},
       std::string(live_ipc::kNotRecorded),
       {kAcknowledge},
       false,
       "cancelled"},
      {"policy denies",
       [this] {
         s.service->call("POST", "/__control/consents",
                         Value{{"targets", {{reference.session_id, {{"revision_id", "x"}}}}}});
       },
       {true},
       std::string(live_policy::kPolicy),
       {kAcknowledge},
       true,
       "failed"},
      {"send confirmation declined",
       [] {},
       {true, false},
       std::string(send_consent::kNotSent),
       {kAcknowledge, kConfirm},
       true,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    permitted();
    const Value ticket = reviewed();
    c.arrange();
    answer_dialogs(c.answers);
    const Before b = before();

    EXPECT_EQ(error(live(send_action(ticket))), c.expected);
    EXPECT_EQ(titles_since(b), c.shown);
    EXPECT_EQ(service_requests(b.log, "/policy-distribution/sync") > 0, c.policy_asked);
    EXPECT_EQ(service_requests(b.log, "/policy") > 0, c.policy_asked);
    EXPECT_EQ(service_requests(b.log, "/local-result-policy"), 0u);
    EXPECT_NE(consent_state(), "consumed");
    EXPECT_EQ(completions_asked(), b.completions);
    const std::string record = record_since(b);
    if (c.journal != nullptr) {
      EXPECT_EQ(record, c.journal);
    } else {
      EXPECT_TRUE(closed_unsent(record)) << record;
    }
    EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  }
}

// The live actions reached from a window other than "main" (terminal_context refuses that
// before any action; this calls the actions directly): the send stops before its confirmation
// is shown, and nothing is consumed.
TEST_F(LiveSend, ASendFromAnotherWindowNeverShowsTheConfirmation) {
  const Value ticket = reviewed();
  answer_dialogs({true, true});
  const Before b = before();
  const ipc::ContextEnv context{
      .app = app, .authority = s.context(), .reviews = &reviews, .clock = attempts_clock};
  const live_ipc::Env env{.authority = context.authority,
                          .app = app,
                          .host = host.get(),
                          .local_ai = local_ai.get(),
                          .reviews = &reviews,
                          .window = platform::CallingWindow("settings"),
                          .context = &context};
  const auto action = live_ipc::LiveAction::read(send_action(ticket));
  ASSERT_TRUE(action) << action.error();
  EXPECT_EQ(error(live_ipc::run(env, reference, *action)), send_consent::kStale);
  EXPECT_EQ(titles_since(b), std::vector<std::string>{kAcknowledge});
  EXPECT_EQ(service_requests(b.log, "/local-result-policy"), 0u);
  EXPECT_EQ(consent_state(), "recorded");
  EXPECT_TRUE(closed_unsent(record_since(b))) << record_since(b);
}

// The account changes while the person confirms the send: the send stops at its next check and
// the consumption is never posted.
TEST_F(LiveSend, AnAccountChangeBeforeTheConsumptionStopsTheSend) {
  const Value ticket = reviewed();
  int asked = 0;
  dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
    if (++asked == 2) {
      EXPECT_TRUE(test_support::sign_in(*s.client));  // a new session cookie
    }
    return platform::ScriptedDialogs::Answer(true);
  });
  const Before b = before();
  EXPECT_EQ(error(live(send_action(ticket))),
            "Diagnosis request cancelled, expired or account changed.");
  EXPECT_EQ(titles_since(b), (std::vector<std::string>{kAcknowledge, kConfirm}));
  EXPECT_EQ(service_requests(b.log, "/local-result-policy"), 0u);
  EXPECT_EQ(consent_state(), "recorded");
  EXPECT_EQ(completions_asked(), b.completions);
  EXPECT_TRUE(closed_unsent(record_since(b))) << record_since(b);
}

// A send still under way when its request's lifetime ends is abandoned with the lifetime
// sentence, and its ticket is spent.
TEST_F(LiveSend, ASendOutlivingItsRequestEndsWithTheLifetimeSentence) {
  hold_answer();
  const Value ticket = reviewed();
  answer_dialogs({true, true});
  const Before b = before();
  auto sending = send_async(ticket);
  ASSERT_TRUE(requested_completion(b.completions + 1));
  attempts().advance(std::chrono::seconds(121));
  const auto result = sending.get();
  EXPECT_EQ(error(result), live_ipc::kLifetimeExceeded);
  EXPECT_TRUE(closed_unsent(record_since(b))) << record_since(b);
  EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  EXPECT_FALSE(live(send_action(ticket)));
}

// Refusals once the request has left: the runtime answered and the consent is consumed, but no
// answer is delivered, and the request is released with its record closed as failed.
TEST_F(LiveSend, RefusalsAfterTheRequestLeft) {
  struct Case {
    const char* name;
    std::function<void()> before_send;  // before the send starts
    std::function<void()> in_flight;    // while the runtime holds its answer
    std::string expected;
  };
  const std::vector<Case> cases{
      {"an answer quoting what the output never said",
       [this] { answer_quoting("the disk is fine"); }, nullptr,
       "AI quote does not occur in its cited source."},
      {"policy republished before the delivery", nullptr,
       [this] { publish("permit(principal, action, resource) when { true };"); },
       std::string(live_ipc::kAuthorityChanged)},
      {"the terminal's capture replaced while the runtime answers", nullptr,
       [this] { (void)terminal::context_live::compile(*host, binding, attachment); },
       "Live capture expired or its terminal/account changed. Capture again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    permitted();
    answer_quoting(kEvidence);
    if (c.before_send) c.before_send();
    fs::remove(models.pins.executable + ".release");
    if (c.in_flight) hold_answer();
    const Value ticket = reviewed();
    answer_dialogs({true, true});
    const Before b = before();

    auto sending = send_async(ticket);
    if (c.in_flight) {
      ASSERT_TRUE(requested_completion(b.completions + 1));
      c.in_flight();
      release();
    }
    const auto result = sending.get();
    fs::remove(models.pins.executable + ".hold");
    ASSERT_FALSE(result) << *result;
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(completions_asked(), b.completions + 1);
    EXPECT_EQ(consent_state(), "consumed");
    EXPECT_TRUE(closed_unsent(record_since(b))) << record_since(b);
    EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));
  }
}

}  // namespace
