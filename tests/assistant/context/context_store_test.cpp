// The saved-context store on real files: sealing and its binding, the limits, the lock, the
// still-current checks and a crash at every step of a save.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "assistant/context/context_fixture.h"
#include "assistant/context/context_store.h"
#include "core/file_layer.h"
#include "support/temp_dir.h"
#include "terminal/capture/capture_keys.h"

namespace terminal {
namespace {

using namespace context_fixture;
using test_support::TempDir;

const core::SecretBytes kKey = core::SecretBytes(32, 0x42);

bool capture_keys_ensure(const std::string& folder) {
  return capture_keys::ensure_private_directory(folder).has_value();
}

struct Store {
  TempDir dir;
  std::string folder = dir / "contexts/account";

  core::Status save(const ContextPreview& p, const Binding& b = binding(),
                    context::StillCurrent current = [] { return true; },
                    core::FileLayer& layer = core::posix_file_layer()) {
    return context::save_checked(folder, b, kKey, p, current, layer);
  }
  core::Result<ContextPreview> load(std::string_view id, const Binding& b = binding(),
                                    const core::SecretBytes& key = kKey) {
    return context::load(folder, b, key, id);
  }
  std::string path(std::string_view id) const { return folder + "/" + std::string(id) + ".octx"; }
};

std::string error_of(const core::Status& s) { return s ? "ok" : s.error(); }
template <class T>
std::string error_of(const core::Result<T>& r) {
  return r ? "ok" : r.error();
}

TEST(ContextStore, SaveLoadAndTheBinding) {
  Store store;
  const ContextPreview p = basic_preview();
  ASSERT_EQ(error_of(store.save(p)), "ok");
  EXPECT_EQ(test_support::mode_of(store.path(p.context_id)), 0600u);
  EXPECT_EQ(test_support::mode_of(store.folder), 0700u);
  const std::string first = test_support::read_file(store.path(p.context_id));
  EXPECT_TRUE(first.starts_with("OXCTX001"));
  EXPECT_EQ(first.size(), 36 + encode(p)->size());
  // Saving again writes nothing: the nonce and every byte stay.
  ASSERT_EQ(error_of(store.save(p)), "ok");
  EXPECT_EQ(test_support::read_file(store.path(p.context_id)), first);
  EXPECT_EQ(store.load(p.context_id).value(), p);
  // Another session of the same binding opens it; any other scope or key does not.
  Binding other_session = binding();
  other_session.session_id = "6c1e2d43-9f8e-4e8b-8b64-7d3c2f1e5e22";
  other_session.generation = 9;
  EXPECT_EQ(store.load(p.context_id, other_session).value(), p);
  const std::string locked = "Saved context locked or integrity check failed.";
  for (auto change : {&Binding::origin, &Binding::owner_id, &Binding::tenant_id,
                      &Binding::workspace_id, &Binding::device_id}) {
    Binding b = binding();
    b.*change += "x";
    EXPECT_EQ(error_of(store.load(p.context_id, b)), locked);
  }
  EXPECT_EQ(error_of(store.load(p.context_id, binding(), core::SecretBytes(32, 0x43))), locked);
  // The associated data and the key label.
  EXPECT_EQ(context::aad(binding(), "id").value(),
            R"(["orvex-context-local-1","https://service.example","owner-1","tenant-1",)"
            R"("workspace-1","device-1","id"])");
  EXPECT_EQ(context::kContextKeyLabel.size(), 25u);
  // A file copied under another id does not open either (the id is bound too).
  const ContextPreview q = preview(4, {recording_item(2, 2)});
  std::filesystem::copy_file(store.path(p.context_id), store.path(q.context_id));
  EXPECT_EQ(error_of(store.load(q.context_id)), locked);
}

TEST(ContextStore, DamagedFilesAndIds) {
  Store store;
  const ContextPreview p = basic_preview();
  ASSERT_EQ(error_of(store.save(p)), "ok");
  const std::string good = test_support::read_file(store.path(p.context_id));
  std::string upper = p.context_id;
  upper[0] = 'A';
  EXPECT_EQ(error_of(store.load(upper)), "Context identity invalid.");
  EXPECT_EQ(error_of(store.load(std::string(64, 'e'))), "Saved context unavailable.");
  auto with = [&](std::string bytes) {
    ::chmod(store.path(p.context_id).c_str(), 0600);
    test_support::write_file(store.path(p.context_id), bytes);
    return error_of(store.load(p.context_id));
  };
  EXPECT_EQ(with(good.substr(0, 35)), "Saved context file invalid.");
  std::string magic = good;
  magic[3] = 'Y';
  EXPECT_EQ(with(magic), "Saved context format invalid.");
  for (std::size_t at : {std::size_t{8}, std::size_t{19}, std::size_t{20}, good.size() / 2,
                         good.size() - 1}) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
    EXPECT_EQ(with(flipped), "Saved context locked or integrity check failed.") << at;
  }
  EXPECT_EQ(with(good), "ok");
}

TEST(ContextStore, FileAndByteLimits) {
  const ContextPreview p = basic_preview();
  const std::size_t size = 36 + encode(p)->size();
  auto filled = [&](int files, std::uint64_t bytes_each) {
    auto store = std::make_unique<Store>();
    EXPECT_TRUE(capture_keys_ensure(store->folder));
    for (int i = 0; i < files; ++i) {
      std::string name = store->folder + "/" + std::to_string(i) + ".octx";
      test_support::write_file(name, std::string(bytes_each, 'x'));
    }
    // Names the scans ignore.
    test_support::write_file(store->folder + "/notes.txt", std::string(1 << 20, 'n'));
    test_support::write_file(store->folder + "/" + p.context_id + ".octx.partial", "torn");
    return error_of(store->save(p));
  };
  const std::string full = "Context store is full; no saved evidence was deleted.";
  EXPECT_EQ(filled(63, 1), "ok");
  EXPECT_EQ(filled(64, 1), full);
  EXPECT_EQ(filled(8, (16'777'216 - size) / 8), "ok");
  EXPECT_EQ(filled(8, (16'777'216 - size) / 8 + 1), full);

  // A sealed name that is a link or a folder stops every save.
  for (bool link : {true, false}) {
    Store store;
    ASSERT_TRUE(capture_keys_ensure(store.folder));
    const std::string odd = store.folder + "/" + std::string(64, '0') + ".octx";
    if (link) {
      ASSERT_EQ(::symlink("/etc/hostname", odd.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
    }
    EXPECT_EQ(error_of(store.save(p)), "Context store file invalid.");
  }
}

TEST(ContextStore, LockBusyReleasedAndAccountChange) {
  Store store;
  const ContextPreview p = basic_preview();
  ASSERT_TRUE(capture_keys_ensure(store.folder));
  const std::string lock_path = store.folder + "/contexts.lock";
  core::UniqueFd other(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(other.get(), 0);
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  EXPECT_EQ(error_of(store.save(p)),
            "Context store is busy; retry after the current operation finishes.");
  EXPECT_FALSE(std::filesystem::exists(store.path(p.context_id)));

  // The account changes while the save waits for the lock.
  std::atomic<int> checks{0};
  EXPECT_EQ(error_of(store.save(p, binding(), [&] { return ++checks < 5; })),
            "Context account session changed.");
  EXPECT_EQ(checks.load(), 5);

  // Released in time: the save proceeds.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::flock(other.get(), LOCK_UN);
  });
  EXPECT_EQ(error_of(store.save(p)), "ok");
  release.join();

  // A change seen just before the file is made leaves no file behind: start, lock loop, then the
  // check before creation.
  const ContextPreview q = preview(4, {recording_item(2, 2)});
  checks = 0;
  EXPECT_EQ(error_of(store.save(q, binding(), [&] { return ++checks < 3; })),
            "Context account session changed.");
  EXPECT_EQ(checks.load(), 3);
  EXPECT_FALSE(std::filesystem::exists(store.path(q.context_id)));
  EXPECT_EQ(error_of(store.save(q, binding(), [] { return false; })),
            "Context account session changed.");

  // The lock path must be a regular file.
  Store odd;
  ASSERT_TRUE(capture_keys_ensure(odd.folder));
  ASSERT_EQ(::mkdir((odd.folder + "/contexts.lock").c_str(), 0700), 0);
  EXPECT_NE(error_of(odd.save(p)), "ok");
}

TEST(ContextStore, CrashAtEveryStepLeavesTheIdSavable) {
  const ContextPreview p = basic_preview();
  int completed_at = -1;
  for (int step = 0; step < 12 && completed_at < 0; ++step) {
    for (bool tear : {false, true}) {
      Store store;
      core::FaultyFileLayer layer;
      if (tear) {
        layer.tear_write_at(step, 5);
      } else {
        layer.crash_after(step);
      }
      auto first = store.save(p, binding(), [] { return true; }, layer);
      if (first && !layer.crashed()) {
        completed_at = step;
        break;
      }
      // Whatever the crash left, the sealed name either is absent or holds the whole file.
      if (std::filesystem::exists(store.path(p.context_id))) {
        EXPECT_EQ(store.load(p.context_id).value(), p) << "step " << step;
      }
      // The id saves and loads afterwards, and the scans were never confused.
      EXPECT_EQ(error_of(store.save(p)), "ok") << "step " << step << " tear " << tear;
      EXPECT_EQ(store.load(p.context_id).value(), p);
    }
  }
  EXPECT_GT(completed_at, 4) << "the save has create, writes, sync, link, sync and unlink steps";
}

}  // namespace
}  // namespace terminal
