/*
 * Keeps the latest complete lines of live terminal output and turns them into a redacted preview
 * that can be checked again later. accept cuts the byte stream into lines, and capture stores a
 * citation of the lines held, with a digest over their bytes, but no second copy of them. read
 * therefore finds the same lines again, compares the digest and draws them at the widths they
 * arrived at. compile, recheck and prepare work through a session and reread the output each time,
 * so a capture that has expired, or whose lines were dropped, fails there.
 */
#include "assistant/context/context_live.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/uuid.h"
#include "core/utf8.h"
#include "assistant/context/context_compile.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/context/context_validation.h"
#include "terminal/session.h"

namespace terminal::context_live {
namespace {

constexpr std::string_view kExpired =
    "Live capture expired or its terminal/account changed. Capture again.";
constexpr std::string_view kNotUtf8 =
    "Output is not complete UTF-8 text. Generate UTF-8 diagnostics and capture again.";
constexpr auto kLifetime = std::chrono::seconds(120);
constexpr std::uint64_t kLiveBudget = 262'144;

std::unexpected<std::string> fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

}  // namespace

core::json::Value Freshness::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["captured_sequence"] = captured_sequence;
  v["current_sequence"] = current_sequence;
  v["new_output_available"] = new_output_available;
  return v;
}

// Without a clock given, the system clock is used. Members are initialized in declaration order,
// so owned_clock_ has to be declared before clock_, which is set from it.
LiveBuffer::LiveBuffer(std::shared_ptr<core::Clock> clock)
    : owned_clock_(std::move(clock)),
      clock_(owned_clock_ ? owned_clock_.get() : &core::system_clock()) {}

// `offset` is the stream position of the first byte in `bytes`. For "ab\ncd" at offset 100, the
// line "ab\n" covers 100 to 103 and "cd" waits as a partial line starting at 103.
void LiveBuffer::accept(std::uint64_t sequence, std::uint64_t offset,
                        std::span<const std::uint8_t> bytes) {
  // Whole runs up to the next line feed at a time; the same effect as taking byte by byte.
  const char* data = reinterpret_cast<const char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const void* found = std::memchr(data + i, '\n', bytes.size() - i);
    const std::size_t stop =
        found == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
    const std::size_t n = stop - i;
    // Zero pending bytes marks the start of a line, which takes the sequence, offset and width of
    // this moment. Later calls only add to it.
    if (partial_bytes_ == 0) {
      partial_start_offset_ = offset + i;
      partial_start_sequence_ = sequence;
      partial_cols_ = cols_;
      partial_changes_.clear();
    }
    // This counts the line's full length, stopping at the largest value instead of wrapping, while
    // the stored text stops at kByteLimit. The difference is how an oversized line is recognized.
    partial_bytes_ = partial_bytes_ > UINT64_MAX - n ? UINT64_MAX : partial_bytes_ + n;
    if (partial_.size() < kByteLimit)
      partial_.append(data + i, std::min(n, kByteLimit - partial_.size()));
    i = stop;
    if (found == nullptr) break;
    Line line;
    // A line of exactly kByteLimit bytes, line feed included, is kept. A longer one loses its
    // bytes but stays in the queue with its offsets, so that capture can refuse instead of leaving
    // a silent gap.
    line.oversized = partial_bytes_ > kByteLimit;
    if (!line.oversized) line.bytes = std::move(partial_);
    partial_ = core::SecretString();
    retained_bytes_ += line.bytes.size();
    if (accepted_lines_ != UINT64_MAX) ++accepted_lines_;
    line.start_offset = partial_start_offset_;
    line.end_offset = offset + stop;
    line.first_sequence = partial_start_sequence_;
    line.last_sequence = sequence;
    line.cols = partial_cols_;
    line.changes = std::move(partial_changes_);
    partial_changes_.clear();
    lines_.push_back(std::move(line));
    partial_bytes_ = 0;
    // The oldest lines go first. A capture that cites one of them is not told; its next read fails
    // in range.
    while (lines_.size() > kLineLimit || retained_bytes_ > kByteLimit) {
      retained_bytes_ -= lines_.front().bytes.size();
      lines_.pop_front();  // the zeroing string wipes the bytes
    }
  }
}

