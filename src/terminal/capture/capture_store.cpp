/*
 * Stores encrypted terminal recordings as length-prefixed frames and reads them back with full
 * verification. Writing starts with sealing the first event and checking the quota under a lock,
 * then puts down magic, key frame and event; each append seals, charges and flushes one more
 * frame. Reading unwraps the data key first, then walks the event frames in order, checking scope,
 * index, sequence and nonce before decrypting and calling the visitor. The scan runs over an
 * abstract byte source, so a block-buffered file, a capped file and a memory buffer share one set
 * of checks. Export reuses that scan, then swaps the key frame and copies the event frames
 * unchanged.
 */
#include "terminal/capture/capture_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>

namespace terminal::capture_store {
namespace {

constexpr std::string_view kDiskWriteFailed = "Recording disk write failed.";
constexpr std::string_view kFrameTruncated = "Recording frame truncated.";
constexpr std::string_view kFrameExceeds = "Recording frame exceeds limit.";
constexpr std::string_view kFileTruncated = "Recording file truncated.";
constexpr std::string_view kFileVersion = "Recording file version invalid.";
constexpr std::string_view kKeyMissing = "Recording key missing.";
constexpr std::string_view kKeyInvalid = "Recording key invalid.";
// Upper bound of one fill_some read, 1,048,576 bytes, and the slack kCapacity keeps beyond the
// largest frame.
constexpr std::size_t kScanBlock = 1 << 20;

std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

// Each byte is widened to 32 unsigned bits before the shift, since a plain byte would be promoted
// to int and a high first byte could reach the sign bit. The bytes 00 00 01 2C give 300, and
// store_be32 turns 300 back into them.
std::uint32_t load_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Makes one successful read call and retries only when a signal interrupted it. The count may be
// short; 0 means end of file, or an empty span, so callers must not pass an empty span where 0 is
// taken as the end.
std::expected<std::size_t, ReadError> read_fd(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(ReadError{ReadError::Kind::io, errno});
  }
}

// A file read in large blocks, for the full scans. Frames are handed out as views of the
// block buffer, so a frame costs no copy beyond the one out of the page cache. It reads the
// file as far as it finds it, like the direct reader, with the same outcomes per frame.
class BlockFileReader final : public ByteReader {
 public:
  // The descriptor is borrowed and must stay open as long as the reader. The buffer starts
  // uninitialised, which is fine because only bytes below end_ are read from it.
  explicit BlockFileReader(int fd)
      : fd_(fd), capacity_(kInitialCapacity), buffer_(new std::uint8_t[kInitialCapacity]) {}

