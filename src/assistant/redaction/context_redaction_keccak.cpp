// Keccak-256 as Monero (and Ethereum) use it: the Keccak-f[1600] sponge at a rate of 136 bytes
// with Keccak's original padding (0x01 ... 0x80), which differs from SHA3-256's (0x06 ... 0x80);
// OpenSSL 3.0 offers only the latter. Used to check a Monero address's checksum.
#include <array>
#include <cstdint>
#include <string_view>

#include "assistant/redaction/context_redaction_rules.h"

namespace terminal::context_redaction::detail {

namespace {

// Hashes a byte string to 32 bytes in one call, keeping no state between calls. keccak256 XORs
// each 136-byte block into the first 17 of 25 lanes and runs keccak_f after each; the padded tail
// takes the same path, and the digest is read from the first four lanes. The constants are used
// one per round, so their order matters.
constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808A, 0x8000000080008000,
    0x000000000000808B, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008A, 0x0000000000000088, 0x0000000080008009, 0x000000008000000A,
    0x000000008000808B, 0x800000000000008B, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800A, 0x800000008000000A,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// The rotation of each lane, indexed x + 5y.
constexpr std::array<int, 25> kRotations = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                                            25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

constexpr std::uint64_t rotl(std::uint64_t v, int n) {
  // Lane 0 rotates by 0, and shifting a 64-bit value by 64 would be undefined.
  return n == 0 ? v : (v << n) | (v >> (64 - n));
}

void keccak_f(std::array<std::uint64_t, 25>& a) {
  for (const std::uint64_t rc : kRoundConstants) {
    std::array<std::uint64_t, 5> c{};
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[x + y] ^= d;
    }
    // Lanes move as they rotate, so a second array keeps unread ones intact: index 1 (x=1, y=0)
    // lands at 10.
    std::array<std::uint64_t, 25> b{};
    for (int x = 0; x < 5; ++x)
      for (int y = 0; y < 5; ++y)
        b[y + 5 * ((2 * x + 3 * y) % 5)] = rotl(a[x + 5 * y], kRotations[x + 5 * y]);
    for (int y = 0; y < 25; y += 5)
      for (int x = 0; x < 5; ++x) a[x + y] = b[x + y] ^ (~b[(x + 1) % 5 + y] & b[(x + 2) % 5 + y]);
    a[0] ^= rc;
  }
}

}  // namespace

std::array<std::uint8_t, 32> keccak256(std::string_view data) {
  constexpr std::size_t kRate = 136;
  std::array<std::uint64_t, 25> state{};
  auto absorb = [&](const std::uint8_t* block) {
    for (std::size_t i = 0; i < kRate / 8; ++i) {
      std::uint64_t lane = 0;
      // Reading byte 7 first makes byte 0 the lowest, whatever the host's byte order.
      for (int k = 7; k >= 0; --k) lane = (lane << 8) | block[8 * i + k];
      state[i] ^= lane;
    }
    keccak_f(state);
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t at = 0;
  for (; data.size() - at >= kRate; at += kRate) absorb(bytes + at);
  // Holds the 0 to 135 bytes left over; empty input or an exact multiple of 136 still gets a block
  // of padding alone.
  std::array<std::uint8_t, kRate> last{};
  for (std::size_t i = 0; at + i < data.size(); ++i) last[i] = bytes[at + i];
  last[data.size() - at] ^= 0x01;
  // With 135 bytes left, both padding marks fall on the last byte, and XOR merges them into 0x81.
  last[kRate - 1] ^= 0x80;
  absorb(last.data());
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(state[i / 8] >> (8 * (i % 8)));
  return out;
}

}  // namespace terminal::context_redaction::detail
