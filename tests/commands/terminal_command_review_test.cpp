/*
 * Exercises the review entry that binds a command proposal to its record, profile, target and
 * policy by digest. One builder makes an entry that passes. The tests then spoil a copy, usually
 * in one place, and compare the refusal with the expected sentence. Edits inside the record are
 * normally followed by recomputing the nested digests, so that a stale digest does not hide the
 * rule being tested. Further tests cover reading and writing JSON in object and array form, and
 * matching an entry against a grant and a target before it becomes an operation.
 */
#include "commands/terminal_command_review.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/json.h"
#include "policy/canonical.h"

namespace {

namespace r = terminal_command_review;
namespace model = orvex_terminal_policy::model;
namespace canonical = orvex_terminal_policy::canonical;
using Value = core::json::Value;

const std::string kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The ids are all well formed and differ from each other, so one can stand in for another, as
// kSession does for the device id. Such a swap is refused because the value differs, not because
// of its shape.
const std::string kProposal = "44444444-5555-4666-8777-888888888888";
const std::string kDevice = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kSession = "33333333-4444-4555-8666-777777777777";
const std::string kBinding = "55555555-6666-4777-8888-999999999999";
const std::string kAccepted = "66666666-7777-4888-8999-aaaaaaaaaaaa";
const std::string kPolicyRevision = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
const std::string kRequest = "88888888-9999-4aaa-8bbb-cccccccccccc";
// Serves both as the digest in the profile and as the one passed to check, so the two agree until
// a case edits the profile.
const std::string kExe = std::string(64, 'e');
const model::Scope kScope{.tenant_id = "tenant-1", .workspace_id = "ws"};

// Recomputes the digests the record carries, as the service would.
void reseal(r::Entry& e) {
  // The order runs from the inside out. The cwd and environment digests are members of the
  // proposal, the proposal's digest is a member of the record, and the record's digest sits on the
  // entry. Computing an outer digest first would leave it stale as soon as an inner one changed.
  e.record.proposal.cwd_digest = *canonical::digest(std::string_view(e.record.profile.cwd));
  e.record.proposal.environment_digest = *canonical::digest(e.record.profile.environment);
  // A proposal may have no digest, for example when a number is too large for the canonical form.
  // The old value then stays in place instead of an empty result being dereferenced.
  if (auto d = r::digest(e.record.proposal)) e.record.command_digest = *d;
  if (auto d = r::digest(e.record)) e.digest = *d;
}

// Builds an entry that check accepts for the same revision. Several values appear twice and must
// stay in step: tenant and workspace, executable, adapter id and capability, config digest, policy
// digest, and asset id. Changing only one copy makes check refuse the entry, and with it nearly
// every test here fails.
r::Entry valid_entry(std::uint64_t revision = 1) {
  r::Entry e;
  auto& rec = e.record;
  rec.schema_version = 1;
  rec.kind = "command_review";
  rec.tenant_id = "tenant-1";
  rec.workspace_id = "ws";
  rec.request_id = kRequest;
  rec.request_digest = std::string(64, '1');
  // Revision 1 must have no previous digest and later revisions must have one, so the builder sets
  // it only from 2 upwards.
  if (revision > 1) rec.previous_digest = std::string(64, '2');
  rec.profile = {.adapter_id = "printf-literal-v1",
                 .executable = "/usr/bin/printf",
                 .executable_digest = kExe,
                 .cwd = "/",
                 .environment = {{"LC_ALL", "C"}},
                 .config = {.mode = "none", .path = "", .digest = kEmpty},
                 .standard_input = model::Stdin::closed(),
                 .credential_handle = std::nullopt,
                 .identity_basis = "device_asserted_digest"};
  rec.target = {.accepted_revision_id = kAccepted,
                .binding_id = kBinding,
                .asset_id = "asset-1",
                .endpoint = "https://host.example/x"};
  // The digest of 3s is repeated in the proposal's policy_digest, and the generation must be at
  // least 1, as the case with 0 shows.
  rec.policy = {.revision_id = kPolicyRevision, .generation = 3, .digest = std::string(64, '3')};
  auto& p = rec.proposal;
  p.schema_version = 1;
  p.kind = "command_proposal";
  p.tenant_id = "tenant-1";
  p.workspace_id = "ws";
  p.proposal_id = kProposal;
  p.revision = revision;
  p.requester_id = "u-ada";
  p.device_id = kDevice;
  p.session_id = kSession;
  p.executable = "/usr/bin/printf";
  p.argv = {"%s", "Orvex Ruvidir"};
  p.capability = "printf-literal-v1";
  p.config_digest = kEmpty;
  // The proposal's target revision is the record's binding id, not its accepted revision id.
  // Putting kAccepted here is one of the refused cases.
  p.target_revision_id = kBinding;
  p.targets = {"asset-1"};
  p.policy_digest = std::string(64, '3');
  // The accepted timeout range is 1 to 300 seconds, and the output limit runs from 1 to 1,048,576
  // bytes. The cases try both sides of each upper bound.
  p.timeout_seconds = 5;
  // 13 is the length of the literal "Orvex Ruvidir", but check does not tie the two together: the
  // 15-character "ORVEX_REVIEW_OK" passes with the same limit.
  p.output_limit_bytes = 13;
  p.risk = "observational";
  p.created_at = 1'700'000'000;
  e.status = "proposed";
  // Has to come last, since the digests cover the fields set above.
  reseal(e);
  return e;
}

// Supplies the selection that valid_entry satisfies, leaving only the revision and the review
// digest open. Without a review argument the entry's own digest is used, so the selected digest
// always matches unless a test passes another.
core::Status check(const r::Entry& e, std::uint64_t revision = 1,
                   std::optional<std::string> review = std::nullopt) {
  return e.check(kScope, "u-ada", kDevice, kProposal, revision, review ? *review : e.digest, kExe);
}

TEST(ReviewEntryCheck, EachTestBrokenInTurnGivesItsSentence) {
  using Edit = std::function<void(r::Entry&)>;
  const std::string changed(r::kChanged);
  // The number at the start of a name groups the cases by the rule they break. Steps that need
  // other arguments to check, such as 4, are tested after the loop.
  struct Case {
    const char* name;
    Edit edit;
    // False leaves the digests as the edit left them. This is needed where a wrong digest is
    // itself the subject, because resealing would repair it.
    bool reseal;
    // An empty sentence means that the edited entry must still pass. These cases pin the accepted
    // side of a limit, such as a timeout of 300 against the refused 301.
    std::string sentence;
  } cases[] = {
      {"1 status approved", [](auto& e) { e.status = "approved"; }, true, changed},
      {"2 approval available", [](auto& e) { e.approval_available = true; }, true, changed},
      {"3 dispatch authorized", [](auto& e) { e.dispatch_authorized = true; }, true, changed},
      {"5 record digest", [](auto& e) { e.record.request_digest = std::string(64, '4'); }, false,
       changed},
      {"5 record without canonical form",
       [](auto& e) { e.record.proposal.created_at = 1ull << 53; }, false, "Invalid review."},
      {"6 command digest", [](auto& e) { e.record.command_digest = std::string(64, '5'); }, false,
       changed},
      {"7 record kind", [](auto& e) { e.record.kind = "command_reviews"; }, true, changed},
      {"7 record version", [](auto& e) { e.record.schema_version = 2; }, true, changed},
      {"7 record tenant", [](auto& e) { e.record.tenant_id = "tenant-2"; }, true, changed},
      {"8 proposal kind", [](auto& e) { e.record.proposal.kind = "x"; }, true, changed},
      {"8 requester", [](auto& e) { e.record.proposal.requester_id = "u-bob"; }, true, changed},
      {"8 device", [](auto& e) { e.record.proposal.device_id = kSession; }, true, changed},
      {"8 revision", [](auto& e) { e.record.proposal.revision = 2; }, true, changed},
      {"9 request id", [](auto& e) { e.record.request_id = "not-a-uuid"; }, true, changed},
      {"9 session id uppercase",
       [](auto& e) { e.record.proposal.session_id = "33333333-4444-4555-8666-77777777777A"; },
       true, changed},
      {"9 policy revision", [](auto& e) { e.record.policy.revision_id = "x"; }, true, changed},
      {"10 request digest", [](auto& e) { e.record.request_digest = std::string(64, 'A'); },
       true, changed},
      {"10 policy digest", [](auto& e) { e.record.policy.digest = std::string(63, 'a'); }, true,
       changed},
      {"11 previous on revision 1",
       [](auto& e) { e.record.previous_digest = std::string(64, '2'); }, true, changed},
      {"12 adapter", [](auto& e) { e.record.profile.adapter_id = "kubectl-static-v1"; }, true,
       changed},
      {"12 capability", [](auto& e) { e.record.proposal.capability = "printf"; }, true, changed},
      {"13 executable", [](auto& e) { e.record.proposal.executable = "/bin/printf"; }, true,
       changed},
      {"14 executable digest",
       [](auto& e) { e.record.profile.executable_digest = std::string(64, 'f'); }, true, changed},
      {"15 cwd", [](auto& e) { e.record.profile.cwd = "/tmp"; }, true, changed},
      {"16 second variable", [](auto& e) { e.record.profile.environment["LANG"] = "C"; }, true,
       changed},
      {"16 LC_ALL value", [](auto& e) { e.record.profile.environment["LC_ALL"] = "POSIX"; }, true,
       changed},
      {"17 cwd digest", [](auto& e) {
         // Calling reseal would recompute cwd_digest from the profile and undo this edit. The two
         // outer digests are therefore renewed by hand, command digest first, which leaves the cwd
         // digest as the only disagreement.
         e.record.proposal.cwd_digest = std::string(64, '6');
         e.record.command_digest = *r::digest(e.record.proposal);
         e.digest = *r::digest(e.record);
       }, false, changed},
      {"18 environment digest", [](auto& e) {
         // Handled like the cwd digest: only the digests outside the proposal are renewed, so the
         // wrong environment digest survives.
         e.record.proposal.environment_digest = std::string(64, '6');
         e.record.command_digest = *r::digest(e.record.proposal);
         e.digest = *r::digest(e.record);
       }, false, changed},
      {"19 config mode", [](auto& e) { e.record.profile.config.mode = "file"; }, true, changed},
      {"19 config path", [](auto& e) { e.record.profile.config.path = "/etc/x"; }, true, changed},
      {"19 proposal config digest",
       [](auto& e) { e.record.proposal.config_digest = std::string(64, '7'); }, true, changed},
      {"20 profile credential", [](auto& e) { e.record.profile.credential_handle = "h"; }, true,
       changed},
      {"20 stdin digest", [](auto& e) { e.record.proposal.stdin_digest = std::string(64, '8'); },
       true, changed},
      {"20 bounded stdin",
       [](auto& e) {
         // The digest is well formed, yet the entry is refused because this review accepts closed
         // standard input only.
         e.record.profile.standard_input = model::Stdin::bounded(std::string(64, '8'), 4);
       },
       true, changed},
      {"21 identity basis", [](auto& e) { e.record.profile.identity_basis = "x"; }, true,
       changed},
      {"22 literal with blank",
       [](auto& e) { e.record.proposal.argv[1] = "ORVEX_REVIEW_OK "; }, true, changed},
      {"22 format alone", [](auto& e) { e.record.proposal.argv = {"%s"}; }, true, changed},
      {"23 target revision is the accepted one",
       [](auto& e) { e.record.proposal.target_revision_id = kAccepted; }, true, changed},
      {"24 two targets", [](auto& e) { e.record.proposal.targets.push_back("asset-2"); }, true,
       changed},
      {"24 other asset", [](auto& e) { e.record.proposal.targets = {"asset-2"}; }, true, changed},
      {"25 exclusion", [](auto& e) { e.record.proposal.exclusions = {"a"}; }, true, changed},
      {"25 prerequisite", [](auto& e) { e.record.proposal.prerequisite_digests = {"a"}; }, true,
       changed},
      {"25 compensation",
       [](auto& e) { e.record.proposal.compensation_digest = std::string(64, '9'); }, true,
       changed},
      {"26 policy digest differs",
       [](auto& e) { e.record.proposal.policy_digest = std::string(64, 'a'); }, true, changed},
      {"27 generation 0", [](auto& e) { e.record.policy.generation = 0; }, true, changed},
      {"28 risk", [](auto& e) { e.record.proposal.risk = "mutating"; }, true, changed},
      {"29 timeout 0", [](auto& e) { e.record.proposal.timeout_seconds = 0; }, true, changed},
      {"29 timeout 301", [](auto& e) { e.record.proposal.timeout_seconds = 301; }, true, changed},
      {"30 limit 0", [](auto& e) { e.record.proposal.output_limit_bytes = 0; }, true, changed},
      {"30 limit over", [](auto& e) { e.record.proposal.output_limit_bytes = 1'048'577; }, true,
       changed},
      {"passes: timeout 300", [](auto& e) { e.record.proposal.timeout_seconds = 300; }, true, ""},
      {"passes: limit 2^20",
       [](auto& e) { e.record.proposal.output_limit_bytes = 1'048'576; }, true, ""},
      {"passes: other literal", [](auto& e) { e.record.proposal.argv[1] = "ORVEX_REVIEW_OK"; },
       true, ""},
  };
  // If the unedited entry were refused, the cases below would be refused too and would prove
  // nothing about their own edit.
  ASSERT_TRUE(check(valid_entry()));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh entry for each case keeps edits from piling up.
    auto e = valid_entry();
    c.edit(e);
    if (c.reseal) reseal(e);
    auto status = check(e);
    if (c.sentence.empty()) {
      EXPECT_TRUE(status) << status.error();
    } else {
      // Must be an ASSERT, because error() may only be read when the status holds one. A failure
      // here ends the whole test, not just this case.
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), c.sentence);
    }
    // The checks are pure: the same call answers the same.
    EXPECT_EQ(check(e).has_value(), status.has_value());
  }

  // 4: another review digest; 8: revisions outside 1..128; 11: revision 2 and its previous.
  const auto e = valid_entry();
  // The entry itself is untouched. Only the digest named by the selection differs.
  EXPECT_EQ(check(e, 1, std::string(64, '0')).error(), changed);
  // The proposal and the requested revision carry the same number, so the refusal cannot come from
  // the two disagreeing.
  for (std::uint64_t rev : {0ull, 129ull}) {
    auto other = valid_entry();
    other.record.proposal.revision = rev;
    reseal(other);
    EXPECT_EQ(check(other, rev).error(), changed) << rev;
  }
  // Revision 2 passes with its previous digest, then is refused without one, and again with one in
  // upper-case hex.
  auto second = valid_entry(2);
  EXPECT_TRUE(check(second, 2));
  second.record.previous_digest.reset();
  reseal(second);
  EXPECT_EQ(check(second, 2).error(), changed);
  second.record.previous_digest = std::string(64, 'A');
  reseal(second);
  EXPECT_EQ(check(second, 2).error(), changed);
  // An upper-case proposal id in the selection names the same UUID but is not the review's.
  EXPECT_EQ(e.check(kScope, "u-ada", kDevice, "44444444-5555-4666-8777-88888888888A",
                    1, e.digest, kExe)
                .error(),
            changed);

  // Digests that cannot be formed: an environment name outside the canonical key characters.
  auto env = valid_entry();
  env.record.profile.environment = {{"LC ALL", "C"}};
  // The entry's digest and the selected one are made equal, so a difference between them cannot be
  // the reason for the refusal. What remains is that the record cannot be digested, which has its
  // own sentence.
  env.digest.clear();
  env.record.command_digest.clear();
  EXPECT_EQ(check(env, 1, std::string()).error(), "Invalid review.");
}

