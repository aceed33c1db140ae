// Command output ranges inferred from the shell-integration markers (OSC 133: prompt start,
// command start, output start, command finished with an optional exit status) that a shell
// leaves in a recorded output stream. A range is an inference from bytes written by whatever ran
// in the terminal: it carries no execution authority.
//
//   context_commands::MarkerParser parser;
//   for (each event of the recording) parser.record(header, payload);
//   for (const auto& range : parser.ranges) range.id(recording_id);
//
// The parser is fed one event at a time and never fails; malformed marker sequences only move
// its counters.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_compile.h"
#include "assistant/context/context_records.h"
#include "core/json.h"
#include "terminal/capture/capture_crypto.h"

namespace terminal::context_commands {

inline constexpr std::string_view kBasis = "inferred_osc133_output_markers";
inline constexpr std::size_t kRangeLimit = 128;
inline constexpr std::uint64_t kEventSpanLimit = 100'000;
inline constexpr std::size_t kPayloadLimit = 64;

struct CommandRange {
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;  // the ESC of the command-finished marker (exclusive)
  std::optional<std::uint8_t> reported_exit_status;

  // Keys in declaration order; the status as null when absent.
  [[nodiscard]] bool write_compact(context::Compact& out) const;
  [[nodiscard]] core::json::Value to_json() const;
  // SHA-256 of the compact ["inferred_osc133_output_markers", recording id, range] text.
  [[nodiscard]] std::string id(std::string_view recording_id) const;

  friend bool operator==(const CommandRange&, const CommandRange&) = default;
};

class MarkerParser {
 public:
  // Feeds one event; snapshot and end events change nothing, a gap resets the parser.
  void record(const capture_crypto::RecordHeader& header, std::span<const std::uint8_t> payload);

  std::vector<CommandRange> ranges;
  std::uint64_t discarded_ranges = 0;
  std::uint64_t invalid_markers = 0;
  bool range_limit_reached = false;

  // An output-start marker is still open.
  [[nodiscard]] bool incomplete() const { return pending_.has_value(); }

 private:
  struct Point {
    std::uint64_t event = 0;
    std::uint64_t sequence = 0;
    std::uint64_t offset = 0;
  };
  enum class State : std::uint8_t { ground, escape, csi, osc, ignored_string };

  void reset();
  void drop_pending();
  void invalid_marker();
  void inspect(const Point& end_byte);
  void byte(std::uint8_t b, const Point& at);

  std::optional<Point> pending_;
  std::optional<std::uint64_t> next_offset_;
  State state_ = State::ground;
  Point escape_at_;  // the ESC that began the current escape or OSC
  std::string payload_;
  bool esc_pending_ = false;
  bool malformed_ = false;
  std::uint8_t utf8_pending_ = 0;
};

// ---- Reading ranges from recordings ----

struct PathBinding {
  std::string path;
  capture_crypto::WrapBinding binding;
};
// The recording's path and key binding, an exclusion reason ("source_unavailable",
// "scan_budget") or a failure sentence.
using PathRead = std::variant<PathBinding, context::Reason, context::Failure>;
[[nodiscard]] PathRead path_binding(const std::string& recordings, const Binding& binding,
                                    std::string_view recording_id, std::uint64_t scan_total);

// The ranges of one recording as the JSON answer of the catalog.
[[nodiscard]] core::Result<core::json::Value> catalog(const std::string& recordings,
                                                      const Binding& binding,
                                                      std::span<const std::uint8_t> workspace_key,
                                                      std::string_view recording_id);

// One selected range as an item with a CommandCitation (no redaction yet). Both passes over the
// recording are added to `scan_total`.
[[nodiscard]] context::SourceRead read_source(const std::string& recordings, const Binding& binding,
                                              std::span<const std::uint8_t> workspace_key,
                                              const CommandSelection& selection,
                                              std::uint64_t& scan_total);

#ifdef QUILLSPAN_TEST_SEAMS
// Test builds only: while the object lives, `read_source` runs `between` after its first pass,
// where a recording still being written may grow (or be replaced) before the second.
class ScopedBetweenPasses {
 public:
  explicit ScopedBetweenPasses(std::function<void()> between);
  ~ScopedBetweenPasses();
  ScopedBetweenPasses(const ScopedBetweenPasses&) = delete;
  ScopedBetweenPasses& operator=(const ScopedBetweenPasses&) = delete;

 private:
  std::function<void()> previous_;
};
#endif

}  // namespace terminal::context_commands
