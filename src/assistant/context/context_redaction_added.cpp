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
// already hidden are never masked by a name, nor values that are code (a call, a subscript, a
// member of a configuration or request object).
//
// The general layer, last, is for what no rule above knows by its form:
//  - tools' command lines (ipmitool, snmp*, gh secret set, openssl passwd, chpasswd, sudo -S, a
//    here-string or here-document fed to a command that reads a password), read word by word;
//  - secrets known by their context: a recovery phrase of 12 to 24 words after its label, the
//    credentials of an Authorization header written without a colon (server configuration),
//    the body of a static or secret key in armour;
//  - a name from a broad list of words for a secret (abbreviations, other languages, words in
//    other scripts anywhere in the name), read with full-width forms and lookalike letters
//    folded to ASCII, before any separator: ":" or "=" (a label's value runs to the end of its
//    line), a query string's "=", or white space on a configuration line (when the name is a
//    configuration name or the value has a digit, a sign or an inner capital);
//  - the rest of a value an earlier rule cut short: a label's line, a YAML block indented under
//    its key, a TOML triple-quoted string, a shell word made of several quoted parts;
//  - a bare token of high randomness: 20 characters or more of letters, digits and "+/_.~-",
//    with lower case, upper case and digits (all three in one part between separators), changing
//    between them in at least 4 of 10 adjacent pairs, at least 3.5 bits of entropy a character;
//    not base64 of readable text, not an SSH key blob, a digest with its algorithm's name, an id
//    with its kind ("evt_"), nor a token after a word that says public, digest, id and the like,
//    nor a line inside armour that holds no secret.
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "assistant/context/context_credential_formats.h"
#include "assistant/context/context_redaction_detail.h"
#include "core/ascii.h"
#include "core/result.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context_redaction::detail {

namespace {

using Text = core::SecretString;

// ---- Names and values ---------------------------------------------------------------------

bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool outside_ascii_byte(char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; }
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

// A value that is code, not a secret: a call, a subscript, a member of a configuration or request
// object, a keyword that starts an expression. A quoted value is a string, never code.
bool code_value(std::string_view raw) {
  static const RE2 code(
      "^(?:(?:new[ \\t]+)?\\$?[A-Za-z_][A-Za-z0-9_$]*(?:(?:\\.|->|::)\\$?[A-Za-z_][A-Za-z0-9_$]*)*"
      "[ \\t]*[(\\[]"
      "|\\$?(?:self|this|cls|config|conf|cfg|settings|options|opts|args|argv|params|env|os|process"
      "|request|req|ctx|context|app|creds|credentials|secrets|props|Config|Settings)"
      "(?:\\.|->|::)[A-Za-z_][A-Za-z0-9_$.]*[;,)]*\\z"
      "|(?:await|yield|lambda|function|async|typeof|new)\\z)");
  if (raw.empty() || raw.front() == '"' || raw.front() == '\'') return false;
  return RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), code);
}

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
  return code_value(raw);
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

struct LastWords {
  std::string last;    // without its trailing digits
  std::string before;  // empty when there is none
};

// The last word of a name and the word before it, once the words that only say how the value is
// kept are dropped; nothing for a public or negated name.
std::optional<LastWords> last_words(std::string_view name) {
  std::vector<std::string> words = name_words(name);
  if (words.empty()) return std::nullopt;
  for (const auto& w : words)
    if (one_of(std::string_view(w), kPublicWords)) return std::nullopt;
  if (words.size() > 1 && one_of(std::string_view(words.front()), kNegations)) return std::nullopt;
  while (words.size() > 1 &&
         (one_of(std::string_view(words.back()), kTrailingWords) || all_digits(words.back())))
    words.pop_back();
  return LastWords{std::string(stem(words.back())),
                   words.size() > 1 ? words[words.size() - 2] : std::string()};
}

