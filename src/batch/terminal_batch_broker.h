// The native side of a running batch: the application-wide batch `Broker` (registered by the
// shell at start-up, closed at exit), the `Job` one run of one batch holds in it, the `RunGuard`
// that ends a run whatever way it leaves, the `Launch` through which the command broker records
// each step of a target, and the pieces every batch command shares.
//
// Lock order: the broker's cancellations before its jobs; a job's journal before its children;
// the broker's jobs before a job's children. No broker mutex is taken while a journal mutex is
// held. The stop, finished and closing flags are only ever set.
//
//   auto key = QS_TRY(terminal_batch_broker::job_key(origin, scope, actor, selection));
//   auto job = QS_TRY(broker.reserve(key, std::move(journal)));
//   terminal_batch_broker::RunGuard guard(job);           // closes the run in every case
//   QS_TRY(job->observe(now, allowed));
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "batch/terminal_batch_controller.h"
#include "commands/terminal_batch_hooks.h"
#include "commands/terminal_command_process.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sync.h"
#include "identity/terminal_identity.h"

namespace terminal_batch_broker {

namespace controller = terminal_batch_controller;
namespace batch = orvex_terminal_policy::batch;
using Value = core::json::Value;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::size_t kMaxJobs = 16;
inline constexpr std::size_t kMaxCancellations = 256;

namespace sentence {
inline constexpr std::string_view kBrokerUnavailable = "Batch broker unavailable.";
inline constexpr std::string_view kRegistryUnavailable = "Batch cancellation registry unavailable.";
inline constexpr std::string_view kRegistryFull = "Batch cancellation registry at capacity.";
inline constexpr std::string_view kTaken = "Batch already has a native job or the app is closing.";
inline constexpr std::string_view kBrokerFull = "Batch broker at capacity.";
inline constexpr std::string_view kChildrenUnavailable = "Batch child registry unavailable.";
inline constexpr std::string_view kLaunchRefused = "Batch launch was cancelled or repeated.";
inline constexpr std::string_view kObservationUnavailable =
    "Native batch observation is unavailable. No replay is permitted.";
inline constexpr std::string_view kTargetUnavailable = "Batch target unavailable.";
inline constexpr std::string_view kNotCurrent =
    "Batch paused, stopped, expired or no longer current.";
inline constexpr std::string_view kJournalsDiffer =
    "Individual and batch dispatch journals differ. No process was launched.";
inline constexpr std::string_view kIdentityChanged = "Batch identity changed.";
}  // namespace sentence

// ---- Arguments and result ------------------------------------------------------------------

// The `selection` argument of the batch commands.
struct Selection {
  std::string device_id;
  std::string batch_id;
  std::string review_digest;

  // Object of exactly these three strings, or an array of three strings in this order.
  [[nodiscard]] static core::Result<Selection> read(const Value& value);
};

enum class Control { pause, resume, cancel };
// "pause", "resume" or "cancel", or an object of that single key with a null value.
[[nodiscard]] core::Result<Control> read_control(const Value& value);

// The window must be "main" and the selection well formed; returns the scope's service path.
[[nodiscard]] core::Result<std::string> main(std::string_view window_label,
                                             const terminal_identity::Scope& scope,
                                             const Selection& selection);

[[nodiscard]] core::Result<std::string> job_key(std::string_view origin,
                                                const terminal_identity::Scope& scope,
                                                std::string_view actor,
                                                const Selection& selection);
// app_data / "batch-journals-v1" / scope digest / batch id. Nothing is created.
[[nodiscard]] core::Result<std::string> journal_path(std::string_view app_data,
                                                     std::string_view origin,
                                                     const terminal_identity::Scope& scope,
                                                     std::string_view actor,
                                                     const Selection& selection);
// Makes the two folders above the batch folder private (creating them), then opens the journal.
[[nodiscard]] core::Result<controller::Journal> open_journal(const std::string& path,
                                                             const controller::Binding& binding,
                                                             std::uint64_t now);

// The view every batch command returns, as compact JSON text.
[[nodiscard]] std::string view(const controller::Journal& journal);

// ---- Job -----------------------------------------------------------------------------------

using JournalCell = core::Mutex<std::optional<controller::Journal>>;

// The journal mutex held, or the observation sentence when it is broken.
[[nodiscard]] core::Result<JournalCell::Guard> locked(JournalCell& journal);

// How a target's process ended, as the runner reports it.
struct TargetRun {
  batch::Outcome outcome = batch::Outcome::unknown;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
};

class Launch;

class Job : public std::enable_shared_from_this<Job> {
 public:
  explicit Job(controller::Journal journal)
      : journal_(std::make_shared<JournalCell>(std::move(journal))) {}

