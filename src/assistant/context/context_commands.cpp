/*
 * Finds command ranges in recorded terminal output by its OSC 133 markers. `record` feeds output
 * bytes with their positions to `byte`, a state machine for escape sequences, and a finished OSC
 * payload goes to `inspect`. There a C marker opens a pending start and a D marker closes it into
 * a `CommandRange`. Records must arrive in recording order, because a gap or a jump in offsets
 * discards the pending start and any half-read sequence. A range's identity is a hash over its
 * compact form.
 */
#include "assistant/context/context_commands.h"

namespace terminal::context_commands {

namespace {
constexpr std::uint8_t kEsc = 0x1B;
constexpr std::uint8_t kBel = 0x07;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kSub = 0x1A;
// The one-byte string terminator, which is also a legal UTF-8 continuation byte: U+201C is encoded
// as E2 80 9C.
constexpr std::uint8_t kSt = 0x9C;
}  // namespace

// `id` hashes this text, so renaming or reordering a member, or leaving out the null for a missing
// status, would change the identities of ranges.
bool CommandRange::write_compact(context::Compact& out) const {
  out.open_object();
  const std::pair<std::string_view, std::uint64_t> numbers[] = {
      {"first_event", first_event},       {"last_event", last_event},
      {"first_sequence", first_sequence}, {"last_sequence", last_sequence},
      {"start_offset", start_offset},     {"end_offset", end_offset}};
  for (const auto& [key, value] : numbers) {
    if (!out.key(key)) return false;
    out.number(value);
  }
  if (!out.key("reported_exit_status")) return false;
  if (reported_exit_status) out.number(*reported_exit_status);
  else out.null();
  out.close_object();
  return true;
}

core::json::Value CommandRange::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["first_event"] = first_event;
  v["last_event"] = last_event;
  v["first_sequence"] = first_sequence;
  v["last_sequence"] = last_sequence;
  v["start_offset"] = start_offset;
  v["end_offset"] = end_offset;
  v["reported_exit_status"] =
      reported_exit_status ? core::json::Value(static_cast<std::uint64_t>(*reported_exit_status))
                           : core::json::Value(nullptr);
  return v;
}

// Hashes the compact array of basis, recording id and range, so equal offsets in two recordings
// give different identities.
std::string CommandRange::id(std::string_view recording_id) const {
  auto text = context::encoded_with([&](context::Compact& out) {
    out.open_array();
    bool ok = out.string(kBasis) && out.string(recording_id) && write_compact(out);
    out.close_array();
    return ok;
  });
  // Only a recording id that is not UTF-8 can fail; such an id names nothing.
  if (!text) return std::string();
  return context::hash(*text);
}

void MarkerParser::drop_pending() {
  if (pending_) {
    pending_.reset();
    ++discarded_ranges;
  }
}

// Forgets the position in the stream but keeps the finished ranges and the counters. With
// `next_offset_` cleared, the next output record is accepted at whatever offset it has.
void MarkerParser::reset() {
  drop_pending();
  state_ = State::ground;
  core::wipe(payload_);
  esc_pending_ = false;
  malformed_ = false;
  next_offset_.reset();
  utf8_pending_ = 0;
}

void MarkerParser::invalid_marker() {
  ++invalid_markers;
  drop_pending();
  utf8_pending_ = 0;
}

void MarkerParser::inspect(const Point& end_byte) {
  const std::string_view p(payload_);
  if (p.size() < 4 || p.substr(0, 4) != "133;") return;  // some other command
  if (malformed_) return invalid_marker();
  const std::string_view rest = p.substr(4);
  // A marker for a new prompt or its end arrived before any D, so the pending command has no known
  // end and is discarded.
  if (rest == "A" || rest == "B") return drop_pending();
  if (rest == "C") {
    drop_pending();
    // Output begins one byte after the marker's last byte: a BEL at offset 40 gives a start of 41.
    // A second C without a D between them replaces the first, which counts as discarded.
    pending_ = Point{end_byte.event, end_byte.sequence, end_byte.offset + 1};
    return;
  }
  std::optional<std::uint8_t> status;
  if (rest != "D") {
    if (rest.size() < 3 || rest.substr(0, 2) != "D;") return invalid_marker();
    const std::string_view digits = rest.substr(2);
    // One to three decimal digits up to 255 are accepted: D;7 and D;007 both mean 7, while D;256
    // and D;-1 are invalid. A bare D closes the range without a status.
    if (digits.empty() || digits.size() > 3) return invalid_marker();
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return invalid_marker();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return invalid_marker();
    status = static_cast<std::uint8_t>(value);
  }
  // There is no start to discard, so just the invalid count grows.
  if (!pending_) {
    ++invalid_markers;
    return;
  }
  const Point start = *pending_;
  pending_.reset();
  // The range ends, exclusively, at the ESC that opened the D marker, so the marker's own bytes
  // stay out. If the C marker's BEL is at 9, three bytes of output follow and the ESC is at 13,
  // the range is 10 to 13.
  CommandRange range{start.event,  escape_at_.event, start.sequence, escape_at_.sequence,
                     start.offset, escape_at_.offset, status};
  // The order of the tests matters: the event span is subtracted after first <= last is known, so
  // it cannot wrap.
  const bool keeps = range.first_event >= 1 && range.first_event <= range.last_event &&
                     range.last_event - range.first_event <= kEventSpanLimit &&
                     range.last_sequence >= range.first_sequence &&
                     range.end_offset >= range.start_offset;
  if (!keeps) {
    ++discarded_ranges;
  } else if (ranges.size() < kRangeLimit) {
    ranges.push_back(range);
  } else {
    // Ranges found earlier are kept and parsing goes on, so the counters still cover the rest of
    // the recording.
    range_limit_reached = true;
  }
}