// Whether a name whose last words are `found` says secret.
bool secret_words(const LastWords& found, std::string_view name, std::string_view value,
                  Glued glued) {
  const std::string_view last = found.last;
  const std::string_view before = found.before;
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

bool secret_name(std::string_view name, std::string_view value, Glued glued = Glued::allowed) {
  const std::optional<LastWords> found = last_words(name);
  return found && secret_words(*found, name, value, glued);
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
  tool_flags,     // the rest of a tool's command: the value after each of the alternative's flags
  positional,     // the rest of a command: its arguments that are no options (openssl passwd)
  heredoc,        // the delimiter group: the lines of the here-document up to it
  label_rest,     // a label and the first rules' marker with the rest of its line
  block,          // an indentation and a label: the lines indented under the label
  glabel,         // a name from the broad list and its value: a label's line
  gquery,         // the same in a query string
  gnamed,         // the same anywhere
  gspace,         // the same for a line of a configuration file without a separator
};

struct Alternative {
  int secret;    // the group of the secret (the first of several for an option's forms)
  int name = 0;  // the group of the name
  Kind kind = Kind::plain;
  int first = 0;  // the alternative's groups: it matched when one of them took part
  int count = 0;
  std::string_view needle;  // text every match of the alternative holds (none when empty)
  std::string_view flags;   // tool_flags: the flags whose values are secrets, space-separated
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
  // The flags of the alternative added last (Kind::tool_flags).
  Builder& with_flags(std::string_view flags) {
    alternatives_.back().flags = flags;
    return *this;
  }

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
  Pattern tool_secret;
  Pattern context_secret;
  Pattern general_name;
  Pattern whole_value;
  std::unique_ptr<RE2> redis_key;    // the key of a Redis command (group 1)
  std::unique_ptr<RE2> triple_open;  // "= [REDACTED]" and the quotation mark after it (group 1)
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
      sq + "|" + dq + "|(?:" + marker + "|\\\\[^\\n]|[^" + c.space + "'\"\\\\-])" + tok + "*";
  // White space between an option and its value, a line continuation in it too.
  const std::string option_space = "(?:" + h + "+|" + h + "*\\\\\\n" + h + "*)";
  const std::string glued = sq + "|" + dq + "|(?:" + marker + "|[^" + c.space + "'\"])" + tok + "*";
  // The arguments of a command between its name and an option, within one command.
  // A line continuation keeps the command.
  const std::string args = "(?:(?:[^\\n;|&\\\\]|\\\\[^\\n]|\\\\\\n)*?" + h + ")??";
  const std::string sql_string = "'(?:[^'\\n]|'')*'?";
  const std::string sql_literal = "'(?:[^'\\n]|'')*'";

  build_known_tokens(*r, options, nw);

  {
    Builder b(options);
    // The rest of a password after the marker the first rules' URL rule wrote: the marker and
    // the rest become one marker.
    b.add("(\\[REDACTED CREDENTIALS\\]@(?:[^" + c.space + "/?#@]*@)+)", Kind::plain, 1, false,
          "[REDACTED CREDENTIALS]@");
    b.add("(?i:[a-z][a-z0-9+.-]{0,31})://(:[^" + c.space + "/@]+@(?:[^" + c.space + "/?#@]*@)*)",
          Kind::plain, 1, false, "://:");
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
  // The end of a value that runs to the end of its line, before white space and a comment.
  // A value holding a marker is no such value: an earlier rule found a secret in it.
  const std::string line_value = "([^" + c.space + "#'\"\\[{|>&*!%@`](?:[^\\n\\[]*?))" + h +
                                 "*(?:" + h + "#[^\\n\\[]*)?(?m:$)";
  const std::string label =
      "(?:[" + word + ".-]+" + h + "+){0,5}" + name + "(?:" + h + "+[0-9]+)?";
  {
    Builder b(options);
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
    b.add("(?:^|" + s + ")(--[A-Za-z0-9_-]*" + noun + "[A-Za-z0-9_-]*)(?:" + option_space + "(" +
              separate + ")|=(" + glued + "))",
          Kind::option, 3, true);
    b.add("(?:^|" + s +
              ")(-[a-z0-9_-]*(?:pass|pw|secret|token|credential|psk|key|auth)"
              "[a-z0-9_-]*)(?:" +
              option_space + "(" + separate + ")|=(" + glued + "))",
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
  {
    Builder b(options);
    // The rest of a command: up to the end of its line (a line continuation goes on), a pipe or
    // a list.
    const std::string rest = "((?:[^\\n;|&\\\\]|\\\\[^\\n]|\\\\\\n)*)";
    // A command that reads a password from its input.
    const std::string consumer = "(?:sudo(?:" + h + "+-[A-Za-z]+)*" + h +
                                 "+-[A-Za-z]*S|passwd|chpasswd|kinit|cryptsetup|--password-stdin|"
                                 "--passphrase-stdin|-passin" + h + "+stdin)";
    b.add(before + "ipmitool" + rest, Kind::tool_flags, 1).with_flags("-P -k -y");
    b.add(before +
              "snmp(?:walk|get|getnext|bulkwalk|bulkget|set|table|trap|inform|df|status|netstat"
              "|delta|test)" + rest,
          Kind::tool_flags, 1)
        .with_flags("-A -X -c");
    b.add(before + "gh" + h + "+secret" + h + "+set" + rest, Kind::tool_flags, 1)
        .with_flags("--body -b");
    b.add(before + "openssl" + h + "+passwd" + rest, Kind::positional, 1);
    // "echo 'user:password' | chpasswd"
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*" + h +
              "+(?:'[^'\\n:]*:([^'\\n]*)'|\"[^\"\\n:]*:([^\"\\n]*)\"|[^" + c.space + "'\":|]+:([^" +
              c.space + "'\"|]+))" + h + "*\\|" + h + "*(?:sudo(?:" + h + "+-" + ns + "+)*" + h +
              "+)?chpasswd",
          Kind::plain, 3);
    // "echo password | sudo -S ...": the last argument (printf's first is its format)
    const std::string argument = "'[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"|]+";
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*(?:" + h + "+(?:" + argument + "))*?" +
              h + "+(" + argument + ")" + h + "*\\|" + h + "*sudo(?:" + h + "+-[A-Za-z]+)*" + h +
              "+-[A-Za-z]*S",
          Kind::option_value, 1);
    // A here-string or a here-document fed to a command that reads a password.
    b.add(before + consumer + "[^\\n]*?<<<" + h + "*('[^'\\n]*'|\"[^\"\\n]*\"|" + ns + "+)",
          Kind::option_value, 1);
    b.add(before + consumer + "[^\\n]*?<<-?" + h + "*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?[^\\n]*\\n",
          Kind::heredoc, 1);
    r->tool_secret = b.build();
  }
  {
    Builder b(options);
    b.add(before + "(?i:(?:secret" + h + "+)?recovery" + h + "+phrase|seed" + h +
              "+phrase|mnemonic(?:" + h + "+phrase)?|seed(?:" + h + "+words)?|backup" + h +
              "+phrase)[^\\n]*?(?:[:=]" + h + "*\\n?|\\n)" + h +
              "*[\"']?((?:[a-z]{3,8}[ \\t\\n]+){11,23}[a-z]{3,8})",
          Kind::plain, 1);
    b.add("(?i:authorization)[\"']?" + h + "+[\"']?(?i:basic|digest|negotiate|ntlm)" + h +
              "+([A-Za-z0-9+/=._~-]{6,})",
          Kind::plain, 1);
    b.add("-----BEGIN [A-Za-z0-9 ]{0,32}(?i:static key|secret key|shared key|secret|psk)"
          "[A-Za-z0-9 ]{0,16}-----" +
              h + "*\\n((?s:.*?))(?:\\n-----END|$)",
          Kind::plain, 1);
    r->context_secret = b.build();
  }
  {
    Builder b(options);
    // Words for a secret in a broad list: abbreviations, other languages and scripts.
    const std::string gword =
        "(?i:pass|pw|psw|secret|token|cred|key|auth|kennwort|senha|contrase|wachtwoord|has[l\u0142]o"
        "|l[o\u00f6]senord|salasana|adgangskode|parola|heslo|jelsz[o\u00f3]|[s\u015f]ifre|lozinka|geslo|parool"
        "|kh[a\u1ea9]u|sandi"
        "|\u043f\u0430\u0440\u043e\u043b\u044c|\u5bc6\u7801|\u5bc6\u78bc|\u53e3\u4ee4"
        "|\u30d1\u30b9\u30ef\u30fc\u30c9|\ube44\ubc00\ubc88\ud638|\uc554\ud638)";
    const std::string gname = "[" + word + ".-]*" + gword + "[" + word + ".-]*";
    const std::string glabel = "(?:[" + word + ".-]+" + h + "+){0,3}" + gname;
    // A line "name: value" or "name = value": the value to the end of the line.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + glabel + ")(?:" + h + "*:|" + h + "+=)" + h + "*" +
              line_value,
          Kind::glabel, 2, true);
    // A query string's parameter.
    b.add("[?&;]([" + word + ".-]+)=([^&#" + c.space + "\"'<>]+)", Kind::gquery, 2, true);
    // "name=value" anywhere.
    b.add("[\"']?(" + gname + ")(?:[\"']\\]?)?" + h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::gnamed, 2, true);
    // A line of a configuration file that puts white space between a name and its value.
    b.add("(?m:^)" + h + "*(" + gname + ")" + h + "+([^" + c.space + "=:'\"#;]" + ns + "*)" + h +
              "*(?m:$)",
          Kind::gspace, 2, true);
    r->general_name = b.build();
  }
  {
    Builder b(options);
    // "DB password: correct horse battery staple": the first rules took the first word.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "+(\\[REDACTED\\]" + h +
              "+[^" + c.space + "#\\[][^\\n\\[]*?)" + h + "*(?:" + h + "#[^\\n\\[]*)?(?m:$)",
          Kind::label_rest, 2, true);
    // "password: |" and the first indentation of the lines under it; the block's end is found
    // by hand.
    b.add("(?m:^)(" + h + "*)(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "*\\[REDACTED\\]" + h +
              "*\\n[ \\t]",
          Kind::block, 2);
    // A shell word that goes on after the quoted part the first rules took (X='it'\''s').
    const std::string part = "'[^'\\n]*'|\"(?:[^\"\\\\\\n]|\\\\.)*\"|\\\\.";
    b.add("=(\\[REDACTED\\](?:" + part + ")(?:" + part + "|[^" + c.space + "'\"\\\\;&|<>()`])*)",
          Kind::plain, 1);
    // "echo \"db password: correct horse\"": a label quoted with its value, which runs to the
    // closing quotation mark.
    for (const char* q : {"\"", "'"}) {
      b.add(std::string(q) + "(" + label + ")" + h + "*[:=]" + h + "*(\\[REDACTED\\]" + h + "+[^" +
                c.space + q + "#\\[][^" + q + "\\n\\[]*?)" + h + "*" + q,
            Kind::label_rest, 2, true);
    }
    r->whole_value = b.build();
  }
  // The key of a Redis command: a name in the store, not a token, whatever it looks like.
  r->redis_key = std::make_unique<RE2>(
      "(?:^|[^" + word + "-])(?:redis-cli(?:" + h + "[^\\n;|&]*?)?|(?:redis|[" + word +
          ".-]+:[0-9]+(?:\\[[0-9]+\\])?)>)" + h +
          "*(?i:get|set|setex|setnx|getset|getdel|del|unlink|exists|ttl|pttl|expire|pexpire|persist"
          "|type|dump|incr|incrby|decr|decrby|append|strlen|hget|hset|hgetall|hdel|hkeys|lpush|rpush"
          "|lrange|llen|sadd|smembers|scard|zadd|zrange|zscore|rename|object)" +
          h + "+(" + ns + "+)",
      options);
  r->triple_open = std::make_unique<RE2>("=" + h + "*\\[REDACTED\\]([\"'])", options);
  QS_CHECK(r->redis_key->ok() && r->triple_open->ok(), "redaction pattern");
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

