#include "terminal/screen.h"

#include <vterm.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/result.h"
#include "core/utf8.h"
#include "terminal/reflow.h"

namespace terminal {
namespace {

// Query answers nobody collects are capped so a chatty program cannot grow them without bound.
constexpr std::size_t kMaxReplies = 64 * 1024;
// Largest piece handed to libvterm in one call.
constexpr std::size_t kFeedPiece = 64 * 1024;

// libvterm's marker for the right half of a wide character.
constexpr std::uint32_t kWideRight = reflow::kRightHalf;

// Rows kept above the primary screen, as many as the page's terminal keeps.
constexpr std::size_t kScrollback = 1000;

// Byte-parallel tests on eight bytes loaded as one little-endian word: each yields 0x80 in
// exactly the bytes that pass (no sum carries into the next byte), so the first such byte is
// countr_zero / 8.
static_assert(std::endian::native == std::endian::little);
constexpr std::uint64_t every_byte(std::uint8_t b) { return 0x0101010101010101u * b; }
constexpr std::uint64_t kHighBits = every_byte(0x80);

std::uint64_t load_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Bytes that are not zero.
constexpr std::uint64_t nonzero_bytes(std::uint64_t w) {
  return (((w & every_byte(0x7F)) + every_byte(0x7F)) | w) & kHighBits;
}

// Bytes that are not printable ASCII: below 0x20, or from 0x7F up.
constexpr std::uint64_t unprintable_bytes(std::uint64_t w) {
  const std::uint64_t low = w & every_byte(0x7F);
  return (~(low + every_byte(0x60)) | (low + every_byte(0x01)) | w) & kHighBits;
}

// Bytes that are not control sequence parameter bytes (0x30..0x3F).
constexpr std::uint64_t non_parameter_bytes(std::uint64_t w) {
  return nonzero_bytes((w ^ every_byte(0x30)) & every_byte(0xF0));
}

// Bytes that are parameter separators (';' or ':').
constexpr std::uint64_t separator_bytes(std::uint64_t w) {
  return ~nonzero_bytes((w ^ every_byte(0x3A)) & every_byte(0xFE)) & kHighBits;
}

// How many bytes a mask of the tests above marks.
constexpr int marked(std::uint64_t mask) {
  return static_cast<int>(((mask >> 7) * every_byte(1)) >> 56);
}

void append_number(std::string& out, int n) {
  char buf[16];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

// Widths as the page's terminal counts them (xterm.js with its Unicode 11 provider) where
// libvterm 0.1.4's own table, which cannot be changed, counts otherwise: characters the page
// draws two columns wide and libvterm one (emoji and scripts of Unicode 10 and 11), and the
// other way round (code points Unicode 11 leaves unassigned inside East Asian blocks, the Yijing
// hexagrams, ...). Such a character reaches libvterm as a stand-in of the page's width, a code
// point no character uses, and is read back as itself. A code point of a stand-in range that a
// program writes itself shows as another unused code point of the same width.
struct CodeRange {
  char32_t first, last;
};
constexpr CodeRange kWideInPage[] = {
    {0x16FE1, 0x16FE3}, {0x187ED, 0x187F7}, {0x1B002, 0x1B11E}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F260, 0x1F265}, {0x1F6D5, 0x1F6D5},
    {0x1F6F7, 0x1F6FA}, {0x1F7E0, 0x1F7EB}, {0x1F90D, 0x1F90F}, {0x1F91F, 0x1F91F},
    {0x1F928, 0x1F92F}, {0x1F931, 0x1F932}, {0x1F93F, 0x1F93F}, {0x1F94C, 0x1F94F},
    {0x1F95F, 0x1F971}, {0x1F973, 0x1F976}, {0x1F97A, 0x1F97F}, {0x1F992, 0x1F9A2},
    {0x1F9A5, 0x1F9AA}, {0x1F9AE, 0x1F9BF}, {0x1F9C1, 0x1F9CA}, {0x1F9CD, 0x1F9FF},
    {0x1FA70, 0x1FA73}, {0x1FA78, 0x1FA7A}, {0x1FA80, 0x1FA82}, {0x1FA90, 0x1FA95},
};
constexpr CodeRange kNarrowInPage[] = {
    {0x2E9A, 0x2E9A}, {0x2EF4, 0x2EFF}, {0x2FD6, 0x2FEF}, {0x2FFC, 0x2FFF}, {0x3040, 0x3040},
    {0x3097, 0x3098}, {0x3100, 0x3104}, {0x3130, 0x3130}, {0x318F, 0x318F}, {0x31BB, 0x31BF},
    {0x31E4, 0x31EF}, {0x321F, 0x321F}, {0x3248, 0x324F}, {0x4DC0, 0x4DFF}, {0xA48D, 0xA48F},
    {0xA4C7, 0xA4CF}, {0xFE53, 0xFE53}, {0xFE67, 0xFE67}, {0xFE6C, 0xFE6F}, {0xFF00, 0xFF00},
};
constexpr char32_t kWideStandIns = 0x2FC00;     // unassigned, two columns in both tables
constexpr char32_t kWideSpare = 0x2FA20;        // unassigned, outside the stand-ins
constexpr char32_t kNarrowStandIns = 0x10FC00;  // private use, one column in both tables
constexpr char32_t kNarrowSpare = 0x10FB00;     // private use, outside the stand-ins

constexpr std::size_t count_of(std::span<const CodeRange> ranges) {
  std::size_t n = 0;
  for (const auto& r : ranges) n += r.last - r.first + 1;
  return n;
}
constexpr std::size_t kWideCount = count_of(kWideInPage);
constexpr std::size_t kNarrowCount = count_of(kNarrowInPage);
static_assert(kWideStandIns + kWideCount <= 0x2FFFE && kNarrowStandIns + kNarrowCount <= 0x10FFFE);

// The place of `cp` among the code points of `ranges` (sorted), or -1.
std::ptrdiff_t rank_in(std::span<const CodeRange> ranges, char32_t cp) {
  if (ranges.empty() || cp < ranges.front().first || cp > ranges.back().last) return -1;
  std::ptrdiff_t before = 0;
  for (const auto& r : ranges) {
    if (cp < r.first) return -1;
    if (cp <= r.last) return before + static_cast<std::ptrdiff_t>(cp - r.first);
    before += static_cast<std::ptrdiff_t>(r.last - r.first + 1);
  }
  return -1;
}

char32_t nth_in(std::span<const CodeRange> ranges, std::size_t n) {
  for (const auto& r : ranges) {
    if (n <= r.last - r.first) return r.first + static_cast<char32_t>(n);
    n -= r.last - r.first + 1;
  }
  return 0xFFFD;
}

// What libvterm is given for `cp`.
char32_t stand_in(char32_t cp) {
  if (cp < 0x2E9A) return cp;  // below every range
  if (cp >= kWideStandIns && cp < kWideStandIns + kWideCount) return kWideSpare;
  if (cp >= kNarrowStandIns && cp < kNarrowStandIns + kNarrowCount) return kNarrowSpare;
  if (const auto n = rank_in(kWideInPage, cp); n >= 0)
    return kWideStandIns + static_cast<char32_t>(n);
  if (const auto n = rank_in(kNarrowInPage, cp); n >= 0)
    return kNarrowStandIns + static_cast<char32_t>(n);
  return cp;
}

// The character libvterm's `cp` stands for.
std::uint32_t from_stand_in(std::uint32_t cp) {
  if (cp >= kWideStandIns && cp < kWideStandIns + kWideCount)
    return nth_in(kWideInPage, cp - kWideStandIns);
  if (cp >= kNarrowStandIns && cp < kNarrowStandIns + kNarrowCount)
    return nth_in(kNarrowInPage, cp - kNarrowStandIns);
  return cp;
}

// The bytes [p, p + n) with each whole character that has a stand-in replaced by it: `p` itself
// when there is none (all but the rarest output). Anything else, whole or not, stays as it is.
std::string_view with_stand_ins(const std::uint8_t* p, std::size_t n, std::string& scratch) {
  const auto text = std::string_view(reinterpret_cast<const char*>(p), n);
  std::size_t at = 0;
  // Every range lies at U+2E9A and above: three- and four-byte characters from lead byte E2 on.
  while (at < n && p[at] < 0xE2) ++at;
  if (at == n) return text;
  scratch.clear();
  std::size_t copied = 0;
  while (at < n) {
    if (p[at] < 0xE2) {
      ++at;
      continue;
    }
    const std::size_t len = core::utf8::sequence_length(p + at, p + n);
    if (len == 0) {
      ++at;
      continue;
    }
    std::size_t next = at;
    const auto cp = core::utf8::next_code_point(text, next);
    const char32_t to = cp ? stand_in(*cp) : 0;
    if (cp && to != *cp) {
      scratch.append(text.substr(copied, at - copied));
      core::utf8::append(scratch, to);
      copied = at + len;
    }
    at += len;
  }
  if (copied == 0) return text;
  scratch.append(text.substr(copied));
  return scratch;
}

// What reaches libvterm passes through this filter first, for faults of libvterm 0.1.4 that
// any program's output could trigger:
//
// - REP ("CSI Pn b") loops for ever when there is no character to repeat (nothing printed since
//   a reset, or a character of width zero last). The filter follows the parser's states just far
//   enough to find each REP and replaces an unsafe one's final byte by CAN, which ends the
//   control sequence without effect (xterm ignores such a REP too). "Safe" is kept
//   conservatively: only a printable ASCII character last.
// - Its UTF-8 decoder keeps a started character open across control bytes and escape sequences,
//   and gives the C1 controls U+0080..U+009F a width of -1: "\xc2\r\x85" moves the cursor left of
//   column 0, where the cells written next are lost (and the screen no longer replays). Text
//   is therefore handed on only as whole, well-formed characters: every byte of an ill-formed
//   or interrupted sequence becomes U+FFFD (as libvterm shows it), and a C1 control in its
//   UTF-8 form, which the emulator does not act on, is dropped.
// - A control byte inside a string (OSC, DCS) makes it lose track of where the string's
//   bytes start: the terminator's backslash then reads past the end of the bytes it was given
//   ("ESC ] ESC NUL ESC-backslash", or "ESC ] x LF ESC" with the backslash in the next read).
//   Controls and DEL inside a string are therefore dropped, but for what ends or aborts it
//   (BEL, ESC, CAN, SUB); xterm does not act on them there either. After an ESC inside a
//   string, BEL is dropped too.
//
// Text in the ground state is handed over separately (a run at a time), so that the screen can
// note where it wraps at the right margin.
//
// Only text in the ground state reaches the decoder: inside escape and control sequences
// libvterm drops bytes from 0x80 up, and strings keep them as data. libvterm 0.1.4 knows only
// OSC and DCS as strings: "ESC X", "ESC ^" and "ESC _" (SOS, PM, APC) are escapes it ignores,
// and what follows them is text, filtered as such.
class InputFilter {
 public:
  // What to do with the bytes a scan stopped at.
  enum class Edit {
    kNone,     // nothing: the scan reached the end
    kCancel,   // the final byte of an unsafe REP: CAN instead
    kReplace,  // a byte of an ill-formed or cut-off sequence: U+FFFD instead
    kDrop,     // a C1 control: nothing
    kText,     // text, as long as `length` (see text_run)
    kErase,    // a whole erase in display or line: passed on, then the erased rows unmarked
    kReset,    // the final byte of a full reset (RIS): passed on, then every row unmarked
    kUp,       // what ends a move up a row or more (CUU, CPL, RI): passed on, then weighed
    kAlternate,  // what ends a switch to or from the alternate screen: the screens kept first
    kRestore,    // the final byte of a cursor restore (DECRC): passed on, then kept inside
    kShift,      // what ends a deletion of lines or a scroll (DL, SU, SD): rows
                 // it moves off the top are not the rows above the screen a line feed makes
    kLineFeed,   // a line feed (LF, VT, FF)
    kIndex,      // the final byte of an index (IND "ESC D", NEL "ESC E")
    kCellEdit,   // what ends an insertion, deletion or erase of characters (ICH, DCH, ECH)
    kSequence,   // a control sequence the screen completes or replaces (see sequence())
  };
  struct Stop {
    std::size_t at;  // bytes before it go on unchanged
    Edit edit;
    std::size_t length;  // bytes the edit takes the place of
  };
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";

  // Scans [p, p + n) up to the first bytes that must not reach libvterm as they are. The caller
  // feeds whole characters (a piece never ends inside one); a character cut off by the end is
  // treated as ill-formed.
  Stop scan(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (state_ == State::kGround) {
        const std::uint8_t c = p[i];
        bool text = c >= 0x20 && c < 0x7F;
        if (c >= 0x80) {
          const std::size_t len = core::utf8::sequence_length(p + i, p + n);
          if (len == 0 || (c == 0xC2 && p[i + 1] < 0xA0)) {  // ill-formed, or U+0080..U+009F
            repeatable_ = false;
            text_room_ = 0;
            return len == 0 ? Stop{i, Edit::kReplace, 1} : Stop{i, Edit::kDrop, 2};
          }
          text = true;
        }
        if (text) {
          // Text that cannot reach the margin from where the cursor was last seen (its bytes
          // are at least its cells) goes on with the rest.
          const std::size_t run = text_run(p + i, n - i);
          if (run > text_room_) return {i, Edit::kText, run};
          text_room_ -= run;
          i += run;
          continue;
        }
        if (c == 0x1B) {
          // Most escape-heavy output is whole "ESC [ parameters final" sequences: each is
          // passed over in one run. Anything else goes through the parser model byte by byte.
          bool plain = true;
          if (const std::size_t end = whole_csi(p, i, n, plain)) {
            if (p[end - 1] != 'm') {
              text_room_ = 0;
              ++moves_;
            }
            if (plain) note_address(p[end - 1]);
            if (std::exchange(up_, false)) return {i, Edit::kUp, end - i};
            if (plain && (p[end - 1] == 'M' || p[end - 1] == 'S' || p[end - 1] == 'T'))
              return {i, Edit::kShift, end - i};
            if (plain && (p[end - 1] == '@' || p[end - 1] == 'P' || p[end - 1] == 'X'))
              return {i, Edit::kCellEdit, end - i};
            if (plain && completed(p[end - 1])) {
              sequence_.assign(reinterpret_cast<const char*>(p + i), end - i);
              sequence_fed_ = false;
              return {i, Edit::kSequence, end - i};
            }
            if (!plain && (p[end - 1] == 'h' || p[end - 1] == 'l') &&
                names_alternate(std::string_view(reinterpret_cast<const char*>(p + i), end - i),
                                &alternate_saves_)) {
              sequence_.assign(reinterpret_cast<const char*>(p + i), end - i);
              sequence_fed_ = false;
              return {i, Edit::kAlternate, end - i};
            }
            if (p[end - 1] == 'b' && plain && !repeatable_) return {end - 1, Edit::kCancel, 1};
            if (p[end - 1] == 'J' || p[end - 1] == 'K') {
              erase_ = {static_cast<char>(p[end - 1]), first_parameter(p + i + 2, end - i - 3)};
              return {i, Edit::kErase, end - i};
            }
            i = end;
            continue;
          }
        }
      }
      if (state_ == State::kCsi) {
        // Parameter bytes, most of a control sequence's length, in one run.
        while (i < n && p[i] >= 0x30 && p[i] <= 0x3F) {
          if (overflowing_csi(p[i])) return {i, Edit::kDrop, 1};
          if (csi_first_ && p[i] >= 0x3C) csi_plain_ = false;  // private marker
          csi_first_ = false;
          note_parameter(p[i]);
          if (unfinished_.size() < kMaxUnfinished) unfinished_.push_back(static_cast<char>(p[i]));
          ++i;
        }
        if (i == n) break;
        // As in a whole sequence, a private marker still makes an erase; an intermediate does not.
        if (!csi_intermediate_ && (p[i] == 'J' || p[i] == 'K')) {
          erase_ = {static_cast<char>(p[i]), csi_parameter_};
          step(p[i]);
          return {i, Edit::kErase, 1};
        }
      }
      if (dropped_in_string(p[i])) return {i, Edit::kDrop, 1};
      if (state_ == State::kCsi && csi_plain_ && p[i] >= 0x40 && p[i] <= 0x7E &&
          completed(p[i])) {
        sequence_ = unfinished_ + static_cast<char>(p[i]);
        sequence_fed_ = true;
        step(p[i]);
        return {i, Edit::kSequence, 1};
      }
      if (state_ == State::kCsi && csi_bang_ && p[i] == 'p') {  // DECSTR
        sequence_ = unfinished_ + static_cast<char>(p[i]);
        sequence_fed_ = true;
        step(p[i]);
        return {i, Edit::kSequence, 1};
      }
      if (state_ == State::kEscape && unfinished_ == "\x1b" && (p[i] == 'H' || p[i] == '7')) {
        sequence_ = std::string("\x1b") + static_cast<char>(p[i]);
        sequence_fed_ = true;
        step(p[i]);
        return {i, Edit::kSequence, 1};
      }
      const bool line_feed =
          state_ == State::kGround && (p[i] == 0x0A || p[i] == 0x0B || p[i] == 0x0C);
      const bool index =
          state_ == State::kEscape && unfinished_ == "\x1b" && (p[i] == 'D' || p[i] == 'E');
      if (!step(p[i])) return {i, Edit::kCancel, 1};
      if (line_feed) return {i, Edit::kLineFeed, 1};
      if (index) return {i, Edit::kIndex, 1};
      if (std::exchange(up_, false)) return {i, Edit::kUp, 1};
      if (std::exchange(alternate_, false)) return {i, Edit::kAlternate, 1};
      if (std::exchange(restore_, false)) return {i, Edit::kRestore, 1};
      if (std::exchange(shift_, false)) return {i, Edit::kShift, 1};
      if (std::exchange(cell_edit_, false)) return {i, Edit::kCellEdit, 1};
      if (reset_) {
        reset_ = false;
        return {i, Edit::kReset, 1};
      }
      ++i;
    }
    return {n, Edit::kNone, 0};
  }

