// terminal_context's store actions and graph facts against the local service, real files under
// a private data folder and workspace keys in the real Secret Service of the test session.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "assistant/ipc/context_command.h"
#include "assistant/ipc/graph_sources.h"
#include "platform/dialogs.h"
#include "support/keyring.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_keys.h"
#include "terminal_ipc/ipc_service.h"

namespace {

using core::json::Value;
using terminal::ipc::ContextAction;
namespace ipc = terminal::ipc;

// Spelled in lower case on purpose: OneRequestPerRevisionText sets the upper-case spelling of the
// same UUID against it and expects the two to count as different revisions.
constexpr std::string_view kRevision = "8d5f6a3e-2b1c-4d7e-9f80-a1b2c3d4e5f6";

Value parse(std::string_view text) { return core::json::parse(text).value(); }

// A failed read marks the test as failed but cannot stop it, because ASSERT macros do not work in
// a function that returns a value. The Documents fallback gives the caller a valid action to carry
// on with.
ContextAction action(const Value& value) {
  auto read = ContextAction::read(value);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read.value_or(ContextAction{ContextAction::Documents{}});
}

Value graph(std::string revision, std::string asset) {
  return Value{{"revision_id", std::move(revision)}, {"asset_id", std::move(asset)}};
}

// Runs context actions end to end through terminal_context. run() returns the raw result for
// refusals, while ok() expects success and also collects the workspace binding. Each test starts
// with a signed-in session, an empty data folder and a chooser that answers from a script.
class ContextCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_KEYRING();
    ASSERT_TRUE(s.sign_in());
    reference = s.registered_reference();
    auto services = std::make_shared<platform::ApplicationServices>();
    // The key's service name in the credential store starts with this identifier, so the suffix
    // keeps this fixture's keys apart from those stored under the plain app id.
    services->identifier = s.env().app_id + ".context";
    services->data_folder = [this]() -> core::Result<std::filesystem::path> {
      return std::filesystem::path(data.path());
    };
    services->dialogs = dialogs;
    services->runtime = [this]() -> core::Runtime& { return s.runtime; };
    app = platform::ApplicationHandle(services);
  }
  void TearDown() override {
    // An empty origin means no answer carried a binding, so no account name can be derived and
    // there is nothing to look up. Otherwise the key must be removed here, because the Secret
    // Service entry lies outside the temporary folder and would outlive the test.
    if (!binding.origin.empty()) {
      const std::string account = terminal::capture_keys::account(binding).value();
      (void)platform::default_credential_store().remove(
          {app.application_identifier() + std::string(terminal::capture_keys::kServiceSuffix),
           account});
    }
  }

  ipc::ContextEnv env() { return {.app = app, .authority = s.context()}; }
  // The action is parsed first and must be well formed. A refusal that comes back from here was
  // therefore made by terminal_context itself, not by the JSON reader.
  core::Result<Value> run(const Value& a, std::string_view window = "main") {
    return ipc::terminal_context(env(), platform::CallingWindow(std::string(window)), reference,
                                 action(a));
  }
  // Returns a null value when the action fails, with the failure already reported.
  Value ok(const Value& a) {
    auto answer = run(a);
    EXPECT_TRUE(answer.has_value()) << a.dump() << ": " << (answer ? "" : answer.error());
    // Copies the four workspace fields out of an answer that has them. TearDown and has_key()
    // depend on this, so a test that creates a key needs at least one such answer to pass through
    // ok(). Device, session and generation are not filled in here.
    if (answer && answer->contains("binding")) {
      binding.origin = (*answer)["binding"]["origin"];
      binding.owner_id = (*answer)["binding"]["owner_id"];
      binding.tenant_id = (*answer)["binding"]["tenant_id"];
      binding.workspace_id = (*answer)["binding"]["workspace_id"];
    }
    return answer.value_or(Value());
  }

  // Pins a document whose text is `text` through the scripted chooser.
  Value pin(std::string_view text) {
    // The counter gives each pinned document its own file, notes-0.txt and then notes-1.txt, so a
    // second pin in one test does not overwrite the first source.
    const std::string path = data.path() + "/notes-" + std::to_string(pins++) + ".txt";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the import reads it.
    std::ofstream(path) << text;
    // The answer is queued before the action runs, because the chooser takes it while the import
    // is in progress.
    dialogs->push_open(platform::DialogItem::local(path));
    return ok(Value{{"kind", "import_document"}, {"document_kind", "file"}});
  }
  // Counts revision requests over the whole log, whichever revision they name. Tests that have
  // already caused some compare a count taken before with one taken after.
  std::size_t revisions_asked() {
    std::size_t n = 0;
    for (auto& entry : s.service->log()) {
      if (std::string(entry["url"]).find("/targets/revisions/") != std::string::npos) ++n;
    }
    return n;
  }
  bool has_key() {
    // Create::no matters here: a probe that could create the key would find one each time and
    // prove nothing.
    return terminal::capture_keys::load_workspace_key(
               app.application_identifier(), binding,
               (std::filesystem::path(data.path()) / "terminal-keys").string(),
               terminal::capture_keys::Create::no)
        .has_value();
  }

  // Members are destroyed in reverse order, so the service and the folder outlive the application
  // handle, whose callbacks reach both of them through this fixture.
  test_support::IpcService s;
  test_support::TempDir data;
  std::shared_ptr<platform::ScriptedDialogs> dialogs =
      std::make_shared<platform::ScriptedDialogs>();
  platform::ApplicationHandle app;
  ipc::SessionReference reference;
  terminal::Binding binding;
  int pins = 0;
};

