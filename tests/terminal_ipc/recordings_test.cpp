/*
 * Exercises the read side of the recordings: the catalog, byte search, paged events and the text
 * view of a stored snapshot. A typical test creates the workspace key, writes recordings with it
 * through the fixture, then calls a command with a window name and an authority callback and
 * compares the JSON or the error sentence. A few call the catalog or the event reader directly
 * with a folder or path, key and binding, which leaves out the window and authority steps. The
 * shared generation counter ties the authority to the final answer, which is dropped when the
 * account changes in between.
 */
#include "terminal_ipc/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "terminal_ipc/recording_fixture.h"

namespace {

using capture_test::Event;
using capture_test::RecordKind;
using recording_test::Json;
using recording_test::RecordingFixture;
namespace ipc = terminal::ipc;

// These three are in ascending order, which the catalog test relies on when it writes them out of
// order.
constexpr std::string_view kA = "0a3c1e5f-7b2d-4c6e-9f1a-2b3c4d5e6f70";
constexpr std::string_view kB = "5b4d2f1e-3c6a-4e8b-a0c1-d2e3f4a5b6c7";
constexpr std::string_view kC = "9e8d7c6b-5a4f-4e3d-8c2b-1a0f9e8d7c6b";

// A stored snapshot payload for the event at `index` of `events` (sequence and offset taken
// from the headers the writer will give it).
std::string snapshot_payload(const std::vector<Event>& events, std::size_t index,
                             std::uint16_t rows = 24, std::uint16_t cols = 80,
                             std::string basis = "consented_output_only",
                             std::int64_t offset_shift = 0) {
  // The header values follow from the events before the index: with 9 and 4 output bytes ahead of
  // a snapshot, it gets sequence 2 and start offset 13. A nonzero offset_shift makes
  // accepted_bytes disagree with that header.
  const auto headers = capture_test::headers_for(capture_test::binding(), events);
  terminal::Snapshot image{.sequence = headers[index].sequence,
                           .accepted_bytes = headers[index].start_offset + offset_shift,
                           .cols = cols,
                           .rows = rows,
                           .cursor = {1, 2},
                           .alternate_screen = false,
                           .ansi = {27, 91, 72},
                           .text = "$ echo hi\nhi"};
  return Json{{"basis", basis}, {"image", image.to_json()}}.dump();
}

// Builds four events with the snapshot at vector index 2, which the commands address as event 3.
// The payload is made by a plain function pointer, so a lambda passed here must capture nothing.
std::vector<Event> with_snapshot(std::string (*payload)(const std::vector<Event>&, std::size_t)) {
  std::vector<Event> events = {{RecordKind::output, "echo hi\r\n"},
                               {RecordKind::output, "hi\r\n"},
                               {RecordKind::snapshot, ""},
                               {RecordKind::end, ""}};
  // Filled in last because the payload is computed from the headers of the very list it belongs
  // to; the empty payload only holds the place until then.
  events[2].payload = payload(events, 2);
  return events;
}

class Reads : public RecordingFixture {};

// ---- Catalog --------------------------------------------------------------------------------

TEST_F(Reads, CatalogWithoutAFolderIsEmptyAndLooksUpNoKey) {
  for (bool offline : {false, true}) {
    // No key was made, and a folder without a key makes the catalog fail in a test further down,
    // so success here means the folder is looked at first.
    auto out = ipc::terminal_recordings(env(), "main", authority(offline));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->dump(),
              Json({{"recordings", Json::array()}, {"local_offline", offline}}).dump());
  }
  EXPECT_FALSE(has_key());
  EXPECT_FALSE(std::filesystem::exists(data / "terminal-recordings"));
}

