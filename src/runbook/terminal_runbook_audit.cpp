#include "runbook/terminal_runbook_audit.h"

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"

namespace terminal_runbook_broker {
namespace {
thread_local std::string t_last_refusal;
}  // namespace

std::string_view last_refusal() { return t_last_refusal; }

std::unexpected<std::string> refuse(std::string_view why) {
  t_last_refusal = why;
  return core::fail(std::string(kCatchAll));
}

}  // namespace terminal_runbook_broker

namespace terminal_runbook_broker::audit {
namespace {

using core::json::member;
using terminal_runbook::json_checks::bytes_of;
using terminal_runbook::json_checks::has_exactly;

constexpr std::string_view kProofMembers[] = {"request", "signature"};

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 13 members of the grant request the device signed, in record order, from the grant and
// the journal's runbook context (its issue time copied as it stands, null when absent).
Value original_request(const orvex_terminal_policy::runbook_grants::Grant& grant,
                       const Value& runbook) {
  Value request = Value::object();
  request["schema_version"] = 1;
  request["kind"] = "terminal_runbook_grant_request";
  request["tenant_id"] = grant.tenant_id;
  request["workspace_id"] = grant.workspace_id;
  request["request_id"] = grant.request_id;
  request["device_id"] = grant.device_id;
  request["issued_at"] = member(runbook, "original_issued_at");
  request["proposal_id"] = grant.proposal_id;
  request["review_digest"] = grant.review_digest;
  request["authority_digest"] = grant.authority_digest;
  request["source"] = grant.source.to_json();
  request["source_state_digest"] = grant.source_state_digest;
  request["conditions_digest"] = grant.conditions_digest;
  return request;
}

}  // namespace

core::Result<std::array<std::uint8_t, 32>> public_bytes(std::string_view text) {
  if (text.size() != 64) return refuse("public_key_hex");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return refuse("public_key_hex");
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

core::Status checked_original_proof(const Value& proof,
                                    const orvex_terminal_policy::runbook_grants::Grant& grant,
                                    std::span<const Value> observations) {
  QS_TRY(terminal_command_journal::runbook_observation_state(observations));
  return checked_original_proof(proof, grant, observations, ObservationsRead{});
}

core::Status checked_original_proof(const Value& proof,
                                    const orvex_terminal_policy::runbook_grants::Grant& grant,
                                    std::span<const Value> observations, ObservationsRead) {
  if (observations.empty()) return refuse("observations");
  if (!has_exactly(proof, kProofMembers)) return refuse("original_proof_shape");
  const Value& runbook = member(observations.front(), "runbook");
  const Value rebuilt = original_request(grant, runbook);
  if (!core::json::equal(member(proof, "request"), rebuilt)) return refuse("original_request");
  // The canonical text is needed for the signature too; its digest is the request digest.
  const auto text = orvex_terminal_policy::canonical::canonical(rebuilt);
  if (!text) return core::fail(std::string(kMetadataInvalid));
  if (core::sha256_hex(*text) != grant.request_digest) return refuse("original_request_digest");
  const Value& request_id = member(runbook, "original_request_id");
  const Value& request_digest = member(runbook, "original_request_digest");
  if (!request_id.is_string() || request_id.get_ref<const std::string&>() != grant.request_id ||
      !request_digest.is_string() ||
      request_digest.get_ref<const std::string&>() != grant.request_digest)
    return refuse("original_request_context");
  const Value& signature_text = member(proof, "signature");
  if (!signature_text.is_string()) return refuse("original_signature_text");
  const auto signature = core::base64_decode_array<64>(signature_text.get_ref<const std::string&>(),
                                                       core::Base64Variant::kUrlSafeUnpadded);
  if (!signature) return refuse("original_signature_text");
  const Value& key_text = member(runbook, "device_public_hex");
  if (!key_text.is_string()) return refuse("public_key_hex");
  const auto key = QS_TRY(public_bytes(key_text.get_ref<const std::string&>()));
  std::string signed_text(kRequestDomain);
  signed_text += '\n';
  signed_text += *text;
  if (!core::ed25519::verify(key, bytes_of(signed_text), *signature))
    return core::fail(std::string(kSignatureUnavailable));
  return {};
}

}  // namespace terminal_runbook_broker::audit
