/*
 * Builds the child commands for the grok client and reads what it prints. Prepared::make lays out
 * a private directory with a new home and an agent file; command adds the environment,
 * isolated_command the agent and working directory, and inference_command the options for a single
 * answer. On the way back, models and response refuse output that strays from the expected form
 * and pass a failed run to failure, which picks the error from its text. lists_a_tool reads the
 * same event stream as response, but while it is still growing.
 */
#include "personal_ai/grok.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "personal_ai/codex.h"

namespace personal_ai::grok {
namespace {

using Json = core::json::Value;

std::string_view view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::unexpected<Error> unsupported() { return fail(Kind::client, kUnsupported); }

// The views point into text, which must outlive them. A last line without a line feed still
// counts, and one carriage return before the line end is dropped: "a\r\n\nb" gives "a" and "b".
std::vector<std::string_view> non_empty_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    start = end + 1;
  }
  return out;
}

// Allows 1 to 256 bytes, not characters, with no white space and no control characters. infer
// accepts only a model found in the list, so this rule also covers the value later given to
// --model.
bool id_ok(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (std::size_t i = 0; i < id.size();) {
    auto cp = core::utf8::next_code_point(id, i);
    if (!cp || core::is_unicode_white_space(*cp) || *cp <= 0x1F || (*cp >= 0x7F && *cp <= 0x9F))
      return false;
  }
  return true;
}

}  // namespace

// The front matter names read_file as a tool and disallows it too, matching the options in
// inference_command. response and lists_a_tool then hold the client to an empty tool list.
std::string agent_text() {
  std::string out =
      "---\nname: personal-ai\ndescription: Bounded terminal analysis\npromptMode: full\n"
      "discoverSkills: false\nagentsMd: false\ntools: [read_file]\n"
      "disallowedTools: [read_file, search_tool, use_tool]\n---\n";
  out += http::kInstructions;
  out += "\n";
  return out;
}

Result<std::filesystem::path> private_file(const std::filesystem::path& directory,
                                           std::string_view name,
                                           std::span<const std::uint8_t> bytes) {
  const auto path = directory / name;
  // O_EXCL makes an existing name an error, so one directory takes one prompt file. Mode 0600
  // keeps other users out, and O_CLOEXEC keeps the descriptor from programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unsupported();
  std::size_t at = 0;
  while (at < bytes.size()) {
    // write may take fewer bytes than offered, so the loop carries on from where it stopped. Empty
    // input skips the loop and leaves an empty file.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      ::close(fd);
      return unsupported();
    }
    at += static_cast<std::size_t>(n);
  }
  // close can be the first to report a failed write, so its result decides whether the path is
  // handed out.
  if (::close(fd) != 0) return unsupported();
  return path;
}

// A missing home isn't refused here but stored as it is; command() is where it becomes an error.
Result<Prepared> Prepared::make(const std::filesystem::path& executable,
                                const std::optional<std::filesystem::path>& home) {
  auto directory = cli::PrivateDirectory::make();
  if (!directory) return unsupported();
  if (::mkdir((directory->path() / "home").c_str(), 0700) != 0) return unsupported();
  const std::string agent = agent_text();
  auto written = private_file(directory->path(), kAgentFile,
                              {reinterpret_cast<const std::uint8_t*>(agent.data()), agent.size()});
  if (!written) return std::unexpected(std::move(written).error());
  return Prepared{executable, std::move(*directory), std::move(*written), home};
}

Result<cli::Command> Prepared::command() const {
  auto base = cli::command(executable, directory.path(), home);
  // home is required because the sign-in file is found through it: "/h" gives
  // "/h/.grok/auth.json", while GROK_HOME points to the new private home instead.
  if (!base || !home) return unsupported();
  cli::Command out = std::move(*base);
  const std::pair<const char*, std::string> named[] = {
      {"GROK_HOME", (directory.path() / "home").string()},
      {"GROK_AUTH_PATH", (*home / ".grok/auth.json").string()},
      {"GROK_MEMORY", "0"},
      {"GROK_SUBAGENTS", "0"},
      {"GROK_MANAGED_MCPS_ENABLED", "0"},
      {"GROK_MANAGED_MCP_GATEWAY_TOOLS_ENABLED", "0"},
      {"GROK_TITLE_REFRESH", "0"},
      {"GROK_TURN_SUMMARY", "0"},
      {"GROK_DISABLE_AUTOUPDATER", "1"},
  };
  for (const auto& [name, value] : named) out.env.push_back(std::string(name) + "=" + value);
  // Three sources times five kinds make 15 variables, such as GROK_CLAUDE_SKILLS_ENABLED=0.
  for (const char* source : {"CLAUDE", "CURSOR", "CODEX"})
    for (const char* kind : {"SKILLS", "RULES", "AGENTS", "MCPS", "HOOKS"})
      out.env.push_back(std::string("GROK_") + source + "_" + kind + "_ENABLED=0");
  return out;
}

