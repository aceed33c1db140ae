#include "assistant/redaction/context_redaction.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "assistant/redaction/context_redaction_detail.h"
#include "core/utf8.h"
#include "core/utf8_lossy.h"
#include "identity/terminal_identity.h"

namespace terminal::context_redaction {

namespace {

using Text = core::SecretString;
using CodePoints = std::vector<char32_t, core::ZeroingAllocator<char32_t>>;

// Unicode White_Space. The rules spell it out as a character class, and the group ends that are
// found by hand skip it, both from this one list.
struct Span32 {
  char32_t first, last;
};
constexpr Span32 kSpaces[] = {{0x09, 0x0D}, {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},
                              {0x1680, 0x1680}, {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F},
                              {0x205F, 0x205F}, {0x3000, 0x3000}};

// The same within a line: without line feed, the two other controls that end a line (which the
// control filter removes anyway), next line, line separator and paragraph separator.
constexpr Span32 kLineSpaces[] = {{0x09, 0x09},     {0x20, 0x20},     {0xA0, 0xA0},
                                  {0x1680, 0x1680}, {0x2000, 0x200A}, {0x202F, 0x202F},
                                  {0x205F, 0x205F}, {0x3000, 0x3000}};

bool space_character(char32_t cp) {
  for (const auto& s : kSpaces)
    if (cp >= s.first && cp <= s.last) return true;
  return false;
}

std::string space_class_body(std::span<const Span32> spaces = kSpaces) {
  std::string body;
  char buf[32];
  for (const auto& s : spaces) {
    if (s.first == s.last)
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(s.first));
    else
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(s.first),
                    static_cast<unsigned>(s.last));
    body += buf;
  }
  return body;
}

bool compute_word(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
    return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// A combining mark, or connector punctuation other than "_": word characters, yet one right
// after a token sits on its last letter and does not make the token part of a longer word.
bool compute_mark(char32_t cp) {
  if (cp == U'_') return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_M_MASK | U_GC_PC_MASK)) != 0;
}

// The code points of the whole code space that `in` holds, as the body of a character class;
// built from the same predicates that the hand-checked boundaries use, so both agree on every
// code point.
std::string class_body(bool (*in)(char32_t)) {
  std::string body;
  auto put = [&](char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
    body += buf;
  };
  char32_t cp = 0;
  while (cp <= 0x10FFFF) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !in(cp)) {
      ++cp;
      continue;
    }
    const char32_t first = cp;
    while (cp + 1 <= 0x10FFFF && !(cp + 1 >= 0xD800 && cp + 1 <= 0xDFFF) && in(cp + 1)) ++cp;
    put(first);
    if (cp != first) {
      body.push_back('-');
      put(cp);
    }
    ++cp;
  }
  return body;
}

// The ASCII and Latin-1 answers come from a table; the hot paths meet them most.
struct WordTable {
  bool latin[256];
  WordTable() {
    for (char32_t c = 0; c < 256; ++c) latin[c] = compute_word(c);
  }
};

const WordTable& word_table() {
  static const WordTable table;
  return table;
}

}  // namespace

std::uint64_t take_characters_read_for_testing() {
  return std::exchange(detail::characters_read, 0);
}

bool word_character(char32_t cp) {
  if (cp < 256) return word_table().latin[cp];
  return compute_word(cp);
}

struct Rules {
  std::unique_ptr<RE2> private_key;
  std::unique_ptr<RE2> bearer;
  std::unique_ptr<RE2> assignment;
  std::unique_ptr<RE2> url_credentials;
  // The rules added after the first six (context_redaction_passes.cpp runs them).
  const detail::AddedRules* added = nullptr;
};

namespace {
// Built once under a one-time initialisation; shared read-only afterwards.
const Rules* g_rules = nullptr;

}  // namespace

const Rules& rules() {
  static std::once_flag once;
  std::call_once(once, [] {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_max_mem(64 << 20);
    const std::string space = space_class_body();
    const std::string word = class_body(compute_word);
    auto* built = new Rules;
    built->private_key = std::make_unique<RE2>(
        "-----(?:BEGIN ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?)|"
        "END ([A-Z0-9 ]{0,48}PRIVATE KEY(?: BLOCK)?))-----",
        options);
    // The word boundary before "Bearer" is checked by hand (RE2's \b is ASCII-only).
    built->bearer = std::make_unique<RE2>("(?i)(bearer[" + space + "]+)[A-Za-z0-9._~+/=-]+", options);
    built->assignment = std::make_unique<RE2>(
        "(?is)([\"']?(?:[" + word + ".-]*[_-])?"
        "(?:password|passwd|pwd|secret|client[_-]?secret|api[_-]?key|access[_-]?(?:key|token)|"
        "refresh[_-]?token|private[_-]?key|token|credential|authorization)"
        "[\"']?[" + space + "]*[:=][" + space + "]*)"
        "(?:\"(?:[^\"\\\\]|\\\\.)*(?:\"|\\\\?$)|'(?:[^'\\\\]|\\\\.)*(?:'|\\\\?$)|"
        "\\[REDACTED[A-Za-z ]*\\]|[^" + space + ",;&}]+)",
        options);
    built->url_credentials = std::make_unique<RE2>(
        "(?i)([a-z][a-z0-9+.-]{0,31}://)[^" + space + "/@:]+:[^" + space + "/@]+@", options);
    QS_CHECK(built->private_key->ok() && built->bearer->ok() && built->assignment->ok() &&
             built->url_credentials->ok());
    built->added =
        detail::build_added_rules(options, detail::Classes{space, space_class_body(kLineSpaces),
                                                           word, false, class_body(compute_mark)});
    g_rules = built;
  });
  return *g_rules;
}

