// Real sends to the stand-in provider (tests/service/provider.js) over loopback, through the
// HTTP layer, in the order the local send runs them: rebuild and check, gate on the opened
// connection, head check, body decoding.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/json.h"
#include "desktop/http.h"
#include "desktop/local_service.h"
#include "protocol_fixtures.h"
#include "provider/response.h"
#include "provider/transport.h"

namespace terminal_provider::transport {
namespace {

using core::json::Value;
using namespace terminal_provider::test;
using test_support::LocalService;

// The stream test builds a citation from the words "No rule" in this output, and the reader's
// finish() receives this same payload, so the two must be changed together.
const std::string kPayload =
    payload_text("Why does make fail?", {"make: *** No rule to make target 'all'.  Stop.\n"});

// Carries out of send() whatever the tests look at afterwards, since the reader, request and clock
// end with that call.
struct Sent {
  desktop_http::Result result;
  std::optional<std::string> failure;  // the reader's sentence
  // Stays at this failure when the send was stopped, because send() then skips finish(); a stopped
  // send can therefore not pass for an accepted answer.
  core::Result<protocol::ResolvedResponse> answer = core::fail("not finished");
  std::optional<desktop_http::Connection> connection;
  int hook_calls = 0;
  std::optional<desktop_http::Head> head;
};

// gtest builds a new fixture for each test, so a cancel or a during_gate hook set by one test does
// not leak into the next. Members are destroyed in reverse order, so the fixture lets go of its
// client before the provider goes away.
class Wire : public ::testing::Test {
 protected:
  LocalService provider{"provider.js"};
  std::shared_ptr<desktop_http::Client> client = desktop_http::Client::create().value();
  Cancellation cancel;
  std::function<void()> during_gate;  // runs inside the pre-byte gate's host check

  std::string endpoint() const { return provider.base() + "/v1"; }

  SelectedProfile selection(std::string capability) const {
    return local_selection(std::move(capability), endpoint());
  }

  // Every callback succeeds and both review ids are 64 times 'r', so with the deadline out of
  // reach only a cancel makes this gate refuse.
  GateState gate() {
    return GateState{.ownership = [] { return core::Status{}; },
                     .runtime = [] { return core::Status{}; },
                     .attempt_review_id = [] { return std::string(64, 'r'); },
                     .review_id = std::string(64, 'r'),
                     .send_check =
                         [this] {
                           // The hook is empty unless a test sets it, and calling an empty
                           // std::function throws. It is read when the gate runs, so a test may
                           // set it at any point before send().
                           if (during_gate) during_gate();
                           return core::Status{};
                         },
                     .second_check = [] { return core::Status{}; }};
  }

  // Runs one full send: preview, check, HTTP request, gate on the opened connection, then the
  // reader. No key is passed, so the selection must be of a kind that takes none.
  Sent send(DiagnosisProtocol protocol, const SelectedProfile& chosen,
            std::optional<std::string> url = std::nullopt) {
    Sent out;
    auto preview = protocol::preview_request_for(protocol, chosen, kPayload, 1'048'576);
    EXPECT_TRUE(preview && preview->state == protocol::WirePreview::State::prepared_locally);
    auto original = OriginalRequest::checked(chosen, kPayload, *preview);
    EXPECT_TRUE(original) << original.error();
    auto request = http_request(*original, std::nullopt);
    EXPECT_TRUE(request);
    if (url) request->url = *url;
    // Nothing advances this fake clock, so the 120-second deadline is not reached however slowly
    // the real exchange runs.
    core::FakeClock clock;
    const core::Instant deadline = clock.now() + std::chrono::seconds(120);
    const GateState g = gate();
    // Records the connection before asking the gate, so a refused connection still shows up in the
    // result. The lambda refers to locals of this function and must not be called after perform()
    // has returned.
    request->on_connection = [&](const desktop_http::Connection& c) {
      out.connection = c;
      ++out.hook_calls;
      return local_pre_byte_current(cancel, deadline, deadline, g, clock);
    };
    // Takes the model and the stream flag from the checked request, so the reply is judged against
    // what was really asked for.
    response::Reader reader(protocol, original->model_id, original->stream);
    // The transfer watches the same flag that the gate checks, so a single cancel() works before
    // the first byte as well as during the wait for a reply.
    out.result = client->perform(*request, reader, &cancel.flag());
    out.failure = reader.failure();
    out.head = reader.head();
    if (out.result.outcome != desktop_http::Outcome::stopped) out.answer = reader.finish(kPayload);
    return out;
  }

