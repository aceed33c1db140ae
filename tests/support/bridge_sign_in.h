// Signs a hosted-service client in to the local service (tests/service/) as its built-in
// account, or out again, through the API bridge the way the web application does.
#pragma once

#include <string>

#include "core/json.h"
#include "core/result.h"
#include "desktop/desktop_api.h"

namespace test_support {

inline core::Status bridge_post(desktop_api::DesktopApiClient& client, const std::string& url,
                                const std::string& body) {
  core::json::Value request = {
      {"url", url}, {"method", "POST"}, {"headers", {{"Content-Type", "application/json"}}}};
  if (!body.empty()) request["body"] = {{"kind", "text"}, {"value", body}};
  auto read = QS_TRY(desktop_api::DesktopApiRequest::read(request));
  auto reply = QS_TRY(desktop_api::desktop_api_request(client, std::move(read)));
  if (reply.status != 200) return core::fail("status " + std::to_string(reply.status));
  return {};
}

inline core::Status sign_in(desktop_api::DesktopApiClient& client,
                            const std::string& origin = "http://localhost:8787") {
  return bridge_post(client, origin + "/api/auth/login",
                     R"({"email":"ada@example.test","password":"correct horse battery"})");
}

inline core::Status sign_out(desktop_api::DesktopApiClient& client,
                             const std::string& origin = "http://localhost:8787") {
  return bridge_post(client, origin + "/api/auth/logout", "");
}

}  // namespace test_support
