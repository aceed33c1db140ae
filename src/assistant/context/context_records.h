// The records of a compiled context that travel with its evidence. Each has a compact writer
// (keys in declaration order; digests and identities are taken over that text), a JSON value
// writer for replies, and a strict reader that refuses unknown, repeated and missing keys and
// also accepts the positional form (an array of the field values in declaration order).
//
//   auto preview = QS_TRY_WITH(ContextPreview::parse(text), "Saved context invalid.");
//   auto compact = QS_TRY(context::encoded(preview));
//
// Every record lists its fields once, in `fields`, and the generic readers and writers below
// work from that list, so the key order of the writers, the readers and equality never drift.
// The two unions (`ContextSource`, `ContextCitation`) carry no tag: a reader tries the members
// in their fixed order and takes the first that reads.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/context/context.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/context_inference.h"
#include "core/json.h"
#include "core/secret.h"

namespace terminal {

// What redaction did to the text of the item that carries it.
struct Redaction {
  std::string profile;
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  std::string projection_digest;  // lowercase hex SHA-256 of the redacted text
  std::string coverage;

  // A well-formed record of the current profile for exactly this redacted text.
  [[nodiscard]] bool valid(std::string_view text) const;

  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("profile", s.profile);
    v("masked_spans", s.masked_spans);
    v("removed_control_characters", s.removed_control_characters);
    v("projection_digest", s.projection_digest);
    v("coverage", s.coverage);
  }

  [[nodiscard]] bool write_compact(context::Compact& out) const;
  [[nodiscard]] core::json::Value to_json() const;
  // The reader's own error text on refusal.
  [[nodiscard]] static std::expected<Redaction, std::string> read(const core::json::Value& value);
  [[nodiscard]] static std::expected<Redaction, std::string> parse(std::string_view text);

  friend bool operator==(const Redaction&, const Redaction&) = default;
};

// Marks a field that may be absent and is left out of the written object when it is.
inline constexpr bool kOmitWhenAbsent = true;

// ---- Source selections --------------------------------------------------------------------

struct SourceSelection {  // a recording range
  std::string recording_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  bool snapshot = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recording_id", s.recording_id);
    v("first_event", s.first_event);
    v("last_event", s.last_event);
    v("snapshot", s.snapshot);
  }
  friend bool operator==(const SourceSelection&, const SourceSelection&) = default;
};

struct DocumentSelection {  // lines of a pinned document
  std::string document_id;
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("document_id", s.document_id);
    v("first_line", s.first_line);
    v("last_line", s.last_line);
  }
  friend bool operator==(const DocumentSelection&, const DocumentSelection&) = default;
};

struct GraphSelection {  // workspace facts of one asset
  std::string revision_id;
  std::string asset_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("revision_id", s.revision_id);
    v("asset_id", s.asset_id);
  }
  friend bool operator==(const GraphSelection&, const GraphSelection&) = default;
  friend auto operator<=>(const GraphSelection&, const GraphSelection&) = default;
};

struct SummarySelection {  // head and tail of a recording range
  std::string recording_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t summary_bytes = 0;
  std::optional<std::string> previous_context_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recording_id", s.recording_id);
    v("first_event", s.first_event);
    v("last_event", s.last_event);
    v("summary_bytes", s.summary_bytes);
    v("previous_context_id", s.previous_context_id, kOmitWhenAbsent);
  }
  // The rules of a selection: UUID, event span, budget, predecessor id.
  [[nodiscard]] bool valid() const;
  friend bool operator==(const SummarySelection&, const SummarySelection&) = default;
};

struct CommandSelection {  // one inferred command output range
  std::string recording_id;
  std::string command_range_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recording_id", s.recording_id);
    v("command_range_id", s.command_range_id);
  }
  friend bool operator==(const CommandSelection&, const CommandSelection&) = default;
};

struct LiveSelection {  // a live terminal capture
  std::string live_capture_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("live_capture_id", s.live_capture_id);
  }
  friend bool operator==(const LiveSelection&, const LiveSelection&) = default;
};

// The selection union; the member order is the reader order.
struct ContextSource {
  using Member = std::variant<SourceSelection, DocumentSelection, GraphSelection, SummarySelection,
                              CommandSelection, LiveSelection>;
  Member member;

  template <class T>
  [[nodiscard]] const T* as() const {
    return std::get_if<T>(&member);
  }
  friend bool operator==(const ContextSource&, const ContextSource&) = default;
};

// ---- Citations ----------------------------------------------------------------------------

struct Citation {  // a recording range as read
  std::string recording_id;
  std::string session_id;
  std::uint64_t first_event = 0;
  std::uint64_t last_event = 0;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string source_digest;
  bool snapshot = false;
  bool inferred_boundary = false;
  std::vector<std::uint64_t> gap_events;
  bool recording_sealed = false;
  bool replacement_characters = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recording_id", s.recording_id);
    v("session_id", s.session_id);
    v("first_event", s.first_event);
    v("last_event", s.last_event);
    v("first_sequence", s.first_sequence);
    v("last_sequence", s.last_sequence);
    v("start_offset", s.start_offset);
    v("end_offset", s.end_offset);
    v("source_digest", s.source_digest);
    v("snapshot", s.snapshot);
    v("inferred_boundary", s.inferred_boundary);
    v("gap_events", s.gap_events);
    v("recording_sealed", s.recording_sealed);
    v("replacement_characters", s.replacement_characters);
  }
  friend bool operator==(const Citation&, const Citation&) = default;
};

