#include "commands/runbook_process_retention.h"

#include "platform/private_files.h"

namespace terminal_command_journal::runbook_process_retention {

core::Result<core::UniqueFd> open_directory(const std::string& path) {
  auto fd = platform::open_owned_directory(path);
  if (!fd) return core::fail(std::string(kDurability));
  return std::move(*fd);
}

}  // namespace terminal_command_journal::runbook_process_retention