TEST_F(ContextCommand, WindowCheckComesFirstThenValidationBeforeAnyRequest) {
  // SetUp has already talked to the service, so the log is compared with its present size and not
  // with zero.
  const std::size_t before = s.service->log().size();
  // Both the window and the context id are wrong in this call. Getting the window sentence shows
  // which check runs first; the same id from the main window then gets the identity sentence.
  auto other = run(Value{{"kind", "load"}, {"context_id", "bad"}}, "settings");
  EXPECT_EQ(other.error(), "Terminal control requires the main window.");
  auto invalid = run(Value{{"kind", "load"}, {"context_id", "bad"}});
  EXPECT_EQ(invalid.error(), "Context identity invalid.");
  EXPECT_EQ(s.service->log().size(), before);
  EXPECT_TRUE(dialogs->requests().empty());
}

TEST_F(ContextCommand, PinCompileLoadRecheckAndCiteOneContext) {
  // No key yet: the read actions never create one.
  auto listed = run(Value{{"kind", "documents"}});
  EXPECT_EQ(listed.error(), "Recording key missing; restore the OS credential store.");
  // This is the first import, and it is what creates the key. The second of its three lines
  // carries the password that the preview is searched for later.
  const Value pinned = pin("make: *** [all] Error 2\npassword=hunter2\nexit 2\n");
  ASSERT_EQ(pinned["status"], "saved");
  EXPECT_EQ(pinned["local_offline"], false);
  EXPECT_EQ(pinned["binding"]["session_id"], reference.session_id);
  EXPECT_TRUE(has_key());
  const auto shown = dialogs->requests();
  ASSERT_FALSE(shown.empty());
  // get_if gives null when the last dialog was of another kind, so the pointer is checked before
  // the title is read.
  auto* request = std::get_if<platform::OpenFileRequest>(&shown.back());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->title, "Pin local UTF-8 context \u2014 encrypted copy, no upload");

  const Value documents = ok(Value{{"kind", "documents"}});
  ASSERT_EQ(documents["documents"].size(), 1u);
  const std::string document_id = documents["documents"][0]["document_id"];
  EXPECT_EQ(documents["documents"][0]["lines"], 3);

  // Mixes one document range with one graph asset, so the preview gets two items and the
  // availability list two flags.
  const Value compile{
      {"kind", "compile"},
      {"request",
       {{"sources",
         Value::array({Value{{"document_id", document_id}, {"first_line", 1}, {"last_line", 3}},
                       graph(std::string(kRevision), "db.primary")})},
        {"byte_budget", 65536},
        {"token_allowance", 65536}}}};
  // Taken right before the compile: the graph source costs exactly one revision request and the
  // document source none.
  const std::size_t asked = revisions_asked();
  const Value compiled = ok(compile);
  EXPECT_EQ(revisions_asked(), asked + 1);
  const Value& preview = compiled["preview"];
  ASSERT_EQ(preview["items"].size(), 2u);
  EXPECT_EQ(compiled["available"], Value::array({true, true}));
  // Searching the serialised preview covers all of its fields at once, so the password would be
  // found wherever it turned up.
  const std::string text = core::json::write(preview);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << "the password reached the preview";
  const std::string context_id = preview["context_id"];
  std::vector<std::string> keys;
  // The names are compared as an ordered list, so an added, missing or moved field fails the test.
  for (auto& [key, unused] : compiled.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"preview", "available", "local_offline"}));

  const Value loaded = ok(Value{{"kind", "load"}, {"context_id", context_id}});
  EXPECT_TRUE(core::json::equal(loaded["preview"], preview));
  const Value rechecked = ok(Value{{"kind", "recheck"}, {"context_id", context_id}});
  EXPECT_EQ(rechecked,
            (Value{{"context_id", context_id}, {"available", {true, true}}, {"local_offline", false}}));

  const Value cited =
      ok(Value{{"kind", "resolve_citation"}, {"context_id", context_id}, {"item_index", 0}});
  keys.clear();
  for (auto& [key, unused] : cited.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "projection", "context_id", "item_index",
                                            "binding", "local_offline", "citation"}));
  EXPECT_EQ(cited["status"], "verified");

  // An index past the items fails in the saved-source reader, before any graph request.
  const std::size_t before = revisions_asked();
  // Item indexes start at zero. With two items, 0 and 1 are valid and 2 is the first one past the
  // end.
  auto past = run(Value{{"kind", "resolve_citation"}, {"context_id", context_id}, {"item_index", 2}});
  EXPECT_EQ(past.error(), "Context citation index invalid.");
  EXPECT_EQ(revisions_asked(), before);
}

