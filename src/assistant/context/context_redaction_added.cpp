// The rules added after the first six. Each finds a secret by its context (a published token
// format, a name, an option, a file format, a clause) and masks only the secret: the name, flag,
// scheme or host around it stays, so a person reviewing the request still sees what was there.
//
// Every rule is one RE2 pattern (linear in the text) searched left to right, each search
// resuming where the last match ended, with any hand-made candidate search cached so that no
// part of the text is searched again: a pass is linear in the text. A match whose name or value
// turns out not to hold a secret is passed over whole.
//
// Names. A rule that goes by a name masks a value only when the name says it holds a secret:
// the name's words (split at punctuation and at lower-to-upper case changes) end in a word for
// a secret (password, passphrase, secret, token, credentials, psk, pw, ...), after dropping words
// that only say how or where the value is kept (value, data, base64, hash, prod, 2, ...). "key"
// counts with a qualifier that is not one of the many non-secret keys (public, primary, sort,
// cache, idempotency, foreign, hash, ...); "token" not after next, page, cursor and the like;
// "pass" alone not before a number; "auth" only before a value that looks like a credential.
// A name with the word public in it, or that begins with no, ask, prompt, skip and the like,
// never counts. Values that are paths, variables, placeholders, public SSH keys, booleans or
// already hidden are never masked by a name.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/context/context_credential_formats.h"
#include "assistant/context/context_redaction_detail.h"
#include "core/result.h"
#include "core/utf8.h"

namespace terminal::context_redaction::detail {

namespace {

using Text = core::SecretString;

// ---- Names and values ---------------------------------------------------------------------

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }
char to_lower(char c) { return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The words of a name, in lower case: runs of ASCII letters and digits, split where a lower-case
// letter or digit is followed by an upper-case one, and inside a run of capitals before the last
// one when a lower-case letter follows it ("APIKey" is "api", "key").
std::vector<std::string> name_words(std::string_view name) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < name.size()) {
    if (!ascii_alnum(name[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < name.size() && ascii_alnum(name[end])) ++end;
    std::string word;
    for (std::size_t k = i; k < end; ++k) {
      const char c = name[k];
      if (k > i && ascii_upper(c)) {
        const char before = name[k - 1];
        const bool after_lower = ascii_lower(before) || ascii_digit(before);
        const bool capital_run_ends =
            ascii_upper(before) && k + 1 < end && ascii_lower(name[k + 1]);
        if ((after_lower || capital_run_ends) && !word.empty()) {
          words.push_back(std::move(word));
          word.clear();
        }
      }
      word.push_back(to_lower(c));
    }
    words.push_back(std::move(word));
    i = end;
  }
  return words;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), ascii_digit);
}

// A word without its trailing digits ("password2" is "password"), unless nothing else is left.
std::string_view stem(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && ascii_digit(word[end - 1])) --end;
  return end == 0 ? word : word.substr(0, end);
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

constexpr std::array<std::string_view, 3> kPublicWords = {"public", "publishable", "pub"};

constexpr std::array<std::string_view, 32> kNegations = {
    "no",     "ask",     "prompt", "require", "required", "skip",  "disable",  "disabled",
    "enable", "enabled", "allow",  "allowed", "read",     "show",  "print",    "forget",
    "empty",  "min",     "max",    "has",     "is",       "need",  "needs",    "permit",
    "hide",   "mask",    "masked", "redact",  "redacted", "check", "validate", "verify"};

// Words after the secret word that only say how, where or for what the value is kept.
constexpr std::array<std::string_view, 42> kTrailingWords = {
    "value",        "val",   "data",       "base",  "b64",         "base64",  "hex",
    "raw",          "plain", "plaintext",  "clear", "cleartext",   "enc",     "encrypted",
    "encoded",      "str",   "string",     "text",  "hash",        "digest",  "confirm",
    "confirmation", "again", "repeat",     "new",   "old",         "current", "prev",
    "previous",     "prod",  "production", "dev",   "development", "test",    "testing",
    "staging",      "stage", "live",       "local", "bytes",       "literal", "ident"};

constexpr std::array<std::string_view, 21> kSecretWords = {
    "password",   "passwd",     "passphrase",  "pwd",       "pw",           "passcode",
    "secret",     "credential", "credentials", "psk",       "apikey",       "secretkey",
    "privatekey", "accesskey",  "accesstoken", "authtoken", "refreshtoken", "clientsecret",
    "passin",     "passout",    "pwhash"};

constexpr std::array<std::string_view, 24> kTokenNotSecret = {
    "next",   "page",       "continuation", "pagination", "cursor", "sync",  "resume", "start",
    "end",    "max",        "min",          "num",        "count",  "total", "input",  "output",
    "prompt", "completion", "eos",          "bos",        "pad",    "unk",   "sep",    "cls"};

// What a key is for when it is no secret: database and cache keys, keys of a structure, public
// keys of hosts and signers, and the verbs and words of a sentence about a key.
constexpr std::array<std::string_view, 108> kKeyNotSecret = {"primary",     "sort",
                                                             "cache",       "idempotency",
                                                             "foreign",     "hash",
                                                             "partition",   "range",
                                                             "unique",      "composite",
                                                             "compound",    "index",
                                                             "lookup",      "row",
                                                             "object",      "routing",
                                                             "shard",       "sharding",
                                                             "group",       "message",
                                                             "dedup",       "deduplication",
                                                             "join",        "search",
                                                             "cursor",      "page",
                                                             "ssh",         "host",
                                                             "gpg",         "pgp",
                                                             "kms",         "dist",
                                                             "natural",     "surrogate",
                                                             "candidate",   "alternate",
                                                             "super",       "map",
                                                             "dict",        "hot",
                                                             "translation", "locale",
                                                             "lang",        "i18n",
                                                             "label",       "node",
                                                             "cluster",     "bucket",
                                                             "s3",          "prefix",
                                                             "order",       "item",
                                                             "entry",       "field",
                                                             "column",      "table",
                                                             "record",      "lock",
                                                             "queue",       "topic",
                                                             "event",       "metric",
                                                             "tag",         "ref",
                                                             "gen",         "generate",
                                                             "import",      "export",
                                                             "delete",      "del",
                                                             "list",        "recv",
                                                             "send",        "sign",
                                                             "edit",        "add",
                                                             "create",      "show",
                                                             "get",         "revoke",
                                                             "trust",       "refresh",
                                                             "fetch",       "select",
                                                             "use",         "default",
                                                             "with",        "from",
                                                             "for",         "the",
                                                             "a",           "an",
                                                             "of",          "by",
                                                             "to",          "in",
                                                             "on",          "at",
                                                             "this",        "that",
                                                             "your",        "my",
                                                             "our",         "their",
                                                             "its",         "each",
                                                             "any",         "which"};

constexpr std::array<std::string_view, 10> kGluedSecretEndings = {
    "password",   "passwd",      "passphrase", "secret",    "token",
    "credential", "credentials", "apikey",     "secretkey", "privatekey"};

// Service names written in one word before "pass" (PGPASS, DBPASS, keytool's storepass).
constexpr std::array<std::string_view, 54> kGluedPassOwners = {
    "db",       "pg",        "mysql",  "mariadb",  "mongo",      "redis", "smtp",  "imap",  "pop",
    "pop3",     "ftp",       "sftp",   "ldap",     "root",       "admin", "user",  "mail",  "sql",
    "wifi",     "vnc",       "rpc",    "rabbit",   "amqp",       "mqtt",  "nats",  "store", "key",
    "srcstore", "deststore", "srckey", "destkey",  "ssh",        "sudo",  "proxy", "http",  "bind",
    "login",    "web",       "api",    "app",      "master",     "vault", "smb",   "cifs",  "samba",
    "ora",      "oracle",    "db2",    "keystore", "truststore", "jks",   "pfx",   "p12",   "cert"};

// Words written in one word before "key" that make it a secret key (SECRETKEY, AccountKey).
constexpr std::array<std::string_view, 20> kGluedKeyOwners = {
    "api",     "secret",  "private", "access",  "master", "signing", "encryption",
    "session", "account", "shared",  "license", "app",    "client",  "auth",
    "storage", "server",  "hmac",    "aes",     "jwt",    "crypt"};

// The value as written: quotation marks around it removed.
std::string_view unquoted(std::string_view v) {
  if (v.size() >= 1 && (v.front() == '"' || v.front() == '\'')) {
    const char q = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == q) v.remove_suffix(1);
  }
  return v;
}

bool identifier_char(char c) { return ascii_alnum(c) || c == '_'; }

