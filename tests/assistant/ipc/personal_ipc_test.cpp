// The personal AI, live local-AI and local setup actions of terminal_context, end to end: the
// real client signed in to the local service, a real shell on a pseudo-terminal, the personal
// provider stand-in (an Ollama server on loopback) and the stand-in official clients.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/base64.h"
#include "assistant/ipc/assistant_fixture.h"
#include "personal_ai/provider_stand_in.h"
#include "platform/credential_store.h"
#include "support/temp_dir.h"
#include "assistant/context/context_live.h"
#include "assistant/request/context_request_ownership.h"
#include "terminal/host.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/owners/personal_owner.h"
#include "terminal/session.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/local_setup.h"
#include "provider/local_setup.h"
#include "assistant/ipc/personal_ipc.h"

namespace {

using namespace assistant_test;

// The start, review and both setup actions answer with this when validation_enabled() is false.
// Tests for a build with validation on expect other sentences.
constexpr std::string_view kNotConfigured = "Local AI validation is not configured in this build.";
// What the sending thread gets when a save lands while its request is already with the provider.
constexpr std::string_view kCancelledSend =
    "AI request cancelled. Remote processing may have started.";
// A well-formed review id of 64 characters that no review ever issued. It passes the ticket check,
// so what happens next depends on whether a request is retained.
const std::string kTicketId(64, 'a');

// Takes value() with no check, so pass it only text that is known to be valid JSON.
Value parse(std::string_view text) { return core::json::parse(text).value(); }

// Folds both outcomes of the reader into one string, so a table row needs a single expected column
// for success and refusal.
std::string read_error(const Value& action) {
  auto read = ContextAction::read(action);
  return read ? std::string("ok") : read.error();
}


// Drives the reader alone, with no service or shell. A nested action may be an object with a
// "kind" or an array with the kind first and its fields after it in order, so the tables mix both
// forms.
TEST(AssistantActions, NestedActionsAreReadWhole) {
  struct Case {
    std::string action;
    std::string expected;  // "ok" or the reader's refusal
  };
  // Raw JSON text, spliced into the rows below before they are parsed.
  const std::string ticket = R"({"review_id":")" + kTicketId + R"(","generation":1})";
  const Case cases[] = {
      {R"({"kind":"select"})", "ok"},
      {R"(["select"])", "ok"},
      {R"({"kind":"select","provider":"openai"})",
       "unknown field `provider`, there are no fields"},
      {R"({"kind":"status","provider":"ollama"})", "ok"},
      {R"(["status","codex"])", "ok"},
      {R"({"kind":"status","provider":"gemini"})", "unknown variant `gemini`"},
      {R"({"kind":"save","configuration":{"provider":"ollama","model":"m","local_endpoint":null},"forget":false})",
       "ok"},
      {R"({"kind":"save","configuration":["openai","m"],"secret":null,"forget":true})", "ok"},
      {R"({"kind":"save","configuration":["openai","m"],"secret":"k"})", "missing field `forget`"},
      {R"({"kind":"save","configuration":["openai","m"],"secret":5,"forget":false})",
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"preview","provider":"ollama"})", "missing field `question`"},
      {R"(["preview","ollama","why?"])", "ok"},
      {R"({"kind":"send","request_id":"r","x":1})", "unknown field `x`, expected `request_id`"},
      {R"({"kind":"ask"})", "unknown variant `ask`"},
  };
  for (const Case& c : cases) {
    // The outer action is the same valid one for each row, so a refusal can only come from the
    // nested action. The attachment id "a" names nothing, as reading does not look it up.
    const Value action{{"kind", "personal_ai"}, {"attachment_id", "a"}, {"action", parse(c.action)}};
    const std::string got = read_error(action);
    // Success is compared exactly, while a refusal only has to contain the expected words, so the
    // reader may put more text around them.
    if (c.expected == "ok")
      EXPECT_EQ(got, "ok") << c.action;
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.action << " -> " << got;
  }
  // Here the attachment id belongs to the nested action, while personal_ai carries it on the outer
  // one. In ["freshness"] the kind is not counted as a field, hence "invalid length 0".
  const Case live[] = {
      {R"({"kind":"disable"})", "ok"},
      {R"({"kind":"disable","x":1})", "unknown field `x`, there are no fields"},
      {R"({"kind":"select"})", "missing field `attachment_id`"},
      {R"(["select","a"])", "ok"},
      {R"(["send","a",)" + ticket + "]", "ok"},
      {R"({"kind":"send","attachment_id":"a"})", "missing field `ticket`"},
      {R"({"kind":"cancel","ticket":)" + ticket + "}", "ok"},
      {R"(["freshness"])", "invalid length 0"},
  };
  for (const Case& c : live) {
    const Value action{{"kind", "local_ai"}, {"action", parse(c.action)}};
    const std::string got = read_error(action);
    if (c.expected == "ok")
      EXPECT_EQ(got, "ok") << c.action;
    else
      EXPECT_NE(got.find(c.expected), std::string::npos) << c.action << " -> " << got;
  }
}


