// The small records that travel between the session host, the terminal commands, the
// recordings and the AI context: who a terminal belongs to (`Binding`), its size
// (`Dimensions`), a picture of its screen (`Snapshot`), the answer to an attach (`Attachment`)
// and its status (`Diagnostics`).
//
// JSON is written with keys in declaration order; compact text has no spaces. The compact
// `Binding` text is digested elsewhere, so its key order is part of the format.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace terminal {

using Json = core::json::Value;

inline constexpr std::string_view kDimensionsSentence =
    "Terminal dimensions must be 10–500 columns and 4–300 rows.";

// Which account, workspace, device and registered session a terminal belongs to, and the
// account generation under which that was verified. The generation is compared but never
// written.
struct Binding {
  std::string origin;
  std::string tenant_id;
  std::string workspace_id;
  std::string owner_id;
  std::string device_id;
  std::string session_id;
  std::uint64_t generation = 0;

  // Generation first, then the six texts byte for byte.
  friend bool operator==(const Binding& a, const Binding& b) {
    return a.generation == b.generation && a.origin == b.origin && a.tenant_id == b.tenant_id &&
           a.workspace_id == b.workspace_id && a.owner_id == b.owner_id &&
           a.device_id == b.device_id && a.session_id == b.session_id;
  }

  Json to_json() const;
  std::string to_compact() const;
};

struct Dimensions {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;

  friend bool operator==(const Dimensions&, const Dimensions&) = default;

  // Columns 10 to 500 and rows 4 to 300, else kDimensionsSentence.
  [[nodiscard]] static core::Status validate(std::uint16_t cols, std::uint16_t rows);

  // {"cols", "rows"} or [cols, rows], each an unsigned 16-bit integer; nothing else. Ranges
  // are the caller's check (`validate`). From text: core::record::from_text(text, from_json).
  [[nodiscard]] static core::Result<Dimensions> from_json(const Json& value);
};

struct Snapshot {
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::array<std::uint16_t, 2> cursor{};  // [row, column], zero-based
  bool alternate_screen = false;
  std::vector<std::uint8_t> ansi;
  std::string text;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;

  Json to_json() const;
  // The same text as to_json().dump(), written directly (a large screen's "ansi" array is
  // hundreds of thousands of numbers).
  std::string to_compact() const;
  void append_compact(std::string& out) const;

  // The eight members as an object, or the eight values as an array in order.
  [[nodiscard]] static core::Result<Snapshot> from_json(const Json& value);
};

struct Attachment {
  std::string id;
  bool read_only = false;
  Snapshot snapshot;

  friend bool operator==(const Attachment&, const Attachment&) = default;

  Json to_json() const;
  std::string to_compact() const;
};

// A session's status. The limits are reported values; the flow and the reader use the same
// numbers as constants.
struct Diagnostics {
  std::string state = "running";  // "running", "exited", "closed"
  std::uint64_t sequence = 0;
  std::uint64_t accepted_bytes = 0;
  std::uint64_t queued_bytes = 0;
  std::uint64_t in_flight_bytes = 0;
  std::uint64_t high_watermark = 100'000;
  std::uint64_t ack_threshold = 5'000;
  std::uint64_t queue_limit = 100'000;
  std::uint64_t input_queue_limit = 65'536;
  std::uint64_t read_chunk = 4'096;
  std::uint64_t frame_limit = 512;
  std::string recording = "off";
  std::optional<std::string> error;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::string> exit_signal;
  bool reader_done = false;

  friend bool operator==(const Diagnostics&, const Diagnostics&) = default;

  Json to_json() const;
};

// So that `object["binding"] = binding` writes the same object as the record's own writer.
void to_json(Json& out, const Binding& binding);
void to_json(Json& out, const Snapshot& snapshot);
void to_json(Json& out, const Attachment& attachment);
void to_json(Json& out, const Diagnostics& diagnostics);

}  // namespace terminal
