// The broker's checks of the service's grant record and request view, its selections, the
// uncertain report, and where retained history is looked up (real folders, real permissions).
#include "runbook/terminal_runbook_broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "../commands/journal_fixture.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "support/temp_dir.h"

namespace {

namespace rb = terminal_runbook_broker;
namespace rg = orvex_terminal_policy::runbook_grants;
using core::json::Value;
using journal_fixture::hex64;

// Held as a std::string so the tables below can store it in a std::string field and compare it
// directly with error().
const std::string kCatchAll(rb::kCatchAll);
const terminal_identity::Scope kScope{"tenant-1", "workspace.main"};
const std::string kActor = "u-ada";
const std::string kDevice = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kGrant = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";

// The shared fixture supplies the ids, and this pins the three members the record check compares
// literally. Its scope, requester, device and grant id have to agree with the constants above,
// because the unedited grant must pass every comparison before a single-field edit means anything.
rg::Grant grant() {
  auto g = journal_fixture::runbook_grant();
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.revision = 1;
  return g;
}

// What the caller believes it selected. The tests build it from the unedited grant, so when a
// packet carries a changed grant, only one side of the comparison moves.
rb::GrantSelection command_of(const rg::Grant& g) {
  return {.source = g.source,
          .proposal_id = g.proposal_id,
          .review_digest = g.review_digest,
          .authority_digest = g.authority_digest};
}

// Payload text and digest come from the same grant value, so they agree until a case edits one of
// them. The signatures are plain letters and the unedited packet is still accepted, so these tests
// say nothing about signature verification.
Value packet_of(const Value& grant_json) {
  const std::string payload = *orvex_terminal_policy::canonical::canonical(grant_json);
  return Value{{"envelope", {{"key_id", "grant-1"}, {"payload", payload}, {"signature", "s"}}},
               {"trust", {{"key_id", "grant-root-1"}, {"payload", "{}"}, {"signature", "t"}}},
               {"digest", *orvex_terminal_policy::canonical::digest(grant_json)}};
}

// A record has exactly these ten members. The issued state goes with a null consumption_id and a
// null process_outcome, and a case that changes one of the three without the others breaks that
// pairing.
Value record_of(const Value& packet) {
  Value r = Value::object();
  r["schema_version"] = 1;
  r["kind"] = "terminal_runbook_grant_view";
  r["tenant_id"] = kScope.tenant_id;
  r["workspace_id"] = kScope.workspace_id;
  r["actor_id"] = kActor;
  r["packet"] = packet;
  r["state"] = "issued";
  r["consumption_id"] = nullptr;
  r["process_outcome"] = nullptr;
  r["dispatch_authorized"] = false;
  return r;
}

// Two passes over the same check: first edits to the record around an unchanged grant, then edits
// to the grant inside a record that is otherwise consistent.
TEST(RunbookSavedMetadata, GrantRecordTable) {
  const rg::Grant g = grant();
  const Value good = record_of(packet_of(g.to_json()));
  const std::string consumption = "88888888-9999-4aaa-8bbb-cccccccccccc";
  using Edit = std::function<void(Value&)>;
  struct Case {
    const char* name;
    Edit edit;
    // True is the execute path, which accepts only the issued state. False is the history path,
    // where a revoked or properly consumed grant may still be read.
    bool issued_only;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {"as issued", [](Value&) {}, true, nullptr},
      {"eleventh key", [](Value& r) { r["extra"] = 1; }, false, "record_members"},
      {"missing key", [](Value& r) { r.erase("process_outcome"); }, false, "record_members"},
      {"schema 1.0", [](Value& r) { r["schema_version"] = 1.0; }, false, "record_schema"},
      {"kind", [](Value& r) { r["kind"] = "grant_view"; }, false, "record_kind"},
      {"other actor", [](Value& r) { r["actor_id"] = "u-bob"; }, false, "record_actor"},
      {"dispatch authorized", [](Value& r) { r["dispatch_authorized"] = true; }, false,
       "record_dispatch"},
      {"revoked, history", [](Value& r) { r["state"] = "revoked"; }, false, nullptr},
      {"revoked, execute", [](Value& r) { r["state"] = "revoked"; }, true, "record_state"},
      {"expired, execute", [](Value& r) { r["state"] = "expired"; }, true, "record_state"},
      {"consumed, history",
       [&](Value& r) {
         // A consumed record is complete only with a lower-case UUID as consumption_id and
         // "unobserved" as the outcome, so the three members are set together.
         r["state"] = "consumed";
         r["consumption_id"] = consumption;
         r["process_outcome"] = "unobserved";
       },
       false, nullptr},
      {"consumed, execute",
       [&](Value& r) {
         // The same well-formed consumed record as in the history case, so the refusal can come
         // only from issued_only.
         r["state"] = "consumed";
         r["consumption_id"] = consumption;
         r["process_outcome"] = "unobserved";
       },
       true, "record_state"},
      {"consumed without id", [](Value& r) {
         // consumption_id keeps the null that record_of() gave it, which the consumed state does
         // not allow.
         r["state"] = "consumed";
         r["process_outcome"] = "unobserved";
       }, false, "record_state_members"},
      {"consumed, upper-case id",
       [](Value& r) {
         r["state"] = "consumed";
         // The same id as the accepted one, apart from letter case. The comparison is on canonical
         // text, not on the UUID's value.
         r["consumption_id"] = "88888888-9999-4AAA-8BBB-CCCCCCCCCCCC";
         r["process_outcome"] = "unobserved";
       },
       false, "record_state_members"},
      {"consumed, observed",
       [&](Value& r) {
         r["state"] = "consumed";
         r["consumption_id"] = consumption;
         // The outcome is the only difference from the accepted consumed record: "unobserved"
         // passes and "observed" does not.
         r["process_outcome"] = "observed";
       },
       false, "record_state_members"},
      {"issued with an id", [&](Value& r) { r["consumption_id"] = consumption; }, false,
       "record_state_members"},
      {"unknown state", [](Value& r) { r["state"] = "pending"; }, false, "record_state"},
      {"packet not a packet", [](Value& r) { r["packet"]["extra"] = 1; }, false, "packet"},
      {"payload not canonical",
       [](Value& r) {
         // Puts a space before the closing brace, so {"a":1} would become {"a":1 }. The text still
         // parses to the same grant, which shows that the payload must be the canonical bytes and
         // not just an equal value.
         std::string p = r["packet"]["envelope"]["payload"];
         r["packet"]["envelope"]["payload"] = p.substr(0, p.size() - 1) + " }";
       },
       false, "payload_canonical"},
      {"digest differs", [](Value& r) { r["packet"]["digest"] = hex64('0'); }, false,
       "packet_digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so an edit cannot leak into the next one.
    Value record = good;
    c.edit(record);
    auto saved = rb::checked_saved_metadata(record, kScope, kActor, kDevice, kGrant, command_of(g),
                                            c.issued_only);
    if (!c.refusal) {
      ASSERT_TRUE(saved) << rb::last_refusal();
      EXPECT_EQ(saved->grant.grant_id, kGrant);
      EXPECT_EQ(saved->packet.digest, good["packet"]["digest"]);
      continue;
    }
    ASSERT_FALSE(saved);
    // Callers get one fixed sentence whatever went wrong. The precise reason is available only
    // through last_refusal(), which is why both are compared.
    EXPECT_EQ(saved.error(), kCatchAll);
    EXPECT_EQ(rb::last_refusal(), c.refusal);
  }

  // Grant fields against what the caller expects, each alone.
  using GrantEdit = std::function<void(rg::Grant&)>;
  // The names double as the expected reason codes. Replacement ids such as kGrant for the device
  // are themselves well-formed UUIDs, so the case fails on the mismatch and not on the format.
  const std::pair<const char*, GrantEdit> grant_cases[] = {
      {"grant_kind", [](rg::Grant& x) { x.kind = "terminal_command_grant"; }},
      {"grant_revision", [](rg::Grant& x) { x.revision = 2; }},
      {"grant_scope", [](rg::Grant& x) { x.workspace_id = "ws-2"; }},
      {"grant_requester", [](rg::Grant& x) { x.requester_id = "u-bob"; }},
      {"grant_device", [](rg::Grant& x) { x.device_id = kGrant; }},
      {"grant_id", [](rg::Grant& x) { x.grant_id = kDevice; }},
      {"grant_proposal", [](rg::Grant& x) { x.proposal_id = kDevice; }},
      {"grant_review", [](rg::Grant& x) { x.review_digest = hex64('0'); }},
      {"grant_authority", [](rg::Grant& x) { x.authority_digest = hex64('0'); }},
      {"grant_source", [](rg::Grant& x) { x.source.step_id = "step-9"; }},
  };
  for (const auto& [code, edit] : grant_cases) {
    SCOPED_TRACE(code);
    rg::Grant changed = g;
    edit(changed);
    // The changed grant is packed again, so its payload and digest agree with each other. The
    // selection still comes from g, leaving the edited field as the one disagreement.
    auto saved = rb::checked_saved_metadata(record_of(packet_of(changed.to_json())), kScope, kActor,
                                            kDevice, kGrant, command_of(g), false);
    ASSERT_FALSE(saved);
    EXPECT_EQ(rb::last_refusal(), code);
  }
}

TEST(RunbookSavedMetadata, PayloadBoundIsExactly32768Bytes) {
  // Pad a string member so the canonical payload is exactly the bound, then one byte more.
  rg::Grant g = grant();
  // base already counts the issuer_id member with its quotes. Each 'i' adds one unescaped byte, so
  // if base were 1,000 the padding would be 31,768 letters. The sum is exact only while the
  // fixture's issuer_id is empty, and the size check below would catch a change there.
  const std::size_t base = orvex_terminal_policy::canonical::canonical(g.to_json())->size();
  g.issuer_id = std::string(rb::kPayloadBound - base, 'i');
  const Value at_bound = packet_of(g.to_json());
  EXPECT_EQ(std::string(at_bound["envelope"]["payload"]).size(), rb::kPayloadBound);
  EXPECT_TRUE(rb::checked_saved_metadata(record_of(at_bound), kScope, kActor, kDevice, kGrant,
                                         command_of(g), true))
      << rb::last_refusal();
  // One more letter makes the payload 32,769 bytes. The packet is rebuilt from the grant, so its
  // digest is current and only the size is wrong.
  g.issuer_id += 'i';
  EXPECT_FALSE(rb::checked_saved_metadata(record_of(packet_of(g.to_json())), kScope, kActor,
                                          kDevice, kGrant, command_of(g), true));
  EXPECT_EQ(rb::last_refusal(), "payload_size");
}

TEST(RunbookSavedMetadata, RequestViewTable) {
  const rg::Grant g = grant();
  // The view is checked against metadata that has passed the first check, because the grant digest
  // it must repeat is taken from there.
  const auto saved = *rb::checked_saved_metadata(record_of(packet_of(g.to_json())), kScope, kActor,
                                                 kDevice, kGrant, command_of(g), true);
  // Nine members in all, so the case that adds one more is refused even though the extra value is
  // null.
  Value view = Value::object();
  view["schema_version"] = 1;
  view["kind"] = "terminal_runbook_grant_request_view";
  view["tenant_id"] = kScope.tenant_id;
  view["workspace_id"] = kScope.workspace_id;
  view["actor_id"] = kActor;
  view["grant_id"] = kGrant;
  view["grant_digest"] = saved.packet.digest;
  // A proof has exactly two members, request and signature. The request here is a stand-alone
  // object with one number and is accepted, so its inner members are not judged at this stage.
  view["proof"] = Value{{"request", {{"a", 1}}}, {"signature", "sig"}};
  view["dispatch_authorized"] = false;
  using Edit = std::function<void(Value&)>;
  struct Case {
    const char* name;
    Edit edit;
    // Empty means accepted; otherwise it is the full error sentence. The proof's size refusal
    // comes through as its own sentence instead of the catch-all, so the table compares error()
    // and not the reason code.
    std::string refusal;
  } cases[] = {
      {"as served", [](Value&) {}, ""},
      {"proof with a third key", [](Value& v) { v["proof"]["extra"] = 1; }, kCatchAll},
      {"digest one character off",
       [](Value& v) {
         std::string d = v["grant_digest"];
         // Swapping between 0 and 1 guarantees a different character while the text stays a
         // lower-case hex digest of the same length.
         d[0] = d[0] == '0' ? '1' : '0';
         v["grant_digest"] = d;
       },
       kCatchAll},
      {"proof over 32,768 canonical bytes",
       [](Value& v) { v["proof"]["signature"] = std::string(32'768, 's'); },
       "Canonical value exceeds limit."},
      {"schema 1.0", [](Value& v) { v["schema_version"] = 1.0; }, kCatchAll},
      {"tenth key", [](Value& v) { v["more"] = nullptr; }, kCatchAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value v = view;
    c.edit(v);
    auto proof = rb::checked_request_view(v, kScope, kActor, saved);
    if (c.refusal.empty()) {
      ASSERT_TRUE(proof) << rb::last_refusal();
      EXPECT_EQ((*proof)["signature"], "sig");
    } else {
      ASSERT_FALSE(proof);
      EXPECT_EQ(proof.error(), c.refusal);
    }
  }
}

TEST(RunbookBrokerSelection, ReadersChecksAndJobKey) {
  const rg::Grant g = grant();
  const Value command = command_of(g).to_json();
  const std::string op = "0a000000-0000-4000-8000-000000000001";
  // The array form is positional: operation, device, grant, command. Reading checks the shape, and
  // check() then judges the ids.
  auto read = rb::Selection::read(Value::array({op, kDevice, kGrant, command}));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->check());
  auto short_array = rb::Selection::read(Value::array({op, kDevice, kGrant}));
  ASSERT_FALSE(short_array);
  // The error names the struct and its element count, so a short array can be told apart from a
  // bad value.
  EXPECT_NE(short_array.error().find("struct Selection with 4 elements"), std::string::npos);
  auto history = rb::HistorySelection::read(Value::array({kDevice, kGrant}));
  ASSERT_FALSE(history);
  EXPECT_NE(history.error().find("struct HistorySelection with 3 elements"), std::string::npos);
  // The object form is read as well, with exactly the three members. An operation id belongs to
  // Selection, and adding it here is refused as an unknown member.
  Value extra = rb::HistorySelection{kDevice, kGrant, command_of(g)}.to_json();
  ASSERT_TRUE(rb::HistorySelection::read(extra));
  extra["operation_id"] = op;
  EXPECT_FALSE(rb::HistorySelection::read(extra));

  // Ids must be canonical UUID text; upper case gets the catch-all.
  for (int field = 0; field < 3; ++field) {
    // Starts from the valid selection each time, so one id is wrong per round.
    rb::Selection s = *read;
    std::string* id = field == 0 ? &s.operation_id : field == 1 ? &s.device_id : &s.grant_id;
    // The cast matters because toupper is undefined for a negative char. Each id needs at least
    // one letter for this to change anything; in op that is the single 'a' near the start.
    for (char& ch : *id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto checked = s.check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), kCatchAll);
  }

  // The job key ignores trailing slashes of the origin and binds the actor.
  const auto a = rb::source_job_key("https://svc.example", kScope, kActor, op);
  const auto b = rb::source_job_key("https://svc.example//", kScope, kActor, op);
  const auto c = rb::source_job_key("https://svc.example", kScope, "u-bob", op);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  // The space in the tenant id fails the scope rule, which reports its own sentence, whereas a bad
  // operation id gets the catch-all.
  EXPECT_EQ(rb::source_job_key("https://svc.example", {"t 1", "w"}, kActor, op).error(),
            "Invalid terminal scope.");
  EXPECT_EQ(rb::source_job_key("https://svc.example", kScope, kActor, "x").error(), kCatchAll);
}

TEST(RunbookBrokerSelection, EveryUncertainReportClaimsNothing) {
  const rg::Grant g = grant();
  const rb::Selection s{.operation_id = "0a000000-0000-4000-8000-000000000001",
                        .device_id = kDevice,
                        .grant_id = kGrant,
                        .command = command_of(g)};
  for (std::string_view code : {rb::kNoReplay, rb::kUncertain, rb::kDispatchExpired,
                                rb::kDispatchUncertain}) {
    // Only the uncertain dispatch case is given a consumption id; the other three codes must
    // report it as null.
    const bool with_id = code == rb::kDispatchUncertain;
    const Value response = rb::uncertain_response(rb::report(
        kScope, s, with_id ? std::optional<std::string>("c-1") : std::nullopt, code));
    // A result of 0 means the text starts with this prefix, which pins the member order as well as
    // the values.
    EXPECT_EQ(core::json::write(response).find(R"({"schema_version":1,"kind":"terminal_runbook_execution_response","report":{"schema_version":1,"kind":"terminal_runbook_execution_report","tenant_id":"tenant-1","workspace_id":"workspace.main","operation_id":)"),
              0u);
    const Value& r = response["report"];
    // The exact count makes a newly added report member fail here, so its meaning for an uncertain
    // outcome has to be considered.
    EXPECT_EQ(r.size(), 19u);
    EXPECT_EQ(r["outcome"], "unknown");
    EXPECT_EQ(r["code"], std::string(code));
    EXPECT_EQ(r["consumption_id"], with_id ? Value("c-1") : Value(nullptr));
    // Nothing is known about the process, so its exit code and output are null rather than zero or
    // empty, which could be read as a result.
    for (const char* k : {"exit_code", "output_digest", "public_output"}) EXPECT_TRUE(r[k].is_null());
    for (const char* k : {"retry_authorized", "rollback_claimed", "server_outcome_attested"})
      EXPECT_EQ(r[k], false);
    EXPECT_TRUE(response["process_proof"].is_null());
  }
}

TEST(RunbookRetainedHistory, NamespaceAndDirectoryRule) {
  const auto a = rb::journal_namespace("https://svc.example", kScope, kActor);
  ASSERT_TRUE(a);
  EXPECT_EQ(*rb::journal_namespace("https://svc.example///", kScope, kActor), *a);
  // Trailing slashes are ignored but letter case is not folded, so a differently written host
  // leads to another namespace.
  EXPECT_NE(*rb::journal_namespace("https://SVC.example", kScope, kActor), *a);
  EXPECT_NE(*rb::journal_namespace("https://svc.example", kScope, "u-bob"), *a);
  EXPECT_NE(*rb::journal_namespace("https://svc.example", {"tenant-1", "ws-2"}, kActor), *a);
  // The digest of [origin, actor, scope] as canonical JSON, array order kept.
  EXPECT_EQ(*a, core::sha256_hex(R"(["https://svc.example","u-ada",{"tenant_id":"tenant-1","workspace_id":"workspace.main"}])"));

  test_support::TempDir tmp;
  const std::string base = tmp / "data";
  // The result has two layers: the outer one is an error when the folders break the rule, and the
  // inner one is empty when there is simply no history.
  const auto lookup = [&] {
    return rb::retained_journal_path(base, "https://svc.example", kScope, kActor, kGrant);
  };
  // Nothing there yet, and the lookup creates nothing.
  ASSERT_TRUE(lookup());
  EXPECT_FALSE(*lookup());
  EXPECT_FALSE(std::filesystem::exists(base));
  const std::string root = base + "/runbook-command-grants-v1";
  const std::string ns = root + "/journals/" + *a;
  std::filesystem::create_directories(ns);
  // The mode of newly created folders depends on the umask, so it is set explicitly to owner-only
  // on each level.
  for (const std::string& p : {base, root, root + "/journals", ns}) ::chmod(p.c_str(), 0700);
  // The namespace exists but the grant's own folder does not. That is still an absence of history
  // and not an error.
  EXPECT_FALSE(*lookup());
  ::mkdir((ns + "/" + kGrant).c_str(), 0700);
  ASSERT_TRUE(*lookup());
  EXPECT_EQ(**lookup(), ns + "/" + kGrant);

  // These cases run in order on one tree and build on each other. The second leaves the namespace
  // at 0500, and the third restores 0700 first because replacing the leaf needs write permission
  // on its parent.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool accepted;
  } cases[] = {
      {"namespace 0750", [&] { ::chmod(ns.c_str(), 0750); }, false},
      {"namespace 0500", [&] { ::chmod(ns.c_str(), 0500); }, true},
      {"leaf is a link to a private folder",
       [&] {
         ::chmod(ns.c_str(), 0700);
         ::mkdir((tmp / "target").c_str(), 0700);
         std::filesystem::remove(ns + "/" + kGrant);
         // The target is itself a 0700 folder, so the refusal is for the link and not for the
         // permissions behind it.
         std::filesystem::create_directory_symlink(tmp / "target", ns + "/" + kGrant);
       },
       false},
      {"leaf is a file",
       [&] {
         // Removes the link left by the previous case, not the folder it points to. A plain file
         // with owner-only mode then takes its place.
         std::filesystem::remove(ns + "/" + kGrant);
         ::close(::open((ns + "/" + kGrant).c_str(), O_CREAT | O_WRONLY, 0600));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto found = lookup();
    if (c.accepted) {
      ASSERT_TRUE(found) << found.error();
    } else {
      ASSERT_FALSE(found);
      // Wrong mode, link and file share one error, and none of them is reported as missing
      // history.
      EXPECT_EQ(found.error(), rb::kStoragePermissions);
    }
  }
}

}  // namespace
