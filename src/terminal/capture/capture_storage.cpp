/*
 * Keeps the encrypted ledger of a workspace's recordings, a storage policy plus one metadata entry
 * per recording id, and applies quotas, holds and retention to the files in the same folder. A
 * budget ties folder, key and account together; locking it reads, decrypts and checks the ledger
 * and yields a guard that owns both the lock and a copy of the state in memory. The guard's
 * changes edit that copy and then rewrite the whole ledger through `save`, so they must run while
 * the guard lives. File sizes and contents are read from disk when needed, not taken from the
 * ledger. Separate helpers judge a recording's condition from its frame layout, without a key.
 */
#include "terminal/capture/capture_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "core/base64.h"
#include "core/durable.h"
#include "core/hex.h"
#include "core/json.h"
#include "core/json_records.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "terminal/capture/capture_keys.h"
#include "terminal/capture/capture_store.h"

namespace terminal::capture_storage {
namespace {

using core::json::append_u64;
using core::json::read_record;
using core::json::RecordReader;

constexpr std::string_view kMetadataInvalid = "Recording storage metadata invalid.";
constexpr std::string_view kMetadataUnavailable = "Recording storage metadata unavailable.";
constexpr std::string_view kStorageUnavailable = "Recording storage unavailable.";
constexpr std::string_view kFileTypeInvalid = "Recording storage file type invalid.";
constexpr std::string_view kFileUnavailable = "Recording storage file unavailable.";
constexpr std::string_view kByteCountInvalid = "Recording storage byte count invalid.";
constexpr std::string_view kPolicyInvalid = "Recording storage policy is outside supported limits.";
constexpr std::string_view kAccountChanged = "Terminal account session changed during cleanup.";

// The `std::unexpected` result converts to a `core::Status` as well as to a `core::Result` of
// another value type, so one helper ends functions of both kinds.
std::unexpected<std::string> fail(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// 64 hex digits are the 32 bytes of a SHA-256 as text. Both letter cases pass here, but accounts
// are later compared as exact strings, so a scope in the other case would match nothing.
bool is_account(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// Authenticated but not encrypted: it ties the sealed state to its account, so a ledger sealed for
// one account does not open for another even under the same key. `lock` and `save` must build the
// same text, and a changed prefix would make existing ledgers fail authentication.
std::string metadata_aad(const std::string& account) {
  return std::string(kMetadataAadPrefix) + account;
}

// A name's position is the case number in the reader's `switch`, here and in the three arrays
// below, so an array and its `switch` must be reordered together.
constexpr std::array<std::string_view, 4> kPolicyNames = {
    "raw_retention_days", "metadata_retention_days", "workspace_quota_bytes",
    "recording_quota_bytes"};
constexpr std::array<std::string_view, 4> kMetadataNames = {"session_id", "created_ms", "hold",
                                                            "deleted_ms"};
constexpr std::array<std::string_view, 4> kStateNames = {"version", "scope", "policy", "records"};
constexpr std::array<std::string_view, 3> kEnvelopeNames = {"version", "nonce", "ciphertext"};

bool read_policy(RecordReader& in, StoragePolicy& p) {
  return read_record(in, kPolicyNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.u32(p.raw_retention_days);
      case 1:
        return in.u32(p.metadata_retention_days);
      case 2:
        return in.u64(p.workspace_quota_bytes);
      default:
        return in.u64(p.recording_quota_bytes);
    }
  });
}

bool read_metadata(RecordReader& in, Metadata& m) {
  // Bit 3 is `deleted_ms`: an entry without it reads the same as one holding null, namely as a
  // recording not marked deleted. The other three members are required.
  std::bitset<4> optional;
  optional.set(3);
  return read_record(
      in, kMetadataNames, optional,
      [&](std::size_t i) {
        switch (i) {
          case 0:
            return in.string(m.session_id);
          case 1:
            return in.u64(m.created_ms);
          case 2:
            return in.boolean(m.hold);
          default: {
            if (in.null()) {
              m.deleted_ms.reset();
              return true;
            }
            std::uint64_t v;
            if (!in.u64(v)) return false;
            m.deleted_ms = v;
            return true;
          }
        }
      },
      /*trailing_optional=*/true);
}

bool read_records(RecordReader& in, std::map<std::string, Metadata>& records) {
  if (!in.consume('{')) return false;
  in.ws();
  // The empty object needs its own exit, because the loop demands an id on each round. For the
  // same reason a comma directly before the closing brace is refused.
  if (in.consume('}')) return true;
  std::string scratch;
  for (;;) {
    in.ws();
    std::string id;
    if (!in.string(id)) return false;
    in.ws();
    if (!in.consume(':')) return false;
    in.ws();
    Metadata m;
    if (!read_metadata(in, m)) return false;
    records.insert_or_assign(std::move(id), std::move(m));  // a repeated id keeps the last
    in.ws();
    if (in.consume(',')) continue;
    return in.consume('}');
  }
}

void append_policy(std::string& out, const StoragePolicy& p) {
  out.append("{\"raw_retention_days\":");
  append_u64(out, p.raw_retention_days);
  out.append(",\"metadata_retention_days\":");
  append_u64(out, p.metadata_retention_days);
  out.append(",\"workspace_quota_bytes\":");
  append_u64(out, p.workspace_quota_bytes);
  out.append(",\"recording_quota_bytes\":");
  append_u64(out, p.recording_quota_bytes);
  out.push_back('}');
}

// A clock set back gives age 0. Plain subtraction would wrap: now 5 and since 9 would become a
// number near 2^64, and the entry would look long expired.
std::uint64_t age(std::uint64_t now, std::uint64_t since) { return now >= since ? now - since : 0; }

// ---- Layout inspection ---------------------------------------------------------------------

bool pread_exact(int fd, std::uint8_t* out, std::size_t size, std::uint64_t offset) {
  // One `pread` may deliver less than was asked for, so the loop goes on from where it stopped. A
  // return of 0 means the file ends before `size` bytes were read, which counts as failure just
  // like an error.
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int. The bytes 00 01 00 02 give 65,538.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// Goes by the parsed header alone and decrypts nothing, so `complete` here is a statement about
// layout. Deletion in `cleanup` relies on `scan_verified` instead.
Condition classify_last_frame(std::span<const std::uint8_t> frame) {
  auto record = capture_crypto::EncryptedRecord::parse(frame);
  if (!record) return Condition::unreadable;
  return record->header.kind == capture_crypto::RecordKind::end ? Condition::complete
                                                                : Condition::incomplete;
}

// Walks the frame lengths from the first event on; used when the last frame cannot be found
// from the end of the file.
Condition walk_frames(int fd, std::uint64_t first_event, std::uint64_t size) {
  std::uint64_t at = first_event;
  // Offset of the latest frame's body, just past its length field. Only this one frame is read in
  // full, after the walk.
  std::uint64_t last = 0;
  std::uint32_t last_length = 0;
  while (at < size) {
    if (size - at < 4) return Condition::truncated;
    std::uint8_t length[4];
    if (!pread_exact(fd, length, 4, at)) return Condition::unreadable;
    const std::uint32_t n = be32(length);
    // The bound is checked before the length is used, so it also caps the buffer allocated after
    // the loop.
    if (n == 0 || n > capture_store::kEventFrameLimit) return Condition::unreadable;
    // Written as a subtraction so that nothing can overflow; the check above guarantees at least 4
    // bytes. With size 100, `at` 90 and n 10, only 6 bytes remain, so the file was cut inside a
    // frame.
    if (size - at - 4 < n) return Condition::truncated;
    last = at + 4;
    last_length = n;
    at += 4 + std::uint64_t{n};
  }
  if (last_length == 0) return Condition::incomplete;
  std::vector<std::uint8_t> frame(last_length);
  if (!pread_exact(fd, frame.data(), frame.size(), last)) return Condition::unreadable;
  return classify_last_frame(frame);
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------

core::Status StoragePolicy::validate() const {
  // The workspace quota runs from 1 MiB to 4 GiB and a recording's from 4 KiB to 1 GiB, bounds
  // included. The last condition keeps a single recording from being allowed more than its whole
  // workspace. `lock` applies the same check to a stored policy, so narrowing a range makes
  // ledgers outside it unreadable.
  const bool ok = raw_retention_days >= 1 && raw_retention_days <= 36'500 &&
                  metadata_retention_days >= 1 && metadata_retention_days <= 36'500 &&
                  workspace_quota_bytes >= 1'048'576 && workspace_quota_bytes <= 4'294'967'296 &&
                  recording_quota_bytes >= 4'096 && recording_quota_bytes <= 1'073'741'824 &&
                  recording_quota_bytes <= workspace_quota_bytes;
  if (!ok) return fail(kPolicyInvalid);
  return {};
}

Json StoragePolicy::to_json() const {
  Json j = Json::object();
  j["raw_retention_days"] = raw_retention_days;
  j["metadata_retention_days"] = metadata_retention_days;
  j["workspace_quota_bytes"] = workspace_quota_bytes;
  j["recording_quota_bytes"] = recording_quota_bytes;
  return j;
}

Json Metadata::to_json() const {
  Json j = Json::object();
  j["session_id"] = session_id;
  j["created_ms"] = created_ms;
  j["hold"] = hold;
  j["deleted_ms"] = deleted_ms ? Json(*deleted_ms) : Json(nullptr);
  return j;
}

std::optional<core::SecretString> State::to_compact() const {
  std::string out;
  // Room for the whole text up front matters because a growing string would leave unwiped copies
  // of the plaintext in freed memory. With 36-character ids an entry takes at most 174 bytes, two
  // 20-digit times and the comma included, so 192 covers it.
  out.reserve(512 + records.size() * 192);
  // Both outcomes leave through here: the secret result is made first, then the ordinary buffer is
  // wiped. A direct return from the code below would skip the wipe.
  auto finish = [&](bool ok) -> std::optional<core::SecretString> {
    std::optional<core::SecretString> result;
    if (ok) result = core::secret_string(out);
    core::secure_zero(out.data(), out.size());
    return result;
  };
  out.append("{\"version\":");
  append_u64(out, version);
  out.append(",\"scope\":");
  if (!core::json::append_quoted_strict(out, scope)) return finish(false);
  out.append(",\"policy\":");
  append_policy(out, policy);
  out.append(",\"records\":{");
  bool first = true;
  for (const auto& [id, m] : records) {
    if (!first) out.push_back(',');
    first = false;
    if (!core::json::append_quoted_strict(out, id)) return finish(false);
    out.append(":{\"session_id\":");
    if (!core::json::append_quoted_strict(out, m.session_id)) return finish(false);
    out.append(",\"created_ms\":");
    append_u64(out, m.created_ms);
    out.append(m.hold ? ",\"hold\":true" : ",\"hold\":false");
    out.append(",\"deleted_ms\":");
    if (m.deleted_ms)
      append_u64(out, *m.deleted_ms);
    else
      out.append("null");
    out.push_back('}');
  }
  out.append("}}");
  return finish(true);
}

std::optional<State> State::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  State s;
  const bool ok = read_record(in, kStateNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.u8(s.version);
      case 1:
        return in.string(s.scope);
      case 2:
        return read_policy(in, s.policy);
      default:
        return read_records(in, s.records);
    }
  });
  // Bytes after the closing brace make the whole text invalid. Version, scope, record count and
  // ids are not judged here; `lock` checks them once the text has been parsed.
  if (!ok || !in.at_end()) return std::nullopt;
  return s;
}

std::string Envelope::to_compact() const {
  std::string out = "{\"version\":";
  append_u64(out, version);
  out.append(",\"nonce\":\"");
  out.append(nonce);  // Base64 text needs no escaping
  out.append("\",\"ciphertext\":\"");
  out.append(ciphertext);
  out.append("\"}");
  return out;
}

std::optional<Envelope> Envelope::parse(std::span<const std::uint8_t> json) {
  RecordReader in(json);
  Envelope e;
  // Only the shape is checked here. Version, Base64 and nonce length are left to `lock`, which has
  // a separate message for a wrong nonce length.
  const bool ok = read_record(in, kEnvelopeNames, {}, [&](std::size_t i) {
    switch (i) {
      case 0:
        return in.u8(e.version);
      case 1:
        return in.string(e.nonce);
      default:
        return in.string(e.ciphertext);
    }
  });
  if (!ok || !in.at_end()) return std::nullopt;
  return e;
}

// ---- Scope and files -----------------------------------------------------------------------

std::optional<std::string> account_digest(std::string_view origin, std::string_view owner_id,
                                          std::string_view tenant_id,
                                          std::string_view workspace_id) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  // Hashing a JSON array keeps the borders between the parts: "ab","c" and "a","bc" give different
  // digests, while plain joining would make them equal. The origin has already lost its trailing
  // slashes, so spellings with and without them share one account. Changing the format changes the
  // account, and with it which ledgers and recordings match.
  std::string array = "[";
  const std::string_view parts[] = {origin, owner_id, tenant_id, workspace_id};
  for (std::size_t i = 0; i < 4; ++i) {
    if (i > 0) array.push_back(',');
    if (!core::json::append_quoted_strict(array, parts[i])) return std::nullopt;
  }
  array.push_back(']');
  return core::sha256_hex(array);
}

