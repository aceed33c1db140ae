/*
 * Keeps an Ed25519 device key per origin, owner and workspace in the credential store, and uses it
 * to enrol the device and register sessions with the service. A command reads its arguments, asks
 * the service who is signed in, derives the key's account name from that answer, and loads or
 * creates the key on a blocking job. It then signs the canonical JSON text of a record, posts the
 * signature and checks the reply field by field before returning it. Canonical text also feeds the
 * account name, so a change to it affects both signatures and finding stored keys. Key loads share
 * one process-wide lock, plus a lock file against other processes.
 */
#include "identity/terminal_identity.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "platform/app_data.h"
#include "platform/locks.h"
#include "platform/private_files.h"
#include "policy/canonical.h"

namespace terminal_identity {
namespace canonical = orvex_terminal_policy::canonical;
using core::json::Value;

// The bound counts output bytes and is inclusive: with a bound of 10, a 10-byte text passes and an
// 11-byte one fails. It is checked once the whole text is built, so it limits what is returned,
// not the work done on the way.
core::Result<std::string> canonical_limited(const Value& value, std::size_t bound) {
  if (bound == 0 || bound > kCanonicalBoundMax)
    return core::fail(std::string(kCanonicalBoundInvalid));
  std::string out;
  out.reserve(128);
  QS_TRY(canonical_inner(value, 0, out));
  if (out.size() > bound) return core::fail(std::string(kCanonicalTooLong));
  return out;
}

// Appends to `out` as it walks, so a failure leaves half a text behind; canonical_limited drops
// its buffer in that case, and another caller must do the same.
core::Status canonical_inner(const Value& value, std::size_t depth, std::string& out) {
  using Kind = Value::value_t;
  // The outermost value has depth 0 and scalars count too: in [[1]] the number sits at depth 2. A
  // value at exactly kMaxDepth is still accepted. The test comes before any recursion, which
  // bounds stack use on nested input.
  if (depth > canonical::kMaxDepth) return core::fail(std::string(kCanonicalDepth));
  switch (value.type()) {
    case Kind::number_integer:
    case Kind::number_unsigned:
    case Kind::number_float: {
      // Must come before the conversions below, which write integers only. A float that passes
      // goes through the signed branch, so its text has no fraction or exponent.
      if (!canonical::is_safe_integer(value)) return core::fail(std::string(kCanonicalNumber));
      // The longest 64-bit values take 20 characters, either 20 digits or a minus sign and 19
      // digits, so to_chars cannot run out of room and its error code need not be read.
      char buf[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>()).ptr
                           : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>()).ptr;
      out.append(buf, end);
      return {};
    }
    case Kind::null:
      out += "null";
      return {};
    case Kind::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case Kind::string:
      // A string that is not UTF-8 has no JSON text.
      if (!core::json::append_quoted_strict(out, value.get_ref<const std::string&>())) {
        return core::fail(std::string(kCanonicalValue));
      }
      return {};
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        QS_TRY(canonical_inner(item, depth + 1, out));
      }
      out.push_back(']');
      return {};
    }
    case Kind::object: {
      // Members are written in the order sorted_members gives, so two objects with the same
      // members yield the same text however they were built. The pointers refer into `value`,
      // which must stay unchanged through both loops.
      const auto members = canonical::sorted_members(value);
      // Every key is judged before any member value is written.
      for (const auto* member : members) {
        const std::string& key = member->first;
        // The length limit is in bytes, not characters. One bad key refuses the whole value, since
        // dropping the member would give a text that no longer stands for the object.
        if (key.empty() || key.size() > kCanonicalKeyMax || !canonical::is_key(key)) {
          return core::fail(std::string(kCanonicalKey));
        }
      }
      out.push_back('{');
      bool first = true;
      for (const auto* member : members) {
        if (!first) out.push_back(',');
        first = false;
        // Keys have passed is_key above, so this writer reports no failure, unlike the strict one
        // used for string values.
        core::json::append_quoted(out, member->first);
        out.push_back(':');
        QS_TRY(canonical_inner(member->second, depth + 1, out));
      }
      out.push_back('}');
      return {};
    }
    default:
      return core::fail(std::string(kCanonicalValue));  // binary, discarded
  }
}