  // How many bytes of text may go on without a stop: as many cells are left before the last
  // two columns of the cursor's row. Anything that may move the cursor sets it to 0.
  void allow_text(std::size_t cells) { text_room_ = cells; }

  // How many controls and sequences that may move the cursor (or end a wait to wrap) were
  // scanned so far, text aside.
  std::uint64_t moves() const { return moves_; }

  // The erase a scan stopped at with kErase: its final byte and first parameter.
  std::pair<char, int> erase() const { return erase_; }

  // Whether the cursor was placed by its row and column (CUP, HVP, VPA), or moved up onto the
  // row it is on from below (CUU, CPL, RI) with no move down since, since the last call. A move
  // up within one wrapped line (up_within_line) does not count. `by_address` tells which.
  bool take_addressed(bool& by_address) {
    // Both are taken, whichever was set.
    by_address = std::exchange(addressed_, false);
    const bool moved_up = std::exchange(moved_up_, false);
    return by_address || moved_up;
  }
  // The move up a scan stopped at with kUp stayed within one line, over rows its wrap made: a
  // line editor going back into its own line, not onto a line printed before.
  void up_within_line() { moved_up_ = moved_up_before_; }
  // Whether a saved cursor was restored (DECRC) since the last call.
  bool take_restored() { return std::exchange(restored_, false); }
  // Whether the switch of screens a scan stopped at with kAlternate was by mode 1049.
  bool take_alternate_saves() { return std::exchange(alternate_saves_, false); }
  // The control sequence a scan stopped at with kSequence or kAlternate, whole ("ESC [ Pm final",
  // "ESC H" or "ESC 7"),
  // and whether its bytes before the final one already reached libvterm (read byte by byte).
  std::string_view sequence() const { return sequence_; }
  bool sequence_fed() const { return sequence_fed_; }
  // A cursor restore the screen made of another sequence ("CSI u"), as take_restored tells it.
  void restored() { restored_ = true; }

  // The bytes that put libvterm's parser back where it stands now, after it was given bytes of
  // its own: the escape or control sequence begun so far (its first bytes), or the string begun
  // so far (its first bytes: the rest only names a title), or the escape that ends one. Empty in
  // the ground state.
  std::string_view unfinished() const {
    return state_ == State::kGround ? std::string_view() : std::string_view(unfinished_);
  }

 private:
  enum class State { kGround, kEscape, kCsi, kString, kStringEscape };

  // The length of the text that starts at p[0]: printable ASCII and whole, well-formed
  // characters from U+00A0 up.
  std::size_t text_run(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      i = skip_printable(p, i, n);
      if (i == n || p[i] < 0x80) break;
      const std::size_t len = core::utf8::sequence_length(p + i, p + n);
      if (len == 0 || (p[i] == 0xC2 && p[i + 1] < 0xA0)) break;
      repeatable_ = false;
      i += len;
    }
    return i;
  }

  // A control or DEL inside a string that libvterm must not see (see above).
  bool dropped_in_string(std::uint8_t c) const {
    if (state_ != State::kString && state_ != State::kStringEscape) return false;
    if (c == 0x7F) return true;
    if (c >= 0x20 || c == 0x1B || c == 0x18 || c == 0x1A) return false;
    return c != 0x07 || state_ == State::kStringEscape;
  }

  // Moves the parser model past `c` (any byte but printable ASCII and text from 0x80 in the
  // ground state); false when `c` ends a REP that must not reach libvterm.
  bool step(std::uint8_t c) {
    const bool in_csi = state_ == State::kCsi;
    const bool ok = step_state(c);
    if (state_ == State::kGround) {
      if (in_csi && (c == 'h' || c == 'l') &&
          names_alternate(unfinished_ + static_cast<char>(c), &alternate_saves_)) {
        alternate_ = true;
        sequence_ = unfinished_ + static_cast<char>(c);
        sequence_fed_ = true;
      }
      unfinished_.clear();
    } else if (state_ == State::kString) {
      // "ESC ]" or "ESC P", then the start of the string: libvterm reads its number from there.
      if (c >= 0x20 && unfinished_.size() < kMaxUnfinished)
        unfinished_.push_back(static_cast<char>(c));
    } else if (state_ == State::kStringEscape) {
      // The string has ended whatever follows the escape; an escape given by itself is read on
      // as it would have been (libvterm also misreads a string whose escape ends a write).
      unfinished_.assign(1, '\x1b');
    } else if (c == 0x1B) {
      unfinished_.assign(1, '\x1b');
    } else if (c >= 0x20 && unfinished_.size() < kMaxUnfinished) {  // controls act at once
      unfinished_.push_back(static_cast<char>(c));
    }
    return ok;
  }
  static constexpr std::size_t kMaxUnfinished = 256;

 public:
  // Whether `csi` ("ESC [ ? Pm h" or "l") sets or resets a mode that switches screens (47, 1047,
  // 1049); `saves` tells whether it is 1049, which saves and restores the cursor too.
  static bool names_alternate(std::string_view csi, bool* saves = nullptr) {
    if (csi.size() < 4 || csi.substr(0, 3) != "\x1b[?") return false;
    bool found = false;
    int value = 0;
    for (std::size_t k = 3; k < csi.size(); ++k) {
      const char ch = csi[k];
      if (ch >= '0' && ch <= '9') {
        value = std::min(value * 10 + (ch - '0'), 100000);
        continue;
      }
      if (value == 47 || value == 1047 || value == 1049) found = true;
      if (value == 1049 && saves) *saves = true;
      value = 0;
    }
    return found;
  }

 private:

  bool step_state(std::uint8_t c) {
    // Only the start of a sequence, its parameters, a colour ("m") and strings leave the cursor
    // where it was.
    const bool stays = (state_ == State::kGround && c == 0x1B) ||
                       (state_ == State::kEscape && (c == '[' || c == ']' || c == 'P')) ||
                       (state_ == State::kCsi && ((c >= 0x20 && c <= 0x3F) || c == 'm')) ||
                       state_ == State::kString || (state_ == State::kStringEscape && c == '\\');
    if (!stays) {
      text_room_ = 0;
      ++moves_;
    }
    if (c == 0x18 || c == 0x1A) {  // CAN, SUB: abort any sequence
      state_ = State::kGround;
      return true;
    }
    switch (state_) {
      case State::kGround:
        if (c == 0x1B) state_ = State::kEscape;
        if (c >= 0x0A && c <= 0x0C) moved_up_ = false;  // LF, VT, FF: down a row
        break;
      case State::kEscape:
        if (c == '[') {
          state_ = State::kCsi;
          csi_plain_ = true;
          csi_intermediate_ = false;
          csi_first_ = true;
          csi_bang_ = false;
          csi_separators_ = 0;
          csi_parameter_ = 0;
          csi_parameter_done_ = false;
        } else if (c == 'P' || c == ']') {
          state_ = State::kString;
        } else if (c == 'c') {  // RIS
          repeatable_ = false;
          reset_ = true;
          state_ = State::kGround;
        } else if (c >= 0x30 && c < 0x7F) {
          if (c == 'M') moved_up();                     // RI: up a row
          if (c == '8') restored_ = restore_ = true;    // DECRC
          if (c == 'D' || c == 'E') moved_up_ = false;  // IND, NEL: down a row
          state_ = State::kGround;
        }  // intermediates, C0 controls and bytes from 0x80 keep the escape open; ESC restarts it
        break;
      case State::kCsi:
        if (c == 0x1B) {
          state_ = State::kEscape;
        } else if (c >= 0x30 && c <= 0x3F) {
          if (csi_first_ && c >= 0x3C) csi_plain_ = false;  // private marker
          csi_first_ = false;
          note_parameter(c);
        } else if (c >= 0x20 && c <= 0x2F) {
          csi_plain_ = false;
          csi_intermediate_ = true;
          csi_bang_ = c == '!';
          csi_first_ = false;
        } else if (c >= 0x40 && c <= 0x7E) {
          state_ = State::kGround;
          if (csi_bang_ && c == 'p') repeatable_ = false;  // DECSTR resets the state
          if (csi_plain_ && (c == 'M' || c == 'S' || c == 'T')) shift_ = true;
          if (csi_plain_ && (c == '@' || c == 'P' || c == 'X')) cell_edit_ = true;
          if (csi_plain_) note_address(c);
          if (csi_plain_ && c == 'b' && !repeatable_) return false;
        } else if (c >= 0x80) {
          state_ = State::kGround;  // libvterm drops the byte and the sequence
        }                           // C0 controls and DEL act inside the sequence
        break;
      case State::kString:
        if (c == 0x07) {
          state_ = State::kGround;
        } else if (c == 0x1B) {
          state_ = State::kStringEscape;
        }
        break;
      case State::kStringEscape:
        if (c == '\\') {
          state_ = State::kGround;
        } else {
          state_ = State::kEscape;
          return step_state(c);  // the byte after ESC starts an escape
        }
        break;
    }
    return true;
  }

  // The end of the control sequence at p[i] (an ESC) when it is "ESC [", parameter bytes with
  // at most kMaxCsiSeparators separators, and a final byte, all before n; 0 otherwise. `plain`
  // is false when its first parameter byte is a private marker.
  static std::size_t whole_csi(const std::uint8_t* p, std::size_t i, std::size_t n, bool& plain) {
    if (n - i < 3 || p[i + 1] != '[') return 0;
    std::size_t j = i + 2;
    plain = p[j] < 0x3C || p[j] > 0x3F;
    int separators = 0;
    bool ended = false;  // j is on the first byte that is not a parameter
    while (n - j >= 8) {
      const std::uint64_t w = load_word(p + j);
      const std::uint64_t stop = non_parameter_bytes(w);
      // Separators before the first byte that is not a parameter (all of them without one).
      const std::uint64_t before = stop ? (stop & (0 - stop)) - 1 : ~std::uint64_t{0};
      separators += marked(separator_bytes(w) & before);
      if (stop) {
        j += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        ended = true;
        break;
      }
      j += 8;
    }
    while (!ended && j < n && static_cast<std::uint8_t>(p[j] - 0x30) <= 0x0F) {
      separators += static_cast<int>(p[j] == ';') + static_cast<int>(p[j] == ':');
      ++j;
    }
    if (j == n || separators > kMaxCsiSeparators || p[j] < 0x40 || p[j] > 0x7E) return 0;
    return j + 1;
  }

  // libvterm keeps at most 16 parameters of a control sequence and writes past its array on a
  // 16th separator. From that separator on every parameter byte is dropped, so the sequence
  // ends with its first 16 parameters.
  bool overflowing_csi(std::uint8_t c) {
    if (c < 0x30 || c > 0x3F) return false;
    if (csi_separators_ > kMaxCsiSeparators) return true;
    if (c == ';' || c == ':') return ++csi_separators_ > kMaxCsiSeparators;
    return false;
  }
  static constexpr int kMaxCsiSeparators = 15;

  // Past the run of printable ASCII from i, eight bytes at a time.
  std::size_t skip_printable(const std::uint8_t* p, std::size_t i, std::size_t n) {
    const std::size_t from = i;
    bool ended = false;
    while (n - i >= 8) {
      if (const std::uint64_t stop = unprintable_bytes(load_word(p + i))) {
        i += static_cast<std::size_t>(std::countr_zero(stop)) / 8;
        ended = true;
        break;
      }
      i += 8;
    }
    while (!ended && i < n && p[i] >= 0x20 && p[i] < 0x7F) ++i;
    if (i != from) repeatable_ = true;
    return i;
  }

  State state_ = State::kGround;
  std::string unfinished_;
  bool repeatable_ = false;
  bool csi_plain_ = true;          // no private marker and no intermediate so far
  bool csi_intermediate_ = false;  // an intermediate byte so far
  bool csi_first_ = true;
  bool csi_bang_ = false;
  int csi_separators_ = 0;
  int csi_parameter_ = 0;  // the first parameter so far (capped)
  bool csi_parameter_done_ = false;
  std::pair<char, int> erase_{};
  std::size_t text_room_ = 0;
  std::uint64_t moves_ = 0;
  bool reset_ = false;
  bool addressed_ = false;
  bool moved_up_ = false;
  bool moved_up_before_ = false;  // before the last move up
  bool up_ = false;               // a move up ended at the byte just scanned
  bool restored_ = false;
  bool restore_ = false;    // a saved cursor was restored by the byte just scanned
  bool shift_ = false;      // a deletion of lines or a scroll ended at the byte just scanned
  bool cell_edit_ = false;  // an insertion, deletion or erase of characters ended there
  bool alternate_ = false;  // a switch of screens ended at the byte just scanned
  bool alternate_saves_ = false;  // ... by 1049, which saves and restores the cursor
  std::string sequence_;          // see sequence()
  bool sequence_fed_ = false;

  // The final bytes of plain control sequences that libvterm 0.1.4 lacks or does otherwise than
  // the page's terminal, which the screen completes or replaces: save and restore the cursor
  // (SCOSC "s", SCORC "u"), insert and delete lines (IL "L", DL "M"), moves down (CUD "B", CNL
  // "E"), the scroll region (DECSTBM "r"), tab clears (TBC "g") and back tabs (CBT "Z"). The
  // deletion of lines is completed with the shifts (kShift).
  static bool completed(std::uint8_t final) {
    return final == 's' || final == 'u' || final == 'L' || final == 'B' || final == 'E' ||
           final == 'r' || final == 'g' || final == 'Z';
  }

  void moved_up() {
    moved_up_before_ = moved_up_;
    moved_up_ = true;
    up_ = true;
  }

  void note_address(std::uint8_t final) {
    if (final == 'H' || final == 'f' || final == 'd') addressed_ = true;
    if (final == 'A' || final == 'F') moved_up();
    if (final == 'B' || final == 'E' || final == 'e') moved_up_ = false;
  }

  void note_parameter(std::uint8_t c) {
    if (c == ';' || c == ':') {
      csi_parameter_done_ = true;
    } else if (!csi_parameter_done_ && c >= '0' && c <= '9') {
      csi_parameter_ = std::min(csi_parameter_ * 10 + (c - '0'), 100);
    }
  }

  // The first parameter of the parameter bytes p[0, n), a private marker skipped.
  static int first_parameter(const std::uint8_t* p, std::size_t n) {
    std::size_t k = n > 0 && p[0] >= 0x3C ? 1 : 0;
    int value = 0;
    for (; k < n && p[k] >= '0' && p[k] <= '9'; ++k)
      value = std::min(value * 10 + (p[k] - '0'), 100);
    return value;
  }
};

// A cell's pen: everything that decides how a character is drawn.
struct Pen {
  VTermScreenCellAttrs attrs{};
  VTermColor fg{};
  VTermColor bg{};
};

Pen cell_pen(const VTermScreenCell& cell) {
  Pen pen{cell.attrs, cell.fg, cell.bg};
  pen.attrs.dwl = 0;  // line attributes, written per line
  pen.attrs.dhl = 0;
  return pen;
}

// The pen selected for the next output.
Pen state_pen(VTermState* state) {
  Pen pen{};
  VTermValue v{};
  vterm_state_get_penattr(state, VTERM_ATTR_BOLD, &v);
  pen.attrs.bold = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_UNDERLINE, &v);
  pen.attrs.underline = static_cast<unsigned>(v.number);
  vterm_state_get_penattr(state, VTERM_ATTR_ITALIC, &v);
  pen.attrs.italic = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_BLINK, &v);
  pen.attrs.blink = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_REVERSE, &v);
  pen.attrs.reverse = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_STRIKE, &v);
  pen.attrs.strike = v.boolean;
  vterm_state_get_penattr(state, VTERM_ATTR_FONT, &v);
  pen.attrs.font = static_cast<unsigned>(v.number);
  vterm_state_get_penattr(state, VTERM_ATTR_FOREGROUND, &v);
  pen.fg = v.color;
  vterm_state_get_penattr(state, VTERM_ATTR_BACKGROUND, &v);
  pen.bg = v.color;
  return pen;
}

