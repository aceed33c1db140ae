// Organization sign-in: the configuration, authorization-URL and deep-link checks as tables,
// then the whole flow against the local service with fake browsers, the deep link handed to
// the receiver directly, and time driven by a fake clock where deadlines matter.
#include "desktop/desktop_oidc.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "core/url.h"
#include "desktop/desktop_session.h"
#include "desktop/sentences.h"
#include "sign_in_fixture.h"

namespace {

using desktop_oidc::Action;
using desktop_oidc::Configuration;
using test_support::Json;
using test_support::outcome_text;
using test_support::SignIn;
using namespace std::chrono_literals;

// These names, like the two below, are string views, so the checks against them compare the text
// of the sentence and not a pointer.
constexpr std::string_view kUnverified = desktop_oidc::kUnverified;
constexpr std::string_view kCancelled = desktop_oidc::kCancelled;
constexpr std::string_view kExpired = desktop_oidc::kExpired;

// A string view doesn't convert to std::string on its own, so the tables that store their expected
// text as std::string need this explicit copy.
std::string text(std::string_view s) { return std::string(s); }

// A valid reply for an enabled service with no linked account. The tables start from it and change
// one or two members, so a refused row points at the member that was changed.
Json base_configuration() {
  return {{"enabled", true},
          {"linked", false},
          {"issuer", "https://idp.example"},
          {"client_id", "quillspan-desktop"},
          {"callback_url", "ruzaravarero://auth/callback"}};
}

// Takes the value by copy, so the caller's object stays as it was and calls can be nested. The key
// is replaced when present and added when missing, which lets a row either break a member or
// introduce a new one.
Json with(Json value, const std::string& key, Json member) {
  value[key] = std::move(member);
  return value;
}

// "none", "ok" or the sentence.
std::string verdict(const core::Result<std::optional<Configuration>>& r) {
  // The outer result separates a refusal from an answer; the inner optional separates "sign-in is
  // switched off" from a usable configuration.
  if (!r) return r.error();
  return *r ? "ok" : "none";
}

// Each row is one reply from the service and the verdict it must get. A failure prints the JSON,
// so rows need no names.
TEST(OidcConfiguration, CheckedTable) {
  const Json b = base_configuration();
  struct Case {
    Json value;
    std::string expected;
  };
  const std::string u = text(kUnverified);
  // The switched-off form is exactly enabled=false with linked=false, in either order; a missing
  // or extra member is refused. A linked account needs one of the three known roles, and an
  // unlinked one must have a null or absent role. The client id may have 1 to 128 characters. The
  // issuer must already be in normal form: a trailing slash, upper case, ":443" or "/../" is
  // refused. Plain http passes just for loopback hosts. The positional form must have all six
  // elements, with the role in fourth place.
  const Case cases[] = {
      {{{"enabled", false}, {"linked", false}}, "none"},
      {{{"linked", false}, {"enabled", false}}, "none"},
      {{{"enabled", false}, {"linked", true}}, u},
      {{{"enabled", false}}, u},
      {b, "ok"},
      {with(b, "extra", 1), u},
      {with(b, "terminal_role", nullptr), "ok"},
      {with(with(b, "linked", true), "terminal_role", "viewer"), "ok"},
      {with(with(b, "linked", true), "terminal_role", "approver"), "ok"},
      {with(with(b, "linked", true), "terminal_role", "requester"), "ok"},
      {with(with(b, "linked", true), "terminal_role", "admin"), u},
      {with(b, "linked", true), u},
      {with(b, "terminal_role", "viewer"), u},
      {with(b, "enabled", false), u},
      {with(b, "enabled", "true"), u},
      {with(b, "callback_url", "ruzaravarero://auth/callback/"), u},
      {with(b, "client_id", ""), u},
      {with(b, "client_id", std::string(128, 'c')), "ok"},
      {with(b, "client_id", std::string(129, 'c')), u},
      {with(b, "client_id", "a.b_c:d-E9"), "ok"},
      {with(b, "client_id", "a b"), u},
      {with(b, "client_id", "a/b"), u},
      {with(b, "issuer", "https://idp.example/"), u},
      {with(b, "issuer", "HTTPS://idp.example"), u},
      {with(b, "issuer", "https://IDP.example"), u},
      {with(b, "issuer", "https://idp.example:443"), u},
      {with(b, "issuer", "https://idp.example/a/../b"), u},
      {with(b, "issuer", "https://idp.example/realms/q"), "ok"},
      {with(b, "issuer", "https://user@idp.example"), u},
      {with(b, "issuer", "https://idp.example?x=1"), u},
      {with(b, "issuer", "https://idp.example#top"), u},
      {with(b, "issuer", "http://idp.example"), u},
      {with(b, "issuer", "http://localhost:9000/realms/q"), "ok"},
      {with(b, "issuer", "http://127.0.0.1"), "ok"},
      {with(b, "issuer", "http://[::1]:8080"), "ok"},
      {with(b, "issuer", "ftp://idp.example"), u},
      {with(b, "issuer", "not a url"), u},
      {Json::array(
           {true, false, "https://idp.example", nullptr, "c", "ruzaravarero://auth/callback"}),
       "ok"},
      {Json::array({true, false, "https://idp.example", nullptr, "c"}), u},
      {Json(nullptr), u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verdict(Configuration::checked(c.value)), c.expected) << c.value.dump();
  }

  // The public form leaves out the client id and the callback URL, and writes the role as null
  // when nothing is linked. The comparison is on the written text, so the order of the members
  // counts too.
  const auto linked =
      Configuration::checked(with(with(b, "linked", true), "terminal_role", "viewer")).value();
  EXPECT_EQ(
      core::json::write(linked->to_public()),
      R"({"enabled":true,"linked":true,"issuer":"https://idp.example","terminal_role":"viewer"})");
  EXPECT_EQ(
      core::json::write(Configuration::checked(b).value()->to_public()),
      R"({"enabled":true,"linked":false,"issuer":"https://idp.example","terminal_role":null})");
}

// Tokens must be unpadded base64url text. 32 bytes are 256 bits, and at 6 bits a character that
// rounds up to 43 characters.
TEST(OidcSecrets, TokensAndDigests) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const auto t = desktop_oidc::token().value();
    ASSERT_EQ(t.size(), 43u);
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : t)
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
    seen.insert(std::string(t.begin(), t.end()));
  }
  // The set drops duplicates, so a repeated token would leave fewer than eight entries.
  EXPECT_EQ(seen.size(), 8u);
  // The PKCE example transform.
  EXPECT_EQ(desktop_sign_in::s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

// An attempt with known secrets ("S…", "N…", "V…", "T…") on `clock`.
struct Known {
  // The fixed letters make request bodies and digests predictable. The configuration given must
  // check out as enabled, because both the result and the optional inside it are dereferenced
  // without a test. The 0 is the account generation the attempt belongs to, and it matches the
  // counter's starting value, so the attempt begins as current.
  explicit Known(core::Clock& clock = core::system_clock(), bool link = false,
                 Json configuration = base_configuration())
      : attempt(core::secret_string(std::string(43, 'S')),
                core::secret_string(std::string(43, 'N')),
                core::secret_string(std::string(43, 'V')),
                core::secret_string(std::string(43, 'T')), **Configuration::checked(configuration),
                clock.deadline_after(300s), generation, 0, link, clock) {}
  // Must stay declared above the attempt: members are initialized in declaration order, and the
  // attempt's constructor is handed this pointer.
  std::shared_ptr<std::atomic<std::uint64_t>> generation =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  desktop_oidc::Original attempt;
};

// The bodies are compared as whole strings, so added whitespace or a moved member fails. The start
// body carries state and nonce as they are, but the verifier and the transaction secret just as
// digests; the complete body is where those two appear in the clear.
TEST(OidcAttempt, RequestBodiesAreCompactAndOrdered) {
  Known k;
  const std::string s(43, 'S'), n(43, 'N');
  const std::string challenge = desktop_sign_in::s256(std::string(43, 'V'));
  const std::string binding = desktop_sign_in::s256(std::string(43, 'T'));
  // The password argument chooses the intent: without one the body says "login", with one it says
  // "link" and the password goes last.
  const auto login = k.attempt.start_body(std::nullopt).value();
  EXPECT_EQ(std::string(login.begin(), login.end()),
            R"({"intent":"login","state":")" + s + R"(","nonce":")" + n + R"(","challenge":")" +
                challenge + R"(","binding_hash":")" + binding + R"("})");
  // A quote, a backslash and a line feed all need JSON escapes, so this password shows that the
  // text is escaped and not pasted in.
  const auto link = k.attempt.start_body(core::secret_string("p\"w\\\n")).value();
  EXPECT_TRUE(std::string(link.begin(), link.end()).starts_with(R"({"intent":"link",)"));
  EXPECT_TRUE(std::string(link.begin(), link.end()).ends_with(R"(,"password":"p\"w\\\n"})"));
  const auto complete = k.attempt.complete_body("c0de").value();
  EXPECT_EQ(std::string(complete.begin(), complete.end()),
            R"({"state":")" + s + R"(","transaction_secret":")" + std::string(43, 'T') +
                R"(","verifier":")" + std::string(43, 'V') + R"(","code":"c0de"})");
  // The byte 0xFF can't occur in UTF-8, so this password has no JSON form. The body is refused
  // instead of being sent with altered text.
  EXPECT_EQ(k.attempt.start_body(core::secret_string("\xff")).error(), kUnverified);
}

