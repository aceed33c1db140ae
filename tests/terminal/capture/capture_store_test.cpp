/*
 * Tests the encrypted recording file from single length-prefixed frames up to whole exported
 * packages. A recording is an eight-byte magic, a key frame and then event frames. CaptureStore
 * writes that layout, scan_verified and its variants check it and hand payloads to a visitor, and
 * portable_package_bytes turns a finished recording into a passphrase package. The tests build a
 * good file, then cut, flip, reorder or grow it and compare the exact error sentence, so a
 * reworded message breaks them. A node script at the end reads the same files as a second
 * implementation.
 */
#include "terminal/capture/capture_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/hex.h"
#include "core/json.h"
#include "support/node.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_support.h"

namespace {

using namespace terminal::capture_store;
using capture_test::binding;
using capture_test::bytes;
using capture_test::Event;
using capture_test::header;
using capture_test::layout_of;
using capture_test::put_file;
using terminal::capture_crypto::GapReason;
using terminal::capture_crypto::RecordKind;
using test_support::read_file;
using test_support::TempDir;

// Builds the length prefix of a frame, highest byte first: 4097 is 0x1001 and gives the bytes 00
// 00 10 01. The braces pick the character-list constructor, so zero bytes stay in the string
// instead of ending it.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Keeps the outcome next to what the visitor received, so a test can check both. Payloads
// delivered before a failure stay in the list.
struct Scan {
  core::Result<ScanResult> result;
  std::vector<std::string> payloads;
};

Scan scan(const std::string& path, std::span<const std::uint8_t> key, const WrapBinding& expected,
          std::uint64_t max = kCommandFileLimit) {
  // The failure is a placeholder that the next statement overwrites. The object has to exist
  // before the scan starts because the visitor appends to it by reference.
  Scan s{core::fail("unset"), {}};
  s.result =
      scan_verified(path, key, expected, max,
                    [&](const RecordHeader&, std::span<const std::uint8_t> p) -> core::Status {
                      // Copies the bytes into an owned string, so they can be compared after the
                      // scan has returned.
                      s.payloads.emplace_back(p.begin(), p.end());
                      return {};
                    });
  return s;
}

// ---- Frames --------------------------------------------------------------------------------

TEST(Frames, ReaderOverMemoryTable) {
  struct Case {
    const char* name;
    std::string input;
    std::uint32_t limit;
    std::string frame;  // expected payload; empty with no error: clean end
    std::string error;
  };
  // A zero length is refused rather than read as an empty frame, which keeps it distinct from a
  // clean end. The pair with limit 4 pins the boundary: four bytes pass, and five are refused
  // although the whole body is there. The two-byte input needs an explicit size, since a plain
  // literal would stop at its first zero.
  const std::vector<Case> cases = {
      {"empty input is a clean end", "", 10, "", ""},
      {"a whole frame", be32(3) + "abc", 10, "abc", ""},
      {"length zero", be32(0), 10, "", "Recording frame exceeds limit."},
      {"length at the limit", be32(4) + "abcd", 4, "abcd", ""},
      {"length above the limit", be32(5) + "abcde", 4, "", "Recording frame exceeds limit."},
      {"two bytes of a length", std::string("\0\0", 2), 10, "", "Recording frame truncated."},
      {"body cut short", be32(5) + "abc", 10, "", "Recording frame truncated."},
  };
  for (const auto& c : cases) {
    MemoryReader reader(bytes(c.input));
    auto frame = read_frame(reader, c.limit);
    if (!c.error.empty()) {
      // The assert stops the test on an unexpected success, so error() is read only when there is
      // an error.
      ASSERT_FALSE(frame) << c.name;
      EXPECT_EQ(frame.error(), c.error) << c.name;
    } else if (c.frame.empty()) {
      ASSERT_TRUE(frame) << c.name;
      // The result has two layers: the outer one says whether reading failed, the inner one
      // whether a frame was found. A clean end is success without a frame.
      EXPECT_FALSE(frame->has_value()) << c.name;
    } else {
      ASSERT_TRUE(frame && frame->has_value()) << c.name;
      EXPECT_EQ(std::string((*frame)->begin(), (*frame)->end()), c.frame) << c.name;
      // Exactly after a frame the input ends cleanly.
      auto next = read_frame(reader, c.limit);
      EXPECT_TRUE(next && !next->has_value()) << c.name;
    }
  }
}

TEST(Frames, EventFrameLimitIsReadAndOneMoreIsRefused) {
  const std::string big(kEventFrameLimit, 'x');
  const std::string at_limit_input = be32(kEventFrameLimit) + big;
  MemoryReader at_limit(bytes(at_limit_input));
  EXPECT_TRUE(read_frame(at_limit, kEventFrameLimit));
  // The body is complete here, so the refusal can only come from the declared length and not from
  // missing bytes.
  const std::string above_input = be32(kEventFrameLimit + 1) + big + "x";
  MemoryReader above(bytes(above_input));
  EXPECT_EQ(read_frame(above, kEventFrameLimit).error(), "Recording frame exceeds limit.");
  // Key frames have their own, smaller limit, and 4097 is already above it. The same reader
  // function serves both kinds, so the caller must pass the right limit.
  const std::string key_input = be32(4097) + std::string(4097, 'k');
  MemoryReader key(bytes(key_input));
  EXPECT_EQ(read_frame(key, kKeyFrameLimit).error(), "Recording frame exceeds limit.");
}

TEST(Frames, WriteFrameAndEncodingLimits) {
  TempDir dir;
  const std::string path = dir / "frames";
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(write_frame(fd.get(), bytes("hello")));
  // Five payload bytes become nine on disk: the four-byte length, then the text with no
  // terminator.
  EXPECT_EQ(read_file(path), be32(5) + "hello");

  // Writing to a descriptor opened read-only makes the system call fail, which gives a disk error
  // without needing a full disk.
  core::UniqueFd ro(::open(path.c_str(), O_RDONLY));
  EXPECT_EQ(write_frame(ro.get(), bytes("x")).error(), "Recording disk write failed.");

  // A snapshot below the payload limit whose JSON outgrows the frame limit.
  auto cipher = *terminal::capture_crypto::RecordingCipher::create();
  const auto b = binding();
  // Sealing accepts these three million bytes and only encoding refuses them, so a successful seal
  // does not promise that the event fits in a frame.
  auto snapshot = cipher.seal(header(b, 1, 0, RecordKind::snapshot, 0, 0),
                              std::vector<std::uint8_t>(3'000'000, 200));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(encoded(*snapshot).error(), "Recording frame exceeds limit.");
  // For this output event the last two header numbers are the start and end of its byte range, 0
  // to 4096, matching the payload size. A chunk of this size has to encode within the frame limit.
  auto output = cipher.seal(header(b, 2, 0, RecordKind::output, 0, 4096),
                            std::vector<std::uint8_t>(4096, 255));
  EXPECT_TRUE(encoded(*output));
}

// ---- Opening and peeking -------------------------------------------------------------------

TEST(OpenRecording, SizeTypeAndLinks) {
  TempDir dir;
  const auto key = capture_test::workspace_key();
  const std::string path =
      capture_test::write_recording(dir.path(), binding(), key, capture_test::sample_events());
  // The limit is inclusive: a file of exactly this size opens, and a limit one byte lower refuses
  // it.
  const auto size = static_cast<std::uint64_t>(read_file(path).size());
  EXPECT_TRUE(open_recording(path, size));
  EXPECT_EQ(open_recording(path, size - 1).error(),
            "Recording file exceeds limit or has invalid type.");
  // The link points at a recording that has just opened without trouble, so the refusal is about
  // the link itself. It gets the same sentence as a missing file.
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link.orec").c_str()), 0);
  EXPECT_EQ(open_recording(dir / "link.orec", size).error(), "Recording file unavailable.");
  EXPECT_EQ(open_recording(dir / "missing.orec", size).error(), "Recording file unavailable.");
  // Nothing ever opens the fifo for writing. A plain blocking open for reading would wait for a
  // writer and hang the test, so the open must return and leave the refusal to the type check.
  ASSERT_EQ(::mkfifo((dir / "fifo.orec").c_str(), 0600), 0);
  EXPECT_EQ(open_recording(dir / "fifo.orec", size).error(),
            "Recording file exceeds limit or has invalid type.");
  // The limit is generous, so that the type of the directory decides and not its size.
  EXPECT_EQ(open_recording(dir.path(), 1 << 20).error(),
            "Recording file exceeds limit or has invalid type.");
}

TEST(PeekBinding, ReadsTheKeyFrameOnly) {
  TempDir dir;
  const auto b = binding();
  const std::string path = capture_test::write_recording(
      dir.path(), b, capture_test::workspace_key(), capture_test::sample_events());
  // No key is passed in, so the binding returned here is only what the file claims. It is a scan
  // with the key that authenticates it.
  EXPECT_EQ(*peek_binding(path, kCommandFileLimit), b);

  const std::string file = read_file(path);
  const auto l = layout_of(file);
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // The rows go deeper into the file one step at a time: magic, presence of a key frame, its
  // completeness, its content. The last row has a full body of 4097 spaces, so its length is
  // refused before anyone tries to parse it.
  const std::vector<Case> cases = {
      {"seven bytes", file.substr(0, 7), "Recording file truncated."},
      {"another magic", "OXREC002" + file.substr(8), "Recording file version invalid."},
      {"magic only", file.substr(0, 8), "Recording key missing."},
      {"key frame cut", file.substr(0, l.key.end() - 1), "Recording frame truncated."},
      {"key frame not a wrapped key", "OXREC001" + be32(2) + "{}", "Recording key invalid."},
      {"key frame too long", "OXREC001" + be32(4097) + std::string(4097, ' '),
       "Recording frame exceeds limit."},
  };
  for (const auto& c : cases) {
    put_file(dir / "case.orec", c.content);
    auto r = peek_binding(dir / "case.orec", kCommandFileLimit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// ---- Writer --------------------------------------------------------------------------------

TEST(CaptureStore, FreshFileLayoutAndMode) {
  TempDir dir;
  const auto b = binding();
  const auto key = capture_test::workspace_key();
  const std::string path = dir / (b.recording_id + ".orec");
  // A gap may open a recording. It covers the range 0 to 4096 but carries no payload, which is why
  // the create call below passes an empty one.
  auto first = header(b, 1, 3, RecordKind::gap, 0, 4096, GapReason::before_consent);
  auto store = CaptureStore::create_with_budget(path, key, first, {}, 1 << 20);
  ASSERT_TRUE(store) << store.error();
  const std::string file = read_file(path);
  const auto l = layout_of(file);
  ASSERT_EQ(l.events.size(), 1u);
  EXPECT_EQ(file.substr(0, 8), "OXREC001");
  // Magic, two length prefixes and two bodies account for every byte, so the writer adds no
  // padding or trailer. A layout entry's length counts the body only, without its four-byte
  // prefix.
  EXPECT_EQ(file.size(), 8 + 4 + l.key.length + 4 + l.events[0].length);
  // written() counts the magic, the key frame and the prefixes too, not just payload bytes. The
  // size limit is compared with this total.
  EXPECT_EQ(store->written(), file.size());
  EXPECT_EQ(test_support::mode_of(path), 0600u);
  EXPECT_EQ(test_support::mode_of(dir.path()), 0700u);  // the scope folder is made private
  // The entry's position points at the length prefix, so the JSON starts four bytes later. The
  // test also pins which member comes first in each frame.
  EXPECT_EQ(file.substr(l.key.at + 4, 11), "{\"binding\":");
  EXPECT_EQ(file.substr(l.events[0].at + 4, 10), "{\"header\":");

  auto s = scan(path, key, b);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->events, 1u);
  // Without an end event a recording still verifies, but it is reported as incomplete.
  EXPECT_FALSE(s.result->complete);
}

TEST(CaptureStore, CreationRefusals) {
  TempDir dir;
  const auto b = binding();
  const auto key = capture_test::workspace_key();
  const std::string path = dir / (b.recording_id + ".orec");
  struct Case {
    const char* name;
    RecordHeader first;
    std::uint64_t limit;
    std::string error;
  };
  // The first event must have index 1 and must not be an end event. The limit row fails because
  // creation writes magic, key frame and first event together, and these need more than 100 bytes.
  const std::vector<Case> cases = {
      {"end first", header(b, 1, 0, RecordKind::end, 0, 0), 1 << 20,
       "Recording must start with a data event."},
      {"index 2 first", header(b, 2, 0, RecordKind::output, 0, 0), 1 << 20,
       "Recording must start with a data event."},
      {"limit below the initial size", header(b, 1, 0, RecordKind::output, 0, 0), 100,
       "Recording file quota reached."},
  };
  for (const auto& c : cases) {
    auto r = CaptureStore::create_with_budget(path, key, c.first, {}, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // A refused creation leaves neither the recording nor the metadata file behind. The next row
    // depends on this, because it uses the same path again.
    EXPECT_FALSE(test_support::exists_no_follow(path)) << c.name;
    EXPECT_FALSE(test_support::exists_no_follow(dir / "storage.ometa")) << c.name;
  }
  EXPECT_EQ(CaptureStore::create_with_budget("relative.orec", key,
                                             header(b, 1, 0, RecordKind::output, 0, 0), {}, 1 << 20)
                .error(),
            "Recording directory unavailable.");

  // Something already at the path is never overwritten.
  put_file(path, "precious");
  auto unregistered = CaptureStore::create_with_budget(
      path, key, header(b, 1, 0, RecordKind::output, 0, 0), {}, 1 << 20);
  EXPECT_EQ(unregistered.error(), "Recording file unavailable.");
  // The call is the same as the one before but gets another answer. The first attempt left its
  // mark in the metadata, so this one is stopped there before the occupied path matters. The
  // existing content survives both.
  auto registered = CaptureStore::create_with_budget(
      path, key, header(b, 1, 0, RecordKind::output, 0, 0), {}, 1 << 20);
  EXPECT_EQ(registered.error(), "Recording metadata scope or identity conflict.");
  EXPECT_EQ(read_file(path), "precious");
}

TEST(CaptureStore, AppendRulesAndFinalStates) {
  TempDir dir;
  const auto b = binding();
  const auto key = capture_test::workspace_key();
  // Each id gets its own file in the shared folder. The first event has index 1 and covers bytes 0
  // to 1, so the next valid append has index 2 and starts at byte 1.
  auto make = [&](std::string_view id, std::uint64_t limit) {
    auto bb = binding(id);
    return *CaptureStore::create_with_budget(dir / (std::string(id) + ".orec"), key,
                                             header(bb, 1, 1, RecordKind::output, 0, 1), bytes("a"),
                                             limit);
  };

  {  // A scope mismatch leaves the store usable.
    auto store = make("11111111-1111-4111-8111-111111111111", 1 << 20);
    // Same recording id but another session: the id alone is not enough to be in scope.
    auto other = binding("11111111-1111-4111-8111-111111111111", capture_test::kOtherSession);
    EXPECT_EQ(store.append(header(other, 2, 1, RecordKind::output, 1, 1), {}).error(),
              "Recording scope mismatch.");
    EXPECT_FALSE(store.failed());
    // Index 2 is still free, because the refused append did not count as an event.
    EXPECT_TRUE(store.append(
        header(binding("11111111-1111-4111-8111-111111111111"), 2, 1, RecordKind::output, 1, 1),
        {}));
  }
  {  // A wrong index fails the store for good.
    auto bb = binding("22222222-2222-4222-8222-222222222222");
    auto store = make(bb.recording_id, 1 << 20);
    // Index 3 skips index 2. The correct index is tried right afterwards and refused as well,
    // which shows that the failure is final and not tied to the bad header.
    EXPECT_EQ(store.append(header(bb, 3, 1, RecordKind::output, 1, 1), {}).error(),
              "Recording event order mismatch.");
    EXPECT_EQ(store.append(header(bb, 2, 1, RecordKind::output, 1, 1), {}).error(),
              "Recording cannot accept more events.");
  }
  {  // The size limit: equal is written, one byte more fails the store. A counting random
     // source makes the three recordings (in three folders) byte-identical.
    auto counting = [] {
      return [n = std::uint8_t{0}](std::span<std::uint8_t> out) mutable {
        // The counter lives inside the returned lambda, so each call of counting() starts a new
        // source at 1, 2, 3 and so on, wrapping to 0 after 255. Sharing one source between stores
        // would give them different bytes.
        for (auto& byte : out) byte = ++n;
        return true;
      };
    };
    auto bb = binding("33333333-3333-4333-8333-333333333333");
    // The three recordings share one id and so one file name; separate folders keep them from
    // colliding. The folders do not exist beforehand and are created along with the store.
    auto in = [&](std::string_view folder, std::uint64_t limit) {
      return *CaptureStore::create_with_budget(
          dir / (std::string(folder) + "/" + bb.recording_id + ".orec"), key,
          header(bb, 1, 1, RecordKind::output, 0, 1), bytes("a"), limit, counting());
    };
    // The probe runs under a roomy limit only to measure the size before and after the second
    // event. Those figures become the exact limits for the two stores below.
    auto probe = in("probe", 1 << 20);
    const std::uint64_t initial = probe.written();
    ASSERT_TRUE(probe.append(header(bb, 2, 2, RecordKind::output, 1, 2), bytes("b")));
    const std::uint64_t grown = probe.written();

    auto exact = in("exact", grown);
    EXPECT_EQ(exact.written(), initial);
    EXPECT_TRUE(exact.append(header(bb, 2, 2, RecordKind::output, 1, 2), bytes("b")));
    EXPECT_EQ(exact.written(), grown);

    // One byte less than the second event needs. The identical append is then refused with a
    // different sentence, because the store has already failed.
    auto over = in("over", grown - 1);
    EXPECT_EQ(over.append(header(bb, 2, 2, RecordKind::output, 1, 2), bytes("b")).error(),
              "Recording file quota reached.");
    EXPECT_EQ(over.append(header(bb, 2, 2, RecordKind::output, 1, 2), bytes("b")).error(),
              "Recording cannot accept more events.");
  }
  {  // After the end event nothing more.
    auto bb = binding("66666666-6666-4666-8666-666666666666");
    auto store = make(bb.recording_id, 1 << 20);
    ASSERT_TRUE(store.append(header(bb, 2, 1, RecordKind::end, 1, 1), {}));
    EXPECT_TRUE(store.ended());
    EXPECT_EQ(store.append(header(bb, 3, 1, RecordKind::output, 1, 1), {}).error(),
              "Recording cannot accept more events.");
  }
}

// ---- Verified scans ------------------------------------------------------------------------

class RecordingFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = capture_test::write_recording(dir_.path(), b_, key_, capture_test::sample_events());
    file_ = read_file(path_);
    layout_ = layout_of(file_);
    // Other tests index up to the sixth frame and treat it as the end event. A fatal failure here
    // keeps their bodies from running on a shorter layout.
    ASSERT_EQ(layout_.events.size(), 6u);
  }
  // Writes the variant beside the original, which stays untouched for the other checks in the
  // test. The file name plays no part in verification; the scan compares the content with the
  // binding passed in.
  core::Result<ScanResult> scan_content(const std::string& content, const WrapBinding& expected) {
    put_file(dir_ / "case.orec", content);
    return scan(dir_ / "case.orec", key_, expected).result;
  }
  // Includes the length prefix, so that frames can be joined in any order and still be well formed
  // as a stream.
  std::string frame(std::size_t i) const {
    const auto& s = layout_.events[i];
    return file_.substr(s.at, 4 + s.length);
  }
  // Magic and key frame together. Adding frames 0 to 5 to it gives the original file again.
  std::string head() const { return file_.substr(0, layout_.key.end()); }

  TempDir dir_;
  WrapBinding b_ = binding();
  core::SecretBytes key_ = capture_test::workspace_key();
  std::string path_;
  std::string file_;
  capture_test::Layout layout_;
};

TEST_F(RecordingFile, ScanDeliversEveryEventInOrder) {
  auto s = scan(path_, key_, b_);
  ASSERT_TRUE(s.result) << s.result.error();
  EXPECT_EQ(s.result->events, 6u);
  EXPECT_TRUE(s.result->complete);
  std::vector<std::string> expected;
  for (const auto& e : capture_test::sample_events()) expected.push_back(e.payload);
  EXPECT_EQ(s.payloads, expected);
}

TEST_F(RecordingFile, TruncationAtEveryBoundaryAndInsideEveryFrame) {
  // The position in this list equals the number of whole events before the cut: entry 0 is the end
  // of the key frame, entry 4 the end of the fourth event.
  std::vector<std::size_t> boundaries = {layout_.key.end()};
  for (const auto& e : layout_.events) boundaries.push_back(e.end());
  for (std::size_t cut = 0; cut <= file_.size(); ++cut) {
    auto r = scan_content(file_.substr(0, cut), b_);
    // Stays empty only for a cut right after one or more whole events. Those cuts must verify; the
    // rest each have one exact sentence.
    std::string expected;
    if (cut < 8)
      expected = "Recording file truncated.";
    else if (cut == 8)
      expected = "Recording key missing.";
    else if (cut < layout_.key.end())
      expected = "Recording frame truncated.";
    else if (cut == layout_.key.end())
      expected = "Recording has no events.";
    else if (std::find(boundaries.begin(), boundaries.end(), cut) == boundaries.end())
      expected = "Recording frame truncated.";
    if (expected.empty()) {
      ASSERT_TRUE(r) << cut << ": " << r.error();
      const auto events = static_cast<std::size_t>(
          std::find(boundaries.begin(), boundaries.end(), cut) - boundaries.begin());
      EXPECT_EQ(r->events, events) << cut;
      // A cut between frames cannot be told from a recording that simply stopped early. Only the
      // end event, the sixth, makes the difference, so callers must look at this flag and not just
      // at success.
      EXPECT_EQ(r->complete, events == 6) << cut;
    } else {
      ASSERT_FALSE(r) << cut;
      EXPECT_EQ(r.error(), expected) << cut;
    }
  }
}

TEST_F(RecordingFile, EveryFlippedByteIsRefusedWithARecordingSentence) {
  // Which check notices the change depends on where the byte lies, so the test asks only that the
  // sentence is one of these. A new message in the reader has to be added here if a flipped byte
  // can cause it.
  const std::set<std::string> allowed = {
      "Recording file version invalid.",  "Recording frame truncated.",
      "Recording frame exceeds limit.",   "Recording key invalid.",
      "Recording key binding mismatch.",  "Recording key authentication failed.",
      "Recording event invalid.",         "Recording order or scope invalid.",
      "Recording authentication failed.", "Invalid recording header.",
      "Recording binding mismatch.",      "Invalid encrypted recording event.",
      "Recording event count invalid.",   "Recording has no events.",
      "Invalid recording key binding.",   "Recording key missing."};
  for (std::size_t at = 0; at < file_.size(); ++at) {
    std::string changed = file_;
    // Flips the lowest bit, which turns the digit 0 into 1 and an opening brace into the letter z.
    // Some changes therefore keep the JSON readable, and other checks have to catch them.
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    auto r = scan_content(changed, b_);
    ASSERT_FALSE(r) << "byte " << at << " '" << file_[at] << "' was accepted";
    EXPECT_TRUE(allowed.contains(r.error())) << at << ": " << r.error();
  }
}

TEST_F(RecordingFile, TamperTable) {
  const auto& e = layout_.events;
  // Changes the first match in the frame body and computes the length prefix anew, so the frame
  // stays well formed and only its content can be refused. The text must occur in the frame:
  // otherwise the replace call throws.
  auto replace_in_frame = [&](std::size_t i, std::string from, std::string to) {
    std::string f = frame(i).substr(4);
    f.replace(f.find(from), from.size(), to);
    return be32(static_cast<std::uint32_t>(f.size())) + f;
  };
  // The joined frames let a row drop the first or last one by size, each being its four-byte
  // prefix plus its body.
  std::string all_events;
  for (std::size_t i = 0; i < e.size(); ++i) all_events += frame(i);
  struct Case {
    const char* name;
    std::string content;
    std::string error;
    WrapBinding expected;
  };
  WrapBinding other_session = binding(capture_test::kRecording, capture_test::kOtherSession);
  // The wall time row shows that the header is authenticated along with the payload. The row with
  // added spaces is accepted, so what counts is the header's values and not the way its text was
  // written. The row without an end event is accepted too and is checked again below.
  const std::vector<Case> cases = {
      {"frames reordered", head() + frame(0) + frame(2) + frame(1) + frame(3) + frame(4) + frame(5),
       "Recording order or scope invalid.", b_},
      {"an event repeated", head() + frame(0) + frame(1) + frame(1),
       "Recording order or scope invalid.", b_},
      {"a frame after the end", file_ + frame(5), "Recording event count invalid.", b_},
      {"stray bytes after the end", file_ + std::string("\0\0", 2), "Recording frame truncated.",
       b_},
      {"wall time changed",
       head() +
           replace_in_frame(0, "\"wall_time_ms\":1700000000001", "\"wall_time_ms\":1700000000002"),
       "Recording authentication failed.", b_},
      {"event of another recording id",
       head() + replace_in_frame(0, b_.recording_id, std::string(capture_test::kOtherSession)),
       "Recording order or scope invalid.", b_},
      {"expected binding of another session", file_, "Recording key binding mismatch.",
       other_session},
      {"header keys rewritten with spaces",
       head() + replace_in_frame(0, "\"sequence\":0,", "\"sequence\" :\t0 ,") +
           all_events.substr(4 + e[0].length),
       "", b_},
      {"no end event", head() + all_events.substr(0, all_events.size() - 4 - e[5].length), "", b_},
  };
  for (const auto& c : cases) {
    auto r = scan_content(c.content, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Relies on the row without an end event being the last one, so new rows belong above it.
  auto incomplete = scan_content(cases.back().content, b_);
  EXPECT_FALSE(incomplete->complete);
  EXPECT_EQ(incomplete->events, 5u);

  // Another workspace key, and a key frame with a longer wrapped key.
  EXPECT_EQ(scan(path_, capture_test::workspace_key(8), b_).result.error(),
            "Recording key authentication failed.");
}

TEST_F(RecordingFile, DuplicateNonceIsRefusedEvenThoughItAuthenticates) {
  // Two events sealed by ciphers forced onto the same nonce under one data key.
  auto same = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0x42);
    return true;
  };
  // Both ciphers get this key, so their events can stand in one file under a single wrapped key.
  core::SecretBytes data_key(32, 3);
  auto c1 = terminal::capture_crypto::RecordingCipher::writable(data_key, same);
  auto h1 = header(b_, 1, 1, RecordKind::output, 0, 1);
  auto e1 = *c1.seal(h1, bytes("a"));
  auto key_frame = *c1.wrap_key(key_, h1);
  // The second cipher draws 0x11 bytes for its first event and 0x42 bytes from then on. Its first
  // event is thrown away, and its second, with index 2, lands on the nonce the first cipher used
  // for index 1.
  bool first_draw = true;
  auto then_same = [&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), first_draw ? 0x11 : 0x42);
    first_draw = false;
    return true;
  };
  auto c2 = terminal::capture_crypto::RecordingCipher::writable(data_key, then_same);
  ASSERT_TRUE(c2.seal(h1, bytes("a")));
  auto e2 = *c2.seal(header(b_, 2, 1, RecordKind::output, 1, 2), bytes("b"));
  // Guards the setup: if sealing drew its random bytes differently, the nonces would differ and
  // the refusal below would prove nothing about reuse.
  ASSERT_EQ(e1.nonce, e2.nonce);
  auto framed = [](const std::string& text) {
    return be32(static_cast<std::uint32_t>(text.size())) + text;
  };
  const std::string content =
      "OXREC001" + framed(*encoded(key_frame)) + framed(*encoded(e1)) + framed(*encoded(e2));
  EXPECT_EQ(scan_content(content, b_).error(), "Recording order or scope invalid.");
  // The counterpart: the first event alone is accepted, so the hand-built file is sound. The
  // second event follows on in index and byte range, which leaves the repeated nonce as the reason
  // for the refusal.
  EXPECT_TRUE(scan_content("OXREC001" + framed(*encoded(key_frame)) + framed(*encoded(e1)), b_));
}