// ---- Hand-checked word boundaries -------------------------------------------------------

bool detail::word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  const auto previous = static_cast<std::uint8_t>(text[pos - 1]);
  if (previous < 0x80) return word_table().latin[previous];
  std::size_t start = pos - 1;
  while (start > 0 && core::utf8::is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
  std::size_t i = start;
  return word_character(core::utf8::next_lossy(text, i));
}

bool detail::word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<std::uint8_t>(text[pos]);
  if (c < 0x80) return word_table().latin[c];
  std::size_t i = pos;
  return word_character(core::utf8::next_lossy(text, i));
}

bool detail::word_after_token(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<std::uint8_t>(text[pos]);
  // ASCII holds no mark and no connector but "_".
  if (c < 0x80) return word_table().latin[c];
  std::size_t i = pos;
  const char32_t cp = core::utf8::next_lossy(text, i);
  return word_character(cp) && !compute_mark(cp);
}

namespace {

using detail::word_after_token;
using detail::word_before;

// A word boundary at the end of a token: a mark right after it is no word character there.
bool end_boundary(std::string_view text, std::size_t pos) {
  return word_before(text, pos) != word_after_token(text, pos);
}

bool upper_digit(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool alnum(char c) { return upper_digit(c) || (c >= 'a' && c <= 'z'); }
bool alnum_underscore(char c) { return alnum(c) || c == '_'; }
bool alnum_hyphen(char c) { return alnum(c) || c == '-'; }
bool base64url(char c) { return alnum(c) || c == '_' || c == '-'; }

// One scan of one text by a hand-checked rule. The maximal run of a class is the same from any
// position inside it, so its end is remembered: a text of many failing candidates inside one
// long run (say "eyJ-" repeated) costs one walk of that run, not one per candidate.
class Scanner {
 public:
  enum Class { kUpperDigit, kBase64url, kAlnumUnderscore, kAlnumHyphen, kClasses };

  explicit Scanner(std::string_view text) : text_(text) {}
  std::string_view text() const { return text_; }

  static bool in(Class c, char ch) {
    switch (c) {
      case kUpperDigit: return upper_digit(ch);
      case kBase64url: return base64url(ch);
      case kAlnumUnderscore: return alnum_underscore(ch);
      case kAlnumHyphen: return alnum_hyphen(ch);
      default: return false;
    }
  }

  // Length of the maximal run of class `c` starting at `from`.
  std::size_t run(std::size_t from, Class c) {
    Cache& k = cache_[c];
    if (from >= k.start && from <= k.end && k.start != SIZE_MAX) return k.end - from;
    std::size_t end = from;
    while (end < text_.size() && in(c, text_[end])) ++end;
    detail::count_read(end - from);
    k = {from, end, false, 0};
    return end - from;
  }

  // The longest tail of at least `min` (> 0) characters of class `c` starting at `from` that
  // ends on a word boundary, as greedy repetition followed by \b settles it; 0 when none does.
  // That tail ends at the last boundary of the run, which is the same for every start inside the
  // run: it is found once per run, so many starts in one run (say "xoxb-" repeated before a long
  // word) cost one walk back, not one each.
  std::size_t tail_to_boundary(std::size_t from, Class c, std::size_t min) {
    const std::size_t n = run(from, c);
    Cache& k = cache_[c];
    if (!k.last_boundary_known) {
      k.last_boundary = SIZE_MAX;
      for (std::size_t end = k.end; end > k.start; --end) {
        detail::count_read(1);
        if (end_boundary(text_, end)) {
          k.last_boundary = end;
          break;
        }
      }
      k.last_boundary_known = true;
    }
    if (k.last_boundary == SIZE_MAX || k.last_boundary > from + n) return 0;
    return k.last_boundary >= from + min ? k.last_boundary - from : 0;
  }

  bool starts(std::size_t pos, std::string_view prefix) const {
    return text_.substr(pos, prefix.size()) == prefix;
  }

 private:
  struct Cache {
    std::size_t start = SIZE_MAX;
    std::size_t end = 0;
    bool last_boundary_known = false;
    std::size_t last_boundary = 0;  // in (start, end]; SIZE_MAX when the run holds none
  };
  std::string_view text_;
  Cache cache_[kClasses];
};

struct Match {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t group_end = 0;  // end of group 1 (which starts at `start` in every rule)
};

// The vendor token forms, tried in order at `p` (a word boundary before p is already checked).
std::size_t vendor_at(Scanner& s, std::size_t p) {
  const std::string_view text = s.text();
  const char c = text[p];
  if (c == 'A') {
    if (s.starts(p, "AKIA") || s.starts(p, "ASIA")) {
      if (s.run(p + 4, Scanner::kUpperDigit) >= 16 && end_boundary(text, p + 20)) return 20;
    }
    if (s.starts(p, "AIza")) {
      if (s.run(p + 4, Scanner::kBase64url) >= 35 && end_boundary(text, p + 39)) return 39;
    }
    return 0;
  }
  if (c == 'g') {
    if (text.size() - p >= 4 && s.starts(p, "gh") &&
        std::string_view("pousr").find(text[p + 2]) != std::string_view::npos &&
        text[p + 3] == '_') {
      if (std::size_t k = s.tail_to_boundary(p + 4, Scanner::kAlnumUnderscore, 20)) return 4 + k;
    }
    if (s.starts(p, "github_pat_")) {
      if (std::size_t k = s.tail_to_boundary(p + 11, Scanner::kAlnumUnderscore, 20)) return 11 + k;
    }
    return 0;
  }
  if (c == 'x') {
    if (text.size() - p >= 5 && s.starts(p, "xox") &&
        std::string_view("baprs").find(text[p + 3]) != std::string_view::npos &&
        text[p + 4] == '-') {
      if (std::size_t k = s.tail_to_boundary(p + 5, Scanner::kAlnumHyphen, 10)) return 5 + k;
    }
    return 0;
  }
  if (c == 's' && s.starts(p, "sk-")) {
    if (std::size_t k = s.tail_to_boundary(p + 3, Scanner::kBase64url, 20)) return 3 + k;
  }
  return 0;
}

std::size_t jwt_at(Scanner& s, std::size_t p) {
  const std::string_view text = s.text();
  if (!s.starts(p, "eyJ")) return 0;
  // The first two parts cannot give back characters: a full stop must follow each.
  std::size_t q = p + 3;
  std::size_t n = s.run(q, Scanner::kBase64url);
  if (n < 8 || q + n >= text.size() || text[q + n] != '.') return 0;
  q += n + 1;
  n = s.run(q, Scanner::kBase64url);
  if (n < 8 || q + n >= text.size() || text[q + n] != '.') return 0;
  q += n + 1;
  const std::size_t k = s.tail_to_boundary(q, Scanner::kBase64url, 8);
  return k == 0 ? 0 : q + k - p;
}

}  // namespace

struct detail::VendorScan::State {
  explicit State(std::string_view text) : scanner(text) {}
  Scanner scanner;
};

detail::VendorScan::VendorScan(std::string_view text) : state_(std::make_unique<State>(text)) {}
detail::VendorScan::~VendorScan() = default;

std::size_t detail::VendorScan::length(std::size_t pos) { return vendor_at(state_->scanner, pos); }

namespace {

// The next match of a hand-scanned rule at or after `from`.
bool find_scanned(Scanner& s, std::size_t from, std::size_t (*at)(Scanner&, std::size_t),
                  std::string_view firsts, Match& m) {
  const std::string_view text = s.text();
  // Every byte of the text is looked at here: a table answers faster than a search of `firsts`.
  bool first[256] = {};
  for (const char c : firsts) first[static_cast<unsigned char>(c)] = true;
  for (std::size_t p = from; p < text.size(); ++p) {
    if (!first[static_cast<unsigned char>(text[p])]) continue;
    if (word_before(text, p)) continue;
    if (const std::size_t len = at(s, p)) {
      detail::count_read(p - from);
      m = {p, p + len, p};
      return true;
    }
  }
  detail::count_read(text.size() - from);
  return false;
}

// Group 1 of the three RE2 rules ends where a fixed landmark of the match is followed by a run
// of white space (or by "//"), so its end is found by hand in the overall match: RE2 finds the
// overall bounds with its DFAs alone, while asking for a group costs a backtracking pass per
// match. Each finder returns the offset of the group end inside `match`.

// The end of the white-space run at `pos` (the first position that is not Unicode White_Space).
std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (static_cast<std::uint8_t>(text[pos]) < 0x80) {
      if (!space_character(static_cast<unsigned char>(text[pos]))) break;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const auto cp = core::utf8::next_code_point(text, next);
    if (!cp || !space_character(*cp)) break;
    pos = next;
  }
  return pos;
}

// "bearer" and the white space after it: the keyword holds no white space, and the credential
// that follows starts with none.
std::size_t bearer_group_end(std::string_view match) {
  std::size_t pos = 0;
  while (pos < match.size()) {
    std::size_t next = pos;
    const auto cp = core::utf8::next_code_point(match, next);
    if (cp && space_character(*cp)) break;
    pos = cp ? next : pos + 1;
  }
  return skip_spaces(match, pos);
}

// Up to the first ':' or '=' (nothing before the separator can hold either) and the white space
// after it (no form of the value starts with white space).
std::size_t assignment_group_end(std::string_view match) {
  const std::size_t separator = match.find_first_of(":=");
  return separator == std::string_view::npos ? 0 : skip_spaces(match, separator + 1);
}

// The longest scheme in bytes: 32 characters, each at most 3 bytes (the Kelvin sign folds to k).
constexpr std::size_t kSchemeBytes = 32 * 3;

// The scheme and "://": a scheme holds no ':'.
std::size_t url_group_end(std::string_view match) {
  const std::size_t colon = match.find(':');
  return colon == std::string_view::npos ? 0 : std::min(colon + 3, match.size());
}

// Searches text[from, end) (`end` defaults to the whole text); the text around it is context.
bool find_re2(const RE2& re, std::string_view text, std::size_t from, bool check_start,
              std::size_t (*group_end)(std::string_view), Match& m,
              std::size_t end = std::string_view::npos) {
  re2::StringPiece whole;
  end = std::min(end, text.size());
  std::size_t pos = from;
  while (pos <= end) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, end, RE2::UNANCHORED, &whole,
                  1)) {
      detail::count_read(end - pos);
      return false;
    }
    const auto start = static_cast<std::size_t>(whole.data() - text.data());
    detail::count_read(start + whole.size() - pos);
    if (check_start && word_before(text, start)) {
      // No word boundary there: the rule may still match further on.
      pos = start + 1;
      while (pos < text.size() && core::utf8::is_continuation(static_cast<std::uint8_t>(text[pos])))
        ++pos;
      continue;
    }
    const std::string_view match(whole.data(), whole.size());
    m.start = start;
    m.end = start + match.size();
    m.group_end = start + std::min(group_end(match), match.size());
    return true;
  }
  return false;
}

