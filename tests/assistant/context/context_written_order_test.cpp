// Output read as its characters in the order written: a secret a line editor echoes key by key is
// masked whole when the output is read without its width, the command around it stays readable,
// and ordinary text drawn over or redrawn is not masked.
#include "assistant/context/context_written_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/drawn_readings.h"

namespace terminal {
namespace {

using drawn_readings::drawn_redacted;
using drawn_readings::leaks;

constexpr std::string_view kToken = "Uz7Mk4pQ9vXr2TbLw8NcYh5JdFs3GaKe6RmWq1ZoHi0V";

std::string unsized(std::string_view output) {
  const context::WidthRun none{output.size(), 0};
  return drawn_redacted(output, std::span(&none, 1));
}

// `line` typed key by key after the prompt "> " as fish draws it at `cols` columns: at the
// margin it goes down a row and comes back up, and each key after the first row is written after
// a move up, a carriage return, a line feed and a move along the row.
std::string fish_typed(std::string_view line, int cols) {
  std::string out = "> ";
  for (std::size_t k = 0; k < line.size(); ++k) {
    const int at = 2 + static_cast<int>(k);
    const int col = at % cols;
    if (at >= cols && col > 0) out += "\x1b[A\r\r\n\x1b[" + std::to_string(col) + "C";
    out += "\x1b[36m";
    out += line[k];
    out += "\x1b[30m\x1b(B\x1b[m";
    if (col == cols - 1) out += "\r\r\n";
  }
  return out + "\r\n";
}

// `line` typed key by key with a suggestion of `suggested` drawn in grey after the cursor and
// the cursor moved back over it, as zsh's autosuggestions draw it.
std::string suggested_typed(std::string_view line, std::string_view suggested) {
  std::string out = "% ";
  for (std::size_t k = 0; k < line.size(); ++k) {
    out += line[k];
    const std::string_view rest = k + 1 < suggested.size() ? suggested.substr(k + 1) : "";
    if (rest.empty()) {
      out += "\x1b[K";
      continue;
    }
    out += "\x1b[90m" + std::string(rest) + "\x1b[39m\x1b[" + std::to_string(rest.size()) + "D";
  }
  // The suggestion is cleared when the line is run.
  return out + "\x1b[K\r\n";
}

TEST(ContextWrittenOrder, AKeyEchoedSecretIsMaskedWholeWithoutAWidth) {
  const std::string command = "export API_TOKEN=" + std::string(kToken);
  struct Case {
    const char* name;
    std::string output;
  };
  const std::string other = "export API_TOKEN=q8Wc2LkP0zXv7NbM4hTr9JsY3FgD6aKe";
  const Case cases[] = {
      {"fish at 20 columns", fish_typed(command, 20) + "ok\r\n"},
      {"fish at 66 columns", fish_typed(command, 66) + "ok\r\n"},
      {"a suggestion of the same command", suggested_typed(command, command) + "ok\r\n"},
      {"a suggestion of another token", suggested_typed(command, other) + "ok\r\n"},
  };
  for (const auto& c : cases) {
    const std::string text = unsized(c.output);
    EXPECT_FALSE(leaks(kToken, text)) << c.name << ": " << testing::PrintToString(text);
    EXPECT_NE(text.find("export API_TOKEN="), std::string::npos)
        << c.name << ": " << testing::PrintToString(text);
  }
}

TEST(ContextWrittenOrder, OrdinaryTextDrawnOverOrRedrawnIsNotMasked) {
  struct Case {
    const char* name;
    std::string output;
    std::string expected;
  };
  const Case cases[] = {
      {"a word redrawn in its colour", "$ ec\b\b\x1b[32mecho\x1b[0m hello world\r\nhello world\r\n",
       "$ echo hello world\nhello world\n"},
      {"progress drawn over", "10%\r20%\r100% done\r\n", "100% done\n"},
      {"a key erased and typed again", "$ lx\b \bs -la\r\n", "$ ls -la\n"},
      {"a suggestion of ordinary words", suggested_typed("git status", "git status --short"),
       "% git status\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unsized(c.output), c.expected) << c.name;
    const context::WrittenOrder reading = context::read_as_written(c.output);
    EXPECT_EQ(reading.text.find("[REDACTED"), std::string::npos) << c.name;
  }
}

TEST(ContextWrittenOrder, EachCharacterKeepsItsOutputByte) {
  // The key typed over the suggestion that foresaw it is the same character read again.
  const std::string output = "$ a\x1b[90mbc\x1b[39m\x1b[2Db\r\n";
  const context::WrittenOrder reading = context::read_as_written(output);
  const std::string text(reading.text);
  ASSERT_EQ(text.substr(0, 4), "$ ab");
  ASSERT_EQ(reading.from.size(), reading.text.size());
  EXPECT_EQ(output[reading.from[2]], 'a');
  EXPECT_EQ(output[reading.from[3]], 'b');
  // The suggestion is read apart, after the line it goes on from.
  EXPECT_NE(text.find("\n$ abc"), std::string::npos) << testing::PrintToString(text);
}

}  // namespace
}  // namespace terminal