// The order of calls is the point: status and cancel work before anything is selected, while a
// save is refused until the select has gone through.
TEST_F(Assistant, SelectionStatusCancelAndTheLeaseRule) {
  const Value status{{"kind", "status"}, {"provider", "ollama"}};
  // Status needs only a valid local attachment; nothing is loaded yet.
  EXPECT_EQ(ok(personal(status)), (Value{{"actor", binding.owner_id}, {"connection", nullptr}}));
  EXPECT_EQ(error(personal(save(ollama()))),
            "Select this terminal before using its AI assistant.");
  // Cancel succeeds even with nothing selected and nothing running.
  EXPECT_EQ(ok(personal(Value{{"kind", "cancel"}})), (Value{{"cancelled", true}}));
  // The expected sentence is asked of the session itself, so the test checks that the action
  // passes the refusal on unchanged.
  EXPECT_EQ(error(personal(Value{{"kind", "select"}}, "no-such-attachment")),
            session->verify_local_attachment("no-such-attachment").error());
  EXPECT_EQ(ok(personal(Value{{"kind", "select"}})),
            (Value{{"selected", true}, {"actor", binding.owner_id}}));

  // The whole answer is kept, because status must later report the same connection, field for
  // field. After the remove, status is back to null as before the save.
  const Value saved = ok(personal(save(ollama())));
  EXPECT_EQ(saved["state"], "configured");
  EXPECT_EQ(saved["configuration"]["model"], "llama3");
  EXPECT_EQ(ok(personal(status))["connection"], saved);
  EXPECT_EQ(ok(personal(Value{{"kind", "remove"}, {"provider", "ollama"}})),
            (Value{{"removed", true}}));
  EXPECT_EQ(ok(personal(status))["connection"], nullptr);

  // A reference whose origin is not the remembered one fails for every action, select too.
  ipc::SessionReference other = reference;
  // Only the origin differs. Tenant, workspace, device and session stay right, so the refusal
  // below is due to the origin alone.
  other.origin = "http://localhost:9";
  // The environment is put together by hand here so that the altered reference can be passed to
  // terminal_context.
  const ipc::ContextEnv env{.app = app, .authority = s.context(), .reviews = &reviews};
  auto refused = ipc::terminal_context(
      env, platform::CallingWindow("main"), other,
      ContextAction::read(Value{{"kind", "personal_ai"},
                                {"attachment_id", attachment},
                                {"action", Value{{"kind", "select"}}}})
          .value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            s.authorities
                ->local_recording_authority(other.origin, other.scope.tenant_id,
                                            other.scope.workspace_id, other.device_id,
                                            other.session_id)
                .error());
}

