#include "commands/terminal_grant_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "policy/canonical.h"
#include "support/temp_dir.h"

namespace {

using platform::MemoryCredentialStore;
using terminal_grant_store::Create;
using terminal_grant_store::GrantStore;
using terminal_grant_store::owned_directory;
using terminal_grant_store::owned_file;
using terminal_grant_store::Scope;
using terminal_grant_store::State;
using terminal_grant_store::valid;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kService = "diz.erodivedizoz.adadade.terminal-grants.v1";
constexpr const char* kAccount = "5d1a0b3c5d1a0b3c5d1a0b3c5d1a0b3c5d1a0b3c5d1a0b3c5d1a0b3c5d1a0b3c";
const Scope kScope{.tenant_id = "tenant-1", .workspace_id = "ws-1"};
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

std::string error_of(const core::Status& status) { return status ? "ok" : status.error(); }
template <class T>
std::string error_of(const core::Result<T>& result) {
  return result ? "ok" : result.error();
}

std::string text_of(const core::SecretBytes& bytes) { return {bytes.begin(), bytes.end()}; }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
std::string canonical_text(const State& state) {
  return *orvex_terminal_policy::canonical::canonical(state.to_json());
}

State state_at(std::uint64_t version, std::optional<std::string> digest, std::uint64_t time,
               Scope scope = kScope) {
  return State{.scope = std::move(scope),
               .trust_version = version,
               .trust_digest = std::move(digest),
               .last_server_time = time};
}

// --- Private folder and file rules ---------------------------------------------------------

TEST(GrantStoreRules, OwnedDirectoryOverRealFolders) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    const char* path;
    const char* expect;
  } cases[] = {
      {"missing: made 0700", [](auto&) {}, "d", "ok"},
      {"private folder", [](auto& t) { ::mkdir((t / "d").c_str(), 0700); }, "d", "ok"},
      {"missing parent", [](auto&) {}, "p/d", "Grant cache unavailable."},
      {"dangling link", [](auto& t) { ::symlink((t / "none").c_str(), (t / "d").c_str()); }, "d",
       "Grant cache unavailable."},
      {"link to a private folder",
       [](auto& t) {
         ::mkdir((t / "real").c_str(), 0700);
         ::symlink((t / "real").c_str(), (t / "d").c_str());
       },
       "d", "Grant cache permissions invalid."},
      {"mode 0750",
       [](auto& t) {
         ::mkdir((t / "d").c_str(), 0700);
         ::chmod((t / "d").c_str(), 0750);
       },
       "d", "Grant cache permissions invalid."},
      {"a regular file", [](auto& t) { write_file(t / "d", ""); }, "d",
       "Grant cache permissions invalid."},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.arrange(tmp);
    EXPECT_EQ(error_of(owned_directory(tmp / c.path)), c.expect) << c.name;
    if (std::string(c.expect) == "ok") {
      EXPECT_EQ(mode_of(tmp / c.path), 0700u) << c.name;
    }
  }
}

TEST(GrantStoreRules, OwnedFileOverRealFiles) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> arrange;  // makes <tmp>/f (or not)
    Create create;
    const char* expect;
  } cases[] = {
      {"create missing", [](auto&) {}, Create::yes, "ok"},
      {"create over a file", [](auto& t) { write_file(t / "f", ""); }, Create::yes,
       "Grant cache file unavailable."},
      {"create over a dangling link",
       [](auto& t) { ::symlink((t / "none").c_str(), (t / "f").c_str()); }, Create::yes,
       "Grant cache file unavailable."},
      {"existing private file", [](auto& t) { write_file(t / "f", "x"); }, Create::no, "ok"},
      {"existing, missing", [](auto&) {}, Create::no, "Grant cache file unavailable."},
      {"link to a private file",
       [](auto& t) {
         write_file(t / "real", "");
         ::symlink((t / "real").c_str(), (t / "f").c_str());
       },
       Create::no, "Grant cache file unavailable."},
      {"a folder", [](auto& t) { ::mkdir((t / "f").c_str(), 0700); }, Create::no,
       "Grant cache file unavailable."},
      {"a fifo", [](auto& t) { ::mkfifo((t / "f").c_str(), 0600); }, Create::no,
       "Grant cache file invalid."},
      {"mode 0644", [](auto& t) { write_file(t / "f", "", 0644); }, Create::no,
       "Grant cache file permissions invalid."},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    c.arrange(tmp);
    auto file = owned_file(tmp / "f", c.create);
    EXPECT_EQ(error_of(file), c.expect) << c.name;
    if (file) {
      EXPECT_EQ(mode_of(tmp / "f"), 0600u) << c.name;
      EXPECT_EQ(::write(file->get(), "y", 1), 1) << c.name << ": opened for writing";
    }
  }
  // Without create nothing is truncated.
  TempDir tmp;
  write_file(tmp / "f", "keep");
  ASSERT_TRUE(owned_file(tmp / "f", Create::no));
  EXPECT_EQ(read_file(tmp / "f"), "keep");
}

