// The application's shared async runtime (a worker pool for command tasks and a growing
// blocking pool), created on first use so that start-up starts no thread of its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/runtime.h"

namespace shell {

class SharedRuntime {
 public:
  explicit SharedRuntime(core::RuntimeOptions options = {}) : options_(std::move(options)) {}
  // Shuts the runtime down when it was created: running jobs finish, queued ones are dropped.
  ~SharedRuntime();
  SharedRuntime(const SharedRuntime&) = delete;
  SharedRuntime& operator=(const SharedRuntime&) = delete;

  core::Runtime& get();

  // Fire-and-forget jobs (their Join is detached); any thread.
  void spawn(std::function<void()> job);
  void spawn_blocking(std::function<void()> job);
  // On the network pool; the job sees its flag raised at shut-down.
  void spawn_network(std::function<void(const core::CancelFlag&)> job);

 private:
  core::RuntimeOptions options_;
  std::once_flag created_;
  std::unique_ptr<core::Runtime> runtime_;
};

}  // namespace shell
