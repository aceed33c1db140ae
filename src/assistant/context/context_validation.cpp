/*
 * Seals a finished context preview with its counts, digest and id, and checks a preview by
 * deriving the same values again. The check runs from the outside in: format version and scope,
 * the request's limits, each item and exclusion, then the sizes and hashes. One set gathers the
 * sources of items and exclusions, and it must end up equal to the requested sources. Sealing and
 * checking both hash the preview with an empty id, so a change to one side's steps must be made on
 * the other too.
 */
#include "assistant/context/context_validation.h"

#include <algorithm>
#include <array>

#include "assistant/context/context_records_detail.h"
#include "core/uuid.h"

namespace terminal {
namespace {

using context_detail::lower_hex_digest;

// Bounds the difference last - first, so a span may hold one more entry than this: 1 to 100,001
// passes and 1 to 100,002 fails.
constexpr std::uint64_t kSpanLimit = 100'000;
constexpr std::size_t kGapLimit = 128;
constexpr std::array<std::string_view, 8> kReasons = {
    "source_unavailable", "range_unavailable",   "no_output",         "source_memory_budget",
    "scan_budget",        "snapshot_required",   "context_budget",
    "summary_predecessor_unavailable"};

bool is_uuid(std::string_view text) { return core::Uuid::parse(text).has_value(); }

// The order test comes before the unsigned subtraction, which would wrap round for a reversed
// span.
bool span_ok(std::uint64_t first, std::uint64_t last) {
  return first >= 1 && last >= first && last - first <= kSpanLimit;
}

bool source_ok(const ContextSource& source) {
  return std::visit(
      [](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SourceSelection>) {
          // A snapshot selection must name a single event, so its first and last must be equal.
          return is_uuid(s.recording_id) && span_ok(s.first_event, s.last_event) &&
                 (!s.snapshot || s.first_event == s.last_event);
        } else if constexpr (std::is_same_v<S, DocumentSelection>) {
          return lower_hex_digest(s.document_id) && span_ok(s.first_line, s.last_line);
        } else if constexpr (std::is_same_v<S, GraphSelection>) {
          return is_uuid(s.revision_id) && context_detail::identifier(s.asset_id);
        } else if constexpr (std::is_same_v<S, SummarySelection>) {
          return s.valid();
        } else if constexpr (std::is_same_v<S, CommandSelection>) {
          return is_uuid(s.recording_id) && lower_hex_digest(s.command_range_id);
        } else {
          return is_uuid(s.live_capture_id);
        }
      },
      source.member);
}

// A set keyed by whole-value equality; a few dozen entries at most.
struct SourceSet {
  std::vector<ContextSource> seen;
  bool contains(const ContextSource& s) const {
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  // False when an equal source was already there.
  bool insert(const ContextSource& s) {
    if (contains(s)) return false;
    seen.push_back(s);
    return true;
  }
};

template <class T>
bool any_of_kind(const ContextRequest& request) {
  return std::any_of(request.sources.begin(), request.sources.end(),
                     [](const ContextSource& s) { return s.as<T>() != nullptr; });
}

// Tests the newest kinds first, so a mixed request takes the highest version any of its sources
// needs: a graph and a summary together give 5. The recorded version is consulted only to choose
// between versions the same sources allow, such as 7 or 8 for a command. A recorded 6 beside a
// command source still yields 7, which the caller then refuses as a mismatch.
std::uint8_t implied_version(const ContextPreview& p) {
  const auto v = p.schema_version;
  if (any_of_kind<LiveSelection>(p.request)) return v == 10 ? 10 : 9;
  if (any_of_kind<CommandSelection>(p.request)) return v == 8 ? 8 : 7;
  if (v == 6) return 6;
  if (any_of_kind<SummarySelection>(p.request)) return 5;
  if (v == 4) return 4;
  if (any_of_kind<GraphSelection>(p.request)) return 3;
  if (any_of_kind<DocumentSelection>(p.request)) return 2;
  return 1;
}

bool recording_ok(const Citation& c) {
  return c.last_sequence >= c.first_sequence && c.end_offset >= c.start_offset &&
         c.gap_events.size() <= kGapLimit;
}

}  // namespace

core::Status ContextRequest::validate() const {
  if (sources.empty() || sources.size() > 32 || byte_budget < 256 || byte_budget > 1'048'576 ||
      token_allowance < 256 || token_allowance > 1'000'000)
    return core::fail("Context selection or budget invalid.");
  SourceSet seen;
  // A source enters the set only after its own form passes, and a failed insert means an equal
  // source came earlier in the request.
  for (const auto& source : sources)
    if (!source_ok(source) || !seen.insert(source))
      return core::fail("Context source range invalid or duplicated.");
  return {};
}

namespace context {

std::string compiler_version(std::uint8_t version) {
  return std::string(kCompilerPrefix) + std::to_string(version);
}

core::Status validate_preview(const ContextPreview& p, const Binding& binding,
                              std::string_view expected_id) {
  const auto scope_mismatch = [] { return core::fail("Saved context scope or identity mismatch."); };
  const std::uint8_t n = implied_version(p);
  if (p.schema_version != n || p.compiler_version != compiler_version(n)) return scope_mismatch();
  // A preview marked egress_authorized is refused even when every scope field matches, as is an
  // expected id that is not a lowercase hex digest.
  if (p.origin != binding.origin || p.owner_id != binding.owner_id ||
      p.tenant_id != binding.tenant_id || p.workspace_id != binding.workspace_id ||
      p.device_id != binding.device_id || p.egress_authorized || p.context_id != expected_id ||
      !lower_hex_digest(expected_id))
    return scope_mismatch();
  if (auto r = p.request.validate(); !r) return r;
  // Versions 6, 8 and 10 must carry a prepared inference and at least one item, and the others
  // must carry no inference. The inference names the context it was made from, which cannot be
  // this one.
  const bool bound = n == 6 || n == 8 || n == 10;
  if (bound) {
    if (p.items.empty() || !p.inference ||
        !context_inference::PreparedInference::valid(*p.inference) ||
        p.inference->source_context_id == expected_id)
      return core::fail("Saved context destination review invalid.");
  } else if (p.inference) {
    return core::fail("Saved context destination review invalid.");
  }
  // Encoded once here, then used below for both the byte count and the content digest.
  auto items_text = encode(p.items);
  if (!items_text) return std::unexpected(items_text.error());

  // Shared by items and exclusions, so a source cannot be both included and excluded, or appear
  // twice in either list.
  SourceSet seen;
  const bool live_requested = any_of_kind<LiveSelection>(p.request);
  for (const auto& item : p.items) {
    // From version 4 each item needs a redaction record that fits its text; in earlier versions
    // the presence of one is an error.
    if (n >= 4) {
      if (!item.redaction || !item.redaction->valid(item.text))
        return core::fail("Saved context redaction projection invalid.");
    } else if (item.redaction) {
      return core::fail("Saved context redaction projection invalid.");
    }
    if (!seen.insert(item.citation.source())) return core::fail("Saved context source duplicated.");
    const auto& c = item.citation;
    if (const auto* r = c.as<Citation>()) {
      // Exactly one of snapshot and inferred_boundary must be set; both or neither is refused.
      if (!recording_ok(*r) || r->snapshot == r->inferred_boundary)
        return core::fail("Saved recording citation invalid.");
    } else if (const auto* d = c.as<DocumentCitation>()) {
      // The end must lie past the start, so an empty document range is refused.
      if (d->basis != "immutable_local_pin" || d->name.empty() || d->name.size() > 512 ||
          d->end_offset > 1'048'576 || d->end_offset <= d->start_offset ||
          !lower_hex_digest(d->source_digest) || !lower_hex_digest(d->range_digest))
        return core::fail("Saved document citation invalid.");
    } else if (const auto* g = c.as<GraphCitation>()) {
      if (!g->validate()) return core::fail("Saved graph citation invalid.");
    } else if (const auto* s = c.as<SummaryCitation>()) {
      const Citation& rec = s->recording;
      if (!s->valid(item.text) || !recording_ok(rec) || !lower_hex_digest(rec.source_digest) ||
          !is_uuid(rec.session_id))
        return core::fail("Saved summary citation invalid.");
    } else if (const auto* k = c.as<CommandCitation>()) {
      if (!k->valid() || n < 7) return core::fail("Saved command citation invalid.");
    } else if (const auto* l = c.as<LiveCitation>()) {
      if (!l->valid() || !live_requested) return core::fail("Saved live citation invalid.");
    }
  }
  for (const auto& exclusion : p.exclusions) {
    if (std::find(kReasons.begin(), kReasons.end(), exclusion.reason) == kReasons.end() ||
        !seen.insert(exclusion.source))
      return core::fail("Saved context exclusion invalid.");
  }
  const auto mismatch = [] { return core::fail("Saved context content mismatch."); };
  // Both sides hold distinct sources by now, so equal sizes plus every requested source being
  // found prove an exact match. Three requested sources may be covered by two items and one
  // exclusion, but not by two items alone.
  if (seen.seen.size() != p.request.sources.size()) return mismatch();
  for (const auto& source : p.request.sources)
    if (!seen.contains(source)) return mismatch();
  // Tokens are counted as one per byte, so the smaller limit governs: a byte budget of 4,096 with
  // a token allowance of 1,000 admits at most 1,000 bytes.
  const std::uint64_t bytes = items_text->size();
  if (p.content_bytes != bytes || p.token_upper_estimate != bytes ||
      p.token_measure != kTokenMeasure ||
      p.content_bytes > std::min(p.request.byte_budget, p.request.token_allowance))
    return mismatch();
  if (p.content_digest != hash(*items_text)) return mismatch();

  // The id is the hash of the preview encoded with its id empty, since a hash cannot cover itself.
  // Clearing it on a copy leaves the caller's preview unchanged.
  ContextPreview copy = p;
  copy.context_id.clear();
  auto whole = encode(copy);
  if (!whole) return std::unexpected(whole.error());
  if (hash(*whole) != expected_id) return core::fail("Saved context manifest mismatch.");
  return {};
}

// The counts and content digest are filled in before the whole preview is encoded, so that the id
// is computed over their final values. Any later change to the preview calls for sealing again. If
// the second encoding fails, the id is left empty. Request limits are not checked here;
// validate_preview does that.
core::Status seal_identity(ContextPreview& p) {
  auto items_text = encode(p.items);
  if (!items_text) return std::unexpected(items_text.error());
  p.content_bytes = p.token_upper_estimate = items_text->size();
  p.token_measure = std::string(kTokenMeasure);
  p.content_digest = hash(*items_text);
  p.context_id.clear();
  auto whole = encode(p);
  if (!whole) return std::unexpected(whole.error());
  p.context_id = hash(*whole);
  return {};
}

}  // namespace context
}  // namespace terminal
