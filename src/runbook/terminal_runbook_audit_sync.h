// The runbook audit sync: delivers the device-signed observations of one executed runbook step to
// the service's audit trail, one at a time, committing the advanced delivery record after each
// acknowledgement, and posts the step's verified process outcome once all six are acknowledged.
//
//   auto summary = QS_TRY(audit::terminal_runbook_sync_audit(env, broker, "main", origin, scope,
//                                                            selection));
//
// The journal's delivery record is the only state across runs: a run that stops anywhere resumes
// at the first unacknowledged observation. The process outcome is posted, never stored.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/terminal_command_broker.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "platform/locks.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_process_delivery.h"

namespace terminal_runbook_broker::audit {

inline constexpr std::string_view kSyncActive = "Runbook command history sync is already active.";
inline constexpr std::string_view kReaderStopped = "Runbook audit reader stopped.";
inline constexpr std::string_view kResultReaderStopped = "Command result reader stopped.";

using process_history::delivery::VerifiedProcessOutcome;

// One journal held for delivery under its sync lock.
struct Snapshot {
  Delivery delivery;
  std::string directory;
  std::vector<Value> observations;
  orvex_terminal_policy::runbook_grants::Grant grant;
  orvex_terminal_policy::grants::GrantPacket packet;
  platform::FileLock lock;  // "runbook-audit-sync.lock"; released with the snapshot
};

// Takes the sync lock of the grant's retained journal and reads what is to be delivered.
[[nodiscard]] core::Result<Snapshot> snapshot(const std::string& data_folder,
                                              std::string_view origin,
                                              const terminal_identity::Scope& scope,
                                              std::string_view actor_id,
                                              const SavedGrantMetadata& saved,
                                              const Value& grant_record,
                                              const Value& original_proof);

// The verified process outcome of a fully delivered, finished step; nothing otherwise.
[[nodiscard]] core::Result<std::optional<VerifiedProcessOutcome>> retained_process_outcome(
    const Snapshot& snapshot, const SavedGrantMetadata& saved, const Value& grant_record,
    const Value& original_proof);

// The delivery summary the sync returns (22 members, in order).
[[nodiscard]] Value summary(const terminal_identity::Scope& scope, std::string_view actor_id,
                            const HistorySelection& selection, const Value& grant_digest,
                            const Snapshot& snapshot, std::uint64_t delivered,
                            std::uint64_t duplicates, const std::optional<Value>& process_receipt);

// What the sync uses of the application besides its arguments.
struct SyncEnv {
  terminal_identity::Environment identity;  // client, key vault, runtime
  std::function<core::Result<std::filesystem::path>()> data_folder;
  const core::CancelFlag* cancel = nullptr;
  core::FileLayer* files = &core::posix_file_layer();
};

// `terminal_runbook_sync_audit`: the delivery summary, or a sentence.
[[nodiscard]] core::Result<Value> terminal_runbook_sync_audit(
    const SyncEnv& env, terminal_command_broker::Broker& broker, std::string_view window_label,
    std::string_view origin, const terminal_identity::Scope& scope,
    const HistorySelection& selection);

}  // namespace terminal_runbook_broker::audit
