/*
 * Checks a staged batch plan and runs a state machine that lets its targets launch a few at a
 * time, stage by stage. For each target the expected order of calls is claim, consumed,
 * dispatch_boundary, started and finish, and each step is refused when the state left by the
 * earlier ones does not fit. These calls first pass the time to observe, which turns elapsed
 * deadlines into a stop. The first stop is final: no further target can be claimed or cross the
 * dispatch boundary, though reports are still recorded. The engine's state can be read as a
 * Snapshot or hashed from a hand-written canonical text.
 */
#include "policy/batch.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "core/record.h"
#include "core/sha256.h"
#include "policy/canonical.h"

namespace orvex_terminal_policy::batch {

namespace {

using core::record::Reader;

// kTimeLimit is an exclusive bound throughout the engine, so the largest generation accepted is
// one below it.
constexpr std::uint64_t kMaxGeneration = kTimeLimit - 1;
constexpr std::uint64_t kMaxRevision = 128;
// Measured from the time of the consumed call, not from the claim: at now = 1000 a dispatch
// deadline of 1015 is accepted and 1016 is refused.
constexpr std::uint64_t kMaxDispatchSeconds = 15;

// The member lists go to Reader beside the matching read function, so a member added to a record
// has to be added to its list, its read and its to_json together. The sizes are written out:
// raising one without adding a name compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, 13> kPlanMembers = {
    "schema_version", "kind",           "tenant_id",           "workspace_id",
    "batch_id",       "requester_id",   "device_id",           "concurrency",
    "target_timeout_seconds",           "stage_timeout_seconds", "automatic_retry",
    "exclusions",     "targets"};
constexpr std::array<std::string_view, 12> kTargetMembers = {
    "target_id",   "asset_id", "session_id",    "binding_id",     "accepted_revision_id",
    "target_generation",       "proposal_id",   "revision",       "review_digest",
    "command_digest",          "expected_output_digest",          "stage"};
constexpr std::array<std::string_view, 5> kReportMembers = {"target_id", "grant_id", "outcome",
                                                            "exit_code", "output_digest"};
constexpr std::array<std::string_view, 16> kGrantBindingMembers = {
    "batch",          "tenant_id",   "workspace_id",  "requester_id",   "device_id",
    "session_id",     "grant_id",    "grant_digest",  "proposal_id",    "revision",
    "review_digest",  "command_digest", "binding_id", "accepted_revision_id",
    "target_generation", "expires_at"};
constexpr std::array<std::string_view, 11> kConsumptionBindingMembers = {
    "batch",        "tenant_id",      "workspace_id",   "requester_id",
    "device_id",    "grant_id",       "grant_digest",   "command_digest",
    "consumption_id", "digest",       "dispatch_deadline"};

// The position of each name is the numeric value of its Outcome. name() indexes this array and
// read_outcome casts the index back, so reordering it changes the meaning in both directions.
constexpr std::array<std::string_view, 6> kOutcomeNames = {
    "succeeded", "failed", "timed_out", "cancelled", "spawn_failed", "unknown"};

// An absent value becomes an explicit null instead of a missing member, which write_target and
// write_report do as well. Record types are written through their own to_json; strings and numbers
// are handed to Value directly.
template <class T>
Value optional_json(const std::optional<T>& value) {
  if (!value) return Value(nullptr);
  if constexpr (requires { value->to_json(); }) {
    return value->to_json();
  } else {
    return Value(*value);
  }
}

bool digest_form(std::string_view text) { return canonical::is_digest(text); }

}  // namespace

// Both forms defer to the rules in grants, so a plan and the grants made for it are held to the
// same identifier syntax.
bool uuid(std::string_view text) { return grants::uuid(text); }
bool id(std::string_view text) { return grants::grant_identifier(text); }

// ---- Plan ----------------------------------------------------------------------------------

core::Result<Target> Target::read(const Value& value) {
  // Braced initialisers are evaluated left to right, so the members are read in the order written
  // here. The outcome of all the reads is decided by finish, and the Target must not be used
  // before that.
  Reader r(value, "struct Target", std::span<const std::string_view>(kTargetMembers));
  Target t{.target_id = r.string("target_id"),
           .asset_id = r.string("asset_id"),
           .session_id = r.string("session_id"),
           .binding_id = r.string("binding_id"),
           .accepted_revision_id = r.string("accepted_revision_id"),
           .target_generation = r.u64("target_generation"),
           .proposal_id = r.string("proposal_id"),
           .revision = r.u64("revision"),
           .review_digest = r.string("review_digest"),
           .command_digest = r.string("command_digest"),
           .expected_output_digest = r.string("expected_output_digest"),
           .stage = r.required("stage", core::record::as_u8)};
  // Only the shape is settled here. Ranges, identifier forms and uniqueness are left to
  // Plan::validate, because several of them depend on the other targets.
  return r.finish(std::move(t));
}

Value Target::to_json() const {
  Value out = Value::object();
  out["target_id"] = target_id;
  out["asset_id"] = asset_id;
  out["session_id"] = session_id;
  out["binding_id"] = binding_id;
  out["accepted_revision_id"] = accepted_revision_id;
  out["target_generation"] = target_generation;
  out["proposal_id"] = proposal_id;
  out["revision"] = revision;
  out["review_digest"] = review_digest;
  out["command_digest"] = command_digest;
  out["expected_output_digest"] = expected_output_digest;
  out["stage"] = stage;
  return out;
}

void Target::write(std::string& out) const { core::json::write_to(out, to_json()); }

