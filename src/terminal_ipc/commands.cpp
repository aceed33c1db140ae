/*
 * Checks who is asking, then works on the session host. A command passes through the window check
 * first, then through validation or an authority request, and then reaches a session. Store reads,
 * session starts and control actions run as jobs on the blocking pool and are joined before the
 * command returns, which lets those jobs borrow the services by reference. The account generation
 * ties the steps together: a binding carries the number it was granted under, and the live counter
 * shows whether the account has changed since.
 */
#include "terminal_ipc/commands.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "core/utf8.h"
#include "terminal_ipc/output.h"

namespace terminal::ipc {
namespace {

// An allow-list: a variable missing here does not reach the child, not even SHELL, which is read
// for the program path. Keep the array size equal to the number of names, because a larger size
// would leave empty names at the end to be looked up.
constexpr std::array<std::string_view, 13> kShellEnvironment = {
    "PATH",       "HOME",   "USER",        "LOGNAME", "LANG", "LC_ALL", "TMPDIR",
    "SystemRoot", "WINDIR", "USERPROFILE", "COMSPEC", "TEMP", "TMP"};

// Compares names exactly, including case, and the first match wins. Null means unset, which
// differs from set but empty. The pointer refers into the environment, so it must not outlive it.
const std::string* lookup(const remote::Environment& environment, std::string_view name) {
  for (const auto& [key, value] : environment) {
    if (key == name) return &value;
  }
  return nullptr;
}

core::Status main_window(std::string_view label) {
  if (label != "main") return core::fail(std::string(kRequiresMainWindow));
  return {};
}

// The child command, its lease and the remote flag, as the start worker receives them.
struct Launch {
  platform::pty::Command command;
  // Empty for a local shell. For a saved connection it travels with the command until the host
  // takes both.
  std::optional<remote::ConfigLease> lease;
  bool remote = false;
};

// Reads the saved profile on a worker, asks for authority a second time, and builds the command
// after that. The caller passes in the authority it already holds as the baseline for the
// comparison.
core::Result<Launch> remote_launch(const Services& services, const SessionReference& reference,
                                   const Authority& first, const std::string& remote_id) {
  core::Runtime& runtime = services.authority.identity.runtime;
  auto lookup_job = runtime.spawn_blocking(
      [&services, binding = first.binding, remote_id]() -> core::Result<remote::Profile> {
        // Calling an empty std::function would throw, so a program without saved connections gets
        // a readable error here.
        if (!services.saved_connection)
          return core::fail("Saved connection unavailable. Configure it first.");
        return services.saved_connection(binding, remote_id);
      },
      std::string(kConnectionWorkerFailed));
  remote::Profile profile = QS_TRY(lookup_job.join());

  // The account or the role may have changed while the store was read.
  const Authority second = QS_TRY(authority_mode(services.authority, reference, KeyMode::local));
  // Losing write permission counts as a change too, even when the binding is still equal. Without
  // this the command could be built for a binding that no longer holds.
  if (!(second.binding == first.binding) || !second.writable)
    return core::fail(std::string(kChangedDuringSetup));

  QS_CHECK(services.connection_command != nullptr,
           "saved connections need the command that builds them");
  remote::Connection connection = QS_TRY(services.connection_command(profile));
  return Launch{.command = std::move(connection.command),
                .lease = std::move(connection.lease),
                .remote = true};
}

}  // namespace

// ---- Local shell ------------------------------------------------------------------------

core::Result<platform::pty::Command> shell(const remote::Environment& environment) {
  std::string program = "/bin/sh";
  // Invalid UTF-8 counts as unset and keeps /bin/sh, but an empty or relative value replaces it
  // and is refused below. SHELL=zsh, for example, fails because its first character is z, not a
  // slash.
  if (const std::string* value = lookup(environment, "SHELL");
      value != nullptr && core::utf8::is_valid(*value)) {
    program = *value;
  }
  // The empty test must come first, since front() on an empty string is undefined.
  if (program.empty() || program.front() != '/') return core::fail(std::string(kAbsoluteShell));
  platform::pty::Command command{.program = std::move(program), .args = {}, .env = {}, .cwd = {}};
  for (std::string_view name : kShellEnvironment) {
    // A variable that is set but empty is still passed on, as an empty value.
    if (const std::string* value = lookup(environment, name))
      command.env.emplace_back(std::string(name), *value);
  }
  // TERM is not in the list above, so this entry cannot duplicate an inherited one.
  command.env.emplace_back("TERM", "xterm-256color");
  if (const std::string* home = lookup(environment, "HOME")) command.cwd = *home;
  return command;
}

core::Result<platform::pty::Command> shell() { return shell(remote::process_environment()); }

// ---- terminal_start ---------------------------------------------------------------------

core::Result<Json> terminal_start(const Services& services, std::string_view window_label,
                                  const SessionReference& reference, Dimensions size,
                                  const std::optional<std::string>& remote_id) {
  // The cheap local checks come first, so a wrong window or a bad size costs no service request.
  QS_TRY(main_window(window_label));
  // Before any service call.
  QS_TRY(Dimensions::validate(size.cols, size.rows));
  const Authority authority = QS_TRY(authority_mode(services.authority, reference, KeyMode::local));
  if (!authority.writable) return core::fail(std::string(kReadOnlyCreation));
  // This is the live counter, not a copy of its value, so the worker can notice an account change
  // that happens after authority was granted.
  session::Generation generation = services.authority.identity.client.generation_handle();

  Launch launch;
  // Presence decides, not content: an empty string is still an id and takes the saved connection
  // path. A local launch keeps an empty lease and the remote flag false.
  if (!remote_id) {
    launch.command = QS_TRY(shell());
  } else {
    launch = QS_TRY(remote_launch(services, reference, authority, *remote_id));
  }

  core::Runtime& runtime = services.authority.identity.runtime;
  // The lambda is mutable because the command and the lease are moved out of its captured launch.
  auto start_job = runtime.spawn_blocking(
      [&host = services.host, binding = authority.binding, generation, size,
       launch = std::move(launch)]() mutable -> core::Result<Json> {
        // Time passes between the grant and this point, above all when a profile was read. If the
        // binding was granted under generation 4 and the counter now reads 5, the job ends before
        // any child is started.
        if (generation->load(std::memory_order_acquire) != binding.generation) {
          // Dropping the lease removes a generated connection configuration.
          launch.lease.reset();
          return core::fail(std::string(kChangedBeforeConnection));
        }
        auto session = QS_TRY(host.start_with_config(binding, generation, size.cols, size.rows,
                                                     std::move(launch.command),
                                                     std::move(launch.lease), launch.remote));
        Json out = Json::object();
        out["binding"] = session->binding().to_json();
        out["pid"] = session->pid();
        out["diagnostics"] = session->diagnostics().to_json();
        return out;
      },
      std::string(kStartWorkerFailed));
  return start_job.join();
}

// ---- terminal_attach --------------------------------------------------------------------

core::Result<Json> terminal_attach(const Services& services, std::string_view window_label,
                                   const SessionReference& reference, bool read_only,
                                   platform::ChannelRef output) {
  QS_TRY(main_window(window_label));
  const Authority authority = QS_TRY(authority_mode(services.authority, reference, KeyMode::local));
  // The lookup uses the binding that the authority check returned, not the caller's own reference.
  auto session = QS_TRY(services.host.get(authority.binding));
  // A role that may not write never gets a writable attachment, whatever was asked.
  const bool effective = read_only || !authority.writable;
  const Attachment attachment = QS_TRY(session->attach(effective, sink(std::move(output))));
  return attachment.to_json();
}

// ---- terminal_control -------------------------------------------------------------------

core::Result<Json> terminal_control(const Services& services, std::string_view window_label,
                                    const SessionReference& reference,
                                    std::string_view attachment_id, const Control& control) {
  QS_TRY(main_window(window_label));
  // No authority request vouches for the reference in this command, so its form is checked before
  // the host is asked to match it.
  QS_TRY(reference.validate());
  // Loaded before the job is queued, so the host is asked about the generation current at the time
  // of the call, not when a worker becomes free.
  const std::uint64_t generation =
      services.authority.identity.client.generation_handle()->load(std::memory_order_acquire);

  core::Runtime& runtime = services.authority.identity.runtime;
  auto job = runtime.spawn_blocking(
      [&host = services.host, target = reference.host_reference(), generation,
       id = std::string(attachment_id), control]() -> core::Result<Json> {
        auto session = QS_TRY(host.resolve(target, generation));
        Json out = Json::object();
        // Called after the action, so the answer shows the state it left behind. A failed action
        // returns earlier and carries no diagnostics.
        const auto diagnostics = [&]() -> core::Result<Json> {
          out["diagnostics"] = session->diagnostics().to_json();
          return out;
        };
        // The last branch takes whatever action is not named before it, which today means
        // inspection. A newly added action would still compile and be answered as an inspection
        // until it gets its own branch.
        return std::visit(
            [&](const auto& action) -> core::Result<Json> {
              using A = std::decay_t<decltype(action)>;
              if constexpr (std::is_same_v<A, Control::Write>) {
                QS_TRY(session->write(id, action.bytes));
              } else if constexpr (std::is_same_v<A, Control::Resize>) {
                QS_TRY(session->resize(id, action.size.cols, action.size.rows));
              } else if constexpr (std::is_same_v<A, Control::Ack>) {
                QS_TRY(session->ack(id, action.sequence, action.end_offset));
              } else if constexpr (std::is_same_v<A, Control::Detach>) {
                QS_TRY(session->detach(id));
              } else if constexpr (std::is_same_v<A, Control::Close>) {
                // Closing goes through the host rather than the session, and passes the attachment
                // id along with the session's binding.
                QS_TRY(host.close(session->binding(), id));
              } else {
                // Inspection does not use the attachment id.
                out["binding"] = session->binding().to_json();
                out["pid"] = session->pid();
                out["snapshot"] = session->snapshot().to_json();
              }
              return diagnostics();
            },
            control.action);
      },
      std::string(kControlWorkerFailed));
  return job.join();
}

// ---- terminal_host ----------------------------------------------------------------------

core::Result<Json> terminal_host(const Services& services, std::string_view window_label,
                                 std::string_view origin, const terminal_identity::Scope& scope,
                                 std::optional<std::uint64_t> limit) {
  QS_TRY(main_window(window_label));
  const std::string path = QS_TRY(scope.path());
  desktop_api::DesktopApiClient& client = services.authority.identity.client;
  const Json answer =
      QS_TRY(client.terminal_json(origin, path, std::nullopt, services.authority.identity.cancel));

  // Returns a string member of the answer's workspace object, or null when the object or member is
  // missing or has another type. The pointers refer into the answer and are valid as long as it
  // is.
  const auto text = [&](std::string_view key) -> const std::string* {
    if (!answer.is_object()) return nullptr;
    const auto workspace = answer.find("workspace");
    if (workspace == answer.end() || !workspace->is_object()) return nullptr;
    const auto it = workspace->find(std::string(key));
    if (it == workspace->end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* tenant = text("tenant_id");
  const std::string* workspace = text("workspace_id");
  // The answer must name the very tenant and workspace that were asked for; a missing id counts as
  // a mismatch.
  if (tenant == nullptr || *tenant != scope.tenant_id || workspace == nullptr ||
      *workspace != scope.workspace_id)
    return core::fail(std::string(kWorkspaceUnavailable));

  // The role matters just for changing the limit. A plain report skips this block.
  if (limit) {
    const std::string* role = text("role");
    if (role == nullptr || (*role != "owner" && *role != "requester"))
      return core::fail(std::string(kWorkspaceReadOnly));
    // A value beyond 32 bits is out of range like any other above 50.
    const auto narrowed = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*limit, std::numeric_limits<std::uint32_t>::max()));
    // Clamping before the cast matters: 4294967301 would otherwise wrap to 5 and pass as a small
    // limit. Any refusal by the host ends the command before a report is built.
    QS_TRY(services.host.configure(narrowed));
  }

  // Read after the change above, so a new limit shows in the same answer. The count is asked for
  // without a scope, so it need not equal the length of the list below.
  const auto [max_sessions, session_count] = services.host.limits();
  const std::uint64_t generation = client.generation_handle()->load(std::memory_order_acquire);
  Json sessions = Json::array();
  for (auto& [session_id, diagnostics] :
       services.host.scoped_diagnostics(origin, scope.tenant_id, scope.workspace_id, generation)) {
    Json entry = Json::object();
    entry["session_id"] = session_id;
    entry["diagnostics"] = diagnostics.to_json();
    sessions.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["max_sessions"] = max_sessions;
  out["session_count"] = session_count;
  out["sessions"] = std::move(sessions);
  return out;
}

}  // namespace terminal::ipc
