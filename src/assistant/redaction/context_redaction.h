// Makes every text that may leave the machine in an AI request safe to show: strips terminal
// escape and control sequences and invisible or bidirectional formatting characters, then masks
// secrets found by fixed rules (six, then the rules added after them for other common credential
// shapes), and records what it did in a `Redaction`. The rules are heuristic, and the record says
// so ("heuristic_not_complete").
//
//   std::uint64_t masked = 0, removed = 0;
//   auto safe = context_redaction::redact(text, masked, removed);   // or "source_memory_budget"
//
// The rules run on RE2 (linear time on any input). RE2's \w, \s and \b are ASCII-only, so the
// Unicode word and white-space classes are spelled out, and the rules that need a Unicode word
// boundary (vendor tokens, also cut by a line break, JWTs, Bearer credentials) check it by hand.
// Every text and working copy lives in a zeroing buffer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>

#include "assistant/context/context_records.h"
#include "core/json.h"
#include "core/secret.h"

namespace terminal::context_redaction {

inline constexpr std::string_view kProfile = "orvex-context-redaction-1";
inline constexpr std::string_view kCoverage = "heuristic_not_complete";
inline constexpr std::size_t kTextLimit = 1'048'576;
inline constexpr std::size_t kNameLimit = 512;
inline constexpr std::size_t kGraphLimit = 65'536;

// The rules in the order they are applied: the first six, then those added after them, each of
// which masks only the secret inside its match (the name, option or scheme before it stays).
enum class Rule {
  private_key,
  vendor_token,
  jwt,
  bearer,
  assignment,
  url_credentials,
  known_token,                // a token of a published format (context_credential_formats.h)
  wrapped_token,              // a vendor token cut by one line break
  cut_token,                  // a vendor token cut short: a known prefix and a random body
  url_password_rest,          // a URL password with an at sign in it, or with no user name
  key_body,                   // the body of another private-key wrapping (SSH2, PuTTY, JWK)
  password_hash,              // a crypt or LDAP password hash; the hash field of a shadow line
  authorization_credentials,  // the credentials after another scheme than Bearer
  database_login,             // user/password@database logins and SQL password clauses
  credential_file,            // netrc and pgpass lines, cookie jars, tables of secret tools
  secret_field,               // a value under such a name in a file or listing format
  config_secret,              // a secret of a configuration format that no name shows alone
  secret_name,                // a value under a name that says it is a secret
  after_marker,               // the rest of a value the first rules cut short ("=>", "::")
  password_option,            // the value of a password or token option on a command line
  client_password,            // the password of a well-known client's own flag or argument, or
                              // piped into its standard input
  curl_password,              // the password of a user:password option
  p_option,                   // a random-looking value of "-p" in any command
  cookie,                     // cookie values in headers, options and session cookies
  printed_secret,             // a password an installer prints, a secret file printed, codes
  // The general layer, for what no rule above knows by its form.
  tool_secret,     // the secrets of other tools' command lines, here-strings, here-documents and
                   // scripts (ftp, expect), Redis commands and PowerShell's secure strings
  context_secret,  // recovery phrases, Authorization headers in server configuration, static keys
  general_name,    // a value under a name from a broad list of words for a secret, in any script
  triple_quoted,   // the rest of a TOML triple-quoted string the first rules cut short
  whole_value,     // the rest of a label's line, a YAML block, a shell word made of quoted parts
  random_token,    // a token standing alone whose characters look random
};
struct Rules;
// The one compiled rule set of the process, built on first use.
[[nodiscard]] const Rules& rules();

// The characters the rules have read on this thread since the last call (see detail::
// characters_read): for tests, which compare the work of a rule at two sizes of a text.
[[nodiscard]] std::uint64_t take_characters_read_for_testing();

// A Unicode word character (Alphabetic, marks, decimal digits, connector punctuation, joiners).
[[nodiscard]] bool word_character(char32_t cp);

// A character the control filter removes wherever it stands: C0 and C1 controls but tab and line
// feed, the soft hyphen, and invisible formatting characters (zero-width, bidirectional).
[[nodiscard]] bool removed_character(char32_t cp);

// Redacts `text`, adding to both counters (never resetting them). "source_memory_budget" when
// the input or the output is longer than 1 MiB.
[[nodiscard]] std::expected<core::SecretString, std::string_view> redact(
    std::string_view text, std::uint64_t& masked_spans, std::uint64_t& removed_control_characters);

// Redacts texts many of which come again (a prompt drawn before each command, a command run again,
// a line redrawn): a short text is redacted once and its result, and what it added to the
// counters, given again each time it comes. The rules read nothing but the text, so the results
// are those of `redact`. What it holds is wiped as it goes.
class RepeatedTexts {
 public:
  [[nodiscard]] std::expected<core::SecretString, std::string_view> redact(
      std::string_view text, std::uint64_t& masked_spans,
      std::uint64_t& removed_control_characters);

