/*
 * Decides whether a provider policy document permits one consented request, and turns it into an
 * outcome of "allow" or "deny". Target snapshots are built first: a remote one is checked as a
 * plain record, while a local one is also tied to a live session from the host. checked_state then
 * takes the retained request, the signed proof, the ticket, the current policy and a snapshot, and
 * narrows them step by step until a local evaluation agrees with the received receipt.
 * checked_delivery wraps that for a consumed consent and insists on an allow. Nothing is cached
 * between calls, so a snapshot is rechecked against the binding whenever it is relied on.
 */
#include "assistant/request/context_provider_policy.h"

#include <algorithm>

#include "assistant/context/context_records_detail.h"
#include "core/record.h"
#include "core/url.h"
#include "core/uuid.h"
#include "policy/canonical.h"
#include "policy/distribution.h"

namespace terminal::context_provider_policy {
namespace {

using core::json::Value;
namespace rec = core::record;
namespace boundary = orvex_terminal_policy::boundary;
namespace dist = orvex_terminal_policy::distribution;
namespace canonical = orvex_terminal_policy::canonical;
using context_provider_consent::member;
using context_provider_consent::non_negative;

// Exclusive upper bound for generations, versions and times. Integers up to this size are exact in
// a double, so a JSON peer that stores numbers that way reads the same value: 9007199254740991
// passes, 9007199254740992 is refused.
constexpr std::uint64_t kSafeLimit = 9'007'199'254'740'992;  // 2^53

// Gives nearly every refusal here the same sentence, so the caller does not learn which check
// failed. Errors passed on through QS_TRY keep their own text.
std::unexpected<std::string> policy_failure() { return core::fail(std::string(kPolicy)); }

// Zero is refused, so a record whose generation was left at zero cannot pass.
bool safe_generation(std::uint64_t g) { return g >= 1 && g < kSafeLimit; }

// The five arguments share one type, so a swapped pair still compiles. Keep the order tenant,
// workspace, owner, device, session at each call.
bool same_session(const Binding& b, std::string_view tenant, std::string_view workspace,
                  std::string_view owner, std::string_view device, std::string_view session) {
  return tenant == b.tenant_id && workspace == b.workspace_id && owner == b.owner_id &&
         device == b.device_id && session == b.session_id;
}

// Accepts an endpoint only in the exact spelling the URL parser would write back, so two different
// texts cannot stand for the same address in the later string comparisons.
bool strict_https(std::string_view endpoint) {
  if (endpoint.size() > 512) return false;
  for (const char c : endpoint) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x21. The cast
    // keeps them at 128 to 255, so this loop refuses just backslash, space, control characters and
    // DEL, and leaves the rest to the parser.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x21 || u == 0x7F) return false;
  }
  const auto url = core::url::Url::parse(endpoint);
  // The href comparison refuses anything the parser normalises, such as an upper-case host.
  // Credentials, query and fragment are refused separately because a URL can carry them and still
  // be in normal form.
  return url && url->scheme() == "https" && url->href() == endpoint && !url->has_credentials() &&
         !url->query() && !url->fragment();
}

// Ties a remote snapshot to the caller's binding in two steps: the binding record must name the
// same session, then the target must repeat that record's ids and endpoint. Without the second
// step a valid binding could be paired with another target.
core::Status check_remote(const Binding& b, const RemoteTargetSnapshot& s) {
  const TargetBinding& t = s.binding;
  if (!core::url::Url::parse(t.endpoint)) return policy_failure();
  if (s.status != "current" || t.schema_version != 1) return policy_failure();
  if (!same_session(b, t.tenant_id, t.workspace_id, t.owner_id, t.device_id, t.session_id))
    return policy_failure();
  if (!core::is_canonical_uuid(t.binding_id) || !core::is_canonical_uuid(t.accepted_revision_id) ||
      !core::is_canonical_uuid(t.device_id) || !core::is_canonical_uuid(t.session_id))
    return policy_failure();
  if (!safe_generation(t.generation) || t.created_at >= kSafeLimit || t.asset_id.empty() ||
      t.asset_id.size() > 128 || t.endpoint.size() > 512)
    return policy_failure();
  if (!strict_https(t.endpoint)) return policy_failure();
  const model::Target& target = s.target;
  if (target.scope.tenant_id != b.tenant_id || target.scope.workspace_id != b.workspace_id ||
      target.revision_id != t.binding_id || target.asset_id != t.asset_id ||
      target.endpoint != t.endpoint || !target.accepted ||
      (target.classification != "production" && target.classification != "development"))
    return policy_failure();
  return {};
}

}  // namespace

