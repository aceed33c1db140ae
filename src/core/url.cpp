// The URL Standard's basic URL parser without a base URL or state override, run over bytes:
// every delimiter is ASCII, and percent-encoding a code point as UTF-8 is the same as
// percent-encoding each of its bytes, so only hosts need to see code points (through IDNA).
#include "core/url.h"

#include <unicode/uidna.h>

#include <cstddef>
#include <cstring>

#include "core/ascii.h"
#include "core/result.h"
#include "core/utf8.h"

namespace core::url {
namespace {

constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
using ascii::to_lower;
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool in_query_set(unsigned char c) {
  return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || std::strchr("/:;=@[\\]^|", c) != nullptr;
}
bool in_component_set(unsigned char c) {
  return in_userinfo_set(c) || std::strchr("$%&+,", c) != nullptr;
}
bool in_form_set(unsigned char c) {
  return in_component_set(c) || std::strchr("!'()~", c) != nullptr;
}

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return in_query_set(c);
    case EncodeSet::kSpecialQuery:
      return in_query_set(c) || c == '\'';
    case EncodeSet::kPath:
      return in_path_set(c);
    case EncodeSet::kUserinfo:
      return in_userinfo_set(c);
    case EncodeSet::kComponent:
      return in_component_set(c);
    case EncodeSet::kFormUrlencoded:
      return in_form_set(c);
  }
  return true;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out += '%';
  out += kDigits[c >> 4];
  out += kDigits[c & 0x0F];
}

void append_encoded(std::string& out, int c, EncodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  if (in_set(byte, set)) {
    append_escape(out, byte);
  } else {
    out += static_cast<char>(byte);
  }
}

bool is_forbidden_host(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' ||
         c == ':' || c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}
bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    const auto end = text.find(sep, begin);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

using ascii::iequals;

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// Numbers beyond 2^32 are all equally invalid, so values saturate instead of overflowing.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const int c = static_cast<unsigned char>(ch);
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    if (value > kIpv4Saturated) value = kIpv4Saturated;
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(address);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) {
    return i < input.size() ? static_cast<int>(static_cast<unsigned char>(input[i])) : kEof;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (v4_piece == -1) {
            v4_piece = number;
          } else if (v4_piece == 0) {
            return std::nullopt;
          } else {
            v4_piece = v4_piece * 10 + number;
          }
          if (v4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces becomes "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[i] >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out += kDigits[digit];
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

const UIDNA* idna() {
  // UTS #46 as the URL Standard runs it: non-transitional, bidi and joiner checks on,
  // STD3 rules off (the forbidden code point check below replaces them).
  static const UIDNA* const instance = [] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* created = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &error);
    QS_CHECK(U_SUCCESS(error) && created != nullptr, "ICU UTS #46 table unavailable");
    return created;
  }();
  return instance;
}

// Hyphen placement and DNS lengths are not checked by URL parsing.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  bool punycode = false;
  for (auto label : split(domain, '.')) {
    punycode = punycode || (label.size() >= 4 && iequals(label.substr(0, 4), "xn--"));
  }
  std::string result;
  if (ascii && !punycode) {
    result = domain;
    for (char& c : result) c = to_lower(c);
  } else {
    if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
    result.resize(domain.size() * 4 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      UErrorCode error = U_ZERO_ERROR;
      UIDNAInfo info = UIDNA_INFO_INITIALIZER;
      const int32_t length =
          uidna_nameToASCII_UTF8(idna(), domain.data(), static_cast<int32_t>(domain.size()),
                                 result.data(), static_cast<int32_t>(result.size()), &info, &error);
      if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        result.resize(static_cast<std::size_t>(length));
        continue;
      }
      if (U_FAILURE(error) || (info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
      result.resize(static_cast<std::size_t>(length));
      break;
    }
  }
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

}  // namespace

