// The screen against the page's own terminal: @xterm/headless at the renderer's version with the
// page's Unicode 11 widths (tests/support/xterm_oracle.mjs), fed the same bytes and the same
// resizes. Every row's text, every row's wrap mark, the cursor and the alternate-screen flag are
// compared before and after each resize and at the end, for streams generated on a fixed seed
// and for sessions of real programs recorded in a pseudo-terminal (tests/fixtures/screen_oracle/,
// recorded by tests/terminal/record_sessions.py).
//
// A case that ends differently is explained by its first difference: where it showed (output,
// a change of width, a change of height) and, where a variant of the page's terminal tells,
// why (one that lays no line out again, one that keeps no rows above its screen). kKnown lists
// the differences that stay, by case and cause, each with its reason; any other difference
// fails, and so does an entry that no longer explains any case, so that mending a cause means
// deleting its entry.
//
// QUILLSPAN_ORACLE_STEPS=<folder> writes each case's steps there, to be fed to the oracle by
// hand: node tests/support/xterm_oracle.mjs <folder>/<case>.jsonl. QUILLSPAN_ORACLE_CASES=<shell
// pattern> runs only the cases it matches; QUILLSPAN_ORACLE_VERBOSE=1 shows every difference.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "core/utf8.h"
#include "support/node.h"
#include "terminal/screen.h"

namespace {

using terminal::Screen;

struct Step {
  enum Kind { kWrite, kResize } kind = kWrite;
  std::string bytes;
  std::uint16_t rows = 0, cols = 0;
  const char* what = "";  // what a generated write does
};

struct Case {
  std::string name;
  std::uint16_t rows = 24, cols = 80;
  std::vector<Step> steps;
};

// ---------------------------------------------------------------------------------------------
// Generated streams.

// splitmix64: the same streams from the same seed on every standard library.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
  bool one_in(int n) { return below(n) == 0; }
  template <class T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<int>(N))];
  }

 private:
  std::uint64_t state_;
};

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) core::utf8::append(out, c);
  return out;
}

std::string csi(const std::string& body) { return "\x1b[" + body; }

// What a generated write does; its name tells differences apart (kTokenNames).
enum class Token {
  kText,
  kNewline,
  kMove,
  kErase,
  kCharEdit,
  kLineEdit,
  kRegion,
  kTab,
  kWide,
  kCombining,
  kEmoji,
  kAlternate,
  kAlternate47,
  kSaved,
  kSavedAnsi,
  kPen,
  kCount
};

constexpr const char* kTokenNames[] = {"text",
                                       "line breaks",
                                       "cursor moves",
                                       "erases",
                                       "insert and delete of characters",
                                       "insert and delete of lines",
                                       "scroll region",
                                       "tabs",
                                       "wide characters",
                                       "combining marks",
                                       "emoji",
                                       "alternate screen",
                                       "alternate screen 47",
                                       "saved cursor",
                                       "saved cursor CSI s",
                                       "pen"};

constexpr std::array kLacking = {Token::kLineEdit, Token::kAlternate47, Token::kSavedAnsi};

// A family of streams: a third of its writes do what it stresses (none: any at random).
struct Family {
  const char* name;
  Token stress[2];
};

constexpr Family kFamilies[] = {
    {"margin", {Token::kText, Token::kText}},
    {"erase", {Token::kErase, Token::kErase}},
    {"edit", {Token::kCharEdit, Token::kLineEdit}},
    {"region", {Token::kRegion, Token::kRegion}},
    {"tab", {Token::kTab, Token::kTab}},
    {"wide", {Token::kWide, Token::kWide}},
    {"combining", {Token::kCombining, Token::kCombining}},
    {"emoji", {Token::kEmoji, Token::kEmoji}},
    {"alternate", {Token::kAlternate, Token::kAlternate47}},
    {"saved", {Token::kSaved, Token::kSavedAnsi}},
    {"mixed", {Token::kCount, Token::kCount}},
};

constexpr std::uint64_t kSeed = 20261218;
constexpr int kCasesPerFamily = 20;

std::string word(Random& random, int length) {
  std::string out;
  for (int i = 0; i < length; ++i) {
    out.push_back(random.one_in(6) ? ' ' : static_cast<char>('a' + random.below(26)));
  }
  return out;
}

