// Client of tests/policy/cedar_oracle.js: asks the official Cedar build a batch of questions in
// one Node process and turns its answers into CedarResults the way the boundary would.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "policy/cedar.h"
#include "policy/cedar_generator.h"
#include "support/temp_dir.h"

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

inline nlohmann::ordered_json question(const Case& c) {
  return {{"policies", c.policies}, {"context", c.context}};
}

inline std::vector<Answer> ask_oracle(const std::vector<Case>& cases) {
  test_support::TempDir dir;
  {
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    for (const Case& c : cases) in << question(c).dump() << '\n';
  }
  std::string command = "QUILLSPAN_TEST_NODE_MODULES='" + node_modules() + "' node '" +
                        QUILLSPAN_TESTS_DIR "/policy/cedar_oracle.js' '" + (dir / "in.jsonl") +
                        "' '" + (dir / "out.jsonl") + "'";
  int rc = std::system(command.c_str());
  if (rc != 0) {
    ADD_FAILURE() << "oracle failed: " << command;
    return {};
  }
  std::ifstream out(dir / "out.jsonl", std::ios::binary);
  std::vector<Answer> answers;
  std::string line;
  while (std::getline(out, line))
    answers.push_back(answer_from_json(nlohmann::ordered_json::parse(line)));
  if (answers.size() != cases.size())
    ADD_FAILURE() << "oracle answered " << answers.size() << " of " << cases.size();
  return answers;
}

inline std::string describe(const CedarResult& r) { return r.to_json().dump(); }

}  // namespace cedar_testing
