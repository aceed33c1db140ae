/*
 * Imports a text file the user chose as an immutable record and keeps each record encrypted in a
 * file named after its digest. read_selected_file builds the record, save_checked seals and
 * publishes it, and load opens it again; catalog and read_source both go through load. validate
 * runs on the way in and on the way out, so a record is tied to its account binding, its text and
 * its identity each time. A save holds the store lock, writes no file over an existing one, and
 * succeeds only once the stored copy has been read back equal.
 */
#include "assistant/context/context_documents.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "assistant/context/context_records_detail.h"
#include "assistant/context/context_sealed.h"
#include "core/utf8.h"
#include "terminal/capture/capture_keys.h"

namespace terminal {
namespace context_documents {
namespace {

constexpr std::size_t kTextLimit = 1'048'576;
// A stored file is the 8 bytes of kMagic, the nonce, then the ciphertext with its tag; kMinFile is
// such a file with an empty ciphertext.
constexpr std::size_t kHeader = 8 + core::kAesGcmNonceBytes;
constexpr std::size_t kMinFile = kHeader + core::kAesGcmTagBytes;
constexpr std::size_t kMaxFile = context::kEncodedLimit + kMinFile;
constexpr std::size_t kFileLimit = 64;
// Limits the sum of the sealed file sizes in the folder, not of the texts; save_checked and
// catalog both apply it.
constexpr std::uint64_t kByteLimit = 16'777'216;

constexpr context_sealed::Sentences kSentences{
    .session_changed = "Document account session changed.",
    .lock_unavailable = "Document store lock unavailable.",
    .lock_invalid = "Document store lock invalid.",
    .busy = "Document store busy. Retry later.",
    .unavailable = "Document store unavailable.",
    .file_invalid = "Document store file invalid.",
    .full = "Document store full; no evidence was deleted.",
    .write_unavailable = "Document store write unavailable.",
    .persistence_failed = "Document persistence failed; incomplete evidence may remain.",
    .directory_failed = "Document directory persistence failed.",
};

// The id becomes part of a path, so callers check that it is a lowercase hex digest before they
// use the name.
std::string file_name(std::string_view id) { return std::string(id) + ".odoc"; }

// Hashes the encoding with document_id emptied, since the id cannot cover itself. The same text
// under the same name, kind and binding gives the same id, while a change in how records are
// encoded would make stored ones fail validate.
core::Result<std::string> identity(const PinnedDocument& document) {
  PinnedDocument copy = document;
  copy.document_id.clear();
  auto text = encode(copy);
  if (!text) return std::unexpected(text.error());
  return context::hash(*text);
}

struct Stat {
  struct stat st {};
  bool have_mtime = true;
};

}  // namespace

std::expected<core::SecretString, std::string_view> project(std::string_view text,
                                                            std::size_t budget) {
  return context::projection(text, budget, true);
}

// "a\nb" has one feed and a tail, so 2 lines; "a\nb\n" also has 2, and empty text has 0.
// read_source walks lines by the same rule, so the count is the last line it can cite.
std::uint64_t line_count(std::string_view text) {
  const auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  return feeds + (!text.empty() && text.back() != '\n' ? 1 : 0);
}

// Checks the name first, then reads the file through one descriptor and compares its state before
// and after, so that the record holds one consistent version. The text is kept byte for byte; only
// the name is escaped.
core::Result<PinnedDocument> read_selected_file(const std::string& path, const Binding& binding,
                                                DocumentKind kind) {
  const auto slash = path.find_last_of('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // A path that ends in a slash leaves an empty base and is refused here.
  if (base.empty() || base == "." || base == ".." || !core::utf8::is_valid(base))
    return core::fail("Document name invalid.");
  if (base.size() > 240) return core::fail("Document name too long.");
  auto projected = project(base, 512);
  if (!projected) return core::fail("Document name too long.");
  std::string name;
  // project lets line feeds pass, but a name must stay on one line, so each is spelled out as 8
  // characters. 65 of them grow to 520 bytes, which is why the length is checked again below.
  for (char c : *projected) {
    if (c == '\n') {
      name += "\\u{000a}";
    } else {
      name.push_back(c);
    }
  }
  if (name.size() > 512) return core::fail("Document name too long.");

  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return core::fail("Selected document unreadable.");
  if (!S_ISREG(own.st_mode)) return core::fail("Selected document type invalid.");
  // The path may have changed since lstat: O_NOFOLLOW refuses a link put there, and O_NONBLOCK
  // keeps the open from waiting on a FIFO. The fstat below then checks the type of what was really
  // opened.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return core::fail("Selected document unreadable.");
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return core::fail("Selected document unreadable.");
  if (!S_ISREG(before.st_mode) || before.st_size < 1 ||
      before.st_size > static_cast<off_t>(kTextLimit))
    return core::fail("Choose a nonempty UTF-8 text file of at most 1 MiB.");
  // One byte of room past the limit, so that a file that grew beyond it is noticed instead of
  // being cut to size.
  core::SecretString bytes(kTextLimit + 1, '\0');
  std::size_t held = 0;
  while (held < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + held, bytes.size() - held);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail("Selected document unreadable.");
    }
    if (n == 0) break;
    held += static_cast<std::size_t>(n);
  }
  bytes.resize(held);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return core::fail("Selected document unreadable.");
  // A file of 100 bytes that grows to 120 during the read gives held 120 against 100 before. The
  // modification time catches a rewrite that keeps the length.
  if (held > kTextLimit || held != static_cast<std::size_t>(before.st_size) ||
      held != static_cast<std::size_t>(after.st_size) ||
      before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec)
    return core::fail("Selected document changed during import. Retry with a stable file.");
  if (!core::utf8::is_valid(bytes)) return core::fail("Document must be valid UTF-8 text.");
  // A zero byte is valid UTF-8, so the check above lets it through.
  if (bytes.find('\0') != std::string::npos) return core::fail("Binary documents are unavailable.");

