/*
 * Reads an audit archive, a snapshot followed by pages of entries, and verifies it as a stream
 * without holding more than one page at a time. Verifier::create fixes the trust history, the
 * checkpoint and the snapshot digest; push then extends one hash chain entry by entry, and finish
 * accepts it only if it ends exactly at the checkpoint. verify_text runs that sequence over stored
 * text, while a network caller uses request to ask for the next page. A Verifier is single-use: a
 * failed push or a call to finish invalidates it for good.
 */
#include "audit/terminal_audit_archive.h"

#include "core/record.h"
#include "core/sha256.h"
#include "identity/terminal_identity.h"

namespace terminal_audit_archive {
namespace {

namespace record = core::record;
namespace v = terminal_audit_verify;

constexpr record::Shape kObject{.forms = record::Forms::object_only};

Value envelopes_json(const std::vector<Envelope>& list) {
  Value out = Value::array();
  for (const auto& e : list) out.push_back(e.to_json());
  return out;
}

core::Result<std::string> canonical_frame(const Value& value) {
  return terminal_identity::canonical_limited(value, kFrameBytes);
}

// Accepts a frame only if writing the parsed record back gives the same bytes, so a record has one
// accepted text and a hash of that text identifies it. The size limit comes first, which keeps an
// oversized frame away from the parser.
template <class T>
core::Result<T> parse_frame(std::string_view text) {
  if (text.size() > kFrameBytes) return v::fail("archive_frame_limit");
  auto frame = v::from_text<T>(text);
  if (!frame) return v::fail("archive_frame_schema");
  if (QS_TRY(canonical_frame(frame->to_json())) != text) return v::fail("canonical_archive");
  return std::move(*frame);
}

}  // namespace

// The field reads return plain values; whether the record was well formed comes out only in
// finish, so `s` must not be used before that.
core::Result<Snapshot> Snapshot::read(const Value& value) {
  record::Reader r(value, "struct Snapshot",
                   {"schema_version", "kind", "scope", "stream", "checkpoint", "trust_history",
                    "page_size", "completeness_attested", "process_effects_attested"},
                   kObject);
  Snapshot s;
  s.schema_version = r.u32("schema_version");
  s.kind = r.string("kind");
  s.scope = r.required("scope", &Scope::read);
  s.stream = r.required("stream", v::read_stream);
  s.checkpoint = r.required("checkpoint", &Envelope::read);
  s.trust_history = r.required("trust_history", record::list_of(&Envelope::read));
  s.page_size = r.u32("page_size");
  s.completeness_attested = r.boolean("completeness_attested");
  s.process_effects_attested = r.boolean("process_effects_attested");
  return r.finish(std::move(s));
}

// create hashes the canonical form of this object and compares that digest with the one in each
// page, so a changed field name or value here would break the match with existing archives.
Value Snapshot::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["stream"] = v::stream_name(stream);
  out["checkpoint"] = checkpoint.to_json();
  out["trust_history"] = envelopes_json(trust_history);
  out["page_size"] = page_size;
  out["completeness_attested"] = completeness_attested;
  out["process_effects_attested"] = process_effects_attested;
  return out;
}

core::Result<Page> Page::read(const Value& value) {
  record::Reader r(value, "struct Page",
                   {"schema_version", "kind", "scope", "stream", "snapshot_digest",
                    "after_sequence", "previous_hash", "entries"},
                   kObject);
  Page p;
  p.schema_version = r.u32("schema_version");
  p.kind = r.string("kind");
  p.scope = r.required("scope", &Scope::read);
  p.stream = r.required("stream", v::read_stream);
  p.snapshot_digest = r.string("snapshot_digest");
  p.after_sequence = r.u64("after_sequence");
  p.previous_hash = r.optional("previous_hash", record::as_string);
  p.entries = r.required("entries", record::list_of(&Entry::read));
  return r.finish(std::move(p));
}

Value Page::to_json() const {
  Value out = Value::object();
  out["schema_version"] = schema_version;
  out["kind"] = kind;
  out["scope"] = scope.to_json();
  out["stream"] = v::stream_name(stream);
  out["snapshot_digest"] = snapshot_digest;
  out["after_sequence"] = after_sequence;
  // An absent hash is written as an explicit null. parse_page compares the written text with the
  // input byte for byte, so leaving the field out would change which pages are accepted.
  out["previous_hash"] = previous_hash ? Value(*previous_hash) : Value(nullptr);
  Value list = Value::array();
  for (const auto& e : entries) list.push_back(e.to_json());
  out["entries"] = std::move(list);
  return out;
}