void MarkerParser::byte(std::uint8_t b, const Point& at) {
  // The UTF-8 tracker first: a continuation byte is never a C1 control.
  bool continuation = false;
  // For E2 80 9C the lead byte sets two pending bytes, and 80 and 9C use them up, so 9C is not
  // taken for a terminator. The tracker runs in all states, which keeps it in step inside strings
  // too.
  if (utf8_pending_ > 0 && b >= 0x80 && b <= 0xBF) {
    continuation = true;
    --utf8_pending_;
  } else if (b >= 0xC2 && b <= 0xDF) {
    utf8_pending_ = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_pending_ = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_pending_ = 3;
  } else {
    utf8_pending_ = 0;
  }
  const bool st = b == kSt && !continuation;
  switch (state_) {
    case State::ground:
      if (b == kEsc) {
        state_ = State::escape;
        escape_at_ = at;
      } else if (!continuation && b == 0x9B) {
        state_ = State::csi;
      } else if (!continuation && (b == 0x90 || b == 0x98 || b == 0x9D || b == 0x9E || b == 0x9F)) {
        // The one-byte OSC opener 9D lands here as well, so a marker is recognised only when it is
        // opened by ESC and a right bracket.
        state_ = State::ignored_string;
        esc_pending_ = false;
      }
      return;
    case State::escape:
      if (b == '[') {
        state_ = State::csi;
      } else if (b == ']') {
        state_ = State::osc;
        core::wipe(payload_);
        esc_pending_ = false;
        malformed_ = false;
      } else if (b == 'P' || b == 'X' || b == '^' || b == '_') {
        state_ = State::ignored_string;
        esc_pending_ = false;
      } else if (b == kEsc) {
        // The later ESC may open the sequence, so the recorded position moves to it.
        escape_at_ = at;
      } else {
        state_ = State::ground;
      }
      return;
    case State::csi:
      if (b == kEsc) {
        state_ = State::escape;
        escape_at_ = at;
      } else if ((b >= 0x40 && b <= 0x7E) || b == kCan || b == kSub) {
        state_ = State::ground;
      }
      return;
    case State::ignored_string:
      // BEL does not end these strings, unlike an OSC; their content is skipped and cannot form a
      // marker.
      if (st || (b == '\\' && esc_pending_) || b == kCan || b == kSub) {
        state_ = State::ground;
        esc_pending_ = false;
      } else {
        esc_pending_ = b == kEsc;
      }
      return;
    case State::osc: {
      enum { none, ended, cancelled } outcome = none;
      auto append = [&] {
        // An overlong payload is cut but read on to its terminator, so its remaining bytes are not
        // taken for ground text. The flag then makes a 133 marker invalid.
        if (payload_.size() < kPayloadLimit) payload_.push_back(static_cast<char>(b));
        else malformed_ = true;
      };
      if (b == kBel) {
        outcome = ended;
      } else if (esc_pending_) {
        if (b == '\\' || st) {
          outcome = ended;
        } else if (b == kCan || b == kSub) {
          outcome = cancelled;
        } else if (b == kEsc) {
          // The pending flag stays set, so a backslash right after this second ESC still ends the
          // string.
          malformed_ = true;
        } else {
          // An ESC that does not begin a terminator spoils the payload, yet the string stays open
          // until it is ended or cancelled.
          malformed_ = true;
          esc_pending_ = false;
          append();
        }
      } else if (st) {
        outcome = ended;
      } else if (b == kCan || b == kSub) {
        outcome = cancelled;
      } else if (b == kEsc) {
        esc_pending_ = true;
      } else {
        append();
      }
      if (outcome == ended) {
        state_ = State::ground;
        // Must come before the wipe below, since `inspect` reads the payload and the malformed
        // flag.
        inspect(at);
      } else if (outcome == cancelled) {
        state_ = State::ground;
        // A cancelled marker still counts as invalid and drops the pending start; other cancelled
        // commands are ignored.
        if (payload_.size() >= 4 && std::string_view(payload_).substr(0, 4) == "133;") invalid_marker();
      }
      if (outcome != none) {
        core::wipe(payload_);
        esc_pending_ = false;
        malformed_ = false;
      }
      return;
    }
  }
}

void MarkerParser::record(const capture_crypto::RecordHeader& header,
                          std::span<const std::uint8_t> payload) {
  using capture_crypto::RecordKind;
  if (header.kind == RecordKind::gap) return reset();
  // Other record kinds leave the state alone, so a sequence or a range may continue across them.
  if (header.kind != RecordKind::output) return;
  // Five bytes at offset 100 require the next output at 105. Any other start means the stream is
  // not continuous, and joining the pieces could invent a marker or a range.
  if (next_offset_ && *next_offset_ != header.start_offset) reset();
  for (std::size_t i = 0; i < payload.size(); ++i)
    byte(payload[i], Point{header.event_index, header.sequence, header.start_offset + i});
  next_offset_ = header.start_offset + payload.size();
}

}  // namespace terminal::context_commands
