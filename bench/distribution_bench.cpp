// Costs of checking service-signed documents: the envelope check on the largest payload it
// accepts (49,152 bytes), and a whole policy sync answer (three envelopes, a 16 KiB policy).
#include <benchmark/benchmark.h>

#include <string>

#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "policy/distribution.h"

namespace {

namespace dist = orvex_terminal_policy::distribution;
namespace canonical = orvex_terminal_policy::canonical;
using orvex_terminal_policy::model::Envelope;
using orvex_terminal_policy::model::Scope;

struct Signer {
  std::string id;
  core::ed25519::KeyPair pair;

  explicit Signer(std::string name)
      : id(name), pair(*core::ed25519::KeyPair::from_seed(core::sha256("bench:" + name))) {}

  std::string public_hex() const { return core::hex_encode(pair.public_key()); }

  template <class T>
  Envelope sign(std::string_view domain, const T& record) const {
    std::string payload = *canonical::canonical(record);
    std::string text = std::string(domain) + "\n" + payload;
    const auto signature =
        pair.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return Envelope{
        .key_id = id, .payload = std::move(payload), .signature = core::hex_encode(signature)};
  }
};

void BM_VerifySignedLargestPayload(benchmark::State& state) {
  const Signer key("document");
  const dist::KeyMap keys{{key.id, key.public_hex()}};
  core::json::Value record = core::json::Value::object();
  const std::string frame = R"({"text":""})";
  record["text"] = std::string(dist::kMaxPayloadBytes - frame.size(), 'x');
  const Envelope envelope = key.sign("orvex-bench-v1", record);
  if (envelope.payload.size() != dist::kMaxPayloadBytes) state.SkipWithError("payload size");
  for (auto _ : state) {
    auto verified = dist::verify_signed<core::json::Value>(keys, envelope, "orvex-bench-v1");
    if (!verified) state.SkipWithError("refused");
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(envelope.payload.size()));
}
BENCHMARK(BM_VerifySignedLargestPayload);

void BM_VerifySync(benchmark::State& state) {
  const Signer root("root");
  const Signer signer("policy");
  const std::uint64_t now = 1'700'000'000;
  const Scope scope{.tenant_id = "tenant", .workspace_id = "workspace"};
  const dist::KeyMap roots{{root.id, root.public_hex()}};

  dist::TrustManifest manifest{.kind = "policy_trust",
                               .scope = scope,
                               .version = 3,
                               .issued_at = now - 60,
                               .activates_at = now - 60,
                               .expires_at = now + 86'400};
  for (int i = 0; i < 15; ++i) manifest.keys["spare-" + std::to_string(i)] = root.public_hex();
  manifest.keys[signer.id] = signer.public_hex();
  dist::Bundle bundle{.kind = "policy_bundle",
                      .scope = scope,
                      .revision = 12,
                      .publication_id = "publication-12",
                      .candidate_digest = std::string(64, 'c'),
                      .evaluator = std::string(dist::kEvaluator),
                      .schema = std::string(dist::kSchema),
                      .normalization_version = 1,
                      .policy_source = std::string(dist::kMaxPolicySourceBytes, 'p'),
                      .issued_at = now - 60,
                      .activates_at = now - 60,
                      .expires_at = now + 86'400};
  dist::Sync sync{.kind = "policy_sync",
                  .scope = scope,
                  .actor_id = "user",
                  .device_id = "device",
                  .nonce = "nonce",
                  .trust_version = 3,
                  .revision = 12,
                  .bundle_digest = canonical::digest(bundle),
                  .device_status = "active",
                  .policy_status = "current",
                  .issued_at = now,
                  .expires_at = now + 60};
  dist::State stored = dist::State::initial(scope);
  stored.trust_version = 3;
  stored.trust_digest = canonical::digest(manifest);
  stored.revision = 11;

  const Envelope trust = root.sign(dist::kTrustDomain, manifest);
  const std::optional<Envelope> bundle_envelope = signer.sign(dist::kBundleDomain, bundle);
  const Envelope sync_envelope = signer.sign(dist::kSyncDomain, sync);
  for (auto _ : state) {
    auto verified = dist::verify_sync(roots, stored, "user", "device", "nonce", now, trust,
                                      bundle_envelope, sync_envelope);
    if (!verified || !verified->usable_policy) state.SkipWithError("not current");
    benchmark::DoNotOptimize(verified);
  }
}
BENCHMARK(BM_VerifySync);

}  // namespace
