// The delivery state of one journal: its file, the acknowledgement checks that advance it and
// its durable commit.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "commands/terminal_command_audit.h"
#include "commands/terminal_grant_store.h"
#include "core/durable.h"
#include "core/record.h"
#include "core/uuid.h"
#include "platform/private_files.h"

namespace terminal_command_audit {

namespace {

namespace j = terminal_command_journal;

constexpr std::string_view kJournalMissing = "Audit journal missing.";
constexpr std::string_view kContinuity =
    "Audit acknowledgement continuity invalid. Reconciliation is required.";
constexpr std::string_view kInterrupted =
    "Interrupted audit acknowledgement. Reconciliation is required.";
constexpr std::string_view kBindingInvalid = "Audit binding invalid.";
constexpr std::string_view kUnavailable = "Audit acknowledgement unavailable.";
constexpr std::string_view kCapacity = "Audit acknowledgement capacity exceeded.";
constexpr std::string_view kInvalid = "Audit acknowledgement invalid.";
constexpr std::string_view kSerialization = "Audit acknowledgement serialization invalid.";
constexpr std::string_view kQuarantined = "Audit stream requires reconciliation.";
constexpr std::string_view kResponseInvalid = "Audit response invalid.";
constexpr std::string_view kResponseBinding = "Audit response binding invalid.";
constexpr std::string_view kResponseStatus = "Audit response status invalid.";
constexpr std::string_view kReceiptMissing = "Audit receipt missing.";
constexpr std::string_view kReceiptInvalid = "Audit receipt invalid.";
constexpr std::string_view kReceiptSequence = "Audit receipt sequence invalid.";
constexpr std::string_view kReceiptOrder = "Audit receipt order invalid.";
constexpr std::string_view kDurability = "Audit acknowledgement durability unavailable.";
constexpr std::string_view kCommitFailed = "Audit acknowledgement commit failed.";
constexpr std::string_view kDirectoryDurability =
    "Audit acknowledgement directory durability unavailable.";

// Serves the functions here that return core::Status; those returning a record call core::fail()
// directly.
core::Status fail(std::string_view sentence) { return core::fail(std::string(sentence)); }

// An absent text becomes an explicit null, so the key is still written.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// A non-negative integer (either integer kind), never a floating-point number.
bool is_u64_integer(const Value& v) {
  // The unsigned test comes first, so a value above the signed 64-bit range is accepted without
  // being read as a signed number, where it could look negative.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

core::Result<std::string> hash(const Value& value) { return j::hash(value); }

bool uuid(std::string_view text) { return core::is_canonical_uuid(text); }

// ---- Records ----------------------------------------------------------------------------------

core::Result<Delivery> Delivery::read(const Value& value) {
  core::record::Reader r(value, "struct Delivery",
                         {"schema_version", "binding", "delivered_sequence", "source_hash",
                          "receipt_sequence", "receipt_digest", "quarantined"});
  // The fields are filled with no check between them; only the result of finish() says whether the
  // record is usable.
  Delivery d;
  d.schema_version = r.u32("schema_version");
  d.binding = r.required("binding", Binding::read);
  d.delivered_sequence = r.u64("delivered_sequence");
  d.source_hash = r.optional("source_hash", core::record::as_string);
  d.receipt_sequence = r.optional("receipt_sequence", core::record::as_u64);
  d.receipt_digest = r.optional("receipt_digest", core::record::as_string);
  d.quarantined = r.boolean("quarantined");
  return r.finish(std::move(d));
}

// All seven keys are written even when a value is absent. delivery() serializes what it has read
// and compares it with the file's text, so a change to the keys or to the null handling makes
// files already stored fail to load.
Value Delivery::to_json() const {
  Value v = Value::object();
  v["schema_version"] = schema_version;
  v["binding"] = binding.to_json();
  v["delivered_sequence"] = delivered_sequence;
  v["source_hash"] = optional_text(source_hash);
  v["receipt_sequence"] = receipt_sequence ? Value(*receipt_sequence) : Value(nullptr);
  v["receipt_digest"] = optional_text(receipt_digest);
  v["quarantined"] = quarantined;
  return v;
}

// The rule for a record: with nothing delivered, the source hash and both receipt fields are
// absent; after the first delivery all three are present. The binding has to equal the one in the
// first observation.
core::Status Delivery::validate(std::span<const Value> observations) const {
  // Must come first, because front() on an empty span is undefined.
  if (observations.empty()) return fail(kJournalMissing);
  const bool started = delivered_sequence != 0;
  // The upper limit on delivered_sequence also guards the index below: with three observations, 3
  // reads element 2 and 4 is refused before any access.
  bool ok = schema_version == 1 &&
            core::json::equal(binding.to_json(),
                              core::json::member(observations.front(), "binding")) &&
            delivered_sequence <= observations.size() && source_hash.has_value() == started &&
            receipt_sequence.has_value() == started && receipt_digest.has_value() == started;
  if (ok && started) {
    // Sequences count from 1, so a delivered sequence of 1 refers to observations[0]. Its hash
    // must equal the stored one, which ties the record to this very journal.
    const Value& last = core::json::member(observations[delivered_sequence - 1], "hash");
    ok = j::digest_text(*source_hash) && j::digest_text(*receipt_digest) &&
         *receipt_sequence >= 1 && *receipt_sequence <= kMaxReceiptSequence &&
         last.is_string() && last.get_ref<const std::string&>() == *source_hash;
  }
  if (!ok) return fail(kContinuity);
  return {};
}

core::Result<ReceiptEntry> ReceiptEntry::read(const Value& value) {
  core::record::Reader r(value, "struct ReceiptEntry", {"receipt", "digest"});
  // The receipt is kept as raw JSON, because acknowledge() checks its exact key set and hashes it
  // whole.
  ReceiptEntry e{.receipt = r.value("receipt"), .digest = r.string("digest")};
  return r.finish(std::move(e));
}

core::Result<Acknowledgement> Acknowledgement::read(const Value& value) {
  core::record::Reader r(value, "struct Acknowledgement",
                         {"schema_version", "tenant_id", "workspace_id", "device_id", "grant_id",
                          "device_sequence", "source_digest", "status", "receipt",
                          "execution_retry_authorized"});
  Acknowledgement a;
  a.schema_version = r.u32("schema_version");
  a.tenant_id = r.string("tenant_id");
  a.workspace_id = r.string("workspace_id");
  a.device_id = r.string("device_id");
  a.grant_id = r.string("grant_id");
  a.device_sequence = r.u64("device_sequence");
  a.source_digest = r.string("source_digest");
  a.status = r.string("status");
  // Null is allowed here; acknowledge() decides by the status whether a receipt must be present or
  // absent.
  a.receipt = r.optional("receipt", ReceiptEntry::read);
  a.execution_retry_authorized = r.boolean("execution_retry_authorized");
  return r.finish(std::move(a));
}

// ---- Load, acknowledge, persist ---------------------------------------------------------------

core::Result<Delivery> delivery(const std::string& folder, std::span<const Value> observations) {
  QS_TRY(terminal_grant_store::owned_directory(folder));
  // persist() commits through this name, so finding it means that a commit began and did not
  // complete. Loading stops even if a readable delivery file stands beside it.
  auto pending = platform::exists(folder + "/audit-pending.json");
  if (!pending) return core::fail(std::string(kUnavailable));
  if (*pending) return core::fail(std::string(kInterrupted));
  auto present = platform::exists(folder + "/audit-delivery.json");
  // Only "no such file" starts afresh; an unreadable name must not reset what was delivered.
  if (!present) return core::fail(std::string(kUnavailable));
  // The first load takes the binding from the first observation and returns a record with nothing
  // delivered. It writes nothing; the file appears with the first persist().
  if (!*present) {
    if (observations.empty()) return core::fail(std::string(kJournalMissing));
    auto binding = Binding::read(core::json::member(observations.front(), "binding"));
    if (!binding) return core::fail(std::string(kBindingInvalid));
    Delivery fresh{.schema_version = 1, .binding = std::move(*binding)};
    QS_TRY(fresh.validate(observations));
    return fresh;
  }
  std::vector<std::uint8_t> bytes;
  {
    auto fd = QS_TRY(j::open_file(folder + "/audit-delivery.json", false, false));
    // Asks for one byte more than allowed: a file exactly at the bound passes, and a larger one
    // shows up in the size check instead of being cut off unnoticed.
    auto read = core::read_up_to(fd.get(), kDeliveryFileBound + 1);
    if (!read) return core::fail(std::string(kUnavailable));
    bytes = std::move(*read);
  }
  if (bytes.size() > kDeliveryFileBound) return core::fail(std::string(kCapacity));
  // Only a view, so bytes must stay unchanged until the comparison with the canonical text is
  // done.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto record = core::record::from_text(text, Delivery::read);
  if (!record) return core::fail(std::string(kInvalid));
  // The file must be exactly the text that persist() would write. Extra spaces or another key
  // order are refused even though the JSON parses to the same record.
  auto canonical = QS_TRY(terminal_identity::canonical_limited(record->to_json(),
                                                               j::kCanonicalBound));
  if (canonical != text) return core::fail(std::string(kSerialization));
  QS_TRY(record->validate(observations));
  return std::move(*record);
}

// Works on a copy and returns it, leaving the given record unchanged; storing the result is a
// separate call to persist(). The observation must be the one directly after the last delivered.
core::Result<Delivery> acknowledge(const Delivery& record, const Value& observation,
                                   const Value& answer, std::string_view public_key,
                                   std::string_view signature) {
  // A quarantined record accepts no further answer, and nothing in this function clears the flag.
  if (record.quarantined) return core::fail(std::string(kQuarantined));
  auto ack = Acknowledgement::read(answer);
  if (!ack) return core::fail(std::string(kResponseInvalid));

  const Binding& b = record.binding;
  const Value& data = core::json::member(observation, "data");
  const Value& sequence = core::json::member(data, "sequence");
  // After 4 deliveries only sequence 5 fits, both in the answer and in the observation. The test
  // against the maximum comes before the addition, which would otherwise wrap to 0.
  bool bound = ack->schema_version == 1 && ack->tenant_id == b.tenant_id &&
               ack->workspace_id == b.workspace_id && ack->device_id == b.device_id &&
               ack->grant_id == b.grant_id &&
               record.delivered_sequence < std::numeric_limits<std::uint64_t>::max() &&
               ack->device_sequence == record.delivered_sequence + 1 &&
               is_u64_integer(sequence) && sequence.get<std::uint64_t>() == ack->device_sequence;
  if (bound) {
    const auto digest = QS_TRY(hash(observation));
    // An answer that authorizes another execution is refused even when everything else matches.
    bound = digest == ack->source_digest && !ack->execution_retry_authorized;
  }
  if (!bound) return core::fail(std::string(kResponseBinding));

  if (ack->status == "quarantined") {
    if (ack->receipt) return core::fail(std::string(kResponseStatus));
    Delivery next = record;
    // Only the flag changes. The sequence and hashes stay at the last accepted observation, so the
    // record still passes validate().
    next.quarantined = true;
    return next;
  }
  // A duplicate goes through the same receipt checks as an accepted answer and advances the record
  // in the same way, so sending an observation again can still complete its delivery.
  if (ack->status != "accepted" && ack->status != "duplicate")
    return core::fail(std::string(kResponseStatus));
  if (!ack->receipt) return core::fail(std::string(kReceiptMissing));

  const Value& receipt = ack->receipt->receipt;
  const Value& at = core::json::member(data, "at");
  // A missing or malformed time becomes the largest value, so the later test that the receipt is
  // not older than the observation fails for any smaller received_at.
  const std::uint64_t observed_at =
      is_u64_integer(at) ? at.get<std::uint64_t>() : std::numeric_limits<std::uint64_t>::max();
  const auto text_equals = [&](std::string_view key, std::string_view expected) {
    const Value& v = core::json::member(receipt, key);
    return v.is_string() && v.get_ref<const std::string&>() == expected;
  };
  static constexpr std::string_view kReceiptKeys[] = {
      "schema_version", "kind",        "tenant_id",         "workspace_id",
      "source",         "source_digest", "device_public_key", "device_signature",
      "process_outcome_attested", "received_at", "receipt_sequence", "previous_hash"};
  // Exactly twelve members together with the presence of all twelve names leaves no room for an
  // unknown key.
  bool ok = receipt.is_object() && receipt.size() == 12;
  for (auto key : kReceiptKeys)
    if (ok && !receipt.contains(std::string(key))) ok = false;
  if (ok) {
    // Indexing a const JSON object with a missing key is undefined, so these reads, like those of
    // receipt_sequence and previous_hash further down, depend on the key check above.
    const Value& version = receipt["schema_version"];
    const Value& received = receipt["received_at"];
    const Value& attested = receipt["process_outcome_attested"];
    // The integer test is needed because 1.0 also compares equal to 1. In this chain each type
    // test stands before the read that relies on it. The receipt must repeat the whole observation
    // along with the given key and signature, and must state that the process outcome is not
    // attested.
    ok = core::json::is_integer(version) && version == 1 &&
         text_equals("kind", "device_observation_receipt") &&
         text_equals("tenant_id", b.tenant_id) && text_equals("workspace_id", b.workspace_id) &&
         core::json::equal(receipt["source"], observation) &&
         text_equals("source_digest", ack->source_digest) &&
         text_equals("device_public_key", public_key) &&
         text_equals("device_signature", signature) && attested.is_boolean() &&
         !attested.get<bool>() && is_u64_integer(received) &&
         received.get<std::uint64_t>() >= observed_at && j::digest_text(ack->receipt->digest);
  }
  if (!ok) return core::fail(std::string(kReceiptInvalid));
  // A sequence outside 1 to 2^53 - 1 is reported as such before the digest, which cannot be
  // formed over an integer of 2^53 or more.
  const Value& seq = receipt["receipt_sequence"];
  if (!is_u64_integer(seq) || seq.get<std::uint64_t>() < 1 ||
      seq.get<std::uint64_t>() > kMaxReceiptSequence)
    return core::fail(std::string(kReceiptSequence));
  // The digest is recomputed over the receipt as received, so a change to any of its fields shows
  // up as a mismatch.
  if (QS_TRY(hash(receipt)) != ack->receipt->digest) return core::fail(std::string(kReceiptInvalid));
  const std::uint64_t receipt_sequence = seq.get<std::uint64_t>();
  const Value& previous = receipt["previous_hash"];
  // A null previous hash belongs to sequence 1 and to no other: 1 with null passes, 2 with null
  // fails. Against the stored receipt the sequence must rise but may skip, so 12 can follow 7
  // while a second 7 is refused.
  const bool order =
      (previous.is_null() == (receipt_sequence == 1)) &&
      (previous.is_null() ||
       (previous.is_string() && j::digest_text(previous.get_ref<const std::string&>()))) &&
      (!record.receipt_sequence || receipt_sequence > *record.receipt_sequence);
  if (!order) return core::fail(std::string(kReceiptOrder));

  Delivery next = record;
  // The sequence, source hash and both receipt fields move forward together, because validate()
  // rejects a record in which only some of them are set.
  next.delivered_sequence = ack->device_sequence;
  const Value& observed_hash = core::json::member(observation, "hash");
  // A hash that is not a string leaves the source hash absent; validate() then refuses the record,
  // so persist() does not write it.
  next.source_hash = observed_hash.is_string()
                         ? std::optional(observed_hash.get<std::string>())
                         : std::nullopt;
  next.receipt_sequence = receipt_sequence;
  next.receipt_digest = ack->receipt->digest;
  return next;
}

core::Status persist(const std::string& folder, const Delivery& record,
                     std::span<const Value> observations, core::FileLayer& files) {
  // Checked before anything is written, so a record that delivery() would reject for these
  // observations does not replace the stored one.
  QS_TRY(record.validate(observations));
  auto text = QS_TRY(terminal_identity::canonical_limited(record.to_json(), j::kCanonicalBound));
  // delivery() looks for these same two names, so they must be changed in both places together.
  core::durable::Options options{.pending = "audit-pending.json",
                                 .current = "audit-delivery.json"};
  auto r = core::durable::commit(
      files, {.path = folder},
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, options);
  if (r) return {};
  // Each stage of the commit maps to its own kind of sentence, so the caller can tell a file that
  // could not be created from data that could not be made durable.
  switch (r.error().step) {
    case core::durable::Step::create_pending:
      // A permission refusal is told apart from every other reason why the pending file could not
      // be created.
      return fail(r.error().error == EPERM ? "Command journal permissions invalid."
                                           : "Command journal file unavailable.");
    case core::durable::Step::write_pending:
    case core::durable::Step::sync_pending: return fail(kDurability);
    case core::durable::Step::rename: return fail(kCommitFailed);
    case core::durable::Step::open_folder:
    case core::durable::Step::sync_folder: return fail(kDirectoryDurability);
  }
  // Reached only if the step holds a value outside the cases above; it still counts as a failure.
  return fail(kCommitFailed);
}

}  // namespace terminal_command_audit
