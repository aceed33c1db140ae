/*
 * Turns requested sources into one redacted preview that fits a byte budget, and later proves a
 * saved preview by reading its sources again through the same code. A source is dispatched by
 * kind, read, redacted, encoded and kept while it fits; a reason leaves it out, and a failure ends
 * the whole operation. Re-checks repeat the read and redaction and compare whole items, so a
 * change in either step makes saved previews stop matching. One running scan total is shared by
 * the recording reads of an operation. Preparing a destination makes a new preview with its own ID
 * and leaves the given one unchanged.
 */
#include "assistant/context/context_compile.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_store.h"
#include "assistant/context/context_summary.h"
#include "assistant/context/context_validation.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "terminal/capture/capture_store.h"
#include "terminal/screen.h"

namespace terminal::context {
namespace {

using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;

// Most bytes of text one recording read may gather before it is excluded with
// "source_memory_budget".
constexpr std::size_t kCollectLimit = 1'048'576;
constexpr std::size_t kGapLimit = 128;

// Feeds n as eight bytes, highest first: 258 becomes six zero bytes, then 1 and 2. The fixed width
// and order keep the digest the same on every platform.
void feed_length(core::Sha256Stream& digest, std::uint64_t n) {
  std::array<std::uint8_t, 8> be{};
  for (int i = 7; i >= 0; --i, n >>= 8) be[static_cast<std::size_t>(i)] = n & 0xFF;
  digest.update(be);
}

// Puts a length before both the header text and the payload, so bytes cannot move from one to the
// other and still give the same digest. Citations store the result, so changing this layout would
// make every saved source digest mismatch.
core::Status feed_event(core::Sha256Stream& digest, const RecordHeader& header,
                        std::span<const std::uint8_t> payload, std::string_view provenance) {
  auto text = header.aad();
  if (!text) return core::fail(std::string(provenance));
  feed_length(digest, text->size());
  digest.update(core::as_bytes(*text));
  feed_length(digest, payload.size());
  digest.update(payload);
  return {};
}

// Appends the snapshot's text to `text`, with what its rows read one by one mask given in
// `masks`; false when the snapshot is not one.
bool snapshot_ok(const core::json::Value& stored, const RecordHeader& header,
                 core::SecretString& text, DrawnMasks& masks) {
  // Exactly these two keys are accepted; an extra key is refused just like a missing one.
  if (!stored.is_object() || stored.size() != 2 || !stored.contains("basis") ||
      !stored.contains("image"))
    return false;
  if (stored["basis"] != "consented_output_only") return false;
  auto image = Snapshot::from_json(stored["image"]);
  if (!image) return false;
  // The image must describe the same point in the stream as the event that carries it. The size
  // bounds are checked before the replay below builds a screen from them.
  if (image->sequence != header.sequence || image->accepted_bytes != header.start_offset ||
      image->rows < 4 || image->rows > 300 || image->cols < 10 || image->cols > 500 ||
      image->text.size() > 1'048'576 || image->ansi.size() > 8'000'000)
    return false;
  // A line the terminal wrapped at its margin is one line of the evidence. The rows it wrapped
  // are known from the screen itself: its redraw wraps them again. A redraw that does not show
  // the recorded text (a snapshot from elsewhere) leaves the text as recorded.
  Screen replay(image->rows, image->cols);
  replay.feed(std::span<const std::uint8_t>(image->ansi));
  std::string shown = replay.text();
  if (shown == image->text) {
    append_screen_lines(text, masks, replay);
  } else {
    // The masks are left untouched here, because the replayed rows do not belong to this text.
    text.append(image->text);
  }
  // Both are plain strings holding terminal text, so they are wiped once the secret buffer has its
  // copy.
  core::wipe(image->text);
  core::wipe(shown);
  return true;
}

// The exclusion or failure of a redaction, as the compiler records it.
std::string redaction_reason(std::string_view code) { return std::string(code); }

// These two redaction errors only exclude the source; compiling treats any other redaction error
// as a failure of the whole operation.
bool is_budget_code(std::string_view code) {
  return code == "no_output" || code == "source_memory_budget";
}

}  // namespace

// Checks the file and its binding, then scans the recording once, gathering text, digest and gaps
// from the selected events. The returned text is not redacted yet: callers must apply the
// redaction before using it. Snapshot selections take their text from the snapshot images, the
// others from output events.
SourceRead read_source(const std::string& recordings, const Binding& binding,
                       std::span<const std::uint8_t> workspace_key,
                       const SourceSelection& selection, ScanTotal& total) {
  const std::string path = recordings + "/" + selection.recording_id + ".orec";
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in place of the recording fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing file is an exclusion; other errors, such as denied access, end the operation.
    if (errno == ENOENT) return Reason{"source_unavailable"};
    return Failure{"Context source unavailable."};
  }
  if (!S_ISREG(st.st_mode)) return Failure{"Context source type invalid."};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The min keeps the unsigned subtraction from wrapping: once the total has passed its limit,
  // zero bytes remain rather than a huge number.
  if (size > kScanFileLimit || size > kScanTotalLimit - std::min(total.bytes, kScanTotalLimit))
    return Reason{"scan_budget"};
  auto wrap = capture_store::peek_binding(path, kScanFileLimit);
  if (!wrap) return Failure{wrap.error()};
  // The ID inside the file must match the one in its name, so a recording renamed to another ID is
  // refused before the full scan.
  if (wrap->recording_id != selection.recording_id || !source_scope(binding, *wrap))
    return Failure{"Context source scope mismatch."};

