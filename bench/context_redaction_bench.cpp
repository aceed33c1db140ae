// Redaction of terminal output next to a plain copy of the same bytes into a zeroing buffer (the
// goal: within 300 times the copy), and of adversarial inputs, each at 256 KiB and at 1 MiB: an
// input made to be worst for one rule (a quadratic search, a long run a pattern must walk, a
// match or near match every few bytes) takes at most 3 times the redaction of plain log text of
// the same length, and the wrapped form of every rule and every row of the credential table (its
// start repeated, a line break near the end) at most 5 times. The ratios are printed as counters
// of the redaction runs; they compare the thread's processor time, which other work on a shared
// machine moves far less than the clock.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "assistant/redaction/context_credential_formats.h"
#include "assistant/redaction/context_redaction.h"
#include "core/secret.h"
#include "text_bench_support.h"

namespace {

// `count` units scaled from their number in 1 MiB, then `filler` to `size` bytes.
std::string units_then(std::size_t size, const std::string& unit, std::size_t per_mebibyte,
                       char filler) {
  const std::size_t count = per_mebibyte * size / 1'048'576;
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; i < count && s.size() + unit.size() <= size; ++i) s += unit;
  s.append(size - s.size(), filler);
  return s;
}

// A lone unit followed by `run` to `size` bytes: one long walk for a pattern that starts there.
std::string one_long_run(std::size_t size, const std::string& head, char run,
                         const std::string& tail) {
  std::string s = head;
  s.append(size - head.size() - tail.size(), run);
  return s + tail;
}

const char* const kLogLines[] = {
    "\x1b[01;34mdrwxr-xr-x\x1b[0m  2 ada ada  4096 Dec 13 22:10 \x1b[01;34msrc\x1b[0m\r\n",
    "-rw-r--r--  1 ada ada 18231 Dec 13 22:09 CMakeLists.txt\r\n",
    "[ 42%] Building CXX object src/core/CMakeFiles/quillspan_core.dir/json.cpp.o\r\n",
    "export DATABASE_URL=postgres://app:pa55word@db.internal:5432/app\r\n",
    "\x1b]0;ada@host: ~/src\x07"
    "ada@host:~/src$ git status\r\n",
    "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVm\r\n",
    "    at Object.<anonymous> (/srv/app/index.js:12:7) token=abc123 user=ada\r\n",
    "2026-12-13T22:10:00Z INFO request done path=/api/v1/items status=200 ms=12\r\n",
};

// Terminal output of a working session: listings, build lines, a few credentials, logs.
std::string realistic(std::size_t size) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < size) s += kLogLines[rng() % std::size(kLogLines)];
  s.resize(size);
  return s;
}

// The same log with `per_mebibyte` lines of `line` spread through it.
std::string log_with(std::size_t size, const std::string& line, std::size_t per_mebibyte) {
  std::mt19937 rng(11);
  const std::size_t every = std::max<std::size_t>(1, 1'048'576 / per_mebibyte / 60);
  std::string s;
  for (std::size_t n = 0; s.size() < size; ++n)
    s += n % every == 0 ? line : kLogLines[rng() % std::size(kLogLines)];
  s.resize(size);
  return s;
}

double copy_seconds(const std::string& input) {
  const double start = thread_seconds();
  for (int i = 0; i < 20; ++i) {
    core::SecretString copy(input.data(), input.size());
    benchmark::DoNotOptimize(copy.data());
  }
  return (thread_seconds() - start) / 20;
}

double redact_seconds(const std::string& input) {
  const double start = thread_seconds();
  std::uint64_t m = 0, r = 0;
  auto out = terminal::context_redaction::redact(input, m, r);
  benchmark::DoNotOptimize(out);
  return thread_seconds() - start;
}

// The realistic time the ratios divide by: the median of several runs after a warm-up, so that
// one run slowed by other work on the machine does not move every ratio of the benchmark.
double realistic_seconds(std::size_t size) {
  const std::string input = realistic(size);
  (void)redact_seconds(input);
  std::vector<double> runs;
  for (int i = 0; i < 9; ++i) runs.push_back(redact_seconds(input));
  std::nth_element(runs.begin(), runs.begin() + 4, runs.end());
  return runs[4];
}

