/*
 * Drives the saving, restoring, reading and removal of provider keys through a credential store
 * whose steps can be counted, interrupted and spoiled. World holds that store, a Connections
 * object that points to it and the freshness answer; its helpers save with the current mutation
 * generation and look at stored items directly. Race tests set the step counter to 0, hook one
 * numbered step to change something midway, then check both the reported error and what the store
 * holds afterwards. Some tests leave the process: for Python's digests, for a shell that holds a
 * lock, and for the session's Secret Service.
 */
#include "personal_ai/connections.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "core/uuid.h"
#include "personal_ai/stepped_store.h"

// Passed on to posix_spawn, so that the shell started by the lock test has this process's PATH and
// can find flock and sleep.
extern char** environ;

namespace personal_ai::connections {
namespace {

namespace fs = std::filesystem;
using Json = core::json::Value;
using platform::CredentialKey;
using platform::MemoryCredentialStore;

// Scope::make puts ".personal-ai.v1" after this id to form the service name that items are stored
// under.
constexpr std::string_view kAppId = "diz.erodivedizoz.adadade";

core::SecretBytes bytes(std::string_view text) {
  return core::SecretBytes(text.begin(), text.end());
}
std::string text(const core::SecretBytes& b) { return std::string(b.begin(), b.end()); }

using personal_ai::testing::SteppedStore;

// Member order matters here: `connections` keeps a pointer to `store`, and `locks` is built from
// `root`, which comes from the template string. Each must be declared after what it uses, and the
// store is then also destroyed after the connections.
struct World {
  SteppedStore store;
  std::string folder_template = (fs::temp_directory_path() / "personal-locks-XXXXXX").string();
  fs::path root = ::mkdtemp(folder_template.data());
  fs::path locks = root / "personal-ai-locks";
  Connections connections{{.store = &store, .search = ClientSearch{root, {}, {}}}};
  Scope scope = *Scope::make(kAppId, "https://service.example", "owner-1");
  bool fresh_answer = true;
  // Looks at fresh_answer on each call, so a test can make the account stale in the middle of an
  // operation. It captures `this`, so a World must stay where it was built.
  Fresh fresh = [this] { return fresh_answer; };

  ~World() { fs::remove_all(root); }

