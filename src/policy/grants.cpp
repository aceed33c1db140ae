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
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

Value approvals_json(const std::vector<ApprovalReference>& approvals) {
  Value out = Value::array();
  for (const auto& approval : approvals) out.push_back(approval.to_json());
  return out;
}

constexpr std::string_view kBatchMembers[] = {"batch_id",  "review_digest",    "plan_digest",
                                              "target_id", "authority_digest", "required_approvers",
                                              "approvals", "expires_at"};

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

const std::string_view kGrantMemberNames[34] = {"schema_version",
                                                "kind",
                                                "tenant_id",
                                                "workspace_id",
                                                "grant_id",
                                                "request_id",
                                                "request_digest",
                                                "issuer_id",
                                                "requester_id",
                                                "device_id",
                                                "session_id",
                                                "proposal_id",
                                                "revision",
                                                "review_digest",
                                                "command_digest",
                                                "target_binding_id",
                                                "accepted_revision_id",
                                                "target_generation",
                                                "policy_revision_id",
                                                "policy_digest",
                                                "policy_generation",
                                                "config_digest",
                                                "authority_digest",
                                                "rules_digest",
                                                "registry_digest",
                                                "requester_epoch",
                                                "device_epoch",
                                                "trust_version",
                                                "trust_digest",
                                                "required_approvers",
                                                "approvals",
                                                "nonce",
                                                "issued_at",
                                                "expires_at"};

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

// ---- Consumption record --------------------------------------------------------------------

const std::string_view kConsumedMemberNames[18] = {
    "schema_version",   "kind",           "tenant_id",        "workspace_id",   "grant_id",
    "grant_digest",     "consumption_id", "request_id",       "request_digest", "requester_id",
    "device_id",        "command_digest", "authority_digest", "issued_at",      "dispatch_deadline",
    "policy_authority", "policy_trust",   "policy_receipt"};

namespace detail {

void read_members(Reader& r, ConsumedMembers& c) {
  c.schema_version = r.u32("schema_version");
  c.kind = r.string("kind");
  c.tenant_id = r.string("tenant_id");
  c.workspace_id = r.string("workspace_id");
  c.grant_id = r.string("grant_id");
  c.grant_digest = r.string("grant_digest");
  c.consumption_id = r.string("consumption_id");
  c.request_id = r.string("request_id");
  c.request_digest = r.string("request_digest");
  c.requester_id = r.string("requester_id");
  c.device_id = r.string("device_id");
  c.command_digest = r.string("command_digest");
  c.authority_digest = r.string("authority_digest");
  c.issued_at = r.u64("issued_at");
  c.dispatch_deadline = r.u64("dispatch_deadline");
  c.policy_authority = r.required("policy_authority", Envelope::read);
  c.policy_trust = r.required("policy_trust", Envelope::read);
  c.policy_receipt = r.required("policy_receipt", boundary::Receipt::read);
}

void write_members(const ConsumedMembers& c, Value& out) {
  out["schema_version"] = c.schema_version;
  out["kind"] = c.kind;
  out["tenant_id"] = c.tenant_id;
  out["workspace_id"] = c.workspace_id;
  out["grant_id"] = c.grant_id;
  out["grant_digest"] = c.grant_digest;
  out["consumption_id"] = c.consumption_id;
  out["request_id"] = c.request_id;
  out["request_digest"] = c.request_digest;
  out["requester_id"] = c.requester_id;
  out["device_id"] = c.device_id;
  out["command_digest"] = c.command_digest;
  out["authority_digest"] = c.authority_digest;
  out["issued_at"] = c.issued_at;
  out["dispatch_deadline"] = c.dispatch_deadline;
  out["policy_authority"] = c.policy_authority.to_json();
  out["policy_trust"] = c.policy_trust.to_json();
  out["policy_receipt"] = c.policy_receipt.to_json();
}

}  // namespace detail

core::Result<Consumed> Consumed::read(const Value& value) {
  std::vector<std::string_view> names(std::begin(kConsumedMemberNames),
                                      std::end(kConsumedMemberNames));
  names.push_back("batch");
  Reader r(value, "struct Consumed", std::span<const std::string_view>(names));
  Consumed consumed;
  detail::read_members(r, consumed);
  consumed.batch = r.optional("batch", BatchContext::read);
  return r.finish(std::move(consumed));
}