// A value that is not a secret by its form: nothing, a boolean or null, a path, a variable or a
// command that makes one, a placeholder, something already hidden, a public SSH key.
bool ordinary_value(std::string_view raw) {
  const std::string_view v = unquoted(raw);
  if (v.empty()) return true;
  std::string low(v.size(), ' ');
  std::transform(v.begin(), v.end(), low.begin(), to_lower);
  static constexpr std::array<std::string_view, 10> kWords = {
      "true", "false", "yes", "no", "on", "off", "null", "none", "nil", "undefined"};
  if (one_of(std::string_view(low), kWords)) return true;
  for (std::string_view p : {"/",
                             "~/",
                             "./",
                             "../",
                             "$HOME/",
                             "${HOME}/",
                             "file://",
                             "$(",
                             "`",
                             "{{",
                             "${{",
                             "ssh-",
                             "ecdsa-sha2-",
                             "sk-ssh-",
                             "sk-ecdsa-",
                             "process.env.",
                             "os.environ",
                             "os.getenv(",
                             "os.Getenv(",
                             "getenv(",
                             "env(",
                             "ENV[",
                             "ENV.fetch(",
                             "System.getenv(",
                             "Environment.GetEnvironmentVariable(",
                             "!vault",
                             "ENC["})
    if (v.starts_with(p)) return true;
  if (v.size() >= 2 && v.front() == '(' && v.back() == ')')
    return true;  // "(hidden)", "(none)": what a tool shows in place of a secret
  if (v.size() >= 3 && ascii_alnum(v[0]) && !ascii_digit(v[0]) && v[1] == ':' &&
      (v[2] == '\\' || v[2] == '/'))
    return true;  // a Windows path
  if (v.front() == '$') {
    std::string_view name = v.substr(1);
    if (name.starts_with("{") && name.ends_with("}")) name = name.substr(1, name.size() - 2);
    if (!name.empty() && !ascii_digit(name[0]) &&
        std::all_of(name.begin(), name.end(), identifier_char))
      return true;
  }
  if (v.size() >= 3 && v.front() == '%' && v.back() == '%' &&
      std::all_of(v.begin() + 1, v.end() - 1, identifier_char))
    return true;
  if (v.size() >= 2 && v.front() == '<' && v.back() == '>' &&
      v.find_first_of("<>", 1) == v.size() - 1)
    return true;  // a placeholder
  if (std::all_of(v.begin(), v.end(), [](char c) { return c == '*'; })) return true;
  if (v.size() >= 3 && (std::all_of(v.begin(), v.end(), [](char c) { return c == 'x'; }) ||
                        std::all_of(v.begin(), v.end(), [](char c) { return c == 'X'; })))
    return true;
  return false;
}

// A value under "auth" that looks like a credential rather than a setting ("ldap", "required").
bool credential_like(std::string_view raw) {
  const std::string_view v = unquoted(raw);
  if (v.size() < 8 || ordinary_value(raw)) return false;
  return std::any_of(v.begin(), v.end(), [](char c) {
    return ascii_digit(c) || ascii_upper(c) || c == '+' || c == '/' || c == '=' || c == ':';
  });
}

enum class Glued { allowed, pass_only };

bool secret_name(std::string_view name, std::string_view value, Glued glued = Glued::allowed) {
  std::vector<std::string> words = name_words(name);
  if (words.empty()) return false;
  for (const auto& w : words)
    if (one_of(std::string_view(w), kPublicWords)) return false;
  if (words.size() > 1 && one_of(std::string_view(words.front()), kNegations)) return false;
  while (words.size() > 1 &&
         (one_of(std::string_view(words.back()), kTrailingWords) || all_digits(words.back())))
    words.pop_back();
  const std::string_view last = stem(words.back());
  const std::string_view before =
      words.size() > 1 ? std::string_view(words[words.size() - 2]) : std::string_view();
  if (one_of(last, kSecretWords)) return true;
  if (last == "token") return !one_of(before, kTokenNotSecret);
  if (last == "pass") {
    if (!before.empty()) return true;
    // Alone, "pass" is also a count of passed tests ("pass=12", "PASS: 5").
    return !all_digits(unquoted(value)) && name.find("PASS") == std::string_view::npos;
  }
  if (last == "key")
    return !before.empty() && !one_of(before, kKeyNotSecret) &&
           !one_of(stem(before), kKeyNotSecret);
  if (last == "auth") return credential_like(value);
  if (glued == Glued::allowed) {
    for (std::string_view ending : kGluedSecretEndings) {
      if (last.size() > ending.size() && last.ends_with(ending)) {
        if (ending == "token")
          for (std::string_view no : kTokenNotSecret)
            if (last.starts_with(no)) return false;
        return true;
      }
    }
    if (last.size() > 3 && last.ends_with("key") &&
        one_of(last.substr(0, last.size() - 3), kGluedKeyOwners))
      return true;
  }
  return last.size() > 4 && last.ends_with("pass") &&
         one_of(last.substr(0, last.size() - 4), kGluedPassOwners);
}

// The base name of a path without one extension ("/run/secrets/db_password.txt" is
// "db_password").
std::string_view file_stem(std::string_view path) {
  if (const std::size_t slash = path.find_last_of("/\\"); slash != std::string_view::npos)
    path.remove_prefix(slash + 1);
  if (const std::size_t dot = path.rfind('.'); dot != std::string_view::npos && dot > 0)
    path = path.substr(0, dot);
  return path;
}

// ---- Patterns -----------------------------------------------------------------------------

// How the secret of a match is found, per alternative of a rule's pattern.
enum class Kind {
  plain,          // the secret group
  named,          // the secret group, when the name group names a secret and the value is not
                  // ordinary
  label,          // the same for a line "name: value"; when it is no secret, the search goes on
                  // from the value, so that the label does not hide what its value holds
  valued,         // the secret group, when the value is not ordinary
  option,         // an option's values: as `named`; of "pass:x" only x; "env:", "file:", "fd:"
                  // and "stdin" name where the password is
  option_single,  // the same for an option written with one hyphen
  option_value,   // as `option` without a name to check (a client's own password flag)
  token,          // a row of the table: the whole token, or its body when the prefix stays
  cookies,        // the session cookies' values of a "name=value; name=value" list
  cookie,         // one cookie: the value group, when the name group names a session cookie
  htpasswd,       // the flag group, then up to three arguments: the password argument
  printed_file,   // the secret group, when the printed file's name names a secret
  printed_into,   // the same with the file after the secret ("echo x > file")
  storage_keys,   // every storage account key in the lines after the command
  skip,           // a context in which the rule masks nothing
};

struct Alternative {
  int secret;    // the group of the secret (the first of several for an option's forms)
  int name = 0;  // the group of the name
  Kind kind = Kind::plain;
  int first = 0;  // the alternative's groups: it matched when one of them took part
  int count = 0;
  std::string_view needle;  // text every match of the alternative holds (none when empty)
};

struct Pattern {
  std::unique_ptr<RE2> re;
  std::vector<Alternative> alternatives;
  // Each alternative on its own (with the pattern's surroundings): the groups of a match are
  // taken from the one alternative that matched, whose program is far smaller than the whole
  // pattern's (asking the whole pattern for its groups costs a pass of its largest engine).
  std::vector<std::unique_ptr<RE2>> alone;
  // The pattern consumes the character after its secret (a word boundary or a context RE2 cannot
  // look ahead to): the next search starts at the end of the secret.
  bool resume_at_secret = false;
};

// A pattern and its alternatives, the groups of each counted as the pattern is assembled.
class Builder {
 public:
  explicit Builder(const RE2::Options& options) : options_(options) {}

  // Adds "|(?:fragment)" whose `groups` groups are numbered from the next free one. The secret
  // is the fragment's first group, or its second when `kind` names it by the first.
  Builder& add(const std::string& fragment, Kind kind, int groups, bool named = false,
               std::string_view needle = {}) {
    if (!text_.empty()) text_ += "|";
    text_ += "(?:" + fragment + ")";
    fragments_.push_back(fragment);
    alternatives_.push_back(Alternative{named ? base_ + 2 : base_ + 1, named ? base_ + 1 : 0, kind,
                                        base_ + 1, groups, needle});
    base_ += groups;
    return *this;
  }

  Pattern build(const std::string& before = "", const std::string& after = "",
                bool resume_at_secret = false) {
    Pattern p;
    p.re = std::make_unique<RE2>(before + "(?:" + text_ + ")" + after, options_);
    QS_CHECK(p.re->ok(), "redaction pattern");
    QS_CHECK(p.re->NumberOfCapturingGroups() == base_, "redaction pattern groups");
    p.alternatives = std::move(alternatives_);
    for (std::size_t k = 0; k < fragments_.size(); ++k) {
      p.alone.push_back(
          std::make_unique<RE2>(before + "(?:" + fragments_[k] + ")" + after, options_));
      QS_CHECK(p.alone.back()->ok() &&
                   p.alone.back()->NumberOfCapturingGroups() == p.alternatives[k].count,
               "redaction pattern alternative");
    }
    p.resume_at_secret = resume_at_secret;
    text_.clear();
    fragments_.clear();
    base_ = 0;
    return p;
  }

