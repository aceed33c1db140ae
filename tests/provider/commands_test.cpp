#include "provider/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/json.h"
#include "provider/credentials.h"
#include "provider/inspection.h"
#include "provider/registry_fetch.h"
#include "provider/show_server.h"
#include "provider/terminal_provider.h"
#include "provider/provider_service.h"
#include "support/temp_dir.h"

namespace terminal_provider {
namespace {

using core::json::Value;

// The generation is 6, so tests pass 6 as the current registry and 5 as a stale one. One provider
// needs a stored key and the other does not, which lets both paths run from the same data.
Value registry_json(int ollama_port = 11435) {
  std::string text = R"({
    "providers": [
      {"schema_version": 1, "provider_id": "vibeproxy", "kind": "vibeproxy", "label": "Proxy",
       "endpoint": "http://127.0.0.1:8317/v1",
       "models": [{"model_id": "gpt-x", "upstream": "https://api.example.com/v1",
                   "capabilities": {"stream": true, "json": true, "tools": false}}]},
      {"schema_version": 1, "provider_id": "ollama", "kind": "ollama", "label": "Local",
       "endpoint": "http://127.0.0.1:11435/v1",
       "models": [{"model_id": "qwen2.5:14b-instruct", "upstream": "http://127.0.0.1:11435/v1",
                   "capabilities": {"stream": true, "json": true, "tools": false}}]}],
    "generation": 6})";
  const std::string port = std::to_string(ollama_port);
  // The port occurs in both the endpoint and the upstream of the Ollama entry, and both must move
  // together. Searching on from `at + 1` keeps the loop finite when the port is the default and
  // each replacement puts the same digits back.
  for (auto at = text.find("11435"); at != std::string::npos; at = text.find("11435", at + 1))
    text.replace(at, 5, port);
  return *core::json::parse(text);
}

struct StatusFixture {
  explicit StatusFixture(int ollama_port = 11435) {
    // A non-fatal check, because the fatal ASSERT form cannot be used in a constructor.
    EXPECT_TRUE(s.sign_in());
    s.set_registry(registry_json(ollama_port));
  }
  // Each call builds a new context, but its pointers and the folder callback refer to this
  // fixture, which must outlive it. A test can therefore replace one callback in its own copy and
  // still share the store and dialogs.
  ProviderContext context() {
    return {.client = s.client.get(),
            .app_id = "quillspan.test",
            .data_folder = [this] { return core::Result<std::filesystem::path>(dir.path()); },
            .store = &keys,
            // A real second thread, as the blocking pool would be.
            .spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
            .dialogs = &dialogs};
  }
  // The scope is read at the time of the call, so a test that changes `s.scope` gets arguments for
  // the new workspace from the next call on.
  SelectionArgs args(std::string provider = "vibeproxy", std::string model = "gpt-x") {
    return {"main", s.origin(), s.scope, provider, model, "json"};
  }
  // Has to arrive at the same service and account as the command does, or a key put here would not
  // be found. That ties it to the app id in `context()` and to the endpoint of the vibeproxy entry
  // in the registry.
  platform::CredentialKey key() {
    return {credentials::provider_service("quillspan.test"),
            *credentials::account(s.origin(), "u-ada", s.scope, "vibeproxy", "vibeproxy",
                                  "http://127.0.0.1:8317/v1")};
  }
  test_support::ProviderService s;
  test_support::TempDir dir;
  platform::MemoryCredentialStore keys;
  platform::ScriptedDialogs dialogs;
};

// Success becomes the written JSON and failure the error text, so one comparison covers both and a
// mismatch prints what really came back.
std::string verdict(const core::Result<Value>& r) {
  return r ? core::json::write(*r) : r.error();
}

