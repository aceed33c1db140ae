#include "policy/grants.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/record.h"
#include "policy/canonical.h"

namespace orvex_terminal_policy::grants {
namespace {

using core::record::Reader;

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// The batch target id: 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool batch_target_id(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, identifier_char);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

Value approvals_json(const std::vector<ApprovalReference>& approvals) {
  Value out = Value::array();
  for (const auto& approval : approvals) out.push_back(approval.to_json());
  return out;
}

constexpr std::string_view kBatchMembers[] = {"batch_id",         "review_digest",
                                              "plan_digest",      "target_id",
                                              "authority_digest", "required_approvers",
                                              "approvals",        "expires_at"};

}  // namespace

// ---- Text forms ---------------------------------------------------------------------------

bool uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool grant_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, identifier_char);
}

// ---- Approvals and batch context ----------------------------------------------------------

core::Result<ApprovalReference> ApprovalReference::read(const Value& value) {
  Reader r(value, "struct ApprovalReference", {"vote_id", "digest"});
  ApprovalReference approval{.vote_id = r.string("vote_id"), .digest = r.string("digest")};
  return r.finish(std::move(approval));
}

Value ApprovalReference::to_json() const {
  Value out = Value::object();
  out["vote_id"] = vote_id;
  out["digest"] = digest;
  return out;
}

Value BatchReference::to_json() const {
  Value out = Value::object();
  out["batch_id"] = batch_id;
  out["review_digest"] = review_digest;
  out["plan_digest"] = plan_digest;
  out["target_id"] = target_id;
  return out;
}

bool approval_shape(const ApprovalReference& approval) {
  return uuid(approval.vote_id) && canonical::is_digest(approval.digest);
}

bool distinct_votes(std::span<const ApprovalReference> approvals) {
  std::set<std::string_view> seen;
  for (const auto& approval : approvals) {
    if (!seen.insert(approval.vote_id).second) return false;
  }
  return true;
}

bool BatchContext::valid(std::uint64_t start, std::uint64_t end) const {
  if (!uuid(batch_id)) return false;
  if (!batch_target_id(target_id)) return false;
  if (!canonical::is_digest(review_digest) || !canonical::is_digest(plan_digest) ||
      !canonical::is_digest(authority_digest)) {
    return false;
  }
  if (required_approvers < 1 || required_approvers > kMaxApprovers ||
      approvals.size() != required_approvers) {
    return false;
  }
  if (!std::ranges::all_of(approvals, approval_shape)) return false;
  if (!distinct_votes(approvals)) return false;
  return end <= expires_at && expires_at <= saturating_add(start, kMaxGrantSeconds);
}

BatchReference BatchContext::reference() const {
  return BatchReference{.batch_id = batch_id,
                        .review_digest = review_digest,
                        .plan_digest = plan_digest,
                        .target_id = target_id};
}

core::Result<BatchContext> BatchContext::read(const Value& value) {
  Reader r(value, "struct BatchContext", std::span<const std::string_view>(kBatchMembers));
  BatchContext context{
      .batch_id = r.string("batch_id"),
      .review_digest = r.string("review_digest"),
      .plan_digest = r.string("plan_digest"),
      .target_id = r.string("target_id"),
      .authority_digest = r.string("authority_digest"),
      .required_approvers = r.u64("required_approvers"),
      .approvals = r.required("approvals", core::record::list_of(ApprovalReference::read)),
      .expires_at = r.u64("expires_at")};
  return r.finish(std::move(context));
}

Value BatchContext::to_json() const {
  Value out = Value::object();
  out["batch_id"] = batch_id;
  out["review_digest"] = review_digest;
  out["plan_digest"] = plan_digest;
  out["target_id"] = target_id;
  out["authority_digest"] = authority_digest;
  out["required_approvers"] = required_approvers;
  out["approvals"] = approvals_json(approvals);
  out["expires_at"] = expires_at;
  return out;
}

// ---- Grant ---------------------------------------------------------------------------------

const std::string_view kGrantMemberNames[34] = {
    "schema_version",     "kind",
    "tenant_id",          "workspace_id",
    "grant_id",           "request_id",
    "request_digest",     "issuer_id",
    "requester_id",       "device_id",
    "session_id",         "proposal_id",
    "revision",           "review_digest",
    "command_digest",     "target_binding_id",
    "accepted_revision_id", "target_generation",
    "policy_revision_id", "policy_digest",
    "policy_generation",  "config_digest",
    "authority_digest",   "rules_digest",
    "registry_digest",    "requester_epoch",
    "device_epoch",       "trust_version",
    "trust_digest",       "required_approvers",
    "approvals",          "nonce",
    "issued_at",          "expires_at"};

