// Compilation over real encrypted recordings, pinned documents and saved contexts: exclusions,
// budgets, versions, re-checks, destination binding, rolling summaries, command ranges and
// citation lookup; and secrets that must not survive any of these paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "terminal/capture/capture_support.h"
#include "assistant/context/context_fixture.h"
#include "core/hex.h"
#include "identity/terminal_identity.h"
#include "provider/provider_service.h"
#include "support/node.h"
#include "support/temp_dir.h"
#include "assistant/context/context_graph.h"
#include "assistant/context/context_commands.h"
#include "assistant/context/context_compile.h"
#include "assistant/context/context_documents.h"
#include "assistant/context/context_sealed.h"
#include "assistant/context/context_store.h"

namespace terminal {
namespace {

using capture_test::Event;
using capture_test::GapReason;
using capture_test::RecordKind;
using context::Failure;
using context::Reason;
using test_support::TempDir;

Binding caller() {
  return Binding{.origin = "https://app.example.com",
                 .tenant_id = "tenant-1",
                 .workspace_id = "workspace-1",
                 .owner_id = "user-1",
                 .device_id = "device-1",
                 .session_id = "9e8d7c6b-5a49-4838-a726-15f4e3d2c1b0",
                 .generation = 1};
}

struct World {
  TempDir dir;
  core::SecretBytes key = capture_test::workspace_key();
  context::FactMap facts;
  context::StoreContext store() {
    return {dir / "recordings", dir / "documents", dir / "contexts", caller(), key, &facts};
  }
  World() {
    std::filesystem::create_directories(dir / "recordings");
    ::chmod((dir / "recordings").c_str(), 0700);
  }
  std::string record(const std::vector<Event>& events,
                     std::string_view id = capture_test::kRecording) {
    return capture_test::write_recording(dir / "recordings", capture_test::binding(id), key,
                                         events);
  }
  core::Result<ContextPreview> compile(std::vector<ContextSource> sources,
                                       std::uint64_t budget = 1'048'576) {
    return context::compile_with_store(store(), ContextRequest{std::move(sources), budget, 1'000'000});
  }
};

ContextSource range(std::uint64_t first, std::uint64_t last, bool snapshot = false,
                    std::string_view id = capture_test::kRecording) {
  return {SourceSelection{std::string(id), first, last, snapshot}};
}

std::string text_of(const ContextItem& item) { return std::string(item.text); }

TEST(ContextCompile, RecordingRangesAndTheirExclusions) {
  World w;
  w.record(capture_test::sample_events());  // gap, "hello ", "world\r\n", snapshot, red, end
  auto p = w.compile({range(2, 3), range(1, 9), range(4, 4), range(6, 6),
                      range(2, 2, true), range(1, 1, false, "11111111-2222-4333-8444-555555555555")});
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(text_of(p->items[0]), "hello world\n");  // the carriage return is removed
  const auto& c = *p->items[0].citation.as<Citation>();
  EXPECT_EQ(c.session_id, capture_test::kSession);
  EXPECT_EQ(c.first_sequence, 1u);
  EXPECT_EQ(c.last_sequence, 2u);
  EXPECT_EQ(c.start_offset, 5u);
  EXPECT_EQ(c.end_offset, 18u);
  EXPECT_TRUE(c.recording_sealed);
  EXPECT_TRUE(c.inferred_boundary);
  EXPECT_EQ(p->items[0].redaction->removed_control_characters, 1u);
  std::vector<std::string> reasons;
  for (const auto& e : p->exclusions) {
    reasons.push_back(e.reason);
    EXPECT_FALSE(e.source_digest.has_value());
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"range_unavailable", "no_output", "no_output",
                                               "snapshot_required", "source_unavailable"}));
  EXPECT_EQ(p->schema_version, 4);
  EXPECT_TRUE(context::validate_preview(*p, caller(), p->context_id).has_value());

  // A snapshot selection on a stored snapshot without its image fails the compile.
  EXPECT_EQ(w.compile({range(4, 4, true)}).error(), "Context snapshot invalid.");
  // Every source excluded: no items, an empty list of two bytes.
  auto none = w.compile({range(7, 7)});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->content_bytes, 2u);
  EXPECT_EQ(none->exclusions.size(), 1u);
  // Live captures need the terminal owner.
  EXPECT_EQ(w.compile({{LiveSelection{"2f1e0d9c-8b7a-4695-a4b3-c2d1e0f9a8b7"}}}).error(),
            "Live sources require the native terminal owner.");
  // Another scope's recording, and a file that is not a recording file.
  World other;
  auto b = capture_test::binding();
  b.workspace_id = "workspace-2";
  capture_test::write_recording(other.dir / "recordings", b, other.key, capture_test::sample_events());
  EXPECT_EQ(other.compile({range(2, 3)}).error(), "Context source scope mismatch.");
  ASSERT_EQ(::mkdir((w.dir / "recordings/22222222-2222-4222-8222-222222222222.orec").c_str(), 0700), 0);
  EXPECT_EQ(w.compile({range(1, 1, false, "22222222-2222-4222-8222-222222222222")}).error(),
            "Context source type invalid.");
}

TEST(ContextCompile, GapsTabsAndBackslashes) {
  World w;
  std::vector<Event> events = {{RecordKind::output, "a\tb\\c\n"},
                               {RecordKind::gap, "", GapReason::paused, 100}};
  for (int i = 0; i < 129; ++i) events.push_back({RecordKind::gap, "", GapReason::paused, 101u + i});
  w.record(events);
  auto p = w.compile({range(1, 2), range(1, 131)});
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->items.size(), 1u);
  EXPECT_EQ(text_of(p->items[0]), "a\tb\\c\n\n[recording gap: event 2]\n");
  EXPECT_EQ(p->items[0].citation.as<Citation>()->gap_events, std::vector<std::uint64_t>{2});
  EXPECT_EQ(p->exclusions.at(0).reason, "source_memory_budget");
}

