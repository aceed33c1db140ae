/*
 * Exercises the terminal identity layer from the bottom up: bounded canonical JSON, scopes, device
 * key naming and storage, the challenge, device and session records, and finally the enrol and
 * register commands. Most tests are tables whose rows change one thing in a valid input and name
 * either the expected text or the exact refusal sentence. Key tests share one pattern: a store and
 * a lock form a vault, load_key reads or creates through it, and the store is then inspected for
 * what was left behind. Command tests run against a local service that logs requests and verified
 * signatures, and require signing in first. The last part starts this same program twice to race
 * for one key, so its two tests work as parent and child.
 */
#include "identity/terminal_identity.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "identity/identity_service.h"
#include "policy/canonical.h"
#include "policy/canonical_corpus.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

// POSIX leaves the declaration of this variable to the program. The race test copies the list it
// points to into the environment of the processes it starts.
extern char** environ;

namespace {

using core::json::Value;
using terminal_identity::KeyCreation;
using terminal_identity::Scope;

// The text must parse: value() throws on a refusal, so a mistyped literal ends the test instead of
// passing on as an empty value.
Value json(std::string_view text) { return core::json::parse(text).value(); }

// Returns count arrays inside one another with the innermost empty. The first array exists before
// the loop, which is why it starts at 1: nested_arrays(3) wraps twice and gives [[[]]].
Value nested_arrays(int count) {
  Value v = Value::array();
  for (int i = 1; i < count; ++i) v = Value::array({std::move(v)});
  return v;
}

// Puts inner below the given number of arrays, so inner itself sits at level arrays + 1. With 32
// arrays a number is judged at level 33, the deepest one allowed; with 33 it falls on level 34.
Value wrapped(Value inner, int arrays) {
  for (int i = 0; i < arrays; ++i) inner = Value::array({std::move(inner)});
  return inner;
}

// The accepted range is closed at both ends: 1 and 8 * 1024 * 1024 = 8'388'608 pass, while 0 and
// 8'388'609 are refused before anything is written.
TEST(CanonicalLimited, BoundIsOneByteTo8MiB) {
  struct Case {
    std::size_t bound;
    bool valid;
  } cases[] = {{0, false}, {1, true}, {65'536, true}, {8'388'608, true}, {8'388'609, false}};
  for (const auto& c : cases) {
    // The text of the value 1 is a single byte and so fits even the smallest bound. A refusal in
    // this loop can therefore come from the bound alone, not from the length of the text.
    const auto text = terminal_identity::canonical_limited(Value(1), c.bound);
    if (c.valid) {
      EXPECT_EQ(text, "1") << c.bound;
    } else {
      EXPECT_EQ(text.error(), "Canonical bound invalid.") << c.bound;
    }
  }
  // A value needs a valid bound even when it could not be written anyway.
  EXPECT_EQ(terminal_identity::canonical_limited(Value(1.5), 0).error(),
            "Canonical bound invalid.");
}

// The limit is inclusive and counts the bytes of the finished text. The sorted text here is 21
// bytes long, so a bound of 21 returns it and a bound of 20 refuses it.
TEST(CanonicalLimited, TextOfExactlyTheBoundPasses) {
  // The members are given with b first, so the comparison also shows that the length is measured
  // on the sorted text.
  const auto v = json(R"({"b":"xyz","a":[1,2]})");
  const std::string text = R"({"a":[1,2],"b":"xyz"})";
  EXPECT_EQ(terminal_identity::canonical_limited(v, text.size()), text);
  EXPECT_EQ(terminal_identity::canonical_limited(v, text.size() - 1).error(),
            "Canonical value exceeds limit.");
  // Refusals of the writer come before the length.
  EXPECT_EQ(
      terminal_identity::canonical_limited(Value::array({1.5, std::string(100, 'x')}), 10).error(),
      "Canonical numbers must be safe integers.");
}

// Pins which values have a canonical text and, where two rules are broken at once, which refusal
// wins. Integers pass up to 2^53 - 1 = 9007199254740991 in either sign. Spellings such as 1.0 and
// -0 are refused although they equal whole numbers, and keys may have 1 to 128 characters.
TEST(CanonicalLimited, Refusals) {
  struct Case {
    Value value;
    std::string result;  // the text, or the refusal
  } cases[] = {
      {json("9007199254740991"), "9007199254740991"},
      {json("-9007199254740991"), "-9007199254740991"},
      {json("9007199254740992"), "Canonical numbers must be safe integers."},
      {json("-9007199254740992"), "Canonical numbers must be safe integers."},
      {json("1.0"), "Canonical numbers must be safe integers."},
      {json("-0"), "Canonical numbers must be safe integers."},
      {json(R"({"b":1,"a":2})"), R"({"a":2,"b":1})"},
      {json(R"({"":1})"), "Invalid canonical key."},
      {Value{{std::string(128, 'k'), 1}}, "{\"" + std::string(128, 'k') + "\":1}"},
      {Value{{std::string(129, 'k'), 1}}, "Invalid canonical key."},
      {json(R"({"a b":1})"), "Invalid canonical key."},
      {json(R"({"\u00e9":1})"), "Invalid canonical key."},
      // Every key is judged before any member value, wherever the bad key sorts.
      {json(R"({"a":1.5,"z z":1})"), "Invalid canonical key."},
      {json(R"({"z":1.5,"a a":1})"), "Invalid canonical key."},
      // Depth is judged on entry to each value, before its kind.
      {nested_arrays(33), std::string(33, '[') + std::string(33, ']')},
      {nested_arrays(34), "Canonical depth exceeded."},
      {wrapped(Value(1.5), 32), "Canonical numbers must be safe integers."},
      {wrapped(Value(1.5), 33), "Canonical depth exceeded."},
      {wrapped(Value{{"", 1}}, 33), "Canonical depth exceeded."},
      {Value("a\xFF"), "Invalid canonical value."},
      {json(R"(["\n\u001f/\u007f"])"), "[\"\\n\\u001f/\x7F\"]"},
  };
  for (const auto& c : cases) {
    // The largest valid bound is used so that length can't be the reason for a refusal in this
    // table.
    const auto text = terminal_identity::canonical_limited(c.value, 8'388'608);
    EXPECT_EQ(text ? *text : text.error(), c.result) << core::json::write(c.value);
  }
}

// For every value both writers accept, the bytes are the same.
TEST(CanonicalLimited, SameBytesAsTheCanonicalWriter) {
  // Compares the bounded writer with the policy writer on 500 generated values. The two must agree
  // byte for byte, because a signature or hash made over one text would not match the other.
  canonical_corpus::Generator generate(7);
  for (int i = 0; i < 500; ++i) {
    const Value v = generate.value();
    const auto bounded = terminal_identity::canonical_limited(v, 8'388'608);
    // The assertion stops the test before the text is dereferenced below, and reports why the
    // bounded writer refused the value.
    ASSERT_TRUE(bounded.has_value()) << bounded.error();
    EXPECT_EQ(orvex_terminal_policy::canonical::canonical(v), *bounded);
  }
}

// Shows the shape of an account text: an array of origin, user and scope, where the array keeps
// its order and the scope members are sorted. workspace_id is given first here and comes out
// second.
TEST(TerminalIdentity, HashIsLowercaseSha256) {
  const auto account = terminal_identity::canonical_limited(
      Value::array(
          {"https://example.test", "user-1", Value{{"workspace_id", "w"}, {"tenant_id", "t"}}}),
      65'536);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(*account, R"(["https://example.test","user-1",{"tenant_id":"t","workspace_id":"w"}])");
  // The first check ties hash to the shared SHA-256 helper, and the second to a fixed digest. A
  // fault common to both functions would pass the first check but not the second.
  EXPECT_EQ(terminal_identity::hash(*account), core::sha256_hex(*account));
  EXPECT_EQ(terminal_identity::hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// ---- Scope ------------------------------------------------------------------------------

TEST(Scope, ReadsTheObjectAndThePositionalForm) {
  // An object may name its members in any order, while an array is read by position as tenant,
  // then workspace. The object form refuses missing and unknown members, and the array form any
  // length other than two.
  struct Case {
    std::string json;
    std::string result;  // "tenant/workspace", or the refusal
  } cases[] = {
      {R"({"tenant_id":"t1","workspace_id":"w1"})", "t1/w1"},
      {R"({"workspace_id":"w1","tenant_id":"t1"})", "t1/w1"},
      {R"(["t1","w1"])", "t1/w1"},
      // Readers do not judge the texts; path does.
      {R"({"tenant_id":"","workspace_id":"a b"})", "/a b"},
      {R"({"tenant_id":"t1"})", "missing field `workspace_id`"},
      {R"({"tenant_id":"t1","workspace_id":"w1","extra":1})",
       "unknown field `extra`, expected `tenant_id` or `workspace_id`"},
      {R"({"tenant_id":"t1","workspace_id":7})", "invalid type: integer `7`, expected a string"},
      {R"([])", "invalid length 0, expected struct Scope with 2 elements"},
      {R"(["t1"])", "invalid length 1, expected struct Scope with 2 elements"},
      {R"(["t1","w1","x"])", "invalid length 3, expected fewer elements in array"},
      {R"("t1/w1")", "invalid type: string \"t1/w1\", expected struct Scope"},
      {R"(null)", "invalid type: null, expected struct Scope"},
  };
  for (const auto& c : cases) {
    const auto scope = Scope::read(json(c.json));
    // Joins the two texts with a slash so that one string covers both members. An empty tenant
    // with the workspace "a b" therefore appears as "/a b", which is a successful read and not a
    // refusal.
    EXPECT_EQ(scope ? scope->tenant_id + "/" + scope->workspace_id : scope.error(), c.result)
        << c.json;
  }
}

// What to_json writes must be readable again without loss, since the scope travels inside other
// JSON values. The second check compares the whole struct after that round trip.
TEST(Scope, WritesBothMembersInDeclaredOrder) {
  const Scope scope{.tenant_id = "t1", .workspace_id = "w1"};
  EXPECT_EQ(core::json::write(scope.to_json()), R"({"tenant_id":"t1","workspace_id":"w1"})");
  EXPECT_EQ(Scope::read(scope.to_json()), scope);
}

// Identifiers go into the route without escaping, so anything that could change the route must be
// refused here. That covers slashes, spaces, percent signs, control and non-ASCII bytes, lengths
// of 0 or above 128, and names made of full stops alone. "a.." passes because it also holds a
// letter.
TEST(Scope, PathAcceptsOnlyRouteSafeIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"t1", true},
      {"Az09.-_:x", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a/b", false},
      {"a b", false},
      {"a%2e", false},
      {"caf\xc3\xa9", false},
      {"a\n", false},
      // Identifiers made only of full stops would be resolved away as path segments.
      {".", false},
      {"..", false},
      {"...", false},
      {".a.", true},
      {"a..", true},
  };
  for (const auto& c : cases) {
    // Each identifier is tried in both positions with a valid partner, "w1" or "t1". A refusal is
    // then due to the identifier under test, and a check applied to one member alone would be
    // noticed.
    for (const bool as_tenant : {true, false}) {
      const Scope scope = as_tenant ? Scope{.tenant_id = c.id, .workspace_id = "w1"}
                                    : Scope{.tenant_id = "t1", .workspace_id = c.id};
      const auto path = scope.path();
      if (c.valid) {
        EXPECT_EQ(path,
                  "/api/terminal/tenants/" + scope.tenant_id + "/workspaces/" + scope.workspace_id)
            << c.id;
      } else {
        EXPECT_EQ(path.error(), "Invalid terminal scope.") << c.id << " tenant=" << as_tenant;
      }
    }
  }
  // The parentheses around the braces are needed: the preprocessor doesn't treat braces as
  // grouping, so the comma between the two members would otherwise split the macro argument.
  EXPECT_EQ(Scope({.tenant_id = "t1", .workspace_id = "w1"}).path(),
            "/api/terminal/tenants/t1/workspaces/w1");
}

// ---- Device key naming ------------------------------------------------------------------

TEST(DeviceKey, OwnerIdComesFromTheSignedInUser) {
  // The id must be a string under "user" and obey the limits that scopes have: 128 characters
  // pass, 129 do not, and a slash is refused. Other members are ignored. A wrong shape and a bad
  // id give the same sentence.
  struct Case {
    std::string me;
    std::string result;
  } cases[] = {
      {R"({"user":{"id":"user-1","name":"x"},"other":1})", "user-1"},
      {R"({"user":{"id":")" + std::string(128, 'u') + R"("}})", std::string(128, 'u')},
      {R"({"user":{"id":")" + std::string(129, 'u') + R"("}})", "Invalid app identity."},
      {R"({"user":{"id":""}})", "Invalid app identity."},
      {R"({"user":{"id":42}})", "Invalid app identity."},
      {R"({"user":{"id":"a/b"}})", "Invalid app identity."},
      {R"({"user":{}})", "Invalid app identity."},
      {R"({"user":"user-1"})", "Invalid app identity."},
      {R"({"id":"user-1"})", "Invalid app identity."},
      {R"([])", "Invalid app identity."},
  };
  for (const auto& c : cases) {
    const auto owner = terminal_identity::owner_id_from_me(json(c.me));
    EXPECT_EQ(owner ? *owner : owner.error(), c.result) << c.me;
  }
}

// The account is the SHA-256 of the canonical array of origin, user and scope, so the credential
// store item is found again only if all of these repeat. A change in how the text is built would
// leave existing keys unreachable under their old names.
TEST(DeviceKey, AccountNamesOriginUserAndScope) {
  const Scope scope{.tenant_id = "t1", .workspace_id = "w1"};
  const auto account = terminal_identity::device_account("http://localhost:8787", "u1", scope);
  ASSERT_TRUE(account.has_value());
  EXPECT_EQ(
      *account,
      core::sha256_hex(R"(["http://localhost:8787","u1",{"tenant_id":"t1","workspace_id":"w1"}])"));
  EXPECT_EQ(terminal_identity::device_service("diz.erodivedizoz.adadade"),
            "diz.erodivedizoz.adadade.terminal-device.v1");

  // Trailing slashes only are removed; any other difference names another item.
  for (const char* same : {"http://localhost:8787/", "http://localhost:8787///"}) {
    // Both spellings must give the very same digest, which means the slashes are stripped before
    // hashing.
    EXPECT_EQ(terminal_identity::device_account(same, "u1", scope), account) << same;
  }
  // Each entry differs from the first account in one part: host case, user, workspace or tenant.
  // The host is not lowercased, so LOCALHOST names an item of its own.
  const std::vector<std::string> others = {
      *terminal_identity::device_account("http://LOCALHOST:8787", "u1", scope),
      *terminal_identity::device_account("http://localhost:8787", "u2", scope),
      *terminal_identity::device_account("http://localhost:8787", "u1", {"t1", "w2"}),
      *terminal_identity::device_account("http://localhost:8787", "u1", {"t2", "w1"}),
  };
  for (const auto& other : others) EXPECT_NE(other, *account);
  // Stripping does not stop at some minimum length: "///" loses every slash and is hashed as an
  // empty origin rather than being refused.
  EXPECT_EQ(terminal_identity::device_account("///", "u1", scope),
            core::sha256_hex(R"(["","u1",{"tenant_id":"t1","workspace_id":"w1"}])"));
}

// ---- Device key lifecycle ---------------------------------------------------------------

constexpr const char* kService = "quillspan.test.terminal-device.v1";
// The item used by the in-memory tests. It must name the same service and account that those tests
// pass to load_key, or peek and put would look at a different item.
const platform::CredentialKey kKey{kService, "account-1"};

// Copies the secret into an ordinary vector, which the test macros can compare and print.
std::vector<std::uint8_t> bytes(const core::SecretBytes& s) { return {s.begin(), s.end()}; }

// Folds the outcome of a load into one string, "loaded" or the refusal, so that tests can compare
// it directly. The key pair itself is dropped. The vault is taken by value but refers to the
// caller's store and lock, whose state the tests inspect afterwards.
std::string load_error(terminal_identity::KeyVault vault, KeyCreation create,
                       const platform::CredentialKey& key = kKey) {
  auto loaded = terminal_identity::load_key(vault, key.service, key.account, create);
  return loaded ? "loaded" : loaded.error();
}

// Walks one item through its life: a forbidden load of a missing key, the load that creates it,
// and later loads that read it back.
TEST(DeviceKeyLifecycle, CreatesOnceThenReads) {
  platform::MemoryCredentialStore store;
  terminal_identity::VaultLock lock;
  const terminal_identity::KeyVault vault{store, lock};

  // A missing key that may not be created gives the same sentence as a locked store. The size
  // check that follows proves that the attempt wrote nothing.
  EXPECT_EQ(load_error(vault, KeyCreation::forbidden),
            "Device key is locked or unavailable. Unlock the OS credential store and retry.");
  EXPECT_EQ(store.size(), 0u);

  auto created = terminal_identity::load_key(vault, kService, "account-1", KeyCreation::allowed);
  ASSERT_TRUE(created.has_value()) << created.error();
  // Looks at the stored item itself and not at a second load, to show that the bytes kept are
  // exactly the document of the returned key pair.
  const auto stored = store.peek(kKey);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), core::ed25519::kPkcs8Bytes);
  EXPECT_EQ(bytes(*stored), bytes(created->pkcs8()));

  // Once the item exists the creation mode must make no difference. If KeyCreation::allowed made a
  // new key here, the public key already enrolled would no longer match.
  for (const auto create : {KeyCreation::forbidden, KeyCreation::allowed}) {
    auto again = terminal_identity::load_key(vault, kService, "account-1", create);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->public_key(), created->public_key());
  }
  // One write in the whole test: neither the refused load nor the two later ones may have stored
  // anything.
  EXPECT_EQ(store.calls(platform::MemoryCredentialStore::Op::set), 1);
  EXPECT_EQ(store.size(), 1u);
}

// Puts one fault at a time into a load that is allowed to create, then checks the item that
// remains. Replacing an unreadable item would destroy a key that might be readable again later, so
// every such row must keep its bytes.
TEST(DeviceKeyLifecycle, EveryFaultIsTheOneSentenceAndNothingIsReplaced) {
  const std::string unavailable =
      "Device key is locked or unavailable. Unlock the OS credential store and retry.";
  // Bytes that are present but do not form a key document. The rows that use them tell a damaged
  // item apart from a missing one, which may be created.
  const std::vector<std::uint8_t> corrupt(85, 0x30);
  // Starts from a real document and keeps its first 48 bytes. The result is a plausible item that
  // must still be refused, not completed or regenerated.
  auto valid = core::ed25519::generate_pkcs8();
  ASSERT_TRUE(valid.has_value());
  std::vector<std::uint8_t> v1_form(valid->begin(), valid->end());
  v1_form.resize(48);  // a document without its public key

  // What the item holds afterwards.
  enum class Left { nothing, these_bytes, the_written_key };
  struct Case {
    std::string name;
    // Prepares the fault before the load. Faults meant for the read-back can't be armed directly
    // and go through the store's on_set hook instead.
    std::function<void(platform::MemoryCredentialStore&)> arrange;
    Left left;
    std::vector<std::uint8_t> bytes = {};
  } cases[] = {
      {"locked store", [](auto& s) { s.set_locked(true); }, Left::nothing},
      {"read refused", [](auto& s) { s.fail_next(platform::MemoryCredentialStore::Op::get, 1); },
       Left::nothing},
      {"write refused", [](auto& s) { s.fail_next(platform::MemoryCredentialStore::Op::set, 1); },
       Left::nothing},
      // A failure after the write leaves the written item; a later load reads it.
      {"read-back refused",
       [](auto& s) {
         // The failure is armed when the write happens, not beforehand. Set directly in arrange,
         // it would hit the first read, which looks for an existing key, and the load would stop
         // before writing anything.
         s.on_set([](auto& store, const auto&) {
           store.fail_next(platform::MemoryCredentialStore::Op::get, 1);
         });
       },
       Left::the_written_key},
      {"read-back differs",
       [&](auto& s) { s.on_set([&](auto& store, const auto& key) { store.put(key, corrupt); }); },
       Left::these_bytes, corrupt},
      {"read-back vanished",
       [](auto& s) { s.on_set([](auto& store, const auto& key) { store.erase(key); }); },
       Left::nothing},
      {"stored item is no key", [&](auto& s) { s.put(kKey, corrupt); }, Left::these_bytes, corrupt},
      {"stored item without its public key", [&](auto& s) { s.put(kKey, v1_form); },
       Left::these_bytes, v1_form},
      {"stored item empty",
       [](auto& s) { s.put(kKey, std::vector<std::uint8_t>{}); },
       Left::these_bytes,
       {}},
  };
  // A fresh store and lock for each row keep one fault from leaking into the next.
  for (const auto& c : cases) {
    platform::MemoryCredentialStore store;
    terminal_identity::VaultLock lock;
    c.arrange(store);
    EXPECT_EQ(load_error({store, lock}, KeyCreation::allowed), unavailable) << c.name;
    // The hook and the lock are cleared before looking at the item. Left in place, they could make
    // the second load below fail for the old reason and hide whether the item itself is refused.
    store.on_set(nullptr);
    store.set_locked(false);
    const auto left = store.peek(kKey);
    switch (c.left) {
      case Left::nothing:
        EXPECT_FALSE(left.has_value()) << c.name;
        break;
      case Left::these_bytes:
        ASSERT_TRUE(left.has_value()) << c.name;
        // Compares the exact bytes and not merely presence, so an item replaced by a new key is
        // caught.
        EXPECT_EQ(bytes(*left), c.bytes) << c.name;
        // Never regenerated, whatever the loader may do.
        EXPECT_EQ(load_error({store, lock}, KeyCreation::allowed), unavailable) << c.name;
        // Read again after the second load, which was also allowed to create: it must have refused
        // the item without touching it.
        EXPECT_EQ(bytes(*store.peek(kKey)), c.bytes) << c.name;
        break;
      case Left::the_written_key:
        ASSERT_TRUE(left.has_value()) << c.name;
        // Creation is forbidden here, so success proves that the item left by the failed load is a
        // complete, usable key.
        EXPECT_EQ(load_error({store, lock}, KeyCreation::forbidden), "loaded") << c.name;
        break;
    }
    // A load must not clean up after itself, not even when the read-back differs from what it
    // wrote.
    EXPECT_EQ(store.calls(platform::MemoryCredentialStore::Op::remove), 0) << c.name;
    // Refusals returned as values leave the lock usable. An exception is what breaks it, as the
    // test with the throwing store shows.
    EXPECT_FALSE(lock.broken()) << c.name;
  }
}

// A store whose read throws, standing for a holder that fails half way through a load.
class ThrowingStore final : public platform::CredentialStore {
 public:
  // The other members succeed or report nothing to remove, so get is the one call that can throw
  // out of a load.
  std::expected<void, platform::CredentialError> check(const platform::CredentialKey&) override {
    return {};
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey&) override {
    // Throws instead of returning a CredentialError. A returned error is an ordinary refusal,
    // whereas this unwinds through load_key while the vault lock is held.
    throw std::runtime_error("store failed");
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey&,
                                                     std::span<const std::uint8_t>) override {
    return {};
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey&) override {
    return platform::Removal::absent;
  }
};

// Two vaults share one lock here. The first fails with an exception and marks the lock as broken,
// and the second must then be refused although its own store is healthy.
TEST(DeviceKeyLifecycle, AFailedHolderPoisonsTheVaultLock) {
  ThrowingStore throwing;
  platform::MemoryCredentialStore store;
  terminal_identity::VaultLock lock;
  // With no lock file or command around it, load_key lets the exception through to its caller. The
  // enrol command turns the same exception into the key sentence.
  EXPECT_THROW(
      (void)terminal_identity::load_key({throwing, lock}, kService, "a", KeyCreation::allowed),
      std::runtime_error);
  EXPECT_TRUE(lock.broken());
  EXPECT_EQ(load_error({store, lock}, KeyCreation::allowed),
            "Device key is locked or unavailable. Unlock the OS credential store and retry.");
  // No read reached the healthy store, so the broken lock is noticed before the store is asked.
  EXPECT_EQ(store.calls(platform::MemoryCredentialStore::Op::get), 0);
}

// Eight threads ask for the same missing key at once. The lock must cover the look-up and the
// write together: if two threads both saw an empty store, both would write and some would return a
// key that is no longer stored.
TEST(DeviceKeyLifecycle, ConcurrentFirstLoadsCreateOneKey) {
  platform::MemoryCredentialStore store;
  terminal_identity::VaultLock lock;
  std::vector<core::ed25519::PublicKey> keys(8);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    // Each thread writes to its own element of a vector whose size stays fixed, so the results
    // need no lock of their own. The vault is built per thread but names the shared store and
    // lock.
    threads.emplace_back([&] {
      auto loaded =
          terminal_identity::load_key({store, lock}, kService, "account-1", KeyCreation::allowed);
      if (loaded) key = loaded->public_key();
    });
  }
  // All threads are joined before the results are read, which makes their writes visible here.
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys.front());
  // Equal results alone would also appear if every load had failed. The single write shows that
  // one load created the key and the others read it.
  EXPECT_EQ(store.calls(platform::MemoryCredentialStore::Op::set), 1);
}

TEST(DeviceKey, PublicKeyAndSignatureTexts) {
  // Both texts are base64url without padding. A public key of 32 bytes is 256 bits, or 42.7 groups
  // of six, which gives 43 characters; a signature of 64 bytes gives 86 in the same way.
  auto key = core::ed25519::KeyPair::generate();
  ASSERT_TRUE(key.has_value());
  const std::string text = terminal_identity::public_key_text(*key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(text.find('='), std::string::npos);
  // Decoding must return the raw key bytes, which shows that the text holds the bare key and not
  // the document around it.
  EXPECT_EQ(core::base64url_decode(text),
            std::vector<std::uint8_t>(key->public_key().begin(), key->public_key().end()));
  const std::string signature = terminal_identity::sign_text(*key, "payload");
  EXPECT_EQ(signature.size(), 86u);
  const auto raw = core::base64url_decode(signature);
  ASSERT_TRUE(raw.has_value());
  // The signature covers exactly the given text. Adding a newline to it makes verification fail,
  // so callers must send the very bytes they signed.
  EXPECT_TRUE(core::ed25519::verify(key->public_key(), core::as_bytes("payload"), *raw));
  EXPECT_FALSE(core::ed25519::verify(key->public_key(), core::as_bytes("payload\n"), *raw));
}

// ---- Device keys in the real Secret Service ----------------------------------------------

// Item names unique to this process and test, so parallel test programs never meet.
std::string unique_service() {
  // Must be called while a test is running, since there is no current test otherwise. The process
  // id separates programs that run in parallel and the test name separates tests within one
  // program.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return "quillspan.test." + std::to_string(::getpid()) + "." + info->name() +
         std::string(terminal_identity::kDeviceServiceSuffix);
}

// Removes an item from the real credential store when the test leaves its scope, including the
// early return of a failed assertion. Without it, keys under process-specific names would pile up
// in the user's keyring.
class RemoveAfterwards {
 public:
  RemoveAfterwards(platform::CredentialStore& store, platform::CredentialKey key)
      : store_(store), key_(std::move(key)) {}
  // The result is dropped because the item may not exist, for example when the test failed before
  // creating it, and a destructor has no way to return it.
  ~RemoveAfterwards() { (void)store_.remove(key_); }

 private:
  // A reference, so the store must be declared before the guard. Locals are destroyed in reverse
  // order, which keeps the store alive while the guard removes the item.
  platform::CredentialStore& store_;
  platform::CredentialKey key_;
};

// Repeats the create-then-read cycle against the real service, where the item has to outlive the
// store object that wrote it.
TEST(DeviceKeyInKeyring, CreatedOnceReusedAndSharedAcrossTrailingSlashes) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore store;
  terminal_identity::VaultLock lock;
  const Scope scope{.tenant_id = "t1", .workspace_id = "w1"};
  const std::string service = unique_service();
  const auto account = *terminal_identity::device_account("http://localhost:8787", "u1", scope);
  // Set up before the first load, so the item is removed even if an assertion right after its
  // creation fails.
  RemoveAfterwards cleanup(store, {service, account});

  EXPECT_EQ(load_error({store, lock}, KeyCreation::forbidden, {service, account}),
            "Device key is locked or unavailable. Unlock the OS credential store and retry.");
  // Asks for the kind of error and not just for a failure: an item that is missing differs from
  // one that could not be read.
  ASSERT_TRUE(store.get({service, account}).error().missing()) << "a forbidden load created";

  auto created = terminal_identity::load_key({store, lock}, service, account, KeyCreation::allowed);
  ASSERT_TRUE(created.has_value()) << created.error();
  const auto stored = store.get({service, account});
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(bytes(*stored), bytes(created->pkcs8()));

  // A later load through the other spelling of the origin, or through a new store object,
  // finds the same key.
  platform::SecretServiceStore another;
  // Two slashes more than the origin used before. The account must come out equal, or the load
  // below would look for a different item.
  const auto slashed = *terminal_identity::device_account("http://localhost:8787//", "u1", scope);
  // Creation is forbidden, so this can succeed only by finding the item written through the first
  // store object.
  auto again =
      terminal_identity::load_key({another, lock}, service, slashed, KeyCreation::forbidden);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->public_key(), created->public_key());

  // Another workspace is another key.
  const auto other =
      *terminal_identity::device_account("http://localhost:8787", "u1", {"t1", "w2"});
  // The second workspace has its own item and so needs its own guard.
  RemoveAfterwards cleanup_other(store, {service, other});
  auto second = terminal_identity::load_key({store, lock}, service, other, KeyCreation::allowed);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->public_key(), created->public_key());
}

