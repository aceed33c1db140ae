/*
 * Checks the broker that hands out one lease per job key, and the helpers around it for job keys,
 * ids, selections, reports and journal history. A start is admitted while fewer than 16 entries
 * are held, the key is free and the broker is not closing. The lease shares a cancel flag with the
 * broker, and dropping it raises the flag and frees the entry. One test races eight threads
 * against a close to show that these rules hold under contention. The history tests write real
 * journals to a temporary folder, scan them, and pass the scan to history_answer, which orders and
 * cuts the list.
 */
#include "commands/terminal_command_broker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include "core/json.h"
#include "journal_fixture.h"
#include "support/temp_dir.h"
#include "policy/canonical.h"

namespace {

namespace b = terminal_command_broker;
using Value = core::json::Value;

// The suffix keeps keys apart whose digit is the same: key(6) and key(16) both have 63 letters and
// a 6, but end in #6 and #16.
std::string key(int i) { return std::string(63, 'a') + static_cast<char>('0' + i % 10) + "#" + std::to_string(i); }

TEST(CommandBroker, CapacityDuplicatesAndRelease) {
  b::Broker broker;
  std::vector<b::Lease> leases;
  for (int i = 0; i < 16; ++i) {
    auto lease = broker.start(key(i));
    ASSERT_TRUE(lease) << i;
    leases.push_back(std::move(*lease));
  }
  // Entry 17 is refused for lack of room; the same key gets in below once a lease has gone.
  EXPECT_EQ(broker.start(key(16)).error(), b::kBusy);
  EXPECT_EQ(broker.size(), 16u);

  // The flag is fetched before the lease is destroyed and outlives it, which is how a worker still
  // holding it learns that the lease has ended.
  const auto flag = leases.front().cancel();
  leases.erase(leases.begin());
  EXPECT_TRUE(flag->load()) << "a released lease raises its flag";
  auto next = broker.start(key(16));
  ASSERT_TRUE(next);
  EXPECT_EQ(broker.start(key(16)).error(), b::kBusy) << "one key, one entry";

  // Cancelling twice succeeds twice and the key stays refused until the lease goes.
  EXPECT_TRUE(broker.cancel(key(16)));
  EXPECT_TRUE(broker.cancel(key(16)));
  // The broker and the lease see one flag, so a cancel by key reaches whoever holds the lease.
  EXPECT_TRUE(next->cancel()->load());
  EXPECT_EQ(broker.cancel("nothing").error(), b::kNoMatch);
}

TEST(CommandBroker, CloseAllRaisesFlagsAndRefusesLaterStarts) {
  b::Broker broker;
  auto lease = broker.start(key(1));
  ASSERT_TRUE(lease);
  broker.close_all();
  EXPECT_TRUE(lease->cancel()->load());
  EXPECT_EQ(broker.start(key(2)).error(), b::kBusy);
  { auto gone = std::move(*lease); }
  // The lease ended with the block above. The moved-from object it left behind must not count as
  // an entry.
  EXPECT_EQ(broker.size(), 0u);
  EXPECT_EQ(broker.start(key(3)).error(), b::kBusy) << "closing is permanent";
}

TEST(CommandBroker, BrokenLockRefusesButCloseAllStillCloses) {
  b::Broker broker;
  // Held in an optional so that reset() can drop the lease at a chosen moment while the broker is
  // broken.
  std::optional<b::Lease> lease(*broker.start(key(1)));
  broker.poison_for_testing();
  EXPECT_EQ(broker.start(key(2)).error(), b::kUnavailable);
  EXPECT_EQ(broker.cancel(key(1)).error(), b::kUnavailable);
  // Raising the flag must not depend on the lock, or work under this lease would go on after its
  // release. Removing the entry does need the lock, so the size stays at 1.
  const auto flag = lease->cancel();
  lease.reset();
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(broker.size(), 1u) << "the entry stays behind a broken lock";
  broker.close_all();
  EXPECT_TRUE(broker.closing());
}

// Many threads start, cancel and drop leases while another closes the broker: never more than
// 16 entries, no key twice, every flag up after the close, nothing left once all are dropped.
TEST(CommandBroker, ConcurrentStartsAndCloseAll) {
  b::Broker broker;
  constexpr int kThreads = 8;
  // Counts the eight workers and this thread, so no worker starts before all of them are ready.
  std::barrier sync(kThreads + 1);
  std::atomic<int> admitted{0}, refused{0};
  std::vector<std::thread> threads;
  // Each worker appends to its own vector, so no lock is needed. Being declared after the broker,
  // the leases are also destroyed before it.
  std::vector<std::vector<b::Lease>> held(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      sync.arrive_and_wait();
      for (int i = 0; i < 200; ++i) {
        // Each thread uses four keys of its own, for example 2000 to 2003 for thread 2. Kept
        // leases make later starts on the same key fail, and eight threads with four keys want up
        // to 32 entries where 16 fit, so both kinds of refusal can occur.
        auto lease = broker.start(key(t * 1000 + i % 4));
        if (lease) {
          ++admitted;
          (void)broker.cancel(lease->key());
          // Every third attempt keeps its lease if admitted; the others are released at the end of
          // the iteration, which keeps entries coming and going.
          if (i % 3 == 0) held[t].push_back(std::move(*lease));
        } else {
          ++refused;
        }
        EXPECT_LE(broker.size(), b::kCapacity);
      }
    });
  }
  sync.arrive_and_wait();
  // Close while starts are under way: after the first admission, so the race is real.
  while (admitted.load() == 0) std::this_thread::yield();
  broker.close_all();
  // The workers write to `held`, so it may be read only after they have all been joined.
  for (auto& th : threads) th.join();
  for (auto& leases : held) {
    for (auto& lease : leases) EXPECT_TRUE(lease.cancel()->load());
  }
  EXPECT_EQ(broker.start(key(99999)).error(), b::kBusy);
  held.clear();
  EXPECT_EQ(broker.size(), 0u);
  EXPECT_GT(admitted.load(), 0);
}