// Checks which authorization URLs the client agrees to open. The reply has to repeat the attempt's
// own values and stay below the issuer, so a wrong reply can't send the browser elsewhere.
TEST(OidcAttempt, AuthorizationUrlTable) {
  // The issuer has a path here so that the rows can test where that path ends, for example
  // "/realms/q" against "/realms/qx".
  Json config = with(base_configuration(), "issuer", "https://idp.example/realms/q");
  config["client_id"] = "qd";
  Known k(core::system_clock(), false, config);
  const std::string challenge = desktop_sign_in::s256(std::string(43, 'V'));
  // The eleven parameters a URL must carry. The variants below are copies of this list with one
  // thing altered.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"response_type", "code"},
      {"response_mode", "query"},
      {"client_id", "qd"},
      {"redirect_uri", "ruzaravarero://auth/callback"},
      {"scope", "openid"},
      {"state", std::string(43, 'S')},
      {"nonce", std::string(43, 'N')},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
      {"max_age", "0"},
      {"prompt", "login"}};
  // The suffix is added after encoding, so "#frag" stays a real fragment and doesn't turn into
  // part of a value.
  const auto url = [&](std::string prefix, std::vector<std::pair<std::string, std::string>> pairs,
                       std::string suffix = "") {
    return prefix + "?" + core::url::form_encode(pairs) + suffix;
  };
  // Changes the value in a copy and keeps the position and number of pairs, so the row fails
  // because of the value and not the count. A name that isn't in the list changes nothing.
  const auto replace = [&](const std::string& name, const std::string& value) {
    auto pairs = good;
    for (auto& [n, v] : pairs)
      if (n == name) v = value;
    return pairs;
  };
  const std::string base = "https://idp.example/realms/q/protocol/openid-connect/auth";
  auto twelve = good;
  twelve.emplace_back("extra", "1");
  auto ten = good;
  ten.pop_back();
  // Ten pairs plus a second "state" make eleven again. The count alone would let this list pass,
  // so the row shows that names are checked as well.
  auto repeated = ten;
  repeated.emplace_back("state", std::string(43, 'S'));
  // A path long enough to bring the whole URL to exactly 8,192 bytes.
  const std::string short_url = url("https://idp.example/realms/q/", good);
  // The padding is the gap between the short URL and 8,192, placed in the path, where any text
  // below the issuer is accepted. The assertion after it guards the arithmetic.
  const std::string padded =
      url("https://idp.example/realms/q/" + std::string(8192 - short_url.size(), 'p'), good);
  ASSERT_EQ(padded.size(), 8192u);

  struct Case {
    Json reply;
    bool ok;
  };
  const auto reply = [](std::string u) { return Json{{"authorization_url", std::move(u)}}; };
  // Scheme, host and port are compared after parsing, so an explicit ":443" or an upper-case host
  // is fine here, although the configuration refuses both in an issuer. The path must go on after
  // "/realms/q/"; the issuer's own path isn't enough. Values are compared as text, which is why a
  // max_age of "00" fails. The reply must be an object with this single string member; the
  // positional form isn't read here.
  const Case cases[] = {
      {reply(url(base, good)), true},
      {reply(url("https://idp.example:443/realms/q/auth", good)), true},
      {reply(url("https://IDP.example/realms/q/auth", good)), true},
      {reply(padded), true},
      {reply(padded + "p"), false},
      {reply(url("https://idp.example:8443/realms/q/auth", good)), false},
      {reply(url("http://idp.example/realms/q/auth", good)), false},
      {reply(url("https://other.example/realms/q/auth", good)), false},
      {reply(url("https://idp.example/realms/qx/auth", good)), false},
      {reply(url("https://idp.example/realms/q", good)), false},
      {reply(url("https://user@idp.example/realms/q/auth", good)), false},
      {reply(url(base, good, "#frag")), false},
      {reply(url(base, twelve)), false},
      {reply(url(base, ten)), false},
      {reply(url(base, repeated)), false},
      {reply(url(base, replace("client_id", "other"))), false},
      {reply(url(base, replace("code_challenge", desktop_sign_in::s256("x")))), false},
      {reply(url(base, replace("prompt", "none"))), false},
      {reply(url(base, replace("max_age", "00"))), false},
      {reply(url(base, replace("redirect_uri", "ruzaravarero://auth/callback/"))), false},
      {reply(url(base, replace("state", std::string(43, 'X')))), false},
      {reply(base), false},
      {Json{{"authorization_url", url(base, good)}, {"other", 1}}, false},
      {Json{{"authorization_url", 5}}, false},
      {Json::array({url(base, good)}), false},
  };
  for (const Case& c : cases) {
    const auto r = k.attempt.authorization(c.reply);
    if (c.ok) {
      // An assertion and not an expectation, because the next line dereferences the result.
      ASSERT_TRUE(r) << c.reply.dump();
      // What comes back is the parsed URL written out again, not the text from the reply, so the
      // browser gets the same form that was checked.
      EXPECT_EQ(*r, core::url::Url::parse(c.reply["authorization_url"].get<std::string>())->href());
    } else {
      EXPECT_EQ(r.error(), kUnverified) << c.reply.dump();
    }
  }
  // A settled attempt answers with the attempt's own sentence.
  k.attempt.settle(std::unexpected(text(kCancelled)));
  EXPECT_EQ(k.attempt.authorization(reply(url(base, good))).error(), kCancelled);
}

