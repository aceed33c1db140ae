// The strict streaming reader for records of a fixed shape, and the small writer pieces that go
// with it. Where a format's records are read often and in bulk (the recordings' frames and
// storage metadata), this reads them straight into the caller's fields without building a
// Value tree, behind the same refusals as `parse` (tests/core/json_cases.h holds the table of
// cases both readers run).
//
// It handles the subset such records use (objects, arrays, strings, booleans, unsigned
// integers, null) and refuses everything the strict reader refuses: invalid UTF-8, raw control
// characters, lone surrogates, leading zeros, signs, fractions and exponents on unsigned
// integers, and anything but white space after the value. Every method returns false at the
// first refusal; callers only need "readable or not" and use their own sentence.
//
//   core::json::RecordReader in(bytes);
//   bool ok = core::json::read_record(in, kNames, kOptional, [&](std::size_t i) {
//     return i == 0 ? in.string(name) : in.u64(size);
//   }) && in.at_end();
#pragma once

#include <array>
#include <bitset>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core::json {

// What stopped the reading of an escape sequence.
enum class EscapeError {
  none,
  eof,            // the text ended inside it
  bad_hex,        // a \u escape with a byte that is not a hexadecimal digit
  lone_trailing,  // \uDC00 to \uDFFF without a leading surrogate before it
  lone_leading,   // \uD800 to \uDBFF not followed by an escaped trailing surrogate
  unknown,        // a backslash followed by anything else
};

// Reads the escape sequence whose backslash was just passed (p points after it) and appends the
// character it stands for as UTF-8. Returns with p after the sequence, or at the byte where
// reading stopped (the end of the text for `eof`, the offending byte for `bad_hex`).
[[nodiscard]] inline EscapeError read_escape(const std::uint8_t*& p, const std::uint8_t* end,
                                             std::string& out) {
  auto hex4 = [&](std::uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      if (p >= end) return EscapeError::eof;
      const std::uint8_t c = *p;
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= c - '0';
      else if (c >= 'a' && c <= 'f')
        value |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        value |= c - 'A' + 10;
      else
        return EscapeError::bad_hex;
    }
    return EscapeError::none;
  };
  if (p >= end) return EscapeError::eof;
  switch (*p++) {
    case '"':
      out.push_back('"');
      return EscapeError::none;
    case '\\':
      out.push_back('\\');
      return EscapeError::none;
    case '/':
      out.push_back('/');
      return EscapeError::none;
    case 'b':
      out.push_back('\b');
      return EscapeError::none;
    case 'f':
      out.push_back('\f');
      return EscapeError::none;
    case 'n':
      out.push_back('\n');
      return EscapeError::none;
    case 'r':
      out.push_back('\r');
      return EscapeError::none;
    case 't':
      out.push_back('\t');
      return EscapeError::none;
    case 'u':
      break;
    default:
      return EscapeError::unknown;
  }
  std::uint32_t cp;
  if (const EscapeError e = hex4(cp); e != EscapeError::none) return e;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return EscapeError::lone_trailing;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return EscapeError::lone_leading;
    p += 2;
    std::uint32_t low;
    if (const EscapeError e = hex4(low); e != EscapeError::none) return e;
    if (low < 0xDC00 || low > 0xDFFF) return EscapeError::lone_leading;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  utf8::append(out, cp);
  return EscapeError::none;
}

