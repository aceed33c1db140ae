// The request actions of terminal_context over the real request owner: review into the one
// retained request, cancel, acknowledge in the (scripted) native dialog with the consent
// recorded by the local service (which checks the device signature itself), read and revoke,
// and the completed-result read before any diagnosis exists.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "core/clock.h"
#include "terminal_ipc/ipc_service.h"
#include "platform/dialogs.h"
#include "support/keyring.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_keys.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/context_request_review.h"
#include "assistant/ipc/context_policy_ipc.h"
#include "assistant/ipc/context_proposal_ipc.h"
#include "assistant/ipc/context_result_ipc.h"
#include "policy_sync/terminal_distribution.h"
#include "support/signer.h"

namespace {

using core::json::Value;
using terminal::ipc::ContextAction;
namespace ipc = terminal::ipc;
namespace ownership = terminal::context_request_ownership;
namespace cr = terminal::context_response;
namespace cc = terminal::context_provider_consent;

// prepared_context() must name this provider, this model and generation 4 exactly as they stand
// here, since the service is loaded with this registry in SetUp.
const Value kRegistry = Value::parse(R"({"generation":4,"providers":[
  {"schema_version":1,"provider_id":"workspace-ollama","kind":"ollama","label":"Workspace model",
   "endpoint":"http://127.0.0.1:11434/v1",
   "models":[{"model_id":"qwen2.5:14b-instruct","upstream":"http://127.0.0.1:11434/v1",
              "capabilities":{"json":true,"tools":false,"stream":true}}]}]})");

