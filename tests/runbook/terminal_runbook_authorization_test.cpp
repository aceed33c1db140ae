/*
 * Exercises the path from raw JSON to an authorized grant request: strict readers, selection
 * records, the approval rules, the request built from evidence, its signed payload, and the later
 * match of a saved original against a rebuilt request and an issued grant. Most tests are tables
 * whose rows each alter one thing and name the expected result. Rows based on a World depend on
 * order: edits made before seal() are covered by the digests it sets, while later edits can
 * contradict them. Many refusals share one sentence, so the reason code from last_refusal() shows
 * which rule fired.
 */
#include "runbook/terminal_runbook_authorization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/hex.h"
#include "core/json.h"
#include "runbook/runbook_fixture.h"

namespace {

using namespace runbook_fixture;
using Value = core::json::Value;
// An owned std::string, because the tables below store the expected sentence in std::string
// members, which a string view does not convert to implicitly.
const std::string kRefresh(auth::kRefresh);

// Dereferences the parse result unchecked, so pass it only text that is valid JSON.
Value json(std::string_view text) { return *core::json::parse(text); }

// ---- Readers --------------------------------------------------------------------------------

TEST(RunbookAuthorizationReaders, RefreshSentenceAndNumbers) {
  // Pins the length of the shared sentence, so a rewording that adds or drops a character is
  // noticed here.
  EXPECT_EQ(auth::kRefresh.size(), 103u);
  // Both readers stop at 9007199254740991, which is 2^53 - 1, the largest integer a double holds
  // without ambiguity. They differ only at zero, which is a timestamp but not a positive number.
  // The forms 1.0 and -0 are refused although their value is whole, so the way a number is written
  // counts too.
  struct Case {
    const char* text;
    bool timestamp;
    bool positive;
  } cases[] = {
      {"0", true, false},
      {"1", true, true},
      {"9007199254740991", true, true},
      {"9007199254740992", false, false},
      {"-1", false, false},
      {"1.0", false, false},
      {"-0", false, false},
      {"1.5", false, false},
      {"\"1\"", false, false},
      {"null", false, false},
      {"true", false, false},
  };
  for (const auto& c : cases) {
    const Value v = json(c.text);
    auto t = auth::timestamp(v);
    auto p = auth::positive(v);
    EXPECT_EQ(t.has_value(), c.timestamp) << c.text;
    EXPECT_EQ(p.has_value(), c.positive) << c.text;
    if (!t) {
      EXPECT_EQ(t.error(), kRefresh);
    }
    if (!p) {
      EXPECT_EQ(p.error(), kRefresh);
    }
  }
  // Compared as an unsigned 64-bit value to show that the largest accepted number comes through
  // without rounding.
  EXPECT_EQ(*auth::timestamp(json("9007199254740991")), 9'007'199'254'740'991u);
}

TEST(RunbookAuthorizationReaders, TextListFieldsAndDigests) {
  EXPECT_EQ(*auth::text(Value("")), "");
  for (const char* bad : {"1", "null", "[]"}) EXPECT_EQ(auth::text(json(bad)).error(), kRefresh);
  // An absent member reads as null.
  EXPECT_FALSE(auth::text(core::json::member(json("{}"), "x")));

  // A list may hold 64 entries: the 64-entry one is read, the copy with one more is refused, and
  // so is an object.
  Value list64 = Value::array(), list65;
  for (int i = 0; i < 64; ++i) list64.push_back(i);
  list65 = list64;
  list65.push_back(64);
  EXPECT_EQ(auth::list(list64)->size(), 64u);
  EXPECT_FALSE(auth::list(list65));
  EXPECT_FALSE(auth::list(json("{}")));

  // The names must match as a set: order is free, but a missing, an additional or a replaced
  // member is refused. The last line has the right count of two and the wrong name, so counting
  // members would not be enough.
  EXPECT_TRUE(auth::fields(json(R"({"b":1,"a":2})"), {"a", "b"}));
  EXPECT_FALSE(auth::fields(json(R"({"a":1})"), {"a", "b"}));
  EXPECT_FALSE(auth::fields(json(R"({"a":1,"b":2,"c":3})"), {"a", "b"}));
  EXPECT_FALSE(auth::fields(json(R"({"a":1,"c":3})"), {"a", "b"}));

  // The canonical text of a string is its length plus two quotation marks.
  EXPECT_TRUE(auth::hash_value(Value(std::string(131'070, 'x'))));
  // 131,070 characters plus two quotation marks make 131,072 bytes and pass; one more character
  // makes 131,073 and is refused. The limit therefore applies to the canonical text, not to the
  // string itself.
  EXPECT_EQ(auth::hash_value(Value(std::string(131'071, 'x'))).error(),
            "Canonical value exceeds limit.");
  // A fraction is refused with a different sentence from the size limit, so callers can tell the
  // two apart.
  EXPECT_EQ(auth::hash_value(json("1.5")).error(), "Canonical numbers must be safe integers.");
}

// ---- Selection records ----------------------------------------------------------------------

TEST(RunbookSelectionRecords, ReaderTexts) {
  const std::string src = source().to_json().dump();
  // The same kind of source written by position: nine elements, with the revision second and the
  // command index eighth. Adding or dropping one changes the length error expected below.
  const std::string src_array = R"([")" + kRunbook + R"(",1,")" + std::string(64, '1') +
                                R"(","plan-1",")" + std::string(64, '2') + R"(","step-2",")" +
                                std::string(64, '3') + R"(",0,")" + std::string(64, '4') + R"("])";
  const std::string digest(64, 'a');
  // Each record can be read from an object or from an array in field order, and the error texts
  // are compared in full. Reading checks only shape and type: "g" and "d" pass as ids and digests,
  // and a timeout of 0 is read although check() refuses it. When two fields are absent, the one
  // declared first is reported, as in the row that lacks both proposal_id and authority_digest.
  struct Case {
    std::string reader;
    std::string input;
    std::string error;  // empty: reads
  } cases[] = {
      {"compensation", R"({"grant_id":"g","receipt_digest":"d","note":"n"})",
       "unknown field `note`, expected `grant_id` or `receipt_digest`"},
      {"compensation", R"(["g","d"])", ""},
      {"compensation", R"(["g"])", "invalid length 1, expected struct CompensationSelection with 2 elements"},
      {"compensation", "null", "invalid type: null, expected struct CompensationSelection"},
      {"grant", R"({"source":)" + src + R"(,"proposal_id":"p","review_digest":"r"})",
       "missing field `authority_digest`"},
      {"grant", R"({"source":)" + src + R"(,"review_digest":"r"})", "missing field `proposal_id`"},
      {"grant", R"({"source":)" + src + R"(,"proposal_id":"p","review_digest":"r","authority_digest":"a","x":1})",
       "unknown field `x`, expected one of `source`, `proposal_id`, `review_digest`, `authority_digest`"},
      {"grant", "[" + src_array + R"(,"p","r"])", "invalid length 3, expected struct GrantSelection with 4 elements"},
      {"grant", "[" + src_array + R"(,"p","r","a"])", ""},
      {"grant", R"({"source":7,"proposal_id":"p","review_digest":"r","authority_digest":"a"})",
       "invalid type: integer `7`, expected struct Source"},
      {"grant", "\"x\"", "invalid type: string \"x\", expected struct GrantSelection"},
      {"selection", "[" + src_array + R"(,"p",0,1])", ""},
      {"selection", "[" + src + R"(,"p",5,1])", ""},
      {"selection", "[" + src_array + R"(,"p",-1,1])", "invalid value: integer `-1`, expected u64"},
      {"selection", "[" + src_array + R"(,"p",1.5,1])", "invalid type: floating point `1.5`, expected u64"},
      {"selection", "[" + src_array + R"(,7,1,1])", "invalid type: integer `7`, expected a string"},
      {"selection", R"([["a",1],"p",1,1])", "invalid length 2, expected struct Source with 9 elements"},
      {"selection", "true", "invalid type: boolean `true`, expected struct Selection"},
  };
  for (const auto& c : cases) {
    const Value v = json(c.input);
    // Starts as success and is overwritten only when a reader fails, so three different result
    // types end in one comparison.
    core::Status got;
    if (c.reader == "compensation") {
      auto r = terminal_runbook::compensations::CompensationSelection::read(v);
      if (!r) got = core::fail(r.error());
    } else if (c.reader == "grant") {
      auto r = auth::GrantSelection::read(v);
      if (!r) got = core::fail(r.error());
    } else {
      auto r = terminal_runbook::Selection::read(v);
      if (!r) got = core::fail(r.error());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.input << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.input;
      EXPECT_EQ(got.error(), c.error) << c.input;
    }
  }
}

TEST(RunbookSelectionRecords, ValueChecks) {
  // A selection that passes check(); each row below changes a single field of a copy, so a refusal
  // can be put down to that field.
  const auto base = auth::GrantSelection{.source = source(),
                                         .proposal_id = kProposal,
                                         .review_digest = std::string(64, 'f'),
                                         .authority_digest = kAuthority};
  EXPECT_TRUE(base.check());
  const std::string refusal(terminal_runbook::kRefusal);
  using Edit = std::function<void(auth::GrantSelection&)>;
  // The rows pin both sides of each bound: revision 128 passes and 129 fails, command index 127
  // passes and 128 fails. Ids must be in lower case and a step id may not contain a space. Faults
  // in the source or proposal id give the general refusal, while a malformed review or authority
  // digest gives the refresh sentence.
  struct Case {
    Edit edit;
    std::string error;
  } cases[] = {
      {[](auto& s) { s.source.runbook_revision = 128; }, ""},
      {[](auto& s) { s.source.runbook_revision = 129; }, refusal},
      {[](auto& s) { s.source.command_index = 127; }, ""},
      {[](auto& s) { s.source.command_index = 128; }, refusal},
      {[](auto& s) { s.source.runbook_id = "11111111-2222-4333-8444-55555555555A"; }, refusal},
      {[](auto& s) { s.proposal_id = "x"; }, refusal},
      {[](auto& s) { s.source.step_id = "step 2"; }, refusal},
      {[](auto& s) { s.review_digest = std::string(64, 'F'); }, kRefresh},
      {[](auto& s) { s.authority_digest = std::string(63, 'a'); }, kRefresh},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto s = base;
    cases[i].edit(s);
    auto got = s.check();
    if (cases[i].error.empty())
      EXPECT_TRUE(got) << i;
    else
      EXPECT_EQ(got.error(), cases[i].error) << i;
  }

  // Both values sit at their upper bound, 30 seconds and 1,048,576 bytes (1 MiB), and must still
  // be accepted.
  terminal_runbook::Selection selection{.source = source(), .proposal_id = kProposal,
                                        .timeout_seconds = 30, .output_limit_bytes = 1'048'576};
  EXPECT_TRUE(selection.check());
  selection.timeout_seconds = 31;
  EXPECT_FALSE(selection.check());
  selection.timeout_seconds = 0;
  EXPECT_FALSE(selection.check());
  // The timeout goes back to its lowest accepted value first; left at 0 it would cause the
  // refusal, and the output limit would not be tested.
  selection.timeout_seconds = 1;
  selection.output_limit_bytes = 1'048'577;
  EXPECT_FALSE(selection.check());

  terminal_runbook::compensations::CompensationSelection compensation{
      .grant_id = kProposal, .receipt_digest = std::string(64, '0')};
  EXPECT_TRUE(compensation.check());
  // One digit instead of 64, so check() must look at the length of the receipt digest.
  compensation.receipt_digest = "0";
  EXPECT_FALSE(compensation.check());
}

// ---- Approvals ------------------------------------------------------------------------------

struct ApprovalCase {
  const char* name;
  // Changes made here are sealed in with the rest, so digests stay consistent and the row reaches
  // the rule it aims at.
  std::function<void(World&)> before;  // before sealing
  // Changes made here leave the sealed digests as they were, which is how the stale vote digest
  // row gets its mismatch.
  std::function<void(Value&)> view;    // after sealing, on the view only
  const char* refusal;                 // empty: accepted
};

TEST(RunbookApprovals, Table) {
  // Makes a step that replaces the whole vote list. The list is captured by copy, since the step
  // runs later than this call.
  auto votes = [](std::vector<Vote> v) { return [v](World& w) { w.votes = v; }; };
  // The requester voting on their own request. The vote is expired and is still refused, so this
  // rule covers votes that do not count towards the quorum.
  Vote self = nth_vote(3);
  self.reviewer_id = kUser;
  self.status = "expired";
  // Shares only the vote id with the first vote; expired, to show that duplicates are looked for
  // among non-current votes as well.
  Vote expired_twin = nth_vote(3);
  expired_twin.vote_id = nth_vote(1).vote_id;
  expired_twin.status = "expired";
  // Same idea with the reviewer: a revoked vote still uses up that reviewer's one place in the
  // list.
  Vote same_reviewer = nth_vote(3);
  same_reviewer.reviewer_id = nth_vote(1).reviewer_id;
  same_reviewer.status = "revoked";
  // The request id must be unique across votes too, here against the second vote and with an
  // ineligible status.
  Vote same_request = nth_vote(3);
  same_request.request_id = nth_vote(2).request_id;
  same_request.status = "ineligible";
  // While current, one rejection blocks the request even beside two approvals; once revoked, as in
  // the copy below, it is passed over.
  Vote reject = nth_vote(3);
  reject.decision = "reject";
  Vote revoked_reject = reject;
  revoked_reject.status = "revoked";
  // Expiry is exclusive: a vote that ends exactly at kNow is no longer live.
  Vote at_now = nth_vote(3);
  at_now.expires_at = kNow;
  at_now.voted_at = kNow - 10;
  // The start is inclusive and 300 seconds is the longest life, so this vote passes on both edges
  // at once.
  Vote voted_now = nth_vote(3);
  voted_now.voted_at = kNow;
  voted_now.expires_at = kNow + 300;
  // From kNow - 1 to kNow + 300 is 301 seconds. The vote is live at kNow, so only its length can
  // refuse it.
  Vote life301 = nth_vote(3);
  life301.voted_at = kNow - 1;
  life301.expires_at = kNow + 300;
  // Start and end are equal, giving a life of zero. It is marked expired, which shows that the
  // lifetime rule applies to votes that are not current.
  Vote life0 = nth_vote(3);
  life0.status = "expired";
  life0.voted_at = life0.expires_at = kNow - 5;
  // One second ahead of the clock is enough to make a vote not live.
  Vote future = nth_vote(3);
  future.voted_at = kNow + 1;
  // Ran from 1000 to 700 seconds ago, a permitted life of 300 seconds. Being expired, it need not
  // be live at kNow and does not add to the count.
  Vote expired_ok = nth_vote(3);
  expired_ok.status = "expired";
  expired_ok.voted_at = kNow - 1000;
  expired_ok.expires_at = kNow - 700;
  // A status outside the known set refuses the whole view; the vote is not merely skipped.
  Vote unknown_status = nth_vote(3);
  unknown_status.status = "pending";

  // An empty last column means accepted. The approval count must equal the votes found current, so
  // 3 fails against two. Written as 2.0 it fails earlier, in the number reader, whose reason is
  // "timestamp". Likewise 0 required approvers stops in the positive reader, while 17 reaches the
  // range rule.
  const ApprovalCase cases[] = {
      {"two current", nullptr, nullptr, ""},
      {"count above current", nullptr, [](Value& v) { v["current_approvals"] = 3; },
       "current_approvals"},
      {"count as float", nullptr, [](Value& v) { v["current_approvals"] = 2.0; }, "timestamp"},
      {"one current of two", votes({nth_vote(1)}), nullptr, "quorum"},
      {"no votes", votes({}), nullptr, "quorum"},
      {"self vote while expired", votes({nth_vote(1), nth_vote(2), self}), nullptr, "vote_self"},
      {"vote id twin among expired", votes({nth_vote(1), nth_vote(2), expired_twin}), nullptr,
       "vote_duplicate"},
      {"same reviewer revoked", votes({nth_vote(1), nth_vote(2), same_reviewer}), nullptr,
       "vote_duplicate"},
      {"same request id", votes({nth_vote(1), nth_vote(2), same_request}), nullptr,
       "vote_duplicate"},
      {"current reject", votes({nth_vote(1), nth_vote(2), reject}), nullptr, "vote_rejects"},
      {"revoked reject skipped", votes({nth_vote(1), nth_vote(2), revoked_reject}), nullptr, ""},
      {"expires at now", votes({nth_vote(1), at_now}), nullptr, "vote_not_live"},
      {"voted at now, 300 s", votes({nth_vote(1), voted_now}), nullptr, ""},
      {"301 s", votes({nth_vote(1), life301}), nullptr, "vote_lifetime"},
      {"zero lifetime", votes({nth_vote(1), nth_vote(2), life0}), nullptr, "vote_lifetime"},
      {"voted in the future", votes({nth_vote(1), future}), nullptr, "vote_not_live"},
      {"expired vote neither counted nor timed", votes({nth_vote(1), nth_vote(2), expired_ok}),
       nullptr, ""},
      {"unknown status", votes({nth_vote(1), nth_vote(2), unknown_status}), nullptr,
       "vote_status"},
      {"authority expires now", nullptr, [](Value& v) { v["authority_expires_at"] = kNow; },
       "authority_expired"},
      {"required 17", nullptr, [](Value& v) { v["required_approvers"] = 17; },
       "required_approvers"},
      {"required 0", nullptr, [](Value& v) { v["required_approvers"] = 0; }, "positive"},
      {"extra view member", nullptr, [](Value& v) { v["note"] = 1; }, "view_fields"},
      {"extra element member", nullptr, [](Value& v) { v["votes"][0]["note"] = 1; },
       "vote_fields"},
      {"extra vote member", nullptr, [](Value& v) { v["votes"][1]["vote"]["note"] = 1; },
       "vote_fields"},
      {"vote digest stale", nullptr, [](Value& v) { v["votes"][0]["vote"]["device_epoch"] = 2; },
       "vote_digest"},
      {"status not quorum_met", nullptr, [](Value& v) { v["status"] = "pending"; },
       "view_values"},
      {"revision 1.0", nullptr, [](Value& v) { v["revision"] = 1.0; }, "view_values"},
      {"receipt fallback", nullptr,
       [](Value& v) { v["policy_receipt"]["fallback_authorized"] = true; }, "receipt_values"},
      {"receipt cedar error", nullptr,
       [](Value& v) { v["policy_receipt"]["cedar"]["errors"] = Value::array({"e"}); },
       "receipt_values"},
      {"receipt 17 obligations", nullptr,
       [](Value& v) {
         // Starts from an empty list, so the receipt has exactly 17 obligations whatever the
         // fixture put there; that is one too many.
         v["policy_receipt"]["obligations"] = Value::array();
         for (int i = 0; i < 17; ++i) v["policy_receipt"]["obligations"].push_back("o");
       },
       "receipt_values"},
      {"receipt 16 obligations", nullptr,
       [](Value& v) {
         // Sixteen obligations is the largest accepted number, the other side of the row above.
         v["policy_receipt"]["obligations"] = Value::array();
         for (int i = 0; i < 16; ++i) v["policy_receipt"]["obligations"].push_back("o");
       },
       ""},
  };
  for (const auto& c : cases) {
    // A new World for each row, so one row's edits cannot carry over to the next.
    World w;
    if (c.before) c.before(w);
    w.seal();
    if (c.view) c.view(w.view);
    // The selection is taken after sealing, so it belongs to the sealed state; the view is passed
    // separately, with the row's late edit in it.
    const auto e = w.evidence();
    auto got = auth::approvals(w.view, w.record, e.selection, kUser, kNow);
    if (std::string_view(c.refusal).empty()) {
      EXPECT_TRUE(got) << c.name << ": " << auth::last_refusal();
    } else {
      // Leaves the whole test on failure, so error() below is not read from a success. Later rows
      // then do not run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefresh) << c.name;
      EXPECT_EQ(auth::last_refusal(), c.refusal) << c.name;
    }
  }
}

// ---- Request with evidence ------------------------------------------------------------------

// The step preparation's rebuild as the current evidence gives it: the signed request with a
// new request id, signing time and conditions time (the three values the check restores).
auth::RequestRebuilder echo_rebuild(const Value& signed_request) {
  // Holds its own copy of the signed request, so the returned function stays valid after the
  // caller's value changes or goes away.
  return [signed_request](const auth::Evidence&, std::string_view session,
                          const terminal_runbook::Selection& selection) -> core::Result<Value> {
    // Runs inside the code under test: the rebuilder must be handed the session and timeout of the
    // signed request, not defaults.
    EXPECT_EQ(session, kSession);
    EXPECT_EQ(selection.timeout_seconds, 5u);
    Value out = signed_request;
    out["diagnostic"]["request_id"] = "00000000-0000-4000-8000-000000000000";
    out["diagnostic"]["issued_at"] = 1;
    // Removed, not altered, so the check has to add the member again and not only overwrite it.
    out.erase("conditions_observed_at");
    return out;
  };
}

TEST(RunbookGrantRequest, BuildsFromEvidence) {
  World w;
  w.seal();
  auto request = auth::authorization_request_with_evidence(w.evidence(), echo_rebuild(w.request));
  ASSERT_TRUE(request) << request.error() << " " << auth::last_refusal();
  // The grant request is stamped with the evidence's time, not with the earlier issue time of the
  // signed command request.
  EXPECT_EQ(request->issued_at, kNow);
  EXPECT_EQ(request->request_id, kGrantRequest);
  EXPECT_EQ(request->source_state_digest, std::string(64, '6'));
  EXPECT_EQ(request->conditions_digest, std::string(64, '7'));
  const auto& c = request->context;
  EXPECT_EQ(c.session_id, kSession);
  EXPECT_EQ(c.target_generation, 2u);
  EXPECT_EQ(c.policy_generation, 3u);
  EXPECT_EQ(c.required_approvers, 2u);
  ASSERT_EQ(c.approvals.size(), 2u);
  EXPECT_EQ(c.approvals[0].vote_id, nth_vote(1).vote_id);
  // The approval carries the digest found in the view, which is what a grant is later matched
  // against.
  EXPECT_EQ(c.approvals[0].digest, w.view["votes"][0]["digest"]);
  EXPECT_EQ(c.config_digest, kEmpty);
  ASSERT_NE(c.policy_request.operation.command(), nullptr);

  // Compares names and order together, so moving a member fails as well as adding one. Session,
  // policy and approval values stay in the context and are not written out.
  const Value written = request->to_json();
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "schema_version", "kind", "tenant_id", "workspace_id", "request_id",
                      "device_id", "issued_at", "proposal_id", "review_digest",
                      "authority_digest", "source", "source_state_digest", "conditions_digest"}));
}

// A row's steps run in this order: before, seal, after, evidence, edit, build. An empty refusal
// means accepted. Text with a space is the full sentence of a check that words its own error; text
// without one is a reason code behind the refresh sentence.
struct RequestCase {
  const char* name;
  std::function<void(World&)> before;         // before sealing
  std::function<void(World&)> after;          // after sealing
  std::function<void(auth::Evidence&)> edit;  // on the evidence
  const char* refusal;                        // a reason code, or a sentence of another check
};

TEST(RunbookGrantRequest, Table) {
  const std::string key = device_key_text();
  // Same 32 bytes, different final character: its unused low bits are set.
  std::string trailing_bits = key;
  // 32 bytes are 256 bits, but 43 characters carry 258, so the last character has two unused low
  // bits, which are zero in the proper form. The next character, such as B for A, sets one of them
  // and would decode to the same bytes. Refusing it leaves one spelling per key.
  trailing_bits.back() = static_cast<char>(trailing_bits.back() + 1);
  // The time rows rest on the signed request being issued at kNow - 20. Conditions seen at kNow -
  // 140 are 120 seconds older and pass; at kNow - 141 they are 121 seconds older and fail; at kNow
  // - 19 they come after the signing and fail too. The row at 2^53 is one past the largest
  // accepted timestamp.
  const RequestCase cases[] = {
      {"sixth entry member", nullptr, [](World& w) { w.entry["note"] = 1; }, nullptr,
       "entry_fields"},
      {"thirteenth record member", nullptr,
       [](World& w) {
         w.record["note"] = 1;
         // The entry is made again from the changed record. Without this the two would disagree,
         // and the refusal could come from the entry and not from the record's member list.
         w.entry = command_entry(w.record);
       },
       nullptr, "record_fields"},
      {"status stale_source", [](World& w) { w.status = "stale_source"; }, nullptr, nullptr,
       "entry_values"},
      {"approval available", nullptr, [](World& w) { w.entry["approval_available"] = true; },
       nullptr, "entry_values"},
      {"other review digest", nullptr, nullptr,
       [](auth::Evidence& e) { e.selection.review_digest = std::string(64, '9'); },
       "entry_digest"},
      {"padded key", [key](World& w) { w.key_text = key + "="; }, nullptr, nullptr,
       "device_key_encoding"},
      {"standard alphabet key",
       [key](World& w) {
         // Starts from the proper key and swaps in the two characters that standard Base64 uses in
         // place of - and _.
         w.key_text = key;
         for (char& ch : w.key_text)
           if (ch == '-') ch = '+';
           else if (ch == '_') ch = '/';
         // A key that happens to contain neither character would come through unchanged and be
         // accepted, so one + is forced in.
         if (w.key_text == key) w.key_text[0] = '+';
       },
       nullptr, nullptr, "device_key_encoding"},
      {"key with trailing bits", [trailing_bits](World& w) { w.key_text = trailing_bits; },
       nullptr, nullptr, "device_key_encoding"},
      {"key digest over decoded bytes", nullptr,
       [](World& w) {
         // Hashes the 32 decoded bytes. The binding does not accept that digest, so the form of
         // the key that gets hashed matters.
         const auto bytes = device_key().public_key();
         w.record["device_public_key_digest"] = core::sha256_hex(
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
         w.entry = command_entry(w.record);
       },
       nullptr, "device_key_binding"},
      {"signature by another key", nullptr,
       [](World& w) {
         // The payload is the right one and the signature is well formed; only the key pair
         // differs, so the row gets as far as verification.
         std::array<std::uint8_t, 32> seed{};
         auto other = core::ed25519::KeyPair::from_seed(seed);
         const auto payload = *terminal_runbook::signing_payload(w.request);
         w.record["signature"] = core::base64url_encode(other->sign(
             {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
         w.entry = command_entry(w.record);
       },
       nullptr, "signature_verify"},
      {"issued 120 s after conditions",
       [](World& w) { w.request["conditions_observed_at"] = kNow - 140; }, nullptr, nullptr, ""},
      {"issued 121 s after conditions",
       [](World& w) { w.request["conditions_observed_at"] = kNow - 141; }, nullptr, nullptr,
       "signing_window"},
      {"issued before conditions",
       [](World& w) { w.request["conditions_observed_at"] = kNow - 19; }, nullptr, nullptr,
       "signing_window"},
      {"issued in the future",
       [](World& w) { w.request["diagnostic"]["issued_at"] = kNow + 1; }, nullptr, nullptr,
       "future_time"},
      {"proposal created in the future",
       [](World& w) { w.reviewed.proposal.created_at = kNow + 1; }, nullptr, nullptr,
       "future_time"},
      {"other source ids", nullptr,
       [](World& w) { w.preparation["source_ids"] = Value::array({"src-2"}); }, nullptr,
       "preparation_source"},
      {"owner is another account", nullptr,
       [](World& w) { w.target_document["binding"]["owner_id"] = "u-bob"; }, nullptr,
       "target_owner"},
      {"target generation 0", nullptr,
       [](World& w) { w.target_document["binding"]["generation"] = 0; }, nullptr, "positive"},
      {"target not accepted", nullptr,
       [](World& w) { w.target_document["target"]["accepted"] = false; }, nullptr,
       "Current accepted target does not match the exact review."},
      {"bad requester id", nullptr, nullptr, [](auth::Evidence& e) { e.requester_id = "u ada"; },
       "caller_values"},
      {"upper-case request id", nullptr, nullptr,
       [](auth::Evidence& e) { e.request_id = "99999999-AAAA-4bbb-8ccc-dddddddddddd"; },
       "caller_values"},
      {"now at 2^53", nullptr, nullptr,
       [](auth::Evidence& e) { e.now = 9'007'199'254'740'992ull; }, "caller_values"},
      {"bad scope", nullptr, nullptr, [](auth::Evidence& e) { e.scope.tenant_id = ".."; },
       "Invalid terminal scope."},
      {"bad selection", nullptr, nullptr,
       [](auth::Evidence& e) { e.selection.source.command_index = 200; },
       "Exact reviewed runbook source and current procedure conditions are required."},
      {"executable changed", nullptr, nullptr,
       [](auth::Evidence& e) { e.executable_digest = std::string(64, 'f'); },
       "The exact immutable review or finite executable profile changed. Create a new "
       "reviewed proposal."},
      {"approvals short", [](World& w) { w.votes = {nth_vote(1)}; }, nullptr, nullptr, "quorum"},
  };
  for (const auto& c : cases) {
    World w;
    if (c.before) c.before(w);
    w.seal();
    if (c.after) c.after(w);
    auto e = w.evidence();
    if (c.edit) c.edit(e);
    // The rebuilder is made from the request as the row left it. Edits to the request are
    // therefore echoed back, and the row fails on its own rule and not on a rebuild mismatch.
    auto got = auth::authorization_request_with_evidence(e, echo_rebuild(w.request));
    const std::string_view want = c.refusal;
    if (want.empty()) {
      // Prints the reason code, since the sentence alone would not tell which rule refused the
      // row.
      EXPECT_TRUE(got) << c.name << ": " << auth::last_refusal();
    } else if (want.find(' ') != std::string_view::npos) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefresh) << c.name;
      EXPECT_EQ(auth::last_refusal(), want) << c.name;
    }
  }
}

TEST(RunbookGrantRequest, RebuildMustReproduceTheSignedRequest) {
  World w;
  w.seal();
  // None of these touch the three values that are restored, so each must be caught by the
  // comparison. The last adds a member holding null, which still counts as a difference.
  const std::vector<std::function<void(Value&)>> edits = {
      [](Value& r) { r["source_state_digest"] = std::string(64, '8'); },
      [](Value& r) { r["diagnostic"]["session_id"] = kProposal; },
      [](Value& r) { r["conditions_digest"] = std::string(64, '8'); },
      [](Value& r) { r["extra"] = nullptr; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    Value changed = w.request;
    edits[i](changed);
    // The evidence keeps the original signed request and only the rebuilder returns the changed
    // one, so the two sides really differ.
    auto got = auth::authorization_request_with_evidence(w.evidence(), echo_rebuild(changed));
    ASSERT_FALSE(got) << i;
    EXPECT_EQ(auth::last_refusal(), "rebuilt_request") << i;
  }
  // The rebuilder's own sentence passes through unchanged.
  auto failing = [](const auth::Evidence&, std::string_view, const terminal_runbook::Selection&)
      -> core::Result<Value> { return core::fail("Canonical value exceeds limit."); };
  EXPECT_EQ(auth::authorization_request_with_evidence(w.evidence(), failing).error(),
            "Canonical value exceeds limit.");
}

// ---- Payload, signed request, original issuance --------------------------------------------

auth::GrantRequest built_request() {
  // Supplies a valid grant request issued at kNow for the tests below. The result is dereferenced
  // unchecked, so a break in building from evidence shows up in those tests as well.
  World w;
  w.seal();
  return *auth::authorization_request_with_evidence(w.evidence(), echo_rebuild(w.request));
}

TEST(RunbookGrantPayload, DomainLineAndBound) {
  auto request = built_request();
  auto payload = auth::grant_payload(request);
  ASSERT_TRUE(payload);
  // rfind with position 0 can match only at the start, so this tests a prefix: the domain line,
  // then the opening brace of the canonical JSON.
  EXPECT_EQ(payload->rfind("orvex-native-runbook-request-v1\n{", 0), 0u);
  // The only newline is the one after the domain line, and the payload does not end in one. An
  // additional newline would change the signed bytes.
  EXPECT_EQ(std::count(payload->begin(), payload->end(), '\n'), 1);
  EXPECT_NE(payload->back(), '\n');

  // Grow one text until the canonical form is exactly at the bound, then one byte over.
  const std::size_t base = payload->size() - auth::kRequestDomain.size() - 1;
  // An x needs no escaping in JSON, so each one adds exactly one byte, and bound minus base lands
  // precisely on the limit.
  request.conditions_digest += std::string(auth::kPayloadBound - base, 'x');
  auto at_bound = auth::grant_payload(request);
  ASSERT_TRUE(at_bound);
  // The domain line and its newline come on top of the bound, which covers the canonical JSON
  // alone.
  EXPECT_EQ(at_bound->size(), auth::kRequestDomain.size() + 1 + auth::kPayloadBound);
  request.conditions_digest += 'x';
  EXPECT_EQ(auth::grant_payload(request).error(), "Canonical value exceeds limit.");
}

TEST(RunbookOriginalIssuance, Table) {
  // The allowed signing window: 120 seconds, with both ends inside it, as the first two rows show.
  const std::uint64_t earliest = kNow - 20, latest = kNow + 100;
  // The saved original was signed at `signed_at`; the rebuild ran at `latest`.
  auto saved_at = [](std::uint64_t signed_at) {
    // The time is set before signing, so the signature is valid even for times outside the window,
    // and the bounds rows fail on time alone.
    auto request = built_request();
    request.issued_at = signed_at;
    return *auth::signed_request(std::move(request), device_key());
  };
  // Gives each row a new request, because the check takes it over by move.
  auto rebuilt = [&] {
    auto request = built_request();
    request.issued_at = latest;
    return request;
  };
  // The edit column changes the saved value after signing; the rebuild column changes the request
  // it is compared with. Multiplying issued_at by 1.0 keeps its value but makes it a float, which
  // is refused. A rebuild one second before the latest time is refused even though the saved time
  // lies inside the window.
  struct Case {
    const char* name;
    std::uint64_t signed_at;
    std::function<void(Value&)> edit;
    std::function<void(auth::GrantRequest&)> rebuild_edit;
    const char* refusal;
  } cases[] = {
      {"at earliest", earliest, nullptr, nullptr, ""},
      {"at latest", latest, nullptr, nullptr, ""},
      {"before earliest", earliest - 1, nullptr, nullptr, "issued_at_bounds"},
      {"after latest", latest + 1, nullptr, nullptr, "issued_at_bounds"},
      {"third member", kNow, [](Value& s) { s["view"] = Value::object(); }, nullptr,
       "saved_fields"},
      {"conditions changed", kNow, nullptr,
       [](auth::GrantRequest& r) { r.conditions_digest = std::string(64, '8'); },
       "saved_request"},
      {"other request id", kNow, nullptr,
       [](auth::GrantRequest& r) { r.request_id = kCommandRequest; }, "saved_request"},
      {"padded signature", kNow,
       [](Value& s) { s["signature"] = s["signature"].get<std::string>() + "=="; }, nullptr,
       "signature_encoding"},
      {"signature over another request", kNow,
       [](Value& s) {
         // A real signature by the right key, but over a request issued one second later. It
         // passes the encoding check and fails only against this request's text.
         auto other = built_request();
         other.issued_at = kNow + 1;
         s["signature"] = (*auth::signed_request(std::move(other), device_key()))["signature"];
       },
       nullptr, "signature_verify"},
      {"issued_at as float", kNow, [](Value& s) { s["request"]["issued_at"] = 1.0 * kNow; },
       nullptr, "saved_issued_at"},
      {"rebuild not at latest", kNow, nullptr, [](auth::GrantRequest& r) { r.issued_at -= 1; },
       "issued_at_bounds"},
  };
  for (const auto& c : cases) {
    Value saved = saved_at(c.signed_at);
    if (c.edit) c.edit(saved);
    auto request = rebuilt();
    if (c.rebuild_edit) c.rebuild_edit(request);
    auto got = auth::checked_original_issuance(saved, std::move(request), device_key_text(),
                                               earliest, latest);
    if (std::string_view(c.refusal).empty()) {
      ASSERT_TRUE(got) << c.name << ": " << auth::last_refusal();
      // The result carries the time the saved original was signed, not the later time of the
      // rebuild that was passed in.
      EXPECT_EQ(got->request.issued_at, c.signed_at) << c.name;
      // The digest is taken over the saved request alone, without the signature beside it.
      EXPECT_EQ(got->request_digest, digest_of(saved["request"]));
      EXPECT_EQ(got->device_public_hex, core::hex_encode(device_key().public_key()));
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kRefresh);
      EXPECT_EQ(auth::last_refusal(), c.refusal) << c.name;
    }
  }
}

}  // namespace

namespace {

// The grant the service issues for exactly this original.
orvex_terminal_policy::runbook_grants::VerifiedGrant issued_for(const auth::OriginalIssuance& o) {
  // Copies every value that matches_grant() is tested on from the issuance, so the result matches
  // until a test alters it.
  const auto& r = o.request;
  const auto& c = r.context;
  orvex_terminal_policy::runbook_grants::VerifiedGrant v;
  auto& g = v.grant;
  g.schema_version = 1;
  g.kind = "terminal_runbook_command_grant";
  g.tenant_id = r.scope.tenant_id;
  g.workspace_id = r.scope.workspace_id;
  g.grant_id = "c0000000-0000-4000-8000-000000000000";
  g.request_id = r.request_id;
  g.request_digest = o.request_digest;
  g.issuer_id = "issuer-1";
  g.requester_id = c.requester_id;
  g.device_id = r.device_id;
  g.session_id = c.session_id;
  g.proposal_id = r.proposal_id;
  g.revision = 1;
  g.review_digest = r.review_digest;
  g.command_digest = c.command_digest;
  g.target_binding_id = c.target_binding_id;
  g.accepted_revision_id = c.accepted_revision_id;
  g.target_generation = c.target_generation;
  g.policy_revision_id = c.policy_revision_id;
  g.policy_digest = c.policy_digest;
  g.policy_generation = c.policy_generation;
  g.config_digest = c.config_digest;
  g.authority_digest = r.authority_digest;
  g.rules_digest = c.rules_digest;
  g.registry_digest = c.registry_digest;
  g.required_approvers = c.required_approvers;
  g.approvals = {c.approvals.rbegin(), c.approvals.rend()};  // order is not part of the match
  // The latest issue time that still matches, 120 seconds after the request; the first edit in the
  // next test adds one second and must fail.
  g.issued_at = r.issued_at + 120;
  g.expires_at = g.issued_at + 300;
  g.source = r.source;
  g.source_state_digest = r.source_state_digest;
  g.conditions_digest = r.conditions_digest;
  v.device_key = o.device_public_hex;
  return v;
}

TEST(RunbookOriginalIssuance, MatchesGrantAndExpectedReview) {
  auto request = built_request();
  // Read before the request is moved into the check below. Passed as both earliest and latest, it
  // leaves a window of a single instant.
  const std::uint64_t signed_at = request.issued_at;
  Value saved = *auth::signed_request(request, device_key());
  auto issuance = auth::checked_original_issuance(saved, std::move(request), device_key_text(),
                                                  signed_at, signed_at);
  ASSERT_TRUE(issuance) << auth::last_refusal();
  const auto grant = issued_for(*issuance);
  EXPECT_TRUE(issuance->matches_grant(grant));
  using Edit = std::function<void(orvex_terminal_policy::runbook_grants::VerifiedGrant&)>;
  // Each edit breaks one link between grant and original. The grant was issued 120 seconds after
  // the request, so adding 1 goes past the limit, and taking off 121 puts it one second before the
  // request. An approval is compared by digest as well as by vote id.
  const Edit edits[] = {
      [](auto& v) { v.grant.issued_at += 1; },
      [](auto& v) { v.grant.issued_at -= 121; },
      [](auto& v) { v.grant.approvals[0].digest = std::string(64, '0'); },
      [](auto& v) { v.grant.approvals[1].vote_id = kProposal; },
      [](auto& v) { v.grant.required_approvers -= 1; },
      [](auto& v) { v.grant.request_digest = std::string(64, '0'); },
      [](auto& v) { v.grant.policy_generation += 1; },
      [](auto& v) { v.grant.target_generation += 1; },
      [](auto& v) { v.grant.source.command_index += 1; },
      [](auto& v) { v.grant.session_id = kProposal; },
      [](auto& v) { v.device_key = std::string(64, '0'); },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    auto g = grant;
    edits[i](g);
    EXPECT_FALSE(issuance->matches_grant(g)) << i;
  }

  // The review counted more current approvals than the grant names (a reviewer voted after the
  // quorum stood, and the grant rests on its quorum only): still the grant asked for. With no
  // approval counted, only a grant naming none matches.
  auto fewer = grant;
  // The required number stays at two while one approval is left, so the match does not compare the
  // list's length with it.
  fewer.grant.approvals.pop_back();
  EXPECT_TRUE(issuance->matches_grant(fewer));
  fewer.grant.approvals.clear();
  EXPECT_TRUE(issuance->matches_grant(fewer));
  // A copy whose request counted no approvals: a grant naming two has nothing to match them with,
  // while one with an empty list still fits.
  auto none = *issuance;
  none.request.context.approvals.clear();
  EXPECT_FALSE(none.matches_grant(grant));
  EXPECT_TRUE(none.matches_grant(fewer));

  // Turns the issuance into the values a later review is expected to show, for a scope given by
  // the caller.
  auto expected = issuance->expected_review({.tenant_id = kTenant, .workspace_id = kWorkspace});
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->common.request_digest, issuance->request_digest);
  EXPECT_EQ(expected->common.revision, 1u);
  EXPECT_EQ(expected->session_id, kSession);
  EXPECT_EQ(expected->source, source());
  // Same tenant, other workspace: the scope must equal the request's own in both parts, otherwise
  // no expectation is given out.
  EXPECT_EQ(issuance->expected_review({.tenant_id = kTenant, .workspace_id = "other"}).error(),
            kRefresh);
}

}  // namespace
