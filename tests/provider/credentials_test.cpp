/*
 * Checks how a provider key gets its account name, is validated, read from a file, guarded by a
 * lock and changed in a credential store. The account digest picks the vault entry and also names
 * the lock file, so its exact form matters to both. File rules are tables in which a case prepares
 * the disk and states the expected verdict. The change tests drive change_vault against an
 * in-memory store whose hooks and armed failures strike between the first read, the write, the
 * read-back and the restore. The last test walks the main path again through the Secret Service
 * keyring.
 */
#include "provider/credentials.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

namespace terminal_provider::credentials {
namespace {

using platform::MemoryCredentialStore;
using test_support::TempDir;

// Borrows the characters without copying them, so the text must outlive the span; the literals and
// named strings passed here do.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string text(const core::SecretBytes& b) { return std::string(b.begin(), b.end()); }
// Flattens a result into one string, so a test can compare success and failure in the same way. An
// error gives its sentence, a string-like value gives itself, and another type, such as the lock
// from lock_vault, gives "ok". The requires test is settled at compile time, so the comparison
// need not exist for the lock type.
std::string verdict(const auto& result) {
  if (!result) return result.error();
  if constexpr (requires { *result == std::string(); }) return *result;
  return "ok";
}

const terminal_identity::Scope kScope{.tenant_id = "t1", .workspace_id = "w1"};
// Has the length and alphabet of a hex SHA-256 digest, which lets it pass the account check in
// lock_vault.
const std::string kAccount(64, 'a');

TEST(ProviderKeys, AccountNamesEveryPartButTheModel) {
  const auto base = account("http://localhost:8787", "u-ada", kScope, "proxy", "vibeproxy",
                            "http://127.0.0.1:8317/v1");
  ASSERT_TRUE(base) << base.error();
  // The digest input is compact JSON in a fixed order, with tenant and workspace taken from the
  // scope. Reordering the parts or adding a space would change the hash, and keys stored under the
  // old account would no longer be found.
  EXPECT_EQ(*base, core::sha256_hex(R"([2,"http://localhost:8787","u-ada","t1","w1","proxy",)"
                                    R"("vibeproxy","http://127.0.0.1:8317/v1"])"));
  EXPECT_EQ(base->size(), 64u);
  // Trailing slashes on the server address are dropped before hashing, so three extra ones give
  // the same account. The provider endpoint gets no such treatment: the last entry of the table
  // below differs from the base by one slash and must hash differently.
  EXPECT_EQ(*account("http://localhost:8787///", "u-ada", kScope, "proxy", "vibeproxy",
                     "http://127.0.0.1:8317/v1"),
            *base);
  // Entries change one part of the base call at a time, so a part left out of the hash would show
  // up as an equal digest.
  const std::vector<core::Result<std::string>> others = {
      account("http://localhost:8788", "u-ada", kScope, "proxy", "vibeproxy",
              "http://127.0.0.1:8317/v1"),
      account("http://localhost:8787", "u-bob", kScope, "proxy", "vibeproxy",
              "http://127.0.0.1:8317/v1"),
      account("http://localhost:8787", "u-ada", {.tenant_id = "t1", .workspace_id = "w2"},
              "proxy", "vibeproxy", "http://127.0.0.1:8317/v1"),
      account("http://localhost:8787", "u-ada", kScope, "proxy2", "vibeproxy",
              "http://127.0.0.1:8317/v1"),
      account("http://localhost:8787", "u-ada", kScope, "proxy", "openrouter",
              "http://127.0.0.1:8317/v1"),
      account("http://localhost:8787", "u-ada", kScope, "proxy", "vibeproxy",
              "http://127.0.0.1:8317/v1/"),
  };
  for (const auto& other : others) {
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *base);
  }
  // 0xC3 opens a two-byte UTF-8 sequence that never ends here, so the user id is not valid text
  // and gets an error instead of a digest.
  EXPECT_EQ(verdict(account("http://a", "u\xC3", kScope, "p", "k", "e")), kInvalidIdentity);
}

TEST(ProviderKeys, ValidKey) {
  const std::string max(kMaxKey, 'a');
  // Length counts the padding: "abcdef==" has eight characters and passes, "abcdefg" has seven and
  // fails. At most two "=" may stand at the very end, so "abcde===" and "abcd=efgh" fail. At the
  // top, replacing two characters of max by "==" keeps kMaxKey characters and passes, while adding
  // "=" to it goes one over. The last literal is split because "d" would otherwise be read as part
  // of the hex escape.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcdefgh", true},        {"abcdefg", false},          {"abcdef==", true},
      {"abcde===", false},       {"========", false},         {"a=======", false},
      {"sk-or-v1.+/_~x", true},  {"abcd=efgh", false},        {"abcd efgh", false},
      {"NAME=value1", false},    {"abcdefgh\n", false},       {max, true},
      {max + "=", false},        {max.substr(2) + "==", true}, {"abcdefg=", true},
      {"abc\xC3\xA9" "defg", false},
  };
  // Cuts the key in the failure message, as some cases are kMaxKey characters long.
  for (const auto& [key, ok] : cases) EXPECT_EQ(valid_key(key), ok) << key.substr(0, 20);
}

TEST(ProviderKeys, KeyFileTable) {
  TempDir dir;
  const std::string key(kMaxKey, 'k');
  struct Case {
    std::string name;
    // Runs just before the read, so links, pipes and folders are made in the directory shared by
    // the whole table.
    std::function<std::string(TempDir&)> arrange;  // returns the path to read
    // Empty can mean refusal because a key needs at least eight characters, so no successful read
    // yields an empty one.
    std::string expected;                           // the key read, or empty for a refusal
  };
  const auto file = [](std::string content, mode_t mode = 0600) {
    return [content, mode](TempDir& d) {
      // The counter is shared by all closures that file() returns, since they have one type. Files
      // therefore get distinct names (key0, key1 and so on) and cases cannot overwrite one
      // another.
      static int n = 0;
      const std::string path = d / ("key" + std::to_string(n++));
      test_support::write_file(path, content, mode);
      return path;
    };
  };
  // One trailing LF or CR LF is stripped; a lone CR or a second LF is refused. The line end does
  // not count towards the key, so kMaxKey characters plus CR LF still pass. The fifo has no
  // writer, and a plain blocking open would wait on it forever, so its refusal also shows that the
  // reader does not hang.
  const std::vector<Case> cases = {
      {"plain", file("abcdefgh"), "abcdefgh"},
      {"LF", file("abcdefgh\n"), "abcdefgh"},
      {"CR LF", file("abcdefgh\r\n"), "abcdefgh"},
      {"two line ends", file("abcdefgh\n\n"), ""},
      {"CR only", file("abcdefgh\r"), ""},
      {"8192 + CR LF", file(key + "\r\n"), key},
      {"8195 bytes", file(key + "\r\n\n"), ""},
      {"8193 key bytes", file(key + "k"), ""},
      {"empty", file(""), ""},
      {"assignment", file("API_KEY=abcdefgh\n"), ""},
      {"mode 0640", file("abcdefgh", 0640), ""},
      {"mode 0400", file("abcdefgh", 0400), "abcdefgh"},
      {"symbolic link",
       [&](TempDir& d) {
         const std::string target = file("abcdefgh")(d);
         ::symlink(target.c_str(), (d / "link").c_str());
         // The target would be accepted under its own path, so the link itself is what causes the
         // refusal.
         return d / "link";
       },
       ""},
      {"second hard link",
       [&](TempDir& d) {
         // The path read is the original one, a regular file that differs from the "plain" case in
         // its link count of two.
         const std::string target = file("abcdefgh")(d);
         ::link(target.c_str(), (d / "hard").c_str());
         return target;
       },
       ""},
      {"folder", [](TempDir& d) { ::mkdir((d / "folder").c_str(), 0700); return d / "folder"; },
       ""},
      {"fifo", [](TempDir& d) { ::mkfifo((d / "fifo").c_str(), 0600); return d / "fifo"; }, ""},
      {"missing", [](TempDir& d) { return d / "nothing"; }, ""},
  };
  for (const Case& c : cases) {
    const auto read = read_private_key_file(c.arrange(dir));
    if (c.expected.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), kBadKeyFile) << c.name;
    } else {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(text(*read), c.expected) << c.name;
    }
  }
  // Giving a file to another user normally takes root, so the ownership rule is checked only in a
  // root run.
  if (::geteuid() == 0) {
    const std::string path = file("abcdefgh")(dir);
    ASSERT_TRUE(test_support::give_to_nobody(path));
    EXPECT_EQ(verdict(read_private_key_file(path)), kBadKeyFile);
  }
}

