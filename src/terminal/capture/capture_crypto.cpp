#include "terminal/capture/capture_crypto.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "core/json.h"
#include "core/json_records.h"
#include "core/uuid.h"

namespace terminal::capture_crypto {
namespace {

using core::json::append_u64;
using core::json::read_record;
using core::json::RecordReader;

constexpr std::string_view kInvalidHeader = "Invalid recording header.";
constexpr std::string_view kInvalidBinding = "Invalid recording key binding.";
constexpr std::string_view kKeyUnavailable = "Recording key unavailable.";

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

constexpr std::array<std::string_view, 4> kKindNames = {"output", "snapshot", "gap", "end"};
constexpr std::array<std::string_view, 4> kGapNames = {"before_consent", "paused", "secret_input",
                                                       "inferred_boundary"};
constexpr std::array<std::string_view, 7> kBindingNames = {
    "version", "origin", "owner_id", "tenant_id", "workspace_id", "session_id", "recording_id"};
constexpr std::array<std::string_view, 16> kHeaderNames = {
    "version",      "origin",      "owner_id",     "tenant_id", "workspace_id", "session_id",
    "recording_id", "event_index", "sequence",     "kind",      "gap_reason",   "wall_time_ms",
    "monotonic_ns", "resource_id", "start_offset", "end_offset"};
constexpr std::array<std::string_view, 3> kWrappedNames = {"binding", "nonce",
                                                           "ciphertext_and_tag"};
constexpr std::array<std::string_view, 3> kRecordNames = {"header", "nonce", "ciphertext_and_tag"};

bool read_binding(RecordReader& in, WrapBinding& b) {
  return read_record(in, kBindingNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.u8(b.version);
      case 1:
        return in.string(b.origin);
      case 2:
        return in.string(b.owner_id);
      case 3:
        return in.string(b.tenant_id);
      case 4:
        return in.string(b.workspace_id);
      case 5:
        return in.string(b.session_id);
      default:
        return in.string(b.recording_id);
    }
  });
}

bool read_header(RecordReader& in, RecordHeader& h) {
  std::bitset<16> optional;
  optional.set(10);  // gap_reason
  optional.set(13);  // resource_id
  return read_record(in, kHeaderNames, optional, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.u8(h.version);
      case 1:
        return in.string(h.origin);
      case 2:
        return in.string(h.owner_id);
      case 3:
        return in.string(h.tenant_id);
      case 4:
        return in.string(h.workspace_id);
      case 5:
        return in.string(h.session_id);
      case 6:
        return in.string(h.recording_id);
      case 7:
        return in.u64(h.event_index);
      case 8:
        return in.u64(h.sequence);
      case 9:
        return in.variant(h.kind, kKindNames);
      case 10: {
        if (in.null()) {
          h.gap_reason.reset();
          return true;
        }
        GapReason reason;
        if (!in.variant(reason, kGapNames)) return false;
        h.gap_reason = reason;
        return true;
      }
      case 11:
        return in.u64(h.wall_time_ms);
      case 12:
        return in.u64(h.monotonic_ns);
      case 13: {
        if (in.null()) {
          h.resource_id.reset();
          return true;
        }
        std::string text;
        if (!in.string(text)) return false;
        h.resource_id = std::move(text);
        return true;
      }
      case 14:
        return in.u64(h.start_offset);
      default:
        return in.u64(h.end_offset);
    }
  });
}

// ---- Writer --------------------------------------------------------------------------------

struct ByteText {
  char text[5];
  std::uint8_t size;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& t = table[v];
    std::uint8_t n = 0;
    if (v >= 100) t.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t.text[n++] = static_cast<char>('0' + (v / 10) % 10);
    t.text[n++] = static_cast<char>('0' + v % 10);
    t.text[n++] = ',';
    t.size = n;
  }
  return table;
}
constexpr std::array<ByteText, 256> kByteTexts = make_byte_texts();

