#include "commands/terminal_grant_store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <utility>

#include "core/durable.h"
#include "platform/private_files.h"
#include "policy/canonical.h"

namespace terminal_grant_store {
namespace {

namespace canonical = orvex_terminal_policy::canonical;

constexpr std::uint64_t kSafeLimit = 9'007'199'254'740'992;  // 2^53

constexpr const char* kLocked = "Grant state locked.";
constexpr const char* kBusy = "Another command is using this grant state.";
constexpr const char* kUncertain =
    "Grant cache commit is uncertain; protected state recovery is required.";
constexpr const char* kMissing =
    "Grant high-water state is missing. Restore the OS credential store.";
constexpr const char* kUnlock = "Grant state locked. Unlock the OS credential store.";
constexpr const char* kInvalid = "Grant state invalid.";
constexpr const char* kRollback = "Grant state rollback or replacement denied.";
constexpr const char* kNotSaved = "Grant state could not be saved.";
constexpr const char* kReadbackFailed = "Grant state readback failed.";
constexpr const char* kReadbackMismatch = "Grant state readback mismatch.";
constexpr const char* kFileUnavailable = "Grant cache file unavailable.";
constexpr const char* kFileInvalid = "Grant cache file invalid.";
constexpr const char* kFilePermissions = "Grant cache file permissions invalid.";
constexpr const char* kDurability = "Grant cache durability failed.";
constexpr const char* kCommitFailed = "Grant cache commit failed.";
constexpr const char* kDirectoryDurability = "Grant cache directory durability failed.";

std::string join(const std::string& folder, std::string_view name) {
  std::string path = folder;
  path += '/';
  path += name;
  return path;
}

// Only "no such file" counts as absence; a name whose status cannot be read counts as present,
// so an I/O error never makes the store start over.
bool present(const std::string& path) {
  auto found = platform::exists(path);
  return !found || *found;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool same_digest(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a == b;
}

}  // namespace

core::Status owned_directory(const std::string& path) {
  auto checked = platform::ensure_owned_directory(path, platform::MissingFolder::create_one_level);
  if (checked) return {};
  return core::fail(checked.error().fault == platform::PrivateFault::unavailable
                        ? "Grant cache unavailable."
                        : "Grant cache permissions invalid.");
}

core::Result<core::UniqueFd> owned_file(const std::string& path, Create create) {
  auto file = platform::open_owned_file(
      path, platform::Access::read_write,
      create == Create::yes ? platform::Creation::create_new : platform::Creation::existing);
  if (file) return std::move(*file);
  switch (file.error().fault) {
    case platform::PrivateFault::unavailable:
      return core::fail(kFileUnavailable);
    case platform::PrivateFault::wrong_type:
      return core::fail(kFileInvalid);
    case platform::PrivateFault::wrong_owner:
    case platform::PrivateFault::not_private:
      return core::fail(kFilePermissions);
  }
  return core::fail(kFileUnavailable);
}

bool valid(const State& state, const Scope& scope) {
  if (!(state.scope == scope)) return false;
  if (state.trust_version >= kSafeLimit || state.last_server_time >= kSafeLimit) return false;
  if (!state.trust_digest) return state.trust_version == 0 && state.last_server_time == 0;
  return state.trust_version >= 1 && canonical::is_digest(*state.trust_digest);
}

core::Result<GrantStore> GrantStore::open(std::string service, std::string account,
                                          std::string directory, Scope scope,
                                          platform::CredentialStore& credentials,
                                          core::FileLayer& files) {
  auto entry = platform::CredentialEntry::open(
      credentials, {.service = std::move(service), .account = std::move(account)});
  if (!entry) return core::fail(kLocked);

  const bool folder_existed = present(directory);
  QS_TRY(owned_directory(directory));

  const std::string lock_path = join(directory, "state.lock");
  const bool lock_exists = platform::status(lock_path, platform::Follow::yes).has_value();
  auto lock_file = QS_TRY(owned_file(lock_path, lock_exists ? Create::no : Create::yes));
  auto lock = platform::try_lock(std::move(lock_file));
  if (!lock) return core::fail(kBusy);

  // A first open that fails while it holds the lock takes back the lock file and folder it
  // made, so that the failure (a locked credential store, say) does not later read as a lost
  // high-water mark. Once "pending.json" was created a commit may be half done: keep it all.
  bool pending_created = false;
  auto abandon = [&](std::string sentence) -> core::Result<GrantStore> {
    if (!folder_existed && !pending_created) {
      ::unlink(lock_path.c_str());
      ::rmdir(directory.c_str());
    }
    return core::fail(std::move(sentence));
  };

  if (present(join(directory, "pending.json"))) return abandon(kUncertain);

  State state;
  bool initial = false;
  auto secret = entry->get();
  if (!secret) {
    if (!secret.error().missing()) return abandon(kUnlock);
    if (folder_existed || present(join(directory, "current.json"))) return abandon(kMissing);
    state = State::initial(scope);
    initial = true;
  } else {
    if (secret->size() > kMaxSecretBytes) return abandon(kInvalid);
    auto read = State::parse(std::span<const std::uint8_t>(secret->data(), secret->size()));
    if (!read || !valid(*read, scope)) return abandon(kInvalid);
    state = std::move(*read);
  }

  const std::string current_path = join(directory, "current.json");
  if (present(current_path)) {
    auto current = owned_file(current_path, Create::no);
    if (!current) return abandon(current.error());
  }

  GrantStore store(directory, std::move(scope), state, std::move(*entry), std::move(*lock), files);
  if (initial) {
    if (auto saved = store.save_reporting(state, pending_created); !saved) {
      // The lock is still held while the lock file and folder are taken back.
      return abandon(saved.error());
    }
  }
  return store;
}

core::Status GrantStore::save(State next) {
  bool pending_created = false;
  return save_reporting(std::move(next), pending_created);
}

core::Status GrantStore::save_reporting(State next, bool& pending_created) {
  if (broken_) return core::fail(*broken_);

  const bool accepted = valid(next, scope_) && next.trust_version >= state_.trust_version &&
                        next.last_server_time >= state_.last_server_time &&
                        (next.trust_version != state_.trust_version ||
                         same_digest(next.trust_digest, state_.trust_digest));
  if (!accepted) return core::fail(kRollback);

  const auto text = canonical::canonical(next.to_json());
  if (!text) return core::fail(kInvalid);

  if (auto written = commit(*text, pending_created); !written) {
    broken_ = written.error();
    return written;
  }
  state_ = std::move(next);
  return {};
}

core::Status GrantStore::commit(const std::string& text, bool& pending_created) {
  // The credential store is written and read back before any file is touched, so it is always
  // at least as new as "current.json" and alone decides what `open` loads.
  if (!entry_.set(bytes_of(text))) return core::fail(kNotSaved);
  auto back = entry_.get();
  if (!back) return core::fail(kReadbackFailed);
  if (!std::ranges::equal(*back, bytes_of(text))) return core::fail(kReadbackMismatch);

  auto committed = core::durable::commit(*files_, {.path = directory_}, bytes_of(text));
  if (committed) return {};
  using core::durable::Step;
  const auto& failure = committed.error();
  pending_created = failure.step != Step::create_pending;
  switch (failure.step) {
    case Step::create_pending:
      // The freshly created file is checked as a private regular file of ours.
      return core::fail(failure.error == EPERM ? kFilePermissions : kFileUnavailable);
    case Step::write_pending:
    case Step::sync_pending:
      return core::fail(kDurability);
    case Step::rename:
      return core::fail(kCommitFailed);
    case Step::open_folder:
    case Step::sync_folder:
      return core::fail(kDirectoryDurability);
  }
  return core::fail(kDurability);
}

}  // namespace terminal_grant_store
