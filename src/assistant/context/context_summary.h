// Head-and-tail summaries: a redacted recording item cut down to a byte budget, keeping its
// beginning and end with a marker that counts the bytes left out between them.
//
//   auto summary = QS_TRY(context_summary::project(std::move(item), selection));
#pragma once

#include "assistant/context/context_records.h"
#include "core/result.h"

namespace terminal::context_summary {

inline constexpr std::string_view kMethod = "orvex-extractive-head-tail-1";

// The item (a redacted recording range read for exactly the selection's range) with its text
// shortened to summary_bytes when longer and its citation replaced by a SummaryCitation.
[[nodiscard]] core::Result<ContextItem> project(ContextItem item, const SummarySelection& selection);

}  // namespace terminal::context_summary
