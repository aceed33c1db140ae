#include "connections/client_connections.h"

#include <gtest/gtest.h>

#include "connections/fake_service_client.h"
#include "desktop/desktop_api.h"
#include "desktop/local_service.h"

namespace {

using connections_test::FakeServiceClient;
using Value = core::json::Value;

TEST(ClientConnections, Identity) {
  struct Case {
    const char* name;
    std::string window;
    core::Result<Value> me;
    bool move_generation;  // the account changes while /api/auth/me is answered
    std::optional<std::string> sentence;
    std::size_t requests;
  } cases[] = {
      {"signed in", "main", Value{{"user", {{"id", "user-1"}, {"name", "A"}}}}, false, std::nullopt,
       1},
      {"another window", "settings", Value{{"user", {{"id", "user-1"}}}}, false,
       "Connections require the main window.", 0},
      {"window label differs in case", "Main", Value{{"user", {{"id", "user-1"}}}}, false,
       "Connections require the main window.", 0},
      {"signed out", "main", Value{{"user", nullptr}}, false, "Sign in to Quillspan first.", 1},
      {"empty id", "main", Value{{"user", {{"id", ""}}}}, false, "Sign in to Quillspan first.", 1},
      {"numeric id", "main", Value{{"user", {{"id", 7}}}}, false, "Sign in to Quillspan first.", 1},
      {"not an object", "main", Value::array(), false, "Sign in to Quillspan first.", 1},
      {"request failed", "main", core::fail("Terminal metadata request denied (401)."), false,
       "Terminal metadata request denied (401).", 1},
      {"account changed meanwhile", "main", Value{{"user", {{"id", "user-1"}}}}, true,
       "Account changed. Retry.", 1},
  };
  for (const auto& c : cases) {
    FakeServiceClient client;
    client.handler = [&](const std::string&) {
      if (c.move_generation) ++client.generation;
      return c.me;
    };
    auto got = client_connections::identity(c.window, client, "https://svc.example");
    if (c.sentence) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.sentence) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, (client_connections::Identity{"user-1", 5})) << c.name;
    }
    EXPECT_EQ(client.taken().size(), c.requests) << c.name;
    if (c.requests) {
      EXPECT_EQ(client.taken()[0], "GET https://svc.example/api/auth/me") << c.name;
    }
  }
}

// The application's client over real HTTP to the local service.
TEST(ClientConnections, IdentityThroughTheServiceClient) {
  test_support::LocalService service;
  platform::MemoryCredentialStore sessions;
  auto client = service.client(sessions);
  const std::string origin = "http://localhost:8787";

  auto signed_out = client_connections::identity("main", *client, origin);
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), "Terminal metadata request denied (401).");

  Value login = {
      {"request",
       {{"url", origin + "/api/auth/login"},
        {"method", "POST"},
        {"headers", {{"Content-Type", "application/json"}}},
        {"body",
         {{"kind", "text"},
          {"value", R"({"email":"ada@example.test","password":"correct horse battery"})"}}}}}};
  auto request = desktop_api::DesktopApiRequest::read(login["request"]);
  ASSERT_TRUE(request) << request.error();
  auto in = desktop_api::desktop_api_request(*client, std::move(*request));
  ASSERT_TRUE(in) << in.error();
  auto signed_in = client_connections::identity("main", *client, origin);
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(*signed_in, (client_connections::Identity{"u-ada", client->account_generation()}));

  // A service whose answer names no user.
  service.script(
      {{"path", "/api/auth/me"}},
      {{"headers", test_support::LocalService::headers({{"Content-Type", "application/json"}})},
       {"body", R"({"user":{"id":""}})"}});
  auto nobody = client_connections::identity("main", *client, origin);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "Sign in to Quillspan first.");
}

}  // namespace
