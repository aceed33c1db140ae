// The application's IPC commands: their names in registration order, the arguments each reads
// (injected ones first, then the JSON keys, in reading order), and the bodies installed so far.
#pragma once

#include <string_view>
#include <vector>

#include "shell/dispatcher.h"

namespace terminal_command_broker {
struct PrepareEnv;
}

namespace shell {

// All application commands, in registration order.
std::vector<CommandSpec> command_table();
std::vector<std::string_view> command_names();

// Gives the dispatcher the bodies and record readers of the subsystems built into this
// program. Commands left without a body answer that they are not available in this build.
void install_command_bodies(Dispatcher& dispatcher);
// The workspace policy command (policy_commands.cpp).
void install_policy(Dispatcher& dispatcher);
// The reviewed-command commands (command_broker_commands.cpp).
void install_command_broker(Dispatcher& dispatcher);
// What a reviewed command's preparation uses of the application (also each batch target's).
terminal_command_broker::PrepareEnv prepare_env(CommandCall& call);
// The batch commands (batch_commands.cpp).
void install_batch(Dispatcher& dispatcher);
// The runbook execution commands and their selection records (runbook_broker_commands.cpp).
void install_runbook_broker(Dispatcher& dispatcher);
// The runbook audit commands and the commit's selection record (runbook_audit_commands.cpp).
void install_runbook_audit(Dispatcher& dispatcher);

}  // namespace shell
