// The batch commands that read and steer a batch over the application's batch broker.
#include "batch/terminal_batch_commands.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"
#include "shell/commands.h"

namespace shell {
namespace {

namespace batch_broker = terminal_batch_broker;

batch_broker::BatchEnv batch_env(CommandCall& call) {
  auto data = call.app().application_data_folder();
  return {.client = call.state<desktop_api::DesktopApiClient>(),
          .app_data = data ? data->string() : std::string(),
          .runtime = call.app().runtime(),
          .cancel = &call.cancel()};
}

}  // namespace

void install_batch(Dispatcher& dispatcher) {
  dispatcher.set_record_reader("terminal_batch_broker::Selection",
                               [](const core::json::Value& value) -> core::Result<std::any> {
                                 return std::any(QS_TRY(batch_broker::Selection::read(value)));
                               });
  dispatcher.set_record_reader("terminal_batch_broker::Control",
                               [](const core::json::Value& value) -> core::Result<std::any> {
                                 return std::any(QS_TRY(batch_broker::read_control(value)));
                               });
  dispatcher.set_body("terminal_batch_status", [](CommandCall& call) -> CommandResult {
    return batch_broker::terminal_batch_status(
        batch_env(call), call.state<batch_broker::Broker>(), call.window().label(),
        call.string("origin"), call.record<terminal_identity::Scope>("scope"),
        call.record<batch_broker::Selection>("selection"));
  });
  dispatcher.set_body("terminal_batch_control", [](CommandCall& call) -> CommandResult {
    return batch_broker::terminal_batch_control(
        batch_env(call), call.state<batch_broker::Broker>(), call.window().label(),
        call.string("origin"), call.record<terminal_identity::Scope>("scope"),
        call.record<batch_broker::Selection>("selection"),
        call.record<batch_broker::Control>("control"));
  });
}

}  // namespace shell
