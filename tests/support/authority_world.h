// Signed authorities and requests for boundary tests: one caller, one authority key and builders
// whose results are allowed as they are; change a member before signing to make a bad one.
// The defaults are those of tests/service/policy.js.
//
//   test_support::AuthorityWorld world;
//   auto authority = world.authority();              // printf adapter on a remote target
//   authority.expires_at = world.trust.now;          // now stale
//   auto receipt = boundary::evaluate(world.trust, world.sign(authority), world.request(authority));
//
// Never used outside tests.
#pragma once

#include <string>
#include <utility>

#include "core/json.h"
#include "policy/boundary.h"
#include "policy/model.h"
#include "support/signer.h"

namespace test_support {

struct AuthorityWorld {
  TestKey key{"authority-1"};
  orvex_terminal_policy::model::Trust trust{
      .scope = {.tenant_id = "tenant-a", .workspace_id = "workspace-1"},
      .actor_id = "user-1",
      .device_id = "00000000-0000-4000-8000-0000000000d1",
      .now = 1'700'000'000,
      .minimum_policy_revision = 1,
      .authority_keys = {{key.id(), key.public_hex()}},
  };

  orvex_terminal_policy::model::Target target() const {
    return {.scope = trust.scope,
            .revision_id = "revision-1",
            .asset_id = "asset-1",
            .endpoint = "https://cluster.example.test/",
            .accepted = true,
            .classification = "development"};
  }

  orvex_terminal_policy::model::LocalTarget local_target() const {
    return {.schema_version = 2,
            .kind = "local_shell",
            .scope = trust.scope,
            .binding_id = "00000000-0000-4000-8000-000000000001",
            .generation = 1,
            .actor_id = trust.actor_id,
            .device_id = trust.device_id,
            .session_id = "00000000-0000-4000-8000-0000000000a1",
            .classification = "development"};
  }

  static orvex_terminal_policy::model::Adapter adapter() {
    return {.id = "printf-literal-v1",
            .executable = "/usr/bin/printf",
            .executable_digest = std::string(64, 'e'),
            .cwd = "/",
            .environment = {{"LC_ALL", "C"}},
            .config_path = "",
            .config_digest = std::string(64, 'f'),
            .config_mode = "none",
            .credential_handle = std::nullopt};
  }

  // Issued now for 300 seconds, revision 1, permitting everything.
  orvex_terminal_policy::model::Authority authority() const {
    return {.schema = "orvex-boundary-1",
            .evaluator = "cedar-4.12.0",
            .normalization_version = 1,
            .scope = trust.scope,
            .actor_id = trust.actor_id,
            .device_id = trust.device_id,
            .membership_expires_at = trust.now + 86'400,
            .device_status = "active",
            .issued_at = trust.now,
            .expires_at = trust.now + 300,
            .policy_revision = 1,
            .policy_source = "permit(principal, action, resource);",
            .target = target(),
            .adapter = adapter(),
            .providers = {},
            .consent = std::nullopt};
  }

  // A printf command that matches the authority's adapter and target.
  static orvex_terminal_policy::model::Request request(
      const orvex_terminal_policy::model::Authority& authority) {
    namespace model = orvex_terminal_policy::model;
    model::CommandOperation command{
        .adapter = authority.adapter.value_or(adapter()),
        .argv = {"%s", "hello"},
        .target = std::holds_alternative<model::Target>(authority.target)
                      ? std::get<model::Target>(authority.target)
                      : model::Target{},
        .standard_input = model::Stdin::closed(),
        .timeout_seconds = 30,
        .output_limit_bytes = 65'536};
    return {.schema_version = 1, .operation = {std::move(command)}, .prior_digest = std::nullopt};
  }

  static orvex_terminal_policy::model::ProviderOperation provider_operation() {
    return {.provider_id = "provider-1",
            .model_id = "model-1",
            .endpoint = "https://ai.example.test/v1",
            .upstream = "https://ai.example.test/v1",
            .redirects = {},
            .classification = "internal",
            .redacted_content_digest = std::string(64, 'd'),
            .fallback = false};
  }

  // An authority that allows `provider_operation()`: its route and a consent for it.
  orvex_terminal_policy::model::Authority provider_authority() const {
    namespace model = orvex_terminal_policy::model;
    auto a = authority();
    a.adapter.reset();
    const auto op = provider_operation();
    a.providers = {model::ProviderRule{.provider_id = op.provider_id,
                                       .model_id = op.model_id,
                                       .endpoint = op.endpoint,
                                       .upstream = op.upstream,
                                       .redirects = {},
                                       .classifications = {"internal"}}};
    a.consent = model::Consent{
        .operation_digest =
            orvex_terminal_policy::canonical::digest(model::Operation{op}.to_json()).value(),
        .redacted_content_digest = op.redacted_content_digest,
        .expires_at = trust.now + 60};
    return a;
  }

  static orvex_terminal_policy::model::Request provider_request() {
    return {.schema_version = 1, .operation = {provider_operation()}, .prior_digest = std::nullopt};
  }

  // Over the canonical text; an authority without one (a time above 2^53 - 1, say) is signed
  // over its members sorted the canonical way, as a signer that skips the rules would.
  orvex_terminal_policy::model::Envelope sign(
      const orvex_terminal_policy::model::Authority& authority) const {
    const auto value = authority.to_json();
    auto text = orvex_terminal_policy::canonical::canonical(value);
    return key.sign_payload(orvex_terminal_policy::boundary::kAuthorityDomain,
                            text ? *text : core::json::write(sorted(value)));
  }

  static core::json::Value sorted(const core::json::Value& value) {
    if (value.is_array()) {
      core::json::Value out = core::json::Value::array();
      for (const auto& item : value) out.push_back(sorted(item));
      return out;
    }
    if (!value.is_object()) return value;
    core::json::Value out = core::json::Value::object();
    for (const auto* member : orvex_terminal_policy::canonical::sorted_members(value))
      out[member->first] = sorted(member->second);
    return out;
  }

  // {scope, actor_id, device_id, now, minimum_policy_revision, authority_keys}: the trust as
  // tests/service/boundary.js takes it.
  static core::json::Value trust_json(const orvex_terminal_policy::model::Trust& t) {
    core::json::Value keys = core::json::Value::object();
    for (const auto& [id, hex] : t.authority_keys) keys[id] = hex;
    core::json::Value out = core::json::Value::object();
    out["scope"] = t.scope.to_json();
    out["actor_id"] = t.actor_id;
    out["device_id"] = t.device_id;
    out["now"] = t.now;
    out["minimum_policy_revision"] = t.minimum_policy_revision;
    out["authority_keys"] = std::move(keys);
    return out;
  }
};

}  // namespace test_support
