// Checking what the hosted service signs: the envelope check every signed record goes through,
// the three documents a policy synchronisation delivers (trust manifest, policy bundle, sync
// statement), the device's trust high-water mark, and the verifiers that turn signed documents
// into trusted records and the next high-water mark.
//
//   auto grant = verify_signed<Grant>(manifest.keys, envelope, "orvex-command-grant-v1");
//   if (!grant) return deny(grant.error());          // "invalid_signature", "untrusted_key", ...
//
//   auto result = verify_sync(roots, stored, actor, device, nonce, now, trust, bundle, sync);
//   if (result) store(result->state);
//
// Nothing here reads a clock, a file or a key store: callers pass the current UNIX time, the key
// maps and the stored state, and get a record or a short snake_case code back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.h"
#include "core/record.h"
#include "core/result.h"
#include "policy/canonical.h"
#include "policy/model.h"

namespace orvex_terminal_policy::distribution {

using Value = core::json::Value;
using model::Envelope;
using model::Scope;

// Key id -> Ed25519 public key as hexadecimal text (either case). std::map orders the ids by
// their bytes as unsigned values, which is the order the manifests list them in.
using KeyMap = std::map<std::string, std::string>;

// A failure code: one of the texts below, never a message.
using Code = std::string_view;
template <class T>
using Verified = std::expected<T, Code>;

namespace code {
inline constexpr Code kInvalidSignature = "invalid_signature";
inline constexpr Code kUntrustedKey = "untrusted_key";
inline constexpr Code kInvalidPayload = "invalid_payload";
inline constexpr Code kNoncanonicalPayload = "noncanonical_payload";
inline constexpr Code kInvalidTrust = "invalid_trust";
inline constexpr Code kTrustRollback = "trust_rollback";
inline constexpr Code kTrustConflict = "trust_conflict";
inline constexpr Code kIncompatibleBundle = "incompatible_bundle";
inline constexpr Code kSyncBindingMismatch = "sync_binding_mismatch";
inline constexpr Code kStaleSync = "stale_sync";
inline constexpr Code kPolicyRollback = "policy_rollback";
inline constexpr Code kPolicyConflict = "policy_conflict";
inline constexpr Code kInvalidSync = "invalid_sync";
}  // namespace code

// Status codes of an accepted sync (VerifiedSync::code). A refused bundle's own code
// ("incompatible_bundle", "untrusted_key", ...) can be a status too.
namespace status {
inline constexpr Code kDeviceUnavailable = "device_unavailable";
inline constexpr Code kPolicyRevoked = "policy_revoked";
inline constexpr Code kPolicyMissing = "policy_missing";
inline constexpr Code kMissingBundle = "missing_bundle";
inline constexpr Code kBundleSyncMismatch = "bundle_sync_mismatch";
inline constexpr Code kPolicyNotActive = "policy_not_active";
inline constexpr Code kPolicyExpired = "policy_expired";
inline constexpr Code kPolicyCurrent = "policy_current";
}  // namespace status

inline constexpr std::string_view kTrustDomain = "orvex-policy-trust-v1";
inline constexpr std::string_view kBundleDomain = "orvex-policy-bundle-v1";
inline constexpr std::string_view kSyncDomain = "orvex-policy-sync-v1";

inline constexpr std::string_view kTrustKind = "policy_trust";
inline constexpr std::string_view kBundleKind = "policy_bundle";
inline constexpr std::string_view kSyncKind = "policy_sync";
inline constexpr std::string_view kEvaluator = "cedar-4.12.0";
inline constexpr std::string_view kSchema = "orvex-boundary-1";
inline constexpr std::uint32_t kNormalizationVersion = 1;

inline constexpr std::size_t kMaxPayloadBytes = 49'152;
inline constexpr std::size_t kSignatureChars = 128;
inline constexpr std::size_t kMaxTrustKeys = 16;
inline constexpr std::size_t kMaxKeyIdBytes = 128;
inline constexpr std::size_t kPublicKeyChars = 64;
inline constexpr std::size_t kMaxPolicySourceBytes = 16'384;
// Longest span from issue to expiry: 365 days for manifests and bundles, a minute for syncs.
inline constexpr std::uint64_t kMaxDocumentSeconds = 31'536'000;
inline constexpr std::uint64_t kMaxSyncSeconds = 60;

// ---- Records ----------------------------------------------------------------------------
//
// Each reads from an object holding exactly its members (an unknown, repeated or missing
// required member is refused) or from the array of its member values in declared order, and
// writes an object with every member in declared order (an absent optional text as null).
// `parse` reads one JSON text; only white space may surround the value.

// The keys allowed to sign a workspace's policy documents, signed by a root key.
struct TrustManifest {
  std::string kind;
  Scope scope;
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t activates_at = 0;
  std::uint64_t expires_at = 0;
  KeyMap keys;