TEST(ContextCompile, BudgetExclusionInTheLoopAndAfterIt) {
  World w;
  w.record({{RecordKind::output, std::string(300, 'x') + "\n"},
            {RecordKind::output, std::string(300, 'y') + "\n"}});
  auto whole = w.compile({range(1, 1), range(2, 2)});
  ASSERT_TRUE(whole.has_value());
  ASSERT_EQ(whole->items.size(), 2u);
  const std::uint64_t a = encode(whole->items[0])->size();
  const std::uint64_t b = encode(whole->items[1])->size();
  // The second item alone does not fit what is left: left out while reading.
  auto in_loop = w.compile({range(1, 1), range(2, 2)}, a + b - 1);
  ASSERT_TRUE(in_loop.has_value());
  EXPECT_EQ(in_loop->items.size(), 1u);
  ASSERT_EQ(in_loop->exclusions.size(), 1u);
  EXPECT_EQ(in_loop->exclusions[0].reason, "context_budget");
  EXPECT_EQ(in_loop->exclusions[0].source_digest,
            whole->items[1].citation.as<Citation>()->source_digest);
  // Both fit, but not with the brackets and the comma: removed afterwards.
  auto after = w.compile({range(1, 1), range(2, 2)}, a + b + 1);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->items.size(), 1u);
  EXPECT_EQ(after->exclusions.at(0).source, range(2, 2));
  EXPECT_EQ(after->content_bytes, a + 2);
  EXPECT_TRUE(context::validate_preview(*after, caller(), after->context_id).has_value());
}

TEST(ContextCompile, RecheckPrepareReviewAndResolve) {
  World w;
  const auto b = capture_test::binding();
  auto headers = capture_test::headers_for(
      b, {{RecordKind::output, "one\n"}, {RecordKind::output, "two\n"}, {RecordKind::end, ""}});
  auto store = capture_store::CaptureStore::create_with_budget(
      w.dir / ("recordings/" + std::string(capture_test::kRecording) + ".orec"), w.key,
      headers[0], capture_test::bytes("one\n"), 1 << 20);
  ASSERT_TRUE(store.has_value()) << store.error();
  ASSERT_TRUE(store->append(headers[1], capture_test::bytes("two\n")));
  auto p = w.compile({range(1, 2)});
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->items[0].citation.as<Citation>()->recording_sealed);
  // Sealed since the compile: still a match.
  ASSERT_TRUE(store->append(headers[2], {}));
  EXPECT_EQ(context::recheck_with_store(w.store(), *p).value(), std::vector<bool>{true});
  // Bound to a destination: version 6, a new id that names its source.
  auto bound = context::prepare_with_store(w.store(), *p, context_fixture::profile());
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(bound->schema_version, 6);
  EXPECT_NE(bound->context_id, p->context_id);
  EXPECT_EQ(bound->inference->source_context_id, p->context_id);
  EXPECT_EQ(bound->items, p->items);
  // The review runs only after the gate; a double stands in for the request review.
  int reviews = 0;
  auto review = [&](const Binding&, const ContextPreview& seen,
                    const terminal_provider::SelectedProfile&, std::string_view q)
      -> core::Result<std::string> {
    ++reviews;
    return seen.context_id + ":" + std::string(q);
  };
  EXPECT_EQ(context::review_with_store(w.store(), *bound, context_fixture::profile(), "why?", review)
                .value(),
            bound->context_id + ":why?");
  auto resolved = context::resolve_citation(w.store(), *p, 0);
  ASSERT_TRUE(resolved.has_value() && resolved->has_value());
  EXPECT_EQ(**resolved, p->items[0]);
  EXPECT_EQ(context::resolve_citation(w.store(), *p, 1).error(), "Context citation index invalid.");

  // The recording is gone: no match, and every gate refuses.
  std::filesystem::remove(w.dir / ("recordings/" + std::string(capture_test::kRecording) + ".orec"));
  EXPECT_EQ(context::recheck_with_store(w.store(), *p).value(), std::vector<bool>{false});
  EXPECT_EQ(context::review_with_store(w.store(), *bound, context_fixture::profile(), "q", review)
                .error(),
            "An exact context source is unavailable. Build a new preview before reviewing a request.");
  EXPECT_EQ(reviews, 1);
  EXPECT_EQ(context::prepare_with_store(w.store(), *p, context_fixture::profile()).error(),
            "An exact context source is unavailable. Build a new preview before reviewing a "
            "destination.");
  EXPECT_FALSE(context::resolve_citation(w.store(), *p, 0).value().has_value());
  // An old preview cannot be bound.
  const auto old = context_fixture::preview(1, {ContextItem{{context_fixture::recording_citation(1, 1)},
                                                            core::secret_string("x"), std::nullopt}});
  EXPECT_EQ(context::prepare_destination(context_fixture::binding(), old, context_fixture::profile())
                .error(),
            "Build a current redacted context with at least one source before reviewing a "
            "destination.");
}

