#include "terminal/host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support.h"

namespace {

using terminal::Binding;
using terminal::session::Host;
using terminal::session::Session;
using terminal::test::eventually;
using terminal::test::FakeSystem;
using terminal::test::Renderer;
using terminal::test::sh;

constexpr const char* kCapacity =
    "Terminal session capacity reached. Close a session or restart the app.";
constexpr const char* kIdentity = "Terminal identity was already started; register a new session.";
constexpr const char* kOwnership = "Terminal session ownership is unavailable.";

class HostTest : public ::testing::Test {
 protected:
  Binding binding(const std::string& id, const std::string& workspace = "workspace-1",
                  const std::string& origin = "https://svc.example") const {
    return Binding{origin, "tenant-1", workspace, "owner-1", "device-1", id, generation->load()};
  }
  std::string next_id() { return "session-" + std::to_string(++counter_); }

  core::Result<std::shared_ptr<Session>> start(
      Host& host, const Binding& b, platform::pty::Command command = sh("exec sleep 1000"),
      std::optional<terminal::remote::ConfigLease> lease = std::nullopt, bool remote = false) {
    return host.start_with_config(b, generation, 80, 24, std::move(command), std::move(lease),
                                  remote);
  }

  static bool closed(Session& s) {
    return s.diagnostics().state == "closed" && s.threads_finished();
  }

  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  int counter_ = 0;
};

TEST_F(HostTest, DimensionsAreCheckedBeforeAnythingElse) {
  FakeSystem system;
  system.fail_open = true;  // any start that passes the size check stops at the terminal
  Host host({.pty = &system});
  struct Case {
    std::uint16_t cols, rows;
    const char* error;
  } cases[] = {
      {500, 300, "Unable to open local PTY."},
      {10, 4, "Unable to open local PTY."},
      {9, 24, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
      {501, 24, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
      {80, 3, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
      {80, 301, "Terminal dimensions must be 10–500 columns and 4–300 rows."},
  };
  for (const auto& c : cases) {
    auto s = host.start_with_config(binding(next_id()), generation, c.cols, c.rows, sh("true"),
                                    std::nullopt, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error) << c.cols << "x" << c.rows;
  }
}

TEST_F(HostTest, CapacityOfSixteenAndCloseFreesASlot) {
  Host host;
  std::vector<std::pair<Binding, std::shared_ptr<Session>>> started;
  for (int i = 0; i < 16; ++i) {
    const auto b = binding(next_id());
    auto s = start(host, b);
    ASSERT_TRUE(s) << s.error();
    started.emplace_back(b, *s);
  }
  auto extra = start(host, binding(next_id()));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), kCapacity);
  EXPECT_EQ(host.limits(), (std::pair<std::uint32_t, std::size_t>{16, 16}));

  Renderer renderer;
  auto& [b, session] = started.front();
  auto attachment = session->attach(false, renderer.sink());
  ASSERT_TRUE(attachment);
  ASSERT_TRUE(host.close(b, attachment->id));
  EXPECT_EQ(host.limits().second, 15u);
  EXPECT_TRUE(start(host, binding(next_id())));
}

TEST_F(HostTest, AProcessStartsAtMostOneThousandTwentyFourSessions) {
  FakeSystem system;
  Host host({.pty = &system});
  ASSERT_TRUE(host.configure(50));
  std::size_t total = 0;
  std::vector<std::shared_ptr<Session>> batch;
  for (;;) {
    auto s = start(host, binding(next_id()));
    if (s) {
      ++total;
      batch.push_back(*s);
      ASSERT_LE(total, 1024u);
      continue;
    }
    ASSERT_EQ(s.error(), kCapacity);
    if (total == 1024) break;
    // Free the slots: an account change stops every session; the next start purges them.
    ASSERT_EQ(batch.size(), 50u) << "capacity before the lifetime cap comes from the limit";
    generation->fetch_add(1);
    for (auto& session : batch) ASSERT_TRUE(eventually([&] { return closed(*session); }));
    batch.clear();
  }
  generation->fetch_add(1);
  for (auto& session : batch) ASSERT_TRUE(eventually([&] { return closed(*session); }));
  auto after = start(host, binding(next_id()));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), kCapacity) << "the lifetime cap holds with every slot free";
  EXPECT_EQ(host.limits().second, 0u);
}

