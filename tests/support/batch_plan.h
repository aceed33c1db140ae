// Batch fixtures built in code: a valid plan of any size, and the grant, consumption and report
// that belong to one of its targets, so tests can drive the batch engine (directly or through the
// batch journal) along its normal road and bend one field at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "policy/batch.h"
#include "policy/canonical.h"

namespace test_support::batch_plan {

namespace batch = orvex_terminal_policy::batch;
namespace grants = orvex_terminal_policy::grants;

// A lowercase UUID text numbered `n` within the family `family` (one hex digit).
inline std::string uuid(char family, std::uint64_t n) {
  char out[37];
  std::snprintf(out, sizeof out, "%c0000000-0000-4000-8000-%012llx", family,
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return out;
}

// A digest text made from a label.
inline std::string digest(std::string_view label) { return core::sha256_hex(label); }

// What a successful printf of kOutput reports: the digest of its output metadata.
inline constexpr std::string_view kOutput = "diagnostic output";
inline std::string expected_output() {
  const core::json::Value gate{{"stdout_digest", digest(kOutput)},
                               {"stderr_digest", digest("")},
                               {"stdout_bytes", kOutput.size()},
                               {"stderr_bytes", 0},
                               {"incomplete", false}};
  return *orvex_terminal_policy::canonical::digest(gate);
}

// Stages: one canary, `small` in the small batch, the rest in the remainder.
inline batch::Plan plan(std::size_t targets = 3, std::size_t small = 1,
                        std::uint8_t concurrency = 1, std::uint64_t target_timeout = 10,
                        std::uint64_t stage_timeout = 60) {
  batch::Plan p{.schema_version = 1,
                .kind = std::string(batch::kPlanKind),
                .tenant_id = "tenant-1",
                .workspace_id = "workspace-1",
                .batch_id = uuid('b', 1),
                .requester_id = "user-1",
                .device_id = uuid('d', 1),
                .concurrency = concurrency,
                .target_timeout_seconds = target_timeout,
                .stage_timeout_seconds = stage_timeout,
                .automatic_retry = false,
                .exclusions = {},
                .targets = {}};
  for (std::size_t i = 0; i < targets; ++i) {
    const std::string asset = "asset-" + std::to_string(i);
    p.targets.push_back(batch::Target{
        .target_id = asset,
        .asset_id = asset,
        .session_id = uuid('5', i),
        .binding_id = uuid('a', i),
        .accepted_revision_id = uuid('c', 1),
        .target_generation = 1,
        .proposal_id = uuid('e', i),
        .revision = 1,
        .review_digest = digest("review " + std::to_string(i)),
        .command_digest = digest("command " + std::to_string(i)),
        .expected_output_digest = expected_output(),
        .stage = static_cast<std::uint8_t>(i == 0 ? 0 : i <= small ? 1 : 2)});
  }
  return p;
}

// Target `index`, or the last one for an index outside the plan (to test refusals of it).
inline const batch::Target& at(const batch::Plan& p, std::size_t index) {
  return p.targets[std::min(index, p.targets.size() - 1)];
}

inline std::string review_digest() { return digest("batch review"); }

// The batch context of target `index`'s grant, valid from `now` until `expires_at`.
inline grants::BatchContext context(const batch::Plan& p, const std::string& plan_digest,
                                    std::size_t index, std::uint64_t expires_at) {
  return grants::BatchContext{
      .batch_id = p.batch_id,
      .review_digest = review_digest(),
      .plan_digest = plan_digest,
      .target_id = at(p, index).target_id,
      .authority_digest = digest("authority"),
      .required_approvers = 1,
      .approvals = {grants::ApprovalReference{.vote_id = uuid('f', 1), .digest = digest("vote")}},
      .expires_at = expires_at};
}

inline std::string grant_id(std::size_t index) { return uuid('9', index); }

// A grant for target `index` issued at `now`, expiring 120 seconds later.
inline batch::GrantBinding grant(const batch::Plan& p, const std::string& plan_digest,
                                 std::size_t index, std::uint64_t now) {
  const auto& t = at(p, index);
  return batch::GrantBinding{.batch = context(p, plan_digest, index, now + 120),
                             .tenant_id = p.tenant_id,
                             .workspace_id = p.workspace_id,
                             .requester_id = p.requester_id,
                             .device_id = p.device_id,
                             .session_id = t.session_id,
                             .grant_id = grant_id(index),
                             .grant_digest = digest("grant " + std::to_string(index)),
                             .proposal_id = t.proposal_id,
                             .revision = t.revision,
                             .review_digest = t.review_digest,
                             .command_digest = t.command_digest,
                             .binding_id = t.binding_id,
                             .accepted_revision_id = t.accepted_revision_id,
                             .target_generation = t.target_generation,
                             .expires_at = now + 120};
}

// The consumption of the grant above, dispatchable until `now` + `window`.
inline batch::ConsumptionBinding consumption(const batch::Plan& p, const std::string& plan_digest,
                                             std::size_t index, std::uint64_t claimed_at,
                                             std::uint64_t now, std::uint64_t window = 15) {
  const auto& t = at(p, index);
  return batch::ConsumptionBinding{.batch = context(p, plan_digest, index, claimed_at + 120),
                                   .tenant_id = p.tenant_id,
                                   .workspace_id = p.workspace_id,
                                   .requester_id = p.requester_id,
                                   .device_id = p.device_id,
                                   .grant_id = grant_id(index),
                                   .grant_digest = digest("grant " + std::to_string(index)),
                                   .command_digest = t.command_digest,
                                   .consumption_id = uuid('7', index),
                                   .digest = digest("consumption " + std::to_string(index)),
                                   .dispatch_deadline = now + window};
}

inline batch::TargetReport report(const batch::Plan& p, std::size_t index,
                                  batch::Outcome outcome = batch::Outcome::succeeded,
                                  std::optional<std::string> output = expected_output()) {
  const bool ran = outcome == batch::Outcome::succeeded || outcome == batch::Outcome::failed;
  return batch::TargetReport{.target_id = at(p, index).target_id,
                             .grant_id = grant_id(index),
                             .outcome = outcome,
                             .exit_code = outcome == batch::Outcome::succeeded ? 0
                                          : ran ? std::optional<std::int32_t>(1)
                                                : std::nullopt,
                             .output_digest = ran ? output : std::nullopt};
}

}  // namespace test_support::batch_plan
