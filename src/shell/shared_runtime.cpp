#include "shell/shared_runtime.h"

namespace shell {

SharedRuntime::~SharedRuntime() {
  if (runtime_) runtime_->shutdown();
}

core::Runtime& SharedRuntime::get() {
  std::call_once(created_, [this] { runtime_ = std::make_unique<core::Runtime>(options_); });
  return *runtime_;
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