  core::Sha256Stream digest;
  core::SecretString collected;
  std::uint64_t visited = 0;
  std::optional<RecordHeader> first;
  std::optional<RecordHeader> last;
  std::vector<std::uint64_t> gaps;
  bool snapshot_flag = false;
  bool memory_flag = false;
  RecordedWidths widths(selection.first_event, selection.last_event);
  DrawnMasks snapshot_masks;
  auto visitor = [&](const RecordHeader& h, std::span<const std::uint8_t> payload) -> core::Status {
    // Widths are told about events before the range filter, so output and snapshots outside the
    // selection reach them too. The collected size passed along ties a snapshot to its position in
    // the gathered text.
    if (h.kind == RecordKind::output) widths.output();
    if (!selection.snapshot && h.kind == RecordKind::snapshot)
      widths.snapshot(
          h.event_index,
          std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
          collected.size());
    // An event outside the range is skipped with success, not an error, so the scan goes on past
    // the last selected event.
    if (h.event_index < selection.first_event || h.event_index > selection.last_event) return {};
    ++visited;
    if (!first) first = h;
    last = h;
    // Each selected event enters the digest, even one that adds no text. A change in such an event
    // therefore still breaks a later match.
    if (auto fed = feed_event(digest, h, payload, "Context provenance invalid."); !fed) return fed;
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    if (selection.snapshot) {
      if (h.kind != RecordKind::snapshot) {
        // Only a flag is set, because an error returned from the visitor would become a failure.
        // The flag turns into the exclusion "snapshot_required" after the scan.
        snapshot_flag = true;
        return {};
      }
      auto stored = core::json::parse(bytes);
      if (!stored || !snapshot_ok(*stored, h, collected, snapshot_masks))
        return core::fail("Context snapshot invalid.");
      return {};
    }
    if (h.kind == RecordKind::output) {
      // Filling the limit exactly is allowed: with 1,048,570 bytes held, 6 more fit and 7 set the
      // flag. Once it is set, later output is not appended even if it is short, and the read ends
      // in an exclusion.
      if (collected.size() + bytes.size() > kCollectLimit) {
        memory_flag = true;
      } else if (!memory_flag) {
        collected.append(bytes);
      }
    } else if (h.kind == RecordKind::gap) {
      // The 128th gap is still kept; the next one sets the flag and excludes the source.
      if (gaps.size() >= kGapLimit) {
        memory_flag = true;
      } else {
        gaps.push_back(h.event_index);
        // The gap leaves a visible line in the text, such as "[recording gap: event 42]", so
        // output from both sides of it does not read as continuous.
        collected.append("\n[recording gap: event " + std::to_string(h.event_index) + "]\n");
      }
    }
    return {};
  };
  // The file may have grown since its size was read, so the scan gets its own cap: the smaller of
  // the file limit and what is left of the total.
  const std::uint64_t limit = std::min(kScanFileLimit, kScanTotalLimit - total.bytes);
  auto scan = capture_store::scan_verified_capped(path, workspace_key, *wrap, limit, visitor);
  if (!scan) return Failure{scan.error()};
  total.bytes += scan->bytes_read;
  // Both ends are included, so events 10 to 12 must give three visits. Fewer means the recording
  // does not hold the whole range, and this is tested before the other exclusions.
  if (visited != selection.last_event - selection.first_event + 1)
    return Reason{"range_unavailable"};
  if (snapshot_flag) return Reason{"snapshot_required"};
  if (memory_flag) return Reason{"source_memory_budget"};
  if (!first) return Failure{"Context first event unavailable."};
  if (!last) return Failure{"Context last event unavailable."};
  // Tested on the gathered bytes, before rendering, so the citation records whether the source
  // itself held invalid UTF-8.
  const bool replaced = !core::utf8::is_valid(collected);
  // Output reads as the lines a person saw: a line a line editor redrew, as it was left, on rows
  // as wide as the terminal was when it was drawn.
  DrawnMasks masks = std::move(snapshot_masks);
  const core::SecretString drawn =
      selection.snapshot ? core::SecretString() : widths.drawn(collected, masks);
  // This is only a view into one of the two buffers, so both must live until the item is built at
  // the end.
  const std::string_view shown = selection.snapshot ? std::string_view(collected) : drawn;
  auto rendering = visible_text(shown);
  if (!rendering) return Reason{std::string(rendering.error())};
  if (rendering->empty()) return Reason{"no_output"};
  Citation citation;
  citation.recording_id = selection.recording_id;
  citation.session_id = wrap->session_id;
  citation.first_event = selection.first_event;
  citation.last_event = selection.last_event;
  citation.first_sequence = first->sequence;
  citation.start_offset = first->start_offset;
  citation.last_sequence = last->sequence;
  citation.end_offset = last->end_offset;
  citation.source_digest = core::hex_encode(digest.finish());
  citation.snapshot = selection.snapshot;
  // A range of events is marked as having inferred boundaries; a snapshot is not.
  citation.inferred_boundary = !selection.snapshot;
  citation.gap_events = std::move(gaps);
  // This can differ between two reads of a recording still being written, so the re-checks copy
  // the saved value before they compare.
  citation.recording_sealed = scan->complete;
  citation.replacement_characters = replaced;
  return ContextItem{
      {std::move(citation)}, std::move(*rendering), std::nullopt, masks_as_read(shown, masks)};
}