TEST_F(Reads, CatalogListsVerifiedIncompleteAndForeignRecordingsInIdOrder) {
  const auto key = make_key();
  record(key, kC, capture_test::sample_events(), capture_test::kOtherSession);
  auto incomplete = capture_test::sample_events();
  // Dropping the last event leaves 5 of 6; such a recording is still listed with its counts, but
  // as incomplete.
  incomplete.pop_back();
  record(key, kA, incomplete);
  // A recording of another workspace copied into this folder.
  auto foreign = wrap(kB);
  // The key and the file name both fit, so only the workspace in the binding can give this file
  // away.
  foreign.workspace_id = "workspace-2";
  test_support::TempDir elsewhere;
  std::filesystem::copy_file(
      capture_test::write_recording(elsewhere.path(), foreign, key, capture_test::sample_events()),
      folder() + "/" + std::string(kB) + ".orec");
  // Entries that are not recording files are ignored.
  test_support::write_file(folder() + "/notes.txt", "x");
  test_support::write_file(folder() + "/not-a-uuid.orec", "x");
  test_support::write_file(folder() + "/" + std::string(kA) + ".orec.tmp", "x");
  test_support::write_file(folder() + "/\xff\xfe.orec", "x");  // not UTF-8

  auto out = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_TRUE(out) << out.error();
  const auto& list = (*out)["recordings"];
  ASSERT_EQ(list.size(), 3u) << out->dump();
  // Sizes are taken from disk, since the written length depends on the recording format.
  const auto size = [&](std::string_view id) {
    return std::filesystem::file_size(folder() + "/" + std::string(id) + ".orec");
  };
  EXPECT_EQ(list[0].dump(), Json({{"recording_id", kA},
                                  {"session_id", capture_test::kSession},
                                  {"verification", "incomplete"},
                                  {"events", 5},
                                  {"output_bytes", 25},
                                  {"gaps", 1},
                                  {"snapshots", 1},
                                  {"first_time_ms", 1'700'000'000'001},
                                  {"last_time_ms", 1'700'000'000'005},
                                  {"file_bytes", size(kA)}})
                                .dump());
  // An invalid entry is reduced to the name, the verdict and the file size. Session, counts and
  // times are left out because they would come from content that did not verify.
  EXPECT_EQ(
      list[1].dump(),
      Json({{"recording_id", kB}, {"verification", "invalid"}, {"file_bytes", size(kB)}}).dump());
  EXPECT_EQ(list[2]["session_id"], capture_test::kOtherSession);
  EXPECT_EQ(list[2]["verification"], "complete");
  EXPECT_EQ(list[2]["events"], 6);
  EXPECT_EQ((*out)["local_offline"], false);
}

TEST_F(Reads, CatalogMarksARenamedRecordingInvalid) {
  const auto key = make_key();
  const auto path = record(key, kA, capture_test::sample_events());
  // The content is intact; the identity the recording was written with no longer agrees with the
  // file name, and that alone makes it invalid.
  std::filesystem::rename(path, folder() + "/" + std::string(kB) + ".orec");
  auto out = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["recordings"][0]["verification"], "invalid");
}

TEST_F(Reads, CatalogRefusesAFolderUnderARecordingName) {
  make_key();
  ASSERT_TRUE(terminal::capture_keys::ensure_private_directory(folder()));
  // Unlike stray names, which the catalog skips, a directory with a valid recording name stops the
  // whole listing with an error.
  ASSERT_EQ(::mkdir((folder() + "/" + std::string(kA) + ".orec").c_str(), 0700), 0);
  auto out = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording file type invalid.");
}

