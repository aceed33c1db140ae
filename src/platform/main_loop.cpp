#include "platform/main_loop.h"

#include <glib.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define QS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#include <sanitizer/tsan_interface.h>
#define QS_TSAN 1
#endif
#endif

namespace platform {
namespace {

// GLib passes a posted closure to the main thread under its own futex-based locks, which
// ThreadSanitizer cannot see; this release/acquire pair states the ordering the queue gives, so
// the closure's captures are not reported as racing with their creator.
void handed_over(void* closure) {
#ifdef QS_TSAN
  __tsan_release(closure);
#else
  (void)closure;
#endif
}
void taken_over(void* closure) {
#ifdef QS_TSAN
  __tsan_acquire(closure);
#else
  (void)closure;
#endif
}

std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
  taken_over(data);
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  taken_over(data);  // also when the source goes away undispatched
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  // An idle source always queues (g_main_context_invoke would run inline on the owner thread),
  // and idle sources of one priority dispatch in the order they were attached.
  auto* closure = new std::function<void()>(std::move(fn));
  handed_over(closure);
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, closure, delete_posted);
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

bool run_main_loop_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* context = g_main_context_default();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 10 ms so the deadline is honoured while nothing happens.
    guint timer = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr);
    g_main_context_iteration(context, TRUE);
    if (GSource* source = g_main_context_find_source_by_id(context, timer)) {
      g_source_destroy(source);
    }
  }
  return true;
}

}  // namespace platform
