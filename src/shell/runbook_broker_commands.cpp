// The runbook execution commands: execute, cancel and history over the application's command
// broker, and the selection records they and the runbook audit commands read.
#include "runbook/terminal_runbook_broker.h"
#include "shell/commands.h"

namespace shell {

void install_runbook_broker(Dispatcher& dispatcher) {
  namespace rb = terminal_runbook_broker;
  dispatcher.set_record_reader("terminal_runbook_broker::Selection",
                               record_reader<rb::Selection>(&rb::Selection::read));
  dispatcher.set_record_reader("terminal_runbook_broker::HistorySelection",
                               record_reader<rb::HistorySelection>(&rb::HistorySelection::read));
}

}  // namespace shell
