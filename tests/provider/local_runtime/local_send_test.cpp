// The one send to the owned local runtime, end to end: a reviewed, acknowledged and confirmed
// request goes to the stand-in runtime (a real process on 127.0.0.1:11435 proven to own the
// connection), whose request log witnesses what reached it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <atomic>
#include <thread>

#include "assistant/owners/local_ai_owner.h"
#include "assistant/request/context_network.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/context_send_consent.h"
#include "assistant/request/request_world.h"
#include "provider/model_world.h"
#include "provider/response.h"

namespace terminal::context_network {
namespace {

using namespace std::chrono_literals;
using context_request_ownership::NativeRequestReviews;
using core::json::Value;
namespace cc = context_provider_consent;
namespace sc = context_send_consent;
namespace transport = terminal_provider::transport;

constexpr std::uint64_t kNow = 1'704'067'200;

// Only the provider id differs from the shared fixture profile. It has to be kProviderId for a
// local send: the "other provider" case below shows that another id is refused as an invalid
// original.
terminal_provider::SelectedProfile owned_profile() {
  auto p = context_fixture::profile();
  p.profile.provider_id = std::string(kProviderId);
  return p;
}

// Content-Length is taken from the body's size in bytes, so a body of any length is framed
// correctly. The reason phrase "X" is the same for every status.
std::string completion_reply(std::string_view body, int status = 200) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

// The answer is JSON inside JSON: it is written to text first, and that text becomes the message's
// content string. It holds one finding with one citation, which is why the first test expects
// findings.size() to be 1.
std::string answer_body() {
  const Value answer{
      {"schema_version", 1},
      {"findings", Value::array({Value{
                       {"summary", "full"},
                       {"citations", Value::array({Value{{"source_id", "source:1"},
                                                         {"quote", "disk full"}}})}}})},
      {"proposal_draft", nullptr}};
  const Value message{{"role", "assistant"}, {"content", core::json::write(answer)}};
  const Value out{{"id", "chatcmpl-1"},
                  {"object", "chat.completion"},
                  {"model", kModelId},
                  {"choices", Value::array({Value{
                                  {"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  return core::json::write(out);
}

class LocalSend : public ::testing::Test {
 public:
  // The order matters: HOME is set before the runtime starts, and the owner needs a selection,
  // then a start, before it can give a lease. A failed assertion here makes gtest skip the test
  // body, while TearDown still runs.
  void SetUp() override {
    models.with_runtime();
    ::setenv("HOME", models.home.c_str(), 1);
    const auto pins = models.pins;
    ai.emplace([pins](const std::filesystem::path& folder) {
      return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
    });
    const Binding b = context_fixture::binding();
    // Returns the binding's own generation, so the account never looks changed while these tests
    // run.
    const auto current = [b] { return b.generation; };
    ASSERT_TRUE(ai->select(b, "x"));
    auto started = ai->start(models.root / "data" / "local-ai-runtime", b, "x", current);
    ASSERT_TRUE(started) << started.error();
    auto lease = ai->lease(b, "x", current);
    ASSERT_TRUE(lease) << lease.error();
    // Shared because each LocalSendInputs takes a copy of the pointer, while the fixture keeps its
    // own for the live gate and for the next case.
    live = std::make_shared<local_ai_owner::LiveLease>(std::move(*lease));
  }
  void TearDown() override {
    // Waits for the stop to finish, since the next test starts a runtime on the same fixed port.
    if (ai) ai->disable_and_wait();
  }

  // One request reviewed, retained, acknowledged, confirmed and prepared.
  struct Ready {
    std::unique_ptr<request_world::World> world;
    std::unique_ptr<NativeRequestReviews> owner;
    context_request_ownership::ReviewTicket ticket;
    std::optional<context_diagnosis_runtime::DiagnosisRuntime> runtime;
    std::optional<sc::SendPermit> permit;
    std::optional<PreparedSend> prepared;
  };
  // Each step consumes what the one before it gave, so none can be moved or left out. It returns
  // void because the ASSERT_ macros need that; results come back through r. Nothing is sent yet,
  // which lets a test alter r between this call and the send.
  void prepare(Ready& r, const terminal_provider::SelectedProfile& profile = owned_profile()) {
    r.world = std::make_unique<request_world::World>(profile);
    r.owner = std::make_unique<NativeRequestReviews>(r.world->clock);
    r.ticket = r.world->ticket();
    // Copied before the original is moved into the owner below. The copy still sees the attempt's
    // state, so tests can ask it whether the attempt was cancelled.
    r.runtime.emplace(r.world->request->runtime);
    auto& q = *r.world->request;
    ASSERT_TRUE(r.owner->retain(std::move(q.preview), std::move(q.review), std::move(q.runtime),
                                std::move(*r.world->cancel)));
    const Binding& b = r.world->binding;
    auto original = r.owner->begin_acknowledgement(b, r.ticket);
    ASSERT_TRUE(original) << original.error();
    // The draft reads the original, so it must be made and signed before the next line moves the
    // original into the owner.
    auto proof = cc::ConsentDraft::sign(cc::draft(*original, kNow).value(), key).value();
    ASSERT_TRUE(r.owner->retain_acknowledgement(b, r.ticket, std::move(*original), proof));
    auto confirmation = r.owner->begin_send_confirmation(b, r.ticket);
    ASSERT_TRUE(confirmation) << confirmation.error();
    auto permit = sc::SendConfirmation::accept(std::move(*confirmation), true);
    ASSERT_TRUE(permit) << permit.error();
    r.permit.emplace(std::move(*permit));
    auto prepared = r.owner->prepare_response_send(b, r.ticket);
    ASSERT_TRUE(prepared) << prepared.error();
    r.prepared.emplace(std::move(*prepared));
  }
  // Moves the prepared send and the permit out of r, so a Ready serves for one send. The owner and
  // the ticket go in as plain pointers, so r must outlive the call. Both fixed gates pass; the
  // live gate asks the real lease.
  core::Result<OwnedResponse> send(Ready& r) {
    LocalSendInputs in{.owner = r.owner.get(),
                       .ticket = &r.ticket,
                       .lease = live,
                       .dispatch_gate = [] { return core::Status{}; },
                       .live_gate = [this] { return live->check(); },
                       .connection_gate = [] { return core::Status{}; }};
    return PreparedSend::send_local(std::move(*r.prepared), std::move(*r.permit), std::move(in));
  }
  // Replaces any earlier reply. The temporary stream closes at the end of the statement, so the
  // whole reply is on disk before a send begins.
  void script(const std::string& reply) {
    std::ofstream(models.pins.executable + ".reply", std::ios::binary) << reply;
  }
  // A missing log reads as an empty string, because the stream fails to open and yields no
  // characters. Tests use that as proof that no request arrived.
  std::string requests() const {
    std::ifstream in(models.pins.executable + ".requests", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void forget_requests() { std::filesystem::remove(models.pins.executable + ".requests"); }

  // Declared before the owner and so destroyed after it: the runtime runs from files in this
  // world.
  test_support::ModelWorld models;
  std::optional<local_ai_owner::LocalAiOwner> ai;
  std::shared_ptr<local_ai_owner::LiveLease> live;
  core::ed25519::KeyPair key = core::ed25519::KeyPair::generate().value();
};

TEST_F(LocalSend, SendsTheExactRequestOnceAndReadsTheAnswer) {
  forget_requests();
  script(completion_reply(answer_body()));
  Ready r;
  prepare(r);
  // Copied now, because send moves the prepared request away.
  const std::string body(r.prepared->original.body.begin(), r.prepared->original.body.end());
  // A proxy in the environment is not used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  auto reply = send(r);
  ::unsetenv("http_proxy");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->lease.armed());
  EXPECT_EQ(reply->resolved.findings.size(), 1u);
  // Compared byte for byte, so the order and spelling of the headers count, and an extra header
  // would fail the test.
  const std::string head =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:11435\r\n"
      "User-Agent: RuzarAvarero/1 native-diagnosis\r\nContent-Type: application/json\r\n"
      "Accept: application/json\r\nAccept-Encoding: identity\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  const std::string request = head + body;
  // The log holds the request's length in decimal, a newline, then the raw bytes. A second request
  // would lengthen the log, so equality also proves that only one was sent.
  EXPECT_EQ(requests(), std::to_string(request.size()) + "\n" + request);
  // The reply is bound by the answer's decoder, which disarms its lease.
  reply->lease.disarm();
  // Success leaves the attempt alive, unlike the refusals in the next test, which cancel it.
  EXPECT_FALSE(r.runtime->cancelled());
}

TEST_F(LocalSend, RefusalsBeforeAnyByte) {
  struct Case {
    const char* name;
    // Runs after prepare, so the request was valid when reviewed and confirmed, and only the send
    // itself can notice the change.
    std::function<void(LocalSend&, Ready&)> change;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"localhost", [](LocalSend&, Ready& r) {
         r.prepared->original.request_url = "http://localhost:11435/v1/chat/completions";
       }, std::string(transport::kInvalidOriginal)},
      {"trailing slash", [](LocalSend&, Ready& r) {
         r.prepared->original.request_url += "/";
       }, std::string(transport::kInvalidOriginal)},
      {"other model", [](LocalSend&, Ready& r) {
         r.prepared->original.model_id = "qwen2.5:7b";
       }, std::string(transport::kInvalidOriginal)},
      {"other provider", [](LocalSend&, Ready& r) {
         r.prepared->original.provider_id = "local";
       }, std::string(transport::kInvalidOriginal)},
      {"confirmation expired, attempt alive", [](LocalSend&, Ready& r) {
         // Moves the world's clock, which the owner was built with, so no real time passes.
         r.world->clock->advance(30s);
       }, std::string(transport::kExpired)},
      {"connection gate refuses", [](LocalSend&, Ready&) {}, "Gate refused."},
  };
  for (const auto& c : cases) {
    forget_requests();
    script(completion_reply(answer_body()));
    Ready r;
    prepare(r);
    c.change(*this, r);
    core::Result<OwnedResponse> reply = core::fail("unset");
    // This case is picked by its name, because send always passes a connection gate that accepts.
    // Renaming the case in the table means renaming it here too.
    if (std::string(c.name) == "connection gate refuses") {
      LocalSendInputs in{.owner = r.owner.get(),
                         .ticket = &r.ticket,
                         .lease = live,
                         .dispatch_gate = [] { return core::Status{}; },
                         .live_gate = [this] { return live->check(); },
                         .connection_gate = [] { return core::fail("Gate refused."); }};
      reply = PreparedSend::send_local(std::move(*r.prepared), std::move(*r.permit), std::move(in));
    } else {
      reply = send(r);
    }
    ASSERT_FALSE(reply) << c.name;
    // For the gate case this also shows that the gate's own sentence comes back unchanged.
    EXPECT_EQ(reply.error(), c.expected) << c.name;
    EXPECT_EQ(requests(), "") << c.name;
    // A failed send ends the attempt.
    EXPECT_TRUE(r.runtime->cancelled()) << c.name;
    r.owner->clear();
  }
}

TEST_F(LocalSend, AnswerHeadAndBounds) {
  // 131,072 is 128 * 1024. Blanks are no valid answer, so even the body that fits ends in an
  // error, though a different one.
  const std::string bound_body(131'072, ' ');
  // The last field is the expected error; empty means any error except the wire bound.
  const std::vector<std::tuple<const char*, std::string, std::string>> cases{
      {"redirect is an answer, not followed",
       "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:11435/v1/other\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "Selected provider request failed. No fallback was attempted."},
      {"128 KiB is read", completion_reply(bound_body), ""},
      {"128 KiB + 1 is refused", completion_reply(bound_body + " "),
       std::string(terminal_provider::response::kWireBound)},
  };
  for (const auto& [name, reply_text, expected] : cases) {
    forget_requests();
    script(reply_text);
    Ready r;
    prepare(r);
    auto reply = send(r);
    ASSERT_FALSE(reply) << name;
    if (!expected.empty()) {
      EXPECT_EQ(reply.error(), expected) << name;
    } else {
      // Within the bound: the decoder, not the bound, refuses these blanks.
      EXPECT_NE(reply.error(), terminal_provider::response::kWireBound) << name;
    }
    // First and last match are at the same place when there is one request, but also when there is
    // none (both npos), so the next check rules out an empty log.
    EXPECT_EQ(requests().find("POST /v1/chat/completions"), requests().rfind("POST /v1/chat/completions"))
        << name << ": one request only";
    EXPECT_NE(requests(), "") << name;
    r.owner->clear();
  }
}

// A streamed answer may take 2 MiB on the wire: comment lines up to the bound are read (and the
// stream then lacks its answer); one byte more stops the read at the bound.
TEST_F(LocalSend, StreamedAnswerBound) {
  auto profile = owned_profile();
  profile.capability = "stream";
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
  std::string lines;
  lines.reserve(terminal_provider::response::kStreamBound + 1);
  while (lines.size() < terminal_provider::response::kStreamBound) lines += ": keep-alive 01\n";
  // The comment line is 16 bytes long and the bound is 2,097,152, so 131,072 lines fill it
  // exactly. A line whose length does not divide the bound would overshoot and fail here.
  ASSERT_EQ(lines.size(), terminal_provider::response::kStreamBound);
  for (const bool over : {false, true}) {
    forget_requests();
    // The head does not count towards the bound: the body alone already fills it. With no
    // Content-Length, the closing connection ends the body.
    script(head + lines + (over ? "\n" : ""));
    Ready r;
    prepare(r, profile);
    ASSERT_TRUE(r.prepared->read.stream);
    auto reply = send(r);
    ASSERT_FALSE(reply) << over;
    if (over) {
      EXPECT_EQ(reply.error(), terminal_provider::response::kWireBound);
    } else {
      EXPECT_NE(reply.error(), terminal_provider::response::kWireBound);
    }
    r.owner->clear();
  }
}

TEST_F(LocalSend, CancellingEndsTheExchangeOrTheReadAtOnce) {
  const std::vector<std::tuple<const char*, std::string, std::string>> cases{
      {"while waiting for the answer", "exchange 2000", std::string(transport::kCancelled)},
      {"while reading the answer", "read 2000", std::string(kResponseCancelled)},
  };
  for (const auto& [name, hold, expected] : cases) {
    script(completion_reply(answer_body()));
    std::ofstream(models.pins.executable + ".hold") << hold;
    Ready r;
    prepare(r);
    // The request is dropped from the owner (its attempt cancelled) once the exchange waits.
    std::atomic<bool> finished{false};
    // Waits until the request is in the log, then 100 ms more so that send is really waiting. The
    // finished flag ends the loop if send fails before any request arrives; without it, join would
    // hang.
    std::thread canceller([&] {
      while (requests().empty() && !finished) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);
      r.owner->clear();
    });
    const auto started = std::chrono::steady_clock::now();
    auto reply = send(r);
    const auto took = std::chrono::steady_clock::now() - started;
    finished = true;
    canceller.join();
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), expected) << name;
    // Well before the 2 s hold ends: the cancellation woke the wait.
    EXPECT_LT(took, 1500ms) << name;
    std::filesystem::remove(models.pins.executable + ".hold");
    // The next case's canceller takes a non-empty log as its signal, so an old entry would make it
    // cancel too early.
    forget_requests();
    // The stand-in serves one connection at a time: let it finish the held reply, so the next
    // connection is accepted (and can be proven) at once.
    std::this_thread::sleep_for(2500ms);
  }
}

}  // namespace
}  // namespace terminal::context_network
