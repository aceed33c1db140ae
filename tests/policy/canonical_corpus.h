// Random JSON values within the canonical rules, for comparing canonical writers with each
// other and with an independent implementation.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "core/json.h"

namespace canonical_corpus {

using core::json::Value;

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  Value value(int depth = 0) {
    const int kind = pick(depth >= 6 ? 5 : 7);
    switch (kind) {
      case 0:
        return Value();
      case 1:
        return Value(pick(2) == 0);
      case 2:
        return integer();
      case 3:
      case 4:
        return Value(text());
      case 5: {
        Value array = Value::array();
        for (int n = pick(5); n > 0; --n) array.push_back(value(depth + 1));
        return array;
      }
      default: {
        Value object = Value::object();
        for (int n = pick(6); n > 0; --n) object[key()] = value(depth + 1);
        return object;
      }
    }
  }

  // Keys drawn from the canonical key alphabet; 1 to 8 bytes so every writer accepts them.
  std::string key() {
    static constexpr std::string_view kAlphabet = "ABCXYZabcxyz0129-.:_";
    std::string k;
    for (int n = 1 + pick(8); n > 0; --n) k.push_back(kAlphabet[pick(kAlphabet.size())]);
    return k;
  }

  std::string text() {
    // Controls, characters with short escapes, and characters written as themselves.
    static constexpr std::string_view kPieces[] = {
        "a",
        "Z",
        " ",
        "/",
        "\"",
        "\\",
        "\x7F",
        "\b",
        "\f",
        "\n",
        "\r",
        "\t",
        std::string_view("\0", 1),
        "\x01",
        "\x1F",
        "\xC3\xA9",
        "\xE2\x82\xAC",
        "\xE2\x80\xA8",
        "\xF0\x9F\x98\x80",
        "\xC2\x85",
        "\xEF\xBB\xBF",
        "\xF4\x8F\xBF\xBF",
        "<",
        "&",
        "'",
    };
    std::string s;
    for (int n = pick(10); n > 0; --n) s += kPieces[pick(std::size(kPieces))];
    return s;
  }

  Value integer() {
    constexpr std::int64_t kSafe = 9'007'199'254'740'991;
    switch (pick(5)) {
      case 0:
        return Value(kSafe);
      case 1:
        return Value(-kSafe);
      case 2:
        return Value(std::uint64_t{static_cast<std::uint64_t>(pick(1000))});
      case 3:
        return Value(std::int64_t{-pick(1000)});
      default:
        return Value(std::uniform_int_distribution<std::int64_t>(-kSafe, kSafe)(rng_));
    }
  }

 private:
  int pick(std::size_t n) {
    return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_));
  }

  std::mt19937 rng_;
};

}  // namespace canonical_corpus
