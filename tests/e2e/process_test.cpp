// The shell as separate processes: the program itself, and two launches of the shell that meet
// through the session bus.
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_host.h"

extern char** environ;

namespace e2e {
namespace {

struct Child {
  pid_t pid = -1;

  // The exit status, or -1 when the child did not end in time.
  int wait(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Child spawn(std::vector<std::string> argv, const std::vector<std::string>& unset = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const std::string& name : unset) drop = drop || entry.starts_with(name + "=");
    if (!drop) env_text.push_back(entry);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, args[0], nullptr, nullptr, args.data(), env.data()), 0);
  return child;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::string x_windows() {
  std::string out;
  if (FILE* p = ::popen("xwininfo -root -tree 2>/dev/null", "r")) {
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
    ::pclose(p);
  }
  return out;
}

TEST(SingleInstance, ASecondLaunchHandsItsRawUrlsToTheRunningInstance) {
  if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a display and a session bus";
  }
  isolate_environment();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string id = "diz.erodivedizoz.adadade.test" + std::to_string(::getpid());
  const auto record = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "urls";

  Child first = spawn({SHELL_TEST_HOST, "--app-id", id, "--record", record.string()});
  ASSERT_TRUE(eventually([&] { return name_has_owner(bus, id); }, 60s));

  const std::vector<std::string> urls = {
      "ruzaravarero://auth/callback?state=St4te_x&code=c%2Fd&iss=https%3A%2F%2Fidp.example",
      "ruzaravarero://auth/callback?error=access_denied&error_description=No+thanks",
      "not a url at all"};
  std::vector<std::string> second_argv = {SHELL_TEST_HOST, "--app-id",      id,
                                          "--record",      record.string(), "--"};
  second_argv.insert(second_argv.end(), urls.begin(), urls.end());
  Child second = spawn(second_argv);
  EXPECT_EQ(second.wait(60s), 0);

  const std::string expected = urls[0] + "\n" + urls[1] + "\n" + urls[2] + "\n";
  EXPECT_TRUE(eventually([&] { return read_file(record) == expected; }, 30s)) << read_file(record);

  // A quit request (the terminate signal) with no local-AI work ends the instance with 0.
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
  g_object_unref(bus);
}

// What a crashed instance left behind (a model runtime's private folder under the data folder, a
// client run folder in the temporary folder) goes when the next instance starts; a folder of
// another name stays.
TEST(SingleInstance, TheStartRemovesWhatACrashLeftBehind) {
  if (!have_display() || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs a display and a session bus";
  }
  isolate_environment();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string id = "diz.erodivedizoz.adadade.crash" + std::to_string(::getpid());
  const auto data = std::filesystem::path(std::getenv("XDG_DATA_HOME"));
  // The data folder follows the bundle identifier, whatever the test's application id.
  const auto runtimes = data / "diz.erodivedizoz.adadade" / "local-ai-runtime";
  const auto runtime_left = runtimes / "ollama-3f0c9a2e-6b1d-4e8f-9a7c-5d2e1b0f4c83";
  const auto runtime_other = runtimes / "models-kept";
  const auto tmp = data / "tmp";
  const auto run_left = tmp / "orvex-personal-ai-9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  for (const auto& folder : {runtime_left / "models", runtime_other, run_left})
    std::filesystem::create_directories(folder);
  ::chmod(runtime_left.c_str(), 0700);  // as a start makes it
  std::ofstream(run_left / "prompt") << "redacted payload";
  const char* saved = std::getenv("TMPDIR");
  const std::string previous = saved ? saved : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);

  Child first = spawn({SHELL_TEST_HOST, "--app-id", id, "--record", (data / "urls").string()});
  if (saved)
    ::setenv("TMPDIR", previous.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  ASSERT_TRUE(eventually([&] { return name_has_owner(bus, id); }, 60s));
  EXPECT_TRUE(eventually(
      [&] { return !std::filesystem::exists(runtime_left) && !std::filesystem::exists(run_left); },
      30s));
  EXPECT_TRUE(std::filesystem::is_directory(runtime_other));

  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait(30s), 0);
  g_object_unref(bus);
}

TEST(Program, StartsWithItsWindowAndPrivateDataFolderAndQuitsOnTerminate) {
  if (!have_display()) GTEST_SKIP() << "no display";
  isolate_environment();
  // Without a session bus the program runs on its own, so it can never meet another
  // instance of the real bundle identifier.
  Child program = spawn({QUILLSPAN_PROGRAM}, {"DBUS_SESSION_BUS_ADDRESS"});
  // The class follows the application id; the main window is 1280 by 800 and titled.
  const std::string main_window =
      "\"Quillspan\": (\"diz.erodivedizoz.adadade\" \"Diz.erodivedizoz.adadade\")  1280x800+";
  std::string windows;
  EXPECT_TRUE(eventually(
      [&] {
        windows = x_windows();
        return windows.find(main_window) != std::string::npos;
      },
      60s))
      << windows;

  const auto folder =
      std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "diz.erodivedizoz.adadade";
  struct stat st {};
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait(30s), 0);
}

}  // namespace
}  // namespace e2e
