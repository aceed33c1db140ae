// Journal records: binding and runbook context, events and state, the journal hash and the
// rulebook every stored state obeys.
#include <algorithm>
#include <limits>

#include "commands/terminal_command_journal.h"
#include "core/record.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"

namespace terminal_command_journal {

namespace {

// Each sentence names one group of rules. State::validate stops at the first broken rule, so the
// order of its checks decides which sentence a caller sees.
constexpr std::string_view kBindingInvalid = "Command journal binding invalid.";
constexpr std::string_view kContextInvalid = "Runbook journal source context invalid.";
constexpr std::string_view kJournalInvalid = "Command journal invalid.";
constexpr std::string_view kContinuity = "Command journal continuity invalid.";
constexpr std::string_view kTransition = "Command journal transition invalid.";
constexpr std::string_view kRequestInvalid = "Command consumption request invalid.";
constexpr std::string_view kExpiredRequest = "Expired command consumption request.";
constexpr std::string_view kReceiptMissing = "Command consumption receipt missing.";
constexpr std::string_view kReceiptInvalid = "Command consumption receipt invalid.";
constexpr std::string_view kProcessInvalid = "Command process identity invalid.";
constexpr std::string_view kOutcomeMissing = "Command outcome missing.";
constexpr std::string_view kOutcomeInvalid = "Command outcome invalid.";
constexpr std::string_view kUnexpected = "Unexpected command journal metadata.";
constexpr std::string_view kDispatchReceiptMissing = "Command receipt missing.";
constexpr std::string_view kDispatchExpired = "Command dispatch authority expired.";

// The order must match the enumerators of Phase, numbered from 0, because phase_name indexes by
// value and read_enum casts the index back. These names also enter the hashed event text, so
// renaming one breaks the hashes of stored events.
constexpr std::string_view kPhaseNames[] = {"received",          "consume_pending", "consumed",
                                            "dispatch_boundary", "started",         "finished"};
// The same order and naming rule holds for Outcome.
constexpr std::string_view kOutcomeNames[] = {"succeeded", "failed", "timed_out", "cancelled",
                                              "unknown"};

core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// Reads an enum from a plain string or from an object with one null member, then turns the index
// of the name into the enumerator: "consumed" is found at index 2 and becomes the Phase with value
// 2. An unlisted name is an error, not a default.
template <class E, std::size_t N>
core::Result<E> read_enum(const Value& value, const std::string_view (&names)[N],
                          std::string_view type) {
  std::string text;
  // The size is tested before begin() is used, since an empty object has no first member to read.
  if (value.is_object()) {
    // The object form {"name": null}.
    if (value.size() != 1 || !value.begin().value().is_null())
      return core::fail(core::record::invalid_type(value, type));
    text = value.begin().key();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    return core::fail(core::record::invalid_type(value, type));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<E>(i);
  return core::fail(core::record::unknown_variant(text, std::span(names, N)));
}

// The runbook step source nested in a context: an object of its nine members or the array of
// their values in order; only the types are checked.
core::Result<runbook_grants::Source> read_source(const Value& value) {
  // Ranges are left to RunbookContext::validate: a command_index of 500 is read here and refused
  // there.
  core::record::Reader r(value, "struct Source",
                         {"runbook_id", "runbook_revision", "manifest_digest", "plan_id",
                          "plan_digest", "step_id", "step_digest", "command_index",
                          "source_command_digest"});
  runbook_grants::Source s{.runbook_id = r.string("runbook_id"),
                           .runbook_revision = r.u64("runbook_revision"),
                           .manifest_digest = r.string("manifest_digest"),
                           .plan_id = r.string("plan_id"),
                           .plan_digest = r.string("plan_digest"),
                           .step_id = r.string("step_id"),
                           .step_digest = r.string("step_digest"),
                           .command_index = r.u64("command_index"),
                           .source_command_digest = r.string("source_command_digest")};
  // The field calls yield plain values and the Result comes from finish, so the struct counts as
  // read only once finish has returned it. The other readers below follow the same pattern.
  return r.finish(std::move(s));
}

Value optional_text(const std::optional<std::string>& text) {
  // An absent text becomes an explicit null, so the member stays in the object and in the hashed
  // text.
  return text ? Value(*text) : Value(nullptr);
}

}  // namespace

// ---- Text shapes ------------------------------------------------------------------------------

bool identifier_text(std::string_view text) {
  // Accepts 1 to 128 bytes; an empty text is refused.
  if (text.empty() || text.size() > 128) return false;
  // Explicit ASCII ranges keep the result independent of the locale and refuse spaces, slashes and
  // non-ASCII bytes.
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == ':' || c == '-';
  });
}