// The widths of character_width, measured in a scratch terminal once per block of code points
// and kept for the life of the process: libvterm does not export its width table. Each
// character is written at column 3 after a blank at column 0, so a combining mark has nothing to
// join, and the cursor's step is read back. Blocks are filled under a lock and published whole.
class WidthTable {
 public:
  static constexpr std::size_t kBlock = 256;

  int of(char32_t cp) {
    const std::uint8_t* block = blocks_[cp / kBlock].load(std::memory_order_acquire);
    if (!block) block = fill(cp / kBlock);
    return block[cp % kBlock];
  }

 private:
  const std::uint8_t* fill(std::size_t index) {
    std::lock_guard lock(mutex_);
    if (const auto* done = blocks_[index].load(std::memory_order_relaxed)) return done;
    if (!vt_) {
      vt_ = vterm_new(1, 8);
      QS_CHECK(vt_ != nullptr, "vterm_new");
      vterm_set_utf8(vt_, 1);
      vterm_screen_reset(vterm_obtain_screen(vt_), 1);
    }
    auto* block = new std::uint8_t[kBlock];
    for (std::size_t k = 0; k < kBlock; ++k) {
      const auto cp = static_cast<char32_t>(index * kBlock + k);
      // Controls act rather than print, and surrogates are not characters: neither is measured.
      if (cp < 0xA0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        block[k] = cp >= 0x20 && cp < 0x7F ? 1 : 0;
        continue;
      }
      std::string bytes = "\x1b[H \x1b[1;4H";
      core::utf8::append(bytes, stand_in(cp));
      vterm_input_write(vt_, bytes.data(), bytes.size());
      VTermPos pos{};
      vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
      block[k] = static_cast<std::uint8_t>(std::clamp(pos.col - 3, 0, 2));
    }
    blocks_[index].store(block, std::memory_order_release);
    return block;
  }

  std::mutex mutex_;
  VTerm* vt_ = nullptr;
  std::array<std::atomic<const std::uint8_t*>, 0x110000 / kBlock> blocks_{};
};

bool same_color(const VTermColor& a, const VTermColor& b) {
  const bool a_fg = VTERM_COLOR_IS_DEFAULT_FG(&a), b_fg = VTERM_COLOR_IS_DEFAULT_FG(&b);
  const bool a_bg = VTERM_COLOR_IS_DEFAULT_BG(&a), b_bg = VTERM_COLOR_IS_DEFAULT_BG(&b);
  if (a_fg != b_fg || a_bg != b_bg) return false;
  if (a_fg || a_bg) return true;
  if (VTERM_COLOR_IS_INDEXED(&a) != VTERM_COLOR_IS_INDEXED(&b)) return false;
  if (VTERM_COLOR_IS_INDEXED(&a)) return a.indexed.idx == b.indexed.idx;
  return a.rgb.red == b.rgb.red && a.rgb.green == b.rgb.green && a.rgb.blue == b.rgb.blue;
}

bool same_pen(const Pen& a, const Pen& b) {
  return a.attrs.bold == b.attrs.bold && a.attrs.underline == b.attrs.underline &&
         a.attrs.italic == b.attrs.italic && a.attrs.blink == b.attrs.blink &&
         a.attrs.reverse == b.attrs.reverse && a.attrs.strike == b.attrs.strike &&
         a.attrs.font == b.attrs.font && same_color(a.fg, b.fg) && same_color(a.bg, b.bg);
}

bool default_pen(const Pen& p) {
  return !p.attrs.bold && !p.attrs.underline && !p.attrs.italic && !p.attrs.blink &&
         !p.attrs.reverse && !p.attrs.strike && !p.attrs.font && VTERM_COLOR_IS_DEFAULT_FG(&p.fg) &&
         VTERM_COLOR_IS_DEFAULT_BG(&p.bg);
}

void append_color(std::string& out, const VTermColor& c, bool foreground) {
  if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) return;
  out.push_back(';');
  if (VTERM_COLOR_IS_INDEXED(&c)) {
    const int idx = c.indexed.idx;
    if (idx < 8) {
      append_number(out, (foreground ? 30 : 40) + idx);
    } else if (idx < 16) {
      append_number(out, (foreground ? 90 : 100) + idx - 8);
    } else {
      out += foreground ? "38;5;" : "48;5;";
      append_number(out, idx);
    }
    return;
  }
  out += foreground ? "38;2;" : "48;2;";
  append_number(out, c.rgb.red);
  out.push_back(';');
  append_number(out, c.rgb.green);
  out.push_back(';');
  append_number(out, c.rgb.blue);
}

// A full SGR sequence, starting from a reset, that selects `pen`.
void append_sgr(std::string& out, const Pen& pen) {
  out += "\x1b[0";
  if (pen.attrs.bold) out += ";1";
  if (pen.attrs.italic) out += ";3";
  switch (pen.attrs.underline) {
    case VTERM_UNDERLINE_SINGLE:
      out += ";4";
      break;
    case VTERM_UNDERLINE_DOUBLE:
      out += ";21";
      break;
    case VTERM_UNDERLINE_CURLY:
      out += ";4:3";
      break;
    default:
      break;
  }
  if (pen.attrs.blink) out += ";5";
  if (pen.attrs.reverse) out += ";7";
  if (pen.attrs.strike) out += ";9";
  if (pen.attrs.font) {
    out.push_back(';');
    append_number(out, 10 + static_cast<int>(pen.attrs.font));
  }
  append_color(out, pen.fg, true);
  append_color(out, pen.bg, false);
  out.push_back('m');
}

}  // namespace