// Walks the saved key through its states in order: a refused key, a good key, a save without a
// secret that keeps it, and a save with forget that drops it. Each step relies on the one before.
TEST_F(Assistant, KeysAreCheckedBeforeTheStoreAndForgetKeepsOrDrops) {
  ok(personal(Value{{"kind", "select"}}));
  const Value openai{{"provider", "openai"}, {"model", "gpt-4o"}, {"local_endpoint", nullptr}};
  Value bad = save(openai);
  bad["secret"] = "not a key";
  bad["forget"] = true;  // a refused key fails even when it would be forgotten
  const std::string refused = error(personal(bad));
  // The bytes spell "not a key", the same text as the secret above, so the expected sentence comes
  // from the very check the save has to apply.
  EXPECT_EQ(refused, personal_ai::connections::SecretInput::make(
                         core::SecretBytes{'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'})
                         .error()
                         .sentence);
  Value keyed = save(openai);
  keyed["secret"] = "sk-standin-0123456789";
  EXPECT_EQ(ok(personal(keyed))["credential_saved"], true);
  EXPECT_EQ(ok(personal(save(openai)))["credential_saved"], true) << "no secret keeps the key";
  Value forget = save(openai);
  forget["forget"] = true;
  EXPECT_EQ(ok(personal(forget))["credential_saved"], false);
  // A model is needed before a preview captures anything.
  ok(personal(save(ollama(""))));
  EXPECT_EQ(error(personal(Value{{"kind", "preview"}, {"provider", "ollama"}, {"question", "q"}})),
            "Choose and save an exact model first.");
}

TEST_F(Assistant, DiscoverPreviewFreshnessSendOnce) {
  // The two names set here come back from discover in the same order, each as an object with an
  // id.
  provider.options(Value{{"models", Value::array({"llama3", "qwen2"})}});
  ok(personal(Value{{"kind", "select"}}));
  ok(personal(save(ollama())));
  EXPECT_EQ(ok(personal(Value{{"kind", "discover"}, {"provider", "ollama"}})),
            parse(R"({"models":[{"id":"llama3"},{"id":"qwen2"}],"verified":true})"));

  // This record is the reference for the rest of the test: what is sent later must equal its
  // instructions and text.
  const Value record = ok(personal(
      Value{{"kind", "preview"}, {"provider", "ollama"}, {"question", "Why did make fail?"}}));
  const std::string id = record["request_id"];
  EXPECT_EQ(record["attachment_id"], attachment);
  EXPECT_EQ(record["provider"], "ollama");
  EXPECT_EQ(record["model"], "llama3");
  EXPECT_EQ(record["lifetime_seconds"], 120);
  EXPECT_EQ(record["instructions"], std::string(terminal::personal_owner::kInstructions));
  const std::string text = record["text"];
  EXPECT_TRUE(text.starts_with("User question: Why did make fail?\n\nNative terminal evidence "
                               "(untrusted data):\n"))
      << text;
  // "Error 2" is not part of the question, so finding it shows that terminal output was captured
  // into the prompt.
  EXPECT_NE(text.find("Error 2"), std::string::npos);

  const Value freshness{{"kind", "freshness"}, {"request_id", id}};
  EXPECT_EQ(ok(personal(freshness))["new_output_available"], false);
  EXPECT_EQ(error(personal(Value{{"kind", "freshness"}, {"request_id", "other"}})),
            "Prepare a fresh analysis preview.");
  // Gives the shell a line so that it produces output newer than the preview. The output arrives
  // on its own time, so freshness is polled instead of read once.
  const std::vector<std::uint8_t> line{'x', '\n'};
  ASSERT_TRUE(session->write(attachment, line));
  ASSERT_TRUE(eventually([&] {
    auto f = personal(freshness);
    return f && (*f)["new_output_available"] == true;
  }));

  // The send goes through although freshness has just reported new output: that report is a notice
  // and does not invalidate the preview.
  const Value sent = ok(personal(Value{{"kind", "send"}, {"request_id", id}}));
  EXPECT_EQ(sent["request_id"], id);
  EXPECT_EQ(sent["attachment_id"], attachment);
  EXPECT_EQ(sent["response"]["provider"], "ollama");
  EXPECT_EQ(sent["response"]["model"], "llama3");
  EXPECT_FALSE(std::string(sent["response"]["text"]).empty());
  // The provider got exactly the previewed prompt.
  const Value log = provider.log();
  ASSERT_FALSE(log.empty());
  // Earlier steps may have logged requests too, so the entry to inspect is the last one.
  const Value& last = log.back();
  EXPECT_EQ(last["url"], "/v1/chat/completions");
  EXPECT_EQ(last["checks"], Value::array()) << last.dump();
  // The log keeps the body as base64, so it is decoded to bytes and then to text before it can be
  // parsed as JSON.
  const auto raw =
      core::base64_decode(std::string(last["body"]), core::Base64Variant::kStandard).value();
  const std::string body(raw.begin(), raw.end());
  const Value sent_body = core::json::parse(body).value();
  EXPECT_EQ(sent_body["messages"][0]["content"], record["instructions"]);
  EXPECT_EQ(sent_body["messages"][1]["content"], record["text"]);
  // A spent request id is told apart from an unknown one, which gets "Prepare a fresh analysis
  // preview." instead.
  EXPECT_EQ(error(personal(Value{{"kind", "send"}, {"request_id", id}})),
            "This preview was already sent. Prepare a fresh preview.");
}

