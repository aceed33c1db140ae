/*
 * Reads, writes and verifies runbook grants and the records that consume them, both tied to one
 * command of one runbook step through a Source. Signed packets go through verify_grant first; its
 * VerifiedGrant, with the grant, its digest and the advanced state, is the input that
 * verify_consumption checks a consumption against. Readers check shape only, while the verify
 * functions judge values. The caller's state is taken as const, and each success returns a new one
 * to carry forward. A failed check stops the sequence with its code.
 */
#include "policy/runbook_grants.h"

#include <algorithm>
#include <vector>

#include "core/record.h"
#include "policy/canonical.h"
#include "policy/distribution.h"

namespace orvex_terminal_policy::runbook_grants {
namespace {

using core::record::Reader;

// Both limits are inclusive: revisions run from 1 to 128 and command indexes from 0 to 127.
constexpr std::uint64_t kMaxRunbookRevision = 128;
constexpr std::uint64_t kMaxCommandIndex = 127;

// Same order as the reads in read_source and the writes in Source::to_json. Array input carries no
// names, so changing the order changes what read_argument accepts.
constexpr std::string_view kSourceMembers[] = {
    "runbook_id",  "runbook_revision", "manifest_digest",      "plan_id", "plan_digest", "step_id",
    "step_digest", "command_index",    "source_command_digest"};

// A plan or step id of a source: 1 to 128 bytes of ASCII letters, digits, ".", "_", ":", "-".
bool source_id(std::string_view text) {
  // Explicit ASCII ranges keep the result independent of the locale. Any byte of a multi-byte
  // UTF-8 character fails.
  return !text.empty() && text.size() <= 128 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == ':' || c == '-';
  });
}

// Lets one return statement serve both verify functions, whose success types differ.
std::unexpected<Code> refuse(Code code) { return std::unexpected(code); }

}  // namespace

bool uuid(std::string_view text) { return grants::uuid(text); }

// ---- Source -------------------------------------------------------------------------------

bool Source::valid() const {
  // Reading a Source does not run these checks; verify_grant does. Revision 0 or 129 and index 128
  // fail, while revision 128 with index 127 passes. Only the runbook id must be a UUID; plan and
  // step ids may be any text source_id accepts.
  return uuid(runbook_id) && runbook_revision >= 1 && runbook_revision <= kMaxRunbookRevision &&
         source_id(plan_id) && source_id(step_id) && command_index <= kMaxCommandIndex &&
         canonical::is_digest(manifest_digest) && canonical::is_digest(plan_digest) &&
         canonical::is_digest(step_digest) && canonical::is_digest(source_command_digest);
}

namespace {

core::Result<Source> read_source(const Value& value, core::record::Forms forms) {
  Reader r(value, "struct Source", std::span<const std::string_view>(kSourceMembers),
           {.forms = forms});
  // Braced initializers are evaluated left to right, so members are read in the order of
  // kSourceMembers. No read is checked on its own; a failure surfaces only through finish, so the
  // values must not be used before it.
  Source source{.runbook_id = r.string("runbook_id"),
                .runbook_revision = r.u64("runbook_revision"),
                .manifest_digest = r.string("manifest_digest"),
                .plan_id = r.string("plan_id"),
                .plan_digest = r.string("plan_digest"),
                .step_id = r.string("step_id"),
                .step_digest = r.string("step_digest"),
                .command_index = r.u64("command_index"),
                .source_command_digest = r.string("source_command_digest")};
  return r.finish(std::move(source));
}

}  // namespace

// Also the reader for the source nested in a Grant or Consumed, so a signed record must spell its
// source as an object.
core::Result<Source> Source::read(const Value& value) {
  return read_source(value, core::record::Forms::object_only);
}

// Takes the array form too, unlike read; the values still need valid().
core::Result<Source> Source::read_argument(const Value& value) {
  return read_source(value, core::record::Forms::object_or_array);
}

// Goes through read, so array text is refused here as well.
core::Result<Source> Source::parse(std::string_view text) {
  return core::record::from_text(text, Source::read);
}

Value Source::to_json() const {
  Value out = Value::object();
  out["runbook_id"] = runbook_id;
  out["runbook_revision"] = runbook_revision;
  out["manifest_digest"] = manifest_digest;
  out["plan_id"] = plan_id;
  out["plan_digest"] = plan_digest;
  out["step_id"] = step_id;
  out["step_digest"] = step_digest;
  out["command_index"] = command_index;
  out["source_command_digest"] = source_command_digest;
  return out;
}

// Keeps the member name and form of the source identical in grants and consumptions.
void Source::write_into(Value& object) const { object["source"] = to_json(); }

// ---- Grant --------------------------------------------------------------------------------