bool append_binding_fields(std::string& out, std::uint8_t version, const std::string& origin,
                           const std::string& owner_id, const std::string& tenant_id,
                           const std::string& workspace_id, const std::string& session_id,
                           const std::string& recording_id) {
  out.append("{\"version\":");
  append_u64(out, version);
  out.append(",\"origin\":");
  if (!core::json::append_quoted_strict(out, origin)) return false;
  out.append(",\"owner_id\":");
  if (!core::json::append_quoted_strict(out, owner_id)) return false;
  out.append(",\"tenant_id\":");
  if (!core::json::append_quoted_strict(out, tenant_id)) return false;
  out.append(",\"workspace_id\":");
  if (!core::json::append_quoted_strict(out, workspace_id)) return false;
  out.append(",\"session_id\":");
  if (!core::json::append_quoted_strict(out, session_id)) return false;
  out.append(",\"recording_id\":");
  return core::json::append_quoted_strict(out, recording_id);
}

bool append_binding(std::string& out, const WrapBinding& b) {
  if (!append_binding_fields(out, b.version, b.origin, b.owner_id, b.tenant_id, b.workspace_id,
                             b.session_id, b.recording_id))
    return false;
  out.push_back('}');
  return true;
}

bool append_header(std::string& out, const RecordHeader& h) {
  if (!append_binding_fields(out, h.version, h.origin, h.owner_id, h.tenant_id, h.workspace_id,
                             h.session_id, h.recording_id))
    return false;
  out.append(",\"event_index\":");
  append_u64(out, h.event_index);
  out.append(",\"sequence\":");
  append_u64(out, h.sequence);
  out.append(",\"kind\":\"");
  out.append(name(h.kind));
  out.append("\",\"gap_reason\":");
  if (h.gap_reason) {
    out.push_back('"');
    out.append(name(*h.gap_reason));
    out.push_back('"');
  } else {
    out.append("null");
  }
  out.append(",\"wall_time_ms\":");
  append_u64(out, h.wall_time_ms);
  out.append(",\"monotonic_ns\":");
  append_u64(out, h.monotonic_ns);
  out.append(",\"resource_id\":");
  if (h.resource_id) {
    if (!core::json::append_quoted_strict(out, *h.resource_id)) return false;
  } else {
    out.append("null");
  }
  out.append(",\"start_offset\":");
  append_u64(out, h.start_offset);
  out.append(",\"end_offset\":");
  append_u64(out, h.end_offset);
  out.push_back('}');
  return true;
}

void append_sealed_tail(std::string& out, const Nonce& nonce,
                        std::span<const std::uint8_t> ciphertext_and_tag) {
  out.append(",\"nonce\":");
  append_byte_array(out, nonce);
  out.append(",\"ciphertext_and_tag\":");
  append_byte_array(out, ciphertext_and_tag);
  out.push_back('}');
}

bool append_manifest(std::string& out, const PortableManifest& m) {
  out.append("{\"version\":");
  append_u64(out, m.version);
  out.append(",\"kdf\":");
  if (!core::json::append_quoted_strict(out, m.kdf)) return false;
  out.append(",\"iterations\":");
  append_u64(out, m.iterations);
  out.append(",\"salt\":");
  append_byte_array(out, m.salt);
  out.append(",\"cipher\":");
  if (!core::json::append_quoted_strict(out, m.cipher)) return false;
  out.append(",\"binding\":");
  if (!append_binding(out, m.binding)) return false;
  out.push_back('}');
  return true;
}

bool valid_length(const std::string& text, std::size_t max) {
  return !text.empty() && text.size() <= max;
}

bool binding_fields_valid(std::uint8_t version, const std::string& origin,
                          const std::string& owner_id, const std::string& tenant_id,
                          const std::string& workspace_id, const std::string& session_id,
                          const std::string& recording_id) {
  return version == kRecordVersion && valid_length(origin, kMaxOriginBytes) &&
         valid_length(owner_id, kMaxIdBytes) && valid_length(tenant_id, kMaxIdBytes) &&
         valid_length(workspace_id, kMaxIdBytes) && core::is_uuid(session_id) &&
         core::is_uuid(recording_id);
}