// Drives one request through its stages: pin, compile, prepare, review, acknowledge, and then
// consent, policy, result or proposal. The ticket from the review ties the later steps together,
// and the owner in `reviews` holds the request between calls.
class ContextRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING();
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    auto services = std::make_shared<platform::ApplicationServices>();
    // A suffix of its own keeps the keys of this fixture apart from those of other fixtures that
    // share the service's app id.
    services->identifier = s.env().app_id + ".request";
    services->data_folder = [this]() -> core::Result<std::filesystem::path> {
      return std::filesystem::path(data.path());
    };
    services->dialogs = dialogs;
    services->runtime = [this]() -> core::Runtime& { return s.runtime; };
    app = platform::ApplicationHandle(services);
    // Has to happen before a test prepares a context, because preparing refers to the provider and
    // registry generation set here.
    s.service->call("POST", "/__control/providers", Value{{"registry", kRegistry}});
  }
  void TearDown() override {
    // The account is known once prepared_context() has pinned its document. Before that there is
    // no name to remove a key by.
    if (!account.empty())
      (void)platform::default_credential_store().remove(
          {app.application_identifier() + std::string(terminal::capture_keys::kServiceSuffix),
           account});
  }

  ipc::ContextEnv env() {
    // Built anew for each action, but it points to the fixture's one owner and clock. That is why
    // a request reviewed in one call can be acknowledged or cancelled in the next.
    return {.app = app, .authority = s.context(), .reviews = &reviews, .clock = clock};
  }
  core::Result<Value> run(const Value& a) {
    auto action = ContextAction::read(a);
    EXPECT_TRUE(action.has_value()) << (action ? "" : action.error());
    return ipc::terminal_context(env(), platform::CallingWindow("main"), reference, *action);
  }
  // On failure it reports the sentence and returns a null value, so callers that go on to read
  // fields must allow for that.
  Value ok(const Value& a) {
    auto answer = run(a);
    EXPECT_TRUE(answer.has_value()) << a.dump().substr(0, 120) << ": "
                                    << (answer ? "" : answer.error());
    return answer.value_or(Value());
  }

  // A pinned document compiled into a context and bound to the registry's provider.
  std::string prepared_context() {
    const std::string path = data.path() + "/make.log";
    // The first and third lines hold the texts that completed() cites. The second holds the
    // password that must not show up in a review payload.
    std::ofstream(path) << "gcc: error: main.c: No such file\npassword=hunter2\nmake: *** Error 1\n";
    dialogs->push_open(platform::DialogItem::local(path));
    const Value pinned = ok(Value{{"kind", "import_document"}, {"document_kind", "file"}});
    // A failed import leaves no object to read from. The empty id returned here is what the tests'
    // ASSERT_FALSE on the context id catches.
    if (!pinned.is_object()) return {};
    const auto& b = pinned["binding"];
    // Worked out before compiling, so TearDown can remove the key even when one of the later steps
    // fails.
    account = terminal::capture_keys::account(
                  terminal::capture_keys::ScopeNames{b["origin"].get_ref<const std::string&>(),
                                                     b["owner_id"].get_ref<const std::string&>(),
                                                     b["tenant_id"].get_ref<const std::string&>(),
                                                     b["workspace_id"].get_ref<const std::string&>()})
                  .value();
    const Value compiled = ok(Value{
        {"kind", "compile"},
        {"request",
         {{"sources", Value::array({Value{{"document_id", pinned["document"]["document_id"]},
                                          {"first_line", 1},
                                          {"last_line", 3}}})},
          {"byte_budget", 65536},
          {"token_allowance", 65536}}}});
    // Kept as well as the returned id, so that a test can try to review the context that has no
    // destination.
    compiled_id = compiled["preview"]["context_id"];
    // Binds the compiled context to a destination. The id that the review needs comes from this
    // answer and not from the compile.
    const Value prepared = ok(Value{{"kind", "prepare_inference"},
                                    {"request",
                                     {{"context_id", compiled["preview"]["context_id"]},
                                      {"provider_id", "workspace-ollama"},
                                      {"model_id", "qwen2.5:14b-instruct"},
                                      {"capability", "json"},
                                      {"registry_generation", 4}}}});
    return prepared["preview"]["context_id"];
  }
  // Each review puts a new request in the single retained place, so a ticket from an earlier
  // review stops working once this is called again.
  Value review(const std::string& context_id,
               std::string question = "Why did the last command fail?") {
    return ok(Value{{"kind", "review_inference"},
                    {"request", {{"context_id", context_id}, {"question", question}}}});
  }
  Value with_ticket(std::string_view kind, const Value& ticket) {
    return Value{{"kind", kind}, {"ticket", ticket}};
  }
  // Asks the authorities for the full binding of this device and session, which the owner, the
  // decoder and the attempt in completed() are all given.
  terminal::Binding binding() {
    return s.context()
        .authorities
        .local_recording_authority(reference.origin, reference.scope.tenant_id,
                                   reference.scope.workspace_id, reference.device_id,
                                   reference.session_id)
        .value();
  }
  // Reviewed and acknowledged, then completed through the test seam the way the live send
  // completes it: the answer bound to the reviewed request, the attempt completed, its fence kept.
  Value completed(const std::string& context_id,
                  const std::function<void(cr::BoundDiagnosisCandidate&)>& change = {}) {
    // Completing starts with a review and an acknowledgement of its own, so it can be called
    // repeatedly and replaces whatever was retained before.
    const Value ticket = review(context_id)["ticket"];
    dialogs->push_message(true);
    const Value recorded = ok(with_ticket("acknowledge_inference_review", ticket));
    EXPECT_EQ(recorded["state"], "recorded") << recorded;
    // The id can be null, as in a cancelled answer, and converting null to a string would throw.
    // The kept value is what consume() later sends.
    consent_id = recorded.contains("consent_id") && recorded["consent_id"].is_string()
                     ? std::string(recorded["consent_id"])
                     : "";
    const auto t = ownership::ReviewTicket::read(ticket).value();
    const terminal::Binding b = binding();
    // The callback returns a copy of the retained request, so its preview, review and runtime can
    // be used after with_original() has returned.
    auto original =
        reviews.with_original(b, t,
                              [](const ownership::NativeReviewedRequest& o,
                                 const cc::ConsentProof&) -> core::Result<ownership::NativeReviewedRequest> {
                                return o;
                              })
            .value();
    // Both quotes occur in the pinned log: "No such file" in its first line and "Error 1" in its
    // third.
    auto quote = [](std::string_view text) {
      return Value::array({Value{{"source_id", "source:1"}, {"quote", text}}});
    };
    const Value answer{
        {"schema_version", 1},
        {"findings", Value::array({Value{{"summary", "main.c is missing"},
                                         {"citations", quote("No such file")}}})},
        {"proposal_draft", Value{{"literal", "ORVEX_REVIEW_READY"},
                                 {"rationale", "confirm the build stopped"},
                                 {"citations", quote("Error 1")}}}};
    // The model's answer is JSON carried as a string inside the message content, so it is
    // serialised once on its own and again with the surrounding completion.
    const Value body{
        {"id", "chatcmpl-1"},
        {"object", "chat.completion"},
        {"model", "qwen2.5:14b-instruct"},
        {"choices",
         Value::array({Value{{"index", 0},
                             {"message", {{"role", "assistant"}, {"content", core::json::write(answer)}}},
                             {"finish_reason", "stop"}}})}};
    auto input = cr::ResponseInput::completion(core::secret_string(core::json::write(body)));
    // Decodes against the same binding, preview, review and generation that the request was made
    // with, so the candidate belongs to this request and no other.
    auto candidate = cr::decode(b, original.preview, original.review,
                                original.runtime.generation(), input);
    EXPECT_TRUE(candidate.has_value()) << candidate.error();
    // The attempt is begun and completed on the original runtime, as a send would do, before the
    // result is stored. Completing takes the attempt as an rvalue, so it is used up here.
    auto attempt = original.runtime.begin(b, original.runtime.review_id()).value();
    EXPECT_TRUE(std::move(attempt).complete(b).has_value());
    candidate->runtime_generation = original.runtime.generation();
    candidate->source_check_state = cr::kRechecked;
    // Runs after all the standard fields are set, so a test case can override any of them before
    // the candidate is moved into the owner.
    if (change) change(*candidate);
    // The fence comes from the same runtime as the completed attempt, which keeps candidate,
    // preview and fence of one request together.
    EXPECT_TRUE(reviews
                    .store_result_for_test({.candidate = std::move(*candidate),
                                            .preview = original.preview,
                                            .fence = original.runtime.delivery_fence()})
                    .has_value());
    return ticket;
  }
  // What the live send leaves behind: the service holds the consent as consumed.
  void consume() {
    // Works on the consent of the latest completed() call, so it must come after that call.
    s.service->call("POST", "/__control/consents", Value{{"consume", consent_id}});
  }
  // A published workspace policy, so the proposal can name it.
  void publish() {
    s.service->call("POST", "/__control/policy",
                    Value{{"now", static_cast<std::uint64_t>(std::time(nullptr))},
                          {"tenant_id", reference.scope.tenant_id},
                          {"workspace_id", reference.scope.workspace_id},
                          {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
  }
  // A published policy, the service's clock in step with ours, the session's accepted target
  // named for the consent's authority, and the development root trusted.
  struct PolicyWorld {
    explicit PolicyWorld(ContextRequest& t) {
      // One reading of the time serves both as the service's policy clock and as the target's
      // creation time, so the two agree.
      const auto now = static_cast<std::uint64_t>(std::time(nullptr));
      t.s.service->call("POST", "/__control/policy",
                        Value{{"now", now},
                              {"tenant_id", t.reference.scope.tenant_id},
                              {"workspace_id", t.reference.scope.workspace_id},
                              {"publish", {{"policy_source", "permit(principal, action, resource);"}}}});
      // The session target record in the full form the device reads it in.
      t.s.override({{"target", {{"binding", {{"schema_version", 1}, {"created_at", now}}}}}});
      const std::string target_route = t.reference.scope.path().value() + "/sessions/" +
                                       t.reference.session_id + "/target";
      // Reads the target back after the override above, so that the very record the client
      // receives is the one registered for the consent's authority. With the two equal the policy
      // check can allow; a different record leads to a deny.
      const Value target =
          t.s.client->terminal_json(t.reference.origin, target_route, std::nullopt).value();
      t.s.service->call("POST", "/__control/consents",
                        Value{{"targets", {{t.reference.session_id, target["target"]}}}});
    }
    // The root text is a member, so its scope is that of the PolicyWorld object. Tests keep the
    // object in a named local until their checks are done. As a member initialiser it also runs
    // before the constructor's body.
    terminal_distribution::ScopedRootText roots{
        R"({"root-1":")" + test_support::TestKey("root-1").public_hex() + "\"}"};
  };
  // Stops at the acknowledgement and does not set consent_id. A test that needs the id reads it
  // back with read_inference_consent.
  Value acknowledged(const std::string& context_id) {
    const Value ticket = review(context_id)["ticket"];
    dialogs->push_message(true);
    const Value recorded = ok(with_ticket("acknowledge_inference_review", ticket));
    EXPECT_EQ(recorded["state"], "recorded") << recorded;
    return ticket;
  }
  // Holds only what the person selects. The proposed literal is not passed in; it has to come from
  // the retained diagnosis. The proposal id is fixed, so two calls with one ticket send identical
  // actions.
  static Value proposal(const Value& ticket) {
    return Value{{"kind", "prepare_inference_proposal"},
                 {"ticket", ticket},
                 {"selection",
                  {{"proposal_id", "00000000-0000-4000-8000-0000000000f1"},
                   {"timeout_seconds", 30},
                   {"output_limit_bytes", 4096}}}};
  }

  // Stands first and is therefore destroyed last, after the owner and the application handle that
  // use its runtime and session.
  test_support::IpcService s;
  test_support::TempDir data;
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  platform::ApplicationHandle app;
  // The attempts' deadlines and the owner's expiry run on this clock.
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  // Must follow the clock, since members are initialised in the order of declaration and this one
  // takes the clock.
  terminal::context_request_ownership::NativeRequestReviews reviews{clock};
  ipc::SessionReference reference;
  std::string account;
  std::string compiled_id;  // the context before it was bound to a destination
  std::string consent_id;   // of the last acknowledgement
};

TEST_F(ContextRequest, ReviewRetainsOneExactRequestAndCancelReleasesIt) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value reviewed = review(context_id);
  std::vector<std::string> keys;
  // Compared as an ordered list, so the answer cannot gain, lose or move a field unnoticed.
  for (auto& [key, unused] : reviewed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"review", "ticket", "lifetime_seconds"}));
  EXPECT_EQ(reviewed["lifetime_seconds"], 120);
  const std::string payload = reviewed["review"]["payload"];
  EXPECT_NE(payload.find("Why did the last command fail?"), std::string::npos);
  // The question is in the payload but the password from the pinned log is not, so the text shown
  // for review is already free of it.
  EXPECT_EQ(payload.find("hunter2"), std::string::npos);
  const Value ticket = reviewed["ticket"];

  // Another generation or review id names nothing; the right ticket releases it once.
  Value other = ticket;
  other["generation"] = ticket["generation"].get<std::uint64_t>() + 1;
  // Cancel answers false for a ticket that matches nothing instead of failing. The sequence false,
  // true, false shows that the wrong generation left the request in place and that the right
  // ticket released it just once.
  EXPECT_EQ(ok(with_ticket("cancel_inference_review", other)), (Value{{"released", false}}));
  EXPECT_EQ(ok(with_ticket("cancel_inference_review", ticket)), (Value{{"released", true}}));
  EXPECT_EQ(ok(with_ticket("cancel_inference_review", ticket)), (Value{{"released", false}}));

  // A context without a destination: refused, and what was retained before is gone.
  const Value again = review(context_id);
  // Uses the id from before the destination was bound. Although this review is refused, the
  // request retained by the one before is given up too, which the cancel after it confirms.
  EXPECT_EQ(run(Value{{"kind", "review_inference"},
                      {"request", {{"context_id", compiled_id}, {"question", "why"}}}})
                .error(),
            "Save an AI destination before reviewing a request.");
  EXPECT_EQ(ok(with_ticket("cancel_inference_review", again["ticket"])),
            (Value{{"released", false}}));
}

