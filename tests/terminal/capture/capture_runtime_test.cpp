#include "terminal/capture/capture_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/capture/capture_support.h"
#include "terminal/host.h"

namespace {

using namespace terminal::capture_runtime;
using capture_test::bytes;
using terminal::capture_crypto::RecordHeader;
using test_support::exists_no_follow;
using test_support::TempDir;

// A screen that keeps what it was fed: its text is the fed bytes, its redraw the same bytes
// (or an oversized one on demand), so tests can see exactly what the recorder fed it.
class FedScreen final : public ShadowScreen {
 public:
  FedScreen(std::uint16_t rows, std::uint16_t cols, std::size_t ansi_bytes)
      : rows_(rows), cols_(cols), ansi_bytes_(ansi_bytes) {}
  void feed(std::span<const std::uint8_t> b) override { fed_.append(b.begin(), b.end()); }
  void resize(std::uint16_t rows, std::uint16_t cols) override {
    rows_ = rows;
    cols_ = cols;
  }
  std::uint16_t rows() const override { return rows_; }
  std::uint16_t cols() const override { return cols_; }
  std::array<std::uint16_t, 2> cursor() const override { return {1, 2}; }
  bool alternate_screen() const override { return false; }
  std::vector<std::uint8_t> ansi() const override {
    if (ansi_bytes_) return std::vector<std::uint8_t>(ansi_bytes_, 200);
    return {fed_.begin(), fed_.end()};
  }
  std::string text() const override { return std::to_string(fed_.size()); }

 private:
  std::uint16_t rows_, cols_;
  std::size_t ansi_bytes_;
  std::string fed_;
};

struct Stored {
  RecordHeader header;
  std::string payload;
};

class Recorder : public ::testing::Test {
 public:
  Recorder() : runtime_(make()) {}

  CaptureRuntime make(std::size_t ansi_bytes = 0) {
    const auto b = capture_test::binding();
    return CaptureRuntime(
        Identity{b.origin, b.owner_id, b.tenant_id, b.workspace_id, b.session_id},
        [ansi_bytes](std::uint16_t rows, std::uint16_t cols) {
          return std::make_unique<FedScreen>(rows, cols, ansi_bytes);
        },
        clock_);
  }
  std::string path() const { return dir_ / (std::string(capture_test::kRecording) + ".orec"); }
  void arm(CaptureRuntime& r, std::uint64_t quota = 1 << 30) {
    r.arm(std::string(capture_test::kRecording), 24, 80, path(), capture_test::workspace_key(),
          quota);
  }
  // Feeds `count` chunks of `size` bytes following the transport position.
  core::Status feed(CaptureRuntime& r, std::size_t size, int count = 1, char fill = 'x') {
    for (int i = 0; i < count; ++i) {
      const std::string chunk(size, fill);
      QS_TRY(r.output(bytes(chunk), r.last_sequence() + 1, r.end_offset()));
    }
    return {};
  }
  std::vector<Stored> events(bool* complete = nullptr) {
    std::vector<Stored> out;
    auto scanned = terminal::capture_store::scan_verified(
        path(), capture_test::workspace_key(), capture_test::binding(),
        terminal::capture_store::kCommandFileLimit,
        [&](const RecordHeader& h, std::span<const std::uint8_t> p) -> core::Status {
          out.push_back({h, std::string(p.begin(), p.end())});
          return {};
        });
    EXPECT_TRUE(scanned) << scanned.error();
    if (complete && scanned) *complete = scanned->complete;
    return out;
  }
  // kind:start-end, the gap reason after a slash.
  static std::string shape(const std::vector<Stored>& list) {
    std::string out;
    for (const auto& s : list) {
      const auto& h = s.header;
      out += std::string(name(h.kind));
      if (h.gap_reason) out += "/" + std::string(name(*h.gap_reason));
      out += ":" + std::to_string(h.start_offset) + "-" + std::to_string(h.end_offset) + " ";
    }
    return out;
  }