  // Serves the magic and the key frame through read_exact and read_frame_into. It drains buffered
  // bytes before touching the file, so next_frame carries on at exactly the byte after the key
  // frame even though a fill has usually read far past it.
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    if (begin_ == end_) {
      auto n = fill_some();
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return 0;
    }
    const std::size_t take = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.get() + begin_, take);
    begin_ += take;
    return take;
  }

  // The next frame as a view valid until the next call; nullopt at a clean end.
  core::Result<std::optional<std::span<const std::uint8_t>>> next_frame(std::uint32_t limit) {
    // An empty buffer here means the previous frame ended where the buffered bytes ended. Only at
    // this point is a zero read a clean end; once one byte of a length has arrived, running out
    // counts as truncation.
    if (begin_ == end_) {
      // The first byte comes from a single read, as in read_frame.
      auto n = fill_some();
      if (!n) return fail("Recording read failed.");
      if (*n == 0) return std::nullopt;
    }
    if (!QS_TRY(ensure(4, kFrameTruncated))) return fail(kFrameTruncated);
    const std::uint32_t n = load_be32(buffer_.get() + begin_);
    // The length is checked before ensure sees it, which bounds the growth of the buffer. A zero
    // length is refused as well, so a frame has at least one payload byte.
    if (n == 0 || n > limit) return fail(kFrameExceeds);
    // begin_ still points at the length, hence the 4 added to the payload size. This call may
    // shift or replace the buffer, so the view must be built after it and not before.
    if (!QS_TRY(ensure(4 + std::size_t{n}, kFrameTruncated))) return fail(kFrameTruncated);
    std::span<const std::uint8_t> frame(buffer_.get() + begin_ + 4, n);
    // Consuming the frame moves only the cursor. The bytes stay where they are until a later call
    // refills, shifts or replaces the buffer, which is what ends the life of the returned view.
    begin_ += 4 + std::size_t{n};
    return std::optional(frame);
  }

 private:
  // Room for several frames of typical size (small files cost a small buffer); a larger frame
  // grows it, at most to the largest frame and one block beyond it.
  static constexpr std::size_t kInitialCapacity = 131'072;
  // 4 + 8,392,704 + 1,048,576 = 9,441,284 bytes.
  static constexpr std::size_t kCapacity = 4 + kEventFrameLimit + kScanBlock;

  // One read call into the free space after the buffered bytes.
  std::expected<std::size_t, ReadError> fill_some() {
    // Rewinding an empty buffer frees its full capacity. Without it end_ could equal capacity_,
    // the read would ask for zero bytes, and its 0 would pass for the end of the file. The room is
    // 131,072 bytes at the initial capacity and 1 MiB once the buffer has grown.
    if (begin_ == end_) begin_ = end_ = 0;
    const std::size_t room = std::min(capacity_ - end_, kScanBlock);
    auto n = read_fd(fd_, std::span(buffer_.get() + end_, room));
    if (n) end_ += *n;
    return n;
  }

  // Makes `count` bytes available from begin_, reading as needed; false when the file ends
  // first, the sentence when a read fails.
  core::Result<bool> ensure(std::size_t count, std::string_view sentence) {
    if (end_ - begin_ >= count) return true;
    // Unread bytes move to the front when the tail is too small. With begin_ 131,070, end_ 131,072
    // and count 4, the two leftover bytes move to offset 0, end_ becomes 2, and the loop below has
    // 131,070 bytes of room. The ranges may overlap, so this needs memmove.
    if (capacity_ - begin_ < count) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Reaching this branch implies the shift above ran, so begin_ is 0 and copying end_ bytes
    // keeps all the unread data. A 200,000-byte payload needs 200,004 bytes, more than the initial
    // 131,072, and takes the buffer straight to kCapacity; it does not grow again after that.
    if (capacity_ < count) {  // count is at most the largest frame with its length
      auto grown = std::make_unique<std::uint8_t[]>(kCapacity);
      std::memcpy(grown.get(), buffer_.get(), end_);
      buffer_ = std::move(grown);
      capacity_ = kCapacity;
    }
    // Loops because a read may return less than asked. By now capacity_ - begin_ is at least
    // count, so while bytes are missing the room is above zero and a 0 result really is the end of
    // the file.
    while (end_ - begin_ < count) {
      const std::size_t room =
          std::min(capacity_ - end_, std::max(kScanBlock, count - (end_ - begin_)));
      auto n = read_fd(fd_, std::span(buffer_.get() + end_, room));
      if (!n) return fail(sentence);
      if (*n == 0) return false;
      end_ += *n;
    }
    return true;
  }

  int fd_;
  std::size_t capacity_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // Unread bytes are those from begin_ up to end_, with begin_ <= end_ <= capacity_ at all times.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The next event frame of a scan: a view from a block reader, else a copy into `scratch`.
core::Result<std::optional<std::span<const std::uint8_t>>> next_event_frame(
    ByteReader& reader, std::vector<std::uint8_t>& scratch) {
  // The block reader can lend a view of its own buffer; other sources go through scratch. Either
  // way the span lasts only until the next call, so the caller must finish with one frame before
  // asking for the next.
  if (auto* block = dynamic_cast<BlockFileReader*>(&reader))
    return block->next_frame(kEventFrameLimit);
  if (!QS_TRY(read_frame_into(reader, kEventFrameLimit, scratch))) return std::nullopt;
  return std::optional(std::span<const std::uint8_t>(scratch));
}

