// The finished runbook step the proof target reads under: the test fixture's grant, its six
// journal events and the process outcome signed by the fixture's device key, built once.
#pragma once

#include <string>

#include "commands/terminal_command_journal.h"
#include "runbook/process_fixture.h"

namespace fuzz::runbook_world {

inline const runbook_fixture::ProcessRun& run() {
  static const runbook_fixture::ProcessRun built = [] {
    runbook_fixture::ProcessRun r;
    r.build(runbook_fixture::grant_for(runbook_fixture::source().to_json(),
                                       "c0000000-0000-4000-8000-000000000001"));
    return r;
  }();
  return built;
}

// The step journal as its file holds it (canonical text of the state the events describe).
inline std::string journal_text() {
  auto state = terminal_command_journal::runbook_observation_state(run().events);
  return state ? terminal_command_journal::canonical_state(*state).value_or("") : "";
}

}  // namespace fuzz::runbook_world