core::Result<Plan> Plan::read(const Value& value) {
  Reader r(value, "struct Plan", std::span<const std::string_view>(kPlanMembers));
  Plan p{.schema_version = r.u32("schema_version"),
         .kind = r.string("kind"),
         .tenant_id = r.string("tenant_id"),
         .workspace_id = r.string("workspace_id"),
         .batch_id = r.string("batch_id"),
         .requester_id = r.string("requester_id"),
         .device_id = r.string("device_id"),
         .concurrency = r.required("concurrency", core::record::as_u8),
         .target_timeout_seconds = r.u64("target_timeout_seconds"),
         .stage_timeout_seconds = r.u64("stage_timeout_seconds"),
         .automatic_retry = r.boolean("automatic_retry"),
         .exclusions = r.required("exclusions", core::record::list_of(core::record::as_string)),
         .targets = r.required("targets", core::record::list_of(Target::read))};
  return r.finish(std::move(p));
}

// Parsing does not validate: a plan returned from here can still be refused by validate, digest or
// Engine::create.
core::Result<Plan> Plan::parse(std::string_view text) {
  return core::record::from_text(text, Plan::read);
}

Value Plan::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["batch_id"] = batch_id;
  out["requester_id"] = requester_id;
  out["device_id"] = device_id;
  out["concurrency"] = concurrency;
  out["target_timeout_seconds"] = target_timeout_seconds;
  out["stage_timeout_seconds"] = stage_timeout_seconds;
  out["automatic_retry"] = automatic_retry;
  out["exclusions"] = Value::array();
  for (const auto& e : exclusions) out["exclusions"].push_back(e);
  out["targets"] = Value::array();
  for (const auto& t : targets) out["targets"].push_back(t.to_json());
  return out;
}

void Plan::write(std::string& out) const { core::json::write_to(out, to_json()); }

// Checks run from cheap scalar bounds to the whole encoded text, and the first failure decides the
// code returned. Nothing in the plan is changed, so the sets below can hold views into its own
// strings.
Checked<void> Plan::validate() const {
  using namespace code;
  if (schema_version != 1 || kind != kPlanKind) return std::unexpected(kPlanBounds);
  if (!id(tenant_id) || !id(workspace_id) || !id(requester_id))
    return std::unexpected(kPlanBounds);
  if (!uuid(batch_id) || !uuid(device_id)) return std::unexpected(kPlanBounds);
  if (concurrency != 1 && concurrency != 2) return std::unexpected(kPlanBounds);
  // The target timeout is 1 to 30 seconds and the stage timeout 1 to 120, with the target's never
  // the longer: 30 and 20 are refused although each is in range. Engine::claim relies on these
  // limits when it adds them to the time. A plan that asks for automatic retry is refused
  // outright.
  if (target_timeout_seconds < 1 || target_timeout_seconds > 30 || stage_timeout_seconds < 1 ||
      stage_timeout_seconds > 120 || target_timeout_seconds > stage_timeout_seconds ||
      automatic_retry) {
    return std::unexpected(kPlanBounds);
  }
  // Three is the smallest count that can fill the stage shape checked below, with one target in
  // each stage.
  if (targets.size() < 3 || targets.size() > 64 || exclusions.size() > 64)
    return std::unexpected(kPlanBounds);

  // A failed insert means a duplicate, so naming the same exclusion twice is an error and not
  // merely redundant.
  std::set<std::string_view> excluded;
  for (const auto& e : exclusions) {
    if (!id(e) || !excluded.insert(e).second) return std::unexpected(kExclusions);
  }

  std::set<std::string_view> target_ids, proposal_ids, binding_ids, session_ids;
  std::array<std::size_t, 3> per_stage{};
  // Targets must be listed in stage order: stages 0, 1, 1, 2 pass, while 0, 1, 2, 1 fail at the
  // last entry because 1 is below the previous 2. The engine walks targets by index and claims the
  // first open one, so this order is also the launch order within a stage.
  std::uint8_t previous_stage = 0;
  for (const auto& t : targets) {
    // The conditions stop at the first false one, so the inserts happen only for a target that is
    // otherwise valid. Target, proposal, binding and session ids must each be unique in the plan;
    // asset ids and digests may repeat. Exclusions are matched against target_id, not asset_id.
    const bool fits =
        id(t.target_id) && id(t.asset_id) && uuid(t.session_id) && uuid(t.binding_id) &&
        uuid(t.accepted_revision_id) && uuid(t.proposal_id) && t.revision >= 1 &&
        t.revision <= kMaxRevision && t.target_generation >= 1 &&
        t.target_generation <= kMaxGeneration && digest_form(t.review_digest) &&
        digest_form(t.command_digest) && digest_form(t.expected_output_digest) &&
        t.stage <= 2 && t.stage >= previous_stage && !excluded.contains(t.target_id) &&
        target_ids.insert(t.target_id).second && proposal_ids.insert(t.proposal_id).second &&
        binding_ids.insert(t.binding_id).second && session_ids.insert(t.session_id).second;
    if (!fits) return std::unexpected(kTargetBinding);
    previous_stage = t.stage;
    // The index is within the array because a stage above 2 has already been refused.
    ++per_stage[t.stage];
  }
  // Stage 0 holds exactly one target, stage 1 one or two, and stage 2 at least one. With 64
  // targets, stage 2 can therefore hold at most 62.
  if (per_stage[0] != 1 || per_stage[1] < 1 || per_stage[1] > 2 || per_stage[2] < 1)
    return std::unexpected(kStageShape);

  // The size limit applies to the canonical text, not to the text the plan was parsed from, so
  // whitespace in the source does not count. A text of exactly kMaxPlanBytes passes.
  const auto text = canonical::canonical(to_json());
  if (!text) return std::unexpected(kPlanEncoding);
  if (text->size() > kMaxPlanBytes) return std::unexpected(kPlanBytes);
  return {};
}

// An invalid plan has no digest: the validation error is returned in its place. Grants carry this
// value as plan_digest in their batch context, so a change to what to_json writes changes which
// grants match.
Checked<std::string> Plan::digest() const {
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  auto out = canonical::digest(to_json());
  if (!out) return std::unexpected(code::kPlanEncoding);
  return std::move(*out);
}

// ---- Engine records ------------------------------------------------------------------------

