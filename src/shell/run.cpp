#include "shell/run.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "shell/application.h"

namespace orvex_ruvidir_lib {
namespace {

// The process's own arguments, as the kernel holds them: the entry point hands over nothing,
// and the single-instance hand-off needs them (the opened URLs among them).
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(std::move(current));
  if (args.empty()) args.emplace_back("quillspan");
  return args;
}

}  // namespace

void run() {
  core::ignore_sigpipe();
  std::vector<std::string> args = command_line();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  static shell::Application* application = nullptr;
  application = new shell::Application(shell::embedded_web_app());
  const int status = application->run(int(args.size()), argv.data());
  // Only a launch that handed its arguments to the running instance gets here.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace orvex_ruvidir_lib
