// Retention of a runbook step's signed process proof beside its journal, and the file-identity
// helpers the journal store and the pending-proof review share.
//
// A proof is committed once per journal folder, never replaced. Its bytes are written to a
// scratch name (a stale one is removed first; nothing reads it) and flushed, then renamed,
// without replacing, to "runbook-process-proof-pending.json", so the pending name only ever
// names complete bytes; then it is hard-linked to "runbook-process-proof.json", the folder
// flushed, the pending name removed and the folder flushed again, with the journal custody
// check between the steps. A pending name left behind blocks every reader until the
// pending-proof review (`reconciliation`) completes the commit; nothing else removes it.
//
//   auto proof = QS_TRY(runbook_process_retention::read_committed_process_proof(folder));
//   if (!proof) ...nothing committed...
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "policy/model.h"

namespace terminal_command_journal {
class Journal;
enum class Outcome : std::uint8_t;
}

namespace terminal_command_journal::runbook_process_retention {

inline constexpr std::string_view kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";
inline constexpr std::string_view kPendingName = "runbook-process-proof-pending.json";
inline constexpr std::string_view kCommittedName = "runbook-process-proof.json";
inline constexpr std::string_view kScratchName = "runbook-process-proof-scratch.json";
inline constexpr std::size_t kProofBound = 32'768;

using Check = std::function<core::Status()>;

// Opens a folder read-only without following a link; it must be a private directory of the
// effective user. The one failure sentence is kDurability.
[[nodiscard]] core::Result<core::UniqueFd> open_directory(const std::string& path);
// Whether anything is at `name` (not followed); kDurability when the lookup fails otherwise.
[[nodiscard]] core::Result<bool> exists(int dir, std::string_view name);
// `file` is a private regular file of ours and `name` names that very file.
[[nodiscard]] core::Status same_file(int dir, std::string_view name, int file);
// The file holds exactly `bytes` (read from its start, at most 32,769 bytes).
[[nodiscard]] core::Status exact_bytes(int file, std::span<const std::uint8_t> bytes);

// Commits `bytes` as the folder's proof, running `check` between the durable steps.
[[nodiscard]] core::Status persist(int dir, std::span<const std::uint8_t> bytes, const Check& check,
                                   core::FileLayer& files = core::posix_file_layer());

// The committed proof of a journal folder, nothing when none was committed, or kDurability
// (a pending name present, a second link, white space, more than 32,768 bytes, a folder that
// changed under the read...).
[[nodiscard]] core::Result<std::optional<core::json::Value>> read_committed_process_proof(
    const std::string& path);
// The content checks of that read over bytes already in hand: at most 32,768 bytes of JSON in
// their canonical form; kDurability, or the canonical writer's sentence for a value it refuses.
[[nodiscard]] core::Result<core::json::Value> parse_committed_process_proof(std::string_view text);

// The journal custody check: the folder path still names the held folder, both private and
// ours, and the account generation has not moved.
[[nodiscard]] Check custody_check(std::string path, int dir,
                                  const std::atomic<std::uint64_t>& generation,
                                  std::uint64_t expected);

}  // namespace terminal_command_journal::runbook_process_retention

namespace terminal_runbook_dispatch {

// A consumed runbook step handed to the process runner, which drives it as its dispatch
// journal: dispatch boundary, start and finish, each refused outside the consumption's window
// [authorized_at, dispatch_deadline). It holds the step's open journal (and with it the
// journal's lock) until it is dropped; `journal` points at the held one, or at a journal the
// caller keeps alive.
struct RunbookExecution {
  std::shared_ptr<terminal_command_journal::Journal> held;
  terminal_command_journal::Journal* journal = nullptr;
  std::string device_public_hex;
  orvex_terminal_policy::model::Request request;
  std::string consumption_id;
  std::uint64_t dispatch_deadline = 0;
  // When the execution was handed over: the start of the launch window, written as the
  // process outcome's "prepared_at".
  std::uint64_t authorized_at = 0;

  [[nodiscard]] core::Status record_dispatch_boundary(std::uint64_t at);
  [[nodiscard]] core::Status record_started(std::uint32_t pid, std::uint64_t at);
  [[nodiscard]] core::Status finish(terminal_command_journal::Outcome outcome,
                                    std::optional<std::int32_t> exit_code,
                                    std::optional<std::string> digest, std::uint64_t at);
};

}  // namespace terminal_runbook_dispatch
