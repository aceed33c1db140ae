// The batch commands that read and steer a batch, and the two service reads they rest on.
//
// `terminal_batch_status` returns the batch's view (or null when this device never opened its
// journal); `terminal_batch_control` pauses, resumes or cancels it. Both act on the job the
// batch broker holds, or open the journal themselves (read-only, or created and cancelled by a
// cancel of a batch that never ran). The frozen batch is fetched and verified afresh each time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "batch/terminal_batch_broker.h"
#include "commands/terminal_command_broker.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "identity/terminal_identity.h"

namespace terminal_batch_broker {

// What the batch commands use of the application.
struct BatchEnv {
  desktop_api::DesktopApiClient& client;
  std::string app_data;  // the local application-data folder; empty: unresolved
  core::Runtime& runtime;
  const core::CancelFlag* cancel = nullptr;
};

// The journal's view as a JSON value.
[[nodiscard]] core::Result<core::json::Value> view_value(const controller::Journal& journal);

// The signed-in user's identifier from "/api/auth/me".
[[nodiscard]] core::Result<std::string> actor(desktop_api::DesktopApiClient& client,
                                              std::string_view origin,
                                              const core::CancelFlag* cancel = nullptr);

// Fetches the device list and the frozen batch and verifies it for this actor and selection;
// with `public_key`, the listed device must hold exactly that key.
[[nodiscard]] core::Result<controller::VerifiedFrozenBatch> frozen(
    desktop_api::DesktopApiClient& client, std::string_view origin,
    const terminal_identity::Scope& scope, std::string_view actor, const Selection& selection,
    std::optional<std::string_view> public_key, const core::CancelFlag* cancel = nullptr);

// What `terminal_batch_execute` uses besides the batch commands' own: the command broker's
// preparation (client, runtime, bundle id, data folder, test seams) and the identity loader.
struct ExecuteEnv {
  BatchEnv batch;
  terminal_command_broker::PrepareEnv prepare;
  const terminal_identity::Environment& identity;
};

// Runs one frozen batch on this device from its first target to its end: verifies the frozen
// record, opens the journal, reserves the job and drives the run loop; every target goes through
// the command broker's preparation and the process runner with its `Launch`. Returns the final
// view once the batch has stopped or completed and every launched target has reported.
[[nodiscard]] core::Result<core::json::Value> terminal_batch_execute(
    const ExecuteEnv& env, Broker& broker, terminal_command_broker::Broker& commands,
    std::string_view window_label, std::string_view origin, const terminal_identity::Scope& scope,
    const Selection& selection);

[[nodiscard]] core::Result<core::json::Value> terminal_batch_status(
    const BatchEnv& env, Broker& broker, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, const Selection& selection);

[[nodiscard]] core::Result<core::json::Value> terminal_batch_control(
    const BatchEnv& env, Broker& broker, std::string_view window_label, std::string_view origin,
    const terminal_identity::Scope& scope, const Selection& selection, Control control);

}  // namespace terminal_batch_broker
