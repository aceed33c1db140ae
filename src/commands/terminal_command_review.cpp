/*
 * Turns the JSON of a reviewed printf command into typed records and back, and refuses an entry
 * that departs from one fixed shape. Data enters through Response::read, which hands each nested
 * object to the reader of its own type, and the to_json writers give the form that the digests
 * cover. Entry::check computes the digests itself, Entry::check_received relies on digests its
 * caller took, and both end in checked_record for the content. check_grant and operation don't
 * repeat those tests, so one of the two checks must pass first. Nothing here keeps state between
 * calls or starts a process.
 */
#include "commands/terminal_command_review.h"

#include <algorithm>

#include "core/record.h"
#include "core/uuid.h"
#include "policy/canonical.h"

namespace terminal_command_review {
namespace {

namespace canonical = orvex_terminal_policy::canonical;

// Both the profile's config digest and the proposal's config_digest must equal this value,
// together with mode "none" and an empty path.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The second argument of the command must be one of these texts, byte for byte.
// terminal_command_process.h holds the same three, so a literal changed in one place must change
// in the other, or a review accepted here names a text the runner doesn't list.
constexpr std::string_view kLiterals[] = {"Orvex Ruvidir", "ORVEX_REVIEW_READY",
                                          "ORVEX_REVIEW_OK"};

// Uppercase hexadecimal fails, as does any other length. The length test is also what refuses an
// empty text, since find_first_not_of finds nothing wrong in one.
bool is_digest(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Nearly every refusal in the checks uses this one sentence, so a caller can't tell from it which
// test failed.
core::Status changed() { return core::fail(std::string(kChanged)); }

}  // namespace

// The values themselves aren't judged while reading: a mode other than "none" is read without
// complaint and refused later by checked_record. The other readers here work the same way.
core::Result<Config> Config::read(const Value& value) {
  core::record::Reader r(value, "struct Config", {"mode", "path", "digest"});
  Config out;
  out.mode = r.string("mode");
  out.path = r.string("path");
  out.digest = r.string("digest");
  return r.finish(std::move(out));
}

Value Config::to_json() const {
  Value v = Value::object();
  v["mode"] = mode;
  v["path"] = path;
  v["digest"] = digest;
  return v;
}

// The endpoint is read here but not looked at by checked_record; it is first compared in
// Entry::operation, against the current target.
core::Result<ReviewTarget> ReviewTarget::read(const Value& value) {
  core::record::Reader r(value, "struct ReviewTarget", {"accepted_revision_id", "binding_id", "asset_id", "endpoint"});
  ReviewTarget out;
  out.accepted_revision_id = r.string("accepted_revision_id");
  out.binding_id = r.string("binding_id");
  out.asset_id = r.string("asset_id");
  out.endpoint = r.string("endpoint");
  return r.finish(std::move(out));
}

Value ReviewTarget::to_json() const {
  Value v = Value::object();
  v["accepted_revision_id"] = accepted_revision_id;
  v["binding_id"] = binding_id;
  v["asset_id"] = asset_id;
  v["endpoint"] = endpoint;
  return v;
}

// A generation of 0 is readable here and is refused in checked_record.
core::Result<ReviewPolicy> ReviewPolicy::read(const Value& value) {
  core::record::Reader r(value, "struct ReviewPolicy", {"revision_id", "generation", "digest"});
  ReviewPolicy out;
  out.revision_id = r.string("revision_id");
  out.generation = r.u64("generation");
  out.digest = r.string("digest");
  return r.finish(std::move(out));
}

Value ReviewPolicy::to_json() const {
  Value v = Value::object();
  v["revision_id"] = revision_id;
  v["generation"] = generation;
  v["digest"] = digest;
  return v;
}

// The JSON key "stdin" lands in the member standard_input, because stdin is a macro in the C
// standard library and can't serve as a portable member name. to_json has to write the key back as
// "stdin".
core::Result<Profile> Profile::read(const Value& value) {
  core::record::Reader r(value, "struct Profile", {"adapter_id", "executable", "executable_digest", "cwd", "environment", "config", "stdin", "credential_handle", "identity_basis"});
  Profile out;
  out.adapter_id = r.string("adapter_id");
  out.executable = r.string("executable");
  out.executable_digest = r.string("executable_digest");
  out.cwd = r.string("cwd");
  out.environment = r.required("environment", core::record::map_of(core::record::as_string));
  out.config = r.required("config", Config::read);
  out.standard_input = r.required("stdin", model::Stdin::read);
  out.credential_handle = r.optional_string("credential_handle");
  out.identity_basis = r.string("identity_basis");
  return r.finish(std::move(out));
}

Value Profile::to_json() const {
  Value v = Value::object();
  v["adapter_id"] = adapter_id;
  v["executable"] = executable;
  v["executable_digest"] = executable_digest;
  v["cwd"] = cwd;
  v["environment"] = Value(environment);
  v["config"] = config.to_json();
  v["stdin"] = standard_input.to_json();
  // An absent handle is written as an explicit null; leaving the key out would change the text
  // that the record's digest is taken over.
  v["credential_handle"] = credential_handle ? Value(*credential_handle) : Value(nullptr);
  v["identity_basis"] = identity_basis;
  return v;
}

// The timeout and the output limit are read as 64-bit numbers although the policy request holds
// 32-bit ones. An oversized value therefore arrives whole and is refused by a range test, rather
// than being cut down on the way.
core::Result<Proposal> Proposal::read(const Value& value) {
  core::record::Reader r(value, "struct Proposal", {"schema_version", "kind", "tenant_id", "workspace_id", "proposal_id", "revision", "requester_id", "device_id", "session_id", "executable", "argv", "capability", "cwd_digest", "environment_digest", "config_digest", "credential_handle", "stdin_digest", "target_revision_id", "targets", "exclusions", "policy_digest", "timeout_seconds", "output_limit_bytes", "risk", "prerequisite_digests", "compensation_digest", "created_at"});
  Proposal out;
  out.schema_version = r.u32("schema_version");
  out.kind = r.string("kind");
  out.tenant_id = r.string("tenant_id");
  out.workspace_id = r.string("workspace_id");
  out.proposal_id = r.string("proposal_id");
  out.revision = r.u64("revision");
  out.requester_id = r.string("requester_id");
  out.device_id = r.string("device_id");
  out.session_id = r.string("session_id");
  out.executable = r.string("executable");
  out.argv = r.required("argv", core::record::list_of(core::record::as_string));
  out.capability = r.string("capability");
  out.cwd_digest = r.string("cwd_digest");
  out.environment_digest = r.string("environment_digest");
  out.config_digest = r.string("config_digest");
  out.credential_handle = r.optional_string("credential_handle");
  out.stdin_digest = r.optional_string("stdin_digest");
  out.target_revision_id = r.string("target_revision_id");
  out.targets = r.required("targets", core::record::list_of(core::record::as_string));
  out.exclusions = r.required("exclusions", core::record::list_of(core::record::as_string));
  out.policy_digest = r.string("policy_digest");
  out.timeout_seconds = r.u64("timeout_seconds");
  out.output_limit_bytes = r.u64("output_limit_bytes");
  out.risk = r.string("risk");
  out.prerequisite_digests = r.required("prerequisite_digests", core::record::list_of(core::record::as_string));
  out.compensation_digest = r.optional_string("compensation_digest");
  out.created_at = r.u64("created_at");
  return r.finish(std::move(out));
}

// The command digest is taken over this output, and check_received compares it with the received
// JSON as part of the record. A member that is read but not written here, or written under another
// key, makes both checks refuse entries that are in order.
Value Proposal::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["proposal_id"] = proposal_id;
  v["revision"] = revision;
  v["requester_id"] = requester_id;
  v["device_id"] = device_id;
  v["session_id"] = session_id;
  v["executable"] = executable;
  v["argv"] = Value(argv);
  v["capability"] = capability;
  v["cwd_digest"] = cwd_digest;
  v["environment_digest"] = environment_digest;
  v["config_digest"] = config_digest;
  v["credential_handle"] = credential_handle ? Value(*credential_handle) : Value(nullptr);
  v["stdin_digest"] = stdin_digest ? Value(*stdin_digest) : Value(nullptr);
  v["target_revision_id"] = target_revision_id;
  v["targets"] = Value(targets);
  v["exclusions"] = Value(exclusions);
  v["policy_digest"] = policy_digest;
  v["timeout_seconds"] = timeout_seconds;
  v["output_limit_bytes"] = output_limit_bytes;
  v["risk"] = risk;
  v["prerequisite_digests"] = Value(prerequisite_digests);
  v["compensation_digest"] = compensation_digest ? Value(*compensation_digest) : Value(nullptr);
  v["created_at"] = created_at;
  return v;
}

// The record carries the digest of its proposal in command_digest, but not its own digest, which
// can't be part of the text it covers. That one sits beside the record, in Entry.
core::Result<Record> Record::read(const Value& value) {
  core::record::Reader r(value, "struct Record", {"schema_version", "kind", "tenant_id", "workspace_id", "request_id", "request_digest", "previous_digest", "proposal", "command_digest", "profile", "target", "policy"});
  Record out;
  out.schema_version = r.u32("schema_version");
  out.kind = r.string("kind");
  out.tenant_id = r.string("tenant_id");
  out.workspace_id = r.string("workspace_id");
  out.request_id = r.string("request_id");
  out.request_digest = r.string("request_digest");
  out.previous_digest = r.optional_string("previous_digest");
  out.proposal = r.required("proposal", Proposal::read);
  out.command_digest = r.string("command_digest");
  out.profile = r.required("profile", Profile::read);
  out.target = r.required("target", ReviewTarget::read);
  out.policy = r.required("policy", ReviewPolicy::read);
  return r.finish(std::move(out));
}

Value Record::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["tenant_id"] = tenant_id;
  v["workspace_id"] = workspace_id;
  v["request_id"] = request_id;
  v["request_digest"] = request_digest;
  v["previous_digest"] = previous_digest ? Value(*previous_digest) : Value(nullptr);
  v["proposal"] = proposal.to_json();
  v["command_digest"] = command_digest;
  v["profile"] = profile.to_json();
  v["target"] = target.to_json();
  v["policy"] = policy.to_json();
  return v;
}
// Status and the two flags lie outside the record, so the record's digest doesn't cover them; they
// are tested separately by selected().
core::Result<Entry> Entry::read(const Value& value) {
  core::record::Reader r(value, "struct Entry",
                         {"record", "digest", "status", "approval_available",
                          "dispatch_authorized"});
  Entry out;
  out.record = r.required("record", Record::read);
  out.digest = r.string("digest");
  out.status = r.string("status");
  out.approval_available = r.boolean("approval_available");
  out.dispatch_authorized = r.boolean("dispatch_authorized");
  return r.finish(std::move(out));
}