// ---- The general layer's tests -------------------------------------------------------------

constexpr std::array<std::string_view, 31> kGeneralWords = {
    "psw",   "pswd",   "passw",      "pwd",      "pw",       "creds",   "cred",       "passwort",
    "kennwort", "passe", "senha",    "contrasena", "wachtwoord", "haslo",  "losenord",  "salasana",
    "passord", "adgangskode", "parola", "heslo",  "jelszo",   "sifre",   "lozinka",    "geslo",
    "parool", "requirepass", "masterauth", "password", "passwd", "khau", "sandi"};
// Words in other scripts, found anywhere in a name (names in those scripts are not split into
// words), in lower case.
constexpr std::array<std::string_view, 13> kScriptWords = {
    "m\u1eadt kh\u1ea9u", "contrase\u00f1a", "has\u0142o", "l\u00f6senord", "jelsz\u00f3", "\u015fifre",
    "\u043f\u0430\u0440\u043e\u043b\u044c", "\u5bc6\u7801", "\u5bc6\u78bc", "\u53e3\u4ee4",
    "\u30d1\u30b9\u30ef\u30fc\u30c9", "\ube44\ubc00\ubc88\ud638", "\uc554\ud638"};

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = core::utf8::next_lossy(s, i);
    core::utf8::append_to(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

// A name that says secret in the broad list: the usual words (secret_name), abbreviations and
// other languages as the name's last word, or a word in another script anywhere in it.
bool general_secret_name(std::string_view name, std::string_view value) {
  if (std::any_of(name.begin(), name.end(), outside_ascii_byte)) {
    const std::string low = unicode_lower(name);
    for (std::string_view w : kScriptWords) {
      if (low.find(w) == std::string::npos) continue;
      for (const auto& word : name_words(name))
        if (one_of(std::string_view(word), kPublicWords)) return false;
      return true;
    }
  }
  const std::optional<LastWords> found = last_words(name);
  if (!found) return false;
  if (secret_words(*found, name, value, Glued::allowed)) return true;
  const std::string_view last = found->last;
  if (one_of(last, kGeneralWords)) return true;
  for (std::string_view w : {"passwort", "kennwort", "psw", "pswd"})
    if (last.size() > w.size() && last.ends_with(w)) return true;
  return false;
}

struct Classes3 {
  bool lower = false, upper = false, digit = false;
  int count() const { return lower + upper + digit; }
  bool all() const { return lower && upper && digit; }
};
Classes3 classes_of(std::string_view v) {
  Classes3 c;
  for (const char ch : v) {
    c.lower = c.lower || ascii_lower(ch);
    c.upper = c.upper || ascii_upper(ch);
    c.digit = c.digit || ascii_digit(ch);
  }
  return c;
}

// The offset of the second code point (the first one skipped).
std::size_t after_first(std::string_view v) {
  return v.empty() ? 0 : std::min(v.size(), core::utf8::sequence_length(v, 0));
}

bool upper_after_first(std::string_view v) {
  const std::string_view rest = v.substr(after_first(v));
  return std::any_of(rest.begin(), rest.end(), ascii_upper);
}

// A digit, a sign or a capital after the first letter: not a word of a sentence.
bool random_looking(std::string_view v) {
  return std::any_of(v.begin(), v.end(),
                     [](char c) { return !outside_ascii_byte(c) && !ascii_lower(c) && !ascii_upper(c); }) ||
         upper_after_first(v);
}

std::size_t code_points(std::string_view v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](char c) {
    return !core::utf8::is_continuation(static_cast<std::uint8_t>(c));
  }));
}