// The real-store counterpart of the damaged item rows: an item that is no key is refused in both
// creation modes and stays where it is.
TEST(DeviceKeyInKeyring, CorruptItemIsRefusedAndLeftInPlace) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore store;
  terminal_identity::VaultLock lock;
  const platform::CredentialKey key{unique_service(), "corrupt-account"};
  RemoveAfterwards cleanup(store, key);
  const std::vector<std::uint8_t> corrupt = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
  ASSERT_TRUE(store.set(key, corrupt));

  // The mode that may create comes first. If it replaced the item, the forbidden load after it
  // would succeed and expose the change.
  for (const auto create : {KeyCreation::allowed, KeyCreation::forbidden}) {
    EXPECT_EQ(load_error({store, lock}, create, key),
              "Device key is locked or unavailable. Unlock the OS credential store and retry.");
  }
  const auto left = store.get(key);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(bytes(*left), corrupt);
}

// A locked keyring must not be taken for a missing key. Otherwise a load that may create would try
// to store a second key beside the one that is merely out of reach.
TEST(DeviceKeyInKeyring, LockedKeyringIsReportedAndNothingIsCreated) {
  REQUIRE_KEYRING();
  test_support::TestCollection collection;
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  // The store is bound to the test collection, so that locking it does not touch the user's own
  // keyring.
  platform::SecretServiceStore store(collection.path());
  terminal_identity::VaultLock lock;
  const platform::CredentialKey key{unique_service(), "locked-account"};

  ASSERT_TRUE(collection.lock()) << collection.why();
  EXPECT_EQ(load_error({store, lock}, KeyCreation::allowed, key),
            "Device key is locked or unavailable. Unlock the OS credential store and retry.");
  // Unlocked before looking, because a locked collection can't show whether the item is missing.
  // The answer now has to be "missing", which proves that the refused load left nothing behind.
  ASSERT_TRUE(collection.unlock()) << collection.why();
  const auto after = store.get(key);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().missing());
  // A locked keyring is a passing condition: the vault must remain usable for a retry after
  // unlocking.
  EXPECT_FALSE(lock.broken());
}

