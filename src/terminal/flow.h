// Output flow control between a session's pseudo-terminal reader and its one attached
// renderer. Accepted output is queued as frames; `pump` sends frames while the renderer's
// window allows (at most 100,000 bytes and 512 frames unacknowledged), and acknowledgements
// are cumulative. The flow also holds the screen emulator, the live-output buffer and the
// session's status, and tells the renderer of every status change.
//
// A Flow has no lock of its own: it is always used under its session's flow lock, and the
// renderer's sink is called with that lock held, so a sink must only hand the packet on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "platform/pty.h"
#include "terminal/live_hook.h"
#include "terminal/records.h"
#include "terminal/screen.h"

namespace terminal {

struct OutputPacket {
  std::string attachment_id;
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const OutputPacket&, const OutputPacket&) = default;
};

// What the renderer's sink receives: a state change, the answer to its attach, or output.
using Packet = std::variant<Diagnostics, Attachment, OutputPacket>;

// Takes a packet; an error text from it ends the attachment when output is pumped.
using Sink = std::function<core::Status(Packet)>;

}  // namespace terminal

namespace terminal::flow {

inline constexpr std::uint64_t kHighWatermark = 100'000;  // unacknowledged bytes
inline constexpr std::uint64_t kQueueLimit = 100'000;     // queued bytes, checked by the reader
inline constexpr std::size_t kReadChunk = 4'096;
inline constexpr std::size_t kFrameLimit = 512;  // unacknowledged frames, and queued frames

// Whether an accepted chunk is sent to the renderer at once or waits for a later pump.
enum class Send { kNow, kLater };

struct Frame {
  std::vector<std::uint8_t> bytes;  // 1 to 4,096
  std::uint64_t sequence = 0;       // 1 for the session's first chunk
  std::uint64_t end_offset = 0;     // output bytes accepted up to and including this chunk
};

struct InFlight {
  std::uint64_t sequence = 0;
  std::uint64_t end_offset = 0;
  std::size_t length = 0;
};

struct Consumer {
  std::string id;
  Sink sink;
  std::deque<InFlight> in_flight;
  std::pair<std::uint64_t, std::uint64_t> last_ack;  // (sequence, end offset)
  bool read_only = false;
};

class Flow {
 public:
  Flow(std::uint16_t cols, std::uint16_t rows, std::unique_ptr<LiveHook> live = nullptr);

  Screen screen;
  std::unique_ptr<LiveHook> live;
  std::optional<Consumer> consumer;
  std::deque<Frame> queue;
  Diagnostics status;

  // Sends queued frames to the consumer while the windows allow.
  void pump();
  Diagnostics diagnostics() const { return status; }
  // Stores a changed recording state and tells the renderer.
  void set_recording(std::string_view state);
  // Records the child's exit: state "exited", its code and signal.
  void exit(const platform::pty::ExitStatus& exit_status);
  // Records a failure word (replacing an earlier one); the state is unchanged.
  void fail(std::string_view word);
  // Sends the status to the consumer, if any; the sink's error is ignored.
  void send_state();

  // Whether the reader may take another chunk: no error, queued bytes + 4,096 within the
  // queue limit and fewer than 512 frames queued.
  bool has_room() const;
  // The sequence and start offset the next accepted chunk gets.
  std::uint64_t next_sequence() const { return status.sequence + 1; }
  std::uint64_t next_offset() const { return status.accepted_bytes; }
  // Accepts a chunk the recorder has taken: live buffer, screen, counters, queue, and a pump
  // unless `send` defers it (a queue without room for another chunk is pumped regardless).
  void accept(std::span<const std::uint8_t> bytes, Send send = Send::kNow);

  // A cumulative acknowledgement from the consumer named `id`.
  [[nodiscard]] core::Status ack(std::string_view id, std::uint64_t sequence,
                                 std::uint64_t end_offset);

  // The screen as a Snapshot at the current output position.
  Snapshot snapshot() const { return screen.snapshot(status.sequence, status.accepted_bytes); }
};

// Calls a sink, turning an exception into an error text.
core::Status deliver(const Sink& sink, Packet packet);

}  // namespace terminal::flow