namespace {

// Reads, redacts and projects one summary range.
SourceRead summarise(const std::string& recordings, const Binding& binding,
                     std::span<const std::uint8_t> key, const SummarySelection& selection,
                     ScanTotal& total, std::string_view projection_failure) {
  // The last argument is false, so a summary is built from output events and not from snapshots.
  SourceRead read = read_source(recordings, binding, key,
                                SourceSelection{selection.recording_id, selection.first_event,
                                                selection.last_event, false},
                                total);
  auto* item = std::get_if<ContextItem>(&read);
  if (item == nullptr) return read;
  // Redaction runs before the projection, so the summary is cut from text that is already
  // redacted.
  if (auto applied = context_redaction::apply(*item); !applied) {
    // An empty `projection_failure` means the requested range itself, where budget codes only
    // exclude it. With a sentence given, the previous range is being read again, and any redaction
    // error is a failure.
    if (projection_failure.empty() && is_budget_code(applied.error()))
      return Reason{std::string(applied.error())};
    return Failure{std::string(projection_failure.empty() ? "Summary source projection invalid."
                                                          : projection_failure)};
  }
  auto projected = context_summary::project(std::move(*item), selection);
  if (!projected) return Failure{projected.error()};
  return std::move(*projected);
}

}  // namespace

// Without a predecessor this is a single read of the range. With one, the saved summary is loaded,
// its range must be extended by the new one, and it must read back unchanged before the new range
// is read.
SourceRead read_summary(const std::string& recordings, const std::string& contexts,
                        const Binding& binding, std::span<const std::uint8_t> workspace_key,
                        const SummarySelection& selection, ScanTotal& total) {
  if (selection.previous_context_id) {
    const std::string& previous_id = *selection.previous_context_id;
    struct stat st {};
    // Tested ahead of the load so that a missing predecessor becomes an exclusion instead of a
    // failure.
    if (::stat((contexts + "/" + previous_id + ".octx").c_str(), &st) != 0) {
      if (errno == ENOENT) return Reason{"summary_predecessor_unavailable"};
      return Failure{"Previous summary unavailable."};
    }
    auto previous = load(contexts, binding, workspace_key, previous_id);
    if (!previous) return Failure{previous.error()};
    const ContextItem* stored = nullptr;
    std::size_t found = 0;
    for (const auto& item : previous->items) {
      const auto* s = item.citation.as<SummaryCitation>();
      if (s != nullptr && s->recording.recording_id == selection.recording_id) {
        stored = &item;
        ++found;
      }
    }
    // Both none and two or more are refused, since with several it would be unclear which range is
    // being extended.
    if (found != 1)
      return Failure{"Previous summary must identify exactly one range from this recording."};
    const auto& stored_citation = *stored->citation.as<SummaryCitation>();
    // The first event must stay the same and the last must move forward: after 10 to 20, a range
    // of 10 to 21 is accepted, but 10 to 20 or 11 to 30 is not.
    if (stored_citation.recording.first_event != selection.first_event ||
        stored_citation.recording.last_event >= selection.last_event)
      return Failure{"A rolling summary must extend the previous range from the same first event."};
    // Calling `summarise` and not `read_summary` keeps this to one step back, without following
    // older predecessors. The bytes read count towards the total, so a rolling summary scans its
    // recording twice.
    SourceRead again = summarise(recordings, binding, workspace_key, stored_citation.selection(),
                                 total, "Previous summary projection invalid.");
    auto* item = std::get_if<ContextItem>(&again);
    if (item == nullptr) return again;
    // The recording may have been completed since the summary was saved, and that alone must not
    // count as a mismatch.
    item->citation.as<SummaryCitation>()->recording.recording_sealed =
        stored_citation.recording.recording_sealed;
    if (!(*item == *stored)) return Failure{"Previous summary source mismatch."};
  }
  return summarise(recordings, binding, workspace_key, selection, total, {});
}