// The recording and session ids are left out, so the recordings of one workspace share a single
// scope. It fails only when one of the four parts cannot be written as a strict JSON string.
core::Result<std::string> scope(const WrapBinding& binding) {
  auto account =
      account_digest(binding.origin, binding.owner_id, binding.tenant_id, binding.workspace_id);
  if (!account) return fail("Recording scope invalid.");
  return std::move(*account);
}

// The type is checked twice: `lstat` turns away a link or device before it is opened, and `fstat`
// checks what was really opened, since the path may change in between. A missing file passes the
// first check; it is then created with owner-only access for `Writable::yes` and reported as
// unavailable otherwise.
core::Result<core::UniqueFd> private_open(const std::string& path, Writable writable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return fail(kFileTypeInvalid);
  } else if (errno != ENOENT) {
    return fail(kFileUnavailable);
  }
  // `O_NOFOLLOW` refuses a symbolic link as the last path component. `O_NONBLOCK` keeps the open
  // from hanging on a FIFO that has no writer.
  int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  flags |= writable == Writable::yes ? (O_RDWR | O_CREAT) : O_RDONLY;
  core::UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return fail(kFileUnavailable);
  if (::fstat(fd.get(), &st) != 0) return fail(kFileUnavailable);
  if (!S_ISREG(st.st_mode)) return fail(kFileTypeInvalid);
  // Non-blocking mode was needed only for the open. The other status flags are read back and kept,
  // and callers receive an ordinary blocking descriptor.
  const int current = ::fcntl(fd.get(), F_GETFL);
  if (current < 0 || ::fcntl(fd.get(), F_SETFL, current & ~O_NONBLOCK) != 0)
    return fail(kFileUnavailable);
  return fd;
}

