// The fixture of the personal, live local-AI and local setup actions of terminal_context: the
// real client signed in to the local service, a registered session with its authority
// remembered, a real shell in that session, the personal provider stand-in and the owners the
// actions use in the application's shared state.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "assistant/context/context_live.h"
#include "assistant/ipc/context_command.h"
#include "assistant/ipc/live_ipc.h"
#include "assistant/ipc/local_setup.h"
#include "assistant/owners/local_ai_owner.h"
#include "assistant/owners/personal_owner.h"
#include "assistant/request/context_inference_review.h"
#include "assistant/request/context_request_ownership.h"
#include "personal_ai/dispatch.h"
#include "personal_ai/provider_stand_in.h"
#include "personal_ai/stepped_store.h"
#include "platform/credential_store.h"
#include "platform/dialogs.h"
#include "policy_sync/terminal_distribution.h"
#include "provider/local_setup.h"
#include "provider/registry_fetch.h"
#include "support/temp_dir.h"
#include "terminal/host.h"
#include "terminal/session.h"
#include "terminal_ipc/ipc_service.h"

namespace assistant_test {

namespace fs = std::filesystem;
namespace ipc = terminal::ipc;
using core::json::Value;
using ipc::ContextAction;

template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// A signed-in service, a registered session with its authority remembered, a real shell in
// that session, and the owners the actions use in the application's shared state.
class Assistant : public ::testing::Test {
 protected:
  // `attempts`: the clock the AI request attempts' deadlines are read on (null: the system's).
  explicit Assistant(std::shared_ptr<core::Clock> attempts = nullptr)
      : attempts_clock(attempts), reviews(std::move(attempts)) {}

  void SetUp() override {
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    auto authority = ipc::authority_mode(s.context(), reference, ipc::KeyMode::local);
    ASSERT_TRUE(authority) << authority.error();
    binding = authority->binding;

    auto services = std::make_shared<platform::ApplicationServices>();
    services->identifier = s.env().app_id + ".personal";
    services->data_folder = [this]() -> core::Result<fs::path> { return fs::path(data.path()); };
    services->runtime = [this]() -> core::Runtime& { return s.runtime; };
    services->spawn_blocking = [this](std::function<void()> job) {
      s.runtime.spawn_blocking(std::move(job), "Blocking job failed.").detach();
    };
    services->dialogs = dialogs;
    app = platform::ApplicationHandle(services);

    connections = std::make_shared<personal_ai::connections::Connections>(
        personal_ai::connections::Connections::Options{.store = &keys});
    owner = std::make_shared<terminal::personal_owner::PersonalOwner>(
        terminal::personal_owner::PersonalOwner::Options{.connections = connections,
                                                         .clock = clock()});
    // As in the application: an account change clears the personal-AI owner.
    s.client->set_owners({.personal = owner, .local_authorities = s.authorities});
    personal_ai::Backends backends;
    backends.transport = provider.transport();
    backends.search = personal_ai::ClientSearch{home, {}, {}};
    backends.clock = clock();
    services->state.manage(host);
    services->state.manage(owner);
    local_ai = std::make_shared<terminal::local_ai_owner::LocalAiOwner>(starter());
    services->state.manage(local_ai);
    services->state.manage(std::make_shared<personal_ai::Backends>(std::move(backends)));
    start_shell(remote_shell());
  }
  void TearDown() override { host->close_all(); }

  // Removes the policy high-water item a policy synchronisation under `public_key` leaves in
  // the credential store.
  void forget_policy_high_water(std::string_view public_key) {
    const auto digest = terminal_distribution::cache_digest(
        reference.origin, binding.owner_id,
        {.tenant_id = reference.scope.tenant_id, .workspace_id = reference.scope.workspace_id},
        binding.device_id, public_key);
    if (digest)
      (void)platform::default_credential_store().remove(
          {terminal_distribution::credential_service(app.application_identifier()), *digest});
  }

  virtual core::Clock* clock() { return nullptr; }
  virtual bool remote_shell() { return false; }
  // How the local-AI owner starts its runtime (default: the real one).
  virtual terminal::local_ai_owner::Starter starter() { return {}; }