// Names in a query string that hold a secret though they are short; the first three also name a
// page, a part of a guide, a kind of answer, so they count before a value that looks random.
constexpr std::array<std::string_view, 18> kQueryNames = {
    "p",    "key",    "code",          "pw",           "pwd",    "psw",
    "pass", "passwd", "password",      "apikey",       "api_key", "token",
    "access_token", "auth", "secret", "client_secret", "refresh_token", "id_token"};

bool query_secret(std::string_view name, std::string_view value) {
  const std::string low = core::ascii::lowered(name);
  const bool listed = one_of(std::string_view(low), kQueryNames);
  if (!(listed || general_secret_name(name, value)) || all_digits(value)) return false;
  if (low == "p" || low == "key" || low == "code")
    return code_points(value) >= 6 && classes_of(value).count() >= 2;
  return true;
}

bool gspace_secret(std::string_view name, std::string_view value) {
  const bool configish = name.find_first_of("_.-") != std::string_view::npos || upper_after_first(name);
  return general_secret_name(name, value) && (configish || random_looking(value));
}

// ---- Command lines of other tools -----------------------------------------------------------

struct Word {
  std::size_t start, end;
};

// The words of a command between start and end, a quoted part running to its closing mark, line
// continuations as white space.
std::vector<Word> shell_words(std::string_view text, std::size_t start, std::size_t end) {
  std::vector<Word> words;
  std::size_t i = start;
  while (i < end) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '\\' && i + 1 < end && text[i + 1] == '\n') {
      i += 2;
      continue;
    }
    const std::size_t w = i;
    while (i < end && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') {
      if (text[i] == '\'' || text[i] == '"') {
        const std::size_t close = text.substr(0, end).find(text[i], i + 1);
        i = close == std::string_view::npos ? end : close + 1;
      } else if (text[i] == '\\' && i + 1 < end) {
        if (text[i + 1] == '\n') break;
        i += 2;
      } else {
        ++i;
      }
    }
    words.push_back({w, i});
  }
  return words;
}

bool flag_listed(std::string_view flags, std::string_view word) {
  std::size_t i = 0;
  while (i < flags.size()) {
    std::size_t e = flags.find(' ', i);
    if (e == std::string_view::npos) e = flags.size();
    if (flags.substr(i, e - i) == word) return true;
    i = e + 1;
  }
  return false;
}

// The secrets among a command's words: the values of its flags, or its arguments.
void tool_secrets(std::string_view text, Kind kind, std::string_view flags, std::size_t start,
                  std::size_t end, std::vector<Span>& out) {
  const std::vector<Word> words = shell_words(text, start, end);
  const auto word = [&](const Word& w) { return text.substr(w.start, w.end - w.start); };
  if (kind == Kind::positional) {
    bool skip = false;
    for (const Word& w : words) {
      const std::string_view v = word(w);
      if (v.starts_with('<') || v.starts_with('>')) break;
      if (skip) {
        skip = false;
        continue;
      }
      if (v.starts_with('-')) {
        skip = v == "-salt" || v == "-in" || v == "-table";
        continue;
      }
      if (!ordinary_value(v)) out.push_back({w.start, w.end});
    }
    return;
  }
  for (std::size_t k = 0; k < words.size(); ++k) {
    const std::string_view w = word(words[k]);
    std::optional<Span> value;
    if (flag_listed(flags, w) && k + 1 < words.size()) {
      value = Span{words[k + 1].start, words[k + 1].end};
      ++k;
    } else if (w.starts_with("--") && w.find('=') != std::string_view::npos &&
               flag_listed(flags, w.substr(0, w.find('=')))) {
      value = Span{words[k].start + w.find('=') + 1, words[k].end};
    } else if (w.size() > 2 && w[0] == '-' && w[1] != '-' && flag_listed(flags, w.substr(0, 2))) {
      value = Span{words[k].start + 2, words[k].end};
    }
    if (!value) continue;
    const std::string_view v = text.substr(value->start, value->end - value->start);
    if (v.starts_with('-') || ordinary_value(v) || unquoted(v) == "public") continue;
    out.push_back(*value);
  }
}

