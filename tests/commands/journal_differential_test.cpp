// The application's journal reader against the service-side checker (tests/service/
// journal_check.js, its own canonical writer and rulebook): on valid and tampered journal
// folders both must accept or both refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "commands/terminal_command_journal.h"
#include "core/json.h"
#include "identity/terminal_identity.h"
#include "journal_fixture.h"
#include "support/node.h"
#include "support/temp_dir.h"

namespace {

namespace j = terminal_command_journal;
using core::json::Value;
using journal_fixture::hex64;

// The result is dereferenced without a check, so pass only values that have a canonical form. The
// limit leaves room for the oversized samples built below.
std::string canonical(const Value& v) { return *terminal_identity::canonical_limited(v, 1 << 20); }

// Holds no expected verdict, because the test compares two readers with each other. The name
// appears only in failure messages, and the bytes go to disk exactly as they stand here.
struct Sample {
  std::string name;
  std::string bytes;
};

// A value of the same kind that differs from `v`.
Value altered(const Value& v) {
  // Null has no second value of its kind, so an unset field becomes a set one.
  if (v.is_null()) return "x";
  if (v.is_string()) {
    auto s = v.get<std::string>();
    // Changing only the last character keeps the length, and a hex digest stays hex: "...a" ends
    // in b, and any other ending becomes a. The string must not be empty.
    s.back() = s.back() == 'a' ? 'b' : 'a';
    return s;
  }
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() + 1;
  if (v.is_number_integer()) return v.get<std::int64_t>() + 1;
  if (v.is_object()) {
    Value o = v;
    // Only the first member changes, recursively, so a nested object differs in one place. The
    // object needs at least one member.
    o.begin().value() = altered(o.begin().value());
    return o;
  }
  // Whatever is left, such as a boolean or an array, turns into null.
  return nullptr;
}

std::vector<Sample> samples() {
  std::vector<Sample> out;
  const auto six = journal_fixture::six_event_state();
  const Value base = six.to_json();
  out.push_back({"six events", canonical(base)});

  // States the rulebook accepts and refuses, hashes and links intact.
  using P = j::Phase;
  using O = j::Outcome;
  // The edits run on bare event data, before hashes exist, and rely on positions in the six-event
  // fixture: 2 carries the consumption, 4 the process id, 5 the outcome and exit code.
  const std::vector<std::pair<std::string, std::function<void(std::vector<j::EventData>&)>>> edits = {
      {"received only", [](auto& e) { e.resize(1); }},
      {"unknown after consume_pending",
       [](auto& e) {
         // Reusing the time of event 1 keeps the shortened journal from going back in time.
         e.resize(2);
         e.push_back({.phase = P::finished, .at = e[1].at, .outcome = O::unknown});
       }},
      {"failed after boundary",
       [](auto& e) {
         e.erase(e.begin() + 4);
         // After the erase, index 4 is the finishing event that stood at 5.
         e[4].outcome = O::failed;
       }},
      {"deadline at+15", [](auto& e) { e[2].consumption->dispatch_deadline = e[2].at + 15; }},
      {"deadline at+16", [](auto& e) { e[2].consumption->dispatch_deadline = e[2].at + 16; }},
      {"boundary at deadline", [](auto& e) { e[3].at = e[2].consumption->dispatch_deadline; }},
      {"process id 0", [](auto& e) { e[4].process_id = 0; }},
      {"succeeded exit 1", [](auto& e) { e[5].exit_code = 1; }},
      {"succeeded without started", [](auto& e) { e.erase(e.begin() + 4); }},
      {"first before issue", [](auto& e) { e[0].at = 999'999; }},
      {"received with exit code", [](auto& e) { e[0].exit_code = 0; }},
      {"unknown with output digest",
       [](auto& e) {
         e[5].outcome = O::unknown;
         // With the exit code cleared, the output digest is what remains at odds with the unknown
         // outcome.
         e[5].exit_code.reset();
       }},
      {"consume_pending at expiry", [](auto& e) { e[1].at = 1'000'300; }},
  };
  for (const auto& [name, edit] : edits) {
    // Each edit gets a fresh copy, so changes never add up across samples.
    auto events = journal_fixture::six_events();
    edit(events);
    out.push_back({name, canonical(journal_fixture::chain(journal_fixture::binding(), events).to_json())});
  }

  // One field changed in each event's data, the hash left alone.
  for (std::size_t i = 0; i < 6; ++i) {
    for (const auto& [key, value] : base["events"][i]["data"].items()) {
      Value v = base;
      v["events"][i]["data"][key] = altered(value);
      out.push_back({"event " + std::to_string(i) + " " + key, canonical(v)});
    }
  }
  // One field of the binding changed.
  for (const auto& [key, value] : base["binding"].items()) {
    Value v = base;
    v["binding"][key] = altered(value);
    out.push_back({"binding " + key, canonical(v)});
  }
  // A re-hashed event: its own hash fits, the next link does not (or, for the last, it all fits).
  for (std::size_t i : {1u, 5u}) {
    auto s = six;
    s.events[i].data.at += 1;
    // Recomputed from the changed data. The link stored in the following event, if there is one,
    // still holds the old hash.
    s.events[i].hash = *j::hash(s.events[i].data);
    out.push_back({"re-hashed event " + std::to_string(i), canonical(s.to_json())});
  }
  // Extra keys.
  {
    Value v = base;
    v["extra"] = 1;
    out.push_back({"extra state key", canonical(v)});
    // Starting again from the base leaves each sample with a single deviation.
    v = base;
    v["events"][2]["data"]["extra"] = nullptr;
    out.push_back({"extra data key", canonical(v)});
    v = base;
    v["binding"]["session_id"] = "x";
    out.push_back({"extra binding key", canonical(v)});
    v = base;
    v["events"][3]["data"].erase("exit_code");
    out.push_back({"omitted null", canonical(v)});
  }
  // Byte-level shapes.
  out.push_back({"trailing newline", canonical(base) + "\n"});
  out.push_back({"leading space", " " + canonical(base)});
  out.push_back({"insertion order", core::json::write(base)});
  {
    Value v = base;
    v["pad"] = "";
    // Measured with an empty pad, so each added p grows the text by one byte: at a size of 5,000,
    // a pad of 27,768 gives 32,768.
    const auto size = canonical(v).size();
    v["pad"] = std::string(32'768 - size, 'p');
    out.push_back({"32,768 bytes", canonical(v)});
    v["pad"] = std::string(32'769 - size, 'p');
    out.push_back({"32,769 bytes", canonical(v)});
    // Pads with spaces after the JSON, so no extra key is involved and the length is reached with
    // the state itself unchanged.
    out.push_back({"32,769 bytes of a valid state", canonical(base) + std::string(32'769 - canonical(base).size(), ' ')});
  }
  return out;
}

// Writes each sample to a folder named by its index, runs the checker once over the whole list,
// then reads the same folders with the application's reader. The index ties sample, folder and
// verdict together, so the checker must answer in input order.
TEST(JournalDifferential, ReaderAndServiceCheckerAgree) {
  test_support::TempDir tmp;
  const auto list = samples();
  std::string input;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto folder = tmp / std::to_string(i);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    test_support::write_file(folder + "/current.json", list[i].bytes);
    input += folder + "\n";
  }
  auto output = test_support::run_node(test_support::service_script("journal_check.js"), input);
  ASSERT_TRUE(output) << output.error();
  std::vector<Value> verdicts;
  std::size_t start = 0;
  // Takes only lines that end in a newline: "A\nB\n" moves start from 0 to 2 to 4 and yields two
  // verdicts. An unfinished last line is dropped and shows up in the count below.
  for (std::size_t end; (end = output->find('\n', start)) != std::string::npos; start = end + 1)
    verdicts.push_back(core::json::parse(output->substr(start, end - start)).value());
  // Must stop the test on a mismatch, since the loop below indexes verdicts by sample.
  ASSERT_EQ(verdicts.size(), list.size());

  int accepted = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto ours = j::read_state(tmp / std::to_string(i));
    const bool theirs = verdicts[i]["ok"].get<bool>();
    EXPECT_EQ(ours.has_value(), theirs)
        << list[i].name << ": ours " << (ours ? "ok" : ours.error()) << ", checker "
        << core::json::write(verdicts[i]);
    // Counts the checker's verdicts alone; the comparison above already ties the reader's answers
    // to them.
    accepted += theirs ? 1 : 0;
  }
  // Both sides saw valid journals too, not only refusals.
  EXPECT_GE(accepted, 6);
}

}  // namespace
