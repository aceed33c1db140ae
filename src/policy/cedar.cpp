// The authorizer and the result record (see cedar.h).
#include "policy/cedar.h"

#include <algorithm>

#include "core/record.h"
#include "policy/cedar_internal.h"

namespace orvex_terminal_policy::cedar {

CedarResult CedarResult::invalid_input() {
  return CedarResult{"Deny", {}, {std::string(kInvalidInput)}};
}

core::json::Value CedarResult::to_json() const {
  core::json::Value out = core::json::Value::object();
  out["decision"] = decision;
  out["reasons"] = reasons;
  out["errors"] = errors;
  return out;
}

core::Result<CedarResult> CedarResult::read(const core::json::Value& value) {
  namespace record = core::record;
  record::Reader r(value, "struct CedarResult", {"decision", "reasons", "errors"},
                   record::Shape{.forms = record::Forms::object_only});
  CedarResult out;
  out.decision = r.string("decision");
  out.reasons = r.required("reasons", record::list_of(record::as_string));
  out.errors = r.required("errors", record::list_of(record::as_string));
  return r.finish(std::move(out));
}

core::Result<std::optional<CedarResult>> CedarResult::read_optional(
    const core::json::Value& value) {
  if (value.is_null()) return std::optional<CedarResult>();
  auto r = QS_TRY(read(value));
  return std::optional<CedarResult>(std::move(r));
}

core::Result<CedarResult> CedarResult::parse(std::string_view text) {
  auto value = QS_TRY(core::json::parse(text));
  return read(value);
}

CedarResult evaluate(std::string_view policy_text, const core::json::Value& context) {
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