TEST_F(HostTest, ASessionIdStartsOnce) {
  Host host;
  const auto b = binding(next_id());
  auto first = start(host, b);
  ASSERT_TRUE(first);
  auto again = start(host, b);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kIdentity);
  Renderer renderer;
  auto a = (*first)->attach(false, renderer.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(host.close(b, a->id));
  auto after_close = start(host, b);
  ASSERT_FALSE(after_close);
  EXPECT_EQ(after_close.error(), kIdentity);
}

TEST_F(HostTest, ConfigureTheLimit) {
  FakeSystem system;
  Host host({.pty = &system});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start(host, binding(next_id())));
  struct Case {
    std::uint32_t limit;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, "Terminal session limit must be 1–50."},
      {51, "Terminal session limit must be 1–50."},
      {2, "Close sessions before lowering the terminal limit."},
      {3, nullptr},
      {50, nullptr},
      {1, "Close sessions before lowering the terminal limit."},
  };
  for (const auto& c : cases) {
    auto r = host.configure(c.limit);
    if (c.error) {
      ASSERT_FALSE(r) << c.limit;
      EXPECT_EQ(r.error(), c.error) << c.limit;
    } else {
      EXPECT_TRUE(r) << c.limit;
      EXPECT_EQ(host.limits(), (std::pair<std::uint32_t, std::size_t>{c.limit, 3}));
    }
  }
}

TEST_F(HostTest, GetAndResolveRequireTheBindingAndTheCurrentAccount) {
  FakeSystem system;
  Host host({.pty = &system});
  const auto b = binding(next_id());
  ASSERT_TRUE(start(host, b));
  const terminal::session::SessionReference ref{
      b.origin, {b.tenant_id, b.workspace_id}, b.device_id, b.session_id};

  auto with = [&](auto change) {
    Binding copy = b;
    change(copy);
    return copy;
  };
  struct GetCase {
    const char* name;
    Binding binding;
    bool ok;
  } gets[] = {
      {"same", b, true},
      {"other generation", with([](Binding& x) { x.generation = 1; }), false},
      {"other owner", with([](Binding& x) { x.owner_id = "owner-2"; }), false},
      {"other device", with([](Binding& x) { x.device_id = "device-2"; }), false},
      {"unknown session", with([](Binding& x) { x.session_id = "nope"; }), false},
  };
  for (const auto& c : gets) {
    auto r = host.get(c.binding);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), kOwnership) << c.name;
    }
  }
  auto ref_with = [&](auto change) {
    auto copy = ref;
    change(copy);
    return copy;
  };
  using Ref = terminal::session::SessionReference;
  struct ResolveCase {
    const char* name;
    Ref reference;
    std::uint64_t generation;
    bool ok;
  } resolves[] = {
      {"same", ref, 0, true},
      {"other generation", ref, 1, false},
      {"other origin", ref_with([](Ref& r) { r.origin = "https://other.example"; }), 0, false},
      {"other tenant", ref_with([](Ref& r) { r.scope.tenant_id = "t2"; }), 0, false},
      {"other workspace", ref_with([](Ref& r) { r.scope.workspace_id = "w2"; }), 0, false},
      {"other device", ref_with([](Ref& r) { r.device_id = "d2"; }), 0, false},
  };
  for (const auto& c : resolves) {
    auto r = host.resolve(c.reference, c.generation);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
  }
  generation->fetch_add(1);
  EXPECT_EQ(host.get(b).error(), kOwnership) << "the account moved on";
  EXPECT_FALSE(host.resolve(ref, 0));
}

