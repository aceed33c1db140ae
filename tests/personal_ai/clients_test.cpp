#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "personal_ai/dispatch.h"
#include "personal_ai/provider_stand_in.h"

namespace personal_ai {
namespace {

namespace fs = std::filesystem;
using config::Provider;
using Json = core::json::Value;

// Binary mode keeps the bytes as they are for exact comparison with the golden files. A file that
// can't be opened reads as an empty string, so a missing log shows up as a failed comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string golden(std::string_view name) {
  return read_file(fs::path(QUILLSPAN_TESTS_DIR) / "personal_ai/golden" / name);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aa" into "aaaa" and stops. `from` must not be empty, since
  // an empty string is found at every position and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Lines sorted, without what the stand-in's shell adds on its own.
std::string environment(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("PWD=") && !line.starts_with("OLDPWD=")) lines.push_back(line);
  // The order in which a process lists its environment carries no meaning, so sorting is what
  // makes the text comparable with a golden file.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The status is built in the layout wait() uses, with the exit code in the second byte: code 1
// becomes 256, which WEXITSTATUS reads back as 1. The default of 0 stands for a normal, successful
// exit.
cli::Output output(std::string out, std::string err = "", int code = 0) {
  return {core::SecretBytes(out.begin(), out.end()), core::SecretBytes(err.begin(), err.end()),
          code << 8};
}

core::SecretBytes bytes(std::string_view text) {
  return core::SecretBytes(text.begin(), text.end());
}

// A HOME with the stand-in clients installed where the search looks first.
struct Clients {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string that exists before
  // `home`. Members are initialised in declaration order: template, home, then the paths built
  // from home. The temporary folder is looked up here, before the constructor body redirects
  // TMPDIR.
  std::string folder_template = (fs::temp_directory_path() / "client-home-XXXXXX").string();
  fs::path home = ::mkdtemp(folder_template.data());
  fs::path bin = home / ".local/bin";
  Backends backends;

  // Run folders go to a temporary folder of this fixture's own, so they can be counted.
  fs::path tmp = home / "tmp";
  // Empty when TMPDIR was not set at all. The destructor needs that difference, because unsetting
  // the variable is not the same as setting it to an empty string.
  std::optional<std::string> saved_tmpdir;

  Clients() {
    // The folder must exist before TMPDIR names it: temp_directory_path() reports an error when
    // its result is not a directory.
    fs::create_directories(tmp);
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir = t;
    ::setenv("TMPDIR", tmp.c_str(), 1);
    fs::create_directories(bin);
    // Links rather than copies: the mode files and logs are looked for beside the link in this
    // fixture's own bin, so two fixtures never see each other's.
    for (const char* name : {"codex", "grok"})
      fs::create_symlink(fs::path(QUILLSPAN_TESTS_DIR) / "fixtures/clients" / name, bin / name);
    backends.search = ClientSearch{home, {}, {}};
  }
  // TMPDIR is put back before the tree is deleted, so it does not go on naming a folder that is
  // gone.
  ~Clients() {
    if (saved_tmpdir)
      ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    fs::remove_all(home);
  }
  // Opening the file truncates it, so new words replace the earlier ones and an empty string
  // clears them. The temporary stream closes at the end of the statement, so the words are on disk
  // before the next client starts.
  void mode(std::string_view client, std::string_view words) {
    std::ofstream(bin / (std::string(client) + ".mode")) << words;
  }
  std::string logged(std::string_view file) { return read_file(bin / file); }
  // Clears the evidence of earlier runs, so that a log found afterwards must come from a later
  // one. Only the argument and prompt logs go; the mode and environment files stay. Removing a
  // file that isn't there is no error.
  void forget_logs() {
    for (const char* f : {"codex.argv", "grok.argv", "codex.prompt", "grok.prompt"})
      fs::remove(bin / f);
  }
  // Sends the one fixed question that the tests later look for in the prompt logs. The default
  // `fresh` reports that nothing has changed, so a refusal has to come from the client, the model
  // or the cancellation.
  Result<http::AssistantResponse> ask(
      Provider p, std::string model, const http::Cancellation& c = {},
      const connections::Fresh& fresh = [] { return true; }) {
    auto s = testing::snapshot(p, std::move(model), std::nullopt);
    return infer(backends, *s,
                 *http::ApprovedPrompt::make(core::secret_string("User question: why?")), c, fresh);
  }
  // Adds one for each entry whose name has the run folder prefix. The count covers this fixture's
  // runs alone, because TMPDIR points at `tmp` while it lives.
  std::size_t run_folders() {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp))
      n += e.path().filename().string().starts_with("orvex-personal-ai-");
    return n;
  }
};