// ---- Records ------------------------------------------------------------------------------

core::Result<TargetBinding> TargetBinding::read(const Value& value) {
  // The field accessors return plain values and the Result comes from finish, so the record must
  // not be used before finish has accepted it. The name list has to stay in step with the fields
  // read below and with to_json, because TargetSnapshot::recheck sends a remote snapshot through
  // both.
  rec::Reader r(value, "struct TargetBinding",
                {"schema_version", "tenant_id", "workspace_id", "binding_id", "session_id",
                 "device_id", "owner_id", "generation", "accepted_revision_id", "asset_id",
                 "endpoint", "created_at"});
  TargetBinding t{.schema_version = r.u32("schema_version"),
                  .tenant_id = r.string("tenant_id"),
                  .workspace_id = r.string("workspace_id"),
                  .binding_id = r.string("binding_id"),
                  .session_id = r.string("session_id"),
                  .device_id = r.string("device_id"),
                  .owner_id = r.string("owner_id"),
                  .generation = r.u64("generation"),
                  .accepted_revision_id = r.string("accepted_revision_id"),
                  .asset_id = r.string("asset_id"),
                  .endpoint = r.string("endpoint"),
                  .created_at = r.u64("created_at")};
  return r.finish(std::move(t));
}

Value TargetBinding::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["binding_id"] = binding_id;
  v["session_id"] = session_id;
  v["device_id"] = device_id;
  v["owner_id"] = owner_id;
  v["generation"] = generation;
  v["accepted_revision_id"] = accepted_revision_id;
  v["asset_id"] = asset_id;
  v["endpoint"] = endpoint;
  v["created_at"] = created_at;
  return v;
}

core::Result<LocalBinding> LocalBinding::read(const Value& value) {
  rec::Reader r(value, "struct LocalBinding",
                {"schema_version", "kind", "tenant_id", "workspace_id", "binding_id", "session_id",
                 "device_id", "owner_id", "generation", "created_at"});
  LocalBinding t{.schema_version = r.u32("schema_version"),
                 .kind = r.string("kind"),
                 .tenant_id = r.string("tenant_id"),
                 .workspace_id = r.string("workspace_id"),
                 .binding_id = r.string("binding_id"),
                 .session_id = r.string("session_id"),
                 .device_id = r.string("device_id"),
                 .owner_id = r.string("owner_id"),
                 .generation = r.u64("generation"),
                 .created_at = r.u64("created_at")};
  return r.finish(std::move(t));
}

Value LocalBinding::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["binding_id"] = binding_id;
  v["session_id"] = session_id;
  v["device_id"] = device_id;
  v["owner_id"] = owner_id;
  v["generation"] = generation;
  v["created_at"] = created_at;
  return v;
}

core::Result<RemoteTargetSnapshot> RemoteTargetSnapshot::read(const Value& value) {
  rec::Reader r(value, "struct RemoteTargetSnapshot", {"binding", "target", "status"});
  // Nested records go through their own readers, so a malformed binding or target makes the whole
  // snapshot fail. Their contents are judged later by check_remote.
  RemoteTargetSnapshot s{.binding = r.required("binding", TargetBinding::read),
                         .target = r.required("target", model::Target::read),
                         .status = r.string("status")};
  return r.finish(std::move(s));
}

Value RemoteTargetSnapshot::to_json() const {
  Value v = Value::object();
  v["binding"] = binding.to_json();
  v["target"] = target.to_json();
  v["status"] = status;
  return v;
}

core::Result<LocalTargetSnapshot> LocalTargetSnapshot::read(const Value& value) {
  rec::Reader r(value, "struct LocalTargetSnapshot", {"binding", "target", "status"});
  // Session, attachment_id and session_binding are not part of the JSON and stay at their defaults
  // here. Such a snapshot cannot pass TargetSnapshot::recheck until local_target_snapshot has
  // filled them in.
  LocalTargetSnapshot s{.binding = r.required("binding", LocalBinding::read),
                        .target = r.required("target", model::LocalTarget::read),
                        .status = r.string("status")};
  return r.finish(std::move(s));
}