  TempDir dir_;
  core::FakeClock clock_{core::WallTime(std::chrono::milliseconds(1'700'000'000'123))};
  CaptureRuntime runtime_;
};

TEST_F(Recorder, EventStreamsTable) {
  struct Case {
    const char* name;
    std::function<void(Recorder&, CaptureRuntime&)> drive;
    std::string shape;  // empty: no file
    std::string state;
  };
  const std::vector<Case> cases = {
      {"armed after output",
       [](Recorder& t, CaptureRuntime& r) {
         ASSERT_TRUE(t.feed(r, 500, 2));
         t.arm(r);
         ASSERT_TRUE(t.feed(r, 10));
         ASSERT_TRUE(r.finish());
       },
       "gap/before_consent:0-1000 snapshot:1000-1000 output:1000-1010 snapshot:1010-1010 "
       "end:1010-1010 ",
       "stopped"},
      {"armed before output",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r);
         ASSERT_TRUE(t.feed(r, 10));
         ASSERT_TRUE(r.finish());
       },
       "snapshot:0-0 output:0-10 snapshot:10-10 end:10-10 ", "stopped"},
      {"armed and stopped without output",
       [](Recorder& t, CaptureRuntime& r) {
         ASSERT_TRUE(t.feed(r, 10));
         t.arm(r);
         ASSERT_TRUE(r.finish());
       },
       "", "off"},
      {"paused and resumed without output",
       [](Recorder& t, CaptureRuntime& r) {
         ASSERT_TRUE(t.feed(r, 7));
         t.arm(r);
         r.pause();
         ASSERT_TRUE(r.resume());
         ASSERT_TRUE(r.finish());
       },
       "gap/before_consent:0-7 gap/paused:7-7 end:7-7 ", "stopped"},
      {"output while paused is a gap",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r);
         ASSERT_TRUE(t.feed(r, 5));
         r.pause();
         ASSERT_TRUE(t.feed(r, 30, 2));
         ASSERT_TRUE(r.resume());
         ASSERT_TRUE(t.feed(r, 5));
         ASSERT_TRUE(r.finish());
       },
       "snapshot:0-0 output:0-5 snapshot:5-5 gap/paused:5-65 output:65-70 snapshot:70-70 "
       "end:70-70 ",
       "stopped"},
      {"finished while paused",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r);
         ASSERT_TRUE(t.feed(r, 5));
         r.pause();
         ASSERT_TRUE(t.feed(r, 3));
         ASSERT_TRUE(r.finish());
       },
       "snapshot:0-0 output:0-5 snapshot:5-5 gap/paused:5-8 end:8-8 ", "stopped"},
      {"paused twice, the second time with nothing recorded since the first",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r);
         ASSERT_TRUE(t.feed(r, 5));
         r.pause();
         ASSERT_TRUE(r.resume());
         r.pause();
         ASSERT_TRUE(r.finish());
       },
       "snapshot:0-0 output:0-5 snapshot:5-5 gap/paused:5-5 gap/paused:5-5 end:5-5 ", "stopped"},
      {"paused while only armed",
       [](Recorder& t, CaptureRuntime& r) {
         ASSERT_TRUE(t.feed(r, 4));
         t.arm(r);
         r.pause();
         ASSERT_TRUE(t.feed(r, 6));
         ASSERT_TRUE(r.resume());
         ASSERT_TRUE(r.finish());
       },
       "gap/before_consent:0-4 gap/paused:4-10 end:10-10 ", "stopped"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    auto r = make();
    c.drive(*this, r);
    EXPECT_EQ(r.state(), c.state) << c.name;
    if (c.shape.empty()) {
      EXPECT_FALSE(exists_no_follow(path())) << c.name;
      continue;
    }
    bool complete = false;
    auto list = events(&complete);
    EXPECT_EQ(shape(list), c.shape) << c.name;
    EXPECT_TRUE(complete) << c.name;
  }
}