// Compares the fields that stay the same for a whole recording. Index, sequence and kind differ
// between events and are checked separately in scan_reader.
bool header_has_binding(const RecordHeader& h, const WrapBinding& b) {
  return h.version == b.version && h.origin == b.origin && h.owner_id == b.owner_id &&
         h.tenant_id == b.tenant_id && h.workspace_id == b.workspace_id &&
         h.session_id == b.session_id && h.recording_id == b.recording_id;
}

template <class Record>
core::Result<std::string> encode_within(const Record& record, std::size_t limit) {
  auto text = record.to_compact();
  if (!text) return fail("Recording frame invalid.");
  // Applies the same bounds as the frame readers, so the writer does not produce a frame whose
  // length they would refuse.
  if (text->empty() || text->size() > limit) return fail(kFrameExceeds);
  return std::move(*text);
}

// Reads the magic of a recording (or an export package) from the start of the input.
core::Status read_magic(ByteReader& reader, std::string_view magic) {
  std::uint8_t bytes[8];
  // Input shorter than 8 bytes and a failed read give the same sentence.
  if (!read_exact(reader, bytes)) return fail(kFileTruncated);
  // Compares 8 bytes whatever the length of the view, so a magic passed here must have at least 8
  // characters.
  if (std::memcmp(bytes, magic.data(), 8) != 0) return fail(kFileVersion);
  return {};
}

// Magic and key frame of a recording: its wrapped data key.
core::Result<WrappedDek> read_key_frame(ByteReader& reader) {
  QS_TRY(read_magic(reader, kRecordingMagic));
  std::vector<std::uint8_t> frame;
  // False means the input ended right after the magic, as in a file of exactly 8 bytes. A file
  // that ends inside the key frame is reported as truncated by read_frame_into instead.
  if (!QS_TRY(read_frame_into(reader, kKeyFrameLimit, frame))) return fail(kKeyMissing);
  auto wrapped = WrappedDek::parse(frame);
  if (!wrapped) return fail(kKeyInvalid);
  return std::move(*wrapped);
}

core::Result<core::UniqueFd> open_exact(const std::string& path, std::uint64_t max_bytes,
                                        struct stat* st_out = nullptr) {
  // Non-blocking so that a FIFO at the path cannot stall the open; a regular file ignores it.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail("Recording file unavailable.");
  // Type and size are taken from the open descriptor, not the path, so they describe the file that
  // will be read even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("Recording file unavailable.");
  // The size is that of the moment of opening, and a file of exactly max_bytes is accepted. Later
  // growth is not covered here; scan_verified_capped and portable_package_bytes bound their own
  // reading for that.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return fail("Recording file exceeds limit or has invalid type.");
  // Once the file is known to be regular, the descriptor goes back to blocking mode, with its
  // other status flags kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail("Recording file unavailable.");
  if (st_out) *st_out = st;
  return fd;
}

}  // namespace

// ---- Byte sources --------------------------------------------------------------------------

std::string_view ReadError::text() const {
  switch (kind) {
    case Kind::io:
      return "read failed";
    case Kind::unexpected_end:
      return "unexpected end of input";
    case Kind::limit:
      return "Recording scan limit reached.";
  }
  return "read failed";
}

// An empty buffer succeeds without a read. After a failure the bytes already taken stay consumed,
// so the reader can't be rewound to the start of the request.
std::expected<void, ReadError> read_exact(ByteReader& reader, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    auto n = reader.read(out.subspan(filled));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(ReadError{ReadError::Kind::unexpected_end});
    filled += *n;
  }
  return {};
}

std::expected<std::size_t, ReadError> FileReader::read(std::span<std::uint8_t> out) {
  return read_fd(fd_, out);
}

std::expected<std::size_t, ReadError> MemoryReader::read(std::span<std::uint8_t> out) {
  const std::size_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  const std::size_t take = std::min(left, out.size());
  // Skipped for zero bytes, where either pointer may be null.
  if (take) std::memcpy(out.data(), bytes_.data() + position_, take);
  position_ += take;
  return take;
}

