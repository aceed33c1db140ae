#include "shell/dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <latch>
#include <thread>

#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "identity/terminal_proposal.h"
#include "shell/commands.h"
#include "shell/shared_runtime.h"
#include "terminal/host.h"
#include "terminal_ipc/authority.h"
#include "terminal_ipc/commands.h"

namespace shell {
namespace {

using namespace std::chrono_literals;

class FakeChannel final : public platform::Channel {
 public:
  explicit FakeChannel(std::uint64_t id) : id_(id) {}
  core::Status send(std::span<const std::uint8_t>) override { return {}; }
  bool alive() const override { return true; }
  std::uint64_t id() const override { return id_; }

 private:
  std::uint64_t id_;
};

class FakeInvocation final : public platform::IpcMessage {
 public:
  FakeInvocation(std::string command, std::string arguments, std::string label = "main")
      : command_(std::move(command)),
        arguments_(std::move(arguments)),
        window_(std::move(label)),
        label_(window_.label()) {}

  const std::string& command() const override { return command_; }
  const std::string& arguments() const override { return arguments_; }
  const platform::CallingWindow& window() const override { return window_; }
  const std::string& webview_label() const override { return label_; }
  const std::string& page_uri() const override { return uri_; }
  platform::ChannelRef channel(std::uint64_t id) const override {
    return id == 7 ? std::make_shared<FakeChannel>(7) : nullptr;
  }
  void reply_value(std::string json) override { answer(true, std::move(json)); }
  void reply_error(std::string sentence) override { answer(false, std::move(sentence)); }

  struct Reply {
    bool ok = false;
    std::string text;
    std::thread::id thread;
    int count = 0;
  };
  Reply wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return reply_.count > 0; });
    return reply_;
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return reply_.count > 0;
  }

 private:
  void answer(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    ++reply_.count;
    reply_.ok = ok;
    reply_.text = std::move(text);
    reply_.thread = std::this_thread::get_id();
    cv_.notify_all();
  }

  std::string command_;
  std::string arguments_;
  platform::CallingWindow window_;
  std::string label_;
  std::string uri_ = "quillspan://localhost/index.html";
  std::mutex mutex_;
  std::condition_variable cv_;
  Reply reply_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    services_ = std::make_shared<platform::ApplicationServices>();
    auto& services = services_;
    services->identifier = "diz.erodivedizoz.adadade";
    services->runtime = [this]() -> core::Runtime& { return runtime_.get(); };
    services->spawn = [this](std::function<void()> job) { runtime_.spawn(std::move(job)); };
    services->spawn_blocking = [this](std::function<void()> job) {
      runtime_.spawn_blocking(std::move(job));
    };
    services->spawn_network = [this](std::function<void(const core::CancelFlag&)> job) {
      runtime_.spawn_network(std::move(job));
    };
    handle_ = platform::ApplicationHandle(services);
    dispatcher_ = std::make_unique<Dispatcher>(handle_, command_table());
  }

  FakeInvocation::Reply call(const std::string& command, const std::string& args,
                             bool expect_handled = true, const std::string& window = "main") {
    auto invocation = std::make_shared<FakeInvocation>(command, args, window);
    EXPECT_EQ(dispatcher_->invoke(invocation), expect_handled) << command;
    if (!expect_handled) return {};
    return invocation->wait();
  }

  // Arguments that every reader of the command accepts.
  static Value valid_arguments(const CommandSpec& spec) {
    Value args = Value::object();
    for (const ArgSpec& a : spec.args) {
      switch (a.kind) {
        case ArgKind::string:
          args[std::string(a.key)] = "x";
          break;
        case ArgKind::boolean:
          args[std::string(a.key)] = true;
          break;
        case ArgKind::u64:
          args[std::string(a.key)] = 1;
          break;
        case ArgKind::bytes:
          args[std::string(a.key)] = Value::array({1, 2});
          break;
        case ArgKind::channel:
          args[std::string(a.key)] = "__CHANNEL__:7";
          break;
        case ArgKind::record:
          args[std::string(a.key)] = Value::object();
          break;
        default:
          break;
      }
    }
    return args;
  }

  SharedRuntime runtime_{core::RuntimeOptions{.workers = 4}};
  std::shared_ptr<platform::ApplicationServices> services_;
  platform::ApplicationHandle handle_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatcherTest, TheTableHoldsTheFiftyFiveCommandsInOrder) {
  const auto& table = dispatcher_->table();
  ASSERT_EQ(table.size(), 55u);
  EXPECT_EQ(table.front().name, "terminal_remote_profiles");
  EXPECT_EQ(table[7].name, "cancel_procedure_export");
  EXPECT_EQ(table.back().name, "terminal_audit_recover");
  std::size_t synchronous = 0;
  for (const CommandSpec& c : table) synchronous += c.synchronous ? 1 : 0;
  EXPECT_EQ(synchronous, 1u);
  EXPECT_TRUE(table[7].synchronous);
  // save_project_source reads its state object after the JSON arguments.
  const CommandSpec* save = dispatcher_->find("save_project_source");
  ASSERT_NE(save, nullptr);
  EXPECT_EQ(save->args.back().key, "state");
  EXPECT_EQ(save->args.back().kind, ArgKind::desktop_client);
}

