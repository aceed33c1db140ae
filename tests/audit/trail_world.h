// Signed audit trails for the tests: a root key pinned by the test pins, checkpoint keys named by
// root-signed manifests, and hash-chained entries of each stream. Every builder returns a trail
// that verifies as it is; the hooks change a receipt or a record before it is hashed or signed,
// so a test can break exactly one rule and keep everything else consistent.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audit/terminal_audit_archive.h"
#include "audit/terminal_audit_verify.h"
#include "commands/journal_fixture.h"
#include "core/base64.h"
#include "core/hex.h"
#include "identity/terminal_identity.h"
#include "support/signer.h"

namespace audit_world {

namespace v = terminal_audit_verify;
namespace a = terminal_audit_archive;
using v::Value;

// The bound is capped at 8,388,608 bytes, so the larger default has the same effect as that cap
// and just a smaller argument changes anything.
inline std::string canonical(const Value& value, std::size_t bound = 67'108'864) {
  auto text = terminal_identity::canonical_limited(value, std::min<std::size_t>(bound, 8'388'608));
  QS_CHECK(text.has_value(), "a test record needs a canonical text");
  return *text;
}

// The number becomes the last twelve lower-case hex digits: 99 ends in 000000000063. A value above
// 48 bits would print more than twelve digits and no longer have the form of a UUID.
inline std::string intent_uuid(std::uint64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(n));
  return buf;
}

// The pins text of the local service's audit root (tests/service/audit.js pins).
inline std::string service_pins_text() {
  test_support::TestKey root("audit-root");
  // The literal is split so that the public key can go between its halves. The root id is written
  // out by hand here, while World::pins() takes it from the key.
  return R"({"purpose":"audit_checkpoint","roots":{"audit-root":")" + root.public_hex() +
         R"("},"forbidden_keys":[]})";
}

using ReceiptHook = std::function<void(std::uint64_t n, Value& receipt)>;

// The builders are const and read these fields, so set `stream`, `scope` or `t0` before building.
// Changing one between two calls gives parts that do not belong to the same trail.
struct World {
  v::Scope scope{.tenant_id = "tenant-1", .workspace_id = "workspace.main"};
  v::Stream stream = v::Stream::server_intents;
  // The base of the trail's times, in seconds. With one manifest, intent n occurs at t0 + n,
  // receipt n arrives at t0 + 10 + n, the checkpoint is issued at t0 + 100,000 and the export is
  // made at t0 + 200,000. Above 99,990 entries the last receipts would be later than the
  // checkpoint.
  std::uint64_t t0 = 1'700'000'000;
  test_support::TestKey root{"audit-root"};
  test_support::TestKey signer{"audit-checkpoint-1"};
  // Takes over from `signer` in manifest 2 and stays the checkpoint key in later ones.
  test_support::TestKey signer2{"audit-checkpoint-2"};
  test_support::TestKey device{"audit-device"};

  // Pins the root alone. The checkpoint keys become trusted through manifests signed by it.
  v::Pins pins() const {
    return {.purpose = "audit_checkpoint", .roots = {{root.id(), root.public_hex()}}};
  }

  // Manifest 1: issued and active at t0 for 300 days, naming `signer`.
  v::Manifest manifest(std::uint64_t version = 1,
                       std::optional<std::string> previous = std::nullopt) const {
    // Versions count from 1; 0 would wrap around in the subtraction. Version 2 starts at t0 +
    // 1,000,000, while version 1 runs until t0 + 25,920,000, so their periods overlap.
    const std::uint64_t start = t0 + (version - 1) * 1'000'000;
    return {.kind = "audit_checkpoint_trust",
            .scope = scope,
            .version = version,
            .previous_digest = std::move(previous),
            .issued_at = start,
            .activates_at = start,
            .expires_at = start + 300 * 86'400,
            .keys = {{version == 1 ? signer.id() : signer2.id(),
                      version == 1 ? signer.public_hex() : signer2.public_hex()}}};
  }
  // Manifests are signed by the root under their own domain, so such a signature cannot stand for
  // one over a checkpoint.
  v::Envelope sign(const v::Manifest& m) const {
    return root.sign_payload(v::kTrustDomain, canonical(m.to_json()));
  }
  // A history of `count` manifests, each one continuing the last.
  std::vector<v::Envelope> history(std::size_t count = 1) const {
    std::vector<v::Envelope> out;
    std::optional<std::string> previous;
    for (std::size_t i = 1; i <= count; ++i) {
      out.push_back(sign(manifest(i, previous)));
      // The link is the hash of the payload text, not of the whole envelope. A test that changes
      // one manifest must rebuild those after it.
      previous = v::text_hash(out.back().payload);
    }
    return out;
  }

