// Named OS threads. Long-lived workers ("terminal-reader", "orvex-review-expiry", the runtime's
// pools) carry a name so they can be told apart in debuggers and `top -H`. A thread body that
// fails with an exception is caught at the thread's edge and reported by join() with the
// sentence its owner chose.
//
//   auto reader = core::Thread::start("terminal-reader", [session] { session->read_loop(); },
//                                     "Terminal reader failed.");
//   if (!reader) return core::fail("Unable to allocate terminal worker.");
//   ...
//   auto joined = reader->join_until(clock, clock.deadline_after(std::chrono::seconds(3)));
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/result.h"

namespace core {

// Linux keeps at most 15 bytes of a thread name; longer names are cut there, never inside a
// UTF-8 sequence.
inline constexpr std::size_t kThreadNameBytes = 15;
[[nodiscard]] std::string os_thread_name(std::string_view name);

// Names the calling thread (cut as above).
void set_thread_name(std::string_view name);
// The calling thread's name as the OS keeps it.
[[nodiscard]] std::string current_thread_name();

class Thread {
 public:
  Thread() = default;
  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&& other) noexcept;
  // A thread still running when its handle is dropped is detached, not joined.
  ~Thread();

  // Starts `body` on a new thread named `name`. When the OS refuses a thread, the error is
  // `failed_sentence`; the same sentence is what join() reports when the body throws.
  [[nodiscard]] static Result<Thread> start(std::string name, std::function<void()> body,
                                            std::string failed_sentence);

  [[nodiscard]] bool joinable() const { return thread_.joinable(); }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Waits for the body to end; its exception, if any, becomes the failed sentence.
  Status join();
  // Waits until the body ends or `clock` reaches `deadline`. Returns the join result when the
  // body ended (the thread is then joined), nothing when it is still running.
  std::optional<Status> join_until(Clock& clock, Instant deadline);
  void detach();

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    bool failed = false;
  };

  std::string name_;
  std::string failed_sentence_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace core