  // Call it before send(), so that the reply is in place when the request arrives.
  void script(Value response) {
    provider.call("POST", "/__control/script", Value{{"response", response}});
  }
  // Holds one entry for each provider request, in order of arrival; the control calls themselves
  // add none.
  Value log() { return provider.call("GET", "/__control/log", std::nullopt); }
};

TEST_F(Wire, BothProtocolsWholeAndStreamed) {
  const struct {
    DiagnosisProtocol protocol;
    std::string capability;
  } cases[] = {{DiagnosisProtocol::Diagnosis, "json"},
               {DiagnosisProtocol::Diagnosis, "stream"},
               {DiagnosisProtocol::LiveDiagnosis, "json"},
               {DiagnosisProtocol::LiveDiagnosis, "stream"}};
  // Lives outside the loop because the log keeps growing across sends: the first pass reads entry
  // 0, the fourth entry 3.
  std::size_t n = 0;
  for (const auto& c : cases) {
    const SelectedProfile chosen = selection(c.capability);
    Sent sent = send(c.protocol, chosen);
    ASSERT_EQ(sent.result.outcome, desktop_http::Outcome::complete) << sent.result.error;
    ASSERT_TRUE(sent.answer) << sent.answer.error();
    EXPECT_EQ(sent.answer->schema_version, c.protocol.schema_version());
    EXPECT_EQ(sent.answer->findings[0].citations[0].source_start_byte, 0u);

    const Value entry = log()[n++];
    const auto preview = *protocol::preview_request_for(c.protocol, chosen, kPayload, 1'048'576);
    EXPECT_TRUE(entry["key_order_ok"].get<bool>()) << entry["reason"];
    EXPECT_EQ(entry["sha256"], preview.body_digest);
    EXPECT_EQ(entry["body_bytes"], preview.body_bytes);
    EXPECT_EQ(entry["path"], "/v1/chat/completions");
    std::vector<std::string> ours;
    for (const auto& h : entry["headers"]) {
      const std::string name = h[0];
      const std::string lower = core::ascii::lowered(name);
      // An Expect header would ask the server for an interim reply before the body is sent; the
      // HTTP layer must not add one.
      EXPECT_NE(lower, "expect");
      if (lower == "user-agent") {
        EXPECT_EQ(h[1], "RuzarAvarero/1 native-diagnosis");
      }
      // Headers such as Host are left out of the comparison. Authorization is kept in, so that an
      // unwanted credential would appear as an extra entry and fail the check. The name is stored
      // as received, which also pins its spelling.
      if (lower == "content-type" || lower == "accept" || lower == "accept-encoding" ||
          lower == "authorization")
        ours.push_back(name + ": " + h[1].get<std::string>());
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/json",
                                              c.capability == "stream" ? "Accept: text/event-stream"
                                                                       : "Accept: application/json",
                                              "Accept-Encoding: identity"}));
    // The connection hook ran once, and saw the same two ends as the response head carries.
    EXPECT_EQ(sent.hook_calls, 1);
    // Guards the optionals dereferenced below; the two ends inside the head are optional as well.
    ASSERT_TRUE(sent.connection && sent.head && sent.head->peer && sent.head->local);
    EXPECT_EQ(sent.connection->peer, *sent.head->peer);
    EXPECT_EQ(sent.connection->local, *sent.head->local);
    EXPECT_EQ(sent.head->peer->ip, "127.0.0.1");
    EXPECT_EQ(sent.head->peer->port, provider.port());
  }
}

TEST_F(Wire, RouterBodyCheckedByTheStandIn) {
  // The router's endpoint is fixed; the same body goes to the stand-in for its own check.
  const SelectedProfile chosen = router_selection("json");
  auto preview =
      *protocol::preview_request_for(DiagnosisProtocol::Diagnosis, chosen, kPayload, 1'048'576);
  auto original = *OriginalRequest::checked(chosen, kPayload, preview);
  original.kind = "ollama";  // no credential towards the stand-in
  auto request = *http_request(original, std::nullopt);
  // Changed on the finished request, because checked() refuses a preview whose URL differs. The
  // body is untouched, so its digest can still be compared with the preview.
  request.url = endpoint() + "/chat/completions";
  response::Reader reader(DiagnosisProtocol::Diagnosis, "vendor/model", false);
  // Goes straight to the client without send(), so this exchange runs without the fixture's gate
  // and cancel flag.
  ASSERT_EQ(client->perform(request, reader).outcome, desktop_http::Outcome::complete);
  const Value entry = log()[0];
  EXPECT_TRUE(entry["key_order_ok"].get<bool>()) << entry["reason"];
  EXPECT_EQ(entry["sha256"], preview.body_digest);
  EXPECT_TRUE(reader.finish(kPayload));
}

