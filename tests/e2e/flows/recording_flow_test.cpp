// A recording, by the pointer and the keyboard: consent, record with the indicator beside the
// terminal, pause and resume, stop; the recording listed as a table row, searched with each
// match shown in its context and replayed there over the terminal; a snapshot replayed; an
// export saved through one save dialog per click (the page says its size and that the reply
// names no file), its passphrase error gone once an export succeeds, and one cancelled; the
// storage read as facts. A recording without a saved screen says why at Replay, and what to do.
#include <cctype>
#include <filesystem>
#include <future>
#include <iterator>
#include <variant>

#include "flow_test.h"

namespace e2e {
namespace {

TEST_F(FlowTest, RecordSearchReplayAndExport) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  d().go("recordings");
  EXPECT_EQ(d().text("#recording-flow-next"),
            "Next: tick \"I consent to recording this terminal\".");

  // Without consent nothing records, and the command's sentence says why.
  d().act("#record-start");
  EXPECT_EQ(d().text("#recording-status"), "Explicit recording consent is required.");
  EXPECT_FALSE(d().shown("#recording-indicator"));

  d().click("#record-consent");
  d().wait_text("#recording-flow-next", "Next: press Record, then use the terminal.");
  d().act("#record-start");
  EXPECT_EQ(d().text("#recording-status"),
            "Recording: everything this terminal shows from now on is recorded.");
  EXPECT_EQ(d().text("#recording-indicator"), "Recording");
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo flow-marker-one\n"));
  d().wait_screen("\nflow-marker-one");
  // Listed while it is still being made, it reads as incomplete.
  d().act("#recordings-list");
  EXPECT_EQ(d().rows("#recordings")[0][3], "incomplete");
  d().expect_no_horizontal_overflow("with a recording being made");

  d().act("#record-pause");
  EXPECT_EQ(d().text("#recording-status"),
            "Recording paused: nothing is recorded until you resume.");
  EXPECT_EQ(d().text("#recording-indicator"), "Recording paused");
  d().act("#record-resume");
  EXPECT_EQ(d().text("#recording-status"), "Recording resumed.");
  d().wait_text("#recording-indicator", "Recording");
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo flow-marker-two\n"));
  d().wait_screen("\nflow-marker-two");
  d().act("#record-stop");
  EXPECT_EQ(d().text("#recording-status"), "Recording stopped and saved.");
  EXPECT_FALSE(d().shown("#recording-indicator"));
  EXPECT_EQ(d().text("#record-state"), "stopped");
  const std::string paused = d().text("#recording-id");
  ASSERT_EQ(paused.size(), 36u) << paused;
  d().expect_no_horizontal_overflow("after recording");

  // A session records once: the second recording is made in a new terminal (the page registers
  // its session), straight through, so it ends with a saved screen.
  d().act("#terminal-close");
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  d().act("#record-start");
  EXPECT_EQ(d().text("#recording-indicator"), "Recording");
  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo flow-marker-three\n"));
  d().wait_screen("\nflow-marker-three");
  d().act("#record-stop");
  const std::string recording = d().text("#recording-id");
  ASSERT_EQ(recording.size(), 36u) << recording;
  ASSERT_NE(recording, paused);

  // The list: both complete, the one just made picked.
  d().act("#recordings-list");
  EXPECT_EQ(d().text("#recordings-status"), "2 recordings.");
  const Json rows = d().rows("#recordings");
  ASSERT_EQ(rows.size(), 2u) << rows;
  for (const auto& row : rows) {
    EXPECT_EQ(row[3], "complete") << rows;
    EXPECT_NE(row[2].get<std::string>().find(" events, "), std::string::npos) << rows;
  }
  // The one just made is marked picked (its row set apart, a tick before its name).
  EXPECT_EQ(d().text("#recordings tr.picked button.pick"), recording.substr(0, 8) + "…");

  // A search: the count as a sentence, and each match with the line it was on.
  d().fill("#search-query", "flow-marker-three");
  d().act("#search-run");
  const std::string found = d().text("#search-result");
  EXPECT_TRUE(found.starts_with("2 matches in ")) << found;
  const std::string first = d().text("#search-matches li:first-child");
  EXPECT_NE(first.find("At "), std::string::npos) << first;
  EXPECT_NE(first.find("echo flow-marker-three"), std::string::npos) << first;
  EXPECT_EQ(d().text("#search-matches li:first-child mark"), "flow-marker-three");