TEST_F(Recorder, HeadersCarryIdentityClockAndTransport) {
  ASSERT_TRUE(feed(runtime_, 100, 3));  // sequences 1..3
  arm(runtime_);
  EXPECT_EQ(runtime_.state(), "armed");
  clock_.advance(std::chrono::nanoseconds(1234));
  clock_.set_wall(clock_.wall_now() + std::chrono::microseconds(1998));  // 124.999 ms: rounds down
  ASSERT_TRUE(feed(runtime_, 10));
  EXPECT_EQ(runtime_.state(), "recording");
  ASSERT_TRUE(runtime_.finish());
  auto list = events();
  ASSERT_EQ(list.size(), 5u);
  const auto& gap = list[0].header;
  EXPECT_EQ(gap.event_index, 1u);
  EXPECT_EQ(gap.sequence, 3u);  // the last chunk before arming
  EXPECT_EQ(gap.wall_time_ms, 1'700'000'000'124u);
  EXPECT_EQ(gap.monotonic_ns, 1234u);
  EXPECT_FALSE(gap.resource_id);
  // The recording's first output is drawn at the width of the blank screen stored before it.
  EXPECT_EQ(list[1].header.event_index, 2u);
  EXPECT_EQ(list[1].header.sequence, 3u);
  auto blank = core::json::parse(list[1].payload);
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(
      core::json::write(*blank),
      R"({"basis":"consented_output_only","image":{"sequence":3,"accepted_bytes":300,"cols":80,"rows":24,"cursor":[1,2],"alternate_screen":false,"ansi":[],"text":"0"}})");
  EXPECT_EQ(list[2].header.event_index, 3u);
  EXPECT_EQ(list[2].header.sequence, 4u);
  EXPECT_EQ(list[2].payload, std::string(10, 'x'));
  EXPECT_EQ(list[4].header.event_index, 5u);
  EXPECT_EQ(list[4].header.sequence, 4u);
  auto image = core::json::parse(list[3].payload);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(
      core::json::write(*image),
      R"({"basis":"consented_output_only","image":{"sequence":4,"accepted_bytes":310,"cols":80,"rows":24,"cursor":[1,2],"alternate_screen":false,"ansi":[120,120,120,120,120,120,120,120,120,120],"text":"10"}})");
}

