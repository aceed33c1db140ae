/*
 * Fetches the policy for one device from the hosted service, verifies it and commits it to a local
 * cache backed by a high-water state in the credential store. terminal_policy_sync finds this
 * device in the service's list and calls sync_current_blocking, which sends a fresh nonce, parses
 * the reply into a Packet and runs commit_packet as a blocking job; sync_current reaches the same
 * function from a coroutine. The state loaded from the credential store is the baseline for
 * verification, and its successor is saved before the cache file changes. The client's generation
 * counter is sampled before the requests and compared later, so a result is withheld when the
 * account changed meanwhile. Failures travel back as fixed sentences in a core::Result.
 */
#include "policy_sync/terminal_distribution.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <span>
#include <utility>

#include "core/clock.h"
#include "core/durable.h"
#include "core/record.h"
#include "core/uuid.h"
#include "platform/private_files.h"
#include "policy/canonical.h"
#include "policy_sync/policy_config.h"

namespace terminal_distribution {
namespace {

namespace dist = orvex_terminal_policy::distribution;
namespace canonical = orvex_terminal_policy::canonical;
using PolicyScope = orvex_terminal_policy::model::Scope;

// roots_from accepts an object of 16 keys and refuses one of 17.
constexpr std::size_t kMaxRoots = 16;
constexpr const char* kLockName = "sync.lock";
// Besides naming the files of a commit, these two names are looked up when the credential store
// holds no state, to tell a first commit from a lost state.
constexpr const char* kPendingName = "pending.json";
constexpr const char* kCurrentName = "current.json";

std::string sentence(std::string_view s) { return std::string(s); }

// The span borrows the text's memory, so the string must outlive its use. commit_packet therefore
// passes the named locals state_text and cache_text.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Root text seam -----------------------------------------------------------------------

std::mutex& root_mutex() {
  // A function-local static is built on first use and its initialisation is thread-safe, so there
  // is no dependence on the order in which globals are constructed.
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& root_override() {
  // Guarded by root_mutex. An empty optional selects the compiled-in text, while an override
  // holding "" still counts as an override.
  static std::optional<std::string> text;
  return text;
}

// ---- Cache folder and lock ----------------------------------------------------------------

// The cache folder and its parents as private folders: real directories of ours, mode 0700.
bool ensure_cache_folder(const std::string& folder) {
  // A bare name such as "x" has an empty parent path and is refused, so the cache cannot land
  // directly in the working directory.
  const std::filesystem::path path(folder);
  const std::string parent = path.parent_path().string();
  if (parent.empty()) return false;
  if (!platform::ensure_owned_directory(parent, platform::MissingFolder::create_with_parents))
    return false;
  // The parent exists by now, so at most the last level is missing and creating one level is
  // enough.
  return platform::ensure_owned_directory(folder, platform::MissingFolder::create_one_level)
      .has_value();
}

// A private folder we just made: a directory, ours, no group or other bits.
bool is_private_folder(const struct stat& st) {
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and
  // fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Owns "sync.lock" once this commit made it; removing it (not recursively) is all the drop
// does, and a failure there is ignored. A lock found in place is never removed.
class CacheLock {
 public:
  // Making a directory either creates it or fails if the name exists, so two processes cannot both
  // obtain the lock. Every failure gives nullopt, which commit_packet reports as kStateBusy, even
  // when the cause is not another holder.
  static std::optional<CacheLock> acquire(core::FileLayer& files, const std::string& folder) {
    std::string path = folder + "/" + kLockName;
    if (!files.make_directory(AT_FDCWD, path, 0700)) return std::nullopt;
    // Ownership starts only after the directory was made. Building the object earlier would let
    // its destructor remove a lock that belongs to another process.
    CacheLock lock(std::move(path));
    auto st = files.status_at(AT_FDCWD, lock.path_);
    if (!st || !is_private_folder(*st)) return std::nullopt;  // dropping `lock` removes it
    return lock;
  }
  // Empties the source's path so that just one object removes the folder. Without this, returning
  // from acquire would delete the lock as the local object is destroyed.
  CacheLock(CacheLock&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CacheLock& operator=(CacheLock&&) = delete;
  ~CacheLock() {
    if (!path_.empty()) ::rmdir(path_.c_str());
  }

 private:
  explicit CacheLock(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Only "no such file" means absent: a name whose status cannot be read for another reason
// might hide a cache, so it counts as present.
bool present(core::FileLayer& files, const std::string& path) {
  auto st = files.status_at(AT_FDCWD, path);
  return st || st.error() != ENOENT;
}

// The sync envelope and the server verdict are left out of the cache. When no canonical text can
// be made, `ok` becomes false and the result is "", so the caller must test `ok` before writing
// the text.
std::string cache_text_of(const Packet& packet, const dist::State& state, bool& ok) {
  Value cache = Value::object();
  cache["bundle"] = packet.bundle ? packet.bundle->to_json() : Value(nullptr);
  cache["state"] = state.to_json();
  cache["trust"] = packet.trust.to_json();
  auto text = canonical::canonical(cache);
  ok = text.has_value();
  return text.value_or("");
}

PolicyScope policy_scope(const terminal_identity::Scope& scope) {
  return {.tenant_id = scope.tenant_id, .workspace_id = scope.workspace_id};
}

}  // namespace

std::string denied(std::string_view code) { return "Policy denied: " + std::string(code) + "."; }

// ---- Records ------------------------------------------------------------------------------

core::Result<ServerReceipt> ServerReceipt::read(const Value& value) {
  // The members are read in turn without a check after each; finish turns the filled receipt into
  // the Result.
  core::record::Reader r(value, "struct ServerReceipt", {"code", "usable_policy", "expires_at"},
                         {.forms = core::record::Forms::object_only});
  ServerReceipt receipt{.code = r.string("code"),
                        .usable_policy = r.boolean("usable_policy"),
                        .expires_at = r.u64("expires_at")};
  return r.finish(std::move(receipt));
}

Value ServerReceipt::to_json() const {
  Value out = Value::object();
  out["code"] = code;
  out["usable_policy"] = usable_policy;
  out["expires_at"] = expires_at;
  return out;
}

core::Result<Packet> Packet::read(const Value& value) {
  core::record::Reader r(value, "struct Packet", {"trust", "bundle", "sync", "server"},
                         {.forms = core::record::Forms::object_only});
  // Only the bundle may be left out. The other three are required, since the commit needs both
  // envelopes and compares its own verdict with the server's.
  Packet packet{.trust = r.required("trust", Envelope::read),
                .bundle = r.optional("bundle", Envelope::read),
                .sync = r.required("sync", Envelope::read),
                .server = r.required("server", ServerReceipt::read)};
  return r.finish(std::move(packet));
}

Value Packet::to_json() const {
  Value out = Value::object();
  out["trust"] = trust.to_json();
  // The key is written even without a bundle, as an explicit null, which read accepts again.
  out["bundle"] = bundle ? bundle->to_json() : Value(nullptr);
  out["sync"] = sync.to_json();
  out["server"] = server.to_json();
  return out;
}

Status Status::of(const VerifiedSync& verified) {
  return {.code = std::string(verified.code),
          .revision = verified.state.revision,
          .trust_version = verified.state.trust_version,
          .bundle_digest = verified.state.bundle_digest,
          .expires_at = verified.expires_at,
          .usable_policy = verified.usable_policy};
}

Value Status::to_json() const {
  Value out = Value::object();
  out["code"] = code;
  out["revision"] = revision;
  out["trust_version"] = trust_version;
  out["bundle_digest"] = bundle_digest ? Value(*bundle_digest) : Value(nullptr);
  out["expires_at"] = expires_at;
  out["usable_policy"] = usable_policy;
  out["dispatch_authorized"] = false;  // a synchronisation never authorises a dispatch
  return out;
}

bool device_matches(const Value& device, std::string_view public_key, std::string_view owner_id,
                    const PolicyScope& scope) {
  // A non-object, a missing member or a member of another type gives false. The type test stands
  // before get_ref, so a numeric id counts as no match.
  const auto equals = [&](const char* key, std::string_view expected) {
    if (!device.is_object()) return false;
    const auto it = device.find(key);
    return it != device.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  return equals("public_key", public_key) && equals("owner_id", owner_id) &&
         equals("tenant_id", scope.tenant_id) && equals("workspace_id", scope.workspace_id);
}

// ---- Roots and clock ----------------------------------------------------------------------

core::Result<KeyMap> roots_from(std::string_view text) {
  // Unparsable text, a non-object, an empty object and too many members all end in the same
  // sentence, so callers cannot tell them apart.
  auto parsed = core::json::parse(text);
  if (!parsed || !parsed->is_object() || parsed->empty() || parsed->size() > kMaxRoots)
    return core::fail(sentence(kRootsNotProvisioned));
  KeyMap keys;
  for (const auto& [id, key] : parsed->items()) {
    // One bad member rejects the whole set, so a partly filled map is not returned. Whether the
    // text is a usable key is not checked here.
    if (!key.is_string()) return core::fail(sentence(kRootsNotProvisioned));
    keys.insert_or_assign(id, key.get<std::string>());
  }
  return keys;
}

// Returns a copy made under the mutex, so a later swap of the override cannot change text that a
// caller is still parsing.
std::string root_text() {
  std::lock_guard lock(root_mutex());
  if (root_override()) return *root_override();
  return std::string(policy_config::kPolicyRootKeys);
}

core::Result<KeyMap> roots() { return roots_from(root_text()); }

#ifdef QUILLSPAN_TEST_SEAMS
// Keeps the text it replaces, so these objects can nest. They must be destroyed in reverse order:
// with A then B, dropping B brings back A's text and dropping A brings back the compiled-in one.
ScopedRootText::ScopedRootText(std::string text) {
  std::lock_guard lock(root_mutex());
  previous_ = std::exchange(root_override(), std::move(text));
}
ScopedRootText::~ScopedRootText() {
  std::lock_guard lock(root_mutex());
  root_override() = std::move(previous_);
}
#endif

core::Result<std::uint64_t> now() {
  const std::int64_t seconds = core::system_clock().unix_seconds();
  // Refused before the cast, because -1 would turn into 18446744073709551615, a time in the far
  // future.
  if (seconds < 0) return core::fail(sentence(kInvalidClock));
  return static_cast<std::uint64_t>(seconds);
}

// ---- Commit -------------------------------------------------------------------------------

std::mutex& commit_mutex() {
  static std::mutex mu;
  return mu;
}

// Before the credential write, a failure leaves both the stored state and "current.json" as they
// were. After it, a failure can leave the new state stored beside the old cache file, and the next
// commit then starts from the newer state. Keep this order: verify, compare, save the state, read
// it back, write the cache.
core::Result<VerifiedSync> commit_packet(const std::string& service, const std::string& account,
                                         std::string folder, const PolicyScope& scope,
                                         const std::string& actor_id, const std::string& device_id,
                                         const std::string& nonce, Packet packet,
                                         const KeyMap& roots, const CommitEnv& env) {
  // A std::mutex is never left poisoned: a failed commit unwinds through its guard.
  std::lock_guard commit(commit_mutex());
  core::FileLayer& files = *env.files;
  platform::CredentialStore& store = env.store ? *env.store : platform::default_credential_store();

  // The lock is a folder inside the cache folder, so the cache folder has to exist first.
  if (!ensure_cache_folder(folder)) return core::fail(sentence(kCacheUnavailable));
  // Held from here to the end, on every path.
  auto lock = CacheLock::acquire(files, folder);
  if (!lock) return core::fail(sentence(kStateBusy));

  // sync_current_blocking passes the cache digest as the account, so the stored state and the
  // cache folder belong to the same identity.
  auto entry = platform::CredentialEntry::open(store, {service, account});
  if (!entry) return core::fail(sentence(kStateLocked));

  dist::State stored = dist::State::initial(scope);
  if (auto secret = entry->get()) {
    // The limit is inclusive: 4096 bytes are parsed, 4097 are refused unparsed.
    if (secret->size() > kMaxStateBytes) return core::fail(sentence(kStateInvalid));
    auto state = dist::State::parse(std::span<const std::uint8_t>(secret->data(), secret->size()));
    if (!state) return core::fail(sentence(kStateInvalid));
    // A state kept for another tenant or workspace must not serve as the baseline for this one.
    if (state->scope != scope) return core::fail(sentence(kStateScopeMismatch));
    stored = std::move(*state);
  } else if (secret.error().missing()) {
    // No high-water mark: only a cache that never committed may start from the initial state.
    if (present(files, folder + "/" + kCurrentName) || present(files, folder + "/" + kPendingName))
      return core::fail(sentence(kHighWaterMissing));
  } else {
    // An unreadable store is not the same as an empty one. Falling back to the initial state here
    // would discard the revision already reached.
    return core::fail(sentence(kStateLockedUnlock));
  }

  // Read after the waits for the mutex and the credential store, so verification does not work
  // with a time from before them.
  const auto time = env.clock();
  if (!time) return core::fail(sentence(kInvalidClock));

  auto verified = dist::verify_sync(roots, stored, actor_id, device_id, nonce, *time, packet.trust,
                                    packet.bundle, packet.sync);
  if (!verified) return core::fail(denied(verified.error()));
  // All three values must agree. If the server says expires_at 1000 and the native check gives
  // 900, the commit stops here with nothing saved.
  if (verified->code != packet.server.code ||
      verified->usable_policy != packet.server.usable_policy ||
      verified->expires_at != packet.server.expires_at) {
    return core::fail(sentence(kDisagreement));
  }

  // The high-water mark moves first and is read back, so the credential store never lags
  // "current.json".
  const std::string state_text = verified->state.to_text();
  if (!entry->set(bytes_of(state_text))) return core::fail(sentence(kStateNotSaved));
  auto back = entry->get();
  if (!back) return core::fail(sentence(kReadbackFailed));
  if (std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != state_text)
    return core::fail(sentence(kReadbackMismatch));

  // Credential calls can take a while, so the folder is checked again just before a file is
  // written into it.
  if (!ensure_cache_folder(folder)) return core::fail(sentence(kCacheUnavailable));
  bool canonical_ok = false;
  const std::string cache_text = cache_text_of(packet, verified->state, canonical_ok);
  if (!canonical_ok) return core::fail(sentence(kCacheInvalid));

  // pending.json (exclusive, 0600), flushed, renamed over current.json; the folder is not
  // flushed. A pending file left by a failure stays and blocks later commits.
  auto written = core::durable::commit(files, {.path = folder}, bytes_of(cache_text),
                                       {.pending = kPendingName,
                                        .current = kCurrentName,
                                        .folder_flush = core::durable::FolderFlush::none,
                                        .mode = 0600});
  if (!written) {
    // The step that failed picks the sentence: a "pending.json" that cannot be created, for
    // instance because one is left over, reports the cache as unavailable; failed writing or
    // flushing reports a write failure; later steps such as the rename report a commit failure.
    switch (written.error().step) {
      case core::durable::Step::create_pending:
        return core::fail(sentence(kCacheUnavailable));
      case core::durable::Step::write_pending:
      case core::durable::Step::sync_pending:
        return core::fail(sentence(kCacheWriteFailed));
      default:
        return core::fail(sentence(kCacheCommitFailed));
    }
  }
  // Locals are destroyed in reverse order, so "sync.lock" is removed before the mutex is released.
  // The next commit queued in this process therefore does not meet this one's lock. Declaring the
  // two the other way round would break that.
  return std::move(*verified);
}

// ---- Synchronisation ----------------------------------------------------------------------

std::string credential_service(std::string_view app_id) {
  return std::string(app_id) + ".terminal-policy.v1";
}

// Trailing slashes are dropped first, so "host", "host/" and "host//" share one cache. The result
// names both the cache folder and the credential account.
std::optional<std::string> cache_digest(std::string_view origin, std::string_view owner_id,
                                        const PolicyScope& scope, std::string_view device_id,
                                        std::string_view public_key) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // An array keeps the boundaries between values, so "ab","c" and "a","bc" do not run together.
  // Changing the members or their order gives existing devices a new digest and leaves their
  // stored state and cache unused.
  Value identity = Value::array();
  identity.push_back(std::string(origin));
  identity.push_back(std::string(owner_id));
  identity.push_back(scope.to_json());
  identity.push_back(std::string(device_id));
  identity.push_back(std::string(public_key));
  return canonical::digest(identity);
}

core::Result<CurrentPolicy> sync_current_blocking(
    const SyncEnv& env, const terminal_identity::Scope& scope, std::string_view origin,
    std::string_view owner_id, std::string_view device_id, std::string_view public_key) {
  // Loaded before the network is used, so a build without root keys fails early. The same map
  // serves the commit and the later manifest check.
  KeyMap root_keys = QS_TRY(roots());
  const auto generation = env.client.generation_handle();
  // Sampled before the request, so that an account change during the transfer is noticed by the
  // comparisons below.
  const std::uint64_t started = generation->load(std::memory_order_acquire);
  // A new value for each call. It goes into the request and also to verify_sync, which ties the
  // reply to this request.
  const std::string nonce = core::new_uuid_v4();
  const std::string route = QS_TRY(scope.path()) + "/policy-distribution/sync";

  Value body = Value::object();
  body["schema_version"] = 1;
  body["device_id"] = std::string(device_id);
  body["nonce"] = nonce;
  const Value reply = QS_TRY(
      env.client.terminal_json_inner(origin, route, kMaxReplyBytes, std::move(body), env.cancel));
  auto packet = Packet::read(reply);
  if (!packet) return core::fail(sentence(kResponseInvalid));
  // Copied here because the packet is moved into the commit job, while the manifest check after
  // the commit still needs the envelope.
  const Envelope trust = packet->trust;
  // Compared before the commit starts, so a reply fetched for the previous account changes neither
  // the stored state nor the cache.
  if (generation->load(std::memory_order_acquire) != started)
    return core::fail(sentence(kIdentityChanged));

  const PolicyScope policy = policy_scope(scope);
  const auto digest = cache_digest(origin, owner_id, policy, device_id, public_key);
  if (!digest) return core::fail(sentence(kScopeInvalid));
  const std::string service = credential_service(env.app_id);
  // An empty base would make the path relative, "policy-v1/" plus the digest, and put the cache
  // under the working directory.
  if (env.local_data.empty()) return core::fail(sentence(kCacheUnavailable));
  std::string folder = (std::filesystem::path(env.local_data) / "policy-v1" / *digest).string();

  // The job owns its strings, packet and keys, as the arguments here are partly views. The lambda
  // is mutable so that it can move the folder and the packet on; it can therefore run just once.
  auto job = env.runtime.spawn_blocking(
      [commit = env.commit, service, account = *digest, folder = std::move(folder), policy,
       actor = std::string(owner_id), device = std::string(device_id), nonce,
       packet = std::move(*packet), root_keys]() mutable {
        return commit_packet(service, account, std::move(folder), policy, actor, device, nonce,
                             std::move(packet), root_keys, commit);
      },
      sentence(kSyncFailed));
  VerifiedSync verified = QS_TRY(job.join());

  // The commit stays in place even when the account changed while it ran.
  if (generation->load(std::memory_order_acquire) != started)
    return core::fail(sentence(kIdentityChanged));
  // A second clock reading, because the commit may have waited on its mutex or on the credential
  // store.
  const std::uint64_t time = QS_TRY(now());
  // Checks the trust envelope against the state just committed, and yields the trust keys that the
  // caller receives. A failure here does not undo the commit.
  auto manifest = dist::verify_manifest(root_keys, verified.state, time, trust);
  if (!manifest) return core::fail(sentence(kTrustChanged));
  return CurrentPolicy{.verified = std::move(verified),
                       .roots = std::move(root_keys),
                       .trust_keys = std::move(manifest->keys)};
}

// GCC 12 warns that this coroutine's frame is freed by a delete that does not match its new. It
// does match: asio allocates and frees every coroutine frame through its own recycling cache
// (awaitable_frame_base's operator new and delete), and once both are inlined the compiler pairs
// the cache's paths wrongly. A false alarm of that compiler, silenced here alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
core::Task<core::Result<CurrentPolicy>> sync_current(SyncEnv env, terminal_identity::Scope scope,
                                                     std::string origin, std::string owner_id,
                                                     std::string device_id,
                                                     std::string public_key) {
  // Network waits belong on the network pool; the job's own flag cancels its transfers.
  auto job = env.runtime.spawn_network(
      [env, scope, origin, owner_id, device_id, public_key](const core::CancelFlag& cancel) {
        // The captured env is const inside the lambda, so the flag is set on a copy, replacing the
        // caller's own. The copy still refers to the same client and runtime, which must outlive
        // the job.
        SyncEnv with_cancel = env;
        with_cancel.cancel = &cancel;
        return sync_current_blocking(with_cancel, scope, origin, owner_id, device_id, public_key);
      },
      sentence(kSyncFailed));
  // The coroutine suspends until the job is done instead of blocking its thread.
  co_return co_await job.async_join();
}
#pragma GCC diagnostic pop

namespace {

// Looks up this device by its local public key, owner and scope, then synchronises under the
// device_id that the service lists for it.
core::Result<Value> policy_sync_job(const SyncEnv& env,
                                    const terminal_identity::Environment& identity,
                                    const std::string& origin,
                                    const terminal_identity::Scope& scope) {
  // The keys are discarded, as sync_current_blocking loads its own. The call just stops an
  // unprovisioned build before the local key is read or a request is sent.
  QS_TRY(roots());
  const auto generation = env.client.generation_handle();
  const std::uint64_t started = generation->load(std::memory_order_acquire);
  const auto key = QS_TRY(terminal_identity::local_public_key(identity, origin, scope));
  const std::string path = QS_TRY(scope.path());
  const Value list = QS_TRY(
      env.client.terminal_json_limited(origin, path + "/devices", kMaxDeviceListBytes, env.cancel));
  // This pointer and `mine` below point into `list`, which must stay alive and unchanged until the
  // device_id has been used.
  const Value* devices = nullptr;
  if (list.is_object()) {
    const auto it = list.find("devices");
    if (it != list.end() && it->is_array()) devices = &*it;
  }
  if (!devices) return core::fail(sentence(kDeviceListUnavailable));

  const PolicyScope policy = policy_scope(scope);
  const Value* mine = nullptr;
  // Counted to the end instead of stopping at the first hit: two entries for the same key are
  // refused like none, since neither could be chosen with reason.
  std::size_t matches = 0;
  for (const auto& device : *devices) {
    if (device_matches(device, key.public_key, key.owner_id, policy)) {
      mine = &device;
      ++matches;
    }
  }
  if (matches != 1) return core::fail(sentence(kEnrollFirst));
  // `mine` is known to be an object, because device_matches returns false for everything else. The
  // device_id was not part of that match and is tested here.
  const auto id = mine->find("device_id");
  if (id == mine->end() || !id->is_string())
    return core::fail(sentence(kDeviceIdentityUnavailable));

  const CurrentPolicy current = QS_TRY(sync_current_blocking(
      env, scope, origin, key.owner_id, id->get_ref<const std::string&>(), key.public_key));
  // The inner call takes its own sample and misses a change made before it. If the counter is 4 at
  // the start here and 5 when the inner call begins, the inner comparisons see 5 both times; this
  // one sees 5 against 4 and fails.
  if (generation->load(std::memory_order_acquire) != started)
    return core::fail(sentence(kIdentityChanged));
  // Just the status summary leaves this function; the root and trust keys in `current` are
  // dropped.
  return Status::of(current.verified).to_json();
}

}  // namespace

core::Result<Value> terminal_policy_sync(const SyncEnv& env,
                                         const terminal_identity::Environment& identity,
                                         std::string_view window_label, std::string_view origin,
                                         const terminal_identity::Scope& scope) {
  // Tested before any other work, so a call from another window causes neither a request nor a
  // read of the local key.
  if (window_label != "main") return core::fail(sentence(kRequiresMainWindow));
  // Command bodies already run on the network pool, so the service calls run here; the commit
  // is its own blocking job.
  return policy_sync_job(env, identity, std::string(origin), scope);
}

}  // namespace terminal_distribution
