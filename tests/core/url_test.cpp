#include "core/url.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using core::url::Url;
using core::url::UrlError;

TEST(Url, ParsesAndSerialisesComponents) {
  struct Case {
    const char* input;
    const char* href;
    const char* origin;
    const char* hostname;
    const char* pathname;
  } cases[] = {
      {"HTTPS://Example.COM:443/a/../b?x=1#top", "https://example.com/b?x=1#top",
       "https://example.com", "example.com", "/b"},
      {"http://localhost:8787/api/auth/me", "http://localhost:8787/api/auth/me",
       "http://localhost:8787", "localhost", "/api/auth/me"},
      {"http://h", "http://h/", "http://h", "h", "/"},
      {"ws://x:80/", "ws://x/", "ws://x", "x", "/"},
      {"wss://x:444", "wss://x:444/", "wss://x:444", "x", "/"},
      {"ftp://x:21/f", "ftp://x/f", "ftp://x", "x", "/f"},
      {"http://x:00080/", "http://x/", "http://x", "x", "/"},
      {"  \t http://a\n.b/\r  ", "http://a.b/", "http://a.b", "a.b", "/"},
      {"http:\\\\h\\a\\b", "http://h/a/b", "http://h", "h", "/a/b"},
      {"https:h/p", "https://h/p", "https://h", "h", "/p"},
      {"http:///h//p", "http://h//p", "http://h", "h", "//p"},
      {"http://u:p@h/", "http://u:p@h/", "http://h", "h", "/"},
      {"http://:@h/", "http://h/", "http://h", "h", "/"},
      {"http://a@b@c/", "http://a%40b@c/", "http://c", "c", "/"},
      {"http://a:b:c@h/", "http://a:b%3Ac@h/", "http://h", "h", "/"},
      {"http://x/a/./b/../../c/", "http://x/c/", "http://x", "x", "/c/"},
      {"http://x/a/%2e/%2E%2e/b", "http://x/b", "http://x", "x", "/b"},
      {"http://x/a/..", "http://x/", "http://x", "x", "/"},
      {"http://x/../../..", "http://x/", "http://x", "x", "/"},
      {"http://x/a b/\"<>`{}?q", "http://x/a%20b/%22%3C%3E%60%7B%7D?q", "http://x", "x",
       "/a%20b/%22%3C%3E%60%7B%7D"},
      {"http://x/é?é#é", "http://x/%C3%A9?%C3%A9#%C3%A9", "http://x", "x", "/%C3%A9"},
      {"http://x/%zz%2", "http://x/%zz%2", "http://x", "x", "/%zz%2"},
      {"https://x/?'a b'", "https://x/?%27a%20b%27", "https://x", "x", "/"},
      {"foo://x/?'a'", "foo://x/?'a'", "null", "x", "/"},
      {"http://x/#`a` {}", "http://x/#%60a%60%20{}", "http://x", "x", "/"},
      {"ruzaravarero://auth/callback?state=s&code=c", "ruzaravarero://auth/callback?state=s&code=c",
       "null", "auth", "/callback"},
      {"RuzaraVarero://AUTH/callback", "ruzaravarero://AUTH/callback", "null", "AUTH", "/callback"},
      {"foo://ñ.com/", "foo://%C3%B1.com/", "null", "%C3%B1.com", "/"},
      {"foo://a%b/", "foo://a%b/", "null", "a%b", "/"},
      {"foo:///x", "foo:///x", "null", "", "/x"},
      {"foo:/.//x", "foo:/.//x", "null", "", "//x"},
      {"foo:///.//x", "foo:////x", "null", "", "//x"},
      {"foo:", "foo:", "null", "", ""},
      {"localhost:8787", "localhost:8787", "null", "", "8787"},
      {"foo:/", "foo:/", "null", "", "/"},
      {"mailto:Joe@Example.com", "mailto:Joe@Example.com", "null", "", "Joe@Example.com"},
      {"data:text/plain,a b #x", "data:text/plain,a b #x", "null", "", "text/plain,a b "},
      {"javascript:alert(1)\x7f", "javascript:alert(1)%7F", "null", "", "alert(1)%7F"},
      {"blob:https://a.com:443/x", "blob:https://a.com:443/x", "https://a.com", "",
       "https://a.com:443/x"},
      {"blob:ftp://a.com/x", "blob:ftp://a.com/x", "null", "", "ftp://a.com/x"},
      {"foo://[::1]:0/", "foo://[::1]:0/", "null", "[::1]", "/"},
      {"http://%41.com", "http://a.com/", "http://a.com", "a.com", "/"},
      {"http://a.com./", "http://a.com./", "http://a.com.", "a.com.", "/"},
      {"http://x_y.z", "http://x_y.z/", "http://x_y.z", "x_y.z", "/"},
      {"http://ü.com", "http://xn--tda.com/", "http://xn--tda.com", "xn--tda.com", "/"},
      {"http://XN--NXASMQ6B.com", "http://xn--nxasmq6b.com/", "http://xn--nxasmq6b.com",
       "xn--nxasmq6b.com", "/"},
      {"http://a\xEF\xBC\x8E"
       "b/",
       "http://a.b/", "http://a.b", "a.b", "/"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_TRUE(url.has_value()) << c.input << ": " << core::url::code(url.error());
    EXPECT_EQ(url->href(), c.href) << c.input;
    EXPECT_EQ(url->origin().serialize(), c.origin) << c.input;
    EXPECT_EQ(url->hostname(), c.hostname) << c.input;
    EXPECT_EQ(url->pathname(), c.pathname) << c.input;
    // The serialisation is a fixed point.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << c.href;
    EXPECT_EQ(again->href(), url->href());
  }
}

TEST(Url, RefusesWithTheFailingComponent) {
  struct Case {
    std::string input;
    UrlError error;
  } cases[] = {
      {"", UrlError::kMissingScheme},
      {"/api/auth/me", UrlError::kMissingScheme},
      {"1http://x", UrlError::kMissingScheme},
      {"ht tp://x", UrlError::kMissingScheme},
      {"http", UrlError::kMissingScheme},
      {"file:///etc/passwd", UrlError::kUnsupportedScheme},
      {"FILE://h/x", UrlError::kUnsupportedScheme},
      {"http://", UrlError::kMissingHost},
      {"http:///", UrlError::kMissingHost},
      {"http://u@/x", UrlError::kMissingHost},
      {"http://@/x", UrlError::kMissingHost},
      {"foo://:80/", UrlError::kMissingHost},
      {"http://a b/", UrlError::kInvalidDomain},
      {"http://a%20b/", UrlError::kInvalidDomain},
      {"http://a%2541.com", UrlError::kInvalidDomain},
      {"http://a<b/", UrlError::kInvalidDomain},
      {"http://a^b/", UrlError::kInvalidDomain},
      {"http://%00/", UrlError::kInvalidDomain},
      {"http://xn--a.com", UrlError::kInvalidDomain},
      {"http://xn--/", UrlError::kInvalidDomain},
      {"http://\xC2\xAD/", UrlError::kInvalidDomain},  // maps to nothing
      {"http://%ff.com/", UrlError::kInvalidDomain},   // U+FFFD after decoding
      {"foo://a b/", UrlError::kInvalidHost},
      {"foo://a^b/", UrlError::kInvalidHost},
      {"foo://a<b/", UrlError::kInvalidHost},
      {"http://1.2.3.4.5/", UrlError::kInvalidIpv4},
      {"http://1.2.3.09/", UrlError::kInvalidIpv4},
      {"http://256.0.0.1/", UrlError::kInvalidIpv4},
      {"http://4294967296/", UrlError::kInvalidIpv4},
      {"http://a.0x/", UrlError::kInvalidIpv4},
      {"http://foo.1/", UrlError::kInvalidIpv4},
      {"http://[::1/", UrlError::kInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:8:9]/", UrlError::kInvalidIpv6},
      {"http://[1::2::3]/", UrlError::kInvalidIpv6},
      {"http://[:1]/", UrlError::kInvalidIpv6},
      {"http://[1:]/", UrlError::kInvalidIpv6},
      {"http://[12345::]/", UrlError::kInvalidIpv6},
      {"http://[::1.2.3]/", UrlError::kInvalidIpv6},
      {"http://[::1.2.3.04]/", UrlError::kInvalidIpv6},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]/", UrlError::kInvalidIpv6},
      {"http://[::g]/", UrlError::kInvalidIpv6},
      {"http://x:65536/", UrlError::kInvalidPort},
      {"http://x:99999999999999999999/", UrlError::kInvalidPort},
      {"http://x:8a/", UrlError::kInvalidPort},
      {"http://x:-1/", UrlError::kInvalidPort},
      {"http://x/\xFF", UrlError::kInvalidUtf8},
      {"http://x/\xED\xA0\x80", UrlError::kInvalidUtf8},  // an encoded surrogate
      {"http://x/" + std::string(core::url::kMaxInputBytes, 'a'), UrlError::kTooLong},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.input);
    ASSERT_FALSE(url.has_value()) << c.input.substr(0, 64) << " parsed as " << url->href();
    EXPECT_EQ(core::url::code(url.error()), core::url::code(c.error)) << c.input.substr(0, 64);
  }
}