TEST(CodexClient, FeatureSwitches) {
  // The last column plays no part: view_image is "true" and shell_tool "false", yet both are
  // switched off. Rows marked removed or deprecated are left out, and so are the row with two
  // columns and the blank line. The carriage return after shell_tool's row does no harm.
  auto ok =
      cli::flags(bytes("view_image  stable  true\nshell_tool experimental false\r\nx removed y\n"
                       "old deprecated z\ntwo cols\n\n"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok,
            (std::vector<std::string>{"features.view_image=false", "features.shell_tool=false"}));
  // Apart from the first, each text starts with a good view_image row, so the refusal comes from
  // the second name: a capital, a hyphen or a byte outside ASCII. One bad name refuses the whole
  // list instead of being skipped.
  const std::string_view refused[] = {
      "a removed x\nview_image deprecated y\n",  // nothing left, no view_image
      "view_image s t\nBad s t\n",
      "view_image s t\nbad-name s t\n",
      "view_image s t\n\xff s t\n",
  };
  for (auto text : refused) EXPECT_EQ(cli::flags(bytes(text)).error().kind, Kind::client) << text;
  // One view_image row plus f1 to f511 makes 512 switches, the most that is accepted; the row
  // added after that is the 513th and refuses the list.
  std::string many = "view_image s t\n";
  for (int i = 1; i < 512; ++i) many += "f" + std::to_string(i) + " s t\n";
  EXPECT_EQ(cli::flags(bytes(many))->size(), 512U);
  many += "one_more s t\n";
  EXPECT_EQ(cli::flags(bytes(many)).error().kind, Kind::client);
  // A name may have 128 characters, and one more refuses the list.
  EXPECT_TRUE(cli::flags(bytes("view_image s t\n" + std::string(128, 'a') + " s t\n")));
  EXPECT_FALSE(cli::flags(bytes("view_image s t\n" + std::string(129, 'a') + " s t\n")));
}

TEST(CodexClient, CatalogRewrite) {
  // The first model already has a tool_mode and the second a shell_type. Their values are
  // overwritten where they stand, while the settings a model lacks are added at its end, so the
  // key order differs between the two. Unrelated keys such as etag and x pass through.
  auto catalog = cli::sanitized_catalog(bytes(
      R"({"etag":1,"models":[{"tool_mode":"auto","slug":"a","x":[1]},{"slug":"b","shell_type":"local"}]})"));
  ASSERT_TRUE(catalog);
  EXPECT_EQ(
      core::json::write(*catalog),
      R"({"etag":1,"models":[{"tool_mode":"direct","slug":"a","x":[1],"shell_type":"disabled","apply_patch_tool_type":null,"experimental_supported_tools":[],"supports_search_tool":false,"multi_agent_version":null},)"
      R"({"slug":"b","shell_type":"disabled","apply_patch_tool_type":null,"experimental_supported_tools":[],"tool_mode":"direct","supports_search_tool":false,"multi_agent_version":null}]})");
  // 4097 entries, m0 to m4096, each acceptable by itself, so only their number can be the reason
  // for the refusal.
  std::string big = R"({"models":[)";
  for (int i = 0; i < 4097; ++i)
    big += std::string(i ? "," : "") + R"({"slug":"m)" + std::to_string(i) + "\"}";
  big += "]}";
  // The slug has to be a non-empty string without control characters; the \t in the raw literal is
  // a JSON escape that becomes a real tab once parsed. A single bad entry, an empty list or the
  // wrong outer shape refuses the catalog.
  const std::string refused[] = {
      R"({"models":[]})",
      R"({"models":[{"slug":"a\tb"}]})",
      R"({"models":[{"slug":""}]})",
      R"({"models":[{"name":"a"}]})",
      R"({"models":{}})",
      "[]",
      "not json",
      big,
  };
  // The text is cut to 60 characters so that the catalog of 4097 models doesn't flood the failure
  // message.
  for (const auto& text : refused)
    EXPECT_EQ(cli::sanitized_catalog(bytes(text)).error().kind, Kind::client) << text.substr(0, 60);
}

