// The recorder a terminal session feeds. Every chunk of output passes through `output`
// before the session accepts it for display, under the session's capture lock; the session's
// recording controls arm, pause, resume and finish it. The encrypted recorder implements it;
// without one a session gets a recorder that only follows the transport position.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/result.h"
#include "core/secret.h"
#include "terminal/records.h"

namespace terminal {

class CaptureHook {
 public:
  // The recorder's state as the session reads it.
  struct Flags {
    bool failed = false;
    bool stopped = false;  // a recording was finished
    bool paused = false;
    bool file_open = false;  // a recording file exists and is being written
    bool armed = false;      // a recording is armed and its file not created yet
  };

  // What `record_start` hands over: where to write, with which key (32 bytes, wiped when
  // released) and how many bytes at most.
  struct Arm {
    std::string path;
    core::SecretBytes key;
    std::uint64_t quota = 0;
  };

  virtual ~CaptureHook() = default;

  // One chunk of output: its bytes, its sequence (chunks accepted so far + 1) and its start
  // offset (bytes accepted so far). An error refuses the chunk; the session then stops.
  [[nodiscard]] virtual core::Status output(std::span<const std::uint8_t> bytes,
                                            std::uint64_t sequence, std::uint64_t start) = 0;
  // Leaves the paused state ("Recording is not paused." when not paused).
  [[nodiscard]] virtual core::Status resume() = 0;
  // Ends the recording: final snapshot and end event of an open file, or drops an armed one.
  [[nodiscard]] virtual core::Status finish() = 0;

  virtual Flags flags() const = 0;
  // Sets the recording identifier, a new blank shadow screen of the given size and the arm,
  // with the recorder's current transport position.
  virtual void arm(std::string recording_id, std::uint16_t rows, std::uint16_t cols, Arm arm) = 0;
  // Marks the recorder paused at its current end offset, after saving the screen of output
  // recorded since the last snapshot, and drops its shadow screen (a resume starts a blank one).
  virtual void pause() = 0;
  // Resizes the shadow screen, when there is one.
  virtual void resize(std::uint16_t rows, std::uint16_t cols) = 0;
};

using CaptureFactory = std::function<std::unique_ptr<CaptureHook>(const Binding&)>;

// "failed", "paused", "recording", "stopped", "off" or "armed", first match in that order.
std::string recording_state(const CaptureHook::Flags& flags);

// A recorder without storage: it checks and follows the transport position and the
// recording controls, but never opens a file, so an armed recording stays armed until it is
// finished (and then dropped).
std::unique_ptr<CaptureHook> transport_only_capture(const Binding& binding);

}  // namespace terminal
