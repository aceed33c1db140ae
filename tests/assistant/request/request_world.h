// One retained AI request for the review, consent and policy tests: a prepared saved preview of
// a binding, its review and a running diagnosis attempt on a fake clock.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "assistant/context/context_compile.h"
#include "assistant/context/context_fixture.h"
#include "assistant/request/context_provider_consent.h"
#include "assistant/request/context_request_ownership.h"

namespace request_world {

using namespace terminal;

// The fixture's preview moved to another binding's scope and sealed again.
inline ContextPreview preview_for(const Binding& binding, std::vector<ContextItem> items) {
  auto p = context_fixture::preview(4, std::move(items));
  p.origin = binding.origin;
  p.owner_id = binding.owner_id;
  p.tenant_id = binding.tenant_id;
  p.workspace_id = binding.workspace_id;
  p.device_id = binding.device_id;
  EXPECT_TRUE(context::seal_identity(p).has_value());
  return p;
}

struct World {
  // `counter`: the account generation counter the attempt checks (a client's handle); the
  // world's own counter unless given, and the binding then takes its present value.
  explicit World(terminal_provider::SelectedProfile destination = context_fixture::profile(),
                 Binding b = context_fixture::binding(),
                 std::shared_ptr<const std::atomic<std::uint64_t>> counter = nullptr)
      : binding(std::move(b)) {
    if (counter) binding.generation = counter->load();
    auto base = preview_for(binding, {context_fixture::recording_item(1, 3, "disk full on /var\n")});
    auto preview = context::prepare_destination(binding, base, destination);
    EXPECT_TRUE(preview.has_value()) << (preview ? "" : preview.error());
    auto review = context_inference::review(binding, *preview, destination, "why\nnow?");
    EXPECT_TRUE(review.has_value()) << (review ? "" : review.error());
    account = std::make_shared<std::atomic<std::uint64_t>>(binding.generation);
    auto started = context_diagnosis_runtime::DiagnosisRuntime::start(
        binding, counter ? counter : account, review->review_id, std::chrono::seconds(120), clock);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
    cancel.emplace(std::move(started->second));
    request.emplace(context_request_ownership::NativeReviewedRequest{
        std::move(*preview), std::move(*review), std::move(started->first)});
  }
  context_request_ownership::ReviewTicket ticket() const {
    return {request->review.review_id, request->runtime.generation()};
  }

  Binding binding;
  std::shared_ptr<core::FakeClock> clock = std::make_shared<core::FakeClock>();
  std::shared_ptr<std::atomic<std::uint64_t>> account;
  std::optional<context_diagnosis_runtime::CancelHandle> cancel;
  std::optional<context_request_ownership::NativeReviewedRequest> request;
};

// The consent record the service answers for a proof, by its rules: the signed intent, both
// digests, a state with its times, and neither egress nor the upstream vouched for.
inline core::json::Value consent_record(const context_provider_consent::ConsentProof& proof,
                                        std::uint64_t recorded_at, std::string state,
                                        core::json::Value closed) {
  namespace cc = context_provider_consent;
  core::json::Value consent = core::json::Value::object();
  consent["intent"] = proof.intent;
  consent["intent_digest"] = cc::digest(proof.intent).value();
  consent["operation_digest"] = cc::digest(proof.intent["operation"]).value();
  consent["state"] = std::move(state);
  consent["recorded_at"] = recorded_at;
  consent["closed_at"] = std::move(closed);
  consent["egress_authorized"] = false;
  consent["upstream_verified"] = false;
  return core::json::Value{{"consent", std::move(consent)}};
}

}  // namespace request_world