  // Dereferences without a check, so it is only for configurations known to be valid.
  CheckedConfiguration checked(config::Provider p, std::string model = "m",
                               std::optional<std::string> local = std::nullopt) {
    return *Configuration::checked({p, std::move(model), std::move(local)});
  }
  // The name under which an item is stored: the service, plus an account digest made from the
  // scope and the checked configuration.
  CredentialKey key(const CheckedConfiguration& c) { return {scope.service, scope.account(c)}; }
  // Reads from the inner store, past the stepped wrapper, so looking at an item is not one of the
  // steps that a test counts or hooks.
  std::optional<std::string> item(const CheckedConfiguration& c) {
    auto got = store.inner.peek(key(c));
    return got ? std::optional(text(*got)) : std::nullopt;
  }
  // Takes the mutation generation at the moment of the call. Earlier invalidations therefore don't
  // matter, and only one that comes while the save is running can make it fail.
  Result<ConnectionStatus> save(config::Provider p, std::string model, SecretChange change,
                                std::optional<std::string> local = std::nullopt) {
    return connections.save(connections.mutation_generation(), scope,
                            {p, std::move(model), std::move(local)}, std::move(change), locks,
                            fresh);
  }
};

SecretChange replace(std::string_view key) {
  return SecretChange::replace(*SecretInput::make(bytes(key)));
}

constexpr std::string_view kKey = "sk-abcdefghijklmnopqrstuvwxyz0123456789AB==";

// The digests of every array in `arrays`, one a line, from Python's json and hashlib.
std::string python_digests(const Json& arrays) {
  // The compact separators and ensure_ascii=False give JSON without spaces and with non-ASCII text
  // as plain UTF-8, the form the digest is taken over. The script uses single quotes only, because
  // it is placed between double quotes in the shell command.
  const std::string script =
      "import json,hashlib,sys\n"
      "for v in json.loads(sys.stdin.read()):\n"
      " print(hashlib.sha256(json.dumps(v,separators=(',',':'),"
      "ensure_ascii=False).encode()).hexdigest())\n";
  // A writable array, since mkstemp fills in the name. The input goes through a file because popen
  // in "r" mode offers a pipe for the output alone.
  char path[] = "/tmp/digest-input-XXXXXX";
  const int fd = ::mkstemp(path);
  const std::string input = core::json::write(arrays);
  EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  const std::string command = "python3 -c \"" + script + "\" < " + path;
  std::string out;
  // If Python can't be started, the result is empty or short and the comparison in the caller
  // fails.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  ::unlink(path);
  return out;
}

TEST(PersonalConnections, ScopeAndAccountDigest) {
  // An accepted origin is reduced to scheme, host and port: the host is lowercased, and the
  // default port 443 and a lone slash are dropped. A path, user info, a fragment or a query, even
  // an empty one, is refused rather than cut off.
  const std::pair<std::string_view, std::optional<std::string>> origins[] = {
      {"https://service.example", "https://service.example"},
      {"https://Service.Example:443/", "https://service.example"},
      {"http://127.0.0.1:8787", "http://127.0.0.1:8787"},
      {"https://service.example/api", std::nullopt},
      {"https://u@service.example", std::nullopt},
      {"https://service.example?", std::nullopt},
      {"https://service.example#x", std::nullopt},
      {"ftp://service.example", std::nullopt},
      {"service.example", std::nullopt},
  };
  for (const auto& [origin, expected] : origins) {
    auto scope = Scope::make(kAppId, origin, "owner");
    ASSERT_EQ(scope.has_value(), expected.has_value()) << origin;
    if (scope) {
      EXPECT_EQ(scope->origin, *expected);
      EXPECT_EQ(scope->service, "diz.erodivedizoz.adadade.personal-ai.v1");
    }
  }
  // The application id and the owner must not be empty, and an owner may hold no control
  // characters and at most 256 bytes.
  EXPECT_FALSE(Scope::make("", "https://s.example", "o"));
  EXPECT_FALSE(Scope::make(kAppId, "https://s.example", ""));
  EXPECT_FALSE(Scope::make(kAppId, "https://s.example", "o\u0085"));
  EXPECT_TRUE(Scope::make(kAppId, "https://s.example", std::string(256, 'o')));
  EXPECT_FALSE(Scope::make(kAppId, "https://s.example", std::string(257, 'o')));

  // Escapes as the reference writer makes them: control characters, quotes, backslash; DEL,
  // "/" and non-ASCII as they are.
  const std::string owners[] = {"owner-1", "a\"b\\c\n\t\x1f\x7f/é😀"};
  Json arrays = Json::array();
  std::string ours;
  for (const auto& owner : owners) {
    // Owner ids with control characters never pass Scope::make; the digest still escapes them.
    const Scope scope{"s", "http://[::1]:8787", owner};
    for (auto p : {config::Provider::openai, config::Provider::lmstudio, config::Provider::grok}) {
      // The model is absent from the array below, so the digests agree only if account() leaves it
      // out too. This is what lets a new model keep the stored key.
      const auto c = *Configuration::checked({p, "model-not-in-digest", std::nullopt});
      // The digest's input: the number 1, the origin, the owner, the provider's name and the
      // endpoint, in that order.
      const Json array = {1, scope.origin, owner, std::string(config::name(p)), c.endpoint};
      arrays.push_back(array);
      ours += scope.account(c) + "\n";
    }
  }
  // Two owners with three providers each make six lines, compared in order and as a whole.
  EXPECT_EQ(ours, python_digests(arrays));
}

TEST(PersonalConnections, SecretInputAndRecords) {
  // A key has 8 to 8192 characters. "=" may only close it, at most twice, and can't stand alone;
  // spaces are refused.
  const std::pair<std::string, bool> keys[] = {
      {"abcdefg", false},
      {"abcdefgh", true},
      {std::string(8192, 'k'), true},
      {std::string(8193, 'k'), false},
      {"abcdefgh===", false},
      {"abcdefgh==", true},
      {"abcd efgh", false},
      {"========", false},
      {std::string(38, 'a') + "==", true},
      {"a-._~+/b9", true},
  };
  for (const auto& [key, ok] : keys) EXPECT_EQ(SecretInput::make(bytes(key)).has_value(), ok);

  World w;
  // The endpoint is given with a bare slash and stored with /v1, because the record is made from
  // the checked configuration. The key is written as an array of byte values, "a" being 97.
  const auto c = w.checked(config::Provider::ollama, "m", "http://127.0.0.1:11434/");
  const auto record = encode({c.configuration, bytes("abcdefgh")});
  EXPECT_EQ(
      text(record),
      R"({"configuration":{"provider":"ollama","model":"m","local_endpoint":"http://127.0.0.1:11434/v1"},"secret":[97,98,99,100,101,102,103,104]})");
  auto decoded = decode(record, c);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text(decoded->secret), "abcdefgh");

  struct Refusal {
    std::string record;
    Kind kind;
  };
  const std::string other_model =
      R"({"configuration":{"provider":"ollama","model":"other","local_endpoint":"http://127.0.0.1:11434"},"secret":[]})";
  EXPECT_TRUE(decode(bytes(other_model), c));  // the model may differ; the endpoint normalises
  // Both the record and the configuration inside it may be arrays in field order. The omitted
  // endpoint then stands for the provider's default, which is the one `c` has.
  const std::string positional = R"([["ollama","m"],[]])";
  EXPECT_TRUE(decode(bytes(positional), c));
  std::string padded = text(record);
  // Puts spaces in front of the closing brace, where JSON allows them, so that only the size is
  // wrong. The number inserted is limit − size + 1, which brings the total to one byte over the
  // limit.
  padded.insert(padded.size() - 1, kMaxRecordBytes - padded.size() + 1, ' ');
  // A record that can't be read, or that belongs to another provider or endpoint, is a keychain
  // error. The model with a leading space is different: the record reads well, but its
  // configuration breaks a rule, so the kind is invalid. The eight spaces (32) are long enough for
  // a key but not allowed in one, and 256 is no byte.
  const Refusal refusals[] = {
      {padded, Kind::keychain},
      {R"({"configuration":["ollama","m","http://127.0.0.1:1234"],"secret":[]})", Kind::keychain},
      {R"({"configuration":["lmstudio","m","http://127.0.0.1:11434"],"secret":[]})",
       Kind::keychain},
      {R"({"configuration":["ollama","m"],"secret":[32,32,32,32,32,32,32,32]})", Kind::keychain},
      {R"({"configuration":["ollama","m"],"secret":[256]})", Kind::keychain},
      {R"({"configuration":["ollama","m"],"secret":[],"x":1})", Kind::keychain},
      {R"({"configuration":["ollama","m"]})", Kind::keychain},
      {R"({"configuration":["ollama"," m"],"secret":[]})", Kind::invalid},
      {"not json", Kind::keychain},
  };
  EXPECT_EQ(padded.size(), kMaxRecordBytes + 1);
  for (const auto& r : refusals) {
    auto got = decode(bytes(r.record), c);
    ASSERT_FALSE(got) << r.record.substr(0, 120);
    EXPECT_EQ(got.error().kind, r.kind) << r.record.substr(0, 120);
  }
  // Takes out one of the padding spaces, the character just before the closing brace, which brings
  // the record down to the limit itself.
  padded.erase(padded.size() - 2, 1);
  EXPECT_TRUE(decode(bytes(padded), c));  // exactly 131,072 bytes
}

TEST(PersonalConnections, SaveRestoreAndStatus) {
  World w;
  const auto openai = w.checked(config::Provider::openai);
  // Keep without an item writes an empty key.
  auto saved = w.save(config::Provider::openai, "gpt-a", SecretChange::keep());
  ASSERT_TRUE(saved) << saved.error().sentence;
  EXPECT_EQ(
      core::json::write(saved->to_json()),
      R"({"state":"not_configured","configuration":{"provider":"openai","model":"gpt-a","local_endpoint":null},"credential_saved":false,"embedded_available":true,"message":null})");
  EXPECT_EQ(
      w.item(openai),
      R"({"configuration":{"provider":"openai","model":"gpt-a","local_endpoint":null},"secret":[]})");
  ASSERT_TRUE(w.save(config::Provider::openai, "gpt-a", replace(kKey)));
  // A new model with keep keeps the key: the model is not part of the item's name.
  saved = w.save(config::Provider::openai, "gpt-b", SecretChange::keep());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "configured");
  EXPECT_TRUE(saved->credential_saved);
  // The snapshot carries the key, the model and the destination together. The checks after clear()
  // use this same object, to show that it stops being valid while someone still holds it.
  auto snapshot = w.connections.snapshot(w.scope, config::Provider::openai, w.fresh);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(text(*(*snapshot)->secret()), kKey);
  EXPECT_EQ((*snapshot)->model(), "gpt-b");
  EXPECT_EQ((*snapshot)->destination(), "https://api.openai.com/v1");

  // An account change forgets the entry; restore brings back the stored model, not the given one.
  w.connections.clear();
  EXPECT_FALSE((*snapshot)->valid());
  EXPECT_EQ(w.connections.status(w.scope, config::Provider::openai).error().sentence, kNotSaved);
  auto restored =
      w.connections.restore(w.connections.mutation_generation(), w.scope,
                            {config::Provider::openai, "other", std::nullopt}, w.locks, w.fresh);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->configuration.model, "gpt-b");
  EXPECT_EQ(restored->state, "configured");

