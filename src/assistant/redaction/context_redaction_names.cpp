// Names and values: when the name before a value says that the value is a secret, and when a
// value is no secret by its form. The context rules and the general layer both ask these.
//
// A name's words are split at punctuation and at lower-to-upper case changes. It says secret when
// its last word is a word for a secret (password, passphrase, secret, token, credentials, psk,
// pw, ...), after dropping words that only say how or where the value is kept (value, data,
// base64, hash, prod, 2, ...). "key" counts with a qualifier that is not one of the many
// non-secret keys (public, primary, sort, cache, idempotency, foreign, hash, ...); "token" not
// after next, page, cursor and the like; "pass" alone not before a number; "auth" only before a
// value that looks like a credential. A name with the word public in it, or that begins with no,
// ask, prompt, skip and the like, never counts.
//
// Values that are paths, variables, placeholders, public SSH keys, booleans or already hidden are
// never masked by a name, nor values that are code (a call, a subscript, a member of a
// configuration or request object, a PowerShell command), nor a message: words of a sentence in
// a script other than Latin. Under "auth", a method named in words ("scram-sha-256") is no
// credential; under a signing key, its id (8 or 16 hexadecimal digits in capitals, or a
// fingerprint of 40) is none. A name that only says where a secret is kept ("existingSecret",
// "passwordKey: admin-password") holds none.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/base64.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context_redaction::detail {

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

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = core::utf8::next_lossy(s, i);
    core::utf8::append_to(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

namespace {

// A word without its trailing digits ("password2" is "password"), unless nothing else is left.
std::string_view stem(std::string_view word) {
  std::size_t end = word.size();
  while (end > 0 && ascii_digit(word[end - 1])) --end;
  return end == 0 ? word : word.substr(0, end);
}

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

}  // namespace

bool closes_string(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return false;
  // Each value reads back at most this much of its line, so that a long line of values costs
  // its length; past it the value counts as a password, as it would without the prompt rule.
  constexpr std::size_t kLineRead = 512;
  std::size_t line_start = at;
  while (line_start > 0 && text[line_start - 1] != '\n') {
    if (at - line_start == kLineRead) return false;
    --line_start;
  }
  char open = 0;
  for (std::size_t i = line_start; i < at; ++i) {
    const char c = text[i];
    if (open == 0) {
      if (c == '\\') {
        ++i;
      } else if ((c == '"' || c == '\'') && !(i > line_start && word_before(text, i))) {
        open = c;
      }
    } else if (c == open) {
      open = 0;
    } else if (c == '\\' && open == '"') {
      ++i;
    }
  }
  return open == text[at];
}

// The value as written: quotation marks around it removed.
std::string_view unquoted(std::string_view v) {
  if (v.size() >= 1 && (v.front() == '"' || v.front() == '\'')) {
    const char q = v.front();
    v.remove_prefix(1);
    if (!v.empty() && v.back() == q) v.remove_suffix(1);
  }
  return v;
}

namespace {

bool identifier_char(char c) { return ascii_alnum(c) || c == '_'; }

// A letter of a script other than Latin: Greek to Mongolian, the CJK scripts, Hangul.
bool other_script(char32_t c) {
  return (c >= 0x370 && c < 0x1E00) || (c >= 0x2E80 && c < 0xA000) || (c >= 0xAC00 && c < 0xD7B0) ||
         (c >= 0xF900 && c < 0xFB00);
}

// A letter of a script written without spaces between words: Thai, Lao, Myanmar, Khmer, the CJK
// scripts and, as it is read here, Hangul.
bool spaceless_script(char32_t c) {
  return (c >= 0xE00 && c < 0xF00) || (c >= 0x1000 && c < 0x10A0) || (c >= 0x1780 && c < 0x1800) ||
         (c >= 0x2E80 && c < 0xA000) || (c >= 0xAC00 && c < 0xD7B0) || (c >= 0xF900 && c < 0xFB00);
}

// Words of a sentence in another script: a message, not a value. A value that names and sets
// something (":", "=") is no sentence.
bool message(std::string_view v) {
  if (v.find_first_of(":=") != std::string_view::npos) return false;
  bool other = false;
  for (std::size_t i = 0; i < v.size();) {
    const char32_t cp = core::utf8::next_lossy(v, i);
    if (spaceless_script(cp)) return true;
    other = other || other_script(cp);
  }
  return other && v.find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

// A value that is code, not a secret: a call, a subscript, a member of a configuration or request
// object, a keyword that starts an expression, a PowerShell command. A quoted value is a string,
// never code.
bool code_value(std::string_view raw) {
  static const RE2 code(
      "^(?:(?:new[ \\t]+)?\\$?[A-Za-z_][A-Za-z0-9_$]*(?:(?:\\.|->|::)\\$?[A-Za-z_][A-Za-z0-9_$]*)*"
      "[ \\t]*[(\\[]"
      "|\\$?(?:self|this|cls|config|conf|cfg|settings|options|opts|args|argv|params|env|os|process"
      "|request|req|ctx|context|app|creds|credentials|secrets|props|Config|Settings)"
      "(?:\\.|->|::)[A-Za-z_][A-Za-z0-9_$.]*[;,)]*\\z"
      "|(?:await|yield|lambda|function|async|typeof|new)\\z"
      "|(?:Get|Read|New|ConvertTo|ConvertFrom|Import|Export|Invoke|Protect|Unprotect|Select|Out)"
      "-[A-Z][A-Za-z]*\\z)");
  if (raw.empty() || raw.front() == '"' || raw.front() == '\'') return false;
  return RE2::PartialMatch(re2::StringPiece(raw.data(), raw.size()), code);
}

bool signify_public(std::string_view v) {
  if ((v.size() != 56 && v.size() != 100) || !v.starts_with("RW")) return false;
  const auto data = core::base64_decode_secret(v, core::Base64Variant::kStandard);
  if (!data || data->size() < 2 || (*data)[0] != 'E') return false;
  return (data->size() == 42 && (*data)[1] == 'd') ||
         (data->size() == 74 && ((*data)[1] == 'd' || (*data)[1] == 'D'));
}

// A value that is not a secret by its form: nothing, a boolean or null, a path, a variable or a
// command that makes one, a placeholder, something already hidden, a public SSH, signify or
// minisign key.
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
  if (low == "put your unique phrase here") return true;  // WordPress's placeholder for its keys
  if (v.size() >= 3 && (std::all_of(v.begin(), v.end(), [](char c) { return c == 'x'; }) ||
                        std::all_of(v.begin(), v.end(), [](char c) { return c == 'X'; })))
    return true;
  if (message(v) || signify_public(v)) return true;
  return code_value(raw);
}

namespace {

// A method or algorithm named in words: words of one case (a number after each, or alone) joined
// by hyphens, underscores or dots ("scram-sha-256", "AES-256-GCM").
bool method_name(std::string_view v) {
  static const RE2 method(
      "[a-z]{1,8}[0-9]*(?:[-_.](?:[a-z]{1,8}[0-9]*|[0-9]+))+"
      "|[A-Z]{1,8}[0-9]*(?:[-_.](?:[A-Z]{1,8}[0-9]*|[0-9]+))+");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), method);
}

// A value under "auth" that looks like a credential rather than a setting ("ldap", "required")
// or a method ("scram-sha-256").
bool credential_like(std::string_view raw) {
  const std::string_view v = unquoted(raw);
  if (v.size() < 8 || ordinary_value(raw) || method_name(v)) return false;
  return std::any_of(v.begin(), v.end(), [](char c) {
    return ascii_digit(c) || ascii_upper(c) || c == '+' || c == '/' || c == '=' || c == ':';
  });
}

// The id of a signing key (8 or 16 hexadecimal digits in capitals, or its fingerprint of 40), as
// OpenPGP tools print it: the key's name, not the key.
bool key_id(std::string_view qualifier, std::string_view value) {
  static const RE2 id("(?:0x)?(?:[0-9A-F]{8}|[0-9A-F]{16}|[0-9A-F]{40})");
  const std::string_view v = unquoted(value);
  return (qualifier == "signing" || qualifier == "sign") &&
         RE2::FullMatch(re2::StringPiece(v.data(), v.size()), id);
}

}  // namespace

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

