/*
 * Runs one fixed-profile command as a child process and turns its output and its end into a
 * journaled result. execute_observed checks the request and the executable's digest, has the
 * command run, judges its stdout and records the finish. run_process_port drives the child: it
 * journals the boundary, spawns, journals the start, then loops over draining the pipes, checking
 * the stop conditions and polling the child. The cancel flag and the generation counter are shared
 * with the caller and read again on each pass, so a change to either ends a running command. The
 * order boundary, start, finish matters, because the journal must show that a launch was possible
 * before one happens.
 */
#include "commands/terminal_command_process.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "core/json.h"
#include "core/sha256.h"
#include "platform/child_process.h"
#include "policy/canonical.h"

namespace terminal_command_process {
namespace {

namespace model = orvex_terminal_policy::model;
namespace canonical = orvex_terminal_policy::canonical;
using platform::child_process::Child;

constexpr std::size_t kDrainBuffer = 4096;
// A cancel, a new generation or a passed deadline wakes no descriptor, so this caps how long poll
// can sleep before the loop checks them again.
constexpr int kPassWaitMs = 5;

// The real wall clock in whole seconds; the launch check compares against it plus the offset.
std::int64_t real_unix_seconds() {
  // With an injected clock at 1,000 and this one at 1,700, the launch check gets an offset of
  // -700, which turns real time back into the injected 1,000.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// One output pipe with its capture.
struct Pipe {
  core::UniqueFd fd;
  std::string capture;
  // Set once read returns 0; from then on drain and wait_pass both skip the pipe.
  bool eof = false;
};

enum class Drain { kept, exceeded };

// Reads what the pipe has now, against the shared budget.
core::Result<Drain> drain(Pipe& pipe, std::uint64_t& budget) {
  // Loops until the pipe is empty, ended or over budget, so it needs a nonblocking descriptor.
  // Bytes beyond the budget are read but dropped.
  if (!pipe.fd || pipe.eof) return Drain::kept;
  char buffer[kDrainBuffer];
  for (;;) {
    const ssize_t n = ::read(pipe.fd.get(), buffer, sizeof buffer);
    if (n == 0) {
      pipe.eof = true;
      return Drain::kept;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Drain::kept;
      return core::fail("Command output could not be observed.");
    }
    const auto got = static_cast<std::uint64_t>(n);
    // Filling the budget exactly is still allowed. With 10 left, a read of 10 is kept whole and
    // leaves 0; one more byte then gives take 0 against got 1, which is exceeded.
    const std::uint64_t take = std::min(got, budget);
    pipe.capture.append(buffer, static_cast<std::size_t>(take));
    budget -= take;
    if (take < got) return Drain::exceeded;
  }
}

// Without O_NONBLOCK, drain would hang in read while the child holds the pipe open and stays
// silent, and no timeout or cancel would be noticed.
core::Status nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return core::fail("Command output control unavailable.");
  }
  return {};
}

// Waits at most one pass interval for output, end of output or the child's end.
void wait_pass(const Pipe& out, const Pipe& err, int pidfd) {
  // Three slots cover both pipes and the pidfd. An ended pipe is left out because poll would
  // report its hangup at once and the loop would spin. The poll result is ignored, since the next
  // pass looks at everything anyway.
  struct pollfd fds[3];
  nfds_t count = 0;
  for (const Pipe* p : {&out, &err}) {
    if (p->fd && !p->eof) fds[count++] = {.fd = p->fd.get(), .events = POLLIN, .revents = 0};
  }
  if (pidfd >= 0) fds[count++] = {.fd = pidfd, .events = POLLIN, .revents = 0};
  (void)::poll(fds, count, kPassWaitMs);
}

// "output_limit", like any code not named here, counts as failed.
Outcome outcome_of(std::string_view code) {
  if (code == "succeeded") return Outcome::succeeded;
  if (code == "cancelled") return Outcome::cancelled;
  if (code == "timed_out" || code == "batch_deadline") return Outcome::timed_out;
  return Outcome::failed;
}

// The output digest covers the canonical metadata, not the raw bytes: both stream digests, both
// sizes and the incomplete flag. A cut-off run therefore digests differently from a full run with
// the same captured bytes. Only the size of stderr is returned, not its text.
core::Result<ProcessResult> result_of(std::string code, std::optional<std::int32_t> exit_code,
                                      const Pipe& out, const Pipe& err) {
  const bool incomplete = code == "output_limit" || code == "cancelled" || code == "timed_out" ||
                          code == "batch_deadline";
  core::json::Value metadata = core::json::Value::object();
  metadata["stdout_digest"] = raw_digest(out.capture);
  metadata["stderr_digest"] = raw_digest(err.capture);
  metadata["stdout_bytes"] = static_cast<std::uint64_t>(out.capture.size());
  metadata["stderr_bytes"] = static_cast<std::uint64_t>(err.capture.size());
  metadata["incomplete"] = incomplete;
  auto digest = canonical::digest(metadata);
  if (!digest) return core::fail("Command output metadata invalid.");
  ProcessResult result;
  result.outcome = outcome_of(code);
  result.code = std::move(code);
  result.exit_code = exit_code;
  result.output_digest = std::move(*digest);
  result.standard_output = out.capture;
  result.stderr_bytes = err.capture.size();
  result.incomplete = incomplete;
  return result;
}

}  // namespace