TEST_F(Reads, CatalogBudget) {
  const auto key = make_key();
  ASSERT_TRUE(terminal::capture_keys::ensure_private_directory(folder()));
  auto name = [](int i) {
    char text[40];
    // Zero padding to 12 digits makes the text order equal the numeric order, and 36 characters
    // plus the terminator fit in the 40 bytes.
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
    return std::string(text);
  };
  // Empty files count towards the budget: 256 are accepted and listed, and one more refuses the
  // whole catalog rather than cutting the list short.
  for (int i = 0; i < 256; ++i) test_support::write_file(folder() + "/" + name(i) + ".orec", "");
  auto out = ipc::recording_catalog(folder(), key, binding);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->size(), 256u);
  EXPECT_EQ((*out)[0]["recording_id"], name(0));  // sorted
  test_support::write_file(folder() + "/" + name(256) + ".orec", "");
  out = ipc::recording_catalog(folder(), key, binding);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording catalog exceeds scan budget.");

  // One file a byte over 1 GiB (sparse).
  for (int i = 0; i <= 256; ++i) std::filesystem::remove(folder() + "/" + name(i) + ".orec");
  const std::string big = folder() + "/" + name(1) + ".orec";
  test_support::write_file(big, "");
  // truncate sets the length to 2^30 + 1 without writing data, so the test needs hardly any disk
  // space. One byte less is within the budget, and the file is then listed as invalid.
  ASSERT_EQ(::truncate(big.c_str(), 1'073'741'825), 0);
  out = ipc::recording_catalog(folder(), key, binding);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording catalog exceeds scan budget.");
  ASSERT_EQ(::truncate(big.c_str(), 1'073'741'824), 0);
  out = ipc::recording_catalog(folder(), key, binding);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)[0]["verification"], "invalid");
}

TEST_F(Reads, CatalogWithAFolderButNoKeyFailsAndCreatesNone) {
  // With the folder present the key is needed. The load must not create one: a fresh key could not
  // open recordings made earlier.
  ASSERT_TRUE(terminal::capture_keys::ensure_private_directory(folder()));
  auto out = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_FALSE(out);
  EXPECT_FALSE(has_key());
}

// ---- Search ---------------------------------------------------------------------------------

TEST_F(Reads, SearchFindsBytesAcrossEvents) {
  const auto key = make_key();
  record(key, kA, capture_test::sample_events());
  auto out =
      ipc::terminal_recording_search(env(), "main", authority(true), std::string(kA), "o wor");
  ASSERT_TRUE(out) << out.error();
  // Offsets count output bytes over the whole recording and the end is exclusive: 14 - 9 is the 5
  // bytes of the query. The match begins in the output with sequence 1 and ends in sequence 2, so
  // searching each event alone would miss it.
  EXPECT_EQ(out->dump(), Json({{"recording_id", kA},
                               {"session_id", capture_test::kSession},
                               {"verification", "complete"},
                               {"searched_bytes", 25},
                               {"truncated", false},
                               {"more_matches", false},
                               {"hits", Json::array({Json{{"start_sequence", 1},
                                                          {"end_sequence", 2},
                                                          {"start_offset", 9},
                                                          {"end_offset", 14}}})},
                               {"local_offline", true}})
                             .dump());
}

// No workspace key exists while the cases run, so the argument checks must come before the key
// lookup as well as before the authority; otherwise a different sentence would come back.
TEST_F(Reads, OwnArgumentsAreCheckedBeforeTheAuthority) {
  const std::string id(kA);
  struct Case {
    const char* name;
    std::function<core::Result<Json>(RecordingFixture&)> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"window",
       [&](RecordingFixture& f) {
         return ipc::terminal_recordings(f.env(), "other", f.authority());
       },
       "Terminal control requires the main window."},
      {"search id",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_search(f.env(), "main", f.authority(), "abc", "x");
       },
       "Recording identity invalid."},
      {"empty query",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_search(f.env(), "main", f.authority(), id, "");
       },
       "Recording search query invalid."},
      {"long query",
       [&](RecordingFixture& f) {
         // One byte over the limit; the 256-byte query at the end of the test is accepted.
         return ipc::terminal_recording_search(f.env(), "main", f.authority(), id,
                                               std::string(257, 'q'));
       },
       "Recording search query invalid."},
      {"nul query",
       [&](RecordingFixture& f) {
         // The length is given because a plain literal would stop at the NUL and leave the valid
         // query "a".
         return ipc::terminal_recording_search(f.env(), "main", f.authority(), id,
                                               std::string("a\0b", 3));
       },
       "Recording search query invalid."},
      {"limit 0",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_events(f.env(), "main", f.authority(), id, 0, 0);
       },
       "Recording event page limit invalid."},
      {"limit 101",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_events(f.env(), "main", f.authority(), id, 0, 101);
       },
       "Recording event page limit invalid."},
      {"events window",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_events(f.env(), "side", f.authority(), id, 0, 1);
       },
       "Terminal control requires the main window."},
      {"snapshot 0",
       [&](RecordingFixture& f) {
         // Events are numbered from 1, so 0 names none.
         return ipc::terminal_recording_snapshot(f.env(), "main", f.authority(), id, 0);
       },
       "Snapshot event identity invalid."},
      {"snapshot id",
       [&](RecordingFixture& f) {
         return ipc::terminal_recording_snapshot(f.env(), "main", f.authority(), id + "x", 1);
       },
       "Recording identity invalid."},
  };
  for (const auto& c : cases) {
    authority_calls = 0;
    auto out = c.call(*this);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
    EXPECT_EQ(authority_calls, 0) << c.name;
  }
  // A query of exactly 256 bytes is searched.
  const auto key = make_key();
  record(key, kA, capture_test::sample_events());
  auto out = ipc::terminal_recording_search(env(), "main", authority(), id, std::string(256, 'q'));
  ASSERT_TRUE(out) << out.error();
  // The sample holds only 25 output bytes, so the longest allowed query finds nothing and gives an
  // empty list, not an error.
  EXPECT_TRUE((*out)["hits"].empty());
}

