// The general layer, for what no rule before it knows by its form. It runs after them, so that
// what they masked is already a marker here, and decides as follows:
//  - tools' command lines (ipmitool, snmp*, gh secret set, openssl passwd, chpasswd, sudo -S,
//    vncpasswd, a here-string or here-document fed to a command that reads a password), read word
//    by word: the values of the tool's secret flags, or its arguments;
//  - secrets known by their context: a recovery phrase of 12 to 24 words after its label (in
//    lower case, capitalised, in capitals, or numbered), the credentials of an Authorization
//    header written without a colon (server configuration), the body of a static or secret key
//    in armour;
//  - a name from a broad list of words for a secret (abbreviations, other languages, words in
//    other scripts anywhere in the name, or at its end for the few that also name other things),
//    read with full-width forms, mathematical letters and lookalike letters folded to ASCII
//    (context_redaction_lookalikes.cpp), before any separator: ":" or "=" (a
//    label's value runs to the end of its line), a query string's "=", or white space on a
//    configuration line (when the name is a configuration name or the value has a digit, a sign
//    or an inner capital);
//  - the rest of a value an earlier rule cut short: a label's line, a YAML block indented under
//    its key, a TOML triple-quoted string, a shell word made of several quoted parts, an ODBC
//    value in braces.
// Its last rule, bare tokens of high randomness, is in context_redaction_random_tokens.cpp.
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/ascii.h"
#include "core/result.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"

