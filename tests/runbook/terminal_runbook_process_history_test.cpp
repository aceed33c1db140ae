/*
 * Builds one finished runbook process run and holds its receipt, its saved candidate and its
 * reconciliation projection to the checks made on them. The path starts in built(), which applies
 * a test's knobs, lets the fixture build the run, and copies the resulting JSON into Inputs for
 * check() to pass on. When a change is made decides what it tests: knobs act while the run is
 * being built, whereas edits to Inputs reach the finished values. Many refusals share one general
 * sentence, so the tests also read last_refusal(), which has to happen before another checked call
 * replaces the reason.
 */
#include "runbook/terminal_runbook_process_history.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/runbook_process_retention.h"
#include "runbook/process_fixture.h"
#include "runbook/terminal_runbook_audit.h"
#include "runbook/terminal_runbook_reconciliation.h"

namespace {

using namespace runbook_fixture;
namespace history = terminal_runbook_broker::process_history;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);
// Matches the tenant and workspace of the fixture's run, so the unedited inputs pass the scope
// comparison.
const terminal_identity::Scope kScope{.tenant_id = kTenant, .workspace_id = kWorkspace};

// Built once and returned by reference. The grant is made from this value and check() passes the
// same one, so the two sides agree unless a case changes the grant.
const Value& step_source() {
  static const Value s = source().to_json();
  return s;
}

// The JSON members are copies taken from the run. A case can spoil one of them while run still
// holds the original grant, packet and proof to compare with or rebuild from.
struct Inputs {
  ProcessRun run;
  Value receipt, view, packet;
  terminal_identity::Scope scope = kScope;
  std::string key = device_key_text();
};

// The user and the step source are fixed here; a case varies the other arguments through Inputs.
core::Result<Value> check(const Inputs& in) {
  return history::checked_remote_process_receipt(in.receipt, in.view, in.packet, in.scope, kUser,
                                                 step_source(), in.key);
}

// The order matters: knobs have to be set before build() to have an effect, and the copies have to
// be taken after it.
Inputs built(const std::function<void(ProcessRun&)>& knobs = nullptr) {
  Inputs in;
  if (knobs) knobs(in.run);
  in.run.build(grant_for(step_source(), "c0000000-0000-4000-8000-000000000001"));
  in.receipt = in.run.receipt;
  in.view = in.run.view;
  in.packet = in.run.packet_json;
  return in;
}

// The receipt's proof edited after signing, with the proof digest kept current so the edit
// reaches the proof's own checks.
std::function<void(ProcessRun&)> edit_proof(std::function<void(Value&)> edit) {
  // Captured by value at both levels because the callbacks run later, after this function has
  // returned. The result sets edit_receipt, so it replaces a receipt edit set earlier on the same
  // run.
  return [edit](ProcessRun& run) {
    run.edit_receipt = [edit](Value& r) {
      edit(r["proof"]);
      r["proof_digest"] = sha(r["proof"]);
    };
  };
}

// The journal's events repeat the same binding and runbook values. Changing them alike keeps the
// events consistent with each other, so the case reaches the comparison it is aimed at.
void for_each_event(Value& outcome, const std::function<void(Value&)>& edit) {
  for (auto& e : outcome["journal"]) edit(e);
}

// The unedited run has to pass, or the refusals in the table would prove nothing about their
// edits.
TEST(RunbookProcessReceipt, AcceptsTheDeliveredOutcomeAndReturnsTheReceipt) {
  const Inputs in = built();
  auto got = check(in);
  ASSERT_TRUE(got) << got.error() << " " << terminal_runbook_broker::last_refusal();
  EXPECT_TRUE(core::json::equal(*got, in.receipt));
}