  v::Checkpoint checkpoint(std::uint64_t sequence, std::optional<std::string> head,
                           const std::vector<v::Envelope>& trust, std::uint64_t issued_at) const {
    // The history's length serves as the version, which holds because history() numbers from 1
    // without gaps. `trust` must not be empty, since its last payload is hashed below.
    const std::uint64_t version = trust.size();
    return {.kind = "audit_checkpoint",
            .scope = scope,
            .stream = stream,
            .sequence = sequence,
            .head_hash = std::move(head),
            .key_id = version == 1 ? signer.id() : signer2.id(),
            .trust_version = version,
            .trust_digest = v::text_hash(trust.back().payload),
            .issued_at = issued_at};
  }
  v::Envelope sign(const v::Checkpoint& c) const {
    // Any key id other than that of signer2 is signed by `signer`, so a test needing another key
    // must call sign_payload itself.
    const auto& key = c.key_id == signer2.id() ? signer2 : signer;
    return key.sign_payload(v::kCheckpointDomain, canonical(c.to_json()));
  }

  Value intent_source(std::uint64_t n) const {
    Value s = Value::object();
    s["schema_version"] = 1;
    s["kind"] = "server_dispatch_intent";
    s["tenant_id"] = scope.tenant_id;
    s["workspace_id"] = scope.workspace_id;
    s["intent_id"] = intent_uuid(n);
    s["actor_id"] = "u-ada";
    s["device_id"] = "6f1c2d3e-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
    s["action"] = "session_registered";
    s["subject_id"] = "33333333-4444-4555-8666-777777777777";
    s["subject_digest"] = std::string(64, 'a');
    // Ten seconds before receipt() says the intent was received, so the order of the two times
    // holds for each n.
    s["occurred_at"] = t0 + n;
    s["process_outcome"] = "unobserved";
    s["device_sequence"] = nullptr;
    return s;
  }

  // The device observations of one journal per `journals`, in order: six events each, every
  // journal with its own grant id.
  std::vector<Value> observations(std::size_t journals) const {
    namespace j = terminal_command_journal;
    std::vector<Value> out;
    for (std::size_t g = 0; g < journals; ++g) {
      // Starting at 1000 and adding the journal's index keeps the grant ids distinct.
      auto id = intent_uuid(1000 + g);
      if (stream == v::Stream::runbook_device_observations) {
        // A runbook journal names this trail's device key in its context.
        auto grant = journal_fixture::runbook_grant();
        grant.grant_id = id;
        // The context must name the same device key that seal_device() signs with, or the source
        // and its signature would disagree.
        auto state = journal_fixture::chain(
            j::binding_of(grant, journal_fixture::hex64('a'), journal_fixture::envelope()),
            journal_fixture::six_events(), j::context_of(grant, grant.issued_at, device.public_hex()));
        for (auto& o : j::runbook_observations_of(state)) out.push_back(o);
        continue;
      }
      auto state = journal_fixture::chain(journal_fixture::binding(1'000'000, 300, id),
                                          journal_fixture::six_events());
      for (auto& o : j::audit_observations_of(state)) out.push_back(o);
    }
    return out;
  }

  // Leaves out source_digest, and for device streams the key and signature too. seal_device() and
  // entries() add those later, once the source is settled.
  Value receipt(std::uint64_t n, const std::optional<std::string>& previous,
                const Value& device_source = nullptr) const {
    Value r = Value::object();
    r["schema_version"] = 1;
    r["tenant_id"] = scope.tenant_id;
    r["workspace_id"] = scope.workspace_id;
    r["receipt_sequence"] = n;
    // The first receipt of a chain has an explicit null here, not a missing key.
    r["previous_hash"] = previous ? Value(*previous) : Value(nullptr);
    r["received_at"] = t0 + 10 + n;
    if (stream == v::Stream::server_intents) {
      r["kind"] = "server_intent_receipt";
      r["receipt_id"] = intent_uuid(n);
      r["source"] = intent_source(n);
    } else {
      r["kind"] = stream == v::Stream::runbook_device_observations
                      ? "device_runbook_observation_receipt"
                      : "device_observation_receipt";
      r["source"] = device_source;
      r["process_outcome_attested"] = false;
    }
    return r;
  }

  // Signs the source of a device receipt (after any hook changed it) and fills its digests.
  void seal_device(Value& r) const {
    // The canonical text is what gets signed, so any later change to the source makes the
    // signature stale. This sets the device's key and signature; source_digest is left to
    // entries().
    const std::string text = canonical(r["source"]);
    auto key = core::hex_decode(device.public_hex());
    r["device_public_key"] = core::base64url_encode(*key);
    // The domain and a newline go before the signed text, so a signature for one device stream
    // does not hold for the other.
    const auto domain =
        stream == v::Stream::runbook_device_observations ? v::kRunbookDomain : v::kCommandDomain;
    const auto sig = device.sign_bytes(std::string(domain) + "\n" + text);
    r["device_signature"] = core::base64url_encode(std::span<const std::uint8_t>(sig));
  }