enum class DocumentKind { file, runbook };

struct DocumentCitation {
  std::string document_id;
  DocumentKind document_kind = DocumentKind::file;
  core::SecretString name;  // a source projection; redaction replaces it
  std::uint64_t first_line = 0;
  std::uint64_t last_line = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::string source_digest;
  std::string range_digest;
  std::string basis;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("document_id", s.document_id);
    v("document_kind", s.document_kind);
    v("name", s.name);
    v("first_line", s.first_line);
    v("last_line", s.last_line);
    v("start_offset", s.start_offset);
    v("end_offset", s.end_offset);
    v("source_digest", s.source_digest);
    v("range_digest", s.range_digest);
    v("basis", s.basis);
  }
  friend bool operator==(const DocumentCitation&, const DocumentCitation&) = default;
};

struct GraphCitation {
  std::string revision_id;
  std::string asset_id;
  std::string source_digest;
  std::string projection_digest;
  std::vector<std::string> fact_ids;
  std::string basis;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("revision_id", s.revision_id);
    v("asset_id", s.asset_id);
    v("source_digest", s.source_digest);
    v("projection_digest", s.projection_digest);
    v("fact_ids", s.fact_ids);
    v("basis", s.basis);
  }
  // Well formed: valid selection, lowercase digests, the fixed basis, 1 to 1,024 UUID fact ids
  // in strictly ascending byte order.
  [[nodiscard]] bool validate() const;
  friend bool operator==(const GraphCitation&, const GraphCitation&) = default;
};

struct ProjectionRange {  // half-open byte range of a summary's source
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("start", s.start);
    v("end", s.end);
  }
  friend bool operator==(const ProjectionRange&, const ProjectionRange&) = default;
};

struct SummaryCitation {
  Citation recording;
  std::uint64_t summary_bytes = 0;
  std::optional<std::string> previous_context_id;
  std::string method;
  std::string source_projection_digest;
  std::uint64_t source_projection_bytes = 0;
  std::vector<ProjectionRange> retained_ranges;
  std::uint64_t omitted_bytes = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("recording", s.recording);
    v("summary_bytes", s.summary_bytes);
    v("previous_context_id", s.previous_context_id, kOmitWhenAbsent);
    v("method", s.method);
    v("source_projection_digest", s.source_projection_digest);
    v("source_projection_bytes", s.source_projection_bytes);
    v("retained_ranges", s.retained_ranges);
    v("omitted_bytes", s.omitted_bytes);
  }
  [[nodiscard]] SummarySelection selection() const;
  // Well formed and consistent with the text of the item that carries it.
  [[nodiscard]] bool valid(std::string_view text) const;
  friend bool operator==(const SummaryCitation&, const SummaryCitation&) = default;
};

struct CommandCitation {
  Citation command_recording;
  std::string command_range_id;
  std::optional<std::uint8_t> reported_exit_status;
  std::string basis;
  bool execution_authority = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("command_recording", s.command_recording);
    v("command_range_id", s.command_range_id);
    v("reported_exit_status", s.reported_exit_status);
    v("basis", s.basis);
    v("execution_authority", s.execution_authority);
  }
  [[nodiscard]] bool valid() const;
  friend bool operator==(const CommandCitation&, const CommandCitation&) = default;
};

struct LiveCitation {
  std::string live_capture_id;
  std::string session_id;
  std::string attachment_id;
  std::string basis;
  std::uint64_t first_sequence = 0;
  std::uint64_t last_sequence = 0;
  std::uint64_t captured_sequence = 0;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;
  std::uint64_t captured_offset = 0;
  std::uint64_t complete_lines = 0;
  std::uint64_t utf8_bytes = 0;
  std::uint64_t omitted_complete_lines = 0;
  std::uint64_t omitted_prefix_bytes = 0;
  std::uint64_t excluded_partial_bytes = 0;
  std::string source_digest;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("live_capture_id", s.live_capture_id);
    v("session_id", s.session_id);
    v("attachment_id", s.attachment_id);
    v("basis", s.basis);
    v("first_sequence", s.first_sequence);
    v("last_sequence", s.last_sequence);
    v("captured_sequence", s.captured_sequence);
    v("start_offset", s.start_offset);
    v("end_offset", s.end_offset);
    v("captured_offset", s.captured_offset);
    v("complete_lines", s.complete_lines);
    v("utf8_bytes", s.utf8_bytes);
    v("omitted_complete_lines", s.omitted_complete_lines);
    v("omitted_prefix_bytes", s.omitted_prefix_bytes);
    v("excluded_partial_bytes", s.excluded_partial_bytes);
    v("source_digest", s.source_digest);
  }
  [[nodiscard]] bool valid() const;
  friend bool operator==(const LiveCitation&, const LiveCitation&) = default;
};

