/*
 * Checks an exported audit stream against pinned root keys and turns the result into a witness
 * that later exports can be compared with. Control runs from parse_export, which accepts canonical
 * text alone, to verify, which builds the trust history, walks the receipts as a hash chain, and
 * matches the signed checkpoints to that chain. An earlier witness, if given, is verified from its
 * own envelopes and must agree with the same chain. make_witness then wraps the signed envelope of
 * a checkpoint that verify has already accepted. The record readers check form and leave meaning
 * to these operations. Failures are short codes wrapped in one sentence, with the receipt number
 * where it is passed along.
 */
#include "audit/terminal_audit_verify.h"

#include <algorithm>
#include <array>
#include <span>
#include <tuple>

#include "commands/terminal_command_journal.h"
#include "core/base64.h"
#include "core/ed25519.h"
#include "core/hex.h"
#include "core/record.h"
#include "core/sha256.h"
#include "core/uuid.h"
#include "identity/terminal_identity.h"
#include "policy/distribution.h"

namespace terminal_audit_verify {
namespace {

namespace record = core::record;
namespace distribution = orvex_terminal_policy::distribution;

constexpr record::Shape kObject{.forms = record::Forms::object_only};

// The order must follow the Stream enumerators, because read_stream casts an index here to Stream
// and stream_name indexes with the enumerator. Reordering one side alone would silently swap
// streams.
constexpr std::array<std::string_view, 3> kStreams = {"server_intents", "device_observations",
                                                      "runbook_device_observations"};

// An absent value becomes an explicit null, so the key stays in the object and the serialized
// record keeps the same set of keys.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

Value envelopes_json(const std::vector<Envelope>& list) {
  Value out = Value::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

auto envelope_list() { return record::list_of(&Envelope::read); }

Value key_map_json(const KeyMap& keys) {
  Value out = Value::object();
  for (const auto& [id, key] : keys) out[id] = key;
  return out;
}

// A view that owns nothing: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- Receipt field readers (code-only failures) -------------------------------------------

core::Status fields(const Value& value, std::span<const std::string_view> names) {
  // The allowlist is exact. Equal counts plus the presence of each name leave no room for an extra
  // key, which holds as long as the names in the list are distinct.
  if (!value.is_object()) return fail("receipt_schema");
  if (value.size() != names.size()) return fail("receipt_allowlist");
  for (auto name : names)
    if (!value.contains(name)) return fail("receipt_allowlist");
  return {};
}

// Accepts a non-negative integer up to kMaxSafe. The JSON value may hold it as unsigned or signed,
// so both forms are handled, and the sign is checked before the cast because -1 would otherwise
// become a huge number. Floating-point values and anything too large fall through to the same
// failure.
core::Result<std::uint64_t> number(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= kMaxSafe) return n;
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    const auto n = static_cast<std::uint64_t>(value.get<std::int64_t>());
    if (n <= kMaxSafe) return n;
  }
  return fail("invalid_integer");
}

core::Result<std::string> digest_id(const Value& value) {
  if (!value.is_string() || !lower_hex(value.get_ref<const std::string&>(), 64))
    return fail("invalid_reference");
  return value.get<std::string>();
}

core::Result<std::string> uuid(const Value& value) {
  if (!value.is_string() || !core::is_canonical_uuid(value.get_ref<const std::string&>()))
    return fail("invalid_reference");
  return value.get<std::string>();
}

core::Result<std::string> string_id(const Value& value) {
  if (!value.is_string() || !identifier(value.get_ref<const std::string&>()))
    return fail("invalid_reference");
  return value.get<std::string>();
}

// Decodes a base64url string that must give exactly length bytes. The text size is capped before
// any decoding work, and that failure has a different code from a bad encoding.
core::Result<std::vector<std::uint8_t>> bytes(const Value& value, std::size_t length) {
  if (!value.is_string() || value.get_ref<const std::string&>().size() > kMaxBase64)
    return fail("invalid_reference");
  const auto& text = value.get_ref<const std::string&>();
  // Encoding the result again and comparing refuses a second spelling of the same bytes. For
  // example, 32 bytes take 43 characters, and the last one carries 4 data bits and 2 spare bits;
  // nonzero spare bits would decode to the same key but fail here.
  auto decoded = core::base64url_decode(text, length);
  if (!decoded || decoded->size() != length || core::base64url_encode(*decoded) != text)
    return fail("device_signature_encoding");
  return std::move(*decoded);
}

const Value& at(const Value& value, std::string_view key) { return core::json::member(value, key); }

bool is_string(const Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The integer check comes first because a numeric comparison alone would also accept 1.0.
bool is_one(const Value& value) { return core::json::is_integer(value) && value == 1; }

// Form only, checked before a payload is parsed or a signature tested. The 128 hex digits are the
// 64 bytes of an Ed25519 signature.
bool envelope_shape(const Envelope& e) {
  return identifier(e.key_id) && e.payload.size() <= kMaxPayload && lower_hex(e.signature, 128);
}

// Together with fields(), these lists fix the exact keys of a receipt and its source. Adding a
// name makes existing receipts without it fail with receipt_allowlist, so a list can change only
// along with the data.
constexpr std::array<std::string_view, 10> kIntentReceipt = {
    "schema_version", "kind",           "tenant_id",     "workspace_id", "receipt_id",
    "receipt_sequence", "previous_hash", "source_digest", "source",      "received_at"};
constexpr std::array<std::string_view, 12> kDeviceReceipt = {
    "schema_version", "kind",          "tenant_id",        "workspace_id",
    "receipt_sequence", "previous_hash", "source_digest",  "source",
    "device_public_key", "device_signature", "received_at", "process_outcome_attested"};
constexpr std::array<std::string_view, 13> kIntentSource = {
    "schema_version", "kind",       "tenant_id",  "workspace_id",   "intent_id",
    "actor_id",       "device_id",  "action",     "subject_id",     "subject_digest",
    "occurred_at",    "process_outcome", "device_sequence"};
constexpr std::array<std::string_view, 5> kCommandSource = {"schema_version", "kind", "binding",
                                                            "data", "hash"};
constexpr std::array<std::string_view, 6> kRunbookSource = {"schema_version", "kind", "binding",
                                                            "runbook", "data", "hash"};

}  // namespace

// ---- Records ----------------------------------------------------------------------------------

core::Result<Stream> read_stream(const Value& value) {
  // Two spellings are accepted: the plain string, such as "server_intents", and an object with
  // that one key and a null value, {"server_intents": null}. The pointer refers into the given
  // value and is not kept after the call.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return core::fail(record::invalid_type(value, "enum Stream"));
  }
  for (std::size_t i = 0; i < kStreams.size(); ++i)
    if (*name == kStreams[i]) return static_cast<Stream>(i);
  return core::fail(record::unknown_variant(*name, kStreams));
}

