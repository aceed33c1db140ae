// URL parsing and serialisation by the WHATWG URL Standard, for absolute URLs: the special
// schemes http, https, ws, wss and ftp, and every non-special scheme (deep links such as
// "ruzaravarero://auth/callback?state=…", "data:", "mailto:"). Also the origin of a URL, the
// percent-encoding helpers, application/x-www-form-urlencoded (URLSearchParams semantics)
// and the path splitter the route guards use.
//
//   auto url = core::url::Url::parse("HTTPS://Example.COM:443/a/../b?x=1#top");
//   url->href();                 // "https://example.com/b?x=1#top"
//   url->origin().serialize();   // "https://example.com"
//   core::url::form_decode(*url->query());  // {{"x", "1"}}
//
// Non-ASCII and "xn--" domains go through UTS #46 (ICU's implementation) the way the standard
// asks, so "http://ü.com" becomes "http://xn--tda.com/".
// Pure logic: no I/O, no global state besides ICU's immutable IDNA table.
// Not supported: relative references against a base URL (every caller holds an absolute URL)
// and the "file" scheme, which parses to UrlError::kUnsupportedScheme.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::url {

// Inputs longer than this are refused before any work; callers bound their URLs far lower.
inline constexpr std::size_t kMaxInputBytes = 1 << 20;

enum class UrlError {
  kTooLong,            // more than kMaxInputBytes
  kInvalidUtf8,        // the input is not well-formed UTF-8
  kMissingScheme,      // no "scheme:" prefix (a relative reference)
  kUnsupportedScheme,  // "file": refused on purpose
  kMissingHost,        // a special URL with an empty host, or credentials without a host
  kInvalidHost,        // a forbidden code point in a host
  kInvalidDomain,      // IDNA processing refused the domain, or it is empty
  kInvalidIpv4,        // the host ends in a number but is not a valid IPv4 address
  kInvalidIpv6,        // a bracketed host that is not a valid IPv6 address
  kInvalidPort,        // a port with a non-digit or above 65535
};

// Short snake_case code of an error ("invalid_port").
std::string_view code(UrlError error);

enum class HostKind { kDomain, kIpv4, kIpv6, kOpaque, kEmpty };

// The origin of a URL: a (scheme, host, port) tuple for the special schemes other than
// "file" (and for "blob:" URLs that wrap an http or https URL), opaque for everything else.
class Origin {
 public:
  static Origin opaque() { return Origin{}; }
  static Origin tuple(std::string scheme, std::string host, std::optional<std::uint16_t> port);

  bool is_opaque() const { return opaque_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // serialised; IPv6 in brackets
  std::optional<std::uint16_t> port() const { return port_; }

  // "scheme://host" with ":port" only when the port is not the scheme's default;
  // "null" for an opaque origin.
  std::string serialize() const;

  // Two tuple origins with equal parts; an opaque origin is never the same as another.
  bool same_origin(const Origin& other) const;

 private:
  bool opaque_ = true;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
};

class Url {
 public:
  [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view input);

  // The serialised URL (the JavaScript href).
  std::string href() const;

  const std::string& scheme() const { return scheme_; }  // lower case, no ":"
  std::string protocol() const { return scheme_ + ":"; }
  bool is_special() const { return special_; }

  const std::string& username() const { return username_; }  // percent-encoded
  const std::string& password() const { return password_; }  // percent-encoded
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  bool has_host() const { return host_.has_value(); }
  std::optional<HostKind> host_kind() const;
  // The host as serialised ("" when there is none); IPv6 in brackets.
  std::string hostname() const;
  // hostname() followed by ":port" when a non-default port is present.
  std::string host() const;
  // Set only when the URL names a port other than its scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default when none is written; empty for schemes without one.
  std::optional<std::uint16_t> port_or_default() const;
  // The IPv4 address when the host is one (host order).
  std::optional<std::uint32_t> ipv4() const;
  // The eight pieces when the host is an IPv6 address.
  std::optional<std::array<std::uint16_t, 8>> ipv6() const;

