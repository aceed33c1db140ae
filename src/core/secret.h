// Buffers for secrets (keys, cookies, passphrases, tokens). Their memory is wiped when it is
// released or reallocated, so a secret never lingers in freed heap. They are deliberately not
// printable: nothing here converts a secret into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

void secure_zero(void* data, std::size_t size) noexcept;

template <class T>
struct ZeroingAllocator {
  using value_type = T;
  ZeroingAllocator() noexcept = default;
  template <class U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

inline SecretBytes secret_bytes(std::span<const std::uint8_t> data) {
  return SecretBytes(data.begin(), data.end());
}
inline SecretString secret_string(std::string_view text) {
  return SecretString(text.begin(), text.end());
}
inline std::span<const std::uint8_t> as_bytes(const SecretString& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace core