TEST(ProviderStatus, ReportsTheStoredKey) {
  StatusFixture f;
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            R"({"credential_state":"missing","registry_generation":6,"request_authorized":false})");
  const std::string key = "sk-abcdefgh";
  // The store takes bytes, so the text is passed as its 11 characters without a terminator.
  f.keys.put(f.key(), std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  EXPECT_EQ(
      verdict(terminal_provider_status(f.context(), f.args())),
      R"({"credential_state":"available","registry_generation":6,"request_authorized":false})");
  // The status call itself made this folder, and only its owner may enter it.
  EXPECT_EQ(test_support::mode_of(f.dir / "terminal-provider-locks"), 0700u);

  // A key stored under another workspace is not this one's.
  f.s.scope.workspace_id = "w2";
  // The key is still in the store. The changed scope leads to a different account, so the lookup
  // misses it.
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            R"({"credential_state":"missing","registry_generation":6,"request_authorized":false})");
}

TEST(ProviderStatus, OllamaNeedsNoKeyAndTouchesNothing) {
  StatusFixture f;
  f.keys.set_locked(true);  // any keychain call would fail
  EXPECT_EQ(
      verdict(terminal_provider_status(f.context(), f.args("ollama", "qwen2.5:14b-instruct"))),
      R"({"credential_state":"not_required","registry_generation":6,"request_authorized":false})");
  EXPECT_FALSE(test_support::exists_no_follow(f.dir / "terminal-provider-locks"));
  // A locked store only shows up if its error is passed on; the count would also reveal a call
  // whose failure was swallowed.
  EXPECT_EQ(f.keys.calls(platform::MemoryCredentialStore::Op::get), 0);
}

TEST(ProviderStatus, Refusals) {
  StatusFixture f;
  SelectionArgs side = f.args();
  side.window_label = "other";
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), side)), kStatusRequiresMain);

  ProviderContext no_folder = f.context();
  // The inner error "x" must not surface: the caller gets the fixed storage sentence instead.
  no_folder.data_folder = [] { return core::Result<std::filesystem::path>(core::fail("x")); };
  EXPECT_EQ(verdict(terminal_provider_status(no_folder, f.args())), kStorageUnavailable);

  ProviderContext dropped = f.context();
  dropped.spawn_blocking = [](std::function<void()>) {};  // the pool drops the task
  // The job is destroyed without running, and the command has to report that rather than wait for
  // a result that cannot come.
  EXPECT_EQ(verdict(terminal_provider_status(dropped, f.args())), kWorkerFailed);

  f.keys.set_locked(true);
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())),
            credentials::kStoreUnavailable);

  // The store is still locked from the step above, so this answer also shows that the selection is
  // checked before the key is looked up.
  f.s.set_registry(Value{{"providers", Value::array()}, {"generation", 7}});
  EXPECT_EQ(verdict(terminal_provider_status(f.context(), f.args())), kNotConfigured);
}

// ---- terminal_provider_inspect -------------------------------------------------------------

TEST(ProviderInspect, ReportsWhatTheLocalServiceSays) {
  test_support::ShowServer ollama;
  ollama.answer(test_support::ShowServer::json(
      200, R"({"capabilities":["completion","vision","insert"],"remote_model":"big"})"));
  // The service has to exist first, since the registry must name the port it was given.
  StatusFixture f(ollama.port());
  const SelectionArgs args = f.args("ollama", "qwen2.5:14b-instruct");
  // "insert" is dropped from the reported capabilities, and the remote model is reduced to true
  // without repeating its name "big".
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 6)),
            R"({"registry_generation":6,"reported_capabilities":["completion","vision"],)"
            R"("remote_model_reported":true,"upstream_verified":false,"request_authorized":false})");
  EXPECT_FALSE(inspection::INSPECTING.load());

  // Every refusal clears the flag again.
  ollama.answer(test_support::ShowServer::json(404, "{}"));
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 6)), inspection::kModelMissing);
  EXPECT_FALSE(inspection::INSPECTING.load());
  // A stale generation and a provider of another kind end in the same sentence.
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 5)), kSelectOllama);
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), f.args(), 6)), kSelectOllama);
  SelectionArgs side = args;
  side.window_label = "other";
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), side, 6)), kInspectRequiresMain);
  EXPECT_FALSE(inspection::INSPECTING.load());
  // Only the first inspection and the 404 reached the service; the three refusals after them sent
  // nothing.
  EXPECT_EQ(ollama.requests(), 2);

  // A bumped registry is refused before the local service is asked.
  f.s.bump();
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 6)), kSelectOllama);
  EXPECT_EQ(ollama.requests(), 2);
}

