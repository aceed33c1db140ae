// The records of a compiled context that travel with its evidence. Each has a compact writer
// (keys in declaration order; digests and identities are taken over that text), a JSON value
// writer for replies, and a strict reader that refuses unknown, repeated and missing keys and
// also accepts the positional form (an array of the field values in declaration order).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"
#include "terminal/context.h"

namespace terminal {

// What redaction did to the text of the item that carries it.
struct Redaction {
  std::string profile;
  std::uint64_t masked_spans = 0;
  std::uint64_t removed_control_characters = 0;
  std::string projection_digest;  // lowercase hex SHA-256 of the redacted text
  std::string coverage;

  // A well-formed record of the current profile for exactly this redacted text.
  [[nodiscard]] bool valid(std::string_view text) const;

  [[nodiscard]] bool write_compact(context::Compact& out) const;
  [[nodiscard]] core::json::Value to_json() const;
  // The reader's own error text on refusal.
  [[nodiscard]] static std::expected<Redaction, std::string> read(const core::json::Value& value);
  [[nodiscard]] static std::expected<Redaction, std::string> parse(std::string_view text);

  friend bool operator==(const Redaction&, const Redaction&) = default;
};

}  // namespace terminal
