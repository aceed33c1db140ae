// Command ranges read from recordings: the catalog of a recording's ranges and one range read
// as evidence, scanned twice so that the range found in the first pass is proved in the second.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_drawn_lines.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "terminal/capture/capture_store.h"

namespace terminal::context_commands {
namespace {

using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;

constexpr std::uint64_t kFileLimit = context::kScanFileLimit;
constexpr std::uint64_t kTotalLimit = context::kScanTotalLimit;
constexpr std::uint64_t kRangeBytes = 1'048'576;

// Bytes one pass may read: the file limit or what is left of the operation's total, whichever is
// smaller. With 224 MiB already read, 32 MiB remain. The inner minimum keeps the subtraction from
// wrapping when the total is already past the limit, and the result is then 0.
std::uint64_t pass_limit(std::uint64_t total) {
  return std::min(kFileLimit, kTotalLimit - std::min(total, kTotalLimit));
}

#ifdef QUILLSPAN_TEST_SEAMS
std::mutex& between_mutex() {
  static std::mutex m;
  return m;
}
std::function<void()>& between_passes() {
  static std::function<void()> f;
  return f;
}
// Copies the callback under the lock and calls it after the lock is released, so a callback that
// itself installs or removes a `ScopedBetweenPasses` does not deadlock.
void run_between_passes() {
  std::function<void()> f;
  {
    std::lock_guard lock(between_mutex());
    f = between_passes();
  }
  if (f) f();
}
#else
void run_between_passes() {}
#endif

// Adds a length as eight big-endian bytes: 258 becomes six zero bytes, then 1 and 2. Written
// before each variable-length field, it keeps the field boundaries part of the digest, so moving a
// byte from one field to the next changes the result.
void feed_length(core::Sha256Stream& digest, std::uint64_t n) {
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<std::size_t>(i)] = n & 0xFF;
  digest.update(be);
}

}  // namespace

// Finds the recording's file and checks it before any scan. A missing file or an exhausted budget
// comes back as a `Reason`; a malformed id, another file type, an unreadable binding or a foreign
// scope comes back as a `Failure`. Callers pass the bytes already read in `scan_total`, which is
// not changed here.
PathRead path_binding(const std::string& recordings, const Binding& binding,
                      std::string_view recording_id, std::uint64_t scan_total) {
  auto uuid = core::Uuid::parse(recording_id);
  if (!uuid) return context::Failure{"Recording identity invalid."};
  // The file name is built from the parsed UUID and not from the caller's text, so path characters
  // in the id cannot reach the file system.
  const std::string path = recordings + "/" + uuid->to_string() + ".orec";
  struct stat st {};
  // `lstat` does not follow a symbolic link, so a link in place of the recording fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return context::Reason{"source_unavailable"};
    return context::Failure{"Command recording unavailable."};
  }
  if (!S_ISREG(st.st_mode)) return context::Failure{"Command recording type invalid."};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Saturates instead of wrapping, so a huge total still compares as over the limit.
  const std::uint64_t sum = scan_total > UINT64_MAX - size ? UINT64_MAX : scan_total + size;
  if (size > kFileLimit || sum > kTotalLimit) return context::Reason{"scan_budget"};
  auto wrap = capture_store::peek_binding(path, kFileLimit);
  if (!wrap) return context::Failure{wrap.error()};
  // Compares the id as the caller spelled it, not the normalised form that named the file. A
  // spelling that parses but differs from the recorded one is refused.
  if (wrap->recording_id != recording_id || !context::source_scope(binding, *wrap))
    return context::Failure{"Command recording scope mismatch."};
  return PathBinding{path, std::move(*wrap)};
}