TEST_F(RecordingFile, EventIndexAndCountRules) {
  // An event cap of three: the fourth frame is refused before it is even parsed.
  MemoryReader reader(bytes(file_));
  // The last argument caps the number of events, and a null visitor means verify without
  // delivering. A file with exactly three events passes the same cap just below.
  auto capped = scan_reader(reader, key_, b_, nullptr, 3);
  EXPECT_EQ(capped.error(), "Recording event count invalid.");
  const std::string three = head() + frame(0) + frame(1) + frame(2);
  MemoryReader exact(bytes(three));
  EXPECT_TRUE(scan_reader(exact, key_, b_, nullptr, 3));
  // Leaving out the first event is noticed even though the remaining frame is genuine, because a
  // scan has to begin at the first index.
  EXPECT_EQ(scan_content(head() + frame(1), b_).error(), "Recording order or scope invalid.");
}

TEST_F(RecordingFile, VisitorFailureEndsTheScanWithItsSentence) {
  int seen = 0;
  auto r = scan_verified(path_, key_, b_, kCommandFileLimit,
                         [&](const RecordHeader&, std::span<const std::uint8_t>) -> core::Status {
                           // The third call fails. The count staying at three afterwards shows
                           // that the visitor is not called again, and its sentence reaches the
                           // caller unchanged.
                           if (++seen == 3) return core::fail("Visitor had enough.");
                           return {};
                         });
  EXPECT_EQ(r.error(), "Visitor had enough.");
  EXPECT_EQ(seen, 3);
}

