// What the command broker's preparation and the process runner call while they launch one
// target of a batch. The batch side implements it; the command side only calls it, so the
// command library does not depend on the batch library.
//
// Order of the calls for one target: `authorizing` at every cancellation check, `reference`
// while the grant request is built (written under "batch" before the request digest is taken),
// `begin_grant` before the grant request is sent, `claim` once the grant is verified and saved,
// `consumed` once the consumption is verified and recorded, and `boundary` immediately before
// the dispatch boundary and the spawn. The hold `boundary` returns keeps the batch journal
// locked through the spawn; its `started` records the process and releases it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/terminal_command_journal.h"
#include "core/result.h"
#include "policy/grants.h"

namespace terminal_command_broker {

// The batch journal held from the dispatch boundary to the start of the process.
class BatchBoundaryHold {
 public:
  virtual ~BatchBoundaryHold() = default;
  // Records the started process; the journal is released when the hold is dropped.
  [[nodiscard]] virtual core::Status started(std::uint32_t process_id, std::uint64_t now) = 0;
  // The batch's deadline for the process: the earlier of the target's and the stage's.
  [[nodiscard]] virtual std::optional<std::uint64_t> deadline() const = 0;
};

class BatchHooks {
 public:
  virtual ~BatchHooks() = default;
  [[nodiscard]] virtual core::Status authorizing(std::uint64_t now) = 0;
  [[nodiscard]] virtual core::Result<orvex_terminal_policy::grants::BatchReference> reference() = 0;
  [[nodiscard]] virtual core::Status begin_grant(std::string_view request_id,
                                                 std::string_view request_digest,
                                                 std::uint64_t now) = 0;
  [[nodiscard]] virtual core::Status claim(
      const orvex_terminal_policy::grants::VerifiedGrant& grant, std::uint64_t now) = 0;
  [[nodiscard]] virtual core::Status consumed(
      const orvex_terminal_policy::grants::VerifiedConsumption& consumption,
      std::uint64_t now) = 0;
  [[nodiscard]] virtual core::Result<std::unique_ptr<BatchBoundaryHold>> boundary(
      const terminal_command_journal::Binding& binding,
      std::optional<std::string_view> consumption_id, std::uint64_t now) = 0;
};

}  // namespace terminal_command_broker
