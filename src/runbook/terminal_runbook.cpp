/*
 * Turns a reviewed runbook step into a terminal command request, refusing unless the evidence
 * handed in agrees with itself. The path runs from the release entry (manifest, sources, steps,
 * reviews) to the conditions snapshot, then the preparation, and last the terminal proposal built
 * from the checked literal. Derived values are recomputed from the entry and compared with what
 * the evidence claims, so a claimed digest or flag is not taken as given. Order matters: member
 * sets are tested before members are read by name, and the digests found in early stages are what
 * later stages compare against. Refusals raised here share one outward sentence, while a short tag
 * for the failing check stays in a thread-local string.
 */
#include "runbook/terminal_runbook.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/url.h"
#include "core/utf8.h"
#include "identity/terminal_proposal.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook_compensations.h"

namespace terminal_runbook {
namespace {

using core::json::equal;
using core::json::member;
using namespace terminal_runbook::json_checks;

// Written by refuse and read by last_refusal. Being per thread, a refusal on one thread does not
// overwrite the tag another thread is about to read.
thread_local std::string t_last_refusal;

// These name lists are exact sets: fields refuses a missing member as well as an extra one. Once
// it passes, the reads by [] further down find their members, so a list and the code that reads it
// must change together.
constexpr std::string_view kEntryFields[] = {"manifest", "digest",     "status",
                                             "reviews",  "can_review", "dispatch_authorized"};
constexpr std::string_view kManifestFields[] = {
    "schema_version", "kind",        "tenant_id",       "workspace_id",     "runbook_id",
    "revision",       "previous_digest", "request_id",  "imported_by",      "imported_at",
    "plan_id",        "plan_digest", "procedure_id",    "procedure_digest", "catalog_release",
    "title",          "procedure_status", "sources",    "steps"};
constexpr std::string_view kSourceFields[] = {"source_id", "revision", "metadata_digest",
                                              "status",    "url",      "refresh"};
constexpr std::string_view kRefreshFields[] = {"freshness", "content_hash", "content_revision",
                                               "observed_hash", "observed_revision"};
constexpr std::string_view kStepFields[] = {
    "step_id",         "title",          "step_digest", "source_ids",
    "dependencies",    "command_digests", "requires_procedure_approval",
    "evidence_requirement_digests", "status"};
constexpr std::string_view kReviewItemFields[] = {"review", "digest", "status"};
constexpr std::string_view kReviewFields[] = {
    "schema_version", "kind",          "tenant_id",   "workspace_id", "runbook_id",
    "revision",       "manifest_digest", "imported_by", "reviewer_id", "review_id",
    "request_id",     "delegation_id", "reviewed_at", "decision"};
constexpr std::string_view kConditionsFields[] = {"snapshot", "digest"};
constexpr std::string_view kSnapshotFields[] = {
    "schema_version", "kind",        "tenant_id",       "workspace_id",   "actor_id",
    "runbook_id",     "revision",    "manifest_digest", "plan_id",        "plan_digest",
    "source_status",  "source_state_digest", "observed_at", "observation_only", "steps",
    "dispatch_authorized"};
constexpr std::string_view kPreparationFields[] = {
    "schema_version",      "tenant_id",         "workspace_id", "actor_id",
    "source",              "source_ids",        "source_command_json", "literal",
    "source_state_digest", "conditions_digest", "observed_at",  "approval_available",
    "dispatch_authorized"};

constexpr std::size_t kMaxSources = 64;
constexpr std::size_t kMaxSteps = 512;
constexpr std::size_t kMaxReviews = 64;
constexpr std::size_t kMaxDependencies = 512;
constexpr std::size_t kMaxSourceIds = 64;
constexpr std::size_t kMaxDigests = 128;
// Counted in the units that text measures, whereas kSourceCommandBound below is compared with a
// string's size in bytes.
constexpr std::size_t kMaxRevisionUnits = 512;
constexpr std::uint64_t kMaxRevision = 128;
constexpr std::size_t kSourceCommandBound = 8'192;

// Works on decoded code points, not bytes, because the spaces from U+0085 upward take several
// bytes in UTF-8 and a bytewise test could not tell them from parts of other characters.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool digest_or_null(const Value& value) { return value.is_null() || is_digest(value); }
bool text_or_null(const Value& value, std::size_t max) {
  return value.is_null() || text(value, max);
}
// Both ends are included. Negative numbers, floating point numbers and integers above 2^53 − 1
// give no value in safe_uint and so fail for any range.
bool uint_in(const Value& value, std::uint64_t low, std::uint64_t high) {
  const auto n = safe_uint(value);
  return n && *n >= low && *n <= high;
}
bool is_one_of(const Value& value, std::initializer_list<std::string_view> texts) {
  return value.is_string() &&
         std::ranges::find(texts, std::string_view(value.get_ref<const std::string&>())) !=
             texts.end();
}
// The value must already be known to be a string. The view borrows the value's own storage, so
// sets and maps built from it are usable only while the JSON they came from lives unchanged.
std::string_view view_of(const Value& value) { return value.get_ref<const std::string&>(); }

// Every element is a string among `known`.
template <typename Set>
bool members_of(const Value& values, const Set& known) {
  // An empty array passes, so a caller that needs at least one element has to enforce the lower
  // bound itself, as checked_steps does for source_ids.
  return std::ranges::all_of(values, [&](const Value& v) {
    return v.is_string() && known.contains(std::string_view(v.get_ref<const std::string&>()));
  });
}
// Repeated digests are accepted here: a position in the list carries meaning, since a command is
// chosen by its index.
bool digests(const Value& values) {
  return array(values, 0, kMaxDigests) && std::ranges::all_of(values, is_digest);
}

// The sources of the manifest, in order; yields their identifiers.
core::Result<std::unordered_set<std::string_view>> checked_sources(const Value& sources) {
  if (!array(sources, 1, kMaxSources)) return refuse("sources");
  std::unordered_set<std::string_view> ids;
  for (const Value& source : sources) {
    if (!fields(source, kSourceFields)) return refuse("source_fields");
    const Value& id = source["source_id"];
    // The identifier test comes first because view_of needs a string. A failed insert means an
    // earlier source already used the same identifier.
    if (!is_id(id) || !ids.insert(view_of(id)).second) return refuse("source_id");
    if (!label(source["revision"])) return refuse("source_revision");
    if (!is_digest(source["metadata_digest"])) return refuse("source_metadata_digest");
    if (!is_text(source["status"], "approved")) return refuse("source_status");
    if (!source_url(source["url"])) return refuse("source_url");
    const Value& refresh = source["refresh"];
    // A source without refresh data is complete as it stands. When the data is present, its member
    // set and each of its values are checked below.
    if (refresh.is_null()) continue;
    if (!fields(refresh, kRefreshFields) ||
        !is_one_of(refresh["freshness"], {"current", "updated"}) ||
        !digest_or_null(refresh["content_hash"]) || !digest_or_null(refresh["observed_hash"]) ||
        !text_or_null(refresh["content_revision"], kMaxRevisionUnits) ||
        !text_or_null(refresh["observed_revision"], kMaxRevisionUnits))
      return refuse("source_refresh");
  }
  // The set holds views into the manifest's strings, not copies, so it must not outlive the entry
  // being checked.
  return ids;
}

// Accepts steps in list order and lets a step depend only on steps accepted before it. That rules
// out self-references and cycles without a graph search: for A, then B depending on A, both pass,
// but with B listed first B is refused because A is not yet in the set.
core::Status checked_steps(const Value& steps,
                           const std::unordered_set<std::string_view>& source_ids) {
  if (!array(steps, 1, kMaxSteps)) return refuse("steps");
  std::unordered_set<std::string_view> accepted;
  accepted.reserve(steps.size());
  for (const Value& step : steps) {
    if (!fields(step, kStepFields)) return refuse("step_fields");
    const Value& dependencies = step["dependencies"];
    const Value& ids = step["source_ids"];
    // The two minimums differ on purpose of the rule: a step may have no dependencies, but it must
    // cite at least one source.
    if (!array(dependencies, 0, kMaxDependencies) || !array(ids, 1, kMaxSourceIds))
      return refuse("step_lists");
    const Value& id = step["step_id"];
    if (!is_id(id) || accepted.contains(view_of(id))) return refuse("step_id");
    if (!label(step["title"])) return refuse("step_title");
    if (!is_digest(step["step_digest"])) return refuse("step_digest");
    // unique also proves that the elements are strings. The accepted set holds just the earlier
    // steps at this point, so a forward reference fails in the same way as an unknown identifier.
    if (!unique(dependencies) || !members_of(dependencies, accepted))
      return refuse("step_dependencies");
    if (!unique(ids) || !members_of(ids, source_ids)) return refuse("step_source_ids");
    if (!digests(step["command_digests"])) return refuse("step_command_digests");
    if (!digests(step["evidence_requirement_digests"])) return refuse("step_evidence_digests");
    if (!step["requires_procedure_approval"].is_boolean()) return refuse("step_approval");
    if (!is_one_of(step["status"], {"passed", "review"})) return refuse("step_status");
    // Comes after the dependency test so that a step cannot satisfy a dependency on itself.
    accepted.insert(view_of(id));
  }
  return {};
}

// Checks that each review belongs to this exact manifest and comes from a different person than
// the importer, and that at least one of them is an approval still in force. The lower bound
// imported_at must come from the same manifest.
core::Status checked_reviews(const Value& entry, const Value& manifest, const Scope& scope,
                             std::string_view user_id, std::uint64_t imported_at) {
  const Value& reviews = entry["reviews"];
  if (!array(reviews, 1, kMaxReviews)) return refuse("reviews");
  std::unordered_set<std::string_view> reviewers, review_ids, request_ids;
  bool current_approval = false;
  for (const Value& item : reviews) {
    if (!fields(item, kReviewItemFields)) return refuse("review_item_fields");
    const Value& review = item["review"];
    if (!fields(review, kReviewFields)) return refuse("review_fields");
    // Comparing manifest_digest with the entry's digest ties the review to the manifest's content,
    // not just to its identifiers. A review of revision 2 therefore cannot be carried over to
    // revision 3, nor to an edited revision 2.
    const bool bound = is_int(review["schema_version"], 1) &&
                       is_text(review["kind"], "terminal_runbook_review") &&
                       is_text(review["tenant_id"], scope.tenant_id) &&
                       is_text(review["workspace_id"], scope.workspace_id) &&
                       equal(review["runbook_id"], manifest["runbook_id"]) &&
                       equal(review["revision"], manifest["revision"]) &&
                       equal(review["manifest_digest"], entry["digest"]) &&
                       is_text(review["imported_by"], user_id);
    if (!bound) return refuse("review_binding");
    const Value& reviewer = review["reviewer_id"];
    // The importer cannot review their own import, and one reviewer counts once however many
    // reviews they file.
    if (!is_id(reviewer) || view_of(reviewer) == user_id ||
        !reviewers.insert(view_of(reviewer)).second)
      return refuse("review_independence");
    if (!uuid_text(review["review_id"]) || !review_ids.insert(view_of(review["review_id"])).second)
      return refuse("review_id");
    if (!uuid_text(review["request_id"]) ||
        !request_ids.insert(view_of(review["request_id"])).second)
      return refuse("review_request_id");
    if (!review["delegation_id"].is_null() && !uuid_text(review["delegation_id"]))
      return refuse("review_delegation");
    const auto reviewed_at = safe_uint(review["reviewed_at"]);
    // A review in the same instant as the import is accepted; an earlier one is refused because
    // the manifest was not yet there to be reviewed.
    if (!reviewed_at || *reviewed_at < imported_at) return refuse("review_time");
    if (!is_one_of(review["decision"], {"approve", "reject"})) return refuse("review_decision");
    // The digest is recomputed over the review alone. The item's status lies outside it, so a
    // status can change without changing the review's digest; source_state_digest is what covers
    // the status.
    const auto digest = QS_TRY(hash_value(review, kReviewBound));
    if (!is_text(item["digest"], digest)) return refuse("review_digest");
    if (!is_one_of(item["status"], {"current", "unavailable_authority"}))
      return refuse("review_status");
    // A rejection marked current refuses the whole entry, even beside valid approvals. A review
    // marked unavailable_authority may hold either decision and has no weight: one such approval
    // on its own still ends in the refusal after the loop.
    if (is_text(item["status"], "current")) {
      if (!is_text(review["decision"], "approve")) return refuse("review_current_rejects");
      current_approval = true;
    }
  }
  if (!current_approval) return refuse("review_no_current_approval");
  return {};
}

// What a checked step passes on to the steps that depend on it: effective means its conditions are
// met and a completion is recorded, blocked means that it or something it depends on is blocked.
struct StepVerdict {
  bool effective = false;
  bool blocked = false;
};

Value condition(std::string_view kind, std::string_view status) {
  Value out = Value::object();
  out["kind"] = kind;
  out["status"] = status;
  return out;
}

// Fixed content expected in each snapshot step. A snapshot claiming a linked proposal, approval or
// outcome, or an authorized dispatch, differs from it and fails the comparison in
// checked_conditions.
Value terminal_not_linked() {
  Value out = Value::object();
  out["proposal"] = "not_linked";
  out["approval"] = "not_linked";
  out["outcome"] = "not_linked";
  out["dispatch_authorized"] = false;
  return out;
}

// The one step of the conditions snapshot named `step_id`, or null.
const Value* snapshot_step(const Value& conditions, std::string_view step_id) {
  // member reads an absent member as null, so a snapshot without a steps array ends in a null
  // result. A pointer that is returned refers into conditions and is valid only as long as that
  // value.
  const Value& steps = member(member(conditions, "snapshot"), "steps");
  if (!steps.is_array()) return nullptr;
  for (const Value& step : steps)
    if (is_text(member(step, "step_id"), step_id)) return &step;
  return nullptr;
}

}  // namespace

// The view points into the thread's string and is stale after the next refusal on that thread.
// Success does not clear the tag, so it means something only right after a failure.
std::string_view last_refusal() { return t_last_refusal; }

// The tag goes to the thread-local string and the caller receives only the common sentence, so the
// returned error does not tell which check failed.
std::unexpected<std::string> refuse(std::string_view why) {
  t_last_refusal = why;
  return core::fail(std::string(kRefusal));
}

// ---- Small checks ---------------------------------------------------------------------------

bool uuid(std::string_view text) { return terminal_runbook_authorization::uuid(text); }

// The limit is in UTF-16 units, not bytes, and is inclusive. A string for which no unit count can
// be given is refused; an empty one passes, which is why label tests for emptiness separately.
bool text(const Value& value, std::size_t max) {
  if (!value.is_string()) return false;
  const auto units = utf16_units(value.get_ref<const std::string&>());
  return units && *units <= max;
}

bool label(const Value& value) {
  if (!text(value, kMaxLabelUnits)) return false;
  const auto& s = value.get_ref<const std::string&>();
  // The cast matters where char is signed. The letter é is the bytes C3 A9, and C3 as a signed
  // char is −61, which is below 0x20 and would make an ordinary title look like it held a control
  // character.
  return !s.empty() && std::ranges::none_of(s, [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

// The kind is tested as well as the size because null also has size 0 and would otherwise pass as
// an empty list when min is 0.
bool array(const Value& value, std::size_t min, std::size_t max) {
  return value.is_array() && value.size() >= min && value.size() <= max;
}

bool fields(const Value& value, std::span<const std::string_view> names) {
  return has_exactly(value, names);
}
bool fields(const Value& value, std::initializer_list<std::string_view> names) {
  // The span refers to the initializer list's temporary array, which lives until the call ends;
  // has_exactly does not keep it.
  return has_exactly(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// Also serves as the test that the value is an array of strings, which callers rely on before
// treating elements as text. An empty array is unique.
bool unique(const Value& values) {
  if (!values.is_array()) return false;
  std::unordered_set<std::string_view> seen;
  seen.reserve(values.size());
  for (const Value& v : values)
    if (!v.is_string() || !seen.insert(view_of(v)).second) return false;
  return true;
}

bool source_url(const Value& value) {
  if (!text(value, kMaxUrlUnits)) return false;
  const auto url = core::url::Url::parse(view_of(value));
  // Plain http is accepted beside https. A URL carrying a user name or password is refused
  // whatever its scheme.
  return url && (url->scheme() == "https" || url->scheme() == "http") && !url->has_credentials();
}

bool blank_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = core::utf8::next_code_point(text, i);
    // Text that cannot be decoded counts as unacceptable, the same as a control character.
    // next_code_point moves i forward, so the loop has no increment of its own. An empty text
    // returns false.
    if (!cp) return true;
    if (*cp < 0x20 || *cp == 0x7F || white_space(*cp)) return true;
  }
  return false;
}

// ---- The reviewed release -------------------------------------------------------------------

core::Result<const Value*> checked_entry(const Value& entry, const Scope& scope,
                                         std::string_view user_id) {
  // The sets of entry and manifest members are settled before anything inside them is read. From
  // here down the checks go from identity to values to digest, and only then into the sources,
  // steps and reviews.
  if (!fields(entry, kEntryFields)) return refuse("entry_fields");
  const Value& manifest = entry["manifest"];
  if (!fields(manifest, kManifestFields)) return refuse("manifest_fields");
  if (!is_int(manifest["schema_version"], 1) ||
      !is_text(manifest["kind"], "terminal_runbook_version") ||
      !is_text(manifest["tenant_id"], scope.tenant_id) ||
      !is_text(manifest["workspace_id"], scope.workspace_id))
    return refuse("manifest_scope");
  // The importer must be the very user the check runs for, so an entry imported by a colleague is
  // refused even within the same workspace.
  if (!is_text(manifest["imported_by"], user_id) || !id(user_id))
    return refuse("manifest_importer");
  if (!uuid_text(manifest["runbook_id"]) || !uint_in(manifest["revision"], 1, kMaxRevision) ||
      !uuid_text(manifest["request_id"]))
    return refuse("manifest_identity");
  // The revision chain: revision 1 has no predecessor and must hold null, while revisions 2 to 128
  // must name the digest of the one before. Only the form of that digest is tested here, since the
  // earlier revision is not at hand.
  const bool first = is_int(manifest["revision"], 1);
  if (first ? !manifest["previous_digest"].is_null() : !is_digest(manifest["previous_digest"]))
    return refuse("manifest_previous_digest");
  const auto imported_at = safe_uint(manifest["imported_at"]);
  if (!imported_at || !is_id(manifest["plan_id"]) || !is_id(manifest["procedure_id"]) ||
      !is_digest(manifest["plan_digest"]) || !is_digest(manifest["procedure_digest"]) ||
      !label(manifest["title"]) || !label(manifest["catalog_release"]) ||
      !is_text(manifest["procedure_status"], "authoritative"))
    return refuse("manifest_values");
  // An entry that still lets this user review it, or that claims to authorize dispatch by itself,
  // is refused; both flags must be the boolean false, not merely absent or null.
  if (!is_text(entry["status"], "reviewed") || !is_false(entry["can_review"]) ||
      !is_false(entry["dispatch_authorized"]))
    return refuse("entry_values");
  // Covers sources and steps, which are part of the manifest, but not the reviews beside it. Those
  // are tied in by their own digests and by naming this one.
  const auto digest = QS_TRY(hash_value(manifest, kManifestBound));
  if (!is_text(entry["digest"], digest)) return refuse("manifest_digest");
  const auto source_ids = QS_TRY(checked_sources(manifest["sources"]));
  QS_TRY(checked_steps(manifest["steps"], source_ids));
  QS_TRY(checked_reviews(entry, manifest, scope, user_id, *imported_at));
  // Points into the caller's entry, so the entry must stay alive and unchanged while the steps are
  // used.
  return &manifest["steps"];
}

core::Result<Value> metadata(const Value& record, const Value& manifest, const Value& step_id,
                             std::string_view name) {
  // A missing record is not an error: it comes back as null, and the caller reads that as not
  // approved, without evidence or not completed.
  if (record.is_null()) return Value();
  const bool evidence = name == "evidence";
  static constexpr std::string_view kPlain[] = {"record_id", "actor_id", "recorded_at",
                                                "metadata_digest"};
  static constexpr std::string_view kEvidence[] = {"record_id", "actor_id", "recorded_at",
                                                   "metadata_digest", "status"};
  // Only evidence carries a status, so an approval or completion with one has an extra member and
  // is refused.
  if (!(evidence ? fields(record, kEvidence) : fields(record, kPlain)))
    return refuse("metadata_fields");
  if (!is_id(record["record_id"]) || !is_id(record["actor_id"])) return refuse("metadata_ids");
  if (!safe_uint(record["recorded_at"])) return refuse("metadata_time");
  if (evidence && !is_one_of(record["status"], {"deviation", "complete", "pending", "blocked"}))
    return refuse("metadata_status");
  // The record's digest cannot cover itself, so it is removed before hashing. The same reduced
  // copy is what the caller gets back.
  Value copy = record;
  copy.erase("metadata_digest");
  Value input = Value::object();
  // The hashed kind depends on the name, for example runbook_procedure_approval_metadata. Together
  // with the plan and step below, this stops a record from passing as another kind or for another
  // step, because its digest would no longer match.
  input["kind"] = "runbook_procedure_" + std::string(name) + "_metadata";
  input["tenant_id"] = member(manifest, "tenant_id");
  input["workspace_id"] = member(manifest, "workspace_id");
  input["plan_id"] = member(manifest, "plan_id");
  input["plan_digest"] = member(manifest, "plan_digest");
  input["step_id"] = step_id;
  input["record"] = copy;
  const auto digest = QS_TRY(hash_value(input, kMetadataBound));
  if (!is_text(record["metadata_digest"], digest)) return refuse("metadata_digest");
  return copy;
}

// Identifies the review state apart from the manifest. If a review goes from current to
// unavailable_authority, the manifest digest stays the same but this one changes, and conditions
// or preparations made before the change stop matching.
core::Result<std::string> source_state_digest(const Value& entry) {
  Value state = Value::object();
  state["status"] = member(entry, "status");
  state["reviews"] = member(entry, "reviews");
  return hash_value(state, kSourceStateBound);
}

core::Result<std::string> checked_conditions(const Value& conditions, const Value& entry,
                                             std::string_view actor_id, std::uint64_t now) {
  if (!fields(conditions, kConditionsFields)) return refuse("conditions_fields");
  const Value& snapshot = conditions["snapshot"];
  const auto observed_at = safe_uint(member(snapshot, "observed_at"));
  // The test against now comes before the subtraction because both are unsigned and a later
  // observation would wrap around. An observation exactly kObservationWindow old is still
  // accepted.
  if (!observed_at || *observed_at > kMaxObservedAt || *observed_at > now ||
      now - *observed_at > kObservationWindow)
    return refuse("conditions_observed_at");
  const std::string state_digest = QS_TRY(source_state_digest(entry));
  const Value& manifest = member(entry, "manifest");
  const Value& manifest_steps = member(manifest, "steps");
  const Value& steps = member(snapshot, "steps");
  // Steps are paired with the manifest's by position, so the counts must be equal before the loop
  // indexes both arrays. The manifest is tested here too, as dependency_checks hands this function
  // out on its own.
  if (!array(steps, 1, kMaxSteps) || !array(manifest_steps, 1, kMaxSteps) ||
      steps.size() != manifest_steps.size())
    return refuse("conditions_step_count");

  // Keyed by views into the manifest's step identifiers. It fills in step order, so a dependency
  // on a step that comes later is not found and is refused.
  std::unordered_map<std::string_view, StepVerdict> verdicts;
  verdicts.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Value& s = steps[i];
    const Value& m = manifest_steps[i];
    const Value& step_id = member(m, "step_id");
    const Value approval = QS_TRY(metadata(member(s, "approval"), manifest, step_id, "approval"));
    const Value evidence = QS_TRY(metadata(member(s, "evidence"), manifest, step_id, "evidence"));
    const Value completion =
        QS_TRY(metadata(member(s, "completion"), manifest, step_id, "completion"));

    const Value& dependencies = member(m, "dependencies");
    const bool evidence_blocked = is_text(member(evidence, "status"), "blocked");
    bool blocked = evidence_blocked;
    bool dependencies_complete = true;
    Value dependency_list = Value::array();
    if (!step_id.is_string() || !dependencies.is_array()) return refuse("conditions_manifest");
    for (const Value& dependency : dependencies) {
      if (!dependency.is_string()) return refuse("conditions_manifest");
      const auto found = verdicts.find(view_of(dependency));
      if (found == verdicts.end()) return refuse("conditions_dependency");
      // Being blocked travels down the chain. If the evidence of A is blocked, B depends on A and
      // C on B, then B inherits it from A and C from B, although neither has blocked evidence of
      // its own.
      blocked = blocked || found->second.blocked;
      dependencies_complete = dependencies_complete && found->second.effective;
      Value item = Value::object();
      item["step_id"] = dependency;
      item["effective_procedure_completion"] = found->second.effective;
      item["terminal_outcome"] = "not_linked";
      dependency_list.push_back(std::move(item));
    }

    Value list = Value::array();
    bool all_met = true;
    // Only conditions that apply are listed, and their order is part of the comparison:
    // dependency, approval, evidence. Reordering the calls below would make matching snapshots
    // fail.
    const auto add = [&](std::string_view kind, std::string_view status) {
      all_met = all_met && status == "met";
      list.push_back(condition(kind, status));
    };
    // Blocked wins over unmet. The flag already includes this step's own evidence, so a step with
    // blocked evidence shows its dependency condition as blocked even when its dependencies are
    // all complete.
    if (!dependencies.empty())
      add("dependency", blocked ? "blocked" : (dependencies_complete ? "met" : "unmet"));
    if (is_true(member(m, "requires_procedure_approval")))
      add("approval", approval.is_null() ? "unmet" : "met");
    // Only complete evidence meets the requirement; missing evidence and the statuses pending and
    // deviation count as unmet. A step that requires no evidence gets no such condition.
    if (!member(m, "evidence_requirement_digests").empty())
      add("evidence", evidence_blocked ? "blocked"
                      : is_text(member(evidence, "status"), "complete") ? "met"
                                                                        : "unmet");
    // The blocked flag is tested apart from all_met because a step without evidence requirements
    // or dependencies lists neither condition, so blocked evidence on it would leave all_met true.
    // A step in status review never meets its conditions.
    const bool met = is_text(member(m, "status"), "passed") && !blocked && all_met;
    const bool effective = met && !completion.is_null();

    Value rebuilt = Value::object();
    rebuilt["step_id"] = step_id;
    rebuilt["step_digest"] = member(m, "step_digest");
    // Approval, evidence and completion are copied from the snapshot itself, since metadata has
    // already checked their digests. The members that can be derived are computed, so the
    // comparison below tests those claims and also refuses extra members.
    rebuilt["approval"] = member(s, "approval");
    rebuilt["evidence"] = member(s, "evidence");
    rebuilt["completion"] = member(s, "completion");
    rebuilt["conditions"] = std::move(list);
    rebuilt["procedure_conditions_met"] = met;
    rebuilt["effective_procedure_completion"] = effective;
    rebuilt["dependencies"] = std::move(dependency_list);
    rebuilt["terminal"] = terminal_not_linked();
    if (!equal(s, rebuilt)) return refuse("conditions_step");
    // Recorded only after the step has matched its rebuild, so later steps build on verdicts
    // computed here, not on flags the snapshot claims.
    verdicts[view_of(step_id)] = {.effective = effective, .blocked = blocked};
  }

  // The steps already equal their rebuilds one by one; the rest of the snapshot is compared
  // member by member, which is the same as comparing the whole rebuilt snapshot.
  const bool same =
      fields(snapshot, kSnapshotFields) && is_int(snapshot["schema_version"], 1) &&
      equal(snapshot["kind"], Value("terminal_runbook_conditions")) &&
      equal(snapshot["tenant_id"], member(manifest, "tenant_id")) &&
      equal(snapshot["workspace_id"], member(manifest, "workspace_id")) &&
      is_text(snapshot["actor_id"], actor_id) &&
      equal(snapshot["runbook_id"], member(manifest, "runbook_id")) &&
      equal(snapshot["revision"], member(manifest, "revision")) &&
      equal(snapshot["manifest_digest"], member(entry, "digest")) &&
      equal(snapshot["plan_id"], member(manifest, "plan_id")) &&
      equal(snapshot["plan_digest"], member(manifest, "plan_digest")) &&
      equal(snapshot["source_status"], member(entry, "status")) &&
      is_text(snapshot["source_state_digest"], state_digest) &&
      equal(snapshot["observation_only"], Value(true)) &&
      equal(snapshot["dispatch_authorized"], Value(false));
  if (!same) return refuse("conditions_snapshot");
  // Taken over the whole snapshot, including observed_at, which has no counterpart in the entry to
  // be compared with.
  const auto digest = QS_TRY(hash_value(snapshot, kSnapshotBound));
  if (!is_text(conditions["digest"], digest)) return refuse("conditions_digest");
  return state_digest;
}

// Hands out the same entry and conditions checks that the request path uses. The actor is passed
// in the place of the importing user, so the actor must be the one who imported the runbook.
dependencies::Checks dependency_checks() {
  return {.entry = [](const Value& entry, const Scope& scope,
                      std::string_view actor_id) -> core::Result<const Value*> {
            return checked_entry(entry, scope, actor_id);
          },
          .conditions = &checked_conditions};
}

// ---- The command request --------------------------------------------------------------------

core::Result<std::string> preparation_digest(const dependencies::DependencyReview& review,
                                             const Value& source,
                                             std::string_view source_state_digest,
                                             const Value& conditions, std::uint64_t now) {
  // The review is usable only for the same source, the same review state and the same steps as the
  // request now being checked. Each is compared because the returned digest then stands in for the
  // conditions digest of the preparation.
  if (!review.prerequisites_met) return refuse("dependency_prerequisites");
  if (!equal(review.source, source) || review.source_state_digest != source_state_digest)
    return refuse("dependency_source");
  if (!review.steps || !equal(*review.steps, member(member(conditions, "snapshot"), "steps")))
    return refuse("dependency_steps");
  // The first test keeps the unsigned subtraction from wrapping when the review claims to be from
  // the future.
  if (now < review.observed_at || now - review.observed_at > kObservationWindow)
    return refuse("dependency_observed_at");
  return review.digest;
}

core::Result<Value> checked_request_with_dependencies(
    const RequestEvidence& e, const dependencies::DependencyReview* dependency) {
  // Evidence that was not supplied is read as null, so it is refused by the ordinary member checks
  // instead of a null pointer being followed.
  static const Value kNull;
  const Value& entry = e.entry ? *e.entry : kNull;
  const Value& preparation = e.preparation ? *e.preparation : kNull;
  const Value& conditions = e.conditions ? *e.conditions : kNull;
  const Value& target = e.target ? *e.target : kNull;
  const Value& policies = e.policies ? *e.policies : kNull;
  const Source& source = e.selection.source;

  QS_TRY(e.selection.check());
  QS_TRY(e.scope.path());
  if (!uuid(e.device_id) || !uuid(e.session_id) || e.now > kMaxSafeInteger)
    return refuse("caller_values");
  const Value& steps = *QS_TRY(checked_entry(entry, e.scope, e.actor_id));
  const Value* step = nullptr;
  for (const Value& candidate : steps)
    if (is_text(candidate["step_id"], source.step_id)) {
      step = &candidate;
      break;
    }
  if (!step) return refuse("step_missing");
  // Refuses a step still in status review before any rebuilding. Such a step could not have met
  // its conditions later either.
  if (!is_text((*step)["status"], "passed")) return refuse("step_status");

  const Value& manifest = entry["manifest"];
  const Value source_json = source.to_json();
  {
    const Value& command_digests = (*step)["command_digests"];
    // Rebuilds the chosen source from the checked entry, so a selection naming another plan, step
    // digest or command differs and is refused.
    Value rebuilt = Value::object();
    rebuilt["runbook_id"] = manifest["runbook_id"];
    rebuilt["runbook_revision"] = manifest["revision"];
    rebuilt["manifest_digest"] = entry["digest"];
    rebuilt["plan_id"] = manifest["plan_id"];
    rebuilt["plan_digest"] = manifest["plan_digest"];
    rebuilt["step_id"] = (*step)["step_id"];
    rebuilt["step_digest"] = (*step)["step_digest"];
    rebuilt["command_index"] = static_cast<std::uint64_t>(source.command_index);
    // A step with two commands has indexes 0 and 1; index 2 puts null in the rebuilt source
    // instead of reading past the end of the array.
    rebuilt["source_command_digest"] = source.command_index < command_digests.size()
                                           ? command_digests[source.command_index]
                                           : Value();
    if (!equal(rebuilt, source_json)) return refuse("source_rebuild");
  }

  const std::string state_digest =
      QS_TRY(checked_conditions(conditions, entry, e.actor_id, e.now));
  const Value* conditions_step = snapshot_step(conditions, source.step_id);
  // The flag can be relied on here because checked_conditions has just recomputed it for each step
  // and refused any difference.
  if (!conditions_step || !is_true(member(*conditions_step, "procedure_conditions_met")))
    return refuse("conditions_unmet");

  std::string conditions_digest;
  // The conditions digest has two origins. A step without dependencies gets it from the record
  // built here around its own snapshot step; a step with dependencies takes it from the dependency
  // review, which is then required. Either way the preparation must name the same digest.
  if ((*step)["dependencies"].empty()) {
    Value record = Value::object();
    record["kind"] = "runbook_command_procedure_conditions";
    record["tenant_id"] = e.scope.tenant_id;
    record["workspace_id"] = e.scope.workspace_id;
    record["actor_id"] = e.actor_id;
    record["runbook_id"] = manifest["runbook_id"];
    record["revision"] = manifest["revision"];
    record["manifest_digest"] = entry["digest"];
    record["plan_id"] = manifest["plan_id"];
    record["plan_digest"] = manifest["plan_digest"];
    record["source_state_digest"] = state_digest;
    record["step"] = *conditions_step;
    conditions_digest = QS_TRY(hash_value(record, kProcedureConditionsBound));
  } else {
    if (!dependency) return refuse("dependency_review_missing");
    conditions_digest =
        QS_TRY(preparation_digest(*dependency, source_json, state_digest, conditions, e.now));
  }

  if (!fields(preparation, kPreparationFields)) return refuse("preparation_fields");
  const auto observed_at = safe_uint(preparation["observed_at"]);
  if (!observed_at) return refuse("preparation_observed_at");
  if (!is_int(preparation["schema_version"], 1) ||
      !is_text(preparation["tenant_id"], e.scope.tenant_id) ||
      !is_text(preparation["workspace_id"], e.scope.workspace_id) ||
      !is_text(preparation["actor_id"], e.actor_id))
    return refuse("preparation_binding");
  if (!equal(preparation["source"], source_json)) return refuse("preparation_source");
  if (!equal(preparation["source_ids"], (*step)["source_ids"]))
    return refuse("preparation_source_ids");
  if (!is_text(preparation["source_state_digest"], state_digest))
    return refuse("preparation_source_state");
  // The preparation has its own observation time, separate from the snapshot's, and the same
  // window applies to it. A preparation made under other conditions fails on the digest even when
  // it is recent.
  if (!is_text(preparation["conditions_digest"], conditions_digest) || *observed_at > e.now ||
      e.now - *observed_at > kObservationWindow)
    return refuse("preparation_conditions");
  if (!is_false(preparation["approval_available"]) ||
      !is_false(preparation["dispatch_authorized"]))
    return refuse("preparation_flags");

  // The size in bytes is limited before the text is handed on to source_literal.
  const Value& source_text = preparation["source_command_json"];
  if (!source_text.is_string() || view_of(source_text).size() > kSourceCommandBound)
    return refuse("preparation_source_text");
  const std::string literal = QS_TRY(
      source_literal(view_of(source_text), source.source_command_digest, (*step)["source_ids"]));
  // The literal that goes into the proposal is the one derived from the source command. The
  // preparation's copy has to equal it but is not what gets used.
  if (!is_text(preparation["literal"], literal)) return refuse("preparation_literal");
  if (!is_text(member(member(target, "binding"), "owner_id"), e.actor_id))
    return refuse("target_owner");

  // The proposal always starts a new chain, at revision 1 with no previous digest. The selection
  // supplies only its identifier, time limit and output limit, not the command text.
  terminal_proposal::Selection proposal{.proposal_id = e.selection.proposal_id,
                                        .revision = 1,
                                        .previous_digest = std::nullopt,
                                        .literal = literal,
                                        .timeout_seconds = e.selection.timeout_seconds,
                                        .output_limit_bytes = e.selection.output_limit_bytes};
  Value diagnostic =
      QS_TRY(terminal_proposal::request(e.scope, e.device_id, e.session_id, std::move(proposal),
                                        target, policies, e.executable_digest, e.now));

  Value request = Value::object();
  request["schema_version"] = 1;
  request["kind"] = "terminal_runbook_command_request";
  request["tenant_id"] = e.scope.tenant_id;
  request["workspace_id"] = e.scope.workspace_id;
  request["source"] = source_json;
  request["source_state_digest"] = state_digest;
  request["conditions_digest"] = conditions_digest;
  // This is the preparation's observation time, not the one in the conditions snapshot; the two
  // may differ within the window.
  request["conditions_observed_at"] = *observed_at;
  request["diagnostic"] = std::move(diagnostic);
  return request;
}

// Without a compensation this is the plain dependency check. With one, the preparation is first
// reduced to its base form, that form goes through the unchanged checks, and the compensation is
// bound to the request only after they pass.
core::Result<Value> checked_request_with_evidence(
    const RequestEvidence& evidence, const dependencies::DependencyReview* dependency,
    const compensations::CompensationReview* compensation) {
  if (!compensation) return checked_request_with_dependencies(evidence, dependency);
  static const Value kNull;
  const Value source_json = evidence.selection.source.to_json();
  const Value base = QS_TRY(compensation->base_preparation(
      evidence.preparation ? *evidence.preparation : kNull, source_json, evidence.now));
  // A shallow copy whose preparation pointer is redirected to the local base, leaving the caller's
  // evidence as it was. base must stay in scope until the check returns.
  RequestEvidence reduced = evidence;
  reduced.preparation = &base;
  Value request = QS_TRY(checked_request_with_dependencies(reduced, dependency));
  QS_TRY(compensation->bind_request(request, evidence.now));
  return request;
}

terminal_runbook_authorization::RequestRebuilder request_rebuilder(
    const dependencies::DependencyReview* dependency,
    const compensations::CompensationReview* compensation) {
  // The two reviews are captured as raw pointers, so they must outlive the returned function,
  // which may be called much later. Either may be null: a null dependency is refused only for a
  // step that has dependencies, and a null compensation means an ordinary request.
  return [dependency, compensation](const terminal_runbook_authorization::Evidence& evidence,
                                    std::string_view session_id,
                                    const Selection& selection) -> core::Result<Value> {
    // The JSON evidence is passed on by pointer and must live through the call. The requester
    // becomes the actor, so the request is rebuilt for the person who asked for it.
    RequestEvidence request{.scope = evidence.scope,
                            .actor_id = evidence.requester_id,
                            .device_id = evidence.device_id,
                            .session_id = std::string(session_id),
                            .selection = selection,
                            .entry = evidence.revision_entry,
                            .preparation = evidence.preparation,
                            .conditions = evidence.conditions,
                            .target = evidence.target,
                            .policies = evidence.policies,
                            .executable_digest = evidence.executable_digest,
                            .now = evidence.now};
    return checked_request_with_evidence(request, dependency, compensation);
  };
}

}  // namespace terminal_runbook