namespace terminal::context_redaction::detail {

void build_general_rules(AddedRules& rules, const RE2::Options& options, const Classes& c,
                         const Fragments& f) {
  AddedRules* const r = &rules;
  const std::string& before = f.before;
  const std::string& ns = f.ns;
  const std::string& h = f.h;
  const std::string& word = f.word;
  const std::string& value = f.value;
  const std::string& line_value = f.line_value;
  const std::string& label = f.label;

  {
    Builder b(options);
    // The rest of a command: up to the end of its line (a line continuation goes on), a pipe or
    // a list.
    const std::string rest = "((?:[^\\n;|&\\\\]|\\\\[^\\n]|\\\\\\n)*)";
    // A command that reads a password from its input.
    const std::string consumer =
        "(?:sudo(?:" + h + "+-[A-Za-z]+)*" + h +
        "+-[A-Za-z]*S|passwd|chpasswd|kinit|cryptsetup|(?:tiger)?vncpasswd|"
        "--password-stdin|--passphrase-stdin|-passin" +
        h + "+stdin)";
    b.add(before + "ipmitool" + rest, Kind::tool_flags, 1).with_flags("-P -k -y");
    b.add(before +
              "snmp(?:walk|get|getnext|bulkwalk|bulkget|set|table|trap|inform|df|status|netstat"
              "|delta|test)" +
              rest,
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
    // "echo password | sudo -S ...", "... | vncpasswd -f": the last argument (printf's first is
    // its format)
    const std::string argument = "'[^'\\n]*'|\"[^\"\\n]*\"|[^" + c.space + "'\"|]+";
    b.add(before + "(?:echo|printf)(?:" + h + "+-[A-Za-z]+)*(?:" + h + "+(?:" + argument + "))*?" +
              h + "+(" + argument + ")" + h + "*\\|" + h + "*(?:sudo(?:" + h + "+-[A-Za-z]+)*" + h +
              "+-[A-Za-z]*S|(?:tiger)?vncpasswd)",
          Kind::option_value, 1);
    // A here-string or a here-document fed to a command that reads a password.
    b.add(before + consumer + "[^\\n]*?<<<" + h + "*('[^'\\n]*'|\"[^\"\\n]*\"|" + ns + "+)",
          Kind::option_value, 1);
    b.add(
        before + consumer + "[^\\n]*?<<-?" + h + "*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?[^\\n]*\\n",
        Kind::heredoc, 1);
    r->tool_secret = b.build();
  }
  {
    Builder b(options);
    // The 12 to 24 words of a recovery phrase: all in lower case, all capitalised or all in
    // capitals, or each after its number ("1. legal", "2) winner").
    const std::string forms[] = {
        "[a-z]{3,8}", "[A-Z][a-z]{2,7}", "[A-Z]{3,8}",
        "[0-9]{1,2}[.):]?" + h + "+(?:[a-z]{3,8}|[A-Z][a-z]{2,7}|[A-Z]{3,8})"};
    std::string phrase;
    for (const std::string& w : forms)
      phrase += (phrase.empty() ? "(?:" : "|(?:") + w + "[ \\t\\n]+){11,23}" + w;
    b.add(before + "(?i:(?:secret" + h + "+)?recovery" + h + "+phrase|seed" + h +
              "+phrase|mnemonic(?:" + h + "+phrase)?|seed(?:" + h + "+words)?|backup" + h +
              "+phrase)[^\\n]*?(?:[:=]" + h + "*\\n?|\\n)" + h + "*[\"']?(" + phrase + ")",
          Kind::plain, 1);
    b.add("(?i:authorization)[\"']?" + h + "+[\"']?(?i:basic|digest|negotiate|ntlm)" + h +
              "+([A-Za-z0-9+/=._~-]{6,})",
          Kind::plain, 1);
    b.add(
        "-----BEGIN [A-Za-z0-9 ]{0,32}(?i:static key|secret key|shared key|secret|psk)"
        "[A-Za-z0-9 ]{0,16}-----" +
            h + "*\\n((?s:.*?))(?:\\n-----END|$)",
        Kind::plain, 1);
    r->context_secret = b.build();
  }
  {
    Builder b(options);
    // Words for a secret in a broad list: abbreviations, other languages and scripts. The words
    // written only in other scripts are left out of the ASCII twin, which reads only ASCII text:
    // they could never match there, and each costs every match a longer program.
    std::string gword =
        "(?i:pass|pw|psw|secret|token|cred|key|auth|kennwort|senha|contrase|wachtwoord|has[l\u0142]"
        "o"
        "|l[o\u00f6]senord|salasana|adgangskode|parola|heslo|jelsz[o\u00f3]|[s\u015f]ifre|lozinka|"
        "geslo|parool"
        "|kh[a\u1ea9]u|sandi";
    if (!c.ascii)
      gword +=
          "|\u043f\u0430\u0440\u043e\u043b\u044c|\u5bc6\u7801|\u5bc6\u78bc|\u53e3\u4ee4"
          "|\u30d1\u30b9\u30ef\u30fc\u30c9|\ube44\ubc00\ubc88\ud638|\uc554\ud638"
          "|\u03ba\u03c9\u03b4\u03b9\u03ba|\u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3"
          "|\u03c3\u03c5\u03bd\u03b8\u03b7\u03bc\u03b1\u03c4\u03b9\u03ba"
          "|\u092a\u093e\u0938\u0935\u0930\u094d\u0921|\u0915\u0942\u091f\u0936\u092c\u094d\u0926"
          "|\u0645\u0631\u0648\u0631|\u0627\u0644\u0633\u0631"
          "|\u05e1\u05d9\u05e1\u05de|\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19"
          "|\u5bc6\u94a5|\u5bc6\u9470|\u4ee4\u724c";
    gword += ")";
    const std::string gname = "[" + word + ".-]*" + gword + "[" + word + ".-]*";
    const std::string glabel = "(?:[" + word + ".-]+" + h + "+){0,3}" + gname;
    // A line "name: value" or "name = value": the value to the end of the line.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + glabel + ")(?:" + h + "*:|" + h + "+=)" + h + "*" +
              line_value,
          Kind::glabel, 2, true)
        .by_hand(ByHand::broad_label);
    // A query string's parameter.
    b.add("[?&;]([" + word + ".-]+)=([^&#" + c.space + "\"'<>]+)", Kind::gquery, 2, true)
        .by_hand(ByHand::query_parameter);
    // "name=value" anywhere.
    b.add("[\"']?(" + gname + ")(?:[\"']\\]?)?" + h + "*(?::=|=>|[:=])" + h + "*(" + value + ")",
          Kind::gnamed, 2, true)
        .by_hand(ByHand::broad_assignment);
    // A line of a configuration file that puts white space between a name and its value.
    b.add("(?m:^)" + h + "*(" + gname + ")" + h + "+([^" + c.space + "=:'\"#;]" + ns + "*)" + h +
              "*(?m:$)",
          Kind::gspace, 2, true);
    r->general_name = b.build();
  }
  {
    Builder b(options);
    // "DB password: correct horse battery staple": the first rules took the first word.
    b.add("(?m:^)" + h + "*(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "+(\\[REDACTED\\]" +
              h + "+[^" + c.space + "#\\[][^\\n\\[]*?)" + h + "*(?:" + h + "#[^\\n\\[]*)?(?m:$)",
          Kind::label_rest, 2, true);
    // "password: |" and the first indentation of the lines under it; the block's end is found
    // by hand.
    b.add("(?m:^)(" + h + "*)(?:-" + h + "+)?(" + label + ")" + h + "*:" + h + "*\\[REDACTED\\]" +
              h + "*\\n[ \\t]",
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
    // An ODBC value in braces ("Pwd={a;b}}c}") that the first rules cut at a separator: the rest
    // up to the closing brace ("}}" is a brace inside).
    b.add(before + "(?i:pwd|password)" + h + "*=" + h +
              "*(\\[REDACTED\\](?:\\}\\}|[;,& \\t])(?:[^{}\\n\"']|\\}\\})*\\})",
          Kind::plain, 1);
    r->whole_value = b.build();
  }
  r->triple_open = std::make_unique<RE2>("=" + h + "*\\[REDACTED\\]([\"'])", options);
  QS_CHECK(r->triple_open->ok(), "redaction pattern");
}

namespace {

constexpr std::array<std::string_view, 31> kGeneralWords = {
    "psw",      "pswd",     "passw",   "pwd",         "pw",          "creds",      "cred",
    "passwort", "kennwort", "passe",   "senha",       "contrasena",  "wachtwoord", "haslo",
    "losenord", "salasana", "passord", "adgangskode", "parola",      "heslo",      "jelszo",
    "sifre",    "lozinka",  "geslo",   "parool",      "requirepass", "masterauth", "password",
    "passwd",   "khau",     "sandi"};
// Words in other scripts, found anywhere in a name (names in those scripts are not split into
// words), in lower case.
constexpr std::array<std::string_view, 24> kScriptWords = {
    "m\u1eadt kh\u1ea9u",
    "contrase\u00f1a",
    "has\u0142o",
    "l\u00f6senord",
    "jelsz\u00f3",
    "\u015fifre",
    "\u043f\u0430\u0440\u043e\u043b\u044c",
    "\u5bc6\u7801",
    "\u5bc6\u78bc",
    "\u53e3\u4ee4",
    "\u30d1\u30b9\u30ef\u30fc\u30c9",
    "\ube44\ubc00\ubc88\ud638",
    "\uc554\ud638",
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2 "
    "\u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3\u03b7\u03c2",
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc \u03c0\u03c1\u03cc\u03c3\u03b2\u03b1\u03c3\u03b7\u03c2",
    "\u03c3\u03c5\u03bd\u03b8\u03b7\u03bc\u03b1\u03c4\u03b9\u03ba\u03cc",
    "\u092a\u093e\u0938\u0935\u0930\u094d\u0921",
    "\u0915\u0942\u091f\u0936\u092c\u094d\u0926",
    "\u0643\u0644\u0645\u0629 \u0627\u0644\u0645\u0631\u0648\u0631",
    "\u0643\u0644\u0645\u0629 \u0627\u0644\u0633\u0631",
    "\u0643\u0644\u0645\u0629 \u0645\u0631\u0648\u0631",
    "\u05e1\u05d9\u05e1\u05de\u05d4",
    "\u05e1\u05d9\u05e1\u05de\u05d0",
    "\u0e23\u0e2b\u0e31\u0e2a\u0e1c\u0e48\u0e32\u0e19"};
// Words that say secret only as the last word of a name: "API 密钥" (a key), not "密钥指纹" (a
// key's fingerprint) nor "Κωδικός σφάλματος" (an error code).
constexpr std::array<std::string_view, 4> kScriptEndWords = {
    "\u03ba\u03c9\u03b4\u03b9\u03ba\u03cc\u03c2", "\u5bc6\u94a5", "\u5bc6\u9470", "\u4ee4\u724c"};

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
    const bool said =
        std::any_of(kScriptWords.begin(), kScriptWords.end(),
                    [&](std::string_view w) { return low.find(w) != std::string::npos; }) ||
        std::any_of(kScriptEndWords.begin(), kScriptEndWords.end(),
                    [&](std::string_view w) { return std::string_view(low).ends_with(w); });
    if (said) {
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
  return std::any_of(
             v.begin(), v.end(),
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
    "p",      "key",           "code",          "pw",      "pwd",   "psw",          "pass",
    "passwd", "password",      "apikey",        "api_key", "token", "access_token", "auth",
    "secret", "client_secret", "refresh_token", "id_token"};

bool query_secret(std::string_view name, std::string_view value) {
  const std::string low = core::ascii::lowered(name);
  // A one-time code or a PIN is all digits; a session id is long and mixes letters and digits.
  if (low == "otp" || low == "pin")
    return all_digits(value) && value.size() >= 4 && value.size() <= 10;
  if (low == "session" || low == "session_id" || low == "sessionid")
    return code_points(value) >= 16 && classes_of(value).count() >= 2;
  const bool listed = one_of(std::string_view(low), kQueryNames);
  if (!(listed || general_secret_name(name, value)) || all_digits(value)) return false;
  if (low == "p" || low == "key" || low == "code")
    return code_points(value) >= 6 && classes_of(value).count() >= 2;
  return true;
}

bool gspace_secret(std::string_view name, std::string_view value) {
  const bool configish =
      name.find_first_of("_.-") != std::string_view::npos || upper_after_first(name);
  return general_secret_name(name, value) && (configish || random_looking(value));
}

}  // namespace

// Whether the value of a name from the broad list is masked, by the form it was found in. The
// name is asked first: most names a line of output holds say no secret, and reading the value's
// form costs more.
bool general_value(Kind kind, std::string_view name, std::string_view v) {
  const bool named = kind == Kind::gquery   ? query_secret(name, v)
                     : kind == Kind::gspace ? gspace_secret(name, v)
                                            : general_secret_name(name, v);
  return named && v.find("[REDACTED") == std::string_view::npos && !ordinary_value(v);
}

// ---- Command lines of other tools -----------------------------------------------------------

namespace {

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

}  // namespace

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

// The lines of a here-document that starts at `body`, up to its delimiter, at most four.
void heredoc_lines(std::string_view text, std::string_view delimiter, std::size_t body,
                   std::vector<Span>& out, std::size_t& resume) {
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
}

// ---- Blocks ---------------------------------------------------------------------------------

namespace {

std::size_t indentation(std::string_view text, std::size_t i) {
  std::size_t n = 0;
  while (i + n < text.size() && (text[i + n] == ' ' || text[i + n] == '\t')) ++n;
  return n;
}

}  // namespace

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

// The lines indented under a label whose value the first rules took as "|" or ">", from the line
// break at `start`; `indent` is the label's own indentation.
void indented_block(std::string_view text, std::string_view indent, std::string_view label,
                    std::size_t start, std::vector<Span>& out, std::size_t& resume) {
  const std::size_t first = start + indentation(text, start);
  const std::size_t end = block_end(text, start, code_points(indent));
  if (secret_name(label, "|") && end > first) {
    out.push_back({first, end});
    resume = end;
  }
}

namespace {

constexpr std::array<std::string_view, 12> kUnitWords = {
    "byte", "bytes", "b", "kb", "kib", "mb", "mib", "gb", "gib", "char", "chars", "characters"};

}  // namespace

// Whether the rest of a label's line after the first rules' marker is the rest of its value.
bool label_rest(std::string_view label, std::string_view secret) {
  const std::string_view rest = trimmed(secret.substr(std::string_view("[REDACTED]").size()));
  const std::string low = core::ascii::lowered(rest);
  return label != "passwd" && !one_of(std::string_view(low), kUnitWords) && !code_value(rest) &&
         secret_name(label, rest);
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

}  // namespace terminal::context_redaction::detail
