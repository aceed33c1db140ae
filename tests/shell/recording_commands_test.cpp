// The recording commands as the page calls them: through the dispatcher with JSON arguments,
// against the local hosted service, with the shell's record readers and state objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "desktop/desktop_api.h"
#include "desktop/local_service.h"
#include "identity/terminal_identity.h"
#include "shell/commands.h"
#include "shell/shared_runtime.h"
#include "support/bridge_sign_in.h"
#include "support/invocation.h"
#include "support/temp_dir.h"
#include "terminal/host.h"
#include "terminal_ipc/authority.h"

namespace shell {
namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

using Call = test_support::Invocation;

// Fixture that wires a real dispatcher to a hosted service run for the test, a temporary data
// folder and an in-memory session store. SetUp manages the client, authorities and terminal host
// as shared state, then installs the command bodies and signs in. Tests call reference() first,
// since the recording commands take the session it registers, and then send each command through
// call().
class RecordingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so client_ and dispatcher_ stay null. GoogleTest then
    // leaves out the test body but still runs TearDown, which therefore must not touch either of
    // them.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
      GTEST_SKIP() << "no D-Bus session (run through scripts/test)";
    client_ = service_.client(sessions_);
    auto authorities = std::make_shared<terminal::ipc::LocalAuthorities>(*client_);
    client_->set_owners({.local_authorities = authorities});
    auto services = std::make_shared<platform::ApplicationServices>();
    services->identifier = app_id_;
    services->data_folder = [this]() -> core::Result<std::filesystem::path> {
      return std::filesystem::path(data_.path());
    };
    services->dialogs = std::make_shared<platform::ScriptedDialogs>();
    // This and the spawn callbacks capture the fixture, so the services must not be used once it
    // is gone.
    services->runtime = [this]() -> core::Runtime& { return runtime_.get(); };
    services->spawn = [this](std::function<void()> job) { runtime_.spawn(std::move(job)); };
    services->spawn_blocking = [this](std::function<void()> job) {
      runtime_.spawn_blocking(std::move(job));
    };
    services->state.manage(client_);
    services->state.manage(authorities);
    services->state.manage(std::make_shared<terminal::session::Host>());
    handle_ = platform::ApplicationHandle(services);
    dispatcher_ = std::make_unique<Dispatcher>(handle_, command_table());
    install_command_bodies(*dispatcher_);
    // Enrolment in reference() follows this sign-in. A failed ASSERT in SetUp also keeps the test
    // body from running.
    ASSERT_TRUE(test_support::sign_in(*client_));
  }
  // The device credential goes to the platform's default store, which outlives the fixture, unlike
  // sessions_ and data_. Its account is worked out again from the origin and scope that
  // reference() enrols with, so a change to either there must be made here too, or the entry stays
  // behind.
  void TearDown() override {
    const terminal_identity::Scope scope{.tenant_id = "t1", .workspace_id = "w1"};
    auto account = terminal_identity::device_account(kOrigin, "u-ada", scope);
    if (account)
      (void)platform::default_credential_store().remove(
          {terminal_identity::device_service(app_id_), *account});
  }

  // Sends the arguments as JSON text under the given window label and blocks until the answer. The
  // pair holds the success flag and then the result's JSON text, or the error sentence on failure.
  std::pair<bool, std::string> call(std::string_view command, const Json& args,
                                    std::string label = "main") {
    auto invocation =
        std::make_shared<Call>(std::string(command), core::json::write(args), std::move(label));
    // True here does not mean that the command succeeded: refused commands are expected to return
    // true as well, and their outcome comes from wait().
    EXPECT_TRUE(dispatcher_->invoke(invocation));
    return invocation->wait();
  }
  // Enrols this machine and registers a session through the identity commands.
  Json reference() {
    const Json scope = {{"tenant_id", "t1"}, {"workspace_id", "w1"}};
    auto device = call("terminal_enroll_device", {{"origin", kOrigin}, {"scope", scope}});
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and
    // a null Json returned. Callers must check is_null() before using the reference.
    EXPECT_TRUE(device.first) << device.second;
    if (!device.first) return Json();
    const std::string device_id = core::json::parse(device.second).value()["device_id"];
    // Top-level command arguments are in camel case (deviceId), while the members of the reference
    // record built below are in snake case (device_id).
    auto session = call("terminal_register_session",
                        {{"origin", kOrigin}, {"scope", scope}, {"deviceId", device_id}});
    EXPECT_TRUE(session.first) << session.second;
    if (!session.first) return Json();
    return {{"origin", kOrigin},
            {"scope", scope},
            {"device_id", device_id},
            {"session_id", core::json::parse(session.second).value()["session_id"]}};
  }

  static constexpr const char* kOrigin = "http://localhost:8787";
  // The process id keeps test processes running side by side from sharing credential entries:
  // process 4242 uses the suffix ".4242".
  const std::string app_id_ = "quillspan.test.recording-commands." + std::to_string(::getpid());
  test_support::TempDir data_;
  test_support::LocalService service_;
  platform::MemoryCredentialStore sessions_;
  std::shared_ptr<desktop_api::DesktopApiClient> client_;
  // Members are destroyed in reverse order, so the runtime outlives dispatcher_ and handle_ but
  // goes before client_, sessions_ and service_.
  SharedRuntime runtime_{core::RuntimeOptions{.workers = 4}};
  platform::ApplicationHandle handle_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(RecordingCommands, ReadsAnswerThroughTheDispatcher) {
  const Json ref = reference();
  ASSERT_FALSE(ref.is_null());
  auto listed = call("terminal_recordings", {{"reference", ref}});
  // Compares the raw text, so member order and spacing count as well as the values.
  EXPECT_EQ(listed,
            std::make_pair(true, std::string(R"({"recordings":[],"local_offline":false})")));

  auto storage =
      call("terminal_recording_storage", {{"reference", ref}, {"action", {{"kind", "read"}}}});
  ASSERT_TRUE(storage.first) << storage.second;
  const Json report = core::json::parse(storage.second).value();
  EXPECT_EQ(report["metadata_limit"], 1024);
  EXPECT_EQ(report["local_offline"], false);

  // No workspace key yet: the reads of one recording fail without creating one.
  const std::string id = "4d6f8a0c-2e1b-4c3d-9e5f-6a7b8c9d0e1f";
  auto events =
      call("terminal_recording_events",
           {{"reference", ref}, {"recordingId", id}, {"afterEventIndex", 0}, {"limit", 10}});
  EXPECT_FALSE(events.first);
  EXPECT_FALSE(std::filesystem::exists(data_ / "terminal-recordings"));

  // The capture needs a session of this process.
  auto capture = call("terminal_capture", {{"reference", ref},
                                           {"attachmentId", id},
                                           {"action", {{"kind", "start"}, {"consent", true}}}});
  // The reference is registered with the service, but no terminal was started in the managed Host.
  // Consent is given, so its absence cannot be the cause of the refusal.
  EXPECT_EQ(capture,
            std::make_pair(false, std::string("Terminal session ownership is unavailable.")));
}

