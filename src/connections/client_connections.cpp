#include "connections/client_connections.h"

namespace client_connections {

core::Result<Identity> identity(std::string_view window_label, ServiceClient& client,
                                std::string_view origin) {
  if (window_label != "main") return core::fail("Connections require the main window.");
  const std::uint64_t generation = client.account_generation().load();
  core::json::Value me = QS_TRY(client.terminal_json(origin, "/api/auth/me", std::nullopt));
  const auto& id = core::json::member(core::json::member(me, "user"), "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty())
    return core::fail("Sign in to Quillspan first.");
  if (client.account_generation().load() != generation)
    return core::fail("Account changed. Retry.");
  return Identity{id.get<std::string>(), generation};
}

core::Result<Identity> identity(std::string_view window_label,
                                desktop_api::DesktopApiClient& client, std::string_view origin) {
  DesktopServiceClient service(client);
  return identity(window_label, service, origin);
}

}  // namespace client_connections
