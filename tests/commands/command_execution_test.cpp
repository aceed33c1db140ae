// `terminal_command_execute` against the local service: a person's enrolled device, a session,
// a signed proposal request the service turned into a review entry, and the service's own
// grants, consumptions and boundary receipts. Each service call and local step is failed in turn
// on both sides of the consume request, the point of no return.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>

#include "commands/terminal_command_broker.h"
#include "commands/terminal_command_review.h"
#include "core/file_layer.h"
#include "core/uuid.h"
#include "identity/identity_service.h"
#include "identity/terminal_proposal.h"
#include "platform/credential_store.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace b = terminal_command_broker;
namespace j = terminal_command_journal;
using core::json::Value;

// Exactly 13 bytes, the same as output_limit_bytes in propose(). Change the two together, or the
// successful run no longer fits its limit.
constexpr std::string_view kLiteral = "Orvex Ruvidir";
const std::string kUncertain(b::kUncertainCode);

// JSON text that maps the root's name to its public key in hex. The name stands twice and must
// agree, as key of the object and as name of the test key.
std::string development_roots() {
  return R"({"grant-root-1":")" + test_support::TestKey("grant-root-1").public_hex() + "\"}";
}

// A signed-in person with an enrolled device, a registered session and one reviewed proposal.
class CommandWorld {
 public:
  // The steps build on each other: the session needs the device id, and the proposal needs both.
  // The policy root is set in the initialiser list, ahead of the first service call.
  CommandWorld()
      : policy_roots_(R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}") {
    if (auto s = ids.sign_in(); !s) ADD_FAILURE() << s.error();
    auto device = terminal_identity::terminal_enroll_device(ids.env(), "main", ids.origin(),
                                                            ids.scope);
    if (!device) {
      ADD_FAILURE() << device.error();
      return;
    }
    device_id = (*device)["device_id"].get<std::string>();
    auto session = terminal_identity::terminal_register_session(ids.env(), "main", ids.origin(),
                                                                ids.scope, device_id);
    if (!session) {
      ADD_FAILURE() << session.error();
      return;
    }
    session_id = (*session)["session_id"].get<std::string>();
    // A failure here is recorded and leaves `selection` at its defaults, so the test that follows
    // has nothing valid to execute.
    if (auto p = propose(); !p) ADD_FAILURE() << p.error();
  }

  // Proposes the literal and reads the review entry the service made of it.
  core::Status propose() {
    // Each call makes a new proposal id at revision 1, so proposals do not collide within one
    // world.
    terminal_proposal::Selection chosen{.proposal_id = core::new_uuid_v4(),
                                        .revision = 1,
                                        .literal = std::string(kLiteral),
                                        .timeout_seconds = 5,
                                        .output_limit_bytes = 13};
    const Value signed_request = QS_TRY(terminal_proposal::terminal_proposal_prepare(
        ids.env(), "main", ids.origin(), ids.scope, device_id, session_id, chosen));
    (void)QS_TRY(ids.client->terminal_json(ids.origin(), ids.scope_path() + "/proposal-requests",
                                           signed_request));
    // The digest has to come from the service's own entry, because execution later compares the
    // review it fetches with the digest in the selection.
    const Value review = QS_TRY(ids.client->terminal_json(
        ids.origin(), ids.scope_path() + "/proposals/" + chosen.proposal_id + "/revisions/1",
        std::nullopt));
    // Reached when each step above has succeeded, as QS_TRY returns early on an error. A failed
    // proposal therefore leaves the former selection in place.
    selection = {.operation_id = core::new_uuid_v4(),
                 .device_id = device_id,
                 .proposal_id = chosen.proposal_id,
                 .revision = 1,
                 .review_digest = review["entry"]["digest"].get<std::string>()};
    return {};
  }

  // Built afresh for each call from the world's present settings, so a test can set local_data or
  // files first. It holds pointers into the world and must not outlive it.
  b::PrepareEnv env() {
    b::PrepareEnv e{.client = *ids.client,
                    .runtime = ids.runtime,
                    .app_id = "quillspan.test.commands",
                    .local_data = local_data.value_or(data.path()),
                    .command_roots = development_roots()};
    e.policy_commit.store = &policy_store;
    e.grant_credentials = &grant_store;
    // Null unless a test points `files` at `faulty`.
    e.journal_files = files;
    return e;
  }

  // Shares the client and runtime with env(), so history and cancel act within the same signed-in
  // session. It takes data.path() even when local_data is set.
  b::CommandEnv command_env() {
    return {.client = *ids.client, .local_data = data.path(), .runtime = ids.runtime};
  }
  core::Result<Value> history() {
    return b::terminal_command_history(command_env(), "main", ids.origin(), ids.scope);
  }

  core::Result<Value> execute(std::string_view window = "main") {
    return b::terminal_command_execute(env(), ids.env(), broker, window, ids.origin(), ids.scope,
                                       selection);
  }

  // Rows for the same route are used up in order, one for each answer. A row that names just the
  // route lets one answer pass unchanged.
  void faults(Value list) { control("POST", "/__control/commands/faults", Value{{"faults", list}}); }
  Value log() { return control("GET", "/__control/commands/log"); }
  // Adds the tenant and workspace, so callers name just what they change.
  void policy(Value changes) {
    changes["tenant_id"] = ids.scope.tenant_id;
    changes["workspace_id"] = ids.scope.workspace_id;
    control("POST", "/__control/policy", changes);
  }
  // Counts the consume requests the service has taken: 0 proves that a run stopped before the
  // point of no return, 1 that it went past it once.
  std::size_t consumes() { return log()["consumed"].size(); }

  std::string journal_scope() {
    return b::journal_scope_folder(data.path(), ids.origin(), "u-ada", ids.scope).value();
  }
  // The committed state of the one journal of this world's scope, if any (read from its
  // "current.json" even when a failed commit left "pending.json" beside it).
  std::optional<j::State> journal() {
    // With the error code given, a missing scope folder yields an empty range and not an
    // exception, so "no journal" comes back as nullopt.
    std::error_code ec;
    std::optional<j::State> found;
    for (const auto& entry : std::filesystem::directory_iterator(journal_scope(), ec)) {
      std::ifstream in(entry.path() / "current.json", std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto state = j::State::read_text(text);
      EXPECT_TRUE(state) << state.error();
      // A second successful run adds a journal of its own, so a test has to call this before it
      // runs again.
      EXPECT_FALSE(found) << "more than one journal";
      if (state) found = std::move(*state);
    }
    return found;
  }

  // The service keeps its next answer of `route` ("grant", "consume") until `release`.
  void hold(std::string_view route) {
    faults(Value::array({Value{{"route", route}, {"hold", true}}}));
  }
  void release() { control("POST", "/__control/commands/release", Value::object()); }
  // Waits until the service keeps an answer.
  void wait_held() {
    // Gives up silently after 6,000 waits of 10 ms, about a minute; a test that never got its held
    // answer then fails on what it checks next.
    for (int i = 0; i < 6000 && log()["held"].empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Raises the lease's flag of the running execution once the service keeps its answer, then
  // has the service send it.
  std::thread cancel_while_held() {
    // The caller has to start this before execute(), which blocks on the held answer, and must
    // join it while the world still exists.
    return std::thread([this] {
      wait_held();
      auto answer = b::terminal_command_cancel(command_env(), broker, "main", ids.origin(),
                                               ids.scope, selection.operation_id);
      // Released before the answer is checked: a failed ASSERT leaves the lambda, and execute()
      // would otherwise go on waiting for the held answer.
      release();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ((*answer)["cancel_requested"], true);
      // A cancel raises a flag and promises no more; what the command may already have done is not
      // undone.
      EXPECT_EQ((*answer)["rollback_claimed"], false);
    });
  }

  test_support::IdentityService ids;
  test_support::TempDir data;
  // Both stores live as long as the world, so a second execution in one test meets what the first
  // one kept.
  platform::MemoryCredentialStore policy_store;
  platform::MemoryCredentialStore grant_store;
  std::optional<std::string> local_data;  // the application's folder; data.path() unless set
  core::FileLayer* files = nullptr;
  core::FaultyFileLayer faulty;
  // Holds the executions in progress. The tests expect size 0 after a run, as an entry left behind
  // would make a later run of that operation busy.
  b::Broker broker;
  std::string device_id;
  std::string session_id;
  b::Selection selection;

 private:
  Value control(std::string_view method, std::string_view path, std::optional<Value> body = {}) {
    desktop_http::Request request;
    request.method = std::string(method);
    request.url = ids.service.base() + std::string(path);
    if (body) {
      const std::string text = core::json::write(*body);
      request.body = core::SecretBytes(text.begin(), text.end());
    }
    struct Collect : desktop_http::Handler {
      std::string body;
      desktop_http::Step on_head(const desktop_http::Head&) override {
        return desktop_http::Step::proceed;
      }
      desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
        body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
        return desktop_http::Step::proceed;
      }
    } collect;
    (void)http_->perform(request, collect);
    // The result of the request is ignored. A failed or empty answer does not parse and gives a
    // null Value.
    auto v = core::json::parse(collect.body);
    return v ? *v : Value();
  }

  terminal_distribution::ScopedRootText policy_roots_;
  // A client apart from ids.client, so control calls do not travel on the connections the commands
  // use.
  std::shared_ptr<desktop_http::Client> http_ = desktop_http::Client::create().value();
};

TEST(CommandExecute, ARealRunSucceedsWhenServiceAndDeviceAgree) {
  CommandWorld w;
  auto answer = w.execute();
  ASSERT_TRUE(answer) << answer.error();
  const Value& r = *answer;
  EXPECT_EQ(r["outcome"], "succeeded") << r.dump();
  EXPECT_EQ(r["code"], "succeeded");
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["public_output"], std::string(kLiteral));
  EXPECT_TRUE(r["output_digest"].is_string());
  EXPECT_TRUE(r["consumption_id"].is_string());
  EXPECT_EQ(r["retry_authorized"], false);
  EXPECT_EQ(r["operation_id"], w.selection.operation_id);
  EXPECT_EQ(w.consumes(), 1u);
  // The service checked both device proofs itself.
  const Value checks = w.log()["checks"];
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) EXPECT_EQ(c["ok"], true);

  auto journal = w.journal();
  ASSERT_TRUE(journal);
  // The full course of a run has six events, and the third holds the consumption. A run settled as
  // uncertain ends with three.
  ASSERT_EQ(journal->events.size(), 6u);
  EXPECT_EQ(journal->events.back().data.outcome, j::Outcome::succeeded);
  EXPECT_EQ(journal->events[2].data.consumption->consumption_id, r["consumption_id"]);
  // The operation has left the broker, which is what lets the same selection run again below.
  EXPECT_EQ(w.broker.size(), 0u);

  // The same selection runs again afresh: a new grant with a journal of its own.
  auto again = w.execute();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["outcome"], "succeeded");
  // The grant differs although the operation id is the same: the grant names the run, the
  // selection just what is to be run.
  EXPECT_NE((*again)["grant_id"], r["grant_id"]);
  EXPECT_EQ(w.consumes(), 2u);
}

