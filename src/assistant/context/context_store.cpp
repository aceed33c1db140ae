/*
 * Saves context previews as encrypted files that are written once and never replaced, and loads
 * them back. The context id names the file and also enters the associated data with the binding,
 * so a file moved to another id or scope does not open. save_checked validates, takes the store
 * lock, looks for an earlier save, checks capacity, then seals and publishes, and finally reads
 * the result through load. The lock is held until it returns, so the capacity count and the write
 * act as one step among savers.
 */
#include "assistant/context/context_store.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "assistant/context/context_records_detail.h"
#include "assistant/context/context_sealed.h"
#include "assistant/context/context_validation.h"
#include "core/crypto.h"
#include "terminal/capture/capture_keys.h"

namespace terminal::context {
namespace {

// The offset where the ciphertext starts: 8 bytes of magic and a 12-byte nonce make 20.
constexpr std::size_t kHeader = 8 + core::kAesGcmNonceBytes;
constexpr std::size_t kMinFile = kHeader + core::kAesGcmTagBytes;     // 36
// GCM ciphertext is as long as its plaintext, so a file exceeds its encoded text by exactly 36
// bytes.
constexpr std::size_t kMaxFile = kEncodedLimit + kMinFile;            // 2,097,188

constexpr context_sealed::Sentences kSentences{
    .session_changed = "Context account session changed.",
    .lock_unavailable = "Context store lock unavailable.",
    .lock_invalid = "Context store lock invalid.",
    .busy = "Context store is busy; retry after the current operation finishes.",
    .unavailable = "Context store unavailable.",
    .file_invalid = "Context store file invalid.",
    .full = "Context store is full; no saved evidence was deleted.",
    .write_unavailable = "Context store write unavailable.",
    .persistence_failed = "Context persistence failed; an incomplete file may remain.",
    .directory_failed = "Context directory persistence failed.",
};

std::string file_name(std::string_view id) { return std::string(id) + ".octx"; }

}  // namespace

core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key) {
  return context_sealed::sealing_key(workspace_key, kContextKeyLabel,
                                     "Context encryption unavailable.");
}

core::Result<std::string> aad(const Binding& binding, std::string_view context_id) {
  return context_sealed::aad("orvex-context-local-1", binding, context_id, "Context scope invalid.");
}

core::Result<ContextPreview> load(const std::string& folder, const Binding& binding,
                                  std::span<const std::uint8_t> workspace_key,
                                  std::string_view context_id) {
  // Checked before the id becomes part of a path.
  if (!context_detail::lower_hex_digest(context_id)) return core::fail("Context identity invalid.");
  auto bytes = context_sealed::read_sealed(folder + "/" + file_name(context_id), kMinFile, kMaxFile);
  if (!bytes) {
    using E = context_sealed::ReadError;
    if (bytes.error() == E::invalid) return core::fail("Saved context file invalid.");
    if (bytes.error() == E::unreadable) return core::fail("Saved context unreadable.");
    return core::fail("Saved context unavailable.");
  }
  // The sizes are tested again because the file may have changed between the size check and the
  // read. They come first so that the magic comparison has enough bytes to read.
  if (bytes->size() > kMaxFile || bytes->size() < kHeader ||
      !std::equal(kContextMagic.begin(), kContextMagic.end(), bytes->begin()))
    return core::fail("Saved context format invalid.");
  auto cipher = sealing_key(workspace_key);
  if (!cipher) return std::unexpected(cipher.error());
  auto associated = aad(binding, context_id);
  if (!associated) return std::unexpected(associated.error());
  auto plain = context_sealed::open_sealed(*cipher, *bytes, *associated);
  // A wrong key, another binding or id, and altered bytes all end here; authentication cannot tell
  // them apart.
  if (!plain) return core::fail("Saved context locked or integrity check failed.");
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto preview = parse<ContextPreview>(text);
  if (!preview) return core::fail("Saved context invalid.");
  // Decryption proves only which key sealed the bytes, so the content must still pass the same
  // validation as before a save.
  if (auto valid = validate_preview(*preview, binding, context_id); !valid)
    return std::unexpected(valid.error());
  return std::move(*preview);
}

core::Status save_checked(const std::string& folder, const Binding& binding,
                          std::span<const std::uint8_t> workspace_key,
                          const ContextPreview& preview, const StillCurrent& still_current,
                          core::FileLayer& layer) {
  if (!still_current()) return core::fail(std::string(kSentences.session_changed));
  if (auto valid = validate_preview(preview, binding, preview.context_id); !valid) return valid;
  if (auto dir = capture_keys::ensure_private_directory(folder); !dir) return dir;
  auto held = context_sealed::lock(folder, "contexts.lock", still_current, kSentences);
  if (!held) return std::unexpected(held.error());

  const std::string name = file_name(preview.context_id);
  struct stat st {};
  // This comes before the capacity check so that saving an identical preview again succeeds even
  // in a full store. An existing file that cannot be loaded stops the save and is left as it is.
  if (::stat((folder + "/" + name).c_str(), &st) == 0) {
    auto existing = load(folder, binding, workspace_key, preview.context_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing == preview) return {};
    return core::fail("Immutable context conflict.");
  } else if (errno != ENOENT) {
    return core::fail(std::string(kSentences.unavailable));
  }
  auto used = context_sealed::usage(folder, "octx", kStoreFileLimit, kStoreByteLimit, kSentences);
  if (!used) return std::unexpected(used.error());

  auto plain = encode(preview);
  if (!plain) return std::unexpected(plain.error());
  // Every file of a workspace shares one key, and GCM loses its protection if a nonce repeats
  // under a key, so each save draws a new one.
  std::array<std::uint8_t, core::kAesGcmNonceBytes> nonce{};
  if (!core::random_fill(nonce)) return core::fail("Context randomness unavailable.");
  auto cipher = sealing_key(workspace_key);
  if (!cipher) return std::unexpected(cipher.error());
  auto associated = aad(binding, preview.context_id);
  if (!associated) return std::unexpected(associated.error());
  auto sealed = cipher->seal(nonce, core::as_bytes(*plain), core::as_bytes(*associated));
  if (!sealed) return core::fail("Context encryption failed.");
  // usage counted only the files already there. The sealed bytes include the tag, so 1,000 bytes
  // of text add 1,016 + 20 = 1,036 to the total.
  if (used->bytes + sealed->size() + kHeader > kStoreByteLimit)
    return core::fail(std::string(kSentences.full));
  // The session may have changed during the wait for the lock or the sealing; this is the last
  // check before anything is written.
  if (!still_current()) return core::fail(std::string(kSentences.session_changed));
  if (auto published =
          context_sealed::publish(layer, folder, name, kContextMagic, nonce, *sealed, kSentences);
      !published)
    return published;
  // Success is reported only once the file on disk opens and equals the input. An error from here
  // on leaves the published file in place.
  auto back = load(folder, binding, workspace_key, preview.context_id);
  if (!back) return std::unexpected(back.error());
  if (*back != preview) return core::fail("Context persistence verification failed.");
  return {};
}

}  // namespace terminal::context