TEST(Url, Ipv4HostForms) {
  struct Case {
    const char* host;
    const char* serialised;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"0x7F000001", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"1.2.3.4.", "1.2.3.4"},
      {"0x", "0.0.0.0"},
      {"00", "0.0.0.0"},
      {"4294967295", "255.255.255.255"},
      {"0xffffffff", "255.255.255.255"},
      {"1.0x10000", "1.1.0.0"},
      {"%31%32%37.0.0.1", "127.0.0.1"},
      {"\xEF\xBC\x91.2.3.4", "1.2.3.4"},  // fullwidth 1
  };
  for (const auto& c : cases) {
    auto url = Url::parse(std::string("http://") + c.host + "/");
    ASSERT_TRUE(url.has_value()) << c.host;
    EXPECT_EQ(url->host_kind(), core::url::HostKind::kIpv4) << c.host;
    EXPECT_EQ(url->hostname(), c.serialised) << c.host;
  }
  EXPECT_EQ(Url::parse("http://127.0.0.1/")->ipv4(), 0x7F000001u);
  // "1.2.3.4.." does not end in a number, so it is a domain.
  EXPECT_EQ(Url::parse("http://1.2.3.4../")->host_kind(), core::url::HostKind::kDomain);
  // Non-special URLs keep numbers as opaque text.
  EXPECT_EQ(Url::parse("foo://0x7f.1/")->hostname(), "0x7f.1");
}

