#include "platform/pty.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::pty::Command;
using platform::pty::Pair;

Command sh(std::string script) {
  return Command{.program = "/bin/sh",
                 .args = {"-c", std::move(script)},
                 .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}},
                 .cwd = ""};
}

// Reads the master until `until` appears or output ends (EIO); generous deadline so a slow
// machine never fails the test.
struct ReadResult {
  std::string text;
  int end_errno = 0;  // errno of the read that ended the output
};

ReadResult read_master(int fd, std::string_view until = {}, std::chrono::seconds limit = 20s) {
  ReadResult r;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.text.append(buf, static_cast<std::size_t>(n));
      if (!until.empty() && r.text.find(until) != std::string::npos) return r;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    r.end_errno = n == 0 ? 0 : errno;
    return r;
  }
  ADD_FAILURE() << "no end of output; got: " << r.text;
  return r;
}

std::vector<std::string> proc_stat(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> fields;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return fields;
  fields.push_back(line.substr(0, line.find(' ')));
  fields.push_back(line.substr(line.find('(') + 1, close - line.find('(') - 1));
  std::istringstream rest(line.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // [pid, comm, state, ppid, pgrp, session, tty_nr, tpgid, ...]
}

// Live (not zombie) processes whose process group is `group`.
std::set<pid_t> group_members(pid_t group) {
  std::set<pid_t> members;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const auto f = proc_stat(pid);
    if (f.size() > 4 && f[2] != "Z" && std::stoi(f[4]) == group) members.insert(pid);
  }
  ::closedir(d);
  return members;
}

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

bool cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Pty, EveryDescriptorIsCloseOnExec) {
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(cloexec(pair->master.fd()));
  EXPECT_TRUE(cloexec(pair->slave.fd()));
  auto copy = pair->master.clone();
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_TRUE(cloexec(copy->get()));
  EXPECT_NE(copy->get(), pair->master.fd());
}

TEST(Pty, OutputEndsWithEioAndTheExitStatusIsReported) {
  struct Case {
    const char* script;
    std::uint32_t code;
    std::optional<std::string> signal;
  } cases[] = {
      {"printf ok; exit 0", 0, std::nullopt},
      {"printf ok; exit 3", 3, std::nullopt},
      {"printf ok; kill -TERM $$", 128 + SIGTERM, "SIGTERM"},
      {"printf ok; kill -KILL $$", 128 + SIGKILL, "SIGKILL"},
  };
  for (const auto& c : cases) {
    auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
    ASSERT_TRUE(pair);
    auto child = platform::pty::native().spawn(sh(c.script), pair->slave);
    ASSERT_TRUE(child) << child.error();
    { auto drop = std::move(pair->slave); }
    const auto out = read_master(pair->master.fd());
    EXPECT_NE(out.text.find("ok"), std::string::npos) << c.script;
    EXPECT_EQ(out.end_errno, EIO) << c.script;
    auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    // Reaped once; the stored status is reported again.
    auto again = (*child)->try_wait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(**again, *status);
  }
}

TEST(Pty, ChildLeadsItsOwnSessionWithTheTerminalAsControllingTty) {
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  auto child = platform::pty::native().spawn(sh("echo ready; exec sleep 100"), pair->slave);
  ASSERT_TRUE(child);
  read_master(pair->master.fd(), "ready");
  const pid_t pid = static_cast<pid_t>(*(*child)->pid());
  const auto f = proc_stat(pid);
  ASSERT_GT(f.size(), 7u);
  EXPECT_EQ(std::stoi(f[4]), pid) << "process group";
  EXPECT_EQ(std::stoi(f[5]), pid) << "session";
  EXPECT_NE(std::stoi(f[6]), 0) << "controlling terminal";
  EXPECT_EQ(pair->master.foreground_process_group(), pid);
  EXPECT_EQ((*child)->try_wait().value(), std::nullopt);
  ASSERT_TRUE((*child)->kill());
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, "SIGKILL");
  EXPECT_TRUE((*child)->kill()) << "killing a reaped child does nothing";
}

