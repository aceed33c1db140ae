/*
 * Checks the citations and redaction records attached to context evidence, and maps a citation
 * back to the selection and digest it stands for. The checks compare a record's fields with one
 * another and, for redactions and summaries, with the item's text; they do not fetch the cited
 * source, so passing means consistent, not still current. Ranges are ordered before they are
 * subtracted, because the counters are unsigned and a reversed pair would wrap to a huge value.
 * The union functions visit the held member and treat the last branch as the catch-all.
 */
#include "assistant/context/context_records.h"

#include <algorithm>
#include <type_traits>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_records_detail.h"
#include "core/uuid.h"

namespace terminal {
namespace {

constexpr std::string_view kProfile = "orvex-context-redaction-1";
constexpr std::string_view kCoverage = "heuristic_not_complete";
constexpr std::uint64_t kCounterLimit = 2'097'152;
constexpr std::uint64_t kSpanLimit = 100'000;
constexpr std::string_view kSummaryMethod = "orvex-extractive-head-tail-1";
constexpr std::uint64_t kSummarySourceLimit = 1'048'576;

bool is_uuid(std::string_view text) { return core::Uuid::parse(text).has_value(); }

}  // namespace

namespace context_detail {

// Uppercase is refused because digests are compared as plain strings, so each value needs a single
// spelling.
bool lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '-';
  });
}

// The length varies with the count: 40 fixed bytes plus the decimal digits, so 500 omitted bytes
// give 43. `SummaryCitation::valid` rebuilds this text and compares it byte for byte, so changing
// the wording makes summaries that carry the old marker fail.
std::string summary_marker(std::uint64_t omitted) {
  return "\n[... " + std::to_string(omitted) + " derived UTF-8 bytes omitted ...]\n";
}

}  // namespace context_detail

using context_detail::lower_hex_digest;

// ---- Redaction ----------------------------------------------------------------------------

bool Redaction::valid(std::string_view text) const {
  return profile == kProfile && coverage == kCoverage && masked_spans <= kCounterLimit &&
         removed_control_characters <= kCounterLimit && lower_hex_digest(projection_digest) &&
         projection_digest == context::hash(text);
}

bool Redaction::write_compact(context::Compact& out) const {
  // The `terminal::` qualifier is needed here and in the wrappers below: the member of the same
  // name hides the free template.
  return terminal::write_compact(out, *this);
}

core::json::Value Redaction::to_json() const { return terminal::to_json(*this); }

std::expected<Redaction, std::string> Redaction::read(const core::json::Value& value) {
  return terminal::read<Redaction>(value);
}

std::expected<Redaction, std::string> Redaction::parse(std::string_view text) {
  return terminal::parse<Redaction>(text);
}

// ---- Form checks --------------------------------------------------------------------------

bool SummarySelection::valid() const {
  // The limit applies to the difference, so events 1 to 100,001 pass and 1 to 100,002 do not.
  return is_uuid(recording_id) && first_event >= 1 && last_event >= first_event &&
         last_event - first_event <= kSpanLimit && summary_bytes >= 256 &&
         summary_bytes <= 65'536 &&
         (!previous_context_id || lower_hex_digest(*previous_context_id));
}

bool GraphCitation::validate() const {
  if (!is_uuid(revision_id) || !context_detail::identifier(asset_id)) return false;
  if (!lower_hex_digest(source_digest) || !lower_hex_digest(projection_digest)) return false;
  if (basis != "accepted_immutable_target_revision") return false;
  if (fact_ids.empty() || fact_ids.size() > 1024) return false;
  for (std::size_t i = 0; i < fact_ids.size(); ++i) {
    if (!is_uuid(fact_ids[i])) return false;
    // Strict order also rules out duplicates, so a set of facts has just one accepted listing.
    if (i > 0 && !(fact_ids[i - 1] < fact_ids[i])) return false;
  }
  return true;
}

SummarySelection SummaryCitation::selection() const {
  return SummarySelection{recording.recording_id, recording.first_event, recording.last_event,
                          summary_bytes, previous_context_id};
}

namespace {

// An offset is a boundary at either end of the text or where the byte there is not a UTF-8
// continuation byte (0x80 to 0xBF). In a text holding only C3 A9, offset 1 is refused; offsets
// past the end are too.
bool char_boundary(std::string_view text, std::size_t offset) {
  if (offset == 0 || offset >= text.size()) return offset <= text.size();
  const auto b = static_cast<unsigned char>(text[offset]);
  return b < 0x80 || b > 0xBF;
}

}  // namespace

