// Boundary evaluation (every check in order), the receipt record, reconciliation, and the
// receipts of a generated corpus held against the local service's own evaluator.
#include "policy/boundary.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/json.h"
#include "policy/canonical.h"
#include "support/authority_world.h"
#include "support/node.h"

namespace {

namespace boundary = orvex_terminal_policy::boundary;
namespace model = orvex_terminal_policy::model;
namespace canonical = orvex_terminal_policy::canonical;
using boundary::Receipt;
using orvex_terminal_policy::cedar::CedarResult;
using test_support::AuthorityWorld;
using Value = core::json::Value;

// One evaluation's inputs. `envelope`, when set, replaces the signed authority.
struct Input {
  // The evaluating side's own state: accepted keys, scope, actor, device, the current time and the
  // lowest policy revision it takes. It is passed to the evaluation unsigned.
  model::Trust trust;
  // Signed by run() after the row's change, so an edited field carries a valid signature. Once
  // `envelope` is set, later edits here no longer reach the evaluation.
  model::Authority authority;
  model::Request request;
  std::optional<model::Envelope> envelope;
};

// One change to an accepted input and the receipt it must give. The last three members default to
// what a receipt holds when the evaluation stops before the digest, so early refusals list only
// name, change and code.
struct Row {
  const char* name;
  // Edits the input in place. The differential test runs several changes on one input, so a change
  // must either set up the state it needs or do nothing when that state is absent.
  std::function<void(Input&, const AuthorityWorld&)> change;
  std::string_view code;
  bool digest = false;             // the receipt carries the input digest
  // Stays "unknown" also when the adapter or the consent check refuses. The rows expect a real
  // risk only together with a Cedar result.
  const char* risk = "unknown";
  bool cedar = false;              // the receipt carries a Cedar result
};

std::string hex_upper(std::string hex) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// 32 bytes that do not decompress to a curve point.
std::string not_a_point() {
  // Counts up through small y coordinates until one has no matching x on the curve. About half of
  // all y values have none, so the search ends after a few tries.
  for (std::uint8_t y = 2;; ++y) {
    std::vector<std::uint8_t> bytes(32, 0);
    // Ed25519 encodes y in little-endian order, so the first byte holds the small value and the
    // other 31 stay zero.
    bytes[0] = y;
    if (!core::ed25519::decodes_to_point(bytes)) return core::hex_encode(bytes);
  }
}

// Changes the first occurrence only. Used to make texts that the canonical writer would not
// produce itself.
std::string replace_once(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  // With npos, replace() would throw std::out_of_range; the check says instead what went wrong
  // when the surrounding text has changed.
  QS_CHECK(at != std::string::npos, "the text to replace is missing");
  return text.replace(at, from.size(), to);
}

// A policy text of exactly `size` bytes that permits everything.
std::string permit_of_size(std::size_t size) {
  // The trailing `//` opens a Cedar comment, so the padding adds bytes without changing what the
  // policy means.
  std::string text = "permit(principal, action, resource);\n//";
  // The prefix is 39 bytes, so 16,384 needs 16,345 fillers. `size` must be at least 39, otherwise
  // the unsigned subtraction wraps around.
  text.append(size - text.size(), 'x');
  return text;
}

// Must come before local() in a change, because the starting authority has another kind of target.
void use_local_target(Input& in, const AuthorityWorld& w) {
  in.authority.target = w.local_target();
}
// Returns a reference into the authority, so edits are covered by the signature run() makes later.
// std::get throws if the target is not a local one.
model::LocalTarget& local(Input& in) { return std::get<model::LocalTarget>(in.authority.target); }

// The table shared by three tests: checked against expected codes, used as a source of authorities
// for the canonical text, and replayed alone and in combinations against the service. Rows follow
// the order of the checks, envelope first, then request, then provider operations.
std::vector<Row> rows() {
  using W = const AuthorityWorld&;
  // The first row changes nothing and fixes the baseline: whatever another row's receipt shows
  // differently comes from that row's change.
  std::vector<Row> r = {
      {"allowed", [](Input&, W) {}, "allowed", true, "observational", true},
      // Phase 1: the envelope.
      {"payload of 49,153 bytes before any key lookup",
       [](Input& in, W) {
         // Without keys, a lookup made first would answer untrusted_authority. Getting
         // invalid_authority instead shows that the size is checked earlier.
         in.trust.authority_keys.clear();
         in.envelope = model::Envelope{.key_id = "x", .payload = std::string(49'153, ' '),
                                       .signature = ""};
       },
       "invalid_authority"},
      {"payload of 49,152 bytes passes the size gate",
       [](Input& in, W) {
         // One byte fewer than the row above, and the missing key is now what gets reported. The
         // payload is only spaces, so the key lookup also comes before parsing.
         in.trust.authority_keys.clear();
         in.envelope = model::Envelope{.key_id = "x", .payload = std::string(49'152, ' '),
                                       .signature = ""};
       },
       "untrusted_authority"},
      {"no keys", [](Input& in, W) { in.trust.authority_keys.clear(); }, "untrusted_authority"},
      {"another key id",
       [](Input& in, W w) { in.trust.authority_keys = {{"other", w.key.public_hex()}}; },
       "untrusted_authority"},
      {"63 hex digits",
       [](Input& in, W w) {
         // Dropping the first digit leaves 63 of the 64 that a 32-byte key needs. The key id still
         // matches, so only the key text can be the reason.
         in.trust.authority_keys = {{w.key.id(), w.key.public_hex().substr(1)}};
       },
       "untrusted_authority"},
      {"not a curve point",
       [](Input& in, W w) { in.trust.authority_keys = {{w.key.id(), not_a_point()}}; },
       "untrusted_authority"},
      {"upper-case key and signature",
       [](Input& in, W w) {
         // Both hex texts are read without regard to letter case, so this input must give the same
         // receipt as the baseline.
         in.trust.authority_keys = {{w.key.id(), hex_upper(w.key.public_hex())}};
         auto e = w.sign(in.authority);
         e.signature = hex_upper(e.signature);
         in.envelope = e;
       },
       "allowed", true, "observational", true},
      {"signature without the domain line",
       [](Input& in, W w) {
         // The key and the payload are the right ones, but the signature covers the payload alone.
         // The refusal shows that the domain is part of the signed message, so a signature made
         // for bare bytes cannot serve as an authority.
         auto payload = canonical::canonical(in.authority.to_json()).value();
         auto raw = w.key.sign_bytes(payload);
         in.envelope = model::Envelope{.key_id = w.key.id(), .payload = payload,
                                       .signature = core::hex_encode(raw)};
       },
       "invalid_signature"},
      {"signature of 126 digits",
       [](Input& in, W w) {
         auto e = w.sign(in.authority);
         // A signature is 64 bytes, or 128 digits. 126 digits still decode cleanly to 63 bytes, so
         // the length has to be checked and not just the hex.
         e.signature.resize(126);
         in.envelope = e;
       },
       "invalid_signature"},
      {"signature not hex",
       [](Input& in, W w) {
         auto e = w.sign(in.authority);
         // Keeps the length at 128, so only the invalid digit can cause the refusal.
         e.signature[0] = 'g';
         in.envelope = e;
       },
       "invalid_signature"},
      {"signed payload that is not JSON",
       [](Input& in, W w) {
         // The signature over this cut-off text is valid, so the evaluation gets past it and fails
         // on parsing.
         in.envelope = w.key.sign_payload(boundary::kAuthorityDomain, "{\"schema\":");
       },
       "invalid_authority"},
      {"signed payload with a space after a colon",
       [](Input& in, W w) {
         // The extra space leaves the JSON value unchanged. The refusal shows that the payload
         // must be the canonical text byte for byte, not merely JSON with the same meaning.
         auto text = canonical::canonical(in.authority.to_json()).value();
         in.envelope = w.key.sign_payload(boundary::kAuthorityDomain,
                                          replace_once(text, "\"schema\":", "\"schema\": "));
       },
       "incompatible_authority"},
      {"signed payload without adapter and consent",
       [](Input& in, W w) {
         // The shortened value is written canonically and signed, so the absent members are the
         // only difference. Leaving a member out is not accepted as a way of saying null.
         Value v = in.authority.to_json();
         v.erase("adapter");
         v.erase("consent");
         in.envelope = w.key.sign_payload(boundary::kAuthorityDomain,
                                          canonical::canonical(v).value());
       },
       "incompatible_authority"},
      {"signed payload with a time above 2^53-1",
       [](Input& in, W w) {
         // 9007199254740992 is 2^53, one past the largest integer that a double-based JSON reader
         // holds exactly. It is put in as text, so the value does not have to pass through the
         // canonical writer.
         auto text = canonical::canonical(in.authority.to_json()).value();
         in.envelope = w.key.sign_payload(
             boundary::kAuthorityDomain,
             replace_once(text, "\"policy_revision\":1", "\"policy_revision\":9007199254740992"));
       },
       "invalid_authority"},
      {"schema", [](Input& in, W) { in.authority.schema = "orvex-boundary-2"; },
       "incompatible_authority"},
      {"evaluator", [](Input& in, W) { in.authority.evaluator = "cedar-4.11.0"; },
       "incompatible_authority"},
      {"normalization", [](Input& in, W) { in.authority.normalization_version = 2; },
       "incompatible_authority"},
      {"tenant", [](Input& in, W) { in.trust.scope.tenant_id = "tenant-b"; }, "scope_mismatch"},
      {"workspace", [](Input& in, W) { in.trust.scope.workspace_id = "Workspace-1"; },
       "scope_mismatch"},
      {"actor", [](Input& in, W) { in.trust.actor_id = "user-2"; }, "scope_mismatch"},
      {"device", [](Input& in, W) { in.trust.device_id = "device-2"; }, "scope_mismatch"},
      {"target scope",
       [](Input& in, W) {
         // In a combination an earlier change may have made the target local; get_if then returns
         // null and this change does nothing.
         if (auto* t = std::get_if<model::Target>(&in.authority.target))
           t->scope.workspace_id = "other";
       },
       "scope_mismatch"},
      {"device status", [](Input& in, W) { in.authority.device_status = "quarantined"; },
       "stale_authority"},
      {"membership ends now",
       [](Input& in, W) { in.authority.membership_expires_at = in.trust.now; },
       "stale_authority"},
      {"issued in the future", [](Input& in, W) { in.authority.issued_at = in.trust.now + 1; },
       "stale_authority"},
      {"expires now", [](Input& in, W) { in.authority.expires_at = in.trust.now; },
       "stale_authority"},
      {"lifetime 300 ending a second from now",
       [](Input& in, W) {
         // From now - 299 to now + 1 is exactly 300 seconds, the longest lifetime accepted. The
         // next row goes one second over.
         in.authority.issued_at = in.trust.now - 299;
         in.authority.expires_at = in.trust.now + 1;
       },
       "allowed", true, "observational", true},
      {"lifetime 301",
       [](Input& in, W) { in.authority.expires_at = in.authority.issued_at + 301; },
       "stale_authority"},
      {"revision 0 with minimum 0",
       [](Input& in, W) {
         // The minimum is lowered as well, so 0 is not below it. The refusal shows that revision 0
         // is invalid in itself.
         in.authority.policy_revision = 0;
         in.trust.minimum_policy_revision = 0;
       },
       "stale_authority"},
      {"revision at the minimum",
       [](Input& in, W) {
         // The minimum is inclusive: 7 against 7 passes, while 6 against 7 in the next row is
         // stale.
         in.authority.policy_revision = 7;
         in.trust.minimum_policy_revision = 7;
       },
       "allowed", true, "observational", true},
      {"revision below the minimum",
       [](Input& in, W) {
         in.authority.policy_revision = 6;
         in.trust.minimum_policy_revision = 7;
       },
       "stale_authority"},
      {"target not accepted",
       [](Input& in, W) {
         // The same guard as in the target scope row: a local target is left alone.
         if (auto* t = std::get_if<model::Target>(&in.authority.target)) t->accepted = false;
       },
       "stale_authority"},
      // Local targets pass to the command adapter, which refuses them.
      {"local target", use_local_target, "unsupported_capability", true},
      {"local schema 1",
       [](Input& in, W w) {
         // The target is replaced first and then spoiled in one field. The unspoiled local target
         // above gets as far as the digest, so the missing digest here comes from that field.
         use_local_target(in, w);
         local(in).schema_version = 1;
       },
       "invalid_authority"},
      {"local kind",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).kind = "remote_shell";
       },
       "invalid_authority"},
      {"local classification",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).classification = "production";
       },
       "invalid_authority"},
      {"local actor",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).actor_id = "user-2";
       },
       "invalid_authority"},
      {"local device",
       [](Input& in, W w) {
         use_local_target(in, w);
         // Well formed as an identifier, so the refusal comes from its value and not its shape.
         local(in).device_id = "00000000-0000-4000-8000-0000000000d2";
       },
       "invalid_authority"},
      {"local binding in upper case",
       [](Input& in, W w) {
         use_local_target(in, w);
         // The capital A is the point of this row: identifier text is accepted in lower case only,
         // unlike the hex of keys and signatures.
         local(in).binding_id = "00000000-0000-4000-8000-00000000000A";
       },
       "invalid_authority"},
      {"local session in upper case",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).session_id = "00000000-0000-4000-8000-0000000000A1";
       },
       "invalid_authority"},
      {"device id not identifier text",
       [](Input& in, W w) {
         // The id is set alike in trust, authority and target, so neither the scope check nor the
         // target's device comparison can object. What remains is the form of the text.
         in.trust.device_id = in.authority.device_id = "device-1";
         use_local_target(in, w);
         local(in).device_id = "device-1";
       },
       "invalid_authority"},
      {"local generation 0",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).generation = 0;
       },
       "invalid_authority"},
      {"local generation 2^53-1",
       [](Input& in, W w) {
         use_local_target(in, w);
         // The largest generation allowed. The target passes as valid and the command adapter
         // refuses it, which is why this row has a digest and its neighbours at 0 and 2^53 have
         // none.
         local(in).generation = 9'007'199'254'740'991;
       },
       "unsupported_capability", true},
      {"local generation 2^53",
       [](Input& in, W w) {
         use_local_target(in, w);
         local(in).generation = 9'007'199'254'740'992;
       },
       "invalid_authority"},
      {"policy of 16,384 bytes",
       [](Input& in, W) { in.authority.policy_source = permit_of_size(16'384); }, "allowed",
       true, "observational", true},
      {"policy of 16,385 bytes",
       [](Input& in, W) { in.authority.policy_source = permit_of_size(16'385); },
       "invalid_authority"},
      {"16 provider rules",
       [](Input& in, W) { in.authority.providers.resize(16); }, "allowed", true,
       "observational", true},
      {"17 provider rules", [](Input& in, W) { in.authority.providers.resize(17); },
       "invalid_authority"},
      // Phase 2: the request.
      {"request schema 2", [](Input& in, W) { in.request.schema_version = 2; },
       "incompatible_request"},
      {"operation without a canonical text",
       [](Input& in, W) {
         // After a provider row in a combination the request holds no command, command() is null,
         // and the change is skipped.
         if (!in.request.operation.command()) return;
         // Works on a copy and stores it back whole, so the operation is replaced rather than
         // edited through the pointer.
         auto op = *in.request.operation.command();
         // A space in an environment name leaves the operation without a canonical text. With
         // nothing to hash, the receipt has no digest.
         op.adapter.environment = {{"A B", "C"}};
         in.request.operation = {op};
       },
       "invalid_input"},
      {"prior digest differs",
       [](Input& in, W) { in.request.prior_digest = std::string(64, '0'); }, "stale_decision",
       true},
      {"adapter refuses",
       [](Input& in, W) {
         if (!in.request.operation.command()) return;
         auto op = *in.request.operation.command();
         // The baseline command prints with `%s`; `%d` is refused by the adapter. The digest is
         // already on the receipt because it is computed before the adapter runs.
         op.argv = {"%d", "1"};
         in.request.operation = {op};
       },
       "unsupported_capability", true},
      {"forbidden by policy",
       [](Input& in, W) { in.authority.policy_source = "forbid(principal, action, resource);"; },
       "default_deny", true, "observational", true},
      {"no policy applies",
       [](Input& in, W) {
         // The baseline request is "observational", so the condition is false. Cedar denies when
         // no permit applies, which gives the same code as an explicit forbid.
         in.authority.policy_source =
             "permit(principal, action, resource) when { context.risk == \"mutating\" };";
       },
       "default_deny", true, "observational", true},
      {"allowed with an error",
       [](Input& in, W) {
         // The second policy reads an attribute the context lacks. Cedar skips a policy that fails
         // and still answers Allow from the first, so the denial here comes from the reported
         // error and not from the decision.
         in.authority.policy_source =
             "permit(principal, action, resource);\n"
             "permit(principal, action, resource) when { context.missing == 1 };";
       },
       "cedar_diagnostic", true, "observational", true},
      {"policy that is not Cedar",
       [](Input& in, W) { in.authority.policy_source = "allow everything"; },
       "cedar_diagnostic", true, "observational", true},
      {"context facts",
       [](Input& in, W) {
         // The joined conditions make this one row check every listed context fact. A wrong value
         // would give default_deny, and an absent attribute cedar_diagnostic.
         in.authority.policy_source =
             "permit(principal, action, resource) when { context.kind == \"command\" && "
             "context.capability == \"printf-literal-v1\" && context.argv == [\"%s\", \"hello\"] "
             "&& context.stdin_mode == \"closed\" && context.credential_handle == \"\" && "
             "context.target == \"asset-1\" && context.environment.LC_ALL == \"C\" && "
             "context.timeout_seconds == 30 && context.tenant == \"tenant-a\" };";
       },
       "allowed", true, "observational", true},
      {"local context facts",
       [](Input& in, W w) {
         // The policy would permit everything, yet the row expects no Cedar result: the adapter
         // refuses a local target before any policy is evaluated.
         use_local_target(in, w);
         in.authority.policy_source = "permit(principal, action, resource);";
       },
       "unsupported_capability", true},
  };
  // Provider operations.
  auto provider = [](std::function<void(Input&, W)> more) {
    // Wraps a change so that it starts from a provider authority and request. In a combination
    // this discards earlier changes to both, but keeps those to the trust and the envelope. `more`
    // is captured by value because the wrapper outlives this call.
    return [more](Input& in, W w) {
      in.authority = w.provider_authority();
      in.request = AuthorityWorld::provider_request();
      // Passing nullptr gives an empty function, and calling that would throw
      // std::bad_function_call.
      if (more) more(in, w);
    };
  };
  // The written return type keeps the reference; a deduced one would return a copy and the edit
  // would be lost. std::get throws unless a provider request was put in place first.
  auto provider_op = [](Input& in) -> model::ProviderOperation& {
    return std::get<model::ProviderOperation>(in.request.operation.variant);
  };
  r.push_back({"provider allowed", provider(nullptr), "allowed", true, "egress", true});
  // The digest is present but the Cedar result is not, so consent is checked between the two. No
  // policy can make up for missing consent.
  r.push_back({"provider without consent",
               provider([](Input& in, W) { in.authority.consent.reset(); }), "consent_required",
               true});
  // The end time is exclusive, as for the authority itself: consent that expires at `now` has
  // already ended.
  r.push_back({"provider consent expiring now",
               provider([](Input& in, W) { in.authority.consent->expires_at = in.trust.now; }),
               "consent_required", true});
  // Consent is intact here, so the requested fallback alone causes egress_denied, again before
  // Cedar is asked.
  r.push_back({"provider asking for a fallback",
               provider([provider_op](Input& in, W) { provider_op(in).fallback = true; }),
               "egress_denied", true});
  r.push_back({"provider classification from the operation",
               provider([](Input& in, W) {
                 // Permits only when all three facts reach the context with these values, so
                 // "allowed" proves each of them.
                 in.authority.policy_source =
                     "permit(principal, action, resource) when { context.classification == "
                     "\"internal\" && context.consent_bound && context.fallback == false };";
               }),
               "allowed", true, "egress", true});
  // The wrapper installs the provider pair, then the request is exchanged for a command. The two
  // kinds do not match, and the receipt carries no provider obligations.
  r.push_back({"command operation under a provider authority",
               provider([](Input& in, W w) { in.request = w.request(w.authority()); }),
               "unsupported_capability", true});
  return r;
}

// Builds the accepted input that the rows start from. The request is made from the authority
// before any change, so later edits to the authority do not alter it.
Input start(const AuthorityWorld& w) {
  Input in{.trust = w.trust, .authority = w.authority(), .request = {}, .envelope = {}};
  in.request = AuthorityWorld::request(in.authority);
  return in;
}

// Signing happens here, after the changes, so that a changed authority is refused for its content
// and not for a broken signature. An envelope set by the row is used as it is.
Receipt run(const Input& in, const AuthorityWorld& w) {
  return boundary::evaluate(in.trust, in.envelope.value_or(w.sign(in.authority)), in.request);
}

TEST(BoundaryTest, EachCheckDeniesInItsPlace) {
  const AuthorityWorld w;
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.name);
    Input in = start(w);
    row.change(in, w);
    const Receipt receipt = run(in, w);
    EXPECT_EQ(receipt.code, row.code);
    // Allow goes with the code "allowed" and with no other code.
    EXPECT_EQ(receipt.application_decision, row.code == "allowed" ? "Allow" : "Deny");
    EXPECT_EQ(receipt.evaluator, "cedar-4.12.0");
    EXPECT_EQ(receipt.schema, "orvex-boundary-1");
    EXPECT_EQ(receipt.input_digest.has_value(), row.digest);
    EXPECT_EQ(receipt.risk, row.risk);
    EXPECT_EQ(receipt.cedar.has_value(), row.cedar);
    EXPECT_FALSE(receipt.fallback_authorized);
    // Obligations belong to provider operations whose evaluation got as far as the digest, even
    // when it was then denied. Command operations have none.
    const bool provider = in.request.operation.provider() != nullptr && row.digest;
    const std::vector<std::string> obligations =
        provider ? std::vector<std::string>{"explicit_consent", "final_redaction", "no_fallback"}
                 : std::vector<std::string>{};
    EXPECT_EQ(receipt.obligations, obligations);
    // A stale decision still returns the current digest, which lets the caller try again. That the
    // retry gives "allowed" also shows that `prior_digest` is not part of what is hashed.
    if (row.code == "stale_decision") {
      // The same request carrying the digest it gets is allowed.
      in.request.prior_digest = receipt.input_digest;
      EXPECT_EQ(run(in, w).code, "allowed");
    }
  }
}