// Where a refusal before the consume request leaves the journal.
enum class Left { absent, received, consume_pending };

TEST(CommandExecute, EveryFailureBeforeTheConsumeRequestIsItsSentence) {
  struct Case {
    const char* name;
    std::function<void(CommandWorld&)> arrange;
    std::string sentence;
    Left left;
  } cases[] = {
      {"no devices array",
       [](auto& w) { w.ids.override(Value{{"devices", Value{{"$delete", {"devices"}}}}}); },
       "Device authority unavailable.", Left::absent},
      {"device not listed",
       [](auto& w) { w.ids.override(Value{{"devices", Value{{"devices", Value::array()}}}}); },
       "The active enrolled device key does not match this application.", Left::absent},
      {"no fresh policy", [](auto& w) { w.policy(Value{{"policy_status", "missing"}}); },
       "Fresh signed policy is required for command execution.", Left::absent},
      {"review route fails",
       [](auto& w) { w.faults(Value::array({Value{{"route", "revision"}, {"status", 503}}})); },
       "Terminal metadata request denied (503).", Left::absent},
      {"review changed on the service",
       [](auto& w) {
         // The selection holds the digest read in propose(). With another risk, the review fetched
         // now is no longer the one that was selected.
         w.faults(Value::array(
             {Value{{"route", "revision"}, {"record", Value{{"proposal", {{"risk", "x"}}}}}}}));
       },
       std::string(terminal_command_review::kChanged), Left::absent},
      {"review not a review",
       [](auto& w) {
         w.faults(Value::array(
             {Value{{"route", "revision"}, {"entry", Value{{"extra", 1}}}}}));
       },
       "Command review invalid.", Left::absent},
      {"grant route fails",
       [](auto& w) { w.faults(Value::array({Value{{"route", "grant"}, {"status", 403}}})); },
       "Terminal metadata request denied (403).", Left::absent},
      {"grant not a packet",
       [](auto& w) {
         // A number where the digest belongs fails the check of the packet's form, before its
         // contents are compared with the request.
         w.faults(Value::array({Value{{"route", "grant"}, {"packet", Value{{"digest", 7}}}}}));
       },
       "Signed command grant invalid.", Left::absent},
      {"grant for another revision",
       [](auto& w) {
         // Well formed, but for revision 2 where the selection asks for 1, so the refusal names
         // the binding and not the packet.
         w.faults(Value::array({Value{{"route", "grant"}, {"grant", Value{{"revision", 2}}}}}));
       },
       "Command grant denied: grant_binding_mismatch.", Left::absent},
      {"grant under another policy",
       [](auto& w) {
         w.faults(Value::array(
             {Value{{"route", "grant"}, {"grant", Value{{"policy_generation", 7}}}}}));
       },
       std::string(terminal_command_review::kGrantMismatch), Left::absent},
      // The policy cache is the first thing kept in the local data folder.
      {"no local data folder", [](auto& w) { w.local_data = ""; }, "Policy cache unavailable.",
       Left::absent},
      {"grant folder open to others",
       [](auto& w) { ::mkdir((w.data / "command-grants-v1").c_str(), 0755); },
       "Grant cache permissions invalid.", Left::absent},
      {"consume pending cannot be written",
       [](auto& w) {
         // The first rename through this file layer belongs to the commit of consume_pending. The
         // received event is already in place by then, so the journal ends there.
         w.faulty.fail(core::FileCall::rename, 1, EIO);
         w.files = &w.faulty;
       },
       "Command journal commit failed.", Left::received},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a world of its own, built while the service still answers normally; the fault
    // is arranged after that, so the setup does not use it up.
    CommandWorld w;
    c.arrange(w);
    auto answer = w.execute();
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), c.sentence);
    // What the rows have in common: whatever failed, the grant was not spent.
    EXPECT_EQ(w.consumes(), 0u);
    auto journal = w.journal();
    switch (c.left) {
      // No journal exists, even in the rows where the service had already issued a grant that was
      // then refused.
      case Left::absent: EXPECT_FALSE(journal); break;
      case Left::received:
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->events.back().data.phase, j::Phase::received);
        break;
      case Left::consume_pending:
        ASSERT_TRUE(journal);
        EXPECT_EQ(journal->events.back().data.phase, j::Phase::consume_pending);
        break;
    }
    EXPECT_EQ(w.broker.size(), 0u);
  }
}

