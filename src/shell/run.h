// The program: start-up, then the event loop on the main thread until the application exits.
#pragma once

namespace orvex_ruvidir_lib {

// Assembles the application and runs it. Does not return: the process ends when the
// application exits (or, for a second launch, once it has handed its arguments to the running
// instance).
[[noreturn]] void run();

}  // namespace orvex_ruvidir_lib
