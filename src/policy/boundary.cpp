/*
 * Decides whether one requested operation may run under a signed authority, and gives the answer
 * as a receipt that denies unless each step passes. evaluate() first has verified() check the
 * envelope's size, signature, exact text, scope and times. It then hashes authority and operation
 * together, asks the adapters whether the operation fits the authority, and lets the authority's
 * own Cedar policy decide over the flat facts from context_of(). The canonical writer matters
 * twice: it proves that the payload is the single permitted spelling, so evaluate() can splice the
 * payload unchanged into the hashed text. reconcile() separately compares two finished receipts.
 * No state is kept between calls, and the time comes from the trust argument.
 */
#include "policy/boundary.h"

#include <span>
#include <utility>
#include <variant>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/record.h"
#include "policy/adapters.h"
#include "policy/canonical.h"

namespace orvex_terminal_policy::boundary {
namespace {

using Value = core::json::Value;

constexpr std::string_view kActive = "active";
constexpr std::string_view kLocalKind = "local_shell";
constexpr std::string_view kDevelopment = "development";
constexpr std::uint32_t kLocalSchemaVersion = 2;
// This is the request's version, separate from the local target's version above. evaluate() writes
// the digit 1 literally into the hashed text, so raising this constant means changing that literal
// too.
constexpr std::uint32_t kRequestSchemaVersion = 1;

// 36 characters, hyphens at 8, 13, 18 and 23, lowercase hexadecimal elsewhere.
bool is_identifier_text(std::string_view text) {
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

// The span borrows the text's memory, so the text must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- The authority's canonical text, written directly ---------------------------------------
//
// The same bytes canonical::canonical(authority.to_json()) gives, without building the JSON
// value: members in sorted key order, integers only up to 2^53 - 1, environment names only from
// the canonical key alphabet, strings only as valid UTF-8. Any of those broken: no text.
class CanonicalWriter {
 public:
  // Once false it stays false. Writing goes on after a failure and leaves unusable text in out, so
  // a caller must test ok before taking it.
  bool ok = true;
  std::string out;

  // The name goes in without escaping. That holds for the literals used here, and adapter() tests
  // environment names with is_key() and clears ok for a bad one. Members must be requested in
  // sorted order, because nothing here sorts them; first leaves out the comma after an opening
  // brace.
  void key(std::string_view name, bool first = false) {
    if (!first) out.push_back(',');
    out.push_back('"');
    out.append(name);
    out.append("\":");
  }
  // After a failure the short circuit skips further strings, which is harmless because the whole
  // text is dropped.
  void text(std::string_view value) { ok = ok && core::json::append_quoted_strict(out, value); }
  void number(std::uint64_t value) {
    // The limit itself is allowed: 9007199254740991 passes and 9007199254740992 clears ok. The
    // digits are appended either way.
    if (value > static_cast<std::uint64_t>(canonical::kMaxSafeInteger)) ok = false;
    out.append(std::to_string(value));
  }
  void boolean(bool value) { out.append(value ? "true" : "false"); }
  // List order is kept, not sorted, so two authorities listing the same entries in a different
  // order have different texts.
  void texts(const std::vector<std::string>& list) {
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out.push_back(',');
      text(list[i]);
    }
    out.push_back(']');
  }
  void scope(const model::Scope& s) {
    out.push_back('{');
    key("tenant_id", true);
    text(s.tenant_id);
    key("workspace_id");
    text(s.workspace_id);
    out.push_back('}');
  }
  // No tag names the chosen alternative; the member names alone tell the two forms apart. A field
  // added to either struct must be added here at its sorted place, or the text no longer equals
  // the signed payload and verified() refuses it.
  void target(const model::AuthorityTarget& choice) {
    out.push_back('{');
    if (const auto* t = std::get_if<model::Target>(&choice)) {
      key("accepted", true);
      boolean(t->accepted);
      key("asset_id");
      text(t->asset_id);
      key("classification");
      text(t->classification);
      key("endpoint");
      text(t->endpoint);
      key("revision_id");
      text(t->revision_id);
      key("scope");
      scope(t->scope);
    } else {
      const auto& l = std::get<model::LocalTarget>(choice);
      key("actor_id", true);
      text(l.actor_id);
      key("binding_id");
      text(l.binding_id);
      key("classification");
      text(l.classification);
      key("device_id");
      text(l.device_id);
      key("generation");
      number(l.generation);
      key("kind");
      text(l.kind);
      key("schema_version");
      number(l.schema_version);
      key("scope");
      scope(l.scope);
      key("session_id");
      text(l.session_id);
    }
    out.push_back('}');
  }
  void adapter(const model::Adapter& a) {
    out.push_back('{');
    key("config_digest", true);
    text(a.config_digest);
    key("config_mode");
    text(a.config_mode);
    key("config_path");
    text(a.config_path);
    key("credential_handle");
    // An absent handle is written as null and not left out. The comparison with the payload is
    // byte for byte, so leaving it out would make such an authority fail.
    if (a.credential_handle) {
      text(*a.credential_handle);
    } else {
      out.append("null");
    }
    key("cwd");
    text(a.cwd);
    key("environment");
    out.push_back('{');
    bool first = true;
    for (const auto& [name, value] : a.environment) {  // std::map: sorted bytes
      // Tested before the name is written, since key() would copy a quote or backslash as it
      // stands.
      if (!canonical::is_key(name)) ok = false;
      key(name, first);
      first = false;
      text(value);
    }
    out.push_back('}');
    key("executable");
    text(a.executable);
    key("executable_digest");
    text(a.executable_digest);
    key("id");
    text(a.id);
    out.push_back('}');
  }
  void authority(const model::Authority& a) {
    out.push_back('{');
    key("actor_id", true);
    text(a.actor_id);
    key("adapter");
    if (a.adapter) {
      adapter(*a.adapter);
    } else {
      out.append("null");
    }
    key("consent");
    if (a.consent) {
      out.push_back('{');
      key("expires_at", true);
      number(a.consent->expires_at);
      key("operation_digest");
      text(a.consent->operation_digest);
      key("redacted_content_digest");
      text(a.consent->redacted_content_digest);
      out.push_back('}');
    } else {
      out.append("null");
    }
    key("device_id");
    text(a.device_id);
    key("device_status");
    text(a.device_status);
    key("evaluator");
    text(a.evaluator);
    key("expires_at");
    number(a.expires_at);
    key("issued_at");
    number(a.issued_at);
    key("membership_expires_at");
    number(a.membership_expires_at);
    key("normalization_version");
    number(a.normalization_version);
    key("policy_revision");
    number(a.policy_revision);
    key("policy_source");
    text(a.policy_source);
    key("providers");
    out.push_back('[');
    for (std::size_t i = 0; i < a.providers.size(); ++i) {
      const auto& r = a.providers[i];
      if (i) out.push_back(',');
      out.push_back('{');
      key("classifications", true);
      texts(r.classifications);
      key("endpoint");
      text(r.endpoint);
      key("model_id");
      text(r.model_id);
      key("provider_id");
      text(r.provider_id);
      key("redirects");
      texts(r.redirects);
      key("upstream");
      text(r.upstream);
      out.push_back('}');
    }
    out.push_back(']');
    key("schema");
    text(a.schema);
    key("scope");
    scope(a.scope);
    key("target");
    target(a.target);
    out.push_back('}');
  }
};

}  // namespace

// Gives the canonical text, or nullopt when a number, string or environment name has no canonical
// form. The reserved size is only an estimate that saves reallocations; escapes in the policy may
// make the text longer.
std::optional<std::string> authority_canonical_text(const model::Authority& authority) {
  CanonicalWriter writer;
  writer.out.reserve(authority.policy_source.size() + 1024);
  writer.authority(authority);
  if (!writer.ok) return std::nullopt;
  return std::move(writer.out);
}

namespace {

// Phase 1: the authority the envelope carries, or the denial code.
std::expected<model::Authority, std::string_view> verified(const model::Trust& trust,
                                                          const model::Envelope& envelope) {
  // The size limit comes first, so an oversized payload costs no copying, signature check or
  // parsing. A payload of exactly the limit is accepted.
  if (envelope.payload.size() > kMaxPayloadBytes) return std::unexpected(code::kInvalidAuthority);

  // The envelope only names a key; the key bytes come from the trust argument. An unknown name
  // ends here, before the signature is looked at.
  const auto entry = trust.authority_keys.find(envelope.key_id);
  if (entry == trust.authority_keys.end()) return std::unexpected(code::kUntrustedAuthority);
  const auto key = core::hex_decode(entry->second);
  if (!key || key->size() != core::ed25519::kPublicKeyBytes)
    return std::unexpected(code::kUntrustedAuthority);
  // A key that is no curve point is "untrusted_authority" whatever the signature. A signature
  // that verifies proves the key is one, so the point test only runs when it does not.
  const auto refused = [&key] {
    return core::ed25519::decodes_to_point(*key) ? code::kInvalidSignature
                                                 : code::kUntrustedAuthority;
  };
  const auto signature = core::hex_decode(envelope.signature);
  if (!signature || signature->size() != core::ed25519::kSignatureBytes)
    return std::unexpected(refused());
  // The signature covers the domain, a newline and then the payload, not the payload alone. A
  // signature made over the bare payload, or under another domain, therefore does not verify.
  std::string text;
  text.reserve(kAuthorityDomain.size() + 1 + envelope.payload.size());
  text.append(kAuthorityDomain).push_back('\n');
  text.append(envelope.payload);
  if (!core::ed25519::verify(*key, bytes_of(text), *signature)) return std::unexpected(refused());

  // Parsing waits until the signature has verified, so the fields below come from bytes the key
  // holder signed.
  auto authority = model::Authority::parse(envelope.payload);
  if (!authority) return std::unexpected(code::kInvalidAuthority);
  const auto canonical_text = authority_canonical_text(*authority);
  if (!canonical_text) return std::unexpected(code::kInvalidAuthority);
  // Writing the parsed value again must give back the same bytes. A payload that parses but has an
  // extra space or members in another order stops here, even with a good signature. evaluate()
  // relies on this when it hashes the payload in place of a fresh canonical text.
  if (*canonical_text != envelope.payload) return std::unexpected(code::kIncompatibleAuthority);

  const model::Authority& a = *authority;
  if (a.schema != kSchema || a.evaluator != kEvaluator ||
      a.normalization_version != kNormalizationVersion) {
    return std::unexpected(code::kIncompatibleAuthority);
  }

  const model::Scope& target_scope = std::visit(
      [](const auto& t) -> const model::Scope& { return t.scope; }, a.target);
  // The authority must be issued for this very scope, actor and device, and its target must lie in
  // the same scope. Otherwise an authority signed for one workspace could be used in another.
  if (a.scope != trust.scope || a.actor_id != trust.actor_id || a.device_id != trust.device_id ||
      target_scope != a.scope) {
    return std::unexpected(code::kScopeMismatch);
  }

  // expires_at > now >= issued_at once the first four hold, so the lifetime cannot underflow.
  const std::uint64_t now = trust.now;
  // Expiry is exclusive and issue time inclusive. With now = 1000, expires_at = 1000 is stale
  // while issued_at = 1000 is accepted. A lifetime equal to the limit passes. Revision 0 is
  // refused even when the minimum is 0. The order of the terms matters: the subtraction must come
  // after both time tests.
  if (a.device_status != kActive || a.membership_expires_at <= now || a.issued_at > now ||
      a.expires_at <= now || a.expires_at - a.issued_at > kMaxAuthorityLifetime ||
      a.policy_revision == 0 || a.policy_revision < trust.minimum_policy_revision) {
    return std::unexpected(code::kStaleAuthority);
  }

  if (const auto* remote = std::get_if<model::Target>(&a.target)) {
    if (!remote->accepted) return std::unexpected(code::kStaleAuthority);
  } else {
    // A local target repeats the actor and device, and both must equal the authority's own.
    // Generations run from 1 to kMaxGeneration, so a default zero is refused.
    const auto& local = std::get<model::LocalTarget>(a.target);
    if (local.schema_version != kLocalSchemaVersion || local.kind != kLocalKind ||
        local.classification != kDevelopment || local.actor_id != a.actor_id ||
        local.device_id != a.device_id || !is_identifier_text(local.binding_id) ||
        !is_identifier_text(local.device_id) || !is_identifier_text(local.session_id) ||
        local.generation == 0 || local.generation > kMaxGeneration) {
      return std::unexpected(code::kInvalidAuthority);
    }
  }

  // Both limits are inclusive, and they hold before evaluate() hands the policy to Cedar or the
  // rules to the adapters.
  if (a.policy_source.size() > kMaxPolicySourceBytes || a.providers.size() > kMaxProviderRules)
    return std::unexpected(code::kInvalidAuthority);
  return authority;
}

Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

// One flat object: common facts, then the target's, then the operation's; a later key replaces
// an earlier one's value in place (a provider's classification replaces the target's).
Value context_of(const model::Authority& a, const model::Operation& operation,
                 std::string_view kind, std::string_view risk, const std::string& input_digest) {
  // The keys present depend on the target and on the operation: local_session exists only for a
  // local target, argv only for a command. A policy that serves several kinds must test for a key
  // before reading it.
  Value c = Value::object();
  c["tenant"] = a.scope.tenant_id;
  c["workspace"] = a.scope.workspace_id;
  c["actor"] = a.actor_id;
  c["device"] = a.device_id;
  c["kind"] = kind;
  c["risk"] = risk;
  c["input_digest"] = input_digest;
  if (const auto* local = std::get_if<model::LocalTarget>(&a.target)) {
    c["target_kind"] = kLocalKind;
    c["local_session"] = local->session_id;
    c["local_generation"] = local->generation;
    // For a local target the binding id fills the role that the revision id has for a remote one,
    // so a policy can read target_revision in both cases.
    c["target_revision"] = local->binding_id;
    c["classification"] = local->classification;
  } else {
    const auto& remote = std::get<model::Target>(a.target);
    c["target"] = remote.asset_id;
    c["target_endpoint"] = remote.endpoint;
    c["target_revision"] = remote.revision_id;
    c["classification"] = remote.classification;
  }
  if (const auto* command = operation.command()) {
    const auto& ad = command->adapter;
    c["capability"] = ad.id;
    c["executable"] = ad.executable;
    c["executable_digest"] = ad.executable_digest;
    c["argv"] = strings(command->argv);
    Value environment = Value::object();
    for (const auto& [name, value] : ad.environment) environment[name] = value;
    c["environment"] = std::move(environment);
    c["cwd"] = ad.cwd;
    c["config_path"] = ad.config_path;
    c["config_digest"] = ad.config_digest;
    // An absent handle becomes an empty string, so the key is present for each command. A policy
    // cannot tell absent from empty.
    c["credential_handle"] = ad.credential_handle.value_or("");
    // This endpoint comes from the command's own target, while target_endpoint above comes from
    // the signed authority. Both are given so that a policy can compare them.
    c["endpoint"] = command->target.endpoint;
    c["stdin_mode"] = "closed";
    c["timeout_seconds"] = command->timeout_seconds;
    c["output_limit_bytes"] = command->output_limit_bytes;
  } else {
    // Dereferenced without a test: an operation that is not a command must be a provider
    // operation. evaluate() branches on the same condition.
    const auto& p = *operation.provider();
    c["provider_id"] = p.provider_id;
    c["model_id"] = p.model_id;
    c["endpoint"] = p.endpoint;
    c["upstream"] = p.upstream;
    c["redirects"] = strings(p.redirects);
    c["classification"] = p.classification;
    c["redacted_content_digest"] = p.redacted_content_digest;
    // A constant, not a looked-up fact. evaluate() builds this context only after
    // adapters::provider() has accepted the operation.
    c["consent_bound"] = true;
    c["fallback"] = false;
  }
  return c;
}

}  // namespace

// The starting point of each receipt evaluate() returns. Denials made before the input is hashed
// keep the null digest, and risk stays "unknown" until an adapter has accepted the operation.
Receipt Receipt::deny(std::string_view code) {
  return Receipt{.evaluator = std::string(kEvaluator),
                 .schema = std::string(kSchema),
                 .application_decision = "Deny",
                 .code = std::string(code),
                 .input_digest = std::nullopt,
                 .risk = "unknown",
                 .cedar = std::nullopt,
                 .obligations = {},
                 .fallback_authorized = false};
}

Value Receipt::to_json() const {
  Value out = Value::object();
  out["evaluator"] = evaluator;
  out["schema"] = schema;
  out["application_decision"] = application_decision;
  out["code"] = code;
  // Absent values are written as null, so the members are the same for each receipt. Both arms are
  // wrapped in Value because the conditional needs one common type.
  out["input_digest"] = input_digest ? Value(*input_digest) : Value(nullptr);
  out["risk"] = risk;
  out["cedar"] = cedar ? cedar->to_json() : Value(nullptr);
  out["obligations"] = strings(obligations);
  out["fallback_authorized"] = fallback_authorized;
  return out;
}

core::Result<Receipt> Receipt::read(const Value& value) {
  core::record::Reader r(value, "struct Receipt",
                         {"evaluator", "schema", "application_decision", "code", "input_digest",
                          "risk", "cedar", "obligations", "fallback_authorized"});
  Receipt receipt{
      .evaluator = r.string("evaluator"),
      .schema = r.string("schema"),
      .application_decision = r.string("application_decision"),
      .code = r.string("code"),
      .input_digest = r.optional_string("input_digest"),
      .risk = r.string("risk"),
      .cedar = r.optional("cedar", cedar::CedarResult::read),
      .obligations = r.required("obligations", core::record::list_of(core::record::as_string)),
      .fallback_authorized = r.boolean("fallback_authorized"),
  };
  // The reads above return plain values, so this is the one place where a malformed receipt turns
  // into an error.
  return r.finish(std::move(receipt));
}

core::Result<Receipt> Receipt::parse(std::string_view text) {
  return core::record::from_text(text, Receipt::read);
}

// Returns the native receipt only when both sides allow and agree on the fields compared. Anything
// else, including a missing service receipt or two identical denials, gives a copy of the native
// receipt with "Deny" and the disagreement code in place of its own.
Receipt reconcile(const Receipt& native, const std::optional<Receipt>& service) {
  // The order guards the optionals: native.input_digest, native.cedar, service and the service's
  // own optionals are each tested before they are dereferenced. Moving a comparison ahead of its
  // test would read an empty optional.
  const bool agreed =
      native.application_decision == "Allow" && native.input_digest && native.cedar &&
      native.cedar->decision == "Allow" && service && native.cedar->errors.empty() &&
      native.fallback_authorized == service->fallback_authorized &&
      native.evaluator == service->evaluator && native.schema == service->schema &&
      service->application_decision == "Allow" && native.code == service->code &&
      service->input_digest && *service->input_digest == *native.input_digest &&
      native.risk == service->risk && service->cedar && *service->cedar == *native.cedar &&
      native.obligations == service->obligations;
  if (agreed) return native;
  Receipt denied = native;
  denied.application_decision = "Deny";
  denied.code = std::string(code::kDisagreement);
  return denied;
}

Receipt evaluate(const model::Trust& trust, const model::Envelope& envelope,
                 const model::Request& request) {
  auto authority = verified(trust, envelope);
  if (!authority) return Receipt::deny(authority.error());
  const model::Authority& a = *authority;

  // Besides refusing other versions, this makes the literal version 1 in the hashed text below
  // true for each request that gets there.
  if (request.schema_version != kRequestSchemaVersion)
    return Receipt::deny(code::kIncompatibleRequest);
  // The canonical text of {"authority", "operation", "schema_version"}, keys already in order.
  // The authority's canonical text is the payload itself (checked in phase 1); nesting it one
  // level deeper stays far inside the depth limit, since the record nests at most four levels.
  const auto operation_text = canonical::canonical(request.operation.to_json());
  if (!operation_text) return Receipt::deny(code::kInvalidInput);
  std::string input;
  // The three literal pieces take 13 + 13 + 20 = 46 bytes, so 48 leaves room and the appends need
  // no reallocation.
  input.reserve(envelope.payload.size() + operation_text->size() + 48);
  input.append(R"({"authority":)").append(envelope.payload);
  input.append(R"(,"operation":)").append(*operation_text);
  input.append(R"(,"schema_version":1})");
  const std::optional<std::string> input_digest = core::hex_encode(core::sha256(input));

  // From here the receipt is a default denial that later steps refine. Only the Cedar branch at
  // the end sets "Allow", so an early return stays a denial.
  Receipt receipt = Receipt::deny(code::kDefaultDeny);
  receipt.input_digest = *input_digest;
  // A caller holding an earlier digest is told when the decision no longer covers the same input.
  // The digest includes the whole authority, so a reissued authority that differs only in
  // expires_at also counts as stale. The receipt carries the new digest.
  if (request.prior_digest && *request.prior_digest != *input_digest) {
    receipt.code = std::string(code::kStaleDecision);
    return receipt;
  }

  std::string_view kind;
  std::string_view risk;
  if (request.operation.command()) {
    auto classified = adapters::command(a, request.operation);
    if (!classified) {
      receipt.code = std::string(classified.error());
      return receipt;
    }
    kind = "command";
    risk = *classified;
  } else {
    // Set before the adapter runs, so a refused provider operation lists its obligations as well.
    // Commands carry none.
    receipt.obligations = {"explicit_consent", "final_redaction", "no_fallback"};
    if (auto routed = adapters::provider(a, request.operation, trust.now); !routed) {
      receipt.code = std::string(routed.error());
      return receipt;
    }
    kind = "provider";
    risk = "egress";
  }
  // Reached only after an adapter has accepted the operation.
  receipt.risk = std::string(risk);

  receipt.cedar = cedar::evaluate(a.policy_source,
                                  context_of(a, request.operation, kind, risk, *input_digest));
  // Errors are tested before the decision, so an "Allow" that came with any evaluation error is
  // still denied. With no errors and no "Allow", the default denial code set earlier remains.
  if (!receipt.cedar->errors.empty()) {
    receipt.code = std::string(code::kCedarDiagnostic);
  } else if (receipt.cedar->decision == "Allow") {
    receipt.application_decision = "Allow";
    receipt.code = std::string(code::kAllowed);
  }
  return receipt;
}

}  // namespace orvex_terminal_policy::boundary