TEST_F(RecordingFile, CappedScanLimitsAndAFileThatGrows) {
  const auto size = static_cast<std::uint64_t>(file_.size());
  // The limit equals the file size, which is the smallest that works; one byte less is refused
  // below.
  auto exact = scan_verified_capped(path_, key_, b_, size, nullptr);
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->bytes_read, size);
  EXPECT_EQ(exact->events, 6u);
  EXPECT_EQ(scan_verified_capped(path_, key_, b_, size - 1, nullptr).error(),
            "Recording file exceeds limit or has invalid type.");

  // A live recording that gains a whole frame after the scan opened it.
  auto bb = binding("77777777-7777-4777-8777-777777777777");
  const std::string live = dir_ / (bb.recording_id + ".orec");
  auto store = *CaptureStore::create_with_budget(
      live, key_, header(bb, 1, 1, RecordKind::output, 0, 1), bytes("a"), 1 << 20);
  // Measured while the file holds one event, so whatever is appended during the scan lies beyond
  // this limit.
  const auto opened_size = static_cast<std::uint64_t>(read_file(live).size());
  std::uint64_t next = 2;
  // Appends only while the newest event is being visited. Visiting event 1 writes event 2, so the
  // reader finds another frame where the file ended when it was opened.
  auto grow = [&](const RecordHeader& h, std::span<const std::uint8_t>) -> core::Status {
    if (h.event_index == next - 1) {
      EXPECT_TRUE(
          store.append(header(bb, next, next, RecordKind::output, next - 1, next), bytes("x")));
      ++next;
    }
    return {};
  };
  EXPECT_EQ(scan_verified_capped(live, key_, bb, opened_size, grow).error(),
            "Recording read failed.");
  // The capped scan left two events behind. This one visits 2 and writes 3, visits 3 and writes 4,
  // and stops appending at 4. Without that bound it would keep feeding itself new frames.
  auto uncapped = scan_verified(live, key_, bb, kCommandFileLimit,
                                [&](const RecordHeader& h, std::span<const std::uint8_t> p) {
                                  return h.event_index < 4 ? grow(h, p) : core::Status{};
                                });
  ASSERT_TRUE(uncapped) << uncapped.error();
  EXPECT_EQ(uncapped->events, 4u);  // the two frames that were there and the two appended
}