Json default_report(bool local_offline) {
  // Has the members `status` reports, with the default policy and nothing stored, plus
  // `local_offline`. A member added to one report belongs in the other too. Nothing is read from
  // disk.
  Json j = Json::object();
  j["policy"] = StoragePolicy{}.to_json();
  j["used_bytes"] = 0;
  j["file_count"] = 0;
  j["metadata"] = Json::object();
  j["recordings"] = Json::array();
  j["metadata_limit"] = kMaxRecords;
  j["cleanup"] = "explicit";
  j["local_offline"] = local_offline;
  return j;
}

core::Result<bool> recording_folder_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Only a missing path means "no folder". Another error, such as denied access to a parent, is
  // passed on so that it is not mistaken for an empty storage.
  if (errno == ENOENT) return false;
  return fail(kStorageUnavailable);
}

// With no default case, compilers that check enum switches can point out a new condition that
// lacks its text.
std::string_view name(Condition condition) {
  switch (condition) {
    case Condition::complete:
      return "complete";
    case Condition::incomplete:
      return "incomplete";
    case Condition::truncated:
      return "truncated";
    case Condition::unreadable:
      return "unreadable";
  }
  return "unreadable";
}

// Layout expected: 8 magic bytes, a 4-byte big-endian key frame length, the key frame, then event
// frames, each behind its own 4-byte length. Errors are folded into `unreadable`, so the caller
// gets a verdict in each case.
Condition inspect_condition(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return Condition::unreadable;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Condition::unreadable;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);

  std::uint8_t head[12];
  // Reads only what exists, so a short file can still be told from a foreign one: 5 bytes that
  // match the start of the magic are `truncated`, 5 others `unreadable`. An empty file compares
  // zero bytes and is `truncated`.
  const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, 12));
  if (!pread_exact(fd.get(), head, head_size, 0)) return Condition::unreadable;
  const std::size_t magic_part = std::min<std::size_t>(head_size, 8);
  if (std::memcmp(head, capture_store::kRecordingMagic.data(), magic_part) != 0)
    return Condition::unreadable;
  if (size < 12) return Condition::truncated;
  const std::uint32_t key_length = be32(head + 8);
  if (key_length == 0 || key_length > capture_store::kKeyFrameLimit) return Condition::unreadable;
  // A key frame of 200 bytes puts the first event at 212. A file of 211 bytes is then cut inside
  // the key frame, and one of exactly 212 has a key but no event yet.
  const std::uint64_t first_event = 12 + std::uint64_t{key_length};
  if (first_event > size) return Condition::truncated;
  if (first_event == size) return Condition::incomplete;  // a key frame and no event

  // The writer starts every event frame with `{"header":`, and a quotation mark inside a JSON
  // string is always escaped, so that text appears in a file only where a frame begins. The
  // last frame is the one whose length field ends it exactly at the end of the file. Look at
  // a short tail first, then at the longest possible frame.
  static constexpr std::string_view kStart = "{\"header\":";
  const std::uint64_t events = size - first_event;
  // The second window holds the longest permitted frame and its length field, so a last frame that
  // ends the file must begin inside it.
  const std::uint64_t windows[] = {65'536, 4 + std::uint64_t{capture_store::kEventFrameLimit}};
  std::uint64_t searched = 0;
  for (const std::uint64_t wanted : windows) {
    const std::uint64_t window = std::min(wanted, events);
    // When the first window already covered the event area, a second pass would see the same
    // bytes. With 10,000 bytes of events both windows are 10,000 and the search stops after one.
    if (window <= searched) break;
    std::vector<std::uint8_t> tail(static_cast<std::size_t>(window));
    const std::uint64_t base = size - window;
    if (!pread_exact(fd.get(), tail.data(), tail.size(), base)) return Condition::unreadable;
    // Candidates from the end backwards, one pass over the window.
    for (std::size_t at = tail.size(); at > 0;) {
      const void* brace = ::memrchr(tail.data(), '{', at);
      if (!brace) break;
      const std::size_t p =
          static_cast<std::size_t>(static_cast<const std::uint8_t*>(brace) - tail.data());
      // The next search ends before this brace, so each round moves backwards and the loop
      // terminates even when the candidate is rejected.
      at = p;
      if (tail.size() - p < kStart.size() ||
          std::memcmp(tail.data() + p, kStart.data(), kStart.size()) != 0)
        continue;
      const std::uint64_t frame_start = base + p;
      const std::uint64_t length = size - frame_start;
      // A frame needs 4 bytes for its length after the key frame. This also keeps `frame_start -
      // 4` below from reaching back into the key frame.
      if (frame_start < first_event + 4 || length > capture_store::kEventFrameLimit) continue;
      std::uint8_t field[4];
      // A candidate in the first 4 bytes of the window has its length field partly or wholly
      // before the window, so the field is read from the file instead.
      if (p >= 4) {
        std::memcpy(field, tail.data() + p - 4, 4);
      } else if (!pread_exact(fd.get(), field, 4, frame_start - 4)) {
        return Condition::unreadable;
      }
      // In a file of 1,000 bytes, a candidate at 700 is the last frame only if bytes 696 to 699
      // hold 300. Earlier frames fail this test because their lengths end before the end of the
      // file.
      if (be32(field) == length) return classify_last_frame(std::span(tail).subspan(p));
    }
    searched = window;
  }
  // Reached when no frame ends exactly at the end of the file, for instance after a write was cut
  // short. The walk from the front then tells a cut frame from an invalid length.
  return walk_frames(fd.get(), first_event, size);
}

