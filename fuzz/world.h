// Fixed keys and documents shared by the fuzz targets and the seed writer, so that fuzzed
// inputs get past signatures and key frames into the readers behind them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/crypto.h"
#include "core/ed25519.h"
#include "core/hex.h"
#include "policy/canonical.h"
#include "policy/distribution.h"
#include "policy/model.h"

namespace fuzz::world {

namespace dist = orvex_terminal_policy::distribution;
namespace model = orvex_terminal_policy::model;

// Validity windows below are set relative to this instant: the manifest and the bundle open 3600
// seconds before it, and the sync opens exactly at it. A reader must be given this value as the
// current time, or a time close to it, to find all three open at once.
inline constexpr std::uint64_t kNow = 1'700'000'000;
inline constexpr std::uint64_t kDay = 86'400;
inline constexpr std::string_view kActor = "user-1";
inline constexpr std::string_view kDevice = "device-1";
inline constexpr std::string_view kNonce = "nonce-1";

// Fills all 32 seed bytes with one value, so the same fill gives the same key pair in each
// process. Inputs signed by one program therefore verify in another that builds its keys here.
inline core::ed25519::KeyPair key(std::uint8_t fill) {
  const std::array<std::uint8_t, 32> seed = [&] {
    std::array<std::uint8_t, 32> s{};
    s.fill(fill);
    return s;
  }();
  return *core::ed25519::KeyPair::from_seed(seed);
}
// Built on the first call and then shared by reference; the static's initialisation is
// thread-safe.
inline const core::ed25519::KeyPair& root() {
  static const auto k = key(0x11);
  return k;
}
inline const core::ed25519::KeyPair& signer() {
  static const auto k = key(0x22);
  return k;
}
inline std::string public_hex(const core::ed25519::KeyPair& k) {
  return core::hex_encode(k.public_key());
}
// The id has to equal the `key_id` given to `sign`, since that is the name a verifier can look the
// key up by.
inline dist::KeyMap roots() { return {{"root-1", public_hex(root())}}; }
inline dist::KeyMap signers() { return {{"policy-1", public_hex(signer())}}; }
inline model::Scope scope() { return {.tenant_id = "tenant-a", .workspace_id = "workspace-1"}; }

// Signs the domain, one line feed and the payload: domain "d" with payload "{}" signs the four
// bytes d, line feed, {, }. The key id is outside the signature. The message takes its copy of the
// payload before the payload is moved into the envelope.
inline model::Envelope sign(const core::ed25519::KeyPair& k, std::string_view key_id,
                            std::string_view domain, std::string payload) {
  std::string message(domain);
  message += '\n';
  message += payload;
  const auto signature = k.sign(core::as_bytes(message));
  return {.key_id = std::string(key_id),
          .payload = std::move(payload),
          .signature = core::hex_encode(signature)};
}

// Open from kNow - 3600 for 30 days (2,592,000 seconds), so it expires at kNow + 2,588,400. It
// carries the policy signer's public key, which links the root key to the key for bundles.
inline dist::TrustManifest manifest() {
  return {.kind = std::string(dist::kTrustKind),
          .scope = scope(),
          .version = 1,
          .issued_at = kNow - 3600,
          .activates_at = kNow - 3600,
          .expires_at = kNow - 3600 + 30 * kDay,
          .keys = signers()};
}
inline dist::Bundle bundle() {
  return {.kind = std::string(dist::kBundleKind),
          .scope = scope(),
          .revision = 1,
          .publication_id = "publication-1",
          .candidate_digest = std::string(64, 'c'),
          .evaluator = std::string(dist::kEvaluator),
          .schema = std::string(dist::kSchema),
          .normalization_version = dist::kNormalizationVersion,
          .policy_source = "permit(principal, action, resource);",
          .issued_at = kNow - 3600,
          .activates_at = kNow - 3600,
          .expires_at = kNow - 3600 + 30 * kDay};
}
// The bundle digest is computed from `bundle()` on each call and follows a change there by itself.
// The trust version and the revision are literals, so they must be edited together with
// `manifest()` and `bundle()`.
inline dist::Sync sync() {
  return {.kind = std::string(dist::kSyncKind),
          .scope = scope(),
          .actor_id = std::string(kActor),
          .device_id = std::string(kDevice),
          .nonce = std::string(kNonce),
          .trust_version = 1,
          .revision = 1,
          .bundle_digest = orvex_terminal_policy::canonical::digest(bundle()),
          .device_status = "active",
          .policy_status = "current",
          .issued_at = kNow,
          .expires_at = kNow + 60};
}

}  // namespace fuzz::world
