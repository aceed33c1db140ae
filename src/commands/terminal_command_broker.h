// The application-wide registry of native work that may launch a process: single reviewed
// commands, batch target launches and runbook steps. Each piece of work registers under a job
// key and holds a `Lease` while it runs; the lease's shared cancel flag is what the preparation
// and the process runner watch. The registry refuses a second registration of one key, refuses
// everything once the application is closing, and holds at most 16 live entries.
//
//   auto key = QS_TRY(terminal_command_broker::job_key(origin, scope, user_id, operation_id));
//   auto lease = QS_TRY(broker.start(std::move(key)));
//   QS_TRY(terminal_command_broker::current(lease, client, generation));  // between steps
//   // dropping the lease raises its flag and frees the key
//
// Also here: the small shared checks of the command path (canonical identifiers, the compiled
// command signing roots, the workspace scope in the policy library's form) and the `Selection`
// argument of `terminal_command_execute`.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "commands/terminal_command_process.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "policy/model.h"
#include "policy_sync/terminal_distribution.h"

namespace terminal_command_broker {

inline constexpr std::size_t kCapacity = 16;
inline constexpr std::string_view kUnavailable = "Command broker unavailable.";
inline constexpr std::string_view kBusy = "Command already in progress or broker at capacity.";
inline constexpr std::string_view kNoMatch = "No matching active command.";
inline constexpr std::string_view kNotCurrent =
    "Command cancelled or application identity changed.";
inline constexpr std::string_view kRootsUnreadable = "Command signing roots are not provisioned.";
inline constexpr std::string_view kRootsUnavailable =
    "Command signing roots are not provisioned. Dispatch is unavailable.";
inline constexpr std::string_view kInvalidSelection = "Invalid exact command selection.";

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class Broker;

// One registration. Dropping it raises its flag, then frees its key.
class Lease {
 public:
  Lease(Lease&& other) noexcept
      : key_(std::move(other.key_)),
        broker_(std::exchange(other.broker_, nullptr)),
        cancel_(std::move(other.cancel_)) {}
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  const std::string& key() const { return key_; }
  const CancelFlag& cancel() const { return cancel_; }
  const Broker& broker() const { return *broker_; }

 private:
  friend class Broker;
  Lease(std::string key, Broker& broker, CancelFlag cancel)
      : key_(std::move(key)), broker_(&broker), cancel_(std::move(cancel)) {}
  void reset();

  std::string key_;
  Broker* broker_;
  CancelFlag cancel_;
};

class Broker {
 public:
  Broker() = default;
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // "Command broker unavailable." or "Command already in progress or broker at capacity."
  // (closing, 16 live entries, or the key already registered).
  [[nodiscard]] core::Result<Lease> start(std::string key);
  // Raises the flag of the entry under `key`; the entry stays until its lease is dropped.
  [[nodiscard]] core::Status cancel(std::string_view key);
  // Refuses every later start and raises every live flag. Entries stay.
  void close_all();

  bool closing() const { return closing_.load(std::memory_order_acquire); }
  std::size_t size() const;

  // Test seam: a holder of the registry's lock fails while holding it.
  void poison_for_testing();

 private:
  friend class Lease;
  void release(const std::string& key);

  mutable core::Mutex<std::unordered_map<std::string, CancelFlag>> jobs_;
  std::atomic<bool> closing_{false};
};

// The canonical digest of [origin without trailing "/", scope, identity, operation], or
// "Invalid command scope.".
[[nodiscard]] core::Result<std::string> job_key(std::string_view origin,
                                                const terminal_identity::Scope& scope,
                                                std::string_view identity,
                                                std::string_view operation);

// The work may go on only while the broker is open, the lease's flag is down and the account
// generation is the one captured when the work began.
[[nodiscard]] core::Status current(const Lease& lease,
                                   const std::atomic<std::uint64_t>& account_generation,
                                   std::uint64_t generation);
[[nodiscard]] core::Status current(const Lease& lease, const desktop_api::DesktopApiClient& client,
                                   std::uint64_t generation);

[[nodiscard]] orvex_terminal_policy::model::Scope policy_scope(
    const terminal_identity::Scope& scope);

// True only for canonical UUID text (lowercase, hyphenated, 36 characters).
[[nodiscard]] bool uuid(std::string_view text);

// The command signing root map (key id -> public key), 1 to 32 entries.
[[nodiscard]] core::Result<std::map<std::string, std::string>> roots(std::string_view text);
[[nodiscard]] core::Result<std::map<std::string, std::string>> roots();

#ifdef QUILLSPAN_TEST_SEAMS
// Test builds only: `roots()` reads `text` while the object lives.
class ScopedCommandRoots {
 public:
  explicit ScopedCommandRoots(std::string text);
  ~ScopedCommandRoots();
  ScopedCommandRoots(const ScopedCommandRoots&) = delete;
  ScopedCommandRoots& operator=(const ScopedCommandRoots&) = delete;

 private:
  std::optional<std::string> previous_;
};
#endif

// The "selection" argument of terminal_command_execute: an object with exactly these keys or
// an array of five elements in this order.
struct Selection {
  std::string operation_id;
  std::string device_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;

  [[nodiscard]] static core::Result<Selection> read(const core::json::Value& value);
  [[nodiscard]] core::json::Value to_json() const;
  // "Invalid exact command selection." for a non-canonical id, a revision outside 1..128 or a
  // review digest that is not 64 lowercase hexadecimal digits.
  [[nodiscard]] core::Status check() const;
};

// The one answer of an executed reviewed command. Written with the keys in this order.
struct Report {
  std::uint32_t schema_version = 1;
  std::string tenant_id;
  std::string workspace_id;
  std::string operation_id;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string grant_id;
  std::optional<std::string> consumption_id;
  std::string outcome;
  std::string code;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;
  std::optional<std::string> public_output;
  bool retry_authorized = false;