// The result is 64 hex characters whatever the input length, which gives device_account a
// fixed-size name.
std::string hash(std::string_view bytes) { return core::sha256_hex(bytes); }

// ---- Workspace scope ----------------------------------------------------------------------

namespace {

// Spelled out as ASCII ranges so the answer does not depend on the locale. Slash, percent,
// question mark and space are outside the set, which lets Scope::path join identifiers into a
// route without escaping.
bool identifier_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == ':' || c == '-';
}

// Also true for empty text; Scope::path has already refused that through is_identifier when it
// asks.
bool only_dots(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '.'; });
}

core::Status sentence(std::string_view text) { return core::fail(std::string(text)); }

}  // namespace

// Accepts 1 to 128 bytes. Names made of dots pass here, so code that builds a path needs the
// only_dots test as well.
bool is_identifier(std::string_view text) {
  return !text.empty() && text.size() <= 128 &&
         std::all_of(text.begin(), text.end(), identifier_byte);
}

core::Result<Scope> Scope::read(const Value& value) {
  core::record::Reader r(value, "struct Scope", {"tenant_id", "workspace_id"});
  // The reads hand back plain values, so a missing or mistyped member comes to light in finish;
  // its result must be what the caller gets. The contents of the two ids are not judged here but
  // in path().
  Scope scope{.tenant_id = r.string("tenant_id"), .workspace_id = r.string("workspace_id")};
  return r.finish(std::move(scope));
}

// device_account hashes this object, so renaming or adding a member changes the account name and
// existing keys would no longer be found.
Value Scope::to_json() const {
  Value out = Value::object();
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  return out;
}

// Doubles as the validity check of a scope: identity_mode calls it for that alone. Tenant "a" and
// workspace "b" give "/api/terminal/tenants/a/workspaces/b".
core::Result<std::string> Scope::path() const {
  for (const std::string* id : {&tenant_id, &workspace_id}) {
    // "." and ".." consist of permitted bytes, but as path segments they mean the current and
    // parent folder and could turn the route into another one.
    if (!is_identifier(*id) || only_dots(*id)) return core::fail(std::string(kInvalidScope));
  }
  return "/api/terminal/tenants/" + tenant_id + "/workspaces/" + workspace_id;
}

// ---- Device key ---------------------------------------------------------------------------

std::string device_service(std::string_view app_id) {
  return std::string(app_id) + std::string(kDeviceServiceSuffix);
}

core::Result<std::string> owner_id_from_me(const Value& me) {
  const Value& id = core::json::member(core::json::member(me, "user"), "id");
  // A numeric id such as 42 is refused rather than turned into text. The type test must come
  // first, because get_ref throws on a value of another type.
  if (!id.is_string() || !is_identifier(id.get_ref<const std::string&>())) {
    return core::fail(std::string(kInvalidAppIdentity));
  }
  return id.get<std::string>();
}

core::Result<std::string> device_account(std::string_view origin, std::string_view owner_id,
                                         const Scope& scope) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Hashing a JSON array keeps the parts apart: "ab" with "c" differs from "a" with "bc", which
  // plain joining would confuse. Trailing slashes are gone by now, so an origin with and without
  // them finds the same key; other spellings, such as different letter case, give different
  // accounts.
  const Value account = Value::array({std::string(origin), std::string(owner_id), scope.to_json()});
  return hash(QS_TRY(canonical_limited(account, kSignedTextBound)));
}

// A function-local static is built once, on first use, even when threads race for it. Loads
// through the default vault therefore share one lock, and it lives until the process exits.
VaultLock& vault_lock() {
  static VaultLock lock;
  return lock;
}

// No lock file is named here; identity_mode fills in one from the application data folder when the
// field is empty.
KeyVault default_key_vault() { return {platform::default_credential_store(), vault_lock()}; }

