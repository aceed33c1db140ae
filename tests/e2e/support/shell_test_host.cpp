// A launch of the real shell for the single-instance tests: the program's own start-up and
// GApplication hand-off under a test application id, whose deep-link receiver appends every
// URL it gets, one per line, to a file.
//
//   shell_test_host --app-id <id> --record <file> [-- url...]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "shell/application.h"

int main(int argc, char** argv) {
  core::ignore_sigpipe();
  std::string id;
  std::string record;
  std::vector<std::string> forwarded = {argv[0]};
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--app-id" && i + 1 < argc) {
      id = argv[++i];
    } else if (arg == "--record" && i + 1 < argc) {
      record = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    }
  }
  for (; i < argc; ++i) forwarded.emplace_back(argv[i]);
  if (id.empty() || record.empty()) {
    std::fprintf(stderr, "usage: shell_test_host --app-id ID --record FILE [-- url...]\n");
    return 2;
  }

  shell::ApplicationOptions options;
  options.application_id = id;
  options.persistent_web_data = false;
  options.dialogs = std::make_shared<platform::ScriptedDialogs>();
  options.url_receiver = [record](const platform::ApplicationHandle&, const std::string& url) {
    const int fd = ::open(record.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string line = url + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  };
  auto* app = new shell::Application(shell::embedded_web_app(), std::move(options));
  std::vector<char*> args;
  for (std::string& a : forwarded) args.push_back(a.data());
  args.push_back(nullptr);
  const int status = app->run(int(forwarded.size()), args.data());
  std::fflush(nullptr);
  ::_exit(status);
}
