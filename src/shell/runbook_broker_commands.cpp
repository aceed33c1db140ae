// The runbook execution commands: execute, cancel and history over the application's command broker,
// the process-proof reconciliation pair, and the selection records they and the runbook audit
// commands read.
#include "commands/terminal_command_broker.h"
#include "desktop/desktop_api.h"
#include "runbook/terminal_runbook_broker.h"
#include "runbook/terminal_runbook_reconciliation.h"
#include "shell/commands.h"

namespace shell {

void install_runbook_broker(Dispatcher& dispatcher) {
  namespace rb = terminal_runbook_broker;
  dispatcher.set_record_reader("terminal_runbook_broker::Selection",
                               record_reader<rb::Selection>(&rb::Selection::read));
  dispatcher.set_record_reader("terminal_runbook_broker::HistorySelection",
                               record_reader<rb::HistorySelection>(&rb::HistorySelection::read));
  namespace rc = terminal_runbook_broker::reconciliation;
  dispatcher.set_record_reader("terminal_runbook_broker::reconciliation::CommitSelection",
                               record_reader<rc::CommitSelection>(&rc::CommitSelection::read));
  const auto reconcile_env = [](CommandCall& c) {
    const platform::ApplicationHandle app = c.app();
    return rc::ReconcileEnv{.client = c.state<desktop_api::DesktopApiClient>(),
                            .runtime = app.runtime(),
                            .data_folder = [app] { return app.application_data_folder(); },
                            .cancel = &c.cancel()};
  };
  dispatcher.set_body("terminal_runbook_process_reconcile_review",
                      [reconcile_env](CommandCall& c) -> CommandResult {
    return rc::terminal_runbook_process_reconcile_review(
        reconcile_env(c), c.window().label(), c.string("origin"),
        c.record<terminal_identity::Scope>("scope"), c.record<rb::HistorySelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_process_reconcile_commit",
                      [reconcile_env](CommandCall& c) -> CommandResult {
    return rc::terminal_runbook_process_reconcile_commit(
        reconcile_env(c), c.window().label(), c.string("origin"),
        c.record<terminal_identity::Scope>("scope"), c.record<rc::CommitSelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_execute", [](CommandCall& call) -> CommandResult {
    const rb::ExecuteEnv env{
        .command = prepare_env(call),
        .source = {.identity = {.client = call.state<desktop_api::DesktopApiClient>(),
                                .app_id = call.app().application_identifier(),
                                .runtime = call.app().runtime(),
                                .cancel = &call.cancel()},
                   .cancel = &call.cancel()}};
    return rb::terminal_runbook_execute(env, call.state<terminal_command_broker::Broker>(),
                                        call.window().label(), call.string("origin"),
                                        call.record<terminal_identity::Scope>("scope"),
                                        call.record<rb::Selection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_history", [](CommandCall& call) -> CommandResult {
    auto data = call.app().application_data_folder();
    return rb::terminal_runbook_history(
        call.state<desktop_api::DesktopApiClient>(), &call.cancel(), call.app().runtime(),
        data ? data->string() : std::string(), call.window().label(), call.string("origin"),
        call.record<terminal_identity::Scope>("scope"), call.record<rb::HistorySelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_cancel", [](CommandCall& call) -> CommandResult {
    return rb::terminal_runbook_cancel(
        call.state<desktop_api::DesktopApiClient>(), &call.cancel(),
        call.state<terminal_command_broker::Broker>(), call.window().label(),
        call.string("origin"), call.record<terminal_identity::Scope>("scope"),
        call.string("operationId"));
  });
}

}  // namespace shell