// Action::read must give these exact messages, since the caller sees the refusal text. Both the
// object form and the positional form are covered.
TEST(OidcAction, ReaderTable) {
  struct Case {
    Json value;
    std::string expected;  // "kind[:password]" or the refusal
  };
  // Extra members are ignored for status and cancel, but start refuses any besides the password.
  // In the positional form the first element is the kind, and the length in a message counts what
  // follows it: ["start","a","b"] is reported as length 2. A null password reads as none, while an
  // empty one is kept, giving "start" and "start:".
  const Case cases[] = {
      {{{"kind", "status"}}, "status"},
      {{{"kind", "status"}, {"password", "x"}}, "status"},
      {{{"kind", "cancel"}, {"other", 1}}, "cancel"},
      {{{"kind", "unlink"}}, "unlink"},
      {Json::array({"status"}), "status"},
      {Json::array({"status", 1}),
       "invalid length 1, expected struct variant Action::Status with 0 elements"},
      {{{"kind", "start"}}, "start"},
      {{{"kind", "start"}, {"password", nullptr}}, "start"},
      {{{"kind", "start"}, {"password", "pw"}}, "start:pw"},
      {{{"kind", "start"}, {"password", ""}}, "start:"},
      {{{"kind", "start"}, {"extra", 1}}, "unknown field `extra`, expected `password`"},
      {{{"kind", "start"}, {"password", 5}}, "invalid type: integer `5`, expected a string"},
      {Json::array({"start", "pw"}), "start:pw"},
      {Json::array({"start", nullptr}), "start"},
      {Json::array({"start"}),
       "invalid length 0, expected struct variant Action::Start with 1 element"},
      {Json::array({"start", "a", "b"}),
       "invalid length 2, expected struct variant Action::Start with 1 element"},
      {{{"kind", "Start"}},
       "unknown variant `Start`, expected one of `status`, `start`, `cancel`, `unlink`"},
      {Json::object(), "missing field `kind`"},
      {{{"kind", 1}}, "invalid type: integer `1`, expected a string"},
      {Json("start"), "invalid type: string \"start\", expected internally tagged enum Action"},
  };
  for (const Case& c : cases) {
    const auto r = Action::read(c.value);
    std::string got;
    if (!r) {
      got = r.error();
    } else {
      // Indexed by the enumerator's value, so this list must keep the order of Action::Kind and
      // grow with it.
      static const char* kNames[] = {"status", "start", "cancel", "unlink"};
      got = kNames[static_cast<int>(r->kind)];
      // The colon is written even for an empty password; without it an empty and an absent
      // password would look the same.
      if (r->password) got += ":" + std::string(r->password->begin(), r->password->end());
    }
    EXPECT_EQ(got, c.expected) << c.value.dump();
  }
}

// ---- The deep-link entry -----------------------------------------------------------------

enum class Seen { ignored, refused, claimed };

// One link and what must become of it. An ignored link leaves the attempt waiting, a refused one
// uses it up and ends the wait with an error, and a claimed one uses it up and hands over the
// code.
struct LinkCase {
  std::string query;  // after "?"; "{S}" stands for the attempt's state
  Seen expected;
  // Has a default so that rows which never yield a code can leave it out.
  std::string code = {};
};