// A key load holds the lock for a few credential-store calls; a holder this slow is stuck.
constexpr platform::RetryPolicy kKeyLockRetry{std::chrono::milliseconds(5),
                                              std::chrono::seconds(20)};

// Failures collapse into the one key sentence, so a caller cannot tell a missing key from a
// refused store or a busy lock. The order is process lock, then file lock, then store, and both
// locks are held until the return so that looking up, creating and reading back form one step.
core::Result<core::ed25519::KeyPair> load_key(KeyVault vault, std::string_view service,
                                              std::string_view account, KeyCreation create) {
  const auto unavailable = [] { return core::fail(std::string(kDeviceKeyUnavailable)); };
  auto guard = vault.lock.lock(kDeviceKeyUnavailable);
  if (!guard) return unavailable();
  // Other processes of the same user may load the same key at the same moment.
  std::optional<platform::FileLock> held;
  // With an empty lock file just the in-process lock applies; identity_mode sets the path before
  // it gets here.
  if (!vault.lock_file.empty()) {
    auto fd = platform::open_owned_file(vault.lock_file.string(), platform::Access::read_write,
                                        platform::Creation::open_or_create);
    if (!fd) return unavailable();
    // Running out of retries fails the load instead of going on without the lock: two processes
    // could both find no key, each store its own, and one would be left holding a key that the
    // store no longer has.
    auto locked = platform::lock_with_retry(std::move(*fd), kKeyLockRetry,
                                            platform::RetryClock::system());
    if (!locked) return unavailable();
    held.emplace(std::move(*locked));
  }

  auto entry = platform::CredentialEntry::open(
      vault.store, {.service = std::string(service), .account = std::string(account)});
  if (!entry) return unavailable();

  // Secret buffers wipe themselves when released, on every path out of here.
  core::SecretBytes document;
  // A new key is made just when the store says the item is missing and creation is allowed. Any
  // other error, such as denied access, must not lead there, because set could then replace a key
  // that exists but could not be read.
  if (auto stored = entry->get()) {
    document = std::move(*stored);
  } else if (stored.error().missing() && create == KeyCreation::allowed) {
    auto generated = core::ed25519::generate_pkcs8();
    if (!generated) return unavailable();
    if (!entry->set(*generated)) return unavailable();
    // The key used from here on is the one read back, not the one generated, so the key that gets
    // enrolled is one a later load can find again.
    auto written = entry->get();
    // The sizes are compared first because std::equal takes its length from the first range and
    // would read past the end of a shorter second one.
    if (!written || written->size() != generated->size() ||
        !std::equal(written->begin(), written->end(), generated->begin())) {
      return unavailable();  // the written item stays; it is never deleted from here
    }
    document = std::move(*written);
  } else {
    return unavailable();
  }

  // A stored item that does not parse is left alone: replacing it could orphan a key the
  // service still knows.
  auto key = core::ed25519::KeyPair::from_pkcs8(document);
  // A parse failure ends in the same sentence as the rest, even when creation is allowed.
  if (!key) return unavailable();
  return std::move(*key);
}

// The same text is sent in the enrolment request and compared with the replies by
// validate_challenge and check_device, so both uses must keep this encoding.
std::string public_key_text(const core::ed25519::KeyPair& key) {
  return core::base64url_encode(key.public_key());
}

// Signs the bytes exactly as given. Callers pass canonical text, since a difference in spacing or
// member order would give a signature over something else.
std::string sign_text(const core::ed25519::KeyPair& key, std::string_view text) {
  return core::base64url_encode(key.sign(core::as_bytes(text)));
}

// ---- Enrolment ----------------------------------------------------------------------------

