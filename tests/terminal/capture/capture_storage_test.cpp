/*
 * Exercises the store that tracks the recordings of one scope folder: who may hold it, what its
 * sealed storage.ometa accepts, how quotas and adoption are judged, and which files cleanup
 * deletes. A WorkspaceBudget is a handle on the folder; its lock() reads the metadata and yields a
 * StorageGuard, through which state is read, changed and committed. A test must end one guard
 * before it locks again, and the new lock then shows what reached the disk. FakeClock and
 * FaultyFileLayer replace time and file calls, so timeouts and failed steps can be produced at
 * will.
 */
#include "terminal/capture/capture_storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/file_layer.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_support.h"

namespace {

using namespace terminal::capture_storage;
using capture_test::binding;
using capture_test::bytes;
using capture_test::Event;
using capture_test::put_file;
using terminal::capture_crypto::GapReason;
using terminal::capture_crypto::RecordKind;
using test_support::exists_no_follow;
using test_support::read_file;
using test_support::TempDir;

constexpr std::uint64_t kCreated = 1'700'000'000'001;  // wall time of every first event

// Scope string of the default binding, 64 characters long. It is the identity given to for_scope
// and also part of the data authenticated with the metadata.
std::string account() { return *scope(binding()); }

// A retry clock that never sleeps: time moves only when the loop sleeps.
struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds slept{0};
  std::function<void()> on_sleep;
  // The returned functions hold a pointer to this object, so it must stay in place while a lock
  // call uses them.
  platform::RetryClock clock() {
    return {[this] { return now; },
            [this](std::chrono::milliseconds d) {
              // Both counters move before on_sleep runs, so a callback that looks at slept sees
              // the current sleep included.
              now += d;
              slept += d;
              if (on_sleep) on_sleep();
            }};
  }
};

// Gives each test its own scope folder and key. budget() opens a fresh handle on the same folder
// each time, which lets a test act as several independent users of one store.
class Storage : public ::testing::Test {
 protected:
  std::string root() const { return dir_ / "scope"; }
  WorkspaceBudget budget() {
    auto b = WorkspaceBudget::for_scope(root(), key_, account());
    EXPECT_TRUE(b) << b.error();
    return std::move(*b);
  }
  std::string record(std::string_view id,
                     std::vector<Event> events = capture_test::sample_events()) {
    return capture_test::write_recording(root(), binding(id), key_, events);
  }
  // Writes "storage.ometa" sealing `plaintext` as a commit would.
  void write_metadata(const std::string& plaintext, const std::string& for_account = account(),
                      std::string nonce_text = "", int version = 1) {
    // A fixed nonce makes its Base64 text known: 9 and eleven zero bytes give CQ followed by
    // fourteen A, which the nonce rows below alter. A nonce_text argument changes only the
    // envelope; sealing still uses this nonce.
    std::array<std::uint8_t, 12> nonce{};
    nonce[0] = 9;
    auto aes = core::Aes256Gcm::with_key(key_);
    // The account is authenticated along with the plaintext, so a file sealed for another account
    // fails to open here even though the key is the same.
    const std::string aad = "Orvex capture storage v1:" + for_account;
    auto sealed = aes->seal(nonce, bytes(plaintext), bytes(aad));
    if (nonce_text.empty()) nonce_text = core::base64_encode(nonce);
    put_file(root() + "/storage.ometa", "{\"version\":" + std::to_string(version) +
                                            ",\"nonce\":\"" + nonce_text + "\",\"ciphertext\":\"" +
                                            core::base64_encode(*sealed) + "\"}");
  }
  // records is the inside of the JSON object, without braces, so callers can join entries with
  // commas or pass an empty string. scope_text ends up inside the sealed text and is separate from
  // the account that write_metadata authenticates.
  std::string state_text(
      const std::string& records,
      const std::string& policy =
          R"({"raw_retention_days":30,"metadata_retention_days":365,"workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824})",
      const std::string& scope_text = account()) {
    return R"({"version":1,"scope":")" + scope_text + R"(","policy":)" + policy +
           R"(,"records":{)" + records + "}}";
  }

  // Leaves the folder in place and the lock free, since the guard is a temporary that ends with
  // the statement; tests then put files straight into root().
  void SetUp() override { ASSERT_TRUE(budget().lock()); }

  TempDir dir_;
  core::SecretBytes key_ = capture_test::workspace_key();
};

// ---- Handle, lock and metadata file --------------------------------------------------------

TEST_F(Storage, ScopeNamesAndFolderRules) {
  EXPECT_EQ(account().size(), 64u);
  auto b = binding();
  b.origin += "///";
  EXPECT_EQ(*scope(b), account());  // trailing slashes do not name another scope
  b.origin = "\xff";
  EXPECT_EQ(scope(b).error(), "Recording scope invalid.");

  // A scope is exactly 64 hexadecimal digits: 63 and 65 are the wrong length and g is no digit.
  // Upper case passes below.
  for (std::string bad : {std::string(63, 'a'), std::string(64, 'g'), std::string(65, 'a')})
    EXPECT_EQ(WorkspaceBudget::for_scope(root(), key_, bad).error(),
              "Recording storage scope invalid.");
  EXPECT_TRUE(WorkspaceBudget::for_scope(root(), key_, std::string(64, 'A')));
  EXPECT_EQ(test_support::mode_of(root()), 0700u);
  put_file(dir_ / "plain", "x");
  EXPECT_EQ(WorkspaceBudget::for_scope(dir_ / "plain", key_, account()).error(),
            "Recording directory unavailable.");
}

