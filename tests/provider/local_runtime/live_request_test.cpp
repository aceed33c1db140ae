// The request owner's side of a live analysis: the recent output of a real shell reviewed and
// retained, its audit journal and the lease of the started (stand-in) runtime attached, the
// request acknowledged with a device-signed proof the local hosted service records, its send
// confirmed; and the owner's own refusals on that road. The send itself, with the real policy
// checks, is driven through the live actions in live_send_test.cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "assistant/context/context_fixture.h"
#include "assistant/context/context_live.h"
#include "assistant/owners/local_ai_journal.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_local_consumption.h"
#include "assistant/request/context_network.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/context_send_consent.h"
#include "core/uuid.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "provider/model_world.h"
#include "support/bridge_sign_in.h"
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

class LiveRequest : public ::testing::Test {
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
    auto started = host.start_with_config(
        b, account, 80, 24, {.program = "/bin/sh", .args = {}, .env = env, .cwd = "/"},
        std::nullopt, false);
    ASSERT_TRUE(started) << started.error();
    session = *started;
    binding = session->binding();
    auto attached = session->attach(false, renderer.sink());
    ASSERT_TRUE(attached) << attached.error();
    attachment = attached->id;
    ASSERT_TRUE(renderer.wait_ready(*session, attachment));
    ASSERT_TRUE(
        session->write(attachment, terminal::test::bytes("printf 'disk%s on-var\\n' -full\n")));
    ASSERT_TRUE(terminal::test::eventually([&] {
      (void)renderer.ack_new(*session, attachment);
      auto p = context_live::compile(host, binding, attachment);
      return p &&
             std::string(p->items[0].text).find(std::string(kEvidence) + "\n") != std::string::npos;
    }));

    const auto pins = models.pins;
    ai.emplace([pins](const std::filesystem::path& folder) {
      return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
    });
    ASSERT_TRUE(ai->select(binding, attachment));
    auto runtime =
        ai->start(models.root / "data" / "local-ai-runtime", binding, attachment, current());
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
  std::size_t scratch_files() const {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(journals.path()))
      if (entry.path().extension() == ".tmp") ++n;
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

TEST_F(LiveRequest, NewOutputIsFreshnessNotAFailure) {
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

// A request acknowledged for another provider is no owned local original: its consumption is
// refused, and the confirmed permit dropped with the refusal ends the attempt, so the request is
// released and its record closed as cancelled (by the owner's expiry thread, which may still be
// writing it when the refusal returns).
TEST_F(LiveRequest, AnotherProvidersRequestIsNoOwnedLocalOriginal) {
  Live live;
  review(live, "workspace-ollama");
  auto permit = confirmed(live);
  ASSERT_TRUE(permit) << permit.error();
  EXPECT_EQ(error_of(live.owner->local_consumption(binding, live.ticket, *permit)),
            ownership::kOwnedLocalRequired);
  { const sc::SendPermit dropped = std::move(*permit); }
  EXPECT_TRUE(terminal::test::eventually([&] {
    return journal_outcome() == "cancelled" && scratch_files() == 0;
  })) << journal_outcome()
      << ", scratch files: " << scratch_files();
  EXPECT_FALSE(live.owner->retained_for_test());
}

}  // namespace
}  // namespace terminal::context_network
