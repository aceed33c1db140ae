// The command bodies' own checks, which come before any call to the hosted service: those
// must fail without the service ever being asked. The service conversations themselves are
// tested against the local service stand-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "platform/credential_store.h"

namespace {

using core::json::Value;
using terminal_identity::Scope;

// Answers nothing and remembers every route it was asked for.
class NoService final : public terminal_identity::ServiceCalls {
 public:
  core::Result<Value> terminal_json(std::string_view, std::string_view route,
                                    std::optional<Value>) override {
    routes.emplace_back(route);
    return core::fail("The service is not reachable in this test.");
  }
  std::uint64_t account_generation() const override { return 1; }
  std::vector<std::string> routes;
};

terminal_proposal::Selection valid_selection() {
  return {.proposal_id = "8d2f0a6c-3b1e-4f5a-9c7d-1e2f3a4b5c6d",
          .revision = 1,
          .previous_digest = std::nullopt,
          .literal = "Orvex Ruvidir",
          .timeout_seconds = 10,
          .output_limit_bytes = 100};
}

TEST(IdentityCommands, LocalChecksComeFirstAndTouchNothing) {
  const Scope good{.tenant_id = "t1", .workspace_id = "w1"};
  const Scope bad{.tenant_id = "..", .workspace_id = "w1"};
  const std::string uuid = "0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10";
  auto bad_selection = valid_selection();
  bad_selection.literal = "id";

  struct Case {
    std::string name;
    std::function<core::Result<Value>(const terminal_identity::Environment&)> call;
    std::string sentence;
    std::vector<std::string> routes = {};
  } cases[] = {
      {"enrol from another window",
       [&](const auto& env) {
         return terminal_identity::terminal_enroll_device(env, "settings", "o", bad);
       },
       "Terminal identity requires the main window."},
      {"enrol with an invalid scope",
       [&](const auto& env) {
         return terminal_identity::terminal_enroll_device(env, "main", "o", bad);
       },
       "Invalid terminal scope."},
      {"register from another window",
       [&](const auto& env) {
         return terminal_identity::terminal_register_session(env, "Main", "o", good, "x");
       },
       "Terminal identity requires the main window."},
      {"register with a device id that is no UUID",
       [&](const auto& env) {
         return terminal_identity::terminal_register_session(env, "main", "o", bad, "device-1");
       },
       "Invalid device identity."},
      {"register with an invalid scope",
       [&](const auto& env) {
         return terminal_identity::terminal_register_session(env, "main", "o", bad, uuid);
       },
       "Invalid terminal scope."},
      {"register reaches the service only for the signed-in user",
       [&](const auto& env) {
         return terminal_identity::terminal_register_session(env, "main", "o", good, uuid);
       },
       "The service is not reachable in this test.",
       {"/api/auth/me"}},
      {"prepare from another window, before the selection",
       [&](const auto& env) {
         return terminal_proposal::terminal_proposal_prepare(env, "", "o", bad, "x", "y",
                                                             bad_selection);
       },
       "Proposal preparation requires the main window."},
      {"prepare with a bad selection, before the scope",
       [&](const auto& env) {
         return terminal_proposal::terminal_proposal_prepare(env, "main", "o", bad, "x", "y",
                                                             bad_selection);
       },
       "Only the finite public diagnostic proposal is supported."},
      {"prepare with a bad scope",
       [&](const auto& env) {
         return terminal_proposal::terminal_proposal_prepare(env, "main", "o", bad, "x", "y",
                                                             valid_selection());
       },
       "Invalid terminal scope."},
      {"prepare with both identifiers invalid",
       [&](const auto& env) {
         return terminal_proposal::terminal_proposal_prepare(env, "main", "o", good, "x", "y",
                                                             valid_selection());
       },
       "Invalid device identity."},
      {"prepare with an invalid session id",
       [&](const auto& env) {
         return terminal_proposal::terminal_proposal_prepare(env, "main", "o", good, uuid,
                                                             uuid + "0", valid_selection());
       },
       "Invalid session identity."},
  };
  for (const auto& c : cases) {
    NoService service;
    platform::MemoryCredentialStore store;
    terminal_identity::VaultLock lock;
    const terminal_identity::Environment env{
        .service = service, .app_id = "app.test", .vault = {store, lock}};
    const auto result = c.call(env);
    EXPECT_EQ(result ? "result" : result.error(), c.sentence) << c.name;
    EXPECT_EQ(service.routes, c.routes) << c.name;
    EXPECT_EQ(store.size(), 0u) << c.name;
  }
}

TEST(IdentityCommands, BlockingWorkThatIsLostIsReported) {
  // A pool that drops its work, and one whose work throws.
  const terminal_identity::BlockingSpawner dropping = [](std::function<void()>) {};
  const terminal_identity::BlockingSpawner inline_pool = [](std::function<void()> w) { w(); };
  EXPECT_EQ(terminal_identity::run_blocking<int>(dropping, [] { return 1; }), std::nullopt);
  EXPECT_EQ(terminal_identity::run_blocking<int>(
                inline_pool, []() -> int { throw std::runtime_error("failed"); }),
            std::nullopt);
  EXPECT_EQ(terminal_identity::run_blocking<int>(inline_pool, [] { return 7; }), 7);
  // A pool that cannot take work at all.
  const terminal_identity::BlockingSpawner refusing = [](std::function<void()>) {
    throw std::runtime_error("pool closed");
  };
  EXPECT_EQ(terminal_identity::run_blocking<int>(refusing, [] { return 1; }), std::nullopt);
}

TEST(IdentityCommands, ClockBeforeTheEpochIsNoTime) {
  using std::chrono::system_clock;
  EXPECT_EQ(terminal_identity::unix_seconds([] { return system_clock::time_point{}; }), 0u);
  EXPECT_EQ(terminal_identity::unix_seconds(
                [] { return system_clock::time_point{} + std::chrono::milliseconds(1999); }),
            1u);
  EXPECT_EQ(terminal_identity::unix_seconds(
                [] { return system_clock::time_point{} - std::chrono::seconds(1); }),
            std::nullopt);
}

}  // namespace
