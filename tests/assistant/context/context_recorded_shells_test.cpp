// The window's own path: a real bash, zsh and fish (fish as configured out of the box: its own
// prompt, autosuggestions from its history, syntax colours) in a real pseudo-terminal, recorded
// by the capture runtime as a session records it, a token typed key by key at 66 and 50 columns
// so that the line wraps, the window kept, resized before the line or resized while typing. The
// context is compiled over the recording's last 200 events while it is still being written, and
// again once it stopped: every reading masks the token whole and leaves the command around it
// readable, and both readings are the same. The same output is also read as a recording made
// before every width was stored would give it: without any width, and with the tail at the width
// from before the resize.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_drawn_lines.h"
#include "assistant/context/drawn_readings.h"
#include "assistant/context/real_shells.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_runtime.h"
#include "terminal/capture/capture_store.h"
#include "terminal/capture/capture_support.h"

namespace terminal {
namespace {

using drawn_readings::drawn_redacted;
using drawn_readings::leaks;
using real_shells::Terminal;

constexpr std::uint64_t kLastEvents = 200;

// The shells as a person starts them: bash and zsh with a plain prompt (zsh with its
// autosuggestions), fish with nothing but its greeting turned off.
struct Shell {
  const char* name;
  std::string program;
  real_shells::Theme theme;
};

std::vector<Shell> shells() {
  return {
      {"bash", "/bin/bash", {"plain", "PS1='$ '\n", "$ "}},
      {"zsh", "/usr/bin/zsh", {"plain", "PS1='%% '\n", "% "}},
      // fish turns bracketed paste on each time it reads a line.
      {"fish", "/usr/bin/fish", {"default", "", "\x1b[?2004h"}},
  };
}

// A recording being written by the capture runtime, fed as a session feeds it: every chunk read
// (in pieces of at most 4,096 bytes), every change of size.
struct Recording {
  test_support::TempDir dir;
  core::SecretBytes key = capture_test::workspace_key();
  std::string folder;
  std::string path;
  capture_runtime::CaptureRuntime runtime;
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  std::string failure;