Value LocalTargetSnapshot::to_json() const {
  // Leaves out the session handle, the attachment id and the session binding, so reading this text
  // back does not restore a usable local snapshot.
  Value v = Value::object();
  v["binding"] = binding.to_json();
  v["target"] = target.to_json();
  v["status"] = status;
  return v;
}

bool LocalTargetSnapshot::operator==(const LocalTargetSnapshot& o) const {
  // Weak pointers have no equality operator. If neither is ordered before the other they share one
  // control block, which holds even after the session is gone; two empty handles also count as the
  // same.
  const bool same_handle = !session.owner_before(o.session) && !o.session.owner_before(session);
  return binding == o.binding && target == o.target && status == o.status &&
         attachment_id == o.attachment_id && session_binding == o.session_binding && same_handle;
}

Value TargetSnapshot::to_json() const {
  return std::visit([](const auto& s) { return s.to_json(); }, snapshot);
}

// Returns the target by value in the common authority type, so checked_state can compare it with
// the signed authority without knowing whether it is local or remote.
model::AuthorityTarget TargetSnapshot::target() const {
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&snapshot)) return remote->target;
  return std::get<LocalTargetSnapshot>(snapshot).target;
}

// ---- Snapshots ----------------------------------------------------------------------------

core::Result<TargetSnapshot> target_snapshot(const Binding& binding, const Value& value) {
  auto read = RemoteTargetSnapshot::read(value);
  // The reader's own error is replaced by the common policy sentence.
  if (!read) return policy_failure();
  QS_TRY(check_remote(binding, *read));
  return TargetSnapshot{std::move(*read)};
}

// Local counterpart of check_remote. The binding and the target each carry the session ids and the
// generation, and both copies must agree with the caller's binding and with each other. The
// versions and the kind are fixed at 2 and "local_shell", and the classification must be
// "development".
core::Status validate_local(const Binding& b, const LocalTargetSnapshot& s) {
  const LocalBinding& l = s.binding;
  const model::LocalTarget& t = s.target;
  const bool ok =
      s.status == "current" && l.schema_version == 2 && l.kind == "local_shell" &&
      same_session(b, l.tenant_id, l.workspace_id, l.owner_id, l.device_id, l.session_id) &&
      core::is_canonical_uuid(l.binding_id) && core::is_canonical_uuid(l.device_id) &&
      core::is_canonical_uuid(l.session_id) && safe_generation(l.generation) &&
      l.created_at < kSafeLimit && t.schema_version == 2 && t.kind == "local_shell" &&
      t.classification == "development" && t.scope.tenant_id == b.tenant_id &&
      t.scope.workspace_id == b.workspace_id && t.actor_id == b.owner_id &&
      t.device_id == b.device_id && t.session_id == b.session_id &&
      t.binding_id == l.binding_id && t.generation == l.generation;
  if (!ok) return policy_failure();
  return {};
}

core::Result<TargetSnapshot> local_target_snapshot(session::Host& host, const Binding& binding,
                                                   std::string_view attachment_id,
                                                   const Value& value) {
  auto read = LocalTargetSnapshot::read(value);
  if (!read) return policy_failure();
  QS_TRY(validate_local(binding, *read));
  // The host is asked once the record itself has passed. The session it returns must be local and
  // must confirm the attachment before the snapshot is given its handle.
  auto live = QS_TRY(host.get(binding));
  if (live->remote()) return policy_failure();
  QS_TRY(live->verify_local_attachment(attachment_id));
  // Recheck depends on these three values: the handle finds the session again, the attachment id
  // is verified anew, and the saved binding must equal the one passed in later.
  read->session = live;
  read->attachment_id = std::string(attachment_id);
  read->session_binding = binding;
  return TargetSnapshot{std::move(*read)};
}