 private:
  const RE2::Options& options_;
  std::string text_;
  std::vector<std::string> fragments_;
  std::vector<Alternative> alternatives_;
  int base_ = 0;
};

}  // namespace

struct AddedRules {
  Pattern known_token;
  std::vector<std::size_t> kept_prefix;  // per table row: bytes of the prefix that stay
  Pattern url_password_rest;
  Pattern key_body;
  Pattern password_hash;
  Pattern authorization_credentials;
  Pattern database_login;
  Pattern credential_file;
  Pattern secret_field;
  Pattern secret_name;
  Pattern after_marker;
  Pattern password_option;
  Pattern client_password;
  Pattern curl_password;
  Pattern cookie;
  Pattern printed_secret;
  std::unique_ptr<RE2> storage_key;
  std::unique_ptr<RE2> session_cookie_name;
  // The same rules spelled with ASCII classes. Over ASCII text a Unicode class and its ASCII
  // part match the same characters, and case folding meets no character outside ASCII, so a
  // match that holds only ASCII has the same groups in both; the ASCII programs are a fraction
  // of the size and find them many times faster.
  const AddedRules* ascii = nullptr;
};

namespace {

std::string quote_meta(std::string_view s) {
  return RE2::QuoteMeta(re2::StringPiece(s.data(), s.size()));
}

constexpr std::string_view kBase64 = "A-Za-z0-9+/=";

// One row of the table: its prefix and body, and for a base64 body also the body as tools print
// it, wrapped at 64 or 76 columns (every line but the last full).
std::string row_pattern(const CredentialFormat& f) {
  std::string count = "{" + std::to_string(f.shortest);
  count += f.longest == f.shortest ? "}" : "," + (f.longest ? std::to_string(f.longest) : "") + "}";
  std::string body = "[" + std::string(f.alphabet) + "]" + count + std::string(f.structure);
  if (f.alphabet == kBase64) {
    std::string wrapped;
    for (const std::size_t width : {std::size_t{64}, std::size_t{76}}) {
      if (f.prefix.size() >= width) continue;
      const std::string w = std::to_string(width);
      wrapped += "[A-Za-z0-9+/]{" + std::to_string(width - f.prefix.size()) +
                 "}\\n(?:[A-Za-z0-9+/]{" + w + "}\\n)*[A-Za-z0-9+/]{1," + w + "}={0,2}|";
    }
    body = "(?:" + wrapped + body + ")";
  }
  return "(" + quote_meta(f.prefix) + body + ")";
}

// The table's rows as one pattern: a word boundary, one row's token in a group of its own, a
// word boundary (the character after the token is consumed; the search resumes before it).
void build_known_tokens(AddedRules& r, const RE2::Options& options, const std::string& nw) {
  Builder b(options);
  for (const auto& f : kCredentialFormats) {
    b.add(row_pattern(f), Kind::token, 1);
    r.kept_prefix.push_back(f.prefix_kept ? f.prefix.size() : 0);
  }
  r.known_token = b.build("(?:^|" + nw + ")", "(?:" + nw + "|$)", true);
}

}  // namespace

namespace {
AddedRules* build_rules(const RE2::Options& options, const Classes& c);
}  // namespace

const AddedRules* build_added_rules(const RE2::Options& options, const Classes& c) {
  AddedRules* r = build_rules(options, c);
  r->ascii = build_rules(options, Classes{"\\x09-\\x0D\\x20", "\\x09\\x20", "0-9A-Z_a-z"});
  return r;
}