TEST_F(RecordingCommands, RefusalsCarryTheirSentences) {
  const Json ref = reference();
  ASSERT_FALSE(ref.is_null());
  // Well formed, so the rows using it get past the identity check that "x" fails and reach the
  // check they are about.
  const std::string id = "4d6f8a0c-2e1b-4c3d-9e5f-6a7b8c9d0e1f";
  struct Case {
    std::string command;
    Json args;
    std::string label;
    std::string error;
  };
  // The expected sentences concern the window or the arguments, although no recording was ever
  // made. For instance, "short" is 5 bytes against a minimum of 12, and "start" is a kind that
  // terminal_capture takes but terminal_recording_storage does not. The "popup" row gets the
  // window sentence rather than the ownership one, so the window is checked first.
  const std::vector<Case> cases = {
      {"terminal_recordings",
       {{"reference", ref}},
       "aux",
       "Terminal control requires the main window."},
      {"terminal_recording_search",
       {{"reference", ref}, {"recordingId", "x"}, {"query", "a"}},
       "main",
       "Recording identity invalid."},
      {"terminal_recording_search",
       {{"reference", ref}, {"recordingId", id}, {"query", ""}},
       "main",
       "Recording search query invalid."},
      {"terminal_recording_events",
       {{"reference", ref}, {"recordingId", id}, {"afterEventIndex", 0}, {"limit", 101}},
       "main",
       "Recording event page limit invalid."},
      {"terminal_recording_snapshot",
       {{"reference", ref}, {"recordingId", id}, {"eventIndex", 0}},
       "main",
       "Snapshot event identity invalid."},
      {"terminal_recording_export",
       {{"reference", ref}, {"recordingId", id}, {"passphrase", "short"}},
       "main",
       "Export passphrase must be 12–1024 UTF-8 bytes."},
      {"terminal_capture",
       {{"reference", ref}, {"attachmentId", id}, {"action", {{"kind", "pause"}}}},
       "popup",
       "Terminal control requires the main window."},
      {"terminal_recording_storage",
       {{"reference", ref}, {"action", {{"kind", "start"}}}},
       "main",
       "invalid args `action` for command `terminal_recording_storage`: unknown variant "
       "`start`, expected one of `read`, `policy`, `hold`, `cleanup`"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch. Some commands appear in two rows, so
  // tell them apart by the expected sentence in the failure output.
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args, c.label), std::make_pair(false, c.error)) << c.command;
  }
}

}  // namespace
}  // namespace shell
