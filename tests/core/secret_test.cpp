#include "core/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace {

// Raw storage for one object, so its bytes can be inspected after the object is gone.
template <class T>
struct Storage {
  alignas(T) unsigned char bytes[sizeof(T)] = {};
  T* get() { return std::launder(reinterpret_cast<T*>(bytes)); }
  bool holds(std::string_view text) const {
    return std::search(std::begin(bytes), std::end(bytes), text.begin(), text.end()) !=
           std::end(bytes);
  }
};

TEST(SecretString, LeavesNoSecretBytesInItsOwnStorage) {
  // Every secret here fits the string's inline buffer (15 bytes), which no allocator sees; the
  // second check looks for a tail long enough that it cannot turn up in a pointer by chance.
  struct Case {
    const char* name;
    const char* secret;
    std::function<void(Storage<core::SecretString>&)> use;
  } cases[] = {
      {"short secret destroyed", "pw:hunter2-abcd",
       [](auto& s) { new (s.bytes) core::SecretString("pw:hunter2-abcd"); }},
      {"short secret that grew onto the heap", "pw:swordfish-ab",
       [](auto& s) {
         auto* text = new (s.bytes) core::SecretString("pw:swordfish-ab");
         text->append(64, 'x');
       }},
      {"short secret moved out", "pw:letmein-abcd",
       [](auto& s) {
         auto* text = new (s.bytes) core::SecretString("pw:letmein-abcd");
         core::SecretString taken(std::move(*text));
         EXPECT_EQ(std::string_view(taken), "pw:letmein-abcd");
       }},
      {"short secret replaced by a long one", "pw:trustno1-abc",
       [](auto& s) {
         auto* text = new (s.bytes) core::SecretString("pw:trustno1-abc");
         *text = core::SecretString(std::string(40, 'y'));
       }},
      {"short secret cleared", "pw:opensesame-a",
       [](auto& s) {
         auto* text = new (s.bytes) core::SecretString("pw:opensesame-a");
         text->clear();
       }},
  };
  for (const auto& c : cases) {
    Storage<core::SecretString> storage;
    c.use(storage);
    std::destroy_at(storage.get());
    EXPECT_FALSE(storage.holds(c.secret)) << c.name;
    EXPECT_FALSE(storage.holds(std::string_view(c.secret).substr(9))) << c.name;
  }
}

TEST(SecretString, BehavesAsAStringOfItsText) {
  core::SecretString a("brindlevault_session=abc");
  const core::SecretString b = a + "def";  // concatenation yields a secret string again
  EXPECT_EQ(b, "brindlevault_session=abcdef");
  EXPECT_TRUE(a == core::SecretString(std::string("brindlevault_session=abc")));
  core::SecretString c;
  c = "x";
  c += b.substr(0, 3);
  EXPECT_EQ(std::string_view(c), "xbri");
  EXPECT_EQ(core::as_bytes(c).size(), 4u);
  EXPECT_EQ(core::secret_string("tok"), "tok");
}

}  // namespace

TEST(Wipe, ClearsAPlainStringsWholeBufferInPlace) {
  // A short text lives in the string object itself; a long one on the heap, which the string
  // still owns after the wipe, so both can be inspected.
  for (const std::string& secret : {std::string("pw:short-abcd"), std::string(100, 'k')}) {
    std::string text = secret;
    if (text.size() > 15) text.reserve(200);  // spare capacity past the text is wiped too
    const char* buffer = text.data();
    const std::size_t capacity = text.capacity();
    core::wipe(text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(text.data(), buffer);
    EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char c) { return c == 0; }));
  }
}
