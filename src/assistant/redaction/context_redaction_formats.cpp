// The published token formats: the table of context_credential_formats.h compiled into one
// pattern, a vendor token of the first six rules cut by one line break, and a vendor token cut
// short. All three decide by form alone: a token of a known prefix, alphabet and length standing
// at word boundaries is masked whole (or its body, where the row keeps its prefix), wherever it
// stands; no name or context is asked for (a token cut short also by its body's randomness,
// below). They run first among the rules after the first six, so that a token is masked whole
// before a rule that knows only its context sees it. A token inside the key of a Redis command
// is a name in the store and stays.
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_credential_formats.h"
#include "assistant/redaction/context_redaction_rules.h"
#include "core/result.h"
#include "core/utf8.h"

namespace terminal::context_redaction::detail {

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
// word boundary (the character after the token is consumed; the search resumes before it). A
// mark right after a token stays after its marker.
void build_known_tokens(AddedRules& r, const RE2::Options& options, const std::string& nw,
                        const std::string& token_end) {
  Builder b(options);
  for (const auto& f : kCredentialFormats) {
    b.add(row_pattern(f), Kind::token, 1);
    r.kept_prefix.push_back(f.prefix_kept ? f.prefix.size() : 0);
  }
  r.known_token = b.build("(?:^|" + nw + ")", token_end, true);
}

}  // namespace

void build_format_rules(AddedRules& r, const RE2::Options& options, const Fragments& f) {
  const std::string& word = f.word;
  const std::string& h = f.h;
  const std::string& ns = f.ns;
  build_known_tokens(r, options, f.nw, f.token_end);
  // The key of a Redis command: a name in the store, not a token, whatever it looks like.
  r.redis_key = std::make_unique<RE2>(
      "(?:^|[^" + word + "-])(?:redis-cli(?:" + h + "[^\\n;|&]*?)?|(?:redis|[" + word +
          ".-]+:[0-9]+(?:\\[[0-9]+\\])?)>)" + h +
          "*(?i:get|set|setex|setnx|getset|getdel|del|unlink|exists|ttl|pttl|expire|pexpire|persist"
          "|type|dump|incr|incrby|decr|decrby|append|strlen|hget|hset|hgetall|hdel|hkeys|lpush|"
          "rpush"
          "|lrange|llen|sadd|smembers|scard|zadd|zrange|zscore|rename|object)" +
          h + "+(" + ns + "+)",
      options);
  QS_CHECK(r.redis_key->ok(), "redaction pattern");
}