// A strict reader of the record subset: objects, arrays, strings, booleans, unsigned integers
// and null. Every method returns false on the first refusal.
class RecordReader {
 public:
  // Reads `text` from byte `offset` on (the bytes before it stay readable to the fast paths,
  // which look behind the current element).
  explicit RecordReader(std::span<const std::uint8_t> text, std::size_t offset = 0)
      : begin_(text.data()), p_(text.data() + offset), end_(text.data() + text.size()) {}

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    if (p_ < end_ && *p_ == static_cast<std::uint8_t>(c)) {
      ++p_;
      return true;
    }
    return false;
  }
  bool peek(char c) const { return p_ < end_ && *p_ == static_cast<std::uint8_t>(c); }
  bool at_end() {
    ws();
    return p_ == end_;
  }
  // Bytes read so far.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  bool null() {
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  // A member name. Names without escapes are returned as a view of the input; escaped ones
  // are decoded into `scratch`.
  bool key(std::string_view& out, std::string& scratch) {
    if (!consume('"')) return false;
    const std::uint8_t* start = p_;
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) ++p_;
    if (p_ < end_ && *p_ == '"') {
      out = std::string_view(reinterpret_cast<const char*>(start), p_ - start);
      ++p_;
      return true;
    }
    p_ = start - 1;
    scratch.clear();
    if (!string(scratch)) return false;
    out = scratch;
    return true;
  }

  bool string(std::string& out) {
    if (!consume('"')) return false;
    out.clear();
    for (;;) {
      const std::uint8_t* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), p_ - run);
      if (p_ >= end_) return false;
      const std::uint8_t c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = utf8::sequence_length(p_, end_);
        if (n == 0) return false;
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      ++p_;  // the backslash
      if (read_escape(p_, end_, out) != EscapeError::none) return false;
    }
  }

  // An unsigned integer in plain decimal: no sign, fraction, exponent or leading zero, and
  // within 64 bits.
  bool u64(std::uint64_t& out) {
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
      out = 0;
    } else {
      std::uint64_t v = 0;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        const std::uint64_t d = *p_ - '0';
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
        ++p_;
      }
      out = v;
    }
    return !(p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9')));
  }

  bool u8(std::uint8_t& out) {
    std::uint64_t v;
    if (!u64(v) || v > 255) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
  }
  bool u32(std::uint32_t& out) {
    std::uint64_t v;
    if (!u64(v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  // An array of integers 0 to 255. This is the hot loop of every scan: a frame is mostly the
  // ciphertext written this way. Compact input is read eight bytes at a time (one number and
  // its separator per step, without branching on the number's length); anything else
  // (white space, the last few bytes of the input) takes the byte-by-byte path.
  bool byte_array(std::vector<std::uint8_t>& out) {
    if (!consume('[')) return false;
    out.clear();
    ws();
    if (consume(']')) return true;
    // At most one element per two input bytes; filled through a pointer, trimmed at the end.
    out.resize(static_cast<std::size_t>(end_ - p_) / 2 + 1);
    std::uint8_t* w = out.data();
    const bool ok = block_elements(w) && fast_elements(w) && slow_elements(w);
    out.resize(static_cast<std::size_t>(w - out.data()));
    return ok;
  }

  bool boolean(bool& out) {
    if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
      p_ += 4;
      out = true;
      return true;
    }
    if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
      p_ += 5;
      out = false;
      return true;
    }
    return false;
  }

  template <std::size_t N>
  bool fixed_bytes(std::array<std::uint8_t, N>& out) {
    std::vector<std::uint8_t> bytes;
    if (!byte_array(bytes) || bytes.size() != N) return false;
    std::memcpy(out.data(), bytes.data(), N);
    return true;
  }

  template <class E, std::size_t N>
  bool variant(E& out, const std::array<std::string_view, N>& names) {
    std::string text;
    std::string_view name;
    if (peek('{')) {
      // {"name": null}
      ++p_;
      ws();
      if (!key(name, text)) return false;
      ws();
      if (!consume(':')) return false;
      ws();
      if (!null()) return false;
      ws();
      if (!consume('}')) return false;
    } else {
      if (!string(text)) return false;
      name = text;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return true;
      }
    }
    return false;
  }

 private:
  // Elements of a compact array 64 input bytes at a time: the positions of the commas come
  // from one mask per block, so each number is read from the bytes before its comma without
  // waiting for the previous one. Stops (true) at the element holding the first byte that is
  // neither a digit nor a comma (the closing bracket, white space, or something to refuse),
  // or when fewer than 64 bytes remain.
  bool block_elements(std::uint8_t*& w) {
#if defined(__SSE2__)
    // Per digit count (0 standing for none or too many): the bytes that hold the digits, their
    // '0's, and the range of their big-endian reading without a leading zero and up to 255
    // (an empty range for 0).
    static constexpr std::uint32_t kKeep[4] = {0, 0x00ff0000u, 0x00ffff00u, 0x00ffffffu};
    static constexpr std::uint32_t kZeros[4] = {0, 0x00300000u, 0x00303000u, 0x00303030u};
    static constexpr std::uint32_t kLowest[4] = {1, 0, 0x0100u, 0x010000u};
    static constexpr std::uint32_t kSpan[4] = {0xffffffffu - 1, 0x09u, 0x0909u - 0x0100u,
                                               0x020505u - 0x010000u};
    // Locals throughout: stores through the byte pointer may alias anything, which would
    // otherwise make the compiler reload the members for every element.
    const std::uint8_t* start = p_;  // first byte of the current element
    const std::uint8_t* at = p_;
    const std::uint8_t* const end = end_;
    std::uint8_t* out = w;
    if (at - begin_ < 3) return true;
    std::uint32_t bad = 0;
    while (end - at >= 64) {
      std::uint64_t commas = 0, allowed = 0;
      for (int i = 0; i < 4; ++i) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * i));
        const __m128i comma = _mm_cmpeq_epi8(x, _mm_set1_epi8(','));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8('0' - 1)),
                                            _mm_cmplt_epi8(x, _mm_set1_epi8('9' + 1)));
        commas |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(comma))) << (16 * i);
        allowed |= std::uint64_t(std::uint16_t(_mm_movemask_epi8(_mm_or_si128(comma, digit))))
                   << (16 * i);
      }
      const bool whole = allowed == ~0ULL;
      if (!whole) commas &= (1ULL << __builtin_ctzll(~allowed)) - 1;  // commas before the stop
      while (commas) {
        const std::uint8_t* c = at + __builtin_ctzll(commas);
        commas &= commas - 1;
        const auto length = static_cast<std::uint32_t>(c - start);
        const std::uint32_t n = length < 4 ? length : 0;  // 0: no digit, or more than three
        std::uint32_t word;
        std::memcpy(&word, c - 3, 4);  // the three bytes before the comma, then the comma
        // Keep the element's digits (right-aligned in the low three bytes), then subtract the
        // '0's; masking first means the bytes ahead of the digits cannot borrow.
        const std::uint32_t d = (word & kKeep[n]) - kZeros[n];
        // 100 * first + 10 * second + third sits in bits 16 to 23 of the product when it is
        // below 256; the big-endian reading of the digits says whether it is, and whether the
        // first digit is a leading zero.
        const std::uint32_t v = static_cast<std::uint32_t>((std::uint64_t{d} * 0x640A01u) >> 16);
        const std::uint32_t digits = __builtin_bswap32(d) >> 8;  // first digit most significant
        bad |= static_cast<std::uint32_t>(digits - kLowest[n] > kSpan[n]);
        *out++ = static_cast<std::uint8_t>(v);
        start = c + 1;
      }
      if (bad) return false;
      if (!whole) break;
      at += 64;
    }
    p_ = start;
    w = out;