// The key is the canonical digest of origin, scope, user and operation, taken after trailing
// slashes are cut from the origin. One or three slashes at the end therefore lead to the same
// entry, so a job cannot be started twice by spelling its origin differently.
TEST(CommandBroker, JobKeyTrimsOriginAndNamesTheOperation) {
  const terminal_identity::Scope scope{.tenant_id = "tenant-1", .workspace_id = "ws"};
  const auto plain = *b::job_key("http://localhost:8787", scope, "u-ada", "op");
  EXPECT_EQ(*b::job_key("http://localhost:8787/", scope, "u-ada", "op"), plain);
  EXPECT_EQ(*b::job_key("http://localhost:8787///", scope, "u-ada", "op"), plain);
  EXPECT_NE(*b::job_key("http://localhost:8787", scope, "u-ada", "op2"), plain);
  EXPECT_EQ(plain.size(), 64u);
  // The digest of the four-element array, member order of the scope irrelevant.
  const Value expected = Value::array(
      {"http://localhost:8787", Value{{"workspace_id", "ws"}, {"tenant_id", "tenant-1"}},
       "u-ada", "op"});
  EXPECT_EQ(plain, *orvex_terminal_policy::canonical::digest(expected));
}

TEST(CommandBroker, CurrentWatchesClosingCancelAndGeneration) {
  b::Broker broker;
  std::atomic<std::uint64_t> generation{4};
  auto lease = *broker.start(key(1));
  EXPECT_TRUE(b::current(lease, generation, 4));
  generation = 5;
  EXPECT_EQ(b::current(lease, generation, 4).error(), b::kNotCurrent);
  // Set back to the expected value, so the next refusal comes from the cancel alone.
  generation = 4;
  (void)broker.cancel(lease.key());
  EXPECT_EQ(b::current(lease, generation, 4).error(), b::kNotCurrent);
  // The first lease stays cancelled, so closing is tested on a new broker whose lease has no other
  // reason to be refused.
  b::Broker other;
  auto fresh = *other.start(key(2));
  other.close_all();
  EXPECT_EQ(b::current(fresh, generation, 4).error(), b::kNotCurrent);
}

