// Where the user's own official Codex and Grok clients are installed. Only the file system is
// looked at: nothing is run, installed or updated, and nothing is cached, so a client installed
// while the application runs is found at the next call.
//
// On Linux the fixed candidates are "/usr/local/bin" and "/usr/bin" (in that order) after the
// candidates under HOME; tests give their own lists.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace personal_ai {

struct ClientSearch {
  std::optional<std::filesystem::path> home;  // none: no client is found anywhere
  std::vector<std::filesystem::path> codex_fixed = {"/usr/local/bin/codex", "/usr/bin/codex"};
  std::vector<std::filesystem::path> grok_fixed = {"/usr/local/bin/grok", "/usr/bin/grok"};

  // HOME from the environment, the fixed lists above.
  static ClientSearch from_environment();
};

namespace cli {
// The first candidate that is a regular file once links are followed (the execute bit is not
// looked at): HOME/.local/share/quillspan/codex-0.163.0/node_modules/.bin/codex,
// HOME/.local/bin/codex, then the fixed list.
[[nodiscard]] std::optional<std::filesystem::path> executable(
    const ClientSearch& search = ClientSearch::from_environment());
}  // namespace cli

namespace grok {
// HOME/.local/share/quillspan/grok-1.0.62/grok, HOME/.grok/bin/grok, HOME/.local/bin/grok,
// then the fixed list.
[[nodiscard]] std::optional<std::filesystem::path> executable(
    const ClientSearch& search = ClientSearch::from_environment());
}  // namespace grok

}  // namespace personal_ai
