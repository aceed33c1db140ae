// The tamper tables of exported trails, shared by the verifier's own tests and the
// cross-implementation tests. Each row rebuilds or re-signs the trail so that exactly one rule
// breaks, and names the exact sentence.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "audit/trail_world.h"

namespace audit_world {

// Rows over a four-entry server-intents export (`World::make_export(4)`).
struct ExportRow {
  const char* name;
  // Edits the export in place. Rows that rebuild it need the same World, because its keys and t0
  // decide the digests and signatures.
  std::function<void(World&, v::Export&)> change;
  std::string expected;
};

inline std::vector<ExportRow> export_rows() {
  // Builds a fresh export with the hook applied before hashing, so digests, links and the
  // checkpoint all follow the changed receipt and no second rule breaks. It is static, so the row
  // lambdas use it without capturing it and stay valid after this function returns.
  static constexpr auto rehash = [](World& w, v::Export& e, std::size_t count, ReceiptHook hook) {
    auto fresh = w.make_export(count, std::move(hook));
    e = std::move(fresh);
  };
  return {
      {"attested completeness", [](World&, v::Export& e) { e.completeness_attested = true; },
       "Audit verification failed: export_schema_or_scope."},
      {"no checkpoint", [](World&, v::Export& e) { e.checkpoints.clear(); },
       "Audit verification failed: export_schema_or_scope."},
      {"entry digest",
       [](World&, v::Export& e) { e.entries[2].digest = std::string(64, '0'); },
       "Audit verification failed: entry_hash at receipt 3."},
      {"source digest",
       [&](World& w, v::Export& e) {
         // entries() fills source_digest only when it is absent, so the false value set here
         // survives. The entry digest is then taken over the receipt that holds it, which leaves
         // the mismatch with the source as the cause of the failure.
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           if (n == 3) r["source_digest"] = std::string(64, 'b');
         });
       },
       "Audit verification failed: entry_hash at receipt 3."},
      {"gap",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // The sequence numbers now read 1, 3, 3, 4, while each entry's digest still matches its
           // receipt.
           if (n == 2) r["receipt_sequence"] = 3;
         });
       },
       "Audit verification failed: entry_scope_order_or_gap at receipt 2."},
      {"first previous hash",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // The first receipt has nothing before it and must carry null here, so even a
           // well-formed hash is refused.
           if (n == 1) r["previous_hash"] = std::string(64, 'c');
         });
       },
       "Audit verification failed: entry_scope_order_or_gap at receipt 1."},
      {"extra receipt key",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // The expected sentence has no receipt number, unlike those for order and binding.
           if (n == 2) r["note"] = 1;
         });
       },
       "Audit verification failed: receipt_allowlist."},
      {"fraction",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // The value is the negative integer -5, which is refused as invalid_integer without a
           // position.
           if (n == 2) r["received_at"] = -5;
         });
       },
       "Audit verification failed: invalid_integer."},
      {"received after export",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [&w](std::uint64_t n, Value& r) {
           // The export is made at t0 + 200,000, so this receipt arrives 700,000 seconds later. It
           // is also later than the checkpoint at t0 + 100,000, but the sentence to expect is the
           // one about export time.
           if (n == 4) r["received_at"] = w.t0 + 900'000;
         });
       },
       "Audit verification failed: export_time at receipt 4."},
      {"wrong kind",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // This is a real receipt kind, but one that belongs to the device stream, not to server
           // intents.
           if (n == 4) r["kind"] = "device_observation_receipt";
         });
       },
       "Audit verification failed: entry_stream at receipt 4."},
      {"intent id differs",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // receipt_id stays intent_uuid(2), so the receipt and its source now name different
           // intents. source_digest is computed after the hook and still matches.
           if (n == 2) r["source"]["intent_id"] = intent_uuid(99);
         });
       },
       "Audit verification failed: intent_binding at receipt 2."},
      {"upper-case uuid",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [](std::uint64_t n, Value& r) {
           // This is the same UUID that intent_source() writes in lower case, so letter case is
           // the sole difference.
           if (n == 2) r["source"]["device_id"] = "6F1C2D3E-4B5A-4C6D-8E7F-0A1B2C3D4E5F";
         });
       },
       "Audit verification failed: invalid_reference."},
      {"occurred after receipt",
       [&](World& w, v::Export& e) {
         rehash(w, e, 4, [&w](std::uint64_t n, Value& r) {
           // Receipt 2 is received at t0 + 12, long before this time. The new time still lies
           // before the checkpoint and the export, so those limits are not touched.
           if (n == 2) r["source"]["occurred_at"] = w.t0 + 50'000;
         });
       },
       "Audit verification failed: intent_binding at receipt 2."},
      {"head replaced",
       [](World& w, v::Export& e) {
         // Signing again keeps the signature good, so the failure comes from the head, which
         // differs from the digest of entry 4.
         e.checkpoints[0] = w.sign(w.checkpoint(4, std::string(64, 'e'), e.trust_history,
                                                w.t0 + 100'000));
       },
       "Audit verification failed: checkpoint_head at receipt 4."},
      {"tail missing",
       [](World& w, v::Export& e) {
         // The checkpoint vouches for five receipts and the export holds four. The made-up head
         // has no entry 5 to be compared with.
         e.checkpoints[0] = w.sign(w.checkpoint(5, std::string(64, 'e'), e.trust_history,
                                                w.t0 + 100'000));
       },
       "Audit verification failed: checkpoint_tail_missing at receipt 5."},
      {"unsigned tail",
       [](World& w, v::Export& e) {
         // entries[2] is receipt 3, so the head is right for sequence 3 and receipt 4 is left
         // without a checkpoint over it.
         e.checkpoints[0] =
             w.sign(w.checkpoint(3, e.entries[2].digest, e.trust_history, w.t0 + 100'000));
       },
       "Audit verification failed: unsigned_tail at receipt 4."},
      {"fork",
       [](World& w, v::Export& e) {
         // Starting from one checkpoint, these steps give the sequences 2, 4, 4, 2. The repeated
         // checkpoint 4 is an exact copy, and the expected sentence points past it to the two
         // different heads at 2.
         e.checkpoints.push_back(e.checkpoints[0]);
         e.checkpoints.insert(e.checkpoints.begin(), w.sign(w.checkpoint(
                                                         2, e.entries[1].digest, e.trust_history,
                                                         w.t0 + 100'000)));
         // Same sequence as the checkpoint put in front, but with another head and issued one
         // second later. Both are properly signed, which is what makes this a fork and not a bad
         // signature.
         e.checkpoints.push_back(
             w.sign(w.checkpoint(2, std::string(64, 'f'), e.trust_history, w.t0 + 100'001)));
       },
       "Audit verification failed: checkpoint_fork at receipt 2."},
      {"checkpoint after export",
       [](World& w, v::Export& e) {
         // The export is dated t0 + 200,000, so the checkpoint would be 50,000 seconds younger
         // than the export that contains it.
         e.checkpoints[0] =
             w.sign(w.checkpoint(4, e.entries[3].digest, e.trust_history, w.t0 + 250'000));
       },
       "Audit verification failed: checkpoint_time at receipt 4."},
      {"checkpoint before receipt",
       [](World& w, v::Export& e) {
         // Receipt 4 is received at t0 + 10 + 4 = t0 + 14, so a checkpoint at t0 + 5 covers a
         // receipt that had not arrived yet.
         e.checkpoints[0] = w.sign(w.checkpoint(4, e.entries[3].digest, e.trust_history, w.t0 + 5));
       },
       "Audit verification failed: checkpoint_time at receipt 4."},
      {"unknown trust version",
       [](World& w, v::Export& e) {
         auto c = w.checkpoint(4, e.entries[3].digest, e.trust_history, w.t0 + 100'000);
         // The history has one manifest, so version 2 refers to nothing. The change must come
         // before signing, or the signature would fail instead.
         c.trust_version = 2;
         e.checkpoints[0] = w.sign(c);
       },
       "Audit verification failed: trust_reference at receipt 4."},
      {"checkpoint signer not in manifest",
       [](World& w, v::Export& e) {
         auto c = w.checkpoint(4, e.entries[3].digest, e.trust_history, w.t0 + 100'000);
         // Manifest 1 names just `signer`. The payload and the key that signs it agree on signer2,
         // so the missing trust is what fails.
         c.key_id = w.signer2.id();
         e.checkpoints[0] = w.signer2.sign_payload(v::kCheckpointDomain, canonical(c.to_json()));
       },
       "Audit verification failed: untrusted_key at receipt 4."},
      {"checkpoint signature",
       [](World&, v::Export& e) {
         auto& sig = e.checkpoints[0].signature;
         // The character always changes: 'a' becomes 'b' and anything else becomes 'a'. The length
         // stays the same and both letters are valid hex, so the text stays well formed.
         sig[0] = sig[0] == 'a' ? 'b' : 'a';
       },
       "Audit verification failed: invalid_signature at receipt 4."},
      {"checkpoint without head_hash key",
       [](World& w, v::Export& e) {
         auto c = w.checkpoint(4, e.entries[3].digest, e.trust_history, w.t0 + 100'000);
         // The edit is made on the JSON because v::Checkpoint cannot leave a key out. An empty
         // trail has sequence 0 with a null head; here the key itself is absent, and the failure
         // is reported at the sequence the payload claims, 0.
         auto json = c.to_json();
         json.erase("head_hash");
         json.erase("sequence");
         json["sequence"] = 0;
         e.checkpoints[0] = w.signer.sign_payload(v::kCheckpointDomain, canonical(json));
       },
       "Audit verification failed: noncanonical_payload at receipt 0."},
      {"checkpoint payload unreadable",
       [](World& w, v::Export& e) {
         // The signature over "{}" is genuine, so checking gets as far as the payload's fields.
         e.checkpoints[0] = w.signer.sign_payload(v::kCheckpointDomain, "{}");
       },
       "Audit verification failed: checkpoint_schema."},
      {"envelope key id",
       [](World&, v::Export& e) { e.checkpoints[0].key_id = "bad key"; },
       "Audit verification failed: invalid_envelope."},
      {"manifest by unknown root",
       [](World& w, v::Export& e) {
         // The manifest text is unchanged, so the checkpoint's trust_digest still matches. Just
         // the signer is wrong, since the pins hold the root alone.
         e.trust_history[0] =
             w.signer.sign_payload(v::kTrustDomain, canonical(w.manifest().to_json()));
       },
       "Audit verification failed: untrusted_key."},
      {"manifest kind",
       [](World& w, v::Export& e) {
         auto m = w.manifest();
         // The checkpoint keeps the digest of the earlier manifest text, yet the expected sentence
         // is the one about the manifest.
         m.kind = "policy_trust";
         e.trust_history[0] = w.sign(m);
       },
       "Audit verification failed: trust_rotation_or_scope."},
      {"manifest names the root",
       [](World& w, v::Export& e) {
         auto m = w.manifest();
         // The root may sign manifests but may not also be listed as a checkpoint key.
         m.keys[w.root.id()] = w.root.public_hex();
         e.trust_history[0] = w.sign(m);
       },
       "Audit verification failed: wrong_key_purpose."},
      {"key id rebound",
       [](World& w, v::Export& e) {
         auto m1 = w.manifest();
         auto env1 = w.sign(m1);
         // Manifest 2 continues manifest 1 by the hash of its payload, so the history is linked
         // correctly. Its fault is that the id of `signer` now stands for the public key of
         // signer2.
         auto m2 = w.manifest(2, v::text_hash(env1.payload));
         m2.keys = {{w.signer.id(), w.signer2.public_hex()}};
         e.trust_history = {env1, w.sign(m2)};
       },
       "Audit verification failed: key_id_replacement."},
  };
}

// Hooks over the receipts of a twelve-entry device-observations export.
struct DeviceRow {
  const char* name;
  // Unlike ReceiptHook, this also takes the World, so the caller must bind one before passing it
  // to a builder. It runs after the receipt was sealed, so a row that changes the source has to
  // call seal_device again.
  std::function<void(World&, std::uint64_t, Value&)> hook;
  std::string expected;
};

inline std::vector<DeviceRow> device_rows() {
  // Static for the same reason as `rehash`: the returned rows outlive this call.
  static constexpr auto repad = [](const std::string& text) { return text + "="; };
  return {
      {"padded key", [&](World&, std::uint64_t n, Value& r) {
         if (n == 2) r["device_public_key"] = repad(r["device_public_key"].get<std::string>());
       }, "Audit verification failed: device_signature_encoding."},
      {"trailing bits", [](World&, std::uint64_t n, Value& r) {
         if (n != 2) return;
         auto text = r["device_public_key"].get<std::string>();
         // The last of 43 characters carries 2 unused bits; setting one keeps the bytes.
         const std::string alphabet =
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
         // 43 characters carry 258 bits for a 256-bit key, so a proper last character has an index
         // divisible by 4. Setting the lowest bit therefore always changes it: 'A' (0) becomes 'B'
         // (1) and 'E' (4) becomes 'F' (5).
         text.back() = alphabet[alphabet.find(text.back()) | 1];
         r["device_public_key"] = text;
       }, "Audit verification failed: device_signature_encoding."},
      {"root as device key", [](World& w, std::uint64_t n, Value& r) {
         // The signature is still the one made by the device key, but the expected sentence is
         // about the key's purpose, not the signature.
         if (n == 3) r["device_public_key"] = core::base64url_encode(*core::hex_decode(w.root.public_hex()));
       }, "Audit verification failed: wrong_key_purpose at receipt 3."},
      {"checkpoint key as device key", [](World& w, std::uint64_t n, Value& r) {
         if (n == 3) r["device_public_key"] = core::base64url_encode(*core::hex_decode(w.signer.public_hex()));
       }, "Audit verification failed: wrong_key_purpose at receipt 3."},
      {"signature", [](World& w, std::uint64_t n, Value& r) {
         if (n == 5) {
           // A real signature by another key over another message, so its encoding and length pass
           // and just the check against the device key fails.
           auto sig = w.signer.sign_bytes("other");
           r["device_signature"] = core::base64url_encode(std::span<const std::uint8_t>(sig));
         }
       }, "Audit verification failed: device_signature at receipt 5."},
      {"attested outcome", [](World&, std::uint64_t n, Value& r) {
         // This field lies outside the signed source, so no new seal is needed.
         if (n == 1) r["process_outcome_attested"] = true;
       }, "Audit verification failed: entry_stream at receipt 1."},
      {"binding scope", [](World& w, std::uint64_t n, Value& r) {
         if (n == 2) {
           r["source"]["binding"]["workspace_id"] = "other";
           // The source changed, so it is signed again; otherwise the device signature would fail
           // before the binding is compared. entries() computes source_digest afterwards.
           w.seal_device(r);
         }
       }, "Audit verification failed: device_binding at receipt 2."},
      {"journal order", [](World& w, std::uint64_t n, Value& r) {
         if (n == 3) {
           // One below the 1'000'000 that observations() passes to the journal's binding, so the
           // time falls out of order at receipt 3.
           r["source"]["data"]["at"] = 999'999;
           w.seal_device(r);
         }
       }, "Audit verification failed: device_order_or_metadata at receipt 3."},
  };
}

}  // namespace audit_world