grants::Grant Grant::common() const {
  // Copies only the shared base members, dropping the source and the two runbook digests. A digest
  // of this projection would therefore differ from the digest of the full grant.
  grants::Grant projection;
  static_cast<grants::GrantMembers&>(projection) = static_cast<const grants::GrantMembers&>(*this);
  return projection;
}

core::Result<Grant> Grant::read(const Value& value) {
  // The shared names come first and the runbook members after them, matching the order in to_json.
  // The vector must outlive the reader, which is given only a span over it.
  std::vector<std::string_view> names(std::begin(grants::kGrantMemberNames),
                                      std::end(grants::kGrantMemberNames));
  names.insert(names.end(), {"source", "source_state_digest", "conditions_digest"});
  Reader r(value, "struct Grant", std::span<const std::string_view>(names));
  Grant grant;
  grants::detail::read_members(r, grant);
  grant.source = r.required("source", Source::read);
  grant.source_state_digest = r.string("source_state_digest");
  grant.conditions_digest = r.string("conditions_digest");
  return r.finish(std::move(grant));
}

core::Result<Grant> Grant::parse(std::string_view text) {
  return core::record::from_text(text, Grant::read);
}

Value Grant::to_json() const {
  Value out = Value::object();
  grants::detail::write_members(*this, out);
  source.write_into(out);
  out["source_state_digest"] = source_state_digest;
  out["conditions_digest"] = conditions_digest;
  return out;
}

// ---- Consumed -----------------------------------------------------------------------------

core::Result<Consumed> Consumed::read(const Value& value) {
  std::vector<std::string_view> names(std::begin(grants::kConsumedMemberNames),
                                      std::end(grants::kConsumedMemberNames));
  // A new member has to be added here, to the reads below and to serialize, or the strict reader
  // will refuse what serialize writes.
  names.insert(names.end(), {"proposal_id", "review_digest", "source", "source_state_digest",
                             "conditions_digest"});
  Reader r(value, "struct Consumed", std::span<const std::string_view>(names));
  Consumed consumed;
  grants::detail::read_members(r, consumed);
  consumed.proposal_id = r.string("proposal_id");
  consumed.review_digest = r.string("review_digest");
  consumed.source = r.required("source", Source::read);
  consumed.source_state_digest = r.string("source_state_digest");
  consumed.conditions_digest = r.string("conditions_digest");
  return r.finish(std::move(consumed));
}

core::Result<Consumed> Consumed::deserialize(std::string_view text) {
  return core::record::from_text(text, Consumed::read);
}

Value Consumed::serialize() const {
  Value out = Value::object();
  grants::detail::write_members(*this, out);
  out["proposal_id"] = proposal_id;
  out["review_digest"] = review_digest;
  source.write_into(out);
  out["source_state_digest"] = source_state_digest;
  out["conditions_digest"] = conditions_digest;
  return out;
}

// ---- Verification -------------------------------------------------------------------------

Verified<VerifiedGrant> verify_grant(const grants::GrantKeys& keys, const grants::State& state,
                                     const ExpectedRunbookGrant& expected, std::uint64_t now,
                                     const grants::GrantPacket& packet) {
  // The keys that check the grant's signature come from this verified trust, so it has to succeed
  // first.
  auto trust = grants::verify_trust(keys, state, now, packet.trust);
  if (!trust) return refuse(trust.error());
  auto grant = distribution::verify_signed<Grant>(trust->keys, packet.envelope, kGrantDomain);
  if (!grant) return refuse(grant.error());
  const Grant& g = *grant;

  // Only single grants at revision 1 pass. The length tests on the expected digests mean an unset,
  // empty expectation is refused rather than treated as matching anything. Every mismatch here,
  // including policy and session ones, gives the same code.
  const bool bound =
      expected.common.revision == 1 && !expected.common.batch && g.revision == 1 &&
      g.source.valid() && g.source == expected.source &&
      canonical::is_digest(g.source_state_digest) && canonical::is_digest(g.conditions_digest) &&
      expected.source_state_digest.size() == 64 &&
      expected.source_state_digest == g.source_state_digest &&
      expected.conditions_digest.size() == 64 &&
      expected.conditions_digest == g.conditions_digest &&
      g.authority_digest == expected.authority_digest && g.session_id == expected.session_id &&
      g.target_binding_id == expected.target_binding_id &&
      g.accepted_revision_id == expected.accepted_revision_id &&
      g.policy_revision_id == expected.policy_revision_id &&
      g.policy_digest == expected.policy_digest &&
      g.policy_generation == expected.policy_generation &&
      g.config_digest == expected.config_digest;
  if (!bound) return refuse(code::kRunbookGrantSourceMismatch);

  // Taken over the full grant, source included, and passed beside the common projection below so
  // that the shared checks work with the digest of the runbook grant.
  auto digest = canonical::digest(g);
  if (!digest) return refuse(code::kInvalidRunbookGrant);
  auto next = grants::verify_grant_fields(state, expected.common, now, packet, *trust, g.common(),
                                          *digest, kGrantKind);
  if (!next) return refuse(next.error());
  // g refers to the grant being moved from, so it must not be used from here on. The device key is
  // copied into an owned string.
  return VerifiedGrant{.grant = std::move(*grant),
                       .state = std::move(*next),
                       .digest = std::move(*digest),
                       .envelope = packet.envelope,
                       .device_key = std::string(keys.device_key)};
}

