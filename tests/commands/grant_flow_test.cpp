// The grant store with the verifications that feed it: states S0 -> S1 -> S2 committed through
// real saves, rollbacks refused across reopenings, and what survives a save or first open that
// stops at any step.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/terminal_grant_store.h"
#include "core/file_layer.h"
#include "policy/canonical.h"
#include "policy/grants.h"
#include "support/grant_world.h"
#include "support/keyring.h"
#include "support/temp_dir.h"

namespace {

namespace grants = orvex_terminal_policy::grants;
using platform::MemoryCredentialStore;
using terminal_grant_store::GrantStore;
using terminal_grant_store::State;
using test_support::GrantWorld;
using test_support::TempDir;

constexpr const char* kService = "diz.erodivedizoz.adadade.terminal-grants.v1";
const std::string kAccount(64, 'e');
const std::string kDigest(64, 'a');

std::string canonical_text(const State& state) {
  return *orvex_terminal_policy::canonical::canonical(state.to_json());
}

std::vector<GrantWorld> worlds(const std::vector<std::string>& overrides) {
  auto made = test_support::grant_worlds(overrides);
  EXPECT_TRUE(made) << made.error();
  return made ? std::move(*made) : std::vector<GrantWorld>{};
}

struct Env {
  TempDir tmp;
  MemoryCredentialStore keychain;
  std::string folder() const { return tmp / "store"; }
  core::Result<GrantStore> open(const orvex_terminal_policy::model::Scope& scope,
                                core::FileLayer& files = core::posix_file_layer()) {
    return GrantStore::open(kService, kAccount, folder(), scope, keychain, files);
  }
  bool exists(std::string_view name) const {
    struct stat st {};
    return ::lstat((folder() + "/" + std::string(name)).c_str(), &st) == 0;
  }
  std::optional<std::string> secret() const {
    auto held = keychain.peek({kService, kAccount});
    if (!held) return std::nullopt;
    return std::string(held->begin(), held->end());
  }
};

TEST(GrantFlow, StatesMoveForwardThroughRealSaves) {
  // 0: the scene; 1: the same manifest a minute later; 2: a newer manifest; 3: the first
  // manifest again after the newer one was accepted.
  auto w = worlds(
      {"",
       R"({"now":1700000060,"trust":{"issued_at":1699996400,"activates_at":1699996400,"expires_at":1702588400}})",
       R"({"trust":{"version":2}})",
       R"({"now":1700000120,"trust":{"issued_at":1699996400,"activates_at":1699996400,"expires_at":1702588400}})"});
  ASSERT_EQ(w.size(), 4u);
  Env env;
  const auto scope = w[0].expected.scope;
  State s2;
  {
    auto store = env.open(scope);
    ASSERT_TRUE(store) << store.error();
    EXPECT_EQ(store->state(), State::initial(scope));  // S0
    auto grant =
        grants::verify_grant(w[0].keys(), store->state(), w[0].expected, w[0].now, w[0].packet);
    ASSERT_TRUE(grant) << grant.error();
    ASSERT_TRUE(store->save(grant->state));  // S1
    auto consumed =
        grants::verify_consumption(w[0].keys(), *grant, w[0].request_id, w[0].request_digest,
                                   w[0].now + 1, w[0].policy(), w[0].request, w[0].consumption);
    ASSERT_TRUE(consumed) << consumed.error();
    ASSERT_TRUE(store->save(consumed->state));  // S2
    s2 = consumed->state;
    EXPECT_EQ(s2.last_server_time, w[0].now + 1);
  }
  auto store = env.open(scope);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->state(), s2);
  EXPECT_EQ(env.secret(), canonical_text(s2));
  EXPECT_EQ(test_support::read_file(env.folder() + "/current.json"), canonical_text(s2));

