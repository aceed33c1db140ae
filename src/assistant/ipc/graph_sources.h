// The current workspace facts behind the graph selections of an evidence source list, fetched
// from the hosted service before the local stores compile, re-check or resolve that evidence.
//
//   auto facts = QS_TRY(terminal::ipc::graph_sources(client, reference, binding, sources,
//                                                    &call.cancel()));
//
// One GET per distinct revision id text, in the order the revisions first appear. A revision
// the service does not know (404) gives its selections no fact; an unreachable service ends the
// fetch early with the facts gathered so far, which the stores then treat as unavailable
// evidence. Blocks on the network: call it from a command body.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_records.h"
#include "core/result.h"
#include "core/runtime.h"
#include "desktop/desktop_api.h"
#include "terminal/records.h"
#include "terminal_ipc/arguments.h"

namespace terminal::ipc {

inline constexpr std::string_view kGraphSelectionInvalid = "Graph context selection invalid.";
inline constexpr std::uint64_t kGraphRevisionLimit = 2'097'152;

[[nodiscard]] core::Result<context::FactMap> graph_sources(
    desktop_api::DesktopApiClient& client, const SessionReference& reference,
    const Binding& binding, const std::vector<ContextSource>& sources,
    const core::CancelFlag* cancel = nullptr);

}  // namespace terminal::ipc
