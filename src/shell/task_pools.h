// The two pools command work runs on: a fixed worker pool for command tasks, started on first
// use, and a blocking pool that grows with demand (one thread per blocking job) for dialogs,
// waits and other work that holds its thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace shell {

class TaskPools {
 public:
  explicit TaskPools(std::size_t workers = 0);
  ~TaskPools();
  TaskPools(const TaskPools&) = delete;
  TaskPools& operator=(const TaskPools&) = delete;

  // Any thread. A job that throws is dropped; the exception does not leave the job.
  void spawn(std::function<void()> job);
  void spawn_blocking(std::function<void()> job);

 private:
  struct Workers;
  std::size_t size_;
  std::once_flag started_;
  std::unique_ptr<Workers> workers_;
};

}  // namespace shell
