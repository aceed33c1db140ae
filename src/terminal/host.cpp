/*
 * Keeps the registry of terminal sessions and controls how they start, are looked up and end. A
 * start opens a pseudo-terminal, spawns the child on it, hands both to a new Session and registers
 * that once its own spawn succeeds. Lookups return a session when its binding details match and
 * its account is current. The mutex guards the registry; waiting for a session to end happens
 * outside it, so other calls can proceed meanwhile.
 */
#include "terminal/host.h"

#include <algorithm>

#include "terminal/capture/capture_runtime.h"

namespace terminal::session {
namespace {

constexpr std::string_view kOwnership = "Terminal session ownership is unavailable.";

}  // namespace

Host::Host() : Host(Options{}) {}

Host::Host(Options options) : options_(std::move(options)) {
  if (!options_.pty) options_.pty = &platform::pty::native();
  if (!options_.live) options_.live = no_live_output;
  if (!options_.clock) options_.clock = system_clock();
  // The default capture factory is built from the clock, so the clock has to be settled first.
  if (!options_.capture) options_.capture = capture_runtime::capture_factory(options_.clock);
  if (!options_.start_thread) options_.start_thread = start_thread;
  registry_.limit = options_.limit;
}

Host::~Host() { close_all(); }

core::Result<std::shared_ptr<Session>> Host::start_with_config(
    Binding binding, Generation generation, std::uint16_t cols, std::uint16_t rows,
    platform::pty::Command command, std::optional<remote::ConfigLease> config_lease, bool remote) {
  // Every failure below drops the command, the binding, the counter and the lease (whose
  // file is deleted with it).
  QS_TRY(Dimensions::validate(cols, rows));
  // Held to the end of the start, so the capacity and identity checks are still true when the
  // session is registered.
  std::lock_guard lock(mutex_);

  // A session still winding down stays registered and counts towards the limit; both conditions
  // must hold before it is dropped.
  std::erase_if(registry_.sessions, [](const auto& entry) {
    return entry.second->diagnostics().state == "closed" && entry.second->threads_finished();
  });

  // Two caps apply: sessions held now, and ids this host has ever started. Closing a session
  // lowers the first but not the second, which is why the message also offers a restart.
  if (registry_.sessions.size() >= registry_.limit ||
      registry_.started.size() >= kLifetimeSessions) {
    return core::fail("Terminal session capacity reached. Close a session or restart the app.");
  }
  // The id is recorded after a successful spawn, so a start that failed before that can be retried
  // with the same id.
  if (registry_.started.contains(binding.session_id)) {
    return core::fail("Terminal identity was already started; register a new session.");
  }

  auto pair = options_.pty->open({.rows = rows, .cols = cols});
  if (!pair) return core::fail("Unable to open local PTY.");
  if (pair->master.fd() < 0) return core::fail("PTY descriptor unavailable.");
  if (!pair->master.set_nonblocking()) return core::fail("Unable to configure bounded PTY I/O.");
  auto reader = pair->master.clone();
  if (!reader) return core::fail("PTY reader unavailable.");
  auto writer = pair->master.clone();
  if (!writer) return core::fail("PTY writer unavailable.");

  auto child = options_.pty->spawn(command, pair->slave);
  if (!child) return core::fail("Unable to start local shell.");
  const auto pid = (*child)->pid();
  if (!pid || *pid == 0) return core::fail("Local shell PID unavailable.");
  { auto drop = std::move(pair->slave); }  // only the child keeps the slave open

  const std::string session_id = binding.session_id;
  auto capture = options_.capture(binding);
  auto session = std::make_shared<Session>(Session::Parts{
      .config_lease = std::move(config_lease),
      .binding = std::move(binding),
      .generation = std::move(generation),
      .cols = cols,
      .rows = rows,
      .capture = std::move(capture),
      .live = options_.live(),
      .master = std::move(pair->master),
      .pid = *pid,
      .remote = remote,
      .clock = options_.clock,
  });
  // Comes before registration, so a session that fails to spawn is never found by a lookup.
  QS_TRY(session->spawn(std::move(*reader), std::move(*writer), std::move(*child),
                        options_.start_thread));

  registry_.started.insert(session_id);
  registry_.sessions.insert_or_assign(session_id, session);
  return session;
}

core::Status Host::configure(std::uint32_t limit) {
  if (limit < 1 || limit > 50) return core::fail("Terminal session limit must be 1–50.");
  std::lock_guard lock(mutex_);
  // With 5 sessions held, a limit of 5 is accepted and 4 is refused. Closed sessions not yet
  // removed count too.
  if (registry_.sessions.size() > limit) {
    return core::fail("Close sessions before lowering the terminal limit.");
  }
  registry_.limit = limit;
  return {};
}

std::pair<std::uint32_t, std::size_t> Host::limits() {
  std::lock_guard lock(mutex_);
  return {registry_.limit, registry_.sessions.size()};
}

core::Result<std::shared_ptr<Session>> Host::get(const Binding& binding) {
  std::lock_guard lock(mutex_);
  const auto it = registry_.sessions.find(binding.session_id);
  // An unknown id, a differing binding and an account no longer current give the same error, so
  // the caller cannot tell them apart.
  if (it == registry_.sessions.end() || !(it->second->binding() == binding) ||
      !it->second->current_account()) {
    return core::fail(std::string(kOwnership));
  }
  return it->second;
}

core::Result<std::shared_ptr<Session>> Host::resolve(const SessionReference& reference,
                                                     std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  const auto it = registry_.sessions.find(reference.session_id);
  if (it == registry_.sessions.end()) return core::fail(std::string(kOwnership));
  const Binding& b = it->second->binding();
  if (b.origin != reference.origin || b.tenant_id != reference.scope.tenant_id ||
      b.workspace_id != reference.scope.workspace_id || b.device_id != reference.device_id ||
      b.generation != generation || !it->second->current_account()) {
    return core::fail(std::string(kOwnership));
  }
  return it->second;
}

core::Status Host::close(const Binding& binding, std::string_view attachment_id) {
  auto session = QS_TRY(get(binding));
  QS_TRY(session->begin_close(attachment_id));
  // Waits without the mutex. If this or begin_close fails, the session stays registered.
  QS_TRY(session->join());
  std::lock_guard lock(mutex_);
  const auto it = registry_.sessions.find(binding.session_id);
  // The lock was free during the wait, so another close may already have removed the entry; the
  // pointer check keeps this one from erasing a different session.
  if (it != registry_.sessions.end() && it->second == session) registry_.sessions.erase(it);
  return {};
}

void Host::close_all() {
  std::vector<std::shared_ptr<Session>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, session] : registry_.sessions) taken.push_back(std::move(session));
    // The pointers were moved out, so the emptied entries must go before another call can
    // dereference them.
    registry_.sessions.clear();
  }
  // Every session is told first, so they all wind down together; then each is waited for.
  for (const auto& session : taken) session->stop();
  for (const auto& session : taken) (void)session->join();
}

std::vector<std::pair<std::string, Diagnostics>> Host::scoped_diagnostics(
    std::string_view origin, std::string_view tenant_id, std::string_view workspace_id,
    std::uint64_t generation) {
  std::vector<std::pair<std::string, Diagnostics>> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : registry_.sessions) {
    const Binding& b = session->binding();
    if (b.origin == origin && b.tenant_id == tenant_id && b.workspace_id == workspace_id &&
        b.generation == generation && session->current_account()) {
      out.emplace_back(id, session->diagnostics());
    }
  }
  // Orders the result by session id, whatever order the registry iterates in.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void Host::invalidate_live_selections() {
  std::lock_guard lock(mutex_);
  for (const auto& [id, session] : registry_.sessions) session->invalidate_live();
}

}  // namespace terminal::session
