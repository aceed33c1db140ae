// Workspace facts as evidence: the hosted service's accepted target revision, checked against
// fixed shapes and the caller's workspace, verified by its canonical digest, and reduced to the
// facts of one asset rendered with a fixed framing as canonical JSON.
//
//   auto item = QS_TRY(context_graph::from_response(binding, selection, std::move(response)));
#pragma once

#include <string_view>

#include "assistant/context/context_records.h"
#include "core/json.h"
#include "core/result.h"
#include "terminal/records.h"

namespace terminal::context_graph {

// 1 to 128 bytes of ASCII letters, digits and "._:-".
[[nodiscard]] bool id(std::string_view text);

// The item (visible rendering of the canonical projection, GraphCitation, no redaction) or the
// first rule the response breaks.
[[nodiscard]] core::Result<ContextItem> from_response(const Binding& binding,
                                                      const GraphSelection& selection,
                                                      core::json::Value response);

}  // namespace terminal::context_graph
