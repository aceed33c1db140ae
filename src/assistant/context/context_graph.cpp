/*
 * Turns a service response into a context item, stopping at the first check that fails.
 * from_response compares the revision's shape and scope with the binding and the selection, runs
 * fact_ok over all its facts, those of other assets too, and then compares the hash of its
 * canonical text with the digest sent along. After that it picks the facts of the chosen asset,
 * sorts them and copies them into a projection, which is hashed and rendered in turn. The small
 * predicates test a value's type before reading it, so a field of the wrong type gives false.
 */
#include "assistant/context/context_graph.h"

#include <algorithm>
#include <set>
#include <vector>

#include "assistant/context/context_records_detail.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"

namespace terminal::context_graph {
namespace {

using Value = core::json::Value;

// Up to this bound a double holds each integer exactly; past it neighbours merge, as
// 9007199254740993 reads back as 9007199254740992.
constexpr std::uint64_t kMaxSafe = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::size_t kCanonicalBound = 65'536;
constexpr std::string_view kBasis = "accepted_immutable_target_revision";

bool is_uuid(const Value& v) {
  return v.is_string() && core::Uuid::parse(v.get_ref<const std::string&>()).has_value();
}
bool is_id(const Value& v) { return v.is_string() && id(v.get_ref<const std::string&>()); }
bool is_digest(const Value& v) {
  return v.is_string() && context_detail::lower_hex_digest(v.get_ref<const std::string&>());
}
// Both bounds are inclusive. A negative number is refused before the unsigned read, which would
// turn -1 into 18446744073709551615.
bool integer_in(const Value& v, std::uint64_t low, std::uint64_t high) {
  if (!core::json::is_integer(v)) return false;
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) return false;
  const auto n = v.get<std::uint64_t>();
  return n >= low && n <= high;
}
bool one_of(const Value& v, std::initializer_list<std::string_view> names) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return std::find(names.begin(), names.end(), s) != names.end();
}
// Equal sizes plus every listed key present means no unknown key is left over, provided `keys` has
// no repeats. Callers run this before they subscript, because a const object cannot supply a
// member that is absent.
bool has_exactly(const Value& v, std::initializer_list<std::string_view> keys) {
  if (!v.is_object() || v.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return v.contains(k); });
}
bool text_is(const Value& v, std::string_view expected) {
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

// Each fact repeats the tenant and workspace, and both must equal the binding's, so one foreign
// fact fails the whole revision. Other ids are checked for form only. Confidence is in basis
// points: 7500 is 75 percent and 10000 the most allowed.
bool fact_ok(const Value& f, const Binding& b) {
  if (!has_exactly(f, {"schema_version", "tenant_id", "workspace_id", "fact_id", "plan_id",
                       "inventory_revision_id", "asset_id", "predicate", "value", "state", "basis",
                       "provenance", "classification", "environment", "confidence_basis_points",
                       "effective_at", "accepted_by", "supersedes_id"}))
    return false;
  const Value& p = f["provenance"];
  if (!has_exactly(p, {"source_id", "content_digest", "authority", "source_ids"})) return false;
  if (!p["source_ids"].is_array() || p["source_ids"].size() > 256) return false;
  for (const auto& s : p["source_ids"])
    if (!is_id(s)) return false;
  return integer_in(f["schema_version"], 1, 1) && text_is(f["tenant_id"], b.tenant_id) &&
         text_is(f["workspace_id"], b.workspace_id) && is_uuid(f["fact_id"]) &&
         is_id(f["plan_id"]) && is_uuid(f["inventory_revision_id"]) && is_id(f["asset_id"]) &&
         one_of(f["predicate"], {"endpoint", "inventory"}) && f["value"].is_string() &&
         f["value"].get_ref<const std::string&>().size() <= 512 &&
         one_of(f["state"], {"discovered", "intended", "observed", "as_built"}) &&
         one_of(f["basis"], {"compiled", "attested", "observed", "inferred"}) &&
         is_id(p["source_id"]) && is_digest(p["content_digest"]) &&
         one_of(p["authority"], {"compiler", "inference", "observation", "operator_attested"}) &&
         one_of(f["classification"], {"public", "internal", "restricted", "confidential"}) &&
         one_of(f["environment"], {"production", "development"}) &&
         integer_in(f["confidence_basis_points"], 0, 10'000) &&
         integer_in(f["effective_at"], 0, kMaxSafe) && is_id(f["accepted_by"]) &&
         (f["supersedes_id"].is_null() || is_uuid(f["supersedes_id"]));
}

}  // namespace

bool id(std::string_view text) { return context_detail::identifier(text); }

core::Result<ContextItem> from_response(const Binding& binding, const GraphSelection& selection,
                                        Value response) {
  // The selection is checked too, since its two ids are copied into the projection and the
  // citation as they are.
  if (!core::Uuid::parse(selection.revision_id) || !id(selection.asset_id) ||
      !has_exactly(response, {"revision", "digest"}))
    return core::fail("Graph context response invalid.");
  const Value& r = response["revision"];
  if (!has_exactly(r, {"schema_version", "tenant_id", "workspace_id", "revision_id", "generation",
                       "import_id", "plan_id", "inventory_revision_id", "accepted_by",
                       "accepted_at", "facts"}) ||
      !integer_in(r["schema_version"], 1, 1) || !text_is(r["tenant_id"], binding.tenant_id) ||
      !text_is(r["workspace_id"], binding.workspace_id) ||
      !text_is(r["revision_id"], selection.revision_id) || !is_uuid(r["import_id"]) ||
      !is_id(r["plan_id"]) || !is_uuid(r["inventory_revision_id"]) || !is_id(r["accepted_by"]) ||
      !integer_in(r["accepted_at"], 0, kMaxSafe) || !integer_in(r["generation"], 1, kMaxSafe))
    return core::fail("Graph context revision or scope mismatch.");
  const Value& facts = r["facts"];
  if (!facts.is_array() || facts.size() > 1024) return core::fail("Graph context facts invalid.");
  std::set<std::string> seen;
  // A fact_id met twice fails the response. Since ids are unique from here on, the sort below has
  // no ties and gives one order.
  for (const auto& f : facts)
    if (!fact_ok(f, binding) || !seen.insert(f["fact_id"].get<std::string>()).second)
      return core::fail("Graph context facts invalid.");
  // The hash is taken over the revision encoded again, not over the bytes received, so spacing in
  // the response does not matter, while a changed field in any fact does.
  auto revision_text = terminal_identity::canonical_limited(r, kCanonicalBound);
  if (!revision_text) return std::unexpected(revision_text.error());
  const Value& digest = response["digest"];
  if (!digest.is_string() || digest.get_ref<const std::string&>() != context::hash(*revision_text))
    return core::fail("Graph context revision digest mismatch.");

  // These pointers lead into `response`, which this function owns and leaves unchanged until it
  // returns. The facts are copied only when they go into the projection.
  std::vector<const Value*> selected;
  for (const auto& f : facts)
    if (text_is(f["asset_id"], selection.asset_id)) selected.push_back(&f);
  if (selected.empty()) return core::fail("Graph context asset unavailable in this revision.");
  // Sorting by fact_id makes the projection's text, and so its hash, independent of the order in
  // which the service listed the asset's facts.
  std::stable_sort(selected.begin(), selected.end(), [](const Value* a, const Value* b) {
    return (*a)["fact_id"].get_ref<const std::string&>() < (*b)["fact_id"].get_ref<const std::string&>();
  });
  // The set drops repeats and sorts: two facts with the same plan_id add it once. Plan and
  // inventory ids are gathered from each fact because they are not compared with the revision's
  // own.
  std::set<std::string> references;
  Value projected_facts = Value::array();
  std::vector<std::string> fact_ids;
  for (const Value* f : selected) {
    fact_ids.push_back((*f)["fact_id"].get<std::string>());
    references.insert((*f)["plan_id"].get<std::string>());
    references.insert((*f)["inventory_revision_id"].get<std::string>());
    references.insert((*f)["provenance"]["source_id"].get<std::string>());
    for (const auto& s : (*f)["provenance"]["source_ids"]) references.insert(s.get<std::string>());
    projected_facts.push_back(*f);
  }
  Value projection = Value::object();
  projection["accepted_at"] = r["accepted_at"];
  projection["accepted_by"] = r["accepted_by"];
  projection["asset_id"] = selection.asset_id;
  projection["basis"] = std::string(kBasis);
  // This value and physical_links are constants, never taken from the response, so nothing the
  // service sends can change them.
  projection["execution_authorized"] = false;
  projection["facts"] = std::move(projected_facts);
  projection["generation"] = r["generation"];
  projection["physical_links"] = "unresolved_not_present_in_target_revision";
  projection["related_provenance_references"] =
      Value(std::vector<std::string>(references.begin(), references.end()));
  projection["revision_id"] = selection.revision_id;
  auto projection_text = terminal_identity::canonical_limited(projection, kCanonicalBound);
  if (!projection_text) return std::unexpected(projection_text.error());
  auto rendering = context::visible_text(*projection_text);
  if (!rendering) return core::fail("Graph context projection exceeds memory limit.");
  // The citation carries two hashes: the digest of the whole revision, and that of the
  // projection's canonical text as it was before visible_text rendered it.
  GraphCitation citation{selection.revision_id,          selection.asset_id,
                         digest.get<std::string>(),      context::hash(*projection_text),
                         std::move(fact_ids),            std::string(kBasis)};
  return ContextItem{{std::move(citation)}, std::move(*rendering), std::nullopt};
}

}  // namespace terminal::context_graph