class Parser {
 public:
  static std::expected<Url::Host, UrlError> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
      if (input.size() < 2 || input.back() != ']') return std::unexpected(UrlError::kInvalidIpv6);
      auto address = parse_ipv6(input.substr(1, input.size() - 2));
      if (!address) return std::unexpected(UrlError::kInvalidIpv6);
      return Url::Host{HostKind::kIpv6, {}, 0, *address};
    }
    if (opaque) {
      if (input.empty()) return Url::Host{HostKind::kEmpty, {}};
      for (char c : input) {
        if (is_forbidden_host(static_cast<unsigned char>(c))) {
          return std::unexpected(UrlError::kInvalidHost);
        }
      }
      return Url::Host{HostKind::kOpaque, percent_encode(input, EncodeSet::kC0Control)};
    }
    const std::string domain = utf8::replace_invalid(percent_decode(input));
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::unexpected(UrlError::kInvalidDomain);
    if (ends_in_number(*ascii)) {
      auto address = parse_ipv4(*ascii);
      if (!address) return std::unexpected(UrlError::kInvalidIpv4);
      return Url::Host{HostKind::kIpv4, {}, *address};
    }
    return Url::Host{HostKind::kDomain, std::move(*ascii)};
  }

  static std::expected<Url, UrlError> run(std::string_view raw) {
    if (raw.size() > kMaxInputBytes) return std::unexpected(UrlError::kTooLong);
    if (!utf8::is_valid(raw)) return std::unexpected(UrlError::kInvalidUtf8);
    // Leading and trailing C0 controls and spaces go, and so does every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string in;
    in.reserve(raw.size());
    for (char c : raw) {
      if (c != '\t' && c != '\n' && c != '\r') in += c;
    }

    enum class State {
      kSchemeStart,
      kScheme,
      kSpecialAuthoritySlashes,
      kSpecialAuthorityIgnoreSlashes,
      kPathOrAuthority,
      kAuthority,
      kHost,
      kPort,
      kPathStart,
      kPath,
      kOpaquePath,
      kQuery,
      kFragment,
    };

    Url url;
    State state = State::kSchemeStart;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    const auto at = [&](std::ptrdiff_t i) {
      return i < n ? static_cast<int>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)]))
                   : kEof;
    };
    const auto fail = [](UrlError e) { return std::unexpected(e); };

    for (std::ptrdiff_t p = 0;; ++p) {
      const int c = at(p);
      const bool special = url.special_;
      // Where an authority or path component ends.
      const bool component_end =
          c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
      switch (state) {
        case State::kSchemeStart:
          if (!is_alpha(c)) return fail(UrlError::kMissingScheme);
          buffer += to_lower(static_cast<char>(c));
          state = State::kScheme;
          break;

        case State::kScheme:
          if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer += to_lower(static_cast<char>(c));
          } else if (c == ':') {
            url.scheme_ = std::move(buffer);
            buffer.clear();
            if (url.scheme_ == "file") return fail(UrlError::kUnsupportedScheme);
            url.special_ = is_special_scheme(url.scheme_);
            if (url.special_) {
              state = State::kSpecialAuthoritySlashes;
            } else if (at(p + 1) == '/') {
              state = State::kPathOrAuthority;
              ++p;
            } else {
              url.opaque_path_ = true;
              state = State::kOpaquePath;
            }
          } else {
            return fail(UrlError::kMissingScheme);
          }
          break;

        case State::kSpecialAuthoritySlashes:
          state = State::kSpecialAuthorityIgnoreSlashes;
          if (c == '/' && at(p + 1) == '/') {
            ++p;
          } else {
            --p;
          }
          break;

        case State::kSpecialAuthorityIgnoreSlashes:
          if (c != '/' && c != '\\') {
            state = State::kAuthority;
            --p;
          }
          break;

        case State::kPathOrAuthority:
          if (c == '/') {
            state = State::kAuthority;
          } else {
            state = State::kPath;
            --p;
          }
          break;

        case State::kAuthority:
          if (c == '@') {
            // Everything up to the last "@" is user information; earlier ones are data.
            if (at_sign_seen) buffer.insert(0, "%40");
            at_sign_seen = true;
            for (char ch : buffer) {
              if (ch == ':' && !password_seen) {
                password_seen = true;
                continue;
              }
              append_encoded(password_seen ? url.password_ : url.username_,
                             static_cast<unsigned char>(ch), EncodeSet::kUserinfo);
            }
            buffer.clear();
          } else if (component_end) {
            if (at_sign_seen && buffer.empty()) return fail(UrlError::kMissingHost);
            p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
            buffer.clear();
            state = State::kHost;
          } else {
            buffer += static_cast<char>(c);
          }
          break;

        case State::kHost:
          if (c == ':' && !inside_brackets) {
            if (buffer.empty()) return fail(UrlError::kMissingHost);
            auto host = parse_host(buffer, !special);
            if (!host) return fail(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPort;
          } else if (component_end) {
            --p;
            if (special && buffer.empty()) return fail(UrlError::kMissingHost);
            auto host = parse_host(buffer, !special);
            if (!host) return fail(host.error());
            url.host_ = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          } else {
            if (c == '[') inside_brackets = true;
            if (c == ']') inside_brackets = false;
            buffer += static_cast<char>(c);
          }
          break;

        case State::kPort:
          if (is_digit(c)) {
            buffer += static_cast<char>(c);
          } else if (component_end) {
            if (!buffer.empty()) {
              std::uint32_t port = 0;
              for (char d : buffer) {
                port = port * 10 + static_cast<std::uint32_t>(d - '0');
                if (port > 65535) return fail(UrlError::kInvalidPort);
              }
              if (default_port(url.scheme_) == port) {
                url.port_.reset();
              } else {
                url.port_ = static_cast<std::uint16_t>(port);
              }
              buffer.clear();
            }
            state = State::kPathStart;
            --p;
          } else {
            return fail(UrlError::kInvalidPort);
          }
          break;

        case State::kPathStart:
          if (special) {
            state = State::kPath;
            if (c != '/' && c != '\\') --p;
          } else if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            state = State::kPath;
            if (c != '/') --p;
          }
          break;

        case State::kPath:
          if (component_end) {
            const bool slash = c == '/' || (special && c == '\\');
            if (is_double_dot(buffer)) {
              if (!url.path_.empty()) url.path_.pop_back();
              if (!slash) url.path_.emplace_back();
            } else if (is_single_dot(buffer)) {
              if (!slash) url.path_.emplace_back();
            } else {
              url.path_.push_back(std::move(buffer));
            }
            buffer.clear();
            if (c == '?') {
              url.query_.emplace();
              state = State::kQuery;
            } else if (c == '#') {
              url.fragment_.emplace();
              state = State::kFragment;
            }
          } else {
            append_encoded(buffer, c, EncodeSet::kPath);
          }
          break;

        case State::kOpaquePath:
          if (c == '?') {
            url.query_.emplace();
            state = State::kQuery;
          } else if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            append_encoded(url.opaque_, c, EncodeSet::kC0Control);
          }
          break;

        case State::kQuery:
          if (c == '#') {
            url.fragment_.emplace();
            state = State::kFragment;
          } else if (c != kEof) {
            append_encoded(*url.query_, c, special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          }
          break;

        case State::kFragment:
          if (c != kEof) append_encoded(*url.fragment_, c, EncodeSet::kFragment);
          break;
      }
      if (p >= n) break;
    }
    return url;
  }
};