TEST(ProviderKeys, LockFileMustBePrivateEmptyAndSingle) {
  struct Case {
    std::string name;
    // Gets both paths before lock_vault runs, so a case can put an unsuitable folder or file where
    // the lock is expected.
    std::function<void(const std::string& folder, const std::string& file)> arrange;
    std::string account = kAccount;
    std::string expected;
  };
  // The account with "../" is also 64 characters long (3 + 61), so a length check alone would let
  // it through and the lock path would leave the folder. The characters must be checked as well,
  // and upper-case hex has to pass.
  const std::vector<Case> cases = {
      {"fresh", [](auto&, auto&) {}, kAccount, "ok"},
      {"upper-case hex", [](auto&, auto&) {}, std::string(64, 'F'), "ok"},
      {"short account", [](auto&, auto&) {}, std::string(63, 'a'),
       std::string(kStoreUnavailable)},
      {"account with path", [](auto&, auto&) {}, "../" + std::string(61, 'a'),
       std::string(kStoreUnavailable)},
      {"not empty",
       [](auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         test_support::write_file(file, "x");
       },
       kAccount, std::string(kStoreUnavailable)},
      {"mode 0644",
       [](auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         test_support::write_file(file, "", 0644);
       },
       kAccount, std::string(kStoreUnavailable)},
      {"symbolic link",
       [](auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         test_support::write_file(folder + "/target", "");
         ::symlink((folder + "/target").c_str(), file.c_str());
       },
       kAccount, std::string(kStoreUnavailable)},
      {"second hard link",
       [](auto& folder, auto& file) {
         ::mkdir(folder.c_str(), 0700);
         test_support::write_file(file, "");
         ::link(file.c_str(), (folder + "/other").c_str());
       },
       kAccount, std::string(kStoreUnavailable)},
      {"folder 0755", [](auto& folder, auto&) { ::mkdir(folder.c_str(), 0755); }, kAccount,
       std::string(kStoreUnavailable)},
      {"folder is a link",
       [](auto& folder, auto&) {
         // The real folder has mode 0700, so the link in its place is the one thing left to
         // refuse.
         const std::string real = folder + ".real";
         ::mkdir(real.c_str(), 0700);
         ::symlink(real.c_str(), folder.c_str());
       },
       kAccount, std::string(kStoreUnavailable)},
  };
  for (const Case& c : cases) {
    // A new directory for every case, because most of them use the same folder and file names.
    TempDir dir;
    const std::string folder = dir / "deep/terminal-provider-locks";
    ::mkdir((dir / "deep").c_str(), 0700);
    const std::string file = folder + "/" + c.account + ".lock";
    c.arrange(folder, file);
    const auto lock = lock_vault(folder, c.account);
    EXPECT_EQ(verdict(lock), c.expected) << c.name;
    if (lock) {
      // In the accepted cases neither path existed before, so these are the modes lock_vault
      // itself gave them.
      EXPECT_EQ(test_support::mode_of(folder), 0700u) << c.name;
      EXPECT_EQ(test_support::mode_of(file), 0600u) << c.name;
    }
  }
  // Missing parents are made too.
  TempDir dir;
  EXPECT_TRUE(lock_vault(dir / "a/b/locks", kAccount));
  EXPECT_EQ(test_support::mode_of(dir / "a/b/locks"), 0700u);
}