// ---- Blocks ---------------------------------------------------------------------------------

std::size_t indentation(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && (text[i + n] == ' ' || text[i + n] == '\t')) ++n;
  return n;
}

// The end of the lines from `start` indented deeper than `indent` (blank lines inside included),
// without the line break after the last.
std::size_t block_end(std::string_view text, std::size_t start, std::size_t indent) {
  std::size_t end = start;
  std::size_t i = start;
  while (i < text.size()) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::size_t lead = indentation(text, i);
    if (i + lead < eol) {
      if (lead <= indent) break;
      end = eol;
    }
    if (eol == text.size()) break;
    i = eol + 1;
  }
  return end;
}

constexpr std::array<std::string_view, 12> kUnitWords = {
    "byte", "bytes", "b", "kb", "kib", "mb", "mib", "gb", "gib", "char", "chars", "characters"};

// Whether the rest of a label's line after the first rules' marker is the rest of its value.
bool label_rest(std::string_view label, std::string_view secret) {
  const std::string_view rest = trimmed(secret.substr(std::string_view("[REDACTED]").size()));
  const std::string low = core::ascii::lowered(rest);
  return label != "passwd" && !one_of(std::string_view(low), kUnitWords) && !code_value(rest) &&
         secret_name(label, rest);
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
               kind != Kind::cookie && kind != Kind::label_rest && kind != Kind::glabel &&
               kind != Kind::gquery && kind != Kind::gnamed && kind != Kind::gspace &&
               kind != Kind::block) {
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
      case Kind::tool_flags:
      case Kind::positional:
        if (took_part(secret))
          tool_secrets(text, kind, a.flags, at(secret), at(secret) + sub[secret].size(), out);
        return;
      case Kind::heredoc: {
        // The lines up to the delimiter, at most four.
        const std::string_view delimiter = view(secret);
        const std::size_t body = at(0) + sub[0].size();
        std::size_t i = body;
        for (int line = 0; line < 5; ++line) {
          const std::size_t eol = text.find('\n', i);
          const std::size_t line_end = eol == std::string_view::npos ? text.size() : eol;
          if (trimmed(text.substr(i, line_end - i)) == delimiter) {
            if (i > body) {
              out.push_back({body, i - 1});
              resume = line_end;
            }
            break;
          }
          if (eol == std::string_view::npos) break;
          i = eol + 1;
        }
        return;
      }
      case Kind::block: {
        const std::size_t indent = code_points(view(a.first));
        const std::size_t start = at(0) + sub[0].size() - 1;
        const std::size_t first = start + indentation(text, start);
        const std::size_t end = block_end(text, start, indent);
        if (secret_name(view(a.first + 1), "|") && end > first) {
          out.push_back({first, end});
          resume = end;
        }
        return;
      }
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
    if (kind == Kind::label_rest) {
      if (label_rest(view(name), v)) span(secret);
      return;
    }
    if (kind == Kind::glabel || kind == Kind::gquery || kind == Kind::gnamed ||
        kind == Kind::gspace) {
      bool ok = !ordinary_value(v) && v.find("[REDACTED") == std::string_view::npos;
      if (kind == Kind::gquery) ok = ok && query_secret(view(name), v);
      else if (kind == Kind::gspace) ok = ok && gspace_secret(view(name), v);
      else ok = ok && general_secret_name(view(name), v);
      // A label that names no secret: its line is searched again from its value. The other
      // forms go on after the match, as a value without white space may run far.
      if (ok) span(secret);
      else if (kind == Kind::glabel) resume = at(secret);
      return;
    }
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
    case Rule::tool_secret:
      return &r.tool_secret;
    case Rule::context_secret:
      return &r.context_secret;
    case Rule::general_name:
      return &r.general_name;
    case Rule::whole_value:
      return &r.whole_value;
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
      std::size_t v = skip_spaces(n);
      if (v + 1 < e && text[v] == '\\' && text[v + 1] == '\n') v = skip_spaces(v + 2);
      if (v >= e) return false;
      sub[static_cast<std::size_t>(name_group + 1)] = piece(v, e);
      return true;
    }
    return false;  // the switches and the skipped clients: RE2 reads them
  }
  return false;
}

// ---- TOML triple-quoted strings -----------------------------------------------------------

// A marker the first rules wrote for the empty string at the start of a triple-quoted string
// ("x = \"\"\"...\"\"\"") and the string up to its close, which is on the same line unless the
// string starts a new one. Each close (and each line end) is found once and serves every open
// before it.
void find_triple(const AddedRules& r, std::string_view text, std::vector<Span>& found) {
  constexpr std::size_t kMarker = std::string_view("[REDACTED]").size();
  Needle double_close("\"\"\"");
  Needle single_close("'''");
  Needle newline("\n");
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece sub[2];
  std::size_t from = 0;
  while (from < text.size() &&
         r.triple_open->Match(whole, from, text.size(), RE2::UNANCHORED, sub, 2)) {
    const auto start = static_cast<std::size_t>(sub[0].data() - text.data());
    const auto quote_at = static_cast<std::size_t>(sub[1].data() - text.data());
    from = start + sub[0].size();
    const std::size_t at = quote_at + 1;
    const std::size_t close = (text[quote_at] == '"' ? double_close : single_close).next(text, at);
    if (close == std::string_view::npos) continue;
    if (!text.substr(at).starts_with('\n')) {
      const std::size_t eol = newline.next(text, at);
      if (eol != std::string_view::npos && eol < close) continue;
    }
    found.push_back({quote_at - kMarker, close + 3});
    from = close + 3;
  }
}

