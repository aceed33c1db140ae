// The runner against real children: /usr/bin/printf, /bin/sh scripts that flood, sleep, ignore
// SIGTERM and fork grandchildren, and an in-memory dispatch journal that records what the
// runner asked of it (and can fail or act at each step).
#include "commands/terminal_command_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands/terminal_command_journal.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace p = terminal_command_process;
namespace j = terminal_command_journal;
namespace model = orvex_terminal_policy::model;
using journal_fixture::hex64;
using p::Outcome;

// Meets the DispatchJournal concept by shape alone, as the static_assert below confirms. Tests set
// a hook to act at an exact point of the launch, or a fail_ text to make that step return an
// error.
struct MemoryJournal {
  std::vector<std::string> events;
  std::optional<Outcome> outcome;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> digest;
  std::uint32_t pid = 0;
  std::function<void()> on_boundary;
  std::function<void(std::uint32_t)> on_started;
  std::optional<std::string> fail_boundary, fail_started;

  // A set failure returns before the event is stored and the hook runs, so a refused boundary
  // leaves no trace in `events`.
  core::Status record_dispatch_boundary(std::uint64_t) {
    if (fail_boundary) return core::fail(*fail_boundary);
    events.push_back("boundary");
    if (on_boundary) on_boundary();
    return {};
  }
  // The pid is kept and the hook run before the failure is returned, because the child already
  // exists at this point and a test must be able to check what became of it.
  core::Status record_started(std::uint32_t process_id, std::uint64_t) {
    pid = process_id;
    if (on_started) on_started(process_id);
    if (fail_started) return core::fail(*fail_started);
    events.push_back("started");
    return {};
  }
  // run_process calls this itself when a launch fails after the boundary. After a run that did
  // start, the tests see no "finished" event; the caller writes it.
  core::Status finish(Outcome o, std::optional<std::int32_t> code, std::optional<std::string> d,
                      std::uint64_t) {
    events.push_back("finished");
    outcome = o;
    exit_code = code;
    digest = std::move(d);
    return {};
  }
};
static_assert(p::DispatchJournal<MemoryJournal>);

std::uint64_t unix_now() { return *p::now(); }

// The generation starts at 7, the value that run() and the direct calls expect, so any other value
// looks like a change of account. Copies share the same flags through the shared pointers.
struct Handles {
  p::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(7);
};

p::ProcessDescription sh(std::string script) {
  return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .cwd = "/", .env = {}};
}
// The format "%s" adds no newline, so the output is exactly the literal: 13 bytes for "Orvex
// Ruvidir".
p::ProcessDescription printf_literal(std::string literal) {
  return {.program = "/usr/bin/printf",
          .args = {"%s", std::move(literal)},
          .cwd = "/",
          .env = {{"LC_ALL", "C"}}};
}

// The dispatch deadline lies ten minutes ahead, so it cannot interfere with tests of timeout,
// limit or cancel. Tests of the deadline itself call p::run_process directly.
core::Result<p::ProcessResult> run(p::ProcessDescription d, MemoryJournal& journal,
                                   std::uint32_t timeout, std::uint32_t limit, Handles& h,
                                   const p::RunOptions& options = {}) {
  return p::run_process(std::move(d), journal, timeout, limit, unix_now() + 600, h.cancel,
                        h.generation, 7, nullptr, options);
}

// A process that is gone or a zombie waiting for its reaper.
bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The command name stands in parentheses and may contain spaces or parentheses itself, so the
  // search runs from the end. The state letter follows two characters after the last one, as in ")
  // Z".
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z';
}

// Waits up to 200 times 10 ms, about two seconds. A grandchild is not reaped by the runner, so its
// end may become visible a little after the runner has returned.
bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Builds the digest separately from the runner: raw digests and byte counts of both streams plus
// the incomplete flag. Because of that flag, cut output does not share a digest with complete
// output of the same bytes.
std::string expected_digest(std::string_view out, std::string_view err, bool incomplete) {
  core::json::Value m = core::json::Value::object();
  m["stdout_digest"] = p::raw_digest(out);
  m["stderr_digest"] = p::raw_digest(err);
  m["stdout_bytes"] = out.size();
  m["stderr_bytes"] = err.size();
  m["incomplete"] = incomplete;
  return *orvex_terminal_policy::canonical::digest(m);
}

