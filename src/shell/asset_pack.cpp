#include "shell/asset_pack.h"

#include <cctype>

#include "core/base64.h"
#include "core/sha256.h"

namespace shell::asset_pack {
namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + i])) != suffix[i]) {
      return false;
    }
  }
  return true;
}

bool at_ci(std::string_view s, std::size_t i, std::string_view word) {
  if (i > s.size() || s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (std::tolower(static_cast<unsigned char>(s[i + k])) != word[k]) return false;
  }
  return true;
}

bool tag_name_ends(std::string_view s, std::size_t i) {
  return i >= s.size() || s[i] == '>' || s[i] == '/' ||
         std::isspace(static_cast<unsigned char>(s[i]));
}

std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads the attributes of the tag whose name ends at i; returns the index after '>' and
// whether one of them is "src".
std::size_t read_attributes(std::string_view s, std::size_t i, bool& has_src) {
  has_src = false;
  while (i < s.size()) {
    while (i < s.size() && (std::isspace(static_cast<unsigned char>(s[i])) || s[i] == '/')) ++i;
    if (i >= s.size()) break;
    if (s[i] == '>') return i + 1;
    const std::size_t name_start = i;
    while (i < s.size() && s[i] != '=' && s[i] != '>' && s[i] != '/' &&
           !std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
    }
    std::string name(s.substr(name_start, i - name_start));
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (name == "src") has_src = true;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote) ++i;
        if (i < s.size()) ++i;
      } else {
        while (i < s.size() && s[i] != '>' && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      }
    }
  }
  return s.size();
}

}  // namespace

std::vector<std::string> inline_scripts(std::string_view raw) {
  const std::string html = normalise_newlines(raw);
  const std::string_view s = html;
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < s.size()) {
    if (at_ci(s, i, "<!--")) {
      const std::size_t end = s.find("-->", i + 4);
      i = end == std::string_view::npos ? s.size() : end + 3;
      continue;
    }
    if (at_ci(s, i, "<script") && tag_name_ends(s, i + 7)) {
      bool has_src = false;
      const std::size_t body = read_attributes(s, i + 7, has_src);
      std::size_t close = body;
      while (close < s.size() && !(at_ci(s, close, "</script") && tag_name_ends(s, close + 8))) {
        ++close;
      }
      if (!has_src && close > body) scripts.emplace_back(s.substr(body, close - body));
      i = close;
      continue;
    }
    ++i;
  }
  return scripts;
}

std::string csp_hash(std::string_view content) {
  const core::Sha256 digest = core::sha256(content);
  return "'sha256-" + core::base64_encode(digest) + "'";
}

bool is_script(std::string_view key) {
  return ends_with_ci(key, ".js") || ends_with_ci(key, ".mjs") || ends_with_ci(key, ".cjs");
}

bool is_page(std::string_view key) {
  return ends_with_ci(key, ".html") || ends_with_ci(key, ".htm");
}

}  // namespace shell::asset_pack