core::Result<Response> Response::read(const Value& value) {
  core::record::Reader r(value, "struct Response", {"entry"});
  Response out;
  out.entry = r.required("entry", Entry::read);
  return r.finish(std::move(out));
}

// The digest is taken over the record as written back by to_json, not over the text that was
// received. Entry has a member also called digest, so its methods must call this function with the
// namespace in front.
std::optional<std::string> digest(const Record& record) {
  return canonical::digest(record.to_json());
}
std::optional<std::string> digest(const Proposal& proposal) {
  return canonical::digest(proposal.to_json());
}
std::optional<std::string> canonical_text(const ReviewPolicy& policy) {
  return canonical::canonical(policy.to_json());
}

bool uuids(std::initializer_list<std::string_view> texts) {
  return std::all_of(texts.begin(), texts.end(),
                     [](std::string_view t) { return core::is_canonical_uuid(t); });
}

namespace {

// Tests 1–4 of `Entry::check`: the entry is the selected, unapproved review.
bool selected(const Entry& e, std::string_view review_digest) {
  // Both flags must be false, so an entry that already claims approval or dispatch is refused. The
  // last test merely compares the stated digest with the caller's selection; that the digest
  // belongs to the content is established separately.
  return e.status == "proposed" && !e.approval_available && !e.dispatch_authorized &&
         e.digest == review_digest;
}

// Tests 7–30 of `Entry::check`, once the record's two digests have been checked.
core::Status checked_record(const Record& rec, const model::Scope& scope,
                            std::string_view requester_id, std::string_view device_id,
                            std::string_view proposal_id, std::uint64_t revision,
                            std::string_view executable_digest);

}  // namespace