core::Result<std::uint64_t> now(const core::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();
  // Cast to unsigned, -1 would become 18,446,744,073,709,551,615 and lie past every deadline, so a
  // negative time is refused first.
  if (seconds < 0) return core::fail(std::string(kInvalidClock));
  return static_cast<std::uint64_t>(seconds);
}

std::string raw_digest(std::string_view bytes) { return core::sha256_hex(bytes); }

core::Result<ProcessResult> run_process_port(
    ProcessDescription description, JournalPort& journal, std::uint32_t timeout_seconds,
    std::uint32_t output_limit_bytes, std::uint64_t dispatch_deadline, CancelFlag cancel,
    GenerationCounter generation, std::uint64_t expected_generation, terminal_command_broker::BatchHooks* launch,
    const RunOptions& options) {
  core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  // Either signal is enough: the flag being set, or the generation having moved on from the one
  // this work was started for.
  auto stopped = [&] {
    return cancel->load(std::memory_order_acquire) ||
           generation->load(std::memory_order_acquire) != expected_generation;
  };

  // 1–3: nothing is recorded unless the work is still current and inside its window.
  const bool was_stopped = stopped();
  const std::uint64_t entry = QS_TRY(now(clock));
  // The deadline itself is already too late: with a deadline of 100, an entry at 99 goes on and
  // one at 100 is refused.
  if (was_stopped || entry >= dispatch_deadline) {
    return core::fail(std::string(kDispatchRefused));
  }
  const std::uint64_t checked = QS_TRY(now(clock));
  // A refusal from this hook returns before any boundary is written, so neither journal gains an
  // event from this call.
  if (options.before_launch) QS_TRY(options.before_launch(checked));

  // 4: the launch check the child evaluates; the injected clock reaches it as an offset.
  platform::child_process::Spec spec{
      .program = std::move(description.program),
      .args = std::move(description.args),
      .env = std::move(description.env),
      .cwd = std::move(description.cwd),
      .check = platform::child_process::LaunchCheck{
          .cancel = cancel.get(),
          .generation = generation.get(),
          .expected_generation = expected_generation,
          .not_before = options.not_before,
          .deadline = dispatch_deadline,
          .clock_offset = clock.unix_seconds() - real_unix_seconds()}};

  // 5–6: the batch journal records its boundary first and stays locked until the start.
  std::unique_ptr<terminal_command_broker::BatchBoundaryHold> batch_hold;
  std::optional<std::uint64_t> batch_deadline;
  if (launch) {
    // A batch launch without a binding is refused before either boundary is recorded.
    if (!options.batch_binding) return core::fail(std::string(kDispatchRefused));
    const std::uint64_t at = QS_TRY(now(clock));
    std::optional<std::string_view> consumption_id;
    if (options.batch_consumption_id) consumption_id = *options.batch_consumption_id;
    batch_hold = QS_TRY(launch->boundary(*options.batch_binding, consumption_id, at));
    batch_deadline = batch_hold->deadline();
  }

  // 7: a launch can only follow a durable boundary.
  QS_TRY(journal.record_dispatch_boundary(QS_TRY(now(clock))));

  // 8
  auto spawned = platform::child_process::spawn(spec);
  // The boundary is already durable, so a failed spawn must still be closed with a finish, without
  // exit code or digest. This is the one finish written here; after a successful start it is left
  // to the caller.
  if (!spawned) {
    const Outcome outcome = stopped() ? Outcome::cancelled : Outcome::failed;
    batch_hold.reset();
    const std::uint64_t at = QS_TRY(now(clock));
    QS_TRY(journal.finish(outcome, std::nullopt, std::nullopt, at));
    return core::fail(std::string(kDidNotStart));
  }
  Child child = std::move(*spawned);

  // 9–10: a failure here drops `child`, which kills and reaps it.
  QS_TRY(journal.record_started(static_cast<std::uint32_t>(child.pid()), QS_TRY(now(clock))));
  if (batch_hold) {
    const std::uint64_t started_at = QS_TRY(now(clock));
    QS_TRY(batch_hold->started(static_cast<std::uint32_t>(child.pid()), started_at));
    batch_hold.reset();
  }

  // 11
  Pipe out{.fd = child.take_stdout()};
  Pipe err{.fd = child.take_stderr()};
  if (!out.fd || !err.fd) return core::fail("Command output unavailable.");
  QS_TRY(nonblocking(out.fd.get()));
  QS_TRY(nonblocking(err.fd.get()));

  // 12: one pass drains, judges and looks at the child; later checks override earlier ones.
  const core::Instant started = clock.now();
  // Both streams draw on one budget: with a limit of 100, 70 bytes of stdout leave 30 for stderr.
  std::uint64_t budget = output_limit_bytes;
  for (;;) {
    // Each check below overwrites the one before, so for a child still running the batch deadline
    // wins over the timeout, the timeout over cancel, and cancel over the output limit.
    std::optional<std::string> reason;
    if (QS_TRY(drain(out, budget)) == Drain::exceeded ||
        QS_TRY(drain(err, budget)) == Drain::exceeded) {
      reason = "output_limit";
    }
    if (stopped()) reason = "cancelled";
    const auto elapsed = clock.now() - started;
    if (elapsed >= std::chrono::seconds(timeout_seconds)) reason = "timed_out";
    if (batch_deadline) {
      const auto at = now(clock);
      // A clock that cannot be read counts as a passed deadline.
      if (!at || *at >= *batch_deadline) reason = "batch_deadline";
    }

    auto state = child.try_wait();
    if (!state) return core::fail("Command outcome could not be observed.");
    if (*state) {
      // 13: the child has ended; what it still left in the pipes counts.
      const auto& ended = **state;
      const std::optional<std::int32_t> exit_code =
          ended.code ? std::optional<std::int32_t>(*ended.code) : std::nullopt;
      // The child may have written between this pass's drain and its end, so both pipes are read
      // once more. Going over the limit here outranks any reason already set, and a set reason
      // outranks the exit code: a child that exits 0 after a cancel is still "cancelled".
      bool exceeded = QS_TRY(drain(out, budget)) == Drain::exceeded;
      if (!exceeded) exceeded = QS_TRY(drain(err, budget)) == Drain::exceeded;
      std::string code;
      if (exceeded) {
        code = "output_limit";
      } else if (reason) {
        code = *reason;
      } else {
        // A child that ended without an exit code compares unequal to 0 and so counts as failed.
        code = exit_code == 0 ? "succeeded" : "failed";
      }
      return result_of(std::move(code), exit_code, out, err);
    }
    if (reason) {
      // The child must be stopped before a result is returned. The result holds what was captured
      // so far and no exit code.
      if (!child.stop()) return core::fail("Command cleanup could not be observed.");
      return result_of(std::move(*reason), std::nullopt, out, err);
    }
    wait_pass(out, err, child.pidfd());
  }
}

