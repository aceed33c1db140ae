// Device identity: the workspace scope and its service path, the Ed25519 device key kept in the
// credential store, the records of device enrolment and session registration, and the bounded
// canonical writer with which device-signed texts and key-account names are built.
//
// A device key exists once per (service origin, signed-in user, workspace). It is created on
// first use by `load_key` under the process-wide vault lock, stored as its 85-byte PKCS#8
// document, read back before it is used, and never replaced or deleted afterwards:
//
//   auto path = QS_TRY(scope.path());                      //
//   "/api/terminal/tenants/t/workspaces/w" auto account =
//   QS_TRY(terminal_identity::device_account(origin, owner_id, scope)); auto key =
//   QS_TRY(terminal_identity::load_key(terminal_identity::default_key_vault(),
//                                                 terminal_identity::device_service(app_id),
//                                                 account,
//                                                 terminal_identity::KeyCreation::allowed));
//   auto text = QS_TRY(terminal_identity::canonical_limited(binding, 65'536));
//   auto signature = terminal_identity::sign_text(key, text);
//
// `canonical_limited` writes the same bytes as orvex_terminal_policy::canonical::canonical for
// every value both accept, but also refuses object keys that are empty or longer than 128 bytes,
// bounds the text, and says why it refused.
#pragma once

#include <filesystem>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/ed25519.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "platform/credential_store.h"

namespace terminal_identity {

using core::json::Value;

// ---- Sentences ----------------------------------------------------------------------------

inline constexpr std::string_view kInvalidScope = "Invalid terminal scope.";
inline constexpr std::string_view kInvalidAppIdentity = "Invalid app identity.";
inline constexpr std::string_view kDeviceKeyUnavailable =
    "Device key is locked or unavailable. Unlock the OS credential store and retry.";
inline constexpr std::string_view kRequiresMainWindow =
    "Terminal identity requires the main window.";
inline constexpr std::string_view kInvalidDeviceIdentity = "Invalid device identity.";
inline constexpr std::string_view kInvalidSystemTime = "Invalid system time.";
inline constexpr std::string_view kInvalidChallenge = "Invalid enrollment challenge.";
inline constexpr std::string_view kChallengeMismatch =
    "Enrollment challenge does not match this device, account and scope.";
inline constexpr std::string_view kInvalidDevice = "Invalid enrolled device.";
inline constexpr std::string_view kDeviceMismatch = "Enrolled device binding mismatch.";
inline constexpr std::string_view kInvalidSession = "Invalid session metadata.";
inline constexpr std::string_view kSessionMismatch = "Session binding mismatch.";

inline constexpr std::string_view kCanonicalBoundInvalid = "Canonical bound invalid.";
inline constexpr std::string_view kCanonicalTooLong = "Canonical value exceeds limit.";
inline constexpr std::string_view kCanonicalDepth = "Canonical depth exceeded.";
inline constexpr std::string_view kCanonicalNumber = "Canonical numbers must be safe integers.";
inline constexpr std::string_view kCanonicalKey = "Invalid canonical key.";
inline constexpr std::string_view kCanonicalValue = "Invalid canonical value.";

// ---- Bounded canonical writer -------------------------------------------------------------

inline constexpr std::size_t kCanonicalBoundMax = 8'388'608;  // 8 MiB
inline constexpr std::size_t kCanonicalKeyMax = 128;
// The bound of every text this subsystem signs or hashes.
inline constexpr std::size_t kSignedTextBound = 65'536;

// The canonical text of `value`, refused when `bound` is outside 1 byte to 8 MiB or the text
// is longer than `bound` bytes (a text of exactly `bound` bytes passes). A refusal of the
// writer itself is reported before the length.
[[nodiscard]] core::Result<std::string> canonical_limited(const Value& value, std::size_t bound);

// The recursive writer under canonical_limited: appends the canonical text of `value`, taken to
// sit at `depth`, to `out`, or returns the first refusal met walking depth first.
[[nodiscard]] core::Status canonical_inner(const Value& value, std::size_t depth, std::string& out);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string hash(std::string_view bytes);

// ---- Workspace scope ----------------------------------------------------------------------

// One workspace of one tenant on the hosted service. The record holds any two texts; `path`
// is where they are judged, and every user of a scope calls it before anything else.
struct Scope {
  std::string tenant_id;
  std::string workspace_id;

  // Object {"tenant_id", "workspace_id"} (both required, nothing else) or the positional
  // array of exactly two strings; the refusal is the record reader's message.
  [[nodiscard]] static core::Result<Scope> read(const Value& value);
  Value to_json() const;  // members in declared order

  // "/api/terminal/tenants/{tenant}/workspaces/{workspace}", or "Invalid terminal scope." when
  // an identifier is not 1 to 128 bytes of ASCII letters, digits and "._:-", or is made of
  // full stops only (such a segment would move the route once a URL is resolved).
  [[nodiscard]] core::Result<std::string> path() const;

