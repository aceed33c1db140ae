// Batches: the plan that fixes everything a batch will do before any grant is asked for, the
// records of the batch engine, and the engine itself.
//
// The plan is plain data with one check and one digest. The engine is a deterministic state
// machine over one validated plan: it reads no clock (every operation takes `now`), does no
// input or output and takes no lock. Each mutating operation either returns a fresh Snapshot or
// a short "batch_" code and changes nothing beyond what observing the time did. The batch
// journal replays recorded operations through a new engine and compares snapshot digests, so
// the same operations at the same times must always give the same snapshots.
//
//   auto plan = QS_TRY(batch::Plan::parse(text));          // form and types only
//   auto engine = batch::Engine::create(std::move(plan), review_digest, now);
//   if (!engine) return engine.error();                    // "batch_plan_bounds", ...
//   auto ready = engine->available(now);                   // indices that may be claimed
//   auto snapshot = engine->claim(ready->front(), binding, now);
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "policy/grants.h"

namespace orvex_terminal_policy::batch {

using Value = core::json::Value;
using Code = std::string_view;
template <class T>
using Checked = std::expected<T, Code>;
using grants::BatchContext;

inline constexpr std::uint64_t kTimeLimit = 9'007'199'254'740'992;  // 2^53: every time is below
inline constexpr std::size_t kMaxPlanBytes = 65'536;
inline constexpr std::string_view kPlanKind = "terminal_batch_plan";

namespace code {
inline constexpr Code kPlanBounds = "batch_plan_bounds";
inline constexpr Code kExclusions = "batch_exclusions";
inline constexpr Code kTargetBinding = "batch_target_binding";
inline constexpr Code kStageShape = "batch_stage_shape";
inline constexpr Code kPlanEncoding = "batch_plan_encoding";
inline constexpr Code kPlanBytes = "batch_plan_bytes";
inline constexpr Code kClock = "batch_clock";
inline constexpr Code kReviewDigest = "batch_review_digest";
inline constexpr Code kTargetNotReady = "batch_target_not_ready";
inline constexpr Code kGrantBinding = "batch_grant_binding";
inline constexpr Code kConsumptionBinding = "batch_consumption_binding";
inline constexpr Code kConsumptionConflict = "batch_consumption_conflict";
inline constexpr Code kDispatchBinding = "batch_dispatch_binding";
inline constexpr Code kDispatchDenied = "batch_dispatch_denied";
inline constexpr Code kStartedBinding = "batch_started_binding";
inline constexpr Code kReportBinding = "batch_report_binding";
inline constexpr Code kReportConflict = "batch_report_conflict";
inline constexpr Code kUncertainBinding = "batch_uncertain_binding";
inline constexpr Code kAuthorityBinding = "batch_authority_binding";
inline constexpr Code kTerminal = "batch_terminal";
inline constexpr Code kNotPaused = "batch_not_paused";
}  // namespace code

// Lowercase hyphenated UUID text (8-4-4-4-12, digits and a-f; version not examined).
[[nodiscard]] bool uuid(std::string_view text);
// 1 to 128 bytes, each an ASCII letter, digit, '.', '_', ':' or '-'.
[[nodiscard]] bool id(std::string_view text);

// ---- Plan ----------------------------------------------------------------------------------

struct Target {
  std::string target_id;
  std::string asset_id;
  std::string session_id;
  std::string binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  std::string expected_output_digest;
  std::uint8_t stage = 0;

  // Object or positional form (12 values); checks form and types only.
  [[nodiscard]] static core::Result<Target> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  void write(std::string& out) const;  // compact JSON text, members in declared order

  friend bool operator==(const Target&, const Target&) = default;
};

struct Plan {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string batch_id;
  std::string requester_id;
  std::string device_id;
  std::uint8_t concurrency = 0;
  std::uint64_t target_timeout_seconds = 0;
  std::uint64_t stage_timeout_seconds = 0;
  bool automatic_retry = false;
  std::vector<std::string> exclusions;
  std::vector<Target> targets;

  // Object or positional form (13 values), the two mixed freely at any level. Form and types
  // only: whoever reads a plan validates or digests it before use.
  [[nodiscard]] static core::Result<Plan> read(const Value& value);
  // From JSON text; a member given twice is refused as well.
  [[nodiscard]] static core::Result<Plan> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;
  void write(std::string& out) const;  // compact JSON text, members in declared order

