/*
 * Drives the capture command through start, pause, resume and stop against a live shell, then
 * checks the recording that results. The fixture starts the shell and attaches a renderer; a test
 * sends a step through the command, types a line and polls until the renderer's text or the
 * session's recording state has caught up. Text reaches the tests from the attach callback through
 * a buffer shared under a mutex. Results are judged from the command's JSON or error sentence,
 * from the recording on disk, and through the listing, search, event and snapshot commands. A
 * recording has to be started before output arrives, and stopped before it is read back.
 */
#include "terminal_ipc/capture_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/uuid.h"
#include "support/keyring.h"
#include "terminal/capture/capture_store.h"
#include "terminal/host.h"
#include "terminal_ipc/recording_fixture.h"
#include "terminal_ipc/recordings.h"

namespace {

using recording_test::Json;
using recording_test::RecordingFixture;
using Step = terminal::ipc::CaptureStep;
namespace ipc = terminal::ipc;

// Polls up to 3000 times with 10 ms between tries, so roughly 30 seconds, then asks once more for
// the result. The condition therefore runs at least twice even when it holds at once, and must be
// repeatable.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 3000 && !condition(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

// A shell in a real pseudo-terminal started through the session host, and its renderer.
class Capture : public RecordingFixture {
 public:
  // Leaves every test with a running 80 by 24 shell, a writable attachment and the greeting
  // already received. Starting a recording before the greeting had passed could let "ready" into
  // it, which the first test rules out.
  void SetUp() override {
    // The shell answers each line in square brackets. The terminal also echoes what is typed,
    // without brackets, so finding "[first words]" proves that the shell itself replied.
    platform::pty::Command shell{
        .program = "/bin/sh",
        .args = {"-c",
                 "printf 'ready\\r\\n'; while read line; do printf '[%s]\\r\\n' \"$line\"; done"},
        .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
        .cwd = "/"};
    auto s = host.start_with_config(binding, generation, 80, 24, shell, std::nullopt, false);
    ASSERT_TRUE(s) << s.error();
    session = *s;
    // The callback holds its own shared pointer to the buffer, so the buffer stays alive for as
    // long as the callback does. Packets other than output are accepted and dropped.
    auto attached = session->attach(false, [shown = shown](terminal::Packet p) -> core::Status {
      if (auto* o = std::get_if<terminal::OutputPacket>(&p)) {
        std::lock_guard l(shown->mutex);
        shown->text.append(o->bytes.begin(), o->bytes.end());
      }
      return {};
    });
    ASSERT_TRUE(attached) << attached.error();
    attachment = attached->id;
    // Five bytes cover the word "ready"; the line ending after it may still be on its way.
    ASSERT_TRUE(eventually([&] { return session->diagnostics().accepted_bytes >= 5; }));
  }
  void TearDown() override { host.close_all(); }

  // Builds the authority check handed to the command. It counts its calls, so a test can show that
  // a refusal came before the check, and it refers to the fixture, which must outlive it.
  ipc::AuthorityCheck change(bool writable = true) {
    return [this, writable]() -> core::Result<ipc::Authorised> {
      ++authority_calls;
      return ipc::Authorised{binding, writable};
    };
  }
  // An empty id stands for the fixture's own attachment, so this helper cannot be used to send an
  // empty attachment id.
  core::Result<Json> capture(Step step, bool consent = true, bool writable = true,
                             std::string id = {}) {
    return ipc::terminal_capture(env(), "main", host, change(writable),
                                 id.empty() ? attachment : id, step, consent);
  }
  // The assertion leaves just this helper when a write fails; the calling test carries on and
  // fails at its next wait. Text has to end in "\r", or the shell's read does not return.
  void type(std::string_view text) {
    ASSERT_TRUE(session->write(attachment, capture_test::bytes(text)));
  }
  bool shown_contains(std::string_view text) {
    std::lock_guard l(shown->mutex);
    return shown->text.find(text) != std::string::npos;
  }
  std::string recording_state() { return session->diagnostics().recording; }