  bool operator==(const Scope&) const = default;
};

// The identifier rule shared by scope identifiers and owner ids: 1 to 128 bytes, each an ASCII
// letter, digit or one of "._:-".
[[nodiscard]] bool is_identifier(std::string_view text);

// ---- Device key ---------------------------------------------------------------------------

inline constexpr std::string_view kDeviceServiceSuffix = ".terminal-device.v1";

// The credential-store service of device keys: the application identifier + ".terminal-device.v1".
[[nodiscard]] std::string device_service(std::string_view app_id);

// The owner id from an "/api/auth/me" answer: its `user`.`id`, a string under the identifier
// rule; otherwise "Invalid app identity.".
[[nodiscard]] core::Result<std::string> owner_id_from_me(const Value& me);

// The credential-store account of a device key: `hash` of the canonical text of
// [origin without trailing "/", owner id, scope object], bounded to 64 KiB.
[[nodiscard]] core::Result<std::string> device_account(std::string_view origin,
                                                       std::string_view owner_id,
                                                       const Scope& scope);

// The lock around device-key loads. A holder that leaves by an exception breaks it, and every
// later load fails, so a half-finished key write is never built upon.
using VaultLock = core::Mutex<>;

// The one lock around every device-key load of the process.
VaultLock& vault_lock();

// Where device keys are kept: a credential store and the lock that serialises key loads.
// `lock_file`, when set, is also locked (flock) around the create-and-read-back, so that two
// processes creating the same key at once agree on one: the second finds the first's item.
struct KeyVault {
  platform::CredentialStore& store;
  VaultLock& lock;
  std::filesystem::path lock_file = {};
};

// The cross-process lock file of device-key loads, in the application-data folder.
inline constexpr std::string_view kDeviceKeyLockFile = "device-keys.lock";
// The process-wide default: the system credential store under vault_lock().
KeyVault default_key_vault();

enum class KeyCreation : std::uint8_t { allowed, forbidden };

// Blocking: reads the device key of (service, account), creating it first when it does not
// exist and creation is allowed (generate, store, read back and compare). Every failure is
// "Device key is locked or unavailable. Unlock the OS credential store and retry."; an item that
// exists but does not parse is never replaced. Runs on the blocking pool only.
[[nodiscard]] core::Result<core::ed25519::KeyPair> load_key(KeyVault vault,
                                                            std::string_view service,
                                                            std::string_view account,
                                                            KeyCreation create);

// The public key as unpadded URL-safe Base64: 43 characters.
[[nodiscard]] std::string public_key_text(const core::ed25519::KeyPair& key);
// The Ed25519 signature of the text's bytes as unpadded URL-safe Base64: 86 characters.
[[nodiscard]] std::string sign_text(const core::ed25519::KeyPair& key, std::string_view text);

// The loaded device identity: who is signed in, and the key bound to them and the scope.
struct DeviceIdentity {
  std::string owner_id;
  core::ed25519::KeyPair key;
};

// ---- Enrolment ----------------------------------------------------------------------------

inline constexpr std::uint64_t kChallengeWindowSeconds = 120;

// The enrolment challenge the service issues for this device's key.
struct Challenge {
  std::uint32_t schema_version = 0;
  std::string kind;
  std::string tenant_id;
  std::string workspace_id;
  std::string challenge_id;
  std::string device_id;
  std::string owner_id;
  std::string public_key;
  std::string algorithm;
  std::string nonce;
  std::uint64_t expires_at = 0;

  // Strict: every member present with its type and width, no other member; or the positional
  // array of exactly 11 values.
  [[nodiscard]] static core::Result<Challenge> read(const Value& value);
  Value to_json() const;  // all eleven members in declared order
};

// Whether the challenge was issued for this scope, owner and key, names the enrolment of an
// Ed25519 key, expires after `now` and at most 120 s later, and carries UUID identifiers.
// Fails with "Enrollment challenge does not match this device, account and scope.".
[[nodiscard]] core::Status validate_challenge(const Challenge& challenge, const Scope& scope,
                                              std::string_view owner_id,
                                              std::string_view public_key, std::uint64_t now);

// The enrolled device as the service reports it.
struct Device {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  std::string owner_id;
  std::string public_key;
  std::string algorithm;
  std::string status;
  std::uint64_t created_at = 0;