core::Result<Snapshot> parse_snapshot(std::string_view text) { return parse_frame<Snapshot>(text); }
// Applies the same three tests as parse_frame, in the same order, but avoids duplicating the
// receipts, which parse_frame would do through to_json.
core::Result<Page> parse_page(std::string_view text) {
  if (text.size() > kFrameBytes) return v::fail("archive_frame_limit");
  auto page = v::from_text<Page>(text);
  if (!page) return v::fail("archive_frame_schema");
  // Written back without copying the receipts: they move into the JSON form for its
  // canonical text and back out again.
  std::vector<Value> receipts;
  receipts.reserve(page->entries.size());
  for (auto& e : page->entries) receipts.push_back(std::exchange(e.receipt, Value()));
  Value json = page->to_json();
  Value& list = json["entries"];
  for (std::size_t i = 0; i < receipts.size(); ++i) list[i]["receipt"] = std::move(receipts[i]);
  // The result is kept unopened until the receipts are back in the page, because the canonical
  // text needs them in `json` while the returned page needs them in its entries.
  auto canonical = canonical_frame(json);
  for (std::size_t i = 0; i < page->entries.size(); ++i)
    page->entries[i].receipt = std::move(list[i]["receipt"]);
  if (QS_TRY(std::move(canonical)) != text) return v::fail("canonical_archive");
  return std::move(*page);
}
std::string text_hash(std::string_view bytes) { return core::sha256_hex(bytes); }

// Checks the snapshot against the caller's scope and stream, then the trust history, then the
// checkpoint that rests on this history, and last the earlier witness. The snapshot must not claim
// completeness or process effects: either flag set to true is refused.
core::Result<Verifier> Verifier::create(Snapshot snapshot, const Pins& pins, const Scope& scope,
                                        Stream stream, const Witness* witness) {
  if (snapshot.schema_version != 1 || snapshot.kind != "audit_archive_snapshot" ||
      snapshot.scope != scope || snapshot.stream != stream || snapshot.page_size != kPageEntries ||
      snapshot.completeness_attested || snapshot.process_effects_attested)
    return v::fail("archive_scope_or_schema");
  const auto history = QS_TRY(v::trust(snapshot.trust_history, pins, scope));
  auto checkpoint = QS_TRY(v::checkpoint(snapshot.checkpoint, history, scope, stream));
  if (checkpoint.sequence > kMaxEntries) return v::fail("archive_entry_limit", checkpoint.sequence);
  const auto text = QS_TRY(canonical_frame(snapshot.to_json()));

  Verifier out;
  if (witness) {
    auto w = QS_TRY(v::verify_witness(*witness, pins, scope, stream));
    const std::uint64_t ws = w.checkpoint.sequence;
    // The witnessed trust history must be a prefix of the new one. A witness with A, B accepts A,
    // B, C but refuses A alone or A, C. Comparing the lengths first also keeps the index below
    // within `history`.
    if (w.history.size() > history.size()) return v::fail("witness_trust_rollback", ws);
    for (std::size_t i = 0; i < w.history.size(); ++i)
      if (w.history[i].digest != history[i].digest) return v::fail("witness_trust_rollback", ws);
    // A checkpoint behind the witness means entries seen earlier are gone: a witness at 120
    // refuses a checkpoint at 100. Equal sequences pass, and push_inner then compares the head
    // hash at that entry.
    if (ws > checkpoint.sequence) return v::fail("witness_tail_missing", ws);
    if (checkpoint.issued_at < w.checkpoint.issued_at) return v::fail("witness_time", ws);
    out.witness_ = Prior{.checkpoint = w.checkpoint,
                         .source = witness->source,
                         .sequence = ws,
                         .observed_at = witness->observed_at,
                         .checkpoint_at = w.checkpoint.issued_at};
  }
  out.snapshot_digest_ = text_hash(text);
  out.trust_keys_ = v::trust_keys(pins, history);
  // The extra byte is the newline after the frame, so the running total equals the length of the
  // archive text.
  out.total_bytes_ = text.size() + 1;
  out.checkpoint_ = std::move(checkpoint);
  out.snapshot_ = std::move(snapshot);
  return out;
}

