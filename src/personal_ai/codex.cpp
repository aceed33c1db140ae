#include "personal_ai/codex.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/ascii.h"
#include "core/utf8.h"
#include "personal_ai/http.h"

namespace personal_ai::cli {
namespace {

using Json = core::json::Value;

std::string_view view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool slug_ok(const Json& slug) {
  if (!slug.is_string()) return false;
  const auto& text = slug.get_ref<const std::string&>();
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::utf8::next_code_point(text, i);
    if (!cp || *cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F)) return false;
  }
  return true;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<Command> command(const std::filesystem::path& program,
                        const std::filesystem::path& directory,
                        const std::optional<std::filesystem::path>& home) {
  if (!home) return fail(Kind::client);
  Command out;
  out.program = program;
  out.env = {
      "HOME=" + home->string(),
      "PATH=" + (*home / ".local/bin").string() + ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin",
      "LANG=en_US.UTF-8", "TMPDIR=" + directory.string()};
  out.cwd = directory;
  return out;
}

Result<std::vector<std::string>> flags(std::span<const std::uint8_t> bytes) {
  const std::string_view text = view(bytes);
  if (!core::utf8::is_valid(text)) return fail(Kind::client);
  std::vector<std::string> out;
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> columns;
    std::size_t at = 0;
    while (at < line.size()) {
      // Columns split at runs of white space (ASCII here: feature lists are plain ASCII tables).
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\v' ||
                                  line[at] == '\f' || line[at] == '\r'))
        ++at;
      const std::size_t start = at;
      while (at < line.size() && !(line[at] == ' ' || line[at] == '\t' || line[at] == '\v' ||
                                   line[at] == '\f' || line[at] == '\r'))
        ++at;
      if (at > start) columns.push_back(line.substr(start, at - start));
    }
    if (columns.size() < 3) continue;
    if (std::ranges::any_of(columns, [](auto c) { return c == "removed" || c == "deprecated"; }))
      continue;
    const std::string_view name = columns[0];
    if (name.size() > kMaxFeatureName || !std::ranges::all_of(name, [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }))
      return fail(Kind::client);
    if (out.size() == kMaxFlags) return fail(Kind::client);
    out.push_back("features." + std::string(name) + "=false");
  }
  if (std::ranges::find(out, "features.view_image=false") == out.end()) return fail(Kind::client);
  return out;
}

Result<Json> sanitized_catalog(std::span<const std::uint8_t> bytes) {
  auto parsed = core::json::parse(view(bytes));
  if (!parsed) return fail(Kind::client);
  Json value = std::move(*parsed);
  Json* models = value.is_object() && value.contains("models") ? &value["models"] : nullptr;
  if (!models || !models->is_array() || models->empty() || models->size() > kMaxCatalogModels)
    return fail(Kind::client);
  for (Json& model : *models) {
    if (!model.is_object() || !model.contains("slug") || !slug_ok(model["slug"]))
      return fail(Kind::client);
    // operator[] keeps an existing member's place and appends a missing one.
    model["shell_type"] = "disabled";
    model["apply_patch_tool_type"] = nullptr;
    model["experimental_supported_tools"] = Json::array();
    model["tool_mode"] = "direct";
    model["supports_search_tool"] = false;
    model["multi_agent_version"] = nullptr;
  }
  return value;
}

std::vector<std::string> catalog_models(const Json& catalog) {
  std::vector<std::string> out;
  for (const Json& model : core::json::member(catalog, "models"))
    out.push_back(model["slug"].get<std::string>());
  return out;
}