core::Result<Challenge> Challenge::read(const Value& value) {
  core::record::Reader r(
      value, "struct Challenge",
      {"schema_version", "kind", "tenant_id", "workspace_id", "challenge_id", "device_id",
       "owner_id", "public_key", "algorithm", "nonce", "expires_at"});
  // Reading settles just the presence and type of members; whether their values fit this device,
  // owner and moment is for validate_challenge to decide.
  Challenge c;
  c.schema_version = r.u32("schema_version");
  c.kind = r.string("kind");
  c.tenant_id = r.string("tenant_id");
  c.workspace_id = r.string("workspace_id");
  c.challenge_id = r.string("challenge_id");
  c.device_id = r.string("device_id");
  c.owner_id = r.string("owner_id");
  c.public_key = r.string("public_key");
  c.algorithm = r.string("algorithm");
  c.nonce = r.string("nonce");
  c.expires_at = r.u64("expires_at");
  return r.finish(std::move(c));
}

// This object becomes the signed text, so adding, renaming or dropping a member changes the
// signature. The order of the assignments does not matter, as the canonical writer sorts members.
Value Challenge::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["challenge_id"] = challenge_id;
  out["device_id"] = device_id;
  out["owner_id"] = owner_id;
  out["public_key"] = public_key;
  out["algorithm"] = algorithm;
  out["nonce"] = nonce;
  out["expires_at"] = expires_at;
  return out;
}

core::Status validate_challenge(const Challenge& c, const Scope& scope, std::string_view owner_id,
                                std::string_view public_key, std::uint64_t now) {
  // The comparison with now stands before the subtraction, which is unsigned and would wrap for a
  // past expiry. With now at 1000, an expiry of 1000 is refused and 1001 leaves one second; an
  // expiry more than kChallengeWindowSeconds ahead is refused too. The UUID tests come last, and
  // any mismatch gives the same sentence.
  const bool matches =
      c.schema_version == 1 && c.kind == "device_enrollment" && c.algorithm == "Ed25519" &&
      c.tenant_id == scope.tenant_id && c.workspace_id == scope.workspace_id &&
      c.owner_id == owner_id && c.public_key == public_key && now < c.expires_at &&
      c.expires_at - now <= kChallengeWindowSeconds && core::is_uuid(c.challenge_id) &&
      core::is_uuid(c.device_id) && core::is_uuid(c.nonce);
  if (!matches) return sentence(kChallengeMismatch);
  return {};
}

core::Result<Device> Device::read(const Value& value) {
  core::record::Reader r(value, "struct Device",
                         {"schema_version", "tenant_id", "workspace_id", "device_id", "owner_id",
                          "public_key", "algorithm", "status", "created_at"});
  Device d;
  d.schema_version = r.u32("schema_version");
  d.tenant_id = r.string("tenant_id");
  d.workspace_id = r.string("workspace_id");
  d.device_id = r.string("device_id");
  d.owner_id = r.string("owner_id");
  d.public_key = r.string("public_key");
  d.algorithm = r.string("algorithm");
  d.status = r.string("status");
  d.created_at = r.u64("created_at");
  return r.finish(std::move(d));
}

// The enrolment command returns this object rather than the raw reply, so the caller sees just the
// members named here.
Value Device::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["device_id"] = device_id;
  out["owner_id"] = owner_id;
  out["public_key"] = public_key;
  out["algorithm"] = algorithm;
  out["status"] = status;
  out["created_at"] = created_at;
  return out;
}

core::Status check_device(const Device& d, const Scope& scope, std::string_view owner_id,
                          std::string_view public_key, std::string_view challenge_device_id) {
  // Ties the reply to this enrolment: the key must be the one sent and the device id the one the
  // challenge named. A record with a status other than "active" counts as a failed enrolment. The
  // creation time is passed on uncompared.
  const bool matches = d.schema_version == 1 && d.tenant_id == scope.tenant_id &&
                       d.workspace_id == scope.workspace_id && d.owner_id == owner_id &&
                       d.public_key == public_key && d.device_id == challenge_device_id &&
                       d.algorithm == "Ed25519" && d.status == "active";
  if (!matches) return sentence(kDeviceMismatch);
  return {};
}

// ---- Session registration -----------------------------------------------------------------

