#include "connections/service_probes.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <random>
#include <string>

#include "outside_service.h"

namespace {

using connections_test::Json;
using connections_test::OutsideService;
using service_connections::Configuration;
using service_connections::Permission;
using service_connections::Source;
using test_support::LocalService;

constexpr const char* kToken = "good-token-123";

Configuration config(Source source, std::string endpoint = "",
                     std::vector<Permission> permissions = {Permission::read}) {
  return Configuration::checked({source, std::move(endpoint), std::move(permissions)}).value();
}

std::string outcome(const core::Result<std::vector<std::string>>& r) {
  if (!r) return r.error();
  std::string joined;
  for (const auto& label : r.value()) joined += label + "|";
  return joined;
}

TEST(ServiceLabels, NamesAndIds) {
  Json many = Json::array();
  for (int i = 0; i < 80; ++i) many.push_back(Json{{"full_name", "r" + std::to_string(i)}});
  many[3] = Json{{"name", "no full name"}};  // skipped, still counts toward the 50
  const auto labels = service_connections::names(many, "full_name");
  ASSERT_EQ(labels.size(), 49u);
  EXPECT_EQ(labels.back(), "r49");

  const std::string dot = " \u00b7 ";
  const Json items = core::json::parse(
      R"([{"name":"Plan","id":"abc"},{"name":"Ops","id":42},{"name":"Load"},
          {"name":"a\tb\nc\u0085d\u007fe","id":null},{"name":7,"id":"x"},{"name":"","id":[1,"2"]}])")
                         .value();
  EXPECT_EQ(service_connections::names_with_ids(items, "name", "id"),
            (std::vector<std::string>{"Plan" + dot + "abc", "Ops" + dot + "42", "Load" + dot + "null",
                                      "abcde" + dot + "null", dot + "[1,\"2\"]"}));

  // 160 characters, not bytes; the cut applies to the joined label.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\u00e9";
  const auto cut = service_connections::names(Json::array({Json{{"n", long_name}}}), "n");
  EXPECT_EQ(cut.front(), long_name.substr(0, 320));
  const auto joined =
      service_connections::names_with_ids(Json::array({Json{{"n", std::string(158, 'x')}, {"i", "yz"}}}), "n", "i");
  EXPECT_EQ(joined.front(), std::string(158, 'x') + " \u00b7");
  EXPECT_TRUE(service_connections::names(Json::object(), "n").empty());
}

TEST(ServiceEventStream, FirstJsonRpcReply) {
  struct Case {
    std::string stream;
    std::optional<std::string> id;  // the reply's id as JSON, or none
    // Read as it arrives, a reply may be there before a later byte spoils the whole text.
    bool found_on_arrival = id.has_value();
  };
  const std::vector<Case> cases = {
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"n\"}\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n", "1"},
      {"data:{\"jsonrpc\":\"2.0\",\"id\":\"a\"}\r\n\r\n", "\"a\""},
      {"event: message\r\ndata: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":2}\r\n\r\n", "2"},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":null}\n\ndata: {\"jsonrpc\":\"1.0\",\"id\":1}\n\n", std::nullopt},
      {"data: not json\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":3}", "3"},  // the open last event counts
      {"data: {\"jsonrpc\":\"2.0\",\"id\":4}\n\n\xff", std::nullopt, true},  // not UTF-8 as a whole
      {": comment only\n\n", std::nullopt},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":5,\"r\":\"}\\\"{\"}\n\n", "5"},
      // A lone CR is text, not half a blank line; an escape cut by a line feed ends there.
      {"data: {\"x\":1}\n\r\r\ndata: {\"jsonrpc\":\"2.0\",\"id\":6}\r\n\r\n", std::nullopt},
      {"data: \"a\\\n\ndata: {\"jsonrpc\":\"2.0\",\"id\":7}\n\n", "7"},
  };
  for (const auto& c : cases) {
    const auto whole = service_connections::sse_response(c.stream);
    ASSERT_EQ(whole.has_value(), c.id.has_value()) << c.stream;
    if (whole) {
      EXPECT_EQ(core::json::write((*whole)["id"]), *c.id) << c.stream;
    }
    // Arriving one byte at a time gives the same reply (a reply found earlier than the whole
    // text would need is the same first reply).
    service_connections::EventScanner scanner;
    std::optional<Json> found;
    for (std::size_t n = 1; n <= c.stream.size() && !found; ++n)
      found = scanner.scan(std::string_view(c.stream).substr(0, n));
    EXPECT_EQ(found.has_value(), c.found_on_arrival) << c.stream;
    if (found && c.id) {
      EXPECT_EQ(core::json::write((*found)["id"]), *c.id);
    }
    // In two pieces split at any byte (a CR LF, a blank line or an escape cut in half), the
    // answer is the one read byte by byte.
    for (std::size_t split = 0; split <= c.stream.size(); ++split) {
      service_connections::EventScanner pieces;
      auto got = pieces.scan(std::string_view(c.stream).substr(0, split));
      if (!got) got = pieces.scan(c.stream);
      ASSERT_EQ(got.has_value(), found.has_value()) << c.stream << " split at " << split;
      if (got) {
        EXPECT_EQ(core::json::write((*got)["id"]), core::json::write((*found)["id"]));
      }
    }
  }
}