std::expected<std::size_t, ReadError> CappedReader::read(std::span<std::uint8_t> out) {
  // Answered before the allowance is looked at, so an empty request never triggers the probe.
  if (out.empty()) return 0;
  // With an allowance of 100, a 100-byte file probes to 0 and ends cleanly, while a 101-byte file
  // yields the limit error.
  if (remaining_ == 0) {
    std::uint8_t probe;
    auto n = read_fd(fd_, std::span(&probe, 1));
    if (!n) return n;
    if (*n == 0) return 0;
    return std::unexpected(ReadError{ReadError::Kind::limit});
  }
  // The minimum is taken in 64 bits before narrowing, so a large allowance is not cut off where
  // size_t is smaller. With 10 bytes remaining and a 64-byte buffer, 10 are requested.
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, out.size()));
  auto n = read_fd(fd_, out.first(want));
  if (!n) return n;
  // Charges the bytes that arrived, not those requested, so a short read does not use up
  // allowance.
  remaining_ -= *n;
  bytes_read_ += *n;
  return n;
}

// ---- Frames --------------------------------------------------------------------------------

core::Status write_frame(int fd, std::span<const std::uint8_t> payload) {
  // The length field has 4 bytes; a larger payload would be cut to a wrong length.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) return fail(kDiskWriteFailed);
  std::uint8_t length[4];
  store_be32(length, static_cast<std::uint32_t>(payload.size()));
  // Stops at the first failure, which can leave a length or part of a payload in the file. That is
  // why append accepts nothing more after an error.
  if (!core::write_all(fd, length) || !core::write_all(fd, payload) || !core::sync_retrying(fd))
    return fail(kDiskWriteFailed);
  return {};
}

core::Result<bool> read_frame_into(ByteReader& reader, std::uint32_t limit,
                                   std::vector<std::uint8_t>& out) {
  std::uint8_t length[4];
  // The first length byte is read alone to tell a clean end from a cut frame: no byte here is the
  // end, while a missing second, third or fourth byte is truncation.
  auto first = reader.read(std::span(length, 1));
  if (!first) return fail("Recording read failed.");
  if (*first == 0) return false;
  if (!read_exact(reader, std::span(length + 1, 3))) return fail(kFrameTruncated);
  const std::uint32_t n = load_be32(length);
  if (n == 0 || n > limit) return fail(kFrameExceeds);
  // The buffer keeps its capacity between calls, so a scan reusing it allocates only when a frame
  // exceeds what it already holds.
  out.resize(n);
  if (!read_exact(reader, out)) return fail(kFrameTruncated);
  return true;
}

core::Result<std::optional<std::vector<std::uint8_t>>> read_frame(ByteReader& reader,
                                                                  std::uint32_t limit) {
  std::vector<std::uint8_t> out;
  if (!QS_TRY(read_frame_into(reader, limit, out))) return std::nullopt;
  return std::optional(std::move(out));
}

core::Result<std::string> encoded(const EncryptedRecord& record) {
  return encode_within(record, kEventFrameLimit);
}
core::Result<std::string> encoded(const WrappedDek& record) {
  return encode_within(record, kKeyFrameLimit);
}
core::Result<std::string> encoded(const PortableWrappedDek& record) {
  return encode_within(record, kKeyFrameLimit);
}

// ---- Verified reading ----------------------------------------------------------------------

core::Result<core::UniqueFd> open_recording(const std::string& path, std::uint64_t max_bytes) {
  return open_exact(path, max_bytes);
}

core::Result<WrapBinding> peek_binding(const std::string& path, std::uint64_t max_bytes) {
  auto fd = QS_TRY(open_recording(path, max_bytes));
  FileReader reader(fd.get());
  // Reads at most 8 + 4 + 4,096 = 4,108 bytes. The binding is what the file claims about itself;
  // it is tested against the workspace key and the events only when a scan is run with it.
  auto wrapped = QS_TRY(read_key_frame(reader));
  return std::move(wrapped.binding);
}

WrapBinding binding(const RecordHeader& header) { return capture_crypto::binding_of(header); }

