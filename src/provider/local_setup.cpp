/*
 * Builds the registry change that appends one fixed provider profile, or reports that none is
 * needed. `preparation` reads the registry, refuses states it can't extend, compares an entry with
 * the same id against `profile()`, and then writes out the complete new provider list.
 */
#include "provider/local_setup.h"

#include <algorithm>

namespace terminal_provider::local_setup {

const Profile& profile() {
  static const Profile fixed{
      .schema_version = 1,
      .provider_id = std::string(kProviderId),
      .kind = "ollama",
      .label = "Local Ollama validation",
      .endpoint = "http://127.0.0.1:11435/v1",
      .models = {Model{.model_id = "qwen2.5:14b-instruct",
                       .upstream = "http://127.0.0.1:11435/v1",
                       .capabilities = {.stream = true, .json = true, .tools = false},
                       .router_endpoint_slug = std::nullopt}}};
  return fixed;
}

core::Result<std::optional<Value>> preparation(const Value& value) {
  auto read = Registry::read(value);
  if (!read) return core::fail(std::string(kInvalidRegistry));
  const Registry& registry = *read;
  // Generation 0 stands for a registry not yet written, so it skips validation but must hold no
  // providers.
  if (registry.generation != 0) {
    QS_TRY(Registry::validate(registry));
  } else if (!registry.providers.empty()) {
    return core::fail(std::string(kEmptyRegistryInvalid));
  }
  const auto found = std::ranges::find(registry.providers, kProviderId, &Profile::provider_id);
  if (found != registry.providers.end()) {
    if (*found == profile()) return std::optional<Value>();
    return core::fail(std::string(kProfileDiffers));
  }
  // Fifteen providers pass and become sixteen; sixteen are refused, as is a generation already at
  // kMaxGeneration. Since the lookup comes first, a full registry that already holds the identical
  // profile still succeeds.
  if (registry.providers.size() > 15 || registry.generation > kMaxGeneration - 1)
    return core::fail(std::string(kCapacity));
  Value change = Value::object();
  change["schema_version"] = 1;
  change["previous_generation"] =
      registry.generation == 0 ? Value(nullptr) : Value(registry.generation);
  Value providers = Value::array();
  for (const Profile& p : registry.providers) providers.push_back(p.to_json());
  providers.push_back(profile().to_json());
  change["providers"] = std::move(providers);
  return std::optional<Value>(std::move(change));
}

}  // namespace terminal_provider::local_setup