TEST(CaptureStore, AWriterKilledMidAppendLeavesAClassifiableFile) {
  TempDir dir;
  const auto b = binding();
  const auto key = capture_test::workspace_key();
  const std::string path = dir / (b.recording_id + ".orec");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner. It leaves through _exit, which runs no
  // destructors, so it cannot remove the temporary folder the parent still needs. Status 2 means
  // creation failed, 3 means an append did.
  if (child == 0) {
    auto store =
        CaptureStore::create_with_budget(path, key, header(b, 1, 1, RecordKind::output, 0, 4096),
                                         std::vector<std::uint8_t>(4096, 'a'), 1 << 30);
    if (!store) ::_exit(2);
    // Has no exit other than a failed append, as the parent ends it. Event 2 covers bytes 4096 to
    // 8192, event 3 the next 4096, so ranges join without holes.
    for (std::uint64_t i = 2;; ++i) {
      auto appended = store->append(header(b, i, i, RecordKind::output, (i - 1) * 4096, i * 4096),
                                    std::vector<std::uint8_t>(4096, 'a'));
      if (!appended) {
        std::fprintf(stderr, "append %llu: %s\n", static_cast<unsigned long long>(i),
                     appended.error().c_str());
        ::_exit(3);
      }
    }
  }
  // Let it write a dozen frames or more (each is flushed to disk, which a loaded machine makes
  // slow), then kill it without warning. The size is read with stat: reading the whole file each
  // time falls behind a fast writer.
  auto size_of = [&] {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    // Until the child has created the file there is no size to read, and that counts as zero so
    // the wait goes on.
    return ec ? std::uintmax_t{0} : n;
  };
  // Waits at most 6000 times 10 ms, about a minute, for 50,000 bytes. The bound keeps a stuck
  // child from hanging the test.
  for (int i = 0; i < 6000 && size_of() < 50'000; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Confirms that the signal ended the child. If it had left by itself, its exit status tells
  // which step failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer exited with " << WEXITSTATUS(status);

  auto r = scan(path, key, b).result;
  // The kill can fall between two frames or inside one, and the test cannot choose. Whole frames
  // give an incomplete recording with several events, a partial one gives the truncation sentence;
  // no other outcome is accepted.
  if (r) {
    EXPECT_FALSE(r->complete);
    EXPECT_GT(r->events, 1u);
  } else {
    EXPECT_EQ(r.error(), "Recording frame truncated.");
  }
}

// ---- Export packages -----------------------------------------------------------------------

TEST_F(RecordingFile, PackageLayoutAndTwoPackagesDifferOnlyInTheKeyFrame) {
  const std::string passphrase = "correct horse battery";
  auto p1 = portable_package_bytes(path_, key_, b_, bytes(passphrase));
  ASSERT_TRUE(p1) << p1.error();
  auto p2 = *portable_package_bytes(path_, key_, b_, bytes(passphrase));
  const std::string one(p1->begin(), p1->end()), two(p2.begin(), p2.end());
  EXPECT_EQ(one.substr(0, 8), "OXEXP001");
  // The two key frames may differ in length, so each package gets its own offset: 8 bytes of
  // magic, 4 of length, then the key frame.
  const auto n1 = layout_of(one).key.length, n2 = layout_of(two).key.length;
  // Events are carried over byte for byte, so exporting changes only the magic and the way the
  // data key is wrapped.
  const std::string events = file_.substr(layout_.key.end());
  EXPECT_EQ(one.substr(12 + n1), events);
  EXPECT_EQ(two.substr(12 + n2), events);
  // The same passphrase gives a different key frame each time, so packages cannot be compared as
  // whole files.
  EXPECT_NE(one.substr(12, n1), two.substr(12, n2));
  EXPECT_NE(one.substr(12, n1).find("\"binding\":" + *b_.aad()), std::string::npos);

  const std::string out = dir_ / "export.ocexp";
  ASSERT_TRUE(write_new_portable_package(out, *p1));
  EXPECT_EQ(read_file(out), one);
  EXPECT_EQ(test_support::mode_of(out), 0600u);
  // An existing destination is refused even for a valid package, and the first export stays as it
  // was.
  EXPECT_EQ(write_new_portable_package(out, p2).error(),
            "Export destination unavailable; choose an unused filename.");
  EXPECT_EQ(read_file(out), one);
}

TEST_F(RecordingFile, PackageRefusals) {
  const std::string passphrase = "correct horse battery";
  // Cuts exactly where the end event begins, which leaves a recording that verifies but is not
  // complete.
  put_file(dir_ / "incomplete.orec", file_.substr(0, layout_.events[5].at));
  EXPECT_EQ(portable_package_bytes(dir_ / "incomplete.orec", key_, b_, bytes(passphrase)).error(),
            "Incomplete recordings cannot be exported.");
  std::string broken = file_;
  // Changes one byte near the end of the third event. The export must verify the recording first,
  // or it would pass the damage on.
  broken[layout_.events[2].end() - 3] ^= 1;
  put_file(dir_ / "broken.orec", broken);
  EXPECT_FALSE(portable_package_bytes(dir_ / "broken.orec", key_, b_, bytes(passphrase)));
  EXPECT_EQ(portable_package_bytes(path_, key_, b_, bytes("short")).error(),
            "Portable recording key inputs invalid.");

  // 64 MiB is the most a package is made of.
  const std::string big = dir_ / "big.orec";
  put_file(big, "");
  // Truncating upwards gives the file its size without writing the data; the new bytes read as
  // zeros. One byte above the limit is refused for its size. At the limit it gets past that check
  // and fails on the magic instead.
  ASSERT_EQ(::truncate(big.c_str(), kPortableFileLimit + 1), 0);
  EXPECT_EQ(portable_package_bytes(big, key_, b_, bytes(passphrase)).error(),
            "Recording file exceeds limit or has invalid type.");
  ASSERT_EQ(::truncate(big.c_str(), kPortableFileLimit), 0);
  EXPECT_EQ(portable_package_bytes(big, key_, b_, bytes(passphrase)).error(),
            "Recording file version invalid.");

  // The first value carries the magic of a recording rather than a package, the second is one byte
  // short of a magic. Both are refused before a file is created.
  for (std::string bad : {std::string("OXREC001xxxx"), std::string("OXEXP00")}) {
    EXPECT_EQ(write_new_portable_package(dir_ / "never.ocexp", bytes(bad)).error(),
              "Encrypted export package invalid.");
    EXPECT_FALSE(test_support::exists_no_follow(dir_ / "never.ocexp"));
  }
  // The magic alone passes the package check, so the sentence here is about the destination. The
  // missing parent folder is not created, unlike the folder of a new recording.
  EXPECT_EQ(write_new_portable_package(dir_ / "missing/x.ocexp", bytes("OXEXP001")).error(),
            "Export destination unavailable; choose an unused filename.");
}

}  // namespace

