// Supervised runs of the official command-line clients. Every run happens inside a private run
// folder, under one byte budget over everything that goes in and comes out (2 MiB), one
// deadline, the owner's cancellation and the caller's freshness check, polled every 20 ms.
// Whatever happens, the child's whole process group is killed and the child reaped before the
// run returns, and every captured byte lives in a zeroing buffer.
//
//   auto folder = QS_TRY(cli::PrivateDirectory::make());
//   cli::Command command{.program = codex, .args = {"--version"}, .env = {...},
//                        .cwd = folder.path()};
//   auto output = QS_TRY(cli::run(command, {}, cancellation, deadline, fresh));
//
// The child is started with posix_spawn as the leader of a new process group, with only its
// three pipes open (every descriptor of this process is close-on-exec) and default signal
// handling. Its end is observed without reaping it (waitid with WNOWAIT), so its group id cannot
// be reused before the group is killed; only then is it reaped. Its output is then what reaches
// the pipes until each has been quiet for a moment (kQuiet), at most for kDrain after the reap,
// not what comes until end-of-file: a descendant that left the group may hold them open, and
// write to them, for ever. When the read of standard output ends short of end-of-file after bytes
// that were written once the client had ended, the output says so (Output::cut_short): whoever
// wrote them still holds the pipe and may not be done, so the answer may be incomplete.
//
// Blocking: runs on a blocking-pool worker and starts two reader threads and one writer thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/fd.h"
#include "core/secret.h"
#include "core/sync.h"
#include "personal_ai/error.h"

namespace personal_ai::cli {

using Cancellation = core::CancelFlag;
using Fresh = std::function<bool()>;

inline constexpr std::size_t kRunBudget = 2'097'152;
inline constexpr std::size_t kReadChunk = 4'096;
inline constexpr std::chrono::milliseconds kPoll{20};
// Once the child has ended, a pipe that brings no new bytes for this long is read no further,
// and none is read for longer than kDrain in all: what is in it then is taken, and nothing after.
inline constexpr std::chrono::milliseconds kQuiet{200};
inline constexpr std::chrono::milliseconds kDrain{500};
inline constexpr std::string_view kFolderPrefix = "orvex-personal-ai-";

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  std::filesystem::path cwd;
};

struct Output {
  core::SecretBytes stdout_bytes;
  core::SecretBytes stderr_bytes;
  int status = 0;  // as waitpid reports it
  // Standard output brought bytes after the client had ended and was still held open when it was
  // read for the last time (a descendant of the client holds it and writes on, however slowly):
  // what it holds may be only the start of what was being written. A descendant that holds it but
  // writes nothing once the client has ended leaves this false.
  bool cut_short = false;
  bool succeeded() const;
};

// One private run folder in the system's temporary folder, mode 0700, removed with its
// contents when dropped. While it lives this process holds an exclusive lock on the folder
// itself, which is how a later start tells a folder a crash left behind from one that another
// running instance (or another test) still uses.
class PrivateDirectory {
 public:
  [[nodiscard]] static Result<PrivateDirectory> make();
  PrivateDirectory(PrivateDirectory&& other) noexcept
      : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.clear();
  }
  PrivateDirectory& operator=(PrivateDirectory&&) = delete;
  ~PrivateDirectory();
  const std::filesystem::path& path() const { return path_; }

 private:
  PrivateDirectory(std::filesystem::path path, core::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}
  std::filesystem::path path_;
  core::UniqueFd lock_;
};

// Removes the run folders ("orvex-personal-ai-" and a UUID) in `base` (the system's temporary
// folder when empty) that a process which ended without dropping them left behind: real folders
// of this user that nobody holds locked. Returns how many went. Run once at start-up.
std::size_t remove_leftover_folders(const std::filesystem::path& base = {});

// Looks at standard output as it arrives (all of it so far); true ends the run with kind 13.
using Watch = std::function<bool(std::span<const std::uint8_t> stdout_so_far)>;

struct RunLimits {
  Cancellation cancellation;
  core::Instant deadline;
  Fresh fresh;
  core::Clock* clock = nullptr;  // none: the system clock
  Watch watch;                   // none: nothing is looked at before the end
};

// `accounted` bytes are already charged to the budget (files the caller wrote for the run).
[[nodiscard]] Result<Output> run_accounted(const Command& command, core::SecretBytes input,
                                           std::size_t accounted, const RunLimits& limits);
[[nodiscard]] inline Result<Output> run(const Command& command, core::SecretBytes input,
                                        const RunLimits& limits) {
  return run_accounted(command, std::move(input), 0, limits);
}

}  // namespace personal_ai::cli

namespace personal_ai::grok {

inline constexpr std::string_view kUnsupported =
    "Embedded Grok requires verified official Grok Build 1.0.62 [alpha]. Install a supported "
    "official client yourself, then retry; no automatic update is performed.";

// cli::run with the Grok sentence in place of the Codex one for kind 13.
[[nodiscard]] Result<cli::Output> run(const cli::Command& command, core::SecretBytes input,
                                      std::size_t accounted, const cli::RunLimits& limits);

}  // namespace personal_ai::grok
