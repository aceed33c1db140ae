// The recording commands against the local hosted service: the real authority checks, the
// remembered local recording authority while the service cannot be reached, and account
// changes made through the real client.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "terminal/host.h"
#include "terminal_ipc/ipc_service.h"
#include "terminal_ipc/recording_commands.h"
#include "terminal_ipc/recording_fixture.h"

namespace {

using recording_test::Json;
using recording_test::RecordingFixture;
namespace ipc = terminal::ipc;

constexpr std::string_view kId = "4d6f8a0c-2e1b-4c3d-9e5f-6a7b8c9d0e1f";

// Joins the recording storage of the base fixture to a real signed-in client and service. Tests
// can therefore change the account, the role or the reachability of the service and watch the
// recording commands react.
class RecordingAuthority : public RecordingFixture {
 public:
  // The order matters: registering needs a signed-in client, and the authority check needs the
  // registered session. That check runs while the service is reachable, so it also leaves behind
  // the remembered authority that the offline reads rely on. Its binding is the one the tests
  // record under.
  void SetUp() override {
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    ASSERT_FALSE(reference.session_id.empty());
    // The caller's binding as the service will confirm it.
    auto checked = ipc::authority_mode(s.context(), reference, ipc::KeyMode::local);
    ASSERT_TRUE(checked) << checked.error();
    binding = checked->binding;
  }
  // Uses the real client's generation handle, so a sign-out through that client is seen by a
  // command already running.
  ipc::RecordingEnv env() {
    return {.app = app, .generation = s.client->generation_handle(), .store = key_store};
  }
  // The same call serves online and offline; only the state of the service decides which authority
  // answers.
  core::Result<Json> catalog() {
    return ipc::terminal_recordings(env(), "main", s.context(), reference);
  }

  test_support::IpcService s;
  ipc::SessionReference reference;
};

TEST_F(RecordingAuthority, ReadsFallBackToTheRememberedAuthorityOnlyWhileUnreachable) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  auto out = catalog();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["local_offline"], false);
  ASSERT_EQ((*out)["recordings"].size(), 1u);

  // The session was verified while the service was up, so from here the same reads succeed on the
  // remembered authority and report local_offline as true.
  s.stop_service();
  out = catalog();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["local_offline"], true);
  EXPECT_EQ((*out)["recordings"][0]["verification"], "complete");
  out = ipc::terminal_recording_search(env(), "main", s.context(), reference, std::string(kId),
                                       "world");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["local_offline"], true);
  EXPECT_EQ((*out)["hits"].size(), 1u);
  // Storage has both reading and changing actions. Read may use the remembered authority, while
  // the Cleanup further down needs a live answer and fails.
  ipc::StorageAction read{ipc::StorageAction::Read{}};
  out = ipc::terminal_recording_storage(env(), "main", s.context(), reference, read);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["local_offline"], true);

  // Changes never fall back.
  ipc::StorageAction cleanup{ipc::StorageAction::Cleanup{}};
  out = ipc::terminal_recording_storage(env(), "main", s.context(), reference, cleanup);
  ASSERT_FALSE(out);
  // Only the prefix is compared, leaving the transport's own detail after it free to vary.
  EXPECT_TRUE(out.error().starts_with("Unable to reach the API: ")) << out.error();
}

TEST_F(RecordingAuthority, ASessionNeverVerifiedHereIsNotReadableOffline) {
  // Registered on the same enrolled device but never passed through an authority check. The
  // remembered authority belongs to a session, so having verified the fixture's own session does
  // not help this one.
  auto other = s.registered_reference();
  s.stop_service();
  auto out = ipc::terminal_recordings(env(), "main", s.context(), other);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No prior verified local recording authority for this session.");
}

TEST_F(RecordingAuthority, AReadOnlyRoleReadsButChangesNothing) {
  // The fixture has already verified the session under its earlier role. The override affects
  // later answers, so the refusal below shows that a change is judged by the current role, not the
  // remembered one.
  s.override({{"workspace", {{"role", "viewer"}}}});
  ipc::StorageAction read{ipc::StorageAction::Read{}};
  auto out = ipc::terminal_recording_storage(env(), "main", s.context(), reference, read);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["local_offline"], false);
  ipc::StorageAction policy{ipc::StorageAction::Policy{}};
  out = ipc::terminal_recording_storage(env(), "main", s.context(), reference, policy);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Workspace is read-only for recording storage changes.");
  // No key was made in this test, so this proves the refused change did not create one as a side
  // effect.
  EXPECT_FALSE(has_key());
}

TEST_F(RecordingAuthority, SigningOutWhileTheExportDialogIsOpenEndsTheExport) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  const std::string destination = data / "export.ocexp";
  // The responder runs in the middle of the export, after the authority check has passed. It signs
  // out and still returns a usable destination, so the export has to notice the account change
  // itself before it writes.
  dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
    EXPECT_TRUE(s.sign_out());
    return platform::ScriptedDialogs::Answer(
        std::optional<platform::DialogItem>(platform::DialogItem::local(destination)));
  });
  auto out =
      ipc::terminal_recording_export(env(), platform::CallingWindow("main"), s.context(), reference,
                                     std::string(kId), core::secret_string("twelve bytes!"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(RecordingAuthority, CaptureStartsOnASessionTheServiceConfirms) {
  terminal::session::Host host;
  // The shell prints one line and then blocks in read, which keeps the session alive while capture
  // is started and stopped.
  platform::pty::Command shell{.program = "/bin/sh",
                               .args = {"-c", "printf 'up\\r\\n'; read line"},
                               .env = {{"PATH", "/usr/bin:/bin"}},
                               .cwd = "/"};
  // The host session gets the binding the service confirmed and the client's generation, matching
  // what the capture command obtains through the context and env.
  auto session = host.start_with_config(binding, s.client->generation_handle(), 80, 24, shell,
                                        std::nullopt, false);
  ASSERT_TRUE(session) << session.error();
  // The sink accepts and drops each packet; the attachment is needed for its id, which the capture
  // command takes.
  auto attached = (*session)->attach(false, [](terminal::Packet) -> core::Status { return {}; });
  ASSERT_TRUE(attached) << attached.error();
  auto out = ipc::terminal_capture(env(), "main", host, s.context(), reference, attached->id,
                                   ipc::CaptureAction{ipc::CaptureAction::Start{.consent = true}});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["recording"], "armed");

  ASSERT_TRUE(s.sign_out());
  // After the sign-out even Stop is refused, although the session and its attachment still exist.
  // The host is therefore closed explicitly, since the shell is still waiting for input.
  out = ipc::terminal_capture(env(), "main", host, s.context(), reference, attached->id,
                              ipc::CaptureAction{ipc::CaptureAction::Stop{}});
  ASSERT_FALSE(out);
  host.close_all();
}

}  // namespace
