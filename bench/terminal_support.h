// Pieces the terminal benchmarks share: a scrolling corpus, a temporary file to `cat`, and a
// renderer that acknowledges everything it is shown.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include "terminal/records.h"
#include "terminal/session.h"

// Lines of base64 text, as `head -c N /dev/urandom | base64` prints them: every line scrolls. At
// least `size` bytes, ending with a whole line.
inline std::string scrolling_corpus(std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  std::string out;
  out.reserve(size + 80);
  while (out.size() < size) {
    for (int i = 0; i < 76; ++i) out.push_back(kAlphabet[rng() % 64]);
    out += "\r\n";
  }
  return out;
}

// A file holding `contents` in /tmp, removed with the object.
struct TempFile {
  explicit TempFile(const std::string& contents) {
    char tmpl[] = "/tmp/quillspan-bench-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    path = tmpl;
    std::size_t off = 0;
    while (off < contents.size()) {
      const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  ~TempFile() { std::filesystem::remove(path); }
  std::string path;
};

// Acknowledges everything it is shown, from the benchmark's own thread: the sink runs under the
// session's flow lock and must not call back into the session.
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
