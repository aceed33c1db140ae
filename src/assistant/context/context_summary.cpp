/*
 * Cuts a redacted recording item to its selection's byte budget, or leaves the text whole when it
 * already fits. The digest and length put in the citation describe the text before the cut, and
 * the retained ranges are offsets into it. The finished citation is checked against the resulting
 * text before it replaces the recording citation.
 */
#include "assistant/context/context_summary.h"

#include "assistant/context/context_records_detail.h"

namespace terminal::context_summary {
namespace {

bool continuation(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 && b <= 0xBF;
}

}  // namespace

core::Result<ContextItem> project(ContextItem item, const SummarySelection& selection) {
  const auto* recording = item.citation.as<Citation>();
  if (recording == nullptr) return core::fail("Summary source must be recording output.");
  if (!selection.valid() || recording->snapshot ||
      recording->recording_id != selection.recording_id ||
      recording->first_event != selection.first_event ||
      recording->last_event != selection.last_event || !item.redaction ||
      !item.redaction->valid(item.text))
    return core::fail("Summary source projection invalid.");

  const std::string_view source(item.text);
  const std::size_t n = source.size();
  const std::size_t budget = selection.summary_bytes;
  SummaryCitation citation{*recording,
                           selection.summary_bytes,
                           selection.previous_context_id,
                           std::string(kMethod),
                           context::hash(source),
                           n,
                           {},
                           0};
  if (n <= budget) {
    citation.retained_ranges = {{0, n}};
  } else {
    // Sized for n because the real omitted count is known only once both cuts are placed, and it
    // cannot exceed n.
    const std::size_t reserve = context_detail::summary_marker(n).size();
    const std::size_t avail = budget - reserve;
    // With 101 bytes available the head gets 50 and the tail 51. Each cut then steps off UTF-8
    // continuation bytes by shrinking its kept part, so no character of valid UTF-8 is split.
    const std::size_t h = avail / 2;
    const std::size_t t = avail - h;
    std::size_t head_end = h;
    while (head_end > 0 && continuation(source[head_end])) --head_end;
    std::size_t tail_start = n - t;
    while (tail_start < n && continuation(source[tail_start])) ++tail_start;
    const std::size_t omitted = tail_start - head_end;
    const std::string marker = context_detail::summary_marker(omitted);
    core::SecretString text;
    text.reserve(budget);
    text.append(source.substr(0, head_end));
    text.append(marker);
    text.append(source.substr(tail_start));
    citation.retained_ranges = {{0, head_end}, {tail_start, n}};
    citation.omitted_bytes = omitted;
    // The redaction record has to follow the shortened text, because validate_preview checks it
    // against the item's text.
    item.redaction->projection_digest = context::hash(text);
    item.text = std::move(text);
  }
  if (!citation.valid(item.text)) return core::fail("Summary projection invalid.");
  item.citation.member = std::move(citation);
  return item;
}

}  // namespace terminal::context_summary