// Lists the ranges after a single scan with a budget of its own, starting from 0. Both reasons,
// missing and too large, are merged into one sentence, because the result has no channel for a
// `Reason`.
core::Result<core::json::Value> catalog(const std::string& recordings, const Binding& binding,
                                        std::span<const std::uint8_t> workspace_key,
                                        std::string_view recording_id) {
  PathRead found = path_binding(recordings, binding, recording_id, 0);
  if (auto* failure = std::get_if<context::Failure>(&found)) return core::fail(failure->sentence);
  if (std::holds_alternative<context::Reason>(found))
    return core::fail("Command recording unavailable or exceeds scan limit.");
  const auto& pb = std::get<PathBinding>(found);
  MarkerParser parser;
  auto scan = capture_store::scan_verified_capped(
      pb.path, workspace_key, pb.binding, kFileLimit,
      [&](const RecordHeader& h, std::span<const std::uint8_t> payload) -> core::Status {
        parser.record(h, payload);
        return {};
      });
  // The parser was fed while the scan was still running, so its ranges may be used only once the
  // whole scan has succeeded.
  if (!scan) return std::unexpected(scan.error());
  core::json::Value ranges = core::json::Value::array();
  for (const auto& range : parser.ranges) {
    core::json::Value row = core::json::Value::object();
    row["command_range_id"] = range.id(recording_id);
    row["range"] = range.to_json();
    ranges.push_back(std::move(row));
  }
  core::json::Value out = core::json::Value::object();
  out["recording_id"] = std::string(recording_id);
  out["session_id"] = pb.binding.session_id;
  out["ranges"] = std::move(ranges);
  out["basis"] = std::string(kBasis);
  out["execution_authority"] = false;
  out["recording_sealed"] = scan->complete;
  out["incomplete_range"] = parser.incomplete();
  out["discarded_ranges"] = parser.discarded_ranges;
  out["invalid_markers"] = parser.invalid_markers;
  out["range_limit_reached"] = parser.range_limit_reached;
  return out;
}

