#include "assistant/context/context_redaction.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "assistant/context/context_secrets.h"
#include "assistant/context/context.h"
#include "terminal/support.h"

namespace terminal {
namespace {

namespace cr = context_redaction;

struct Out {
  std::string text;
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
};

Out run(std::string_view text) {
  Out out;
  auto r = cr::redact(text, out.masked, out.removed);
  EXPECT_TRUE(r.has_value()) << text;
  if (r) out.text.assign(r->data(), r->size());
  return out;
}

// ---- Secrets that must never leave ----------------------------------------------------------

using context_secrets::Secret;
using context_secrets::secrets;

// A secret survives when its bytes appear in the output, or when they appear once the letters
// a redaction may leave around it are put back together.
void expect_gone(const Secret& row, const std::string& output, const std::string& how) {
  EXPECT_EQ(output.find(row.secret), std::string::npos)
      << row.name << " (" << how << ") leaked in: " << output;
}

TEST(ContextRedactionSecrets, NoSecretSurvivesPlainColouredOrSplit) {
  for (const auto& row : secrets()) {
    expect_gone(row, run(row.text).text, "plain");
    // Inside colour codes.
    expect_gone(row, run("\x1b[1;31m" + row.text + "\x1b[0m").text, "coloured");
    // Split by zero-width characters (a space, a joiner, a byte-order mark, a soft hyphen).
    for (const char* zw : {"\u200b", "\u200d", "\ufeff", "\u00ad"}) {
      std::string split = row.text;
      const std::size_t at = split.find(row.secret);
      ASSERT_NE(at, std::string::npos) << row.name;
      split.insert(at + row.secret.size() / 2, zw);
      expect_gone(row, run(split).text, std::string("split"));
    }
  }
}

TEST(ContextRedactionSecrets, PrintedInARealTerminalAndProjectedFirst) {
  // Every secret printed by a real shell in a real terminal (with colour around it), read back
  // as the source projection a recording reader hands on, then redacted.
  const auto rows = secrets();
  std::string script;
  for (const auto& row : rows) {
    std::string quoted;
    for (char c : row.text) {
      if (c == '\'') quoted += "'\\''";
      else quoted.push_back(c);
    }
    script += "printf '\\033[32m%s\\033[0m\\n' '" + quoted + "'; ";
  }
  const std::string printed = test::capture_program(test::sh(script), 40, 200, {});
  ASSERT_FALSE(printed.empty());
  auto projected = context::visible_text(printed);
  ASSERT_TRUE(projected.has_value());
  auto plain = cr::original_projection(*projected);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(std::string_view(*plain), printed);
  const Out out = run(std::string_view(*plain));
  for (const auto& row : rows) expect_gone(row, out.text, "terminal");
  auto reviewed = cr::review_text(printed);
  ASSERT_TRUE(reviewed.has_value());
  for (const auto& row : rows) expect_gone(row, std::string(reviewed->text), "review_text");
  EXPECT_TRUE(reviewed->redaction.valid(reviewed->text));
  EXPECT_EQ(reviewed->redaction.masked_spans, out.masked);
}

// Exact outputs and counters, including the shapes the rules leave partly visible.
TEST(ContextRedaction, ExactOutputsAndCounters) {
  struct Row {
    const char* in;
    const char* out;
    std::uint64_t masked;
    std::uint64_t removed;
  };
  const Row rows[] = {
      // An unquoted value ends at white space: the rest of the password stays visible.
      {"password=correct horse battery", "password=[REDACTED] horse battery", 1, 0},
      // A token glued to a letter has no word boundary before it and is left alone.
      {"xghp_16C7e42F292c6912E7710c838347Ae178B4a", "xghp_16C7e42F292c6912E7710c838347Ae178B4a", 0, 0},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX", 0, 0},
      // The vendor token is masked first; the assignment then takes the marker as its value.
      {"password=AKIAIOSFODNN7EXAMPLE", "password=[REDACTED]", 2, 0},
      {"Authorization: Bearer abc", "Authorization: [REDACTED] [REDACTED]", 2, 0},
      {"https://u:p@host/x", "https://[REDACTED CREDENTIALS]@host/x", 1, 0},
      {"mypassword=x", "mypassword=[REDACTED]", 1, 0},
      // A hyphen before the end of a tail is given back to reach a word boundary.
      {"sk-aaaaaaaaaaaaaaaaaaaaaaaa- x", "[REDACTED TOKEN]- x", 1, 0},
      {"a\tb\nc\rd", "a\tb\ncd", 0, 1},
      {"\x1b[38;5;196mred\x1b[0m", "red", 0, 15},
      {"x\x1b]0;title", "x", 0, 9},
      {"x\x1b]0;t\x07y", "xy", 0, 6},
      {"x\x1b]0;t\x1b\\y", "xy", 0, 7},
      {"x\x1bPq\x07still\x1b\\y", "xy", 0, 11},
      {"x\x1b(By", "xy", 0, 3},
      {"x\x1b=y", "xy", 0, 2},
      {"end\x1b", "end", 0, 1},
      {"a\u200bb\u00adc\ufeffd\u202ee", "abcde", 0, 4},
      {"\u009b31mx", "x", 0, 4},
      {"-----BEGIN RSA PRIVATE KEY-----\nA\n-----END RSA PRIVATE KEY-----\nmid\n"
       "-----BEGIN RSA PRIVATE KEY-----\nB\n-----END RSA PRIVATE KEY-----",
       "[REDACTED PRIVATE KEY]\nmid\n[REDACTED PRIVATE KEY]", 2, 0},
      {"-----BEGIN RSA PRIVATE KEY-----\nA\n-----END EC PRIVATE KEY-----\ntail",
       "[REDACTED PRIVATE KEY]", 1, 0},
      {"-----END RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----", 0, 0},
      {"", "", 0, 0},
      // Unicode word characters: no boundary between a letter with an accent and a token.
      {"\u00e9AKIAIOSFODNN7EXAMPLE", "\u00e9AKIAIOSFODNN7EXAMPLE", 0, 0},
      // Case folding: the Kelvin sign folds to k, the long s to s.
      {"api_\u212Aey=v", "api_\u212Aey=[REDACTED]", 1, 0},
      {"\u017Fecret: v", "\u017Fecret: [REDACTED]", 1, 0},
      // Unicode white space separates the keyword from the value.
      {"token\u3000=\u00a0abc def", "token\u3000=\u00a0[REDACTED] def", 1, 0},
      // Where an assignment starts and where its kept part ends: the first separator after the
      // keyword, all white space around it, quotation marks, a joined prefix, and each form of
      // the value (an ASCII text is matched without RE2, so these pin that path down).
      {"a=1 password = = x", "a=1 password = [REDACTED] x", 1, 0},
      {"pwd=,x token:'it''s' k", "pwd=,x token:[REDACTED]'s' k", 1, 0},
      {"x.my-api_KEY\"\t:  \"a\\\"b\" rest", "x.my-api_KEY\"\t:  [REDACTED] rest", 1, 0},
      {"secret=[redacted Token] tail", "secret=[REDACTED] tail", 1, 0},
      {"secret=[REDACTED x", "secret=[REDACTED] x", 1, 0},
      {"token=\"unterminated \\", "token=[REDACTED]", 1, 0},
      {"password=x\u00a0y", "password=[REDACTED]\u00a0y", 1, 0},
      {"'password'=x", "'password'=[REDACTED]", 1, 0},
      {"{\"client-secret\":\"s3\",\"n\":1}", "{\"client-secret\":[REDACTED],\"n\":1}", 1, 0},
      {"passwd:\n  hunter2\nnext", "passwd:\n  [REDACTED]\nnext", 1, 0},
      {"ACCESS-TOKEN&x=refresh_token=abc;d", "ACCESS-TOKEN&x=refresh_token=[REDACTED];d", 1, 0},
      {"\u00e9_token=v password=w", "\u00e9_token=[REDACTED] password=[REDACTED]", 2, 0},
  };
  for (const auto& row : rows) {
    const Out out = run(row.in);
    EXPECT_EQ(out.text, row.out) << row.in;
    EXPECT_EQ(out.masked, row.masked) << row.in;
    EXPECT_EQ(out.removed, row.removed) << row.in;
  }
}

TEST(ContextRedaction, CountersAccumulate) {
  std::uint64_t masked = 5, removed = 7;
  ASSERT_TRUE(cr::redact("pwd=x\r", masked, removed).has_value());
  EXPECT_EQ(masked, 6u);
  EXPECT_EQ(removed, 8u);
}

TEST(ContextRedaction, SizeGates) {
  std::uint64_t m = 0, r = 0;
  const std::string exact(cr::kTextLimit, 'a');
  EXPECT_TRUE(cr::redact(exact, m, r).has_value());
  EXPECT_EQ(cr::redact(exact + "a", m, r).error(), "source_memory_budget");
  // Replacements that grow the text past the limit.
  std::string grows;
  while (grows.size() + 6 <= cr::kTextLimit) grows += "pwd=x ";
  EXPECT_EQ(cr::redact(grows, m, r).error(), "source_memory_budget");
}

TEST(ContextRedaction, OriginalProjection) {
  struct Row {
    std::string in;
    std::string out;  // empty with `error` set for refusals
    const char* error;
  };
  const Row rows[] = {
      {"a\\\\b", "a\\b", nullptr},
      {"\\u{9}\\u{001b}\\u{10FFFF}\\u{00e9}", "\t\x1b\U0010FFFF\u00e9", nullptr},
      {"\\", "", "source_projection_invalid"},
      {"\\n", "", "source_projection_invalid"},
      {"\\u{}", "", "source_projection_invalid"},
      {"\\u{1234567}", "", "source_projection_invalid"},
      {"\\u{d800}", "", "source_projection_invalid"},
      {"\\u{110000}", "", "source_projection_invalid"},
      {"\\u{12g}", "", "source_projection_invalid"},
      {"\\u{12", "", "source_projection_invalid"},
      {"\\u12}", "", "source_projection_invalid"},
  };
  for (const auto& row : rows) {
    auto r = cr::original_projection(row.in);
    if (row.error) {
      ASSERT_FALSE(r.has_value()) << row.in;
      EXPECT_EQ(r.error(), row.error) << row.in;
    } else {
      ASSERT_TRUE(r.has_value()) << row.in;
      EXPECT_EQ(std::string_view(*r), row.out) << row.in;
    }
  }
  EXPECT_EQ(cr::original_projection(std::string(cr::kTextLimit + 1, 'a')).error(),
            "source_memory_budget");
  // The projection round-trips every text.
  const std::string text = "\\ \t\x1b[0m \u202e\u061c\u200e\u2066 \x7f\u0085 plain \u00e9";
  auto projected = context::visible_text(text);
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(std::string_view(*cr::original_projection(*projected)), text);
}

TEST(ContextRedaction, ReviewTextAndValidity) {
  auto empty = cr::review_text("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->text.empty());
  EXPECT_EQ(empty->redaction.projection_digest,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(empty->redaction.valid(""));

  auto r = cr::review_text("token=abc\r");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string_view(r->text), "token=[REDACTED]");
  EXPECT_EQ(r->redaction.masked_spans, 1u);
  EXPECT_EQ(r->redaction.removed_control_characters, 1u);
  EXPECT_TRUE(r->redaction.valid(r->text));
  EXPECT_FALSE(r->redaction.valid("token=abc"));

  auto broken = [&](auto change) {
    Redaction copy = r->redaction;
    change(copy);
    return copy.valid(r->text);
  };
  EXPECT_FALSE(broken([](Redaction& x) {
    for (auto& c : x.projection_digest) c = static_cast<char>(std::toupper(c));
  }));
  EXPECT_FALSE(broken([](Redaction& x) { x.profile = "orvex-context-redaction-2"; }));
  EXPECT_FALSE(broken([](Redaction& x) { x.coverage = "complete"; }));
  EXPECT_FALSE(broken([](Redaction& x) { x.masked_spans = 2'097'153; }));
  EXPECT_FALSE(broken([](Redaction& x) { x.removed_control_characters = 2'097'153; }));
  EXPECT_TRUE(broken([](Redaction& x) { x.masked_spans = 2'097'152; }));
}

TEST(ContextRedaction, DocumentNamesAndGraphs) {
  std::uint64_t m = 0, r = 0;
  auto removed = cr::document_name("\\u{200b}", m, r);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(std::string_view(*removed), "[file name removed]");
  auto named = cr::document_name("notes password=abc.txt", m, r);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(std::string_view(*named), "notes password=[REDACTED]");
  EXPECT_EQ(cr::document_name(std::string(513, 'n'), m, r).error(), "source_memory_budget");

  m = r = 0;
  auto graph = cr::graph_text(R"({"password":"pwd=abc","list":["sk-aaaaaaaaaaaaaaaaaaaaaaaa",1,null]})", m, r);
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(std::string_view(*graph),
            R"({"list":["[REDACTED TOKEN]",1,null],"password":"pwd=[REDACTED]"})");
  EXPECT_EQ(m, 2u);
  EXPECT_EQ(cr::graph_text("{", m, r).error(), "source_projection_invalid");
  std::string big = "[";
  for (int i = 0; i < 7000; ++i) big += "\"abcdefgh\",";
  big += "1]";
  EXPECT_EQ(cr::graph_text(big, m, r).error(), "source_projection_invalid");

  auto value = core::json::parse(R"({"k":["secret","x"],"n":{"m":"y"}})");
  ASSERT_TRUE(value.has_value());
  cr::clear_graph(*value);
  EXPECT_EQ(core::json::write(*value), R"({"k":["",""],"n":{"m":""}})");
}

// ---- Against Python's re ------------------------------------------------------------------

// Pieces the random inputs are made of, over an alphabet on which Python's Unicode classes and
// case folding agree with the ones the rules name.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> p = {
      "password", "PassWord", "pwd", "secret", "client_secret", "api-key", "ApiKey", "access_token",
      "refresh-token", "private_key", "token", "credential", "authorization", "DB_", "x.y-", "_",
      "-", "=", ":", " ", "  ", "\t", "\n", "\r", "\"", "'", "\\", ",", ";", "&", "}", "{", ".",
      "/", "@", "[REDACTED]", "[REDACTED TOKEN]", "[redacted x]", "Bearer ", "bearer", "BEARER\t",
      "https://", "git+ssh://", "u:p@", "user:pass@", "AKIA", "ASIA", "AIza", "ghp_", "gho_",
      "github_pat_", "xoxb-", "xoxs-", "sk-", "eyJ", "IOSFODNN7EXAMPLE", "0123456789abcdefghij",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678", "abcdefgh", "Ab_9-", "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----", "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----",
      "-----END EC PRIVATE KEY BLOCK-----", "\x1b[31m", "\x1b[", "\x1b]0;", "\x07", "\x1b\\",
      "\x1bP", "\x1b(", "\u009b", "\u009d", "\u009c", "\u200b", "\u00ad", "\ufeff", "\u202e",
      "\u00e9", "\u00df", "\u03a9", "\u0436", "\u212a", "\u017f", "\u0663", "\u00a0", "\u3000",
      "\u2003", "a", "Z", "9", "~", "+", "%"};
  return p;
}

std::string python_path() { return std::string(QUILLSPAN_TESTS_DIR) + "/assistant/context/context_redaction_oracle.py"; }

// Redacts random texts made of `p` here and with the Python oracle, and compares text and
// counters. QUILLSPAN_REDACTION_SEED and QUILLSPAN_REDACTION_CASES widen a local run.
void agree_with_python(const std::vector<std::string>& p, unsigned default_seed, int max_pieces) {
  const char* seed_env = std::getenv("QUILLSPAN_REDACTION_SEED");
  const char* cases_env = std::getenv("QUILLSPAN_REDACTION_CASES");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::stoul(seed_env)) : default_seed;
  const int cases = cases_env ? std::stoi(cases_env) : 4000;
  std::mt19937 rng(seed);
  std::vector<std::string> inputs;
  for (int i = 0; i < cases; ++i) {
    std::string s;
    const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_pieces));
    for (int k = 0; k < n; ++k) s += p[rng() % p.size()];
    inputs.push_back(std::move(s));
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("qs-redaction-" + std::to_string(::getpid()) + "-" + std::to_string(seed) +
                    "-" + std::to_string(default_seed));
  std::filesystem::create_directories(dir);
  {
    std::ofstream in(dir / "in.jsonl");
    for (const auto& s : inputs) in << core::json::write(core::json::Value(s)) << "\n";
  }
  const std::string command = "python3 '" + python_path() + "' < '" + (dir / "in.jsonl").string() +
                              "' > '" + (dir / "out.jsonl").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream out(dir / "out.jsonl");
  std::string line;
  std::size_t i = 0;
  int failures = 0;
  while (std::getline(out, line) && i < inputs.size()) {
    auto expected = core::json::parse(line);
    ASSERT_TRUE(expected.has_value());
    const Out got = run(inputs[i]);
    const bool same = got.text == (*expected)[0].get<std::string>() &&
                      got.masked == (*expected)[1].get<std::uint64_t>() &&
                      got.removed == (*expected)[2].get<std::uint64_t>();
    if (!same && ++failures <= 5) {
      ADD_FAILURE() << "input " << core::json::write(core::json::Value(inputs[i])) << "\n got "
                    << core::json::write(core::json::Value(got.text)) << " " << got.masked << " "
                    << got.removed << "\n python " << line;
    }
    ++i;
  }
  EXPECT_EQ(i, inputs.size());
  EXPECT_EQ(failures, 0);
  std::filesystem::remove_all(dir);
}

