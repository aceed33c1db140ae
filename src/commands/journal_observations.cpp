// What leaves a journal: command event observations for the audit trail, runbook event
// observations and the runbook local observation record, and the readers that turn an audit
// list back into a validated state.
#include "commands/terminal_command_journal.h"

#include "identity/terminal_identity.h"

namespace terminal_command_journal {

namespace {

// Given by audit_events when the stored state carries a runbook context; those journals go through
// runbook_audit_events instead.
constexpr std::string_view kRunbookAuditRefused =
    "Runbook observations require a separate source-bound audit protocol.";
constexpr std::string_view kAuditEmpty = "Audit journal is empty.";
constexpr std::string_view kAuditBinding = "Audit binding invalid.";
constexpr std::string_view kAuditObservation = "Audit observation invalid.";
constexpr std::string_view kAuditMetadata = "Audit observation metadata invalid.";
constexpr std::string_view kAuditEvent = "Audit event invalid.";

constexpr std::string_view kSourceBound = "Source-bound journal unavailable.";
constexpr std::string_view kRetainedMismatch =
    "Retained runbook metadata does not match the original authorization.";
constexpr std::string_view kRunbookEmpty = "Runbook audit journal is empty.";
constexpr std::string_view kRunbookBinding = "Runbook audit binding invalid.";
constexpr std::string_view kRunbookContext = "Runbook audit context invalid.";
constexpr std::string_view kRunbookSource = "Runbook audit source metadata invalid.";
constexpr std::string_view kRunbookEvent = "Runbook audit event invalid.";
constexpr std::string_view kRunbookIncomplete = "Runbook audit event metadata incomplete.";

// Builds a core::Status for the validators; the functions here that return a core::Result call
// core::fail themselves.
core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// Equal size plus the presence of each key rules out extra members, provided the listed keys are
// distinct. Five members with "extra" in place of "hash" pass the size test and fail on the
// lookup.
bool has_exactly(const Value& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto key : keys)
    if (!object.contains(std::string(key))) return false;
  return true;
}

// The type is tested first because a comparison with 1 alone could also accept a float such as
// 1.0.
bool is_integer_one(const Value& v) { return core::json::is_integer(v) && v == 1; }

}  // namespace

// ---- Command audit ----------------------------------------------------------------------------

std::vector<Value> audit_observations_of(const State& state) {
  std::vector<Value> out;
  out.reserve(state.events.size());
  // Serialised once and copied into each observation, so the whole list carries one equal binding,
  // which validate_audit_observations insists on.
  const Value binding = state.binding.to_json();
  for (const auto& event : state.events) {
    Value o = Value::object();
    o["schema_version"] = 1;
    o["kind"] = "device_command_observation";
    o["binding"] = binding;
    o["data"] = event.data.to_json();
    // The stored hash is copied, not recomputed; a reader of the list checks it against the data.
    o["hash"] = event.hash;
    out.push_back(std::move(o));
  }
  return out;
}

core::Result<std::vector<Value>> audit_events(const std::string& folder) {
  auto state = QS_TRY(read_state(folder));
  // audit_observations_of writes no runbook member, so letting such a state through would silently
  // drop its source context.
  if (state.runbook) return core::fail(std::string(kRunbookAuditRefused));
  return audit_observations_of(state);
}

// Cuts an observation down to the {data, hash} object that Event::read accepts. The caller has
// already checked that both members are present.
Value json_value_event(const Value& observation) {
  Value v = Value::object();
  const Value& data = core::json::member(observation, "data");
  const Value& h = core::json::member(observation, "hash");
  v["data"] = data;
  v["hash"] = h;
  return v;
}

// Rebuilds a State from the list and lets State::validate judge it, so an exported list obeys the
// same sequence, hash chain and phase rules as a stored journal. The runbook stays unset, so the
// runbook rules do not apply.
core::Status validate_audit_observations(std::span<const Value> observations) {
  if (observations.empty()) return fail(kAuditEmpty);
  // The first element's binding is the reference for the whole list and is read before the loop,
  // so an unreadable one is reported as a binding error ahead of the metadata checks.
  const Value& first_binding = core::json::member(observations.front(), "binding");
  auto binding = Binding::read(first_binding);
  if (!binding) return fail(kAuditBinding);
  State state{.schema_version = 1, .binding = std::move(*binding)};
  for (const auto& o : observations) {
    if (!o.is_object()) return fail(kAuditObservation);
    // The exact key check must stay first: operator[] on a const object needs the key to exist,
    // and the short circuit keeps the later lookups from running without it.
    if (!has_exactly(o, {"schema_version", "kind", "binding", "data", "hash"}) ||
        !is_integer_one(o["schema_version"]) || o["kind"] != "device_command_observation" ||
        !core::json::equal(o["binding"], first_binding))
      return fail(kAuditMetadata);
    auto event = Event::read(json_value_event(o));
    if (!event) return fail(kAuditEvent);
    state.events.push_back(std::move(*event));
  }
  // No digests are passed, so each event's hash is recomputed from its data here.
  return state.validate();
}