// A context saved before the rules after the first six existed holds what those six gave: a
// password under a name they do not know, in the clear. It still opens; its re-check no longer
// reproduces the item, so review and destination binding ask for a new preview, and a new
// preview of the same range masks the password and re-checks.
TEST(ContextCompile, ASavedContextFromBeforeTheAddedRulesOpensAndAsksForANewPreview) {
  World w;
  w.record({{RecordKind::output, "export DB_PASS=hunter2\r\n"}});
  auto fresh = w.compile({range(1, 1)});
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  ASSERT_EQ(fresh->items.size(), 1u);
  EXPECT_EQ(text_of(fresh->items[0]), "export DB_PASS=[REDACTED]\n");
  EXPECT_EQ(fresh->items[0].redaction->masked_spans, 1u);

  // The same preview as the first six rules made it: only the carriage return removed.
  ContextPreview old = *fresh;
  const std::string before = "export DB_PASS=hunter2\n";
  old.items[0].text = core::secret_string(before);
  old.items[0].redaction->masked_spans = 0;
  old.items[0].redaction->projection_digest = context::hash(before);
  ASSERT_TRUE(context::seal_identity(old).has_value());
  ASSERT_NE(old.context_id, fresh->context_id);
  const auto current = [] { return true; };
  ASSERT_TRUE(context::save_checked(w.dir / "contexts", caller(), w.key, old, current));

  auto opened = context::load(w.dir / "contexts", caller(), w.key, old.context_id);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(*opened, old);
  EXPECT_TRUE(context::validate_preview(*opened, caller(), old.context_id).has_value());
  EXPECT_EQ(context::recheck_with_store(w.store(), *opened).value(), std::vector<bool>{false});
  int reviews = 0;
  auto review = [&](const Binding&, const ContextPreview&,
                    const terminal_provider::SelectedProfile&,
                    std::string_view) -> core::Result<std::string> {
    ++reviews;
    return std::string("reviewed");
  };
  EXPECT_EQ(context::review_with_store(w.store(), *opened, context_fixture::profile(), "q", review)
                .error(),
            "An exact context source is unavailable. Build a new preview before reviewing a request.");
  EXPECT_EQ(context::prepare_with_store(w.store(), *opened, context_fixture::profile()).error(),
            "An exact context source is unavailable. Build a new preview before reviewing a "
            "destination.");
  EXPECT_EQ(reviews, 0);

  EXPECT_EQ(context::recheck_with_store(w.store(), *fresh).value(), std::vector<bool>{true});
  auto bound = context::prepare_with_store(w.store(), *fresh, context_fixture::profile());
  ASSERT_TRUE(bound.has_value()) << bound.error();
  EXPECT_EQ(context::review_with_store(w.store(), *bound, context_fixture::profile(), "q", review)
                .value(),
            "reviewed");
}

// A password typed in a terminal 20 columns wide, the line editor wrapping it at the margin, in
// a recording whose snapshot after it says 30: drawn at 30, the line hides the option before the
// password, and only the marker the drawing writes (its other readings mask the password) masks
// it. The item's redaction record counts it, and every re-read (re-check, citation, summary)
// counts it alike; a context saved when such a marker was not counted no longer re-checks.
TEST(ContextCompile, AValueOnlyTheDrawingMasksIsCounted) {
  World w;
  const std::string head =
      "{\"basis\":\"consented_output_only\",\"image\":{\"sequence\":1,"
      "\"accepted_bytes\":45,\"cols\":";
  w.record({{RecordKind::output, "$ mysql -u root -pZx \r8Cv6Bn4Mq2Wl db_prod \r\r\n"},
            {RecordKind::snapshot, head + "30,\"rows\":24}}"},
            {RecordKind::output, "ls\r\n"},
            {RecordKind::end, ""}});
  const std::string rec(capture_test::kRecording);
  auto p = w.compile({range(1, 1), {SummarySelection{rec, 1, 1, 256, std::nullopt}}, range(3, 3)});
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->items.size(), 3u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_EQ(text_of(p->items[k]), "[REDACTED] db_prod\n");
    EXPECT_EQ(p->items[k].redaction->masked_spans, 1u);
  }
  EXPECT_EQ(p->items[2].redaction->masked_spans, 0u);
  EXPECT_EQ(context::recheck_with_store(w.store(), *p).value(),
            (std::vector<bool>{true, true, true}));
  for (std::size_t k = 0; k < 2; ++k) {
    auto resolved = context::resolve_citation(w.store(), *p, k);
    ASSERT_TRUE(resolved.has_value() && resolved->has_value());
    EXPECT_EQ((*resolved)->redaction->masked_spans, 1u);
  }

  ContextPreview old = *p;
  old.items[0].redaction->masked_spans = 0;
  ASSERT_TRUE(context::seal_identity(old).has_value());
  EXPECT_EQ(context::recheck_with_store(w.store(), old).value(),
            (std::vector<bool>{false, true, true}));
}

TEST(ContextCompile, SummariesRollingAndResolved) {
  World w;
  std::vector<Event> events;
  for (int i = 0; i < 6; ++i) events.push_back({RecordKind::output, std::string(200, 'a' + i) + "\n"});
  w.record(events);
  const std::string rec(capture_test::kRecording);
  auto first = w.compile({{SummarySelection{rec, 1, 3, 256, std::nullopt}}, range(5, 5)});
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->schema_version, 5);
  const auto* s = first->items[0].citation.as<SummaryCitation>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->source_projection_bytes, 603u);
  EXPECT_LE(first->items[0].text.size(), 256u);
  // The citation reopens the whole redacted range.
  auto whole = context::resolve_citation(w.store(), *first, 0);
  ASSERT_TRUE(whole.has_value() && whole->has_value()) << (whole ? "" : whole.error());
  EXPECT_EQ((*whole)->text.size(), 603u);
  EXPECT_NE((*whole)->citation.as<Citation>(), nullptr);

  ASSERT_TRUE(context::save_checked(w.dir / "contexts", caller(), w.key, *first, [] { return true; }));
  auto rolled = w.compile({{SummarySelection{rec, 1, 5, 256, first->context_id}}});
  ASSERT_TRUE(rolled.has_value()) << rolled.error();
  EXPECT_EQ(rolled->items.size(), 1u);
  EXPECT_EQ(rolled->items[0].citation.as<SummaryCitation>()->previous_context_id, first->context_id);
  EXPECT_EQ(w.compile({{SummarySelection{rec, 2, 5, 256, first->context_id}}}).error(),
            "A rolling summary must extend the previous range from the same first event.");
  EXPECT_EQ(w.compile({{SummarySelection{rec, 1, 3, 256, first->context_id}}}).error(),
            "A rolling summary must extend the previous range from the same first event.");
  auto gone = w.compile({{SummarySelection{rec, 1, 5, 256, std::string(64, 'e')}}});
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->exclusions.at(0).reason, "summary_predecessor_unavailable");
}

