// A display of the test process's own: an Xvfb server started before GTK opens any display,
// so a test that moves the pointer and presses keys through the X server (XTest) never meets
// another test's pointer, focus or keys when the tests run in parallel. The server ends with
// the process.
//
//   int main(int argc, char** argv) {
//     ::testing::InitGoogleTest(&argc, argv);
//     e2e::PrivateDisplay display;   // sets DISPLAY
//     return RUN_ALL_TESTS();
//   }
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

extern char** environ;

namespace e2e {

class PrivateDisplay {
 public:
  // `screen` is Xvfb's WIDTHxHEIGHTxDEPTH. Without Xvfb or a display to begin with, DISPLAY is
  // left as it was (the tests that need one skip).
  explicit PrivateDisplay(const char* screen = "1280x800x24") {
    if (std::getenv("DISPLAY") == nullptr) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Xvfb writes the display number it chose on descriptor 3 once it accepts connections.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3",   "-screen",  "0",
                          screen, "-nolisten",  "tcp", "-noreset", nullptr};
    const int spawned =
        posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    std::string number;
    char c = 0;
    for (;;) {
      const ssize_t n = ::read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }

  ~PrivateDisplay() { stop(); }

  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

}  // namespace e2e