  struct Shown {
    std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  terminal::session::Host host;
  std::shared_ptr<terminal::session::Session> session;
  std::string attachment;
};

TEST_F(Capture, StartPauseResumeStopRecordsTheConsentedOutput) {
  auto started = capture(Step::start);
  ASSERT_TRUE(started) << started.error();
  // Before any output the state is "armed" rather than "recording", and the recording file does
  // not exist yet.
  EXPECT_EQ((*started)["recording"], "armed");
  const std::string id = (*started)["recording_id"];
  EXPECT_TRUE(core::is_uuid_v4(id));
  EXPECT_TRUE(core::is_canonical_uuid(id));
  const std::string file = folder() + "/" + id + ".orec";
  EXPECT_FALSE(std::filesystem::exists(file));  // made when output arrives
  EXPECT_TRUE(has_key());

  // A second start is refused and the first continues.
  auto again = capture(Step::start);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Recording is already active or unavailable.");

  type("first words\r");
  ASSERT_TRUE(eventually([&] { return shown_contains("[first words]"); }));
  // The renderer showing the reply does not by itself prove that the recording has left "armed",
  // so the state is polled separately before the file is looked for.
  ASSERT_TRUE(eventually([&] { return recording_state() == "recording"; }));
  EXPECT_TRUE(std::filesystem::exists(file));

  auto paused = capture(Step::pause);
  ASSERT_TRUE(paused) << paused.error();
  // Comparing the whole dump also fails if the reply gains a key.
  EXPECT_EQ(paused->dump(), R"({"recording":"paused"})");
  type("secret words\r");
  // The reply has to pass while the recording is still paused. Resuming before it was seen could
  // put these words into the recording.
  ASSERT_TRUE(eventually([&] { return shown_contains("[secret words]"); }));
  auto repaused = capture(Step::pause);
  ASSERT_FALSE(repaused);
  EXPECT_EQ(repaused.error(), "Recording cannot be paused.");

  auto resumed = capture(Step::resume);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->dump(), R"({"recording":"recording"})");
  auto not_paused = capture(Step::resume);
  ASSERT_FALSE(not_paused);
  EXPECT_EQ(not_paused.error(), "Recording is not paused.");
  type("last words\r");
  ASSERT_TRUE(eventually([&] { return shown_contains("[last words]"); }));

  auto stopped = capture(Step::stop);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->dump(), R"({"recording":"stopped"})");
  // Stopping twice is accepted with the same answer, unlike a second start, pause or resume.
  auto stopped_again = capture(Step::stop);
  ASSERT_TRUE(stopped_again) << stopped_again.error();
  EXPECT_EQ(stopped_again->dump(), R"({"recording":"stopped"})");

  // The recording verifies under the workspace key and holds only the consented output.
  const auto key = make_key();
  auto wrap = capture_test::binding(id);
  std::string recorded;
  bool paused_gap = false;
  // The scan hands over one record at a time. Output is joined before it is searched because a
  // reply may be split between records, and the gap record shows that the pause itself left a
  // trace.
  auto scanned = terminal::capture_store::scan_verified(
      file, key, wrap, terminal::capture_store::kCommandFileLimit,
      [&](const capture_test::RecordHeader& h, std::span<const std::uint8_t> p) -> core::Status {
        if (h.kind == capture_test::RecordKind::output) recorded.append(p.begin(), p.end());
        if (h.kind == capture_test::RecordKind::gap &&
            h.gap_reason == terminal::capture_crypto::GapReason::paused)
          paused_gap = true;
        return {};
      });
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->complete);
  EXPECT_TRUE(paused_gap);
  EXPECT_NE(recorded.find("[first words]"), std::string::npos) << recorded;
  EXPECT_NE(recorded.find("[last words]"), std::string::npos) << recorded;
  // The bare word is searched for, so this covers the terminal's echo as well as the bracketed
  // reply. "ready" is absent because it was printed before the recording started.
  EXPECT_EQ(recorded.find("secret"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("ready"), std::string::npos) << recorded;

  // The catalog lists it, and a search finds the typed word.
  auto listed = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ((*listed)["recordings"].size(), 1u);
  EXPECT_EQ((*listed)["recordings"][0]["recording_id"], id);
  EXPECT_EQ((*listed)["recordings"][0]["verification"], "complete");
  auto found = ipc::terminal_recording_search(env(), "main", authority(), id, "last words");
  ASSERT_TRUE(found) << found.error();
  // The words appear both in the terminal's echo and in the shell's reply, so the number of hits
  // is not pinned.
  EXPECT_GE((*found)["hits"].size(), 1u) << found->dump();
  auto secret = ipc::terminal_recording_search(env(), "main", authority(), id, "secret");
  ASSERT_TRUE(secret) << secret.error();
  EXPECT_TRUE((*secret)["hits"].empty());
}

TEST_F(Capture, TheFinalSnapshotReplaysTheScreen) {
  auto started = capture(Step::start);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["recording_id"];
  type("last words\r");
  ASSERT_TRUE(eventually([&] { return shown_contains("[last words]"); }));
  ASSERT_TRUE(eventually([&] { return recording_state() == "recording"; }));
  ASSERT_TRUE(capture(Step::stop));

  // The final snapshot replays the screen as it was when the recording stopped.
  auto page = ipc::terminal_recording_events(env(), "main", authority(), id, 0, 100);
  ASSERT_TRUE(page) << page.error();
  std::uint64_t snapshot = 0;
  // Each snapshot overwrites the index found before it, so the last one on the page wins. Zero
  // means none was found, which the assertion below rejects.
  for (const auto& e : (*page)["events"])
    if (e["kind"] == "snapshot") snapshot = e["event_index"];
  ASSERT_NE(snapshot, 0u) << page->dump();
  auto view = ipc::terminal_recording_snapshot(env(), "main", authority(), id, snapshot);
  ASSERT_TRUE(view) << view.error();
  const std::string text = (*view)["text"];
  EXPECT_NE(text.find("[last words]"), std::string::npos) << text;
  // The size is the one the session was started with in SetUp.
  EXPECT_EQ((*view)["rows"], 24);
  EXPECT_EQ((*view)["cols"], 80);
  EXPECT_EQ((*view)["basis"], "consented_output_only");
}