namespace {

AddedRules* build_rules(const RE2::Options& options, const Classes& c) {
  auto* r = new AddedRules;
  const std::string nw = "[^" + c.word + "]";     // not a word character
  const std::string before = "(?:^|" + nw + ")";  // consumed: a word boundary before
  const std::string s = "[" + c.space + "]";
  const std::string ns = "[^" + c.space + "]";
  const std::string h = "[" + c.line_space + "]";  // white space within a line
  const std::string word = c.word;
  const std::string marker = "\\[REDACTED[A-Za-z ]*\\]";
  // Any character of a token, a marker counting as one (a value never ends inside a marker).
  const std::string tok = "(?:" + marker + "|" + ns + ")";
  const std::string noun = "(?i:pass|pw|secret|token|credential|psk|key|auth)";
  // A name with a word for a secret in it; whether it names one is settled by hand.
  const std::string name = "[" + word + ".-]*" + noun + "[" + word + ".-]*";
  const std::string dq = "\"(?:[^\"\\\\\\n]|\\\\.)*\"?";  // a double-quoted string in a line
  const std::string sq_escaped = "'(?:[^'\\\\\\n]|\\\\.)*'?";
  const std::string sq = "'[^'\\n]*'?";  // single quotes as a shell reads them
  // A value as the first rules read one: a quoted string, or up to white space or one of ",;&}".
  // A value an earlier rule already masked (a marker) is not matched at all.
  const std::string value = dq + "|" + sq_escaped + "|[^" + c.space + ",;&}\\[](?:" + marker +
                            "|[^" + c.space + ",;&}])*";
  // An option's value after white space (never an option itself), and one glued to its flag.
  // A value that is a marker is matched (and left alone), so that a command's later options are
  // read the same way once the earlier ones are masked.
  const std::string separate =
      sq + "|" + dq + "|(?:" + marker + "|[^" + c.space + "'\"-])" + tok + "*";
  const std::string glued = sq + "|" + dq + "|(?:" + marker + "|[^" + c.space + "'\"])" + tok + "*";
  // The arguments of a command between its name and an option, within one command.
  const std::string args = "(?:[^\\n;|&]*?" + h + ")??";
  const std::string sql_string = "'(?:[^'\\n]|'')*'?";
  const std::string sql_literal = "'(?:[^'\\n]|'')*'";

  build_known_tokens(*r, options, nw);

  {
    Builder b(options);
    // The rest of a password after the marker the first rules' URL rule wrote: the marker and
    // the rest become one marker.
    b.add("(\\[REDACTED CREDENTIALS\\]@(?:[^" + c.space + "/?#@]*@)+)", Kind::plain, 1);
    b.add("(?i:[a-z][a-z0-9+.-]{0,31})://(:[^" + c.space + "/@]+@(?:[^" + c.space + "/?#@]*@)*)",
          Kind::plain, 1);
    r->url_password_rest = b.build();
  }
  {
    Builder b(options);
    b.add("Private-Lines:" + h + "*[0-9]+" + h +
              "*\\n((?:[A-Za-z0-9+/=]+\\n)*[A-Za-z0-9+/=]+)(?:\\n|$)",
          Kind::plain, 1);
    b.add("---- BEGIN [A-Z0-9 ]{0,48}PRIVATE KEY ----" + h +
              "*\\n((?s:.*?))(?:\\n---- END [A-Z0-9 ]{0,48}PRIVATE KEY ----|$)",
          Kind::plain, 1);
    b.add("\"(?:d|p|q|dp|dq|qi|k)\"" + h + "*:" + h + "*\"([A-Za-z0-9_-]{20,})\"", Kind::plain, 1);
    r->key_body = b.build();
  }
  {
    Builder b(options);
    const std::string crypt = "[./0-9A-Za-z]";
    // A shadow line: its hash field, before the numbers of its password ageing.
    b.add("(?m:^)[a-z_][a-z0-9_.-]*\\$?:[!*]*([^:" + c.space + "!*][^:" + c.space +
              "]*):[0-9]*:[0-9]*:[0-9]*:[0-9]*:",
          Kind::plain, 1);
    b.add("(?:^|[^./0-9A-Za-z$_])(\\$(?:1|apr1)\\$" + crypt + "{1,8}\\$" + crypt +
              "{22}"
              "|\\$[56]\\$(?:rounds=[0-9]{1,9}\\$)?" +
              crypt + "{1,16}\\$" + crypt + "{43}(?:" + crypt +
              "{43})?"
              "|\\$2[abxy]?\\$[0-9]{2}\\$" +
              crypt +
              "{53}"
              "|\\$(?:y|gy|7)\\$" +
              crypt + "+\\$" + crypt + "*\\$" + crypt +
              "{43}"
              "|\\$argon2(?:id|i|d)\\$v=[0-9]+\\$m=[0-9]+,t=[0-9]+,p=[0-9]+\\$[A-Za-z0-9+/]+\\$"
              "[A-Za-z0-9+/]{16,}"
              "|pbkdf2_sha(?:1|256|512)\\$[0-9]+\\$[A-Za-z0-9./+]+\\$[A-Za-z0-9./+=]{16,}"
              "|SCRAM-SHA-(?:1|256)\\$[0-9]+:[A-Za-z0-9+/=]+\\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+"
              "|\\{(?:SSHA|SHA|SSHA256|SSHA512|SHA256|SHA512|SMD5|MD5|CRYPT)\\}[A-Za-z0-9+/=$.]{8,}"
              "|md5[0-9a-f]{32}"
              "|\\*[0-9A-F]{40})(?:[^./0-9A-Za-z]|$)",
          Kind::plain, 1);
    r->password_hash = b.build("", "", true);
  }
  {
    // The key in front of the keyword is left out: only the credentials are replaced, and every
    // match has the same keyword, end and credentials without it (a key holds no ':', '=' or
    // white space, and the keyword cannot overlap itself). Ignoring case throughout, as the
    // first rules' assignment: the Kelvin sign and the long s are letters of the credentials.
    Builder b(options);
    b.add("(?i:authorization[\"']?" + s + "*[:=]" + s + "*\\[REDACTED\\]" + h +
              "+([A-Za-z0-9._~+/=-]+)(?:[" + c.space + "\"',;]|$))",
          Kind::plain, 1);
    r->authorization_credentials = b.build();
  }
  {
    Builder b(options);
    const std::string user = "['\"]?[A-Za-z0-9_$#.]+/(\"[^\"\\n]*\"|[^" + c.space + "@/'\"]+)";
    b.add(before + "(?i:sqlplus|sqlldr|expdp|impdp|exp|imp|rman|dgmgrl|sql)(?:" + h +
              "+-[A-Za-z]+)*" + h + "+(?:(?i:target|auxiliary|catalog)" + h + "*=?" + h + "*)?" +
              user,
          Kind::plain, 1);
    b.add(before + "(?i:userid)" + h + "*=" + h + "*" + user, Kind::plain, 1);
    b.add("(?i:jdbc:oracle:(?:thin|oci):)" + user + "@", Kind::plain, 1);
    b.add(before + "(?i:conn(?:ect)?)" + h + "+" + user + "@", Kind::plain, 1);
    b.add("(?i:identified)" + h + "+(?:(?i:with)" + h + "+[A-Za-z0-9_]+" + h + "+)?(?i:by)" + h +
              "+(?:(?i:password|values)" + h + "+)?(" + sql_string + "|\"[^\"\\n]*\"?|[^" +
              c.space + ";,)'\"]+)",
          Kind::plain, 1);
    b.add("(?i:set)" + h + "+(?i:password)" + h + "+(?i:for)" + h + "+" + ns + "+" + h + "*=" + h +
              "*(?:(?i:password)" + h + "*\\(" + h + "*)?(" + sql_string + "|\"[^\"\\n]*\"?)",
          Kind::plain, 1);
    // PostgreSQL's "PASSWORD 'x'" (a string literal: single quotes), MySQL's "PASSWORD('x')".
    b.add(before + "(?i:password)" + h + "+(" + sql_literal + ")", Kind::plain, 1);
    b.add(before + "(?i:password)" + h + "*\\(" + h + "*(" + sql_literal + "|\"[^\"\\n]*\")",
          Kind::plain, 1);
    r->database_login = b.build();
  }
  {
    Builder b(options);
    const std::string code =
        "(?:[0-9]{1,2}[.)]" + h + "*)?[0-9A-Za-z]{4,10}(?:[- ][0-9A-Za-z]{3,10})?";
    b.add(before + "(?:(?:machine|login|account)" + h + "+" + ns + "+|default)(?:" + h + "+|" + h +
              "*\\n" + s + "*)password" + h + "+(" + tok + "+)",
          Kind::plain, 1);
    // A pgpass line: host, port, database (not a number, as in a shadow line), user, password.
    b.add("(?:(?m:^)|[\"'])(?:\\*|[^:" + c.space + "#'\"][^:" + c.space +
              "'\"]{2,}):(?:\\*|[0-9]{2,5}):[^:" + c.space + "]*[^:" + c.space +
              "0-9][^:" + c.space + "]*:[^:" + c.space + "]+:([^\\n'\"]*[^" + c.space +
              "'\"])(?:[\"']|" + h + "*(?m:$))",
          Kind::plain, 1);
    b.add("(?m:^)" + h + "*(?:wpa-psk|wpa-passphrase|wpa-password)" + h + "+(" + tok + "+)",
          Kind::plain, 1);
    // davfs2's secrets: a URL or mount point, a user and a password.
    b.add("davfs2/secrets[^\\n]*\\n(?:" + h + "*(?:#[^\\n]*)?\\n)*" + h + "*" + ns + "+" + h + "+" +
              ns + "+" + h + "+(" + tok + "+)" + h + "*(?m:$)",
          Kind::plain, 1);
    // The codes a service gives to sign in without the second factor, below a line naming them.
    b.add("(?i:(?:recovery|backup|scratch|emergency|one-time)[_ -]?codes?)[^\\n]*\\n(?:" + h +
              "*\\n)*((?:" + h + "*" + code + h + "*\\n)*" + h + "*" + code + ")" + h +
              "*(?:\\n|$)",
          Kind::plain, 1);
    // Two columns of a secret tool's table.
    b.add("(?m:^)" + h + "*([A-Za-z_][" + word + ".-]*)(?:" + h + "{2,}|\\t)([^" + c.space +
              "|]+)" + h + "*(?m:$)",
          Kind::named, 2, true);
    b.add("(?m:^)\\|" + h + "*([A-Za-z_][" + word + " .-]*?)" + h + "*\\|" + h + "*([^|" + c.space +
              "](?:[^|\\n]*[^|" + c.space + "])?)" + h + "*\\|",
          Kind::named, 2, true);
    r->credential_file = b.build();
  }
  {
    Builder b(options);
    // The end of a value that runs to the end of its line, before white space and a comment.
    // A value holding a marker is no such value: an earlier rule found a secret in it.
    const std::string line_value = "([^" + c.space + "#'\"\\[{|>&*!%@`](?:[^\\n\\[]*?))" + h +
                                   "*(?:" + h + "#[^\\n\\[]*)?(?m:$)";
    const std::string label =
        "(?:[" + word + ".-]+" + h + "+){0,5}" + name + "(?:" + h + "+[0-9]+)?";
    // XML: a key or name attribute with a value attribute, and an element.
    b.add("(?:key|name)" + h + "*=" + h + "*[\"']([" + word + ".: -]*" + noun + "[" + word +
              ".: -]*)[\"']" + h + "+value" + h + "*=" + h + "*[\"']([^\"'\\n]*)[\"']",
          Kind::named, 2, true);
    b.add("<((?:[" + word + ".-]+:)?" + name + ")(?:" + h + "[^<>\\n]*)?>" + h + "*([^<" + c.space +
              "](?:[^<\\n]*[^<" + c.space + "])?)" + h + "*</",
          Kind::named, 2, true);
    // PHP's define, and the default of an environment lookup.
    b.add("(?i:define)" + h + "*\\(" + h + "*[\"'](" + name + ")[\"']" + h + "*," + h + "*(" + dq +
              "|" + sq_escaped + ")",
          Kind::named, 2, true);
    b.add("(?:env|getenv|get|fetch)" + h + "*\\(" + h + "*[\"'](" + name + ")[\"']" + h + "*," + h +
              "*(" + dq + "|" + sq_escaped + ")",
          Kind::named, 2, true);
    // A line "name: value" (YAML, a tool's labels), the value to the end of the line.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + label + ")" + h + "*(?:(?i:is|was)" + h +
              "*)?:" + h + "+" + line_value,
          Kind::label, 2, true);
    // A tool's configuration set from the command line.
    b.add(before + "(?:config|configure)(?:" + h + "+-[A-Za-z-]+)*(?:" + h + "+(?:set|add))?" + h +
              "+([^" + c.space + "'\"=]*?" + name + ")" + h + "+(" + separate + ")",
          Kind::named, 2, true);
    // Terraform's sensitive outputs.
    b.add("\"sensitive\"" + h + "*:" + h + "*true,?" + h + "*\\n(?:[^\\n]*\\n){0,3}?" + h +
              "*\"value\"" + h + "*:" + h + "*(" + dq + ")",
          Kind::plain, 1);
    b.add("[?&;](?i:sig|signature|x-amz-signature|x-goog-signature)=([^&" + c.space + "#;\"']+)",
          Kind::plain, 1);
    r->secret_field = b.build();
    // Any other "name = value", "name: value" or "name => value"; a name and its value quoted
    // together ('pass:a b') run to the closing quotation mark.
    b.add("'(" + name + ")" + h + "*(?::=|=>|[:=])" + h + "*([^'" + c.space + "][^'\\n]*)'",
          Kind::named, 2, true);
    b.add("\"(" + name + ")" + h + "*(?::=|=>|[:=])" + h + "*([^\"" + c.space + "][^\"\\n]*)\"",
          Kind::named, 2, true);
    b.add("[\"']?(" + name + ")(?:[\"']\\]?)?" + h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::named, 2, true);
    r->secret_name = b.build();
    // After the first rules' assignment took the ">" of "=>" as its value.
    b.add("[\"']?(" + name + ")(?:[\"']\\]?)?" + h + "*=\\[REDACTED\\]" + h + "+(" + dq + "|" +
              sq_escaped + ")",
          Kind::named, 2, true);
    // An LDIF attribute in base64 ("name:: value"), after the first rules took the second colon.
    b.add("(?m:^)(" + name + "):\\[REDACTED\\]" + h + "+([A-Za-z0-9+/]+={0,2})" + h + "*(?m:$)",
          Kind::named, 2, true);
    r->after_marker = b.build();
  }
  {
    Builder b(options);
    // The mysql clients read a password only glued to its option ("--password=x", "-px"); the
    // next argument is a database.
    b.add(before + "(mysql[a-z]*|mariadb(?:-[a-z]+)?)(?:" + h + "[^\\n;|&]*)?", Kind::skip, 1);
    // Only an option with a word for a secret in its name can name one: the others are not
    // matched at all.
    b.add("(?:^|" + s + ")(--[A-Za-z0-9_-]*" + noun + "[A-Za-z0-9_-]*)(?:" + h + "+(" + separate +
              ")|=(" + glued + "))",
          Kind::option, 3, true);
    b.add("(?:^|" + s +
              ")(-[a-z0-9_-]*(?:pass|pw|secret|token|credential|psk|key|auth)"
              "[a-z0-9_-]*)(?:" +
              h + "+(" + separate + ")|=(" + glued + "))",
          Kind::option_single, 3, true);
    b.add("(?:^|" + s + ")/(?i:p|pass|password|pwd|pw):(" + glued + ")", Kind::valued, 1);
    b.add("(?:^|" + s + ")/(?i:rp)" + h + "+(" + separate + ")", Kind::valued, 1);
    r->password_option = b.build();
  }
  {
    Builder b(options);
    const std::string p_clients =
        "(?:mongo[a-z]*|rdesktop|smbmap|crackmapexec|nxc|evil-winrm|(?:docker|podman|buildah|"
        "skopeo|nerdctl|oras|oc|cf)" +
        h + "+login|az(?:" + h + "+acr)?" + h + "+login|helm" + h + "+registry" + h + "+login)";
    const std::string either = "(?:(" + glued + ")|" + h + "+(" + separate + "))";
    // The command name each needs is looked for in a match before its groups are asked for.
    const auto client = [&](const std::string& fragment, int groups, std::string_view needle) {
      b.add(fragment, Kind::option_value, groups, false, needle);
    };
    client(before + "(?:mysql[a-z]*|mariadb(?:-[a-z]+)?)" + h + args + "-p(" + glued + ")", 1,
           "-p");
    client(before + p_clients + h + args + "-p" + either, 2, "-p");
    // sshpass runs another program, whose own -p (a port) follows it: only its leading options
    // count.
    client(before + "sshpass(?:" + h + "+-" + ns + "*)*?" + h + "+-p" + either, 2, "sshpass");
    client(before + "(?:plink|pscp|psftp)" + h + args + "-pw" + either, 2, "-pw");
    client(before + "redis-cli" + h + args + "-a" + either, 2, "redis-cli");
    client(before + "ldap(?:search|modify|add|delete|whoami|passwd|compare|modrdn|exop)" + h +
               args + "-w" + either,
           2, "ldap");
    client(before + "(?:mosquitto_(?:pub|sub|rr)|sqlcmd|bcp)" + h + args + "-P" + either, 2, "-P");
    client(before + "(?:zip|unzip|zipcloak)" + h + args + "-P" + h + "+(" + separate + ")", 1,
           "zip");
    client(before + "(?:7z|7za|7zr)" + h + args + "-p(" + glued + ")", 1, "7z");
    client(before + "(?:rar|unrar)" + h + args + "-h?p(" + glued + ")", 1, "rar");
    // Both passphrases of one ssh-keygen command (the old and the new).
    client(before + "ssh-keygen" + h + args + "-[NP]" + either + "(?:(?:" + h + "[^\\n;|&]*?)??" +
               h + "+-[NP]" + either + ")?",
           4, "ssh-keygen");
    client(before + "openssl" + h + args + "-k" + h + "+(" + separate + ")", 1, "openssl");
    client(before + "lftp" + h + args + "-u" + h + "+[^" + c.space + ",]+,(" + tok + "+)", 1,
           "lftp");
    client(
        before + "etcdctl" + h + args + "--user(?:=|" + h + "+)[^" + c.space + ":]+:(" + tok + "+)",
        1, "etcdctl");
    client(before + "ETCDCTL_USER=[^" + c.space + ":]+:(" + tok + "+)", 1, "ETCDCTL_USER=");
    client(before + "rabbitmqctl" + h + "+(?:add_user|change_password)" + h + "+" + ns + "+" + h +
               "+(" + separate + ")",
           1, "rabbitmqctl");
    client(before + "nmcli" + h + args + "password" + h + "+(" + separate + ")", 1, "nmcli");
    client(before + "wpa_passphrase" + h + "+(?:'[^'\\n]*'|\"[^\"\\n]*\"|" + ns + "+)" + h + "+(" +
               separate + ")",
           1, "wpa_passphrase");
    client(before + "oathtool(?:" + h + "+-" + ns + "+)*" + h + "+([A-Za-z0-9=]{16,})", 1,
           "oathtool");
    client(before + "ngrok" + h + args + "add-authtoken" + h + "+(" + separate + ")", 1, "ngrok");
    client(before + "(?i:net)" + h + "+(?i:use)(?:" + h + "+[^\\n;|&]*?)?" + h + "+(?:\\\\\\\\" +
               ns + "+|/(?i:user):" + ns + "+)" + h + "+([^" + c.space + "/*\"-]" + ns +
               "*|\"[^\"\\n]+\")",
           1, {});
    client(before + "(?i:net)" + h + "+(?i:user)" + h + "+[^" + c.space + "/]" + ns + "*" + h +
               "+([^" + c.space + "/*\"-]" + ns + "*|\"[^\"\\n]+\")",
           1, {});
    b.add("(?:^|" + s + ")(?:-U|--user(?:name)?)(?:" + h + "+|=)['\"]?(?:[^" + c.space +
              "%'\"\\\\]+\\\\)?[^" + c.space + "%'\"]+%([^" + c.space + "'\"]+)",
          Kind::plain, 1, false, "%");
    // An argument before the flags (the image of "docker run ... htpasswd httpd -Bbn").
    const std::string image = "(?:" + h + "+[^" + c.space + "-]" + ns + "*)??";
    b.add(before + "htpasswd" + image + "((?:" + h + "+-[A-Za-z]+(?:" + h + "+[0-9]{1,2})?)+)" + h +
              "+([^" + c.space + "-]" + ns + "*)" + h + "+([^" + c.space + "-]" + ns + "*)(?:" + h +
              "+([^" + c.space + "-]" + ns + "*))?",
          Kind::htpasswd, 4, false, "htpasswd");
    r->client_password = b.build();
  }
  {
    Builder b(options);
    const std::string user_colon = "(?:'[^'" + c.space + ":]*:([^'\\n]+)|\"[^\"" + c.space +
                                   ":]*:((?:[^\"\\\\\\n]|\\\\.)+)|[^" + c.space + "'\":-][^" +
                                   c.space + "'\":]*:(" + tok + "+))";
    b.add(
        before + "curl" + h + args + "(?:-u|-U|--user|--proxy-user)(?:" + h + "+|=)?" + user_colon,
        Kind::plain, 3);
    b.add(
        before + "(?:http|https|httpie)" + h + args + "(?:-a|--auth)(?:" + h + "+|=)" + user_colon,
        Kind::plain, 3);
    r->curl_password = b.build();
  }
  {
    Builder b(options);
    // Cookies as RFC 6265 writes them: name=value pairs, values without white space, quotation
    // marks, commas or semicolons.
    const std::string pair_name = "[^" + c.space + ";'\"=]+";
    const std::string pair_value = "[^" + c.space + ";'\",]*";
    const std::string list =
        pair_name + "=" + pair_value + "(?:;" + h + "*" + pair_name + "=" + pair_value + ")*";
    const std::string sessions =
        "(?i:PHPSESSID|JSESSIONID|ASP\\.NET_SessionId|ASPSESSIONID[A-Z]*|laravel_session"
        "|connect\\.sid|sessionid|_session_id|_[a-z0-9]+_session)";
    b.add("(?:^|[^" + word + "-])(?i:cookie)" + h + "*:" + h + "*(" + list + ")", Kind::cookies, 1);
    b.add("(?:^|[^" + word + "-])(?i:set-cookie)" + h + "*:" + h + "*([^=;" + c.space +
              "'\"]+)=([^;" + c.space + "'\"]*)",
          Kind::cookie, 2, true);
    b.add(before + "curl" + h + args + "(?:-b|--cookie)(?:" + h + "+|=)['\"]?(" + list + ")",
          Kind::cookies, 1);
    b.add(
        "(?m:^)(?:#HttpOnly_)?\\.?[A-Za-z0-9.-]+\\t(?:TRUE|FALSE)\\t[^\\t\\n]*\\t(?:TRUE|FALSE)"
        "\\t[0-9]+\\t([^\\t\\n]+)\\t([^\\t\\n]+)",
        Kind::cookie, 2, true);
    b.add("(?:^|[^" + word + ".])" + sessions + "=([^;" + c.space + "&'\"]+)", Kind::plain, 1);
    r->cookie = b.build();
    r->session_cookie_name = std::make_unique<RE2>(sessions, options);
  }
  {
    Builder b(options);
    // The keys of an Azure storage account, in the lines the listing prints.
    b.add(before + "(?i:az)" + h + "+storage" + h + "+account" + h + "+keys" + h +
              "+list([^\\n]*(?:\\n[^\\n]*){1,12})",
          Kind::storage_keys, 1);
    b.add("(?i:temporary password is generated for)" + h + "+" + ns + "+" + h + "*:" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:password for the)" + h + "+" + ns + "+" + h + "+(?i:user)[^\\n]*:" + h + "*\\n" + h +
              "*(" + ns + "+)",
          Kind::plain, 1);
    // Jenkins, also in a container's log with its name before each line.
    b.add("(?i:following password to proceed to installation):?(?:" + h + "*\\n(?:[" + word +
              ".-]+" + h + "*\\|)?)+" + h + "*([0-9a-fA-F]{32})",
          Kind::plain, 1);
    b.add("(?i:reset-password)[^\\n]*\\n(?:[^\\n]*\\n){0,8}?[^\\n]*(?i:new value):" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:argocd)" + h + "+(?i:admin)" + h + "+(?i:initial-password)[^\\n]*\\n" + h + "*(" +
              ns + "+)",
          Kind::plain, 1);
    b.add("(?i:jsonpath)=['\"]?\\{\\.data\\.([" + word + ".\\\\-]+)\\}['\"]?[^\\n]*\\|" + h +
              "*base64" + h + "+(?:-d|--decode|-D)[^\\n]*\\n" + h + "*(" + ns + "+)",
          Kind::named, 2, true);
    b.add(before + "(?:nmcli(?:" + h + "+-[a-z])*" + h + "+-g|vault" + h + "+kv" + h +
              "+get[^\\n]*?" + h + "-field=?)" + h + "*(" + ns + "+)[^\\n]*\\n" + h + "*(" + ns +
              "+)",
          Kind::named, 2, true);
    b.add(before + "(?:secret-tool" + h + "+lookup|pass" + h + "+show|gopass" + h + "+show|op" + h +
              "+read|security" + h + "+find-(?:generic|internet)-password[^\\n]*?" + h + "-w)" + h +
              "[^\\n]*\\n" + h + "*(" + ns + "+)",
          Kind::plain, 1);
    b.add(before + "(?:cat|head|tail|more|less|type|bat|batcat|Get-Content|gc)(?:" + h + "+-" + ns +
              "+)*" + h + "+['\"]?([^" + c.space + "'\"]+)['\"]?" + h + "*\\n" + h + "*([^" +
              c.space + "\\[#{<=:][^" + c.space + "=:]*)" + h + "*(?:\\n|$)",
          Kind::printed_file, 2, true);
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h +
              "+('[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\">]+)" + h + "*>>?" + h + "*([^" +
              c.space + ";|&]+)",
          Kind::printed_into, 2, true);
    r->printed_secret = b.build();
  }
  r->storage_key = std::make_unique<RE2>(
      "(?:^|[^A-Za-z0-9+/])([A-Za-z0-9+/]{86}==)(?:[^A-Za-z0-9+/=]|$)", options);
  return r;
}