// Each row changes one thing, by a knob before the build or by an edit after it. Paired rows mark
// a boundary: a receipt time of kNow - 11, when the run finished, is accepted, and kNow - 12 is
// refused as "received_at".
TEST(RunbookProcessReceipt, Table) {
  struct Case {
    const char* name;
    std::function<void(ProcessRun&)> knobs;
    std::function<void(Inputs&)> edit;
    const char* want;  // "ok", a reason code of the catch-all, or a sentence
  } cases[] = {
      {"invalid scope", nullptr, [](Inputs& in) { in.scope.workspace_id = ".."; },
       "Invalid terminal scope."},
      {"receipt over the bound", nullptr,
       [](Inputs& in) { in.receipt["receipt"]["pad"] = std::string(65'536, 'x'); },
       "Canonical value exceeds limit."},
      {"receipt third member", nullptr, [](Inputs& in) { in.receipt["note"] = 1; },
       "receipt_pair"},
      {"grant packet fourth member", nullptr, [](Inputs& in) { in.packet["note"] = 1; },
       "grant_packet"},
      {"grant payload not canonical", nullptr,
       [](Inputs& in) {
         // A space after the opening brace leaves the JSON value the same but changes its bytes.
         // The refusal shows that the payload has to be in canonical form and not merely parse to
         // the right grant.
         std::string p = in.packet["envelope"]["payload"];
         in.packet["envelope"]["payload"] = p.insert(1, " ");
       },
       "grant_digest"},
      {"grant packet digest of another grant", nullptr,
       [](Inputs& in) { in.packet["digest"] = std::string(64, '0'); }, "grant_digest"},
      {"grant of another source", nullptr,
       [](Inputs& in) {
         // Works on a copy of the run's grant and moves the command index to 1, so the packet
         // names another command of the source.
         rg::Grant g = in.run.grant;
         g.source.command_index = 1;
         // Payload and digest are both renewed. With the old digest the case would stop at
         // "grant_digest" and never reach the comparison of values.
         const std::string payload = canonical_text(g.to_json());
         in.packet["envelope"]["payload"] = payload;
         in.packet["digest"] = core::sha256_hex(payload);
       },
       "grant_values"},
      {"receipt eighteenth member", [](ProcessRun& r) {
         // Added while the receipt is being built, unlike the "receipt third member" row, which
         // extends the finished pair around it.
         r.edit_receipt = [](Value& v) { v["note"] = 1; };
       }, nullptr, "receipt_shape"},
      {"view tenth member", nullptr, [](Inputs& in) { in.view["note"] = 1; }, "view_shape"},
      {"view authorizes dispatch", nullptr,
       [](Inputs& in) { in.view["dispatch_authorized"] = true; }, "view_values"},
      {"view of another grant digest", nullptr,
       [](Inputs& in) { in.view["grant_digest"] = std::string(64, '0'); }, "view_values"},
      {"five events", [](ProcessRun& r) {
         // Removes the last of the six events. The finished event is the one at index 5, so a
         // journal of five has no end.
         r.edit_outcome = [](Value& o) { o["journal"].erase(o["journal"].size() - 1); };
       }, nullptr, "receipt_journal"},
      {"padded device key", nullptr, [](Inputs& in) { in.key += "="; }, "device_key_text"},
      {"standard alphabet device key", nullptr,
       [](Inputs& in) {
         // Base64url uses - and _ where the standard alphabet uses + and /. The next row's key, 43
         // letters A, is well formed: 43 × 6 = 258 bits, enough for 32 bytes. It therefore passes
         // the text check and fails as another device.
         std::replace(in.key.begin(), in.key.end(), '-', '+');
         std::replace(in.key.begin(), in.key.end(), '_', '/');
         // A key without - or _ would come through both replacements unchanged and be accepted, so
         // one foreign character is forced in.
         if (in.key == device_key_text()) in.key[0] = '+';
       },
       "device_key_text"},
      {"another device's key", nullptr, [](Inputs& in) { in.key = std::string(43, 'A'); },
       "receipt_identity"},
      {"receipt of another requester", [](ProcessRun& r) {
         r.edit_receipt = [](Value& v) { v["requester_id"] = "u-bob"; };
       }, nullptr, "receipt_identity"},
      {"journal key in upper case", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) {
           // The hex still names the same key, yet it is refused: the lower-case spelling is part
           // of the rule.
           for_each_event(o, [](Value& e) {
             std::string hex = e["runbook"]["device_public_hex"];
             for (auto& c : hex) c = static_cast<char>(std::toupper(c));
             e["runbook"]["device_public_hex"] = hex;
           });
         };
       }, nullptr, "receipt_device_hex"},
      {"receipt claims a witness", [](ProcessRun& r) {
         r.edit_receipt = [](Value& v) { v["independent_process_witness"] = true; };
       }, nullptr, "receipt_flags"},
      {"proof digest stale", [](ProcessRun& r) {
         // The proof itself is untouched here. This is the check that edit_proof has to get past
         // by renewing the digest.
         r.edit_receipt = [](Value& v) { v["proof_digest"] = std::string(64, '0'); };
       }, nullptr, "receipt_proof_digest"},
      {"outer digest in upper case", nullptr,
       [](Inputs& in) {
         // Upper case keeps the digest's numeric value, so the refusal shows that digests are
         // compared as text.
         std::string d = in.receipt["digest"];
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         in.receipt["digest"] = d;
       },
       "receipt_digest"},
      {"receipt of another operation", [](ProcessRun& r) {
         // Borrows the proposal id as a value that differs from the operation named in the run's
         // report.
         r.edit_receipt = [](Value& v) { v["operation_id"] = kProposal; };
       }, nullptr, "receipt_report"},
      {"received when the run finished", [](ProcessRun& r) { r.received_at = kNow - 11; },
       nullptr, "ok"},
      {"received before the run finished", [](ProcessRun& r) { r.received_at = kNow - 12; },
       nullptr, "received_at"},
      {"proof third member", edit_proof([](Value& p) { p["note"] = 1; }), nullptr,
       "proof_shape"},
      {"outcome eighth member", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) { o["note"] = 1; };
       }, nullptr, "outcome_shape"},
      {"journal of another grant signature", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) {
           // The signature is changed in all events, so they agree with each other but not with
           // the grant packet. The refusal is a full sentence and not a reason code.
           for_each_event(o, [](Value& e) { e["binding"]["grant_signature"] = std::string(128, '1'); });
         };
       }, nullptr, "Retained runbook metadata does not match the original authorization."},
      {"prepared when consumed", nullptr, nullptr, "ok"},
      {"prepared at the dispatch deadline", [](ProcessRun& r) {
         // Equal to the deadline is already too late: the limit is exclusive.
         r.edit_outcome = [](Value& o) { o["prepared_at"] = kNow - 3; };
       }, nullptr, "outcome_values"},
      {"outcome authorizes unlock", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) { o["dependency_unlock_authorized"] = true; };
       }, nullptr, "outcome_values"},
      {"report says unknown", [](ProcessRun& r) {
         // A run with a finished journal has a known result, so its report may not call the
         // outcome unknown.
         r.edit_outcome = [](Value& o) { o["report"]["outcome"] = "unknown"; };
       }, nullptr, "report_values"},
      {"report of another grant", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) { o["report"]["grant_id"] = kProposal; };
       }, nullptr, "report_values"},
      {"report claims rollback", [](ProcessRun& r) {
         r.edit_outcome = [](Value& o) { o["report"]["rollback_claimed"] = true; };
       }, nullptr, "report_values"},
      {"succeeded with ORVEX_REVIEW_OK", [](ProcessRun& r) { r.public_output = "ORVEX_REVIEW_OK"; },
       nullptr, "ok"},
      {"succeeded with another output", [](ProcessRun& r) { r.public_output = "Orvex ruvidir"; },
       nullptr, "result_table"},
      {"failed at the output limit", [](ProcessRun& r) {
         // An exit code of 0 does not make a success here. The output limit turns the run into a
         // failure, which is accepted as long as no public output is given.
         r.outcome = "failed";
         r.code = "output_limit";
         r.exit_code = 0;
         r.public_output = nullptr;
       }, nullptr, "ok"},
      {"failed with an output", [](ProcessRun& r) {
         // The same outcome, code and exit code as the row above, but the fixture's public output
         // is left in place; that alone breaks the combination.
         r.outcome = "failed";
         r.code = "output_limit";
         r.exit_code = 0;
       }, nullptr, "result_table"},
      {"timed out with the failed code", [](ProcessRun& r) {
         // Exit code and output are both cleared, which leaves the code as the part that does not
         // fit a timed-out outcome.
         r.outcome = "timed_out";
         r.code = "failed";
         r.exit_code = std::nullopt;
         r.public_output = nullptr;
       }, nullptr, "result_table"},
      {"padded outcome signature", edit_proof([](Value& p) {
         // The signature is still the right one, but its text form allows no padding. edit_proof
         // renews the proof digest, so the case gets as far as this check.
         p["signature"] = p["signature"].get<std::string>() + "==";
       }), nullptr, "outcome_signature_text"},
      {"outcome signed over other bytes", edit_proof([](Value& p) {
         // A properly formed signature under the same domain, made over another value. It passes
         // the text check and fails the verification itself, hence the sentence instead of a code.
         p["signature"] = sign_text("orvex-device-runbook-process-outcome-v1", Value("x"));
       }), nullptr, "Original device process observation signature unavailable."},
      {"original request with another issue time", nullptr,
       [](Inputs& in) { in.view["proof"]["request"]["issued_at"] = kNow - 17; },
       "original_request"},
      {"original request with a fourteenth member", nullptr,
       [](Inputs& in) { in.view["proof"]["request"]["note"] = 1; }, "original_request"},
      {"original request signed over other bytes", nullptr,
       [](Inputs& in) {
         // The counterpart for the original request: the signature's form and domain are right,
         // the signed bytes are not.
         in.view["proof"]["signature"] = sign_text("orvex-native-runbook-request-v1", Value("x"));
       },
       "Original runbook device signature unavailable."},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because an edit changes the inputs in place and would otherwise
    // leak into the next row.
    Inputs in = built(c.knobs);
    if (c.edit) c.edit(in);
    auto got = check(in);
    const std::string_view want = c.want;
    if (want == "ok") {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful result.
      EXPECT_TRUE(got) << c.name << ": " << got.error() << " "
                       << terminal_runbook_broker::last_refusal();
    } else if (want.find(' ') != std::string_view::npos) {
      // Has to be an ASSERT, as the next line reads the error of a refused result. A space in the
      // wanted text is what marks a full sentence; reason codes use underscores.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), kCatchAll) << c.name;
      // Read before the next row runs, since a later refusal would replace the reason.
      EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << c.name;
    }
  }
}

