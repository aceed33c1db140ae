#include "core/text_encoding.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "core/base64.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using core::text::Encoding;

TEST(TextEncoding, LabelsNameEncodings) {
  struct Case {
    std::string_view label;
    std::optional<Encoding> encoding;
  };
  const Case cases[] = {
      {"utf-8", Encoding::utf8},
      {" UTF8 ", Encoding::utf8},
      {"latin1", Encoding::windows_1252},
      {"ISO-8859-1", Encoding::windows_1252},
      {"us-ascii", Encoding::windows_1252},
      {"utf-16", Encoding::utf16le},
      {"UTF-16BE", Encoding::utf16be},
      {"shift_jis", Encoding::shift_jis},
      {"iso-2022-kr", Encoding::replacement},
      {"x-user-defined", Encoding::x_user_defined},
      {"utf-7", std::nullopt},
      {"", std::nullopt},
      {"utf-8x", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core::text::encoding_for_label(c.label), c.encoding) << c.label;
  EXPECT_EQ(core::text::name(Encoding::windows_1252), "windows-1252");
}

TEST(TextEncoding, DecodesWithReplacementAndBomSniffing) {
  struct Case {
    std::string bytes;
    Encoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", Encoding::utf8, "caf\xc3\xa9"},
      {"a\xff"
       "b",
       Encoding::utf8,
       "a\xef\xbf\xbd"
       "b"},
      {"\x80\x81\xe9", Encoding::windows_1252, "\xe2\x82\xac\xc2\x81\xc3\xa9"},
      {"\xef\xbb\xbf"
       "x\xc3\xa9",
       Encoding::windows_1252, "x\xc3\xa9"},  // BOM decides
      {std::string("\xff\xfe"
                   "a\0",
                   4),
       Encoding::utf8, "a"},
      {std::string("\xfe\xff\0a", 4), Encoding::utf8, "a"},
      {std::string("a\0\x3d\xd8\x00\xde", 6), Encoding::utf16le, "a\xf0\x9f\x98\x80"},
      {std::string("\0a\xd8\x3d", 4), Encoding::utf16be, "a\xef\xbf\xbd"},  // lone surrogate
      {std::string("a\0b", 3), Encoding::utf16le, "a\xef\xbf\xbd"},         // odd byte
      {"\xb1", Encoding::iso_8859_2, "\xc4\x85"},
      {"\x82\xa0", Encoding::shift_jis, "\xe3\x81\x82"},
      {"\x80", Encoding::x_user_defined, "\xef\x9e\x80"},
      {"anything", Encoding::replacement, "\xef\xbf\xbd"},
      {"", Encoding::replacement, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::text::decode(c.bytes, c.encoding), c.text);
}

// Undecodable bytes are U+FFFD, never ICU's U+001A, and gb18030 (which GBK labels use) reads a
// lone 0x80 as the euro sign.
TEST(TextEncoding, LegacyDecodersSubstituteLikeTheStandard) {
  struct Case {
    std::string bytes;
    Encoding encoding;
    std::string text;
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       Encoding::shift_jis,
       "a\xef\xbf\xbd"
       "b"},
      {"\xa0", Encoding::shift_jis, "\xef\xbf\xbd"},
      {"\x81\x20", Encoding::shift_jis, "\xef\xbf\xbd "},  // the ASCII trail byte survives
      {"\xff", Encoding::euc_jp, "\xef\xbf\xbd"},
      {"\x8e\x41", Encoding::euc_jp, "\xef\xbf\xbd"
                                      "A"},
      {"\x80", Encoding::gb18030, "\xe2\x82\xac"},
      {"\x80", Encoding::gbk, "\xe2\x82\xac"},
      {"\xff", Encoding::gb18030, "\xef\xbf\xbd"},
      {"\xa3\xa0", Encoding::gb18030, "\xe3\x80\x80"},  // the Standard's U+3000
      {"\xfe\x59", Encoding::gbk, "\xe9\xbe\xb4"},      // U+9FB4, GB18030-2022
      // The decoders Node departs on: an unmapped pair whose second byte is ASCII keeps it.
      {"\xde\x61", Encoding::euc_kr, "\xef\xbf\xbd"
                                      "a"},
      {"\xec\x73", Encoding::shift_jis, "\xef\xbf\xbd"
                                         "s"},
      {"\xa4\x20", Encoding::big5, "\xef\xbf\xbd "},
      {"\x94\xf5", Encoding::euc_kr, "\xeb\xb7\x88"},  // the UHC extension row
  };
  for (const auto& c : cases) {
    const std::string decoded = core::text::decode(c.bytes, c.encoding);
    EXPECT_EQ(decoded, c.text) << core::text::name(c.encoding);
    EXPECT_EQ(decoded.find('\x1a'), std::string::npos) << core::text::name(c.encoding);
  }
}

// A body larger than the decoder's window of code units, with a surrogate pair across every
// window edge, decodes whole.
TEST(TextEncoding, LongLegacyBodiesDecodeAcrossWindows) {
  std::string bytes;
  std::string expected;
  // gb18030 four-byte form of U+10000 (0x90 0x30 0x81 0x30) after an odd number of ASCII bytes.
  for (int i = 0; i < 40'000; ++i) {
    bytes += "a\x90\x30\x81\x30";
    expected += "a\xf0\x90\x80\x80";
  }
  EXPECT_EQ(core::text::decode(bytes, Encoding::gb18030), expected);
}

// ---- Differential run against Node's TextDecoder over a generated corpus -------------------

std::vector<nlohmann::json> ask_decoder_oracle(const std::vector<nlohmann::json>& requests) {
  const test_support::TempDir dir;
  const auto in_path = dir / "requests.jsonl";
  const auto out_path = dir / "answers.jsonl";
  {
    std::ofstream in(in_path);
    for (const auto& r : requests) in << r.dump() << '\n';
  }
  const std::string script = std::string(QUILLSPAN_TESTS_DIR) + "/core/text_decoder_oracle.js";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::string node = "node";
  char* argv[] = {node.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  std::vector<nlohmann::json> answers;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start node: " << std::strerror(spawned);
    return answers;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node oracle failed";
  std::ifstream out(out_path);
  std::string line;
  while (std::getline(out, line)) answers.push_back(nlohmann::json::parse(line));
  return answers;
}

// Byte strings that reach every decoder's paths: ASCII, valid and invalid lead/trail pairs,
// gb18030 four-byte forms, ISO-2022-JP escapes, truncated sequences at the end, BOMs.
class DecodingCorpus {
 public:
  explicit DecodingCorpus(std::uint32_t seed) : rng_(seed) {}

  std::string next() {
    std::string out;
    const int pieces = 1 + static_cast<int>(rng_() % 12);
    if (rng_() % 40 == 0) out += pick({"\xef\xbb\xbf", "\xfe\xff", "\xff\xfe"});
    for (int i = 0; i < pieces; ++i) {
      switch (rng_() % 9) {
        case 0:
          out += static_cast<char>(0x20 + rng_() % 0x5f);
          break;
        case 1:
          out += static_cast<char>(rng_() % 0x100);
          break;
        case 2:  // a double-byte pair, any lead and any trail
          out += static_cast<char>(0x80 + rng_() % 0x80);
          out += static_cast<char>(rng_() % 0x100);
          break;
        case 3:  // a pair in the common valid ranges
          out += static_cast<char>(0xa1 + rng_() % 0x5e);
          out += static_cast<char>(0xa1 + rng_() % 0x5e);
          break;
        case 4:  // a gb18030 four-byte form (valid or not)
          out += static_cast<char>(0x81 + rng_() % 0x7e);
          out += static_cast<char>(0x30 + rng_() % 0x0a);
          out += static_cast<char>(0x81 + rng_() % 0x7e);
          out += static_cast<char>(0x30 + rng_() % 0x0a);
          break;
        case 5:
          out += pick({"\x1b$B", "\x1b$@", "\x1b(B", "\x1b(J", "\x1b(I", "\x1b", "\x1b$",
                       "\x1b(", "\x0e", "\x0f", "\x8e", "\x8f", "\x80", "\xff", "\xa0",
                       "\xfd", "\xfe"});
          break;
        case 6:  // UTF-8 forms, including surrogates, overlongs and cut sequences
          out += pick({"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\xa0\x80",
                       "\xc0\xaf", "\xe2\x82", "\xf4\x90\x80\x80", "\xf0\x9f"});
          break;
        case 7:  // UTF-16 units, including lone surrogates
          out += pick({std::string("a\0", 2), std::string("\0a", 2), "\x3d\xd8", "\xd8\x3d",
                       "\x00\xde", "\xde\x00"});
          break;
        default:  // a 0x21..0x7e pair (ISO-2022-JP double-byte mode)
          out += static_cast<char>(0x21 + rng_() % 0x5e);
          out += static_cast<char>(0x21 + rng_() % 0x5e);
          break;
      }
    }
    return out;
  }

 private:
  std::string pick(std::initializer_list<std::string> list) {
    return *(list.begin() + rng_() % list.size());
  }
  std::mt19937 rng_;
};

TEST(TextDecodingDifferential, AgreesWithNodeForEveryLabel) {
  const char* env_cases = std::getenv("QUILLSPAN_DECODE_FUZZ_CASES");
  const int per_label = env_cases ? std::atoi(env_cases) : 60;
  DecodingCorpus corpus(20'261'213);
  struct Case {
    std::string label;
    std::string bytes;
  };
  std::vector<Case> cases;
  std::vector<nlohmann::json> requests;
  for (const std::string_view label : core::text::labels()) {
    for (int i = 0; i < per_label; ++i) {
      Case c{std::string(label), corpus.next()};
      requests.push_back({{"label", c.label}, {"bytes", core::base64_encode(std::string_view(c.bytes))}});
      cases.push_back(std::move(c));
    }
  }
  const auto answers = ask_decoder_oracle(requests);
  ASSERT_EQ(answers.size(), cases.size());
  std::size_t compared = 0;
  std::size_t disagreements = 0;
  std::size_t shown = 0;
  std::map<std::string_view, int> by_encoding;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Node lacks "replacement" and x-user-defined, and departs from the Standard for a few
    // (see the oracle); those are held to fixed cases above.
    if (answers[i].contains("unsupported") || answers[i].contains("departs")) continue;
    const auto encoding = core::text::encoding_for_label(cases[i].label);
    ASSERT_TRUE(encoding) << cases[i].label;
    ++compared;
    const std::string ours = core::text::decode(cases[i].bytes, *encoding);
    const std::string theirs = answers[i]["text"].get<std::string>();
    if (ours == theirs) continue;
    ++disagreements;
    ++by_encoding[core::text::name(*encoding)];
    // QUILLSPAN_DECODE_ONLY=<encoding name> shows the disagreements of that encoding only.
    const char* only = std::getenv("QUILLSPAN_DECODE_ONLY");
    if ((only && core::text::name(*encoding) != only) || ++shown > 20) continue;
    ADD_FAILURE() << cases[i].label << " bytes "
                  << core::base64_encode(std::string_view(cases[i].bytes)) << "\n ours:  "
                  << nlohmann::json(ours).dump() << "\n node:  " << nlohmann::json(theirs).dump();
  }
  EXPECT_EQ(disagreements, 0u) << [&] {
    std::string list;
    for (const auto& [name, count] : by_encoding)
      list += std::string(name) + ": " + std::to_string(count) + "\n";
    return list;
  }();
  EXPECT_GT(compared, cases.size() * 3 / 4);
}

}  // namespace