// A stop before any output answers "off", not "stopped". The folder must exist though empty, since
// is_empty throws for a missing path.
TEST_F(Capture, StopWhileOnlyArmedWritesNothing) {
  auto started = capture(Step::start);
  ASSERT_TRUE(started) << started.error();
  auto stopped = capture(Step::stop);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->dump(), R"({"recording":"off"})");
  EXPECT_TRUE(std::filesystem::is_empty(folder()));
}

// The same pause is refused while recording is off and accepted once it is armed, even though no
// output has been recorded.
TEST_F(Capture, PausingWhileOnlyArmedIsAccepted) {
  auto off = capture(Step::pause);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "Recording cannot be paused.");
  ASSERT_TRUE(capture(Step::start));
  auto paused = capture(Step::pause);
  ASSERT_TRUE(paused) << paused.error();
  EXPECT_EQ(paused->dump(), R"({"recording":"paused"})");
}

TEST_F(Capture, Refusals) {
  // No consent: nothing is touched.
  auto out = capture(Step::start, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Explicit recording consent is required.");
  EXPECT_FALSE(std::filesystem::exists(data / "terminal-recordings"));
  EXPECT_FALSE(std::filesystem::exists(data / "terminal-keys"));
  EXPECT_FALSE(has_key());

  // A read-only role, for every action.
  for (Step step : {Step::start, Step::pause, Step::resume, Step::stop}) {
    // The attachment is valid and consent is given, so the role alone causes the refusal.
    out = capture(step, true, false);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Workspace is read-only for local recording.");
  }

  // A stale attachment.
  out = capture(Step::start, true, true, "00000000-0000-4000-8000-000000000000");
  // The id is a well-formed UUID, so it is refused for matching no attachment rather than for its
  // shape.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Stale terminal attachment.");

  // Another window.
  authority_calls = 0;
  // The counter was reset because earlier cases may have raised it. Zero afterwards shows that the
  // window is checked before authority is asked.
  out = ipc::terminal_capture(env(), "aux", host, change(), attachment, Step::start, true);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal control requires the main window.");
  EXPECT_EQ(authority_calls, 0);

  // A missing application-data folder.
  data_available = false;
  out = capture(Step::start);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording app data unavailable.");
  EXPECT_EQ(recording_state(), "off");
}

// The authority still reports a writable role here, so the refusal comes from the attachment's own
// read-only flag.
TEST_F(Capture, AReadOnlyAttachmentIsRefused) {
  auto viewer = session->attach(true, [](terminal::Packet) -> core::Status { return {}; });
  ASSERT_TRUE(viewer) << viewer.error();
  auto out = capture(Step::start, true, true, viewer->id);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal attachment is read-only.");
}

TEST_F(Capture, ASessionOfAnotherGenerationIsNotFound) {
  // The session was started with this shared counter. Raising it leaves the session running but
  // under an older generation, so the lookup no longer accepts it.
  generation->fetch_add(1);
  auto out = capture(Step::start);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal session ownership is unavailable.");
}

TEST_F(Capture, ARecordingFolderThatIsNotPrivateIsRefused) {
  make_key();
  ASSERT_TRUE(terminal::capture_keys::ensure_private_directory(data / "terminal-recordings"));
  // The link leads to a directory that exists, so a check that followed links would find a usable
  // folder. The start has to refuse the link itself.
  std::filesystem::create_symlink(data.path(), folder());
  auto out = capture(Step::start);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording directory unavailable.");
  EXPECT_EQ(recording_state(), "off");
}

}  // namespace

namespace {

// The same start against the system credential store of the private test session: the key the
// start creates is the one later reads load, and no second key appears.
TEST_F(Capture, TheWorkspaceKeyLivesInTheSystemCredentialStore) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore system;
  // The fixture now points at a local object, so the store may be used through it only until this
  // test body ends.
  key_store = &system;
  const platform::CredentialKey item{
      app.application_identifier() + std::string(terminal::capture_keys::kServiceSuffix),
      account()};
  // Removes the key on every way out of the test, including an early return from a failed
  // assertion. It is declared after the store it refers to and so is destroyed before it.
  struct Remove {
    platform::CredentialStore& store;
    platform::CredentialKey item;
    ~Remove() { (void)store.remove(item); }
  } remove{system, item};

  auto started = capture(Step::start);
  ASSERT_TRUE(started) << started.error();
  // Reads the store directly, under the expected service and account names, so the check does not
  // rest on the command finding its own key.
  auto stored = system.get(item);
  ASSERT_TRUE(stored.has_value());
  type("kept words\r");
  ASSERT_TRUE(eventually([&] { return shown_contains("[kept words]"); }));
  ASSERT_TRUE(eventually([&] { return recording_state() == "recording"; }));
  ASSERT_TRUE(capture(Step::stop));
  const std::string id = (*started)["recording_id"];
  auto found = ipc::terminal_recording_search(env(), "main", authority(), id, "kept words");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["verification"], "complete");
  EXPECT_FALSE((*found)["hits"].empty());
}

}  // namespace
