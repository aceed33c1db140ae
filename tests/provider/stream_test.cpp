/*
 * Checks how StreamDecoder turns server-sent-event text into a finished diagnosis, and which
 * sentence it gives when it refuses. Small builders layer the input: chunk makes the JSON, event
 * frames it as a data line and an empty line, and content_event, kStop and kDone supply the usual
 * parts of a stream. The run helpers push text into a decoder and then call finish with kSent, the
 * text that the answer's citation quotes from. Tests mostly compare the returned sentence, where
 * an empty one means the stream was accepted.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"
#include "protocol_fixtures.h"
#include "provider/protocol.h"

namespace terminal_provider::protocol {
namespace {

using core::json::Value;
using namespace terminal_provider::test;

constexpr DiagnosisProtocol kDiag = DiagnosisProtocol::Diagnosis;

// The quote "disk full" in kAnswer has to occur in this text. It stands at the very start of "disk
// full on /var", which is why the first test expects a start byte of 0.
const std::string kSent = payload_text("q", {"disk full on /var"});
const std::string kAnswer = core::json::write(
    Value{{"schema_version", 1},
          {"findings", Value::array({finding("s", Value::array({citation("disk full")}))})},
          {"proposal_draft", nullptr}});

// Builds a valid chunk first and applies extra last, so a key in extra replaces the default of the
// same name, such as "id" or "model".
Value chunk(Value delta, Value finish = nullptr, Value extra = Value::object()) {
  Value choice{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
  Value out{{"id", "chatcmpl-1"},
            {"object", "chat.completion.chunk"},
            {"model", kModel},
            {"choices", Value::array({choice})}};
  for (auto& [k, v] : extra.items()) {
    // The prefix "choice." is 7 characters long, so "choice.index" sets "index" inside the single
    // choice, while a key without the prefix lands on the chunk itself.
    if (k.starts_with("choice."))
      out["choices"][0][k.substr(7)] = v;
    else
      out[k] = v;
  }
  return out;
}

// The second line feed makes the empty line that ends the event; without it the data line would
// stay pending.
std::string event(const Value& v) { return "data: " + core::json::write(v) + "\n\n"; }
std::string content_event(std::string_view text, Value extra = Value::object()) {
  return event(chunk(Value{{"content", text}}, nullptr, std::move(extra)));
}
// The delta is empty, so this ends the answer without adding content. It completes a stream only
// when earlier chunks have brought some.
const std::string kStop = event(chunk(Value::object(), "stop"));
const std::string kDone = "data: [DONE]\n\n";

// A whole stream: content in three pieces, comments, an id, a retry and a typed event on the way.
std::string good_stream() {
  // Integer division can leave a remainder, which the last piece picks up because its substr has
  // no length: 100 bytes would split into 33, 33 and 34. The pieces are fragments of JSON, so the
  // decoder can parse the answer only after joining them.
  const std::size_t third = kAnswer.size() / 3;
  // Mixes CR LF and LF line ends, and sets the event type both to "message" and to nothing, all of
  // which a valid stream may do.
  return ": keep-alive\r\n\r\n" +
         event(chunk(Value{{"role", "assistant"}, {"content", kAnswer.substr(0, third)}})) +
         "id: 7\nretry: 10\nevent: message\n" + content_event(kAnswer.substr(third, third)) +
         "event:\r\n" + content_event(kAnswer.substr(2 * third)) + kStop + kDone;
}

// The result of new_for is dereferenced unchecked, so kModel must be an identity that it accepts.
StreamDecoder decoder() { return *StreamDecoder::new_for(kDiag, kModel); }

// Feeds everything; the first failure's sentence, or "" and the finish result.
std::string run(StreamDecoder& d, const std::vector<std::string>& pieces) {
  // Stops at the first failure because a fault closes the decoder: a later push or finish would
  // answer "AI stream is closed." and hide the sentence under test.
  for (const auto& p : pieces) {
    auto r = d.push(p);
    if (!r) return r.error();
  }
  auto done = d.finish(kSent);
  return done ? "" : done.error();
}

std::string run(const std::string& stream) {
  StreamDecoder d = decoder();
  return run(d, {stream});
}

// One push of the whole stream gives the reference result; any other way of cutting the same bytes
// must lead to an equal one.
TEST(StreamDecoder, SameResultUnderRandomSplits) {
  const std::string stream = good_stream();
  StreamDecoder whole = decoder();
  ASSERT_TRUE(whole.push(stream));
  const auto expected = whole.finish(kSent);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(expected->findings[0].citations[0].source_start_byte, 0u);
  // A fixed seed repeats the same cuts on every run with a given standard library, so a failing
  // trial number can be reproduced.
  std::mt19937 random(31);
  for (int trial = 0; trial < 300; ++trial) {
    StreamDecoder d = decoder();
    std::size_t at = 0;
    while (at < stream.size()) {
      // Zero is included on purpose in the range: an empty piece must be accepted and change
      // nothing. A draw past the end is harmless, since substr shortens the last piece and the
      // loop then stops.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 40)(random);
      ASSERT_TRUE(d.push(std::string_view(stream).substr(at, n))) << trial;
      at += n;
    }
    auto got = d.finish(kSent);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *expected);
  }
  // Byte by byte, and every CR LF of a line end split between pieces.
  StreamDecoder bytes = decoder();
  // The view points at the loop's own copy of one character, which ends with the iteration, so the
  // decoder has to keep its own copy of bytes it still needs.
  for (char c : stream) ASSERT_TRUE(bytes.push(std::string_view(&c, 1)));
  EXPECT_EQ(*bytes.finish(kSent), *expected);
}

TEST(StreamDecoder, SmallestStreamsAndLineEnds) {
  // Content and stop in one chunk, then DONE: two events suffice.
  EXPECT_EQ(run(event(chunk(Value{{"content", kAnswer}}, "stop")) + kDone), "");
  // Two carriage returns: a line end and an empty line.
  const std::string cr = "data: " + core::json::write(chunk(Value{{"content", kAnswer}}, "stop")) +
                         "\r\rdata: [DONE]\r\r";
  // The stream ends on a carriage return, so the last empty line has to count although no further
  // byte shows whether a line feed would have followed.
  EXPECT_EQ(run(cr), "");
  // DONE with or without the one space; with two the value is " [DONE]", read as JSON.
  EXPECT_EQ(run(event(chunk(Value{{"content", kAnswer}}, "stop")) + "data:[DONE]\n\n"), "");
  EXPECT_EQ(run(event(chunk(Value{{"content", kAnswer}}, "stop")) + "data:  [DONE]\n\n"),
            "AI stream chunk schema invalid.");
  // After DONE a comment or an empty line is fine; a missing final empty line is not.
  EXPECT_EQ(run(good_stream() + ": bye\n\n\n"), "");
  const std::string cut = good_stream();
  // Dropping one byte leaves "data: [DONE]" with its line end but without the empty line, so DONE
  // never takes effect and the stream stays incomplete.
  EXPECT_EQ(run(cut.substr(0, cut.size() - 1)),
            "AI stream is incomplete; no diagnosis was accepted.");
  // Here DONE has been handled, but "data" is a line without an end. Such a leftover makes the
  // stream incomplete, whereas a finished data line after DONE gets a sentence of its own in
  // Faults.
  EXPECT_EQ(run(cut + "data"), "AI stream is incomplete; no diagnosis was accepted.");
}

TEST(StreamDecoder, Faults) {
  const std::string start = content_event(kAnswer);
  const std::string completed = start + kStop;
  // A second stop chunk is accepted after completion only because it carries usage; the case that
  // repeats kStop unchanged is refused.
  Value with_usage = chunk(Value::object(), "stop");
  with_usage["usage"] = Value{{"total_tokens", 1}};
  Value accounting{{"id", "chatcmpl-1"},
                   {"object", "chat.completion.chunk"},
                   {"model", kModel},
                   {"choices", Value::array()},
                   {"usage", Value{{"total_tokens", 1}}}};
  // Without usage, a chunk with no choices accounts for nothing, and the table expects a refusal
  // both before and after completion.
  Value empty_choices = accounting;
  empty_choices.erase("usage");
  // The second choice is a copy of the first, so both are well formed and only their number is at
  // fault.
  Value two_choices = chunk(Value{{"content", "x"}});
  two_choices["choices"].push_back(two_choices["choices"][0]);
  struct Case {
    std::string name;
    std::string stream;
    std::string_view sentence;  // "" : the stream resolves
  };
  // Many faulty streams stop right after the offending chunk or line. The expected sentence
  // therefore shows that the fault was noticed there, as finish would otherwise call the stream
  // incomplete. Single lines such as "event: ping" and "foo" are refused without waiting for the
  // empty line that ends an event. Metadata may go missing but not change: a provider named once
  // and then left out passes, while a different name fails.
  const Case cases[] = {
      {"accounting after completion", completed + event(accounting) + kDone, ""},
      {"repeated stop with usage", completed + event(with_usage) + kDone, ""},
      {"null error", content_event(kAnswer, Value{{"error", nullptr}}) + kStop + kDone, ""},
      {"unknown chunk keys",
       content_event(kAnswer, Value{{"created", 1}, {"choice.logprobs", nullptr}}) + kStop + kDone,
       ""},
      {"provider then none", content_event(kAnswer, Value{{"provider", "Up"}}) + kStop + kDone, ""},
      {"message event", "event: message\n" + start + kStop + kDone, ""},
      {"error object", content_event(kAnswer, Value{{"error", Value::object()}}),
       "AI provider reported a stream failure."},
      {"event type", "event: ping\n", "AI stream event type unsupported."},
      {"field case", "Data: x\n", "AI stream field unsupported."},
      {"unknown field", "foo\n", "AI stream field unsupported."},
      {"bad utf-8 comment", ":\xff\n", "AI stream UTF-8 invalid."},
      {"data after done", completed + kDone + "data: x\n", "AI stream sent data after DONE."},
      {"done before stop", start + kDone,
       "AI stream ended without a successful content completion."},
      {"done with empty content", event(chunk(Value{{"content", ""}}, "stop")) + kDone,
       "AI stream ended without a successful content completion."},
      {"not a chunk", "data: {\"id\":1}\n\n", "AI stream chunk schema invalid."},
      {"unknown delta key", event(chunk(Value{{"content", "x"}, {"audio", nullptr}})),
       "AI stream chunk schema invalid."},
      {"duplicate key", "data: {\"id\":\"a\",\"id\":\"a\"}\n\n", "AI stream chunk schema invalid."},
      {"other object", content_event("x", Value{{"object", "chat.completion"}}),
       "AI stream response identity changed."},
      {"other model", content_event("x", Value{{"model", "other"}}),
       "AI stream response identity changed."},
      {"id drift", start + content_event("x", Value{{"id", "chatcmpl-2"}}),
       "AI stream response identity changed."},
      {"provider drift",
       content_event("a", Value{{"provider", "Up"}}) +
           content_event("b", Value{{"provider", "Other"}}),
       "AI provider-reported routing metadata changed."},
      {"empty choices early", event(empty_choices),
       "AI stream empty choice is not terminal accounting."},
      {"empty choices no usage", completed + event(empty_choices),
       "AI stream empty choice is not terminal accounting."},
      {"two choices", event(two_choices),
       "AI stream returned more than the single requested choice."},
      {"index 1", content_event("x", Value{{"choice.index", 1}}),
       "AI stream returned more than the single requested choice."},
      {"tool call", event(chunk(Value{{"tool_calls", Value::array()}})),
       "AI returned an unsupported role, refusal or tool call."},
      {"content after stop", completed + content_event("x"),
       "AI stream changed after its terminal completion."},
      {"stop without usage after stop", completed + kStop,
       "AI stream changed after its terminal completion."},
      {"length finish", event(chunk(Value{{"content", "x"}}, "length")),
       "AI response did not finish successfully."},
  };
  // Each case gets a new decoder through run, since a fault in one would close it for the next.
  for (const auto& c : cases) EXPECT_EQ(run(c.stream), c.sentence) << c.name;
}

// A chunk in any form the strict reader accepts is taken, and any member it refuses refuses the
// chunk, whether the chunk is the plain object of one choice or not.
TEST(StreamDecoder, ChunkShapesAsTheStrictReaderReadsThem) {
  const Value stop_choice{{"index", 0}, {"delta", Value::object()}, {"finish_reason", "stop"}};
  // Takes the chunk by value, so the shared plain chunk stays unchanged from case to case.
  auto with = [](Value v, const std::string& key, Value member) {
    v[key] = std::move(member);
    return v;
  };
  auto with_choice = [](Value v, const std::string& key, Value member) {
    v["choices"][0][key] = std::move(member);
    return v;
  };
  const Value plain = chunk(Value{{"content", kAnswer}});
  // The positional forms: the chunk, its choice and its delta as arrays in declared order.
  const Value positional_delta = Value::array({nullptr, kAnswer});
  // Index, delta and finish reason, in that order. In the delta array content takes the second
  // place, after a null.
  const Value positional_choice = Value::array({0, positional_delta, nullptr});
  const Value positional_chunk = Value::array(
      {"chatcmpl-1", "chat.completion.chunk", kModel, nullptr, Value::array({positional_choice})});
  // The cases hold views of this string, so it must outlive the table.
  const std::string bad = "AI stream chunk schema invalid.";
  struct Case {
    std::string name;
    Value first;  // the content chunk; a stop chunk and DONE follow
    std::string_view sentence;
  };
  // Shape is judged before meaning. A malformed second choice gives the schema sentence and not
  // the one about more than one choice, and index -1 is a schema fault while index 1 in Faults is
  // not. An index of 0.0 is refused although it equals 0, because the reader wants an integer. The
  // positional chunk passes with 5 entries and fails with 8.
  const Case cases[] = {
      {"plain", plain, ""},
      {"positional chunk", positional_chunk, ""},
      {"positional choice", with(plain, "choices", Value::array({positional_choice})), ""},
      {"positional delta", with_choice(plain, "delta", positional_delta), ""},
      {"role and nulls", chunk(Value{{"role", "assistant"}, {"content", kAnswer},
                                     {"refusal", nullptr}, {"reasoning", "r"}}),
       ""},
      {"id a number", with(plain, "id", 1), bad},
      {"object missing", [&] { Value v = plain; v.erase("object"); return v; }(), bad},
      {"provider a number", with(plain, "provider", 1), bad},
      {"choices an object", with(plain, "choices", Value::object()), bad},
      {"choice a string", with(plain, "choices", Value::array({"x"})), bad},
      {"index negative", with_choice(plain, "index", -1), bad},
      {"index fractional", with_choice(plain, "index", 0.0), bad},
      {"delta missing", [&] { Value v = plain; v["choices"][0].erase("delta"); return v; }(), bad},
      {"content a number", with_choice(plain, "delta", Value{{"content", 1}}), bad},
      {"role a number", with_choice(plain, "delta", Value{{"role", 1}, {"content", "x"}}), bad},
      {"finish reason a number", with_choice(plain, "finish_reason", 1), bad},
      {"second choice malformed", with(plain, "choices", Value::array({plain["choices"][0], 5})),
       bad},
      {"positional chunk too long",
       [&] { Value v = positional_chunk; for (int i = 0; i < 3; ++i) v.push_back(nullptr); return v; }(),
       bad},
  };
  for (const auto& c : cases) EXPECT_EQ(run(event(c.first) + kStop + kDone), c.sentence) << c.name;
}

TEST(StreamDecoder, BoundsAtTheLimitAndOneBeyond) {
  // A line of 131,072 bytes passes (a comment), 131,073 fail.
  EXPECT_TRUE(decoder().push(":" + std::string(131'071, 'c') + "\n"));
  EXPECT_EQ(decoder().push(":" + std::string(131'072, 'c') + "\n").error(),
            "AI stream line exceeds its bound.");
  // The same limit when the line arrives in pieces.
  {
    // 1 + 100,000 + 31,072 makes 131,073 bytes with no line end yet, so the bound applies to the
    // pending line and does not wait for it to finish.
    StreamDecoder d = decoder();
    ASSERT_TRUE(d.push(":" + std::string(100'000, 'c')));
    EXPECT_EQ(d.push(std::string(31'072, 'c')).error(), "AI stream line exceeds its bound.");
  }
  // Event data, line feeds included, stays below 131,072 bytes. One line cannot reach that (the
  // line bound comes first), so two data lines do: 131,067 + 4 bytes pass, 131,067 + 5 fail.
  const std::string first = "data: " + std::string(131'066, 'x') + "\n";
  // The first line is 6 + 131,066 = 131,072 bytes, exactly the line bound. No empty line follows,
  // so the x's are never read as JSON and only their size matters.
  EXPECT_TRUE(decoder().push(first + "data: " + std::string(4, 'x') + "\n"));
  EXPECT_EQ(decoder().push(first + "data: " + std::string(5, 'x') + "\n").error(),
            "AI stream event exceeds its bound.");
  // Content of 65,536 bytes is accepted; 65,537 fail.
  {
    StreamDecoder d = decoder();
    // The bound covers the content of all chunks together: the single byte of the next chunk is
    // what exceeds it. The text need not be a valid answer, as finish is not called.
    EXPECT_TRUE(d.push(content_event(std::string(65'536, 'a'))));
    EXPECT_EQ(d.push(content_event("a")).error(), "AI response exceeds its content bound.");
  }
  // 4,096 events, the last being DONE, are accepted; a 4,097th fails.
  {
    StreamDecoder d = decoder();
    std::string events;
    // 4,094 content events, the stop and DONE add up to 4,096. Only the first carries the answer;
    // the rest are empty so that they count as events without altering it.
    for (int i = 0; i < 4094; ++i) events += content_event(i == 0 ? kAnswer : "");
    events += kStop + kDone;
    auto progress = d.push(events);
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->events, 4096u);
    EXPECT_TRUE(progress->done);
    StreamDecoder more = decoder();
    std::string over;
    // One byte of content each keeps the sum at about 4 KiB, far below the content bound, so the
    // event bound is the one that trips.
    for (int i = 0; i < 4096; ++i) over += content_event("a");
    EXPECT_EQ(more.push(over + content_event("a")).error(), "AI stream exceeds its event bound.");
  }
  // Exactly 2 MiB in total is accepted; any further non-empty piece fails, an empty one does not.
  {
    StreamDecoder d = decoder();
    const std::string comment = ":" + std::string(1022, 'c') + "\n";  // 1 KiB
    std::string mib;
    // 1,024 comments of 1 + 1,022 + 1 bytes give 1 MiB. Comments are used because they add neither
    // events nor content, which leaves the wire bound as the only limit in reach.
    for (int i = 0; i < 1024; ++i) mib += comment;
    ASSERT_TRUE(d.push(mib));
    ASSERT_TRUE(d.push(mib));
    EXPECT_TRUE(d.push(""));
    EXPECT_EQ(d.push("\n").error(), "AI stream exceeds its wire bound.");
  }
}

// A decoder serves one stream. After a fault or a call of finish, each further call gets the same
// sentence, even an empty push that an open decoder would accept.
TEST(StreamDecoder, ClosedAfterAnyFaultOrFinish) {
  StreamDecoder d = decoder();
  EXPECT_FALSE(d.push("bogus\n"));
  EXPECT_TRUE(d.closed());
  EXPECT_EQ(d.push("data: x\n").error(), "AI stream is closed.");
  EXPECT_EQ(d.push("").error(), "AI stream is closed.");
  EXPECT_EQ(d.finish(kSent).error(), "AI stream is closed.");
  StreamDecoder f = decoder();
  ASSERT_TRUE(f.push(good_stream()));
  EXPECT_TRUE(f.finish(kSent));
  EXPECT_EQ(f.finish(kSent).error(), "AI stream is closed.");
  EXPECT_EQ(f.push("").error(), "AI stream is closed.");
  // The answer's own faults come through finish.
  StreamDecoder wrong = decoder();
  // The stream itself is in order, so push succeeds; "{}" is judged as an answer only once finish
  // parses the collected content.
  ASSERT_TRUE(wrong.push(event(chunk(Value{{"content", "{}"}}, "stop")) + kDone));
  EXPECT_EQ(wrong.finish(kSent).error(), "AI structured output schema invalid.");
  EXPECT_EQ(StreamDecoder::new_for(kDiag, "").error(), "AI model identity invalid.");
  EXPECT_EQ(StreamDecoder::new_for(kDiag, "a b").error(), "AI model identity invalid.");
}

}  // namespace
}  // namespace terminal_provider::protocol
