// The one owner of every terminal session of the process. The terminal commands start
// sessions through it, find them again for every later operation, list them per workspace
// and close them; the application closes them all at exit.
//
//   terminal::session::Host host;   // limit 16
//   auto session = QS_TRY(host.start_with_config(binding, generation, 80, 24, command,
//                                                std::nullopt, false));
//   ...
//   QS_TRY(host.close(binding, attachment_id));
//
// A process starts at most 1,024 sessions in its lifetime, and a registered session id can
// be started once. The host never checks authority itself: the binding it is given has been
// verified by its caller. No operation waits for a session's threads while holding the
// registry lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/result.h"
#include "platform/pty.h"
#include "terminal/capture/capture_hook.h"
#include "terminal/config_lease.h"
#include "terminal/live_hook.h"
#include "terminal/records.h"
#include "terminal/session.h"

namespace terminal::session {

inline constexpr std::uint32_t kDefaultLimit = 16;
inline constexpr std::size_t kLifetimeSessions = 1'024;

// How the terminal commands name a session: the service origin, the workspace scope, the
// device and the registered session.
struct SessionReference {
  struct Scope {
    std::string tenant_id;
    std::string workspace_id;
  };
  std::string origin;
  Scope scope;
  std::string device_id;
  std::string session_id;
};

class Host {
 public:
  // The seams a host is built with. Empty members take the production defaults.
  struct Options {
    std::uint32_t limit = kDefaultLimit;
    platform::pty::System* pty = nullptr;  // the native pseudo-terminal system
    CaptureFactory capture;                // the encrypted recorder
    LiveFactory live;                      // a live buffer that retains nothing
    std::shared_ptr<core::Clock> clock;    // the system clock
    ThreadStarter start_thread;            // named std::threads
  };

  Host();
  explicit Host(Options options);
  ~Host();  // close_all
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  [[nodiscard]] core::Result<std::shared_ptr<Session>> start_with_config(
      Binding binding, Generation generation, std::uint16_t cols, std::uint16_t rows,
      platform::pty::Command command, std::optional<remote::ConfigLease> config_lease, bool remote);
  [[nodiscard]] core::Status configure(std::uint32_t limit);
  // (limit, number of sessions held, closed ones not yet purged included)
  std::pair<std::uint32_t, std::size_t> limits();
  [[nodiscard]] core::Result<std::shared_ptr<Session>> get(const Binding& binding);
  [[nodiscard]] core::Result<std::shared_ptr<Session>> resolve(const SessionReference& reference,
                                                               std::uint64_t generation);
  [[nodiscard]] core::Status close(const Binding& binding, std::string_view attachment_id);
  void close_all();
  // (session id, diagnostics) of the workspace's current sessions, sorted by id.
  std::vector<std::pair<std::string, Diagnostics>> scoped_diagnostics(std::string_view origin,
                                                                      std::string_view tenant_id,
                                                                      std::string_view workspace_id,
                                                                      std::uint64_t generation);
  void invalidate_live_selections();

 private:
  struct Registry {
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;
    std::unordered_set<std::string> started;
    std::uint32_t limit = kDefaultLimit;
  };

  Options options_;
  std::mutex mutex_;
  Registry registry_;
};

}  // namespace terminal::session
