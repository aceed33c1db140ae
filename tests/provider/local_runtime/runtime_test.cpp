// The owned runtime started for real: the stand-in runtime program as the pinned executable on
// the fixed port 11435 (these tests hold one CTest resource lock for it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "core/fd.h"
#include "core/uuid.h"
#include "desktop/http.h"
#include "provider/inspection.h"
#include "provider/local_runtime/connector.h"
#include "provider/local_runtime/local_runtime.h"
#include "provider/model_world.h"
#include "support/temp_dir.h"

extern char** environ;

namespace terminal_provider::local_runtime {
namespace {

namespace fs = std::filesystem;
using platform::kIdentity;

// The runtime reads the user's model folder from HOME.
struct RuntimeWorld : test_support::ModelWorld {
  explicit RuntimeWorld(std::string_view mode = "serve") {
    with_runtime(mode);
    ::setenv("HOME", home.c_str(), 1);
  }
  fs::path runtime_folder() const { return root / "data" / "local-ai-runtime"; }
  core::Result<LocalRuntime> start() { return LocalRuntime::start_explicit(runtime_folder(), pins); }
  std::vector<fs::path> private_folders() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_folder(), ec)) out.push_back(e.path());
    return out;
  }
};

// Whether a live (not zombie) process of the group is left, allowing a moment for it to end.
bool group_alive(pid_t group) {
  const auto live_member = [group] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(e.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = 0;
      long parent = 0, pgrp = 0;
      fields >> state >> parent >> pgrp;
      if (pgrp == group && state != 'Z' && state != 'X') return true;
    }
    return false;
  };
  for (int i = 0; i < 200; ++i) {
    if (!live_member()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The pid of the process listening on the runtime port, found through its private folder.
pid_t runtime_pid(const fs::path& private_folder) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ");
    std::string environ((std::istreambuf_iterator<char>(in)), {});
    if (environ.find("OLLAMA_MODELS=" + (private_folder / "models").string()) != std::string::npos)
      return std::stoi(name);
  }
  return -1;
}

std::vector<std::string> environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

TEST(OwnedRuntime, StartsServesAndStopsWithItsGroup) {
  RuntimeWorld w;
  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  const auto folders = w.private_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(folders[0].filename().string().starts_with("ollama-"));
  EXPECT_EQ(test_support::mode_of(folders[0].string()) & 0777, 0700u);
  const pid_t pid = runtime_pid(folders[0]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);  // a group of its own

  const auto env = environment_of(pid);
  EXPECT_EQ(std::set<std::string>(env.begin(), env.end()),
            (std::set<std::string>{
                "HOME=" + (folders[0] / "home").string(), "TMPDIR=" + (folders[0] / "tmp").string(),
                "PATH=/usr/bin:/bin", "OLLAMA_HOST=127.0.0.1:11435", "OLLAMA_NO_CLOUD=1",
                "OLLAMA_MODELS=" + (folders[0] / "models").string(), "OLLAMA_NOPRUNE=1",
                "OLLAMA_NUM_PARALLEL=1", "OLLAMA_MAX_LOADED_MODELS=1", "OLLAMA_KEEP_ALIVE=0",
                "OLLAMA_CONTEXT_LENGTH=8192"}));
  EXPECT_EQ(env.size(), 11u);

  // The runtime answers the model inspection.
  const auto seen = inspection::inspect("http://127.0.0.1:11435/v1", "qwen2.5:14b-instruct");
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->capabilities, (std::vector<std::string>{"completion", "tools"}));

  auto guard = runtime->guard();
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_TRUE(guard->recheck());

  runtime->disable();
  EXPECT_FALSE(group_alive(pid));
  EXPECT_TRUE(w.private_folders().empty());
  EXPECT_EQ(guard->recheck().error(), kIdentity);
  runtime->disable();  // twice: nothing happens
  EXPECT_EQ(runtime->guard().error(), kIdentity);
}