// ---- Bare tokens of high randomness -----------------------------------------------------------

constexpr std::array<std::string_view, 66> kPublicHints = {
    "public", "pub",      "pubkey",   "publickey", "peer",      "fingerprint", "fp",
    "digest", "checksum", "integrity", "hash",     "sha",       "sha1",        "sha256",
    "sha384", "sha512",   "md5",      "h1",        "commit",    "rev",         "revision",
    "id",     "sid",      "uuid",     "guid",      "kid",       "nonce",       "etag",
    "x",      "y",        "n",        "e",         "sig",       "signature",   "cert",
    "certificate", "ca",  "salt",     "iv",        "trace",     "span",        "request",
    "build",  "image",    "container", "object",   "ssh",       "rsa",         "dsa",
    "ecdsa",  "ed25519",  "cv25519",  "ed448",     "base64",    "png",         "jpeg",
    "jpg",    "gif",      "webp",     "svg",       "ico",       "favicon",     "video",
    "watch",  "ulid",     "oid"};
// The words that still count on the line before a token that starts its own line (what a
// command printed): a word of its arguments ("-n web", "role_id=") says nothing of what it prints.
constexpr std::array<std::string_view, 14> kStrongPublicHints = {
    "public",    "pub",      "pubkey",    "publickey", "peer",   "fingerprint", "digest",
    "checksum",  "integrity", "sha256sum", "sha1sum",  "md5sum", "cert",        "certificate"};
constexpr std::array<std::string_view, 8> kSecretHints = {
    "private", "priv", "secret", "password", "passwd", "token", "apikey", "genkey"};

bool starts_with_any(std::string_view w, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return w.starts_with(p); });
}

enum class Hint { none, public_, secret };

// What the words before a token say of it. The chunks between white space are read nearest
// first, on the token's line and, when the token starts its line, on the line before; within
// 256 characters, a character outside ASCII ending the look back.
Hint hint(std::string_view text, std::size_t start) {
  const std::size_t low = start > 256 ? start - 256 : 0;
  std::size_t i = start;
  int line = 0;
  while (i > low) {
    const char c = text[i - 1];
    if (outside_ascii_byte(c)) return Hint::none;
    if (c == '\n') {
      if (line == 1 || !trimmed(text.substr(i, start - i)).empty()) return Hint::none;
      line = 1;
      --i;
      continue;
    }
    if (c == ' ' || c == '\t') {
      --i;
      continue;
    }
    std::size_t j = i;
    while (j > low && text[j - 1] != ' ' && text[j - 1] != '\t' && text[j - 1] != '\n' &&
           !outside_ascii_byte(text[j - 1]))
      --j;
    const std::vector<std::string> words = name_words(text.substr(j, i - j));
    for (const auto& w : words) {
      const bool listed = line ? one_of(std::string_view(w), kStrongPublicHints)
                               : one_of(std::string_view(w), kPublicHints);
      if (listed || w.starts_with("public") || w.starts_with("pubkey")) return Hint::public_;
    }
    for (const auto& w : words)
      if (starts_with_any(w, kSecretHints)) return Hint::secret;
    i = j;
  }
  return Hint::none;
}

// Shannon entropy in bits per character, summed in byte order (as the oracle sums it).
double entropy(std::string_view v) {
  std::array<std::size_t, 256> counts{};
  for (const char c : v) ++counts[static_cast<unsigned char>(c)];
  double h = 0;
  const auto n = static_cast<double>(v.size());
  for (const std::size_t k : counts) {
    if (k == 0) continue;
    const double p = static_cast<double>(k) / n;
    h -= p * std::log2(p);
  }
  return h;
}

int char_class(char c) {
  if (ascii_lower(c)) return 0;
  if (ascii_upper(c)) return 1;
  if (ascii_digit(c)) return 2;
  return -1;
}

// Changes between lower case, upper case and digits at least 4 in 10 adjacent pairs of them.
bool changes_often(std::string_view v) {
  std::size_t pairs = 0, changes = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const int x = char_class(v[i - 1]), y = char_class(v[i]);
    if (x < 0 || y < 0) continue;
    ++pairs;
    changes += x != y;
  }
  return pairs > 0 && changes * 10 >= pairs * 4;
}

int base64_value(char c) {
  if (ascii_upper(c)) return c - 'A';
  if (ascii_lower(c)) return c - 'a' + 26;
  if (ascii_digit(c)) return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Base64 (either alphabet) of at least 12 bytes, 85 in 100 of them printable text.
bool readable_base64(std::string_view v) {
  while (!v.empty() && v.back() == '=') v.remove_suffix(1);
  if (v.size() % 4 == 1) return false;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t bytes = 0, readable = 0;
  for (const char c : v) {
    const int d = base64_value(c);
    if (d < 0) return false;
    acc = ((acc << 6) | static_cast<std::uint32_t>(d)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      const std::uint32_t b = (acc >> bits) & 0xFF;
      ++bytes;
      readable += (b >= 0x20 && b <= 0x7E) || b == 9 || b == 10 || b == 13;
    }
  }
  return bytes >= 12 && readable * 100 >= bytes * 85;
}

bool token_separator(char c) {
  return c == '+' || c == '/' || c == '_' || c == '.' || c == '~' || c == '-';
}

// A digest name before a hyphen or colon ("sha512-", "h1:").
bool digest_prefix(std::string_view v) {
  static const RE2 digest("(?i:sha[0-9]*|md5|blake2[bs]?|h[0-9])[-:]");
  re2::StringPiece in(v.data(), v.size());
  return RE2::Consume(&in, digest);
}

bool id_prefix(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && n < 9 && ascii_lower(v[n])) ++n;
  return n >= 1 && n <= 8 && n < v.size() && v[n] == '_';
}