TEST_F(Reads, TheAuthoritySentenceAndMissingAppDataComeBackUnchanged) {
  authority_error = "Registered session unavailable.";
  auto out = ipc::terminal_recording_events(env(), "main", authority(), std::string(kA), 0, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Registered session unavailable.");
  authority_error.reset();
  // The authority succeeds now and the folder lookup fails. Its own text, "no data folder", is
  // replaced by the fixed sentence below.
  data_available = false;
  out = ipc::terminal_recordings(env(), "main", authority());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording app data unavailable.");
}

// ---- Events ---------------------------------------------------------------------------------

TEST_F(Reads, EventsPageThroughTheRecording) {
  const auto key = make_key();
  std::vector<Event> events;
  // 249 outputs and the end make 250 events, so pages of 100 finish with a short one.
  for (int i = 0; i < 249; ++i) events.push_back({RecordKind::output, "line " + std::to_string(i)});
  events.push_back({RecordKind::end, ""});
  record(key, kA, events);
  struct Case {
    std::uint64_t after, limit;
    std::uint64_t first, count;
    Json next;
  };
  // The after position is exclusive: after 100 with limit 100 returns 101 to 200 and the cursor
  // 200. After 200 only 201 to 250 remain, so the cursor is null. A position at or past the end
  // gives an empty page, not an error.
  for (const Case& c : std::vector<Case>{{0, 100, 1, 100, 100},
                                         {100, 100, 101, 100, 200},
                                         {200, 100, 201, 50, nullptr},
                                         {250, 100, 0, 0, nullptr},
                                         {1'000, 1, 0, 0, nullptr},
                                         {0, 1, 1, 1, 1}}) {
    auto out = ipc::terminal_recording_events(env(), "main", authority(), std::string(kA), c.after,
                                              c.limit);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["total_events"], 250);
    EXPECT_EQ((*out)["verification"], "complete");
    ASSERT_EQ((*out)["events"].size(), c.count) << c.after;
    if (c.count) {
      EXPECT_EQ((*out)["events"][0]["event_index"], c.first);
    }
    EXPECT_EQ((*out)["next_cursor"], c.next) << c.after;
    EXPECT_EQ((*out)["local_offline"], false);
  }
  // Headers in their own JSON form, every kind.
  auto out =
      ipc::recording_events(folder() + "/" + std::string(kA) + ".orec", kA, key, binding, 248, 5);
  ASSERT_TRUE(out) << out.error();
  const auto headers = capture_test::headers_for(wrap(kA), events);
  // After 248 the page holds events 249 and 250, so its index 1 is the end event, whose header
  // sits at index 249 of the zero-based list.
  EXPECT_EQ((*out)["events"][1].dump(), headers[249].to_json().dump());
}

TEST_F(Reads, ReadsReachRecordingsOfOtherSessionsButNotOfOtherScopes) {
  const auto key = make_key();
  record(key, kA, capture_test::sample_events(), capture_test::kOtherSession);
  auto out = ipc::terminal_recording_events(env(), "main", authority(), std::string(kA), 0, 2);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["session_id"], capture_test::kOtherSession);

  // The same UUID written in upper case names the file, but not the recording.
  std::string upper(kA);
  // toupper is undefined for negative char values, hence the cast.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Needs a case-sensitive file system, where the two spellings are separate files. The copy is
  // found under the upper-case name, but the recording was written with the lower-case identity
  // and the two are compared exactly.
  std::filesystem::copy_file(folder() + "/" + std::string(kA) + ".orec",
                             folder() + "/" + upper + ".orec");
  out = ipc::terminal_recording_events(env(), "main", authority(), upper, 0, 2);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording scope mismatch.");

  // Another owner or workspace.
  for (auto change : {&terminal::Binding::owner_id, &terminal::Binding::workspace_id}) {
    auto other = binding;
    // Key, path and recording stay the same and one field of the caller's binding changes at a
    // time, so the mismatch can only come from that field.
    other.*change = "someone-else";
    out = ipc::recording_events(folder() + "/" + std::string(kA) + ".orec", kA, key, other, 0, 2);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Recording scope mismatch.");
  }
}