TEST(ContextCompile, CommandRangesFromMarkers) {
  World w;
  w.record({{RecordKind::output, "$ \x1b]133;C\x07"},
            {RecordKind::output, "built ok\n"},
            {RecordKind::output, "\x1b]133;D;0\x1b\\$ "}});
  auto listed = context_commands::catalog(w.dir / "recordings", caller(), w.key,
                                          capture_test::kRecording);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ((*listed)["ranges"].size(), 1u);
  const std::string id = (*listed)["ranges"][0]["command_range_id"];
  EXPECT_EQ((*listed)["ranges"][0]["range"]["reported_exit_status"], 0);
  auto p = w.compile({{CommandSelection{std::string(capture_test::kRecording), id}}, range(2, 2)});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->schema_version, 7);
  ASSERT_EQ(p->items.size(), 2u);
  EXPECT_EQ(text_of(p->items[0]), "built ok\n");
  EXPECT_TRUE(p->items[0].citation.as<CommandCitation>()->valid());
  EXPECT_EQ(context::recheck_with_store(w.store(), *p).value(), (std::vector<bool>{true, true}));
  auto missing = w.compile({{CommandSelection{std::string(capture_test::kRecording), std::string(64, 'a')}}});
  EXPECT_EQ(missing.value().exclusions.at(0).reason, "range_unavailable");
  EXPECT_EQ(context_commands::catalog(w.dir / "recordings", caller(), w.key, "nope").error(),
            "Recording identity invalid.");
}