bool uuid_id(std::string_view text) { return core::is_canonical_uuid(text); }

// The length counts characters, not bytes. Uppercase is refused, so a value has one spelling and
// plain string comparison is enough to match digests.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// ---- Binding ----------------------------------------------------------------------------------

core::Result<Binding> Binding::read(const Value& value) {
  // Checks shape and types only; Binding::validate applies the formats and the time rules.
  core::record::Reader r(value, "struct Binding",
                         {"tenant_id", "workspace_id", "requester_id", "device_id", "grant_id",
                          "nonce", "grant_digest", "review_digest", "command_digest",
                          "issuer_key_id", "grant_signature", "issued_at", "expires_at"});
  Binding b{.tenant_id = r.string("tenant_id"),
            .workspace_id = r.string("workspace_id"),
            .requester_id = r.string("requester_id"),
            .device_id = r.string("device_id"),
            .grant_id = r.string("grant_id"),
            .nonce = r.string("nonce"),
            .grant_digest = r.string("grant_digest"),
            .review_digest = r.string("review_digest"),
            .command_digest = r.string("command_digest"),
            .issuer_key_id = r.string("issuer_key_id"),
            .grant_signature = r.string("grant_signature"),
            .issued_at = r.u64("issued_at"),
            .expires_at = r.u64("expires_at")};
  return r.finish(std::move(b));
}

Value Binding::to_json() const {
  // The member names must stay in step with the list in Binding::read. Observations carry this
  // same object, so a change here also changes what the audit readers compare.
  Value v = Value::object();
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["requester_id"] = requester_id;
  v["device_id"] = device_id;
  v["grant_id"] = grant_id;
  v["nonce"] = nonce;
  v["grant_digest"] = grant_digest;
  v["review_digest"] = review_digest;
  v["command_digest"] = command_digest;
  v["issuer_key_id"] = issuer_key_id;
  v["grant_signature"] = grant_signature;
  v["issued_at"] = issued_at;
  v["expires_at"] = expires_at;
  return v;
}

core::Status Binding::validate() const {
  // issued_at < expires_at is tested before the subtraction, which would wrap for unsigned values
  // in the wrong order. The lifetime is therefore 1 to 300: issued at 1000, an expiry of 1300
  // passes, while 1000 and 1301 are refused.
  const bool ok = identifier_text(tenant_id) && identifier_text(workspace_id) &&
                  identifier_text(requester_id) && identifier_text(issuer_key_id) &&
                  uuid_id(device_id) && uuid_id(grant_id) && uuid_id(nonce) &&
                  digest_text(grant_digest) && digest_text(review_digest) &&
                  digest_text(command_digest) && lower_hex(grant_signature, 128) &&
                  issued_at < expires_at && expires_at - issued_at <= 300;
  if (!ok) return fail(kBindingInvalid);
  return {};
}

// ---- Runbook context --------------------------------------------------------------------------

core::Result<RunbookContext> RunbookContext::read(const Value& value) {
  core::record::Reader r(value, "struct RunbookContext",
                         {"schema_version", "kind", "proposal_id", "session_id", "source",
                          "source_state_digest", "conditions_digest", "authority_digest",
                          "original_request_id", "original_request_digest", "original_issued_at",
                          "device_public_hex"});
  // schema_version and kind are only read here; validate compares them with the values it accepts.
  RunbookContext c{.schema_version = r.u32("schema_version"),
                   .kind = r.string("kind"),
                   .proposal_id = r.string("proposal_id"),
                   .session_id = r.string("session_id"),
                   .source = r.required("source", read_source),
                   .source_state_digest = r.string("source_state_digest"),
                   .conditions_digest = r.string("conditions_digest"),
                   .authority_digest = r.string("authority_digest"),
                   .original_request_id = r.string("original_request_id"),
                   .original_request_digest = r.string("original_request_digest"),
                   .original_issued_at = r.u64("original_issued_at"),
                   .device_public_hex = r.string("device_public_hex")};
  return r.finish(std::move(c));
}