// The candidate's own checks, as a saved authorization gives them: the grant digest the events
// were read under must be the saved packet's.
TEST(RunbookProcessCandidate, VerifiesAgainstTheSavedGrant) {
  Inputs in = built();
  // The saved packet and grant come from the same run, so the candidate below starts out in full
  // agreement with them.
  const history::GrantAuthority saved{.packet = in.run.packet, .grant = in.run.grant};
  history::Candidate candidate{.events = in.run.events,
                               .grant_digest = in.run.packet.digest,
                               .proof = in.run.proof};
  EXPECT_TRUE(candidate.check_result(saved));
  // verify is called on a temporary copy, which keeps candidate intact for the changed digest
  // below, where it is finally moved from.
  auto proof = history::Candidate(candidate).verify(in.run.request_proof, saved);
  ASSERT_TRUE(proof) << proof.error() << " " << terminal_runbook_broker::last_refusal();
  EXPECT_TRUE(core::json::equal(*proof, in.run.proof));

  // Events and proof stay valid. Just the recorded digest differs from the saved packet's, so the
  // refusal cannot come from a signature.
  candidate.grant_digest = std::string(64, '0');
  auto other = std::move(candidate).verify(in.run.request_proof, saved);
  ASSERT_FALSE(other);
  EXPECT_EQ(terminal_runbook_broker::last_refusal(), "candidate_grant_digest");
}

}  // namespace

