// The post-consumption stretch of a runbook execution, the one real latency budget of the step:
// from the consume answer to the committed dispatch boundary the device re-derives the original
// request, synchronises the policy again, verifies the consumption, saves the grant trust and
// commits the journal twice, all inside the consumption's 15-second dispatch window.
//
// Measured on real executions against the local service (real client, Secret Service, files),
// set against, in the same run, the same requests (replayed as the service logged them), the
// same durable commits (the same texts), the same credential-store writes with read-back and the
// consumption's two signature checks, done bare. The counters give the medians, the measured
// median as a share of the 15-second window and the ratio of the two medians.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/base64.h"
#include "core/durable.h"
#include "policy/distribution.h"
#include "policy/grants.h"
#include "policy/runbook_grants.h"
#include "runbook/granted_step.h"
#include "runbook/watched_layer.h"

namespace {

namespace rb = terminal_runbook_broker;
namespace grants = orvex_terminal_policy::grants;
using core::json::Value;
using Clock = std::chrono::steady_clock;

constexpr double kWindowSeconds = 15.0;

// One signed-in local service and device for the whole run, and what the last measured window
// held: the requests the service logged, the texts committed and the consume answer.
struct World {
  granted_step::GrantedStep r{test_support::Keys::system};
  rb::Selection selection = r.granted();
  int executions = 0;
  std::vector<Value> requests;
  std::vector<std::string> commits;
  std::optional<grants::ConsumptionPacket> packet;
  double measured_median = 0;
};

World& world() {
  static World w;
  return w;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string scratch_folder() {
  std::string templ = "/tmp/quillspan-bench-XXXXXX";
  if (!::mkdtemp(templ.data())) std::abort();
  return templ;
}

// One execution of a new grant; the seconds from the consume answer to the committed dispatch
// boundary, or nothing when the run did not succeed.
std::optional<double> measure(World& w) {
  rb::Selection chosen = w.executions == 0 ? w.selection : w.r.issue(w.selection.command);
  char operation[40];
  std::snprintf(operation, sizeof operation, "0b000000-0000-4000-8000-%012d", ++w.executions);
  chosen.operation_id = operation;
  const std::size_t logged = w.r.s.service.log().size();

  runbook_fixture::WatchedLayer layer;
  Clock::time_point start, end;
  std::atomic<bool> open{false}, armed{false};
  std::atomic<int> syncs{0};
  std::vector<std::string> written;
  std::optional<Value> answer;
  layer.seen = [&](std::string_view text) {
    if (!open || text.empty() || text.front() != '{') return;  // names are not committed texts
    written.emplace_back(text);
    if (text.find(R"("phase":"dispatch_boundary")") != std::string_view::npos) armed = true;
  };
  layer.after_sync = [&] {
    // The boundary's commit: its file, then its folder.
    if (armed && ++syncs == 2) {
      end = Clock::now();
      open = false;
    }
  };
  rb::ExecuteEnv env = w.r.env();
  env.command.journal_files = &layer;
  env.command.policy_commit.files = &layer;
  env.grant_files = &layer;
  env.after_consume = [&](const core::Result<Value>& reply) {
    start = Clock::now();
    open = true;
    if (reply) answer = *reply;
  };
  auto ran = rb::terminal_runbook_execute(env, w.r.commands, "main", w.r.s.origin(), w.r.s.scope,
                                          chosen);
  if (!ran || (*ran)["report"]["outcome"] != "succeeded" || syncs < 2 || !answer) return std::nullopt;

  // The requests after the consume request, as the service logged them.
  const Value log = w.r.s.service.log();
  std::vector<Value> after;
  bool seen_consume = false;
  for (std::size_t i = logged; i < log.size(); ++i) {
    const std::string url = log[i]["url"];
    if (seen_consume) after.push_back(log[i]);
    seen_consume = seen_consume || url.ends_with("/consume");
  }
  w.requests = std::move(after);
  w.commits = std::move(written);
  w.packet = grants::ConsumptionPacket::read(*answer).value();
  return std::chrono::duration<double>(end - start).count();
}

void report(benchmark::State& state, const std::vector<double>& seconds) {
  state.counters["median_ms"] = median(seconds) * 1000;
  state.counters["share_of_15s"] = median(seconds) / kWindowSeconds;
}

void BM_ConsumeAnswerToDispatchBoundary(benchmark::State& state) {
  World& w = world();
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto took = measure(w);
    if (!took) {
      state.SkipWithError("the execution did not succeed");
      break;
    }
    seconds.push_back(*took);
    state.SetIterationTime(*took);
  }
  w.measured_median = median(seconds);
  report(state, seconds);
  state.counters["requests"] = static_cast<double>(w.requests.size());
  state.counters["commits"] = static_cast<double>(w.commits.size());
}
BENCHMARK(BM_ConsumeAnswerToDispatchBoundary)
    ->Iterations(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SameWorkBare(benchmark::State& state) {
  World& w = world();
  if (w.requests.empty() && !measure(w)) {
    state.SkipWithError("no execution to copy");
    return;
  }
  auto& client = *w.r.s.client;
  const std::string folder = scratch_folder();
  platform::SecretServiceStore keys;
  const platform::CredentialKey item{w.r.s.env().app_id + ".bench", "bare"};
  const std::string secret = w.commits.empty() ? "{}" : w.commits.front();
  const std::span<const std::uint8_t> secret_bytes(
      reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size());
  const orvex_terminal_policy::distribution::KeyMap service_keys{
      {"grant-1", test_support::TestKey("grant-1").public_hex()},
      {"grant-root-1", test_support::TestKey("grant-root-1").public_hex()}};
  std::vector<double> seconds;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const Value& logged : w.requests) {
      desktop_api::DesktopApiRequest request{.url = w.r.s.origin() + logged["url"].get<std::string>(),
                                             .method = logged["method"],
                                             .headers = {{"content-type", "application/json"}}};
      const auto body = core::base64_decode(logged["body"].get<std::string>(),
                                            core::Base64Variant::kStandard);
      if (body && !body->empty())
        request.body = desktop_api::BodyText{core::SecretString(body->begin(), body->end())};
      const auto url = core::url::Url::parse(request.url).value();
      benchmark::DoNotOptimize(client.execute_url_bounded(std::move(request), url, 65'536));
    }
    for (const std::string& text : w.commits) {
      if (!core::durable::commit({.path = folder},
                                 {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}))
        state.SkipWithError("commit");
    }
    for (int i = 0; i < 2; ++i) {  // the policy and grant-trust high-water marks
      if (!keys.set(item, secret_bytes) || !keys.get(item)) state.SkipWithError("credential store");
    }
    if (!orvex_terminal_policy::distribution::verify_signature(
            service_keys, w.packet->envelope, orvex_terminal_policy::runbook_grants::kConsumedDomain) ||
        !orvex_terminal_policy::distribution::verify_signature(service_keys, w.packet->trust,
                                                               grants::kTrustDomain))
      state.SkipWithError("signature");
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    seconds.push_back(took);
    state.SetIterationTime(took);
  }
  (void)keys.remove(item);
  std::filesystem::remove_all(folder);
  report(state, seconds);
  if (median(seconds) > 0) state.counters["measured_to_bare"] = w.measured_median / median(seconds);
}
BENCHMARK(BM_SameWorkBare)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
