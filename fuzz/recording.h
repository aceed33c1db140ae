// The fixed workspace key and binding the recording target reads with, shared with the seed
// writer.
#pragma once

#include <string_view>

#include "core/secret.h"
#include "terminal/capture/capture_crypto.h"

namespace fuzz::recording {

inline core::SecretBytes workspace_key() { return core::SecretBytes(32, 7); }

inline terminal::capture_crypto::WrapBinding binding() {
  return {.version = 1,
          .origin = "https://app.example.com",
          .owner_id = "user-1",
          .tenant_id = "tenant-1",
          .workspace_id = "workspace-1",
          .session_id = "0b0e6f1c-3a51-4d0e-9c1a-6f2f1f7a2b10",
          .recording_id = "7d9f0c2e-5b1a-4e3f-8a6b-2c4d6e8f0a1b"};
}

}  // namespace fuzz::recording