// The scanner reads each event once, yet as the stream arrives it must find exactly what reading
// the whole text so far would find: the same reply, at the same byte. Checked over streams made
// of the pieces that matter (prefixes, braces, strings, escapes, CR, LF, blank lines).
TEST(ServiceEventStream, AsItArrivesItFindsWhatTheTextSoFarHolds) {
  static constexpr std::string_view kPieces[] = {
      "data: ", "data:", "data", "event: m", "{", "}", "[", "]", "\"jsonrpc\":\"2.0\"", "\"id\":1",
      "\"id\":null", ",", ":", "\"", "\\", "x", " ", "\n", "\r\n", "\r", "\n\n",
      "{\"jsonrpc\":\"2.0\",\"id\":2}", "\"}{\"", "\n\ndata: ", "\r\n\r\ndata:",
      "data: {\"jsonrpc\":\"2.0\",\"id\":3}", "data: {\"jsonrpc\":\"2.0\",\"id\":4"};
  std::mt19937 random(48);
  std::size_t replies = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string stream;
    const int pieces = 1 + static_cast<int>(random() % 40);
    for (int i = 0; i < pieces; ++i) stream += kPieces[random() % std::size(kPieces)];
    std::optional<std::size_t> whole_at;
    std::optional<Json> whole;
    for (std::size_t n = 1; n <= stream.size() && !whole; ++n) {
      whole = service_connections::sse_response(std::string_view(stream).substr(0, n));
      if (whole) whole_at = n;
    }
    service_connections::EventScanner scanner;
    std::optional<std::size_t> found_at;
    std::optional<Json> found;
    for (std::size_t n = 1; n <= stream.size() && !found; ++n) {
      found = scanner.scan(std::string_view(stream).substr(0, n));
      if (found) found_at = n;
    }
    ASSERT_EQ(found_at, whole_at) << stream;
    if (found) {
      EXPECT_EQ(core::json::write(*found), core::json::write(*whole)) << stream;
      ++replies;
    }
  }
  EXPECT_GT(replies, 300u);  // the streams hold replies often enough to mean something
}

TEST(ServiceProbes, EachSourceChecksAndLists) {
  OutsideService outside;
  struct Case {
    Source source;
    std::string endpoint;
    std::string labels;
    std::string host;
    std::vector<std::string> paths;
  };
  const std::string dot = " \u00b7 ";
  const std::vector<Case> cases = {
      {Source::github, "", "ada/plans|ada/notes|", "api.github.com",
       {"/user", "/user/repos?per_page=50&sort=updated"}},
      {Source::google_drive, "", "Plan" + dot + "abc|", "www.googleapis.com",
       {"/drive/v3/about?fields=user(displayName)",
        "/drive/v3/files?pageSize=50&fields=files(id,name,mimeType)&q=trashed%3Dfalse"}},
      {Source::grok, "", "grok-4|grok-3-mini|", "api.x.ai", {"/v1/models"}},
      {Source::grafana, "https://grafana.test///", "Load" + dot + "dash-1|", "grafana.test",
       {"/api/org", "/api/search?type=dash-db&limit=50"}},
      {Source::clickup, "", "Ops" + dot + "42|", "api.clickup.com", {"/api/v2/team"}},
  };
  for (const auto& c : cases) {
    outside.server.reset();
    const auto settings = outside.settings();
    EXPECT_EQ(outcome(service_connections::probe(settings, config(c.source, c.endpoint), kToken, false)), "");
    EXPECT_EQ(outcome(service_connections::probe(settings, config(c.source, c.endpoint), kToken, true)), c.labels);
    const auto log = outside.requests();
    ASSERT_EQ(log.size(), 1 + c.paths.size()) << c.host;
    for (std::size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i]["method"], "GET");
      EXPECT_EQ(log[i]["host"], c.host);
      EXPECT_EQ(log[i]["url"], c.paths[i == 0 ? 0 : i - 1]);
      EXPECT_EQ(LocalService::header(log[i], "User-Agent"), "Quillspan/1.0");
      EXPECT_EQ(LocalService::header(log[i], "Authorization"),
                c.source == Source::clickup ? std::string(kToken) : "Bearer " + std::string(kToken));
    }
  }
}