#else
    (void)w;
#endif
    return true;
  }

  // Elements of a compact array while at least eight bytes remain. Stops (true) before an
  // element it cannot take this way, or after the closing bracket with `closed_` set.
  bool fast_elements(std::uint8_t*& w) {
    constexpr std::uint64_t kZeros = 0x3030303030303030ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kTen = 0x7676767676767676ULL;  // 0x80 - 10 per byte
    closed_ = false;
    while (end_ - p_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p_, 8);  // little-endian: byte 0 is the next character
      const std::uint64_t d = word - kZeros;
      // High bit of each byte that is not a digit. Borrows and carries only reach bytes
      // after the first non-digit, which is the only one used.
      const std::uint64_t non_digit = ((d + kTen) | d) & kHigh;
      if (non_digit == 0) return true;
      const unsigned n = static_cast<unsigned>(__builtin_ctzll(non_digit)) / 8;  // digits
      if (n == 0 || n > 3) return true;  // let the careful path refuse or handle it
      const std::uint64_t digits = (d & ((1ULL << (8 * n)) - 1)) << (8 * (3 - n));
      const unsigned v = static_cast<unsigned>(digits & 0xff) * 100 +
                         static_cast<unsigned>((digits >> 8) & 0xff) * 10 +
                         static_cast<unsigned>((digits >> 16) & 0xff);
      const auto separator = static_cast<std::uint8_t>(word >> (8 * n));
      if (v > 255 || (n > 1 && (d & 0xff) == 0)) return false;  // too large, leading zero
      if (separator == ',') {
        *w++ = static_cast<std::uint8_t>(v);
        p_ += n + 1;
        continue;
      }
      if (separator == ']') {
        *w++ = static_cast<std::uint8_t>(v);
        p_ += n + 1;
        closed_ = true;
        return true;
      }
      return true;  // white space or something to refuse: the careful path decides
    }
    return true;
  }

  // Elements one byte at a time, to the closing bracket.
  bool slow_elements(std::uint8_t*& w) {
    if (closed_) return true;
    for (;;) {
      ws();
      if (p_ >= end_) return false;
      unsigned v = static_cast<unsigned>(*p_) - '0';
      if (v > 9) return false;
      ++p_;
      if (v != 0) {
        unsigned d;
        if (p_ < end_ && (d = static_cast<unsigned>(*p_) - '0') <= 9) {
          v = v * 10 + d;
          ++p_;
          if (p_ < end_ && (d = static_cast<unsigned>(*p_) - '0') <= 9) {
            v = v * 10 + d;
            ++p_;
            if (v > 255) return false;
          }
        }
      }
      if (p_ >= end_) return false;
      *w++ = static_cast<std::uint8_t>(v);
      const std::uint8_t c = *p_;
      if (c == ',') {
        ++p_;
        if (p_ < end_ && static_cast<unsigned>(*p_) - '0' <= 9) {
          if (end_ - p_ >= 8 && !fast_elements(w)) return false;
          if (closed_) return true;
          continue;
        }
        ws();
        continue;
      }
      if (c == ']') {
        ++p_;
        return true;
      }
      // A digit here means a fourth digit or a leading zero; '.', 'e' a non-integer.
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
      ws();
      if (consume(']')) return true;
      if (!consume(',')) return false;
      ws();
    }
  }

  bool closed_ = false;

  const std::uint8_t* begin_;
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Reads one record in object form (members by name, any order, each at most once, the
// `optional` ones may be left out) or positional form (N values in order; with
// `trailing_optional` the last one may be left out). `field(i)` reads member i.
template <std::size_t N, class Field>
inline bool read_record(RecordReader& in, const std::array<std::string_view, N>& names,
                        std::bitset<N> optional, Field&& field, bool trailing_optional = false) {
  in.ws();
  if (in.consume('{')) {
    std::bitset<N> seen;
    std::string scratch;
    in.ws();
    if (!in.consume('}')) {
      for (;;) {
        in.ws();
        std::string_view name;
        if (!in.key(name, scratch)) return false;
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
          if (names[i] == name) {
            index = i;
            break;
          }
        }
        if (index == N || seen[index]) return false;
        seen.set(index);
        in.ws();
        if (!in.consume(':')) return false;
        in.ws();
        if (!field(index)) return false;
        in.ws();
        if (in.consume(',')) continue;
        if (in.consume('}')) break;
        return false;
      }
    }
    return (seen | optional).all();
  }
  if (in.consume('[')) {
    for (std::size_t i = 0; i < N; ++i) {
      in.ws();
      if (i > 0) {
        if (trailing_optional && i == N - 1 && in.consume(']')) return true;
        if (!in.consume(',')) return false;
        in.ws();
      }
      if (!field(i)) return false;
    }
    in.ws();
    return in.consume(']');
  }
  return false;
}

inline void append_u64(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace core::json