std::string_view stream_name(Stream stream) { return kStreams[static_cast<std::size_t>(stream)]; }

bool is_device_stream(Stream stream) { return stream != Stream::server_intents; }

// Field reads are not tested one by one here or in the readers below. The outcome of them all
// comes from finish, so a record must not be used before it.
core::Result<Entry> Entry::read(const Value& value) {
  record::Reader r(value, "struct Entry", {"receipt", "digest"}, kObject);
  Entry entry{.receipt = r.required("receipt", record::as_value), .digest = r.string("digest")};
  return r.finish(std::move(entry));
}

Value Entry::to_json() const {
  Value out = Value::object();
  out["receipt"] = receipt;
  out["digest"] = digest;
  return out;
}

// Reads form only. Whether the kind, version, scope and attestation flags are acceptable is
// decided in verify.
core::Result<Export> Export::read(const Value& value) {
  record::Reader r(value, "struct Export",
                   {"schema_version", "kind", "scope", "stream", "exported_at", "entries",
                    "checkpoints", "trust_history", "process_effects_attested",
                    "completeness_attested"},
                   kObject);
  Export e;
  e.schema_version = r.u32("schema_version");
  e.kind = r.string("kind");
  e.scope = r.required("scope", &Scope::read);
  e.stream = r.required("stream", read_stream);
  e.exported_at = r.u64("exported_at");
  e.entries = r.required("entries", record::list_of(&Entry::read));
  e.checkpoints = r.required("checkpoints", envelope_list());
  e.trust_history = r.required("trust_history", envelope_list());
  e.process_effects_attested = r.boolean("process_effects_attested");
  e.completeness_attested = r.boolean("completeness_attested");
  return r.finish(std::move(e));
}

// The keys must match those in Export::read. parse_export serializes the parsed record through
// this method and compares it with the input, so a key forgotten here would make every export fail
// with canonical_export.
Value Export::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["stream"] = stream_name(stream);
  out["exported_at"] = exported_at;
  Value list = Value::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  out["entries"] = std::move(list);
  out["checkpoints"] = envelopes_json(checkpoints);
  out["trust_history"] = envelopes_json(trust_history);
  out["process_effects_attested"] = process_effects_attested;
  out["completeness_attested"] = completeness_attested;
  return out;
}

