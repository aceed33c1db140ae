/*
 * Decides whether a saved runbook grant, the request proof behind it and the current policy still
 * agree, builds the report for a run whose outcome is unknown, and finds the journal kept on disk
 * for a grant. checked_saved_metadata has to run first, because the packet and grant it returns
 * are what checked_request_view, usable_policy and retained_history compare against. Selections
 * are read and checked in two separate steps. Failed comparisons go through refuse with a short
 * code, while unusable directories fail with the storage permission sentence instead.
 */
#include "runbook/terminal_runbook_broker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/terminal_command_broker.h"
#include "commands/terminal_command_journal.h"
#include "core/record.h"
#include "policy/canonical.h"

namespace terminal_runbook_broker {
namespace {

namespace rg = orvex_terminal_policy::runbook_grants;
namespace canonical = orvex_terminal_policy::canonical;
using core::json::member;

// The type test must stay on the left: get_ref throws on a value that is not a string, while here
// a null or a number simply fails to match.
bool text_is(const Value& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}
// Null, 0 and "" are not accepted as false; the member has to be a JSON boolean.
bool is_false(const Value& value) { return value.is_boolean() && !value.get<bool>(); }
// The number 1.0 is refused along with the string "1", so a schema version has one accepted
// spelling.
bool is_one(const Value& value) {
  return (value.is_number_unsigned() || value.is_number_integer()) && !value.is_number_float() &&
         value.get<std::int64_t>() == 1;
}

// Removes every trailing slash, so "host", "host/" and "host//" give the same journal namespace.
// An origin made only of slashes becomes empty.
std::string trimmed(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin);
}

Value scope_object(const Scope& scope) {
  Value v = Value::object();
  v["tenant_id"] = scope.tenant_id;
  v["workspace_id"] = scope.workspace_id;
  return v;
}

// The exact key set of a saved grant record. Both the size of this table and its names are
// enforced, so adding a name here refuses every record that was stored without it.
constexpr std::string_view kRecordMembers[] = {
    "schema_version", "kind",  "tenant_id",      "workspace_id",    "actor_id",
    "packet",         "state", "consumption_id", "process_outcome", "dispatch_authorized"};
constexpr std::string_view kViewMembers[] = {
    "schema_version", "kind",         "tenant_id", "workspace_id",       "actor_id",
    "grant_id",       "grant_digest", "proof",     "dispatch_authorized"};
constexpr std::string_view kSelectionMembers[] = {"operation_id", "device_id", "grant_id",
                                                  "command"};
constexpr std::string_view kHistoryMembers[] = {"device_id", "grant_id", "command"};

}  // namespace

core::Status require(bool condition) {
  if (!condition) return refuse("require");
  return {};
}

// Equal counts plus the presence of every name prove an exact match, provided `names` has no
// duplicates. With names {a, b}, the object {a, b, c} fails on the count and {a, c} fails on the
// missing b. Callers rely on this before indexing, since the const operator[] must not be given an
// absent key.
core::Status fields(const Value& value, std::span<const std::string_view> names) {
  if (!value.is_object() || value.size() != names.size()) return refuse("fields_count");
  for (std::string_view name : names) {
    if (!value.contains(std::string(name))) return refuse("fields_missing");
  }
  return {};
}