TEST(GrantStoreRules, ValidityOfStates) {
  const std::uint64_t max = 9'007'199'254'740'991;
  struct Case {
    const char* name;
    State state;
    bool valid;
  } cases[] = {
      {"initial", state_at(0, std::nullopt, 0), true},
      {"digest, time 0", state_at(1, kDigestA, 0), true},
      {"largest values", state_at(max, kDigestA, max), true},
      {"version 2^53", state_at(max + 1, kDigestA, 0), false},
      {"time 2^53", state_at(1, kDigestA, max + 1), false},
      {"no digest, version 1", state_at(1, std::nullopt, 0), false},
      {"no digest, time 1", state_at(0, std::nullopt, 1), false},
      {"digest at version 0", state_at(0, kDigestA, 0), false},
      {"upper-case digest", state_at(1, "A" + std::string(63, 'a'), 0), false},
      {"short digest", state_at(1, std::string(63, 'a'), 0), false},
      {"other workspace", state_at(0, std::nullopt, 0, {"tenant-1", "ws-2"}), false},
      {"other tenant", state_at(0, std::nullopt, 0, {"tenant-2", "ws-1"}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.state, kScope), c.valid) << c.name;
}

// --- Open and save ------------------------------------------------------------------------

// One store's world: a private temporary folder and an in-memory credential store.
struct Env {
  std::string folder() const { return tmp_ / "store"; }
  std::string file(std::string_view name) const { return folder() + "/" + std::string(name); }
  core::Result<GrantStore> open(Scope scope = kScope) {
    return GrantStore::open(kService, kAccount, folder(), std::move(scope), keychain_);
  }
  std::optional<std::string> secret() const {
    auto held = keychain_.peek({kService, kAccount});
    if (!held) return std::nullopt;
    return text_of(*held);
  }
  void put_secret(std::string_view text) { keychain_.put({kService, kAccount}, bytes_of(text)); }
  bool exists(std::string_view name) const {
    struct stat st {};
    return ::lstat(file(name).c_str(), &st) == 0;
  }

  TempDir tmp_;
  MemoryCredentialStore keychain_;
};

class GrantStoreTest : public ::testing::Test, public Env {};

TEST_F(GrantStoreTest, FirstOpenMakesFolderLockItemAndCurrentFile) {
  auto store = open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->state(), State::initial(kScope));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file("state.lock")), 0600u);
  EXPECT_EQ(mode_of(file("current.json")), 0600u);
  EXPECT_FALSE(exists("pending.json"));
  const std::string expected =
      R"({"last_server_time":0,"scope":{"tenant_id":"tenant-1","workspace_id":"ws-1"},)"
      R"("trust_digest":null,"trust_version":0})";
  EXPECT_EQ(secret(), expected);
  EXPECT_EQ(read_file(file("current.json")), expected);
}

