#include "commands/terminal_command_broker.h"

#include <stdexcept>

#include "commands/commands_config.h"
#include "core/record.h"
#include "core/uuid.h"
#include "policy/canonical.h"

namespace terminal_command_broker {

using Value = core::json::Value;

Lease::~Lease() { reset(); }

void Lease::reset() {
  if (broker_ == nullptr) return;
  cancel_->store(true, std::memory_order_release);
  std::exchange(broker_, nullptr)->release(key_);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    key_ = std::move(other.key_);
    broker_ = std::exchange(other.broker_, nullptr);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

core::Result<Lease> Broker::start(std::string key) {
  auto jobs = QS_TRY(jobs_.lock(kUnavailable));
  if (closing_.load(std::memory_order_acquire) || jobs->size() >= kCapacity ||
      jobs->contains(key)) {
    return core::fail(std::string(kBusy));
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  jobs->emplace(key, flag);
  return Lease(std::move(key), *this, std::move(flag));
}

core::Status Broker::cancel(std::string_view key) {
  auto jobs = QS_TRY(jobs_.lock(kUnavailable));
  const auto it = jobs->find(std::string(key));
  if (it == jobs->end()) return core::fail(std::string(kNoMatch));
  it->second->store(true, std::memory_order_release);
  return {};
}

void Broker::close_all() {
  // The flag goes up before the lock, so no start can slip in while the flags are raised.
  closing_.store(true, std::memory_order_release);
  auto jobs = jobs_.lock_unless_broken();
  if (!jobs) return;
  for (auto& [key, flag] : **jobs) flag->store(true, std::memory_order_release);
}

std::size_t Broker::size() const {
  auto jobs = jobs_.lock_even_if_broken();
  return jobs->size();
}

void Broker::poison_for_testing() {
  try {
    auto jobs = jobs_.lock_even_if_broken();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

void Broker::release(const std::string& key) {
  // A registry whose lock a failed holder left keeps the entry: its key stays refused.
  auto jobs = jobs_.lock_unless_broken();
  if (!jobs) return;
  (*jobs)->erase(key);
}
core::Result<std::string> job_key(std::string_view origin, const terminal_identity::Scope& scope,
                                  std::string_view identity, std::string_view operation) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  Value scope_value = Value::object();
  scope_value["tenant_id"] = scope.tenant_id;
  scope_value["workspace_id"] = scope.workspace_id;
  const Value parts = Value::array(
      {std::string(origin), scope_value, std::string(identity), std::string(operation)});
  auto digest = orvex_terminal_policy::canonical::digest(parts);
  if (!digest) return core::fail("Invalid command scope.");
  return std::move(*digest);
}

core::Status current(const Lease& lease, const std::atomic<std::uint64_t>& account_generation,
                     std::uint64_t generation) {
  if (lease.broker().closing() || lease.cancel()->load(std::memory_order_acquire) ||
      account_generation.load(std::memory_order_acquire) != generation) {
    return core::fail(std::string(kNotCurrent));
  }
  return {};
}

core::Status current(const Lease& lease, const desktop_api::DesktopApiClient& client,
                     std::uint64_t generation) {
  return current(lease, *client.generation_handle(), generation);
}

orvex_terminal_policy::model::Scope policy_scope(const terminal_identity::Scope& scope) {
  return {.tenant_id = scope.tenant_id, .workspace_id = scope.workspace_id};
}

bool uuid(std::string_view text) { return core::is_canonical_uuid(text); }

core::Result<std::map<std::string, std::string>> roots(std::string_view text) {
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object()) return core::fail(std::string(kRootsUnreadable));
  std::map<std::string, std::string> map;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) return core::fail(std::string(kRootsUnreadable));
    map.emplace(key, value.get<std::string>());
  }
  if (map.empty() || map.size() > 32) return core::fail(std::string(kRootsUnavailable));
  return map;
}

core::Result<std::map<std::string, std::string>> roots() {
  return roots(commands_config::kCommandSigningRoots);
}

core::Result<Selection> Selection::read(const Value& value) {
  core::record::Reader r(
      value, "struct Selection",
      {"operation_id", "device_id", "proposal_id", "revision", "review_digest"});
  Selection s{.operation_id = r.string("operation_id"),
              .device_id = r.string("device_id"),
              .proposal_id = r.string("proposal_id"),
              .revision = r.u64("revision"),
              .review_digest = r.string("review_digest")};
  return r.finish(std::move(s));
}

Value Selection::to_json() const {
  Value v = Value::object();
  v["operation_id"] = operation_id;
  v["device_id"] = device_id;
  v["proposal_id"] = proposal_id;
  v["revision"] = revision;
  v["review_digest"] = review_digest;
  return v;
}

core::Status Selection::check() const {
  const bool digest_ok =
      review_digest.size() == 64 &&
      review_digest.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!uuid(operation_id) || !uuid(device_id) || !uuid(proposal_id) || revision < 1 ||
      revision > 128 || !digest_ok) {
    return core::fail(std::string(kInvalidSelection));
  }
  return {};
}

Value Report::body() const {
  auto nullable = [](const auto& field) { return field ? Value(*field) : Value(nullptr); };
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["operation_id"] = operation_id;
  v["proposal_id"] = proposal_id;
  v["revision"] = revision;
  v["review_digest"] = review_digest;
  v["grant_id"] = grant_id;
  v["consumption_id"] = nullable(consumption_id);
  v["outcome"] = outcome;
  v["code"] = code;
  v["exit_code"] = nullable(exit_code);
  v["output_digest"] = nullable(output_digest);
  v["public_output"] = nullable(public_output);
  v["retry_authorized"] = retry_authorized;
  return v;
}

Report report(const terminal_identity::Scope& scope, const Selection& selection,
              std::string grant_id, std::optional<std::string> consumption_id,
              const terminal_command_process::ProcessResult* result, std::string_view code) {
  Report r{.tenant_id = scope.tenant_id,
           .workspace_id = scope.workspace_id,
           .operation_id = selection.operation_id,
           .proposal_id = selection.proposal_id,
           .revision = selection.revision,
           .review_digest = selection.review_digest,
           .grant_id = std::move(grant_id),
           .consumption_id = std::move(consumption_id)};
  if (result) {
    r.code = result->code;
    r.outcome = std::string(terminal_command_journal::outcome_name(result->outcome));
    r.exit_code = result->exit_code;
    r.output_digest = result->output_digest;
    r.public_output = result->public_output;
  } else {
    r.code = std::string(code);
    r.outcome = "unknown";
  }
  return r;
}

}  // namespace terminal_command_broker
