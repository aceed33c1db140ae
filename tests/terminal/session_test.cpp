/*
 * Runs child programs under a Host and checks what a Session does with their output, with the
 * input sent to them and with the ways they end. Output is followed to a Renderer, through the
 * sink given to attach(), and to a recorder and a live buffer, which are in-memory hooks whose
 * logs the tests read. Input and control calls carry the id that attach() returned, so a test
 * attaches before it writes, resizes or records. Sessions work on threads of their own, so results
 * are mostly polled with eventually(), and read directly where a call must have finished the work
 * before it returned.
 */
#include "terminal/session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support.h"
#include "support/temp_dir.h"
#include "terminal/host.h"

namespace {

using terminal::Binding;
using terminal::session::Host;
using terminal::session::Session;
using terminal::test::bytes;
using terminal::test::eventually;
using terminal::test::FakeSystem;
using terminal::test::Renderer;
using terminal::test::sh;

constexpr const char* kReadOnly = "Terminal attachment is read-only.";
// Drops the value and keeps the error, so that calls returning different Result types fit the
// tables below, whose operations all return core::Status.
template <class T>
core::Status status_of(const core::Result<T>& r) {
  if (r) return {};
  return core::fail(r.error());
}

// A well-formed UUID, so that a refused record_start in these tests is refused for some other
// reason than its identity.
constexpr const char* kRecordingId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A recorder that keeps its state in memory: arming, then a "file" opened by the first
// recorded output, pausing, finishing. It can be told to refuse output or a resume.
class TestCapture final : public terminal::CaptureHook {
 public:
  // Shared by the test and the hook, because the session owns the hook and the test still reads
  // the counts after a close. The fields are atomic since the test sets and reads them while
  // session threads may be calling the hook.
  struct Log {
    std::atomic<int> finishes{0};
    std::atomic<int> recorded{0};
    std::atomic<bool> refuse_output{false};
    std::atomic<bool> fail_resume{false};
    std::atomic<int> resizes{0};
  };
  explicit TestCapture(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  // A refusal is remembered in f_.failed, so later calls keep failing even if refuse_output is
  // cleared again. Output that comes while paused, or before arming, succeeds but is not counted.
  core::Status output(std::span<const std::uint8_t>, std::uint64_t, std::uint64_t) override {
    if (f_.failed) return core::fail("Recording failed and is incomplete.");
    if (log_->refuse_output) {
      f_.failed = true;
      return core::fail("Recording store failed.");
    }
    // The first counted output swaps armed for file_open. For example, arm, pause, output leaves
    // recorded at 0 and armed set; after resume the next output makes recorded 1 and opens the
    // file.
    if (!f_.paused && (f_.armed || f_.file_open)) {
      f_.armed = false;
      f_.file_open = true;
      ++log_->recorded;
    }
    return {};
  }
  // Clears the pause and leaves armed and file_open as they were, so a recording paused before its
  // first output goes back to armed, not to recording.
  core::Status resume() override {
    if (!f_.paused || f_.failed) return core::fail("Recording is not paused.");
    if (log_->fail_resume) {
      f_.failed = true;
      return core::fail("Recording store failed.");
    }
    f_.paused = false;
    return {};
  }
  // Counts the call before looking at the flags, so finishes also includes attempts that fail.
  // Something armed that never saw output is just disarmed: stopped is set when a file was open.
  core::Status finish() override {
    ++log_->finishes;
    if (f_.failed) return core::fail("Recording failed and is incomplete.");
    // A paused recording goes through resume() first, which clears the pause, so the same rules
    // and the same forced failure apply here.
    if (f_.paused) QS_TRY(resume());
    if (f_.file_open) {
      f_.file_open = false;
      f_.stopped = true;
    }
    f_.armed = false;
    return {};
  }
  Flags flags() const override { return f_; }
  void arm(std::string, std::uint16_t, std::uint16_t, Arm arm) override {
    // The session has to refuse smaller quotas before it gets this far; RecordingControls tries
    // 4095 and must not trip this check.
    EXPECT_EQ(arm.quota >= 4096, true);
    f_.armed = true;
  }
  void pause() override { f_.paused = true; }
  void resize(std::uint16_t, std::uint16_t) override { ++log_->resizes; }

 private:
  std::shared_ptr<Log> log_;
  Flags f_;
};

class TestLive final : public terminal::LiveHook {
 public:
  // The mutex guards the list, the byte total and the captured values, which belong together. The
  // two counters are atomic instead, because clear() and invalidate() take no lock.
  struct Log {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> accepted;  // (sequence, offset)
    std::uint64_t accepted_bytes = 0;
    std::atomic<int> invalidations{0};
    std::atomic<int> clears{0};
    std::string captured_attachment;
    std::uint64_t captured_sequence = 0, captured_offset = 0;
  };
  explicit TestLive(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  // The offset is where the chunk starts in the output stream, so the first chunk is logged as (1,
  // 0) whatever its size.
  void accept(std::uint64_t sequence, std::uint64_t offset,
              std::span<const std::uint8_t> b) override {
    std::lock_guard l(log_->mutex);
    log_->accepted.emplace_back(sequence, offset);
    log_->accepted_bytes += b.size();
  }
  void clear() override { ++log_->clears; }
  void invalidate() override { ++log_->invalidations; }
  // Stores what the session passed in and answers with a fixed id, so a test can check both that
  // the position was right and that the id came back unchanged.
  core::Result<std::string> capture(const Binding&, std::string_view attachment_id,
                                    std::uint64_t sequence, std::uint64_t offset) override {
    std::lock_guard l(log_->mutex);
    log_->captured_attachment = std::string(attachment_id);
    log_->captured_sequence = sequence;
    log_->captured_offset = offset;
    return "capture-1";
  }

 private:
  std::shared_ptr<Log> log_;
};

// GoogleTest builds a new fixture for each test, so the logs, the clock and the account generation
// start afresh. Within one test they are shared by all the hosts and sessions it starts.
class SessionTest : public ::testing::Test {
 protected:
  // The hook factories copy the shared pointers, not the fixture pointer, so hooks keep their log
  // alive on their own. The clock is copied as well, at the moment of the call.
  Host::Options options() {
    return {.capture =
                [log = capture_log](const Binding&) {
                  return std::unique_ptr<terminal::CaptureHook>(std::make_unique<TestCapture>(log));
                },
            .live =
                [log = live_log] {
                  return std::unique_ptr<terminal::LiveHook>(std::make_unique<TestLive>(log));
                },
            .clock = clock};
  }

