// A frozen batch signed by a test device key, and the binding a journal gets from it, so batch
// tests start from a record that verifies as it is and bend one field at a time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "batch/terminal_batch_controller.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "support/batch_plan.h"

namespace test_support::batch_world {

namespace controller = terminal_batch_controller;
namespace canonical = orvex_terminal_policy::canonical;
namespace fx = test_support::batch_plan;

// Base of the time line: the request is issued at +0, the record created at +5, and verification
// and journal actions happen at +10.
inline constexpr std::uint64_t kIssuedAt = 1'700'000'000;

// A device key from a named seed.
inline core::ed25519::KeyPair device_key(std::string_view name = "batch-device") {
  // SHA-256 gives the 32 bytes an Ed25519 seed needs. The same name yields the same key in each
  // run, and another name yields a key that does not match.
  const auto seed = core::sha256(std::string("quillspan-test-key:") + std::string(name));
  auto pair = core::ed25519::KeyPair::from_seed(seed);
  QS_CHECK(pair.has_value());
  return std::move(*pair);
}

inline std::string public_text(const core::ed25519::KeyPair& key) {
  return core::base64url_encode(key.public_key());
}

// Everything needed to check the batch sits next to the batch itself. After changing a field of
// entry, call seal to make the digests consistent again, or leave it out to test a stale one.
struct World {
  terminal_identity::Scope scope{.tenant_id = "tenant-1", .workspace_id = "workspace-1"};
  std::string actor = "user-1";
  core::ed25519::KeyPair key = device_key();
  controller::FrozenEntry entry;

  explicit World(orvex_terminal_policy::batch::Plan plan = fx::plan(),
                 std::uint64_t created_at = kIssuedAt + 5) {
    entry.record = controller::FrozenRecord{
        .schema_version = 1,
        .kind = std::string(controller::kReviewKind),
        .tenant_id = scope.tenant_id,
        .workspace_id = scope.workspace_id,
        .request = controller::BatchRequest{.schema_version = 1,
                                            .kind = std::string(controller::kRequestKind),
                                            .request_id = fx::uuid('3', 1),
                                            .issued_at = kIssuedAt,
                                            .plan = std::move(plan)},
        .created_at = created_at};
    entry.status = "frozen";
    // Must come last, because the digests and the signature are computed over the fields set
    // above.
    seal();
  }

  // Recomputes the digests and the signature after a change.
  void seal(bool sign = true) {
    auto& r = entry.record;
    r.request_digest = *canonical::digest(r.request.to_json());
    // A plan that cannot be digested keeps its previous plan digest, so a test can bend the plan
    // beyond what digest accepts and still seal the rest.
    if (auto d = r.request.plan.digest()) r.plan_digest = *d;
    // With sign set to false the old signature stays in the record, while the entry digest below
    // still matches. That isolates the signature check.
    if (sign) {
      const auto payload = *controller::signing_payload(r.request);
      const auto sig = key.sign(std::span<const std::uint8_t>(
          reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
      r.signature = core::base64url_encode(sig);
    }
    // Computed last, since the record it covers includes both digests and the signature.
    entry.digest = *canonical::digest(r.to_json());
  }

  const orvex_terminal_policy::batch::Plan& plan() const { return entry.record.request.plan; }

  core::Result<controller::VerifiedFrozenBatch> verify(std::uint64_t now = kIssuedAt + 10) const {
    // Device, batch and digest are taken from the entry itself, so they agree by construction. To
    // test a mismatch in those, call entry.verify with other values.
    return entry.verify(scope, actor, plan().device_id, plan().batch_id, entry.digest,
                        public_text(key), now);
  }

  controller::Binding binding() const {
    auto verified = verify();
    // Stops the test if the world was bent before this call, so take the binding from an intact
    // world.
    QS_CHECK(verified.has_value(), "the world's frozen batch verifies");
    return controller::Binding::from(std::move(*verified));
  }
};

// Runs targets through a journal along their normal road, with the world's binding.
struct BatchRun {
  using Kind = controller::Action::Kind;
  // Declared before binding, which is initialized from it. Swapping the two would read a world not
  // yet constructed.
  World world;
  controller::Binding binding = world.binding();
  std::uint64_t now = kIssuedAt + 10;

  orvex_terminal_policy::batch::GrantBinding grant(std::size_t i) const {
    auto g = fx::grant(world.plan(), world.entry.record.plan_digest, i, now);
    // The sample grant is made from the plan and its digest alone, so the review digest of this
    // frozen batch is filled in here.
    g.batch->review_digest = binding.review_digest;
    return g;
  }
  // Derived from the index, so begin_grant and claim name the same request without storing it.
  std::string request_id(std::size_t i) const { return fx::uuid('4', i); }
  std::string request_digest(std::size_t i) const { return fx::digest("request" + std::to_string(i)); }

  // Every action of one target's road, in order.
  std::vector<controller::Action> road(std::size_t i) const {
    auto g = grant(i);
    auto c = fx::consumption(world.plan(), world.entry.record.plan_digest, i, now, now);
    // The consumption has to carry the same batch details as the grant, including the review
    // digest set in grant().
    c.batch = g.batch;
    return {
        controller::Action::begin_grant(i, request_id(i), request_digest(i)),
        controller::Action{.kind = Kind::claim,
                           .index = i,
                           .request_id = request_id(i),
                           .request_digest = request_digest(i),
                           .grant = g},
        controller::Action{.kind = Kind::consumed, .index = i, .consumption = c},
        controller::Action{.kind = Kind::boundary, .index = i, .grant_id = fx::grant_id(i)},
        controller::Action{
            .kind = Kind::started, .index = i, .grant_id = fx::grant_id(i), .process_id = 100},
        controller::Action{.kind = Kind::finish, .report = fx::report(world.plan(), i)},
    };
  }

  core::Status target(controller::Journal& journal, std::size_t i) {
    // Stops at the first refused action and returns its error. Actions committed before it stay in
    // the journal: if the third is refused, the first two remain.
    for (const auto& action : road(i)) QS_TRY(journal.commit(action, now));
    return {};
  }
};

}  // namespace test_support::batch_world
