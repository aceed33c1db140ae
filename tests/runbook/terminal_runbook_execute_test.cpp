// The execute and cancel commands against the local service with the real client, a real
// device key and the real command broker: what is refused before any read, what is refused
// without touching the journal folders, the broker job key, and cancel in its phases.
#include <gtest/gtest.h>

#include <filesystem>

#include "../commands/journal_fixture.h"
#include "commands/terminal_command_journal.h"
#include "identity/identity_service.h"
#include "policy/canonical.h"
#include "runbook/terminal_runbook_broker.h"
#include "support/signer.h"
#include "support/temp_dir.h"
#include "granted_step.h"

namespace {

namespace rb = terminal_runbook_broker;
namespace broker = terminal_command_broker;
using core::json::Value;
using test_support::IdentityService;

// Held as a std::string because the refusal tables below store it beside other sentences and
// compare it with error().
const std::string kCatchAll(rb::kCatchAll);
// The letter a matters: the upper-case cases turn it into A, and an id made of digits alone would
// read the same in both forms.
const std::string kOperation = "0a000000-0000-4000-8000-000000000001";
// This id ends both the service path built by route() and the journal folder name in the history
// test. Its letters let that test try an upper-case form.
const std::string kGrant = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";

// An enrolled device without a session, ready to execute.
struct Execution : granted_step::Executing {
  Execution() : Executing(test_support::Keys::memory, false) {}

  // Every digest is 64 characters long but repeats a different character, so two swapped members
  // would show up in a comparison. The device id comes from the fixture and the grant id is fixed;
  // a caller varies just the operation id.
  rb::Selection selection(std::string operation = kOperation) {
    rb::Selection out;
    out.operation_id = std::move(operation);
    out.device_id = device_id;
    out.grant_id = kGrant;
    out.command.source = {.runbook_id = "55555555-6666-4777-8888-999999999999",
                          .runbook_revision = 3,
                          .manifest_digest = std::string(64, '1'),
                          .plan_id = "plan-1",
                          .plan_digest = std::string(64, '2'),
                          .step_id = "step-1",
                          .step_digest = std::string(64, '3'),
                          .command_index = 0,
                          .source_command_digest = std::string(64, '4')};
    out.command.proposal_id = "44444444-5555-4666-8777-888888888888";
    out.command.review_digest = std::string(64, 'b');
    out.command.authority_digest = std::string(64, 'f');
    return out;
  }

  // Runs against the fixture's own broker, commands, so a lease that a test takes there is seen by
  // the execution.
  core::Result<Value> execute(const rb::Selection& chosen, std::string_view window = "main") {
    return rb::terminal_runbook_execute(env(), commands, window, s.origin(), s.scope, chosen);
  }
  // The origin is a parameter here, unlike in execute(), so that a test can spell the same origin
  // in two ways.
  core::Result<Value> cancel(std::string_view operation, std::string_view origin,
                             std::string_view window = "main") {
    return rb::terminal_runbook_cancel(*s.client, nullptr, commands, window, origin, s.scope,
                                       operation);
  }
  // Path of the grant record. Tests append "/request" and "/consume" to it to prove that those
  // later steps were never reached.
  std::string route() const { return s.scope_path() + "/runbook-command-grants/" + kGrant; }
};

TEST(RunbookExecute, RefusalsBeforeAnyServiceRead) {
  Execution e;
  // Taken after the fixture is built, so that requests made during its setup do not count.
  const std::size_t before = e.s.service.log().size();
  struct Case {
    const char* name;
    rb::Selection selection;
    std::string window;
  } cases[] = {
      {"another window", e.selection(), "other"},
      {"upper-case operation id", e.selection("0A000000-0000-4000-8000-000000000001"), "main"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = e.execute(c.selection, c.window);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCatchAll);
  }
  // Comparing the size of the whole log catches a request to any path, not just to the grant
  // route.
  EXPECT_EQ(e.s.service.log().size(), before);
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "data"));
}