namespace detail {

void read_members(Reader& r, GrantMembers& g) {
  g.schema_version = r.u32("schema_version");
  g.kind = r.string("kind");
  g.tenant_id = r.string("tenant_id");
  g.workspace_id = r.string("workspace_id");
  g.grant_id = r.string("grant_id");
  g.request_id = r.string("request_id");
  g.request_digest = r.string("request_digest");
  g.issuer_id = r.string("issuer_id");
  g.requester_id = r.string("requester_id");
  g.device_id = r.string("device_id");
  g.session_id = r.string("session_id");
  g.proposal_id = r.string("proposal_id");
  g.revision = r.u64("revision");
  g.review_digest = r.string("review_digest");
  g.command_digest = r.string("command_digest");
  g.target_binding_id = r.string("target_binding_id");
  g.accepted_revision_id = r.string("accepted_revision_id");
  g.target_generation = r.u64("target_generation");
  g.policy_revision_id = r.string("policy_revision_id");
  g.policy_digest = r.string("policy_digest");
  g.policy_generation = r.u64("policy_generation");
  g.config_digest = r.string("config_digest");
  g.authority_digest = r.string("authority_digest");
  g.rules_digest = r.string("rules_digest");
  g.registry_digest = r.string("registry_digest");
  g.requester_epoch = r.u64("requester_epoch");
  g.device_epoch = r.u64("device_epoch");
  g.trust_version = r.u64("trust_version");
  g.trust_digest = r.string("trust_digest");
  g.required_approvers = r.u64("required_approvers");
  g.approvals = r.required("approvals", core::record::list_of(ApprovalReference::read));
  g.nonce = r.string("nonce");
  g.issued_at = r.u64("issued_at");
  g.expires_at = r.u64("expires_at");
}

void write_members(const GrantMembers& g, Value& out) {
  out["schema_version"] = g.schema_version;
  out["kind"] = g.kind;
  out["tenant_id"] = g.tenant_id;
  out["workspace_id"] = g.workspace_id;
  out["grant_id"] = g.grant_id;
  out["request_id"] = g.request_id;
  out["request_digest"] = g.request_digest;
  out["issuer_id"] = g.issuer_id;
  out["requester_id"] = g.requester_id;
  out["device_id"] = g.device_id;
  out["session_id"] = g.session_id;
  out["proposal_id"] = g.proposal_id;
  out["revision"] = g.revision;
  out["review_digest"] = g.review_digest;
  out["command_digest"] = g.command_digest;
  out["target_binding_id"] = g.target_binding_id;
  out["accepted_revision_id"] = g.accepted_revision_id;
  out["target_generation"] = g.target_generation;
  out["policy_revision_id"] = g.policy_revision_id;
  out["policy_digest"] = g.policy_digest;
  out["policy_generation"] = g.policy_generation;
  out["config_digest"] = g.config_digest;
  out["authority_digest"] = g.authority_digest;
  out["rules_digest"] = g.rules_digest;
  out["registry_digest"] = g.registry_digest;
  out["requester_epoch"] = g.requester_epoch;
  out["device_epoch"] = g.device_epoch;
  out["trust_version"] = g.trust_version;
  out["trust_digest"] = g.trust_digest;
  out["required_approvers"] = g.required_approvers;
  out["approvals"] = approvals_json(g.approvals);
  out["nonce"] = g.nonce;
  out["issued_at"] = g.issued_at;
  out["expires_at"] = g.expires_at;
}

}  // namespace detail

core::Result<Grant> Grant::read(const Value& value) {
  std::vector<std::string_view> names(std::begin(kGrantMemberNames), std::end(kGrantMemberNames));
  names.push_back("batch");
  Reader r(value, "struct Grant", std::span<const std::string_view>(names));
  Grant grant;
  detail::read_members(r, grant);
  grant.batch = r.optional("batch", BatchContext::read);
  return r.finish(std::move(grant));
}

core::Result<Grant> Grant::parse(std::string_view text) {
  return core::record::from_text(text, Grant::read);
}

Value Grant::to_json() const {
  Value out = Value::object();
  detail::write_members(*this, out);
  if (batch) out["batch"] = batch->to_json();
  return out;
}

core::Result<GrantPacket> GrantPacket::read(const Value& value) {
  Reader r(value, "struct GrantPacket", {"envelope", "trust", "digest"});
  GrantPacket packet{.envelope = r.required("envelope", Envelope::read),
                     .trust = r.required("trust", Envelope::read),
                     .digest = r.string("digest")};
  return r.finish(std::move(packet));
}

Value GrantPacket::to_json() const {
  Value out = Value::object();
  out["envelope"] = envelope.to_json();
  out["trust"] = trust.to_json();
  out["digest"] = digest;
  return out;
}

// ---- State ------------------------------------------------------------------------------

State State::initial(Scope scope) { return State{.scope = std::move(scope)}; }

core::Result<State> State::read(const Value& value) {
  Reader r(value, "struct State", {"scope", "trust_version", "trust_digest", "last_server_time"});
  State state{.scope = r.required("scope", Scope::read),
              .trust_version = r.u64("trust_version"),
              .trust_digest = r.optional_string("trust_digest"),
              .last_server_time = r.u64("last_server_time")};
  return r.finish(std::move(state));
}

core::Result<State> State::parse(std::string_view text) {
  return core::record::from_text(text, State::read);
}

core::Result<State> State::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Value State::to_json() const {
  Value out = Value::object();
  out["scope"] = scope.to_json();
  out["trust_version"] = trust_version;
  out["trust_digest"] = optional_text(trust_digest);
  out["last_server_time"] = last_server_time;
  return out;
}

// ---- Consumption packet -------------------------------------------------------------------

core::Result<ConsumptionPacket> ConsumptionPacket::deserialize(const Value& value) {
  Reader r(value, "struct ConsumptionPacket", {"envelope", "trust", "digest", "replayed"});
  ConsumptionPacket packet{.envelope = r.required("envelope", Envelope::read),
                           .trust = r.required("trust", Envelope::read),
                           .digest = r.string("digest"),
                           .replayed = r.boolean("replayed")};
  return r.finish(std::move(packet));
}

Value ConsumptionPacket::to_json() const {
  Value out = Value::object();
  out["envelope"] = envelope.to_json();
  out["trust"] = trust.to_json();
  out["digest"] = digest;
  out["replayed"] = replayed;
  return out;
}

}  // namespace orvex_terminal_policy::grants