struct Screen::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  Queries queries;
  std::string replies;
  std::uint8_t pending[4]{};  // the start of a UTF-8 character split by a read
  std::size_t pending_len = 0;
  InputFilter filter;
  // Per screen (primary, alternate), per row: whether the row continues the one above, its line
  // having gone on past the right margin. libvterm 0.1 does not keep this. As in xterm, the mark
  // belongs to the row above (its line wraps on into this one): an erase of that row's end or of
  // the whole row, a full reset, entering the alternate screen, or text written from this row's
  // start after the cursor was addressed there or moved up onto it from below the line (a new
  // line drawn over it, as a program that redraws the lines it printed does) ends it; a move up
  // within the rows the line wrapped onto is a line editor's own and does not. An erase of this row
  // does not: a line editor's own wrap (a space past the margin, a carriage return and an erase
  // to the end of the row) goes on writing the same line there. A resize keeps the marks, as
  // libvterm keeps the rows' cells.
  std::vector<std::uint8_t> continued[2];
  // Per screen, per row: whether the page's terminal holds the row as the continuation of the
  // one above, which is what it lays out again on a width change. Set where a mark is set (a
  // wrap at the margin), but ended by that terminal's own rules: a line feed onto the row, an
  // erase of the row from its first column or whole, an erase of the screen over it.
  std::vector<std::uint8_t> wraps[2];
  bool resizing = false;  // the marks follow a resize's scroll by themselves
  bool line_feeding = false;  // a line feed is being fed
  std::uint64_t moved_rects = 0;  // rectangles moved (on_moverect), counted
  // The rows that went off the top of the primary screen, oldest first, at most kScrollback, each
  // as wide as the screen: the page's terminal keeps them above its screen, lays them out again
  // with the screen's rows when the width changes, and brings them back when there is room.
  std::deque<reflow::LinePtr> above;
  // While a resize hands libvterm the rows it laid out: those not yet taken, the last first.
  std::vector<reflow::LinePtr> handing;
  bool handing_rows = false;
  bool keeping_above = true;  // rows leaving the top go above the screen
  bool cells_above = true;    // ...with their cells (Screen::never_resized)

  // Followed (Screen::follow): per screen, per cell (row by row, `grid_cols` to a row) the
  // offset of the output byte that wrote it, and per row whether it was written since read.
  Losing losing;
  bool following = false;
  int grid_cols = 0;
  std::vector<std::uint32_t> sources[2];
  // Per screen, per cell: the character its source wrote, kErased added once a line editor's
  // erase (to the end or start of a line, or below the cursor) blanked it. The source is kept
  // with it: a character drawn again in the erased cell (the line redrawn after the erase) is
  // the one a person saw there before.
  std::vector<std::uint32_t> glyphs[2];
  static constexpr std::uint32_t kErased = 0x80000000;
  std::vector<std::uint8_t> dirty[2];
  std::uint64_t fed = 0;               // bytes fed so far
  const std::uint8_t* base = nullptr;  // the bytes being written...
  std::uint64_t base_offset = 0;       // ...start at this offset among those fed
  int pushed = 0;                      // rows of the current scroll pushed off the top
  std::vector<std::pair<std::uint32_t, std::uint32_t>> redrawn;  // see Screen::take_redrawn
  std::vector<std::uint32_t> before_write;  // the characters of the cells a write is to take

  std::uint32_t offset_of(const std::uint8_t* p) const {
    const std::uint64_t at = base_offset + static_cast<std::uint64_t>(p - base);
    return at >= kNoSource ? kNoSource : static_cast<std::uint32_t>(at);
  }
  int screen_index() const { return props.alternate ? 1 : 0; }
  void set_source(int row, int col, std::uint32_t source) {
    auto& grid = sources[screen_index()];
    const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid_cols) +
                           static_cast<std::size_t>(col);
    if (row >= 0 && col >= 0 && col < grid_cols && at < grid.size()) {
      grid[at] = source;
      glyphs[screen_index()][at] = 0;
    }
  }
  // Outside the grid: a cell of this screen's own that nothing reads, so that screens on other
  // threads never share it.
  std::uint32_t no_glyph = 0;
  std::uint32_t& glyph_at(int row, int col) {
    auto& grid = glyphs[screen_index()];
    const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid_cols) +
                           static_cast<std::size_t>(col);
    if (row < 0 || col < 0 || col >= grid_cols || at >= grid.size()) return no_glyph = 0;
    return grid[at];
  }
  void set_dirty(int row) {
    auto& rows = dirty[screen_index()];
    if (row >= 0 && row < static_cast<int>(rows.size())) rows[static_cast<std::size_t>(row)] |= 1;
  }
  // Text is written from the start of row `row`: placed there by its address, or not.
  void set_placed(int row, bool placed) {
    auto& rows = dirty[screen_index()];
    if (row < 0 || row >= static_cast<int>(rows.size())) return;
    auto& flags = rows[static_cast<std::size_t>(row)];
    flags = static_cast<std::uint8_t>(placed ? flags | 2 : flags & ~2);
  }
  // `gone`: the rows' text leaves the screen for good (Screen::Losing).
  void lose(int first, int end, bool gone = false) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    first = std::max(first, 0);
    end = std::min(end, rows);
    if (following && losing && first < end) losing(first, end, gone);
  }

  // The sources of the cells `moverect` moved, with the rows' marks of change.
  void move_sources(VTermRect dest, VTermRect src) {
    auto& grid = sources[screen_index()];
    auto& rows = dirty[screen_index()];
    const int height = dest.end_row - dest.start_row, width = dest.end_col - dest.start_col;
    if (height != src.end_row - src.start_row || width != src.end_col - src.start_col) return;
    const auto row_at = [&](int r, int c) {
      return grid.begin() + static_cast<std::ptrdiff_t>(r) * grid_cols + c;
    };
    const bool down = dest.start_row > src.start_row;
    for (int k = 0; k < height; ++k) {
      const int i = down ? height - 1 - k : k;
      const int from = src.start_row + i, to = dest.start_row + i;
      if (from < 0 || to < 0 || (from + 1) * grid_cols > static_cast<int>(grid.size()) ||
          (to + 1) * grid_cols > static_cast<int>(grid.size()) || src.start_col < 0 ||
          dest.start_col < 0 || src.end_col > grid_cols || dest.end_col > grid_cols)
        return;
      std::memmove(&*row_at(to, dest.start_col), &*row_at(from, src.start_col),
                   static_cast<std::size_t>(width) * sizeof(std::uint32_t));
      auto& glyph_grid = glyphs[screen_index()];
      const auto glyph_at_row = [&](int r, int c) {
        return glyph_grid.begin() + static_cast<std::ptrdiff_t>(r) * grid_cols + c;
      };
      std::memmove(&*glyph_at_row(to, dest.start_col), &*glyph_at_row(from, src.start_col),
                   static_cast<std::size_t>(width) * sizeof(std::uint32_t));
      if (width == grid_cols)
        rows[static_cast<std::size_t>(to)] = rows[static_cast<std::size_t>(from)];
      else
        rows[static_cast<std::size_t>(to)] |= 1;
    }
    // The cells the move left are erased.
    for (int r = src.start_row; r < src.end_row; ++r) {
      const bool row_kept = r >= dest.start_row && r < dest.end_row;
      if (row_kept && dest.start_col == src.start_col) continue;
      for (int c = src.start_col; c < src.end_col; ++c)
        if (!row_kept || c < dest.start_col || c >= dest.end_col) set_source(r, c, kNoSource);
      if (!row_kept && width == grid_cols) rows[static_cast<std::size_t>(r)] = 0;
    }
  }

  std::uint32_t source_at(int row, int col) const {
    const auto& grid = sources[screen_index()];
    const std::size_t at = static_cast<std::size_t>(row) * static_cast<std::size_t>(grid_cols) +
                           static_cast<std::size_t>(col);
    return row >= 0 && col >= 0 && col < grid_cols && at < grid.size() ? grid[at] : kNoSource;
  }

  // Notes the characters of row `row` from column `col` on, `n` cells at most, before a write.
  void note_before(int row, int col, std::size_t n) {
    before_write.clear();
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    for (int c = col; c < cols && before_write.size() < n; ++c)
      before_write.push_back(row >= 0 && row < rows ? first_char(row, c) : 0);
  }

  // cell(row, col).chars[0]: libvterm's own where it is ASCII or none, which cell() keeps.
  std::uint32_t first_char(int row, int col) const {
    VTermScreenCell scratch{};
    const std::uint32_t first = raw_cell(row, col, scratch).chars[0];
    return first < 0x80 ? first : cell(row, col).chars[0];
  }

  static int on_pushline(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->resizing) return 0;
    if (self->keeping_above && self->above.size() < kScrollback) ++self->scrolled_above;
    if (self->keeping_above) self->keep_above(cols, cells);
    // The row leaves the top, its cells still in place: a follower reading it is given the cells
    // libvterm just read for it, rather than each asked for again.
    if (self->following) {
      self->pushing = {cells, static_cast<std::size_t>(std::max(cols, 0))};
      self->lose(self->pushed, self->pushed + 1, true);
      self->pushing = {};
    }
    ++self->pushed;
    return 0;
  }
  // While a row is pushed off the top (on_pushline): its cells, as libvterm read them for it.
  std::span<const VTermScreenCell> pushing;

  // A wide character in the last of `cols` cells, without its right half, is the erased cell it
  // shows as (see cell()), also when rows are laid out again (the page's terminal keeps it, cut,
  // and would show it whole again once the row is wide enough).
  static void drop_cut_wide(VTermScreenCell* cells, int cols) {
    if (cols <= 0) return;
    auto& last = cells[cols - 1];
    if (last.width == 1 && last.chars[0] >= 0x1100 && last.chars[0] != kWideRight &&
        character_width(from_stand_in(last.chars[0])) == 2)
      std::fill(std::begin(last.chars), std::end(last.chars), 0);
  }

  // A cell nothing was written to: erased with the default pen.
  static bool untouched(const VTermScreenCell& cell) {
    return cell.chars[0] == 0 && default_pen(cell_pen(cell));
  }

  // Row `pushed` of the primary screen goes above it.
  void keep_above(int cols, const VTermScreenCell* cells) {
    reflow::LinePtr line;
    if (above.size() >= kScrollback) {
      line = std::move(above.front());
      above.pop_front();
      if (line.use_count() != 1) line = nullptr;
    }
    if (!line) line = std::make_shared<reflow::Line>();
    int end = cells_above ? cols : 0;
    while (end > 0 && untouched(cells[end - 1])) --end;
    line->cells.resize(static_cast<std::size_t>(end));
    for (int c = 0; c < end; ++c) {
      auto& cell = line->cells[static_cast<std::size_t>(c)];
      cell.cell = cells[c];
      if (c + 1 == cols) drop_cut_wide(&cell.cell, 1);
      const std::size_t at = static_cast<std::size_t>(pushed) * static_cast<std::size_t>(grid_cols) +
                             static_cast<std::size_t>(c);
      const bool held = following && c < grid_cols && at < sources[0].size();
      cell.source = held ? sources[0][at] : kNoSource;
      cell.glyph = held ? glyphs[0][at] : 0;
    }
    const auto row = static_cast<std::size_t>(pushed);
    line->wrapped = row < wraps[0].size() && wraps[0][row];
    line->mark = row < continued[0].size() ? continued[0][row] : 0;
    line->flags = 0;
    above.push_back(std::move(line));
  }

  // libvterm takes the rows a resize laid out, the bottom one first.
  static int on_popline(int cols, VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (!self->handing_rows || self->handing.empty()) return 0;
    const reflow::LinePtr line = std::move(self->handing.back());
    self->handing.pop_back();
    const VTermScreenCell blank = self->blank_cell().cell;
    for (int c = 0; c < cols; ++c) {
      const auto at = static_cast<std::size_t>(c);
      cells[c] = at < line->cells.size() ? line->cells[at].cell : blank;
      // libvterm steps over a cell by its width, and puts a wide character's right half itself.
      if (cells[c].chars[0] == kWideRight) cells[c] = blank;
      // A wide character cut at the margin has no room for its right half (libvterm would put
      // it past the row): it is kept without one, shown as a blank, as the page's cut one is.
      if (cells[c].width != 2 || c + 1 == cols) cells[c].width = 1;
    }
    return 1;
  }

  reflow::Cell blank_cell() const {
    reflow::Cell blank;
    blank.cell.width = 1;
    VTermColor fg{}, bg{};
    vterm_state_get_default_colors(state, &fg, &bg);
    fg.type |= VTERM_COLOR_DEFAULT_FG;
    bg.type |= VTERM_COLOR_DEFAULT_BG;
    blank.cell.fg = fg;
    blank.cell.bg = bg;
    blank.source = kNoSource;
    return blank;
  }

  struct Props {
    bool alternate = false;
    bool cursor_visible = true;
    bool cursor_blink = true;
    int cursor_shape = VTERM_PROP_CURSORSHAPE_BLOCK;
    bool reverse = false;
  } props, initial;

  static int on_settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_ALTSCREEN:
        self->props.alternate = val->boolean;
        if (self->props.alternate) {  // entered cleared
          std::fill(self->continued[1].begin(), self->continued[1].end(), 0);
          std::fill(self->wraps[1].begin(), self->wraps[1].end(), 0);
          std::fill(self->sources[1].begin(), self->sources[1].end(), kNoSource);
          std::fill(self->glyphs[1].begin(), self->glyphs[1].end(), 0);
          std::fill(self->dirty[1].begin(), self->dirty[1].end(), 0);
        }
        break;
      case VTERM_PROP_CURSORVISIBLE:
        self->props.cursor_visible = val->boolean;
        break;
      case VTERM_PROP_CURSORBLINK:
        self->props.cursor_blink = val->boolean;
        break;
      case VTERM_PROP_CURSORSHAPE:
        self->props.cursor_shape = val->number;
        break;
      case VTERM_PROP_REVERSE:
        self->props.reverse = val->boolean;
        break;
      default:
        break;
    }
    return 1;
  }

  static void on_output(const char* s, std::size_t len, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->queries == Queries::kIgnore) return;
    if (self->replies.size() + len > kMaxReplies) return;
    self->replies.append(s, len);
  }

  // Rows moved by a scroll, an insertion or a deletion of lines take their marks along; the
  // rows the move leaves behind are erased. Delivered when damage is flushed, which is done
  // before a mark is set, so marks and moves stay in order.
  static int on_moverect(VTermRect dest, VTermRect src, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->resizing) return 0;
    ++self->moved_rects;
    self->pushed = 0;
    if (self->following) self->move_sources(dest, src);
    int rows = 0, cols = 0;
    vterm_get_size(self->vt, &rows, &cols);
    auto& marks = self->marks();
    if (dest.start_col != 0 || dest.end_col != cols || src.start_col != 0 || src.end_col != cols)
      return 0;  // part of each row: the rows stay where they are
    const int height = dest.end_row - dest.start_row;
    const int top = std::min(dest.start_row, src.start_row);
    const int bottom = std::max(dest.end_row, src.end_row);
    if (top < 0 || bottom > static_cast<int>(marks.size()) || height != src.end_row - src.start_row)
      return 0;
    for (auto* flags : {&marks, &self->wraps[self->screen_index()]}) {
      if (bottom > static_cast<int>(flags->size())) continue;
      std::memmove(flags->data() + dest.start_row, flags->data() + src.start_row,
                   static_cast<std::size_t>(height));
      for (int r = top; r < bottom; ++r)
        if (r < dest.start_row || r >= dest.end_row) (*flags)[static_cast<std::size_t>(r)] = 0;
    }
    return 0;
  }

  // A line feed onto a row that is there already ends its continuation in the page's terminal;
  // a scroll at the bottom makes a new row, which the move takes care of. An index (IND, NEL)
  // or a cursor move down does not end it there.
  static int on_movecursor(VTermPos pos, VTermPos old, int, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->resizing || !self->line_feeding || pos.row != old.row + 1) return 1;
    vterm_screen_flush_damage(self->screen);  // a scroll still to be delivered moves the rows
    auto& flags = self->wraps[self->screen_index()];
    if (pos.row >= 0 && pos.row < static_cast<int>(flags.size()))
      flags[static_cast<std::size_t>(pos.row)] = 0;
    return 1;
  }

  static constexpr VTermScreenCallbacks kCallbacks = {
      .damage = nullptr,
      .moverect = &on_moverect,
      .movecursor = &on_movecursor,
      .settermprop = &on_settermprop,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = &on_pushline,
      .sb_popline = &on_popline,
  };
  // Followed (Screen::follow): a line leaving the top is read before it goes.
  static constexpr VTermScreenCallbacks kFollowing = {
      .damage = nullptr,
      .moverect = &on_moverect,
      .movecursor = &on_movecursor,
      .settermprop = &on_settermprop,
      .bell = nullptr,
      .resize = nullptr,
      .sb_pushline = &on_pushline,
      .sb_popline = &on_popline,
  };

  Impl(std::uint16_t rows, std::uint16_t cols, Queries q) : queries(q) {
    vt = vterm_new(rows, cols);
    QS_CHECK(vt != nullptr, "vterm_new");
    vterm_set_utf8(vt, 1);
    vterm_output_set_callback(vt, &on_output, this);
    screen = vterm_obtain_screen(vt);
    state = vterm_obtain_state(vt);
    vterm_screen_set_callbacks(screen, &kCallbacks, this);
    vterm_screen_set_damage_merge(screen, VTERM_DAMAGE_SCROLL);
    // Without this before the reset, "CSI ? 1049 h" would draw over the primary screen.
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    initial = props;
    for (auto& marks : continued) marks.assign(rows, 0);
    for (auto& flags : wraps) flags.assign(rows, 0);
    for (int s = 0; s < 2; ++s) default_tabs(s, cols);
  }

  std::vector<std::uint8_t>& marks() { return continued[props.alternate ? 1 : 0]; }

  // Whether row `r` shows the continuation of the line on the row above: marked so, written
  // from its first column, and both rows of single width.
  bool continues(int r) const {
    const auto& marks = continued[props.alternate ? 1 : 0];
    if (r <= 0 || r >= static_cast<int>(marks.size()) || !marks[static_cast<std::size_t>(r)])
      return false;
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    if (shown_width(r - 1, cols) != cols || shown_width(r, cols) != cols) return false;
    const auto first = cell(r, 0).chars[0];
    return first != 0 && first != kWideRight;
  }

  ~Impl() { vterm_free(vt); }

  // libvterm fails on very large single writes (about 5 MB), so input reaches it in bounded
  // pieces, each cut after a whole UTF-8 character (escape sequences may straddle pieces: the
  // parser keeps its state between writes, as it does between reads).
  void write(const std::uint8_t* p, std::size_t n) {
    while (n) {
      std::size_t piece = n;
      if (piece > kFeedPiece) {
        piece = complete_utf8_prefix(std::span(p, kFeedPiece));
        if (piece == 0) piece = kFeedPiece;  // no character boundary: not UTF-8 anyway
      }
      write_guarded(p, piece);
      if (piece != n) vterm_screen_flush_damage(screen);
      p += piece;
      n -= piece;
    }
  }

  // The filter's count of moves (InputFilter::moves) when text last ended waiting to wrap at
  // the margin.
  static constexpr std::uint64_t kNotWaiting = ~std::uint64_t{0} - 1;
  std::uint64_t waiting_since = kNotWaiting;

  // An erase of the screen below ("ESC [ J") right after text written up to the margin: the
  // page's cursor waits past the last column and erases none of its row, only the rows below;
  // libvterm's, on the last column, would erase that column too. The rows below are erased from
  // the next row's start instead, then the row's last character is written again with its own
  // pen, which leaves libvterm's cursor waiting there again. `fed`: libvterm began reading the
  // sequence. False, having done nothing, where the last column holds no character.
  bool erased_below_margin(bool fed) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    int col = cols - 1;
    VTermScreenCell last{};
    vterm_screen_get_cell(screen, VTermPos{pos.row, col}, &last);
    if (last.chars[0] == kWideRight && col > 0)
      vterm_screen_get_cell(screen, VTermPos{pos.row, --col}, &last);
    // libvterm's cursor waits on the last character's first cell.
    if (pos.col != col || last.chars[0] == 0 || last.chars[0] == kWideRight) return false;
    if (fed) input("\x18");
    if (pos.row + 1 >= rows) return true;
    vterm_screen_flush_damage(screen);
    input(place(pos.row + 1, 0));
    if (following) losing_before(true);
    input("\x1b[J");
    erased('J', 0);
    // As an erase from the cursor's row: the row below continues it no more.
    if (auto& row_marks = marks(); static_cast<std::size_t>(pos.row + 1) < row_marks.size())
      row_marks[static_cast<std::size_t>(pos.row + 1)] = 0;
    std::string again;
    append_sgr(again, cell_pen(last));
    again += place(pos.row, col);
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && last.chars[k]; ++k)
      core::utf8::append(again, static_cast<char32_t>(last.chars[k]));
    append_sgr(again, state_pen(state));
    input(again);
    vterm_screen_flush_damage(screen);
    return true;
  }

  // Output that may hold text: characters with a stand-in (see kWideInPage) reach libvterm as it.
  std::string stand_in_bytes;
  void input_text(const std::uint8_t* p, std::size_t n) {
    const auto bytes = with_stand_ins(p, n, stand_in_bytes);
    vterm_input_write(vt, bytes.data(), bytes.size());
  }

  void write_guarded(const std::uint8_t* p, std::size_t n) {
    while (n) {
      const auto stop = filter.scan(p, n);
      if (stop.at) input_text(p, stop.at);
      if (stop.edit == InputFilter::Edit::kErase && filter.erase().first == 'J' &&
          filter.erase().second == 0 && waiting_since + 1 == filter.moves() &&
          erased_below_margin(stop.length == 1)) {
        waiting_since = filter.moves();  // it waits on, as the text left it
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kErase && filter.erase().first == 'K' &&
          filter.erase().second == 0 && waiting_since + 1 == filter.moves()) {
        // An erase to the end of the row right after text written up to the margin: the page's
        // cursor waits past the last column and erases none of the row; libvterm's, on the last
        // column, would erase it. A sequence libvterm began reading is cancelled.
        if (stop.length == 1) vterm_input_write(vt, "\x18", 1);
        waiting_since = filter.moves();
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kErase || stop.edit == InputFilter::Edit::kReset) {
        if (following) losing_before(stop.edit == InputFilter::Edit::kErase);
        vterm_input_write(vt, reinterpret_cast<const char*>(p + stop.at), stop.length);
        if (stop.edit == InputFilter::Edit::kErase)
          erased(filter.erase().first, filter.erase().second);
        else
          reset();
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kText) {
        write_text(p + stop.at, stop.length);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kShift) {
        // libvterm hands the rows a deletion of lines or a scroll up moves off the top on as
        // leaving the screen; the page's terminal does not keep them above it.
        vterm_screen_flush_damage(screen);
        keeping_above = false;
        VTermPos from{};
        vterm_state_get_cursorpos(state, &from);
        const std::uint64_t moved_before = moved_rects;
        vterm_input_write(vt, reinterpret_cast<const char*>(p + stop.at), stop.length);
        vterm_screen_flush_damage(screen);
        keeping_above = true;
        const char final = static_cast<char>(p[stop.at + stop.length - 1]);
        if (moved_rects == moved_before) shifted_whole(final, from);
        if (final == 'M') lines_edited(from);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kCellEdit) {
        // The page's terminal ends a wait to wrap at the margin on these; libvterm keeps it, and
        // the next character would go on the next row rather than in the last column.
        VTermPos pos{};
        vterm_state_get_cursorpos(state, &pos);
        vterm_input_write(vt, reinterpret_cast<const char*>(p + stop.at), stop.length);
        int rows = 0, cols = 0;
        vterm_get_size(vt, &rows, &cols);
        if (pos.col == cols - 1) {
          std::string bytes = "\x1b[";
          append_number(bytes, cols);
          bytes.push_back('G');
          vterm_input_write(vt, bytes.data(), bytes.size());
        }
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kLineFeed || stop.edit == InputFilter::Edit::kIndex) {
        // A scroll at the region's bottom is delivered at once: libvterm adds up scrolls of one
        // region until damage is flushed, and erases the region, moving nothing, once they add up
        // to its height, which would leave the rows' wrap marks where they were.
        VTermPos pos{};
        vterm_state_get_cursorpos(state, &pos);
        int rows = 0, cols = 0;
        vterm_get_size(vt, &rows, &cols);
        const bool scrolls = pos.row == margin_bottom(rows);
        if (scrolls) vterm_screen_flush_damage(screen);
        line_feeding = stop.edit == InputFilter::Edit::kLineFeed;
        vterm_input_write(vt, reinterpret_cast<const char*>(p + stop.at), stop.length);
        line_feeding = false;
        if (scrolls) vterm_screen_flush_damage(screen);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kRestore) {
        vterm_input_write(vt, reinterpret_cast<const char*>(p + stop.at), stop.length);
        keep_cursor_inside();
        restored_on_screen();
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kSequence) {
        sequence(p + stop.at, stop.length);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kAlternate) {
        switch_screens(p + stop.at, stop.length);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kUp) {
        up(p + stop.at, stop.length);
        p += stop.at + stop.length;
        n -= stop.at + stop.length;
        continue;
      }
      if (stop.edit == InputFilter::Edit::kCancel) vterm_input_write(vt, "\x18", 1);
      if (stop.edit == InputFilter::Edit::kReplace) {
        vterm_input_write(vt, InputFilter::kReplacement.data(), InputFilter::kReplacement.size());
      }
      p += stop.at + stop.length;
      n -= stop.at + stop.length;
    }
  }

  // Text (whole characters): what cannot reach the last column of the cursor's row in one
  // write, and each character from there on by itself, to see whether it wrapped: only a wrap
  // takes the cursor back while text is written. The row it wrapped to is marked.
  void write_text(const std::uint8_t* p, std::size_t n) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    bool by_address = false;
    bool addressed = filter.take_addressed(by_address);
    bool restored = filter.take_restored();
    bool at_margin = waiting_since == filter.moves();
    while (n) {
      VTermPos before{};
      vterm_state_get_cursorpos(state, &before);
      const bool waited = std::exchange(at_margin, false);
      if ((addressed || restored) && before.col == 0)
        rewritten(before.row, p, n, restored, addressed && !by_address);
      if (following && before.col == 0) set_placed(before.row, addressed);
      addressed = restored = false;
      const int width = shown_width(std::clamp(before.row, 0, rows - 1), cols);
      // A cursor in the last two columns may be waiting to wrap (after a wide character, two).
      std::size_t k = 0;
      if (before.col < width - 2) {
        int x = before.col;
        while (k < n) {
          const int w = p[k] < 0x80 ? 1 : 2;  // at most
          if (x + w > width - 1) break;
          x += w;
          k += p[k] < 0x80 ? 1 : core::utf8::lead_length(p[k]);
        }
      }
      if (k > 0) {
        if (following) {
          vterm_screen_flush_damage(screen);
          note_before(before.row, before.col, k);
          drawing_over(before, p, k);
        }
        input_text(p, k);
        if (following) wrote(before, p, k);
        p += k;
        n -= k;
        continue;
      }
      std::size_t len = p[0] < 0x80 ? 1 : core::utf8::lead_length(p[0]);
      // Characters of no width go in the same write as the one before them: libvterm joins a
      // mark to a character in the last column only within the write that put it there.
      const std::string_view rest(reinterpret_cast<const char*>(p), n);
      while (len < n && p[len] >= 0x80) {
        std::size_t next = len;
        const auto cp = core::utf8::next_code_point(rest, next);
        if (!cp || character_width(*cp) != 0) break;
        len = next;
      }
      vterm_screen_flush_damage(screen);
      std::uint32_t next_row_first = 0;
      if (following) {
        note_before(before.row, before.col, 2);
        if (before.row + 1 < rows) next_row_first = cell(before.row + 1, 0).chars[0];
        drawing_over(before, p, std::min(len, core::utf8::lead_length(p[0])));
      }
      input_text(p, len);
      vterm_screen_flush_damage(screen);
      VTermPos after{};
      vterm_state_get_cursorpos(state, &after);
      if (!waited && before.col == cols - 1 && cols > 1 && width == cols &&
          (after.row == before.row + 1 || after.col < before.col)) {
        // A wide character with the cursor on the last column, not waiting to wrap: the page's
        // terminal blanks that column (with the pen) as it wraps the character onto the next
        // row; libvterm leaves the column as it was.
        std::size_t at = 0;
        const auto cp =
            core::utf8::next_code_point(std::string_view(reinterpret_cast<const char*>(p), len), at);
        // An untouched cell is left so (a replay wraps there as the program's output did).
        if (cp && character_width(*cp) == 2 && !untouched(cell(after.row - 1, cols - 1))) {
          input(place(after.row - 1, cols - 1) + "\x1b[X" + place(after.row, after.col));
          vterm_screen_flush_damage(screen);
        }
      }
      // Written up to the margin, where libvterm leaves the cursor on the character waiting to
      // wrap.
      at_margin = after.row == before.row && after.col == before.col;
      auto& row_marks = marks();
      // Only a wrap takes the cursor back, or down a row (on a screen a few columns wide, a
      // character that wraps can land further right than the one before it stood).
      const bool wrapped_on = after.col < before.col || after.row == before.row + 1;
      if (wrapped_on && after.row >= 0 && after.row < static_cast<int>(row_marks.size())) {
        row_marks[static_cast<std::size_t>(after.row)] = 1;
        wraps[screen_index()][static_cast<std::size_t>(after.row)] = 1;
      }
      if (following) {
        // Written where the cursor was, or, wrapped, at the start of the row it went on to.
        const bool wrapped = after.row != before.row || after.col < before.col;
        if (wrapped) {
          // The row it went on to was there before, unless the screen scrolled to make it.
          before_write.assign(1, after.row != before.row ? next_row_first : 0);
        }
        wrote(wrapped ? VTermPos{after.row, 0} : before, p, len);
      }
      p += len;
      n -= len;
    }
    waiting_since = at_margin ? filter.moves() : kNotWaiting;
    VTermPos end{};
    vterm_state_get_cursorpos(state, &end);
    const int width = shown_width(std::clamp(end.row, 0, rows - 1), cols);
    filter.allow_text(
        !following && end.col < width - 2 ? static_cast<std::size_t>(width - 1 - end.col) : 0);
  }

  // The text [p, p + n), about to be written from the start of row `at`, starts with another
  // character than the one the row starts with, written since the row was last read: a new line
  // drawn over it (a transient prompt replacing the prompt, a line editor drawing its line again
  // from the row's start) loses what the row shows, so it is reported first. An edit within the
  // row, or a line drawn again over itself, loses nothing a reading of the row later misses.
  // Noted characters only (note_before).
  void drawing_over(VTermPos at, const std::uint8_t* p, std::size_t n) {
    const auto& rows = dirty[screen_index()];
    if (at.col != 0 || at.row < 0 || at.row >= static_cast<int>(rows.size()) ||
        !(rows[static_cast<std::size_t>(at.row)] & 1) || before_write.empty())
      return;
    std::size_t k = 0;
    const auto cp =
        core::utf8::next_code_point(std::string_view(reinterpret_cast<const char*>(p), n), k);
    const std::uint32_t held = before_write[0];
    if (cp && held != 0 && held != ' ' && held != *cp) lose(at.row, at.row + 1);
  }

  // Notes the source of each cell the text [p, p + n), written from `at` on one row, took.
  void wrote(VTermPos at, const std::uint8_t* p, std::size_t n) {
    const std::string_view text(reinterpret_cast<const char*>(p), n);
    int col = at.col;
    for (std::size_t k = 0; k < n;) {
      const std::size_t start = k;
      const auto cp = core::utf8::next_code_point(text, k);
      if (!cp) {
        ++k;
        continue;
      }
      const int w = character_width(*cp);
      if (w <= 0) continue;  // joined to the character before
      const std::uint32_t source = offset_of(p + start);
      // The same character written again where it was shows what it showed: both bytes wrote it.
      const auto cell_at = static_cast<std::size_t>(col - at.col);
      if (cell_at < before_write.size() &&
          (before_write[cell_at] == *cp || (before_write[cell_at] == 0 && *cp != ' ' &&
                                            (glyph_at(at.row, col) & ~kErased) == *cp))) {
        const std::uint32_t earlier = source_at(at.row, col);
        if (earlier != kNoSource && earlier != source) redrawn.emplace_back(source, earlier);
      }
      for (int c = 0; c < w; ++c) set_source(at.row, col + c, source);
      glyph_at(at.row, col) = *cp;
      col += w;
    }
    set_dirty(at.row);
  }

  // Text written from the first column of a row where the cursor was placed by its address,
  // moved up from below or restored: a row that continued the one above holds a line of its own
  // from now on, unless the text starts with the character the row starts with (a program
  // drawing the same rows again). After a restore, a row that starts blank (where a line
  // editor's wrap left its space) goes on with the same line; so does a row left all blank
  // after a move up (zsh erasing the rows of its line and coming back up to write it on).
  void rewritten(int row, const std::uint8_t* p, std::size_t n, bool restored, bool moved_up) {
    vterm_screen_flush_damage(screen);  // moves so far take their marks along first
    auto& row_marks = marks();
    if (row < 0 || row >= static_cast<int>(row_marks.size()) ||
        !row_marks[static_cast<std::size_t>(row)])
      return;
    std::size_t at = 0;
    const auto first =
        core::utf8::next_code_point(std::string_view(reinterpret_cast<const char*>(p), n), at);
    const auto shown = cell(row, 0).chars[0];
    if (restored && (shown == 0 || shown == ' ')) return;
    if (moved_up && blank_row(row)) return;
    if (!first || shown != *first) row_marks[static_cast<std::size_t>(row)] = 0;
  }

  // A move up, [p, p + n): when every row it crossed, up from the one it left, continues the
  // row above, the cursor went back within one wrapped line (zsh drawing an autosuggestion past
  // the margin and coming back to the typed text), so text written there goes on with the line.
  void up(const std::uint8_t* p, std::size_t n) {
    vterm_screen_flush_damage(screen);  // moves so far take their marks along first
    VTermPos from{}, to{};
    vterm_state_get_cursorpos(state, &from);
    vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
    vterm_state_get_cursorpos(state, &to);
    stop_at_top(from, to);
    vterm_state_get_cursorpos(state, &to);
    const auto& row_marks = marks();
    if (to.row >= from.row || to.row < 0 || from.row >= static_cast<int>(row_marks.size())) return;
    for (int r = to.row + 1; r <= from.row; ++r)
      if (!row_marks[static_cast<std::size_t>(r)]) return;
    filter.up_within_line();
  }

  // The scroll region per screen, as the page's terminal keeps it (one per screen; the alternate
  // screen's starts whole each time it is entered): its first and last rows, -1 for the screen's
  // last row. libvterm keeps one region for both screens; it is given the shown screen's.
  struct Margins {
    int top = 0, bottom = -1;
    bool operator==(const Margins&) const = default;
  };
  Margins margins[2];
  int margin_bottom(int rows) const {
    const int bottom = margins[screen_index()].bottom;
    return bottom < 0 ? rows - 1 : std::min(bottom, rows - 1);
  }

  // The numeric parameters of "ESC [ Pm final" (a missing one is 0), at most 16.
  static int csi_parameters(std::string_view seq, std::array<int, 16>& out) {
    int count = 0, value = 0;
    bool any = false;
    for (std::size_t k = 2; k + 1 < seq.size(); ++k) {
      const char ch = seq[k];
      if (ch >= '0' && ch <= '9') {
        value = std::min(value * 10 + (ch - '0'), 100000);
        any = true;
      } else if ((ch == ';' || ch == ':') && count < 16) {
        out[static_cast<std::size_t>(count++)] = value;
        value = 0;
        any = true;
      }
    }
    if (any && count < 16) out[static_cast<std::size_t>(count++)] = value;
    return count;
  }

  void input(std::string_view bytes) { vterm_input_write(vt, bytes.data(), bytes.size()); }

  // A control sequence libvterm 0.1.4 lacks or does otherwise than the page's terminal
  // (InputFilter::completed), [p, p + n) of it not yet given to libvterm.
  void sequence(const std::uint8_t* p, std::size_t n) {
    vterm_screen_flush_damage(screen);  // moves so far take their marks along first
    const std::string seq(filter.sequence());
    // Instead of the sequence: one whose start libvterm already read is cancelled first.
    const auto replace = [&](std::string_view with) {
      if (filter.sequence_fed()) input("\x18");
      input(with);
    };
    const auto pass = [&] { vterm_input_write(vt, reinterpret_cast<const char*>(p), n); };
    if (seq == "\x1bH") {
      pass();
      return tab_set();
    }
    if (seq == "\x1b" "7") {
      pass();
      return saved_on_screen();
    }
    if (seq.ends_with("!p")) return soft_reset(replace);
    std::array<int, 16> params{};
    const int count = csi_parameters(seq, params);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos from{};
    vterm_state_get_cursorpos(state, &from);
    switch (seq.back()) {
      case 's':  // SCOSC: libvterm reads it as a left and right margin (and homes the cursor)
        replace("\x1b" "7");
        return saved_on_screen();
      case 'u':  // SCORC: libvterm has none
        replace("\x1b" "8");
        keep_cursor_inside();
        restored_on_screen();
        filter.restored();
        return;
      case 'L': {
        vterm_screen_flush_damage(screen);
        const std::uint64_t moved_before = moved_rects;
        pass();
        vterm_screen_flush_damage(screen);
        if (moved_rects == moved_before) shifted_whole('L', from);
        return lines_edited(from);
      }
      case 'B':
      case 'E': {
        // A move down from above the region's bottom stops there (libvterm goes on to the screen's).
        pass();
        VTermPos to{};
        vterm_state_get_cursorpos(state, &to);
        const int bottom = margin_bottom(rows);
        if (from.row <= bottom && to.row > bottom) {
          std::string back = "\x1b[";
          append_number(back, to.row - bottom);
          back.push_back('A');
          input(back);  // up: no line feed for on_movecursor
        }
        return;
      }
      case 'r': {
        // DECSTBM: a region of at least two rows, its bottom past the screen's the screen's own;
        // any other is ignored (libvterm would take it and home the cursor).
        const int top = count >= 1 && params[0] > 0 ? params[0] : 1;
        const int bottom = count < 2 || params[1] == 0 || params[1] > rows ? rows : params[1];
        if (bottom <= top) return replace("");
        margins[screen_index()] = {top - 1, bottom == rows ? -1 : bottom - 1};
        std::string set = "\x1b[";
        append_number(set, top);
        set.push_back(';');
        append_number(set, bottom);
        set.push_back('r');
        return replace(set);
      }
      case 'g':
        pass();
        return tab_clear(count >= 1 ? params[0] : 0, from.col);
      case 'Z':
        // A back tab right after text written up to the margin: the page's cursor waits past the
        // last column and stays there (the next character wraps); libvterm's would go back.
        if (waiting_since + 1 == filter.moves()) return replace("");
        return pass();

      default:
        return pass();
    }
  }

  // Tab stops per screen, as the page's terminal keeps them, per column (past the screen's width
  // too: a stop a narrower screen left is kept). libvterm keeps one set for both screens, and on
  // a resize keeps its stops and sets the default ones in the columns it adds, where the page's
  // terminal sets stops every eight columns again from the last one left below the new width.
  static constexpr int kTabWidth = 8;
  std::vector<std::uint8_t> tabs[2];
  void default_tabs(int s, int cols) {
    auto& t = tabs[s];
    t.assign(static_cast<std::size_t>(std::max(cols, 0)), 0);
    for (int c = 0; c < cols; c += kTabWidth) t[static_cast<std::size_t>(c)] = 1;
  }
  static bool same_tabs(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                        int cols) {
    for (int c = 0; c < cols; ++c) {
      const auto at = static_cast<std::size_t>(c);
      if ((at < a.size() && a[at]) != (at < b.size() && b[at])) return false;
    }
    return true;
  }
  // HTS (ESC H) at the cursor's column.
  void tab_set() {
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    auto& t = tabs[screen_index()];
    const auto at = static_cast<std::size_t>(std::max(pos.col, 0));
    if (at >= t.size()) t.resize(at + 1, 0);
    t[at] = 1;
  }
  // TBC: 0 the stop at the cursor's column `col`, 3 every stop.
  void tab_clear(int param, int col) {
    auto& t = tabs[screen_index()];
    if (param == 3) std::fill(t.begin(), t.end(), 0);
    if (param == 0 && col >= 0 && static_cast<std::size_t>(col) < t.size())
      t[static_cast<std::size_t>(col)] = 0;
  }
  // Both screens' stops after a resize to `cols` columns; libvterm is given the shown one's.
  void tabs_resized(int cols) {
    for (auto& t : tabs) {
      const auto width = static_cast<std::size_t>(cols);
      int from = cols;
      if (!(width < t.size() && t[width])) {
        from = 0;
        for (int c = std::min(cols, static_cast<int>(t.size())) - 1; c > 0; --c)
          if (t[static_cast<std::size_t>(c)]) {
            from = c;
            break;
          }
      }
      if (t.size() < width) t.resize(width, 0);
      for (int c = from; c < cols; c += kTabWidth) t[static_cast<std::size_t>(c)] = 1;
    }
    own_input(tabs_bytes(screen_index(), cols));
  }

  // After a resize: the page's terminal drops both screens' scroll regions (as libvterm was
  // made to) and sets tab stops again.
  void resized(int cols) {
    waiting_since = kNotWaiting;
    saved_scrolled = scrolled_above;  // a resize lays the saved cursor out with the rows
    for (auto& m : margins) m = {};
    tabs_resized(cols);
    vterm_screen_flush_damage(screen);
  }
  // Gives libvterm screen `s`'s stops; the cursor keeps its column.
  void write_tabs(int s, int cols) { input(tabs_bytes(s, cols)); }
  std::string tabs_bytes(int s, int cols) {
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    std::string out = "\x1b[3g";
    const auto& t = tabs[s];
    for (int c = 0; c < cols && static_cast<std::size_t>(c) < t.size(); ++c) {
      if (!t[static_cast<std::size_t>(c)]) continue;
      out += "\x1b[";
      append_number(out, c + 1);
      out += "G\x1bH";
    }
    out += "\x1b[";
    append_number(out, std::clamp(pos.col, 0, cols - 1) + 1);
    out.push_back('G');
    return out;
  }

  // libvterm erases the rows an insertion or deletion of lines or a scroll moves by their
  // number or more, moving none: in the page's terminal they are new rows, continuing nothing.
  void shifted_whole(char final, VTermPos from) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    const int top = margins[screen_index()].top, bottom = margin_bottom(rows);
    const bool lines = final == 'L' || final == 'M';
    if (lines && (from.row < top || from.row > bottom)) return;  // outside the region: no edit
    auto& flags = wraps[screen_index()];
    for (int r = lines ? from.row : top; r <= bottom && r < static_cast<int>(flags.size()); ++r)
      flags[static_cast<std::size_t>(r)] = 0;
  }

  // After an insertion or deletion of lines with the cursor at `from`: inside the scroll region
  // they take the cursor to the first column in the page's terminal (as in xterm).
  void lines_edited(VTermPos from) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    if (from.row >= margins[screen_index()].top && from.row <= margin_bottom(rows)) input("\r");
  }

  // A move up (CUU, CPL) from below the region's top stops there; libvterm goes on to the
  // screen's top. Called with the cursor before and after the move.
  void stop_at_top(VTermPos from, VTermPos to) {
    const int top = margins[screen_index()].top;
    if (from.row >= top && to.row < top) {
      std::string back = "\x1b[";
      append_number(back, top - to.row);
      back.push_back('B');
      // Not a line feed onto the row (on_movecursor), only the rest of the move.
      resizing = true;
      input(back);
      resizing = false;
    }
  }

  // The rows an erase (or a full reset) is about to clear, reported before it.
  void losing_before(bool erase) {
    vterm_screen_flush_damage(screen);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    if (!erase) {
      lose(0, rows, true);
      return forget_sources();
    }
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    const auto [final, param] = filter.erase();
    // On the cursor's row, only the erased cells that hold a character are lost; they are
    // blank from now on.
    const int first = param == 0 ? pos.col : 0, end = param == 1 ? pos.col + 1 : cols;
    bool held = false;
    for (int c = std::max(first, 0); c < std::min(end, grid_cols); ++c) {
      auto& glyph = glyph_at(pos.row, c);
      held |= source_at(pos.row, c) != kNoSource && !(glyph & kErased);
      glyph |= kErased;
    }
    if (final == 'K') return held ? lose(pos.row, pos.row + 1) : void();
    if (param == 0) return lose(held ? pos.row : pos.row + 1, rows);
    if (param == 1) return lose(0, held ? pos.row + 1 : pos.row);
    lose(0, rows, true);
    forget_sources();
  }
  // A screen cleared whole starts anew: nothing drawn after it redraws what it held.
  void forget_sources() {
    auto& grid = sources[screen_index()];
    std::fill(grid.begin(), grid.end(), kNoSource);
    std::fill(glyphs[screen_index()].begin(), glyphs[screen_index()].end(), 0);
  }

  // After a full reset: the screen is cleared, and no row continues another.
  void reset() {
    vterm_screen_flush_damage(screen);
    for (auto& row_marks : continued) std::fill(row_marks.begin(), row_marks.end(), 0);
    for (auto& flags : wraps) std::fill(flags.begin(), flags.end(), 0);
    above.clear();
    kept_primary.reset();
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    for (int s = 0; s < 2; ++s) {
      margins[s] = {};
      default_tabs(s, cols);
      saved[s] = {};
    }
    saved_by = 0;
    laid_out = false;
    saved_scrolled = scrolled_above;
  }

  // After an erase ("ESC [ Ps J" or "ESC [ Ps K", a private marker allowed): a row cleared to
  // its end no longer wraps on into the row below, and the rows below a cleared row continue
  // nothing. Whether the cursor's row continues the one above is left as it was (xterm's
  // model), so that the row a line editor erased after its wrap goes on with the same line.
  void erased(char final, int param) {
    vterm_screen_flush_damage(screen);  // moves so far take their marks along first
    if (final == 'J' && param == 3) {
      // The rows above the screen are cleared; the screen's own stay (libvterm leaves them).
      if (!props.alternate) above.clear();
      return;
    }
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    auto& row_marks = marks();
    const int rows = static_cast<int>(row_marks.size());
    {
      // The page's terminal: the cursor's row erased from its first column or whole (or up to
      // the cursor as part of the screen above it), and every row an erase of the screen clears,
      // continue nothing.
      auto& flags = wraps[screen_index()];
      int cols = 0, height = 0;
      vterm_get_size(vt, &height, &cols);
      const auto clear = [&](int first, int end) {
        for (int r = std::max(first, 0); r < std::min(end, static_cast<int>(flags.size())); ++r)
          flags[static_cast<std::size_t>(r)] = 0;
      };
      const bool whole_row = param == 2 || (param == 0 && pos.col == 0);
      if (final == 'K' && whole_row) clear(pos.row, pos.row + 1);
      if (final == 'J' && param == 0) clear(pos.col == 0 ? pos.row : pos.row + 1, height);
      if (final == 'J' && param == 1) {
        clear(0, pos.row + 1);
        if (pos.col + 1 >= cols) clear(pos.row + 1, pos.row + 2);
      }
      if (final == 'J' && param == 2) clear(0, height);
    }
    int from = 0, to = 0;  // the rows whose marks end
    if (final == 'J') {
      if (param == 0) {
        from = pos.row + 1;
        to = rows;
      } else if (param == 1) {
        to = pos.row + 1;
      } else {
        to = rows;
      }
    } else if (param == 0 || param == 2) {
      from = pos.row + 1;
      to = pos.row + 2;
    }
    for (int r = std::max(from, 0); r < std::min(to, rows); ++r)
      row_marks[static_cast<std::size_t>(r)] = 0;
  }

  void feed(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    const std::uint64_t start = fed;
    fed += bytes.size();
    const std::uint64_t held_from = start - pending_len;
    if (pending_len) {
      // Complete the held-back character on its own, so it is never split inside one write.
      const std::size_t need = core::utf8::lead_length(pending[0]);
      while (pending_len < need && i < bytes.size() && core::utf8::is_continuation(bytes[i])) {
        pending[pending_len++] = bytes[i++];
      }
      if (pending_len < need) {
        if (i == bytes.size()) return;  // still incomplete
        // A byte that cannot continue it: feed the broken start together with what follows,
        // exactly as if the read had not split it.
        std::vector<std::uint8_t> joined(pending, pending + pending_len);
        joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end());
        pending_len = 0;
        base = joined.data();
        base_offset = held_from;
        feed_ready(joined);
        return;
      }
      base = pending;
      base_offset = held_from;
      write(pending, pending_len);
      pending_len = 0;
    }
    base = bytes.data() + i;
    base_offset = start + i;
    feed_ready(bytes.subspan(i));
  }

  // Feeds everything but an incomplete UTF-8 tail, which is held back.
  void feed_ready(std::span<const std::uint8_t> bytes) {
    const std::size_t ready = complete_utf8_prefix(bytes);
    write(bytes.data(), ready);
    for (std::size_t k = ready; k < bytes.size(); ++k) pending[pending_len++] = bytes[k];
    vterm_screen_flush_damage(screen);
  }

  // The primary screen's rows while the alternate screen is shown: libvterm keeps the screen
  // it does not show, but cuts its rows at a narrower margin. A width change meanwhile lays
  // these out again (with the rows above), as the page's terminal lays out its normal screen,
  // and the primary screen is given them when it is shown again.
  struct KeptPrimary {
    std::vector<reflow::LinePtr> rows;
    int cols = 0;
    int y = 0, x = 0;              // the cursor when the alternate screen was entered
    int saved_y = 0, saved_x = 0;  // the cursor mode 1049 saved then
    bool resized = false;
  };
  std::optional<KeptPrimary> kept_primary;

  // The rows of the primary screen with their cells, marks and sources, as a resize lays them out.
  std::vector<reflow::LinePtr> primary_rows() {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    const auto& marks = continued[0];
    std::vector<reflow::LinePtr> out;
    out.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      auto line = std::make_shared<reflow::Line>();
      line->cells.resize(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) {
        auto& cell = line->cells[static_cast<std::size_t>(c)];
        vterm_screen_get_cell(screen, VTermPos{r, c}, &cell.cell);
        if (c + 1 == cols) drop_cut_wide(&cell.cell, 1);
        cell.source = following ? source_at(r, c) : kNoSource;
        cell.glyph = following ? glyph_at(r, c) : 0;
      }
      const auto row = static_cast<std::size_t>(r);
      line->wrapped = row < wraps[0].size() && wraps[0][row];
      line->mark = row < marks.size() ? marks[row] : 0;
      line->flags = following && static_cast<std::size_t>(r) < dirty[0].size()
                        ? dirty[0][static_cast<std::size_t>(r)]
                        : 0;
      out.push_back(std::move(line));
    }
    return out;
  }

  // The page's terminal saves the cursor per screen (DECSC, SCOSC, mode 1049), libvterm in one
  // place for both: where each screen last saved it, and which screen libvterm's is. A restore
  // on the other screen than the one that saved last goes where this screen saved it.
  // The page's terminal also keeps the primary screen's by its row in the whole buffer: rows
  // a line feed scrolls up above the screen (while there is room for them) take it up too.
  // A relayout of the primary screen while the alternate one was shown lays its saved cursor out
  // with its rows, where libvterm's stays: `laid_out` tells that saved[0] is the one to restore.
  VTermPos saved[2]{};
  int saved_by = 0;
  bool laid_out = false;
  std::uint64_t scrolled_above = 0;  // rows scrolled above the primary screen, while kept
  std::uint64_t saved_scrolled = 0;  // ... when the primary screen saved its cursor
  void saved_on_screen() {
    vterm_state_get_cursorpos(state, &saved[screen_index()]);
    saved_by = screen_index();
    if (screen_index() == 0) {
      saved_scrolled = scrolled_above;
      laid_out = false;
    }
  }
  void restored_on_screen() {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos at{};
    vterm_state_get_cursorpos(state, &at);
    if (saved_by != screen_index() || (screen_index() == 0 && laid_out)) at = saved[screen_index()];
    if (screen_index() == 0)
      at.row -= static_cast<int>(std::min<std::uint64_t>(scrolled_above - saved_scrolled, 100000));
    VTermPos now{};
    vterm_state_get_cursorpos(state, &now);
    at = {std::clamp(at.row, 0, rows - 1), std::clamp(at.col, 0, cols - 1)};
    if (at.row != now.row || at.col != now.col) input(place(at.row, at.col));
  }

  // DECSTR, which libvterm 0.1.4 ignores, as the page's terminal does it: the shown screen's
  // scroll region goes; the pen, the origin, insert and autowrap modes, the cursor keys' and
  // paste modes and the character sets are reset; the cursor is shown, and the cursor this screen
  // saved becomes its top left cell with the default pen. The cursor stays where it is (put back
  // on its cell: a wrap pending at the margin is not kept).
  template <class Replace>
  void soft_reset(const Replace& replace) {
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    margins[screen_index()] = {};
    replace(
        "\x1b[0m\x1b[?6l\x1b[4l\x1b[?7h\x1b[?25h\x1b[?1l\x1b>\x1b[?2004l\x1b(B\x0f\x1b[r\x1b[H\x1b"
        "7");
    saved_on_screen();
    input(place(std::clamp(pos.row, 0, rows - 1), std::clamp(pos.col, 0, cols - 1)));
  }

  // Whether `seq` ("CSI ? Pm h" or "l") names one mode only, and it is `mode`.
  static bool only_mode(std::string_view seq, std::string_view mode) {
    return seq.size() == 4 + mode.size() && seq.substr(3, mode.size()) == mode;
  }

  // "CSI ? Pm h" or "l" with mode 47 (the alternate screen's oldest switch, which libvterm 0.1.4
  // lacks) given as 1047, which the page's terminal does alike; empty without one.
  static std::string without_mode_47(std::string_view seq) {
    std::string out(seq.substr(0, std::min<std::size_t>(seq.size(), 3)));
    bool found = false;
    std::size_t k = out.size();
    while (k < seq.size()) {
      std::size_t end = k;
      while (end < seq.size() && seq[end] >= '0' && seq[end] <= '9') ++end;
      const std::string_view number = seq.substr(k, end - k);
      // Leading zeros name the same mode.
      const auto digits = number.substr(std::min(number.find_first_not_of('0'), number.size()));
      if (digits == "47" && end < seq.size()) {
        out += "1047";
        found = true;
      } else {
        out += number;
      }
      if (end < seq.size()) out.push_back(seq[end]);
      k = end + 1;
    }
    return found ? out : std::string();
  }

  // After a switch of screens: libvterm keeps one scroll region and one set of tab stops for
  // both screens, the page's terminal a set per screen, the alternate screen's whole (and the
  // default stops) each time it is entered; libvterm is given the shown screen's.
  void screens_switched(bool left_alternate) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    const int to = left_alternate ? 0 : 1;
    // What libvterm holds: the screen left's.
    const Margins held = margins[1 - to];
    const std::vector<std::uint8_t> held_tabs = tabs[1 - to];
    margins[1] = {};
    default_tabs(1, cols);
    if (margins[to] == held && same_tabs(tabs[to], held_tabs, cols)) return;
    // Setting the region homes the cursor: it is put back on its cell (an address, so a wrap
    // pending at the margin is not).
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    std::string set = "\x1b[";
    append_number(set, margins[to].top + 1);
    set.push_back(';');
    append_number(set, margins[to].bottom < 0 ? rows : margins[to].bottom + 1);
    set.push_back('r');
    input(set + place(std::clamp(pos.row, 0, rows - 1), std::clamp(pos.col, 0, cols - 1)));
    write_tabs(to, cols);
  }

  // A switch to or from the alternate screen, [p, p + n).
  void switch_screens(const std::uint8_t* p, std::size_t n) {
    const std::string seq(filter.sequence());
    const bool fed = filter.sequence_fed();
    filter.take_alternate_saves();
    // libvterm 0.1.4 acts on the first mode of "CSI ? Pm h" only: each is given by itself.
    std::vector<std::string> modes(1);
    for (std::size_t k = 3; k + 1 < seq.size(); ++k) {
      if (seq[k] == ';')
        modes.emplace_back();
      else
        modes.back().push_back(seq[k]);
    }
    if (modes.size() == 1) return switch_screen(seq, p, n, fed);
    if (fed) input("\x18");
    for (const auto& mode : modes) {
      const std::string one = "\x1b[?" + mode + seq.back();
      if (InputFilter::names_alternate(one))
        switch_screen(one, reinterpret_cast<const std::uint8_t*>(one.data()), one.size(), false);
      else
        input(one);
    }
  }

  // A switch of screens by one mode, `seq`, [p, p + n) of it not yet given to libvterm (`fed`:
  // the rest was).
  void switch_screen(std::string_view seq, const std::uint8_t* p, std::size_t n, bool fed) {
    vterm_screen_flush_damage(screen);
    bool saves = false;
    InputFilter::names_alternate(seq, &saves);
    const bool was_alternate = props.alternate;
    const bool waiting = waiting_since + 1 == filter.moves();
    {
      // The alternate screen entered again while it is shown: the page's terminal leaves it as it
      // is (libvterm would clear it); by 1049 it saves the cursor on it.
      const bool single =
          only_mode(seq, "47") || only_mode(seq, "1047") || only_mode(seq, "1049");
      if (was_alternate && single && seq.back() == 'h') {
        if (fed) input("\x18");
        if (only_mode(seq, "1049")) {
          input("\x1b" "7");
          saved_on_screen();
        }
        return;
      }
    }
    if (!was_alternate && saves) {
      vterm_state_get_cursorpos(state, &saved[0]);
      saved_by = 0;
      saved_scrolled = scrolled_above;
      laid_out = false;
    }
    bool kept_resized = false;
    if (!was_alternate) {
      KeptPrimary kept;
      kept.rows = primary_rows();
      int rows = 0;
      vterm_get_size(vt, &rows, &kept.cols);
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      kept.y = kept.saved_y = std::clamp(pos.row, 0, rows - 1);
      kept.x = kept.saved_x = std::clamp(pos.col, 0, kept.cols - 1);
      if (!saves) {
        // Entered by 47 or 1047: the cursor the primary screen saved last is laid out instead.
        kept.saved_y = std::clamp(saved[0].row, 0, rows - 1);
        kept.saved_x = std::clamp(saved[0].col, 0, kept.cols - 1);
      }
      kept_primary = std::move(kept);
    }
    const std::string as_1047 = without_mode_47(seq);
    if (as_1047.empty()) {
      vterm_input_write(vt, reinterpret_cast<const char*>(p), n);
    } else {
      if (fed) input("\x18");
      input(as_1047);
    }
    vterm_screen_flush_damage(screen);
    if (was_alternate != props.alternate) screens_switched(was_alternate);
    kept_resized = kept_primary && kept_primary->resized;
    if (was_alternate && !props.alternate && kept_primary && kept_primary->resized) {
      // The rows laid out while the alternate screen was shown. Mode 1049 puts the cursor where
      // it saved it (laid out with the rows), the others leave it where it is.
      auto& kept = *kept_primary;
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      const int row = saves ? kept.saved_y : pos.row, col = saves ? kept.saved_x : pos.col;
      const int height = static_cast<int>(kept.rows.size());
      continued[0].assign(kept.rows.size(), 0);
      wraps[0].assign(kept.rows.size(), 0);
      for (std::size_t r = 0; r < kept.rows.size(); ++r) {
        continued[0][r] = kept.rows[r]->mark;
        wraps[0][r] = kept.rows[r]->wrapped;
      }
      if (following) {
        const auto cells = kept.rows.size() * static_cast<std::size_t>(kept.cols);
        sources[0].assign(cells, kNoSource);
        glyphs[0].assign(cells, 0);
        dirty[0].assign(kept.rows.size(), 0);
        for (std::size_t r = 0; r < kept.rows.size(); ++r) {
          const auto& line = *kept.rows[r];
          for (std::size_t c = 0; c < line.cells.size() && c < static_cast<std::size_t>(kept.cols);
               ++c) {
            sources[0][r * static_cast<std::size_t>(kept.cols) + c] = line.cells[c].source;
            glyphs[0][r * static_cast<std::size_t>(kept.cols) + c] = line.cells[c].glyph;
          }
          dirty[0][r] = line.flags;
        }
      }
      resizing = true;
      hand_over(kept.rows, kept.cols, std::clamp(row, 0, height - 1),
                std::clamp(col, 0, kept.cols - 1));
      resizing = false;
      pushed = 0;
      // The primary screen's saved cursor stays where it was laid out, for later restores.
      saved[0] = {std::clamp(kept.saved_y, 0, height - 1),
                  std::clamp(kept.saved_x, 0, kept.cols - 1)};
      saved_scrolled = scrolled_above;
      laid_out = true;
    }
    if (!props.alternate) kept_primary.reset();
    keep_cursor_inside();
    if (!was_alternate && props.alternate && waiting) {
      // The page's cursor waits to wrap on the alternate screen too; libvterm's stopped waiting.
      // A blank written on the last column makes it wait again, and an erase of that cell, which
      // does not move the cursor, leaves it waiting.
      int rows = 0, cols = 0;
      vterm_get_size(vt, &rows, &cols);
      VTermPos pos{};
      vterm_state_get_cursorpos(state, &pos);
      if (cols >= 2 && pos.col == cols - 1) input("\x1b[D\x1b[C \x1b[X");
      vterm_screen_flush_damage(screen);
    }
    if (saves && !props.alternate && !kept_resized) restored_on_screen();
  }

  // libvterm restores a saved cursor (DECRC, leaving mode 1049) where it was saved, also when
  // the screen has become smaller since: outside it, where an insertion or deletion of lines
  // then moves memory outside the screen. The cursor is put on the nearest cell inside. It also
  // leaves the cursor waiting to wrap if it was just before, where a restored cursor stands on
  // its cell (as in the page's terminal): it is put on that cell again, which ends the wait.
  void keep_cursor_inside() {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    if (pos.row >= 0 && pos.row < rows && pos.col >= 0 && pos.col < cols) {
      if (pos.col < cols - 2) return;
      std::string bytes = "\x1b[";
      append_number(bytes, pos.col + 1);
      bytes.push_back('G');
      vterm_input_write(vt, bytes.data(), bytes.size());
      return;
    }
    const std::string bytes =
        place(std::clamp(pos.row, 0, rows - 1), std::clamp(pos.col, 0, cols - 1));
    vterm_input_write(vt, bytes.data(), bytes.size());
  }

  // The alternate screen shown takes a new size: the kept primary rows are laid out again.
  void relayout_kept(int new_rows, int new_cols) {
    if (!kept_primary) return;
    auto& kept = *kept_primary;
    reflow::Buffer buffer;
    buffer.cols = kept.cols;
    buffer.rows = static_cast<int>(kept.rows.size());
    buffer.scrollback = kScrollback;
    buffer.blank = blank_cell();
    for (auto& line : above) {
      line->cells.resize(static_cast<std::size_t>(kept.cols), buffer.blank);
      buffer.lines.push_back(std::move(line));
    }
    buffer.ybase = static_cast<int>(above.size());
    above.clear();
    for (auto& line : kept.rows) buffer.lines.push_back(std::move(line));
    buffer.y = kept.y;
    buffer.x = kept.x;
    buffer.saved_y = kept.saved_y;
    buffer.saved_x = kept.saved_x;
    buffer.resize(new_cols, new_rows);
    const auto base = static_cast<std::size_t>(buffer.ybase);
    for (std::size_t i = 0; i < base; ++i) {
      auto& cells = buffer.lines[i]->cells;
      while (!cells.empty() && untouched(cells.back().cell)) cells.pop_back();
      buffer.lines[i]->flags = 0;
      above.push_back(buffer.lines[i]);
    }
    kept.rows.assign(buffer.lines.begin() + static_cast<std::ptrdiff_t>(base),
                     buffer.lines.begin() + static_cast<std::ptrdiff_t>(base) + new_rows);
    kept.cols = new_cols;
    kept.y = buffer.y;
    kept.x = buffer.x;
    kept.saved_y = std::clamp(buffer.saved_y, 0, new_rows - 1);
    kept.saved_x = buffer.saved_x;
    kept.resized = true;
  }

  // The primary screen, shown, takes a new size as the page's terminal takes it: its rows and
  // those above it are laid out again (reflow.h), then handed to libvterm, which does not reflow.
  void relayout(int new_rows, int new_cols) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    reflow::Buffer buffer;
    buffer.cols = cols;
    buffer.rows = rows;
    buffer.scrollback = kScrollback;
    buffer.blank = blank_cell();
    buffer.lines.reserve(above.size() + static_cast<std::size_t>(rows));
    for (auto& line : above) {
      line->cells.resize(static_cast<std::size_t>(cols), buffer.blank);
      buffer.lines.push_back(std::move(line));
    }
    buffer.ybase = static_cast<int>(above.size());
    above.clear();
    for (auto& line : primary_rows()) buffer.lines.push_back(std::move(line));
    buffer.y = std::clamp(pos.row, 0, rows - 1);
    buffer.x = std::clamp(pos.col, 0, cols - 1);
    resizing = true;
    if (pos.col >= cols - 2) {
      // A cursor waiting to wrap stands past the last column; libvterm shows where it waits
      // (after a character, or after a wide one, a column before) only by stepping on when the
      // row gets room.
      vterm_set_size(vt, rows, cols + 1);
      VTermPos probe{};
      vterm_state_get_cursorpos(state, &probe);
      if (probe.col > pos.col) buffer.x = cols;
    }

    buffer.resize(new_cols, new_rows);

    const auto lines = std::span(buffer.lines);
    const auto base = static_cast<std::size_t>(buffer.ybase);
    for (std::size_t i = 0; i < base; ++i) {
      auto& cells = lines[i]->cells;
      while (!cells.empty() && untouched(cells.back().cell)) cells.pop_back();
      lines[i]->flags = 0;
      above.push_back(lines[i]);
    }
    const auto shown = lines.subspan(base, static_cast<std::size_t>(new_rows));
    for (int k = 0; k < 2; ++k) {
      continued[k].assign(static_cast<std::size_t>(new_rows), 0);
      wraps[k].assign(static_cast<std::size_t>(new_rows), 0);
    }
    for (std::size_t r = 0; r < shown.size(); ++r) {
      continued[0][r] = shown[r]->mark;
      wraps[0][r] = shown[r]->wrapped;
    }
    if (following) {
      grid_cols = new_cols;
      const auto cells = static_cast<std::size_t>(new_rows) * static_cast<std::size_t>(new_cols);
      for (int s = 0; s < 2; ++s) {
        sources[s].assign(cells, kNoSource);
        glyphs[s].assign(cells, 0);
        dirty[s].assign(static_cast<std::size_t>(new_rows), 0);
      }
      for (int r = 0; r < new_rows; ++r) {
        const auto& line = *shown[static_cast<std::size_t>(r)];
        for (int c = 0; c < new_cols && static_cast<std::size_t>(c) < line.cells.size(); ++c) {
          const auto at = static_cast<std::size_t>(r) * static_cast<std::size_t>(new_cols) +
                          static_cast<std::size_t>(c);
          sources[0][at] = line.cells[static_cast<std::size_t>(c)].source;
          glyphs[0][at] = line.cells[static_cast<std::size_t>(c)].glyph;
        }
        dirty[0][static_cast<std::size_t>(r)] = line.flags;
      }
    }
    hand_over(shown, new_cols, buffer.y, buffer.x);
    resizing = false;
    pushed = 0;
  }

  // Gives libvterm `rows` as its primary screen, `cols` wide, and puts the cursor at
  // [row, col]. libvterm takes cells only from the rows above the screen that a taller screen
  // brings back: the screen is made one row high, then a row taller than `rows` with `rows`
  // brought back above the one left, which then goes again (scrolled off the bottom). The parser is given a few controls
  // of its own meanwhile: a sequence the program's output left unfinished is begun again after.
  static std::string place(int r, int c) {
    std::string out = "\x1b[";
    append_number(out, r + 1);
    out.push_back(';');
    append_number(out, c + 1);
    out.push_back('H');
    return out;
  }

  // The alternate screen, shown, is to lose rows: the page's terminal drops the rows below the
  // cursor first, then those at the top, where libvterm keeps the top rows. The rows it keeps are
  // scrolled up to the top first.
  void shorten_alternate(int new_rows) {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    VTermPos pos{};
    vterm_state_get_cursorpos(state, &pos);
    const int below = std::max(rows - 1 - pos.row, 0);
    const int up = rows - new_rows - below;
    if (!props.alternate || new_rows >= rows || up <= 0) return;
    std::string bytes = "\x1b[r\x1b[";
    append_number(bytes, up);
    bytes += "S" + place(pos.row - up, pos.col);
    own_input(bytes);
    vterm_screen_flush_damage(screen);
  }

  // Bytes of the screen's own given to libvterm between two pieces of output: a sequence the
  // output left unfinished is cancelled first and begun again after.
  void own_input(const std::string& bytes) {
    const std::string unfinished(filter.unfinished());
    if (!unfinished.empty()) vterm_input_write(vt, "\x18", 1);
    vterm_input_write(vt, bytes.data(), bytes.size());
    if (!unfinished.empty()) vterm_input_write(vt, unfinished.data(), unfinished.size());
  }

  void hand_over(std::span<const reflow::LinePtr> rows, int cols, int row, int col) {
    const int height = static_cast<int>(rows.size());
    int old_rows = 0, old_cols = 0;
    vterm_get_size(vt, &old_rows, &old_cols);
    const std::string unfinished(filter.unfinished());
    const auto input = [&](const std::string& bytes) {
      vterm_input_write(vt, bytes.data(), bytes.size());
    };
    if (!unfinished.empty()) input("\x18");
    // The page's terminal drops the scroll region on a resize too; with it gone, an address is
    // the screen's own whatever the origin mode.
    input("\x1b[r" + place(old_rows - 1, 0));
    handing.assign(rows.begin(), rows.end());
    handing_rows = true;
    vterm_set_size(vt, 1, cols);
    vterm_set_size(vt, height + 1, cols);
    handing_rows = false;
    handing.clear();
    // The row left over goes off the bottom of a scroll down; the blank row that makes goes off
    // the top when the screen is made a row shorter with the cursor on its last row.
    input(place(height, 0) + "\x1b[T");
    vterm_set_size(vt, height, cols);
    // Double-width or double-height lines are not kept through a relayout.
    std::string single;
    for (int r = 0; r < height; ++r) {
      const VTermLineInfo* info = vterm_state_get_lineinfo(state, r);
      if (info && (info->doublewidth || info->doubleheight)) single += place(r, 0) + "\x1b#5";
    }
    input(single + place(row, col));
    vterm_screen_flush_damage(screen);
    if (!unfinished.empty()) input(unfinished);
  }

  // The columns a row shows: a double-width or double-height line shows only its left half.
  // libvterm 0.1 keeps one set of line attributes for both screens, so a line made double on the
  // alternate screen becomes double on the primary one too while keeping its cells there; what
  // lies past the half is not shown, cannot be reached and is erased by a redraw.
  int shown_width(int row, int cols) const {
    const VTermLineInfo* info = vterm_state_get_lineinfo(state, row);
    return info && (info->doublewidth || info->doubleheight) ? cols / 2 : cols;
  }

  // Whether row `row` shows nothing but blanks.
  bool blank_row(int row) const {
    int rows = 0, cols = 0;
    vterm_get_size(vt, &rows, &cols);
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen, VTermPos{row, c}, &cell);
      if (cell.chars[0] != 0 && cell.chars[0] != ' ') return false;
    }
    return true;
  }

  // libvterm's cell, as it reads it: of the row being pushed off the top, the one it read for
  // that, else read into `scratch`. Its characters end at the first zero; those after it may
  // not be zeros.
  const VTermScreenCell& raw_cell(int row, int col, VTermScreenCell& scratch) const {
    if (row == pushed && col >= 0 && static_cast<std::size_t>(col) < pushing.size())
      return pushing[static_cast<std::size_t>(col)];
    vterm_screen_get_cell(screen, VTermPos{row, col}, &scratch);
    return scratch;
  }

  // A cell as it was written: libvterm reports reverse video (DECSCNM) by flipping every
  // cell's reverse attribute, which the serialised form restores with its own "CSI ? 5 h".
  VTermScreenCell cell(int row, int col) const {
    VTermScreenCell scratch{};
    VTermScreenCell c = raw_cell(row, col, scratch);
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL; ++k)
      if (!c.chars[k]) {
        std::fill(c.chars + k, std::end(c.chars), 0);
        break;
      }
    if (props.reverse) c.attrs.reverse = !c.attrs.reverse;
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && c.chars[k]; ++k)
      c.chars[k] = from_stand_in(c.chars[k]);
    if (c.width == 2 && c.chars[0] != kWideRight && character_width(c.chars[0]) != 2)
      c.width = 1;  // see the right half below
    if (c.width == 1 && c.chars[0] >= 0x1100 && c.chars[0] != kWideRight &&
        character_width(c.chars[0]) == 2) {
      // A wide character without its right half: in the last column (cut there by a narrower
      // width, or pushed there by insertions), or with that half written over, erased, or
      // shifted away since. The page's terminal blanks the whole character then (libvterm keeps
      // the left half): it shows, and is serialised, as the erased cell it leaves. One in the
      // last column a double-width line shows keeps its place there (a replay cannot write
      // its right half past that column).
      int rows = 0, cols = 0;
      vterm_get_size(vt, &rows, &cols);
      if (col + 1 == cols || col + 1 < shown_width(row, cols))
        std::fill(std::begin(c.chars), std::end(c.chars), 0);
    }
    if (c.chars[0] == kWideRight) {
      // Erasing or shifting part of a wide character can leave a right half without its
      // character; it is shown, and serialised, as the blank it is.
      VTermScreenCell scratch_left{};
      const VTermScreenCell& left = col > 0 ? raw_cell(row, col - 1, scratch_left) : scratch_left;
      // libvterm reads a cell's width off the cell after it: a narrow character written over a
      // wide one's left half has that half's marker after it, and is not wide for all that.
      if (col == 0 || left.chars[0] == 0 || left.chars[0] == kWideRight || left.width != 2 ||
          character_width(from_stand_in(left.chars[0])) != 2) {
        c.chars[0] = 0;
        c.width = 1;
      }
    }
    return c;
  }
};

