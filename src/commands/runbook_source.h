// The runbook step source record: which runbook, revision, plan, step and command a runbook
// grant (and the journal of that step) is about. Plain value; a copy is deep.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace runbook_grants {

struct Source {
  std::string runbook_id;
  std::uint64_t runbook_revision = 0;
  std::string manifest_digest;
  std::string plan_id;
  std::string plan_digest;
  std::string step_id;
  std::string step_digest;
  std::uint64_t command_index = 0;
  std::string source_command_digest;

  // An object of exactly these nine keys or a nine-element array in this order; only the
  // types are checked.
  [[nodiscard]] static core::Result<Source> read(const core::json::Value& value);
  // The nine keys in declared order.
  core::json::Value to_json() const;

  bool operator==(const Source&) const = default;
};

}  // namespace runbook_grants