struct Span {
  std::size_t start, end;
};

// A marker as the rules write it: "[REDACTED", letters and spaces, "]".
bool is_marker(std::string_view s) {
  if (s.size() < 10 || !s.starts_with("[REDACTED") || s.back() != ']') return false;
  return std::all_of(s.begin() + 9, s.end() - 1,
                     [](char c) { return ascii_lower(c) || ascii_upper(c) || c == ' '; });
}

// A cookie that signs a person in: a session, its id, a token, an authentication.
bool session_cookie(const AddedRules& rules, std::string_view name, std::string_view value) {
  if (RE2::FullMatch(re2::StringPiece(name.data(), name.size()), *rules.session_cookie_name))
    return true;
  std::string low(name.size(), ' ');
  std::transform(name.begin(), name.end(), low.begin(), to_lower);
  for (std::string_view w : {"sess", "sid", "token", "auth", "jwt", "remember"})
    if (low.find(w) != std::string::npos) return true;
  return secret_name(name, value);
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The session cookies' value spans of a "name=value; name=value" list that starts at `at`.
void cookie_values(const AddedRules& rules, std::string_view list, std::size_t at,
                   std::vector<Span>& out) {
  std::size_t i = 0;
  while (i <= list.size()) {
    std::size_t end = list.find(';', i);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view pair = list.substr(i, end - i);
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      const std::size_t vs = eq + 1;
      std::size_t ve = pair.size();
      while (ve > vs && (pair[ve - 1] == ' ' || pair[ve - 1] == '\t')) --ve;
      if (ve > vs && session_cookie(rules, trimmed(pair.substr(0, eq)), pair.substr(vs, ve - vs)))
        out.push_back({at + i + vs, at + i + ve});
    }
    i = end + 1;
  }
}