TEST_F(ContextCommand, RememberedAuthorityServesReadsButNeverADestination) {
  pin("line one\n");
  // This read succeeds while the service is up; the same read after the stop must then give the
  // same single document with local_offline turned to true.
  const Value online = ok(Value{{"kind", "documents"}});
  EXPECT_EQ(online["local_offline"], false);
  s.stop_service();
  const Value offline = ok(Value{{"kind", "documents"}});
  EXPECT_EQ(offline["local_offline"], true);
  EXPECT_EQ(offline["documents"].size(), 1u);
  // No context with this id was compiled here, yet the refusal speaks of authority. The need for a
  // fresh authority is thus settled before the context is looked up.
  auto prepare = run(Value{{"kind", "prepare_inference"},
                           {"request",
                            {{"context_id", std::string(64, 'a')},
                             {"provider_id", "quillspan-local-ollama"},
                             {"model_id", "qwen2.5:14b-instruct"},
                             {"capability", "json"},
                             {"registry_generation", 1}}}});
  EXPECT_EQ(prepare.error(), "Refresh workspace authority before reviewing an AI destination.");
}

TEST_F(ContextCommand, ChooserGuardCancelAndAccountChange) {
  pin("first\n");
  {
    // Another chooser is open: refused after the authority read, and no dialog opens.
    auto held = ipc::ContextDialog::acquire();
    // The lease lives until the end of this block, and its release there is what lets the next
    // import open a chooser.
    ASSERT_TRUE(held.has_value());
    // The pin above already opened one dialog, so the refused import is measured against the
    // current number.
    const std::size_t shown = dialogs->requests().size();
    auto second = run(Value{{"kind", "import_document"}, {"document_kind", "file"}});
    EXPECT_EQ(second.error(), "A context file chooser is already open.");
    EXPECT_EQ(dialogs->requests().size(), shown);
  }
  // Cancelled: nothing saved, and the flag is free for the next chooser.
  dialogs->push_open(std::nullopt);
  // The cancelled answer is this one field and has no binding, so ok() keeps the one it took from
  // the pin.
  EXPECT_EQ(ok(Value{{"kind", "import_document"}, {"document_kind", "runbook"}}),
            (Value{{"status", "cancelled"}}));
  // The lease acquired here is a temporary that is released at the end of the statement, so it
  // does not block the imports that follow.
  EXPECT_TRUE(ipc::ContextDialog::acquire().has_value());
  // A location that is no local path.
  dialogs->push_open(platform::DialogItem::remote("sftp://host/notes.txt"));
  EXPECT_EQ(run(Value{{"kind", "import_document"}, {"document_kind", "file"}}).error(),
            "Choose a local text file.");
  // The account changes while the chooser is open: refused, even though the user cancelled.
  dialogs->set_responder([this](const platform::ScriptedDialogs::Request&) {
    // Signing out and straight back in leaves a signed-in session when the chooser returns.
    // Checking merely that someone is signed in would miss the change.
    EXPECT_TRUE(s.sign_out());
    EXPECT_TRUE(s.sign_in());
    return platform::ScriptedDialogs::Answer(std::optional<platform::DialogItem>());
  });
  EXPECT_EQ(run(Value{{"kind", "import_document"}, {"document_kind", "file"}}).error(),
            "Context account or session changed during import.");
  // Of the five imports tried in this test only the first one saved anything; the refused and
  // cancelled ones left no document.
  EXPECT_EQ(ok(Value{{"kind", "documents"}})["documents"].size(), 1u);
}

