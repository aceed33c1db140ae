#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"

namespace {

std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Known answers (FIPS 180-2 examples), fed whole and in every split of pieces.
TEST(Sha256Stream, AnySplitGivesTheOneShotDigest) {
  struct Case {
    std::string text;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::sha256_hex(c.text), c.digest);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      core::Sha256Stream stream;
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        stream.update(bytes(std::string_view(c.text).substr(at, piece)));
      }
      EXPECT_EQ(core::hex_encode(stream.finish()), c.digest) << piece;
    }
  }
}

TEST(Sha256Stream, FinishStartsAgain) {
  core::Sha256Stream stream;
  stream.update(bytes("abc"));
  (void)stream.finish();
  EXPECT_EQ(core::hex_encode(stream.finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  core::Sha256Stream moved = std::move(stream);
  moved.update(bytes("abc"));
  EXPECT_EQ(core::hex_encode(moved.finish()), core::sha256_hex("abc"));
}

}  // namespace