// A recording still being written between the two passes over it: growth after the range keeps
// the range (the second pass sees the end and charges its own bytes), while a replaced file or
// binding, or a removed one, does not pass the second pass.
TEST(ContextCompile, CommandRangeOfARecordingChangedBetweenThePasses) {
  const std::vector<Event> events = {{RecordKind::output, "$ \x1b]133;C\x07"},
                                     {RecordKind::output, "built ok\n"},
                                     {RecordKind::output, "\x1b]133;D;0\x07$ "},
                                     {RecordKind::output, "echo later\r\nlater\r\n"},
                                     {RecordKind::end, ""}};
  const std::string rec(capture_test::kRecording);
  const auto wrap = capture_test::binding();
  const auto headers = capture_test::headers_for(wrap, events);
  // Another file renamed over the recording (written elsewhere: the folder's storage records
  // refuse a second recording of the same id).
  const auto replace = [](World& w, const capture_crypto::WrapBinding& b,
                          const std::vector<Event>& replacement) {
    World elsewhere;
    elsewhere.key = w.key;
    const std::string written = capture_test::write_recording(elsewhere.dir / "recordings", b,
                                                              w.key, replacement);
    std::filesystem::rename(written, w.dir / ("recordings/" + b.recording_id + ".orec"));
  };
  struct Row {
    const char* name;
    // Run between the passes on the open writer of the first three events.
    std::function<void(World&, capture_store::CaptureStore&)> between;
    std::string outcome;  // "item", an exclusion reason or a failure sentence
  };
  const auto append_rest = [&](World&, capture_store::CaptureStore& store) {
    for (std::size_t i = 3; i < events.size(); ++i)
      ASSERT_TRUE(store.append(headers[i], capture_test::bytes(events[i].payload)));
  };
  const Row rows[] = {
      {"grows to its end", append_rest, "item"},
      {"nothing written", [](World&, capture_store::CaptureStore&) {}, "item"},
      {"replaced without the range",
       [&](World& w, capture_store::CaptureStore&) {
         replace(w, wrap, {{RecordKind::output, "$ \x1b]133;C\x07"}, {RecordKind::output, "built\n"},
                           {RecordKind::output, "\x1b]133;D;0\x07$ "}});
       },
       "range_unavailable"},
      {"replaced, a range of the same shape",  // cited as read: the digest is the second pass's
       [&](World& w, capture_store::CaptureStore&) {
         replace(w, wrap, {{RecordKind::output, "$ \x1b]133;C\x07"}, {RecordKind::output, "built no\n"},
                           {RecordKind::output, "\x1b]133;D;0\x07$ "}});
       },
       "built no\\u{000a}"},
      {"replaced by another session's recording",
       [&](World& w, capture_store::CaptureStore&) {
         replace(w, capture_test::binding(rec, capture_test::kOtherSession), events);
       },
       "Command recording binding changed."},
      {"removed",
       [&](World& w, capture_store::CaptureStore&) {
         std::filesystem::remove(w.dir / ("recordings/" + rec + ".orec"));
       },
       "source_unavailable"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    const std::string path = w.dir / ("recordings/" + rec + ".orec");
    auto store = capture_store::CaptureStore::create_with_budget(
        path, w.key, headers[0], capture_test::bytes(events[0].payload), 1 << 30);
    ASSERT_TRUE(store) << store.error();
    for (std::size_t i = 1; i < 3; ++i)
      ASSERT_TRUE(store->append(headers[i], capture_test::bytes(events[i].payload)));
    auto listed = context_commands::catalog(w.dir / "recordings", caller(), w.key, rec);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    EXPECT_EQ((*listed)["recording_sealed"], false);
    const CommandSelection selection{rec, (*listed)["ranges"][0]["command_range_id"]};

    const auto first_size = std::filesystem::file_size(path);
    std::uint64_t second_size = 0;
    std::uint64_t total = 0;
    context::SourceRead read;
    {
      context_commands::ScopedBetweenPasses between([&] {
        row.between(w, *store);
        std::error_code ec;
        second_size = std::filesystem::file_size(path, ec);
      });
      read = context_commands::read_source(w.dir / "recordings", caller(), w.key, selection, total);
    }
    if (auto* f = std::get_if<Failure>(&read)) {
      EXPECT_EQ(f->sentence, row.outcome);
      continue;
    }
    if (auto* r = std::get_if<Reason>(&read)) {
      EXPECT_EQ(r->code, row.outcome);
      continue;
    }
    auto* item = std::get_if<ContextItem>(&read);
    ASSERT_TRUE(item != nullptr);
    if (row.outcome != "item") {
      EXPECT_EQ(text_of(*item), row.outcome);
      EXPECT_EQ(item->citation.as<CommandCitation>()->command_recording.source_digest,
                std::get<ContextItem>(context_commands::read_source(w.dir / "recordings", caller(),
                                                                    w.key, selection, total))
                    .citation.as<CommandCitation>()->command_recording.source_digest);
      continue;
    }
    EXPECT_EQ(text_of(*item), "built ok\\u{000a}");  // the source projection, before compiling
    EXPECT_EQ(total, first_size + second_size);  // both passes, each over what it read
    const auto& c = *item->citation.as<CommandCitation>();
    EXPECT_TRUE(c.valid());
    EXPECT_EQ(c.command_recording.recording_sealed, second_size > first_size);
    // The citation is the one a later compile of the whole recording gives.
    if (second_size == first_size) append_rest(w, *store);
    auto later = w.compile({{selection}});
    ASSERT_TRUE(later.has_value()) << later.error();
    ASSERT_EQ(later->items.size(), 1u);
    const auto& again = *later->items[0].citation.as<CommandCitation>();
    EXPECT_EQ(again.command_recording.source_digest, c.command_recording.source_digest);
    EXPECT_EQ(again.command_range_id, c.command_range_id);
    EXPECT_TRUE(again.command_recording.recording_sealed);
  }
}

TEST(ContextDocuments, PinReadRangesAndCatalog) {
  World w;
  const std::string file = w.dir / "notes\nv1\\x.txt";
  test_support::write_file(file, "one\ntwo\r\nthree");
  auto doc = context_documents::read_selected_file(file, caller(), DocumentKind::file);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(doc->name, "notes\\u{000a}v1\\\\x.txt");
  EXPECT_EQ(doc->entry().lines, 3u);
  auto runbook = context_documents::read_selected_file(file, caller(), DocumentKind::runbook);
  EXPECT_NE(runbook->document_id, doc->document_id);
  EXPECT_EQ(context_documents::read_selected_file(file, caller(), DocumentKind::file)->document_id,
            doc->document_id);
  const std::string folder = w.dir / "documents";
  auto current = [] { return true; };
  ASSERT_TRUE(context_documents::save_checked(folder, caller(), w.key, *doc, current));
  ASSERT_TRUE(context_documents::save_checked(folder, caller(), w.key, *runbook, current));
  ASSERT_TRUE(context_documents::save_checked(folder, caller(), w.key, *doc, current));
  auto rows = context_documents::catalog(folder, caller(), w.key).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_LT(rows[0].document_id, rows[1].document_id);

  auto read = [&](std::uint64_t first, std::uint64_t last) {
    return context_documents::read_source(folder, caller(), w.key,
                                          DocumentSelection{doc->document_id, first, last});
  };
  auto lines = read(2, 3);
  ASSERT_TRUE(std::holds_alternative<ContextItem>(lines));
  const auto& item = std::get<ContextItem>(lines);
  EXPECT_EQ(text_of(item), "two\\u{000d}\nthree");
  const auto& c = *item.citation.as<DocumentCitation>();
  EXPECT_EQ(c.start_offset, 4u);
  EXPECT_EQ(c.end_offset, 14u);
  EXPECT_EQ(c.range_digest, context::hash("two\r\nthree"));
  EXPECT_EQ(std::get<Reason>(read(4, 4)).code, "range_unavailable");
  EXPECT_EQ(std::get<Failure>(read(0, 1)).sentence, "Document selection invalid.");
  EXPECT_EQ(std::get<Reason>(context_documents::read_source(
                                 folder, caller(), w.key,
                                 DocumentSelection{std::string(64, 'a'), 1, 1}))
                .code,
            "source_unavailable");

  // Compiled with the other kinds: the name is redacted with the text.
  auto p = w.compile({{DocumentSelection{doc->document_id, 1, 3}}});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->schema_version, 4);
  EXPECT_EQ(std::string(p->items[0].citation.as<DocumentCitation>()->name), "notes\nv1\\x.txt");

  // Import refusals.
  struct Case {
    std::string name;
    std::string content;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty.txt", "", "Choose a nonempty UTF-8 text file of at most 1 MiB."},
      {"big.txt", std::string(1'048'577, 'a'), "Choose a nonempty UTF-8 text file of at most 1 MiB."},
      {"exact.txt", std::string(1'048'576, 'a'), "ok"},
      {"nul.txt", std::string("a\0b", 3), "Binary documents are unavailable."},
      {"latin1.txt", "caf\xe9", "Document must be valid UTF-8 text."},
      {std::string(241, 'n'), "x", "Document name too long."},
  };
  for (const auto& k : cases) {
    test_support::write_file(w.dir / k.name, k.content);
    auto r = context_documents::read_selected_file(w.dir / k.name, caller(), DocumentKind::file);
    EXPECT_EQ(r ? "ok" : r.error(), k.expected) << k.name.substr(0, 20);
  }
  ASSERT_EQ(::symlink(file.c_str(), (w.dir / "link.txt").c_str()), 0);
  EXPECT_EQ(context_documents::read_selected_file(w.dir / "link.txt", caller(), DocumentKind::file)
                .error(),
            "Selected document type invalid.");
  ASSERT_EQ(::mkfifo((w.dir / "fifo.txt").c_str(), 0600), 0);
  EXPECT_EQ(context_documents::read_selected_file(w.dir / "fifo.txt", caller(), DocumentKind::file)
                .error(),
            "Selected document type invalid.");
}