void LiveBuffer::width(std::uint16_t cols) {
  // A change while a line arrives is kept with it (a bounded number of them: a window dragged
  // wider changes the width many times; past the bound, the line is read at the widths kept).
  constexpr std::size_t kChanges = 64;
  // Between lines nothing needs recording, since the next line starts with cols_. Once the stored
  // text is full, no kept byte would follow the change.
  if (partial_bytes_ > 0 && cols != cols_ && partial_.size() < kByteLimit) {
    // With no byte stored since the last change, only the final width counts: 80 to 100 to 120 at
    // one position leaves a single entry of 120.
    if (!partial_changes_.empty() && partial_changes_.back().at == partial_.size())
      partial_changes_.back().cols = cols;
    else if (partial_changes_.size() < kChanges)
      partial_changes_.push_back({partial_.size(), cols});
  }
  cols_ = cols;
}

// The width is kept, so the next line starts with the last one reported. Lines and accepted_lines_
// must be reset together, because capture subtracts one count from the other.
void LiveBuffer::clear() {
  lines_.clear();
  partial_ = core::SecretString();
  partial_changes_.clear();
  partial_bytes_ = partial_start_offset_ = partial_start_sequence_ = 0;
  retained_bytes_ = accepted_lines_ = 0;
  capture_.reset();
}

// Only the capture is dropped; the lines stay, so a new capture can be taken at once.
void LiveBuffer::invalidate() { capture_.reset(); }

core::Result<std::string> LiveBuffer::capture(const Binding& binding,
                                              std::string_view attachment_id,
                                              std::uint64_t captured_sequence,
                                              std::uint64_t captured_offset) {
  // The earlier capture goes first, so its id stops working even when this call fails.
  capture_.reset();
  for (const auto& line : lines_)
    if (line.oversized)
      return core::fail(
          "A complete output line exceeds 32 KiB. Generate a smaller output selection and capture "
          "again.");
  if (lines_.empty())
    return core::fail(
        "No complete output lines are available. Wait for a newline and capture again.");
  LiveCitation c;
  c.live_capture_id = core::Uuid::random_v4().to_string();
  c.session_id = binding.session_id;
  c.attachment_id = std::string(attachment_id);
  c.basis = std::string(kBasis);
  c.first_sequence = lines_.front().first_sequence;
  c.last_sequence = lines_.back().last_sequence;
  c.captured_sequence = captured_sequence;
  c.start_offset = lines_.front().start_offset;
  c.end_offset = lines_.back().end_offset;
  c.captured_offset = captured_offset;
  c.complete_lines = lines_.size();
  c.utf8_bytes = retained_bytes_;
  // Lines accepted but no longer held: 250 accepted with 200 held gives 50.
  c.omitted_complete_lines = accepted_lines_ - lines_.size();
  c.omitted_prefix_bytes = lines_.front().start_offset;
  // captured_offset must not lie before the end of the last line, or this unsigned subtraction
  // wraps. With the line ending at 1000 and an offset of 1050, 50 bytes of an unfinished line are
  // left out.
  c.excluded_partial_bytes = captured_offset - lines_.back().end_offset;
  // Reading through range puts a new capture through the same continuity, size and UTF-8 checks as
  // every later read.
  auto bytes = range(c);
  if (!bytes) return std::unexpected(bytes.error());
  auto digest = source_digest(binding, c, *bytes);
  if (!digest) return std::unexpected(digest.error());
  c.source_digest = std::move(*digest);
  // Copied before the citation is moved into the capture.
  std::string id = c.live_capture_id;
  capture_ = Capture{binding, std::move(c), clock_->now() + kLifetime};
  return id;
}

core::Result<core::SecretString> LiveBuffer::range(const LiveCitation& citation) const {
  core::SecretString out;
  std::uint64_t expected = citation.start_offset;
  std::uint64_t count = 0;
  for (const auto& line : lines_) {
    if (line.start_offset < citation.start_offset || line.end_offset > citation.end_offset) continue;
    if (line.oversized || line.start_offset != expected)
      return core::fail("Exact live output is unavailable. Capture a new preview.");
    out.append(line.bytes);
    ++count;
    expected = line.end_offset;
  }
  if (expected != citation.end_offset || count != citation.complete_lines ||
      out.size() != citation.utf8_bytes || out.size() > kByteLimit)
    return core::fail("Exact live output was evicted. Capture a new preview.");
  if (!core::utf8::is_valid(out)) return fail(kNotUtf8);
  return out;
}

