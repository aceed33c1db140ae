/*
 * Ties a retained step journal to the device that signed its grant request, signs single
 * observations, and keeps a record of how far the service has acknowledged them. In order,
 * `delivery` loads the committed record or builds a fresh one, `SignedObservation::create` signs
 * the next observation, `acknowledge` turns the service's answer into a new record, and `persist`
 * commits that record. The overloads that take `ObservationsRead` skip the chain check, so their
 * caller must have run it on the same list. A failed check either goes through `refuse`, which
 * also leaves a short code for the thread, or returns its own fixed sentence.
 */
#include "runbook/terminal_runbook_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/fd.h"
#include "core/record.h"
#include "core/sha256.h"
#include "policy/canonical.h"
#include "runbook/json_checks.h"
#include "runbook/terminal_runbook_broker.h"

namespace terminal_runbook_broker {
namespace {
// One string per thread, so checks running side by side do not overwrite each other's code.
// Success does not clear it, and neither do failures that return through `core::fail`, so the
// value means something only right after a `refuse`.
thread_local std::string t_last_refusal;
}  // namespace

// The view points into the thread's own string: the next `refuse` on this thread changes what it
// refers to, so copy it to keep it.
std::string_view last_refusal() { return t_last_refusal; }

// `why` goes only to the thread's string and the caller gets the same sentence whichever check
// failed, so code that must tell refusals apart cannot do it from the result.
std::unexpected<std::string> refuse(std::string_view why) {
  t_last_refusal = why;
  return core::fail(std::string(kCatchAll));
}

}  // namespace terminal_runbook_broker