TEST(ReviewRecords, ReadWriteArrayFormsNullsAndStrictness) {
  const auto e = valid_entry();
  Value entry = Value::object();
  entry["record"] = e.record.to_json();
  entry["digest"] = e.digest;
  entry["status"] = e.status;
  entry["approval_available"] = false;
  entry["dispatch_authorized"] = false;
  const Value response{{"entry", entry}};
  auto read = r::Response::read(response);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(check(read->entry));
  // Written back, the optional members are nulls and the digest covers them.
  const Value written = read->entry.record.to_json();
  EXPECT_TRUE(written.at("previous_digest").is_null());
  EXPECT_TRUE(written.at("proposal").at("credential_handle").is_null());
  // Digesting the written JSON gives the same value as digesting the typed record, so reading and
  // writing back must not lose or alter a member.
  EXPECT_EQ(*canonical::digest(written), e.digest);

  // Missing optional members read as none.
  Value missing = response;
  missing["entry"]["record"].erase("previous_digest");
  missing["entry"]["record"]["proposal"].erase("compensation_digest");
  ASSERT_TRUE(r::Response::read(missing));
  // The digest is taken from the typed record, where a missing member and a null are both none.
  // Leaving the keys out therefore does not change it.
  EXPECT_EQ(r::digest(r::Response::read(missing)->entry.record), e.digest);

  // Array forms at every level read the same.
  auto as_array = [](const Value& object) {
    // Converts one level only and relies on items() visiting the keys in field order. Nested
    // objects stay objects until they are replaced one by one below.
    Value a = Value::array();
    for (const auto& [k, v] : object.items()) a.push_back(v);
    return a;
  };
  Value record_array = as_array(written);
  // The indexes are field positions in the record: proposal 7, profile 9, target 10 and policy 11,
  // with config at 5 inside the profile. Inserting a field before any of them shifts these
  // numbers.
  record_array[7] = as_array(written.at("proposal"));
  record_array[9] = as_array(written.at("profile"));
  record_array[9][5] = as_array(written.at("profile").at("config"));
  record_array[10] = as_array(written.at("target"));
  record_array[11] = as_array(written.at("policy"));
  const Value entry_array = Value::array({record_array, e.digest, "proposed", false, false});
  auto from_arrays = r::Entry::read(entry_array);
  ASSERT_TRUE(from_arrays) << from_arrays.error();
  EXPECT_EQ(r::digest(from_arrays->record), e.digest);
  Value four = entry_array;
  // The array form needs exactly five elements. Dropping the last flag is refused rather than read
  // as false, and a sixth element is refused as well.
  four.erase(4);
  EXPECT_FALSE(r::Entry::read(four));
  Value six = entry_array;
  six.push_back(false);
  EXPECT_FALSE(r::Entry::read(six));
  Value short_proposal = record_array;
  // Removes the last of the proposal's 27 elements, showing that the length is also enforced in a
  // nested array.
  short_proposal[7].erase(26);
  EXPECT_FALSE(r::Record::read(short_proposal));

  // An extra key at any depth, a null text, wrong numbers.
  const std::vector<std::vector<std::string>> paths = {
      {}, {"entry"}, {"entry", "record"}, {"entry", "record", "proposal"},
      {"entry", "record", "profile"}, {"entry", "record", "profile", "config"},
      {"entry", "record", "target"}, {"entry", "record", "policy"}};
  for (const auto& path : paths) {
    Value bad = response;
    // Follows the path by pointer so that the change lands inside the copy. The empty path leaves
    // the pointer on the response itself, which tests the outermost object.
    Value* node = &bad;
    for (const auto& k : path) node = &(*node)[k];
    (*node)["extra"] = 1;
    EXPECT_FALSE(r::Response::read(bad)) << path.size();
  }
  // Null is refused for required text although optional members accept it. The number 4294967296
  // is 2^32, one more than 32 bits can hold, and is refused for schema_version, while revision
  // reads even 2^53.
  const std::vector<std::pair<std::vector<std::string>, Value>> values = {
      {{"entry", "status"}, nullptr},
      {{"entry", "record", "kind"}, nullptr},
      {{"entry", "record", "tenant_id"}, nullptr},
      {{"entry", "record", "proposal", "revision"}, -1},
      {{"entry", "record", "proposal", "revision"}, 1.5},
      {{"entry", "record", "schema_version"}, 4294967296ull},
      {{"entry", "record", "profile", "environment"}, Value{{"LC_ALL", 1}}},
      {{"entry", "record", "profile", "stdin"}, Value{{"mode", "open"}}},
  };
  for (const auto& [path, value] : values) {
    Value bad = response;
    Value* node = &bad;
    for (const auto& k : path) node = &(*node)[k];
    *node = value;
    EXPECT_FALSE(r::Response::read(bad)) << path.back();
  }
  // A revision of 2^53 reads but has no digest; a huge generation has no canonical text.
  Value huge = response;
  huge["entry"]["record"]["proposal"]["revision"] = 1ull << 53;
  auto huge_read = r::Response::read(huge);
  ASSERT_TRUE(huge_read);
  EXPECT_FALSE(r::digest(huge_read->entry.record));
  // 2^53 is 9007199254740992, one past the largest integer the canonical form is expected to carry
  // exactly as a double.
  r::ReviewPolicy policy{.revision_id = kPolicyRevision, .generation = 1ull << 53, .digest = ""};
  EXPECT_FALSE(r::canonical_text(policy));
  policy.generation = 2;
  // Canonical text has its keys sorted and no blanks: digest comes first although it is the last
  // of the three fields in the struct.
  EXPECT_EQ(*r::canonical_text(policy),
            R"({"digest":"","generation":2,"revision_id":")" + kPolicyRevision + "\"}");
}