  // The counter gives each session of a test its own identity, as in session-1 and session-2. The
  // generation is read now, so raising it later makes this binding belong to an earlier account
  // state.
  Binding binding() {
    return Binding{"https://svc.example",
                   "tenant-1",
                   "workspace-1",
                   "owner-1",
                   "device-1",
                   "session-" + std::to_string(++counter_),
                   generation->load()};
  }

  // Returns null after recording a failure, because an ASSERT cannot be used in a function that
  // returns a value. Callers therefore assert the pointer before using it.
  std::shared_ptr<Session> start(Host& host, platform::pty::Command command, bool remote = false,
                                 std::uint16_t cols = 80, std::uint16_t rows = 24) {
    // The session gets the shared generation itself, besides the value copied into its binding.
    // That is how a test can change the account under a running session.
    auto s = host.start_with_config(binding(), generation, cols, rows, std::move(command),
                                    std::nullopt, remote);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }

  static platform::pty::Command shell() {
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "$ ");
    return {.program = "/bin/sh", .args = {}, .env = env, .cwd = "/"};
  }

  // Starts at 0. Adding 1 plays the part of an account change, since bindings made before then
  // hold the lower number.
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TestCapture::Log> capture_log = std::make_shared<TestCapture::Log>();
  std::shared_ptr<TestLive::Log> live_log = std::make_shared<TestLive::Log>();
  // Deadlines run on the real clock unless a test makes them run on a fake one, which moves
  // only when the test advances it.
  std::shared_ptr<core::Clock> clock = terminal::session::system_clock();
  // Must be called before options(), which copies the clock; a host built from earlier options
  // would stay on the real one.
  std::shared_ptr<core::FakeClock> use_fake_clock() {
    auto fake = std::make_shared<core::FakeClock>();
    clock = fake;
    return fake;
  }
  int counter_ = 0;
};

TEST_F(SessionTest, InputReachesTheShellAndOutputComesBackInOrder) {
  // The typed word is hel''lo, which the shell joins to hello, so finding "hello" proves the
  // command ran and was not merely echoed. The octal bytes work the same way: 344 275 240 and 345
  // 245 275 are the UTF-8 forms of the two characters waited for.
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->id.size(), 36u);
  // Groups of 8 and 4 digits with a dash after each take positions 0 to 13, so position 14 holds
  // the version digit.
  EXPECT_EQ(a->id[14], '4') << "a version 4 UUID";
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(s->write(a->id, bytes("echo hel''lo; printf '\\344\\275\\240\\345\\245\\275\\n'\n")));
  ASSERT_TRUE(r.wait_for(*s, a->id, "你好"));
  // Counting starts from the snapshot, because the shell may have written before the attach. With
  // a snapshot at sequence 1 and 10 bytes, a following chunk of 5 bytes must be number 2 and end
  // at 15.
  std::uint64_t end = a->snapshot.accepted_bytes, sequence = a->snapshot.sequence;
  for (const auto& o : r.outputs()) {
    EXPECT_EQ(o.sequence, ++sequence);
    end += o.bytes.size();
    EXPECT_EQ(o.end_offset, end);
    EXPECT_LE(o.bytes.size(), 4096u);
  }
  // Polled, so that the test does not depend on whether the screen or the renderer gets the bytes
  // first.
  ASSERT_TRUE(eventually([&] { return s->snapshot().text.find("你好") != std::string::npos; }));
  const auto snap = s->snapshot();
  EXPECT_NE(snap.text.find("hello"), std::string::npos) << snap.text;
  EXPECT_EQ(snap.cols, 80);
  EXPECT_EQ(snap.rows, 24);
  const auto d = s->diagnostics();
  EXPECT_EQ(d.state, "running");
  EXPECT_EQ(d.sequence, sequence);
  EXPECT_EQ(d.accepted_bytes, end);
  // Every accepted chunk reached the live buffer, numbered and contiguous.
  std::lock_guard l(live_log->mutex);
  ASSERT_FALSE(live_log->accepted.empty());
  // The live buffer is told where a chunk starts, while the renderer is told where it ends. It
  // sees output from the session's first byte, not from the attach.
  EXPECT_EQ(live_log->accepted.front(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  for (std::size_t i = 0; i < live_log->accepted.size(); ++i) {
    EXPECT_EQ(live_log->accepted[i].first, i + 1);
  }
}

// A line editor (bash's readline) keeps the terminal raw and reads each key as it comes, unlike
// /bin/sh, which reads whole lines the kernel edited. The page sends a key per write, and a
// Return typed on its own comes in a write of its own: the line runs once that write lands,
// whether it follows the last key at once or after the line's echo has come back.
TEST_F(SessionTest, ALineTypedKeyByKeyRunsOnItsOwnReturn) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  // No startup files: the machine's or the account's could hang or rebind keys.
  const test_support::TempDir home;
  auto env = terminal::test::test_env();
  // The options --norc and --noprofile stop bash's own startup files, but readline still looks for
  // .inputrc under HOME, so HOME has to point elsewhere too. The binding is a reference, which
  // lets the entry be changed in place.
  for (auto& [name, value] : env)
    if (name == "HOME") value = home.path();
  Host host(options());
  auto s = start(
      host, {.program = "/bin/bash", .args = {"--norc", "--noprofile"}, .env = env, .cwd = "/"});
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id)) << r.text();
  // As the page does, a write the full input queue refuses is offered again.
  const auto send = [&](std::string_view text) {
    return eventually([&] { return bool(s->write(a->id, bytes(text))); });
  };