  PinnedDocument document;
  document.origin = binding.origin;
  document.owner_id = binding.owner_id;
  document.tenant_id = binding.tenant_id;
  document.workspace_id = binding.workspace_id;
  document.device_id = binding.device_id;
  document.document_kind = kind;
  document.name = std::move(name);
  document.source_digest = context::hash(bytes);
  document.text = std::move(bytes);
  // Taken last, because the identity covers every other field.
  auto id = identity(document);
  if (!id) return std::unexpected(id.error());
  document.document_id = std::move(*id);
  return document;
}

// `expected` is the id the caller relies on: the file's name in load, the record's own id in
// save_checked.
core::Status validate(const PinnedDocument& d, const Binding& binding, std::string_view expected) {
  if (d.schema_version != 1 || d.origin != binding.origin || d.owner_id != binding.owner_id ||
      d.tenant_id != binding.tenant_id || d.workspace_id != binding.workspace_id ||
      d.device_id != binding.device_id || d.document_id != expected ||
      !context_detail::lower_hex_digest(expected) || d.text.empty() || d.text.size() > kTextLimit ||
      d.text.find('\0') != std::string::npos || d.name.empty() || d.name.size() > 512 ||
      context::hash(d.text) != d.source_digest)
    return core::fail("Pinned document scope or source mismatch.");
  // The checks above do not compare the kind or the wording of the name; recomputing the identity
  // covers them too.
  auto id = identity(d);
  if (!id) return std::unexpected(id.error());
  if (*id != expected) return core::fail("Pinned document identity mismatch.");
  return {};
}

core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key) {
  return context_sealed::sealing_key(workspace_key, kKeyLabel, "Document encryption unavailable.");
}

// GCM opens a file only with the associated data it was sealed with, so save_checked and load must
// both build it here from the same binding and id.
core::Result<std::string> aad(const Binding& binding, std::string_view document_id) {
  return context_sealed::aad("orvex-context-document-1", binding, document_id,
                             "Document scope invalid.");
}