using Maker = std::function<std::string(std::size_t)>;

void run(benchmark::State& state, const Maker& make) {
  (void)terminal::context_redaction::rules();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string input = make(size);
  const double baseline = realistic_seconds(size);
  const double copy = copy_seconds(realistic(size));
  double total = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::uint64_t m = 0, r = 0;
    const double start = thread_seconds();
    auto out = terminal::context_redaction::redact(input, m, r);
    total += thread_seconds() - start;
    ++n;
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(n * static_cast<std::int64_t>(input.size()));
  state.counters["times_copy"] = (total / static_cast<double>(n)) / copy;
  state.counters["times_realistic"] = (total / static_cast<double>(n)) / baseline;
}

struct Case {
  const char* name;
  Maker make;
};

// Each input aims at one rule: the first six, then the rules added after them.
const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {"Realistic", realistic},
      // The first six.
      {"WordCharacters", [](std::size_t n) { return fill(n, "abcdefghijklmnopqrstuvwxyz"); }},
      {"RepeatedAssignments", [](std::size_t n) { return fill(n, "password=x "); }},
      {"EscapeSequences", [](std::size_t n) { return fill(n, "\x1b[1;31m\x1b]0;t\x07"); }},
      {"PemBeginLines", [](std::size_t n) { return fill(n, "-----BEGIN RSA PRIVATE KEY-----\n"); }},
      {"TokenPrefixes", [](std::size_t n) { return fill(n, "eyJ-sk-xoxb-"); }},
      // A URL password holding an at sign, or with no user name: many matches before a long
      // run that a search for the next one walks again after each.
      {"UrlPasswordsBeforeColons",
       [](std::size_t n) { return units_then(n, "a://u:p@h@ ", 16'000, ':'); }},
      {"UrlEmptyUsersBeforeBrackets",
       [](std::size_t n) { return units_then(n, "a://:b@ ", 16'000, '['); }},
      {"ProxyUrlsWithAtSigns",
       [](std::size_t n) {
         return log_with(n, "curl -x http://proxy:pr0xy@p4ss@proxy.example:3128 https://x\r\n",
                         2'000);
       }},
      {"UrlSchemesInOneRun", [](std::size_t n) { return fill(n, "a://:"); }},
      // Known credential formats: prefixes packed without a boundary, bare tokens back to back,
      // and one prefix before a run that never reaches a boundary.
      {"TokenTablePrefixes",
       [](std::size_t n) {
         return fill(n, "glpat-npm_hf_sk_live_dop_v1_xoxe-SG.pypi-AgEIcHlwaS5vcmc");
       }},
      {"TokenTableMatches",
       [](std::size_t n) {
         return fill(n, "npm_abcdefghijklmnopqrstuvwxyz0123456789 glpat-abcdefghij0123456789 ");
       }},
      {"TokenTableOneRun",
       [](std::size_t n) { return one_long_run(n, "sk_live_", 'a', "\xc3\xa9"); }},
      {"DigitsBeforeColons", [](std::size_t n) { return fill(n, "1234567890:AA"); }},
      {"TokensCutByLineBreaks", [](std::size_t n) { return fill(n, "x ghp_abc\nsk-\n"); }},
      // Tokens in full-width forms between tokens in ASCII: both readings find one every few
      // bytes, and what the folded one finds is set apart from what the text's own found.
      {"FullWidthTokensBesideAsciiOnes",
       [](std::size_t n) {
         // "ghp_" and 36 characters, in ASCII and then in full-width forms.
         return fill(n, "ghp_Q7wE9rT2yU4iO6pA8sD0fG3hJ5kL1zX7cV9b "
                     "\xef\xbd\x87\xef\xbd\x88\xef\xbd\x90\xef\xbc\xbf\xef\xbc\xb1"
                     "\xef\xbc\x97\xef\xbd\x97\xef\xbc\xa5\xef\xbc\x99\xef\xbd\x92"
                     "\xef\xbc\xb4\xef\xbc\x92\xef\xbd\x99\xef\xbc\xb5\xef\xbc\x94"
                     "\xef\xbd\x89\xef\xbc\xaf\xef\xbc\x96\xef\xbd\x90\xef\xbc\xa1"
                     "\xef\xbc\x98\xef\xbd\x93\xef\xbc\xa4\xef\xbc\x90\xef\xbd\x86"
                     "\xef\xbc\xa7\xef\xbc\x93\xef\xbd\x88\xef\xbc\xaa\xef\xbc\x95"
                     "\xef\xbd\x8b\xef\xbc\xac\xef\xbc\x91\xef\xbd\x9a\xef\xbc\xb8"
                     "\xef\xbc\x97\xef\xbd\x83\xef\xbc\xb6\xef\xbc\x99\xef\xbd\x82"
                     " ");
       }},
      // Names followed by quoted values on one line: each value reads back only so much of it.
      {"QuotedValuesOnOneLine", [](std::size_t n) { return fill(n, "passphrase: 'x' "); }},
      // Options "-p" with a quote opened and never closed: each is read only to the next blank.
      {"PasswordOptionsWithoutClosingQuotes",
       [](std::size_t n) { return fill(n, " -p 'Qw3rTy8U --pQ"); }},
      // Names of secrets and of other things, with and without values.
      {"SecretNames", [](std::size_t n) { return fill(n, "DB_PASS=x X_KEY: y "); }},
      // The same beside text outside ASCII, which the rules' ASCII twins do not read.
      {"SecretNamesBesideAccents",
       [](std::size_t n) { return fill(n, "DB_PASS=x X_KEY: y caf\xc3\xa9 "); }},
      {"NamesThatAreNotSecrets",
       [](std::size_t n) { return fill(n, "public_key=x token_type: y cache_key=z "); }},
      {"OneLongName", [](std::size_t n) { return one_long_run(n, "x", '_', "key=v"); }},
      {"KeyWordsInOneName", [](std::size_t n) { return fill(n, "_key_pass_token"); }},
      {"QuotedNamesWithoutValues", [](std::size_t n) { return fill(n, "\"pass\":"); }},
      // Command lines.
      {"CommandLines",
       [](std::size_t n) { return fill(n, "mysql -u a -pX -h db; sshpass -f f ssh -p 22 h\n"); }},
      {"OptionsOnOneLine", [](std::size_t n) { return fill(n, "--password x --token y -p "); }},
      {"ClientNamesOnOneLine",
       [](std::size_t n) { return fill(n, "mysql docker login sqlplus "); }},
      {"ClientThenOneLongLine",
       [](std::size_t n) { return one_long_run(n, "mysql ", 'a', " -p"); }},
      {"ToolPasswords",
       [](std::size_t n) {
         return fill(n,
                     "keytool -storepass a; openssl x -passin pass:b; 7z a -pc x; zip -P d "
                     "f; htpasswd -b f u e; smbclient -U u%f; net use \\\\s\\x g\n");
       }},
      {"BasicAuthorization",
       [](std::size_t n) { return fill(n, "Authorization: Basic dXNlcjpw\n"); }},
      {"CurlUsers", [](std::size_t n) { return fill(n, "curl -u a:b "); }},
      // Credential files and configuration formats.
      {"NetrcLines", [](std::size_t n) { return fill(n, "machine h login u password p\n"); }},
      {"NetrcWordsWithoutValues", [](std::size_t n) { return fill(n, "login u password "); }},
      {"PgpassLines", [](std::size_t n) { return fill(n, "db:5432:app:ada:s3cret\n"); }},
      {"ColonsOnOneLine", [](std::size_t n) { return fill(n, "a:1:b:c:"); }},
      {"XmlElements", [](std::size_t n) { return fill(n, "<password>x</password>"); }},
      {"XmlElementsUnclosed", [](std::size_t n) { return fill(n, "<password>"); }},
      {"PhpDefines", [](std::size_t n) { return fill(n, "define('DB_PASSWORD', 'x'); "); }},
      {"ConnectionStrings",
       [](std::size_t n) { return fill(n, "AccountName=a;AccountKey=b;Pwd=c;"); }},
      {"SqlPasswords", [](std::size_t n) { return fill(n, "IDENTIFIED BY 'x' PASSWORD 'y' "); }},
      {"SqlQuotesUnclosed", [](std::size_t n) { return fill(n, "IDENTIFIED BY '"); }},
      {"OracleLogins", [](std::size_t n) { return fill(n, "sqlplus a/b@c "); }},
      {"OracleLoginOneLongLine",
       [](std::size_t n) { return one_long_run(n, "sqlplus ", '/', "a"); }},
      {"ShellTraces", [](std::size_t n) { return fill(n, "+ DB_PW=x\n"); }},
      {"ShellTracesBesideAccents", [](std::size_t n) { return fill(n, "+ DB_PW=x \xc3\xa9\n"); }},
      {"TokensBesideAccents",
       [](std::size_t n) { return fill(n, "npm_abcdefghijklmnopqrstuvwxyz0123456789 \xc3\xa9 "); }},
      {"PasswordHashes",
       [](std::size_t n) { return fill(n, "root:$6$salt$abcdefghijklmnop:19000:0:99999:7:::\n"); }},
      {"HashPrefixes", [](std::size_t n) { return fill(n, "$6$$2b$$argon2id$"); }},
      {"KeyWrappingsUnclosed",
       [](std::size_t n) { return fill(n, "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n"); }},
      {"PuttyPrivateLines", [](std::size_t n) { return fill(n, "Private-Lines: 1\nAAAA\n"); }},
      {"JsonWebKeys", [](std::size_t n) { return fill(n, "{\"d\": \"abcdefghijklmnopqrstuv\"}"); }},
      {"Cookies", [](std::size_t n) { return fill(n, "Cookie: a=b; c=d; "); }},
      {"CookieHeadersWithoutValues", [](std::size_t n) { return fill(n, "Set-Cookie: "); }},
      // Twelve words or more after a recovery phrase's label: one long walk of its counted words.
      {"RecoveryPhraseWords",
       [](std::size_t n) { return "seed phrase:\n" + fill(n - 13, "1. Abc 2. abc ABC "); }},
      {"RecoveryCodes",
       [](std::size_t n) { return "recovery codes:\n" + fill(n - 16, "abcde-12345\n"); }},
      {"InstallerPasswords",
       [](std::size_t n) {
         return fill(n, "A temporary password is generated for root@localhost: x\n");
       }},
      // The general layer: names that say no secret before values without white space (each
      // value read once), labels that say none, lines a command printed after naming a token,
      // words in other scripts with lookalikes beside them.
      {"GeneralNamesWithoutSpaces", [](std::size_t n) { return fill(n, "token_type=;Key=a&"); }},
      {"LabelsThatAreNotSecrets", [](std::size_t n) { return fill(n, "auth_url: x ?p=1\n"); }},
      {"PrintedTokens",
       [](std::size_t n) { return fill(n, "$ cat token\nQx7Zr9Kp2WLm4Rt8Wz1C\n"); }},
      {"FoldedNames",
       [](std::size_t n) { return fill(n, "p\u0430ss\uff1ax \u043f\u0430\u0440\u043e\u043b\u044c: y "); }},
      // What the random-token rule reads around a token: a long command line of paths that name
      // secrets before each printed line, log lines of bracketed ids behind many fields, URLs of
      // many segments, and tokens of the forms of public values (base58, KSUID, binary base64).
      {"PrintedAfterLongCommands",
       [](std::size_t n) {
         return fill(n, "$ git log --grep=x -- " + fill(220, "a/secret ") + "\nQx7Zr9Kp2WLm4Rt8Wz1C\n");
       }},
      {"BracketedIdsBehindFields",
       [](std::size_t n) { return fill(n, fill(200, "[I] ") + "[Qx7Zr9Kp2WLm4Rt8Wz1C] ok\n"); }},
      {"UrlSegments",
       [](std::size_t n) {
         return fill(n, "https://h.example.com/" + fill(300, "Qx7Zr9Kp2WLm4Rt8Wz1C/") + " ");
       }},
      {"PublicValueForms",
       [](std::size_t n) {
         return fill(n,
                     "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2 QmXoypizjW3WknFiJnKLwHCnL72vedxjQkDDP1mXWo6"
                     "uco 37dGamkiV9h2iy1QUOAb1bIVbh9 H4sIAAAAAAACA0sqzcxJUTAxtDBSSMvMyyzOSE1R ");
       }},
      // What the general layer reads around the commands of password tools and scripts: long
      // here-documents fed to ftp, ACL rules of many words, sentences after words for a password,
      // tokens of many dashes that may hold push ids, prompts of expect scripts with no send.
      {"FtpScriptsOfLongLines",
       [](std::size_t n) { return fill(n, "ftp -n h <<E\nuser a " + fill(400, "b ") + "\n"); }},
      {"AclRulesOfManyWords",
       [](std::size_t n) {
         return fill(n, "redis> ACL SETUSER a on " + fill(300, ">p <q ~k +@all ") + "\n");
       }},
      {"SentencesAfterPasswordWords",
       [](std::size_t n) {
         return fill(n, "Passwort: mindestens 8 Zeichen, ge\u00e4ndert am 2026-01-05\n");
       }},
      {"DashedTokens", [](std::size_t n) { return fill(n, "-KHCKYBamg-EcGarKl7aL-Qx7Zr9Kp2W-Lm4 "); }},
      {"ExpectPromptsWithoutSends",
       [](std::size_t n) { return fill(n, "expect \"assword:\" {\n exp_continue\n}\n"); }},
      // Output a line editor redrew: wraps at the margin and cursor moves.
      {"LineEditorRedraws",
       [](std::size_t n) { return fill(n, "token=a \rbc\b\b\x1b[K\x1b[A\x1b[3C"); }},
  };
  return c;
}

// The rules for tools' arguments, configurations, calls in code, continued strings, recovery
// lists, keys printed in parts and public ids by their place: each as a realistic line among log
// lines, and each as a pathological run that starts a match on every few bytes and never ends it.
const std::vector<Case>& argument_cases() {
  static const std::vector<Case> c = {
      {"ArgumentsRealistic",
       [](std::size_t n) {
         return log_with(n,
                         "$ mc alias set b http://h:9000 svc Rk7vQ2pLm9xWz4tB\n"
                         "db2 connect to S user u using Qz8mPw4rdx\n  stats auth a:Hx7kP2qz\n"
                         "$pdo = new PDO('mysql:host=db', 'u', 'Pd0xR7qzK');\n"
                         "r = requests.get(url, auth=('api', 'Rq7zW2pLxk'))\n"
                         "GET /a?sid=q7f2kd93ls8x1vmc4n0b HTTP/1.1\np4ssw0rd=Xk9mQ2zTe\n"
                         "https://www.figma.com/file/Qx7Lp2Tz9Rm4Wv8KsN3bY6/D spotify:track:"
                         "7mQzK2vLp9XwR4tB8nYc3d\n",
                         2000);
       }},
      {"ArgumentsWithoutSecrets",
       [](std::size_t n) {
         return fill(n, "mc alias set a b connect to x user y new PDO(a, b, getConnection(u, ");
       }},
      {"MailAccountsWithoutPass",
       [](std::size_t n) { return fill(n, "IMAPAccount a\nHost h\nUser u\n  user \"x\" "); }},
      {"ConcatenationsWithoutClose",
       [](std::size_t n) { return fill(n, "token = [REDACTED]\n  \"ab\"\n  'cd'\n"); }},
      {"RecoveryListsCutShort",
       [](std::size_t n) { return fill(n, "mnemonic:\n" + fill(110, "  - word\n") + "x\n"); }},
      {"KeysPrintedInParts",
       [](std::size_t n) { return fill(n, "$ cat a.key\n" + fill(600, "9c41e07bd2a85f36\n")); }},
      {"SignaturesAndPublicPlaces",
       [](std::size_t n) {
         return fill(n,
                     "gpgsig -----BEGIN PGP SIGNATURE-----\n iQIzBAABCAAdFiEEm3Xq8Tz2Lp7Rv4Kd9N\n"
                     " -----END PGP SIGNATURE-----\nhttps://vercel.com/a/b/9Xq2LpT7mRz4Wv8KsN3b "
                     "list=PLq8Zr2TxW4vNm7Kd3Yb9Lc data-sitekey=\"6LdK7xQUAAAAAJ9pZmW3vR2\" ");
       }},
  };
  return c;
}

// The wrapped form of a rule or a table row: `unit` (its prefix and the start of a token)
// repeated to the size, then a line break and one more character near the end, so that a pass
// that joins a token cut by a line break sees one long line of candidates before that break.
std::string wrapped_form(std::size_t size, const std::string& unit) {
  return fill(size - 2, unit) + "\nZ";
}

// The start of a token of a table row: its prefix and a few characters of its body, then one
// that is not a word character where the body allows one (the next prefix then starts on a
// word boundary), else nothing (the prefixes run together into one word).
std::string table_unit(const terminal::context_redaction::CredentialFormat& f) {
  const std::string_view a = f.alphabet;
  const char first = a.empty() ? 'X' : a.front();
  std::string unit(f.prefix);
  unit.append(3, first);
  if (a.find('-') != std::string_view::npos)
    unit += '-';
  else if (a.find('=') != std::string_view::npos)
    unit += '=';
  return unit;
}

// The starts of what each rule looks for, as a wrapped form repeats them.
const std::vector<std::pair<std::string, std::string>>& rule_units() {
  static const std::vector<std::pair<std::string, std::string>> u = {
      // The first six: vendor tokens (also what the wrapped-token rule joins), JWTs, Bearer,
      // assignments, URL credentials, private-key lines.
      {"AwsKey", "AKIAX-"},
      {"AwsSession", "ASIA0-"},
      {"GoogleKey", "AIzaX-"},
      {"GithubToken", "ghp_X-"},
      {"GithubPat", "github_pat_X-"},
      {"SlackToken", "xoxb-X-"},
      {"ProviderKey", "sk-X-"},
      {"Jwt", "eyJX.eyJX."},
      {"Bearer", "Bearer X"},
      {"Assignment", "password=X"},
      {"UrlCredentials", "a://u:X"},
      {"PrivateKey", "-----BEGIN X PRIVATE KEY"},
      // The rules added after them.
      {"UrlPasswordRest", "a://:X@"},
      {"KeyBody", "\"d\": \"X"},
      {"PasswordHash", "$6$X$"},
      {"AuthorizationCredentials", "Authorization: X "},
      {"DatabaseLogin", "sqlplus a/X"},
      {"CredentialFile", "machine h login u password X"},
      {"SecretField", "<password>X"},
      {"SecretName", "DB_PASS=X"},
      {"AfterMarker", "pass=>X"},
      {"PasswordOption", "--password X"},
      {"ClientPassword", "mysql -pX"},
      {"CurlPassword", "curl -u a:X"},
      {"Cookie", "Cookie: a=X"},
      {"PrintedSecret", "cat secret.txt X"},
      // Whole values and the general layer.
      {"LabelRest", "password: X "},
      {"YamlBlock", "password: |X"},
      {"TomlTripleQuotes", "password = \"\"\"X"},
      {"ShellQuoting", "P='a'\\''b"},
      {"SecretWords", "Passwort\uff1aX "},
      {"QueryString", "?psw=X&"},
      {"HighEntropy", "Qx7Zr9Kp2W"},
      // Configuration formats, clients and tools, and the general layer's other forms.
      {"EnvEntries", "- name: A_TOKEN\n  value: X\n"},
      {"TerraformVariables", "variable \"a\" {\n"},
      {"DevicePasswords", "enable password 0 X\n"},
      {"SnmpUsers", "snmp-server user a b v3 auth sha X "},
      {"HaproxyUsers", "user a insecure-password X\n"},
      {"DockerAuth", "\"auth\": \"YWE6"},
      {"WordpressKeys", "define('AUTH_KEY', 'X"},
      {"OdbcBraces", "Pwd={a;b"},
      {"PsExec", "psexec -u a -p X "},
      {"Vncpasswd", "echo X | vncpasswd <<< "},
      {"RecoveryPhrases", "seed phrase: 1. Abc "},
      {"QueryCodes", "?otp=123456&"},
      {"MathLetters", "\U0001d429\U0001d41a\U0001d42c\U0001d42c: X "},
      {"ScriptWords", "\u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631:X "},
      // Password tools and scripts, and public places and forms.
      {"LdapTools", "ldappasswd -s X "},
      {"SambaClients", "smbclient //h/s X "},
      {"SecureStrings", "ConvertTo-SecureString 'X' -a "},
      {"RedisAuth", "redis> AUTH a X "},
      {"FtpScripts", "ftp <<E\nuser a X\n"},
      {"ExpectScripts", "expect \"assword:\" send \"X\" "},
      {"PhraseLists", "mnemonic: [\"abc\", "},
      {"PushIds", "/-KHCKYBamgEcGarKl7aL"},
      {"PublicSegments", "https://h.io/track/Qx7Zr9Kp2WLm4Rt8Wz1C/"},
      {"SmallCapitals", "\u1d18\u1d00ss\u1d21\u1d0f\u0280\u1d05: X "},
      {"StatedRules", "Passwort: mindestens X "},
      // Agent and daemon configurations, a password piped into a registry login, a document
      // inside a JSON string, a Google document's link.
      {"SnmpdCommunities", "rocommunity X 10.0.0.0/8\ncom2sec a b X "},
      {"BindPasswords", "bindpw X\n"},
      {"ChapSecrets", "\"a\" * \"X\" * "},
      {"RegistryPipes", "echo X | docker login --password-stdin "},
      {"EscapedJson", "{\\\"db_password\\\": \\\"X"},
      {"GoogleDocuments", "https://docs.google.com/document/d/Qx7Zr9Kp2WLm4Rt8Wz1C/"},
  };
  return u;
}

// Every wrapped form in one run, each redacted once against the plain log of the same size:
// the worst ratio is the counter (and its form is printed once).
void wrapped_forms(benchmark::State& state) {
  (void)terminal::context_redaction::rules();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::pair<std::string, std::string>> forms = rule_units();
  for (const auto& f : terminal::context_redaction::kCredentialFormats)
    forms.emplace_back(std::string(f.service) + " " + std::string(f.credential), table_unit(f));
  const double baseline = realistic_seconds(size);
  double worst = 0;
  std::string worst_name;
  for (auto _ : state) {
    for (const auto& [name, unit] : forms) {
      const std::string input = wrapped_form(size, unit);
      const double ratio = redact_seconds(input) / baseline;
      if (ratio > worst) {
        worst = ratio;
        worst_name = name;
      }
    }
  }
  state.counters["worst_times_realistic"] = worst;
  state.counters["forms"] = static_cast<double>(forms.size());
  state.SetLabel("worst: " + worst_name);
}

// A run of one vendor's prefixes, each with characters of its body, then a line break ("AIzaX-"
// to the size, then "\nZ"): a pass that reads each prefix's body to the end of the run reads the
// run once per prefix in it. At four sizes, so that the time shows how it grows.
void prefix_run(benchmark::State& state) {
  run(state, [](std::size_t n) { return wrapped_form(n, "AIzaX-"); });
}

[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_RedactGoogleKeyPrefixesInOneRun", prefix_run)
      ->Arg(16 << 10)
      ->Arg(64 << 10)
      ->Arg(256 << 10)
      ->Arg(1 << 20)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_RedactWrappedForms", wrapped_forms)
      ->Arg(256 << 10)
      ->Arg(1 << 20)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  for (const auto& c : cases()) {
    benchmark::RegisterBenchmark((std::string("BM_Redact") + c.name).c_str(),
                                 [make = c.make](benchmark::State& s) { run(s, make); })
        ->Arg(256 << 10)
        ->Arg(1 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  for (const auto& c : argument_cases()) {
    benchmark::RegisterBenchmark((std::string("BM_Redact") + c.name).c_str(),
                                 [make = c.make](benchmark::State& s) { run(s, make); })
        ->Arg(128 << 10)
        ->Arg(1 << 20)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
