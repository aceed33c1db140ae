// The records of a recording file and the cipher that seals and opens its events.
//
// Every recording has its own random 32-byte data key. Each event is sealed with AES-256-GCM
// under that key with the event's cleartext header (its compact JSON) as additional data, so
// no header can change and no event can move to another recording without failing to open.
// The data key travels in the file's first frame, sealed under the workspace recording key
// with the recording's identity binding as additional data.
//
//   auto cipher = RecordingCipher::create();                      // fresh data key
//   auto first = QS_TRY(cipher->seal(header, payload));            // fixes the binding
//   auto key_frame = QS_TRY(cipher->wrap_key(workspace_key, header));
//   ...
//   auto reader = QS_TRY(RecordingCipher::unwrap_read_only(workspace_key, binding, key_frame));
//   auto plain = QS_TRY(reader.open(record.header, record));
//
// JSON of every record here is compact, keys in declaration order, every key present (absent
// optionals as null), byte fields as arrays of integers 0 to 255. The readers are strict:
// exactly one value, keys in any order or the positional array form, no unknown or repeated
// key, unsigned integers only; "gap_reason" and "resource_id" may be left out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.h"
#include "core/result.h"
#include "core/secret.h"

namespace terminal::capture_crypto {

inline constexpr std::uint8_t kRecordVersion = 1;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kDataKeyBytes = 32;
inline constexpr std::size_t kWrappedKeyBytes = kDataKeyBytes + kTagBytes;  // 48
inline constexpr std::size_t kMaxPayloadBytes = 8'388'608;                  // 8 MiB
inline constexpr std::size_t kMaxSealedBytes = kMaxPayloadBytes + kTagBytes;
inline constexpr std::size_t kMaxOutputBytes = 4'096;
inline constexpr std::uint64_t kMaxEvents = 1'000'000;
inline constexpr std::size_t kMaxOriginBytes = 512;
inline constexpr std::size_t kMaxIdBytes = 128;

inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::uint32_t kPortableIterations = 600'000;
inline constexpr std::size_t kMinPassphraseBytes = 12;
inline constexpr std::size_t kMaxPassphraseBytes = 1'024;
inline constexpr std::string_view kPortableKdf = "PBKDF2-SHA256";
inline constexpr std::string_view kPortableCipher = "AES-256-GCM";

using Nonce = std::array<std::uint8_t, kNonceBytes>;
using Json = nlohmann::ordered_json;

enum class RecordKind : std::uint8_t { output, snapshot, gap, end };
enum class GapReason : std::uint8_t { before_consent, paused, secret_input, inferred_boundary };

std::string_view name(RecordKind kind);
std::string_view name(GapReason reason);

// The identity a recording's data key and every one of its events are bound to.
struct WrapBinding {
  std::uint8_t version = kRecordVersion;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string recording_id;

  // Version first, then the six texts byte for byte.
  friend bool operator==(const WrapBinding&, const WrapBinding&) = default;

  // Version 1, lengths, both ids UUIDs; else "Invalid recording key binding.".
  [[nodiscard]] core::Status validate() const;
  // The compact JSON text; "Invalid recording key binding." when a text is not UTF-8.
  [[nodiscard]] core::Result<std::string> aad() const;

  [[nodiscard]] static core::Result<WrapBinding> parse(std::span<const std::uint8_t> json);
};

// The cleartext header of one event.
struct RecordHeader {
  std::uint8_t version = kRecordVersion;
  std::string origin;
  std::string owner_id;
  std::string tenant_id;
  std::string workspace_id;
  std::string session_id;
  std::string recording_id;
  std::uint64_t event_index = 0;
  std::uint64_t sequence = 0;
  RecordKind kind = RecordKind::output;
  std::optional<GapReason> gap_reason;
  std::uint64_t wall_time_ms = 0;
  std::uint64_t monotonic_ns = 0;
  std::optional<std::string> resource_id;
  std::uint64_t start_offset = 0;
  std::uint64_t end_offset = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;

  enum class Payload : std::uint8_t { unknown, known };
  // The per-event rules (version, lengths, UUIDs, offsets by kind, gap reasons and, when the
  // payload is known, its size by kind); else "Invalid recording header.".
  [[nodiscard]] core::Status validate(Payload payload, std::size_t payload_bytes = 0) const;
  // The compact JSON text: the event's additional authenticated data.
  [[nodiscard]] core::Result<std::string> aad() const;
  // The same keys, order and value forms as a JSON value.
  [[nodiscard]] Json to_json() const;

  [[nodiscard]] static core::Result<RecordHeader> parse(std::span<const std::uint8_t> json);
};

// The binding a header carries (copies of its seven identity fields).
WrapBinding binding_of(const RecordHeader& header);

// The key frame of a recording file.
struct WrappedDek {
  WrapBinding binding;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;

  friend bool operator==(const WrappedDek&, const WrappedDek&) = default;