Result<Command> inference_command(const Prepared& prepared,
                                  const config::Configuration& configuration,
                                  const std::optional<std::filesystem::path>& home) {
  const Json& models = core::json::member(prepared.catalog, "models");
  if (!models.is_array()) return fail(Kind::model_unavailable);
  const Json* chosen = nullptr;
  for (const Json& model : models)
    if (core::json::member(model, "slug") == configuration.model) {
      chosen = &model;
      break;
    }
  if (!chosen) return fail(Kind::model_unavailable);

  const auto directory = prepared.directory.path();
  const auto file = directory / kCatalogFile;
  const std::string text = core::json::write(Json{{"models", Json::array({*chosen})}});
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Kind::client);
  std::size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n <= 0) {
      ::close(fd);
      return fail(Kind::client);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(Kind::client);

  Command out = QS_TRY(command(prepared.executable, directory, home));
  out.args = {"exec",
              "--ignore-user-config",
              "--ignore-rules",
              "--strict-config",
              "--ephemeral",
              "--skip-git-repo-check",
              "-s",
              "read-only",
              "--json",
              "-C",
              directory.string(),
              "-m",
              configuration.model};
  std::string catalog_path;
  core::json::append_quoted(catalog_path, core::utf8::replace_invalid(file.string()));
  std::string instructions;
  core::json::append_quoted(instructions, http::kInstructions);
  const std::string overrides[] = {
      "model_catalog_json=" + catalog_path,
      "instructions=" + instructions,
      "web_search=\"disabled\"",
      "tools.update_plan.enabled=false",
      "tools.experimental_request_user_input.enabled=false",
      "skills.include_instructions=false",
      "project_doc_max_bytes=0",
      "mcp_servers={}",
      "approval_policy=\"never\"",
      "analytics.enabled=false",
      "feedback.enabled=false",
      "shell_environment_policy.inherit=\"none\"",
  };
  for (const auto& o : overrides) {
    out.args.push_back("-c");
    out.args.push_back(o);
  }
  for (const auto& flag : prepared.flags) {
    out.args.push_back("-c");
    out.args.push_back(flag);
  }
  out.args.push_back("-");
  return out;
}

Error failure(const Output& output) {
  core::SecretString text(core::utf8::replace_invalid(view(output.stdout_bytes)));
  text += " ";
  text += core::utf8::replace_invalid(view(output.stderr_bytes));
  for (char& c : text) c = core::ascii::to_lower(c);
  auto has = [&](std::string_view needle) { return text.find(needle) != std::string::npos; };
  if (has("401") || has("unauthorized") || has("not logged in") || has("please log in"))
    return {Kind::credentials, std::string(kSignIn)};
  if (has("429") || has("rate limit")) return fail(Kind::rate_limited).error();
  if (has("model") && (has("not found") || has("not supported")))
    return fail(Kind::model_unavailable).error();
  return fail(Kind::unreachable).error();
}

Result<std::string> response(const Output& output) {
  if (!output.succeeded()) return std::unexpected(failure(output));
  bool completed = false;
  std::optional<std::string> answer;
  for (std::string_view line : lines(view(output.stdout_bytes))) {
    if (line.empty()) continue;
    auto event = core::json::parse(line);
    if (!event) return fail(Kind::unusable);
    const Json& type = core::json::member(*event, "type");
    if (!type.is_string()) return fail(Kind::unusable);
    const auto& name = type.get_ref<const std::string&>();
    if (name == "thread.started" || name == "turn.started") continue;
    if (name == "turn.completed") {
      completed = true;
      continue;
    }
    if (name == "error" || name == "turn.failed") return std::unexpected(failure(output));
    if (name != "item.started" && name != "item.updated" && name != "item.completed")
      return fail(Kind::unusable);
    const Json& item = core::json::member(*event, "item");
    const Json& item_type = core::json::member(item, "type");
    if (!item_type.is_string()) return fail(Kind::client);
    if (item_type == "reasoning") continue;
    if (item_type != "agent_message") return fail(Kind::client);
    if (name != "item.completed") continue;
    const Json& text = core::json::member(item, "text");
    if (!text.is_string()) return fail(Kind::unusable);
    answer = text.get<std::string>();
  }
  if (!completed || !answer) return fail(Kind::unusable);
  const Json wrapped = {
      {"choices",
       Json::array({{{"message", {{"role", "assistant"}, {"content", std::move(*answer)}}}}})}};
  return http::assistant_text(config::Provider::openai, wrapped);
}

}  // namespace personal_ai::cli
