// The workspace policy command: `terminal_policy_sync` runs one policy synchronisation for the
// signed-in account and answers its status.
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "policy_sync/terminal_distribution.h"
#include "shell/commands.h"

namespace shell {

void install_policy(Dispatcher& dispatcher) {
  dispatcher.set_body("terminal_policy_sync", [](CommandCall& call) -> CommandResult {
    const platform::ApplicationHandle& app = call.app();
    auto& client = call.state<desktop_api::DesktopApiClient>();
    // The application-local data folder; unresolved, the sync answers "Policy cache unavailable."
    auto data = app.application_data_folder();
    const terminal_distribution::SyncEnv env{.client = client,
                                             .app_id = app.application_identifier(),
                                             .local_data = data ? data->string() : std::string(),
                                             .runtime = app.runtime(),
                                             .commit = {},
                                             .cancel = &call.cancel()};
    const terminal_identity::Environment identity{.client = client,
                                                  .app_id = app.application_identifier(),
                                                  .runtime = app.runtime(),
                                                  .cancel = &call.cancel()};
    return terminal_distribution::terminal_policy_sync(
        env, identity, call.window().label(), call.string("origin"),
        call.record<terminal_identity::Scope>("scope"));
  });
}

}  // namespace shell
