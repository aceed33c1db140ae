// Client of tests/policy/cedar_oracle.js: asks the official Cedar build a batch of questions in
// one Node process and turns its answers into CedarResults the way the boundary would.
// The package is found through QUILLSPAN_TEST_NODE_MODULES (set by scripts/test), else in
// tests/node_modules.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "policy/cedar.h"
#include "policy/cedar_generator.h"
#include "support/node.h"

namespace orvex_terminal_policy::cedar {
// Readable results in test failures.
inline void PrintTo(const CedarResult& r, std::ostream* os) { *os << r.to_json().dump(); }
}  // namespace orvex_terminal_policy::cedar

namespace cedar_testing {

using orvex_terminal_policy::cedar::CedarResult;

inline std::string node_modules() {
  const char* env = std::getenv("QUILLSPAN_TEST_NODE_MODULES");
  return env && *env ? env : QUILLSPAN_TESTS_DIR "/node_modules";
}

inline bool oracle_installed() {
  return std::filesystem::exists(node_modules() + "/@cedar-policy/cedar-wasm/nodejs");
}

// The official answer: a result, or nullopt when the build crashed on the input (it has no
// answer then, e.g. nesting deeper than its stack allows).
using Answer = std::optional<CedarResult>;

inline Answer answer_from_json(const nlohmann::ordered_json& j) {
  if (j.contains("crash")) return std::nullopt;
  if (j.contains("invalid")) return CedarResult::invalid_input();
  auto r = CedarResult::read(j);
  if (!r) ADD_FAILURE() << "malformed oracle answer: " << j.dump();
  return r ? Answer(*r) : std::nullopt;
}

inline core::json::Value question(const Case& c) {
  return {{"policies", c.policies}, {"context", c.context}};
}

inline std::vector<Answer> ask_oracle(const std::vector<Case>& cases) {
  std::string input;
  for (const Case& c : cases) {
    core::json::write_to(input, question(c));
    input += '\n';
  }
  auto output = test_support::run_node(QUILLSPAN_TESTS_DIR "/policy/cedar_oracle.js", input);
  if (!output) {
    ADD_FAILURE() << "oracle failed: " << output.error();
    return {};
  }
  std::vector<Answer> answers;
  std::size_t at = 0;
  while (at < output->size()) {
    std::size_t end = output->find('\n', at);
    if (end == std::string::npos) end = output->size();
    auto line = core::json::parse(std::string_view(*output).substr(at, end - at));
    if (!line) {
      ADD_FAILURE() << "oracle answer: " << line.error();
      return {};
    }
    answers.push_back(answer_from_json(*line));
    at = end + 1;
  }
  if (answers.size() != cases.size())
    ADD_FAILURE() << "oracle answered " << answers.size() << " of " << cases.size();
  return answers;
}

inline std::string describe(const CedarResult& r) { return r.to_json().dump(); }

}  // namespace cedar_testing