TEST_F(Reads, AnAccountChangeDuringTheReadDiscardsTheAnswer) {
  const auto key = make_key();
  record(key, kA, capture_test::sample_events());
  auto changing = [this]() -> core::Result<ipc::Authorised> {
    // Copied with the old generation before the counter moves. Each call moves it once more while
    // binding itself stays at 3, so all three reads below are refused.
    auto b = binding;
    generation->fetch_add(1);  // signed out right after the authority was given
    return ipc::Authorised{b, false};
  };
  auto out = ipc::terminal_recording_events(env(), "main", changing, std::string(kA), 0, 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
  out = ipc::terminal_recordings(env(), "main", changing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
  // Also when nothing was ever recorded for the scope.
  std::filesystem::remove_all(folder());
  // The empty answer given when there is no folder goes through the same comparison, so even
  // "nothing recorded" is not returned after an account change.
  out = ipc::terminal_recordings(env(), "main", changing);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
}

TEST_F(Reads, WithoutAWorkspaceKeyReadsFailAndCreateNone) {
  // A recording made under a key that this store no longer has.
  ASSERT_TRUE(terminal::capture_keys::ensure_private_directory(folder()));
  // Written directly with a fixed key, past make_key(), so the credential store stays empty.
  capture_test::write_recording(folder(), wrap(kA), capture_test::workspace_key(),
                                capture_test::sample_events());
  auto out = ipc::terminal_recording_snapshot(env(), "main", authority(), std::string(kA), 4);
  ASSERT_FALSE(out);
  EXPECT_FALSE(has_key());
}

// ---- Snapshot -------------------------------------------------------------------------------

TEST_F(Reads, SnapshotViewShowsTheStoredScreenAsText) {
  const auto key = make_key();
  // The lambda supplies the default arguments, which a pointer to snapshot_payload would lose.
  const auto events = with_snapshot(
      [](const std::vector<Event>& e, std::size_t i) { return snapshot_payload(e, i); });
  record(key, kA, events);
  auto out = ipc::terminal_recording_snapshot(env(), "main", authority(true), std::string(kA), 3);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), Json({{"event_index", 3},
                               {"sequence", 2},
                               {"accepted_bytes", 13},
                               {"rows", 24},
                               {"cols", 80},
                               {"alternate_screen", false},
                               {"text", "$ echo hi\nhi"},
                               {"basis", "consented_output_only"},
                               {"recording_id", kA},
                               {"session_id", capture_test::kSession},
                               {"verification", "complete"},
                               {"local_offline", true}})
                             .dump());
  // The stored image has both fields; the view gives out the plain text instead, so the raw
  // terminal bytes stay behind.
  EXPECT_FALSE(out->contains("ansi"));
  EXPECT_FALSE(out->contains("cursor"));

  // Events 1 and 4 are the first output and the end. Event 5 lies past the four in the recording
  // and gets a different sentence.
  for (auto [index, error] :
       std::vector<std::pair<std::uint64_t, std::string>>{{1, "Selected event is not a snapshot."},
                                                          {4, "Selected event is not a snapshot."},
                                                          {5, "Recording snapshot unavailable."}}) {
    out = ipc::terminal_recording_snapshot(env(), "main", authority(), std::string(kA), index);
    ASSERT_FALSE(out) << index;
    EXPECT_EQ(out.error(), error) << index;
  }
}