  // Replacing an entry kills snapshots made from the old one.
  auto before = *w.connections.snapshot(w.scope, config::Provider::openai, w.fresh);
  ASSERT_TRUE(w.save(config::Provider::openai, "gpt-c", SecretChange::keep()));
  EXPECT_FALSE(before->valid());

  // Forget of an API provider keeps the item with an empty key.
  saved = w.save(config::Provider::openai, "gpt-c", SecretChange::forget());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "not_configured");
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kNotSaved);

  // Official clients never touch the credential store and refuse a key.
  const int calls = w.store.steps;
  EXPECT_EQ(w.save(config::Provider::codex, "gpt-5", replace(kKey)).error().sentence, kInvalid);
  auto codex = w.save(config::Provider::codex, "gpt-5", SecretChange::keep());
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->state, "client_verification_required");
  EXPECT_FALSE(codex->embedded_available);
  EXPECT_EQ(codex->message, std::string(kCodexNotice));
  // A missing model is reported ahead of the need to verify the client, so the state differs from
  // the one for codex above.
  auto grok = w.save(config::Provider::grok, "", SecretChange::keep());
  EXPECT_EQ(grok->state, "model_required");
  EXPECT_EQ(grok->message, std::string(kGrokNotice));
  EXPECT_EQ(w.store.steps, calls);
  // There is no stored item to restore for an official client. The two are refused differently:
  // codex with its own unsupported error, grok with the general invalid sentence.
  EXPECT_EQ(w.connections
                .restore(w.connections.mutation_generation(), w.scope,
                         {config::Provider::codex, "m", std::nullopt}, w.locks, w.fresh)
                .error(),
            (Error{Kind::client, std::string(kCodexUnsupported)}));
  EXPECT_EQ(w.connections
                .restore(w.connections.mutation_generation(), w.scope,
                         {config::Provider::grok, "m", std::nullopt}, w.locks, w.fresh)
                .error()
                .sentence,
            kInvalid);
  // A snapshot works without a key for an official client, and secret() then returns nothing.
  auto cs = w.connections.snapshot(w.scope, config::Provider::codex, w.fresh);
  ASSERT_TRUE(cs);
  EXPECT_FALSE((*cs)->secret());
}

