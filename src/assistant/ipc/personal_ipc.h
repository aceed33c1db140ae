// The personal AI assistant of one app-owned local terminal, as the `terminal_context` action
// `personal_ai` {attachment_id, action}: select the terminal, read, save, restore or remove a
// provider connection, test it (discover), capture the terminal's recent output as an exact
// prompt (preview), send that prompt once (send) and ask whether new output arrived since the
// capture (freshness).
//
//   auto action = QS_TRY(personal_ipc::PersonalAction::read(json));   // before any work
//   auto env = QS_TRY(personal_ipc::Env::from(app, authority));
//   auto answer = personal_ipc::run(env, reference, attachment_id, action);
//
// Results are guarded by generations, not by locks held across waits: every action but select,
// status and cancel takes a lease of the selected terminal, and a result is handed out only
// while `current` still accepts that lease. Keychain work, HTTP exchanges and client runs wait
// on the blocking pool; the action's own thread only joins them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "assistant/owners/personal_owner.h"
#include "core/json.h"
#include "core/result.h"
#include "core/secret.h"
#include "personal_ai/config.h"
#include "personal_ai/connections.h"
#include "personal_ai/dispatch.h"
#include "platform/application_handle.h"
#include "terminal/host.h"
#include "terminal_ipc/authority.h"

namespace terminal::ipc::personal_ipc {

using personal_ai::config::Configuration;
using personal_ai::config::Provider;
using personal_owner::Lease;

inline constexpr std::string_view kStorageUnavailable = "AI storage unavailable.";
inline constexpr std::string_view kAccountChanged = "Account or terminal changed.";
inline constexpr std::string_view kWorkerFailed = "Connection worker failed.";
inline constexpr std::string_view kTestNotCurrent = "Connection test is no longer current.";
inline constexpr std::string_view kModelFirst = "Choose and save an exact model first.";
inline constexpr std::string_view kChangedDuringCapture = "Terminal changed during capture.";
inline constexpr std::string_view kTerminalChanged = "Terminal changed.";
inline constexpr std::string_view kResultNotCurrent = "Analysis result is no longer current.";
inline constexpr std::string_view kOwnerUnavailable = "Personal AI owner unavailable.";

struct PersonalAction {
  struct Select {};
  struct Status {
    Provider provider;
  };
  struct Cancel {};
  struct Save {
    Configuration configuration;
    std::optional<core::SecretBytes> secret;  // absent or null: keep the stored one
    bool forget = false;
  };
  struct Restore {
    Configuration configuration;
  };
  struct Remove {
    Provider provider;
  };
  struct Discover {
    Provider provider;
  };
  struct Preview {
    Provider provider;
    std::string question;
  };
  struct Send {
    std::string request_id;
  };
  struct Freshness {
    std::string request_id;
  };
  using Variant = std::variant<Select, Status, Cancel, Save, Restore, Remove, Discover, Preview,
                               Send, Freshness>;
  static constexpr std::array<std::string_view, 10> kKinds = {
      "select", "status",   "cancel", "save", "restore",
      "remove", "discover", "preview", "send", "freshness"};

  Variant action;
  std::string_view kind() const { return kKinds[action.index()]; }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&action);
  }

  // The object form {"kind", fields...} or the positional form [kind, fields...]; an unknown,
  // missing or repeated field refuses the whole action with the record reader's wording.
  [[nodiscard]] static core::Result<PersonalAction> read(const core::json::Value& value);
};

// What the actions use: the application (identifier, data folder, runtime), the service
// client (account generation) with its remembered authorities, the session host, the owner and
// its connection store, and where providers and clients are reached.
struct Env {
  platform::ApplicationHandle app;
  desktop_api::DesktopApiClient* client = nullptr;
  LocalAuthorities* authorities = nullptr;
  session::Host* host = nullptr;
  std::shared_ptr<personal_owner::PersonalOwner> owner;
  personal_ai::connections::Connections* connections = nullptr;
  personal_ai::Backends backends;

  // From the application's shared state; a registered `personal_ai::Backends` replaces the
  // default backends (tests). "Personal AI owner unavailable." when a piece is missing.
  [[nodiscard]] static core::Result<Env> from(const platform::ApplicationHandle& app,
                                              const AuthorityContext& authority);
  core::Clock& clock() const {
    return backends.clock ? *backends.clock : core::system_clock();
  }
};

// The checked terminal: reference, remembered authority, running session, local attachment.
[[nodiscard]] core::Result<Binding> owner(const Env& env, const SessionReference& reference,
                                          std::string_view attachment_id);
// The connection scope of the terminal's owner at its service origin.
[[nodiscard]] core::Result<personal_ai::connections::Scope> scope(const Env& env,
                                                                  const Binding& binding);
// True while work started under `lease` may still deliver: same account, the owner's current
// lease, and the terminal's attachment still the local one.
[[nodiscard]] bool current(const Env& env, const Lease& lease);

[[nodiscard]] core::Result<core::json::Value> run(const Env& env,
                                                  const SessionReference& reference,
                                                  std::string_view attachment_id,
                                                  const PersonalAction& action);

}  // namespace terminal::ipc::personal_ipc