std::string token_bytes(Random& random, Token token, int rows, int cols) {
  switch (token) {
    case Token::kText: {
      // Often exactly to the margin, where the wrap is pending, or just past it.
      const int length = random.one_in(3) ? cols + random.between(-1, 1)
                                          : random.between(1, random.one_in(4) ? 3 * cols : 12);
      return (random.one_in(3) ? "\r" : "") + word(random, std::max(length, 1));
    }
    case Token::kNewline: {
      static const char* const kBreaks[] = {"\r\n",
                                            "\r\n",
                                            "\r\n",
                                            "\n",
                                            "\r",
                                            "\b",
                                            "\x1b"
                                            "D",
                                            "\x1b"
                                            "E",
                                            "\x1b"
                                            "M"};
      std::string out;
      for (int n = random.between(1, random.one_in(4) ? rows + 3 : 2); n > 0; --n)
        out += random.pick(kBreaks);
      return out;
    }
    case Token::kMove: {
      const int n = random.between(1, 8);
      switch (random.below(6)) {
        case 0:
          return csi(std::to_string(random.between(1, rows + 2)) + ";" +
                     std::to_string(random.between(1, cols + 2)) + "H");
        case 1:
          return csi(std::to_string(n) + "A");
        case 2:
          return csi(std::to_string(n) + "B");
        case 3:
          return csi(std::to_string(n) + "C");
        case 4:
          return csi(std::to_string(n) + "D");
        default:
          return csi(std::to_string(random.between(1, cols)) + "G");
      }
    }
    case Token::kErase: {
      static const char* const kErases[] = {"K", "0K", "1K", "2K", "J", "0J", "1J", "2J"};
      if (random.one_in(4)) return csi(std::to_string(random.between(1, cols)) + "X");
      return csi(random.pick(kErases));
    }
    case Token::kCharEdit: {
      static const char* const kEdits[] = {"@", "P", "X"};
      return csi(std::to_string(random.between(1, 6)) + random.pick(kEdits));
    }
    case Token::kLineEdit: {
      static const char* const kEdits[] = {"L", "M"};
      return csi(std::to_string(random.between(1, 6)) + random.pick(kEdits));
    }
    case Token::kRegion: {
      if (random.one_in(4)) return csi("r");
      const int top = random.between(1, std::max(rows - 1, 1));
      const int bottom = random.between(top + 1, rows);
      std::string out = csi(std::to_string(top) + ";" + std::to_string(bottom) + "r");
      static const char* const kScrolls[] = {"\r\n",
                                             "\x1b"
                                             "M",
                                             "\x1b[S", "\x1b[2T", "\n"};
      out += csi(std::to_string(random.between(top, bottom)) + ";1H");
      for (int n = random.between(1, 6); n > 0; --n) {
        out += word(random, random.between(1, 8));
        out += random.pick(kScrolls);
      }
      return out;
    }
    case Token::kTab: {
      static const char* const kTabs[] = {"\t",    "\t\t",   "\x1b[2I", "\x1b[Z",
                                          "\x1bH", "\x1b[g", "\x1b[3g"};
      return random.pick(kTabs) + word(random, random.between(1, 4));
    }
    case Token::kWide: {
      static const char32_t kWide[] = {U'中', U'文', U'字', U'한', U'글', U'Ａ', U'Ｚ', U'あ'};
      std::u32string out;
      for (int n = random.between(1, cols); n > 0; --n)
        out.push_back(random.one_in(3) ? U'x' : random.pick(kWide));
      return utf8(out);
    }
    case Token::kCombining: {
      static const char32_t kMarks[] = {0x0301, 0x0308, 0x0323, 0x20DD, 0x0300};
      std::u32string out;
      for (int n = random.between(1, 10); n > 0; --n) {
        out.push_back(static_cast<char32_t>('a' + random.below(26)));
        if (random.one_in(2)) out.push_back(random.pick(kMarks));
        if (random.one_in(5)) out.push_back(random.pick(kMarks));
      }
      return utf8(out);
    }
    case Token::kEmoji: {
      static const std::u32string_view kEmoji[] = {U"\U0001F525",
                                                   U"\U0001F680",
                                                   U"\U0001F600",
                                                   U"\u2764\uFE0F",
                                                   U"\u263A\uFE0F",
                                                   U"\U0001F525\uFE0F",
                                                   U"\u2705",
                                                   U"\u231A",
                                                   U"\u2600\uFE0F",
                                                   U"\U0001F44D",
                                                   U"\U0001F971",
                                                   U"\U0001FAE0",
                                                   U"\U0001F468\u200D\U0001F469\u200D\U0001F467"};
      std::u32string out;
      for (int n = random.between(1, 8); n > 0; --n) {
        out += random.pick(kEmoji);
        if (random.one_in(2)) out.push_back(U' ');
        if (random.one_in(3)) out += U"ok";
      }
      return utf8(out);
    }
    case Token::kAlternate:
    case Token::kAlternate47: {
      static const char* const kModes[] = {"1049", "1049", "1047"};
      const std::string mode = token == Token::kAlternate47 ? "47" : random.pick(kModes);
      std::string out = csi("?" + mode + "h");
      if (mode != "1049" || random.one_in(2)) out += csi("H") + csi("2J");
      out += word(random, random.between(1, 2 * cols));
      out += csi(std::to_string(random.between(1, rows)) + ";" +
                 std::to_string(random.between(1, cols)) + "H");
      out += word(random, random.between(1, 6));
      // Sometimes the alternate screen stays on across later steps (and resizes).
      if (!random.one_in(3)) out += csi("?" + mode + "l");
      return out;
    }
    case Token::kSaved:
    case Token::kSavedAnsi: {
      const bool dec = token == Token::kSaved;
      std::string out = dec ? "\x1b"
                              "7"
                            : csi("s");
      out += csi(std::to_string(random.between(1, rows)) + ";" +
                 std::to_string(random.between(1, cols)) + "H");
      out += word(random, random.between(1, 10));
      // The restore sometimes waits for a later step, across a resize.
      if (!random.one_in(3))
        out += dec ? "\x1b"
                     "8"
                   : csi("u");
      return out;
    }
    case Token::kPen: {
      static const char* const kPens[] = {"1;31m", "0m", "7m", "38;5;208m", "4m", "m"};
      return csi(random.pick(kPens));
    }
    case Token::kCount:
      break;
  }
  return {};
}

