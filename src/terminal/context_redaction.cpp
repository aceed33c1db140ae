#include "terminal/context_redaction.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/utf8_lossy.h"
#include "identity/terminal_identity.h"

namespace terminal::context_redaction {

namespace {

using Text = core::SecretString;
using CodePoints = std::vector<char32_t, core::ZeroingAllocator<char32_t>>;

// Unicode White_Space, spelled out as the body of a character class.
constexpr std::string_view kSpaceBody =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

bool compute_word(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL))
    return true;
  return (U_GET_GC_MASK(c) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

// The word characters of the whole code space, as the body of a character class; built from
// the same predicate that the hand-checked boundaries use, so both agree on every code point.
std::string word_class_body() {
  std::string body;
  auto put = [&](char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(cp));
    body += buf;
  };
  char32_t cp = 0;
  while (cp <= 0x10FFFF) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !compute_word(cp)) {
      ++cp;
      continue;
    }
    const char32_t first = cp;
    while (cp + 1 <= 0x10FFFF && !(cp + 1 >= 0xD800 && cp + 1 <= 0xDFFF) && compute_word(cp + 1))
      ++cp;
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

bool word_character(char32_t cp) {
  if (cp < 256) return word_table().latin[cp];
  return compute_word(cp);
}

struct Rules {
  std::unique_ptr<RE2> private_key;
  std::unique_ptr<RE2> bearer;
  std::unique_ptr<RE2> assignment;
  std::unique_ptr<RE2> url_credentials;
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
    const std::string space(kSpaceBody);
    const std::string word = word_class_body();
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
    g_rules = built;
  });
  return *g_rules;
}

namespace {

// ---- Hand-checked word boundaries -------------------------------------------------------

bool word_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && core::utf8::is_continuation(static_cast<std::uint8_t>(text[start]))) --start;
  std::size_t i = start;
  return word_character(core::utf8::next_lossy(text, i));
}

bool word_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;
  const auto c = static_cast<std::uint8_t>(text[pos]);
  if (c < 0x80) return word_table().latin[c];
  std::size_t i = pos;
  return word_character(core::utf8::next_lossy(text, i));
}

bool boundary(std::string_view text, std::size_t pos) {
  return word_before(text, pos) != word_at(text, pos);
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
    k = {from, end};
    return end - from;
  }

  // The longest tail of at least `min` characters of class `c` starting at `from` that ends on
  // a word boundary, as greedy repetition followed by \b settles it; 0 when none does.
  // Candidates that share a tail ask the same question; the last answer is kept.
  std::size_t tail_to_boundary(std::size_t from, Class c, std::size_t min) {
    if (memo_.from == from && memo_.c == c && memo_.min == min) return memo_.answer;
    const std::size_t n = run(from, c);
    std::size_t answer = 0;
    for (std::size_t k = n; k >= min && k > 0; --k)
      if (boundary(text_, from + k)) {
        answer = k;
        break;
      }
    memo_ = {from, c, min, answer};
    return answer;
  }

  bool starts(std::size_t pos, std::string_view prefix) const {
    return text_.substr(pos, prefix.size()) == prefix;
  }

 private:
  struct Cache {
    std::size_t start = SIZE_MAX;
    std::size_t end = 0;
  };
  struct Memo {
    std::size_t from = SIZE_MAX;
    Class c = kClasses;
    std::size_t min = 0;
    std::size_t answer = 0;
  };
  std::string_view text_;
  Cache cache_[kClasses];
  Memo memo_;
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
      if (s.run(p + 4, Scanner::kUpperDigit) >= 16 && boundary(text, p + 20)) return 20;
    }
    if (s.starts(p, "AIza")) {
      if (s.run(p + 4, Scanner::kBase64url) >= 35 && boundary(text, p + 39)) return 39;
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

// The next match of a hand-scanned rule at or after `from`.
bool find_scanned(Scanner& s, std::size_t from, std::size_t (*at)(Scanner&, std::size_t),
                  std::string_view firsts, Match& m) {
  const std::string_view text = s.text();
  for (std::size_t p = from; p < text.size(); ++p) {
    if (firsts.find(text[p]) == std::string_view::npos) continue;
    if (word_before(text, p)) continue;
    if (const std::size_t len = at(s, p)) {
      m = {p, p + len, p};
      return true;
    }
  }
  return false;
}

bool find_re2(const RE2& re, std::string_view text, std::size_t from, bool check_start, Match& m) {
  re2::StringPiece groups[2];
  std::size_t pos = from;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups, 2))
      return false;
    const auto start = static_cast<std::size_t>(groups[0].data() - text.data());
    if (check_start && word_before(text, start)) {
      // No word boundary there: the rule may still match further on.
      pos = start + 1;
      while (pos < text.size() && core::utf8::is_continuation(static_cast<std::uint8_t>(text[pos])))
        ++pos;
      continue;
    }
    m.start = start;
    m.end = start + groups[0].size();
    m.group_end = groups[1].data() == nullptr
                      ? start
                      : static_cast<std::size_t>(groups[1].data() - text.data()) + groups[1].size();
    return true;
  }
  return false;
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
      return find_re2(*r.bearer, text, from, true, m);
    case Rule::assignment:
      return find_re2(*r.assignment, text, from, false, m);
    case Rule::url_credentials:
      return find_re2(*r.url_credentials, text, from, false, m);
    case Rule::private_key:
      return false;
  }
  return false;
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