  bool has_opaque_path() const { return opaque_path_; }
  // The serialised path, still percent-encoded: "/a/b", or the opaque path as it is.
  std::string pathname() const;
  // The path's segments (empty for an opaque path).
  const std::vector<std::string>& path_segments() const { return path_; }

  // The query without "?", percent-encoded; absent when the URL has none.
  const std::optional<std::string>& query() const { return query_; }
  // "?query", or "" when the query is absent or empty.
  std::string search() const;
  const std::optional<std::string>& fragment() const { return fragment_; }
  // "#fragment", or "" when the fragment is absent or empty.
  std::string hash() const;

  Origin origin() const;

  // The query's name/value pairs as URLSearchParams reads them (empty without a query).
  std::vector<std::pair<std::string, std::string>> query_pairs() const;

 private:
  struct Host {
    HostKind kind;
    std::string text;  // domain, opaque host or empty host
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
  };
  friend class Parser;
  static std::string serialize_host(const Host& host);

  std::string scheme_;
  bool special_ = false;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;  // the opaque path
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

bool is_special_scheme(std::string_view scheme);
// 80 for http and ws, 443 for https and wss, 21 for ftp; none for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The percent-encode sets of the URL Standard, each a superset of the one before it
// except kSpecialQuery, which is kQuery plus "'".
enum class EncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,      // what encodeURIComponent leaves alone, minus "!'()~"
  kFormUrlencoded  // application/x-www-form-urlencoded, without the space-as-"+" rule
};

// Percent-encodes every byte of `bytes` that is in `set` (non-ASCII bytes always are), with
// upper-case hexadecimal digits.
std::string percent_encode(std::string_view bytes, EncodeSet set);

// The lenient decoder of the URL Standard: "%" and two hexadecimal digits (either case) become
// that byte; any other "%" stays as it is. The result is bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// What a strict decode makes of an escaped byte above 0x7F.
enum class HighBytes {
  kRaw,         // the byte itself
  kCodePoints,  // the code point of that value, written as UTF-8 (a Latin-1 reading)
};
// Strict decoder: every "%" must be followed by two hexadecimal digits; otherwise nothing.
std::optional<std::string> percent_decode_strict(std::string_view text,
                                                 HighBytes high = HighBytes::kRaw);

// Whether `host` (a serialised host, as hostname() gives it) lies under `domain`: it ends with
// "." followed by `domain`. "api.example.com" lies under "example.com"; "example.com" itself
// and "evil-example.com" do not. An empty domain matches nothing.
bool is_under_domain(std::string_view host, std::string_view domain);

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded parsing: split at "&", skip empty pieces, split each at its
// first "=", "+" becomes a space, percent-decode, then read the bytes as UTF-8 with
// replacement. A leading "?" is data, not a prefix.
FormPairs form_decode(std::string_view text);
// The serializer: each name and value percent-encoded with the form set, spaces as "+",
// pairs joined by "&".
std::string form_encode(std::span<const std::pair<std::string, std::string>> pairs);

enum class SegmentError {
  kNotAbsolute,      // the path does not begin with "/"
  kMalformedEscape,  // a "%" without two hexadecimal digits
  kEmptySegment,     // "//" anywhere, or a trailing "/"
  kDotSegment,       // a segment that decodes to "." or ".."
};
std::string_view code(SegmentError error);

// Splits a serialised path ("/api/auth/me") into its percent-decoded segments for route
// checks, which compare whole segments. Empty and dot segments are refused, so "/api//auth"
// or "/api/%2e%2E/auth" can never line up with a guarded route by accident. An escaped "/"
// ("%2F") stays inside its segment.
std::expected<std::vector<std::string>, SegmentError> route_segments(std::string_view path);

}  // namespace core::url
