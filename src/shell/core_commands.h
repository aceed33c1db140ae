// The framework's own commands ("plugin:<area>|<command>") that pages may read window and
// application state with. They run on the main thread, after the permission check. A granted
// command this program does not provide answers that it is not available in this build.
#pragma once

#include <memory>

#include "platform/web_app.h"
#include "shell/configuration.h"

namespace shell {

void answer_core_command(const AppConfig& config, platform::IpcMessage& message);

}  // namespace shell