TEST(CommandExecute, ACancelDuringTheGrantRequestStopsBeforeTheConsumeRequest) {
  CommandWorld w;
  w.hold("grant");
  // Started first because execute() does not return until the held grant is released, which this
  // thread does after its cancel.
  auto canceller = w.cancel_while_held();
  auto answer = w.execute();
  canceller.join();
  ASSERT_FALSE(answer);
  // The grant does arrive and is journaled as received, but the check before the consume request
  // sees the cancel. The result is an error, since nothing was spent.
  EXPECT_EQ(answer.error(), b::kNotCurrent);
  EXPECT_EQ(w.consumes(), 0u);
  auto journal = w.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->events.back().data.phase, j::Phase::received);
}

// After the consume request the grant may be spent, so a failure is no longer an error: the call
// gives a normal answer with outcome "unknown" and closes the journal.
TEST(CommandExecute, EveryFailureAfterTheConsumeRequestIsSettledAsUncertain) {
  struct Case {
    const char* name;
    std::function<void(CommandWorld&)> arrange;
  } cases[] = {
      {"consume refused",
       [](auto& w) { w.faults(Value::array({Value{{"route", "consume"}, {"status", 500}}})); }},
      {"consume cut after sending half the body",
       [](auto& w) { w.faults(Value::array({Value{{"route", "consume"}, {"cut", true}}})); }},
      {"consume answer malformed",
       [](auto& w) { w.faults(Value::array({Value{{"route", "consume"}, {"malformed", true}}})); }},
      {"consumption replayed",
       [](auto& w) {
         // A consumption marked as replayed could belong to an earlier request, so it does not
         // count as leave to run.
         w.faults(Value::array({Value{{"route", "consume"}, {"packet", Value{{"replayed", true}}}}}));
       }},
      {"service receipt disagrees",
       [](auto& w) {
         // The answer arrives, but its receipt says Deny, and the run may not go on against the
         // service's decision.
         w.faults(Value::array(
             {Value{{"route", "consume"}, {"receipt", Value{{"application_decision", "Deny"}}}}}));
       }},
      {"consumption for another request",
       [](auto& w) {
         // The digest of the request is replaced by another of the same length, so the consumption
         // no longer answers what this run sent.
         w.faults(Value::array({Value{{"route", "consume"},
                                      {"consumed", Value{{"request_digest", std::string(64, '6')}}}}}));
       }},
      {"target generation moved",
       [](auto& w) {
         // Here the consume request itself goes through; the run stops because the target is no
         // longer at the generation it was bound to.
         w.ids.override(Value{{"target", Value{{"binding", Value{{"generation", 2}}}}}});
       }},
      {"review changed between the two fetches",
       [](auto& w) {
         // The first row lets the fetch before the consume request pass unchanged. The second
         // alters the later fetch, where the timeout is 6 and no longer the proposed 5.
         w.faults(Value::array(
             {Value{{"route", "revision"}},
              Value{{"route", "revision"}, {"record", Value{{"proposal", {{"timeout_seconds", 6}}}}}}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CommandWorld w;
    c.arrange(w);
    auto answer = w.execute();
    ASSERT_TRUE(answer) << answer.error();
    const Value& r = *answer;
    EXPECT_EQ(r["code"], kUncertain) << r.dump();
    EXPECT_EQ(r["outcome"], "unknown");
    // Null even in the rows where the service did consume the grant: an id is given just for a
    // consumption that the run accepted and recorded.
    EXPECT_TRUE(r["consumption_id"].is_null());
    EXPECT_TRUE(r["exit_code"].is_null());
    EXPECT_TRUE(r["grant_id"].is_string());
    // The service counts the request in each row, also where it answered with status 500. That is
    // why the client may not treat the grant as unused.
    EXPECT_EQ(w.consumes(), 1u);
    auto journal = w.journal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->events.back().data.phase, j::Phase::finished);
    EXPECT_EQ(journal->events.back().data.outcome, j::Outcome::unknown);
    // Received, consume_pending and finished. There is no consumption event, and so no sign of a
    // dispatch.
    EXPECT_EQ(journal->events.size(), 3u);
    EXPECT_EQ(w.broker.size(), 0u);
  }
}

// The service takes the consume request on a kept-alive connection and closes it unanswered:
// the request is not sent again (a second one would meet a consumed grant) and the run is settled
// as uncertain.
TEST(CommandExecute, AConsumeRequestWhoseConnectionDiesUnansweredLeavesOnce) {
  CommandWorld w;
  w.faults(Value::array({Value{{"route", "consume"}, {"drop", true}}}));
  auto answer = w.execute();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["code"], kUncertain) << answer->dump();
  EXPECT_EQ((*answer)["outcome"], "unknown");
  EXPECT_TRUE((*answer)["consumption_id"].is_null());
  std::vector<Value> sent;
  // Goes through the service's own log of requests, so a repeat made inside the HTTP library would
  // show up too.
  for (const auto& entry : w.ids.service.log())
    if (entry["url"].get<std::string>().ends_with("/consume")) sent.push_back(entry);
  ASSERT_EQ(sent.size(), 1u);
  // Makes sure the request was not the first on its connection. On a fresh connection the test
  // could pass without meeting the case it is for.
  EXPECT_GT(sent[0]["connection_request"].get<int>(), 1);  // the case libcurl would re-send
  auto journal = w.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->events.back().data.outcome, j::Outcome::unknown);
}

// The same cancel as during the grant request, with another result: the request has left, so the
// run is settled as unknown and not refused.
TEST(CommandExecute, ACancelWhileTheConsumeRequestIsInFlightIsSettled) {
  CommandWorld w;
  w.hold("consume");
  auto canceller = w.cancel_while_held();
  auto answer = w.execute();
  canceller.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["code"], kUncertain);
  EXPECT_TRUE((*answer)["consumption_id"].is_null());
  auto journal = w.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->events.back().data.outcome, j::Outcome::unknown);
}