TEST(CodexClient, EventStreams) {
  const std::string done = R"({"type":"turn.completed"})";
  // Builds one event line with its newline. The text goes in unescaped, so callers must pass
  // something that is already valid inside a JSON string.
  auto message = [](std::string_view text, std::string_view event = "item.completed") {
    return "{\"type\":\"" + std::string(event) +
           "\",\"item\":{\"type\":\"agent_message\",\"text\":\"" + std::string(text) + "\"}}\n";
  };
  struct Case {
    std::string out;
    // Either the answer text or the kind of failure; the loop below picks its checks by which of
    // the two is held.
    std::variant<std::string, Kind> expected;
    int code = 0;
    std::string err = "";
  };
  // The last completed message is the answer, so "two" replaces "one", while an item.updated
  // message is ignored. A blank line and a final line without a newline are both accepted. An item
  // type outside the expected ones refuses the run even when a finished answer follows it. A
  // failed turn is sorted by its message regardless of case, and a failed exit by what the client
  // wrote to its error output.
  const Case cases[] = {
      {message("one") + message("two") + "\n" + done, std::string("two")},
      {message("one") + message("late", "item.updated") + done, std::string("one")},
      {message("one"), Kind::unusable},  // no turn.completed
      {done, Kind::unusable},            // no answer
      {R"({"type":"item.started","item":{"type":"file_change"}})"
       "\n" +
           message("x") + done,
       Kind::client},
      {R"({"type":"item.completed","item":{"type":7}})"
       "\n",
       Kind::client},
      {R"({"type":"mystery"})"
       "\n",
       Kind::unusable},
      {"not json\n", Kind::unusable},
      {message("x") + R"({"type":"turn.failed","error":{"message":"RATE LIMIT"}})",
       Kind::rate_limited},
      {"", Kind::credentials, 1, "Error: not logged in"},
      {"", Kind::model_unavailable, 1, "model gpt-9 not supported"},
      {"", Kind::unreachable, 1, "connection reset"},
  };
  for (const auto& c : cases) {
    auto got = cli::response(output(c.out, c.err, c.code));
    if (auto* text = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got) << c.out;
      EXPECT_EQ(*got, *text);
    } else {
      ASSERT_FALSE(got) << c.out;
      EXPECT_EQ(got.error().kind, std::get<Kind>(c.expected)) << c.out;
    }
  }
  // The text alone decides here: the exit code is 0, and "401" still leads to the sign-in
  // sentence.
  EXPECT_EQ(cli::failure(output("", "401")).sentence, cli::kSignIn);
}