// Callers append their subcommand or further options to the end of these arguments.
Result<cli::Command> Prepared::isolated_command() const {
  cli::Command out = QS_TRY(command());
  out.args.insert(out.args.end(), {"--no-auto-update", "--agent", agent.string(), "--cwd",
                                   directory.path().string()});
  return out;
}

Result<cli::Command> inference_command(const Prepared& prepared, std::string_view model,
                                       const std::filesystem::path& prompt_file) {
  cli::Command out = QS_TRY(prepared.isolated_command());
  // streaming-json gives the one-event-per-line output that response and lists_a_tool parse. The
  // prompt is passed as a path, so its text doesn't show up in the argument list.
  out.args.insert(out.args.end(), {"--tools",
                                   "read_file",
                                   "--disallowed-tools",
                                   "read_file,search_tool,use_tool",
                                   "--no-memory",
                                   "--no-plan",
                                   "--no-subagents",
                                   "--disable-web-search",
                                   "--permission-mode",
                                   "dontAsk",
                                   "--sandbox",
                                   "read-only",
                                   "--max-turns",
                                   "1",
                                   "--output-format",
                                   "streaming-json",
                                   "--model",
                                   std::string(model),
                                   "--prompt-file",
                                   prompt_file.string()});
  return out;
}

// The order of the tests decides when several match: text with both "401" and "429" is a
// credentials error. "Model not found" means an unavailable model, but "not found" without "model"
// falls through to unusable.
Error failure(const cli::Output& output) {
  core::SecretString text(core::utf8::replace_invalid(view(output.stdout_bytes)));
  text += " ";
  text += core::utf8::replace_invalid(view(output.stderr_bytes));
  for (char& c : text) c = core::ascii::to_lower(c);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("not authenticated") || has("unauthorized") || has("401") || has("not logged in") ||
      has("please log in"))
    return {Kind::credentials, std::string(kSignIn)};
  // fail returns a std::unexpected, and error() takes the plain Error out of it.
  if (has("429") || has("rate limit")) return fail(Kind::rate_limited).error();
  if (has("model") && (has("not found") || has("not supported")))
    return fail(Kind::model_unavailable).error();
  return fail(Kind::unusable).error();
}

// Expects a sign-in line, a default-model line, a heading and then one model per line. A wrong
// first line is reported as a sign-in problem, other deviations as unusable.
Result<std::vector<http::Model>> models(const cli::Output& output) {
  if (!output.succeeded() || !output.stderr_bytes.empty())
    return std::unexpected(grok::failure(output));
  const std::string_view text = view(output.stdout_bytes);
  if (!core::utf8::is_valid(text)) return fail(Kind::unusable);
  const auto lines = non_empty_lines(text);
  constexpr std::string_view kLoggedIn = "You are logged in with ";
  if (lines.empty() || lines[0].size() < kLoggedIn.size() || !lines[0].starts_with(kLoggedIn) ||
      !lines[0].ends_with("."))
    return fail(Kind::credentials, kSignIn);
  if (lines.size() < 3 || !lines[1].starts_with("Default model: ") ||
      lines[2] != "Available models:")
    return fail(Kind::unusable);
  std::vector<http::Model> out;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() < 4) return fail(Kind::unusable);
    std::string_view id;
    // 14 is the 4-byte prefix plus the 10-byte suffix, so "  * m1 (default)", 16 bytes long,
    // yields the 2 bytes "m1". The size test matters for the 13-byte "  * (default)", where prefix
    // and suffix share a space and the subtraction would wrap.
    if (line.starts_with("  * ") && line.ends_with(" (default)") && line.size() >= 14)
      id = line.substr(4, line.size() - 14);
    else if (line.starts_with("  - "))
      id = line.substr(4);
    else
      return fail(Kind::unusable);
    if (!id_ok(id)) return fail(Kind::unusable);
    // An overlong list is refused, not shortened. The test comes before the duplicate check, so
    // once the list is full even a repeated id fails.
    if (out.size() == kMaxListedModels) return fail(Kind::unusable);
    if (std::ranges::none_of(out, [&](const http::Model& m) { return m.id == id; }))
      out.push_back({std::string(id)});
  }
  if (out.empty()) return fail(Kind::unusable);
  return out;
}