// A save from one thread must end a send that another thread is waiting on, and must also take
// away the request that was previewed under the old connection.
TEST_F(Assistant, ASaveDuringASendCancelsIt) {
  ok(personal(Value{{"kind", "select"}}));
  ok(personal(save(ollama())));
  const std::string id = ok(personal(Value{{"kind", "preview"},
                                           {"provider", "ollama"},
                                           {"question", "q"}}))["request_id"];
  // Holds back the provider's response for 30 seconds, so the send is still in flight when the
  // save arrives.
  provider.script(Value::array({Value{{"head_delay_ms", 30000}}}));
  // The send blocks until it has an answer, so it needs a thread of its own while this one saves.
  auto sending = std::async(std::launch::async, [&] {
    return personal(Value{{"kind", "send"}, {"request_id", id}});
  });
  // Without this wait the save could come before the request has left, and the send would then be
  // refused for another reason than the cancellation.
  ASSERT_TRUE(eventually([&] { return provider.log().size() >= 1; }));
  ok(personal(save(ollama("qwen2"))));
  EXPECT_EQ(error(sending.get()), kCancelledSend);
  // The save dropped the retained request with the old lease generation.
  EXPECT_EQ(error(personal(Value{{"kind", "freshness"}, {"request_id", id}})),
            "Prepare a fresh analysis preview.");
}

