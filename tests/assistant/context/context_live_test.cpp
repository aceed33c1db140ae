// The live output buffer (eviction, oversized lines, captures, expiry on a fake clock, exact
// re-reads) and live contexts over a real shell on a real pseudo-terminal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_fixture.h"
#include "assistant/context/context_live.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_support.h"
#include "terminal/session.h"
#include "terminal/support.h"

namespace terminal {
namespace {

using context_live::LiveBuffer;
using terminal::test::bytes;
using terminal::test::eventually;
using terminal::test::Renderer;

const std::string kAttachment = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const std::string kExpired = "Live capture expired or its terminal/account changed. Capture again.";

Binding live_binding() { return context_fixture::binding(); }

// Feeds text as one chunk per call, numbering chunks and offsets as a session does.
struct Feeder {
  LiveBuffer& buffer;
  std::uint64_t sequence = 0;
  std::uint64_t offset = 0;
  void operator()(std::string_view text) {
    buffer.accept(++sequence, offset, bytes(text));
    offset += text.size();
  }
  core::Result<std::string> capture(const Binding& b = live_binding()) {
    return buffer.capture(b, kAttachment, sequence, offset);
  }
  core::Result<context_live::LiveItem> read(std::string_view id, const Binding& b = live_binding()) {
    return buffer.read(b, kAttachment, id, sequence);
  }
};

std::string error_of(const auto& r) { return r ? std::string("ok") : r.error(); }

TEST(LiveBuffer, LinesEvictionAndTheCitation) {
  auto clock = std::make_shared<core::FakeClock>();
  LiveBuffer buffer(clock);
  Feeder feed{buffer};
  feed("no newline yet");
  EXPECT_EQ(error_of(feed.capture()),
            "No complete output lines are available. Wait for a newline and capture again.");
  feed(" done\n");
  for (int i = 0; i < 200; ++i) feed("line " + std::to_string(i) + "\n");
  EXPECT_EQ(buffer.retained_lines(), 200u);
  feed("partial");  // a capture in the middle of a line
  auto id = feed.capture();
  ASSERT_TRUE(id.has_value()) << id.error();
  auto read = feed.read(*id);
  ASSERT_TRUE(read.has_value()) << read.error();
  const auto& c = *read->item.citation.as<LiveCitation>();
  EXPECT_TRUE(c.valid());
  EXPECT_EQ(c.complete_lines, 200u);
  EXPECT_EQ(c.omitted_complete_lines, 1u);
  EXPECT_EQ(c.omitted_prefix_bytes, 20u);  // "no newline yet done\n"
  EXPECT_EQ(c.excluded_partial_bytes, 7u);
  EXPECT_EQ(c.captured_offset, feed.offset);
  EXPECT_TRUE(std::string(read->item.text).starts_with("line 0\\u{000a}line 1"));
  EXPECT_FALSE(read->freshness.new_output_available);
  feed(" more");  // new output that completes no line evicts nothing
  auto later = feed.read(*id);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(later->freshness.new_output_available);

  // The byte budget: the oldest lines go first once 32 KiB would be passed.
  LiveBuffer big(clock);
  Feeder f2{big};
  for (int i = 0; i < 40; ++i) f2(std::string(1023, 'a' + i % 26) + "\n");
  EXPECT_EQ(big.retained_bytes(), 32'768u);
  EXPECT_EQ(big.retained_lines(), 32u);
}

TEST(LiveBuffer, OversizedLinesUntilPushedOut) {
  LiveBuffer buffer;
  Feeder feed{buffer};
  feed(std::string(32'767, 'x') + "\n");  // exactly 32 KiB with its line feed
  EXPECT_TRUE(feed.capture().has_value());
  for (std::size_t at = 0; at < 32'769; at += 4096)
    feed(std::string(std::min<std::size_t>(4096, 32'769 - at), 'y'));
  feed("\n");  // 32,770 bytes: kept only as a placeholder
  EXPECT_EQ(error_of(feed.capture()),
            "A complete output line exceeds 32 KiB. Generate a smaller output selection and "
            "capture again.");
  for (int i = 0; i < 199; ++i) feed("z\n");
  EXPECT_FALSE(feed.capture().has_value());
  feed("z\n");
  EXPECT_TRUE(feed.capture().has_value());
}

TEST(LiveBuffer, ReReadsExpiryReplacementAndEviction) {
  auto clock = std::make_shared<core::FakeClock>();
  LiveBuffer buffer(clock);
  Feeder feed{buffer};
  for (int i = 0; i < 10; ++i) feed("row " + std::to_string(i) + "\n");
  auto first = feed.capture().value();
  EXPECT_EQ(error_of(buffer.read(live_binding(), "other", first, feed.sequence)), kExpired);
  Binding moved = live_binding();
  moved.generation += 1;
  EXPECT_EQ(error_of(feed.read(first, moved)), kExpired);
  EXPECT_EQ(error_of(feed.read(first)), "ok") << "a refused read keeps the capture";
  auto second = feed.capture().value();
  EXPECT_EQ(error_of(feed.read(first)), kExpired);
  clock->advance(std::chrono::seconds(119));
  EXPECT_EQ(error_of(feed.read(second)), "ok");
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(error_of(feed.read(second)), kExpired);
  EXPECT_EQ(error_of(feed.read(second)), kExpired);

  // New output evicts the oldest cited line: unavailable; all of them: evicted.
  auto third = feed.capture().value();
  for (int i = 0; i < 195; ++i) feed("new\n");
  EXPECT_EQ(error_of(feed.read(third)), "Exact live output is unavailable. Capture a new preview.");
  for (int i = 0; i < 10; ++i) feed("new\n");
  EXPECT_EQ(error_of(feed.read(third)), "Exact live output was evicted. Capture a new preview.");
  buffer.clear();
  EXPECT_EQ(error_of(feed.read(third)), kExpired);

  // Output that is not UTF-8 cannot be captured.
  LiveBuffer bad;
  Feeder f2{bad};
  f2("ok\n");
  f2("caf\xc3\n");
  EXPECT_EQ(error_of(f2.capture()),
            "Output is not complete UTF-8 text. Generate UTF-8 diagnostics and capture again.");
}

TEST(LiveBuffer, SourceDigestBindsEverything) {
  LiveBuffer buffer;
  Feeder feed{buffer};
  feed("abc\n");
  auto id = feed.capture().value();
  const LiveCitation c = *feed.read(id)->item.citation.as<LiveCitation>();
  const std::string base = context_live::source_digest(live_binding(), c, "abc\n").value();
  EXPECT_EQ(base, c.source_digest);
  EXPECT_NE(context_live::source_digest(live_binding(), c, "abd\n").value(), base);
  Binding other = live_binding();
  other.generation += 1;
  EXPECT_NE(context_live::source_digest(other, c, "abc\n").value(), base);
  LiveCitation changed = c;
  changed.omitted_complete_lines += 1;
  EXPECT_NE(context_live::source_digest(live_binding(), changed, "abc\n").value(), base);
  changed = c;
  changed.source_digest = "anything";
  EXPECT_EQ(context_live::source_digest(live_binding(), changed, "abc\n").value(), base);
  // The form check.
  changed = c;
  changed.excluded_partial_bytes += 1;
  EXPECT_FALSE(changed.valid());
  changed = c;
  changed.complete_lines = 201;
  EXPECT_FALSE(changed.valid());
  changed = c;
  for (auto& ch : changed.source_digest) ch = static_cast<char>(std::toupper(ch));
  EXPECT_FALSE(changed.valid());
}

// ---- Live contexts on a real shell --------------------------------------------------------

class LiveContextTest : public ::testing::Test {
 protected:
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  session::Host host{session::Host::Options{.live = context_live::factory()}};

  std::shared_ptr<session::Session> start(std::string program = "/bin/sh",
                                          std::vector<std::string> args = {},
                                          std::uint16_t cols = 80) {
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "$ ");
    Binding b{"https://svc.example", "tenant-1",
              "workspace-1",         "owner-1",
              "device-1",            core::Uuid::random_v4().to_string(),
              generation->load()};
    auto s = host.start_with_config(
        b, generation, cols, 24,
        {.program = std::move(program), .args = std::move(args), .env = env, .cwd = "/"},
        std::nullopt, false);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? *s : nullptr;
  }
};

TEST_F(LiveContextTest, CompileRecheckFreshnessAndReplacement) {
  auto s = start();
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(s->write(a->id, bytes("printf 'export API_KEY=%s\\n' sk-abcdefghijklmnopqrstuvwx; "
                                    "printf 'first\\n'\n")));
  ASSERT_TRUE(r.wait_for(*s, a->id, "first"));
  // Wait until the line feed of the echoed "first" line has been accepted too.
  ASSERT_TRUE(eventually([&] {
    auto p = context_live::compile(host, s->binding(), a->id);
    return p && std::string(p->items[0].text).find("first\n") != std::string::npos;
  }));
  auto preview = context_live::compile(host, s->binding(), a->id);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ(preview->schema_version, 9);
  EXPECT_EQ(preview->request.byte_budget, 262'144u);
  const std::string text(preview->items[0].text);
  EXPECT_EQ(text.find("sk-abcdefghijklmnopqrstuvwx"), std::string::npos) << text;
  EXPECT_NE(text.find("API_KEY=[REDACTED]"), std::string::npos) << text;
  auto fresh = context_live::recheck(host, s->binding(), *preview);
  ASSERT_TRUE(fresh.has_value()) << fresh.error();

  ASSERT_TRUE(s->write(a->id, bytes("echo second\n")));
  ASSERT_TRUE(r.wait_for(*s, a->id, "second"));
  ASSERT_TRUE(eventually([&] {
    auto f = context_live::recheck(host, s->binding(), *preview);
    return f && f->new_output_available;
  }));
  // Bound to a destination: version 10.
  auto bound = context_live::prepare(host, s->binding(), *preview, context_fixture::profile());
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->schema_version, 10);
  // A review double runs between two re-checks.
  int reviews = 0;
  auto reviewed = context_live::review(
      host, s->binding(), *preview, context_fixture::profile(), "what failed?",
      [&](const Binding&, const ContextPreview&, const terminal_provider::SelectedProfile&,
          std::string_view) -> core::Result<int> { return ++reviews; });
  EXPECT_EQ(reviewed.value(), 1);

  // A new capture replaces the first one.
  auto second = context_live::compile(host, s->binding(), a->id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(error_of(context_live::recheck(host, s->binding(), *preview)), kExpired);
  EXPECT_EQ(error_of(context_live::review(
                host, s->binding(), *preview, context_fixture::profile(), "q",
                [&](auto&&...) -> core::Result<int> { return ++reviews; })),
            kExpired);
  EXPECT_EQ(reviews, 1);
  // Another account generation finds no session.
  Binding moved = s->binding();
  moved.generation += 1;
  EXPECT_EQ(error_of(context_live::recheck(host, moved, *second)),
            "Terminal session ownership is unavailable.");
}

TEST_F(LiveContextTest, ASecretTypedPastTheRightMarginIsMaskedWhole) {
  // bash in a terminal of 30 columns, a line of 40 typed in two parts, the first ending at the
  // margin: bash wraps with a space and a carriage return in the middle of the token's value,
  // and the preview must not keep the part after it.
  auto s = start("/bin/bash", {"--norc", "--noprofile", "-i"}, 30);
  ASSERT_TRUE(s);
  Renderer r;
  auto a = s->attach(false, r.sink());
  ASSERT_TRUE(a) << a.error();
  // A prompt drawn before the attachment is not in the renderer's text: wait for a fresh one.
  ASSERT_TRUE(r.wait_ready(*s, a->id));
  ASSERT_TRUE(eventually([&] {
    (void)r.ack_new(*s, a->id);
    return r.text().find("$ ", r.text().rfind("ready")) != std::string::npos;
  }));
  const std::string line = "echo \"deploy failed: token=abc123secret\"";
  ASSERT_TRUE(s->write(a->id, bytes(line.substr(0, 28))));
  ASSERT_TRUE(r.wait_for(*s, a->id, "token=a \r"));
  ASSERT_TRUE(s->write(a->id, bytes(line.substr(28))));
  ASSERT_TRUE(r.wait_for(*s, a->id, "secret\""));
  ASSERT_TRUE(s->write(a->id, bytes("\n")));
  ASSERT_TRUE(r.wait_for(*s, a->id, "deploy failed: token=abc123secret\r\n"));
  std::string text;
  ASSERT_TRUE(eventually([&] {
    auto p = context_live::compile(host, s->binding(), a->id);
    if (!p) return false;
    text = std::string(p->items[0].text);
    return text.find("\ndeploy failed: token=") != std::string::npos;
  }));
  EXPECT_NE(text.find("$ echo \"deploy failed: token=[REDACTED]\n"), std::string::npos) << text;
  for (const char* piece : {"secret", "ecret", "bc123", "123"})
    EXPECT_EQ(text.find(piece), std::string::npos) << piece << " in " << text;
}

// A bash at the prompt "qs$ " in a terminal `cols` wide, with a renderer attached, and an empty
// folder for recordings.
struct PromptedBash {
  test_support::TempDir dir;
  std::string recordings = dir / "recordings";
  session::Host host{session::Host::Options{.live = context_live::factory()}};
  std::shared_ptr<session::Session> session;
  Renderer r;
  std::string id;  // the renderer's attachment

  void start(const Binding& binding, std::uint16_t cols) {
    std::filesystem::create_directories(recordings);
    ::chmod(recordings.c_str(), 0700);
    auto env = terminal::test::test_env();
    env.emplace_back("PS1", "qs$ ");
    auto s = host.start_with_config(
        binding, std::make_shared<std::atomic<std::uint64_t>>(1), cols, 24,
        {.program = "/bin/bash", .args = {"--norc", "--noprofile", "-i"}, .env = env, .cwd = "/"},
        std::nullopt, false);
    ASSERT_TRUE(s) << s.error();
    session = *s;
    auto a = session->attach(false, r.sink());
    ASSERT_TRUE(a) << a.error();
    id = a->id;
    ASSERT_TRUE(r.wait_ready(*session, id));
    ASSERT_TRUE(eventually([&] {
      (void)r.ack_new(*session, id);
      return r.text().find("qs$ ", r.text().rfind("ready")) != std::string::npos;
    }));
  }

  // The text of a live preview, compiled until it holds `needle`.
  std::string live(std::string_view needle) {
    std::string text;
    EXPECT_TRUE(eventually([&] {
      auto p = context_live::compile(host, session->binding(), id);
      if (!p) return false;
      text = std::string(p->items[0].text);
      return text.find(needle) != std::string::npos;
    })) << text;
    return text;
  }
};

// What a real bash shows at 20, 40 and 80 columns reaches the AI context as the lines the
// terminal drew, through the live preview and through a recording (its output, and its screen
// snapshot): rows the terminal wrapped are one line, a row that only ends at the margin is not
// joined to the next, and a line redrawn with carriage returns reads as what it drew last. The
// prompt starts with a letter, so a token joined to it would no longer be a whole word.
TEST(TerminalLinesInContext, RowsAreJoinedWhereTheTerminalWrapped) {
  const std::string npm = "npm_" + std::string("Xq7Lm2Zp9Rt4Vb8Nc3Hd6Jf1Kg5Ws0Ye7Ua2");
  ASSERT_EQ(npm.size(), 40u);
  const std::string password_row = "restic -r s3:db.local -u ad1 --password ";
  ASSERT_EQ(password_row.size(), 40u);
  struct Case {
    const char* what;
    std::uint16_t cols;
    std::string command;
    std::vector<std::string> shown;   // in every projection
    std::vector<std::string> hidden;  // in none
  };
  const Case cases[] = {
      {"an AWS key filling a row, then the prompt", 20, "echo AKIAQM3XV7BK2PLW9ZRT",
       {"\nqs$ echo do''ne\n"}, {"QM3XV7BK2", "PLW9ZRT"}},
      {"an npm token ending a row, then the prompt", 40, "printf '%s\\n' " + npm,
       {"\nqs$ echo do''ne\n"}, {npm.substr(4, 12), npm.substr(28)}},
      {"--password ending a row, its value on the next", 40, "echo " + password_row + "hunter2-Secret",
       {password_row}, {"hunter2", "Secret"}},
      {"a secret wrapped over three rows", 20, "echo token=abc123secretdef456secretghi789",
       {"token="}, {"secret", "ghi789"}},
      {"a row that only ends at the margin", 20, "echo abcdefghijklmnopqrst",
       {"\nabcdefghijklmnopqrst\nqs$ echo do''ne\n"}, {}},
      {"a progress line", 80, "printf 'X:  10%% \\rX:  55%% \\rX: 100%%, done.\\n'",
       {"\nX: 100%, done.\n"}, {}},
      {"a progress line with a longer label", 80,
       "printf 'Receiving objects:  10%% \\rReceiving objects:  55%% \\r"
       "Receiving objects: 100%%, done.\\n'",
       {"\nReceiving objects: 100%, done.\n"}, {}},
  };
  const Binding binding = capture_test::session_binding();
  const auto key = capture_test::workspace_key();
  const std::string rec(capture_test::kRecording);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(c.cols) + " columns");
    PromptedBash bash;
    ASSERT_NO_FATAL_FAILURE(bash.start(binding, c.cols));
    auto& [dir, recordings, host, s, r, id] = bash;
    const std::string file = recordings + "/" + rec + ".orec";
    auto started = s->record_start(id, file, key, 1 << 30, rec);
    ASSERT_TRUE(started) << started.error();
    // The next command is typed only at the prompt that follows the first one's output: typed
    // ahead, the terminal would echo it among that output on a slow machine.
    const auto prompts = [&r] {
      const std::string text = r.text();
      std::size_t n = 0;
      for (auto at = text.find("qs$ "); at != std::string::npos; at = text.find("qs$ ", at + 1))
        ++n;
      return n;
    };
    const std::size_t before = prompts();
    ASSERT_TRUE(s->write(id, bytes(c.command + "\n")));
    ASSERT_TRUE(eventually([&] {
      (void)r.ack_new(*s, id);
      return prompts() > before && r.text().ends_with("qs$ ");
    })) << r.text();
    ASSERT_TRUE(s->write(id, bytes("echo do''ne\n")));
    ASSERT_TRUE(r.wait_for(*s, id, "\rdone\r\n")) << r.text();

    std::vector<std::pair<std::string, std::string>> projections;
    projections.emplace_back("live", bash.live("\ndone\n"));
    ASSERT_TRUE(s->record_stop(id));
    host.close_all();

    // The recording: a gap for what came before it, the output, the closing snapshot, the end.
    const std::string content = test_support::read_file(file);
    const std::uint64_t events = capture_test::layout_of(content).events.size();
    ASSERT_GE(events, 4u);
    context::FactMap facts;
    const context::StoreContext store{recordings, dir / "documents", dir / "contexts", binding,
                                      key, &facts};
    auto preview = context::compile_with_store(
        store, ContextRequest{{{SourceSelection{rec, 1, events - 2, false}},
                               {SourceSelection{rec, events - 1, events - 1, true}}},
                              1'048'576,
                              1'000'000});
    ASSERT_TRUE(preview.has_value()) << preview.error();
    ASSERT_EQ(preview->items.size(), 2u);
    projections.emplace_back("recorded output", std::string(preview->items[0].text));
    projections.emplace_back("snapshot", std::string(preview->items[1].text) + "\n");

    for (const auto& [where, text] : projections) {
      for (const auto& piece : c.shown)
        EXPECT_NE(text.find(piece), std::string::npos) << where << ": " << piece << " in\n" << text;
      for (const auto& piece : c.hidden)
        EXPECT_EQ(text.find(piece), std::string::npos) << where << ": " << piece << " in\n" << text;
    }
  }
}

// A line typed at 20 columns, then the terminal widened to 60 and a line typed there: the live
// preview and the recording read each line at the width it was typed at (the recording keeps
// the width where it changes), so both read as typed, their secrets masked.
TEST(TerminalLinesInContext, EachLineReadsAtTheWidthItWasTypedAt) {
  const std::string token = "ghs_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b";
  const Binding binding = capture_test::session_binding();
  const auto key = capture_test::workspace_key();
  const std::string rec(capture_test::kRecording);
  PromptedBash bash;
  ASSERT_NO_FATAL_FAILURE(bash.start(binding, 20));
  auto& [dir, recordings, host, s, r, id] = bash;
  const std::string file = recordings + "/" + rec + ".orec";
  auto started = s->record_start(id, file, key, 1 << 30, rec);
  ASSERT_TRUE(started) << started.error();
  // A prompt of its own in the recording, so that the lines typed at it start a row there too.
  const std::size_t shown = r.text().size();
  ASSERT_TRUE(s->write(id, bytes("\n")));
  ASSERT_TRUE(eventually([&] {
    (void)r.ack_new(*s, id);
    return r.text().size() > shown && r.text().ends_with("qs$ ");
  }));
  // A command typed in pieces that end at the margin, each echoed before the next, so that bash
  // draws its wraps with a space and a carriage return; then run, with its prompt back.
  const auto type = [&](const std::string& command, std::size_t cols, const std::string& done) {
    std::size_t at = 0;
    for (std::size_t end = cols - 4; end < command.size(); at = end, end += cols) {
      const std::string piece = command.substr(at, end - at);
      ASSERT_TRUE(s->write(id, bytes(piece)));
      ASSERT_TRUE(r.wait_for(*s, id, piece + " \r")) << r.text();
    }
    ASSERT_TRUE(s->write(id, bytes(command.substr(at) + "\n")));
    ASSERT_TRUE(r.wait_for(*s, id, done)) << r.text();
    ASSERT_TRUE(eventually([&] {
      (void)r.ack_new(*s, id);
      return r.text().ends_with("qs$ ");
    }));
  };
  type(": mysql -u root -pZx8Cv6Bn4Mq2Wl db_prod; echo one''", 20, "\rone\r\n");
  ASSERT_TRUE(s->resize(id, 60, 24));
  type(": export GH_TOKEN=" + token + "; echo two''", 60, "\rtwo\r\n");

  const std::string live = bash.live("\ntwo\n");
  ASSERT_TRUE(s->record_stop(id));
  host.close_all();

  const std::uint64_t events = capture_test::layout_of(test_support::read_file(file)).events.size();
  context::FactMap facts;
  const context::StoreContext store{recordings, dir / "documents", dir / "contexts", binding, key,
                                    &facts};
  auto preview = context::compile_with_store(
      store, ContextRequest{{{SourceSelection{rec, 1, events - 2, false}}}, 1'048'576, 1'000'000});
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ(preview->items.size(), 1u);
  for (const auto& [where, text] :
       {std::pair<std::string, std::string>{"live", live},
        std::pair<std::string, std::string>{"recorded", std::string(preview->items[0].text)}}) {
    for (const char* piece : {"qs$ : mysql -u root -p", " db_prod; echo one''\n",
                              "qs$ : export GH_TOKEN=", "; echo two''\n"})
      EXPECT_NE(text.find(piece), std::string::npos) << where << ": " << piece << " in\n" << text;
    for (const std::string& piece :
         std::vector<std::string>{"Zx8Cv6", "Bn4Mq2", token.substr(4, 12), token.substr(28)})
      EXPECT_EQ(text.find(piece), std::string::npos) << where << ": " << piece << " in\n" << text;
  }
}

TEST_F(LiveContextTest, PreviewsOfOtherShapesAreRefused) {
  auto s = start();
  ASSERT_TRUE(s);
  const Binding b = context_fixture::binding();
  auto recording = context_fixture::preview(4, {context_fixture::recording_item(1, 2)});
  EXPECT_EQ(error_of(context_live::recheck(host, b, recording)), "Live terminal source required.");
  auto two = context_fixture::basic_preview();
  EXPECT_EQ(error_of(context_live::recheck(host, b, two)),
            "Live review requires one exact native terminal source.");
}

}  // namespace
}  // namespace terminal