Value RunbookContext::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["proposal_id"] = proposal_id;
  v["session_id"] = session_id;
  // The source is nested as its own object, which read_source takes back.
  v["source"] = source.to_json();
  v["source_state_digest"] = source_state_digest;
  v["conditions_digest"] = conditions_digest;
  v["authority_digest"] = authority_digest;
  v["original_request_id"] = original_request_id;
  v["original_request_digest"] = original_request_digest;
  v["original_issued_at"] = original_issued_at;
  v["device_public_hex"] = device_public_hex;
  return v;
}

// Takes the times of the binding, because the context holds only the time of the original request
// and the two must fit together.
core::Status RunbookContext::validate(std::uint64_t issued_at, std::uint64_t expires_at) const {
  // The order of the time tests matters, as issued_at >= original_issued_at keeps the unsigned
  // subtraction from wrapping. With an original time of 1000, issue times 1000 to 1120 pass, while
  // 999 and 1121 are refused. Revisions run from 1 to 128, command indexes from 0 to 127, and
  // expires_at must lie strictly below kSafeTimeLimit.
  const bool ok =
      schema_version == 1 && kind == "terminal_runbook_dispatch_context" &&
      uuid_id(proposal_id) && uuid_id(session_id) && uuid_id(original_request_id) &&
      uuid_id(source.runbook_id) && source.runbook_revision >= 1 &&
      source.runbook_revision <= 128 && source.command_index <= 127 &&
      identifier_text(source.plan_id) && identifier_text(source.step_id) &&
      digest_text(source_state_digest) && digest_text(conditions_digest) &&
      digest_text(authority_digest) && digest_text(original_request_digest) &&
      digest_text(device_public_hex) && digest_text(source.manifest_digest) &&
      digest_text(source.plan_digest) && digest_text(source.step_digest) &&
      digest_text(source.source_command_digest) && issued_at >= original_issued_at &&
      issued_at - original_issued_at <= 120 && expires_at < kSafeTimeLimit;
  if (!ok) return fail(kContextInvalid);
  return {};
}

// Maps a grant and its envelope to the binding a journal keeps. check_runbook_state_binding
// rebuilds the binding this way and compares it with the retained one, so a changed mapping would
// make existing journals mismatch.
Binding binding_of(const RunbookGrant& grant, std::string_view grant_digest,
                   const GrantEnvelope& envelope) {
  return Binding{.tenant_id = grant.tenant_id,
                 .workspace_id = grant.workspace_id,
                 .requester_id = grant.requester_id,
                 .device_id = grant.device_id,
                 .grant_id = grant.grant_id,
                 .nonce = grant.nonce,
                 .grant_digest = std::string(grant_digest),
                 .review_digest = grant.review_digest,
                 .command_digest = grant.command_digest,
                 .issuer_key_id = envelope.key_id,
                 .grant_signature = envelope.signature,
                 .issued_at = grant.issued_at,
                 .expires_at = grant.expires_at};
}

RunbookContext context_of(const RunbookGrant& grant, std::uint64_t request_issued_at,
                          std::string_view device_public_hex) {
  // The schema version and kind are the literals RunbookContext::validate requires, so change them
  // together. request_issued_at becomes original_issued_at, from which validate allows the grant's
  // own issue time to lag by at most 120.
  return RunbookContext{.schema_version = 1,
                        .kind = "terminal_runbook_dispatch_context",
                        .proposal_id = grant.proposal_id,
                        .session_id = grant.session_id,
                        .source = grant.source,
                        .source_state_digest = grant.source_state_digest,
                        .conditions_digest = grant.conditions_digest,
                        .authority_digest = grant.authority_digest,
                        .original_request_id = grant.request_id,
                        .original_request_digest = grant.request_digest,
                        .original_issued_at = request_issued_at,
                        .device_public_hex = std::string(device_public_hex)};
}

// ---- Phase and outcome ------------------------------------------------------------------------

std::string_view phase_name(Phase phase) { return kPhaseNames[static_cast<int>(phase)]; }
std::string_view outcome_name(Outcome outcome) {
  // Plain indexing without a range check, so the value must be a real enumerator. read_outcome
  // yields only such values.
  return kOutcomeNames[static_cast<int>(outcome)];
}

core::Result<Phase> read_phase(const Value& value) {
  return read_enum<Phase>(value, kPhaseNames, "enum Phase");
}
core::Result<Outcome> read_outcome(const Value& value) {
  return read_enum<Outcome>(value, kOutcomeNames, "enum Outcome");
}

