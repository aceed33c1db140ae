// Records of the policy model that signed documents are built from: the workspace scope and the
// signed envelope every service-signed record travels in.
//
//   auto envelope = QS_TRY(model::Envelope::parse(reply_text));
//   auto scope = QS_TRY(model::Scope::read(value["scope"]));
//
// Both read strictly, from an object with exactly their members or from the positional array of
// their member values, and write their members in declared order.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace orvex_terminal_policy::model {

using Value = core::json::Value;

// One workspace of one tenant. The texts carry no rules of their own; equality is byte for byte.
struct Scope {
  std::string tenant_id;
  std::string workspace_id;

  [[nodiscard]] static core::Result<Scope> read(const Value& value);
  // {"tenant_id": …, "workspace_id": …}
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Scope&, const Scope&) = default;
};

// A service-signed record: the canonical JSON text of the record as `payload`, the id of the key
// that signed it and the 128-digit hexadecimal Ed25519 signature over domain + "\n" + payload.
// The record carries no limits itself; `distribution::verify_signed` enforces them.
struct Envelope {
  std::string key_id;
  std::string payload;
  std::string signature;

  [[nodiscard]] static core::Result<Envelope> read(const Value& value);
  // Reads one JSON text holding an envelope; only white space may surround it.
  [[nodiscard]] static core::Result<Envelope> parse(std::string_view text);
  // {"key_id": …, "payload": …, "signature": …}; declared order is also the canonical order.
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

}  // namespace orvex_terminal_policy::model
