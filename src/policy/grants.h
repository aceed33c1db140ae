// Command grants and their consumption: the signed records by which the hosted service lets this
// device run one reviewed command once, and the grant-trust high-water state they are checked
// against.
//
//   auto packet = QS_TRY(grants::GrantPacket::read(body));
//   auto verified = grants::verify_grant(roots, stored, scope, expected, now, packet);
//   if (!verified) return deny(verified.error());      // "invalid_grant", "trust_rollback", ...
//   QS_TRY(store.save(verified->state));
//
// Readers are strict (exact member names, no repeats, integer widths, no fraction or exponent)
// and check no values; the verifiers do, in a fixed order, each refusal a short snake_case code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "policy/model.h"

namespace orvex_terminal_policy::grants {

using Value = core::json::Value;
using model::Envelope;
using model::Scope;

// The grant-trust high-water mark of one workspace: the newest grant trust manifest accepted so
// far and the verifier's clock at the last verification that produced it.
struct State {
  Scope scope;
  std::uint64_t trust_version = 0;
  std::optional<std::string> trust_digest;  // written as null when absent
  std::uint64_t last_server_time = 0;

  // Version 0, no digest, time 0: the state of a workspace that has accepted no grant trust.
  [[nodiscard]] static State initial(Scope scope);

  [[nodiscard]] static core::Result<State> read(const Value& value);
  [[nodiscard]] static core::Result<State> parse(std::string_view text);
  [[nodiscard]] static core::Result<State> parse(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Value to_json() const;

  friend bool operator==(const State&, const State&) = default;
};

}  // namespace orvex_terminal_policy::grants
