// A real OpenSSH server for tests: Debian's sshd started per connection in inetd mode ("-i")
// behind a loopback listener whose port the system picks, with its own host key, one client key
// in authorized_keys, a configuration and a home folder of its own. Nothing of the machine's ssh
// setup or the account's shell startup files is read or changed, except that sshd run as root
// needs its privilege-separation folder /run/sshd (which the package normally creates at boot).
//
// The OpenSSH client finds known_hosts and its default key through the account's home folder
// from the password database, not through $HOME. `PrivateHome` therefore gives the calling
// thread a private mount namespace in which a test folder is mounted over that home folder;
// processes started from that thread (and threads it creates) see the test's keys and
// known_hosts, the rest of the machine is untouched. That needs root (CI runs the tests as
// root); elsewhere the tests that use it skip.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace terminal::test {

inline bool run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new ed25519 key pair without passphrase at `path` and `path`.pub; the public key line.
inline std::string make_key(const std::string& path) {
  if (!run_program(
          {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "test", "-f", path}))
    return {};
  std::string pub = test_support::read_file(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return pub;
}

// getpwuid_r: the server's accepting thread and the test's own thread both look the user up.
inline std::string account_field(bool home) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return "";
  return home ? found->pw_dir : found->pw_name;
}

inline std::string current_user() { return account_field(false); }

inline std::string account_home() { return account_field(true); }

inline std::string private_home(const std::string& folder);

class SshServer {
 public:
  // Sets everything up under `folder`; `ready()` tells whether it worked and `why()` why not.
  explicit SshServer(const std::string& folder) : folder_(folder) {
    if (::access("/usr/sbin/sshd", X_OK) != 0) {
      why_ = "openssh-server is not installed";
      return;
    }
    if (::geteuid() == 0 && ::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
      why_ = "cannot create /run/sshd";
      return;
    }
    host_public_ = make_key(folder_ + "/host_key");
    client_public_ = make_key(folder_ + "/client_key");
    if (host_public_.empty() || client_public_.empty()) {
      why_ = "ssh-keygen failed";
      return;
    }
    test_support::write_file(folder_ + "/authorized_keys", client_public_ + "\n");
    test_support::write_file(folder_ + "/sshd_config", "HostKey " + folder_ +
                                                           "/host_key\n"
                                                           "PidFile none\n"
                                                           "AuthorizedKeysFile " +
                                                           folder_ +
                                                           "/authorized_keys\n"
                                                           "StrictModes no\n"
                                                           "UsePAM no\n"
                                                           "PasswordAuthentication no\n"
                                                           "KbdInteractiveAuthentication no\n"
                                                           "PubkeyAuthentication yes\n"
                                                           "PermitRootLogin prohibit-password\n"
                                                           "AllowUsers " +
                                                           current_user() +
                                                           "\n"
                                                           "PrintMotd no\n"
                                                           "PrintLastLog no\n"
                                                           "LogLevel ERROR\n");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      why_ = std::string("loopback listener: ") + std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    accepting_ = std::thread([this] { accept_loop(); });
    ready_ = true;
  }

  ~SshServer() {
    stop_ = true;
    if (accepting_.joinable()) accepting_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard hold(mutex_);
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
  }

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  std::uint16_t port() const { return port_; }
  std::string client_key() const { return folder_ + "/client_key"; }
  // The host key as known_hosts writes it: "ssh-ed25519 AAAA…".
  std::string host_key_text() const {
    return host_public_.substr(0, host_public_.find(' ', host_public_.find(' ') + 1));
  }
  std::string log() const { return test_support::read_file(folder_ + "/sshd.log"); }

 private:
  void accept_loop() {
    // The sessions run in a home folder of their own as well: the account's shell startup
    // files are not the test's, and what they run (slow, or reading the terminal) would take
    // the line a test types.
    const std::string home = folder_ + "/server-home";
    if (::geteuid() == 0 && (::mkdir(home.c_str(), 0700) == 0 || errno == EEXIST))
      private_home(home);
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::string program = "/usr/sbin/sshd";
      std::string config = folder_ + "/sshd_config";
      std::vector<char*> args = {program.data(),          const_cast<char*>("-i"),
                                 const_cast<char*>("-e"), const_cast<char*>("-f"),
                                 config.data(),           nullptr};
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_adddup2(&actions, connection, STDIN_FILENO);
      ::posix_spawn_file_actions_adddup2(&actions, connection, STDOUT_FILENO);
      std::string log = folder_ + "/sshd.log";
      ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
      pid_t pid;
      if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ) == 0) {
        std::lock_guard hold(mutex_);
        children_.push_back(pid);
      }
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(connection);
    }
  }

  std::string folder_;
  std::string why_;
  bool ready_ = false;
  std::string host_public_, client_public_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  std::mutex mutex_;
  std::vector<pid_t> children_;
};

// Mounts `folder` over the account's home folder for the calling thread only (see above).
// Call it on a thread of its own that the test joins.
inline std::string private_home(const std::string& folder) {
  if (::geteuid() != 0) return "needs root to mount a private home folder";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("private mounts: ") + std::strerror(errno);
  const std::string home = account_home();
  if (home.empty() || ::mount(folder.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount over the home folder: ") + std::strerror(errno);
  return {};
}

}  // namespace terminal::test