// The span only views the list's backing array, which lives until the caller's full expression
// ends. That is enough because the span is not kept after the call.
core::Status fields(const Value& value, std::initializer_list<std::string_view> names) {
  return fields(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// ---- Saved runbook authorization ------------------------------------------------------------

core::Result<SavedGrantMetadata> checked_saved_metadata(const Value& record, const Scope& scope,
                                                        std::string_view actor_id,
                                                        std::string_view device_id,
                                                        std::string_view grant_id,
                                                        const GrantSelection& command,
                                                        bool issued_only) {
  // Membership is settled before any lookup below, because indexing a const object with an absent
  // key is undefined.
  if (!record.is_object() || record.size() != std::size(kRecordMembers)) return refuse("record_members");
  for (std::string_view name : kRecordMembers) {
    if (!record.contains(std::string(name))) return refuse("record_members");
  }
  if (!is_one(record["schema_version"])) return refuse("record_schema");
  if (!text_is(record["kind"], "terminal_runbook_grant_view")) return refuse("record_kind");
  if (!text_is(record["tenant_id"], scope.tenant_id) ||
      !text_is(record["workspace_id"], scope.workspace_id)) {
    return refuse("record_scope");
  }
  if (!text_is(record["actor_id"], actor_id)) return refuse("record_actor");
  if (!is_false(record["dispatch_authorized"])) return refuse("record_dispatch");

  const Value& state = record["state"];
  const Value& consumption = record["consumption_id"];
  const Value& outcome = record["process_outcome"];
  if (!state.is_string()) return refuse("record_state");
  const std::string& s = state.get_ref<const std::string&>();
  // The state fixes what the other two members may hold. Issued, revoked and expired need both
  // null; consumed needs a UUID and the outcome "unobserved". With issued_only set, the other
  // three states fall to the last branch, so a revoked record is refused as record_state even when
  // its members are well formed.
  if (s == "issued" || ((s == "revoked" || s == "expired") && !issued_only)) {
    if (!consumption.is_null() || !outcome.is_null()) return refuse("record_state_members");
  } else if (s == "consumed" && !issued_only) {
    if (!consumption.is_string() ||
        !terminal_runbook_authorization::uuid(consumption.get_ref<const std::string&>()) ||
        !text_is(outcome, "unobserved")) {
      return refuse("record_state_members");
    }
  } else {
    return refuse("record_state");
  }

  auto packet = orvex_terminal_policy::grants::GrantPacket::read(record["packet"]);
  if (!packet) return refuse("packet");
  auto grant = rg::Grant::parse(packet->envelope.payload);
  if (!grant) return refuse("payload_grant");
  if (packet->envelope.payload.size() > kPayloadBound) return refuse("payload_size");
  // Writing the parsed grant back out must reproduce the payload byte for byte. Extra whitespace,
  // another key order or a member that parsing drops would all show up as a difference, so the
  // fields compared below are the whole content of the payload.
  const auto text = canonical::canonical(grant->to_json());
  if (!text || *text != packet->envelope.payload) return refuse("payload_canonical");
  // The digest is recomputed from the parsed grant instead of being taken from the packet, because
  // checked_request_view later uses packet.digest to tie the request view to this grant.
  const auto digest = canonical::digest(grant->to_json());
  if (!digest || *digest != packet->digest) return refuse("packet_digest");

  const rg::Grant& g = *grant;
  if (g.kind != rg::kGrantKind) return refuse("grant_kind");
  if (g.schema_version != 1) return refuse("grant_schema");
  if (g.revision != 1) return refuse("grant_revision");
  // The record's own scope and actor were compared above, but they sit outside the payload. The
  // grant's copies are compared separately, so a record cannot wrap a grant made for another
  // workspace or requester.
  if (g.tenant_id != scope.tenant_id || g.workspace_id != scope.workspace_id)
    return refuse("grant_scope");
  if (g.requester_id != actor_id) return refuse("grant_requester");
  if (g.device_id != device_id) return refuse("grant_device");
  if (g.grant_id != grant_id) return refuse("grant_id");
  if (g.proposal_id != command.proposal_id) return refuse("grant_proposal");
  if (g.review_digest != command.review_digest) return refuse("grant_review");
  if (g.authority_digest != command.authority_digest) return refuse("grant_authority");
  if (!(g.source == command.source)) return refuse("grant_source");
  // `g` refers to *grant, so nothing may read it once this move has happened.
  return SavedGrantMetadata{.packet = std::move(*packet), .grant = std::move(*grant)};
}

// Ties the view to the already checked grant by both id and digest, then hands back the proof
// alone. Only the proof's two member names and its canonical size are tested here; what the
// request says and whether the signature fits are left to the caller, for instance through
// checked_original_issuance.
core::Result<Value> checked_request_view(const Value& view, const Scope& scope,
                                         std::string_view actor_id,
                                         const SavedGrantMetadata& saved) {
  QS_TRY(fields(view, kViewMembers));
  if (!is_one(view["schema_version"])) return refuse("view_schema");
  if (!text_is(view["kind"], "terminal_runbook_grant_request_view")) return refuse("view_kind");
  if (!text_is(view["tenant_id"], scope.tenant_id) ||
      !text_is(view["workspace_id"], scope.workspace_id)) {
    return refuse("view_scope");
  }
  if (!text_is(view["actor_id"], actor_id)) return refuse("view_actor");
  if (!text_is(view["grant_id"], saved.grant.grant_id)) return refuse("view_grant");
  if (!text_is(view["grant_digest"], saved.packet.digest)) return refuse("view_digest");
  if (!is_false(view["dispatch_authorized"])) return refuse("view_dispatch");
  const Value& proof = view["proof"];
  QS_TRY(fields(proof, {"request", "signature"}));
  (void)QS_TRY(terminal_identity::canonical_limited(proof, kProofBound));
  return proof;
}

core::Status usable_policy(const terminal_distribution::CurrentPolicy& policy,
                           const rg::Grant& grant,
                           const std::map<std::string, std::string>& policy_roots) {
  // Must come first, since the bundle is dereferenced below.
  if (!policy.verified.bundle) return refuse("policy_bundle");
  // The whole maps are compared, so an added, removed or changed root refuses the policy even if
  // the bundle itself is unchanged.
  if (policy.roots != policy_roots) return refuse("policy_roots");
  if (!policy.verified.usable_policy || policy.verified.code != "policy_current")
    return refuse("policy_status");
  const auto& bundle = *policy.verified.bundle;
  if (bundle.scope.tenant_id != grant.tenant_id || bundle.scope.workspace_id != grant.workspace_id)
    return refuse("policy_scope");
  // The names cross over here: the bundle's revision is matched with the grant's
  // policy_generation, and its publication_id with policy_revision_id. The match is exact, so a
  // grant made under generation 7 is refused once the bundle is at 8, and also if it is at 6.
  if (bundle.revision != grant.policy_generation) return refuse("policy_generation");
  if (bundle.publication_id != grant.policy_revision_id) return refuse("policy_revision");
  if (bundle.candidate_digest != grant.policy_digest) return refuse("policy_digest");
  return {};
}

// ---- Selections -----------------------------------------------------------------------------

core::Result<Selection> Selection::read(const Value& value) {
  // The reader's calls return plain values, so whether the input was acceptable is known only from
  // finish. The ids are still arbitrary text after a successful read; check is what holds them to
  // UUID form.
  core::record::Reader r(value, "struct Selection",
                         std::span<const std::string_view>(kSelectionMembers));
  Selection selection{.operation_id = r.string("operation_id"),
                      .device_id = r.string("device_id"),
                      .grant_id = r.string("grant_id"),
                      .command = r.required("command", GrantSelection::read)};
  return r.finish(std::move(selection));
}

Value Selection::to_json() const {
  Value out = Value::object();
  out["operation_id"] = operation_id;
  out["device_id"] = device_id;
  out["grant_id"] = grant_id;
  out["command"] = command.to_json();
  return out;
}

core::Status Selection::check() const {
  if (!terminal_runbook_authorization::uuid(operation_id)) return refuse("operation_id");
  if (!terminal_runbook_authorization::uuid(device_id)) return refuse("device_id");
  if (!terminal_runbook_authorization::uuid(grant_id)) return refuse("grant_id");
  return command.check();
}

// Same two steps as Selection, but without an operation_id: looking up history needs only the
// device, the grant and the command.
core::Result<HistorySelection> HistorySelection::read(const Value& value) {
  core::record::Reader r(value, "struct HistorySelection",
                         std::span<const std::string_view>(kHistoryMembers));
  HistorySelection selection{.device_id = r.string("device_id"),
                             .grant_id = r.string("grant_id"),
                             .command = r.required("command", GrantSelection::read)};
  return r.finish(std::move(selection));
}

Value HistorySelection::to_json() const {
  Value out = Value::object();
  out["device_id"] = device_id;
  out["grant_id"] = grant_id;
  out["command"] = command.to_json();
  return out;
}

core::Status HistorySelection::check() const {
  if (!terminal_runbook_authorization::uuid(device_id)) return refuse("device_id");
  if (!terminal_runbook_authorization::uuid(grant_id)) return refuse("grant_id");
  return command.check();
}

// The "runbook:" prefix becomes part of the operation text, so a runbook operation and a plain
// command that share a UUID do not hand job_key the same input.
core::Result<std::string> source_job_key(std::string_view origin, const Scope& scope,
                                         std::string_view actor_id,
                                         std::string_view operation_id) {
  (void)QS_TRY(scope.path());
  if (!terminal_runbook_authorization::uuid(operation_id)) return refuse("operation_id");
  return terminal_command_broker::job_key(origin, scope, actor_id,
                                          "runbook:" + std::string(operation_id));
}

// ---- Uncertain report -----------------------------------------------------------------------

Value report(const Scope& scope, const Selection& selection,
             const std::optional<std::string>& consumption_id, std::string_view code) {
  // Everything that would describe a result is null and every claim is false, because the caller
  // does not know what happened. In particular retry_authorized stays false: the command may
  // already have run.
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_execution_report";
  r["tenant_id"] = scope.tenant_id;
  r["workspace_id"] = scope.workspace_id;
  r["operation_id"] = selection.operation_id;
  r["device_id"] = selection.device_id;
  r["source"] = selection.command.source.to_json();
  r["proposal_id"] = selection.command.proposal_id;
  r["review_digest"] = selection.command.review_digest;
  r["grant_id"] = selection.grant_id;
  // An explicit null is written when there is no consumption, so the report has the same members
  // in both cases.
  r["consumption_id"] = consumption_id ? Value(*consumption_id) : Value(nullptr);
  r["outcome"] = "unknown";
  r["code"] = std::string(code);
  r["exit_code"] = nullptr;
  r["output_digest"] = nullptr;
  r["public_output"] = nullptr;
  r["retry_authorized"] = false;
  r["rollback_claimed"] = false;
  r["server_outcome_attested"] = false;
  return r;
}

Value uncertain_response(Value report) {
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_execution_response";
  r["report"] = std::move(report);
  r["process_proof"] = nullptr;
  return r;
}

// ---- Retained history on disk ---------------------------------------------------------------

core::Result<std::string> journal_namespace(std::string_view origin, const Scope& scope,
                                            std::string_view actor_id) {
  (void)QS_TRY(scope.path());
  // An array with the scope as a nested object keeps the parts apart, so moving characters from
  // the origin to the actor changes the digest. Changing the order or shape here would give
  // existing journals a new directory name, and they would no longer be found.
  const Value input = Value::array({trimmed(origin), std::string(actor_id), scope_object(scope)});
  const auto digest = canonical::digest(input);
  if (!digest) return refuse("namespace_digest");
  return *digest;
}

// False means the path does not exist, which is an ordinary answer; any other lstat error is a
// failure, so an unreadable path is not mistaken for missing history.
core::Result<bool> retained_directory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::fail(std::string(kStoragePermissions));
  }
  // lstat does not follow links, so a symbolic link to a directory fails the first test. The mask
  // rejects any group or other permission: 0700 passes, while 0750 leaves 050 and is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return core::fail(std::string(kStoragePermissions));
  }
  return true;
}

