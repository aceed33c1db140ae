#include "runbook/terminal_runbook_selection.h"

#include <algorithm>
#include <span>

#include "core/record.h"
#include "identity/terminal_identity.h"
#include "policy/grants.h"

namespace terminal_runbook {
namespace {

using core::record::Reader;

constexpr std::string_view kSourceMembers[] = {
    "runbook_id",  "runbook_revision", "manifest_digest",      "plan_id", "plan_digest", "step_id",
    "step_digest", "command_index",    "source_command_digest"};
constexpr std::string_view kSelectionMembers[] = {"source", "proposal_id", "timeout_seconds",
                                                  "output_limit_bytes"};
constexpr std::string_view kCompensationMembers[] = {"grant_id", "receipt_digest"};

constexpr std::uint64_t kMaxTimeoutSeconds = 30;
constexpr std::uint64_t kMaxOutputLimitBytes = 1'048'576;
constexpr std::size_t kCommandRequestBound = 65'536;

constexpr std::string_view kRequestMembersV1[] = {
    "schema_version",    "kind",          "tenant_id",        "workspace_id", "source",
    "source_state_digest", "conditions_digest", "conditions_observed_at", "diagnostic"};

bool has_exactly(const Value& value, std::span<const std::string_view> names,
                 std::string_view extra = {}) {
  if (!value.is_object()) return false;
  const std::size_t count = names.size() + (extra.empty() ? 0 : 1);
  if (value.size() != count) return false;
  for (auto name : names)
    if (!value.contains(name)) return false;
  return extra.empty() || value.contains(extra);
}

}  // namespace

bool id(std::string_view text) { return terminal_identity::is_identifier(text); }

bool is_id(const Value& value) {
  return value.is_string() && id(value.get_ref<const std::string&>());
}

bool is_digest(const Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string hash(std::string_view bytes) { return terminal_identity::hash(bytes); }

core::Result<std::string> hash_value(const Value& value, std::size_t bound) {
  return hash(QS_TRY(terminal_identity::canonical_limited(value, bound)));
}

core::Result<Source> read_source(const Value& value) {
  Reader r(value, "struct Source", std::span<const std::string_view>(kSourceMembers));
  Source source{.runbook_id = r.string("runbook_id"),
                .runbook_revision = r.u64("runbook_revision"),
                .manifest_digest = r.string("manifest_digest"),
                .plan_id = r.string("plan_id"),
                .plan_digest = r.string("plan_digest"),
                .step_id = r.string("step_id"),
                .step_digest = r.string("step_digest"),
                .command_index = r.usize("command_index"),
                .source_command_digest = r.string("source_command_digest")};
  return r.finish(std::move(source));
}

// ---- Selection ----------------------------------------------------------------------------

core::Result<Selection> Selection::read(const Value& value) {
  Reader r(value, "struct Selection", std::span<const std::string_view>(kSelectionMembers));
  Selection selection{.source = r.required("source", read_source),
                      .proposal_id = r.string("proposal_id"),
                      .timeout_seconds = r.u64("timeout_seconds"),
                      .output_limit_bytes = r.u64("output_limit_bytes")};
  return r.finish(std::move(selection));
}

Value Selection::to_json() const {
  Value out = Value::object();
  out["source"] = source.to_json();
  out["proposal_id"] = proposal_id;
  out["timeout_seconds"] = timeout_seconds;
  out["output_limit_bytes"] = output_limit_bytes;
  return out;
}

core::Status Selection::check() const {
  const bool valid = source.valid() && orvex_terminal_policy::grants::uuid(proposal_id) &&
                     timeout_seconds >= 1 && timeout_seconds <= kMaxTimeoutSeconds &&
                     output_limit_bytes >= 1 && output_limit_bytes <= kMaxOutputLimitBytes;
  if (!valid) return core::fail(std::string(kRefusal));
  return {};
}

// ---- CompensationSelection ----------------------------------------------------------------

namespace compensations {

core::Result<CompensationSelection> CompensationSelection::read(const Value& value) {
  Reader r(value, "struct CompensationSelection",
           std::span<const std::string_view>(kCompensationMembers));
  CompensationSelection selection{.grant_id = r.string("grant_id"),
                                  .receipt_digest = r.string("receipt_digest")};
  return r.finish(std::move(selection));
}

Value CompensationSelection::to_json() const {
  Value out = Value::object();
  out["grant_id"] = grant_id;
  out["receipt_digest"] = receipt_digest;
  return out;
}

core::Status CompensationSelection::check() const {
  if (!orvex_terminal_policy::grants::uuid(grant_id) || !is_digest(Value(receipt_digest)))
    return core::fail(std::string(kRefusal));
  return {};
}

}  // namespace compensations

// ---- Signed command request ---------------------------------------------------------------

core::Result<std::string> signing_payload(const Value& request) {
  const Value& version = core::json::member(request, "schema_version");
  const bool v1 = core::json::is_integer(version) && version == 1;
  const bool v2 = core::json::is_integer(version) && version == 2;
  const bool shaped =
      (v1 && has_exactly(request, kRequestMembersV1)) ||
      (v2 && has_exactly(request, kRequestMembersV1, "compensation"));
  if (!shaped || core::json::member(request, "kind") != "terminal_runbook_command_request")
    return core::fail(std::string(kRefusal));
  const auto text = QS_TRY(terminal_identity::canonical_limited(request, kCommandRequestBound));
  std::string out = v1 ? "orvex-runbook-command-request-v1\n" : "orvex-runbook-command-request-v2\n";
  out += text;
  return out;
}

}  // namespace terminal_runbook