namespace {

// Reads one requested source by its kind.
SourceRead read_any(const StoreContext& store, const ContextSource& source, ScanTotal& total,
                    bool live_sentence_for_recheck) {
  // Recordings, summaries and commands add to the scan total; documents and graph facts do not
  // receive it. The flag only chooses the sentence for a source that none of the branches takes.
  if (const auto* s = source.as<SourceSelection>())
    return read_source(store.recordings, store.binding, store.workspace_key, *s, total);
  if (const auto* d = source.as<DocumentSelection>())
    return context_documents::read_source(store.documents, store.binding, store.workspace_key, *d);
  if (const auto* g = source.as<GraphSelection>()) {
    // Facts are optional: a null map and a missing key both give the same exclusion.
    if (store.facts != nullptr) {
      if (auto it = store.facts->find(*g); it != store.facts->end()) return it->second;
    }
    return Reason{"source_unavailable"};
  }
  if (const auto* m = source.as<SummarySelection>())
    return read_summary(store.recordings, store.contexts, store.binding, store.workspace_key, *m,
                        total);
  if (const auto* c = source.as<CommandSelection>())
    return context_commands::read_source(store.recordings, store.binding, store.workspace_key, *c,
                                         total.bytes);
  return Failure{live_sentence_for_recheck ? "Live sources require a fresh native terminal reread."
                                           : "Live sources require the native terminal owner."};
}

}  // namespace