TEST(ProcessRunner, OutputBudgetIsSharedByBothPipes) {
  // `total` counts the bytes kept from both pipes. With a limit of 13, seven bytes on stdout and
  // seven on stderr make 14, so six of the second stream are kept and the run fails; seven and six
  // fit exactly.
  struct Case {
    const char* name;
    p::ProcessDescription description;
    std::uint32_t limit;
    const char* code;
    Outcome outcome;
    std::size_t stdout_bytes;
    std::uint64_t total;
  } cases[] = {
      {"literal at the budget", printf_literal("Orvex Ruvidir"), 13, "succeeded",
       Outcome::succeeded, 13, 13},
      {"literal one over", printf_literal("Orvex Ruvidir"), 12, "output_limit", Outcome::failed,
       12, 12},
      {"both pipes", sh("printf abcdefg; printf hijklmn >&2"), 13, "output_limit",
       Outcome::failed, 7, 13},
      {"both pipes within", sh("printf abcdefg; printf hijklm >&2"), 13, "succeeded",
       Outcome::succeeded, 7, 13},
      {"a failing exit", sh("printf x; exit 3"), 13, "failed", Outcome::failed, 1, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryJournal journal;
    Handles h;
    auto result = run(c.description, journal, 5, c.limit, h);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, c.code);
    EXPECT_EQ(result->outcome, c.outcome);
    EXPECT_EQ(result->standard_output.size(), c.stdout_bytes);
    EXPECT_EQ(result->standard_output.size() + result->stderr_bytes, c.total);
    // A non-zero exit is a failure with complete output; in this table just the exceeded limit
    // marks the output as incomplete.
    EXPECT_EQ(result->incomplete, std::string_view(c.code) == "output_limit");
    // A run that started leaves the finish to the caller, so two events are expected even for a
    // failed run.
    EXPECT_EQ(journal.events, (std::vector<std::string>{"boundary", "started"}));
  }
  MemoryJournal journal;
  Handles h;
  auto exact = run(printf_literal("Orvex Ruvidir"), journal, 5, 13, h);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->exit_code, 0);
  EXPECT_EQ(exact->output_digest, expected_digest("Orvex Ruvidir", "", false));
  auto over = run(printf_literal("Orvex Ruvidir"), journal, 5, 12, h);
  ASSERT_TRUE(over);
  // The digest covers the twelve bytes that were kept, not the thirteen that were printed.
  EXPECT_EQ(over->output_digest, expected_digest("Orvex Ruvidi", "", true));
}

// Far more than a pipe holds, so the runner has to read while the child is still writing or the
// child would block. Exactly one mebibyte fits the limit and succeeds; two mebibytes are cut, and
// the same first 1048576 bytes are kept.
TEST(ProcessRunner, MebibyteFlood) {
  for (const auto& [script, code] :
       {std::pair{"head -c 1048576 /dev/zero", "succeeded"},
        std::pair{"head -c 2097152 /dev/zero", "output_limit"}}) {
    SCOPED_TRACE(script);
    MemoryJournal journal;
    Handles h;
    auto result = run(sh(script), journal, 30, 1'048'576, h);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, code);
    EXPECT_EQ(result->standard_output, std::string(1'048'576, '\0'));
  }
}

TEST(ProcessRunner, TimeoutKillsTheWholeGroupEvenWhatIgnoresSigterm) {
  MemoryJournal journal;
  Handles h;
  // An ignored signal stays ignored across exec, so both sleeps survive SIGTERM and must be ended
  // by SIGKILL. The subshell execs its sleep and keeps its pid, so $! names the very process that
  // has to disappear.
  auto result = run(sh("trap '' TERM; (trap '' TERM; exec sleep 30) & echo $!; exec sleep 30"),
                    journal, 1, 1024, h);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, "timed_out");
  EXPECT_EQ(result->outcome, Outcome::timed_out);
  // The child died from a signal, so there is no exit code to report.
  EXPECT_FALSE(result->exit_code);
  EXPECT_TRUE(result->incomplete);
  const pid_t grandchild = std::stoi(result->standard_output);
  // The grandchild gets a grace period because another process reaps it, while the direct child
  // must already be gone when the runner returns.
  EXPECT_TRUE(eventually_gone(grandchild));
  EXPECT_TRUE(gone(static_cast<pid_t>(journal.pid)));
}