std::string_view name(Phase phase) {
  // Entries stand in the order of the Phase values and the lookup has no bounds check, so a new
  // phase needs its name at the same position. The same holds for the StopReason names below.
  static constexpr std::array<std::string_view, 5> kNames = {"ready", "running", "paused",
                                                             "stopped", "complete"};
  return kNames[static_cast<std::size_t>(phase)];
}

std::string_view name(Outcome outcome) { return kOutcomeNames[static_cast<std::size_t>(outcome)]; }

std::string_view name(StopReason reason) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "target_timeout", "stage_timeout", "divergence", "authority_changed",
      "failed",         "uncertain",     "cancelled"};
  return kNames[static_cast<std::size_t>(reason)];
}

// The match is exact and case-sensitive. A value that is not a string and a string that is not a
// known name give different errors, the latter listing the accepted names.
core::Result<Outcome> read_outcome(const Value& value) {
  if (!value.is_string()) return core::fail(core::record::invalid_type(value, "a string"));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kOutcomeNames.size(); ++i)
    if (text == kOutcomeNames[i]) return static_cast<Outcome>(i);
  return core::fail(core::record::unknown_variant(text, kOutcomeNames));
}

Value Stop::to_json() const {
  Value out = Value::object();
  out["stage"] = stage;
  out["target"] = optional_json(target);
  out["reason"] = name(reason);
  out["at"] = at;
  return out;
}

core::Result<TargetReport> TargetReport::read(const Value& value) {
  Reader r(value, "struct TargetReport", std::span<const std::string_view>(kReportMembers));
  TargetReport report{.target_id = r.string("target_id"),
                      .grant_id = r.string("grant_id"),
                      .outcome = r.required("outcome", read_outcome),
                      .exit_code = r.optional("exit_code", core::record::as_i32),
                      .output_digest = r.optional_string("output_digest")};
  // Whether the report fits its target, such as a success carrying exit code 0 and an output
  // digest, is checked in Engine::finish, which has the state to compare with.
  return r.finish(std::move(report));
}

Value TargetReport::to_json() const {
  Value out = Value::object();
  out["target_id"] = target_id;
  out["grant_id"] = grant_id;
  out["outcome"] = name(outcome);
  out["exit_code"] = optional_json(exit_code);
  out["output_digest"] = optional_json(output_digest);
  return out;
}

Value TargetState::to_json() const {
  Value out = Value::object();
  out["grant_id"] = optional_json(grant_id);
  out["grant_digest"] = optional_json(grant_digest);
  out["grant_expires_at"] = optional_json(grant_expires_at);
  out["consumption_id"] = optional_json(consumption_id);
  out["consumption_digest"] = optional_json(consumption_digest);
  out["dispatch_deadline"] = optional_json(dispatch_deadline);
  out["dispatch_boundary_at"] = optional_json(dispatch_boundary_at);
  out["launch_forbidden"] = launch_forbidden;
  out["claimed_at"] = optional_json(claimed_at);
  out["deadline"] = optional_json(deadline);
  out["stage_deadline"] = optional_json(stage_deadline);
  out["started_at"] = optional_json(started_at);
  // The outcome is an enum with no to_json, so it is turned into its name here and does not go
  // through optional_json.
  out["outcome"] = outcome ? Value(name(*outcome)) : Value(nullptr);
  out["report"] = optional_json(report);
  out["reported_at"] = optional_json(reported_at);
  out["deadline_elapsed"] = deadline_elapsed;
  out["gate_passed"] = gate_passed;
  return out;
}

// This form and write_canonical describe the same members by separate code. A member added to one
// must be added to the other, there at its sorted place.
Value Snapshot::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["plan_digest"] = plan_digest;
  out["stage"] = stage;
  out["phase"] = name(phase);
  out["stop"] = optional_json(stop);
  out["targets"] = Value::array();
  for (const auto& t : targets) out["targets"].push_back(t.to_json());
  out["dispatch_authorized"] = dispatch_authorized;
  out["execution_retry_authorized"] = execution_retry_authorized;
  out["process_effects_attested"] = process_effects_attested;
  return out;
}

void Snapshot::write(std::string& out) const { core::json::write_to(out, to_json()); }