Case generated(const Family& family, int index, Random& random) {
  Case c;
  c.name = "generated/" + std::string(family.name) + "-" + std::to_string(index);
  c.rows = static_cast<std::uint16_t>(random.between(4, 24));
  c.cols = static_cast<std::uint16_t>(random.between(10, 80));
  int rows = c.rows, cols = c.cols;
  const int tokens = random.between(20, 80);
  for (int t = 0; t < tokens; ++t) {
    Token token;
    if (family.stress[0] != Token::kCount && random.one_in(3)) {
      token = family.stress[random.below(2)];
    } else if (random.one_in(2)) {
      token = random.one_in(3) ? Token::kNewline : Token::kText;
    } else {
      token = static_cast<Token>(random.below(static_cast<int>(Token::kCount)));
      // Sequences the screen is known to lack stay in their own families (and the mixed one),
      // so that the others show what lies behind them.
      if (family.stress[0] != Token::kCount &&
          std::ranges::find(kLacking, token) != kLacking.end() &&
          std::ranges::find(family.stress, token) == std::end(family.stress))
        token = Token::kText;
    }
    c.steps.push_back({Step::kWrite, token_bytes(random, token, rows, cols), 0, 0,
                       kTokenNames[static_cast<int>(token)]});
    if (random.one_in(10)) {
      // Narrower, wider, shorter, taller, or both, as a window's edge is dragged.
      const int what = random.below(3);
      if (what != 1) cols = random.between(10, 100);
      if (what != 0) rows = random.between(4, 30);
      c.steps.push_back(
          {Step::kResize, {}, static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
    }
  }
  return c;
}

std::vector<Case> generated_cases() {
  Random random(kSeed);
  std::vector<Case> cases;
  for (const Family& family : kFamilies)
    for (int i = 0; i < kCasesPerFamily; ++i) cases.push_back(generated(family, i, random));
  return cases;
}

// ---------------------------------------------------------------------------------------------
// Recorded sessions: the oracle's own step format, one file per session.

const std::filesystem::path kRecorded = QUILLSPAN_TESTS_DIR "/fixtures/screen_oracle";

std::vector<Case> recorded_cases() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(kRecorded))
    if (entry.path().extension() == ".jsonl") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    Case c;
    c.name = "recorded/" + file.stem().string();
    std::string line;
    bool started = false;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto step = core::json::parse(line);
      if (!step) {
        ADD_FAILURE() << file << ": " << step.error();
        break;
      }
      if (step->contains("case")) {
        c.rows = (*step)["rows"].get<std::uint16_t>();
        c.cols = (*step)["cols"].get<std::uint16_t>();
        started = true;
      } else if (step->contains("write")) {
        auto bytes = core::base64_decode((*step)["write"].get<std::string>(),
                                         core::Base64Variant::kStandard);
        if (!bytes) ADD_FAILURE() << file << ": unreadable bytes";
        if (bytes)
          c.steps.push_back(
              {Step::kWrite, std::string(bytes->begin(), bytes->end()), 0, 0, "program output"});
      } else if (step->contains("resize")) {
        c.steps.push_back({Step::kResize,
                           {},
                           (*step)["resize"][0].get<std::uint16_t>(),
                           (*step)["resize"][1].get<std::uint16_t>()});
      }
    }
    EXPECT_TRUE(started) << file << " names no size";
    cases.push_back(std::move(c));
  }
  return cases;
}

// ---------------------------------------------------------------------------------------------
// States, as both sides show them.

struct State {
  std::string label;
  std::uint16_t rows = 0, cols = 0;
  bool alternate = false;
  int cursor_row = 0, cursor_col = 0;
  std::vector<std::string> text;  // the screen's rows, trailing blanks removed
  // Whether the row continues the one above in the page's terminal (its isWrapped): the top
  // row's continues a row above the screen.
  std::vector<bool> wrapped;
  bool operator==(const State&) const = default;
};

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

