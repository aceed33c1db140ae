#include "support/node.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace test_support {
namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  bool open() { return ::pipe2(fds, O_CLOEXEC) == 0; }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
  ~Pipe() {
    close_end(0);
    close_end(1);
  }
};

}  // namespace

std::string service_script(std::string_view name) {
  return std::string(QUILLSPAN_TESTS_DIR) + "/service/" + std::string(name);
}

core::Result<std::string> run_node(const std::string& script, std::string_view input,
                                   const std::vector<std::string>& args) {
  // A closed reader must not kill the test program; the write just fails.
  std::signal(SIGPIPE, SIG_IGN);
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return core::fail("pipe failed");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);

  std::vector<std::string> argv_text{QUILLSPAN_NODE, script};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, QUILLSPAN_NODE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return core::fail("cannot start " + std::string(QUILLSPAN_NODE));
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);

  // Feed standard input while draining both outputs, so no side blocks on a full pipe.
  std::string stdout_text, stderr_text;
  std::size_t written = 0;
  if (input.empty()) in.close_end(1);
  ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  char buffer[65536];
  while (out_open || err_open) {
    pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
    const nfds_t count = in.fds[1] >= 0 ? 3 : 2;
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (count == 3 && fds[2].revents) {
      const ssize_t n = ::write(in.fds[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) in.close_end(1);
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? stdout_text : stderr_text).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  in.close_end(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return core::fail("node " + script + " failed: " + stderr_text);
  }
  return stdout_text;
}

core::Result<std::vector<core::json::Value>> service_sign(
    const std::vector<core::json::Value>& requests) {
  std::string input;
  for (const auto& request : requests) {
    input += core::json::write(request);
    input.push_back('\n');
  }
  const std::string output = QS_TRY(run_node(service_script("sign.js"), input));
  std::vector<core::json::Value> answers;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const auto line = std::string_view(output).substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    auto answer = QS_TRY(core::json::parse(line));
    if (!answer.is_object() || answer.value("ok", false) != true) {
      return core::fail("the service refused a request: " + std::string(line));
    }
    answers.push_back(std::move(answer));
  }
  if (answers.size() != requests.size()) return core::fail("the service answered too few lines");
  return answers;
}

}  // namespace test_support