TEST(PersonalConnections, LocalServersInMemoryOrInTheStore) {
  World w;
  const auto ollama = w.checked(config::Provider::ollama);
  auto saved = w.save(config::Provider::ollama, "llama", SecretChange::keep());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "configured");
  // A local server saved without a key lives only in memory; not even a lookup in the store takes
  // place.
  EXPECT_EQ(w.store.steps, 0);
  auto snapshot = *w.connections.snapshot(w.scope, config::Provider::ollama, w.fresh);
  EXPECT_FALSE(snapshot->secret());
  // With nothing in the store, there is nothing to restore, although the entry in memory is still
  // in use.
  EXPECT_EQ(w.connections
                .restore(w.connections.mutation_generation(), w.scope,
                         {config::Provider::ollama, "llama", std::nullopt}, w.locks, w.fresh)
                .error()
                .sentence,
            kNotSaved);

  ASSERT_TRUE(w.save(config::Provider::ollama, "llama", replace(kKey)));
  EXPECT_TRUE(w.item(ollama));
  EXPECT_EQ(text(*(*w.connections.snapshot(w.scope, config::Provider::ollama, w.fresh))->secret()),
            kKey);
  // Keep on the store-backed entry stays in the store.
  ASSERT_TRUE(w.save(config::Provider::ollama, "llama2", SecretChange::keep()));
  // The new model has to reach the stored record too, or a later restore would bring back the old
  // one.
  EXPECT_NE(w.item(ollama)->find("llama2"), std::string::npos);
  // Forget deletes the item and leaves a memory-only entry.
  saved = w.save(config::Provider::ollama, "llama2", SecretChange::forget());
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->credential_saved);
  EXPECT_FALSE(w.item(ollama));
  // The entry itself remains, so the server can still be used without a key, but it no longer
  // refers to the store.
  EXPECT_FALSE(w.connections.entry(w.scope, config::Provider::ollama)->in_vault);
  EXPECT_FALSE((*w.connections.snapshot(w.scope, config::Provider::ollama, w.fresh))->secret());
}

