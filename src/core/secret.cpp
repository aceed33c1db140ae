#include "core/secret.h"

#include <string.h>

namespace core {

// glibc's explicit_bzero is memset behind a barrier the optimiser keeps; OPENSSL_cleanse goes
// through a volatile function pointer that defeats vectorised stores, which showed up in every
// path that wipes its buffers per line or per event.
void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

}  // namespace core