// The store worker on its own: an account change before the store work saves nothing.
TEST_F(ContextCommand, AccountChangeBeforeTheStoreWorkSavesNothing) {
  const Value pinned = pin("alpha\nbeta\n");
  const std::string document_id = pinned["document"]["document_id"];
  // The worker compares the binding's generation with this counter. A counter of the test's own,
  // started at the client's value, lets the test play an account change without touching the real
  // session.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(s.client->account_generation());
  terminal::Binding b = binding;
  // The binding collected by ok() has only the workspace fields, so device, session and generation
  // are added before the worker gets it.
  b.device_id = reference.device_id;
  b.session_id = reference.session_id;
  b.generation = counter->load();
  ContextAction compile = action(parse(R"({"kind":"compile","request":{"sources":[{"document_id":")" +
                                       document_id +
                                       R"(","first_line":1,"last_line":2}],"byte_budget":4096,"token_allowance":4096}})"));
  // Captures by reference, so each call builds a new hand-over from the present value of b,
  // including a generation that was changed in between.
  auto hand_over = [&] {
    return ipc::StoreHandOver{.binding = b,
                              .app_data = data.path(),
                              .identifier = app.application_identifier(),
                              .account_counter = counter,
                              .action = compile,
                              .may_create_key = true};
  };
  // The binding still holds generation n while the counter moves to n + 1, which is how a sign-in
  // after the hand-over looks to the worker.
  counter->fetch_add(1);
  EXPECT_EQ(ipc::context_store_worker(hand_over()).error(), "Terminal account session changed.");
  const auto contexts = std::filesystem::path(data.path()) / "terminal-contexts";
  // A folder that was never made and one that is empty both count as nothing saved.
  EXPECT_FALSE(std::filesystem::exists(contexts) && !std::filesystem::is_empty(contexts));
  // With the generations equal again the same compile succeeds, so the earlier refusal came from
  // the generation alone.
  b.generation = counter->load();
  auto compiled = ipc::context_store_worker(hand_over());
  ASSERT_TRUE(compiled.has_value()) << compiled.error();
  // A hand-over without its document never writes one.
  auto import = hand_over();
  import.action = action(parse(R"({"kind":"import_document","document_kind":"file"})"));
  EXPECT_EQ(ipc::context_store_worker(std::move(import)).error(), "No document selected.");
}

// ---- Graph facts ------------------------------------------------------------------------

class GraphSources : public ContextCommand {
 protected:
  // Calls graph_sources directly instead of going through terminal_context, so the tests see the
  // facts map itself. Each list item must have the shape of a context source; whether its values
  // are acceptable is left to graph_sources.
  core::Result<terminal::context::FactMap> fetch(const Value& list) {
    std::vector<terminal::ContextSource> sources;
    for (const auto& item : list) sources.push_back(terminal::read<terminal::ContextSource>(item).value());
    // The authority is read once and kept. A later fetch can then run after the service has
    // stopped, and the failure it meets is that of the graph request.
    if (graph_binding.origin.empty()) {
      auto authority = ipc::authority_existing(s.context(), reference);
      EXPECT_TRUE(authority.has_value());
      if (authority) graph_binding = authority->binding;
    }
    return ipc::graph_sources(*s.client, reference, graph_binding, sources);
  }
  // The revision goes into the path exactly as spelled, so counting requests by route tells the
  // two spellings of a UUID apart.
  std::string route(std::string_view revision) {
    return reference.scope.path().value() + "/targets/revisions/" + std::string(revision);
  }
  terminal::Binding graph_binding;
};