TEST_F(Reads, StoredSnapshotsThatBreakTheirRulesAreInvalid) {
  const auto key = make_key();
  using Payload = std::string (*)(const std::vector<Event>&, std::size_t);
  // Each case breaks one rule. Rows 3 and 301 and columns 9 and 501 are refused, while 24 by 80
  // passes in the test above.
  const std::vector<std::pair<const char*, Payload>> cases = {
      {"basis", [](const std::vector<Event>& e,
                   std::size_t i) { return snapshot_payload(e, i, 24, 80, "all_output"); }},
      {"rows 3",
       [](const std::vector<Event>& e, std::size_t i) { return snapshot_payload(e, i, 3); }},
      {"rows 301",
       [](const std::vector<Event>& e, std::size_t i) { return snapshot_payload(e, i, 301); }},
      {"cols 9",
       [](const std::vector<Event>& e, std::size_t i) { return snapshot_payload(e, i, 24, 9); }},
      {"cols 501",
       [](const std::vector<Event>& e, std::size_t i) { return snapshot_payload(e, i, 24, 501); }},
      {"offset",
       [](const std::vector<Event>& e, std::size_t i) {
         // Claims 12 accepted bytes where the header says 13.
         return snapshot_payload(e, i, 24, 80, "consented_output_only", -1);
       }},
      {"no image", [](const std::vector<Event>&,
                      std::size_t) { return std::string(R"({"basis":"consented_output_only"})"); }},
      {"extra key",
       [](const std::vector<Event>& e, std::size_t i) {
         auto j = Json::parse(snapshot_payload(e, i));
         j["extra"] = 1;
         return j.dump();
       }},
  };
  int n = 0;
  for (const auto& [name, payload] : cases) {
    char id[40];
    // A new identity each time keeps the recordings in separate files.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n++);
    record(key, id, with_snapshot(payload));
    auto out = ipc::terminal_recording_snapshot(env(), "main", authority(), id, 3);
    ASSERT_FALSE(out) << name;
    EXPECT_EQ(out.error(), "Recording snapshot invalid.") << name;
  }
  // The array form reads as well.
  record(key, kB, with_snapshot([](const std::vector<Event>& e, std::size_t i) {
           auto j = Json::parse(snapshot_payload(e, i));
           return Json::array({j["basis"], j["image"]}).dump();
         }));
  auto out = ipc::terminal_recording_snapshot(env(), "main", authority(), std::string(kB), 3);
  EXPECT_TRUE(out) << out.error();
}

TEST_F(Reads, ReadsChangeNothingOnDisk) {
  const auto key = make_key();
  const auto path = record(key, kA, capture_test::sample_events());
  const auto before = test_support::read_file(path);
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path()))
      names.push_back(e.path().string());
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto names = listing();
  ASSERT_TRUE(ipc::terminal_recordings(env(), "main", authority()));
  ASSERT_TRUE(ipc::terminal_recording_search(env(), "main", authority(), std::string(kA), "red"));
  ASSERT_TRUE(ipc::terminal_recording_events(env(), "main", authority(), std::string(kA), 0, 9));
  (void)ipc::terminal_recording_snapshot(env(), "main", authority(), std::string(kA), 4);
  // Contents are compared for the recording and names for the whole data folder, so a leftover
  // temporary or key file would show up too.
  EXPECT_EQ(test_support::read_file(path), before);
  EXPECT_EQ(listing(), names);
}

}  // namespace
