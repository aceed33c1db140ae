// The terminal session commands of the web application: `terminal_start` opens a local shell
// or a saved remote connection in a pseudo-terminal session, `terminal_attach` makes the caller
// the session's renderer on a binary output channel, `terminal_control` carries its input,
// acknowledgements, resizes, detach, close and inspection, and `terminal_host` reports and
// bounds the session host.
//
//   terminal::ipc::Services services{.authority = {.identity = env, .authorities = remembered},
//                                    .host = host};
//   auto started = QS_TRY(terminal::ipc::terminal_start(services, "main", reference, {80, 24},
//                                                       std::nullopt));
//   auto attachment = QS_TRY(terminal::ipc::terminal_attach(services, "main", reference,
//                                                            false, channel));
//   const std::string id = attachment["id"];
//   QS_TRY(terminal::ipc::terminal_control(services, "main", reference, id,
//                                          {terminal::ipc::Control::Write{{'l', 's', '\r'}}}));
//
// Start and attach ask the hosted service (`authority_mode`, local key mode); control asks it
// nothing and relies on the host's ownership match under the current account generation. The
// bodies block (service requests, the blocking pool): call them from a command's task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "platform/channel.h"
#include "platform/pty.h"
#include "terminal/host.h"
#include "terminal/records.h"
#include "terminal/remote.h"
#include "terminal_ipc/arguments.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc {

inline constexpr std::string_view kReadOnlyCreation =
    "Workspace is read-only for local terminal creation.";
inline constexpr std::string_view kAbsoluteShell = "Local shell must use an absolute path.";
inline constexpr std::string_view kConnectionWorkerFailed = "Connection store worker failed.";
inline constexpr std::string_view kChangedDuringSetup =
    "Terminal account or workspace changed during connection setup.";
inline constexpr std::string_view kChangedBeforeConnection =
    "Terminal account changed before connection.";
inline constexpr std::string_view kStartWorkerFailed = "Terminal start worker failed.";
inline constexpr std::string_view kControlWorkerFailed = "Terminal control worker failed.";
inline constexpr std::string_view kWorkspaceUnavailable = "Terminal workspace is unavailable.";
inline constexpr std::string_view kWorkspaceReadOnly = "Workspace is read-only.";

// What the session commands use besides their arguments.
struct Services {
  AuthorityContext authority;  // the service client, device keys, runtime, remembered bindings
  terminal::session::Host& host;
  // The saved remote connection `id` of the binding's workspace (blocking; the credential
  // store). Empty: no saved connections in this program ("Saved connection unavailable.
  // Configure it first.").
  std::function<core::Result<remote::Profile>(const Binding&, std::string_view id)>
      saved_connection;
  // The child command and configuration lease of a saved connection; required when
  // `saved_connection` is given.
  std::function<core::Result<remote::Connection>(const remote::Profile&)> connection_command;
};

// The local shell: SHELL (when set and valid UTF-8, else "/bin/sh") with no arguments, an
// environment of only PATH, HOME, USER, LOGNAME, LANG, LC_ALL, TMPDIR, SystemRoot, WINDIR,
// USERPROFILE, COMSPEC, TEMP and TMP (each when set) and TERM=xterm-256color, started in HOME
// when HOME is set. A relative or empty SHELL: "Local shell must use an absolute path.".
[[nodiscard]] core::Result<platform::pty::Command> shell(const remote::Environment& environment);
// The same from this process's environment.
[[nodiscard]] core::Result<platform::pty::Command> shell();

// {"binding", "pid", "diagnostics"} of the new session.
[[nodiscard]] core::Result<Json> terminal_start(const Services& services,
                                                std::string_view window_label,
                                                const SessionReference& reference, Dimensions size,
                                                const std::optional<std::string>& remote_id);

// The new `Attachment`; its messages go to `output` (see output.h). A workspace role that may
// not write always gets a read-only attachment.
[[nodiscard]] core::Result<Json> terminal_attach(const Services& services,
                                                 std::string_view window_label,
                                                 const SessionReference& reference, bool read_only,
                                                 platform::ChannelRef output);

// {"diagnostics"} after the action, or for inspect {"binding", "pid", "snapshot",
// "diagnostics"}.
[[nodiscard]] core::Result<Json> terminal_control(const Services& services,
                                                  std::string_view window_label,
                                                  const SessionReference& reference,
                                                  std::string_view attachment_id,
                                                  const Control& control);

// {"max_sessions", "session_count", "sessions": [{"session_id", "diagnostics"}, ...]} for the
// workspace's sessions under the current account; `limit` first changes the host's limit
// (owner and requester roles only).
[[nodiscard]] core::Result<Json> terminal_host(const Services& services,
                                               std::string_view window_label,
                                               std::string_view origin,
                                               const terminal_identity::Scope& scope,
                                               std::optional<std::uint64_t> limit);

}  // namespace terminal::ipc