// The citation union; the member order is the reader order.
struct ContextCitation {
  using Member = std::variant<Citation, DocumentCitation, GraphCitation, SummaryCitation,
                              CommandCitation, LiveCitation>;
  Member member;

  template <class T>
  [[nodiscard]] const T* as() const {
    return std::get_if<T>(&member);
  }
  template <class T>
  [[nodiscard]] T* as() {
    return std::get_if<T>(&member);
  }
  // The selection this citation was produced from.
  [[nodiscard]] ContextSource source() const;
  // The digest of the bytes read: the recording citation's for summaries and command ranges.
  [[nodiscard]] std::string source_digest() const;
  friend bool operator==(const ContextCitation&, const ContextCitation&) = default;
};

// ---- Items, exclusions, requests, previews ------------------------------------------------

struct ContextItem {
  ContextCitation citation;
  core::SecretString text;
  std::optional<Redaction> redaction;
  // No part of the record: spans of the text of an item not yet redacted, its projection undone,
  // that another reading of the terminal output it was drawn from masks (context_drawn_lines.h),
  // in order. Its redaction masks what its own rules leave of them, and counts each such part.
  std::vector<context::DrawnMask> drawn_masks;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("citation", s.citation);
    v("text", s.text);
    v("redaction", s.redaction, kOmitWhenAbsent);
  }
  friend bool operator==(const ContextItem& a, const ContextItem& b) {
    return a.citation == b.citation && a.text == b.text && a.redaction == b.redaction;
  }
};

struct Exclusion {
  ContextSource source;
  std::optional<std::string> source_digest;  // written as null when absent
  std::string reason;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("source", s.source);
    v("source_digest", s.source_digest);
    v("reason", s.reason);
  }
  friend bool operator==(const Exclusion&, const Exclusion&) = default;
};

struct ContextRequest {
  std::vector<ContextSource> sources;
  std::uint64_t byte_budget = 0;
  std::uint64_t token_allowance = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("sources", s.sources);
    v("byte_budget", s.byte_budget);
    v("token_allowance", s.token_allowance);
  }
  // "Context selection or budget invalid." or "Context source range invalid or duplicated.".
  [[nodiscard]] core::Status validate() const;
  friend bool operator==(const ContextRequest&, const ContextRequest&) = default;
};

inline constexpr std::string_view kTokenMeasure = "utf8_bytes_not_provider_tokenization";
inline constexpr std::string_view kCompilerPrefix = "orvex-context-local-";

struct ContextPreview {
  std::uint8_t schema_version = 0;
  std::string compiler_version;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  ContextRequest request;
  std::vector<ContextItem> items;
  std::vector<Exclusion> exclusions;
  std::uint64_t content_bytes = 0;
  std::uint64_t token_upper_estimate = 0;
  std::string token_measure;
  std::string content_digest;
  std::string context_id;
  bool egress_authorized = false;
  std::optional<context_inference::PreparedInference> inference;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("schema_version", s.schema_version);
    v("compiler_version", s.compiler_version);
    v("origin", s.origin);
    v("owner_id", s.owner_id);
    v("tenant_id", s.tenant_id);
    v("workspace_id", s.workspace_id);
    v("device_id", s.device_id);
    v("request", s.request);
    v("items", s.items);
    v("exclusions", s.exclusions);
    v("content_bytes", s.content_bytes);
    v("token_upper_estimate", s.token_upper_estimate);
    v("token_measure", s.token_measure);
    v("content_digest", s.content_digest);
    v("context_id", s.context_id);
    v("egress_authorized", s.egress_authorized);
    v("inference", s.inference, kOmitWhenAbsent);
  }
  friend bool operator==(const ContextPreview&, const ContextPreview&) = default;
};

// ---- Generic readers and writers ----------------------------------------------------------

// Compact text (keys in declaration order); false when a text is not UTF-8.
template <class T>
[[nodiscard]] bool write_compact(context::Compact& out, const T& record);
// The JSON value for replies, same key order.
template <class T>
[[nodiscard]] core::json::Value to_json(const T& record);
// Strict reader of a parsed value; the error names the first rule broken.
template <class T>
[[nodiscard]] std::expected<T, std::string> read(const core::json::Value& value);
// Parses the text strictly, then reads it.
template <class T>
[[nodiscard]] std::expected<T, std::string> parse(std::string_view text);

// The compact text of a record through the bounded encoder (context::encoded's sentences).
template <class T>
[[nodiscard]] core::Result<core::SecretString> encode(const T& record) {
  return context::encoded_with([&](context::Compact& out) { return write_compact(out, record); });
}

// The tagged answer of a citation lookup: {"status":"verified","projection":item} or
// {"status":"unavailable"}.
[[nodiscard]] core::json::Value citation_resolution(const ContextItem* verified);

}  // namespace terminal
