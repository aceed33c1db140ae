// What the files of the rules after the first six share: how a rule is written (one RE2 pattern
// whose alternatives each say how the secret of a match is found), the compiled rules, the
// pieces their patterns are made of, and what each kind of rule gives the search and the others.
// The kinds, each in its own file:
//
//   context_redaction_names.cpp          names and values: when a name says secret, when a
//                                        value is none (used by the context rules and the
//                                        general layer)
//   context_redaction_formats.cpp        the published token formats (the table), a vendor
//                                        token cut by a line break and one cut short
//   context_redaction_context_rules.cpp  rules that know a secret by its context: a name, an
//                                        option, a file format, a clause, a client's flag
//   context_redaction_general.cpp        the general layer: other tools' command lines, secrets
//                                        known by their context, names from a broad list, the
//                                        rest of values cut short
//   context_redaction_random_tokens.cpp  the general layer's last rule: bare tokens of high
//                                        randomness
//   context_redaction_keccak.cpp         Keccak-256, for the checksum of a Monero address
//   context_redaction_bip39.cpp.in       BIP39's English words (recovery phrases), written in
//                                        from the installed list at configure time
//   context_redaction_lookalikes.cpp     lookalike letters, full-width forms and small capitals
//                                        folded to ASCII for the broad list of names
//   context_redaction_patterns.cpp       the search that runs a rule over a text
//   context_redaction_passes.cpp         the order in which the rules run
//
// Used only by the redaction.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_detail.h"
#include "core/secret.h"

namespace terminal::context_redaction::detail {

using Text = core::SecretString;

struct Span {
  std::size_t start, end;
};

inline bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
inline bool outside_ascii_byte(char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; }
inline bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) { return ascii_lower(c) || ascii_upper(c) || ascii_digit(c); }
inline char to_lower(char c) { return ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// ---- How a rule is written ------------------------------------------------------------------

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
  env_pair,       // an entry's indentation, name, the next line's indentation and value: the value,
                  // when both keys stand at one column and the name names a secret
  env_pair_reversed,  // the same with the value's line first: indentation, value, indentation, name
  tf_variable,  // a Terraform variable's indentation, name and the rest of its first line: the
                // default in its block, when the name names a secret or the block says sensitive
  acl_rules,    // the rules of a Redis ACL user: each password (">x", "<x") without its sign
  ftp_script,   // the delimiter group: the passwords in the ftp commands of the
                // here-document up to it
  ftp_string,   // a quoted string piped to ftp: the passwords in its commands
  sent,         // what an expect script sends: the group, when it is no variable or result
  basic_credentials,  // base64 of "user:password"
  fetchmail_entry,    // a fetchmail entry: the value after each of its "pass" and "password" words
  recovery_words,     // the secret group, when its words are a recovery phrase's (recovery_words)
  shell_word,         // the secret group (a marker and the rest of a shell word), unless the
                      // quotation mark after the marker closes the string the marker is in
  values,             // each of the alternative's groups that took part, when not ordinary (the
                      // SNMP communities "public" and "private" are the well-known defaults)
};

// The alternatives whose groups (two at most) are read by hand from the bounds of a match in
// ASCII text, when it has the plain shape the reader knows (hand_alternative); RE2's engine for
// groups costs far more, and these match on every line of some outputs.
enum class ByHand {
  none,
  label,             // the context rules' label line: (name) and (value)
  broad_label,       // the broad list's label line, also "name = value": (name) and (value)
  broad_assignment,  // the broad list's "name=value" anywhere: (name) and (value)
  query_parameter,   // "?name=value": (name) and (value)
  url_rest,          // "scheme://" and (the rest of the match)
  whole,             // (the whole match)
};

struct Alternative {
  int secret;    // the group of the secret (the first of several for an option's forms)
  int name = 0;  // the group of the name
  Kind kind = Kind::plain;
  int first = 0;  // the alternative's groups: it matched when one of them took part
  int count = 0;
  std::string_view needle;  // text every match of the alternative holds (none when empty)
  std::string_view flags;   // tool_flags: the flags whose values are secrets, space-separated
  ByHand by_hand = ByHand::none;
};

