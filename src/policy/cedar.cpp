// The authorizer and the result record (see cedar.h).
#include "policy/cedar.h"

#include <algorithm>

#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kMalformed = "The Cedar result is malformed.";

bool read_texts(const Json& j, std::vector<std::string>& out) {
  if (!j.is_array()) return false;
  out.clear();
  out.reserve(j.size());
  for (const auto& item : j) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace

CedarResult CedarResult::invalid_input() {
  return CedarResult{"Deny", {}, {std::string(kInvalidInput)}};
}

nlohmann::ordered_json CedarResult::to_json() const {
  Json out = Json::object();
  out["decision"] = decision;
  out["reasons"] = reasons;
  out["errors"] = errors;
  return out;
}

core::Result<CedarResult> CedarResult::from_json(const nlohmann::ordered_json& value) {
  if (!value.is_object() || value.size() != 3) return core::fail(std::string(kMalformed));
  auto d = value.find("decision");
  auto r = value.find("reasons");
  auto e = value.find("errors");
  if (d == value.end() || r == value.end() || e == value.end() || !d->is_string())
    return core::fail(std::string(kMalformed));
  CedarResult out;
  out.decision = d->get<std::string>();
  if (!read_texts(*r, out.reasons) || !read_texts(*e, out.errors))
    return core::fail(std::string(kMalformed));
  return out;
}

core::Result<std::optional<CedarResult>> CedarResult::from_json_optional(
    const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::optional<CedarResult>();
  auto r = QS_TRY(from_json(value));
  return std::optional<CedarResult>(std::move(r));
}

CedarResult evaluate(std::string_view policy_text, const nlohmann::ordered_json& context) {
  using namespace detail;
  Arena arena;
  auto policies = parse_policies(arena, policy_text);
  if (!policies) return CedarResult::invalid_input();
  auto ctx = context_from_json(arena, context);
  if (!ctx) return CedarResult::invalid_input();

  static const EntityUid kPrincipal{"Principal", "authenticated"};
  static const EntityUid kAction{"Action", "evaluate"};
  static const EntityUid kResource{"Resource", "bound"};
  Request request;
  request.principal.type = request.action.type = request.resource.type = Type::Entity;
  request.principal.entity = &kPrincipal;
  request.action.entity = &kAction;
  request.resource.entity = &kResource;
  request.context = *ctx;

  std::vector<std::string> permits, forbids, errors;
  for (std::size_t k = 0; k < policies->size(); ++k) {
    const Policy& p = (*policies)[k];
    PolicyOutcome o = evaluate_policy(arena, p, request);
    std::string id = "policy" + std::to_string(k);
    if (o.error) {
      errors.push_back("error while evaluating policy `" + id + "`: " + o.message);
    } else if (o.satisfied) {
      (p.effect == Effect::Permit ? permits : forbids).push_back(std::move(id));
    }
  }
  CedarResult result;
  if (!forbids.empty()) {
    result.decision = "Deny";
    result.reasons = std::move(forbids);
  } else if (!permits.empty()) {
    result.decision = "Allow";
    result.reasons = std::move(permits);
  } else {
    result.decision = "Deny";
  }
  result.errors = std::move(errors);
  std::sort(result.reasons.begin(), result.reasons.end());
  std::sort(result.errors.begin(), result.errors.end());
  return result;
}

}  // namespace orvex_terminal_policy::cedar