 private:
  // Texts longer than this are redacted each time, and no more are kept past kBytes.
  static constexpr std::size_t kText = 4096;
  static constexpr std::size_t kBytes = 1 << 20;
  struct Result {
    core::SecretString text;
    std::uint64_t masked = 0, removed = 0;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<core::SecretString, Result, Hash, std::equal_to<>> results_;
  std::size_t bytes_ = 0;
};

// The same, with spans of `text` that another reading of it masks (context_drawn_lines.h) masked
// where the rules leave them, each part so masked counted as a masked span.
[[nodiscard]] std::expected<core::SecretString, std::string_view> redact(
    std::string_view text, std::span<const context::DrawnMask> masks, std::uint64_t& masked_spans,
    std::uint64_t& removed_control_characters);

// Applies one of the five replacement rules to `text` in place ("${1}" in `replacement` is the
// rule's group 1); adds the number of matches to masked_spans.
void replace(core::SecretString& text, Rule rule, std::string_view replacement,
             std::uint64_t& masked_spans);

// The redaction by the first six rules alone: the control filter, private-key blocks and the
// five replacement rules, without the rules added after them. The same result as `redact`; what
// the added rules change is the difference between the two.
[[nodiscard]] std::expected<core::SecretString, std::string_view> redact_first_six(
    std::string_view text, std::uint64_t& masked_spans, std::uint64_t& removed_control_characters);

// Applies one of the rules added after the first six to `text` in place: the secret inside each
// match becomes `marker` and the rest of the match stays (a secret that already is a marker is
// left alone); adds the number of secrets masked to masked_spans. `redact` runs every one of them,
// in the order context_redaction_passes.cpp gives.
void mask(core::SecretString& text, Rule rule, std::string_view marker,
          std::uint64_t& masked_spans);

// Undoes the source projection (\\ and \u{hex}). "source_memory_budget" past 1 MiB of input,
// "source_projection_invalid" for any other escape.
[[nodiscard]] std::expected<core::SecretString, std::string_view> original_projection(
    std::string_view projection);

// Redacts one compiled item in place: the projection undone, a document name redacted too,
// workspace facts redacted string by string and written canonically, what other readings of
// terminal output mask (its drawn masks) masked too, then the record attached.
// Fails with "source_projection_invalid" (also for an item already redacted), "no_output" or
// "source_memory_budget"; the item is left as it was on failure.
[[nodiscard]] std::expected<void, std::string_view> apply(ContextItem& item);

// The redaction record for a redacted text and its two counters.
[[nodiscard]] Redaction record(std::string_view redacted, std::uint64_t masked_spans,
                               std::uint64_t removed_control_characters);

struct Reviewed {
  core::SecretString text;
  Redaction redaction;
};
// Plain text (no projection escapes) redacted with fresh counters; may be empty.
[[nodiscard]] std::expected<Reviewed, std::string_view> review_text(std::string_view text);

// Redacts every string value (member names untouched) of a parsed JSON value in place, in
// document order; the first failure stops the walk.
[[nodiscard]] std::expected<void, std::string_view> graph_strings(
    core::json::Value& value, std::uint64_t& masked_spans,
    std::uint64_t& removed_control_characters);
// Zeroes every string value before the value is dropped.
void clear_graph(core::json::Value& value);

// A redacted document name: the projection undone, redacted into the same counters, "[file name
// removed]" when nothing is left, "source_memory_budget" beyond 512 bytes.
[[nodiscard]] std::expected<core::SecretString, std::string_view> document_name(
    std::string_view projected_name, std::uint64_t& masked_spans,
    std::uint64_t& removed_control_characters);

// Workspace facts given as projected JSON text: parsed, every string redacted, written as
// canonical JSON of at most 64 KiB ("source_projection_invalid" otherwise).
[[nodiscard]] std::expected<core::SecretString, std::string_view> graph_text(
    std::string_view unescaped_json, std::uint64_t& masked_spans,
    std::uint64_t& removed_control_characters);

}  // namespace terminal::context_redaction
