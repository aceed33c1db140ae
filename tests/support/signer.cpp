#include "support/signer.h"

#include "core/hex.h"
#include "core/sha256.h"

namespace test_support {

namespace {

core::ed25519::KeyPair key_of(std::string_view name) {
  const auto seed = core::sha256(std::string("quillspan-test-key:") + std::string(name));
  auto pair = core::ed25519::KeyPair::from_seed(seed);
  QS_CHECK(pair.has_value(), "a 32-byte seed always makes a key");
  return std::move(*pair);
}

constexpr std::uint64_t kDay = 86'400;

}  // namespace

TestKey::TestKey(std::string name) : id_(std::move(name)), pair_(key_of(id_)) {
  public_hex_ = core::hex_encode(pair_.public_key());
}

core::ed25519::Signature TestKey::sign_bytes(std::string_view text) const {
  return pair_.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

model::Envelope TestKey::sign_payload(std::string_view domain, std::string payload) const {
  std::string text(domain);
  text.push_back('\n');
  text += payload;
  return model::Envelope{.key_id = id_,
                         .payload = std::move(payload),
                         .signature = core::hex_encode(sign_bytes(text))};
}

dist::KeyMap key_map(std::initializer_list<std::reference_wrapper<const TestKey>> keys) {
  dist::KeyMap out;
  for (const TestKey& key : keys) out[key.id()] = key.public_hex();
  return out;
}

dist::TrustManifest PolicyWorld::manifest(std::uint64_t version) const {
  const std::uint64_t issued = now - 3600;
  return dist::TrustManifest{.kind = std::string(dist::kTrustKind),
                             .scope = scope,
                             .version = version,
                             .issued_at = issued,
                             .activates_at = issued,
                             .expires_at = issued + 30 * kDay,
                             .keys = key_map({signer})};
}

dist::Bundle PolicyWorld::bundle(std::uint64_t revision) const {
  const std::uint64_t issued = now - 3600;
  return dist::Bundle{.kind = std::string(dist::kBundleKind),
                      .scope = scope,
                      .revision = revision,
                      .publication_id = "publication-" + std::to_string(revision),
                      .candidate_digest = std::string(64, 'c'),
                      .evaluator = std::string(dist::kEvaluator),
                      .schema = std::string(dist::kSchema),
                      .normalization_version = dist::kNormalizationVersion,
                      .policy_source = "permit(principal, action, resource);",
                      .issued_at = issued,
                      .activates_at = issued,
                      .expires_at = issued + 30 * kDay};
}

dist::Sync PolicyWorld::sync(std::uint64_t revision, std::uint64_t trust_version) const {
  return dist::Sync{.kind = std::string(dist::kSyncKind),
                    .scope = scope,
                    .actor_id = actor_id,
                    .device_id = device_id,
                    .nonce = nonce,
                    .trust_version = trust_version,
                    .revision = revision,
                    .bundle_digest = std::nullopt,
                    .device_status = "active",
                    .policy_status = "current",
                    .issued_at = now,
                    .expires_at = now + 60};
}

dist::Sync PolicyWorld::sync_for(const dist::Bundle& record, std::uint64_t trust_version) const {
  dist::Sync out = sync(record.revision, trust_version);
  out.bundle_digest = orvex_terminal_policy::canonical::digest(record);
  return out;
}

model::Envelope PolicyWorld::sign(const dist::TrustManifest& record) const {
  return root.sign(dist::kTrustDomain, record);
}
model::Envelope PolicyWorld::sign(const dist::Bundle& record) const {
  return signer.sign(dist::kBundleDomain, record);
}
model::Envelope PolicyWorld::sign(const dist::Sync& record) const {
  return signer.sign(dist::kSyncDomain, record);
}

PolicyWorld::Reply PolicyWorld::reply(std::uint64_t revision) const {
  const auto b = bundle(revision);
  return reply(manifest(), b, sync_for(b));
}

PolicyWorld::Reply PolicyWorld::reply(const dist::TrustManifest& manifest_record,
                                      const std::optional<dist::Bundle>& bundle_record,
                                      const dist::Sync& sync_record) const {
  Reply out{.trust = sign(manifest_record), .bundle = std::nullopt, .sync = sign(sync_record)};
  if (bundle_record) out.bundle = sign(*bundle_record);
  return out;
}

dist::Verified<dist::VerifiedSync> PolicyWorld::verify(const dist::State& stored,
                                                       const Reply& r) const {
  return dist::verify_sync(roots(), stored, actor_id, device_id, nonce, now, r.trust, r.bundle,
                           r.sync);
}

}  // namespace test_support
