// The frozen batch records and their check.
#include <array>
#include <cstdint>
#include <vector>

#include "batch/terminal_batch_controller.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/record.h"
#include "policy/canonical.h"

namespace terminal_batch_controller {

namespace {

namespace canonical = orvex_terminal_policy::canonical;
using core::record::Reader;

constexpr std::array<std::string_view, 5> kRequestMembers = {"schema_version", "kind",
                                                             "request_id", "issued_at", "plan"};
constexpr std::array<std::string_view, 9> kRecordMembers = {
    "schema_version", "kind",      "tenant_id",   "workspace_id", "request",
    "request_digest", "signature", "plan_digest", "created_at"};
constexpr std::array<std::string_view, 5> kEntryMembers = {
    "record", "digest", "status", "approval_available", "dispatch_authorized"};
constexpr std::array<std::string_view, 1> kReplyMembers = {"entry"};

core::Result<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

}  // namespace

bool uuid(std::string_view text) { return batch::uuid(text); }

// Checks the shape only; the fixed kind, the time limits and the ids are tested in
// FrozenEntry::verify.
core::Result<BatchRequest> BatchRequest::read(const Value& value) {
  Reader r(value, "struct BatchRequest", std::span<const std::string_view>(kRequestMembers));
  BatchRequest request{.schema_version = r.u32("schema_version"),
                       .kind = r.string("kind"),
                       .request_id = r.string("request_id"),
                       .issued_at = r.u64("issued_at"),
                       .plan = r.required("plan", batch::Plan::read)};
  return r.finish(std::move(request));
}

core::Result<BatchRequest> BatchRequest::parse(std::string_view text) {
  return core::record::from_text(text, BatchRequest::read);
}

Value BatchRequest::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["request_id"] = request_id;
  out["issued_at"] = issued_at;
  out["plan"] = plan.to_json();
  return out;
}

// Builds the text under the device's signature: the signing domain, a newline, then the canonical
// request. The domain keeps a signature made for another purpose from matching.
// terminal_batch::signing_payload builds the same layout from a JSON value, so the two must change
// together, or verify will refuse requests signed over the other form.
core::Result<std::string> signing_payload(const BatchRequest& request) {
  const auto text = canonical::canonical(request.to_json());
  if (!text) return fail("Invalid frozen batch encoding.");
  std::string out(kSigningDomain);
  out.push_back('\n');
  out += *text;
  return out;
}

core::Result<FrozenRecord> FrozenRecord::read(const Value& value) {
  Reader r(value, "struct FrozenRecord", std::span<const std::string_view>(kRecordMembers));
  FrozenRecord record{.schema_version = r.u32("schema_version"),
                      .kind = r.string("kind"),
                      .tenant_id = r.string("tenant_id"),
                      .workspace_id = r.string("workspace_id"),
                      .request = r.required("request", BatchRequest::read),
                      .request_digest = r.string("request_digest"),
                      .signature = r.string("signature"),
                      .plan_digest = r.string("plan_digest"),
                      .created_at = r.u64("created_at")};
  return r.finish(std::move(record));
}

core::Result<FrozenRecord> FrozenRecord::parse(std::string_view text) {
  return core::record::from_text(text, FrozenRecord::read);
}

// verify digests this JSON and compares it with the entry's digest, so a changed member name or
// format makes records frozen earlier fail.
Value FrozenRecord::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["request"] = request.to_json();
  out["request_digest"] = request_digest;
  out["signature"] = signature;
  out["plan_digest"] = plan_digest;
  out["created_at"] = created_at;
  return out;
}

core::Result<FrozenEntry> FrozenEntry::read(const Value& value) {
  Reader r(value, "struct FrozenEntry", std::span<const std::string_view>(kEntryMembers));
  FrozenEntry entry{.record = r.required("record", FrozenRecord::read),
                    .digest = r.string("digest"),
                    .status = r.string("status"),
                    .approval_available = r.boolean("approval_available"),
                    .dispatch_authorized = r.boolean("dispatch_authorized")};
  return r.finish(std::move(entry));
}

// Unwraps a reply of the form {"entry": ...}; the entry it returns has yet to go through verify.
core::Result<FrozenEntry> FrozenEntry::read_reply(const Value& value) {
  Reader r(value, "struct FrozenBatchReply", std::span<const std::string_view>(kReplyMembers));
  auto entry = r.required("entry", FrozenEntry::read);
  return r.finish(std::move(entry));
}

