/*
 * Covers the stages around a provider send without opening a connection: a reviewed preview is
 * rebuilt into an OriginalRequest, that request and an optional key become an HTTP request, the
 * response head is judged, and the pre-byte gate runs its callbacks. The preview from reviewed()
 * must agree with what OriginalRequest::checked() rebuilds from the same selection and payload.
 * Refusals are compared by their exact sentence, so a change of wording breaks these tests. Time
 * comes from a fake clock, except in the last test, where a real thread blocks on a Cancellation.
 */
#include "provider/transport.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "protocol_fixtures.h"
#include "provider/response.h"

namespace terminal_provider::transport {
namespace {

using namespace terminal_provider::test;
using protocol::WirePreview;

const std::string kPayload = payload_text("why?", {"error: disk full"});

// The result is dereferenced unchecked, so pass only a selection and protocol that do yield a
// preview.
WirePreview reviewed(const SelectedProfile& selection,
                     DiagnosisProtocol p = DiagnosisProtocol::Diagnosis) {
  return *protocol::preview_request_for(p, selection, kPayload, 1'048'576);
}

TEST(OriginalRequest, RebuildsOrRefuses) {
  const SelectedProfile selection = local_selection("stream");
  const WirePreview preview = reviewed(selection);
  auto original = OriginalRequest::checked(selection, kPayload, preview);
  ASSERT_TRUE(original) << original.error();
  EXPECT_EQ(original->request_url, preview.request_url);
  EXPECT_EQ(std::string_view(original->body.data(), original->body.size()), preview.body);
  EXPECT_EQ(original->kind, "ollama");
  EXPECT_EQ(original->provider_id, "quillspan-local-ollama");
  EXPECT_TRUE(original->stream);

  // Edits a copy, so every refused case starts again from the accepted preview and differs from it
  // in one field.
  auto changed = [&](auto edit) {
    WirePreview p = preview;
    edit(p);
    return p;
  };
  // The first edit flips the lowest bit of the middle body byte: the length still fits, but the
  // body no longer matches its digest. The digest edit picks 'b' when the first character is 'a'
  // and 'a' otherwise, so it always makes a real change. The live-diagnosis name is a known
  // protocol that does not belong to this preview, and gets the general refusal; the unknown name
  // "x" further down gets its own sentence.
  const WirePreview refused[] = {
      changed([](WirePreview& p) { p.body[p.body.size() / 2] ^= 1; }),
      changed([](WirePreview& p) { p.body_bytes += 1; }),
      changed([](WirePreview& p) { p.body_digest[0] = p.body_digest[0] == 'a' ? 'b' : 'a'; }),
      changed([](WirePreview& p) { p.request_url += "/"; }),
      changed([](WirePreview& p) { p.model_id = "other"; }),
      changed([](WirePreview& p) { p.stream = false; }),
      changed([](WirePreview& p) { p.wire_limit_bytes = 10; }),
      changed([](WirePreview& p) { p.protocol = "orvex-openai-live-diagnosis-2"; }),
      changed([](WirePreview& p) { p.state = WirePreview::State::unavailable; }),
  };
  for (const auto& p : refused) {
    auto r = OriginalRequest::checked(selection, kPayload, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalidOriginal);
  }
  // A changed payload byte or selection fails the same way.
  EXPECT_EQ(OriginalRequest::checked(selection, payload_text("why?", {"error: disk fulL"}), preview)
                .error(),
            kInvalidOriginal);
  SelectedProfile other = selection;
  other.registry_generation += 1;  // not in the body: still the same request
  EXPECT_TRUE(OriginalRequest::checked(other, kPayload, preview));
  // This copy still carries the raised generation that was just accepted, so the refusal can come
  // only from the endpoint.
  other.profile.endpoint = "http://127.0.0.1:11436/v1";
  EXPECT_EQ(OriginalRequest::checked(other, kPayload, preview).error(), kInvalidOriginal);
  EXPECT_EQ(OriginalRequest::checked(selection, kPayload,
                                     changed([](WirePreview& p) { p.protocol = "x"; }))
                .error(),
            "Unknown diagnosis protocol.");
}

// A view that owns nothing: the text behind it must outlive every use of the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Pins the accepted key shape from both sides: 8 to 8192 characters, with at most two '=' and
// those only at the end.
TEST(Bearer, KeyRules) {
  // The padded long key is 8190 letters plus two '=', which makes exactly 8192 characters, the
  // same length as the unpadded one.
  for (std::string key :
       std::vector<std::string>{"abcdefgh", "abcdefgh==", "a-._~+/9", std::string(8192, 'k'),
                                std::string(8190, 'k') + "=="}) {
    auto v = bearer(bytes(key));
    ASSERT_TRUE(v) << key.substr(0, 20);
    EXPECT_EQ(std::string_view(v->data(), v->size()), "Bearer " + key);
  }
  // Seven and 8193 characters miss the length range by one. The key made only of '=' is eight
  // long, so it fails for its content, and the trailing newline is refused, not trimmed.
  for (std::string key :
       std::vector<std::string>{"abcdefg", "abcdefgh===", "========", "abcd efgh", "abcd:efgh",
                                "abc=defgh", "abcdefgh\n", std::string(8193, 'k')}) {
    auto v = bearer(bytes(key));
    ASSERT_FALSE(v) << key.substr(0, 20);
    EXPECT_EQ(v.error(), kInvalidOriginal);
  }
}

TEST(HttpRequest, HeadersInOrderAndCredentialRule) {
  const SelectedProfile local = local_selection("stream");
  auto original = *OriginalRequest::checked(local, kPayload, reviewed(local));
  auto request = http_request(original, std::nullopt);
  ASSERT_TRUE(request);
  // Copied into a vector of strings so that one comparison checks names, values, order and the
  // absence of further headers.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [n, v] : request->headers)
    headers.emplace_back(n, std::string(v.begin(), v.end()));
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"},
                                                              {"Accept", "text/event-stream"},
                                                              {"Accept-Encoding", "identity"}}));
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->user_agent, "RuzarAvarero/1 native-diagnosis");
  EXPECT_FALSE(request->use_proxy);
  EXPECT_EQ(http_request(original, bytes("abcdefgh")).error(), kInvalidOriginal);

  // The credential rule follows kind, in both directions: "ollama" must come without a key,
  // "vibeproxy" must come with one, and an unknown kind is refused even with a valid key.
  original.kind = "vibeproxy";
  EXPECT_EQ(http_request(original, std::nullopt).error(), kInvalidOriginal);
  auto keyed = http_request(original, bytes("abcdefgh=="));
  ASSERT_TRUE(keyed);
  // Must stop the test on failure, because the next lines index the fourth header.
  ASSERT_EQ(keyed->headers.size(), 4u);
  EXPECT_EQ(keyed->headers[3].first, "Authorization");
  EXPECT_EQ(std::string(keyed->headers[3].second.begin(), keyed->headers[3].second.end()),
            "Bearer abcdefgh==");
  original.kind = "other";
  EXPECT_EQ(http_request(original, bytes("abcdefgh")).error(), kInvalidOriginal);
}

