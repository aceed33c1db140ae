/*
 * Checks the stored and exchanged records of a service connection without any network or keyring:
 * how an account name is derived, which configurations are accepted, and how the records turn into
 * JSON and back. Configuration::checked judges destinations and permissions, while the read
 * functions judge the shape of the JSON. Saved wraps a configuration together with its token and
 * optional refresh data, so its text depends on the configuration's own writer. Expected values
 * are exact strings, because records already saved have to stay readable.
 */
#include "connections/service_connections.h"

#include <gtest/gtest.h>

namespace {

using core::json::Value;
using service_connections::Configuration;
using service_connections::Permission;
using service_connections::Source;

Value parse(std::string_view text) { return core::json::parse(text).value(); }

// The digest names the keyring item, so any change in how it is computed would leave existing
// connections unfound.
TEST(ServiceConnectionRecords, AccountDigestsMatchPython) {
  // Expected values from Python: sha256 of json.dumps(..., ensure_ascii=False,
  // separators=(',', ':')) of [1, origin, user, source].
  EXPECT_EQ(service_connections::account("https://app.example", "u-ada", Source::github),
            "e7d97d15a2be6176200968b285d6edee960af5abab04d557acf16ee7ddd6550c");
  EXPECT_EQ(service_connections::account("https://app.example", "u-ada", Source::mcp),
            "0a94f260ce82d277098599d054d1ec8d6f96aa43376785c1a199fad7eb456e92");
  EXPECT_EQ(service_connections::account("http://localhost:8787", "\xc3\xa9 \"q\"\\\n\x01",
                                         Source::google_drive),
            "06b91c06d55d5ee490fdf3395b47820628d194d2e0cdba37a8c8e3bc96dac797");
  EXPECT_EQ(service_connections::keychain_service("diz.erodivedizoz.adadade"),
            "diz.erodivedizoz.adadade.service-connections.v1");
}

// Each row gives an input and either the endpoint that is kept or the sentence that refuses it.
TEST(ServiceConnectionRecords, CheckedConfigurations) {
  using P = Permission;
  struct Case {
    Source source;
    std::string endpoint;
    std::vector<Permission> permissions;
    std::string expected;  // the endpoint kept, or the sentence
  };
  const std::string distinct = "Choose distinct allowed actions.";
  const std::string discovery = "This source currently supports discovery only. Select Read.";
  const std::string destination = "Invalid service destination.";
  const std::string https = "Use an HTTPS URL without credentials, query or fragment.";
  const std::string enter = "Enter the service HTTPS URL.";
  const std::string long_host = "https://g.example/" + std::string(1024 - 18, 'a');
  const std::vector<Case> cases = {
      {Source::github, "", {}, distinct},
      {Source::github, "", {P::read, P::read}, distinct},
      {Source::github, "", {P::read, P::create, P::update, P::delete_}, "https://api.github.com"},
      {Source::github, "https://api.github.com/", {P::read}, destination},
      {Source::github, "https://api.github.com", {P::read}, "https://api.github.com"},
      {Source::github, "https://evil.example", {P::read}, destination},
      {Source::grok, "", {P::read, P::create}, discovery},
      {Source::mcp, "https://mcp.example/mcp", {P::read}, "https://mcp.example/mcp"},
      {Source::grafana, "https://g.example///", {P::read}, "https://g.example"},
      {Source::grafana, "HTTPS://g.example", {P::read}, "HTTPS://g.example"},
      {Source::grafana, "http://g.example", {P::read}, https},
      {Source::grafana, "https://u:p@g.example", {P::read}, https},
      {Source::grafana, "https://u@g.example", {P::read}, https},
      {Source::grafana, "https://g.example?", {P::read}, https},
      {Source::grafana, "https://g.example#", {P::read}, https},
      {Source::grafana, "", {P::read}, enter},
      {Source::grafana, long_host, {P::read}, long_host},
      {Source::grafana, long_host + "a", {P::read}, https},
  };
  for (const auto& c : cases) {
    const auto r = Configuration::checked({c.source, c.endpoint, c.permissions});
    EXPECT_EQ(r ? r->endpoint : r.error(), c.expected) << c.endpoint;
  }
}

// Readers accept an object with named fields or an array in field order, but writers produce the
// object form. Unknown and repeated keys are errors instead of being skipped.
TEST(ServiceConnectionRecords, ReadersAndWriters) {
  const auto c = Configuration::read(
      parse(R"({"source":"grafana","endpoint":"https://g.example","permissions":["update","read"]})"));
  ASSERT_TRUE(c) << c.error();
  // Update stays before read: the writer keeps the order it was given, and equality depends on it.
  EXPECT_EQ(c->to_json().dump(),
            R"({"source":"grafana","endpoint":"https://g.example","permissions":["update","read"]})");
  const auto positional = Configuration::read(parse(R"(["grafana","https://g.example",["read","update"]])"));
  ASSERT_TRUE(positional);
  EXPECT_NE(*c, *positional);  // the order of the permissions counts
  // In turn: an unknown source, an unknown permission, an extra key and a missing field.
  for (const char* bad : {R"({"source":"gitlab","endpoint":"","permissions":[]})",
                          R"({"source":"github","endpoint":"","permissions":["admin"]})",
                          R"({"source":"github","endpoint":"","permissions":[],"x":1})",
                          R"({"source":"github","endpoint":""})"}) {
    EXPECT_FALSE(Configuration::read(parse(bad))) << bad;
  }
  EXPECT_TRUE(service_connections::Mutation::read(parse(R"(["repo","name"])")));
  EXPECT_FALSE(service_connections::Mutation::read(parse(R"({"target":"a","name":"b","c":1})")));

  // No refresh data is set, so the writer puts an explicit null instead of leaving the key out.
  service_connections::Saved saved{.configuration = *c, .token = core::SecretString("tok")};
  const std::string text(saved.text());
  EXPECT_EQ(text, R"({"configuration":{"source":"grafana","endpoint":"https://g.example",)"
                  R"("permissions":["update","read"]},"token":"tok","refresh":null})");
  const auto back = service_connections::Saved::read(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->configuration, *c);
  EXPECT_FALSE(back->refresh);
  // With refresh data, all three secrets must survive writing and reading, or a later token
  // refresh would fail.
  saved.refresh = service_oauth::Refresh{core::SecretString("id"), core::SecretString("secret"),
                                         core::SecretString("rt")};
  const auto with_refresh = service_connections::Saved::read(std::string(saved.text()));
  ASSERT_TRUE(with_refresh);
  EXPECT_EQ(with_refresh->refresh, saved.refresh);
  // A record without the refresh key still reads, and so does one whose configuration is an array.
  EXPECT_TRUE(service_connections::Saved::read(
      R"({"configuration":["github","",["read"]],"token":"t"})"));
  EXPECT_FALSE(service_connections::Saved::read(
      R"({"configuration":["github","",["read"]],"token":"t","refresh":null,"x":1})"));
  // Many JSON parsers silently let the last of two equal keys win. Here a second token makes the
  // whole record unreadable, so it cannot be unclear which credential is meant.
  EXPECT_FALSE(service_connections::Saved::read(
      R"({"configuration":["github","",["read"]],"token":"t","token":"u"})"));

  // Fields left unset are still written, as null and an empty array, so the receiver finds the
  // same four keys.
  service_connections::Receipt receipt{.state = "disconnected", .message = "Not connected."};
  EXPECT_EQ(receipt.to_json().dump(),
            R"({"state":"disconnected","configuration":null,"items":[],"message":"Not connected."})");
}

}  // namespace