// Events reach the visitor one at a time as they pass, so a failure further on comes after earlier
// events were delivered. Visitors that need the whole recording verified must hold back their
// results until the scan succeeds.
core::Result<ScanResult> scan_reader(ByteReader& reader,
                                     std::span<const std::uint8_t> workspace_key,
                                     const WrapBinding& expected, const EventVisitor& visitor,
                                     std::uint64_t max_events) {
  auto wrapped = QS_TRY(read_key_frame(reader));
  auto cipher = QS_TRY(RecordingCipher::unwrap_read_only(workspace_key, expected, wrapped));

  capture_crypto::NonceSet seen;
  std::uint64_t next_index = 1;
  std::uint64_t count = 0;
  std::uint64_t previous_sequence = 0;
  bool ended = false;

  std::vector<std::uint8_t> scratch;
  auto frame = QS_TRY(next_event_frame(reader, scratch));
  if (!frame) return fail("Recording has no events.");
  for (;;) {
    // Runs when another frame has been found, so it rejects anything after an end event. With
    // max_events 2, a recording of two events passes and the third frame fails.
    if (ended || count >= max_events) return fail("Recording event count invalid.");
    auto record = EncryptedRecord::parse(*frame);
    if (!record) return fail("Recording event invalid.");
    const RecordHeader& header = record->header;
    // The index must rise by exactly one from 1, while the sequence may repeat but not fall: 5, 5,
    // 7 passes and 5, 4 fails. The first event has no predecessor, so its sequence is free. A
    // nonce already in the set fails the insert.
    if (!header_has_binding(header, expected) || header.event_index != next_index ||
        (count > 0 && header.sequence < previous_sequence) || !seen.insert(record->nonce))
      return fail("Recording order or scope invalid.");
    {
      // Decryption comes after the order and scope checks, and its failure returns before the
      // visitor runs.
      auto payload = QS_TRY(cipher.open(header, *record));
      if (visitor) QS_TRY(visitor(header, payload));
    }  // the payload is zeroed here, whatever the visitor answered
    ended = header.kind == capture_crypto::RecordKind::end;
    previous_sequence = header.sequence;
    ++next_index;
    ++count;
    frame = QS_TRY(next_event_frame(reader, scratch));
    if (!frame) break;
  }
  // A recording that stops between frames without an end event is still a success, with complete
  // false. Callers that need a finished recording must test the flag.
  return ScanResult{.events = count, .complete = ended};
}

core::Result<ScanResult> scan_verified(const std::string& path,
                                       std::span<const std::uint8_t> workspace_key,
                                       const WrapBinding& expected, std::uint64_t max_bytes,
                                       const EventVisitor& visitor) {
  auto fd = QS_TRY(open_recording(path, max_bytes));
  // The reader only borrows the descriptor, so fd is declared first and outlives it.
  BlockFileReader reader(fd.get());
  return scan_reader(reader, workspace_key, expected, visitor, capture_crypto::kMaxEvents);
}

core::Result<CappedScanResult> scan_verified_capped(const std::string& path,
                                                    std::span<const std::uint8_t> workspace_key,
                                                    const WrapBinding& expected,
                                                    std::uint64_t limit,
                                                    const EventVisitor& visitor) {
  auto fd = QS_TRY(open_recording(path, limit));
  // This reader has no block buffer, so events are copied through the scratch vector. bytes_read
  // then counts what the scan consumed, with no read-ahead in it.
  CappedReader reader(fd.get(), limit);
  auto result =
      QS_TRY(scan_reader(reader, workspace_key, expected, visitor, capture_crypto::kMaxEvents));
  return CappedScanResult{
      .events = result.events, .complete = result.complete, .bytes_read = reader.bytes_read()};
}

// ---- Writer --------------------------------------------------------------------------------

CaptureStore::CaptureStore(RecordingCipher cipher, WrapBinding binding,
                           capture_storage::WorkspaceBudget budget, std::uint64_t written,
                           std::uint64_t size_limit, core::UniqueFd file)
    : cipher_(std::move(cipher)),
      binding_(std::move(binding)),
      budget_(std::move(budget)),
      written_(written),
      size_limit_(size_limit),
      file_(std::move(file)) {}