// Compares the whole of stdout, so even an extra newline turns a success into a failure. Only an
// exact match is copied to public_output; the exit code and output digest stay as they were.
void judge(ProcessResult& result, std::string_view literal) {
  if (result.code != "succeeded") return;
  if (result.standard_output == literal) {
    result.public_output = std::string(literal);
  } else {
    result.code = "unexpected_public_output";
    result.outcome = Outcome::failed;
  }
}

core::Status check_profile(const model::Request& request) {
  const model::CommandOperation* op = request.operation.command();
  if (op == nullptr) return core::fail(std::string(kUnsupported));
  const auto& a = op->adapter;
  // The size test comes first so that argv[1] is read only when it exists.
  const bool literal =
      op->argv.size() == 2 &&
      std::find(std::begin(kLiterals), std::end(kLiterals), op->argv[1]) != std::end(kLiterals);
  // Everything must match exactly: one environment variable, no config, no credential, closed
  // stdin, and a timeout and output limit from 1 up to their maximum. Zero is refused for both.
  const bool exact =
      a.id == kCapability && a.executable == kExecutable && a.cwd == "/" &&
      a.environment == std::map<std::string, std::string>{{"LC_ALL", "C"}} &&
      a.config_mode == "none" && a.config_path.empty() && a.config_digest == raw_digest("") &&
      !a.credential_handle && op->standard_input.mode == model::Stdin::Mode::closed &&
      op->argv.size() == 2 && op->argv[0] == "%s" && literal && op->timeout_seconds >= 1 &&
      op->timeout_seconds <= kMaxTimeoutSeconds && op->output_limit_bytes >= 1 &&
      op->output_limit_bytes <= kMaxOutputLimitBytes;
  if (!exact) return core::fail(std::string(kProfileChanged));
  return {};
}

