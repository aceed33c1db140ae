// What the schema-1 and schema-2 answer readers share inside the protocol module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "provider/protocol.h"

namespace terminal_provider::protocol::detail {

struct Finding {
  std::string summary;
  std::vector<Quote> citations;
};

core::Result<Quote> read_quote(const core::json::Value& v);
core::Result<Finding> read_finding(const core::json::Value& v);
// The summaries (`text` with 4,096 bytes) and citations of each finding, in order.
core::Result<std::vector<ResolvedFinding>> resolve_findings(const Payload& payload,
                                                            const std::vector<Finding>& list);

// Overwrites every string inside a parsed value that held evidence or answer text.
void wipe_strings(core::json::Value& value);
bool is_white_space(char32_t c);
// Empty, or only Unicode white space.
bool blank(std::string_view value);

}  // namespace terminal_provider::protocol::detail
