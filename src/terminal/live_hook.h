// The live-output buffer a terminal session drives for local AI analysis: the reader hands it
// every accepted chunk, the lifecycle clears it when the session closes, and the session's
// live-capture operations reach it only through the session's checks. The AI context
// subsystem implements it; without one a session retains nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "terminal/records.h"

namespace terminal {

class LiveHook {
 public:
  virtual ~LiveHook() = default;

  // One accepted chunk: its sequence number and the stream offset of its first byte.
  virtual void accept(std::uint64_t sequence, std::uint64_t offset,
                      std::span<const std::uint8_t> bytes) = 0;
  // The terminal's width from now on (given before the first chunk and on every resize): the
  // column where the output accepted after it wraps.
  virtual void width(std::uint16_t cols) { (void)cols; }
  // Forgets everything retained, wiping it.
  virtual void clear() = 0;
  // Forgets the current live capture only.
  virtual void invalidate() = 0;
  // Freezes the retained lines as the current capture; its identifier or a sentence.
  [[nodiscard]] virtual core::Result<std::string> capture(const Binding& binding,
                                                          std::string_view attachment_id,
                                                          std::uint64_t sequence,
                                                          std::uint64_t offset) = 0;
};

using LiveFactory = std::function<std::unique_ptr<LiveHook>()>;

// A re-read of the live capture, run by `Session::read_live` under the session's checks with
// the session's binding, current attachment and current output sequence. The buffer's answer
// (the evidence item) stays with the caller.
using LiveRead =
    std::function<core::Status(LiveHook& live, const Binding& binding,
                               std::string_view attachment_id, std::uint64_t sequence)>;

// A buffer that retains nothing.
std::unique_ptr<LiveHook> no_live_output();

}  // namespace terminal