TEST(PersonalConnections, ChangesBetweenStoreStepsLeaveTheStoreAsBefore) {
  // Three ways for a save to be overtaken: its generation is made invalid, all entries are
  // cleared, or the `fresh` callback starts to answer no. Each must lead to the same error and the
  // same stored item.
  enum class Interference { invalidate, clear, stale };
  for (auto interference : {Interference::invalidate, Interference::clear, Interference::stale}) {
    for (int step = 0; step < 3; ++step) {  // get previous, set, read back
      World w;
      ASSERT_TRUE(w.save(config::Provider::xai, "grok-4", replace(kKey)));
      const auto xai = w.checked(config::Provider::xai);
      const auto previous = w.item(xai);
      // Counted from here, so that step 0 is the second save's first access and not the first
      // save's.
      w.store.steps = 0;
      // The hook is called before each step and acts at one of them only, so the steps of a
      // rollback go through undisturbed. The loop variables are captured by value, the World by
      // reference.
      w.store.before = [&, step, interference](int at) {
        if (at != step) return;
        if (interference == Interference::invalidate) w.connections.invalidate_mutations();
        if (interference == Interference::clear) w.connections.clear();
        if (interference == Interference::stale) w.fresh_answer = false;
      };
      auto saved = w.save(config::Provider::xai, "grok-5", replace("another-key-123"));
      w.store.before = nullptr;
      ASSERT_FALSE(saved) << step;
      EXPECT_EQ(saved.error(), (Error{Kind::changed, std::string(kChanged)})) << step;
      // At step 0 nothing has been written yet, so stopping is enough. At step 2 the new record is
      // already stored, and the old one can only be back because the save wrote it again.
      EXPECT_EQ(w.item(xai), previous) << step;
    }
  }
}

TEST(PersonalConnections, ReadBackMismatchAndFailedRollback) {
  // Undoing a write means two different things: putting back the former record if there was one,
  // and deleting the new one if there was none. In the second case `previous` is empty, and so
  // must the item be.
  for (bool had_item : {true, false}) {
    World w;
    const auto anthropic = w.checked(config::Provider::anthropic);
    if (had_item) {
      ASSERT_TRUE(w.save(config::Provider::anthropic, "claude", replace(kKey)));
    }
    const auto previous = w.item(anthropic);
    // The counter starts again here, which makes the second save's accesses 0 for reading the old
    // item, 1 for the write and 2 for the read-back.
    w.store.steps = 0;
    w.store.garble_get = 2;  // the read-back after the write
    auto saved = w.save(config::Provider::anthropic, "claude-2", replace("abcdefghij"));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), (Error{Kind::keychain, std::string(kKeychain)}));
    EXPECT_EQ(w.item(anthropic), previous);
    if (had_item) {
      // The entry in memory must not run ahead of the store, so it still names the old model.
      EXPECT_EQ(w.connections.status(w.scope, config::Provider::anthropic)->configuration.model,
                "claude");
    }
  }
  // The rollback's own failure is reported as the store's failure, whatever caused it.
  World w;
  const auto anthropic = w.checked(config::Provider::anthropic);
  ASSERT_TRUE(w.save(config::Provider::anthropic, "claude", replace(kKey)));
  w.store.steps = 0;
  // Two troubles in a row: the invalidation at step 2 makes the save undo its write, and step 3,
  // the write that would undo it, is made to fail.
  w.store.before = [&](int at) {
    if (at == 2) w.connections.invalidate_mutations();          // before the read-back
    if (at == 3) w.store.inner.fail_next(1, "rollback fails");  // the rollback's write
  };
  auto saved = w.save(config::Provider::anthropic, "claude-2", replace("abcdefghij"));
  // The invalidation alone would have given kChanged. The failed rollback takes precedence,
  // because the store is then not as it was before.
  EXPECT_EQ(saved.error(), (Error{Kind::keychain, std::string(kKeychain)}));
  EXPECT_NE(w.item(anthropic)->find("claude-2"), std::string::npos);  // left as written
}