namespace terminal_runbook_broker::audit {
namespace {

using core::json::member;
using terminal_runbook::json_checks::bytes_of;
using terminal_runbook::json_checks::has_exactly;

constexpr std::string_view kProofMembers[] = {"request", "signature"};

// Gives -1 for anything else, upper-case `A` to `F` included, so a key has a single accepted
// spelling. For example `c` gives 2 + 10 = 12.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 13 members of the grant request the device signed, in record order, from the grant and
// the journal's runbook context (its issue time copied as it stands, null when absent).
Value original_request(const orvex_terminal_policy::runbook_grants::Grant& grant,
                       const Value& runbook) {
  // The result is compared with the proof and then digested against the grant, so adding, dropping
  // or renaming a member here makes requests signed in the present form fail.
  Value request = Value::object();
  request["schema_version"] = 1;
  request["kind"] = "terminal_runbook_grant_request";
  request["tenant_id"] = grant.tenant_id;
  request["workspace_id"] = grant.workspace_id;
  request["request_id"] = grant.request_id;
  request["device_id"] = grant.device_id;
  // The one value taken from the journal and not from the grant. The digest comparison in
  // `checked_original_proof` is what ties it to the grant: another time gives another digest.
  request["issued_at"] = member(runbook, "original_issued_at");
  request["proposal_id"] = grant.proposal_id;
  request["review_digest"] = grant.review_digest;
  request["authority_digest"] = grant.authority_digest;
  request["source"] = grant.source.to_json();
  request["source_state_digest"] = grant.source_state_digest;
  request["conditions_digest"] = grant.conditions_digest;
  return request;
}

}  // namespace

core::Result<std::array<std::uint8_t, 32>> public_bytes(std::string_view text) {
  // Must come before the loop, which reads up to index 2 * 31 + 1 = 63 without a bounds check.
  if (text.size() != 64) return refuse("public_key_hex");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    // Tested before the two halves are joined, since a -1 would otherwise be folded into the byte.
    if (high < 0 || low < 0) return refuse("public_key_hex");
    // The first character is the high half: `3f` gives 3 << 4 | 15 = 63.
    key[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return key;
}

core::Status checked_original_proof(const Value& proof,
                                    const orvex_terminal_policy::runbook_grants::Grant& grant,
                                    std::span<const Value> observations) {
  QS_TRY(terminal_command_journal::runbook_observation_state(observations));
  return checked_original_proof(proof, grant, observations, ObservationsRead{});
}

// Works from the outside in: the proof's request must equal the rebuilt one, the rebuilt one must
// have the grant's digest, the journal must name the same request, and last the journal's device
// key must have signed it. From the comparison on, only the rebuilt request is used, so the
// signature is checked over text made here.
core::Status checked_original_proof(const Value& proof,
                                    const orvex_terminal_policy::runbook_grants::Grant& grant,
                                    std::span<const Value> observations, ObservationsRead) {
  // `front()` below needs at least one element, and on this overload no earlier step has looked at
  // the list.
  if (observations.empty()) return refuse("observations");
  if (!has_exactly(proof, kProofMembers)) return refuse("original_proof_shape");
  const Value& runbook = member(observations.front(), "runbook");
  const Value rebuilt = original_request(grant, runbook);
  if (!core::json::equal(member(proof, "request"), rebuilt)) return refuse("original_request");
  // The canonical text is needed for the signature too; its digest is the request digest.
  const auto text = orvex_terminal_policy::canonical::canonical(rebuilt);
  if (!text) return core::fail(std::string(kMetadataInvalid));
  // Joins the request to the verified grant. Without it, a proof and a journal that agree on a
  // different issue time would get past the comparison above.
  if (core::sha256_hex(*text) != grant.request_digest) return refuse("original_request_digest");
  const Value& request_id = member(runbook, "original_request_id");
  const Value& request_digest = member(runbook, "original_request_digest");
  // The type test precedes each `get_ref`, which needs a string. A journal that names another
  // request is refused here even when the proof fits the grant.
  if (!request_id.is_string() || request_id.get_ref<const std::string&>() != grant.request_id ||
      !request_digest.is_string() ||
      request_digest.get_ref<const std::string&>() != grant.request_digest)
    return refuse("original_request_context");
  const Value& signature_text = member(proof, "signature");
  if (!signature_text.is_string()) return refuse("original_signature_text");
  // An Ed25519 signature is 64 bytes, so text that decodes to another length is refused along with
  // text that is not unpadded URL-safe Base64.
  const auto signature = core::base64_decode_array<64>(signature_text.get_ref<const std::string&>(),
                                                       core::Base64Variant::kUrlSafeUnpadded);
  if (!signature) return refuse("original_signature_text");
  // The key comes from the journal and not from the proof, so a proof cannot bring its own key;
  // this is what links the signer to the device whose observations are held.
  const Value& key_text = member(runbook, "device_public_hex");
  if (!key_text.is_string()) return refuse("public_key_hex");
  const auto key = QS_TRY(public_bytes(key_text.get_ref<const std::string&>()));
  // Signed form: domain, one newline, canonical request. The domain differs from the one
  // `SignedObservation::create` uses, so a signature over an observation cannot stand in for one
  // over a request.
  std::string signed_text(kRequestDomain);
  signed_text += '\n';
  signed_text += *text;
  if (!core::ed25519::verify(key, bytes_of(signed_text), *signature))
    return core::fail(std::string(kSignatureUnavailable));
  return {};
}

}  // namespace terminal_runbook_broker::audit

namespace terminal_runbook_broker::audit {
namespace {

namespace journal = terminal_command_journal;
using core::json::member;
using terminal_runbook::json_checks::at;
using terminal_runbook::json_checks::bytes_of;
using terminal_runbook::json_checks::has_exactly;
using terminal_runbook::json_checks::is_false;
using terminal_runbook::json_checks::is_int;
using terminal_runbook::json_checks::is_text;
using terminal_runbook::json_checks::kMaxSafeInteger;
using terminal_runbook::json_checks::safe_uint;

constexpr std::string_view kObservationMembers[] = {"schema_version", "kind", "binding",
                                                    "runbook",        "data", "hash"};
constexpr std::string_view kDeliveryMembers[] = {
    "schema_version", "kind",           "binding",        "runbook",    "delivered_sequence",
    "source_hash",    "receipt_sequence", "receipt_digest", "quarantined"};
constexpr std::string_view kAckMembers[] = {
    "schema_version", "kind",          "tenant_id", "workspace_id", "device_id",
    "grant_id",       "device_sequence", "source_digest", "status", "receipt",
    "execution_retry_authorized"};
constexpr std::string_view kReceiptMembers[] = {
    "schema_version", "kind",          "tenant_id", "workspace_id",
    "receipt_sequence", "previous_hash", "source_digest", "source",
    "device_public_key", "device_signature", "received_at", "process_outcome_attested"};

// Returns the given sentence as it is and, unlike `refuse`, leaves the thread's last refusal code
// alone.
std::unexpected<std::string> fail(std::string_view sentence) {
  return core::fail(std::string(sentence));
}

// An absent value counts as no digest, so callers need not test for presence first.
bool digest_text(const std::optional<std::string>& text) {
  return text && journal::digest_text(*text);
}

// The journal directory must be there already, as a private directory of this user; nothing
// is created.
core::Status journal_directory(const std::string& path) {
  // Two failures are kept apart: an error from `retained_directory` is passed on with its own
  // sentence, while a plain "not there" becomes a refusal.
  if (!QS_TRY(retained_directory(path))) return refuse("journal_directory_missing");
  return {};
}

// Anything under `name`, a dangling link included; a failed lookup counts as nothing.
bool present_at(const std::string& directory, std::string_view name) {
  struct stat st {};
  return ::lstat((directory + "/" + std::string(name)).c_str(), &st) == 0;
}

}  // namespace

// ---- Signed observations ----------------------------------------------------------------------

core::Result<SignedObservation> SignedObservation::create(const Value& observation,
                                                          const core::ed25519::KeyPair& key) {
  // Comes first because the `[]` lookups below, on a const value, rely on both members being
  // present.
  if (!has_exactly(observation, kObservationMembers)) return refuse("observation_shape");
  if (!is_int(observation["schema_version"], 1) ||
      !is_text(observation["kind"], "device_runbook_command_observation"))
    return refuse("observation_kind");
  const Value& hex = at(observation, "runbook", "device_public_hex");
  if (!hex.is_string()) return refuse("public_key_hex");
  // The observation must name the signing key itself; otherwise the body would carry a signature
  // that does not verify under the device key written in its own runbook context.
  if (QS_TRY(public_bytes(hex.get_ref<const std::string&>())) != key.public_key())
    return refuse("observation_device_key");
  // The signature covers canonical text, while the body carries the JSON value, so a verifier has
  // to canonicalize the observation again before checking. An observation over the bound is not
  // signed.
  const std::string text =
      QS_TRY(terminal_identity::canonical_limited(observation, kObservationBound));
  std::string signed_text(kObservationDomain);
  signed_text += '\n';
  signed_text += text;
  const auto signature = key.sign(bytes_of(signed_text));
  SignedObservation out;
  out.device_public_key = core::base64url_encode(key.public_key());
  out.body = Value::object();
  out.body["observation"] = observation;
  out.body["signature"] = core::base64url_encode(signature);
  return out;
}

// Reads the tenant and workspace from inside the signed observation, so the scope is compared with
// what the signature covers. The device is not compared here.
core::Result<Value> SignedObservation::http_proof(const terminal_identity::Scope& scope) const {
  const Value& binding = at(body, "observation", "binding");
  if (!is_text(member(binding, "tenant_id"), scope.tenant_id) ||
      !is_text(member(binding, "workspace_id"), scope.workspace_id))
    return refuse("observation_scope");
  return body;
}

// ---- Delivery record --------------------------------------------------------------------------

core::Result<std::string> hash(const Value& value) {
  // `acknowledge` uses this for both the observation and the receipt, so the two digests are made
  // the same way.
  auto digest = orvex_terminal_policy::canonical::digest(value);
  if (!digest) return fail(kMetadataInvalid);
  return std::move(*digest);
}

// The single reads report no error themselves; the outcome comes from `finish`, so `d` must not be
// used before it. This settles types only: whether the values fit together and fit the journal is
// left to `validate`.
core::Result<Delivery> Delivery::read(const Value& value) {
  core::record::Reader r(value, "struct Delivery", kDeliveryMembers);
  Delivery d;
  d.schema_version = r.u32("schema_version");
  d.kind = r.string("kind");
  d.binding = r.required("binding", journal::Binding::read);
  d.runbook = r.value("runbook");
  d.delivered_sequence = r.u64("delivered_sequence");
  d.source_hash = r.optional("source_hash", core::record::as_string);
  d.receipt_sequence = r.optional("receipt_sequence", core::record::as_u64);
  d.receipt_digest = r.optional("receipt_digest", core::record::as_string);
  d.quarantined = r.boolean("quarantined");
  return r.finish(std::move(d));
}

core::Result<Delivery> Delivery::parse(std::string_view text) {
  return core::record::from_text(text, Delivery::read);
}

// `delivery` compares the canonical text of this value with the file byte for byte. A new field
// therefore has to be added here, in `read`, in `kDeliveryMembers` and in `operator==` together.
Value Delivery::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["kind"] = kind;
  v["binding"] = binding.to_json();
  v["runbook"] = runbook;
  v["delivered_sequence"] = delivered_sequence;
  v["source_hash"] = source_hash ? Value(*source_hash) : Value(nullptr);
  v["receipt_sequence"] = receipt_sequence ? Value(*receipt_sequence) : Value(nullptr);
  v["receipt_digest"] = receipt_digest ? Value(*receipt_digest) : Value(nullptr);
  v["quarantined"] = quarantined;
  return v;
}

core::Status Delivery::validate(std::span<const Value> observations) const {
  QS_TRY(journal::runbook_observation_state(observations));
  return validate(observations, ObservationsRead{});
}

// Checks that the record belongs to this journal and that its position is backed by the matching
// observation. `quarantined` is not looked at, so a quarantined record can validate at any
// position.
core::Status Delivery::validate(std::span<const Value> observations, ObservationsRead) const {
  if (observations.empty()) return fail(kContinuityInvalid);
  if (schema_version != 1 || kind != "runbook_audit_delivery") return fail(kContinuityInvalid);
  const Value& first = observations.front();
  // Keeps a record from being used with another journal's observations, which a matching count
  // alone would not rule out.
  if (!core::json::equal(binding.to_json(), member(first, "binding")) ||
      !core::json::equal(runbook, member(first, "runbook")))
    return fail(kContinuityInvalid);
  // Also keeps the index `delivered_sequence - 1` below inside the list.
  if (delivered_sequence > observations.size()) return fail(kContinuityInvalid);
  // The three optional values are present together or absent together: at position 0 none may be
  // set, above 0 all must be. This makes the dereferences below valid.
  const bool started = delivered_sequence > 0;
  if (source_hash.has_value() != started || receipt_sequence.has_value() != started ||
      receipt_digest.has_value() != started)
    return fail(kContinuityInvalid);
  if (started) {
    if (!digest_text(source_hash) || !digest_text(receipt_digest) || *receipt_sequence < 1 ||
        *receipt_sequence > kMaxSafeInteger)
      return fail(kContinuityInvalid);
    // Positions count from 1. With 3 observations and `delivered_sequence` 2, `source_hash` must
    // be the `hash` of `observations[1]`; a value of 4 has already failed above.
    if (!is_text(member(observations[delivered_sequence - 1], "hash"), *source_hash))
      return fail(kContinuityInvalid);
  }
  return {};
}

bool operator==(const Delivery& a, const Delivery& b) {
  return a.schema_version == b.schema_version && a.kind == b.kind && a.binding == b.binding &&
         core::json::equal(a.runbook, b.runbook) && a.delivered_sequence == b.delivered_sequence &&
         a.source_hash == b.source_hash && a.receipt_sequence == b.receipt_sequence &&
         a.receipt_digest == b.receipt_digest && a.quarantined == b.quarantined;
}

// The remaining fields keep their defaults: version 1, the delivery kind, position 0 and no
// receipt, which is the not-started state `validate` accepts.
std::optional<Delivery> empty_record(const Value& first_observation) {
  auto binding = journal::Binding::read(member(first_observation, "binding"));
  if (!binding) return std::nullopt;
  Delivery d;
  d.binding = std::move(*binding);
  d.runbook = member(first_observation, "runbook");
  return d;
}

// Reads types only. The comparison with the record, the observation and the receipt rules is done
// by `acknowledge`.
core::Result<Ack> Ack::read(const Value& value) {
  core::record::Reader r(value, "struct Ack", kAckMembers);
  Ack a;
  a.schema_version = r.u32("schema_version");
  a.kind = r.string("kind");
  a.tenant_id = r.string("tenant_id");
  a.workspace_id = r.string("workspace_id");
  a.device_id = r.string("device_id");
  a.grant_id = r.string("grant_id");
  a.device_sequence = r.u64("device_sequence");
  a.source_digest = r.string("source_digest");
  a.status = r.string("status");
  a.receipt = r.optional("receipt", ReceiptEntry::read);
  a.execution_retry_authorized = r.boolean("execution_retry_authorized");
  return r.finish(std::move(a));
}

// Checks from the envelope inward: position and identity, the observation's digest, the status,
// then the receipt and its place in the receipt chain. The result is a changed copy, so nothing
// has advanced on disk until the caller hands it to `persist`.
core::Result<Delivery> acknowledge(const Delivery& record,
                                   const SignedObservation& signed_observation, Value response) {
  // Quarantine is final here: once the flag is set, no later answer moves the record on.
  if (record.quarantined) return refuse("ack_after_quarantine");
  if (!has_exactly(response, kAckMembers)) return refuse("ack_shape");
  auto read = Ack::read(response);
  if (!read) return fail(kResponseInvalid);
  const Ack& ack = *read;
  const Value& observation = member(signed_observation.body, "observation");
  const journal::Binding& b = record.binding;
  // Only the very next observation can be acknowledged: a record at 4 takes an answer for 5, and
  // the observation's own `sequence` must be 5 as well. The limit is tested before the addition,
  // so the sum stays within the safe integer range.
  if (ack.schema_version != 1 || ack.kind != "runbook_device_audit_acknowledgement" ||
      ack.tenant_id != b.tenant_id || ack.workspace_id != b.workspace_id ||
      ack.device_id != b.device_id || ack.grant_id != b.grant_id ||
      record.delivered_sequence >= kMaxSafeInteger ||
      ack.device_sequence != record.delivered_sequence + 1 ||
      !is_int(at(observation, "data", "sequence"), ack.device_sequence))
    return refuse("ack_binding");
  // The digest is computed here from the observation that was sent, so an answer about different
  // content is refused even if its sequence number fits.
  const std::string source_digest = QS_TRY(hash(observation));
  if (source_digest != ack.source_digest) return refuse("ack_source_digest");
  if (ack.execution_retry_authorized) return refuse("ack_retry_authorized");
  // The answer has been matched to the record and to the observation; this makes sure those two
  // come from the same journal.
  if (!core::json::equal(b.to_json(), member(observation, "binding")) ||
      !core::json::equal(record.runbook, member(observation, "runbook")))
    return refuse("ack_observation_journal");

  Delivery next = record.clone();
  next.quarantined = false;
  // Only the flag changes. Position, hash and receipt values stay at the last accepted
  // observation, and an answer that carries a receipt as well is refused as contradictory.
  if (ack.status == "quarantined") {
    if (ack.receipt) return refuse("ack_quarantine_receipt");
    next.quarantined = true;
    return next;
  }
  // `duplicate` is handled just like `accepted`, so an observation sent again, say because the
  // earlier answer was never committed, can still move the record on. It needs a full receipt too.
  if (ack.status != "accepted" && ack.status != "duplicate") return refuse("ack_status");
  if (!ack.receipt) return fail(kReceiptMissing);
  const ReceiptEntry& entry = *ack.receipt;
  const Value& receipt = entry.receipt;
  if (!has_exactly(receipt, kReceiptMembers)) return refuse("receipt_shape");

  // Either value may come back empty. The long condition below tests both before it compares them,
  // so those terms must stay in that order.
  const auto received_at = safe_uint(member(receipt, "received_at"));
  const auto observed_at = safe_uint(at(observation, "data", "at"));
  // The receipt must repeat what was sent: the whole observation, its digest, the device key and
  // the signature. A receipt time equal to the observation time passes; an earlier one does not.
  if (!is_int(member(receipt, "schema_version"), 1) ||
      !is_text(member(receipt, "kind"), "device_runbook_observation_receipt") ||
      !is_text(member(receipt, "tenant_id"), b.tenant_id) ||
      !is_text(member(receipt, "workspace_id"), b.workspace_id) ||
      !core::json::equal(member(receipt, "source"), observation) ||
      !is_text(member(receipt, "source_digest"), ack.source_digest) ||
      !is_text(member(receipt, "device_public_key"), signed_observation.device_public_key) ||
      !core::json::equal(member(receipt, "device_signature"),
                         member(signed_observation.body, "signature")) ||
      !is_false(member(receipt, "process_outcome_attested")) || !received_at || !observed_at ||
      *received_at < *observed_at || !journal::digest_text(entry.digest))
    return refuse("receipt_binding");
  // The condition above settled only that the digest is well formed; this shows that it is the
  // digest of this receipt.
  if (QS_TRY(hash(receipt)) != entry.digest) return refuse("receipt_digest");

  const auto sequence = safe_uint(member(receipt, "receipt_sequence"));
  if (!sequence || *sequence < 1) return refuse("receipt_sequence");
  const Value& previous = member(receipt, "previous_hash");
  // Receipt 1 starts the chain and must have a null `previous_hash`; from 2 on it must be digest
  // text.
  if (*sequence == 1 ? !previous.is_null()
                     : !(previous.is_string() &&
                         journal::digest_text(previous.get_ref<const std::string&>())))
    return refuse("receipt_previous_hash");
  // With 7 as the last receipt, 7 or lower is refused and 8 must name the stored digest of 7. A
  // jump to 10 is accepted with its `previous_hash` checked for form only, since the record holds
  // no digest for 9 to compare.
  if (record.receipt_sequence) {
    const std::uint64_t last = *record.receipt_sequence;
    if (*sequence <= last) return refuse("receipt_chain_backwards");
    if (*sequence == last + 1 && !is_text(previous, record.receipt_digest.value_or("")))
      return refuse("receipt_chain_link");
  }

  // These four values move together because `validate` requires them to. If the observation's
  // `hash` is not a string, `source_hash` stays empty and `validate`, run by `persist`, rejects
  // the record.
  next.delivered_sequence = ack.device_sequence;
  const Value& observation_hash = member(observation, "hash");
  next.source_hash = observation_hash.is_string()
                         ? std::optional(observation_hash.get<std::string>())
                         : std::nullopt;
  next.receipt_sequence = *sequence;
  next.receipt_digest = entry.digest;
  return next;
}

// ---- Files ------------------------------------------------------------------------------------

core::Result<Delivery> delivery(const std::string& directory,
                                std::span<const Value> observations) {
  QS_TRY(journal_directory(directory));
  QS_TRY(journal::runbook_observation_state(observations));
  // `persist` holds the pending name only between its two renames, so a leftover means a commit
  // stopped there. It is reported and not repaired, and this comes before the committed record is
  // read.
  if (present_at(directory, kPendingName)) return fail(kInterruptedAck);
  if (!present_at(directory, kDeliveryName)) {
    auto fresh = empty_record(observations.front());
    if (!fresh) return refuse("binding_unreadable");
    QS_TRY(fresh->validate(observations));
    return std::move(*fresh);
  }
  std::vector<std::uint8_t> bytes;
  {
    // The inner block closes the file as soon as its bytes are read.
    auto fd = QS_TRY(journal::open_file(directory + "/" + std::string(kDeliveryName), false, false));
    // Asks for one byte more than allowed, so an oversized file shows itself: 8,192 bytes pass,
    // while 8,193 are refused below and not silently cut.
    auto read = core::read_up_to(fd.get(), kDeliveryBound + 1);
    if (!read) return fail(kAckUnavailable);
    bytes = std::move(*read);
  }
  if (bytes.size() > kDeliveryBound) return refuse("delivery_file_size");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto record = Delivery::parse(text);
  if (!record) return fail(kAckInvalid);
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(record->to_json(), kDeliveryBound));
  // Parsing accepts other member orders, extra white space and absent nullable members; this
  // accepts only the exact text `persist` writes.
  if (canonical != text) return refuse("delivery_file_not_canonical");
  QS_TRY(record->validate(observations));
  return std::move(*record);
}