  // Replayed where it was: the saved screen over the terminal, the match marked.
  d().act("#search-matches li:first-child .replay-here");
  d().wait_shown("#replay-panel");
  EXPECT_NE(d().text("#replay").find("flow-marker-three"), std::string::npos);
  EXPECT_EQ(d().text("#replay mark"), "flow-marker-three");
  EXPECT_TRUE(
      d().text("#replay-meta").starts_with("Recording " + recording.substr(0, 8) + "…, event "))
      << d().text("#replay-meta");
  d().expect_no_horizontal_overflow("with a replay shown");
  d().screenshot("flow-replay.png");
  d().click("#replay-close");
  d().wait_shown("#replay-panel", false);

  // Typed at full speed and searched at once: the search is for every character typed.
  d().click("#search-query");
  d().press("ctrl+a");
  d().type_and_click("flow-marker-three", "#search-run");
  d().wait_settled();
  EXPECT_EQ(d().eval("return D.find('#search-query').value;"), "flow-marker-three");
  EXPECT_TRUE(d().text("#search-result").starts_with("2 matches in ")) << d().text("#search-result");

  // A word never typed: no match, and no list.
  d().fill("#search-query", "never-typed-word");
  d().act("#search-run");
  EXPECT_TRUE(d().text("#search-result").starts_with("0 matches in "))
      << d().text("#search-result");
  EXPECT_EQ(d().eval("return document.querySelectorAll('#search-matches li').length;"), 0);

  // The paused recording, picked from the list: its screen was saved at the pause, and again at
  // Stop with what was recorded after the pause (the screen after a pause starts blank), so the
  // match after the pause is shown on that screen and its last screen replays.
  d().click("#recordings tr[data-id='" + paused + "'] button.pick");
  d().wait_text("#recording-id", paused);
  d().fill("#search-query", "flow-marker-two");
  d().act("#search-run");
  EXPECT_TRUE(d().text("#search-result").starts_with("2 matches in "))
      << d().text("#search-result");
  EXPECT_NE(d().text("#search-matches li:first-child").find("echo flow-marker-two"),
            std::string::npos)
      << d().text("#search-matches li:first-child");
  d().act("#snapshot-replay");
  d().wait_shown("#replay-panel");
  EXPECT_NE(d().text("#replay").find("flow-marker-two"), std::string::npos) << d().text("#replay");
  EXPECT_EQ(d().text("#replay").find("flow-marker-one"), std::string::npos) << d().text("#replay");
  EXPECT_TRUE(d().text("#snapshot-status").starts_with("Snapshot of event "))
      << d().text("#snapshot-status");
  d().click("#replay-close");
  d().wait_shown("#replay-panel", false);

  // The latest snapshot of the second recording, replayed from its own button.
  d().click("#recordings tr[data-id='" + recording + "'] button.pick");
  d().wait_text("#recording-id", recording);
  d().act("#snapshot-replay");
  d().wait_shown("#replay-panel");
  EXPECT_NE(d().text("#replay").find("flow-marker-three"), std::string::npos);
  EXPECT_TRUE(d().text("#snapshot-status").starts_with("Snapshot of event "))
      << d().text("#snapshot-status");
  d().click("#replay-close");

