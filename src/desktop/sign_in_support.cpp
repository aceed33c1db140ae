#include "desktop/sign_in_support.h"

#include <algorithm>
#include <set>

#include "core/base64.h"
#include "core/crypto.h"
#include "core/sha256.h"
#include "core/utf8.h"

namespace desktop_sign_in {

core::Result<core::SecretString> random_token(std::string_view failure) {
  std::optional<core::SecretBytes> bytes = core::random_secret(32);
  if (!bytes) return core::fail(std::string(failure));
  return core::base64_encode_secret(*bytes, core::Base64Variant::kUrlSafeUnpadded);
}

std::string s256(std::string_view text) {
  const core::Sha256 digest = core::sha256(text);
  return core::base64_encode(digest, core::Base64Variant::kUrlSafeUnpadded);
}

bool same_text(std::string_view a, std::string_view b) {
  return core::constant_time_equal(core::as_bytes(a), core::as_bytes(b));
}

bool visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7e; });
}

const std::string* find_pair(const core::url::FormPairs& pairs, std::string_view name) {
  for (const auto& [n, v] : pairs)
    if (n == name) return &v;
  return nullptr;
}

WipedPairs::~WipedPairs() {
  for (auto& [name, value] : pairs) {
    core::secure_zero(name.data(), name.size());
    core::secure_zero(value.data(), value.size());
  }
}

bool query_is_exactly(const core::url::FormPairs& pairs,
                      std::span<const std::pair<std::string_view, std::string_view>> expected) {
  std::set<std::string_view> names;
  for (const auto& [name, value] : pairs) names.insert(name);
  if (pairs.size() != expected.size() || names.size() != expected.size()) return false;
  for (const auto& [name, value] : expected) {
    const std::string* found = find_pair(pairs, name);
    if (found == nullptr || !same_text(*found, value)) return false;
  }
  return true;
}

SingleStart::SingleStart(std::atomic<bool>& flag) : flag_(flag) {
  bool expected = false;
  held_ = flag_.compare_exchange_strong(expected, true);
}

SingleStart::~SingleStart() {
  if (held_) flag_.store(false);
}

core::Status current(std::initializer_list<Captured> counters, core::Clock& clock,
                     core::Instant deadline, std::string_view cancelled, std::string_view expired) {
  for (const Captured& captured : counters) {
    if (captured.moved()) return core::fail(std::string(cancelled));
  }
  if (clock.now() >= deadline) return core::fail(std::string(expired));
  return {};
}

SecretJson& SecretJson::text(std::string_view member, std::string_view value) {
  name(member);
  quoted(value);
  return *this;
}

SecretJson& SecretJson::boolean(std::string_view member, bool value) {
  name(member);
  out_ += value ? "true" : "false";
  return *this;
}

core::SecretString SecretJson::take() {
  out_.push_back('}');
  return std::exchange(out_, core::SecretString("{"));
}

void SecretJson::name(std::string_view member) {
  if (!first_) out_.push_back(',');
  first_ = false;
  quoted(member);
  out_.push_back(':');
}

// The escapes of the compact JSON writer: the quotation mark, the backslash and characters
// below U+0020; everything else as itself.
void SecretJson::quoted(std::string_view value) {
  if (!core::utf8::is_valid(value)) ok_ = false;
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default:
        if (b < 0x20) {
          out_ += "\\u00";
          out_.push_back(kHex[b >> 4]);
          out_.push_back(kHex[b & 0xf]);
        } else {
          out_.push_back(c);
        }
    }
  }
  out_.push_back('"');
}

}  // namespace desktop_sign_in