TEST(CommandExecute, APolicyWithdrawnWhileTheConsumeRequestIsInFlightIsSettled) {
  CommandWorld w;
  w.hold("consume");
  // The order matters: the policy is withdrawn while the answer is held and then released, so the
  // run meets the change when it checks again after consuming.
  std::thread withdraw([&] {
    w.wait_held();
    w.policy(Value{{"policy_status", "missing"}});
    w.release();
  });
  auto answer = w.execute();
  withdraw.join();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["code"], kUncertain) << answer->dump();
  EXPECT_TRUE((*answer)["consumption_id"].is_null());
  auto journal = w.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->events.back().data.outcome, j::Outcome::unknown);
}

TEST(CommandExecute, AConsumptionThatCannotBeRecordedIsASentenceAfterSending) {
  CommandWorld w;
  // The first rename commits consume_pending and passes. The second, which should record the
  // consumption, fails.
  w.faulty.fail(core::FileCall::rename, 2, EIO);
  w.files = &w.faulty;
  auto answer = w.execute();
  // An error and not an uncertain answer, because the journal cannot be written and so cannot be
  // closed either. It stays at consume_pending, which still shows that the request may have left.
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error(), "Command journal commit failed.");
  EXPECT_EQ(w.consumes(), 1u);
  auto journal = w.journal();
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->events.back().data.phase, j::Phase::consume_pending);
}