TEST(ProviderKeys, LockHeldByAnotherProcessIsReportedAfterThreeSeconds) {
  TempDir dir;
  const std::string folder = dir / "locks";
  ASSERT_TRUE(lock_vault(folder, kAccount));  // creates the file; released at once
  // ready carries a byte from child to parent once the lock is held; release carries one back when
  // the child may exit.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A flock lock belongs to the open file description, so the child opens the file itself and
    // its lock conflicts with the one the parent asks for. O_CREAT is not needed because the file
    // was created above.
    const int fd = ::open((folder + "/" + kAccount + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    // _exit skips the destructors and exit handlers the child inherited from the parent; the
    // status 1 reaches the parent through waitpid.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has the lock, so the clock below starts with the lock surely taken.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const auto start = std::chrono::steady_clock::now();
  const auto busy = lock_vault(folder, kAccount);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(verdict(busy), kLockBusy);
  // Leaves 100 ms of slack under the three seconds; there is no upper bound, which a loaded
  // machine could miss.
  EXPECT_GE(waited, std::chrono::milliseconds(2'900));
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(lock_vault(folder, kAccount));  // free again once the holder is gone
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// ---- Vault state and verified change ---------------------------------------------------------

struct Memory {
  MemoryCredentialStore store;
  platform::CredentialKey key{"app.terminal-provider.v2", kAccount};
  // Built from store and key, and members are initialised in declaration order, so it must stay
  // below both.
  OsVault vault = OsVault::open(store, key.service, key.account).value();
  // Looks into the store without going through the vault, so a fault in OsVault cannot hide
  // itself.
  std::optional<std::string> stored() {
    auto got = store.peek(key);
    return got ? std::optional(text(*got)) : std::nullopt;
  }
};

TEST(ProviderKeys, VaultState) {
  Memory m;
  EXPECT_EQ(verdict(vault_state(m.vault)), "missing");
  m.store.put(m.key, bytes("abcdefgh"));
  EXPECT_EQ(verdict(vault_state(m.vault)), "available");
  // Five characters are below the minimum of eight. put skips validation, which is how a bad key
  // gets into the store at all.
  m.store.put(m.key, bytes("short"));
  EXPECT_EQ(verdict(vault_state(m.vault)), kStoredKeyInvalid);
  // The bad key is still stored, yet the locked store decides the verdict, since the key can no
  // longer be read.
  m.store.set_locked(true);
  EXPECT_EQ(verdict(vault_state(m.vault)), kStoreUnavailable);
  EXPECT_EQ(verdict(OsVault::open(m.store, "", kAccount)), kStoreUnavailable);
}

TEST(ProviderKeys, ChangeVault) {
  const auto always = [] { return true; };
  {
    Memory m;
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("abcdefgh"), always)), "available");
    EXPECT_EQ(m.stored(), "abcdefgh");
    EXPECT_EQ(verdict(change_vault(m.vault, std::nullopt, always)), "missing");
    EXPECT_EQ(m.stored(), std::nullopt);
    // Removing a key that is not stored succeeds.
    EXPECT_EQ(verdict(change_vault(m.vault, std::nullopt, always)), "missing");
    // Seven characters and a space: refused before the store is touched, so the set count below
    // stays at the one write made above.
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("bad key"), always)), kBadKeyFile);
    EXPECT_EQ(m.store.calls(MemoryCredentialStore::Op::set), 1);
  }
  // Stale before anything was written: nothing is written or restored, even with a store that
  // would fail every write.
  for (int stale_at : {1, 2}) {
    Memory m;
    m.store.put(m.key, bytes("previous"));
    m.store.fail_next(MemoryCredentialStore::Op::set, 10);
    m.store.fail_next(MemoryCredentialStore::Op::remove, 10);
    int asked = 0;
    // With stale_at 1 the first answer is already false; with 2 the answers are true, then false.
    // Both stop before the write, so change_vault asks at least twice before it changes anything.
    const auto result =
        change_vault(m.vault, bytes("abcdefgh"), [&] { return ++asked < stale_at; });
    EXPECT_EQ(verdict(result), kSessionChanged) << stale_at;
    EXPECT_EQ(m.store.calls(MemoryCredentialStore::Op::set), 0) << stale_at;
    EXPECT_EQ(m.store.calls(MemoryCredentialStore::Op::remove), 0) << stale_at;
    EXPECT_EQ(m.stored(), "previous") << stale_at;
  }
  // The account generation flips between the write and the read-back: the previous value (or
  // its absence) comes back.
  for (const std::optional<std::string>& previous :
       {std::optional<std::string>("previous"), std::optional<std::string>()}) {
    for (bool store_key : {true, false}) {
      Memory m;
      if (previous) m.store.put(m.key, bytes(*previous));
      std::atomic<std::uint64_t> generation{1};
      // The flip happens inside the write, so the checks before it see 1 and the next one sees 2.
      m.store.on_set([&](auto&, auto&) { generation = 2; });
      // A removal has no set hook: its flip comes at the check after the read-back.
      int asked = 0;
      const auto result = change_vault(
          m.vault, store_key ? std::optional(bytes("abcdefgh")) : std::nullopt, [&] {
            ++asked;
            // Two answers come before the removal, so the third is the first one given after it.
            // If "previous" was stored, it is already gone by then and has to be written back.
            if (!store_key && asked == 3) return false;
            return generation.load() == 1;
          });
      EXPECT_EQ(verdict(result), kSessionChanged);
      // When nothing was stored before, undoing a write means removing the new key, not writing an
      // old one.
      EXPECT_EQ(m.stored(), previous) << store_key;
    }
  }
  {
    // The read-back differs from what was written.
    Memory m;
    m.store.put(m.key, bytes("previous"));
    m.store.on_set([&](MemoryCredentialStore& s, const platform::CredentialKey& k) {
      // Replaces the value in the first set only. Without the count, the set that restores
      // "previous" would be overwritten too. "someone-else" is well formed, so the mismatch alone
      // causes the verdict.
      if (s.calls(MemoryCredentialStore::Op::set) == 1) s.put(k, bytes("someone-else"));
    });
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("abcdefgh"), always)), kNotConfirmed);
    EXPECT_EQ(m.stored(), "previous");
  }
  {
    // The write fails: its sentence, and the previous key put back.
    Memory m;
    m.store.put(m.key, bytes("previous"));
    // A single failure, so a later set that puts the old key back can succeed.
    m.store.fail_next(MemoryCredentialStore::Op::set, 1);
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("abcdefgh"), always)), kStoreUnavailable);
    EXPECT_EQ(m.stored(), "previous");
  }
  {
    // The read-back fails and so does the restore.
    Memory m;
    int sets = 0;
    // The failures are armed from inside the write because a get failure armed earlier would hit
    // the first read, as in the next block. There was no key before, so the restore is a remove,
    // and that is the call made to fail.
    m.store.on_set([&](MemoryCredentialStore& s, auto&) {
      ++sets;
      s.fail_next(MemoryCredentialStore::Op::get, 1);
      s.fail_next(MemoryCredentialStore::Op::remove, 1);
    });
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("abcdefgh"), always)), kNotRestored);
    // Shows that the restore did not go through a second set.
    EXPECT_EQ(sets, 1);
  }
  {
    // The first read fails: nothing is written.
    Memory m;
    // Without the previous value there would be nothing to restore from, so change_vault must give
    // up here.
    m.store.fail_next(MemoryCredentialStore::Op::get, 1);
    EXPECT_EQ(verdict(change_vault(m.vault, bytes("abcdefgh"), always)), kStoreUnavailable);
    EXPECT_EQ(m.store.calls(MemoryCredentialStore::Op::set), 0);
  }
}

