// Synchronising the workspace policy from the hosted service into the local policy cache.
//
// One synchronisation is one request, one commit and one re-verification:
//
//   auto current = QS_TRY(terminal_distribution::sync_current_blocking(env, scope, origin,
//                                                                      owner_id, device_id, key));
//   // current.verified: the new high-water state, status code, bundle, expiry, usable flag
//
// The commit (`commit_packet`) verifies the service's reply against the compiled-in root keys and
// the high-water mark kept in the credential store, requires the service's own verdict to be the
// native one, advances the high-water mark (written and read back) and only then replaces
// "current.json" of the cache folder:
//
//   <local data>/policy-v1/<digest of [origin, owner, scope, device, public key]>/
//       sync.lock      lock folder while a commit runs (another process fails at once)
//       pending.json   the next cache text while it is written
//       current.json   the last committed trust, bundle and state
//
// A crash can leave "sync.lock" or "pending.json" behind; both block later commits of that
// cache until they are removed by hand (docs/recovery.md). Commits in one process queue on a
// process-wide mutex. All file and credential work is blocking: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/file_layer.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/sync.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "platform/credential_store.h"
#include "policy/distribution.h"
#include "policy/model.h"

namespace terminal_distribution {

using Value = core::json::Value;
using KeyMap = orvex_terminal_policy::distribution::KeyMap;
using VerifiedSync = orvex_terminal_policy::distribution::VerifiedSync;
using orvex_terminal_policy::model::Envelope;

// ---- Sentences ----------------------------------------------------------------------------

inline constexpr std::string_view kRootsNotProvisioned = "Policy roots are not provisioned.";
inline constexpr std::string_view kInvalidClock = "Invalid clock.";
inline constexpr std::string_view kStateUnavailable = "Policy state unavailable.";
inline constexpr std::string_view kCacheUnavailable = "Policy cache unavailable.";
inline constexpr std::string_view kStateBusy =
    "Policy state is busy or requires crash-lock recovery.";
inline constexpr std::string_view kStateLocked = "Policy state locked.";
inline constexpr std::string_view kStateLockedUnlock =
    "Policy state locked. Unlock the OS credential store.";
inline constexpr std::string_view kHighWaterMissing =
    "Policy high-water state is missing. Restore the OS credential store; cached authority "
    "cannot be used.";
inline constexpr std::string_view kStateInvalid = "Policy state invalid.";
inline constexpr std::string_view kStateScopeMismatch = "Policy state scope mismatch.";
inline constexpr std::string_view kDisagreement =
    "Native/server policy disagreement. No execution is authorized.";
inline constexpr std::string_view kStateNotSaved = "Policy state could not be saved.";
inline constexpr std::string_view kReadbackFailed = "Policy state readback failed.";
inline constexpr std::string_view kReadbackMismatch = "Policy state readback mismatch.";
inline constexpr std::string_view kCacheInvalid = "Policy cache invalid.";
inline constexpr std::string_view kCacheWriteFailed = "Policy cache write failed.";
inline constexpr std::string_view kCacheCommitFailed = "Policy cache commit failed.";
inline constexpr std::string_view kResponseInvalid = "Policy response invalid.";
inline constexpr std::string_view kIdentityChanged =
    "Identity changed during policy synchronization.";
inline constexpr std::string_view kScopeInvalid = "Policy scope invalid.";
inline constexpr std::string_view kSyncFailed = "Policy sync failed.";
inline constexpr std::string_view kTrustChanged = "Policy trust changed during synchronization.";
inline constexpr std::string_view kRequiresMainWindow =
    "Policy synchronization requires the main window.";
inline constexpr std::string_view kDeviceListUnavailable = "Device list unavailable.";
inline constexpr std::string_view kEnrollFirst =
    "Enroll this device before policy synchronization.";
inline constexpr std::string_view kDeviceIdentityUnavailable = "Device identity unavailable.";
// "Policy denied: {code}."
std::string denied(std::string_view code);

// ---- Records ------------------------------------------------------------------------------

// The service's verdict on one sync.
struct ServerReceipt {
  std::string code;
  bool usable_policy = false;
  std::uint64_t expires_at = 0;

  [[nodiscard]] static core::Result<ServerReceipt> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const ServerReceipt&, const ServerReceipt&) = default;
};

// The service's reply to a sync request. `bundle` may be absent or null.
struct Packet {
  Envelope trust;
  std::optional<Envelope> bundle;
  Envelope sync;
  ServerReceipt server;

  [[nodiscard]] static core::Result<Packet> read(const Value& value);
  [[nodiscard]] Value to_json() const;
  friend bool operator==(const Packet&, const Packet&) = default;
};

// What `terminal_policy_sync` answers: code, revision, trust_version, bundle_digest (or null),
// expires_at, usable_policy, dispatch_authorized (always false), in that order.
struct Status {
  std::string code;
  std::uint64_t revision = 0;
  std::uint64_t trust_version = 0;
  std::optional<std::string> bundle_digest;
  std::uint64_t expires_at = 0;
  bool usable_policy = false;

