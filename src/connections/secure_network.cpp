#include "connections/secure_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/fd.h"

extern char** environ;

namespace secure_network {
namespace {

using core::json::Value;

constexpr std::string_view kClientUnavailable = "Tailscale client unavailable.";
constexpr std::string_view kStatusUnavailable = "Tailscale status unavailable.";
constexpr std::string_view kRunFailed =
    "Tailscale status unavailable. Open the official client and sign in to your approved "
    "tailnet.";
constexpr std::string_view kTooLarge = "Tailscale status exceeds limit.";
constexpr std::string_view kPeersUnavailable = "Tailscale peer status unavailable.";
constexpr std::string_view kTooManyPeers =
    "Too many Tailscale peers. Contact your network administrator.";
constexpr std::string_view kPeerIdentity = "Tailscale peer identity invalid.";
constexpr std::string_view kAddresses = "Tailscale addresses unavailable.";

bool is_true(const Value& v) { return v.is_boolean() && v.get<bool>(); }

bool regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_tailnet_name(const Value& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s.size() > 253) return false;
  for (unsigned char c : s) {
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '@' && c != '_') return false;
  }
  return true;
}

bool valid_peer_id(std::string_view s) {
  if (s.size() > 128) return false;
  for (unsigned char c : s) {
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// No code point below 32 nor in 127..159. The text is UTF-8 (the JSON reader guarantees it);
// C1 controls are the two-byte sequences C2 80 to C2 9F.
bool free_of_controls(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::string peer_name(const Value& peer) {
  const Value& host = core::json::member(peer, "HostName");
  if (host.is_string()) {
    const auto& s = host.get_ref<const std::string&>();
    if (s.size() <= 253 && free_of_controls(s)) return s;
  }
  return "Device";
}

// The outcome of running the client: what it wrote (at most one byte over the limit) and
// whether it ended by itself with status 0 before the deadline.
struct Run {
  std::vector<std::uint8_t> output;
  bool successful = false;
  bool read_failed = false;
};

core::Result<Run> run_client(const std::filesystem::path& program, const Tailscale& tailscale) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail(std::string(kStatusUnavailable));
  core::UniqueFd read_end(fds[0]);
  core::UniqueFd write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a client that overruns is killed with everything it started;
  // default signal handling, since this process ignores SIGPIPE.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setpgroup(&attr, 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  std::string arg1 = "status", arg2 = "--json";
  char* argv[] = {path.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawned != 0) return core::fail(std::string(kClientUnavailable));
  write_end.reset();

  Run run;
  const auto deadline = std::chrono::steady_clock::now() + tailscale.deadline;
  bool exited = false;
  bool eof = false;
  int wait_status = 0;
  bool wait_failed = false;
  std::uint8_t buffer[16'384];
  // Reads output and watches the child in one loop: output is taken as it comes (at most one
  // byte over the limit), and the child is asked every poll interval whether it has ended.
  while (true) {
    if (!exited) {
      pid_t r = ::waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) {
        exited = true;
      } else if (r < 0 && errno != EINTR) {
        wait_failed = true;
        break;
      }
    }
    if (exited && eof) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const bool want_output = !eof && run.output.size() <= kMaxStatusBytes;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int timeout = static_cast<int>(std::min(left, tailscale.poll).count());
    if (!want_output) {
      // Nothing more is read: either the output ended, or one byte over the limit is held
      // and the rest is left in the pipe.
      if (exited) break;
      ::usleep(static_cast<useconds_t>(timeout) * 1000);
      continue;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno != EINTR) {
      run.read_failed = true;
      break;
    }
    if (ready <= 0) continue;
    std::size_t room = kMaxStatusBytes + 1 - run.output.size();
    ssize_t n = ::read(read_end.get(), buffer, std::min(room, sizeof buffer));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      run.read_failed = true;
      break;
    }
    if (n == 0) {
      eof = true;
      continue;
    }
    run.output.insert(run.output.end(), buffer, buffer + n);
  }

  if (!exited) {
    // Deadline, a failed poll or read, or the output still open after the child ended: the
    // run did not finish cleanly. Kill the group and reap the child.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    run.successful = false;
    return run;
  }
  run.successful = !wait_failed && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 &&
                   (eof || run.output.size() > kMaxStatusBytes);
  if (!eof && run.output.size() <= kMaxStatusBytes && !run.read_failed) {
    // The child ended but something it started still holds the output open past the
    // deadline.
    ::kill(-pid, SIGKILL);
    run.successful = false;
  }
  return run;
}

}  // namespace