TEST_F(ContextRequest, ReviewIsSingleFlight) {
  // The lease stays held until the end of the test, standing in for a review that is still
  // running.
  auto held = ipc::request_review::RequestReviewLease::acquire();
  ASSERT_TRUE(held.has_value());
  // This context id does not exist, but the answer is about the running review, so the guard is
  // taken before the context is loaded.
  auto refused = run(Value{{"kind", "review_inference"},
                           {"request", {{"context_id", std::string(64, 'a')}, {"question", "why"}}}});
  EXPECT_EQ(refused.error(), "A local request review is already running.");
}

TEST_F(ContextRequest, AcknowledgeRecordsASignedConsentThatCanBeReadAndRevoked) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  Value ticket = review(context_id)["ticket"];

  // Cancel in the dialog: the request is gone.
  dialogs->push_message(false);
  const Value cancelled = ok(with_ticket("acknowledge_inference_review", ticket));
  // A cancelled dialog is an ordinary answer and not an error. The whole object is compared, which
  // pins the null consent fields and both flags at false.
  EXPECT_EQ(cancelled, (Value{{"review_id", ticket["review_id"]},
                              {"generation", ticket["generation"]},
                              {"state", "cancelled"},
                              {"consent_id", nullptr},
                              {"expires_at", nullptr},
                              {"egress_authorized", false},
                              {"upstream_verified", false}}));
  EXPECT_FALSE(run(with_ticket("read_inference_consent", ticket)).has_value());

  // The cancel dropped the first request, so a second acknowledgement needs a new review and its
  // new ticket.
  ticket = review(context_id)["ticket"];
  dialogs->push_message(true);
  const Value recorded = ok(with_ticket("acknowledge_inference_review", ticket));
  EXPECT_EQ(recorded["state"], "recorded") << recorded;
  const auto shown = dialogs->requests();
  // The list also holds the file chooser and the cancelled question, so the dialog of this
  // acknowledgement is the last entry.
  auto* ask = std::get_if<platform::MessageDialogRequest>(&shown.back());
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->title, "Acknowledge AI request");
  EXPECT_EQ(ask->ok_label, "Acknowledge");
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(ask->text.rfind("Acknowledge this exact request?", 0), 0u) << ask->text;
  const Value checks = s.service->call("GET", "/__control/consents", std::nullopt);
  ASSERT_FALSE(checks["checks"].empty());
  // The service keeps the outcome of its own signature checks. Looking at the last one shows that
  // the consent was accepted on its signature and not merely stored.
  EXPECT_EQ(checks["checks"].back()["ok"], true);

  EXPECT_EQ(ok(with_ticket("read_inference_consent", ticket))["state"], "recorded");
  // The service cannot be reached: the answer is "uncertain", never an error.
  s.script({{"prefix", reference.scope.path().value() + "/providers/consents/"}},
           {{"status", 200}, {"body", "{"}, {"break_after", 0}}, true);
  const Value uncertain = ok(with_ticket("read_inference_consent", ticket));
  EXPECT_EQ(uncertain["state"], "uncertain");
  // The consent id is still given although the service's answer was cut, so it comes from what the
  // device retained at the acknowledgement.
  EXPECT_EQ(uncertain["consent_id"], recorded["consent_id"]);
  // The broken connection applied to the one read above. The revoke reaches the service, and the
  // read after it sees the new state.
  EXPECT_EQ(ok(with_ticket("revoke_inference_consent", ticket))["state"], "revoked");
  EXPECT_EQ(ok(with_ticket("read_inference_consent", ticket))["state"], "revoked");

  // No diagnosis completed: the result read says so without further work.
  EXPECT_EQ(run(with_ticket("read_inference_result", ticket)).error(),
            "No completed diagnosis is retained.");
}