core::Result<CaptureStore> CaptureStore::create_with_budget(
    const std::string& path, std::span<const std::uint8_t> workspace_key, const RecordHeader& first,
    std::span<const std::uint8_t> payload, std::uint64_t size_limit,
    capture_crypto::RandomFill random) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare filename has an empty parent and is refused, because the budget is tied to the
  // directory.
  if (parent.empty()) return fail("Recording directory unavailable.");
  WrapBinding bound = capture_crypto::binding_of(first);
  auto account = QS_TRY(capture_storage::scope(bound));
  auto budget = QS_TRY(capture_storage::WorkspaceBudget::for_scope(parent, workspace_key, account));
  if (first.kind == capture_crypto::RecordKind::end || first.event_index != 1)
    return fail("Recording must start with a data event.");

  // Sealing and encoding happen before the lock is taken, so the lock is held for less time and
  // the quota check gets the exact byte count.
  auto cipher = QS_TRY(RecordingCipher::create(std::move(random)));
  auto sealed = QS_TRY(cipher.seal(first, payload));
  auto wrapped = QS_TRY(cipher.wrap_key(workspace_key, first));
  auto key_frame = QS_TRY(encoded(wrapped));
  auto event_frame = QS_TRY(encoded(sealed));

  // Both frames are within their limits, so the sum cannot overflow 64 bits.
  const std::uint64_t initial = 8 + 4 + key_frame.size() + 4 + event_frame.size();
  // A 300-byte key frame and a 1,000-byte event make 8 + 4 + 300 + 4 + 1,000 = 1,316 bytes. A size
  // equal to the limit is allowed.
  if (initial > size_limit) return fail("Recording file quota reached.");

  // The lock covers the quota check, the registration and the file's first frames, so no
  // other writer or cleanup sees the recording half made.
  auto guard = QS_TRY(budget.lock());
  QS_TRY(guard.capacity(initial, capture_storage::Creation::new_file, initial));
  QS_TRY(guard.register_recording(bound, first.wall_time_ms));

  core::UniqueFd file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return fail("Recording file unavailable.");
  // The process umask can remove bits from the mode given to open; this sets it to exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail("Recording file unavailable.");
  // Not flushed on its own; the sync in the next write_frame covers it, since it applies to the
  // whole file.
  if (!core::write_all(file.get(), core::as_bytes(kRecordingMagic))) return fail(kDiskWriteFailed);
  // The key frame must come first because read_key_frame expects it right after the magic. If
  // writing stops between the two frames, a scan reports a recording without events.
  QS_TRY(write_frame(file.get(), core::as_bytes(key_frame)));
  QS_TRY(write_frame(file.get(), core::as_bytes(event_frame)));

  return CaptureStore(std::move(cipher), std::move(bound), std::move(budget), initial, size_limit,
                      std::move(file));
}

core::Status CaptureStore::append(const RecordHeader& header,
                                  std::span<const std::uint8_t> payload) {
  // These two refusals come before any state changes, so a header of the wrong scope leaves the
  // store usable.
  if (failed_ || ended_) return fail("Recording cannot accept more events.");
  if (!header_has_binding(header, binding_)) return fail("Recording scope mismatch.");

  // From here on any failure ends the store: the cipher may have advanced, or the file may
  // end inside a frame, and a recording must never continue past either.
  auto attempt = [&]() -> core::Result<std::uint64_t> {
    auto sealed = QS_TRY(cipher_.seal(header, payload));
    auto frame = QS_TRY(encoded(sealed));
    const std::uint64_t growth = 4 + static_cast<std::uint64_t>(frame.size());
    // Compares by subtraction because written_ + growth could itself wrap around.
    if (written_ > std::numeric_limits<std::uint64_t>::max() - growth)
      return fail("Recording file exceeds limit.");
    const std::uint64_t new_size = written_ + growth;
    // With a limit of 10,000 and 9,000 written, a 996-byte frame fits exactly and a 997-byte frame
    // is refused. The event is already sealed at this point, so the refusal ends the store too.
    if (new_size > size_limit_) return fail("Recording file quota reached.");
    // Taken anew for each append and held until the frame is flushed; it belongs to the lambda, so
    // it is gone before the members below are updated.
    auto guard = QS_TRY(budget_.lock());
    QS_TRY(guard.capacity(growth, capture_storage::Creation::existing_file, new_size));
    QS_TRY(write_frame(file_.get(), core::as_bytes(frame)));
    return new_size;
  };
  auto new_size = attempt();
  if (!new_size) {
    failed_ = true;
    return std::unexpected(std::move(new_size).error());
  }
  // Updated only after the frame is written and flushed, so written_ counts complete frames.
  written_ = *new_size;
  ended_ = header.kind == capture_crypto::RecordKind::end;
  return {};
}