TEST(ProviderInspect, OneAtATimeAndBindingRecheckedAfter) {
  test_support::ShowServer ollama;
  StatusFixture f(ollama.port());
  const SelectionArgs args = f.args("ollama", "qwen2.5:14b-instruct");
  {
    // Holding the guard stands for an inspection in progress. The block ends its life, so the flag
    // is free for the second half of the test.
    auto held = inspection::InspectingGuard::acquire();
    ASSERT_TRUE(held);
    EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 6)), inspection::kBusy);
  }
  // The registry moves on while the local service is answering: the second binding differs.
  ollama.answer(test_support::ShowServer::json(200, R"({"capabilities":["completion"]})"));
  // The hook runs once the request has arrived, after generation 6 was accepted and before the
  // reply. The good 200 answer must then be discarded.
  ollama.before_answer([&] { f.s.bump(); });
  EXPECT_EQ(verdict(terminal_provider_inspect(f.context(), args, 6)), kInspectionMoved);
  EXPECT_FALSE(inspection::INSPECTING.load());
}

// ---- terminal_provider_credential ----------------------------------------------------------

struct CredentialFixture : StatusFixture {
  // The file ends in a newline, but the tests expect the stored key without it.
  CredentialFixture() { test_support::write_file(key_file(), "sk-abcdefgh\n", 0600); }
  std::string key_file() const { return dir.path() + "/key.txt"; }
  std::string stored() {
    auto got = keys.get(key());
    if (!got) return "none";
    return std::string(got->begin(), got->end());
  }
  core::Result<Value> call(std::string_view operation, std::uint64_t generation = 6) {
    return terminal_provider_credential(context(), args(), generation, operation);
  }
};

TEST(ProviderCredential, ImportThenRemove) {
  CredentialFixture f;
  // The chooser's answer is queued first because the command asks for it while it runs.
  f.dialogs.push_open(platform::DialogItem::local(f.key_file()));
  EXPECT_EQ(verdict(f.call("import")),
            R"({"action":"imported","credential_state":"available","registry_generation":6,)"
            R"("request_authorized":false})");
  EXPECT_EQ(f.stored(), "sk-abcdefgh");
  const auto requests = f.dialogs.requests();
  // Fatal, because the next check indexes the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<platform::OpenFileRequest>(requests[0]).title,
            "Import key for vibeproxy — private file, key only");

  f.dialogs.push_message(false);  // declined
  // Declining is a successful result with its own action, not an error, and the key stays.
  EXPECT_EQ(verdict(f.call("remove")),
            R"({"action":"cancelled","credential_state":"unchanged","registry_generation":6,)"
            R"("request_authorized":false})");
  EXPECT_EQ(f.stored(), "sk-abcdefgh");
  f.dialogs.push_message(true);
  EXPECT_EQ(verdict(f.call("remove")),
            R"({"action":"removed","credential_state":"missing","registry_generation":6,)"
            R"("request_authorized":false})");
  EXPECT_EQ(f.stored(), "none");
  const auto asked = std::get<platform::MessageDialogRequest>(f.dialogs.requests().back());
  EXPECT_EQ(asked.title, "Remove provider key");
  EXPECT_EQ(asked.text,
            "Remove the key for vibeproxy (http://127.0.0.1:8317/v1) from this device? The "
            "workspace configuration is kept.");
  EXPECT_EQ(asked.kind, platform::MessageKind::warning);
  EXPECT_FALSE(CREDENTIAL_DIALOG.load());
}