// Ties the entry to what the caller expects: scope, actor, device, batch, review digest and
// enrolled key. Direct comparisons come first, then the digests, and the signature last. Most
// mismatches share the kChanged sentence; an invalid plan, undecodable text, a failed encoding or
// a wrong signature has its own. Success returns a copy of the record with the two digests that
// Binding::from takes over.
core::Result<VerifiedFrozenBatch> FrozenEntry::verify(const terminal_identity::Scope& scope,
                                                      std::string_view actor,
                                                      std::string_view device_id,
                                                      std::string_view batch_id,
                                                      std::string_view review_digest,
                                                      std::string_view public_key,
                                                      std::uint64_t now) const {
  const auto changed = [] { return core::fail(std::string(sentence::kChanged)); };
  const auto& request = record.request;
  const auto& plan = request.plan;
  if (!plan.validate()) return core::fail("Frozen batch plan invalid.");

  // Strict unpadded URL-safe Base64: the decoder refuses padding, the other alphabet and
  // non-zero trailing bits, so decoding and encoding again gives back the same text.
  const auto key = core::base64url_decode(public_key, 64);
  if (!key) return core::fail("Original enrolled batch key unavailable.");
  const auto signature = core::base64url_decode(record.signature, 128);
  if (!signature) return core::fail("Frozen batch signature invalid.");
  // An Ed25519 public key has 32 bytes and a signature 64, and both sizes must hold before the
  // signature check uses them. The exact texts matter because they are digested as text: the
  // signature within the record, the key for original_public_digest.
  if (key->size() != 32 || signature->size() != 64 ||
      core::base64url_encode(*key) != public_key ||
      core::base64url_encode(*signature) != record.signature) {
    return changed();
  }

  if (record.schema_version != 1 || record.kind != kReviewKind) return changed();
  if (request.schema_version != 1 || request.kind != kRequestKind) return changed();
  if (now >= batch::kTimeLimit || !uuid(request.request_id)) return changed();
  // The times are unsigned, so the smaller is subtracted from the larger: issued at 100 and
  // created at 97 gives 3, where created_at - issued_at would wrap around.
  const auto apart = request.issued_at > record.created_at ? request.issued_at - record.created_at
                                                           : record.created_at - request.issued_at;
  // The two times may lie apart by at most the freeze window, in either direction, and created_at
  // may run ahead of now by the same amount. There is no lower limit against now, so an old record
  // still passes.
  if (request.issued_at >= batch::kTimeLimit || record.created_at >= batch::kTimeLimit ||
      apart > kFreezeWindowSeconds || record.created_at > now + kFreezeWindowSeconds) {
    return changed();
  }
  // The record and its plan each carry their own tenant and workspace, so both pairs are compared
  // with the scope.
  if (record.tenant_id != scope.tenant_id || record.workspace_id != scope.workspace_id ||
      plan.tenant_id != scope.tenant_id || plan.workspace_id != scope.workspace_id) {
    return changed();
  }
  if (plan.requester_id != actor || plan.device_id != device_id || plan.batch_id != batch_id)
    return changed();
  if (status != "frozen" || approval_available || dispatch_authorized) return changed();
  // The stated digest must be the one the caller reviewed; whether it belongs to this record is
  // settled by the computation that follows.
  if (digest != review_digest || !canonical::is_digest(review_digest)) return changed();

  const auto record_digest = canonical::digest(record.to_json());
  if (!record_digest) return core::fail("Frozen review encoding invalid.");
  if (*record_digest != digest) return changed();
  // The record digest covers request_digest and plan_digest merely as stated text. Recomputing
  // both shows that they fit the request and the plan they describe.
  const auto request_digest = canonical::digest(request.to_json());
  if (!request_digest) return core::fail("Frozen request encoding invalid.");
  if (*request_digest != record.request_digest) return changed();
  const auto plan_digest = plan.digest();
  if (!plan_digest) return core::fail("Frozen plan encoding invalid.");
  if (*plan_digest != record.plan_digest) return changed();
  // The limits apply to the canonical text, not to the text received, and a size equal to the
  // limit passes.
  const auto request_text = canonical::canonical(request.to_json());
  if (!request_text) return core::fail("Frozen request encoding invalid.");
  if (request_text->size() > kMaxRequestBytes) return changed();
  const auto record_text = canonical::canonical(record.to_json());
  if (!record_text) return core::fail("Frozen review encoding invalid.");
  if (record_text->size() > kMaxRecordBytes) return changed();
  // One accepted source revision for the whole batch, and every target named by its asset.
  for (const auto& target : plan.targets) {
    if (target.target_id != target.asset_id ||
        target.accepted_revision_id != plan.targets.front().accepted_revision_id) {
      return changed();
    }
  }

  const auto payload = QS_TRY(signing_payload(request));
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                              payload.size());
  // The signature covers the request alone. The record's other fields are held by the digest
  // compared with review_digest above.
  if (!core::ed25519::verify(*key, message, *signature))
    return core::fail("The original enrolled device did not sign this frozen batch.");

  // The digest is taken of the key's Base64 text as a JSON string, not of the 32 decoded bytes;
  // anything compared with it must be computed in the same way.
  const auto public_digest = canonical::digest(Value(std::string(public_key)));
  if (!public_digest) return core::fail("Original device key invalid.");
  return VerifiedFrozenBatch{.record = record,
                             .review_digest = digest,
                             .original_public_digest = *public_digest};
}

}  // namespace terminal_batch_controller