TEST(ProviderKeys, SecretServiceRoundTrip) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore keyring;
  // The process id keeps runs that share a keyring away from each other's entries.
  const std::string service =
      provider_service("quillspan.test." + std::to_string(::getpid()) + ".provider");
  const std::string acct = *account("http://localhost:8787", "u-ada", kScope, "proxy",
                                    "vibeproxy", "http://127.0.0.1:8317/v1");
  auto vault = OsVault::open(keyring, service, acct);
  ASSERT_TRUE(vault) << vault.error();
  const auto always = [] { return true; };
  EXPECT_EQ(verdict(vault_state(*vault)), "missing");
  const std::string key = "sk-test_" + std::string(100, 'Z') + "==";
  EXPECT_EQ(verdict(change_vault(*vault, bytes(key), always)), "available");
  // Reads around the vault to show that the key is stored under this service and account, byte for
  // byte.
  auto raw = keyring.get({service, acct});
  ASSERT_TRUE(raw) << raw.error().reason;
  EXPECT_EQ(text(*raw), key);
  EXPECT_EQ(verdict(vault_state(*vault)), "available");
  // A flip before the read-back puts the stored key back in the real store too.
  int asked = 0;
  // The answers are true, true, false. The removal has been done by the third, so finding the key
  // below means it was written back.
  EXPECT_EQ(verdict(change_vault(*vault, std::nullopt, [&] { return ++asked < 3; })),
            kSessionChanged);
  EXPECT_EQ(text(*keyring.get({service, acct})), key);
  // Also clears the entry, so a passing run leaves no test key in the keyring.
  EXPECT_EQ(verdict(change_vault(*vault, std::nullopt, always)), "missing");
  EXPECT_TRUE(keyring.get({service, acct}).error().missing());
  EXPECT_EQ(verdict(change_vault(*vault, std::nullopt, always)), "missing");
}

}  // namespace
}  // namespace terminal_provider::credentials