core::Status TargetSnapshot::recheck(const Binding& binding) const {
  if (const auto* remote = std::get_if<RemoteTargetSnapshot>(&snapshot)) {
    // Sends the stored record through its JSON form so that reading and check_remote run again
    // with exactly the rules used at creation. The rebuilt snapshot is dropped; success is all
    // that matters. The host is not asked about a remote target.
    QS_TRY(target_snapshot(binding, remote->to_json()));
    return {};
  }
  const auto& local = std::get<LocalTargetSnapshot>(snapshot);
  QS_TRY(validate_local(binding, local));
  // An empty session_binding means the snapshot did not come from local_target_snapshot, so it is
  // refused before the handle is looked at.
  if (!local.session_binding || !(*local.session_binding == binding)) return policy_failure();
  // A closed session (even one something else still holds) is no longer live.
  const std::shared_ptr<session::Session> live = local.session.lock();
  if (!live || !live->current() || live->remote()) return policy_failure();
  QS_TRY(live->verify_local_attachment(local.attachment_id));
  return {};
}

// ---- Preflight ----------------------------------------------------------------------------

core::Result<Configuration> Configuration::read(const Value& value) {
  rec::Reader r(value, "struct Configuration", {"version", "digest"});
  Configuration c{.version = r.u64("version"), .digest = r.string("digest")};
  return r.finish(std::move(c));
}

bool Configuration::valid() const {
  // A digest in upper-case hexadecimal is refused, not converted, since digests are compared as
  // text.
  return version >= 1 && version < kSafeLimit && context_detail::lower_hex_digest(digest);
}

core::Result<Preflight> Preflight::read(const Value& value) {
  rec::Reader r(value, "struct Preflight",
                {"consent", "request", "authority", "trust", "receipt", "configuration",
                 "expires_at", "egress_authorized", "upstream_verified"});
  // The consent record stays raw JSON here because checked_outcome validates it later against the
  // ticket and the proof. Optional members become empty values, and checked_state decides which of
  // them each path must or must not have.
  Preflight p{.consent = r.required("consent", rec::as_value),
              .request = r.optional("request", model::Request::read),
              .authority = r.optional("authority", model::Envelope::read),
              .trust = r.optional("trust", model::Envelope::read),
              .receipt = r.required("receipt", boundary::Receipt::read),
              .configuration = r.optional("configuration", Configuration::read),
              .expires_at = r.optional("expires_at", rec::as_u64),
              .egress_authorized = r.boolean("egress_authorized"),
              .upstream_verified = r.boolean("upstream_verified")};
  return r.finish(std::move(p));
}

Value PolicyOutcome::to_json() const {
  Value v = Value::object();
  v["review_id"] = review_id;
  v["generation"] = generation;
  v["consent_id"] = consent_id;
  v["state"] = state;
  // A missing expiry is written as null, not dropped, so the object has the same seven members for
  // allow and deny.
  v["expires_at"] = expires_at ? Value(*expires_at) : Value(nullptr);
  v["egress_authorized"] = egress_authorized;
  v["upstream_verified"] = upstream_verified;
  return v;
}

// A denial is a successful result of checked_state, so a caller that needs permission must also
// pass this check. The expiry second itself is already too late: with expires_at 100, a now of 99
// passes and 100 fails.
core::Status PolicyOutcome::require_allow(const PolicyOutcome& o, std::uint64_t now) {
  if (!o.expires_at || o.state != "allow" || !(now < *o.expires_at)) return policy_failure();
  return {};
}