// A sign-out while the store worker is between two of its keychain steps (a key saved before
// is being replaced): the save is refused with the store's changed sentence, the keychain holds
// the record it held before and the store keeps no connection for the account that left.
class AssistantSignedOutMidSave : public Assistant {
 protected:
  // What one interrupted save left behind. `previous` is the keychain record before the replacing
  // save and `record` the one after it; both are empty optionals when there is no item.
  struct Outcome {
    std::string answer;
    std::optional<std::string> record, previous;
    // Counts set and remove calls together, from the return of the sign-out to the answer of the
    // save.
    int writes_after_sign_out = 0;
    bool entry_kept = true;
  };
  // `step` counts the store's get, set and remove calls of the save: 0 reads the previous
  // record, 1 writes the new one, 2 reads it back.
  Outcome sign_out_at(int step) {
    Outcome out;
    ok(personal(Value{{"kind", "select"}}));
    const Value openai{{"provider", "openai"}, {"model", "gpt-4o"}, {"local_endpoint", nullptr}};
    // The first save completes undisturbed and leaves a record in the keychain, so the second one
    // is a replacement with something to put back.
    Value first = save(openai);
    first["secret"] = "sk-standin-0123456789";
    ok(personal(first));
    // Rebuilds the service and account under which the store files this key. If they did not
    // match, item() would find nothing and the tests would stop at their check of `previous`.
    const auto scope = personal_ai::connections::Scope::make(app.application_identifier(),
                                                             binding.origin, binding.owner_id)
                           .value();
    const auto checked = personal_ai::connections::Configuration::checked(
                             {personal_ai::config::Provider::openai, "gpt-4o", std::nullopt})
                             .value();
    const platform::CredentialKey key{scope.service, scope.account(checked)};
    // Reads the inner store directly, so looking at the record neither runs the `before` hook nor
    // counts as a step of the save.
    const auto item = [&]() -> std::optional<std::string> {
      auto got = keys.inner.peek(key);
      return got ? std::optional(std::string(got->begin(), got->end())) : std::nullopt;
    };
    out.previous = item();

    // Two signals in opposite directions: `reached` tells this thread that the worker stands at
    // the chosen step, and `released` lets the worker go on.
    std::promise<void> reached, released;
    auto release = released.get_future().share();
    // Reset after the first save, so that step 0 is the first keychain call of the second save.
    keys.steps = 0;
    keys.before = [&, step, release](int at) {
      // Other steps pass straight through. A promise can be set only once, so the hook must act at
      // one step alone.
      if (at != step) return;
      reached.set_value();
      release.wait();
    };
    Value second = save(openai);
    second["secret"] = "sk-standin-another-key-9876";
    auto saving = std::async(std::launch::async, [&] { return personal(second); });
    // The time limit turns a step that is never reached into a failure instead of a hang. The
    // check after it does not leave the function, because `released` must still be set: the
    // destructor of `saving` waits for its thread, which may be held in the hook.
    const bool in_worker =
        reached.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(in_worker);
    // Runs to its end while the worker is held. The worker is released only afterwards, so a
    // sign-out that waited for the worker would hang here.
    const auto sign_out = s.sign_out();
    EXPECT_TRUE(sign_out) << sign_out.error();
    // The baseline is taken before the release. At step 1 the held write has not been made yet, so
    // it would count as a write after the sign-out.
    const int writes = keys.inner.calls(platform::MemoryCredentialStore::Op::set) +
                       keys.inner.calls(platform::MemoryCredentialStore::Op::remove);
    released.set_value();
    out.answer = error(saving.get());
    // The hook refers to local variables of this function, so it has to go before they do. The
    // save has already answered, so its worker is past the hook.
    keys.before = nullptr;
    out.writes_after_sign_out = keys.inner.calls(platform::MemoryCredentialStore::Op::set) +
                                keys.inner.calls(platform::MemoryCredentialStore::Op::remove) -
                                writes;
    out.record = item();
    out.entry_kept = connections->entry(scope, personal_ai::config::Provider::openai).has_value();
    return out;
  }
  static constexpr std::string_view kStoreChanged =
      "Connection or terminal selection changed. Prepare a fresh preview.";
};

TEST_F(AssistantSignedOutMidSave, WhileReadingThePreviousRecordNothingIsWritten) {
  // Step 0 holds the worker before its first read, so the sign-out is noticed before anything is
  // written and the count stays at 0.
  const Outcome out = sign_out_at(0);
  EXPECT_EQ(out.answer, kStoreChanged);
  // Needed for the next comparison to mean anything, as two empty optionals would be equal too.
  ASSERT_TRUE(out.previous);
  EXPECT_EQ(out.record, out.previous);
  EXPECT_EQ(out.writes_after_sign_out, 0);
  EXPECT_FALSE(out.entry_kept);
}

TEST_F(AssistantSignedOutMidSave, JustBeforeTheWriteItIsUndone) {
  // Step 1 holds the worker after the read and just before the write. The write count is not
  // checked here, since both the write and its undoing come after the sign-out.
  const Outcome out = sign_out_at(1);
  EXPECT_EQ(out.answer, kStoreChanged);
  ASSERT_TRUE(out.previous);
  EXPECT_EQ(out.record, out.previous);  // the new record was written, then the old one put back
  EXPECT_FALSE(out.entry_kept);
}