// ---- WorkspaceBudget -----------------------------------------------------------------------

core::Result<WorkspaceBudget> WorkspaceBudget::for_scope(std::string root,
                                                         std::span<const std::uint8_t> key,
                                                         std::string account) {
  // A malformed account is refused before the folder is touched.
  if (!is_account(account)) return fail("Recording storage scope invalid.");
  QS_TRY(capture_keys::ensure_private_directory(root));
  return WorkspaceBudget(std::move(root), std::move(account), core::secret_bytes(key));
}

core::Result<core::Aes256Gcm> WorkspaceBudget::cipher() const {
  auto cipher = core::Aes256Gcm::with_key(key_);
  if (!cipher) return fail("Recording storage key unavailable.");
  return std::move(*cipher);
}

core::Result<StorageGuard> WorkspaceBudget::lock() const {
  return lock(platform::RetryClock::system());
}

core::Result<StorageGuard> WorkspaceBudget::lock(const platform::RetryClock& clock) const {
  // The lock sits on a file of its own because `save` replaces the metadata file by rename. A lock
  // on the metadata file itself would stay with the replaced one, and a second process could lock
  // the new one at the same time.
  auto lock_file = QS_TRY(private_open(join(root_, kLockName), Writable::yes));
  auto held = platform::lock_with_retry(std::move(lock_file), {kLockInterval, kLockLimit}, clock);
  if (!held) {
    if (held.error().fault == platform::LockFault::busy)
      return fail(
          "Recording storage is busy; capture is incomplete. Try again after the other "
          "operation finishes.");
    return fail("Recording storage lock unavailable.");
  }

  // Everything below is read under the lock, so the state is never torn.
  State state{.version = 1, .scope = account_, .policy = {}, .records = {}};
  const std::string metadata_path = join(root_, kMetadataName);
  struct stat st {};
  if (::lstat(metadata_path.c_str(), &st) != 0) {
    // A missing ledger is the normal first use: the guard starts with the default policy and no
    // records, and nothing is written until a change is saved. Other errors must fail, since going
    // on with an empty state would let the next `save` replace the existing ledger.
    if (errno != ENOENT) return fail(kMetadataUnavailable);
    return StorageGuard(*this, std::move(state), std::move(*held));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxMetadataFileBytes)
    return fail(kMetadataInvalid);

  auto file = QS_TRY(private_open(metadata_path, Writable::no));
  // Asks for one byte more than allowed, so a file that has grown since `lstat` shows up as too
  // large instead of being silently cut at the limit.
  auto text = core::read_up_to(file.get(), kMaxMetadataFileBytes + 1);
  if (!text) return fail(kMetadataUnavailable);
  if (text->size() > kMaxMetadataFileBytes)
    return fail("Recording storage metadata exceeds limit.");

  auto envelope = Envelope::parse(*text);
  if (!envelope) return fail(kMetadataInvalid);
  auto nonce = core::base64_decode(envelope->nonce, core::Base64Variant::kStandard);
  if (!nonce) return fail(kMetadataInvalid);
  if (nonce->size() != core::kAesGcmNonceBytes) return fail("Recording storage nonce invalid.");
  auto sealed = core::base64_decode(envelope->ciphertext, core::Base64Variant::kStandard);
  if (!sealed) return fail(kMetadataInvalid);
  if (envelope->version != 1 || sealed->size() > kMaxStateCiphertextBytes)
    return fail("Recording storage metadata version or size invalid.");

  auto aes = QS_TRY(cipher());
  const std::string aad = metadata_aad(account_);
  // Fails when the key, the account, the nonce or the ciphertext does not match what was sealed.
  // It ends in an error and not in a fresh state, because a later `save` would otherwise wipe out
  // existing holds.
  auto plain = aes.open(*nonce, *sealed, core::as_bytes(aad));
  if (!plain) return fail("Recording storage metadata authentication failed.");

  auto parsed = State::parse(*plain);
  if (!parsed) return fail(kMetadataInvalid);
  // The envelope's version lies outside the encryption, so the sealed state carries its own, along
  // with the scope it belongs to.
  if (parsed->version != 1 || parsed->scope != account_ || parsed->records.size() > kMaxRecords)
    return fail("Recording storage metadata scope or limit invalid.");
  QS_TRY(parsed->policy.validate());
  // One bad id refuses the whole ledger. Dropping just that entry would make the loss permanent,
  // its hold included, at the next `save`.
  for (const auto& [id, m] : parsed->records) {
    if (!core::is_uuid(id)) return fail("Recording storage identity invalid.");
    if (!core::is_uuid(m.session_id)) return fail("Recording storage session invalid.");
  }
  // The guard keeps a pointer to this budget and uses its folder and key later, so the budget must
  // outlive the guard and stay where it is.
  return StorageGuard(*this, std::move(*parsed), std::move(*held));
}

