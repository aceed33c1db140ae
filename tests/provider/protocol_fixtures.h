// Selections, payloads and answers shared by the wire protocol tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "provider/protocol.h"
#include "provider/terminal_provider.h"

namespace terminal_provider::test {

using core::json::Value;

inline constexpr std::string_view kModel = "qwen2.5:14b-instruct";

// The endpoint also serves as the model's upstream, so a test that needs the two to differ has to
// change the upstream afterwards. The capability is stored as given: a name the model lacks yields
// a selection that the code under test must refuse.
inline SelectedProfile local_selection(std::string capability = "json",
                                       std::string endpoint = "http://127.0.0.1:11435/v1") {
  Profile p{.schema_version = 1,
            .provider_id = "quillspan-local-ollama",
            .kind = "ollama",
            .label = "Local",
            .endpoint = endpoint,
            .models = {Model{.model_id = std::string(kModel),
                             .upstream = endpoint,
                             .capabilities = {.stream = true, .json = true, .tools = true}}}};
  return SelectedProfile{
      .profile = std::move(p), .registry_generation = 4, .capability = std::move(capability)};
}

// Unlike the local model, this one has no tools capability and carries an endpoint slug. Tests
// reset the slug to get the missing-pin outcome, and the golden request expects it in the routing
// block at the end of the body.
inline SelectedProfile router_selection(std::string capability = "stream") {
  Model m{.model_id = "vendor/model",
          .upstream = "https://upstream.example.com/v1",
          .capabilities = {.stream = true, .json = true, .tools = false},
          .router_endpoint_slug = "vendor/region-1"};
  Profile p{.schema_version = 1,
            .provider_id = "router",
            .kind = "openrouter",
            .label = "Router",
            .endpoint = std::string(kRouterBase),
            .models = {std::move(m)}};
  return SelectedProfile{
      .profile = std::move(p), .registry_generation = 9, .capability = std::move(capability)};
}

// The compact payload text of a question and its evidence texts ("source:1", "source:2", ...).
inline std::string payload_text(std::string_view question, const std::vector<std::string>& texts) {
  Value evidence = Value::array();
  // Ids count from 1 without gaps, so two texts give "source:1" and "source:2"; payload checks
  // refuse other numberings.
  for (std::size_t i = 0; i < texts.size(); ++i)
    evidence.push_back(Value{{"source_id", "source:" + std::to_string(i + 1)}, {"text", texts[i]}});
  return core::json::write(Value{{"question", question}, {"evidence", evidence}});
}

// Nothing is checked here, so tests can also build citations that must fail.
inline Value citation(std::string_view quote, std::string_view source = "source:1") {
  return Value{{"source_id", source}, {"quote", quote}};
}

inline Value finding(std::string_view summary, Value citations) {
  return Value{{"summary", summary}, {"citations", std::move(citations)}};
}

}  // namespace terminal_provider::test