TEST_F(GrantStoreTest, OpenCases) {
  const std::string ws2 = canonical_text(state_at(1, kDigestA, 5, {"tenant-1", "ws-2"}));
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    const char* expect;
  } cases[] = {
      {"empty folder, no item", [](auto& t) { ::mkdir(t.folder().c_str(), 0700); },
       "Grant high-water state is missing. Restore the OS credential store."},
      {"folder a link to a private folder",
       [](auto& t) {
         ::mkdir((t.tmp_ / "real").c_str(), 0700);
         ::symlink((t.tmp_ / "real").c_str(), t.folder().c_str());
       },
       "Grant cache permissions invalid."},
      {"folder 0750",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         ::chmod(t.folder().c_str(), 0750);
       },
       "Grant cache permissions invalid."},
      {"state.lock a link to a private file",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         write_file(t.tmp_ / "lock", "");
         ::symlink((t.tmp_ / "lock").c_str(), t.file("state.lock").c_str());
       },
       "Grant cache file unavailable."},
      {"dangling pending.json",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         ::symlink((t.tmp_ / "none").c_str(), t.file("pending.json").c_str());
         t.put_secret(canonical_text(State::initial(kScope)));
       },
       "Grant cache commit is uncertain; protected state recovery is required."},
      {"empty pending.json",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         write_file(t.file("pending.json"), "");
       },
       "Grant cache commit is uncertain; protected state recovery is required."},
      {"current.json a folder",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         ::mkdir(t.file("current.json").c_str(), 0700);
         t.put_secret(canonical_text(State::initial(kScope)));
       },
       "Grant cache file unavailable."},
      {"current.json 0644",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         write_file(t.file("current.json"), "{}", 0644);
         t.put_secret(canonical_text(State::initial(kScope)));
       },
       "Grant cache file permissions invalid."},
      {"current.json without item or folder history",
       [](auto& t) {
         ::mkdir(t.folder().c_str(), 0700);
         write_file(t.file("current.json"), "{}");
       },
       "Grant high-water state is missing. Restore the OS credential store."},
      {"item of another workspace", [ws2](auto& t) { t.put_secret(ws2); }, "Grant state invalid."},
      {"item not a state", [](auto& t) { t.put_secret("{\"scope\":1}"); }, "Grant state invalid."},
      {"item with digest absent at version 1",
       [](auto& t) {
         t.put_secret(
             R"({"last_server_time":0,"scope":{"tenant_id":"tenant-1","workspace_id":"ws-1"},)"
             R"("trust_version":1})");
       },
       "Grant state invalid."},
      {"item with time 2^53",
       [](auto& t) {
         t.put_secret(R"({"last_server_time":9007199254740992,"scope":{"tenant_id":"tenant-1",)"
                      R"("workspace_id":"ws-1"},"trust_digest":")" +
                      std::string(64, 'c') + R"(","trust_version":1})");
       },
       "Grant state invalid."},
      {"locked keychain", [](auto& t) { t.keychain_.set_locked(true); }, "Grant state locked."},
  };
  for (const auto& c : cases) {
    Env t;
    c.arrange(t);
    EXPECT_EQ(error_of(t.open()), c.expect) << c.name;
  }
}

TEST_F(GrantStoreTest, SecretSizeLimit) {
  // White space after the state pads the secret; the reader allows it.
  const std::string base = canonical_text(state_at(3, kDigestA, 40));
  for (std::size_t size : {std::size_t{4096}, std::size_t{4097}}) {
    Env t;
    t.put_secret(base + std::string(size - base.size(), ' '));
    auto store = t.open();
    if (size == 4096) {
      ASSERT_TRUE(store) << store.error();
      EXPECT_EQ(store->state(), state_at(3, kDigestA, 40));
      EXPECT_FALSE(t.exists("current.json")) << "an open of a stored state writes nothing";
    } else {
      EXPECT_EQ(error_of(store), "Grant state invalid.");
    }
  }
}

TEST_F(GrantStoreTest, ItemWithoutFolderOpensAndMakesOnlyFolderAndLock) {
  put_secret(canonical_text(state_at(2, kDigestA, 9)));
  auto store = open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->state(), state_at(2, kDigestA, 9));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(file("state.lock")), 0600u);
  EXPECT_FALSE(exists("current.json"));
  EXPECT_EQ(keychain_.calls(MemoryCredentialStore::Op::set), 0);
}

TEST_F(GrantStoreTest, ItemWithoutCurrentFileOpensAndWritesNothing) {
  put_secret(canonical_text(state_at(2, kDigestA, 9)));
  ::mkdir(folder().c_str(), 0700);
  auto store = open();
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->state(), state_at(2, kDigestA, 9));
  EXPECT_FALSE(exists("current.json"));
  EXPECT_EQ(keychain_.calls(MemoryCredentialStore::Op::set), 0);
  // The next save writes the file.
  ASSERT_TRUE(store->save(state_at(2, kDigestA, 10)));
  EXPECT_EQ(read_file(file("current.json")), canonical_text(state_at(2, kDigestA, 10)));
}

TEST_F(GrantStoreTest, OneOpenStoreAtATimeInOneProcess) {
  auto first = open();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(error_of(open()), "Another command is using this grant state.");
  // Moving the store keeps the lock.
  GrantStore moved = std::move(*first);
  EXPECT_EQ(error_of(open()), "Another command is using this grant state.");
  { GrantStore dropped = std::move(moved); }
  EXPECT_TRUE(open());
}