core::Result<Checkpoint> Checkpoint::read(const Value& value) {
  record::Reader r(value, "struct Checkpoint",
                   {"kind", "scope", "stream", "sequence", "head_hash", "key_id", "trust_version",
                    "trust_digest", "issued_at"},
                   kObject);
  Checkpoint c;
  c.kind = r.string("kind");
  c.scope = r.required("scope", &Scope::read);
  c.stream = r.required("stream", read_stream);
  c.sequence = r.u64("sequence");
  c.head_hash = r.optional("head_hash", record::as_string);
  c.key_id = r.string("key_id");
  c.trust_version = r.u64("trust_version");
  c.trust_digest = r.string("trust_digest");
  c.issued_at = r.u64("issued_at");
  return r.finish(std::move(c));
}

Value Checkpoint::to_json() const {
  Value out = Value::object();
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["stream"] = stream_name(stream);
  out["sequence"] = sequence;
  // An empty stream has no head, and that is written as null.
  out["head_hash"] = optional_text(head_hash);
  out["key_id"] = key_id;
  out["trust_version"] = trust_version;
  out["trust_digest"] = trust_digest;
  out["issued_at"] = issued_at;
  return out;
}

// Reads one version of the checkpoint keys. The limits on its times and keys, and its link to the
// version before, are enforced in trust.
core::Result<Manifest> Manifest::read(const Value& value) {
  record::Reader r(value, "struct Manifest",
                   {"kind", "scope", "version", "previous_digest", "issued_at", "activates_at",
                    "expires_at", "keys"},
                   kObject);
  Manifest m;
  m.kind = r.string("kind");
  m.scope = r.required("scope", &Scope::read);
  m.version = r.u64("version");
  m.previous_digest = r.optional("previous_digest", record::as_string);
  m.issued_at = r.u64("issued_at");
  m.activates_at = r.u64("activates_at");
  m.expires_at = r.u64("expires_at");
  m.keys = r.required("keys", record::map_of(record::as_string));
  return r.finish(std::move(m));
}

Value Manifest::to_json() const {
  Value out = Value::object();
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["version"] = version;
  out["previous_digest"] = optional_text(previous_digest);
  out["issued_at"] = issued_at;
  out["activates_at"] = activates_at;
  out["expires_at"] = expires_at;
  out["keys"] = key_map_json(keys);
  return out;
}

core::Result<Pins> Pins::read(const Value& value) {
  record::Reader r(value, "struct Pins", {"purpose", "roots", "forbidden_keys"}, kObject);
  Pins p;
  p.purpose = r.string("purpose");
  p.roots = r.required("roots", record::map_of(record::as_string));
  p.forbidden_keys = r.required("forbidden_keys", record::list_of(record::as_string));
  return r.finish(std::move(p));
}

// Reads form only; verify_witness checks the schema version, kind, source, times and signatures.
core::Result<Witness> Witness::read(const Value& value) {
  record::Reader r(value, "struct Witness",
                   {"schema_version", "kind", "scope", "stream", "checkpoint", "trust_history",
                    "observed_at", "source"},
                   kObject);
  Witness w;
  w.schema_version = r.u32("schema_version");
  w.kind = r.string("kind");
  w.scope = r.required("scope", &Scope::read);
  w.stream = r.required("stream", read_stream);
  w.checkpoint = r.required("checkpoint", &Envelope::read);
  w.trust_history = r.required("trust_history", envelope_list());
  w.observed_at = r.u64("observed_at");
  w.source = r.string("source");
  return r.finish(std::move(w));
}

Value Witness::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["stream"] = stream_name(stream);
  out["checkpoint"] = checkpoint.to_json();
  out["trust_history"] = envelopes_json(trust_history);
  out["observed_at"] = observed_at;
  out["source"] = source;
  return out;
}

Value Coverage::to_json() const {
  Value out = Value::object();
  out["sequence"] = sequence;
  out["observed_at"] = observed_at;
  out["checkpoint_at"] = checkpoint_at;
  out["source"] = source;
  return out;
}

// Shows what was proved and how far a witness covers it.
Value Verified::to_json() const {
  Value out = Value::object();
  out["checkpoint"] = checkpoint.to_json();
  Value list = Value::array();
  for (const auto& c : witnesses) list.push_back(c.to_json());
  out["witnesses"] = std::move(list);
  out["independently_witnessed_through"] = independently_witnessed_through;
  out["unwitnessed_entries"] = unwitnessed_entries;
  // Both flags are constants: verify refuses an export that claims either, so a verified result
  // has nothing else to report.
  out["completeness_attested"] = false;
  out["process_effects_attested"] = false;
  return out;
}