  // The first failing check decides the code.
  [[nodiscard]] Checked<void> validate() const;
  // Lowercase hex SHA-256 of the canonical text of a valid plan.
  [[nodiscard]] Checked<std::string> digest() const;
  [[nodiscard]] Plan clone() const { return *this; }

  friend bool operator==(const Plan&, const Plan&) = default;
};

// ---- Engine records ------------------------------------------------------------------------

enum class Phase { ready, running, paused, stopped, complete };
enum class Outcome { succeeded, failed, timed_out, cancelled, spawn_failed, unknown };
enum class StopReason {
  target_timeout,
  stage_timeout,
  divergence,
  authority_changed,
  failed,
  uncertain,
  cancelled
};

[[nodiscard]] std::string_view name(Phase phase);
[[nodiscard]] std::string_view name(Outcome outcome);
[[nodiscard]] std::string_view name(StopReason reason);
[[nodiscard]] core::Result<Outcome> read_outcome(const Value& value);

struct Stop {
  std::uint8_t stage = 0;
  std::optional<std::uint64_t> target;  // null for a stage timeout and for a cancel
  StopReason reason = StopReason::cancelled;
  std::uint64_t at = 0;

  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Stop&, const Stop&) = default;
};

struct TargetReport {
  std::string target_id;
  std::string grant_id;
  Outcome outcome = Outcome::unknown;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> output_digest;

  // Object (the two optional fields may be absent or null) or positional form (5 values).
  [[nodiscard]] static core::Result<TargetReport> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const TargetReport&, const TargetReport&) = default;
};

struct TargetState {
  std::optional<std::string> grant_id;
  std::optional<std::string> grant_digest;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> consumption_id;
  std::optional<std::string> consumption_digest;
  std::optional<std::uint64_t> dispatch_deadline;
  std::optional<std::uint64_t> dispatch_boundary_at;
  bool launch_forbidden = false;
  std::optional<std::uint64_t> claimed_at;
  std::optional<std::uint64_t> deadline;
  std::optional<std::uint64_t> stage_deadline;
  std::optional<std::uint64_t> started_at;
  std::optional<Outcome> outcome;
  std::optional<TargetReport> report;
  std::optional<std::uint64_t> reported_at;
  bool deadline_elapsed = false;
  bool gate_passed = false;

  [[nodiscard]] Value to_json() const;
  friend bool operator==(const TargetState&, const TargetState&) = default;
};

struct Snapshot {
  std::uint32_t schema_version = 1;
  std::string plan_digest;
  std::uint8_t stage = 0;
  Phase phase = Phase::ready;
  std::optional<Stop> stop;
  std::vector<TargetState> targets;
  // Written false in every snapshot: a snapshot never authorizes a dispatch or a retry and
  // never attests what a process did.
  bool dispatch_authorized = false;
  bool execution_retry_authorized = false;
  bool process_effects_attested = false;

  [[nodiscard]] Value to_json() const;
  void write(std::string& out) const;  // compact JSON text, fields in declared order
  // The canonical text, written directly: the journal digests a snapshot after every replayed
  // event, so this is on the path of every open and commit. Equal to the canonical text of
  // `to_json()`; nullopt where that has none.
  [[nodiscard]] std::optional<std::string> canonical_text() const;
  [[nodiscard]] static std::optional<std::string> write_canonical(
      std::string_view plan_digest, std::uint8_t stage, Phase phase,
      const std::optional<Stop>& stop, const std::vector<TargetState>& targets,
      bool dispatch_authorized, bool execution_retry_authorized, bool process_effects_attested,
      std::vector<std::pair<TargetState, std::string>>* cache = nullptr);
  [[nodiscard]] std::optional<std::string> digest() const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// What the engine needs of one verified command grant.
struct GrantBinding {
  std::optional<BatchContext> batch;
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string session_id;
  std::string grant_id;
  std::string grant_digest;
  std::string proposal_id;
  std::uint64_t revision = 0;
  std::string review_digest;
  std::string command_digest;
  std::string binding_id;
  std::string accepted_revision_id;
  std::uint64_t target_generation = 0;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static GrantBinding from(const grants::VerifiedGrant& verified);
  // Object (batch may be absent or null) or positional form (16 values).
  [[nodiscard]] static core::Result<GrantBinding> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const GrantBinding&, const GrantBinding&) = default;
};