TEST(ProcessRunner, CancelOrSignOutMidRun) {
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "cancel");
    MemoryJournal journal;
    Handles h;
    // The thread captures the handles by value, so the shared flags stay alive although it is
    // detached and may outlast this loop pass. The 200 ms delay gives the shell time to print
    // first.
    journal.on_started = [&](std::uint32_t) {
      std::thread([h, sign_out] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (sign_out) {
          // Raises the generation from 7 to 8, which the runner must treat like a cancel while the
          // child is running.
          h.generation->fetch_add(1, std::memory_order_release);
        } else {
          h.cancel->store(true, std::memory_order_release);
        }
      }).detach();
    };
    // The timeout of 60 seconds is longer than the sleep of 30, so neither can be what ends the
    // run as cancelled.
    auto result = run(sh("printf before; exec sleep 30"), journal, 60, 1024, h);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "cancelled");
    EXPECT_EQ(result->outcome, Outcome::cancelled);
    EXPECT_FALSE(result->exit_code);
    // Output read before the cancel is kept in the result.
    EXPECT_EQ(result->standard_output, "before");
    EXPECT_TRUE(gone(static_cast<pid_t>(journal.pid)));
  }
}

TEST(ProcessRunner, CancelAfterTheBoundaryIsRefusedInsideTheChild) {
  MemoryJournal journal;
  Handles h;
  // Raised after the checks at entry have passed and the boundary is recorded, so the refusal has
  // to come from a later check, before the program runs.
  journal.on_boundary = [&] { h.cancel->store(true, std::memory_order_release); };
  auto result = run(printf_literal("Orvex Ruvidir"), journal, 5, 64, h);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), p::kDidNotStart);
  // A recorded boundary must not stay open: the runner finishes the journal itself, without a
  // "started" event, an exit code or a digest, since no program ran.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"boundary", "finished"}));
  EXPECT_EQ(journal.outcome, Outcome::cancelled);
  EXPECT_FALSE(journal.exit_code);
  EXPECT_FALSE(journal.digest);

  // A launch that fails for another reason is finished as failed.
  MemoryJournal missing;
  Handles fresh;
  // The cancel flag is down this time, so the same error text goes with a failed outcome instead
  // of a cancelled one.
  auto failed = run({.program = "/nonexistent/program", .args = {}, .cwd = "/", .env = {}},
                    missing, 5, 64, fresh);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), p::kDidNotStart);
  EXPECT_EQ(missing.outcome, Outcome::failed);
}

TEST(ProcessRunner, RefusalsAtEntryRecordNothing) {
  // Read once, so that the deadlines in the table are measured from the same second.
  const std::uint64_t now = unix_now();
  // Each row breaks one condition and leaves the others valid. A deadline equal to the current
  // second is refused too, so it has to lie strictly in the future.
  struct Case {
    const char* name;
    bool cancel;
    std::uint64_t generation;
    std::uint64_t deadline;
  } cases[] = {
      {"deadline is this second", false, 7, now},
      {"deadline passed", false, 7, now - 1},
      {"cancelled", true, 7, now + 60},
      {"other account", false, 8, now + 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryJournal journal;
    Handles h;
    h.cancel->store(c.cancel);
    h.generation->store(c.generation);
    auto result = p::run_process(printf_literal("ORVEX_REVIEW_OK"), journal, 5, 64, c.deadline,
                                 h.cancel, h.generation, 7, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), p::kDispatchRefused);
    // The refusal comes before the boundary, so the journal does not show a dispatch that was
    // never tried.
    EXPECT_TRUE(journal.events.empty());
  }
}

TEST(ProcessRunner, JournalFailuresStopTheLaunchOrKillTheChild) {
  MemoryJournal boundary;
  // The boundary must be stored before a process may exist. If that fails, record_started is not
  // reached and the pid stays 0.
  boundary.fail_boundary = "Command journal unavailable.";
  Handles h;
  auto refused = run(sh("exec sleep 30"), boundary, 5, 64, h);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command journal unavailable.");
  EXPECT_EQ(boundary.pid, 0u);

  MemoryJournal started;
  // Here the child exists but its start cannot be stored. The runner must kill it and return the
  // journal's error, or a process would run that the journal does not know of.
  started.fail_started = "Command journal commit failed.";
  auto killed = run(sh("exec sleep 30"), started, 5, 64, h);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error(), "Command journal commit failed.");
  ASSERT_NE(started.pid, 0u);
  // Checked without waiting: the child has to be dead and reaped by the time the error comes back,
  // although its sleep had 30 seconds to go.
  EXPECT_TRUE(gone(static_cast<pid_t>(started.pid)));
}