// The first pass finds the selected range by its identity; the second reads the file again, proves
// that the same range is there, and collects its bytes, digest and terminal widths. `scan_total`
// is both input and output: each successful pass adds the bytes it read, so one call charges a
// recording twice.
context::SourceRead read_source(const std::string& recordings, const Binding& binding,
                                std::span<const std::uint8_t> workspace_key,
                                const CommandSelection& selection, std::uint64_t& scan_total) {
  PathRead found = path_binding(recordings, binding, selection.recording_id, scan_total);
  if (!std::holds_alternative<PathBinding>(found)) {
    if (auto* f = std::get_if<context::Failure>(&found)) return *f;
    return std::get<context::Reason>(found);
  }
  const PathBinding first_pass = std::get<PathBinding>(found);
  MarkerParser parser;
  auto scan = capture_store::scan_verified_capped(
      first_pass.path, workspace_key, first_pass.binding, pass_limit(scan_total),
      [&](const RecordHeader& h, std::span<const std::uint8_t> payload) -> core::Status {
        parser.record(h, payload);
        return {};
      });
  if (!scan) return context::Failure{scan.error()};
  scan_total += scan->bytes_read;
  // An identity is a hash and cannot be turned back into offsets, so it is computed again for each
  // range found and compared.
  const auto chosen_it =
      std::find_if(parser.ranges.begin(), parser.ranges.end(), [&](const CommandRange& r) {
        return r.id(selection.recording_id) == selection.command_range_id;
      });
  if (chosen_it == parser.ranges.end()) return context::Reason{"range_unavailable"};
  const CommandRange range = *chosen_it;
  // The end offset is exclusive, so equal offsets mean that nothing was printed between the two
  // markers.
  if (range.end_offset == range.start_offset) return context::Reason{"no_output"};
  // Refused before the second pass, which bounds the memory for the collected bytes. Exactly
  // 1,048,576 bytes are still accepted.
  if (range.end_offset - range.start_offset > kRangeBytes)
    return context::Reason{"source_memory_budget"};

  run_between_passes();
  // Repeats all file checks with the first pass included in the total, since the file may have
  // been removed, replaced or grown in the meantime.
  PathRead again = path_binding(recordings, binding, selection.recording_id, scan_total);
  if (!std::holds_alternative<PathBinding>(again)) {
    if (auto* f = std::get_if<context::Failure>(&again)) return *f;
    return std::get<context::Reason>(again);
  }
  const PathBinding& second_pass = std::get<PathBinding>(again);
  if (!(second_pass.binding == first_pass.binding))
    return context::Failure{"Command recording binding changed."};
  // A fresh parser derives the ranges again from the second read, independently of what the first
  // pass found.
  MarkerParser check;
  core::Sha256Stream digest;
  core::SecretString collected;
  context::RecordedWidths widths(range.first_event, range.last_event);
  auto second = capture_store::scan_verified_capped(
      second_pass.path, workspace_key, second_pass.binding, pass_limit(scan_total),
      [&](const RecordHeader& h, std::span<const std::uint8_t> payload) -> core::Status {
        check.record(h, payload);
        // The width tracker is fed ahead of the event filter, so it also hears of output and
        // snapshots outside the range, such as a snapshot that came before the command.
        if (h.kind == RecordKind::output) widths.output();
        if (h.kind == RecordKind::snapshot)
          widths.snapshot(
              h.event_index,
              std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
              collected.size());
        // The digest takes whole records of each kind between the first and the last event, header
        // text and payload. The offsets trim just the collected text, so output that shares an
        // event with the range counts in the digest but not in the text.
        if (h.event_index < range.first_event || h.event_index > range.last_event) return {};
        auto text = h.aad();
        if (!text) return core::fail("Command provenance invalid.");
        feed_length(digest, text->size());
        digest.update(core::as_bytes(*text));
        feed_length(digest, payload.size());
        digest.update(payload);
        if (h.kind != RecordKind::output) return {};
        for (std::size_t i = 0; i < payload.size(); ++i) {
          // Cuts the payload to the range: for a payload starting at offset 100 and a range from
          // 103 to 106, the bytes at indexes 3, 4 and 5 are kept.
          const std::uint64_t at = h.start_offset + i;
          if (at >= range.start_offset && at < range.end_offset)
            collected.push_back(static_cast<char>(payload[i]));
        }
        return {};
      });
  if (!second) return context::Failure{second.error()};
  scan_total += second->bytes_read;
  // Both conditions are needed: the range must turn up again in the second pass, and the collected
  // bytes must fill it completely.
  if (std::find(check.ranges.begin(), check.ranges.end(), range) == check.ranges.end() ||
      collected.size() != range.end_offset - range.start_offset)
    return context::Reason{"range_unavailable"};
  // Has to look at the raw bytes, because the projection below replaces ill-formed parts and its
  // result would no longer show them.
  const bool replaced = !core::utf8::is_valid(collected);
  // Output reads as the lines a person saw: a line a line editor redrew, as it was left, on rows
  // as wide as the terminal was when it was drawn.
  context::DrawnMasks masks;
  const core::SecretString drawn = widths.drawn(collected, masks);
  auto rendering = context::visible_text(drawn);
  if (!rendering) return context::Reason{std::string(rendering.error())};
  CommandCitation citation;
  Citation& c = citation.command_recording;
  c.recording_id = selection.recording_id;
  c.session_id = second_pass.binding.session_id;  // the recording's session, whoever compiles
  c.first_event = range.first_event;
  c.last_event = range.last_event;
  c.first_sequence = range.first_sequence;
  c.last_sequence = range.last_sequence;
  c.start_offset = range.start_offset;
  c.end_offset = range.end_offset;
  c.source_digest = core::hex_encode(digest.finish());
  c.snapshot = false;
  // Constant, because the boundaries are deduced from marker bytes within the output; nothing here
  // observes the command itself.
  c.inferred_boundary = true;
  c.recording_sealed = second->complete;
  c.replacement_characters = replaced;
  citation.command_range_id = selection.command_range_id;
  citation.reported_exit_status = range.reported_exit_status;
  citation.basis = std::string(kBasis);
  citation.execution_authority = false;
  return ContextItem{{std::move(citation)},
                     std::move(*rendering),
                     std::nullopt,
                     context::masks_as_read(drawn, masks)};
}

#ifdef QUILLSPAN_TEST_SEAMS
// Keeps the callback that was installed before, so that scopes can nest. They must end in reverse
// order of creation, or an outer callback is put back at the wrong time.
ScopedBetweenPasses::ScopedBetweenPasses(std::function<void()> between) {
  std::lock_guard lock(between_mutex());
  previous_ = std::exchange(between_passes(), std::move(between));
}
ScopedBetweenPasses::~ScopedBetweenPasses() {
  std::lock_guard lock(between_mutex());
  between_passes() = std::move(previous_);
}
#endif

}  // namespace terminal::context_commands