// The directly written canonical text is the generic writer's, also where there is none.
TEST(BoundaryTest, DirectCanonicalTextEqualsTheGenericOne) {
  const AuthorityWorld w;
  std::vector<model::Authority> authorities;
  // Only the authority of each changed input matters here; a replaced envelope or request plays no
  // part.
  for (const auto& row : rows()) {
    Input in = start(w);
    row.change(in, w);
    authorities.push_back(in.authority);
  }
  auto odd = w.authority();
  // The name with a space has no canonical text, so this covers agreement on failure.
  odd.adapter->environment = {{"A B", "x"}, {"LANG", "C"}};
  authorities.push_back(odd);
  odd = w.provider_authority();
  // A non-ASCII letter, a newline and a quote exercise the string escaping, where a hand-written
  // writer most easily departs from the generic one.
  odd.providers.push_back({.provider_id = "\u00e9\n\"", .redirects = {"a", "b"}});
  // 2^53 lies just outside the exact integer range, so both writers must treat it alike.
  odd.consent->expires_at = 9'007'199'254'740'992;
  authorities.push_back(odd);
  odd = w.authority();
  // The byte 0xFF cannot occur in valid UTF-8.
  odd.policy_source = "bad \xFF utf-8";
  authorities.push_back(odd);
  for (const auto& a : authorities) {
    // Whole results are compared, so the test also fails when only one of the two writers yields a
    // text.
    EXPECT_EQ(boundary::authority_canonical_text(a), canonical::canonical(a.to_json()))
        << core::json::write(a.to_json());
  }
}

