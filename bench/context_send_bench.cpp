// The one send to the owned local runtime against a bare exchange with it: a streamed answer of
// 2 MiB in 4,096 events from the stand-in runtime (a real process on 127.0.0.1:11435), read by
// `PreparedSend::send_local` (owned connection proven before the first byte, permit, gates and
// deadlines, the decoder and the checks after every chunk) vs `desktop_http` posting the same
// body over a fresh connection and pushing the answer into the stream decoder (goal: within 2x).
// The request's review, acknowledgement and confirmation are made outside the timing.
// Compare the medians of one run:
//   context_send_bench --benchmark_repetitions=7 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "assistant/owners/local_ai_owner.h"
#include "assistant/request/context_network.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"
#include "assistant/request/context_send_consent.h"
#include "assistant/request/request_world.h"
#include "desktop/http.h"
#include "provider/model_world.h"
#include "provider/protocol.h"

namespace {

using namespace terminal;
using core::json::Value;
namespace cn = context_network;
namespace cc = context_provider_consent;
namespace sc = context_send_consent;
using context_request_ownership::NativeRequestReviews;

constexpr std::size_t kTarget = 2'097'152;
constexpr std::size_t kEvents = 4'096;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "context_send_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string escaped(std::string_view raw) {
  std::string out = core::json::write(Value(std::string(raw)));
  return out.substr(1, out.size() - 2);
}

std::string event(std::string_view content, std::string_view finish, std::size_t pad) {
  std::string out = R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","model":")";
  out += cn::kModelId;
  out += R"(","x":")";
  out.append(pad, 'p');
  out += R"(","choices":[{"index":0,"delta":{"content":")";
  out += escaped(content);
  out += R"("},"finish_reason":)";
  out += finish;
  out += "}]}\n\n";
  return out;
}

// The answer's text spread over 4,094 token events padded to 2 MiB, then the finishing event and
// the end marker: 4,096 events.
std::string stream_reply() {
  const Value quote = Value::array({Value{{"source_id", "source:1"}, {"quote", "disk full"}}});
  const Value answer{{"schema_version", 1},
                     {"findings", Value::array({Value{{"summary", "full"}, {"citations", quote}}})},
                     {"proposal_draft", nullptr}};
  const std::string text = core::json::write(answer);
  const std::size_t tokens = kEvents - 2;
  const std::string tail = event("", "\"stop\"", 0) + "data: [DONE]\n\n";
  const std::size_t per = (kTarget - tail.size()) / tokens;
  std::string body;
  for (std::size_t i = 0; i < tokens; ++i) {
    const std::string piece = i < text.size() ? text.substr(i, 1) : " ";
    const std::size_t bare = event(piece, "null", 0).size();
    body += event(piece, "null", per > bare ? per - bare : 0);
  }
  body.append(kTarget - tail.size() - body.size(), '\n');
  body += tail;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
}

terminal_provider::SelectedProfile stream_profile() {
  auto p = context_fixture::profile();
  p.profile.provider_id = std::string(cn::kProviderId);
  p.capability = "stream";
  return p;
}

struct World {
  World() {
    models.with_runtime();
    ::setenv("HOME", models.home.c_str(), 1);
    std::ofstream(models.pins.executable + ".reply", std::ios::binary) << stream_reply();
    const auto pins = models.pins;
    ai.emplace([pins](const std::filesystem::path& folder) {
      return terminal_provider::local_runtime::LocalRuntime::start_explicit(folder, pins);
    });
    const auto current = [b = binding] { return b.generation; };
    if (!ai->select(binding, "x")) die("select");
    if (auto started = ai->start(models.root / "data" / "local-ai-runtime", binding, "x", current);
        !started)
      die("runtime: " + started.error());
    auto lease = ai->lease(binding, "x", current);
    if (!lease) die("lease: " + lease.error());
    live = std::make_shared<local_ai_owner::LiveLease>(std::move(*lease));
  }
  ~World() {
    ai->disable_and_wait();
    // The stand-in appends every request it reads; nothing of it is needed afterwards.
    std::filesystem::remove(models.pins.executable + ".requests");
  }

