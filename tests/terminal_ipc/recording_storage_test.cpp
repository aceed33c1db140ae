/*
 * Drives the recording storage action with read, policy, hold and cleanup requests and checks its
 * answers, its refusals and what it leaves in the key store and on disk. Requests carry two
 * authorities, one for reading and one for changes, and call counters show which of them was
 * asked. A shared generation counter tracks the signed-in account: raising it between the
 * authority's answer and the work must end the action. The test that needs a recording makes the
 * workspace key first, because the writer takes that key.
 */
#include "terminal_ipc/recording_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "terminal_ipc/recording_fixture.h"

namespace {

using recording_test::Json;
using recording_test::RecordingFixture;
using Kind = terminal::ipc::StorageRequest::Kind;
namespace ipc = terminal::ipc;

constexpr std::string_view kId = "3e5a7c9b-1d2f-4a6b-8c0d-e1f2a3b4c5d6";

// Adds a change authority next to the read authority of the base. Both return Authorised, but its
// second value means offline for reads and writable for changes.
class Storage : public RecordingFixture {
 public:
  bool writable = true;
  int change_calls = 0;

  // The lambda reads the fields when it is called, so a test can alter writable, change_error or
  // binding between two runs. An error is returned before the writable flag is looked at, yet the
  // call is still counted.
  ipc::AuthorityCheck change() {
    return [this]() -> core::Result<ipc::Authorised> {
      ++change_calls;
      if (change_error) return core::fail(*change_error);
      return ipc::Authorised{binding, writable};
    };
  }
  core::Result<Json> run(ipc::StorageRequest request, bool offline = false) {
    return ipc::terminal_recording_storage(env(), "main", authority(offline), change(),
                                           std::move(request));
  }
  std::optional<std::string> change_error;
};

TEST_F(Storage, ReadingAWorkspaceThatNeverRecordedCreatesNothing) {
  for (bool offline : {false, true}) {
    auto out = run({.kind = Kind::read}, offline);
    ASSERT_TRUE(out) << out.error();
    // The dumps are compared as text, so key order counts as well as values: this answer has
    // metadata_limit before cleanup, while the cleanup test below expects them the other way
    // round.
    EXPECT_EQ(out->dump(), Json({{"policy",
                                  {{"raw_retention_days", 30},
                                   {"metadata_retention_days", 365},
                                   {"workspace_quota_bytes", 4'294'967'296},
                                   {"recording_quota_bytes", 1'073'741'824}}},
                                 {"used_bytes", 0},
                                 {"file_count", 0},
                                 {"metadata", Json::object()},
                                 {"recordings", Json::array()},
                                 {"metadata_limit", 1024},
                                 {"cleanup", "explicit"},
                                 {"local_offline", offline}})
                               .dump());
  }
  EXPECT_EQ(change_calls, 0);
  EXPECT_FALSE(has_key());
  EXPECT_FALSE(std::filesystem::exists(data / "terminal-recordings"));
}

TEST_F(Storage, APolicyOnAFreshWorkspaceCreatesTheKeyAndCommits) {
  // A hold needs a key that does not exist yet.
  auto out = run({.kind = Kind::hold, .recording_id = std::string(kId), .held = true});
  ASSERT_FALSE(out);
  // has_key() loads with Create::no, so asking does not itself make a key.
  EXPECT_FALSE(has_key());

  terminal::capture_storage::StoragePolicy policy{.raw_retention_days = 7,
                                                  .metadata_retention_days = 90,
                                                  .workspace_quota_bytes = 1 << 30,
                                                  .recording_quota_bytes = 1 << 20};
  out = run({.kind = Kind::policy, .policy = policy});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(has_key());
  EXPECT_EQ((*out)["policy"].dump(), policy.to_json().dump());
  EXPECT_EQ((*out)["local_offline"], false);
  EXPECT_FALSE(out->contains("outcome"));
  EXPECT_TRUE(std::filesystem::exists(folder() + "/storage.ometa"));

  // Read back through the read action, offline.
  out = run({.kind = Kind::read}, true);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["policy"].dump(), policy.to_json().dump());
  EXPECT_EQ((*out)["local_offline"], true);

  // A policy outside the limits leaves the stored one.
  auto bad = policy;
  // Zero days is refused, and the read after it must still show 7 days, so nothing of the bad
  // policy may be stored first.
  bad.raw_retention_days = 0;
  out = run({.kind = Kind::policy, .policy = bad});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording storage policy is outside supported limits.");
  out = run({.kind = Kind::read});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["policy"].dump(), policy.to_json().dump());
}

TEST_F(Storage, HoldAndCleanupAnswerWithTheStatus) {
  const auto key = make_key();
  record(key, kId, capture_test::sample_events());
  auto out = run({.kind = Kind::hold, .recording_id = std::string(kId), .held = true});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["metadata"][std::string(kId)]["hold"], true) << out->dump();
  EXPECT_FALSE(out->contains("outcome"));

  out = run({.kind = Kind::cleanup});
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->contains("outcome"));
  // The file must survive cleanup after the hold was set, and the answer reports zero removals
  // rather than leaving the outcome out.
  EXPECT_EQ((*out)["outcome"]["removed"], 0) << out->dump();
  // Keys in order: the status, then the flag, then the outcome.
  std::vector<std::string> keys;
  for (auto it = out->begin(); it != out->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"policy", "used_bytes", "file_count", "metadata",
                                            "recordings", "cleanup", "metadata_limit",
                                            "local_offline", "outcome"}));
  EXPECT_TRUE(std::filesystem::exists(folder() + "/" + std::string(kId) + ".orec"));
}