// ---- The assignment rule on ASCII text -------------------------------------------------------
//
// Some texts hold an assignment every few bytes, and each RE2 search costs two DFA passes (one
// for the end, one backwards for the start). Where every byte the search looks at is ASCII, the
// rule's leftmost match is settled by hand; a byte outside ASCII hands the same search back to
// RE2. What makes this exact:
//  - nothing before the rule's ':' or '=' can be one, so a match uses the first separator after
//    its start, and the starts that can use a separator lie after the one before it;
//  - the keyword ends in a letter, so the white space before the separator, and a quotation mark
//    before that, belong to the match whole; the longest word-and-joiner run before a keyword
//    ending in '_' or '-' gives the leftmost start;
//  - the value after the separator's white space depends on neither the start nor the keyword.
// In ASCII, case folding is plain lower case (only K and long s fold into ASCII letters).

// The keyword alternatives spelled out, grouped by their last letter (every one ends in one of
// "dtynl"); most separators are refused on that letter alone.
constexpr std::string_view kEndingD[] = {"password", "passwd", "pwd"};
constexpr std::string_view kEndingT[] = {"secret", "clientsecret", "client_secret", "client-secret"};
constexpr std::string_view kEndingY[] = {"apikey",     "api_key",     "api-key",
                                         "accesskey",  "access_key",  "access-key",
                                         "privatekey", "private_key", "private-key"};