TEST_F(Storage, TwoGuardsExcludeEachOtherInOneProcess) {
  auto b = budget();
  auto first = b.lock();
  ASSERT_TRUE(first) << first.error();
  FakeClock clock;
  auto second = b.lock(clock.clock());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "Recording storage is busy; capture is incomplete. Try again after the other "
            "operation finishes.");
  // The wait gives up after 3 seconds of fake time; the upper bound leaves the last sleep less
  // than 20 ms to overshoot.
  EXPECT_GE(clock.slept, std::chrono::milliseconds(3000));
  EXPECT_LT(clock.slept, std::chrono::milliseconds(3020));

  // A holder that lets go while the other one waits: acquired.
  FakeClock release;
  // Keeping the guard in an optional lets the callback below release it from within the waiting
  // lock call.
  std::optional<StorageGuard> holder = std::move(*first);
  release.on_sleep = [&] {
    if (release.slept >= std::chrono::milliseconds(1000)) holder.reset();
  };
  EXPECT_TRUE(b.lock(release.clock()));
  // The lock is taken at the first try after the release: one more sleep would push the total past
  // 1000.
  EXPECT_EQ(release.slept, std::chrono::milliseconds(1000));
}

TEST_F(Storage, AnotherProcessHoldingTheLockMakesItBusy) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps its guard while it blocks on the done pipe, then leaves through _exit, which
  // skips destructors and exit handlers, so it does not tear down the parent's temporary folder or
  // test state. The lock goes away with the process.
  if (child == 0) {
    auto guard = budget().lock();
    char c = guard ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Waiting for this byte makes sure the child already holds the lock before the parent tries;
  // otherwise the parent could win it.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  FakeClock clock;
  EXPECT_EQ(budget().lock(clock.clock()).error(),
            "Recording storage is busy; capture is incomplete. Try again after the other "
            "operation finishes.");
  (void)!::write(done[1], "x", 1);
  // The child is reaped before the next attempt, so its descriptors are closed and the lock can be
  // had.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(budget().lock(clock.clock()));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(Storage, MetadataFileRefusals) {
  const std::string good_record =
      R"("7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b":{"session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","created_ms":5,"hold":false,"deleted_ms":null})";
  std::string many;
  // One entry above the limit of 1,024. Each id has the 36 characters of a UUID, which with the
  // ending NUL fill the 37-byte buffer.
  for (int i = 0; i < 1025; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    many +=
        std::string(i ? "," : "") + "\"" + id +
        R"(":{"session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","created_ms":5,"hold":false})";
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // empty: loads
  };
  const std::string meta = root() + "/storage.ometa";
  // Rows go roughly from the outside in: file type and size, envelope, nonce, authentication, then
  // the decrypted state. GCM adds a 16-byte tag, so 1,048,577 bytes of plaintext give 1,048,593 of
  // ciphertext, one above the limit. A nonce that differs only in its last byte passes the form
  // checks and fails authentication, while 11 or 13 bytes fail on length.
  const std::vector<Case> cases = {
      {"a valid file", [&] { write_metadata(state_text(good_record)); }, ""},
      {"array forms and an absent deleted_ms",
       [&] {
         // Objects may also be written as arrays with the values in field order. The record stops
         // after hold, so deleted_ms is absent, which is accepted.
         write_metadata(
             R"([1,")" + account() +
             R"(",[30,365,4294967296,1073741824],{"7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b":["0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",5,true]}])");
       },
       ""},
      {"a repeated recording id keeps the last",
       [&] { write_metadata(state_text(good_record + "," + good_record)); }, ""},
      {"a symbolic link",
       [&] {
         put_file(dir_ / "elsewhere", "x");
         ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), meta.c_str()), 0);
       },
       "Recording storage metadata invalid."},
      {"a folder", [&] { ASSERT_EQ(::mkdir(meta.c_str(), 0700), 0); },
       "Recording storage metadata invalid."},
      {"2,097,153 bytes", [&] { put_file(meta, std::string(2'097'153, ' ')); },
       "Recording storage metadata invalid."},
      {"not an envelope", [&] { put_file(meta, "{}"); }, "Recording storage metadata invalid."},
      {"an unknown envelope key",
       [&] { put_file(meta, R"({"version":1,"nonce":"","ciphertext":"","x":1})"); },
       "Recording storage metadata invalid."},
      {"another nonce", [&] { write_metadata(state_text(""), account(), "CQAAAAAAAAAAAAAB"); },
       "Recording storage metadata authentication failed."},
      {"non-canonical Base64 nonce",
       [&] { write_metadata(state_text(""), account(), "CQAAAAAAAAAAAAB="); },
       "Recording storage metadata invalid."},
      {"nonce of 11 bytes", [&] { write_metadata(state_text(""), account(), "CQAAAAAAAAAAAAA="); },
       "Recording storage nonce invalid."},
      {"nonce of 13 bytes",
       [&] { write_metadata(state_text(""), account(), "CQAAAAAAAAAAAAAAAA=="); },
       "Recording storage nonce invalid."},
      {"nonce with bad padding",
       [&] { write_metadata(state_text(""), account(), "CQAAAAAAAAAAAAA"); },
       "Recording storage metadata invalid."},
      {"envelope version 2", [&] { write_metadata(state_text(""), account(), "", 2); },
       "Recording storage metadata version or size invalid."},
      {"ciphertext above 1,048,592 bytes", [&] { write_metadata(std::string(1'048'577, ' ')); },
       "Recording storage metadata version or size invalid."},
      {"copied from another scope", [&] { write_metadata(state_text(""), std::string(64, 'a')); },
       "Recording storage metadata authentication failed."},
      {"state of another scope",
       [&] {
         // Sealed for the right account, so authentication passes and it is the scope written
         // inside the state that gets refused.
         write_metadata(state_text(
             "",
             R"({"raw_retention_days":30,"metadata_retention_days":365,"workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824})",
             std::string(64, 'a')));
       },
       "Recording storage metadata scope or limit invalid."},
      {"1,025 records", [&] { write_metadata(state_text(many)); },
       "Recording storage metadata scope or limit invalid."},
      {"policy out of range",
       [&] {
         // Zero days is below the minimum of 1. The message is the one StoragePolicy::validate
         // gives, so a policy read from disk is held to limits too.
         write_metadata(state_text(
             "",
             R"({"raw_retention_days":0,"metadata_retention_days":365,"workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824})"));
       },
       "Recording storage policy is outside supported limits."},
      {"record id not a uuid",
       [&] {
         write_metadata(state_text(
             R"("abc":{"session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","created_ms":5,"hold":false})"));
       },
       "Recording storage identity invalid."},
      {"session not a uuid",
       [&] {
         write_metadata(state_text(
             R"("7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b":{"session_id":"s","created_ms":5,"hold":false})"));
       },
       "Recording storage session invalid."},
      {"a repeated state key",
       [&] {
         // A key repeated in the state object is refused, unlike a repeated id within records,
         // which loads.
         write_metadata(R"({"version":1,"version":1,"scope":")" + account() +
                        R"(","policy":[30,365,4294967296,1073741824],"records":{}})");
       },
       "Recording storage metadata invalid."},
      {"created_ms negative",
       [&] {
         write_metadata(state_text(
             R"("7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b":{"session_id":"0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10","created_ms":-5,"hold":false})"));
       },
       "Recording storage metadata invalid."},
  };
  for (const auto& c : cases) {
    // remove_all copes with a file, a folder or a link left by the row before, and removes a link
    // without touching its target.
    std::filesystem::remove_all(meta);
    c.arrange();
    auto b = budget();
    // The metadata is read as part of taking the lock, so a refused file shows up as a failed
    // lock().
    auto guard = b.lock();
    if (c.error.empty()) {
      EXPECT_TRUE(guard) << c.name << ": " << guard.error();
    } else {
      ASSERT_FALSE(guard) << c.name;
      EXPECT_EQ(guard.error(), c.error) << c.name;
    }
  }
}