// ---- StorageGuard --------------------------------------------------------------------------

StorageGuard::StorageGuard(const WorkspaceBudget& budget, State state, platform::FileLock lock)
    : account_(std::move(state.scope)),
      policy_(state.policy),
      records_(std::move(state.records)),
      version_(state.version),
      budget_(&budget),
      lock_(std::move(lock)) {}

State StorageGuard::snapshot_state() const {
  return State{.version = version_, .scope = account_, .policy = policy_, .records = records_};
}

// Lists the recordings found in the folder, whether or not the ledger knows them. One unusable
// entry fails the whole listing, so quota sums are never made from a partial one.
core::Result<std::vector<StorageGuard::File>> StorageGuard::files() const {
  const std::string& root = budget_->root();
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return fail(kStorageUnavailable);
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::vector<File> out;
  for (;;) {
    // `readdir` returns null both at the end and on an error. Only `errno`, cleared beforehand,
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return fail(kStorageUnavailable);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name.size() < kRecordingSuffix.size() || !name.ends_with(kRecordingSuffix) ||
        !core::utf8::is_valid(name))
      continue;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link with a recording's name is seen as a link and
    // refused below, not measured as its target. Going through the open directory ties the lookup
    // to the folder being listed.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(kStorageUnavailable);
    if (!S_ISREG(st.st_mode)) return fail(kFileTypeInvalid);
    // Tested before the entry is added: 256 recordings are listed normally and the 257th fails.
    // `capacity` refuses a new file from 256 on, so the listing still works at the limit.
    if (out.size() == kMaxFiles) return fail("Recording storage exceeds the 256-file limit.");
    out.push_back(
        File{.recording_id = std::string(name.substr(0, name.size() - kRecordingSuffix.size())),
             .path = join(root, name),
             .size = static_cast<std::uint64_t>(st.st_size)});
  }
  return out;
}

