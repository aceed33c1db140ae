/*
 * Turns a selection of reviewed command proposals into a batch request ready for signing. A
 * Selection is read from JSON by shape, and prepared then runs its check, matches each proposal by
 * position with its review entry and its current session target, and collects the results in one
 * plan. The plan is validated, wrapped in a request with a new id and returned as JSON, which
 * signing_payload turns into the text to sign. No state is kept between calls: the scope, the
 * accepted source and the time all come in as arguments. The first mismatch ends the work, so no
 * partial plan gets out.
 */
#include "batch/terminal_batch.h"

#include <array>
#include <set>

#include "batch/terminal_batch_controller.h"
#include "commands/terminal_command_broker.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "policy/batch.h"
#include "policy/canonical.h"
#include "policy/model.h"

namespace terminal_batch {

namespace {

namespace canonical = orvex_terminal_policy::canonical;
namespace batch = orvex_terminal_policy::batch;
namespace model = orvex_terminal_policy::model;
using core::record::Reader;

constexpr std::array<std::string_view, 3> kReferenceMembers = {"proposal_id", "revision",
                                                               "review_digest"};
constexpr std::array<std::string_view, 7> kSelectionMembers = {
    "schema_version", "batch_id", "proposals", "small_batch_size", "concurrency",
    "stage_timeout_seconds", "exclusions"};

constexpr std::string_view kChanged =
    "The exact current source, session binding, timeout or policy changed.";

// A member of another type gives false, so the chains of comparisons below need no type tests of
// their own.
bool string_is(const Value& object, std::string_view key, std::string_view expected) {
  const auto& v = core::json::member(object, key);
  return v.is_string() && v.get_ref<const std::string&>() == expected;
}

}  // namespace

bool id(std::string_view text) { return batch::id(text); }
bool uuid(std::string_view text) { return batch::uuid(text); }

core::Result<Reference> Reference::read(const Value& value) {
  Reader r(value, "struct Reference", std::span<const std::string_view>(kReferenceMembers));
  Reference ref{.proposal_id = r.string("proposal_id"),
                .revision = r.u64("revision"),
                .review_digest = r.string("review_digest")};
  return r.finish(std::move(ref));
}

Value Reference::to_json() const {
  return Value{{"proposal_id", proposal_id}, {"revision", revision},
               {"review_digest", review_digest}};
}

// Reads the shape only; counts, ranges and duplicates are left to check, which prepared runs
// before it uses the selection.
core::Result<Selection> Selection::read(const Value& value) {
  Reader r(value, "struct Selection", std::span<const std::string_view>(kSelectionMembers));
  Selection s{.schema_version = r.u32("schema_version"),
              .batch_id = r.string("batch_id"),
              .proposals = r.required("proposals", core::record::list_of(Reference::read)),
              .small_batch_size = r.u64("small_batch_size"),
              .concurrency = r.required("concurrency", core::record::as_u8),
              .stage_timeout_seconds = r.u64("stage_timeout_seconds"),
              .exclusions =
                  r.required("exclusions", core::record::list_of(core::record::as_string))};
  return r.finish(std::move(s));
}

Value Selection::to_json() const {
  Value refs = Value::array();
  for (const auto& p : proposals) refs.push_back(p.to_json());
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["batch_id"] = batch_id;
  out["proposals"] = std::move(refs);
  out["small_batch_size"] = small_batch_size;
  out["concurrency"] = concurrency;
  out["stage_timeout_seconds"] = stage_timeout_seconds;
  out["exclusions"] = exclusions;
  return out;
}

// Broken rules share one sentence, so the caller is not told which one failed; a selection that
// cannot be encoded gets a different one.
core::Status Selection::check() const {
  const auto refuse = [] { return core::fail(std::string(kSelectionSentence)); };
  const auto n = proposals.size();
  if (schema_version != 1 || !uuid(batch_id) || n < 3 || n > 64) return refuse();
  // Leaves room for all three stages that prepared assigns: one target in stage 0,
  // small_batch_size in stage 1 and at least one in stage 2. With a size of 2, three proposals are
  // refused because 3 < 4, while four pass as 1 + 2 + 1.
  if ((small_batch_size != 1 && small_batch_size != 2) || n < small_batch_size + 2) return refuse();
  if ((concurrency != 1 && concurrency != 2) || stage_timeout_seconds < 1 ||
      stage_timeout_seconds > 120 || exclusions.size() > 64) {
    return refuse();
  }
  std::set<std::string_view> seen;
  for (const auto& p : proposals) {
    if (!uuid(p.proposal_id) || p.revision < 1 || p.revision > 128 ||
        !canonical::is_digest(p.review_digest)) {
      return refuse();
    }
  }
  // insert reports false for a value already in the set, which makes a repeated proposal id a
  // refusal. The sets hold views into this selection's strings and copy nothing.
  for (const auto& p : proposals)
    if (!seen.insert(p.proposal_id).second) return refuse();
  std::set<std::string_view> excluded;
  for (const auto& e : exclusions)
    if (!id(e)) return refuse();
  for (const auto& e : exclusions)
    if (!excluded.insert(e).second) return refuse();
  // The size limit is measured on the canonical text, and a text of exactly kMaxSelectionBytes
  // passes.
  const auto text = canonical::canonical(to_json());
  if (!text) return core::fail("Invalid batch selection.");
  if (text->size() > kMaxSelectionBytes) return refuse();
  return {};
}

// Digests a description of the one output that counts as success: stdout equal to the literal, an
// empty stderr and nothing cut off. For the literal "ok" the gate holds stdout_bytes 2 and
// stderr_bytes 0, so output with an added newline has another digest. Sizes are in bytes, not
// characters. A changed member here changes the expected digest of each target.
core::Result<std::string> success_gate_digest(std::string_view literal) {
  const Value gate{{"stdout_digest", core::sha256_hex(literal)},
                   {"stderr_digest", core::sha256_hex("")},
                   {"stdout_bytes", literal.size()},
                   {"stderr_bytes", 0},
                   {"incomplete", false}};
  auto digest = canonical::digest(gate);
  if (!digest) return core::fail("Invalid diagnostic success gate.");
  return std::move(*digest);
}

// entries[i] and session_targets[i] must belong to selection.proposals[i]; the three lists are
// joined by position, and a list in another order fails the checks in the loop. The request that
// comes back is not signed yet.
core::Result<Value> prepared(const terminal_identity::Scope& scope, std::string_view actor,
                             std::string_view device_id, const Selection& selection,
                             const std::vector<terminal_command_review::Entry>& entries,
                             const std::vector<Value>& session_targets, const Value& accepted,
                             std::string_view executable_digest, std::uint64_t now) {
  // Runs first because later steps rely on it: it guarantees at least three proposals, and with
  // the equal sizes tested below that makes entries.front() valid.
  QS_TRY(selection.check());
  (void)QS_TRY(scope.path());
  const auto n = selection.proposals.size();
  if (!id(actor) || !uuid(device_id) || now >= batch::kTimeLimit || entries.size() != n ||
      session_targets.size() != n) {
    return core::fail("Batch identity or complete source set unavailable.");
  }
  const auto& revision = core::json::member(accepted, "revision");
  const auto& revision_id = core::json::member(revision, "revision_id");
  // The revision id is tested to be a string before its text is taken, so the order of these
  // conditions has to stay.
  if (!revision.is_object() || !string_is(revision, "tenant_id", scope.tenant_id) ||
      !string_is(revision, "workspace_id", scope.workspace_id) || !revision_id.is_string() ||
      !uuid(revision_id.get_ref<const std::string&>())) {
    return core::fail("A current accepted source revision is required.");
  }
  const auto& facts = core::json::member(revision, "facts");
  if (!facts.is_array() || facts.size() > kMaxFacts) return core::fail("Accepted facts unavailable.");
  std::set<std::string> assets;
  // A single fact from another tenant or workspace refuses the whole source instead of being
  // passed over. The set merges facts about the same asset, and it is what exclusions and targets
  // are looked up in.
  for (const auto& fact : facts) {
    const auto& asset = core::json::member(fact, "asset_id");
    if (!string_is(fact, "tenant_id", scope.tenant_id) ||
        !string_is(fact, "workspace_id", scope.workspace_id) || !asset.is_string() ||
        !id(asset.get_ref<const std::string&>())) {
      return core::fail("Accepted source scope changed.");
    }
    assets.insert(asset.get<std::string>());
  }
  for (const auto& e : selection.exclusions)
    if (!assets.contains(e)) return core::fail("An excluded asset is not in the accepted source.");

  // Policies are compared by their canonical text, so two references are equal when their content
  // is.
  const auto policy_text = [](const terminal_command_review::Entry& entry) -> core::Result<std::string> {
    auto text = canonical::canonical(entry.record.policy.to_json());
    if (!text) return core::fail("Invalid policy reference.");
    return std::move(*text);
  };
  // The first entry sets the timeout and the policy that the others must share, since the plan has
  // one target timeout for the whole batch.
  const auto first_timeout = entries.front().record.proposal.timeout_seconds;
  const auto first_policy = QS_TRY(policy_text(entries.front()));
  const auto policy_scope = terminal_command_broker::policy_scope(scope);

  batch::Plan plan{.schema_version = 1,
                   .kind = std::string(batch::kPlanKind),
                   .tenant_id = scope.tenant_id,
                   .workspace_id = scope.workspace_id,
                   .batch_id = selection.batch_id,
                   .requester_id = std::string(actor),
                   .device_id = std::string(device_id),
                   .concurrency = selection.concurrency,
                   .target_timeout_seconds = first_timeout,
                   .stage_timeout_seconds = selection.stage_timeout_seconds,
                   .automatic_retry = false,
                   .exclusions = selection.exclusions,
                   .targets = {}};
  for (std::size_t i = 0; i < n; ++i) {
    const auto& entry = entries[i];
    const auto& ref = selection.proposals[i];
    const auto& reply = session_targets[i];
    const auto& record = entry.record;
    const auto& proposal = record.proposal;
    // Confirms that the entry is the very proposal, revision and digest that the selection names,
    // for this actor and device, before its fields are used.
    QS_TRY(entry.check(policy_scope, actor, device_id, ref.proposal_id, ref.revision,
                       ref.review_digest, executable_digest));
    const auto& binding = core::json::member(reply, "binding");
    const auto& generation_value = core::json::member(binding, "generation");
    // Either integer kind; a negative one is no generation.
    const std::uint64_t generation =
        generation_value.is_number_unsigned() ? generation_value.get<std::uint64_t>()
        : generation_value.is_number_integer() && generation_value.get<std::int64_t>() > 0
            ? static_cast<std::uint64_t>(generation_value.get<std::int64_t>())
            : 0;
    // The session has to be current and agree with the scope, the caller, the proposal and the
    // reviewed target. Its accepted revision must equal both the one now accepted and the one in
    // the record, so a review made against an earlier source fails. A generation of -4, or one
    // given as text, became 0 above and fails the test for at least 1.
    const bool bound =
        string_is(reply, "status", "current") && string_is(binding, "tenant_id", scope.tenant_id) &&
        string_is(binding, "workspace_id", scope.workspace_id) &&
        string_is(binding, "owner_id", actor) && string_is(binding, "device_id", device_id) &&
        string_is(binding, "session_id", proposal.session_id) &&
        string_is(binding, "binding_id", record.target.binding_id) &&
        core::json::equal(core::json::member(binding, "accepted_revision_id"), revision_id) &&
        string_is(binding, "accepted_revision_id", record.target.accepted_revision_id) &&
        string_is(binding, "asset_id", record.target.asset_id) &&
        string_is(binding, "endpoint", record.target.endpoint) &&
        assets.contains(record.target.asset_id) && generation >= 1 &&
        generation < batch::kTimeLimit &&
        proposal.timeout_seconds == first_timeout;
    if (!bound) return core::fail(std::string(kChanged));
    if (QS_TRY(policy_text(entry)) != first_policy) return core::fail(std::string(kChanged));
    // The target is read so that entry.operation can be tried on it; just its success counts, and
    // the value it returns is dropped.
    auto target = model::Target::read(core::json::member(reply, "target"));
    if (!target) return core::fail("Invalid accepted target.");
    (void)QS_TRY(entry.operation(std::move(*target)));
    // The entry check guarantees the argument list is the format and the literal.
    const auto gate = QS_TRY(success_gate_digest(proposal.argv.at(1)));
    // target_id repeats the asset id, which FrozenEntry::verify requires. The stage follows from
    // the position in the selection: with five proposals and a small batch of 2 the stages are 0,
    // 1, 1, 2, 2, so reordering proposals changes which target goes first.
    plan.targets.push_back(batch::Target{
        .target_id = record.target.asset_id,
        .asset_id = record.target.asset_id,
        .session_id = proposal.session_id,
        .binding_id = record.target.binding_id,
        .accepted_revision_id = record.target.accepted_revision_id,
        .target_generation = generation,
        .proposal_id = proposal.proposal_id,
        .revision = proposal.revision,
        .review_digest = entry.digest,
        .command_digest = record.command_digest,
        .expected_output_digest = gate,
        .stage = static_cast<std::uint8_t>(i == 0 ? 0 : i <= selection.small_batch_size ? 1 : 2)});
  }
  // Validated after the loop because duplicates and overall bounds show up only when the targets
  // are all in place.
  if (!plan.validate())
    return core::fail("The frozen batch exceeds its bounds or has duplicate source targets.");
  // The id is new on each call, so equal inputs still give different requests. issued_at is the
  // time that FrozenEntry::verify later holds against the record's created_at.
  const terminal_batch_controller::BatchRequest request{
      .schema_version = 1,
      .kind = std::string(terminal_batch_controller::kRequestKind),
      .request_id = core::new_uuid_v4(),
      .issued_at = now,
      .plan = std::move(plan)};
  Value out = request.to_json();
  // The same limit applies again in FrozenEntry::verify, so a request that is too large is refused
  // here, before it is signed.
  const auto text = canonical::canonical(out);
  if (!text) return core::fail("Invalid batch encoding.");
  if (text->size() > terminal_batch_controller::kMaxRequestBytes)
    return core::fail("Batch request exceeds its metadata budget.");
  return out;
}

// Works on the JSON value that prepared returns. FrozenEntry::verify rebuilds this text from the
// parsed request, so domain, newline and canonical form must come out byte for byte the same as in
// terminal_batch_controller::signing_payload.
core::Result<std::string> signing_payload(const Value& request) {
  const auto text = canonical::canonical(request);
  if (!text) return core::fail("Invalid batch encoding.");
  std::string out(terminal_batch_controller::kSigningDomain);
  out.push_back('\n');
  out += *text;
  return out;
}

}  // namespace terminal_batch