TEST(ContextDocuments, StoreFaultsAndCatalogRefusals) {
  World w;
  const std::string folder = w.dir / "documents";
  EXPECT_TRUE(context_documents::catalog(folder, caller(), w.key).value().empty());
  const std::string file = w.dir / "a.txt";
  test_support::write_file(file, "alpha\n");
  auto doc = context_documents::read_selected_file(file, caller(), DocumentKind::file).value();
  // A crash at every step of a save leaves the document savable and the catalog readable.
  for (int step = 0; step < 9; ++step) {
    core::FaultyFileLayer layer;
    layer.crash_after(step);
    (void)context_documents::save_checked(folder, caller(), w.key, doc, [] { return true; }, layer);
    auto rows = context_documents::catalog(folder, caller(), w.key);
    ASSERT_TRUE(rows.has_value()) << "step " << step << ": " << rows.error();
    ASSERT_TRUE(context_documents::save_checked(folder, caller(), w.key, doc, [] { return true; }))
        << "step " << step;
    EXPECT_EQ(context_documents::catalog(folder, caller(), w.key).value().size(), 1u);
  }
  const std::string path = folder + "/" + doc.document_id + ".odoc";
  const std::string good = test_support::read_file(path);
  auto load = [&] {
    auto r = context_documents::load(folder, caller(), w.key, doc.document_id);
    return r ? (r->has_value() ? "ok" : "absent") : r.error();
  };
  ::chmod(path.c_str(), 0600);
  test_support::write_file(path, good.substr(0, 35));
  EXPECT_EQ(load(), "Pinned document file invalid.");
  test_support::write_file(path, std::string("OXDOC001") + std::string(28, '\0'));
  EXPECT_EQ(load(), "Pinned document locked or integrity check failed.");
  test_support::write_file(path, "OXCTX001" + good.substr(8));
  EXPECT_EQ(load(), "Pinned document format invalid.");
  test_support::write_file(path, good);
  Binding other = caller();
  other.device_id = "device-2";
  EXPECT_EQ(context_documents::load(folder, other, w.key, doc.document_id).error(),
            "Pinned document locked or integrity check failed.");
  std::string upper = doc.document_id;
  upper[0] = 'F';
  EXPECT_EQ(context_documents::load(folder, caller(), w.key, upper).error(),
            "Pinned document identity invalid.");
  EXPECT_EQ(context_documents::load(folder, caller(), w.key, std::string(64, '7')).value(),
            std::nullopt);
  ASSERT_EQ(::mkdir((folder + "/" + std::string(64, 'b') + ".odoc").c_str(), 0700), 0);
  EXPECT_EQ(context_documents::catalog(folder, caller(), w.key).error(),
            "Document store file invalid.");
  EXPECT_EQ(context_documents::kKeyLabel.size(), 28u);
}