// Accepts two shapes: the whole source as one range, or a head and a tail joined by the marker.
// For a 1,000-byte source with ranges 0-300 and 800-1,000, 500 bytes are retained and 500 omitted;
// the text must be 543 bytes, with the marker at 300 and the tail from 343.
bool SummaryCitation::valid(std::string_view text) const {
  if (!selection().valid()) return false;
  if (recording.snapshot || !recording.inferred_boundary) return false;
  if (method != kSummaryMethod) return false;
  if (!lower_hex_digest(source_projection_digest)) return false;
  if (source_projection_bytes < 1 || source_projection_bytes > kSummarySourceLimit) return false;
  if (text.size() > summary_bytes) return false;
  if (omitted_bytes > source_projection_bytes) return false;
  const auto& r = retained_ranges;
  if (r.empty() || r.size() > 2) return false;
  std::uint64_t retained = 0;
  for (const auto& range : r) {
    if (!(range.start < range.end && range.end <= source_projection_bytes)) return false;
    retained += range.end - range.start;
  }
  // Touching ranges are refused, so two ranges always leave a gap between them.
  if (r.size() == 2 && !(r[0].end < r[1].start)) return false;
  if (r.front().start != 0 || r.back().end != source_projection_bytes) return false;
  if (retained + omitted_bytes != source_projection_bytes) return false;
  if (omitted_bytes > 0) {
    if (r.size() != 2) return false;
    const std::string marker = context_detail::summary_marker(omitted_bytes);
    if (text.size() != retained + marker.size()) return false;
    // The head starts at source offset 0, so its end is also the marker's offset in the text. The
    // size check above keeps this offset within the text, as `substr` requires.
    const std::size_t at = r[0].end;
    if (text.substr(at, marker.size()) != marker) return false;
    return char_boundary(text, at) && char_boundary(text, at + marker.size());
  }
  // With nothing omitted the text is the entire source projection, so its digest can be recomputed
  // here; a shortened text cannot prove that digest.
  return r.size() == 1 && text.size() == source_projection_bytes &&
         context::hash(text) == source_projection_digest;
}

bool CommandCitation::valid() const {
  const Citation& c = command_recording;
  if (!is_uuid(c.recording_id) || !is_uuid(c.session_id)) return false;
  if (!lower_hex_digest(command_range_id) || !lower_hex_digest(c.source_digest)) return false;
  if (c.first_event < 1 || c.first_event > c.last_event || c.last_event - c.first_event > kSpanLimit ||
      c.last_sequence < c.first_sequence || c.end_offset < c.start_offset)
    return false;
  if (c.snapshot || !c.inferred_boundary || !c.gap_events.empty()) return false;
  if (basis != "inferred_osc133_output_markers" || execution_authority) return false;
  // The id is recomputed from the cited bounds, exit status and recording, so those fields must
  // agree with the id they travel with.
  context_commands::CommandRange range{c.first_event,  c.last_event, c.first_sequence,
                                       c.last_sequence, c.start_offset, c.end_offset,
                                       reported_exit_status};
  return command_range_id == range.id(c.recording_id);
}

bool LiveCitation::valid() const {
  if (!is_uuid(live_capture_id) || !is_uuid(session_id) || !is_uuid(attachment_id)) return false;
  if (basis != "native_accepted_pty_complete_lines_v1") return false;
  if (!(1 <= first_sequence && first_sequence <= last_sequence &&
        last_sequence <= captured_sequence))
    return false;
  if (!(start_offset < end_offset && end_offset <= captured_offset)) return false;
  if (excluded_partial_bytes != captured_offset - end_offset ||
      omitted_prefix_bytes != start_offset || utf8_bytes != end_offset - start_offset)
    return false;
  // These limits and the basis above repeat `kLineLimit`, `kByteLimit` and `kBasis` in
  // context_live.h; change them together.
  if (complete_lines < 1 || complete_lines > 200 || utf8_bytes > 32'768) return false;
  return lower_hex_digest(source_digest);
}

ContextSource ContextCitation::source() const {
  return std::visit(
      [](const auto& c) -> ContextSource {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Citation>) {
          return {SourceSelection{c.recording_id, c.first_event, c.last_event, c.snapshot}};
        } else if constexpr (std::is_same_v<C, DocumentCitation>) {
          return {DocumentSelection{c.document_id, c.first_line, c.last_line}};
        } else if constexpr (std::is_same_v<C, GraphCitation>) {
          return {GraphSelection{c.revision_id, c.asset_id}};
        } else if constexpr (std::is_same_v<C, SummaryCitation>) {
          return {c.selection()};
        } else if constexpr (std::is_same_v<C, CommandCitation>) {
          return {CommandSelection{c.command_recording.recording_id, c.command_range_id}};
        } else {
          return {LiveSelection{c.live_capture_id}};
        }
      },
      member);
}

std::string ContextCitation::source_digest() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SummaryCitation>) {
          return c.recording.source_digest;
        } else if constexpr (std::is_same_v<C, CommandCitation>) {
          return c.command_recording.source_digest;
        } else {
          // A new union member with its own `source_digest` would land here without a compile
          // error.
          return c.source_digest;
        }
      },
      member);
}

core::json::Value citation_resolution(const ContextItem* verified) {
  core::json::Value v = core::json::Value::object();
  if (verified == nullptr) {
    v["status"] = "unavailable";
  } else {
    v["status"] = "verified";
    v["projection"] = to_json(*verified);
  }
  return v;
}

}  // namespace terminal
