// A credential store that runs a hook before each of its get, set and remove calls, to change
// the world between the steps of a connection store operation, and can imitate a read-back
// that differs from what was written.
//
//   personal_ai::testing::SteppedStore store;
//   store.before = [&](int step) { if (step == 1) connections.clear(); };  // before the write
#pragma once

#include <functional>
#include <optional>

#include "platform/credential_store.h"

namespace personal_ai::testing {

class SteppedStore final : public platform::CredentialStore {
 public:
  platform::MemoryCredentialStore inner;
  std::function<void(int step)> before;  // step counts get/set/remove calls from 0
  std::optional<int> garble_get;         // this get answers other bytes
  int steps = 0;

  std::expected<void, platform::CredentialError> check(const platform::CredentialKey& k) override {
    return inner.check(k);
  }
  std::expected<core::SecretBytes, platform::CredentialError> get(
      const platform::CredentialKey& k) override {
    const int step = next();
    auto got = inner.get(k);
    if (got && garble_get == step) got->push_back(' ');
    return got;
  }
  std::expected<void, platform::CredentialError> set(const platform::CredentialKey& k,
                                                     std::span<const std::uint8_t> s) override {
    next();
    return inner.set(k, s);
  }
  std::expected<platform::Removal, platform::CredentialError> remove(
      const platform::CredentialKey& k) override {
    next();
    return inner.remove(k);
  }

 private:
  int next() {
    const int step = steps++;
    if (before) before(step);
    return step;
  }
};

}  // namespace personal_ai::testing