constexpr std::string_view kEndingN[] = {"accesstoken",  "access_token",  "access-token",
                                         "refreshtoken", "refresh_token", "refresh-token",
                                         "token",        "authorization"};
constexpr std::string_view kEndingL[] = {"credential"};

std::span<const std::string_view> keywords_ending(char last) {
  switch (last) {
    case 'd': return kEndingD;
    case 't': return kEndingT;
    case 'y': return kEndingY;
    case 'n': return kEndingN;
    case 'l': return kEndingL;
    default: return {};
  }
}

constexpr std::size_t kNone = std::string_view::npos;

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool quote(char c) { return c == '"' || c == '\''; }
bool outside_ascii(char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// `lower_word` (lower case) ends at `end` and starts no earlier than `floor`, ignoring case.
bool keyword_ends(std::string_view text, std::size_t end, std::size_t floor,
                  std::string_view lower_word) {
  if (end - floor < lower_word.size()) return false;
  const std::size_t at = end - lower_word.size();
  // From the end: most candidates differ in their last letter.
  for (std::size_t i = lower_word.size(); i-- > 0;)
    if (lower(text[at + i]) != lower_word[i]) return false;
  return true;
}

// The leftmost start in [floor, separator) of a match that uses `separator`, or kNone.
std::size_t assignment_start(std::string_view text, std::size_t floor, std::size_t separator) {
  std::size_t b = separator;
  while (b > floor && ascii_space(text[b - 1])) --b;
  const std::size_t keyword_end = (b > floor && quote(text[b - 1])) ? b - 1 : b;
  if (keyword_end == floor) return kNone;
  std::size_t start = kNone;
  for (const std::string_view word : keywords_ending(lower(text[keyword_end - 1]))) {
    if (!keyword_ends(text, keyword_end, floor, word)) continue;
    std::size_t s = keyword_end - word.size();
    if (s > floor && (text[s - 1] == '_' || text[s - 1] == '-')) {
      --s;
      while (s > floor && (alnum_underscore(text[s - 1]) || text[s - 1] == '.' || text[s - 1] == '-'))
        --s;
    }
    if (s > floor && quote(text[s - 1])) --s;
    start = std::min(start, s);
  }
  return start;
}

// The end of the value starting at `v` (a byte that is neither white space nor one of ",;&}"),
// or kNone when the value runs into a byte outside ASCII.
std::size_t assignment_value_end(std::string_view text, std::size_t v) {
  const std::size_t n = text.size();
  const char first = text[v];
  if (quote(first)) {
    // Escapes and any other byte up to the closing mark; the end of the text (after a lone
    // trailing backslash too) closes it as well.
    for (std::size_t i = v + 1; i < n;) {
      const char c = text[i];
      if (outside_ascii(c)) return kNone;
      if (c == first) return i + 1;
      if (c == '\\') {
        if (i + 1 == n) return n;
        if (outside_ascii(text[i + 1])) return kNone;
        i += 2;
        continue;
      }
      ++i;
    }
    return n;
  }
  if (first == '[') {
    constexpr std::string_view kMarker = "redacted";
    std::size_t i = v + 1;
    bool marker = true;
    for (std::size_t k = 0; k < kMarker.size(); ++k, ++i) {
      if (i >= n) {
        marker = false;
        break;
      }
      if (outside_ascii(text[i])) return kNone;
      if (lower(text[i]) != kMarker[k]) {
        marker = false;
        break;
      }
    }
    if (marker) {
      while (i < n && (letter(text[i]) || text[i] == ' ')) ++i;
      if (i < n && outside_ascii(text[i])) return kNone;  // K and long s fold into the letters
      if (i < n && text[i] == ']') return i + 1;
    }
  }
  std::size_t i = v;
  for (; i < n; ++i) {
    const char c = text[i];
    if (outside_ascii(c)) return kNone;  // may be white space
    if (ascii_space(c) || c == ',' || c == ';' || c == '&' || c == '}') break;
  }
  return i;
}

enum class Found { match, none, outside_ascii };

Found assignment_ascii(std::string_view text, std::size_t from, Match& m) {
  const std::size_t n = text.size();
  std::size_t floor = from;
  for (std::size_t c = from; c < n; ++c) {
    const char ch = text[c];
    if (outside_ascii(ch)) return Found::outside_ascii;
    if (ch != ':' && ch != '=') continue;
    detail::count_read(c + 1 - floor);
    const std::size_t start = assignment_start(text, floor, c);
    floor = c + 1;
    if (start == kNone) continue;
    std::size_t v = c + 1;
    while (v < n && ascii_space(text[v])) ++v;
    if (v == n) continue;
    const char first = text[v];
    if (outside_ascii(first)) return Found::outside_ascii;
    if (first == ',' || first == ';' || first == '&' || first == '}') continue;
    const std::size_t end = assignment_value_end(text, v);
    if (end == kNone) return Found::outside_ascii;
    detail::count_read(end - v);
    m = {start, end, v};
    return Found::match;
  }
  detail::count_read(n - std::min(n, floor));
  return Found::none;
}

// The first white space, '/' or '@' at or after `pos` (the end of the text when none), or npos
// at a byte that is not UTF-8.
std::size_t url_credentials_end(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[pos]);
    if (c < 0x80) {
      if (c == '/' || c == '@' || space_character(c)) return pos;
      ++pos;
      continue;
    }
    std::size_t next = pos;
    const auto cp = core::utf8::next_code_point(text, next);
    if (!cp) return std::string_view::npos;
    if (space_character(*cp)) return pos;
    pos = next;
  }
  return pos;
}