std::size_t complete_utf8_prefix(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::size_t back = 0;
  while (back < n && back < 4) {
    const std::uint8_t b = bytes[n - 1 - back];
    if (core::utf8::is_continuation(b)) {
      ++back;
      continue;
    }
    const std::size_t need = core::utf8::lead_length(b);
    return need > back + 1 ? n - 1 - back : n;
  }
  return n;
}

int character_width(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7F) return 1;
  if (cp >= 0x110000) return 1;
  // Never destroyed: a width may be asked for while other statics are torn down.
  static WidthTable* const table = new WidthTable;
  return table->of(cp);
}

Screen::Screen(std::uint16_t rows, std::uint16_t cols, Queries queries)
    : impl_(std::make_unique<Impl>(rows, cols, queries)) {}
Screen::~Screen() = default;
Screen::Screen(Screen&&) noexcept = default;
Screen& Screen::operator=(Screen&&) noexcept = default;

void Screen::feed(std::span<const std::uint8_t> bytes) { impl_->feed(bytes); }

void Screen::pass_over(std::size_t bytes) { impl_->fed += bytes; }

void Screen::never_resized() { impl_->cells_above = false; }

std::size_t Screen::rows_above() const { return impl_->above.size(); }

void Screen::drop_rows_above() { impl_->above.clear(); }

