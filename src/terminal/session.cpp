#include "terminal/session.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/thread.h"
#include "core/uuid.h"

namespace terminal::session {
namespace {

using namespace std::chrono_literals;

// Threads at rest sleep on what they wait for (output, input, room in the queue, the child's
// end, the session's stop), each of which wakes them at once. The one thing nothing announces
// is a change of the account generation: the pty thread looks again this often and wakes the
// others when it sees one (a wake-up costs a few hundred microseconds on a virtual machine, so
// only one thread pays it). A thread that waits for another to catch up looks too.
constexpr auto kIdleCheck = 1s;
constexpr auto kRetryWait = 5ms;     // would-block on a write: wait for readiness
constexpr auto kWriteDeadline = 2s;  // per input buffer
constexpr auto kLifecyclePoll = 20ms;  // a child that offers no exit descriptor
constexpr auto kReapPoll = 5ms;
constexpr auto kReapDeadline = 2s;
constexpr auto kDrainDeadline = 1s;  // the reader's discard of output after a stop
constexpr auto kJoinDeadline = 3s;
constexpr auto kJoinPoll = 10ms;
constexpr auto kReplyDeadline = 100ms;  // query answers written back to the child
constexpr std::size_t kSendEvery = 8;   // chunks read back to back before output is sent

constexpr std::uint64_t kMinQuota = 4'096;
constexpr std::uint64_t kMaxQuota = 10'737'418'240;  // 10 GiB

constexpr auto kNoLimit = std::chrono::milliseconds(-1);  // poll's "no time-out"

int millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

void wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  (void)::poll(&p, 1, millis(limit));
}

// Waits until `fd` is readable, the stop latch `wake` is raised or `limit` has passed.
void wait_readable(int fd, int wake, std::chrono::milliseconds limit) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  (void)::poll(p, wake >= 0 ? 2 : 1, millis(limit));
}

}  // namespace

std::shared_ptr<core::Clock> system_clock() {
  // The process-wide clock lives for ever; the handle does not own it.
  return std::shared_ptr<core::Clock>(std::shared_ptr<void>(), &core::system_clock());
}

core::Result<std::thread> start_thread(const char* name, std::function<void()> body) {
  try {
    return std::thread([name = std::string(name), body = std::move(body)] {
      core::set_thread_name(name);
      body();
    });
  } catch (const std::exception&) {
    return core::fail("Thread unavailable.");
  }
}

// The writer queue: at most four input buffers, offered without waiting and taken with a
// wait that only input or a wake ends. Input may be a typed password, so its buffers are wiped when released.
class Session::InputQueue {
 public:
  bool try_push(core::SecretBytes bytes) {
    std::lock_guard l(mutex_);
    if (closed_ || queue_.size() >= kInputQueue) return false;
    queue_.push_back(std::move(bytes));
    ready_.notify_one();
    return true;
  }

  // Nothing when the queue was woken (the session stopping, or its account changed).
  std::optional<core::SecretBytes> pop() {
    std::unique_lock l(mutex_);
    ready_.wait(l, [&] { return !queue_.empty() || woken_; });
    if (queue_.empty()) return std::nullopt;
    auto front = std::move(queue_.front());
    queue_.pop_front();
    return front;
  }

  void close() {
    std::lock_guard l(mutex_);
    closed_ = true;
    queue_.clear();
  }