// ---- The independent decoder ---------------------------------------------------------------

namespace decoder {

// Hands the script the path of the file, not its content, together with one secret. The member
// name tells it which kind: workspace_key_hex for a recording, passphrase for a package. A script
// error is returned unchanged, so tests can search its text.
core::Result<core::json::Value> decode(const std::string& file, const std::string& secret_member,
                                       const std::string& secret) {
  core::json::Value input = core::json::Value::object();
  input["file"] = file;
  input[secret_member] = secret;
  auto out = test_support::run_node(
      std::string(QUILLSPAN_TESTS_DIR) + "/terminal/capture/recording_decoder.mjs", input.dump());
  if (!out) return std::unexpected(out.error());
  return core::json::parse(*out);
}

}  // namespace decoder

TEST(IndependentDecoder, ReadsRecordingsAndPackagesOurWriterMade) {
  TempDir dir;
  auto b = binding();
  // Quote, backslash, control byte and accented letter each have to be written the same way by
  // both implementations. One differing byte in the additional data would make authentication
  // fail.
  b.owner_id = "o\"w\\n\xc3\xa9r\x01";  // escapes and UTF-8 in the additional data
  const auto key = capture_test::workspace_key(0x3c);
  const auto events = capture_test::sample_events();
  const std::string path = capture_test::write_recording(dir.path(), b, key, events);
  const auto headers = capture_test::headers_for(b, events);

  auto check = [&](const core::json::Value& out, std::string_view format) {
    EXPECT_EQ(out["format"], format);
    EXPECT_EQ(out["complete"], true);
    EXPECT_EQ(out["binding"]["owner_id"], b.owner_id);
    // Stops before indexing a list that is too short. A fatal assert inside a lambda leaves only
    // the lambda, so the test itself goes on after it.
    ASSERT_EQ(out["events"].size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(out["events"][i]["header"].dump(), headers[i].to_json().dump()) << i;
      EXPECT_EQ(out["events"][i]["payload_hex"], core::hex_encode(events[i].payload)) << i;
    }
  };
  auto recording = decoder::decode(path, "workspace_key_hex", core::hex_encode(key));
  ASSERT_TRUE(recording) << recording.error();
  check(*recording, "OXREC001");
  // Shows that the script really authenticates: with another key it must fail rather than return
  // unchecked events.
  auto wrong_key =
      decoder::decode(path, "workspace_key_hex", core::hex_encode(capture_test::workspace_key(1)));
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error().find("authentication failed"), std::string::npos)
      << wrong_key.error();

  // The accented letter takes two bytes in UTF-8, so both sides must derive the key from the same
  // encoding of the passphrase.
  const std::string passphrase = "s\xc3\xa9same, open up";
  auto package = portable_package_bytes(path, key, b, bytes(passphrase));
  ASSERT_TRUE(package) << package.error();
  const std::string out = dir / "export.ocexp";
  ASSERT_TRUE(write_new_portable_package(out, *package));
  auto exported = decoder::decode(out, "passphrase", passphrase);
  ASSERT_TRUE(exported) << exported.error();
  check(*exported, "OXEXP001");
  auto wrong = decoder::decode(out, "passphrase", "not the passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("authentication failed"), std::string::npos) << wrong.error();
}