// A pattern compiled when a search first needs it. Most alternatives on their own (the rows of
// the token table above all) never match in a session, and text that is all ASCII needs only
// the ASCII twins: compiling every program up front made the first redaction of a process take
// several times as long as the programs it uses.
class LazyPattern {
 public:
  LazyPattern(std::string pattern, const RE2::Options& options, int groups)
      : pattern_(std::move(pattern)), options_(options), groups_(groups) {}
  const RE2& get() const;

 private:
  std::string pattern_;
  RE2::Options options_;
  int groups_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<RE2> re_;
};

struct Pattern {
  std::unique_ptr<LazyPattern> re;
  std::vector<Alternative> alternatives;
  // Each alternative on its own (with the pattern's surroundings): the groups of a match are
  // taken from the one alternative that matched, whose program is far smaller than the whole
  // pattern's (asking the whole pattern for its groups costs a pass of its largest engine).
  std::vector<std::unique_ptr<LazyPattern>> alone;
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
  // Reads the groups of the alternative added last by hand (see ByHand): a change to its
  // pattern is a change to its reader.
  Builder& by_hand(ByHand reader) {
    alternatives_.back().by_hand = reader;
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
                bool resume_at_secret = false);

 private:
  const RE2::Options& options_;
  std::string text_;
  std::vector<std::string> fragments_;
  std::vector<Alternative> alternatives_;
  int base_ = 0;
};

// The pieces the rules' patterns are made of, spelled with one set of classes.
struct Fragments {
  std::string nw;      // not a word character
  std::string before;  // consumed: a word boundary before
  std::string s;       // white space
  std::string ns;      // not white space
  std::string h;       // white space within a line
  std::string word;    // the body of the word class
  std::string marker;  // a marker of an earlier rule
  std::string tok;     // any character of a token, a marker counting as one
  std::string noun;    // a word for a secret
  std::string name;    // a name with a word for a secret in it
  std::string dq;      // a double-quoted string in a line
  std::string sq_escaped;
  std::string sq;            // single quotes as a shell reads them
  std::string value;         // a value as the first rules read one
  std::string separate;      // an option's value after white space
  std::string option_space;  // white space between an option and its value
  std::string glued;         // an option's value glued to its flag
  std::string args;          // the arguments of a command between its name and an option
  std::string sql_string;
  std::string sql_literal;
  std::string line_value;  // a value that runs to the end of its line (group)
  std::string label;       // the name of a label, with up to five words before it
  std::string token_end;   // consumed: a word boundary after a token (word_after_token)
};
Fragments fragments(const Classes& c);

// The compiled rules after the first six.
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
  Pattern config_secret;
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
  std::unique_ptr<RE2> word_rest;    // a shell word's quoted parts and escapes and what follows
  std::unique_ptr<RE2> storage_key;
  std::unique_ptr<RE2> session_cookie_name;
  std::unique_ptr<RE2> terraform_default;    // a variable block's default (group 1)
  std::unique_ptr<RE2> terraform_sensitive;  // "sensitive = true" in a variable block
  // The same rules spelled with ASCII classes. Over ASCII text a Unicode class and its ASCII
  // part match the same characters, and case folding meets no character outside ASCII, so a
  // match that holds only ASCII has the same groups in both; the ASCII programs are a fraction
  // of the size and find them many times faster.
  const AddedRules* ascii = nullptr;
};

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

// ---- Names and values (context_redaction_names.cpp) -------------------------------------------

inline constexpr std::array<std::string_view, 3> kPublicWords = {"public", "publishable", "pub"};