  [[nodiscard]] core::json::Value body() const;
};

// With a process result its code, outcome, exit code, digest and public output; without one
// `code`, outcome "unknown" and nulls.
[[nodiscard]] Report report(const terminal_identity::Scope& scope, const Selection& selection,
                            std::string grant_id, std::optional<std::string> consumption_id,
                            const terminal_command_process::ProcessResult* result,
                            std::string_view code);

// ---- History ----------------------------------------------------------------------------------

inline constexpr std::size_t kHistoryEntryLimit = 512;
inline constexpr std::size_t kHistoryResultLimit = 128;
inline constexpr std::string_view kHistoryUnavailable = "Command history unavailable.";

// What one scan of a journal-scope folder found.
struct HistoryScan {
  std::vector<terminal_command_journal::Observation> observations;  // scan order
  bool more = false;
  std::int32_t integrity_errors = 0;
};

// The journal-scope folder under the local data folder: "command-grants-v1/journals/<digest of
// [origin without trailing "/", user, scope]>". "Invalid journal scope." without a digest.
[[nodiscard]] core::Result<std::string> journal_scope_folder(std::string_view local_data,
                                                             std::string_view origin,
                                                             std::string_view user_id,
                                                             const terminal_identity::Scope& scope);

// Blocking. At most 512 entries in file-system order; journals of this scope and requester are
// collected, any journal that cannot be observed counts as an integrity error. A folder that
// does not exist is an empty history.
[[nodiscard]] core::Result<HistoryScan> scan_history(const std::string& folder,
                                                     std::string_view user_id,
                                                     std::string_view tenant_id,
                                                     std::string_view workspace_id);

// The answer: newest first (stable), at most 128, `more` also when more matched.
[[nodiscard]] core::json::Value history_answer(const terminal_identity::Scope& scope,
                                               std::string_view user_id, HistoryScan scan);

// What the history and cancel commands use of the application.
struct CommandEnv {
  desktop_api::DesktopApiClient& client;
  std::string local_data;  // empty: unresolved
  core::Runtime& runtime;
  // The call's cancel flag: stops a service transfer at once (bodies run on the network pool).
  const core::CancelFlag* cancel = nullptr;
};

[[nodiscard]] core::Result<core::json::Value> terminal_command_history(
    const CommandEnv& env, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope);

// Raises the flag of the running execution of this user, scope and operation.
[[nodiscard]] core::Result<core::json::Value> terminal_command_cancel(
    const CommandEnv& env, Broker& broker, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, std::string_view operation_id);

// ---- Preparation and execution ------------------------------------------------------------

inline constexpr std::string_view kUncertainCode = "consumption_or_final_authority_uncertain";
inline constexpr std::string_view kWorkerStopped = "Command worker stopped; outcome is uncertain.";
// The domain line of the device proof on grant and consume requests.
inline constexpr std::string_view kRequestDomain = "llxky-rkwalj-onuxorq-spkodgm-n2";

// What preparation and execution use of the application besides their arguments. The last
// members are seams for tests; production leaves them at their defaults.
struct PrepareEnv {
  desktop_api::DesktopApiClient& client;
  core::Runtime& runtime;
  std::string app_id;      // the bundle identifier
  std::string local_data;  // the application's local data folder; empty: unresolved
  const core::CancelFlag* cancel = nullptr;
  // The command signing root map text; nullopt: the compiled-in one.
  std::optional<std::string> command_roots;
  terminal_distribution::CommitEnv policy_commit;
  platform::CredentialStore* grant_credentials = nullptr;  // nullptr: the system store
  core::FileLayer* journal_files = nullptr;               // nullptr: the real file calls
  terminal_proposal::InspectionTarget inspection;
  terminal_command_process::ExecuteOptions execute;
};

// A command ready to launch: its journal in the consumed phase, holding its lock.
struct Prepared {
  terminal_command_journal::Journal journal;
  std::string grant_id;
  std::string consumption_id;
  orvex_terminal_policy::model::Request request;
  std::uint64_t dispatch_deadline = 0;
};

// Prepared, or the settled report of a command whose consume request was sent but whose final
// authority failed (its journal already finished as unknown). A refusal is the failure.
using Preparation = std::variant<Prepared, Report>;

// Takes one exact selection up to the consumption of its grant. Until the consume request is
// sent every failure is a plain sentence and nothing is used up; from then on a failure of the
// final authority is a settled report. Runs on the network pool; blocking steps are joined.
// With `batch` (one target of a batch) every step is also recorded through its hooks, whose
// sentences fail the preparation, and the grant request carries the batch reference.
[[nodiscard]] core::Result<Preparation> prepare(const PrepareEnv& env, std::string_view origin,
                                                std::string_view user_id,
                                                const terminal_identity::Scope& scope,
                                                const Selection& selection,
                                                const terminal_identity::DeviceIdentity& device,
                                                const Lease& lease, std::uint64_t generation,
                                                BatchHooks* batch = nullptr);

// The body of `terminal_command_execute`: checks, lease, preparation, the supervised run on the
// blocking pool, the report.
[[nodiscard]] core::Result<core::json::Value> terminal_command_execute(
    const PrepareEnv& env, const terminal_identity::Environment& identity, Broker& broker,
    std::string_view window_label, std::string_view origin, const terminal_identity::Scope& scope,
    const Selection& selection);

}  // namespace terminal_command_broker
