// The reviewed-command commands: `terminal_command_execute`, `terminal_command_cancel` and
// `terminal_command_history` over the application's command broker.
#include "commands/terminal_command_broker.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "shell/commands.h"

namespace shell {
namespace {

namespace broker = terminal_command_broker;

broker::CommandEnv command_env(CommandCall& call) {
  auto data = call.app().application_data_folder();
  return {.client = call.state<desktop_api::DesktopApiClient>(),
          .local_data = data ? data->string() : std::string(),
          .runtime = call.app().runtime(),
          .cancel = &call.cancel()};
}

}  // namespace

broker::PrepareEnv prepare_env(CommandCall& call) {
  auto data = call.app().application_data_folder();
  return {.client = call.state<desktop_api::DesktopApiClient>(),
          .runtime = call.app().runtime(),
          .app_id = call.app().application_identifier(),
          .local_data = data ? data->string() : std::string(),
          .cancel = &call.cancel()};
}

void install_command_broker(Dispatcher& dispatcher) {
  dispatcher.set_record_reader("terminal_command_broker::Selection",
                               [](const core::json::Value& value) -> core::Result<std::any> {
                                 return std::any(QS_TRY(broker::Selection::read(value)));
                               });
  dispatcher.set_body("terminal_command_execute", [](CommandCall& call) -> CommandResult {
    const terminal_identity::Environment identity{
        .client = call.state<desktop_api::DesktopApiClient>(),
        .app_id = call.app().application_identifier(),
        .runtime = call.app().runtime(),
        .cancel = &call.cancel()};
    return broker::terminal_command_execute(
        prepare_env(call), identity, call.state<broker::Broker>(), call.window().label(),
        call.string("origin"), call.record<terminal_identity::Scope>("scope"),
        call.record<broker::Selection>("selection"));
  });
  dispatcher.set_body("terminal_command_cancel", [](CommandCall& call) -> CommandResult {
    return broker::terminal_command_cancel(command_env(call), call.state<broker::Broker>(),
                                           call.window().label(), call.string("origin"),
                                           call.record<terminal_identity::Scope>("scope"),
                                           call.string("operationId"));
  });
  dispatcher.set_body("terminal_command_history", [](CommandCall& call) -> CommandResult {
    return broker::terminal_command_history(command_env(call), call.window().label(),
                                            call.string("origin"),
                                            call.record<terminal_identity::Scope>("scope"));
  });
}

}  // namespace shell