namespace {

// Appends a member "key": with the separator before it.
void key(std::string& out, std::string_view name, bool& first) {
  // The flag belongs to one object: each nested object needs its own, or its first member would
  // get a comma in front. The name is written unescaped, so it must be a plain literal.
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += name;
  out += "\":";
}

bool text(std::string& out, std::string_view value) {
  // Identifiers and digests need no escape; anything else goes through the general writer.
  const bool plain = std::ranges::all_of(value, [](char c) {
    // Bytes from 0x80 up fail this test whether char is signed or not: as signed they are negative
    // and below 0x20, as unsigned they are above 0x7e.
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) return core::json::append_quoted_strict(out, value);
  out.push_back('"');
  out += value;
  out.push_back('"');
  return true;
}

// Signed values are written without a limit check, which suits the 32-bit exit code, the one
// signed number written here. An unsigned value above kMaxSafeInteger returns false with nothing
// appended, leaving a key without a value, so the caller must throw the text away.
template <class T>
bool number(std::string& out, T value) {
  if constexpr (std::is_signed_v<T>) {
    out += std::to_string(value);
  } else {
    if (value > static_cast<std::uint64_t>(canonical::kMaxSafeInteger)) return false;
    out += std::to_string(value);
  }
  return true;
}

bool optional_number(std::string& out, const std::optional<std::uint64_t>& value) {
  if (!value) {
    out += "null";
    return true;
  }
  return number(out, *value);
}

bool optional_text(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "null";
    return true;
  }
  return text(out, *value);
}

// Members in the byte order of their keys, as the canonical text sorts them.
bool write_report(std::string& out, const TargetReport& r) {
  bool first = true;
  out.push_back('{');
  key(out, "exit_code", first);
  // The result is ignored because the signed branch of number cannot fail.
  if (r.exit_code) number(out, static_cast<std::int64_t>(*r.exit_code)); else out += "null";
  key(out, "grant_id", first);
  if (!text(out, r.grant_id)) return false;
  key(out, "outcome", first);
  out.push_back('"');
  out += name(r.outcome);
  out.push_back('"');
  key(out, "output_digest", first);
  if (!optional_text(out, r.output_digest)) return false;
  key(out, "target_id", first);
  if (!text(out, r.target_id)) return false;
  out.push_back('}');
  return true;
}

// Keeps writing after a failed member and reports the failure at the end, so the text in out is
// usable only when this returns true. The keys are in byte order, where a shorter key precedes a
// longer one that begins with it: deadline before deadline_elapsed, report before reported_at.
bool write_target(std::string& out, const TargetState& t) {
  bool first = true;
  bool ok = true;
  out.push_back('{');
  key(out, "claimed_at", first);
  ok &= optional_number(out, t.claimed_at);
  key(out, "consumption_digest", first);
  ok &= optional_text(out, t.consumption_digest);
  key(out, "consumption_id", first);
  ok &= optional_text(out, t.consumption_id);
  key(out, "deadline", first);
  ok &= optional_number(out, t.deadline);
  key(out, "deadline_elapsed", first);
  out += t.deadline_elapsed ? "true" : "false";
  key(out, "dispatch_boundary_at", first);
  ok &= optional_number(out, t.dispatch_boundary_at);
  key(out, "dispatch_deadline", first);
  ok &= optional_number(out, t.dispatch_deadline);
  key(out, "gate_passed", first);
  out += t.gate_passed ? "true" : "false";
  key(out, "grant_digest", first);
  ok &= optional_text(out, t.grant_digest);
  key(out, "grant_expires_at", first);
  ok &= optional_number(out, t.grant_expires_at);
  key(out, "grant_id", first);
  ok &= optional_text(out, t.grant_id);
  key(out, "launch_forbidden", first);
  out += t.launch_forbidden ? "true" : "false";
  key(out, "outcome", first);
  if (t.outcome) {
    out.push_back('"');
    out += name(*t.outcome);
    out.push_back('"');
  } else {
    out += "null";
  }
  key(out, "report", first);
  if (t.report) ok &= write_report(out, *t.report); else out += "null";
  key(out, "reported_at", first);
  ok &= optional_number(out, t.reported_at);
  key(out, "stage_deadline", first);
  ok &= optional_number(out, t.stage_deadline);
  key(out, "started_at", first);
  ok &= optional_number(out, t.started_at);
  out.push_back('}');
  return ok;
}

}  // namespace

std::optional<std::string> Snapshot::canonical_text() const {
  return write_canonical(plan_digest, stage, phase, stop, targets, dispatch_authorized,
                         execution_retry_authorized, process_effects_attested);
}

// Takes the parts separately so that the engine can write from its own state without first copying
// the targets into a Snapshot. With a cache, the text of an unchanged target is reused and only
// changed ones are written again. Returns nothing if any value could not be represented.
std::optional<std::string> Snapshot::write_canonical(
    std::string_view plan_digest, std::uint8_t stage, Phase phase, const std::optional<Stop>& stop,
    const std::vector<TargetState>& targets, bool dispatch_authorized,
    bool execution_retry_authorized, bool process_effects_attested,
    std::vector<std::pair<TargetState, std::string>>* cache) {
  // The version is fixed here and not taken from the Snapshot, so a new version has to be set in
  // this place too.
  const std::uint32_t schema_version = 1;
  std::string out;
  // An estimate that saves reallocations, not a limit: 3 targets reserve 256 + 3 * 640 = 2176
  // bytes, and the string still grows if they need more.
  out.reserve(256 + targets.size() * 640);
  bool first = true;
  bool ok = true;
  out.push_back('{');
  key(out, "dispatch_authorized", first);
  out += dispatch_authorized ? "true" : "false";
  key(out, "execution_retry_authorized", first);
  out += execution_retry_authorized ? "true" : "false";
  key(out, "phase", first);
  out.push_back('"');
  out += name(phase);
  out.push_back('"');
  key(out, "plan_digest", first);
  ok &= text(out, plan_digest);
  key(out, "process_effects_attested", first);
  out += process_effects_attested ? "true" : "false";
  key(out, "schema_version", first);
  number(out, schema_version);
  key(out, "stage", first);
  number(out, stage);
  key(out, "stop", first);
  if (stop) {
    // The nested object starts its own separator flag; the outer one stays false, so the targets
    // member after it still gets its comma.
    bool inner = true;
    out.push_back('{');
    key(out, "at", inner);
    ok &= number(out, stop->at);
    key(out, "reason", inner);
    out.push_back('"');
    out += name(stop->reason);
    out.push_back('"');
    key(out, "stage", inner);
    number(out, stop->stage);
    key(out, "target", inner);
    ok &= optional_number(out, stop->target);
    out.push_back('}');
  } else {
    out += "null";
  }
  key(out, "targets", first);
  out.push_back('[');
  // A cache of another size cannot be matched by index, so it is cleared and every entry starts
  // with an empty text.
  if (cache && cache->size() != targets.size()) cache->assign(targets.size(), {});
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i) out.push_back(',');
    if (!cache) {
      ok &= write_target(out, targets[i]);
      continue;
    }
    auto& [state, text] = (*cache)[i];
    // An empty text marks an entry that has never been filled, since a written target holds at
    // least its braces. Without that test, a default state equal to the target's would pass as
    // cached and nothing would be written.
    if (text.empty() || !(state == targets[i])) {
      std::string written;
      if (!write_target(written, targets[i])) {
        // The old entry is left as it was. It still has an empty text or a different state, so the
        // next call tries this target again.
        ok = false;
        continue;
      }
      state = targets[i];
      text = std::move(written);
    }
    out += text;
  }
  out += "]}";
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> Snapshot::digest() const {
  const auto text = canonical_text();
  if (!text) return std::nullopt;
  return core::sha256_hex(*text);
}

