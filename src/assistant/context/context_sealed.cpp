/*
 * Gives a store of encrypted files its lock, its capacity count, its crash-safe write, and its
 * read and decrypt steps, while the store brings its own sentences, label and limits. A writer
 * takes the lock first and keeps the returned descriptor through the count and the publication,
 * since neither of those locks for itself. sealing_key and aad make the key and the associated
 * data for both sealing and opening, so both sides must pass the same inputs. A file runs magic,
 * nonce, then ciphertext with its tag; publish writes that order and open_sealed cuts it at the
 * same offsets.
 */
#include "assistant/context/context_sealed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "assistant/context/context.h"

namespace terminal::context_sealed {
namespace {

core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

}  // namespace

// The lock belongs to the open descriptor, so the returned UniqueFd must outlive the work it
// guards; closing it lets the next waiter in. The lock file itself stays in the folder.
core::Result<core::UniqueFd> lock(const std::string& folder, std::string_view name,
                                  const std::function<bool()>& still_current, const Sentences& s) {
  const std::string path = folder + "/" + std::string(name);
  core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.get() < 0) return core::fail(std::string(s.lock_unavailable));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(std::string(s.lock_unavailable));
  // Tested on the open descriptor, not the path, so a later change of the name cannot swap what
  // gets locked.
  if (!S_ISREG(st.st_mode)) return core::fail(std::string(s.lock_invalid));
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (!still_current()) return core::fail(std::string(s.session_changed));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    // An interrupted try goes round at once, with no sleep or time check, but through
    // still_current again.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return core::fail(std::string(s.lock_unavailable));
    // Time is looked at only after a refused try, so a free lock is taken even when still_current
    // was slow.
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(2))
      return core::fail(std::string(s.busy));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

core::Result<Usage> usage(const std::string& folder, std::string_view extension,
                          std::size_t file_limit, std::uint64_t byte_limit, const Sentences& s) {
  core::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir_fd.get() < 0) return core::fail(std::string(s.unavailable));
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return core::fail(std::string(s.unavailable));
  // The stream owns the descriptor from here and closedir closes it; without the release it would
  // be closed twice.
  const int fd = dir_fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  Usage u;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return core::fail(std::string(s.unavailable));
      break;
    }
    const std::string_view name(entry->d_name);
    const auto dot = name.rfind('.');
    // Only the text after the last dot counts: "a.octx.partial" has the extension "partial" and is
    // passed over, as is a name whose only dot comes first.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != extension) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail(std::string(s.unavailable));
    if (!S_ISREG(st.st_mode)) return core::fail(std::string(s.file_invalid));
    ++u.files;
    u.bytes += static_cast<std::uint64_t>(st.st_size);
    // The count must leave room for one more file: with a limit of 64, 63 files pass and the 64th
    // refuses. A byte total equal to the limit still passes, so the caller must add the new file's
    // size itself.
    if (u.files >= file_limit || u.bytes > byte_limit) return core::fail(std::string(s.full));
  }
  return u;
}

core::Status publish(core::FileLayer& layer, const std::string& folder,
                     const std::string& final_name, std::string_view magic,
                     std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> sealed,
                     const Sentences& s) {
  auto dir = layer.open_directory(AT_FDCWD, folder);
  if (!dir) return fail(s.write_unavailable);
  const std::string temporary = final_name + ".partial";
  if (layer.status_at(dir->get(), temporary)) {
    if (!layer.unlink(dir->get(), temporary)) return fail(s.write_unavailable);
  }
  auto file = layer.create_exclusive(dir->get(), temporary, 0600);
  if (!file) return fail(s.write_unavailable);
  auto write_all = [&](std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      auto n = layer.write(file->get(), bytes);
      // A short write goes on with the rest; a write of zero bytes counts as a failure, or the
      // loop could spin forever.
      if (!n || *n == 0) return false;
      bytes = bytes.subspan(*n);
    }
    return true;
  };
  const auto magic_bytes = std::span(reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size());
  // The contents are flushed before the final name exists, so a crash cannot leave that name on a
  // half-written file. On failure the partial file stays for the next save of the same name to
  // remove.
  if (!write_all(magic_bytes) || !write_all(nonce) || !write_all(sealed) || !layer.sync(file->get()))
    return fail(s.persistence_failed);
  file->reset();
  // A link fails when the name is taken, where a rename would silently replace the saved file.
  if (auto linked = layer.link(dir->get(), temporary, final_name); !linked) {
    (void)layer.unlink(dir->get(), temporary);
    return fail(s.write_unavailable);
  }
  // On failure here the final name already exists, so an error does not mean that nothing was
  // saved.
  if (!layer.sync(dir->get())) return fail(s.directory_failed);
  // A temporary name left behind is harmless (no scan counts it) and the next save removes it.
  (void)layer.unlink(dir->get(), temporary);
  return {};
}

std::expected<core::SecretBytes, ReadError> read_sealed(const std::string& path, std::size_t min,
                                                        std::size_t limit) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected(errno == ENOENT ? ReadError::missing : ReadError::unavailable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError::unavailable);
  if (!S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(min) ||
      st.st_size > static_cast<off_t>(limit))
    return std::unexpected(ReadError::invalid);
  // The spare byte shows growth after the size check: a result of limit + 1 bytes tells the caller
  // that the file is too long. The caller must also check the lower bound again, as the file may
  // have shrunk.
  core::SecretBytes out(limit + 1);
  std::size_t held = 0;
  while (held < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + held, out.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError::unreadable);
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  out.resize(held);
  return out;
}

core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key,
                                          std::string_view label, std::string_view refused) {
  // The label separates uses: one workspace key gives unrelated keys for different labels, and a
  // changed label makes earlier files unopenable.
  core::SecretBytes derived = core::hmac_sha256(workspace_key, core::as_bytes(label));
  auto cipher = core::Aes256Gcm::with_key(derived);
  if (!cipher) return core::fail(std::string(refused));
  return std::move(*cipher);
}

core::Result<std::string> aad(std::string_view tag, const Binding& binding, std::string_view id,
                              std::string_view refused) {
  core::SecretString text;
  context::Compact out(text);
  out.open_array();
  bool ok = true;
  // The order is part of the format. A moved, added or changed part gives other bytes, and files
  // sealed with the old ones no longer authenticate.
  for (std::string_view part : {tag, std::string_view(binding.origin),
                                std::string_view(binding.owner_id), std::string_view(binding.tenant_id),
                                std::string_view(binding.workspace_id),
                                std::string_view(binding.device_id), id})
    ok = ok && out.string(part);
  out.close_array();
  if (!ok) return core::fail(std::string(refused));
  return std::string(text.data(), text.size());
}

std::optional<core::SecretBytes> open_sealed(const core::Aes256Gcm& cipher,
                                             std::span<const std::uint8_t> file,
                                             std::string_view aad) {
  constexpr std::size_t kHeader = 8 + core::kAesGcmNonceBytes;
  // The magic is skipped, not compared; that is the caller's check. Shorter input must stop here
  // because the subspans below need the whole header.
  if (file.size() < kHeader) return std::nullopt;
  return cipher.open(file.subspan(8, core::kAesGcmNonceBytes), file.subspan(kHeader),
                     core::as_bytes(aad));
}

}  // namespace terminal::context_sealed