State state_of(const Screen& screen, std::string label) {
  State s{std::move(label), screen.rows(), screen.cols(), screen.alternate_screen()};
  const auto cursor = screen.cursor();
  s.cursor_row = cursor[0];
  s.cursor_col = cursor[1];
  for (int r = 0; r < screen.rows(); ++r) {
    std::string text;
    std::vector<std::uint32_t> sources;
    screen.row_text(r, text, sources);
    s.text.push_back(trimmed(std::move(text)));
    s.wrapped.push_back(screen.wrapped(r));
  }
  return s;
}

// The oracle's rows above the screen are not compared: the screen keeps none.
State state_of(const core::json::Value& dump) {
  State s{dump["label"].get<std::string>(), dump["rows"].get<std::uint16_t>(),
          dump["cols"].get<std::uint16_t>(), dump["alt"].get<bool>()};
  s.cursor_row = dump["cursor"][0].get<int>();
  // The page's cursor stands past the last column while a wrap is pending; the screen's on it.
  s.cursor_col = std::min(dump["cursor"][1].get<int>(), s.cols - 1);
  const auto& lines = dump["lines"];
  const std::size_t base = dump["base"].get<std::size_t>();
  for (std::size_t r = 0; r < s.rows; ++r) {
    const bool there = base + r < lines.size();
    s.text.push_back(there ? trimmed(lines[base + r][0].get<std::string>()) : "");
    s.wrapped.push_back(there && lines[base + r][1].get<int>() == 1);
  }
  return s;
}

core::json::Value json_of(const State& s) {
  core::json::Value lines = core::json::Value::array();
  for (std::size_t r = 0; r < s.text.size(); ++r)
    lines.push_back({s.text[r], s.wrapped[r] ? 1 : 0});
  return {{"label", s.label},
          {"rows", s.rows},
          {"cols", s.cols},
          {"alt", s.alternate},
          {"cursor", {s.cursor_row, s.cursor_col}},
          {"base", 0},
          {"lines", std::move(lines)}};
}

std::string after_write(std::size_t step) { return "write " + std::to_string(step + 1); }

// The screen's states where the oracle gives its own: after each write, after each resize, at
// the end. State i follows step i (the last one, the end, follows the last step too).
std::vector<State> screen_states(const Case& c) {
  Screen screen(c.rows, c.cols);
  std::vector<State> states;
  int resizes = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.kind == Step::kWrite) {
      screen.feed(step.bytes);
      states.push_back(state_of(screen, after_write(i)));
    } else {
      screen.resize(step.rows, step.cols);
      states.push_back(state_of(screen, "resize " + std::to_string(++resizes)));
    }
  }
  states.push_back(state_of(screen, "end"));
  return states;
}

// The page's terminal; one that lays no line out again; one that also keeps no rows above its
// screen, like the screen.
// The screen's states in a process of its own, so that a case that crashes it is told as such:
// nullopt.
std::optional<std::vector<State>> screen_states_apart(const Case& c) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    for (const State& s : screen_states(c)) {
      core::json::write_to(out, json_of(s));
      out += '\n';
    }
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string in;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<State> states;
  std::istringstream lines(in);
  for (std::string line; std::getline(lines, line);) {
    auto value = core::json::parse(line);
    if (!value) return std::nullopt;
    states.push_back(state_of(*value));
  }
  return states;
}

enum class Variant { kPage, kNoReflow, kNoScrollback };

// With `dumps`, the state is asked for after each write too.
void append_steps(std::string& out, const Case& c, Variant variant, bool dumps = true) {
  core::json::Value head = {{"case", c.name}, {"rows", c.rows}, {"cols", c.cols}};
  if (variant == Variant::kNoReflow) head["reflow"] = false;
  if (variant == Variant::kNoScrollback) {
    head["reflow"] = false;
    head["scrollback"] = 0;
  }
  core::json::write_to(out, head);
  out += '\n';
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    if (step.kind == Step::kWrite) {
      core::json::write_to(out, {{"write", core::base64_encode(step.bytes)}});
      out += '\n';
      if (!dumps) continue;
      core::json::write_to(out, {{"dump", after_write(i)}, {"screen", true}});
    } else {
      core::json::write_to(out, {{"resize", {step.rows, step.cols}}});
    }
    out += '\n';
  }
}

std::string node_modules() {
  const char* env = std::getenv("QUILLSPAN_TEST_NODE_MODULES");
  return env && *env ? env : QUILLSPAN_TESTS_DIR "/node_modules";
}

// The oracle's states per case, in order; a case the page's terminal threw on ends with a state
// labelled kThrew and the exception's message.
const std::string kThrew = "threw: ";