TEST_F(Wire, HeadFaultsFromTheStandIn) {
  struct Case {
    Value response;
    bool stream;
    std::string_view sentence;
  };
  // Headers travel as an array of pairs, not as an object, so a name can appear twice and the
  // order is kept.
  const auto headers = [](std::vector<std::pair<std::string, std::string>> h) {
    Value out = Value::array();
    for (auto& [n, v] : h) out.push_back(Value::array({n, v}));
    return out;
  };
  // The size limit is met in two ways. A declared length of 131073 is refused although the body is
  // just "{}", and 131,073 real bytes are refused without a Content-Length header in the script.
  // With 131,072 spaces the body fits the limit and gets as far as the schema check, which fails
  // because blanks hold no completion.
  const Case cases[] = {
      {Value{{"status", 403}, {"body", "{}"}}, false,
       "Provider authentication or access failed. Check the selected credential."},
      {Value{{"status", 429}, {"body", "{}"}}, true,
       "Provider rate limit reached. Retry explicitly later."},
      {Value{{"status", 503}, {"body", "{}"}}, false,
       "Selected provider request failed. No fallback was attempted."},
      {Value{{"headers", headers({{"Content-Type", "application/json"},
                                  {"Content-Type", "application/json"}})},
             {"body", "{}"}},
       false, response::kFormat},
      {Value{{"headers",
              headers({{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}})},
             {"body", "{}"}},
       false, response::kFormat},
      {Value{{"headers", headers({{"Content-Type", "text/event-stream"}})}, {"body", "{}"}}, false,
       response::kFormat},
      {Value{{"headers",
              headers({{"Content-Type", "application/json"}, {"Content-Length", "131073"}})},
             {"body", "{}"},
             {"framing", "close"}},
       false, "AI response exceeds its wire bound."},
      {Value{{"headers", headers({{"Content-Type", "application/json"}})},
             {"body", Value{{"fill", 131'073}, {"byte", " "}}},
             {"framing", "close"}},
       false, "AI response exceeds its wire bound."},
      {Value{{"headers", headers({{"Content-Type", "application/json"}})},
             {"body", Value{{"fill", 131'072}, {"byte", " "}}},
             {"framing", "close"}},
       false, "AI completion schema invalid."},
  };
  for (const auto& c : cases) {
    script(c.response);
    Sent sent = send(DiagnosisProtocol::Diagnosis, selection(c.stream ? "stream" : "json"));
    // The reader's own failure is asked first, since it names the cause; the answer counts only
    // when the reader has no complaint.
    const std::string got = sent.failure  ? *sent.failure
                            : sent.answer ? std::string("accepted")
                                          : sent.answer.error();
    EXPECT_EQ(got, c.sentence) << c.response.dump().substr(0, 120);
  }
}

// Returns the data line without any line ending, so each case can choose its own endings and split
// them between writes. Giving another model produces the drifting stream.
std::string sse_chunk(Value delta, Value finish = nullptr,
                      std::string model = std::string(kModel)) {
  Value c{{"id", "chatcmpl-x"},
          {"object", "chat.completion.chunk"},
          {"model", model},
          {"choices",
           Value::array({Value{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
  return "data: " + core::json::write(c);
}

// A stream is accepted only when its [DONE] event is complete. An empty line ends an event, so a
// body that stops after "data: [DONE]" and a single newline is still incomplete.
TEST_F(Wire, StreamsCutSplitTrickledAndDrifting) {
  // The answer is JSON text that travels as a string inside the chunk's own JSON, so it is encoded
  // twice.
  const std::string answer = core::json::write(
      Value{{"schema_version", 1},
            {"findings",
             Value::array({finding("No rule for all.", Value::array({citation("No rule")}))})},
            {"proposal_draft", nullptr}});
  const std::string first = sse_chunk(Value{{"role", "assistant"}, {"content", answer}});
  const std::string stop = sse_chunk(Value::object(), "stop");
  const Value sse = Value::array({Value::array({"Content-Type", "text/event-stream"})});
  auto pieces = [](std::vector<std::string> parts, int delay = 0) {
    Value out = Value::array();
    for (auto& p : parts) out.push_back(Value{{"data", p}, {"delay_ms", delay}});
    return out;
  };
  struct Case {
    std::string name;
    Value response;
    std::string_view sentence;  // "accepted" when the answer resolves
  };
  // Joined together, the writes of the first case give the chunk, CRLF CRLF, the stop chunk, CRLF
  // CRLF, the [DONE] line and CRLF CRLF. Four of the six CRLF pairs are split between two writes,
  // so a reader that took a late LF for a second line ending would see empty lines that are not
  // there.
  const Case cases[] = {
      {"CR and LF in separate writes",
       Value{{"headers", sse},
             {"framing", "close"},
             {"chunks",
              pieces({first, "\r", "\n\r", "\n" + stop + "\r", "\n\r\ndata: [DONE]\r", "\n\r\n"},
                     5)}},
       "accepted"},
      {"trickle",
       Value{{"headers", sse},
             {"framing", "chunked"},
             {"chunks",
              [&] {
                std::vector<std::string> parts;
                const std::string all = first + "\n\n" + stop + "\n\ndata: [DONE]\n\n";
                // Cuts every 97 bytes without regard to lines or JSON tokens. The last piece may
                // be shorter, since substr stops at the end: 200 bytes would give 97, 97 and 6.
                for (std::size_t i = 0; i < all.size(); i += 97) parts.push_back(all.substr(i, 97));
                return pieces(parts, 1);
              }()}},
       "accepted"},
      {"cut inside a chunk",
       Value{{"headers", sse},
             {"framing", "close"},
             {"body", first + "\n\n" + stop + "\n\ndata: [DONE]\n\n"},
             {"break_after", 40}},
       "AI stream is incomplete; no diagnosis was accepted."},
      {"cut before the final empty line",
       Value{{"headers", sse},
             {"framing", "close"},
             {"body", first + "\n\n" + stop + "\n\ndata: [DONE]\n"}},
       "AI stream is incomplete; no diagnosis was accepted."},
      {"model drift",
       Value{{"headers", sse},
             {"framing", "close"},
             {"body", first + "\n\n" + sse_chunk(Value::object(), "stop", "other") + "\n\n"}},
       "AI stream response identity changed."},
      {"bad event", Value{{"headers", sse}, {"framing", "close"}, {"body", "event: ping\n\n"}},
       "AI stream event type unsupported."},
      {"bad chunk", Value{{"headers", sse}, {"framing", "close"}, {"body", "data: {]\n\n"}},
       "AI stream chunk schema invalid."},
      {"oversize content",
       Value{{"headers", sse},
             {"framing", "close"},
             {"body", sse_chunk(Value{{"content", std::string(65'537, 'a')}}) + "\n\n"}},
       "AI response exceeds its content bound."},
  };
  // In the oversize case 65,537 letters stay far below the 2,097,152-byte limit for streams, so it
  // is the separate content bound that refuses them.
  for (const auto& c : cases) {
    script(c.response);
    Sent sent = send(DiagnosisProtocol::Diagnosis, selection("stream"));
    // The drifting, malformed and oversize streams also lack [DONE], yet the specific fault must
    // be reported, not the missing end.
    const std::string got = sent.failure  ? *sent.failure
                            : sent.answer ? std::string("accepted")
                                          : sent.answer.error();
    EXPECT_EQ(got, c.sentence) << c.name;
  }
}

TEST_F(Wire, CancelWakesAStalledSendAtOnce) {
  // A line that starts with a colon is a comment in an event stream, so the reader receives bytes
  // but no event.
  script(Value{{"headers", Value::array({Value::array({"Content-Type", "text/event-stream"})})},
               {"framing", "close"},
               {"body", ": waiting\n"},
               {"hang", true}});
  std::thread canceller([&] {
    // The delay lets the send get past its gate and into the wait. A cancel that landed during the
    // gate would give failed_to_send instead, as the next test shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel.cancel();
  });
  Sent sent = send(DiagnosisProtocol::Diagnosis, selection("stream"));
  // Joined before the check, because destroying a std::thread that is still joinable ends the
  // program.
  canceller.join();
  // The reply never ends: only the cancel can have ended the wait.
  EXPECT_EQ(sent.result.outcome, desktop_http::Outcome::stopped);
}

TEST_F(Wire, CancelBeforeTheFirstByteSendsNothing) {
  // This runs inside send_check, after the gate has begun, so the refusal shows that the gate
  // looks at the cancel again once its callbacks have run.
  during_gate = [this] { cancel.cancel(); };  // lands while the gate runs its checks
  Sent sent = send(DiagnosisProtocol::Diagnosis, selection("json"));
  // A refusal by the hook is told apart from a cancel during the transfer, which ends as stopped.
  EXPECT_EQ(sent.result.outcome, desktop_http::Outcome::failed_to_send);
  EXPECT_TRUE(sent.result.refused);
  EXPECT_EQ(sent.result.error, kCancelled);
  ASSERT_TRUE(sent.connection);  // the connection was opened, and refused
  EXPECT_EQ(log().size(), 0u);
  EXPECT_GE(provider.call("GET", "/__control/connections", std::nullopt)["connections"].get<int>(),
            1);
}

}  // namespace
}  // namespace terminal_provider::transport