namespace {

// The local observation of the finished step journal the run's events describe.
Value observation_of(const ProcessRun& run) {
  // The first event is enough as a source for binding and runbook, since the run's events repeat
  // them.
  const Value& binding = run.events[0]["binding"];
  const Value& runbook = run.events[0]["runbook"];
  // Index 5 is the last of the six events. It supplies the time and the head hash that the
  // finished checks compare.
  const Value& finished = run.events[5];
  const Value& report = run.proof["outcome"]["report"];
  Value o = Value::object();
  o["schema_version"] = 1;
  o["kind"] = "terminal_runbook_local_observation";
  // The two loops follow the two groups that the check tells apart: a wrong member of this one is
  // refused as "observation_binding", a wrong or absent one of the next as "observation_runbook".
  for (const char* k : {"tenant_id", "workspace_id", "requester_id", "device_id", "grant_id",
                        "grant_digest", "review_digest"})
    o[k] = binding[k];
  for (const char* k : {"source", "proposal_id", "session_id", "authority_digest"})
    o[k] = runbook[k];
  o["phase"] = "finished";
  // The recorded result is taken from the signed report, so the observation agrees with the proof
  // until a case edits it.
  o["recorded_outcome"] = report["outcome"];
  o["last_recorded_at"] = finished["data"]["at"];
  o["event_count"] = 6;
  o["event_head_digest"] = finished["hash"];
  o["process_started"] = true;
  o["consumption_id"] = report["consumption_id"];
  o["recorded_exit_code"] = report["exit_code"];
  o["recorded_output_digest"] = report["output_digest"];
  o["observation_basis"] = "retained_local_journal";
  o["operation_correlation"] = "grant_only";
  // These flags have to stay false. An observation that claims retry is refused as
  // "observation_form".
  o["retry_authorized"] = false;
  o["dispatch_authorized"] = false;
  o["server_outcome_attested"] = false;
  return o;
}

// One valid observation and one valid service record are first accepted together, then each row
// spoils one of them and names the check that has to notice.
TEST(RunbookProcessCandidate, CheckHoldsTheObservationAndTheServiceRecordToTheProof) {
  Inputs in = built();
  const history::GrantAuthority saved{.packet = in.run.packet, .grant = in.run.grant};
  const history::Candidate candidate{.events = in.run.events,
                                     .grant_digest = in.run.packet.digest,
                                     .proof = in.run.proof};
  const Value observation = observation_of(in.run);
  // The state and the consumption id are enough for this check; the other members of a full grant
  // record are not needed.
  const Value record = {{"state", "consumed"}, {"consumption_id", kConsumption}};
  ASSERT_TRUE(candidate.check(saved, record, observation))
      << terminal_runbook_broker::last_refusal();

  struct Case {
    const char* name;
    // Receives both values so that one table can cover either side; a row leaves the parameter it
    // does not edit unnamed.
    std::function<void(Value& observation, Value& record)> edit;
    const char* fired;
  } cases[] = {
      {"another device", [](Value& o, Value&) { o["device_id"] = std::string(36, 'a'); },
       "observation_binding"},
      {"another session", [](Value& o, Value&) { o["session_id"] = "s-2"; }, "observation_runbook"},
      {"missing source", [](Value& o, Value&) { o.erase("source"); }, "observation_runbook"},
      {"retry claimed", [](Value& o, Value&) { o["retry_authorized"] = true; }, "observation_form"},
      {"other basis", [](Value& o, Value&) { o["observation_basis"] = "service"; },
       "observation_form"},
      {"record not consumed", [](Value&, Value& r) { r["state"] = "issued"; },
       "service_consumption"},
      {"record without consumption", [](Value&, Value& r) { r["consumption_id"] = nullptr; },
       "service_consumption"},
      {"another consumption", [](Value&, Value& r) { r["consumption_id"] = std::string(36, 'b'); },
       "service_consumption"},
      {"journal not finished", [](Value& o, Value&) { o["phase"] = "started"; },
       "observation_finished"},
      {"five events", [](Value& o, Value&) { o["event_count"] = 5; }, "observation_finished"},
      {"other head", [](Value& o, Value&) { o["event_head_digest"] = std::string(64, '1'); },
       "observation_finished"},
      {"other exit code", [](Value& o, Value&) { o["recorded_exit_code"] = 1; },
       "observation_finished"},
      {"not started", [](Value& o, Value&) { o["process_started"] = false; },
       "observation_finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each row keep the edits from adding up, so a reason belongs to one change.
    Value o = observation;
    Value r = record;
    c.edit(o, r);
    auto refused = candidate.check(saved, r, o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCatchAll);
    EXPECT_EQ(terminal_runbook_broker::last_refusal(), c.fired);
  }
}

// On delivery the outcome also carries the device key. The journal holds that key as hex, and the
// result has to equal its text form.
TEST(RunbookProcessCandidate, VerifiedForDeliveryCarriesTheJournalsDeviceKey) {
  Inputs in = built();
  const history::GrantAuthority saved{.packet = in.run.packet, .grant = in.run.grant};
  history::Candidate candidate{.events = in.run.events,
                               .grant_digest = in.run.packet.digest,
                               .proof = in.run.proof};
  auto outcome = history::Candidate(candidate).verify_for_delivery(in.run.request_proof, saved);
  ASSERT_TRUE(outcome) << outcome.error() << " " << terminal_runbook_broker::last_refusal();
  EXPECT_EQ(outcome->device_public_key, device_key_text());
  EXPECT_EQ(outcome->grant_digest, in.run.packet.digest);
  EXPECT_TRUE(core::json::equal(outcome->proof, in.run.proof));

  // A device key written in upper case is refused before any signature check.
  for (auto& e : candidate.events) {
    // Changed after the run was built, so the events' hashes no longer cover their contents. The
    // expected reason is still the key's, so its form is checked ahead of that.
    std::string hex = e["runbook"]["device_public_hex"];
    for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    e["runbook"]["device_public_hex"] = hex;
  }
  auto upper = std::move(candidate).verify_for_delivery(in.run.request_proof, saved);
  ASSERT_FALSE(upper);
  EXPECT_EQ(terminal_runbook_broker::last_refusal(), "delivery_device_key");
}

// The committed proof read from its file's bytes against the step journal already read: the
// folder reader's content checks and candidate checks, without a folder.
TEST(RunbookProcessCandidate, ReadFromBytes) {
  namespace retention = terminal_command_journal::runbook_process_retention;
  Inputs in = built();
  const history::GrantAuthority saved{.packet = in.run.packet, .grant = in.run.grant};
  // Gives the state that reading a journal folder would give, but from the run's events in memory.
  const auto journal = terminal_command_journal::runbook_observation_state(in.run.events).value();
  const Value observation = observation_of(in.run);
  const Value record = {{"state", "consumed"}, {"consumption_id", kConsumption}};
  // The stored form is the canonical text itself. Bytes that merely parse to the same proof are
  // refused by the rows below.
  const std::string text = canonical_text(in.run.proof);

  auto read = history::read_bytes(text, journal, saved, record, observation);
  ASSERT_TRUE(read) << read.error() << " " << terminal_runbook_broker::last_refusal();
  EXPECT_TRUE(core::json::equal(read->proof, in.run.proof));
  // The bytes hold just the proof; the candidate's events come from the journal state passed
  // beside them.
  EXPECT_EQ(read->events.size(), 6u);
  EXPECT_TRUE(history::Candidate(*read).verify(in.run.request_proof, saved));

  // One sentence covers bytes that are not an acceptable stored proof: a trailing space, swapped
  // members, a missing closing brace, or one byte more than the bound.
  const std::string durability(retention::kDurability);
  // A complete second run that differs in its original issue time. Its proof and its journal are
  // each valid alone, so the rows that mix the two runs test the link between them.
  Inputs other = built([](ProcessRun& run) { run.original_issued_at = kNow - 17; });
  const auto other_journal =
      terminal_command_journal::runbook_observation_state(other.run.events).value();
  struct Case {
    const char* name;
    std::string text;
    // A pointer to one of the two states above, which outlive the table.
    const terminal_command_journal::State* journal;
    std::string sentence;
  } cases[] = {
      {"trailing space", text + " ", &journal, durability},
      {"reordered members", core::json::write(Value{{"signature", in.run.proof["signature"]},
                                                    {"outcome", in.run.proof["outcome"]}}),
       &journal, durability},
      {"not JSON", text.substr(0, text.size() - 1), &journal, durability},
      {"beyond the bound", std::string(retention::kProofBound + 1, ' '), &journal, durability},
      {"another run's proof", canonical_text(other.run.proof), &journal, kCatchAll},
      // Its runbook context names another original request: the journal's binding check.
      {"another run's journal", text, &other_journal,
       "Retained runbook metadata does not match the original authorization."},
  };
  for (const Case& c : cases) {
    // The saved grant, record and observation stay those of the first run, so a refusal comes from
    // the text or the journal of the row.
    auto refused = history::read_bytes(c.text, *c.journal, saved, record, observation);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.sentence) << c.name;
  }
}

}  // namespace