  // A clock one second before the last verification.
  EXPECT_EQ(grants::verify_grant(w[0].keys(), store->state(), w[0].expected,
                                 s2.last_server_time - 1, w[0].packet)
                .error(),
            "grant_trust_rollback");
  // The same manifest later passes; a newer one moves the state on, and then the older one is a
  // rollback for good.
  auto later =
      grants::verify_grant(w[1].keys(), store->state(), w[1].expected, w[1].now, w[1].packet);
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(store->save(later->state));
  auto newer =
      grants::verify_grant(w[2].keys(), store->state(), w[2].expected, w[1].now, w[2].packet);
  ASSERT_TRUE(newer) << newer.error();
  ASSERT_TRUE(store->save(newer->state));
  EXPECT_EQ(store->state().trust_version, 2u);
  store = core::Result<GrantStore>(core::fail("dropped"));
  auto reopened = env.open(scope);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(
      grants::verify_grant(w[3].keys(), reopened->state(), w[3].expected, w[3].now, w[3].packet)
          .error(),
      "grant_trust_rollback");
  // A state at the stored version with another digest is refused by the store itself.
  State replaced = reopened->state();
  replaced.trust_digest = kDigest;
  EXPECT_EQ(reopened->save(replaced).error(), "Grant state rollback or replacement denied.");
}

// Every way a save can stop, then a fresh open: either the old or the new state, never an older
// one, or the uncertain-commit refusal while a pending file is left.
TEST(GrantFlow, SaveStoppedAtEveryStepNeverMovesTheStateBack) {
  const orvex_terminal_policy::model::Scope scope{"tenant-a", "workspace-1"};
  const State old_state{scope, 3, std::string(64, 'a'), 100};
  const State next{scope, 4, std::string(64, 'b'), 120};
  struct Case {
    std::string name;
    std::function<void(MemoryCredentialStore&, core::FaultyFileLayer&)> arrange;
    const char* sentence;
    bool pending_left;
  };
  std::vector<Case> cases = {
      {"keychain write fails",
       [](auto& k, auto&) { k.fail_next(MemoryCredentialStore::Op::set, 1); },
       "Grant state could not be saved.", false},
      {"read-back fails", [](auto& k, auto&) { k.fail_next(MemoryCredentialStore::Op::get, 1); },
       "Grant state readback failed.", false},
      {"read-back differs",
       [](auto& k, auto&) {
         k.on_set([](MemoryCredentialStore& s, const platform::CredentialKey& key) {
           const std::string other = "{}";
           s.put(key, std::vector<std::uint8_t>(other.begin(), other.end()));
         });
       },
       "Grant state readback mismatch.", false},
      {"killed before pending.json", [](auto&, auto& f) { f.crash_after(0); },
       "Grant cache file unavailable.", false},
      {"killed after creating pending.json", [](auto&, auto& f) { f.crash_after(1); },
       "Grant cache durability failed.", true},
      {"torn write", [](auto&, auto& f) { f.tear_write_at(1, 5); },
       "Grant cache durability failed.", true},
      {"killed after writing", [](auto&, auto& f) { f.crash_after(2); },
       "Grant cache durability failed.", true},
      {"killed after the file flush", [](auto&, auto& f) { f.crash_after(3); },
       "Grant cache commit failed.", true},
      {"killed after the rename", [](auto&, auto& f) { f.crash_after(4); },
       "Grant cache directory durability failed.", false},
      {"folder flush fails", [](auto&, auto& f) { f.fail(core::FileCall::sync, 1, EIO); },
       "Grant cache directory durability failed.", false},
  };
  for (const auto& c : cases) {
    Env env;
    ASSERT_TRUE(env.open(scope));
    {
      auto store = env.open(scope);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->save(old_state));
    }
    core::FaultyFileLayer layer;
    auto store = env.open(scope, layer);
    ASSERT_TRUE(store) << c.name << ": " << store.error();
    c.arrange(env.keychain, layer);
    EXPECT_EQ(store->save(next).error(), c.sentence) << c.name;
    EXPECT_EQ(store->state(), old_state) << c.name;
    // The handle refuses further writes: what is stored may already be `next`.
    EXPECT_EQ(store->save(next).error(), c.sentence) << c.name;
    store = core::Result<GrantStore>(core::fail("dropped"));
    env.keychain.on_set({});

    EXPECT_EQ(env.exists("pending.json"), c.pending_left) << c.name;
    auto fresh = env.open(scope);
    if (c.pending_left) {
      EXPECT_EQ(fresh.error(),
                "Grant cache commit is uncertain; protected state recovery is required.")
          << c.name;
      continue;
    }
    if (std::string(c.sentence) == "Grant state readback mismatch.") {
      // Another writer's bytes in the item do not read as a state.
      EXPECT_EQ(fresh.error(), "Grant state invalid.") << c.name;
      continue;
    }
    ASSERT_TRUE(fresh) << c.name << ": " << fresh.error();
    EXPECT_TRUE(fresh->state() == old_state || fresh->state() == next) << c.name;
    EXPECT_EQ(env.secret(), canonical_text(fresh->state())) << c.name;
    EXPECT_TRUE(fresh->save(next)) << c.name;
  }
}

