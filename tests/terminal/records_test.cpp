#include "terminal/records.h"

#include <gtest/gtest.h>

#include "core/record.h"

namespace {

using terminal::Binding;
using terminal::Diagnostics;
using terminal::Dimensions;
using terminal::Json;
using terminal::Snapshot;

Binding binding(std::uint64_t generation) {
  return Binding{"https://svc.example", "t1", "w1", "u1", "d1", "s1", generation};
}

TEST(Binding, EqualityComparesGenerationAndTextsButJsonOmitsGeneration) {
  EXPECT_EQ(binding(3), binding(3));
  EXPECT_NE(binding(3), binding(4));
  EXPECT_EQ(binding(3).to_compact(), binding(4).to_compact());
  EXPECT_EQ(binding(3).to_compact(),
            R"({"origin":"https://svc.example","tenant_id":"t1","workspace_id":"w1",)"
            R"("owner_id":"u1","device_id":"d1","session_id":"s1"})");
  Binding other = binding(3);
  other.device_id = "d2";
  EXPECT_NE(other, binding(3));
  // As a member of an object under construction it is the same object.
  Json outer = Json::object();
  outer["binding"] = binding(3);
  EXPECT_EQ(outer["binding"].dump(), binding(3).to_compact());
}

TEST(Dimensions, ReaderAcceptsObjectOrPairAndNothingElse) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"([80, 24])", true},
      {R"({"cols": 80, "rows": 24})", true},
      {R"({"rows": 24, "cols": 80})", true},
      {R"([80])", false},
      {R"([80, 24, 1])", false},
      {R"({"cols": 80, "rows": 24, "x": 1})", false},
      {R"({"cols": 80})", false},
      {R"({"cols": 65536, "rows": 24})", false},
      {R"({"cols": -1, "rows": 24})", false},
      {R"({"cols": 80.0, "rows": 24})", false},
      {R"({"cols": "80", "rows": 24})", false},
      {R"({"cols": true, "rows": 24})", false},
      {R"("80x24")", false},
      {R"({"cols": 80, "rows": 24, "cols": 80})", false},
  };
  for (const auto& c : cases) {
    auto d = core::record::from_text(c.json, Dimensions::from_json);
    EXPECT_EQ(d.has_value(), c.ok) << c.json;
    if (d) {
      EXPECT_EQ(*d, (Dimensions{80, 24})) << c.json;
    } else {
      EXPECT_FALSE(d.error().empty());
    }
  }
}

TEST(Dimensions, Validate) {
  struct Case {
    std::uint16_t cols, rows;
    bool ok;
  } cases[] = {{10, 4, true},  {500, 300, true},  {80, 24, true},    {9, 4, false},
               {10, 3, false}, {501, 300, false}, {500, 301, false}, {0, 0, false}};
  for (const auto& c : cases) {
    auto r = Dimensions::validate(c.cols, c.rows);
    EXPECT_EQ(r.has_value(), c.ok) << c.cols << "x" << c.rows;
    if (!r) {
      EXPECT_EQ(r.error(), "Terminal dimensions must be 10–500 columns and 4–300 rows.");
    }
  }
}

Snapshot sample() {
  return Snapshot{7, 1234, 80, 24, {3, 5}, true, {27, '[', 'H', 0, 255}, "a\"b\\c\n\t\x01 é 你"};
}

TEST(Snapshot, CompactTextEqualsTheJsonValueWriterAndReadsBack) {
  const auto s = sample();
  EXPECT_EQ(s.to_compact(), core::json::write(s.to_json()));
  EXPECT_TRUE(s.to_compact().starts_with(
      R"({"sequence":7,"accepted_bytes":1234,"cols":80,"rows":24,"cursor":[3,5],)"
      R"("alternate_screen":true,"ansi":[27,91,72,0,255],)"));
  auto back = core::record::from_text(s.to_compact(), Snapshot::from_json);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // The positional form.
  Json positional = Json::array();
  const Json object = s.to_json();
  for (const auto& [k, v] : object.items()) positional.push_back(v);
  auto from_array = Snapshot::from_json(positional);
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, s);
}

TEST(Snapshot, ReaderRefusals) {
  const Json good = sample().to_json();
  struct Case {
    const char* what;
    Json value;
  };
  std::vector<Case> cases;
  {
    Json j = good;
    j["extra"] = 1;
    cases.push_back({"ninth key", j});
  }
  {
    Json j = good;
    j.erase("text");
    cases.push_back({"missing key", j});
  }
  {
    Json j = good;
    j["ansi"] = Json::array({1, 256});
    cases.push_back({"byte out of range", j});
  }
  {
    Json j = good;
    j["cursor"] = Json::array({1});
    cases.push_back({"short cursor", j});
  }
  {
    Json j = good;
    j["alternate_screen"] = 1;
    cases.push_back({"number for bool", j});
  }
  {
    Json j = good;
    j["cols"] = 70000;
    cases.push_back({"cols beyond 16 bits", j});
  }
  cases.push_back(
      {"seven values", Json::array({1, 2, 3, 4, Json::array({0, 0}), false, Json::array()})});
  for (const auto& c : cases) {
    auto r = Snapshot::from_json(c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().empty()) << c.what;
  }
  EXPECT_EQ(Snapshot::from_json(cases[0].value).error(),
            "unknown field `extra`, expected one of `sequence`, `accepted_bytes`, `cols`, `rows`, "
            "`cursor`, `alternate_screen`, `ansi`, `text`");
}

TEST(Attachment, CompactTextEqualsTheJsonValueWriter) {
  terminal::Attachment a{"5e0c1b7a-1f7e-4c55-9a55-2d1f1c7b9e01", true, sample()};
  EXPECT_EQ(a.to_compact(), core::json::write(a.to_json()));
  EXPECT_TRUE(a.to_compact().starts_with(
      R"({"id":"5e0c1b7a-1f7e-4c55-9a55-2d1f1c7b9e01","read_only":true,"snapshot":{"sequence":7,)"));
}

TEST(Diagnostics, WritesSixteenKeysInOrderWithNulls) {
  Diagnostics running;
  EXPECT_EQ(running.to_json().dump(),
            R"({"state":"running","sequence":0,"accepted_bytes":0,"queued_bytes":0,)"
            R"("in_flight_bytes":0,"high_watermark":100000,"ack_threshold":5000,)"
            R"("queue_limit":100000,"input_queue_limit":65536,"read_chunk":4096,)"
            R"("frame_limit":512,"recording":"off","error":null,"exit_code":null,)"
            R"("exit_signal":null,"reader_done":false})");
  Diagnostics exited = running;
  exited.state = "exited";
  exited.error = "read_failed";
  exited.exit_code = 137;
  exited.exit_signal = "SIGKILL";
  const auto j = exited.to_json();
  EXPECT_EQ(j.size(), 16u);
  EXPECT_EQ(j["error"], "read_failed");
  EXPECT_EQ(j["exit_code"], 137);
  EXPECT_EQ(j["exit_signal"], "SIGKILL");
}

}  // namespace