// ---- Enrolment records --------------------------------------------------------------------

constexpr std::uint64_t kNow = 1'700'000'000;
const Scope kScope{.tenant_id = "t1", .workspace_id = "w1"};
constexpr const char* kOwner = "user-1";
// As long as a real public key text, and equal to the one in the sample records. The record checks
// compare it as text, so it needs no key pair behind it.
const std::string kPublicKey(43, 'K');

// Builds a new value on each call, so a test can change its copy without affecting other rows. The
// members are in declared order, which the positional tests rely on.
Value challenge_json() {
  return json(R"({"schema_version":1,"kind":"device_enrollment","tenant_id":"t1",
      "workspace_id":"w1","challenge_id":"6f1c1a52-52a8-4c53-9d56-1a0f7b3c9e01",
      "device_id":"0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10","owner_id":"user-1",
      "public_key":"KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK","algorithm":"Ed25519",
      "nonce":"3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a","expires_at":1700000060})");
}

// Reading checks shape alone: the exact set of members, their types and the integer ranges.
// Whether the values fit this device and scope is left to validate_challenge. The first integer
// refused for the version is 2^32 = 4294967296.
TEST(Challenge, ReadsStrictly) {
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string refusal;  // empty: read
  } cases[] = {
      {"as issued", [](Value&) {}, ""},
      {"extra member", [](Value& v) { v["note"] = "x"; }, "unknown field `note`"},
      {"no nonce", [](Value& v) { v.erase("nonce"); }, "missing field `nonce`"},
      {"version as text", [](Value& v) { v["schema_version"] = "1"; }, "invalid type: string"},
      {"version beyond 32 bits", [](Value& v) { v["schema_version"] = 4'294'967'296ull; },
       "invalid value: integer `4294967296`, expected u32"},
      {"negative expiry", [](Value& v) { v["expires_at"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"fractional expiry", [](Value& v) { v["expires_at"] = 1.5; }, "invalid type"},
      {"null key", [](Value& v) { v["public_key"] = nullptr; }, "invalid type: null"},
      {"not a record", [](Value& v) { v = "challenge"; }, "invalid type: string"},
  };
  for (const auto& c : cases) {
    Value v = challenge_json();
    c.change(v);
    const auto read = terminal_identity::Challenge::read(v);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
      // The first comparison is about content, the second about the written text, which also fixes
      // the order of the members.
      EXPECT_TRUE(core::json::equal(read->to_json(), challenge_json())) << c.name;
      EXPECT_EQ(core::json::write(read->to_json()), core::json::write(challenge_json()));
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      // Rows hold a distinctive part of the refusal, so it is searched for and not compared whole.
      EXPECT_NE(read.error().find(c.refusal), std::string::npos) << c.name << ": " << read.error();
    }
  }

  // The positional form holds exactly the eleven values in declared order.
  Value positional = Value::array();
  const Value whole = challenge_json();
  // Takes the values in the order they stand in the sample, which is the order the positional form
  // expects.
  for (const auto& [key, value] : whole.items()) positional.push_back(value);
  EXPECT_TRUE(terminal_identity::Challenge::read(positional).has_value());
  // A twelfth value is one too many. The two erase calls below then take off this value and the
  // expiry, leaving ten, so both sides of the exact length are covered.
  positional.push_back(1);
  EXPECT_FALSE(terminal_identity::Challenge::read(positional).has_value());
  positional.erase(positional.size() - 1);
  positional.erase(positional.size() - 1);
  EXPECT_FALSE(terminal_identity::Challenge::read(positional).has_value());

  // A repeated member never reaches the record: the strict reader refuses the text.
  EXPECT_FALSE(core::json::parse(R"({"nonce":"a","nonce":"b"})").has_value());
}

// Every row must read successfully, so its verdict comes from validate_challenge. The expiry must
// lie after now and at most 120 seconds ahead: kNow + 1 and kNow + 120 pass, kNow and kNow + 121
// do not. The largest 64-bit expiry must not wrap round into that window. UUIDs may be written
// with or without hyphens, in braces or as a URN, but 31 digits are refused.
TEST(Challenge, ValidationCoversScopeOwnerKeyWindowAndIdentifiers) {
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    bool valid;
  } cases[] = {
      {"as issued", [](Value&) {}, true},
      {"expires exactly 120 s ahead", [](Value& v) { v["expires_at"] = kNow + 120; }, true},
      {"expires 121 s ahead", [](Value& v) { v["expires_at"] = kNow + 121; }, false},
      {"expires one second ahead", [](Value& v) { v["expires_at"] = kNow + 1; }, true},
      {"expires now", [](Value& v) { v["expires_at"] = kNow; }, false},
      {"expired", [](Value& v) { v["expires_at"] = kNow - 1; }, false},
      {"far future", [](Value& v) { v["expires_at"] = ~std::uint64_t{0}; }, false},
      {"version 2", [](Value& v) { v["schema_version"] = 2; }, false},
      {"another kind", [](Value& v) { v["kind"] = "device_enrolment"; }, false},
      {"algorithm in lower case", [](Value& v) { v["algorithm"] = "ed25519"; }, false},
      {"another tenant", [](Value& v) { v["tenant_id"] = "t2"; }, false},
      {"workspace in another case", [](Value& v) { v["workspace_id"] = "W1"; }, false},
      {"another owner", [](Value& v) { v["owner_id"] = "user-2"; }, false},
      {"another key", [](Value& v) { v["public_key"] = std::string(43, 'L'); }, false},
      {"challenge id of 32 digits",
       [](Value& v) { v["challenge_id"] = "6F1C1A5252A84C539D561A0F7B3C9E01"; }, true},
      {"braced device id",
       [](Value& v) { v["device_id"] = "{0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10}"; }, true},
      {"URN nonce", [](Value& v) { v["nonce"] = "urn:uuid:3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a"; },
       true},
      {"challenge id no UUID", [](Value& v) { v["challenge_id"] = "challenge-1"; }, false},
      {"device id no UUID", [](Value& v) { v["device_id"] = ""; }, false},
      {"nonce no UUID", [](Value& v) { v["nonce"] = "3d2c1b0a9f8e4d7c8b6a5f4e3d2c1b0"; }, false},
  };
  for (const auto& c : cases) {
    Value v = challenge_json();
    c.change(v);
    const auto challenge = terminal_identity::Challenge::read(v);
    ASSERT_TRUE(challenge.has_value()) << c.name;
    const auto checked =
        terminal_identity::validate_challenge(*challenge, kScope, kOwner, kPublicKey, kNow);
    if (c.valid) {
      EXPECT_TRUE(checked.has_value()) << c.name;
    } else {
      // One sentence covers every mismatch, so the caller does not learn which member differed.
      EXPECT_EQ(checked.error(),
                "Enrollment challenge does not match this device, account and scope.")
          << c.name;
    }
  }
}

