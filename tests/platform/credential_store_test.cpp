#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/keyring.h"

namespace {

using platform::CredentialFault;
using platform::CredentialKey;
using platform::MemoryCredentialStore;
using platform::Removal;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::vector<std::uint8_t> bytes(const core::SecretBytes& s) { return {s.begin(), s.end()}; }

// Item names unique to this process and call, so parallel test programs never meet.
CredentialKey unique_key(std::string_view tag) {
  static std::atomic<int> counter{0};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return {"quillspan.test." + std::to_string(::getpid()) + "." + info->name(),
          std::string(tag) + "-" + std::to_string(counter++)};
}

// --- In-memory store ---------------------------------------------------------------------

TEST(MemoryCredentialStore, ReadsTellMissingFromUnavailable) {
  MemoryCredentialStore store;
  const CredentialKey key{"svc", "acct"};

  auto missing = store.get(key);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().fault, CredentialFault::missing);

  ASSERT_TRUE(store.set(key, bytes("one")));
  ASSERT_TRUE(store.set(key, bytes("two")));
  EXPECT_EQ(bytes(*store.get(key)), bytes("two"));
  EXPECT_EQ(store.size(), 1u);

  store.set_locked(true);
  for (auto r : {store.get(key).error(), store.get({"svc", "other"}).error()})
    EXPECT_EQ(r.fault, CredentialFault::unavailable) << r.reason;
  EXPECT_FALSE(store.set(key, bytes("three")));
  EXPECT_FALSE(store.remove(key));
  store.set_locked(false);

  EXPECT_EQ(bytes(*store.get(key)), bytes("two"));
  EXPECT_EQ(store.remove(key), Removal::removed);
  EXPECT_EQ(store.remove(key), Removal::absent);
}

TEST(MemoryCredentialStore, InjectedFailuresHitTheChosenCallsOnly) {
  using Op = MemoryCredentialStore::Op;
  struct Case {
    const char* name;
    std::function<void(MemoryCredentialStore&)> arm;
    bool check_ok, get_ok, set_ok, remove_ok;
  } cases[] = {
      {"any next two", [](auto& s) { s.fail_next(2); }, false, false, true, true},
      {"get once", [](auto& s) { s.fail_next(Op::get, 1); }, true, false, true, true},
      {"set once", [](auto& s) { s.fail_next(Op::set, 1); }, true, true, false, true},
      {"remove once", [](auto& s) { s.fail_next(Op::remove, 1); }, true, true, true, false},
      {"check once", [](auto& s) { s.fail_next(Op::check, 1); }, false, true, true, true},
  };
  const CredentialKey key{"svc", "acct"};
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    store.put(key, bytes("v"));
    c.arm(store);
    EXPECT_EQ(store.check(key).has_value(), c.check_ok) << c.name;
    auto got = store.get(key);
    EXPECT_EQ(got.has_value(), c.get_ok) << c.name;
    if (!got) {
      EXPECT_EQ(got.error().fault, CredentialFault::unavailable) << c.name;
    }
    EXPECT_EQ(store.set(key, bytes("w")).has_value(), c.set_ok) << c.name;
    EXPECT_EQ(store.remove(key).has_value(), c.remove_ok) << c.name;
    // Faults are used up: the next round works.
    EXPECT_TRUE(store.check(key)) << c.name;
    EXPECT_TRUE(store.set(key, bytes("x"))) << c.name;
    EXPECT_EQ(bytes(*store.get(key)), bytes("x")) << c.name;
    EXPECT_EQ(store.calls(Op::get), 2) << c.name;
  }
}

TEST(MemoryCredentialStore, SetHookCanImitateAReadBackMismatch) {
  MemoryCredentialStore store;
  const CredentialKey key{"svc", "acct"};
  store.on_set([](MemoryCredentialStore& s, const CredentialKey& k) { s.put(k, bytes("other")); });
  ASSERT_TRUE(store.set(key, bytes("mine")));
  EXPECT_EQ(bytes(*store.get(key)), bytes("other"));
  store.on_set([](MemoryCredentialStore& s, const CredentialKey& k) { s.erase(k); });
  ASSERT_TRUE(store.set(key, bytes("mine")));
  EXPECT_EQ(store.get(key).error().fault, CredentialFault::missing);
}