// Takes sources in request order and keeps each one that still fits, so a later small source can
// get in after a larger one was left out. With a budget of 1000 and encoded sizes of 600, 500 and
// 300, the first and third are kept.
core::Result<ContextPreview> compile_with_store(const StoreContext& store,
                                                const ContextRequest& request) {
  if (auto valid = request.validate(); !valid) return std::unexpected(valid.error());
  // Both limits are applied to encoded bytes: a byte budget of 4000 with an allowance of 3000
  // tokens leaves 3000 bytes.
  const std::uint64_t budget = std::min(request.byte_budget, request.token_allowance);
  std::uint64_t used = 0;
  ScanTotal total;
  ContextPreview p;
  for (const auto& source : request.sources) {
    SourceRead read = read_any(store, source, total, false);
    if (auto* failure = std::get_if<Failure>(&read)) return core::fail(failure->sentence);
    if (auto* reason = std::get_if<Reason>(&read)) {
      // No item was read, so there is no digest to record. Exclusions made after a read do carry
      // one.
      p.exclusions.push_back({source, std::nullopt, reason->code});
      continue;
    }
    ContextItem item = std::move(std::get<ContextItem>(read));
    // Summaries were already redacted before their projection, so they skip this step.
    if (item.citation.as<SummaryCitation>() == nullptr) {
      if (auto applied = context_redaction::apply(item); !applied) {
        if (!is_budget_code(applied.error())) return core::fail("Context source projection invalid.");
        p.exclusions.push_back(
            {source, item.citation.source_digest(), redaction_reason(applied.error())});
        continue;
      }
    }
    auto serialized = encode(item);
    if (!serialized) return std::unexpected(serialized.error());
    // The size counted is that of the whole encoded item, citation included, not just its text.
    if (used + serialized->size() > budget) {
      p.exclusions.push_back({source, item.citation.source_digest(), "context_budget"});
      continue;
    }
    used += serialized->size();
    p.items.push_back(std::move(item));
  }
  // The encoded list can be larger than the sum of its items, so the budget is tested again on the
  // list. Items are dropped from the end, which favours the earlier sources; the result may have
  // no items at all.
  while (!p.items.empty()) {
    auto list = encode(p.items);
    if (!list) return std::unexpected(list.error());
    if (list->size() <= budget) break;
    ContextItem dropped = std::move(p.items.back());
    p.items.pop_back();
    p.exclusions.push_back(
        {dropped.citation.source(), dropped.citation.source_digest(), "context_budget"});
  }
  // The argument serves only to name a type; its value is not used.
  const auto any = [&](auto member) {
    using M = decltype(member);
    return std::any_of(request.sources.begin(), request.sources.end(),
                       [](const ContextSource& s) { return s.as<M>() != nullptr; });
  };
  // The version follows the requested sources, not the kept ones: a command that was excluded
  // still gives 7. Commands take precedence over summaries.
  const std::uint8_t n = any(CommandSelection{}) ? 7 : any(SummarySelection{}) ? 5 : 4;
  p.schema_version = n;
  p.compiler_version = compiler_version(n);
  p.origin = store.binding.origin;
  p.owner_id = store.binding.owner_id;
  p.tenant_id = store.binding.tenant_id;
  p.workspace_id = store.binding.workspace_id;
  p.device_id = store.binding.device_id;
  p.request = request;
  p.egress_authorized = false;
  // Sealing comes after every field above is filled in, so a field set later would not be part of
  // what was sealed.
  if (auto sealed = seal_identity(p); !sealed) return std::unexpected(sealed.error());
  return p;
}