TEST_F(Recorder, PeriodicSnapshots) {
  arm(runtime_);
  ASSERT_TRUE(feed(runtime_, 4096, 63));
  ASSERT_TRUE(feed(runtime_, 4095));  // 262,143 bytes: no snapshot yet
  ASSERT_TRUE(feed(runtime_, 1));     // 262,144: a snapshot follows this chunk
  ASSERT_TRUE(feed(runtime_, 4096));
  ASSERT_TRUE(runtime_.finish());
  auto list = events();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> snapshots;  // (event index, offset)
  for (const auto& s : list)
    if (s.header.kind == RecordKind::snapshot)
      snapshots.emplace_back(s.header.event_index, s.header.end_offset);
  EXPECT_EQ(snapshots, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                           {1, 0}, {67, 262'144}, {69, 266'240}}));
  auto image = *core::json::parse(list[66].payload);
  EXPECT_EQ(image["image"]["accepted_bytes"], 262'144);
  EXPECT_EQ(image["image"]["ansi"].size(), 262'144u);  // only recorded output was fed
}

TEST_F(Recorder, ArmingLateSnapshotsSoonAndOnlyRecordedOutput) {
  ASSERT_TRUE(feed(runtime_, 4096, 70));  // 286,720 bytes before consent
  arm(runtime_);
  ASSERT_TRUE(feed(runtime_, 3));
  ASSERT_TRUE(runtime_.finish());
  auto list = events();
  // The snapshot stored before the first output counts as the last one: no periodic one follows.
  EXPECT_EQ(shape(list),
            "gap/before_consent:0-286720 snapshot:286720-286720 output:286720-286723 "
            "snapshot:286723-286723 end:286723-286723 ");
  EXPECT_EQ((*core::json::parse(list[1].payload))["image"]["ansi"].size(), 0u);
  EXPECT_EQ((*core::json::parse(list[3].payload))["image"]["ansi"].size(), 3u);
}

// A change of the terminal's width is preceded by a snapshot at the old width when output was
// stored since the last snapshot, and the output after it by a snapshot at the new width: a
// reader then knows the width each piece of output was drawn at (a line typed at a prompt wraps
// at it), also in a recording still being written.
TEST_F(Recorder, ASnapshotKeepsTheWidthBeforeItChangesAndAfter) {
  arm(runtime_);
  runtime_.resize(24, 100);  // nothing stored yet
  ASSERT_TRUE(feed(runtime_, 5));
  runtime_.resize(30, 100);  // the height alone
  ASSERT_TRUE(feed(runtime_, 1));
  runtime_.resize(30, 60);  // the 6 bytes were drawn 100 wide
  runtime_.resize(30, 70);  // nothing stored since
  ASSERT_TRUE(feed(runtime_, 5));
  runtime_.resize(30, 90);  // the 5 bytes were drawn 70 wide
  runtime_.resize(30, 70);  // back to the width of the snapshot stored last: none needed
  ASSERT_TRUE(feed(runtime_, 5));
  const std::string recording =
      "snapshot:0-0 output:0-5 output:5-6 snapshot:6-6 snapshot:6-6 output:6-11 snapshot:11-11 "
      "output:11-16 ";
  EXPECT_EQ(shape(events()), recording);  // still being written
  ASSERT_TRUE(runtime_.finish());
  auto list = events();
  ASSERT_EQ(shape(list), recording + "snapshot:16-16 end:16-16 ");
  const int cols[] = {100, 0, 0, 100, 70, 0, 70, 0, 70};
  for (std::size_t k = 0; k < std::size(cols); ++k)
    if (cols[k] != 0) {
      EXPECT_EQ((*core::json::parse(list[k].payload))["image"]["cols"], cols[k]) << k;
    }
}

// A pause saves the screen of what was recorded before it; after the pause the screen starts
// blank, as at arming, and takes only output recorded from then on, so a paused recording still
// ends with its final screen and never shows what the terminal showed while it was paused.
TEST_F(Recorder, APauseKeepsTheScreenBeforeItAndTheScreenAfterItHoldsOnlyWhatFollowed) {
  arm(runtime_);
  ASSERT_TRUE(feed(runtime_, 5, 1, 'a'));
  runtime_.resize(30, 80);  // the height alone, while recording: the screen at the pause has it
  runtime_.pause();
  ASSERT_TRUE(feed(runtime_, 7, 1, 'p'));
  runtime_.resize(40, 120);  // while paused: the screen after the pause takes this size
  ASSERT_TRUE(runtime_.resume());
  ASSERT_TRUE(feed(runtime_, 3, 1, 'c'));
  ASSERT_TRUE(runtime_.finish());
  auto list = events();
  // The screen after the pause is of another width: a snapshot of it comes before its output.
  ASSERT_EQ(shape(list),
            "snapshot:0-0 output:0-5 snapshot:5-5 gap/paused:5-12 snapshot:12-12 output:12-15 "
            "snapshot:15-15 end:15-15 ");
  struct Screen {
    std::size_t event;
    std::string fed;  // what the shadow screen was fed: its redraw
    int rows, cols;
  };
  for (const Screen& want :
       {Screen{2, "aaaaa", 30, 80}, Screen{4, "", 40, 120}, Screen{6, "ccc", 40, 120}}) {
    auto image = core::json::parse(list[want.event].payload);
    ASSERT_TRUE(image) << want.event;
    const auto& ansi = (*image)["image"]["ansi"];
    std::string fed;
    for (const auto& b : ansi) fed.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(fed, want.fed) << want.event;
    EXPECT_EQ((*image)["image"]["rows"], want.rows) << want.event;
    EXPECT_EQ((*image)["image"]["cols"], want.cols) << want.event;
  }

  // A periodic snapshot right before the pause leaves nothing for the pause to save.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directories(dir_.path());
  auto periodic = make();
  arm(periodic);
  ASSERT_TRUE(feed(periodic, 4096, 64));  // snapshot at 262,144
  periodic.pause();
  ASSERT_TRUE(periodic.finish());
  int snapshots = 0;
  for (const auto& e : events()) snapshots += e.header.kind == RecordKind::snapshot;
  EXPECT_EQ(snapshots, 2);  // before the first output, and the periodic one

  // Finish right after a periodic snapshot writes no second one.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directories(dir_.path());
  auto r = make();
  arm(r);
  ASSERT_TRUE(feed(r, 4096, 64));
  ASSERT_TRUE(r.finish());
  auto again = events();
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[again.size() - 2].header.kind, RecordKind::snapshot);
  EXPECT_EQ(again.size(), 67u);
}

