#include "connections/client_status.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/ascii.h"
#include "core/fd.h"
#include "core/run_and_wait.h"
#include "core/secret.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "platform/child_process.h"
#include "platform/private_files.h"

extern char** environ;

namespace client_connections {
namespace {

constexpr std::string_view kTimedOut =
    "Client status timed out or failed. Retry after closing any pending client prompts.";
constexpr std::string_view kAccountChanged = "Account changed. Retry.";
constexpr std::string_view kLauncherUnavailable = "Client sign-in launcher unavailable.";
constexpr std::string_view kTerminalFailed = "Could not open the client sign-in terminal.";

constexpr std::array<std::string_view, 11> kCredentialVariables = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",  "OPENAI_API_KEY",    "CODEX_ACCESS_TOKEN",
    "GH_TOKEN",          "GITHUB_TOKEN",          "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN", "AWS_PROFILE",           "AWS_DEFAULT_PROFILE"};

std::string_view name_of(Client client) {
  switch (client) {
    case Client::claude:
      return "claude";
    case Client::codex:
      return "codex";
    case Client::grok:
      return "grok";
    case Client::github:
      return "gh";
    case Client::aws:
      return "aws";
  }
  return "";
}

bool regular_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool scrubbed(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (const auto v : kCredentialVariables) {
    if (name == v) return true;
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> probe_environment(const Search& search) {
  std::vector<std::string> all;
  if (search.environment) {
    all = *search.environment;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : all) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || scrubbed(entry)) continue;
    out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> status_args(Client client, const std::string& aws_profile) {
  switch (client) {
    case Client::claude:
      return {"auth", "status"};
    case Client::codex:
      return {"login", "status"};
    case Client::github:
      return {"auth", "status", "--hostname", std::string(kGitHubHost)};
    case Client::aws:
      return {"sts", "get-caller-identity", "--output", "json", "--no-cli-pager", "--profile",
              aws_profile};
    case Client::grok:
      break;
  }
  return {};
}

std::optional<core::json::Value> json_of(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_string_member(const core::json::Value& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string();
}

}  // namespace

core::Result<Client> read_client(const core::json::Value& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text == "claude") return Client::claude;
    if (text == "codex") return Client::codex;
    if (text == "grok") return Client::grok;
    if (text == "github") return Client::github;
    if (text == "aws") return Client::aws;
  }
  return core::fail("unknown variant, expected one of `claude`, `codex`, `grok`, `github`, `aws`");
}

Search Search::from_environment() {
  Search search;
  if (const char* home = std::getenv("HOME"); home != nullptr) search.home = home;
  return search;
}

core::json::Value Status::to_json() const {
  return core::json::Value{{"installed", installed}, {"state", state}};
}

std::optional<std::filesystem::path> executable(Client client, const Search& search) {
  std::vector<std::filesystem::path> candidates;
  if (client == Client::grok) {
    if (!search.home) return std::nullopt;
    for (const char* relative :
         {".local/share/quillspan/grok-1.0.62/grok", ".grok/bin/grok", ".local/bin/grok"})
      candidates.push_back(*search.home / relative);
    candidates.insert(candidates.end(), search.grok_fixed.begin(), search.grok_fixed.end());
  } else {
    if (!search.home) return std::nullopt;
    const std::string name(name_of(client));
    candidates.push_back(*search.home / ".local/bin" / name);
    for (const auto& folder : search.folders) candidates.push_back(folder / name);
  }
  for (const auto& candidate : candidates) {
    if (regular_file(candidate)) return candidate;
  }
  return std::nullopt;
}

core::Result<std::vector<std::string>> action_args(Client client, std::string_view action) {
  using Args = std::vector<std::string>;
  const std::string host(kGitHubHost);
  if (action == "login") {
    switch (client) {
      case Client::claude:
        return Args{"auth", "login"};
      case Client::codex:
        return Args{"login"};
      case Client::grok:
        return Args{"--no-auto-update", "login"};
      case Client::github:
        return Args{"auth", "login", "--hostname", host, "--git-protocol", "https", "--web"};
      case Client::aws:
        return Args{"sso", "login"};
    }
  } else if (action == "launch") {
    switch (client) {
      case Client::claude:
      case Client::codex:
        return Args{};
      case Client::github:
        return Args{"repo", "list", "--limit", "20"};
      case Client::aws:
        return Args{"sts", "get-caller-identity", "--no-cli-pager"};
      case Client::grok:
        break;
    }
  } else if (action == "configure" && client == Client::aws) {
    return Args{"configure", "sso"};
  }
  return core::fail("Unsupported client action.");
}

core::Result<std::string> profile(const std::optional<std::string>& text) {
  if (!text) return std::string("default");
  bool ok = !text->empty() && text->size() <= 128;
  for (const char c : *text) {
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == '_' || c == '-');
  }
  if (!ok)
    return core::fail(
        "Use an AWS profile name containing letters, numbers, dots, underscores or hyphens.");
  return *text;
}