std::string Screen::take_replies() { return std::exchange(impl_->replies, {}); }

void Screen::resize(std::uint16_t rows, std::uint16_t cols) {
  auto& impl = *impl_;
  vterm_screen_flush_damage(impl.screen);          // moves so far take their marks along first
  if (impl.following) impl.lose(0, this->rows());  // a narrower or shorter screen cuts rows
  if (!impl.props.alternate) {
    impl.relayout(rows, cols);
    impl.resized(cols);
    impl.filter.allow_text(0);
    return;
  }
  impl.relayout_kept(rows, cols);
  impl.shorten_alternate(rows);
  VTermPos before{}, after{};
  vterm_state_get_cursorpos(impl.state, &before);
  impl.resizing = true;
  vterm_set_size(impl.vt, rows, cols);
  vterm_screen_flush_damage(impl.screen);
  impl.resizing = false;
  vterm_state_get_cursorpos(impl.state, &after);
  // As on the primary screen, the scroll region goes; the cursor stays where it is.
  impl.own_input("\x1b[r" + Impl::place(std::max(after.row, 0), std::max(after.col, 0)));
  vterm_screen_flush_damage(impl.screen);
  // The alternate screen is shown: it is not laid out again (nor by the page's terminal), every
  // row keeps its cells (cut at a narrower margin), so a row still continues the one above; it
  // lost its rows below the cursor, then those at the top, before (shorten_alternate). The
  // primary screen's rows are laid out again when it is shown (relayout_kept).
  const int scrolled = impl.props.alternate ? 0 : std::max(before.row - after.row, 0);
  for (int screen = 0; screen < 2; ++screen) {
    auto& marks = impl.continued[screen];
    const auto gone =
        std::min<std::size_t>(screen == 0 ? static_cast<std::size_t>(scrolled) : 0, marks.size());
    for (auto* flags : {&marks, &impl.wraps[screen]}) {
      flags->erase(flags->begin(),
                   flags->begin() + static_cast<std::ptrdiff_t>(std::min(gone, flags->size())));
      flags->resize(rows, 0);
    }
    // The row above the top one is gone for the line editors' marks; the page's terminal keeps
    // a row's own wrap flag whatever became of the row above.
    if (!marks.empty()) marks[0] = 0;
    if (!impl.following) continue;
    // The cells' sources stay with the cells, as the marks do.
    auto& grid = impl.sources[screen];
    const int old_cols = impl.grid_cols;
    const std::size_t old_rows = old_cols ? grid.size() / static_cast<std::size_t>(old_cols) : 0;
    auto& glyph_grid = impl.glyphs[screen];
    std::vector<std::uint32_t> moved(static_cast<std::size_t>(rows) * cols, kNoSource);
    std::vector<std::uint32_t> moved_glyphs(moved.size(), 0);
    for (std::size_t r = gone; r < old_rows && r - gone < rows; ++r)
      for (int c = 0; c < std::min<int>(old_cols, cols); ++c) {
        const std::size_t to = (r - gone) * cols + static_cast<std::size_t>(c);
        const std::size_t from =
            r * static_cast<std::size_t>(old_cols) + static_cast<std::size_t>(c);
        moved[to] = grid[from];
        if (from < glyph_grid.size()) moved_glyphs[to] = glyph_grid[from];
      }
    grid = std::move(moved);
    glyph_grid = std::move(moved_glyphs);
    auto& changed = impl.dirty[screen];
    changed.erase(changed.begin(),
                  changed.begin() + static_cast<std::ptrdiff_t>(std::min(gone, changed.size())));
    changed.resize(rows, 0);
  }
  if (impl.following) impl.grid_cols = cols;
  impl.resized(cols);
  impl.filter.allow_text(0);
}

