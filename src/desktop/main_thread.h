// Handing work from other threads to the GTK thread, and waiting for it.
//
// GTK, WebKit and the X connection may only be touched on the thread that
// runs the main loop. post() queues a function there and returns at once; it
// never runs the function on the caller's thread, even when the main context
// happens to be free (g_main_context_invoke would). call() queues work that
// reports an answer — at once, or later, say after a dialog — and blocks the
// calling thread until the answer comes or the program shuts down.
//
// shut_down() (GTK thread, at exit) wakes every waiting call() with no
// answer; later calls answer nothing at once and queued work no longer runs,
// so no thread stays blocked on a main loop that will not turn again.
//
// On the GTK thread itself call() runs the work inline and returns what it
// answered before returning; work that would answer later gets no answer
// there (the thread cannot wait for itself).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "common/mutex.h"

namespace zorvane {

class MainThread {
 public:
  MainThread() : owner_(std::this_thread::get_id()), shared_(std::make_shared<Shared>()) {}
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_current() const { return std::this_thread::get_id() == owner_; }

  // Queues fn for the GTK thread's default main context.
  static void post(std::function<void()> fn);

  template <class T>
  std::optional<T> call(std::function<void(std::function<void(T)> answer)> work);

  void shut_down();

 private:
  struct Shared {
    Mutex mutex;  // guards every pending answer too
    CondVar changed;
    bool down GUARDED_BY(mutex) = false;
  };

  const std::thread::id owner_;
  const std::shared_ptr<Shared> shared_;
};

template <class T>
std::optional<T> MainThread::call(std::function<void(std::function<void(T)> answer)> work) {
  struct Pending {
    std::optional<T> value;
  };
  auto pending = std::make_shared<Pending>();
  auto shared = shared_;
  std::function<void(T)> answer = [pending, shared](T value) {
    MutexLock lock(shared->mutex);
    if (pending->value) return;  // one answer only
    pending->value = std::move(value);
    shared->changed.notify_all();
  };
  if (is_current()) {
    work(answer);
    MutexLock lock(shared->mutex);
    return pending->value;
  }
  {
    MutexLock lock(shared->mutex);
    if (shared->down) return std::nullopt;
  }
  post([work = std::move(work), answer, shared] {
    {
      MutexLock lock(shared->mutex);
      if (shared->down) return;
    }
    work(answer);
  });
  MutexLock lock(shared->mutex);
  while (!pending->value && !shared->down) shared->changed.wait(shared->mutex);
  return pending->value;
}

}  // namespace zorvane
