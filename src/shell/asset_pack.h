// The build-time half of the asset table: which scripts a page carries inline and how a script
// becomes a content-security hash source. tools/web_assets_generator uses these to write the
// table; the tests use them to check it.
//
//   for (const std::string& s : shell::asset_pack::inline_scripts(html))
//     hashes.push_back(shell::asset_pack::csp_hash(s));
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::asset_pack {

// The text of every non-empty inline script element of an HTML page (no "src" attribute), in
// page order, with line breaks normalised the way the browser reads the page (CR LF and lone
// CR become LF), which is the text the browser hashes.
std::vector<std::string> inline_scripts(std::string_view html);

// "'sha256-<Base64 of the SHA-256 of content>'": 53 characters.
std::string csp_hash(std::string_view content);

// JavaScript files (one global hash each) and HTML pages (inline hashes), by extension.
bool is_script(std::string_view key);
bool is_page(std::string_view key);

}  // namespace shell::asset_pack
