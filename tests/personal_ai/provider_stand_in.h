// The personal-provider stand-in (tests/service/personal_provider.js) and a transport that
// reaches it under the official host names and the loopback servers' usual ports, with its
// test certificate authority trusted.
#pragma once

#include "desktop/local_service.h"
#include "personal_ai/connections.h"
#include "personal_ai/http.h"

namespace personal_ai::testing {

struct ProviderStandIn {
  test_support::LocalService service{"personal_provider.js"};

  // The stand-in's certificate authority, which the transport's clients trust.
  std::string ca = service.call("GET", "/__control/ca", std::nullopt)["path"];

  http::Transport transport(core::Clock* clock = nullptr) {
    const std::string target = "127.0.0.1:" + std::to_string(service.port());
    http::Transport t;
    t.options.connect_to = {"api.openai.com:443:" + target, "api.anthropic.com:443:" + target,
                            "api.x.ai:443:" + target,       "127.0.0.1:11434:" + target,
                            "127.0.0.1:1234:" + target,     "[::1]:1234:" + target};
    t.options.ca_file = ca;
    t.clock = clock;
    return t;
  }
  void script(core::json::Value responses) {
    service.call("POST", "/__control/script",
                 core::json::Value{{"responses", std::move(responses)}});
  }
  void options(core::json::Value value) { service.call("POST", "/__control/options", value); }
  core::json::Value log() { return service.log(); }
};

inline std::shared_ptr<const connections::Snapshot> snapshot(
    config::Provider provider, std::string model = "m",
    std::optional<std::string> key = "sk-standin-0123456789",
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true)) {
  auto c = config::Configuration::checked({provider, std::move(model), std::nullopt}).value();
  std::optional<core::SecretBytes> secret;
  if (key) secret = core::SecretBytes(key->begin(), key->end());
  return std::make_shared<const connections::Snapshot>(std::move(c), std::move(secret),
                                                       std::move(live));
}

}  // namespace personal_ai::testing
