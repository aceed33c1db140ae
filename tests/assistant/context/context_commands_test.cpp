#include "assistant/context/context_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace terminal {
namespace {

using capture_crypto::RecordHeader;
using capture_crypto::RecordKind;
using context_commands::CommandRange;
using context_commands::MarkerParser;

// Feeds output events one after another, each continuing the stream.
struct Feed {
  MarkerParser parser;
  std::uint64_t event = 0;
  std::uint64_t offset = 0;

  void output(std::string_view bytes, std::uint64_t sequence_step = 1) {
    RecordHeader h;
    h.kind = RecordKind::output;
    h.event_index = ++event;
    h.sequence = event * sequence_step;
    h.start_offset = offset;
    h.end_offset = offset + bytes.size();
    offset += bytes.size();
    parser.record(h, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void other(RecordKind kind) {
    RecordHeader h;
    h.kind = kind;
    h.event_index = ++event;
    h.sequence = event;
    h.start_offset = h.end_offset = offset;
    parser.record(h, {});
  }
};

const std::string C = "\x1b]133;C\x07";
std::string D(std::string_view tail = "") { return "\x1b]133;D" + std::string(tail) + "\x07"; }

TEST(CommandMarkers, ParserTable) {
  struct Row {
    const char* name;
    std::string stream;
    std::size_t ranges;
    std::uint64_t discarded;
    std::uint64_t invalid;
    std::optional<std::uint8_t> status;
  };
  const Row rows[] = {
      {"bel", C + "out\n" + D(";0"), 1, 0, 0, 0},
      {"no status", C + "out\n" + D(), 1, 0, 0, std::nullopt},
      {"esc backslash", "\x1b]133;C\x1b\\out\n\x1b]133;D;0\x1b\\", 1, 0, 0, 0},
      {"st byte", "\x1b]133;C\x9cout\n\x1b]133;D;7\x9c", 1, 0, 0, 7},
      {"255", C + "x" + D(";255"), 1, 0, 0, 255},
      {"leading zeros", C + "x" + D(";007"), 1, 0, 0, 7},
      {"256", C + "x" + D(";256"), 0, 1, 1, std::nullopt},
      {"empty status", C + "x" + D(";"), 0, 1, 1, std::nullopt},
      {"four digits", C + "x" + D(";0000"), 0, 1, 1, std::nullopt},
      {"letter in status", C + "x" + D(";1a"), 0, 1, 1, std::nullopt},
      {"C with parameters", "\x1b]133;C;x\x07" "x" + D(";0"), 0, 0, 2, std::nullopt},
      {"A with parameters", C + "x\x1b]133;A;k=v\x07" + D(), 0, 1, 2, std::nullopt},
      {"second C", C + "a" + C + "b" + D(), 1, 1, 0, std::nullopt},
      {"D before C", D() + C + "x" + D(), 1, 0, 1, std::nullopt},
      {"prompt start drops", C + "x\x1b]133;A\x07" + D(), 0, 1, 1, std::nullopt},
      {"payload over 64 bytes", C + "x\x1b]133;D;" + std::string(70, '0') + "\x07", 0, 1, 1,
       std::nullopt},
      {"esc then other byte", C + "x\x1b]133;D\x1bZ\x07", 0, 1, 1, std::nullopt},
      {"8-bit osc not inspected", "\x9d" "133;C\x9c" "x" + D(), 0, 0, 1, std::nullopt},
      {"bel does not end an ignored string", "\x9d" "133;C\x07" "x" + D(), 0, 0, 0, std::nullopt},
      // 0x9C as the second byte of a UTF-8 character does not end the string.
      {"9c as continuation", "\x1b]133;C\xc5\x9c\x07x" + D(), 0, 0, 2, std::nullopt},
      {"cancelled marker", C + "x\x1b]133;D\x18" + D(), 0, 1, 2, std::nullopt},
      {"other osc ignored", C + "x\x1b]0;title\x07" + D(), 1, 0, 0, std::nullopt},
      {"csi between", C + "\x1b[31mred\x1b[0m" + D(";1"), 1, 0, 0, 1},
  };
  for (const auto& row : rows) {
    Feed f;
    f.output(row.stream);
    EXPECT_EQ(f.parser.ranges.size(), row.ranges) << row.name;
    EXPECT_EQ(f.parser.discarded_ranges, row.discarded) << row.name;
    EXPECT_EQ(f.parser.invalid_markers, row.invalid) << row.name;
    if (row.ranges == 1) {
      EXPECT_EQ(f.parser.ranges[0].reported_exit_status, row.status) << row.name;
    }
  }
}

TEST(CommandMarkers, RangeCoversExactlyTheOutputAcrossEvents) {
  Feed f;
  f.output("$ ls\r\n\x1b]133;C");
  f.output("\x07" "a.txt\r\n");
  f.output("b.txt\r\n\x1b]13");
  f.output("3;D;0\x07$ ");
  ASSERT_EQ(f.parser.ranges.size(), 1u);
  const CommandRange& r = f.parser.ranges[0];
  const std::string all = "$ ls\r\n\x1b]133;C\x07" "a.txt\r\nb.txt\r\n\x1b]133;D;0\x07$ ";
  EXPECT_EQ(all.substr(r.start_offset, r.end_offset - r.start_offset), "a.txt\r\nb.txt\r\n");
  EXPECT_EQ(r.first_event, 2u);
  EXPECT_EQ(r.last_event, 3u);
  EXPECT_EQ(r.first_sequence, 2u);
  EXPECT_EQ(r.last_sequence, 3u);
  EXPECT_FALSE(f.parser.incomplete());
}

TEST(CommandMarkers, GapsAndDiscontinuitiesEndARange) {
  Feed gap;
  gap.output(C + "x");
  gap.other(RecordKind::gap);
  gap.output("y" + D());
  EXPECT_TRUE(gap.parser.ranges.empty());
  EXPECT_EQ(gap.parser.discarded_ranges, 1u);
  EXPECT_EQ(gap.parser.invalid_markers, 1u);

  Feed hole;
  hole.output(C + "x");
  hole.offset += 5;  // the next event does not start where this one ended
  hole.output("y" + D());
  EXPECT_TRUE(hole.parser.ranges.empty());
  EXPECT_EQ(hole.parser.discarded_ranges, 1u);

  Feed snapshots;
  snapshots.output(C + "x");
  snapshots.other(RecordKind::snapshot);
  snapshots.output("y" + D());
  EXPECT_EQ(snapshots.parser.ranges.size(), 1u);

  Feed open;
  open.output(C + "never closed");
  EXPECT_TRUE(open.parser.incomplete());
}

TEST(CommandMarkers, RangeAndEventLimits) {
  Feed many;
  std::string stream;
  for (int i = 0; i < 129; ++i) stream += C + "x" + D();
  many.output(stream);
  EXPECT_EQ(many.parser.ranges.size(), 128u);
  EXPECT_TRUE(many.parser.range_limit_reached);

  Feed exact;
  exact.output(C);
  for (int i = 0; i < 99'999; ++i) exact.output("x");
  exact.output(D());
  ASSERT_EQ(exact.parser.ranges.size(), 1u);
  EXPECT_EQ(exact.parser.ranges[0].last_event - exact.parser.ranges[0].first_event, 100'000u);

  Feed over;
  over.output(C);
  for (int i = 0; i < 100'000; ++i) over.output("x");
  over.output(D());
  EXPECT_TRUE(over.parser.ranges.empty());
  EXPECT_EQ(over.parser.discarded_ranges, 1u);
}

TEST(CommandMarkers, IdentifierCoversEveryFieldAndTheRecording) {
  const CommandRange r{1, 2, 3, 4, 5, 6, std::nullopt};
  const std::string rec = "0b6f4c7e-6a3b-4b7a-9d55-3f0f7f1b2c4d";
  auto compact = context::encoded_with([&](context::Compact& out) {
    out.open_array();
    bool ok = out.string("inferred_osc133_output_markers") && out.string(rec) && r.write_compact(out);
    out.close_array();
    return ok;
  });
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(std::string_view(*compact),
            "[\"inferred_osc133_output_markers\",\"" + rec +
                "\",{\"first_event\":1,\"last_event\":2,\"first_sequence\":3,\"last_sequence\":4,"
                "\"start_offset\":5,\"end_offset\":6,\"reported_exit_status\":null}]");
  EXPECT_EQ(r.id(rec), context::hash(*compact));
  std::vector<std::string> ids = {r.id(rec), r.id("0b6f4c7e-6a3b-4b7a-9d55-3f0f7f1b2c4e")};
  for (int field = 0; field < 7; ++field) {
    CommandRange c = r;
    std::uint64_t* f[] = {&c.first_event, &c.last_event, &c.first_sequence, &c.last_sequence,
                          &c.start_offset, &c.end_offset};
    if (field < 6) ++*f[field];
    else c.reported_exit_status = 0;
    ids.push_back(c.id(rec));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace terminal