// The length goes only into content_length and adds no header, so the size cases below test that
// field by itself.
desktop_http::Head head(std::uint16_t status, std::vector<std::pair<std::string, std::string>> h,
                        std::optional<std::uint64_t> length = std::nullopt) {
  desktop_http::Head out;
  out.status = status;
  out.headers = std::move(h);
  out.content_length = length;
  return out;
}

TEST(ResponseHead, StatusTypeCodingAndLength) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H json{{"Content-Type", "application/json"}};
  const H sse{{"content-type", "text/event-stream"}};
  constexpr std::string_view kFormat = response::kFormat;
  // An empty sentence means the head is accepted.
  struct Case {
    desktop_http::Head head;
    bool stream;
    std::string_view sentence;
  };
  // Each size limit is tested on its last allowed value and one above: 131,072 and 131,073 bytes
  // for a whole reply, 2,097,152 and 2,097,153 for a stream. A repeated Content-Type or
  // Content-Encoding is refused even when both values agree, and 204 fails just as 500 does.
  const Case cases[] = {
      {head(200, json), false, ""},
      {head(200, H{{"Content-Type", "APPLICATION/JSON ; charset=utf-8"}}), false, ""},
      {head(200, sse), true, ""},
      {head(200, H{{"Content-Type", "text/event-stream"}, {"Content-Encoding", " IDENTITY "}}),
       true, ""},
      {head(401, json), false,
       "Provider authentication or access failed. Check the selected credential."},
      {head(403, json), false,
       "Provider authentication or access failed. Check the selected credential."},
      {head(402, json), false, "Provider credit is unavailable."},
      {head(404, json), false, "Selected provider, endpoint or model is unavailable."},
      {head(429, json), false, "Provider rate limit reached. Retry explicitly later."},
      {head(500, json), false, "Selected provider request failed. No fallback was attempted."},
      {head(204, json), false, "Selected provider request failed. No fallback was attempted."},
      {head(200, H{}), false, kFormat},
      {head(200, H{{"Content-Type", "application/json"}, {"Content-Type", "application/json"}}),
       false, kFormat},
      {head(200, sse), false, kFormat},
      {head(200, json), true, kFormat},
      {head(200, H{{"Content-Type", "application/json\x01"}}), false, kFormat},
      {head(200, H{{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}), false,
       kFormat},
      {head(200, H{{"Content-Type", "application/json"},
                   {"Content-Encoding", "identity"},
                   {"Content-Encoding", "identity"}}),
       false, kFormat},
      {head(200, json, 131'072), false, ""},
      {head(200, json, 131'073), false, "AI response exceeds its wire bound."},
      {head(200, sse, 2'097'152), true, ""},
      {head(200, sse, 2'097'153), true, "AI response exceeds its wire bound."},
  };
  for (const auto& c : cases) {
    auto r = response::headers(c.head, c.stream);
    EXPECT_EQ(r ? std::string() : r.error(), c.sentence)
        << c.head.status << " " << (c.head.headers.empty() ? "" : c.head.headers[0].second);
  }
}

TEST(Gates, OrderAndSentences) {
  core::FakeClock clock;
  const core::Instant deadline = clock.now() + std::chrono::seconds(10);
  std::vector<std::string> calls;
  std::string attempt_id = std::string(64, 'a');
  // Makes a callback that records its name and then returns the given status. It holds calls by
  // reference, so the list must outlive the gate.
  auto step = [&](std::string name, core::Status result = {}) {
    return [&calls, name, result] {
      calls.push_back(name);
      return result;
    };
  };
  // The review callback reads attempt_id by reference while review_id is a fixed copy, so editing
  // attempt_id later makes the two disagree without rebuilding the gate.
  GateState gate{.ownership = step("ownership"),
                 .runtime = step("runtime"),
                 .attempt_review_id =
                     [&] {
                       calls.push_back("review");
                       return attempt_id;
                     },
                 .review_id = std::string(64, 'a'),
                 .send_check = step("send"),
                 .second_check = step("second")};
  Cancellation cancel;
  ASSERT_TRUE(local_pre_byte_current(cancel, deadline, deadline, gate, clock));
  // Ownership runs last here, but first in ownership_gate, which leaves out second_check.
  EXPECT_EQ(calls, (std::vector<std::string>{"runtime", "review", "send", "second", "ownership"}));
  calls.clear();
  ASSERT_TRUE(ownership_gate(gate));
  EXPECT_EQ(calls, (std::vector<std::string>{"ownership", "runtime", "review", "send"}));

  attempt_id[0] = 'b';
  EXPECT_EQ(ownership_gate(gate).error(), kReviewChanged);
  EXPECT_EQ(local_pre_byte_current(cancel, deadline, deadline, gate, clock).error(),
            kReviewChanged);
  attempt_id[0] = 'a';
  GateState failing = gate;
  failing.second_check = step("second", core::fail("Host says no."));
  EXPECT_EQ(local_pre_byte_current(cancel, deadline, deadline, failing, clock).error(),
            "Host says no.");
  GateState empty;
  EXPECT_FALSE(ownership_gate(empty));

  // A deadline reached during the slow checks is caught by the second look.
  GateState slow = gate;
  // Because ownership is the last callback, advancing ten seconds here lands exactly on the
  // deadline after the other checks have passed. Reaching the deadline already counts as expired.
  slow.ownership = [&] {
    clock.advance(std::chrono::seconds(10));
    return core::Status{};
  };
  EXPECT_EQ(local_pre_byte_current(cancel, deadline, deadline, slow, clock).error(), kExpired);
  // The clock keeps those ten seconds, so the second deadline is reached while the first is still
  // an hour away; the second alone is enough to refuse.
  EXPECT_EQ(local_pre_byte_current(cancel, deadline + std::chrono::hours(1), deadline, gate, clock)
                .error(),
            kExpired);
  // Both deadlines now lie ahead, which leaves the cancel as the only cause of refusal.
  cancel.cancel();
  EXPECT_EQ(local_pre_byte_current(cancel, deadline + std::chrono::hours(1),
                                   deadline + std::chrono::hours(1), gate, clock)
                .error(),
            kCancelled);
}

TEST(Cancellation, WakesAWaiter) {
  Cancellation cancel;
  std::thread waiter([&] { cancel.cancelled(); });
  // Gives the waiter time to block first. Should the cancel win the race anyway, cancelled()
  // returns at once and the test still passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.cancel();
  waiter.join();  // returns only because the cancel woke it
  EXPECT_TRUE(cancel.is_cancelled());
  cancel.cancelled();  // already cancelled: returns at once
}

}  // namespace
}  // namespace terminal_provider::transport
