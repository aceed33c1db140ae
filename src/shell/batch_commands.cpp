// The batch commands: prepare, execute, and the two that read and steer a batch over the
// application's batch broker.
#include "batch/terminal_batch.h"
#include "batch/terminal_batch_commands.h"
#include "commands/terminal_command_broker.h"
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

terminal_identity::Environment identity_env(CommandCall& call) {
  return {.client = call.state<desktop_api::DesktopApiClient>(),
          .app_id = call.app().application_identifier(),
          .runtime = call.app().runtime(),
          .cancel = &call.cancel()};
}

}  // namespace

void install_batch(Dispatcher& dispatcher) {
  dispatcher.set_record_reader("terminal_batch::Selection",
                               [](const core::json::Value& value) -> core::Result<std::any> {
                                 return std::any(QS_TRY(terminal_batch::Selection::read(value)));
                               });
  dispatcher.set_body("terminal_batch_prepare", [](CommandCall& call) -> CommandResult {
    const auto identity = identity_env(call);
    return terminal_batch::terminal_batch_prepare(
        {.identity = identity, .cancel = &call.cancel()}, call.window().label(),
        call.string("origin"), call.record<terminal_identity::Scope>("scope"),
        call.string("deviceId"), call.record<terminal_batch::Selection>("selection"));
  });
  dispatcher.set_body("terminal_batch_execute", [](CommandCall& call) -> CommandResult {
    const auto identity = identity_env(call);
    const batch_broker::ExecuteEnv env{
        .batch = batch_env(call), .prepare = prepare_env(call), .identity = identity};
    return batch_broker::terminal_batch_execute(
        env, call.state<batch_broker::Broker>(), call.state<terminal_command_broker::Broker>(),
        call.window().label(), call.string("origin"),
        call.record<terminal_identity::Scope>("scope"),
        call.record<batch_broker::Selection>("selection"));
  });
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