// Words of the sentence an option stands in, and descriptions of where a secret is
// ("id=x,src=path"): an option's value that is not a secret.
bool ordinary_option_value(std::string_view raw) {
  const std::string_view v = unquoted(raw);
  std::string low(v.size(), ' ');
  std::transform(v.begin(), v.end(), low.begin(), to_lower);
  static constexpr std::array<std::string_view, 31> kProse = {
      "via",  "is",      "are",  "was",  "and",  "or",   "the",  "a",      "an", "to",  "for",
      "of",   "in",      "on",   "with", "from", "by",   "as",   "at",     "be", "not", "option",
      "flag", "instead", "only", "if",   "when", "will", "must", "should", "can"};
  if (one_of(std::string_view(low), kProse)) return true;
  for (std::string_view form : {"id=", "src=", "source=", "env=", "type=", "target=", "dst=",
                                "name=", "mode=", "uid=", "gid=", "required="})
    if (v.starts_with(form)) return true;
  return false;
}

// The secrets of one match, in order.
void secrets_of(const AddedRules& rules, const Pattern& p, std::string_view text,
                const re2::StringPiece* sub, std::vector<Span>& out, std::size_t& resume) {
  const auto at = [&](int g) { return static_cast<std::size_t>(sub[g].data() - text.data()); };
  const auto view = [&](int g) { return std::string_view(sub[g].data(), sub[g].size()); };
  const auto took_part = [&](int g) { return g > 0 && sub[g].data() != nullptr; };
  const auto span = [&](int g) { out.push_back({at(g), at(g) + sub[g].size()}); };
  for (std::size_t k = 0; k < p.alternatives.size(); ++k) {
    const Alternative& a = p.alternatives[k];
    const int last = a.first + a.count;
    bool matched = false;
    for (int g = a.first; g < last; ++g) matched = matched || took_part(g);
    if (!matched) continue;
    int secret = a.secret;
    int name = a.name;
    Kind kind = a.kind;
    if (kind == Kind::printed_into) {
      std::swap(secret, name);
      kind = Kind::printed_file;
    } else if (kind != Kind::named && kind != Kind::label && kind != Kind::printed_file &&
               kind != Kind::cookie) {
      // The next of the alternative's groups that took part: an option's value separate or
      // glued, one of three quotings.
      while (secret + 1 < last && !took_part(secret)) ++secret;
    }
    switch (kind) {
      case Kind::skip:
        return;
      case Kind::token: {
        const std::size_t kept = &p == &rules.known_token ? rules.kept_prefix[k] : 0;
        out.push_back({at(secret) + kept, at(secret) + sub[secret].size()});
        return;
      }
      case Kind::htpasswd: {
        // With -b the password is an argument: after the user, or after the file and the user
        // (-n writes to the terminal and takes no file).
        const std::string_view flags = view(a.first);
        if (flags.find('b') == std::string_view::npos) return;
        const int g = flags.find('n') != std::string_view::npos ? a.first + 2 : a.first + 3;
        if (took_part(g)) span(g);
        return;
      }
      case Kind::cookies:
        cookie_values(rules, view(secret), at(secret), out);
        return;
      case Kind::storage_keys: {
        re2::StringPiece rest(sub[secret].data(), sub[secret].size());
        re2::StringPiece key;
        while (RE2::FindAndConsume(&rest, *rules.storage_key, &key))
          out.push_back({static_cast<std::size_t>(key.data() - text.data()),
                         static_cast<std::size_t>(key.data() - text.data()) + key.size()});
        return;
      }
      default:
        break;
    }
    if (!took_part(secret)) return;
    const std::string_view v = view(secret);
    if (kind == Kind::label && (!secret_name(view(name), v) || ordinary_value(v))) {
      resume = at(secret);
      return;
    }
    if (kind == Kind::named && !secret_name(view(name), v)) return;
    if (kind == Kind::cookie && !session_cookie(rules, view(name), v)) return;
    if (kind == Kind::printed_file && !secret_name(file_stem(view(name)), v)) return;
    if (kind == Kind::option || kind == Kind::option_single || kind == Kind::option_value) {
      if (kind != Kind::option_value &&
          !secret_name(view(name), v, kind == Kind::option ? Glued::allowed : Glued::pass_only))
        return;
      for (int g = secret; g < last; ++g) {
        if (!took_part(g)) continue;
        const std::string_view value = view(g);
        const std::string_view inner = unquoted(value);
        // openssl and keytool: "pass:x" is the password x; "env:", "file:", "fd:" and "stdin"
        // say where it is.
        if (inner.starts_with("pass:")) {
          if (inner.size() > 5) {
            const std::size_t skip = static_cast<std::size_t>(inner.data() - value.data()) + 5;
            out.push_back({at(g) + skip, at(g) + skip + inner.size() - 5});
          }
          continue;
        }
        if (inner.starts_with("env:") || inner.starts_with("file:") || inner.starts_with("fd:") ||
            inner == "stdin" || ordinary_value(value) || ordinary_option_value(value))
          continue;
        span(g);
      }
      return;
    }
    if (kind != Kind::plain && kind != Kind::cookie && ordinary_value(v)) return;
    span(secret);
    return;
  }
}