std::vector<std::string> name_words(std::string_view name);
bool all_digits(std::string_view s);
// Lower case one code point at a time.
std::string unicode_lower(std::string_view s);
std::string_view unquoted(std::string_view v);
// Whether the value at `at` starts with the quotation mark that closes the string its name is in
// ("read -p 'Enter passphrase: ' pw": a prompt, not a password). The line is read from its start
// as a shell reads quotes; a quotation mark right after a word character is an apostrophe and
// opens nothing. A line longer than 512 bytes before the value is not read: false.
bool closes_string(std::string_view text, std::size_t at);
bool code_value(std::string_view raw);
// A signify or minisign public key ("Ed", an 8-byte key number and 32 bytes of key) or signature
// ("Ed" or "ED", the key number and 64 bytes), in base64 as the tools write them.
bool signify_public(std::string_view v);
bool ordinary_value(std::string_view raw);
bool ordinary_option_value(std::string_view raw);

struct Classes3 {
  bool lower = false, upper = false, digit = false;
  int count() const { return lower + upper + digit; }
  bool all() const { return lower && upper && digit; }
};
Classes3 classes_of(std::string_view v);

enum class Glued { allowed, pass_only };

struct LastWords {
  std::string last;    // without its trailing digits
  std::string before;  // empty when there is none
};
std::optional<LastWords> last_words(std::string_view name);
bool secret_words(const LastWords& found, std::string_view name, std::string_view value,
                  Glued glued);
bool secret_name(std::string_view name, std::string_view value, Glued glued = Glued::allowed);
std::string_view file_stem(std::string_view path);

// ---- The published formats (context_redaction_formats.cpp) -----------------------------------

void build_format_rules(AddedRules& r, const RE2::Options& options, const Fragments& f);
bool token_bounds(const AddedRules& r, const Pattern& p, std::string_view text,
                  std::size_t match_start, std::size_t match_end,
                  std::vector<re2::StringPiece>& sub);
void drop_redis_keys(const AddedRules& r, std::string_view text, std::vector<Span>& found,
                     std::size_t from);
bool find_wrapped(std::string_view text, std::size_t from, Span& m);
// The next vendor token cut short (a known prefix and a random body shorter than its format) at
// or after `from`.
bool find_cut_short(std::string_view text, std::size_t from, Span& m);

// ---- The rules that know a secret by its context (context_redaction_context_rules.cpp) -------

void build_context_rules(AddedRules& r, const RE2::Options& options, const Classes& c,
                         const Fragments& f);
void cookie_values(const AddedRules& rules, std::string_view list, std::size_t at,
                   std::vector<Span>& out);
bool session_cookie(const AddedRules& rules, std::string_view name, std::string_view value);
void storage_account_keys(const AddedRules& rules, std::string_view text, re2::StringPiece listing,
                          std::vector<Span>& out);
bool hand_groups(Rule rule, std::string_view text, std::size_t s, std::size_t e,
                 std::vector<re2::StringPiece>& sub);
// The next value of an option "-p" or "--p" in any command that looks like a random password
// (glued to the option or quoted as the next argument) at or after `from`.
bool find_p_option(std::string_view text, std::size_t from, Span& m);
// The groups of an alternative read by hand (see ByHand) from the bounds [s, e) of an ASCII match
// of that alternative, the same as RE2 gives. False when the match is not of a shape read here;
// RE2 is asked then.
bool hand_alternative(ByHand reader, std::string_view text, std::size_t s, std::size_t e,
                      std::vector<re2::StringPiece>& groups);
// The configuration formats' decisions (Kind::env_pair ... Kind::values).
void terraform_default(const AddedRules& rules, std::string_view text, std::size_t indent,
                       std::string_view name, std::size_t body, std::size_t line_end,
                       std::vector<Span>& out, std::size_t& resume);
bool basic_credentials(std::string_view v);
// The passwords of a fetchmail entry between start and end: the word after each "pass" or
// "password" keyword.
void fetchmail_passwords(std::string_view text, std::size_t start, std::size_t end,
                         std::vector<Span>& out);

// ---- The general layer (context_redaction_general.cpp, context_redaction_random_tokens.cpp) --

void build_general_rules(AddedRules& r, const RE2::Options& options, const Classes& c,
                         const Fragments& f);
