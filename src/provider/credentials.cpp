/*
 * Derives the identity of a stored key, takes its cross-process lock, reads key files and changes
 * the stored item. The account hash names both the store item and the lock file, so both follow
 * the same identity. A key from a file must pass valid_key before it is returned, and the same
 * check runs again before a write and when the stored state is reported. change_vault works on the
 * Vault interface and relies on its caller to hold the locks, since it reads, writes, reads back
 * and may restore.
 */
#include "provider/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/fd.h"
#include "core/json.h"
#include "core/sha256.h"
#include "platform/private_files.h"

namespace terminal_provider::credentials {
namespace {

core::Result<void> unavailable() { return core::fail(std::string(kStoreUnavailable)); }

// The account becomes a file name in lock_vault, so this also keeps out separators and dots.
// Uppercase digits pass, although account() yields lowercase.
bool is_hex_account(std::string_view account) {
  return account.size() == 64 && std::ranges::all_of(account, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// "=" is left out on purpose of the check: valid_key accepts it only at the end.
bool key_byte(std::uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

// The sizes are compared first because std::equal takes its length from the first range alone and
// could read past the second.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::string provider_service(std::string_view app_id) {
  return std::string(app_id) + std::string(kServiceSuffix);
}

core::Result<std::string> account(std::string_view origin, std::string_view user_id,
                                  const terminal_identity::Scope& scope,
                                  std::string_view provider_id, std::string_view kind,
                                  std::string_view endpoint) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Every part then adds its own comma, so "a" and "b" would give [2,"a","b"]. The quotes keep
  // neighbouring parts apart: "a","bc" and "ab","c" hash differently. Changing the order or form
  // of this text changes every account, and keys already stored would no longer be found.
  std::string text = "[2";
  for (std::string_view part : {origin, user_id, std::string_view(scope.tenant_id),
                                std::string_view(scope.workspace_id), provider_id, kind,
                                endpoint}) {
    text.push_back(',');
    if (!core::json::append_quoted_strict(text, part))
      return core::fail(std::string(kInvalidIdentity));
  }
  text.push_back(']');
  return core::sha256_hex(text);
}

// ---- OsVault --------------------------------------------------------------------------------

core::Result<OsVault> OsVault::open(platform::CredentialStore& store, std::string service,
                                    std::string account) {
  auto entry = platform::CredentialEntry::open(store, {std::move(service), std::move(account)});
  if (!entry) return core::fail(std::string(kStoreUnavailable));
  return OsVault(std::move(*entry));
}

core::Result<std::optional<core::SecretBytes>> OsVault::get() {
  auto secret = entry_.get();
  if (secret) return std::optional<core::SecretBytes>(std::move(*secret));
  // Only a missing item reads as empty. Other faults must stay errors, or a locked store would
  // look like one without a key.
  if (secret.error().missing()) return std::optional<core::SecretBytes>();
  return core::fail(std::string(kStoreUnavailable));
}

core::Status OsVault::set(std::span<const std::uint8_t> secret) {
  if (!entry_.set(secret)) return unavailable();
  return {};
}

core::Status OsVault::remove() {
  if (!entry_.remove()) return unavailable();
  return {};
}

// ---- Lock file ------------------------------------------------------------------------------

core::Result<platform::FileLock> lock_vault(const std::filesystem::path& folder,
                                            std::string_view account,
                                            const platform::RetryClock& clock) {
  const auto refuse = [] { return core::fail(std::string(kStoreUnavailable)); };
  // Checked before anything is created on disk, because the account goes into the path below.
  if (!is_hex_account(account)) return refuse();
  if (!platform::ensure_owned_directory(folder.string(),
                                        platform::MissingFolder::create_with_parents))
    return refuse();
  auto fd = platform::open_owned_file((folder / (std::string(account) + ".lock")).string(),
                                      platform::Access::read_write,
                                      platform::Creation::open_or_create);
  if (!fd) return refuse();
  // A second link could let another name share the lock; content means the file is not ours.
  struct stat st{};
  // Examines the open descriptor rather than the path, so the checks apply to the very file that
  // gets locked.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_size != 0)
    return refuse();
  // A busy lock is tried every 20 ms for up to 3 seconds; after that the caller gets kLockBusy.
  auto locked = platform::lock_with_retry(std::move(*fd), kLockRetry, clock);
  if (!locked) return core::fail(std::string(kLockBusy));
  return std::move(*locked);
}

// ---- Keys -----------------------------------------------------------------------------------

bool valid_key(std::span<const std::uint8_t> key) {
  if (key.size() < kMinKey || key.size() > kMaxKey) return false;
  // Counts the body without its trailing "=". For "abcdef==" the body is 6 and the padding 2,
  // which passes; "abcde===" has 3 and is refused. An "=" further inside stays in the body and
  // fails key_byte.
  std::size_t body = key.size();
  while (body > 0 && key[body - 1] == '=') --body;
  if (key.size() - body > 2 || body == 0) return false;
  return std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(body), key_byte);
}

core::Result<core::SecretBytes> read_private_key_file(const std::filesystem::path& path) {
  const auto refuse = [] { return core::fail(std::string(kBadKeyFile)); };
  struct stat before{};
  // lstat does not follow a link, so a path that is itself a link is refused here.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return refuse();
  // O_NOFOLLOW covers a link put in place after lstat, and O_NONBLOCK keeps the open from hanging
  // if the path has become a FIFO.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return refuse();
  struct stat st{};
  // Device and inode must match the earlier lstat, so a file swapped in between is refused. The
  // limit of 8,194 is the longest key, 8,192 bytes, plus CR LF.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_mode & 077) != 0 || st.st_uid != ::geteuid() || st.st_dev != before.st_dev ||
      st.st_ino != before.st_ino || st.st_size < 1 || st.st_size > 8'194)
    return refuse();
  // One byte more than the largest file allowed, so a file that grew is noticed.
  core::SecretBytes bytes(8'195);
  std::size_t filled = 0;
  // A read may return less than asked, so this goes on until end of file or a full buffer. A full
  // buffer is always refused: even without CR LF, 8,193 bytes remain, one more than valid_key
  // allows.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse();  // the buffer is wiped as it goes
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // CR LF is tested first; dropping only the LF would leave a CR that valid_key refuses. Just one
  // line ending is removed, so a file ending in a blank line fails.
  if (filled >= 2 && bytes[filled - 2] == '\r' && bytes[filled - 1] == '\n')
    filled -= 2;
  else if (filled >= 1 && bytes[filled - 1] == '\n')
    filled -= 1;
  if (!valid_key(std::span(bytes.data(), filled))) return refuse();
  return core::SecretBytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(filled));
}

core::Result<std::string> vault_state(Vault& vault) {
  const auto stored = QS_TRY(vault.get());
  if (!stored) return std::string("missing");
  if (valid_key(*stored)) return std::string("available");
  // An unusable stored value is an error rather than "missing", since an item does exist and has
  // to be removed.
  return core::fail(std::string(kStoredKeyInvalid));
}

core::Result<std::string> change_vault(Vault& vault,
                                       std::optional<std::span<const std::uint8_t>> key,
                                       const std::function<bool()>& still_current) {
  if (key && !valid_key(*key)) return core::fail(std::string(kBadKeyFile));
  // Refusals before the write leave the item untouched: there is nothing to restore.
  if (!still_current()) return core::fail(std::string(kSessionChanged));
  // Kept for the restore below. If this read fails, the function ends before writing, as there
  // would be nothing to go back to.
  const std::optional<core::SecretBytes> previous = QS_TRY(vault.get());
  // Asked again because the session may have changed during the read; this is the last chance to
  // refuse without a restore.
  if (!still_current()) return core::fail(std::string(kSessionChanged));

  const core::Status applied = key ? vault.set(*key) : vault.remove();
  core::Result<std::string> outcome = core::fail(std::string(kNotConfirmed));
  // A failed write does not return at once. It goes on to the restore, since a reported failure
  // does not prove that the item is unchanged.
  if (!applied) {
    outcome = core::fail(applied.error());
  } else if (auto read = vault.get(); !read) {
    outcome = core::fail(read.error());
  } else {
    // An import is confirmed when the item exists with the same bytes, a removal when nothing is
    // found. The test of *read must come before **read.
    const bool confirmed = key ? (*read && same_bytes(**read, *key)) : !*read;
    if (!confirmed)
      outcome = core::fail(std::string(kNotConfirmed));
    else if (!still_current())
      outcome = core::fail(std::string(kSessionChanged));
    else
      outcome = std::string(key ? "available" : "missing");
  }
  if (outcome) return outcome;

  // If there was no earlier value, going back means removing the item. This runs even when the
  // session is stale, because the old value belongs to the same item.
  const core::Status restored = previous ? vault.set(*previous) : vault.remove();
  if (!restored) return core::fail(std::string(kNotRestored));
  // The restore worked, but the change did not, so the first failure is what the caller gets.
  return outcome;
}

}  // namespace terminal_provider::credentials