// A monotonic clock that has moved two seconds on every reading after the first.
class JumpingClock final : public core::Clock {
 public:
  core::Instant now() const override {
    // The first reading adds nothing, the second two seconds, the third four. A timeout of one
    // second is therefore over at the second reading, without any real waiting.
    return core::system_clock().now() + std::chrono::seconds(2 * reads_++);
  }
  core::WallTime wall_now() const override { return core::system_clock().wall_now(); }
  void sleep_until(core::Instant) override {}
  void wait_once_until(std::unique_lock<std::mutex>&, std::condition_variable&,
                       core::Instant) override {}
  core::Wakeup alarm_at(core::Instant, std::function<void()>) override { return {}; }

 private:
  // Mutable because now() is const and still has to count its calls.
  mutable int reads_ = 0;
};

TEST(ProcessRunner, ExitAndTimeoutInOnePassKeepTheExitCode) {
  MemoryJournal journal;
  Handles h;
  // The child has ended (not yet reaped) before supervision starts.
  journal.on_started = [](std::uint32_t pid) {
    // WNOWAIT waits for the exit but leaves the child unreaped, so the runner can still collect
    // its status. Without it the exit code 3 would be lost.
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
  };
  JumpingClock clock;
  auto result = run(sh("exit 3"), journal, 1, 64, h, {.clock = &clock});
  ASSERT_TRUE(result) << result.error();
  // The child's exit and the expired timeout are seen together. The timeout decides the code and
  // outcome, and the exit code is kept beside them.
  EXPECT_EQ(result->code, "timed_out");
  EXPECT_EQ(result->outcome, Outcome::timed_out);
  EXPECT_EQ(result->exit_code, 3);
}

