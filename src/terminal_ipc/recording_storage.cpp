/*
 * Reports and changes the storage state of one workspace's recordings. The command picks the read
 * or the change check by request kind, then moves a job to a blocking worker and waits for it. The
 * worker loads the key, opens the workspace budget, takes its lock, applies the change if there is
 * one and reads the status before the lock is released. The account generation is compared at the
 * start, again once the lock is held, and before the report is returned.
 */
#include "terminal_ipc/recording_storage.h"

#include <time.h>

#include <memory>
#include <utility>

#include "terminal/capture/capture_keys.h"

namespace terminal::ipc {

using namespace recording_sentences;
namespace {

using capture_storage::WorkspaceBudget;
using Kind = StorageRequest::Kind;

// `generation` is the live account counter, while `binding.generation` is the value that came with
// the authority; same_account compares the two.
struct StorageJob {
  terminal::Binding binding;
  std::filesystem::path data_folder;
  std::string app_id;
  AccountGeneration generation;
  StorageRequest request;
  bool offline = false;
  platform::CredentialStore* store = nullptr;
};

core::Result<Json> storage_worker(const StorageJob& job) {
  const auto changed = [] { return core::fail(std::string(kAccountChanged)); };
  if (!same_account(job.generation, job.binding)) return changed();
  const std::string account = QS_TRY(capture_keys::account(job.binding));
  const std::string folder = recordings_folder(job.data_folder, account);
  if (job.request.kind == Kind::read) {
    // Nothing recorded yet: the defaults, and nothing is created. A folder that is there but
    // cannot be looked at is an error, never an empty storage.
    if (!QS_TRY(capture_storage::recording_folder_exists(folder)))
      return capture_storage::default_report(job.offline);
  }
  // A policy can be set before anything was recorded, so it alone may create the key. The other
  // kinds need one that exists.
  const auto create =
      job.request.kind == Kind::policy ? capture_keys::Create::yes : capture_keys::Create::no;
  core::SecretBytes key = QS_TRY(capture_keys::load_workspace_key(
      job.app_id, job.binding, key_folder(job.data_folder), create, *job.store));
  auto budget = WorkspaceBudget::for_scope(folder, key, account);
  // Wiped before the result is tested, so a failed budget leaves no key in this buffer either.
  core::secure_zero(key.data(), key.size());
  if (!budget) return core::fail(std::move(budget).error());
  auto guard = QS_TRY(budget->lock());
  // Waiting for the lock can take time, so the account is compared again before anything is
  // changed.
  if (!same_account(job.generation, job.binding)) return changed();

  std::optional<Json> outcome;
  switch (job.request.kind) {
    case Kind::read:
      break;
    case Kind::policy:
      QS_TRY(guard.set_policy(job.request.policy));
      break;
    case Kind::hold:
      QS_TRY(guard.hold(job.request.recording_id, job.request.held));
      break;
    case Kind::cleanup: {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const std::uint64_t now_ms = QS_TRY(recording_clock_ms(now.tv_sec, now.tv_nsec));
      // Dereferencing `generation` is valid here because same_account returns false for a null
      // one, and the worker has then already returned.
      outcome = QS_TRY(guard.cleanup(now_ms, *job.generation, job.binding.generation));
      break;
    }
  }
  Json report = QS_TRY(guard.status());
  // A change made above stays committed; only its answer is withheld.
  if (!same_account(job.generation, job.binding)) return changed();
  report["local_offline"] = job.offline;
  if (outcome) report["outcome"] = std::move(*outcome);
  return report;
}

}  // namespace

// Drops the part below a millisecond: 1700000000 s and 250999999 ns give 1700000000250.
core::Result<std::uint64_t> recording_clock_ms(std::int64_t seconds, std::int64_t nanoseconds) {
  // Must come before the casts, which would turn a negative value into a huge unsigned one.
  if (seconds < 0 || nanoseconds < 0) return core::fail("Recording clock unavailable.");
  std::uint64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(seconds), std::uint64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::uint64_t>(nanoseconds) / 1'000'000, &ms))
    return core::fail("Recording clock invalid.");
  return ms;
}

core::Result<Json> terminal_recording_storage(const RecordingEnv& env,
                                              std::string_view window_label,
                                              const AuthorityCheck& read_authority,
                                              const AuthorityCheck& change_authority,
                                              StorageRequest request) {
  if (window_label != "main") return core::fail(std::string(kMainWindowOnly));
  StorageJob job;
  if (request.kind == Kind::read) {
    const Authorised authority = QS_TRY(read_authority());
    job.binding = authority.binding;
    job.offline = authority.flag;
  } else {
    const Authorised authority = QS_TRY(change_authority());
    // For a change the flag means a writable role. `job.offline` is left false, so a change
    // reports "local_offline" as false.
    if (!authority.flag) return core::fail("Workspace is read-only for recording storage changes.");
    job.binding = authority.binding;
  }
  job.generation = env.generation;
  job.app_id = env.app.application_identifier();
  job.request = std::move(request);
  job.store = &env.credentials();
  job.data_folder = QS_TRY(recording_data_folder(env.app));
  auto worker = env.app.runtime().spawn_blocking(
      [job = std::move(job)] { return storage_worker(job); }, "Recording storage worker failed.");
  return worker.join();
}

}  // namespace terminal::ipc
