/*
 * Turns records and source text into bounded text held in zeroing buffers, and hashes bytes for
 * identities. `encoded_with` lends a `Compact` writer to a callback and then checks the length.
 * The writer places commas by itself, because each key and value first passes through `element`,
 * which reads the stack of open containers and the after-key flag. It does not check nesting, so
 * callers must pair opens with closes and follow each key with one value. `projection` works on
 * one code point at a time and stops once its output is over budget.
 */
#include "assistant/context/context.h"

#include <charconv>

#include "core/hex.h"
#include "core/json.h"
#include "core/json_zeroing.h"
#include "core/sha256.h"
#include "core/utf8_lossy.h"

namespace terminal::context {

std::string hash(std::span<const std::uint8_t> bytes) { return core::hex_encode(core::sha256(bytes)); }

std::string hash(std::string_view bytes) { return core::hex_encode(core::sha256(bytes)); }

// A value after a key takes no comma and just clears the flag. Otherwise a comma is written unless
// this is the container's first item: an array given 1 and then 2 becomes [1,2]. At top level the
// stack is empty and nothing is written.
void Compact::element() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Compact::open(char bracket) {
  // Must run before the push, so that the comma is decided by the parent container and not by the
  // new one.
  element();
  out_.push_back(bracket);
  first_.push_back(true);
}

void Compact::close(char bracket) {
  out_.push_back(bracket);
  if (!first_.empty()) first_.pop_back();
}

bool Compact::key(std::string_view name) {
  element();
  if (!core::json::append_quoted_strict(out_, name)) return false;
  out_.push_back(':');
  after_key_ = true;
  return true;
}

bool Compact::string(std::string_view text) {
  element();
  return core::json::append_quoted_strict(out_, text);
}

void Compact::number(std::uint64_t value) {
  element();
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out_.append(buf, static_cast<std::size_t>(end - buf));
}

void Compact::boolean(bool value) {
  element();
  out_.append(value ? "true" : "false");
}

void Compact::null() {
  element();
  out_.append("null");
}

void Compact::raw(std::string_view json) {
  element();
  out_.append(json);
}

core::Result<core::SecretString> encoded_with(const std::function<bool(Compact&)>& write) {
  core::SecretString out;
  out.reserve(128);
  Compact writer(out);
  if (!write(writer)) return core::fail("Context encoding failed.");
  // Tested after the writer has finished, so the full text exists in memory first. A text of
  // exactly the limit passes.
  if (out.size() > kEncodedLimit) {
    // The zeroing string wipes its whole capacity when it is released.
    return core::fail("Context exceeds local memory limit.");
  }
  return out;
}

namespace {

bool escaped(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::expected<core::SecretString, std::string_view> visible_text(std::string_view text) {
  return projection(text, kProjectionLimit, false);
}

std::expected<core::SecretString, std::string_view> projection(std::string_view text,
                                                                std::size_t budget,
                                                                bool keep_line_feed) {
  static constexpr char kHex[] = "0123456789abcdef";
  core::SecretString out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = core::utf8::next_lossy(text, i);
    if (cp == '\\') {
      out.append("\\\\");
    } else if (escaped(cp) && !(keep_line_feed && cp == '\n')) {
      out.append("\\u{");
      char digits[8];
      int n = 0;
      // Collects hex digits lowest first, at least four, and the next loop writes them reversed:
      // U+001B yields b, 1, 0, 0 and is written as 001b. Code points need six digits at most, so
      // eight slots suffice.
      for (char32_t v = cp; v != 0 || n < 4; v >>= 4) digits[n++] = kHex[v & 0xF];
      while (n > 0) out.push_back(digits[--n]);
      out.push_back('}');
    } else {
      core::utf8::append_to(out, cp);
    }
    if (out.size() > budget) return std::unexpected(std::string_view("source_memory_budget"));
  }
  return out;
}

bool source_scope(const Binding& binding, const capture_crypto::WrapBinding& recording_binding) {
  return binding.origin == recording_binding.origin &&
         binding.owner_id == recording_binding.owner_id &&
         binding.tenant_id == recording_binding.tenant_id &&
         binding.workspace_id == recording_binding.workspace_id;
}

}  // namespace terminal::context
