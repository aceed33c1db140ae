#include "connections/service_connection_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "connections/fake_service_client.h"
#include "outside_service.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

namespace {

using connections_test::Json;
using service_connections::Configuration;
using service_connections::Permission;
using service_connections::Source;
using P = Permission;

constexpr const char* kToken = "good-token-123";

// One connection world: the signed-in user of a scripted hosted service, the real Secret
// Service (items named by this test's own application id and origin), scripted dialogs and the
// outside stand-ins.
class ConnectionCommand : public ::testing::Test {
 protected:
  // The answer names u-ada, the same user id key() puts into the account, so the command and the
  // tests address the same keyring item. CONNECT_BUSY is global to the process and is cleared here
  // so that a test that stopped halfway cannot block the next.
  void SetUp() override {
    client.answers["/api/auth/me"] = Json{{"user", {{"id", "u-ada"}}}};
    service_connections::CONNECT_BUSY = false;
  }
  // The keyring outlives the process, so whatever a test stored has to be taken out again. Results
  // are dropped because usually some or all of these three items do not exist.
  void TearDown() override {
    for (const Source s : {Source::github, Source::google_drive, Source::clickup})
      (void)keyring.remove(key(s));
  }

  // The process id and the test name make the origin, and so the keyring account, differ between
  // tests and between runs going on at the same time.
  std::string origin() const {
    return "https://svc.example/" + std::to_string(::getpid()) + "/" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Built with the same two functions the production code offers for naming its items, so a test
  // can read or remove the stored record without going through the command.
  platform::CredentialKey key(Source source) const {
    return {service_connections::keychain_service(app_id),
            service_connections::account(origin(), "u-ada", source)};
  }
  // A null store means the real keyring. The returned environment points into the fixture, so it
  // must not outlive it; that includes the detached threads that spawn_blocking starts.
  service_connections::ConnectionEnv env(platform::CredentialStore* store = nullptr) {
    return {.client = &client,
            .app_id = app_id,
            .data_folder = [this] { return core::Result<std::filesystem::path>(data.path()); },
            .store = store ? store : &keyring,
            .dialogs = &dialogs,
            .spawn_blocking = [](std::function<void()> job) { std::thread(std::move(job)).detach(); },
            .outside = outside.settings(),
            .oauth = {}};
  }
  // Builds a fresh environment for each call, so what carries over between two calls lives in the
  // fixture, the credential store or the globals. By default there is no payload and the window is
  // "main", the label the command accepts.
  core::Result<Json> run(std::string_view operation, Configuration configuration,
                         std::optional<service_connections::Mutation> payload = std::nullopt,
                         platform::CredentialStore* store = nullptr, std::string window = "main") {
    return service_connections::desktop_service_connection(
        env(store), {.window_label = window,
                     .origin = origin(),
                     .configuration = std::move(configuration),
                     .operation = std::string(operation),
                     .payload = std::move(payload)});
  }
  // "state|message|items" or the sentence.
  static std::string brief(const core::Result<Json>& r) {
    // Each item is followed by a comma, so a reply with two resources ends in
    // "ada/plans,ada/notes," and one without items ends in a bare "|".
    if (!r) return r.error();
    std::string items;
    for (const auto& i : (*r)["items"]) items += i.get<std::string>() + ",";
    return (*r)["state"].get<std::string>() + "|" + (*r)["message"].get<std::string>() + "|" + items;
  }
  // Queues the two answers a token connection uses up: yes to the message, then the token in the
  // hidden entry.
  void connect_with(std::string token) {
    dialogs.push_message(true);
    dialogs.push_hidden(core::SecretString(token));
  }

  // Carries the process id as well, which keeps these keyring items apart from those of an
  // installed application and of a parallel run.
  std::string app_id = "diz.erodivedizoz.adadade.test" + std::to_string(::getpid());
  connections_test::FakeServiceClient client;
  platform::SecretServiceStore keyring;
  platform::ScriptedDialogs dialogs;
  connections_test::OutsideService outside;
  test_support::TempDir data;
  const Configuration github{Source::github, "", {P::read, P::create, P::delete_}};
};

const std::string kNotConnected = "disconnected|Not connected.|";
const std::string kConnected =
    "connected|Authenticated with the service. Selected Quillspan action limits saved.|";

// Walks one connection through its whole life, each step relying on the keyring state left by the
// one before.
TEST_F(ConnectionCommand, ConnectVerifyListLoadDisconnect) {
  REQUIRE_KEYRING();
  // Operation names are matched exactly, so a capital letter is enough to be refused.
  EXPECT_EQ(brief(run("Status", github)), "Unsupported connection operation.");
  EXPECT_EQ(brief(run("refresh", github)), "Unsupported connection operation.");
  EXPECT_EQ(brief(run("status", github)), kNotConnected);
  // Only the window label differs from the call above, so the label alone causes the refusal.
  EXPECT_EQ(brief(run("status", github, std::nullopt, nullptr, "other")),
            "Connections require the main window.");

  // A pasted token often brings a line ending along. The stored record below holds good-token-123
  // without it.
  connect_with(std::string(kToken) + "\r\n");
  EXPECT_EQ(brief(run("connect", github)), kConnected);
  const auto requests = dialogs.requests();
  // One question and one token entry, in that order; the checks below rely on the positions.
  ASSERT_EQ(requests.size(), 2u);
  const auto info = std::get<platform::MessageDialogRequest>(requests[0]);
  EXPECT_EQ(info.title, "Connect source");
  EXPECT_EQ(info.text,
            "Authenticate to https://api.github.com with a provider-issued token? Quillspan will "
            "verify it with this service. Paste the service API token in the next private dialog. "
            "Do not enter your login password. Tokens stay in this computer's system keyring. "
            "Provider permissions may be broader than the actions you selected in Quillspan.");
  const auto& entry = std::get<platform::HiddenTextRequest>(requests[1]);
  EXPECT_EQ(entry.title, "Quillspan \u2014 service authentication");
  EXPECT_EQ(entry.prompt,
            "Paste the provider API token for https://api.github.com. Do not enter your login "
            "password.");
  EXPECT_EQ(entry.ok_label, "Connect");

  // The credential store holds the record, token trimmed.
  const auto stored = keyring.get(key(Source::github));
  // Read straight from the keyring and compared as exact text, so a change in key order, spacing
  // or permission order fails here. The refresh field is null because a pasted token comes without
  // OAuth refresh data.
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()),
            R"({"configuration":{"source":"github","endpoint":"https://api.github.com","permissions":["read","create","delete"]},"token":"good-token-123","refresh":null})");

