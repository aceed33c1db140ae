// The destination a saved context can be bound to: the selected provider profile and the fixed
// statements of what has and has not been checked about the request yet. Only what the context
// records need lives here: the record, its readers and writers, and its form check.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "assistant/context/context.h"
#include "core/json.h"
#include "core/result.h"
#include "provider/terminal_provider.h"

namespace terminal::context_inference {

struct PreparedInference {
  std::string source_context_id;
  terminal_provider::SelectedProfile destination;
  std::string classification;
  std::string classification_basis;
  std::string policy_state;
  bool upstream_verified = false;
  std::string model_request_state;

  // The fixed values of a freshly bound destination and a valid profile.
  [[nodiscard]] static bool valid(const PreparedInference& record);
  // "Context destination metadata invalid." unless the result is valid.
  [[nodiscard]] static core::Result<PreparedInference> make(
      std::string_view source_context_id, terminal_provider::SelectedProfile destination);

  [[nodiscard]] bool write_compact(context::Compact& out) const;
  [[nodiscard]] core::json::Value to_json() const;
  [[nodiscard]] static std::expected<PreparedInference, std::string> read(
      const core::json::Value& value);

  friend bool operator==(const PreparedInference&, const PreparedInference&) = default;
};

}  // namespace terminal::context_inference
