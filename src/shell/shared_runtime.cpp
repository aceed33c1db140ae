#include "shell/shared_runtime.h"

namespace shell {

SharedRuntime::~SharedRuntime() {
  if (runtime_) runtime_->shutdown();
}

core::Runtime& SharedRuntime::get() {
  std::call_once(created_, [this] {
    runtime_ = std::make_unique<core::Runtime>(options_);
    made_.store(true, std::memory_order_release);
  });
  return *runtime_;
}

void SharedRuntime::join_retired() {
  // Not created means no thread; get() would start a runtime just to look.
  if (made_.load(std::memory_order_acquire)) runtime_->join_retired();
}

void SharedRuntime::spawn(std::function<void()> job) {
  get().spawn(std::move(job), "Command task failed.").detach();
}

void SharedRuntime::spawn_blocking(std::function<void()> job) {
  get().spawn_blocking(std::move(job), "Blocking task failed.").detach();
}

void SharedRuntime::spawn_network(std::function<void(const core::CancelFlag&)> job) {
  get().spawn_network(std::move(job), "Network task failed.").detach();
}

}  // namespace shell
