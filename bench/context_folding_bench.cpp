// Terminal output folded into the lines a person saw, each at 128 KiB and at 1 MiB, against
// plain log text of the same length (the goal: at most 5 times as long as redacting it):
//
// - BM_FoldOutput: output as recorded, drawn on rows of 80 columns (wraps at the margin,
//   carriage-return redraws, line editing), then redacted with what the other readings of its
//   lines mask; against the plain text redacted.
// - BM_FoldWithoutWidth: the same output folded with no width given (a recording made before
//   every width was stored, cut short): read at the widths it shows itself, where it shows any.
// - BM_FoldSnapshotEvery8Bytes, BM_FoldSnapshotEvery300Bytes: the same output in a recording
//   with a snapshot every 8 or 300 bytes (a hostile or damaged file), its width changing at each.
// - BM_RedactUnfolded: the same bytes redacted as they are, without drawing: the part of the
//   folding's cost that is the redaction's own for such text (many secrets cost it more).
// - BM_FoldScreen: the same bytes through the screen emulator of 80 by 24, which notes the
//   rows it wraps, then its text with those rows joined; the plain text goes the same way.
//
// The ratios are printed as counters ("times_plain"); they compare the thread's processor time,
// which other work on a shared machine moves far less than the clock.
//
//   build/release/bench/context_folding_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "assistant/context/context_drawn_lines.h"
#include "assistant/redaction/context_redaction.h"
#include "terminal/screen.h"
#include "text_bench_support.h"

namespace {

constexpr std::uint16_t kCols = 80;

// Output of a build and a session around it: compiler lines, a listing, a log, a commit list.
const char* const kPlainLines[] = {
    "[ 17%] Linking CXX static library libquillspan_terminal.a\r\n",
    "\x1b[32m[ 18%] Built target quillspan_terminal\x1b[0m\r\n",
    "total 148\r\n",
    "drwxr-x---  9 ada ada  4096 Dec 14 09:12 \x1b[01;34mbuild\x1b[0m\r\n",
    "Dec 14 09:12:44 host app[2211]: GET /healthz 200 1ms\r\n",
    "3f2c1ab Screen: note the rows a line wraps onto\r\n",
};

std::string plain(std::size_t size) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < size) s += kPlainLines[rng() % std::size(kPlainLines)];
  s.resize(size);
  return s;
}

// A row of 80 cells typed at a prompt: a line editor's wrap after its last column.
std::string typed_row() { return std::string(kCols, 'k') + " \r"; }

// `line` typed at a prompt in a terminal `cols` wide, as a line editor draws it: a space and a
// carriage return after the character that fills a row's last column.
std::string typed(std::string_view line, std::size_t cols) {
  std::string out;
  std::size_t column = 0;
  for (const char c : "$ " + std::string(line)) {
    out += c;
    if (++column == cols) {
      out += " \r";
      column = 0;
    }
  }
  return out + "\r\n";
}