TEST_F(Storage, CommitsRoundTripAndLeaveNothingBehind) {
  auto b = budget();
  {
    // The inner block ends this guard, so the lock below is free and reads the file anew instead
    // of seeing this guard's state in memory.
    auto guard = *b.lock();
    ASSERT_TRUE(guard.register_recording(binding(), 42));
    ASSERT_TRUE(guard.set_policy({.raw_retention_days = 7,
                                  .metadata_retention_days = 8,
                                  .workspace_quota_bytes = 1 << 20,
                                  .recording_quota_bytes = 4096}));
  }
  auto guard = *b.lock();
  EXPECT_EQ(guard.policy().raw_retention_days, 7u);
  ASSERT_EQ(guard.records().size(), 1u);
  EXPECT_EQ(guard.records().begin()->second.created_ms, 42u);
  EXPECT_EQ(test_support::mode_of(root() + "/storage.ometa"), 0600u);
  for (const auto& entry : std::filesystem::directory_iterator(root()))
    EXPECT_FALSE(entry.path().string().ends_with(".ometa.tmp")) << entry.path();
  const std::string text = read_file(root() + "/storage.ometa");
  EXPECT_EQ(text.substr(0, 21), "{\"version\":1,\"nonce\":");
  EXPECT_EQ(text.find("7d9f0c2e"), std::string::npos);  // nothing in the clear
}