Value session_binding(const Scope& scope, std::string_view owner_id, std::string_view device_id,
                      std::string_view session_id, std::string_view idempotency_key,
                      std::uint64_t issued_at) {
  // The caller signs this object, sends it and later checks the reply against it, so it has to
  // stay unchanged after signing.
  Value out = Value::object();
  out["schema_version"] = 1;
  out["kind"] = "session_binding";
  out["tenant_id"] = scope.tenant_id;
  out["workspace_id"] = scope.workspace_id;
  out["owner_id"] = owner_id;
  out["device_id"] = device_id;
  out["session_id"] = session_id;
  out["idempotency_key"] = idempotency_key;
  out["issued_at"] = issued_at;
  out["label"] = kSessionLabel;
  return out;
}

core::Result<Session> Session::read(const Value& value) {
  core::record::Reader r(value, "struct Session",
                         {"schema_version", "tenant_id", "workspace_id", "session_id", "device_id",
                          "owner_id", "label", "state", "created_at"});
  // As with the other records, this settles types; check_session compares the values with what was
  // asked for.
  Session s;
  s.schema_version = r.u32("schema_version");
  s.tenant_id = r.string("tenant_id");
  s.workspace_id = r.string("workspace_id");
  s.session_id = r.string("session_id");
  s.device_id = r.string("device_id");
  s.owner_id = r.string("owner_id");
  s.label = r.string("label");
  s.state = r.string("state");
  s.created_at = r.u64("created_at");
  return r.finish(std::move(s));
}

Value Session::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["session_id"] = session_id;
  out["device_id"] = device_id;
  out["owner_id"] = owner_id;
  out["label"] = label;
  out["state"] = state;
  out["created_at"] = created_at;
  return out;
}

core::Status check_session(const Session& s, const Scope& scope, std::string_view owner_id,
                           std::string_view device_id, const Value& binding) {
  // The expected session id is taken from the signed binding instead of a separate argument, so
  // the check cannot drift from what was sent. It is tested to be a string before get_ref, which
  // throws on other types.
  const Value& sent = core::json::member(binding, "session_id");
  const bool matches = s.schema_version == 1 && s.tenant_id == scope.tenant_id &&
                       s.workspace_id == scope.workspace_id && s.owner_id == owner_id &&
                       s.device_id == device_id && sent.is_string() &&
                       sent.get_ref<const std::string&>() == s.session_id &&
                       s.state == "registered";
  if (!matches) return sentence(kSessionMismatch);
  return {};
}

// ---- Loaders and commands -----------------------------------------------------------------