  // The two choices are independent: how the text is split into writes, and when Return follows
  // it. The table picks the four combinations worth trying, with kSameWrite paired with a single
  // write.
  enum class Keys { kOneWrite, kOneWriteEach };
  enum class Return { kSameWrite, kNextWrite, kAfterTheEcho };
  const struct {
    const char* name;
    Keys keys;
    Return enter;
  } cases[] = {
      {"keys and Return in one write", Keys::kOneWrite, Return::kSameWrite},
      {"one write per key, Return right after", Keys::kOneWriteEach, Return::kNextWrite},
      {"one write per key, Return once the line shows", Keys::kOneWriteEach, Return::kAfterTheEcho},
      {"the line in one write, Return once it shows", Keys::kOneWrite, Return::kAfterTheEcho},
  };
  // Counts across all cases, 4 times 8 rounds, so the sums run from 2001 to 2032 and none repeats.
  // A repeated sum could be matched in the output of an earlier round.
  int line = 0;
  for (const auto& c : cases) {
    for (int round = 0; round < 8; ++round) {
      // The shell prints the sum, which the typed line itself never shows.
      const int n = ++line;
      // For n = 1 the line is echo $((2000+1)) and the expected output is 2001 with a carriage
      // return and line feed, as the terminal turns a newline into both. The closing brackets keep
      // the text for 1 from matching inside that for 10.
      const std::string typed = "echo $((2000+" + std::to_string(n) + "))";
      const std::string ran = std::to_string(2000 + n) + "\r\n";
      const std::string keys = c.enter == Return::kSameWrite ? typed + "\r" : typed;
      if (c.keys == Keys::kOneWrite) {
        ASSERT_TRUE(send(keys));
      } else {
        // The view points at the loop variable, which is enough because send() does its retries
        // before it returns.
        for (const char k : keys) ASSERT_TRUE(send(std::string_view(&k, 1)));
      }
      // Waiting for the echo means the line editor has already taken in the whole line, so Return
      // arrives while it is waiting for a key.
      if (c.enter == Return::kAfterTheEcho) {
        ASSERT_TRUE(r.wait_for(*s, a->id, typed)) << c.name;
      }
      if (c.enter != Return::kSameWrite) {
        ASSERT_TRUE(send("\r"));
      }
      // The text kept by the renderer grows over 32 lines, so a failure prints its last 400 bytes,
      // where the stuck line is.
      ASSERT_TRUE(r.wait_for(*s, a->id, ran))
          << c.name << ": " << typed << " never ran\n"
          << r.text().substr(r.text().size() > 400 ? r.text().size() - 400 : 0);
    }
  }
}

TEST_F(SessionTest, AttachReplacesAttachAndStartsFromTheSnapshot) {
  // With a carriage return added to each line, the numbers 1 to 200000 come to about 1.49 million
  // bytes. That is far more than a renderer without acknowledgements lets through, so output is
  // still waiting when the second renderer attaches. The sleep keeps the child alive afterwards.
  Host host(options());
  auto s = start(host, sh("seq 1 200000; exec sleep 1000"));
  ASSERT_TRUE(s);
  Renderer first;
  auto a1 = s->attach(false, first.sink());
  ASSERT_TRUE(a1);
  // The first renderer never acknowledges: output piles up in flight and in the queue.
  ASSERT_TRUE(eventually([&] { return s->diagnostics().queued_bytes > 0; }));

  // An attach whose sink fails must leave the current attachment in place. The acknowledgement
  // that follows repeats the snapshot position, so it confirms no new output and tests just that
  // the old id is still accepted.
  Renderer failing;
  failing.fail_with("renderer unavailable");
  auto refused = s->attach(false, failing.sink());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "renderer unavailable");
  EXPECT_TRUE(s->ack(a1->id, a1->snapshot.sequence, a1->snapshot.accepted_bytes))
      << "the earlier attachment still works";

  Renderer second;
  auto a2 = s->attach(false, second.sink());
  ASSERT_TRUE(a2);
  // The successful attach makes the old id useless for input, acknowledgements and detaching
  // alike, so a replaced renderer can no longer affect the session.
  EXPECT_EQ(s->write(a1->id, bytes("x")).error(), "Stale terminal attachment.");
  EXPECT_EQ(s->ack(a1->id, 1, 1).error(), "Stale terminal attachment.");
  EXPECT_EQ(s->detach(a1->id).error(), "Stale terminal attachment.");
  // The new renderer continues exactly where its snapshot ends.
  ASSERT_TRUE(second.wait_for(*s, a2->id, "200000"));
  ASSERT_FALSE(second.outputs().empty());
  EXPECT_EQ(second.outputs().front().sequence, a2->snapshot.sequence + 1);
  // End minus size is where the chunk starts. If the snapshot stopped at 5000 bytes, a first chunk
  // of 4096 must end at 9096: a later start would be a gap and an earlier one a repeat.
  EXPECT_EQ(second.outputs().front().end_offset - second.outputs().front().bytes.size(),
            a2->snapshot.accepted_bytes);
  // The attached packet came first, then a state packet.
  const auto packets = second.packets();
  ASSERT_GE(packets.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<terminal::Attachment>(packets[0]));
  // The first packet must equal what attach() returned, so the sink and the caller start from the
  // same id and snapshot.
  EXPECT_EQ(std::get<terminal::Attachment>(packets[0]), *a2);
  EXPECT_TRUE(std::holds_alternative<terminal::Diagnostics>(packets[1]));
}