// ---- Runbook observations ---------------------------------------------------------------------

std::vector<Value> runbook_observations_of(const State& state) {
  std::vector<Value> out;
  out.reserve(state.events.size());
  const Value binding = state.binding.to_json();
  // A state without a runbook gets null here. The callers in this namespace that export runbook
  // events refuse such a state beforehand.
  const Value runbook = state.runbook ? state.runbook->to_json() : Value(nullptr);
  for (const auto& event : state.events) {
    Value o = Value::object();
    o["schema_version"] = 1;
    // The distinct kind and the extra runbook member keep the two observation forms apart, since
    // each validator demands its own kind and exact key set.
    o["kind"] = "device_runbook_command_observation";
    o["binding"] = binding;
    o["runbook"] = runbook;
    o["data"] = event.data.to_json();
    o["hash"] = event.hash;
    out.push_back(std::move(o));
  }
  return out;
}

// Ties a retained state to the grant the caller holds: the binding is rebuilt with binding_of and
// compared whole, then the context fields that come from the grant are compared one by one.
// context_of takes original_issued_at and device_public_hex from outside the grant, so neither
// takes part.
core::Status check_runbook_state_binding(const State& state, const RunbookGrant& grant,
                                         std::string_view grant_digest,
                                         const GrantEnvelope& envelope) {
  if (!state.runbook) return fail(kSourceBound);
  const RunbookContext& c = *state.runbook;
  const bool same = state.binding == binding_of(grant, grant_digest, envelope) &&
                    c.proposal_id == grant.proposal_id && c.session_id == grant.session_id &&
                    c.source == grant.source &&
                    c.source_state_digest == grant.source_state_digest &&
                    c.conditions_digest == grant.conditions_digest &&
                    c.authority_digest == grant.authority_digest &&
                    c.original_request_id == grant.request_id &&
                    c.original_request_digest == grant.request_digest;
  if (!same) return fail(kRetainedMismatch);
  return {};
}

core::Result<std::vector<Value>> runbook_audit_events(const std::string& folder,
                                                      const RunbookGrant& grant,
                                                      std::string_view grant_digest,
                                                      const GrantEnvelope& envelope) {
  // Only loads the state; the overload that takes a State does the matching and the export.
  return runbook_audit_events(QS_TRY(read_state(folder)), grant, grant_digest, envelope);
}

core::Result<std::vector<Value>> runbook_audit_events(const State& state, const RunbookGrant& grant,
                                                      std::string_view grant_digest,
                                                      const GrantEnvelope& envelope) {
  // Compares binding and context only. It does not walk the hash chain, which is the work of
  // State::validate.
  QS_TRY(check_runbook_state_binding(state, grant, grant_digest, envelope));
  return runbook_observations_of(state);
}

core::Result<Value> observe_runbook(const std::string& folder, const RunbookGrant& grant,
                                    std::string_view grant_digest,
                                    const GrantEnvelope& envelope) {
  return observe_runbook(QS_TRY(read_state(folder)), grant, grant_digest, envelope);
}

core::Result<Value> observe_runbook(const State& state, const RunbookGrant& grant,
                                    std::string_view grant_digest, const GrantEnvelope& envelope) {
  QS_TRY(check_runbook_state_binding(state, grant, grant_digest, envelope));
  if (!state.runbook) return core::fail(std::string(kSourceBound));
  const RunbookContext& c = *state.runbook;
  // Needs at least one event, a rule State::validate enforces; back() on an empty vector is
  // undefined.
  const Event& last = state.events.back();
  // The last phase cannot tell whether a process ran, because finished may directly follow
  // dispatch_boundary. Such a journal reports phase "finished" with process_started false, so all
  // events are scanned.
  bool started = false;
  Value consumption_id = nullptr;
  for (const auto& event : state.events) {
    if (event.data.phase == Phase::started) started = true;
    // Keeps the first consumption found. In a valid state only the consumed event has one, and the
    // id stays null when the journal ended before that phase.
    if (event.data.consumption && consumption_id.is_null())
      consumption_id = event.data.consumption->consumption_id;
  }
  Value v = Value::object();
  v["schema_version"] = 1;
  v["kind"] = "terminal_runbook_local_observation";
  v["tenant_id"] = grant.tenant_id;
  v["workspace_id"] = grant.workspace_id;
  v["requester_id"] = grant.requester_id;
  v["device_id"] = grant.device_id;
  v["grant_id"] = grant.grant_id;
  v["grant_digest"] = std::string(grant_digest);
  v["source"] = c.source.to_json();
  v["proposal_id"] = c.proposal_id;
  v["review_digest"] = grant.review_digest;
  v["session_id"] = c.session_id;
  v["authority_digest"] = c.authority_digest;
  v["phase"] = phase_name(last.data.phase);
  // Before the finished event there is no outcome, and "unknown" stands in for it. A journal that
  // stops at started shows phase "started" with outcome "unknown", so the two members must be read
  // together.
  v["recorded_outcome"] = outcome_name(last.data.outcome.value_or(Outcome::unknown));
  v["last_recorded_at"] = last.data.at;
  v["event_count"] = state.events.size();
  v["event_head_digest"] = last.hash;
  v["process_started"] = started;
  v["consumption_id"] = consumption_id;
  v["recorded_exit_code"] = last.data.exit_code ? Value(*last.data.exit_code) : Value(nullptr);
  v["recorded_output_digest"] =
      last.data.output_digest ? Value(*last.data.output_digest) : Value(nullptr);
  // This and the next four members are constants, whatever the state holds: the record reports
  // what the local journal retains and gives no permission to retry or dispatch.
  v["observation_basis"] = "retained_local_journal";
  v["operation_correlation"] = "grant_only";
  v["retry_authorized"] = false;
  v["dispatch_authorized"] = false;
  v["server_outcome_attested"] = false;
  return v;
}