  // One request reviewed, retained, acknowledged, confirmed and prepared.
  struct Ready {
    std::unique_ptr<request_world::World> world;
    std::unique_ptr<NativeRequestReviews> owner;
    context_request_ownership::ReviewTicket ticket;
    std::optional<sc::SendPermit> permit;
    std::optional<cn::PreparedSend> prepared;
  };
  void prepare(Ready& r) const {
    r.world = std::make_unique<request_world::World>(stream_profile(), binding);
    r.owner = std::make_unique<NativeRequestReviews>(r.world->clock);
    r.ticket = r.world->ticket();
    auto& q = *r.world->request;
    if (!r.owner->retain(std::move(q.preview), std::move(q.review), std::move(q.runtime),
                         std::move(*r.world->cancel)))
      die("retain");
    auto original = r.owner->begin_acknowledgement(binding, r.ticket);
    if (!original) die("acknowledge: " + original.error());
    auto proof = cc::ConsentDraft::sign(cc::draft(*original, 1'704'067'200).value(), key).value();
    if (!r.owner->retain_acknowledgement(binding, r.ticket, std::move(*original), proof))
      die("retain acknowledgement");
    auto confirmation = r.owner->begin_send_confirmation(binding, r.ticket);
    if (!confirmation) die("confirmation: " + confirmation.error());
    auto permit = sc::SendConfirmation::accept(std::move(*confirmation), true);
    if (!permit) die("permit: " + permit.error());
    r.permit.emplace(std::move(*permit));
    auto prepared = r.owner->prepare_response_send(binding, r.ticket);
    if (!prepared) die("prepare: " + prepared.error());
    r.prepared.emplace(std::move(*prepared));
  }

  Binding binding = context_fixture::binding();
  test_support::ModelWorld models;
  std::optional<local_ai_owner::LocalAiOwner> ai;
  std::shared_ptr<local_ai_owner::LiveLease> live;
  core::ed25519::KeyPair key = core::ed25519::KeyPair::generate().value();
};

World& world() {
  static World w;
  return w;
}

void BM_SendLocal(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<World::Ready>();
    w.prepare(*r);
    cn::LocalSendInputs in{.owner = r->owner.get(),
                           .ticket = &r->ticket,
                           .lease = w.live,
                           .dispatch_gate = [] { return core::Status{}; },
                           .live_gate = [&w] { return w.live->check(); },
                           .connection_gate = [] { return core::Status{}; }};
    state.ResumeTiming();
    auto reply = cn::PreparedSend::send_local(std::move(*r->prepared), std::move(*r->permit),
                                              std::move(in));
    if (!reply) die("send: " + reply.error());
    reply->lease.disarm();
    benchmark::DoNotOptimize(reply);
    state.PauseTiming();
    r->owner->clear();
    r.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTarget));
}
BENCHMARK(BM_SendLocal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same body posted by the bare HTTP layer; the answer pushed into the decoder as it arrives.
void BM_BareHttpIntoDecoder(benchmark::State& state) {
  World& w = world();
  World::Ready r;
  w.prepare(r);
  const auto& original = r.prepared->original;
  const std::string payload(r.prepared->read.payload.begin(), r.prepared->read.payload.end());
  auto client = desktop_http::Client::create();
  if (!client) die("client: " + client.error());
  struct Into : desktop_http::Handler {
    terminal_provider::protocol::StreamDecoder* decoder = nullptr;
    std::string error;
    desktop_http::Step on_head(const desktop_http::Head&) override {
      return desktop_http::Step::proceed;
    }
    desktop_http::Step on_data(std::span<const std::uint8_t> chunk) override {
      if (auto pushed = decoder->push(chunk); !pushed) {
        error = pushed.error();
        return desktop_http::Step::stop;
      }
      return desktop_http::Step::proceed;
    }
  };
  for (auto _ : state) {
    auto decoder = terminal_provider::protocol::StreamDecoder::new_for(
        terminal_provider::DiagnosisProtocol::Diagnosis, std::string(cn::kModelId));
    if (!decoder) die("decoder: " + decoder.error());
    desktop_http::Request request;
    request.method = "POST";
    request.url = original.request_url;
    request.headers = {{"Content-Type", core::secret_string("application/json")},
                       {"Accept", core::secret_string("text/event-stream")},
                       {"Accept-Encoding", core::secret_string("identity")}};
    request.body = core::SecretBytes(original.body.begin(), original.body.end());
    request.use_proxy = false;
    request.fresh_connection = true;
    Into into;
    into.decoder = &*decoder;
    const auto result = (*client)->perform(request, into);
    if (result.outcome != desktop_http::Outcome::complete || !into.error.empty())
      die("bare exchange: " + result.error + into.error);
    auto answer = decoder->finish(payload);
    if (!answer) die("finish: " + answer.error());
    benchmark::DoNotOptimize(answer);
  }
  r.owner->clear();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTarget));
}
BENCHMARK(BM_BareHttpIntoDecoder)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