TEST_F(SessionTest, ReadOnlyAttachmentsMayOnlyWatch) {
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(true, r.sink());
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->read_only);
  const std::string id = a->id;
  // The rows share one attachment and run in order. Detach comes last because it ends the
  // attachment that the other rows need. The other arguments are acceptable ones, so read-only
  // access is the reason left for a refusal.
  struct Case {
    const char* name;
    std::function<core::Status()> op;
    const char* error;  // nullptr: allowed
  } cases[] = {
      {"ack", [&] { return s->ack(id, a->snapshot.sequence, a->snapshot.accepted_bytes); },
       nullptr},
      {"capture_live", [&] { return status_of(s->capture_live(id)); }, nullptr},
      {"write", [&] { return s->write(id, bytes("x")); }, kReadOnly},
      {"resize", [&] { return s->resize(id, 100, 30); }, kReadOnly},
      {"close", [&] { return host.close(s->binding(), id); }, kReadOnly},
      {"can_record", [&] { return s->can_record(id); }, kReadOnly},
      {"record_start",
       [&] {
         return status_of(
             s->record_start(id, "/tmp/x", core::SecretBytes(32, 1), 4096, kRecordingId));
       },
       kReadOnly},
      {"record_pause", [&] { return s->record_pause(id); }, kReadOnly},
      {"record_resume", [&] { return s->record_resume(id); }, kReadOnly},
      {"record_stop", [&] { return s->record_stop(id); }, kReadOnly},
      {"verify_local_attachment", [&] { return s->verify_local_attachment(id); }, kReadOnly},
      {"detach", [&] { return s->detach(id); }, nullptr},
  };
  for (const auto& c : cases) {
    auto result = c.op();
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
  }
  // A close that was refused but still took effect would show here.
  EXPECT_EQ(s->diagnostics().state, "running");
}

TEST_F(SessionTest, InputSizesAndBackpressure) {
  // On the fake clock the write deadline cannot pass while the queue is being filled; it passes
  // when the test advances time.
  auto fake = use_fake_clock();
  Host host(options());
  // A child that never reads its raw-mode terminal: input piles up until writes block.
  auto s = start(host, sh("stty raw -echo; echo ready; exec sleep 1000"));
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(r.wait_for(*s, a->id, "ready"));
  // The limits are tried from both sides: 0 and 16385 are just outside, 1 and 16384 just inside.
  // The two accepted writes stay counted in the backpressure check below.
  struct Case {
    std::size_t size;
    bool ok;
  } sizes[] = {{0, false}, {16'385, false}, {1, true}, {16'384, true}};
  for (const auto& c : sizes) {
    auto result = s->write(a->id, std::vector<std::uint8_t>(c.size, 'a'));
    EXPECT_EQ(result.has_value(), c.ok) << c.size;
    if (!c.ok) {
      EXPECT_EQ(result.error(), "Terminal input must be 1–16384 bytes.") << c.size;
    }
  }
  int accepted = 2;  // the two sizes above that were taken
  core::Status last;
  // Full-size writes go on until one is refused, and last keeps that refusal for the check of its
  // text. The child reads nothing, so no room is made meanwhile.
  ASSERT_TRUE(eventually([&] {
    last = s->write(a->id, std::vector<std::uint8_t>(16'384, 'b'));
    if (last) ++accepted;
    return !last;
  }));
  EXPECT_EQ(last.error(), "Terminal input is backpressured; retry after drain.");
  // A lower bound rather than an exact count, because the terminal's own input queue may take some
  // bytes before the writer blocks.
  EXPECT_GE(accepted, 4) << "four buffers wait when the fifth is refused";
  // A write that stays blocked for its whole deadline fails and stops the session.
  EXPECT_EQ(s->diagnostics().state, "running");
  // Time moves 500 ms per poll, so the deadline is reached in a few steps without the test having
  // to know its length.
  ASSERT_TRUE(eventually([&] {
    fake->advance(std::chrono::milliseconds(500));
    return s->diagnostics().error == "write_failed";
  }));
  // The error is recorded before the shutdown is complete, so the state is waited for separately
  // and the error then checked again, to see that closing did not replace it.
  ASSERT_TRUE(eventually([&] { return s->diagnostics().state == "closed"; }));
  EXPECT_EQ(s->diagnostics().error, "write_failed");
}

TEST_F(SessionTest, ResizeReachesTheChildAndTheScreen) {
  Host host(options());
  // The read holds back the second stty until a newline is written, which the test does after the
  // resize. Otherwise the child could print its size too early.
  auto s = start(host, sh("stty size; read x; stty size; exec sleep 1000"));
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(r.wait_for(*s, a->id, "24 80"));
  // 501 is one above the widest size allowed, while the stale id below comes with valid
  // dimensions, so each call has a single reason to fail.
  EXPECT_EQ(s->resize(a->id, 501, 30).error(),
            "Terminal dimensions must be 10–500 columns and 4–300 rows.");
  EXPECT_EQ(s->resize("stale", 100, 30).error(), "Stale terminal attachment.");
  ASSERT_TRUE(s->resize(a->id, 100, 30));
  ASSERT_TRUE(s->write(a->id, bytes("\n")));
  // stty prints rows before columns, the reverse of the order resize() takes, so resize(100, 30)
  // shows as "30 100".
  ASSERT_TRUE(r.wait_for(*s, a->id, "30 100"));
  const auto snap = s->snapshot();
  EXPECT_EQ(snap.cols, 100);
  EXPECT_EQ(snap.rows, 30);
  ASSERT_TRUE(host.close(s->binding(), a->id));
  EXPECT_EQ(s->resize(a->id, 100, 30).error(), "Terminal is closed or its app session changed.");
}

TEST_F(SessionTest, QueryAnswersGoBackToTheChild) {
  Host host(options());
  // After "ab" the cursor is in row 1, column 3. The sequence ESC [ 6 n asks for that position and
  // the answer is ESC [ 1 ; 3 R, six bytes, hence count=6. Raw mode is needed because the answer
  // has no newline to end a line, and echo is off so that the answer is seen just through od,
  // which prints ESC as 033.
  auto s = start(host, sh("stty raw -echo; printf 'ab\\033[6n'; "
                          "dd bs=1 count=6 2>/dev/null | od -An -c; exec sleep 1000"));
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(r.wait_for(*s, a->id, "R")) << r.text();
  EXPECT_NE(r.text().find("033   [   1   ;   3   R"), std::string::npos) << r.text();
}

// CPU time (clock ticks) the reader thread has used, from /proc.
long reader_cpu_ticks() {
  DIR* d = ::opendir("/proc/self/task");
  // Stays at -1 if no thread has the name, which the caller asserts against, so a renamed thread
  // fails the test instead of looking idle.
  long ticks = -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "terminal-reader") continue;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name field stands in brackets and may hold spaces or brackets itself, so splitting
    // starts after the last closing one. What follows begins with field 3 of the stat line, which
    // puts utime, field 14, at index 11 and stime at index 12.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> f;
    for (std::string x; rest >> x;) f.push_back(x);
    ticks = std::stol(f[11]) + std::stol(f[12]);  // utime + stime
  }
  ::closedir(d);
  return ticks;
}