// Commands holding secrets, each with values of its own, typed at `typed_at` columns: read at
// 80, every line is drawn at a width that is not the one it was typed at.
std::string typed_secrets(std::size_t size, std::size_t typed_at) {
  std::mt19937 rng(7);
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  auto random = [&](std::size_t n) {
    std::string s;
    for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  std::string s;
  while (s.size() < size) {
    switch (rng() % 4) {
      case 0:
        s += typed("export GH_TOKEN=ghp_" + random(36), typed_at);
        break;
      case 1:
        s += typed("mysql -u root -p" + random(16) + " -h db.example.test db_prod", typed_at);
        break;
      case 2:
        s += typed("sshpass -p '" + random(14) + "' ssh deploy@10.0.0.7", typed_at);
        break;
      default:
        s += typed("curl -H 'Authorization: Bearer " + random(32) + "' https://ci.example.test",
                   typed_at);
        break;
    }
  }
  s.resize(size);
  return s;
}

std::string random_text(std::mt19937& rng, std::size_t n) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (std::size_t k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
  return s;
}

// A themed prompt (OSC 133 marks, colours, an emoji with its variation selector, a powerline
// glyph), a command typed at it with a correction, and a line of its output.
std::string emoji_prompts(std::size_t size) {
  std::mt19937 rng(11);
  const char* const commands[] = {"git status", "ls -la build", "make -j8 test", "cat notes.txt"};
  std::string s;
  while (s.size() < size) {
    s += "\x1b]133;A\x07\x1b[1;32m\xe2\x9a\xa1\xef\xb8\x8f ada\x1b[0m ~/src "
         "\xee\x82\xb0 \x1b]133;B\x07";
    s += std::string(commands[rng() % std::size(commands)]) + "x\b\x1b[K\r\n";
    s += "\x1b]133;C\x07On branch main, " + random_text(rng, 7) + " ahead\r\n";
  }
  s.resize(size);
  return s;
}

// A command typed at the prompt with a URL carrying many random query values.
std::string random_queries(std::size_t size) {
  std::mt19937 rng(13);
  std::string s;
  while (s.size() < size) {
    std::string url = "curl 'https://cdn.example.test/v2/assets/" + random_text(rng, 12) + "?";
    for (const char* name : {"id", "v", "sig", "exp", "kid", "nonce", "ref"})
      url += std::string(name) + "=" + random_text(rng, 8 + rng() % 24) + "&";
    url.back() = '\'';
    s += typed(url, kCols);
  }
  s.resize(size);
  return s;
}

// Runs of bare random tokens printed by a tool (keys, ids), with a prompt redrawn between them.
std::string bare_tokens(std::size_t size) {
  std::mt19937 rng(17);
  std::string s;
  while (s.size() < size) {
    s += typed("openssl rand -base64 24", kCols);
    for (int k = 0; k < 4; ++k) s += random_text(rng, 32) + " " + random_text(rng, 20) + "\r\n";
  }
  s.resize(size);
  return s;
}

using Maker = std::function<std::string(std::size_t)>;
using Fold = std::function<void(const std::string&)>;

void fold_output(const std::string& input) {
  terminal::context::DrawnMasks masks;
  const auto lines = terminal::context::drawn_lines(input, kCols, masks);
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(lines, masks, m, r);
  benchmark::DoNotOptimize(out);
}

void fold_without_width(const std::string& input) {
  terminal::context::DrawnMasks masks;
  const auto lines = terminal::context::drawn_lines(input, std::uint16_t{0}, masks);
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(lines, masks, m, r);
  benchmark::DoNotOptimize(out);
}

// A recording (hostile or damaged) with a snapshot every `every` bytes of output, its width
// changing at each: the widths the reader gathers from them, the output folded at those.
void fold_snapshots_every(const std::string& input, std::size_t every) {
  const auto payload = [](int cols) {
    return "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":1,"
           "\"accepted_bytes\":0,\"cols\":" +
           std::to_string(cols) + ",\"rows\":24}}";
  };
  const std::string narrow = payload(kCols), wide = payload(kCols + 40);
  terminal::context::RecordedWidths widths(1, 2 * (input.size() / every) + 2);
  std::uint64_t event = 1;
  for (std::size_t at = 0; at < input.size(); at += every) {
    widths.snapshot(event++, (at / every) % 2 ? wide : narrow, at);
    widths.output();
    ++event;
  }
  terminal::context::DrawnMasks masks;
  const auto lines = widths.drawn(input, masks);
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(lines, masks, m, r);
  benchmark::DoNotOptimize(out);
}
void fold_snapshot_every_8_bytes(const std::string& input) { fold_snapshots_every(input, 8); }
void fold_snapshot_every_300_bytes(const std::string& input) { fold_snapshots_every(input, 300); }

void redact_plain(const std::string& input) {
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(input, m, r);
  benchmark::DoNotOptimize(out);
}

void fold_screen(const std::string& input) {
  terminal::Screen screen(24, kCols);
  screen.feed(input);
  auto lines = screen.lines();
  benchmark::DoNotOptimize(lines);
}

double seconds(const Fold& fold, const std::string& input) {
  const double start = thread_seconds();
  fold(input);
  return thread_seconds() - start;
}

// The plain time the ratios divide by: the median of several runs after a warm-up.
double plain_seconds(const Fold& fold, std::size_t size) {
  const std::string input = plain(size);
  (void)seconds(fold, input);
  std::vector<double> runs;
  for (int i = 0; i < 7; ++i) runs.push_back(seconds(fold, input));
  std::nth_element(runs.begin(), runs.begin() + 3, runs.end());
  return runs[3];
}

void run(benchmark::State& state, const Fold& fold, const Fold& plain_fold, const Maker& make) {
  (void)terminal::context_redaction::rules();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string input = make(size);
  const double baseline = plain_seconds(plain_fold, size);
  // Once untimed: the rules compile each program when a search first needs it.
  fold(input);
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    total += seconds(fold, input);
    ++n;
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(input.size()));
  state.counters["times_plain"] = (total / static_cast<double>(n)) / baseline;
}

