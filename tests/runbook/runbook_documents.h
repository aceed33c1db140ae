// Runbook documents from the local service's own builders (tests/service/runbook.js): a reviewed
// revision, its step conditions and one step command's preparation, made with the service's
// canonical writer, never with the application's. One Node run answers a whole batch.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "support/node.h"

namespace runbook_documents {

using Value = core::json::Value;

inline core::Result<std::vector<Value>> service(const std::vector<Value>& requests) {
  std::string input;
  for (const auto& r : requests) input += core::json::write(r) + "\n";
  const auto output =
      QS_TRY(test_support::run_node(test_support::service_script("runbook.js"), input));
  std::vector<Value> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) answers.push_back(QS_TRY(core::json::parse(line)));
  if (answers.size() != requests.size()) return core::fail("one answer per request expected");
  return answers;
}

// One world per option set ({"op":"world"} is added).
inline std::vector<Value> worlds(std::vector<Value> options) {
  for (auto& o : options) o["op"] = "world";
  auto answers = service(options);
  if (!answers) return {};
  return *answers;
}

inline Value mutation(std::string_view at, Value path, Value value) {
  return {{"at", at}, {"path", std::move(path)}, {"value", std::move(value)}};
}

inline Value with(std::vector<Value> mutations) {
  Value o = Value::object();
  o["mutations"] = Value::array();
  for (auto& m : mutations) o["mutations"].push_back(std::move(m));
  return o;
}

}  // namespace runbook_documents
