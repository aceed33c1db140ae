// Members and elements cut out of a canonical text are the same whether their ends are scanned
// or read from an index of the text, at every level, for strings holding escaped quotes,
// backslashes and brackets, and for texts the index does not cover.
#include "runbook/json_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "identity/terminal_identity.h"

namespace {

using core::json::Value;
using namespace terminal_runbook::json_checks;

// Every member (by every key) and element of `text`, recursively, in order.
void cut_all(std::string_view text, const Value& value, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      const auto slice = canonical_member_text(text, key);
      out.push_back(slice ? std::string(*slice) : "<none>");
      if (slice) cut_all(*slice, member, out);
    }
  } else if (value.is_array()) {
    const auto elements = canonical_elements(text);
    out.push_back(std::to_string(elements.size()));
    for (std::size_t i = 0; i < elements.size() && i < value.size(); ++i)
      cut_all(elements[i], value[i], out);
  }
}

TEST(CanonicalSlices, AnIndexFindsWhatAScanFinds) {
  const std::string long_text(300, 'x');
  const Value document = {
      {"a", {{"b", Value::array({1, "}", "]", "\"quoted\"", Value::object()})}}},
      {"escaped", long_text + "\\\"{[" + long_text + "\\\\"},
      {"payload", "{\"inner\":[\"" + long_text + "\"],\"q\":\"\\\"\"}"},
      {"list", Value::array({Value::array(), Value::array({Value::array({long_text})}),
                             {{"k", nullptr}}, true, -12})},
      {"z", {{"deep", {{"deeper", {{"deepest", long_text}}}}}}},
  };
  const std::string text = *terminal_identity::canonical_limited(document, 1 << 20);
  std::vector<std::string> scanned;
  cut_all(text, document, scanned);

  const CanonicalIndex index(text);
  std::vector<std::string> indexed;
  {
    const CanonicalIndex::Use use(index);
    cut_all(text, document, indexed);
    // A text the index does not cover is scanned as before.
    const std::string other = text;
    std::vector<std::string> elsewhere;
    cut_all(other, document, elsewhere);
    EXPECT_EQ(elsewhere, scanned);
  }
  EXPECT_EQ(indexed, scanned);
  EXPECT_EQ(scanned.front(), *terminal_identity::canonical_limited(document["a"], 1 << 20));
}

}  // namespace
