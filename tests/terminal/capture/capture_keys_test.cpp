/*
 * Checks how a terminal binding is turned into an account name and how the workspace key for that
 * account is created, loaded or refused. The account is a digest that names both the credential
 * store item and the marker and lock entries in the key folder, so most checks arrange those
 * pieces and then call load_workspace_key. An in-memory store allows exact faults and
 * before-and-after comparisons. The last test repeats the main path against a real keyring, where
 * locking can be observed.
 */
#include "terminal/capture/capture_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/temp_dir.h"
#include "support/keyring.h"

namespace {

using namespace terminal::capture_keys;
using platform::MemoryCredentialStore;
using test_support::exists_no_follow;
using test_support::TempDir;

// The fields a terminal binding carries, for the template overloads.
struct Binding {
  // Origin, owner, tenant and workspace make up the account. The device and session ids do not
  // appear in the digested text, so changing them leaves the account as it is.
  std::string origin = "https://app.example.com";
  std::string tenant_id = "tenant-1";
  std::string workspace_id = "workspace-1";
  std::string owner_id = "user-1";
  std::string device_id = "3a1c7e52-0d4b-4f6e-8a9b-1c2d3e4f5a6b";
  std::string session_id = "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10";
};

constexpr std::string_view kApp = "diz.erodivedizoz.adadade";
// The suffix must match the one load_workspace_key appends to the app identifier; otherwise
// peek(item()) would look under a different service and find nothing.
const std::string kService = std::string(kApp) + ".terminal-recording-wrap.v1";

TEST(RecordingAccount, DigestAndLimits) {
  Binding b;
  // The digest covers a compact JSON array, so order matters: origin, owner, tenant, workspace.
  // Another order or added spaces would give another account, and keys already stored would no
  // longer be found.
  EXPECT_EQ(*account(b),
            core::sha256_hex(R"(["https://app.example.com","user-1","tenant-1","workspace-1"])"));
  // Trailing slashes, however many, are trimmed before hashing, so one origin written in several
  // ways leads to one key.
  for (std::string origin : {"https://app.example.com/", "https://app.example.com///"}) {
    Binding slashed;
    slashed.origin = origin;
    EXPECT_EQ(*account(slashed), *account(b)) << origin;
  }
  Binding escaped;
  escaped.owner_id = "a\"b\\c\n\x01\xc3\xa9";
  EXPECT_EQ(*account(escaped),
            core::sha256_hex("[\"https://app.example.com\",\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\","
                             "\"tenant-1\",\"workspace-1\"]"));

  struct Case {
    std::function<void(Binding&)> change;
    bool valid;
  };
  // Each case changes one field of a fresh valid binding. An id of 128 characters passes and one
  // of 129 fails; an origin may have 512. Empty origin or tenant is refused, while an empty device
  // id is accepted.
  const std::vector<Case> cases = {
      {[](Binding& x) { x.origin = std::string(512, 'o'); }, true},
      {[](Binding& x) { x.origin = std::string(510, 'o') + "///"; }, false},  // 513 before trimming
      {[](Binding& x) { x.origin.clear(); }, false},
      {[](Binding& x) { x.owner_id = std::string(128, 'u'); }, true},
      {[](Binding& x) { x.owner_id = std::string(129, 'u'); }, false},
      {[](Binding& x) { x.tenant_id.clear(); }, false},
      {[](Binding& x) { x.workspace_id = std::string(129, 'w'); }, false},
      {[](Binding& x) { x.device_id.clear(); }, true},  // the device takes no part
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Binding x;
    cases[i].change(x);
    auto r = account(x);
    EXPECT_EQ(r.has_value(), cases[i].valid) << i;
    if (!r) {
      EXPECT_EQ(r.error(), "Recording key scope invalid.") << i;
    }
  }
}

// Fixture with one temporary folder, one binding and one in-memory store per test. The path
// helpers recompute the expected names from the binding, so they follow the same account that
// load() uses.
class WorkspaceKey : public ::testing::Test {
 protected:
  std::string keys() const { return dir_ / "app/terminal-keys"; }
  // Dereferences the result unchecked, so binding_ has to stay within the limits that account()
  // accepts.
  std::string scope() const { return *account(binding_); }
  std::string marker() const { return keys() + "/" + scope() + ".created"; }
  std::string lock_folder() const { return keys() + "/" + scope() + ".lock"; }
  platform::CredentialKey item() const { return {kService, scope()}; }
  core::Result<core::SecretBytes> load(Create create, std::string_view app = kApp) {
    return load_workspace_key(app, binding_, keys(), create, *store_);
  }
  // Creates the scope's folder in an area beside the key folder. With an empty name the folder
  // stays empty, which separates a folder that merely exists from one that holds data.
  void evidence(std::string_view area, std::string_view name) {
    const std::string folder = dir_ / "app/" + std::string(area) + "/" + scope();
    std::filesystem::create_directories(folder);
    if (!name.empty()) test_support::write_file(folder + "/" + std::string(name), "x");
  }

  TempDir dir_;
  Binding binding_;
  // Held by pointer so that a test can swap in a new store; load() dereferences it at each call
  // and so picks up the replacement.
  std::unique_ptr<MemoryCredentialStore> store_ = std::make_unique<MemoryCredentialStore>();
};

TEST_F(WorkspaceKey, ServiceIdentifierBounds) {
  EXPECT_EQ(load(Create::yes, "").error(), "Recording key service invalid.");
  EXPECT_EQ(load(Create::yes, std::string(129, 'a')).error(), "Recording key service invalid.");
  EXPECT_FALSE(exists_no_follow(keys()));  // refused before any folder is touched
  // The limit of 128 applies to the identifier alone: the service name stored under is longer,
  // because the suffix is added afterwards.
  EXPECT_TRUE(load(Create::yes, std::string(128, 'a')));
  EXPECT_TRUE(store_->peek({std::string(128, 'a') + ".terminal-recording-wrap.v1", scope()}));
}

TEST_F(WorkspaceKey, CreationThenLoadReturnsTheSameKey) {
  auto created = load(Create::yes);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->size(), 32u);
  EXPECT_EQ(*store_->peek(item()), *created);
  EXPECT_TRUE(exists_no_follow(marker()));
  EXPECT_EQ(std::filesystem::file_size(marker()), 0u);
  EXPECT_EQ(test_support::mode_of(marker()), 0600u);
  EXPECT_EQ(test_support::mode_of(keys()), 0700u);
  EXPECT_FALSE(exists_no_follow(lock_folder()));
  // Once the key exists, the create flag makes no difference: both calls return the stored key,
  // and Create::yes does not replace it.
  EXPECT_EQ(*load(Create::no), *created);
  EXPECT_EQ(*load(Create::yes), *created);
}

TEST_F(WorkspaceKey, StatesOfTheKeyFolder) {
  const std::string missing = "Recording key missing; restore the OS credential store.";
  const std::string busy = "Recording key is busy or requires crash-lock recovery.";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Create create;
    std::string error;  // empty: a key comes back
  };
  // Puts a key of the valid length, 32 bytes, straight into the store without a marker, as if the
  // marker had been lost.
  auto put_key = [&] { store_->put(item(), std::vector<std::uint8_t>(32, 9)); };
  auto put_marker = [&] {
    std::filesystem::create_directories(keys());
    test_support::write_file(marker(), "");
  };
  // The rules behind the table: a stored 32-byte key is returned and its marker restored if
  // absent. Without a stored key, one is created only if asked for and if neither a marker nor any
  // file of the scope shows that a key was in use before. For example, an empty recordings folder
  // still allows creation, but a single file r.orec in it gives the missing-key error.
  const std::vector<Case> cases = {
      {"fresh, reading", [] {}, Create::no, missing},
      {"fresh, creating", [] {}, Create::yes, ""},
      {"created",
       [&] {
         put_key();
         put_marker();
       },
       Create::no, ""},
      {"marker lost", [&] { put_key(); }, Create::no, ""},
      {"key lost", [&] { put_marker(); }, Create::yes, missing},
      {"stale lock",
       [&] {
         put_key();
         std::filesystem::create_directories(lock_folder());
       },
       Create::no, busy},
      {"item of 31 bytes", [&] { store_->put(item(), std::vector<std::uint8_t>(31, 9)); },
       Create::yes, "OS recording key invalid."},
      {"item of 33 bytes", [&] { store_->put(item(), std::vector<std::uint8_t>(33, 9)); },
       Create::yes, "OS recording key invalid."},
      {"marker is a folder",
       [&] {
         put_key();
         std::filesystem::create_directories(marker());
       },
       Create::no, "Recording key marker invalid."},
      {"marker is a link",
       [&] {
         put_key();
         std::filesystem::create_directories(keys());
         // The link's target does not exist, so a check that followed links would take the marker
         // for absent and carry on. The entry itself has to be examined.
         ASSERT_EQ(::symlink("elsewhere", marker().c_str()), 0);
       },
       Create::no, "Recording key marker invalid."},
      {"empty recordings folder of the scope", [&] { evidence("terminal-recordings", ""); },
       Create::yes, ""},
      {"a recording of the scope", [&] { evidence("terminal-recordings", "r.orec"); }, Create::yes,
       missing},
      {"a saved context", [&] { evidence("terminal-contexts", "c"); }, Create::yes, missing},
      {"a pinned document", [&] { evidence("terminal-context-documents", "d"); }, Create::yes,
       missing},
      {"a file in place of the scope folder",
       [&] {
         // A plain file where a folder belongs gets its own error and is not read as "no
         // recordings", which would allow a new key.
         std::filesystem::create_directories(dir_ / "app/terminal-recordings");
         test_support::write_file(dir_ / "app/terminal-recordings/" + scope(), "x");
       },
       Create::yes, "Recording directory unavailable."},
      {"key folder is a link",
       [&] {
         std::filesystem::create_directories(dir_ / "app/real");
         // The target is a real, usable folder, so only a check of the link itself can lead to
         // this refusal.
         ASSERT_EQ(::symlink((dir_ / "app/real").c_str(), keys().c_str()), 0);
       },
       Create::yes, "Recording key directory unavailable."},
  };
  for (const auto& c : cases) {
    // The cases share dir_ and store_, so both the folder tree and the stored item are cleared
    // before each arrangement.
    std::filesystem::remove_all(dir_ / "app");
    std::filesystem::create_directories(dir_ / "app");
    store_->erase(item());
    c.arrange();
    // Taken after arrange() and before load(), so the later comparison covers an absent item as
    // well as a present one, such as the 31-byte item that must stay as it was.
    const auto before = store_->peek(item());
    auto r = load(c.create);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_TRUE(exists_no_follow(marker())) << c.name;  // re-created when lost
      EXPECT_EQ(*store_->peek(item()), *r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(store_->peek(item()), before) << c.name;  // nothing replaced
    }
    // The busy case plants the lock folder itself and it remains there. In the other cases load()
    // must leave none behind, on failure as on success, or the next call would report busy.
    if (c.error != busy) {
      EXPECT_FALSE(exists_no_follow(lock_folder())) << c.name;
    }
  }
}

// The lock folder's name contains the account, so another workspace under the same key folder can
// still create its key.
TEST_F(WorkspaceKey, AStaleLockBlocksOnlyItsOwnAccount) {
  std::filesystem::create_directories(lock_folder());
  EXPECT_EQ(load(Create::yes).error(), "Recording key is busy or requires crash-lock recovery.");
  Binding other;
  other.workspace_id = "workspace-2";
  EXPECT_TRUE(load_workspace_key(kApp, other, keys(), Create::yes, *store_));
  EXPECT_TRUE(exists_no_follow(lock_folder()));  // nothing removes a folder it did not make
}

TEST_F(WorkspaceKey, CredentialStoreFaults) {
  using Op = MemoryCredentialStore::Op;
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case breaks one step of creation: the first read, the entry check, the write, or the
  // read-back that compares the stored bytes with the new key. Only a failing first read gives the
  // "locked or unavailable" message.
  const std::vector<Case> cases = {
      {"read fails", [&] { store_->fail_next(Op::get, 1); },
       "OS recording key store locked or unavailable."},
      {"no entry handle", [&] { store_->fail_next(Op::check, 1); },
       "OS recording key store unavailable."},
      {"store fails", [&] { store_->fail_next(Op::set, 1); },
       "OS recording key store unavailable."},
      {"read-back fails",
       [&] {
         // The fault is set from inside the write, because setting it earlier would make the first
         // read fail and yield the other message.
         store_->on_set([](MemoryCredentialStore& s, const platform::CredentialKey&) {
           s.fail_next(Op::get, 1);
         });
       },
       "OS recording key store unavailable."},
      {"read-back differs",
       [&] {
         store_->on_set([](MemoryCredentialStore& s, const platform::CredentialKey& k) {
           s.put(k, std::vector<std::uint8_t>(32, 1));
         });
       },
       "OS recording key store unavailable."},
  };
  for (const auto& c : cases) {
    store_ = std::make_unique<MemoryCredentialStore>();
    // A marker left by the previous case would make this one report a lost key before its own
    // fault was reached.
    std::filesystem::remove_all(keys());
    c.arrange();
    EXPECT_EQ(load(Create::yes).error(), c.error) << c.name;
  }
  // After a failed store the marker stays: the scope now reads as a lost key.
  store_ = std::make_unique<MemoryCredentialStore>();
  EXPECT_EQ(load(Create::yes).error(), "Recording key missing; restore the OS credential store.");
}

// ---- The real Secret Service of the test session -------------------------------------------

TEST(WorkspaceKeyInKeyring, CreatesLoadsAndReportsALockedKeyring) {
  REQUIRE_KEYRING();
  TempDir dir;
  // The process id keeps the service name apart from that of another run using the same keyring.
  const std::string app = "quillspan.test." + std::to_string(::getpid()) + ".keys";
  Binding b;
  const std::string keys = dir / "terminal-keys";

  platform::SecretServiceStore keyring;
  auto created = load_workspace_key(app, b, keys, Create::yes, keyring);
  ASSERT_TRUE(created) << created.error();
  auto loaded = load_workspace_key(app, b, keys, Create::no, keyring);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *created);
  (void)keyring.remove({app + ".terminal-recording-wrap.v1", *account(b)});

  test_support::TestCollection collection;
  // The create and load checks above have already run by now; only the locking part is skipped.
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  platform::SecretServiceStore locked_store(collection.path());
  // A separate key folder is needed: the marker left in the first one, with no item in this new
  // collection, would read as a lost key.
  const std::string other_keys = dir / "other/terminal-keys";
  ASSERT_TRUE(load_workspace_key(app, b, other_keys, Create::yes, locked_store));
  ASSERT_TRUE(collection.lock()) << collection.why();
  EXPECT_EQ(load_workspace_key(app, b, other_keys, Create::no, locked_store).error(),
            "OS recording key store locked or unavailable.");
  // A locked keyring is never taken for a missing key: nothing is created.
  TempDir fresh;
  // With no marker and no stored item visible, this folder looks like a first use, so only the
  // store's error stands in the way of creating a key.
  EXPECT_EQ(load_workspace_key(app, b, fresh / "terminal-keys", Create::yes, locked_store).error(),
            "OS recording key store locked or unavailable.");
  EXPECT_FALSE(exists_no_follow(fresh / "terminal-keys/" + *account(b) + ".created"));
}

}  // namespace