Verified<VerifiedConsumption> verify_consumption(
    const grants::GrantKeys& keys, const VerifiedGrant& verified, std::string_view request_id,
    std::string_view request_digest, std::uint64_t now, const grants::PolicyContext& policy,
    const model::Request& request, const grants::ConsumptionPacket& packet) {
  // A packet marked as replayed is refused before any signature work.
  if (packet.replayed) return refuse(grants::code::kConsumptionReplayed);
  const Grant& grant = verified.grant;

  auto trust = grants::verify_trust(keys, verified.state, now, packet.trust);
  if (!trust) return refuse(trust.error());
  const auto trust_digest = canonical::digest(*trust);
  if (!trust_digest) return refuse(grants::code::kInvalidGrantTrust);
  // The trust must be the very one the grant names. Even a correctly verified trust with another
  // version or digest is refused as stale.
  if (*trust_digest != grant.trust_digest || trust->version != grant.trust_version) {
    return refuse(grants::code::kStaleGrantTrust);
  }

  auto consumed =
      distribution::verify_signed<Consumed>(trust->keys, packet.envelope, kConsumedDomain);
  if (!consumed) return refuse(consumed.error());
  const Consumed& c = *consumed;
  auto digest = canonical::digest(c);
  if (!digest) return refuse(code::kInvalidRunbookConsumption);

  // The digest the packet states must equal the one recomputed from the signed record. The other
  // tests tie the record to this grant, its source and the caller's request; grant_digest is
  // compared with the full digest that verify_grant stored.
  const bool bound =
      packet.digest == *digest && c.schema_version == 1 && c.kind == kConsumedKind &&
      c.tenant_id == grant.tenant_id && c.workspace_id == grant.workspace_id &&
      c.grant_id == grant.grant_id && c.grant_digest == verified.digest &&
      c.requester_id == grant.requester_id && c.device_id == grant.device_id &&
      c.command_digest == grant.command_digest && c.authority_digest == grant.authority_digest &&
      c.proposal_id == grant.proposal_id && c.review_digest == grant.review_digest &&
      c.source == grant.source && c.source_state_digest == grant.source_state_digest &&
      c.conditions_digest == grant.conditions_digest && c.request_id == request_id &&
      c.request_digest == request_digest && uuid(c.consumption_id) && uuid(request_id) &&
      canonical::is_digest(request_digest);
  if (!bound) return refuse(code::kRunbookConsumptionBindingMismatch);

  // With a grant valid from 1000 to 1100, a consumption issued at 1040 with deadline 1050 passes
  // at 1045 if 10 seconds is within kMaxDispatchSeconds; at 1050 it is stale. The subtraction
  // cannot wrap, because the earlier tests already give issued_at <= now < dispatch_deadline; keep
  // that order.
  const bool in_time = c.issued_at <= now && c.issued_at >= grant.issued_at &&
                       now < c.dispatch_deadline &&
                       c.dispatch_deadline - c.issued_at <= grants::kMaxDispatchSeconds &&
                       c.dispatch_deadline <= grant.expires_at;
  if (!in_time) return refuse(grants::code::kStaleConsumption);

  // The policy context must use the same roots as the grant keys before its receipt is evaluated.
  if (policy.roots != keys.policy_roots) return refuse(code::kRunbookPolicyRootsChanged);

  auto receipt =
      grants::verify_consumption_policy(keys, grant.common(), now, policy, request, c.policy_trust,
                                        c.policy_authority, c.policy_receipt);
  if (!receipt) return refuse(receipt.error());
  // A receipt that verifies is still refused unless its risk is observational.
  if (receipt->risk != kObservational) return refuse(code::kRunbookOperationUnavailable);

  // Computed from the request itself, so an absent prior_digest counts as null. It is returned
  // separately from the request_digest supplied by the caller.
  auto operation_digest = canonical::digest(request);
  if (!operation_digest) return refuse(code::kInvalidRunbookOperation);

  // Only the copy gets the new server time; the VerifiedGrant keeps its own state, so later checks
  // should use the returned one.
  grants::State next = verified.state;
  next.last_server_time = now;
  return VerifiedConsumption{.consumed = std::move(*consumed),
                             .receipt = std::move(*receipt),
                             .state = std::move(next),
                             .digest = std::move(*digest),
                             .operation_digest = std::move(*operation_digest)};
}

}  // namespace orvex_terminal_policy::runbook_grants