// Appends a bare member such as "outcome":"failed" with no braces or comma, which are left to the
// caller. The names hold only lowercase letters and underscores, so no JSON escaping is needed.
void write_outcome_field(std::string& out, Outcome outcome) {
  out += "\"outcome\":\"";
  out += outcome_name(outcome);
  out += '"';
}

// ---- Consumption, events, state ---------------------------------------------------------------

core::Result<Consumption> Consumption::read(const Value& value) {
  // Only the types are checked here. Whether the receipt answers the pending request can be told
  // only by State::validate, which sees both events.
  core::record::Reader r(value, "struct Consumption",
                         {"request_id", "request_digest", "consumption_id", "receipt_digest",
                          "dispatch_deadline"});
  Consumption c{.request_id = r.string("request_id"),
                .request_digest = r.string("request_digest"),
                .consumption_id = r.string("consumption_id"),
                .receipt_digest = r.string("receipt_digest"),
                .dispatch_deadline = r.u64("dispatch_deadline")};
  return r.finish(std::move(c));
}

Value Consumption::to_json() const {
  Value v = Value::object();
  v["request_id"] = request_id;
  v["request_digest"] = request_digest;
  v["consumption_id"] = consumption_id;
  v["receipt_digest"] = receipt_digest;
  v["dispatch_deadline"] = dispatch_deadline;
  return v;
}

core::Result<EventData> EventData::read(const Value& value) {
  core::record::Reader r(value, "struct EventData",
                         {"sequence", "previous_hash", "phase", "at", "request_id",
                          "request_digest", "consumption", "process_id", "outcome", "exit_code",
                          "output_digest"});
  // Any phase may carry any optional field at this stage; State::validate later refuses those that
  // do not belong to the phase.
  EventData d;
  d.sequence = r.u64("sequence");
  d.previous_hash = r.optional("previous_hash", core::record::as_string);
  d.phase = r.required("phase", read_phase);
  d.at = r.u64("at");
  d.request_id = r.optional("request_id", core::record::as_string);
  d.request_digest = r.optional("request_digest", core::record::as_string);
  // Nested reader: a consumption that is present must itself be complete.
  d.consumption = r.optional("consumption", Consumption::read);
  d.process_id = r.optional("process_id", core::record::as_u32);
  d.outcome = r.optional("outcome", read_outcome);
  d.exit_code = r.optional("exit_code", core::record::as_i32);
  d.output_digest = r.optional("output_digest", core::record::as_string);
  return r.finish(std::move(d));
}

Value EventData::to_json() const {
  // This object is what hash(EventData) covers. All eleven members are written, with null for the
  // absent ones, so adding, renaming or omitting a member changes the hash of each stored event
  // and breaks its continuity check.
  Value v = Value::object();
  v["sequence"] = sequence;
  v["previous_hash"] = optional_text(previous_hash);
  v["phase"] = phase_name(phase);
  v["at"] = at;
  v["request_id"] = optional_text(request_id);
  v["request_digest"] = optional_text(request_digest);
  v["consumption"] = consumption ? consumption->to_json() : Value(nullptr);
  v["process_id"] = process_id ? Value(*process_id) : Value(nullptr);
  v["outcome"] = outcome ? Value(outcome_name(*outcome)) : Value(nullptr);
  v["exit_code"] = exit_code ? Value(*exit_code) : Value(nullptr);
  v["output_digest"] = optional_text(output_digest);
  return v;
}

core::Result<Event> Event::read(const Value& value) {
  core::record::Reader r(value, "struct Event", {"data", "hash"});
  // The hash is taken as stored and not compared with the data until State::validate runs.
  Event e{.data = r.required("data", EventData::read), .hash = r.string("hash")};
  return r.finish(std::move(e));
}

Value Event::to_json() const {
  Value v = Value::object();
  v["data"] = data.to_json();
  v["hash"] = hash;
  return v;
}

core::Result<State> State::read(const Value& value) {
  core::record::Reader r(value, "struct State", {"schema_version", "binding", "runbook", "events"});
  // Reads structure only. A state returned from here may still break the journal rules, so call
  // validate before relying on it.
  State s;
  s.schema_version = r.u32("schema_version");
  s.binding = r.required("binding", Binding::read);
  s.runbook = r.optional("runbook", RunbookContext::read);
  s.events = r.required("events", core::record::list_of(Event::read));
  return r.finish(std::move(s));
}

