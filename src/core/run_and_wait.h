// Runs a piece of work through a spawner (usually a blocking pool handed in as a plain function,
// so callers stay testable without a runtime) and waits for its value.
//
//   auto stored = core::run_and_wait<core::Status>(context.spawn_blocking, [&] { return save(); });
//   if (!stored) return core::fail("…");  // the work threw, or the pool dropped it
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace core {

// Nothing when the work did not complete (it threw, or the spawner dropped it). An empty spawner
// runs the work in place.
template <class T>
std::optional<T> run_and_wait(const std::function<void(std::function<void()>)>& spawn,
                              std::function<T()> work) {
  // Only the task holds the promise, so a task the pool drops breaks it and the wait ends.
  std::promise<T> made;
  auto future = made.get_future();
  auto task = [promise = std::make_shared<std::promise<T>>(std::move(made)),
               work = std::move(work)]() mutable {
    try {
      promise->set_value(work());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  };
  try {
    if (spawn)
      spawn(std::move(task));
    else
      task();
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace core