TEST(PersonalConnections, StoreFailuresAndSnapshotRaces) {
  World w;
  ASSERT_TRUE(w.save(config::Provider::openai, "gpt", replace(kKey)));
  const auto openai = w.checked(config::Provider::openai);
  // Locked store: every step fails with the store's sentence, never the vault's own.
  w.store.inner.set_locked(true);
  EXPECT_EQ(w.save(config::Provider::openai, "gpt", SecretChange::keep()).error().sentence,
            kKeychain);
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kKeychain);
  w.store.inner.set_locked(false);
  // An item that vanished behind the entry.
  w.store.inner.erase(w.key(openai));
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kNotSaved);
  // A record for another endpoint under this item's name.
  const auto other = *Configuration::checked({config::Provider::xai, "m", std::nullopt});
  // The record is well formed in itself, but it names another provider than the item it is stored
  // under. The snapshot must refuse it, or a key for one service could be sent to another.
  const auto wrong = encode({other.configuration, bytes(kKey)});
  w.store.inner.put(w.key(openai), wrong);
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kKeychain);
  w.fresh_answer = false;
  // The mismatched record is still in place, yet the answer is kChanged: a stale account is
  // reported ahead of what is wrong with the store.
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kChanged);
  // Keep over an unreadable record writes nothing.
  w.fresh_answer = true;
  EXPECT_EQ(w.save(config::Provider::openai, "gpt", SecretChange::keep()).error().sentence,
            kKeychain);
  // A keep has to read the old key first. If that fails, the save stops before writing, and the
  // bytes stay exactly as they were.
  EXPECT_EQ(*w.store.inner.peek(w.key(openai)), wrong);
}

TEST(PersonalConnections, RemoveAndItsRace) {
  World w;
  const auto openai = w.checked(config::Provider::openai);
  // A new Connections starts at generation 0, so the refusal is about the missing entry and not
  // about an outdated generation.
  EXPECT_EQ(
      w.connections.remove(0, w.scope, config::Provider::openai, w.locks, w.fresh).error().sentence,
      kNotSaved);
  ASSERT_TRUE(w.save(config::Provider::openai, "gpt", replace(kKey)));
  // Taken before the removal, to show that removing an entry also ends the snapshots already
  // handed out.
  auto snapshot = *w.connections.snapshot(w.scope, config::Provider::openai, w.fresh);
  ASSERT_TRUE(w.connections.remove(w.connections.mutation_generation(), w.scope,
                                   config::Provider::openai, w.locks, w.fresh));
  EXPECT_FALSE(w.item(openai));
  EXPECT_FALSE(snapshot->valid());

  // Invalidated while the item is being deleted: the item is gone, the entry stays and still
  // says "configured" until a request finds no item.
  ASSERT_TRUE(w.save(config::Provider::openai, "gpt", replace(kKey)));
  w.store.steps = 0;
  // For a removal, step 0 is the deletion itself. The hook runs just before it, too late to stop
  // the deletion but in time for the check that follows.
  w.store.before = [&](int at) {
    if (at == 0) w.connections.invalidate_mutations();
  };
  // Read before the call and outdated by the hook, which is why the removal ends with kChanged.
  const auto g = w.connections.mutation_generation();
  EXPECT_EQ(w.connections.remove(g, w.scope, config::Provider::openai, w.locks, w.fresh).error(),
            (Error{Kind::changed, std::string(kChanged)}));
  w.store.before = nullptr;
  EXPECT_FALSE(w.item(openai));
  EXPECT_EQ(w.connections.status(w.scope, config::Provider::openai)->state, "configured");
  EXPECT_EQ(w.connections.snapshot(w.scope, config::Provider::openai, w.fresh).error().sentence,
            kNotSaved);
}

