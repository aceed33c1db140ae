// Command ranges from a real interactive bash whose prompt hooks write the OSC 133 markers,
// recorded through the host's own recorder and compiled from the recording file.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assistant/context/context_commands.h"
#include "assistant/context/context_compile.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_support.h"
#include "terminal/host.h"
#include "terminal/support.h"

namespace terminal {
namespace {

using terminal::test::bytes;
using terminal::test::Renderer;

// The usual shell integration: prompt start and command start around the prompt, output start
// before each command runs, command finished with its status before the next prompt (none
// before the first one).
constexpr std::string_view kRc = R"rc(unset HISTFILE
PS1='\[\e]133;A\a\]$ \[\e]133;B\a\]'
PS0='\e]133;C\a'
PROMPT_COMMAND='qs_status=$?; [ -n "$qs_ready" ] && printf "\e]133;D;%s\a" "$qs_status"; qs_ready=1'
)rc";

TEST(CommandRangesFromBash, PromptHooksMarkEachCommandsOutput) {
  test_support::TempDir dir;
  const std::string recordings = dir / "recordings";
  std::filesystem::create_directories(recordings);
  ::chmod(recordings.c_str(), 0700);
  const std::string rc = dir / "bashrc";
  std::ofstream(rc) << kRc;

  session::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  auto env = terminal::test::test_env();
  for (auto& [name, value] : env)
    if (name == "HOME") value = dir.path();
  auto s = host.start_with_config(
      capture_test::session_binding(), generation, 80, 24,
      {.program = "/bin/bash", .args = {"--noprofile", "--rcfile", rc, "-i"}, .env = env, .cwd = "/"},
      std::nullopt, false);
  ASSERT_TRUE(s) << s.error();
  Renderer r;
  auto a = (*s)->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(**s, a->id));

  const std::string rec(capture_test::kRecording);
  // Output after `from` holds `needle` (acknowledged as a renderer would).
  const auto shows = [&](std::size_t from, const std::string& needle) {
    return terminal::test::eventually([&] {
      (void)r.ack_new(**s, a->id);
      return r.text().find(needle, from) != std::string::npos;
    });
  };
  // The recording starts once the prompt after "ready" is complete: started earlier, it would
  // hold that command's status marker without the command's start.
  ASSERT_TRUE(shows(r.text().find("ready"), "\x1b]133;B\a")) << r.text();
  const std::string file = recordings + "/" + rec + ".orec";
  auto started = (*s)->record_start(a->id, file, capture_test::workspace_key(), 1 << 30, rec);
  ASSERT_TRUE(started) << started.error();
  // Each command, and what its range must hold.
  const struct {
    std::string line;
    std::optional<int> status;
    std::string output;  // empty: a range without output
  } commands[] = {
      {"printf 'alpha\\n'", 0, "alpha"},
      {"(exit 3)", 3, ""},
      {"printf 'beta\\n'; false", 1, "beta"},
      {"printf 'gamma\\n'; (exit 255)", 255, "gamma"},
      {"echo do''ne", 0, "done"},
  };
  for (const auto& c : commands) {
    const std::size_t from = r.text().size();
    ASSERT_TRUE((*s)->write(a->id, bytes(c.line + "\r")));
    // Finished once its status marker is out and the next prompt is ready for input.
    const std::string finished = "\x1b]133;D;" + std::to_string(*c.status) + "\a";
    ASSERT_TRUE(shows(from, finished)) << c.line << "\n" << r.text().substr(from);
    ASSERT_TRUE(shows(r.text().find(finished, from), "\x1b]133;B\a")) << r.text().substr(from);
  }
  ASSERT_TRUE((*s)->record_stop(a->id));
  host.close_all();

  const Binding caller = capture_test::session_binding();
  const auto key = capture_test::workspace_key();
  auto listed = context_commands::catalog(recordings, caller, key, rec);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const core::json::Value& ranges = (*listed)["ranges"];
  ASSERT_EQ(ranges.size(), std::size(commands)) << core::json::write(*listed);
  EXPECT_EQ((*listed)["recording_sealed"], true);
  EXPECT_EQ((*listed)["incomplete_range"], false);
  EXPECT_EQ((*listed)["invalid_markers"], 0);
  EXPECT_EQ((*listed)["discarded_ranges"], 0);

  std::vector<ContextSource> sources;
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    EXPECT_EQ(ranges[i]["range"]["reported_exit_status"], *commands[i].status) << i;
    sources.push_back({CommandSelection{rec, ranges[i]["command_range_id"]}});
  }
  context::FactMap facts;
  const context::StoreContext store{recordings, dir / "documents", dir / "contexts", caller, key,
                                    &facts};
  auto preview = context::compile_with_store(store, ContextRequest{sources, 1'048'576, 1'000'000});
  ASSERT_TRUE(preview.has_value()) << preview.error();
  std::size_t item = 0;
  for (const auto& c : commands) {
    if (c.output.empty()) continue;
    ASSERT_LT(item, preview->items.size());
    const std::string text(preview->items[item].text);
    const auto* citation = preview->items[item].citation.as<CommandCitation>();
    ASSERT_NE(citation, nullptr);
    EXPECT_TRUE(citation->valid());
    EXPECT_EQ(citation->reported_exit_status, c.status);
    EXPECT_TRUE(citation->command_recording.recording_sealed);
    // Exactly the command's output: not its echoed line, not the prompt after it.
    EXPECT_NE(text.find(c.output), std::string::npos) << text;
    EXPECT_EQ(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(text.find("$ "), std::string::npos) << text;
    for (const auto& other : commands) {
      if (&other != &c && !other.output.empty()) {
        EXPECT_EQ(text.find(other.output), std::string::npos) << text;
      }
    }
    ++item;
  }
  EXPECT_EQ(item, preview->items.size());
  ASSERT_EQ(preview->exclusions.size(), 1u);
  EXPECT_EQ(preview->exclusions[0].reason, "no_output");
  auto rechecked = context::recheck_with_store(store, *preview);
  ASSERT_TRUE(rechecked.has_value()) << rechecked.error();
  EXPECT_EQ(*rechecked, std::vector<bool>(preview->items.size(), true));
}

}  // namespace
}  // namespace terminal