core::Result<State> State::read_text(std::string_view text) {
  // Goes through State::read, so the result still needs validate.
  return core::record::from_text(text, State::read);
}

Value State::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["binding"] = binding.to_json();
  // An absent runbook is left out rather than written as null, so a plain command journal has no
  // such member in its canonical text. EventData::to_json does the opposite for its optional
  // fields.
  if (runbook) v["runbook"] = runbook->to_json();
  Value list = Value::array();
  for (const auto& event : events) list.push_back(event.to_json());
  v["events"] = std::move(list);
  return v;
}

// ---- Hash -------------------------------------------------------------------------------------

core::Result<std::string> hash(const Value& value) {
  // The hash is taken over the canonical text, not the Value itself. If that text cannot be
  // produced within kCanonicalBound, the error is passed on and there is no hash.
  auto text = QS_TRY(terminal_identity::canonical_limited(value, kCanonicalBound));
  return terminal_identity::hash(text);
}

// Covers the event data alone, not the binding or runbook context. The data includes
// previous_hash, which chains the events: changing event 2 changes its hash, and event 3 no longer
// points to it.
core::Result<std::string> hash(const EventData& data) { return hash(data.to_json()); }

core::Result<std::string> canonical_state(const State& state) {
  // The whole state must fit the same bound that hash() applies to a single value.
  return terminal_identity::canonical_limited(state.to_json(), kCanonicalBound);
}

// ---- The rulebook -----------------------------------------------------------------------------