TEST_F(HostTest, CloseRefusesReadOnlyAndStaleAttachments) {
  Host host;
  const auto b = binding(next_id());
  auto session = start(host, b);
  ASSERT_TRUE(session);
  Renderer viewer, writer;
  auto read_only = (*session)->attach(true, viewer.sink());
  ASSERT_TRUE(read_only);
  auto r = host.close(b, read_only->id);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Terminal attachment is read-only.");
  EXPECT_EQ(host.close(b, "stale").error(), "Stale terminal attachment.");
  EXPECT_EQ((*session)->diagnostics().state, "running");
  EXPECT_EQ(host.limits().second, 1u);

  auto writable = (*session)->attach(false, writer.sink());
  ASSERT_TRUE(writable);
  EXPECT_EQ(host.close(b, read_only->id).error(), "Stale terminal attachment.")
      << "the read-only attachment was replaced";
  ASSERT_TRUE(host.close(b, writable->id));
  EXPECT_EQ(host.limits().second, 0u);
  EXPECT_EQ((*session)->diagnostics().state, "closed");
  ASSERT_TRUE(writer.last_state());
  EXPECT_EQ(writer.last_state()->state, "closed") << "the renderer hears of the close";
  EXPECT_EQ(host.get(b).error(), kOwnership);
}

std::vector<std::pair<std::string, std::string>> shell_env() {
  auto env = terminal::test::test_env();
  env.emplace_back("PS1", "$ ");
  return env;
}

TEST_F(HostTest, CloseKillsTheChildsGroupAndTheForegroundJob) {
  // Both programs ignore SIGHUP, so only the host's SIGKILL can end them.
  struct Case {
    const char* name;
    platform::pty::Command command;
    std::string input;  // typed once the shell is ready
  } cases[] = {
      {"background process in the child's group",
       sh("trap '' HUP; sleep 1000 & echo pid:$!:; wait"), ""},
      {"foreground job in its own group",
       {.program = "/bin/sh", .args = {"-i"}, .env = shell_env(), .cwd = "/"},
       "trap '' HUP; /bin/sh -c 'echo pid:$$:; exec sleep 1000'\n"},
  };
  for (const auto& c : cases) {
    Host host;
    const auto b = binding(next_id());
    auto session = start(host, b, c.command);
    ASSERT_TRUE(session) << c.name;
    Renderer renderer;
    auto a = (*session)->attach(false, renderer.sink());
    ASSERT_TRUE(a);
    if (!c.input.empty()) {
      ASSERT_TRUE(renderer.wait_ready(**session, a->id)) << c.name;
      ASSERT_TRUE((*session)->write(a->id, terminal::test::bytes(c.input)));
    }
    ASSERT_TRUE(renderer.wait_for(**session, a->id, "pid:")) << c.name;
    std::smatch m;
    ASSERT_TRUE(eventually([&] {
      (void)renderer.ack_new(**session, a->id);
      return std::regex_search(renderer.text(), m, std::regex("pid:([0-9]+):"));
    })) << c.name;
    const pid_t job = std::stoi(m[1]);
    const pid_t shell = static_cast<pid_t>((*session)->pid());
    ASSERT_TRUE(terminal::test::alive(job)) << c.name;
    ASSERT_TRUE(host.close(b, a->id)) << c.name;
    EXPECT_TRUE(eventually([&] { return !terminal::test::alive(job); })) << c.name;
    EXPECT_FALSE(terminal::test::alive(shell)) << c.name;
    const auto d = (*session)->diagnostics();
    EXPECT_EQ(d.state, "closed") << c.name;
    EXPECT_EQ(d.exit_signal, "SIGKILL") << c.name;
    EXPECT_EQ(d.exit_code, 137u) << c.name;
  }
}

