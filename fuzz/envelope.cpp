// Signed envelopes and the trust documents of a policy synchronisation. The first byte picks
// what the rest is:
//   0: an envelope as JSON text, checked against the fixed root and signing keys in every
//      domain, and as a trust manifest;
//   1: a trust manifest payload, signed here by the fixed root key, then verified;
//   2: a bundle payload, a NUL byte and a sync payload, both signed here by the listed signing
//      key, then verified as one synchronisation against the fixed manifest.
// Signing here lets the fuzzer reach the document checks behind the signature. Property: a
// payload within the size limit signed by a trusted key passes the signature check.
#include "fuzz.h"
#include "world.h"

namespace dist = orvex_terminal_policy::distribution;
namespace w = fuzz::world;

namespace {

void signed_passes(const dist::KeyMap& keys, const dist::Envelope& envelope,
                   std::string_view domain) {
  const bool fits = envelope.payload.size() <= dist::kMaxPayloadBytes;
  fuzz::check(dist::verify_signature(keys, envelope, domain).has_value() == fits,
              "verify after sign");
}

}  // namespace

QS_FUZZ_ENTRY {
  if (size == 0) return 0;
  const auto input = fuzz::text(data + 1, size - 1);
  const auto stored = dist::State::initial(w::scope());
  switch (data[0] % 3) {
    case 0: {
      (void)dist::TrustManifest::parse(input);
      (void)dist::Bundle::parse(input);
      (void)dist::Sync::parse(input);
      (void)dist::State::parse(input);
      auto envelope = dist::Envelope::parse(input);
      if (!envelope) return 0;
      for (auto domain : {dist::kTrustDomain, dist::kBundleDomain, dist::kSyncDomain}) {
        (void)dist::verify_signed<core::json::Value>(w::roots(), *envelope, domain);
        (void)dist::verify_signed<core::json::Value>(w::signers(), *envelope, domain);
      }
      (void)dist::verify_manifest(w::roots(), stored, w::kNow, *envelope);
      (void)dist::verify_bundle(w::manifest(), *envelope);
      break;
    }
    case 1: {
      const auto envelope = w::sign(w::root(), "root-1", dist::kTrustDomain, std::string(input));
      signed_passes(w::roots(), envelope, dist::kTrustDomain);
      if (auto manifest = dist::verify_manifest(w::roots(), stored, w::kNow, envelope)) {
        fuzz::check(manifest->scope == w::scope(), "an accepted manifest is for the workspace");
      }
      break;
    }
    case 2: {
      const auto [bundle_text, sync_text] = fuzz::split(input, '\0');
      const auto trust = w::sign(w::root(), "root-1", dist::kTrustDomain,
                                 *orvex_terminal_policy::canonical::canonical(w::manifest()));
      std::optional<dist::Envelope> bundle;
      if (!bundle_text.empty())
        bundle = w::sign(w::signer(), "policy-1", dist::kBundleDomain, std::string(bundle_text));
      const auto sync = w::sign(w::signer(), "policy-1", dist::kSyncDomain, std::string(sync_text));
      signed_passes(w::signers(), sync, dist::kSyncDomain);
      auto result = dist::verify_sync(w::roots(), stored, w::kActor, w::kDevice, w::kNonce,
                                      w::kNow, trust, bundle, sync);
      if (result && result->usable_policy) {
        fuzz::check(result->bundle.has_value(), "a usable policy has its bundle");
        (void)dist::verify_sync(w::roots(), result->state, w::kActor, w::kDevice, w::kNonce,
                                w::kNow, trust, bundle, sync);
      }
      break;
    }
  }
  return 0;
}
