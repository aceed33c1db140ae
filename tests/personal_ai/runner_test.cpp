#include "personal_ai/runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <thread>

namespace personal_ai::cli {
namespace {

namespace fs = std::filesystem;

Command shell(std::string script, fs::path cwd = fs::temp_directory_path()) {
  return {.program = "/bin/sh",
          .args = {"-c", std::move(script)},
          .env = {"PATH=/usr/bin:/bin"},
          .cwd = std::move(cwd)};
}

RunLimits limits(std::chrono::milliseconds within = std::chrono::seconds(60)) {
  return {.cancellation = {}, .deadline = core::system_clock().deadline_after(within), .fresh = [] {
            return true;
          }};
}

std::string text(const core::SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Waits until `file` holds something (a process wrote its id there).
void wait_until_written(const fs::path& file) {
  std::error_code ec;
  for (int i = 0; i < 6000 && !(fs::exists(file, ec) && fs::file_size(file, ec) > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::size_t count_entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(folder)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST(ClientRunner, PrivateDirectory) {
  fs::path kept;
  {
    auto folder = PrivateDirectory::make();
    ASSERT_TRUE(folder);
    kept = folder->path();
    EXPECT_EQ(kept.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(kept.filename().string().rfind("orvex-personal-ai-", 0), 0U);
    EXPECT_EQ(kept.filename().string().size(), 18U + 36U);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    std::ofstream(kept / "file") << "x";
    fs::create_directories(kept / "a/b");
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ClientRunner, BudgetsAtTheirEdges) {
  // Input: exactly the budget passes; one byte more fails before anything starts.
  auto folder = *PrivateDirectory::make();
  const auto marker = folder.path() / "started";
  const auto command = shell("touch '" + marker.string() + "'; cat > /dev/null");
  auto over = run(command, core::SecretBytes(kRunBudget + 1, 'i'), limits());
  EXPECT_EQ(over.error(), fail(Kind::size_limit).error());
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(
      run_accounted(command, core::SecretBytes(10, 'i'), kRunBudget - 9, limits()).error().kind,
      Kind::size_limit);
  EXPECT_TRUE(run(command, core::SecretBytes(kRunBudget, 'i'), limits()));
  EXPECT_TRUE(fs::exists(marker));

  // Output over both streams: exactly the budget passes, one more byte fails though it exits 0.
  for (std::size_t extra : {0, 1}) {
    const std::size_t half = kRunBudget / 2;
    auto output = run(shell("head -c " + std::to_string(half) + " /dev/zero; head -c " +
                            std::to_string(half + extra) + " /dev/zero >&2; exit 0"),
                      {}, limits());
    if (extra == 0) {
      ASSERT_TRUE(output);
      EXPECT_EQ(output->stdout_bytes.size() + output->stderr_bytes.size(), kRunBudget);
      EXPECT_TRUE(output->succeeded());
    } else {
      EXPECT_EQ(output.error(), fail(Kind::size_limit).error());
    }
  }
}

TEST(ClientRunner, OutcomesOfAChild) {
  // A failing child's output comes back for the caller to judge; a child that never reads its
  // input is no failure.
  auto failed = run(shell("echo out; echo err >&2; exit 3"), {}, limits());
  ASSERT_TRUE(failed);
  EXPECT_EQ(text(failed->stdout_bytes), "out\n");
  EXPECT_EQ(text(failed->stderr_bytes), "err\n");
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(WEXITSTATUS(failed->status), 3);
  auto unread = run(shell("exit 0"), core::SecretBytes(1 << 20, 'x'), limits());
  ASSERT_TRUE(unread);
  EXPECT_TRUE(unread->succeeded());
  // Input arrives on standard input; the folder is the working folder; the environment is the
  // given one only.
  auto folder = *PrivateDirectory::make();
  auto echoed = run(shell("pwd; cat; echo; env | sort", folder.path()), core::SecretBytes{'h', 'i'},
                    limits());
  ASSERT_TRUE(echoed);
  EXPECT_EQ(text(echoed->stdout_bytes), folder.path().string() + "\nhi\nPATH=/usr/bin:/bin\nPWD=" +
                                            folder.path().string() + "\n");
  // A program that cannot start.
  Command missing{.program = "/nonexistent/codex", .args = {}, .env = {}, .cwd = {}};
  EXPECT_EQ(run(missing, {}, limits()).error(), fail(Kind::client).error());
  EXPECT_EQ(grok::run(missing, {}, 0, limits()).error(),
            (Error{Kind::client, std::string(grok::kUnsupported)}));
}

// The child's descriptors: only its three pipes, even while another run is under way.
TEST(ClientRunner, ChildSeesOnlyItsPipes) {
  auto other = std::async(std::launch::async, [] { return run(shell("sleep 1"), {}, limits()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto listing = run(shell("ls /proc/$$/fd"), {}, limits());
  ASSERT_TRUE(listing);
  EXPECT_EQ(text(listing->stdout_bytes), "0\n1\n2\n");
  EXPECT_TRUE(other.get());
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ClientRunner, TheGroupEndsWithTheRun) {
  // A background process left in the group by a child that exits.
  auto output = run(shell("sleep 60 & echo $!; exit 0"), {}, limits());
  ASSERT_TRUE(output);
  const pid_t background = std::stoi(text(output->stdout_bytes));
  for (int i = 0; i < 200 && alive(background); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive(background));

  // Cancel, deadline and a failing freshness check while the child runs.
  struct Case {
    Kind kind;
  };
  for (Kind kind : {Kind::cancelled, Kind::timed_out, Kind::changed}) {
    auto folder = *PrivateDirectory::make();
    const auto pid_file = folder.path() / "pid";
    // The deadline on a clock the test moves past it once the child runs.
    core::FakeClock clock;
    RunLimits l = limits();
    l.clock = &clock;
    l.deadline = clock.deadline_after(std::chrono::seconds(60));
    std::atomic<bool> fresh{true};
    l.fresh = [&] { return fresh.load(); };
    auto running = std::async(std::launch::async, [&] {
      return run(shell("echo $$ > '" + pid_file.string() + "'; exec sleep 60"), {}, l);
    });
    wait_until_written(pid_file);
    if (kind == Kind::cancelled) l.cancellation.raise();
    if (kind == Kind::changed) fresh = false;
    if (kind == Kind::timed_out) clock.advance(std::chrono::seconds(61));
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(running.get().error(), fail(kind).error());
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(alive(std::stoi(pid)));  // killed and reaped
  }

  // Freshness lost after the child ended: the output is not returned.
  int asked = 0;
  RunLimits late = limits();
  late.fresh = [&] { return ++asked < 3; };
  EXPECT_EQ(run(shell("exit 0"), {}, late).error(), fail(Kind::changed).error());
  // Checks before the start, in their order.
  RunLimits early = limits();
  early.cancellation.raise();
  early.fresh = [] { return false; };
  EXPECT_EQ(run(shell("exit 0"), {}, early).error(), fail(Kind::cancelled).error());
  early = limits(std::chrono::milliseconds(0));
  EXPECT_EQ(run(shell("exit 0"), {}, early).error(), fail(Kind::timed_out).error());
}

// A client that leaves a descendant in a session of its own holding its output (`setsid cmd &`).
// Once the client has ended, what it wrote comes back as soon as its pipes go quiet, whole and
// unmarked, or, while the descendant goes on writing, once the drain's own time is up; and when
// the descendant wrote to it after the client's end, however slowly, it is marked as cut short
// (the descendant may be writing the answer itself), with its exit status for the caller to
// judge; a client that runs on still meets the run's deadline and cancel, and the drain the
// deadline and size limit.
TEST(ClientRunner, ADescendantHoldingTheOutputCannotHoldTheRun) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    const char* descendant;    // what the descendant does, holding the client's output
    const char* then;          // what the client does once the descendant runs
    std::optional<Kind> kind;  // none: the run returns the client's output
    int status = 0;
    // A deadline the descendant outlives by default: an answer that waited for it would time out.
    milliseconds within{20'000};
    std::string answer = "answer\n";  // on standard output, whatever the descendant wrote there
    // Standard output still brought bytes at the drain's end; none: either, by the machine's load.
    std::optional<bool> cut = false;
    // Set when the descendant writes the answer (or its end) after the client is gone: the output
    // is then this, then more of `answer`, but not all of it.
    const char* at_least = nullptr;
    // Set when the descendant marks what it writes once the client has been collected
    // ("$f.after"): what the client itself wrote. Once standard output holds that much, its
    // reader waits until the descendant has written after the client's end, so a slow start of
    // the descendant cannot let the drain's quiet time end the read before it does.
    const char* client_part = nullptr;
  };
  // The descendant floods only once the client ($1) has ended and been collected, so the flood
  // meets the limit while the output is drained. Until then it writes a byte every 10 ms from one
  // process: a shell loop forks a sleep each round, and on a loaded machine a fork can take
  // longer than the quiet time the drain waits for, which would end the read before the flood.
  const char* flood_after_client =
      "exec perl -e \"\\$| = 1; while (kill(0, \\$ARGV[0])) { print qq(.); "
      "select(undef, undef, undef, 0.01) } my \\$z = chr(0) x 65536; print \\$z while 1\" "
      "\"$1\"";
  // The client's own output takes the budget but for 4 KiB, so the flood's first write crosses
  // the limit during the drain: how much of the flood a slow machine reads within the drain's
  // time does not decide the outcome.
  const std::string fills_the_budget =
      "head -c " + std::to_string(kRunBudget - 4096) + " /dev/zero";
  // One process writing every 20 ms: a shell loop forks a sleep each round, and on a loaded
  // machine a fork can take longer than the quiet time the drain waits for. A write made once the
  // client ($1) has been collected is marked ("$f.after").
  const char* keeps_writing =
      "exec perl -e \"\\$| = 1; while (1) { my \\$after = !kill(0, \\$ARGV[1]); "
      "print qq(more\\n); if (\\$after) { open(F, qq(>\\$ARGV[0].after)); close(F) } "
      "select(undef, undef, undef, 0.02) }\" \"$0\" \"$1\"";
  // Writes every 150 ms for 10 s: each write comes before the quiet time is up, so a drain that
  // only waited for quiet would meet the 6 s deadline first (a loaded machine may stretch a pause
  // past the quiet time, so whether the read ends cut short is not asserted for it).
  const char* writes_for_10_s =
      "exec perl -e \"\\$| = 1; "
      "for (1 .. 66) { print qq(more\\n); select(undef, undef, undef, 0.15) }\"";
  // An answer larger than a pipe holds, so the client ends only once most of it was read.
  const std::string large_answer = std::string(100'000, 'a') + "\n";
  // A helper the client hands its answer to: it writes "ANSW", which the client waits for
  // before it ends ("$f.wrote"), then the rest in 100 pieces, one every 20 ms.
  const char* writes_the_answer_slowly =
      "exec perl -e \"\\$| = 1; print qq(ANSW); open(F, qq(>\\$ARGV[0].wrote)); close(F); "
      "for (1 .. 100) { select(undef, undef, undef, 0.02); print qq(ER part \\$_\\n) }\" \"$0\"";
  const char* wait_for_the_start = "while [ ! -e \"$f.wrote\" ]; do sleep 0.01; done";
  // A helper that writes the tail: parts 3 to 100, one every 20 ms, once the client, which
  // writes parts 1 and 2, says so ("$f.go") and ends.
  const char* writes_the_tail =
      "exec perl -e \"\\$| = 1; until (-e qq(\\$ARGV[0].go)) { select(undef, undef, undef, "
      "0.005) } for (3 .. 100) { print qq(part \\$_\\n); select(undef, undef, undef, 0.02) }\" "
      "\"$0\"";
  // Once the client ($1) has been collected: a byte every 210 to 250 ms, each pause longer than
  // the drain's quiet time.
  const char* drips_after_client =
      "exec perl -e \"\\$| = 1; while (kill(0, \\$ARGV[1])) { select(undef, undef, undef, 0.005) } "
      "for (1 .. 100) { print qq(.); open(F, qq(>\\$ARGV[0].after)); close(F); "
      "select(undef, undef, undef, 0.21 + rand(0.04)) }\" \"$0\" \"$1\"";
  // Once the client, which writes parts 1 and 2, has been collected: parts 3 to 100, 250 to
  // 300 ms apart.
  const char* writes_the_tail_in_slow_parts =
      "exec perl -e \"\\$| = 1; while (kill(0, \\$ARGV[1])) { select(undef, undef, undef, 0.005) } "
      "for (3 .. 100) { print qq(part \\$_\\n); open(F, qq(>\\$ARGV[0].after)); close(F); "
      "select(undef, undef, undef, 0.25 + rand(0.05)) }\" \"$0\" \"$1\"";
  std::string parts;
  for (int i = 1; i <= 100; ++i) parts += "part " + std::to_string(i) + "\n";
  std::string answer_slowly = "ANSW";
  for (int i = 1; i <= 100; ++i) answer_slowly += "ER part " + std::to_string(i) + "\n";
  const milliseconds limit(1500);
  const Case cases[] = {
      {"client answers and ends", "exec sleep 30", "echo answer", std::nullopt, 0},
      {"client answers and fails", "exec sleep 30", "echo answer; echo failed >&2; exit 3",
       std::nullopt, 3},
      {"client runs on, deadline", "exec sleep 30", "exec sleep 30", Kind::timed_out, 0, limit},
      {"client runs on, cancel", "exec sleep 30", "exec sleep 30", Kind::cancelled},
      {"client ends, descendant writes on", keeps_writing, "echo answer", std::nullopt, 0,
       milliseconds(20'000), "answer\n", true, nullptr, "answer\n"},
      {"client ends, descendant writes every 150 ms for 10 s", writes_for_10_s,
       "head -c 100000 /dev/zero | tr '\\0' a; echo", std::nullopt, 0, milliseconds(6000),
       large_answer, std::nullopt},
      {"client hands the answer to a helper that writes it slowly", writes_the_answer_slowly,
       wait_for_the_start, std::nullopt, 0, milliseconds(20'000), answer_slowly, true, "ANSW"},
      {"client writes the start, its helper the tail in pieces", writes_the_tail,
       "printf 'part 1\\npart 2\\n'; : > \"$f.go\"", std::nullopt, 0, milliseconds(20'000), parts,
       true, "part 1\npart 2\n"},
      {"client ends, descendant writes a byte every 210 to 250 ms", drips_after_client,
       "echo answer", std::nullopt, 0, milliseconds(20'000), "answer\n" + std::string(100, '.'),
       true, "answer\n.", "answer\n"},
      {"client writes the start, its helper the tail in parts 250 to 300 ms apart",
       writes_the_tail_in_slow_parts, "printf 'part 1\\npart 2\\n'", std::nullopt, 0,
       milliseconds(20'000), parts, true, "part 1\npart 2\npart 3\n", "part 1\npart 2\n"},
      // Whatever the drain's end, the deadline holds during it: the client ends at once, and the
      // drain, kept going by the writes, is still on at the deadline.
      {"client ends, descendant writes on, deadline during the drain", keeps_writing, "echo answer",
       Kind::timed_out, 0, milliseconds(300)},
      {"client ends, descendant floods", flood_after_client, fills_the_budget.c_str(),
       Kind::size_limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = *PrivateDirectory::make();
    const auto pid_file = folder.path() / "descendant";
    RunLimits l = limits(c.within);
    bool held = false;
    const fs::path after = pid_file.string() + ".after";
    if (c.client_part) {
      l.watch = [&](std::span<const std::uint8_t> out) {
        if (held || out.size() < std::string_view(c.client_part).size()) return false;
        held = true;
        for (int i = 0; i < 2000 && !fs::exists(after); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return false;
      };
    }
    const auto started = std::chrono::steady_clock::now();
    // The client goes on once the descendant runs in its own session.
    const std::string file = "'" + pid_file.string() + "'";
    const std::string script = "f=" + file + "; setsid sh -c 'echo $$ > \"$0\"; " + c.descendant +
                               "' " + file + " $$ & while [ ! -s " + file +
                               " ]; do sleep 0.01; done; " + c.then;
    auto running = std::async(std::launch::async, [&] { return run(shell(script), {}, l); });
    if (c.kind == Kind::cancelled) {
      wait_until_written(pid_file);  // the descendant runs, and the client with it
      l.cancellation.raise();
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - started;
    const auto got = running.get();
    // The descendant writes its id as it starts, which a loaded machine may put off past a short
    // deadline of the run: wait for the id, not for a time.
    std::string pid;
    for (int i = 0; i < 3000 && pid.empty(); ++i) {
      std::ifstream(pid_file) >> pid;
      if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(pid.empty());
    ::killpg(std::stoi(pid), SIGKILL);  // outside the group: not the runner's to end
    if (c.kind) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), fail(*c.kind).error());
      // Well before the descendant's 30 seconds: the deadline (or the cancel) and a margin.
      if (c.kind == Kind::timed_out) {
        EXPECT_LT(took, c.within + std::chrono::seconds(3));
      }
    } else {
      ASSERT_TRUE(got) << got.error().sentence;
      if (c.cut) {
        EXPECT_EQ(got->cut_short, *c.cut);
      }
      std::string out = text(got->stdout_bytes);
      if (c.at_least) {
        // What was read by the drain's end: the start the client waited for, and then only a
        // part of what the helper goes on writing.
        EXPECT_TRUE(out.starts_with(c.at_least)) << out;
        EXPECT_TRUE(c.answer.starts_with(out)) << out;
        EXPECT_LT(out.size(), c.answer.size());
      } else {
        // The descendant's lines (each one write, so whole) may come before, within or after
        // the answer; the answer is all there.
        for (auto at = out.find("more\n"); at != std::string::npos; at = out.find("more\n", at))
          out.erase(at, 5);
        EXPECT_EQ(out.size(), c.answer.size());
        EXPECT_TRUE(out == c.answer);
      }
      EXPECT_EQ(text(got->stderr_bytes), c.status == 0 ? "" : "failed\n");
      EXPECT_EQ(got->succeeded(), c.status == 0);
      EXPECT_EQ(WEXITSTATUS(got->status), c.status);
    }
  }
}

// Run folders a crash left behind go at the next start; one a live run holds, and anything that
// is not a real run folder, stay.
TEST(ClientRunner, LeftoverFoldersGoAtTheNextStart) {
  std::string folder_template = (fs::temp_directory_path() / "runner-leftovers-XXXXXX").string();
  const fs::path tmp = ::mkdtemp(folder_template.data());
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string name = "orvex-personal-ai-8c6f3f2e-8e55-4c41-9d3e-3f1f5d0c2a71";
  fs::create_directories(tmp / name / "sub");
  std::ofstream(tmp / name / "sub" / "prompt") << "redacted payload";
  fs::create_directory(tmp / "target");
  fs::create_directory_symlink(tmp / "target",
                               tmp / "orvex-personal-ai-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9");
  std::ofstream(tmp / "orvex-personal-ai-11111111-2222-4333-8444-555555555555") << "a file";
  fs::create_directory(tmp / "orvex-personal-ai-not-a-uuid");
  {
    auto live = PrivateDirectory::make();
    ASSERT_TRUE(live);
    EXPECT_EQ(remove_leftover_folders(), 1u);
    EXPECT_FALSE(fs::exists(tmp / name));
    EXPECT_TRUE(fs::is_directory(live->path()));
    EXPECT_TRUE(fs::is_symlink(tmp / "orvex-personal-ai-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"));
    EXPECT_TRUE(fs::is_directory(tmp / "target"));
    EXPECT_TRUE(
        fs::is_regular_file(tmp / "orvex-personal-ai-11111111-2222-4333-8444-555555555555"));
    EXPECT_TRUE(fs::is_directory(tmp / "orvex-personal-ai-not-a-uuid"));
  }
  EXPECT_EQ(remove_leftover_folders(), 0u);  // the dropped one removed itself
  if (saved)
    ::setenv("TMPDIR", previous.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

TEST(ClientRunner, WatchEndsTheRunEarly) {
  RunLimits l = limits();
  l.watch = [](std::span<const std::uint8_t> out) {
    return std::string_view(reinterpret_cast<const char*>(out.data()), out.size()).find("stop") !=
           std::string_view::npos;
  };
  auto watched = run(shell("echo go; echo stop; exec sleep 60"), {}, l);
  EXPECT_EQ(watched.error(), fail(Kind::client).error());
}

// Many runs leave no descriptor, thread, child or folder behind.
TEST(ClientRunner, NothingLeaksOverManyRuns) {
  // A temporary folder of its own, so folders of runs elsewhere do not count.
  std::string folder_template = (fs::temp_directory_path() / "runner-leaks-XXXXXX").string();
  const fs::path tmp = ::mkdtemp(folder_template.data());
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::size_t fds = count_entries("/proc/self/fd");
  [[maybe_unused]] const std::size_t threads = count_entries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) {
    auto folder = *PrivateDirectory::make();
    ASSERT_EQ(folder.path().parent_path(), tmp);
    auto output = run({.program = "/bin/true", .args = {}, .env = {}, .cwd = folder.path()},
                      core::SecretBytes{'x'}, limits());
    ASSERT_TRUE(output) << i;
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer starts a background thread of its own mid-run
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
#endif
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(count_entries(tmp.c_str()), 0U);
  if (saved)
    ::setenv("TMPDIR", previous.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace personal_ai::cli