// Where a search of a rule may start: the rules that need a fixed text find it first. A text
// found once is remembered until the search passes it, so a scan looks at every byte once.
class Needle {
 public:
  explicit Needle(std::string_view needle) : needle_(needle) {}
  std::size_t next(std::string_view text, std::size_t from) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < from)) {
      found_ = text.find(needle_, from);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view needle_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

// The longest scheme in bytes: 32 characters, each at most 3 bytes (the Kelvin sign folds to k).
constexpr std::size_t kSchemeBytes = 32 * 3;

}  // namespace

// The rule added first that is not a pattern: a vendor token of the first six cut by one line
// break. For each line break, the starts on its line (after the last match) from which only
// token characters lead to it, at a word boundary, are tried in order; the first from which a
// vendor token form matches the text with that line break taken out, and takes at least one
// character of the next line, is the match. The joined text is built for matching only, from the
// two runs of token characters and the code point after them.
namespace {

bool token_character(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }

bool find_wrapped(std::string_view text, std::size_t from, Span& m) {
  const auto vendor_first = [](char c) { return c == 'A' || c == 'g' || c == 'x' || c == 's'; };
  Text joined;
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos;
       i = text.find('\n', i + 1)) {
    if (i + 1 >= text.size() || !token_character(text[i + 1])) continue;
    std::size_t start = i;
    while (start > from && token_character(text[start - 1])) --start;
    std::optional<VendorScan> scan;  // one scan of the joined text for all starts on the line
    for (std::size_t p = start; p < i; ++p) {
      if (!vendor_first(text[p]) || word_before(text, p)) continue;
      if (!scan) {
        std::size_t end = i + 1;
        while (end < text.size() && token_character(text[end])) ++end;
        if (end < text.size())
          end += std::max<std::size_t>(1, core::utf8::sequence_length(text, end));
        joined.assign(text.substr(start, i - start));
        joined.append(text.substr(i + 1, end - i - 1));
        scan.emplace(std::string_view(joined));
      }
      const std::size_t len = scan->length(p - start);
      if (len > i - p) {
        m = {p, p + len + 1};
        return true;
      }
    }
  }
  return false;
}

const Pattern* pattern_of(const AddedRules& r, Rule rule) {
  switch (rule) {
    case Rule::known_token:
      return &r.known_token;
    case Rule::url_password_rest:
      return &r.url_password_rest;
    case Rule::key_body:
      return &r.key_body;
    case Rule::password_hash:
      return &r.password_hash;
    case Rule::authorization_credentials:
      return &r.authorization_credentials;
    case Rule::database_login:
      return &r.database_login;
    case Rule::credential_file:
      return &r.credential_file;
    case Rule::secret_field:
      return &r.secret_field;
    case Rule::secret_name:
      return &r.secret_name;
    case Rule::after_marker:
      return &r.after_marker;
    case Rule::password_option:
      return &r.password_option;
    case Rule::client_password:
      return &r.client_password;
    case Rule::curl_password:
      return &r.curl_password;
    case Rule::cookie:
      return &r.cookie;
    case Rule::printed_secret:
      return &r.printed_secret;
    default:
      return nullptr;
  }
}

// A token of the table found by its bounds alone: the match is the token with the non-word
// character before and after it that the pattern consumed to see a boundary. Every token starts
// with a word character, so a non-word character at the start is the one before it; one at the
// end of a match that ends before the text does is the one after it. Only a match ending with
// the text on a non-word character leaves open whether the token ends with it: then the groups
// are asked for. The row matters only where it keeps its prefix, and those rows start with their
// own prefixes.
bool token_bounds(const AddedRules& r, const Pattern& p, std::string_view text,
                  std::size_t match_start, std::size_t match_end,
                  std::vector<re2::StringPiece>& sub) {
  if (&p != &r.known_token || match_end == match_start) return false;
  std::size_t start = match_start;
  if (!word_at(text, start)) {
    start += std::max<std::size_t>(1, core::utf8::sequence_length(text, start));
  }
  std::size_t end = match_end;
  if (end < text.size()) {
    do --end;
    while (end > start && core::utf8::is_continuation(static_cast<std::uint8_t>(text[end])));
  } else if (!word_before(text, end)) {
    return false;
  }
  if (start >= end) return false;
  int row = 0;
  for (std::size_t k = 0; k < r.kept_prefix.size(); ++k) {
    if (r.kept_prefix[k] == 0) continue;
    if (text.substr(start, end - start).starts_with(kCredentialFormats[k].prefix)) {
      // A row that keeps its prefix: its own pattern decides whether it is the one.
      if (!p.alone[k]->Match(re2::StringPiece(text.data(), text.size()), match_start, match_end,
                             RE2::ANCHOR_BOTH, nullptr, 0))
        continue;
      row = static_cast<int>(k) + 1;
      break;
    }
  }
  if (row == 0) {
    // Any row without a kept prefix: the first group stands for the token.
    for (std::size_t k = 0; k < r.kept_prefix.size(); ++k)
      if (r.kept_prefix[k] == 0) {
        row = static_cast<int>(k) + 1;
        break;
      }
  }
  sub[static_cast<std::size_t>(row)] = re2::StringPiece(text.data() + start, end - start);
  return true;
}