struct Case {
  const char* name;
  Maker make;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"Plain", plain},
      // One line typed over many rows: a wrap at every margin.
      {"OneLineWrappedAtEveryRow", [](std::size_t n) { return fill(n, typed_row()); }},
      // Lines of two rows each, the second drawn after a wrap.
      {"LinesOfTwoRows", [](std::size_t n) { return fill(n, typed_row() + "tail\r\n"); }},
      // A progress line redrawn in place without end.
      {"ProgressRedrawnInPlace",
       [](std::size_t n) { return fill(n, "Receiving objects:  10% (1/10) \r"); }},
      {"ProgressLines",
       [](std::size_t n) { return fill(n, "X:  10% \rX:  55% \rX: 100%, done.\r\n"); }},
      // A space and a return one column short of the margin: a redraw, not a wrap.
      {"SpacesBeforeTheMargin",
       [](std::size_t n) { return fill(n, std::string(kCols - 2, 'k') + " \r"); }},
      // Line editing over the wrap: moves back, erases, moves up and forward again.
      {"EditingAcrossTheMargin",
       [](std::size_t n) { return fill(n, typed_row() + "bc\b\b\x1b[K\x1b[A\x1b[3Cx\x1b[B\r"); }},
      // Progress lines each redrawn from the row above: lines the drawing cannot follow, each
      // handed on as the screen's rows show it.
      {"ProgressRedrawnFromAbove",
       [](std::size_t n) { return fill(n, "\x1b[A\rlayer 3f2c1ab: 55% \x1b[K\r\n"); }},
      // Such lines one by one between output lines: the screen's rows are taken for each.
      {"RedrawsBetweenOutputLines",
       [](std::size_t n) { return fill(n, "\x1b[A\x1b[5Cx\r\nGET /healthz 200 1ms\r\n"); }},
      // Characters written into the last two columns one at a time, and erases everywhere.
      {"CharactersAtTheMargin", [](std::size_t n) { return fill(n, "\x1b[79Gab"); }},
      {"ErasesAfterEveryCharacter", [](std::size_t n) { return fill(n, "x\x1b[K"); }},
      {"WideCharactersAcrossTheMargin",
       [](std::size_t n) { return fill(n, std::string(kCols - 1, 'k') + "\xe4\xbd\xa0"); }},
      // Secrets typed at another width than the one the output is read at: every reading of
      // each line differs, and each masks something.
      {"SecretsTypedAt40", [](std::size_t n) { return typed_secrets(n, 40); }},
      {"SecretsTypedAt60", [](std::size_t n) { return typed_secrets(n, 60); }},
      // A prompt with an emoji and its variation selector; a URL with many random query
      // values; runs of bare random tokens.
      {"PromptWithEmoji", emoji_prompts},
      {"UrlWithRandomQueryValues", random_queries},
      {"BareRandomTokens", bare_tokens},
  };
  return c;
}

[[maybe_unused]] const bool registered = [] {
  struct Named {
    const char* prefix;
    Fold fold;
    Fold plain;  // what the ratios divide by, on plain text
  };
  const Named folds[] = {
      {"BM_FoldOutput", fold_output, redact_plain},
      {"BM_FoldWithoutWidth", fold_without_width, redact_plain},
      {"BM_FoldSnapshotEvery8Bytes", fold_snapshot_every_8_bytes, redact_plain},
      {"BM_FoldSnapshotEvery300Bytes", fold_snapshot_every_300_bytes, redact_plain},
      {"BM_FoldScreen", fold_screen, fold_screen},
      {"BM_RedactUnfolded", redact_plain, redact_plain}};
  for (const auto& [prefix, fold, plain_fold] : folds) {
    for (const auto& c : cases()) {
      benchmark::RegisterBenchmark((std::string(prefix) + "/" + c.name).c_str(),
                                   [fold = fold, plain_fold = plain_fold, make = c.make](
                                       benchmark::State& s) { run(s, fold, plain_fold, make); })
          ->Arg(128 << 10)
          ->Arg(1 << 20)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
