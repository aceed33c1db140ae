// The work of every rule grows in proportion to the text: for each prefix of the published
// formats (and each marker the other rules look for), that prefix followed by characters of its
// body's alphabet, repeated, then a line break, is given to each rule on its own and to the whole
// redaction at two sizes, and the characters they read (counted by the redaction itself, no
// clock) may grow no faster than the text. A rule that reads a run of prefixes once per prefix in
// it ("AIzaX-AIzaX-…") reads sixteen times as much at four times the size.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/redaction/context_credential_formats.h"
#include "assistant/redaction/context_redaction.h"
#include "assistant/redaction/context_redaction_detail.h"

namespace terminal {
namespace {

namespace cr = context_redaction;
using cr::Rule;

constexpr std::size_t kSmall = 4096;
constexpr std::size_t kLarge = 4 * kSmall;
// Four times the text may cost at most this many times the work (a pass that reads each
// character a fixed number of times gives 4; one that reads a run once per prefix in it, 16).
constexpr double kMostGrowth = 6.0;

// The characters of a character class's body ("A-Za-z0-9_-"), in order.
std::string characters_of(std::string_view cls) {
  std::string out;
  for (std::size_t i = 0; i < cls.size(); ++i) {
    if (cls[i] == '\\' && i + 1 < cls.size()) {
      out += cls[++i];
    } else if (i + 2 < cls.size() && cls[i + 1] == '-') {
      for (char c = cls[i]; c <= cls[i + 2]; ++c) out += c;
      i += 2;
    } else {
      out += cls[i];
    }
  }
  return out;
}

// One unit of a run: the prefix with one character of its alphabet and the last (a separator
// such as "-" where there is one: "AIzaX-"), or with a body that mixes the alphabet's classes and
// is long enough for a token cut short, also as a line.
std::vector<std::string> units(std::string_view prefix, std::string_view alphabet) {
  const std::string chars = characters_of(alphabet);
  std::vector<std::string> out;
  std::string shortest(prefix);
  shortest += chars[chars.size() / 2];
  shortest += chars.back();
  out.push_back(shortest);
  std::string mixed(prefix);
  for (std::size_t k = 0; k < 16; ++k) mixed += chars[(k * 7 + 3) % chars.size()];
  out.push_back(mixed);
  // The same on a line of its own: the rules that read on over the next lines meet one each time.
  out.push_back(mixed + "\n");
  return out;
}

struct Case {
  std::string name;
  std::string unit;
};

std::vector<Case> cases() {
  std::vector<Case> out;
  std::set<std::string> seen;
  const auto add = [&](std::string_view prefix, std::string_view alphabet) {
    for (std::string& u : units(prefix, alphabet))
      if (seen.insert(u).second) out.push_back({std::string(prefix), std::move(u)});
  };
  for (const auto& f : cr::kCredentialFormats)
    if (!f.prefix.empty()) add(f.prefix, f.alphabet);
  // The vendors of the first rules, JWTs, and the markers the other rules look for.
  for (const std::string_view p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"})
    add(p, "A-Za-z0-9_");
  add("AKIA", "A-Z0-9");
  add("ASIA", "A-Z0-9");
  add("AIza", "A-Za-z0-9_-");
  add("sk-", "A-Za-z0-9_-");
  add("xoxb-", "A-Za-z0-9-");
  add("eyJ", "A-Za-z0-9_.-");
  constexpr std::string_view kToken = "A-Za-z0-9+/=_-";
  for (const std::string_view marker : {
           "-----BEGIN RSA PRIVATE KEY-----\n",
           "-----END RSA PRIVATE KEY-----\n",
           "Bearer ",
           "Authorization: Basic ",
           "password=",
           "password: ",
           "\"password\": \"",
           "\\\"db_password\\\": \\\"",
           "api_key=",
           "client_secret=",
           "token ",
           "https://",
           "https://user:",
           "://:",
           "[REDACTED CREDENTIALS]@",
           "[REDACTED]",
           "= [REDACTED]\"",
           " -p",
           " -p '",
           " --password=",
           " --password ",
           " -pw ",
           "mysql -p",
           "sshpass -p ",
           "redis-cli -a ",
           "curl -u u:",
           "docker login -u a -p ",
           "| docker login --password-stdin ",
           "echo ",
           "Cookie: a=",
           "Set-Cookie: PHPSESSID=",
           "PHPSESSID=",
           "user ",
           "pass ",
           "snmp-server community ",
           "rocommunity ",
           "bindpw ",
           "\"alice\" * \"",
           "\"auth\": \"",
           "export API_TOKEN=",
           "<<EOF\n",
           "key: |\n  ",
           "https://docs.google.com/document/d/",
           "?token=",
           "&sig=",
           "AAAA",
           // Outside ASCII: a word for a password with a full-width colon, a lookalike letter
           // in a name, a vendor's prefix in full-width forms.
           "Passwort\uff1a",
           "p\u0430ss: ",
           "\uff47\uff48\uff50\uff3f",
       })
    add(marker, kToken);
  // And every text an alternative of the added rules looks for before it searches.
  for (const std::string_view needle : cr::detail::needles_for_testing()) add(needle, kToken);
  return out;
}

std::string run_of(const std::string& unit, std::size_t size) {
  std::string text;
  while (text.size() + unit.size() <= size) text += unit;
  return text + "\nZ";
}

struct Pass {
  const char* name;
  bool replaced;  // one of the first rules' replacements, else an added rule
  Rule rule;
};

constexpr Pass kPasses[] = {
    {"vendor_token", true, Rule::vendor_token},
    {"jwt", true, Rule::jwt},
    {"bearer", true, Rule::bearer},
    {"assignment", true, Rule::assignment},
    {"url_credentials", true, Rule::url_credentials},
    {"known_token", false, Rule::known_token},
    {"wrapped_token", false, Rule::wrapped_token},
    {"cut_token", false, Rule::cut_token},
    {"url_password_rest", false, Rule::url_password_rest},
    {"key_body", false, Rule::key_body},
    {"password_hash", false, Rule::password_hash},
    {"authorization_credentials", false, Rule::authorization_credentials},
    {"database_login", false, Rule::database_login},
    {"credential_file", false, Rule::credential_file},
    {"cookie", false, Rule::cookie},
    {"printed_secret", false, Rule::printed_secret},
    {"secret_field", false, Rule::secret_field},
    {"config_secret", false, Rule::config_secret},
    {"secret_name", false, Rule::secret_name},
    {"after_marker", false, Rule::after_marker},
    {"client_password", false, Rule::client_password},
    {"curl_password", false, Rule::curl_password},
    {"password_option", false, Rule::password_option},
    {"p_option", false, Rule::p_option},
    {"tool_secret", false, Rule::tool_secret},
    {"context_secret", false, Rule::context_secret},
    {"general_name", false, Rule::general_name},
    {"triple_quoted", false, Rule::triple_quoted},
    {"whole_value", false, Rule::whole_value},
    {"random_token", false, Rule::random_token},
};

// The characters one pass reads over `text`.
std::uint64_t work(const Pass& pass, const std::string& text) {
  (void)cr::take_characters_read_for_testing();
  core::SecretString s;
  s.assign(text.data(), text.size());
  std::uint64_t masked = 0;
  if (pass.replaced)
    cr::replace(s, pass.rule, "[REDACTED]", masked);
  else
    cr::mask(s, pass.rule, "[REDACTED]", masked);
  return cr::take_characters_read_for_testing();
}

// The characters the whole redaction reads over `text`.
std::uint64_t work(const std::string& text) {
  (void)cr::take_characters_read_for_testing();
  std::uint64_t masked = 0, removed = 0;
  EXPECT_TRUE(cr::redact(text, masked, removed).has_value());
  return cr::take_characters_read_for_testing();
}

std::string shown(std::string_view unit) {
  std::string out;
  for (const char c : unit) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// Work at the larger size within kMostGrowth times the work at the smaller, and the smaller at
// least read once (a counter that reads nothing proves nothing).
void expect_linear(const char* what, const std::string& unit, std::uint64_t small,
                   std::uint64_t large) {
  EXPECT_LE(static_cast<double>(large), kMostGrowth * static_cast<double>(small) + 64.0)
      << what << " over runs of \"" << shown(unit) << "\": " << small << " characters read at "
      << kSmall << " bytes, " << large << " at " << kLarge;
}

TEST(ContextRedactionWork, TheCounterCountsWhatARuleReads) {
  const std::string text = run_of("plain words ", kSmall);
  for (const Pass& pass : kPasses)
    EXPECT_GE(work(pass, text), text.size() / 2) << pass.name << " read nothing";
  EXPECT_GE(work(text), text.size());
}

TEST(ContextRedactionWork, EveryRuleReadsARunOfPrefixesInProportionToItsSize) {
  ASSERT_GT(cr::detail::needles_for_testing().size(), 40u);
  const auto all = cases();
  ASSERT_GT(all.size(), 200u);
  for (const Case& c : all) {
    const std::string small = run_of(c.unit, kSmall);
    const std::string large = run_of(c.unit, kLarge);
    for (const Pass& pass : kPasses)
      expect_linear(pass.name, c.unit, work(pass, small), work(pass, large));
  }
}

TEST(ContextRedactionWork, TheWholeRedactionReadsARunOfPrefixesInProportionToItsSize) {
  for (const Case& c : cases())
    expect_linear("redact", c.unit, work(run_of(c.unit, kSmall)), work(run_of(c.unit, kLarge)));
}

}  // namespace
}  // namespace terminal
