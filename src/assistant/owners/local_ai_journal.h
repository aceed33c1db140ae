// The local-AI review journal: one small metadata record per local analysis (which review, for
// which workspace, with which payload and wire digests, and how it ended), kept in a private
// folder of record files. It holds no evidence, question or answer text.
//
//   auto journal = QS_TRY(Journal::create(app_data + "/local-ai-audit", binding, ticket,
//                                         payload_digest, wire_digest));
//   QS_TRY(journal.mark(Outcome::begun));
//   QS_TRY(journal.mark(Outcome::validated));   // a final outcome never changes again
//
// Records are written to a scratch file beside them and then linked (new) or renamed (rewrite)
// into place, so a record file is always whole; scratch files an interrupted write left are
// removed by the next `create`. All journal file work in this process is serialised. Records
// are never deleted: at 256 files the folder refuses new analyses until it is cleared by hand
// (see docs/recovery.md).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.h"
#include "core/result.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::local_ai_journal {

inline constexpr std::string_view kUnavailable =
    "Local AI audit metadata could not be stored. Analysis is unavailable.";
inline constexpr std::string_view kTicketInvalid = "Local request ticket invalid.";
inline constexpr std::string_view kRetentionFull =
    "Local AI metadata retention is full. Export and review retention before another analysis.";
inline constexpr std::size_t kMaxRecords = 255;
inline constexpr std::size_t kMaxRecordBytes = 4'096;

// The first two are the unfinished ones.
enum class Outcome : std::uint8_t { reviewed, begun, validated, cancelled, failed, abandoned };
[[nodiscard]] std::string_view outcome_name(Outcome outcome);

struct Ticket {
  std::string review_id;  // 64 lowercase hexadecimal characters
  std::uint64_t generation = 0;
};

struct Record {
  std::uint8_t schema_version = 1;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string scope_digest;
  std::string payload_digest;
  std::string wire_digest;
  Outcome outcome = Outcome::reviewed;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  // The nine keys exactly (or the array of the nine values); nothing about their content.
  [[nodiscard]] static core::Result<Record> read(const core::json::Value& value);
  core::json::Value to_json() const;
  bool operator==(const Record&) const = default;
};

// UNIX seconds, or nothing when the clock is before 1970. A seam for tests.
using Clock = std::function<std::optional<std::int64_t>()>;
[[nodiscard]] Clock system_clock();

class Journal {
 public:
  template <capture_keys::ScopedBinding B>
  [[nodiscard]] static core::Result<Journal> create(const std::string& folder, const B& binding,
                                                    const Ticket& ticket,
                                                    std::string_view payload_digest,
                                                    std::string_view wire_digest,
                                                    Clock clock = system_clock()) {
    return create_for(folder, capture_keys::scope_names(binding), ticket, payload_digest,
                      wire_digest, std::move(clock));
  }
  [[nodiscard]] static core::Result<Journal> create_for(const std::string& folder,
                                                        const capture_keys::ScopeNames& scope,
                                                        const Ticket& ticket,
                                                        std::string_view payload_digest,
                                                        std::string_view wire_digest,
                                                        Clock clock = system_clock());

  Journal(Journal&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        record_(std::move(other.record_)),
        clock_(std::move(other.clock_)) {}
  Journal& operator=(Journal&&) = delete;
  // A journal dropped while its record is unfinished marks it "cancelled" (errors ignored).
  ~Journal();

  // Moves an unfinished record on; a record at a final outcome refuses and stays as it is.
  [[nodiscard]] core::Status mark(Outcome outcome);

  const std::string& path() const { return path_; }
  const Record& record() const { return record_; }

 private:
  Journal(std::string path, Record record, Clock clock)
      : path_(std::move(path)), record_(std::move(record)), clock_(std::move(clock)) {}
  std::string path_;
  Record record_;
  Clock clock_;
};

// The durable writer: a scratch file "<uuid>.<uuid>.tmp" beside the record, flushed, then
// linked into place (new: the record must not exist) or renamed over it (after checked_file),
// then the folder is flushed. The scratch file is removed on any failure.
[[nodiscard]] core::Status write(const std::string& path, const Record& record, bool new_file);
// A regular file (not a link) with one link, owned by us, no group or other bits, at most
// 4,096 bytes.
[[nodiscard]] core::Status checked_file(const std::string& path);

}  // namespace terminal::local_ai_journal