TEST(Url, Ipv6HostFormsAreCompressedCanonically) {
  struct Case {
    const char* host;
    const char* serialised;
  } cases[] = {
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[0:0:0:0:0:0:0:0]", "[::]"},
      {"[1:0:0:2::3:0]", "[1::2:0:0:3:0]"},        // the first longest run wins
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},       // a longer later run wins
      {"[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]"},  // a single zero is never compressed
      {"[ABCD:EF01::0001]", "[abcd:ef01::1]"},
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"[::1.2.3.4]", "[::102:304]"},
      {"[1:2:3:4:5:6:1.2.3.4]", "[1:2:3:4:5:6:102:304]"},
      {"[::]", "[::]"},
      {"[1::]", "[1::]"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(std::string("http://") + c.host + ":8080/");
    ASSERT_TRUE(url.has_value()) << c.host;
    EXPECT_EQ(url->host_kind(), core::url::HostKind::kIpv6) << c.host;
    EXPECT_EQ(url->hostname(), c.serialised) << c.host;
    EXPECT_EQ(url->host(), std::string(c.serialised) + ":8080") << c.host;
    EXPECT_EQ(url->origin().serialize(), std::string("http://") + c.serialised + ":8080");
  }
  auto pieces = Url::parse("http://[1:2::8]/")->ipv6();
  ASSERT_TRUE(pieces.has_value());
  EXPECT_EQ((*pieces)[0], 1);
  EXPECT_EQ((*pieces)[1], 2);
  EXPECT_EQ((*pieces)[7], 8);
}

// An origin text is accepted only when it is exactly its own URL's origin serialisation.
TEST(Url, CanonicalOriginTexts) {
  struct Case {
    const char* text;
    bool canonical;
  } cases[] = {
      {"https://example.com", true},
      {"https://example.com/", false},
      {"HTTPS://example.com", false},
      {"https://Example.com", false},
      {"https://example.com:443", false},
      {"https://example.com:8443", true},
      {"https://u@example.com", false},
      {"https://example.com/x", false},
      {"http://127.0.0.1:8787", true},
      {"http://127.1:8787", false},
      {"http://0x7f.0.0.1:8787", false},
      {"http://[::1]:8787", true},
      {"http://[0::1]:8787", false},
      {"http://localhost:08787", false},
      {"null", false},
      {"example.com", false},
      {"file:///tmp", false},
      {"ruzaravarero://auth", false},
      {"wss://x", true},
      {"ftp://x:21", false},
      {"https://xn--tda.com", true},
      {"https://ü.com", false},
      {"https://example.com?", false},
      {"https://example.com#", false},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    const bool canonical = url.has_value() && url->origin().serialize() == c.text;
    EXPECT_EQ(canonical, c.canonical) << c.text;
  }
  auto a = Url::parse("https://x:443/a")->origin();
  auto b = Url::parse("https://X/b?c")->origin();
  EXPECT_TRUE(a.same_origin(b));
  EXPECT_FALSE(a.same_origin(Url::parse("http://x/")->origin()));
  auto opaque = Url::parse("ruzaravarero://auth/callback")->origin();
  EXPECT_TRUE(opaque.is_opaque());
  EXPECT_FALSE(opaque.same_origin(opaque));
}

TEST(Url, AccessorsFollowTheJavaScriptGetters) {
  auto url = Url::parse("https://user:pa%20ss@Host.example:8443/p/q?a=1&b=%20+x#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pa%20ss");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host(), "host.example:8443");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->search(), "?a=1&b=%20+x");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->query_pairs(), (core::url::FormPairs{{"a", "1"}, {"b", "  x"}}));
  auto bare = Url::parse("http://h/?#");
  EXPECT_EQ(bare->query(), "");
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->fragment(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_EQ(bare->port(), std::nullopt);
  EXPECT_EQ(bare->port_or_default(), 80);
  EXPECT_FALSE(Url::parse("http://h/")->query().has_value());
  EXPECT_EQ(Url::parse("foo://h/")->port_or_default(), std::nullopt);
  EXPECT_TRUE(Url::parse("data:x")->has_opaque_path());
  EXPECT_FALSE(Url::parse("data:x")->has_host());
  EXPECT_EQ(Url::parse("http://h/a/b/")->path_segments(), (std::vector<std::string>{"a", "b", ""}));
}

