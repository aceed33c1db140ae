// The delivery state of one journal: the acknowledgement checks, the delivery file and its
// durable commit, without a service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "commands/terminal_command_audit.h"
#include "core/file_layer.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"

namespace {

namespace a = terminal_command_audit;
namespace j = terminal_command_journal;
using core::json::Value;
using journal_fixture::hex64;
using test_support::TempDir;

// Both strings go into the receipt and into acknowledge, so an unchanged answer matches. The table
// rows replace them with strings of the same length, so those refusals are about content and not
// size.
const std::string kKey(43, 'K');
const std::string kSignature(86, 'S');

// Turns success into "ok", so one table column can hold accepted and refused outcomes alike. The
// template below does the same for results that carry a value.
std::string sentence_of(const core::Status& s) { return s ? std::string("ok") : s.error(); }
template <class T>
std::string sentence_of(const core::Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Built anew from the six-event fixture on each call, in journal order: element i is acknowledged
// as device sequence i + 1.
std::vector<Value> observations() {
  return j::audit_observations_of(journal_fixture::six_event_state());
}

// The service's answer accepting `observation` as receipt `sequence` of the workspace chain.
Value answer_for(const a::Delivery& record, const Value& observation, std::uint64_t sequence,
                 std::optional<std::string> previous = std::nullopt) {
  // The receipt is completed before it is hashed, since the digest in the answer covers all of its
  // members. The record passed in is the state before this observation is applied, so the answer
  // speaks for delivered_sequence + 1.
  Value receipt = Value::object();
  receipt["schema_version"] = 1;
  receipt["kind"] = "device_observation_receipt";
  receipt["tenant_id"] = record.binding.tenant_id;
  receipt["workspace_id"] = record.binding.workspace_id;
  receipt["source"] = observation;
  receipt["source_digest"] = *a::hash(observation);
  receipt["device_public_key"] = kKey;
  receipt["device_signature"] = kSignature;
  receipt["process_outcome_attested"] = false;
  // Equal to the event's own time, which is the earliest accepted: the refusal table turns down
  // one second less.
  receipt["received_at"] = observation["data"]["at"];
  // Sequence 1 gets a null previous_hash and later receipts need a hash. For example, 7 without
  // `previous` gets the filler hash.
  receipt["receipt_sequence"] = sequence;
  receipt["previous_hash"] =
      sequence == 1 ? Value(nullptr) : Value(previous.value_or(hex64('3')));
  Value ack = Value::object();
  ack["schema_version"] = 1;
  ack["tenant_id"] = record.binding.tenant_id;
  ack["workspace_id"] = record.binding.workspace_id;
  ack["device_id"] = record.binding.device_id;
  ack["grant_id"] = record.binding.grant_id;
  ack["device_sequence"] = record.delivered_sequence + 1;
  ack["source_digest"] = *a::hash(observation);
  ack["status"] = "accepted";
  ack["receipt"] = Value{{"receipt", receipt}, {"digest", *a::hash(receipt)}};
  ack["execution_retry_authorized"] = false;
  return ack;
}

// Seals an edited receipt again, so that the edited field causes the refusal and not a digest that
// no longer matches. Edits to the outer answer do not need it, because this digest covers only the
// inner receipt.
void rehash(Value& ack) { ack["receipt"]["digest"] = *a::hash(ack["receipt"]["receipt"]); }

// The state before anything has been delivered, with the binding of the same fixture journal.
a::Delivery fresh() {
  return a::Delivery{.schema_version = 1, .binding = journal_fixture::binding()};
}

TEST(AuditAcknowledge, AcceptsAndAdvances) {
  const auto list = observations();
  auto record = fresh();
  // Walks the whole journal. Receipt sequences run 7, 12, 17, 22, 27 and 32, while the device
  // sequence rises by exactly one each time.
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto next = a::acknowledge(record, list[i], answer_for(record, list[i], 7 + i * 5), kKey,
                               kSignature);
    ASSERT_TRUE(next) << i << ": " << next.error();
    EXPECT_EQ(next->delivered_sequence, i + 1);
    // Ties the record to the journal: this is the hash of the last acknowledged observation, and
    // loading the file checks it against that position.
    EXPECT_EQ(next->source_hash, list[i]["hash"].get<std::string>());
    EXPECT_EQ(next->receipt_sequence, 7 + i * 5);  // a jump of five is fine
    ASSERT_TRUE(next->validate(list));
    // The next answer is built from this record. Without this step it would name position 1 again.
    record = *next;
  }
  // "duplicate" is applied like "accepted".
  auto again = fresh();
  auto dup = answer_for(again, list[0], 1);
  dup["status"] = "duplicate";
  EXPECT_EQ(a::acknowledge(again, list[0], dup, kKey, kSignature)->delivered_sequence, 1u);
}

TEST(AuditAcknowledge, RefusalTable) {
  const auto list = observations();
  // The state after the first observation with receipt 7, for the rows that need an earlier
  // receipt to compare with.
  auto one = *a::acknowledge(fresh(), list[0], answer_for(fresh(), list[0], 7), kKey, kSignature);
  struct Case {
    const char* name;
    std::function<void(Value&)> change;
    const char* sentence;
    bool at_second = false;  // acknowledging the second observation after receipt 7
  };
  // Each row edits an otherwise valid answer. The first and last rows change nothing and pass,
  // which confirms both starting points.
  const Case cases[] = {
      {"valid", [](Value&) {}, "ok"},
      {"extra member", [](Value& v) { v["note"] = 1; }, "Audit response invalid."},
      {"string sequence", [](Value& v) { v["device_sequence"] = "1"; }, "Audit response invalid."},
      {"schema 2", [](Value& v) { v["schema_version"] = 2; }, "Audit response binding invalid."},
      {"other grant", [](Value& v) { v["grant_id"] = "x"; }, "Audit response binding invalid."},
      {"other position", [](Value& v) { v["device_sequence"] = 2; },
       "Audit response binding invalid."},
      {"other digest", [](Value& v) { v["source_digest"] = hex64('0'); },
       "Audit response binding invalid."},
      {"retry authorized", [](Value& v) { v["execution_retry_authorized"] = true; },
       "Audit response binding invalid."},
      {"unknown status", [](Value& v) { v["status"] = "stored"; }, "Audit response status invalid."},
      {"quarantined with receipt", [](Value& v) { v["status"] = "quarantined"; },
       "Audit response status invalid."},
      {"no receipt", [](Value& v) { v.erase("receipt"); }, "Audit receipt missing."},
      {"null receipt", [](Value& v) { v["receipt"] = nullptr; }, "Audit receipt missing."},
      {"thirteenth member",
       [](Value& v) {
         // The inner receipt has exactly twelve members. Its digest is made again, so the added
         // member alone is at fault.
         v["receipt"]["receipt"]["extra"] = 1;
         rehash(v);
       },
       "Audit receipt invalid."},
      {"outcome attested",
       [](Value& v) {
         v["receipt"]["receipt"]["process_outcome_attested"] = true;
         rehash(v);
       },
       "Audit receipt invalid."},
      {"received a second early",
       [](Value& v) {
         v["receipt"]["receipt"]["received_at"] = v["receipt"]["receipt"]["received_at"].get<std::uint64_t>() - 1;
         rehash(v);
       },
       "Audit receipt invalid."},
      {"other key",
       [](Value& v) {
         v["receipt"]["receipt"]["device_public_key"] = std::string(43, 'L');
         rehash(v);
       },
       "Audit receipt invalid."},
      {"other signature",
       [](Value& v) {
         v["receipt"]["receipt"]["device_signature"] = std::string(86, 'T');
         rehash(v);
       },
       "Audit receipt invalid."},
      {"other source",
       [](Value& v) {
         // source_digest keeps its old value, so the receipt now disagrees with the observation
         // being acknowledged and with its own digest of it.
         v["receipt"]["receipt"]["source"]["hash"] = hex64('1');
         rehash(v);
       },
       "Audit receipt invalid."},
      {"wrong digest", [](Value& v) { v["receipt"]["digest"] = hex64('0'); },
       "Audit receipt invalid."},
      {"digest upper case",
       [](Value& v) {
         // The same value in upper-case hex is refused, so the letter case of a digest matters.
         auto d = v["receipt"]["digest"].get<std::string>();
         for (auto& c : d) c = static_cast<char>(std::toupper(c));
         v["receipt"]["digest"] = d;
       },
       "Audit receipt invalid."},
      {"sequence 2^53",
       [](Value& v) {
         // The filler digest below matches nothing, yet the expected sentence is about the
         // sequence, so the range check has to come before the digest comparison. previous_hash is
         // set because the base answer has sequence 1 and therefore a null one.
         v["receipt"]["receipt"]["receipt_sequence"] = 9'007'199'254'740'992ULL;
         v["receipt"]["receipt"]["previous_hash"] = hex64('3');
         v["receipt"]["digest"] = hex64('0');  // no digest of such a receipt exists
       },
       "Audit receipt sequence invalid."},
      {"sequence 0",
       [](Value& v) {
         v["receipt"]["receipt"]["receipt_sequence"] = 0;
         rehash(v);
       },
       "Audit receipt sequence invalid."},
      {"first with previous",
       [](Value& v) {
         // The sequence stays 1, where only a null previous_hash fits.
         v["receipt"]["receipt"]["previous_hash"] = hex64('3');
         rehash(v);
       },
       "Audit receipt order invalid."},
      {"second without previous",
       [](Value& v) {
         // Moves past the first receipt while previous_hash stays null.
         v["receipt"]["receipt"]["receipt_sequence"] = 2;
         rehash(v);
       },
       "Audit receipt order invalid."},
      {"same sequence again",
       [](Value& v) {
         // The record already holds receipt 7, so another 7 does not advance it. The next row
         // keeps 8 and passes.
         v["receipt"]["receipt"]["receipt_sequence"] = 7;
         rehash(v);
       },
       "Audit receipt order invalid.", true},
      {"next sequence", [](Value&) {}, "ok", true},
  };
  for (const auto& c : cases) {
    // One branch is a named object and the other a temporary, so the result is a temporary copy,
    // which the reference keeps alive for the loop body.
    const auto& record = c.at_second ? one : fresh();
    const auto& observation = list[c.at_second ? 1 : 0];
    // Receipt 8 directly follows the stored 7. Sequence 1 comes with a null previous_hash, which
    // the order rows build on.
    auto answer = answer_for(record, observation, c.at_second ? 8 : 1);
    c.change(answer);
    EXPECT_EQ(sentence_of(a::acknowledge(record, observation, answer, kKey, kSignature)), c.sentence)
        << c.name;
  }
  // Quarantine without a receipt: only the flag changes, and nothing is accepted afterwards.
  auto q = answer_for(one, list[1], 8);
  q["status"] = "quarantined";
  // A quarantined answer that still carries a receipt is refused in the table above, so the member
  // has to go.
  q.erase("receipt");
  auto quarantined = a::acknowledge(one, list[1], q, kKey, kSignature);
  ASSERT_TRUE(quarantined);
  // delivered_sequence stays at 1, so the second observation does not count as delivered.
  auto expected = one;
  expected.quarantined = true;
  EXPECT_EQ(*quarantined, expected);
  // The same answer passes for `one` in the table's last row. Here the flag on the record is what
  // refuses it.
  EXPECT_EQ(sentence_of(a::acknowledge(*quarantined, list[1], answer_for(one, list[1], 8), kKey,
                                       kSignature)),
            "Audit stream requires reconciliation.");
}

TEST(AuditDeliveryFile, LoadPersistAndShapes) {
  TempDir tmp;
  const auto folder = tmp / "j";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const auto list = observations();

  auto start = a::delivery(folder, list);
  ASSERT_TRUE(start) << start.error();
  // A missing file means nothing has been delivered yet, and the binding comes from the
  // observations. The next check shows that loading does not create the file.
  EXPECT_EQ(*start, fresh());
  EXPECT_FALSE(test_support::exists_no_follow(folder + "/audit-delivery.json"));
  EXPECT_EQ(sentence_of(a::delivery(folder, {})), "Audit journal missing.");

  auto one = *a::acknowledge(fresh(), list[0], answer_for(fresh(), list[0], 4), kKey, kSignature);
  auto two = *a::acknowledge(one, list[1], answer_for(one, list[1], 9), kKey, kSignature);
  ASSERT_TRUE(a::persist(folder, two, list));
  EXPECT_EQ(test_support::mode_of(folder + "/audit-delivery.json"), 0600u);
  EXPECT_EQ(*a::delivery(folder, list), two);
  const auto text = test_support::read_file(folder + "/audit-delivery.json");
  EXPECT_NE(text.find("\"quarantined\":false"), std::string::npos);

  struct Case {
    const char* name;
    std::string content;
    const char* sentence;
  };
  auto reordered = core::json::parse(text).value();
  // The same members and values, with `quarantined` moved to the front. The record can still be
  // read, but the loader demands the exact bytes that persist would write.
  Value moved = Value::object();
  moved["quarantined"] = reordered["quarantined"];
  for (const auto& [k, v] : reordered.items())
    if (k != "quarantined") moved[k] = v;
  // Two observations are delivered but the hash is that of the first. The row writes this in
  // canonical form, so it passes the serialization check and fails on continuity.
  auto wrong_hash = two.to_json();
  wrong_hash["source_hash"] = list[0]["hash"];
  // Holds the values without their names. It gets the serialization sentence and not the one that
  // [] gets, so this form can be read and the byte comparison is what refuses it.
  auto array_form = Value::array();
  // Kept in a named variable because items() refers to the object it is called on, and a temporary
  // could be gone before the loop body runs.
  const auto two_json = two.to_json();
  for (const auto& [k, v] : two_json.items()) array_form.push_back(v);
  const Case cases[] = {
      {"trailing line feed", text + "\n", "Audit acknowledgement serialization invalid."},
      {"other member order", core::json::write(moved), "Audit acknowledgement serialization invalid."},
      {"array form", core::json::write(array_form), "Audit acknowledgement serialization invalid."},
      {"8,193 bytes", std::string(8'193, ' '), "Audit acknowledgement capacity exceeded."},
      {"not a record", "[]", "Audit acknowledgement invalid."},
      {"source hash of another event",
       *terminal_identity::canonical_limited(wrong_hash, 65'536),
       "Audit acknowledgement continuity invalid. Reconciliation is required."},
  };
  for (const auto& c : cases) {
    // Overwrites the good file directly, so bad content is left after the loop. The good text is
    // written back before the pending-file checks.
    test_support::write_file(folder + "/audit-delivery.json", c.content);
    EXPECT_EQ(sentence_of(a::delivery(folder, list)), c.sentence) << c.name;
  }
  // A record past the journal's end.
  auto too_far = two;
  // The journal has six observations, so 7 points past its end.
  too_far.delivered_sequence = 7;
  EXPECT_EQ(sentence_of(too_far.validate(list)),
            "Audit acknowledgement continuity invalid. Reconciliation is required.");

  // A leftover pending file blocks loading and persisting, and both files stay as they are.
  test_support::write_file(folder + "/audit-delivery.json", text);
  test_support::write_file(folder + "/audit-pending.json", "torn");
  EXPECT_EQ(sentence_of(a::delivery(folder, list)),
            "Interrupted audit acknowledgement. Reconciliation is required.");
  // persist does not replace a pending file that is already there, so a later commit cannot cover
  // up an interrupted one.
  EXPECT_EQ(sentence_of(a::persist(folder, one, list)), "Command journal file unavailable.");
  EXPECT_EQ(test_support::read_file(folder + "/audit-pending.json"), "torn");
  EXPECT_EQ(test_support::read_file(folder + "/audit-delivery.json"), text);

  // A quarantined record is written with nothing else changed.
  std::filesystem::remove(folder + "/audit-pending.json");
  auto q = two;
  q.quarantined = true;
  ASSERT_TRUE(a::persist(folder, q, list));
  EXPECT_EQ(*a::delivery(folder, list), q);
}

TEST(AuditDeliveryFile, CrashAtEveryStepOfAPersist) {
  const auto list = observations();
  auto one = *a::acknowledge(fresh(), list[0], answer_for(fresh(), list[0], 4), kKey, kSignature);
  auto two = *a::acknowledge(one, list[1], answer_for(one, list[1], 9), kKey, kSignature);
  // Mode 0 crashes after n steps and mode 1 tears the write at n. n grows until a run finishes
  // without meeting the fault, so the number of steps in persist is not fixed here.
  for (int mode = 0; mode < 2; ++mode) {
    for (int n = 0;; ++n) {
      // Each attempt needs its own folder, since a pending file left by the previous one would
      // block persist.
      TempDir tmp;
      const auto folder = tmp / "j";
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      // The old record is stored without faults, so the interrupted commit below has a complete
      // earlier version to leave in place.
      ASSERT_TRUE(a::persist(folder, one, list));
      core::FaultyFileLayer layer;
      if (mode == 0) layer.crash_after(n);
      else layer.tear_write_at(n, 10);
      auto r = a::persist(folder, two, list, layer);
      // Loads without the faulty layer, so it sees just what the interrupted commit left in the
      // folder.
      auto loaded = a::delivery(folder, list);
      const std::string label = "mode " + std::to_string(mode) + " n " + std::to_string(n);
      if (loaded) {
        EXPECT_TRUE(*loaded == one || *loaded == two) << label;
      } else {
        EXPECT_EQ(loaded.error(), "Interrupted audit acknowledgement. Reconciliation is required.")
            << label;
      }
      // The fault was not met, so n has passed the last step. Both the commit and the load must
      // now succeed, and this mode is done.
      if (!layer.crashed()) {
        EXPECT_TRUE(r) << label;
        EXPECT_EQ(*loaded, two);
        break;
      }
      // The for statement has no bound of its own, so this ends the test if the fault keeps
      // firing.
      ASSERT_LT(n, 50);
    }
  }
}

TEST(AuditObservations, ValidateTakenBackOutOfTheTrail) {
  const auto list = observations();
  EXPECT_TRUE(j::validate_audit_observations(list));
  EXPECT_TRUE(j::validate_audit_observations(std::span(list).first(3)));  // still running
  EXPECT_EQ(sentence_of(j::validate_audit_observations({})), "Audit journal is empty.");
  std::vector<Value> not_object{Value(1)};
  EXPECT_EQ(sentence_of(j::validate_audit_observations(not_object)), "Audit binding invalid.");
  auto sixth = list;
  sixth[2]["extra"] = 1;
  EXPECT_EQ(sentence_of(j::validate_audit_observations(sixth)), "Audit observation metadata invalid.");
  auto other = list;
  // All observations must share one binding, so a nonce that differs in the second alone breaks
  // the set.
  other[1]["binding"]["nonce"] = "22222222-2222-4333-8444-555555555555";
  EXPECT_EQ(sentence_of(j::validate_audit_observations(other)), "Audit observation metadata invalid.");
  auto bad_event = list;
  bad_event[3]["data"]["phase"] = "paused";
  EXPECT_EQ(sentence_of(j::validate_audit_observations(bad_event)), "Audit event invalid.");
  auto broken = list;
  // Both observations are still well formed by themselves. Only their order is wrong, which the
  // continuity check has to catch.
  std::swap(broken[2], broken[3]);
  EXPECT_EQ(sentence_of(j::validate_audit_observations(broken)), "Command journal continuity invalid.");
}

}  // namespace