std::optional<std::uint64_t> unix_seconds(const core::Clock& clock) {
  const std::int64_t seconds = clock.unix_seconds();  // floored: any time before 0 is negative
  // Without this test the cast would turn -1 into 18446744073709551615, a time later than any real
  // expiry.
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

core::Result<DeviceIdentity> identity_mode(const Environment& env, std::string_view origin,
                                           const Scope& scope, KeyCreation create) {
  // The path itself is not needed; the call makes a bad scope fail before a request is sent or a
  // key is touched.
  QS_TRY(scope.path());
  const Value me =
      QS_TRY(env.client.terminal_json(origin, "/api/auth/me", std::nullopt, env.cancel));
  // The owner comes from the service's answer, not from the caller, so a different signed-in user
  // at the same origin and scope gets a different account name and a separate key.
  std::string owner_id = QS_TRY(owner_id_from_me(me));
  std::string account = QS_TRY(device_account(origin, owner_id, scope));
  std::string service = device_service(env.app_id);
  // Works on a copy, so the default lock file filled in below does not alter the environment. A
  // vault that already names a lock file keeps it.
  KeyVault vault = env.vault;
  if (vault.lock_file.empty()) {
    auto folder = platform::application_data_folder(env.app_id);
    if (!folder) return core::fail(std::string(kDeviceKeyUnavailable));
    vault.lock_file = *folder / kDeviceKeyLockFile;
  }

  // The job owns its copies of the names; the vault outlives every job. A job that throws or
  // never runs reports the key sentence.
  auto job = env.runtime.spawn_blocking(
      [vault = std::move(vault), service = std::move(service), account = std::move(account),
       create] {
        return load_key(vault, service, account, create);
      },
      std::string(kDeviceKeyUnavailable));
  // Waits for the job; a failure inside load_key comes out here just like a job that did not run.
  auto key = QS_TRY(job.join());
  return DeviceIdentity{.owner_id = std::move(owner_id), .key = std::move(key)};
}

// May create and store a key as a side effect when none exists for this origin, owner and scope.
core::Result<DeviceIdentity> identity(const Environment& env, std::string_view origin,
                                      const Scope& scope) {
  return identity_mode(env, origin, scope, KeyCreation::allowed);
}

// For callers that must not create anything: without a stored key it fails with the key sentence.
core::Result<DeviceIdentity> existing_identity(const Environment& env, std::string_view origin,
                                               const Scope& scope) {
  return identity_mode(env, origin, scope, KeyCreation::forbidden);
}

// Asking for the public key this way can create the key pair. The private half is dropped on
// return; just the owner and the encoded public key leave.
core::Result<PublicIdentity> local_public_key(const Environment& env, std::string_view origin,
                                              const Scope& scope) {
  auto loaded = QS_TRY(identity(env, origin, scope));
  return PublicIdentity{.owner_id = std::move(loaded.owner_id),
                        .public_key = public_key_text(loaded.key)};
}

// The counterpart of local_public_key that leaves the credential store as it found it when there
// is no key.
core::Result<PublicIdentity> existing_public_key(const Environment& env, std::string_view origin,
                                                 const Scope& scope) {
  auto loaded = QS_TRY(existing_identity(env, origin, scope));
  return PublicIdentity{.owner_id = std::move(loaded.owner_id),
                        .public_key = public_key_text(loaded.key)};
}

core::Result<Value> terminal_enroll_device(const Environment& env, std::string_view window_label,
                                           std::string_view origin, const Scope& scope) {
  // Tested first, so a call from another window neither reaches the service nor creates a key.
  if (window_label != "main") return core::fail(std::string(kRequiresMainWindow));
  const DeviceIdentity device = QS_TRY(identity(env, origin, scope));
  const std::string public_key = public_key_text(device.key);

  const std::string path = QS_TRY(scope.path());
  Value challenge_body = Value::object();
  challenge_body["schema_version"] = 1;
  challenge_body["public_key"] = public_key;
  challenge_body["algorithm"] = "Ed25519";
  const Value issued = QS_TRY(
      env.client.terminal_json(origin, path + "/devices/challenge", challenge_body, env.cancel));

  // The reader's detailed error is replaced by one fixed sentence, so the caller does not learn
  // which member was wrong.
  const auto challenge = Challenge::read(core::json::member(issued, "challenge"));
  if (!challenge) return core::fail(std::string(kInvalidChallenge));
  // The clock is read after the challenge has arrived, so time spent waiting for the reply counts
  // against its expiry.
  const auto now = unix_seconds(env.runtime.clock());
  if (!now) return core::fail(std::string(kInvalidSystemTime));
  // Must come before signing: it confines the device key to enrolment challenges for this scope,
  // owner and key.
  QS_TRY(validate_challenge(*challenge, scope, device.owner_id, public_key, *now));

  // The signature covers the canonical text of the challenge as read, with no domain line:
  // the fixed `kind` member keeps it apart from every other signed text.
  const std::string text = QS_TRY(canonical_limited(challenge->to_json(), kSignedTextBound));
  const std::string signature = sign_text(device.key, text);

  const std::string path_again = QS_TRY(scope.path());
  Value enrol_body = Value::object();
  enrol_body["schema_version"] = 1;
  // The challenge goes back by id alone, so the signature verifies only if the service builds the
  // same canonical text from its own record.
  enrol_body["challenge_id"] = challenge->challenge_id;
  enrol_body["signature"] = signature;
  const Value enrolled =
      QS_TRY(env.client.terminal_json(origin, path_again + "/devices", enrol_body, env.cancel));

  const auto result = Device::read(core::json::member(enrolled, "device"));
  if (!result) return core::fail(std::string(kInvalidDevice));
  // The device id is compared with the one in the challenge, so an otherwise valid record of
  // another device is not reported as success.
  QS_TRY(check_device(*result, scope, device.owner_id, public_key, challenge->device_id));
  return result->to_json();
}

core::Result<Value> terminal_register_session(const Environment& env, std::string_view window_label,
                                              std::string_view origin, const Scope& scope,
                                              std::string_view device_id) {
  if (window_label != "main") return core::fail(std::string(kRequiresMainWindow));
  // Checked before identity, so a malformed id causes no request and no new key.
  if (!core::is_uuid(device_id)) return core::fail(std::string(kInvalidDeviceIdentity));
  const DeviceIdentity device = QS_TRY(identity(env, origin, scope));

  // Both ids are new on each call, so calling the command again asks for another session instead
  // of repeating the earlier request.
  const std::string session_id = core::new_uuid_v4();
  const std::string idempotency_key = core::new_uuid_v4();
  const auto now = unix_seconds(env.runtime.clock());
  if (!now) return core::fail(std::string(kInvalidSystemTime));
  Value binding =
      session_binding(scope, device.owner_id, device_id, session_id, idempotency_key, *now);

  // Signed without a domain line; the binding's `kind` names the record.
  const std::string text = QS_TRY(canonical_limited(binding, kSignedTextBound));
  const std::string signature = sign_text(device.key, text);
  const std::string route = QS_TRY(scope.path()) + "/sessions";

  Value body = Value::object();
  // Copied, not moved, because check_session still needs the binding after the body has been
  // handed over.
  body["binding"] = binding;
  body["signature"] = signature;
  const Value reply = QS_TRY(env.client.terminal_json(origin, route, std::move(body), env.cancel));

  const auto session = Session::read(core::json::member(reply, "session"));
  if (!session) return core::fail(std::string(kInvalidSession));
  QS_TRY(check_session(*session, scope, device.owner_id, device_id, binding));
  return session->to_json();
}

// The result refers into args_ and must not outlive it. A member that is present but null counts
// as found, leaving its type to the reader; arguments that are not an object give the same
// missing-key sentence as an absent member.
core::Result<std::reference_wrapper<const Value>> CommandArguments::find(
    std::string_view key) const {
  if (args_.is_object()) {
    if (auto it = args_.find(std::string(key)); it != args_.end()) return std::cref(*it);
  }
  return core::fail("command " + command_ + " missing required key " + std::string(key));
}

// Puts the argument and command names in front of the reader's own error, so a failure deep in a
// record can be traced to the argument it came from.
std::string CommandArguments::invalid(std::string_view key, std::string_view error) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ +
         "`: " + std::string(error);
}

