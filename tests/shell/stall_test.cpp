// A hosted service that accepts connections and then never answers must not freeze the
// application: command bodies that wait on the service run on the network pool, so many stalled
// bridge calls leave the terminal commands and other service calls answering, and shutting the
// runtime down (the calls being dropped) ends the stalled transfers at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "desktop/desktop_api.h"
#include "shell/commands.h"
#include "shell/dispatcher.h"
#include "support/invocation.h"
#include "terminal/host.h"
#include "terminal_ipc/commands.h"
#include "terminal_ipc/ipc_service.h"
#include "terminal_ipc/test_channel.h"

namespace shell {
namespace {

using core::json::Value;
using test_support::Invocation;
using test_support::TestChannel;

constexpr int kStalledCalls = 64;
constexpr const char* kStalledPath = "/api/stall";

class StalledService : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    ASSERT_FALSE(reference.session_id.empty());
    // Accepts, reads the request and never answers (an hour is longer than any test).
    s.script({{"path", kStalledPath}}, {{"head_delay_ms", 3'600'000}});

    auto services = std::make_shared<platform::ApplicationServices>();
    services->identifier = "quillspan.test.stall";
    services->spawn = [this](std::function<void()> job) {
      s.runtime.spawn(std::move(job), "Command task failed.").detach();
    };
    services->spawn_blocking = [this](std::function<void()> job) {
      s.runtime.spawn_blocking(std::move(job), "Blocking task failed.").detach();
    };
    services->spawn_network = [this](std::function<void(const core::CancelFlag&)> job) {
      s.runtime.spawn_network(std::move(job), "Network task failed.").detach();
    };
    services->state.manage(s.client);
    dispatcher_ = std::make_unique<Dispatcher>(platform::ApplicationHandle(services),
                                               command_table());
    install_command_bodies(*dispatcher_);
    // The terminal commands as installed, but with this fixture's key vault and channel.
    const auto terminal = [this] {
      return terminal::ipc::Services{.authority = s.context(), .host = host};
    };
    dispatcher_->set_body("terminal_start", [terminal](CommandCall& c) -> CommandResult {
      return terminal::ipc::terminal_start(
          terminal(), c.window().label(), c.record<terminal::ipc::SessionReference>("reference"),
          c.record<terminal::Dimensions>("size"), std::nullopt);
    });
    dispatcher_->set_body("terminal_attach", [terminal](CommandCall& c) -> CommandResult {
      return terminal::ipc::terminal_attach(terminal(), c.window().label(),
                                            c.record<terminal::ipc::SessionReference>("reference"),
                                            c.boolean("readOnly"), c.channel("output"));
    });
    dispatcher_->set_body("terminal_control", [terminal](CommandCall& c) -> CommandResult {
      return terminal::ipc::terminal_control(
          terminal(), c.window().label(), c.record<terminal::ipc::SessionReference>("reference"),
          c.string("attachmentId"), c.record<terminal::ipc::Control>("control"));
    });
    dispatcher_->set_body("terminal_host", [terminal](CommandCall& c) -> CommandResult {
      return terminal::ipc::terminal_host(terminal(), c.window().label(), c.string("origin"),
                                          c.record<terminal_identity::Scope>("scope"),
                                          c.optional_u64("limit"));
    });
  }
  void TearDown() override { host.close_all(); }

  std::shared_ptr<Invocation> invoke(const std::string& command, const Value& args) {
    auto invocation = std::make_shared<Invocation>(command, core::json::write(args));
    invocation->set_channel(channel);
    EXPECT_TRUE(dispatcher_->invoke(invocation));
    return invocation;
  }
  // Calls and waits for the answer; the wait only guards against a hung test.
  Value call(const std::string& command, const Value& args) {
    auto [ok, text] = invoke(command, args)->wait();
    EXPECT_TRUE(ok) << command << ": " << text;
    return ok ? core::json::parse(text).value_or(Value()) : Value();
  }
  static Value bridge(std::string_view path) {
    return {{"request",
             {{"url", std::string(test_support::IpcService::kOrigin) + std::string(path)},
              {"method", "GET"},
              {"headers", Value::object()}}}};
  }

  test_support::IpcService s;
  terminal::session::Host host;
  terminal::ipc::SessionReference reference;
  std::shared_ptr<TestChannel> channel = std::make_shared<TestChannel>();
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(StalledService, OtherCommandsAnswerWhileBridgeCallsHangAndDroppingThemEndsThem) {
  std::vector<std::shared_ptr<Invocation>> stalled;
  for (int i = 0; i < kStalledCalls; ++i) stalled.push_back(invoke("desktop_api_request",
                                                                   bridge(kStalledPath)));
  // Every stalled call has reached the service and is waiting for its answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (s.count(kStalledPath) < kStalledCalls && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(s.count(kStalledPath), static_cast<std::size_t>(kStalledCalls));
  EXPECT_GE(s.runtime.network_threads(), static_cast<std::size_t>(kStalledCalls));

  // A local shell starts, takes typing and echoes it back.
  const Value ref = reference.to_json();
  const Value started = call("terminal_start", {{"reference", ref},
                                                {"size", {{"cols", 80}, {"rows", 24}}}});
  ASSERT_TRUE(started.contains("pid"));
  const Value attached = call("terminal_attach", {{"reference", ref},
                                                  {"readOnly", false},
                                                  {"output", "__CHANNEL__:1"}});
  const std::string attachment = attached.value("id", "");
  ASSERT_FALSE(attachment.empty()) << core::json::write(attached);
  const std::string typed = "echo stalled-$((6*7))\n";
  call("terminal_control",
       {{"reference", ref},
        {"attachmentId", attachment},
        {"control", {{"kind", "write"}, {"bytes", std::vector<int>(typed.begin(), typed.end())}}}});
  bool echoed = false;
  for (int round = 0; round < 200 && !echoed; ++round) {
    const auto messages = channel->messages();
    echoed = TestChannel::output(messages).find("stalled-42") != std::string::npos;
    for (auto it = messages.rbegin(); !echoed && it != messages.rend(); ++it) {
      if (it->tag == 0 && it->header["kind"] == "output") {
        call("terminal_control", {{"reference", ref},
                                  {"attachmentId", attachment},
                                  {"control",
                                   {{"kind", "ack"},
                                    {"sequence", it->header["sequence"]},
                                    {"end_offset", it->header["end_offset"]}}}});
        break;
      }
    }
    if (!echoed) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(echoed) << TestChannel::output(channel->messages());

  // Other service calls still get their answers.
  const Value hosted = call("terminal_host", {{"origin", reference.origin},
                                              {"scope", reference.scope.to_json()},
                                              {"limit", nullptr}});
  EXPECT_TRUE(hosted.is_object());
  const Value me = call("desktop_api_request", bridge("/api/auth/me"));
  EXPECT_EQ(me.value("status", 0), 200);

  // None of the stalled calls has answered; dropping them (the runtime shutting down) ends
  // every transfer at once with the cancelled sentence.
  std::size_t answered = 0;
  for (const auto& c : stalled) answered += c->answered() ? 1 : 0;
  EXPECT_EQ(answered, 0u);
  host.close_all();
  s.runtime.shutdown();
  for (const auto& c : stalled) {
    ASSERT_TRUE(c->answered());
    const auto [ok, text] = c->wait();
    EXPECT_FALSE(ok);
    EXPECT_EQ(text, "Unable to reach the API: the request was cancelled");
  }
}

}  // namespace
}  // namespace shell