// Secrets printed, recorded, pinned (in the text and the file name) and compiled as a range, a
// summary, document lines and a command range: none survives, as bytes, in any item, citation,
// preview or decrypted sealed file.
TEST(ContextSecrets, NoSecretLeavesThroughAnyReader) {
  const std::vector<std::string> secrets = {
      "AKIAIOSFODNN7EXAMPLE",
      "ghp_abcdefghijklmnopqrstuvwxyz0123456789",
      "xoxb-1234567890-abcdefghij",
      "sk-proj-abcdefghijklmnopqrstuvwxyz",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
      "hunter2-db-pass",
      "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7",
      "s3cr3tUrlPass",
  };
  std::string screen;
  screen += "export AWS_ACCESS_KEY_ID=\x1b[1m" + secrets[0] + "\x1b[0m\n";
  screen += "token: " + secrets[1].substr(0, 10) + "\xe2\x80\x8b" + secrets[1].substr(10) + "\n";
  screen += "SLACK=" + secrets[2] + " OPENAI " + secrets[3] + "\n";
  screen += "Authorization: bearer " + secrets[4] + "\n";
  screen += "DB_PASSWORD=\"" + secrets[5] + "\"\n";
  screen += "-----BEGIN RSA PRIVATE KEY-----\n" + secrets[6] + "\n-----END RSA PRIVATE KEY-----\n";
  screen += "git clone https://user:" + secrets[7] + "@example.com/r.git\n";

  World w;
  w.record({{RecordKind::output, "\x1b]133;C\x07"},
            {RecordKind::output, screen},
            {RecordKind::output, "\x1b]133;D;0\x07"}});
  const std::string file = w.dir / ("pinned password=" + secrets[5] + ".txt");
  test_support::write_file(file, screen);
  auto doc = context_documents::read_selected_file(file, caller(), DocumentKind::file).value();
  ASSERT_TRUE(context_documents::save_checked(w.dir / "documents", caller(), w.key, doc,
                                              [] { return true; }));
  auto listed = context_commands::catalog(w.dir / "recordings", caller(), w.key,
                                          capture_test::kRecording).value();
  const std::string rec(capture_test::kRecording);
  auto p = w.compile({range(2, 2),
                      {SummarySelection{rec, 1, 3, 512, std::nullopt}},
                      {DocumentSelection{doc.document_id, 1, 9}},
                      {CommandSelection{rec, listed["ranges"][0]["command_range_id"]}}});
  ASSERT_TRUE(p.has_value()) << p.error();
  ASSERT_EQ(p->items.size(), 4u) << core::json::write(to_json(p->exclusions));
  ASSERT_TRUE(context::save_checked(w.dir / "contexts", caller(), w.key, *p, [] { return true; }));
  const std::string sealed = test_support::read_file(w.dir / ("contexts/" + p->context_id + ".octx"));
  auto cipher = context::sealing_key(w.key).value();
  auto plain = context_sealed::open_sealed(
      cipher, capture_test::bytes(sealed), context::aad(caller(), p->context_id).value());
  ASSERT_TRUE(plain.has_value());
  const std::string decrypted(plain->begin(), plain->end());
  const std::string preview_text = core::json::write(to_json(*p));
  for (const auto& secret : secrets) {
    EXPECT_EQ(preview_text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(decrypted.find(secret), std::string::npos) << secret;
    for (const auto& item : p->items) EXPECT_EQ(text_of(item).find(secret), std::string::npos);
  }
  // The independent checker opens every sealed file and recomputes its digests and identities.
  core::json::Value ask = core::json::Value::object();
  ask["key"] = core::hex_encode(w.key);
  ask["binding"] = caller().to_json();
  ask["files"] = core::json::Value::array({w.dir / ("contexts/" + p->context_id + ".octx"),
                                           w.dir / ("documents/" + doc.document_id + ".odoc")});
  auto checked = test_support::run_node(test_support::service_script("context_check.js"),
                                        core::json::write(ask));
  ASSERT_TRUE(checked.has_value()) << checked.error();
  EXPECT_EQ(std::count(checked->begin(), checked->end(), '\n'), 2) << *checked;
  EXPECT_EQ(checked->find("\"ok\":false"), std::string::npos) << *checked;

  // Exact counters for the range: bold on/off (8 code points), the zero-width space, and one
  // mask per rule hit.
  const auto& r = *p->items[0].redaction;
  EXPECT_EQ(r.removed_control_characters, 9u);
  EXPECT_GE(r.masked_spans, 9u);
}

// ---- Workspace facts ------------------------------------------------------------------------

const std::string kRevision = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99";

// The service's own sample response for the caller's workspace, digest included.
core::json::Value service_response() {
  core::json::Value ask = core::json::Value::object();
  ask["tenant_id"] = caller().tenant_id;
  ask["workspace_id"] = caller().workspace_id;
  ask["revision_id"] = kRevision;
  auto text = test_support::run_node(test_support::service_script("routes/graph.js"),
                                     core::json::write(ask));
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error());
  return text ? *core::json::parse(*text) : core::json::Value();
}

void redigest(core::json::Value& response) {
  auto text = terminal_identity::canonical_limited(response["revision"], 1 << 20);
  if (text) response["digest"] = context::hash(*text);
}

TEST(ContextGraph, ServiceResponseProjectsOneAsset) {
  const core::json::Value response = service_response();
  const GraphSelection db{kRevision, "db.primary"};
  auto item = context_graph::from_response(caller(), db, response);
  ASSERT_TRUE(item.has_value()) << item.error();
  const auto& c = *item->citation.as<GraphCitation>();
  EXPECT_TRUE(c.validate());
  EXPECT_EQ(c.fact_ids, (std::vector<std::string>{"aaaaaaaa-0000-4000-8000-000000000001",
                                                  "ffffffff-0000-4000-8000-000000000002"}));
  EXPECT_EQ(c.source_digest, response["digest"]);
  const std::string text(item->text);
  EXPECT_TRUE(text.starts_with(R"({"accepted_at":1700000100,"accepted_by":"operator-1",)"
                               R"("asset_id":"db.primary","basis":"accepted_immutable_target_revision",)"
                               R"("execution_authorized":false,"facts":[)"))
      << text;
  EXPECT_NE(text.find(R"("related_provenance_references":["5f0c8d2e-1a3b-4c5d-8e9f-a0b1c2d3e4f5",)"
                      R"("plan.1","scanner:7","ticket-42"])"),
            std::string::npos);
  EXPECT_EQ(text.find("web.edge"), std::string::npos);
  EXPECT_EQ(context_graph::from_response(caller(), db, response).value(), *item);  // deterministic

  // Compiled from the fetched map: redacted like every item.
  World w;
  w.facts.emplace(db, *item);
  auto p = w.compile({{db}, {GraphSelection{kRevision, "absent"}}});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_NE(text_of(p->items.at(0)).find("password=[REDACTED]"), std::string::npos);
  EXPECT_EQ(text_of(p->items.at(0)).find("hunter2"), std::string::npos);
  EXPECT_EQ(p->exclusions.at(0).reason, "source_unavailable");
}