TEST(ProcessRunner, GrandchildHoldingThePipesDoesNotHoldTheRunner) {
  MemoryJournal journal;
  Handles h;
  // The shell closes stderr, starts a sleep that inherits stdout, prints its pid and exits. The
  // write end of stdout stays open for 30 seconds, so a runner that waited for end of file would
  // hang; it has to stop once the child itself has ended.
  auto result = run(sh("exec 2>&-; (exec sleep 30) & echo $!; exit 0"), journal, 60, 1024, h);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, "succeeded");
  // The runner reported success with the grandchild still alive, so the test ends it by pid to
  // leave no sleep behind.
  const pid_t grandchild = std::stoi(result->standard_output);
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessRunner, ChildSeesOnlyItsOwnDescriptorsEnvironmentSessionAndDefaultSignals) {
  // Things of this process that must not reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec on purpose
  ASSERT_GE(leaked, 0);
  ::signal(SIGPIPE, SIG_IGN);
  // A forked child inherits the blocked mask and the ignored SIGPIPE, and both survive exec. They
  // are set here so that the zero masks checked at the end prove a reset.
  sigset_t block, previous;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &previous);

  MemoryJournal journal;
  Handles h;
  std::vector<std::string> fds;
  std::string environ, stat, status, cwd;
  // Runs while the child is alive, which is the time to read its /proc entries; a reaped child
  // would have none left.
  journal.on_started = [&](std::uint32_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    auto slurp = [](const std::string& path) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    // The new program's environment is in place a moment after the launcher resumes.
    for (int i = 0; i < 500 && environ.empty(); ++i) {
      environ = slurp(proc + "/environ");
      if (environ.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The dynamic loader holds a descriptor for a moment while it maps the libraries; an
    // inherited descriptor would stay for good.
    for (int i = 0; i < 500; ++i) {
      // The list is rebuilt on each pass, so a descriptor that was open for a moment drops out.
      // The wait is bounded to about one second, after which a lasting extra descriptor fails the
      // comparison below.
      fds.clear();
      for (const auto& e : std::filesystem::directory_iterator(proc + "/fd")) {
        fds.push_back(e.path().filename());
      }
      if (fds.size() <= 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    stat = slurp(proc + "/stat");
    status = slurp(proc + "/status");
    cwd = std::filesystem::read_symlink(proc + "/cwd");
    // All has been read, so the cancel ends the 30-second sleep instead of waiting for the
    // timeout.
    h.cancel->store(true);
  };
  auto result = p::run_process(
      p::ProcessDescription{
          .program = "/bin/sleep", .args = {"30"}, .cwd = "/", .env = {{"LC_ALL", "C"}}},
      journal, 5, 64, unix_now() + 60, h.cancel, h.generation, 7, nullptr);
  // The mask is restored before the first assertion that can leave the test, so later tests do not
  // inherit the blocked signal.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(result) << result.error();

  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  // Entries in environ end with a NUL. It is added as a separate character because a string built
  // from a literal stops at the first one.
  EXPECT_EQ(environ, std::string("LC_ALL=C") + '\0');
  EXPECT_EQ(cwd, "/");
  // pid (comm) state ppid pgrp session: the child leads its own group and session.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0;
  fields >> state >> ppid >> pgrp >> session;
  // A group id equal to the pid lets the runner signal the child and its descendants in that group
  // together.
  EXPECT_EQ(pgrp, static_cast<long>(journal.pid));
  EXPECT_EQ(session, static_cast<long>(journal.pid));
  EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("SigIgn:\t0000000000000000"), std::string::npos) << status;
}

TEST(ProcessRunner, TrailingNewlineIsNotTheLiteral) {
  MemoryJournal journal;
  Handles h;
  // The doubled backslash reaches the shell as \n, which printf turns into a newline, so the
  // output has 14 bytes where the literal has 13.
  auto result = run(sh("printf 'Orvex Ruvidir\\n'"), journal, 5, 64, h);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->code, "succeeded");
  // judge() changes the result in place: an exit code of 0 is not enough, the output must equal
  // the literal byte for byte. On a mismatch the code and outcome are replaced and no public
  // output is set, while `incomplete` stays false because nothing was cut.
  p::judge(*result, "Orvex Ruvidir");
  EXPECT_EQ(result->code, "unexpected_public_output");
  EXPECT_EQ(result->outcome, Outcome::failed);
  EXPECT_FALSE(result->public_output);
  EXPECT_FALSE(result->incomplete);
}

// ---- The capability profile and execute_observed with a real journal ----------------------

model::Request literal_request(std::string literal = "Orvex Ruvidir", std::uint32_t limit = 13) {
  // The default limit of 13 is exactly the length of the default literal, so one byte less is
  // enough to produce output_limit.
  model::CommandOperation op;
  op.adapter = {.id = "printf-literal-v1",
                .executable = "/usr/bin/printf",
                .executable_digest = *terminal_proposal::inspect_executable(),
                .cwd = "/",
                .environment = {{"LC_ALL", "C"}},
                .config_path = "",
                .config_digest = p::raw_digest(""),
                .config_mode = "none",
                .credential_handle = std::nullopt};
  op.argv = {"%s", std::move(literal)};
  op.timeout_seconds = 5;
  op.output_limit_bytes = limit;
  return {.schema_version = 1, .operation = {op}, .prior_digest = std::nullopt};
}

TEST(CommandCapability, ProfileIsAllOrNothing) {
  using Edit = std::function<void(model::CommandOperation&)>;
  // Each row changes at most one field of a request that is accepted as it stands, so a refusal
  // can be traced to that field. The rows at the edges fix the ranges: a timeout up to 300 seconds
  // and a limit up to 1048576 bytes, with 0 refused for both.
  struct Case {
    const char* name;
    Edit edit;
    bool accepted;
  } cases[] = {
      {"as reviewed", [](auto&) {}, true},
      {"second literal", [](auto& o) { o.argv[1] = "ORVEX_REVIEW_READY"; }, true},
      {"third literal", [](auto& o) { o.argv[1] = "ORVEX_REVIEW_OK"; }, true},
      {"uppercase literal", [](auto& o) { o.argv[1] = "ORVEX RUVIDIR"; }, false},
      {"literal with newline", [](auto& o) { o.argv[1] = "Orvex Ruvidir\n"; }, false},
      {"second variable", [](auto& o) { o.adapter.environment["LANG"] = "C"; }, false},
      {"C.UTF-8", [](auto& o) { o.adapter.environment["LC_ALL"] = "C.UTF-8"; }, false},
      {"cwd /tmp", [](auto& o) { o.adapter.cwd = "/tmp"; }, false},
      {"other id", [](auto& o) { o.adapter.id = "kubectl-static-v1"; }, false},
      {"other executable", [](auto& o) { o.adapter.executable = "/bin/printf"; }, false},
      {"config mode", [](auto& o) { o.adapter.config_mode = "file"; }, false},
      {"config path", [](auto& o) { o.adapter.config_path = "/etc/x"; }, false},
      {"config digest", [](auto& o) { o.adapter.config_digest = hex64('0'); }, false},
      {"credential", [](auto& o) { o.adapter.credential_handle = "h"; }, false},
      {"bounded stdin", [](auto& o) { o.standard_input = model::Stdin::bounded(hex64('1'), 1); },
       false},
      {"three arguments", [](auto& o) { o.argv.push_back("x"); }, false},
      {"other format", [](auto& o) { o.argv[0] = "%b"; }, false},
      {"timeout 0", [](auto& o) { o.timeout_seconds = 0; }, false},
      {"timeout 301", [](auto& o) { o.timeout_seconds = 301; }, false},
      {"timeout 300", [](auto& o) { o.timeout_seconds = 300; }, true},
      {"limit 0", [](auto& o) { o.output_limit_bytes = 0; }, false},
      {"limit 1048577", [](auto& o) { o.output_limit_bytes = 1'048'577; }, false},
      {"limit 1048576", [](auto& o) { o.output_limit_bytes = 1'048'576; }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = literal_request();
    // The reference from std::get lets the edit change the operation inside the request itself.
    c.edit(std::get<model::CommandOperation>(request.operation.variant));
    auto status = p::check_profile(request);
    if (c.accepted) {
      EXPECT_TRUE(status) << status.error();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), p::kProfileChanged);
    }
  }
  // A different kind of operation has its own error, so a caller can tell it from a command whose
  // profile no longer matches.
  model::Request provider{.schema_version = 1,
                          .operation = {model::ProviderOperation{}},
                          .prior_digest = std::nullopt};
  EXPECT_EQ(p::check_profile(provider).error(), p::kUnsupported);
}