// The tests form a chain: the caller's review_digest equals the entry's digest, which equals the
// digest computed from the record, whose command_digest equals the digest computed from the
// proposal. Once it holds, the fields that checked_record reads are the ones the selected digest
// stands for.
core::Status Entry::check(const model::Scope& scope, std::string_view requester_id,
                          std::string_view device_id, std::string_view proposal_id,
                          std::uint64_t revision, std::string_view review_digest,
                          std::string_view executable_digest) const {
  // 1–4
  if (!selected(*this, review_digest)) return changed();
  // 5–6
  const auto record_digest = terminal_command_review::digest(record);
  // A record with no canonical form can't be compared at all, so it gets its own sentence instead
  // of the "changed" one.
  if (!record_digest) return core::fail("Invalid review.");
  if (*record_digest != digest) return changed();
  const auto command_digest = terminal_command_review::digest(record.proposal);
  if (!command_digest) return core::fail("Invalid command.");
  if (*command_digest != record.command_digest) return changed();
  return checked_record(record, scope, requester_id, device_id, proposal_id, revision,
                        executable_digest);
}

// No digest is computed here. The caller must have taken both from the received value beforehand,
// because this method merely ties the typed record to that value and compares the digests it is
// given.
core::Status Entry::check_received(const Value& received, std::string_view proposal_digest,
                                   const model::Scope& scope, std::string_view requester_id,
                                   std::string_view device_id, std::string_view proposal_id,
                                   std::uint64_t revision, std::string_view review_digest,
                                   std::string_view executable_digest) const {
  // 1–4
  if (!selected(*this, review_digest)) return changed();
  // 5–6: written back, the record is the one received, so the digests of the received text are
  // its own.
  if (!core::json::equal(record.to_json(), received)) return changed();
  if (proposal_digest != record.command_digest) return changed();
  return checked_record(record, scope, requester_id, device_id, proposal_id, revision,
                        executable_digest);
}

