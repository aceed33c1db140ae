/*
 * Finds an installed client by trying fixed paths in order, those under HOME before the
 * system-wide ones, and returning the first that is a regular file.
 */
#include "personal_ai/location.h"

#include <cstdlib>
#include <initializer_list>
#include <system_error>

namespace personal_ai {
namespace {

std::optional<std::filesystem::path> first_file(const ClientSearch& search,
                                                std::initializer_list<const char*> under_home,
                                                const std::vector<std::filesystem::path>& fixed) {
  // Without a home the fixed list is not tried either.
  if (!search.home) return std::nullopt;
  auto is_file = [](const std::filesystem::path& path) {
    // With the error code this overload does not throw, so a path that is missing or cannot be
    // examined just counts as no file.
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);  // follows links
  };
  for (const char* relative : under_home)
    if (auto path = *search.home / relative; is_file(path)) return path;
  for (const auto& path : fixed)
    if (is_file(path)) return path;
  return std::nullopt;
}

}  // namespace

ClientSearch ClientSearch::from_environment() {
  ClientSearch search;
  // An unset HOME leaves home empty, and both searches then find nothing.
  if (const char* home = std::getenv("HOME")) search.home = std::filesystem::path(home);
  return search;
}

namespace cli {
std::optional<std::filesystem::path> executable(const ClientSearch& search) {
  return first_file(
      search, {".local/share/quillspan/codex-0.163.0/node_modules/.bin/codex", ".local/bin/codex"},
      search.codex_fixed);
}
}  // namespace cli

namespace grok {
std::optional<std::filesystem::path> executable(const ClientSearch& search) {
  return first_file(
      search, {".local/share/quillspan/grok-1.0.62/grok", ".grok/bin/grok", ".local/bin/grok"},
      search.grok_fixed);
}
}  // namespace grok

}  // namespace personal_ai