GrantBinding GrantBinding::from(const grants::VerifiedGrant& verified) {
  const auto& g = verified.grant;
  // Copies the fields the engine compares later. The digest comes from the verified wrapper and
  // not from the grant itself, and the grant's target_binding_id becomes binding_id, the name the
  // plan's targets use.
  return GrantBinding{.batch = g.batch,
                      .tenant_id = g.tenant_id,
                      .workspace_id = g.workspace_id,
                      .requester_id = g.requester_id,
                      .device_id = g.device_id,
                      .session_id = g.session_id,
                      .grant_id = g.grant_id,
                      .grant_digest = verified.digest,
                      .proposal_id = g.proposal_id,
                      .revision = g.revision,
                      .review_digest = g.review_digest,
                      .command_digest = g.command_digest,
                      .binding_id = g.target_binding_id,
                      .accepted_revision_id = g.accepted_revision_id,
                      .target_generation = g.target_generation,
                      .expires_at = g.expires_at};
}

core::Result<GrantBinding> GrantBinding::read(const Value& value) {
  Reader r(value, "struct GrantBinding", std::span<const std::string_view>(kGrantBindingMembers));
  GrantBinding b{.batch = r.optional("batch", BatchContext::read),
                 .tenant_id = r.string("tenant_id"),
                 .workspace_id = r.string("workspace_id"),
                 .requester_id = r.string("requester_id"),
                 .device_id = r.string("device_id"),
                 .session_id = r.string("session_id"),
                 .grant_id = r.string("grant_id"),
                 .grant_digest = r.string("grant_digest"),
                 .proposal_id = r.string("proposal_id"),
                 .revision = r.u64("revision"),
                 .review_digest = r.string("review_digest"),
                 .command_digest = r.string("command_digest"),
                 .binding_id = r.string("binding_id"),
                 .accepted_revision_id = r.string("accepted_revision_id"),
                 .target_generation = r.u64("target_generation"),
                 .expires_at = r.u64("expires_at")};
  return r.finish(std::move(b));
}

Value GrantBinding::to_json() const {
  Value out = Value::object();
  out["batch"] = optional_json(batch);
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["requester_id"] = requester_id;
  out["device_id"] = device_id;
  out["session_id"] = session_id;
  out["grant_id"] = grant_id;
  out["grant_digest"] = grant_digest;
  out["proposal_id"] = proposal_id;
  out["revision"] = revision;
  out["review_digest"] = review_digest;
  out["command_digest"] = command_digest;
  out["binding_id"] = binding_id;
  out["accepted_revision_id"] = accepted_revision_id;
  out["target_generation"] = target_generation;
  out["expires_at"] = expires_at;
  return out;
}

ConsumptionBinding ConsumptionBinding::from(const grants::VerifiedConsumption& verified) {
  const auto& c = verified.consumed;
  // As with grants, the digest is the wrapper's, here the digest of the consumption; grant_digest
  // is the one the consumption names, and consumption_belongs compares it with the claimed grant.
  return ConsumptionBinding{.batch = c.batch,
                            .tenant_id = c.tenant_id,
                            .workspace_id = c.workspace_id,
                            .requester_id = c.requester_id,
                            .device_id = c.device_id,
                            .grant_id = c.grant_id,
                            .grant_digest = c.grant_digest,
                            .command_digest = c.command_digest,
                            .consumption_id = c.consumption_id,
                            .digest = verified.digest,
                            .dispatch_deadline = c.dispatch_deadline};
}

core::Result<ConsumptionBinding> ConsumptionBinding::read(const Value& value) {
  Reader r(value, "struct ConsumptionBinding",
           std::span<const std::string_view>(kConsumptionBindingMembers));
  ConsumptionBinding b{.batch = r.optional("batch", BatchContext::read),
                       .tenant_id = r.string("tenant_id"),
                       .workspace_id = r.string("workspace_id"),
                       .requester_id = r.string("requester_id"),
                       .device_id = r.string("device_id"),
                       .grant_id = r.string("grant_id"),
                       .grant_digest = r.string("grant_digest"),
                       .command_digest = r.string("command_digest"),
                       .consumption_id = r.string("consumption_id"),
                       .digest = r.string("digest"),
                       .dispatch_deadline = r.u64("dispatch_deadline")};
  return r.finish(std::move(b));
}

Value ConsumptionBinding::to_json() const {
  Value out = Value::object();
  out["batch"] = optional_json(batch);
  out["tenant_id"] = tenant_id;
  out["workspace_id"] = workspace_id;
  out["requester_id"] = requester_id;
  out["device_id"] = device_id;
  out["grant_id"] = grant_id;
  out["grant_digest"] = grant_digest;
  out["command_digest"] = command_digest;
  out["consumption_id"] = consumption_id;
  out["digest"] = digest;
  out["dispatch_deadline"] = dispatch_deadline;
  return out;
}

// ---- Engine --------------------------------------------------------------------------------

Checked<Engine> Engine::create(Plan plan, std::string review_digest, std::uint64_t now) {
  // Nothing is built until all checks have passed. The plan is validated on its own before digest
  // does so again, because any failure of digest is reported as kPlanEncoding and would hide the
  // precise code.
  if (now >= kTimeLimit) return std::unexpected(code::kClock);
  if (!digest_form(review_digest)) return std::unexpected(code::kReviewDigest);
  if (auto valid = plan.validate(); !valid) return std::unexpected(valid.error());
  auto plan_digest = plan.digest();
  if (!plan_digest) return std::unexpected(code::kPlanEncoding);
  Engine engine;
  // The sizes have to be read before the plan is moved away below. Both vectors stay parallel to
  // plan.targets from here on, and one index serves all three.
  engine.targets_.resize(plan.targets.size());
  engine.batch_contexts_.resize(plan.targets.size());
  engine.plan_ = std::make_shared<const Plan>(std::move(plan));
  engine.plan_digest_ = std::move(*plan_digest);
  engine.review_digest_ = std::move(review_digest);
  engine.observed_at_ = now;
  return engine;
}

