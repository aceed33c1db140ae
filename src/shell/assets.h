// The embedded web application: a read-only table of files built into the program, each stored
// as one Brotli stream, with the content-security hashes of its scripts. The table's data is
// generated at build time (tools/web_assets_generator) from the built web folder.
//
//   shell::AssetTable table = shell::embedded_web_app();
//   if (auto page = table.get("/index.html")) { ... *page ... }
//   auto hashes = table.script_hashes("/index.html");  // global hashes + the page's own
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/web_app.h"

namespace shell {

struct AssetEntry {
  std::string_view key;     // "/index.html": the path from the web root, with a leading "/"
  std::string_view brotli;  // the file's bytes as one Brotli stream
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;  // one per non-empty inline script, in page order
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` and `pages` sorted by key, byte-wise.
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
             std::span<const PageScriptHashes> pages)
      : entries_(entries), global_hashes_(global_hashes), pages_(pages) {}

  // The entry with exactly this key, compared byte for byte.
  const AssetEntry* find(std::string_view key) const;

  // The decompressed bytes of the entry, into a new buffer; nothing when the key is absent. A
  // stream that does not decompress is an error of this call only.
  std::optional<core::Result<std::vector<std::uint8_t>>> get(std::string_view key) const;

  std::span<const AssetEntry> entries() const { return entries_; }
  std::span<const std::string_view> global_hashes() const { return global_hashes_; }
  std::span<const std::string_view> inline_hashes(std::string_view page) const;
  std::span<const PageScriptHashes> pages() const { return pages_; }

  // The global script hashes in stored order, then the page's inline-script hashes.
  std::vector<std::string_view> script_hashes(std::string_view key) const;

  static core::Result<std::vector<std::uint8_t>> decompress(std::string_view brotli);

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_hashes_;
  std::span<const PageScriptHashes> pages_;
};

// The web application this program was built with (generated code).
AssetTable embedded_web_app();

// The key a request path maps to: percent-decoded, with one trailing "/" dropped.
std::string asset_key_for_path(std::string_view path);

// The content type for a key, from its extension, or from the content when the extension is
// unknown or missing.
std::string content_type_for(std::string_view key, std::span<const std::uint8_t> content);

// Answers a page request of our scheme from the table: a key that is not in the table is
// answered with "/index.html"; HTML pages carry the page's content-security policy (`policy`
// completed with the page's script hashes).
platform::SchemeResponse serve_asset(const AssetTable& table, std::string_view policy,
                                     std::string_view path);

}  // namespace shell
