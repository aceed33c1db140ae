// The order in which the rules after the first six run, and the one pass that runs each. Each
// pass masks only the secrets it finds, so a later pass sees the markers of the earlier ones, and
// a rule that finds a secret inside a marker leaves it alone. The kinds run in this order:
//
//  1. the published token formats, by form alone (context_redaction_formats.cpp): first, so that
//     a token is masked whole wherever it stands before a rule that knows only its context sees
//     part of it;
//  2. the rules that know a secret by its context (context_redaction_context_rules.cpp), which
//     ask names and values (context_redaction_names.cpp);
//  3. the general layer, for what no rule above knows (context_redaction_general.cpp), whose
//     names are read with lookalikes folded (context_redaction_lookalikes.cpp), and last the bare
//     tokens of high randomness (context_redaction_random_tokens.cpp).
#include <algorithm>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction_detail.h"
#include "assistant/redaction/context_redaction_rules.h"

namespace terminal::context_redaction::detail {

void mask_after_first_six(const AddedRules& rules, Text& out, std::uint64_t& masked_spans,
                          Watch* watch) {
  const auto pass = [&](Rule rule, std::string_view marker) {
    mask_added(rules, out, rule, marker, masked_spans, watch);
  };
  // 1. The published formats.
  pass(Rule::known_token, "[REDACTED TOKEN]");
  pass(Rule::wrapped_token, "[REDACTED TOKEN]");
  pass(Rule::cut_token, "[REDACTED TOKEN]");
  // 2. The context rules.
  pass(Rule::url_password_rest, "[REDACTED CREDENTIALS]@");
  pass(Rule::key_body, "[REDACTED PRIVATE KEY]");
  pass(Rule::password_hash, "[REDACTED]");
  pass(Rule::authorization_credentials, "[REDACTED]");
  pass(Rule::database_login, "[REDACTED]");
  pass(Rule::credential_file, "[REDACTED]");
  pass(Rule::cookie, "[REDACTED]");
  pass(Rule::printed_secret, "[REDACTED]");
  pass(Rule::secret_field, "[REDACTED]");
  pass(Rule::config_secret, "[REDACTED]");
  pass(Rule::secret_name, "[REDACTED]");
  pass(Rule::after_marker, "[REDACTED]");
  // A command line may hold several of these: each is its own pass, so that a later one sees
  // the markers of an earlier one rather than a match that swallowed them. The tools' own flags
  // go before the generic options, which pass over a mysql command's arguments: a client that
  // masked a word of one is seen the same way when its redacted text is redacted again.
  pass(Rule::client_password, "[REDACTED]");
  pass(Rule::curl_password, "[REDACTED]");
  pass(Rule::password_option, "[REDACTED]");
  // Last, "-p" in a command no rule above names (a client's name a redraw garbled).
  pass(Rule::p_option, "[REDACTED]");
  // 3. The general layer: tools' command lines, secrets known by their context, names from a
  // broad list, the rest of values cut short, and bare tokens of high randomness.
  pass(Rule::tool_secret, "[REDACTED]");
  pass(Rule::context_secret, "[REDACTED]");
  pass(Rule::general_name, "[REDACTED]");
  pass(Rule::triple_quoted, "[REDACTED]");
  pass(Rule::whole_value, "[REDACTED]");
  pass(Rule::random_token, "[REDACTED]");
}

namespace {

// The rules spelled with one set of classes, in the order of their passes.
AddedRules* build_rules(const RE2::Options& options, const Classes& c) {
  auto* r = new AddedRules;
  const Fragments f = fragments(c);
  build_format_rules(*r, options, f);
  build_context_rules(*r, options, c, f);
  build_general_rules(*r, options, c, f);
  return r;
}

// Adds to `found` (in order, apart) those of `more` (in order) that overlap none of it, keeping
// the order. Both are walked once: a text dense with tokens of both kinds stays linear.
void add_apart(std::vector<Span>& found, const std::vector<Span>& more) {
  const std::size_t before = found.size();
  std::size_t j = 0;
  for (const Span& m : more) {
    while (j < before && found[j].end <= m.start) ++j;
    if (j < before && found[j].start < m.end) continue;
    found.push_back(m);
  }
  std::inplace_merge(found.begin(), found.begin() + before, found.end(),
                     [](const Span& a, const Span& b) { return a.start < b.start; });
}

// The vendor forms of the first rules, each at a word boundary, left to right.
void find_vendor(std::string_view text, std::vector<Span>& found) {
  count_read(text.size());
  VendorScan scan(text);
  for (std::size_t p = 0; p < text.size(); ++p) {
    const std::size_t length = scan.length(p);
    if (length == 0 || word_before(text, p)) continue;
    found.push_back({p, p + length});
    p += length - 1;
  }
}

// A placeholder in a token's form ("ｇｈｐ＿ｘｘｘｘ…", "ＡＫＩＡＸＸＸＸ…"): its last 16
// characters are one character.
bool placeholder(std::string_view token) {
  if (token.size() < 16) return false;
  const std::string_view last = token.substr(token.size() - 16);
  return std::all_of(last.begin(), last.end(), [&](char c) { return c == last.front(); });
}

// A token written in full-width forms ("ｇｈｐ＿…", "ＡＫＩＡ…") reads as the token: `find` runs
// again over the text with those forms folded to ASCII, and what it finds there that holds one
// of them, is no placeholder and overlaps nothing found in the text itself is added. A token all
// in ASCII is the text's own pass's to find.
template <class Find>
void add_fullwidth(std::string_view text, std::vector<Span>& found, Find find) {
  count_read(text.size());
  if (!may_hold_fullwidth(text)) return;
  count_read(text.size());
  const Folded f = fold_fullwidth(text);
  if (!f.changed) return;
  const std::string_view folded(f.text);
  std::vector<Span> in_folded;
  find(folded, in_folded);
  std::vector<Span> more;
  for (const Span& s : in_folded) {
    const Span o{f.origin[s.start], f.origin[s.end]};
    if (o.end - o.start == s.end - s.start || placeholder(folded.substr(s.start, s.end - s.start)))
      continue;
    more.push_back(o);
  }
  add_apart(found, more);
}

// The secrets one rule finds in `text`, left to right: most rules are a pattern; the others
// are found by hand, and two have a step before or after their pattern.

void find_all(const AddedRules& r, Rule rule, std::string_view text, std::vector<Span>& found) {
  switch (rule) {
    case Rule::wrapped_token: {
      Span m{};
      for (std::size_t from = 0; from < text.size() && find_wrapped(text, from, m); from = m.end)
        found.push_back(m);
      return;
    }
    case Rule::cut_token: {
      Span m{};
      for (std::size_t from = 0; from < text.size() && find_cut_short(text, from, m); from = m.end)
        found.push_back(m);
      return;
    }
    case Rule::p_option: {
      Span m{};
      for (std::size_t from = 0; from < text.size() && find_p_option(text, from, m); from = m.end)
        found.push_back(m);
      return;
    }
    case Rule::triple_quoted:
      find_triple(r, text, found);
      return;
    case Rule::random_token:
      find_random(text, found);
      add_fullwidth(text, found, [](std::string_view folded, std::vector<Span>& in_folded) {
        find_random(folded, in_folded);
      });
      if (!found.empty()) take_word_rest(*r.word_rest, text, found);
      return;
    case Rule::known_token: {
      const std::size_t before = found.size();
      find_matches(r, rule, text, found);
      if (found.size() > before) drop_redis_keys(r, text, found, before);
      // In full-width forms the first rules' vendor forms are read here too: those rules read
      // only ASCII.
      add_fullwidth(text, found, [&r](std::string_view folded, std::vector<Span>& in_folded) {
        find_vendor(folded, in_folded);
        std::vector<Span> table;
        find_matches(r, Rule::known_token, folded, table);
        if (!table.empty()) drop_redis_keys(r, folded, table, 0);
        add_apart(in_folded, table);
      });
      return;
    }
    case Rule::general_name: {
      // Names are read with their lookalikes folded; what is found maps back to the text.
      count_read(text.size());
      if (!may_fold(text)) break;
      count_read(text.size());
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

std::vector<std::string_view> added_needles(const AddedRules& rules) {
  std::vector<std::string_view> out;
  for (int k = static_cast<int>(Rule::known_token); k <= static_cast<int>(Rule::random_token); ++k)
    if (const Pattern* p = pattern_of(rules, static_cast<Rule>(k)))
      for (const Alternative& a : p->alternatives)
        if (!a.needle.empty()) out.push_back(a.needle);
  return out;
}

const AddedRules* build_added_rules(const RE2::Options& options, const Classes& c) {
  AddedRules* r = build_rules(options, c);
  r->ascii = build_rules(options, Classes{"\\x09-\\x0D\\x20", "\\x09\\x20", "0-9A-Z_a-z", true});
  return r;
}

void mask_added(const AddedRules& rules, Text& text, Rule rule, std::string_view marker,
                std::uint64_t& masked_spans, Watch* watch) {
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
    if (watch) watch->replaced(f.start, f.end, marker.size());
  }
  out.append(view.substr(copied));
  if (watch) watch->rewritten();
  masked_spans += found.size();
  text = std::move(out);  // the old buffer is wiped as it is released
}

void Watch::keep(std::size_t start, std::size_t end) {
  const auto moved = [&](std::size_t k) {
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(k) + shift_);
  };
  // Parts that what lay between them no longer keeps apart are one.
  if (!moved_.empty() && moved_.back().end == moved(start))
    moved_.back().end = moved(end);
  else
    moved_.push_back({moved(start), moved(end)});
}

void Watch::keep_before(std::size_t at) {
  for (; next_ < spans_.size() && spans_[next_].end <= at; ++next_)
    keep(spans_[next_].start, spans_[next_].end);
}

void Watch::replaced(std::size_t start, std::size_t end, std::size_t length) {
  keep_before(start);
  // A span the replaced text overlaps (or, for an empty one, holds the place of) keeps what lies
  // outside it: the part before moves on now, the part after waits for the pass's next span.
  while (next_ < spans_.size() && spans_[next_].start < end) {
    Span& s = spans_[next_];
    if (s.start < start) keep(s.start, start);
    if (s.end > end) {
      s.start = end;
      break;
    }
    ++next_;
  }
  shift_ += static_cast<std::ptrdiff_t>(length) - static_cast<std::ptrdiff_t>(end - start);
}

void Watch::rewritten() {
  keep_before(static_cast<std::size_t>(-1));
  std::swap(spans_, moved_);
  moved_.clear();
  next_ = 0;
  shift_ = 0;
}

}  // namespace terminal::context_redaction::detail