TEST(OwnedRuntime, PortOccupiedLeavesTheListener) {
  RuntimeWorld w;
  core::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11435);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // past TIME_WAIT leftovers
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  EXPECT_EQ(w.start().error(), platform::kPortTaken);
  EXPECT_FALSE(fs::exists(w.runtime_folder()));
  core::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST(OwnedRuntime, ExecutableRefusals) {
  const struct {
    const char* name;
    std::function<void(RuntimeWorld&)> spoil;
  } cases[] = {
      {"another digest", [](RuntimeWorld& w) { w.pins.executable_digest = std::string(64, '0'); }},
      {"no digest pinned", [](RuntimeWorld& w) { w.pins.executable_digest.clear(); }},
      {"a second hard link",
       [](RuntimeWorld& w) { fs::create_hard_link(w.pins.executable, w.root / "bin" / "again"); }},
      {"reached through a link",
       [](RuntimeWorld& w) {
         fs::create_symlink(w.pins.executable, w.root / "bin" / "link");
         w.pins.executable = (w.root / "bin" / "link").string();
       }},
      {"group-writable", [](RuntimeWorld& w) { ::chmod(w.pins.executable.c_str(), 0775); }},
      {"in a folder others may write",
       [](RuntimeWorld& w) { ::chmod((w.root / "bin").c_str(), 0777); }},
      {"no model", [](RuntimeWorld& w) { fs::remove_all(w.models); }},
      {"no HOME", [](RuntimeWorld&) { ::unsetenv("HOME"); }},
      {"exits at once",
       [](RuntimeWorld& w) { test_support::write_file(w.pins.executable + ".mode", "exit"); }},
  };
  for (const auto& c : cases) {
    RuntimeWorld w;
    c.spoil(w);
    EXPECT_EQ(w.start().error(), kIdentity) << c.name;
    EXPECT_TRUE(w.private_folders().empty()) << c.name;
  }
}

TEST(OwnedRuntime, ChangesAfterStartFailTheGuard) {
  const struct {
    const char* name;
    std::function<void(RuntimeWorld&, const fs::path&)> change;
  } cases[] = {
      {"executable touched",
       [](RuntimeWorld& w, const fs::path&) {
         std::ofstream(w.pins.executable, std::ios::app).flush();
         ::utimensat(AT_FDCWD, w.pins.executable.c_str(), nullptr, 0);
       }},
      {"executable replaced",
       [](RuntimeWorld& w, const fs::path&) {
         const std::string fresh = w.pins.executable + ".new";
         fs::copy_file(w.pins.executable, fresh);
         fs::rename(fresh, w.pins.executable);
       }},
      {"executable hard-linked",
       [](RuntimeWorld& w, const fs::path&) {
         fs::create_hard_link(w.pins.executable, w.root / "bin" / "again");
       }},
      {"private blob touched",
       [](RuntimeWorld& w, const fs::path& folder) {
         ::utimensat(AT_FDCWD,
                     (folder / "models" / "blobs" / ("sha256-" + w.layer_digest.substr(7))).c_str(),
                     nullptr, 0);
       }},
      {"manifest folder gains an entry",
       [](RuntimeWorld&, const fs::path& folder) {
         fs::create_directory(folder / "models" / "manifests-v2" / "x");
       }},
      {"process killed",
       [](RuntimeWorld&, const fs::path& folder) {
         const pid_t pid = runtime_pid(folder);
         ::kill(pid, SIGKILL);
         for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
       }},
  };
  for (const auto& c : cases) {
    RuntimeWorld w;
    auto runtime = w.start();
    ASSERT_TRUE(runtime) << c.name << ": " << runtime.error();
    auto guard = runtime->guard();
    ASSERT_TRUE(guard) << c.name;
    c.change(w, w.private_folders().at(0));
    EXPECT_EQ(guard->recheck().error(), kIdentity) << c.name;
    runtime->disable();
    EXPECT_TRUE(w.private_folders().empty()) << c.name;
  }
}

TEST(OwnedRuntime, ListensLateOrForksOrNever) {
  {
    RuntimeWorld w("late");
    auto runtime = w.start();
    ASSERT_TRUE(runtime) << runtime.error();
  }
  {
    RuntimeWorld w("fork");
    auto runtime = w.start();
    ASSERT_TRUE(runtime) << runtime.error();
    const pid_t pid = runtime_pid(w.private_folders().at(0));
    runtime->disable();
    EXPECT_FALSE(group_alive(pid));  // its own child went with it
  }
  {
    RuntimeWorld w("stall");  // listens but never accepts: never proven
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w.start().error(), kIdentity);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_TRUE(w.private_folders().empty());
  }
}

TEST(OwnedRuntime, ConnectionProof) {
  RuntimeWorld w;
  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  auto guard = runtime->guard();
  ASSERT_TRUE(guard);
  core::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(11435);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in local{};
  socklen_t size = sizeof local;
  ::getsockname(c.get(), reinterpret_cast<sockaddr*>(&local), &size);
  const std::string local_text = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  EXPECT_TRUE(guard->connected(local_text, "127.0.0.1:11435"));
  EXPECT_EQ(guard->connected("127.0.0.1:1", "127.0.0.1:11435").error(), kIdentity);
  EXPECT_EQ(guard->connected(local_text, "127.0.0.1:11434").error(), kIdentity);
  EXPECT_EQ(guard->connected("10.0.0.1:5", "127.0.0.1:11435").error(), kIdentity);
  runtime->disable();
  EXPECT_EQ(guard->connected(local_text, "127.0.0.1:11435").error(), kIdentity);
}