  [[nodiscard]] static core::Result<TrustManifest> read(const Value& value);
  // A key id given twice inside `keys` keeps the later value; repeated members elsewhere are
  // refused.
  [[nodiscard]] static core::Result<TrustManifest> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const TrustManifest&, const TrustManifest&) = default;
};

// One published policy revision of a workspace.
struct Bundle {
  std::string kind;
  Scope scope;
  std::uint64_t revision = 0;
  std::string publication_id;
  std::string candidate_digest;
  std::string evaluator;
  std::string schema;
  std::uint32_t normalization_version = 0;
  std::string policy_source;
  std::uint64_t issued_at = 0;
  std::uint64_t activates_at = 0;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static core::Result<Bundle> read(const Value& value);
  [[nodiscard]] static core::Result<Bundle> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// The service's answer to one synchronisation request of one device.
struct Sync {
  std::string kind;
  Scope scope;
  std::string actor_id;
  std::string device_id;
  std::string nonce;
  std::uint64_t trust_version = 0;
  std::uint64_t revision = 0;
  std::optional<std::string> bundle_digest;
  std::string device_status;  // "active", "revoked" or "quarantined"
  std::string policy_status;  // "current", "missing", "revoked" or "unsigned"
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static core::Result<Sync> read(const Value& value);
  [[nodiscard]] static core::Result<Sync> parse(std::string_view text);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Sync&, const Sync&) = default;
};

// The device's trust high-water mark for one workspace: what it accepted last, so that older
// manifests, revisions and syncs are refused. Copies are deep.
struct State {
  Scope scope;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest;
  std::uint64_t revision = 0;
  std::optional<std::string> bundle_digest;
  std::uint64_t revoked_through = 0;  // revisions 1..revoked_through are revoked; 0 = none
  std::uint64_t last_server_time = 0;

  // The state of a workspace the device has never synchronised.
  [[nodiscard]] static State initial(Scope scope);

  [[nodiscard]] static core::Result<State> read(const Value& value);
  [[nodiscard]] static core::Result<State> parse(std::string_view text);
  [[nodiscard]] static core::Result<State> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Value to_json() const;
  // Compact JSON text, members in declared order: the stored form of the high-water mark.
  [[nodiscard]] std::string to_text() const;

  friend bool operator==(const State&, const State&) = default;
};

// ---- Signed envelopes -------------------------------------------------------------------

// The signature half of the envelope check, in this order: payload at most 49,152 bytes and
// signature exactly 128 characters ("invalid_signature"); `key_id` in `keys`, its text even
// hexadecimal of 32 bytes that decompress to a curve point ("untrusted_key"); signature
// hexadecimal and strictly valid over domain + "\n" + payload ("invalid_signature").
[[nodiscard]] Verified<void> verify_signature(const KeyMap& keys, const Envelope& envelope,
                                              std::string_view domain);