// The groups of a match of the two rules that can match every few bytes (assignments, options),
// read by hand from its bounds in ASCII text: cheaper than asking RE2 for them, and the same.
// False when the match is not of a shape read here; RE2 is asked then.
bool ascii_space(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool ascii_white(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool ascii_name_char(char c) { return ascii_alnum(c) || c == '_' || c == '.' || c == '-'; }

bool hand_groups(Rule rule, std::string_view text, std::size_t s, std::size_t e,
                 std::vector<re2::StringPiece>& sub) {
  const auto piece = [&](std::size_t a, std::size_t b) {
    return re2::StringPiece(text.data() + a, b - a);
  };
  const auto skip_spaces = [&](std::size_t i) {
    while (i < e && ascii_space(text[i])) ++i;
    return i;
  };
  if (rule == Rule::secret_name) {
    // ["']?(name)(?:["']\]?)? spaces (":=" | "=>" | ":" | "=") spaces (value). A match that
    // opens with a quotation mark not closed after the name may be a name and value quoted
    // together: RE2 reads that one.
    std::size_t i = s;
    const bool opened = i < e && is_quote(text[i]);
    if (opened) ++i;
    const std::size_t name_start = i;
    while (i < e && ascii_name_char(text[i])) ++i;
    const std::size_t name_end = i;
    if (name_end == name_start) return false;
    if (opened && (i >= e || !is_quote(text[i]))) return false;
    if (i < e && is_quote(text[i])) {
      ++i;
      if (i < e && text[i] == ']') ++i;
    }
    i = skip_spaces(i);
    if (i >= e) return false;
    std::size_t value = std::string_view::npos;
    for (std::string_view separator : {":=", "=>", ":", "="}) {
      if (text.substr(i, separator.size()) != separator) continue;
      const std::size_t v = skip_spaces(i + separator.size());
      if (v < e) {
        value = v;
        break;
      }
    }
    if (value == std::string_view::npos) return false;
    sub[5] = piece(name_start, name_end);  // the third alternative: "name = value"
    sub[6] = piece(value, e);
    return true;
  }
  if (rule == Rule::password_option) {
    std::size_t i = s;
    if (i < e && ascii_white(text[i]) && i + 1 < e && (text[i + 1] == '-' || text[i + 1] == '/'))
      ++i;
    if (i + 1 < e && text[i] == '-') {
      const int name_group = text[i + 1] == '-' ? 2 : 5;
      std::size_t n = i;
      while (n < e && (ascii_alnum(text[n]) || text[n] == '_' || text[n] == '-')) ++n;
      if (n >= e) return false;
      sub[static_cast<std::size_t>(name_group)] = piece(i, n);
      if (text[n] == '=') {
        if (n + 1 >= e) return false;
        sub[static_cast<std::size_t>(name_group + 2)] = piece(n + 1, e);
        return true;
      }
      if (!ascii_space(text[n])) return false;
      const std::size_t v = skip_spaces(n);
      if (v >= e) return false;
      sub[static_cast<std::size_t>(name_group + 1)] = piece(v, e);
      return true;
    }
    return false;  // the switches and the skipped clients: RE2 reads them
  }
  return false;
}

// The secrets a rule finds in `text`, left to right, none overlapping.
void find_all(const AddedRules& r, Rule rule, std::string_view text, std::vector<Span>& found) {
  if (rule == Rule::wrapped_token) {
    Span m{};
    for (std::size_t from = 0; from < text.size() && find_wrapped(text, from, m); from = m.end)
      found.push_back(m);
    return;
  }
  // Terminal output is mostly ASCII: then the ASCII twin of the rules matches the same and
  // gives a match with its groups in one search.
  const bool ascii_text = r.ascii != nullptr && std::none_of(text.begin(), text.end(), [](char ch) {
                            return (static_cast<unsigned char>(ch) & 0x80) != 0;
                          });
  const AddedRules& rules = ascii_text ? *r.ascii : r;
  const Pattern* p = pattern_of(rules, rule);
  if (p == nullptr) return;
  const Pattern* ascii_twin =
      !ascii_text && r.ascii != nullptr ? pattern_of(*r.ascii, rule) : nullptr;
  // Assignments and options are read by hand from the bounds of an ASCII match.
  const bool by_hand = ascii_text && (rule == Rule::secret_name || rule == Rule::password_option);
  // A pattern of one alternative gives its groups with the match; with several, the groups
  // come from the alternative that matched, asked on its own.
  const bool direct =
      ascii_text && p != &rules.known_token && !by_hand && p->alternatives.size() == 1;
  constexpr int kMost = 256;
  const int groups = p->re->NumberOfCapturingGroups();
  QS_CHECK(groups < kMost, "redaction pattern groups");
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(groups) + 1);
  std::vector<re2::StringPiece> alone(static_cast<std::size_t>(groups) + 1);
  const re2::StringPiece whole(text.data(), text.size());
  // Every match of the URL rule starts with the marker of the first rules' URL rule, or holds
  // "://:" within a scheme's length of its start.
  Needle marker("[REDACTED CREDENTIALS]@");
  Needle empty_user("://:");
  std::size_t from = 0;
  std::vector<Span> spans;
  while (from <= text.size()) {
    std::size_t start = from;
    if (rule == Rule::url_password_rest) {
      start = marker.next(text, from);
      if (const std::size_t e = empty_user.next(text, from); e != std::string_view::npos) {
        std::size_t s = e > from + kSchemeBytes ? e - kSchemeBytes : from;
        while (s > from && core::utf8::is_continuation(static_cast<std::uint8_t>(text[s]))) --s;
        start = std::min(start, s);
      }
      if (start == std::string_view::npos) return;
    }
    // The bounds first, with the pattern's automata alone; then the groups of the alternative
    // that matched. At the leftmost start the first alternative that can match is the one the
    // whole pattern takes, and it ends where the whole match ends.
    if (!p->re->Match(whole, start, text.size(), RE2::UNANCHORED, sub.data(),
                      direct ? groups + 1 : 1))
      return;
    const auto match_start = static_cast<std::size_t>(sub[0].data() - text.data());
    std::size_t match_end = match_start + sub[0].size();
    if (!direct) std::fill(sub.begin() + 1, sub.end(), re2::StringPiece());
    if (by_hand && !hand_groups(rule, text, match_start, match_end, sub)) {
      std::fill(sub.begin() + 1, sub.end(), re2::StringPiece());
      p->re->Match(whole, match_start, match_end, RE2::ANCHOR_BOTH, sub.data(), groups + 1);
    } else if (!direct && !by_hand && !token_bounds(rules, *p, text, match_start, match_end, sub)) {
      // The ASCII twin when the match and the character before it are ASCII.
      const Pattern* q = p;
      if (ascii_twin != nullptr) {
        const std::size_t from_byte = match_start > 0 ? match_start - 1 : 0;
        if (std::none_of(text.begin() + static_cast<std::ptrdiff_t>(from_byte),
                         text.begin() + static_cast<std::ptrdiff_t>(match_end),
                         [](char ch) { return (static_cast<unsigned char>(ch) & 0x80) != 0; }))
          q = ascii_twin;
      }
      const std::string_view matched = text.substr(match_start, match_end - match_start);
      for (std::size_t k = 0; k < q->alternatives.size(); ++k) {
        const Alternative& a = q->alternatives[k];
        if (!a.needle.empty() && matched.find(a.needle) == std::string_view::npos) continue;
        // Within the bounds of the match: the ASCII twin must not read on into text outside
        // ASCII, where its classes differ.
        if (!q->alone[k]->Match(whole, match_start, match_end, RE2::ANCHOR_BOTH, alone.data(),
                                a.count + 1))
          continue;
        for (int g = 1; g <= a.count; ++g) sub[a.first + g - 1] = alone[g];
        break;
      }
    }
    spans.clear();
    std::size_t resume = std::string_view::npos;
    secrets_of(rules, *p, text, sub.data(), spans, resume);
    for (const Span& s : spans) {
      const std::string_view secret = text.substr(s.start, s.end - s.start);
      // A secret that already holds a marker of an earlier rule is left as it is (that rule
      // found the secret inside it), unless this rule extends the marker.
      if (s.end <= s.start || is_marker(secret)) continue;
      if (rule != Rule::url_password_rest && secret.find("[REDACTED") != std::string_view::npos)
        continue;
      found.push_back(s);
    }
    if (resume != std::string_view::npos) {
      match_end = std::max(resume, match_start + 1);
    } else if (p->resume_at_secret) {
      // The character after the secret was consumed only to see a boundary.
      std::size_t secret_end = match_end;
      for (int g = 1; g <= groups; ++g)
        if (sub[g].data() != nullptr)
          secret_end = static_cast<std::size_t>(sub[g].data() - text.data()) + sub[g].size();
      match_end = std::max(secret_end, match_start + 1);
    }
    if (match_end == from && sub[0].empty()) {
      // An empty match: step over one character.
      if (from == text.size()) return;
      match_end = from + std::max<std::size_t>(1, core::utf8::sequence_length(text, from));
    }
    from = match_end;
  }
}

}  // namespace

void mask_added(const AddedRules& rules, Text& text, Rule rule, std::string_view marker,
                std::uint64_t& masked_spans) {
  const std::string_view view(text);
  std::vector<Span> found;
  find_all(rules, rule, view, found);
  if (found.empty()) return;
  Text out;
  out.reserve(view.size());
  std::size_t copied = 0;
  for (const auto& f : found) {
    out.append(view.substr(copied, f.start - copied));
    out.append(marker);
    copied = f.end;
  }
  out.append(view.substr(copied));
  masked_spans += found.size();
  text = std::move(out);  // the old buffer is wiped as it is released
}

}  // namespace terminal::context_redaction::detail
