#include "terminal/config_lease.h"

#include <system_error>

namespace terminal::remote {

ConfigLease& ConfigLease::operator=(ConfigLease&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void ConfigLease::release() noexcept {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  path_.clear();
}

}  // namespace terminal::remote
