// The Python oracle of the redaction (context_redaction_oracle.py), run over a batch of inputs
// so the tests can compare its text and counters with ours.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace terminal::redaction_oracle {

struct Out {
  std::string text;
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
  bool operator==(const Out&) const = default;
};

enum class Rules { all, first_six };

// The oracle's redaction of each input, in order (empty when it could not run).
inline std::vector<Out> run(const std::vector<std::string>& inputs, Rules rules = Rules::all) {
  static std::atomic<int> calls = 0;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qs-redaction-" + std::to_string(::getpid()) + "-" + std::to_string(++calls));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.jsonl", std::ios::binary);
    for (const auto& s : inputs) in << core::json::write(core::json::Value(s)) << "\n";
  }
  const std::string command =
      "python3 '" QUILLSPAN_TESTS_DIR "/assistant/redaction/context_redaction_oracle.py'" +
      std::string(rules == Rules::first_six ? " --original" : "") + " < '" +
      (dir / "in.jsonl").string() + "' > '" + (dir / "out.jsonl").string() + "'";
  std::vector<Out> outputs;
  if (std::system(command.c_str()) == 0) {
    std::ifstream out(dir / "out.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(out, line)) {
      auto parsed = core::json::parse(line);
      if (!parsed) break;
      outputs.push_back(Out{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::uint64_t>(),
                            (*parsed)[2].get<std::uint64_t>()});
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(outputs.size(), inputs.size()) << "the oracle did not answer every input";
  return outputs;
}

}  // namespace terminal::redaction_oracle
