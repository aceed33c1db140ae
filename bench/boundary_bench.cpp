// The policy boundary on realistic command requests, beside bare Cedar on the same policy and
// context, and one strict signature check of the authority payload, in one run:
//   BM_Boundary/<policy>   boundary::evaluate (envelope, record, checks, digest, adapter, Cedar)
//   BM_Cedar/<policy>      cedar::evaluate alone on the boundary's policy text and context
//   BM_VerifyPayload/<policy>  core::ed25519::verify of the signed authority text
// Policies: 0 = a policy text just under 16,384 bytes; 1 = about twenty policies.
#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.h"
#include "core/ed25519.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "policy/boundary.h"
#include "policy/canonical.h"
#include "policy/cedar.h"
#include "policy/model.h"

namespace {

namespace boundary = orvex_terminal_policy::boundary;
namespace canonical = orvex_terminal_policy::canonical;
namespace cedar = orvex_terminal_policy::cedar;
namespace model = orvex_terminal_policy::model;
using Value = core::json::Value;

// One rule of a workspace policy, varied by `i` so no two are alike.
std::string rule(int i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0:
      return "@id(\"observe-" + n + "\")\npermit(principal, action, resource) when {\n"
             "  context.kind == \"command\" && context.capability == \"printf-literal-v1\" &&\n"
             "  context.risk == \"observational\" && context.tenant == \"tenant-a\" &&\n"
             "  context.timeout_seconds <= 300 && context.argv.contains(\"%s\")\n};\n";
    case 1:
      return "forbid(principal, action, resource) when {\n"
             "  context.classification == \"production\" && context.risk == \"destructive\" &&\n"
             "  context.target == \"asset-" + n + "\"\n};\n";
    case 2:
      return "permit(principal, action, resource) when {\n"
             "  context.kind == \"command\" && context.workspace == \"workspace-" + n + "\" &&\n"
             "  context.environment has LC_ALL && context.stdin_mode == \"closed\"\n} unless {\n"
             "  context.credential_handle != \"\"\n};\n";
    default:
      return "forbid(principal, action, resource) when {\n"
             "  context.actor == \"user-" + n + "\" && context.output_limit_bytes > 1048576\n};\n";
  }
}

// Rules until the next would pass `limit` bytes, then a comment to reach exactly `limit`.
std::string policy_of_size(std::size_t limit) {
  std::string text;
  for (int i = 0;; ++i) {
    const std::string next = rule(i);
    if (text.size() + next.size() + 3 > limit) break;
    text += next;
  }
  text += "//";
  text.append(limit - text.size(), '.');
  return text;
}

std::string policy_of_rules(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += rule(i);
  return text;
}

struct Case {
  model::Trust trust;
  model::Envelope envelope;
  model::Request request;
  model::Authority authority;
  Value context;
  std::string signed_text;
  core::ed25519::PublicKey key{};
};