// Rebuilds the hashed value by hand from its three members. Adding, dropping or renaming one in
// the evaluation changes the digest and fails here.
TEST(BoundaryTest, InputDigestCoversAuthorityOperationAndVersion) {
  const AuthorityWorld w;
  Input in = start(w);
  const Receipt receipt = run(in, w);
  Value input = Value::object();
  input["authority"] = in.authority.to_json();
  input["operation"] = in.request.operation.to_json();
  input["schema_version"] = 1;
  EXPECT_EQ(receipt.input_digest, canonical::digest(input));
  // Cedar names policies without an id by position, so the single permit is reported as "policy0".
  EXPECT_EQ(receipt.cedar, (CedarResult{"Allow", {"policy0"}, {}}));
}

TEST(ReceiptTest, DenyWritesNineMembersAndReadsBack) {
  const Receipt denied = Receipt::deny("default_deny");
  // Compares the exact text: the member order is fixed, and an empty digest or Cedar result is
  // written as null instead of being left out.
  EXPECT_EQ(core::json::write(denied.to_json()),
            R"({"evaluator":"cedar-4.12.0","schema":"orvex-boundary-1","application_decision":)"
            R"("Deny","code":"default_deny","input_digest":null,"risk":"unknown","cedar":null,)"
            R"("obligations":[],"fallback_authorized":false})");
  auto back = Receipt::parse(core::json::write(denied.to_json()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, denied);
  // Lacks `input_digest` and `cedar`, the two members that may be absent. They read back as empty,
  // the same as null.
  const char* without = R"({"evaluator":"e","schema":"s","application_decision":"Deny",)"
                        R"("code":"c","risk":"unknown","obligations":[],)"
                        R"("fallback_authorized":false})";
  auto read = Receipt::parse(without);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->input_digest);
  EXPECT_FALSE(read->cedar);
  // Any other missing member is an error; `risk` stands as the example.
  EXPECT_FALSE(Receipt::parse(replace_once(without, R"("risk":"unknown",)", "")));
  // The first brace opens the object, so this adds an unknown member, which is refused and not
  // ignored.
  EXPECT_FALSE(Receipt::parse(replace_once(without, "{", R"({"extra":1,)")));
}

