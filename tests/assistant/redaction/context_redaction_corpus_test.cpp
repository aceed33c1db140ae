// The redaction corpus (tests/fixtures/redaction/corpus.jsonl), one JSON object a line:
//
//   {"family": ..., "kind": "secret", "text": ..., "secrets": [...], "keep": [...]}
//   {"family": ..., "kind": "near", "text": ...}
//
// A secret row is a credential as it appears in a terminal session (a command typed at a prompt,
// a file printed, tool output, a log, an environment dump); after redaction none of its "secrets"
// may be left, nor the tail of one (what a mask that stops short leaves behind), and every "keep"
// (the key, flag, scheme or host a reviewer needs) must still be there. A near row holds no
// secret: the whole redaction must leave it exactly as the first six rules alone leave it. Every
// row also goes through the Python oracle, which must give the same text and counters, and a
// second redaction of what the first gave must change nothing.
//
// Each test prints its figures per family and lists every row that fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction.h"
#include "assistant/redaction/context_redaction_oracle.h"
#include "core/json.h"

namespace terminal {
namespace {

namespace cr = context_redaction;

const std::string kCorpus = QUILLSPAN_TESTS_DIR "/fixtures/redaction/corpus.jsonl";

// A tail this long or longer left behind counts as a leak (a secret cut at the terminal's margin
// and masked only up to the line break leaves a few characters); a secret is at least this long.
constexpr std::size_t kTail = 4;
constexpr std::size_t kShortestSecret = 6;

struct CorpusRow {
  std::size_t line = 0;
  std::string family;
  bool secret = false;
  std::string text;
  std::vector<std::string> secrets;
  std::vector<std::string> keep;
};

// A member that is a list of strings; nothing when it is anything else.
std::optional<std::vector<std::string>> strings(const core::json::Value& row, const char* name) {
  if (!row.contains(name) || !row[name].is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : row[name]) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

bool text_member(const core::json::Value& row, const char* name) {
  return row.contains(name) && row[name].is_string();
}

// The corpus, read strictly: a line that is not one of the two row shapes fails the test.
const std::vector<CorpusRow>& corpus() {
  static const std::vector<CorpusRow> rows = [] {
    std::vector<CorpusRow> out;
    std::ifstream in(kCorpus, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << kCorpus;
    std::string line;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
      auto parsed = core::json::parse(line);
      if (!parsed || !parsed->is_object()) {
        ADD_FAILURE() << "corpus line " << number << " is no JSON object";
        continue;
      }
      const auto& j = *parsed;
      const bool secret = text_member(j, "kind") && j["kind"] == "secret";
      const bool near = text_member(j, "kind") && j["kind"] == "near";
      const auto secrets = strings(j, "secrets");
      const auto keep = strings(j, "keep");
      if (!(secret || near) || j.size() != (secret ? 5u : 3u) || !text_member(j, "family") ||
          !text_member(j, "text") || (secret && (!secrets || !keep))) {
        ADD_FAILURE() << "corpus line " << number << " is neither a secret nor a near row";
        continue;
      }
      CorpusRow row{number,
                    j["family"].get<std::string>(),
                    secret,
                    j["text"].get<std::string>(),
                    secret ? *secrets : std::vector<std::string>{},
                    secret ? *keep : std::vector<std::string>{}};
      out.push_back(std::move(row));
    }
    return out;
  }();
  return rows;
}

using redaction_oracle::Out;
using redaction_oracle::Rules;

Out redacted(std::string_view text, Rules rules) {
  Out out;
  auto r = rules == Rules::all ? cr::redact(text, out.masked, out.removed)
                               : cr::redact_first_six(text, out.masked, out.removed);
  EXPECT_TRUE(r.has_value()) << text;
  if (r) out.text.assign(r->data(), r->size());
  return out;
}

// The oracle's redaction of every row, in order (empty when it could not run).
std::vector<Out> oracle(Rules rules) {
  std::vector<std::string> texts;
  for (const auto& row : corpus()) texts.push_back(row.text);
  return redaction_oracle::run(texts, rules);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The text with every occurrence of every secret cut out: what a redaction that masks exactly
// the secrets would leave, markers aside.
std::string ideal(const CorpusRow& row) {
  std::vector<std::string> longest_first = row.secrets;
  std::sort(longest_first.begin(), longest_first.end(),
            [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string text = row.text;
  for (const auto& s : longest_first) {
    for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
      text.replace(at, s.size(), std::string(1, '\0'));
  }
  return text;
}

// What is wrong with the redaction of a secret row; empty when nothing is. A tail of a secret
// counts only where the output holds it more often than the text around the secrets does.
std::vector<std::string> problems(const CorpusRow& row, const std::string& output) {
  std::vector<std::string> found;
  const std::string around = ideal(row);
  for (const auto& s : row.secrets) {
    if (output.find(s) != std::string::npos) {
      found.push_back("leaks " + s);
      continue;
    }
    for (std::size_t k = std::min<std::size_t>(s.size() - 1, 64); k >= kTail; --k) {
      const std::string_view tail = std::string_view(s).substr(s.size() - k);
      if (occurrences(output, tail) > occurrences(around, tail)) {
        found.push_back("leaks the tail " + std::string(tail) + " of " + s);
        break;
      }
    }
  }
  for (const auto& k : row.keep) {
    if (output.find(k) == std::string::npos) found.push_back("loses " + k);
  }
  return found;
}

struct Tally {
  int passed = 0;
  int total = 0;
};

void print(const char* title, const char* verb, const std::map<std::string, Tally>& families) {
  Tally all;
  std::cout << title << "\n";
  for (const auto& [family, t] : families) {
    std::cout << "  " << family << ": " << verb << " " << t.passed << " of " << t.total << "\n";
    all.passed += t.passed;
    all.total += t.total;
  }
  std::cout << "  all " << families.size() << " families: " << verb << " " << all.passed << " of "
            << all.total << "\n";
}

TEST(ContextRedactionCorpus, EverySecretAndKeepIsInItsText) {
  ASSERT_FALSE(corpus().empty());
  for (const auto& row : corpus()) {
    if (!row.secret) continue;
    EXPECT_FALSE(row.secrets.empty()) << "line " << row.line << " names no secret";
    for (const auto& s : row.secrets) {
      EXPECT_GE(s.size(), kShortestSecret) << "line " << row.line;
      EXPECT_NE(row.text.find(s), std::string::npos) << "line " << row.line << ": " << s;
    }
    const std::string around = ideal(row);
    for (const auto& k : row.keep)
      EXPECT_NE(around.find(k), std::string::npos) << "line " << row.line << " keeps " << k;
  }
}

TEST(ContextRedactionCorpus, SecretsGoAndTheirContextStays) {
  std::map<std::string, Tally> families;
  for (const auto& row : corpus()) {
    if (!row.secret) continue;
    const Out out = redacted(row.text, Rules::all);
    const auto found = problems(row, out.text);
    auto& t = families[row.family];
    ++t.total;
    if (found.empty()) {
      ++t.passed;
      continue;
    }
    std::string list;
    for (const auto& p : found) list += "\n  " + p;
    ADD_FAILURE() << row.family << " (line " << row.line << ")" << list
                  << "\n  redacted: " << core::json::write(core::json::Value(out.text));
  }
  print("Secret rows masked with their context kept, per family:", "masked", families);
}

TEST(ContextRedactionCorpus, NearMissesStayAsTheFirstSixRulesLeaveThem) {
  std::map<std::string, Tally> families;
  for (const auto& row : corpus()) {
    if (row.secret) continue;
    const Out all = redacted(row.text, Rules::all);
    const Out six = redacted(row.text, Rules::first_six);
    auto& t = families[row.family];
    ++t.total;
    if (all == six) {
      ++t.passed;
      continue;
    }
    ADD_FAILURE() << row.family << " (line " << row.line << ") changed beyond the first six rules"
                  << "\n  first six: " << core::json::write(core::json::Value(six.text)) << " "
                  << six.masked
                  << "\n  all rules: " << core::json::write(core::json::Value(all.text)) << " "
                  << all.masked;
  }
  print("Near-miss rows left as the first six rules leave them, per family:", "unchanged",
        families);
}

TEST(ContextRedactionCorpus, RedactingARedactedRowChangesNothing) {
  // A text given to the context twice (a screen read again) must come out as it went in: no rule
  // may read another's marker as the start of a value it then takes further.
  std::map<std::string, Tally> families;
  for (const auto& row : corpus()) {
    const Out once = redacted(row.text, Rules::all);
    const Out twice = redacted(once.text, Rules::all);
    auto& t = families[row.family];
    ++t.total;
    if (twice.text == once.text) {
      ++t.passed;
      continue;
    }
    ADD_FAILURE() << row.family << " (line " << row.line << ") changed when redacted again"
                  << "\n  once:  " << core::json::write(core::json::Value(once.text))
                  << "\n  twice: " << core::json::write(core::json::Value(twice.text));
  }
  print("Rows a second redaction leaves as the first gave them, per family:", "unchanged",
        families);
}

TEST(ContextRedactionCorpus, TheOracleAgreesRowForRow) {
  for (const Rules rules : {Rules::all, Rules::first_six}) {
    const auto expected = oracle(rules);
    ASSERT_EQ(expected.size(), corpus().size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const CorpusRow& row = corpus()[i];
      const Out got = redacted(row.text, rules);
      EXPECT_EQ(got, expected[i]) << row.family << " (line " << row.line << ")"
                                  << (rules == Rules::all ? ", all rules" : ", first six rules")
                                  << "\n  got    " << core::json::write(core::json::Value(got.text))
                                  << " " << got.masked << " " << got.removed << "\n  oracle "
                                  << core::json::write(core::json::Value(expected[i].text)) << " "
                                  << expected[i].masked << " " << expected[i].removed;
    }
  }
}

}  // namespace
}  // namespace terminal