// Pins the text that the device key signs for a challenge. The record declares schema_version
// first, while the canonical text begins with algorithm; signing the declared order would give
// bytes that the service does not verify.
TEST(Challenge, CanonicalTextSortsTheElevenMembers) {
  const auto challenge = terminal_identity::Challenge::read(challenge_json());
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(terminal_identity::canonical_limited(challenge->to_json(), 65'536),
            R"({"algorithm":"Ed25519","challenge_id":"6f1c1a52-52a8-4c53-9d56-1a0f7b3c9e01",)"
            R"("device_id":"0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10","expires_at":1700000060,)"
            R"("kind":"device_enrollment","nonce":"3d2c1b0a-9f8e-4d7c-8b6a-5f4e3d2c1b0a",)"
            R"("owner_id":"user-1","public_key":"KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK",)"
            R"("schema_version":1,"tenant_id":"t1","workspace_id":"w1"})");
}

// An enrolled device that agrees with the sample challenge in scope, owner, key and device id, so
// each row below breaks one link at a time.
Value device_json() {
  return json(R"({"schema_version":1,"tenant_id":"t1","workspace_id":"w1",
      "device_id":"0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10","owner_id":"user-1",
      "public_key":"KKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKKK","algorithm":"Ed25519",
      "status":"active","created_at":1700000001})");
}

