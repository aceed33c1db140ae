#include "core/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptsTheFourTextFormsInEitherCase) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e55044-10B1-426f-9247-Bb680e5fE0c8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "67E5504410B1426F9247BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "{67E55044-10B1-426F-9247-BB680E5FE0C8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto uuid = core::Uuid::parse(text);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->to_string(), kCanonical);
    EXPECT_TRUE(core::is_uuid(text));
    EXPECT_EQ(core::is_canonical_uuid(text), std::string_view(text) == kCanonical);
  }
}

TEST(Uuid, RefusesEveryOtherText) {
  const char* rejects[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",    // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",  // 37 characters
      "67e5504410b1426f9247bb680e5fe0c",        // 31 digits
      "67e5504410b1426f9247bb680e5fe0c8a",      // 33 digits
      "67e5504410b1-426f-9247-bb680e5fe0c8-",   // hyphens in the wrong places
      "67e55044-10b1426f-9247-bb680e5fe0c8-",
      "67e55044+10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0cg",  // not a hexadecimal digit
      "67e55044-10b1-426f-9247-bb680e5fe0c ",
      " 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8\n",
      "{67e5504410b1426f9247bb680e5fe0c8}",  // braces only around the hyphenated form
      "{67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",  // the URN carries the hyphenated form
      "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid 67e55044-10b1-426f-9247-bb680e5fe0c8",
      "0x67e5504410b1426f9247bb680e5fe0",
      "67e55044-10b1-426f-9247-bb680e5fe\xc3\xa9",
  };
  for (const char* text : rejects) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(core::Uuid::parse(text));
    EXPECT_FALSE(core::is_uuid(text));
    EXPECT_FALSE(core::is_canonical_uuid(text));
  }
  EXPECT_FALSE(core::is_uuid(std::string_view("67e55044-10b1-426f-9247-bb680e5fe0c8\0", 37)));
}

TEST(Uuid, VersionAndVariantAreReadButNotRequiredByParsing) {
  struct Case {
    const char* text;
    int version;
    bool rfc4122;
    bool v4;
  } cases[] = {
      {"00000000-0000-0000-0000-000000000000", 0, false, false},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", 15, false, false},
      {"c232ab00-9414-11ec-b3c8-9f6bdeced846", 1, true, false},
      {"67e55044-10b1-426f-9247-bb680e5fe0c8", 4, true, true},
      {"67e55044-10b1-426f-c247-bb680e5fe0c8", 4, false, false},  // v4 digit, other variant
      {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", 7, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto uuid = core::Uuid::parse(c.text);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), c.version);
    EXPECT_EQ(uuid->is_rfc4122_variant(), c.rfc4122);
    EXPECT_EQ(core::is_uuid_v4(c.text), c.v4);
  }
  EXPECT_EQ(core::Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomVersion4IsCanonicalAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto text = core::new_uuid_v4();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_TRUE(core::is_canonical_uuid(text)) << text;
    EXPECT_TRUE(core::is_uuid_v4(text)) << text;
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  auto a = core::Uuid::random_v4();
  EXPECT_EQ(core::Uuid::parse(a.to_string()), a);
}

}  // namespace