namespace {
core::Result<std::uint64_t> total_size(const std::vector<StorageGuard::File>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    if (sum > std::numeric_limits<std::uint64_t>::max() - f.size) return fail(kByteCountInvalid);
    sum += f.size;
  }
  return sum;
}
}  // namespace

core::Status StorageGuard::capacity(std::uint64_t additional, Creation creation,
                                    std::uint64_t size_after) const {
  // Usage is measured afresh on each call, so files the ledger does not know count too. Nothing is
  // reserved: the answer fits only while the caller keeps the lock and adds no more than it asked
  // for.
  auto listed = QS_TRY(files());
  const std::uint64_t used = QS_TRY(total_size(listed));
  if (size_after > policy_.recording_quota_bytes)
    return fail("Recording file quota reached; capture is incomplete.");
  if (used > std::numeric_limits<std::uint64_t>::max() - additional) return fail(kByteCountInvalid);
  // Reaching the quota exactly is allowed: with 900 bytes used and a quota of 1,000, adding 100
  // passes and 101 fails. The file limit matters only for a new file, so existing recordings can
  // still grow when the folder is full.
  if (used + additional > policy_.workspace_quota_bytes ||
      (creation == Creation::new_file && listed.size() >= kMaxFiles))
    return fail(
        "Recording workspace quota reached; capture is incomplete. Held recordings are "
        "preserved.");
  return {};
}

core::Status StorageGuard::register_recording(const WrapBinding& binding,
                                              std::uint64_t created_ms) {
  auto account = QS_TRY(scope(binding));
  // Overwriting a known id would reset its hold and creation time, so a repeated registration is
  // an error, unlike in `adopt`.
  if (account != account_ || records_.contains(binding.recording_id))
    return fail("Recording metadata scope or identity conflict.");
  records_.emplace(binding.recording_id, Metadata{.session_id = binding.session_id,
                                                  .created_ms = created_ms,
                                                  .hold = false,
                                                  .deleted_ms = std::nullopt});
  return save();
}

// Rebuilds an entry from the recording itself, for files the ledger does not know. The binding is
// read first because it supplies the scope to compare and is needed for the verified scan; the
// entry is built only after that scan succeeds.
core::Result<Metadata> StorageGuard::verified_metadata(std::string_view recording_id) const {
  // Checked before the id becomes part of a path, as a UUID holds no slash or dots that could lead
  // out of the folder.
  if (!core::is_uuid(recording_id)) return fail("Recording identity invalid.");
  const std::string path = join(budget_->root(), std::string(recording_id) + ".orec");
  auto bound = QS_TRY(capture_store::peek_binding(path, kPeekLimit));
  // A recording copied or renamed to another id is refused, because the id stored in the file must
  // equal the one in its name.
  if (bound.recording_id != recording_id) return fail("Recording scope mismatch.");
  auto account = QS_TRY(scope(bound));
  if (account != account_) return fail("Recording scope mismatch.");
  std::optional<std::uint64_t> first_wall_time;
  QS_TRY(capture_store::scan_verified(path, budget_->key(), bound, kPeekLimit,
                                      [&](const capture_crypto::RecordHeader& header,
                                          std::span<const std::uint8_t>) -> core::Status {
                                        // Only the first event sets the creation time, but the
                                        // visitor lets the scan go on, so damage further back
                                        // still makes it fail. A recording without events has no
                                        // time to take and is refused below.
                                        if (!first_wall_time) first_wall_time = header.wall_time_ms;
                                        return {};
                                      }));
  if (!first_wall_time) return fail("Recording metadata unavailable.");
  return Metadata{.session_id = bound.session_id,
                  .created_ms = *first_wall_time,
                  .hold = false,
                  .deleted_ms = std::nullopt};
}