Value Peer::to_json() const {
  Value v = Value::object();
  v["id"] = id;
  v["name"] = name;
  v["ips"] = Value::array();
  for (const auto& ip : ips) v["ips"].push_back(ip);
  v["online"] = online;
  return v;
}

Value Status::to_json() const {
  Value v = Value::object();
  v["installed"] = installed;
  v["state"] = state;
  v["tailnet"] = tailnet ? Value(*tailnet) : Value(nullptr);
  v["peers"] = Value::array();
  for (const auto& peer : peers) v["peers"].push_back(peer.to_json());
  return v;
}

std::optional<std::filesystem::path> binary(const Tailscale& tailscale) {
  for (const auto& candidate : tailscale.candidates) {
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_tailnet_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    auto* b = reinterpret_cast<const std::uint8_t*>(&v4.s_addr);
    return b[0] == 100 && b[1] >= 64 && b[1] <= 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    const std::uint8_t* b = v6.s6_addr;
    return b[0] == 0xfd && b[1] == 0x7a && b[2] == 0x11 && b[3] == 0x5c && b[4] == 0xa1 &&
           b[5] == 0xe0;
  }
  return false;
}

core::Result<Status> reduce(const Value& answer) {
  const bool online = core::json::member(answer, "BackendState") == Value("Running") &&
                      is_true(core::json::member(core::json::member(answer, "Self"), "Online"));
  const Value& name = core::json::member(core::json::member(answer, "CurrentTailnet"), "Name");
  if (!valid_tailnet_name(name)) return Status{true, "signed_out", std::nullopt, {}};
  std::string tailnet = name.get<std::string>();
  if (!online) return Status{true, "signed_out", std::move(tailnet), {}};

  const Value& peers = core::json::member(answer, "Peer");
  if (!peers.is_object()) return core::fail(std::string(kPeersUnavailable));
  Status status{true, "connected", std::move(tailnet), {}};
  for (const auto& [key, peer] : peers.items()) {
    if (status.peers.size() >= kMaxPeers) return core::fail(std::string(kTooManyPeers));
    const Value& id = core::json::member(peer, "ID");
    if (!id.is_string() || !valid_peer_id(id.get_ref<const std::string&>()))
      return core::fail(std::string(kPeerIdentity));
    const Value& addresses = core::json::member(peer, "TailscaleIPs");
    if (!addresses.is_array()) return core::fail(std::string(kAddresses));
    Peer out{id.get<std::string>(), peer_name(peer), {}, false};
    for (const auto& address : addresses) {
      if (out.ips.size() >= kMaxPeerAddresses) break;
      if (address.is_string() && is_tailnet_address(address.get_ref<const std::string&>()))
        out.ips.push_back(address.get<std::string>());
    }
    out.online = is_true(core::json::member(peer, "Online"));
    status.peers.push_back(std::move(out));
  }
  return status;
}

core::Result<Status> status(const Tailscale& tailscale) {
  auto program = binary(tailscale);
  if (!program) return Status{false, "not_installed", std::nullopt, {}};
  Run run = QS_TRY(run_client(*program, tailscale));
  if (run.read_failed) return core::fail(std::string(kStatusUnavailable));
  if (!run.successful) return core::fail(std::string(kRunFailed));
  if (run.output.size() > kMaxStatusBytes) return core::fail(std::string(kTooLarge));
  auto parsed = core::json::parse(
      std::string_view(reinterpret_cast<const char*>(run.output.data()), run.output.size()));
  if (!parsed) return core::fail(std::string(kStatusUnavailable));
  return reduce(*parsed);
}

core::Status require_peer(std::string_view tailnet, std::string_view peer_id,
                          std::string_view address, const Tailscale& tailscale) {
  Status current = QS_TRY(status(tailscale));
  if (current.state != "connected" || !current.tailnet || *current.tailnet != tailnet ||
      !is_tailnet_address(address))
    return core::fail(std::string(kPeerUnavailable));
  for (const auto& peer : current.peers) {
    if (peer.id != peer_id || !peer.online) continue;
    for (const auto& ip : peer.ips) {
      if (ip == address) return {};
    }
  }
  return core::fail(std::string(kPeerUnavailable));
}

}  // namespace secure_network