TEST(CommandExecute, ARunnerSentenceIsAnUncertainDispatch) {
  CommandWorld w;
  // The executable the runner inspects again is not the protected one.
  test_support::write_file(w.data / "printf", "#!/bin/sh\n", 0755);
  // Calls the function directly, because w.execute() would build an environment of its own without
  // the changed inspection.
  auto env = w.env();
  env.execute.inspection = {.executable = w.data / "printf", .parents = {w.data.path()}};
  auto answer = b::terminal_command_execute(env, w.ids.env(), w.broker, "main", w.ids.origin(),
                                            w.ids.scope, w.selection);
  ASSERT_TRUE(answer) << answer.error();
  const Value& r = *answer;
  EXPECT_EQ(r["code"], "dispatch_outcome_uncertain") << r.dump();
  EXPECT_EQ(r["outcome"], "unknown");
  // The consumption was accepted and recorded before the dispatch, so its id is present here,
  // unlike after a failed consume request. What came of the command is unknown, so the fields
  // below are null.
  EXPECT_TRUE(r["consumption_id"].is_string());
  EXPECT_TRUE(r["exit_code"].is_null());
  EXPECT_TRUE(r["output_digest"].is_null());
  EXPECT_TRUE(r["public_output"].is_null());
}

TEST(CommandHistory, ListsTheRunAndRefusesWhenTheAccountChangesMidway) {
  CommandWorld w;
  // With no execution in progress a cancel finds no match, even for an operation id that is valid
  // and about to run.
  auto idle = b::terminal_command_cancel(w.command_env(), w.broker, "main", w.ids.origin(),
                                         w.ids.scope, w.selection.operation_id);
  ASSERT_FALSE(idle);
  EXPECT_EQ(idle.error(), b::kNoMatch);

  auto run = w.execute();
  ASSERT_TRUE(run) << run.error();
  auto listed = w.history();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["observations"].size(), 1u) << listed->dump();
  const Value& seen = (*listed)["observations"][0];
  // The grant id ties the listed observation to the run above; history reads it back from the
  // journal that run left.
  EXPECT_EQ(seen["binding"]["grant_id"], (*run)["grant_id"]);
  EXPECT_EQ(seen["outcome"], "succeeded");
  EXPECT_EQ(seen["exit_code"], 0);
  EXPECT_EQ((*listed)["integrity_errors"], 0);

  // Signed out while the history is being gathered: nothing of the old account is answered.
  w.ids.service.script({{"path", w.ids.scope_path() + "/sessions"}},
                       {{"status", 200}, {"body", R"({"sessions":[]})"}, {"head_delay_ms", 500}},
                       true);
  std::thread signing_out([&] {
    // 150 ms falls within the 500 ms by which the sessions answer is delayed, so the sign-out
    // happens while the history request is still open.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(w.ids.sign_out());
  });
  auto changed = w.history();
  signing_out.join();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "Account session changed during this request.");
}