TEST_F(Storage, ChangesNeedAWritableRoleAndTheOnlineAuthority) {
  writable = false;
  for (auto kind : {Kind::policy, Kind::hold, Kind::cleanup}) {
    auto out = run({.kind = kind, .recording_id = std::string(kId)});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Workspace is read-only for recording storage changes.");
  }
  // The three refused changes asked only the change authority. The read that follows does not ask
  // it, so change_calls stays at 3.
  EXPECT_EQ(authority_calls, 0);
  auto out = run({.kind = Kind::read});
  EXPECT_TRUE(out) << out.error();
  EXPECT_EQ(change_calls, 3);

  change_error = "Unable to reach the API: connection refused";
  out = run({.kind = Kind::cleanup});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Unable to reach the API: connection refused");

  out = ipc::terminal_recording_storage(env(), "popup", authority(), change(), {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal control requires the main window.");
}

TEST_F(Storage, AnUnreadableRecordingFolderIsNotReportedAsEmpty) {
  // "terminal-recordings" is a file, so the scope's folder cannot even be looked at.
  test_support::write_file(data / "terminal-recordings", "");
  auto out = run({.kind = Kind::read});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Recording storage unavailable.");
  EXPECT_FALSE(has_key());
}

TEST_F(Storage, AnAccountChangeBeforeTheWorkEndsTheAction) {
  make_key();
  auto changing = [this]() -> core::Result<ipc::Authorised> {
    // The copy keeps generation 3 while the shared counter moves to 4, so the two differ as soon
    // as the authority has answered.
    auto b = binding;
    generation->fetch_add(1);
    return ipc::Authorised{b, true};
  };
  auto out =
      ipc::terminal_recording_storage(env(), "main", changing, changing, {.kind = Kind::read});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");
}

TEST(RecordingClock, MillisecondsFromTheWallClock) {
  // Nanoseconds are cut, not rounded: 123'999'999 ns gives 123 ms. The last case overflows, since
  // 2^62 seconds times 1000 does not fit in 64 bits.
  EXPECT_EQ(ipc::recording_clock_ms(1'700'000'000, 123'999'999).value(), 1'700'000'000'123u);
  EXPECT_EQ(ipc::recording_clock_ms(-1, 0).error(), "Recording clock unavailable.");
  EXPECT_EQ(ipc::recording_clock_ms(std::int64_t{1} << 62, 0).error(), "Recording clock invalid.");
}

}  // namespace

namespace {

// Forwards to another store and signs the account out (moves the generation) on every read.
class SwitchingStore final : public platform::CredentialStore {
 public:
  SwitchingStore(platform::CredentialStore& inner, std::atomic<std::uint64_t>& generation)
      : inner_(inner), generation_(generation) {}
  std::expected<void, platform::CredentialError> check(const platform::CredentialKey& k) override {
    return inner_.check(k);
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey& k) override {
    // Moves the counter before the key is handed back, so the worker receives a working key for an
    // account that has already changed.
    generation_.fetch_add(1);
    return inner_.get(k);
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey& k,
                                                     std::span<const std::uint8_t> s) override {
    return inner_.set(k, s);
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey& k) override {
    return inner_.remove(k);
  }

 private:
  platform::CredentialStore& inner_;
  std::atomic<std::uint64_t>& generation_;
};

TEST_F(Storage, AnAccountChangeWhileTheWorkerLoadsTheKeyChangesNothing) {
  make_key();
  SwitchingStore switching(store, *generation);
  key_store = &switching;
  terminal::capture_storage::StoragePolicy policy{.raw_retention_days = 3};
  auto out = run({.kind = Kind::policy, .policy = policy});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Terminal account session changed.");

  key_store = &store;
  // The counter has moved past 3, so the binding must take its current value or this read would be
  // refused too. The default of 30 days shows that the 3 days were not stored.
  binding.generation = generation->load();
  out = run({.kind = Kind::read});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["policy"]["raw_retention_days"], 30);
}

}  // namespace