TEST(ProviderCredential, RefusalsBeforeAndAfterTheDialog) {
  CredentialFixture f;
  const std::string key_sentence(credentials::kBadKeyFile);
  // The key text is acceptable; mode 0644 is what gets the file refused.
  test_support::write_file(f.dir.path() + "/open.txt", "sk-abcdefgh", 0644);
  const struct {
    const char* name;
    std::string operation;
    std::uint64_t generation;
    // Empty means the chooser is closed without a choice. Rows refused before the dialog never use
    // it.
    std::optional<platform::DialogItem> chosen;
    std::string expected;
  } cases[] = {
      {"operation", "Import", 6, std::nullopt, std::string(kInvalidOperation)},
      {"old generation", "import", 5, std::nullopt, std::string(kRegistryChanged)},
      {"cancelled", "import", 6, std::nullopt,
       R"({"action":"cancelled","credential_state":"unchanged","registry_generation":6,)"
       R"("request_authorized":false})"},
      {"remote item", "import", 6, platform::DialogItem::remote("sftp://h/k"),
       std::string(kChooseLocalFile)},
      {"readable by others", "import", 6, platform::DialogItem::local(f.dir.path() + "/open.txt"),
       key_sentence},
  };
  for (const auto& c : cases) {
    // An answer queued for a row that opens no dialog would be left over and taken by a later row.
    const bool reaches_dialog = c.operation == "import" && c.generation == 6;
    if (reaches_dialog) f.dialogs.push_open(c.chosen);
    EXPECT_EQ(verdict(f.call(c.operation, c.generation)), c.expected) << c.name;
    EXPECT_EQ(f.stored(), "none") << c.name;
    EXPECT_FALSE(CREDENTIAL_DIALOG.load()) << c.name;
  }
  SelectionArgs side = f.args();
  side.window_label = "other";
  EXPECT_EQ(verdict(terminal_provider_credential(f.context(), side, 6, "import")),
            kCredentialRequiresMain);

  // Ollama needs no key: refused before any dialog opens.
  const std::size_t asked = f.dialogs.requests().size();
  EXPECT_EQ(verdict(terminal_provider_credential(
                f.context(), f.args("ollama", "qwen2.5:14b-instruct"), 6, "import")),
            kOllamaNoKey);
  EXPECT_EQ(f.dialogs.requests().size(), asked);

  // A viewer may read the status but not change the key.
  f.s.workspace(Value{{"role", "viewer"}});
  EXPECT_EQ(verdict(f.call("import")), kPermissionChanged);
  EXPECT_EQ(f.dialogs.requests().size(), asked);

  ProviderContext dropped = f.context();
  dropped.spawn_blocking = [](std::function<void()>) {};
  // The owner role is restored so that the dropped job is the only reason left to fail.
  f.s.workspace(Value{{"role", "owner"}});
  EXPECT_EQ(verdict(terminal_provider_credential(dropped, f.args(), 6, "import")), kDialogFailed);
}

TEST(ProviderCredential, OneDialogAtATimeAndRegistryMovedMeanwhile) {
  CredentialFixture f;
  std::promise<void> opened, close;
  auto closing = close.get_future().share();
  f.dialogs.set_responder([&](const platform::ScriptedDialogs::Request&) {
    // A promise can be set only once, so a second dialog would throw here. The `remove` call below
    // must be refused before it opens one.
    opened.set_value();
    closing.wait();  // the dialog stays open
    return platform::ScriptedDialogs::Answer(
        std::optional<platform::DialogItem>(platform::DialogItem::local(f.key_file())));
  });
  auto first = std::async(std::launch::async, [&] { return verdict(f.call("import")); });
  // Waiting here makes sure that the first call already holds the flag when the second one starts.
  opened.get_future().wait();
  EXPECT_EQ(verdict(f.call("remove")), kDialogOpen);
  f.s.bump();  // the registry changes while the chooser is open
  close.set_value();
  // The chosen file was valid, yet the selection is checked again after the dialog and nothing is
  // stored.
  EXPECT_EQ(first.get(), kSelectionMoved);
  EXPECT_EQ(f.stored(), "none");
  EXPECT_FALSE(CREDENTIAL_DIALOG.load());
}

}  // namespace
}  // namespace terminal_provider