// For callers without the canonical length at hand: it serialises the page to measure it. A page
// that cannot be serialised within the limit invalidates the verifier like any other failed page.
core::Status Verifier::push(const Page& page) {
  if (invalidated_) return v::fail("archive_invalidated", position_);
  auto text = canonical_frame(page.to_json());
  if (!text) {
    invalidated_ = true;
    return std::unexpected(std::move(text).error());
  }
  return push(page, text->size());
}

// `canonical_size` is taken on trust and must be the length of the page's canonical text, as it is
// after parse_page. Failure is final because push_inner changes state as it goes: if the third
// entry fails, the first two have already moved the position and the hash.
core::Status Verifier::push(const Page& page, std::size_t canonical_size) {
  if (invalidated_) return v::fail("archive_invalidated", position_);
  auto status = push_inner(page, canonical_size);
  if (!status) invalidated_ = true;
  return status;
}

core::Status Verifier::push_inner(const Page& page, std::size_t canonical_size) {
  // Frames are bounded far below the counter's range, but the sum is still checked.
  if (total_bytes_ > UINT64_MAX - (canonical_size + 1)) return v::fail("archive_total_limit");
  total_bytes_ += canonical_size + 1;
  if (total_bytes_ > kTotalBytes) return v::fail("archive_frame_or_total_limit", position_);
  if (page.schema_version != 1 || page.kind != "audit_archive_page" || page.entries.empty() ||
      page.entries.size() > kPageEntries || page.scope != snapshot_.scope ||
      page.stream != snapshot_.stream || page.snapshot_digest != snapshot_digest_)
    return v::fail("archive_snapshot_or_schema", position_);
  // The page must continue exactly where the chain stands, in both position and hash, so a
  // repeated, skipped or reordered page fails here before its entries are examined.
  if (page.after_sequence != position_ || page.previous_hash != previous_hash_)
    return v::fail("archive_page_order", position_ + 1);
  // With the checkpoint at 100, a page after 98 may hold two entries but not three. after_sequence
  // already equals position_, which never passes the checkpoint, so the sum stays small.
  if (page.after_sequence + page.entries.size() > checkpoint_.sequence)
    return v::fail("archive_extra_tail", page.after_sequence + 1);
  const bool device = v::is_device_stream(snapshot_.stream);
  for (const Entry& entry : page.entries) {
    const std::uint64_t n = position_ + 1;
    // The group's canonical size is kept as a running sum by verify_entry; the old size of an
    // unknown group counts as 0.
    std::size_t old_size = 0;
    std::string key;
    if (device) {
      const Value& binding =
          core::json::member(core::json::member(entry.receipt, "source"), "binding");
      // The pair is encoded as a JSON array rather than joined as text, so the ids "ab" and "c"
      // cannot produce the same key as "a" and "bc".
      key = QS_TRY(canonical_frame(Value::array(
          {core::json::member(binding, "device_id"), core::json::member(binding, "grant_id")})));
      // The old size must be read before verify_entry, which may update the group; afterwards the
      // difference could no longer be worked out.
      if (auto it = groups_.find(key); it != groups_.end()) old_size = it->second.size;
    }
    QS_TRY(v::verify_entry(entry, snapshot_.scope, snapshot_.stream, n, previous_hash_,
                           checkpoint_.issued_at, trust_keys_, groups_));
    if (device) {
      const auto it = groups_.find(key);
      const std::size_t new_size = it == groups_.end() ? 0 : it->second.size;
      if (new_size > kFrameBytes) return core::fail(std::string(terminal_identity::kCanonicalTooLong));
      // The first comparison keeps the unsigned subtraction from wrapping. With a total of 1000, a
      // group that grows from 200 to 260 gives 1000 - 200 + 260 = 1060, and that figure is held
      // against kGroupBytes.
      if (group_bytes_ < old_size || group_bytes_ - old_size + new_size > kGroupBytes ||
          groups_.size() > kMaxGroups)
        return v::fail("archive_device_state_limit", n);
      group_bytes_ = group_bytes_ - old_size + new_size;
    }
    // On reaching the witnessed position, the entry must carry the digest the witness recorded; a
    // witness checkpoint without a head hash fails as well. create has ensured that this position
    // is not beyond the checkpoint.
    if (witness_ && witness_->sequence == n &&
        (!witness_->checkpoint.head_hash || *witness_->checkpoint.head_hash != entry.digest))
      return v::fail("witness_head_replaced", n);
    // Position and hash advance together, and only after the entry has passed, so they describe
    // the last accepted entry.
    position_ = n;
    previous_hash_ = entry.digest;
  }
  return {};
}