bool find(Rule rule, Scanner& scanner, std::size_t from, Match& m) {
  const Rules& r = rules();
  const std::string_view text = scanner.text();
  switch (rule) {
    case Rule::vendor_token:
      return find_scanned(scanner, from, vendor_at, "Agxs", m);
    case Rule::jwt:
      return find_scanned(scanner, from, jwt_at, "e", m);
    case Rule::bearer:
      return find_re2(*r.bearer, text, from, true, bearer_group_end, m);
    case Rule::assignment:
      switch (assignment_ascii(text, from, m)) {
        case Found::match: return true;
        case Found::none: return false;
        case Found::outside_ascii: break;
      }
      return find_re2(*r.assignment, text, from, false, assignment_group_end, m);
    case Rule::url_credentials: {
      // Every match holds "://" within a scheme's length of its start, and ends at the first
      // '@' after it, before any white space or '/'. So each "://" in turn is searched around,
      // from a scheme's length before it to that '@': a match that uses a later one starts
      // after it. Searched to the end of the text instead, the automaton meets a state of its
      // own at nearly every byte of random text (which of the last 32 characters may start a
      // scheme), runs out of memory and falls back to a far slower engine.
      for (std::size_t marker = text.find("://", from); marker != std::string_view::npos;
           marker = text.find("://", marker + 3)) {
        std::size_t start = marker > from + kSchemeBytes ? marker - kSchemeBytes : from;
        while (start > from && core::utf8::is_continuation(static_cast<std::uint8_t>(text[start])))
          --start;
        const std::size_t at = url_credentials_end(text, marker + 3);
        detail::count_read((at == std::string_view::npos ? text.size() : at) - start);
        if (at == std::string_view::npos)
          return find_re2(*r.url_credentials, text, start, false, url_group_end, m);
        if (at < text.size() && text[at] == '@' &&
            find_re2(*r.url_credentials, text, start, false, url_group_end, m, at + 1))
          return true;
      }
      detail::count_read(text.size() - from);  // the search for "://"
      return false;
    }
    default:  // private-key blocks are paired by hand; the added rules go through `mask`
      return false;
  }
}

// ---- The control filter ------------------------------------------------------------------

bool introducer_c1(char32_t c) {
  return c == 0x90 || c == 0x98 || c == 0x9B || c == 0x9D || c == 0x9E || c == 0x9F;
}