// ---- Helpers ----------------------------------------------------------------------------------

std::string bad(std::string_view code, std::optional<std::uint64_t> receipt) {
  // Builds the full message. Code "entry_hash" with receipt 3 gives "Audit verification failed:
  // entry_hash at receipt 3."; without a receipt the middle part is left out.
  std::string out = "Audit verification failed: ";
  out += code;
  if (receipt) {
    out += " at receipt ";
    out += std::to_string(*receipt);
  }
  out += '.';
  return out;
}

std::unexpected<std::string> fail(std::string_view code, std::optional<std::uint64_t> receipt) {
  return std::unexpected(bad(code, receipt));
}

// Hashes the canonical text of a value, not the bytes it arrived in. A value that cannot be made
// canonical within kSignedBound returns that error instead of a digest.
core::Result<std::string> hash(const Value& value) {
  auto text = QS_TRY(terminal_identity::canonical_limited(value, kSignedBound));
  return text_hash(text);
}

// Hashes the bytes exactly as given. trust uses it on a manifest's payload, so the digest covers
// the very text that was signed.
std::string text_hash(std::string_view bytes) { return core::sha256_hex(bytes); }

bool identifier(std::string_view text) { return terminal_identity::is_identifier(text); }

// Uppercase is refused, which leaves one spelling per key or digest. The plain string comparisons
// and set lookups on keys in the functions below depend on that.
bool lower_hex(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool scope_valid(const Scope& scope) {
  return identifier(scope.tenant_id) && identifier(scope.workspace_id);
}

// ---- Operations -------------------------------------------------------------------------------

core::Result<Export> parse_export(std::string_view text) {
  // The size is tested before parsing so that oversized text costs no parse.
  if (text.size() > kExportBytes) return fail("export_limit");
  auto exported = from_text<Export>(text);
  if (!exported) return fail("export_schema");
  // Serializing the record again and comparing it with the input allows a single byte form per
  // export. Text that parses to the same record but is spelled differently is refused.
  const auto canonical = QS_TRY(terminal_identity::canonical_limited(exported->to_json(), kExportBytes));
  if (canonical != text) return fail("canonical_export");
  return std::move(*exported);
}

core::Status validate_pins(const Pins& pins) {
  // At least one root is required, since manifests are verified against the roots.
  if (pins.purpose != "audit_checkpoint" || pins.roots.empty() || pins.roots.size() > kMaxRoots ||
      pins.forbidden_keys.size() > kMaxForbidden)
    return fail("invalid_pins_or_trust");
  for (const auto& [id, key] : pins.roots)
    if (!identifier(id) || !lower_hex(key, 64)) return fail("invalid_pins_or_trust");
  // The format of the forbidden keys is checked before the comparison with the roots, because that
  // comparison is on text and would miss a key in another spelling.
  if (!pins.forbidden_keys.empty()) {
    for (const auto& key : pins.forbidden_keys)
      if (!lower_hex(key, 64)) return fail("invalid_pins_or_trust");
    for (const auto& [id, key] : pins.roots)
      if (std::find(pins.forbidden_keys.begin(), pins.forbidden_keys.end(), key) !=
          pins.forbidden_keys.end())
        return fail("wrong_key_purpose");
  }
  return {};
}

// Verifies the manifests as one chain, oldest first, and returns them so that history[v - 1] is
// version v. The first failure ends the walk, and no partial history is returned.
core::Result<TrustHistory> trust(const std::vector<Envelope>& envelopes, const Pins& pins,
                                 const Scope& scope) {
  QS_TRY(validate_pins(pins));
  if (!scope_valid(scope) || envelopes.empty() || envelopes.size() > kMaxManifests)
    return fail("invalid_pins_or_trust");
  // Root keys and forbidden keys may not appear as checkpoint keys in a manifest. This keeps the
  // keys that sign manifests apart from the keys that sign checkpoints.
  std::set<std::string> reserved(pins.forbidden_keys.begin(), pins.forbidden_keys.end());
  for (const auto& [id, key] : pins.roots) reserved.insert(key);
  // Maps key ids to keys across all versions. A later manifest may list an id again with the same
  // key, but may not give that id a different one.
  KeyMap known;
  TrustHistory history;
  for (std::size_t i = 0; i < envelopes.size(); ++i) {
    const Envelope& e = envelopes[i];
    if (!envelope_shape(e)) return fail("invalid_envelope");
    // The manifest is read through verify_signed, so its fields are examined only once the
    // signature has been accepted under a pinned root.
    auto read = distribution::verify_signed(pins.roots, e, kTrustDomain, [](std::string_view t) {
      return from_text<Manifest>(t);
    });
    if (!read) return fail(read.error());
    const Manifest& m = *read;
    // Points into history, so it is valid only until the push_back at the end of this pass, which
    // may move the elements.
    const TrustItem* previous = i == 0 ? nullptr : &history.back();
    // Versions start at 1 without gaps. The order of the time tests matters: issued_at <=
    // activates_at < expires_at is established first, so the lifetime subtraction cannot wrap
    // around.
    bool ok = m.kind == "audit_checkpoint_trust" && m.scope == scope && m.version == i + 1 &&
              m.activates_at >= m.issued_at && m.activates_at < m.expires_at &&
              m.expires_at <= kMaxSafe && m.expires_at - m.issued_at <= kMaxLifetime &&
              !m.keys.empty() && m.keys.size() <= kMaxManifestKeys;
    if (ok && !previous) ok = !m.previous_digest.has_value();
    // Each manifest names the digest of the previous payload, and its times may not go back. Equal
    // activation times are allowed: if versions 1 and 2 both activate at 100, checkpoint() leaves
    // version 1 no moment at which it could sign.
    if (ok && previous)
      ok = m.previous_digest == previous->digest &&
           m.issued_at >= previous->manifest.issued_at &&
           m.activates_at >= previous->manifest.activates_at;
    if (!ok) return fail("trust_rotation_or_scope");
    for (const auto& [id, key] : m.keys) {
      if (!identifier(id) || !lower_hex(key, 64) || reserved.contains(key))
        return fail("wrong_key_purpose");
      auto [it, inserted] = known.emplace(id, key);
      if (!inserted && it->second != key) return fail("key_id_replacement");
    }
    // m refers to the record moved here and must not be used after this line.
    history.push_back({std::move(*read), text_hash(e.payload)});
  }
  return history;
}

// Verifies one signed checkpoint with the manifest version it names, then binds it to the scope,
// stream and key window.
core::Result<Checkpoint> checkpoint(const Envelope& envelope, const TrustHistory& history,
                                    const Scope& scope, Stream stream) {
  if (!envelope_shape(envelope)) return fail("invalid_envelope");
  // This first parse is not yet verified. It serves to pick the manifest and to number the error
  // messages; the returned checkpoint comes from the second read, made after the signature check.
  auto read = from_text<Checkpoint>(envelope.payload);
  if (!read) return fail("checkpoint_schema");
  const std::uint64_t s = read->sequence;
  const std::uint64_t v = read->trust_version;
  // Zero must be refused before v - 1 is used as an index.
  if (v == 0 || v > history.size()) return fail("trust_reference", s);
  const TrustItem& item = history[v - 1];
  auto c = distribution::verify_signed(item.manifest.keys, envelope, kCheckpointDomain,
                                       [](std::string_view t) { return from_text<Checkpoint>(t); });
  if (!c) return fail(c.error(), s);
  // The head hash is absent exactly when the checkpoint covers no receipts.
  const bool head_ok = c->sequence == 0 ? !c->head_hash.has_value()
                                        : (c->head_hash && lower_hex(*c->head_hash, 64));
  // The trust digest ties the checkpoint to the exact manifest text, not just its version number.
  // The key id inside the signed payload must also match the one on the envelope, and the issue
  // time must lie in the manifest's window, whose end is exclusive.
  bool ok = c->kind == "audit_checkpoint" && c->scope == scope && c->stream == stream &&
            scope_valid(c->scope) && c->sequence <= kMaxSafe && head_ok &&
            c->trust_digest == item.digest && c->key_id == envelope.key_id &&
            item.manifest.activates_at <= c->issued_at && c->issued_at < item.manifest.expires_at;
  // A newer manifest ends the older one's window early. If version 1 runs from 100 to 500 and
  // version 2 activates at 300, a version 1 checkpoint issued at 299 passes and one issued at 300
  // fails.
  if (ok && v < history.size()) ok = c->issued_at < history[v].manifest.activates_at;
  if (!ok) return fail("checkpoint_binding_or_key_window", s);
  return std::move(*c);
}

// Gathers the root keys and the checkpoint keys of all versions, including replaced ones, so that
// verify_entry can refuse them as device keys.
std::set<std::string> trust_keys(const Pins& pins, const TrustHistory& history) {
  std::set<std::string> keys;
  for (const auto& [id, key] : pins.roots) keys.insert(key);
  for (const auto& item : history)
    for (const auto& [id, key] : item.manifest.keys) keys.insert(key);
  return keys;
}

// Checks receipt n, counted from 1, against the digest of the receipt before it. Calls must follow
// stream order with the same groups object, because device receipts add to it and are judged
// together with earlier ones.
core::Status verify_entry(const Entry& entry, const Scope& scope, Stream stream, std::uint64_t n,
                          const std::optional<std::string>& previous, std::uint64_t time_bound,
                          const std::set<std::string>& keys, JournalGroups& groups) {
  const Value& r = entry.receipt;
  const bool device = is_device_stream(stream);
  if (device) {
    QS_TRY(fields(r, kDeviceReceipt));
  } else {
    QS_TRY(fields(r, kIntentReceipt));
  }
  if (!is_one(at(r, "schema_version")) || !is_string(at(r, "tenant_id"), scope.tenant_id) ||
      !is_string(at(r, "workspace_id"), scope.workspace_id))
    return fail("entry_scope_order_or_gap", n);
  if (QS_TRY(number(at(r, "receipt_sequence"))) != n) return fail("entry_scope_order_or_gap", n);
  const Value expected_previous = previous ? Value(*previous) : Value(nullptr);
  // The first receipt must carry an explicit null; later ones carry the previous entry's digest.
  if (!core::json::equal(at(r, "previous_hash"), expected_previous))
    return fail("entry_scope_order_or_gap", n);
  // The digest covers the whole receipt, including previous_hash, so a change to an earlier
  // receipt breaks each later link.
  if (!lower_hex(entry.digest, 64) || QS_TRY(hash(r)) != entry.digest) return fail("entry_hash", n);
  const Value& source = at(r, "source");
  if (QS_TRY(hash(source)) != QS_TRY(digest_id(at(r, "source_digest")))) return fail("entry_hash", n);
  const std::uint64_t received_at = QS_TRY(number(at(r, "received_at")));
  // time_bound is the export time: a receipt cannot have arrived after the export that contains
  // it.
  if (received_at > time_bound) return fail("export_time", n);

  // Intent receipts carry no device signature. They are checked field by field and return from
  // this branch without touching keys or groups.
  if (!device) {
    if (!is_string(at(r, "kind"), "server_intent_receipt")) return fail("entry_stream", n);
    QS_TRY(fields(source, kIntentSource));
    if (!is_one(at(source, "schema_version")) ||
        !is_string(at(source, "kind"), "server_dispatch_intent") ||
        !is_string(at(source, "tenant_id"), scope.tenant_id) ||
        !is_string(at(source, "workspace_id"), scope.workspace_id))
      return fail("intent_binding", n);
    // A receipt and its intent share one id.
    if (QS_TRY(uuid(at(r, "receipt_id"))) != QS_TRY(uuid(at(source, "intent_id"))))
      return fail("intent_binding", n);
    const Value& action = at(source, "action");
    if (!at(source, "device_sequence").is_null() ||
        !is_string(at(source, "process_outcome"), "unobserved") ||
        !(is_string(action, "grant_consumed") || is_string(action, "session_registered")))
      return fail("intent_binding", n);
    if (QS_TRY(number(at(source, "occurred_at"))) > received_at) return fail("intent_binding", n);
    // The values are dropped; these calls run for their format checks alone.
    QS_TRY(string_id(at(source, "actor_id")));
    QS_TRY(uuid(at(source, "device_id")));
    QS_TRY(uuid(at(source, "subject_id")));
    QS_TRY(digest_id(at(source, "subject_digest")));
    return {};
  }

  const bool runbook = stream == Stream::runbook_device_observations;
  // The flag must be present and false, so a receipt that claims to attest a process outcome is
  // refused.
  const Value& attested = at(r, "process_outcome_attested");
  if (!is_string(at(r, "kind"),
                 runbook ? "device_runbook_observation_receipt" : "device_observation_receipt") ||
      !attested.is_boolean() || attested.get<bool>())
    return fail("entry_stream", n);
  if (runbook) {
    QS_TRY(fields(source, kRunbookSource));
  } else {
    QS_TRY(fields(source, kCommandSource));
  }
  const Value& binding = at(source, "binding");
  if (!is_one(at(source, "schema_version")) ||
      !is_string(at(source, "kind"),
                 runbook ? "device_runbook_command_observation" : "device_command_observation") ||
      !is_string(at(binding, "tenant_id"), scope.tenant_id) ||
      !is_string(at(binding, "workspace_id"), scope.workspace_id))
    return fail("device_binding", n);
  if (QS_TRY(number(at(at(source, "data"), "at"))) > received_at) return fail("device_binding", n);
  const auto public_key = QS_TRY(bytes(at(r, "device_public_key"), 32));
  const auto signature = QS_TRY(bytes(at(r, "device_signature"), 64));
  const std::string public_hex = core::hex_encode(public_key);
  // A key that signs manifests or checkpoints may not also sign device observations.
  if (keys.contains(public_hex)) return fail("wrong_key_purpose", n);
  // A runbook source names its device key, so the key on the receipt must be the one inside the
  // signed text.
  if (runbook && !is_string(at(at(source, "runbook"), "device_public_hex"), public_hex))
    return fail("device_binding", n);
  const auto text = QS_TRY(terminal_identity::canonical_limited(source, kSignedBound));
  // The signature covers the domain, a newline and the canonical source. The domain depends on the
  // stream, which keeps a command signature from standing in for a runbook one.
  std::string signed_text(runbook ? kRunbookDomain : kCommandDomain);
  signed_text += '\n';
  signed_text += text;
  if (!core::ed25519::verify(public_key, bytes_of(signed_text), signature))
    return fail("device_signature", n);

  // Groups receipts by device and grant. Encoding the pair as a JSON array keeps the parts
  // distinct, so ("a", "bc") and ("ab", "c") cannot share a key as they would if simply joined.
  Value key = Value::array({at(binding, "device_id"), at(binding, "grant_id")});
  auto group_key = QS_TRY(terminal_identity::canonical_limited(key, kSignedBound));
  JournalGroup& group = groups[std::move(group_key)];
  // The list's canonical text: "[" items joined by "," "]".
  group.size = group.items.empty() ? 2 + text.size() : group.size + 1 + text.size();
  // The whole group is validated again after each addition, so a fault is reported at the first
  // receipt that causes it, even when receipts of several groups are interleaved.
  group.items.push_back(source);
  const auto valid = runbook
                         ? terminal_command_journal::validate_runbook_audit_observations(group.items)
                         : terminal_command_journal::validate_audit_observations(group.items);
  if (!valid) return fail("device_order_or_metadata", n);
  return {};
}

// Verifies a witness from its own trust history and checkpoint, without looking at an export.
// Comparing it with the current chain is left to verify.
core::Result<WitnessCheck> verify_witness(const Witness& witness, const Pins& pins,
                                          const Scope& scope, Stream stream) {
  if (witness.schema_version != 1 || witness.kind != "audit_independent_witness" ||
      witness.scope != scope || witness.stream != stream || witness.observed_at > kMaxSafe ||
      (witness.source != "native_store" && witness.source != "verifier_export" &&
       witness.source != "browser_store"))
    return fail("witness_schema_or_scope");
  auto history = QS_TRY(trust(witness.trust_history, pins, scope));
  auto c = QS_TRY(checkpoint(witness.checkpoint, history, scope, stream));
  // A checkpoint cannot have been observed before it was issued.
  if (witness.observed_at < c.issued_at) return fail("witness_time", c.sequence);
  return WitnessCheck{std::move(c), std::move(history)};
}

// Verifies a whole export and, when a witness is given, that the export continues what the witness
// saw. A null witness is allowed and leaves all entries counted as unwitnessed.
core::Result<Verified> verify(const Export& exported, const Pins& pins, const Scope& scope,
                              Stream stream, const Witness* witness) {
  if (exported.schema_version != 1 || exported.kind != "audit_verifier_export" ||
      exported.scope != scope || exported.stream != stream ||
      exported.entries.size() > kMaxEntries || exported.checkpoints.empty() ||
      exported.checkpoints.size() > kMaxCheckpoints || exported.exported_at > kMaxSafe ||
      exported.process_effects_attested || exported.completeness_attested)
    return fail("export_schema_or_scope");
  const auto history = QS_TRY(trust(exported.trust_history, pins, scope));
  const auto keys = trust_keys(pins, history);
  // chain[n] is the head after n receipts, and chain[0] is empty for the start of the stream. With
  // three entries it has four elements, and a checkpoint at sequence 2 is compared with chain[2],
  // the digest of entries[1].
  std::vector<std::optional<std::string>> chain{std::nullopt};
  chain.reserve(exported.entries.size() + 1);
  JournalGroups groups;
  for (std::size_t i = 0; i < exported.entries.size(); ++i) {
    const Entry& entry = exported.entries[i];
    QS_TRY(verify_entry(entry, scope, stream, i + 1, chain.back(), exported.exported_at, keys,
                        groups));
    chain.emplace_back(entry.digest);
  }
  const std::uint64_t count = exported.entries.size();
  std::map<std::uint64_t, std::optional<std::string>> seen;
  std::optional<Checkpoint> newest;
  for (const Envelope& e : exported.checkpoints) {
    Checkpoint c = QS_TRY(checkpoint(e, history, scope, stream));
    const std::uint64_t s = c.sequence;
    // Two checkpoints for one sequence must agree on the head. Testing this before the chain gives
    // a conflict its own code, where the second one would otherwise fail as checkpoint_head.
    if (auto [it, inserted] = seen.emplace(s, c.head_hash); !inserted && it->second != c.head_hash)
      return fail("checkpoint_fork", s);
    // This must come before chain[s], which would be read out of range for a checkpoint beyond the
    // last entry.
    if (s > count) return fail("checkpoint_tail_missing", s);
    if (c.head_hash != chain[s]) return fail("checkpoint_head", s);
    if (c.issued_at > exported.exported_at) return fail("checkpoint_time", s);
    // A checkpoint may not be issued before its last receipt arrived. Sequence 0 has no such
    // receipt, and s - 1 would wrap around.
    if (s > 0 &&
        QS_TRY(number(at(exported.entries[s - 1].receipt, "received_at"))) > c.issued_at)
      return fail("checkpoint_time", s);
    // Keeps the highest sequence, then the latest issue time; on a full tie the later one in the
    // list wins. c is moved from here and must not be read afterwards.
    if (!newest || std::tie(c.sequence, c.issued_at) >=
                       std::tie(newest->sequence, newest->issued_at))
      newest = std::move(c);
  }
  // newest is set, since the list was checked to be non-empty and each pass either returns or
  // leaves a value. It must cover the last entry: five entries with a newest checkpoint at 4 fail
  // as unsigned_tail at receipt 5.
  if (newest->sequence != count) return fail("unsigned_tail", count);
  Verified out{.checkpoint = std::move(*newest), .unwitnessed_entries = count};
  if (!witness) return out;

  const auto w = QS_TRY(verify_witness(*witness, pins, scope, stream));
  const std::uint64_t ws = w.checkpoint.sequence;
  // The witness's trust history must be a prefix of the export's. A witness with two manifests
  // accepts an export with three if the first two digests match, but not an export with one.
  if (w.history.size() > history.size()) return fail("witness_trust_rollback", ws);
  for (std::size_t i = 0; i < w.history.size(); ++i)
    if (w.history[i].digest != history[i].digest) return fail("witness_trust_rollback", ws);
  // The export ends before the point the witness reached. The test also keeps chain[ws] in range.
  if (ws > count) return fail("witness_tail_missing", ws);
  if (w.checkpoint.head_hash != chain[ws]) return fail("witness_head_replaced", ws);
  // Even with a matching head, the export's newest checkpoint may not be older than the witnessed
  // one.
  if (out.checkpoint.issued_at < w.checkpoint.issued_at) return fail("witness_time", ws);
  out.witnesses.push_back({.sequence = ws,
                           .observed_at = witness->observed_at,
                           .checkpoint_at = w.checkpoint.issued_at,
                           .source = witness->source});
  out.independently_witnessed_through = ws;
  // With 10 entries and a witness at 7, three remain unwitnessed. ws <= count was established
  // above, so this cannot wrap.
  out.unwitnessed_entries = count - ws;
  return out;
}

// Performs no verification itself: pass an export that verify has accepted and the checkpoint it
// returned.
core::Result<Witness> make_witness(const Export& exported, const Checkpoint& checkpoint,
                                   std::uint64_t now) {
  // A clock behind the checkpoint would produce a witness that verify_witness refuses with
  // witness_time.
  if (now > kMaxSafe || now < checkpoint.issued_at) return fail("local_clock");
  for (const Envelope& e : exported.checkpoints) {
    // Finds the envelope whose payload equals the checkpoint, because a Checkpoint has no
    // signature of its own and the witness must be verifiable later. The first match is used, and
    // payloads that do not parse are skipped.
    auto read = from_text<Checkpoint>(e.payload);
    if (!read || !(*read == checkpoint)) continue;
    return Witness{.schema_version = 1,
                   .kind = "audit_independent_witness",
                   .scope = exported.scope,
                   .stream = exported.stream,
                   .checkpoint = e,
                   .trust_history = exported.trust_history,
                   .observed_at = now,
                   .source = "native_store"};
  }
  return fail("checkpoint_reference");
}

}  // namespace terminal_audit_verify