TEST_F(Storage, FailedCommitsKeepThePreviousFile) {
  auto b = budget();
  ASSERT_TRUE((*b.lock()).register_recording(binding(), 42));
  const std::string before = read_file(root() + "/storage.ometa");
  struct Case {
    core::FileCall call;
    std::string error;
  };
  // These are steps of a commit that writes a temporary file and renames it over storage.ometa.
  // Failures before the rename share one message, and a failed rename has its own.
  for (const Case& c : {Case{core::FileCall::create_exclusive, "Recording metadata write failed."},
                        Case{core::FileCall::write, "Recording metadata write failed."},
                        Case{core::FileCall::sync, "Recording metadata write failed."},
                        Case{core::FileCall::rename, "Recording metadata commit failed."}}) {
    core::FaultyFileLayer layer;
    layer.fail(c.call, 0, EIO);
    auto faulty = budget();
    faulty.use_file_layer(layer);
    auto guard = *faulty.lock();
    EXPECT_EQ(guard.set_policy({.raw_retention_days = 2}).error(), c.error);
    // Byte equality shows that the old file was not rewritten, and the loop below that no
    // temporary file stays behind, also when the rename itself failed.
    EXPECT_EQ(read_file(root() + "/storage.ometa"), before);
    for (const auto& entry : std::filesystem::directory_iterator(root()))
      EXPECT_FALSE(entry.path().string().ends_with(".ometa.tmp")) << entry.path();
  }
}

TEST_F(Storage, CommitLimits) {
  auto b = budget();
  auto guard = *b.lock();
  auto big = binding();
  // 1,024 records commit; the 1,025th is refused.
  for (int i = 0; i < 1024; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
    big.recording_id = id;
    if (i < 1023) {
      // records() refers to the guard's own map, so entries added here become part of its state.
      // This fills 1,023 places without a commit for each; the last one goes through
      // register_recording.
      auto& records = const_cast<std::map<std::string, Metadata>&>(guard.records());
      records.emplace(id, Metadata{.session_id = big.session_id, .created_ms = 1});
    } else {
      ASSERT_TRUE(guard.register_recording(big, 1));
    }
  }
  // An id not used above, so the refusal comes from the count and not from a conflict.
  big.recording_id = "10000000-0000-4000-8000-000000000000";
  EXPECT_EQ(guard.register_recording(big, 1).error(), "Recording metadata quota reached.");
}