core::Status persist(const std::string& directory, const Delivery& record,
                     std::span<const Value> observations, core::FileLayer& files) {
  QS_TRY(journal::runbook_observation_state(observations));
  return persist(directory, record, observations, ObservationsRead{}, files);
}

core::Status persist(const std::string& directory, const Delivery& record,
                     std::span<const Value> observations, ObservationsRead,
                     core::FileLayer& files) {
  QS_TRY(journal_directory(directory));
  // Record and text are checked before a file is touched, so an invalid or oversized record leaves
  // the directory unchanged. The bound is the one `delivery` reads with.
  QS_TRY(record.validate(observations, ObservationsRead{}));
  const std::string text =
      QS_TRY(terminal_identity::canonical_limited(record.to_json(), kDeliveryBound));
  constexpr std::string_view kFileUnavailable = "Command journal file unavailable.";
  constexpr std::string_view kPermissions = "Command journal permissions invalid.";
  auto dir = files.open_directory(AT_FDCWD, directory);
  if (!dir) return fail(kFileUnavailable);
  // The file steps below name files relative to this descriptor, so they stay in one directory
  // even if its path is renamed meanwhile.
  const int d = dir->get();
  const std::string scratch(kScratchName);
  const std::string pending(kPendingName);
  // A pending record left over is an interrupted commit: it is never replaced.
  if (auto st = files.status_at(d, pending); st || st.error() != ENOENT) return fail(kFileUnavailable);
  // A scratch file is only ever a commit that stopped before it took the pending name: it is
  // removed, but only when one is there (most commits find none).
  auto file = files.create_exclusive(d, scratch, 0600);
  // Retried once. `ENOENT` from the unlink is fine, as the name is free either way; if the name is
  // taken again before the second attempt, the commit fails.
  if (!file && file.error() == EEXIST) {
    if (auto gone = files.unlink(d, scratch); !gone && gone.error() != ENOENT)
      return fail(kFileUnavailable);
    file = files.create_exclusive(d, scratch, 0600);
  }
  if (!file) return fail(kFileUnavailable);
  {
    // Asked of the open descriptor, so the answer is about the file that will be written. Any
    // group or other permission bit fails: 0600 & 077 is 0, while 0640 & 077 is 040.
    auto st = files.status(file->get());
    if (!st) return fail(kFileUnavailable);
    if (!S_ISREG(st->st_mode) || st->st_uid != ::geteuid() || (st->st_mode & 077) != 0)
      return fail(kPermissions);
  }
  std::span<const std::uint8_t> rest = bytes_of(text);
  // A write may take only part of the data, so the rest is offered again. A write of 0 bytes
  // counts as a failure, since it would otherwise loop without end.
  while (!rest.empty()) {
    auto wrote = files.write(file->get(), rest);
    if (!wrote || *wrote == 0) return fail(kAckDurability);
    rest = rest.subspan(*wrote);
  }
  // Must come before the renames: otherwise a crash could leave the committed name on a file whose
  // contents never reached the disk.
  if (!files.sync(file->get())) return fail(kAckDurability);
  // The earlier look at the pending name can be out of date by now. The no-replace rename settles
  // it, so of two commits that race here only one gets the name.
  if (auto moved = files.rename_noreplace(d, scratch, pending); !moved)
    return fail(moved.error() == EEXIST ? kFileUnavailable : kAckDurability);
  // Replaces the old record in one step, so a reader finds either the old or the new one. If it
  // fails, the pending file stays, and later calls to `delivery` and `persist` refuse until it is
  // dealt with.
  if (!files.rename(d, pending, std::string(kDeliveryName))) return fail(kAckCommitFailed);
  // Makes the renames themselves durable. On failure here the new record may already stand under
  // the committed name, so this error does not mean that the old one is still in place.
  if (!files.sync(d)) return fail(kDirectoryDurability);
  return {};
}

}  // namespace terminal_runbook_broker::audit
