// The runbook side of the device's audit evidence: the check, from a retained step journal
// alone, that the original grant request was signed by the device whose observations the
// journal holds; the reader of a journal's device key text; the device-signed form of one
// observation; and the delivery record that remembers how far a journal's observations have
// been acknowledged by the service's audit trail, with the check of each acknowledgement and
// the durable commit of each advanced record.
//
//   QS_TRY(terminal_runbook_broker::audit::checked_original_proof(proof, grant, observations));
//   auto signed_obs = QS_TRY(SignedObservation::create(observation, device_key));
//   auto next = QS_TRY(acknowledge(record, signed_obs, std::move(answer)));
//   QS_TRY(persist(directory, next, observations));
//
// Everything but `delivery` and `persist` is pure. Every failed check reports the saved
// authorization's catch-all sentence unless a journal, signature or file sentence says more.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/terminal_command_audit.h"
#include "commands/terminal_command_journal.h"
#include "core/ed25519.h"
#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "identity/terminal_identity.h"
#include "policy/runbook_grants.h"

namespace terminal_runbook_broker {

// The saved runbook authorization's one sentence for a failed check.
inline constexpr std::string_view kCatchAll =
    "Refresh this exact saved runbook authorization and its original source/device/independent "
    "authority.";

// Why the last refusal of the broker checks on this thread was given: a short code for tests,
// so a case can assert which check fired. Never shown and never part of a result.
[[nodiscard]] std::string_view last_refusal();
// Records `why` and returns the catch-all.
[[nodiscard]] std::unexpected<std::string> refuse(std::string_view why);

}  // namespace terminal_runbook_broker

namespace terminal_runbook_broker::audit {

using core::json::Value;

inline constexpr std::string_view kMetadataInvalid = "Runbook audit metadata invalid.";
inline constexpr std::string_view kSignatureUnavailable =
    "Original runbook device signature unavailable.";
inline constexpr std::string_view kRequestDomain = "orvex-native-runbook-request-v1";

// The 32 key bytes of a journal's device key text: exactly 64 lowercase hexadecimal characters.
[[nodiscard]] core::Result<std::array<std::uint8_t, 32>> public_bytes(std::string_view text);

// The original grant request, rebuilt from the verified grant and the first observation's
// runbook context, is the proof's request, its digest is the grant's request_digest, and the
// device key of the journal signed it. `grant` is the saved authorization's verified grant.
[[nodiscard]] core::Status checked_original_proof(
    const Value& proof, const orvex_terminal_policy::runbook_grants::Grant& grant,
    std::span<const Value> observations);
// The same check for a caller that has just read `observations` into a journal state itself
// (the process-proof checks): the list is not read a second time.
struct ObservationsRead {};
[[nodiscard]] core::Status checked_original_proof(
    const Value& proof, const orvex_terminal_policy::runbook_grants::Grant& grant,
    std::span<const Value> observations, ObservationsRead);

// ---- Signed observations ----------------------------------------------------------------------

inline constexpr std::string_view kObservationDomain = "orvex-device-runbook-command-audit-v1";
inline constexpr std::size_t kObservationBound = 32'768;

// One observation signed with the device key: the key as unpadded URL-safe Base64 text and the
// body {"observation", "signature"} that is posted as it stands.
struct SignedObservation {
  std::string device_public_key;
  Value body;