  void start_shell(bool remote) {
    platform::pty::Command shell{
        .program = "/bin/sh",
        .args = {"-c",
                 "printf 'make: *** [all] Error 2\\r\\n'; while read line; do printf "
                 "'[%s]\\r\\n' \"$line\"; done"},
        .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
        .cwd = "/"};
    auto started = host->start_with_config(binding, s.client->generation_handle(), 80, 24, shell,
                                           std::nullopt, remote);
    ASSERT_TRUE(started) << started.error();
    session = *started;
    auto attached = session->attach(false, [](terminal::Packet) -> core::Status { return {}; });
    ASSERT_TRUE(attached) << attached.error();
    attachment = attached->id;
    ASSERT_TRUE(eventually([&] { return session->diagnostics().accepted_bytes >= 20; }));
  }

  core::Result<Value> personal(const Value& nested, std::string attachment_id = {}) {
    const Value action{{"kind", "personal_ai"},
                       {"attachment_id", attachment_id.empty() ? attachment : attachment_id},
                       {"action", nested}};
    return run(action);
  }
  core::Result<Value> live(const Value& nested) {
    return run(Value{{"kind", "local_ai"}, {"action", nested}});
  }
  core::Result<Value> run(const Value& action) {
    auto read = ContextAction::read(action);
    if (!read) return core::fail("unreadable: " + read.error());
    const ipc::ContextEnv env{
        .app = app, .authority = s.context(), .reviews = &reviews, .clock = attempts_clock};
    return ipc::terminal_context(env, platform::CallingWindow("main"), reference, *read);
  }
  Value ok(core::Result<Value> answer) {
    EXPECT_TRUE(answer.has_value()) << answer.error();
    return answer.value_or(Value());
  }
  static std::string error(const core::Result<Value>& answer) {
    return answer ? "ok: " + answer->dump() : answer.error();
  }

  // An Ollama connection to the stand-in on its own loopback port.
  // (The stand-in transport sends the usual Ollama port to the stand-in.)
  Value ollama(std::string model = "llama3") {
    return Value{{"provider", "ollama"}, {"model", std::move(model)}, {"local_endpoint", nullptr}};
  }
  Value save(Value configuration) {
    return Value{{"kind", "save"}, {"configuration", std::move(configuration)}, {"forget", false}};
  }

  test_support::IpcService s;
  // The native dialogs, answered from a script (no answer left: Cancel).
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  test_support::TempDir data;
  test_support::TempDir home_dir;
  fs::path home = home_dir.path();
  personal_ai::testing::ProviderStandIn provider;
  // The terminal's recent output captured, prepared and reviewed for the app's local profile
  // with the live question, as a live review does before the request owner retains it (the
  // workspace registry must already hold the local profile).
  struct LiveReview {
    terminal::ContextPreview prepared;
    terminal::context_inference::RequestReview reviewed;
  };
  void review_live(std::optional<LiveReview>& out) {
    auto profile = terminal_provider::selected_profile(
        *s.client, reference.origin, reference.scope, terminal_provider::local_setup::kProviderId,
        ipc::local_setup::kModelId, ipc::local_setup::kCapability);
    ASSERT_TRUE(profile) << profile.error();
    auto captured = terminal::context_live::compile(*host, binding, attachment);
    ASSERT_TRUE(captured) << captured.error();
    auto prepared = terminal::context_live::prepare(*host, binding, *captured, *profile);
    ASSERT_TRUE(prepared) << prepared.error();
    auto reviewed =
        terminal::context_inference::review(binding, *prepared, *profile, ipc::live_ipc::kQuestion);
    ASSERT_TRUE(reviewed) << reviewed.error();
    out.emplace(LiveReview{std::move(*prepared), std::move(*reviewed)});
  }

  personal_ai::testing::SteppedStore keys;
  std::shared_ptr<terminal::session::Host> host = std::make_shared<terminal::session::Host>(
      terminal::session::Host::Options{.live = terminal::context_live::factory()});
  std::shared_ptr<personal_ai::connections::Connections> connections;
  std::shared_ptr<terminal::personal_owner::PersonalOwner> owner;
  std::shared_ptr<terminal::local_ai_owner::LocalAiOwner> local_ai;
  std::shared_ptr<core::Clock> attempts_clock;
  terminal::context_request_ownership::NativeRequestReviews reviews;
  platform::ApplicationHandle app;
  ipc::SessionReference reference;
  terminal::Binding binding;
  std::shared_ptr<terminal::session::Session> session;
  std::string attachment;
};

}  // namespace assistant_test
