#include "core/secret.h"

#include <openssl/crypto.h>

namespace core {

void secure_zero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace core