TEST_F(ContextRequest, RoleChangeWhileTheDialogIsOpenStopsBeforeSigning) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = review(context_id)["ticket"];
  // Runs while the dialog is open: the role drops to viewer and then the person accepts. The
  // permissions checked before the dialog are no longer true, so they have to be checked again
  // after it.
  dialogs->set_responder([this](const platform::ScriptedDialogs::Request&) {
    s.override({{"workspace", {{"role", "viewer"}}}});
    return platform::ScriptedDialogs::Answer(true);
  });
  EXPECT_EQ(run(with_ticket("acknowledge_inference_review", ticket)).error(),
            "Request account or permissions changed.");
  const Value consents = s.service->call("GET", "/__control/consents", std::nullopt);
  // The service holds no record, so the acknowledgement ended before a consent was stored there.
  EXPECT_TRUE(consents["records"].empty());
  // The request was dropped with the failed acknowledgement.
  EXPECT_EQ(ok(with_ticket("cancel_inference_review", ticket)), (Value{{"released", false}}));
}

TEST_F(ContextRequest, PolicyCheckOfTheAcknowledgedRequestAllowsOrDenies) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = review(context_id)["ticket"];
  // Before the acknowledgement there is nothing to check.
  EXPECT_FALSE(run(with_ticket("check_inference_policy", ticket)).has_value());
  dialogs->push_message(true);
  ASSERT_EQ(ok(with_ticket("acknowledge_inference_review", ticket))["state"], "recorded");

  PolicyWorld world(*this);
  // Counted before the first check is run. The zero expected below shows that acknowledging and
  // reading the consent do not ask for a policy decision themselves.
  const std::size_t posted = s.count(reference.scope.path().value() + "/providers/consents/" +
                                     std::string(ok(with_ticket("read_inference_consent", ticket))["consent_id"]) +
                                     "/policy");
  const Value allowed = ok(with_ticket("check_inference_policy", ticket));
  EXPECT_EQ(allowed["state"], "allow") << allowed;
  std::vector<std::string> keys;
  for (auto& [key, unused] : allowed.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"review_id", "generation", "consent_id", "state",
                                            "expires_at", "egress_authorized",
                                            "upstream_verified"}));
  EXPECT_EQ(posted, 0u);

  // The service's authority names no target for this session: "deny" is an answer.
  s.service->call("POST", "/__control/consents",
                  Value{{"targets", {{reference.session_id, {{"revision_id", "x"}}}}}});
  // The target registered for this session no longer equals the one the device reads, so the same
  // ticket that was allowed a moment ago is now denied. The consent itself has not changed.
  const Value denied = ok(with_ticket("check_inference_policy", ticket));
  EXPECT_EQ(denied["state"], "deny") << denied;
}