TEST_F(DispatcherTest, EveryCommandRoutesAndAnswersThatItsBodyIsMissing) {
  for (const CommandSpec& spec : dispatcher_->table()) {
    const auto reply = call(std::string(spec.name), valid_arguments(spec).dump());
    EXPECT_FALSE(reply.ok) << spec.name;
    EXPECT_EQ(reply.text, "Command " + std::string(spec.name) + " is not available in this build.");
    EXPECT_EQ(reply.count, 1);
  }
}

TEST_F(DispatcherTest, NamesMatchExactly) {
  for (std::string name : {"Terminal_host", "terminal_host ", " terminal_host", "terminal-host",
                           "TERMINAL_HOST", "terminal_hos", "", "plugin:app|name"}) {
    call(name, "{}", false);
  }
}

TEST_F(DispatcherTest, AMissingRequiredKeyFailsBeforeTheBody) {
  std::atomic<int> ran{0};
  for (const CommandSpec& spec : dispatcher_->table()) {
    dispatcher_->set_body(spec.name, [&](CommandCall&) -> CommandResult {
      ++ran;
      return Value();
    });
    for (const ArgSpec& a : spec.args) {
      if (a.injected() || a.optional) continue;
      Value args = valid_arguments(spec);
      args.erase(std::string(a.key));
      const auto reply = call(std::string(spec.name), args.dump());
      EXPECT_FALSE(reply.ok);
      const std::string missing = "command " + std::string(spec.name) + " missing required key " +
                                  std::string(a.key);
      EXPECT_EQ(reply.text, spec.wrap_missing ? "invalid args `" + std::string(a.key) +
                                                    "` for command `" + std::string(spec.name) +
                                                    "`: " + missing
                                              : missing);
    }
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST_F(DispatcherTest, ArgumentsOfTheWrongKindGiveTheReaderMessage) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  const std::string scope = R"("scope":{"tenant_id":"t","workspace_id":"w"})";
  const Case cases[] = {
      {"terminal_host", R"({"origin":5,)" + scope + "}",
       "invalid args `origin` for command `terminal_host`: invalid type: integer `5`, expected a "
       "string"},
      {"terminal_host", R"({"origin":null,)" + scope + "}",
       "invalid args `origin` for command `terminal_host`: invalid type: null, expected a string"},
      {"terminal_host", R"({"origin":["a"],)" + scope + "}",
       "invalid args `origin` for command `terminal_host`: invalid type: sequence, expected a "
       "string"},
      {"terminal_host", R"({"origin":"o",)" + scope + R"(,"limit":-1})",
       "invalid args `limit` for command `terminal_host`: invalid value: integer `-1`, expected "
       "u64"},
      {"terminal_host", R"({"origin":"o",)" + scope + R"(,"limit":1.5})",
       "invalid args `limit` for command `terminal_host`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"terminal_host", R"({"origin":"o",)" + scope + R"(,"limit":18446744073709551616})",
       "invalid args `limit` for command `terminal_host`: invalid type: floating point "
       "`1.8446744073709552e19`, expected u64"},
      {"terminal_host", R"({"origin":"o",)" + scope + R"(,"limit":"3"})",
       "invalid args `limit` for command `terminal_host`: invalid type: string \"3\", expected "
       "u64"},
      {"terminal_host", R"({"origin":"o","scope":null})",
       "invalid args `scope` for command `terminal_host`: invalid type: null, expected Scope"},
      {"terminal_attach", R"({"reference":{},"readOnly":"yes","output":"__CHANNEL__:7"})",
       "invalid args `readOnly` for command `terminal_attach`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"terminal_attach", R"({"reference":{},"readOnly":false,"output":7})",
       "invalid args `output` for command `terminal_attach`: invalid type: integer `7`, expected "
       "a channel"},
      {"terminal_attach", R"({"reference":{},"readOnly":false,"output":"__CHANNEL__:8"})",
       "invalid args `output` for command `terminal_attach`: invalid value: string "
       "\"__CHANNEL__:8\", expected a channel"},
      {"terminal_attach", R"({"reference":{},"readOnly":false,"output":"__CHANNEL__:x"})",
       "invalid args `output` for command `terminal_attach`: invalid value: string "
       "\"__CHANNEL__:x\", expected a channel"},
      {"save_plan_export", R"({"fileName":"a.csv","bytes":[1,256]})",
       "invalid args `bytes` for command `save_plan_export`: invalid value: integer `256`, "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a.csv","bytes":[-1]})",
       "invalid args `bytes` for command `save_plan_export`: invalid value: integer `-1`, "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a.csv","bytes":[true]})",
       "invalid args `bytes` for command `save_plan_export`: invalid type: boolean `true`, "
       "expected u8"},
      {"save_plan_export", R"({"fileName":"a.csv","bytes":"AQI="})",
       "invalid args `bytes` for command `save_plan_export`: invalid type: string \"AQI=\", "
       "expected a sequence"},
      {"save_plan_export", R"({"fileName":"a.csv","bytes":{"0":1}})",
       "invalid args `bytes` for command `save_plan_export`: invalid type: map, expected a "
       "sequence"},
      // The first bad argument in reading order is the one reported.
      {"terminal_recording_events",
       R"({"reference":{},"recordingId":1,"afterEventIndex":-1,"limit":"x"})",
       "invalid args `recordingId` for command `terminal_recording_events`: invalid type: "
       "integer `1`, expected a string"},
      {"terminal_recording_events", R"({"recordingId":1})",
       "command terminal_recording_events missing required key reference"},
      // The context command wraps a missing argument like an unreadable one.
      {"terminal_context", R"({"reference":{}})",
       "invalid args `action` for command `terminal_context`: command terminal_context missing "
       "required key action"},
      {"terminal_context", R"({"action":{"kind":"documents"}})",
       "invalid args `reference` for command `terminal_context`: command terminal_context "
       "missing required key reference"},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.text, c.error) << c.args;
  }
}