  [[nodiscard]] static Status of(const VerifiedSync& verified);
  [[nodiscard]] Value to_json() const;
};

// The result of one synchronisation.
struct CurrentPolicy {
  VerifiedSync verified;
  KeyMap roots;
  KeyMap trust_keys;  // of the trust manifest, verified again after the commit
};

// Whether one element of the service's device list is this device: "public_key", "owner_id",
// "tenant_id" and "workspace_id" are each a JSON string equal to the given texts.
[[nodiscard]] bool device_matches(const Value& device, std::string_view public_key,
                                  std::string_view owner_id,
                                  const orvex_terminal_policy::model::Scope& scope);

// ---- Roots and clock ----------------------------------------------------------------------

// The compiled-in policy root keys: a JSON object of 1 to 16 members, key id -> public key text.
[[nodiscard]] core::Result<KeyMap> roots();
// The same rule applied to any text.
[[nodiscard]] core::Result<KeyMap> roots_from(std::string_view text);
// The text `roots` reads: the compiled-in one, unless a test build swapped it.
[[nodiscard]] std::string root_text();

#ifdef QUILLSPAN_TEST_SEAMS
// Test builds only: `roots` reads `text` while the object lives.
class ScopedRootText {
 public:
  explicit ScopedRootText(std::string text);
  ~ScopedRootText();
  ScopedRootText(const ScopedRootText&) = delete;
  ScopedRootText& operator=(const ScopedRootText&) = delete;

 private:
  std::optional<std::string> previous_;
};
#endif

// Whole UNIX seconds of the system clock, or "Invalid clock." before the epoch.
[[nodiscard]] core::Result<std::uint64_t> now();

// ---- Commit -------------------------------------------------------------------------------

// What the commit touches besides its arguments. Production uses the real file calls, the
// system credential store and `now`.
struct CommitEnv {
  core::FileLayer* files = &core::posix_file_layer();
  platform::CredentialStore* store = nullptr;  // nullptr: platform::default_credential_store()
  std::function<core::Result<std::uint64_t>()> clock = [] { return now(); };
};

// The process-wide mutex every commit holds from start to end.
std::mutex& commit_mutex();

// The largest stored high-water secret read.
inline constexpr std::size_t kMaxStateBytes = 4096;

// Verifies `packet` and commits it into `folder` under the credential item (service, account).
// Blocking.
[[nodiscard]] core::Result<VerifiedSync> commit_packet(
    const std::string& service, const std::string& account, std::string folder,
    const orvex_terminal_policy::model::Scope& scope, const std::string& actor_id,
    const std::string& device_id, const std::string& nonce, Packet packet, const KeyMap& roots,
    const CommitEnv& env = {});

// ---- Synchronisation ----------------------------------------------------------------------

// The largest sync reply and device list read.
inline constexpr std::uint64_t kMaxReplyBytes = 1 << 20;
inline constexpr std::uint64_t kMaxDeviceListBytes = 2 << 20;

struct SyncEnv {
  desktop_api::DesktopApiClient& client;
  std::string app_id;      // the bundle identifier (names the credential service)
  std::string local_data;  // the application-local data folder, "" if unresolved
  core::Runtime& runtime;  // the commit runs on its blocking pool
  CommitEnv commit;
  // Raised when the caller is cancelled or the application shuts down; stops a transfer at once.
  const core::CancelFlag* cancel = nullptr;
};

// "{application identifier}.terminal-policy.v1".
[[nodiscard]] std::string credential_service(std::string_view app_id);
// The cache folder name: the digest of [origin without trailing "/", owner, scope, device, key].
[[nodiscard]] std::optional<std::string> cache_digest(
    std::string_view origin, std::string_view owner_id,
    const orvex_terminal_policy::model::Scope& scope, std::string_view device_id,
    std::string_view public_key);

// One synchronisation for an identity the caller already matched. Blocking: network and
// credential work; call it on the blocking pool.
[[nodiscard]] core::Result<CurrentPolicy> sync_current_blocking(
    const SyncEnv& env, const terminal_identity::Scope& scope, std::string_view origin,
    std::string_view owner_id, std::string_view device_id, std::string_view public_key);

// The same as one task of the runtime: the blocking work runs on its blocking pool.
[[nodiscard]] core::Task<core::Result<CurrentPolicy>> sync_current(
    SyncEnv env, terminal_identity::Scope scope, std::string origin, std::string owner_id,
    std::string device_id, std::string public_key);

// The body of `terminal_policy_sync`. The device lookup and the synchronisation run as one job
// on the blocking pool; the call waits for it.
[[nodiscard]] core::Result<Value> terminal_policy_sync(
    const SyncEnv& env, const terminal_identity::Environment& identity,
    std::string_view window_label, std::string_view origin, const terminal_identity::Scope& scope);

}  // namespace terminal_distribution