TEST(CommandExecute, RefusalsBeforeAnyServiceCall) {
  CommandWorld w;
  // Taken after the world is built, as its setup has already made requests. The comparison at the
  // end covers both refusals.
  const auto requests = w.ids.service.log().size();
  auto wrong_window = w.execute("other");
  ASSERT_FALSE(wrong_window);
  EXPECT_EQ(wrong_window.error(), "Command execution requires the main window.");

  auto env = w.env();
  // Valid JSON without a single root, so the refusal is about missing roots and not about
  // unreadable text.
  env.command_roots = "{}";
  auto no_roots = b::terminal_command_execute(env, w.ids.env(), w.broker, "main", w.ids.origin(),
                                              w.ids.scope, w.selection);
  ASSERT_FALSE(no_roots);
  EXPECT_EQ(no_roots.error(), b::kRootsUnavailable);
  EXPECT_EQ(w.ids.service.log().size(), requests);
}

TEST(CommandExecute, ASecondExecutionOfTheSameOperationIsRefusedWhileTheFirstRuns) {
  CommandWorld w;
  w.hold("grant");
  // Starts as a failure, so a result that the thread never set cannot pass for a success.
  core::Result<Value> first = core::fail("not run");
  std::thread running([&] { first = w.execute(); });
  // Once the grant answer is held, the first run is known to have entered its operation in the
  // broker. Without the wait, either call could come first.
  w.wait_held();
  auto second = w.execute();
  // Released and joined before the first ASSERT, because leaving the test with a running thread
  // would end the whole program.
  w.release();
  running.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), b::kBusy);
  ASSERT_TRUE(first) << first.error();
  // The refused second call did not disturb the first, which runs on to its normal end.
  EXPECT_EQ((*first)["outcome"], "succeeded");
}

}  // namespace
