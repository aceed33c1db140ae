/*
 * Tests the path of an audit acknowledgement: a journal observation is signed, the service's
 * answer moves a delivery record forward, the record is validated against the journal, and it is
 * then committed to disk. The acknowledge and validate tests work in memory with tables of single
 * deviations from a good input. The file tests use a journal directory and a file layer that can
 * stop a commit partway. Acknowledgements build on the record before them, so observations are
 * answered in journal order, starting from the empty record.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/base64.h"
#include "core/ed25519.h"
#include "core/file_layer.h"
#include "runbook/audit_fixture.h"
#include "runbook/terminal_runbook_audit.h"

namespace {

using namespace runbook_fixture;
using test_support::read_file;
using test_support::write_file;
const std::string kCatchAll(terminal_runbook_broker::kCatchAll);

// Holds one built run whose events act as the journal. The records and services made from it refer
// to the same grant and packet, so a case fails because of its own edit and not because of a
// mismatched run.
struct World {
  ProcessRun run;
  World() { run.build(grant_for(source().to_json(), "c0000000-0000-4000-8000-000000000001")); }
  AuditService service() { return {run.grant, run.packet, run.request_proof}; }
  // The starting point of a delivery: nothing acknowledged yet, with the runbook context taken
  // from the first event.
  audit::Delivery fresh() const { return *audit::empty_record(run.events.front()); }
};

// "ok", a reason code of the catch-all, or a sentence.
void expect_outcome(const core::Status& got, std::string_view want, const std::string& name) {
  // The form of want selects the check. A text with a space is compared with the error itself. A
  // single word is a reason code: the caller sees the catch-all error, and the precise reason is
  // read from last_refusal().
  if (want == "ok") {
    EXPECT_TRUE(got) << name << ": " << got.error() << " " << terminal_runbook_broker::last_refusal();
  } else if (want.find(' ') != std::string_view::npos) {
    // A fatal assertion here ends this helper and not the calling test, so the remaining rows of a
    // table still run.
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), want) << name;
  } else {
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), kCatchAll) << name;
    EXPECT_EQ(terminal_runbook_broker::last_refusal(), want) << name;
  }
}

TEST(RunbookSignedObservation, SignsDeterministicallyAndChecksShape) {
  World w;
  const Value& obs = w.run.events.front();
  auto a = audit::SignedObservation::create(obs, device_key());
  auto b = audit::SignedObservation::create(obs, device_key());
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Ed25519 signatures are deterministic, so signing the same observation twice must give the same
  // bytes. A retry therefore sends an identical body.
  EXPECT_EQ(core::json::write(a->body), core::json::write(b->body));
  EXPECT_EQ(a->device_public_key, device_key_text());
  EXPECT_EQ(core::json::write(a->body), core::json::write(Value{{"observation", obs},
                                                                 {"signature", sign_text(audit::kObservationDomain, obs)}}));
  // The signature checks against the fixed domain line with the key the journal names.
  const std::string text = std::string(audit::kObservationDomain) + "\n" + canonical_text(obs);
  EXPECT_TRUE(core::ed25519::verify(device_key().public_key(),
                                    {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                    *core::base64url_decode(a->body["signature"].get<std::string>())));

  // A valid key pair that the journal does not name. It shows that a sound signature is not enough
  // when the signer is another device.
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto other = *core::ed25519::KeyPair::from_seed(seed);
  // Each row changes one thing in a good observation. A null edit leaves the observation as it is,
  // so that row differs in the signing key alone.
  struct Case {
    const char* name;
    std::function<void(Value&)> edit;
    bool other_key;
    const char* want;
  } cases[] = {
      {"seventh key", [](Value& o) { o["note"] = 1; }, false, "observation_shape"},
      {"no hash", [](Value& o) { o.erase("hash"); }, false, "observation_shape"},
      {"other kind", [](Value& o) { o["kind"] = "device_command_observation"; }, false, "observation_kind"},
      {"upper-case key text",
       [](Value& o) {
         // Upper-case hex encodes the same key bytes, yet it is refused: the key text has one
         // accepted spelling.
         std::string hex = o["runbook"]["device_public_hex"].get<std::string>();
         for (auto& c : hex) c = static_cast<char>(std::toupper(c));
         o["runbook"]["device_public_hex"] = hex;
       },
       false, "public_key_hex"},
      {"signed by a key the journal does not name", nullptr, true, "observation_device_key"},
  };
  for (const auto& c : cases) {
    Value o = obs;
    if (c.edit) c.edit(o);
    auto got = audit::SignedObservation::create(o, c.other_key ? other : device_key());
    // Drops the value and keeps the error, so results of different types can go through the same
    // helper.
    expect_outcome(got ? core::Status{} : core::Status(std::unexpected(got.error())), c.want, c.name);
  }

  EXPECT_TRUE(a->http_proof({.tenant_id = kTenant, .workspace_id = kWorkspace}));
  // Same tenant, other workspace: the proof is refused when the requested scope differs from the
  // one the observation belongs to.
  auto foreign = a->http_proof({.tenant_id = kTenant, .workspace_id = "ws-2"});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), kCatchAll);
}

// One acknowledgement after another against the record they advance.
TEST(RunbookAuditAcknowledge, ReceiptChainTable) {
  World w;
  AuditService svc = w.service();
  std::vector<audit::SignedObservation> signed_obs;
  // signed_obs[n] belongs to device sequence n + 1, an offset the table and the loop below both
  // rely on.
  for (const auto& o : w.run.events) signed_obs.push_back(signed_observation(o));

  const audit::Delivery fresh = w.fresh();
  // Observation 1 acknowledged with receipt 57 (its previous receipt lies elsewhere in the chain).
  auto first = audit::acknowledge(fresh, signed_obs[0], svc.ack(signed_obs[0], 1, "accepted",
                                  svc.entry(signed_obs[0], 57, Value(std::string(64, '2')))));
  ASSERT_TRUE(first) << first.error() << terminal_runbook_broker::last_refusal();
  EXPECT_EQ(first->delivered_sequence, 1u);
  // Receipt numbers and device sequences are separate counts: the first observation of this
  // journal may well carry receipt 57.
  EXPECT_EQ(first->receipt_sequence, 57u);
  EXPECT_EQ(first->source_hash, w.run.events[0]["hash"].get<std::string>());
  EXPECT_TRUE(first->validate(w.run.events));
  // The digest of receipt 57 as the record stored it. Receipt 58 has to name it as its
  // predecessor.
  const std::string digest57 = *first->receipt_digest;

  // The rows on the chain start from a record at receipt 57. Receipt 58 follows directly, so its
  // previous hash must equal digest57. Receipt 60 leaves a gap, so its previous hash has nothing
  // stored to be compared with. Receipt 57 again is not an advance and is refused even with a
  // matching link. Without a stored receipt, number 1 must have a null previous hash and number 2
  // must have one that is not null.
  struct Case {
    const char* name;
    const audit::Delivery* record;
    std::function<Value()> response;
    const char* want;
  } cases[] = {
      {"58 links the stored digest", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(digest57))); }, "ok"},
      {"58 links another digest", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(std::string(64, '3')))); },
       "receipt_chain_link"},
      {"60 after a gap links anything", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 60, Value(std::string(64, '3')))); }, "ok"},
      {"57 again goes backwards", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 57, Value(digest57))); },
       "receipt_chain_backwards"},
      {"sequence 1 with a previous hash", &fresh,
       [&] { return svc.ack(signed_obs[0], 1, "accepted", svc.entry(signed_obs[0], 1, Value(std::string(64, '3')))); },
       "receipt_previous_hash"},
      {"sequence 2 without a previous hash", &fresh,
       [&] { return svc.ack(signed_obs[0], 1, "accepted", svc.entry(signed_obs[0], 2, Value(nullptr))); },
       "receipt_previous_hash"},
      {"sequence 1 without a previous hash", &fresh,
       [&] { return svc.ack(signed_obs[0], 1, "accepted", svc.entry(signed_obs[0], 1, Value(nullptr))); }, "ok"},
      {"duplicate like accepted", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "duplicate", svc.entry(signed_obs[1], 58, Value(digest57))); }, "ok"},
      {"quarantine with a receipt", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "quarantined", svc.entry(signed_obs[1], 58, Value(digest57))); },
       "ack_quarantine_receipt"},
      {"unknown status", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "rejected", svc.entry(signed_obs[1], 58, Value(digest57))); }, "ack_status"},
      {"accepted without receipt", &*first,
       [&] { return svc.ack(signed_obs[1], 2, "accepted", Value(nullptr)); }, "Runbook audit receipt missing."},
      {"receipt key missing", &*first,
       [&] {
         Value a = svc.ack(signed_obs[1], 2, "quarantined", Value(nullptr));
         // A null receipt is right for a quarantine, as the frozen record below shows. Leaving the
         // key out is a different thing and fails on shape.
         a.erase("receipt");
         return a;
       },
       "ack_shape"},
      {"sequence as text", &*first,
       [&] {
         Value a = svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(digest57)));
         // The text "2" is not taken for the number 2, although the rest of the answer is good.
         a["device_sequence"] = "2";
         return a;
       },
       "Runbook audit response invalid."},
      {"skips an observation", &*first,
       [&] { return svc.ack(signed_obs[2], 3, "accepted", svc.entry(signed_obs[2], 58, Value(digest57))); }, "ack_binding"},
      {"retry authorized", &*first,
       [&] {
         Value a = svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(digest57)));
         // An acknowledgement confirms delivery of evidence. One that also claims permission to
         // run the command again is refused whole.
         a["execution_retry_authorized"] = true;
         return a;
       },
       "ack_retry_authorized"},
      {"received before the observation", &*first,
       [&] {
         // Works on a copy, so the changed receive time does not reach the other rows, which share
         // svc.
         AuditService early = svc;
         // One second before the observation was made is refused. The next row uses the same
         // second and is accepted, so the limit is inclusive.
         early.received_at = w.run.events[1]["data"]["at"].get<std::uint64_t>() - 1;
         return svc.ack(signed_obs[1], 2, "accepted", early.entry(signed_obs[1], 58, Value(digest57)));
       },
       "receipt_binding"},
      {"received as the observation", &*first,
       [&] {
         AuditService same = svc;
         same.received_at = w.run.events[1]["data"]["at"].get<std::uint64_t>();
         return svc.ack(signed_obs[1], 2, "accepted", same.entry(signed_obs[1], 58, Value(digest57)));
       },
       "ok"},
      {"receipt names another signature", &*first,
       [&] {
         Value e = svc.entry(signed_obs[1], 58, Value(digest57));
         e["receipt"]["device_signature"] = signed_obs[2].body["signature"];
         // Computes the digest again after the edit, so the entry is consistent in itself and the
         // refusal comes from the foreign signature.
         e["digest"] = sha(e["receipt"]);
         return svc.ack(signed_obs[1], 2, "accepted", e);
       },
       "receipt_binding"},
      {"entry digest not the receipt's", &*first,
       [&] {
         Value e = svc.entry(signed_obs[1], 58, Value(digest57));
         // The reverse of the row above: the receipt is good and its digest is well formed, but
         // the two do not belong together.
         e["digest"] = std::string(64, '4');
         return svc.ack(signed_obs[1], 2, "accepted", e);
       },
       "receipt_digest"},
  };
  for (const auto& c : cases) {
    const std::size_t index = c.record->delivered_sequence;
    Value response = c.response();
    // Pairs the answer with the observation it names, so the row with sequence 3 uses
    // signed_obs[2] and fails for skipping sequence 2. When the sequence is not a number, the next
    // undelivered observation is used: a record with one delivered gives index 1.
    const auto& signed_for = response.contains("device_sequence") && response["device_sequence"].is_number()
                                 ? signed_obs[response["device_sequence"].get<std::size_t>() - 1]
                                 : signed_obs[index];
    auto got = audit::acknowledge(*c.record, signed_for, response);
    expect_outcome(got ? core::Status{} : core::Status(std::unexpected(got.error())), c.want, c.name);
  }

  // "duplicate" advances exactly like "accepted".
  auto accepted = audit::acknowledge(*first, signed_obs[1],
                                     svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(digest57))));
  auto duplicate = audit::acknowledge(*first, signed_obs[1],
                                      svc.ack(signed_obs[1], 2, "duplicate", svc.entry(signed_obs[1], 58, Value(digest57))));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(duplicate);
  // The status leaves no trace in the record, so a repeated delivery that the service already knew
  // ends in the same state as a first one.
  EXPECT_EQ(*accepted, *duplicate);

  // A quarantine freezes the record where it stood, and nothing is accepted after it.
  auto frozen = audit::acknowledge(*first, signed_obs[1], svc.ack(signed_obs[1], 2, "quarantined", Value(nullptr)));
  ASSERT_TRUE(frozen);
  EXPECT_TRUE(frozen->quarantined);
  // The quarantine answered observation 2, but that observation does not count as delivered.
  EXPECT_EQ(frozen->delivered_sequence, 1u);
  // The same answer was accepted against the unfrozen record above, so the quarantine flag is what
  // refuses it here.
  auto after = audit::acknowledge(*frozen, signed_obs[1],
                                  svc.ack(signed_obs[1], 2, "accepted", svc.entry(signed_obs[1], 58, Value(digest57))));
  expect_outcome(after ? core::Status{} : core::Status(std::unexpected(after.error())), "ack_after_quarantine", "after quarantine");
}

TEST(RunbookAuditDelivery, ValidateTable) {
  World w;
  const auto& events = w.run.events;
  // A valid record with the whole journal delivered, which the rows below edit. Its source hash
  // must be the hash of the last delivered event.
  audit::Delivery full = w.fresh();
  full.delivered_sequence = events.size();
  full.source_hash = events.back()["hash"].get<std::string>();
  // Receipt 9 and its digest come from no service. Validation has just the journal to compare
  // with, so it can check the form of the receipt fields but not their origin.
  full.receipt_sequence = 9;
  full.receipt_digest = std::string(64, 'a');
  const std::string continuity(audit::kContinuityInvalid);
  // Each edit breaks one tie between record and journal, for example a delivered sequence one
  // higher than the number of events. An empty record, on the other hand, must not name a source
  // hash.
  struct Case {
    const char* name;
    std::function<void(audit::Delivery&)> edit;
    std::string want;
  } cases[] = {
      {"empty record", [&](audit::Delivery& d) { d = w.fresh(); }, "ok"},
      {"empty record with a source hash", [&](audit::Delivery& d) { d = w.fresh(); d.source_hash = full.source_hash; }, continuity},
      {"all delivered", nullptr, "ok"},
      {"one past the journal", [](audit::Delivery& d) { ++d.delivered_sequence; }, continuity},
      {"source hash of another observation", [&](audit::Delivery& d) { d.source_hash = events[2]["hash"].get<std::string>(); }, continuity},
      {"receipt sequence 0", [](audit::Delivery& d) { d.receipt_sequence = 0; }, continuity},
      {"upper-case receipt digest", [](audit::Delivery& d) { d.receipt_digest = std::string(64, 'A'); }, continuity},
      {"other kind", [](audit::Delivery& d) { d.kind = "audit_delivery"; }, continuity},
      {"other runbook context", [](audit::Delivery& d) { d.runbook["proposal_id"] = kSession; }, continuity},
      {"quarantined is not examined", [](audit::Delivery& d) { d.quarantined = true; }, "ok"},
  };
  for (const auto& c : cases) {
    // Each row edits its own copy, so changes do not add up from row to row.
    audit::Delivery d = full;
    if (c.edit) c.edit(d);
    expect_outcome(d.validate(events), c.want, c.name);
  }
  // An empty journal has its own message, separate from the one for a record that does not fit its
  // journal.
  expect_outcome(full.validate({}), "Runbook audit journal is empty.", "no observations");
}

TEST(RunbookAuditDelivery, FileIsAcceptedOnlyByteForByte) {
  World w;
  JournalDirectory dir;
  const auto& events = w.run.events;
  // A missing delivery file is not an error: it reads as the empty record, which is the state
  // before the first acknowledgement.
  auto none = audit::delivery(dir.path, events);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, w.fresh());

  AuditService svc = w.service();
  const auto s1 = signed_observation(events[0]);
  const auto one = *audit::acknowledge(w.fresh(), s1, svc.answer(s1, 1));
  ASSERT_TRUE(audit::persist(dir.path, one, events));
  // A finished commit leaves neither of its working names behind. A leftover pending file would
  // stop the next read.
  EXPECT_FALSE(test_support::exists_no_follow(dir.file(audit::kPendingName)));
  EXPECT_FALSE(test_support::exists_no_follow(dir.file(audit::kScratchName)));
  // The record is readable and writable by its owner alone.
  EXPECT_EQ(test_support::mode_of(dir.file(audit::kDeliveryName)), 0600u);
  const std::string text = read_file(dir.file(audit::kDeliveryName));
  EXPECT_EQ(text, canonical_record(one));
  ASSERT_EQ(*audit::delivery(dir.path, events), one);

  // A record padded to exactly the bound is still read (its runbook context carries the padding).
  audit::Delivery padded = one;
  // The contents show the order of the checks. The 8,193 byte text is the good record filled up
  // with spaces, and it is refused for its size before its form is compared. One extra space or
  // newline stays below the bound and fails because the bytes are not canonical, although the JSON
  // means the same.
  struct Case {
    const char* name;
    std::function<std::string()> content;
    std::string want;
  } cases[] = {
      {"trailing newline", [&] { return text + "\n"; }, "delivery_file_not_canonical"},
      {"extra space", [&] { return " " + text; }, "delivery_file_not_canonical"},
      {"positional array", [&] { return core::json::write(Value::array({1, "runbook_audit_delivery"})); },
       std::string(audit::kAckInvalid)},
      {"8,193 bytes", [&] { return text + std::string(8'193 - text.size(), ' '); }, "delivery_file_size"},
      {"not JSON", [&] { return std::string("{"); }, std::string(audit::kAckInvalid)},
  };
  for (const auto& c : cases) {
    // Overwrites the file behind the back of persist, since persist writes canonical text.
    write_file(dir.file(audit::kDeliveryName), c.content());
    auto got = audit::delivery(dir.path, events);
    expect_outcome(got ? core::Status{} : core::Status(std::unexpected(got.error())), c.want, c.name);
  }
  // Puts the good record back, so the refusals below are due to the pending name and not to a bad
  // delivery file.
  write_file(dir.file(audit::kDeliveryName), text);

  // Anything under the pending name stops delivery, whatever the committed record says; and a
  // commit never replaces it.
  for (const char* kind : {"empty", "link"}) {
    if (std::string(kind) == "empty") {
      write_file(dir.file(audit::kPendingName), "");
    } else {
      // The relative target resolves inside the journal directory, so the link leads to the good
      // committed record. Delivery still stops, because the name being taken is enough.
      ASSERT_EQ(::symlink(audit::kDeliveryName.data(), dir.file(audit::kPendingName).c_str()), 0);
    }
    auto got = audit::delivery(dir.path, events);
    ASSERT_FALSE(got) << kind;
    EXPECT_EQ(got.error(), audit::kInterruptedAck) << kind;
    // Even committing the record that is already in place is refused while the pending name is
    // taken. The pending entry may be the one trace of an interrupted commit, and the delivery
    // file must keep its bytes.
    auto again = audit::persist(dir.path, one, events);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Command journal file unavailable.");
    EXPECT_EQ(read_file(dir.file(audit::kDeliveryName)), text);
    ::unlink(dir.file(audit::kPendingName).c_str());
  }

  // No journal directory: nothing is created.
  const std::string missing = dir.temp / "other";
  // A missing directory is an error, unlike a missing delivery file in a directory that exists.
  // The read must not create the directory either.
  auto gone = audit::delivery(missing, events);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), kCatchAll);
  EXPECT_FALSE(test_support::exists_no_follow(missing));
  (void)padded;
}

// A commit stopped at every step, with the write torn too: the next read sees the old record or
// the new one, or an interrupted commit whose pending record is complete, never a torn one.
TEST(RunbookAuditDelivery, PersistStoppedAtEveryStep) {
  World w;
  const auto& events = w.run.events;
  AuditService svc = w.service();
  const auto s1 = signed_observation(events[0]);
  const auto s2 = signed_observation(events[1]);
  const auto one = *audit::acknowledge(w.fresh(), s1, svc.answer(s1, 1));
  const auto two = *audit::acknowledge(one, s2, svc.answer(s2, 2));

  // Counts the commits that got through despite the fault set for them, over both kinds of fault.
  int completed = 0;
  for (int torn = 0; torn < 2; ++torn) {
    for (int steps = 0; steps < 12; ++steps) {
      // Each stop gets a new directory with the first record committed, so what is found
      // afterwards comes from this one interrupted commit.
      JournalDirectory dir;
      ASSERT_TRUE(audit::persist(dir.path, one, events));
      // A scratch file left by an earlier stop is no obstacle.
      write_file(dir.file(audit::kScratchName), "{\"torn");
      core::FaultyFileLayer layer;
      // Chooses between a write cut short and a plain stop at the given step.
      if (torn) layer.tear_write_at(steps, 10); else layer.crash_after(steps);
      const auto r = audit::persist(dir.path, two, events, layer);
      const std::string name = (torn ? "torn at " : "crash after ") + std::to_string(steps);
      if (r) {
        ++completed;
        EXPECT_EQ(*audit::delivery(dir.path, events), two) << name;
        continue;
      }
      // Reads without the faulty layer, as a new process would after the stop.
      auto next = audit::delivery(dir.path, events);
      if (next) {
        // Either record is fine here: the old one if the stop came before the replacement, the new
        // one if it came after, even though persist reported a failure.
        EXPECT_TRUE(*next == one || *next == two) << name;
        // The next sync resumes: the record committed again over whatever was left.
        EXPECT_TRUE(audit::persist(dir.path, two, events)) << name;
        // When delivery can be read, committing the same record again must succeed whichever of
        // the two was found. The caller need not know how far the first try got.
        EXPECT_EQ(*audit::delivery(dir.path, events), two) << name;
      } else {
        EXPECT_EQ(next.error(), audit::kInterruptedAck) << name;
        // The interrupted state has to hold both complete records, the new one pending and the old
        // one committed, since a later reconciliation compares the two.
        EXPECT_EQ(read_file(dir.file(audit::kPendingName)), canonical_record(two)) << name;
        EXPECT_EQ(read_file(dir.file(audit::kDeliveryName)), canonical_record(one)) << name;
      }
    }
  }
  // Shows that the step counts reach past the end of a commit. If all runs had stopped early, the
  // last steps could have gone untested without notice.
  EXPECT_GT(completed, 0);
}

}  // namespace
