// The generated application context: configuration and content-security policy, the
// permission authority and the embedded web application, built once at start-up on a helper
// thread with an 8 MiB stack.
//
//   shell::GeneratedContext context = shell::build_context_on_startup_thread(assets);
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "shell/assets.h"
#include "shell/configuration.h"
#include "shell/permissions.h"

namespace shell {

struct GeneratedContext {
  AppConfig config;
  permissions::Authority authority;
  std::span<const std::uint8_t> default_window_icon;
  AssetTable assets;
};

// Builds the context in its fixed order. Fails only when a compiled-in constant does not parse.
[[nodiscard]] core::Result<GeneratedContext> make_generated_context(AssetTable assets);

inline constexpr std::size_t kStartupStackSize = 8u << 20;
inline constexpr const char* kContextFailed =
    "generated application context failed during creation";

using ContextBuilder = std::function<core::Result<GeneratedContext>(AssetTable)>;

// Runs `build` on a new thread whose stack is 8 MiB and joins it. If the construction fails or
// throws, writes one line to standard error and exits the process with status 101; if the
// thread cannot be created, stops with "unable to create thread with 8MiB stack" and the
// system's error.
GeneratedContext build_context_on_startup_thread(
    AssetTable assets, const ContextBuilder& build = make_generated_context);

// Stops the process after a fatal start-up failure: "<message>: <detail>" on standard error,
// exit status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view detail);

}  // namespace shell