core::Result<std::map<std::string, std::vector<State>>> oracle_states(
    const std::vector<const Case*>& cases, Variant variant) {
  std::string input;
  for (const Case* c : cases) append_steps(input, *c, variant);
  const std::string output =
      QS_TRY(test_support::run_node(QUILLSPAN_TESTS_DIR "/support/xterm_oracle.mjs", input));
  std::map<std::string, std::vector<State>> states;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto dump = QS_TRY(core::json::parse(line));
    auto& to = states[dump["case"].get<std::string>()];
    if (dump.contains("error")) {
      to.push_back({kThrew + dump["error"].get<std::string>()});
    } else {
      to.push_back(state_of(dump));
    }
  }
  return states;
}

// The columns the page's terminal gives each code point.
core::Result<std::map<char32_t, int>> oracle_widths(const std::set<char32_t>& code_points) {
  core::json::Value list = core::json::Value::array();
  for (char32_t cp : code_points) list.push_back(static_cast<std::uint32_t>(cp));
  const std::string input = core::json::write({{"widths", list}}) + "\n";
  const std::string output =
      QS_TRY(test_support::run_node(QUILLSPAN_TESTS_DIR "/support/xterm_oracle.mjs", input));
  const auto answer = QS_TRY(core::json::parse(trimmed(output.substr(0, output.find('\n')))));
  std::map<char32_t, int> widths;
  std::size_t i = 0;
  for (char32_t cp : code_points) widths[cp] = answer["widths"][i++].get<int>();
  return widths;
}

