#include "core/base64.h"

namespace core {

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

const char* alphabet(Base64Variant variant) {
  return variant == Base64Variant::kStandard ? kStandardAlphabet : kUrlSafeAlphabet;
}

bool padded(Base64Variant variant) { return variant != Base64Variant::kUrlSafeUnpadded; }

// Reverse table per alphabet: the 6-bit value, or -1 for every byte outside the alphabet
// (which includes "=", white space and the other alphabet's two characters).
struct DecodeTable {
  std::array<std::int8_t, 256> value{};
  explicit constexpr DecodeTable(const char* chars) {
    value.fill(-1);
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(chars[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr DecodeTable kStandardTable(kStandardAlphabet);
constexpr DecodeTable kUrlSafeTable(kUrlSafeAlphabet);

template <class Out>
void encode_into(Out& out, std::span<const std::uint8_t> bytes, Base64Variant variant) {
  const char* chars = alphabet(variant);
  out.resize(base64_encoded_size(bytes.size(), variant));
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out[o++] = chars[n >> 18 & 63];
    out[o++] = chars[n >> 12 & 63];
    out[o++] = chars[n >> 6 & 63];
    out[o++] = chars[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out[o++] = chars[n >> 18 & 63];
    out[o++] = chars[n >> 12 & 63];
    if (padded(variant)) {
      out[o++] = '=';
      out[o++] = '=';
    }
  } else if (rest == 2) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
    out[o++] = chars[n >> 18 & 63];
    out[o++] = chars[n >> 12 & 63];
    out[o++] = chars[n >> 6 & 63];
    if (padded(variant)) out[o++] = '=';
  }
}

// Checks the length and the padding and works out (characters before the padding, decoded
// byte count); the characters themselves are checked while decoding.
std::optional<std::pair<std::size_t, std::size_t>> decoded_shape(std::string_view text,
                                                                 Base64Variant variant) {
  std::size_t data = text.size();
  if (padded(variant)) {
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two "=", only at the very end: a third one stays in the data and is refused
    // there like any other character outside the alphabet.
    if (data > 0 && text[data - 1] == '=') --data;
    if (data > 0 && text[data - 1] == '=') --data;
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::size_t rest = data % 4;
  if (rest == 1) return std::nullopt;
  std::size_t bytes = data / 4 * 3 + (rest == 0 ? 0 : rest - 1);
  return std::pair{data, bytes};
}

// Decodes `data` characters (no padding) into exactly `out.size()` bytes.
bool decode_into(std::string_view data, Base64Variant variant, std::uint8_t* out) {
  const auto& table =
      variant == Base64Variant::kStandard ? kStandardTable.value : kUrlSafeTable.value;
  std::size_t o = 0;
  std::size_t i = 0;
  for (; i + 4 <= data.size(); i += 4) {
    int a = table[static_cast<unsigned char>(data[i])];
    int b = table[static_cast<unsigned char>(data[i + 1])];
    int c = table[static_cast<unsigned char>(data[i + 2])];
    int d = table[static_cast<unsigned char>(data[i + 3])];
    if ((a | b | c | d) < 0) return false;
    std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    out[o++] = static_cast<std::uint8_t>(n >> 8);
    out[o++] = static_cast<std::uint8_t>(n);
  }
  std::size_t rest = data.size() - i;
  if (rest == 2) {
    int a = table[static_cast<unsigned char>(data[i])];
    int b = table[static_cast<unsigned char>(data[i + 1])];
    // The low 4 bits of the second character carry no data and must be zero, or two texts
    // would decode to the same byte.
    if ((a | b) < 0 || (b & 0x0f) != 0) return false;
    out[o++] = static_cast<std::uint8_t>(a << 2 | b >> 4);
  } else if (rest == 3) {
    int a = table[static_cast<unsigned char>(data[i])];
    int b = table[static_cast<unsigned char>(data[i + 1])];
    int c = table[static_cast<unsigned char>(data[i + 2])];
    if ((a | b | c) < 0 || (c & 0x03) != 0) return false;
    std::uint32_t n = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6);
    out[o++] = static_cast<std::uint8_t>(n >> 16);
    out[o++] = static_cast<std::uint8_t>(n >> 8);
  }
  return true;
}

template <class Bytes>
std::optional<Bytes> decode(std::string_view text, Base64Variant variant, std::size_t max_bytes) {
  auto shape = decoded_shape(text, variant);
  if (!shape || shape->second > max_bytes) return std::nullopt;
  Bytes out(shape->second);
  if (!decode_into(text.substr(0, shape->first), variant, out.data())) return std::nullopt;
  return out;
}

}  // namespace

std::size_t base64_encoded_size(std::size_t byte_count, Base64Variant variant) {
  std::size_t full = byte_count / 3 * 4;
  std::size_t rest = byte_count % 3;
  if (rest == 0) return full;
  return full + (padded(variant) ? 4 : rest + 1);
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  std::string out;
  encode_into(out, bytes, variant);
  return out;
}

SecretString base64_encode_secret(std::span<const std::uint8_t> bytes, Base64Variant variant) {
  SecretString out;
  encode_into(out, bytes, variant);
  return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Variant variant,
                                                       std::size_t max_bytes) {
  return decode<std::vector<std::uint8_t>>(text, variant, max_bytes);
}

std::optional<SecretBytes> base64_decode_secret(std::string_view text, Base64Variant variant,
                                                std::size_t max_bytes) {
  return decode<SecretBytes>(text, variant, max_bytes);
}

bool base64_decode_exact(std::string_view text, Base64Variant variant,
                         std::span<std::uint8_t> out) {
  auto shape = decoded_shape(text, variant);
  if (!shape || shape->second != out.size()) return false;
  return decode_into(text.substr(0, shape->first), variant, out.data());
}

}  // namespace core
