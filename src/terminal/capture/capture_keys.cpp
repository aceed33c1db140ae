/*
 * Loads the key of one scope from the credential store, or creates it when nothing suggests an
 * earlier key. The scope is reduced to a digest that names the lock folder, the marker, the
 * credential entry and the folders searched for evidence. A load takes the process mutex, then the
 * lock folder, and only then reads the store. A stored key and a fresh one leave through the same
 * check, which also makes sure the marker exists.
 */
#include "terminal/capture/capture_keys.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "core/crypto.h"
#include "core/sync.h"
#include "platform/locks.h"
#include "platform/private_files.h"
#include "terminal/capture/capture_storage.h"

namespace terminal::capture_keys {
namespace {

constexpr std::string_view kDirectoryUnavailable = "Recording directory unavailable.";
constexpr std::string_view kStoreUnavailable = "OS recording key store unavailable.";
constexpr std::string_view kMarkerUnavailable = "Recording key marker unavailable.";

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

std::string join(std::string folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  folder.append(name);
  return folder;
}

// The process-wide lock of every key load. A holder that unwinds with an exception leaves it
// broken, and every later load refuses rather than trusting a half-done creation.
core::Mutex<>& load_mutex() {
  static core::Mutex<> m;
  return m;
}

// Writes the marker even for a key that was already stored: should the store lose that key later,
// the marker makes the next load refuse instead of creating a different one.
core::Result<core::SecretBytes> accept_stored(core::SecretBytes secret, const std::string& folder,
                                              const std::string& marker) {
  if (secret.size() != kKeyBytes) return fail("OS recording key invalid.");
  QS_TRY(ensure_marker(folder, marker));
  return secret;
}

// Stops at one character, so "/" stays "/" and an empty path stays empty.
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

core::Result<std::string> account(const ScopeNames& names) {
  auto in = [](std::string_view text, std::size_t max) {
    return !text.empty() && text.size() <= max;
  };
  if (!in(names.origin, 512) || !in(names.owner_id, 128) || !in(names.tenant_id, 128) ||
      !in(names.workspace_id, 128))
    return fail("Recording key scope invalid.");
  auto digest = capture_storage::account_digest(names.origin, names.owner_id, names.tenant_id,
                                                names.workspace_id);
  if (!digest) return fail("Recording key scope invalid.");
  return std::move(*digest);
}

core::Status ensure_private_directory(const std::string& folder) {
  auto made = platform::make_private_directory(folder);
  if (!made) {
    if (made.error().fault == platform::PrivateFault::not_private)
      return fail("Recording directory is not private.");
    return fail(kDirectoryUnavailable);
  }
  return {};
}

core::Status ensure_marker(const std::string& key_folder, const std::string& marker_path) {
  // Without a slash, find_last_of gives npos, and adding 1 wraps to 0, so the whole path is taken
  // as the name.
  const std::string name = marker_path.substr(marker_path.find_last_of('/') + 1);
  auto made = platform::ensure_marker(key_folder, name);
  if (!made) {
    if (made.error().fault == platform::PrivateFault::wrong_type)
      return fail("Recording key marker invalid.");
    return fail(kMarkerUnavailable);
  }
  return {};
}

core::Result<bool> no_existing_evidence(const std::string& key_folder, std::string_view account) {
  const std::string folder = without_trailing_slashes(key_folder);
  const auto slash = folder.find_last_of('/');
  if (slash == std::string::npos || folder == "/") return fail(kDirectoryUnavailable);
  // The areas are siblings of the key folder: "/data/terminal-keys/" gives "/data", and
  // "/terminal-keys" gives "/". A bare relative name has no parent to derive and was refused
  // above.
  const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
  for (std::string_view area :
       {"terminal-recordings", "terminal-contexts", "terminal-context-documents"}) {
    const std::string path = join(join(parent, area), account);
    struct stat st {};
    // lstat does not follow a link, so a link in place of the account folder fails the directory
    // test below instead of being searched at its target.
    if (::lstat(path.c_str(), &st) != 0) {
      // Only a folder that does not exist counts as no evidence; any other error ends the search
      // with a failure, since recordings could be there unseen.
      if (errno == ENOENT) continue;
      return fail(kDirectoryUnavailable);
    }
    if (!S_ISDIR(st.st_mode)) return fail(kDirectoryUnavailable);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return fail(kDirectoryUnavailable);
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so it must be zero before each call to tell them apart.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return false;  // an error reading an entry counts as an entry
        break;
      }
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") return false;
    }
  }
  return true;
}

core::Result<core::SecretBytes> load_workspace_key(std::string_view identifier,
                                                   const ScopeNames& names,
                                                   const std::string& key_folder, Create create,
                                                   platform::CredentialStore& store) {
  if (identifier.empty() || identifier.size() > 128) return fail("Recording key service invalid.");
  const std::string scope = QS_TRY(account(names));

  auto hold = QS_TRY(load_mutex().lock("Recording key unavailable."));
  if (!ensure_private_directory(key_folder)) return fail("Recording key directory unavailable.");

  // Declared after the mutex, so it is removed before the mutex is released.
  auto lock = platform::acquire_lock_folder(join(key_folder, scope + ".lock"));
  if (!lock) return fail("Recording key is busy or requires crash-lock recovery.");

  const std::string marker = join(key_folder, scope + ".created");
  const std::string service = std::string(identifier) + std::string(kServiceSuffix);
  auto entry = platform::CredentialEntry::open(store, {service, scope});
  if (!entry) return fail(kStoreUnavailable);

  auto stored = entry->get();
  if (stored) return accept_stored(std::move(*stored), key_folder, marker);
  // Only a definite "no such entry" may lead on to creation. A locked store might still hold the
  // key, and making another would leave existing recordings wrapped with a key no longer in use.
  if (!stored.error().missing()) return fail("OS recording key store locked or unavailable.");

  struct stat st {};
  const bool marker_present = ::stat(marker.c_str(), &st) == 0;
  // The evidence search runs only when creation is allowed and no marker was found; its own errors
  // are returned as they are.
  if (create != Create::yes || marker_present || !QS_TRY(no_existing_evidence(key_folder, scope)))
    return fail("Recording key missing; restore the OS credential store.");

  // The marker must come before the key. If a later step fails or the process dies, the marker
  // stays, and a later load that finds no stored key refuses to create one.
  QS_TRY(ensure_marker(key_folder, marker));
  auto fresh = core::random_secret(kKeyBytes);
  if (!fresh) return fail("Recording key generation failed.");
  if (!entry->set(*fresh)) return fail(kStoreUnavailable);
  // The key is handed out only after the store returns the same bytes, so nothing is wrapped with
  // a key that cannot be read back.
  auto read_back = entry->get();
  if (!read_back || *read_back != *fresh) return fail(kStoreUnavailable);
  return accept_stored(std::move(*read_back), key_folder, marker);
}

}  // namespace terminal::capture_keys
