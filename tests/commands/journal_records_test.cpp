/*
 * Checks the journal's rules and its JSON forms in memory, without touching the disk. Most tests
 * start from a valid object of the fixture, change one thing and compare the resulting sentence,
 * so a failure points at one rule. The binding and context are checked on their own first, then
 * whole states, where events are normally re-chained after an edit so that the edited rule is
 * reached and not a broken hash link. The tampering test does the reverse and edits finished
 * chains. The sentences are compared exactly, so rewording one, or changing which check runs
 * first, breaks cases here.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "commands/terminal_command_journal.h"
#include "core/json.h"
#include "core/record.h"
#include "identity/terminal_identity.h"
#include "journal_fixture.h"

namespace {

namespace j = terminal_command_journal;
using journal_fixture::hex64;
using journal_fixture::six_events;

// Maps success to "ok" so that accepted and refused cases can share one equality check and a
// failure prints the actual sentence.
std::string sentence_of(const core::Status& s) { return s ? std::string("ok") : s.error(); }

// Every broken binding rule gives the same sentence, so the result cannot tell which rule refused.
// That is why each case changes a single field of a valid binding and why the case name is printed
// on failure.
TEST(JournalBinding, ValidationRules) {
  struct Case {
    const char* name;
    std::function<void(j::Binding&)> change;
    bool valid;
  };
  // Limits are tested from both sides: a lifetime of 300 passes and 301 fails, an id of 128 bytes
  // passes and 129 fails, a signature of 127 or 129 characters fails where the fixture's 128
  // passes. An expiry equal to the issue time is refused, so a window cannot be empty.
  const Case cases[] = {
      {"as made", [](j::Binding&) {}, true},
      {"lifetime 300", [](j::Binding& b) { b.expires_at = b.issued_at + 300; }, true},
      {"lifetime 301", [](j::Binding& b) { b.expires_at = b.issued_at + 301; }, false},
      {"expires at issue", [](j::Binding& b) { b.expires_at = b.issued_at; }, false},
      {"expires before issue", [](j::Binding& b) { b.expires_at = b.issued_at - 1; }, false},
      {"tenant 128 bytes", [](j::Binding& b) { b.tenant_id = std::string(128, 't'); }, true},
      {"tenant 129 bytes", [](j::Binding& b) { b.tenant_id = std::string(129, 't'); }, false},
      {"empty requester", [](j::Binding& b) { b.requester_id.clear(); }, false},
      {"all identifier marks", [](j::Binding& b) { b.issuer_key_id = "aZ09._:-"; }, true},
      {"slash", [](j::Binding& b) { b.workspace_id = "a/b"; }, false},
      {"space", [](j::Binding& b) { b.workspace_id = "a b"; }, false},
      {"non-ASCII", [](j::Binding& b) { b.requester_id = "\xc3\xa9"; }, false},
      {"upper-case grant id",
       [](j::Binding& b) { b.grant_id = "0B5E2A1C-3D4F-4A6B-8C7D-9E0F1A2B3C4D"; }, false},
      {"braced nonce",
       [](j::Binding& b) { b.nonce = "{11111111-2222-4333-8444-555555555555}"; }, false},
      {"32-digit device", [](j::Binding& b) { b.device_id = "6f1c2d3e4b5a4c6d8e7f0a1b2c3d4e5f"; },
       false},
      {"signature 127", [](j::Binding& b) { b.grant_signature = std::string(127, 'd'); }, false},
      {"signature 129", [](j::Binding& b) { b.grant_signature = std::string(129, 'd'); }, false},
      {"signature upper", [](j::Binding& b) { b.grant_signature[5] = 'D'; }, false},
      {"digest upper", [](j::Binding& b) { b.review_digest[0] = 'B'; }, false},
      {"digest 63", [](j::Binding& b) { b.command_digest.pop_back(); }, false},
      {"expiry past 2^53 alone",
       [](j::Binding& b) {
         // The binding rules limit the lifetime, here 10 s, but not the absolute time. The limit
         // on large numbers is applied elsewhere: by the runbook context and by the canonical
         // writer.
         b.issued_at = j::kSafeTimeLimit;
         b.expires_at = b.issued_at + 10;
       },
       true},
  };
  for (const auto& c : cases) {
    // A fresh binding for each case keeps one edit from leaking into the next.
    auto b = journal_fixture::binding();
    c.change(b);
    EXPECT_EQ(sentence_of(b.validate()), c.valid ? "ok" : "Command journal binding invalid.")
        << c.name;
  }
}

TEST(JournalBinding, RunbookContextRules) {
  const auto grant = journal_fixture::runbook_grant();
  struct Case {
    const char* name;
    // The edit gets the binding as well as the context, because the context is judged against the
    // binding's issue and expiry times.
    std::function<void(j::RunbookContext&, j::Binding&)> change;
    bool valid;
  };
  // The binding may be issued from 0 to 120 s after original_issued_at: a difference of 120
  // passes, 121 fails, and an original time later than the issue time fails. Revisions are refused
  // at 0 and 129 but accepted at 128; the command index starts at 0, so its highest accepted value
  // is 127.
  const Case cases[] = {
      {"as made", [](auto&, auto&) {}, true},
      {"issued at request time", [](auto& c, auto& b) { c.original_issued_at = b.issued_at; },
       true},
      {"issued 120 s later",
       [](auto& c, auto& b) { c.original_issued_at = b.issued_at - 120; }, true},
      {"issued 121 s later",
       [](auto& c, auto& b) { c.original_issued_at = b.issued_at - 121; }, false},
      {"issued 1 s earlier", [](auto& c, auto& b) { c.original_issued_at = b.issued_at + 1; },
       false},
      {"expiry at 2^53",
       [](auto& c, auto& b) {
         // The window is only 10 s and the original time equals the issue time, so the expiry
         // reaching kSafeTimeLimit is the one thing left to refuse. Unlike the plain binding, a
         // runbook context does not accept it.
         b.issued_at = j::kSafeTimeLimit - 10;
         b.expires_at = j::kSafeTimeLimit;
         c.original_issued_at = b.issued_at;
       },
       false},
      {"revision 0", [](auto& c, auto&) { c.source.runbook_revision = 0; }, false},
      {"revision 128", [](auto& c, auto&) { c.source.runbook_revision = 128; }, true},
      {"revision 129", [](auto& c, auto&) { c.source.runbook_revision = 129; }, false},
      {"index 127", [](auto& c, auto&) { c.source.command_index = 127; }, true},
      {"index 128", [](auto& c, auto&) { c.source.command_index = 128; }, false},
      {"public key upper", [](auto& c, auto&) { c.device_public_hex[3] = 'A'; }, false},
      {"public key 63", [](auto& c, auto&) { c.device_public_hex.pop_back(); }, false},
      {"schema 2", [](auto& c, auto&) { c.schema_version = 2; }, false},
      {"kind with space", [](auto& c, auto&) { c.kind += " "; }, false},
      {"plan id slash", [](auto& c, auto&) { c.source.plan_id = "a/b"; }, false},
  };
  for (const auto& c : cases) {
    auto b = j::binding_of(grant, hex64('a'), journal_fixture::envelope());
    // The unedited original time is 5 s before the issue time, well within the 120 s allowed, so
    // cases that do not touch the times fail only for their own edit.
    auto ctx = j::context_of(grant, grant.issued_at - 5, journal_fixture::device_hex());
    c.change(ctx, b);
    EXPECT_EQ(sentence_of(ctx.validate(b.issued_at, b.expires_at)),
              c.valid ? "ok" : "Runbook journal source context invalid.")
        << c.name;
  }
}

TEST(JournalBinding, ReaderFormsAndRefusals) {
  const auto b = journal_fixture::binding();
  const auto object = b.to_json();
  core::json::Value array = core::json::Value::array();
  // The array form carries no names, so position alone decides which field a value belongs to.
  // Taking the values in the order to_json() writes them makes this test also fix that the reader
  // and the writer agree on the order.
  for (const auto& [key, value] : object.items()) array.push_back(value);
  auto from_array = j::Binding::read(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, b);

  auto short_array = array;
  // One value too few and one too many are both refused; missing trailing fields are not filled in
  // and extra ones are not ignored.
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(j::Binding::read(short_array));
  auto long_array = array;
  long_array.push_back(1);
  EXPECT_FALSE(j::Binding::read(long_array));

  const std::string text = core::json::write(object);
  // Cutting off the closing brace lets another member be appended as text. The first text adds an
  // unknown key, the second repeats "nonce"; the duplicate has to be made in text because
  // assigning to a parsed object would just replace the value.
  for (const std::string& bad : {
           text.substr(0, text.size() - 1) + ",\"session_id\":\"x\"}",
           text.substr(0, text.size() - 1) + ",\"nonce\":\"x\"}",
       }) {
    EXPECT_FALSE(core::record::from_text(bad, j::Binding::read)) << bad;
  }
  // Times must be unsigned integers in the JSON itself: a fraction form such as 1.0, a quoted
  // number, a negative number and null are refused rather than converted.
  for (const char* issued : {"1.0", "\"1\"", "-1", "null"}) {
    auto v = object;
    v["issued_at"] = core::json::parse(issued).value();
    EXPECT_FALSE(j::Binding::read(v)) << issued;
  }
  auto missing = object;
  missing.erase("nonce");
  EXPECT_FALSE(j::Binding::read(missing));

  auto other = b;
  // The first character goes from 'd' to 'e', still a valid signature by form, so this shows that
  // comparison includes the signature and does not rely on validity.
  other.grant_signature[0] = 'e';
  EXPECT_NE(other, b);

  // A context whose source is an array reads like one whose source is an object.
  const auto grant = journal_fixture::runbook_grant();
  auto ctx = j::context_of(grant, grant.issued_at, journal_fixture::device_hex());
  auto ctx_json = ctx.to_json();
  core::json::Value source_array = core::json::Value::array();
  for (const auto& [key, value] : ctx_json["source"].items()) source_array.push_back(value);
  ctx_json["source"] = source_array;
  auto read = j::RunbookContext::read(ctx_json);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, ctx);
  // One second of difference is enough to make contexts unequal.
  auto later = ctx;
  later.original_issued_at += 1;
  EXPECT_NE(later, ctx);
}

// The rulebook as one table: each case edits the six events of a succeeded command (or builds
// its own list), re-chains them and expects one sentence.
TEST(JournalState, ValidateTable) {
  using P = j::Phase;
  using O = j::Outcome;
  using Events = std::vector<j::EventData>;
  struct Case {
    const char* name;
    std::function<void(Events&)> change;
    const char* sentence;
    bool runbook = false;
  };
  // Cuts the list to its first n events, so that a case can append an event after an earlier phase
  // without the rest of the command following it.
  const auto first = [](Events& e, std::size_t n) { e.resize(n); };
  // Numbers and links are put right after each edit, so dropping the first event gives a
  // transition error and not a numbering error. Receipt limits are counted from the consumed
  // event's own time: at + 15 passes, at + 16 and at itself fail. The boundary event must come
  // strictly before the deadline, as the case placing it exactly there is refused.
  const Case cases[] = {
      {"six events", [](Events&) {}, "ok"},
      {"no events", [](Events& e) { e.clear(); }, "Command journal invalid."},
      {"seven events",
       [](Events& e) { e.push_back({.phase = P::finished, .at = e.back().at, .outcome = O::unknown}); },
       "Command journal invalid."},
      {"first at issued_at", [](Events& e) { e[0].at = 1'000'000; }, "ok"},
      {"first before issued_at", [](Events& e) { e[0].at = 999'999; },
       "Command journal continuity invalid."},
      {"equal times", [](Events& e) { e[1].at = e[0].at; }, "ok"},
      {"time going back", [](Events& e) { e[4].at = e[3].at - 1; },
       "Command journal continuity invalid."},
      {"first is consume_pending", [](Events& e) { e.erase(e.begin()); },
       "Command journal transition invalid."},
      {"second received",
       [&](Events& e) {
         first(e, 1);
         e.push_back({.phase = P::received, .at = e[0].at});
       },
       "Command journal transition invalid."},
      {"finished after received",
       [&](Events& e) {
         first(e, 1);
         e.push_back({.phase = P::finished, .at = e[0].at, .outcome = O::unknown});
       },
       "Command journal transition invalid."},
      {"consume_pending at expiry", [](Events& e) { e[1].at = 1'000'300; },
       "Expired command consumption request."},
      {"request id upper case",
       [](Events& e) { e[1].request_id = "77777777-8888-4999-8AAA-BBBBBBBBBBBB"; },
       "Command consumption request invalid."},
      {"request digest 63", [](Events& e) { e[1].request_digest = hex64('9').substr(1); },
       "Command consumption request invalid."},
      {"deadline at+15", [](Events& e) { e[2].consumption->dispatch_deadline = e[2].at + 15; },
       "ok"},
      {"deadline at+16", [](Events& e) { e[2].consumption->dispatch_deadline = e[2].at + 16; },
       "Command consumption receipt invalid."},
      {"deadline at", [](Events& e) { e[2].consumption->dispatch_deadline = e[2].at; },
       "Command consumption receipt invalid."},
      {"deadline at expiry",
       [](Events& e) {
         // Moves the consumed event to 1'000'292, so a deadline at the expiry, 1'000'300, is 8 s
         // out and passes the 15 s rule. The later events are pulled back to 1'000'299 to stay
         // before that deadline.
         for (auto& d : e) d.at += 280;  // at 1'000'290 ...
         e[2].consumption->dispatch_deadline = 1'000'300;
         e[3].at = e[4].at = e[5].at = 1'000'299;
       },
       "ok"},
      {"deadline after expiry",
       [](Events& e) {
         // The consumed event is again at 1'000'292 and the deadline 9 s later, inside the 15 s
         // limit, so only the binding's expiry can be the reason for the refusal.
         for (auto& d : e) d.at += 280;
         e[2].consumption->dispatch_deadline = 1'000'301;
       },
       "Command consumption receipt invalid."},
      {"consumption missing", [](Events& e) { e[2].consumption.reset(); },
       "Command consumption receipt missing."},
      {"consumption for another request",
       [](Events& e) { e[2].consumption->request_digest = hex64('7'); },
       "Command consumption receipt invalid."},
      {"boundary at the deadline", [](Events& e) { e[3].at = e[2].consumption->dispatch_deadline; },
       "Command dispatch authority expired."},
      {"process id 0", [](Events& e) { e[4].process_id = 0; }, "Command process identity invalid."},
      {"started before boundary", [](Events& e) { e.erase(e.begin() + 3); },
       "Command journal transition invalid."},
      {"failed after boundary",
       [](Events& e) {
         // With the started event removed, the finished event moves from index 5 to 4. It keeps
         // exit code 0 and its output digest, and both are accepted with the outcome failed even
         // though no start was recorded.
         e.erase(e.begin() + 4);
         e[4].outcome = O::failed;
       },
       "ok"},
      {"succeeded without started", [](Events& e) { e.erase(e.begin() + 4); },
       "Command outcome invalid."},
      {"succeeded with exit 1", [](Events& e) { e[5].exit_code = 1; }, "Command outcome invalid."},
      {"succeeded without exit", [](Events& e) { e[5].exit_code.reset(); },
       "Command outcome invalid."},
      {"outcome missing", [](Events& e) { e[5].outcome.reset(); }, "Command outcome missing."},
      {"output digest upper", [](Events& e) { e[5].output_digest = hex64('A'); },
       "Command outcome invalid."},
      {"unknown after consume_pending",
       [&](Events& e) {
         // Once consumption has been requested the result may be uncertain, so finishing as
         // unknown is allowed from here on, without exit code or digest.
         first(e, 2);
         e.push_back({.phase = P::finished, .at = e[1].at, .outcome = O::unknown});
       },
       "ok"},
      {"unknown after consumed",
       [&](Events& e) {
         first(e, 3);
         e.push_back({.phase = P::finished, .at = e[2].at, .outcome = O::unknown});
       },
       "ok"},
      {"failed after consumed",
       [&](Events& e) {
         // The same shape as the case before, with only the outcome changed: before the dispatch
         // boundary a command can end as unknown but not as failed.
         first(e, 3);
         e.push_back({.phase = P::finished, .at = e[2].at, .outcome = O::failed});
       },
       "Command journal transition invalid."},
      {"unknown with exit code",
       [](Events& e) {
         // Clearing the digest leaves exit code 0 as the only extra value; the next case keeps the
         // digest instead. Together they show that unknown must carry neither.
         e[5].outcome = O::unknown;
         e[5].output_digest.reset();
       },
       "Command outcome invalid."},
      {"unknown with output digest",
       [](Events& e) {
         e[5].outcome = O::unknown;
         e[5].exit_code.reset();
       },
       "Command outcome invalid."},
      {"event after finished",
       [&](Events& e) {
         first(e, 2);
         e.push_back({.phase = P::finished, .at = e[1].at, .outcome = O::unknown});
         e.push_back({.phase = P::finished, .at = e[1].at, .outcome = O::unknown});
       },
       "Command journal transition invalid."},
      {"received with exit code", [](Events& e) { e[0].exit_code = 0; },
       "Unexpected command journal metadata."},
      {"consumed with request id", [](Events& e) { e[2].request_id = journal_fixture::kRequestId; },
       "Unexpected command journal metadata."},
      {"boundary with process id", [](Events& e) { e[3].process_id = 7; },
       "Unexpected command journal metadata."},
      {"2^53 in a plain journal", [](Events& e) { e[5].at = j::kSafeTimeLimit; },
       "Canonical numbers must be safe integers."},
      {"2^53 in a runbook journal", [](Events& e) { e[5].at = j::kSafeTimeLimit; },
       "Command journal continuity invalid.", true},
      {"runbook journal", [](Events&) {}, "ok", true},
  };
  const auto grant = journal_fixture::runbook_grant();
  for (const auto& c : cases) {
    auto events = six_events();
    c.change(events);
    auto binding = journal_fixture::binding();
    std::optional<j::RunbookContext> runbook;
    // The flag changes which check answers first. With the last event at kSafeTimeLimit, a plain
    // journal gets as far as hashing and returns the canonical writer's sentence, while a runbook
    // journal is already refused for continuity.
    if (c.runbook) runbook = j::context_of(grant, grant.issued_at, journal_fixture::device_hex());
    // Chaining has to come after the edit, otherwise nearly every case would stop at a stale hash
    // before its own rule is reached.
    auto state = journal_fixture::chain(binding, events, runbook);
    EXPECT_EQ(sentence_of(state.validate()), c.sentence) << c.name;
  }
}

TEST(JournalState, ChainTamperingAndSchema) {
  auto state = journal_fixture::six_event_state();
  ASSERT_TRUE(state.validate());

  auto changed = state;
  // The third event moves from 1'000'012 to 1'000'013, equal to the next event's time, and the
  // deadline 1'000'022 is still 9 s away. Time order and receipt rules therefore still hold, and
  // only the hash gives the change away.
  changed.events[2].data.at += 1;  // hash left as it was
  EXPECT_EQ(sentence_of(changed.validate()), "Command journal continuity invalid.");
  changed.events[2].hash = *j::hash(changed.events[2].data);  // re-hashed: the next link breaks
  EXPECT_EQ(sentence_of(changed.validate()), "Command journal continuity invalid.");

  auto unlinked = state;
  // The first event must have no previous hash; a well-formed digest there is refused even when
  // the event's own hash is correct.
  unlinked.events[0].data.previous_hash = hex64('1');
  unlinked.events[0].hash = *j::hash(unlinked.events[0].data);
  EXPECT_EQ(sentence_of(unlinked.validate()), "Command journal continuity invalid.");

  auto renumbered = state;
  // The second event gets number 3 in place of 2. Its new hash also no longer matches the third
  // event's link, and both faults give the same sentence.
  renumbered.events[1].data.sequence = 3;
  renumbered.events[1].hash = *j::hash(renumbered.events[1].data);
  EXPECT_EQ(sentence_of(renumbered.validate()), "Command journal continuity invalid.");

  auto schema = state;
  schema.schema_version = 2;
  EXPECT_EQ(sentence_of(schema.validate()), "Command journal invalid.");

  auto bad_binding = state;
  // A state validates the binding it holds and passes on that sentence unchanged.
  bad_binding.binding.nonce = "x";
  EXPECT_EQ(sentence_of(bad_binding.validate()), "Command journal binding invalid.");
}

TEST(JournalState, JsonFormsNullsAndEnums) {
  const auto state = journal_fixture::six_event_state();
  const auto value = state.to_json();
  // An absent runbook is left out of the JSON, whereas absent members of event data are written as
  // null, as the next checks show. The hash depends on that difference.
  EXPECT_FALSE(value.contains("runbook"));
  const auto& first = value["events"][0]["data"];
  // The count includes the members that do not apply to a received event; a new field in the event
  // data changes this number and the hashes too.
  EXPECT_EQ(first.size(), 11u);
  EXPECT_TRUE(first["previous_hash"].is_null());
  EXPECT_TRUE(first["exit_code"].is_null());

  // The first event's hash covers "previous_hash":null.
  EXPECT_EQ(state.events[0].hash,
            terminal_identity::hash(*terminal_identity::canonical_limited(first, 65'536)));

  auto read = j::State::read(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, state);

  // Missing and null "runbook" both read as absent; missing optional data members too.
  auto with_null = value;
  with_null["runbook"] = nullptr;
  EXPECT_EQ(j::State::read(with_null)->runbook, std::nullopt);
  auto sparse = value;
  // Only reading is checked here. The reader treats the missing member as it treats null.
  sparse["events"][0]["data"].erase("exit_code");
  EXPECT_TRUE(j::State::read(sparse));

  // Phase and outcome: plain names or {"name": null}; nothing else.
  EXPECT_EQ(j::read_phase(core::json::parse("\"started\"").value()), j::Phase::started);
  EXPECT_EQ(j::read_phase(core::json::parse("{\"started\":null}").value()), j::Phase::started);
  // In the object form the value must be null; a payload such as 1 is refused. Names are compared
  // with case, so "Started" is not a phase.
  EXPECT_FALSE(j::read_phase(core::json::parse("{\"started\":1}").value()));
  EXPECT_FALSE(j::read_phase(core::json::parse("\"Started\"").value()));
  EXPECT_FALSE(j::read_outcome(core::json::parse("3").value()));
  EXPECT_EQ(j::read_outcome(core::json::parse("\"timed_out\"").value()), j::Outcome::timed_out);
  std::string field;
  // Produces only the member itself, without braces or a comma.
  j::write_outcome_field(field, j::Outcome::timed_out);
  EXPECT_EQ(field, "\"outcome\":\"timed_out\"");

  // Duplicate keys in text are refused.
  EXPECT_FALSE(j::State::read_text("{\"schema_version\":1,\"schema_version\":1}"));
}

}  // namespace