// An absent file is a value, not an error: read_source turns it into a reason, save_checked and
// catalog into a failure.
core::Result<std::optional<PinnedDocument>> load(const std::string& folder,
                                                 const Binding& binding,
                                                 std::span<const std::uint8_t> workspace_key,
                                                 std::string_view document_id) {
  // Comes before the path is built, so no slash or dot from the id can lead out of the folder.
  if (!context_detail::lower_hex_digest(document_id))
    return core::fail("Pinned document identity invalid.");
  const std::string path = folder + "/" + file_name(document_id);
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    if (errno == ENOENT) return std::optional<PinnedDocument>();
    return core::fail("Pinned document unavailable.");
  }
  if (!S_ISREG(own.st_mode)) return core::fail("Pinned document type invalid.");
  auto bytes = context_sealed::read_sealed(path, kMinFile, kMaxFile);
  if (!bytes) {
    using E = context_sealed::ReadError;
    switch (bytes.error()) {
      // The file went away after the lstat above; that counts as absent too.
      case E::missing:
        return std::optional<PinnedDocument>();
      case E::invalid:
        return core::fail("Pinned document file invalid.");
      case E::unreadable:
        return core::fail("Pinned document unreadable.");
      case E::unavailable:
        break;
    }
    return core::fail("Pinned document unavailable.");
  }
  if (bytes->size() < kHeader || bytes->size() > kMaxFile ||
      !std::equal(kMagic.begin(), kMagic.end(), bytes->begin()))
    return core::fail("Pinned document format invalid.");
  auto cipher = sealing_key(workspace_key);
  if (!cipher) return std::unexpected(cipher.error());
  auto associated = aad(binding, document_id);
  if (!associated) return std::unexpected(associated.error());
  auto plain = context_sealed::open_sealed(*cipher, *bytes, *associated);
  // GCM does not tell a wrong key from altered bytes or another scope, so one sentence covers them
  // all.
  if (!plain) return core::fail("Pinned document locked or integrity check failed.");
  auto document = parse<PinnedDocument>(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!document) return core::fail("Pinned document invalid.");
  if (auto valid = validate(*document, binding, document_id); !valid)
    return std::unexpected(valid.error());
  return std::optional<PinnedDocument>(std::move(*document));
}

// still_current is asked at the start, handed to the lock, and asked again just before publishing,
// since waiting and sealing take time in which the session may change.
core::Status save_checked(const std::string& folder, const Binding& binding,
                          std::span<const std::uint8_t> workspace_key,
                          const PinnedDocument& document,
                          const std::function<bool()>& still_current, core::FileLayer& layer) {
  if (!still_current()) return core::fail(std::string(kSentences.session_changed));
  if (auto valid = validate(document, binding, document.document_id); !valid) return valid;
  if (auto dir = capture_keys::ensure_private_directory(folder); !dir) return dir;
  // Stays in scope to the end, so that the existence check, the space count and the publish belong
  // together.
  auto held = context_sealed::lock(folder, "documents.lock", still_current, kSentences);
  if (!held) return std::unexpected(held.error());

  const std::string name = file_name(document.document_id);
  struct stat own {};
  // Saving the same record again succeeds without writing or counting space. A file that cannot be
  // loaded, or that differs, is left as it is and the save fails.
  if (::lstat((folder + "/" + name).c_str(), &own) == 0) {
    auto existing = load(folder, binding, workspace_key, document.document_id);
    if (!existing) return std::unexpected(existing.error());
    if (*existing && **existing == document) return {};
    return core::fail("Immutable pinned document conflict.");
  } else if (errno != ENOENT) {
    return core::fail(std::string(kSentences.unavailable));
  }
  auto used = context_sealed::usage(folder, "odoc", kFileLimit, kByteLimit, kSentences);
  if (!used) return std::unexpected(used.error());
  auto plain = encode(document);
  if (!plain) return std::unexpected(plain.error());
  // Every record under one workspace key is sealed with the same derived key, and GCM must not
  // repeat a nonce under a key, so each save draws a new one.
  std::array<std::uint8_t, core::kAesGcmNonceBytes> nonce{};
  if (!core::random_fill(nonce)) return core::fail("Document randomness unavailable.");
  auto cipher = sealing_key(workspace_key);
  if (!cipher) return std::unexpected(cipher.error());
  auto associated = aad(binding, document.document_id);
  if (!associated) return std::unexpected(associated.error());
  auto sealed = cipher->seal(nonce, core::as_bytes(*plain), core::as_bytes(*associated));
  if (!sealed) return core::fail("Document encryption failed.");
  // Counts the new file whole, with its header; a file that brings the total exactly to the limit
  // still fits.
  if (used->bytes + kHeader + sealed->size() > kByteLimit)
    return core::fail(std::string(kSentences.full));
  if (!still_current()) return core::fail(std::string(kSentences.session_changed));
  if (auto published = context_sealed::publish(layer, folder, name, kMagic, nonce, *sealed, kSentences);
      !published)
    return published;
  // Opens the published file as any later reader would. When this fails the file is not removed,
  // so a later save of the record meets it in the existence check.
  auto back = load(folder, binding, workspace_key, document.document_id);
  if (!back) return std::unexpected(back.error());
  if (!*back || **back != document) return core::fail("Document persistence verification failed.");
  return {};
}

