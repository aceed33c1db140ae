// Drives the service's own runbook code in Node, one JSON answer per request line:
// tests/service/runbook_grant.js (its checks of grant requests and dependency reviews) or
// tests/service/runbook_evidence.js (the approval views and dependency evidence it builds).
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "support/node.h"

namespace runbook_fixture {

inline core::Result<std::vector<core::json::Value>> runbook_service(
    const std::vector<core::json::Value>& requests,
    const std::string& script = "runbook_grant.js") {
  std::string input;
  for (const auto& r : requests) input += core::json::write(r) + "\n";
  const auto output =
      QS_TRY(test_support::run_node(test_support::service_script(script), input));
  std::vector<core::json::Value> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) answers.push_back(QS_TRY(core::json::parse(line)));
  if (answers.size() != requests.size()) return core::fail("one answer per request expected");
  return answers;
}

}  // namespace runbook_fixture
