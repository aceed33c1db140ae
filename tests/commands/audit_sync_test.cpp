// `terminal_command_sync_audit` against the local service, whose audit route checks every
// signature, hash and link with its own code.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "audit_service.h"
#include "platform/locks.h"
#include "platform/private_files.h"

namespace {

using audit_fixture::AuditService;
using audit_fixture::grant_id;
using core::json::Value;
namespace a = terminal_command_audit;
namespace j = terminal_command_journal;

// Turns success into "ok", so an unexpected success shows up as a text mismatch and error() is not
// asked of a good result.
std::string sentence_of(const core::Result<Value>& r) { return r ? std::string("ok") : r.error(); }

// The tests fill this by position: delivered, duplicates, quarantined, integrity errors, more,
// next cursor. The cursor is null when `more` is false.
struct Counters {
  std::uint32_t delivered, duplicates, quarantined, integrity;
  bool more;
  Value next;
};
void expect_result(const core::Result<Value>& r, const Counters& c, const std::string& label = {}) {
  // ASSERT_TRUE leaves this helper and not the calling test. It guards the dereferences below.
  ASSERT_TRUE(r) << label << ": " << r.error();
  EXPECT_EQ((*r)["delivered"], c.delivered) << label;
  EXPECT_EQ((*r)["duplicates"], c.duplicates) << label;
  EXPECT_EQ((*r)["quarantined_streams"], c.quarantined) << label;
  EXPECT_EQ((*r)["integrity_errors"], c.integrity) << label;
  EXPECT_EQ((*r)["more"], c.more) << label;
  EXPECT_EQ((*r)["next_grant_id"], c.next) << label;
  // These two are not in Counters because they must be false whatever was delivered.
  EXPECT_EQ((*r)["execution_retry_authorized"], false);
  EXPECT_EQ((*r)["process_outcome_attested"], false);
}

TEST(AuditSync, SevenJournalsInTwoCallsThenNothing) {
  AuditService s;
  for (int i = 1; i <= 7; ++i) s.write_journal(grant_id(i));
  auto first = s.sync();
  // The call ends after 32 observations: five whole journals of 6 make 30, and 2 more come from
  // the sixth. The cursor names journal 5, the last one finished, so the next call comes back to
  // the half-sent sixth.
  expect_result(first, {30 + 2, 0, 0, 0, true, grant_id(5)});
  EXPECT_EQ((*first)["actor_id"], "u-ada");
  EXPECT_EQ((*first)["device_id"], s.device_id);
  EXPECT_EQ(s.delivered_of(grant_id(6)), 2u);
  EXPECT_EQ(s.delivered_of(grant_id(7)), 0u);

  // Journal 6 has 4 events left after its first 2, and journal 7 has its full 6.
  expect_result(s.sync(grant_id(5)), {4 + 6, 0, 0, 0, false, nullptr});
  // Started from the beginning again, the sync finds each journal delivered and sends nothing.
  expect_result(s.sync(), {0, 0, 0, 0, false, nullptr});

  // The service accepted the 42 observations in journal and event order.
  const Value accepted = s.log()["accepted"];
  // Fatal, because the loop below indexes 42 entries.
  ASSERT_EQ(accepted.size(), 42u);
  for (std::size_t k = 0; k < 42; ++k) {
    // For k = 31, 31 / 6 + 1 gives journal 6 and 31 % 6 + 1 gives event 2, the point where the
    // first call stopped.
    EXPECT_EQ(accepted[k]["grant_id"], grant_id(static_cast<int>(k / 6) + 1));
    EXPECT_EQ(accepted[k]["sequence"], k % 6 + 1);
  }
  // As many answers as observations: the three calls together sent nothing twice.
  EXPECT_EQ(s.log()["answers"], 42);
}

TEST(AuditSync, DuplicateQuarantineAndOtherDevices) {
  AuditService s;
  for (int i = 1; i <= 3; ++i) s.write_journal(grant_id(i), 3);
  // A journal bound to another device is passed by the cursor and counted nowhere.
  auto other = s.binding(grant_id(4));
  // A well-formed id, so the journal differs from its neighbours by its device and not by a
  // malformed binding.
  other.device_id = "99999999-9999-4999-8999-999999999999";
  s.write_journal(grant_id(4), 2, other);
  s.control("POST", "/__control/command-audit/quarantine", Value{{"grant_id", grant_id(2)}});
  // Journals 1 and 3 deliver 3 events each. Journal 2 counts as one quarantined stream, however
  // many events it holds.
  expect_result(s.sync(), {6, 0, 1, 0, false, nullptr});
  EXPECT_EQ(s.log()["answers"], 7);  // one answer for the quarantined journal, then no more

  // Quarantine lasts: nothing is sent for it again, and it is counted again.
  expect_result(s.sync(), {0, 0, 1, 0, false, nullptr});
  EXPECT_EQ(s.log()["answers"], 7);

  // Delivery state lost: the service recognises what it has and answers "duplicate".
  std::filesystem::remove(s.folder + "/" + grant_id(1) + "/audit-delivery.json");
  // Journal 1 is sent again from its first event. Its three duplicate answers count apart from
  // deliveries, yet they move the delivered sequence back up to 3.
  expect_result(s.sync(), {0, 3, 1, 0, false, nullptr});
  EXPECT_EQ(s.delivered_of(grant_id(1)), 3u);

  // A journal that grows is resumed where it stopped.
  s.write_journal(grant_id(3), 6);
  // The journal now has 6 events and its delivery state stands at 3, so events 4 to 6 are sent.
  // This needs the rewritten journal to begin with the same three events, which write_journal
  // provides.
  expect_result(s.sync(), {3, 0, 1, 0, false, nullptr});
}

TEST(AuditSync, IntegrityErrorsDoNotStopTheOthers) {
  AuditService s;
  s.write_journal(grant_id(1), 2);
  s.write_journal(grant_id(2), 2);
  s.write_journal(grant_id(3), 2);
  s.write_journal(grant_id(4), 2);
  // An empty pending file, of the audit or of the journal itself, is enough to make a journal an
  // integrity error.
  test_support::write_file(s.folder + "/" + grant_id(2) + "/audit-pending.json", "");
  test_support::write_file(s.folder + "/" + grant_id(3) + "/pending.json", "");
  ::mkdir((s.folder + "/not-a-grant").c_str(), 0700);
  ::mkdir((s.folder + "/" + std::string("0000000A-0000-4000-8000-000000000000")).c_str(), 0700);
  // Journals 1 and 4 deliver 2 events each, and journals 2 and 3 are the two errors. The two extra
  // folders count nowhere: one name is no UUID, the other has an uppercase A.
  expect_result(s.sync(), {4, 0, 0, 2, false, nullptr});
  // The errors are counted again on each call, because the sync does not repair what it found.
  expect_result(s.sync(), {0, 0, 0, 2, false, nullptr});
  EXPECT_EQ(test_support::read_file(s.folder + "/" + grant_id(2) + "/audit-pending.json"), "");
}

TEST(AuditSync, ReceiptRulesAgainstTheService) {
  AuditService s;
  // With a single event each sync has one observation to send, so the one fault queued for it
  // meets that answer.
  s.write_journal(grant_id(1), 1);
  struct Case {
    const char* name;
    Value fault;
    const char* sentence;
  };
  // Each row alters one thing, in the receipt, in the answer around it or in the HTTP status, so
  // that the sentence can be traced to a single rule.
  const Case cases[] = {
      {"attested", {{"receipt", {{"process_outcome_attested", true}}}}, "Audit receipt invalid."},
      {"other key", {{"receipt", {{"device_public_key", std::string(43, 'A')}}}}, "Audit receipt invalid."},
      {"early receipt", {{"receipt", {{"received_at", 0}}}}, "Audit receipt invalid."},
      {"digest", {{"digest", std::string(64, '0')}}, "Audit receipt invalid."},
      {"sequence 0", {{"receipt", {{"receipt_sequence", 0}}}}, "Audit receipt sequence invalid."},
      {"first with previous", {{"receipt", {{"previous_hash", std::string(64, '1')}}}},
       "Audit receipt order invalid."},
      {"retry", {{"answer", {{"execution_retry_authorized", true}}}}, "Audit response binding invalid."},
      {"position", {{"answer", {{"device_sequence", 2}}}}, "Audit response binding invalid."},
      {"status", {{"answer", {{"status", "stored"}}}}, "Audit response status invalid."},
      {"no receipt", {{"answer", {{"receipt", nullptr}}}}, "Audit receipt missing."},
      {"extra member", {{"answer", {{"note", 1}}}}, "Audit response invalid."},
      {"server error", {{"status", 500}}, "Terminal metadata request denied (500)."},
  };
  // The rows share one service and one journal. That works because a refused answer commits
  // nothing, so the next row meets the same undelivered event.
  for (const auto& c : cases) {
    s.faults(Value::array({c.fault}));
    EXPECT_EQ(sentence_of(s.sync()), c.sentence) << c.name;
    EXPECT_EQ(s.delivered_of(grant_id(1)), 0u) << c.name;
    // A delivered sequence of 0 could also mean an unreadable state, so the absence of the file is
    // checked as well.
    EXPECT_FALSE(test_support::exists_no_follow(s.folder + "/" + grant_id(1) + "/audit-delivery.json"));
  }
  // The service kept the first one it accepted; the state now catches up as a duplicate.
  expect_result(s.sync(), {0, 1, 0, 0, false, nullptr});
}

TEST(AuditSync, AccountChangeAroundAPostAndConcurrentCalls) {
  AuditService s;
  s.write_journal(grant_id(1), 2);
  // Three seconds leave room for the second call and the sign-out while the first answer is still
  // outstanding.
  s.faults(Value::array({Value{{"delay_ms", 3000}}}));
  core::Result<Value> slow;
  std::thread first([&] { slow = s.sync(); });
  // While the first call waits for its answer, a second is refused at once.
  const auto route = s.ids.scope_path() + "/audit/device-observations";
  // The deadline ends the wait if the request never arrives; the test then fails on its
  // expectations and does not hang.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s.ids.service.requests(route).empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The request has reached the service, so the first call is known to be past its local steps and
  // in the middle of its delivery.
  EXPECT_EQ(sentence_of(s.sync()), "Audit metadata delivery is already active.");
  ASSERT_TRUE(s.ids.sign_out());
  // `slow` is written by the other thread and must not be read before this join.
  first.join();
  // The client itself notices the change under its request; either way nothing is committed.
  EXPECT_TRUE(sentence_of(slow) == "Application identity changed; reconcile metadata delivery." ||
              sentence_of(slow) == "Account session changed during this request.")
      << sentence_of(slow);
  EXPECT_EQ(s.delivered_of(grant_id(1)), 0u);
}

TEST(AuditSync, FolderBoundsAndCursor) {
  AuditService s;
  // No journal-scope folder: nothing to do, nothing created.
  expect_result(s.sync(), {0, 0, 0, 0, false, nullptr});
  EXPECT_FALSE(std::filesystem::exists(s.folder));

  // 513 complete journals: 512 visited, then the last one.
  s.make_scope_folder();
  for (int i = 1; i <= 513; ++i) {
    const auto path = s.write_journal(grant_id(i), 1);
    auto list = *j::audit_events(path);
    // The sequence and hash are those of the journal's single event, so the journal counts as
    // fully delivered and the sync has nothing to send for it.
    a::Delivery done{.schema_version = 1,
                     .binding = s.binding(grant_id(i)),
                     .delivered_sequence = 1,
                     .source_hash = list[0]["hash"].get<std::string>(),
                     .receipt_sequence = static_cast<std::uint64_t>(i),
                     .receipt_digest = std::string(64, 'e')};
    test_support::write_file(path + "/audit-delivery.json",
                             *terminal_identity::canonical_limited(done.to_json(), 65'536));
  }
  // The limit here is on journals visited, not on observations sent: nothing is delivered, yet the
  // call stops after 512 and gives a cursor.
  expect_result(s.sync(), {0, 0, 0, 0, true, grant_id(512)});
  expect_result(s.sync(grant_id(512)), {0, 0, 0, 0, false, nullptr});
  // Strictly after the cursor: the last journal itself is not visited again.
  expect_result(s.sync(grant_id(513)), {0, 0, 0, 0, false, nullptr});

  // 8,192 entries (the lock file included) are scanned; 8,193 are refused.
  for (int i = 0; i < 8'192 - 513 - 1; ++i)
    test_support::write_file(s.folder + "/x" + std::to_string(i), "");
  expect_result(s.sync(grant_id(513)), {0, 0, 0, 0, false, nullptr});
  test_support::write_file(s.folder + "/one-more", "");
  // The cursor lies past the last journal, so there is nothing to visit; the refusal comes from
  // the number of entries alone.
  EXPECT_EQ(sentence_of(s.sync(grant_id(513))),
            "Audit directory capacity exceeded. Reconciliation is required.");
}

TEST(AuditSync, CallerAndDeviceChecks) {
  AuditService s;
  EXPECT_EQ(sentence_of(a::terminal_command_sync_audit(s.env(), "other", s.ids.origin(), s.ids.scope,
                                                       s.device_id, std::nullopt)),
            "Invalid device audit delivery.");
  // A UUID in uppercase is refused as malformed, before the question whether such a device is
  // enrolled.
  EXPECT_EQ(sentence_of(s.sync(std::nullopt, "6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F")),
            "Invalid device audit delivery.");
  EXPECT_EQ(sentence_of(s.sync(std::string("not-a-uuid"))), "Invalid device audit delivery.");
  // Well formed but not enrolled, so it gets past the form check and fails on the match.
  EXPECT_EQ(sentence_of(s.sync(std::nullopt, "99999999-9999-4999-8999-999999999999")),
            "The active enrolled device does not match this application.");
  // The same genuine record listed twice is refused too: there has to be exactly one match.
  s.ids.override({{"devices", {{"devices", Value::array({s.device_record, s.device_record})}}}});
  EXPECT_EQ(sentence_of(s.sync()), "The active enrolled device does not match this application.");
  auto revoked = s.device_record;
  revoked["status"] = "revoked";
  s.ids.override({{"devices", {{"devices", Value::array({revoked})}}}});
  EXPECT_EQ(sentence_of(s.sync()), "The active enrolled device does not match this application.");
  // A string where the array belongs is reported as an unavailable authority and not as a device
  // that does not match.
  s.ids.override({{"devices", {{"devices", "none"}}}});
  EXPECT_EQ(sentence_of(s.sync()), "Device authority unavailable.");
}

}  // namespace