// How often the session threads named `name` went to sleep and were woken (voluntary context
// switches), summed, from /proc.
long thread_wakeups(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  long total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    // A thread that ended after it was listed has no comm file to open, leaves the name empty and
    // is passed over here.
    if (c != name) continue;
    std::ifstream status(base + "/status");
    for (std::string line; std::getline(status, line);) {
      // The prefix is 24 characters long, and stol skips the tab after it. Matching from the start
      // of the line keeps out nonvoluntary_ctxt_switches, which counts preemption and not sleep.
      if (line.starts_with("voluntary_ctxt_switches:")) total += std::stol(line.substr(24));
    }
  }
  ::closedir(d);
  return total;
}

TEST_F(SessionTest, AtRestTheThreadsSleepUntilSomethingHappens) {
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  (void)r.ack_new(*s, a->id);
  // Gives the threads time to finish with the prompt and the acknowledgement, so that their last
  // wake-ups fall before the first count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A shell at its prompt: the pty thread waits for output, the reader for the pty thread, the
  // writer for input and the lifecycle thread for the child's end, without waking on a short
  // period in between (which would be some hundred wake-ups over these two seconds). Only the
  // pty thread looks for an account change, once a second.
  const char* names[] = {"terminal-pty", "terminal-reader", "terminal-writer",
                         "terminal-lifecy"};
  // Index 0 is the pty thread, which has a looser limit than the rest. Linux keeps 15 characters
  // of a thread name, and "terminal-lifecy" is exactly that long.
  long before[4];
  for (int i = 0; i < 4; ++i) before[i] = thread_wakeups(names[i]);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // One look per second makes about two wake-ups in the two seconds, and 4 leaves some slack. The
  // other threads have no periodic work, so 1 allows for a stray event.
  EXPECT_LE(thread_wakeups(names[0]) - before[0], 4) << names[0];
  for (int i = 1; i < 4; ++i) EXPECT_LE(thread_wakeups(names[i]) - before[i], 1) << names[i];
  // Typing still reaches the shell at once, and a child that ends is seen without a call.
  ASSERT_TRUE(s->write(a->id, bytes("echo st''ill; exit 7\n")));
  ASSERT_TRUE(r.wait_for(*s, a->id, "still"));
  ASSERT_TRUE(eventually([&] { return s->diagnostics().state == "exited"; }));
  EXPECT_EQ(s->diagnostics().exit_code, 7u);
  // Closing wakes them all at once.
  ASSERT_TRUE(host.close(s->binding(), a->id));
  // Checked without polling: close() must not return before the threads are done.
  EXPECT_TRUE(s->threads_finished());
}

