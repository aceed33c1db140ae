// The sync reply and status records, the root keys, and the policy cache commit: what survives a
// failure or a crash at every step, and how commits of one process and of others exclude each
// other.
#include "policy_sync/terminal_distribution.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/file_layer.h"
#include "core/json.h"
#include "platform/credential_store.h"
#include "policy/canonical.h"
#include "support/signer.h"
#include "support/temp_dir.h"

namespace {

namespace td = terminal_distribution;
namespace dist = orvex_terminal_policy::distribution;
using test_support::PolicyWorld;
using test_support::TempDir;
using Value = core::json::Value;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened reads
// as an empty string, so callers check existence separately where that matters.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow links, so a dangling symlink counts as existing. Any lstat failure, not
// just a missing path, gives false.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// ---- Records ------------------------------------------------------------------------------

constexpr const char* kEnvelope = R"({"key_id":"k","payload":"{}","signature":"s"})";
constexpr const char* kServer = R"({"code":"policy_current","usable_policy":true,"expires_at":5})";

// `bundle_member` and `extra` are pasted in as raw text and must bring their own leading comma.
// Empty strings leave the member out altogether, which is how an absent bundle is told apart from
// a null one.
std::string packet_text(const std::string& bundle_member, const std::string& server = kServer,
                        const std::string& extra = "") {
  return std::string(R"({"trust":)") + kEnvelope + bundle_member + R"(,"sync":)" + kEnvelope +
         R"(,"server":)" + server + extra + "}";
}

// An absent bundle and a null bundle both read as no bundle, while unknown members, a missing sync
// and an expiry that is negative or fractional are refused.
TEST(PacketTest, ReadsTheFourMembersStrictly) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    bool bundle = false;
  } cases[] = {
      {"without bundle", packet_text(""), true},
      {"bundle null", packet_text(R"(,"bundle":null)"), true},
      {"with bundle", packet_text(std::string(R"(,"bundle":)") + kEnvelope), true, true},
      {"a fifth member", packet_text("", kServer, R"(,"note":1)"), false},
      {"server with a fourth member",
       packet_text("", R"({"code":"c","usable_policy":true,"expires_at":5,"x":1})"), false},
      {"expires_at -1", packet_text("", R"({"code":"c","usable_policy":true,"expires_at":-1})"),
       false},
      {"expires_at 1.5", packet_text("", R"({"code":"c","usable_policy":true,"expires_at":1.5})"),
       false},
      {"no sync", std::string(R"({"trust":)") + kEnvelope + R"(,"server":)" + kServer + "}",
       false},
      {"an array", "[1,2,3,4]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = core::json::parse(c.text);
    // Every case has to be well-formed JSON, so that a refusal can only come from Packet::read.
    ASSERT_TRUE(value) << value.error();
    auto packet = td::Packet::read(*value);
    EXPECT_EQ(packet.has_value(), c.ok) << (packet ? "" : packet.error());
    if (packet) {
      EXPECT_EQ(packet->bundle.has_value(), c.bundle);
    }
  }
}

TEST(StatusTest, WritesSevenMembersWithNullDigestAndNoDispatch) {
  dist::VerifiedSync verified{.state = dist::State::initial({"t", "w"}),
                              .code = "policy_missing",
                              .bundle = std::nullopt,
                              .expires_at = 9,
                              .usable_policy = false};
  verified.state.revision = 3;
  verified.state.trust_version = 2;
  // Compared as text, so the order of the members is fixed along with their values. The missing
  // bundle appears as a null digest instead of being dropped.
  EXPECT_EQ(core::json::write(td::Status::of(verified).to_json()),
            R"({"code":"policy_missing","revision":3,"trust_version":2,"bundle_digest":null,)"
            R"("expires_at":9,"usable_policy":false,"dispatch_authorized":false})");
}

