// An application that owns a local model runtime and nothing else, for the tests of what a crash
// leaves behind: it starts the owned runtime the way the application does (the same start, with
// the pins it is given), writes "ready" on its output and waits to be killed.
//
//   quillspan_runtime_owner RUNTIME_FOLDER EXECUTABLE EXECUTABLE_DIGEST MANIFEST_DIGEST HOST
//
// It exits with status 1 and the start's sentence on standard error when the start fails.
#include <unistd.h>

#include <cstdio>

#include "provider/local_runtime/local_runtime.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const terminal_provider::local_runtime::platform::Pins pins{.executable = argv[2],
                                                              .executable_digest = argv[3],
                                                              .manifest_digest = argv[4],
                                                              .registry_host = argv[5]};
  auto runtime = terminal_provider::local_runtime::LocalRuntime::start_explicit(argv[1], pins);
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
