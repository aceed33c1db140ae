// What the redaction's two halves share: the Unicode classes its patterns spell out, the word
// test of the hand-checked boundaries, and the rules after the first six, whose passes run in the
// order context_redaction_passes.cpp shows (each kind of rule in its own file, listed in
// context_redaction_rules.h). Used only by the redaction.
#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/redaction/context_redaction.h"
#include "core/secret.h"

namespace terminal::context_redaction::detail {

// The characters the passes have read on this thread: each search counts the stretch of text it
// covers (from where it starts to the end of its match, or to the end of what it may search),
// each walk of the text by hand the characters it steps over. Work a test can compare at two
// sizes of a text, where a clock would race the machine; a few additions per search.
inline thread_local std::uint64_t characters_read = 0;
inline void count_read(std::size_t n) { characters_read += n; }

// The bodies of character classes: Unicode White_Space, the same within a line (no line break),
// the Unicode word characters of `word_character`, and of those the combining marks and the
// connectors other than "_" (none in the ASCII twin's).
struct Classes {
  std::string space;
  std::string line_space;
  std::string word;
  bool ascii = false;  // the classes of the ASCII twin, which reads only ASCII text
  std::string mark = {};
};

// Whether the code point before / at `pos` is a word character (false at the ends).
bool word_before(std::string_view text, std::size_t pos);
bool word_at(std::string_view text, std::size_t pos);
// The same for the code point right after a token's body: a combining mark (an accent, a
// variation selector, a keycap) or a connector other than "_" there sits on the token's last
// character, which a person reads whole, so it does not make the token part of a longer word.
// Before a token a mark still joins it to the word it sits in.
bool word_after_token(std::string_view text, std::size_t pos);

// The vendor token forms of the first six rules over one text: the length of the form that
// starts at `pos` (a word boundary before it is the caller's to check), or 0. One scan serves
// every start asked of it, so asking at many starts costs one walk of the text.
class VendorScan {
 public:
  explicit VendorScan(std::string_view text);
  ~VendorScan();
  VendorScan(const VendorScan&) = delete;
  VendorScan& operator=(const VendorScan&) = delete;
  std::size_t length(std::size_t pos);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Spans of a text to be masked once it is redacted (what another reading of the text masks,
// context_drawn_lines.h), followed through the passes that rewrite the text: what a pass
// replaces of a span was matched, and counted, by that pass's rule; the rest moves with the text
// around it. What is left at the end is for the caller to mask. Each pass costs the spans and
// replacements it walks.
class Watch {
 public:
  struct Span {
    std::size_t start, end;
  };
  // `spans` in order and apart.
  explicit Watch(std::vector<Span> spans) : spans_(std::move(spans)) {}
  // One span of the text a pass read, [start, end), replaced by `length` bytes; a pass gives its
  // spans in order and then calls rewritten().
  void replaced(std::size_t start, std::size_t end, std::size_t length);
  void rewritten();
  // The parts of the spans no pass replaced, where the text has them now: in order, apart.
  [[nodiscard]] const std::vector<Span>& left() const { return spans_; }

 private:
  void keep_before(std::size_t at);
  void keep(std::size_t start, std::size_t end);
  std::vector<Span> spans_;   // in order, apart
  std::vector<Span> moved_;   // the pass's spans, where the rewritten text has them
  std::size_t next_ = 0;      // the first span the pass has not reached
  std::ptrdiff_t shift_ = 0;  // how far the pass has moved the text so far
};

struct AddedRules;
// The compiled rules added after the first six; built once, with the rule set of the process,
// and kept for the life of the process like it.
const AddedRules* build_added_rules(const RE2::Options& options, const Classes& classes);

// One pass of an added rule over `text` (see context_redaction::mask).
void mask_added(const AddedRules& rules, core::SecretString& text, Rule rule,
                std::string_view marker, std::uint64_t& masked_spans, Watch* watch = nullptr);

// The texts the added rules' alternatives look for before they search (Needle): a test gives
// each of them, repeated, to every rule.
std::vector<std::string_view> added_needles(const AddedRules& rules);
// The same for the process's rule set.
std::vector<std::string_view> needles_for_testing();

// Every pass of the rules after the first six over `text`, in their order.
void mask_after_first_six(const AddedRules& rules, core::SecretString& text,
                          std::uint64_t& masked_spans, Watch* watch = nullptr);

}  // namespace terminal::context_redaction::detail