// Goes through the same record call as structured arguments, so plain strings are found and
// reported the same way.
core::Result<std::string> CommandArguments::string(std::string_view key) const {
  return record(key, core::record::as_string);
}

// Arguments are read before the window label is checked, so a malformed call gets the argument
// error whichever window sent it. The first bad one, origin before scope, decides the message.
core::Result<Value> terminal_enroll_device_command(const Environment& env,
                                                   std::string_view window_label,
                                                   const Value& args) {
  const CommandArguments read("terminal_enroll_device", args);
  const std::string origin = QS_TRY(read.string("origin"));
  const Scope scope = QS_TRY(read.record("scope", Scope::read));
  return terminal_enroll_device(env, window_label, origin, scope);
}

core::Result<Value> terminal_register_session_command(const Environment& env,
                                                      std::string_view window_label,
                                                      const Value& args) {
  const CommandArguments read("terminal_register_session", args);
  const std::string origin = QS_TRY(read.string("origin"));
  const Scope scope = QS_TRY(read.record("scope", Scope::read));
  // The argument key is "deviceId" in camel case, while the members inside scope use underscores;
  // the lookup is exact, so neither spelling can stand in for the other.
  const std::string device_id = QS_TRY(read.string("deviceId"));
  return terminal_register_session(env, window_label, origin, scope, device_id);
}

}  // namespace terminal_identity
