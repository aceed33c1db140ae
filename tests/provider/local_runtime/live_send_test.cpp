// A live analysis from end to end, the way the live send drives the request owner: the recent
// output of a real shell is reviewed and retained, its audit journal and the lease of the
// started (stand-in) runtime attached, the request acknowledged and its send confirmed, the
// consumption recorded with the local hosted service, the request sent once to the owned runtime and its answer completed
// and kept with the request. The live policy's gates are stand-ins that pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "core/uuid.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "support/bridge_sign_in.h"
#include "provider/model_world.h"
#include "terminal/context_fixture.h"
#include "terminal/context_inference_review.h"
#include "terminal/context_live.h"
#include "terminal/context_local_consumption.h"
#include "terminal/context_network.h"
#include "terminal/context_provider_consent.h"
#include "terminal/context_request_ownership.h"
#include "terminal/context_send_consent.h"
#include "terminal/local_ai_journal.h"
#include "terminal/local_ai_owner.h"
#include "terminal/session.h"
#include "terminal/support.h"

namespace terminal::context_network {
namespace {

using namespace std::chrono_literals;
using context_request_ownership::NativeRequestReviews;
using context_request_ownership::ReviewTicket;
using core::json::Value;
namespace cc = context_provider_consent;
namespace sc = context_send_consent;
namespace ownership = context_request_ownership;
using local_ai_journal::Outcome;

constexpr std::uint64_t kNow = 1'704'067'200;
// Printed by the shell in two halves, so only its output (not the echoed command) holds it.
constexpr std::string_view kEvidence = "disk-full on-var";

template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

terminal_provider::SelectedProfile profile_of(std::string_view provider_id) {
  auto p = context_fixture::profile();
  p.profile.provider_id = std::string(provider_id);
  return p;
}

std::string live_answer(std::string_view quote) {
  const Value citation = Value::array({Value{{"source_id", "source:1"}, {"quote", quote}}});
  const Value answer{
      {"schema_version", 2},
      {"findings", Value::array({Value{{"summary", "the disk is full"}, {"citations", citation}}})},
      {"copy_only_suggestions",
       Value::array({Value{{"kind", "command"},
                           {"text", "df -h /var"},
                           {"rationale", "see what fills it"},
                           {"citations", citation}}})}};
  const Value body{{"id", "chatcmpl-live"},
                   {"object", "chat.completion"},
                   {"model", kModelId},
                   {"choices", Value::array({Value{{"index", 0},
                                                   {"message", {{"role", "assistant"},
                                                                {"content", core::json::write(answer)}}},
                                                   {"finish_reason", "stop"}}})}};
  const std::string text = core::json::write(body);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

class LiveSend : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(test_support::sign_in(*client));
    models.with_runtime();
    ::setenv("HOME", models.home.c_str(), 1);
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "$ ");
    Binding b = context_fixture::binding();
    b.session_id = core::Uuid::random_v4().to_string();
    b.generation = account->load();
    auto started = host.start_with_config(b, account, 80, 24,
                                          {.program = "/bin/sh", .args = {}, .env = env, .cwd = "/"},
                                          std::nullopt, false);
    ASSERT_TRUE(started) << started.error();
    session = *started;
    binding = session->binding();
    auto attached = session->attach(false, renderer.sink());
    ASSERT_TRUE(attached) << attached.error();
    attachment = attached->id;
    ASSERT_TRUE(renderer.wait_ready(*session, attachment));
    ASSERT_TRUE(session->write(attachment, terminal::test::bytes("printf 'disk%s on-var\\n' -full\n")));
    ASSERT_TRUE(terminal::test::eventually([&] {
      (void)renderer.ack_new(*session, attachment);
      auto p = context_live::compile(host, binding, attachment);
      return p && std::string(p->items[0].text).find(std::string(kEvidence) + "\n") !=
                      std::string::npos;
    }));

    const auto pins = models.pins;
    ai.emplace([pins](const std::filesystem::path& folder) {
      return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
    });
    ASSERT_TRUE(ai->select(binding, attachment));
    auto runtime = ai->start(models.root / "data" / "local-ai-runtime", binding, attachment,
                             current());
    ASSERT_TRUE(runtime) << runtime.error();
  }
  void TearDown() override {
    if (ai) ai->disable_and_wait();
  }