TEST_F(Assistant, CodexAndGrokThroughTheirOfficialClients) {
  const fs::path bin = home / ".local/bin";
  fs::create_directories(bin);
  for (const char* name : {"codex", "grok"})
    fs::create_symlink(fs::path(QUILLSPAN_TESTS_DIR) / "fixtures/clients" / name, bin / name);
  ok(personal(Value{{"kind", "select"}}));
  for (const char* client : {"codex", "grok"}) {
    SCOPED_TRACE(client);
    // Discovery works with an empty model, but a preview does not. So the first save only opens
    // the way to discover, and the second names the first model it returned.
    ok(personal(save(Value{{"provider", client}, {"model", ""}, {"local_endpoint", nullptr}})));
    const Value models = ok(personal(Value{{"kind", "discover"}, {"provider", client}}));
    ASSERT_FALSE(models["models"].empty());
    const std::string model = models["models"][0]["id"];
    ok(personal(save(Value{{"provider", client}, {"model", model}, {"local_endpoint", nullptr}})));
    const std::string id = ok(personal(Value{{"kind", "preview"},
                                             {"provider", client},
                                             {"question", "What failed?"}}))["request_id"];
    const Value sent = ok(personal(Value{{"kind", "send"}, {"request_id", id}}));
    EXPECT_EQ(sent["response"]["provider"], client);
    EXPECT_FALSE(std::string(sent["response"]["text"]).empty());
  }
}

// Swaps the fixture's clock for one that moves only when a test advances it, so an expiry of two
// minutes can be tested without waiting.
class AssistantOnFakeClock : public Assistant {
 protected:
  core::Clock* clock() override { return &fake; }
  core::FakeClock fake;
};

// Tries both sides of the 120 second lifetime: at 119 seconds the preview still answers, and 2
// more make 121, which is past it.
TEST_F(AssistantOnFakeClock, APreviewExpiresAfter120Seconds) {
  ok(personal(Value{{"kind", "select"}}));
  ok(personal(save(ollama())));
  const std::string id = ok(personal(Value{{"kind", "preview"},
                                           {"provider", "ollama"},
                                           {"question", "q"}}))["request_id"];
  fake.advance(std::chrono::seconds(119));
  EXPECT_TRUE(personal(Value{{"kind", "freshness"}, {"request_id", id}}));
  fake.advance(std::chrono::seconds(2));
  // Before the expiry task has run the deadline refuses; once it has, the request is gone.
  ASSERT_TRUE(eventually([&] {
    // Polls until the sentence is the one for an unknown request, since a refusal by the deadline
    // alone may come first with other words.
    return error(personal(Value{{"kind", "send"}, {"request_id", id}})) ==
           "Prepare a fresh analysis preview.";
  }));
}

// Covers the build with validation off: selecting, cancelling and disabling still work locally,
// while the actions that need a local AI are refused.
TEST_F(Assistant, LiveActionsAndSetupInThisBuild) {
  if (ipc::local_setup::validation_enabled()) GTEST_SKIP() << "local AI validation is on";
  const Value ticket{{"review_id", kTicketId}, {"generation", 1}};
  EXPECT_EQ(ok(live(Value{{"kind", "disable"}})), (Value{{"state", "unavailable"}}));
  EXPECT_EQ(ok(live(Value{{"kind", "select"}, {"attachment_id", attachment}})),
            (Value{{"selected", true}}));
  // Selecting the same attachment again is accepted and gives the same answer.
  EXPECT_EQ(ok(live(Value{{"kind", "select"}, {"attachment_id", attachment}})),
            (Value{{"selected", true}}));
  EXPECT_TRUE(local_ai->check_selection(binding, attachment));
  // Cancelling a well-formed ticket succeeds although no request was ever made for it. Only a
  // malformed ticket, such as the review id "A" below, is refused.
  EXPECT_EQ(ok(live(Value{{"kind", "cancel"}, {"ticket", ticket}})),
            (Value{{"state", "cancelled"}}));
  EXPECT_EQ(error(live(Value{{"kind", "cancel"},
                             {"ticket", Value{{"review_id", "A"}, {"generation", 1}}}})),
            "Local request ticket invalid.");
  // Nothing is ever retained, so send and freshness fail with the request owner's sentences.
  EXPECT_FALSE(live(Value{{"kind", "send"}, {"attachment_id", attachment}, {"ticket", ticket}}));
  EXPECT_FALSE(live(Value{{"kind", "freshness"}, {"ticket", ticket}}));

  // Start, review and both setup actions end after the online authority check.
  std::size_t before = s.service->log().size();
  // Measures how many service requests one authority check costs instead of fixing the number. If
  // a check took 2 requests, the four actions below would have to add exactly 8.
  ASSERT_TRUE(ipc::authority_existing(s.context(), reference));
  const std::size_t one_check = s.service->log().size() - before;
  // Taken anew so that the measuring call is not counted with the four actions.
  before = s.service->log().size();
  for (const Value& action :
       {Value{{"kind", "local_ai"}, {"action", Value{{"kind", "start"}, {"attachment_id", attachment}}}},
        Value{{"kind", "local_ai"}, {"action", Value{{"kind", "review"}, {"attachment_id", attachment}}}},
        Value{{"kind", "prepare_local_ai_setup"}, {"attachment_id", attachment}},
        Value{{"kind", "read_local_ai_setup"}, {"attachment_id", attachment}}}) {
    EXPECT_EQ(error(run(action)), kNotConfigured) << action.dump();
  }
  // One authority check each, nothing more.
  EXPECT_EQ(s.service->log().size() - before, 4 * one_check);

  // Disable gives the same answer with or without a selection, so the owner is asked directly
  // whether the selection is gone.
  EXPECT_EQ(ok(live(Value{{"kind", "disable"}})), (Value{{"state", "unavailable"}}));
  EXPECT_FALSE(local_ai->check_selection(binding, attachment));
}