TEST_F(GraphSources, OneRequestPerRevisionText) {
  // Neither an empty list nor a source without a graph selection leads to a request; both give an
  // empty map.
  EXPECT_TRUE(fetch(Value::array())->empty());
  EXPECT_TRUE(fetch(Value::array({Value{{"live_capture_id", "x"}}}))->empty());
  EXPECT_EQ(revisions_asked(), 0u);

  const std::string upper = "8D5F6A3E-2B1C-4D7E-9F80-A1B2C3D4E5F6";
  // Three selections with one repeated: two different assets remain, so the map has two facts, and
  // all three share a single revision request.
  auto facts = fetch(Value::array({graph(std::string(kRevision), "db.primary"),
                                   graph(std::string(kRevision), "web.edge"),
                                   graph(std::string(kRevision), "db.primary")}));
  ASSERT_TRUE(facts.has_value()) << facts.error();
  EXPECT_EQ(facts->size(), 2u);
  EXPECT_EQ(s.count(route(kRevision)), 1u);
  // Two spellings of one UUID are two revisions (and two requests).
  auto spelled = fetch(Value::array({graph(std::string(kRevision), "db.primary"),
                                     graph(upper, "db.primary")}));
  ASSERT_TRUE(spelled.has_value()) << spelled.error();
  // The count goes from 1 to 2 because a revision is reused within one call but not carried over
  // to the next.
  EXPECT_EQ(s.count(route(kRevision)), 2u);
  EXPECT_EQ(s.count(route(upper)), 1u);
}

TEST_F(GraphSources, UnknownRevisionsCutConnectionsAndBadSelections) {
  const std::string gone = "11111111-2222-4333-8444-555555555555";
  const std::string cut = "99999999-2222-4333-8444-555555555555";
  s.script({{"path", route(gone)}}, {{"status", 404}, {"reason", "Not Found"}, {"body", "{}"}});
  auto missing = fetch(Value::array({graph(gone, "db.primary"), graph(gone, "web.edge"),
                                     graph(std::string(kRevision), "web.edge")}));
  ASSERT_TRUE(missing.has_value()) << missing.error();
  // Both selections of the missing revision are left out without an error, and the web.edge fact
  // of the known revision is the one entry that remains.
  EXPECT_EQ(missing->size(), 1u);
  EXPECT_EQ(s.count(route(gone)), 1u);

  // The connection is cut at the second revision: the first revision's facts stand.
  s.script({{"path", route(cut)}}, {{"status", 200}, {"body", "{\"revision\":"}, {"break_after", 3}});
  // The last selection would be refused as invalid if it were examined. The call succeeds, so the
  // work ends at the cut connection and does not reach it.
  auto partial = fetch(Value::array({graph(std::string(kRevision), "db.primary"),
                                     graph(cut, "db.primary"), graph("not-a-uuid", "x")}));
  ASSERT_TRUE(partial.has_value()) << partial.error();
  EXPECT_EQ(partial->size(), 1u);

  const std::string long_asset(129, 'a');
  for (const Value& bad : {graph("not-a-uuid", "db.primary"), graph(std::string(kRevision), ""),
                           graph(std::string(kRevision), long_asset),
                           graph(std::string(kRevision), "db/primary")}) {
    // The bad selection comes after a good one, which shows that the whole call fails and the
    // facts of the first selection are not returned. The 129-character asset is one over the
    // accepted length.
    auto refused = fetch(Value::array({graph(std::string(kRevision), "db.primary"), bad}));
    EXPECT_EQ(refused.error(), "Graph context selection invalid.") << bad.dump();
  }
  // 128 characters pass the selection check, so this refusal is about the revision having no such
  // asset and not about the form of the name.
  EXPECT_EQ(fetch(Value::array({graph(std::string(kRevision), std::string(128, 'a'))})).error(),
            "Graph context asset unavailable in this revision.");

  // Unreachable at the first selection: an empty success.
  s.stop_service();
  // The binding was stored by the earlier fetches, so this call gets as far as the graph request.
  // Having no connection there gives success with no facts, not an error.
  auto none = fetch(Value::array({graph(std::string(kRevision), "db.primary")}));
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