// A token of the table found by its bounds alone: the match is the token with the non-word
// character before and after it that the pattern consumed to see a boundary. Every token starts
// with a word character, so a non-word character at the start is the one before it; the last
// character of a match that ends before the text does (no word character, or a mark) is the one
// after it. Only a match ending with the text on an ASCII non-word character leaves open whether
// the token ends with it: then the groups are asked for. The row matters only where it keeps its
// prefix, and those rows start with their own prefixes.
bool token_bounds(const AddedRules& r, const Pattern& p, std::string_view text,
                  std::size_t match_start, std::size_t match_end,
                  std::vector<re2::StringPiece>& sub) {
  if (&p != &r.known_token || match_end == match_start) return false;
  std::size_t start = match_start;
  if (!word_at(text, start)) {
    start += std::max<std::size_t>(1, core::utf8::sequence_length(text, start));
  }
  std::size_t end = match_end;
  // Tokens are ASCII: a match ending with the text on any other character ends on a mark after
  // the token.
  if (end < text.size() || outside_ascii_byte(text[end - 1])) {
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
      if (!p.alone[k]->get().Match(re2::StringPiece(text.data(), text.size()), match_start,
                                   match_end, RE2::ANCHOR_BOTH, nullptr, 0))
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

// Drops the spans of found[from, end) that lie inside the key of a Redis command, which a token
// of the table inside one is not. The keys are looked for only when a token was found.
void drop_redis_keys(const AddedRules& r, std::string_view text, std::vector<Span>& found,
                     std::size_t from) {
  std::vector<Span> redis_keys;
  const re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece key[2];
  for (std::size_t at = 0;
       at < text.size() && r.redis_key->Match(whole, at, text.size(), RE2::UNANCHORED, key, 2);) {
    const auto s = static_cast<std::size_t>(key[1].data() - text.data());
    redis_keys.push_back({s, s + key[1].size()});
    count_read(static_cast<std::size_t>(key[0].data() - text.data()) + key[0].size() - at);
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

// The rule added first that is not a pattern: a vendor token of the first six cut by one line
// break. For each line break, the starts on its line (after the last match) from which only
// token characters lead to it, at a word boundary, are tried in order; the first from which a
// vendor token form matches the text with that line break taken out, and takes at least one
// character of the next line, is the match. The joined text is built for matching only, from the
// two runs of token characters and the code point after them.
namespace {

bool token_character(char c) { return ascii_alnum(c) || c == '_' || c == '-'; }

}  // namespace

bool find_wrapped(std::string_view text, std::size_t from, Span& m) {
  const auto vendor_first = [](char c) { return c == 'A' || c == 'g' || c == 'x' || c == 's'; };
  Text joined;
  for (std::size_t i = text.find('\n', from); i != std::string_view::npos;
       i = text.find('\n', i + 1)) {
    if (i + 1 >= text.size() || !token_character(text[i + 1])) continue;
    std::size_t start = i;
    while (start > from && token_character(text[start - 1])) --start;
    count_read(i - start);
    std::optional<VendorScan> scan;  // one scan of the joined text for all starts on the line
    for (std::size_t p = start; p < i; ++p) {
      if (!vendor_first(text[p]) || word_before(text, p)) continue;
      if (!scan) {
        std::size_t end = i + 1;
        while (end < text.size() && token_character(text[end])) ++end;
        count_read(end - i);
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
  count_read(text.size() - from);
  return false;
}

// The rule after it: a vendor token cut short. A redraw a column off splits a token with a blank
// cell, and tools print the start of one and an ellipsis; the start is no token of its format, so
// the rules above leave it, yet a known prefix and 12 or more characters of its body say more
// than enough. A prefix of the table (or of the first six's vendors) at a word boundary, then 12
// or more characters of its body's alphabet, fewer than the format asks, then no word character,
// is masked whole when the body looks random: with letters of both cases and digits, changing
// between them often, where the alphabet has both cases; otherwise with two letters, two digits
// and three changes between letters and digits. Left out are the prefixes that begin ordinary
// words or names too often to be read alone (a short one with no separator, or one of three
// characters or fewer, "key-" and "v1.0-"), and the bodies of letters only (Hugging Face's),
// which no such test tells from an identifier.
namespace {

struct CutFormat {
  std::string_view prefix;
  std::array<bool, 128> alphabet{};
  unsigned shortest = 0;
  bool mixed_case = false;
};

std::array<bool, 128> alphabet_of(std::string_view cls) {
  std::array<bool, 128> in{};
  for (std::size_t i = 0; i < cls.size(); ++i) {
    if (i + 2 < cls.size() && cls[i + 1] == '-') {
      for (int c = cls[i]; c <= cls[i + 2]; ++c) in[static_cast<std::size_t>(c)] = true;
      i += 2;
    } else {
      in[static_cast<std::size_t>(cls[i])] = true;
    }
  }
  return in;
}

constexpr std::array<std::string_view, 15> kAmbiguousPrefixes = {
    "oy2", "pat", "dapi", "ATBB", "EZAK", "EZTK", "EAAA", "AAAA",
    "hf_", "r8_", "ck_",  "cs_",  "SG.",  "key-", "v1.0-"};

const std::vector<CutFormat>& cut_formats() {
  static const std::vector<CutFormat> formats = [] {
    std::vector<CutFormat> out;
    const auto add = [&](std::string_view prefix, std::string_view cls, unsigned shortest) {
      CutFormat f{prefix, alphabet_of(cls), shortest, false};
      f.mixed_case = f.alphabet['a'] && f.alphabet['A'];
      // A body with no digit is never taken for random here.
      if (!f.alphabet['0'] || shortest <= 12 || one_of(prefix, kAmbiguousPrefixes)) return;
      out.push_back(f);
    };
    for (const std::string_view p : {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"})
      add(p, "A-Za-z0-9_", 20);
    add("AKIA", "A-Z0-9", 16);
    add("ASIA", "A-Z0-9", 16);
    add("AIza", "A-Za-z0-9_-", 35);
    add("sk-", "A-Za-z0-9_-", 20);
    for (const auto& f : kCredentialFormats)
      if (!f.prefix.empty() && !f.prefix_kept) add(f.prefix, f.alphabet, f.shortest);
    return out;
  }();
  return formats;
}

// Whether most of the letters of `body` stand in capitalised words ("MyGithubToken2024"): a
// capital followed by two lower-case letters or more.
bool camel_case_words(std::string_view body) {
  std::size_t letters = 0, in_words = 0;
  for (std::size_t i = 0; i < body.size();) {
    if (!ascii_lower(body[i]) && !ascii_upper(body[i])) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < body.size() && ascii_lower(body[j])) ++j;
    letters += j - i;
    if (ascii_upper(body[i]) && j - i >= 3) in_words += j - i;
    i = j;
  }
  return in_words * 10 >= letters * 6;
}

bool random_body(std::string_view body, bool mixed_case) {
  // After a vendor's prefix, 3 changes in 10 pairs do, but for names in camel case: one random
  // body of 16 in a hundred has fewer than 4.
  if (mixed_case)
    return classes_of(body).all() &&
           (changes_often(body) || (changes_often(body, 3) && !camel_case_words(body)));
  int letters = 0, digits = 0, changes = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const bool digit = ascii_digit(body[i]);
    const bool letter = ascii_lower(body[i]) || ascii_upper(body[i]);
    letters += letter;
    digits += digit;
    if (i > 0 && (digit || letter) && ascii_alnum(body[i - 1]))
      changes += digit != ascii_digit(body[i - 1]);
  }
  return letters >= 2 && digits >= 2 && changes >= 3;
}

// The formats by the first character of their prefix.
const std::array<std::vector<const CutFormat*>, 128>& cut_formats_by_first() {
  static const auto by_first = [] {
    std::array<std::vector<const CutFormat*>, 128> out;
    for (const CutFormat& f : cut_formats())
      out[static_cast<std::size_t>(f.prefix[0])].push_back(&f);
    return out;
  }();
  return by_first;
}

// A token split by one blank cell (a redraw a column off draws the rest of a line a column
// further on): the start of a body, at least kSplitPart characters and fewer than the format
// asks, a space, then the rest of its alphabet, which together make a body of the format that
// looks random. Masked whole, the space too.
bool split_by_a_blank(std::string_view text, const CutFormat& f, std::size_t body, std::size_t end,
                      Span& m) {
  constexpr std::size_t kSplitPart = 4;
  const std::size_t n = end - body;
  if (n < kSplitPart || n >= f.shortest || end + 1 >= text.size() || text[end] != ' ') return false;
  std::size_t rest = end + 1;
  while (rest < text.size() && rest - end <= f.shortest &&
         static_cast<unsigned char>(text[rest]) < 0x80 &&
         f.alphabet[static_cast<std::size_t>(text[rest])])
    ++rest;
  count_read(rest - end);
  const std::size_t r = rest - end - 1;
  if (r < kSplitPart || n + r < f.shortest || word_after_token(text, rest)) return false;
  std::string joined(text.substr(body, n));
  joined.append(text.substr(end + 1, r));
  if (!random_body(joined, f.mixed_case)) return false;
  m = {body - f.prefix.size(), rest};
  return true;
}

}  // namespace

bool find_cut_short(std::string_view text, std::size_t from, Span& m) {
  constexpr std::size_t kShortestBody = 12;
  const auto& formats = cut_formats();
  const auto& by_first = cut_formats_by_first();
  // Per format, where the run of its alphabet that a body last started in ends. The bodies of one
  // format start further on each time, and a body inside that run ends where it does: a run of
  // prefixes ("AIzaX-AIzaX-…") is read once per format, not once per prefix in it.
  thread_local std::vector<std::size_t> run_end;
  run_end.assign(formats.size(), 0);
  for (std::size_t p = from; p < text.size(); ++p) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (c >= 0x80 || by_first[c].empty() || word_before(text, p)) continue;
    for (const CutFormat* fp : by_first[c]) {
      const CutFormat& f = *fp;
      if (!text.substr(p).starts_with(f.prefix)) continue;
      const std::size_t body = p + f.prefix.size();
      std::size_t& end = run_end[static_cast<std::size_t>(fp - formats.data())];
      if (end < body) {
        end = body;
        while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80 &&
               f.alphabet[static_cast<std::size_t>(text[end])])
          ++end;
        count_read(end - body);
      }
      const std::size_t n = end - body;
      if (split_by_a_blank(text, f, body, end, m)) return true;
      if (n < kShortestBody || n >= f.shortest || word_after_token(text, end)) continue;
      if (!random_body(text.substr(body, n), f.mixed_case)) continue;
      count_read(p - from + n);
      m = {p, end};
      return true;
    }
  }
  count_read(text.size() - from);
  return false;
}

}  // namespace terminal::context_redaction::detail