// A real connection to the runtime port and the addresses the HTTP client would record.
struct Connection {
  Connection() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(11435);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size);
    info.local = {.family = AF_INET, .address = "127.0.0.1", .port = ntohs(local.sin_port)};
    info.remote = {.family = AF_INET, .address = "127.0.0.1", .port = 11435};
  }
  core::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool connected = false;
  connector::ConnectionInfo info;
};

TEST(OwnedConnection, OneProvenConnectionPerSend) {
  using connector::OwnedConnectionLayer;
  const OwnedConnectionLayer::Spawn on_thread = [](std::function<void()> job) {
    std::thread(std::move(job)).detach();
  };
  RuntimeWorld w;
  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  int gate_runs = 0;
  auto layer = OwnedConnectionLayer::with_gate(*runtime->guard(), [&]() -> core::Status {
    ++gate_runs;
    return {};
  });
  const OwnedConnectionLayer clone = layer;
  Connection c;
  ASSERT_TRUE(c.connected);
  EXPECT_EQ(clone.recheck_delivery(c.info).error(), kIdentity);  // nothing observed yet
  ASSERT_TRUE(layer.attempt());
  EXPECT_EQ(clone.attempt().error(), kIdentity);  // a second connection, even through a copy
  ASSERT_TRUE(layer.release_after_observation(c.info, on_thread));
  EXPECT_EQ(gate_runs, 1);
  EXPECT_TRUE(clone.recheck_delivery(c.info));

  connector::ConnectionInfo other = c.info;
  other.local.port += 1;
  EXPECT_EQ(layer.recheck_delivery(other).error(), kIdentity);
  EXPECT_EQ(layer.recheck_delivery(std::nullopt).error(), kIdentity);
  runtime->disable();
  EXPECT_EQ(layer.recheck_delivery(c.info).error(), kIdentity);
}

TEST(OwnedConnection, RefusedBeforeTheRequest) {
  using connector::OwnedConnectionLayer;
  const OwnedConnectionLayer::Spawn on_thread = [](std::function<void()> job) {
    std::thread(std::move(job)).detach();
  };
  RuntimeWorld w;
  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  const auto guard = *runtime->guard();
  Connection c;
  ASSERT_TRUE(c.connected);

  auto refusing = OwnedConnectionLayer::with_gate(
      guard, []() -> core::Status { return core::fail("Reviewed request changed."); });
  EXPECT_EQ(refusing.release_after_observation(c.info, on_thread).error(), "Reviewed request changed.");

  auto layer = OwnedConnectionLayer::with_gate(guard, {});
  connector::ConnectionInfo wrong = c.info;
  wrong.local.port += 1;  // not a connection the runtime holds
  EXPECT_EQ(layer.release_after_observation(wrong, on_thread).error(), kIdentity);
  EXPECT_EQ(layer.release_after_observation(std::nullopt, on_thread).error(), kIdentity);
  EXPECT_EQ(layer.release_after_observation(c.info, [](std::function<void()>) {}).error(),
            kIdentity);  // the proof task was dropped
}

TEST(OwnedConnection, AddressesAsTheHttpClientGivesThem) {
  using connector::connection_info;
  const desktop_http::Address runtime{"127.0.0.1", 11435};
  const auto info = connection_info({"127.0.0.1", 40000}, runtime);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->local.text(), "127.0.0.1:40000");
  EXPECT_EQ(info->remote.family, AF_INET);
  const auto v6 = connection_info({"::1", 40000}, {"::1", 11435});
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->remote.family, AF_INET6);
  EXPECT_EQ(v6->remote.text(), "[::1]:11435");
  for (const desktop_http::Address& bad : std::vector<desktop_http::Address>{
           {"", 40000}, {"localhost", 40000}, {"127.0.0.1", 0}, {"[::1]", 40000},
           {"127.0.0.1 ", 40000}, {"fe80::1%lo", 40000}}) {
    EXPECT_FALSE(connection_info(bad, runtime)) << bad.ip << ":" << bad.port;
    EXPECT_FALSE(connection_info(runtime, bad)) << bad.ip << ":" << bad.port;
  }
}

