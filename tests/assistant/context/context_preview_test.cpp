// The context records (golden compact texts, strict readers, the untagged unions), preview
// validation step by step, redaction of compiled items and head-and-tail summaries.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "assistant/context/context_fixture.h"
#include "assistant/context/context_summary.h"
#include "core/json.h"

namespace terminal {
namespace {

using namespace context_fixture;

// Encodes a record to its compact JSON text as a plain string that the golden comparisons can use.
// A failed encoding is a non-fatal failure and gives an empty string, so the caller's own
// comparison normally fails too and no missing value is read.
std::string compact(const auto& record) {
  auto text = encode(record);
  EXPECT_TRUE(text.has_value());
  return text ? std::string(text->data(), text->size()) : std::string();
}

TEST(ContextRecords, GoldenCompactTexts) {
  // The golden texts pin key order as well as content, since the comparison is byte for byte.
  // Reordering a record's members breaks these lines even though the JSON would mean the same.
  EXPECT_EQ(compact(ContextSource{SourceSelection{"r", 1, 2, false}}),
            R"({"recording_id":"r","first_event":1,"last_event":2,"snapshot":false})");
  // Absent optional members: left out of a summary selection, written as null in an exclusion.
  SummarySelection summary{"r", 1, 2, 256, std::nullopt};
  EXPECT_EQ(compact(summary),
            R"({"recording_id":"r","first_event":1,"last_event":2,"summary_bytes":256})");
  summary.previous_context_id = "p";
  // The same record is reused with one member set, which shows that the optional key goes last and
  // leaves the earlier bytes as they were.
  EXPECT_EQ(compact(summary), R"({"recording_id":"r","first_event":1,"last_event":2,)"
                              R"("summary_bytes":256,"previous_context_id":"p"})");
  Exclusion excluded{{LiveSelection{"x"}}, std::nullopt, "source_unavailable"};
  EXPECT_EQ(compact(excluded),
            R"({"source":{"live_capture_id":"x"},"source_digest":null,"reason":"source_unavailable"})");
  // Escapes: quotation mark, backslash, the five short controls, other controls as \u00xx,
  // solidus, DEL and non-ASCII as themselves.
  ContextItem item{{GraphCitation{}},
                   core::secret_string("\"\\\b\t\n\f\r\x01/\x7f\xc3\xa9"),
                   std::nullopt};
  const std::string text = compact(item);
  EXPECT_NE(text.find(R"("text":"\"\\\b\t\n\f\r\u0001/)"
                      "\x7f\xc3\xa9\"}"),
            std::string::npos)
      << text;
  // An item without a redaction leaves the key out altogether, unlike the null source_digest of
  // the exclusion above.
  EXPECT_EQ(text.find("redaction"), std::string::npos);
  // A text that is not UTF-8 fails the encoding rather than being altered.
  ContextItem bad{{GraphCitation{}}, core::secret_string("\xff"), std::nullopt};
  EXPECT_EQ(encode(bad).error(), "Context encoding failed.");
}

TEST(ContextRecords, PreviewKeyOrderAndRoundTrip) {
  ContextPreview p = basic_preview();
  const std::string text = compact(p);
  EXPECT_TRUE(text.starts_with(R"({"schema_version":4,"compiler_version":"orvex-context-local-4",)"));
  EXPECT_TRUE(text.ends_with(R"("egress_authorized":false})")) << text;
  // Version 4 carries no destination, and the absent member is left out rather than written as
  // null. The null inserted further down therefore tests the reader alone.
  EXPECT_EQ(text.find("inference"), std::string::npos);
  auto back = parse<ContextPreview>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);
  // The value writer keeps the same order and the same bytes.
  EXPECT_EQ(core::json::write(to_json(p)), text);
  // A null inference reads as absent.
  std::string with_null = text;
  // Inserts in front of the closing brace, the last character of the text, so the object stays
  // well formed.
  with_null.insert(with_null.size() - 1, R"(,"inference":null)");
  EXPECT_EQ(parse<ContextPreview>(with_null).value(), p);
}

TEST(ContextRecords, StrictReadersAndUnionOrder) {
  // The one text here that carries snapshot by name. The refused rows below are mostly small
  // departures from it.
  const std::string range = R"({"recording_id":"r","first_event":1,"last_event":1,"snapshot":false})";
  auto source = parse<ContextSource>(range);
  ASSERT_TRUE(source.has_value());
  EXPECT_NE(source->as<SourceSelection>(), nullptr);
  struct Case {
    std::string text;
    bool reads;
    std::size_t member;  // index in the union when it reads
  };
  // The index is the union member that must take the text, so the rows depend on the order of the
  // union's members. Refusals come from keys that mix two members, a missing snapshot, a negative
  // or fractional number, a repeated key, an unknown key and a bare string. A refused row's 0 is
  // not compared.
  const std::vector<Case> cases = {
      {R"({"document_id":"d","first_line":1,"last_line":2})", true, 1},
      {R"({"revision_id":"v","asset_id":"a"})", true, 2},
      {R"({"recording_id":"r","first_event":1,"last_event":2,"summary_bytes":300})", true, 3},
      {R"({"recording_id":"r","first_event":1,"last_event":2,"summary_bytes":300,"previous_context_id":null})",
       true, 3},
      {R"({"recording_id":"r","command_range_id":"c"})", true, 4},
      {R"({"live_capture_id":"l"})", true, 5},
      {R"(["r",1,1,true])", true, 0},  // positional form
      {R"({"recording_id":"r","first_event":1,"last_event":1,"snapshot":false,"summary_bytes":300})",
       false, 0},
      {R"({"recording_id":"r","first_event":1,"last_event":1})", false, 0},
      {R"({"recording_id":"r","first_event":-1,"last_event":1,"snapshot":false})", false, 0},
      {R"({"recording_id":"r","first_event":1.0,"last_event":1,"snapshot":false})", false, 0},
      {R"({"recording_id":"r","first_event":1,"first_event":1,"last_event":1,"snapshot":false})",
       false, 0},
      {R"({"live_capture_id":"l","extra":1})", false, 0},
      {R"("l")", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parse<ContextSource>(c.text);
    EXPECT_EQ(got.has_value(), c.reads) << c.text;
    // The member is looked at only when the text was read and was meant to be; a wrong verdict is
    // already reported by the line above.
    if (got && c.reads) {
      EXPECT_EQ(got->member.index(), c.member) << c.text;
    }
  }
  // An unknown key deep inside a citation refuses the whole preview.
  std::string text = compact(basic_preview());
  const auto at = text.find(R"("replacement_characters":false)");
  // Stops here if the key is gone: insert at npos would throw instead of giving a readable
  // failure.
  ASSERT_NE(at, std::string::npos);
  text.insert(at, R"("extra":1,)");
  EXPECT_FALSE(parse<ContextPreview>(text).has_value());
  // The exit status of a command citation is eight bits; null and absent both mean none.
  CommandCitation command = command_citation();
  auto value = to_json(command);
  // 256 is the first value that does not fit eight bits, whose largest is 255. The reader must
  // refuse it and not wrap it to 0, which would read as success.
  value["reported_exit_status"] = 256;
  EXPECT_FALSE(read<CommandCitation>(value).has_value());
  value.erase("reported_exit_status");
  EXPECT_EQ(read<CommandCitation>(value).value().reported_exit_status, std::nullopt);
  // A null resolution still gives an object, one that holds only the status.
  EXPECT_EQ(core::json::write(citation_resolution(nullptr)), R"({"status":"unavailable"})");
}

// ---- Validation ---------------------------------------------------------------------------

std::string verdict(const ContextPreview& p, std::string_view expected) {
  // Validates against the fixture's binding and turns the result into one string, "ok" or the
  // error text, so that a table can hold accepted and refused cases alike.
  auto r = context::validate_preview(p, binding(), expected);
  return r ? "ok" : r.error();
}

// Applies a change, reseals the counts and id as a producer would, and validates.
std::string after(std::function<void(ContextPreview&)> change, bool reseal = true,
                  ContextPreview p = basic_preview()) {
  change(p);
  // Without resealing, the stored counts, digests and id stay as they were before the change. The
  // rows for content bytes, token measure, content digest and manifest need that, since resealing
  // would bring the preview back into agreement.
  if (reseal) {
    EXPECT_TRUE(context::seal_identity(p).has_value());
  }
  // The expected id is the preview's own, so after a reseal the identity agrees and the refusal
  // must come from the change itself.
  return verdict(p, p.context_id);
}

TEST(ContextValidation, OneRowPerStep) {
  const ContextPreview good = basic_preview();
  EXPECT_EQ(verdict(good, good.context_id), "ok");
  std::string upper = good.context_id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF. The id holds hexadecimal letters, and the upper-case form must not match.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // got is worked out while the table is built, so all validations have run before the loop
  // compares the first one.
  struct Case {
    std::string name;
    std::string got;
    std::string expected;
  };
  const std::string scope = "Saved context scope or identity mismatch.";
  const std::string content = "Saved context content mismatch.";
  const std::vector<Case> cases = {
      {"version 7 without a command source", after([](auto& p) {
         // Version and compiler text are changed together. With only one of them changed, the row
         // would fail on their disagreement and not on the missing command source.
         p.schema_version = 7;
         p.compiler_version = "orvex-context-local-7";
       }),
       scope},
      {"compiler text disagrees", after([](auto& p) { p.compiler_version = "orvex-context-local-04"; }),
       scope},
      {"other device", after([](auto& p) { p.device_id = "device-2"; }), scope},
      {"egress authorized", after([](auto& p) { p.egress_authorized = true; }), scope},
      {"uppercase expected id", verdict(good, upper), scope},
      {"expected id differs", verdict(good, std::string(64, 'a')), scope},
      {"budget below 256", after([](auto& p) { p.request.byte_budget = 255; }),
       "Context selection or budget invalid."},
      {"duplicate request source", after([](auto& p) {
         p.request.sources.push_back(p.request.sources.front());
       }),
       "Context source range invalid or duplicated."},
      {"version 4 with a destination", after([](auto& p) {
         // A well-formed destination is used, so what is refused is its presence in a version 4
         // preview.
         p.inference = context_inference::PreparedInference::make(std::string(64, 'b'), profile()).value();
       }),
       "Saved context destination review invalid."},
      {"missing redaction", after([](auto& p) { p.items[0].redaction.reset(); }),
       "Saved context redaction projection invalid."},
      {"redaction of other text", after([](auto& p) { p.items[0].text = core::secret_string("x"); }),
       "Saved context redaction projection invalid."},
      {"two items cite one range", after([](auto& p) { p.items.push_back(p.items[0]); }),
       "Saved context source duplicated."},
      {"snapshot and inferred both false", after([](auto& p) {
         std::get<Citation>(p.items[0].citation.member).inferred_boundary = false;
         // Rewrites the request from the changed citation to keep the two in step, so that the
         // citation's own rule is what refuses.
         p.request.sources[0] = p.items[0].citation.source();
       }),
       "Saved recording citation invalid."},
      {"129 gap events", after([](auto& p) {
         auto& c = std::get<Citation>(p.items[0].citation.member);
         // Adds the events 1 to 129, one more than the limit; the next test shows that 128 are
         // accepted.
         for (std::uint64_t i = 0; i < 129; ++i) c.gap_events.push_back(i + 1);
       }),
       "Saved recording citation invalid."},
      {"exclusion names an item's source", after([](auto& p) {
         // The first requested source is the one the first item cites, so the preview would both
         // include and exclude it.
         p.exclusions[0].source = p.request.sources[0];
       }),
       "Saved context exclusion invalid."},
      {"unknown reason", after([](auto& p) { p.exclusions[0].reason = "gone"; }),
       "Saved context exclusion invalid."},
      {"request source not covered", after([](auto& p) {
         // Events 20 to 21 are asked for, but no item and no exclusion accounts for them. Each
         // requested source must end up as one or the other.
         p.request.sources.push_back(range_source(20, 21));
       }),
       content},
      {"content bytes off by one", after([](auto& p) { ++p.content_bytes; }, false), content},
      {"token measure", after([](auto& p) { p.token_measure = "tokens"; }, false), content},
      {"content over the budget", after([](auto& p) {
         // 256 is the smallest budget allowed, so the request itself still passes. The 300-byte
         // item then takes the resealed count over it.
         p.request.byte_budget = 256;
         p.request.token_allowance = 256;
         p.items[0] = recording_item(1, 3, std::string(300, 'a'));
       }),
       content},
      {"content digest", after([](auto& p) { p.content_digest = std::string(64, '0'); }, false),
       content},
      {"manifest", after([](auto& p) { p.exclusions[0].source_digest = std::string(64, '1'); }, false),
       "Saved context manifest mismatch."},
  };
  // The name is printed with a failure because many rows share the same expected text.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(ContextValidation, GapLimitAndBudgetEdgesAreInclusive) {
  // The events 1 to 128 fill the list exactly to its limit.
  EXPECT_EQ(after([](auto& p) {
              auto& c = std::get<Citation>(p.items[0].citation.member);
              for (std::uint64_t i = 0; i < 128; ++i) c.gap_events.push_back(i + 1);
            }),
            "ok");
  // content_bytes exactly the smaller budget is accepted.
  ContextPreview p = basic_preview();
  const std::uint64_t bytes = p.content_bytes;
  // The byte count is about to serve as a budget, and budgets under 256 are refused for another
  // reason. The fixture must therefore hold at least 256 bytes for the edge to be tested at all.
  ASSERT_GE(bytes, 256u);
  // The change applies to a fresh basic preview with the same content as p, so bytes is its count
  // too. The token allowance is at its maximum, which leaves the byte budget as the smaller limit.
  EXPECT_EQ(after([&](auto& q) {
              q.request.byte_budget = bytes;
              q.request.token_allowance = 1'000'000;
            }),
            "ok");
  // The limits swap roles: the byte budget is at its maximum and the token allowance is one below
  // the content. Content is held against the allowance byte for byte, so one byte too many is
  // refused.
  EXPECT_EQ(after([&](auto& q) {
              q.request.byte_budget = 1'048'576;
              q.request.token_allowance = bytes - 1;
            }),
            "Saved context content mismatch.");
}

TEST(ContextValidation, VersionsOneToTen) {
  // The flag chooses between the two item forms: versions 2 and 3 below take items without a
  // redaction record, version 4 takes them with one.
  auto graph_item = [](bool redact) {
    GraphCitation g{"7d5e3c1a-2b4f-4c6d-8e9f-0a1b2c3d4e5f", "asset.1", digest_of("rev"),
                    digest_of("{}"), {"11111111-1111-4111-8111-111111111111"},
                    "accepted_immutable_target_revision"};
    ContextItem item{{g}, core::secret_string("{\"a\":1}"), std::nullopt};
    if (redact) {
      EXPECT_TRUE(context_redaction::apply(item).has_value());
    }
    return item;
  };
  auto document_item = [](bool redact) {
    DocumentCitation d{std::string(64, 'd'), DocumentKind::file, core::secret_string("notes.txt"),
                       1, 2, 0, 12, digest_of("doc"), digest_of("range"), "immutable_local_pin"};
    ContextItem item{{d}, core::secret_string("line one\nline two\n"), std::nullopt};
    if (redact) {
      EXPECT_TRUE(context_redaction::apply(item).has_value());
    }
    return item;
  };
  auto plain_recording = [] {
    return ContextItem{{recording_citation(1, 2)}, core::secret_string("out\n"), std::nullopt};
  };
  auto summary_item = [] {
    // The source covers events 1 to 2, as the selection does, and recording_item has already
    // redacted it; project refuses a source that lacks either.
    ContextItem source = recording_item(1, 2, "hello summary\n");
    return context_summary::project(source, SummarySelection{kRecording, 1, 2, 256, std::nullopt})
        .value();
  };
  auto command_item = [] { return redacted({command_citation()}, "make\n"); };
  auto live_item = [] {
    LiveCitation l{"2f1e0d9c-8b7a-4695-a4b3-c2d1e0f9a8b7", kSession,
                   "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d", "native_accepted_pty_complete_lines_v1",
                   1, 2, 3, 0, 10, 12, 2, 10, 0, 0, 2, digest_of("live")};
    return redacted({l}, "a\nbcdefgh\n");
  };
  auto bind = [](ContextPreview p, std::uint8_t n) {
    // Copied before the preview changes, because seal_identity replaces context_id. The
    // destination must name the preview it was prepared from, not the bound one that results.
    const std::string source_id = p.context_id;
    p.schema_version = n;
    p.compiler_version = context::compiler_version(n);
    p.inference = context_inference::PreparedInference::make(source_id, profile()).value();
    // Sealing comes last, so that the id covers the new version, compiler text and destination.
    EXPECT_TRUE(context::seal_identity(p).has_value());
    return p;
  };
  struct Case {
    int n;
    ContextPreview p;
  };
  // Versions 6, 8 and 10 are made by binding a destination to a preview of version 5, 7 and 9.
  // Each row is first accepted as it stands and then refused under a neighbouring version.
  const std::vector<Case> cases = {
      {1, preview(1, {plain_recording()})},
      {2, preview(2, {document_item(false)})},
      {3, preview(3, {graph_item(false), document_item(false)})},
      {4, preview(4, {graph_item(true), document_item(true), recording_item(5, 6)})},
      {5, preview(5, {summary_item()})},
      {6, bind(preview(5, {summary_item()}), 6)},
      {7, preview(7, {command_item(), summary_item()})},
      {8, bind(preview(7, {command_item()}), 8)},
      {9, preview(9, {live_item()})},
      {10, bind(preview(9, {live_item()}), 10)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict(c.p, c.p.context_id), "ok") << "version " << c.n;
    // Any other claimed version is refused.
    ContextPreview other = c.p;
    // Claims the next version, except that 10 claims 9. The pairs 5 to 6, 7 to 8 and 9 to 10 then
    // lack the destination they need, and 10 as 9 carries one it may not have.
    other.schema_version = static_cast<std::uint8_t>(c.n == 10 ? 9 : c.n + 1);
    other.compiler_version = context::compiler_version(other.schema_version);
    // Resealed so that the id agrees with the claimed version; only the contents can give the
    // claim away.
    ASSERT_TRUE(context::seal_identity(other).has_value());
    // Only a refusal is asked for, not its text, since the step that refuses differs from version
    // to version.
    EXPECT_NE(verdict(other, other.context_id), "ok") << "version " << c.n;
  }
  // A destination bound to a preview without items, or one whose fixed statements changed, is
  // refused.
  ContextPreview empty =
      bind(preview(4, {}, {Exclusion{range_source(1, 1), std::nullopt, "no_output"}}), 6);
  EXPECT_EQ(verdict(empty, empty.context_id), "Saved context destination review invalid.");
  ContextPreview claimed = bind(preview(4, {recording_item(1, 2)}), 6);
  claimed.inference->upstream_verified = true;
  // Without this the changed statement would leave the id stale, and the destination check would
  // not be what is tested.
  ASSERT_TRUE(context::seal_identity(claimed).has_value());
  EXPECT_EQ(verdict(claimed, claimed.context_id), "Saved context destination review invalid.");
  // The reverse of the missing redaction tested above: a version 3 item must not carry a redaction
  // record.
  ContextPreview with_redaction = preview(3, {graph_item(true)});
  EXPECT_EQ(verdict(with_redaction, with_redaction.context_id),
            "Saved context redaction projection invalid.");
}

TEST(ContextValidation, RequestLimits) {
  auto check = [](std::vector<ContextSource> sources, std::uint64_t budget = 4096,
                  std::uint64_t tokens = 4096) {
    // The defaults of 4096 lie well inside both limits, so a row that gives only sources tests the
    // sources alone.
    ContextRequest r{std::move(sources), budget, tokens};
    auto v = r.validate();
    return v ? std::string("ok") : v.error();
  };
  const std::string range = "Context source range invalid or duplicated.";
  const std::string limits = "Context selection or budget invalid.";
  std::vector<ContextSource> many;
  // Gives 33 distinct one-event ranges, so the count is refused and not a duplicate. Dropping one
  // leaves 32, the most allowed.
  for (std::uint64_t i = 1; i <= 33; ++i) many.push_back(range_source(i, i));
  EXPECT_EQ(check(many), limits);
  many.pop_back();
  EXPECT_EQ(check(many), "ok");
  // One above 1,048,576 bytes; the next line goes one above 1,000,000 tokens.
  EXPECT_EQ(check({range_source(1, 1)}, 1'048'577), limits);
  EXPECT_EQ(check({range_source(1, 1)}, 4096, 1'000'001), limits);
  EXPECT_EQ(check({}), limits);
  // Event numbers start at 1.
  EXPECT_EQ(check({range_source(0, 1)}), range);
  // The last event may lie at most 100,000 after the first: 100,001 - 1 is accepted and 100,002 -
  // 1 is not.
  EXPECT_EQ(check({range_source(1, 100'001)}), "ok");
  EXPECT_EQ(check({range_source(1, 100'002)}), range);
  // A snapshot selection must name a single event.
  EXPECT_EQ(check({range_source(1, 2, true)}), range);
  // The snapshot flag counts when sources are compared, so the same event may be asked for once
  // with it and once without.
  EXPECT_EQ(check({range_source(2, 2, true), range_source(2, 2, false)}), "ok");
  EXPECT_EQ(check({range_source(2, 2), range_source(2, 2)}), range);
  EXPECT_EQ(check({{SourceSelection{"not-a-uuid", 1, 1, false}}}), range);
  // Identifiers are accepted in upper case and without hyphens, as 32 hexadecimal digits.
  EXPECT_EQ(check({{SourceSelection{"0B8A5F4E3C2D4E1F9A8B7C6D5E4F3A21", 1, 1, false}}}), "ok");
  const std::string rev = "7d5e3c1a-2b4f-4c6d-8e9f-0a1b2c3d4e5f";
  EXPECT_EQ(check({{GraphSelection{rev, std::string(128, 'a')}}}), "ok");
  EXPECT_EQ(check({{GraphSelection{rev, std::string(129, 'a')}}}), range);
  EXPECT_EQ(check({{GraphSelection{rev, "a/b"}}}), range);
  // Letters of both cases, digits, dot, underscore, colon and hyphen are allowed in an asset id,
  // while the solidus in the line above is not.
  EXPECT_EQ(check({{GraphSelection{rev, "A.b_c:d-9"}}}), "ok");
  // A document id must be lower-case hexadecimal, stricter than the recording id above.
  EXPECT_EQ(check({{DocumentSelection{std::string(64, 'A'), 1, 1}}}), range);
  EXPECT_EQ(check({{SummarySelection{kRecording, 1, 1, 255, std::nullopt}}}), range);
  // A previous context id has 64 characters; this one is a character short.
  EXPECT_EQ(check({{SummarySelection{kRecording, 1, 1, 65'536, std::string(63, 'a')}}}), range);
  EXPECT_EQ(check({{CommandSelection{kRecording, std::string(64, 'c')}}}), "ok");
  EXPECT_EQ(check({{LiveSelection{"nope"}}}), range);
}

// ---- Redaction of items -------------------------------------------------------------------

TEST(ContextApply, ItemsOfEachKind) {
  // A projected carriage return is undone, then removed and counted.
  ContextItem item = recording_item(1, 1, "password=hunter2\\u{d}\nok\n");
  EXPECT_EQ(std::string_view(item.text), "password=[REDACTED]\nok\n");
  ASSERT_TRUE(item.redaction);
  // The password's value is the one masked span. The carriage return behind it is counted
  // separately, on the next line.
  EXPECT_EQ(item.redaction->masked_spans, 1u);
  EXPECT_EQ(item.redaction->removed_control_characters, 1u);
  EXPECT_TRUE(item.redaction->valid(item.text));
  // Applying twice is refused; an empty result is no output.
  EXPECT_EQ(context_redaction::apply(item).error(), "source_projection_invalid");
  // The projected escape and the colour sequence it begins are removed together, which leaves no
  // text.
  ContextItem empty{{recording_citation(1, 1)}, core::secret_string("\\u{1b}[31m"), std::nullopt};
  EXPECT_EQ(context_redaction::apply(empty).error(), "no_output");
  // A backslash followed by q is no projected escape, so the text cannot be undone and is refused
  // instead of being passed on as it stands.
  ContextItem bad{{recording_citation(1, 1)}, core::secret_string("a\\qb"), std::nullopt};
  EXPECT_EQ(context_redaction::apply(bad).error(), "source_projection_invalid");
  // A document name that redacts to nothing is cited as removed; the counters include it.
  DocumentCitation d{std::string(64, 'd'), DocumentKind::runbook, core::secret_string("\\u{200b}"),
                     1, 1, 0, 3, digest_of("d"), digest_of("r"), "immutable_local_pin"};
  ContextItem doc{{d}, core::secret_string("ok\n"), std::nullopt};
  ASSERT_TRUE(context_redaction::apply(doc).has_value());
  EXPECT_EQ(std::string_view(doc.citation.as<DocumentCitation>()->name), "[file name removed]");
  // The text "ok\n" loses nothing, so the one removed character is the zero-width space of the
  // name.
  EXPECT_EQ(doc.redaction->removed_control_characters, 1u);
  // Workspace facts: values redacted, member names kept, canonical output.
  GraphCitation g{};
  ContextItem facts{{g}, core::secret_string(R"({"token":"x","b":"password: p4ss","a":1})"),
                    std::nullopt};
  ASSERT_TRUE(context_redaction::apply(facts).has_value());
  // The members come out sorted by name. The value "x" stays although its member is called token:
  // here only the text inside a value decides what is masked.
  EXPECT_EQ(std::string_view(facts.text), R"({"a":1,"b":"password: [REDACTED]","token":"x"})");
}

// ---- Summaries ----------------------------------------------------------------------------

TEST(ContextSummary, WorkedExampleAndBoundaries) {
  const SummarySelection selection{kRecording, 1, 2, 256, std::nullopt};
  ContextItem source = recording_item(1, 2, std::string(100'000, 'a'));
  auto summary = context_summary::project(source, selection);
  ASSERT_TRUE(summary.has_value()) << summary.error();
  // The two retained ranges hold 105 bytes each, so 45 of the 255 bytes are the marker between
  // them. The budget of 256 is a ceiling and need not be filled.
  EXPECT_EQ(summary->text.size(), 255u);
  const auto* c = summary->citation.as<SummaryCitation>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->retained_ranges, (std::vector<ProjectionRange>{{0, 105}, {99'895, 100'000}}));
  // 100,000 source bytes less the 210 retained.
  EXPECT_EQ(c->omitted_bytes, 99'790u);
  EXPECT_EQ(c->source_projection_bytes, 100'000u);
  EXPECT_TRUE(summary->redaction->valid(summary->text));
  EXPECT_EQ(context_summary::project(source, selection).value(), *summary);  // deterministic

  // Exactly the budget is kept whole; one byte more is cut.
  auto whole = context_summary::project(recording_item(1, 2, std::string(256, 'b')), selection);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->citation.as<SummaryCitation>()->retained_ranges.size(), 1u);
  auto cut = context_summary::project(recording_item(1, 2, std::string(257, 'b')), selection);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->citation.as<SummaryCitation>()->retained_ranges.size(), 2u);
  // The source is one byte too long, and the marker has to fit into the budget as well, so far
  // more than one byte is dropped.
  EXPECT_LE(cut->text.size(), 256u);

  // A character cut by the head budget is left out whole and counted as omitted.
  std::string wide(105, 'a');
  // Each é takes two bytes, so the text has 905 bytes and the characters start at the odd offsets
  // from 105 on. Any even offset after that falls inside one.
  for (int i = 0; i < 400; ++i) wide += "\xc3\xa9";
  auto split = context_summary::project(recording_item(1, 2, wide), selection);
  ASSERT_TRUE(split.has_value());
  const auto* sc = split->citation.as<SummaryCitation>();
  // The head moves back to the start of the cut character and the tail forward to the next one, so
  // neither range ever holds half a character.
  EXPECT_EQ(sc->retained_ranges[0].end, 105u);  // the head budget 106 falls inside the first é
  EXPECT_EQ(sc->retained_ranges[1].start, 799u);  // and the tail's start 798 inside another
  EXPECT_EQ(sc->omitted_bytes, 799u - 105u);

  // Refusals.
  DocumentCitation d{};
  EXPECT_EQ(context_summary::project(ContextItem{{d}, core::secret_string("x"), std::nullopt}, selection)
                .error(),
            "Summary source must be recording output.");
  // The item covers events 1 to 3 but the selection asks for 1 to 2; the ranges must be equal.
  EXPECT_EQ(context_summary::project(recording_item(1, 3), selection).error(),
            "Summary source projection invalid.");
  ContextItem unredacted{{recording_citation(1, 2)}, core::secret_string("x"), std::nullopt};
  EXPECT_EQ(context_summary::project(unredacted, selection).error(),
            "Summary source projection invalid.");

  // The check itself: a moved marker, a wrong count, another method.
  auto tamper = [&](std::function<void(SummaryCitation&, std::string&)> change) {
    // Works on copies, so each change starts from the valid summary and not from the one before
    // it.
    SummaryCitation copy = *c;
    std::string text(summary->text);
    change(copy, text);
    return copy.valid(text);
  };
  // The unchanged pair must pass, or the refusals below would prove nothing.
  EXPECT_TRUE(tamper([](auto&, auto&) {}));
  EXPECT_FALSE(tamper([](auto& s, auto&) { s.omitted_bytes -= 1; }));
  // One byte goes in at the front and one comes off the end, so the length is unchanged and only
  // the marker's place is wrong.
  EXPECT_FALSE(tamper([](auto&, auto& t) { t.insert(t.begin(), 'x'); t.pop_back(); }));
  EXPECT_FALSE(tamper([](auto& s, auto&) { s.method.back() = '2'; }));
  // One above 65,536, the largest summary budget; the text itself would still fit.
  EXPECT_FALSE(tamper([](auto& s, auto&) { s.summary_bytes = 65'537; }));
}

}  // namespace
}  // namespace terminal