core::Result<Consumed> Consumed::deserialize(std::string_view text) {
  return core::record::from_text(text, Consumed::read);
}

Value Consumed::serialize() const {
  Value out = Value::object();
  detail::write_members(*this, out);
  if (batch) out["batch"] = batch->to_json();
  return out;
}

// ---- Verification --------------------------------------------------------------------------

namespace {

bool holds_key(const KeyMap& map, std::string_view public_key) {
  return std::ranges::any_of(map, [&](const auto& entry) { return entry.second == public_key; });
}

bool within(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

std::unexpected<Code> refuse(Code code) { return std::unexpected(code); }

}  // namespace

Verified<TrustManifest> verify_trust(const GrantKeys& keys, const State& state, std::uint64_t now,
                                     const Envelope& trust) {
  auto manifest = distribution::verify_signed<TrustManifest>(keys.grant_roots, trust, kTrustDomain);
  if (!manifest) return refuse(manifest.error());
  const TrustManifest& m = *manifest;

  const bool well_formed =
      m.kind == kTrustKind && m.scope == state.scope && m.version >= 1 &&
      within(m.keys.size(), 1, kMaxKeys) && within(keys.grant_roots.size(), 1, kMaxKeys) &&
      canonical::is_digest(keys.device_key) && m.issued_at <= m.activates_at &&
      m.activates_at <= now && now < m.expires_at &&
      m.expires_at - m.issued_at <= kMaxTrustSeconds &&
      std::ranges::all_of(m.keys, [](const auto& entry) {
        return grant_identifier(entry.first) && canonical::is_digest(entry.second);
      });
  if (!well_formed) return refuse(code::kInvalidGrantTrust);

  if (now < state.last_server_time) return refuse(code::kGrantTrustRollback);
  if (m.version < state.trust_version) return refuse(code::kGrantTrustRollback);
  if (m.version == state.trust_version) {
    const auto digest = canonical::digest(m);
    if (!digest) return refuse(code::kInvalidGrantTrust);
    if (!state.trust_digest || *state.trust_digest != *digest) {
      return refuse(code::kGrantTrustConflict);
    }
  }

  // A grant key must serve no other purpose: not a policy key, not the device's own key.
  auto single_purpose = [&](const auto& entry) {
    const std::string& key = entry.second;
    return canonical::is_digest(key) && !holds_key(keys.policy_roots, key) &&
           !holds_key(keys.policy_keys, key) && key != keys.device_key;
  };
  if (!std::ranges::all_of(keys.grant_roots, single_purpose) ||
      !std::ranges::all_of(m.keys, single_purpose)) {
    return refuse(code::kGrantKeyPurposeConflict);
  }
  for (const auto& [id, key] : keys.grant_roots) {
    if (holds_key(m.keys, key)) return refuse(code::kGrantKeyPurposeConflict);
  }
  return std::move(*manifest);
}

Verified<VerifiedGrant> verify_grant(const GrantKeys& keys, const State& state,
                                     const ExpectedGrant& expected, std::uint64_t now,
                                     const GrantPacket& packet) {
  auto trust = verify_trust(keys, state, now, packet.trust);
  if (!trust) return refuse(trust.error());
  auto grant = distribution::verify_signed<Grant>(trust->keys, packet.envelope, kGrantDomain);
  if (!grant) return refuse(grant.error());
  auto digest = canonical::digest(*grant);
  if (!digest) return refuse(code::kInvalidGrant);
  auto next =
      verify_grant_fields(state, expected, now, packet, *trust, *grant, *digest, kGrantKind);
  if (!next) return refuse(next.error());
  return VerifiedGrant{.grant = std::move(*grant),
                       .trust = std::move(*trust),
                       .state = std::move(*next),
                       .digest = std::move(*digest)};
}

Verified<State> verify_grant_fields(const State& state, const ExpectedGrant& expected,
                                    std::uint64_t now, const GrantPacket& packet,
                                    const TrustManifest& trust, const Grant& grant,
                                    std::string_view digest, std::string_view purpose) {
  const auto trust_digest = canonical::digest(trust);
  if (!trust_digest) return refuse(code::kInvalidGrantTrust);

  const Scope scope = grant.scope();
  const bool bound =
      packet.digest == digest && grant.schema_version == 1 && grant.kind == purpose &&
      scope == expected.scope && scope == state.scope &&
      grant.requester_id == expected.requester_id && grant.device_id == expected.device_id &&
      grant.request_id == expected.request_id && grant.request_digest == expected.request_digest &&
      grant.proposal_id == expected.proposal_id && grant.revision == expected.revision &&
      grant.review_digest == expected.review_digest &&
      grant.command_digest == expected.command_digest &&
      grant.batch.has_value() == expected.batch.has_value() &&
      (!grant.batch || grant.batch->reference() == *expected.batch);
  if (!bound) return refuse(code::kGrantBindingMismatch);

  const bool ids = uuid(grant.grant_id) && uuid(grant.request_id) && uuid(grant.device_id) &&
                   uuid(grant.session_id) && uuid(grant.proposal_id) &&
                   uuid(grant.target_binding_id) && uuid(grant.accepted_revision_id) &&
                   uuid(grant.policy_revision_id) && uuid(grant.nonce);
  const bool digests =
      canonical::is_digest(grant.request_digest) && canonical::is_digest(grant.review_digest) &&
      canonical::is_digest(grant.command_digest) && canonical::is_digest(grant.policy_digest) &&
      canonical::is_digest(grant.config_digest) && canonical::is_digest(grant.authority_digest) &&
      canonical::is_digest(grant.rules_digest) && canonical::is_digest(grant.registry_digest) &&
      canonical::is_digest(grant.trust_digest);
  const bool names = grant_identifier(grant.tenant_id) && grant_identifier(grant.workspace_id) &&
                     grant_identifier(grant.requester_id) && grant_identifier(grant.issuer_id);
  const bool issuer =
      grant.issuer_id.size() == kIssuerPrefix.size() + packet.envelope.key_id.size() &&
      grant.issuer_id.starts_with(kIssuerPrefix) &&
      grant.issuer_id.ends_with(packet.envelope.key_id);
  const bool counters = within(grant.target_generation, 1, kMaxCounter) &&
                        within(grant.trust_version, 1, kMaxCounter) &&
                        within(grant.device_epoch, 1, kMaxCounter) &&
                        within(grant.requester_epoch, 1, kMaxCounter) &&
                        within(grant.policy_generation, 1, kMaxCounter);
  const bool formed =
      ids && digests && names && issuer && within(grant.revision, 1, kMaxRevision) && counters &&
      within(grant.required_approvers, 1, kMaxApprovers) &&
      grant.approvals.size() == grant.required_approvers &&
      std::ranges::all_of(grant.approvals, approval_shape) && distinct_votes(grant.approvals) &&
      grant.trust_version == trust.version && grant.trust_digest == *trust_digest &&
      (!grant.batch || grant.batch->valid(grant.issued_at, grant.expires_at));
  if (!formed) return refuse(code::kInvalidGrant);

  const bool in_time = grant.issued_at <= now && grant.issued_at >= trust.activates_at &&
                       now < grant.expires_at &&
                       grant.expires_at - grant.issued_at <= kMaxGrantSeconds &&
                       grant.expires_at <= trust.expires_at;
  if (!in_time) return refuse(code::kExpiredGrant);

  return State{.scope = scope,
               .trust_version = grant.trust_version,
               .trust_digest = *trust_digest,
               .last_server_time = now};
}

Verified<VerifiedConsumption> verify_consumption(
    const GrantKeys& keys, const VerifiedGrant& verified, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const PolicyContext& policy,
    const model::Request& request, const ConsumptionPacket& packet) {
  if (packet.replayed) return refuse(code::kConsumptionReplayed);
  const Grant& grant = verified.grant;

  auto trust = verify_trust(keys, verified.state, now, packet.trust);
  if (!trust) return refuse(trust.error());
  const auto trust_digest = canonical::digest(*trust);
  if (!trust_digest) return refuse(code::kInvalidGrantTrust);
  if (*trust_digest != grant.trust_digest || trust->version != grant.trust_version) {
    return refuse(code::kStaleGrantTrust);
  }

  auto consumed =
      distribution::verify_signed<Consumed>(trust->keys, packet.envelope, kConsumedDomain);
  if (!consumed) return refuse(consumed.error());
  const Consumed& c = *consumed;
  auto digest = canonical::digest(c);
  if (!digest) return refuse(code::kInvalidConsumption);

  const bool bound =
      packet.digest == *digest && c.schema_version == 1 && c.kind == kConsumedKind &&
      c.tenant_id == grant.tenant_id && c.workspace_id == grant.workspace_id &&
      c.grant_id == grant.grant_id && c.grant_digest == verified.digest &&
      c.requester_id == grant.requester_id && c.device_id == grant.device_id &&
      c.command_digest == grant.command_digest && c.authority_digest == grant.authority_digest &&
      c.batch == grant.batch && c.request_id == request_id && c.request_digest == request_digest &&
      uuid(c.consumption_id) && uuid(request_id) && canonical::is_digest(request_digest);
  if (!bound) return refuse(code::kConsumptionBindingMismatch);

  const bool in_time = c.issued_at <= now && c.issued_at >= grant.issued_at &&
                       now < c.dispatch_deadline &&
                       c.dispatch_deadline - c.issued_at <= kMaxDispatchSeconds &&
                       c.dispatch_deadline <= grant.expires_at;
  if (!in_time) return refuse(code::kStaleConsumption);

  auto receipt = verify_consumption_policy(keys, grant, now, policy, request, c.policy_trust,
                                           c.policy_authority, c.policy_receipt);
  if (!receipt) return refuse(receipt.error());

  State next = verified.state;
  next.last_server_time = now;
  return VerifiedConsumption{.consumed = std::move(*consumed),
                             .receipt = std::move(*receipt),
                             .state = std::move(next),
                             .digest = std::move(*digest)};
}

Verified<boundary::Receipt> verify_consumption_policy(
    const GrantKeys& keys, const Grant& grant, std::uint64_t now, const PolicyContext& policy,
    const model::Request& request, const Envelope& policy_trust, const Envelope& policy_authority,
    const boundary::Receipt& policy_receipt) {
  auto manifest = distribution::verify_manifest(policy.roots, policy.state, now, policy_trust);
  if (!manifest) return refuse(manifest.error());
  auto authority = distribution::verify_signed<model::Authority>(manifest->keys, policy_authority,
                                                                 kAuthorityDomain);
  if (!authority) return refuse(authority.error());

  const distribution::State& ps = policy.state;
  const distribution::Bundle& bundle = policy.bundle;
  const model::Authority& a = *authority;
  const Scope scope = grant.scope();

  if (!(scope == ps.scope) || !(scope == bundle.scope) || !(scope == manifest->scope) ||
      manifest->version != ps.trust_version) {
    return refuse(code::kStaleConsumptionPolicy);
  }
  const auto manifest_digest = canonical::digest(*manifest);
  if (!manifest_digest) return refuse(code::kInvalidPolicyTrust);
  if (!ps.trust_digest || *manifest_digest != *ps.trust_digest ||
      manifest->keys != keys.policy_keys || bundle.revision != ps.revision) {
    return refuse(code::kStaleConsumptionPolicy);
  }
  const auto bundle_digest = canonical::digest(bundle);
  if (!bundle_digest) return refuse(code::kInvalidPolicyBundle);
  const bool target_bound = std::visit(
      [&](const auto& target) {
        if constexpr (std::is_same_v<std::decay_t<decltype(target)>, model::Target>) {
          return target.revision_id == grant.target_binding_id;
        } else {
          return target.binding_id == grant.target_binding_id;
        }
      },
      a.target);
  const bool current =
      ps.bundle_digest && *bundle_digest == *ps.bundle_digest &&
      ps.revoked_through < bundle.revision && bundle.revision == grant.policy_generation &&
      bundle.publication_id == grant.policy_revision_id &&
      bundle.candidate_digest == grant.policy_digest && bundle.activates_at <= now &&
      now < bundle.expires_at && a.policy_revision == bundle.revision &&
      a.policy_source == bundle.policy_source && a.evaluator == bundle.evaluator &&
      a.schema == bundle.schema && a.normalization_version == bundle.normalization_version &&
      target_bound;
  if (!current) return refuse(code::kStaleConsumptionPolicy);

  const model::Trust trust{.scope = scope,
                           .actor_id = grant.requester_id,
                           .device_id = grant.device_id,
                           .now = now,
                           .minimum_policy_revision = ps.revision,
                           .authority_keys = manifest->keys};
  const boundary::Receipt native = boundary::evaluate(trust, policy_authority, request);
  boundary::Receipt reconciled = boundary::reconcile(native, policy_receipt);
  if (reconciled.application_decision != "Allow") {
    return refuse(code::kNativeServerPolicyDisagreement);
  }
  return reconciled;
}

}  // namespace orvex_terminal_policy::grants
