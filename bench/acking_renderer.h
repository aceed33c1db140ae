// A renderer for benchmarks that acknowledges everything it is shown, from the benchmark's own
// thread: the sink runs under the session's flow lock and must not call back into the session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "terminal/records.h"
#include "terminal/session.h"

class AckingRenderer {
 public:
  terminal::Sink sink() {
    return [this](terminal::Packet p) -> core::Status {
      if (auto* o = std::get_if<terminal::OutputPacket>(&p)) {
        std::lock_guard l(mutex_);
        last_ = {o->sequence, o->end_offset};
        bytes_ += o->bytes.size();
        fresh_ = true;
        cv_.notify_one();
      }
      return {};
    };
  }

  // Acknowledges the newest boundary until `until` output bytes have been shown; false when
  // nothing arrives for 60 s (a stalled session ends the run instead of hanging it).
  bool run(terminal::session::Session& session, const std::string& id, std::uint64_t until) {
    std::unique_lock l(mutex_);
    while (bytes_ < until) {
      if (!cv_.wait_for(l, std::chrono::seconds(60), [&] { return fresh_; })) return false;
      fresh_ = false;
      const auto boundary = last_;
      l.unlock();
      (void)session.ack(id, boundary.first, boundary.second);
      l.lock();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::pair<std::uint64_t, std::uint64_t> last_{};
  std::uint64_t bytes_ = 0;
  bool fresh_ = false;
};