// wyhash's 64x64 -> 128 multiply-fold; a good mix for a keyed hash of random-looking input.
std::uint64_t mum(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

}  // namespace

// ---- Names ---------------------------------------------------------------------------------

std::string_view name(RecordKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }
std::string_view name(GapReason reason) { return kGapNames[static_cast<std::size_t>(reason)]; }

// ---- JSON writers --------------------------------------------------------------------------

void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    out.append("[]");
    return;
  }
  const std::size_t start = out.size();
  out.resize(start + 1 + bytes.size() * 4 + 1);
  char* w = out.data() + start;
  *w++ = '[';
  for (const std::uint8_t b : bytes) {
    const ByteText& t = kByteTexts[b];
    std::memcpy(w, t.text, 4);  // copies the separator too; a shorter text is overwritten next
    w += t.size;
  }
  w[-1] = ']';  // the last separator becomes the closing bracket
  out.resize(static_cast<std::size_t>(w - out.data()));
}

// ---- WrapBinding ---------------------------------------------------------------------------

core::Status WrapBinding::validate() const {
  if (!binding_fields_valid(version, origin, owner_id, tenant_id, workspace_id, session_id,
                            recording_id))
    return fail(kInvalidBinding);
  return {};
}

core::Result<std::string> WrapBinding::aad() const {
  std::string out;
  out.reserve(128);
  if (!append_binding(out, *this)) return fail(kInvalidBinding);
  return out;
}

core::Result<WrapBinding> WrapBinding::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  WrapBinding b;
  if (!read_binding(in, b) || !in.at_end()) return fail("Invalid recording key binding.");
  return b;
}

// ---- RecordHeader --------------------------------------------------------------------------

core::Status RecordHeader::validate(Payload payload, std::size_t payload_bytes) const {
  if (event_index < 1) return fail(kInvalidHeader);
  if (end_offset < start_offset) return fail(kInvalidHeader);
  if (!binding_fields_valid(version, origin, owner_id, tenant_id, workspace_id, session_id,
                            recording_id))
    return fail(kInvalidHeader);
  if (resource_id && !valid_length(*resource_id, kMaxIdBytes)) return fail(kInvalidHeader);

  const bool known = payload == Payload::known;
  switch (kind) {
    case RecordKind::output:
      if (known && (payload_bytes > kMaxOutputBytes || payload_bytes != end_offset - start_offset))
        return fail(kInvalidHeader);
      break;
    case RecordKind::snapshot:
      if (start_offset != end_offset) return fail(kInvalidHeader);
      if (known && payload_bytes == 0) return fail(kInvalidHeader);
      break;
    case RecordKind::gap:
      if (known && payload_bytes != 0) return fail(kInvalidHeader);
      break;
    case RecordKind::end:
      if (start_offset != end_offset) return fail(kInvalidHeader);
      if (known && payload_bytes != 0) return fail(kInvalidHeader);
      break;
  }

  if (kind == RecordKind::gap) {
    if (!gap_reason) return fail(kInvalidHeader);
    if (*gap_reason == GapReason::before_consent &&
        !(event_index == 1 && start_offset == 0 && end_offset >= 1))
      return fail(kInvalidHeader);
  } else if (gap_reason) {
    return fail(kInvalidHeader);
  }
  return {};
}

core::Result<std::string> RecordHeader::aad() const {
  std::string out;
  out.reserve(384);
  if (!append_header(out, *this)) return fail(kInvalidHeader);
  return out;
}

