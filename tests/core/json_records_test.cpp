#include "core/json_records.h"

#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "json_cases.h"

namespace {

using core::json::RecordReader;
using json_cases::record_reader_accepts;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Both readers judge every case of the shared table as it says.
TEST(JsonRecords, SharedTableJudgedAlikeByBothReaders) {
  for (const auto& c : json_cases::json_cases()) {
    ASSERT_TRUE(c.json || !c.record) << "a record-only case: " << c.text;
    const auto parsed = core::json::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.json) << c.text;
    EXPECT_EQ(record_reader_accepts(c.text), c.record) << c.text;
  }
}

// Long byte arrays with one fault or oddity at each element: the fast paths refuse exactly
// what the general reader refuses or reads as something other than a byte.
TEST(JsonRecords, ByteArraysAgreeWithTheGeneralReader) {
  for (const std::string& text : json_cases::byte_array_texts()) {
    const auto parsed = core::json::parse(text);
    bool bytes = parsed.has_value();
    if (bytes) {
      for (const auto& element : (*parsed)["c"]) {
        bytes = bytes && element.is_number_unsigned() && element.get<std::uint64_t>() <= 255;
      }
    }
    RecordReader in(bytes_of(text));
    std::string_view name;
    std::string scratch;
    std::vector<std::uint8_t> out;
    const bool read = in.consume('{') && in.key(name, scratch) && in.consume(':') &&
                      in.byte_array(out) && in.consume('}') && in.at_end();
    ASSERT_EQ(read, bytes) << text;
    if (read) {
      ASSERT_EQ(out.size(), (*parsed)["c"].size()) << text;
      for (std::size_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], (*parsed)["c"][i].get<std::uint64_t>()) << text;
    }
  }
}

TEST(JsonRecords, RecordsInObjectAndPositionalForm) {
  constexpr std::array<std::string_view, 3> kNames = {"name", "size", "note"};
  struct Case {
    std::string_view text;
    bool trailing_optional;
    bool ok;
  } cases[] = {
      {R"({"name":"a","size":1,"note":"n"})", false, true},
      {R"({"size":1,"name":"a"})", false, true},  // any order, the optional one left out
      {R"({"name":"a"})", false, false},          // a required member missing
      {R"({"name":"a","size":1,"name":"b"})", false, false},
      {R"({"name":"a","size":1,"other":2})", false, false},
      {R"(["a",1,"n"])", false, true},
      {R"(["a",1])", false, false},
      {R"(["a",1])", true, true},
      {R"(["a",1,"n",2])", true, false},
  };
  for (const auto& c : cases) {
    RecordReader in(bytes_of(c.text));
    std::string name, note;
    std::uint64_t size = 0;
    const bool ok = core::json::read_record(
                        in, kNames, std::bitset<3>("100"),
                        [&](std::size_t i) {
                          return i == 0 ? in.string(name) : i == 1 ? in.u64(size) : in.string(note);
                        },
                        c.trailing_optional) &&
                    in.at_end();
    EXPECT_EQ(ok, c.ok) << c.text;
    if (ok) {
      EXPECT_EQ(name, "a");
      EXPECT_EQ(size, 1u);
    }
  }
}

}  // namespace