Checked<void> Engine::observe(std::uint64_t now) {
  // Time may stand still but not run backwards. A refused time changes nothing, while an accepted
  // one is kept even when the calling method then returns an error.
  if (now >= kTimeLimit || now < observed_at_) return std::unexpected(code::kClock);
  observed_at_ = now;
  // A paused batch counts as active, so a pause does not hold back the deadlines.
  const bool active =
      phase_ == Phase::ready || phase_ == Phase::running || phase_ == Phase::paused;
  // The stage is checked before the targets. When both have run out by the same call, the recorded
  // reason is therefore stage_timeout.
  if (active && stage_deadline_ && now >= *stage_deadline_)
    stop(StopReason::stage_timeout, std::nullopt);
  // Every elapsed target is marked, even after the batch stopped; the first stop stays.
  for (std::size_t i = 0; i < targets_.size(); ++i) {
    auto& t = targets_[i];
    // A deadline has elapsed as soon as it is reached: a target claimed at 1000 with 30 seconds is
    // in time at 1029 and elapsed at 1030. A target that has reported is never marked.
    if (t.report || !t.deadline || *t.deadline > now) continue;
    t.deadline_elapsed = true;
    // Provisional: a late report replaces this outcome in finish, but deadline_elapsed stays set
    // and keeps the gate from passing.
    t.outcome = Outcome::unknown;
    stop(StopReason::target_timeout, i);
  }
  return {};
}

void Engine::stop(StopReason reason, std::optional<std::uint64_t> index) {
  // Later reasons are dropped, so the stop names the first cause. Callers need not check for an
  // earlier stop.
  if (stop_) return;
  stop_ = Stop{.stage = stage_, .target = index, .reason = reason, .at = observed_at_};
  phase_ = Phase::stopped;
  forbid_pending_launches();
}

void Engine::forbid_pending_launches() {
  // The mark is not lifted again, not even by resume. A target past its dispatch boundary is left
  // alone, because its launch may already have happened and its report is still wanted.
  for (auto& t : targets_)
    if (t.grant_id && !t.dispatch_boundary_at) t.launch_forbidden = true;
}

std::vector<std::size_t> Engine::open_slots() const {
  std::vector<std::size_t> out;
  if (phase_ != Phase::ready && phase_ != Phase::running) return out;
  // A target is in flight from its claim until its report, including the time before it is
  // dispatched.
  const auto in_flight = static_cast<std::size_t>(
      std::ranges::count_if(targets_, [](const TargetState& t) { return t.grant_id && !t.report; }));
  // The comparison comes first because the subtraction is unsigned. With concurrency 2 and one
  // target in flight, one slot is left.
  const std::size_t slots = in_flight >= plan_->concurrency ? 0 : plan_->concurrency - in_flight;
  for (std::size_t i = 0; i < targets_.size() && out.size() < slots; ++i)
    if (plan_->targets[i].stage == stage_ && !targets_[i].grant_id) out.push_back(i);
  return out;
}

// A query that can change state: passing the time may stop the batch, and the list is then empty.
Checked<std::vector<std::size_t>> Engine::available(std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  return open_slots();
}

bool Engine::grant_belongs(std::size_t index, const GrantBinding& b, std::uint64_t now) const {
  const auto& target = plan_->targets[index];
  if (!b.batch) return false;
  const auto& ctx = *b.batch;
  // The context's review digest is compared with the one given for the whole batch at creation.
  // The review digest compared further down is a different value, the one belonging to the target.
  if (ctx.batch_id != plan_->batch_id || ctx.plan_digest != plan_digest_ ||
      ctx.review_digest != review_digest_ || ctx.target_id != target.target_id ||
      !ctx.valid(now, b.expires_at)) {
    return false;
  }
  if (b.tenant_id != plan_->tenant_id || b.workspace_id != plan_->workspace_id ||
      b.requester_id != plan_->requester_id || b.device_id != plan_->device_id) {
    return false;
  }
  if (b.session_id != target.session_id || b.proposal_id != target.proposal_id ||
      b.revision != target.revision || b.review_digest != target.review_digest ||
      b.command_digest != target.command_digest || b.binding_id != target.binding_id ||
      b.accepted_revision_id != target.accepted_revision_id ||
      b.target_generation != target.target_generation) {
    return false;
  }
  if (b.expires_at <= now || b.expires_at >= kTimeLimit) return false;
  if (!uuid(b.grant_id) || !digest_form(b.grant_digest)) return false;
  // A grant id serves one target only. Unclaimed targets hold no id and so compare unequal to any
  // value.
  return std::ranges::none_of(targets_, [&](const TargetState& t) { return t.grant_id == b.grant_id; });
}

Checked<Snapshot> Engine::claim(std::size_t index, GrantBinding binding, std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (phase_ != Phase::ready && phase_ != Phase::running)
    return std::unexpected(code::kTargetNotReady);
  const auto open = open_slots();
  // Only the first open target may be claimed, which keeps launches in plan order. With targets 1
  // and 2 both open, claiming 2 is refused until 1 has been claimed.
  if (open.empty() || open.front() != index) return std::unexpected(code::kTargetNotReady);
  if (!grant_belongs(index, binding, now)) return std::unexpected(code::kGrantBinding);
  const std::uint64_t deadline = now + plan_->target_timeout_seconds;
  const std::uint64_t stage_deadline = now + plan_->stage_timeout_seconds;
  // Both timeouts are at most 120, so the sums cannot wrap; they must stay representable.
  if (deadline >= kTimeLimit || stage_deadline >= kTimeLimit) return std::unexpected(code::kClock);

  auto& t = targets_[index];
  // Kept outside TargetState, so it does not appear in snapshots. consumption_belongs later
  // requires the consumption to carry an equal context.
  batch_contexts_[index] = std::move(binding.batch);
  t.grant_id = std::move(binding.grant_id);
  t.grant_digest = std::move(binding.grant_digest);
  t.grant_expires_at = binding.expires_at;
  t.claimed_at = now;
  t.deadline = deadline;
  // The first claim of a stage starts its clock and later claims share it. With a stage timeout of
  // 120, claims at 1000 and 1050 both get the stage deadline 1120, while a 30 second target
  // timeout gives them 1030 and 1080.
  if (!stage_deadline_) stage_deadline_ = stage_deadline;
  t.stage_deadline = stage_deadline_;
  phase_ = Phase::running;
  return result();
}

