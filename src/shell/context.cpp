#include "shell/context.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "shell/commands.h"

namespace shell {
namespace {

struct StartupJob {
  AssetTable assets;
  const ContextBuilder* build = nullptr;
  std::optional<GeneratedContext> result;
};

void* run_startup_job(void* data) {
  auto* job = static_cast<StartupJob*>(data);
  try {
    if (auto built = (*job->build)(job->assets)) job->result = std::move(*built);
  } catch (...) {
    // Reported below like any other failed construction.
  }
  return nullptr;
}

}  // namespace

core::Result<GeneratedContext> make_generated_context(AssetTable assets) {
  GeneratedContext context;
  context.config = QS_TRY(make_app_config());
  const std::vector<std::string_view> names = command_names();
  context.authority = QS_TRY(permissions::build_authority(names));
  context.default_window_icon = default_window_icon();
  context.assets = assets;
  return context;
}

GeneratedContext build_context_on_startup_thread(AssetTable assets, const ContextBuilder& build) {
  StartupJob job{assets, &build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kStartupStackSize);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, run_startup_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "%s\n", kContextFailed);
    std::fflush(stderr);
    ::_exit(101);
  }
  return std::move(*job.result);
}

void fatal(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", int(message.size()), message.data(), int(detail.size()),
               detail.data());
  std::fflush(stderr);
  ::_exit(101);
}

}  // namespace shell