core::Result<std::optional<std::string>> retained_journal_path(const std::string& base,
                                                               std::string_view origin,
                                                               const Scope& scope,
                                                               std::string_view actor_id,
                                                               std::string_view leaf) {
  const std::string root = base + "/" + std::string(kRootName);
  const std::string journals = root + "/" + std::string(kJournalsName);
  const std::string ns = QS_TRY(journal_namespace(origin, scope, actor_id));
  const std::string ns_dir = journals + "/" + ns;
  const std::string leaf_dir = ns_dir + "/" + std::string(leaf);
  // Goes from the outermost level inward, so each parent is checked before a path through it is
  // examined. The first absent level ends the search with an empty optional, and nothing is
  // created.
  for (const std::string* level : {&root, &journals, &ns_dir, &leaf_dir}) {
    if (!QS_TRY(retained_directory(*level))) return std::optional<std::string>();
  }
  return std::optional<std::string>(leaf_dir);
}

// An empty optional means no journal directory exists for this grant. The metadata should come
// from checked_saved_metadata, since its grant id names the directory and its digest and envelope
// are passed on to the journal.
core::Result<std::optional<Value>> retained_history(std::string base, std::string_view origin,
                                                    const Scope& scope, std::string_view actor_id,
                                                    const SavedGrantMetadata& metadata,
                                                    const Value& server_grant) {
  const auto leaf =
      QS_TRY(retained_journal_path(base, origin, scope, actor_id, metadata.grant.grant_id));
  if (!leaf) return std::optional<Value>();
  Value observation = QS_TRY(terminal_command_journal::observe_runbook(
      *leaf, metadata.grant, metadata.packet.digest, metadata.packet.envelope));
  const Value& consumption = member(observation, "consumption_id");
  // With no consumption recorded locally there is nothing to compare, so the observation is
  // returned whatever the server's record says.
  if (consumption.is_null()) return std::optional<Value>(std::move(observation));
  // A local consumption must be the one the server holds. If the journal has an id while the
  // server's record still shows null, the histories disagree and the observation is withheld.
  if (!core::json::equal(consumption, member(server_grant, "consumption_id")))
    return refuse("history_consumption");
  return std::optional<Value>(std::move(observation));
}

}  // namespace terminal_runbook_broker