// Needs the whole output from its start at each call; judged is the offset of the first byte not
// yet looked at. With "a\nb" it judges "a" and sets judged to 2; once "b\n" is complete, the next
// call judges only "b" and sets it to 4.
bool lists_a_tool(std::span<const std::uint8_t> stdout_so_far, std::size_t& judged) {
  // Only whole lines are judged; the last one may still be arriving.
  std::string_view text = view(stdout_so_far);
  const std::size_t end = text.rfind('\n');
  // Without a new line feed the last one lies before judged, and the subtraction below would wrap.
  if (end == std::string_view::npos || end < judged) return false;
  const std::string_view fresh = text.substr(judged, end - judged);
  judged = end + 1;
  for (std::string_view line : non_empty_lines(fresh)) {
    // A cheap search that spares most events the JSON parse. Lines that fail to parse are skipped
    // here, since response refuses them at the end.
    if (line.find("available_commands") == std::string_view::npos) continue;
    auto event = core::json::parse(line);
    if (!event || core::json::member(*event, "type") != "available_commands") continue;
    const Json& tools = core::json::member(*event, "tools");
    // A tools value that isn't an array counts as a listed tool, so an unexpected form is not
    // taken for an empty list.
    if (!tools.is_array() || !tools.empty()) return true;
  }
  return false;
}

// Joins the text events in order; thought events must be well formed but are left out of the
// answer. One end event with "end_turn" has to close the stream, so output that stops before it is
// an error.
Result<std::string> response(const cli::Output& output) {
  if (!output.succeeded() || !output.stderr_bytes.empty())
    return std::unexpected(grok::failure(output));
  core::SecretString answer;
  bool ended = false;
  for (std::string_view line : non_empty_lines(view(output.stdout_bytes))) {
    if (ended) return fail(Kind::unusable);
    auto event = core::json::parse(line);
    if (!event) return fail(Kind::unusable);
    const Json& type = core::json::member(*event, "type");
    if (!type.is_string()) return fail(Kind::unusable);
    const auto& name = type.get_ref<const std::string&>();
    if (name == "text" || name == "thought") {
      const Json& data = core::json::member(*event, "data");
      if (!data.is_string()) return fail(Kind::unusable);
      if (name == "thought") continue;
      const auto& piece = data.get_ref<const std::string&>();
      // Tested before appending, so the answer never grows past the limit; a total of exactly
      // kMaxAnswerBytes still passes.
      if (answer.size() + piece.size() > http::kMaxAnswerBytes) return fail(Kind::size_limit);
      answer += piece;
    } else if (name == "usage") {
      const Json& reason = core::json::member(*event, "stopReason");
      if (!reason.is_null() && reason != "end_turn") return fail(Kind::unusable);
    } else if (name == "available_commands") {
      const Json& tools = core::json::member(*event, "tools");
      if (!tools.is_array() || !tools.empty()) return unsupported();
    } else if (name == "end") {
      if (core::json::member(*event, "stopReason") != "end_turn") return fail(Kind::unusable);
      ended = true;
    } else {
      return fail(Kind::unusable);
    }
  }
  if (!ended) return fail(Kind::unusable);
  // Puts the joined text into the shape of a chat completion so that http::assistant_text can make
  // the final judgement on it.
  const Json wrapped = {
      {"choices",
       Json::array({{{"message", {{"role", "assistant"}, {"content", std::string(answer)}}}}})}};
  return http::assistant_text(config::Provider::xai, wrapped);
}

}  // namespace personal_ai::grok