core::Result<State> runbook_observation_state(std::span<const Value> list) {
  // With no texts, State::validate recomputes the hashes from the parsed data.
  return runbook_observation_state(list, {});
}

// Turns an observation list back into a validated State. data_texts is either empty or holds one
// text per element in list order, each being that element's own data as received; the texts are
// hashed but not parsed or compared with the data here.
core::Result<State> runbook_observation_state(std::span<const Value> list,
                                              std::span<const std::string_view> data_texts) {
  if (list.empty()) return core::fail(std::string(kRunbookEmpty));
  if (!data_texts.empty() && data_texts.size() != list.size())
    return core::fail(std::string(kRunbookIncomplete));
  std::vector<std::string> data_digests;
  const Value& first_binding = core::json::member(list.front(), "binding");
  const Value& first_runbook = core::json::member(list.front(), "runbook");
  auto binding = Binding::read(first_binding);
  if (!binding) return core::fail(std::string(kRunbookBinding));
  auto runbook = RunbookContext::read(first_runbook);
  if (!runbook) return core::fail(std::string(kRunbookContext));
  State state{.schema_version = 1, .binding = std::move(*binding), .runbook = std::move(*runbook)};
  for (const auto& o : list) {
    // As in the command audit, the object and key tests must precede the const lookups. Binding
    // and runbook must equal those of the first element, so observations from two journals cannot
    // be mixed.
    if (!o.is_object() ||
        !has_exactly(o, {"schema_version", "kind", "binding", "runbook", "data", "hash"}) ||
        !is_integer_one(o["schema_version"]) ||
        o["kind"] != "device_runbook_command_observation" ||
        !core::json::equal(o["binding"], first_binding) ||
        !core::json::equal(o["runbook"], first_runbook))
      return core::fail(std::string(kRunbookSource));
    // The event {data, hash} read in place; its data must be written back exactly.
    const Value& data = core::json::member(o, "data");
    const Value& hash = core::json::member(o, "hash");
    auto event_data = EventData::read(data);
    // The string test also protects the get_ref below, which throws on another type.
    if (!event_data || !hash.is_string()) return core::fail(std::string(kRunbookEvent));
    // EventData::read is more lenient than to_json. A phase given as {"started": null} is read but
    // written back as "started", so it is refused here.
    if (!core::json::equal(event_data->to_json(), data))
      return core::fail(std::string(kRunbookIncomplete));
    state.events.push_back(
        Event{.data = std::move(*event_data), .hash = hash.get_ref<const std::string&>()});
    // Equal to what was read, the data's received text is the one its hash covers.
    if (!data_texts.empty()) {
      // One digest is added per pass, so the size before the push is the index of the current
      // element: on the third element it is 2.
      const std::string_view text = data_texts[data_digests.size()];
      // The same bound that hash() puts on canonical text, applied before hashing.
      if (text.size() > kCanonicalBound) return core::fail(std::string(kRunbookIncomplete));
      data_digests.push_back(terminal_identity::hash(text));
    }
  }
  // Without texts data_digests is empty and the hashes are recomputed; otherwise each digest must
  // equal the stored hash of its event.
  QS_TRY(state.validate(data_digests));
  return state;
}

core::Status validate_runbook_audit_observations(std::span<const Value> list) {
  QS_TRY(runbook_observation_state(list));
  return {};
}

core::Result<std::vector<Value>> Journal::runbook_process_events() const {
  // Validation must come first, since it guarantees the non-empty list that back() needs. No phase
  // may follow finished, so looking at the last event is enough to know the journal is complete.
  QS_TRY(state_.validate());
  if (!state_.runbook || state_.events.back().data.phase != Phase::finished)
    return core::fail("A completed source journal is required.");
  return runbook_observations_of(state_);
}

}  // namespace terminal_command_journal