TEST_F(ContextRequest, ProposalOfACompletedDiagnosisIsSignedForTheServiceToVerify) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  // The order matters: the proposal needs a completed diagnosis, then its consent marked as
  // consumed at the service, then a published policy to refer to.
  const Value ticket = completed(context_id);
  consume();
  publish();
  const std::string scope = reference.scope.path().value();
  const std::size_t posts_before = s.service->requests(scope + "/proposal-requests").size();

  const Value answer = ok(proposal(ticket));
  std::vector<std::string> keys;
  for (auto& [key, unused] : answer.items()) keys.push_back(key);
  ASSERT_EQ(keys, (std::vector<std::string>{"request", "signature"})) << answer;
  const std::string signature = answer["signature"];
  // An Ed25519 signature has 64 bytes, or 512 bits. At 6 bits a character that takes 85.3, so 86
  // characters in base64 without padding.
  EXPECT_EQ(signature.size(), 86u);
  // The allowed set is the URL-safe alphabet, so '+', '/' and the padding sign '=' would all be
  // found here.
  EXPECT_EQ(signature.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(answer["request"]["kind"], "printf_proposal_request");
  EXPECT_EQ(answer["request"]["diagnosis"]["consent_id"], consent_id);
  // The literal was written by the diagnosis in completed(); the selection sent with the action
  // does not contain it.
  EXPECT_EQ(answer["request"]["selection"]["literal"], "ORVEX_REVIEW_READY");
  // Nothing was sent for the proposal; the service verifies the device signature itself.
  EXPECT_EQ(s.service->requests(scope + "/proposal-requests").size(), posts_before);
  // The test posts the answer itself, unchanged, since preparing a proposal does not send it.
  const auto accepted = s.client->terminal_json(reference.origin, scope + "/proposal-requests",
                                                answer);
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ((*accepted)["accepted"], true);

  // The diagnosis stays retained and the guard was released with the first's last worker,
  // before its answer came: a second preparation at once succeeds.
  auto again = run(proposal(ticket));
  ASSERT_TRUE(again.has_value()) << again.error();
  // Both preparations use the same ticket and the same proposal id, yet each gets a request id of
  // its own.
  EXPECT_NE((*again)["request"]["request_id"], answer["request"]["request_id"]);
}