// A first open that stops at any step, then a fresh open.
TEST(GrantFlow, FirstOpenStoppedAtEveryStep) {
  const orvex_terminal_policy::model::Scope scope{"tenant-a", "workspace-1"};
  const char* kMissing = "Grant high-water state is missing. Restore the OS credential store.";
  const char* kUncertain = "Grant cache commit is uncertain; protected state recovery is required.";
  struct Case {
    std::string name;
    // Either arranges faults for a real first open, or (kill) leaves what a killed process
    // would and skips the first open.
    std::function<void(Env&, core::FaultyFileLayer&)> arrange;
    bool kill;
    const char* fresh;  // "ok" or the sentence of the fresh open
  };
  std::vector<Case> cases = {
      {"killed after making the folder", [](Env& e, auto&) { ::mkdir(e.folder().c_str(), 0700); },
       true, kMissing},
      {"killed after making state.lock",
       [](Env& e, auto&) {
         ::mkdir(e.folder().c_str(), 0700);
         test_support::write_file(e.folder() + "/state.lock", "");
       },
       true, kMissing},
      {"keychain locked",
       [](Env& e, auto&) { e.keychain.fail_next(MemoryCredentialStore::Op::get, 1); }, false, "ok"},
      {"keychain write fails",
       [](Env& e, auto&) { e.keychain.fail_next(MemoryCredentialStore::Op::set, 1); }, false, "ok"},
      {"pending.json not made", [](Env&, auto& f) { f.crash_after(0); }, false, "ok"},
      {"killed after creating pending.json", [](Env&, auto& f) { f.crash_after(1); }, false,
       kUncertain},
      {"killed after the file flush", [](Env&, auto& f) { f.crash_after(3); }, false, kUncertain},
      {"killed after the rename", [](Env&, auto& f) { f.crash_after(4); }, false, "ok"},
  };
  for (const auto& c : cases) {
    Env env;
    core::FaultyFileLayer layer;
    c.arrange(env, layer);
    if (!c.kill) {
      auto first = env.open(scope, layer);
      EXPECT_FALSE(first) << c.name;
    }
    auto fresh = env.open(scope);
    if (std::string(c.fresh) == "ok") {
      ASSERT_TRUE(fresh) << c.name << ": " << fresh.error();
      EXPECT_EQ(fresh->state(), State::initial(scope)) << c.name;
    } else {
      EXPECT_EQ(fresh.error(), c.fresh) << c.name;
    }
  }
}

// The real Secret Service of the test session.
TEST(GrantFlow, RealSecretService) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore keyring;
  const std::string account = "grant-store-test-" + std::to_string(::getpid());
  const orvex_terminal_policy::model::Scope scope{"tenant-a", "workspace-1"};
  TempDir tmp;
  const std::string folder = tmp / "store";
  const State next{scope, 1, std::string(64, 'c'), 50};
  {
    auto store = GrantStore::open(kService, account, folder, scope, keyring);
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE(store->save(next));
  }
  auto again = GrantStore::open(kService, account, folder, scope, keyring);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state(), next);
  auto secret = keyring.get({kService, account});
  ASSERT_TRUE(secret);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), canonical_text(next));
  // The item disappears while the folder stays: the high-water mark is reported missing.
  again = core::Result<GrantStore>(core::fail("dropped"));
  ASSERT_TRUE(keyring.remove({kService, account}));
  EXPECT_EQ(GrantStore::open(kService, account, folder, scope, keyring).error(),
            "Grant high-water state is missing. Restore the OS credential store.");
}

}  // namespace