TEST(Url, DeepLinkQueryReadsAsFormPairs) {
  auto url = Url::parse(
      "ruzaravarero://auth/callback?state=abc&code=x%2By+z&error_description=a%20b%ZZ&&iss");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->scheme(), "ruzaravarero");
  EXPECT_EQ(url->hostname(), "auth");
  EXPECT_EQ(url->pathname(), "/callback");
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(
      url->query_pairs(),
      (core::url::FormPairs{
          {"state", "abc"}, {"code", "x+y z"}, {"error_description", "a b%ZZ"}, {"iss", ""}}));
}

TEST(Url, AuthorizationUrlQueryPairsDecode) {
  auto url = Url::parse(
      "https://accounts.example/o/oauth2/v2/auth?client_id=abc.apps&redirect_uri=http%3A%2F%2F"
      "127.0.0.1%3A5123%2Fcallback&scope=openid+email%20profile&state=s&state=t");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->query_pairs(),
            (core::url::FormPairs{{"client_id", "abc.apps"},
                                  {"redirect_uri", "http://127.0.0.1:5123/callback"},
                                  {"scope", "openid email profile"},
                                  {"state", "s"},
                                  {"state", "t"}}));
  // The form serializer writes what a token request body carries.
  const core::url::FormPairs body = {{"grant_type", "authorization_code"},
                                     {"code", "4/0A b+c"},
                                     {"redirect_uri", "http://127.0.0.1:5123/callback"}};
  EXPECT_EQ(core::url::form_encode(body),
            "grant_type=authorization_code&code=4%2F0A+b%2Bc&redirect_uri=http%3A%2F%2F127.0.0.1"
            "%3A5123%2Fcallback");
}

TEST(Url, HostsUnderADomain) {
  struct Case {
    const char* host;
    const char* domain;
    bool under;
  } cases[] = {
      {"api.example.com", "example.com", true},   {"a.b.example.com", "example.com", true},
      {"example.com", "example.com", false},      {"evil-example.com", "example.com", false},
      {"example.com.evil", "example.com", false}, {"xexample.com", "example.com", false},
      {".example.com", "example.com", true},      {"api.example.com", "", false},
      {"api.example.com.", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::url::is_under_domain(c.host, c.domain), c.under) << c.host << " " << c.domain;
  }
  // Through the parser, upper case and escapes are gone before the comparison.
  EXPECT_TRUE(core::url::is_under_domain(Url::parse("https://API.%65xample.com/")->hostname(),
                                         "example.com"));
}

TEST(Url, PercentDecoding) {
  EXPECT_EQ(core::url::percent_decode("a%41%4a%zz%4%"), "aAJ%zz%4%");
  EXPECT_EQ(core::url::percent_decode("%C3%A9"), "\xC3\xA9");
  struct Case {
    const char* text;
    std::optional<std::string> raw;
    std::optional<std::string> code_points;
  } cases[] = {
      {"/api/auth/me", "/api/auth/me", "/api/auth/me"},
      {"/api/auth/%6Fidc", "/api/auth/oidc", "/api/auth/oidc"},
      {"%2f%2F", "//", "//"},
      {"%C3%A9", "\xC3\xA9", "\xC3\x83\xC2\xA9"},  // Latin-1 reading: U+00C3 U+00A9
      {"%FF", "\xFF", "\xC3\xBF"},
      {"%", std::nullopt, std::nullopt},
      {"a%4", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%4g", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::url::percent_decode_strict(c.text), c.raw) << c.text;
    EXPECT_EQ(core::url::percent_decode_strict(c.text, core::url::HighBytes::kCodePoints),
              c.code_points)
        << c.text;
  }
  EXPECT_EQ(core::url::percent_encode("a b/é~", core::url::EncodeSet::kComponent),
            "a%20b%2F%C3%A9~");
  EXPECT_EQ(core::url::percent_encode("a b/é~", core::url::EncodeSet::kFormUrlencoded),
            "a%20b%2F%C3%A9%7E");
  EXPECT_EQ(core::url::percent_encode("a b/?#", core::url::EncodeSet::kPath), "a%20b/%3F%23");
}

TEST(Url, Utf8ReplacementFollowsTheDecoder) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"abc", "abc"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one replacement for a truncated sequence
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF0\x9F\x92\xA9", "\xF0\x9F\x92\xA9"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::utf8::replace_invalid(c.bytes), c.text);
    EXPECT_EQ(core::utf8::is_valid(c.bytes), c.bytes == c.text);
  }
}

TEST(Url, FormUrlencodedRoundTrip) {
  struct Case {
    const char* text;
    core::url::FormPairs pairs;
    const char* reserialised;
  } cases[] = {
      {"", {}, ""},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
      {"&&a&=&", {{"a", ""}, {"", ""}}, "a=&="},
      {"a=b=c", {{"a", "b=c"}}, "a=b%3Dc"},
      {"?x=1", {{"?x", "1"}}, "%3Fx=1"},
      {"a+b=c+d%2B", {{"a b", "c d+"}}, "a+b=c+d%2B"},
      {"%zz=%e2%82", {{"%zz", "\xEF\xBF\xBD"}}, "%25zz=%EF%BF%BD"},
      {"k=%E2%82%AC~!*'()", {{"k", "\xE2\x82\xAC~!*'()"}}, "k=%E2%82%AC%7E%21*%27%28%29"},
      {"x=a;b,c/d:e@f", {{"x", "a;b,c/d:e@f"}}, "x=a%3Bb%2Cc%2Fd%3Ae%40f"},
  };
  for (const auto& c : cases) {
    const auto pairs = core::url::form_decode(c.text);
    EXPECT_EQ(pairs, c.pairs) << c.text;
    EXPECT_EQ(core::url::form_encode(pairs), c.reserialised) << c.text;
  }
}