  Recording()
      : folder(dir / "recordings"),
        path(folder + "/" + std::string(capture_test::kRecording) + ".orec"),
        runtime(capture_runtime::Identity::of(capture_test::binding()),
                capture_runtime::emulator_screen) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
  }
  void arm(std::uint16_t rows, std::uint16_t cols) {
    runtime.arm(std::string(capture_test::kRecording), rows, cols, path,
                capture_test::workspace_key(), 1 << 30);
  }
  real_shells::Watch watch() {
    return {[this](std::string_view chunk) {
              for (std::size_t at = 0; at < chunk.size(); at += 4096) {
                const auto piece = chunk.substr(at, 4096);
                auto fed = runtime.output(capture_test::bytes(piece), ++sequence, offset);
                if (!fed && failure.empty()) failure = fed.error();
                offset += piece.size();
              }
            },
            [this](std::uint16_t rows, std::uint16_t cols) { runtime.resize(rows, cols); }};
  }
  // The events stored so far, and the output of those from `first` on.
  std::uint64_t events(std::uint64_t first = 0, std::string* output = nullptr) const {
    std::uint64_t last = 0;
    auto scanned = capture_store::scan_verified(
        path, key, capture_test::binding(), context::kScanFileLimit,
        [&](const capture_test::RecordHeader& h, std::span<const std::uint8_t> p) -> core::Status {
          last = h.event_index;
          if (output && first && h.event_index >= first &&
              h.kind == capture_test::RecordKind::output)
            output->append(p.begin(), p.end());
          return {};
        });
    EXPECT_TRUE(scanned) << scanned.error();
    return last;
  }
  // The context over events [first, last], redacted as the preview shows it.
  std::string context(std::uint64_t first, std::uint64_t last) const {
    const context::StoreContext store{
        folder, dir / "documents", dir / "contexts", capture_test::session_binding(), key, nullptr};
    auto preview = context::compile_with_store(
        store, ContextRequest{{ContextSource{SourceSelection{std::string(capture_test::kRecording),
                                                             first, last, false}}},
                              1'048'576,
                              1'000'000});
    if (!preview) return "(not compiled: " + preview.error() + ")";
    if (preview->items.size() != 1) {
      std::string why = "(no item";
      for (const auto& e : preview->exclusions) why += ": " + e.reason;
      return why + ")";
    }
    return std::string(preview->items[0].text);
  }
};

// A stored snapshot's payload as far as a reader of widths reads it.
std::string snapshot_of(std::uint16_t cols) {
  return "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":1,\"accepted_bytes\":0,"
         "\"cols\":" +
         std::to_string(cols) + ",\"rows\":24}}";
}

// Output read at the widths a recording gives, redacted as a recording's item is.
std::string recorded_redacted(const context::RecordedWidths& widths, std::string_view output) {
  context::DrawnMasks masks;
  const core::SecretString lines = widths.drawn(output, masks);
  auto visible = context::visible_text(lines);
  if (!visible) return "(not visible)";
  ContextItem item{{context_fixture::recording_citation(1, 1)},
                   std::move(*visible),
                   std::nullopt,
                   context::masks_as_read(lines, masks)};
  if (!context_redaction::apply(item)) return "(not redacted)";
  return std::string(item.text);
}

using real_shells::Leak;
using real_shells::Resize;

constexpr std::string_view kRecording = "recording, still being written";
constexpr std::string_view kStopped = "recording, stopped";
constexpr std::string_view kSame = "stopped reads as while recording";
constexpr std::string_view kNoWidth = "without a width";
constexpr std::string_view kOldWidth =
    "an earlier recording's tail, its snapshot before the resize";

TEST(ContextRecordedShells, ATokenTypedAtAnyWidthIsMaskedWholeAndTheCommandStaysReadable) {
  for (const char* program : {"/bin/bash", "/usr/bin/zsh", "/usr/bin/fish",
                              "/usr/share/zsh-autosuggestions/zsh-autosuggestions.zsh"})
    ASSERT_TRUE(::access(program, R_OK) == 0)
        << program << " is missing: scripts/setup installs the shells this test types into";
  test_support::TempDir dir;
  std::mt19937 rng(94);
  std::map<std::string, int> cases;
  std::vector<Leak> found;
  int n = 0;
  for (const Shell& shell : shells()) {
    for (const std::uint16_t cols : {66, 50}) {
      for (const Resize resize : {Resize::kNone, Resize::kBefore, Resize::kDuring}) {
        const std::string token = real_shells::random_token(rng, 84);
        // The history holds another such command: its token is the autosuggestion drawn after
        // the cursor, and is masked as well.
        const std::string earlier = real_shells::random_token(rng, 84);
        const std::string command = "export API_TOKEN=" + token;
        const std::string readable = "export API_TOKEN=";
        const std::string home = dir / ("home" + std::to_string(n++));
        const std::string what = std::string(shell.name) + ", " + std::to_string(cols) +
                                 " columns, " + name(resize) + ": " + command;
        // One case alone, by its description, when looking into it.
        if (const char* only = std::getenv("QS_RECORDED_ONLY");
            only != nullptr && what.find(only) == std::string::npos)
          continue;
        const real_shells::Shell started{shell.name, shell.program, {shell.theme}};
        Recording rec;
        const std::uint16_t rows = 24;
        rec.arm(rows, cols);
        Terminal t(real_shells::start(started, shell.theme, home, "export API_TOKEN=" + earlier),
                   rows, cols, rec.watch());
        ASSERT_TRUE(t.started()) << what;
        const auto count = [&](const std::string& needle) {
          std::size_t k = 0, at = 0;
          while ((at = t.output().find(needle, at)) != std::string::npos) ++k, at += needle.size();
          return k;
        };
        ASSERT_TRUE(t.until([&] { return count(shell.theme.ready) > 0; }))
            << what << ": no prompt\n"
            << testing::PrintToString(t.output());
        std::uint16_t before_resize = cols;
        if (resize == Resize::kBefore) t.resize(static_cast<std::uint16_t>(cols + 11));
        bool typed_all = true;
        for (std::size_t k = 0; k < command.size() && typed_all; ++k) {
          if (resize == Resize::kDuring && k == command.size() / 2)
            t.resize(static_cast<std::uint16_t>(cols - 13));
          typed_all = t.key(command.substr(k, 1));
        }
        ASSERT_TRUE(typed_all) << what << "\n" << testing::PrintToString(t.output());
        const std::size_t prompts = count(shell.theme.ready);
        (void)!t.key("\r");
        ASSERT_TRUE(t.until([&] { return count(shell.theme.ready) > prompts; }))
            << what << ": the command did not finish\n"
            << testing::PrintToString(t.output());
        ASSERT_EQ(rec.failure, "") << what;
        ++cases[shell.name];

        const auto check = [&](std::string_view path, const std::string& text) {
          if (leaks(token, text) || leaks(earlier, text))
            found.push_back(
                {shell.name, std::string(path), what + ": leaks: " + testing::PrintToString(text)});
          if (text.find(readable) == std::string::npos)
            found.push_back({shell.name, std::string(path),
                             what + ": the command is masked: " + testing::PrintToString(text)});
        };
        const std::uint64_t last = rec.events();
        const std::uint64_t first = last > kLastEvents ? last - kLastEvents + 1 : 1;
        const std::string recording = rec.context(first, last);
        check(kRecording, recording);
        ASSERT_TRUE(rec.runtime.finish()) << what;
        const std::string stopped = rec.context(first, last);
        check(kStopped, stopped);
        if (stopped != recording)
          found.push_back({shell.name, std::string(kSame),
                           what + ": " + testing::PrintToString(recording) + " then " +
                               testing::PrintToString(stopped)});

        // A recording made before every width was stored gives the same output no width, or the
        // width it had before the resize.
        std::string output;
        (void)rec.events(first, &output);
        const context::WidthRun none{output.size(), 0};
        check(kNoWidth, drawn_redacted(output, std::span(&none, 1)));
        if (resize != Resize::kNone) {
          // Its last snapshot stored before the resize, which such a recording gives no sign of.
          context::RecordedWidths old(first, last);
          old.output();
          old.snapshot(first - 1, snapshot_of(before_resize), 0);
          check(kOldWidth, recorded_redacted(old, output));
        }
      }
    }
  }

  const std::string_view paths[] = {kRecording, kStopped, kSame, kNoWidth, kOldWidth};
  for (const auto& [shell, count] : cases) {
    std::cout << "[ recorded shells ] " << shell << ", " << count << " cases:";
    for (const std::string_view path : paths)
      std::cout << " " << path << " "
                << std::count_if(
                       found.begin(), found.end(),
                       [&](const Leak& f) { return f.shell == shell && f.path == path; })
                << ";";
    std::cout << "\n";
  }
  for (const Leak& f : found) ADD_FAILURE() << f.shell << ", " << f.path << ": " << f.what;
}

}  // namespace
}  // namespace terminal
