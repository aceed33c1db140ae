// The saved sign-in: the strict record reader, and load/save against a credential store.
#include "desktop/desktop_session.h"

#include <gtest/gtest.h>

#include "desktop/sentences.h"

namespace {

namespace s = desktop_api::sentences;
using desktop_session::Saved;

constexpr std::int64_t kNow = 1'800'000'000;

std::string read_verdict(std::string_view text) {
  const auto saved = Saved::read(text);
  return saved ? "ok" : saved.error();
}

TEST(SavedReader, ShapeAndTypes) {
  const std::string cookie = R"("brindlevault_session=abc")";
  struct Case {
    std::string text;
    bool accepted;
    std::string_view error_contains = "";
  };
  const Case cases[] = {
      {R"({"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", true},
      {R"({"expires":5,"cookie":)" + cookie + R"(,"origin":"o","version":1})", true},
      {R"( [1,"o",)" + cookie +
           R"(,5] )"
           "\n",
       true},
      {R"({"version":2,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", true},
      {R"({"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":5,"":0})", false,
       "unknown field ``"},
      {R"({"version":1,"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", false,
       "duplicate"},
      {R"({"version":1,"origin":"o","cookie":)" + cookie + "}", false, "missing field `expires`"},
      {R"({"cookie":)" + cookie + R"(,"expires":5})", false, "missing field `version`"},
      {R"({"version":256,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", false, "u8"},
      {R"({"version":-1,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", false},
      {R"({"version":1.0,"origin":"o","cookie":)" + cookie + R"(,"expires":5})", false},
      {R"({"version":"1","origin":"o","cookie":)" + cookie + R"(,"expires":5})", false},
      {R"({"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":1.5e9})", false},
      {R"({"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":"5"})", false},
      {R"({"version":1,"origin":1,"cookie":)" + cookie + R"(,"expires":5})", false},
      {R"([1,"o",)" + cookie + "]", false, "expected struct Saved with 4 elements"},
      {R"([1,"o",)" + cookie + ",5,6]", false},
      {R"({"version":1,"origin":"o","cookie":)" + cookie + R"(,"expires":5} x)", false},
      {"\"text\"", false, "expected struct Saved"},
      {"\xef\xbb\xbf"
       R"({"version":1,"origin":"o","cookie":)" +
           cookie + R"(,"expires":5})",
       false},
  };
  for (const auto& c : cases) {
    const auto verdict = read_verdict(c.text);
    EXPECT_EQ(verdict == "ok", c.accepted) << c.text << " -> " << verdict;
    if (!c.accepted) {
      EXPECT_NE(verdict.find(c.error_contains), std::string::npos) << verdict;
    }
  }
  const auto a =
      Saved::read(R"({"expires":5,"cookie":"brindlevault_session=x","origin":"o","version":1})")
          .value();
  EXPECT_EQ(std::string_view(a.write().data(), a.write().size()),
            R"({"version":1,"origin":"o","cookie":"brindlevault_session=x","expires":5})");
}

TEST(StorableCookie, Rules) {
  EXPECT_TRUE(desktop_session::storable_cookie("brindlevault_session=a"));
  EXPECT_TRUE(desktop_session::storable_cookie("brindlevault_session=" + std::string(4075, 'x')));
  EXPECT_FALSE(desktop_session::storable_cookie("brindlevault_session=" + std::string(4076, 'x')));
  for (std::string_view bad :
       {"brindlevault_session=", "BRINDLEVAULT_SESSION=abc", "brindlevault_session=a b",
        "brindlevault_session=a\tb", "brindlevault_session=a;b", "other=abcdefghijklmnopqrstu",
        "brindlevault_session=caf\xc3\xa9"})
    EXPECT_FALSE(desktop_session::storable_cookie(bad)) << bad;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  desktop_session::Environment env() { return {store, desktop_api::ServiceConfig{"", ""}, clock}; }
  platform::CredentialKey key() {
    return {desktop_session::item_service(), "http://localhost:8787"};
  }
  void put(std::string_view text) {
    store.put(key(), {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  std::string record(std::string_view origin, std::string_view cookie, std::uint64_t expires,
                     int version = 1) {
    return "{\"version\":" + std::to_string(version) + ",\"origin\":\"" + std::string(origin) +
           "\",\"cookie\":\"" + std::string(cookie) + "\",\"expires\":" + std::to_string(expires) +
           "}";
  }
  std::string loaded() {
    const auto result = desktop_session::load(env());
    if (!result) return "error: " + result.error();
    if (!*result) return "none";
    return std::string((*result)->data(), (*result)->size());
  }

  platform::MemoryCredentialStore store;
  core::FakeClock clock{core::WallTime(std::chrono::seconds(kNow))};
};

TEST_F(SessionStoreTest, SaveWritesTheRecordAndLoadReadsItBack) {
  EXPECT_EQ(desktop_session::item_service(), "diz.erodivedizoz.adadade.session.v1");
  ASSERT_TRUE(desktop_session::save(env(), "brindlevault_session=abc"));
  const auto stored = store.peek(key()).value();
  EXPECT_EQ(
      std::string(stored.begin(), stored.end()),
      R"({"version":1,"origin":"http://localhost:8787","cookie":"brindlevault_session=abc","expires":)" +
          std::to_string(kNow + 604'800) + "}");
  EXPECT_EQ(loaded(), "brindlevault_session=abc");
  clock.set_wall(core::WallTime(std::chrono::seconds(-5)));  // before the epoch counts as 0
  ASSERT_TRUE(desktop_session::save(env(), "brindlevault_session=abc"));
  const auto early = store.peek(key()).value();
  EXPECT_NE(std::string(early.begin(), early.end()).find("\"expires\":604800}"), std::string::npos);
}

TEST_F(SessionStoreTest, InvalidItemsAreDeletedAndReadAsNothing) {
  const std::string origin = "http://localhost:8787";
  const std::string good = "brindlevault_session=abc";
  struct Case {
    std::string item;
    bool valid;
  };
  const Case cases[] = {
      {record(origin, good, kNow + 604'800), true},
      {record(origin, good, kNow + 1), true},
      {record(origin, good, kNow + 604'801), false},
      {record(origin, good, kNow), false},
      {record(origin + "/", good, kNow + 10), false},
      {record(origin, good, kNow + 10, 2), false},
      {record(origin, "brindlevault_session=", kNow + 10), false},
      {record(origin, "brindlevault_session=a;b", kNow + 10), false},
      {record(origin, good, kNow + 10).insert(1, "\"note\":1,"), false},
      {"not json", false},
      {record(origin, good, kNow + 10) + std::string(8'192, ' '), false},
  };
  for (const auto& c : cases) {
    put(c.item);
    EXPECT_EQ(loaded(), c.valid ? good : "none") << c.item.substr(0, 120);
    EXPECT_EQ(store.peek(key()).has_value(), c.valid) << c.item.substr(0, 120);
  }
  // Exactly 8,192 bytes is still read.
  std::string padded = record(origin, good, kNow + 10);
  padded += std::string(8'192 - padded.size(), ' ');
  put(padded);
  EXPECT_EQ(loaded(), good);
}

TEST_F(SessionStoreTest, StoreFailuresMapToTheirSentences) {
  EXPECT_EQ(loaded(), "none");  // no item
  using Op = platform::MemoryCredentialStore::Op;
  store.fail_next(Op::get, 1);
  EXPECT_EQ(loaded(), "error: " + std::string(s::kUnlockToRestore));
  store.fail_next(Op::set, 1);
  EXPECT_EQ(desktop_session::save(env(), "brindlevault_session=abc").error(), s::kUnableToSave);
  store.fail_next(Op::remove, 1);
  EXPECT_EQ(desktop_session::save(env(), std::nullopt).error(), s::kUnableToClear);
  // No handle on the item at all.
  store.fail_next(Op::check, 2);
  EXPECT_EQ(loaded(), "error: " + std::string(s::kSavedSignInUnavailable));
  EXPECT_EQ(desktop_session::save(env(), std::nullopt).error(), s::kSavedSignInUnavailable);

  put(record("http://localhost:8787", "brindlevault_session=abc", kNow));  // expired
  store.fail_next(platform::MemoryCredentialStore::Op::remove, 1);
  EXPECT_EQ(loaded(), "error: " + std::string(s::kSavedSignInUnavailable));

  EXPECT_EQ(desktop_session::save(env(), "BRINDLEVAULT_SESSION=abc").error(),
            s::kSavedSignInInvalid);
  EXPECT_TRUE(desktop_session::save(env(), std::nullopt));
  EXPECT_TRUE(desktop_session::save(env(), std::nullopt));  // nothing to delete is fine
  EXPECT_FALSE(store.peek(key()).has_value());

  desktop_session::Environment bad{store, desktop_api::ServiceConfig{"http://localhost:8787/x", ""},
                                   clock};
  EXPECT_EQ(desktop_session::load(bad).error(), s::kOidcOriginInvalid);
  EXPECT_EQ(desktop_session::save(bad, std::nullopt).error(), s::kOidcOriginInvalid);
}

}  // namespace
