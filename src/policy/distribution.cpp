#include "policy/distribution.h"

#include <algorithm>
#include <set>
#include <vector>

#include "core/ed25519.h"
#include "core/hex.h"

namespace orvex_terminal_policy::distribution {
namespace {

using core::record::Reader;

constexpr std::string_view kManifestMembers[] = {
    "kind", "scope", "version", "issued_at", "activates_at", "expires_at", "keys"};

// Optional texts are always written; absent as null.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

core::Result<KeyMap> read_keys(const Value& value) {
  return core::record::map_of(core::record::as_string)(value);
}

core::Result<TrustManifest> read_manifest(const Value& value) {
  Reader r(value, "struct TrustManifest", std::span<const std::string_view>(kManifestMembers));
  TrustManifest manifest{.kind = r.string("kind"),
                         .scope = r.required("scope", Scope::read),
                         .version = r.u64("version"),
                         .issued_at = r.u64("issued_at"),
                         .activates_at = r.u64("activates_at"),
                         .expires_at = r.u64("expires_at"),
                         .keys = r.required("keys", read_keys)};
  return r.finish(std::move(manifest));
}

// Finds a member name given twice in the manifest itself or in its scope, while `keys` may
// repeat a key id (the later value wins). The text has already passed the strict reader, so only
// repeated names are left to find.
class RepeatedMember {
 public:
  std::optional<std::string> found;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Value::number_integer_t) { return value(); }
  bool number_unsigned(Value::number_unsigned_t) { return value(); }
  bool number_float(Value::number_float_t, const Value::string_t&) { return value(); }
  bool string(Value::string_t&) { return value(); }
  bool binary(Value::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Value::string_t& name) {
    Frame& frame = frames_.back();
    frame.member = name;
    if (frame.watched && !frame.names.insert(name).second) {
      found = name;
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  struct Frame {
    bool object = false;
    bool watched = false;
    std::set<std::string, std::less<>> names;
    std::string member;    // current member name of an object
    std::size_t next = 0;  // index of the next element of an array
  };

  // True when the container about to open is the manifest or its scope.
  bool watched_child(bool object) const {
    if (!object) return false;
    if (frames_.empty()) return true;
    if (frames_.size() != 1) return false;
    const Frame& root = frames_.front();
    return root.object ? root.member == "scope" : root.next == 1;
  }
  bool value() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().next;
    return true;
  }
  bool open(bool object) {
    Frame frame{.object = object, .watched = watched_child(object)};
    frames_.push_back(std::move(frame));
    return true;
  }
  bool close() {
    frames_.pop_back();
    return value();
  }

  std::vector<Frame> frames_;
};

bool within_lifetime(std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t limit) {
  return expires_at >= issued_at && expires_at - issued_at <= limit;
}

bool is_hex_digest_any_case(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

constexpr std::string_view kPolicyStatuses[] = {"current", "missing", "revoked", "unsigned"};
constexpr std::string_view kDeviceStatuses[] = {"active", "revoked", "quarantined"};

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

}  // namespace

// ---- TrustManifest ----------------------------------------------------------------------

core::Result<TrustManifest> TrustManifest::read(const Value& value) { return read_manifest(value); }

core::Result<TrustManifest> TrustManifest::parse(std::string_view text) {
  auto strict = core::json::parse(text);
  if (strict) return read_manifest(*strict);
  // A repeated key id inside `keys` is the one repetition the manifest tolerates.
  auto lenient = core::json::parse(text, {.duplicates = core::json::DuplicateKeys::keep_last});
  if (!lenient) return core::fail(std::move(strict).error());
  RepeatedMember repeated;
  const bool walked = Value::sax_parse(text, &repeated);
  if (repeated.found) return core::fail(core::record::duplicate_field(*repeated.found));
  if (!walked) return core::fail(std::move(strict).error());
  return read_manifest(*lenient);
}

Value TrustManifest::to_json() const {
  Value out = Value::object();
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["version"] = version;
  out["issued_at"] = issued_at;
  out["activates_at"] = activates_at;
  out["expires_at"] = expires_at;
  Value key_object = Value::object();
  for (const auto& [id, key] : keys) key_object[id] = key;
  out["keys"] = std::move(key_object);
  return out;
}

// ---- Bundle -----------------------------------------------------------------------------

core::Result<Bundle> Bundle::read(const Value& value) {
  Reader r(
      value, "struct Bundle",
      {"kind", "scope", "revision", "publication_id", "candidate_digest", "evaluator", "schema",
       "normalization_version", "policy_source", "issued_at", "activates_at", "expires_at"});
  Bundle bundle{.kind = r.string("kind"),
                .scope = r.required("scope", Scope::read),
                .revision = r.u64("revision"),
                .publication_id = r.string("publication_id"),
                .candidate_digest = r.string("candidate_digest"),
                .evaluator = r.string("evaluator"),
                .schema = r.string("schema"),
                .normalization_version = r.u32("normalization_version"),
                .policy_source = r.string("policy_source"),
                .issued_at = r.u64("issued_at"),
                .activates_at = r.u64("activates_at"),
                .expires_at = r.u64("expires_at")};
  return r.finish(std::move(bundle));
}

core::Result<Bundle> Bundle::parse(std::string_view text) {
  return core::record::from_text(text, Bundle::read);
}

Value Bundle::to_json() const {
  Value out = Value::object();
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["revision"] = revision;
  out["publication_id"] = publication_id;
  out["candidate_digest"] = candidate_digest;
  out["evaluator"] = evaluator;
  out["schema"] = schema;
  out["normalization_version"] = normalization_version;
  out["policy_source"] = policy_source;
  out["issued_at"] = issued_at;
  out["activates_at"] = activates_at;
  out["expires_at"] = expires_at;
  return out;
}

// ---- Sync -------------------------------------------------------------------------------

core::Result<Sync> Sync::read(const Value& value) {
  Reader r(value, "struct Sync",
           {"kind", "scope", "actor_id", "device_id", "nonce", "trust_version", "revision",
            "bundle_digest", "device_status", "policy_status", "issued_at", "expires_at"});
  Sync sync{.kind = r.string("kind"),
            .scope = r.required("scope", Scope::read),
            .actor_id = r.string("actor_id"),
            .device_id = r.string("device_id"),
            .nonce = r.string("nonce"),
            .trust_version = r.u64("trust_version"),
            .revision = r.u64("revision"),
            .bundle_digest = r.optional_string("bundle_digest"),
            .device_status = r.string("device_status"),
            .policy_status = r.string("policy_status"),
            .issued_at = r.u64("issued_at"),
            .expires_at = r.u64("expires_at")};
  return r.finish(std::move(sync));
}

core::Result<Sync> Sync::parse(std::string_view text) {
  return core::record::from_text(text, Sync::read);
}

Value Sync::to_json() const {
  Value out = Value::object();
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["actor_id"] = actor_id;
  out["device_id"] = device_id;
  out["nonce"] = nonce;
  out["trust_version"] = trust_version;
  out["revision"] = revision;
  out["bundle_digest"] = optional_text(bundle_digest);
  out["device_status"] = device_status;
  out["policy_status"] = policy_status;
  out["issued_at"] = issued_at;
  out["expires_at"] = expires_at;
  return out;
}

// ---- State ------------------------------------------------------------------------------

State State::initial(Scope scope) { return State{.scope = std::move(scope)}; }

core::Result<State> State::read(const Value& value) {
  Reader r(value, "struct State",
           {"scope", "trust_version", "trust_digest", "revision", "bundle_digest",
            "revoked_through", "last_server_time"});
  State state{.scope = r.required("scope", Scope::read),
              .trust_version = r.u64("trust_version"),
              .trust_digest = r.optional_string("trust_digest"),
              .revision = r.u64("revision"),
              .bundle_digest = r.optional_string("bundle_digest"),
              .revoked_through = r.u64("revoked_through"),
              .last_server_time = r.u64("last_server_time")};
  return r.finish(std::move(state));
}

core::Result<State> State::parse(std::string_view text) {
  return core::record::from_text(text, State::read);
}

core::Result<State> State::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Value State::to_json() const {
  Value out = Value::object();
  out["scope"] = scope.to_json();
  out["trust_version"] = trust_version;
  out["trust_digest"] = optional_text(trust_digest);
  out["revision"] = revision;
  out["bundle_digest"] = optional_text(bundle_digest);
  out["revoked_through"] = revoked_through;
  out["last_server_time"] = last_server_time;
  return out;
}

std::string State::to_text() const { return core::json::write(to_json()); }

// ---- Envelope check ---------------------------------------------------------------------

Verified<void> verify_signature(const KeyMap& keys, const Envelope& envelope,
                                std::string_view domain) {
  // The size gate comes before anything is decoded, hashed or looked up.
  if (envelope.payload.size() > kMaxPayloadBytes || envelope.signature.size() != kSignatureChars) {
    return std::unexpected(code::kInvalidSignature);
  }
  const auto entry = keys.find(envelope.key_id);
  if (entry == keys.end()) return std::unexpected(code::kUntrustedKey);
  const auto key = core::hex_decode(entry->second);
  if (!key || key->size() != core::ed25519::kPublicKeyBytes ||
      !core::ed25519::decodes_to_point(*key)) {
    return std::unexpected(code::kUntrustedKey);
  }
  const auto signature = core::hex_decode(envelope.signature);
  if (!signature) return std::unexpected(code::kInvalidSignature);

  std::string text;
  text.reserve(domain.size() + 1 + envelope.payload.size());
  text.append(domain);
  text.push_back('\n');
  text.append(envelope.payload);
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!core::ed25519::verify(*key, bytes, *signature)) {
    return std::unexpected(code::kInvalidSignature);
  }
  return {};
}

// ---- Manifest and bundle ----------------------------------------------------------------

Verified<TrustManifest> verify_manifest(const KeyMap& roots, const State& stored, std::uint64_t now,
                                        const Envelope& envelope) {
  auto manifest = verify_signed<TrustManifest>(roots, envelope, kTrustDomain);
  if (!manifest) return manifest;
  const TrustManifest& m = *manifest;

  if (m.kind != kTrustKind || m.scope != stored.scope || m.version == 0 || m.keys.empty() ||
      m.keys.size() > kMaxTrustKeys) {
    return std::unexpected(code::kInvalidTrust);
  }
  if (!(m.issued_at <= m.activates_at && m.activates_at <= now && now < m.expires_at &&
        m.activates_at < m.expires_at &&
        within_lifetime(m.issued_at, m.expires_at, kMaxDocumentSeconds))) {
    return std::unexpected(code::kInvalidTrust);
  }
  // Only the lengths are judged here: a key that is no hexadecimal curve point fails every
  // later signature check under it with "untrusted_key".
  for (const auto& [id, key] : m.keys) {
    if (id.empty() || id.size() > kMaxKeyIdBytes || key.size() != kPublicKeyChars) {
      return std::unexpected(code::kInvalidTrust);
    }
  }
  if (now < stored.last_server_time) return std::unexpected(code::kTrustRollback);
  if (m.version < stored.trust_version) return std::unexpected(code::kTrustRollback);
  if (m.version == stored.trust_version) {
    const auto digest = canonical::digest(m);
    if (!digest) return std::unexpected(code::kInvalidTrust);
    if (!stored.trust_digest || *stored.trust_digest != *digest) {
      return std::unexpected(code::kTrustConflict);
    }
  }
  return manifest;
}

Verified<Bundle> verify_bundle(const TrustManifest& manifest, const Envelope& envelope) {
  auto bundle = verify_signed<Bundle>(manifest.keys, envelope, kBundleDomain);
  if (!bundle) return bundle;
  const Bundle& b = *bundle;
  const bool compatible = b.kind == kBundleKind && b.scope == manifest.scope && b.revision != 0 &&
                          b.evaluator == kEvaluator && b.schema == kSchema &&
                          b.normalization_version == kNormalizationVersion &&
                          b.policy_source.size() <= kMaxPolicySourceBytes &&
                          !b.publication_id.empty() && is_hex_digest_any_case(b.candidate_digest) &&
                          b.issued_at <= b.activates_at && b.activates_at < b.expires_at &&
                          within_lifetime(b.issued_at, b.expires_at, kMaxDocumentSeconds);
  if (!compatible) return std::unexpected(code::kIncompatibleBundle);
  return bundle;
}

// ---- Sync -------------------------------------------------------------------------------

Verified<VerifiedSync> verify_sync(const KeyMap& roots, const State& stored,
                                   std::string_view actor_id, std::string_view device_id,
                                   std::string_view nonce, std::uint64_t now, const Envelope& trust,
                                   const std::optional<Envelope>& bundle, const Envelope& sync) {
  auto manifest = verify_manifest(roots, stored, now, trust);
  if (!manifest) return std::unexpected(manifest.error());

  auto statement = verify_signed<Sync>(manifest->keys, sync, kSyncDomain);
  if (!statement) return std::unexpected(statement.error());
  const Sync& s = *statement;

  if (s.kind != kSyncKind || s.scope != stored.scope || s.actor_id != actor_id ||
      s.device_id != device_id || nonce.empty() || s.nonce != nonce ||
      s.trust_version != manifest->version) {
    return std::unexpected(code::kSyncBindingMismatch);
  }
  if (!(s.issued_at <= now && s.issued_at >= stored.last_server_time && now < s.expires_at &&
        within_lifetime(s.issued_at, s.expires_at, kMaxSyncSeconds))) {
    return std::unexpected(code::kStaleSync);
  }
  if (s.revision < stored.revision) return std::unexpected(code::kPolicyRollback);
  if (s.revision == stored.revision && stored.bundle_digest &&
      (!s.bundle_digest || *s.bundle_digest != *stored.bundle_digest)) {
    return std::unexpected(code::kPolicyConflict);
  }
  if (!one_of(s.policy_status, kPolicyStatuses) || !one_of(s.device_status, kDeviceStatuses)) {
    return std::unexpected(code::kInvalidSync);
  }

  // The next high-water mark advances whatever status the policy gets.
  State next = stored;
  next.trust_version = s.trust_version;
  auto trust_digest = canonical::digest(*manifest);
  if (!trust_digest) return std::unexpected(code::kInvalidTrust);
  next.trust_digest = std::move(*trust_digest);
  next.revision = s.revision;
  next.bundle_digest = s.bundle_digest;
  next.last_server_time = s.issued_at;
  if (s.policy_status == "revoked") {
    next.revoked_through = std::max(stored.revoked_through, s.revision);
  }

  VerifiedSync result{.state = std::move(next),
                      .expires_at = std::min(manifest->expires_at, s.expires_at)};
  const auto decided = [&](Code status) -> Verified<VerifiedSync> {
    result.code = status;
    return std::move(result);
  };

  if (s.device_status != "active") return decided(status::kDeviceUnavailable);
  if (s.revision >= 1 && s.revision <= result.state.revoked_through) {
    return decided(status::kPolicyRevoked);
  }
  if (s.policy_status != "current") return decided(status::kPolicyMissing);
  if (!bundle) return decided(status::kMissingBundle);
  auto verified_bundle = verify_bundle(*manifest, *bundle);
  if (!verified_bundle) return decided(verified_bundle.error());
  if (verified_bundle->revision != s.revision) return decided(status::kBundleSyncMismatch);
  const auto bundle_digest = canonical::digest(*verified_bundle);
  if (!bundle_digest) return std::unexpected(code::kInvalidPayload);
  if (!s.bundle_digest || *s.bundle_digest != *bundle_digest) {
    return decided(status::kBundleSyncMismatch);
  }

  result.expires_at = std::min(result.expires_at, verified_bundle->expires_at);
  const bool not_yet = verified_bundle->issued_at > now || verified_bundle->activates_at > now;
  const bool expired = verified_bundle->expires_at <= now;
  result.bundle = std::move(*verified_bundle);
  if (not_yet) return decided(status::kPolicyNotActive);
  if (expired) return decided(status::kPolicyExpired);
  result.usable_policy = true;
  return decided(status::kPolicyCurrent);
}

}  // namespace orvex_terminal_policy::distribution