TEST_F(ContextRequest, ProposalRefusalsAndWhatTheyLeaveRetained) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  publish();
  // Each row sets up one obstacle: `change` alters the diagnosis before it is stored, and `before`
  // alters the service or the disk after that.
  struct Case {
    const char* name;
    std::function<void(cr::BoundDiagnosisCandidate&)> change;  // of the completed answer
    std::function<void()> before;                              // of the preparation
    std::string_view sentence;
    bool retained;  // whether the completed request survives the refusal
  };
  // The first three refusals come from the state of the consent, session or requester and leave
  // the diagnosis retained, so another attempt is possible. The last two concern the diagnosis or
  // its sources, and the request is dropped.
  const Case cases[] = {
      {"consent still recorded", {}, [] {}, ipc::request_proposal::kNotConsumed, true},
      {"session target of another owner", {},
       [this] {
         consume();
         s.override({{"target", {{"binding", {{"owner_id", "someone-else"}}}}}});
       },
       ipc::request_proposal::kSessionChanged, true},
      {"requester became a viewer", {},
       [this] {
         consume();
         s.override({{"workspace", {{"role", "viewer"}}}});
       },
       ipc::request_proposal::kRequesterChanged, true},
      {"live candidate",
       [](cr::BoundDiagnosisCandidate& c) {
         c.schema_version = 2;
         c.copy_only_suggestions.emplace();
       },
       [this] {
         // Clears the foreign owner that an earlier row put on the session target, so this row
         // fails for its own reason.
         s.override({{"target", Value::object()}});
         consume();
       },
       "Copy-only live diagnosis cannot be staged.", false},
      {"evidence changed", {},
       [this] {
         consume();
         // Nothing brings the removed documents back, which is why this row stands last.
         std::filesystem::remove_all(data.path() + "/terminal-context-documents");
       },
       "An original diagnosis source is unavailable. Review a new context.", false},
  };
  for (const auto& c : cases) {
    // Completes a new request for each row, so what an earlier refusal kept or dropped has no
    // effect on this one.
    const Value ticket = completed(context_id, c.change);
    c.before();
    auto refused = run(proposal(ticket));
    // Restores the role before the next row, whose review and acknowledgement would otherwise run
    // as a viewer.
    s.override({{"workspace", Value::object()}});
    EXPECT_EQ(refused ? std::string("ok") : refused.error(), c.sentence) << c.name;
    EXPECT_EQ(reviews.retained_for_test(), c.retained) << c.name;
    if (!c.retained) {
      // Where the request was dropped, a repeat fails for lack of a diagnosis and no longer with
      // the row's own sentence.
      EXPECT_EQ(run(proposal(ticket)).error(), "No completed diagnosis is retained.") << c.name;
    }
  }
}

TEST_F(ContextRequest, ProposalSelectionAndGuardComeBeforeAnyWork) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = review(context_id)["ticket"];
  // No completed diagnosis: the owner says so before the guard is looked at.
  auto held = ipc::request_proposal::acquire_lease();
  ASSERT_TRUE(held.has_value());
  // The guard is held and the diagnosis is missing at the same time, so the sentence shows which
  // of the two is looked at first. The next call has a completed diagnosis and gets as far as the
  // guard.
  EXPECT_EQ(run(proposal(ticket)).error(), "No completed diagnosis is retained.");
  const Value completed_ticket = completed(context_id);
  EXPECT_EQ(run(proposal(completed_ticket)).error(),
            "Another diagnostic preparation is still finishing.");
  // A copy of the guard (as a worker holds one) keeps it after the first holder is gone.
  std::optional<ipc::request_common::FlightLease> clone(*held);
  // Assigning a failure destroys the first holder's lease. The copy still counts as a holder, so a
  // new acquire is refused until the copy is reset as well.
  held = core::fail("released");
  EXPECT_FALSE(ipc::request_proposal::acquire_lease().has_value());
  clone.reset();
  EXPECT_TRUE(ipc::request_proposal::acquire_lease().has_value());
}

// The service's enrolment of this device changes while the preparation checks the consumed
// consent: after the two authority checks passed, before the enrolled-device check. The
// preparation ends there, having asked nothing but GETs and nothing past the device list, and
// the completed diagnosis stays retained for a new attempt.
struct EnrolmentChange {
  const char* name;
  // A function and not a ready value, so that a row can generate its key when its test runs.
  std::function<Value()> change;  // the enrolment the service holds after the consent read
};

