// The reply of the one owned local send, as it is handed to the answer binding.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "provider/protocol.h"
#include "terminal/context_diagnosis_runtime.h"
#include "terminal/records.h"

namespace terminal::context_network {

struct OwnedResponse {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  std::string payload_digest;
  // The answer as the stream or completion decoder returned it, or that decoder's sentence.
  core::Result<terminal_provider::protocol::ResolvedResponse> resolved;
  context_diagnosis_runtime::DiagnosisRuntime runtime;
  bool stream = false;
  bool live = false;
};

}  // namespace terminal::context_network