bool single_removed(char32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1A) || (c >= 0x1C && c <= 0x1F) ||
         (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

enum class Until { final_byte, osc, string, intermediates };

// Index just past the run that ends with its terminator (or the end of the text).
std::size_t run_end(const CodePoints& cp, std::size_t i, Until until) {
  const std::size_t n = cp.size();
  for (; i < n; ++i) {
    const char32_t c = cp[i];
    switch (until) {
      case Until::final_byte:
        if (c >= 0x40 && c <= 0x7E) return i + 1;
        break;
      case Until::osc:
        if (c == 0x07 || c == 0x9C) return i + 1;
        if (c == 0x1B && i + 1 < n && cp[i + 1] == '\\') return i + 2;
        break;
      case Until::string:
        if (c == 0x9C) return i + 1;
        if (c == 0x1B && i + 1 < n && cp[i + 1] == '\\') return i + 2;
        break;
      case Until::intermediates:
        if (c < 0x20 || c > 0x2F) return i + 1;
        break;
    }
  }
  return n;
}

// Whether the filter keeps every byte of `text`: well-formed UTF-8 without a character it
// removes or one that opens a sequence. Most texts are, and this is far cheaper than the filter.
bool nothing_to_filter(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b < 0x80) {
      if (b == 0x1B || single_removed(b)) return false;
      ++i;
      continue;
    }
    const auto cp = core::utf8::next_code_point(text, i);
    if (!cp || introducer_c1(*cp) || single_removed(*cp)) return false;
  }
  return true;
}

Text control_filter(std::string_view text, std::uint64_t& removed, detail::Watch* watch) {
  if (nothing_to_filter(text)) {
    if (watch) watch->rewritten();
    return Text(text);
  }
  CodePoints cp;
  cp.reserve(text.size());
  // Where each code point starts in `text`, kept only for a watch.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < text.size();) {
    if (watch) at.push_back(i);
    cp.push_back(core::utf8::next_lossy(text, i));
  }
  if (watch) at.push_back(text.size());
  Text out;
  out.reserve(text.size());
  const std::size_t n = cp.size();
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = cp[i];
    std::size_t end = i;  // past the removed run; == i when the code point is kept
    if (c == 0x1B) {
      if (i + 1 == n) {
        end = n;
      } else {
        const char32_t next = cp[i + 1];
        if (next == '[') end = run_end(cp, i + 2, Until::final_byte);
        else if (next == ']') end = run_end(cp, i + 2, Until::osc);
        else if (next == 'P' || next == 'X' || next == '^' || next == '_')
          end = run_end(cp, i + 2, Until::string);
        else if (next >= 0x20 && next <= 0x2F) end = run_end(cp, i + 2, Until::intermediates);
        else end = i + 2;
      }
    } else if (introducer_c1(c)) {
      if (c == 0x9B) end = run_end(cp, i + 1, Until::final_byte);
      else if (c == 0x9D) end = run_end(cp, i + 1, Until::osc);
      else end = run_end(cp, i + 1, Until::string);
    } else if (single_removed(c)) {
      end = i + 1;
    }
    if (end > i) {
      removed += end - i;
      if (watch) watch->replaced(at[i], at[end], 0);
      i = end;
    } else {
      const std::size_t before = out.size();
      core::utf8::append_to(out, c);
      // Bytes that are not UTF-8 read as a replacement character of another length.
      if (watch && out.size() - before != at[i + 1] - at[i])
        watch->replaced(at[i], at[i + 1], out.size() - before);
      ++i;
    }
  }
  if (watch) watch->rewritten();
  return out;
}

// ---- Private-key blocks ------------------------------------------------------------------

void private_keys(Text& text, std::uint64_t& masked, detail::Watch* watch) {
  const RE2& re = *rules().private_key;
  const std::string_view view(text);
  re2::StringPiece whole;
  struct Span {
    std::size_t start, end;
  };
  std::vector<Span> spans;
  bool pending = false;
  std::size_t pending_start = 0;
  std::string_view pending_label;
  std::size_t pos = 0;
  // The label is found by hand between the fixed delimiters: asking RE2 for the groups costs a
  // backtracking pass per line, and a text of begin lines is one match per line.
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::size_t kDashes = 5;
  while (pos < view.size() && re.Match(re2::StringPiece(view.data(), view.size()), pos,
                                       view.size(), RE2::UNANCHORED, &whole, 1)) {
    const std::string_view match(whole.data(), whole.size());
    const auto start = static_cast<std::size_t>(match.data() - view.data());
    const std::size_t end = start + match.size();
    detail::count_read(end - pos);
    if (match.starts_with(kBegin)) {
      if (!pending) {
        pending = true;
        pending_start = start;
        pending_label = match.substr(kBegin.size(), match.size() - kBegin.size() - kDashes);
      }
    } else if (pending &&
               match.substr(kEnd.size(), match.size() - kEnd.size() - kDashes) == pending_label) {
      spans.push_back({pending_start, end});
      pending = false;
    }
    pos = end;
  }
  detail::count_read(view.size() - std::min(view.size(), pos));
  if (pending) spans.push_back({pending_start, view.size()});
  if (spans.empty()) return;
  Text out;
  out.reserve(view.size());
  std::size_t copied = 0;
  constexpr std::string_view kMarker = "[REDACTED PRIVATE KEY]";
  for (const auto& s : spans) {
    out.append(view.substr(copied, s.start - copied));
    out.append(kMarker);
    copied = s.end;
    if (watch) watch->replaced(s.start, s.end, kMarker.size());
  }
  out.append(view.substr(copied));
  if (watch) watch->rewritten();
  masked += spans.size();
  text = std::move(out);  // the old buffer is wiped as it is released
}

std::unexpected<std::string_view> failure(std::string_view code) { return std::unexpected(code); }

}  // namespace