TEST_F(DispatcherTest, TheBodyGetsTheReadValuesAndAbsentOrNullOptionalsAlike) {
  std::mutex mutex;
  std::vector<Value> seen;
  dispatcher_->set_body("terminal_audit_verify", [&](CommandCall& c) -> CommandResult {
    Value v = Value::object();
    v["origin"] = c.string("origin");
    v["importedExport"] =
        c.optional_string("importedExport") ? Value(*c.optional_string("importedExport")) : Value();
    v["archiveMode"] =
        c.optional_boolean("archiveMode") ? Value(*c.optional_boolean("archiveMode")) : Value();
    v["requestId"] = c.has("requestId");
    v["window"] = c.window().label();
    v["stream"] = c.record<Value>("stream");
    std::lock_guard lock(mutex);
    seen.push_back(v);
    return v;
  });
  const std::string base = R"("origin":"o","scope":{},"stream":{"kind":"x"})";
  const std::string variants[] = {
      "{" + base + "}",
      "{" + base + R"(,"importedExport":null,"archiveMode":null,"requestId":null})",
      "{" + base + R"(,"extra":[1,2,3],"another":{"deep":true}})",
  };
  for (const std::string& args : variants) {
    const auto reply = call("terminal_audit_verify", args);
    ASSERT_TRUE(reply.ok) << reply.text;
    EXPECT_EQ(reply.text,
              R"({"origin":"o","importedExport":null,"archiveMode":null,"requestId":false,)"
              R"("window":"main","stream":{"kind":"x"}})");
  }
  const auto given =
      call("terminal_audit_verify",
           "{" + base + R"(,"importedExport":"e","archiveMode":true,"requestId":"r"})");
  EXPECT_EQ(given.text, R"({"origin":"o","importedExport":"e","archiveMode":true,"requestId":true,)"
                        R"("window":"main","stream":{"kind":"x"}})");
}

