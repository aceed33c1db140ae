// One confirmed change at an outside service (create, rename or delete a GitHub repository, a
// Drive folder or file, a Grafana dashboard or a ClickUp task): the request it makes, the text
// the user confirms, and the one send. A change is judged by its status alone and never sent
// twice; when no answer came the user is told to check the service.
//
//   auto change = QS_TRY(service_connections::mutation_request(configuration, "delete", m));
//   if (!dialogs.message(service_connections::confirmation(configuration, "delete", m))) ...
//   QS_TRY(service_connections::mutate(outside, configuration, "delete", m, token));
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connections/service_connections.h"
#include "connections/service_probes.h"
#include "core/json.h"
#include "core/result.h"
#include "platform/dialogs.h"

namespace service_connections {

struct ChangeRequest {
  std::string method;
  std::string path;  // appended directly to the endpoint
  std::optional<core::json::Value> body;
};

// Checks action, permission, name and target and builds the request. Pure.
[[nodiscard]] core::Result<ChangeRequest> mutation_request(const Configuration& configuration,
                                                           std::string_view action,
                                                           const Mutation& mutation);

// The warning dialog the user confirms before anything is sent.
[[nodiscard]] platform::MessageDialogRequest confirmation(const Configuration& configuration,
                                                          std::string_view action,
                                                          const Mutation& mutation);

// Sends the change once (a Grafana rename reads the dashboard first); success or the sentence.
[[nodiscard]] core::Status mutate(const Outside& outside, const Configuration& configuration,
                                  std::string_view action, const Mutation& mutation,
                                  std::string_view token);

}  // namespace service_connections
