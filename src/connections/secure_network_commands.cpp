#include "connections/secure_network_commands.h"

#include <system_error>

#include "core/run_and_wait.h"

namespace secure_network {
namespace {

constexpr std::string_view kAccountChanged = "Account changed.";
constexpr std::string_view kNotOpened = "Tailscale could not be opened.";

std::optional<std::filesystem::path> app_entry(const CommandEnv& env) {
  for (const auto& entry : env.app_entries) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(entry, ec)) return entry;
  }
  return std::nullopt;
}

}  // namespace

core::Result<core::json::Value> desktop_secure_network(const CommandEnv& env,
                                                       std::string_view window_label,
                                                       std::string_view origin) {
  const auto before = QS_TRY(client_connections::identity(window_label, *env.client, origin));
  auto probed = core::run_and_wait<core::Result<Status>>(
      env.spawn_blocking, [&env] { return status(env.tailscale); });
  if (!probed) return core::fail("Tailscale status unavailable.");
  const Status reported = QS_TRY(std::move(*probed));
  const auto after = QS_TRY(client_connections::identity(window_label, *env.client, origin));
  if (after != before) return core::fail(std::string(kAccountChanged));
  return reported.to_json();
}

core::Result<core::json::Value> desktop_secure_network_open(const CommandEnv& env,
                                                            std::string_view window_label,
                                                            std::string_view origin) {
  const auto before = QS_TRY(client_connections::identity(window_label, *env.client, origin));
  const auto entry = app_entry(env);
  if (!entry) return core::fail("Install the official Tailscale app first.");
  auto opened = core::run_and_wait<core::Status>(env.spawn_blocking, [&]() -> core::Status {
    if (env.client->account_generation().load() != before.generation)
      return core::fail(std::string(kAccountChanged));
    const platform::Opener launcher(env.launcher);
    if (launcher.open(entry->string()).outcome != platform::OpenOutcome::opened)
      return core::fail(std::string(kNotOpened));
    return {};
  });
  if (!opened) return core::fail(std::string(kNotOpened));
  QS_TRY(std::move(*opened));
  const auto after = QS_TRY(client_connections::identity(window_label, *env.client, origin));
  if (after != before) return core::fail(std::string(kAccountChanged));
  return core::json::Value{{"opened", true}};
}

}  // namespace secure_network