  // Export: a short passphrase is refused; the next export, saved, says its size and that it
  // went to the file chosen in the save dialog, which the reply does not name, and the error is
  // gone. One click asks one dialog, saved or not.
  d().fill("#export-passphrase", "too short");
  d().act("#export");
  EXPECT_EQ(d().text("#export-status"), "Export passphrase must be 12–1024 UTF-8 bytes.");
  const auto save_dialogs = [&] {
    std::size_t n = 0;
    for (const auto& request : host().dialogs().requests())
      n += std::holds_alternative<platform::SaveFileRequest>(request) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(save_dialogs(), 0u);
  const auto dir =
      std::filesystem::path(::testing::TempDir()) / ("flow-export-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto destination = dir / "quokka-night.ocexp";
  std::filesystem::remove(destination);
  // The dialog stays open until the test answers it; Export clicked twice meanwhile (a double
  // click) asks it once.
  std::promise<void> answer;
  host().dialogs().set_responder(
      [destination, open = answer.get_future().share()](const platform::ScriptedDialogs::Request&) {
        open.wait();
        return platform::ScriptedDialogs::Answer(
            std::optional<platform::DialogItem>(platform::DialogItem::local(destination)));
      });
  d().fill("#export-passphrase", "correct horse battery staple");
  d().double_click("#export");
  host().pump(std::chrono::milliseconds(500));
  answer.set_value();
  d().wait_settled();
  host().dialogs().set_responder(nullptr);
  EXPECT_EQ(save_dialogs(), 1u) << "a double click on Export";
  const std::string saved = d().text("#export-status");
  const std::string lead = "Exported the encrypted recording, ";
  EXPECT_TRUE(saved.starts_with(lead)) << saved;
  EXPECT_TRUE(
      saved.ends_with(", to the file you chose in the save dialog; the application's "
                      "reply does not name that file."))
      << saved;
  EXPECT_EQ(d().eval("return document.getElementById('export-status').dataset.state;"), "ok");
  ASSERT_TRUE(std::filesystem::exists(destination));
  std::string digits;
  for (std::size_t i = lead.size(); i < saved.size() && saved[i] != ' '; ++i)
    if (std::isdigit(static_cast<unsigned char>(saved[i]))) digits += saved[i];
  EXPECT_EQ(digits, std::to_string(std::filesystem::file_size(destination))) << saved;
  EXPECT_EQ(d().eval("return document.getElementById('export-passphrase').value;"), "");
  // The dialog answered Cancel: the sentence says so, and the passphrase stays for another try.
  host().dialogs().push_save(std::nullopt);
  d().fill("#export-passphrase", "correct horse battery staple");
  d().act("#export");
  EXPECT_EQ(save_dialogs(), 2u) << "one more click on Export";
  EXPECT_EQ(d().text("#export-status"), "Export cancelled: nothing was saved.");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);

  // Storage, as facts and a table.
  d().act("#storage-read");
  EXPECT_TRUE(d().text("#recordings-status").starts_with("2 files, "))
      << d().text("#recordings-status");
  const Json stored = d().rows("#storage");
  ASSERT_EQ(stored.size(), 2u) << stored;
  for (const auto& row : stored) EXPECT_EQ(row[3], "complete") << stored;
  d().expect_no_horizontal_overflow("after export and storage");
  d().screenshot("flow-recordings.png");
}

// Replay of a recording without a saved screen says which case it is and what a person can do:
// armed with no output yet, still running (its screen is saved at Pause or Stop: Stop, then
// Replay; said no more once it is stopped), and stopped with no output between Record and Stop
// (nothing was saved). No control under the line moves as it says each.
TEST_F(FlowTest, ReplayOfARecordingWithoutAScreenSaysWhyAndWhatToDo) {
  ASSERT_NO_FATAL_FAILURE(set_up_workspace());
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  d().go("recordings");
  d().click("#record-consent");
  // Where the controls under the Replay line stand in the panel's content.
  const auto controls = [&] {
    return d().eval(
        "const p = document.getElementById('area-panel').getBoundingClientRect().top -\n"
        "  document.getElementById('area-panel').scrollTop;\n"
        "return ['snapshot-replay', 'export'].map((id) =>\n"
        "  document.getElementById(id).getBoundingClientRect().top - p);");
  };
  const Json before = controls();

  d().act("#record-start");
  ASSERT_EQ(d().text("#record-state"), "armed: recording starts at the terminal's next output");
  d().act("#snapshot-replay");
  EXPECT_EQ(d().text("#snapshot-status"),
            "This recording has no output yet: it saves what the terminal shows from now on. Use "
            "the terminal, press Stop, then Replay.");
  EXPECT_EQ(controls(), before);
  d().screenshot("flow-replay-no-output-yet.png");

  ASSERT_NO_FATAL_FAILURE(type_in_terminal("echo replay-running-marker\n"));
  d().wait_screen("\nreplay-running-marker");
  d().wait_text("#record-state", "recording");
  d().act("#snapshot-replay");
  EXPECT_EQ(d().text("#snapshot-status"),
            "This recording is still running: its screen is saved when you press Pause or Stop "
            "(and after every 256 KiB of output). Press Stop, then Replay.");
  EXPECT_FALSE(d().shown("#replay-panel"));
  EXPECT_EQ(controls(), before);
  d().expect_no_horizontal_overflow("with a running recording's replay refused");
  d().screenshot("flow-replay-still-running.png");

  // Stopped: what Replay said of it running goes, and the screen saved at Stop replays.
  d().act("#record-stop");
  EXPECT_EQ(d().text("#snapshot-status"), "");
  d().act("#snapshot-replay");
  d().wait_shown("#replay-panel");
  EXPECT_NE(d().text("#replay").find("replay-running-marker"), std::string::npos);
  EXPECT_TRUE(d().text("#snapshot-status").starts_with("Snapshot of event "))
      << d().text("#snapshot-status");
  d().click("#replay-close");
  d().wait_shown("#replay-panel", false);

  // A new terminal's recording stopped before the terminal showed anything saved nothing.
  d().act("#terminal-close");
  ASSERT_NO_FATAL_FAILURE(start_terminal());
  d().act("#record-start");
  d().act("#record-stop");
  ASSERT_EQ(d().text("#record-state"), "off");
  d().act("#snapshot-replay");
  EXPECT_EQ(d().text("#snapshot-status"),
            "This recording saved nothing: the terminal showed no output between Record and Stop. "
            "Record again and use the terminal before you press Stop.");
  EXPECT_EQ(controls(), before);
  d().screenshot("flow-replay-nothing-saved.png");
}

}  // namespace
}  // namespace e2e