  // Ends the current and every later wait of pop.
  void wake() {
    {
      std::lock_guard l(mutex_);
      woken_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<core::SecretBytes> queue_;
  bool closed_ = false;
  bool woken_ = false;
};

// Output read ahead of the emulator. The "terminal-pty" thread reads the pseudo-terminal into
// it while the reader feeds the previous chunk to the screen: the kernel hands a reader at most
// one line-discipline buffer (4 KiB) per read and refills it only after that read, so a single
// thread that alternates reading and emulating leaves the terminal idle while it emulates.
class Session::OutputBuffer {
 public:
  enum class End { kNone, kEof, kFailed };

  // The pty side: waits until there is room or the buffer was closed; false once closed, or
  // after `limit` without room. A full buffer is waited on until kResumeRoom bytes are free,
  // so a reader that is behind wakes this thread once per several chunks, not for each.
  bool wait_room(std::chrono::milliseconds limit) {
    std::unique_lock l(mutex_);
    if (!closed_ && size_ == kCapacity) {
      pty_waiting_ = true;
      room_.wait_for(l, limit, [&] { return closed_ || kCapacity - size_ >= kResumeRoom; });
      pty_waiting_ = false;
    }
    return !closed_ && size_ < kCapacity;
  }
  std::size_t room() {
    std::lock_guard l(mutex_);
    return kCapacity - size_;
  }
  void push(const std::uint8_t* p, std::size_t n) {
    {
      std::lock_guard l(mutex_);
      n = std::min(n, kCapacity - size_);
      const std::size_t tail = (head_ + size_) % kCapacity;
      const std::size_t first = std::min(n, kCapacity - tail);
      std::memcpy(data_.data() + tail, p, first);
      std::memcpy(data_.data(), p + first, n - first);
      size_ += n;
      if (!reader_waiting_) return;
    }
    ready_.notify_one();
  }
  // Output ended (the last slave descriptor closed, or a read failed).
  void end(End why) {
    {
      std::lock_guard l(mutex_);
      if (end_ == End::kNone) end_ = why;
    }
    ready_.notify_all();
  }

  // The reader side: waits for output, the end of output or the buffer's close, and takes up
  // to `buffer.size()` bytes; `more` tells whether output is still waiting behind them. Zero
  // bytes: nothing more will come (see `ended`).
  std::size_t take(std::span<std::uint8_t> buffer, bool& more) {
    std::size_t n = 0;
    bool wake_pty = false;
    {
      std::unique_lock l(mutex_);
      reader_waiting_ = true;
      ready_.wait(l, [&] { return size_ > 0 || end_ != End::kNone || closed_; });
      reader_waiting_ = false;
      if (closed_ && size_ == 0) return 0;
      n = std::min(buffer.size(), size_);
      const std::size_t first = std::min(n, kCapacity - head_);
      std::memcpy(buffer.data(), data_.data() + head_, first);
      std::memcpy(buffer.data() + first, data_.data(), n - first);
      head_ = (head_ + n) % kCapacity;
      size_ -= n;
      more = size_ > 0;
      wake_pty = pty_waiting_ && kCapacity - size_ >= kResumeRoom;
    }
    if (wake_pty) room_.notify_one();
    return n;
  }
  End ended() {
    std::lock_guard l(mutex_);
    return end_;
  }

  // Ends every wait on both sides; output still held is dropped.
  void close() {
    {
      std::lock_guard l(mutex_);
      closed_ = true;
      size_ = 0;
    }
    ready_.notify_all();
    room_.notify_all();
  }

 private:
  static constexpr std::size_t kCapacity = 64 * 1024;
  static constexpr std::size_t kResumeRoom = 16 * 1024;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::vector<std::uint8_t> data_ = std::vector<std::uint8_t>(kCapacity);
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  End end_ = End::kNone;
  bool closed_ = false;
  bool reader_waiting_ = false;
  bool pty_waiting_ = false;
};

Session::Session(Parts parts)
    : config_lease_(std::move(parts.config_lease)),
      binding_(std::move(parts.binding)),
      generation_(std::move(parts.generation)),
      clock_(parts.clock ? std::move(parts.clock) : system_clock()),
      capture_(parts.capture ? std::move(parts.capture) : transport_only_capture(binding_)),
      flow_(parts.cols, parts.rows, std::move(parts.live)),
      master_(std::move(parts.master)),
      input_(std::make_shared<InputQueue>()),
      output_(std::make_shared<OutputBuffer>()),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pid_(parts.pid),
      remote_(parts.remote) {
  QS_CHECK(generation_ != nullptr, "a session needs the account generation");
}

Session::~Session() {
  // Threads hold a reference while they run, so by now each has finished its work; the one
  // releasing the last reference may be one of them.
  for (auto& w : threads_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

bool Session::account_current() const { return generation_->load() == binding_.generation; }

bool Session::current() const { return account_current() && !shutdown_.load(); }

void Session::wake_sleepers() {
  { std::lock_guard l(stop_mutex_); }
  stopped_.notify_all();
  input_->wake();
  output_->close();
  if (wake_fd_) {
    // A latch: never read back, so it stays readable for every later wait too.
    const std::uint64_t one = 1;
    (void)::write(wake_fd_.get(), &one, sizeof one);
  }
}

void Session::raise_shutdown_locked() {
  shutdown_.store(true);
  wake_.notify_all();
  wake_sleepers();
}

void Session::raise_shutdown() {
  shutdown_.store(true);
  // Taking each waiter's lock orders the raise with a waiter that tested the flag just before.
  { std::lock_guard l(flow_mutex_); }
  wake_.notify_all();
  wake_sleepers();
}

void Session::stop() { raise_shutdown(); }

core::Status Session::check_attachment(std::string_view id, bool writable, bool current) const {
  if (!flow_.consumer || flow_.consumer->id != id) return core::fail("Stale terminal attachment.");
  if (writable && flow_.consumer->read_only) return core::fail("Terminal attachment is read-only.");
  if (current && !this->current()) {
    return core::fail("Terminal is closed or its app session changed.");
  }
  return {};
}

void Session::update_recording_state() { flow_.set_recording(recording_state(capture_->flags())); }

core::Status Session::start_worker(const ThreadStarter& starter, const char* name,
                                   std::function<void(Session&)> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto started = starter(name, [self = shared_from_this(), done, body = std::move(body)]() mutable {
    try {
      body(*self);
    } catch (...) {
      // A failed thread stops its session like any other failure.
      self->raise_shutdown();
    }
    self.reset();
    done->store(true);
  });
  if (!started) return core::fail(started.error());
  threads_.push_back(Worker{std::move(*started), std::move(done)});
  return {};
}

core::Status Session::spawn(core::UniqueFd reader, core::UniqueFd writer,
                            std::unique_ptr<platform::pty::Child> child,
                            const ThreadStarter& starter) {
  auto slot = std::make_shared<ChildSlot>();
  {
    std::lock_guard threads(threads_mutex_);
    auto shared_reader = std::make_shared<core::UniqueFd>(std::move(reader));
    auto shared_writer = std::make_shared<core::UniqueFd>(std::move(writer));
    // The pty thread reads the descriptor; the reader writes query answers back through it.
    auto ok = start_worker(starter, "terminal-reader",
                           [shared_reader](Session& s) { s.reader_main(shared_reader); });
    if (ok) {
      ok = start_worker(starter, "terminal-pty",
                        [shared_reader](Session& s) { s.pty_main(shared_reader); });
    }
    if (ok) {
      ok = start_worker(starter, "terminal-writer",
                        [shared_writer](Session& s) { s.writer_main(std::move(*shared_writer)); });
    }
    if (!ok) {
      config_lease_.reset();  // a failed start releases everything it was given
      raise_shutdown();
      terminate(*child, false);
      (void)child->wait();
      return core::fail("Unable to allocate terminal worker.");
    }
    slot->child = std::move(child);
    ok =
        start_worker(starter, "terminal-lifecycle", [slot](Session& s) { s.lifecycle_main(slot); });
    if (!ok) {
      config_lease_.reset();
      raise_shutdown();
      std::lock_guard child_lock(slot->mutex);
      terminate(*slot->child, false);
      (void)slot->child->wait();
      return core::fail("Unable to allocate terminal lifecycle worker.");
    }
  }
  return {};
}

void Session::terminate(platform::pty::Child& child, bool reaped) {
  // The foreground group is read before the child dies: once the session leader is gone the
  // kernel detaches the terminal from its session and no longer reports the group.
  std::optional<pid_t> foreground;
  {
    std::lock_guard l(master_mutex_);
    if (master_) foreground = master_->foreground_process_group();
  }
  // Once the child was reaped its process id may belong to someone else: only the terminal's
  // foreground group is still signalled.
  if (!reaped) (void)platform::pty::kill_group(static_cast<pid_t>(pid_), SIGKILL);
  if (foreground && *foreground > 1 && *foreground != ::getpgrp()) {
    (void)platform::pty::kill_group(*foreground, SIGKILL);
  }
  if (!reaped) (void)child.kill();
}

void Session::reader_main(const std::shared_ptr<core::UniqueFd>& shared_fd) {
  const int fd = shared_fd->get();
  std::vector<std::uint8_t> buffer(flow::kReadChunk, 0);
  std::size_t unsent = 0;  // chunks accepted since the renderer was last sent output
  while (current()) {
    {
      std::unique_lock l(flow_mutex_);
      while (!flow_.has_room() && current()) wake_.wait_for(l, kIdleCheck);
    }
    if (!current()) break;
    // The pty thread ends the wait with output, the end of output or the session's stop (it
    // also looks for an account change while the terminal is quiet).
    bool more = false;
    const std::size_t n = output_->take(buffer, more);
    if (n == 0) {
      if (output_->ended() == OutputBuffer::End::kFailed && current()) {
        // Nothing would drain the terminal any more, so the session stops instead of looking
        // alive.
        {
          std::lock_guard l(flow_mutex_);
          flow_.fail("read_failed");
        }
        raise_shutdown();
      }
      break;
    }
    if (!current()) break;

    const std::span<const std::uint8_t> chunk(buffer.data(), n);
    // A chunk with more output right behind it waits in the queue: the run is sent to the
    // renderer together once the terminal has been drained, or every kSendEvery chunks, which
    // wakes the renderer once per run rather than once per chunk.
    unsent = more && unsent + 1 < kSendEvery ? unsent + 1 : 0;
    const auto send = unsent == 0 ? flow::Send::kNow : flow::Send::kLater;
    bool stop_session = false;
    std::string replies;
    {
      std::lock_guard capture(capture_mutex_);
      std::lock_guard l(flow_mutex_);
      if (flow_.has_room()) {
        if (auto recorded = capture_->output(chunk, flow_.next_sequence(), flow_.next_offset());
            !recorded) {
          flow_.fail("capture_failed");
          stop_session = true;
        } else {
          flow_.accept(chunk, send);
        }
      } else {
        stop_session = true;  // an error appeared or the queue filled since the wait
      }
      update_recording_state();
      replies = flow_.screen.take_replies();
      if (stop_session) raise_shutdown_locked();
    }
    if (!replies.empty()) {
      // Query answers go back to the child at once; a late answer would read as typed input.
      const auto deadline = clock_->now() + kReplyDeadline;
      std::size_t off = 0;
      while (off < replies.size() && clock_->now() < deadline) {
        const ssize_t w = ::write(fd, replies.data() + off, replies.size() - off);
        if (w > 0) {
          off += static_cast<std::size_t>(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
          wait_ready(fd, POLLOUT, kRetryWait);
        } else {
          break;
        }
      }
    }
    if (stop_session) break;
  }

  output_->close();  // the pty thread stops reading ahead

  std::lock_guard capture(capture_mutex_);
  // A recording ends with its final snapshot and end event whenever the account is still the
  // same, also when the session was closed or stopped: the user's close must not leave it
  // unfinished.
  if (account_current()) (void)capture_->finish();
  std::lock_guard l(flow_mutex_);
  update_recording_state();
  flow_.status.reader_done = true;
  flow_.send_state();
}

// Reads the pseudo-terminal ahead of the reader while there is room, and sleeps on the
// descriptor and the stop latch while the terminal is quiet.
void Session::pty_main(const std::shared_ptr<core::UniqueFd>& shared_fd) {
  const int fd = shared_fd->get();
  std::vector<std::uint8_t> buffer(flow::kReadChunk, 0);
  while (current()) {
    if (!output_->wait_room(kIdleCheck)) {
      if (output_->room() == 0) continue;  // the reader is behind: look at the account again
      break;                                // closed: the reader ended
    }
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), output_->room()));
    if (n > 0) {
      output_->push(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_readable(fd, wake_fd_.get(), wake_fd_ ? kIdleCheck : kRetryWait);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of output: the last slave descriptor closed (EIO, or 0). Any other error fails the
    // session once the reader has taken what came before it.
    output_->end(n == 0 || errno == EIO ? OutputBuffer::End::kEof : OutputBuffer::End::kFailed);
    // Output has ended, the session not necessarily (a child may close its terminal and run
    // on): the account is still watched for the other threads.
    while (current()) wait_readable(-1, wake_fd_.get(), kIdleCheck);
    wake_sleepers();
    return;
  }
  // The account changed or the session stopped: the other threads are told, and whatever the
  // child still writes is read and dropped for a moment, so it does not block on a full
  // terminal while it is being killed.
  output_->close();
  if (current()) return;  // the reader ended for its own reasons (its renderer's queue failed)
  wake_sleepers();
  const auto deadline = clock_->now() + kDrainDeadline;
  while (clock_->now() < deadline) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_ready(fd, POLLIN, kRetryWait);
      continue;
    }
    break;
  }
}

void Session::writer_main(core::UniqueFd fd) {
  while (current()) {
    // Woken by input, or by the session's stop or an account change (see pty_main).
    auto buffer = input_->pop();
    if (!buffer) continue;
    const auto deadline = clock_->now() + kWriteDeadline;
    std::size_t off = 0;
    while (off < buffer->size()) {
      if (!current()) break;  // the rest is dropped
      const ssize_t n = ::write(fd.get(), buffer->data() + off, buffer->size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && clock_->now() < deadline) {
        wait_ready(fd.get(), POLLOUT, kRetryWait);
        continue;
      }
      std::lock_guard l(flow_mutex_);
      flow_.fail("write_failed");
      raise_shutdown_locked();
      break;
    }
  }
  input_->close();
}

void Session::lifecycle_main(const std::shared_ptr<ChildSlot>& slot) {
  bool exited = false;
  for (;;) {
    std::unique_lock child_lock(slot->mutex);
    if (!current()) {
      if (!exited) {
        terminate(*slot->child, false);
        const auto deadline = clock_->now() + kReapDeadline;
        std::optional<platform::pty::ExitStatus> status;
        for (;;) {
          auto r = slot->child->try_wait();
          if (!r) break;
          if (*r) {
            status = **r;
            break;
          }
          if (clock_->now() >= deadline) break;
          std::this_thread::sleep_for(kReapPoll);
        }
        std::lock_guard l(flow_mutex_);
        if (status) {
          flow_.exit(*status);
        } else {
          flow_.fail("reap_incomplete");
        }
      } else {
        terminate(*slot->child, true);
      }
      raise_shutdown();
      {
        std::lock_guard l(master_mutex_);
        master_.reset();  // closes the pseudo-terminal
      }
      std::lock_guard l(flow_mutex_);
      flow_.live->clear();
      flow_.status.state = "closed";
      flow_.send_state();
      return;
    }

    const int exit_fd = exited ? -1 : slot->child->exit_descriptor();
    if (!exited) {
      auto r = slot->child->try_wait();
      if (!r) {
        std::lock_guard l(flow_mutex_);
        flow_.fail("wait_failed");
        raise_shutdown_locked();
      } else if (*r) {
        // The child ended by itself. The session stays "exited", with its screen and
        // attachment, until it stops being current (closed, or the account changed); then
        // this thread closes it like any other, so it cannot hold a slot and a terminal for
        // ever.
        std::lock_guard l(flow_mutex_);
        flow_.exit(**r);
        exited = true;
      }
    }
    child_lock.unlock();
    if (!exited && exit_fd >= 0) {
      // Sleeps until the child ends, the session stops or the account changes (see pty_main).
      wait_readable(exit_fd, wake_fd_.get(), wake_fd_ ? kNoLimit : kLifecyclePoll);
      continue;
    }
    std::unique_lock l(stop_mutex_);
    stopped_.wait_for(l, exited ? kIdleCheck : kLifecyclePoll, [&] { return !current(); });
  }
}

bool Session::threads_finished() {
  std::lock_guard l(threads_mutex_);
  for (const auto& w : threads_) {
    if (!w.done->load()) return false;
  }
  return true;
}

core::Status Session::join() {
  const auto deadline = clock_->now() + kJoinDeadline;
  while (!threads_finished()) {
    if (clock_->now() >= deadline) {
      // A thread stuck in the renderer's sink holds the flow lock; the word is then skipped
      // rather than waiting on it.
      if (flow_mutex_.try_lock()) {
        flow_.fail("shutdown_incomplete");
        flow_mutex_.unlock();
      }
      return core::fail("Terminal shutdown incomplete; process outcome is unknown.");
    }
    std::this_thread::sleep_for(kJoinPoll);
  }
  std::vector<Worker> workers;
  {
    std::lock_guard l(threads_mutex_);
    workers = std::move(threads_);
    threads_.clear();
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
  return {};
}

core::Result<Attachment> Session::attach(bool read_only, Sink sink) {
  if (!account_current()) return core::fail("Terminal app session changed.");
  Attachment attachment;
  {
    std::lock_guard l(flow_mutex_);
    attachment = Attachment{core::new_uuid_v4(), read_only, flow_.snapshot()};
    QS_TRY(flow::deliver(sink, attachment));
    flow_.live->invalidate();
    flow_.consumer = flow::Consumer{attachment.id,
                                    std::move(sink),
                                    {},
                                    {flow_.status.sequence, flow_.status.accepted_bytes},
                                    read_only};
    // The new renderer starts from the snapshot, which already shows every queued frame.
    flow_.queue.clear();
    flow_.status.queued_bytes = 0;
    flow_.status.in_flight_bytes = 0;
    flow_.send_state();
  }
  wake_.notify_all();
  return attachment;
}

core::Status Session::detach(std::string_view attachment_id) {
  {
    std::lock_guard l(flow_mutex_);
    QS_TRY(check_attachment(attachment_id, false, false));
    flow_.consumer.reset();
    flow_.live->invalidate();
    flow_.status.in_flight_bytes = 0;
  }
  wake_.notify_all();
  return {};
}

core::Status Session::write(std::string_view attachment_id, std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard l(flow_mutex_);
    QS_TRY(check_attachment(attachment_id, true, true));
  }
  if (bytes.empty() || bytes.size() > kMaxInput) {
    return core::fail("Terminal input must be 1–16384 bytes.");
  }
  if (!input_->try_push(core::secret_bytes(bytes))) {
    return core::fail("Terminal input is backpressured; retry after drain.");
  }
  return {};
}

core::Status Session::ack(std::string_view attachment_id, std::uint64_t sequence,
                          std::uint64_t end_offset) {
  core::Status result;
  {
    std::lock_guard l(flow_mutex_);
    result = flow_.ack(attachment_id, sequence, end_offset);
  }
  wake_.notify_all();
  return result;
}

core::Status Session::resize(std::string_view attachment_id, std::uint16_t cols,
                             std::uint16_t rows) {
  QS_TRY(Dimensions::validate(cols, rows));
  std::lock_guard capture(capture_mutex_);
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, true));
  {
    std::lock_guard m(master_mutex_);
    if (!master_) return core::fail("Terminal is closed.");
    if (!master_->resize({.rows = rows, .cols = cols})) {
      return core::fail("Unable to resize terminal.");
    }
  }
  capture_->resize(rows, cols);
  flow_.screen.resize(rows, cols);
  flow_.live->width(cols);
  return {};
}

