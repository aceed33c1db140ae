#include "policy/grants.h"

#include "core/record.h"

namespace orvex_terminal_policy::grants {
namespace {

using core::record::Reader;

Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace

// ---- State ------------------------------------------------------------------------------

State State::initial(Scope scope) { return State{.scope = std::move(scope)}; }

core::Result<State> State::read(const Value& value) {
  Reader r(value, "struct State", {"scope", "trust_version", "trust_digest", "last_server_time"});
  State state{.scope = r.required("scope", Scope::read),
              .trust_version = r.u64("trust_version"),
              .trust_digest = r.optional_string("trust_digest"),
              .last_server_time = r.u64("last_server_time")};
  return r.finish(std::move(state));
}

core::Result<State> State::parse(std::string_view text) {
  return core::record::from_text(text, State::read);
}

core::Result<State> State::parse(std::span<const std::uint8_t> bytes) {
  return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Value State::to_json() const {
  Value out = Value::object();
  out["scope"] = scope.to_json();
  out["trust_version"] = trust_version;
  out["trust_digest"] = optional_text(trust_digest);
  out["last_server_time"] = last_server_time;
  return out;
}

}  // namespace orvex_terminal_policy::grants
