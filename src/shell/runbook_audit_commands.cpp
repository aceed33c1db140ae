// The runbook audit commands: the sync of a journal's observations, and the review, commit and
// check of its delivery record with the commit's selection record.
#include "runbook/terminal_runbook_ack_rpc.h"
#include "runbook/terminal_runbook_audit_sync.h"
#include "shell/commands.h"

namespace shell {

void install_runbook_audit(Dispatcher& dispatcher) {
  namespace rpc = terminal_runbook_broker::audit::recovery_rpc;
  using terminal_runbook_broker::HistorySelection;
  using terminal_identity::Scope;
  dispatcher.set_record_reader(
      "terminal_runbook_broker::audit::recovery_rpc::AckCommitSelection",
      record_reader<rpc::AckCommitSelection>(&rpc::AckCommitSelection::read));
  const auto env = [](CommandCall& c) {
    const platform::ApplicationHandle app = c.app();
    return rpc::RpcEnv{.client = c.state<desktop_api::DesktopApiClient>(),
                       .runtime = app.runtime(),
                       .data_folder = [app] { return app.application_data_folder(); },
                       .cancel = &c.cancel()};
  };
  dispatcher.set_body("terminal_runbook_sync_audit", [](CommandCall& c) -> CommandResult {
    const platform::ApplicationHandle app = c.app();
    const terminal_runbook_broker::audit::SyncEnv sync{
        .identity = {.client = c.state<desktop_api::DesktopApiClient>(),
                     .app_id = app.application_identifier(),
                     .runtime = app.runtime(),
                     .cancel = &c.cancel()},
        .data_folder = [app] { return app.application_data_folder(); },
        .cancel = &c.cancel()};
    return terminal_runbook_broker::audit::terminal_runbook_sync_audit(
        sync, c.state<terminal_command_broker::Broker>(), c.window().label(), c.string("origin"),
        c.record<Scope>("scope"), c.record<HistorySelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_audit_reconcile_review", [env](CommandCall& c) -> CommandResult {
    return rpc::terminal_runbook_audit_reconcile_review(env(c), c.window().label(), c.string("origin"),
                                                        c.record<Scope>("scope"),
                                                        c.record<HistorySelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_audit_reconcile_commit", [env](CommandCall& c) -> CommandResult {
    return rpc::terminal_runbook_audit_reconcile_commit(
        env(c), c.window().label(), c.string("origin"), c.record<Scope>("scope"),
        c.record<rpc::AckCommitSelection>("selection"));
  });
  dispatcher.set_body("terminal_runbook_audit_reconcile_check", [env](CommandCall& c) -> CommandResult {
    return rpc::terminal_runbook_audit_reconcile_check(env(c), c.window().label(), c.string("origin"),
                                                       c.record<Scope>("scope"),
                                                       c.record<HistorySelection>("selection"));
  });
}

}  // namespace shell
