/*
 * Converts a runbook Source between its JSON record and its struct, with the same nine members in
 * both directions. A member added to one side must be added to the other and to the reader's name
 * list.
 */
#include "commands/runbook_source.h"

#include "core/record.h"

namespace runbook_grants {

// The field reads do not return early on a bad value, so finish at the end is where this function
// hands back either the Source or a failure.
core::Result<Source> Source::read(const core::json::Value& value) {
  core::record::Reader r(value, "struct Source",
                         {"runbook_id", "runbook_revision", "manifest_digest", "plan_id",
                          "plan_digest", "step_id", "step_digest", "command_index",
                          "source_command_digest"});
  Source s{.runbook_id = r.string("runbook_id"),
           .runbook_revision = r.u64("runbook_revision"),
           .manifest_digest = r.string("manifest_digest"),
           .plan_id = r.string("plan_id"),
           .plan_digest = r.string("plan_digest"),
           .step_id = r.string("step_id"),
           .step_digest = r.string("step_digest"),
           .command_index = r.u64("command_index"),
           .source_command_digest = r.string("source_command_digest")};
  return r.finish(std::move(s));
}

// Writes every member unconditionally, so an empty string still appears.
core::json::Value Source::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["runbook_id"] = runbook_id;
  v["runbook_revision"] = runbook_revision;
  v["manifest_digest"] = manifest_digest;
  v["plan_id"] = plan_id;
  v["plan_digest"] = plan_digest;
  v["step_id"] = step_id;
  v["step_digest"] = step_digest;
  v["command_index"] = command_index;
  v["source_command_digest"] = source_command_digest;
  return v;
}

}  // namespace runbook_grants