TEST(GrokClient, ListingsAndAnswers) {
  const std::string head = "You are logged in with a@b.\nDefault model: x\n\nAvailable models:\n";
  // Both bullet styles are read, and the "(default)" mark and the carriage return are stripped.
  // grok-4 appears twice but is listed once, at its first position, so the result is grok-4, then
  // grok-3.
  auto listed = grok::models(output(head + "  * grok-4 (default)\r\n  - grok-3\n  - grok-4\n"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<http::Model>{{"grok-4"}, {"grok-3"}}));
  struct Case {
    std::string out;
    Kind kind;
    std::string err = "";
  };
  // A sign-in line that doesn't match, even by a missing full stop, counts as not signed in. After
  // a good sign-in line, departures from the listing's form make it unusable: a starred model
  // without "(default)", a name that is empty or has a space, no models, no default line, or
  // anything on the error output.
  const Case refusals[] = {
      {"You are logged in with a@b\nDefault model: x\nAvailable models:\n  - m\n",
       Kind::credentials},
      {"You are not logged in.\n", Kind::credentials},
      {head + "  * grok-4\n", Kind::unusable},
      {head + "  - grok 4\n", Kind::unusable},
      {head + "  - \n", Kind::unusable},
      {head, Kind::unusable},
      {"You are logged in with a@b.\nAvailable models:\n  - m\n", Kind::unusable},
      {head + "  - m\n", Kind::unusable, "warning"},
  };
  for (const auto& c : refusals)
    EXPECT_EQ(grok::models(output(c.out, c.err)).error().kind, c.kind) << c.out;

  auto text = [](std::string_view data) {
    return "{\"type\":\"text\",\"data\":\"" + std::string(data) + "\"}\n";
  };
  const std::string end = R"({"type":"end","stopReason":"end_turn"})"
                          "\n";
  // Only the text events add to the answer, joined in order with nothing between them: "a" and "b"
  // give "ab". The thought and usage events are passed over, and a command listing is harmless
  // while its tools array is empty.
  auto answer = grok::response(output(R"({"type":"available_commands","tools":[]})"
                                      "\n" +
                                      text("a") +
                                      R"({"type":"thought","data":"t"})"
                                      "\n" +
                                      R"({"type":"usage"})"
                                      "\n" +
                                      text("b") + end));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "ab");
  // 16 pieces of 4096 characters make 65,536, which is accepted; one more character goes over the
  // limit. The limit counts the joined answer, not the stream, which is already longer than that
  // because of the JSON around each piece.
  std::string exact;
  for (int i = 0; i < 16; ++i) exact += text(std::string(4096, 'x'));
  EXPECT_TRUE(grok::response(output(exact + end)));
  EXPECT_EQ(grok::response(output(exact + text("x") + end)).error().kind, Kind::size_limit);
  // A stream must finish with an end event whose reason is end_turn, with no text after it. A
  // different stop reason spoils the answer even on a usage event. A warning on the error output
  // does too, although the stream itself is complete.
  const Case answers[] = {
      {text("a") + end + "\n" + text("b"), Kind::unusable},
      {text("a"), Kind::unusable},
      {text("a") + R"({"type":"end","stopReason":"max_tokens"})", Kind::unusable},
      {R"({"type":"available_commands","tools":["read_file"]})"
       "\n" +
           text("a") + end,
       Kind::client},
      {R"({"type":"usage","stopReason":"length"})"
       "\n" +
           text("a") + end,
       Kind::unusable},
      {R"({"type":"text","data":1})"
       "\n" +
           end,
       Kind::unusable},
      {text("a") + end, Kind::unusable, "warning: something"},
      {"", Kind::credentials, "Not authenticated"},
  };
  for (const auto& c : answers)
    EXPECT_EQ(grok::response(output(c.out, c.err)).error().kind, c.kind) << c.out;
  // The tool entry is a number rather than a name, and it still counts as a tool. Comparing the
  // whole error checks the sentence as well as the kind.
  EXPECT_EQ(grok::response(output(R"({"type":"available_commands","tools":[1]})"
                                  "\n"))
                .error(),
            (Error{Kind::client, std::string(grok::kUnsupported)}));

  // `judged` is kept from one call to the next, while the stream is passed again from its start
  // with more at the end. The first call must find nothing: one line only mentions
  // available_commands as text, and the other is cut off in mid-word. If that cut line were
  // counted as dealt with, the second call would miss the tool in it.
  std::size_t judged = 0;
  const std::string stream = R"({"type":"text","data":"available_commands"})"
                             "\n"
                             R"({"type":"available_comm)";
  EXPECT_FALSE(grok::lists_a_tool(bytes(stream), judged));
  EXPECT_TRUE(grok::lists_a_tool(bytes(stream + R"(ands","tools":["x"]})"
                                                "\n"),
                                 judged));
}