namespace {

void replace_watched(Text& text, Rule rule, std::string_view replacement,
                     std::uint64_t& masked_spans, detail::Watch* watch) {
  const std::string_view view(text);
  const std::size_t group_at = replacement.find("${1}");
  Scanner scanner(view);
  Match m;
  if (!find(rule, scanner, 0, m)) return;
  Text out;
  out.reserve(view.size());
  std::size_t copied = 0;
  std::uint64_t count = 0;
  do {
    if (group_at == std::string_view::npos) {
      out.append(view.substr(copied, m.start - copied));
      out.append(replacement);
      if (watch) watch->replaced(m.start, m.end, replacement.size());
    } else if (group_at == 0) {
      out.append(view.substr(copied, m.group_end - copied));  // the text before and group 1
      out.append(replacement.substr(4));
      if (watch) watch->replaced(m.group_end, m.end, replacement.size() - 4);
    } else {
      out.append(view.substr(copied, m.start - copied));
      out.append(replacement.substr(0, group_at));
      out.append(view.substr(m.start, m.group_end - m.start));
      out.append(replacement.substr(group_at + 4));
      if (watch) watch->replaced(m.start, m.end, replacement.size() - 4 + (m.group_end - m.start));
    }
    copied = m.end;
    ++count;
  } while (copied < view.size() && find(rule, scanner, copied, m));
  out.append(view.substr(copied));
  if (watch) watch->rewritten();
  masked_spans += count;
  text = std::move(out);
}

}  // namespace

void replace(Text& text, Rule rule, std::string_view replacement, std::uint64_t& masked_spans) {
  replace_watched(text, rule, replacement, masked_spans, nullptr);
}

void mask(Text& text, Rule rule, std::string_view marker, std::uint64_t& masked_spans) {
  detail::mask_added(*rules().added, text, rule, marker, masked_spans);
}

std::vector<std::string_view> detail::needles_for_testing() {
  return added_needles(*rules().added);
}

namespace {

// The first six rules over a text already within the input limit.
Text first_six(std::string_view text, std::uint64_t& masked_spans,
               std::uint64_t& removed_control_characters, detail::Watch* watch = nullptr) {
  Text out = control_filter(text, removed_control_characters, watch);
  private_keys(out, masked_spans, watch);
  replace_watched(out, Rule::vendor_token, "[REDACTED TOKEN]", masked_spans, watch);
  replace_watched(out, Rule::jwt, "[REDACTED JWT]", masked_spans, watch);
  replace_watched(out, Rule::bearer, "${1}[REDACTED]", masked_spans, watch);
  replace_watched(out, Rule::assignment, "${1}[REDACTED]", masked_spans, watch);
  replace_watched(out, Rule::url_credentials, "${1}[REDACTED CREDENTIALS]@", masked_spans, watch);
  return out;
}

// `redact`, with markers the text already holds watched through every pass.
std::expected<Text, std::string_view> redact_watched(std::string_view text,
                                                     std::uint64_t& masked_spans,
                                                     std::uint64_t& removed_control_characters,
                                                     detail::Watch* watch) {
  if (text.size() > kTextLimit) return failure("source_memory_budget");
  Text out = first_six(text, masked_spans, removed_control_characters, watch);
  // The rules added after the first six, each masking only the secret in what it finds.
  detail::mask_after_first_six(*rules().added, out, masked_spans, watch);
  if (out.size() > kTextLimit) return failure("source_memory_budget");
  return out;
}

}  // namespace

std::expected<Text, std::string_view> redact_first_six(std::string_view text,
                                                       std::uint64_t& masked_spans,
                                                       std::uint64_t& removed_control_characters) {
  if (text.size() > kTextLimit) return failure("source_memory_budget");
  Text out = first_six(text, masked_spans, removed_control_characters);
  if (out.size() > kTextLimit) return failure("source_memory_budget");
  return out;
}

std::expected<Text, std::string_view> redact(std::string_view text, std::uint64_t& masked_spans,
                                             std::uint64_t& removed_control_characters) {
  return redact_watched(text, masked_spans, removed_control_characters, nullptr);
}

std::expected<Text, std::string_view> RepeatedTexts::redact(
    std::string_view text, std::uint64_t& masked_spans, std::uint64_t& removed_control_characters) {
  if (const auto found = results_.find(text); found != results_.end()) {
    masked_spans += found->second.masked;
    removed_control_characters += found->second.removed;
    return found->second.text;
  }
  Result result;
  auto out = context_redaction::redact(text, result.masked, result.removed);
  masked_spans += result.masked;
  removed_control_characters += result.removed;
  if (out && text.size() <= kText && bytes_ + text.size() + out->size() <= kBytes) {
    bytes_ += text.size() + out->size();
    result.text = *out;
    results_.emplace(Text(text), std::move(result));
  }
  return out;
}

std::expected<Text, std::string_view> original_projection(std::string_view projection) {
  if (projection.size() > kTextLimit) return failure("source_memory_budget");
  Text out;
  out.reserve(projection.size());
  for (std::size_t i = 0; i < projection.size();) {
    if (projection[i] != '\\') {
      out.push_back(projection[i++]);
      continue;
    }
    if (i + 1 >= projection.size()) return failure("source_projection_invalid");
    if (projection[i + 1] == '\\') {
      out.push_back('\\');
      i += 2;
      continue;
    }
    if (projection[i + 1] != 'u' || i + 2 >= projection.size() || projection[i + 2] != '{')
      return failure("source_projection_invalid");
    std::size_t j = i + 3;
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (j < projection.size() && projection[j] != '}') {
      const char c = projection[j];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return failure("source_projection_invalid");
      if (++digits > 6) return failure("source_projection_invalid");
      value = value * 16 + d;
      ++j;
    }
    if (j >= projection.size() || digits == 0) return failure("source_projection_invalid");
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
      return failure("source_projection_invalid");
    core::utf8::append_to(out, value);
    i = j + 1;
  }
  return out;
}