// Returns a failure when the evidence is malformed or inconsistent, and a successful outcome with
// state "deny" when a well-formed document refuses. The order matters: the proof is matched to the
// request before its intent is used, and signatures are verified before the authority's fields are
// trusted as input to the evaluation.
core::Result<PolicyOutcome> checked_state(const NativeReviewedRequest& request,
                                          const ConsentProof& proof, const ReviewTicket& ticket,
                                          const terminal_distribution::CurrentPolicy& policy,
                                          const TargetSnapshot& target, std::uint64_t now,
                                          Value preflight_value, std::string_view expected_state) {
  // 1-5: the ticket, the attempt, the proof.
  QS_TRY(context_request_ownership::ReviewTicket::validate(ticket));
  const Binding& binding = request.review.binding;
  QS_TRY(request.runtime.check(binding));
  const std::string& attempt = request.runtime.review_id();
  // A changed review gets its own message, unlike the generation mismatch below, which uses the
  // common policy sentence.
  if (attempt.size() != 64 || attempt != ticket.review_id)
    return core::fail(std::string(context_diagnosis_runtime::kReviewChanged));
  if (request.runtime.generation() != ticket.generation) return policy_failure();
  // Later steps read operation, consent_id, payload_digest and expires_at straight from the
  // intent. This call ties those values to the retained request first.
  QS_TRY(context_provider_consent::matches_request(proof, request));

  // 6-8: the document's shape and the request it evaluated.
  static constexpr std::string_view kMembers[] = {
      "consent",       "request",    "authority",         "trust",            "receipt",
      "configuration", "expires_at", "egress_authorized", "upstream_verified"};
  // Equal size plus the presence of each name leaves no room for an extra member. A member that
  // does not apply must still be there as null; leaving it out is refused. This also makes the
  // dereference of "request" below valid.
  bool shaped = preflight_value.is_object() && preflight_value.size() == std::size(kMembers);
  for (const auto name : kMembers) shaped = shaped && member(preflight_value, name) != nullptr;
  if (!shaped || core::json::write(preflight_value).size() > kPreflightBound)
    return policy_failure();
  const Value* operation = member(proof.intent, "operation");
  // The request the policy must have evaluated, rebuilt from the signed intent. It is compared
  // with the raw member here and with the parsed request further down, so neither form can differ
  // from what was signed.
  Value expected = Value::object();
  expected["schema_version"] = 1;
  expected["operation"] = operation ? *operation : Value(nullptr);
  expected["prior_digest"] = nullptr;
  const Value& sent_request = *member(preflight_value, "request");
  if (!sent_request.is_null() && !core::json::equal(sent_request, expected)) return policy_failure();
  auto read = Preflight::read(preflight_value);
  if (!read) return policy_failure();
  const Preflight& p = *read;

  // 9: times and the fixed flags.
  const auto consent_expiry = non_negative(member(proof.intent, "expires_at"));
  // The document must carry false for all three flags, even when it allows the request. Permission
  // is expressed by the outcome's state and expiry instead.
  if (!consent_expiry || now >= kSafeLimit || now >= *consent_expiry || p.egress_authorized ||
      p.upstream_verified || p.receipt.fallback_authorized)
    return policy_failure();

  // expires_at is set only at the very end of the allow path, so a denial leaves here without one
  // and require_allow refuses it.
  PolicyOutcome outcome{.review_id = ticket.review_id, .generation = ticket.generation};
  if (const Value* id = member(proof.intent, "consent_id"); id && id->is_string())
    outcome.consent_id = id->get<std::string>();

  bool allow_path = false;
  if (p.consent.is_null()) {
    // 10: a refusal without a consent record.
    if (p.request || p.receipt.application_decision != "Deny") return policy_failure();
  } else {
    // 11: the consent record in the document, and the request it evaluated.
    if (!p.request) return policy_failure();
    // checked_outcome gets the record wrapped in an object under "consent", and checks it against
    // this ticket and proof. Its state must then equal expected_state, which checked_delivery sets
    // to "consumed".
    const auto consent =
        QS_TRY(context_provider_consent::checked_outcome(ticket, proof, Value{{"consent", p.consent}}));
    if (!core::json::equal(p.request->to_json(), expected) ||
        Value(consent.state) != Value(std::string(expected_state)))
      return policy_failure();
    // Any decision other than the exact text "Deny" goes on to the allow path. An unknown word is
    // therefore not treated as a refusal, but it still has to end in a reconciled "Allow" below.
    allow_path = p.receipt.application_decision != "Deny";
  }

  if (!allow_path) {
    // 12: the deny path carries nothing else.
    if (p.expires_at || p.authority || p.trust || p.configuration ||
        p.receipt.evaluator != boundary::kEvaluator || p.receipt.schema != boundary::kSchema)
      return policy_failure();
    outcome.state = "deny";
    return outcome;
  }

  // 13: the allow path.
  const dist::State& state = policy.verified.state;
  if (!p.expires_at || !p.configuration || !p.configuration->valid()) return policy_failure();
  const std::uint64_t x = *p.expires_at;
  // The permission must end after now, no later than the consent, and within kAllowWindow. With
  // now 1000 and a consent expiry of 1060, an x of 1000 or 1061 is refused whatever the window is.
  if (x > *consent_expiry || x > now + kAllowWindow || x <= now) return policy_failure();
  if (!policy.verified.usable_policy || now >= policy.verified.expires_at ||
      x > policy.verified.expires_at || !policy.verified.bundle)
    return policy_failure();
  const dist::Bundle& bundle = *policy.verified.bundle;
  if (!p.trust) return policy_failure();
  // The received manifest must verify against the pinned roots, then match the version, keys and
  // digest already held in the local policy state. A properly signed manifest that differs from
  // the held one is still refused.
  const auto manifest = dist::verify_manifest(policy.roots, state, now, *p.trust);
  if (!manifest) return policy_failure();
  const auto manifest_digest = canonical::digest(*manifest);
  const auto bundle_digest = canonical::digest(bundle);
  if (manifest->version != state.trust_version || manifest->keys != policy.trust_keys ||
      !state.trust_digest || !manifest_digest || *state.trust_digest != *manifest_digest ||
      !state.bundle_digest || !bundle_digest || *state.bundle_digest != *bundle_digest)
    return policy_failure();
  // Revocation includes its own number: revision 7 fails when revoked_through is 7 and passes when
  // it is 6. The bundle must be active now, and x may not outlive the bundle or the manifest.
  if (bundle.revision != state.revision || bundle.revision <= state.revoked_through ||
      bundle.activates_at > now || now >= bundle.expires_at || x > bundle.expires_at ||
      x > manifest->expires_at)
    return policy_failure();
  if (!p.authority) return policy_failure();
  // Uses the held trust keys, which were just shown to equal the manifest's keys. Fields of the
  // authority are read from the verified result, not from the envelope.
  const auto authority =
      dist::verify_signed<model::Authority>(policy.trust_keys, *p.authority, boundary::kAuthorityDomain);
  if (!authority) return policy_failure();
  const model::Authority& a = *authority;
  // Confirms that the target still belongs to this binding before its contents are compared with
  // the signed target below.
  QS_TRY(target.recheck(binding));
  if (!(a.scope == bundle.scope) || !(a.scope == state.scope) ||
      a.scope.tenant_id != binding.tenant_id || a.scope.workspace_id != binding.workspace_id ||
      a.actor_id != binding.owner_id || a.device_id != binding.device_id)
    return policy_failure();
  if (a.schema != bundle.schema || a.evaluator != bundle.evaluator ||
      a.normalization_version != bundle.normalization_version ||
      a.policy_source != bundle.policy_source || a.policy_revision != bundle.revision)
    return policy_failure();
  if (!(a.target == target.target())) return policy_failure();
  // The signed expiry must equal the document's expires_at exactly, so the unsigned value cannot
  // lengthen or shorten the permission.
  if (a.adapter || a.issued_at > now || a.expires_at != x || x > a.membership_expires_at)
    return policy_failure();
  // Exactly one rule is required, which makes front() valid and leaves no choice about which
  // provider the authority covers.
  if (a.providers.size() != 1 || operation == nullptr) return policy_failure();
  const model::ProviderRule& rule = a.providers.front();
  // A missing or non-string member counts as a mismatch. The type test must come before get_ref,
  // which does not convert other types.
  const auto text_equal = [&](std::string_view key, const std::string& expected_text) {
    const Value* v = member(*operation, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected_text;
  };
  if (!text_equal("provider_id", rule.provider_id) || !text_equal("model_id", rule.model_id) ||
      !text_equal("endpoint", rule.endpoint) || !text_equal("upstream", rule.upstream) ||
      !rule.redirects.empty())
    return policy_failure();
  const auto& classes = rule.classifications;
  // The list needs one to four distinct known names, and "restricted" must be among them.
  // {"public", "restricted"} passes; {"restricted", "restricted"} fails at i = 0, because the
  // search from index 1 finds the second copy. For the last element that search range is empty.
  bool classes_ok = !classes.empty() && classes.size() <= 4 &&
                    std::find(classes.begin(), classes.end(), "restricted") != classes.end();
  for (std::size_t i = 0; classes_ok && i < classes.size(); ++i) {
    const std::string& c = classes[i];
    classes_ok = (c == "public" || c == "internal" || c == "restricted" || c == "confidential") &&
                 std::find(classes.begin() + static_cast<std::ptrdiff_t>(i) + 1, classes.end(), c) ==
                     classes.end();
  }
  if (!classes_ok || !a.consent) return policy_failure();
  const auto operation_digest = context_provider_consent::digest(*operation);
  const Value* payload_digest = member(proof.intent, "payload_digest");
  // Binds the authority to this one consent: the same operation, the same payload digest and the
  // same expiry as the signed intent. An authority issued for other content fails here.
  if (!operation_digest || a.consent->operation_digest != *operation_digest ||
      payload_digest == nullptr || !payload_digest->is_string() ||
      a.consent->redacted_content_digest != payload_digest->get_ref<const std::string&>() ||
      a.consent->expires_at != *consent_expiry)
    return policy_failure();
  // Built from the caller's binding, clock and held policy, with the scope already matched above,
  // so the evaluation does not take its ground rules from the received receipt.
  const model::Trust trust{.scope = a.scope,
                           .actor_id = binding.owner_id,
                           .device_id = binding.device_id,
                           .now = now,
                           .minimum_policy_revision = bundle.revision,
                           .authority_keys = policy.trust_keys};
  const boundary::Receipt native = boundary::evaluate(trust, *p.authority, *p.request);
  // The request is evaluated locally and the result is combined with the received receipt. The
  // checks below look at the combined receipt, so the received decision is not enough by itself.
  const boundary::Receipt final_receipt = boundary::reconcile(native, p.receipt);
  static const std::vector<std::string> kObligations = {"explicit_consent", "final_redaction",
                                                        "no_fallback"};
  // Vector comparison depends on order, so the obligations must be exactly these three in this
  // sequence; an extra one is refused too.
  if (final_receipt.application_decision != "Allow" || final_receipt.risk != "egress" ||
      final_receipt.obligations != kObligations || final_receipt.fallback_authorized)
    return policy_failure();
  // The session may have closed or the review changed while the signatures and the policy were
  // being checked. Both are tested again as the last step before the outcome becomes "allow".
  QS_TRY(target.recheck(binding));
  QS_TRY(request.runtime.check_review(binding, ticket.review_id));
  outcome.state = "allow";
  outcome.expires_at = x;
  return outcome;
}

// Accepts a delivery only if its preflight embeds the very consent record the caller holds as
// consumed, and that preflight still yields an unexpired allow.
core::Status checked_delivery(const NativeReviewedRequest& request, const ConsentProof& proof,
                              const ReviewTicket& ticket,
                              const terminal_distribution::CurrentPolicy& policy,
                              const TargetSnapshot& target, std::uint64_t now,
                              const Value& consumed, Value delivery) {
  if (request.preview.schema_version != 10 || request.review.schema_version != 4)
    return policy_failure();
  // These lookups may run before the is_object test because member returns nullptr for a value
  // that is not an object.
  const Value* kind = member(delivery, "kind");
  const Value* preflight = member(delivery, "preflight");
  const Value* consumed_digest = member(delivery, "consumed_digest");
  const Value* state = member(consumed, "state");
  const Value* operation = member(proof.intent, "operation");
  const Value* provider = operation ? member(*operation, "provider_id") : nullptr;
  if (!delivery.is_object() || delivery.size() != 3 || kind == nullptr ||
      *kind != Value("local_result_delivery") || preflight == nullptr || state == nullptr ||
      *state != Value("consumed") || consumed_digest == nullptr || !consumed_digest->is_string() ||
      provider == nullptr || *provider != Value("quillspan-local-ollama"))
    return policy_failure();
  const Value* inner = member(*preflight, "consent");
  // Since consumed has a "state" member it is an object, so equality here also means the
  // preflight's consent is not null and checked_state must validate the record.
  if (inner == nullptr || !core::json::equal(*inner, consumed)) return policy_failure();
  // The delivery names the consumed record a second time by digest. Both the embedded copy and
  // this digest have to match the caller's record.
  const auto digest = context_provider_consent::digest(consumed);
  if (!digest || consumed_digest->get_ref<const std::string&>() != *digest) return policy_failure();
  const auto outcome =
      QS_TRY(checked_state(request, proof, ticket, policy, target, now, *preflight, "consumed"));
  // checked_state reports a denial as success, so this call is what turns it into a failure.
  return PolicyOutcome::require_allow(outcome, now);
}

}  // namespace terminal::context_provider_policy