// Takes the journal by value, so its lock is held for the whole run and released when this
// returns.
core::Result<ProcessResult> execute_observed(terminal_command_journal::Journal journal,
                                             model::Request request,
                                             std::uint64_t dispatch_deadline, CancelFlag cancel,
                                             GenerationCounter generation,
                                             std::uint64_t expected_generation,
                                             terminal_command_broker::BatchHooks* launch, const ExecuteOptions& options) {
  QS_TRY(check_profile(request));
  const model::CommandOperation& op = *request.operation.command();
  // The executable is inspected again at run time, and its digest must equal the one named in the
  // request.
  const std::string digest = QS_TRY(terminal_proposal::inspect_executable(options.inspection));
  if (digest != op.adapter.executable_digest) return core::fail(std::string(kProfileChanged));

  ProcessDescription description{.program = std::string(kExecutable),
                                 .args = {op.argv[0], op.argv[1]},
                                 .cwd = "/",
                                 .env = {{"LC_ALL", "C"}}};
  RunOptions run = options.run;
  run.not_before = 0;
  if (launch) {
    run.batch_binding = journal.state().binding;
    const auto& events = journal.state().events;
    // The consumption id is taken from the newest event, so the journal should arrive here with
    // its consumption as the last thing recorded.
    if (!events.empty() && events.back().data.consumption)
      run.batch_consumption_id = events.back().data.consumption->consumption_id;
  }
  auto result = QS_TRY(run_process(std::move(description), journal, op.timeout_seconds,
                                   op.output_limit_bytes, dispatch_deadline, std::move(cancel),
                                   std::move(generation), expected_generation, launch, run));
  // Judged before the finish is written, so the journal records unexpected output as failed even
  // when the child exited 0.
  judge(result, op.argv[1]);
  core::Clock& clock = run.clock ? *run.clock : core::system_clock();
  const std::uint64_t at = QS_TRY(now(clock));
  QS_TRY(journal.finish(result.outcome, result.exit_code, result.output_digest, at));
  return result;
}

}  // namespace terminal_command_process