// Both implementations refuse names that cannot name an item, before touching anything.
TEST(CredentialKeys, UnusableNamesAreUnavailableInEveryStore) {
  const CredentialKey bad[] = {
      {"", "acct"},
      {"svc", ""},
      {"svc", std::string("a\0b", 3)},
      {"svc\xff", "acct"},
      {"svc", "\xc0\xaf"},          // overlong "/"
      {"svc", "\xed\xa0\x80"},      // surrogate
      {"svc", "\xf4\x90\x80\x80"},  // above U+10FFFF
      {"svc", "\xe2\x82"},          // cut short
  };
  MemoryCredentialStore memory;
  platform::SecretServiceStore keyring;  // no call reaches the service for these
  for (platform::CredentialStore* store : {static_cast<platform::CredentialStore*>(&memory),
                                           static_cast<platform::CredentialStore*>(&keyring)}) {
    for (const auto& key : bad) {
      auto entry = platform::CredentialEntry::open(*store, key);
      ASSERT_FALSE(entry) << key.service << "/" << key.account;
      EXPECT_EQ(entry.error().fault, CredentialFault::unavailable);
      auto got = store->get(key);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fault, CredentialFault::unavailable);
      EXPECT_FALSE(store->set(key, bytes("v")));
      EXPECT_FALSE(store->remove(key));
    }
  }
  EXPECT_TRUE(platform::check_credential_key({"svc", "h\xc3\xa9llo \xf0\x9f\x94\x91"}));
}

// --- Secret Service (real gnome-keyring in the private test session) ---------------------

using test_support::TestCollection;

TEST(SecretServiceStore, RoundTripsArbitraryBytesAndReplaces) {
  REQUIRE_KEYRING();
  std::vector<std::uint8_t> large(4096);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::vector<std::uint8_t> secrets[] = {
      {},
      bytes("{\"last_server_time\":0}"),
      {0x00},
      {0x00, 0xff, 0x00, 0x80, 0x0a, 0x0d, 0xfe},
      {0xc3, 0x28, 0xa0, 0xa1},  // not UTF-8
      large,
  };
  platform::SecretServiceStore store;
  for (const auto& secret : secrets) {
    const auto key = unique_key("bytes");
    ASSERT_TRUE(store.set(key, secret));
    auto got = store.get(key);
    ASSERT_TRUE(got) << got.error().reason;
    EXPECT_EQ(bytes(*got), secret);

    // Replacing keeps one item with the new secret.
    std::vector<std::uint8_t> next = secret;
    next.push_back(0x42);
    ASSERT_TRUE(store.set(key, next));
    EXPECT_EQ(bytes(*store.get(key)), next);

    EXPECT_EQ(store.remove(key), Removal::removed);
  }
}

TEST(SecretServiceStore, MissingItemsAndRemovalOutcomes) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore store;
  const auto key = unique_key("missing");

  auto got = store.get(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, CredentialFault::missing) << got.error().reason;
  EXPECT_EQ(store.remove(key), Removal::absent);

  ASSERT_TRUE(store.set(key, bytes("v")));
  // Names differing in one attribute are different items.
  const CredentialKey other_account{key.service, key.account + "x"};
  const CredentialKey other_service{key.service + "x", key.account};
  EXPECT_EQ(store.get(other_account).error().fault, CredentialFault::missing);
  EXPECT_EQ(store.get(other_service).error().fault, CredentialFault::missing);

  EXPECT_EQ(store.remove(key), Removal::removed);
  EXPECT_EQ(store.get(key).error().fault, CredentialFault::missing);
  EXPECT_EQ(store.remove(key), Removal::absent);
}

TEST(SecretServiceStore, ANewStoreObjectReadsWhatAnEarlierOneWrote) {
  REQUIRE_KEYRING();
  const auto key = unique_key("reopen");
  const std::vector<std::uint8_t> secret = {0x01, 0x00, 0xff, 0x02};
  {
    platform::SecretServiceStore writer;
    auto entry = platform::CredentialEntry::open(writer, key);
    ASSERT_TRUE(entry);
    ASSERT_TRUE(entry->set(secret));
  }
  platform::SecretServiceStore reader;
  auto got = reader.get(key);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(bytes(*got), secret);
  EXPECT_EQ(bytes(*platform::default_credential_store().get(key)), secret);
  EXPECT_EQ(reader.remove(key), Removal::removed);
}

TEST(SecretServiceStore, LockedCollectionIsUnavailableNeverMissing) {
  REQUIRE_KEYRING();
  TestCollection collection;
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  platform::SecretServiceStore store(collection.path());
  const auto present = unique_key("present");
  const auto absent = unique_key("absent");
  ASSERT_TRUE(store.set(present, bytes("kept")));

  ASSERT_TRUE(collection.lock()) << collection.why();
  for (const auto& key : {present, absent}) {
    auto got = store.get(key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, CredentialFault::unavailable);
    EXPECT_NE(got.error().reason.find("locked"), std::string::npos) << got.error().reason;
    auto removed = store.remove(key);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().fault, CredentialFault::unavailable);
  }
  auto written = store.set(present, bytes("replaced"));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().fault, CredentialFault::unavailable);

  ASSERT_TRUE(collection.unlock()) << collection.why();
  EXPECT_EQ(bytes(*store.get(present)), bytes("kept"));
  EXPECT_EQ(store.get(absent).error().fault, CredentialFault::missing);
}