namespace {

// Works on the content alone and assumes that the caller has settled the digests. The first
// failing test ends it, and later steps lean on earlier ones.
core::Status checked_record(const Record& rec, const model::Scope& scope,
                            std::string_view requester_id, std::string_view device_id,
                            std::string_view proposal_id, std::uint64_t revision,
                            std::string_view executable_digest) {
  const Proposal& p = rec.proposal;
  const Profile& prof = rec.profile;
  // 7–8
  if (rec.schema_version != 1 || rec.kind != "command_review" ||
      rec.tenant_id != scope.tenant_id || rec.workspace_id != scope.workspace_id) {
    return changed();
  }
  // The caller's revision must lie in 1 to 128 as well as match the proposal, so 129 is refused
  // even when both sides say 129.
  if (p.schema_version != 1 || p.kind != "command_proposal" || p.tenant_id != scope.tenant_id ||
      p.workspace_id != scope.workspace_id || p.requester_id != requester_id ||
      p.device_id != device_id || p.proposal_id != proposal_id || revision < 1 ||
      revision > 128 || p.revision != revision) {
    return changed();
  }
  // 9–11
  if (!uuids({rec.request_id, p.proposal_id, p.device_id, p.session_id, p.target_revision_id,
              rec.target.binding_id, rec.target.accepted_revision_id,
              rec.policy.revision_id})) {
    return changed();
  }
  // This tests form, not agreement. For request_digest it is the sole test made here, while the
  // other digests in the list are also compared with a value, here or by the caller.
  for (std::string_view d : {std::string_view(rec.request_digest), std::string_view(rec.command_digest),
                             std::string_view(p.cwd_digest), std::string_view(p.environment_digest),
                             std::string_view(p.config_digest), std::string_view(p.policy_digest),
                             std::string_view(prof.executable_digest),
                             std::string_view(rec.policy.digest)}) {
    if (!is_digest(d)) return changed();
  }
  // Revision 1 must have no predecessor and each later one must name it. With revision 1 and no
  // previous digest the sides are true and true, which passes; with revision 2 and none they are
  // false and true, which is refused.
  if ((revision == 1) != !rec.previous_digest) return changed();
  if (rec.previous_digest && !is_digest(*rec.previous_digest)) return changed();
  // 12–16
  if (prof.adapter_id != "printf-literal-v1" || p.capability != prof.adapter_id) return changed();
  if (p.executable != "/usr/bin/printf" || prof.executable != p.executable) return changed();
  if (prof.executable_digest != executable_digest) return changed();
  if (prof.cwd != "/") return changed();
  // Map equality asks for exactly this one variable, so an additional entry is refused just like a
  // different value.
  if (prof.environment != std::map<std::string, std::string>{{"LC_ALL", "C"}}) return changed();
  // 17–18
  const auto cwd_digest = canonical::digest(std::string_view(prof.cwd));
  // The proposal knows the folder and the environment by digest alone, while the profile holds the
  // plain values. Computing the digests from the profile is what ties the two halves of the record
  // together.
  if (!cwd_digest) return core::fail("Invalid cwd.");
  if (*cwd_digest != p.cwd_digest) return changed();
  const auto environment_digest = canonical::digest(prof.environment);
  if (!environment_digest) return core::fail("Invalid environment.");
  if (*environment_digest != p.environment_digest) return changed();
  // 19–22
  if (prof.config.mode != "none" || !prof.config.path.empty() ||
      prof.config.digest != kEmptySha256 || p.config_digest != kEmptySha256) {
    return changed();
  }
  // The optionals are tested for presence, so even a handle or digest holding an empty text is
  // refused.
  if (prof.credential_handle || p.credential_handle || p.stdin_digest ||
      prof.standard_input.mode != model::Stdin::Mode::closed) {
    return changed();
  }
  if (prof.identity_basis != "device_asserted_digest") return changed();
  // The size test must come first, since it makes the two index accesses valid. With "%s" as the
  // format, printf treats the literal as plain data and prints it unchanged, with no newline
  // added.
  if (p.argv.size() != 2 || p.argv[0] != "%s" ||
      std::find(std::begin(kLiterals), std::end(kLiterals), p.argv[1]) == std::end(kLiterals)) {
    return changed();
  }
  // 23–30
  if (p.target_revision_id != rec.target.binding_id) return changed();
  // Exactly one target is allowed, and the size is tested before the element is read.
  if (p.targets.size() != 1 || p.targets[0] != rec.target.asset_id) return changed();
  if (!p.exclusions.empty() || !p.prerequisite_digests.empty() || p.compensation_digest) {
    return changed();
  }
  if (p.policy_digest != rec.policy.digest) return changed();
  if (rec.policy.generation == 0) return changed();
  if (p.risk != "observational") return changed();
  // Both ends are included: 1 and 300 pass, 0 and 301 don't. The upper limits here and on the next
  // line equal kMaxTimeoutSeconds and kMaxOutputLimitBytes of the runner, and both fit in 32 bits,
  // which operation needs.
  if (p.timeout_seconds < 1 || p.timeout_seconds > 300) return changed();
  if (p.output_limit_bytes < 1 || p.output_limit_bytes > 1'048'576) return changed();
  return {};
}

}  // namespace