namespace detail {

template <class T>
concept ParsesText = requires(std::string_view text) {
  { T::parse(text) } -> std::same_as<core::Result<T>>;
};
template <class T>
concept ReadsValue = requires(const Value& value) {
  { T::read(value) } -> std::same_as<core::Result<T>>;
};

// T's own reader of a payload text.
template <class T>
auto payload_reader() {
  if constexpr (std::is_same_v<T, Value>) {
    return [](std::string_view text) { return core::json::parse(text); };
  } else if constexpr (ParsesText<T>) {
    return [](std::string_view text) { return T::parse(text); };
  } else {
    static_assert(ReadsValue<T>, "the record needs T::parse(text) or T::read(value)");
    return [](std::string_view text) { return core::record::from_text(text, T::read); };
  }
}

}  // namespace detail

// The full envelope check with a payload reader `read` (text -> Result<T>): verify_signature,
// then the payload must read as T ("invalid_payload"), have a canonical text
// ("invalid_payload") and be exactly that text ("noncanonical_payload"). Returns the record.
template <class Read>
[[nodiscard]] auto verify_signed(const KeyMap& keys, const Envelope& envelope,
                                 std::string_view domain, Read&& read)
    -> Verified<typename std::invoke_result_t<Read&, std::string_view>::value_type> {
  if (auto signed_ok = verify_signature(keys, envelope, domain); !signed_ok) {
    return std::unexpected(signed_ok.error());
  }
  auto record = std::invoke(read, std::string_view(envelope.payload));
  if (!record) return std::unexpected(code::kInvalidPayload);
  const auto text = canonical::canonical(*record);
  if (!text) return std::unexpected(code::kInvalidPayload);
  if (*text != envelope.payload) return std::unexpected(code::kNoncanonicalPayload);
  return std::move(*record);
}

// The same with T's own reader: T::parse(text), else T::read(value) over the strict JSON
// reader; T = core::json::Value reads any JSON value.
template <class T>
[[nodiscard]] Verified<T> verify_signed(const KeyMap& keys, const Envelope& envelope,
                                        std::string_view domain) {
  return verify_signed(keys, envelope, domain, detail::payload_reader<T>());
}

// ---- Trust verification -----------------------------------------------------------------

// A policy trust manifest signed by a root key, for the stored workspace, inside its window at
// `now`, and not older than (or, at the same version, different from) the stored one. Codes: the
// envelope codes, "invalid_trust", "trust_rollback", "trust_conflict". Does not advance `stored`.
[[nodiscard]] Verified<TrustManifest> verify_manifest(const KeyMap& roots, const State& stored,
                                                      std::uint64_t now, const Envelope& envelope);

// A policy bundle signed by a key of the verified manifest, for its workspace, written for the
// evaluator, schema and normalisation this device supports. Codes: the envelope codes and
// "incompatible_bundle". Whether it is active at some time is not judged here.
[[nodiscard]] Verified<Bundle> verify_bundle(const TrustManifest& manifest,
                                             const Envelope& envelope);

// The outcome of an accepted policy sync; commit `state` whatever `code` says.
struct VerifiedSync {
  State state;                   // the next high-water mark
  Code code;                     // one of `status::`, or the code a refused bundle got
  std::optional<Bundle> bundle;  // with "policy_current", "policy_expired", "policy_not_active"
  std::uint64_t expires_at = 0;  // earliest expiry of manifest, sync and (if present) bundle
  bool usable_policy = false;    // code is "policy_current"
};

// The single decision point of a policy synchronisation: the manifest against the roots and
// `stored`, the sync statement against the manifest's keys and the request (actor, device,
// non-empty nonce), its freshness at `now`, the revision high-water mark, then the status of
// the policy and the next state. Refusal codes: those of verify_manifest, the sync envelope's
// codes, "sync_binding_mismatch", "stale_sync", "policy_rollback", "policy_conflict",
// "invalid_sync", "invalid_trust", "invalid_payload". A bad bundle is a status, not a refusal.
[[nodiscard]] Verified<VerifiedSync> verify_sync(const KeyMap& roots, const State& stored,
                                                 std::string_view actor_id,
                                                 std::string_view device_id, std::string_view nonce,
                                                 std::uint64_t now, const Envelope& trust,
                                                 const std::optional<Envelope>& bundle,
                                                 const Envelope& sync);

}  // namespace orvex_terminal_policy::distribution
