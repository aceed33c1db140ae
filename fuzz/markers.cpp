// The OSC 133 marker parser over a recording's events. The input is a run of events, each a
// control byte (low two bits: the record kind; bit 2: the output does not continue the previous
// one), a payload length byte, then the payload.
#include <cstddef>
#include <cstdint>
#include <span>

#include "assistant/context/context_commands.h"
#include "fuzz.h"
#include "terminal/capture/capture_crypto.h"

namespace cc = terminal::capture_crypto;
namespace cmd = terminal::context_commands;

QS_FUZZ_ENTRY {
  cmd::MarkerParser parser;
  std::uint64_t offset = 0;
  std::uint64_t index = 0;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t control = data[at];
    const std::size_t length = data[at + 1];
    at += 2;
    const std::size_t take = length < size - at ? length : size - at;
    const std::span<const std::uint8_t> payload(data + at, take);
    at += take;
    cc::RecordHeader header;
    header.kind = static_cast<cc::RecordKind>(control & 3);
    header.event_index = index;
    header.sequence = ++index;
    if (control & 4) offset += 7;
    header.start_offset = offset;
    if (header.kind == cc::RecordKind::output) offset += payload.size();
    header.end_offset = offset;
    parser.record(header, payload);
  }
  fuzz::check(parser.ranges.size() <= cmd::kRangeLimit, "more ranges than the limit");
  for (const auto& range : parser.ranges) {
    fuzz::check(range.first_event <= range.last_event, "range events out of order");
    fuzz::check(range.start_offset <= range.end_offset, "range offsets out of order");
    (void)range.id("recording");
  }
  return 0;
}