TEST(CommandBroker, UuidRootsAndSelection) {
  // Version digit 1 and variant digit 0 are accepted here: the check concerns the written form and
  // not the kind of UUID.
  EXPECT_TRUE(b::uuid("0b5e2a1c-3d4f-1a6b-0c7d-9e0f1a2b3c4d"));
  for (const char* bad : {"0B5E2A1C-3D4F-4A6B-8C7D-9E0F1A2B3C4D",
                          "0b5e2a1c3d4f4a6b8c7d9e0f1a2b3c4d",
                          "{0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d}",
                          "urn:uuid:0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d", ""}) {
    EXPECT_FALSE(b::uuid(bad)) << bad;
  }

  // An empty object has the right shape but offers no root, so its error differs from that of
  // malformed input.
  EXPECT_EQ(b::roots("{}").error(), b::kRootsUnavailable);
  EXPECT_EQ(b::roots("[]").error(), b::kRootsUnreadable);
  EXPECT_EQ(b::roots("{\"a\":1}").error(), b::kRootsUnreadable);
  EXPECT_EQ(b::roots("not json").error(), b::kRootsUnreadable);
  EXPECT_EQ(b::roots("{\"k\":\"v\"}")->at("k"), "v");
  // 33 entries are one too many; removing one leaves 32, which is accepted.
  Value many = Value::object();
  for (int i = 0; i < 33; ++i) many["k" + std::to_string(i)] = "v";
  EXPECT_EQ(b::roots(core::json::write(many)).error(), b::kRootsUnavailable);
  many.erase("k0");
  EXPECT_TRUE(b::roots(core::json::write(many)));

  const std::string id = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
  const std::string digest(64, 'a');
  const Value object{{"operation_id", id}, {"device_id", id}, {"proposal_id", id},
                     {"revision", 1}, {"review_digest", digest}};
  // A selection may come as an object or as an array in field order. 128 is the highest revision
  // that check() accepts.
  ASSERT_TRUE(b::Selection::read(object));
  EXPECT_TRUE(b::Selection::read(object)->check());
  EXPECT_TRUE(b::Selection::read(Value::array({id, id, id, 128, digest}))->check());

  // Refusal has two stages. read() turns down a wrong shape or type, while check() turns down
  // values out of range. Revision 0 is thus readable but invalid, and -1 cannot be read at all.
  struct Case {
    const char* name;
    Value value;
    bool readable;
  } cases[] = {
      {"revision 0", Value::array({id, id, id, 0, digest}), true},
      {"revision 129", Value::array({id, id, id, 129, digest}), true},
      {"63-digit digest", Value::array({id, id, id, 1, digest.substr(1)}), true},
      {"uppercase digest", Value::array({id, id, id, 1, std::string(64, 'A')}), true},
      {"uppercase id", Value::array({"0B5E2A1C-3D4F-4A6B-8C7D-9E0F1A2B3C4D", id, id, 1, digest}),
       true},
      {"four elements", Value::array({id, id, id, 1}), false},
      {"six elements", Value::array({id, id, id, 1, digest, 1}), false},
      {"negative revision", Value::array({id, id, id, -1, digest}), false},
      {"fractional revision", Value::array({id, id, id, 1.5, digest}), false},
      {"id as number", Value::array({1, id, id, 1, digest}), false},
      {"string", Value("selection"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = b::Selection::read(c.value);
    ASSERT_EQ(read.has_value(), c.readable);
    if (read) {
      EXPECT_EQ(read->check().error(), b::kInvalidSelection);
    }
  }
  Value extra = object;
  extra["note"] = "x";
  EXPECT_FALSE(b::Selection::read(extra));
}

TEST(CommandReport, KeysInOrderNullsAndCodes) {
  const terminal_identity::Scope scope{.tenant_id = "t", .workspace_id = "w"};
  const std::string id = "0b5e2a1c-3d4f-4a6b-8c7d-9e0f1a2b3c4d";
  const b::Selection selection{id, id, id, 3, std::string(64, 'b')};
  // Without a process result the outcome is "unknown", the code is the last argument, and the
  // result fields are written as null instead of being left out.
  const auto uncertain =
      b::report(scope, selection, "g", std::nullopt, nullptr,
                "consumption_or_final_authority_uncertain")
          .body();
  // Compared as text and not as JSON values, so the order of the members is fixed as well.
  EXPECT_EQ(core::json::write(uncertain),
            R"({"schema_version":1,"tenant_id":"t","workspace_id":"w","operation_id":")" + id +
                R"(","proposal_id":")" + id + R"(","revision":3,"review_digest":")" +
                std::string(64, 'b') +
                R"(","grant_id":"g","consumption_id":null,"outcome":"unknown","code":)"
                R"("consumption_or_final_authority_uncertain","exit_code":null,)"
                R"("output_digest":null,"public_output":null,"retry_authorized":false})");

  // When a result is given, its own code and outcome fill the report and the last argument is not
  // used.
  terminal_command_process::ProcessResult unexpected{
      .code = "unexpected_public_output",
      .outcome = terminal_command_process::Outcome::failed,
      .exit_code = 0,
      .output_digest = std::string(64, 'c')};
  const auto r = b::report(scope, selection, "g", "c-1", &unexpected, "ignored");
  EXPECT_EQ(r.outcome, "failed");
  EXPECT_EQ(r.code, "unexpected_public_output");
  EXPECT_EQ(r.output_digest, std::string(64, 'c'));
  EXPECT_FALSE(r.public_output);
  EXPECT_EQ(r.consumption_id, "c-1");
  EXPECT_FALSE(r.retry_authorized);
}