// GoogleTest finds this through the parameter's namespace and prints the row's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const EnrolmentChange& c, std::ostream* os) { *os << c.name; }

class ProposalEnrolment : public ContextRequest,
                          public ::testing::WithParamInterface<EnrolmentChange> {};

TEST_P(ProposalEnrolment, EndsWithTheEnrolledKeySentenceAndSendsNothingFurther) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = completed(context_id);
  consume();
  publish();
  // Arms the change to follow the consent read. The authority checks before that still see the old
  // enrolment, so the preparation gets as far as the device check that is under test.
  s.service->call("POST", "/__control/consents",
                  Value{{"enrolment_after_read", GetParam().change()}});
  // Taken after all the setup calls, so the entries from here on belong to the preparation.
  const std::size_t before = s.service->log().size();

  auto refused = run(proposal(ticket));
  ASSERT_FALSE(refused.has_value()) << refused->dump();
  EXPECT_EQ(refused.error(), "Original enrolled device key changed.");

  const Value log = s.service->log();
  ASSERT_GT(log.size(), before);
  const std::string scope = reference.scope.path().value();
  std::size_t device_lists = 0, consent_reads = 0;
  for (std::size_t i = before; i < log.size(); ++i) {
    const std::string url = log[i]["url"];
    // Checked for each entry, so a single POST anywhere in the preparation fails the test.
    EXPECT_EQ(log[i]["method"], "GET") << url;
    if (url == scope + "/devices") ++device_lists;
    if (url.rfind(scope + "/providers/consents/", 0) == 0) ++consent_reads;
  }
  // Two authority checks and the enrolled-device check read the list; the consent once.
  EXPECT_EQ(device_lists, 3u);
  EXPECT_EQ(consent_reads, 1u);
  // Nothing after the device list: no session target, policies, graph revisions or proposal.
  EXPECT_EQ(log[log.size() - 1]["url"], scope + "/devices");

  // The refusal gives up neither the diagnosis nor blocks a new attempt: the request is still
  // retained and the guard can be acquired again.
  EXPECT_TRUE(reviews.retained_for_test());
  EXPECT_TRUE(ipc::request_proposal::acquire_lease().has_value());
}

// The last argument makes each row's name part of its test name. GoogleTest needs such names to be
// unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Changes, ProposalEnrolment,
    ::testing::Values(
        EnrolmentChange{"AnotherKey",
                        [] {
                          auto other = core::ed25519::KeyPair::generate().value();
                          return Value{{"public_key", terminal_identity::public_key_text(other)}};
                        }},
        EnrolmentChange{"Revoked", [] { return Value{{"status", "revoked"}}; }},
        EnrolmentChange{"Removed", [] { return Value{{"removed", true}}; }}),
    [](const ::testing::TestParamInfo<EnrolmentChange>& change) { return change.param.name; });

// Tests the limit from both sides: 65,536 bytes of JSON are signed and one byte more is refused.
TEST(ProposalSigning, CanonicalBoundAndSignature) {
  auto key = core::ed25519::KeyPair::generate().value();
  // {"a":"…"} is 8 bytes of frame around the text.
  for (const std::size_t total : {std::size_t{65'536}, std::size_t{65'537}}) {
    const Value request{{"a", std::string(total - 8, 'x')}};
    auto answer = ipc::request_proposal::signed_answer(request, key);
    if (total == 65'536) {
      ASSERT_TRUE(answer.has_value()) << answer.error();
      // The limit applies to the JSON alone. The prefix line adds 32 bytes, so the accepted case
      // signs a text of 65,568 bytes.
      const std::string text = "orvex-command-review-request-v1\n" + core::json::write(request);
      // Ed25519 signatures are deterministic, so signing the same text again with the same key
      // must give an equal signature.
      EXPECT_EQ((*answer)["signature"], terminal_identity::sign_text(key, text));
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), "Canonical value exceeds limit.");
    }
  }
}