TEST_F(HostTest, AnExitedSessionStaysListedUntilClosed) {
  Host host;
  const auto b = binding(next_id());
  auto session = start(host, b, sh("echo bye; exit 3"));
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] {
    const auto d = (*session)->diagnostics();
    return d.state == "exited" && d.reader_done;
  }));
  const auto d = (*session)->diagnostics();
  EXPECT_EQ(d.exit_code, 3u);
  EXPECT_EQ(d.exit_signal, std::nullopt);
  EXPECT_EQ(d.error, std::nullopt);

  // The next start purges only closed sessions: the exited one keeps its slot.
  ASSERT_TRUE(start(host, binding(next_id())));
  EXPECT_EQ(host.limits().second, 2u);
  const auto listed = host.scoped_diagnostics(b.origin, b.tenant_id, b.workspace_id, 0);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].first, b.session_id);
  EXPECT_EQ(listed[0].second.state, "exited");

  Renderer renderer;
  auto a = (*session)->attach(false, renderer.sink());
  ASSERT_TRUE(a);
  EXPECT_NE(a->snapshot.text.find("bye"), std::string::npos);
  ASSERT_TRUE(host.close(b, a->id));
  EXPECT_EQ((*session)->diagnostics().state, "closed");
  EXPECT_EQ(host.limits().second, 1u);
}

TEST_F(HostTest, AnAccountChangeStopsEverySessionAndTheyArePurged) {
  Host host;
  std::vector<std::shared_ptr<Session>> sessions;
  for (int i = 0; i < 3; ++i) {
    auto s = start(host, binding(next_id()));
    ASSERT_TRUE(s);
    sessions.push_back(*s);
  }
  auto exited = start(host, binding(next_id()), sh("exit 0"));
  ASSERT_TRUE(exited);
  ASSERT_TRUE(eventually([&] { return (*exited)->diagnostics().state == "exited"; }));
  sessions.push_back(*exited);
  std::vector<pid_t> pids;
  for (auto& s : sessions) pids.push_back(static_cast<pid_t>(s->pid()));

  generation->fetch_add(1);  // no call on any session

  for (auto& s : sessions) {
    EXPECT_TRUE(eventually([&] { return closed(*s); })) << s->binding().session_id;
    EXPECT_FALSE(s->current());
  }
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return !terminal::test::alive(pid); }));
  EXPECT_EQ(host.get(sessions[0]->binding()).error(), kOwnership);
  EXPECT_TRUE(host.scoped_diagnostics("https://svc.example", "tenant-1", "workspace-1", 1).empty());
  EXPECT_EQ(host.limits().second, 4u) << "stopped sessions stay until the next start";
  ASSERT_TRUE(start(host, binding(next_id())));
  EXPECT_EQ(host.limits().second, 1u)
      << "every stopped session, the exited one included, is purged";
}

TEST_F(HostTest, CloseAllStopsEverythingOnce) {
  Host host;
  host.close_all();  // empty: returns at once
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<Binding> bindings;
  for (int i = 0; i < 3; ++i) {
    bindings.push_back(binding(next_id()));
    auto s = start(host, bindings.back());
    ASSERT_TRUE(s);
    sessions.push_back(*s);
  }
  host.close_all();
  EXPECT_EQ(host.limits().second, 0u);
  for (auto& s : sessions) {
    EXPECT_TRUE(s->threads_finished());
    EXPECT_EQ(s->diagnostics().state, "closed");
  }
  host.close_all();
  auto again = start(host, bindings[0]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kIdentity) << "started ids survive close_all";
}