// Separates two stages: reading refuses a wrong shape, and check_device compares a readable record
// with what was asked for. The creation time is not compared, but the status must be exactly
// "active".
TEST(Device, ReadsStrictlyAndMustMatchTheChallenge) {
  // The device id from the challenge. It is compared as text, so the same UUID in upper case is a
  // mismatch here, although validate_challenge accepts other spellings of a UUID.
  const std::string challenge_device = "0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10";
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string result;  // "ok", "unreadable" or the mismatch sentence
  } cases[] = {
      {"as enrolled", [](Value&) {}, "ok"},
      {"any creation time", [](Value& v) { v["created_at"] = 0; }, "ok"},
      {"suspended", [](Value& v) { v["status"] = "suspended"; }, "mismatch"},
      {"Active", [](Value& v) { v["status"] = "Active"; }, "mismatch"},
      {"another device id",
       [](Value& v) { v["device_id"] = "1b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10"; }, "mismatch"},
      {"device id in upper case",
       [](Value& v) { v["device_id"] = "0B6F8A4E-4C1D-4B59-8D3E-2A7F9C6E5D10"; }, "mismatch"},
      {"version 2", [](Value& v) { v["schema_version"] = 2; }, "mismatch"},
      {"another owner", [](Value& v) { v["owner_id"] = "user-2"; }, "mismatch"},
      {"another key", [](Value& v) { v["public_key"] = "k"; }, "mismatch"},
      {"another algorithm", [](Value& v) { v["algorithm"] = "ECDSA"; }, "mismatch"},
      {"another workspace", [](Value& v) { v["workspace_id"] = "w2"; }, "mismatch"},
      {"extra member", [](Value& v) { v["label"] = "Mac"; }, "unreadable"},
      {"no status", [](Value& v) { v.erase("status"); }, "unreadable"},
      {"created_at as text", [](Value& v) { v["created_at"] = "1"; }, "unreadable"},
  };
  for (const auto& c : cases) {
    Value v = device_json();
    c.change(v);
    const auto device = terminal_identity::Device::read(v);
    // Unreadable rows end here because there is no record to pass to check_device.
    if (c.result == "unreadable") {
      EXPECT_FALSE(device.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(device.has_value()) << c.name << ": " << device.error();
    const auto checked =
        terminal_identity::check_device(*device, kScope, kOwner, kPublicKey, challenge_device);
    if (c.result == "ok") {
      EXPECT_TRUE(checked.has_value()) << c.name;
      // Writing the record must reproduce the altered input, including a creation time of 0, so no
      // member is lost or replaced on the way.
      EXPECT_EQ(core::json::write(device->to_json()), core::json::write(v)) << c.name;
    } else {
      EXPECT_EQ(checked.error(), "Enrolled device binding mismatch.") << c.name;
    }
  }
  Value positional = Value::array();
  const Value whole = device_json();
  for (const auto& [key, value] : whole.items()) positional.push_back(value);
  EXPECT_TRUE(terminal_identity::Device::read(positional).has_value());
  // Leaves eight of the nine values. The positional form has no default for a missing last value.
  positional.erase(positional.size() - 1);
  EXPECT_FALSE(terminal_identity::Device::read(positional).has_value());
}

// ---- Session records ----------------------------------------------------------------------

TEST(SessionBinding, SignedTextIsTheSortedBindingWithoutADomain) {
  // The device id is given without hyphens and in capitals to show that the binding keeps the
  // caller's spelling instead of normalising it.
  const Value binding = terminal_identity::session_binding(
      kScope, kOwner, "0B6F8A4E4C1D4B598D3E2A7F9C6E5D10", "11111111-2222-4333-8444-555555555555",
      "66666666-7777-4888-9999-aaaaaaaaaaaa", kNow);
  // The binding as a value has its ten members in declared order. The canonical text below holds
  // the same ten sorted by name and starts directly with the brace, with no prefix in front of the
  // JSON.
  EXPECT_EQ(core::json::write(binding),
            R"({"schema_version":1,"kind":"session_binding","tenant_id":"t1",)"
            R"("workspace_id":"w1","owner_id":"user-1",)"
            R"("device_id":"0B6F8A4E4C1D4B598D3E2A7F9C6E5D10",)"
            R"("session_id":"11111111-2222-4333-8444-555555555555",)"
            R"("idempotency_key":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
            R"("issued_at":1700000000,"label":"Terminal session"})");
  EXPECT_EQ(terminal_identity::canonical_limited(binding, 65'536),
            R"({"device_id":"0B6F8A4E4C1D4B598D3E2A7F9C6E5D10",)"
            R"("idempotency_key":"66666666-7777-4888-9999-aaaaaaaaaaaa",)"
            R"("issued_at":1700000000,"kind":"session_binding","label":"Terminal session",)"
            R"("owner_id":"user-1","schema_version":1,)"
            R"("session_id":"11111111-2222-4333-8444-555555555555","tenant_id":"t1",)"
            R"("workspace_id":"w1"})");
}

// The service's answer must describe the session that was asked for. Session id, device, owner,
// scope, version and state have to match, while the label and the creation time may differ from
// what was sent.
TEST(Session, ReadsStrictlyAndMustBeTheSessionAskedFor) {
  // This spelling is what the binding carries, and the answer must repeat it. The lower-case form
  // of the same digits is a mismatch.
  const std::string device = "0B6F8A4E4C1D4B598D3E2A7F9C6E5D10";
  // check_session receives the binding as well, since that is where the session id chosen for the
  // request is recorded.
  const Value binding = terminal_identity::session_binding(
      kScope, kOwner, device, "11111111-2222-4333-8444-555555555555",
      "66666666-7777-4888-9999-aaaaaaaaaaaa", kNow);
  const Value registered = json(R"({"schema_version":1,"tenant_id":"t1","workspace_id":"w1",
      "session_id":"11111111-2222-4333-8444-555555555555",
      "device_id":"0B6F8A4E4C1D4B598D3E2A7F9C6E5D10","owner_id":"user-1",
      "label":"Terminal session","state":"registered","created_at":1700000002})");
  struct Case {
    std::string name;
    std::function<void(Value&)> change;
    std::string result;  // "ok", "unreadable" or "mismatch"
  } cases[] = {
      {"as registered", [](Value&) {}, "ok"},
      {"another label and time",
       [](Value& v) {
         v["label"] = "Renamed";
         v["created_at"] = 0;
       },
       "ok"},
      {"tenth key", [](Value& v) { v["extra"] = true; }, "unreadable"},
      {"no state", [](Value& v) { v.erase("state"); }, "unreadable"},
      {"null", [](Value& v) { v = nullptr; }, "unreadable"},
      {"version as float", [](Value& v) { v["schema_version"] = 1.0; }, "unreadable"},
      {"pending", [](Value& v) { v["state"] = "pending"; }, "mismatch"},
      {"version 2", [](Value& v) { v["schema_version"] = 2; }, "mismatch"},
      {"another session",
       [](Value& v) { v["session_id"] = "21111111-2222-4333-8444-555555555555"; }, "mismatch"},
      {"device id in lower case",
       [](Value& v) { v["device_id"] = "0b6f8a4e4c1d4b598d3e2a7f9c6e5d10"; }, "mismatch"},
      {"another owner", [](Value& v) { v["owner_id"] = "User-1"; }, "mismatch"},
      {"another tenant", [](Value& v) { v["tenant_id"] = "t2"; }, "mismatch"},
  };
  for (const auto& c : cases) {
    Value v = registered;
    c.change(v);
    const auto session = terminal_identity::Session::read(v);
    // Covers wrong shapes, including a version of 1.0: it equals 1, but it is not an integer and
    // so does not read.
    if (c.result == "unreadable") {
      EXPECT_FALSE(session.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(session.has_value()) << c.name << ": " << session.error();
    const auto checked =
        terminal_identity::check_session(*session, kScope, kOwner, device, binding);
    if (c.result == "ok") {
      EXPECT_TRUE(checked.has_value()) << c.name;
      EXPECT_EQ(core::json::write(session->to_json()), core::json::write(v)) << c.name;
    } else {
      EXPECT_EQ(checked.error(), "Session binding mismatch.") << c.name;
    }
  }
  Value positional = Value::array();
  for (const auto& [key, value] : registered.items()) positional.push_back(value);
  EXPECT_TRUE(terminal_identity::Session::read(positional).has_value());
  // The sample has nine values, so this makes ten, one more than the record holds.
  positional.push_back(0);
  EXPECT_FALSE(terminal_identity::Session::read(positional).has_value());
}

// ---- Commands against the local service -------------------------------------------------

using test_support::IdentityService;

// Shared by the command tests. A load that never ran and one that failed half way must both end in
// this same sentence.
const std::string kKeyUnavailable =
    "Device key is locked or unavailable. Unlock the OS credential store and retry.";

// The service checks each signature with its own canonical writer and node:crypto; these are
// the texts it verified.
std::vector<std::string> verified(IdentityService& s, std::string_view kind) {
  // Collects, in log order, the texts of one kind whose signature the service accepted. Rejected
  // signatures are left out, so a count taken from the result is a count of successful
  // verifications.
  std::vector<std::string> out;
  for (const auto& entry : s.signature_log()) {
    if (entry["kind"] == kind && entry["ok"] == true) out.push_back(entry["text"]);
  }
  return out;
}

// Runs the whole path with the system key store: enrol, enrol again, then register a session with
// the returned device id. At each step the requests the service received are compared with the
// values the commands returned.
TEST(IdentityCommands, EnrolAndRegisterWithTheServiceVerifyingEverySignature) {
  REQUIRE_KEYRING();
  IdentityService s(test_support::Keys::system);
  ASSERT_TRUE(s.sign_in());
  const auto env = s.env();

  const auto enrolled = terminal_identity::terminal_enroll_device(env, "main", s.origin(), s.scope);
  ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
  // The command returns JSON, which must itself read as a strict device record.
  const auto device = terminal_identity::Device::read(*enrolled);
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->owner_id, "u-ada");
  EXPECT_EQ(device->status, "active");
  EXPECT_EQ(device->public_key.size(), 43u);
  EXPECT_TRUE(s.has_key(s.scope));

  // The service verified the canonical text of the challenge it issued, with no domain line,
  // and the second request named the challenge, not the device.
  const auto challenges = verified(s, "challenge");
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_TRUE(challenges[0].starts_with(R"({"algorithm":"Ed25519","challenge_id":")"));
  const auto challenge_body = s.sent("/devices/challenge").at(0);
  // Compared as a whole, so any member beyond version, key and algorithm would be noticed, such as
  // an owner or scope repeated in the body.
  EXPECT_EQ(
      core::json::write(challenge_body),
      R"({"schema_version":1,"public_key":")" + device->public_key + R"(","algorithm":"Ed25519"})");
  const auto enrol_body = s.sent("/devices").at(0);
  // Exactly three members, among them the challenge id and the signature. The id must not be the
  // device id: both are UUIDs from the same challenge and could be swapped unnoticed.
  EXPECT_EQ(enrol_body.size(), 3u);
  EXPECT_NE(enrol_body["challenge_id"], device->device_id);
  EXPECT_EQ(enrol_body["signature"].get<std::string>().size(), 86u);

  // Enrolling again reuses the key and asks for a new challenge.
  const auto again =
      terminal_identity::terminal_enroll_device(env, "main", s.origin() + "/", s.scope);
  ASSERT_TRUE(again.has_value()) << again.error();
  // The slash added to the origin must lead to the same stored key. Another public key here would
  // mean that a second item had been created.
  EXPECT_EQ((*again)["public_key"], device->public_key);
  EXPECT_EQ(verified(s, "challenge").size(), 2u);

  const auto registered = terminal_identity::terminal_register_session(env, "main", s.origin(),
                                                                       s.scope, device->device_id);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  EXPECT_EQ((*registered)["state"], "registered");
  EXPECT_EQ((*registered)["device_id"], device->device_id);

  // The signed bytes are the canonical binding alone, exactly as the binding that was sent.
  const auto bindings = verified(s, "session_binding");
  ASSERT_EQ(bindings.size(), 1u);
  const auto sent = s.sent("/sessions").at(0);
  // Rebuilds the canonical text from the binding in the request and compares it with the text the
  // service verified. Sending a binding that differs from the signed one would fail here.
  EXPECT_EQ(bindings[0], terminal_identity::canonical_limited(sent["binding"], 65'536).value());
  EXPECT_TRUE(bindings[0].starts_with(R"({"device_id":")"));
  EXPECT_EQ(sent["binding"]["session_id"], (*registered)["session_id"]);
  // The returned value must already be in the form the session record writes, with no extra
  // members and in declared order.
  EXPECT_EQ(core::json::write(*registered),
            core::json::write(terminal_identity::Session::read(*registered)->to_json()));
}

// Changes what the service answers and checks which step of enrolment refuses it. A challenge is
// read, validated and signed before the device answer is looked at, so the rows for the device are
// reached only after a good challenge.
TEST(IdentityCommands, EnrolmentRefusals) {
  static constexpr std::int64_t kClock = 1'800'000'000;
  const std::string mismatch =
      "Enrollment challenge does not match this device, account and scope.";
  struct Case {
    std::string name;
    // Handed to the service, which applies it to its answers: an object changes single members,
    // "$delete" drops them, and null or a text takes the place of the whole record.
    Value overrides;
    std::string result;  // "ok" or the sentence
  } cases[] = {
      {"challenge expiring in 120 s", {{"challenge_ttl", 120}}, "ok"},
      {"challenge expiring in 121 s", {{"challenge_ttl", 121}}, mismatch},
      {"challenge expiring now", {{"challenge_ttl", 0}}, mismatch},
      {"challenge id of 32 digits",
       {{"challenge", {{"challenge_id", "6F1C1A5252A84C539D561A0F7B3C9E01"}}}},
       "ok"},
      {"algorithm in lower case", {{"challenge", {{"algorithm", "ed25519"}}}}, mismatch},
      {"another owner", {{"challenge", {{"owner_id", "u-bob"}}}}, mismatch},
      {"another workspace", {{"challenge", {{"workspace_id", "w2"}}}}, mismatch},
      {"nonce no UUID", {{"challenge", {{"nonce", "n-1"}}}}, mismatch},
      {"challenge with an extra member",
       {{"challenge", {{"note", "x"}}}},
       "Invalid enrollment challenge."},
      {"challenge without nonce",
       {{"challenge", {{"$delete", {"nonce"}}}}},
       "Invalid enrollment challenge."},
      {"version as text",
       {{"challenge", {{"schema_version", "1"}}}},
       "Invalid enrollment challenge."},
      {"no challenge", {{"challenge", nullptr}}, "Invalid enrollment challenge."},
      {"device suspended",
       {{"device", {{"status", "suspended"}}}},
       "Enrolled device binding mismatch."},
      {"another device id",
       {{"device", {{"device_id", "1b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10"}}}},
       "Enrolled device binding mismatch."},
      {"device with an extra member",
       {{"device", {{"label", "laptop"}}}},
       "Invalid enrolled device."},
      {"device as text", {{"device", "enrolled"}}, "Invalid enrolled device."},
  };
  for (const auto& c : cases) {
    // Declared before the service, which keeps its address, so that the clock outlives it.
    core::FakeClock clock{core::WallTime(std::chrono::seconds(kClock))};
    IdentityService s(test_support::Keys::memory, &clock);
    ASSERT_TRUE(s.sign_in());
    Value overrides = c.overrides;
    // The service has to use the same time as the fake clock. With two different times, the rows
    // for 120 and 121 seconds would not test the edge of the window.
    overrides["now"] = kClock;
    s.override(overrides);
    const auto env = s.env();
    const auto enrolled =
        terminal_identity::terminal_enroll_device(env, "main", s.origin(), s.scope);
    EXPECT_EQ(enrolled ? "ok" : enrolled.error(), c.result) << c.name;
    // The key stays whatever happened after it was made.
    EXPECT_TRUE(s.has_key(s.scope)) << c.name;
    // An accepted enrolment must rest on exactly one verified signature. For refused rows the
    // number depends on how far the command got, so it is not checked.
    if (c.result == "ok") {
      EXPECT_EQ(verified(s, "challenge").size(), 1u) << c.name;
    }
  }
}

// Fixes the order of the early checks: window and scope are judged without a request, the sign-in
// after a single one, and a key is made only when all of them have passed.
TEST(IdentityCommands, EnrolmentStopsBeforeTheServiceOrTheKey) {
  struct Case {
    std::string name;
    std::string window;
    Scope scope;
    bool signed_in;
    std::string sentence;
    std::size_t requests;  // requests that reached the service
  } cases[] = {
      {"another window",
       "settings",
       {"t1", "w1"},
       true,
       "Terminal identity requires the main window.",
       0},
      {"invalid scope", "main", {"t1", ".."}, true, "Invalid terminal scope.", 0},
      {"signed out", "main", {"t1", "w1"}, false, "Terminal metadata request denied (401).", 1},
  };
  for (const auto& c : cases) {
    IdentityService s;
    if (c.signed_in) {
      ASSERT_TRUE(s.sign_in());
    }
    // Signing in makes requests of its own, so the count is taken afterwards and only the
    // difference is compared.
    const std::size_t before = s.service.log().size();
    const auto result =
        terminal_identity::terminal_enroll_device(s.env(), c.window, s.origin(), c.scope);
    EXPECT_EQ(result ? "enrolled" : result.error(), c.sentence) << c.name;
    EXPECT_EQ(s.service.log().size() - before, c.requests) << c.name;
    // Looks for the valid scope in every row. The refused scope can't name a key of its own, and
    // none may appear under the usual one.
    EXPECT_FALSE(s.has_key({"t1", "w1"})) << c.name;
  }

  // The signed-in user's id is judged before any key is made.
  IdentityService s;
  ASSERT_TRUE(s.sign_in());
  // Replaces the answer about the signed-in user with an id that holds a slash. The request itself
  // succeeds, so the refusal has to come from judging the id.
  s.service.script(
      {{"path", "/api/auth/me"}},
      {{"status", 200},
       {"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
       {"body", R"({"user":{"id":"u/ada"}})"}});
  EXPECT_EQ(terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope).error(),
            "Invalid app identity.");
  EXPECT_FALSE(s.has_key(s.scope));
}

// Changes the service's answer to a registration. A wrong shape and a mismatch with the request
// have separate sentences, as they do for the records themselves.
TEST(IdentityCommands, RegistrationRefusals) {
  struct Case {
    std::string name;
    Value overrides;
    std::string result;
  } cases[] = {
      {"as registered", Value::object(), "ok"},
      {"another label and creation time",
       {{"session", {{"label", "Renamed"}, {"created_at", 0}}}},
       "ok"},
      {"pending", {{"session", {{"state", "pending"}}}}, "Session binding mismatch."},
      {"version 2", {{"session", {{"schema_version", 2}}}}, "Session binding mismatch."},
      {"another session",
       {{"session", {{"session_id", "21111111-2222-4333-8444-555555555555"}}}},
       "Session binding mismatch."},
      {"owner in another case",
       {{"session", {{"owner_id", "U-ADA"}}}},
       "Session binding mismatch."},
      {"tenth member", {{"session", {{"note", "x"}}}}, "Invalid session metadata."},
      {"no session", {{"session", nullptr}}, "Invalid session metadata."},
  };
  for (const auto& c : cases) {
    IdentityService s;
    ASSERT_TRUE(s.sign_in());
    const auto device =
        terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
    ASSERT_TRUE(device.has_value()) << device.error();
    // Applied after the enrolment, so that the device is a normal one and only the session answer
    // differs.
    s.override(c.overrides);
    const auto session = terminal_identity::terminal_register_session(
        s.env(), "main", s.origin(), s.scope, (*device)["device_id"].get<std::string>());
    EXPECT_EQ(session ? "ok" : session.error(), c.result) << c.name;
    // Holds for refused rows too: the answer is judged after the service has verified the binding.
    // A refusal here does not mean that the service never saw the session.
    EXPECT_EQ(verified(s, "session_binding").size(), 1u) << c.name;
  }
}

// Follows the device id through registration, and checks that each call makes new identifiers for
// itself.
TEST(IdentityCommands, RegistrationSendsTheDeviceIdAsGiven) {
  IdentityService s;
  ASSERT_TRUE(s.sign_in());
  const auto device =
      terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope);
  ASSERT_TRUE(device.has_value()) << device.error();
  const std::string id = (*device)["device_id"];

  // Two registrations: two sessions, two idempotency keys.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        terminal_identity::terminal_register_session(s.env(), "main", s.origin(), s.scope, id));
  }
  const auto sent = s.sent("/sessions");
  ASSERT_EQ(sent.size(), 2u);
  // Repeating an idempotency key would mark the second request as a repeat of the first, so both
  // it and the session id must be new for each call.
  EXPECT_NE(sent[0]["binding"]["session_id"], sent[1]["binding"]["session_id"]);
  EXPECT_NE(sent[0]["binding"]["idempotency_key"], sent[1]["binding"]["idempotency_key"]);
  for (const auto& body : sent) {
    // The session id must be a version 4 UUID, while for the idempotency key the canonical
    // spelling is what is checked.
    EXPECT_TRUE(core::is_uuid_v4(body["binding"]["session_id"].get<std::string>()));
    EXPECT_TRUE(core::is_canonical_uuid(body["binding"]["idempotency_key"].get<std::string>()));
  }

  // Another spelling of the same UUID is accepted here and sent unchanged; the service, which
  // knows the device by its own spelling, refuses it.
  std::string upper;
  for (char ch : id) {
    // The cast comes first because toupper is undefined for negative char values. Dropping the
    // hyphens makes the spelling differ even if the id has no letters.
    if (ch != '-') upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  }
  const auto refused =
      terminal_identity::terminal_register_session(s.env(), "main", s.origin(), s.scope, upper);
  // This is the service's refusal and not a local one: the request was sent, and the next line
  // finds the new spelling in it unchanged.
  EXPECT_EQ(refused.error(), "Terminal metadata request denied (403).");
  EXPECT_EQ(s.sent("/sessions").back()["binding"]["device_id"], upper);

  // Local refusals reach neither the key nor the service.
  const std::size_t before = s.service.log().size();
  // The window name is compared with its case, so "Main" is not the main window.
  EXPECT_EQ(terminal_identity::terminal_register_session(s.env(), "Main", s.origin(), s.scope, id)
                .error(),
            "Terminal identity requires the main window.");
  // Unlike another spelling of a UUID, a text that is no UUID at all is refused before anything is
  // sent.
  EXPECT_EQ(
      terminal_identity::terminal_register_session(s.env(), "main", s.origin(), s.scope, "device-1")
          .error(),
      "Invalid device identity.");
  EXPECT_EQ(s.service.log().size(), before);
}

TEST(IdentityCommands, KeyLoadThatCannotRunIsTheKeySentence) {
  {
    // The blocking pool is gone: the load never runs.
    IdentityService s;
    ASSERT_TRUE(s.sign_in());
    // Stops the runtime after signing in, so that the key load is the step that can no longer run.
    s.runtime.shutdown();
    EXPECT_EQ(
        terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope).error(),
        kKeyUnavailable);
    // The key is loaded before a challenge is requested, so a failed load leaves no unused
    // challenge at the service.
    EXPECT_EQ(s.count("/devices/challenge"), 0u);
  }
  {
    // The load fails half way: the same sentence, and the vault lock stays broken.
    IdentityService s;
    ASSERT_TRUE(s.sign_in());
    ThrowingStore throwing;
    // Swaps in the throwing store but keeps the service's own lock. The break caused here is
    // therefore seen by the ordinary environment used further down.
    const auto env = s.env({throwing, s.lock}, s.runtime);
    EXPECT_EQ(terminal_identity::terminal_enroll_device(env, "main", s.origin(), s.scope).error(),
              kKeyUnavailable);
    EXPECT_TRUE(s.lock.broken());
    // The ordinary store works, yet the command is refused because the lock was broken by the call
    // before it. The key check that follows shows that nothing was created.
    EXPECT_EQ(
        terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope).error(),
        kKeyUnavailable);
    EXPECT_FALSE(s.has_key(s.scope));
  }
}

// Seconds are rounded down and times before the epoch give no value. 1999 ms is 1, but -1 ms must
// not become 0, which is what a plain cast that rounds towards zero would make of it. The sign has
// to be judged before converting.
TEST(IdentityCommands, ClockBeforeTheEpochIsNoTime) {
  using core::WallTime;
  using std::chrono::milliseconds;
  struct Case {
    WallTime wall;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {WallTime{}, 0},
      {WallTime{} + milliseconds(1999), 1},
      {WallTime{} - milliseconds(1), std::nullopt},
      {WallTime{} - std::chrono::seconds(1), std::nullopt},
  };
  for (const auto& c : cases) {
    const core::FakeClock clock(c.wall);
    EXPECT_EQ(terminal_identity::unix_seconds(clock), c.seconds);
  }

  // Puts the clock one second before the epoch to show that both commands pass the missing time on
  // as a refusal.
  core::FakeClock before(WallTime{} - std::chrono::seconds(1));
  IdentityService s(test_support::Keys::memory, &before);
  ASSERT_TRUE(s.sign_in());
  EXPECT_EQ(terminal_identity::terminal_enroll_device(s.env(), "main", s.origin(), s.scope).error(),
            "Invalid system time.");
  // No enrolment is needed first: the id only has to be a valid UUID, because the time is refused
  // before the session request is sent.
  EXPECT_EQ(terminal_identity::terminal_register_session(s.env(), "main", s.origin(), s.scope,
                                                         "0b6f8a4e-4c1d-4b59-8d3e-2a7f9c6e5d10")
                .error(),
            "Invalid system time.");
  EXPECT_EQ(s.count("/sessions"), 0u);
}

}  // namespace

// ---- Device key first use across processes ---------------------------------------------------

namespace key_race {

// One racing process: at the agreed moment it loads (creating when missing) the key named by
// its environment under the shared lock file and writes the public key to its output file.
// Started by the test below; skipped when run on its own.
TEST(DeviceKeyRace, DISABLED_Racer) {
  const char* service = std::getenv("QUILLSPAN_RACE_SERVICE");
  const char* account = std::getenv("QUILLSPAN_RACE_ACCOUNT");
  const char* lock_file = std::getenv("QUILLSPAN_RACE_LOCK");
  const char* out = std::getenv("QUILLSPAN_RACE_OUT");
  const char* at = std::getenv("QUILLSPAN_RACE_AT");
  // All five values are needed. A run that includes disabled tests but was not started by the
  // parent lacks them and is skipped instead of racing for an unnamed key.
  if (!service || !account || !lock_file || !out || !at) GTEST_SKIP() << "started by the race test";
  platform::SecretServiceStore store;
  terminal_identity::VaultLock lock;
  // Milliseconds since the epoch, taken from the wall clock so that the number means the same
  // moment in both processes.
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(std::atoll(at)));
  // Brings the two loads close together. A racer that starts late does not wait, since the moment
  // has already passed, and goes straight to the load.
  std::this_thread::sleep_until(start);
  // The VaultLock above belongs to this process alone. What the racers share is the lock file, the
  // third part of the vault, and it has to keep one from creating a key while the other is between
  // its look-up and its write.
  auto key = terminal_identity::load_key({store, lock, lock_file}, service, account,
                                         KeyCreation::allowed);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. A
  // failure is written with the prefix "error", which the parent looks for.
  std::ofstream(out) << (key ? terminal_identity::public_key_text(*key) : "error: " + key.error());
}

// Starts two copies of this program that create the same key at the same moment, then compares the
// public keys they report with the one that is stored.
TEST(DeviceKeyRace, TwoProcessesCreatingOneKeyAgreeOnIt) {
  REQUIRE_KEYRING();
  const test_support::TempDir dir;
  platform::SecretServiceStore store;
  const platform::CredentialKey key{unique_service(), "race-account"};
  RemoveAfterwards cleanup(store, key);
  // A start 700 ms ahead gives both processes time to come up before the race begins.
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + std::chrono::milliseconds(700))
                          .time_since_epoch())
                      .count();
  std::vector<pid_t> racers;
  std::vector<std::filesystem::path> outputs;
  for (int i = 0; i < 2; ++i) {
    outputs.push_back(dir / ("racer-" + std::to_string(i)));
    std::vector<std::string> env_text;
    // The inherited environment is copied because the new process sees nothing else, and it needs
    // that to reach the user's Secret Service.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    // The name is handed over and not worked out again by the child: it contains the process id
    // and the test name, and both differ there.
    env_text.push_back("QUILLSPAN_RACE_SERVICE=" + key.service);
    env_text.push_back("QUILLSPAN_RACE_ACCOUNT=" + key.account);
    env_text.push_back("QUILLSPAN_RACE_LOCK=" + (dir / "device-keys.lock"));
    env_text.push_back("QUILLSPAN_RACE_OUT=" + outputs.back().string());
    env_text.push_back("QUILLSPAN_RACE_AT=" + std::to_string(at));
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete. Adding another string could reallocate
    // the vector and leave earlier pointers dangling.
    for (auto& e : env_text) envp.push_back(e.data());
    // posix_spawn finds the end of the list by this null pointer, as it does for argv.
    envp.push_back(nullptr);
    // The path leads to the running program, so the child is the same test binary. It is a
    // std::string because argv needs pointers to writable characters.
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=DeviceKeyRace.DISABLED_Racer";
    // The filter alone would not be enough: a test whose name starts with DISABLED_ runs only when
    // this flag is given too.
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t pid = 0;
    // Returns an error number instead of setting errno, so 0 is the one successful result.
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    racers.push_back(pid);
  }
  for (pid_t pid : racers) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Tells a normal exit with status 0 from a failed test or a crash. Waiting for both racers
    // also makes sure that their output files are finished before they are read.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> keys;
  for (const auto& path : outputs) {
    std::string text;
    // Reads a single line. If the file is missing, the text stays empty and the comparison with
    // the stored key at the end fails.
    std::getline(std::ifstream(path), text);
    keys.push_back(text);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(keys[0].starts_with("error")) << keys[0];
  // If the racers had each made a key, the later write would have replaced the earlier one and the
  // two texts would differ.
  EXPECT_EQ(keys[0], keys[1]);
  // Exactly one key exists, and it is the one both use.
  terminal_identity::VaultLock lock;
  // Both racers have ended, so no lock file is needed here. Creation is forbidden so that this
  // check can't make the key it is looking for.
  auto stored = terminal_identity::load_key({store, lock}, key.service, key.account,
                                            KeyCreation::forbidden);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(terminal_identity::public_key_text(*stored), keys[0]);
}

}  // namespace key_race