// Replaces every "{S}", which the row with a repeated state relies on. Each search begins again at
// the front, so the state itself must not contain "{S}" or the loop would not end.
std::string fill(std::string text, std::string_view state) {
  for (std::size_t at; (at = text.find("{S}")) != std::string::npos;) text.replace(at, 3, state);
  return text;
}

// The line between ignored and refused is the main point. A link that can't be tied to the attempt
// must not disturb it, while one that carries the right state but a bad answer ends it.
TEST(OidcDeepLink, ClaimTable) {
  const std::string prefix = "ruzaravarero://auth/callback?";
  // A link of exactly `size` bytes, padded with the allowed but unused "session_state".
  const auto sized = [&](std::size_t size) {
    const std::string head = "state={S}&code=c&session_state=";
    // The state is 43 characters and takes the place of the 3 in "{S}", hence the -43 and +3. For
    // 8,192 bytes the prefix is 29 and the head 31, so 8192 - 29 - 31 - 43 + 3 = 8092 padding
    // characters; 29 + 71 + 8092 gives 8,192 again.
    return head + std::string(size - prefix.size() - head.size() - 43 + 3, 'x');
  };
  // Excess length, an unknown or repeated parameter, a fragment, or a missing or foreign state
  // leads to an ignored link, even when the right state is also there. Past that, an error
  // parameter, an issuer that differs by as little as a final slash, or a bad code is refused. A
  // code has 1 to 4,096 characters from "!" to "~" after decoding, so "a+b" fails because the plus
  // sign becomes a space.
  const LinkCase cases[] = {
      {"state={S}&code=abc", Seen::claimed, "abc"},
      {"code=abc&state={S}&iss=https%3A%2F%2Fidp.example&session_state=s1", Seen::claimed, "abc"},
      {"state={S}&code=%21%7E", Seen::claimed, "!~"},
      {"state={S}&code=" + std::string(4096, 'c'), Seen::claimed, std::string(4096, 'c')},
      {sized(8192), Seen::claimed, "c"},
      {sized(8193), Seen::ignored},
      {"", Seen::ignored},
      {"code=abc", Seen::ignored},
      {"state=other&code=abc", Seen::ignored},
      {"state={S}&code=abc&foo=1", Seen::ignored},
      {"state={S}&state={S}&code=abc", Seen::ignored},
      {"state={S}&code=abc&code=abc", Seen::ignored},
      {"state={S}&code=abc#frag", Seen::ignored},
      {"state={S}&code=abc&iss=https%3A%2F%2Fevil.example", Seen::refused},
      {"state={S}&code=abc&iss=https%3A%2F%2Fidp.example%2F", Seen::refused},
      {"state={S}&error=access_denied", Seen::refused},
      {"state={S}&code=abc&error_description=x", Seen::refused},
      {"state={S}&code=abc&error_uri=x", Seen::refused},
      {"state={S}", Seen::refused},
      {"state={S}&code=", Seen::refused},
      {"state={S}&code=" + std::string(4097, 'c'), Seen::refused},
      {"state={S}&code=a+b", Seen::refused},
      {"state={S}&code=a%20b", Seen::refused},
      {"state={S}&code=a%7Fb", Seen::refused},
      {"state={S}&code=%C3%A9", Seen::refused},
  };
  for (const LinkCase& c : cases) {
    // Each row needs its own host, because a refused or claimed link uses up the attempt.
    desktop_oidc::Host host;
    auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto attempt = host.begin(**Configuration::checked(base_configuration()), generation, 0, false,
                              host.epoch())
                       .value();
    // The state is made by begin, so the query can't be completed until the attempt exists.
    const std::string link = prefix + fill(c.query, attempt->state());
    auto claim = host.claim(link);
    // Some links run to 8,193 bytes; the cut keeps failure messages readable.
    const std::string label = link.substr(0, 120);
    switch (c.expected) {
      case Seen::ignored:
        EXPECT_FALSE(claim) << label;
        // Both checks are needed: the attempt must not be marked as used, and it must still be
        // able to accept a proper link.
        EXPECT_FALSE(attempt->used()) << label;
        EXPECT_TRUE(attempt->current()) << label;
        break;
      case Seen::refused:
        EXPECT_FALSE(claim) << label;
        EXPECT_TRUE(attempt->used()) << label;
        // The refusal has already settled the attempt, so wait returns at once. On an attempt
        // still pending it would block.
        EXPECT_EQ(attempt->wait().error(), kUnverified) << label;
        break;
      case Seen::claimed:
        // Must be an assertion, because the claim is dereferenced right after it.
        ASSERT_TRUE(claim) << label;
        EXPECT_EQ(claim->attempt, attempt);
        EXPECT_EQ(std::string(claim->code.begin(), claim->code.end()), c.code) << label;
        // The same link again finds the attempt used.
        EXPECT_FALSE(host.claim(link)) << label;
        break;
    }
  }
  // Links that do not start exactly with the callback are never looked at.
  desktop_oidc::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The last 0 is the epoch. A host that has seen no cancel is still at 0, so this is the same as
  // passing host.epoch().
  auto attempt =
      host.begin(**Configuration::checked(base_configuration()), generation, 0, false, 0).value();
  const std::string q = "?state=" + std::string(attempt->state()) + "&code=abc";
  // Every link has the right state and a code except the last, which has no query. They differ
  // from the callback in case, a slash, user info, a port or a longer path, and the prefix is
  // compared as raw text. The last element is spelled as std::string because a braced list in a
  // range-for needs one common type.
  for (const std::string& link :
       {"RUZARAVARERO://auth/callback" + q, "ruzaravarero://auth/callback/" + q,
        "ruzaravarero://Auth/callback" + q, "ruzaravarero://user@auth/callback" + q,
        "ruzaravarero://auth:1/callback" + q, "ruzaravarero://auth/callbackx" + q,
        std::string("ruzaravarero://auth/callback")}) {
    EXPECT_FALSE(host.claim(link)) << link;
  }
  EXPECT_FALSE(attempt->used());
}