TEST_F(GrantStoreTest, OneOpenStoreAtATimeAcrossProcesses) {
  ASSERT_TRUE(open());  // creates the folder and item, then drops the store
  auto held = open();
  ASSERT_TRUE(held);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child has its own descriptor table; the parent's lock still excludes it.
    auto r = open();
    const char verdict = (!r && r.error() == "Another command is using this grant state.") ? 1 : 0;
    (void)!::write(pipe_fds[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char verdict = 0;
  EXPECT_EQ(::read(pipe_fds[0], &verdict, 1), 1);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 1);
}

TEST_F(GrantStoreTest, SaveAcceptanceRule) {
  const State s1 = state_at(4, kDigestA, 100);
  struct Case {
    const char* name;
    State next;
    bool accepted;
  } cases[] = {
      {"same state again", s1, true},
      {"later time", state_at(4, kDigestA, 101), true},
      {"higher version, new digest", state_at(5, kDigestB, 100), true},
      {"clock one second back", state_at(4, kDigestA, 99), false},
      {"lower version", state_at(3, kDigestA, 100), false},
      {"same version, other digest", state_at(4, kDigestB, 100), false},
      {"same version, no digest", state_at(4, std::nullopt, 100), false},
      {"another scope", state_at(5, kDigestA, 100, {"tenant-1", "ws-2"}), false},
      {"invalid next", state_at(5, "B" + std::string(63, 'b'), 100), false},
  };
  for (const auto& c : cases) {
    Env t;
    auto store = t.open();
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->save(s1));
    const int sets = t.keychain_.calls(MemoryCredentialStore::Op::set);
    auto saved = store->save(c.next);
    if (c.accepted) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error();
      EXPECT_EQ(store->state(), c.next) << c.name;
      EXPECT_EQ(t.secret(), canonical_text(c.next)) << c.name;
      EXPECT_EQ(read_file(t.file("current.json")), canonical_text(c.next)) << c.name;
      EXPECT_EQ(t.keychain_.calls(MemoryCredentialStore::Op::set), sets + 1) << c.name;
    } else {
      EXPECT_EQ(error_of(saved), "Grant state rollback or replacement denied.") << c.name;
      EXPECT_EQ(store->state(), s1) << c.name;
      EXPECT_EQ(t.keychain_.calls(MemoryCredentialStore::Op::set), sets) << c.name;
      EXPECT_EQ(read_file(t.file("current.json")), canonical_text(s1)) << c.name;
    }
  }
}

// A first open that fails after making the folder takes the folder back, so that the failure
// does not later read as a lost high-water mark.
TEST_F(GrantStoreTest, FailedFirstOpenLeavesNoFolderBehind) {
  struct Case {
    const char* name;
    std::function<void(MemoryCredentialStore&)> arrange;
    const char* expect;
  } cases[] = {
      {"keychain read fails", [](auto& k) { k.fail_next(MemoryCredentialStore::Op::get, 1); },
       "Grant state locked. Unlock the OS credential store."},
      {"keychain write fails", [](auto& k) { k.fail_next(MemoryCredentialStore::Op::set, 1); },
       "Grant state could not be saved."},
      {"read-back fails",
       [](auto& k) {
         k.on_set([](MemoryCredentialStore& s, const platform::CredentialKey&) {
           s.fail_next(MemoryCredentialStore::Op::get, 1);
         });
       },
       "Grant state readback failed."},
  };
  for (const auto& c : cases) {
    Env t;
    c.arrange(t.keychain_);
    EXPECT_EQ(error_of(t.open()), c.expect) << c.name;
    struct stat st {};
    EXPECT_NE(::lstat(t.folder().c_str(), &st), 0) << c.name << ": folder left behind";
    t.keychain_.on_set({});
    auto again = t.open();
    ASSERT_TRUE(again) << c.name << ": " << again.error();
    EXPECT_EQ(again->state(), State::initial(kScope));
  }
  // A folder that was there before is never removed.
  ::mkdir(folder().c_str(), 0700);
  put_secret(canonical_text(State::initial(kScope)));
  keychain_.fail_next(MemoryCredentialStore::Op::get, 1);
  EXPECT_EQ(error_of(open()), "Grant state locked. Unlock the OS credential store.");
  EXPECT_TRUE(exists("state.lock"));
}

}  // namespace