TEST_F(SessionTest, ARendererThatNeverAcknowledgesParksTheReader) {
  Host host(options());
  auto s = start(host, sh("exec yes 0123456789abcdefghijklmnopqrstuvwxyz"));
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  // The windows fill and the reader stops taking output.
  ASSERT_TRUE(eventually([&] { return s->diagnostics().queued_bytes > 0; }));
  terminal::Diagnostics parked;
  // Parked is recognised by two readings 100 ms apart with the same accepted total, since the
  // child never stops writing by itself.
  ASSERT_TRUE(eventually([&] {
    const auto before = s->diagnostics();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    parked = s->diagnostics();
    return parked.accepted_bytes == before.accepted_bytes;
  }));
  EXPECT_LE(parked.in_flight_bytes, 100'000u);
  EXPECT_LE(parked.queued_bytes, 100'000u);
  // The reader stops when another chunk might not fit. Chunks are at most 4096 bytes, so the queue
  // should stand above 95,904 and not over 100,000.
  EXPECT_GT(parked.queued_bytes + 4096, 100'000u) << "it stopped at the queue bound";
  // Parked means waiting, not spinning: over a second it uses next to no CPU (a spinning
  // thread would use most of that second).
  const long before = reader_cpu_ticks();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The limit is a tenth of a second of CPU time: with 100 ticks per second, 10 ticks over the one
  // second slept.
  EXPECT_LE(reader_cpu_ticks() - before, ::sysconf(_SC_CLK_TCK) / 10);
  EXPECT_EQ(s->diagnostics().accepted_bytes, parked.accepted_bytes);
  // Acknowledging lets it go on, and nothing was dropped meanwhile.
  const auto target = parked.accepted_bytes + 500'000;
  ASSERT_TRUE(eventually([&] {
    (void)r.ack_new(*s, a->id);
    return s->diagnostics().accepted_bytes > target;
  }));
  // Adding up the sizes from the snapshot on must give each chunk's end offset, which a dropped or
  // repeated chunk would break at once.
  std::uint64_t end = a->snapshot.accepted_bytes;
  for (const auto& o : r.outputs()) {
    end += o.bytes.size();
    ASSERT_EQ(o.end_offset, end);
  }
}

TEST_F(SessionTest, RecordingControls) {
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  // The prompt has to be out before the recording is armed. A late prompt would count as output
  // and turn armed into recording in the middle of the early steps.
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  const std::string id = a->id;
  auto start_with = [&](std::uint64_t quota, std::string recording_id) {
    return s->record_start(id, "/tmp/rec", core::SecretBytes(32, 7), quota, recording_id);
  };
  // Each step starts from the state the one before it left, so the order is part of the test:
  // moving a row changes what the later rows should see.
  struct Step {
    const char* name;
    std::function<core::Status()> op;
    const char* error;  // nullptr: succeeds
    const char* state;  // the recording state afterwards
  } steps[] = {
      {"pause while off", [&] { return s->record_pause(id); }, "Recording cannot be paused.",
       "off"},
      {"quota too small", [&] { return status_of(start_with(4095, kRecordingId)); },
       "Recording quota invalid.", "off"},
      {"quota too large", [&] { return status_of(start_with(10'737'418'241ull, kRecordingId)); },
       "Recording quota invalid.", "off"},
      {"bad identity", [&] { return status_of(start_with(4096, "not-a-uuid")); },
       "Recording identity invalid.", "off"},
      {"start",
       [&] {
         // The braced upper-case form of the same UUID is accepted, and it must come back as it
         // was given, not rewritten to a standard form.
         auto started = start_with(4096, "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
         EXPECT_EQ(started.value_or(""), "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
         return status_of(started);
       },
       nullptr, "armed"},
      {"start again", [&] { return status_of(start_with(4096, kRecordingId)); },
       "Recording is already active or unavailable.", "armed"},
      {"pause armed", [&] { return s->record_pause(id); }, nullptr, "paused"},
      {"pause twice", [&] { return s->record_pause(id); }, "Recording cannot be paused.", "paused"},
      {"resume", [&] { return s->record_resume(id); }, nullptr, "armed"},
      {"resume unpaused", [&] { return s->record_resume(id); }, "Recording is not paused.",
       "armed"},
      {"output opens the file",
       [&] {
         // It is the output caused by the command, not the input itself, that opens the file. The
         // wait belongs to the step, because the state is checked right after it.
         auto w = s->write(id, bytes("echo recorded\n"));
         EXPECT_TRUE(eventually([&] { return s->diagnostics().recording == "recording"; }));
         return w;
       },
       nullptr, "recording"},
      {"stop", [&] { return s->record_stop(id); }, nullptr, "stopped"},
      {"start after stop", [&] { return status_of(start_with(4096, kRecordingId)); },
       "Recording is already active or unavailable.", "stopped"},
  };
  for (const auto& step : steps) {
    auto result = step.op();
    if (step.error) {
      ASSERT_FALSE(result) << step.name;
      EXPECT_EQ(result.error(), step.error) << step.name;
    } else {
      EXPECT_TRUE(result) << step.name << ": " << (result ? "" : result.error());
    }
    // Checked after refused steps as well, so a refusal that changed the recording state would be
    // caught. Quotas are tried one outside each limit: 4095, and 10 GiB plus one byte.
    EXPECT_EQ(s->diagnostics().recording, step.state) << step.name;
  }
  EXPECT_EQ(s->diagnostics().state, "running") << "refusals never stop the session";
  // Acknowledging on each poll keeps the renderer's window open, so that held-back output cannot
  // delay the state packet.
  ASSERT_TRUE(eventually([&] {
    (void)r.ack_new(*s, id);
    auto st = r.last_state();
    return st && st->recording == "stopped";
  })) << "the renderer hears of recording changes";
}

TEST_F(SessionTest, ClosingARecordingSessionFinishesTheRecording) {
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->record_start(a->id, "/tmp/rec", core::SecretBytes(32, 7), 1 << 20, kRecordingId));
  ASSERT_TRUE(s->write(a->id, bytes("echo hi\n")));
  ASSERT_TRUE(eventually([&] { return s->diagnostics().recording == "recording"; }));
  ASSERT_TRUE(host.close(s->binding(), a->id));
  // Exactly one finish: the close has to stop the recording itself, and no second path through the
  // shutdown may finish it again. It is read directly because close() must have completed it.
  EXPECT_EQ(capture_log->finishes.load(), 1);
  const auto d = s->diagnostics();
  EXPECT_EQ(d.recording, "stopped");
  EXPECT_TRUE(d.reader_done);
  EXPECT_EQ(d.state, "closed");
}

TEST_F(SessionTest, AfterAnAccountChangeTheRecordingIsLeftToRecordStop) {
  Host host(options());
  auto s = start(host, shell());
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->record_start(a->id, "/tmp/rec", core::SecretBytes(32, 7), 1 << 20, kRecordingId));
  ASSERT_TRUE(s->write(a->id, bytes("echo hi\n")));
  ASSERT_TRUE(eventually([&] { return s->diagnostics().recording == "recording"; }));
  // Nothing is called on the session here. It has to notice the new generation by itself, which
  // may take about a second, so the end of its threads is polled.
  generation->fetch_add(1);
  ASSERT_TRUE(eventually([&] { return s->threads_finished(); }));
  EXPECT_EQ(capture_log->finishes.load(), 0) << "the reader finishes only for the same account";
  EXPECT_EQ(s->record_pause(a->id).error(), "Terminal is closed or its app session changed.");
  // Stop is the one recording control still accepted after the change, as the pause just refused
  // shows; without it the open recording could never be finished.
  ASSERT_TRUE(s->record_stop(a->id)) << "stop still finishes it";
  EXPECT_EQ(s->diagnostics().recording, "stopped");
}

TEST_F(SessionTest, RecorderFailuresStopTheSession) {
  // The provoke functions use ASSERT, which leaves just the lambda. The checks after the call
  // still run and report the missing result.
  struct Case {
    const char* name;
    std::function<void(Session&, const std::string&)> provoke;
  } cases[] = {
      {"output refused",
       [&](Session& s, const std::string& id) {
         capture_log->refuse_output = true;
         ASSERT_TRUE(s.write(id, bytes("echo more\n")));
       }},
      {"resume failed",
       [&](Session& s, const std::string& id) {
         // The pause has to succeed before the failure is switched on, since resume() refuses an
         // unpaused recording before it looks at fail_resume.
         ASSERT_TRUE(s.record_pause(id));
         capture_log->fail_resume = true;
         EXPECT_EQ(s.record_resume(id).error(), "Recording store failed.");
       }},
  };
  for (const auto& c : cases) {
    // The log outlives the session of the previous case, so its switches are cleared before the
    // next one starts. A failed session is closed for good, hence a new host per case.
    capture_log->refuse_output = false;
    capture_log->fail_resume = false;
    Host host(options());
    auto s = start(host, shell());
    ASSERT_TRUE(s);
    Renderer r;
    auto a = s->attach(false, r.sink());
    ASSERT_TRUE(a);
    ASSERT_TRUE(r.wait_ready(*s, a->id)) << c.name;
    ASSERT_TRUE(
        s->record_start(a->id, "/tmp/rec", core::SecretBytes(32, 7), 1 << 20, kRecordingId));
    c.provoke(*s, a->id);
    ASSERT_TRUE(eventually([&] { return s->diagnostics().state == "closed"; })) << c.name;
    const auto d = s->diagnostics();
    EXPECT_EQ(d.error, "capture_failed") << c.name;
    EXPECT_EQ(d.recording, "failed") << c.name;
  }
}

TEST_F(SessionTest, VerifyLocalAttachment) {
  Host host(options());
  auto local = start(host, shell());
  auto remote = start(host, shell(), true);
  auto exited = start(host, sh("exit 0"));
  ASSERT_TRUE(local && remote && exited);
  // Attaching to this session happens after its child has ended and must still work; what is
  // refused is its use as a running local shell.
  ASSERT_TRUE(eventually([&] { return exited->diagnostics().state == "exited"; }));
  Renderer r1, r2, r3, r4;
  auto a_local = local->attach(false, r1.sink());
  auto a_remote = remote->attach(false, r2.sink());
  auto a_exited = exited->attach(false, r3.sink());
  ASSERT_TRUE(a_local && a_remote && a_exited);
  constexpr const char* kRequired = "Current running native local shell required.";
  EXPECT_TRUE(local->verify_local_attachment(a_local->id));
  EXPECT_EQ(local->verify_local_attachment("other").error(), "Stale terminal attachment.");
  EXPECT_EQ(remote->verify_local_attachment(a_remote->id).error(), kRequired);
  EXPECT_EQ(exited->verify_local_attachment(a_exited->id).error(), kRequired);
  // Done last, because attaching the viewer replaces a_local, whose id would then be stale.
  auto viewer = local->attach(true, r4.sink());
  ASSERT_TRUE(viewer);
  EXPECT_EQ(local->verify_local_attachment(viewer->id).error(), kReadOnly);
}

TEST_F(SessionTest, LiveCaptureChecksTheSessionFirst) {
  Host host(options());
  auto local = start(host, shell());
  auto remote = start(host, shell(), true);
  ASSERT_TRUE(local && remote);
  EXPECT_EQ(remote->capture_live("stale").error(),
            "Live local analysis requires a native local shell.")
      << "before the attachment is checked";
  // The step would succeed if it ran, so an error here can only come from the session's own
  // checks.
  EXPECT_EQ(remote->read_live([](auto&&...) { return core::Status{}; }).error(),
            "Live local analysis requires a native local shell.");
  EXPECT_EQ(local->read_live([](auto&&...) { return core::Status{}; }).error(),
            "Live terminal attachment unavailable.");
  Renderer r;
  // Both sessions write to the same live log, so the test compares against the count just before
  // the attach instead of expecting a fixed number.
  const int invalidated_before = live_log->invalidations;
  auto a = local->attach(false, r.sink());
  ASSERT_TRUE(a);
  EXPECT_EQ(live_log->invalidations, invalidated_before + 1) << "attach drops the selection";
  ASSERT_TRUE(local->write(a->id, bytes("echo ready\n")));
  ASSERT_TRUE(r.wait_for(*local, a->id, "ready"));
  EXPECT_EQ(local->capture_live("stale").error(), "Stale terminal attachment.");
  auto captured = local->capture_live(a->id);
  ASSERT_TRUE(captured);
  EXPECT_EQ(*captured, "capture-1");
  const auto d = local->diagnostics();
  {
    std::lock_guard l(live_log->mutex);
    EXPECT_EQ(live_log->captured_attachment, a->id);
    EXPECT_EQ(live_log->captured_sequence, d.sequence);
    EXPECT_EQ(live_log->captured_offset, d.accepted_bytes);
  }
  // The step runs under the session's flow lock, so it only records what it is given.
  std::string seen_attachment;
  std::uint64_t seen_sequence = 0;
  Binding seen_binding;
  ASSERT_TRUE(local->read_live(
      [&](terminal::LiveHook&, const Binding& b, std::string_view id, std::uint64_t sequence) {
        seen_binding = b;
        seen_sequence = sequence;
        seen_attachment = std::string(id);
        return core::Status{};
      }));
  EXPECT_EQ(seen_attachment, a->id);
  EXPECT_EQ(seen_binding, local->binding());
  // The shell may have printed more between the calls, so the sequence is held between the earlier
  // reading and a fresh one instead of being matched exactly.
  EXPECT_LE(seen_sequence, local->diagnostics().sequence);
  EXPECT_GE(seen_sequence, d.sequence);

  generation->fetch_add(1);
  const int before = live_log->invalidations;
  EXPECT_EQ(local->capture_live(a->id).error(), "Terminal account/session changed or closed.");
  EXPECT_EQ(local->read_live([](auto&&...) { return core::Status{}; }).error(),
            "Terminal account/session changed or closed.");
  // Both refused calls drop the selection, once each, so nothing chosen under the earlier account
  // stays available.
  EXPECT_EQ(live_log->invalidations, before + 2);
  ASSERT_TRUE(eventually([&] { return local->diagnostics().state == "closed"; }));
  EXPECT_GE(live_log->clears.load(), 1) << "the live buffer is wiped when the session closes";
}

TEST_F(SessionTest, TerminalAndChildFailures) {
  using Mode = terminal::test::FakeChild::Mode;
  // An empty error or exit_code means that the session must report none, which is compared just as
  // strictly as a value.
  struct Case {
    const char* name;
    FakeSystem::Master master;
    Mode mode;
    bool stop;  // stop the session after attaching
    const char* state;
    std::optional<std::string> error;
    std::optional<std::uint32_t> exit_code;
  } cases[] = {
      // A read error other than end of output stops the session rather than leaving it
      // "running" with nothing reading it.
      {"read error", FakeSystem::Master::kDirectory, Mode::kRunsUntilKilled, false, "closed",
       "read_failed", 137},
      {"child exits", FakeSystem::Master::kPty, Mode::kExits, false, "exited", std::nullopt, 3},
      {"wait fails", FakeSystem::Master::kPty, Mode::kWaitFails, false, "closed", "reap_incomplete",
       std::nullopt},
      {"never reaped", FakeSystem::Master::kPty, Mode::kNeverReaped, true, "closed",
       "reap_incomplete", std::nullopt},
  };
  auto fake = use_fake_clock();
  for (const auto& c : cases) {
    // Declared before the host, which holds a plain pointer to it, so that it is destroyed after
    // the host.
    FakeSystem system;
    system.master = c.master;
    system.mode = c.mode;
    // Set in all the cases but expected in one. The others must report what really happened to the
    // child, not this number.
    system.exit_code = 3;
    auto opts = options();
    opts.pty = &system;
    Host host(opts);
    auto s = start(host, sh("true"));
    ASSERT_TRUE(s) << c.name;
    Renderer r;
    auto a = s->attach(false, r.sink());
    ASSERT_TRUE(a) << c.name;
    // A child that is never reaped gives no sign of its own, so the session must be stopped before
    // the reap deadline can start to count.
    if (c.stop) s->stop();
    // The clock runs on (to the reap deadline, for a child that is never reaped).
    ASSERT_TRUE(eventually([&] {
      fake->advance(std::chrono::milliseconds(250));
      return s->diagnostics().state == c.state;
    })) << c.name
        << ": " << s->diagnostics().state;
    // Polled apart from the state, so the test does not rely on which of the two is published
    // first.
    ASSERT_TRUE(eventually([&] { return s->diagnostics().error == c.error; })) << c.name;
    EXPECT_EQ(s->diagnostics().exit_code, c.exit_code) << c.name;
  }
}

TEST_F(SessionTest, JoinGivesUpAfterItsDeadline) {
  auto fake = use_fake_clock();
  FakeSystem system;
  system.mode = terminal::test::FakeChild::Mode::kBlocksWait;
  auto opts = options();
  opts.pty = &system;
  Host host(opts);
  auto s = start(host, sh("true"));
  ASSERT_TRUE(s);
  // The lifecycle thread is stuck waiting for the child.
  s->stop();
  std::atomic<bool> joining = true;
  // join() blocks this thread while it waits on the fake clock, so another thread has to move the
  // time. It adds 100 ms per real millisecond or so, which makes a deadline of several seconds
  // pass in a fraction of one.
  std::thread time_passes([&] {
    while (joining) {
      fake->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto joined = s->join();
  // The helper is stopped and joined before the first ASSERT. An early return with the thread
  // still joinable would end the whole test program.
  joining = false;
  time_passes.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Terminal shutdown incomplete; process outcome is unknown.");
  EXPECT_EQ(s->diagnostics().error, "shutdown_incomplete");
  {
    // The flag is set under the mutex that goes with the condition variable, so a waiter cannot
    // test it, miss the notification and then sleep on.
    std::lock_guard l(system.control->mutex);
    system.control->release = true;
  }
  system.control->cv.notify_all();
  // The timeout was not final: once the child's wait returns, the lifecycle thread runs to its end
  // and a new join() succeeds.
  ASSERT_TRUE(eventually([&] { return s->threads_finished(); }));
  EXPECT_TRUE(s->join());
  EXPECT_TRUE(s->threads_finished());
  EXPECT_TRUE(s->join()) << "a second join finds nothing to wait for";
}

}  // namespace