// The service answers with a well-formed record in the wrong state. One read is expected, then a
// refusal that leaves neither a grant folder nor a broker job behind.
TEST(RunbookExecute, AConsumedGrantRecordIsRefusedAndNothingIsJournalled) {
  Execution e;
  Value record = Value::object();
  record["schema_version"] = 1;
  record["kind"] = "terminal_runbook_grant_view";
  record["tenant_id"] = e.s.scope.tenant_id;
  record["workspace_id"] = e.s.scope.workspace_id;
  record["actor_id"] = "u-ada";
  // Left empty on purpose of the order of checks: the expected reason is "record_state", so the
  // state is judged before the packet's contents.
  record["packet"] = Value::object();
  record["state"] = "consumed";
  record["consumption_id"] = "88888888-9999-4aaa-8bbb-cccccccccccc";
  record["process_outcome"] = "unobserved";
  record["dispatch_authorized"] = false;
  // Pairs a request to match with the answer to give. The body is JSON text, not a nested value,
  // because it is served as the response's bytes.
  e.s.service.script(Value{{"method", "GET"}, {"path", e.route()}},
                     Value{{"status", 200},
                           {"headers", Value::array({Value::array({"Content-Type", "application/json"})})},
                           {"body", core::json::write(record)}});
  auto refused = e.execute(e.selection());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kCatchAll);
  // The error itself is the general sentence; the separate reason code shows which check refused.
  EXPECT_EQ(rb::last_refusal(), "record_state");
  // Exactly one read: the refused record is not fetched again.
  EXPECT_EQ(e.s.service.requests(e.route()).size(), 1u);
  EXPECT_TRUE(e.s.service.requests(e.route() + "/request").empty());
  EXPECT_TRUE(e.s.service.requests(e.route() + "/consume").empty());
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "data/runbook-command-grants-v1"));
  // The job left the broker with the command.
  EXPECT_EQ(e.commands.size(), 0u);
}

TEST(RunbookExecute, TheSameOperationIdTwiceMeetsTheBrokerJob) {
  Execution e;
  // Derived from the origin, scope, user and operation id. It has to equal the key that execute()
  // works out for itself, or the lease below would not block it.
  const auto key = rb::source_job_key(e.s.origin(), e.s.scope, "u-ada", kOperation);
  ASSERT_TRUE(key);
  // The lease has to stay alive across the execute() call, since the job leaves the broker when
  // its lease goes.
  auto lease = e.commands.start(*key);
  ASSERT_TRUE(lease);
  auto busy = e.execute(e.selection());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), broker::kBusy);
  // Not even the grant record is read, so the busy answer comes before that request.
  EXPECT_TRUE(e.s.service.requests(e.route()).empty());
}