// What the engine needs of one verified consumption.
struct ConsumptionBinding {
  std::optional<BatchContext> batch;
  std::string tenant_id;
  std::string workspace_id;
  std::string requester_id;
  std::string device_id;
  std::string grant_id;
  std::string grant_digest;
  std::string command_digest;
  std::string consumption_id;
  std::string digest;
  std::uint64_t dispatch_deadline = 0;

  [[nodiscard]] static ConsumptionBinding from(const grants::VerifiedConsumption& verified);
  // Object (batch may be absent or null) or positional form (11 values).
  [[nodiscard]] static core::Result<ConsumptionBinding> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const ConsumptionBinding&, const ConsumptionBinding&) = default;
};

// ---- Engine --------------------------------------------------------------------------------

class Engine {
 public:
  // Validates the plan and digests it; `now` starts the observed time.
  [[nodiscard]] static Checked<Engine> create(Plan plan, std::string review_digest,
                                              std::uint64_t now);

  // Indices that may be claimed now, in plan order (observing may stop the batch).
  [[nodiscard]] Checked<std::vector<std::size_t>> available(std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> claim(std::size_t index, GrantBinding binding,
                                        std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> consumed(std::size_t index, ConsumptionBinding binding,
                                           std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> dispatch_boundary(std::size_t index, std::string_view grant_id,
                                                    std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> started(std::size_t index, std::string_view grant_id,
                                          std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> finish(TargetReport report, std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> uncertain(std::size_t index, std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> authority_denied(std::size_t index, std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> pause(std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> resume(std::uint64_t now);
  [[nodiscard]] Checked<Snapshot> cancel(std::uint64_t now);
  [[nodiscard]] Snapshot snapshot() const;
  // The digest of `snapshot()`, without copying it.
  [[nodiscard]] std::optional<std::string> snapshot_digest() const;
  // A replay that only compares snapshot digests has the operations return an empty snapshot
  // instead of a copy of every target; `snapshot()` itself is unaffected.
  void set_quiet(bool quiet) { quiet_ = quiet; }

  const Plan& plan() const { return *plan_; }
  const std::string& plan_digest() const { return plan_digest_; }
  const std::string& review_digest() const { return review_digest_; }
  std::uint64_t observed_at() const { return observed_at_; }
  Phase phase() const { return phase_; }
  const std::vector<TargetState>& targets() const { return targets_; }

 private:
  Engine() = default;

  [[nodiscard]] Checked<void> observe(std::uint64_t now);
  [[nodiscard]] Snapshot result() const;
  void stop(StopReason reason, std::optional<std::uint64_t> index);
  void forbid_pending_launches();
  [[nodiscard]] std::vector<std::size_t> open_slots() const;
  [[nodiscard]] bool grant_belongs(std::size_t index, const GrantBinding& binding,
                                   std::uint64_t now) const;
  [[nodiscard]] bool consumption_belongs(std::size_t index, const ConsumptionBinding& binding,
                                         std::uint64_t now) const;

  // Never changed after creation: copies of an engine (one per journal commit) share it.
  std::shared_ptr<const Plan> plan_;
  std::string plan_digest_;
  std::string review_digest_;
  std::uint8_t stage_ = 0;
  Phase phase_ = Phase::ready;
  std::optional<Stop> stop_;
  std::optional<std::uint64_t> stage_deadline_;
  std::uint64_t observed_at_ = 0;
  bool quiet_ = false;
  std::vector<TargetState> targets_;
  std::vector<std::optional<BatchContext>> batch_contexts_;
  // Each target's canonical text as last written, with the state it was written from: most
  // operations change one target, so a snapshot digest rewrites only that one.
  mutable std::vector<std::pair<TargetState, std::string>> target_texts_;
  // The last snapshot text and its digest: most journal events (observations) leave the
  // snapshot as it was, and comparing the text costs far less than hashing it again.
  mutable std::string digested_text_;
  mutable std::string digest_;
};

}  // namespace orvex_terminal_policy::batch