bool alone_on_line(std::string_view text, std::size_t a, std::size_t b) {
  while (a > 0 && (text[a - 1] == ' ' || text[a - 1] == '\t')) --a;
  while (b < text.size() && (text[b] == ' ' || text[b] == '\t')) ++b;
  return (a == 0 || text[a - 1] == '\n') && (b == text.size() || text[b] == '\n');
}

bool random_token(std::string_view text, std::size_t a, std::size_t b) {
  const std::string_view v = text.substr(a, b - a);
  std::string_view body = v;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Both tests below may ask what the words before say and whether it is readable text: each
  // is worked out once, when first asked.
  std::optional<Hint> said;
  std::optional<bool> readable;
  const auto hint_before = [&] {
    if (!said) said = hint(text, a);
    return *said;
  };
  const auto readable_text = [&] {
    if (!readable) readable = readable_base64(v);
    return *readable;
  };
  // What a command that names a secret prints on a line of its own is one, whatever its form
  // (a UUID, hex), unless it is readable text.
  if (body.size() >= 16 && alone_on_line(text, a, b)) {
    const Hint h = hint_before();
    if (h == Hint::public_) return false;
    if (h == Hint::secret && entropy(body) >= 3.0 && !readable_text()) return true;
  }
  if (body.size() < 20 || !classes_of(body).all()) return false;
  bool random_part = false;
  std::string_view first_part;
  for (std::size_t i = 0; i <= body.size();) {
    std::size_t e = i;
    while (e < body.size() && !token_separator(body[e])) ++e;
    const std::string_view part = body.substr(i, e - i);
    if (i == 0) first_part = part;
    random_part = random_part || (part.size() >= 8 && classes_of(part).all());
    i = e + 1;
  }
  if (!random_part) return false;
  if (!changes_often(body) || entropy(body) < 3.5) return false;
  if (body.starts_with("AAAA") || digest_prefix(body) || id_prefix(body)) return false;
  if (first_part.size() < body.size()) {  // "ed25519/9A6F..."
    const std::string low = core::ascii::lowered(first_part);
    if (one_of(std::string_view(low), kPublicHints)) return false;
  }
  if (readable_text()) return false;
  return hint_before() != Hint::public_;
}

bool base64_line(std::string_view line) {
  return !line.empty() && std::all_of(line.begin(), line.end(), [](char c) {
    return ascii_alnum(c) || c == '+' || c == '/' || c == '=';
  });
}

// The spans of lines that hold public key material: inside armour that holds no secret
// (certificates, public keys, signatures), and the public lines of a PuTTY key file.
std::vector<Span> public_armour(std::string_view text) {
  std::vector<Span> spans;
  std::optional<std::size_t> inside;
  bool putty = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t eol = text.find('\n', i);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(i, eol - i);
    if (putty) {
      if (base64_line(line)) spans.push_back({i, eol});
      else putty = false;
    }
    if (!inside && line.starts_with("-----BEGIN ") && trimmed(line).ends_with("-----")) {
      std::string label(line);
      std::transform(label.begin(), label.end(), label.begin(),
                     [](char c) { return ascii_lower(c) ? static_cast<char>(c - 32) : c; });
      if (label.find("PRIVATE") == std::string::npos && label.find("SECRET") == std::string::npos &&
          label.find("STATIC") == std::string::npos && label.find("PSK") == std::string::npos)
        inside = eol;
    } else if (inside && line.starts_with("-----END ")) {
      spans.push_back({*inside, i});
      inside.reset();
    } else if (line.starts_with("Public-Lines:")) {
      putty = true;
    }
    i = eol + 1;
  }
  if (inside) spans.push_back({*inside, text.size()});
  std::sort(spans.begin(), spans.end(),
            [](const Span& x, const Span& y) { return x.start < y.start; });
  return spans;
}

bool run_character(char c) { return ascii_alnum(c) || token_separator(c); }

// Runs of token characters (and the padding after them), standing alone, that look random.
void find_random(std::string_view text, std::vector<Span>& found) {
  const std::vector<Span> armour = public_armour(text);
  std::size_t k = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!run_character(text[i])) {
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < text.size() && run_character(text[i])) ++i;
    while (i < text.size() && text[i] == '=') ++i;
    const std::size_t run_end = i;
    std::size_t a = run_start, b = run_end;
    while (a < b && std::string_view("./~-_").find(text[a]) != std::string_view::npos) ++a;
    while (b > a && std::string_view(".~-_/").find(text[b - 1]) != std::string_view::npos) --b;
    if (b - a < 16) continue;
    if (word_before(text, run_start) || word_at(text, run_end)) continue;
    while (k < armour.size() && armour[k].end < a) ++k;
    if (k < armour.size() && armour[k].start <= a) continue;
    if (random_token(text, a, b)) found.push_back({a, b});
  }
}

// ---- Lookalikes and full-width forms --------------------------------------------------------

