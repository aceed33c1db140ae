// The GTK main thread and how other threads hand work to it. GTK, WebKit and every object they
// own may only be touched on the thread that runs the default GLib main context; workers hop
// there with post_to_main.
//
//   platform::post_to_main([reply = std::move(reply)] { reply.send(); });
#pragma once

#include <chrono>
#include <functional>

namespace platform {

// Queues fn to run on the main context. Safe from any thread, including the main thread itself
// (fn then runs on a later loop iteration, never inside this call). Calls queued from one
// thread run in the order they were queued.
void post_to_main(std::function<void()> fn);

// Records the calling thread as the main thread. Called once by the application before it
// creates any window.
void mark_main_thread();

// True on the thread recorded by mark_main_thread().
bool on_main_thread();

// Iterates the default main context on the calling (main) thread until done() is true or the
// timeout passes; returns done()'s last value. For tests and benchmarks that drive the loop.
bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace platform