TEST(Url, RouteSegmentsRefuseEmptyAndDotSegments) {
  using core::url::SegmentError;
  struct Case {
    const char* path;
    std::vector<std::string> segments;
    std::optional<SegmentError> error;
  } cases[] = {
      {"/api/auth/me", {"api", "auth", "me"}, std::nullopt},
      {"/api/terminal/tenants/t%3A1/workspaces/w",
       {"api", "terminal", "tenants", "t:1", "workspaces", "w"},
       std::nullopt},
      {"/api/a%2Fb", {"api", "a/b"}, std::nullopt},
      {"/api/...", {"api", "..."}, std::nullopt},
      {"/api//auth/oidc", {}, SegmentError::kEmptySegment},
      {"/api/auth/", {}, SegmentError::kEmptySegment},
      {"/", {}, SegmentError::kEmptySegment},
      {"/api/./auth", {}, SegmentError::kDotSegment},
      {"/api/%2e%2E/auth", {}, SegmentError::kDotSegment},
      {"/api/%2e", {}, SegmentError::kDotSegment},
      {"/api/%zz", {}, SegmentError::kMalformedEscape},
      {"/api/%", {}, SegmentError::kMalformedEscape},
      {"api/auth", {}, SegmentError::kNotAbsolute},
      {"", {}, SegmentError::kNotAbsolute},
  };
  for (const auto& c : cases) {
    auto segments = core::url::route_segments(c.path);
    if (c.error) {
      ASSERT_FALSE(segments.has_value()) << c.path;
      EXPECT_EQ(core::url::code(segments.error()), core::url::code(*c.error)) << c.path;
    } else {
      ASSERT_TRUE(segments.has_value()) << c.path;
      EXPECT_EQ(*segments, c.segments) << c.path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Differential run against Node's URL and URLSearchParams over a generated corpus.

class Corpus {
 public:
  explicit Corpus(std::uint32_t seed) : rng_(seed) {}

  std::string url() {
    if (chance(30)) {
      // Free-form text from a small alphabet of troublesome pieces.
      std::string s = pick(kSchemes) + pick(kSeparators);
      const int atoms = 1 + static_cast<int>(rng_() % 14);
      for (int i = 0; i < atoms; ++i) s += pick(kAtoms);
      return s;
    }
    std::string s = pick(kSchemes) + pick(kSeparators);
    if (chance(40)) s += pick(kUserinfo);
    s += host();
    if (chance(35)) s += pick(kPorts);
    const int segments = static_cast<int>(rng_() % 5);
    for (int i = 0; i < segments; ++i) s += pick(kPathSeparators) + pick(kSegments);
    if (chance(40)) s += "?" + query();
    if (chance(25)) s += "#" + pick(kFragments);
    if (chance(20)) s = mutate(std::move(s));
    return s;
  }

  std::string query() {
    std::string q;
    const int pairs = static_cast<int>(rng_() % 4);
    for (int i = 0; i < pairs; ++i) {
      if (i != 0) q += chance(85) ? "&" : "&&";
      q += pick(kQueryAtoms);
      if (chance(80)) q += "=" + pick(kQueryAtoms) + (chance(30) ? pick(kQueryAtoms) : "");
    }
    return q;
  }

 private:
  static inline const std::vector<std::string> kSchemes = {
      "http",       "https",        "HTTP", "hTTps",   "ws",   "wss",
      "ftp",        "ruzaravarero", "foo",  "a+b-c.d", "data", "blob",
      "javascript", "mailto",       "file", "1abc",    "sc",   "h\xC3\xA9"};
  static inline const std::vector<std::string> kSeparators = {
      "://", "://", "://", ":", ":/", ":///", ":\\\\", ":/\\", ":\\/", "://///", "//", ": //"};
  static inline const std::vector<std::string> kUserinfo = {
      "user@",         "user:pass@",         ":@",       "@", "u:p:q@", "a@b@",
      "us er:p%41ss@", "\xC3\xBC:\xC3\xA9@", "u;=[]^|@", "%@"};
  static inline const std::vector<std::string> kDomains = {"example.com",
                                                           "EXAMPLE.com",
                                                           "localhost",
                                                           "a.b.c",
                                                           "x_y.z",
                                                           "a..b",
                                                           ".a",
                                                           "a.",
                                                           "-x.y",
                                                           "ab--cd.com",
                                                           "xn--nxasmq6b.com",
                                                           "XN--TDA.com",
                                                           "xn--a.com",
                                                           "xn--",
                                                           "xn--ls8h.la",
                                                           "\xC3\xBC.com",
                                                           "\xC3\x9C.COM",
                                                           "\xF0\x9F\x92\xA9.la",
                                                           "\xE2\x98\x83.net",
                                                           "a\xC2\xAD"
                                                           "b",
                                                           "\xE3\x80\x82",
                                                           "a\xEF\xBC\x8E"
                                                           "b",
                                                           "%41.com",
                                                           "a%2541",
                                                           "a%20b",
                                                           "a b",
                                                           "a<b",
                                                           "a^b",
                                                           "a%b",
                                                           "a|b",
                                                           "%zz",
                                                           "%00",
                                                           "%ff",
                                                           "\xEF\xBC\x85\xEF\xBC\x94\xEF\xBC\x91",
                                                           "a\xE2\x80\x8D"
                                                           "b",
                                                           "\xD7\x90\xD7\x91.com",
                                                           "\xD7\x90"
                                                           "1.com",
                                                           "1.com",
                                                           "\xEF\xBC\xA1.com",
                                                           "mixed.\xC3\x9F.de",
                                                           "a.b.c.d.1e",
                                                           "1e",
                                                           "0xg",
                                                           "foo.09"};
  static inline const std::vector<std::string> kIpv4 = {
      "127.0.0.1",  "0x7f.1",     "2130706433", "0177.0.0.1", "127.1",
      "1.2.3.4.",   "1.2.3.4..",  "0x",         "00",         "4294967295",
      "4294967296", "0xffffffff", "1.0x10000",  "256.0.0.1",  "1.2.3.4.5",
      "1.2.3.09",   "0x7F000001", "a.0x",       "foo.1",      "08",
      "0.0.0.0",    "%31.2.3.4",  "1.256",      "1.2.65536",  "99999999999999999999"};
  static inline const std::vector<std::string> kIpv6 = {"[::1]",
                                                        "[0:0:0:0:0:0:0:1]",
                                                        "[::]",
                                                        "[1:0:0:2::3:0]",
                                                        "[1:0:0:2:0:0:0:3]",
                                                        "[ABCD:EF01::0001]",
                                                        "[::ffff:127.0.0.1]",
                                                        "[::1.2.3.4]",
                                                        "[1:2:3:4:5:6:1.2.3.4]",
                                                        "[1::2::3]",
                                                        "[:1]",
                                                        "[1:]",
                                                        "[12345::]",
                                                        "[::1.2.3]",
                                                        "[::1.2.3.04]",
                                                        "[::g]",
                                                        "[::1",
                                                        "[1:2:3:4:5:6:7:8]",
                                                        "[1:2:3:4:5:6:7:8:9]",
                                                        "[1:2:3:4:5:6:7::]",
                                                        "[::%31]",
                                                        "[fe80::1%25eth0]",
                                                        "[0:0::0:0:8]",
                                                        "[1:2:3:4:5:6:7:1.2.3.4]",
                                                        "[::1.2.3.256]",
                                                        "[]",
                                                        "[::0:1:2:3:4:5:6]"};
  static inline const std::vector<std::string> kPorts = {":",
                                                         ":80",
                                                         ":443",
                                                         ":21",
                                                         ":8787",
                                                         ":0",
                                                         ":65535",
                                                         ":65536",
                                                         ":00080",
                                                         ":8a",
                                                         ":-1",
                                                         ": 80",
                                                         ":99999999999999999999",
                                                         ":0443"};
  static inline const std::vector<std::string> kPathSeparators = {"/", "/", "/", "\\", "//"};
  static inline const std::vector<std::string> kSegments = {
      "",     "api",     "a",     ".",     "..",         "%2e", "%2E%2e",
      ".%2e", "%2e.",    "...",   "a b",   "\xC3\xA9",   "%zz", "%41",
      "%2F",  "\"<>`{}", "^|",    "a;b=c", "~!$&'()*+,", "@:",  "\xF0\x9F\x92\xA9",
      "%",    "a\x7f",   "\x01x", "[]",    "A.B"};
  static inline const std::vector<std::string> kQueryAtoms = {
      "a",      "b",        "state", "code", "",      "x y", "'q'", "%20",    "+",     "%2B", "%zz",
      "%e2%82", "\xC3\xA9", "a=b",   "?",    "\"<>`", "{}",  "%",   "%C3%A9", "~!*()", "\\",  "/"};
  static inline const std::vector<std::string> kAtoms = {"a",           "B",
                                                         "0",           "9",
                                                         ".",           ".",
                                                         "/",           "/",
                                                         "\\",          "?",
                                                         "#",           "@",
                                                         ":",           ":",
                                                         "[",           "]",
                                                         "%",           "%2e",
                                                         "%2E",         "%41",
                                                         "%zz",         "%25",
                                                         " ",           "\t",
                                                         "\xC3\xA9",    "\xC3\x9F",
                                                         "\xCF\x82",    "\xE2\x80\x8D",
                                                         "\xC2\xAD",    "\xE3\x80\x82",
                                                         "xn--",        "-",
                                                         "_",           "+",
                                                         "~",           "'",
                                                         "\"",          "<",
                                                         ">",           "^",
                                                         "|",           "{",
                                                         "}",           "`",
                                                         "1",           "0x",
                                                         "255",         "::",
                                                         "..",          "\xEF\xBC\x8E",
                                                         "\xD9\xA1",    "\xF0\x9F\x98\x80",
                                                         "\xE2\x84\xAA"};
  static inline const std::vector<std::string> kFragments = {
      "", "top", "a b", "`x`", "#", "?x", "\xC3\xA9", "%zz", "{}<>\"", "\x01"};

  std::string host() {
    switch (rng_() % 6) {
      case 0:
      case 1:
      case 2:
        return pick(kDomains);
      case 3:
      case 4:
        return pick(kIpv4);
      default:
        return pick(kIpv6);
    }
  }

  std::string mutate(std::string s) {
    static const std::vector<std::string> kNoise = {"\t", "\n", "\r", " ", "\x01", "\\", "%"};
    switch (rng_() % 4) {
      case 0:
        return pick({" ", "\t", "\x1f", "\x0c"}) + s + pick({" ", "\n", "\x00", "\x1f "});
      case 1: {
        for (int k = 0; k < 3; ++k) s.insert(boundary(s), pick(kNoise));
        return s;
      }
      case 2:
        for (char& c : s) {
          if (c >= 'a' && c <= 'z' && chance(30)) c = static_cast<char>(c - 32);
        }
        return s;
      default: {
        std::string cut = s;
        cut.erase(boundary(cut), 1 + rng_() % 2);
        return core::utf8::is_valid(cut) ? cut : s;
      }
    }
  }

  // A position that does not split a multi-byte character.
  std::size_t boundary(const std::string& s) {
    std::size_t i = s.empty() ? 0 : rng_() % s.size();
    while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
  }

  bool chance(int percent) { return static_cast<int>(rng_() % 100) < percent; }
  std::string pick(const std::vector<std::string>& list) { return list[rng_() % list.size()]; }

  std::mt19937 rng_;
};

// Runs the oracle once over all requests; one answer per request, in order.
std::vector<nlohmann::json> ask_node(const std::vector<nlohmann::json>& requests) {
  const test_support::TempDir dir;
  const auto in_path = dir / "requests.jsonl";
  const auto out_path = dir / "answers.jsonl";
  {
    std::ofstream in(in_path);
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  const std::string script = std::string(QUILLSPAN_TESTS_DIR) + "/core/url_oracle.js";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string node = "node";
  char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<nlohmann::json> answers;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start node: " << std::strerror(spawned);
  } else {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node oracle failed";
    std::ifstream out(out_path);
    std::string line;
    while (std::getline(out, line)) answers.push_back(nlohmann::json::parse(line));
  }
  return answers;
}

std::string json_pairs(const core::url::FormPairs& pairs) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& [name, value] : pairs) array.push_back({name, value});
  return array.dump();
}

bool is_dot_segment(std::string_view s, bool twin) {
  const auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
    }
    return true;
  };
  if (!twin) return same(s, ".") || same(s, "%2e");
  return same(s, "..") || same(s, ".%2e") || same(s, "%2e.") || same(s, "%2e%2e");
}