TEST(CodexClient, AnswerThroughTheStandIn) {
  Clients clients;
  const std::size_t folders = clients.run_folders();
  auto answer = clients.ask(Provider::codex, "gpt-5.1-mini");
  ASSERT_TRUE(answer) << answer.error().sentence;
  // Three fields are picked out because the latency differs from run to run.
  EXPECT_EQ(
      core::json::write(Json{{"provider", answer->to_json()["provider"]},
                             {"model", answer->to_json()["model"]},
                             {"text", answer->to_json()["text"]}}),
      R"({"provider":"codex","model":"gpt-5.1-mini","text":"Stand-in Codex answer.\nTry: ls -l"})");
  EXPECT_EQ(clients.logged("codex.prompt"), "User question: why?");
  // The answer run's arguments and environment, with the run folder and HOME written as names.
  const std::string argv = clients.logged("codex.argv");
  // The log holds the arguments of each run in turn, one to a line, so the last "exec" line is
  // where the answer run begins.
  const std::size_t last = argv.rfind("exec\n");
  ASSERT_NE(last, std::string::npos);
  const std::string exec_argv = argv.substr(last);
  // Steps over the three characters of "-C\n" to the argument after it, which runs up to the next
  // newline: the run folder.
  const std::size_t dir_at = exec_argv.find("-C\n") + 3;
  const std::string dir = exec_argv.substr(dir_at, exec_argv.find('\n', dir_at) - dir_at);
  EXPECT_TRUE(dir.starts_with((fs::temp_directory_path() / "orvex-personal-ai-").string()));
  EXPECT_EQ(replace_all(exec_argv, dir, "{dir}"), golden("codex_exec_argv.txt"));
  // The run folder is replaced before HOME because it lies inside HOME. The other way round, its
  // path would already begin with {home}, and the search for the full folder name would find
  // nothing.
  EXPECT_EQ(replace_all(replace_all(environment(clients.logged("codex.env")), dir, "{dir}"),
                        clients.home.string(), "{home}"),
            golden("codex_env.txt"));
  // Four preparatory runs come before the answer, in this order: version, sign-in state, feature
  // list, model catalog. The "--" line closes each run in the log.
  EXPECT_EQ(argv.substr(0, last),
            "--version\n--\nlogin\nstatus\n--\nfeatures\nlist\n--\ndebug\nmodels\n--bundled\n--\n");
  // The run folder must be gone once the answer is back, and the count shows that none of the
  // preparatory runs left one either.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(clients.run_folders(), folders);

  // Discovery works with an empty model, which infer refuses.
  auto models = discover(clients.backends, *testing::snapshot(Provider::codex, "", std::nullopt),
                         {}, [] { return true; });
  ASSERT_TRUE(models);
  // The repeated model is kept here, unlike in the Grok listing, where duplicates are dropped.
  EXPECT_EQ(*models,
            (std::vector<http::Model>{{"gpt-5.1-codex"}, {"gpt-5.1-mini"}, {"gpt-5.1-mini"}}));
}

TEST(CodexClient, RefusalsThroughTheStandIn) {
  Clients clients;
  const Error unsupported{Kind::client, std::string(kCodexUnsupported)};
  struct Case {
    const char* mode;
    Error expected;
  };
  const Case cases[] = {
      {"wrong_version", unsupported},
      {"signed_out", {Kind::credentials, std::string(cli::kSignIn)}},
      {"bad_features", unsupported},
      {"unknown_item", unsupported},
      {"no_turn", fail(Kind::unusable).error()},
      {"rate_limited", fail(Kind::rate_limited).error()},
      {"stderr_fail", {Kind::credentials, std::string(cli::kSignIn)}},
      {"huge", fail(Kind::size_limit).error()},
  };
  for (const auto& c : cases) {
    clients.mode("codex", c.mode);
    EXPECT_EQ(clients.ask(Provider::codex, "gpt-5.1-mini").error(), c.expected) << c.mode;
  }
  clients.mode("codex", "");
  // The name differs from the known model only in case, so model names are compared exactly.
  EXPECT_EQ(clients.ask(Provider::codex, "GPT-5.1-mini").error(),
            fail(Kind::model_unavailable).error());
  // No model: refused before any client is looked for.
  clients.forget_logs();
  EXPECT_EQ(clients.ask(Provider::codex, "").error(), fail(Kind::no_model).error());
  EXPECT_FALSE(fs::exists(clients.bin / "codex.argv"));
  // No client.
  fs::remove(clients.bin / "codex");
  EXPECT_EQ(clients.ask(Provider::codex, "gpt-5.1-mini").error(), unsupported);
}