// Compares these seven fields and nothing else of the grant. The config digest comes from the
// proposal, the other values from the proposal's session and the record's target and policy.
core::Status Entry::check_grant(const orvex_terminal_policy::grants::Grant& grant) const {
  const Record& rec = record;
  if (grant.session_id != rec.proposal.session_id ||
      grant.target_binding_id != rec.target.binding_id ||
      grant.accepted_revision_id != rec.target.accepted_revision_id ||
      grant.policy_revision_id != rec.policy.revision_id ||
      grant.policy_digest != rec.policy.digest ||
      grant.policy_generation != rec.policy.generation ||
      grant.config_digest != rec.proposal.config_digest) {
    return core::fail(std::string(kGrantMismatch));
  }
  return {};
}

// Builds the request by copying reviewed values without judging them again, so it depends on an
// earlier successful check. The target is taken by value because it is moved into the request.
core::Result<model::Request> Entry::operation(model::Target target) const {
  const Proposal& p = record.proposal;
  const Profile& prof = record.profile;
  // The target's revision_id is compared with the review's binding_id, not with its
  // accepted_revision_id, which check_grant compares instead. A target not marked as accepted is
  // refused even when all its identifiers match.
  if (target.scope.tenant_id != p.tenant_id || target.scope.workspace_id != p.workspace_id ||
      !target.accepted || target.revision_id != record.target.binding_id ||
      target.asset_id != record.target.asset_id || target.endpoint != record.target.endpoint) {
    return core::fail(std::string(kTargetMismatch));
  }
  // These two tests keep the casts below exact: 4294967296 would otherwise become 0. An entry that
  // passed a check has at most 300 and 1048576 here, so they matter for one that didn't.
  if (p.timeout_seconds > UINT32_MAX) return core::fail("Invalid command timeout.");
  if (p.output_limit_bytes > UINT32_MAX) return core::fail("Invalid command output limit.");
  model::CommandOperation op;
  // The missing credential and the closed input below are written as constants, not copied, and
  // agree with what checked_record demands. Designated initializers must keep the order in which
  // the members are declared.
  op.adapter = {.id = prof.adapter_id,
                .executable = prof.executable,
                .executable_digest = prof.executable_digest,
                .cwd = prof.cwd,
                .environment = prof.environment,
                .config_path = prof.config.path,
                .config_digest = prof.config.digest,
                .config_mode = prof.config.mode,
                .credential_handle = std::nullopt};
  op.argv = p.argv;
  op.target = std::move(target);
  op.standard_input = model::Stdin::closed();
  op.timeout_seconds = static_cast<std::uint32_t>(p.timeout_seconds);
  op.output_limit_bytes = static_cast<std::uint32_t>(p.output_limit_bytes);
  // The request's prior_digest stays empty even for a later revision, so the record's
  // previous_digest isn't passed on.
  return model::Request{.schema_version = 1, .operation = {std::move(op)},
                        .prior_digest = std::nullopt};
}

}  // namespace terminal_command_review
