#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "core/ascii.h"
#include "core/utf8.h"
#include "shell/configuration.h"

namespace shell {
namespace {

using core::ascii::hex_value;

bool starts_with_ci(std::span<const std::uint8_t> content, std::string_view prefix) {
  std::size_t i = 0;
  while (i < content.size() &&
         (content[i] == ' ' || content[i] == '\n' || content[i] == '\r' || content[i] == '\t')) {
    ++i;
  }
  if (content.size() - i < prefix.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (std::tolower(content[i + k]) != prefix[k]) return false;
  }
  return true;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<core::Result<std::vector<std::uint8_t>>> AssetTable::get(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->brotli);
}

std::span<const std::string_view> AssetTable::inline_hashes(std::string_view page) const {
  auto it =
      std::lower_bound(pages_.begin(), pages_.end(), page,
                       [](const PageScriptHashes& p, std::string_view k) { return p.page < k; });
  if (it == pages_.end() || it->page != page) return {};
  return it->hashes;
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view key) const {
  std::vector<std::string_view> out(global_hashes_.begin(), global_hashes_.end());
  for (std::string_view h : inline_hashes(key)) out.push_back(h);
  return out;
}

core::Result<std::vector<std::uint8_t>> AssetTable::decompress(std::string_view brotli) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return core::fail("The asset could not be decompressed.");
  std::vector<std::uint8_t> out;
  out.reserve(brotli.size() * 4);
  std::size_t available_in = brotli.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(brotli.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::array<std::uint8_t, 1 << 16> chunk;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), chunk.data(), next_out);
  }
  const bool complete = result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0;
  BrotliDecoderDestroyInstance(state);
  if (!complete) return core::fail("The asset could not be decompressed.");
  return out;
}

std::string asset_key_for_path(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size()) {
      const int hi = hex_value(path[i + 1]);
      const int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        key.push_back(char(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    key.push_back(path[i]);
  }
  if (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::string content_type_for(std::string_view key, std::span<const std::uint8_t> content) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".cjs", "text/javascript"},  {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"}, {".wasm", "application/wasm"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},        {".webp", "image/webp"},
      {".avif", "image/avif"},       {".ico", "image/x-icon"},     {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".ttf", "font/ttf"},         {".otf", "font/otf"},
      {".txt", "text/plain"},        {".md", "text/markdown"},     {".xml", "application/xml"},
      {".pdf", "application/pdf"},   {".csv", "text/csv"},
  };
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot > 0) {
    const std::string ext = core::ascii::lowered(name.substr(dot));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  if (starts_with_ci(content, "<!doctype html") || starts_with_ci(content, "<html")) {
    return "text/html";
  }
  return core::utf8::is_valid(
             std::string_view(reinterpret_cast<const char*>(content.data()), content.size()))
             ? "text/plain"
             : "application/octet-stream";
}

platform::SchemeResponse serve_asset(const AssetTable& table, std::string_view policy,
                                     std::string_view path) {
  std::string key = asset_key_for_path(path);
  const AssetEntry* entry = table.find(key);
  if (entry == nullptr) {
    key = "/index.html";
    entry = table.find(key);
  }
  platform::SchemeResponse response;
  if (entry == nullptr) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  auto bytes = AssetTable::decompress(entry->brotli);
  if (!bytes) {
    response.status = 500;
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = content_type_for(key, *bytes);
  if (response.content_type == "text/html") {
    const std::vector<std::string_view> hashes = table.script_hashes(key);
    response.headers.emplace_back("Content-Security-Policy",
                                  page_content_security_policy(policy, hashes));
  }
  response.body = std::move(*bytes);
  return response;
}

}  // namespace shell