Snapshot Session::snapshot() {
  std::lock_guard l(flow_mutex_);
  return flow_.snapshot();
}

Diagnostics Session::diagnostics() {
  std::lock_guard l(flow_mutex_);
  return flow_.diagnostics();
}

core::Status Session::verify_local_attachment(std::string_view attachment_id) {
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, false));
  if (!current() || remote_ || flow_.status.state != "running" || flow_.status.error) {
    return core::fail("Current running native local shell required.");
  }
  return {};
}

core::Status Session::can_record(std::string_view attachment_id) {
  {
    std::lock_guard l(flow_mutex_);
    QS_TRY(check_attachment(attachment_id, true, false));
  }
  if (!current()) return core::fail("Terminal is closed or its app session changed.");
  return {};
}

core::Result<std::string> Session::record_start(std::string_view attachment_id, std::string path,
                                                core::SecretBytes key, std::uint64_t quota,
                                                std::string recording_id) {
  // `key` is a zeroing buffer: every early return below wipes it.
  std::lock_guard capture(capture_mutex_);
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, true));
  const auto f = capture_->flags();
  if (f.failed || f.stopped || f.armed || f.file_open) {
    return core::fail("Recording is already active or unavailable.");
  }
  if (quota < kMinQuota || quota > kMaxQuota) return core::fail("Recording quota invalid.");
  if (!core::is_uuid(recording_id)) return core::fail("Recording identity invalid.");
  const auto cols = flow_.screen.cols(), rows = flow_.screen.rows();
  QS_TRY(Dimensions::validate(cols, rows));
  capture_->arm(recording_id, rows, cols, CaptureHook::Arm{std::move(path), std::move(key), quota});
  update_recording_state();
  return recording_id;
}