  void stop_children();
  // Ticks the journal; when the run must cancel, or the job is stopping, cancels a batch that
  // can still go on and raises every registered cancel flag.
  [[nodiscard]] core::Status observe(std::uint64_t now, bool allowed);
  [[nodiscard]] core::Result<std::unique_ptr<Launch>> register_launch(std::size_t index,
                                                                      CancelFlag cancel,
                                                                      std::uint64_t now);
  void unregister(std::size_t index);
  void failed_authorization(std::size_t index, std::uint64_t now);
  void finish(std::size_t index, const std::string& grant_id, const std::optional<TargetRun>& run,
              std::uint64_t now);

  void set_stop() { stop_.store(true); }
  bool stopping() const { return stop_.load(); }
  bool finished() const { return finished_.load(); }
  void set_finished() { finished_.store(true); }
  const std::shared_ptr<JournalCell>& journal() const { return journal_; }

  // Test seams: a holder of the journal or children mutex fails while holding it.
  void poison_journal_for_testing();
  void poison_children_for_testing();

 private:
  std::shared_ptr<JournalCell> journal_;
  core::Mutex<std::map<std::size_t, CancelFlag>> children_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
};

// One launched target: records each of its steps in the batch journal.
class Launch final : public terminal_command_broker::BatchHooks {
 public:
  Launch(std::shared_ptr<JournalCell> journal, std::size_t index)
      : journal_(std::move(journal)), index_(index) {}

  core::Status authorizing(std::uint64_t now) override;
  core::Result<orvex_terminal_policy::grants::BatchReference> reference() override;
  core::Status begin_grant(std::string_view request_id, std::string_view request_digest,
                           std::uint64_t now) override;
  core::Status claim(const orvex_terminal_policy::grants::VerifiedGrant& grant,
                     std::uint64_t now) override;
  core::Status consumed(const orvex_terminal_policy::grants::VerifiedConsumption& consumption,
                        std::uint64_t now) override;
  core::Result<std::unique_ptr<terminal_command_broker::BatchBoundaryHold>> boundary(
      const terminal_command_journal::Binding& binding,
      std::optional<std::string_view> consumption_id, std::uint64_t now) override;

  std::size_t index() const { return index_; }

 private:
  std::shared_ptr<JournalCell> journal_;
  std::size_t index_;
};

// Ends a run whatever way it leaves: stops the job, records a batch that could still go on as
// uncertain, marks the job finished.
class RunGuard {
 public:
  explicit RunGuard(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() noexcept;

 private:
  std::shared_ptr<Job> job_;
};

// ---- Broker --------------------------------------------------------------------------------

class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  [[nodiscard]] core::Result<std::shared_ptr<Job>> get(const std::string& key);
  // Records the key as cancelled (so it can never be reserved again here), then gets its job.
  [[nodiscard]] core::Result<std::shared_ptr<Job>> block(const std::string& key);
  [[nodiscard]] core::Result<std::shared_ptr<Job>> reserve(const std::string& key,
                                                           controller::Journal journal);
  void close_all();

  bool closing() const { return closing_.load(); }
  void poison_jobs_for_testing();

 private:
  core::Mutex<std::set<std::string>> cancellations_;
  core::Mutex<std::map<std::string, std::shared_ptr<Job>>> jobs_;
  std::atomic<bool> closing_{false};
};

// Stops a running batch for `terminal_batch_control`: blocks the key and cancels its job. A full
// cancellation registry never keeps a batch that has a job from being stopped.
[[nodiscard]] core::Result<std::shared_ptr<Job>> job_to_cancel(Broker& broker,
                                                               const std::string& key);

}  // namespace terminal_batch_broker
