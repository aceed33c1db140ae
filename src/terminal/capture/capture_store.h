// Recording files on disk: the frame layer, the verified read side, the writer of a live
// capture and the portable export package.
//
// A recording file is the magic "OXREC001", then frames: a 4-byte big-endian length and that
// many bytes of compact JSON. The first frame is the wrapped data key (at most 4,096 bytes),
// every later one an event (at most 8,392,704 bytes). Nothing else is in the file.
//
//   // writing (the capture runtime)
//   auto store = QS_TRY(CaptureStore::create_with_budget(path, workspace_key, first, payload,
//                                                        size_limit));
//   QS_TRY(store.append(next_header, bytes));
//
//   // reading (every reader verifies the whole file, front to back)
//   auto binding = QS_TRY(peek_binding(path, kCommandFileLimit));
//   auto result = QS_TRY(scan_verified(path, workspace_key, binding, kCommandFileLimit,
//       [&](const RecordHeader& header, std::span<const std::uint8_t> payload) -> core::Status {
//         ...
//         return {};
//       }));
//
// Every failure is one of the recording sentences; the system's own errors are discarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"
#include "core/result.h"
#include "core/secret.h"
#include "terminal/capture/capture_crypto.h"
#include "terminal/capture/capture_storage.h"

namespace terminal::capture_store {

using capture_crypto::EncryptedRecord;
using capture_crypto::PortableWrappedDek;
using capture_crypto::RecordHeader;
using capture_crypto::RecordingCipher;
using capture_crypto::WrapBinding;
using capture_crypto::WrappedDek;

inline constexpr std::string_view kRecordingMagic = "OXREC001";
inline constexpr std::string_view kExportMagic = "OXEXP001";
inline constexpr std::uint32_t kKeyFrameLimit = 4'096;
inline constexpr std::uint32_t kEventFrameLimit = 8'392'704;  // 8 MiB + 4,096
// The file limit the recording commands pass to `peek_binding` and the scans.
inline constexpr std::uint64_t kCommandFileLimit = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kPortableFileLimit = 67'108'864;    // 64 MiB
inline constexpr std::uint64_t kPortablePackageLimit = kPortableFileLimit + kKeyFrameLimit;

// ---- Byte sources of the frame reader ------------------------------------------------------

struct ReadError {
  enum class Kind : std::uint8_t {
    io,              // the read call failed
    unexpected_end,  // an exact read met the end of the input
    limit,           // a capped reader's allowance ran out with more bytes in the file
  };
  Kind kind;
  int error = 0;  // errno for io
  // "Recording scan limit reached." for a limit error; short diagnostics otherwise.
  std::string_view text() const;
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // At most out.size() bytes; 0 only at the end of the input (or for an empty buffer).
  [[nodiscard]] virtual std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out) = 0;
};

// Fills the whole buffer, retrying short reads, or fails: unexpected_end when the input ends
// early, the reader's own error otherwise.
[[nodiscard]] std::expected<void, ReadError> read_exact(ByteReader& reader,
                                                        std::span<std::uint8_t> out);

// An open file read directly (one read call per request). Does not own the descriptor.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out) override;

 private:
  int fd_;
};

// Bytes in memory through a cursor.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out) override;
  std::size_t position() const noexcept { return position_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A reader over an open file that reads at most `allowance` bytes in all and counts what it
// read. Once the allowance is spent, a read probes the file for one more byte: none is the
// end of the input, one is a `limit` error (the probed byte is not counted).
class CappedReader final : public ByteReader {
 public:
  CappedReader(int fd, std::uint64_t allowance) : fd_(fd), remaining_(allowance) {}
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out) override;

  std::uint64_t remaining() const noexcept { return remaining_; }
  std::uint64_t bytes_read() const noexcept { return bytes_read_; }

 private:
  int fd_;
  std::uint64_t remaining_;
  std::uint64_t bytes_read_ = 0;
};

// ---- Frames --------------------------------------------------------------------------------

// Writes the length, the payload, and flushes the file to stable storage; any failure is
// "Recording disk write failed.".
[[nodiscard]] core::Status write_frame(int fd, std::span<const std::uint8_t> payload);

// The next frame's payload, or nullopt at a clean end of the input. "Recording read failed."
// (the first length byte could not be read), "Recording frame truncated.", "Recording frame
// exceeds limit." (length 0 or above `limit`, checked before anything is allocated).
[[nodiscard]] core::Result<std::optional<std::vector<std::uint8_t>>> read_frame(
    ByteReader& reader, std::uint32_t limit);
// The same into a buffer the caller reuses; false at a clean end.
[[nodiscard]] core::Result<bool> read_frame_into(ByteReader& reader, std::uint32_t limit,
                                                 std::vector<std::uint8_t>& out);

// A record's compact JSON within its frame limit: "Recording frame invalid." when it cannot be
// written, "Recording frame exceeds limit." when it is empty or longer than the limit.
[[nodiscard]] core::Result<std::string> encoded(const EncryptedRecord& record);
[[nodiscard]] core::Result<std::string> encoded(const WrappedDek& record);
[[nodiscard]] core::Result<std::string> encoded(const PortableWrappedDek& record);