TEST(ReconcileTest, OneRowPerRule) {
  const AuthorityWorld w;
  const Receipt allowed = run(start(w), w);
  // Every case starts from two copies of this receipt. If it were not allowed, the denials below
  // would prove nothing about their own rules.
  ASSERT_EQ(allowed.code, "allowed");
  // The number in a case name is the rule it targets, and `kept` says whether the native receipt
  // must come back unchanged.
  struct Case {
    const char* name;
    std::function<void(Receipt& native, std::optional<Receipt>& service)> change;
    bool kept;
  } cases[] = {
      {"identical", [](Receipt&, std::optional<Receipt>&) {}, true},
      {"1 native denies",
       [](Receipt& n, std::optional<Receipt>& s) {
         // The service receipt is made equal to the native one, so a disagreement cannot be the
         // reason: two receipts that agree are still denied when the native one does not allow.
         n.application_decision = "Deny";
         s = n;
       },
       false},
      {"2 native without digest",
       [](Receipt& n, std::optional<Receipt>& s) {
         n.input_digest.reset();
         s = n;
       },
       false},
      {"3 native Cedar denies",
       [](Receipt& n, std::optional<Receipt>& s) {
         n.cedar->decision = "Deny";
         s = n;
       },
       false},
      {"3 native without Cedar",
       [](Receipt& n, std::optional<Receipt>& s) {
         n.cedar.reset();
         s = n;
       },
       false},
      {"4 no service receipt", [](Receipt&, std::optional<Receipt>& s) { s.reset(); }, false},
      {"5 Cedar error on both",
       [](Receipt& n, std::optional<Receipt>& s) {
         // Both sides report the same error and both still say Allow, but an allowed result must
         // be free of Cedar errors.
         n.cedar->errors = {"e"};
         s = n;
       },
       false},
      {"6 fallback", [](Receipt&, std::optional<Receipt>& s) { s->fallback_authorized = true; },
       false},
      {"7 evaluator", [](Receipt&, std::optional<Receipt>& s) { s->evaluator = "cedar-4.12.1"; },
       false},
      {"7 schema", [](Receipt&, std::optional<Receipt>& s) { s->schema = "x"; }, false},
      {"8 service denies",
       [](Receipt&, std::optional<Receipt>& s) { s->application_decision = "Deny"; }, false},
      {"9 code", [](Receipt&, std::optional<Receipt>& s) { s->code = "allowed "; }, false},
      {"10 service without digest",
       [](Receipt&, std::optional<Receipt>& s) { s->input_digest.reset(); }, false},
      {"10 other digest",
       [](Receipt&, std::optional<Receipt>& s) { s->input_digest = std::string(64, '0'); },
       false},
      {"11 risk", [](Receipt&, std::optional<Receipt>& s) { s->risk = "mutating"; }, false},
      {"12 service without Cedar", [](Receipt&, std::optional<Receipt>& s) { s->cedar.reset(); },
       false},
      {"12 reasons", [](Receipt&, std::optional<Receipt>& s) { s->cedar->reasons = {"policy1"}; },
       false},
      {"13 obligations in another order",
       [](Receipt& n, std::optional<Receipt>& s) {
         // The baseline is a command and has no obligations, so both lists are filled here. They
         // hold the same entries, which shows that order counts.
         n.obligations = {"explicit_consent", "no_fallback"};
         s->obligations = {"no_fallback", "explicit_consent"};
       },
       false},
      {"native stale decision on both",
       [](Receipt& n, std::optional<Receipt>& s) {
         // Even a denial that both sides share does not keep its own code; it becomes the common
         // one checked below.
         n = Receipt::deny("stale_decision");
         s = n;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receipt native = allowed;
    std::optional<Receipt> service = allowed;
    c.change(native, service);
    const Receipt result = boundary::reconcile(native, service);
    if (c.kept) {
      EXPECT_EQ(result, native);
      continue;
    }
    // Only the decision and the code are replaced. Everything else comes from the native receipt,
    // also where the service differs: in the risk case the result keeps the native risk, not
    // "mutating".
    Receipt expected = native;
    expected.application_decision = "Deny";
    expected.code = "runtime_disagreement_or_denial";
    EXPECT_EQ(result, expected);
  }
}

// Every table row and a seeded batch of combinations of them, evaluated here and by the local
// service's evaluator: the receipts must be the same bytes.
TEST(BoundaryDifferential, ReceiptsEqualTheServiceEvaluator) {
  const AuthorityWorld w;
  // Built once so that an index below refers to the same row throughout.
  const auto table = rows();
  std::vector<Input> inputs;
  for (const auto& row : table) {
    Input in = start(w);
    row.change(in, w);
    inputs.push_back(std::move(in));
  }
  // The fixed seed makes a failing input number repeatable. The standard specifies this engine's
  // output, while the results of its distributions vary by library, so the code takes remainders
  // instead.
  std::mt19937 random(20'261'213);
  for (int i = 0; i < 200; ++i) {
    Input in = start(w);
    const int changes = 1 + static_cast<int>(random() % 3);
    // One to three changes, applied in order and possibly repeated. A later one may overwrite an
    // earlier one; no code is predicted here, only that both evaluators agree.
    for (int k = 0; k < changes; ++k) table[random() % table.size()].change(in, w);
    inputs.push_back(std::move(in));
  }
  std::string lines;
  std::vector<Receipt> native;
  for (const auto& in : inputs) {
    // Signed once, so both evaluators receive the same envelope.
    const model::Envelope envelope = in.envelope.value_or(w.sign(in.authority));
    native.push_back(boundary::evaluate(in.trust, envelope, in.request));
    Value question = Value::object();
    question["op"] = "evaluate";
    question["trust"] = AuthorityWorld::trust_json(in.trust);
    question["envelope"] = envelope.to_json();
    question["request"] = in.request.to_json();
    // One question per line, and the answers are expected in the same order, one per line.
    lines += core::json::write(question) + "\n";
  }
  // All questions go to a single run of the script, which avoids starting Node for each input.
  auto output = test_support::run_node(test_support::service_script("boundary.js"), lines);
  ASSERT_TRUE(output) << output.error();
  std::size_t at = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto end = output->find('\n', at);
    // Checked before the substring is taken: too few lines from the script would otherwise give a
    // wrong length and misplace the cursor.
    ASSERT_NE(end, std::string::npos) << "missing answer " << i;
    auto answer = core::json::parse(std::string_view(*output).substr(at, end - at));
    at = end + 1;
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_TRUE(answer->at("ok").get<bool>()) << answer->dump();
    // Comparing written text is stricter than comparing values, since it also covers member order
    // and nulls. Inputs below the table size are single rows and are named on failure; the rest
    // are combinations.
    EXPECT_EQ(core::json::write(native[i].to_json()), core::json::write(answer->at("receipt")))
        << "input " << i << (i < table.size() ? std::string(" ") + table[i].name : "");
  }
}

}  // namespace
