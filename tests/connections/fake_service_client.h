// A scripted hosted-service client for the connection commands' tests: answers routes from a
// table (or a handler), records every request, and holds the account generation counter the
// tests move to imitate sign-outs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "connections/client_connections.h"

namespace connections_test {

class FakeServiceClient final : public client_connections::ServiceClient {
 public:
  using Value = core::json::Value;
  using Handler = std::function<core::Result<Value>(const std::string& route)>;

  const std::atomic<std::uint64_t>& account_generation() const override { return generation; }

  core::Result<Value> terminal_json(std::string_view origin, std::string_view route,
                                    const std::optional<Value>& body) override {
    std::string key(route);
    {
      std::lock_guard hold(mutex_);
      requests.push_back((body ? "POST " : "GET ") + std::string(origin) + key);
    }
    if (handler) return handler(key);
    auto it = answers.find(key);
    if (it == answers.end()) return core::fail("Terminal metadata request denied (404).");
    return it->second;
  }

  std::vector<std::string> taken() {
    std::lock_guard hold(mutex_);
    return requests;
  }

  std::atomic<std::uint64_t> generation{5};
  std::map<std::string, core::Result<Value>> answers;
  Handler handler;
  std::vector<std::string> requests;

 private:
  std::mutex mutex_;
};

}  // namespace connections_test
