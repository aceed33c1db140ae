// Keccak-256 with Keccak's own padding, against published answers, and the Monero addresses it
// checks: a genuine address of each kind is one, the same with one character changed is not.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "assistant/redaction/context_redaction_rules.h"

namespace terminal {
namespace {

namespace detail = context_redaction::detail;

std::string hex(std::string_view data) {
  std::string out;
  for (const auto b : detail::keccak256(data)) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(b));
    out += buf;
  }
  return out;
}

TEST(ContextRedactionKeccak, GivesThePublishedDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
      // Not SHA3-256 ("abc" gives 3a985da7... there): the padding is Keccak's.
      // One block less one byte, a whole block and more than one: the padding's edges.
      {std::string(135, 'a'), "34367dc248bbd832f4e3e69dfaac2f92638bd0bbd18f2912ba4ef454919cf446"},
      {std::string(136, 'a'), "a6c4d403279fe3e0af03729caada8374b5ca54d8065329a3ebcaeb4b60aa386e"},
      {std::string(200, 'a'), "96ea54061def936c4be90b518992fdc6f12f535068a256229aca54267b4d084d"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(ContextRedactionKeccak, MoneroAddressesAreThoseWhoseChecksumHolds) {
  struct Case {
    const char* token;
    bool address;
  };
  const Case cases[] = {
      // The Monero project's donation address; an address, a subaddress and an integrated
      // address made from random keys.
      {"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQB"
       "EP3A",
       true},
      {"47f9PdQpoMid5xTwCKgSdtaGzSFuJVBN3GyCZf9gHkK3BYKaYi5sJxZeG7yejmde1GTXoXTP49vyC1CjsBwqXYxW5qL"
       "Kbii",
       true},
      {"85GbTfpjvZzToBKbBmDuZ8iTs7ws88QRwh11fW5x8ZybS6DD7nvZEj8GC3amKwqTAiMByjbqjdpxthmf3u6VF6qeD88"
       "ZLjN",
       true},
      {"4Es23mp51TQXJhEH4oKmRJBXVRHxq81J9fDySpXmU5KcaRJ42ygA3ToiqCB6TcnGvN7FFie46B42iWKoRHkPkm9oXti"
       "HyEcRBjH3GmVSey",
       true},
      // The same with one character changed, and a last block too large for its bytes.
      {"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQB"
       "EP3B",
       false},
      {"85GbTfpjvZzToBKbBmDuZ8iTs7ws88QRwh11fW5x8ZybS6DD7nvZEj8GC3amKwqTAiMByjbqjdpxthmf3u6VF6qeD99"
       "ZLjN",
       false},
      {"4MASi45ub7Qe4ZE36UT5G6cU4ud8Fhhe4deS4F3cw9KTAb8dLcukC7edhDQ7cn5d4gEYkbUrMWeWQLGsCmrG6dLaYyN"
       "oVKf",
       false},
      // Not the form: a length of its own, a character outside base58, another first character.
      {"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQB"
       "EP3",
       false},
      {"44AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQB"
       "EP30",
       false},
      {"54AFFq5kSiGBoZ4NMDwYtN18obc8AemS33DBLWs3H7otXft3XjrpDtQGv7SqSsaBYBb98uNbr2VBBEt7f2wfn3RVGQB"
       "EP3A",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::monero_address(c.token), c.address) << c.token;
}

}  // namespace
}  // namespace terminal
