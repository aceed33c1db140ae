// The script that every page of our scheme gets before its own scripts run: the page side of
// the IPC calls and of the binary channels, as window.__QUILLSPAN_INTERNALS__. web/README.md
// documents it for the web application.
#pragma once

#include <string>

#include "platform/web_app.h"

namespace platform {

inline constexpr const char* kIpcHandlerName = "quillspan";
// The page reports each key event and pointer button event it receives here, as "key" or
// "button" (keys_before_clicks.h).
inline constexpr const char* kInputHandlerName = "quillspanInput";
inline constexpr const char* kChannelPathPrefix = "/__quillspan__/channel/";
inline constexpr const char* kChannelArgumentPrefix = "__CHANNEL__:";

std::string ipc_shim_source(ChannelTransport transport, const std::string& scheme);

}  // namespace platform