  local_ai_owner::AccountGeneration current() const {
    return [account = account] { return account->load(); };
  }
  local_ai_owner::LiveLease lease() {
    auto l = ai->lease(binding, attachment, current());
    EXPECT_TRUE(l) << l.error();
    return std::move(*l);
  }

  // One live request: the recent output reviewed for `provider_id`, retained with its journal
  // and the runtime's lease, and acknowledged with a device-signed proof.
  struct Live {
    std::unique_ptr<NativeRequestReviews> owner;
    ReviewTicket ticket;
    std::optional<context_diagnosis_runtime::DiagnosisRuntime> runtime;
    std::string payload_digest;
  };
  void review(Live& live, std::string_view provider_id = kProviderId) {
    const auto destination = profile_of(provider_id);
    auto captured = context_live::compile(host, binding, attachment);
    ASSERT_TRUE(captured) << captured.error();
    auto preview = context_live::prepare(host, binding, *captured, destination);
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_EQ(preview->schema_version, 10);
    auto reviewed = context_inference::review(binding, *preview, destination, "Why is /var full?");
    ASSERT_TRUE(reviewed) << reviewed.error();
    ASSERT_EQ(reviewed->schema_version, 4);
    auto started = context_diagnosis_runtime::DiagnosisRuntime::start(
        binding, account, reviewed->review_id, 120s, clock);
    ASSERT_TRUE(started) << started.error();
    live.owner = std::make_unique<NativeRequestReviews>(clock);
    live.runtime.emplace(started->first);
    live.ticket = {reviewed->review_id, started->first.generation()};
    live.payload_digest = reviewed->payload_digest;
    const std::string wire_digest = reviewed->wire_request.body_digest;
    ASSERT_TRUE(live.owner->retain(std::move(*preview), std::move(*reviewed),
                                   std::move(started->first), std::move(started->second)));
    auto journal = local_ai_journal::Journal::create(
        journals.path(), binding, {live.ticket.review_id, live.ticket.generation},
        live.payload_digest, wire_digest);
    ASSERT_TRUE(journal) << journal.error();
    ASSERT_TRUE(live.owner->attach_journal(binding, live.ticket, std::move(*journal)));
    ASSERT_TRUE(live.owner->attach_live(binding, live.ticket, lease()));

    auto original = live.owner->begin_acknowledgement(binding, live.ticket);
    ASSERT_TRUE(original) << original.error();
    ASSERT_TRUE(live.owner->park_acknowledgement(binding, live.ticket, std::move(*original)));
    auto signing = live.owner->finish_acknowledgement(binding, live.ticket);
    ASSERT_TRUE(signing) << signing.error();
    auto proof = cc::ConsentDraft::sign(cc::draft(*signing, kNow).value(), key);
    ASSERT_TRUE(proof) << proof.error();
    // Recorded by the service, which checks the device signature.
    service.call("POST", "/__control/consents",
                 Value{{"keys", {{binding.device_id, terminal_identity::public_key_text(key)}}},
                       {"now", kNow + 1}});
    const std::string consents =
        terminal_identity::Scope{binding.tenant_id, binding.workspace_id}.path().value() +
        "/providers/consents";
    ASSERT_TRUE(client->terminal_provider_consent(kOrigin, consents, proof->to_json()));
    ASSERT_TRUE(live.owner->retain_acknowledgement(binding, live.ticket, std::move(*signing),
                                                   std::move(*proof)));
  }
  // The confirmation answered "Send request", as the dialog would.
  core::Result<sc::SendPermit> confirmed(Live& live) {
    auto confirmation = QS_TRY(live.owner->begin_send_confirmation(binding, live.ticket));
    return sc::SendConfirmation::accept(std::move(confirmation), true);
  }
  // The two consumption records: the service consumes the consent and confirms the consumed
  // original it retained.
  core::Status recorded(context_local_consumption::LocalConsumption consumption) {
    const auto request = QS_TRY(consumption.request());
    auto answer = QS_TRY(client->terminal_json_inner(kOrigin, request.path, 65'536, request.body));
    const auto consumed = QS_TRY(
        context_local_consumption::LocalConsumption::acknowledge(std::move(consumption), answer));
    const auto retained = QS_TRY(consumed.retained_request());
    const auto state =
        QS_TRY(client->terminal_json_inner(kOrigin, retained.path, 4'096, retained.body));
    const Value configuration{{"provider_id", kProviderId}, {"model_id", kModelId}};
    return consumed.check_retained(state, configuration);
  }
  core::Status owner_consumption(Live& live, const sc::SendPermit& permit) {
    QS_TRY(live.owner->local_consumption(binding, live.ticket, permit));
    return {};
  }
  core::Result<OwnedResponse> send(Live& live, sc::SendPermit permit) {
    auto prepared = QS_TRY(live.owner->prepare_response_send(binding, live.ticket));
    auto held = QS_TRY(live.owner->live(binding, live.ticket));
    LocalSendInputs in{.owner = live.owner.get(),
                       .ticket = &live.ticket,
                       .lease = held,
                       .dispatch_gate = [] { return core::Status{}; },
                       .live_gate = [held] { return held->check(); },
                       .connection_gate = [] { return core::Status{}; }};
    return PreparedSend::send_local(std::move(prepared), std::move(permit), std::move(in));
  }
  // The journal's recorded outcome, read from its file.
  std::string journal_outcome() const {
    for (const auto& entry : std::filesystem::directory_iterator(journals.path())) {
      if (entry.path().extension() != ".json") continue;  // a write's scratch file is no record
      std::ifstream in(entry.path());
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      auto value = core::json::parse(text);
      if (value && value->is_object() && value->contains("outcome")) return (*value)["outcome"];
    }
    return "none";
  }
  void script(const std::string& reply) {
    std::ofstream(models.pins.executable + ".reply", std::ios::binary) << reply;
  }
  std::size_t requests_sent() const {
    std::ifstream in(models.pins.executable + ".requests", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t n = 0;
    for (auto at = text.find("POST /v1/chat/completions"); at != std::string::npos;
         at = text.find("POST /v1/chat/completions", at + 1))
      ++n;
    return n;
  }

  static constexpr const char* kOrigin = "http://localhost:8787";
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  std::shared_ptr<desktop_api::DesktopApiClient> client = service.client(sessions);
  test_support::ModelWorld models;
  test_support::TempDir journals;
  std::shared_ptr<std::atomic<std::uint64_t>> account =
      std::make_shared<std::atomic<std::uint64_t>>(3);
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  session::Host host{session::Host::Options{.live = context_live::factory()}};
  std::shared_ptr<session::Session> session;
  terminal::test::Renderer renderer;
  Binding binding;
  std::string attachment;
  std::optional<local_ai_owner::LocalAiOwner> ai;
  core::ed25519::KeyPair key = core::ed25519::KeyPair::generate().value();
};

TEST_F(LiveSend, ReviewedOutputIsSentOnceCompletedAndKeptWithTheRequest) {
  Live live;
  review(live);
  const auto fresh = live.owner->live_freshness(host, binding, live.ticket);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ((*fresh)["new_output_available"], false) << *fresh;
  EXPECT_EQ(error_of(live.owner->attach_live(binding, live.ticket, lease())),
            ownership::kLiveOwnerRetained);

  auto permit = confirmed(live);
  ASSERT_TRUE(permit) << permit.error();
  auto consumption = live.owner->local_consumption(binding, live.ticket, *permit);
  ASSERT_TRUE(consumption) << consumption.error();
  EXPECT_EQ(consumption->ticket, live.ticket);
  EXPECT_EQ(consumption->consent.to_json(), live.owner->consent(binding, live.ticket)->to_json());
  EXPECT_EQ(journal_outcome(), "begun");
  // What the consumption route is asked: the consent of exactly this request.
  const auto recorded_consumption = recorded(std::move(*consumption));
  ASSERT_TRUE(recorded_consumption) << recorded_consumption.error();
  const Value records = service.call("GET", "/__control/consents", std::nullopt);
  ASSERT_EQ(records["records"].size(), 1u);
  EXPECT_EQ(records["records"][0]["state"], "consumed");

  script(live_answer(kEvidence));
  auto reply = send(live, std::move(*permit));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(requests_sent(), 1u);
  auto completed = live.owner->complete_live(
      host, binding, live.ticket, context_response::ResponseInput::owned(std::move(*reply)));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ((*completed)["source_check_state"], context_diagnosis_runtime::kRecheckedSources);
  EXPECT_EQ((*completed)["copy_only_suggestions"][0]["text"], "df -h /var") << *completed;
  EXPECT_EQ(journal_outcome(), "validated");
  EXPECT_FALSE(live.runtime->cancelled());

  // Kept with the acknowledged request: the result readers find it while its fence holds.
  auto metadata = live.owner->result_metadata(binding, live.ticket);
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->destination.profile.provider_id, kProviderId);
  EXPECT_TRUE(live.owner->result_consent(binding, live.ticket));
  // A completed attempt cannot be completed or sent again.
  EXPECT_FALSE(live.owner->prepare_response_send(binding, live.ticket));
  // Cleared (as on an account change): nothing of it survives.
  live.owner->clear();
  EXPECT_EQ(error_of(live.owner->result_metadata(binding, live.ticket)),
            ownership::kNoCompletedDiagnosis);
}

TEST_F(LiveSend, NewOutputIsFreshnessNotAFailure) {
  Live live;
  review(live);
  ASSERT_TRUE(session->write(attachment, terminal::test::bytes("echo later\n")));
  EXPECT_TRUE(terminal::test::eventually([&] {
    (void)renderer.ack_new(*session, attachment);
    auto f = live.owner->live_freshness(host, binding, live.ticket);
    return f && (*f)["new_output_available"] == true &&
           (*f)["current_sequence"].get<std::uint64_t>() >
               (*f)["captured_sequence"].get<std::uint64_t>();
  }));
}

// Each refusal of the live steps, on its own live request.
TEST_F(LiveSend, LiveStepRefusals) {
  struct Case {
    const char* name;
    std::string_view provider;
    // Runs the steps up to the refusal; answers the refused step's result.
    std::function<core::Status(LiveSend&, Live&)> steps;
    std::string expected;
    const char* journal;  // the outcome the journal is left with
  };
  const std::vector<Case> cases{
      {"acknowledged for another provider", "workspace-ollama",
       [](LiveSend& t, Live& l) -> core::Status {
         auto permit = QS_TRY(t.confirmed(l));
         QS_TRY(t.owner_consumption(l, permit));
         return {};
       },
       std::string(ownership::kOwnedLocalRequired), "reviewed"},
      {"capture replaced before completion", kProviderId,
       [](LiveSend& t, Live& l) -> core::Status {
         auto permit = QS_TRY(t.confirmed(l));
         QS_TRY(t.owner_consumption(l, permit));
         t.script(live_answer(kEvidence));
         auto reply = QS_TRY(t.send(l, std::move(permit)));
         // A new capture of the terminal replaces the one the request was compiled from.
         (void)context_live::compile(t.host, t.binding, t.attachment);
         QS_TRY(l.owner->complete_live(t.host, t.binding, l.ticket,
                                       context_response::ResponseInput::owned(std::move(reply))));
         return {};
       },
       "Live capture expired or its terminal/account changed. Capture again.", "begun"},
      {"an answer quoting what the output never said", kProviderId,
       [](LiveSend& t, Live& l) -> core::Status {
         auto permit = QS_TRY(t.confirmed(l));
         QS_TRY(t.owner_consumption(l, permit));
         t.script(live_answer("the disk is fine"));
         auto reply = QS_TRY(t.send(l, std::move(permit)));
         QS_TRY(l.owner->complete_live(t.host, t.binding, l.ticket,
                                       context_response::ResponseInput::owned(std::move(reply))));
         return {};
       },
       "", "begun"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(journals.path());
    std::filesystem::create_directories(journals.path());
    Live live;
    review(live, c.provider);
    const core::Status refused = c.steps(*this, live);
    ASSERT_FALSE(refused) << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(refused.error(), c.expected) << c.name;
    }
    EXPECT_EQ(journal_outcome(), c.journal) << c.name;
    // No completed result is kept from a refused step.
    EXPECT_EQ(error_of(live.owner->result_metadata(binding, live.ticket)),
              ownership::kNoCompletedDiagnosis)
        << c.name;
    live.owner->clear();
  }
}

}  // namespace
}  // namespace terminal::context_network