bool general_value(Kind kind, std::string_view name, std::string_view value);
// Whether a word is one of BIP39's English words (the list is built in at configure time).
bool bip39_word(std::string_view word);
// Whether words between commas, tabs, spaces or quotes are a recovery phrase: 12, 15, 18, 21 or
// 24 of BIP39's English words.
bool recovery_words(std::string_view words);
// Keccak-256 with Keccak's own padding (context_redaction_keccak.cpp), as Monero's address
// checksums use it.
std::array<std::uint8_t, 32> keccak256(std::string_view data);
// Whether a token is a Monero address: 95 characters (106 with a payment id) of Monero's base58,
// starting with "4" or "8", whose checksum holds.
bool monero_address(std::string_view body);
void tool_secrets(std::string_view text, Kind kind, std::string_view flags, std::size_t start,
                  std::size_t end, std::vector<Span>& out);
void heredoc_lines(std::string_view text, std::string_view delimiter, std::size_t body,
                   std::vector<Span>& out, std::size_t& resume);
// The passwords of a Redis ACL user's rules between start and end.
void acl_passwords(std::string_view text, std::size_t start, std::size_t end,
                   std::vector<Span>& out);
// The passwords in ftp's commands between start and end, one a line (in a quoted string, also
// between the escapes of a line break), and the here-document fed to ftp from `body` to its
// delimiter.
enum class Lines { plain, escaped };
void ftp_commands(std::string_view text, std::size_t start, std::size_t end, Lines lines,
                  std::vector<Span>& out);
void ftp_script(std::string_view text, std::string_view delimiter, std::size_t body,
                std::vector<Span>& out, std::size_t& resume);
// Whether what an expect script sends after a prompt for a password is one.
bool sent_secret(std::string_view sent);
void indented_block(std::string_view text, std::string_view indent, std::string_view label,
                    std::size_t start, std::vector<Span>& out, std::size_t& resume);
bool label_rest(std::string_view label, std::string_view secret);
void find_triple(const AddedRules& r, std::string_view text, std::vector<Span>& found);
// The end of the lines from `start` indented deeper than `indent` (blank lines inside included),
// without the line break after the last; `start` when there is none.
std::size_t block_end(std::string_view text, std::size_t start, std::size_t indent);
void find_random(std::string_view text, std::vector<Span>& found);
// The spans of bare tokens glued after "=" taken to the end of their shell word when a quoted
// part or an escape follows them (the rest as `word_rest` reads it).
void take_word_rest(const RE2& word_rest, std::string_view text, std::vector<Span>& found);
// Changes between lower case, upper case and digits at least `tenths` in 10 adjacent pairs of
// them.
bool changes_often(std::string_view v, int tenths = 4);

// ---- Lookalikes (context_redaction_lookalikes.cpp) --------------------------------------------

// The text with full-width forms, mathematical letters and small capitals folded to ASCII
// everywhere, lookalike letters folded inside a word that also has an ASCII letter (a word all in
// Cyrillic or Greek is left as it is) and the combining marks on ASCII letters dropped, and for
// each byte of it the offset in the text of the character it comes from.
struct Folded {
  Text text;
  std::vector<std::size_t> origin;  // one more than the bytes: the end maps to the end
  bool changed = false;
};
bool may_fold(std::string_view text);
Folded fold(std::string_view text);
// Only the full-width forms of ASCII characters (U+FF01 to U+FF5E) folded, for tokens written in
// them: a token's letters and digits, and its "＿" and "－", read as the ASCII token.
bool may_hold_fullwidth(std::string_view text);
Folded fold_fullwidth(std::string_view text);

// ---- The search (context_redaction_patterns.cpp) ----------------------------------------------

// The pattern of a rule, or nothing for the rules that are no pattern.
const Pattern* pattern_of(const AddedRules& r, Rule rule);
// The secrets a rule finds in `text`, left to right, none overlapping.
void find_matches(const AddedRules& r, Rule rule, std::string_view text, std::vector<Span>& found);

}  // namespace terminal::context_redaction::detail