core::Status Session::record_pause(std::string_view attachment_id) {
  std::lock_guard capture(capture_mutex_);
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, true));
  const auto f = capture_->flags();
  if (f.failed || f.stopped || f.paused || (!f.armed && !f.file_open)) {
    return core::fail("Recording cannot be paused.");
  }
  capture_->pause();
  update_recording_state();
  return {};
}

core::Status Session::record_resume(std::string_view attachment_id) {
  std::lock_guard capture(capture_mutex_);
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, true));
  auto resumed = capture_->resume();
  update_recording_state();
  // A recorder that failed ends the session; a refusal that left the recorder as it was
  // ("Recording is not paused.") only answers the caller.
  if (!resumed && capture_->flags().failed) {
    flow_.fail("capture_failed");
    raise_shutdown_locked();
  }
  return resumed;
}

core::Status Session::record_stop(std::string_view attachment_id) {
  std::lock_guard capture(capture_mutex_);
  std::lock_guard l(flow_mutex_);
  // The account is not tested: a recording can still be finished after the account changed.
  QS_TRY(check_attachment(attachment_id, true, false));
  auto finished = capture_->finish();
  update_recording_state();
  if (!finished && capture_->flags().failed) {
    flow_.fail("capture_failed");
    raise_shutdown_locked();
  }
  return finished;
}

