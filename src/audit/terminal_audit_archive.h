// A trail too long for one export, verified page by page: a snapshot frame (the closing signed
// checkpoint and its trust history), then pages of at most 128 entries, each continuing exactly
// where the last one stopped. Only one page is held at a time.
//
//   auto snapshot = QS_TRY(terminal_audit_archive::parse_snapshot(text));
//   auto verifier = QS_TRY(terminal_audit_archive::Verifier::create(snapshot, pins, scope, stream,
//                                                                   witness));
//   while (verifier.position() < verifier.checkpoint().sequence) {
//     auto body = verifier.request();     // POST it, parse_page the answer, then push
//     QS_TRY(verifier.push(QS_TRY(terminal_audit_archive::parse_page(page_text))));
//   }
//   auto verified = QS_TRY(verifier.finish());
//
// Failures use the sentences of terminal_audit_verify::bad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audit/terminal_audit_verify.h"

namespace terminal_audit_archive {

using terminal_audit_verify::Checkpoint;
using terminal_audit_verify::Entry;
using terminal_audit_verify::Envelope;
using terminal_audit_verify::Pins;
using terminal_audit_verify::Scope;
using terminal_audit_verify::Stream;
using terminal_audit_verify::Value;
using terminal_audit_verify::Verified;
using terminal_audit_verify::Witness;

inline constexpr std::size_t kFrameBytes = 2'097'152;
inline constexpr std::uint64_t kTotalBytes = 67'108'864;
inline constexpr std::uint64_t kMaxEntries = 65'536;
inline constexpr std::size_t kPageEntries = 128;
inline constexpr std::size_t kGroupBytes = 8'388'608;
inline constexpr std::size_t kMaxGroups = 4'096;

struct Snapshot {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  Stream stream = Stream::server_intents;
  Envelope checkpoint;
  std::vector<Envelope> trust_history;
  std::uint32_t page_size = 0;
  bool completeness_attested = false;
  bool process_effects_attested = false;
  [[nodiscard]] static core::Result<Snapshot> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

struct Page {
  std::uint32_t schema_version = 0;
  std::string kind;
  Scope scope;
  Stream stream = Stream::server_intents;
  std::string snapshot_digest;
  std::uint64_t after_sequence = 0;
  std::optional<std::string> previous_hash;
  std::vector<Entry> entries;
  [[nodiscard]] static core::Result<Page> read(const Value& value);
  [[nodiscard]] Value to_json() const;
};

[[nodiscard]] core::Result<Snapshot> parse_snapshot(std::string_view text);
[[nodiscard]] core::Result<Page> parse_page(std::string_view text);
[[nodiscard]] std::string text_hash(std::string_view bytes);

class Verifier {
 public:
  [[nodiscard]] static core::Result<Verifier> create(Snapshot snapshot, const Pins& pins,
                                                     const Scope& scope, Stream stream,
                                                     const Witness* witness);

  [[nodiscard]] core::Status push(const Page& page);
  // The same, for a page whose canonical text the caller already holds (a frame that
  // parse_page accepted is its own canonical text): `canonical_size` is that text's length.
  [[nodiscard]] core::Status push(const Page& page, std::size_t canonical_size);
  [[nodiscard]] Value request() const;
  [[nodiscard]] core::Result<Verified> finish();

  std::uint64_t position() const { return position_; }
  const Checkpoint& checkpoint() const { return checkpoint_; }
  const Snapshot& snapshot() const { return snapshot_; }
  const std::string& snapshot_digest() const { return snapshot_digest_; }
  std::uint64_t total_bytes() const { return total_bytes_; }
  std::size_t group_bytes() const { return group_bytes_; }
  const terminal_audit_verify::JournalGroups& groups() const { return groups_; }

 private:
  struct Prior {
    Checkpoint checkpoint;
    std::string source;
    std::uint64_t sequence = 0;
    std::uint64_t observed_at = 0;
    std::uint64_t checkpoint_at = 0;
  };
  Verifier() = default;
  core::Status push_inner(const Page& page, std::size_t canonical_size);

  Snapshot snapshot_;
  std::string snapshot_digest_;
  Checkpoint checkpoint_;
  std::optional<std::string> previous_hash_;
  std::optional<Prior> witness_;
  std::uint64_t position_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::size_t group_bytes_ = 0;
  terminal_audit_verify::JournalGroups groups_;
  std::set<std::string> trust_keys_;
  bool invalidated_ = false;
};

using CurrentCheck = std::function<core::Status()>;

struct TextResult {
  Snapshot snapshot;
  Verified verified;
};
[[nodiscard]] core::Result<TextResult> verify_text(std::string_view text, const Pins& pins,
                                                   const Scope& scope, Stream stream,
                                                   const Witness* witness,
                                                   const CurrentCheck& current);

[[nodiscard]] core::Result<Witness> make_witness(const Snapshot& snapshot,
                                                 const Checkpoint& checkpoint, std::uint64_t now);

}  // namespace terminal_audit_archive