// Node 20 departs from the standard in two ways this corpus reaches, and each is repaired
// in Node's answer before comparing:
//  - some hierarchical paths keep "." or ".." segments ("http://h/a/.b/./c"), which the
//    standard never leaves in a path; they are resolved by the standard's rules;
//  - a non-special path emptied by a final ".." ("foo://h/..") comes back empty, where the
//    standard keeps one empty segment ("/").
// Returns whether Node's answer was repaired.
bool repair_node_path(const Url& ours, nlohmann::json& node) {
  const auto old_path = node["pathname"].get<std::string>();
  std::string path;
  if (!ours.has_opaque_path() && !old_path.empty() && old_path[0] == '/') {
    std::vector<std::string> segments;
    std::vector<std::string> raw(1);
    for (char c : old_path.substr(1)) {
      if (c == '/') {
        raw.emplace_back();
      } else {
        raw.back() += c;
      }
    }
    bool dotted = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const bool last = i + 1 == raw.size();
      if (is_dot_segment(raw[i], true)) {
        dotted = true;
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (is_dot_segment(raw[i], false)) {
        dotted = true;
        if (last) segments.emplace_back();
      } else {
        segments.push_back(raw[i]);
      }
    }
    if (!dotted) return false;
    for (const auto& seg : segments) path += "/" + seg;
  } else if (old_path.empty() && !ours.is_special() && !ours.has_opaque_path() &&
             ours.path_segments() == std::vector<std::string>{""}) {
    path = "/";
  } else {
    return false;
  }
  auto href = node["href"].get<std::string>();
  const auto tail = (ours.query() ? ours.query()->size() + 1 : 0) +
                    (ours.fragment() ? ours.fragment()->size() + 1 : 0);
  if (href.size() < tail + old_path.size()) return false;
  const auto at = href.size() - tail - old_path.size();
  if (href.compare(at, old_path.size(), old_path) != 0) return false;
  href.replace(at, old_path.size(), path);
  node["href"] = href;
  node["pathname"] = path;
  return true;
}