  // Signs `observation` (exactly the six observation members, naming `key` as its device key).
  [[nodiscard]] static core::Result<SignedObservation> create(const Value& observation,
                                                              const core::ed25519::KeyPair& key);
  // A copy of the body, once the observation is seen to belong to `scope`.
  [[nodiscard]] core::Result<Value> http_proof(const terminal_identity::Scope& scope) const;
};

// ---- Delivery record and acknowledgements -----------------------------------------------------

inline constexpr std::size_t kDeliveryBound = 8'192;
inline constexpr std::string_view kDeliveryName = "runbook-audit-delivery.json";
inline constexpr std::string_view kPendingName = "runbook-audit-pending.json";
// Where `persist` writes a record before it takes the pending name: a torn or empty file under
// this name is never read by anyone, and the next commit removes it.
inline constexpr std::string_view kScratchName = "runbook-audit-pending.json.partial";
inline constexpr std::string_view kSyncLockName = "runbook-audit-sync.lock";

inline constexpr std::string_view kResponseInvalid = "Runbook audit response invalid.";
inline constexpr std::string_view kReceiptMissing = "Runbook audit receipt missing.";
inline constexpr std::string_view kContinuityInvalid =
    "Runbook audit acknowledgement continuity invalid. Reconciliation is required.";
inline constexpr std::string_view kInterruptedAck =
    "Interrupted runbook audit acknowledgement. Reconciliation is required.";
inline constexpr std::string_view kAckUnavailable = "Runbook audit acknowledgement unavailable.";
inline constexpr std::string_view kAckInvalid = "Runbook audit acknowledgement invalid.";
inline constexpr std::string_view kAckDurability =
    "Runbook audit acknowledgement durability unavailable.";
inline constexpr std::string_view kAckCommitFailed = "Runbook audit acknowledgement commit failed.";
inline constexpr std::string_view kDirectoryDurability =
    "Runbook audit directory durability unavailable.";

// The audit digest of a value: lowercase hex SHA-256 of its canonical text, or
// "Runbook audit metadata invalid.".
[[nodiscard]] core::Result<std::string> hash(const Value& value);

// How far a journal's observations have been acknowledged.
struct Delivery {
  std::uint32_t schema_version = 1;
  std::string kind = "runbook_audit_delivery";
  terminal_command_journal::Binding binding;
  Value runbook;  // the observations' runbook context, verbatim
  std::uint64_t delivered_sequence = 0;
  std::optional<std::string> source_hash;
  std::optional<std::uint64_t> receipt_sequence;
  std::optional<std::string> receipt_digest;
  bool quarantined = false;

  // Object (any order; the three nullable members may be absent) or nine-element array.
  [[nodiscard]] static core::Result<Delivery> read(const Value& value);
  // Nothing but white space may follow the record.
  [[nodiscard]] static core::Result<Delivery> parse(std::string_view text);
  Value to_json() const;  // all nine members, nulls written
  [[nodiscard]] Delivery clone() const { return *this; }
  // Continuity with the journal's current observations.
  [[nodiscard]] core::Status validate(std::span<const Value> observations) const;
  // The same for observations the caller read from the journal's checked state itself: the
  // list is not checked as a chain again.
  [[nodiscard]] core::Status validate(std::span<const Value> observations, ObservationsRead) const;

  // The runbook context compares as JSON (members in any order).
  friend bool operator==(const Delivery& a, const Delivery& b);
};

// {receipt, digest}: the same entry the command audit reads.
using ReceiptEntry = terminal_command_audit::ReceiptEntry;

struct Ack {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string grant_id;
  std::uint64_t device_sequence = 0;
  std::string source_digest;
  std::string status;
  std::optional<ReceiptEntry> receipt;
  bool execution_retry_authorized = false;

  [[nodiscard]] static core::Result<Ack> read(const Value& value);
};

// The record after the service's answer to `signed_observation`, or a sentence; `record` is
// left as it was.
[[nodiscard]] core::Result<Delivery> acknowledge(const Delivery& record,
                                                 const SignedObservation& signed_observation,
                                                 Value response);

// The record of a journal that nothing has been acknowledged of, from its first observation
// (the binding read, the runbook context copied); `std::nullopt` when the binding does not read.
[[nodiscard]] std::optional<Delivery> empty_record(const Value& first_observation);

// ---- Files ------------------------------------------------------------------------------------

// The journal's committed record, or the empty one when none was committed; refuses while a
// pending record is left over. Reads only.
[[nodiscard]] core::Result<Delivery> delivery(const std::string& directory,
                                              std::span<const Value> observations);
// Commits `record` as the journal's delivery record: written and flushed under the scratch
// name, moved onto the pending name (never replacing one), renamed over the committed record,
// and the directory flushed.
[[nodiscard]] core::Status persist(const std::string& directory, const Delivery& record,
                                   std::span<const Value> observations,
                                   core::FileLayer& files = core::posix_file_layer());
// The same for observations already checked as one chain (`ObservationsRead`): a sync commits
// once per acknowledgement and would otherwise re-check the whole list each time.
[[nodiscard]] core::Status persist(const std::string& directory, const Delivery& record,
                                   std::span<const Value> observations, ObservationsRead,
                                   core::FileLayer& files = core::posix_file_layer());

}  // namespace terminal_runbook_broker::audit