TEST_F(DispatcherTest, RepliesCarryTheBodyValueOrSentenceUnchanged) {
  dispatcher_->set_body("terminal_host", [](CommandCall& c) -> CommandResult {
    if (c.string("origin") == "fail") return core::fail("Terminal host “blocked”: retry.\n");
    if (c.string("origin") == "null") return Value();
    if (c.string("origin") == "throw") throw std::runtime_error("x");
    return Value{{"ok", true}, {"n", 18446744073709551615u}};
  });
  struct Case {
    std::string origin;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"value", true, R"({"ok":true,"n":18446744073709551615})"},
      {"null", true, "null"},
      {"fail", false, "Terminal host “blocked”: retry.\n"},
      {"throw", false, "Command terminal_host failed."},
  };
  for (const Case& c : cases) {
    const auto reply = call("terminal_host", R"({"origin":")" + c.origin + R"(","scope":{}})");
    EXPECT_EQ(reply.ok, c.ok) << c.origin;
    EXPECT_EQ(reply.text, c.text) << c.origin;
  }
}

TEST_F(DispatcherTest, ARegisteredRecordReaderReadsAndReportsInItsOwnWords) {
  struct Scope {
    std::string tenant;
  };
  dispatcher_->set_record_reader("Scope",
                                 record_reader<Scope>([](const Value& v) -> core::Result<Scope> {
                                   if (!v.is_object() || !v.contains("tenant_id"))
                                     return core::fail("missing field `tenant_id`");
                                   return Scope{v["tenant_id"].get<std::string>()};
                                 }));
  dispatcher_->set_body("terminal_host", [](CommandCall& c) -> CommandResult {
    return Value(c.record<Scope>("scope").tenant);
  });
  EXPECT_EQ(call("terminal_host", R"({"origin":"o","scope":{"tenant_id":"t1"}})").text, "\"t1\"");
  EXPECT_EQ(call("terminal_host", R"({"origin":"o","scope":{}})").text,
            "invalid args `scope` for command `terminal_host`: missing field `tenant_id`");
}

TEST_F(DispatcherTest, OnlyTheSynchronousCommandIsAnsweredBeforeInvokeReturns) {
  auto cancel = std::make_shared<FakeInvocation>("cancel_procedure_export", R"({"exportId":"e"})");
  ASSERT_TRUE(dispatcher_->invoke(cancel));
  ASSERT_TRUE(cancel->answered());
  EXPECT_EQ(cancel->wait().thread, std::this_thread::get_id());
  EXPECT_EQ(cancel->wait().text, "Command cancel_procedure_export is not available in this build.");

  auto bad = std::make_shared<FakeInvocation>("cancel_procedure_export", "{}");
  ASSERT_TRUE(dispatcher_->invoke(bad));
  ASSERT_TRUE(bad->answered());
  EXPECT_EQ(bad->wait().text, "command cancel_procedure_export missing required key exportId");

  std::latch release(1);
  dispatcher_->set_body("terminal_host", [&](CommandCall&) -> CommandResult {
    release.wait();
    return Value();
  });
  auto host = std::make_shared<FakeInvocation>("terminal_host", R"({"origin":"o","scope":{}})");
  ASSERT_TRUE(dispatcher_->invoke(host));
  EXPECT_FALSE(host->answered());
  release.count_down();
  EXPECT_NE(host->wait().thread, std::this_thread::get_id());
  EXPECT_TRUE(host->wait().ok);
}