TEST_F(Recorder, AnOversizedSnapshotIsLeftOutAndTheRecordingGoesOn) {
  // A redraw of 600,000 bytes makes a payload of about 2.4 MB, far below 8 MiB, whose frame
  // (every payload byte written as up to four characters again) cannot fit.
  auto r = make(600'000);
  arm(r);
  ASSERT_TRUE(feed(r, 4096, 1));
  EXPECT_EQ(r.skipped_snapshots(), 1u);  // the one before the first output: tried once
  ASSERT_TRUE(feed(r, 4096, 63));
  EXPECT_EQ(r.skipped_snapshots(), 2u);
  EXPECT_EQ(r.state(), "recording");
  ASSERT_TRUE(feed(r, 4096, 2));
  ASSERT_TRUE(r.finish());  // the final snapshot is left out too
  EXPECT_EQ(r.skipped_snapshots(), 3u);
  bool complete = false;
  auto list = events(&complete);
  EXPECT_TRUE(complete);
  EXPECT_EQ(list.size(), 67u);
  for (const auto& s : list) EXPECT_NE(s.header.kind, RecordKind::snapshot);

  // A redraw that fits is stored.
  std::filesystem::remove_all(dir_.path());
  std::filesystem::create_directories(dir_.path());
  auto fits = make(400'000);
  arm(fits);
  ASSERT_TRUE(feed(fits, 10));
  ASSERT_TRUE(fits.finish());
  EXPECT_EQ(fits.skipped_snapshots(), 0u);
  EXPECT_EQ(shape(events()), "snapshot:0-0 output:0-10 snapshot:10-10 end:10-10 ");
}

TEST_F(Recorder, FailuresTable) {
  struct Case {
    const char* name;
    std::function<core::Status(Recorder&, CaptureRuntime&)> drive;
    std::string error;
    bool failed;
  };
  const std::vector<Case> cases = {
      {"repeated sequence while off",
       [](Recorder& t, CaptureRuntime& r) {
         (void)t.feed(r, 1);
         return r.output(bytes("x"), r.last_sequence(), r.end_offset());
       },
       "Recording transport order invalid.", true},
      {"start off the end offset",
       [](Recorder&, CaptureRuntime& r) { return r.output(bytes("x"), 1, 5); },
       "Recording transport order invalid.", true},
      {"resume when not paused", [](Recorder&, CaptureRuntime& r) { return r.resume(); },
       "Recording is not paused.", false},
      {"clock before the epoch",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r);
         t.clock_.set_wall(core::WallTime(std::chrono::seconds(-1)));
         return t.feed(r, 1);
       },
       "Recording clock unavailable.", true},
      {"file quota",
       [](Recorder& t, CaptureRuntime& r) {
         t.arm(r, 4096);
         return t.feed(r, 4096, 3);
       },
       "Recording file quota reached.", true},
      {"something already at the path",
       [](Recorder& t, CaptureRuntime& r) {
         capture_test::put_file(t.path(), "precious");
         t.arm(r);
         return t.feed(r, 1);
       },
       "Recording file unavailable.", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    clock_.set_wall(core::WallTime(std::chrono::milliseconds(1'700'000'000'123)));
    auto r = make();
    auto status = c.drive(*this, r);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.name << ": " << status.error();
    } else {
      ASSERT_FALSE(status) << c.name;
      EXPECT_EQ(status.error(), c.error) << c.name;
    }
    EXPECT_EQ(r.flags().failed, c.failed) << c.name;
    if (c.failed) {
      EXPECT_EQ(r.state(), "failed") << c.name;
      EXPECT_EQ(r.output(bytes("x"), r.last_sequence() + 1, r.end_offset()).error(),
                "Recording failed and is incomplete.")
          << c.name;
      EXPECT_EQ(r.finish().error(), "Recording failed and is incomplete.") << c.name;
    }
  }
}

TEST_F(Recorder, AFailedRecordingStaysReadableAndIncomplete) {
  arm(runtime_, 20'000);
  ASSERT_TRUE(feed(runtime_, 100));
  auto failed = feed(runtime_, 4096, 10);
  EXPECT_EQ(failed.error(), "Recording file quota reached.");
  bool complete = true;
  auto list = events(&complete);
  EXPECT_FALSE(complete);
  EXPECT_FALSE(list.empty());
  // The storage report tells it apart from a complete one.
  const std::string account = *terminal::capture_storage::scope(capture_test::binding());
  auto budget = *terminal::capture_storage::WorkspaceBudget::for_scope(
      dir_.path(), capture_test::workspace_key(), account);
  auto report = *(*budget.lock()).status();
  EXPECT_EQ(report["recordings"][0]["condition"], "incomplete");
}

TEST_F(Recorder, AFedByteStreamRoundTrips) {
  // Output in uneven chunks with escape sequences; what the file holds between the gaps is
  // exactly the recorded stream.
  std::string stream;
  for (int i = 0; i < 2000; ++i)
    stream += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
  ASSERT_TRUE(runtime_.output(bytes(stream.substr(0, 50)), 1, 0));
  arm(runtime_);
  std::size_t at = 50;
  std::uint64_t sequence = 2;
  for (std::size_t size = 1; at < stream.size(); size = size % 4096 + 97) {
    const std::string chunk = stream.substr(at, size);
    ASSERT_TRUE(runtime_.output(bytes(chunk), sequence++, at));
    at += chunk.size();
  }
  ASSERT_TRUE(runtime_.finish());
  std::string recorded;
  for (const auto& s : events())
    if (s.header.kind == RecordKind::output) recorded += s.payload;
  EXPECT_EQ(recorded, stream.substr(50));
}

}  // namespace