// An attempt stops being current in two ways, by its deadline and by a change of account, and each
// must give its own sentence.
TEST(OidcDeepLink, NoPendingOrNoLongerCurrentAttemptIgnoresEveryLink) {
  core::FakeClock clock;
  desktop_oidc::Host host(clock);
  EXPECT_FALSE(host.claim("ruzaravarero://auth/callback?state=x&code=y"));
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto attempt =
      host.begin(**Configuration::checked(base_configuration()), generation, 0, false, 0).value();
  const std::string link =
      "ruzaravarero://auth/callback?state=" + std::string(attempt->state()) + "&code=abc";
  // Exactly 300 seconds is already too late: the deadline itself counts as expired. The link is
  // then ignored and not refused, so the attempt isn't marked as used.
  clock.advance(300s);  // the deadline
  EXPECT_FALSE(host.claim(link));
  EXPECT_FALSE(attempt->used());
  // A later begin settles the stale attempt as expired and replaces it.
  auto next = host.begin(**Configuration::checked(base_configuration()), generation, 0, false, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(attempt->wait().error(), kExpired);
  // A moved account generation makes the attempt stale as well.
  generation->fetch_add(1);
  EXPECT_FALSE(host.claim("ruzaravarero://auth/callback?state=" + std::string((*next)->state()) +
                          "&code=abc"));
  EXPECT_EQ((*next)->current().error(), kCancelled);
}

// Walks through the reasons begin can refuse and the order they are tested in. The epoch counts
// cancels, and the generation counts account changes.
TEST(OidcHost, BeginRefusesWhileCurrentAndAfterCancel) {
  desktop_oidc::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto config = **Configuration::checked(base_configuration());
  const std::uint64_t epoch = host.epoch();
  auto first = host.begin(config, generation, 0, false, epoch).value();
  EXPECT_EQ(host.begin(config, generation, 0, false, epoch).error(), desktop_oidc::kBusy);
  // Generation 1 doesn't match the counter, which on its own would give the cancelled sentence, as
  // the 7 below does. The busy answer shows that a pending attempt is looked at first.
  EXPECT_EQ(host.begin(config, generation, 1, false, epoch).error(), desktop_oidc::kBusy);
  host.cancel();
  EXPECT_EQ(first->wait().error(), kCancelled);
  // The cancel raised the epoch: a start that captured the old one is refused.
  EXPECT_EQ(host.begin(config, generation, 0, false, epoch).error(), kCancelled);
  // The epoch is right this time, but the counter is 0 and not 7, so the start belongs to an
  // account state that isn't in force.
  EXPECT_EQ(host.begin(config, generation, 7, false, host.epoch()).error(), kCancelled);
  auto second = host.begin(config, generation, 0, false, host.epoch());
  ASSERT_TRUE(second);
  // Release forgets only the attempt it is given.
  host.release(first);
  // Still busy, because the second attempt is the pending one. A late release by a finished start
  // must not drop its successor.
  EXPECT_EQ(host.begin(config, generation, 0, false, host.epoch()).error(), desktop_oidc::kBusy);
  host.release(*second);
  EXPECT_TRUE(host.begin(config, generation, 0, false, host.epoch()));
}

// A completion may take effect just while the attempt is claimed, pending and current. The three
// parts break or meet that condition in turn on one host, with a release between them so that the
// next begin isn't busy.
TEST(OidcHost, FinishSettlesOnlyThePendingClaimedCurrentAttempt) {
  desktop_oidc::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto config = **Configuration::checked(base_configuration());
  // Not claimed yet: the finish is refused as cancelled.
  auto a = host.begin(config, generation, 0, false, host.epoch()).value();
  host.finish(a, desktop_oidc::Completion{});
  EXPECT_EQ(a->wait().error(), kCancelled);
  host.release(a);
  // Claimed: the outcome stands.
  auto b = host.begin(config, generation, 0, false, host.epoch()).value();
  // The claim object is dropped on purpose; what matters is that claiming marked the attempt as
  // used, which finish requires.
  ASSERT_TRUE(
      host.claim("ruzaravarero://auth/callback?state=" + std::string(b->state()) + "&code=c"));
  host.finish(b, desktop_oidc::Completion{.linked = false});
  EXPECT_TRUE(b->wait().has_value());
  host.release(b);
  // Cancelled between the claim and the finish: the cancel's outcome stays.
  auto c = host.begin(config, generation, 0, false, host.epoch()).value();
  ASSERT_TRUE(
      host.claim("ruzaravarero://auth/callback?state=" + std::string(c->state()) + "&code=c"));
  host.cancel();
  // The first outcome stands: a completion that arrives after the cancel must not turn it into a
  // success.
  host.finish(c, desktop_oidc::Completion{});
  EXPECT_EQ(c->wait().error(), kCancelled);
}

// ---- The flow against the local service --------------------------------------------------

Action start_action(std::optional<std::string> password = std::nullopt) {
  Action a;
  a.kind = Action::Kind::start;
  // A password makes the start a link to the account already signed in; without one it is a login.
  // An empty string still counts as given, which the bounds test uses.
  if (password) a.password = core::secret_string(*password);
  return a;
}

Action simple(Action::Kind kind) {
  Action a;
  a.kind = kind;
  return a;
}

// Runs whole actions against the local service. A start blocks until its attempt ends, so tests
// that have to act in the meantime run it through the fixture and keep the future.
class OidcFlow : public ::testing::Test {
 protected:
  // Doesn't return until the action is over. Call it directly for a start just when that start
  // ends by itself.
  core::Result<Json> call(Action action, const platform::Opener& opener) {
    return desktop_oidc::desktop_organization_sign_in(*s.client, std::move(action), opener);
  }
  // Starts a sign-in whose browser follows the provider and writes the deep link to "link".
  std::future<core::Result<Json>> start_with_link(std::optional<std::string> password = {}) {
    // The opener is a member because the lambda uses it after this function has returned. Each
    // start overwrites it, so an earlier start made this way must have ended first.
    opener_ = s.browser({"oidc-link", s.file("link")});
    return s.run([this, password] { return call(start_action(password), opener_); });
  }
  // This browser writes down the URL and sends no link back, so the attempt stays pending until
  // the test ends it.
  std::future<core::Result<Json>> start_recording() {
    opener_ = s.browser({"record", s.file("url")});
    return s.run([this] { return call(start_action(), opener_); });
  }

  SignIn s;
  platform::Opener opener_;
};

// Before the service is configured the answer has two members; afterwards it is the public form,
// without client id or callback.
TEST_F(OidcFlow, StatusReportsTheConfiguration) {
  const auto none = s.browser({"exit", "0"});
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::status), none)),
            R"({"enabled":false,"linked":false})");
  s.configure("oidc");
  // The port is chosen by the running service, so the expected issuer has to be built here.
  const std::string issuer = "http://127.0.0.1:" + std::to_string(s.service.port()) + "/idp";
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::status), none)),
            R"({"enabled":true,"linked":false,"issuer":")" + issuer + R"(","terminal_role":null})");
  // Cancel and status never look at a start.
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::cancel), none)), R"({"cancelled":true})");
}

