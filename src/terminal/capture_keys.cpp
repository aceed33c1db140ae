#include "terminal/capture_keys.h"

#include "platform/private_files.h"

namespace terminal::capture_keys {

core::Status ensure_private_directory(const std::string& folder) {
  auto made = platform::make_private_directory(folder);
  if (!made) {
    if (made.error().fault == platform::PrivateFault::not_private)
      return core::fail("Recording directory is not private.");
    return core::fail("Recording directory unavailable.");
  }
  return {};
}

}  // namespace terminal::capture_keys