void Screen::follow(Losing losing) {
  auto& impl = *impl_;
  vterm_screen_flush_damage(impl.screen);
  // Moves are reported as they are made, so that a row leaving the top is read before the
  // sources move with the rows.
  vterm_screen_set_damage_merge(impl.screen, VTERM_DAMAGE_CELL);
  vterm_screen_set_callbacks(impl.screen, &Impl::kFollowing, &impl);
  impl.losing = std::move(losing);
  impl.following = true;
  impl.grid_cols = cols();
  for (int s = 0; s < 2; ++s) {
    impl.sources[s].assign(static_cast<std::size_t>(rows()) * cols(), kNoSource);
    impl.glyphs[s].assign(impl.sources[s].size(), 0);
    impl.dirty[s].assign(rows(), 0);
  }
  impl.filter.allow_text(0);
}

bool Screen::may_hold(int row, std::uint32_t from, std::uint32_t to) const {
  const auto& impl = *impl_;
  const auto& grid = impl.sources[impl.screen_index()];
  if (!impl.following || row < 0 || row >= rows()) return false;
  const auto begin = grid.begin() + static_cast<std::ptrdiff_t>(row) * impl.grid_cols;
  if (begin + impl.grid_cols > grid.end()) return false;
  return std::any_of(begin, begin + impl.grid_cols,
                     [&](std::uint32_t s) { return s != kNoSource && s >= from && s < to; });
}