// Bodies that may wait on the service run on the network pool with a cancel flag the runtime
// raises when it shuts down; a command marked local (typing) runs on a fixed worker.
TEST_F(DispatcherTest, BodiesRunOnTheNetworkPoolAndLocalOnesOnAWorker) {
  const auto thread_name = [] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name);
  };
  std::string host_thread;
  std::string control_thread;
  dispatcher_->set_body("terminal_host", [&](CommandCall&) -> CommandResult {
    host_thread = thread_name();
    return Value();
  });
  dispatcher_->set_body("terminal_control", [&](CommandCall&) -> CommandResult {
    control_thread = thread_name();
    return Value();
  });
  EXPECT_TRUE(call("terminal_host", R"({"origin":"o","scope":{}})").ok);
  const CommandSpec* control = dispatcher_->find("terminal_control");
  ASSERT_NE(control, nullptr);
  EXPECT_TRUE(control->local);
  EXPECT_TRUE(call("terminal_control", core::json::write(valid_arguments(*control))).ok);
  EXPECT_EQ(host_thread, "qs-network");
  EXPECT_EQ(control_thread, "qs-worker");

  std::latch running(1);
  dispatcher_->set_body("terminal_host", [&](CommandCall& c) -> CommandResult {
    running.count_down();
    (void)c.cancel().wait_until(core::system_clock(),
                                core::system_clock().now() + std::chrono::seconds(30));
    return core::fail(c.cancel().raised() ? "dropped" : "not dropped");
  });
  auto waiting = std::make_shared<FakeInvocation>("terminal_host", R"({"origin":"o","scope":{}})",
                                                  "main");
  ASSERT_TRUE(dispatcher_->invoke(waiting));
  running.wait();
  runtime_.get().shutdown();
  ASSERT_TRUE(waiting->answered());
  EXPECT_EQ(waiting->wait().text, "dropped");
}

TEST_F(DispatcherTest, ConcurrentCallsOfOneCommandBothRunAndBothAnswer) {
  std::latch both_running(2);
  dispatcher_->set_body("terminal_command_history", [&](CommandCall& c) -> CommandResult {
    both_running.arrive_and_wait();  // neither finishes unless both run at once
    return Value(c.string("origin"));
  });
  auto a =
      std::make_shared<FakeInvocation>("terminal_command_history", R"({"origin":"a","scope":{}})");
  auto b =
      std::make_shared<FakeInvocation>("terminal_command_history", R"({"origin":"b","scope":{}})");
  ASSERT_TRUE(dispatcher_->invoke(a));
  ASSERT_TRUE(dispatcher_->invoke(b));
  EXPECT_EQ(a->wait().text, "\"a\"");
  EXPECT_EQ(b->wait().text, "\"b\"");
  EXPECT_EQ(a->wait().count, 1);
  EXPECT_EQ(b->wait().count, 1);
}

TEST_F(DispatcherTest, ArgumentTextThatIsNotJsonIsRefused) {
  const auto reply = call("terminal_host", "{\"origin\":");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.text.rfind("invalid args for command `terminal_host`: ", 0), 0u);
  // The strict reader refuses what a lenient one would let through, such as a repeated key.
  const auto repeated = call("terminal_host", R"({"origin":"a","origin":"b","scope":{}})");
  EXPECT_EQ(
      repeated.text.rfind("invalid args for command `terminal_host`: duplicate field `origin`", 0),
      0u)
      << repeated.text;
  // A non-object argument value has no keys.
  EXPECT_EQ(call("terminal_host", "[1,2]").text,
            "command terminal_host missing required key origin");
}

// The program's own bodies, with a real hosted-service client in the shared state. Every case
// is refused before anything is sent, by the sentence of the body the command reached.
class InstalledBodiesTest : public DispatcherTest {
 protected:
  InstalledBodiesTest() {
    auto client = desktop_api::DesktopApiClient::create();
    EXPECT_TRUE(client.has_value());
    if (client) {
      services_->state.manage(std::make_shared<terminal::ipc::LocalAuthorities>(**client));
      services_->state.manage(std::move(*client));
    }
    services_->state.manage(std::make_shared<terminal::session::Host>());
    install_command_bodies(*dispatcher_);
  }
};

