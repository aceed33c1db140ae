// Command and provider adapters and their text rules; `endpoint` against Node's WHATWG URL.
#include "policy/adapters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/authority_world.h"
#include "support/node.h"

namespace {

namespace adapters = orvex_terminal_policy::adapters;
namespace model = orvex_terminal_policy::model;
using test_support::AuthorityWorld;

model::Authority kubectl_authority(const AuthorityWorld& w, const char* classification) {
  auto a = w.authority();
  a.adapter = model::Adapter{.id = "kubectl-static-v1",
                             .executable = "/usr/local/bin/kubectl",
                             .executable_digest = std::string(64, 'e'),
                             .cwd = "/",
                             .environment = {},
                             .config_path = "/etc/kube/config",
                             .config_digest = std::string(64, 'f'),
                             .config_mode = "static-token-no-exec",
                             .credential_handle = "credential:cluster-1"};
  std::get<model::Target>(a.target).classification = classification;
  return a;
}

model::Operation command_of(const model::Authority& a, std::vector<std::string> argv) {
  auto request = AuthorityWorld::request(a);
  auto op = *request.operation.command();
  op.argv = std::move(argv);
  return {op};
}

std::vector<std::string> kubectl(const model::Authority& a, std::vector<std::string> rest) {
  std::vector<std::string> argv = {"--kubeconfig", a.adapter->config_path, "--server",
                                   std::get<model::Target>(a.target).endpoint};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

TEST(CommandAdapterTest, CapabilityRows) {
  const AuthorityWorld w;
  using Change = std::function<void(model::Authority&, model::CommandOperation&)>;
  struct Case {
    const char* name;
    Change change;
    const char* risk;  // nullptr: unsupported_capability
  } cases[] = {
      {"printf with the widest limits",
       [](auto&, auto& op) {
         op.timeout_seconds = 300;
         op.output_limit_bytes = 1'048'576;
       },
       "observational"},
      {"timeout 0", [](auto&, auto& op) { op.timeout_seconds = 0; }, nullptr},
      {"timeout 301", [](auto&, auto& op) { op.timeout_seconds = 301; }, nullptr},
      {"output 0", [](auto&, auto& op) { op.output_limit_bytes = 0; }, nullptr},
      {"output 1,048,577", [](auto&, auto& op) { op.output_limit_bytes = 1'048'577; }, nullptr},
      {"bounded stdin",
       [](auto&, auto& op) { op.standard_input = model::Stdin::bounded(std::string(64, 'a'), 1); },
       nullptr},
      {"LANG C and LC_ALL C.UTF-8",
       [](auto& a, auto& op) {
         op.adapter.environment = {{"LANG", "C"}, {"LC_ALL", "C.UTF-8"}};
         a.adapter = op.adapter;
       },
       "observational"},
      {"another variable",
       [](auto& a, auto& op) {
         op.adapter.environment = {{"PATH", "C"}};
         a.adapter = op.adapter;
       },
       nullptr},
      {"another value",
       [](auto& a, auto& op) {
         op.adapter.environment = {{"LANG", "en_US.UTF-8"}};
         a.adapter = op.adapter;
       },
       nullptr},
      {"17 arguments", [](auto&, auto& op) { op.argv.resize(17, "x"); }, nullptr},
      {"argument of 257 bytes", [](auto&, auto& op) { op.argv[1] = std::string(257, 'x'); },
       nullptr},
      {"argument of 256 bytes", [](auto&, auto& op) { op.argv[1] = std::string(256, 'x'); },
       "observational"},
      {"tab in an argument", [](auto&, auto& op) { op.argv[1] = "a\tb"; }, nullptr},
      {"C1 control in an argument", [](auto&, auto& op) { op.argv[1] = "a\xC2\x85" "b"; },
       nullptr},
      {"no adapter in the authority", [](auto& a, auto&) { a.adapter.reset(); }, nullptr},
      {"adapter differs",
       [](auto& a, auto&) { a.adapter->credential_handle = "credential:x"; }, nullptr},
      {"target differs",
       [](auto& a, auto&) { std::get<model::Target>(a.target).asset_id = "asset-2"; }, nullptr},
      {"local target", [&w](auto& a, auto&) { a.target = w.local_target(); }, nullptr},
      {"classification", [](auto& a, auto& op) {
         std::get<model::Target>(a.target).classification = "staging";
         op.target.classification = "staging";
       }, nullptr},
      {"relative executable",
       [](auto& a, auto& op) {
         op.adapter.executable = "usr/bin/printf";
         a.adapter = op.adapter;
       },
       nullptr},
      {"three arguments", [](auto&, auto& op) { op.argv.push_back("x"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = w.authority();
    auto op = *AuthorityWorld::request(a).operation.command();
    c.change(a, op);
    auto risk = adapters::command(a, {op});
    if (c.risk) {
      ASSERT_TRUE(risk) << risk.error();
      EXPECT_EQ(*risk, c.risk);
    } else {
      ASSERT_FALSE(risk);
      EXPECT_EQ(risk.error(), "unsupported_capability");
    }
  }

  struct Kubectl {
    const char* classification;
    std::vector<std::string> rest;
    const char* risk;
  } kubectl_cases[] = {
      {"development", {"rollout", "restart", "deployment", "web"}, "mutating"},
      {"production", {"rollout", "restart", "deployment", "web"}, "destructive"},
      {"development", {"delete", "pod", "web-1", "--wait=false"}, "destructive"},
      {"production", {"get", "pods", "--output=json"}, "observational"},
      {"production", {"get", "pods", "--output=json", "-A"}, nullptr},
      {"production", {"delete", "pod", "-web", "--wait=false"}, nullptr},
  };
  for (const auto& c : kubectl_cases) {
    SCOPED_TRACE(c.rest.front() + " " + c.classification);
    const auto a = kubectl_authority(w, c.classification);
    auto risk = adapters::command(a, command_of(a, kubectl(a, c.rest)));
    EXPECT_EQ(risk ? std::string(*risk) : "", c.risk ? c.risk : "");
  }
  // The argument after "--server" must be the target's endpoint.
  auto a = kubectl_authority(w, "development");
  auto argv = kubectl(a, {"get", "pods", "--output=json"});
  argv[3] = "https://other.example.test/";
  EXPECT_FALSE(adapters::command(a, command_of(a, argv)));
  // Credential handles.
  for (const auto& [handle, ok] : std::vector<std::pair<std::string, bool>>{
           {"credential:", false},
           {"credential:-x", false},
           {"credential:" + std::string(129, 'a'), false},
           {"credential:" + std::string(128, 'a'), true},
           {"credential:7", true}}) {
    SCOPED_TRACE(handle);
    auto k = kubectl_authority(w, "development");
    k.adapter->credential_handle = handle;
    EXPECT_EQ(adapters::command(k, command_of(k, kubectl(k, {"get", "pods", "--output=json"})))
                  .has_value(),
              ok);
  }
  // A provider operation.
  EXPECT_EQ(adapters::command(w.authority(), {AuthorityWorld::provider_operation()}).error(),
            "unsupported_capability");
}

TEST(ProviderAdapterTest, RouteAndConsentRows) {
  const AuthorityWorld w;
  using Change = std::function<void(model::Authority&, model::ProviderOperation&)>;
  struct Case {
    const char* name;
    Change change;
    const char* code;  // nullptr: accepted
  } cases[] = {
      {"matching route and consent", [](auto&, auto&) {}, nullptr},
      {"no consent", [](auto& a, auto&) { a.consent.reset(); }, "consent_required"},
      {"consent expiring now",
       [&w](auto& a, auto&) { a.consent->expires_at = w.trust.now; }, "consent_required"},
      {"consent for other content",
       [](auto& a, auto&) { a.consent->redacted_content_digest = std::string(64, 'c'); },
       "consent_required"},
      {"five redirects",
       [](auto&, auto& op) { op.redirects.assign(5, "https://r.example.test/"); },
       "egress_denied"},
      {"fallback", [](auto&, auto& op) { op.fallback = true; }, "egress_denied"},
      {"classification outside the four", [](auto&, auto& op) { op.classification = "secret"; },
       "egress_denied"},
      {"no matching rule", [](auto& a, auto&) { a.providers.clear(); }, "egress_denied"},
      {"content digest not a digest",
       [](auto&, auto& op) { op.redacted_content_digest = "D"; }, "egress_denied"},
      {"http endpoint off loopback",
       [](auto&, auto& op) { op.endpoint = "http://ai.example.test/v1"; }, "egress_denied"},
      {"local target for a remote provider", [&w](auto& a, auto&) { a.target = w.local_target(); },
       "egress_denied"},
  };
  auto rebind = [](model::Authority& a, const model::ProviderOperation& op) {
    // Keep the consent bound to the operation as changed, so only the rule under test fails.
    if (a.consent && a.consent->redacted_content_digest == op.redacted_content_digest) {
      a.consent->operation_digest =
          orvex_terminal_policy::canonical::digest(model::Operation{op}.to_json()).value();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = w.provider_authority();
    auto op = AuthorityWorld::provider_operation();
    c.change(a, op);
    rebind(a, op);
    auto result = adapters::provider(a, {op}, w.trust.now);
    if (c.code) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.code);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
  }
  // The app-owned local model: a local target, its one route, and at most 60 seconds.
  auto local = [&w](std::uint64_t lifetime, bool remote) {
    auto a = w.provider_authority();
    if (!remote) a.target = w.local_target();
    a.expires_at = a.issued_at + lifetime;
    model::ProviderOperation op{.provider_id = "quillspan-local-ollama",
                                .model_id = "qwen2.5:14b-instruct",
                                .endpoint = "http://127.0.0.1:11435/v1",
                                .upstream = "http://127.0.0.1:11435/v1",
                                .redirects = {},
                                .classification = "restricted",
                                .redacted_content_digest = std::string(64, 'd'),
                                .fallback = false};
    a.providers = {model::ProviderRule{.provider_id = op.provider_id,
                                       .model_id = op.model_id,
                                       .endpoint = op.endpoint,
                                       .upstream = op.upstream,
                                       .redirects = {},
                                       .classifications = {"restricted"}}};
    a.consent->operation_digest =
        orvex_terminal_policy::canonical::digest(model::Operation{op}.to_json()).value();
    return adapters::provider(a, {op}, w.trust.now);
  };
  EXPECT_TRUE(local(60, false));
  EXPECT_EQ(local(61, false).error(), "egress_denied");
  EXPECT_EQ(local(60, true).error(), "egress_denied");
  // A command operation.
  EXPECT_EQ(adapters::provider(w.authority(), AuthorityWorld::request(w.authority()).operation,
                               w.trust.now)
                .error(),
            "egress_denied");
}

TEST(TextRulesTest, AbsoluteAndIdentifier) {
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"/", true}, {"/usr/bin/", true}, {"/usr/bin/printf", true}, {"", false},
           {"usr/bin", false}, {"/usr//bin", false}, {"/usr/./bin", false}, {"/usr/..", false},
           {"/a\x01", false}, {"/a\x7f", false}, {"/a\xC2\x9F", false}, {"/..a", true}}) {
    EXPECT_EQ(adapters::absolute(text), ok) << text;
  }
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{
           {"a", true}, {"7", true}, {"a-b.c_d", true}, {"-a", false}, {"", false},
           {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"a b", false},
           {"\xC3\xA9", false}}) {
    EXPECT_EQ(adapters::identifier(text), ok) << text;
  }
}

// `endpoint` answers as Node's WHATWG URL parser and serialiser make the rule answer.
TEST(TextRulesTest, EndpointAgreesWithNodeUrl) {
  const std::vector<std::string> texts = {
      "https://example.com/", "https://example.com", "https://Example.com/",
      "HTTPS://example.com/", "https://example.com:443/", "https://example.com:8443/a/b",
      "https://user@example.com/", "https://u:p@example.com/", "https://example.com/?",
      "https://example.com/?a=1", "https://example.com/#", "https://example.com/#x",
      "http://localhost/", "http://localhost:8080/v1", "http://127.0.0.1:11435/v1",
      "http://[::1]/", "http://[0:0::1]/", "http://127.1/", "http://example.com/",
      "http://localhost.example/", "https://example.com/a/../b", "https://example.com/%7e",
      "https://example.com/~", "https://example.com/a b", "https://xn--tda.com/",
      "https://\xC3\xBC.com/", "ftp://example.com/", "https://example.com./", "example.com",
      "https:/example.com/", "https://example.com:/", "https://[::1]/", "https://1.2.3.4/",
      "https://0x7f.0.0.1/", "", "https://example.com/\\x", "wss://example.com/",
      "https://example.com/%2e/", "http://LOCALHOST/", "https://example.com/a%20b"};
  std::string lines;
  for (const auto& t : texts) {
    core::json::Value q = core::json::Value::object();
    q["op"] = "endpoint";
    q["text"] = t;
    lines += core::json::write(q) + "\n";
  }
  auto output = test_support::run_node(test_support::service_script("boundary.js"), lines);
  ASSERT_TRUE(output) << output.error();
  std::size_t at = 0;
  for (const auto& t : texts) {
    const auto end = output->find('\n', at);
    ASSERT_NE(end, std::string::npos);
    auto answer = core::json::parse(std::string_view(*output).substr(at, end - at)).value();
    at = end + 1;
    EXPECT_EQ(adapters::endpoint(t), answer.at("endpoint").get<bool>()) << t;
  }
  EXPECT_TRUE(adapters::endpoint("https://example.com/"));
  EXPECT_FALSE(adapters::endpoint("https://example.com"));
  EXPECT_TRUE(adapters::endpoint("http://[::1]:8080/"));
}

}  // namespace