bool Engine::consumption_belongs(std::size_t index, const ConsumptionBinding& b,
                                 std::uint64_t now) const {
  if (index >= targets_.size()) return false;
  const auto& t = targets_[index];
  const auto& target = plan_->targets[index];
  // Without a stored context the target was never claimed, so a consumption cannot come before its
  // claim.
  if (!b.batch || !batch_contexts_[index] || !(*b.batch == *batch_contexts_[index])) return false;
  if (b.tenant_id != plan_->tenant_id || b.workspace_id != plan_->workspace_id ||
      b.requester_id != plan_->requester_id || b.device_id != plan_->device_id) {
    return false;
  }
  if (!t.grant_id || *t.grant_id != b.grant_id) return false;
  if (!t.grant_digest || *t.grant_digest != b.grant_digest) return false;
  if (b.command_digest != target.command_digest) return false;
  if (!uuid(b.consumption_id) || !digest_form(b.digest)) return false;
  // The first two tests establish that the deadline lies after now, which keeps the unsigned
  // subtraction from wrapping.
  if (!(now < b.dispatch_deadline && b.dispatch_deadline < kTimeLimit &&
        b.dispatch_deadline - now <= kMaxDispatchSeconds)) {
    return false;
  }
  if (!t.grant_expires_at || b.dispatch_deadline > *t.grant_expires_at) return false;
  if (t.report) return false;
  // The target itself is skipped so that a repeated consumption reaches the comparison in
  // consumed; the same id on another target is refused.
  for (std::size_t i = 0; i < targets_.size(); ++i)
    if (i != index && targets_[i].consumption_id == b.consumption_id) return false;
  return true;
}

Checked<Snapshot> Engine::consumed(std::size_t index, ConsumptionBinding binding,
                                   std::uint64_t now) {
  // The phase is not checked, so a consumption is still recorded after a stop or pause. It does
  // not allow a launch, since dispatch_boundary makes its own checks.
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (!consumption_belongs(index, binding, now))
    return std::unexpected(code::kConsumptionBinding);
  auto& t = targets_[index];
  if (!t.consumption_id) {
    t.consumption_id = std::move(binding.consumption_id);
    t.consumption_digest = std::move(binding.digest);
    t.dispatch_deadline = binding.dispatch_deadline;
    return result();
  }
  // A repeat with the same values succeeds without changing anything, and different values are a
  // conflict. The checks above apply to repeats too, so one that arrives at or after the dispatch
  // deadline is refused as a binding error.
  if (*t.consumption_id != binding.consumption_id || t.consumption_digest != binding.digest ||
      t.dispatch_deadline != binding.dispatch_deadline) {
    return std::unexpected(code::kConsumptionConflict);
  }
  return result();
}

Checked<Snapshot> Engine::dispatch_boundary(std::size_t index, std::string_view grant_id,
                                            std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (index >= targets_.size()) return std::unexpected(code::kDispatchBinding);
  auto& t = targets_[index];
  if (!t.grant_id || *t.grant_id != grant_id || t.report)
    return std::unexpected(code::kDispatchBinding);
  // A repeat is answered before the launch conditions are tested, so it succeeds even if the batch
  // has stopped since, and the first time is kept.
  if (t.dispatch_boundary_at) return result();
  // The last gate before a launch: the batch must be running, the target not forbidden or elapsed,
  // and its consumption recorded with the dispatch deadline still ahead. A target claimed before a
  // pause fails here even after resume, because its mark remains.
  if (phase_ != Phase::running || t.launch_forbidden || t.deadline_elapsed || !t.consumption_id ||
      !t.dispatch_deadline || now >= *t.dispatch_deadline) {
    return std::unexpected(code::kDispatchDenied);
  }
  t.dispatch_boundary_at = now;
  return result();
}

Checked<Snapshot> Engine::started(std::size_t index, std::string_view grant_id,
                                  std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (index >= targets_.size()) return std::unexpected(code::kTargetBinding);
  auto& t = targets_[index];
  // The phase is left out on purpose of these conditions: once the boundary is crossed, a start is
  // recorded even if the batch has stopped meanwhile.
  if (!t.grant_id || *t.grant_id != grant_id || t.report || !t.dispatch_boundary_at ||
      !t.consumption_id) {
    return std::unexpected(code::kStartedBinding);
  }
  if (!t.started_at) t.started_at = now;
  return result();
}