std::set<char32_t> code_points_of(std::string_view bytes) {
  std::set<char32_t> out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    const std::size_t length = lead < 0x80 ? 1 : core::utf8::lead_length(lead);
    if (lead >= 0x80 && length >= 2 && i + length <= bytes.size()) {
      char32_t cp = lead & (0xFF >> (length + 1));
      bool whole = true;
      for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<std::uint8_t>(bytes[i + k]);
        whole = whole && core::utf8::is_continuation(b);
        cp = (cp << 6) | (b & 0x3F);
      }
      if (whole && cp >= 0xA0) out.insert(cp);
      i += whole ? length : 1;
    } else {
      i += 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Causes and the differences that stay.

enum class Cause {
  kCrash,            // the screen crashed (the process running it ended on a signal)
  kPageThrows,       // the page's terminal threw an exception on a write
  kWrapMarks,        // output or a resize after which only rows' wrap marks differ
  kWidths,           // output with a character the two count a different number of columns
  kWideHalves,       // output over rows that held wide characters, where their halves differ
  kTabStops,         // a tab after the program cleared tab stops
  kOutput,           // output, widths agreeing
  kReflow,           // a change of width, where a terminal that lays no line out again agrees
  kUncutCells,       // a widening, where the page shows again cells a narrowing had hidden
  kAlternateShrink,  // a shorter alternate screen
  kWidthChange,      // a change of width, otherwise
  kRowsAbove,        // a change of height, where a terminal that keeps no rows above agrees
  kHeightChange      // a change of height, otherwise
};

const char* name_of(Cause cause) {
  switch (cause) {
    case Cause::kCrash:
      return "crash";
    case Cause::kPageThrows:
      return "page throws";
    case Cause::kWrapMarks:
      return "wrap marks";
    case Cause::kWidths:
      return "widths";
    case Cause::kTabStops:
      return "tab stops";
    case Cause::kWideHalves:
      return "wide halves";
    case Cause::kOutput:
      return "output";
    case Cause::kReflow:
      return "reflow";
    case Cause::kUncutCells:
      return "uncut cells";
    case Cause::kAlternateShrink:
      return "shorter alternate screen";
    case Cause::kWidthChange:
      return "width change";
    case Cause::kRowsAbove:
      return "rows above";
    case Cause::kHeightChange:
      return "height change";
  }
  return "?";
}

struct Known {
  const char* cases;  // shell patterns over case names, separated by spaces
  Cause cause;
  const char* what;  // a shell pattern over what the step that made the difference does
  const char* why;
};

// The differences that stay. Delete an entry once its cause is mended: the test then fails on
// the entry until it is gone, and on any case it explained that still differs. The first group
// names causes found in general; the second names cases whose difference is seen but not yet
// told apart from the first group's (each with what was seen), to be diagnosed and moved up.
// A row's last wide character at the right margin, after a narrowing left it past the margin.
constexpr const char* kCutWide =
    "a wide character cut at the right margin (the cursor's line keeps its cells at a narrower "
    "width): the page's terminal keeps it there, cut, the screen shows the erased cell it leaves "
    "(no output could put it back whole)";

// The alternate screen made taller after rows scrolled off its top.
constexpr const char* kAlternateRing =
    "the page's terminal sizes its alternate screen's ring of lines to the height when that "
    "screen was last left (or the terminal made) and raises it with a taller screen, but a "
    "shorter one does not lower it while the normal screen is shown: the alternate screen, then "
    "shorter than its ring, keeps the rows that scroll off its top and a taller screen brings "
    "them back, rows and cursor lower; the screen keeps none above its alternate screen";

const Known kKnown[] = {
    // The screen's own.
    {"*", Cause::kUncutCells, "*",
     "the page's terminal keeps a row's cells past a narrower width and shows them again when "
     "it widens (until the program draws the row again); the screen cuts them"},

    {"generated/combining-12 generated/combining-13 generated/combining-19", Cause::kWidthChange,
     "*",
     "the page's terminal, laying a line with combining marks out again, leaves marks on cells "
     "they were not written on (its reflow moves a cell's marks by their old column): it shows "
     "marks repeated or moved where the screen shows the characters written"},
    {"generated/combining-0 generated/margin-2 generated/region-8 generated/wide-4 "
     "generated/wide-8 generated/wide-2 generated/combining-10 generated/emoji-15 generated/edit-3 "
     "generated/wide-0 generated/wide-12 generated/emoji-2 generated/emoji-5 generated/emoji-6 "
     "generated/emoji-8 generated/emoji-12 generated/emoji-17 generated/alternate-11 "
     "generated/saved-0 generated/mixed-0 generated/mixed-15",
     Cause::kWidthChange, "*", kCutWide},
    {"generated/wide-3", Cause::kHeightChange, "*", kCutWide},
    {"recorded/top", Cause::kOutput, "*",
     "the alternate screen made narrower: the page's terminal keeps a row's cells past the width "
     "and shows them again when it widens, until the program draws the row again"},
    {"generated/erase-16", Cause::kPageThrows, "*",
     "the page's terminal throws on a write after a resize (\"Cannot set properties of "
     "undefined (setting 'isWrapped')\"), reached now that the screen no longer differs before "
     "it"},
    {"generated/emoji-3", Cause::kWidthChange, "*",
     "the page's terminal, laying a line out again where a row's cells move right within that "
     "row, moves the strings of its joined characters (cells of more than one code point) in the "
     "order of their columns, so a later cell's string is overwritten by an earlier one's before "
     "it moves: a ZWJ sequence shows another's first member"},
    {"generated/erase-10 generated/mixed-11 generated/alternate-13", Cause::kHeightChange, "*",
     kAlternateRing},
    {"generated/mixed-6", Cause::kWidthChange, "*", kAlternateRing},

    // Seen, not yet told apart: none at present.
};

bool matches(const char* patterns, const std::string& name) {
  std::istringstream words(patterns);
  for (std::string pattern; words >> pattern;)
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------

std::string describe(const State& screen, const State& page) {
  std::ostringstream out;
  out << "  at " << page.label << " (" << page.rows << "x" << page.cols << ")\n";
  if (screen.rows != page.rows || screen.cols != page.cols)
    out << "  size: screen " << screen.rows << "x" << screen.cols << "\n";
  if (screen.alternate != page.alternate)
    out << "  alternate screen: screen " << screen.alternate << ", page " << page.alternate << "\n";
  if (screen.cursor_row != page.cursor_row || screen.cursor_col != page.cursor_col)
    out << "  cursor: screen " << screen.cursor_row << "," << screen.cursor_col << ", page "
        << page.cursor_row << "," << page.cursor_col << "\n";
  for (std::size_t r = 0; r < std::max(screen.text.size(), page.text.size()); ++r) {
    const std::string a = r < screen.text.size() ? screen.text[r] : "<none>";
    const std::string b = r < page.text.size() ? page.text[r] : "<none>";
    const bool wa = r < screen.wrapped.size() && screen.wrapped[r];
    const bool wb = r < page.wrapped.size() && page.wrapped[r];
    if (a == b && wa == wb) continue;
    out << "  row " << r << ": screen " << (wa ? "+" : " ") << "[" << a << "]\n"
        << "  " << std::string(std::to_string(r).size() + 4, ' ') << "  page " << (wb ? "+" : " ")
        << "[" << b << "]\n";
  }
  return out.str();
}

struct Difference {
  const Case* c = nullptr;
  std::size_t at = 0;  // the first state that differs
  State screen, page;
  Cause cause = Cause::kOutput;

  // What the step that made it does: a generated write's kind, "program output", "resize".
  std::string what() const {
    if (cause == Cause::kCrash || at >= c->steps.size()) return "";
    return c->steps[at].kind == Step::kResize ? "resize" : c->steps[at].what;
  }
  std::string kind() const {
    const std::string w = what();
    return cause == Cause::kOutput && !w.empty() ? std::string(name_of(cause)) + ": " + w
                                                 : name_of(cause);
  }
};

std::string explain(const Difference& d) {
  if (d.cause == Cause::kCrash) return "  the screen crashed on it (a process of its own ran it)\n";
  if (d.cause == Cause::kPageThrows)
    return "  the page's terminal " + d.page.label + " at step " + std::to_string(d.at + 1) + "\n";
  return describe(d.screen, d.page);
}

// What made state `at` differ: the step before it (state i follows step i), and where that step
// was output, whether only wrap marks differ or the output holds a character the two count
// differently.
Cause where(const Case& c, const std::vector<State>& states, const std::vector<State>& page,
            std::size_t at, const std::set<char32_t>& wider_or_narrower) {
  const Step* step = at < c.steps.size() ? &c.steps[at] : nullptr;
  State marks_aside = states[at];
  marks_aside.wrapped = page[at].wrapped;
  if (marks_aside == page[at]) return Cause::kWrapMarks;
  if (step && step->kind == Step::kResize) {
    const State& before = at == 0 ? State{"", c.rows, c.cols} : states[at - 1];
    if (before.cols < step->cols) {
      bool longer = true;
      for (std::size_t r = 0; r < page[at].text.size() && r < states[at].text.size(); ++r)
        longer = longer && page[at].text[r].starts_with(states[at].text[r]);
      if (longer) return Cause::kUncutCells;
    }
    if (page[at].alternate && before.rows > step->rows) return Cause::kAlternateShrink;
    return before.cols != step->cols ? Cause::kWidthChange : Cause::kHeightChange;
  }
  if (step)
    for (char32_t cp : code_points_of(step->bytes))
      if (wider_or_narrower.contains(cp)) return Cause::kWidths;
  if (step && step->what == std::string_view(kTokenNames[static_cast<int>(Token::kTab)])) {
    for (std::size_t i = 0; i < at; ++i)
      if (c.steps[i].kind == Step::kWrite &&
          (c.steps[i].bytes.find("\x1b[g") != std::string::npos ||
           c.steps[i].bytes.find("\x1b[3g") != std::string::npos))
        return Cause::kTabStops;
  }
  // Rows that differ and held (or hold) a wide character: the halves' rules are told apart from
  // the rest this way, unless the step is a sequence the screen is known to lack.
  const bool lacking = std::ranges::any_of(
      kLacking, [&](Token t) { return step && step->what == kTokenNames[static_cast<int>(t)]; });
  for (std::size_t r = 0; !lacking && r < page[at].text.size(); ++r) {
    if (r < states[at].text.size() && states[at].text[r] == page[at].text[r]) continue;
    for (const State* s : {&states[at], &page[at], at ? &page[at - 1] : nullptr}) {
      if (!s || r >= s->text.size()) continue;
      for (char32_t cp : code_points_of(s->text[r]))
        if (terminal::character_width(cp) == 2) return Cause::kWideHalves;
    }
  }
  return Cause::kOutput;
}

void write_steps(const std::vector<Case>& cases) {
  const char* folder = std::getenv("QUILLSPAN_ORACLE_STEPS");
  if (!folder || !*folder) return;
  for (const Case& c : cases) {
    std::string text;
    append_steps(text, c, Variant::kPage, false);
    std::filesystem::path file = std::filesystem::path(folder) / (c.name + ".jsonl");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
}

TEST(ScreenOracle, EveryRowAgreesWithThePagesTerminalOrItsDifferenceIsKnown) {
  ASSERT_TRUE(std::filesystem::exists(node_modules() + "/@xterm/headless/package.json"))
      << "run scripts/setup (npm ci in tests/) first";
  std::vector<Case> cases = generated_cases();
  std::vector<Case> recorded = recorded_cases();
  ASSERT_GE(recorded.size(), 10u) << "the recorded sessions are missing from " << kRecorded;
  cases.insert(cases.end(), recorded.begin(), recorded.end());
  write_steps(cases);
  const char* only = std::getenv("QUILLSPAN_ORACLE_CASES");
  if (only && *only) {
    std::erase_if(cases, [&](const Case& c) { return ::fnmatch(only, c.name.c_str(), 0) != 0; });
  }

  std::vector<const Case*> all;
  std::set<char32_t> code_points;
  for (const Case& c : cases) {
    all.push_back(&c);
    for (const Step& step : c.steps) code_points.merge(code_points_of(step.bytes));
  }
  const auto page = oracle_states(all, Variant::kPage);
  ASSERT_TRUE(page) << page.error();
  const auto widths = oracle_widths(code_points);
  ASSERT_TRUE(widths) << widths.error();
  std::set<char32_t> differing_widths;
  for (const auto& [cp, width] : *widths) {
    // A character the screen joins to the one before takes no column of its own there either.
    if (terminal::character_width(cp) != width) differing_widths.insert(cp);
  }

  std::vector<Difference> differences;
  for (const Case& c : cases) {
    const auto apart = screen_states_apart(c);
    if (!apart) {
      differences.push_back({&c, 0, {}, {}, Cause::kCrash});
      continue;
    }
    const auto& ours = *apart;
    const auto found = page->find(c.name);
    ASSERT_NE(found, page->end()) << c.name;
    const auto& theirs = found->second;
    if (!theirs.empty() && theirs.back().label.starts_with(kThrew)) {
      differences.push_back({&c, theirs.size() - 1, {}, theirs.back(), Cause::kPageThrows});
      continue;
    }
    ASSERT_EQ(ours.size(), theirs.size()) << c.name;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ours[i].label, theirs[i].label) << c.name;
      if (ours[i] == theirs[i]) continue;
      differences.push_back(
          {&c, i, ours[i], theirs[i], where(c, ours, theirs, i, differing_widths)});
      break;
    }
  }

  // Where a difference shows at a resize, ask the page's terminal without reflow, and without
  // rows above its screen, whether that is all it is.
  std::vector<const Case*> at_resize;
  for (const auto& d : differences)
    if (d.cause == Cause::kWidthChange || d.cause == Cause::kHeightChange) at_resize.push_back(d.c);
  if (!at_resize.empty()) {
    const auto no_reflow = oracle_states(at_resize, Variant::kNoReflow);
    ASSERT_TRUE(no_reflow) << no_reflow.error();
    const auto no_scrollback = oracle_states(at_resize, Variant::kNoScrollback);
    ASSERT_TRUE(no_scrollback) << no_scrollback.error();
    for (auto& d : differences) {
      if (d.cause != Cause::kWidthChange && d.cause != Cause::kHeightChange) continue;
      const auto agrees = [&](const std::vector<State>& variant) {
        return d.at < variant.size() && variant[d.at] == d.screen;
      };
      const bool keeps_rows = agrees(no_reflow->at(d.c->name));
      const bool keeps_neither = agrees(no_scrollback->at(d.c->name));
      if (d.cause == Cause::kWidthChange && (keeps_rows || keeps_neither))
        d.cause = Cause::kReflow;
      else if (d.cause == Cause::kHeightChange && keeps_neither)
        d.cause = Cause::kRowsAbove;
    }
  }

  std::map<const Known*, std::vector<const Difference*>> explained;
  std::map<std::string, int> by_cause;
  for (const auto& d : differences) {
    ++by_cause[d.kind()];
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
      if (k.cause == d.cause && matches(k.cases, d.c->name) &&
          ::fnmatch(k.what, d.what().c_str(), 0) == 0) {
        known = &k;
        break;
      }
    }
    if (known) {
      explained[known].push_back(&d);
      continue;
    }
    ADD_FAILURE() << d.c->name << " ends on another screen than the page's (" << d.kind()
                  << "), a difference not listed as known:\n"
                  << explain(d);
  }
  for (const Known& k : kKnown) {
    if (only && *only) break;
    EXPECT_TRUE(explained.contains(&k))
        << "no case differs any more by " << name_of(k.cause) << " (" << k.what << ") in "
        << k.cases << ": delete its entry";
  }

  const auto recorded_count = static_cast<std::size_t>(std::count_if(
      cases.begin(), cases.end(), [](const Case& c) { return c.name.starts_with("recorded/"); }));
  std::cout << cases.size() << " cases (" << cases.size() - recorded_count << " generated on seed "
            << kSeed << ", " << recorded_count << " recorded), " << differences.size()
            << " end on another screen than the page's\n";
  for (const auto& [cause, count] : by_cause) std::cout << "  " << cause << ": " << count << "\n";
  if (!differing_widths.empty()) {
    std::cout << "  characters counted differently:";
    for (char32_t cp : differing_widths)
      std::cout << " U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(cp) << std::dec
                << " (" << terminal::character_width(cp) << "/" << widths->at(cp) << ")";
    std::cout << "\n";
  }
  if (std::getenv("QUILLSPAN_ORACLE_VERBOSE")) {
    for (const auto& d : differences)
      std::cout << d.c->name << " [" << d.kind() << "]\n" << explain(d);
  }
}

// The oracle counts widths with the very file the page loads.
TEST(ScreenOracle, ThePageLoadsTheOraclesUnicodeWidths) {
  const auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto oracle = node_modules() + "/@xterm/addon-unicode11/lib/addon-unicode11.mjs";
  ASSERT_TRUE(std::filesystem::exists(oracle)) << "run scripts/setup (npm ci in tests/) first";
  const std::string page = read(QUILLSPAN_SOURCE_DIR "/web/app/vendor/xterm/addon-unicode11.mjs");
  EXPECT_FALSE(page.empty());
  EXPECT_TRUE(page == read(oracle)) << "the vendored Unicode 11 addon is not the tests' package";
}

}  // namespace