// The layer as the HTTP client's connection hook, over real loopback connections.
struct Keep : desktop_http::Handler {
  desktop_http::Head head;
  std::string body;
  desktop_http::Step on_head(const desktop_http::Head& h) override {
    head = h;
    return desktop_http::Step::proceed;
  }
  desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
    body.append(chunk.begin(), chunk.end());
    return desktop_http::Step::proceed;
  }
};

desktop_http::Request show_request(std::uint16_t port = 11435) {
  desktop_http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/show";
  r.headers.emplace_back("Content-Type", core::SecretString("application/json"));
  const std::string body = R"({"model":"qwen2.5:14b-instruct"})";
  r.body = core::SecretBytes(body.begin(), body.end());
  r.use_proxy = false;
  r.time_limit = std::chrono::seconds(20);
  return r;
}

TEST(OwnedConnection, TheHttpClientSendsOnlyOverTheProvenConnection) {
  using connector::OwnedConnectionLayer;
  const OwnedConnectionLayer::Spawn on_thread = [](std::function<void()> job) {
    std::thread(std::move(job)).detach();
  };
  RuntimeWorld w;
  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  const OwnershipGuard guard = *runtime->guard();
  auto client = desktop_http::Client::create();
  ASSERT_TRUE(client) << client.error();

  int gate_runs = 0;
  auto layer = OwnedConnectionLayer::with_gate(guard, [&]() -> core::Status {
    ++gate_runs;
    return {};
  });
  desktop_http::Request request = show_request();
  layer.install(request, on_thread);
  Keep reader;
  const desktop_http::Result sent = (*client)->perform(request, reader);
  ASSERT_EQ(sent.outcome, desktop_http::Outcome::complete) << sent.error;
  EXPECT_EQ(reader.head.status, 200);
  EXPECT_NE(reader.body.find("\"capabilities\""), std::string::npos);
  EXPECT_EQ(gate_runs, 1);
  EXPECT_TRUE(layer.recheck_delivery(reader.head));

  // The response is tied to that connection: another local port, or no addresses, fail.
  desktop_http::Head moved = reader.head;
  moved.local->port += 1;
  EXPECT_EQ(layer.recheck_delivery(moved).error(), kIdentity);
  moved = reader.head;
  moved.peer.reset();
  EXPECT_EQ(layer.recheck_delivery(moved).error(), kIdentity);

  // A second send through the same layer: refused before the request is written.
  Keep again;
  const desktop_http::Result second = (*client)->perform(request, again);
  EXPECT_EQ(second.outcome, desktop_http::Outcome::failed_to_send);
  EXPECT_TRUE(second.refused);
  EXPECT_EQ(second.error, kIdentity);
  EXPECT_EQ(again.head.status, 0);
  EXPECT_EQ(gate_runs, 1);

  // A gate that refuses: its own sentence ends the exchange.
  auto refusing = OwnedConnectionLayer::with_gate(
      guard, []() -> core::Status { return core::fail("Reviewed request changed."); });
  desktop_http::Request gated = show_request();
  refusing.install(gated, on_thread);
  Keep none;
  const desktop_http::Result stopped = (*client)->perform(gated, none);
  EXPECT_TRUE(stopped.refused);
  EXPECT_EQ(stopped.error, "Reviewed request changed.");
  EXPECT_EQ(none.head.status, 0);

  // A listener on another loopback port is not the runtime: the proof fails.
  core::UniqueFd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(other.get(), 4), 0);
  socklen_t size = sizeof a;
  ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&a), &size);
  auto elsewhere = OwnedConnectionLayer::with_gate(guard, {});
  desktop_http::Request stray = show_request(ntohs(a.sin_port));
  elsewhere.install(stray, on_thread);
  Keep unanswered;
  const desktop_http::Result refused = (*client)->perform(stray, unanswered);
  EXPECT_TRUE(refused.refused);
  EXPECT_EQ(refused.error, kIdentity);

  // Once the runtime is disabled, the delivered head no longer passes.
  runtime->disable();
  EXPECT_EQ(layer.recheck_delivery(reader.head).error(), kIdentity);
}

// ---- What a crash leaves behind ----------------------------------------------------------