struct Lookalike {
  char32_t from;
  char to;
};
constexpr Lookalike kLookalikes[] = {
    {U'\u0430', 'a'}, {U'\u0435', 'e'}, {U'\u043e', 'o'}, {U'\u0440', 'p'}, {U'\u0441', 'c'},
    {U'\u0443', 'y'}, {U'\u0445', 'x'}, {U'\u0455', 's'}, {U'\u0456', 'i'}, {U'\u0458', 'j'},
    {U'\u0501', 'd'}, {U'\u051b', 'q'}, {U'\u051d', 'w'}, {U'\u0410', 'A'}, {U'\u0412', 'B'},
    {U'\u0415', 'E'}, {U'\u041a', 'K'}, {U'\u041c', 'M'}, {U'\u041d', 'H'}, {U'\u041e', 'O'},
    {U'\u0420', 'P'}, {U'\u0421', 'C'}, {U'\u0422', 'T'}, {U'\u0425', 'X'}, {U'\u0405', 'S'},
    {U'\u0406', 'I'}, {U'\u0408', 'J'}, {U'\u03bf', 'o'}, {U'\u03b1', 'a'}, {U'\u03c1', 'p'},
    {U'\u03bd', 'v'}, {U'\u03c4', 't'}, {U'\u0391', 'A'}, {U'\u0392', 'B'}, {U'\u0395', 'E'},
    {U'\u0396', 'Z'}, {U'\u0397', 'H'}, {U'\u0399', 'I'}, {U'\u039a', 'K'}, {U'\u039c', 'M'},
    {U'\u039d', 'N'}, {U'\u039f', 'O'}, {U'\u03a1', 'P'}, {U'\u03a4', 'T'}, {U'\u03a5', 'Y'},
    {U'\u03a7', 'X'},
};

char lookalike(char32_t cp) {
  for (const auto& l : kLookalikes)
    if (l.from == cp) return l.to;
  return 0;
}

// The text with full-width forms folded to ASCII everywhere and lookalike letters folded inside a
// word that also has an ASCII letter (a word all in Cyrillic or Greek is left as it is), and for
// each byte of it the offset in the text of the character it comes from.
struct Folded {
  Text text;
  std::vector<std::size_t> origin;  // one more than the bytes: the end maps to the end
  bool changed = false;
};

// Whether the text may hold a character that `fold` changes: the UTF-8 lead bytes of Greek,
// Cyrillic and the full-width forms.
bool may_fold(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0xCE || b == 0xCF || (b >= 0xD0 && b <= 0xD4) || b == 0xEF;
  });
}

Folded fold(std::string_view text) {
  Folded f;
  f.text.reserve(text.size());
  f.origin.reserve(text.size() + 1);
  std::size_t i = 0;
  while (i < text.size()) {
    // One run of word characters, or one character that is none.
    std::size_t end = i;
    bool ascii_letter = false;
    while (end < text.size()) {
      std::size_t next = end;
      const char32_t cp = core::utf8::next_lossy(text, next);
      if (!word_character(cp)) {
        if (end == i) end = next;
        break;
      }
      ascii_letter = ascii_letter || (cp < 0x80 && (ascii_lower(static_cast<char>(cp)) ||
                                                    ascii_upper(static_cast<char>(cp))));
      end = next;
    }
    for (std::size_t p = i; p < end;) {
      std::size_t next = p;
      const char32_t cp = core::utf8::next_lossy(text, next);
      char to = 0;
      if (cp >= 0xFF01 && cp <= 0xFF5E) to = static_cast<char>(cp - 0xFEE0);
      else if (ascii_letter) to = lookalike(cp);
      if (to != 0) {
        f.text.push_back(to);
        f.origin.push_back(p);
        f.changed = true;
      } else {
        for (std::size_t b = p; b < next; ++b) {
          f.text.push_back(text[b]);
          f.origin.push_back(b);
        }
      }
      p = next;
    }
    i = end;
  }
  f.origin.push_back(text.size());
  return f;
}

// The secrets a rule finds in `text`, left to right, none overlapping.
void find_matches(const AddedRules& r, Rule rule, std::string_view text, std::vector<Span>& found) {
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
      if (rule != Rule::url_password_rest && rule != Rule::whole_value &&
          secret.find("[REDACTED") != std::string_view::npos)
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

// Drops the spans of found[from, end) that lie inside the key of a Redis command, which a token
// of the table inside one is not. The keys are looked for only when a token was found.
void drop_redis_keys(const AddedRules& r, std::string_view text, std::vector<Span>& found,
                     std::size_t from) {
  std::vector<Span> redis_keys;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece key[2];
  for (std::size_t at = 0; at < text.size() && r.redis_key->Match(whole, at, text.size(),
                                                                  RE2::UNANCHORED, key, 2);) {
    const auto s = static_cast<std::size_t>(key[1].data() - text.data());
    redis_keys.push_back({s, s + key[1].size()});
    at = static_cast<std::size_t>(key[0].data() - text.data()) + key[0].size();
    if (key[0].empty()) ++at;
  }
  if (redis_keys.empty()) return;
  std::size_t next_key = 0;
  std::size_t kept = from;
  for (std::size_t i = from; i < found.size(); ++i) {
    const Span s = found[i];
    while (next_key < redis_keys.size() && redis_keys[next_key].end < s.end) ++next_key;
    if (next_key < redis_keys.size() && redis_keys[next_key].start <= s.start) continue;
    found[kept++] = s;
  }
  found.resize(kept);
}

void find_all(const AddedRules& r, Rule rule, std::string_view text, std::vector<Span>& found) {
  switch (rule) {
    case Rule::wrapped_token: {
      Span m{};
      for (std::size_t from = 0; from < text.size() && find_wrapped(text, from, m); from = m.end)
        found.push_back(m);
      return;
    }
    case Rule::triple_quoted:
      find_triple(r, text, found);
      return;
    case Rule::random_token:
      find_random(text, found);
      return;
    case Rule::known_token: {
      const std::size_t before = found.size();
      find_matches(r, rule, text, found);
      if (found.size() > before) drop_redis_keys(r, text, found, before);
      return;
    }
    case Rule::general_name: {
      // Names are read with their lookalikes folded; what is found maps back to the text.
      if (!may_fold(text)) break;
      Folded f = fold(text);
      if (!f.changed) break;
      std::vector<Span> in_folded;
      find_matches(r, rule, std::string_view(f.text), in_folded);
      for (const Span& s : in_folded) found.push_back({f.origin[s.start], f.origin[s.end]});
      return;
    }
    default:
      break;
  }
  find_matches(r, rule, text, found);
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
