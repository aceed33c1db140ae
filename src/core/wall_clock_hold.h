// Test builds only: while a WallClockHold lives, core::system_clock() reports the wall time it
// was made with instead of the real one; monotonic time goes on. A window test whose steps must
// not race a deadline the application measures in wall time (a batch target's time limit, from
// its grant) holds the time, with the local service's clock at the same second, takes its steps
// however long they take, and lets it go. One hold at a time.
//
//   std::optional<core::WallClockHold> held;
//   held.emplace(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
//   ...                                  // every wall time the application reads is that second
//   held.reset();                        // real time again
#pragma once

#include "core/clock.h"

namespace core {

class WallClockHold {
 public:
  explicit WallClockHold(WallTime at);
  ~WallClockHold();
  WallClockHold(const WallClockHold&) = delete;
  WallClockHold& operator=(const WallClockHold&) = delete;
};

}  // namespace core