TEST_F(HostTest, FailedStartsReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void(FakeSystem&)> setup;
    const char* failing_thread;  // nullptr: every thread starts
    const char* error;
    bool child_killed;
  } cases[] = {
      {"open", [](FakeSystem& s) { s.fail_open = true; }, nullptr, "Unable to open local PTY.",
       false},
      {"spawn", [](FakeSystem& s) { s.fail_spawn = true; }, nullptr, "Unable to start local shell.",
       false},
      {"pid", [](FakeSystem& s) { s.no_pid = true; }, nullptr, "Local shell PID unavailable.",
       false},
      {"reader", [](FakeSystem&) {}, "terminal-reader", "Unable to allocate terminal worker.",
       true},
      {"pty", [](FakeSystem&) {}, "terminal-pty", "Unable to allocate terminal worker.", true},
      {"writer", [](FakeSystem&) {}, "terminal-writer", "Unable to allocate terminal worker.",
       true},
      {"lifecycle", [](FakeSystem&) {}, "terminal-lifecycle",
       "Unable to allocate terminal lifecycle worker.", true},
  };
  for (const auto& c : cases) {
    FakeSystem system;
    c.setup(system);
    const char* failing = c.failing_thread;
    Host host({.pty = &system,
               .start_thread = [failing](const char* name,
                                         std::function<void()> body) -> core::Result<std::thread> {
                 if (failing && std::string_view(name) == failing) return core::fail("no thread");
                 return terminal::session::start_thread(name, std::move(body));
               }});
    char path[] = "/tmp/quillspan-lease-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const auto b = binding(next_id());
    auto s = start(host, b, sh("true"), terminal::remote::ConfigLease(path), true);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error(), c.error) << c.name;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.name << ": the lease was released";
    EXPECT_EQ(system.control->kills.load() > 0, c.child_killed) << c.name;
    EXPECT_EQ(host.limits().second, 0u) << c.name;
    // Nothing was registered: the id can still be started.
    system.fail_open = system.fail_spawn = system.no_pid = false;
    Host working({.pty = &system});
    EXPECT_TRUE(start(working, b)) << c.name;
  }
  Host native;
  auto missing = start(native, binding(next_id()),
                       {.program = "/nonexistent/shell", .args = {}, .env = {}, .cwd = "/"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unable to start local shell.");
}

TEST_F(HostTest, TheConfigLeaseLivesAsLongAsTheSession) {
  Host host;
  char path[] = "/tmp/quillspan-lease-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const auto b = binding(next_id());
  auto session = start(host, b, sh("exec sleep 1000"), terminal::remote::ConfigLease(path), true);
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->remote());
  Renderer renderer;
  auto a = (*session)->attach(false, renderer.sink());
  ASSERT_TRUE(a);
  ASSERT_TRUE(host.close(b, a->id));
  EXPECT_TRUE(std::filesystem::exists(path)) << "still held by our reference";
  session->reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(HostTest, ScopedDiagnosticsAreFilteredAndSortedById) {
  FakeSystem system;
  Host host({.pty = &system});
  for (const char* id : {"s-b", "s-c", "s-a"}) ASSERT_TRUE(start(host, binding(id)));
  ASSERT_TRUE(start(host, binding("s-other-workspace", "workspace-2")));
  ASSERT_TRUE(start(host, binding("s-other-origin", "workspace-1", "https://other.example")));
  const auto listed = host.scoped_diagnostics("https://svc.example", "tenant-1", "workspace-1", 0);
  std::vector<std::string> ids;
  for (const auto& [id, d] : listed) {
    ids.push_back(id);
    EXPECT_EQ(d.state, "running");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"s-a", "s-b", "s-c"}));
  EXPECT_TRUE(host.scoped_diagnostics("https://svc.example", "tenant-1", "workspace-1", 1).empty());
  generation->fetch_add(1);
  EXPECT_TRUE(host.scoped_diagnostics("https://svc.example", "tenant-1", "workspace-1", 0).empty());
}

TEST_F(HostTest, InvalidateLiveSelectionsReachesEverySession) {
  struct CountingLive : terminal::LiveHook {
    std::shared_ptr<std::atomic<int>> count;
    void accept(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) override {}
    void clear() override {}
    void invalidate() override { ++*count; }
    core::Result<std::string> capture(const Binding&, std::string_view, std::uint64_t,
                                      std::uint64_t) override {
      return core::fail("none");
    }
  };
  auto count = std::make_shared<std::atomic<int>>(0);
  FakeSystem system;
  Host host({.pty = &system, .live = [count] {
               auto live = std::make_unique<CountingLive>();
               live->count = count;
               return std::unique_ptr<terminal::LiveHook>(std::move(live));
             }});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(start(host, binding(next_id())));
  host.invalidate_live_selections();
  EXPECT_EQ(count->load(), 3);
}

}  // namespace