// Repeats the read and redaction that produced the saved item, then compares the two whole. An
// exclusion on the new read counts as no match, while a failure is passed on as an error.
core::Result<std::optional<ContextItem>> matching_source(const StoreContext& store,
                                                         std::uint8_t schema_version,
                                                         const ContextItem& saved,
                                                         ScanTotal& total) {
  const ContextSource source = saved.citation.source();
  SourceRead read = read_any(store, source, total, true);
  if (auto* failure = std::get_if<Failure>(&read)) return core::fail(failure->sentence);
  if (std::holds_alternative<Reason>(read)) return std::optional<ContextItem>();
  ContextItem item = std::move(std::get<ContextItem>(read));
  // Items of schema 3 and below are compared without redaction, and summaries come back already
  // redacted.
  if (schema_version > 3 && item.citation.as<SummaryCitation>() == nullptr) {
    if (!context_redaction::apply(item)) return std::optional<ContextItem>();
  }
  // Whether the recording is sealed may change after saving, so the saved value is copied over for
  // the three kinds that carry it. Everything else must be equal.
  if (auto* r = item.citation.as<Citation>(); r != nullptr && saved.citation.as<Citation>()) {
    r->recording_sealed = saved.citation.as<Citation>()->recording_sealed;
  } else if (auto* k = item.citation.as<CommandCitation>();
             k != nullptr && saved.citation.as<CommandCitation>()) {
    k->command_recording.recording_sealed =
        saved.citation.as<CommandCitation>()->command_recording.recording_sealed;
  } else if (auto* s = item.citation.as<SummaryCitation>();
             s != nullptr && saved.citation.as<SummaryCitation>()) {
    s->recording.recording_sealed = saved.citation.as<SummaryCitation>()->recording.recording_sealed;
  }
  if (!(item == saved)) return std::optional<ContextItem>();
  return std::optional<ContextItem>(std::move(item));
}

// Validates the preview first, then gives one answer per item in the order of `preview.items`. The
// items share one scan total, so a recording refused for lack of scan budget also reads as false.
core::Result<std::vector<bool>> recheck_with_store(const StoreContext& store,
                                                   const ContextPreview& preview) {
  if (auto valid = validate_preview(preview, store.binding, preview.context_id); !valid)
    return std::unexpected(valid.error());
  ScanTotal total;
  std::vector<bool> matches;
  for (const auto& item : preview.items) {
    auto matched = matching_source(store, preview.schema_version, item, total);
    if (!matched) return std::unexpected(matched.error());
    matches.push_back(matched->has_value());
  }
  return matches;
}

// One item that no longer matches is enough to refuse the whole preview.
core::Status review_gate(const StoreContext& store, const ContextPreview& preview) {
  auto matches = recheck_with_store(store, preview);
  if (!matches) return std::unexpected(matches.error());
  if (std::find(matches->begin(), matches->end(), false) != matches->end())
    return core::fail(
        "An exact context source is unavailable. Build a new preview before reviewing a request.");
  return {};
}

