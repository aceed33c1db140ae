// Signed fixtures for tests: named test keys and the policy documents the hosted service signs,
// so a test gets a verified trust manifest, bundle or sync reply in a line or two.
//
//   test_support::TestKey key("grant-signer");
//   auto envelope = key.sign("orvex-command-grant-v1", grant);   // any record with to_json()
//
//   test_support::PolicyWorld world;                  // scope, clock, root and policy keys
//   auto reply = world.reply();                       // current policy, revision 1
//   auto verified = world.verify(world.initial_state(), reply);
//
// Keys are derived from their names exactly as tests/service/sign.js derives them (seed =
// SHA-256("quillspan-test-key:" + name), key id = name), so the local service and the C++ tests
// hold the same keys. Never used outside tests.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/ed25519.h"
#include "core/result.h"
#include "policy/canonical.h"
#include "policy/distribution.h"
#include "policy/model.h"

namespace test_support {

namespace dist = orvex_terminal_policy::distribution;
namespace model = orvex_terminal_policy::model;

class TestKey {
 public:
  explicit TestKey(std::string name);

  const std::string& id() const { return id_; }
  // The public key as 64 lowercase hexadecimal digits.
  const std::string& public_hex() const { return public_hex_; }

  // Raw signature of `text`.
  core::ed25519::Signature sign_bytes(std::string_view text) const;
  // Envelope over `payload` exactly as given, which need not be canonical.
  model::Envelope sign_payload(std::string_view domain, std::string payload) const;
  // Envelope over the canonical text of `record` (a record with to_json() or a JSON value).
  template <class T>
  model::Envelope sign(std::string_view domain, const T& record) const {
    auto text = orvex_terminal_policy::canonical::canonical(record);
    QS_CHECK(text.has_value(), "a signed test record needs a canonical text");
    return sign_payload(domain, std::move(*text));
  }

 private:
  std::string id_;
  std::string public_hex_;
  core::ed25519::KeyPair pair_;
};

// The key map {id: public key} of the given keys.
dist::KeyMap key_map(std::initializer_list<std::reference_wrapper<const TestKey>> keys);

// One workspace with a root key, a policy signing key, a request identity and a fixed `now`.
// Every builder returns a record that verifies as it is; change its fields before signing to
// make a bad one. The defaults are those of tests/service/trust.js.
struct PolicyWorld {
  model::Scope scope{.tenant_id = "tenant-a", .workspace_id = "workspace-1"};
  std::uint64_t now = 1'700'000'000;
  TestKey root{"root-1"};
  TestKey signer{"policy-1"};
  std::string actor_id = "user-1";
  std::string device_id = "device-1";
  std::string nonce = "nonce-1";

  struct Reply {
    model::Envelope trust;
    std::optional<model::Envelope> bundle;
    model::Envelope sync;
  };

  dist::KeyMap roots() const { return key_map({root}); }
  dist::State initial_state() const { return dist::State::initial(scope); }

  // Valid from an hour before `now` for 30 days, listing `signer`.
  dist::TrustManifest manifest(std::uint64_t version = 1) const;
  // Active from an hour before `now` for 30 days.
  dist::Bundle bundle(std::uint64_t revision = 1) const;
  // Issued at `now` for 60 seconds, policy "current", device "active", no bundle digest.
  dist::Sync sync(std::uint64_t revision, std::uint64_t trust_version = 1) const;
  // The same, naming `bundle`'s revision and digest.
  dist::Sync sync_for(const dist::Bundle& bundle, std::uint64_t trust_version = 1) const;

  model::Envelope sign(const dist::TrustManifest& record) const;  // by root
  model::Envelope sign(const dist::Bundle& record) const;         // by signer
  model::Envelope sign(const dist::Sync& record) const;           // by signer

  // A reply with a current policy: manifest v1, a bundle of `revision` and its sync.
  Reply reply(std::uint64_t revision = 1) const;
  Reply reply(const dist::TrustManifest& manifest, const std::optional<dist::Bundle>& bundle,
              const dist::Sync& sync) const;

  dist::Verified<dist::VerifiedSync> verify(const dist::State& stored, const Reply& reply) const;
};

}  // namespace test_support
