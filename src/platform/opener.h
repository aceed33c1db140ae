// Opens a URL in the system browser by starting `gio open URL` (which returns once the browser
// has been launched), waiting at most 3 seconds and polling the child every 20 ms. A child that
// is still running when time is up, or when the caller stops wanting the result, is killed with
// its whole process group. The program is injectable so tests can use fake browsers.
//
//   platform::Opener opener;
//   auto r = opener.open(url, [&] { return guard.current(); });
//   if (r.outcome != platform::OpenOutcome::opened) return core::fail("...");
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/result.h"

namespace platform {

enum class OpenOutcome {
  opened,       // the program exited with status 0 within the limit
  not_started,  // the program could not be started
  failed,       // it exited with another status, or was ended by a signal
  timed_out,    // still running when the limit passed; it was killed
  poll_error,   // waiting for the child failed
  abandoned,    // keep_waiting reported an error; the child was killed
};

struct OpenResult {
  OpenOutcome outcome = OpenOutcome::not_started;
  std::string abandon_reason;  // keep_waiting's error when the outcome is abandoned
};

class Opener {
 public:
  struct Options {
    std::vector<std::string> program{"/usr/bin/gio", "open"};
    std::chrono::milliseconds limit{3000};
    std::chrono::milliseconds poll{20};
    // The clock the limit and the polling read; null means the system clock.
    core::Clock* clock = nullptr;
  };

  Opener() = default;
  explicit Opener(Options options) : options_(std::move(options)) {}

  // Blocks the calling worker. keep_waiting, when given, is asked before every poll; its error
  // ends the wait. A URL that starts with "-" is never handed to the program (it would read as
  // an option) and counts as not started.
  [[nodiscard]] OpenResult open(std::string_view url,
                                const std::function<core::Status()>& keep_waiting = {}) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace platform
