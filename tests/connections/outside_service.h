// Test fixture: one private copy of the outside-service stand-ins (tests/service/outside.js) on a
// free loopback port, and the request settings that send the official hosts there and trust its
// test authority.
//
//   connections_test::OutsideService outside;
//   auto labels = service_connections::probe(outside.settings(), configuration, token, true);
//   EXPECT_EQ(outside.requests("/user").size(), 1u);
#pragma once

#include <string>
#include <vector>

#include "connections/service_probes.h"
#include "desktop/local_service.h"

namespace connections_test {

using Json = core::json::Value;

inline const std::vector<std::string> kOutsideHosts = {
    "api.github.com", "www.googleapis.com", "api.x.ai",          "api.clickup.com",
    "oauth2.googleapis.com", "accounts.google.com", "grafana.test", "mcp.test"};

class OutsideService {
 public:
  OutsideService() {
    const Json ca = server.call("GET", "/__control/ca", std::nullopt);
    if (ca.is_object()) ca_ = ca["path"].get<std::string>();
  }

  service_connections::Outside settings() const {
    service_connections::Outside o;
    for (const auto& host : kOutsideHosts)
      o.options.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(server.port()));
    o.options.ca_file = ca_;
    return o;
  }

  // The logged requests (method, host, url, headers, body), optionally those of one path.
  std::vector<Json> requests(std::string_view path = {}) {
    std::vector<Json> out;
    for (auto& entry : server.log()) {
      const std::string url = entry["url"];
      if (path.empty() || url.substr(0, url.find('?')) == path) out.push_back(entry);
    }
    return out;
  }

  void script(Json match, Json response, bool once = true) {
    server.call("POST", "/__control/script",
                Json{{"match", std::move(match)}, {"once", once}, {"response", std::move(response)}});
  }
  void mcp(Json settings) { server.call("POST", "/__control/mcp", std::move(settings)); }
  std::vector<Json> mcp_deleted() {
    return server.call("GET", "/__control/mcp", std::nullopt)["deleted"];
  }

  mutable test_support::LocalService server{"outside.js"};

 private:
  std::string ca_;
};

}  // namespace connections_test