  // Strict like Challenge::read; positional form of exactly 9 values.
  [[nodiscard]] static core::Result<Device> read(const Value& value);
  Value to_json() const;
};

// Whether the service enrolled exactly the device the challenge announced, for this scope,
// owner and key, and active. Fails with "Enrolled device binding mismatch.".
[[nodiscard]] core::Status check_device(const Device& device, const Scope& scope,
                                        std::string_view owner_id, std::string_view public_key,
                                        std::string_view challenge_device_id);

// ---- Session registration -----------------------------------------------------------------

inline constexpr std::string_view kSessionLabel = "Terminal session";

// The session binding the device signs, members in the order they are sent.
[[nodiscard]] Value session_binding(const Scope& scope, std::string_view owner_id,
                                    std::string_view device_id, std::string_view session_id,
                                    std::string_view idempotency_key, std::uint64_t issued_at);

// The registered session record as the service reports it.
struct Session {
  std::uint32_t schema_version = 0;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string device_id;
  std::string owner_id;
  std::string label;
  std::string state;
  std::uint64_t created_at = 0;

  // Strict like Challenge::read; positional form of exactly 9 values.
  [[nodiscard]] static core::Result<Session> read(const Value& value);
  Value to_json() const;
};

// Whether the registered session is the one the binding asked for. Fails with
// "Session binding mismatch.".
[[nodiscard]] core::Status check_session(const Session& session, const Scope& scope,
                                         std::string_view owner_id, std::string_view device_id,
                                         const Value& binding);

// ---- Loaders and commands -----------------------------------------------------------------

// Everything the loaders and command bodies use besides their arguments.
struct Environment {
  desktop_api::DesktopApiClient& client;
  std::string app_id;  // the application identifier
  KeyVault vault = default_key_vault();
  // Key loads and inspections run on its blocking pool; its clock gives the time.
  core::Runtime& runtime;
  // The call's own flag, handed to every service request (none: the request is not cancelled).
  const core::CancelFlag* cancel = nullptr;
};

// Whole seconds since the UNIX epoch on `clock`'s wall time, or nullopt before the epoch.
[[nodiscard]] std::optional<std::uint64_t> unix_seconds(const core::Clock& clock);

// The signed-in user (GET "/api/auth/me" at `origin`) and the device key of (origin, user,
// scope), loaded on the blocking pool; the key is created only when `create` allows it.
[[nodiscard]] core::Result<DeviceIdentity> identity_mode(const Environment& env,
                                                         std::string_view origin,
                                                         const Scope& scope, KeyCreation create);
[[nodiscard]] core::Result<DeviceIdentity> identity(const Environment& env, std::string_view origin,
                                                    const Scope& scope);
[[nodiscard]] core::Result<DeviceIdentity> existing_identity(const Environment& env,
                                                             std::string_view origin,
                                                             const Scope& scope);

// The owner id and the public-key text of the device key; the key pair itself is dropped.
struct PublicIdentity {
  std::string owner_id;
  std::string public_key;
};
[[nodiscard]] core::Result<PublicIdentity> local_public_key(const Environment& env,
                                                            std::string_view origin,
                                                            const Scope& scope);
[[nodiscard]] core::Result<PublicIdentity> existing_public_key(const Environment& env,
                                                               std::string_view origin,
                                                               const Scope& scope);

// Body of `terminal_enroll_device`: enrols this machine's key for the signed-in user and the
// workspace and returns the service's Device record as JSON.
[[nodiscard]] core::Result<Value> terminal_enroll_device(const Environment& env,
                                                         std::string_view window_label,
                                                         std::string_view origin,
                                                         const Scope& scope);

// Body of `terminal_register_session`: registers a new session of the enrolled device and
// returns the service's Session record as JSON.
[[nodiscard]] core::Result<Value> terminal_register_session(const Environment& env,
                                                            std::string_view window_label,
                                                            std::string_view origin,
                                                            const Scope& scope,
                                                            std::string_view device_id);

// ---- Commands with their JSON arguments -------------------------------------------------

// Reads a command's JSON arguments the way the IPC dispatcher does, so a command can be run
// from the page's argument object: a missing key gives "command {name} missing required key
// {key}", an unreadable value "invalid args `{key}` for command `{name}`: {reader's message}".
class CommandArguments {
 public:
  CommandArguments(std::string_view command, const Value& args) : command_(command), args_(args) {}
  [[nodiscard]] core::Result<std::string> string(std::string_view key) const;
  template <class Read>
  auto record(std::string_view key, Read read) const -> std::invoke_result_t<Read, const Value&> {
    const Value& value = QS_TRY(find(key));
    auto record = read(value);
    if (!record) return core::fail(invalid(key, record.error()));
    return record;
  }

 private:
  [[nodiscard]] core::Result<std::reference_wrapper<const Value>> find(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view error) const;
  std::string command_;
  const Value& args_;
};

// `terminal_enroll_device` with its arguments "origin" and "scope".
[[nodiscard]] core::Result<Value> terminal_enroll_device_command(const Environment& env,
                                                                 std::string_view window_label,
                                                                 const Value& args);
// `terminal_register_session` with its arguments "origin", "scope" and "deviceId".
[[nodiscard]] core::Result<Value> terminal_register_session_command(const Environment& env,
                                                                    std::string_view window_label,
                                                                    const Value& args);

}  // namespace terminal_identity