// ---- History scan ------------------------------------------------------------------------------

std::string grant_uuid(int i) {
  // Room for 36 characters and the terminating NUL: a prefix of 24 and twelve digits, so 7 gives
  // an id ending in 000000000007.
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", i);
  return text;
}

// A journal of `requester` whose last event is at `at`.
void make_journal(const std::string& scope_folder, int i, std::uint64_t at,
                  std::string requester = "u-ada") {
  auto binding = journal_fixture::binding(1'000'000, 300, grant_uuid(i));
  binding.requester_id = std::move(requester);
  // The folder is named after the grant id in the binding. The journal object goes at the end of
  // this function, so the scan reads what is on disk.
  auto journal = terminal_command_journal::Journal::open_context(
      scope_folder + "/" + grant_uuid(i), binding, std::nullopt, at);
  ASSERT_TRUE(journal) << journal.error();
}

TEST(CommandHistory, ScanBoundsFiltersAndOrders) {
  test_support::TempDir tmp;
  const std::string folder = tmp / "scope";
  // No folder yet: an empty history.
  auto empty = b::scan_history(folder, "u-ada", "tenant-1", "workspace.main");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->observations.empty());
  EXPECT_FALSE(empty->more);

  // Mode 0700 is required: the end of this test shows that a folder open to the group is refused.
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // 130 matching journals, two of them at one second; the tie keeps scan order.
  for (int i = 0; i < 130; ++i) make_journal(folder, i, 1'000'000 + (i == 7 ? 8 : i));
  make_journal(folder, 500, 1'000'100, "u-bob");  // another requester: neither listed nor error
  // This journal matches the requester, but the pending.json written into it below makes it the
  // single integrity error.
  make_journal(folder, 501, 1'000'100);
  {
    std::ofstream(folder + "/" + grant_uuid(501) + "/pending.json") << "{}";
  }
  // Folder names that are not lowercase UUIDs are passed over: they add neither an observation nor
  // an error.
  ASSERT_EQ(::mkdir((folder + "/0B5E2A1C-3D4F-4A6B-8C7D-9E0F1A2B3C4D").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((folder + "/not-a-journal").c_str(), 0700), 0);

  auto scan = b::scan_history(folder, "u-ada", "tenant-1", "workspace.main");
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->observations.size(), 130u);
  EXPECT_EQ(scan->integrity_errors, 1);
  EXPECT_FALSE(scan->more);
  // The scan order is saved here because the scan is moved into history_answer below.
  std::vector<std::string> order;
  for (const auto& o : scan->observations) order.push_back(o.binding.grant_id);

  const terminal_identity::Scope scope{.tenant_id = "tenant-1", .workspace_id = "workspace.main"};
  const Value answer = b::history_answer(scope, "u-ada", std::move(*scan));
  // The scan keeps 130 matches and the answer cuts them to 128, newest first, so `more` turns true
  // here although the scan had reached the end. The two dropped are journals 0 and 1, the oldest.
  EXPECT_EQ(answer["observations"].size(), 128u);
  EXPECT_TRUE(answer["more"].get<bool>());
  EXPECT_EQ(answer["integrity_errors"], 1);
  EXPECT_FALSE(answer["server_outcome_attested"].get<bool>());
  EXPECT_FALSE(answer["retry_authorized"].get<bool>());
  EXPECT_EQ(answer["observations"][0]["binding"]["grant_id"], grant_uuid(129));
  // Journals 7 and 8 share a second: whichever the scan met first comes first.
  std::vector<std::string> tied;
  for (const auto& o : answer["observations"]) {
    const auto id = o["binding"]["grant_id"].get<std::string>();
    if (id == grant_uuid(7) || id == grant_uuid(8)) tied.push_back(id);
  }
  // Directory order is not fixed, so the expected winner of the tie is looked up in the saved scan
  // order instead of being written into the test.
  const auto first = std::find_if(order.begin(), order.end(), [&](const std::string& id) {
    return id == grant_uuid(7) || id == grant_uuid(8);
  });
  ASSERT_EQ(tied.size(), 2u);
  EXPECT_EQ(tied[0], *first);

  // 600 entries: the scan stops after 512 with more set, whatever matched.
  const std::string crowded = tmp / "crowded";
  ASSERT_EQ(::mkdir(crowded.c_str(), 0700), 0);
  for (int i = 0; i < 600; ++i) std::ofstream(crowded + "/entry-" + std::to_string(i));
  // The names here are no journal names, yet they count towards the 512 entries. The bound limits
  // the work done and not just the matches found.
  auto stopped = b::scan_history(crowded, "u-ada", "tenant-1", "workspace.main");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->more);

  // A folder open to the group is refused.
  ASSERT_EQ(::chmod(crowded.c_str(), 0750), 0);
  EXPECT_EQ(b::scan_history(crowded, "u-ada", "tenant-1", "workspace.main").error(),
            "Grant cache permissions invalid.");
}

TEST(CommandHistory, JournalScopeFolderTrimsTheOrigin) {
  const terminal_identity::Scope scope{.tenant_id = "t", .workspace_id = "w"};
  const auto a = b::journal_scope_folder("/data", "http://localhost:8787//", "u-ada", scope);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *b::journal_scope_folder("/data", "http://localhost:8787", "u-ada", scope));
  // The origin is followed by the user and then the scope, whereas job_key puts the scope second.
  // The two digests are not interchangeable.
  const Value parts = Value::array(
      {"http://localhost:8787", "u-ada", Value{{"tenant_id", "t"}, {"workspace_id", "w"}}});
  EXPECT_EQ(*a, "/data/command-grants-v1/journals/" +
                    *orvex_terminal_policy::canonical::digest(parts));
}

}  // namespace