core::Result<std::string> Session::capture_live(std::string_view attachment_id) {
  std::lock_guard l(flow_mutex_);
  if (remote_) return core::fail("Live local analysis requires a native local shell.");
  if (!current()) {
    flow_.live->invalidate();
    return core::fail("Terminal account/session changed or closed.");
  }
  if (!flow_.consumer || flow_.consumer->id != attachment_id) {
    return core::fail("Stale terminal attachment.");
  }
  if (flow_.status.error || flow_.status.state == "closed") {
    return core::fail("Live terminal output is unavailable.");
  }
  auto id = QS_TRY(flow_.live->capture(binding_, attachment_id, flow_.status.sequence,
                                       flow_.status.accepted_bytes));
  if (!current()) {
    flow_.live->invalidate();
    return core::fail("Terminal account/session changed during capture.");
  }
  return id;
}

core::Status Session::read_live(const LiveRead& read) {
  std::lock_guard l(flow_mutex_);
  if (remote_) return core::fail("Live local analysis requires a native local shell.");
  if (!current()) {
    flow_.live->invalidate();
    return core::fail("Terminal account/session changed or closed.");
  }
  if (flow_.status.error || flow_.status.state == "closed") {
    return core::fail("Live terminal output is unavailable.");
  }
  if (!flow_.consumer) return core::fail("Live terminal attachment unavailable.");
  QS_TRY(read(*flow_.live, binding_, flow_.consumer->id, flow_.status.sequence));
  if (!current()) {
    flow_.live->invalidate();
    return core::fail("Terminal account/session changed during reread.");
  }
  return {};
}

void Session::invalidate_live() {
  std::lock_guard l(flow_mutex_);
  flow_.live->invalidate();
}

core::Status Session::begin_close(std::string_view attachment_id) {
  std::lock_guard l(flow_mutex_);
  QS_TRY(check_attachment(attachment_id, true, false));
  raise_shutdown_locked();
  return {};
}

}  // namespace terminal::session