// Records a target's final report, decides whether it passes its gate and then either stops the
// batch or moves it on. Reports are accepted in every phase, so targets in flight at a stop can
// still be accounted for.
Checked<Snapshot> Engine::finish(TargetReport report, std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  const auto found = std::ranges::find(plan_->targets, report.target_id, &Target::target_id);
  if (found == plan_->targets.end()) return std::unexpected(code::kReportBinding);
  const auto index = static_cast<std::size_t>(found - plan_->targets.begin());
  auto& t = targets_[index];
  if (!t.grant_id || *t.grant_id != report.grant_id) return std::unexpected(code::kReportBinding);
  if (report.output_digest && !digest_form(*report.output_digest))
    return std::unexpected(code::kReportBinding);
  // A success must be backed by every earlier step. An absent exit code also compares unequal to 0
  // and is refused. Other outcomes need only the grant, so a target that never started can still
  // report spawn_failed.
  if (report.outcome == Outcome::succeeded &&
      (!report.output_digest || report.exit_code != 0 || !t.started_at ||
       !t.dispatch_boundary_at || !t.consumption_id)) {
    return std::unexpected(code::kReportBinding);
  }
  if (t.report) {
    // Sending the same report again is harmless: it returns before the gate, the report time or
    // the stage is touched.
    if (*t.report == report) return result();
    return std::unexpected(code::kReportConflict);
  }
  // Success alone is not enough: the output digest must equal the plan's and both deadlines must
  // still be ahead. A success with another digest is recorded as such but stops the batch as a
  // divergence.
  const bool gate = !t.deadline_elapsed && report.outcome == Outcome::succeeded &&
                    t.stage_deadline && now < *t.stage_deadline &&
                    report.output_digest == found->expected_output_digest;
  const Outcome outcome = report.outcome;
  t.outcome = outcome;
  t.report = std::move(report);
  t.reported_at = now;
  t.gate_passed = gate;
  if (!gate) {
    // Indexed by Outcome, in the order of kOutcomeNames. The entry for succeeded is divergence
    // because a success gets here only when its gate failed; failed and spawn_failed share one
    // reason.
    static constexpr std::array<StopReason, 6> kReasons = {
        StopReason::divergence, StopReason::failed, StopReason::target_timeout,
        StopReason::cancelled,  StopReason::failed, StopReason::uncertain};
    stop(kReasons[static_cast<std::size_t>(outcome)], index);
  }
  // After a stop a report can still pass its gate, but the stage no longer advances. Stage 3 is
  // the value past the last stage.
  if (!stop_ && stage_ < 3) {
    bool complete = true;
    // Every target of the stage must have passed, claimed or not. With two targets in stage 1, the
    // first pass leaves the stage as it is and the second moves it to 2.
    for (std::size_t i = 0; i < targets_.size(); ++i)
      if (plan_->targets[i].stage == stage_ && !targets_[i].gate_passed) complete = false;
    if (complete) {
      ++stage_;
      // Cleared so that the first claim of the next stage starts a new clock; the time between the
      // stages counts against neither.
      stage_deadline_.reset();
      if (stage_ == 3)
        phase_ = Phase::complete;
      else if (phase_ != Phase::paused)
        phase_ = Phase::ready;
    }
  }
  return result();
}

Checked<Snapshot> Engine::uncertain(std::size_t index, std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (index >= targets_.size()) return std::unexpected(code::kTargetBinding);
  // The target must belong to the current stage and have no report, but it need not have been
  // claimed. After completion the stage is 3, which no target has, so the call is refused.
  if (plan_->targets[index].stage != stage_ || targets_[index].report)
    return std::unexpected(code::kUncertainBinding);
  stop(StopReason::uncertain, index);
  return result();
}

Checked<Snapshot> Engine::authority_denied(std::size_t index, std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (index >= targets_.size()) return std::unexpected(code::kTargetBinding);
  // Applies only before the claim. Once a target holds a grant, its end is recorded through finish
  // or uncertain.
  if (plan_->targets[index].stage != stage_ || targets_[index].grant_id)
    return std::unexpected(code::kAuthorityBinding);
  stop(StopReason::authority_changed, index);
  return result();
}

Checked<Snapshot> Engine::pause(std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  if (phase_ != Phase::ready && phase_ != Phase::running && phase_ != Phase::paused)
    return std::unexpected(code::kTerminal);
  // Pausing twice is accepted. Claimed targets that have not crossed the dispatch boundary lose
  // their launch for good, while those beyond it run on and may report.
  phase_ = Phase::paused;
  forbid_pending_launches();
  return result();
}

Checked<Snapshot> Engine::resume(std::uint64_t now) {
  // Tested before observe, so a resume that was not due leaves the clock and the state untouched.
  if (phase_ != Phase::paused) return std::unexpected(code::kNotPaused);
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  // Passing the time may just have stopped the batch. The phase is then left alone and the call
  // still succeeds, so the caller has to look at the snapshot to learn whether work goes on.
  if (phase_ == Phase::paused) {
    const bool in_flight =
        std::ranges::any_of(targets_, [](const TargetState& t) { return t.grant_id && !t.report; });
    phase_ = in_flight ? Phase::running : Phase::ready;
  }
  return result();
}

Checked<Snapshot> Engine::cancel(std::uint64_t now) {
  if (auto observed = observe(now); !observed) return std::unexpected(observed.error());
  // Only completion is refused. Cancelling a stopped batch succeeds and keeps the original reason.
  if (phase_ == Phase::complete) return std::unexpected(code::kTerminal);
  stop(StopReason::cancelled, std::nullopt);
  return result();
}

std::optional<std::string> Engine::snapshot_digest() const {
  // The three flags are passed as false here, while Snapshot::canonical_text passes its own
  // fields; both digests agree only as long as those fields are false. Although const, this method
  // updates the text and digest caches, so simultaneous calls on one engine need a lock.
  auto text = Snapshot::write_canonical(plan_digest_, stage_, phase_, stop_, targets_, false,
                                              false, false, &target_texts_);
  if (!text) return std::nullopt;
  // The hash is computed again only when the text differs from the one last hashed. The empty
  // digest covers the first call.
  if (digest_.empty() || *text != digested_text_) {
    digest_ = core::sha256_hex(*text);
    digested_text_ = std::move(*text);
  }
  return digest_;
}

// In quiet mode a successful call returns a default Snapshot and saves copying all the targets. It
// says nothing about the batch, so such a caller reads the state through snapshot or
// snapshot_digest.
Snapshot Engine::result() const { return quiet_ ? Snapshot{} : snapshot(); }

Snapshot Engine::snapshot() const {
  // Members not named here keep their default values. The targets are copied, so the result does
  // not follow later changes of the engine.
  return Snapshot{.plan_digest = plan_digest_,
                  .stage = stage_,
                  .phase = phase_,
                  .stop = stop_,
                  .targets = targets_};
}

}  // namespace orvex_terminal_policy::batch
