#include "shell/task_pools.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <thread>

namespace shell {
namespace {

void run_guarded(const std::function<void()>& job) {
  try {
    job();
  } catch (...) {
  }
}

}  // namespace

struct TaskPools::Workers {
  explicit Workers(std::size_t n) : pool(n) {}
  asio::thread_pool pool;
};

TaskPools::TaskPools(std::size_t workers)
    : size_(workers != 0 ? workers : std::max(2u, std::thread::hardware_concurrency())) {}

TaskPools::~TaskPools() {
  if (workers_) {
    workers_->pool.stop();
    workers_->pool.join();
  }
}

void TaskPools::spawn(std::function<void()> job) {
  std::call_once(started_, [this] { workers_ = std::make_unique<Workers>(size_); });
  asio::post(workers_->pool, [job = std::move(job)] { run_guarded(job); });
}

void TaskPools::spawn_blocking(std::function<void()> job) {
  std::thread([job = std::move(job)] { run_guarded(job); }).detach();
}

}  // namespace shell