TEST(CodexClient, CancelDuringTheAnswerRun) {
  Clients clients;
  clients.mode("codex", "overrun");
  const std::size_t folders = clients.run_folders();
  http::Cancellation cancellation;
  // The task borrows the fixture and the cancellation by reference. The future is declared after
  // both and comes from std::async, so if an assertion leaves the test early, its destructor waits
  // for the task before they are destroyed.
  auto running = std::async(std::launch::async, [&] {
    return clients.ask(Provider::codex, "gpt-5.1-mini", cancellation);
  });
  // Waits up to 500 × 10 ms = 5 s for the prompt log, the sign that the answer run has started.
  // Cancelling sooner could hit one of the preparatory runs instead.
  for (int i = 0; i < 500 && !fs::exists(clients.bin / "codex.prompt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancellation.raise();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(running.get().error(), fail(Kind::cancelled).error());
  EXPECT_EQ(clients.run_folders(), folders);
  // A connection change while the child runs.
  clients.forget_logs();
  // The snapshot shares this flag, and the `fresh` callback below stays true, so the flag alone
  // can cause the "changed" error. The logs had to be cleared first, because the earlier prompt
  // file would end the next wait at once.
  auto live = std::make_shared<std::atomic<bool>>(true);
  auto s = testing::snapshot(Provider::codex, "gpt-5.1-mini", std::nullopt, live);
  auto changed = std::async(std::launch::async, [&] {
    return infer(clients.backends, *s, *http::ApprovedPrompt::make(core::secret_string("q")), {},
                 [] { return true; });
  });
  for (int i = 0; i < 500 && !fs::exists(clients.bin / "codex.prompt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  *live = false;
  ASSERT_EQ(changed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(changed.get().error(), fail(Kind::changed).error());
}

TEST(GrokClient, AnswerThroughTheStandIn) {
  Clients clients;
  const std::size_t folders = clients.run_folders();
  auto answer = clients.ask(Provider::grok, "grok-4");
  ASSERT_TRUE(answer) << answer.error().sentence;
  EXPECT_EQ(answer->text, "Stand-in Grok answer.");
  EXPECT_EQ(answer->to_json()["provider"], "grok");
  EXPECT_EQ(clients.logged("grok.prompt"), "User question: why?");
  const std::string argv = clients.logged("grok.argv");
  // The answer run is found by its opening arguments, searched from the end of the log so that
  // earlier runs are passed over.
  const std::size_t last = argv.rfind("--no-auto-update\n--agent\n");
  const std::string answer_argv = argv.substr(last);
  const std::size_t dir_at = answer_argv.find("--cwd\n") + 6;
  const std::string dir = answer_argv.substr(dir_at, answer_argv.find('\n', dir_at) - dir_at);
  EXPECT_EQ(replace_all(answer_argv, dir, "{dir}"), golden("grok_answer_argv.txt"));
  EXPECT_EQ(replace_all(replace_all(environment(clients.logged("grok.env")), dir, "{dir}"),
                        clients.home.string(), "{home}"),
            golden("grok_env.txt"));
  // What precedes the first --no-auto-update is the version check, so it must be the first run and
  // the only one without that flag.
  EXPECT_EQ(argv.substr(0, argv.find("--no-auto-update")), "--version\n--\n");
  EXPECT_EQ(golden("grok_agent.md"), grok::agent_text());
  // Pins the length as well, so the agent text can't change together with its golden file
  // unnoticed.
  EXPECT_EQ(grok::agent_text().size(), 493U);
  EXPECT_EQ(clients.run_folders(), folders);

  auto models = discover(clients.backends, *testing::snapshot(Provider::grok, "", std::nullopt), {},
                         [] { return true; });
  ASSERT_TRUE(models);
  EXPECT_EQ(*models, (std::vector<http::Model>{{"grok-code-fast-1"}, {"grok-4"}}));
}

TEST(GrokClient, RefusalsThroughTheStandIn) {
  Clients clients;
  const Error unsupported{Kind::client, std::string(grok::kUnsupported)};
  struct Case {
    const char* mode;
    Error expected;
  };
  const Case cases[] = {
      {"wrong_version", unsupported},
      {"warn", unsupported},
      {"signed_out", {Kind::credentials, std::string(grok::kSignIn)}},
      {"bad_listing", fail(Kind::unusable).error()},
      {"max_tokens", fail(Kind::unusable).error()},
      // The run is ended at the tool listing; the stand-in would otherwise sleep for a minute.
      {"tool_listing", unsupported},
  };
  for (const auto& c : cases) {
    clients.mode("grok", c.mode);
    EXPECT_EQ(clients.ask(Provider::grok, "grok-4").error(), c.expected) << c.mode;
  }
  clients.mode("grok", "");
  clients.forget_logs();
  EXPECT_EQ(clients.ask(Provider::grok, "grok-5").error(), fail(Kind::model_unavailable).error());
  EXPECT_FALSE(fs::exists(clients.bin / "grok.prompt"));  // refused before the prompt file
  fs::remove(clients.bin / "grok");
  EXPECT_EQ(clients.ask(Provider::grok, "grok-4").error(), unsupported);
  // The search's HOME is optional. With none set, the request must end in the same refusal as with
  // a HOME that has no client in it.
  clients.backends.search.home.reset();
  EXPECT_EQ(clients.ask(Provider::grok, "grok-4").error(), unsupported);
}

// A client that prints its answer and ends while a helper it started in a session of its own
// still holds its output: the answer comes back well before that helper ends (the wait below is
// shorter than its life), and a client that ends with a failure still fails as its own kind. A
// helper that only holds the output leaves the answer unmarked; one that still writes to it when
// the output is read for the last time marks the answer as possibly incomplete.
TEST(PersonalDispatch, AClientThatEndsIsAnsweredWhileItsHelperRunsOn) {
  struct Case {
    Provider provider;
    const char* client;
    const char* mode;
    std::optional<std::string> answer;  // none: `failure`
    // Compared only when `answer` is empty; the default merely fills the rows that succeed.
    Error failure{Kind::client, {}};
    bool may_be_incomplete = false;
  };
  // A mode can combine words: "escape" starts the helper, and the second word changes how the
  // helper or the client behaves.
  const Case cases[] = {
      {Provider::codex, "codex", "escape", "Stand-in Codex answer.\nTry: ls -l"},
      {Provider::codex, "codex", "escape chatty", "Stand-in Codex answer.\nTry: ls -l", {}, true},
      {Provider::codex, "codex", "escape rate_limited", std::nullopt,
       fail(Kind::rate_limited).error()},
      {Provider::grok, "grok", "escape", "Stand-in Grok answer."},
      {Provider::grok, "grok", "escape chatty", "Stand-in Grok answer.", {}, true},
      {Provider::grok, "grok", "escape rate_limited", std::nullopt,
       fail(Kind::rate_limited).error()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.client) + " " + c.mode);
    // A new fixture for each case, so the helper id read below can't be left over from the case
    // before.
    Clients clients;
    clients.mode(c.client, c.mode);
    auto asked = std::async(std::launch::async, [&] {
      return clients.ask(c.provider, c.provider == Provider::codex ? "gpt-5.1-mini" : "grok-4");
    });
    // The result is stored rather than asserted at once, because the helper must still be killed
    // if the wait ran out. In that case get() blocks until the run is over, and the failure is
    // reported afterwards.
    const bool returned = asked.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const auto got = asked.get();
    std::string helper;
    std::ifstream(clients.bin / (std::string(c.client) + ".escaped")) >> helper;
    // stoi throws on an empty string, so a missing id has to stop the test here.
    ASSERT_FALSE(helper.empty());
    ::killpg(std::stoi(helper), SIGKILL);  // outside the client's group: the test's to end
    EXPECT_TRUE(returned) << "the run waited for the helper";
    if (c.answer) {
      ASSERT_TRUE(got) << got.error().sentence;
      EXPECT_EQ(got->text, *c.answer);
      EXPECT_EQ(got->may_be_incomplete, c.may_be_incomplete);
      const Json json = got->to_json();
      // The key is left out of the JSON for a complete answer, not written as false.
      EXPECT_EQ(json.contains("may_be_incomplete"), c.may_be_incomplete);
      if (c.may_be_incomplete) {
        EXPECT_EQ(json["may_be_incomplete"], true);
      }
    } else {
      EXPECT_EQ(got.error(), c.failure);
    }
  }
}

TEST(PersonalDispatch, HttpProvidersThroughTheStandIn) {
  testing::ProviderStandIn provider;
  Backends backends;
  backends.transport = provider.transport();
  auto s = testing::snapshot(Provider::anthropic, "claude-x", "abcdefgh");
  auto answer = infer(backends, *s, *http::ApprovedPrompt::make(core::secret_string("q")), {},
                      [] { return true; });
  ASSERT_TRUE(answer) << answer.error().sentence;
  const Json json = answer->to_json();
  EXPECT_EQ(json["provider"], "anthropic");
  EXPECT_EQ(json["model"], "claude-x");
  // The time can't be predicted, so only its type is checked.
  EXPECT_TRUE(json["latency_ms"].is_number_unsigned());
  // Collected in the order they were written, so the comparison fixes the order of the fields too,
  // and shows that no may_be_incomplete key is added.
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"provider", "model", "text", "latency_ms"}));
  EXPECT_EQ(infer(backends, *testing::snapshot(Provider::openai, ""),
                  *http::ApprovedPrompt::make(core::secret_string("q")), {}, [] { return true; })
                .error(),
            fail(Kind::no_model).error());
}

}  // namespace
}  // namespace personal_ai
