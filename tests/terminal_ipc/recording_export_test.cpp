#include "terminal_ipc/recording_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include "core/hex.h"
#include "support/node.h"
#include "terminal_ipc/recording_fixture.h"

namespace {

using recording_test::Json;
using recording_test::RecordingFixture;
namespace ipc = terminal::ipc;

constexpr std::string_view kId = "2f6b8d0a-4c1e-4a3b-9d5f-7e9a1b3c5d7f";
// 28 bytes long, well inside the accepted range of 12 to 1024.
const core::SecretString kPassphrase = core::secret_string("correct horse battery staple");

class Export : public RecordingFixture {
 public:
  platform::CallingWindow main_window{"main"};

  // The defaults describe an export that should succeed, so each test changes only what it is
  // about. The offline flag sets what the supplied authority reports, without any service being
  // involved.
  core::Result<Json> run(std::string id = std::string(kId),
                         core::SecretString passphrase = kPassphrase, bool offline = false) {
    return ipc::terminal_recording_export(env(), main_window, authority(offline), std::move(id),
                                          std::move(passphrase));
  }
  // Picks the save dialogs out of all recorded requests, so a test can prove that none was shown.
  std::vector<platform::SaveFileRequest> save_requests() const {
    std::vector<platform::SaveFileRequest> out;
    for (const auto& r : dialogs->requests())
      if (auto* s = std::get_if<platform::SaveFileRequest>(&r)) out.push_back(*s);
    return out;
  }
};

TEST_F(Export, SavesAPackageThatTheIndependentDecoderReads) {
  const auto key = make_key();
  // Recorded under a different session from the caller's. The export still succeeds, and the
  // package keeps the recording's own session id, as checked at the end.
  record(key, kId, capture_test::sample_events(), capture_test::kOtherSession);
  const std::string destination = data / "chosen.ocexp";
  dialogs->push_save(platform::DialogItem::local(destination));
  auto out = run(std::string(kId), kPassphrase, true);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(std::filesystem::exists(destination));
  // Comparing the whole serialized result also catches an extra member, and file_bytes must equal
  // the size actually on disk.
  EXPECT_EQ(out->dump(), Json({{"status", "saved"},
                               {"local_offline", true},
                               {"file_bytes", std::filesystem::file_size(destination)}})
                             .dump());

  const auto requests = save_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].title, "Save encrypted Quillspan recording");
  // The suggested name comes from the recording id, while the file is written to the name the user
  // chose, here chosen.ocexp.
  EXPECT_EQ(requests[0].default_name, std::string(kId) + ".ocexp");
  ASSERT_EQ(requests[0].filters.size(), 1u);
  EXPECT_EQ(requests[0].filters[0].name, "Encrypted Quillspan recording");
  EXPECT_EQ(requests[0].filters[0].extensions, std::vector<std::string>{"ocexp"});
  ASSERT_TRUE(requests[0].parent.has_value());
  EXPECT_EQ(requests[0].parent->label(), "main");

  // The decoder runs in Node and receives only the file and the passphrase, so the package must be
  // readable without this device's key.
  Json input = {{"file", destination}, {"passphrase", std::string(kPassphrase)}};
  auto decoded = test_support::run_node(
      std::string(QUILLSPAN_TESTS_DIR) + "/terminal/capture/recording_decoder.mjs", input.dump());
  ASSERT_TRUE(decoded) << decoded.error();
  const Json package = core::json::parse(*decoded).value();
  EXPECT_EQ(package["format"], "OXEXP001");
  EXPECT_EQ(package["complete"], true);
  EXPECT_EQ(package["binding"]["recording_id"], kId);
  EXPECT_EQ(package["binding"]["session_id"], capture_test::kOtherSession);
  ASSERT_EQ(package["events"].size(), 6u);
  // The second event's payload "hello " must appear as 68656c6c6f20, which shows that the recorded
  // bytes came through encryption and decoding unchanged.
  EXPECT_EQ(package["events"][1]["payload_hex"], core::hex_encode(capture_test::bytes("hello ")));
}

TEST_F(Export, CancelledAfterThePackageWasBuiltWritesNothing) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  // An empty answer means the user dismissed the dialog. That is a normal result with its own
  // status, not an error.
  dialogs->push_save(std::nullopt);
  auto out = run();
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->dump(), R"({"status":"cancelled"})");
  EXPECT_EQ(save_requests().size(), 1u);
}

