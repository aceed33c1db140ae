// SHA-256 over bytes or text, in one call or streamed in pieces.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace core {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data);
inline Sha256 sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Lowercase hexadecimal SHA-256 of the text.
std::string sha256_hex(std::string_view text);

// Incremental SHA-256 for data read in chunks (a file streamed through one buffer):
//   core::Sha256Stream hash;
//   while (...) hash.update(chunk);
//   auto digest = hash.finish();
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void update(std::span<const std::uint8_t> data);
  // The digest of everything fed so far; the stream then starts again, empty.
  Sha256 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace core
