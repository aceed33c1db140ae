// The batch journal's records, their JSON forms, the replay of a whole state and the
// application of one action.
#include <algorithm>
#include <array>

#include "batch/terminal_batch_controller.h"
#include "core/record.h"
#include "policy/canonical.h"

namespace terminal_batch_controller {

namespace {

namespace canonical = orvex_terminal_policy::canonical;
using core::record::Reader;
using core::record::Shape;
using Kind = Action::Kind;

// The position of a name is the numeric value of its Kind: name() indexes this table with the enum
// value, and Action::read turns a found position back into a Kind. A new kind must therefore go at
// the same place here and in the enum. For example, "claim" is at position 3 and reads as the Kind
// with value 3.
constexpr std::array<std::string_view, 13> kKindNames = {
    "created", "observe", "begin_grant", "claim", "consumed", "boundary",  "started",
    "finish",  "authority_denied", "uncertain", "pause", "resume", "cancel"};

constexpr std::array<std::string_view, 3> kBindingMembers = {"record", "review_digest",
                                                             "original_public_digest"};
constexpr std::array<std::string_view, 5> kDataMembers = {"sequence", "previous_hash", "at",
                                                          "action", "snapshot_digest"};
constexpr std::array<std::string_view, 2> kEventMembers = {"data", "hash"};
constexpr std::array<std::string_view, 3> kStateMembers = {"schema_version", "binding", "events"};

// The fields after "kind" of each variant, in writing order.
std::span<const std::string_view> fields(Kind kind) {
  // These arrays are static because the returned span only points at them; a plain local array
  // would be gone when the caller reads it.
  static constexpr std::array<std::string_view, 3> kBegin = {"index", "request_id",
                                                             "request_digest"};
  static constexpr std::array<std::string_view, 4> kClaim = {"index", "request_id",
                                                             "request_digest", "binding"};
  // "binding" also occurs in kClaim, but here it stands for a consumption binding and there for a
  // grant binding, so read and to_json look at the kind as well as the name.
  static constexpr std::array<std::string_view, 2> kConsumed = {"index", "binding"};
  static constexpr std::array<std::string_view, 2> kBoundary = {"index", "grant_id"};
  static constexpr std::array<std::string_view, 3> kStarted = {"index", "grant_id",
                                                               "process_id"};
  static constexpr std::array<std::string_view, 1> kFinish = {"report"};
  static constexpr std::array<std::string_view, 1> kIndex = {"index"};
  switch (kind) {
    case Kind::begin_grant:
      return kBegin;
    case Kind::claim:
      return kClaim;
    case Kind::consumed:
      return kConsumed;
    case Kind::boundary:
      return kBoundary;
    case Kind::started:
      return kStarted;
    case Kind::finish:
      return kFinish;
    case Kind::authority_denied:
    case Kind::uncertain:
      return kIndex;
    // created, observe, pause, resume and cancel carry no fields. The empty span is how
    // Action::read recognises a bare variant.
    default:
      return {};
  }
}

core::Status refuse(std::string_view sentence) { return core::fail(std::string(sentence)); }

}  // namespace

std::string_view name(Action::Kind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

Action Action::begin_grant(std::size_t index, std::string request_id, std::string request_digest) {
  return Action{.kind = Kind::begin_grant,
                .index = index,
                .request_id = std::move(request_id),
                .request_digest = std::move(request_digest)};
}

// Accepts two forms of a record: an object with a "kind" member, such as {"kind": "boundary",
// "index": 2, "grant_id": "g"}, or an array with the tag in front, such as ["boundary", 2, "g"].
// The tag is resolved first because it decides which field names the Reader is given.
core::Result<Action> Action::read(const Value& value) {
  const Value* tag = nullptr;
  if (value.is_object()) {
    const auto found = value.find("kind");
    if (found == value.end()) return core::fail(core::record::missing_field("kind"));
    tag = &*found;
  } else if (value.is_array()) {
    if (value.empty()) return core::fail(core::record::invalid_length(0, "enum Action"));
    tag = &value[0];
  } else {
    return core::fail(core::record::invalid_type(value, "enum Action"));
  }
  if (!tag->is_string()) return core::fail(core::record::invalid_type(*tag, "a string"));
  const auto& kind_text = tag->get_ref<const std::string&>();
  const auto known = std::ranges::find(kKindNames, kind_text);
  if (known == kKindNames.end())
    return core::fail(core::record::unknown_variant(kind_text, kKindNames));
  Action action{.kind = static_cast<Kind>(known - kKindNames.begin())};
  const auto names = fields(action.kind);
  // The array form is held to its exact length: ["pause"] is accepted, while ["pause", 1] is
  // refused.
  if (names.empty()) {
    // Variants without fields ignore other members of the object form.
    if (value.is_array() && value.size() != 1)
      return core::fail(core::record::invalid_length(value.size(), "a bare variant"));
    return action;
  }
  // Copied because value is const and the object form has to lose its tag, which is not among the
  // names given to the Reader. In the array form the tag stays at position 0 and the Reader is
  // told to skip one element instead.
  Value rest = value;
  Shape shape;
  if (rest.is_object())
    rest.erase("kind");
  else
    shape.skip = 1;
  Reader r(rest, "struct variant Action", names, shape);
  const auto has = [&](std::string_view field) { return std::ranges::count(names, field) > 0; };
  if (has("index")) action.index = r.u64("index");
  if (has("request_id")) action.request_id = r.string("request_id");
  if (has("request_digest")) action.request_digest = r.string("request_digest");
  if (has("grant_id")) action.grant_id = r.string("grant_id");
  if (has("process_id")) action.process_id = r.u32("process_id");
  if (has("report")) action.report = r.required("report", batch::TargetReport::read);
  if (action.kind == Kind::claim)
    action.grant = r.required("binding", batch::GrantBinding::read);
  if (action.kind == Kind::consumed)
    action.consumption = r.required("binding", batch::ConsumptionBinding::read);
  return r.finish(std::move(action));
}

// Writes the object form that read accepts, with just the fields of this kind. A member the kind
// does not use, such as process_id on a claim, is left out and so has no influence on the event
// hash.
Value Action::to_json() const {
  Value out = Value::object();
  out["kind"] = name(kind);
  for (const auto field : fields(kind)) {
    if (field == "index") out["index"] = index;
    if (field == "request_id") out["request_id"] = request_id;
    if (field == "request_digest") out["request_digest"] = request_digest;
    if (field == "grant_id") out["grant_id"] = grant_id;
    if (field == "process_id") out["process_id"] = process_id;
    if (field == "report") out["report"] = report ? report->to_json() : Value(nullptr);
    if (field == "binding") {
      out["binding"] = kind == Kind::claim
                           ? (grant ? grant->to_json() : Value(nullptr))
                           : (consumption ? consumption->to_json() : Value(nullptr));
    }
  }
  return out;
}

Binding Binding::from(VerifiedFrozenBatch verified) {
  return Binding{.record = std::move(verified.record),
                 .review_digest = std::move(verified.review_digest),
                 .original_public_digest = std::move(verified.original_public_digest)};
}

core::Result<Binding> Binding::read(const Value& value) {
  Reader r(value, "struct Binding", std::span<const std::string_view>(kBindingMembers));
  Binding b{.record = r.required("record", FrozenRecord::read),
            .review_digest = r.string("review_digest"),
            .original_public_digest = r.string("original_public_digest")};
  return r.finish(std::move(b));
}

Value Binding::to_json() const {
  Value out = Value::object();
  out["record"] = record.to_json();
  out["review_digest"] = review_digest;
  out["original_public_digest"] = original_public_digest;
  return out;
}

std::optional<std::string> Binding::digest() const { return canonical::digest(to_json()); }

core::Result<EventData> EventData::read(const Value& value) {
  Reader r(value, "struct EventData", std::span<const std::string_view>(kDataMembers));
  // previous_hash may be absent here; replay decides where that is right, namely in the first
  // event and in no other.
  EventData d{.sequence = r.u64("sequence"),
              .previous_hash = r.optional_string("previous_hash"),
              .at = r.u64("at"),
              .action = r.required("action", Action::read),
              .snapshot_digest = r.string("snapshot_digest")};
  return r.finish(std::move(d));
}

// This JSON is the exact input of the event hash. Adding, renaming or reformatting a member
// changes the digest, and journals already written would then fail the continuity check in
// State::replay.
Value EventData::to_json() const {
  Value out = Value::object();
  out["sequence"] = sequence;
  // The first event has no predecessor and gets an explicit null, which its hash covers.
  out["previous_hash"] = previous_hash ? Value(*previous_hash) : Value(nullptr);
  out["at"] = at;
  out["action"] = action.to_json();
  out["snapshot_digest"] = snapshot_digest;
  return out;
}

core::Result<Event> Event::read(const Value& value) {
  Reader r(value, "struct Event", std::span<const std::string_view>(kEventMembers));
  Event e{.data = r.required("data", EventData::read), .hash = r.string("hash")};
  return r.finish(std::move(e));
}

Value Event::to_json() const {
  Value out = Value::object();
  out["data"] = data.to_json();
  out["hash"] = hash;
  return out;
}

// Checks the shape only. A schema version of 2 or a broken hash chain still reads successfully and
// is refused later by replay.
core::Result<State> State::read(const Value& value) {
  Reader r(value, "struct State", std::span<const std::string_view>(kStateMembers));
  State s{.schema_version = r.u32("schema_version"),
          .binding = r.required("binding", Binding::read),
          .events = r.required("events", core::record::list_of(Event::read))};
  return r.finish(std::move(s));
}

core::Result<State> State::parse(std::string_view text) {
  return core::record::from_text(text, State::read);
}

Value State::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["binding"] = binding.to_json();
  out["events"] = Value::array();
  for (const auto& e : events) out["events"].push_back(e.to_json());
  return out;
}

// The method has the same name as the namespace, but a name in front of :: is looked up among
// namespaces and types only, so this reaches the namespace's function and does not recurse.
std::optional<std::string> State::canonical() const { return canonical::canonical(to_json()); }

void Observation::write(std::string& out) const {
  Value v = Value::object();
  v["state_sequence"] = state_sequence;
  v["snapshot"] = snapshot.to_json();
  v["recovered"] = recovered;
  v["continuation_available"] = continuation_available;
  v["grant_request_pending"] = Value::array();
  for (const bool pending : grant_request_pending) v["grant_request_pending"].push_back(pending);
  core::json::write_to(out, v);
}

// ---- Replay --------------------------------------------------------------------------------

core::Status Replay::apply(const Action& action, std::uint64_t at) {
  // Applies one action to the engine and the pending requests. Checks with their own wording come
  // first; after them the engine decides, and its refusal becomes the general transition sentence.
  auto& e = engine;
  const auto n = pending.size();
  const auto denied = [] { return refuse(sentence::kTransitionDenied); };
  // Tested on the action's own index before the cast. pending[i] and the engine's targets may be
  // accessed only once this holds, which is why in_plan stands in front of them in the conditions
  // below.
  const auto in_plan = action.index < n;
  const auto i = static_cast<std::size_t>(action.index);
  switch (action.kind) {
    // State::replay handles the first event itself, so a created action that arrives here is a
    // second one.
    case Kind::created:
      return refuse("Duplicate batch journal initialization.");
    case Kind::observe:
      if (!e.available(at)) return denied();
      return {};
    case Kind::begin_grant: {
      constexpr std::string_view kRetarget = "Batch grant request cannot be repeated or retargeted.";
      if (!uuid(action.request_id) || !canonical::is_digest(action.request_digest))
        return refuse(kRetarget);
      // The request has to be for the target at the front of the open list: with 2 and 3 open,
      // index 2 is accepted and 3 is refused. A target that already has a pending request is
      // refused too, even if id and digest are the same.
      const auto open = e.available(at);
      if (!open) return refuse("Batch clock invalid.");
      if (open->empty() || open->front() != action.index || !in_plan || pending[i])
        return refuse(kRetarget);
      for (const auto& p : pending)
        if (p && p->request_id == action.request_id) return refuse(kRetarget);
      // Nothing in this method clears the entry again. A later claim must match it, and it blocks
      // a second request for the same target.
      pending[i] = PendingRequest{action.request_id, action.request_digest};
      return {};
    }
    case Kind::claim:
      // The grant must answer the request recorded by begin_grant: same target, request id and
      // digest. The conditions run left to right, so pending[i] is dereferenced only for an index
      // in the plan whose entry is filled.
      if (!in_plan || !pending[i] || pending[i]->request_id != action.request_id ||
          pending[i]->request_digest != action.request_digest || !action.grant) {
        return refuse("Batch grant does not match its durable original request.");
      }
      if (!e.claim(i, *action.grant, at)) return denied();
      return {};
    case Kind::consumed:
      if (!in_plan || e.targets()[i].consumption_id || !action.consumption)
        return refuse("A batch consumption cannot be repeated.");
      if (!e.consumed(i, *action.consumption, at)) return denied();
      return {};
    case Kind::boundary:
      if (!in_plan || e.targets()[i].dispatch_boundary_at)
        return refuse("A batch dispatch boundary cannot be repeated.");
      if (!e.dispatch_boundary(i, action.grant_id, at)) return denied();
      return {};
    case Kind::started:
      // Process id 0 counts as no process. The id is not passed to the engine; it stays in the
      // journal's action.
      if (action.process_id == 0 || !in_plan || e.targets()[i].started_at)
        return refuse("Batch process observation cannot be repeated or invented.");
      if (!e.started(i, action.grant_id, at)) return denied();
      return {};
    case Kind::finish: {
      if (!action.report) return refuse("Batch report identity invalid.");
      const auto& report = *action.report;
      const auto& targets = e.plan().targets;
      // A report names its target by id, not by index. The offset found in the plan is then used
      // on the engine's targets, so both lists must keep the same order.
      const auto found = std::ranges::find(targets, report.target_id, &batch::Target::target_id);
      if (found == targets.end()) return refuse("Batch report identity invalid.");
      const auto& state = e.targets()[static_cast<std::size_t>(found - targets.begin())];
      // A target keeps its first report. An unknown outcome must come without evidence: unknown
      // together with exit code 0 is refused.
      if (state.report || (report.outcome == batch::Outcome::unknown &&
                           (report.exit_code || report.output_digest))) {
        return refuse("Batch outcome cannot be replaced or inferred.");
      }
      if (!e.finish(report, at)) return denied();
      return {};
    }
    case Kind::authority_denied:
      if (!e.authority_denied(i, at)) return denied();
      return {};
    case Kind::uncertain:
      if (!e.uncertain(i, at)) return denied();
      return {};
    case Kind::pause:
      if (!e.pause(at)) return denied();
      return {};
    case Kind::resume:
      if (!e.resume(at)) return denied();
      return {};
    case Kind::cancel:
      if (!e.cancel(at)) return denied();
      return {};
  }
  // Each of the 13 kinds returns inside the switch, so this is reached only with a value outside
  // the enum.
  return denied();
}

core::Result<Replay> State::replay() const { return replay({}); }

// Rebuilds the engine from the binding and runs the journal through it, so the result follows from
// the events themselves. data_hashes may hold digests the caller has already computed, where entry
// k must be the digest of events[k].data; a list of another length is ignored and the digests are
// computed here.
core::Result<Replay> State::replay(const std::vector<std::string>& data_hashes) const {
  const auto fail = [](std::string_view s) { return core::fail(std::string(s)); };
  if (schema_version != 1 || events.empty() || events.size() > kMaxEvents)
    return fail("Batch journal schema or capacity invalid.");
  const auto& first = events.front().data;
  if (first.action.kind != Kind::created || first.at < binding.record.created_at)
    return fail("Batch journal initialization invalid.");
  auto engine = batch::Engine::create(binding.record.request.plan.clone(), binding.review_digest,
                                      first.at);
  if (!engine) return fail("Batch journal binding invalid.");
  engine->set_quiet(true);
  Replay replay{.engine = std::move(*engine),
                .pending = std::vector<std::optional<PendingRequest>>(
                    binding.record.request.plan.targets.size())};
  if (first.sequence != 1 || first.at >= batch::kTimeLimit || first.previous_hash)
    return fail("Batch journal continuity invalid.");
  const bool hashed = data_hashes.size() == events.size();
  const auto check = [&](std::size_t k) -> core::Status {
    const auto& event = events[k];
    if (hashed) {
      if (data_hashes[k] != event.hash) return fail("Batch journal continuity invalid.");
      return {};
    }
    const auto hash = canonical::digest(event.data.to_json());
    if (!hash) return fail("Batch journal encoding invalid.");
    if (*hash != event.hash) return fail("Batch journal continuity invalid.");
    return {};
  };
  // Compares the engine's state with the digest stored in the event, so a journal with an intact
  // chain still fails if its transitions lead to a different state.
  const auto compare = [&](const Event& event) -> core::Status {
    const auto snapshot = replay.engine.snapshot_digest();
    if (!snapshot) return fail("Batch snapshot invalid.");
    if (*snapshot != event.data.snapshot_digest)
      return fail("Batch journal snapshot differs from its transitions.");
    return {};
  };
  // The created event is not applied: building the engine at its time was its transition, so just
  // the hash and the snapshot are compared.
  QS_TRY(check(0));
  QS_TRY(compare(events.front()));
  for (std::size_t k = 1; k < events.size(); ++k) {
    const auto& data = events[k].data;
    const auto& before = events[k - 1];
    // Event k must carry sequence k + 1 and the hash of the event before it: the event at index 1
    // has sequence 2 and repeats the hash of index 0. Equal times are allowed, a step back is not.
    if (data.sequence != k + 1 || !data.previous_hash || *data.previous_hash != before.hash ||
        data.at < before.data.at || data.at >= batch::kTimeLimit) {
      return fail("Batch journal continuity invalid.");
    }
    // The order matters. The hash is confirmed before the action touches the engine, and the
    // snapshot is compared afterwards because its digest describes the state the action leaves
    // behind.
    QS_TRY(check(k));
    QS_TRY(replay.apply(data.action, data.at));
    QS_TRY(compare(events[k]));
  }
  return replay;
}

}  // namespace terminal_batch_controller
