// The groups of the alternatives read by hand (labels' lines, names and values, query strings,
// URL passwords) against the groups RE2 gives for the same match: a reader that drifts from its
// pattern would mask the wrong bytes only on the shapes it misreads, which the corpus may not
// hold, so every span of texts made of the pieces that move a group's bounds is compared.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"

namespace terminal {
namespace {

namespace cr = context_redaction;
namespace detail = context_redaction::detail;

template <std::size_t N>
std::string any(std::mt19937& rng, const char* const (&pieces)[N]) {
  return pieces[rng() % N];
}

// A line of a listing: indentation, a list hyphen, words before a name, a name with a word for
// a secret, a separator, values with spaces, comments and brackets, then the line's end.
std::string listing_line(std::mt19937& rng) {
  static const char* const kIndent[] = {"", "", " ", "  ", "\t", " \t", "- ", "-\t"};
  static const char* const kWords[] = {"", "", "", "DB ", "my  ", "x.y\t", "9 "};
  static const char* const kNames[] = {"auth",     "token",     "db_pass", "api-key",  "x.secret",
                                       "pw",       "Passwort",  "authis",  "tokenwas", "-token",
                                       "auth_url", "cache_key", "PSK",     "cred2"};
  static const char* const kAfter[] = {"", "", "", " 2", " is", " was", "\"", "']"};
  static const char* const kSeparators[] = {": ", ": ", ": ",   ":  ", " : ", "\t:\t",
                                            ":",  " :", "=",    " = ", "= ",  " =",
                                            ":=", "=>", " => ", "::",  ": =", ":="};
  static const char* const kValues[] = {
      "x", "hunter2", "a#b", "$HOME", "[REDACTED]", "\"q v\"", "'q'",  "a[b", "{x}",
      "|", "#c",      "*",   "?p=1",  "&pass=Qx7",  ">[a",     "p@ss", "",    "s3cr3t"};
  static const char* const kBetween[] = {" ", "  ", "\t", " # ", " #", "#", " ;", ",", "&", "="};
  static const char* const kEnds[] = {"", " ", "\t", " # note", "  #x", " #[y", "\n", "\n\n"};
  // Half the lines have the plain shape the readers read: one word, then the separator.
  const bool plain = rng() % 2 == 0;
  std::string line = any(rng, kIndent) + (plain ? "" : any(rng, kWords)) + any(rng, kNames) +
                     (plain ? "" : any(rng, kAfter)) + any(rng, kSeparators);
  for (int parts = 1 + static_cast<int>(rng() % 3); parts > 0; --parts) {
    line += any(rng, kValues);
    if (parts > 1) line += any(rng, kBetween);
  }
  return line + any(rng, kEnds);
}

// URLs with and without a user, at signs in passwords and markers of the first rules.
std::string url_text(std::mt19937& rng) {
  static const char* const kStarts[] = {
      "a://", "http://:", "S3+x.y-z://:", "[REDACTED CREDENTIALS]@", "x a://:", "://:"};
  static const char* const kPieces[] = {"u", "p@ss", "@", ":", "/", "?", "#", " ", "\n", "h@", "x"};
  std::string text = any(rng, kStarts);
  for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) text += any(rng, kPieces);
  return text;
}

// The rules built with `classes` as the redaction builds them, and their ASCII twin.
struct BuiltRules {
  std::unique_ptr<const detail::AddedRules> rules, ascii;
};
BuiltRules built_rules(const detail::Classes& classes) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(64 << 20);
  BuiltRules built;
  built.rules.reset(detail::build_added_rules(options, classes));
  built.ascii.reset(built.rules->ascii);
  return built;
}

TEST(ContextRedactionHandReading, GroupsAreThoseRE2Gives) {
  // The ASCII twin is built with the same classes whatever the main rules are given.
  const BuiltRules built =
      built_rules(detail::Classes{"\\x09-\\x0D\\x20", "\\x09\\x20", "0-9A-Z_a-z", true});
  const std::unique_ptr<const detail::AddedRules>& ascii = built.ascii;

  std::mt19937 rng(17);
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back(listing_line(rng) + "\n" + listing_line(rng));
  for (int i = 0; i < 200; ++i) texts.push_back(url_text(rng) + url_text(rng));

  constexpr std::size_t kLongestSpan = 64;
  int readers = 0;
  for (int r = 0; r <= static_cast<int>(cr::Rule::random_token); ++r) {
    const detail::Pattern* p = detail::pattern_of(*ascii, static_cast<cr::Rule>(r));
    if (p == nullptr) continue;
    for (std::size_t k = 0; k < p->alternatives.size(); ++k) {
      const detail::Alternative& a = p->alternatives[k];
      if (a.by_hand == detail::ByHand::none) continue;
      ++readers;
      const RE2& alone = p->alone[k]->get();
      std::size_t read = 0;
      std::vector<re2::StringPiece> hand(3), re(3);
      for (const std::string& text : texts) {
        const re2::StringPiece whole(text.data(), text.size());
        for (std::size_t s = 0; s < text.size(); ++s) {
          for (std::size_t e = s + 1; e <= text.size() && e - s <= kLongestSpan; ++e) {
            if (!alone.Match(whole, s, e, RE2::ANCHOR_BOTH, nullptr, 0)) continue;
            std::fill(hand.begin(), hand.end(), re2::StringPiece());
            if (!detail::hand_alternative(a.by_hand, text, s, e, hand)) continue;
            ++read;
            ASSERT_TRUE(alone.Match(whole, s, e, RE2::ANCHOR_BOTH, re.data(), a.count + 1));
            for (int g = 1; g <= a.count; ++g)
              ASSERT_TRUE(hand[g].data() == re[g].data() && hand[g].size() == re[g].size())
                  << "rule " << r << ", alternative " << k << ", group " << g << " of \""
                  << text.substr(s, e - s) << "\": read \"" << hand[g] << "\", RE2 gives \""
                  << re[g] << "\"";
          }
        }
      }
      // Each reader meets the shapes it reads, not only those it leaves to RE2.
      EXPECT_GT(read, 10u) << "rule " << r << ", alternative " << k;
    }
  }
  EXPECT_EQ(readers, 6);
}

// The patterns are compiled only when a search first needs them: each whole pattern and each
// alternative on its own, in both spellings of the classes, must still compile with the groups
// the pattern counts for it.
TEST(ContextRedactionHandReading, EveryAlternativeCompilesOnItsOwn) {
  const BuiltRules built =
      built_rules(detail::Classes{"\\s", "\\t\\p{Zs}", "\\p{L}\\p{N}_", false, "\\p{M}"});
  int alternatives = 0;
  for (const detail::AddedRules* set : {built.rules.get(), built.ascii.get()}) {
    for (int r = 0; r <= static_cast<int>(cr::Rule::random_token); ++r) {
      const detail::Pattern* p = detail::pattern_of(*set, static_cast<cr::Rule>(r));
      if (p == nullptr) continue;
      ASSERT_EQ(p->alone.size(), p->alternatives.size());
      EXPECT_TRUE(p->re->get().ok()) << "rule " << r;
      for (std::size_t k = 0; k < p->alone.size(); ++k, ++alternatives) {
        const RE2& alone = p->alone[k]->get();
        EXPECT_TRUE(alone.ok()) << "rule " << r << ", alternative " << k;
        EXPECT_EQ(alone.NumberOfCapturingGroups(), p->alternatives[k].count)
            << "rule " << r << ", alternative " << k;
      }
    }
  }
  EXPECT_GT(alternatives, 300);
}

}  // namespace
}  // namespace terminal
