// Retention of a runbook step's signed process proof beside its journal, and the file-identity
// helpers the journal store and the pending-proof review share.
//
// A proof is committed once per journal folder, never replaced: written to a scratch name,
// flushed, renamed (without replacing) to "runbook-process-proof-pending.json", hard-linked to
// "runbook-process-proof.json", the folder flushed, the pending name removed and the folder
// flushed again, with the journal custody check between the steps. A pending name left behind
// blocks every reader until the pending-proof review completes the commit.
#pragma once

#include <string>
#include <string_view>

#include "core/fd.h"
#include "core/result.h"

namespace terminal_command_journal::runbook_process_retention {

inline constexpr std::string_view kDurability =
    "Source process proof durability unavailable. Reconciliation is required.";

// Opens a folder read-only without following a link; it must be a private directory of the
// effective user. The one failure sentence is kDurability.
[[nodiscard]] core::Result<core::UniqueFd> open_directory(const std::string& path);

}  // namespace terminal_command_journal::runbook_process_retention