namespace {

// What the key of a secret's store holds, when its value repeats it ("passwordKey:
// admin-password").
constexpr std::array<std::string_view, 6> kKeyKinds = {"password", "passwd", "pwd",
                                                       "token",    "user",   "username"};

// A name of an object or of a key in a store: letters, digits, ".", "_" and "-", starting and
// ending with a letter or digit.
bool place_name(std::string_view v) {
  return !v.empty() && v.size() <= 253 && ascii_alnum(v.front()) && ascii_alnum(v.back()) &&
         std::all_of(v.begin(), v.end(),
                     [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// A name that only says where a secret is kept, before a value that names a place: a chart's
// existing Kubernetes secret ("existingSecret", "existingSecretPasswordKey: redis-password"), or
// the key that holds a password in such a store, the value repeating what it holds
// ("passwordKey: admin-password").
bool names_where_kept(std::string_view name, std::string_view value) {
  // Only a name that ends in "key" or has "existing" in it is read further.
  std::string low(name);
  std::transform(low.begin(), low.end(), low.begin(), to_lower);
  while (!low.empty() && !ascii_alnum(low.back())) low.pop_back();
  if (!low.ends_with("key") && low.find("existing") == std::string::npos) return false;
  const std::string_view v = unquoted(value);
  if (!place_name(v)) return false;
  const std::vector<std::string> words = name_words(name);
  if (words.size() < 2) return false;
  if (words.front() == "existing" &&
      std::any_of(words.begin() + 1, words.end(),
                  [](const std::string& w) { return w == "secret" || w == "secrets"; }))
    return true;
  const std::string& kind = words[words.size() - 2];
  if (words.back() != "key" || !one_of(std::string_view(kind), kKeyKinds)) return false;
  std::string place(v);
  std::transform(place.begin(), place.end(), place.begin(), to_lower);
  return place.find(kind) != std::string::npos;
}

}  // namespace

// Whether a name whose last words are `found` says secret.
bool secret_words(const LastWords& found, std::string_view name, std::string_view value,
                  Glued glued) {
  if (names_where_kept(name, value)) return false;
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
           !one_of(stem(before), kKeyNotSecret) && !key_id(before, value);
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
      return !key_id(last.substr(0, last.size() - 3), value);
  }
  return last.size() > 4 && last.ends_with("pass") &&
         one_of(last.substr(0, last.size() - 4), kGluedPassOwners);
}

bool secret_name(std::string_view name, std::string_view value, Glued glued) {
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

// Which of lower case, upper case and digits a value has.
Classes3 classes_of(std::string_view v) {
  Classes3 c;
  for (const char ch : v) {
    c.lower = c.lower || ascii_lower(ch);
    c.upper = c.upper || ascii_upper(ch);
    c.digit = c.digit || ascii_digit(ch);
  }
  return c;
}

}  // namespace terminal::context_redaction::detail