TEST(SecretServiceStore, TwoItemsUnderOneNameAreUnavailableAndBothRemoved) {
  REQUIRE_KEYRING();
  TestCollection collection;
  if (!collection.ok()) GTEST_SKIP() << "no scriptable test collection: " << collection.why();
  platform::SecretServiceStore store(collection.path());
  const auto key = unique_key("twice");
  ASSERT_TRUE(store.set(key, bytes("first")));

  // Another writer that does not replace: a second item with the same attributes.
  GError* error = nullptr;
  SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                    SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_TRUE(service);
  SecretCollection* raw = secret_collection_new_for_dbus_path_sync(
      service, collection.path().c_str(), SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(raw) << (error ? error->message : "");
  static const SecretSchema kSame = {"quillspan.GenericPassword",
                                     SECRET_SCHEMA_NONE,
                                     {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  GHashTable* attrs = secret_attributes_build(&kSame, "service", key.service.c_str(), "account",
                                              key.account.c_str(), nullptr);
  SecretValue* value = secret_value_new("second", -1, "text/plain");
  SecretItem* item = secret_item_create_sync(raw, &kSame, attrs, "dup", value,
                                             SECRET_ITEM_CREATE_NONE, nullptr, &error);
  ASSERT_TRUE(item) << (error ? error->message : "");
  g_object_unref(item);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  g_object_unref(raw);
  g_object_unref(service);

  auto got = store.get(key);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, CredentialFault::unavailable) << got.error().reason;
  EXPECT_EQ(store.remove(key), Removal::removed);
  EXPECT_EQ(store.get(key).error().fault, CredentialFault::missing);
}

// The store's calls keep libsecret's objects, and the D-Bus signals the service sends them, off
// the application's main loop: a call, from the main thread or from a worker while the main
// thread runs its loop, leaves nothing queued there, also while another program adds and
// removes items in the same collection, as the service announces each with a signal.
TEST(SecretServiceStore, CallsLeaveNothingOnTheApplicationsMainLoop) {
  REQUIRE_KEYRING();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  platform::SecretServiceStore store;
  const auto key = unique_key("quiet");
  const auto call_all = [&] {
    bool ok = store.set(key, bytes("v")).has_value();
    ok = store.get(key).has_value() && ok;
    return store.remove(key) == Removal::removed && ok;
  };

  // Another program's items come and go meanwhile.
  std::atomic<bool> done{false};
  std::thread other([&] {
    platform::SecretServiceStore elsewhere;
    const auto churn = unique_key("churn");
    while (!done) {
      (void)elsewhere.set(churn, bytes("x"));
      (void)elsewhere.remove(churn);
    }
  });

  EXPECT_TRUE(call_all());
  EXPECT_FALSE(g_main_context_pending(nullptr)) << "after a call on the main thread";

  std::atomic<bool> worker_ok{false};
  std::thread worker([&] {
    bool ok = true;
    for (int i = 0; i < 5; ++i) ok = call_all() && ok;
    worker_ok = ok;
  });
  // The main thread runs its loop as the application's does, and takes what is delivered there.
  int dispatched = 0;
  std::atomic<bool> joined{false};
  std::thread joiner([&] {
    worker.join();
    joined = true;
    g_main_context_wakeup(nullptr);
  });
  while (!joined) dispatched += g_main_context_iteration(nullptr, TRUE) ? 1 : 0;
  joiner.join();
  done = true;
  other.join();
  EXPECT_TRUE(worker_ok);
  EXPECT_EQ(dispatched, 0) << "the main loop ran something of the worker's calls";
  EXPECT_FALSE(g_main_context_pending(nullptr)) << "after calls on a worker";
}

}  // namespace

namespace {

// The blocking pool calls the store from several threads at once.
TEST(SecretServiceStore, ConcurrentCallersOnSeparateItems) {
  REQUIRE_KEYRING();
  platform::SecretServiceStore store;
  constexpr int kThreads = 6, kRounds = 5;
  std::vector<CredentialKey> keys;
  for (int i = 0; i < kThreads; ++i) keys.push_back(unique_key("thread"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<std::uint8_t> secret = {static_cast<std::uint8_t>(i), 0x00,
                                                  static_cast<std::uint8_t>(round), 0xff};
        if (!store.set(keys[i], secret)) {
          ++failures;
          continue;
        }
        auto got = store.get(keys[i]);
        if (!got || bytes(*got) != secret) ++failures;
      }
      if (store.remove(keys[i]) != Removal::removed) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
