// The hosted service's audit trail as this application checks it: the records (an exported trail
// with its entries, signed checkpoints, signed trust manifests, the compiled-in pins, the
// application's own witness, the result of a verification) and the pure verification of an
// export against the pins and, when there is one, the stored witness.
//
//   auto exported = QS_TRY(terminal_audit_verify::parse_export(text));
//   auto verified = QS_TRY(terminal_audit_verify::verify(exported, pins, scope, stream, witness));
//   auto next = QS_TRY(terminal_audit_verify::make_witness(exported, verified.checkpoint, now));
//
// Nothing here touches a file, the network, a clock or the credential store. Failures are
// sentences: "Audit verification failed: {code}." or "Audit verification failed: {code} at
// receipt {n}."; the canonical writer's own sentences pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "policy/model.h"

namespace terminal_audit_verify {

using Value = core::json::Value;
using Scope = orvex_terminal_policy::model::Scope;
using Envelope = orvex_terminal_policy::model::Envelope;
using KeyMap = std::map<std::string, std::string>;

inline constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::size_t kExportBytes = 8'388'608;
inline constexpr std::size_t kMaxEntries = 2'048;
inline constexpr std::size_t kMaxCheckpoints = 64;
inline constexpr std::size_t kMaxManifests = 32;
inline constexpr std::size_t kMaxManifestKeys = 16;
inline constexpr std::size_t kMaxRoots = 32;
inline constexpr std::size_t kMaxForbidden = 512;
inline constexpr std::uint64_t kMaxLifetime = 31'536'000;
inline constexpr std::size_t kSignedBound = 65'536;
inline constexpr std::size_t kMaxPayload = 49'152;
inline constexpr std::size_t kMaxBase64 = 128;

inline constexpr std::string_view kCheckpointDomain = "orvex-audit-checkpoint-v1";
inline constexpr std::string_view kTrustDomain = "orvex-audit-checkpoint-trust-v1";
inline constexpr std::string_view kCommandDomain = "orvex-device-command-audit-v1";
inline constexpr std::string_view kRunbookDomain = "orvex-device-runbook-command-audit-v1";

// ---- Records ----------------------------------------------------------------------------------

enum class Stream : std::uint8_t { server_intents, device_observations, runbook_device_observations };

// The bare string, or the object form {"<value>": null}; anything else is refused.
[[nodiscard]] core::Result<Stream> read_stream(const Value& value);
[[nodiscard]] std::string_view stream_name(Stream stream);
[[nodiscard]] bool is_device_stream(Stream stream);

struct Entry {
  Value receipt;
  std::string digest;
  [[nodiscard]] static core::Result<Entry> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Export {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  Stream stream = Stream::server_intents;
  std::uint64_t exported_at = 0;
  std::vector<Entry> entries;
  std::vector<Envelope> checkpoints;
  std::vector<Envelope> trust_history;
  bool process_effects_attested = false;
  bool completeness_attested = false;
  [[nodiscard]] static core::Result<Export> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Checkpoint {
  std::string kind;
  Scope scope;
  Stream stream = Stream::server_intents;
  std::uint64_t sequence = 0;
  std::optional<std::string> head_hash;
  std::string key_id;
  std::uint64_t trust_version = 0;
  std::string trust_digest;
  std::uint64_t issued_at = 0;
  [[nodiscard]] static core::Result<Checkpoint> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

struct Manifest {
  std::string kind;
  Scope scope;
  std::uint64_t version = 0;
  std::optional<std::string> previous_digest;
  std::uint64_t issued_at = 0;
  std::uint64_t activates_at = 0;
  std::uint64_t expires_at = 0;
  KeyMap keys;
  [[nodiscard]] static core::Result<Manifest> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Pins {
  std::string purpose;
  KeyMap roots;
  std::vector<std::string> forbidden_keys;
  [[nodiscard]] static core::Result<Pins> read(const Value& value);
};

struct Witness {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  Stream stream = Stream::server_intents;
  Envelope checkpoint;
  std::vector<Envelope> trust_history;
  std::uint64_t observed_at = 0;
  std::string source;
  [[nodiscard]] static core::Result<Witness> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Coverage {
  std::uint64_t sequence = 0;
  std::uint64_t observed_at = 0;
  std::uint64_t checkpoint_at = 0;
  std::string source;
  [[nodiscard]] Value to_json() const;
};

struct Verified {
  Checkpoint checkpoint;
  std::vector<Coverage> witnesses;
  std::uint64_t independently_witnessed_through = 0;
  std::uint64_t unwitnessed_entries = 0;
  bool completeness_attested = false;
  bool process_effects_attested = false;
  [[nodiscard]] Value to_json() const;
};

// Reads one JSON text with the strict reader, then the record.
template <class T>
[[nodiscard]] core::Result<T> from_text(std::string_view text) {
  auto value = QS_TRY(core::json::parse(text));
  return T::read(value);
}

// ---- Verification -------------------------------------------------------------------------------

// One verified manifest and the lowercase hex SHA-256 of its envelope payload.
struct TrustItem {
  Manifest manifest;
  std::string digest;
};
using TrustHistory = std::vector<TrustItem>;

// Device observations met so far, grouped by the canonical text of [device_id, grant_id]. `size`
// is the length of the canonical text of the group's list, kept as items are appended so that
// it never has to be written out again.
struct JournalGroup {
  std::vector<Value> items;
  std::size_t size = 0;
};
using JournalGroups = std::map<std::string, JournalGroup>;

// The sentence of a failure code, with or without a receipt number.
[[nodiscard]] std::string bad(std::string_view code, std::optional<std::uint64_t> receipt = {});
[[nodiscard]] std::unexpected<std::string> fail(std::string_view code,
                                                std::optional<std::uint64_t> receipt = {});

// Lowercase hex SHA-256 of the canonical text of a value bounded to 64 KiB / of bytes.
[[nodiscard]] core::Result<std::string> hash(const Value& value);
[[nodiscard]] std::string text_hash(std::string_view bytes);

[[nodiscard]] bool identifier(std::string_view text);
[[nodiscard]] bool lower_hex(std::string_view text, std::size_t length);
[[nodiscard]] bool scope_valid(const Scope& scope);

[[nodiscard]] core::Result<Export> parse_export(std::string_view text);
[[nodiscard]] core::Status validate_pins(const Pins& pins);
[[nodiscard]] core::Result<TrustHistory> trust(const std::vector<Envelope>& envelopes,
                                               const Pins& pins, const Scope& scope);
[[nodiscard]] core::Result<Checkpoint> checkpoint(const Envelope& envelope,
                                                  const TrustHistory& history, const Scope& scope,
                                                  Stream stream);
// Root keys of the pins and every checkpoint key of the history.
[[nodiscard]] std::set<std::string> trust_keys(const Pins& pins, const TrustHistory& history);
// Checks the entry numbered `n` (1-based) against the previous digest; `time_bound` is the
// export's exported_at (or an archive checkpoint's issued_at). Extends `groups`.
[[nodiscard]] core::Status verify_entry(const Entry& entry, const Scope& scope, Stream stream,
                                        std::uint64_t n, const std::optional<std::string>& previous,
                                        std::uint64_t time_bound,
                                        const std::set<std::string>& keys, JournalGroups& groups);

struct WitnessCheck {
  Checkpoint checkpoint;
  TrustHistory history;
};
[[nodiscard]] core::Result<WitnessCheck> verify_witness(const Witness& witness, const Pins& pins,
                                                        const Scope& scope, Stream stream);

[[nodiscard]] core::Result<Verified> verify(const Export& exported, const Pins& pins,
                                            const Scope& scope, Stream stream,
                                            const Witness* witness);
[[nodiscard]] core::Result<Witness> make_witness(const Export& exported,
                                                 const Checkpoint& checkpoint, std::uint64_t now);

}  // namespace terminal_audit_verify