TEST(DeviceMatchTest, EveryMemberMustBeTheSameText) {
  const orvex_terminal_policy::model::Scope scope{"t", "w"};
  const Value mine = core::json::parse(
      R"({"device_id":"d","public_key":"pk","owner_id":"42","tenant_id":"t","workspace_id":"w"})")
                         .value();
  EXPECT_TRUE(td::device_matches(mine, "pk", "42", scope));
  Value numeric = mine;
  // The number 42 must not match the text "42": there is no conversion between types.
  numeric["owner_id"] = 42;
  EXPECT_FALSE(td::device_matches(numeric, "pk", "42", scope));
  Value missing = mine;
  missing.erase("workspace_id");
  EXPECT_FALSE(td::device_matches(missing, "pk", "42", scope));
  EXPECT_FALSE(td::device_matches(mine, "PK", "42", scope));
  // A value that is not an object simply does not match; it must not throw.
  EXPECT_FALSE(td::device_matches(Value::array(), "pk", "42", scope));
}

TEST(RootsTest, OneToSixteenTextMembers) {
  std::string members;
  // Builds "k0":"x","k1":"x" and so on, with a comma before each member except the first. Sixteen
  // is the largest accepted count, and `seventeen` adds one more to cross it.
  for (int i = 0; i < 16; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":\"x\"";
  const std::string sixteen = "{" + members + "}";
  const std::string seventeen = "{" + members + ",\"k16\":\"x\"}";
  EXPECT_EQ(td::roots_from("{}").error(), "Policy roots are not provisioned.");
  EXPECT_FALSE(td::roots_from(seventeen));
  EXPECT_FALSE(td::roots_from(R"({"a":1})"));
  EXPECT_FALSE(td::roots_from("[]"));
  EXPECT_FALSE(td::roots_from(""));
  // The value "x" is accepted here, so roots_from checks that members are text but not that they
  // are usable keys.
  EXPECT_EQ(td::roots_from(sixteen)->size(), 16u);
  const auto two = td::roots_from(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(two);
  // "b" is written first but "a" comes out first: the roots are ordered by name, not by position
  // in the text.
  EXPECT_EQ(two->begin()->first, "a");
  // A plain build compiles "{}"; a development build the local service's root.
  const auto compiled = td::roots();
  // Only a plain build has a known outcome here; in a development build the compiled root is
  // merely compared with itself at the end.
  if (td::root_text() == "{}") {
    EXPECT_FALSE(compiled);
  }
  {
    td::ScopedRootText swapped(R"({"root-1":"00"})");
    EXPECT_EQ(td::roots()->at("root-1"), "00");
  }
  // Runs after `swapped` is gone, so it shows that the earlier root text is back in force.
  EXPECT_EQ(td::roots().has_value(), compiled.has_value());
}

// ---- Commit -------------------------------------------------------------------------------

// A reply of `revision` whose trust manifest is the same document whatever the world's time, as
// the service's would be between two syncs.
PolicyWorld::Reply reply_of(const PolicyWorld& world, std::uint64_t revision) {
  auto manifest = world.manifest();
  // Fixed times instead of ones taken from world.now, so replies made for worlds ten seconds apart
  // carry the same manifest. It expires 30 * 86,400 = 2,592,000 seconds after it was issued.
  manifest.issued_at = manifest.activates_at = 1'700'000'000 - 3600;
  manifest.expires_at = manifest.issued_at + 30 * 86'400;
  const auto bundle = world.bundle(revision);
  return world.reply(manifest, bundle, world.sync_for(bundle));
}

// One cache identity with a memory credential store; commits of PolicyWorld replies.
struct Cache {
  TempDir dir;
  std::string folder = dir / "local/policy-v1/abc";
  platform::MemoryCredentialStore store;
  platform::CredentialKey key{"app.terminal-policy.v1", "abc"};
  core::FaultyFileLayer files;

  td::CommitEnv env(std::uint64_t now) {
    // The clock is frozen at `now`, so verification sees the same moment however long the test
    // takes. The environment points into this Cache and must not outlive it.
    return {.files = &files, .store = &store, .clock = [now] { return core::Result<std::uint64_t>(now); }};
  }

  // The packet of `reply` with the verdict the service gives against `stored`.
  static td::Packet packet(const PolicyWorld& world, const PolicyWorld::Reply& reply,
                           const dist::State& stored) {
    td::Packet p{.trust = reply.trust, .bundle = reply.bundle, .sync = reply.sync, .server = {}};
    // If the reply does not verify against `stored`, the server part stays empty. Such a packet is
    // meant to be refused for its signed content, before the server's verdict is compared.
    if (auto verified = world.verify(stored, reply)) {
      p.server = {.code = std::string(verified->code),
                  .usable_policy = verified->usable_policy,
                  .expires_at = verified->expires_at};
    }
    return p;
  }

  core::Result<dist::VerifiedSync> commit(const PolicyWorld& world, td::Packet packet) {
    return td::commit_packet(key.service, key.account, folder, world.scope, world.actor_id,
                             world.device_id, world.nonce, std::move(packet), world.roots(),
                             env(world.now));
  }
  core::Result<dist::VerifiedSync> commit(const PolicyWorld& world, std::uint64_t revision) {
    // The verdict is worked out against the state stored at this moment, as an up-to-date service
    // would do. Tests that need an outdated or altered verdict build the packet themselves.
    return commit(world, packet(world, reply_of(world, revision), stored(world)));
  }

  std::optional<dist::State> keychain() const {
    auto secret = store.peek(key);
    if (!secret) return std::nullopt;
    return dist::State::parse(std::span<const std::uint8_t>(secret->data(), secret->size()))
        .value();
  }
  dist::State stored(const PolicyWorld& world) const {
    // With no item yet the history starts at the world's initial state.
    return keychain().value_or(world.initial_state());
  }
  // The state inside current.json, if there is one.
  std::optional<dist::State> current() const {
    if (!exists(folder + "/current.json")) return std::nullopt;
    auto cache = core::json::parse(read_file(folder + "/current.json")).value();
    return dist::State::read(cache.at("state")).value();
  }
};

// A later moment of the same world: the sync of a commit must be newer than the last one.
PolicyWorld later(const PolicyWorld& world, std::uint64_t seconds) {
  // Only the time and the identity members are carried over; everything else has the defaults of a
  // new PolicyWorld. The nonce stays the same, so the new world's replies still bind to the nonce
  // that commit() passes.
  PolicyWorld next;
  next.scope = world.scope;
  next.now = world.now + seconds;
  next.actor_id = world.actor_id;
  next.device_id = world.device_id;
  next.nonce = world.nonce;
  return next;
}

TEST(CommitTest, FirstSyncCreatesTheItemAndCurrentWithPrivateFolders) {
  Cache cache;
  PolicyWorld world;
  // Starts false, so the test also fails if the hook never runs.
  bool lock_seen_private = false;
  // Looks at the lock from inside the credential write, the moment at which it must already be
  // held. It has to be a directory with mode 0700.
  cache.store.on_set([&](platform::MemoryCredentialStore&, const platform::CredentialKey&) {
    struct stat st;
    lock_seen_private = ::lstat((cache.folder + "/sync.lock").c_str(), &st) == 0 &&
                        S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
  });
  ::umask(0);  // the folders must be private whatever the umask
  auto verified = cache.commit(world, 1);
  ::umask(022);
  ASSERT_TRUE(verified) << verified.error();
  EXPECT_EQ(verified->code, "policy_current");
  EXPECT_TRUE(lock_seen_private);
  EXPECT_EQ(cache.keychain(), verified->state);
  EXPECT_EQ(cache.current(), verified->state);
  // A finished commit leaves neither the lock nor the temporary file; either one would make the
  // next commit fail.
  EXPECT_FALSE(exists(cache.folder + "/sync.lock"));
  EXPECT_FALSE(exists(cache.folder + "/pending.json"));
  for (const std::string& path : {cache.folder, cache.dir / "local/policy-v1"}) {
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << path;
  }
  struct stat st;
  ASSERT_EQ(::lstat((cache.folder + "/current.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The cache text: canonical {bundle, state, trust}; the keychain secret: the compact state.
  const auto reply = reply_of(world, 1);
  Value expected = Value::object();
  expected["bundle"] = reply.bundle->to_json();
  expected["state"] = verified->state.to_json();
  expected["trust"] = reply.trust.to_json();
  // A byte comparison with the canonical form, so stray whitespace or another member order would
  // fail even though the JSON meant the same.
  EXPECT_EQ(read_file(cache.folder + "/current.json"),
            orvex_terminal_policy::canonical::canonical(expected));
  EXPECT_EQ(cache.keychain()->to_text(), verified->state.to_text());
}

TEST(CommitTest, RefusalsChangeNothing) {
  PolicyWorld world;
  struct Case {
    const char* name;
    // Gets a new Cache for each case, puts it or its fault switches into the state under test, and
    // returns the packet that the loop then commits.
    std::function<td::Packet(Cache&)> arrange;  // returns the packet to commit
    std::string sentence;
  } cases[] = {
      {"item missing while current.json remains",
       [&](Cache& c) {
         EXPECT_TRUE(c.commit(world, 1));
         // current.json proves that a state was once stored. Starting over from the initial state
         // would forget the revision already reached and let older policies in, so a missing item
         // is refused while any cache file remains.
         c.store.erase(c.key);
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kHighWaterMissing)},
      {"item missing while only pending.json remains",
       [&](Cache& c) {
         std::filesystem::create_directories(c.folder);
         // create_directories leaves the modes to the umask, so each level is narrowed to the
         // owner, like the folders a commit makes. That leaves pending.json as the only unusual
         // thing in this case.
         std::filesystem::permissions(c.dir / "local", std::filesystem::perms::owner_all);
         std::filesystem::permissions(c.dir / "local/policy-v1", std::filesystem::perms::owner_all);
         std::filesystem::permissions(c.folder, std::filesystem::perms::owner_all);
         std::ofstream(c.folder + "/pending.json") << "x";
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kHighWaterMissing)},
      {"item missing and current.json unreadable",
       [&](Cache& c) {
         // Being unable to tell whether current.json exists must count as if it did; only a
         // definite absence may be treated as a first sync.
         c.files.fail(core::FileCall::status_at, 1, EACCES);  // after the lock's own status
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kHighWaterMissing)},
      {"secret of 4097 bytes",
       [&](Cache& c) {
         std::string text = world.initial_state().to_text();
         // Padding with spaces keeps the text valid JSON, so only its length, one byte over the
         // 4096 that the next test accepts, can cause the refusal.
         text.append(4097 - text.size(), ' ');
         c.store.put(c.key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kStateInvalid)},
      {"state of another workspace",
       [&](Cache& c) {
         // A well-formed state of the same tenant, stored under this cache's key but naming
         // another workspace. The scope inside the state has to be compared; finding it under the
         // right key is not enough.
         const auto text = dist::State::initial({"tenant-a", "workspace-2"}).to_text();
         c.store.put(c.key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size()));
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kStateScopeMismatch)},
      {"store locked",
       [&](Cache& c) {
         c.store.fail_next(platform::MemoryCredentialStore::Op::get, 1);
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kStateLockedUnlock)},
      {"item cannot be named",
       [&](Cache& c) {
         c.store.fail_next(platform::MemoryCredentialStore::Op::check, 1);
         return Cache::packet(world, reply_of(world, 1), world.initial_state());
       },
       std::string(td::kStateLocked)},
      {"server code differs",
       [&](Cache&) {
         auto p = Cache::packet(world, reply_of(world, 1), world.initial_state());
         p.server.code = "policy_expired";
         return p;
       },
       std::string(td::kDisagreement)},
      {"server usable flag differs",
       [&](Cache&) {
         auto p = Cache::packet(world, reply_of(world, 1), world.initial_state());
         p.server.usable_policy = false;
         return p;
       },
       std::string(td::kDisagreement)},
      {"server expiry differs",
       [&](Cache&) {
         auto p = Cache::packet(world, reply_of(world, 1), world.initial_state());
         // One second is enough to refuse: the server's expiry must equal the computed one
         // exactly.
         p.server.expires_at += 1;
         return p;
       },
       std::string(td::kDisagreement)},
      {"sync for another nonce",
       [&](Cache&) {
         // The same moment and the same identity, with only the nonce changed, so the reply is
         // properly signed but answers another request. The expected sentence is the binding error
         // and not the disagreement, which shows that the signed content is verified before the
         // server's verdict is compared.
         PolicyWorld other = later(world, 0);
         other.nonce = "nonce-2";
         auto b = other.bundle(1);
         return Cache::packet(world, other.reply(other.manifest(), b, other.sync_for(b)),
                              world.initial_state());
       },
       td::denied("sync_binding_mismatch")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cache cache;
    td::Packet packet = c.arrange(cache);
    // Taken after arrange, so a commit made there counts as the starting point. peek has to leave
    // an armed get failure untouched, or the "store locked" case would lose it before the commit.
    const auto item_before = cache.store.peek(cache.key);
    const bool current_before = exists(cache.folder + "/current.json");
    const auto current_text = current_before ? read_file(cache.folder + "/current.json") : "";
    auto result = cache.commit(world, std::move(packet));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.sentence);
    EXPECT_EQ(cache.store.peek(cache.key), item_before);
    EXPECT_EQ(exists(cache.folder + "/current.json"), current_before);
    if (current_before) {
      EXPECT_EQ(read_file(cache.folder + "/current.json"), current_text);
    }
    // A refusal must release the lock as well, otherwise one bad reply would block every later
    // sync.
    EXPECT_FALSE(exists(cache.folder + "/sync.lock"));
  }
}

TEST(CommitTest, SecretOfExactly4096BytesIsParsed) {
  Cache cache;
  PolicyWorld world;
  std::string text = world.initial_state().to_text();
  // The largest size still accepted; the padding also shows that the state parser tolerates
  // trailing spaces.
  text.append(4096 - text.size(), ' ');
  cache.store.put(cache.key,
                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(cache.commit(world, 1));
}

TEST(CommitTest, ReplyWithoutBundleStoresNull) {
  Cache cache;
  PolicyWorld world;
  // Revision 0 with the status "missing" is how a sync says that no policy is published, so no
  // bundle comes with it.
  auto sync = world.sync(0);
  sync.policy_status = "missing";
  auto verified = cache.commit(
      world, Cache::packet(world, world.reply(world.manifest(), std::nullopt, sync),
                           world.initial_state()));
  ASSERT_TRUE(verified) << verified.error();
  auto text = core::json::parse(read_file(cache.folder + "/current.json")).value();
  // The member stays in the file as null, so current.json has the same three members with or
  // without a bundle.
  EXPECT_TRUE(text.at("bundle").is_null());
}

// Shows the order of a commit: the credential item moves to the new revision first, and only then
// are the files written. An existing pending.json stops the second half, leaving the item at 2 and
// current.json at 1. The item may run ahead of the file but must not fall behind it.
TEST(CommitTest, LeftoverPendingAdvancesTheItemThenFails) {
  Cache cache;
  PolicyWorld world;
  ASSERT_TRUE(cache.commit(world, 1));
  std::ofstream(cache.folder + "/pending.json") << "left";
  const PolicyWorld next = later(world, 10);
  auto result = cache.commit(next, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), td::kCacheUnavailable);
  EXPECT_EQ(cache.keychain()->revision, 2u);
  EXPECT_EQ(cache.current()->revision, 1u);
  EXPECT_EQ(read_file(cache.folder + "/pending.json"), "left");  // never removed
}

TEST(CommitTest, AnotherProcessLockFailsAtOnceAndStays) {
  Cache cache;
  PolicyWorld world;
  ASSERT_TRUE(cache.commit(world, 1));  // the cache folder exists, private
  // A lock folder that this process did not create stands for another process in the middle of a
  // commit.
  std::filesystem::create_directories(cache.folder + "/sync.lock");
  const auto item = cache.store.peek(cache.key);
  const auto started = std::chrono::steady_clock::now();
  auto result = cache.commit(world, 1);
  // Waiting would be wrong here, since the owner may be gone for good. The bound of one second
  // tells an immediate refusal from a retry loop.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), td::kStateBusy);
  // Only the commit that made the lock may remove it; taking away a foreign one would let two
  // processes write at once.
  EXPECT_TRUE(exists(cache.folder + "/sync.lock"));
  EXPECT_EQ(cache.store.peek(cache.key), item);
}

TEST(CommitTest, CommitsOfOneProcessQueue) {
  Cache cache;
  PolicyWorld world;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  cache.store.on_set([&](platform::MemoryCredentialStore&, const platform::CredentialKey&) {
    // exchange returns the old value, so the first commit gets false and goes on to block below,
    // while the second gets true and passes straight through. Without this the hook could not tell
    // the two apart.
    if (inside.exchange(true)) return;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  std::optional<core::Result<dist::VerifiedSync>> first;
  std::thread a([&] { first = cache.commit(world, 1); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The second commit starts while the first holds the mutex and the lock folder.
  const PolicyWorld next = later(world, 10);
  const auto second_packet =
      Cache::packet(next, reply_of(next, 2), [&] {
        // The first commit is still blocked, so the store cannot be relied on for the state that
        // the second one will meet. It is computed instead by verifying the revision 1 reply
        // against the initial state.
        auto state = *world.verify(world.initial_state(), reply_of(world, 1));
        return state.state;
      }());
  std::optional<core::Result<dist::VerifiedSync>> second;
  std::thread b([&] { second = cache.commit(next, second_packet); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Had the second commit reached the lock folder, it would have failed at once with the busy
  // sentence and filled `second`. Still being empty after 50 ms means it waits on the mutex in
  // front of the folder.
  EXPECT_FALSE(second.has_value());  // waiting, not failed at the lock folder
  // Must come before the joins, because thread `a` stays in the hook until it sees the flag.
  release = true;
  a.join();
  b.join();
  ASSERT_TRUE(*first) << first->error();
  ASSERT_TRUE(*second) << second->error();
  // Both commits succeeded in order: the queued one read the state the first had stored and moved
  // it from 1 to 2.
  EXPECT_EQ(cache.keychain()->revision, 2u);
  EXPECT_EQ(cache.current()->revision, 2u);
}

// A crash (every later file call fails) or a credential-store fault at each step, then the
// leftovers a person would remove by hand, then a fresh commit and an older packet.
TEST(CommitTest, CrashAtEveryStepKeepsTheItemAheadAndRefusesOlderPackets) {
  PolicyWorld world;
  // Steps of a second commit (revision 2) on top of a committed revision 1.
  for (int step = 0;; ++step) {
    SCOPED_TRACE("file step " + std::to_string(step));
    Cache cache;
    ASSERT_TRUE(cache.commit(world, 1));
    const PolicyWorld next = later(world, 10);
    // The first commit has already used up some file calls. Counting from here, step 0 crashes at
    // the start of the second commit and each later round lets one more call through.
    const int before = cache.files.steps();
    cache.files.crash_after(before + step);
    auto result = cache.commit(next, 2);
    const bool crashed = cache.files.crashed();
    // The item never lags current.json.
    ASSERT_TRUE(cache.keychain());
    ASSERT_TRUE(cache.current());
    // An item behind current.json would allow an older packet to be accepted after the crash.
    // Depending on the step the item is at 1 or 2, and both are fine as long as the file is not
    // newer.
    EXPECT_GE(cache.keychain()->revision, cache.current()->revision);
    // The first round in which the commit ends before the crash point means that every step has
    // been covered, so the loop stops there.
    if (!crashed) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(cache.current()->revision, 2u);
      break;
    }
    EXPECT_FALSE(result);
    // Recovery by hand: the leftovers go; the item is kept.
    std::filesystem::remove(cache.folder + "/pending.json");
    std::filesystem::remove(cache.folder + "/sync.lock");
    cache.files.crash_after(1'000'000);
    core::FaultyFileLayer fresh;  // the recovered process's own calls
    auto env = cache.env(later(next, 10).now);
    env.files = &fresh;
    const PolicyWorld third = later(next, 10);
    // Revision 3 is newer than whatever the crash left in the item, 1 or 2, so this commit has to
    // succeed at every step. Its clock is 20 seconds past the first commit and 10 past the
    // interrupted one.
    auto again = td::commit_packet(cache.key.service, cache.key.account, cache.folder,
                                   third.scope, third.actor_id, third.device_id, third.nonce,
                                   Cache::packet(third, reply_of(third, 3), cache.stored(third)),
                                   third.roots(), env);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(cache.current()->revision, 3u);
    auto older = td::commit_packet(cache.key.service, cache.key.account, cache.folder,
                                   third.scope, third.actor_id, third.device_id, third.nonce,
                                   Cache::packet(third, reply_of(third, 2), world.initial_state()),
                                   third.roots(), env);
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), td::denied("policy_rollback"));
    // Ends the test if the commit keeps hitting the crash point, where the loop would otherwise
    // run for ever.
    ASSERT_LT(step, 20) << "the commit never finished";
  }
  // Credential-store faults: the write, then the read-back.
  struct StoreFault {
    platform::MemoryCredentialStore::Op op;
    int skip;  // calls of that kind that succeed first
    std::string_view sentence;
  } faults[] = {
      {platform::MemoryCredentialStore::Op::set, 0, td::kStateNotSaved},
      {platform::MemoryCredentialStore::Op::get, 1, td::kReadbackFailed},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(std::string(f.sentence));
    Cache cache;
    ASSERT_TRUE(cache.commit(world, 1));
    const PolicyWorld next = later(world, 10);
    const auto packet = Cache::packet(next, reply_of(next, 2), cache.stored(next));
    // A commit calls get twice, once to load the state and once to read back what it wrote. Arming
    // the failure from the set hook lets the first call pass and hits the second.
    if (f.skip) {
      cache.store.on_set([&](platform::MemoryCredentialStore& s, const platform::CredentialKey&) {
        s.fail_next(f.op, 1);
      });
    } else {
      cache.store.fail_next(f.op, 1);
    }
    auto result = cache.commit(next, packet);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), f.sentence);
    EXPECT_EQ(cache.current()->revision, 1u);
    // A failed read-back comes after the write, so the item may already be ahead; current.json
    // must not have been touched in either case.
    EXPECT_GE(cache.keychain()->revision, cache.current()->revision);
  }
  // A read-back that differs.
  Cache cache;
  ASSERT_TRUE(cache.commit(world, 1));
  // Replaces the item from within the write, as another program using the same entry might. The
  // read-back then finds "{}" instead of the new state, so the commit has to stop before it writes
  // current.json.
  cache.store.on_set([](platform::MemoryCredentialStore& s, const platform::CredentialKey& k) {
    const std::string other = "{}";
    s.put(k, std::span(reinterpret_cast<const std::uint8_t*>(other.data()), other.size()));
  });
  const PolicyWorld next = later(world, 10);
  auto result = cache.commit(next, 2);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), td::kReadbackMismatch);
  EXPECT_EQ(cache.current()->revision, 1u);
}

}  // namespace