TEST_F(Export, DestinationsThatCannotBeUsed) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  const std::string existing = data / "existing.ocexp";
  test_support::write_file(existing, "keep me");
  // The dialog hands back a path that is already taken. The export must refuse it rather than
  // replace the file, so the old contents are read back afterwards.
  dialogs->push_save(platform::DialogItem::local(existing));
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Export destination unavailable; choose an unused filename.");
  EXPECT_EQ(test_support::read_file(existing), "keep me");

  // A remote item has no local path to write to and gets a different error from an occupied
  // filename.
  dialogs->push_save(platform::DialogItem::remote("sftp://host/x.ocexp"));
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Export destination invalid.");
}

TEST_F(Export, ArgumentsAreCheckedBeforeTheAuthority) {
  // Three bytes in UTF-8, so four of them make exactly 12 bytes. The passphrase passes with only
  // four characters because the limit counts bytes.
  const std::string three_byte_char = "\xe2\x82\xac";  // €
  struct Case {
    std::string id;
    std::string passphrase;
    std::string window;
    std::string error;  // empty: passes the checks (and fails later for lack of a key)
  };
  // The lengths sit on both sides of each limit: 11 and 1025 are refused, 12 and 1024 pass. Each
  // failing case breaks one rule only, so its error can come from no other check.
  const std::vector<Case> cases = {
      {std::string(kId), std::string(11, 'p'), "main",
       "Export passphrase must be 12–1024 UTF-8 bytes."},
      {std::string(kId), std::string(1'025, 'p'), "main",
       "Export passphrase must be 12–1024 UTF-8 bytes."},
      {"not-a-uuid", std::string(12, 'p'), "main", "Recording identity invalid."},
      {std::string(kId), std::string(12, 'p'), "help",
       "Terminal control requires the main window."},
      {std::string(kId), std::string(12, 'p'), "main", ""},
      {std::string(kId), std::string(1'024, 'p'), "main", ""},
      {std::string(kId), three_byte_char + three_byte_char + three_byte_char + three_byte_char,
       "main", ""},
  };
  for (const auto& c : cases) {
    // Reset for each case, so the count tells whether this export got as far as asking for the
    // authority.
    authority_calls = 0;
    auto out = ipc::terminal_recording_export(env(), platform::CallingWindow(c.window), authority(),
                                              c.id, core::secret_string(c.passphrase));
    ASSERT_FALSE(out);  // no key exists
    if (c.error.empty()) {
      EXPECT_EQ(authority_calls, 1) << c.passphrase.size();
    } else {
      EXPECT_EQ(out.error(), c.error);
      EXPECT_EQ(authority_calls, 0);
    }
  }
  // Neither the refused nor the accepted arguments may create a key, since an export only reads
  // what exists.
  EXPECT_FALSE(has_key());
}

TEST_F(Export, RefusesForeignIncompleteAndMismatchedRecordingsBeforeTheDialog) {
  const auto key = make_key();
  auto incomplete = capture_test::sample_events();
  // Without its last event the recording has no proper ending, so it counts as incomplete even
  // though the remaining events are intact.
  incomplete.pop_back();
  record(key, kId, incomplete);
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Incomplete recordings cannot be exported.");

  // A key frame naming another recording than the file name.
  constexpr std::string_view kOther = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
  record(key, kOther, capture_test::sample_events());
  // The rename replaces the incomplete file left by the first step. The name now says kId while
  // the contents still say kOther, and the export must compare the two.
  std::filesystem::rename(folder() + "/" + std::string(kOther) + ".orec",
                          folder() + "/" + std::string(kId) + ".orec");
  out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording scope mismatch.");

  // A well-formed id with no file behind it, so it passes the argument check and fails only when
  // the file is opened.
  out = run("7c8d9e0f-1a2b-4c3d-8e4f-5a6b7c8d9e0f");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording file unavailable.");
  // Covers all three refusals: the user is never asked for a destination when the recording cannot
  // be exported.
  EXPECT_TRUE(save_requests().empty());
}

TEST_F(Export, SigningOutWhileTheDialogIsOpenWritesNothing) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  const std::string destination = data / "late.ocexp";
  // The destination is valid and unused, so the changed generation is the only reason left for the
  // export to fail. A check made only before the dialog would miss it and leave a file behind.
  dialogs->set_responder([&](const platform::ScriptedDialogs::Request&) {
    generation->fetch_add(1);  // the account changed while the user was choosing
    return platform::ScriptedDialogs::Answer(
        std::optional<platform::DialogItem>(platform::DialogItem::local(destination)));
  });
  auto out = run();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
  EXPECT_FALSE(std::filesystem::exists(destination));
}

}  // namespace