Redaction record(std::string_view redacted, std::uint64_t masked_spans,
                 std::uint64_t removed_control_characters) {
  return Redaction{std::string(kProfile), masked_spans, removed_control_characters,
                   context::hash(redacted), std::string(kCoverage)};
}

std::expected<Reviewed, std::string_view> review_text(std::string_view text) {
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
  auto out = redact(text, masked, removed);
  if (!out) return std::unexpected(out.error());
  Redaction r = record(*out, masked, removed);
  return Reviewed{std::move(*out), std::move(r)};
}

std::expected<void, std::string_view> graph_strings(core::json::Value& value,
                                                    std::uint64_t& masked_spans,
                                                    std::uint64_t& removed_control_characters) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    auto out = redact(s, masked_spans, removed_control_characters);
    if (!out) return std::unexpected(out.error());
    core::wipe(s);
    s.assign(out->data(), out->size());
    return {};
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) {
      auto r = graph_strings(item, masked_spans, removed_control_characters);
      if (!r) return r;
    }
  }
  return {};
}

void clear_graph(core::json::Value& value) {
  if (value.is_string()) {
    core::wipe(value.get_ref<std::string&>());
    return;
  }
  if (value.is_array() || value.is_object())
    for (auto& item : value) clear_graph(item);
}

std::expected<Text, std::string_view> document_name(std::string_view projected_name,
                                                    std::uint64_t& masked_spans,
                                                    std::uint64_t& removed_control_characters) {
  auto plain = original_projection(projected_name);
  if (!plain) return std::unexpected(plain.error());
  auto name = redact(*plain, masked_spans, removed_control_characters);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return Text("[file name removed]");
  if (name->size() > kNameLimit) return failure("source_memory_budget");
  return std::move(*name);
}

std::expected<Text, std::string_view> graph_text(std::string_view unescaped_json,
                                                 std::uint64_t& masked_spans,
                                                 std::uint64_t& removed_control_characters) {
  auto parsed = core::json::parse(unescaped_json);
  if (!parsed) return failure("source_projection_invalid");
  struct Clear {
    core::json::Value& v;
    ~Clear() { clear_graph(v); }
  } clear{*parsed};
  auto walked = graph_strings(*parsed, masked_spans, removed_control_characters);
  if (!walked) return std::unexpected(walked.error());
  auto canonical = terminal_identity::canonical_limited(*parsed, kGraphLimit);
  if (!canonical) return failure("source_projection_invalid");
  Text out(canonical->data(), canonical->size());
  core::wipe(*canonical);
  return out;
}

bool removed_character(char32_t cp) { return single_removed(cp); }

std::expected<Text, std::string_view> redact(std::string_view text,
                                             std::span<const context::DrawnMask> masks,
                                             std::uint64_t& masked_spans,
                                             std::uint64_t& removed_control_characters) {
  if (masks.empty()) return redact(text, masked_spans, removed_control_characters);
  // The masks are followed through the passes, and what the rules leave of them is masked.
  std::vector<detail::Watch::Span> spans;
  spans.reserve(masks.size());
  for (const auto& m : masks)
    if (m.start < m.end && m.end <= text.size() && (spans.empty() || m.start >= spans.back().end))
      spans.push_back({m.start, m.end});
  detail::Watch watch(std::move(spans));
  auto result = redact_watched(text, masked_spans, removed_control_characters, &watch);
  if (!result || watch.left().empty()) return result;
  Text marked;
  marked.reserve(result->size());
  std::size_t copied = 0;
  for (const auto& span : watch.left()) {
    marked.append(std::string_view(*result).substr(copied, span.start - copied));
    marked.append("[REDACTED]");
    copied = span.end;
  }
  marked.append(std::string_view(*result).substr(copied));
  if (marked.size() > kTextLimit) return failure("source_memory_budget");
  masked_spans += watch.left().size();
  return marked;
}

std::expected<void, std::string_view> apply(ContextItem& item) {
  if (item.redaction) return failure("source_projection_invalid");
  auto plain = original_projection(item.text);
  if (!plain) return std::unexpected(plain.error());
  std::uint64_t masked = 0;
  std::uint64_t removed = 0;
  std::optional<Text> name;
  if (const auto* document = item.citation.as<DocumentCitation>()) {
    auto redacted = document_name(document->name, masked, removed);
    if (!redacted) return std::unexpected(redacted.error());
    name = std::move(*redacted);
  }
  std::expected<Text, std::string_view> result =
      item.citation.as<GraphCitation>() != nullptr
          ? graph_text(*plain, masked, removed)
          : redact(*plain, item.drawn_masks, masked, removed);
  if (!result) return std::unexpected(result.error());
  if (result->size() > kTextLimit) return failure("source_memory_budget");
  if (result->empty()) return failure("no_output");
  if (name) item.citation.as<DocumentCitation>()->name = std::move(*name);
  item.redaction = record(*result, masked, removed);
  item.text = std::move(*result);
  item.drawn_masks.clear();
  return {};
}

}  // namespace terminal::context_redaction