namespace {

namespace rc = terminal_runbook_broker::reconciliation;

// The projection is expected to depend on its arguments alone: equal inputs give an equal digest,
// and a changed review time or proof gives another one.
TEST(RunbookReconciliationProjection, BindsTheReviewTimeAndEveryInput) {
  Inputs in = built();
  const history::GrantAuthority saved{.packet = in.run.packet, .grant = in.run.grant};
  const Value record = {{"state", "consumed"}, {"consumption_id", kConsumption}};
  const std::string custody(64, 'c');
  // Taken from the last event and used as the reference for the review times below.
  const std::uint64_t finished_at = in.run.events[5]["data"]["at"];
  // A null server value means the standard record, so the calls that do not care about it can
  // leave it out.
  const auto project = [&](const Value& proof, std::uint64_t reviewed_at,
                           const Value& server = Value()) {
    return rc::projection(kScope, kUser, saved, server.is_null() ? record : server,
                          in.run.request_proof,
                          {.process_proof = proof, .custody_digest = custody, .linked = false},
                          reviewed_at);
  };

  auto base = project(in.run.proof, finished_at);
  ASSERT_TRUE(base) << terminal_runbook_broker::last_refusal();
  // 24 members: the 23 that the digest covers, and the digest itself.
  EXPECT_EQ(base->size(), 24u);
  EXPECT_EQ((*base)["storage_state"], "pending_uncommitted");
  EXPECT_EQ((*base)["proof_digest"], sha(in.run.proof));
  EXPECT_EQ((*base)["server_consumption_id"], kConsumption);
  // The digest is the domain envelope's over members 1 to 23.
  Value head = *base;
  // A digest cannot cover itself, so it is taken out before the value is hashed: 24 members become
  // 23.
  head.erase("reconciliation_digest");
  // The domain is hashed together with the review, so the same members under another domain would
  // give another digest.
  const Value envelope = {{"domain", rc::kReviewDomain}, {"review", head}};
  EXPECT_EQ((*base)["reconciliation_digest"], sha(envelope));
  // A second call with the same inputs. A clock reading or random value inside the projection
  // would make this fail.
  EXPECT_EQ((*project(in.run.proof, finished_at))["reconciliation_digest"],
            (*base)["reconciliation_digest"]);
  // Derived from the finished projection, with 10 members of its own; the custody digest has to
  // come through unchanged.
  const Value receipt = rc::receipt(*base);
  EXPECT_EQ(receipt.size(), 10u);
  EXPECT_EQ(receipt["custody_digest"], custody);

  // The finished event may lead the review by ten seconds, not eleven.
  EXPECT_TRUE(project(in.run.proof, finished_at - 10));
  // With a finish time of 1000, a review at 990 is accepted and one at 989 is refused.
  EXPECT_FALSE(project(in.run.proof, finished_at - 11));
  EXPECT_EQ(terminal_runbook_broker::last_refusal(), "projection_finished_at");

  // Another review time, or any change to the proof, gives another digest.
  EXPECT_NE((*project(in.run.proof, finished_at + 1))["reconciliation_digest"],
            (*base)["reconciliation_digest"]);
  Value changed = in.run.proof;
  // 86 characters is the length of an unpadded base64url signature of 64 bytes. The projection
  // still succeeds with it, so it binds the proof without verifying the signature.
  changed["signature"] = std::string(86, 'A');
  EXPECT_NE((*project(changed, finished_at))["reconciliation_digest"],
            (*base)["reconciliation_digest"]);

  // A record without a consumption id shows null.
  Value no_consumption = record;
  // Removes the member altogether, which is a different input from a member set to null; the
  // projection shows null for it.
  no_consumption.erase("consumption_id");
  EXPECT_TRUE((*project(in.run.proof, finished_at, no_consumption))["server_consumption_id"].is_null());

  // Journals that are not six events with a whole-number finish time are refused.
  struct Case {
    const char* name;
    // Edits the proof inside its journal. The rows with -1, 1.5 and "1" show that a time is
    // neither converted nor rounded.
    std::function<void(Value&)> edit;
  } cases[] = {
      {"five events", [](Value& p) { p["outcome"]["journal"].erase(5); }},
      {"not an array", [](Value& p) { p["outcome"]["journal"] = Value::object(); }},
      {"negative time", [](Value& p) { p["outcome"]["journal"][5]["data"]["at"] = -1; }},
      {"fractional time", [](Value& p) { p["outcome"]["journal"][5]["data"]["at"] = 1.5; }},
      {"text time", [](Value& p) { p["outcome"]["journal"][5]["data"]["at"] = "1"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the valid proof each time, so a row's refusal comes from its own edit.
    Value proof = in.run.proof;
    c.edit(proof);
    // The review time is the one accepted above, which leaves the journal as the only reason to
    // refuse.
    auto refused = project(proof, finished_at);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCatchAll);
  }
}

}  // namespace