core::Result<LiveItem> LiveBuffer::read(const Binding& binding, std::string_view attachment_id,
                                        std::string_view live_capture_id,
                                        std::uint64_t current_sequence) {
  if (!capture_) return fail(kExpired);
  // The capture is already expired at the exact end of its lifetime. Expiry drops it, while a
  // wrong binding or id below leaves it for its rightful caller.
  if (clock_->now() >= capture_->expires_at) {
    capture_.reset();
    return fail(kExpired);
  }
  if (!(capture_->binding == binding) || capture_->citation.attachment_id != attachment_id ||
      capture_->citation.live_capture_id != live_capture_id)
    return fail(kExpired);
  auto bytes = range(capture_->citation);
  if (!bytes) return std::unexpected(bytes.error());
  auto digest = source_digest(binding, capture_->citation, *bytes);
  if (!digest) return std::unexpected(digest.error());
  if (*digest != capture_->citation.source_digest)
    return core::fail("Live output identity changed. Capture again.");
  // Output reads as the lines a person saw: a line a line editor redrew, as it was left, on
  // rows as wide as the terminal was when it was drawn, a line drawn across a change of width
  // going on as the terminal drew it.
  std::vector<context::WidthRun> widths;
  // Neighbouring stretches of equal width become one run, across line ends too.
  const auto run = [&](std::size_t end, std::uint16_t cols) {
    if (!widths.empty() && widths.back().cols == cols)
      widths.back().end = end;
    else
      widths.push_back({end, cols});
  };
  std::size_t at = 0;
  // Takes the same lines in the same order as range, so the run ends match positions in `bytes`. A
  // 90-byte line at position 200 that starts at 80 columns and changes to 100 at its byte 30 gives
  // runs ending at 230 and 290.
  for (const auto& line : lines_) {
    if (line.start_offset < capture_->citation.start_offset ||
        line.end_offset > capture_->citation.end_offset)
      continue;
    std::uint16_t cols = line.cols;
    for (const auto& change : line.changes) {
      run(at + std::min(change.at, line.bytes.size()), cols);
      cols = change.cols;
    }
    at += line.bytes.size();
    run(at, cols);
  }
  context::DrawnMasks masks;
  const core::SecretString drawn = context::drawn_lines(*bytes, widths, masks);
  auto text = context::visible_text(drawn);
  if (!text) return core::fail("Context exceeds local memory limit.");
  const std::uint64_t captured = capture_->citation.captured_sequence;
  return LiveItem{ContextItem{{capture_->citation},
                              std::move(*text),
                              std::nullopt,
                              context::masks_as_read(drawn, masks)},
                  Freshness{captured, current_sequence, captured < current_sequence}};
}

// Each call makes a separate buffer; all of them share the one clock.
LiveFactory factory(std::shared_ptr<core::Clock> clock) {
  return [clock] { return std::make_unique<LiveBuffer>(clock); };
}

// Hashes an array of the binding, its generation, the citation and the output bytes as numbers,
// "AB" being [65,66]. Changing any of these gives a different text to hash.
core::Result<std::string> source_digest(const Binding& binding, const LiveCitation& citation,
                                        std::string_view bytes) {
  LiveCitation copy = citation;
  // A digest cannot cover itself. The field is empty at capture and filled on a later read, so it
  // is cleared to get the same text both times.
  copy.source_digest.clear();
  const std::string binding_text = binding.to_compact();
  auto text = context::encoded_with([&](context::Compact& out) {
    out.open_array();
    out.raw(binding_text);
    out.number(binding.generation);
    if (!write_compact(out, copy)) return false;
    out.open_array();
    for (unsigned char b : bytes) out.number(b);
    out.close_array();
    out.close_array();
    return true;
  });
  if (!text) return std::unexpected(text.error());
  return context::hash(*text);
}

