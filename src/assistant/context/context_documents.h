// Pinned documents: a local UTF-8 text file the user picked, read once, checked and kept as an
// immutable record whose identity is the digest of its own content, sealed in its own file in a
// private per-account folder. A context request cites a range of its lines.
//
//   auto document = QS_TRY(context_documents::read_selected_file(path, binding, DocumentKind::file));
//   QS_TRY(context_documents::save_checked(folder, binding, key, document, still_current));
//   auto rows = QS_TRY(context_documents::catalog(folder, binding, key));
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_records.h"
#include "core/crypto.h"
#include "core/file_layer.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal {

struct PinnedDocument {
  std::uint8_t schema_version = 1;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string device_id;
  DocumentKind document_kind = DocumentKind::file;
  std::string name;
  core::SecretString text;
  std::string source_digest;
  std::string document_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("schema_version", s.schema_version);
    v("origin", s.origin);
    v("owner_id", s.owner_id);
    v("tenant_id", s.tenant_id);
    v("workspace_id", s.workspace_id);
    v("device_id", s.device_id);
    v("document_kind", s.document_kind);
    v("name", s.name);
    v("text", s.text);
    v("source_digest", s.source_digest);
    v("document_id", s.document_id);
  }
  friend bool operator==(const PinnedDocument&, const PinnedDocument&) = default;

  struct Entry {
    std::string document_id;
    DocumentKind document_kind = DocumentKind::file;
    std::string name;
    std::string source_digest;
    std::uint64_t source_bytes = 0;
    std::uint64_t lines = 0;
    std::string basis;
    template <class S, class V>
    static void fields(S& s, V&& v) {
      v("document_id", s.document_id);
      v("document_kind", s.document_kind);
      v("name", s.name);
      v("source_digest", s.source_digest);
      v("source_bytes", s.source_bytes);
      v("lines", s.lines);
      v("basis", s.basis);
    }
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  [[nodiscard]] Entry entry() const;
};
using DocumentEntry = PinnedDocument::Entry;

namespace context_documents {

inline constexpr std::string_view kMagic = "OXDOC001";
// The HMAC message from which the store's cipher key is derived (28 bytes).
inline constexpr std::string_view kKeyLabel = "orvex-context-document-key-1";

// The escaped form of document text: as the recording projection, but line feeds pass.
[[nodiscard]] std::expected<core::SecretString, std::string_view> project(std::string_view text,
                                                                          std::size_t budget);
// Number of lines: each runs through its line feed; a non-empty tail is one more.
[[nodiscard]] std::uint64_t line_count(std::string_view text);

[[nodiscard]] core::Result<PinnedDocument> read_selected_file(const std::string& path,
                                                              const Binding& binding,
                                                              DocumentKind kind);
[[nodiscard]] core::Status validate(const PinnedDocument& document, const Binding& binding,
                                    std::string_view expected_id);

[[nodiscard]] core::Result<core::Aes256Gcm> sealing_key(std::span<const std::uint8_t> workspace_key);
[[nodiscard]] core::Result<std::string> aad(const Binding& binding, std::string_view document_id);

[[nodiscard]] core::Status save_checked(const std::string& folder, const Binding& binding,
                                        std::span<const std::uint8_t> workspace_key,
                                        const PinnedDocument& document,
                                        const std::function<bool()>& still_current,
                                        core::FileLayer& layer = core::posix_file_layer());
// The document, nullopt when no file has that name, or a sentence.
[[nodiscard]] core::Result<std::optional<PinnedDocument>> load(
    const std::string& folder, const Binding& binding, std::span<const std::uint8_t> workspace_key,
    std::string_view document_id);

[[nodiscard]] context::SourceRead read_source(const std::string& folder, const Binding& binding,
                                              std::span<const std::uint8_t> workspace_key,
                                              const DocumentSelection& selection);

[[nodiscard]] core::Result<std::vector<DocumentEntry>> catalog(
    const std::string& folder, const Binding& binding, std::span<const std::uint8_t> workspace_key);

}  // namespace context_documents
}  // namespace terminal