// The order matters: waiting for the link file guarantees that the attempt exists and the service
// knows it before the link is delivered. The outcome is then read from the start, not from the
// receiver.
TEST_F(OidcFlow, SignInThroughTheBrowserAndTheDeepLinkReplacesTheSavedAccount) {
  // An earlier password sign-in, saved for the next start.
  s.password_sign_in();
  ASSERT_EQ(s.store.size(), 1u);
  // Taken before the flow so that the checks below can tell a replaced session from one that was
  // never touched.
  const std::string before = s.cookie();
  const std::uint64_t generation = s.client->account_generation();
  s.configure("oidc");

  auto start = start_with_link();
  const std::string link = s.wait_for_file("link");
  ASSERT_TRUE(link.starts_with("ruzaravarero://auth/callback?state=")) << link;
  desktop_oidc::receive(s.client, link, s.spawner());
  EXPECT_EQ(outcome_text(start.get()), R"({"completed":true,"linked":false})");

  EXPECT_NE(s.cookie(), before);
  // Exactly one step: the new session replaces the old in a single account change, with no
  // separate sign-out in between.
  EXPECT_EQ(s.client->account_generation(), generation + 1);
  EXPECT_EQ(s.me_status(), 200);
  // Kept in memory only; the earlier account's saved sign-in is gone.
  EXPECT_EQ(s.store.size(), 0u);
  // The service saw the digests on start and the secrets only on complete.
  const auto starts = s.service.requests("/api/auth/oidc/native/start");
  const auto completes = s.service.requests("/api/auth/oidc/native/complete");
  ASSERT_EQ(starts.size(), 1u);
  ASSERT_EQ(completes.size(), 1u);
  const Json start_body = core::json::parse(test_support::LocalService::body(starts[0])).value();
  const Json complete_body =
      core::json::parse(test_support::LocalService::body(completes[0])).value();
  // Recomputing the digest from the secret sent on complete proves that both requests belong to
  // the same attempt.
  EXPECT_EQ(start_body["challenge"],
            desktop_sign_in::s256(complete_body["verifier"].get<std::string>()));
  EXPECT_EQ(start_body["binding_hash"],
            desktop_sign_in::s256(complete_body["transaction_secret"].get<std::string>()));
  EXPECT_EQ(start_body.dump().find(complete_body["verifier"].get<std::string>()),
            std::string::npos);
  // The attempt is gone: a replay of the link changes nothing.
  desktop_oidc::receive(s.client, link, s.spawner());
  EXPECT_EQ(s.service.requests("/api/auth/oidc/native/complete").size(), 1u);
}

// If the old saved sign-in stayed behind while the new session took over, the next start would
// bring back the earlier account. So a failed delete must stop the whole change.
TEST_F(OidcFlow, AnEarlierSavedSignInThatCannotBeDeletedKeepsTheEarlierAccount) {
  s.password_sign_in();
  const std::string before = s.cookie();
  const std::uint64_t generation = s.client->account_generation();
  s.configure("oidc");

  auto start = start_with_link();
  const std::string link = s.wait_for_file("link");
  // Armed after the link has arrived, so that the one failure hits the removal made while
  // completing.
  s.store.fail_next(platform::MemoryCredentialStore::Op::remove, 1);
  desktop_oidc::receive(s.client, link, s.spawner());
  EXPECT_EQ(outcome_text(start.get()), desktop_api::sentences::kUnableToClear);
  // Nothing changed: the earlier account stays signed in and saved.
  EXPECT_EQ(s.cookie(), before);
  EXPECT_EQ(s.client->account_generation(), generation);
  EXPECT_EQ(s.store.size(), 1u);
}

// Linking adds an identity to the current account, so unlike a login it must leave the cookie and
// the saved sign-in alone.
TEST_F(OidcFlow, LinkConfirmsWithThePasswordAndKeepsTheSession) {
  s.password_sign_in();
  const std::string before = s.cookie();
  s.configure("oidc");
  auto start = start_with_link("correct horse battery");
  desktop_oidc::receive(s.client, s.wait_for_file("link"), s.spawner());
  EXPECT_EQ(outcome_text(start.get()), R"({"completed":true,"linked":true})");
  EXPECT_EQ(s.cookie(), before);
  EXPECT_EQ(s.store.size(), 1u);
  const auto none = s.browser({"exit", "0"});
  const auto status = call(simple(Action::Kind::status), none).value();
  // Asks the service again, which shows that the link was stored there and wasn't just reported by
  // the start.
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["terminal_role"], "requester");
  // Unlink: the service's answer, then a pending start would be cancelled.
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink), none)), R"({"linked":false})");
}

