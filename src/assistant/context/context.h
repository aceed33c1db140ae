// What every context reader, store and check shares: the digest of bytes, the compact
// declaration-order JSON text of a record in a zeroing buffer, the escaped form in which source
// text is handed on, and the scope test of a recording.
//
//   auto text = QS_TRY(context::encoded(preview));   // compact, keys in declaration order
//   std::string id = context::hash(text);
//
// Identities and content digests here are digests of compact JSON or of raw bytes, never of
// canonical JSON: the field order a record declares is part of every identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/secret.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/records.h"

namespace terminal::context {

// Largest encoded record: a record whose text is longer is refused, never truncated.
inline constexpr std::size_t kEncodedLimit = 2'097'152;
// Largest source projection.
inline constexpr std::size_t kProjectionLimit = 1'048'576;
// Recording bytes one file and one operation may read.
inline constexpr std::uint64_t kScanFileLimit = 67'108'864;
inline constexpr std::uint64_t kScanTotalLimit = 268'435'456;

// Lowercase hexadecimal SHA-256 of exactly these bytes.
[[nodiscard]] std::string hash(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string hash(std::string_view bytes);

// A compact JSON writer into a zeroing buffer: no white space, members in the order they are
// written, strings escaped exactly as JSON requires (and no further). A record offers
// `bool write_compact(Compact&) const`; a false return (a text that is not UTF-8) fails the
// encoding.
class Compact {
 public:
  explicit Compact(core::SecretString& out) : out_(out) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  // Writes the member name (and the comma before it when needed); the value comes next.
  [[nodiscard]] bool key(std::string_view name);
  [[nodiscard]] bool string(std::string_view text);
  void number(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A value already written as compact JSON by its own writer.
  void raw(std::string_view json);

 private:
  void open(char bracket);
  void close(char bracket);
  void element();

  core::SecretString& out_;
  std::vector<bool> first_;  // per open container: nothing written in it yet
  bool after_key_ = false;
};

// The compact text of `value` (through its `write_compact`), at most kEncodedLimit bytes.
// "Context encoding failed." when the writer fails; "Context exceeds local memory limit." when
// the text is longer than the limit (the text is wiped first).
template <class T>
[[nodiscard]] core::Result<core::SecretString> encoded(const T& value);

// The same for a writer given as a callable `bool(Compact&)`.
[[nodiscard]] core::Result<core::SecretString> encoded_with(
    const std::function<bool(Compact&)>& write);

// The source projection: backslash doubled; C0 controls, U+007F–U+009F, U+061C, U+200E, U+200F,
// U+202A–U+202E and U+2066–U+2069 written as \u{hex}; everything else copied. Ill-formed UTF-8
// is read as U+FFFD per maximal ill-formed part. "source_memory_budget" past 1 MiB of output.
[[nodiscard]] std::expected<core::SecretString, std::string_view> visible_text(
    std::string_view text);

// The same escaping with a byte budget; `keep_line_feed` copies U+000A unchanged (the projection
// of pinned documents).
[[nodiscard]] std::expected<core::SecretString, std::string_view> projection(
    std::string_view text, std::size_t budget, bool keep_line_feed);

// True when the recording belongs to the caller's origin, owner, tenant and workspace, byte for
// byte; the device and the session are not compared.
[[nodiscard]] bool source_scope(const Binding& binding,
                                const capture_crypto::WrapBinding& recording_binding);

template <class T>
core::Result<core::SecretString> encoded(const T& value) {
  return encoded_with([&](Compact& out) { return value.write_compact(out); });
}

}  // namespace terminal::context