// ---- A real terminal session ---------------------------------------------------------------
// A shell in a real pseudo-terminal, recorded through the host's capture hook (the host's
// default recorder), and the file verified afterwards.
namespace {

TEST(RecordingARealTerminal, AShellSessionRecordsAndTheFileVerifies) {
  TempDir dir;
  namespace session = terminal::session;
  session::Host host;
  const auto wrap = capture_test::binding();
  const terminal::Binding binding = capture_test::session_binding();
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  platform::pty::Command shell{
      .program = "/bin/sh",
      .args = {"-c",
               "printf 'before\\r\\n'; read line; printf '\\033[1;31m%s\\033[0m\\r\\n' \"$line\"; "
               "read end"},
      .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
      .cwd = "/"};
  auto s = host.start_with_config(binding, generation, 80, 24, shell, std::nullopt, false);
  ASSERT_TRUE(s) << s.error();

  // Shared with the sink, which the session's threads may call until the host is gone.
  struct Shown {
    std::mutex mutex;
    std::string text;
  };
  auto shown = std::make_shared<Shown>();
  auto attached = (*s)->attach(false, [shown](terminal::Packet p) -> core::Status {
    if (auto* o = std::get_if<terminal::OutputPacket>(&p)) {
      std::lock_guard l(shown->mutex);
      shown->text.append(o->bytes.begin(), o->bytes.end());
    }
    return {};
  });
  ASSERT_TRUE(attached) << attached.error();
  auto wait_for = [&](auto condition) {
    for (int i = 0; i < 3000 && !condition(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
  };
  ASSERT_TRUE(wait_for([&] { return (*s)->diagnostics().accepted_bytes >= 8; }));

  const std::string file = dir / (wrap.recording_id + ".orec");
  auto started = (*s)->record_start(attached->id, file, capture_test::workspace_key(), 1 << 30,
                                    wrap.recording_id);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*s)->diagnostics().recording, "armed");
  ASSERT_TRUE((*s)->write(attached->id, bytes("recorded words\r")));
  ASSERT_TRUE(wait_for([&] { return (*s)->diagnostics().recording == "recording"; }));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard l(shown->mutex);
    return shown->text.find("\x1b[1;31mrecorded words") != std::string::npos;
  }));
  ASSERT_TRUE((*s)->record_stop(attached->id));
  EXPECT_EQ((*s)->diagnostics().recording, "stopped");
  ASSERT_TRUE((*s)->write(attached->id, bytes("\r")));
  host.close_all();

  std::string recorded;
  std::vector<RecordKind> kinds;
  auto scanned = terminal::capture_store::scan_verified(
      file, capture_test::workspace_key(), wrap, terminal::capture_store::kCommandFileLimit,
      [&](const RecordHeader& h, std::span<const std::uint8_t> p) -> core::Status {
        kinds.push_back(h.kind);
        if (h.kind == RecordKind::output) recorded.append(p.begin(), p.end());
        return {};
      });
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_TRUE(scanned->complete);
  EXPECT_EQ(kinds.front(), RecordKind::gap);  // "before" came ahead of consent
  EXPECT_EQ(kinds[kinds.size() - 2], RecordKind::snapshot);
  EXPECT_NE(recorded.find("\x1b[1;31mrecorded words\x1b[0m"), std::string::npos) << recorded;
  EXPECT_EQ(recorded.find("before"), std::string::npos);
}

}  // namespace