Json RecordHeader::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["origin"] = origin;
  j["owner_id"] = owner_id;
  j["tenant_id"] = tenant_id;
  j["workspace_id"] = workspace_id;
  j["session_id"] = session_id;
  j["recording_id"] = recording_id;
  j["event_index"] = event_index;
  j["sequence"] = sequence;
  j["kind"] = name(kind);
  j["gap_reason"] = gap_reason ? Json(name(*gap_reason)) : Json(nullptr);
  j["wall_time_ms"] = wall_time_ms;
  j["monotonic_ns"] = monotonic_ns;
  j["resource_id"] = resource_id ? Json(*resource_id) : Json(nullptr);
  j["start_offset"] = start_offset;
  j["end_offset"] = end_offset;
  return j;
}

core::Result<RecordHeader> RecordHeader::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  RecordHeader h;
  if (!read_header(in, h) || !in.at_end()) return fail(kInvalidHeader);
  return h;
}

WrapBinding binding_of(const RecordHeader& header) {
  return WrapBinding{.version = header.version,
                     .origin = header.origin,
                     .owner_id = header.owner_id,
                     .tenant_id = header.tenant_id,
                     .workspace_id = header.workspace_id,
                     .session_id = header.session_id,
                     .recording_id = header.recording_id};
}

// ---- Frames' records -----------------------------------------------------------------------

core::Result<std::string> WrappedDek::to_compact() const {
  std::string out;
  out.reserve(512);
  out.append("{\"binding\":");
  if (!append_binding(out, binding)) return fail("Recording frame invalid.");
  append_sealed_tail(out, nonce, ciphertext_and_tag);
  return out;
}

core::Result<WrappedDek> WrappedDek::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  WrappedDek w;
  const bool ok = read_record(in, kWrappedNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_binding(in, w.binding);
      case 1:
        return in.fixed_bytes(w.nonce);
      default:
        return in.byte_array(w.ciphertext_and_tag);
    }
  });
  if (!ok || !in.at_end()) return fail("Recording key invalid.");
  return w;
}

core::Result<std::string> EncryptedRecord::to_compact() const {
  std::string out;
  out.reserve(448 + ciphertext_and_tag.size() * 4);
  out.append("{\"header\":");
  if (!append_header(out, header)) return fail("Recording frame invalid.");
  append_sealed_tail(out, nonce, ciphertext_and_tag);
  return out;
}

core::Result<EncryptedRecord> EncryptedRecord::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  EncryptedRecord r;
  const bool ok = read_record(in, kRecordNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return read_header(in, r.header);
      case 1:
        return in.fixed_bytes(r.nonce);
      default:
        return in.byte_array(r.ciphertext_and_tag);
    }
  });
  if (!ok || !in.at_end()) return fail("Recording event invalid.");
  return r;
}

core::Result<std::string> PortableManifest::aad() const {
  std::string out;
  out.reserve(512);
  if (!append_manifest(out, *this)) return fail("Portable recording key format invalid.");
  return out;
}

core::Result<std::string> PortableWrappedDek::to_compact() const {
  std::string out;
  out.reserve(768);
  out.append("{\"manifest\":");
  if (!append_manifest(out, manifest)) return fail("Recording frame invalid.");
  append_sealed_tail(out, nonce, ciphertext_and_tag);
  return out;
}

// ---- NonceSet ------------------------------------------------------------------------------

struct NonceSet::Impl {
  struct Hash {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    std::size_t operator()(const Nonce& n) const noexcept {
      std::uint64_t a;
      std::uint32_t b;
      std::memcpy(&a, n.data(), 8);
      std::memcpy(&b, n.data() + 8, 4);
      return mum(a ^ k0, (static_cast<std::uint64_t>(b) ^ k1) | 1);
    }
  };
  explicit Impl(Hash h) : set(16, h) {}
  std::unordered_set<Nonce, Hash> set;
};

NonceSet::NonceSet() {
  std::uint64_t seeds[2] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL};
  std::array<std::uint8_t, 16> random{};
  if (core::random_fill(random)) std::memcpy(seeds, random.data(), sizeof seeds);
  impl_ = std::make_unique<Impl>(Impl::Hash{seeds[0], seeds[1]});
}
NonceSet::NonceSet(NonceSet&&) noexcept = default;
NonceSet& NonceSet::operator=(NonceSet&&) noexcept = default;
NonceSet::~NonceSet() = default;

