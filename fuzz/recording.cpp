// A recording file, read the way every reader of recordings reads it: the verified scan with
// the fixed workspace key (so inputs get past the key frame to the events), the key-less look
// at its binding, and the storage report's condition from its frame layout.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "recording.h"
#include "terminal/capture/capture_storage.h"
#include "terminal/capture/capture_store.h"

namespace store = terminal::capture_store;
using terminal::capture_crypto::RecordHeader;

namespace {

// The file-based readers take a path: one private file per process, rewritten for each input.
const std::string& scratch_path() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/quillspan-fuzz-recording-" +
                    std::to_string(getpid()) + ".orec";
    return p;
  }();
  return path;
}

bool write_scratch(std::span<const std::uint8_t> bytes) {
  const int fd = ::open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == bytes.size();
}

}  // namespace

QS_FUZZ_ENTRY {
  const std::span<const std::uint8_t> input(data, size);
  const auto key = fuzz::recording::workspace_key();
  const auto expected = fuzz::recording::binding();

  store::MemoryReader reader(input);
  std::uint64_t seen = 0;
  auto scanned = store::scan_reader(
      reader, key, expected,
      [&](const RecordHeader& header, std::span<const std::uint8_t> payload) -> core::Status {
        fuzz::check(header.event_index == ++seen, "events arrive in index order");
        fuzz::check(payload.size() <= terminal::capture_crypto::kMaxPayloadBytes,
                    "payloads within their limit");
        return {};
      },
      64);
  if (scanned) fuzz::check(scanned->events == seen, "every accepted event was visited");

  if (write_scratch(input)) {
    (void)store::peek_binding(scratch_path(), 1 << 20);
    const auto condition = terminal::capture_storage::inspect_condition(scratch_path());
    // The key-less report must agree with a full verification of the same bytes.
    using terminal::capture_storage::Condition;
    if (scanned)
      fuzz::check(condition == (scanned->complete ? Condition::complete : Condition::incomplete),
                  "the storage report agrees with the verified scan");
  }
  return 0;
}