TEST(RuntimeRecord, WrittenAndReadStrictly) {
  const platform::Record record{.pid = 4242, .start_time = 987654321, .device = 2049, .inode = 77};
  const std::string text = platform::record_text(record);
  EXPECT_EQ(text, R"({"pid":4242,"start_time":987654321,"executable":{"device":2049,"inode":77}})");
  EXPECT_EQ(platform::read_record(text), record);
  for (const char* bad : {
           R"({"pid":4242,"start_time":1,"executable":{"device":1,"inode":2},"x":1})",
           R"({"pid":4242,"start_time":1,"executable":{"device":1}})",
           R"({"pid":0,"start_time":1,"executable":{"device":1,"inode":2}})",
           R"({"pid":-1,"start_time":1,"executable":{"device":1,"inode":2}})",
           R"({"pid":"4242","start_time":1,"executable":{"device":1,"inode":2}})",
           R"({"pid":4242,"start_time":1.5,"executable":{"device":1,"inode":2}})",
           R"({"pid":4294967295,"start_time":1,"executable":{"device":1,"inode":2}})",
           R"({"pid":4242,"start_time":1,"executable":{"device":1,"inode":2})",
       })
    EXPECT_FALSE(platform::read_record(bad)) << bad;
}

// Whether the process is running (a zombie waiting for its reaper is not).
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
         stat[close + 2] != 'X';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 300 && running(pid); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return !running(pid);
}

// The processes of a group, its leader first.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == group && running(pid)) out.push_back(pid);
  }
  std::ranges::sort(out, [group](pid_t a, pid_t b) { return (a == group) > (b == group); });
  return out;
}

std::optional<platform::Record> record_in(const fs::path& folder) {
  std::ifstream in(folder / platform::kRecordName);
  return platform::read_record(std::string((std::istreambuf_iterator<char>(in)), {}));
}