bool NonceSet::insert(const Nonce& nonce) { return impl_->set.insert(nonce).second; }
std::size_t NonceSet::size() const noexcept { return impl_ ? impl_->set.size() : 0; }

// ---- RecordingCipher -----------------------------------------------------------------------

RecordingCipher::RecordingCipher(core::SecretBytes data_key, bool writable, RandomFill random)
    : data_key_(std::move(data_key)), writable_(writable), random_(std::move(random)) {}

RecordingCipher::RecordingCipher(RecordingCipher&&) noexcept = default;
RecordingCipher& RecordingCipher::operator=(RecordingCipher&&) noexcept = default;
RecordingCipher::~RecordingCipher() = default;

core::Result<RecordingCipher> RecordingCipher::create(RandomFill random) {
  core::SecretBytes key(kDataKeyBytes);
  const bool drawn = random ? random(key) : core::random_fill(key);
  if (!drawn) return fail(kKeyUnavailable);
  return RecordingCipher(std::move(key), true, std::move(random));
}

RecordingCipher RecordingCipher::writable(core::SecretBytes data_key, RandomFill random) {
  return RecordingCipher(std::move(data_key), true, std::move(random));
}

bool RecordingCipher::draw(std::span<std::uint8_t> out) const {
  return random_ ? random_(out) : core::random_fill(out);
}

core::Result<core::Aes256Gcm> RecordingCipher::key() const {
  auto cipher = core::Aes256Gcm::with_key(data_key_);
  if (!cipher) return fail(kKeyUnavailable);
  return std::move(*cipher);
}

core::Result<EncryptedRecord> RecordingCipher::seal(const RecordHeader& header,
                                                    std::span<const std::uint8_t> payload) {
  if (!writable_ || ended_) return fail("Recording reopen is read-only until nonce recovery.");
  if (payload.size() > kMaxPayloadBytes) return fail("Recording event exceeds limit.");
  if (used_nonces_.size() > kMaxEvents - 1) return fail("Recording event quota reached.");
  QS_TRY(header.validate(RecordHeader::Payload::known, payload.size()));
  if (header.event_index != next_event_index_ ||
      (previous_sequence_ && header.sequence < *previous_sequence_))
    return fail("Recording event order mismatch.");
  WrapBinding bound = binding_of(header);
  if (binding_ && *binding_ != bound) return fail("Recording scope mismatch.");

  Nonce nonce{};
  bool fresh = false;
  for (int attempt = 0; attempt < 4 && !fresh; ++attempt) {
    if (!draw(nonce)) return fail("Recording nonce unavailable.");
    fresh = used_nonces_.insert(nonce);
  }
  if (!fresh) return fail("Recording nonce unavailable.");

  auto aes = QS_TRY(key());
  auto aad = QS_TRY(header.aad());
  auto sealed = aes.seal(nonce, payload, core::as_bytes(aad));
  if (!sealed) return fail("Recording encryption failed.");

  if (next_event_index_ == std::numeric_limits<std::uint64_t>::max())
    return fail("Recording event quota reached.");
  ++next_event_index_;
  previous_sequence_ = header.sequence;
  if (header.kind == RecordKind::end) ended_ = true;
  binding_ = std::move(bound);
  return EncryptedRecord{
      .header = header, .nonce = nonce, .ciphertext_and_tag = std::move(*sealed)};
}

core::Result<core::SecretBytes> RecordingCipher::open(const RecordHeader& expected,
                                                      const EncryptedRecord& record) const {
  if (!(record.header == expected)) return fail("Recording binding mismatch.");
  const std::size_t sealed_size = record.ciphertext_and_tag.size();
  if (sealed_size < kTagBytes || sealed_size > kMaxSealedBytes)
    return fail("Invalid encrypted recording event.");
  QS_TRY(record.header.validate(RecordHeader::Payload::unknown));
  auto aes = QS_TRY(key());
  auto aad = QS_TRY(record.header.aad());
  auto plain = aes.open(record.nonce, record.ciphertext_and_tag, core::as_bytes(aad));
  if (!plain) return fail("Recording authentication failed.");
  QS_TRY(record.header.validate(RecordHeader::Payload::known, plain->size()));
  return std::move(*plain);
}