  EXPECT_EQ(brief(run("status", github)), "connected|Authentication verified with the service.|");
  EXPECT_EQ(brief(run("list", github)), "connected|Loaded real service resources.|ada/plans,ada/notes,");
  // Load needs the source and nothing else from the caller: this endpoint is not a URL and the
  // permission list is empty, yet the stored configuration comes back.
  const auto loaded = run("load", {Source::github, "not checked", {}});
  EXPECT_EQ(brief(loaded), "changed|Saved connection loaded. Verify it to check current service access.|");
  EXPECT_EQ((*loaded)["configuration"]["endpoint"], "https://api.github.com");
  // The same three permissions in another order count as a different configuration, so status asks
  // for a new connection instead of verifying this one.
  EXPECT_EQ(brief(run("status", {Source::github, "", {P::create, P::read, P::delete_}})),
            "changed|Connection configuration changed. Reconnect to apply this destination and "
            "permissions.|");

  // Disconnect has to move REVISION on by exactly one. The counter is global, so the test compares
  // with its value just before the call instead of a fixed number.
  const std::uint64_t before = service_connections::REVISION.load();
  // The endpoint and the empty permission list would not pass the configuration check, but removal
  // must still work, so that a connection can be dropped whatever the form holds.
  EXPECT_EQ(brief(run("disconnect", {Source::github, "http://x", {}})),
            "disconnected|Removed from this computer. Revoke the token at the provider to remove "
            "its provider-side grant.|");
  EXPECT_EQ(service_connections::REVISION.load(), before + 1);
  EXPECT_EQ(brief(run("status", github)), kNotConnected);
  // The first 13 characters are "disconnected" and the separator; the rest of the message is left
  // open here.
  EXPECT_EQ(brief(run("disconnect", github)).substr(0, 13), "disconnected|");  // absent is fine
  EXPECT_EQ(brief(run("cancel", github)), "cancelled|Sign-in cancellation requested.|");
  // Cancel sets a global flag and returns without waiting for a sign-in to end. It succeeds here
  // although none is running.
  EXPECT_TRUE(service_oauth::CANCEL.load());
}

// Goes through the ways a connection attempt can fail, from the first dialog to the service's own
// answer. The two checks at the end cover all of them together: nothing was saved and the busy
// flag was released.
TEST_F(ConnectionCommand, ConnectRefusals) {
  REQUIRE_KEYRING();
  dialogs.push_message(false);
  EXPECT_EQ(brief(run("connect", github)), "cancelled|Connection cancelled.|");
  dialogs.push_message(true);
  dialogs.push_hidden(std::nullopt);
  EXPECT_EQ(brief(run("connect", github)), "cancelled|Connection cancelled.|");
  // In turn: seven characters, a space inside, three trailing equals signs, and a letter outside
  // ASCII. Two trailing equals signs do pass, as the next case shows by getting as far as the
  // service. The last literal is split in two because the hex escape would otherwise take in the
  // d, e and f that follow.
  for (const char* bad : {"1234567", "good token", "abcdefgh===", "abc\xc3\xa9" "defgh"}) {
    connect_with(bad);
    EXPECT_EQ(brief(run("connect", github)), "Enter only the provider token, up to 8 KiB.") << bad;
  }
  connect_with("wrong-token-456==");
  EXPECT_EQ(brief(run("connect", github)),
            "Service authentication or access failed (HTTP 401). Check the credential's granted "
            "permissions.");
  EXPECT_EQ(brief(run("oauth", github)),
            "Browser OAuth is not configured for this source. Use its supported provider token "
            "flow.");
  // No dialog answers are queued here: the configuration is refused before the user is asked
  // anything.
  EXPECT_EQ(brief(run("connect", {Source::grok, "", {P::read, P::create}})),
            "This source currently supports discovery only. Select Read.");
  EXPECT_FALSE(keyring.get(key(Source::github)));
  EXPECT_FALSE(service_connections::CONNECT_BUSY.load());
}

// Holds one connection open inside its token dialog, on another thread, and disconnects meanwhile.
// The connection that resumes afterwards must notice the change and give up instead of saving its
// token.
TEST_F(ConnectionCommand, DisconnectDuringTheTokenDialogWins) {
  REQUIRE_KEYRING();
  // The first promise tells the test that the token dialog is open; the second lets that dialog
  // return. Together they fix the order of the two threads without sleeping.
  std::promise<void> opened, release;
  auto released = release.get_future().share();
  dialogs.set_responder([&](const platform::ScriptedDialogs::Request& r) -> platform::ScriptedDialogs::Answer {
    if (std::holds_alternative<platform::MessageDialogRequest>(r)) return true;
    // A promise can be set once, so a second token dialog would throw here. The two refused calls
    // below must therefore stop before opening one.
    opened.set_value();
    released.wait();
    return std::optional<core::SecretString>(core::SecretString(kToken));
  });
  auto first = std::async(std::launch::async, [&] { return run("connect", github); });
  opened.get_future().wait();
  // The busy flag covers every source and both ways of connecting: a Google Drive OAuth attempt is
  // turned away by an open GitHub token dialog.
  EXPECT_EQ(brief(run("connect", github)), "Finish the current source connection first.");
  EXPECT_EQ(brief(run("oauth", {Source::google_drive, "", {P::read}})),
            "Finish the current source connection first.");
  // Disconnect is let through while the flag is held, although there is no stored item yet to
  // remove.
  EXPECT_EQ(brief(run("disconnect", github)).substr(0, 13), "disconnected|");
  release.set_value();
  EXPECT_EQ(brief(first.get()), "Account or connection changed. Retry.");
  EXPECT_FALSE(keyring.get(key(Source::github)));
  EXPECT_TRUE(outside.requests().empty());  // not even probed
}

// After saving, the command reads the item back. If the content is not what it wrote, it restores
// the earlier state: no item in the first round, the previous secret in the second.
TEST_F(ConnectionCommand, UnverifiedSaveIsUndone) {
  platform::MemoryCredentialStore store;
  const auto k = key(Source::github);
  const std::string previous = "previous secret";
  for (const bool had_previous : {false, true}) {
    if (had_previous) store.put(k, core::as_bytes(core::SecretString(previous)));
    // Another writer changes the item right after our write.
    store.on_set([k, calls = std::make_shared<int>(0)](platform::MemoryCredentialStore& s,
                                                        const platform::CredentialKey& key) {
      // Only the first write to this key is overwritten. The command's own restoring write comes
      // later and must stay as it is, or the second round could not find the previous secret. The
      // counter is shared because std::function may copy the callback.
      if (key == k && (*calls)++ == 0) s.put(k, core::as_bytes(core::SecretString("someone else")));
    });
    connect_with(kToken);
    EXPECT_EQ(brief(run("connect", github, std::nullopt, &store)), "Connection save was not verified.");
    // Looks at the final content of the store after the command has finished undoing its save.
    const auto left = store.peek(k);
    EXPECT_EQ(left.has_value(), had_previous);
    if (left) {
      EXPECT_EQ(std::string(left->begin(), left->end()), previous);
    }
  }
  // A stored record that does not read.
  store.on_set(nullptr);
  // Valid JSON whose configuration lacks its fields. The user is told to disconnect and
  // authenticate again, instead of being shown a parse error.
  store.put(k, core::as_bytes(core::SecretString(R"({"configuration":{},"token":"x"})")));
  EXPECT_EQ(brief(run("status", github, std::nullopt, &store)),
            "Stored connection invalid. Disconnect and authenticate again.");
  // One failing read is reported as a locked or unavailable store, which is kept apart from "Not
  // connected."
  store.fail_next(platform::MemoryCredentialStore::Op::get, 1);
  EXPECT_EQ(brief(run("load", github, std::nullopt, &store)),
            "OS credential store locked or unavailable.");
}

// Changes to the real service pass several gates: the payload and permission checks, the user's
// confirmation, and a second look at the account after the dialog closes. Each is made to refuse
// in turn before one deletion goes through.
TEST_F(ConnectionCommand, ConfirmedChanges) {
  REQUIRE_KEYRING();
  connect_with(kToken);
  ASSERT_EQ(brief(run("connect", github)), kConnected);
  // Connecting has already sent requests to verify the token, so later checks compare with this
  // count instead of zero.
  const std::size_t probes = outside.requests().size();

  EXPECT_EQ(brief(run("create", github)), "Enter the target and name for this action.");
  EXPECT_EQ(brief(run("update", github, service_connections::Mutation{"ada/plans", "x"})),
            "This action is not allowed by this Quillspan connection.");
  // The two requests counted are those of the connect step above.
  EXPECT_TRUE(dialogs.requests().size() == 2);  // no confirmation was shown

  dialogs.push_message(false);
  EXPECT_EQ(brief(run("delete", github, service_connections::Mutation{"ada/plans", ""})),
            "cancelled|Service action cancelled. No mutation was sent.|");
  const auto asked = std::get<platform::MessageDialogRequest>(dialogs.requests().back());
  EXPECT_EQ(asked.title, "Confirm service action");

  // The account moves while the confirmation is open: nothing is sent.
  dialogs.set_responder([&](const platform::ScriptedDialogs::Request&) -> platform::ScriptedDialogs::Answer {
    // Stands for a sign-in change between the question and the answer. The user does confirm, so
    // the refusal comes from the account check alone.
    ++client.generation;
    return true;
  });
  EXPECT_EQ(brief(run("delete", github, service_connections::Mutation{"ada/plans", ""})),
            "Account changed. No mutation was sent.");
  // Goes back to queued answers, which the last step needs for its push_message.
  dialogs.set_responder(nullptr);
  // Neither the declined deletion nor the one overtaken by the account change reached the service.
  EXPECT_EQ(outside.requests().size(), probes);

  dialogs.push_message(true);
  EXPECT_EQ(brief(run("delete", github, service_connections::Mutation{"ada/plans", ""})),
            "connected|Service confirmed the requested action succeeded.|");
  const auto deletes = outside.requests("/repos/ada/plans");
  // One confirmation sends exactly one DELETE.
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0]["method"], "DELETE");
}

}  // namespace
