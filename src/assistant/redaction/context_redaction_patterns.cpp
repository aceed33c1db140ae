// The search that runs one rule after the first six over a text. Every rule is one RE2 pattern
// (linear in the text) searched left to right, each search resuming where the last match ended,
// with any hand-made candidate search cached so that no part of the text is searched again: a
// pass is linear in the text. For each match, the alternative that matched says where its secret
// is (Kind); the kind's own file decides whether it is one. A match whose name or value turns
// out not to hold a secret is passed over whole.
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_rules.h"
#include "core/result.h"
#include "core/utf8.h"

namespace terminal::context_redaction::detail {

Fragments fragments(const Classes& c) {
  const std::string nw = "[^" + c.word + "]";     // not a word character
  const std::string before = "(?:^|" + nw + ")";  // consumed: a word boundary before
  // Consumed: a word boundary after a token's body, where a mark counts as none
  // (word_after_token).
  const std::string token_end =
      c.mark.empty() ? "(?:" + nw + "|$)" : "(?:" + nw + "|[" + c.mark + "]|$)";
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
  // A quoted value a line editor's redraw a column off drew with its opening quotation mark
  // twice ("''x'"): a shell reads the empty quoted part and then the value.
  const std::string unquoted = "(?:" + marker + "|[^" + c.space + "'\"])";
  const std::string redrawn_quote = "''" + unquoted + "+'?|\"\"" + unquoted + "+\"?";
  // An option's value after white space (never an option itself), and one glued to its flag.
  // A value that is a marker is matched (and left alone), so that a command's later options are
  // read the same way once the earlier ones are masked.
  const std::string separate = redrawn_quote + "|" + sq + "|" + dq + "|(?:" + marker +
                               "|\\\\[^\\n]|[^" + c.space + "'\"\\\\-])" + tok + "*";
  // White space between an option and its value, a line continuation in it too.
  const std::string option_space = "(?:" + h + "+|" + h + "*\\\\\\n" + h + "*)";
  const std::string glued =
      redrawn_quote + "|" + sq + "|" + dq + "|(?:" + marker + "|[^" + c.space + "'\"])" + tok + "*";
  // The arguments of a command between its name and an option, within one command.
  // A line continuation keeps the command.
  const std::string args = "(?:(?:[^\\n;|&\\\\]|\\\\[^\\n]|\\\\\\n)*?" + h + ")??";
  const std::string sql_string = "'(?:[^'\\n]|'')*'?";
  const std::string sql_literal = "'(?:[^'\\n]|'')*'";
  // The end of a value that runs to the end of its line, before white space and a comment.
  // A value holding a marker is no such value: an earlier rule found a secret in it.
  const std::string line_value = "([^" + c.space + "#'\"\\[{|>&*!%@`](?:[^\\n\\[]*?))" + h +
                                 "*(?:" + h + "#[^\\n\\[]*)?(?m:$)";
  const std::string label = "(?:[" + word + ".-]+" + h + "+){0,5}" + name + "(?:" + h + "+[0-9]+)?";
  return Fragments{nw,         before,      s,          ns,           h,        word,
                   marker,     tok,         noun,       name,         dq,       sq_escaped,
                   sq,         value,       separate,   option_space, glued,    args,
                   sql_string, sql_literal, line_value, label,        token_end};
}

const RE2& LazyPattern::get() const {
  std::call_once(once_, [this] {
    re_ = std::make_unique<RE2>(pattern_, options_);
    QS_CHECK(re_->ok() && re_->NumberOfCapturingGroups() == groups_, "redaction pattern");
  });
  return *re_;
}

Pattern Builder::build(const std::string& before, const std::string& after, bool resume_at_secret) {
  Pattern p;
  p.re = std::make_unique<LazyPattern>(before + "(?:" + text_ + ")" + after, options_, base_);
  p.alternatives = std::move(alternatives_);
  for (std::size_t k = 0; k < fragments_.size(); ++k) {
    p.alone.push_back(std::make_unique<LazyPattern>(before + "(?:" + fragments_[k] + ")" + after,
                                                    options_, p.alternatives[k].count));
  }
  p.resume_at_secret = resume_at_secret;
  text_.clear();
  fragments_.clear();
  base_ = 0;
  return p;
}

namespace {

// A marker as the rules write it: "[REDACTED", letters and spaces, "]".
bool is_marker(std::string_view s) {
  if (s.size() < 10 || !s.starts_with("[REDACTED") || s.back() != ']') return false;
  return std::all_of(s.begin() + 9, s.end() - 1,
                     [](char c) { return ascii_lower(c) || ascii_upper(c) || c == ' '; });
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
      case Kind::heredoc:
        heredoc_lines(text, view(secret), at(0) + sub[0].size(), out, resume);
        return;
      case Kind::acl_rules:
        acl_passwords(text, at(secret), at(secret) + sub[secret].size(), out);
        return;
      case Kind::ftp_script:
        ftp_script(text, view(secret), at(0) + sub[0].size(), out, resume);
        return;
      case Kind::ftp_string:
        ftp_commands(text, at(secret) + 1, at(secret) + sub[secret].size() - 1, Lines::escaped,
                     out);
        return;
      case Kind::sent:
        if (sent_secret(view(secret))) span(secret);
        return;
      case Kind::block:
        indented_block(text, view(a.first), view(a.first + 1), at(0) + sub[0].size() - 1, out,
                       resume);
        return;
      case Kind::storage_keys:
        storage_account_keys(rules, text, sub[secret], out);
        return;
      case Kind::env_pair:
      case Kind::env_pair_reversed: {
        // The entry's two keys stand at one column (the indentation holds only spaces, tabs and
        // the list's hyphen).
        const bool name_first = kind == Kind::env_pair;
        const int n = a.first + (name_first ? 1 : 3);
        const int v = a.first + (name_first ? 3 : 1);
        if (sub[a.first].size() == sub[a.first + 2].size() && secret_name(view(n), view(v)) &&
            !ordinary_value(view(v)))
          span(v);
        return;
      }
      case Kind::tf_variable:
        terraform_default(rules, text, sub[a.first].size(), view(a.first + 1), at(a.first + 2),
                          at(0) + sub[0].size(), out, resume);
        return;
      case Kind::basic_credentials:
        if (basic_credentials(unquoted(view(secret)))) span(secret);
        return;
      case Kind::recovery_words:
        if (recovery_words(view(secret))) span(secret);
        return;
      case Kind::shell_word: {
        // "-e \"API=[REDACTED]\" -e \"B=x\"": the quotation mark ends the string the value
        // stands in, and the words after it are none of the value's.
        constexpr std::size_t kMarker = std::string_view("[REDACTED]").size();
        if (closes_string(text, at(secret) + kMarker))
          resume = at(secret) + kMarker;
        else
          span(secret);
        return;
      }
      case Kind::fetchmail_entry:
        fetchmail_passwords(text, at(secret), at(secret) + sub[secret].size(), out);
        return;
      case Kind::values:
        for (int g = a.first; g < last; ++g)
          if (took_part(g) && !ordinary_value(view(g)) && view(g) != "public" &&
              view(g) != "private")
            span(g);
        return;
      default:
        break;
    }
    if (!took_part(secret)) return;
    const std::string_view v = view(secret);
    if (kind == Kind::label && (!secret_name(view(name), v) || ordinary_value(v))) {
      resume = at(secret);
      return;
    }
    if (kind == Kind::named && (!secret_name(view(name), v) || closes_string(text, at(secret))))
      return;
    if (kind == Kind::label_rest) {
      if (label_rest(view(name), v)) span(secret);
      return;
    }
    if (kind == Kind::glabel || kind == Kind::gquery || kind == Kind::gnamed ||
        kind == Kind::gspace) {
      // A label that names no secret: its line is searched again from its value. The other
      // forms go on after the match, as a value without white space may run far.
      if (general_value(kind, view(name), v) && !closes_string(text, at(secret)))
        span(secret);
      else if (kind == Kind::glabel)
        resume = at(secret);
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

// The longest scheme in bytes: 32 characters, each at most 3 bytes (the Kelvin sign folds to k).
constexpr std::size_t kSchemeBytes = 32 * 3;

}  // namespace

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
    case Rule::config_secret:
      return &r.config_secret;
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
  const RE2& re = p->re->get();
  const int groups = re.NumberOfCapturingGroups();
  QS_CHECK(groups < kMost, "redaction pattern groups");
  // Kept from call to call: texts of a line each are redacted by the thousand, and allocating
  // room for a pattern's groups each time cost them more than many of the searches.
  thread_local std::vector<re2::StringPiece> sub, alone;
  sub.assign(static_cast<std::size_t>(groups) + 1, re2::StringPiece());
  alone.assign(static_cast<std::size_t>(groups) + 1, re2::StringPiece());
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
      if (start == std::string_view::npos) {
        count_read(text.size() - from);
        return;
      }
    }
    // The bounds first, with the pattern's automata alone; then the groups of the alternative
    // that matched. At the leftmost start the first alternative that can match is the one the
    // whole pattern takes, and it ends where the whole match ends.
    if (!re.Match(whole, start, text.size(), RE2::UNANCHORED, sub.data(),
                  direct ? groups + 1 : 1)) {
      count_read(text.size() - from);
      return;
    }
    const auto match_start = static_cast<std::size_t>(sub[0].data() - text.data());
    std::size_t match_end = match_start + sub[0].size();
    // The search, and the match read again for its groups.
    count_read(match_end - from + (direct ? 0 : match_end - match_start));
    if (!direct) std::fill(sub.begin() + 1, sub.end(), re2::StringPiece());
    if (by_hand && !hand_groups(rule, text, match_start, match_end, sub)) {
      std::fill(sub.begin() + 1, sub.end(), re2::StringPiece());
      re.Match(whole, match_start, match_end, RE2::ANCHOR_BOTH, sub.data(), groups + 1);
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
      const bool ascii_match = ascii_text || q == ascii_twin;
      const std::string_view matched = text.substr(match_start, match_end - match_start);
      for (std::size_t k = 0; k < q->alternatives.size(); ++k) {
        const Alternative& a = q->alternatives[k];
        if (!a.needle.empty() && matched.find(a.needle) == std::string_view::npos) continue;
        // Within the bounds of the match: the ASCII twin must not read on into text outside
        // ASCII, where its classes differ. Whether it matches, its automata answer cheaply; its
        // groups take a slower engine, which an alternative read by hand is spared.
        count_read(match_end - match_start);
        const bool read = ascii_match && a.by_hand != ByHand::none &&
                          hand_alternative(a.by_hand, text, match_start, match_end, alone);
        if (!q->alone[k]->get().Match(whole, match_start, match_end, RE2::ANCHOR_BOTH, alone.data(),
                                      read ? 0 : a.count + 1))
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

}  // namespace terminal::context_redaction::detail