Case make_case(std::string policy) {
  static const auto pair = *core::ed25519::KeyPair::from_seed(core::sha256("bench authority"));
  Case c;
  c.key = pair.public_key();
  c.trust = {.scope = {.tenant_id = "tenant-a", .workspace_id = "workspace-1"},
             .actor_id = "user-1",
             .device_id = "00000000-0000-4000-8000-0000000000d1",
             .now = 1'700'000'000,
             .minimum_policy_revision = 1,
             .authority_keys = {{"authority-1", core::hex_encode(pair.public_key())}}};
  const model::Target target{.scope = c.trust.scope,
                             .revision_id = "revision-1",
                             .asset_id = "asset-1",
                             .endpoint = "https://cluster.example.test/",
                             .accepted = true,
                             .classification = "development"};
  const model::Adapter adapter{.id = "printf-literal-v1",
                               .executable = "/usr/bin/printf",
                               .executable_digest = std::string(64, 'e'),
                               .cwd = "/",
                               .environment = {{"LC_ALL", "C"}},
                               .config_path = "",
                               .config_digest = std::string(64, 'f'),
                               .config_mode = "none",
                               .credential_handle = std::nullopt};
  c.authority = {.schema = "orvex-boundary-1",
                 .evaluator = "cedar-4.12.0",
                 .normalization_version = 1,
                 .scope = c.trust.scope,
                 .actor_id = c.trust.actor_id,
                 .device_id = c.trust.device_id,
                 .membership_expires_at = c.trust.now + 86'400,
                 .device_status = "active",
                 .issued_at = c.trust.now - 10,
                 .expires_at = c.trust.now + 290,
                 .policy_revision = 4,
                 .policy_source = std::move(policy),
                 .target = target,
                 .adapter = adapter,
                 .providers = {},
                 .consent = std::nullopt};
  const std::string payload = canonical::canonical(c.authority.to_json()).value();
  c.signed_text = std::string(boundary::kAuthorityDomain) + "\n" + payload;
  c.envelope = {.key_id = "authority-1",
                .payload = payload,
                .signature = core::hex_encode(pair.sign(core::as_bytes(c.signed_text)))};
  c.request = {.schema_version = 1,
               .operation = {model::CommandOperation{.adapter = adapter,
                                                     .argv = {"%s", "deploy finished"},
                                                     .target = target,
                                                     .standard_input = model::Stdin::closed(),
                                                     .timeout_seconds = 30,
                                                     .output_limit_bytes = 65'536}},
               .prior_digest = std::nullopt};

  // The boundary's context for this request, built the same way.
  const auto receipt = boundary::evaluate(c.trust, c.envelope, c.request);
  Value ctx = Value::object();
  ctx["tenant"] = "tenant-a";
  ctx["workspace"] = "workspace-1";
  ctx["actor"] = "user-1";
  ctx["device"] = c.trust.device_id;
  ctx["kind"] = "command";
  ctx["risk"] = "observational";
  ctx["input_digest"] = receipt.input_digest.value_or("");
  ctx["target"] = "asset-1";
  ctx["target_endpoint"] = target.endpoint;
  ctx["target_revision"] = "revision-1";
  ctx["classification"] = "development";
  ctx["capability"] = adapter.id;
  ctx["executable"] = adapter.executable;
  ctx["executable_digest"] = adapter.executable_digest;
  ctx["argv"] = Value::array({"%s", "deploy finished"});
  ctx["environment"] = Value::object({{"LC_ALL", "C"}});
  ctx["cwd"] = "/";
  ctx["config_path"] = "";
  ctx["config_digest"] = adapter.config_digest;
  ctx["credential_handle"] = "";
  ctx["endpoint"] = target.endpoint;
  ctx["stdin_mode"] = "closed";
  ctx["timeout_seconds"] = 30;
  ctx["output_limit_bytes"] = 65'536;
  c.context = std::move(ctx);
  // Both paths must reach the same Cedar answer, or the comparison means nothing.
  if (!receipt.cedar || *receipt.cedar != cedar::evaluate(c.authority.policy_source, c.context) ||
      receipt.code != "allowed") {
    std::abort();
  }
  return c;
}

const Case& bench_case(std::int64_t which) {
  static const Case large = make_case(policy_of_size(16'383));
  static const Case twenty = make_case(policy_of_rules(20));
  return which == 0 ? large : twenty;
}

void BM_Boundary(benchmark::State& state) {
  const Case& c = bench_case(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(boundary::evaluate(c.trust, c.envelope, c.request));
  state.counters["policy_bytes"] = static_cast<double>(c.authority.policy_source.size());
}
BENCHMARK(BM_Boundary)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Cedar(benchmark::State& state) {
  const Case& c = bench_case(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(cedar::evaluate(c.authority.policy_source, c.context));
  state.counters["policy_bytes"] = static_cast<double>(c.authority.policy_source.size());
}
BENCHMARK(BM_Cedar)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_VerifyPayload(benchmark::State& state) {
  const Case& c = bench_case(state.range(0));
  const auto signature = core::hex_decode(c.envelope.signature).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(core::ed25519::verify(c.key, core::as_bytes(c.signed_text), signature));
  }
  state.counters["payload_bytes"] = static_cast<double>(c.envelope.payload.size());
}
BENCHMARK(BM_VerifyPayload)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