TEST_F(OidcFlow, PasswordBoundsAndNotConfigured) {
  const auto none = s.browser({"exit", "0"});
  struct Case {
    std::optional<std::string> password;
    std::string_view expected;
  };
  // Lengths 0 and 1,025 are refused for the password itself. 1,024 and no password get past that
  // check and stop at the next one, since this test never configures the service. The differing
  // sentences show which check answered.
  const Case cases[] = {
      {std::string(), kUnverified},
      {std::string(1025, 'p'), kUnverified},
      {std::string(1024, 'p'), desktop_oidc::kNotConfigured},
      {std::nullopt, desktop_oidc::kNotConfigured},
  };
  for (const Case& c : cases) {
    // Every start stops a running Google sign-in first, whatever happens next.
    const desktop_google::Guard google = s.google->begin(s.client->generation_handle());
    EXPECT_EQ(outcome_text(call(start_action(c.password), none)), c.expected);
    EXPECT_EQ(google.current().error(), desktop_google::kCancelled);
  }
  EXPECT_TRUE(s.service.requests("/api/auth/oidc/native/start").empty());
}

TEST_F(OidcFlow, OneStartAtATimeAndCancelEndsTheWait) {
  s.configure("oidc");
  auto first = start_recording();
  // The recorded URL proves that the first attempt is pending. Without this wait the second start
  // could get in first and the busy check would be a race.
  ASSERT_FALSE(s.wait_for_file("url").empty());
  const auto none = s.browser({"exit", "0"});
  EXPECT_EQ(outcome_text(call(start_action(), none)), desktop_oidc::kBusy);
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::cancel), none)), R"({"cancelled":true})");
  EXPECT_EQ(outcome_text(first.get()), kCancelled);
  // The next start is accepted again.
  auto second = s.run([&] { return call(start_action(), s.browser({"exit", "0"})); });
  ASSERT_TRUE(s.wait_for_request("/api/auth/oidc/native/start", 2));
  // Cancels on the host itself, where the first half of the test went through the cancel action;
  // both must end the wait with the same sentence.
  s.oidc->cancel();
  EXPECT_EQ(outcome_text(second.get()), kCancelled);
}

// A link that belongs to the earlier account state must not complete after that state has changed.
// Unlinking and signing out both have to end a waiting start.
TEST_F(OidcFlow, AccountChangesEndTheWait) {
  s.password_sign_in();
  s.configure("oidc");
  const auto none = s.browser({"exit", "0"});
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"unlink",
       [&] {
         EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink), none)), R"({"linked":false})");
       }},
      {"sign-out", [&] { (void)s.client->set_session_cookie_guarded(std::nullopt, std::nullopt); }},
  };
  for (const Case& c : cases) {
    // Otherwise the second row would find the first row's file at once and read the state of an
    // attempt that is over. Removing a file that doesn't exist is not an error.
    std::filesystem::remove(s.file("url"));
    auto start = start_recording();
    const std::string url = s.wait_for_file("url");
    c.change();
    EXPECT_EQ(outcome_text(start.get()), kCancelled) << c.name;
    // The deep link that arrives afterwards is ignored.
    const auto parsed = core::url::Url::parse(url).value();
    std::string state;
    for (const auto& [k, v] : parsed.query_pairs())
      if (k == "state") state = v;
    // The state is the genuine one from the recorded URL, so the link can fail just because the
    // attempt has ended.
    desktop_oidc::receive(s.client, "ruzaravarero://auth/callback?state=" + state + "&code=c",
                          s.spawner());
  }
  // Covers both rows together: no late link led to a request.
  EXPECT_TRUE(s.service.requests("/api/auth/oidc/native/complete").empty());
}

// Only a confirmed unlink may end a waiting start. A reply that doesn't read exactly as
// {"linked":false} is refused, whether the value is wrong or a member is extra.
TEST_F(OidcFlow, FailedUnlinkCancelsNothing) {
  s.password_sign_in();
  s.configure("oidc");
  const auto none = s.browser({"exit", "0"});
  auto start = start_recording();
  ASSERT_FALSE(s.wait_for_file("url").empty());
  for (const std::string body : {R"({"linked":true})", R"({"linked":false,"x":1})"}) {
    s.service.script(
        {{"path", "/api/auth/oidc/native/unlink"}},
        {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
         {"body", body}},
        true);
    EXPECT_EQ(outcome_text(call(simple(Action::Kind::unlink), none)), kUnverified) << body;
  }
  // Busy is the evidence here: the pending attempt outlived both failed unlinks.
  EXPECT_EQ(outcome_text(call(start_action(), none)), desktop_oidc::kBusy);
  // Ends the wait so that the future below can finish.
  s.oidc->cancel();
  EXPECT_EQ(outcome_text(start.get()), kCancelled);
}

// A failing exit, a browser command that hangs and a program that can't be run all give the same
// sentence. The starts follow one another on one host, so an attempt left behind by one would make
// the next answer busy.
TEST_F(OidcFlow, BrowserFailuresEndTheAttempt) {
  s.configure("oidc");
  struct Case {
    std::vector<std::string> browser;
  };
  const Case cases[] = {{{"exit", "1"}}, {{"hang"}}};
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(call(start_action(), s.browser(c.browser))), desktop_oidc::kNoBrowser);
  }
  platform::Opener::Options missing;
  missing.program = {"/nonexistent/browser"};
  EXPECT_EQ(outcome_text(call(start_action(), platform::Opener(missing))),
            desktop_oidc::kNoBrowser);
  // Each failed attempt was released: nothing is left pending.
  EXPECT_EQ(outcome_text(call(simple(Action::Kind::cancel), s.browser({"exit", "0"}))),
            R"({"cancelled":true})");
}