core::Status StorageGuard::adopt(std::string_view recording_id) {
  if (!core::is_uuid(recording_id)) return fail("Recording identity invalid.");
  // A known id keeps its entry untouched, with its hold and deletion mark, and nothing is written.
  // Callers may therefore adopt before each operation.
  if (records_.contains(std::string(recording_id))) return {};
  auto entry = QS_TRY(verified_metadata(recording_id));
  records_.emplace(std::string(recording_id), std::move(entry));
  return save();
}

core::Status StorageGuard::hold(std::string_view recording_id, bool held) {
  // Lets a hold be placed on a recording the ledger did not know, provided its file can be
  // verified.
  QS_TRY(adopt(recording_id));
  auto it = records_.find(std::string(recording_id));
  if (it == records_.end()) return fail("Recording metadata unavailable.");
  // A deletion mark does not prove the file is gone, since `cleanup` sets it before removing the
  // file. If the file is still there, the mark is cleared and the recording counts as live again.
  if (it->second.deleted_ms) {
    struct stat st {};
    const std::string path = join(budget_->root(), std::string(recording_id) + ".orec");
    if (::stat(path.c_str(), &st) != 0) return fail("Recording has already been deleted.");
  }
  it->second.deleted_ms.reset();
  it->second.hold = held;
  return save();
}

core::Status StorageGuard::set_policy(const StoragePolicy& policy) {
  // Validated before the assignment, so a refused policy leaves the old one in force. Lower limits
  // delete nothing by themselves; they apply at the next `capacity` or `cleanup`.
  QS_TRY(policy.validate());
  policy_ = policy;
  return save();
}

core::Result<Json> StorageGuard::status() const {
  auto listed = QS_TRY(files());
  const std::uint64_t used = QS_TRY(total_size(listed));
  Json recordings = Json::array();
  for (const auto& f : listed) {
    Metadata entry;
    // An unknown recording gets its entry from the file for this report only. The ledger is not
    // changed, so asking for the status writes nothing.
    if (auto it = records_.find(f.recording_id); it != records_.end()) {
      entry = it->second;
    } else if (auto derived = verified_metadata(f.recording_id)) {
      entry = std::move(*derived);
    } else {
      continue;  // counted in used_bytes and file_count, not listed
    }
    Json item = Json::object();
    item["recording_id"] = f.recording_id;
    item["session_id"] = entry.session_id;
    item["created_ms"] = entry.created_ms;
    item["hold"] = entry.hold;
    item["condition"] = name(inspect_condition(f.path));
    recordings.push_back(std::move(item));
  }
  Json metadata = Json::object();
  // This part follows the ledger, not the folder: it also shows entries whose file is gone and
  // leaves out files the ledger does not know.
  for (const auto& [id, m] : records_) metadata[id] = m.to_json();

  Json report = Json::object();
  report["policy"] = policy_.to_json();
  report["used_bytes"] = used;
  report["file_count"] = listed.size();
  report["metadata"] = std::move(metadata);
  report["recordings"] = std::move(recordings);
  report["cleanup"] = "explicit";
  report["metadata_limit"] = kMaxRecords;
  return report;
}

core::Status StorageGuard::save() const {
  auto text = snapshot_state().to_compact();
  if (!text) return fail("Recording metadata invalid.");
  // `lock` refuses a ledger with more than `kMaxRecords` entries, so writing one would shut out
  // later callers. Failing here leaves the stored ledger as it was.
  if (text->size() > kMaxStatePlaintextBytes || records_.size() > kMaxRecords)
    return fail("Recording metadata quota reached.");

  std::array<std::uint8_t, core::kAesGcmNonceBytes> nonce{};
  // AES-GCM must not see the same nonce twice under one key, so each save draws a new random one,
  // even when the state has not changed.
  if (!core::random_fill(nonce)) return fail("Recording metadata randomness unavailable.");
  auto aes = QS_TRY(budget_->cipher());
  const std::string aad = metadata_aad(account_);
  auto sealed = aes.seal(nonce, core::as_bytes(*text), core::as_bytes(aad));
  if (!sealed) return fail("Recording metadata encryption failed.");

  const Envelope envelope{.version = 1,
                          .nonce = core::base64_encode(nonce),
                          .ciphertext = core::base64_encode(*sealed)};
  const std::string body = envelope.to_compact();

  // A fresh name per save means a file left behind by a crash does not get in the way of the next
  // one. Its ending also keeps it out of the recordings that `files` lists.
  const std::string pending = "." + core::new_uuid_v4() + ".ometa.tmp";
  core::durable::Options options{.pending = pending,
                                 .current = std::string(kMetadataName),
                                 .folder_flush = core::durable::FolderFlush::after_rename,
                                 .mode = 0600};
  auto committed = core::durable::commit(budget_->files(), {.fd = -1, .path = budget_->root()},
                                         core::as_bytes(body), options);
  if (!committed) {
    (void)budget_->files().unlink(AT_FDCWD, join(budget_->root(), pending));
    // In the first three steps the rename has not happened, so the old ledger is still in place.
    // After a later failure the new one may already have replaced it, hence the different message.
    switch (committed.error().step) {
      case core::durable::Step::create_pending:
      case core::durable::Step::write_pending:
      case core::durable::Step::sync_pending:
        return fail("Recording metadata write failed.");
      default:
        return fail("Recording metadata commit failed.");
    }
  }
  return {};
}