Text control_filter(std::string_view text, std::uint64_t& removed) {
  CodePoints cp;
  cp.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) cp.push_back(core::utf8::next_lossy(text, i));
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
      i = end;
    } else {
      core::utf8::append_to(out, c);
      ++i;
    }
  }
  return out;
}

// ---- Private-key blocks ------------------------------------------------------------------

void private_keys(Text& text, std::uint64_t& masked) {
  const RE2& re = *rules().private_key;
  const std::string_view view(text);
  re2::StringPiece g[3];
  struct Span {
    std::size_t start, end;
  };
  std::vector<Span> spans;
  bool pending = false;
  std::size_t pending_start = 0;
  std::string_view pending_label;
  std::size_t pos = 0;
  while (pos < view.size() &&
         re.Match(re2::StringPiece(view.data(), view.size()), pos, view.size(), RE2::UNANCHORED, g, 3)) {
    const auto start = static_cast<std::size_t>(g[0].data() - view.data());
    const std::size_t end = start + g[0].size();
    if (g[1].data() != nullptr) {
      if (!pending) {
        pending = true;
        pending_start = start;
        pending_label = std::string_view(g[1].data(), g[1].size());
      }
    } else if (pending && std::string_view(g[2].data(), g[2].size()) == pending_label) {
      spans.push_back({pending_start, end});
      pending = false;
    }
    pos = end;
  }
  if (pending) spans.push_back({pending_start, view.size()});
  if (spans.empty()) return;
  Text out;
  out.reserve(view.size());
  std::size_t copied = 0;
  for (const auto& s : spans) {
    out.append(view.substr(copied, s.start - copied));
    out.append("[REDACTED PRIVATE KEY]");
    copied = s.end;
  }
  out.append(view.substr(copied));
  masked += spans.size();
  text = std::move(out);  // the old buffer is wiped as it is released
}

std::unexpected<std::string_view> failure(std::string_view code) { return std::unexpected(code); }

}  // namespace

void replace(Text& text, Rule rule, std::string_view replacement, std::uint64_t& masked_spans) {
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
    out.append(view.substr(copied, m.start - copied));
    if (group_at == std::string_view::npos) {
      out.append(replacement);
    } else {
      out.append(replacement.substr(0, group_at));
      out.append(view.substr(m.start, m.group_end - m.start));
      out.append(replacement.substr(group_at + 4));
    }
    copied = m.end;
    ++count;
  } while (copied < view.size() && find(rule, scanner, copied, m));
  out.append(view.substr(copied));
  masked_spans += count;
  text = std::move(out);
}

std::expected<Text, std::string_view> redact(std::string_view text, std::uint64_t& masked_spans,
                                             std::uint64_t& removed_control_characters) {
  if (text.size() > kTextLimit) return failure("source_memory_budget");
  Text out = control_filter(text, removed_control_characters);
  private_keys(out, masked_spans);
  replace(out, Rule::vendor_token, "[REDACTED TOKEN]", masked_spans);
  replace(out, Rule::jwt, "[REDACTED JWT]", masked_spans);
  replace(out, Rule::bearer, "${1}[REDACTED]", masked_spans);
  replace(out, Rule::assignment, "${1}[REDACTED]", masked_spans);
  replace(out, Rule::url_credentials, "${1}[REDACTED CREDENTIALS]@", masked_spans);
  if (out.size() > kTextLimit) return failure("source_memory_budget");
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
      item.citation.as<GraphCitation>() != nullptr ? graph_text(*plain, masked, removed)
                                                   : redact(*plain, masked, removed);
  if (!result) return std::unexpected(result.error());
  if (result->size() > kTextLimit) return failure("source_memory_budget");
  if (result->empty()) return failure("no_output");
  if (name) item.citation.as<DocumentCitation>()->name = std::move(*name);
  item.redaction = record(*result, masked, removed);
  item.text = std::move(*result);
  return {};
}

}  // namespace terminal::context_redaction