bool Screen::changed(int row) const {
  const auto& rows = impl_->dirty[impl_->screen_index()];
  return row >= 0 && row < static_cast<int>(rows.size()) &&
         (rows[static_cast<std::size_t>(row)] & 1);
}

bool Screen::placed(int row) const {
  const auto& rows = impl_->dirty[impl_->screen_index()];
  return row >= 0 && row < static_cast<int>(rows.size()) &&
         (rows[static_cast<std::size_t>(row)] & 2);
}

void Screen::read(int row) {
  auto& rows = impl_->dirty[impl_->screen_index()];
  if (row >= 0 && row < static_cast<int>(rows.size())) rows[static_cast<std::size_t>(row)] &= 2;
}

bool Screen::continues(int row) const { return impl_->continues(row); }

bool Screen::wrapped(int row) const {
  const auto& flags = impl_->wraps[impl_->screen_index()];
  return row >= 0 && row < static_cast<int>(flags.size()) && flags[static_cast<std::size_t>(row)];
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> Screen::take_redrawn() {
  return std::exchange(impl_->redrawn, {});
}

std::size_t Screen::row_text(int row, std::string& text,
                             std::vector<std::uint32_t>& sources) const {
  const auto& impl = *impl_;
  const int cols = this->cols();
  const auto& grid = impl.sources[impl.screen_index()];
  std::size_t last = text.size();
  const int width = impl.shown_width(row, cols);
  VTermScreenCell scratch{};
  for (int c = 0; c < width; ++c) {
    const std::size_t at =
        static_cast<std::size_t>(row) * static_cast<std::size_t>(impl.grid_cols) +
        static_cast<std::size_t>(c);
    const std::uint32_t source =
        impl.following && c < impl.grid_cols && at < grid.size() ? grid[at] : kNoSource;
    // Most cells are blank, or hold printable ASCII alone, which shows as it is.
    const VTermScreenCell& raw = impl.raw_cell(row, c, scratch);
    if (raw.chars[0] == 0) {
      text.push_back(' ');
      sources.push_back(kNoSource);
      continue;
    }
    if (raw.chars[0] >= 0x20 && raw.chars[0] < 0x7F && raw.chars[1] == 0) {
      text.push_back(static_cast<char>(raw.chars[0]));
      sources.push_back(source);
      if (raw.chars[0] != ' ') last = text.size();
      continue;
    }
    const auto cell = impl.cell(row, c);
    if (cell.chars[0] == kWideRight) continue;
    if (cell.chars[0] == 0 || (c + 1 == cols && character_width(cell.chars[0]) == 2)) {
      text.push_back(' ');
      sources.push_back(kNoSource);
      continue;
    }
    for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k)
      core::utf8::append(text, cell.chars[k]);
    sources.resize(text.size(), source);
    if (!(cell.chars[0] == ' ' && cell.chars[1] == 0)) last = text.size();
  }
  return last;
}

std::uint16_t Screen::rows() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(rows);
}

std::uint16_t Screen::cols() const {
  int rows = 0, cols = 0;
  vterm_get_size(impl_->vt, &rows, &cols);
  return static_cast<std::uint16_t>(cols);
}

std::array<std::uint16_t, 2> Screen::cursor() const {
  VTermPos pos{};
  vterm_state_get_cursorpos(impl_->state, &pos);
  const int row = std::clamp(pos.row, 0, rows() - 1);
  // libvterm leaves a cursor that was further right than a line's shown half where it was, while
  // every cursor move (and a replay) lands inside.
  int col = std::clamp(pos.col, 0, impl_->shown_width(row, cols()) - 1);
  // A wide character written up to the margin: libvterm's cursor waits to wrap on its first
  // column, the page's past the last one, shown on the last.
  if (impl_->waiting_since == impl_->filter.moves() && col + 2 == cols() &&
      impl_->shown_width(row, cols()) == cols() &&
      character_width(impl_->cell(row, col).chars[0]) == 2)
    col = cols() - 1;
  return {static_cast<std::uint16_t>(row), static_cast<std::uint16_t>(col)};
}

bool Screen::alternate_screen() const { return impl_->props.alternate; }
bool Screen::cursor_visible() const { return impl_->props.cursor_visible; }

std::string Screen::text() const { return shown(false, nullptr); }

std::string Screen::lines(std::vector<std::size_t>* joins, std::vector<std::size_t>* starts) const {
  return shown(true, joins, starts);
}

std::string Screen::shown(bool joined, std::vector<std::size_t>* joins,
                          std::vector<std::size_t>* starts) const {
  const int rows = this->rows(), cols = this->cols();
  std::string out;
  std::size_t kept = 0;  // length of `out` up to the last row with text
  const std::size_t joins_before = joins ? joins->size() : 0;
  for (int r = 0; r < rows; ++r) {
    if (r && !(joined && impl_->continues(r)))
      out.push_back('\n');
    else if (r && joins)
      joins->push_back(out.size());
    // A row its line goes on from keeps the blanks written into it: they are part of the line.
    const bool goes_on = joined && impl_->continues(r + 1);
    const std::size_t row_start = out.size();
    if (starts) starts->push_back(row_start);
    std::size_t row_end = row_start;
    std::size_t written_end = row_start;
    const int width = impl_->shown_width(r, cols);
    for (int c = 0; c < width; ++c) {
      const auto cell = impl_->cell(r, c);
      if (cell.chars[0] == kWideRight) continue;  // right half of a wide
      // libvterm keeps a wide character that insertions (ICH, DECIC) pushed into the last
      // column there without its right half, where no output can put one back and terminals
      // drop it: it is shown, and serialised, as a blank.
      if (cell.chars[0] == 0 || (c + 1 == cols && character_width(cell.chars[0]) == 2)) {
        out.push_back(' ');
        continue;
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) {
        core::utf8::append(out, cell.chars[k]);
      }
      written_end = out.size();
      if (!(cell.chars[0] == ' ' && cell.chars[1] == 0)) row_end = out.size();
    }
    if (goes_on) row_end = written_end;
    out.resize(row_end);
    if (row_end > row_start) kept = out.size();
  }
  out.resize(kept);
  if (starts)
    for (auto& at : *starts) at = std::min(at, kept);
  // Joins past the last row with text join nothing.
  if (joins)
    while (joins->size() > joins_before && joins->back() >= kept) joins->pop_back();
  return out;
}

std::vector<std::uint8_t> Screen::ansi() const {
  const auto& p = impl_->props;
  const int rows = this->rows(), cols = this->cols();
  std::string out;
  out.reserve(static_cast<std::size_t>(rows) * (cols + 16) + 64);
  if (p.alternate) out += "\x1b[?1049h";
  out += "\x1b[0m\x1b[H\x1b[2J";
  if (p.reverse) out += "\x1b[?5h";

  Pen current{};
  current.fg.type = VTERM_COLOR_DEFAULT_FG;
  current.bg.type = VTERM_COLOR_DEFAULT_BG;
  // Where the cursor stands after the last character written on the row before (-1: not after
  // a character). When the first character of a row that continues it would not fit there, it
  // is written without moving the cursor: it wraps, as the program's did.
  int after_last = -1;
  // Rows whose last cell was written only to wrap onto the next row: erased again at the end.
  std::vector<int> wrapped_blank;
  for (int r = 0; r < rows; ++r) {
    bool wraps_here = false;
    if (impl_->continues(r)) {
      if (after_last >= 0) {
        const int first = std::max(character_width(impl_->cell(r, 0).chars[0]), 1);
        wraps_here = after_last + first > cols;
      }
      // A line that wrapped at a margin its row no longer reaches (the terminal was widened
      // since): a blank written in the row's untouched last cell takes the cursor to the margin,
      // the row's first character wraps there, and the cell is erased again afterwards.
      const auto last_cell = impl_->cell(r - 1, cols - 1);
      if (!wraps_here && last_cell.chars[0] == 0 && default_pen(cell_pen(last_cell))) {
        out += "\x1b[0m\x1b[";
        append_number(out, r);
        out.push_back(';');
        append_number(out, cols);
        out += "H ";
        current = Pen{};
        current.fg.type = VTERM_COLOR_DEFAULT_FG;
        current.bg.type = VTERM_COLOR_DEFAULT_BG;
        wrapped_blank.push_back(r - 1);
        wraps_here = true;
      }
    }
    after_last = -1;
    const VTermLineInfo* info = vterm_state_get_lineinfo(impl_->state, r);
    const bool line_attr = info && (info->doublewidth || info->doubleheight);
    // Only the shown half of a double-width line is written, while the line is still
    // single-width, as a program may have done (a wide character can then sit in the last
    // column shown); the line attribute is set afterwards.
    const int width = impl_->shown_width(r, cols);
    // The last cell that differs from an untouched blank; everything after it is left alone.
    int last = -1;
    for (int c = width - 1; c >= 0; --c) {
      const auto cell = impl_->cell(r, c);
      if (cell.chars[0] != 0 || !default_pen(cell_pen(cell))) {
        last = c;
        break;
      }
    }
    if (last < 0 && !line_attr) continue;

    if (!wraps_here) {
      out += "\x1b[";
      append_number(out, r + 1);
      out += ";1H";
    }

    int blanks = 0;      // untouched blanks not yet skipped over
    bool force = false;  // the next cell must be written even if it is an untouched blank
    // Where a replay's cursor stands in this row; a character found elsewhere (after a wide
    // character libvterm left half overwritten) keeps the row from ending in a wrap.
    int replay_col = 0;
    bool in_step = true;
    auto erase_here = [&](int run) {
      after_last = -1;
      replay_col += run;
      out += "\x1b[";
      append_number(out, run);
      out += "X\x1b[";
      append_number(out, run);
      out.push_back('C');
    };
    for (int c = 0; c <= last; ++c) {
      const auto cell = impl_->cell(r, c);
      if (cell.chars[0] == kWideRight) continue;
      const Pen pen = cell_pen(cell);
      if (cell.chars[0] == 0 && default_pen(pen) && !force) {
        ++blanks;
        continue;
      }
      force = false;
      if (blanks) {
        out += "\x1b[";
        append_number(out, blanks);
        out.push_back('C');
        replay_col += blanks;
        blanks = 0;
      }
      if (!same_pen(pen, current)) {
        append_sgr(out, pen);
        current = pen;
      }
      if (cell.chars[0] == 0) {
        // An erased cell with colour or attributes: erase it again with the same pen, which
        // keeps it empty (a space would become a character), then step over it.
        int run = 1;
        while (c + run <= last) {
          const auto next = impl_->cell(r, c + run);
          if (next.chars[0] != 0 || !same_pen(cell_pen(next), pen)) break;
          ++run;
        }
        erase_here(run);
        c += run - 1;
        continue;
      }
      const int step = character_width(cell.chars[0]);
      if (c + 1 == cols && (cell.width == 2 || step == 2)) {
        // A wide character pushed into the last column (by insertions) cannot be written
        // there: it would wrap onto the next row. Its cell is kept empty instead, as text()
        // shows it.
        erase_here(1);
        continue;
      }
      if (replay_col != c) in_step = false;
      if (step == 0) {
        // A combining mark on its own: libvterm would join it to a character that ended just
        // before it. A blank written and stepped back over first leaves it nothing to join.
        out += " \x1b[";
        append_number(out, c + 1);
        out.push_back('G');
      }
      for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k]; ++k) {
        core::utf8::append(out, cell.chars[k]);
      }
      // A wide character whose right half was later overwritten or erased: put the cursor on
      // that half again and write it, whatever it holds, as the program did.
      const bool broken_wide =
          (cell.width == 2 && c + 1 < width && impl_->cell(r, c + 1).chars[0] != kWideRight) ||
          (cell.width == 1 && c + 1 < width && step == 2);
      if (broken_wide || step == 0) {
        // After a lone mark the cursor has not moved: it is put on the next cell.
        out += "\x1b[";
        append_number(out, c + 2);
        out.push_back('G');
        force = broken_wide;
        replay_col = c + 1;
      } else {
        after_last = c + step;
        replay_col = c + step;
      }
    }
    if (!in_step) after_last = -1;
    if (force && last + 1 < width) {
      const Pen pen = cell_pen(impl_->cell(r, last + 1));
      if (!same_pen(pen, current)) {
        append_sgr(out, pen);
        current = pen;
      }
      erase_here(1);
    }
    if (line_attr) {
      // Making a line double-width erases its right half with the current pen, so that pen is
      // chosen from the right half first.
      const Pen pen = cell_pen(impl_->cell(r, width));
      if (!same_pen(pen, current)) {
        append_sgr(out, pen);
        current = pen;
      }
      after_last = -1;
      if (info->doubleheight) {
        out += info->doubleheight == 1 ? "\x1b#3" : "\x1b#4";
      } else {
        out += "\x1b#6";
      }
    }
  }

  if (!wrapped_blank.empty()) {
    out += "\x1b[0m";
    for (const int r : wrapped_blank) {
      out += "\x1b[";
      append_number(out, r + 1);
      out.push_back(';');
      append_number(out, cols);
      out += "H\x1b[X";
    }
  }

  // The pen the program left selected, so its next output looks the same here.
  append_sgr(out, state_pen(impl_->state));

  const auto [row, col] = cursor();
  out += "\x1b[";
  append_number(out, row + 1);
  out.push_back(';');
  append_number(out, col + 1);
  out.push_back('H');
  if (p.cursor_shape != impl_->initial.cursor_shape ||
      p.cursor_blink != impl_->initial.cursor_blink) {
    int style = 1;
    if (p.cursor_shape == VTERM_PROP_CURSORSHAPE_UNDERLINE) style = 3;
    if (p.cursor_shape == VTERM_PROP_CURSORSHAPE_BAR_LEFT) style = 5;
    if (!p.cursor_blink) ++style;
    out += "\x1b[";
    append_number(out, style);
    out += " q";
  }
  if (!p.cursor_visible) out += "\x1b[?25l";
  return {out.begin(), out.end()};
}

Snapshot Screen::snapshot(std::uint64_t sequence, std::uint64_t accepted_bytes) const {
  Snapshot s;
  s.sequence = sequence;
  s.accepted_bytes = accepted_bytes;
  s.cols = cols();
  s.rows = rows();
  s.cursor = cursor();
  s.alternate_screen = alternate_screen();
  s.ansi = ansi();
  s.text = text();
  return s;
}

}  // namespace terminal