// Follows one attempt through ignored, refused and late links, using the real state taken from the
// recorded URL.
TEST_F(OidcFlow, ARefusedDeepLinkEndsTheAttemptAndLaterLinksAreIgnored) {
  s.configure("oidc");
  auto start = start_recording();
  const auto url = core::url::Url::parse(s.wait_for_file("url")).value();
  std::string state;
  for (const auto& [k, v] : url.query_pairs())
    if (k == "state") state = v;
  const std::string base = "ruzaravarero://auth/callback?state=" + state;
  // Ignored links first: the attempt keeps waiting.
  desktop_oidc::receive(s.client, base + "&code=c&unknown=1", s.spawner());
  desktop_oidc::receive(s.client, "ruzaravarero://auth/callback?state=forged&code=c", s.spawner());
  // The state is right, so this link does belong to the attempt, and the error parameter ends it.
  // The user gets the general sentence and not the text from the link.
  desktop_oidc::receive(s.client, base + "&error=access_denied", s.spawner());
  EXPECT_EQ(outcome_text(start.get()), kUnverified);
  // This link would have been accepted earlier; now there is no attempt left to claim it.
  desktop_oidc::receive(s.client, base + "&code=c", s.spawner());
  EXPECT_TRUE(s.service.requests("/api/auth/oidc/native/complete").empty());
}

// The body and the cookie must both fit the kind of start: a login needs linked=false and a new
// cookie, a link needs linked=true and no cookie. In every other combination the old session must
// survive.
TEST_F(OidcFlow, CompleteRepliesThatDoNotMatchLeaveTheSessionAlone) {
  s.password_sign_in();
  const std::string before = s.cookie();
  s.configure("oidc");
  const std::string cookie_header =
      "brindlevault_session=other; Path=/; HttpOnly; Secure; SameSite=Lax";
  struct Case {
    std::string body;
    bool cookie;
    bool link;
    std::string_view expected;
  };
  // A body that is JSON but doesn't fit gives the unverified sentence, even when the cookie is
  // wrong as well. A fitting body with the cookie missing on a login, or present on a link, gives
  // the account-changed sentence. Text that isn't JSON has a sentence of its own.
  const Case cases[] = {
      {R"({"completed":true,"linked":true})", true, false, kUnverified},
      {R"({"completed":true,"linked":false,"extra":1})", true, false, kUnverified},
      {R"({"completed":"true","linked":false})", true, false, kUnverified},
      {R"({"completed":true,"linked":false})", false, false,
       desktop_api::sentences::kOidcAccountChanged},
      {R"({"completed":true,"linked":true})", true, true,
       desktop_api::sentences::kOidcAccountChanged},
      {R"({"completed":true,"linked":false})", false, true, kUnverified},
      {"not json", false, false, desktop_api::sentences::kOidcResponseInvalid},
  };
  for (const Case& c : cases) {
    // Without this the wait below would return the link of the previous row, whose attempt is
    // over.
    std::filesystem::remove(s.file("link"));
    Json headers = test_support::LocalService::headers({{"Content-Type", "application/json"}});
    if (c.cookie) headers.push_back(Json::array({"Set-Cookie", cookie_header}));
    s.service.script({{"path", "/api/auth/oidc/native/complete"}},
                     {{"headers", headers}, {"body", c.body}}, true);
    auto start = start_with_link(c.link ? std::optional<std::string>("correct horse battery")
                                        : std::nullopt);
    desktop_oidc::receive(s.client, s.wait_for_file("link"), s.spawner());
    EXPECT_EQ(outcome_text(start.get()), c.expected) << c.body;
    // The scripted cookie value differs from the real one, so taking it over by mistake would show
    // here.
    EXPECT_EQ(s.cookie(), before) << c.body;
  }
}

// ---- Deadlines on a fake clock -------------------------------------------------------------

class OidcClock : public ::testing::Test {
 protected:
  // Must stay above the fixture, which is constructed with it; this order also destroys the clock
  // last.
  core::FakeClock clock;
  SignIn s{clock};
};

// Reading the configuration is a stage of its own, before any attempt is started, with a limit of
// ten seconds and its own way to be cancelled.
TEST_F(OidcClock, TheConfigurationStageEndsAfterTenSecondsOrOnCancel) {
  s.configure("oidc");
  const auto none = s.browser({"exit", "0"});
  // The reply's head is held back for 60 real seconds, far longer than the test needs, so the
  // start is sure to be still in this stage when the row acts.
  s.service.script({{"path", "/api/auth/oidc/native/status"}},
                   {{"head_delay_ms", 60000}, {"body", "{}"}});
  struct Case {
    std::string name;
    std::function<void()> act;
    std::string_view expected;
  };
  const Case cases[] = {
      {"limit", [&] { clock.advance(10s); }, kExpired},
      {"cancel", [&] { s.oidc->cancel(); }, kCancelled},
  };
  // Requests add up over the rows, so the first row waits for one and the second for two; a fixed
  // 1 would be met at once by the earlier request.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    auto start = s.run([&] {
      return desktop_oidc::desktop_organization_sign_in(*s.client, start_action(), none);
    });
    ASSERT_TRUE(s.wait_for_request("/api/auth/oidc/native/status", ++sent));
    // The request alone isn't enough. If the clock moved before the start was waiting on it, the
    // deadline could be counted from the later time and never be reached.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    c.act();
    EXPECT_EQ(outcome_text(start.get()), c.expected) << c.name;
  }
  // The status action has no limit of its own beyond the request's.
  EXPECT_TRUE(s.service.requests("/api/auth/oidc/native/start").empty());
}

// Checks both sides of the limit: still waiting at 299 seconds, expired at 300.
TEST_F(OidcClock, AnAttemptExpiresAfterThreeHundredSeconds) {
  s.configure("oidc");
  const platform::Opener opener = s.browser({"oidc-link", s.file("link")});
  auto start = s.run([&] {
    return desktop_oidc::desktop_organization_sign_in(*s.client, start_action(), opener);
  });
  const std::string link = s.wait_for_file("link");
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(299s);
  // Real time, not the fake clock: a short pause in which a start that ended too early would show
  // itself.
  EXPECT_EQ(start.wait_for(50ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_EQ(outcome_text(start.get()), kExpired);
  // The deep link arrives late and is ignored.
  desktop_oidc::receive(s.client, link, s.spawner());
  EXPECT_TRUE(s.service.requests("/api/auth/oidc/native/complete").empty());
  // No session came out of the late link either.
  EXPECT_TRUE(s.cookie().empty());
}

}  // namespace