// Lines count from 1 and both ends are included. Bad input and load errors give a Failure; a
// missing document or an unusable range gives a Reason.
context::SourceRead read_source(const std::string& folder, const Binding& binding,
                                std::span<const std::uint8_t> workspace_key,
                                const DocumentSelection& selection) {
  // The order is checked before the subtraction, so the difference cannot wrap. A difference of
  // 100'000 passes, which is 100'001 lines.
  if (!context_detail::lower_hex_digest(selection.document_id) || selection.first_line < 1 ||
      selection.last_line < selection.first_line ||
      selection.last_line - selection.first_line > 100'000)
    return context::Failure{"Document selection invalid."};
  auto loaded = load(folder, binding, workspace_key, selection.document_id);
  if (!loaded) return context::Failure{loaded.error()};
  if (!*loaded) return context::Reason{"source_unavailable"};
  const PinnedDocument& d = **loaded;
  const std::string_view text(d.text);
  std::uint64_t line = 1;
  std::size_t start = std::string_view::npos;
  std::size_t end = std::string_view::npos;
  for (std::size_t at = 0; at < text.size() && line <= selection.last_line; ++line) {
    const auto feed = text.find('\n', at);
    const std::size_t next = feed == std::string_view::npos ? text.size() : feed + 1;
    if (line == selection.first_line) start = at;
    if (line == selection.last_line) end = next;
    at = next;
  }
  if (start == std::string_view::npos || end == std::string_view::npos)
    return context::Reason{"range_unavailable"};
  const std::string_view raw = text.substr(start, end - start);
  // Escaping can lengthen the text, so a range within the document may still exceed this budget.
  auto projected = project(raw, kTextLimit);
  if (!projected) return context::Reason{"source_memory_budget"};
  // The offsets and both digests refer to the pinned bytes, not to the escaped text handed on with
  // them.
  DocumentCitation citation{d.document_id,        d.document_kind,
                            core::secret_string(d.name), selection.first_line,
                            selection.last_line,  start,
                            end,                  d.source_digest,
                            context::hash(raw),   "immutable_local_pin"};
  return ContextItem{{std::move(citation)}, std::move(*projected), std::nullopt};
}

// Lists names and sizes first and decrypts only when the limits hold. One bad record fails the
// whole catalog, so a list is never returned with rows silently left out.
core::Result<std::vector<DocumentEntry>> catalog(const std::string& folder, const Binding& binding,
                                                 std::span<const std::uint8_t> workspace_key) {
  std::vector<DocumentEntry> rows;
  core::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) {
    // No folder yet means nothing was pinned: an empty list.
    if (errno == ENOENT) return rows;
    return core::fail("Document store unavailable.");
  }
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return core::fail("Document store unavailable.");
  // fdopendir has taken the descriptor over, so dir_fd lets go of it and closedir alone closes it;
  // before this point dir_fd still closes it on failure.
  const int fd = dir_fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<std::string> ids;
  std::uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared first, tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return core::fail("Document store unavailable.");
      break;
    }
    const std::string_view name(entry->d_name);
    const auto dot = name.rfind('.');
    // Other names, such as the lock file's, are passed over; from here on an entry claims to be a
    // record and must be a valid one.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "odoc") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return core::fail("Document store unavailable.");
    const std::string_view stem = name.substr(0, dot);
    if (!core::utf8::is_valid(stem)) return core::fail("Document name invalid.");
    if (!S_ISREG(st.st_mode) || !context_detail::lower_hex_digest(stem))
      return core::fail("Document store file invalid.");
    ids.emplace_back(stem);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Stops at the largest value instead of wrapping round to a small total that would pass the
    // limit.
    total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
    if (ids.size() > kFileLimit || total > kByteLimit)
      return core::fail("Document catalog exceeds storage limit.");
  }
  // readdir gives no fixed order; sorting by id keeps the rows the same from call to call.
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    auto loaded = load(folder, binding, workspace_key, id);
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return core::fail("Pinned document unavailable.");
    rows.push_back((*loaded)->entry());
  }
  return rows;
}

}  // namespace context_documents

// A summary without the text; the lines are counted afresh on each call.
PinnedDocument::Entry PinnedDocument::entry() const {
  return {document_id, document_kind, name, source_digest, text.size(),
          context_documents::line_count(text), "immutable_local_pin"};
}

}  // namespace terminal
