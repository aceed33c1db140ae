/*
 * Builds, checks, writes and reads the record that ties a context id to a provider profile. make
 * fills in the fixed statements and passes the result through valid, so a record it returns holds
 * exactly those constants. read checks only the shape, the field types and what the profile's own
 * reader checks, so a caller that needs the fixed values has to call valid on the result.
 */
#include "assistant/context/context_inference.h"

#include <array>

#include "assistant/context/context_records_detail.h"

namespace terminal::context_inference {
namespace {

constexpr std::string_view kClassification = "restricted";
constexpr std::string_view kBasis = "conservative_default_unreviewed_sources";
constexpr std::string_view kPolicyState = "not_evaluated";
constexpr std::string_view kModelRequestState = "not_sent";
// The order matters: it is the order write_compact writes in, the slot number in read and the
// position in the array form. Moving a name changes the written text and what an array of seven
// means.
constexpr std::array<std::string_view, 7> kKeys = {
    "source_context_id", "destination",       "classification",     "classification_basis",
    "policy_state",      "upstream_verified", "model_request_state"};

}  // namespace

bool PreparedInference::valid(const PreparedInference& r) {
  return context_detail::lower_hex_digest(r.source_context_id) &&
         terminal_provider::SelectedProfile::valid(r.destination) &&
         r.classification == kClassification && r.classification_basis == kBasis &&
         r.policy_state == kPolicyState && !r.upstream_verified &&
         r.model_request_state == kModelRequestState;
}

core::Result<PreparedInference> PreparedInference::make(
    std::string_view source_context_id, terminal_provider::SelectedProfile destination) {
  // The initializers go by position. Two swapped strings would still compile, but valid would then
  // refuse the record.
  PreparedInference r{std::string(source_context_id), std::move(destination),
                      std::string(kClassification),   std::string(kBasis),
                      std::string(kPolicyState),      false,
                      std::string(kModelRequestState)};
  if (!valid(r)) return core::fail("Context destination metadata invalid.");
  return r;
}

// The first failed write stops the later fields, yet the object is still closed. After a false
// return the text in `out` is incomplete and must not be used.
bool PreparedInference::write_compact(context::Compact& out) const {
  out.open_object();
  bool ok = out.key(kKeys[0]) && out.string(source_context_id) && out.key(kKeys[1]);
  if (ok) out.raw(destination.to_text());
  ok = ok && out.key(kKeys[2]) && out.string(classification) && out.key(kKeys[3]) &&
       out.string(classification_basis) && out.key(kKeys[4]) && out.string(policy_state) &&
       out.key(kKeys[5]);
  if (ok) out.boolean(upstream_verified);
  ok = ok && out.key(kKeys[6]) && out.string(model_request_state);
  out.close_object();
  return ok;
}

core::json::Value PreparedInference::to_json() const {
  core::json::Value v = core::json::Value::object();
  v["source_context_id"] = source_context_id;
  v["destination"] = destination.to_json();
  v["classification"] = classification;
  v["classification_basis"] = classification_basis;
  v["policy_state"] = policy_state;
  v["upstream_verified"] = upstream_verified;
  v["model_request_state"] = model_request_state;
  return v;
}

// Takes an object with its fields in any order, or an array of seven values in the order of kKeys.
// Both fill the same slots, so the type checks are written once.
std::expected<PreparedInference, std::string> PreparedInference::read(
    const core::json::Value& value) {
  // Pointers into `value`, with null meaning the field has not been met.
  std::array<const core::json::Value*, 7> slot{};
  if (value.is_array()) {
    if (value.size() != 7) return std::unexpected("expected 7 fields");
    for (std::size_t i = 0; i < 7; ++i) slot[i] = &value[i];
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) {
      std::size_t i = 0;
      while (i < 7 && kKeys[i] != key) ++i;
      if (i == 7) return std::unexpected("unknown field `" + key + "`");
      if (slot[i] != nullptr) return std::unexpected("duplicate field `" + key + "`");
      slot[i] = &item;
    }
    for (std::size_t i = 0; i < 7; ++i)
      if (slot[i] == nullptr) return std::unexpected("missing field `" + std::string(kKeys[i]) + "`");
  } else {
    return std::unexpected("expected an object");
  }
  PreparedInference r;
  auto text = [&](std::size_t i, std::string& out) {
    if (!slot[i]->is_string()) return false;
    out = slot[i]->get<std::string>();
    return true;
  };
  // The numbers are places in kKeys: 2 is classification, 5 the boolean upstream_verified. The
  // destination is read last, so a wrong type here is reported before an error inside the profile.
  if (!text(0, r.source_context_id) || !text(2, r.classification) ||
      !text(3, r.classification_basis) || !text(4, r.policy_state) ||
      !text(6, r.model_request_state) || !slot[5]->is_boolean())
    return std::unexpected("destination fields have the wrong type");
  r.upstream_verified = slot[5]->get<bool>();
  auto destination = terminal_provider::SelectedProfile::read(*slot[1]);
  if (!destination) return std::unexpected("`destination`: " + destination.error());
  r.destination = std::move(*destination);
  return r;
}

}  // namespace terminal::context_inference
