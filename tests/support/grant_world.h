// Scenes of grants and consumptions built by the local service (tests/service/grants.js) and
// read into the records the verifications take. Each scene verifies as it is; overrides (a JSON
// object, per record) and a C++ adjustment make a bad one.
//
//   auto worlds = test_support::grant_worlds({R"({"grant":{"revision":2}})"_json_text});
//   auto verified = grants::verify_grant(w.keys(), w.state, w.expected, w.now, w.packet);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/result.h"
#include "policy/distribution.h"
#include "policy/grants.h"
#include "policy/model.h"
#include "policy/runbook_grants.h"
#include "support/node.h"

namespace test_support {

namespace grant_records = orvex_terminal_policy::grants;
namespace runbook_records = orvex_terminal_policy::runbook_grants;

struct GrantWorld {
  core::json::Value raw;  // the scene as the service wrote it
  std::uint64_t now = 0;
  std::uint64_t consume_now = 0;
  orvex_terminal_policy::distribution::KeyMap grant_roots, policy_roots, policy_keys;
  std::string device_key;
  grant_records::State state;
  grant_records::ExpectedGrant expected;                   // command scenes
  runbook_records::ExpectedRunbookGrant expected_runbook;  // runbook scenes
  grant_records::GrantPacket packet;
  std::string grant_digest;
  std::string trust_digest;
  orvex_terminal_policy::distribution::KeyMap context_roots;
  orvex_terminal_policy::distribution::State policy_state;
  orvex_terminal_policy::distribution::Bundle bundle;
  orvex_terminal_policy::model::Request request;
  std::string request_id;
  std::string request_digest;
  grant_records::ConsumptionPacket consumption;
  std::string consumed_digest;

  grant_records::GrantKeys keys() const {
    return {grant_roots, policy_roots, policy_keys, device_key};
  }
  grant_records::PolicyContext policy() const { return {context_roots, policy_state, bundle}; }
};

namespace detail {

inline core::Result<grant_records::ExpectedGrant> read_expected(const core::json::Value& v) {
  core::record::Reader r(v, "ExpectedGrant",
                         {"scope", "requester_id", "device_id", "request_id", "request_digest",
                          "proposal_id", "review_digest", "command_digest", "revision", "batch"});
  grant_records::ExpectedGrant e{
      .scope = r.required("scope", orvex_terminal_policy::model::Scope::read),
      .requester_id = r.string("requester_id"),
      .device_id = r.string("device_id"),
      .request_id = r.string("request_id"),
      .request_digest = r.string("request_digest"),
      .proposal_id = r.string("proposal_id"),
      .review_digest = r.string("review_digest"),
      .command_digest = r.string("command_digest"),
      .revision = r.u64("revision")};
  auto batch = r.optional("batch", core::record::as_value);
  QS_TRY(r.finish());
  if (batch) {
    e.batch = grant_records::BatchReference{.batch_id = (*batch)["batch_id"],
                                            .review_digest = (*batch)["review_digest"],
                                            .plan_digest = (*batch)["plan_digest"],
                                            .target_id = (*batch)["target_id"]};
  }
  return e;
}

inline core::Result<runbook_records::ExpectedRunbookGrant> read_expected_runbook(
    const core::json::Value& v) {
  runbook_records::ExpectedRunbookGrant e;
  e.common = QS_TRY(read_expected(v.at("common")));
  e.source = QS_TRY(runbook_records::Source::read(v.at("source")));
  e.source_state_digest = v.at("source_state_digest");
  e.conditions_digest = v.at("conditions_digest");
  e.authority_digest = v.at("authority_digest");
  e.session_id = v.at("session_id");
  e.target_binding_id = v.at("target_binding_id");
  e.accepted_revision_id = v.at("accepted_revision_id");
  e.policy_revision_id = v.at("policy_revision_id");
  e.policy_digest = v.at("policy_digest");
  e.config_digest = v.at("config_digest");
  e.policy_generation = v.at("policy_generation");
  return e;
}

inline core::Result<GrantWorld> read_world(const core::json::Value& w, bool runbook) {
  namespace dist = orvex_terminal_policy::distribution;
  GrantWorld out;
  out.raw = w;
  try {
    out.now = w.at("now");
    out.consume_now = w.at("consume_now");
    const auto& keys = w.at("keys");
    auto key_map = core::record::map_of(core::record::as_string);
    out.grant_roots = QS_TRY(key_map(keys.at("grant_roots")));
    out.policy_roots = QS_TRY(key_map(keys.at("policy_roots")));
    out.policy_keys = QS_TRY(key_map(keys.at("policy_keys")));
    out.device_key = keys.at("device_key");
    out.state = QS_TRY(grant_records::State::read(w.at("state")));
    if (runbook) {
      out.expected_runbook = QS_TRY(read_expected_runbook(w.at("expected")));
    } else {
      out.expected = QS_TRY(read_expected(w.at("expected")));
    }
    out.packet = QS_TRY(grant_records::GrantPacket::read(w.at("packet")));
    out.grant_digest = w.at("grant_digest");
    out.trust_digest = w.at("trust_digest");
    const auto& policy = w.at("policy");
    out.context_roots = QS_TRY(key_map(policy.at("roots")));
    out.policy_state = QS_TRY(dist::State::read(policy.at("state")));
    out.bundle = QS_TRY(dist::Bundle::read(policy.at("bundle")));
    out.request = QS_TRY(orvex_terminal_policy::model::Request::read(w.at("request")));
    out.request_id = w.at("consume_request").at("request_id");
    out.request_digest = w.at("consume_request").at("request_digest");
    out.consumption = QS_TRY(grant_records::ConsumptionPacket::read(w.at("consumption")));
    out.consumed_digest = w.at("consumed_digest");
  } catch (const core::json::Value::exception& e) {
    return core::fail(std::string("scene unreadable: ") + e.what());
  }
  return out;
}

}  // namespace detail

// One JSON-lines session with tests/service/grants.js; answers in request order.
inline core::Result<std::vector<core::json::Value>> grant_service(
    const std::vector<core::json::Value>& requests) {
  std::string input;
  for (const auto& request : requests) {
    input += core::json::write(request);
    input.push_back('\n');
  }
  const std::string output = QS_TRY(run_node(service_script("grants.js"), input));
  std::vector<core::json::Value> answers;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    const auto line = std::string_view(output).substr(start, end - start);
    start = end == std::string::npos ? output.size() : end + 1;
    auto answer = QS_TRY(core::json::parse(line));
    if (!answer.is_object() || answer.value("ok", false) != true) {
      return core::fail("grant service refused: " + std::string(line));
    }
    answers.push_back(std::move(answer));
  }
  if (answers.size() != requests.size()) return core::fail("grant service answered short");
  return answers;
}

enum class Scene { command, runbook };

// One scene per overrides object (JSON text).
inline core::Result<std::vector<GrantWorld>> grant_worlds(const std::vector<std::string>& overrides,
                                                          Scene scene = Scene::command) {
  std::vector<core::json::Value> requests;
  for (const auto& text : overrides) {
    core::json::Value request = core::json::Value::object();
    request["op"] = scene == Scene::command ? "command_world" : "runbook_world";
    request["overrides"] = QS_TRY(core::json::parse(text.empty() ? "{}" : text));
    requests.push_back(std::move(request));
  }
  const auto answers = QS_TRY(grant_service(requests));
  std::vector<GrantWorld> worlds;
  for (const auto& answer : answers) {
    worlds.push_back(QS_TRY(detail::read_world(answer.at("world"), scene == Scene::runbook)));
  }
  return worlds;
}

}  // namespace test_support