// Describes the next page wanted. Only after_sequence changes between calls; the other fields tie
// the request to the snapshot accepted in create, whose digest the returned page must repeat.
Value Verifier::request() const {
  Value out = Value::object();
  out["schema_version"] = 1;
  out["stream"] = v::stream_name(snapshot_.stream);
  out["snapshot_sequence"] = checkpoint_.sequence;
  out["trust_versions"] = snapshot_.trust_history.size();
  out["snapshot_digest"] = snapshot_digest_;
  out["after_sequence"] = position_;
  return out;
}

core::Result<Verified> Verifier::finish() {
  if (invalidated_) return v::fail("archive_invalidated", position_);
  // Set before the remaining tests, so even a finish that fails cannot be retried after more
  // pages.
  invalidated_ = true;
  if (position_ != checkpoint_.sequence) return v::fail("archive_tail_missing", position_ + 1);
  // Reaching the right count is not enough: the last digest must also be the head the checkpoint
  // names.
  if (previous_hash_ != checkpoint_.head_hash) return v::fail("checkpoint_head", position_);
  Verified out{.checkpoint = checkpoint_};
  if (witness_) {
    out.witnesses.push_back({.sequence = witness_->sequence,
                             .observed_at = witness_->observed_at,
                             .checkpoint_at = witness_->checkpoint_at,
                             .source = witness_->source});
    out.independently_witnessed_through = witness_->sequence;
  }
  // With 120 entries verified and a witness at 100, 20 entries remain unwitnessed. The subtraction
  // cannot wrap, since create refuses a witness beyond the checkpoint and the position now equals
  // the checkpoint.
  out.unwitnessed_entries = position_ - out.independently_witnessed_through;
  return out;
}

// Verifies a whole archive text of newline-terminated frames, the first being the snapshot and the
// rest pages. `current` is asked before each page and around the whole, so a long verification can
// stop early.
core::Result<TextResult> verify_text(std::string_view text, const Pins& pins, const Scope& scope,
                                     Stream stream, const Witness* witness,
                                     const CurrentCheck& current) {
  // The required final newline means every later search for '\n' succeeds, so `end` is always a
  // real index.
  if (text.empty() || text.size() > kTotalBytes || text.back() != '\n')
    return v::fail("archive_total_or_framing");
  QS_TRY(current());
  std::size_t start = 0;
  std::size_t end = text.find('\n');
  auto snapshot = QS_TRY(parse_snapshot(text.substr(0, end)));
  auto verifier = QS_TRY(Verifier::create(snapshot, pins, scope, stream, witness));
  // For "S\nPP\nQQ\n" the frames begin at 0, 2 and 5; after the newline at 7, start becomes 8, the
  // length of the text, and the loop ends.
  for (start = end + 1; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    QS_TRY(current());
    const auto frame = text.substr(start, end - start);
    auto page = QS_TRY(parse_page(frame));
    // parse_page has just shown the frame to be its own canonical text, so its length serves as
    // the canonical size.
    QS_TRY(verifier.push(page, frame.size()));
  }
  QS_TRY(current());
  auto verified = QS_TRY(verifier.finish());
  return TextResult{std::move(snapshot), std::move(verified)};
}

// Builds the record that later calls to create compare against. The time must not lie before the
// checkpoint's issue, though it may equal it, and the checkpoint must serialise to exactly the
// payload in the snapshot's envelope, so that a checkpoint from another snapshot cannot be paired
// with this one.
core::Result<Witness> make_witness(const Snapshot& snapshot, const Checkpoint& checkpoint,
                                   std::uint64_t now) {
  if (now > v::kMaxSafe || now < checkpoint.issued_at)
    return v::fail("local_clock_or_checkpoint_reference");
  const auto text = QS_TRY(canonical_frame(checkpoint.to_json()));
  if (text != snapshot.checkpoint.payload) return v::fail("local_clock_or_checkpoint_reference");
  return Witness{.schema_version = 1,
                 .kind = "audit_independent_witness",
                 .scope = snapshot.scope,
                 .stream = snapshot.stream,
                 .checkpoint = snapshot.checkpoint,
                 .trust_history = snapshot.trust_history,
                 .observed_at = now,
                 .source = "native_store"};
}

}  // namespace terminal_audit_archive
