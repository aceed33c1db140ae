// Delivery of command journals to the hosted service's audit trail.
//
// Each journal event becomes one device-signed command event observation, POSTed one at a time
// and in event order to "{scope}/audit/device-observations". Every answer is checked
// (`acknowledge`: bound to this journal, position and observation, carrying a receipt that
// echoes what was sent, with receipt sequences that only grow) before the journal's delivery
// state advances; that state ("audit-delivery.json" beside the journal) is committed durably
// (`persist`) before the next observation is sent, so delivery resumes where it stopped and a
// journal the service quarantines is never sent again.
//
//   auto result = QS_TRY(terminal_command_audit::terminal_command_sync_audit(
//       env, window_label, origin, scope, device_id, after_grant_id));
//
// One call visits at most 512 journals and obtains at most 32 acknowledgements; `more` and
// `next_grant_id` tell the page where to continue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/terminal_command_journal.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"
#include "identity/terminal_identity.h"

namespace terminal_command_audit {

using core::json::Value;
using terminal_command_journal::Binding;

inline constexpr std::uint64_t kMaxReceiptSequence = 9'007'199'254'740'991ULL;  // 2^53 - 1
inline constexpr std::size_t kDeliveryFileBound = 8'192;
// Bounds of what the service sends back: the device list as command preparation reads it, and
// one acknowledgement.
inline constexpr std::uint64_t kDeviceListBound = 2 * 1024 * 1024;
inline constexpr std::uint64_t kAnswerBound = 1024 * 1024;
inline constexpr std::size_t kMaxEntries = 8'192;
inline constexpr std::size_t kMaxJournals = 512;
inline constexpr std::uint32_t kMaxAcknowledgements = 32;

// Digest of a JSON value: SHA-256 (lowercase hex) of its canonical text, bound 64 KiB.
[[nodiscard]] core::Result<std::string> hash(const Value& value);

// Canonical UUID text.
[[nodiscard]] bool uuid(std::string_view text);

// How far one journal's observations have been acknowledged.
struct Delivery {
  std::uint32_t schema_version = 1;
  Binding binding;
  std::uint64_t delivered_sequence = 0;
  std::optional<std::string> source_hash;
  std::optional<std::uint64_t> receipt_sequence;
  std::optional<std::string> receipt_digest;
  bool quarantined = false;

  [[nodiscard]] static core::Result<Delivery> read(const Value& value);
  Value to_json() const;  // all seven members, nulls included
  // Against the journal's observations in event order.
  [[nodiscard]] core::Status validate(std::span<const Value> observations) const;

  bool operator==(const Delivery&) const = default;
};

struct ReceiptEntry {
  Value receipt;
  std::string digest;

  [[nodiscard]] static core::Result<ReceiptEntry> read(const Value& value);
};

struct Acknowledgement {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string grant_id;
  std::uint64_t device_sequence = 0;
  std::string source_digest;
  std::string status;
  std::optional<ReceiptEntry> receipt;
  bool execution_retry_authorized = false;

  [[nodiscard]] static core::Result<Acknowledgement> read(const Value& value);
};

// The journal's delivery state, or a fresh one when it has none yet (nothing is written).
[[nodiscard]] core::Result<Delivery> delivery(const std::string& folder,
                                              std::span<const Value> observations);
// The next delivery state after the service's answer to `observation`, or a sentence.
[[nodiscard]] core::Result<Delivery> acknowledge(const Delivery& record, const Value& observation,
                                                 const Value& answer, std::string_view public_key,
                                                 std::string_view signature);
// Commits the record as "audit-delivery.json" through "audit-pending.json".
[[nodiscard]] core::Status persist(const std::string& folder, const Delivery& record,
                                   std::span<const Value> observations,
                                   core::FileLayer& files = core::posix_file_layer());

// The text a device signs for one observation: the domain, a line feed, the canonical text.
[[nodiscard]] core::Result<std::string> signed_text(const Value& observation);

// The folder of one (origin, user, workspace)'s journals under the application-data folder.
[[nodiscard]] core::Result<std::filesystem::path> journal_scope_folder(
    const std::filesystem::path& data_folder, std::string_view origin, std::string_view user_id,
    const terminal_identity::Scope& scope);

// What the command uses besides its arguments.
struct AuditEnv {
  terminal_identity::Environment identity;
  std::function<core::Result<std::filesystem::path>()> data_folder;
  core::FileLayer* files = &core::posix_file_layer();
  // Raised when the call is cancelled or the application shuts down; stops a transfer at once.
  const core::CancelFlag* cancel = nullptr;
};

// The body of `terminal_command_sync_audit`. It waits on the network, so it runs on the
// runtime's network pool (where the dispatcher runs command bodies).
[[nodiscard]] core::Result<Value> terminal_command_sync_audit(
    const AuditEnv& env, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, std::string_view device_id,
    const std::optional<std::string>& after_grant_id);

}  // namespace terminal_command_audit