std::string classify(Client client, bool succeeded, std::string_view out, std::string_view err) {
  switch (client) {
    case Client::claude: {
      const auto v = json_of(out);
      const bool has = v && v->is_object() && v->contains("loggedIn") && (*v)["loggedIn"].is_boolean();
      if (succeeded && has && (*v)["loggedIn"].get<bool>()) return "connected";
      if (has && !(*v)["loggedIn"].get<bool>()) return "signed_out";
      return "unknown";
    }
    case Client::aws: {
      const auto v = json_of(out);
      if (succeeded && v && is_string_member(*v, "Account") && is_string_member(*v, "Arn"))
        return "connected";
      return "unknown";
    }
    case Client::codex:
    case Client::github: {
      const std::string text = core::utf8::replace_invalid(std::string(out) + std::string(err));
      const std::string proof = client == Client::codex
                                    ? std::string("Logged in")
                                    : "Logged in to " + std::string(kGitHubHost);
      if (succeeded && text.find(proof) != std::string::npos) return "connected";
      if (core::ascii::lowered(text).find("not logged") != std::string::npos) return "signed_out";
      return "unknown";
    }
    case Client::grok:
      break;
  }
  return "unknown";
}

core::Result<Status> check(Client client, const std::string& aws_profile, const Search& search) {
  if (client == Client::grok)
    return core::fail("Use Test connection in the terminal Grok account panel.");
  const auto program = executable(client, search);
  if (!program) return Status{false, "not_installed"};

  platform::child_process::Spec spec{.program = program->string(),
                                     .args = status_args(client, aws_profile),
                                     .env = probe_environment(search)};
  auto started = platform::child_process::spawn(spec);
  if (!started) return core::fail("Client status could not start.");
  platform::child_process::Child child = std::move(*started);
  if (child.stdout_fd() < 0 || child.stderr_fd() < 0)
    return core::fail("Client status pipe unavailable.");
  const pid_t group = child.pid();

  // Both streams are read here, bounded by the same deadline as the child itself.
  std::array<core::UniqueFd, 2> pipes{child.take_stdout(), child.take_stderr()};
  std::array<core::SecretBytes, 2> output;
  const auto deadline = std::chrono::steady_clock::now() + search.deadline;
  std::optional<platform::child_process::Ended> ended;
  for (;;) {
    if (!ended) {
      auto waited = child.try_wait();
      if (!waited) {
        (void)child.stop();
        return core::fail(std::string(kTimedOut));
      }
      if (*waited) {
        ended = **waited;
        // Whatever the client left behind in its group goes with it.
        ::killpg(group, SIGKILL);
      }
    }
    if (ended && !pipes[0] && !pipes[1]) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (ended) break;  // what arrived before the deadline is all there is
      (void)child.stop();
      return core::fail(std::string(kTimedOut));
    }
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    std::array<int, 2> which{};
    for (int i = 0; i < 2; ++i) {
      if (pipes[i]) {
        fds[n] = {pipes[i].get(), POLLIN, 0};
        which[n++] = i;
      }
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        search.poll, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                         std::chrono::milliseconds(1));
    const int ready = ::poll(fds.data(), n, static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      const int i = which[k];
      std::array<std::uint8_t, 4096> chunk{};
      const std::size_t room = kMaxOutputBytes + 1 - output[i].size();
      const ssize_t got = ::read(pipes[i].get(), chunk.data(), std::min(room, chunk.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        pipes[i].reset();
        continue;
      }
      output[i].insert(output[i].end(), chunk.begin(), chunk.begin() + got);
      core::secure_zero(chunk.data(), chunk.size());
      if (output[i].size() > kMaxOutputBytes) pipes[i].reset();
    }
  }
  if (output[0].size() > kMaxOutputBytes || output[1].size() > kMaxOutputBytes)
    return core::fail("Client status response too large.");
  const std::string_view out(reinterpret_cast<const char*>(output[0].data()), output[0].size());
  const std::string_view err(reinterpret_cast<const char*>(output[1].data()), output[1].size());
  const bool succeeded = ended->code && *ended->code == 0;
  return Status{true, classify(client, succeeded, out, err)};
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string launcher_script(Client client, const std::filesystem::path& launcher,
                            const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  const auto quoted = [](const std::filesystem::path& p) {
    return shell_quote(core::utf8::replace_invalid(p.string()));
  };
  std::string text = "#!/bin/sh\n";
  text += "rm -- " + quoted(launcher) + "\n";
  text += "cd \"$HOME\" || exit 1\n";
  text += "unset";
  for (const auto v : kCredentialVariables) text += " " + std::string(v);
  text += "\n";
  if (client == Client::grok)
    text +=
        "env -i HOME=\"$HOME\" PATH=/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin "
        "LANG=en_US.UTF-8 ";
  text += quoted(program) + " ";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += " ";
    text += shell_quote(core::utf8::replace_invalid(args[i]));
  }
  text += "\n";
  text += "printf '\\nReturn to Quillspan and click Refresh status. Press Enter to close.\\n'\n";
  text += "read answer\n";
  return text;
}

