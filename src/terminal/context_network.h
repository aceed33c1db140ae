// The reply of the one owned local send, as it is handed to the answer binding.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"
#include "core/secret.h"
#include "provider/protocol.h"
#include "provider/transport.h"
#include "terminal/context_diagnosis_runtime.h"
#include "terminal/records.h"

namespace terminal::context_network {

// The checked answer with its citations resolved, and the attempt's response lease, still armed:
// dropping the reply before its answer is bound to the reviewed request cancels the attempt.
struct OwnedResponse {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  std::string payload_digest;
  terminal_provider::protocol::ResolvedResponse resolved;
  context_diagnosis_runtime::ResponseLease lease;
  bool stream = false;
  terminal_provider::DiagnosisProtocol protocol = terminal_provider::DiagnosisProtocol::Diagnosis;
};

// What the reading side of the send needs. Dropped with its lease armed, it cancels the attempt.
struct PreparedRead {
  Binding binding;
  std::string review_id;
  std::uint64_t generation = 0;
  std::string model_id;
  core::SecretString payload;
  std::string payload_digest;
  context_diagnosis_runtime::ResponseLease lease;
  bool stream = false;
  terminal_provider::DiagnosisProtocol protocol = terminal_provider::DiagnosisProtocol::Diagnosis;
};

// The checked request as it will be transmitted, with what reading its answer needs.
struct PreparedSend {
  PreparedRead read;
  terminal_provider::transport::OriginalRequest original;
};

}  // namespace terminal::context_network