TEST(ServiceProbes, RefusalsBeforeAnyRequest) {
  OutsideService outside;
  const auto settings = outside.settings();
  for (const Source source : {Source::github, Source::google_drive, Source::grok, Source::clickup,
                              Source::mcp, Source::grafana}) {
    const std::string endpoint = source == Source::grafana ? "https://grafana.test"
                                 : source == Source::mcp   ? "https://mcp.test/mcp"
                                                           : "";
    EXPECT_EQ(outcome(service_connections::probe(settings, config(source, endpoint), "tok\nen", false)),
              "Invalid credential.");
  }
  EXPECT_EQ(outcome(service_connections::probe(
                settings, config(Source::github, "", {Permission::create}), kToken, true)),
            "Read is disabled for this connection. Change its permissions and reconnect before "
            "listing resources.");
  EXPECT_TRUE(outside.requests().empty());
  // The same connection may still be verified.
  EXPECT_EQ(outcome(service_connections::probe(
                settings, config(Source::github, "", {Permission::create}), kToken, false)),
            "");
}

TEST(ServiceProbes, BoundedReplies) {
  OutsideService outside;
  const auto settings = outside.settings();
  const auto github = config(Source::github);
  const std::string limit_body = "\"" + std::string(262'144 - 2, 'a') + "\"";
  struct Case {
    Json response;
    std::string expected;
  };
  const std::string too_large = "Service response too large.";
  const std::vector<Case> cases = {
      {{{"status", 401}}, "Service authentication or access failed (HTTP 401). Check the credential's granted permissions."},
      {{{"body", ""}}, "Service returned an unsupported response."},
      {{{"body", limit_body}}, "GitHub did not confirm an authenticated account."},  // read in full
      {{{"body", limit_body + " "}}, too_large},
      {{{"headers", LocalService::headers({{"Content-Length", "262145"}})}, {"body", "{}"}, {"framing", "close"}}, too_large},
      {{{"body", {{"fill", 262'145}}}, {"framing", "chunked"}}, too_large},
      {{{"body", "{\"id\":1}"}, {"headers", LocalService::headers({{"Content-Length", "20"}})}, {"break_after", 8}},
       "Service response unavailable."},
      {{{"body", "{\"id\": 1.5}"}}, ""},  // any JSON number
      {{{"body", "{\"id\": \"1\"}"}}, "GitHub did not confirm an authenticated account."},
  };
  for (const auto& c : cases) {
    outside.script({{"path", "/user"}}, c.response);
    EXPECT_EQ(outcome(service_connections::probe(settings, github, kToken, false)), c.expected)
        << c.response.dump().substr(0, 200);
  }
  // A listing of the wrong shape is an empty list, not a failure.
  outside.script({{"path", "/user/repos"}}, {{"body", "{\"full_name\":\"x\"}"}});
  EXPECT_EQ(outcome(service_connections::probe(settings, github, kToken, true)), "");
  // No answer at all.
  outside.script({{"path", "/user"}}, {{"reset", true}});
  EXPECT_EQ(outcome(service_connections::probe(settings, github, kToken, false)),
            std::string(service_connections::kUnreachable));
}

TEST(ServiceProbes, RequestsGoToTheCheckedHost) {
  // The URL standard reads a backslash as "/": the host is grafana.test, and the credential
  // must go there, whatever another parser would make of the raw text.
  OutsideService outside;
  const auto grafana = config(Source::grafana, "https://grafana.test\\@mcp.test");
  EXPECT_EQ(outcome(service_connections::probe(outside.settings(), grafana, kToken, false)),
            "Service authentication or access failed (HTTP 404). Check the credential's granted "
            "permissions.");
  const auto log = outside.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["host"], "grafana.test");
  EXPECT_EQ(log[0]["url"], "/@mcp.test/api/org");
  EXPECT_EQ(grafana.endpoint, "https://grafana.test\\@mcp.test");  // stored as written
}

TEST(ServiceProbes, McpHandshake) {
  OutsideService outside;
  const auto settings = outside.settings();
  const auto server = config(Source::mcp, "https://mcp.test/mcp");
  struct Case {
    Json mode;
    std::string labels;
    bool deleted;
  };
  const std::vector<Case> cases = {
      {{{"mode", "json"}, {"session", true}, {"version", "2025-06-18"}}, "search|fetch|", true},
      {{{"mode", "sse"}, {"session", true}, {"version", "2025-03-26"}}, "search|fetch|", true},
      {{{"mode", "sse"}, {"session", false}, {"version", "2024-11-05"}}, "search|fetch|", false},
      {{{"mode", "json"}, {"session", true}, {"version", "2024-01-01"}}, "Unsupported MCP protocol version.", false},
  };
  for (const auto& c : cases) {
    outside.server.reset();
    outside.mcp(c.mode);
    EXPECT_EQ(outcome(service_connections::probe(settings, server, kToken, true)), c.labels);
    const auto log = outside.requests("/mcp");
    const std::string version = c.mode["version"];
    if (c.labels.find('|') != std::string::npos) {
      ASSERT_EQ(log.size(), c.deleted ? 4u : 3u);
      EXPECT_EQ(LocalService::body(log[0]),
                R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Quillspan","version":"1.0.0"}}})");
      EXPECT_EQ(LocalService::header(log[0], "Accept"), "application/json, text/event-stream");
      EXPECT_EQ(LocalService::body(log[1]), R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
      EXPECT_EQ(LocalService::body(log[2]), R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
      for (std::size_t i = 1; i < log.size(); ++i) {
        EXPECT_EQ(LocalService::header(log[i], "MCP-Protocol-Version"), version);
        EXPECT_EQ(LocalService::header(log[i], "Mcp-Session-Id").has_value(), c.deleted);
      }
    } else {
      EXPECT_EQ(log.size(), 1u);  // no session steps, no DELETE
    }
    EXPECT_EQ(outside.mcp_deleted().size(), c.deleted ? 1u : 0u);
  }

  // Initialize replies that do not confirm, and a failing catalog that still ends the session.
  const std::string init = "MCP server did not confirm initialization over Streamable HTTP.";
  for (const char* body :
       {R"({"jsonrpc":"2.0","id":"1","result":{"serverInfo":{},"protocolVersion":"2025-06-18"}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{},"protocolVersion":"2025-06-18"},"error":null})",
        R"({"jsonrpc":"2.0","id":1.0,"result":{"serverInfo":{},"protocolVersion":"2025-06-18"}})"}) {
    outside.server.reset();
    outside.script({{"method", "POST"}, {"path", "/mcp"}}, {{"body", body}});
    EXPECT_EQ(outcome(service_connections::probe(settings, server, kToken, false)), init) << body;
  }
  outside.server.reset();
  outside.script({{"method", "POST"}, {"path", "/mcp"}},
                 {{"body", R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{}}})"}});
  EXPECT_EQ(outcome(service_connections::probe(settings, server, kToken, false)),
            "MCP protocol version missing.");
  outside.server.reset();
  outside.script({{"method", "POST"}, {"path", "/mcp"}},
                 {{"headers", LocalService::headers({{"Mcp-Session-Id", "s-1"}})},
                  {"body", R"({"jsonrpc":"2.0","id":1,"result":{"serverInfo":{},"protocolVersion":"2025-06-18"}})"}});
  outside.script({{"method", "POST"}, {"path", "/mcp"}}, {{"status", 500}});
  EXPECT_EQ(outcome(service_connections::probe(settings, server, kToken, false)),
            "MCP session initialization failed.");
  EXPECT_EQ(outside.mcp_deleted(), std::vector<Json>{"s-1"});
}

}  // namespace