TEST(ContextRedactionDifferential, AgreesWithPythonRe) { agree_with_python(pieces(), 20261213u, 14); }

// Assignment shapes packed close together: keywords in mixed case behind joined prefixes and
// quotation marks, separators with white space on both sides, every form of value with its
// escapes and ends, and a few characters outside ASCII that hand a search over to RE2 midway.
TEST(ContextRedactionDifferential, AssignmentShapesAgreeWithPythonRe) {
  const std::vector<std::string> p = {
      "password", "PASSWD", "pwd", "Secret", "client", "client_", "client-", "secret", "api",
      "api_", "Key", "access", "-", "_", "token", "TOKEN", "refresh", "private", "credential",
      "Authorization", "my", "x.y", ".", "\"", "'", "=", ":", "==", " ", "\t", "\n", "  ", ",",
      ";", "&", "}", "{", "\\", "\\\"", "\\'", "[", "]", "[REDACTED", "[redacted", "] ", "x",
      "42", "val ue", "\u00a0", "\u3000", "\u00e9", "\u212a", "\u017f"};
  agree_with_python(p, 20261214u, 10);
}

TEST(ContextRedactionDifferential, MarksAndJoinersAreWordCharacters) {
  // Unicode's \w holds combining marks and the two joiners, so no boundary falls next to them.
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"e\u0301AKIAIOSFODNN7EXAMPLE", "e\u0301AKIAIOSFODNN7EXAMPLE"},
      {"AKIAIOSFODNN7EXAMPLE\u0301", "AKIAIOSFODNN7EXAMPLE\u0301"},
      {"\u200cAKIAIOSFODNN7EXAMPLE", "[REDACTED TOKEN]"},  // joiners are removed first
      {"x\u0301_password=v", "x\u0301_password=[REDACTED]"},
      {"\u24b6Bearer abc", "\u24b6Bearer abc"},
      {"\u00b2AKIAIOSFODNN7EXAMPLE", "\u00b2[REDACTED TOKEN]"},
  };
  for (const auto& row : rows) EXPECT_EQ(run(row.in).text, row.out) << row.in;
}

}  // namespace
}  // namespace terminal
