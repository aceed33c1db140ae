// Pieces the terminal benchmarks share: a scrolling corpus, a temporary file to `cat`, a
// renderer that acknowledges everything it is shown, and the host's echo latency.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "terminal/host.h"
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

// Interactive echo through the session host: one byte written with Session::write comes back
// from a raw-mode `cat` to the renderer's sink; the microseconds of `count` such round trips, in
// order taken. Empty when the session cannot be started.
inline std::vector<double> host_echo_latencies(int count) {
  using Clock = std::chrono::steady_clock;
  terminal::session::Host host;
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex mutex;
  std::condition_variable cv;
  std::string received;
  std::pair<std::uint64_t, std::uint64_t> last{};
  auto session = host.start_with_config(
      {"https://bench.example", "t", "w", "o", "d", "echo-" + std::to_string(::getpid()), 0},
      generation, 80, 24,
      {.program = "/bin/sh",
       .args = {"-c", "stty raw -echo; echo ready; exec cat"},
       .env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}, {"LANG", "C.UTF-8"}},
       .cwd = "/"},
      std::nullopt, false);
  if (!session) return {};
  auto attachment = (*session)->attach(false, [&](terminal::Packet p) -> core::Status {
    if (auto* o = std::get_if<terminal::OutputPacket>(&p)) {
      std::lock_guard l(mutex);
      received.append(o->bytes.begin(), o->bytes.end());
      last = {o->sequence, o->end_offset};
      cv.notify_one();
    }
    return {};
  });
  if (!attachment) return {};
  const std::string id = attachment->id;
  auto wait_for = [&](std::string_view text) {
    std::unique_lock l(mutex);
    const bool seen = cv.wait_for(l, std::chrono::seconds(10), [&] {
      return received.find(text) != std::string::npos;
    });
    received.clear();
    const auto boundary = last;
    l.unlock();
    (void)(*session)->ack(id, boundary.first, boundary.second);
    return seen;
  };
  // Output that arrived before the attachment is shown by its snapshot, not sent again.
  const bool ready = attachment->snapshot.text.find("ready") != std::string::npos;
  if (!ready && !wait_for("ready")) return {};
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    const char c = static_cast<char>('a' + (i % 26));
    const auto start = Clock::now();
    if (!(*session)->write(id, std::span(reinterpret_cast<const std::uint8_t*>(&c), 1))) break;
    if (!wait_for(std::string_view(&c, 1))) break;
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  host.close_all();
  return samples;
}

// The value below which `share` of the samples lie (samples sorted in place).
inline double percentile(std::vector<double>& samples, double share) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(share * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(at, samples.size() - 1)];
}
