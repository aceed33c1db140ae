// Buffers for secrets (keys, cookies, passphrases, tokens). Their memory is wiped when it is
// released or reallocated, so a secret never lingers in freed heap. They are deliberately not
// printable: nothing here converts a secret into a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
using SecretStringBase = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// A string whose text is wiped wherever it lived. The allocator wipes heap buffers, but a short
// text sits in the string object's own inline buffer, which no allocator sees (and which keeps
// old bytes after the text moves to the heap or to another string), so destruction wipes that
// too. Everything else is std::basic_string; results of its operations (+, substr) convert back.
class SecretString : public SecretStringBase {
 public:
  using SecretStringBase::SecretStringBase;
  SecretString() noexcept = default;
  SecretString(const SecretStringBase& other) : SecretStringBase(other) {}
  SecretString(SecretStringBase&& other) noexcept : SecretStringBase(std::move(other)) {}
  SecretString(const SecretString&) = default;
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString&) = default;
  SecretString& operator=(SecretString&&) noexcept = default;
  using SecretStringBase::operator=;
  ~SecretString() {
    secure_zero(data(), capacity());
    // An empty string gives up a heap buffer (the allocator wipes it) and points at its inline
    // buffer again, which is then wiped in full.
    clear();
    shrink_to_fit();
    secure_zero(data(), capacity() + 1);
  }
};

// Wipes a plain string's whole buffer (text and spare capacity) and empties it; for texts that
// may hold a secret but must pass through an interface that takes std::string.
inline void wipe(std::string& s) noexcept {
  secure_zero(s.data(), s.capacity());
  s.clear();
}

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