// Another process holds the item's lock: the save waits out the lock's retry time, then fails
// with the store's sentence and writes nothing.
TEST(PersonalConnections, AnotherProcessHoldsTheLock) {
  World w;
  const auto openai = w.checked(config::Provider::openai);
  // The lock is taken and released once below, in a block of its own, before another process asks
  // for it. The shell needs the lock folder to exist, since its redirection can create a file but
  // not a folder.
  const std::string account = w.scope.account(openai);
  { ASSERT_TRUE(terminal_provider::credentials::lock_vault(w.locks, account)); }
  const std::string lock_file = (w.locks / (account + ".lock")).string();

  int ready[2];
  // With O_CLOEXEC the child keeps the write end only as its standard output, made by the dup2
  // action, and not under the original numbers.
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 1);
  // The shell takes the lock on a descriptor that `sleep` inherits, so killing the one process
  // releases it.
  const std::string script = "exec 9<>'" + lock_file + "'; flock -x 9; echo held; exec sleep 30";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char buffer[8];
  // Blocks until the shell prints "held", which it does only after flock has returned, so the lock
  // is certainly taken from here on. Because the parent has closed its own write end, a shell that
  // dies early gives a result of 0 and a failed assertion instead of an endless wait.
  ASSERT_GT(::read(ready[0], buffer, sizeof buffer), 0);
  ::close(ready[0]);

  int tries = 0;
  auto start = std::chrono::steady_clock::now();
  World* world = &w;
  // A second Connections over the same store, which differs in having the counted clock. Its
  // generation starts at 0, which is what the saves below pass.
  Connections waiting({.store = &world->store,
                       .search = ClientSearch{},
                       .lock_clock = {[&] { return start + std::chrono::milliseconds(20) * tries; },
                                      [&](std::chrono::milliseconds) { ++tries; }}});
  auto saved = waiting.save(0, w.scope, {config::Provider::openai, "gpt", std::nullopt},
                            replace(kKey), w.locks, w.fresh);
  EXPECT_EQ(saved.error(), (Error{Kind::keychain, std::string(kKeychain)}));
  // 3,000 ms in steps of 20 ms come to about 150 tries; asking for 100 leaves some room while
  // still ruling out a save that gives up early.
  EXPECT_GE(tries, 100);  // 3 s of 20 ms retries on the injected clock
  EXPECT_FALSE(w.item(openai));

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // waitpid has returned, so the process and its hold on the lock are gone. The same save with the
  // same generation now succeeds, which shows that the failed attempt left nothing in its way.
  ASSERT_TRUE(waiting.save(0, w.scope, {config::Provider::openai, "gpt", std::nullopt},
                           replace(kKey), w.locks, w.fresh));
}

// One round trip through the session's real Secret Service.
TEST(PersonalConnections, SecretServiceRoundTrip) {
  std::string folder_template = (fs::temp_directory_path() / "personal-ss-XXXXXX").string();
  const fs::path root = ::mkdtemp(folder_template.data());
  platform::SecretServiceStore store;
  // A new random owner gives an account name of its own, so the test can't meet items already in
  // the user's real store.
  const Scope scope = *Scope::make(kAppId, "https://service.example", core::new_uuid_v4());
  const auto lmstudio =
      *Configuration::checked({config::Provider::lmstudio, "qwen", "http://[::1]:1234/"});
  auto fresh = [] { return true; };
  {
    // This object lives only inside the block. The later one starts with no entries, so whatever
    // it restores has to come from the store.
    Connections connections({.store = &store});
    auto saved =
        connections.save(0, scope, lmstudio.configuration, replace(kKey), root / "locks", fresh);
    ASSERT_TRUE(saved) << saved.error().sentence;
    EXPECT_EQ(saved->configuration.local_endpoint, "http://[::1]:1234/v1");
  }
  Connections later({.store = &store});
  // The endpoint lacks the trailing slash used before, and the model is a different one. The item
  // is found all the same, as the name uses the normalised endpoint and no model, and the stored
  // model "qwen" comes back.
  auto restored = later.restore(0, scope, {config::Provider::lmstudio, "x", "http://[::1]:1234"},
                                root / "locks", fresh);
  ASSERT_TRUE(restored) << restored.error().sentence;
  EXPECT_EQ(restored->configuration.model, "qwen");
  EXPECT_EQ(text(*(*later.snapshot(scope, config::Provider::lmstudio, fresh))->secret()), kKey);
  // Also clears up, since this store outlives the test.
  ASSERT_TRUE(later.remove(0, scope, config::Provider::lmstudio, root / "locks", fresh));
  auto gone = store.get({scope.service, scope.account(lmstudio)});
  ASSERT_FALSE(gone);
  // missing() tells an absent item from a store that failed to answer, which would also give an
  // error here.
  EXPECT_TRUE(gone.error().missing());
  fs::remove_all(root);
}

}  // namespace
}  // namespace personal_ai::connections