// Prepares a journal on disk up to the recorded consumption, the state from which a dispatch may
// start. The folder belongs to the fixture, so it can still be read after the journal object has
// been handed over.
struct ConsumedJournal {
  test_support::TempDir tmp;
  std::string folder = tmp / "journal";
  // A consumption's dispatch window is at most 15 seconds.
  std::uint64_t deadline = unix_now() + 10;

  j::Journal open() {
    // One reading serves the opening and both consumption steps, so their times agree even if the
    // second changes in between.
    const std::uint64_t now = unix_now();
    auto journal = j::Journal::open_context(folder, journal_fixture::binding(now - 10),
                                            std::nullopt, now);
    EXPECT_TRUE(journal) << journal.error();
    EXPECT_TRUE(journal->begin_consumption(journal_fixture::kRequestId, hex64('9'), now));
    EXPECT_TRUE(journal->record_consumption(
        {.request_id = journal_fixture::kRequestId,
         .request_digest = hex64('9'),
         .consumption_id = journal_fixture::kConsumptionId,
         .receipt_digest = hex64('8'),
         .dispatch_deadline = deadline},
        now));
    return std::move(*journal);
  }
};

TEST(CommandCapability, ExecuteObservedRunsTheLiteralAndFinishesTheJournal) {
  struct Case {
    std::uint32_t limit;
    const char* code;
    j::Outcome outcome;
  } cases[] = {{13, "succeeded", j::Outcome::succeeded}, {12, "output_limit", j::Outcome::failed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    ConsumedJournal fixture;
    Handles h;
    // The runner takes over the opened journal, so the test checks the outcome by reading the
    // state back from the folder.
    auto result = p::execute_observed(fixture.open(), literal_request("Orvex Ruvidir", c.limit),
                                      fixture.deadline, h.cancel, h.generation, 7, nullptr);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, c.code);
    // The public output appears when the whole literal was printed; a run cut at 12 bytes has
    // none.
    EXPECT_EQ(result->public_output.has_value(), c.limit == 13);
    auto state = j::read_state(fixture.folder);
    ASSERT_TRUE(state) << state.error();
    // Unlike run_process with the in-memory journal, execute_observed writes the finish itself,
    // with the digest that it also returns.
    const auto& last = state->events.back().data;
    EXPECT_EQ(last.phase, j::Phase::finished);
    EXPECT_EQ(last.outcome, c.outcome);
    EXPECT_EQ(last.output_digest, result->output_digest);
    EXPECT_EQ(state->events[state->events.size() - 2].data.phase, j::Phase::started);
  }

  // A changed executable digest launches nothing and leaves the journal at the consumption.
  ConsumedJournal fixture;
  Handles h;
  auto request = literal_request();
  // Stands for an executable that changed after the request was made: the digest no longer matches
  // the installed file.
  std::get<model::CommandOperation>(request.operation.variant).adapter.executable_digest =
      hex64('0');
  auto refused = p::execute_observed(fixture.open(), request, fixture.deadline, h.cancel,
                                     h.generation, 7, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), p::kProfileChanged);
  // The profile is checked before the boundary is written, so the last event is still the
  // consumption.
  EXPECT_EQ(j::read_state(fixture.folder)->events.back().data.phase, j::Phase::consumed);
}

}  // namespace