TEST_F(InstalledBodiesTest, IdentityCommandsReachTheirBodies) {
  const std::string origin = R"("origin":"https://ruvidir.example")";
  const std::string scope = R"("scope":{"tenant_id":"t1","workspace_id":"w1"})";
  const std::string dotted = R"("scope":{"tenant_id":"..","workspace_id":"w1"})";
  const std::string device = R"("deviceId":"8f14e45f-ceea-467f-a0e6-1b2d3c4d5e6f")";
  const std::string session = R"("sessionId":"0b5f3a1e-9c2d-4e7f-8a6b-5d4c3b2a1f0e")";
  const std::string selection =
      R"("selection":{"proposal_id":"3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f","revision":1,)"
      R"("literal":"ORVEX_REVIEW_OK","timeout_seconds":30,"output_limit_bytes":4096})";
  const std::string wrong_literal =
      R"("selection":{"proposal_id":"3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a9f","revision":1,)"
      R"("literal":"anything else","timeout_seconds":30,"output_limit_bytes":4096})";
  auto args = [](std::initializer_list<std::string> members) {
    std::string text = "{";
    for (const std::string& m : members) text += (text.size() > 1 ? "," : "") + m;
    return text + "}";
  };
  struct Case {
    std::string command;
    std::string args;
    std::string window;
    std::string_view sentence;
  };
  const Case cases[] = {
      {"terminal_enroll_device", args({origin, scope}), "settings",
       terminal_identity::kRequiresMainWindow},
      {"terminal_enroll_device", args({origin, dotted}), "main", terminal_identity::kInvalidScope},
      {"terminal_register_session", args({origin, scope, device}), "settings",
       terminal_identity::kRequiresMainWindow},
      {"terminal_register_session", args({origin, scope, R"("deviceId":"device-1")"}), "main",
       terminal_identity::kInvalidDeviceIdentity},
      {"terminal_proposal_prepare", args({origin, scope, device, session, selection}), "settings",
       terminal_proposal::kRequiresMainWindow},
      {"terminal_proposal_prepare", args({origin, scope, device, session, wrong_literal}), "main",
       terminal_proposal::kUnsupportedSelection},
      {"terminal_proposal_prepare", args({origin, dotted, device, session, selection}), "main",
       terminal_identity::kInvalidScope},
      {"terminal_proposal_prepare", args({origin, scope, device, R"("sessionId":"s1")", selection}),
       "main", terminal_proposal::kInvalidSessionIdentity},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.command, c.args, true, c.window);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.text, c.sentence) << c.command << " " << c.args;
  }
}

// The runbook selections are read by their own readers: a refusal carries the reader's text;
// a selection that reads goes on to the command body, whose value checks refuse these.
TEST_F(InstalledBodiesTest, RunbookSelectionsUseTheirReaders) {
  const std::string head =
      R"({"origin":"o","scope":{"tenant_id":"t1","workspace_id":"w1"},"deviceId":"d",)";
  const std::string source =
      R"(["11111111-2222-4333-8444-555555555555",1,"m","plan-1","p","step-1","s",0,"c"])";
  struct Case {
    std::string command;
    std::string args;
    std::string text;
  };
  const Case cases[] = {
      {"terminal_runbook_grant_prepare",
       head + R"("selection":{"source":)" + source + R"(,"proposal_id":"p","review_digest":"r"}})",
       "invalid args `selection` for command `terminal_runbook_grant_prepare`: missing field "
       "`authority_digest`"},
      {"terminal_runbook_grant_prepare", head + R"("selection":[)" + source + R"(,"p","r","a"]})",
       "Exact reviewed runbook source and current procedure conditions are required."},
      {"terminal_runbook_prepare",
       head + R"("sessionId":"s","selection":[)" + source + R"(,"p",1.5,1]})",
       "invalid args `selection` for command `terminal_runbook_prepare`: invalid type: floating "
       "point `1.5`, expected u64"},
      {"terminal_runbook_compensation_prepare",
       head + R"("sessionId":"s","selection":[)" + source +
           R"(,"p",1,1],"compensation":{"grant_id":"g","receipt_digest":"r","note":"n"}})",
       "invalid args `compensation` for command `terminal_runbook_compensation_prepare`: unknown "
       "field `note`, expected `grant_id` or `receipt_digest`"},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command;
    EXPECT_EQ(reply.text, c.text) << c.command;
  }
}

