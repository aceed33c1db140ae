// One running terminal: a child process on the slave side of a pseudo-terminal, the master
// side, and four threads. "terminal-pty" reads output ahead into a bounded buffer;
// "terminal-reader" takes it from there into the recorder, the screen and the output flow;
// "terminal-writer" writes queued input; "terminal-lifecycle" watches the child and closes the
// terminal once the session stops being current.
//
// A session is current while the account generation still equals its binding's and its
// shutdown flag is clear. Everything that changes a session tests that first; a change of
// account stops all its threads without any call.
//
// Lock order: capture, then flow, then master; the lifecycle's child lock before flow and
// master; the host registry before any of them. The renderer's sink runs under the flow lock.
//
//   auto attachment = QS_TRY(session->attach(false, sink));
//   QS_TRY(session->write(attachment.id, bytes));
//   QS_TRY(session->ack(attachment.id, sequence, end_offset));   // for each output packet
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "core/secret.h"
#include "platform/pty.h"
#include "terminal/capture/capture_hook.h"
#include "terminal/config_lease.h"
#include "terminal/flow.h"
#include "terminal/live_hook.h"
#include "terminal/records.h"

namespace terminal::session {

// The account generation, shared with the client that owns it; read atomically, never
// changed here.
using Generation = std::shared_ptr<const std::atomic<std::uint64_t>>;

// The sessions' deadlines (write 2 s, reap 2 s, drain 1 s, join 3 s) read this clock; the
// short poll waits between checks stay real. A handle on the process-wide system clock:
std::shared_ptr<core::Clock> system_clock();

// Starts a named thread; the host's default names it with pthread_setname_np (Linux keeps
// the first 15 bytes). Tests substitute one that fails.
using ThreadStarter =
    std::function<core::Result<std::thread>(const char* name, std::function<void()> body)>;
core::Result<std::thread> start_thread(const char* name, std::function<void()> body);

inline constexpr std::size_t kMaxInput = 16'384;
inline constexpr std::size_t kInputQueue = 4;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // What the host assembles a session from.
  struct Parts {
    std::optional<remote::ConfigLease> config_lease;
    Binding binding;
    Generation generation;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::unique_ptr<CaptureHook> capture;
    std::unique_ptr<LiveHook> live;
    platform::pty::Master master;
    std::uint32_t pid = 0;
    bool remote = false;
    std::shared_ptr<core::Clock> clock;
  };

  explicit Session(Parts parts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the reader and writer threads, then the lifecycle thread with the child. On
  // failure the session is stopped, the child killed and reaped, and the host's sentence
  // returned.
  [[nodiscard]] core::Status spawn(core::UniqueFd reader, core::UniqueFd writer,
                                   std::unique_ptr<platform::pty::Child> child,
                                   const ThreadStarter& starter);

  // Renderer attachment, input and output acknowledgement.
  [[nodiscard]] core::Result<Attachment> attach(bool read_only, Sink sink);
  [[nodiscard]] core::Status detach(std::string_view attachment_id);
  [[nodiscard]] core::Status write(std::string_view attachment_id,
                                   std::span<const std::uint8_t> bytes);
  [[nodiscard]] core::Status ack(std::string_view attachment_id, std::uint64_t sequence,
                                 std::uint64_t end_offset);
  [[nodiscard]] core::Status resize(std::string_view attachment_id, std::uint16_t cols,
                                    std::uint16_t rows);
  Snapshot snapshot();
  Diagnostics diagnostics();
  [[nodiscard]] core::Status verify_local_attachment(std::string_view attachment_id);

  // Recording control.
  [[nodiscard]] core::Status can_record(std::string_view attachment_id);
  [[nodiscard]] core::Result<std::string> record_start(std::string_view attachment_id,
                                                       std::string path, core::SecretBytes key,
                                                       std::uint64_t quota,
                                                       std::string recording_id);
  [[nodiscard]] core::Status record_pause(std::string_view attachment_id);
  [[nodiscard]] core::Status record_resume(std::string_view attachment_id);
  [[nodiscard]] core::Status record_stop(std::string_view attachment_id);

  // Live capture for local AI analysis.
  [[nodiscard]] core::Result<std::string> capture_live(std::string_view attachment_id);
  [[nodiscard]] core::Status read_live(const LiveRead& read);
  void invalidate_live();

  // Raises the shutdown flag for the host's close: the attachment must be the current,
  // writable one.
  [[nodiscard]] core::Status begin_close(std::string_view attachment_id);
  // Raises the shutdown flag and wakes the reader.
  void stop();
  // True when every started thread has ended.
  bool threads_finished();
  // Waits up to 3 s for the threads, then joins them. After the deadline the session records
  // "shutdown_incomplete" and the sentence is returned.
  [[nodiscard]] core::Status join();

  const Binding& binding() const { return binding_; }
  std::uint32_t pid() const { return pid_; }
  bool remote() const { return remote_; }
  // Not stopped, and the account generation unchanged.
  bool current() const;
  // The account generation unchanged (whether or not the session was stopped).
  bool current_account() const { return account_current(); }

 private:
  struct ChildSlot {
    std::mutex mutex;
    std::unique_ptr<platform::pty::Child> child;
  };
  class InputQueue;
  class OutputBuffer;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool account_current() const;
  // Attachment checks, in order, under the flow lock.
  core::Status check_attachment(std::string_view id, bool writable, bool current) const;
  // Under the capture and flow locks.
  void update_recording_state();
  void raise_shutdown_locked();  // flow lock held
  void raise_shutdown();         // flow lock not held
  // Wakes the threads that sleep on something other than `wake_` (stop or account change).
  void wake_sleepers();
  void terminate(platform::pty::Child& child, bool reaped);
  core::Status start_worker(const ThreadStarter& starter, const char* name,
                            std::function<void(Session&)> body);

  void reader_main(const std::shared_ptr<core::UniqueFd>& fd);
  void pty_main(const std::shared_ptr<core::UniqueFd>& fd);
  void writer_main(core::UniqueFd fd);
  void lifecycle_main(const std::shared_ptr<ChildSlot>& slot);

  std::optional<remote::ConfigLease> config_lease_;
  Binding binding_;
  Generation generation_;
  std::shared_ptr<core::Clock> clock_;

  std::mutex capture_mutex_;
  std::unique_ptr<CaptureHook> capture_;
  std::mutex flow_mutex_;
  flow::Flow flow_;
  std::condition_variable wake_;
  // The lifecycle thread's own wait: signalled only when the session stops, so it neither
  // wakes for acknowledgements nor competes with the reader for the flow lock. Its mutex is
  // taken last, and nothing is taken while it is held.
  std::mutex stop_mutex_;
  std::condition_variable stopped_;
  std::mutex master_mutex_;
  std::optional<platform::pty::Master> master_;
  std::shared_ptr<InputQueue> input_;
  std::shared_ptr<OutputBuffer> output_;
  // Raised (written, never read back) when the session stops or its account changes: the pty
  // thread's and the lifecycle's descriptor waits end on it.
  core::UniqueFd wake_fd_;
  std::mutex threads_mutex_;
  std::vector<Worker> threads_;

  std::uint32_t pid_;
  bool remote_;
  std::atomic<bool> shutdown_{false};
};

}  // namespace terminal::session