TEST(ReviewEntryCheck, GrantAndOperation) {
  const auto e = valid_entry();
  // Only the members that must agree with the entry are filled in. The session id is matched
  // against the proposal, the others against the record's target, policy and config.
  orvex_terminal_policy::grants::Grant grant;
  grant.session_id = kSession;
  grant.target_binding_id = kBinding;
  grant.accepted_revision_id = kAccepted;
  grant.policy_revision_id = kPolicyRevision;
  grant.policy_digest = std::string(64, '3');
  grant.policy_generation = 3;
  grant.config_digest = kEmpty;
  EXPECT_TRUE(e.check_grant(grant));
  using GrantEdit = std::function<void(orvex_terminal_policy::grants::Grant&)>;
  // Each edit changes one member of a fresh copy to another well-formed value, so every comparison
  // has to be made for all seven to be refused.
  for (const GrantEdit& edit : std::vector<GrantEdit>{
           [](auto& g) { g.session_id = kDevice; },
           [](auto& g) { g.target_binding_id = kAccepted; },
           [](auto& g) { g.accepted_revision_id = kBinding; },
           [](auto& g) { g.policy_revision_id = kRequest; },
           [](auto& g) { g.policy_digest = std::string(64, '4'); },
           [](auto& g) { g.policy_generation = 4; },
           [](auto& g) { g.config_digest = std::string(64, '5'); }}) {
    auto g = grant;
    edit(g);
    EXPECT_EQ(e.check_grant(g).error(), r::kGrantMismatch);
  }

  // The target's revision_id is matched with the record's binding id, so kAccepted is refused
  // there even though it appears elsewhere in the same record.
  const model::Target target{.scope = kScope,
                             .revision_id = kBinding,
                             .asset_id = "asset-1",
                             .endpoint = "https://host.example/x",
                             .accepted = true,
                             .classification = "internal"};
  auto request = e.operation(target);
  ASSERT_TRUE(request) << request.error();
  const auto* op = request->operation.command();
  // command() yields a pointer that the following lines dereference, so the test has to stop here
  // if it is null.
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->adapter.id, "printf-literal-v1");
  EXPECT_EQ(op->adapter.config_digest, kEmpty);
  EXPECT_EQ(op->argv, (std::vector<std::string>{"%s", "Orvex Ruvidir"}));
  EXPECT_EQ(op->target, target);
  EXPECT_EQ(op->timeout_seconds, 5u);
  EXPECT_FALSE(request->prior_digest);
  using TargetEdit = std::function<void(model::Target&)>;
  // One sentence covers all five mismatches, including a target that agrees in every id but is not
  // accepted.
  for (const TargetEdit& edit : std::vector<TargetEdit>{
           [](auto& t) { t.accepted = false; }, [](auto& t) { t.scope.tenant_id = "x"; },
           [](auto& t) { t.revision_id = kAccepted; }, [](auto& t) { t.asset_id = "asset-2"; },
           [](auto& t) { t.endpoint = "https://other.example/"; }}) {
    auto t = target;
    edit(t);
    EXPECT_EQ(e.operation(t).error(), r::kTargetMismatch);
  }
  auto big = valid_entry();
  // 2^32 cut down to 32 bits would become 0, so operation has to refuse it before narrowing. The
  // entry is not resealed, and the answer is still the sentence about the timeout.
  big.record.proposal.timeout_seconds = 1ull << 32;
  EXPECT_EQ(big.operation(target).error(), "Invalid command timeout.");
  // The timeout is put back to a valid value so that the output limit is the only fault left to
  // report.
  big.record.proposal.timeout_seconds = 5;
  big.record.proposal.output_limit_bytes = 1ull << 32;
  EXPECT_EQ(big.operation(target).error(), "Invalid command output limit.");
}

}  // namespace