// UTS #46, as the URL Standard runs it, refuses a domain that breaks the bidi rule (a label
// with a right-to-left letter or an Arabic digit must follow RFC 5893) and a "xn--" label that
// decodes to ASCII only. Node 20 applies neither, so our refusal of such hosts is expected.
bool idna_rule_node_skips(const nlohmann::json& node) {
  if (node["ascii_ace"].get<bool>()) return true;
  const auto host = node["unicode_host"].get<std::string>();
  for (std::size_t i = 0; i < host.size(); ++i) {
    const auto b0 = static_cast<unsigned char>(host[i]);
    const auto b1 = i + 1 < host.size() ? static_cast<unsigned char>(host[i + 1]) : 0;
    const auto b2 = i + 2 < host.size() ? static_cast<unsigned char>(host[i + 2]) : 0;
    // U+0590..U+07FF, U+0800..U+08FF, U+FB1D..U+FDFF and U+FE70..U+FEFF.
    if (b0 >= 0xD6 && b0 <= 0xDF) return true;
    if (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xA3) return true;
    if (b0 == 0xEF &&
        ((b1 == 0xAC && b2 >= 0x9D) || (b1 >= 0xAD && b1 <= 0xB7) || (b1 >= 0xB9 && b1 <= 0xBB))) {
      return true;
    }
  }
  return false;
}