TEST(StoragePolicy, Bounds) {
  struct Case {
    StoragePolicy policy;
    bool valid;
  };
  // Retentions start at 1 day, and 36,501 is refused for both. The workspace quota runs from 1 MiB
  // to 4 GiB, the recording quota from 4,096 bytes to 1 GiB and no higher than the workspace
  // quota. Rows with a small workspace quota also set a small recording quota, because the default
  // of 1 GiB would break that last rule and hide the edge being tested. Raw retention may exceed
  // metadata retention: 36,500 passes beside the default 365.
  const std::vector<Case> cases = {
      {{}, true},
      {{.raw_retention_days = 0}, false},
      {{.raw_retention_days = 36'500}, true},
      {{.raw_retention_days = 36'501}, false},
      {{.metadata_retention_days = 0}, false},
      {{.metadata_retention_days = 36'501}, false},
      {{.workspace_quota_bytes = 1'048'575, .recording_quota_bytes = 4096}, false},
      {{.workspace_quota_bytes = 1'048'576, .recording_quota_bytes = 4096}, true},
      {{.workspace_quota_bytes = 4'294'967'297}, false},
      {{.recording_quota_bytes = 4'095}, false},
      {{.recording_quota_bytes = 4'096}, true},
      {{.recording_quota_bytes = 1'073'741'825}, false},
      {{.workspace_quota_bytes = 2'000'000, .recording_quota_bytes = 2'000'001}, false},
      {{.workspace_quota_bytes = 2'000'000, .recording_quota_bytes = 2'000'000}, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = cases[i].policy.validate();
    EXPECT_EQ(r.has_value(), cases[i].valid) << i;
    if (!r) {
      EXPECT_EQ(r.error(), "Recording storage policy is outside supported limits.");
    }
  }
}

// ---- Quotas --------------------------------------------------------------------------------

TEST_F(Storage, QuotasAtTheirEdges) {
  put_file(root() + "/a.orec", std::string(1000, 'x'));
  auto b = budget();
  auto guard = *b.lock();
  ASSERT_TRUE(
      guard.set_policy({.workspace_quota_bytes = 1'048'576, .recording_quota_bytes = 500'000}));
  // 1,047,576 bytes, which is what the quota leaves beside the 1,000-byte file. The edge holds
  // only if storage.ometa, written by set_policy, does not count as usage.
  const std::uint64_t room = 1'048'576 - 1000;
  const std::string workspace_full =
      "Recording workspace quota reached; capture is incomplete. Held recordings are preserved.";
  const std::string file_full = "Recording file quota reached; capture is incomplete.";
  struct Case {
    std::uint64_t additional, size_after;
    std::string error;
  };
  // Reaching a quota exactly is allowed: 1,000 + 1,047,576 equals 1,048,576 and passes, one byte
  // more does not. The file quota looks at size_after, so 500,000 passes and 500,001 fails though
  // only 10 bytes are added.
  for (const Case& c :
       {Case{room - 1, 10, ""}, Case{room, 10, ""}, Case{room + 1, 10, workspace_full},
        Case{10, 499'999, ""}, Case{10, 500'000, ""}, Case{10, 500'001, file_full}}) {
    auto r = guard.capacity(c.additional, Creation::existing_file, c.size_after);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.additional << "/" << c.size_after << ": " << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error) << c.additional << "/" << c.size_after;
    }
  }
}

TEST_F(Storage, TheFileLimit) {
  // This makes 255 files, and 256.orec below brings the folder to the limit. notes.txt is left out
  // of the count.
  for (int i = 1; i < 256; ++i) put_file(root() + "/" + std::to_string(i) + ".orec", "x");
  put_file(root() + "/notes.txt", "ignored");
  put_file(root() + "/256.orec", "x");
  auto b = budget();
  {
    auto guard = *b.lock();
    EXPECT_EQ(guard.files()->size(), 256u);
    // At the limit an existing file may still grow; it is one more file that gets refused.
    EXPECT_TRUE(guard.capacity(1, Creation::existing_file, 2));
    EXPECT_EQ(guard.capacity(1, Creation::new_file, 1).error(),
              "Recording workspace quota reached; capture is incomplete. Held recordings are "
              "preserved.");
    auto report = guard.status();
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ((*report)["file_count"], 256);
    EXPECT_EQ((*report)["used_bytes"], 256);
    EXPECT_TRUE((*report)["recordings"].empty());  // no name is a UUID
  }
  put_file(root() + "/257.orec", "x");
  auto guard = *b.lock();
  const std::string limit = "Recording storage exceeds the 256-file limit.";
  EXPECT_EQ(guard.files().error(), limit);
  EXPECT_EQ(guard.status().error(), limit);
  EXPECT_EQ(guard.capacity(1, Creation::existing_file, 1).error(), limit);
  // Equal to the expected generation 1 passed to cleanup, so the file limit is the error that
  // comes back.
  std::atomic<std::uint64_t> generation{1};
  EXPECT_EQ(guard.cleanup(kCreated, generation, 1).error(), limit);

  ::unlink((root() + "/257.orec").c_str());
  // The link points at an ordinary .orec file in the same folder, yet the listing refuses it
  // instead of following it.
  ASSERT_EQ(::symlink("1.orec", (root() + "/link.orec").c_str()), 0);
  EXPECT_EQ(guard.files().error(), "Recording storage file type invalid.");
}

// ---- Registration, adoption and holds ------------------------------------------------------

TEST_F(Storage, RegistrationAdoptionAndHolds) {
  // A copy whose key frame names another recording.
  const std::string other = "44444444-4444-4444-8444-444444444444";
  std::filesystem::copy_file(record("55555555-5555-4555-8555-555555555555"),
                             root() + "/" + other + ".orec");
  auto b = budget();
  auto guard = *b.lock();
  ASSERT_TRUE(guard.register_recording(binding(), 7));
  EXPECT_EQ(guard.register_recording(binding(), 7).error(),
            "Recording metadata scope or identity conflict.");
  // Another tenant gives another scope, and this guard does not register recordings from outside
  // its own.
  auto foreign = binding("11111111-1111-4111-8111-111111111111");
  foreign.tenant_id = "tenant-2";
  EXPECT_EQ(guard.register_recording(foreign, 7).error(),
            "Recording metadata scope or identity conflict.");

  // A file without an entry is adopted from what it proves about itself.
  const std::string id = "22222222-2222-4222-8222-222222222222";
  { auto writer_guard = std::move(guard); }
  // The block above moved the first guard into a local and so released it; the locks taken below
  // would otherwise find the storage busy.
  record(id);
  // The writer registered it; forget that to see adoption.
  auto b2 = budget();
  {
    auto g = *b2.lock();
    const_cast<std::map<std::string, Metadata>&>(g.records()).erase(id);
    ASSERT_TRUE(g.save());
  }
  // A new lock reads the saved file, which shows that the erased entry is gone from disk and not
  // only from memory.
  auto g = *b2.lock();
  EXPECT_FALSE(g.records().contains(id));
  // hold adopts a file that has no entry: created_ms then comes from the wall time of the first
  // event, and the session from the recording.
  ASSERT_TRUE(g.hold(id, true));
  EXPECT_TRUE(g.records().at(id).hold);
  EXPECT_EQ(g.records().at(id).created_ms, kCreated);
  EXPECT_EQ(g.records().at(id).session_id, capture_test::kSession);
  EXPECT_EQ(g.adopt("not-a-uuid").error(), "Recording identity invalid.");
  // A valid id with neither an entry nor a file leaves nothing to adopt from.
  EXPECT_EQ(g.hold("33333333-3333-4333-8333-333333333333", true).error(),
            "Recording file unavailable.");

  // A deletion mark with the file still there is withdrawn by a hold; with the file gone the
  // hold is refused.
  auto& records = const_cast<std::map<std::string, Metadata>&>(g.records());
  records.at(id).deleted_ms = 99;
  // Clearing a hold withdraws the mark as well, so it is the presence of the file that counts, not
  // the value passed.
  ASSERT_TRUE(g.hold(id, false));
  EXPECT_FALSE(g.records().at(id).deleted_ms);
  records.at(id).deleted_ms = 99;
  ::unlink((root() + "/" + id + ".orec").c_str());
  EXPECT_EQ(g.hold(id, true).error(), "Recording has already been deleted.");
  // The file is named for 4444… but was written for 5555…, and its contents decide.
  EXPECT_EQ(g.verified_metadata(other).error(), "Recording scope mismatch.");
}

// ---- Status --------------------------------------------------------------------------------

TEST_F(Storage, StatusReportAndDefaults) {
  auto b = budget();
  {
    auto guard = *b.lock();
    auto report = *guard.status();
    // The exact text also pins the order of the keys, which differs at the end from that of
    // default_report below.
    EXPECT_EQ(
        report.dump(),
        R"({"policy":{"raw_retention_days":30,"metadata_retention_days":365,"workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824},)"
        R"("used_bytes":0,"file_count":0,"metadata":{},"recordings":[],"cleanup":"explicit","metadata_limit":1024})");
    // Locking and reporting on a fresh folder write nothing; the file appears with the first
    // commit.
    EXPECT_FALSE(exists_no_follow(root() + "/storage.ometa"));
  }
  EXPECT_EQ(
      default_report(true).dump(),
      R"({"policy":{"raw_retention_days":30,"metadata_retention_days":365,"workspace_quota_bytes":4294967296,"recording_quota_bytes":1073741824},)"
      R"("used_bytes":0,"file_count":0,"metadata":{},"recordings":[],"metadata_limit":1024,"cleanup":"explicit","local_offline":true})");

  // Complete, incomplete and truncated recordings are told apart.
  const std::string complete = "11111111-1111-4111-8111-111111111111";
  const std::string incomplete = "22222222-2222-4222-8222-222222222222";
  const std::string truncated = "33333333-3333-4333-8333-333333333333";
  record(complete);
  auto events = capture_test::sample_events();
  // The last event is the end record; without it the recording counts as incomplete though its
  // frames are whole.
  events.pop_back();
  record(incomplete, events);
  const std::string cut = record(truncated);
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(read_file(cut).size() - 3)), 0);
  // Counted among the files, hence 4, but without a UUID name it gets neither a report row nor a
  // metadata entry, hence 3 below.
  put_file(root() + "/not-a-uuid.orec", "xyz");

  auto guard = *b.lock();
  auto report = *guard.status();
  EXPECT_EQ(report["file_count"], 4);
  std::map<std::string, std::string> conditions;
  for (const auto& r : report["recordings"]) {
    EXPECT_EQ(r.size(), 5u);
    EXPECT_EQ(r["created_ms"], kCreated);
    EXPECT_EQ(r["hold"], false);
    conditions[r["recording_id"]] = r["condition"];
  }
  EXPECT_EQ(conditions,
            (std::map<std::string, std::string>{
                {complete, "complete"}, {incomplete, "incomplete"}, {truncated, "truncated"}}));
  EXPECT_EQ(report["metadata"].size(), 3u);
}

TEST_F(Storage, LayoutConditions) {
  const std::string path = record("11111111-1111-4111-8111-111111111111");
  const std::string file = read_file(path);
  const auto l = capture_test::layout_of(file);
  struct Case {
    const char* name;
    std::string content;
    Condition condition;
  };
  // After the 8-byte magic come frames led by a 4-byte big-endian length. Ending between frames is
  // incomplete, ending inside one is truncated, and bytes that break the format are unreadable.
  // The last row replaces the end frame with the length 12 and the 12 bytes of {"header":1}; the
  // count of 16 keeps the NUL bytes in the string. inspect_condition gets only a path, so this
  // judges layout and not authenticity.
  const std::vector<Case> cases = {
      {"complete", file, Condition::complete},
      {"without its end", file.substr(0, l.events.back().at), Condition::incomplete},
      {"key frame only", file.substr(0, l.key.end()), Condition::incomplete},
      {"cut in the last frame", file.substr(0, file.size() - 1), Condition::truncated},
      {"cut in a length", file.substr(0, l.events.back().at + 2), Condition::truncated},
      {"cut in the key frame", file.substr(0, 20), Condition::truncated},
      {"magic only", file.substr(0, 8), Condition::truncated},
      {"another magic", "OXEXP001" + file.substr(8), Condition::unreadable},
      {"a zero length", file + std::string(4, '\0'), Condition::unreadable},
      {"last frame not a record",
       file.substr(0, l.events.back().at) + std::string("\0\0\0\x0c{\"header\":1}", 16),
       Condition::unreadable},
  };
  for (const auto& c : cases) {
    put_file(dir_ / "case.orec", c.content);
    EXPECT_EQ(name(inspect_condition(dir_ / "case.orec")), name(c.condition)) << c.name;
  }
}

TEST_F(Storage, FolderPresenceForTheReadReport) {
  EXPECT_EQ(*recording_folder_exists(root()), true);
  EXPECT_EQ(*recording_folder_exists(dir_ / "never-recorded"), false);
  put_file(dir_ / "file", "x");
  // Anything but absence is an error, never an empty report.
  EXPECT_EQ(recording_folder_exists(dir_ / "file/below").error(), "Recording storage unavailable.");
  // Root passes permission checks, so mode 0 would block nothing. The mode is restored afterwards,
  // or the temporary folder could not be cleaned up.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0), 0);
    EXPECT_EQ(recording_folder_exists(root()).error(), "Recording storage unavailable.");
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0700), 0);
  }
}

// ---- Cleanup -------------------------------------------------------------------------------

class Cleanup : public Storage {
 protected:
  Json run(std::uint64_t now) {
    auto b = budget();
    auto guard = b.lock();
    EXPECT_TRUE(guard) << guard.error();
    // cleanup compares generation_ with the expected value 1 passed here and fails when they
    // differ.
    auto r = guard->cleanup(now, generation_, 1);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  void set_policy(StoragePolicy p) { ASSERT_TRUE((*budget().lock()).set_policy(p)); }
  // Returned by value because the guard that owns the map ends with this statement, and a
  // reference would dangle.
  std::map<std::string, Metadata> records() { return (*budget().lock()).records(); }
  bool present(std::string_view id) {
    return exists_no_follow(root() + "/" + std::string(id) + ".orec");
  }

  std::atomic<std::uint64_t> generation_{1};
  const std::string a_ = "11111111-1111-4111-8111-111111111111";
  const std::string b_ = "22222222-2222-4222-8222-222222222222";
};

TEST_F(Cleanup, RawRetentionBoundaryAndHolds) {
  set_policy({.raw_retention_days = 1, .metadata_retention_days = 365});
  record(a_);
  record(b_);
  ASSERT_TRUE((*budget().lock()).hold(b_, true));

  // One millisecond short of a day, so nothing is due yet. At exactly 86,400,000 ms the recording
  // is due, so the boundary itself counts as expired.
  EXPECT_EQ(run(kCreated + 86'399'999).dump(), R"({"removed":0,"preserved":2})");
  EXPECT_TRUE(present(a_));
  const std::uint64_t now = kCreated + 86'400'000;
  EXPECT_EQ(run(now).dump(), R"({"removed":1,"preserved":1})");
  EXPECT_FALSE(present(a_));
  // The mark is the time passed in, not the system clock, and the entry outlives its file.
  EXPECT_EQ(records().at(a_).deleted_ms, now);
  EXPECT_TRUE(present(b_));

  ASSERT_TRUE((*budget().lock()).hold(b_, false));
  // a_ has an entry but no file by now and is counted neither as removed nor as preserved.
  EXPECT_EQ(run(now).dump(), R"({"removed":1,"preserved":0})");
  EXPECT_FALSE(present(b_));
}

TEST_F(Cleanup, OnlyCompleteAuthenticRecordingsOfThisScopeAreDeleted) {
  set_policy({.raw_retention_days = 1, .metadata_retention_days = 365});
  auto events = capture_test::sample_events();
  events.pop_back();
  record(a_, events);  // incomplete
  const std::string cut = record(b_);
  ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(read_file(cut).size() - 1)), 0);
  // Another scope's recording copied in under its own id, and one renamed to another id.
  TempDir other_dir;
  auto other = binding("33333333-3333-4333-8333-333333333333");
  // Another workspace gives another scope. The key is the same, so it is the scope that keeps this
  // file from being deleted.
  other.workspace_id = "workspace-2";
  std::filesystem::copy_file(
      capture_test::write_recording(other_dir.path(), other, key_, capture_test::sample_events()),
      root() + "/" + other.recording_id + ".orec");
  // The original 4444… stays intact and expired, which makes it the one file that can go; its copy
  // does not match the name 5555….
  std::filesystem::copy_file(record("44444444-4444-4444-8444-444444444444"),
                             root() + "/55555555-5555-4555-8555-555555555555.orec");
  put_file(root() + "/not-a-uuid.orec", "x");
  // created_ms in the future.
  record("66666666-6666-4666-8666-666666666666");

  const std::uint64_t now = kCreated + 10 * 86'400'000ULL;
  {
    auto b = budget();
    auto g = *b.lock();
    // One millisecond in the future. In unsigned arithmetic now minus created_ms would wrap to a
    // huge age, so such an entry must not be taken for expired.
    const_cast<std::map<std::string, Metadata>&>(g.records())
        .at("66666666-6666-4666-8666-666666666666")
        .created_ms = now + 1;
    ASSERT_TRUE(g.save());
  }
  auto result = run(now);
  // Seven .orec files are in the folder, and those kept count as preserved whatever the reason,
  // the one without a UUID name included.
  EXPECT_EQ(result.dump(), R"({"removed":1,"preserved":6})");  // only 4444… goes
  for (std::string id :
       {a_, b_, other.recording_id, std::string("55555555-5555-4555-8555-555555555555"),
        std::string("66666666-6666-4666-8666-666666666666")})
    EXPECT_TRUE(present(id)) << id;
  EXPECT_TRUE(exists_no_follow(root() + "/not-a-uuid.orec"));
  EXPECT_FALSE(records().contains("not-a-uuid"));
  EXPECT_FALSE(present("44444444-4444-4444-8444-444444444444"));
}

TEST_F(Cleanup, MetadataRetention) {
  set_policy({.raw_retention_days = 1, .metadata_retention_days = 365});
  record(a_);
  const std::uint64_t deleted_at = kCreated + 86'400'000;
  EXPECT_EQ(run(deleted_at)["removed"], 1);
  // A held entry whose file vanished and an entry whose file vanished without cleanup.
  record(b_);
  ::unlink((root() + "/" + b_ + ".orec").c_str());
  const std::string held = "33333333-3333-4333-8333-333333333333";
  record(held);
  ASSERT_TRUE((*budget().lock()).hold(held, true));
  ::unlink((root() + "/" + held + ".orec").c_str());

  const std::uint64_t day = 86'400'000;
  // The entry of a_ is still there 364 days after its deletion and goes at exactly 365. b_ has no
  // deletion mark, so its age counts from created_ms, which lies a day earlier.
  run(deleted_at + 364 * day);
  EXPECT_TRUE(records().contains(a_));
  run(deleted_at + 365 * day);
  EXPECT_FALSE(records().contains(a_));
  EXPECT_FALSE(records().contains(b_));  // created_ms is older still
  EXPECT_TRUE(records().contains(held));
  // A hold does not run out: the entry stays even at an age equal to the longest retention the
  // policy allows.
  run(deleted_at + 36'500 * day);
  EXPECT_TRUE(records().contains(held));
}

TEST_F(Cleanup, NothingToCleanStillCommits) {
  // remove does not mind a missing file, so the run starts without metadata either way, and
  // cleanup must write it even with nothing to do.
  std::filesystem::remove(root() + "/storage.ometa");
  EXPECT_EQ(run(kCreated).dump(), R"({"removed":0,"preserved":0})");
  EXPECT_TRUE(exists_no_follow(root() + "/storage.ometa"));
}

TEST_F(Cleanup, AnAccountChangeStopsTheRun) {
  set_policy({.raw_retention_days = 1});
  record(a_);
  record(b_);
  auto b = budget();
  auto guard = *b.lock();
  // Both recordings are two days old and due, so it is the changed generation that keeps them. The
  // run stops before a_ is even marked.
  generation_ = 2;
  EXPECT_EQ(guard.cleanup(kCreated + 2 * 86'400'000ULL, generation_, 1).error(),
            "Terminal account session changed during cleanup.");
  EXPECT_TRUE(present(a_));
  EXPECT_TRUE(present(b_));
  EXPECT_FALSE(guard.records().at(a_).deleted_ms);
}

TEST_F(Cleanup, AFailedDeletionLeavesTheMarkAndTheNextRunFinishesIt) {
  set_policy({.raw_retention_days = 1});
  record(a_);
  const std::uint64_t now = kCreated + 2 * 86'400'000ULL;
  core::FaultyFileLayer layer;
  layer.fail(core::FileCall::unlink, 0, EACCES);
  auto b = budget();
  b.use_file_layer(layer);
  {
    auto guard = *b.lock();
    EXPECT_EQ(guard.cleanup(now, generation_, 1).error(),
              "Expired recording deletion failed; metadata retained.");
  }
  // Marked and committed before the deletion was tried; the file is still there.
  EXPECT_EQ(records().at(a_).deleted_ms, now);
  EXPECT_TRUE(present(a_));
  // The mark left by the failed run does not keep the file from being picked up again, and the new
  // time replaces the old one.
  EXPECT_EQ(run(now + 5)["removed"], 1);
  EXPECT_EQ(records().at(a_).deleted_ms, now + 5);

  // A crash right after the mark was committed: a hold withdraws the mark.
  record(b_);
  core::FaultyFileLayer crash;
  auto c = budget();
  c.use_file_layer(crash);
  crash.crash_after(5);  // the mark's commit: create, write, sync, rename, folder sync
  {
    auto guard = *c.lock();
    // The five calls of the commit go through and the deletion after them does not, which leaves a
    // committed mark beside an existing file.
    EXPECT_FALSE(guard.cleanup(now, generation_, 1));
  }
  EXPECT_TRUE(records().at(b_).deleted_ms);
  EXPECT_TRUE(present(b_));
  ASSERT_TRUE((*budget().lock()).hold(b_, true));
  EXPECT_FALSE(records().at(b_).deleted_ms);
}

}  // namespace