TEST_F(ContextRequest, ExpiryWhileTheDialogIsOpenSignsNothing) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = review(context_id)["ticket"];
  dialogs->set_responder([this](const platform::ScriptedDialogs::Request&) {
    // The attempt's 120 s run out while the person reads the request.
    clock->advance(std::chrono::seconds(121));
    // The owner may drop the request a little after the clock has moved, so this waits in 10 ms
    // steps for up to about 5 seconds. Accepting before the drop would not test an expired
    // request.
    for (int i = 0; i < 500 && reviews.retained_for_test(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return platform::ScriptedDialogs::Answer(true);
  });
  // The person did accept, but after the expiry, so the acceptance is refused.
  auto refused = run(with_ticket("acknowledge_inference_review", ticket));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Original acknowledgement expired or was cleared.");
  const Value consents = s.service->call("GET", "/__control/consents", std::nullopt);
  EXPECT_TRUE(consents["records"].empty());
  // With neither a record nor a signature check at the service, no signed consent reached it.
  EXPECT_TRUE(consents["checks"].empty());
  EXPECT_FALSE(reviews.retained_for_test());
}

TEST_F(ContextRequest, AcknowledgementWhoseAnswerIsLostIsUncertainButUsable) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const std::string consents_route = reference.scope.path().value() + "/providers/consents";
  // `lose` breaks the answer to the acknowledgement, and `read` and `revoke` are the states that
  // the two later actions should report.
  struct Case {
    const char* name;
    std::function<void()> lose;  // how the answer to the consent POST goes missing
    std::string_view read, revoke;
  };
  const Case cases[] = {
      // The connection is cut before the service saw the request: nothing was recorded.
      {"connection cut",
       [&] {
         s.script({{"method", "POST"}, {"path", consents_route}},
                  {{"status", 200}, {"body", "{"}, {"break_after", 0}}, true);
       },
       "uncertain", "uncertain"},
      // Recorded, but the answer cannot be read: the record is there for read and revoke.
      {"answer unreadable",
       [&] { s.service->call("POST", "/__control/consents", Value{{"next", "garbled"}}); },
       "recorded", "revoked"},
  };
  for (const auto& c : cases) {
    // Each row reviews again, because the acknowledgement before it has used the earlier ticket.
    const Value ticket = review(context_id)["ticket"];
    c.lose();
    dialogs->push_message(true);
    const Value uncertain = ok(with_ticket("acknowledge_inference_review", ticket));
    EXPECT_EQ(uncertain["state"], "uncertain") << c.name << uncertain;
    // The id is there even though no usable answer arrived, so it does not depend on the service's
    // reply. That is what makes a later read or revoke possible.
    EXPECT_TRUE(uncertain["consent_id"].is_string()) << c.name;
    const Value read = ok(with_ticket("read_inference_consent", ticket));
    // This tells the two losses apart. After a cut connection the service has no record and the
    // state stays uncertain; after an unreadable answer the record is found.
    EXPECT_EQ(read["state"], c.read) << c.name << read;
    EXPECT_EQ(read["consent_id"], uncertain["consent_id"]) << c.name;
    EXPECT_EQ(ok(with_ticket("revoke_inference_consent", ticket))["state"], c.revoke) << c.name;
  }
}

TEST_F(ContextRequest, PolicyPublishedBetweenTheTwoSyncsEndsTheCheck) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  const Value ticket = acknowledged(context_id);
  PolicyWorld world(*this);
  const std::string consent = ok(with_ticket("read_inference_consent", ticket))["consent_id"];
  const std::string route =
      reference.scope.path().value() + "/providers/consents/" + consent + "/policy";
  // Arms the service to publish another policy as soon as it has answered the policy question,
  // which places the change between the check's two syncs.
  s.service->call("POST", "/__control/consents", Value{{"publish_after_policy",
                        {{"policy_source", "permit(principal, action, resource);"}}}});
  EXPECT_EQ(run(with_ticket("check_inference_policy", ticket)).error(),
            "Workspace policy changed during the check.");
  // Counted before the next check: the failed one asked for a decision once and did not quietly
  // try again.
  EXPECT_EQ(s.count(route), 1u);
  // Nothing changes any more: the next check answers.
  EXPECT_EQ(ok(with_ticket("check_inference_policy", ticket))["state"], "allow");
}

TEST_F(ContextRequest, EachSingleFlightGuardRefusesWhileHeld) {
  const std::string context_id = prepared_context();
  ASSERT_FALSE(context_id.empty());
  struct Case {
    const char* kind;
    std::function<core::Result<ipc::request_common::FlightLease>()> acquire;
    std::string_view busy;
    bool completed;  // the action needs a completed diagnosis, else an acknowledged request
  };
  const Case cases[] = {
      {"check_inference_policy", ipc::request_policy::acquire_lease,
       "Another policy check is running.", false},
      {"read_inference_result", ipc::request_result::acquire_lease,
       "Another completed response read is still finishing.", true},
  };
  for (const auto& c : cases) {
    // The result read looks for a completed diagnosis before its guard, so an acknowledged request
    // alone would fail with a different sentence than the one tested.
    const Value ticket = c.completed ? completed(context_id) : acknowledged(context_id);
    {
      // Held only inside this block; leaving it releases the guard for the call that follows.
      auto held = c.acquire();
      ASSERT_TRUE(held.has_value()) << c.kind;
      EXPECT_EQ(run(with_ticket(c.kind, ticket)).error(), c.busy) << c.kind;
    }
    // Released: the action gets past its guard (and fails, if at all, for another reason).
    auto after = run(with_ticket(c.kind, ticket));
    // Either outcome will do as long as it is not the busy sentence, since this is about the guard
    // and not about whether the action succeeds.
    EXPECT_TRUE(after.has_value() || after.error() != c.busy) << c.kind;
  }
}

}  // namespace