TEST_F(InstalledBodiesTest, TerminalSessionCommandsReachTheirBodies) {
  const std::string reference =
      R"("reference":{"origin":"https://ruvidir.example","scope":{"tenant_id":"t1",)"
      R"("workspace_id":"w1"},"device_id":"8f14e45f-ceea-467f-a0e6-1b2d3c4d5e6f",)"
      R"("session_id":"0b5f3a1e-9c2d-4e7f-8a6b-5d4c3b2a1f0e"})";
  const std::string bad_session = R"("reference":["https://ruvidir.example",["t1","w1"],)"
                                  R"("8f14e45f-ceea-467f-a0e6-1b2d3c4d5e6f","s1"])";
  struct Case {
    std::string command;
    std::string args;
    std::string window;
    std::string sentence;
  };
  const std::string main_window(terminal::ipc::kRequiresMainWindow);
  const Case cases[] = {
      {"terminal_start", "{" + reference + R"(,"size":{"cols":80,"rows":24}})", "settings",
       main_window},
      {"terminal_start", "{" + reference + R"(,"size":[9,24],"remoteId":null})", "main",
       std::string(terminal::kDimensionsSentence)},
      {"terminal_control", "{" + reference + R"(,"attachmentId":"a","control":["inspect"]})",
       "settings", main_window},
      {"terminal_control", "{" + bad_session + R"(,"attachmentId":"a","control":["inspect"]})",
       "main", "Invalid session identity."},
      {"terminal_control", "{" + reference + R"(,"attachmentId":"a","control":["inspect"]})",
       "main", "Terminal session ownership is unavailable."},
      {"terminal_control", "{" + reference + R"(,"attachmentId":"a","control":["Inspect"]})",
       "main",
       "invalid args `control` for command `terminal_control`: unknown variant `Inspect`, "
       "expected one of `write`, `resize`, `ack`, `detach`, `close`, `inspect`"},
      {"terminal_start", "{" + reference + R"(,"size":{"cols":80}})", "settings",
       "invalid args `size` for command `terminal_start`: missing field `rows`"},
      {"terminal_host", R"({"origin":"o","scope":{"tenant_id":"t1","workspace_id":"w1"}})",
       "settings", main_window},
      {"terminal_host", R"({"origin":"o","scope":{"tenant_id":"..","workspace_id":"w1"}})", "main",
       "Invalid terminal scope."},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.command, c.args, true, c.window);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args;
    EXPECT_EQ(reply.text, c.sentence) << c.command << " " << c.args;
  }
}

TEST_F(InstalledBodiesTest, IdentityRecordsAreReadStrictly) {
  struct Case {
    std::string command;
    std::string args;
    std::string prefix;
  };
  const std::string device = R"("deviceId":"d","sessionId":"s")";
  const Case cases[] = {
      {"terminal_enroll_device", R"({"origin":"o","scope":{"tenant_id":"t"}})",
       "invalid args `scope` for command `terminal_enroll_device`: "},
      {"terminal_register_session",
       R"({"origin":"o","scope":{"tenant_id":"t","workspace_id":"w","x":1},"deviceId":"d"})",
       "invalid args `scope` for command `terminal_register_session`: "},
      {"terminal_proposal_prepare",
       R"({"origin":"o","scope":["t","w"],)" + device + R"(,"selection":{"revision":1}})",
       "invalid args `selection` for command `terminal_proposal_prepare`: "},
  };
  for (const Case& c : cases) {
    const auto reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.args;
    EXPECT_EQ(reply.text.rfind(c.prefix, 0), 0u) << reply.text;
    EXPECT_GT(reply.text.size(), c.prefix.size()) << reply.text;
  }
}

}  // namespace
}  // namespace shell