TEST(RunbookCancel, RaisesTheFlagOfTheMatchingExecutionOnly) {
  Execution e;
  const auto key = rb::source_job_key(e.s.origin(), e.s.scope, "u-ada", kOperation);
  ASSERT_TRUE(key);
  {
    // Lives in an inner block so that the closing brace ends the job, which the last cancel of
    // this test relies on.
    auto lease = e.commands.start(*key);
    ASSERT_TRUE(lease);
    // Twice, once with a trailing slash on the origin: the same job, both reported.
    for (const std::string& origin : {e.s.origin(), e.s.origin() + "/"}) {
      auto report = e.cancel(kOperation, origin);
      ASSERT_TRUE(report) << report.error();
      // Compared as text, which fixes the member order as well as the values. The report says a
      // cancel was requested and claims no rollback.
      EXPECT_EQ(core::json::write(*report),
                R"({"schema_version":1,"kind":"terminal_runbook_cancel_report","operation_id":")" +
                    kOperation + R"(","cancel_requested":true,"rollback_claimed":false})");
    }
    // The flag is read through the lease, so the cancel reached this very job and not merely a job
    // with an equal report.
    EXPECT_TRUE(lease->cancel()->load());

    // The first two cases fail on their form and get the general sentence. The third is a valid id
    // that differs in its last digit, so it passes the form checks and finds no job.
    struct Case {
      const char* name;
      std::string operation;
      std::string window;
      std::string sentence;
    } cases[] = {
        {"another window", kOperation, "other", kCatchAll},
        {"upper-case id", "0A000000-0000-4000-8000-000000000001", "main", kCatchAll},
        {"another operation", "0a000000-0000-4000-8000-000000000002", "main",
         std::string(broker::kNoMatch)},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto refused = e.cancel(c.operation, e.s.origin(), c.window);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), c.sentence);
    }

    // The identity read is bounded: an answer over 65,536 bytes is refused.
    e.s.service.script(Value{{"method", "GET"}, {"path", "/api/auth/me"}},
                       Value{{"status", 200},
                             {"headers", Value::array({Value::array({"Content-Type", "application/json"})})},
                             {"body", Value{{"fill", 65'537}, {"byte", " "}}}},
                       true);
    // The scripted body is 65,537 bytes, one over the limit. The lease is still held, so without
    // the bound this call would succeed as the earlier ones did.
    auto bounded = e.cancel(kOperation, e.s.origin());
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error(), "Terminal metadata response exceeds memory limit.");
  }
  // Finished a moment ago: the job left with its lease.
  auto gone = e.cancel(kOperation, e.s.origin());
  // The same id and origin succeeded while the lease was held. Getting the no-match sentence also
  // shows that the oversized identity answer is no longer being served.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), broker::kNoMatch);
}

// The service's grant record of the selection's grant, issued to this device and user.
Value grant_record(Execution& e, const rb::Selection& chosen, std::string state,
                   orvex_terminal_policy::runbook_grants::Grant* out = nullptr) {
  // Starts from the journal fixture's grant and overwrites the members that tie it to a tenant,
  // workspace, device, grant and source, so that it agrees with the selection.
  auto g = journal_fixture::runbook_grant();
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.revision = 1;
  g.tenant_id = e.s.scope.tenant_id;
  g.workspace_id = e.s.scope.workspace_id;
  g.device_id = chosen.device_id;
  g.grant_id = chosen.grant_id;
  g.source = chosen.command.source;
  // Copied out after the overwrites, so a caller can open a journal under exactly the grant that
  // the record carries.
  if (out) *out = g;
  // Payload and digest are both derived from this one value. Building them from separate copies
  // could make the packet disagree with itself.
  const Value grant_json = g.to_json();
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_grant_view";
  r["tenant_id"] = e.s.scope.tenant_id;
  r["workspace_id"] = e.s.scope.workspace_id;
  r["actor_id"] = "u-ada";
  r["packet"] = Value{
      {"envelope",
       {{"key_id", "grant-key:1"},
        {"payload", *orvex_terminal_policy::canonical::canonical(grant_json)},
        {"signature", std::string(128, 'd')}}},
      {"trust", {{"key_id", "grant-root-1"}, {"payload", "{}"}, {"signature", "t"}}},
      {"digest", *orvex_terminal_policy::canonical::digest(grant_json)}};
  // Consumption id and process outcome move together with the state: "consumed" fills both, while
  // a state such as "revoked" leaves both null.
  const bool consumed = state == "consumed";
  r["state"] = state;
  r["consumption_id"] = consumed ? Value(journal_fixture::kConsumptionId) : Value(nullptr);
  r["process_outcome"] = consumed ? Value("unobserved") : Value(nullptr);
  r["dispatch_authorized"] = false;
  return r;
}

// Called before each view that is expected to read the record.
void serve(Execution& e, const std::string& path, const Value& body) {
  e.s.service.script(
      Value{{"method", "GET"}, {"path", path}},
      Value{{"status", 200},
            {"headers", Value::array({Value::array({"Content-Type", "application/json"})})},
            {"body", core::json::write(body)}});
}

TEST(RunbookHistory, ServiceRecordAloneThenTheRetainedJournal) {
  Execution e;
  const rb::Selection chosen = e.selection();
  const rb::HistorySelection history{chosen.device_id, chosen.grant_id, chosen.command};
  // Both views use the same arguments, so a difference between their results comes from the
  // journal written in between.
  const auto view = [&] {
    return rb::terminal_runbook_history(*e.s.client, nullptr, e.s.runtime, e.tmp / "data", "main",
                                        e.s.origin(), e.s.scope, history);
  };
  orvex_terminal_policy::runbook_grants::Grant grant;
  const Value record = grant_record(e, chosen, "revoked", &grant);
  serve(e, e.route(), record);

  // Never executed here: the service members and nothing local; nothing is created.
  auto first = view();
  ASSERT_TRUE(first) << first.error() << " " << rb::last_refusal();
  EXPECT_EQ((*first)["kind"], "terminal_runbook_local_history_view");
  EXPECT_EQ((*first)["server_state"], "revoked");
  EXPECT_TRUE((*first)["server_consumption_id"].is_null());
  EXPECT_TRUE((*first)["observation"].is_null());
  EXPECT_TRUE((*first)["process_proof"].is_null());
  EXPECT_EQ((*first)["grant_digest"], record["packet"]["digest"]);
  for (const char* k : {"dispatch_authorized", "retry_authorized", "server_outcome_attested"})
    EXPECT_EQ((*first)[k], false);
  // The fixed member count makes an added or dropped member fail here even when the named ones
  // still match.
  EXPECT_EQ(first->size(), 19u);
  EXPECT_FALSE(std::filesystem::exists(e.tmp / "data"));

  // A journal left at "consume_pending" in the step's folder: observed, no proof, no request view.
  const auto ns = rb::journal_namespace(e.s.origin(), e.s.scope, "u-ada");
  ASSERT_TRUE(ns);
  // Has to match the folder that the history call works out from origin, scope, user and grant id;
  // otherwise the second view would find no journal.
  const std::string folder =
      e.tmp / ("data/runbook-command-grants-v1/journals/" + *ns + "/" + chosen.grant_id);
  // Creates the levels above the journal folder and leaves the last one to open_runbook.
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  for (auto p = std::filesystem::path(folder).parent_path(); p != std::filesystem::path(e.tmp.path());
       p = p.parent_path()) {
    // New directories get their mode from the process umask. This leaves owner access alone on the
    // four levels from the namespace folder up to data, stopping before the temporary directory
    // itself.
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // Read back from the served record, so the journal is opened under the same digest and envelope
  // that the service returns.
  const auto packet = orvex_terminal_policy::grants::GrantPacket::read(record["packet"]);
  ASSERT_TRUE(packet);
  {
    auto journal = terminal_command_journal::Journal::open_runbook(
        folder,
        {.grant = grant, .digest = packet->digest, .envelope = packet->envelope,
         .device_key = std::string(64, '7')},
        grant.issued_at - 5, grant.issued_at + 1);
    ASSERT_TRUE(journal) << journal.error();
    // Consumption is begun and never completed, which leaves the phase at "consume_pending". The
    // block then closes the journal before the second view reads the folder.
    ASSERT_TRUE(journal->begin_consumption(journal_fixture::kRequestId, std::string(64, '9'),
                                           grant.issued_at + 2));
  }
  serve(e, e.route(), record);
  auto second = view();
  ASSERT_TRUE(second) << second.error() << " " << rb::last_refusal();
  EXPECT_EQ((*second)["observation"]["phase"], "consume_pending");
  EXPECT_TRUE((*second)["process_proof"].is_null());
  EXPECT_TRUE(e.s.service.requests(e.route() + "/request").empty());

  // Refused before any request: another window, an upper-case grant id.
  const std::size_t before = e.s.service.log().size();
  rb::HistorySelection upper = history;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF. Digits and hyphens pass through unchanged.
  for (char& ch : upper.grant_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Each pair has one wrong part: a bad window with the good selection, then the good window with
  // the upper-case grant id.
  for (const auto& [window, chosen_history] :
       {std::pair<std::string, rb::HistorySelection>{"other", history}, {"main", upper}}) {
    auto refused = rb::terminal_runbook_history(*e.s.client, nullptr, e.s.runtime, e.tmp / "data",
                                                window, e.s.origin(), e.s.scope, chosen_history);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCatchAll);
  }
  EXPECT_EQ(e.s.service.log().size(), before);
}

}  // namespace