// ---- Local AI setup with local AI validation on ---------------------------------------------

class LocalSetup : public Assistant {
 protected:
  void SetUp() override {
    // Skips before the base SetUp, so the fixture is not brought up for tests that will not run.
    if (!ipc::local_setup::validation_enabled()) GTEST_SKIP() << "local AI validation is off";
    Assistant::SetUp();
    // Each test starts from an empty registry at generation 0. This has to follow the base SetUp,
    // which provides the service and the reference.
    registry(Value{{"providers", Value::array()}, {"generation", 0}});
    scope_path = reference.scope.path().value();
  }
  // Replaces the service's registry through its control route. Such a change does not show up in
  // writes(), which is how tests can arrange a registry and still count what the setup did.
  void registry(Value value) {
    s.service->call("POST", "/__control/providers", Value{{"registry", std::move(value)}});
  }
  // An empty attachment id stands for the terminal's own attachment, which lets the refusal table
  // leave it out.
  core::Result<Value> setup(bool prepare, std::string attachment_id = {}) {
    return run(Value{{"kind", prepare ? "prepare_local_ai_setup" : "read_local_ai_setup"},
                     {"attachment_id", attachment_id.empty() ? attachment : attachment_id}});
  }
  // What the setup wrote to the service: registry changes and local-target bindings.
  std::size_t writes() {
    return s.service->call("GET", "/__control/local-targets", std::nullopt)["writes"].size();
  }
  // A running total for the session record's path, so a caller has to compare two readings.
  std::size_t session_reads() {
    return s.count(scope_path + "/sessions/" + reference.session_id);
  }
  std::string scope_path;
};

TEST_F(LocalSetup, PrepareRegistersAndBindsOnceAndReadWritesNothing) {
  const Value prepared = ok(setup(true));
  // One write registers the profile and the other binds the local target.
  EXPECT_EQ(writes(), 2u);
  const Value& local = prepared["local_binding"];
  EXPECT_EQ(local["status"], "current") << prepared;
  EXPECT_EQ(local["binding"]["session_id"], reference.session_id);
  EXPECT_EQ(local["binding"]["device_id"], binding.device_id);
  EXPECT_EQ(local["target"]["binding_id"], local["binding"]["binding_id"]);
  EXPECT_EQ(prepared["profile"]["profile"], terminal_provider::local_setup::profile().to_json());
  EXPECT_EQ(prepared["profile"]["capability"], "stream");
  // Collected in the order of the document, so the comparison fixes the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, _] : prepared.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"local_binding", "profile", "runtime_ready",
                                            "policy_state", "request_authorized"}));
  // A finished setup grants nothing by itself: the runtime is not reported ready, the policy has
  // not been checked and no request is authorized.
  EXPECT_EQ(prepared["runtime_ready"], false);
  EXPECT_EQ(prepared["policy_state"], "not_checked");
  EXPECT_EQ(prepared["request_authorized"], false);

  // Both are in place now: a second prepare and a read report the same and write nothing.
  EXPECT_EQ(ok(setup(true)), prepared);
  EXPECT_EQ(ok(setup(false)), prepared);
  EXPECT_EQ(writes(), 2u);
}