core::Status State::validate(std::span<const std::string> data_digests) const {
  // The binding is checked first because its times are the limits for the context and the events
  // below. An empty data_digests means hashes are recomputed; otherwise it supplies one ready
  // digest per event, in order.
  QS_TRY(binding.validate());
  if (runbook) QS_TRY(runbook->validate(binding.issued_at, binding.expires_at));
  // Six is the longest possible path, since the transitions below let each of the six phases occur
  // at most once.
  if (schema_version != 1 || events.empty() || events.size() > 6) return fail(kJournalInvalid);

  // Lowest time the next event may have: first the issue time, then the time of the event before.
  // Equal times are allowed.
  std::uint64_t lower = binding.issued_at;
  const Event* previous = nullptr;
  // These two point into the consume_pending event and are read when the consumed event is
  // checked. The events do not change during the loop, so the pointers stay valid.
  const std::string* request_id = nullptr;
  const std::string* request_digest = nullptr;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& event = events[i];
    const EventData& d = event.data;
    // Sequences start at 1 and have no gaps, so the event at index 0 must say 1.
    if (d.sequence != i + 1) return fail(kContinuity);
    // The first event must have no previous_hash and each later one must repeat the hash of its
    // predecessor, which was itself verified on the pass before.
    if (previous == nullptr ? d.previous_hash.has_value()
                            : (!d.previous_hash || *d.previous_hash != previous->hash))
      return fail(kContinuity);
    if (d.at < lower) return fail(kContinuity);
    // Only runbook journals have this upper limit on event times; it matches the one their context
    // puts on expires_at.
    if (runbook && d.at >= kSafeTimeLimit) return fail(kContinuity);
    // Either recomputes the hash or compares the supplied digest. The index test refuses a list
    // with fewer digests than events instead of reading past its end.
    if (data_digests.empty() ? QS_TRY(hash(d)) != event.hash
                             : i >= data_digests.size() || data_digests[i] != event.hash)
      return fail(kContinuity);

    // Transition.
    const std::optional<Phase> before =
        previous ? std::optional<Phase>(previous->data.phase) : std::nullopt;
    // Starts as false, so a phase no case covers is refused. An empty before equals no phase,
    // which leaves received as the only possible first event.
    bool allowed = false;
    switch (d.phase) {
      case Phase::received: allowed = !before; break;
      case Phase::consume_pending: allowed = before == Phase::received; break;
      case Phase::consumed: allowed = before == Phase::consume_pending; break;
      case Phase::dispatch_boundary: allowed = before == Phase::consumed; break;
      case Phase::started: allowed = before == Phase::dispatch_boundary; break;
      // Once the dispatch boundary is reached any outcome may end the journal, subject to the
      // outcome rules below. From consume_pending or consumed only unknown may, so consume_pending
      // followed by finished with failed is refused. Finishing straight from received is not
      // allowed.
      case Phase::finished:
        allowed = before == Phase::dispatch_boundary || before == Phase::started ||
                  ((before == Phase::consume_pending || before == Phase::consumed) &&
                   d.outcome == Outcome::unknown);
        break;
    }
    if (!allowed) return fail(kTransition);

    // The phase's own rules.
    switch (d.phase) {
      case Phase::received:
      case Phase::dispatch_boundary: break;
      case Phase::consume_pending:
        // Presence is tested before each dereference, and both values must be well formed because
        // the receipt is matched against them.
        if (!d.request_id || !uuid_id(*d.request_id) || !d.request_digest ||
            !digest_text(*d.request_digest))
          return fail(kRequestInvalid);
        // Strict limit: a request at the very moment of expiry is already too late.
        if (d.at >= binding.expires_at) return fail(kExpiredRequest);
        request_id = &*d.request_id;
        request_digest = &*d.request_digest;
        break;
      case Phase::consumed: {
        if (!d.consumption) return fail(kReceiptMissing);
        const Consumption& c = *d.consumption;
        // Latest deadline a receipt may set, clamped at the top of the range so that the addition
        // cannot wrap. At the maximum minus 15 the sum still fits exactly; anything later takes
        // the maximum.
        const std::uint64_t window =
            d.at > std::numeric_limits<std::uint64_t>::max() - 15 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : d.at + 15;
        // The receipt must name the pending request, and its deadline must lie after the event but
        // no later than 15 beyond it or the binding's expiry, whichever comes first. Consumed at
        // 1000 with expiry 1300, deadlines 1001 to 1015 pass; with expiry 1010, only 1001 to 1010
        // do.
        const bool ok = request_id && c.request_id == *request_id && request_digest &&
                        c.request_digest == *request_digest && uuid_id(c.consumption_id) &&
                        digest_text(c.receipt_digest) && d.at < c.dispatch_deadline &&
                        c.dispatch_deadline <= window &&
                        c.dispatch_deadline <= binding.expires_at;
        if (!ok) return fail(kReceiptInvalid);
        break;
      }
      case Phase::started:
        // Zero is refused as well as an absent id, so a started event names a concrete process.
        if (!d.process_id || *d.process_id == 0) return fail(kProcessInvalid);
        break;
      case Phase::finished: {
        if (!d.outcome) return fail(kOutcomeMissing);
        // An output digest is optional for a known outcome, but must be well formed when present.
        bool ok = !d.output_digest || digest_text(*d.output_digest);
        // Unknown means no result was recorded, so an exit code or output digest beside it would
        // contradict it.
        if (*d.outcome == Outcome::unknown && (d.exit_code || d.output_digest)) ok = false;
        // Success needs a recorded start and exit code 0. The other outcomes set no rule on the
        // exit code, and failed may directly follow dispatch_boundary.
        if (*d.outcome == Outcome::succeeded &&
            (before != Phase::started || !d.exit_code || *d.exit_code != 0))
          ok = false;
        if (!ok) return fail(kOutcomeInvalid);
        break;
      }
    }

    // Fields of other phases.
    const bool foreign =
        (d.phase != Phase::consume_pending && (d.request_id || d.request_digest)) ||
        (d.phase != Phase::consumed && d.consumption) ||
        (d.phase != Phase::started && d.process_id) ||
        (d.phase != Phase::finished && (d.outcome || d.exit_code || d.output_digest));
    // Runs after the phase's own rules, so a missing own field is reported first. A started event
    // with process_id 42 and exit_code 0 passes the switch and is refused here.
    if (foreign) return fail(kUnexpected);

    // The transition check has already required a consumed event just before this one, so previous
    // is not null.
    if (d.phase == Phase::dispatch_boundary) {
      if (!previous->data.consumption) return fail(kDispatchReceiptMissing);
      // The deadline itself is too late: with 1015, a boundary at 1014 passes and one at 1015 does
      // not. As the deadline never exceeds expires_at, this also keeps dispatch within the
      // binding's lifetime. Started and finished events have no such limit and may come later.
      if (d.at >= previous->data.consumption->dispatch_deadline) return fail(kDispatchExpired);
    }

    // Moved forward only after the event has passed every rule, so the next pass compares against
    // a checked event.
    lower = d.at;
    previous = &event;
  }
  return {};
}

}  // namespace terminal_command_journal