TEST(Pty, EnvironmentIsExactlyTheGivenOneAndSignalsStartAtTheirDefaults) {
  // The test process ignores SIGPIPE like the application does; the child must not.
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ign, &old);
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  Command c{.program = "/bin/sh",
            .args = {"-c", "env | sort; grep SigIgn /proc/self/status; pwd"},
            .env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this one"}},
            .cwd = "/tmp"};
  auto child = platform::pty::native().spawn(c, pair->slave);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(child);
  { auto drop = std::move(pair->slave); }
  const auto out = read_master(pair->master.fd()).text;
  EXPECT_NE(out.find("ONLY=this one"), std::string::npos) << out;
  EXPECT_EQ(out.find("HOME="), std::string::npos) << out;
  EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n/tmp\r\n"), std::string::npos) << out;
  (void)(*child)->wait();
}

TEST(Pty, WindowSizeIsSetAtOpenAndOnResize) {
  auto pair = platform::pty::native().open({.rows = 30, .cols = 100});
  ASSERT_TRUE(pair);
  auto child =
      platform::pty::native().spawn(sh("stty size; read x; stty size; echo done"), pair->slave);
  ASSERT_TRUE(child);
  auto first = read_master(pair->master.fd(), "30 100");
  EXPECT_NE(first.text.find("30 100"), std::string::npos) << first.text;
  ASSERT_TRUE(pair->master.resize({.rows = 40, .cols = 120}));
  ASSERT_EQ(::write(pair->master.fd(), "\n", 1), 1);
  auto second = read_master(pair->master.fd(), "done");
  EXPECT_NE(second.text.find("40 120"), std::string::npos) << second.text;
  (void)(*child)->wait();
}

TEST(Pty, KillGroupReachesEveryProcessOfTheChildsGroup) {
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  // Without job control the background sleeps stay in the shell's group.
  auto child =
      platform::pty::native().spawn(sh("sleep 100 & sleep 100 & echo started; wait"), pair->slave);
  ASSERT_TRUE(child);
  read_master(pair->master.fd(), "started");
  const pid_t pid = static_cast<pid_t>(*(*child)->pid());
  ASSERT_TRUE(eventually([&] { return group_members(pid).size() >= 3; }));
  ASSERT_TRUE(platform::pty::kill_group(pid, SIGKILL));
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(eventually([&] { return group_members(pid).empty(); }));
  EXPECT_FALSE(platform::pty::kill_group(0, SIGKILL)) << "group 0 would be our own";
}

TEST(Pty, NonBlockingMasterReportsWouldBlock) {
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->master.set_nonblocking());
  char b;
  EXPECT_EQ(::read(pair->master.fd(), &b, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(Pty, SpawnFailuresAreReported) {
  auto pair = platform::pty::native().open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pair);
  Command missing{.program = "/nonexistent/program", .args = {}, .env = {}, .cwd = ""};
  auto child = platform::pty::native().spawn(missing, pair->slave);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().find("exec"), std::string::npos) << child.error();
  Command bad_dir{.program = "/bin/sh", .args = {}, .env = {}, .cwd = "/nonexistent/dir"};
  EXPECT_FALSE(platform::pty::native().spawn(bad_dir, pair->slave));
  EXPECT_FALSE(platform::pty::native().spawn(Command{}, pair->slave));
}

TEST(Pty, SignalNames) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGKILL, "SIGKILL"},
               {SIGHUP, "SIGHUP"},
               {SIGTERM, "SIGTERM"},
               {SIGSEGV, "SIGSEGV"},
               {SIGRTMIN + 1, nullptr}};
  for (const auto& c : cases) {
    const auto name = platform::pty::signal_name(c.signal);
    if (c.name) {
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_TRUE(name.starts_with("SIG")) << name;
    }
  }
}

}  // namespace