// ---- Verified reading ----------------------------------------------------------------------

// Opens a recording read-only without following a final link; it must be a regular file of
// at most `max_bytes`. "Recording file unavailable.", "Recording file exceeds limit or has
// invalid type.".
[[nodiscard]] core::Result<core::UniqueFd> open_recording(const std::string& path,
                                                          std::uint64_t max_bytes);

// The binding of the file's key frame, read without any key and without touching the events.
[[nodiscard]] core::Result<WrapBinding> peek_binding(const std::string& path,
                                                     std::uint64_t max_bytes);

// The binding a header carries.
WrapBinding binding(const RecordHeader& header);

// Called once per accepted event in file order with its header and decrypted payload; a
// sentence ends the scan with that sentence. The payload is zeroed after the call.
using EventVisitor =
    std::function<core::Status(const RecordHeader&, std::span<const std::uint8_t> payload)>;

struct ScanResult {
  std::uint64_t events = 0;
  bool complete = false;  // the last accepted event is an end event
};
struct CappedScanResult {
  std::uint64_t events = 0;
  bool complete = false;
  std::uint64_t bytes_read = 0;
};

// Verifies the whole file against the workspace key and the expected binding: magic, key
// frame, then every event (binding, index, sequence, nonce reuse, count, nothing after the end
// event, authentication and header rules) before the visitor sees it. A null visitor verifies
// only.
[[nodiscard]] core::Result<ScanResult> scan_verified(const std::string& path,
                                                     std::span<const std::uint8_t> workspace_key,
                                                     const WrapBinding& expected,
                                                     std::uint64_t max_bytes,
                                                     const EventVisitor& visitor);

// The same over a CappedReader: `limit` is both the largest file accepted and the number of
// bytes the scan may read, so a file that grows during the scan is never read past it.
[[nodiscard]] core::Result<CappedScanResult> scan_verified_capped(
    const std::string& path, std::span<const std::uint8_t> workspace_key,
    const WrapBinding& expected, std::uint64_t limit, const EventVisitor& visitor);

// The scan over any byte source positioned at the start of a recording, with the event cap as
// a parameter (tests use a small one; everything else passes capture_crypto::kMaxEvents).
[[nodiscard]] core::Result<ScanResult> scan_reader(ByteReader& reader,
                                                   std::span<const std::uint8_t> workspace_key,
                                                   const WrapBinding& expected,
                                                   const EventVisitor& visitor,
                                                   std::uint64_t max_events);

// ---- Writer --------------------------------------------------------------------------------

// The open recording file of one live capture. Every frame is on stable storage, and counted
// against the scope's quotas under the storage lock, before a call returns; after any failure
// of an append the store accepts nothing more.
class CaptureStore {
 public:
  // Creates the file (exclusively, mode 0600) with its key frame and first event inside the
  // storage budget of the recording's scope. The first event has event_index 1 and is not an
  // end event. `random` replaces the secure random source of the data key and the nonces
  // (tests that need files of exact sizes).
  [[nodiscard]] static core::Result<CaptureStore> create_with_budget(
      const std::string& path, std::span<const std::uint8_t> workspace_key,
      const RecordHeader& first, std::span<const std::uint8_t> payload, std::uint64_t size_limit,
      capture_crypto::RandomFill random = {});

  CaptureStore(CaptureStore&&) noexcept = default;
  CaptureStore& operator=(CaptureStore&&) noexcept = default;

  [[nodiscard]] core::Status append(const RecordHeader& header,
                                    std::span<const std::uint8_t> payload);

  const WrapBinding& binding() const noexcept { return binding_; }
  std::uint64_t written() const noexcept { return written_; }
  bool failed() const noexcept { return failed_; }
  bool ended() const noexcept { return ended_; }

 private:
  CaptureStore(RecordingCipher cipher, WrapBinding binding, capture_storage::WorkspaceBudget budget,
               std::uint64_t written, std::uint64_t size_limit, core::UniqueFd file);

  RecordingCipher cipher_;
  WrapBinding binding_;
  capture_storage::WorkspaceBudget budget_;
  std::uint64_t written_;
  std::uint64_t size_limit_;
  core::UniqueFd file_;
  bool failed_ = false;
  bool ended_ = false;
};

// ---- Export packages -----------------------------------------------------------------------

// Builds, in memory, the export package of one complete recording of at most 64 MiB after
// verifying all of it: "OXEXP001", the passphrase-wrapped key frame, then the recording's
// event frames byte for byte.
[[nodiscard]] core::Result<std::vector<std::uint8_t>> portable_package_bytes(
    const std::string& path, std::span<const std::uint8_t> workspace_key,
    const WrapBinding& expected, std::span<const std::uint8_t> passphrase);

// Writes a package to a new file (never over an existing one), mode 0600, flushed.
[[nodiscard]] core::Status write_new_portable_package(const std::string& destination,
                                                      std::span<const std::uint8_t> package);

}  // namespace terminal::capture_store
