// The cloneable handle of the running application. Command bodies receive it from the
// dispatcher; blocking-pool workers and dialog tasks receive copies. Through it a worker
// reaches the application identifier, the application-data folder, the native dialogs, the
// browser opener, the shared state objects, the async runtime and the exit request.
//
//   auto folder = QS_TRY(app.application_data_folder());
//   auto& host = app.state<terminal::session::Host>();
//   app.spawn_blocking([app] { ... app.dialogs().message(...) ... });
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/state_registry.h"

namespace platform {

// What the handle gives access to. The shell fills it at start-up; tests fill it with doubles.
struct ApplicationServices {
  std::string identifier;
  std::function<core::Result<std::filesystem::path>()> data_folder;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<Opener> opener;
  StateRegistry state;
  // Asks the application to exit with a status code (the request can be prevented). Any thread.
  std::function<void(int)> request_exit;
  // The shared async runtime (created on first use).
  std::function<core::Runtime&()> runtime;
  // Runs work on the worker pool (short, non-blocking work such as command tasks).
  std::function<void(std::function<void()>)> spawn;
  // Runs work on the growing blocking pool (dialogs, waits, file and keychain calls).
  std::function<void(std::function<void()>)> spawn_blocking;
  // Runs work that may wait on the network on the network pool (see core/runtime.h); the flag is
  // raised when the work is abandoned or the runtime shuts down. Unset: the blocking pool.
  std::function<void(std::function<void(const core::CancelFlag&)>)> spawn_network;
};

class ApplicationHandle {
 public:
  ApplicationHandle() = default;
  explicit ApplicationHandle(std::shared_ptr<ApplicationServices> services)
      : services_(std::move(services)) {}

  // The bundle identifier of the application configuration.
  const std::string& application_identifier() const { return get().identifier; }
  // The per-user application-data folder, created if missing.
  core::Result<std::filesystem::path> application_data_folder() const {
    if (!get().data_folder) return core::fail("The application data folder is unavailable.");
    return get().data_folder();
  }
  Dialogs& dialogs() const { return *get().dialogs; }
  const Opener& opener() const { return *get().opener; }
  StateRegistry& shared_state() const { return get().state; }
  template <class T>
  T& state() const {
    return get().state.get<T>();
  }
  void exit(int code) const { get().request_exit(code); }
  core::Runtime& runtime() const { return get().runtime(); }
  void spawn(std::function<void()> work) const { get().spawn(std::move(work)); }
  void spawn_blocking(std::function<void()> work) const { get().spawn_blocking(std::move(work)); }
  void spawn_network(std::function<void(const core::CancelFlag&)> work) const {
    if (get().spawn_network) return get().spawn_network(std::move(work));
    get().spawn_blocking([work = std::move(work)] { work(core::CancelFlag()); });
  }

  bool valid() const { return services_ != nullptr; }

 private:
  ApplicationServices& get() const {
    QS_CHECK(services_ != nullptr, "the application handle is empty");
    return *services_;
  }

  std::shared_ptr<ApplicationServices> services_;
};

}  // namespace platform