namespace {

core::Result<LiveItem> reread(session::Host& host, const Binding& binding,
                              std::string_view live_capture_id) {
  auto session = host.get(binding);
  if (!session) return std::unexpected(session.error());
  std::optional<LiveItem> got;
  // `got` is filled inside the callback and used only after a good status, which relies on
  // read_live having run the callback whenever it reports success.
  auto status = (*session)->read_live([&](LiveHook& live, const Binding& b,
                                          std::string_view attachment, std::uint64_t sequence)
                                          -> core::Status {
    // A hook of another type holds no capture of this kind, so it is answered like an expired one.
    auto* buffer = dynamic_cast<LiveBuffer*>(&live);
    if (buffer == nullptr) return fail(kExpired);
    auto item = buffer->read(b, attachment, live_capture_id, sequence);
    if (!item) return std::unexpected(item.error());
    got = std::move(*item);
    return {};
  });
  if (!status) return std::unexpected(status.error());
  return std::move(*got);
}

}  // namespace

core::Result<ContextPreview> compile(session::Host& host, const Binding& binding,
                                     std::string_view attachment_id) {
  auto session = host.get(binding);
  if (!session) return std::unexpected(session.error());
  // The rule set is built on first use, which takes long on a slow machine: built before the
  // capture, it never eats into the capture's lifetime, which the rereads below check.
  (void)context_redaction::rules();
  auto id = (*session)->capture_live(attachment_id);
  if (!id) return std::unexpected(id.error());
  auto read = reread(host, binding, *id);
  if (!read) return std::unexpected(read.error());
  ContextItem item = std::move(read->item);
  if (!context_redaction::apply(item)) return core::fail("Live output redaction failed.");
  // range limited the raw bytes, but drawing, rendering and redaction can change the length, so
  // the final text is measured again.
  if (item.text.size() > kByteLimit)
    return core::fail("Redacted output exceeds 32 KiB. Generate a smaller selection and capture again.");
  ContextPreview p;
  p.schema_version = 9;
  p.compiler_version = context::compiler_version(9);
  p.origin = binding.origin;
  p.owner_id = binding.owner_id;
  p.tenant_id = binding.tenant_id;
  p.workspace_id = binding.workspace_id;
  p.device_id = binding.device_id;
  p.request = ContextRequest{{ContextSource{LiveSelection{*id}}}, kLiveBudget, kLiveBudget};
  p.items.push_back(std::move(item));
  // The identity is sealed after the other fields are set; the recheck that follows validates the
  // finished preview and rereads its source.
  if (auto sealed = context::seal_identity(p); !sealed) return std::unexpected(sealed.error());
  if (auto checked = recheck(host, binding, p); !checked) return std::unexpected(checked.error());
  return p;
}

// Repeats the read and the redaction and requires the very same item. Output that arrived since
// does not fail this by itself; it is reported in the returned freshness.
core::Result<Freshness> recheck(session::Host& host, const Binding& binding,
                                const ContextPreview& preview) {
  if (auto valid = context::validate_preview(preview, binding, preview.context_id); !valid)
    return std::unexpected(valid.error());
  // The comparison below looks at one item, so a preview with more sources, more items or an
  // exclusion is refused first.
  if (preview.request.sources.size() != 1 || preview.items.size() != 1 ||
      !preview.exclusions.empty())
    return core::fail("Live review requires one exact native terminal source.");
  const auto* selection = preview.request.sources[0].as<LiveSelection>();
  if (selection == nullptr) return core::fail("Live terminal source required.");
  auto read = reread(host, binding, selection->live_capture_id);
  if (!read) return std::unexpected(read.error());
  if (!context_redaction::apply(read->item)) return core::fail("Live output redaction failed.");
  if (!(read->item == preview.items[0]))
    return core::fail("Original live projection changed. Capture again.");
  return read->freshness;
}

// The recheck comes first, so an expired or changed capture is not bound to a destination. Its
// freshness is dropped: newer output does not stop this step.
core::Result<ContextPreview> prepare(session::Host& host, const Binding& binding,
                                     const ContextPreview& preview,
                                     const terminal_provider::SelectedProfile& profile) {
  if (auto checked = recheck(host, binding, preview); !checked)
    return std::unexpected(checked.error());
  return context::prepare_destination(binding, preview, profile);
}

}  // namespace terminal::context_live