// QUILLSPAN_URL_SEED=<n> runs the same comparison over another corpus.
TEST(UrlDifferential, AgreesWithNodeOnAGeneratedCorpus) {
  const char* seed_text = std::getenv("QUILLSPAN_URL_SEED");
  Corpus corpus(seed_text ? static_cast<std::uint32_t>(std::stoul(seed_text)) : 20240611);
  std::vector<std::string> urls;
  for (int i = 0; i < 3000; ++i) urls.push_back(corpus.url());
  std::vector<std::string> forms;
  for (int i = 0; i < 600; ++i) forms.push_back(corpus.query());

  std::vector<nlohmann::json> requests;
  for (const auto& u : urls) requests.push_back({{"kind", "url"}, {"input", u}});
  for (const auto& f : forms) requests.push_back({{"kind", "form"}, {"input", f}});
  const auto answers = ask_node(requests);
  ASSERT_EQ(answers.size(), requests.size());

  int mismatches = 0;
  int compared = 0;
  int refused_on_purpose = 0;
  int node_deviations = 0;
  const auto report = [&](const std::string& input, const std::string& what) {
    if (++mismatches <= 25) ADD_FAILURE() << nlohmann::json(input).dump() << ": " << what;
  };
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto expected = answers[i];
    auto ours = Url::parse(urls[i]);
    if (!expected["ok"].get<bool>()) {
      if (ours) report(urls[i], "Node refuses, we give " + ours->href());
      continue;
    }
    if (!ours) {
      if (ours.error() == UrlError::kUnsupportedScheme &&
          expected["protocol"].get<std::string>() == "file:") {
        ++refused_on_purpose;
      } else if (ours.error() == UrlError::kInvalidDomain && idna_rule_node_skips(expected)) {
        ++node_deviations;
      } else {
        report(urls[i], std::string("we refuse (") + std::string(core::url::code(ours.error())) +
                            "), Node gives " + expected["href"].get<std::string>());
      }
      continue;
    }
    ++compared;
    if (repair_node_path(*ours, expected)) ++node_deviations;
    const std::pair<const char*, std::string> fields[] = {
        {"href", ours->href()},
        {"origin", ours->origin().serialize()},
        {"protocol", ours->protocol()},
        {"username", ours->username()},
        {"password", ours->password()},
        {"host", ours->host()},
        {"hostname", ours->hostname()},
        {"port", ours->port() ? std::to_string(*ours->port()) : ""},
        {"pathname", ours->pathname()},
        {"search", ours->search()},
        {"hash", ours->hash()},
        {"params_text", core::url::form_encode(ours->query_pairs())},
    };
    for (const auto& [name, value] : fields) {
      if (expected[name].get<std::string>() != value) {
        report(urls[i], std::string(name) + ": Node " + expected[name].dump() + ", we " +
                            nlohmann::json(value).dump());
      }
    }
    if (expected["params"].dump() != json_pairs(ours->query_pairs())) {
      report(urls[i], "params: Node " + expected["params"].dump() + ", we " +
                          json_pairs(ours->query_pairs()));
    }
  }
  for (std::size_t i = 0; i < forms.size(); ++i) {
    const auto& expected = answers[urls.size() + i];
    const auto pairs = core::url::form_decode(forms[i]);
    if (expected["pairs"].dump() != json_pairs(pairs) ||
        expected["text"].get<std::string>() != core::url::form_encode(pairs)) {
      report(forms[i], "form: Node " + expected.dump() + ", we " + json_pairs(pairs) + " " +
                           core::url::form_encode(pairs));
    }
  }
  EXPECT_EQ(mismatches, 0);
  // The corpus must exercise both sides: plenty of parsed URLs, some refusals.
  EXPECT_GT(compared, 1200);
  EXPECT_LT(refused_on_purpose, 400);
  EXPECT_LT(node_deviations, 100);
}

}  // namespace