// Works from the preview alone and does not read the sources again; `prepare_with_store` does that
// first.
core::Result<ContextPreview> prepare_destination(
    const Binding& binding, const ContextPreview& preview,
    const terminal_provider::SelectedProfile& destination) {
  if (auto valid = validate_preview(preview, binding, preview.context_id); !valid)
    return std::unexpected(valid.error());
  if (preview.schema_version <= 3 || preview.items.empty())
    return core::fail(
        "Build a current redacted context with at least one source before reviewing a destination.");
  ContextPreview copy = preview;
  const auto any = [&](auto member) {
    using M = decltype(member);
    return std::any_of(copy.request.sources.begin(), copy.request.sources.end(),
                       [](const ContextSource& s) { return s.as<M>() != nullptr; });
  };
  // Versions 4 and 5 both move to 6, and 7 moves to 8. A live source takes precedence over a
  // command and gives 10.
  const std::uint8_t n = any(LiveSelection{}) ? 10 : any(CommandSelection{}) ? 8 : 6;
  copy.schema_version = n;
  copy.compiler_version = compiler_version(n);
  // Built from the ID of the preview passed in, which ties the new preview to the one it came
  // from. The copy gets its own ID below.
  auto inference = context_inference::PreparedInference::make(preview.context_id, destination);
  if (!inference) return std::unexpected(inference.error());
  copy.inference = std::move(*inference);
  // An ID cannot be part of its own hash, so it is emptied before encoding. All other fields must
  // be final by now, or the hash would not cover them.
  copy.context_id.clear();
  auto text = encode(copy);
  if (!text) return std::unexpected(text.error());
  copy.context_id = hash(*text);
  if (auto valid = validate_preview(copy, binding, copy.context_id); !valid)
    return std::unexpected(valid.error());
  return copy;
}

core::Result<ContextPreview> prepare_with_store(
    const StoreContext& store, const ContextPreview& preview,
    const terminal_provider::SelectedProfile& destination) {
  auto matches = recheck_with_store(store, preview);
  if (!matches) return std::unexpected(matches.error());
  if (std::find(matches->begin(), matches->end(), false) != matches->end())
    return core::fail(
        "An exact context source is unavailable. Build a new preview before reviewing a "
        "destination.");
  return prepare_destination(store.binding, preview, destination);
}

// For most kinds the matched item is the answer. A summary must match first, and then its full
// range is read and returned in place of the shortened text.
core::Result<std::optional<ContextItem>> resolve_citation(const StoreContext& store,
                                                          const ContextPreview& preview,
                                                          std::size_t index) {
  if (auto valid = validate_preview(preview, store.binding, preview.context_id); !valid)
    return std::unexpected(valid.error());
  if (preview.schema_version <= 3)
    return core::fail("Recompile this historical context before reopening redacted source ranges.");
  if (index >= preview.items.size()) return core::fail("Context citation index invalid.");
  ScanTotal total;
  const ContextItem& saved = preview.items[index];
  auto matched = matching_source(store, preview.schema_version, saved, total);
  if (!matched) return std::unexpected(matched.error());
  if (!*matched) return std::optional<ContextItem>();
  const auto* summary = saved.citation.as<SummaryCitation>();
  if (summary == nullptr) return matched;
  const Citation& range = summary->recording;
  // The match above gave only the projection, so the range is scanned once more, against the same
  // total. For a summary with a predecessor this is the third scan of the recording.
  SourceRead read = read_source(
      store.recordings, store.binding, store.workspace_key,
      SourceSelection{range.recording_id, range.first_event, range.last_event, false}, total);
  if (auto* failure = std::get_if<Failure>(&read)) return core::fail(failure->sentence);
  if (std::holds_alternative<Reason>(read)) return std::optional<ContextItem>();
  ContextItem whole = std::move(std::get<ContextItem>(read));
  if (!context_redaction::apply(whole)) return std::optional<ContextItem>();
  auto* citation = whole.citation.as<Citation>();
  if (citation == nullptr) return core::fail("Context source type invalid.");
  citation->recording_sealed = range.recording_sealed;
  // The size and digest were taken from redacted text, so the redaction above has to run before
  // this test. If the redaction now gives different text, the range is reported as unavailable.
  if (!(*citation == range) || whole.text.size() != summary->source_projection_bytes ||
      hash(whole.text) != summary->source_projection_digest)
    return std::optional<ContextItem>();
  return std::optional<ContextItem>(std::move(whole));
}

}  // namespace terminal::context
