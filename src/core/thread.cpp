#include "core/thread.h"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace core {

std::string os_thread_name(std::string_view name) {
  if (name.size() <= kThreadNameBytes) return std::string(name);
  std::size_t cut = kThreadNameBytes;
  // Step back over UTF-8 continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_thread_name(std::string_view name) {
  const std::string cut = os_thread_name(name);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    name_ = std::move(other.name_);
    failed_sentence_ = std::move(other.failed_sentence_);
    shared_ = std::move(other.shared_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

Thread::~Thread() {
  if (thread_.joinable()) thread_.detach();
}

Result<Thread> Thread::start(std::string name, std::function<void()> body,
                             std::string failed_sentence) {
  Thread handle;
  handle.name_ = std::move(name);
  handle.failed_sentence_ = std::move(failed_sentence);
  handle.shared_ = std::make_shared<Shared>();
  try {
    handle.thread_ =
        std::thread([shared = handle.shared_, thread_name = handle.name_, body = std::move(body)] {
          set_thread_name(thread_name);
          bool failed = false;
          try {
            body();
          } catch (...) {
            failed = true;
          }
          std::lock_guard lock(shared->mutex);
          shared->ended = true;
          shared->failed = failed;
          shared->ended_cv.notify_all();
        });
  } catch (const std::system_error&) {
    return fail(handle.failed_sentence_);
  }
  return handle;
}

Status Thread::join() {
  QS_CHECK(thread_.joinable(), "join of a thread that is not running");
  thread_.join();
  std::lock_guard lock(shared_->mutex);
  if (shared_->failed) return fail(failed_sentence_);
  return {};
}

std::optional<Status> Thread::join_until(Clock& clock, Instant deadline) {
  QS_CHECK(thread_.joinable(), "join of a thread that is not running");
  {
    std::unique_lock lock(shared_->mutex);
    if (!clock.wait_until(lock, shared_->ended_cv, deadline, [&] { return shared_->ended; })) {
      return std::nullopt;
    }
  }
  return join();
}

void Thread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace core