core::Result<core::json::Value> desktop_client_status(const CommandEnv& env,
                                                      std::string_view window_label,
                                                      std::string_view origin, Client client,
                                                      const std::optional<std::string>& profile_text) {
  const Identity before = QS_TRY(identity(window_label, *env.client, origin));
  const std::string aws_profile = QS_TRY(profile(profile_text));
  auto probed = core::run_and_wait<core::Result<Status>>(
      env.spawn_blocking, [&] { return check(client, aws_profile, env.search); });
  if (!probed) return core::fail("Client status worker failed.");
  const Status status = QS_TRY(std::move(*probed));
  const Identity after = QS_TRY(identity(window_label, *env.client, origin));
  if (after != before) return core::fail(std::string(kAccountChanged));
  return status.to_json();
}

namespace {

// Starts the terminal in a session of its own, standard streams on the null device, and leaves
// a thread to reap it whenever it ends.
bool start_terminal(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace

core::Result<core::json::Value> desktop_client_open(const CommandEnv& env,
                                                    std::string_view window_label,
                                                    std::string_view origin, Client client,
                                                    std::string_view action,
                                                    const std::optional<std::string>& profile_text) {
  const Identity before = QS_TRY(identity(window_label, *env.client, origin));
  std::vector<std::string> args = QS_TRY(action_args(client, action));
  if (client == Client::aws) {
    args.push_back("--profile");
    args.push_back(QS_TRY(profile(profile_text)));
  }
  const auto program = executable(client, env.search);
  if (!program) return core::fail("Install the official client first, then refresh connections.");

  if (!env.data_folder) return core::fail("Connection directory unavailable.");
  auto data = env.data_folder();
  if (!data) return core::fail("Connection directory unavailable.");
  const std::filesystem::path folder = *data / "client-sign-in";
  // Made and checked as a private folder: a link at that name is refused, never followed.
  if (auto made = platform::make_private_directory(folder.string()); !made) {
    if (made.error().fault == platform::PrivateFault::not_private)
      return core::fail("Connection directory permissions unavailable.");
    return core::fail("Connection directory unavailable.");
  }
  const std::filesystem::path launcher = folder / (core::new_uuid_v4() + ".command");
  const std::string script = launcher_script(client, launcher, *program, args);
  {
    core::UniqueFd file(::open(launcher.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file) return core::fail(std::string(kLauncherUnavailable));
    const auto written = core::write_all(
        file.get(), std::span(reinterpret_cast<const std::uint8_t*>(script.data()), script.size()));
    if (!written || ::fchmod(file.get(), 0700) != 0) {
      ::unlink(launcher.c_str());
      return core::fail(std::string(kLauncherUnavailable));
    }
  }
  const auto after = identity(window_label, *env.client, origin);
  if (!after || *after != before) {
    ::unlink(launcher.c_str());
    if (!after) return core::fail(after.error());
    return core::fail(std::string(kAccountChanged));
  }
  std::vector<std::string> command = env.search.terminal;
  command.push_back(launcher.string());
  if (!start_terminal(command)) {
    ::unlink(launcher.c_str());
    return core::fail(std::string(kTerminalFailed));
  }
  return core::json::Value(nullptr);
}

}  // namespace client_connections
