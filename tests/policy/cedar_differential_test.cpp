// Differential checks of the Cedar evaluator against the official 4.12.0 build.
//
// The committed corpus (tests/fixtures/cedar/corpus.jsonl) holds seed cases and every case that
// ever disagreed, each with the official answer recorded; it is checked without Node and
// re-asked of the official build. Then a seeded random batch is generated and both sides must
// agree on every member of the result. Environment:
//   QUILLSPAN_CEDAR_FUZZ_CASES  batch size (default 3000)
//   QUILLSPAN_CEDAR_FUZZ_SEED   first seed (default fixed, so CI is reproducible)
//   QUILLSPAN_CEDAR_FUZZ_DUMP   file to write the generated questions to, one JSON line each
// Disagreeing cases are printed as corpus lines, ready to be appended to the corpus. A corpus
// line may also carry "ours": the answer we give on purpose where we differ (the partial
// evaluation function `unknown`, which we refuse as an unknown function).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "policy/cedar.h"
#include "policy/cedar_generator.h"
#include "policy/cedar_oracle.h"

namespace {

using namespace cedar_testing;
namespace cedar = orvex_terminal_policy::cedar;

const std::string kCorpus = QUILLSPAN_TESTS_DIR "/fixtures/cedar/corpus.jsonl";

struct CorpusEntry {
  Case c;
  Answer expect;
  Answer ours;  // what we answer, when it differs on purpose
};

std::vector<CorpusEntry> read_corpus() {
  std::vector<CorpusEntry> out;
  std::ifstream in(kCorpus, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::ordered_json::parse(line);
    CorpusEntry e;
    e.c.policies = j["policies"].get<std::string>();
    e.c.context = j["context"];
    e.expect = answer_from_json(j["expect"]);
    e.ours = j.contains("ours") ? answer_from_json(j["ours"]) : e.expect;
    out.push_back(std::move(e));
  }
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

std::string corpus_line(const Case& c, const Answer& a) {
  nlohmann::ordered_json j = question(c);
  j["expect"] = a ? a->to_json() : nlohmann::ordered_json{{"crash", true}};
  if (a && *a == CedarResult::invalid_input()) j["expect"] = {{"invalid", true}};
  return j.dump();
}

// Compares every case with its answer; returns the number of disagreements.
int compare_all(const std::vector<Case>& cases, const std::vector<Answer>& answers) {
  int bad = 0;
  for (std::size_t k = 0; k < cases.size() && k < answers.size(); ++k) {
    if (!answers[k]) continue;  // the official build crashed: no answer to compare with
    CedarResult mine = cedar::evaluate(cases[k].policies, cases[k].context);
    if (mine != *answers[k]) {
      if (++bad <= 20)
        ADD_FAILURE() << "disagreement\n  ours:     " << describe(mine)
                      << "\n  official: " << describe(*answers[k])
                      << "\n  corpus line: " << corpus_line(cases[k], answers[k]);
    }
  }
  return bad;
}

TEST(CedarCorpus, MatchesRecordedOfficialAnswers) {
  auto corpus = read_corpus();
  ASSERT_FALSE(corpus.empty());
  std::vector<Case> cases;
  std::vector<Answer> answers;
  for (auto& e : corpus) {
    cases.push_back(e.c);
    answers.push_back(e.ours);
  }
  EXPECT_EQ(compare_all(cases, answers), 0);
}

TEST(CedarDifferential, CorpusAnswersAreCurrent) {
  ASSERT_TRUE(oracle_installed()) << "run scripts/setup (npm ci in tests/) first";
  auto corpus = read_corpus();
  std::vector<Case> cases;
  for (auto& e : corpus) cases.push_back(e.c);
  auto answers = ask_oracle(cases);
  ASSERT_EQ(answers.size(), corpus.size());
  // The official build's stack depth varies with how far its JIT has tiered up, so a case near
  // its nesting limit may crash in one run and answer in the next: a crash now is tolerated, an
  // answer where the corpus recorded a crash is not.
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    if (answers[k]) {
      EXPECT_TRUE(corpus[k].expect.has_value()) << k;
    }
  }
  for (std::size_t k = 0; k < corpus.size(); ++k) {
    if (answers[k] && corpus[k].expect) {
      EXPECT_EQ(*answers[k], *corpus[k].expect) << corpus_line(cases[k], answers[k]);
    }
  }
}

TEST(CedarDifferential, RandomBatchAgreesWithOfficialBuild) {
  ASSERT_TRUE(oracle_installed()) << "run scripts/setup (npm ci in tests/) first";
  const std::uint64_t count = env_number("QUILLSPAN_CEDAR_FUZZ_CASES", 3000);
  const std::uint64_t seed = env_number("QUILLSPAN_CEDAR_FUZZ_SEED", 20261213);
  Generator gen(seed);
  std::vector<Case> cases;
  cases.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) cases.push_back(gen.next());
  if (const char* dump = std::getenv("QUILLSPAN_CEDAR_FUZZ_DUMP"); dump && *dump) {
    std::ofstream out(dump, std::ios::binary);
    for (const Case& c : cases) out << question(c).dump() << '\n';
  }
  auto answers = ask_oracle(cases);
  ASSERT_EQ(answers.size(), cases.size());
  std::size_t answered = 0, allowed = 0, invalid = 0, with_errors = 0;
  for (const auto& a : answers) {
    if (!a) continue;
    ++answered;
    allowed += a->decision == "Allow";
    invalid += *a == CedarResult::invalid_input();
    with_errors += !a->errors.empty() && *a != CedarResult::invalid_input();
  }
  // The batch must exercise every outcome, or it proves little.
  EXPECT_GT(allowed, count / 20);
  EXPECT_GT(invalid, count / 50);
  EXPECT_GT(with_errors, count / 20);
  EXPECT_EQ(compare_all(cases, answers), 0) << "seed " << seed;
  std::cout << "cedar differential: seed " << seed << ", " << answered << " answered, " << allowed
            << " allow, " << invalid << " invalid, " << with_errors << " with errors\n";
}

}  // namespace