std::string_view code(UrlError error) {
  switch (error) {
    case UrlError::kTooLong:
      return "too_long";
    case UrlError::kInvalidUtf8:
      return "invalid_utf8";
    case UrlError::kMissingScheme:
      return "missing_scheme";
    case UrlError::kUnsupportedScheme:
      return "unsupported_scheme";
    case UrlError::kMissingHost:
      return "missing_host";
    case UrlError::kInvalidHost:
      return "invalid_host";
    case UrlError::kInvalidDomain:
      return "invalid_domain";
    case UrlError::kInvalidIpv4:
      return "invalid_ipv4";
    case UrlError::kInvalidIpv6:
      return "invalid_ipv6";
    case UrlError::kInvalidPort:
      return "invalid_port";
  }
  return "invalid";
}

std::string_view code(SegmentError error) {
  switch (error) {
    case SegmentError::kNotAbsolute:
      return "not_absolute";
    case SegmentError::kMalformedEscape:
      return "malformed_escape";
    case SegmentError::kEmptySegment:
      return "empty_segment";
    case SegmentError::kDotSegment:
      return "dot_segment";
  }
  return "invalid";
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

Origin Origin::tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port) {
  Origin origin;
  origin.opaque_ = false;
  if (port && default_port(scheme) == port) port.reset();
  origin.scheme_ = std::move(scheme);
  origin.host_ = std::move(host);
  origin.port_ = port;
  return origin;
}