core::Result<Json> StorageGuard::cleanup(std::uint64_t now_ms,
                                         const std::atomic<std::uint64_t>& generation,
                                         std::uint64_t expected_generation) {
  // The run may continue only while the caller's generation counter keeps its expected value. It
  // is checked before each file, again just before a deletion and before old entries are dropped;
  // files deleted up to then stay deleted.
  auto still_current = [&] {
    return generation.load(std::memory_order_seq_cst) == expected_generation;
  };
  // Widened before the multiplication: 50 days are 4,320,000,000 ms, more than 32 bits can hold.
  const std::uint64_t raw_retention = std::uint64_t{policy_.raw_retention_days} * kDayMs;
  std::uint64_t removed = 0;
  std::uint64_t preserved = 0;

  auto listed = QS_TRY(files());
  for (const auto& f : listed) {
    if (!still_current()) return fail(kAccountChanged);
    // Also stores an entry for a verified recording the ledger did not know, even if it is not due
    // yet. A file that cannot be adopted is kept and counted.
    if (!adopt(f.recording_id)) {
      ++preserved;
      continue;
    }
    auto it = records_.find(f.recording_id);
    if (it == records_.end()) return fail("Recording metadata unavailable.");
    const Metadata& entry = it->second;
    // The first comparison guards the subtraction, so a recording dated in the future is not
    // expired. With a retention of one day it expires at exactly 86,400,000 ms, not one later.
    const bool expired = now_ms >= entry.created_ms && now_ms - entry.created_ms >= raw_retention;
    if (!expired || entry.hold) {
      ++preserved;
      continue;
    }
    // Only an authentic, complete recording of this very scope is ever deleted: a foreign,
    // damaged or still growing file stays.
    auto bound = capture_store::peek_binding(f.path, kPeekLimit);
    if (!bound) {
      ++preserved;
      continue;
    }
    auto account = scope(*bound);
    if (!account || *account != account_ || bound->recording_id != f.recording_id) {
      ++preserved;
      continue;
    }
    // `adopt` returns at once for a known id, so the file's present contents may not have been
    // verified in this run. No visitor is needed, since only the verdict and `complete` matter.
    auto scanned =
        capture_store::scan_verified(f.path, budget_->key(), *bound, kPeekLimit, nullptr);
    if (!scanned || !scanned->complete) {
      ++preserved;
      continue;
    }
    // Reading and verifying a large recording takes time, so the counter is checked once more
    // right before the irreversible part.
    if (!still_current()) return fail(kAccountChanged);

    // Mark first, then delete: a crash in between leaves a marked entry whose file may still
    // exist, never a deleted file whose entry claims it is live.
    it->second.deleted_ms = now_ms;
    QS_TRY(save());
    // On failure the marked entry and the file both remain. The next run lists the file again,
    // marks it anew and retries.
    if (!budget_->files().unlink(AT_FDCWD, f.path))
      return fail("Expired recording deletion failed; metadata retained.");
    // Removing a name changes the folder, so the folder is synced. Without that, a power loss
    // could bring the file back after it was counted as removed.
    auto folder = budget_->files().open_directory(AT_FDCWD, budget_->root());
    if (!folder || !budget_->files().sync(folder->get()))
      return fail("Recording deletion sync failed.");
    ++removed;
  }
  if (!still_current()) return fail(kAccountChanged);

  // Listed again because the loop has deleted files. An entry whose file is still present must
  // survive, however old it is.
  auto remaining = QS_TRY(files());
  std::set<std::string> present;
  for (const auto& f : remaining) present.insert(f.recording_id);
  const std::uint64_t metadata_retention = std::uint64_t{policy_.metadata_retention_days} * kDayMs;
  std::erase_if(records_, [&](const auto& item) {
    const auto& [id, m] = item;
    if (m.hold || present.contains(id)) return false;
    // The time runs from the deletion mark or, for an entry whose file went missing without one,
    // from its creation. A recording made 100 days ago and deleted 10 days ago has age 10 and
    // stays under a 30-day limit.
    return age(now_ms, m.deleted_ms.value_or(m.created_ms)) >= metadata_retention;
  });
  QS_TRY(save());

  // The two counts add up to the files listed at the start, since each pass of the loop raises one
  // of them or ends the run with an error. Dropped ledger entries are not reported.
  Json result = Json::object();
  result["removed"] = removed;
  result["preserved"] = preserved;
  return result;
}

}  // namespace terminal::capture_storage