bool port_free() {
  core::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(platform::kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int on = 1;
  ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  return ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// An application that owns the runtime (tests/support/runtime_owner.cpp), started on the
// world's runtime folder and ready once its runtime is; killed with SIGKILL as a crash would.
class Owner {
 public:
  explicit Owner(const RuntimeWorld& w) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string folder = w.runtime_folder().string();
    const char* argv[] = {QUILLSPAN_RUNTIME_OWNER,
                          folder.c_str(),
                          w.pins.executable.c_str(),
                          w.pins.executable_digest.c_str(),
                          w.pins.manifest_digest.c_str(),
                          w.pins.registry_host.c_str(),
                          nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    core::UniqueFd read_end(out[0]);
    std::string said;
    char c = 0;
    pollfd ready{read_end.get(), POLLIN, 0};
    while (pid_ > 0 && said != "ready" && ::poll(&ready, 1, 20'000) == 1 &&
           ::read(read_end.get(), &c, 1) == 1)
      if (c != '\n') said.push_back(c);
    ready_ = said == "ready";
  }
  ~Owner() { crash(); }
  bool ready() const { return ready_; }
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// SIGKILL of the application: the runtime goes with it at once, and the next start removes the
// private folder it left and starts normally.
TEST(OwnedRuntimeCrash, TheRuntimeEndsWithTheApplication) {
  RuntimeWorld w;
  Owner owner(w);
  ASSERT_TRUE(owner.ready());
  const auto left = w.private_folders();
  ASSERT_EQ(left.size(), 1u);
  const auto record = record_in(left[0]);
  ASSERT_TRUE(record);
  const pid_t pid = static_cast<pid_t>(record->pid);
  EXPECT_EQ(runtime_pid(left[0]), pid);
  struct stat exe {};
  ASSERT_EQ(::stat(w.pins.executable.c_str(), &exe), 0);
  EXPECT_EQ(record->device, exe.st_dev);
  EXPECT_EQ(record->inode, exe.st_ino);

  owner.crash();
  EXPECT_TRUE(ends_soon(pid));
  EXPECT_TRUE(fs::exists(left[0]));  // the folder waits for the next start

  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  const auto now = w.private_folders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], left[0]);
}

// A process the runtime started of its own does not inherit the parent-death signal: here one
// that keeps the runtime's listening socket, so the port stays taken after the crash. The next
// start finds it through the record (the recorded group, the pinned executable, the folder's
// model store in its environment), ends it and starts normally.
TEST(OwnedRuntimeCrash, WhatOutlivesTheCrashIsEndedByTheNextStart) {
  RuntimeWorld w("hold");
  Owner owner(w);
  ASSERT_TRUE(owner.ready());
  const auto record = record_in(w.private_folders().at(0));
  ASSERT_TRUE(record);
  const pid_t leader = static_cast<pid_t>(record->pid);
  const auto members = group_members(leader);
  ASSERT_EQ(members.size(), 2u);
  const pid_t helper = members[1];

  owner.crash();
  EXPECT_TRUE(ends_soon(leader));
  EXPECT_TRUE(running(helper));
  EXPECT_FALSE(port_free());

  auto runtime = w.start();
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_FALSE(running(helper));
  EXPECT_EQ(w.private_folders().size(), 1u);
}

// A stranger on the port (the same program, started by someone else) is never ended, even when
// a folder left behind holds a record naming its pid: its start time is not the recorded one. The
// start reports the port as today; the folder, which is ours, goes.
TEST(OwnedRuntimeCrash, AStrangerOnThePortIsLeftAlone) {
  RuntimeWorld w;
  test_support::TempDir elsewhere;
  const std::string host = "OLLAMA_HOST=127.0.0.1:11435";
  const std::string store = "OLLAMA_MODELS=" + (fs::path(elsewhere.path()) / "models").string();
  const char* argv[] = {w.pins.executable.c_str(), "serve", nullptr};
  const char* envp[] = {host.c_str(), store.c_str(), nullptr};
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t stranger = -1;
  ASSERT_EQ(posix_spawn(&stranger, argv[0], nullptr, &attributes, const_cast<char**>(argv),
                        const_cast<char**>(envp)),
            0);
  posix_spawnattr_destroy(&attributes);
  for (int i = 0; i < 500 && port_free(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(port_free());

  const auto process = platform::open_process(static_cast<std::uint32_t>(stranger));
  ASSERT_TRUE(process);
  const auto facts = platform::process_facts(*process);
  ASSERT_TRUE(facts);
  const fs::path left = w.runtime_folder() / "ollama-6d1f0a4e-3c2b-4a59-8e7d-1b2c3d4e5f60";
  fs::create_directories(left);
  ::chmod(left.c_str(), 0700);
  test_support::write_file((left / platform::kRecordName).string(),
                           platform::record_text({.pid = static_cast<std::uint32_t>(stranger),
                                                  .start_time = facts->start_time + 1,
                                                  .device = facts->device,
                                                  .inode = facts->inode}),
                           0600);

  EXPECT_EQ(w.start().error(), platform::kPortTaken);
  EXPECT_TRUE(running(stranger));
  EXPECT_FALSE(fs::exists(left));
  ::kill(stranger, SIGKILL);
  int status = 0;
  ::waitpid(stranger, &status, 0);
}

// A process of this user leading a process group of its own, as a runtime (or something that
// only looks like one) left behind by a crash would; ended and reaped when dropped.
class Leftover {
 public:
  Leftover(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, args[0], nullptr, &attributes, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  Leftover(Leftover&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Leftover& operator=(Leftover&&) = delete;
  ~Leftover() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  // What a record of this process says: its pid, start time and executable, as they are now.
  platform::Record record() const {
    const auto process = platform::open_process(static_cast<std::uint32_t>(pid_));
    const auto facts = process ? platform::process_facts(*process) : std::nullopt;
    if (!facts) return {};
    return {.pid = static_cast<std::uint32_t>(pid_),
            .start_time = facts->start_time,
            .device = facts->device,
            .inode = facts->inode};
  }

 private:
  pid_t pid_ = -1;
};

// A private folder as a start makes it (mode 0700 unless told), under the runtime folder.
fs::path leftover_folder(const RuntimeWorld& w, mode_t mode = 0700) {
  const fs::path folder = w.runtime_folder() / ("ollama-" + core::new_uuid_v4());
  fs::create_directories(folder);
  ::chmod(folder.c_str(), mode);
  return folder;
}

// The stand-in runtime as the world's runtime, with `store` as its model store, listening on a
// port of its own choosing so a start can still take 11435.
Leftover runtime_with_store(const RuntimeWorld& w, const fs::path& store) {
  return Leftover({w.pins.executable, "serve"},
                  {"OLLAMA_HOST=127.0.0.1:0", "OLLAMA_MODELS=" + store.string()});
}

// The clean-up, given 20 s to return; `unblock` is run if it has not, so a clean-up stuck in an
// open can end and the test report it.
std::optional<platform::Leftovers> clean_up(const RuntimeWorld& w,
                                            const std::function<void()>& unblock = {}) {
  auto done = std::async(std::launch::async, [&] {
    return platform::remove_leftovers(w.runtime_folder(), w.pins.executable);
  });
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
  if (unblock) unblock();
  return std::nullopt;
}

// A record that is not a regular file of ours, or a folder that is not a real 0700 folder of
// ours, is never waited on, read or acted on: the clean-up and then a start return, and the
// folder stays for the user to look at, with the runtime its record names still running. The
// last case is the control: the same record, trusted, ends that runtime and the folder goes.
TEST(OwnedRuntimeCrash, ALeftoverThatIsNotPlainlyOursIsLeftAlone) {
  using Arrange = std::function<void(const fs::path& folder, const std::string& record)>;
  struct Case {
    const char* name;
    Arrange arrange;  // puts the record naming the runtime into the folder
    mode_t folder_mode = 0700;
    bool linked = false;      // the leftover is a link to the folder
    bool needs_root = false;  // arranging it needs to give a file away
    bool trusted = false;
  };
  const auto file = [](mode_t mode) -> Arrange {
    return [mode](const fs::path& folder, const std::string& record) {
      test_support::write_file((folder / platform::kRecordName).string(), record, mode);
    };
  };
  const Case cases[] = {
      {"a FIFO",
       [](const fs::path& folder, const std::string&) {
         ASSERT_EQ(::mkfifo((folder / platform::kRecordName).c_str(), 0600), 0);
       }},
      {"a link to a FIFO",
       [](const fs::path& folder, const std::string&) {
         ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
         fs::create_symlink("pipe", folder / platform::kRecordName);
       }},
      {"a link to the record",
       [](const fs::path& folder, const std::string& record) {
         test_support::write_file((folder / "record").string(), record, 0600);
         fs::create_symlink("record", folder / platform::kRecordName);
       }},
      {"a directory",
       [](const fs::path& folder, const std::string&) {
         fs::create_directory(folder / platform::kRecordName);
       }},
      {"a record writable by the group", file(0620)},
      {"a record writable by others", file(0602)},
      {"a record of another user",
       [](const fs::path& folder, const std::string& record) {
         const fs::path path = folder / platform::kRecordName;
         test_support::write_file(path.string(), record, 0600);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       0700, false, true},
      {"a folder readable by the group", file(0600), 0750},
      {"a folder writable by others", file(0600), 0703},
      {"a link to a folder", file(0600), 0700, true},
      {"a record of ours in a folder of ours", file(0600), 0700, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a file away
    RuntimeWorld w;
    fs::path folder = leftover_folder(w, c.folder_mode);
    fs::path leftover = folder;
    if (c.linked) {
      folder = w.root / folder.filename();
      fs::rename(leftover, folder);
      fs::create_directory_symlink(folder, leftover);
    }
    Leftover runtime = runtime_with_store(w, leftover / "models");
    ASSERT_GT(runtime.pid(), 0);
    const platform::Record record = runtime.record();
    ASSERT_NE(record.pid, 0u);
    c.arrange(folder, platform::record_text(record));
    ASSERT_FALSE(HasFatalFailure());

    const auto done = clean_up(w, [&] {  // a writer lets a reader stuck in its open go on
      for (const char* name : {"pipe", "runtime.json"})
        core::UniqueFd writer(::open((folder / name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    });
    EXPECT_TRUE(done) << "the clean-up waited on the record";
    if (!done) continue;
    EXPECT_EQ(done->ended, c.trusted ? 1u : 0u);
    EXPECT_EQ(done->removed, c.trusted ? 1u : 0u);
    EXPECT_EQ(fs::exists(fs::symlink_status(leftover)), !c.trusted);
    EXPECT_EQ(fs::exists(fs::symlink_status(folder / platform::kRecordName)), !c.trusted);
    EXPECT_EQ(running(runtime.pid()), !c.trusted);

    auto started = std::async(std::launch::async, [&] { return w.start(); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto started_runtime = started.get();
    EXPECT_TRUE(started_runtime) << started_runtime.error();
    EXPECT_EQ(fs::exists(fs::symlink_status(leftover)), !c.trusted);
    EXPECT_EQ(running(runtime.pid()), !c.trusted);
  }
}

// A folder or link put in a checked folder's place after the checks is not what was checked: it
// stays, with what it holds, every time, while the checked folder is emptied wherever it went.
// The last case is the control: unswapped, the folder goes with all it holds.
TEST(OwnedRuntimeCrash, OnlyTheCheckedFolderIsRemoved) {
  enum class Swap { folder, link, none };
  struct Case {
    const char* name;
    Swap swap;
  };
  const Case cases[] = {{"a folder swapped in", Swap::folder},
                        {"a link to a folder swapped in", Swap::link},
                        {"nothing swapped", Swap::none}};
  RuntimeWorld w;
  test_support::TempDir elsewhere;
  const fs::path outside = fs::path(elsewhere.path()) / "outside";
  constexpr int kRuns = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int as_expected = 0;
    for (int run = 0; run < kRuns; ++run) {
      const fs::path folder = leftover_folder(w);
      fs::create_directories(folder / "models" / "blobs");
      test_support::write_file((folder / "models" / "blobs" / "blob").string(), "checked");
      fs::create_directories(outside);
      test_support::write_file((outside / "keep").string(), "not checked");
      const fs::path moved = w.root / ("moved-" + std::to_string(run));
      platform::Leftovers done;
      {
        platform::ScopedBeforeLeftoverRemoval between([&](const fs::path& checked) {
          if (checked != folder || c.swap == Swap::none) return;
          fs::rename(folder, moved);
          if (c.swap == Swap::folder) {
            // Not a folder a start makes (0755), so only a removal by path could take it.
            fs::create_directory(folder);
            ::chmod(folder.c_str(), 0755);
            test_support::write_file((folder / "keep").string(), "not checked");
          } else {
            fs::create_directory_symlink(outside, folder);
          }
        });
        done = platform::remove_leftovers(w.runtime_folder(), w.pins.executable);
      }
      EXPECT_EQ(done.removed, c.swap == Swap::none ? 1u : 0u);
      switch (c.swap) {
        case Swap::folder:
          as_expected += test_support::read_file((folder / "keep").string()) == "not checked";
          // What was checked went, through its descriptor, wherever it had been moved.
          EXPECT_TRUE(fs::is_empty(moved));
          break;
        case Swap::link:
          as_expected += fs::is_symlink(folder) &&
                         test_support::read_file((outside / "keep").string()) == "not checked";
          EXPECT_TRUE(fs::is_empty(moved));
          break;
        case Swap::none:
          as_expected += !fs::exists(fs::symlink_status(folder));
          break;
      }
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      fs::remove_all(moved, ignored);
      fs::remove_all(outside, ignored);
    }
    EXPECT_EQ(as_expected, kRuns);
  }
}

// A record that names a process of this user which is not the runtime it recorded: the process
// is left running, whatever else of the record is true (the folder, which is ours, goes). The
// last case is the control: the runtime itself, with this folder's model store, is ended.
TEST(OwnedRuntimeCrash, ARecordNamingAnotherProcessEndsNothing) {
  struct Case {
    const char* name;
    // The process the record names, for a world and its leftover folder.
    std::function<Leftover(const RuntimeWorld&, const fs::path& folder)> start;
    std::uint64_t start_shift = 0;  // added to the recorded start time
    bool ended = false;
  };
  const auto store = [](const fs::path& folder) {
    return "OLLAMA_MODELS=" + (folder / "models").string();
  };
  const Case cases[] = {
      {"another program with this folder's store",
       [&](const RuntimeWorld&, const fs::path& folder) {
         return Leftover({"/bin/sleep", "30"}, {store(folder)});
       }},
      {"a copy of the runtime with this folder's store",
       [&](const RuntimeWorld& w, const fs::path& folder) {
         const fs::path copy = w.root / "copy" / "ollama";
         fs::create_directories(copy.parent_path());
         fs::copy_file(w.pins.executable, copy);
         ::chmod(copy.c_str(), 0755);
         return Leftover({copy.string(), "serve"}, {"OLLAMA_HOST=127.0.0.1:0", store(folder)});
       }},
      {"the runtime with another folder's store",
       [](const RuntimeWorld& w, const fs::path&) {
         return runtime_with_store(w, w.root / "elsewhere" / "models");
       }},
      {"the runtime without a store",
       [](const RuntimeWorld& w, const fs::path&) {
         return Leftover({w.pins.executable, "serve"}, {"OLLAMA_HOST=127.0.0.1:0"});
       }},
      {"the runtime with this folder's store, started later than recorded",
       [](const RuntimeWorld& w, const fs::path& folder) {
         return runtime_with_store(w, folder / "models");
       },
       1},
      {"the runtime with this folder's store",
       [](const RuntimeWorld& w, const fs::path& folder) {
         return runtime_with_store(w, folder / "models");
       },
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeWorld w;
    const fs::path folder = leftover_folder(w);
    Leftover process = c.start(w, folder);
    ASSERT_GT(process.pid(), 0);
    platform::Record record = process.record();
    ASSERT_NE(record.pid, 0u);
    record.start_time -= c.start_shift;
    test_support::write_file((folder / platform::kRecordName).string(),
                             platform::record_text(record), 0600);

    const auto done = clean_up(w);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ended, c.ended ? 1u : 0u);
    EXPECT_EQ(running(process.pid()), !c.ended);
    EXPECT_EQ(done->removed, 1u);
    EXPECT_FALSE(fs::exists(folder));
  }
}

}  // namespace
}  // namespace terminal_provider::local_runtime