core::Result<WrappedDek> RecordingCipher::wrap_key(std::span<const std::uint8_t> workspace_key,
                                                   const RecordHeader& first) {
  if (!writable_ || key_wrapped_) return fail("Recording key already wrapped or read-only.");
  WrapBinding bound = binding_of(first);
  QS_TRY(bound.validate());
  if (!binding_ || *binding_ != bound) return fail("Recording key binding mismatch.");
  auto wrapping = core::Aes256Gcm::with_key(workspace_key);
  if (!wrapping) return fail("Workspace wrapping key invalid.");
  Nonce nonce{};
  if (!draw(nonce)) return fail("Recording nonce unavailable.");
  auto aad = QS_TRY(bound.aad());
  core::SecretBytes copy = data_key_;
  auto sealed = wrapping->seal(nonce, copy, core::as_bytes(aad));
  if (!sealed || sealed->size() != kWrappedKeyBytes) return fail("Recording key wrap failed.");
  key_wrapped_ = true;
  return WrappedDek{
      .binding = std::move(bound), .nonce = nonce, .ciphertext_and_tag = std::move(*sealed)};
}

core::Result<RecordingCipher> RecordingCipher::unwrap_read_only(
    std::span<const std::uint8_t> workspace_key, const WrapBinding& expected,
    const WrappedDek& wrapped) {
  QS_TRY(expected.validate());
  if (wrapped.binding != expected || wrapped.ciphertext_and_tag.size() != kWrappedKeyBytes)
    return fail("Recording key binding mismatch.");
  auto wrapping = core::Aes256Gcm::with_key(workspace_key);
  if (!wrapping) return fail("Workspace wrapping key invalid.");
  auto aad = QS_TRY(wrapped.binding.aad());
  auto key = wrapping->open(wrapped.nonce, wrapped.ciphertext_and_tag, core::as_bytes(aad));
  if (!key || key->size() != kDataKeyBytes) return fail("Recording key authentication failed.");
  RecordingCipher cipher(std::move(*key), false, {});
  cipher.binding_ = expected;
  cipher.key_wrapped_ = true;
  return cipher;
}

core::Result<PortableWrappedDek> RecordingCipher::wrap_portable(
    std::span<const std::uint8_t> passphrase, const WrapBinding& binding) const {
  if (passphrase.size() < kMinPassphraseBytes || passphrase.size() > kMaxPassphraseBytes ||
      !binding_ || *binding_ != binding)
    return fail("Portable recording key inputs invalid.");
  QS_TRY(binding.validate());

  PortableManifest manifest;
  Nonce nonce{};
  if (!draw(manifest.salt) || !draw(nonce))
    return fail("Portable recording randomness unavailable.");
  manifest.binding = binding;

  auto derived = core::pbkdf2_hmac_sha256(passphrase, manifest.salt, kPortableIterations,
                                          core::kAesGcmKeyBytes);
  if (!derived) return fail("Portable recording key invalid.");
  auto wrapping = core::Aes256Gcm::with_key(*derived);
  if (!wrapping) return fail("Portable recording key invalid.");
  auto aad = QS_TRY(manifest.aad());
  core::SecretBytes copy = data_key_;
  auto sealed = wrapping->seal(nonce, copy, core::as_bytes(aad));
  if (!sealed || sealed->size() != kWrappedKeyBytes)
    return fail("Portable recording key wrap failed.");
  return PortableWrappedDek{
      .manifest = std::move(manifest), .nonce = nonce, .ciphertext_and_tag = std::move(*sealed)};
}

}  // namespace terminal::capture_crypto