std::string Origin::serialize() const {
  if (opaque_) return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool Origin::same_origin(const Origin& other) const {
  return !opaque_ && !other.opaque_ && scheme_ == other.scheme_ && host_ == other.host_ &&
         port_ == other.port_;
}

std::expected<Url, UrlError> Url::parse(std::string_view input) { return Parser::run(input); }

std::string Url::serialize_host(const Host& host) {
  switch (host.kind) {
    case HostKind::kIpv4:
      return serialize_ipv4(host.ipv4);
    case HostKind::kIpv6:
      return serialize_ipv6(host.ipv6);
    case HostKind::kDomain:
    case HostKind::kOpaque:
    case HostKind::kEmpty:
      return host.text;
  }
  return host.text;
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (has_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += serialize_host(*host_);
    if (port_) out += ":" + std::to_string(*port_);
  } else if (!opaque_path_ && path_.size() > 1 && path_[0].empty()) {
    // Without "/." the path "//x" would read back as a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::optional<HostKind> Url::host_kind() const {
  if (!host_) return std::nullopt;
  return host_->kind;
}

std::string Url::hostname() const { return host_ ? serialize_host(*host_) : std::string(); }

std::string Url::host() const {
  std::string out = hostname();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port_) return port_;
  return default_port(scheme_);
}

std::optional<std::uint32_t> Url::ipv4() const {
  if (!host_ || host_->kind != HostKind::kIpv4) return std::nullopt;
  return host_->ipv4;
}

std::optional<std::array<std::uint16_t, 8>> Url::ipv6() const {
  if (!host_ || host_->kind != HostKind::kIpv6) return std::nullopt;
  return host_->ipv6;
}

std::string Url::pathname() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    // A blob URL carries the origin of the http(s) URL it wraps.
    auto inner = Url::parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return Origin::opaque();
  }
  if (special_) return Origin::tuple(scheme_, hostname(), port_);
  return Origin::opaque();
}

std::vector<std::pair<std::string, std::string>> Url::query_pairs() const {
  if (!query_) return {};
  return form_decode(*query_);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> percent_decode_strict(std::string_view text, HighBytes high) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '%') {
      out += static_cast<char>(c);
      continue;
    }
    if (i + 2 >= text.size() || !is_hex(static_cast<unsigned char>(text[i + 1])) ||
        !is_hex(static_cast<unsigned char>(text[i + 2]))) {
      return std::nullopt;
    }
    const int byte = hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                     hex_value(static_cast<unsigned char>(text[i + 2]));
    i += 2;
    if (byte >= 0x80 && high == HighBytes::kCodePoints) {
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

bool is_under_domain(std::string_view host, std::string_view domain) {
  return !domain.empty() && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

FormPairs form_decode(std::string_view text) {
  FormPairs pairs;
  for (auto piece : split(text, '&')) {
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name(piece.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1));
    for (char& c : name) c = c == '+' ? ' ' : c;
    for (char& c : value) c = c == '+' ? ' ' : c;
    pairs.emplace_back(utf8::replace_invalid(percent_decode(name)),
                       utf8::replace_invalid(percent_decode(value)));
  }
  return pairs;
}

std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  const auto encode = [&out](std::string_view bytes) {
    for (char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == ' ') {
        out += '+';
      } else {
        append_encoded(out, c, EncodeSet::kFormUrlencoded);
      }
    }
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i != 0) out += '&';
    encode(pairs[i].first);
    out += '=';
    encode(pairs[i].second);
  }
  return out;
}

std::expected<std::vector<std::string>, SegmentError> route_segments(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::unexpected(SegmentError::kNotAbsolute);
  std::vector<std::string> segments;
  for (auto raw : split(path.substr(1), '/')) {
    if (raw.empty()) return std::unexpected(SegmentError::kEmptySegment);
    auto decoded = percent_decode_strict(raw);
    if (!decoded) return std::unexpected(SegmentError::kMalformedEscape);
    if (*decoded == "." || *decoded == "..") return std::unexpected(SegmentError::kDotSegment);
    segments.push_back(std::move(*decoded));
  }
  return segments;
}

}  // namespace core::url
