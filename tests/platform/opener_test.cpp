#include "platform/opener.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

class OpenerTest : public ::testing::Test {
 protected:
  OpenerTest() {
    char pattern[] = "/tmp/quillspan-opener-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~OpenerTest() override { std::filesystem::remove_all(dir_); }

  // A fake browser launcher: a shell script with the given body.
  std::string program(const std::string& name, const std::string& body) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  Opener opener(const std::string& path, std::chrono::milliseconds limit = 3000ms) {
    Opener::Options o;
    o.program = {path};
    o.limit = limit;
    return Opener(o);
  }

  std::filesystem::path dir_;
};

TEST_F(OpenerTest, ReportsHowTheLauncherEnded) {
  struct Case {
    std::string name;
    std::string body;
    OpenOutcome outcome;
  };
  const Case cases[] = {
      {"ok", "exit 0", OpenOutcome::opened},
      {"status1", "exit 1", OpenOutcome::failed},
      {"status3", "exit 3", OpenOutcome::failed},
      {"killed", "kill -TERM $$", OpenOutcome::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(opener(program(c.name, c.body)).open("https://example.org/").outcome, c.outcome)
        << c.name;
  }
  EXPECT_EQ(opener((dir_ / "missing").string()).open("https://example.org/").outcome,
            OpenOutcome::not_started);
}

TEST_F(OpenerTest, HandsTheUrlOverAsTheOnlyArgumentWithNullStandardStreams) {
  // printf is a shell builtin, so the descriptors read are the launcher's own.
  const std::string p = program(
      "record", "printf '%s\\n' \"$#\" \"$1\" > " + (dir_ / "args").string() +
                    "; printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                    "\"$(readlink /proc/$$/fd/2)\" > " +
                    (dir_ / "fds").string());
  const std::string url = "ruzaravarero://auth/callback?state=a b&code=\"c\"";
  EXPECT_EQ(opener(p).open(url).outcome, OpenOutcome::opened);
  EXPECT_EQ(read("args"), "1\n" + url + "\n");
  EXPECT_EQ(read("fds"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(OpenerTest, KillsALauncherThatOutlivesTheLimitWithItsChildren) {
  const std::string p =
      program("slow", "sleep 30 & echo $! > " + (dir_ / "child").string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(opener(p, 300ms).open("https://example.org/").outcome, OpenOutcome::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const pid_t child = std::stoi(read("child"));
  // The whole process group went; the grandchild is reaped by init shortly after.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string pid, comm, state;
      stat >> pid >> comm >> state;
      gone = state == "Z";
    }
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(OpenerTest, TheLimitIsThreeSecondsOnTheInjectedClock) {
  const std::string p = program("slow", "sleep 30");
  core::FakeClock clock(core::WallTime{}, core::FakeClock::Sleep::kAdvance);
  Opener::Options o;
  o.program = {p};
  o.clock = &clock;
  const core::Instant start = clock.now();
  EXPECT_EQ(Opener(o).open("https://example.org/").outcome, OpenOutcome::timed_out);
  // Polled every 20 ms until 3 seconds had passed, then killed.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(3000));
}

TEST_F(OpenerTest, StopsWaitingWhenTheCallerNoLongerWantsTheResult) {
  const std::string p = program("slow", "sleep 30");
  int asked = 0;
  const OpenResult r = opener(p).open("https://example.org/", [&]() -> core::Status {
    if (++asked < 3) return {};
    return core::fail("Organization sign-in was cancelled.");
  });
  EXPECT_EQ(r.outcome, OpenOutcome::abandoned);
  EXPECT_EQ(r.abandon_reason, "Organization sign-in was cancelled.");
  EXPECT_EQ(asked, 3);
}

TEST_F(OpenerTest, NeverPassesAUrlThatReadsAsAnOption) {
  const std::string p = program("record", "echo called > " + (dir_ / "called").string());
  for (std::string_view url : {"--help", "-x", ""}) {
    EXPECT_EQ(opener(p).open(url).outcome, OpenOutcome::not_started) << url;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "called"));
  EXPECT_EQ(Opener().options().program, (std::vector<std::string>{"/usr/bin/gio", "open"}));
}

}  // namespace
}  // namespace platform