// ---- Export packages -----------------------------------------------------------------------

core::Result<std::vector<std::uint8_t>> portable_package_bytes(
    const std::string& path, std::span<const std::uint8_t> workspace_key,
    const WrapBinding& expected, std::span<const std::uint8_t> passphrase) {
  auto fd = QS_TRY(open_recording(path, kPortableFileLimit));
  // Asks for one byte more than the limit, so a file that grew after it was opened is noticed
  // rather than silently cut at 64 MiB.
  auto bytes = core::read_up_to(fd.get(), kPortableFileLimit + 1);
  if (!bytes) return fail("Recording read failed.");
  if (bytes->size() > kPortableFileLimit) return fail("Portable recording exceeds 64 MiB limit.");

  // The scan and the copy below use the same memory, so the exported bytes are the ones verified,
  // even if the file changes meanwhile.
  MemoryReader whole(*bytes);
  auto verified =
      QS_TRY(scan_reader(whole, workspace_key, expected, nullptr, capture_crypto::kMaxEvents));
  if (!verified.complete) return fail("Incomplete recordings cannot be exported.");

  // The scan has already accepted the magic, so at least 8 bytes are present.
  MemoryReader key_reader(std::span<const std::uint8_t>(*bytes).subspan(8));
  std::vector<std::uint8_t> frame;
  if (!QS_TRY(read_frame_into(key_reader, kKeyFrameLimit, frame))) return fail(kKeyMissing);
  auto wrapped = WrappedDek::parse(frame);
  if (!wrapped) return fail(kKeyInvalid);
  // The second reader starts after the magic, so 8 is added back. For a 300-byte key frame its
  // position is 304 and the events start at 312.
  const std::size_t events_start = 8 + key_reader.position();
  // scan_reader keeps its cipher to itself, so the key is unwrapped again for the passphrase wrap.
  auto cipher = QS_TRY(RecordingCipher::unwrap_read_only(workspace_key, expected, *wrapped));

  auto portable = QS_TRY(cipher.wrap_portable(passphrase, expected));
  auto key_frame = QS_TRY(encoded(portable));

  std::vector<std::uint8_t> package;
  package.reserve(12 + key_frame.size() + (bytes->size() - events_start));
  package.insert(package.end(), kExportMagic.begin(), kExportMagic.end());
  std::uint8_t length[4];
  store_be32(length, static_cast<std::uint32_t>(key_frame.size()));
  package.insert(package.end(), length, length + 4);
  package.insert(package.end(), key_frame.begin(), key_frame.end());
  package.insert(package.end(), bytes->begin() + static_cast<std::ptrdiff_t>(events_start),
                 bytes->end());
  // Always within kPortablePackageLimit: at least 13 bytes of the recording are dropped, and 12
  // plus at most 4,096 bytes of key frame are added.
  return package;
}

core::Status write_new_portable_package(const std::string& destination,
                                        std::span<const std::uint8_t> package) {
  // The size test comes first so that the comparison has 8 bytes to read. Only size and magic are
  // checked here; the frames are not parsed.
  if (package.size() < 8 || package.size() > kPortablePackageLimit ||
      std::memcmp(package.data(), kExportMagic.data(), 8) != 0)
    return fail("Encrypted export package invalid.");
  // O_EXCL never follows a link and never opens an existing file.
  core::UniqueFd file(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return fail("Export destination unavailable; choose an unused filename.");
  // A failed write leaves the file in place, so a retry with the same name is refused at the open
  // until that file is removed.
  if (!core::write_all(file.get(), package) || !core::sync_retrying(file.get()))
    return fail(
        "Encrypted export write failed; an incomplete package may remain at the chosen "
        "destination.");
  return {};
}

}  // namespace terminal::capture_store