TEST(ContextGraph, ResponseTable) {
  const core::json::Value good = service_response();
  const GraphSelection db{kRevision, "db.primary"};
  const std::string response_invalid = "Graph context response invalid.";
  const std::string scope = "Graph context revision or scope mismatch.";
  const std::string facts = "Graph context facts invalid.";
  struct Case {
    std::string name;
    std::function<void(core::json::Value&)> change;
    std::string expected;
    GraphSelection selection = GraphSelection{kRevision, "db.primary"};
  };
  auto fact0 = [](core::json::Value& v) -> core::json::Value& { return v["revision"]["facts"][0]; };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, "ok"},
      {"third member", [](auto& v) { v["extra"] = 1; }, response_invalid},
      {"no digest", [](auto& v) { v.erase("digest"); }, response_invalid},
      {"asset with a space", [](auto&) {}, response_invalid, GraphSelection{kRevision, "db primary"}},
      {"asset of 129 bytes", [](auto&) {}, response_invalid,
       GraphSelection{kRevision, std::string(129, 'a')}},
      {"twelfth member", [](auto& v) { v["revision"]["note"] = "x"; }, scope},
      {"schema 2", [](auto& v) { v["revision"]["schema_version"] = 2; }, scope},
      {"generation 0", [](auto& v) { v["revision"]["generation"] = 0; }, scope},
      {"generation 2^53", [](auto& v) { v["revision"]["generation"] = 9'007'199'254'740'992ull; }, scope},
      {"accepted_at 1.5", [](auto& v) { v["revision"]["accepted_at"] = 1.5; }, scope},
      {"accepted_at 0", [](auto& v) { v["revision"]["accepted_at"] = 0; redigest(v); }, "ok"},
      {"other tenant", [](auto& v) { v["revision"]["tenant_id"] = "tenant-2"; }, scope},
      {"other revision", [](auto& v) { v["revision"]["revision_id"] = "11111111-1111-4111-8111-111111111111"; }, scope},
      {"1,025 facts", [](auto& v) {
         auto& f = v["revision"]["facts"];
         while (f.size() < 1025) f.push_back(f[0]);
       }, facts},
      {"seventeen members", [&](auto& v) { fact0(v).erase("supersedes_id"); }, facts},
      {"value of 513 bytes", [&](auto& v) { fact0(v)["value"] = std::string(513, 'v'); }, facts},
      {"confidence 10,001", [&](auto& v) { fact0(v)["confidence_basis_points"] = 10'001; }, facts},
      {"empty source id", [&](auto& v) { fact0(v)["provenance"]["source_id"] = ""; }, facts},
      {"257 source ids", [&](auto& v) {
         auto& ids = fact0(v)["provenance"]["source_ids"];
         while (ids.size() < 257) ids.push_back("s");
       }, facts},
      {"authority operator", [&](auto& v) { fact0(v)["provenance"]["authority"] = "operator"; }, facts},
      {"no source ids", [&](auto& v) { fact0(v)["provenance"]["source_ids"] = core::json::Value::array(); redigest(v); }, "ok"},
      {"duplicate fact id", [](auto& v) {
         auto& f = v["revision"]["facts"];
         f[2]["fact_id"] = f[0]["fact_id"];
       }, facts},
      {"uppercase digest", [](auto& v) {
         std::string d = v["digest"];
         for (auto& ch : d) ch = static_cast<char>(std::toupper(ch));
         v["digest"] = d;
       }, "Graph context revision digest mismatch."},
      {"altered fact", [&](auto& v) { fact0(v)["value"] = "changed"; }, "Graph context revision digest mismatch."},
      {"canonical revision over 64 KiB", [](auto& v) {
         auto& f = v["revision"]["facts"];
         for (int i = 0; f.size() < 200; ++i) {
           auto copy = f[0];
           copy["fact_id"] = "cccccccc-0000-4000-8000-" + std::string(9 - std::to_string(i).size(), '0') + "000" + std::to_string(i);
           f.push_back(copy);
         }
       }, "Canonical value exceeds limit."},
      {"asset absent", [](auto&) {}, "Graph context asset unavailable in this revision.",
       GraphSelection{kRevision, "cache.1"}},
  };
  for (const auto& c : cases) {
    core::json::Value response = good;
    c.change(response);
    auto got = context_graph::from_response(caller(), c.selection, response);
    EXPECT_EQ(got ? std::string("ok") : got.error(), c.expected) << c.name;
  }
}

// The route fetched for real: the hosted-service client signed in to the local service, one GET
// of the scope's target revision bounded to 2 MiB, then the reader.
TEST(ContextGraph, FetchedSignedInFromTheService) {
  test_support::ProviderService service;
  service.scope = {.tenant_id = caller().tenant_id, .workspace_id = caller().workspace_id};
  const std::string route = service.scope_path() + "/targets/revisions/" + kRevision;
  const std::uint64_t limit = 2 * 1'048'576;
  const GraphSelection db{kRevision, "db.primary"};

  auto refused = service.client->terminal_json_limited(service.origin(), route, limit);
  EXPECT_EQ(refused ? std::string("ok") : refused.error(),
            "Terminal metadata request denied (401).");

  ASSERT_TRUE(service.sign_in());
  auto fetched = service.client->terminal_json_limited(service.origin(), route, limit);
  ASSERT_TRUE(fetched.has_value()) << fetched.error();
  EXPECT_EQ(*fetched, service_response());  // the same response the service's builder prints
  auto item = context_graph::from_response(caller(), db, *fetched);
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->citation.as<GraphCitation>()->source_digest, (*fetched)["digest"]);
  EXPECT_EQ(service.service.requests(route).size(), 2u);

  // A revision the service altered after digesting it, and one of another workspace.
  core::json::Value altered = (*fetched)["revision"];
  altered["facts"][0]["value"] = "changed";
  service.service.call("POST", "/__control/graph",
                       core::json::Value{{"revision_id", kRevision},
                                         {"revision", altered},
                                         {"digest", (*fetched)["digest"]}});
  auto changed = service.client->terminal_json_limited(service.origin(), route, limit);
  ASSERT_TRUE(changed.has_value()) << changed.error();
  EXPECT_EQ(context_graph::from_response(caller(), db, *changed).error(),
            "Graph context revision digest mismatch.");
  test_support::ProviderService elsewhere;
  ASSERT_TRUE(elsewhere.sign_in());
  auto other = elsewhere.client->terminal_json_limited(
      elsewhere.origin(), elsewhere.scope_path() + "/targets/revisions/" + kRevision, limit);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(context_graph::from_response(caller(), db, *other).error(),
            "Graph context revision or scope mismatch.");
}

}  // namespace
}  // namespace terminal