  [[nodiscard]] core::Result<std::string> to_compact() const;
  [[nodiscard]] static core::Result<WrappedDek> parse(std::span<const std::uint8_t> json);
};

// One event frame.
struct EncryptedRecord {
  RecordHeader header;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;

  friend bool operator==(const EncryptedRecord&, const EncryptedRecord&) = default;

  [[nodiscard]] core::Result<std::string> to_compact() const;
  [[nodiscard]] static core::Result<EncryptedRecord> parse(std::span<const std::uint8_t> json);
};

// How an export package's key was derived; authenticated as the key seal's additional data.
struct PortableManifest {
  std::uint8_t version = 1;
  std::string kdf{kPortableKdf};
  std::uint32_t iterations = kPortableIterations;
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::string cipher{kPortableCipher};
  WrapBinding binding;

  friend bool operator==(const PortableManifest&, const PortableManifest&) = default;

  // "Portable recording key format invalid." when it cannot be written.
  [[nodiscard]] core::Result<std::string> aad() const;
};

// The key frame of an export package: the data key sealed under a passphrase-derived key.
struct PortableWrappedDek {
  PortableManifest manifest;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext_and_tag;

  friend bool operator==(const PortableWrappedDek&, const PortableWrappedDek&) = default;

  [[nodiscard]] core::Result<std::string> to_compact() const;
};

// Fills a buffer from the secure random source; false when the source fails. The cipher's
// default is core::random_fill; tests substitute one that repeats or fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// A set of 12-byte nonces with a randomly seeded hash, so that a crafted file cannot make
// lookups degrade.
class NonceSet {
 public:
  NonceSet();
  NonceSet(NonceSet&&) noexcept;
  NonceSet& operator=(NonceSet&&) noexcept;
  ~NonceSet();
  // False when the nonce was already there.
  bool insert(const Nonce& nonce);
  std::size_t size() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The state that seals (writer) or opens (reader) the events of one recording. One owner,
// one thread at a time.
class RecordingCipher {
 public:
  // A writing cipher with a fresh data key; "Recording key unavailable." when the random
  // source fails.
  [[nodiscard]] static core::Result<RecordingCipher> create(RandomFill random = {});
  // A writing cipher over a given 32-byte data key.
  [[nodiscard]] static RecordingCipher writable(core::SecretBytes data_key, RandomFill random = {});

  // Opens a file's key frame with the workspace recording key into a cipher that can open
  // events and refuses to seal.
  [[nodiscard]] static core::Result<RecordingCipher> unwrap_read_only(
      std::span<const std::uint8_t> workspace_key, const WrapBinding& expected,
      const WrappedDek& wrapped);

  RecordingCipher(RecordingCipher&&) noexcept;
  RecordingCipher& operator=(RecordingCipher&&) noexcept;
  ~RecordingCipher();

  // Seals one event and advances the cipher (event index, sequence, binding, end).
  [[nodiscard]] core::Result<EncryptedRecord> seal(const RecordHeader& header,
                                                   std::span<const std::uint8_t> payload);
  // Opens one event whose header must equal `expected`; changes nothing.
  [[nodiscard]] core::Result<core::SecretBytes> open(const RecordHeader& expected,
                                                     const EncryptedRecord& record) const;
  // AES-256-GCM keyed with the data key; "Recording key unavailable.".
  [[nodiscard]] core::Result<core::Aes256Gcm> key() const;

  // Builds the key frame right after the first seal: the data key sealed under the workspace
  // recording key with the first header's binding as additional data. Once per cipher.
  [[nodiscard]] core::Result<WrappedDek> wrap_key(std::span<const std::uint8_t> workspace_key,
                                                  const RecordHeader& first);

  // Re-wraps the data key under a key derived from a passphrase, for an export package.
  [[nodiscard]] core::Result<PortableWrappedDek> wrap_portable(
      std::span<const std::uint8_t> passphrase, const WrapBinding& binding) const;

  const std::optional<WrapBinding>& binding() const noexcept { return binding_; }
  std::uint64_t next_event_index() const noexcept { return next_event_index_; }
  std::size_t used_nonces() const noexcept { return used_nonces_.size(); }
  bool writable() const noexcept { return writable_; }
  bool key_wrapped() const noexcept { return key_wrapped_; }
  bool ended() const noexcept { return ended_; }

 private:
  RecordingCipher(core::SecretBytes data_key, bool writable, RandomFill random);
  bool draw(std::span<std::uint8_t> out) const;

  std::optional<std::uint64_t> previous_sequence_;
  std::optional<WrapBinding> binding_;
  NonceSet used_nonces_;
  core::SecretBytes data_key_;
  std::uint64_t next_event_index_ = 1;
  bool writable_ = false;
  bool key_wrapped_ = false;
  bool ended_ = false;
  RandomFill random_;
};

// ---- Compact JSON pieces shared with the store --------------------------------------------

// Appends bytes as a JSON array of integers (strings go through
// core::json::append_quoted_strict).
void append_byte_array(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace terminal::capture_crypto