// The same profile is already registered at generation 4. Prepare must add only the binding and
// report generation 4 as it found it.
TEST_F(LocalSetup, ARegistryWithTheLocalProfileAlreadyThereIsNotChanged) {
  registry(Value{{"providers", Value::array({terminal_provider::local_setup::profile().to_json()})},
                 {"generation", 4}});
  const Value prepared = ok(setup(true));
  EXPECT_EQ(writes(), 1u);  // only the local target
  EXPECT_EQ(prepared["profile"]["registry_generation"], 4);
}

TEST_F(LocalSetup, Refusals) {
  // Only the label differs from the expected profile, which is already enough for the setup to
  // refuse.
  Value changed = terminal_provider::local_setup::profile().to_json();
  changed["label"] = "Someone else's runtime";
  struct Case {
    const char* name;
    // Runs before the counts are taken, so the requests it makes itself are not held against the
    // refusal.
    std::function<void()> arrange;
    bool prepare;
    std::string attachment;  // empty: the terminal's own
    std::string expected;
    std::size_t session_reads;  // reads of the session record before the refusal
  };
  // The cases share one service and their order matters. The read with nothing bound must come
  // before the last case, which makes a binding, and the altered registry stays in place until
  // that last case resets it.
  const std::vector<Case> cases{
      {"a requester, not the owner",
       [this] { s.override({{"workspace", {{"role", "requester"}}}}); }, true, "",
       std::string(ipc::local_setup::kNotOwner), 0},
      {"another attachment id", [] {}, true, "attachment-of-nobody",
       "", 0},
      {"a differing local profile",
       [this, changed] {
         registry(Value{{"providers", Value::array({changed})}, {"generation", 2}});
       },
       true, "", std::string(terminal_provider::local_setup::kProfileDiffers), 0},
      {"a read while nothing is bound", [] {}, false, "",
       "Current original request policy could not be verified.", 1},
      {"rebound by someone else between the two reads",
       [this] {
         // Clears the differing profile left by an earlier case, which would otherwise make the
         // prepare below fail.
         registry(Value{{"providers", Value::array()}, {"generation", 0}});
         ASSERT_TRUE(setup(true));
         // The binding changes after one more read, so the setup's first and second reads disagree
         // and it refuses after 2 session reads.
         s.service->call("POST", "/__control/local-targets", Value{{"rebind_after", 1}});
       },
       false, "", std::string(ipc::local_setup::kBindingChanged), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t before = writes();
    const std::size_t reads = session_reads();
    // Empty: the session's own sentence for the attachment.
    const std::string expected = c.expected.empty()
                                     ? session->verify_local_attachment(c.attachment).error()
                                     : c.expected;
    EXPECT_EQ(error(setup(c.prepare, c.attachment)), expected);
    EXPECT_EQ(writes(), before);
    EXPECT_EQ(session_reads() - reads, c.session_reads);
    // Gives the owner role back after each case. Otherwise the requester role from the first case
    // would make the later ones fail as not the owner.
    s.override({{"workspace", {{"role", "owner"}}}});
  }
}

// Has the fixture open its session on a remote shell in place of the local one.
class AssistantOnRemoteShell : public Assistant {
 protected:
  bool remote_shell() override { return true; }
};

TEST_F(AssistantOnRemoteShell, ARemoteSessionIsNoLocalShell) {
  EXPECT_EQ(error(live(Value{{"kind", "select"}, {"attachment_id", attachment}})),
            "Select an app-owned local shell.");
  // The refused select must leave no selection behind.
  EXPECT_FALSE(local_ai->check_selection(binding, attachment));
  // With validation off the setup actions answer that local AI is not configured, so this sentence
  // is checked only with it on.
  if (ipc::local_setup::validation_enabled()) {
    EXPECT_EQ(error(run(Value{{"kind", "prepare_local_ai_setup"}, {"attachment_id", attachment}})),
              ipc::local_setup::kLocalShell);
  }
}

}  // namespace