  std::vector<v::Entry> entries(std::size_t count, const ReceiptHook& hook = {}) const {
    std::vector<v::Entry> out;
    std::optional<std::string> previous;
    // Rounds up to whole journals of six events: 12 entries need 17 / 6 = 2 journals, 7 also need
    // 2, and 0 need none. Surplus observations are not used.
    const auto sources = stream == v::Stream::server_intents ? std::vector<Value>{}
                                                             : observations((count + 5) / 6);
    for (std::uint64_t n = 1; n <= count; ++n) {
      Value r = receipt(n, previous, sources.empty() ? Value(nullptr) : sources[n - 1]);
      // The order matters here. The receipt is sealed first so a hook can damage the key or
      // signature, the hook runs before hashing so the digests cover its change, and source_digest
      // is filled last unless the hook set one.
      if (stream != v::Stream::server_intents) seal_device(r);
      if (hook) hook(n, r);
      if (!r.contains("source_digest")) r["source_digest"] = *v::hash(r["source"]);
      out.push_back({.receipt = r, .digest = *v::hash(r)});
      // The next receipt links to the digest of the changed receipt, so a hook's change does not
      // break the chain after it.
      previous = out.back().digest;
    }
    return out;
  }

  // A whole export: `count` entries, one checkpoint over all of them issued at t0 + 100000.
  v::Export make_export(std::size_t count, const ReceiptHook& hook = {},
                        std::size_t manifests = 1) const {
    v::Export e{.schema_version = 1,
                .kind = "audit_verifier_export",
                .scope = scope,
                .stream = stream,
                .exported_at = t0 + 200'000,
                .entries = entries(count, hook),
                .trust_history = history(manifests)};
    // An empty trail has no last entry, so its checkpoint has sequence 0 and a null head.
    const auto head = count == 0 ? std::nullopt : std::optional(e.entries.back().digest);
    // With more manifests, the checkpoint is issued ten seconds after the newest one becomes
    // active: two manifests give t0 + 1,000,010. That is past the usual export time, so
    // exported_at is raised to match it.
    const std::uint64_t at = manifests == 1 ? t0 + 100'000 : t0 + (manifests - 1) * 1'000'000 + 10;
    e.exported_at = std::max(e.exported_at, at);
    e.checkpoints.push_back(sign(checkpoint(count, head, e.trust_history, at)));
    return e;
  }

  // An archive: snapshot over `count` entries, then pages of `page` entries; `manifests` as in
  // make_export.
  struct Archive {
    a::Snapshot snapshot;
    std::string snapshot_text;
    std::vector<a::Page> pages;
    // One line for the snapshot and one for each page. The snapshot line comes from the stored
    // text, so a changed snapshot shows up here after reseal(), while pages are rendered anew on
    // each call.
    std::string text() const {
      std::string out = snapshot_text + "\n";
      for (const auto& p : pages) out += canonical(p.to_json()) + "\n";
      return out;
    }
    // After a change to the snapshot: its text again, and every page naming its new digest.
    void reseal() {
      snapshot_text = canonical(snapshot.to_json());
      const auto digest = v::text_hash(snapshot_text);
      for (auto& p : pages) p.snapshot_digest = digest;
    }
  };
  Archive make_archive(std::size_t count, std::size_t page = 128, const ReceiptHook& hook = {},
                       std::size_t manifests = 1) const {
    Archive out;
    auto list = entries(count, hook);
    auto trust = history(manifests);
    const auto head = count == 0 ? std::nullopt : std::optional(list.back().digest);
    const std::uint64_t issued =
        manifests == 1 ? t0 + 100'000 : t0 + (manifests - 1) * 1'000'000 + 10;
    out.snapshot = {.schema_version = 1,
                    .kind = "audit_archive_snapshot",
                    .scope = scope,
                    .stream = stream,
                    .checkpoint = sign(checkpoint(count, head, trust, issued)),
                    .trust_history = trust,
                    .page_size = 128};
    // With 300 entries and pages of 128, the pages start after 0, 128 and 256 and hold 128, 128
    // and 44 entries. The second page's previous_hash is list[127], the digest of entry 128.
    // `page` must not be 0, or the loop would not advance; a count of 0 gives no pages.
    for (std::size_t at = 0; at < count; at += page) {
      a::Page p{.schema_version = 1,
                .kind = "audit_archive_page",
                .scope = scope,
                .stream = stream,
                .after_sequence = at,
                .previous_hash = at == 0 ? std::nullopt : std::optional(list[at - 1].digest)};
      for (std::size_t i = at; i < std::min(count, at + page); ++i) p.entries.push_back(list[i]);
      out.pages.push_back(std::move(p));
    }
    // Must come after the pages are added, because it writes the snapshot's digest into those
    // already in the list.
    out.reseal();
    return out;
  }
};

}  // namespace audit_world
